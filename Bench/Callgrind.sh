#!/bin/sh
# Instructions per operation of chosen benchmarks, counted by callgrind: figures that do not move with the load
# of the machine. Each benchmark runs twice under callgrind with a fixed iteration count (N and 2N); the
# difference of the two totals, divided by N, is what one iteration costs, without start-up and set-up.
#
#   Bench/Callgrind.sh [-b BUILD_DIR] [-n N] [PROGRAM:BENCHMARK[@N] ...]
#
# BUILD_DIR defaults to build/host-release, N to 1000. A BENCHMARK is the name as the program lists it, up to
# its arguments (BM_Ip4Transmit/1400); @N gives it an iteration count of its own (a benchmark that cycles through
# inputs needs a whole number of cycles). Without any, a set covering every program is measured.
set -eu

build=build/host-release
iterations=1000
while getopts b:n: option; do
  case $option in
  b) build=$OPTARG ;;
  n) iterations=$OPTARG ;;
  *)
    echo "usage: $0 [-b BUILD_DIR] [-n N] [PROGRAM:BENCHMARK ...]" >&2
    exit 2
    ;;
  esac
done
shift $((OPTIND - 1))

if [ $# -eq 0 ]; then
  set -- \
    PetrelBench:BM_Ip4Transmit/1400 PetrelBench:BM_Ip4Transmit/4000 PetrelBench:BM_Ip4ReceiveDeliver/1400 \
    PetrelBench:BM_Ip4ReassembleInOrder PetrelBench:BM_Ip4ReassembleLastFirst \
    PetrelBench:BM_Ip4ReassembleMiddleFirst \
    PetrelBench:BM_Ip4RouteLookupWarm@3100 PetrelBench:BM_Ip4RouteLookupCold@3968 \
    NetBufferBench:BM_NetBufferFromScatterList/16 NetBufferBench:BM_NetBufferFragmentToMtu/16 \
    NetBufferBench:BM_NetBufferClone/16 NetBufferBench:BM_NetBufferDuplicate/16 \
    NetBufferBench:BM_NetBufferChecksum/16 \
    KestrelBench:BM_KestrelPrepareFdt/1@200 KestrelBench:BM_KestrelPrepareFdt/0@200 \
    KestrelBench:BM_KestrelCollectMemoryRegions/16 KestrelBench:BM_KestrelCollectMemoryRegions/64 \
    NetChecksumBench:BM_NetBlockChecksum/1500 NetChecksumBench:BM_NetBufferChecksum/1500
fi

command -v valgrind >/dev/null || {
  echo "$0: valgrind is not installed (Scripts/setup installs it)" >&2
  exit 1
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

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

printf '%-48s %16s\n' "benchmark" "instructions/op"
status=0
for chosen in "$@"; do
  program=${chosen%%:*}
  name=${chosen#*:}
  count=$iterations
  case $name in
  *@*)
    count=${name##*@}
    name=${name%@*}
    ;;
  esac
  if [ ! -x "$build/Bench/$program" ]; then
    echo "$0: $build/Bench/$program not built (cmake --build $build --target benchmarks)" >&2
    exit 1
  fi
  if once=$(collected "$program" "$count" "$name") && twice=$(collected "$program" $((count * 2)) "$name"); then
    printf '%-48s %16d\n' "$name" $(((twice - once) / count))
  else
    status=1
  fi
done
exit $status
