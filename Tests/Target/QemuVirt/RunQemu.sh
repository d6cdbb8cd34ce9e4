#!/bin/sh
# Boots firmware under qemu-system-aarch64 with a time bound and checks the console.
#
#   RunQemu.sh [options] [-- extra QEMU arguments...]
#     --machine M        -M value (default: virt); e.g. virt,virtualization=on for EL2
#     --cpu C            -cpu value (default: cortex-a57)
#     --smp N            -smp value (default: 2)
#     --memory SIZE      -m value (default: 1G)
#     --firmware FILE    the -bios image (required)
#     --timeout SECONDS  the bound for the whole run (default: 60)
#     --expect TEXT      a console line must contain TEXT; several are matched in the given order (one line
#                        may meet several, each further along it)
#     --expect-line TEXT a console line must be exactly TEXT (in order with the --expect ones)
#     --forbid TEXT      no console line may contain TEXT
#     --exit-status N    the status QEMU must exit with (default: 0, a PSCI power-off)
#     --log FILE         keep the console log there (default: a temporary file, removed on success)
#     --input-after TEXT BYTES
#                        once the console shows TEXT (a line may still be open), the serial line receives BYTES
#                        (printf escapes: \033 for Esc, \r for Enter); several are sent in the given order, each
#                        after its TEXT; without any the line stays silent
# On any failure the console log is printed. QEMU comes from $QEMU (default: qemu-system-aarch64).
set -u

machine=virt
cpu=cortex-a57
smp=2
memory=1G
firmware=
bound=60
exit_wanted=0
log=
keep_log=0
checks=$(mktemp)
work=$(mktemp -d)
inputs=$work/inputs
: >"$inputs"
trap 'rm -f "$checks"; rm -rf "$work"' EXIT

fail() {
  echo "RunQemu: $*" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --machine) machine=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --smp) smp=$2; shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    --firmware) firmware=$2; shift 2 ;;
    --timeout) bound=$2; shift 2 ;;
    --expect) printf 'contains\t%s\n' "$2" >>"$checks"; shift 2 ;;
    --expect-line) printf 'line\t%s\n' "$2" >>"$checks"; shift 2 ;;
    --forbid) printf 'forbid\t%s\n' "$2" >>"$checks"; shift 2 ;;
    --exit-status) exit_wanted=$2; shift 2 ;;
    --log) log=$2; keep_log=1; shift 2 ;;
    --input-after) printf '%s\t%s\n' "$2" "$3" >>"$inputs"; shift 3 ;;
    --) shift; break ;;
    *) fail "unknown option $1" ;;
  esac
done
[ -n "$firmware" ] || fail "--firmware is required"
[ -f "$firmware" ] || fail "firmware $firmware does not exist (build the aarch64 preset first)"
qemu=${QEMU:-qemu-system-aarch64}
command -v "$qemu" >/dev/null 2>&1 || fail "$qemu is not installed"
if [ -z "$log" ]; then
  log=$(mktemp)
fi

show_log() {
  echo "---- console log ($log) ----" >&2
  tr -d '\r' <"$log" >&2
  echo "---- end of console log ----" >&2
}

# The serial line's input: nothing, or each BYTES through a FIFO once the console has shown its TEXT (past what
# the previous TEXT matched). The writer keeps the FIFO open until QEMU is gone, so that QEMU never sees the end
# of its input.
stdin=/dev/null
writer=
if [ -s "$inputs" ]; then
  stdin=$work/input
  mkfifo "$stdin"
  : >"$log"
  (
    exec 3>"$stdin"
    seen=0
    while IFS="$(printf '\t')" read -r text bytes; do
      until at=$(tr -d '\r' <"$log" | tail -c +$((seen + 1)) | grep -boF -- "$text" | head -n 1 | cut -d: -f1) &&
        [ -n "$at" ]; do
        [ -e "$work/done" ] && exit 0
        sleep 0.05
      done
      seen=$((seen + at + ${#text}))
      printf "$bytes" >&3
    done <"$inputs"
    until [ -e "$work/done" ]; do
      sleep 0.2
    done
  ) &
  writer=$!
fi

started=$(date +%s)
timeout -k 5 "$bound" "$qemu" -M "$machine" -cpu "$cpu" -smp "$smp" -m "$memory" -nographic -nic none \
  -monitor none -serial stdio -bios "$firmware" "$@" <"$stdin" >"$log" 2>&1
status=$?
elapsed=$(($(date +%s) - started))
if [ -n "$writer" ]; then
  touch "$work/done"
  wait "$writer"
fi

if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  show_log
  echo "RunQemu: no power-off within $bound s" >&2
  exit 1
fi
if [ "$status" -ne "$exit_wanted" ]; then
  show_log
  echo "RunQemu: QEMU exited with $status, expected $exit_wanted" >&2
  exit 1
fi

# The ordered checks walk the log once; forbidden text is looked for everywhere.
if ! tr -d '\r' <"$log" | awk -F '\t' -v checks="$checks" '
  BEGIN {
    while ((getline entry < checks) > 0) {
      split(entry, part, "\t")
      kind = part[1]; text = substr(entry, length(kind) + 2)
      if (kind == "forbid") { forbid[++nf] = text } else { want_kind[++nw] = kind; want[nw] = text }
    }
    next_want = 1; bad = 0
  }
  {
    for (i = 1; i <= nf; i++) {
      if (index($0, forbid[i]) > 0) { printf "RunQemu: forbidden text \"%s\" in: %s\n", forbid[i], $0 > "/dev/stderr"; bad = 1 }
    }
    # One line may meet several checks in a row (a full-screen form is one long line): each further in the line.
    from = 1
    while (next_want <= nw) {
      if (want_kind[next_want] == "line") {
        hit = from == 1 && $0 == want[next_want]
        at = length($0) + 1
      } else {
        found = index(substr($0, from), want[next_want])
        hit = found > 0
        at = from + found - 1 + length(want[next_want])
      }
      if (!hit) { break }
      next_want++
      from = at
    }
  }
  END {
    if (next_want <= nw) {
      printf "RunQemu: expected %s \"%s\" (check %d of %d, in order) not found\n",
        want_kind[next_want] == "line" ? "the line" : "a line containing", want[next_want], next_want, nw > "/dev/stderr"
      bad = 1
    }
    exit bad
  }'; then
  show_log
  exit 1
fi

tr -d '\r' <"$log"
echo "RunQemu: passed in $elapsed s"
if [ "$keep_log" -eq 0 ]; then
  rm -f "$log"
fi
exit 0
