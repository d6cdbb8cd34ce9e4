#!/bin/sh
# Packs the disk U-Boot boots Kestrel from: an MBR disk whose one FAT partition holds our device-path-from-text
# driver, Kestrel, the kernel, the initramfs and \boot.scr, the script U-Boot's distro boot finds and runs.
#
#   MakeUBootDisk.sh --volume-pack TOOL --mkimage TOOL --out IMAGE --driver EFI --kestrel EFI --kernel FILE
#                    --initrd FILE --cmdline TEXT [--paths full|short]
#
# The script loads the driver and starts it (it stays resident), then starts Kestrel with bootargs as its load
# options, and powers off should Kestrel return. A driver of "-" leaves the driver out, for the boot that must
# fail without it. Kestrel's files are named by the full device-path text U-Boot gives the partition (its root
# and virtio-blk vendor nodes, then the partition's HD node, read back from the disk as built); --paths short
# names them by the HD node alone, which Kestrel cannot expand there (U-Boot offers no disk I/O protocol).
set -eu

volume_pack=
mkimage=
out=
driver=
kestrel=
kernel=
initrd=
cmdline=
paths=full

fail() {
  echo "MakeUBootDisk: $*" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || fail "$1 needs a value"
  case "$1" in
    --volume-pack) volume_pack=$2 ;;
    --mkimage) mkimage=$2 ;;
    --out) out=$2 ;;
    --driver) driver=$2 ;;
    --kestrel) kestrel=$2 ;;
    --kernel) kernel=$2 ;;
    --initrd) initrd=$2 ;;
    --cmdline) cmdline=$2 ;;
    --paths) paths=$2 ;;
    *) fail "unknown option $1" ;;
  esac
  shift 2
done

[ -n "$volume_pack" ] && [ -x "$volume_pack" ] || fail "--volume-pack must name the VolumePack program"
[ -n "$mkimage" ] || fail "--mkimage is required"
[ -n "$out" ] || fail "--out is required"
[ "$driver" = - ] || { [ -n "$driver" ] && [ -f "$driver" ]; } || fail "--driver must name the driver or be -"
for file in "$kestrel" "$kernel" "$initrd"; do
  [ -n "$file" ] && [ -f "$file" ] || fail "--kestrel, --kernel and --initrd must name files ($file)"
done
case "$paths" in full | short) ;; *) fail "--paths is full or short" ;; esac
command -v mkfs.vfat >/dev/null 2>&1 || fail "mkfs.vfat is not installed (run Scripts/setup)"
command -v mcopy >/dev/null 2>&1 || fail "mcopy is not installed (run Scripts/setup)"
# The command line travels inside one single-quoted script word and one double-quoted load-option token.
case "$cmdline" in
  *"'"* | *'"'* | *'\'* | *'
'*) fail "the command line may hold no quote, backslash or line break" ;;
esac

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
export MTOOLS_SKIP_CHECK=1

# Room for the files and the script, in whole MiB.
bytes=0
files="$kestrel $kernel $initrd"
[ "$driver" = - ] || files="$files $driver"
for file in $files; do
  bytes=$((bytes + $(wc -c <"$file")))
done
kib=$(((bytes / 1048576 + 4) * 1024))
mkfs.vfat -C -n KESTREL "$stage/fat.img" "$kib" >/dev/null
[ "$driver" = - ] || mcopy -i "$stage/fat.img" "$driver" ::/DevicePathFromText.efi
mcopy -i "$stage/fat.img" "$kestrel" ::/Kestrel.efi
mcopy -i "$stage/fat.img" "$kernel" ::/Image
mcopy -i "$stage/fat.img" "$initrd" ::/initramfs.cpio.gz
"$volume_pack" --disk mbr "$stage/disk.img" "$stage/fat.img"

# The HD node as U-Boot reports it: partition 1, the disk signature, the partition's start and size in sectors.
le32() {
  od -An -tu4 -j "$1" -N 4 "$stage/disk.img" | tr -d ' '
}
signature=$(printf '0x%x' "$(le32 440)")
start=$(le32 454)
sectors=$(le32 458)
if [ "$paths" = short ]; then
  partition="HD(1,MBR,$signature)"
else
  partition="VenHw(E61D73B9-A384-4ACC-AEAB-82E828F3628B)/VenHw(63293792-ADF5-9325-B99F-4E0E455C1B1E,00)"
  partition="$partition/HD(1,MBR,$signature,$(printf '0x%x' "$start"),$(printf '0x%x' "$sectors"))"
fi

# U-Boot's bootefi answers 1 even for our driver, which starts and stays resident, so its status is not checked: the
# driver says what it did, and without it Kestrel cannot get as far as Linux.
driver_commands="echo Kestrel under U-Boot: without the device-path-from-text driver"
if [ "$driver" != - ]; then
  driver_commands="echo Kestrel under U-Boot: starting the device-path-from-text driver
load \${devtype} \${devnum}:\${distro_bootpart} \${kernel_addr_r} DevicePathFromText.efi
bootefi \${kernel_addr_r}"
fi
# In U-Boot's shell a backslash escapes even between single quotes; a doubled one reaches bootargs as one.
cat >"$stage/boot.cmd" <<SCRIPT
$driver_commands
echo Kestrel under U-Boot: starting Kestrel
load \${devtype} \${devnum}:\${distro_bootpart} \${kernel_addr_r} Kestrel.efi
setenv bootargs '$partition/\\\\Image -f $partition/\\\\initramfs.cpio.gz -c "$cmdline"'
printenv bootargs
bootefi \${kernel_addr_r}
echo Kestrel under U-Boot: Kestrel returned
poweroff
SCRIPT
"$mkimage" -A arm64 -O linux -T script -C none -n "Kestrel under U-Boot" -d "$stage/boot.cmd" "$stage/boot.scr" >/dev/null
mcopy -i "$stage/disk.img@@$((start * 512))" "$stage/boot.scr" ::/boot.scr

mkdir -p "$(dirname "$out")"
mv "$stage/disk.img" "$out"
