#!/bin/sh
# Kestrel's boot of a real kernel on the hosted board against the floor of reading the same files once: time and
# instructions from the loader's entry to the recorded hand-off (KestrelBoot, the hosted board as uefi-host brings
# it up), beside `cat KERNEL INITRD >/dev/null`.
#
#   Bench/KestrelBoot.sh [-b BUILD_DIR] [-r RUNS] [-k KERNEL] [-i INITRD] [-o FILE]
#
# BUILD_DIR defaults to build/host-release, RUNS (timed runs of each, the fastest reported) to 15, KERNEL to the
# Debian arm64 Image that Scripts/setup keeps in /var/cache/firmware-deps/kernel, INITRD to the target tests'
# initramfs (build/aarch64/initramfs.cpio.gz, or one packed here from Tests/Target/Initramfs the same way). The
# device tree is QEMU virt's own (dumpdtb), published as the firmware's, as on the target. -o FILE also writes
# the figures as "name<TAB>value" lines (Bench/Report reads them).
#
# Instructions come from callgrind, collecting only between the entry and the jump. cat's copy happens in the
# kernel, which callgrind does not see: its figure is cat's own user-space instructions, start-up included, so
# the time is the floor to compare with.
set -eu

build=build/host-release
runs=15
kernel=/var/cache/firmware-deps/kernel/Image
initrd=
initrd_name=
output=
while getopts b:r:k:i:o: option; do
  case $option in
  b) build=$OPTARG ;;
  r) runs=$OPTARG ;;
  k) kernel=$OPTARG ;;
  i) initrd=$OPTARG ;;
  o) output=$OPTARG ;;
  *)
    echo "usage: $0 [-b BUILD_DIR] [-r RUNS] [-k KERNEL] [-i INITRD] [-o FILE]" >&2
    exit 2
    ;;
  esac
done
source_dir=$(cd "$(dirname "$0")/.." && pwd)
boot=$build/Bench/KestrelBoot
host=$build/Platform/Hosted/uefi-host
for program in "$boot" "$host"; do
  [ -x "$program" ] || {
    echo "$0: $program not built (cmake --build $build --target benchmarks uefi-host)" >&2
    exit 1
  }
done
[ -f "$kernel" ] || {
  echo "$0: no kernel at $kernel (Scripts/setup fetches Debian's)" >&2
  exit 1
}
for tool in valgrind qemu-system-aarch64; do
  command -v $tool >/dev/null || {
    echo "$0: $tool is not installed (Scripts/setup installs it)" >&2
    exit 1
  }
done

# On a memory file system where there is one, so that both sides read from memory.
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
scratch=$(mktemp -d "$base/kestrel-boot.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/volume" "$scratch/handoff" "$scratch/host-handoff"

if [ -z "$initrd" ]; then
  initrd=$source_dir/build/aarch64/initramfs.cpio.gz
  if [ ! -f "$initrd" ]; then
    command -v aarch64-linux-gnu-gcc >/dev/null || {
      echo "$0: no initramfs and no aarch64-linux-gnu-gcc to build one (Scripts/setup installs it)" >&2
      exit 1
    }
    mkdir -p "$scratch/root"
    aarch64-linux-gnu-gcc -static -O2 -o "$scratch/root/init" "$source_dir/Tests/Target/Initramfs/Init.c"
    sh "$source_dir/Tests/Target/Initramfs/Pack.sh" "$scratch/root" "$scratch/initramfs.cpio.gz"
    initrd=$scratch/initramfs.cpio.gz
    initrd_name="an initramfs packed from Tests/Target/Initramfs"
  fi
fi
initrd_name=${initrd_name:-$initrd}
cp "$kernel" "$scratch/volume/Image"
cp "$initrd" "$scratch/volume/initrd"
# valgrind keeps the top of a 512 MiB RAM at 0x40000000 for itself: every run takes 256 MiB, and so does the tree.
ram=256M
qemu-system-aarch64 -M "virt,dumpdtb=$scratch/virt.dtb" -cpu cortex-a57 -smp 4 -m $ram -nographic -nic none \
  >/dev/null 2>&1
volume='VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)'
options="$volume/Image -f $volume/initrd -c \"console=ttyAMA0 earlycon\""

run_boot() {
  "$boot" --ram $ram --dtb "$scratch/virt.dtb" "$scratch/volume" "$scratch/handoff" "$options"
}

# The hand-off is the kernel and the initial RAM disk byte for byte, and uefi-host --handoff records the same one.
first=$(run_boot) || {
  echo "$0: the boot did not reach the hand-off" >&2
  exit 1
}
"$host" --ram $ram --dtb "$scratch/virt.dtb" --volume "$scratch/volume" --handoff "$scratch/host-handoff" \
  "boot $options" || {
  echo "$0: uefi-host did not reach the hand-off" >&2
  exit 1
}
for file in handoff.txt fdt.dtb kernel.bin initrd.bin; do
  cmp -s "$scratch/handoff/$file" "$scratch/host-handoff/$file" || {
    echo "$0: $file differs from uefi-host's" >&2
    exit 1
  }
done
cmp -s "$scratch/handoff/kernel.bin" "$scratch/volume/Image" && cmp -s "$scratch/handoff/initrd.bin" "$scratch/volume/initrd" || {
  echo "$0: the hand-off does not hold the kernel and the initial RAM disk" >&2
  exit 1
}
echo "$first" | grep -q '^entry_to_handoff_ns=' || exit 1

now_ns() { date +%s%N; }
fastest=
for _ in $(seq "$runs"); do
  ns=$(run_boot | sed -n 's/^entry_to_handoff_ns=//p')
  [ -n "$ns" ] || exit 1
  if [ -z "$fastest" ] || [ "$ns" -lt "$fastest" ]; then fastest=$ns; fi
done
boot_ns=$fastest

cat "$scratch/volume/Image" "$scratch/volume/initrd" >/dev/null
fastest=
for _ in $(seq "$runs"); do
  start=$(now_ns)
  cat "$scratch/volume/Image" "$scratch/volume/initrd" >/dev/null
  ns=$(($(now_ns) - start))
  if [ -z "$fastest" ] || [ "$ns" -lt "$fastest" ]; then fastest=$ns; fi
done
cat_ns=$fastest

instructions() { sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$1"; }
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$scratch/boot.out" \
  "$boot" --ram $ram --dtb "$scratch/virt.dtb" "$scratch/volume" "$scratch/handoff" "$options" \
  >/dev/null 2>"$scratch/boot.err" || {
  cat "$scratch/boot.err" >&2
  exit 1
}
valgrind --tool=callgrind --callgrind-out-file="$scratch/cat.out" \
  cat "$scratch/volume/Image" "$scratch/volume/initrd" >/dev/null 2>"$scratch/cat.err"
boot_ir=$(instructions "$scratch/boot.err")
cat_ir=$(instructions "$scratch/cat.err")

bytes=$(($(wc -c <"$scratch/volume/Image") + $(wc -c <"$scratch/volume/initrd")))
ms() { awk -v ns="$1" 'BEGIN { printf "%.2f", ns / 1e6 }'; }
printf 'kernel %s (%d B), initial RAM disk %s (%d B); fastest of %d runs\n' "$kernel" "$(wc -c <"$scratch/volume/Image")" \
  "$initrd_name" "$(wc -c <"$scratch/volume/initrd")" "$runs"
printf '%-44s %12s %16s\n' "" "time (ms)" "instructions"
printf '%-44s %12s %16s\n' "Kestrel, entry to the recorded hand-off" "$(ms "$boot_ns")" "$boot_ir"
printf '%-44s %12s %16s\n' "cat of the same files to /dev/null" "$(ms "$cat_ns")" "$cat_ir"
printf '%-44s %12s %16s\n' "ratio" "$(awk -v a="$boot_ns" -v b="$cat_ns" 'BEGIN { printf "%.1f", a / b }')" \
  "$(awk -v a="$boot_ir" -v b="$cat_ir" 'BEGIN { printf "%.1f", a / b }')"

if [ -n "$output" ]; then
  {
    printf 'bytes\t%d\n' "$bytes"
    printf 'runs\t%d\n' "$runs"
    printf 'kestrel_ns\t%d\nkestrel_instructions\t%d\n' "$boot_ns" "$boot_ir"
    printf 'cat_ns\t%d\ncat_instructions\t%d\n' "$cat_ns" "$cat_ir"
  } >"$output"
fi
