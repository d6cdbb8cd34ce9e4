#!/bin/sh
# RunUefiHost.sh [--input FORMAT] STATUS TEXT COMMAND...: runs COMMAND (with the printf FORMAT as its standard
# input, or none) and checks that it exits with STATUS and that its output, stdout and stderr together, contains
# TEXT.
input=
if [ "$1" = "--input" ]; then
  input=$2
  shift 2
fi
expected=$1
text=$2
shift 2
output=$(printf "$input" | "$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -ne "$expected" ]; then
  echo "RunUefiHost: exit status $status, expected $expected" >&2
  exit 1
fi
case "$output" in
*"$text"*) exit 0 ;;
esac
echo "RunUefiHost: output lacks: $text" >&2
exit 1
