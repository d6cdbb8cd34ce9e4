#!/bin/sh
# Boots Linux under RunQemu.sh and checks what the kernel and /init saw.
#
#   CheckLinuxBoot.sh --run-qemu SCRIPT [--cmdline TEXT] [--initrd FILE] [--cpus N] -- RunQemu.sh arguments...
#
# After RunQemu.sh's own checks pass: the kernel's "Kernel command line:" and /init's cmdline both equal TEXT,
# /init counted N CPUs, and the initrd range /init read from /chosen is as long as FILE.
set -u

run_qemu=
cmdline=
check_cmdline=0
initrd=
cpus=

fail() {
  echo "CheckLinuxBoot: $*" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --run-qemu) run_qemu=$2; shift 2 ;;
    --cmdline) cmdline=$2; check_cmdline=1; shift 2 ;;
    --initrd) initrd=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --) shift; break ;;
    *) fail "unknown option $1" ;;
  esac
done
[ -n "$run_qemu" ] || fail "--run-qemu is required"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
sh "$run_qemu" --log "$log" "$@" >/dev/null 2>"$log.err"
status=$?
if [ "$status" -ne 0 ]; then
  cat "$log.err" >&2
  rm -f "$log.err"
  exit "$status"
fi
rm -f "$log.err"
console=$(tr -d '\r' <"$log")

show_and_fail() {
  echo "---- console log ----" >&2
  printf '%s\n' "$console" >&2
  echo "---- end of console log ----" >&2
  echo "CheckLinuxBoot: $*" >&2
  exit 1
}

# The value after the first "KEY" on a line of the log, or nothing.
value_after() {
  printf '%s\n' "$console" | awk -v key="$1" 'index($0, key) > 0 { print substr($0, index($0, key) + length(key)); exit }'
}

if [ "$check_cmdline" -eq 1 ]; then
  seen=$(value_after "] Kernel command line: ")
  [ "$seen" = "$cmdline" ] || show_and_fail "the kernel's command line is \"$seen\", expected \"$cmdline\""
  seen=$(value_after "init: cmdline=")
  [ "$seen" = "$cmdline" ] || show_and_fail "/init saw the command line \"$seen\", expected \"$cmdline\""
fi
if [ -n "$cpus" ]; then
  seen=$(value_after "init: cpus=")
  [ "$seen" = "$cpus" ] || show_and_fail "/init counted \"$seen\" CPUs, expected $cpus"
fi
if [ -n "$initrd" ]; then
  start=$(value_after "init: initrd-start=")
  end=$(value_after "init: initrd-end=")
  case "$start$end" in
    0x*0x*) ;;
    *) show_and_fail "/init reported no initrd range (start \"$start\", end \"$end\")" ;;
  esac
  size=$(wc -c <"$initrd" | tr -d ' ')
  length=$((end - start))
  [ "$length" -eq "$size" ] || show_and_fail "the initrd range $start-$end is $length bytes; $initrd has $size"
fi

printf '%s\n' "$console"
echo "CheckLinuxBoot: passed"
exit 0
