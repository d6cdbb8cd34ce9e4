#!/bin/sh
# EditTree.sh QEMU DTC MACHINE FIRMWARE OUT: QEMU's own tree for MACHINE booting FIRMWARE (-smp 2 -m 1G, as the
# boot tests run it; the tree QEMU makes for a -bios boot lacks devices of the one for a direct kernel boot),
# dumped with dumpdtb and given a model of its own with dtc, so that a boot shows which tree the kernel got.
set -eu
qemu=$1
dtc=$2
machine=$3
firmware=$4
out=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$qemu" -M "$machine,dumpdtb=$work/qemu.dtb" -cpu cortex-a57 -smp 2 -m 1G -nographic -nic none -bios "$firmware" >/dev/null 2>&1
"$dtc" -q -I dtb -O dts -o "$work/qemu.dts" "$work/qemu.dtb"
grep -q 'model = "linux,dummy-virt";' "$work/qemu.dts" || { echo "EditTree: QEMU's tree has no model to replace" >&2; exit 1; }
sed 's/model = "linux,dummy-virt";/model = "QemuVirt edited tree";/' "$work/qemu.dts" >"$work/edited.dts"
"$dtc" -q -I dts -O dtb -o "$out.tmp" "$work/edited.dts"
mv "$out.tmp" "$out"
