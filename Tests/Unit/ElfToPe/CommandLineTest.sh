#!/bin/bash
# elftope's contract with the build: a failed conversion exits non-zero and leaves no output file, not even
# one from an earlier build; a bad command line is a usage error.
set -u
elftope=$1
work=$2
mkdir -p "$work"
out="$work/out.efi"
passed=0
failed=0

check() { # description, then a command that succeeds when the check holds
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAIL: $what"
    cat "$work/stderr"
    failed=$((failed + 1))
  fi
}

run() { # expected exit status, then the command
  local want=$1
  shift
  "$@" >"$work/stdout" 2>"$work/stderr"
  [ $? = "$want" ]
}

printf 'this is a text file, long enough to hold an ELF header but not one of them\n' >"$work/bad.elf"
echo stale >"$out"
check "non-ELF input fails" run 1 "$elftope" --subsystem 10 "$work/bad.elf" "$out"
check "the message names the file and the fault" grep -q "bad.elf: not an ELF file" "$work/stderr"
check "a stale output does not survive a failed conversion" test ! -e "$out"
check "no temporary file is left behind" test ! -e "$out.tmp"

echo stale >"$out"
check "a missing input fails" run 1 "$elftope" --subsystem=11 "$work/absent.elf" "$out"
check "and removes the output" test ! -e "$out"

check "subsystem 3 is a usage error" run 2 "$elftope" --subsystem 3 "$work/bad.elf" "$out"
check "a missing subsystem is a usage error" run 2 "$elftope" "$work/bad.elf" "$out"
check "a missing output is a usage error" run 2 "$elftope" --subsystem 10 "$work/bad.elf"
check "an unknown option is a usage error" run 2 "$elftope" --subsystem 10 --strip "$work/bad.elf" "$out"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
