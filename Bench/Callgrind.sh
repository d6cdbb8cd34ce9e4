#!/bin/sh
# Instructions per operation of chosen benchmarks, counted by callgrind: figures that do not move with the load
# of the machine. Each benchmark runs twice under callgrind with a fixed iteration count (N and 2N); the
# difference of the two totals, divided by N, is what one iteration costs, without start-up and set-up.
#
#   Bench/Callgrind.sh [-b BUILD_DIR] [-n N] [-j JOBS] [-o FILE] [PROGRAM:BENCHMARK[@N] ...]
#
# BUILD_DIR defaults to build/host-release, N to 1000, JOBS (measurements run at once) to 1. A BENCHMARK is the
# name as the program lists it, up to its arguments (BM_Ip4Transmit/1480); @N gives it an iteration count of its
# own (a benchmark that cycles through inputs needs a whole number of cycles). Without any, a set covering every
# program is measured and then Petrel beside lwIP (LwipBench), one operation a line: the two figures and their
# ratio. -o FILE also writes every figure as a line "PROGRAM:BENCHMARK<TAB>instructions" and, after a default
# run, each pair as "pair<TAB>operation<TAB>Petrel's PROGRAM:BENCHMARK<TAB>lwIP's (or nothing)"; Bench/Report
# reads it.
set -eu

build=build/host-release
iterations=1000
jobs=1
output=
measure_one=
while getopts b:n:j:o:m: option; do
  case $option in
  b) build=$OPTARG ;;
  n) iterations=$OPTARG ;;
  j) jobs=$OPTARG ;;
  o) output=$OPTARG ;;
  m) measure_one=$OPTARG ;; # internal: one measurement, for the parallel runs
  *)
    echo "usage: $0 [-b BUILD_DIR] [-n N] [-j JOBS] [-o FILE] [PROGRAM:BENCHMARK[@N] ...]" >&2
    exit 2
    ;;
  esac
done
shift $((OPTIND - 1))

command -v valgrind >/dev/null || {
  echo "$0: valgrind is not installed (Scripts/setup installs it)" >&2
  exit 1
}

# The instructions callgrind collected over one run of benchmark $3 of program $1 with $2 iterations.
collected() {
  if ! FW_BENCH_ITERATIONS=$2 valgrind --tool=callgrind --callgrind-out-file="$scratch/out" \
    "$build/Bench/$1" --benchmark_filter="^$3/" >"$scratch/stdout" 2>"$scratch/stderr"; then
    echo "$0: $1 $3 failed:" >&2
    cat "$scratch/stdout" "$scratch/stderr" >&2
    return 1
  fi
  if grep -q "ERROR OCCURRED" "$scratch/stdout"; then
    echo "$0: $1 $3 reported an error:" >&2
    cat "$scratch/stdout" >&2
    return 1
  fi
  if ! grep -q "^$3/iterations:$2" "$scratch/stdout"; then
    echo "$0: $1 has no benchmark $3" >&2
    return 1
  fi
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$scratch/stderr"
}

# One measurement, PROGRAM:BENCHMARK[@N], printed as "PROGRAM:BENCHMARK<TAB>instructions per iteration".
measure() {
  program=${1%%:*}
  name=${1#*:}
  count=$iterations
  case $name in
  *@*)
    count=${name##*@}
    name=${name%@*}
    ;;
  esac
  if [ ! -x "$build/Bench/$program" ]; then
    echo "$0: $build/Bench/$program not built (cmake --build $build --target benchmarks)" >&2
    return 1
  fi
  once=$(collected "$program" "$count" "$name") || return 1
  twice=$(collected "$program" $((count * 2)) "$name") || return 1
  printf '%s:%s\t%d\n' "$program" "$name" $(((twice - once) / count))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [ -n "$measure_one" ]; then
  measure "$measure_one"
  exit
fi

# Petrel beside lwIP: operation|Petrel benchmark|lwIP benchmark (empty: the package's lwIP cannot do it).
pairs_of() {
  for size in 64 128 256 512 1024 1480 2048 4096 8192 16384 32768 65515; do
    echo "transmit, $size B|PetrelBench:BM_Ip4Transmit/$size|LwipBench:BM_LwipTransmit/$size"
  done
  for size in 64 128 256 512 1024 1480 2048 4096 8192; do
    echo "receive and delivery, $size B|PetrelBench:BM_Ip4ReceiveDeliver/$size/1500|LwipBench:BM_LwipReceiveDeliver/$size/1500"
  done
  # Beyond ten fragments the package's reassembly (IP_REASS_MAX_PBUFS 10) drops the datagram.
  for size in 16384 32768 65515; do
    echo "receive and delivery, $size B|PetrelBench:BM_Ip4ReceiveDeliver/$size/1500|"
  done
  echo "receive and delivery, 65515 B at MTU 9000|PetrelBench:BM_Ip4ReceiveDeliver/65515/9000|LwipBench:BM_LwipReceiveDeliver/65515/9000"
  echo "reassembly of 3 fragments in order, 3000 B|PetrelBench:BM_Ip4ReassembleInOrder|LwipBench:BM_LwipReassembleInOrder"
  echo "reassembly of 3 fragments last first, 3000 B|PetrelBench:BM_Ip4ReassembleLastFirst|LwipBench:BM_LwipReassembleLastFirst"
  echo "reassembly of 3 fragments middle first, 3000 B|PetrelBench:BM_Ip4ReassembleMiddleFirst|LwipBench:BM_LwipReassembleMiddleFirst"
  echo "checksum of 1500 B (NetBlockChecksum, inet_chksum)|NetChecksumBench:BM_NetBlockChecksum/1500|LwipBench:BM_LwipInetChksum/1500"
}

compare=0
if [ $# -eq 0 ]; then
  compare=1
  set -- \
    PetrelBench:BM_Ip4RouteLookupWarm@3100 PetrelBench:BM_Ip4RouteLookupCold@3968 \
    NetBufferBench:BM_NetBufferFromScatterList/16 NetBufferBench:BM_NetBufferFragmentToMtu/16 \
    NetBufferBench:BM_NetBufferClone/16 NetBufferBench:BM_NetBufferDuplicate/16 \
    NetBufferBench:BM_NetBufferChecksum/16 \
    KestrelBench:BM_KestrelPrepareFdt/1@200 KestrelBench:BM_KestrelPrepareFdt/0@200 \
    KestrelBench:BM_KestrelCollectMemoryRegions/16 KestrelBench:BM_KestrelCollectMemoryRegions/64 \
    NetChecksumBench:BM_NetBufferChecksum/1500 NetChecksumBench:BM_Memcpy/1500 \
    CoreBench:BM_CorePoolAllocateFree/32 CoreBench:BM_CorePoolAllocateFree/256 \
    CoreBench:BM_CorePoolAllocateFree/1600 CoreBench:BM_CorePoolAllocateFree/8192 CoreBench:BM_CorePoolMixed \
    CoreBench:BM_CoreEventCreateClose CoreBench:BM_CoreTimerEventCreateClose CoreBench:BM_CoreSignalEvent \
    CoreBench:BM_CoreSignalRaised CoreBench:BM_CoreRaiseRestore CoreBench:BM_CoreDpcQueueDispatch
  [ -x "$build/Bench/LwipBench" ] || echo "$0: no $build/Bench/LwipBench (Scripts/setup installs liblwip-dev): no lwIP figures" >&2
fi

# Everything to measure, each once: the chosen set, then both sides of every pair.
: >"$scratch/items"
for chosen in "$@"; do
  echo "$chosen" >>"$scratch/items"
done
if [ $compare = 1 ]; then
  pairs_of | while IFS='|' read -r operation ours theirs; do
    echo "$ours"
    if [ -n "$theirs" ] && [ -x "$build/Bench/LwipBench" ]; then
      echo "$theirs"
    fi
  done >>"$scratch/items"
fi

status=0
awk '!seen[$0]++' "$scratch/items" |
  xargs -P "$jobs" -I ITEM sh "$0" -b "$build" -n "$iterations" -m ITEM >"$scratch/results" || status=1

# The figure of PROGRAM:BENCHMARK (without its @N), or "-".
figure() {
  awk -F '\t' -v key="${1%@*}" '$1 == key { print $2; found = 1 } END { if (!found) print "-" }' "$scratch/results"
}

printf '%-48s %16s\n' "benchmark" "instructions/op"
for chosen in "$@"; do
  name=${chosen#*:}
  printf '%-48s %16s\n' "${name%@*}" "$(figure "$chosen")"
done

if [ $compare = 1 ]; then
  echo
  printf '%-52s %12s %12s %8s\n' "operation" "Petrel" "lwIP" "ratio"
  pairs_of | while IFS='|' read -r operation ours theirs; do
    mine=$(figure "$ours")
    peer=-
    [ -n "$theirs" ] && peer=$(figure "$theirs")
    ratio=-
    if [ "$mine" != - ] && [ "$peer" != - ] && [ "$peer" -gt 0 ]; then
      ratio=$(awk -v a="$mine" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
    fi
    printf '%-52s %12s %12s %8s\n' "$operation" "$mine" "$peer" "$ratio"
  done
fi

if [ -n "$output" ]; then
  {
    sort "$scratch/results"
    if [ $compare = 1 ]; then
      pairs_of | while IFS='|' read -r operation ours theirs; do
        printf 'pair\t%s\t%s\t%s\n' "$operation" "${ours%@*}" "${theirs%@*}"
      done
    fi
  } >"$output"
fi
exit $status
