#!/bin/sh
# Packs a QEMU virt boot volume that starts Linux through Kestrel.
#
#   MakeVolume.sh --volume-pack TOOL --out IMAGE --kestrel EFI --kernel FILE [--initrd FILE] [--dtb FILE]
#                 [--cmdline TEXT] [--mode options|shell] [--volume-path TEXT] [--disk gpt]
#                 [--petrel EFI] [--initrd-path TEXT]
#
# The volume holds \Kestrel.efi, \Image, \initramfs.cpio.gz and \board.dtb (the last two when given) and either
#   options: \BootOptions.txt, one boot option whose load options name the files as device-path text, or
#   shell:   \startup.nsh, one line that runs Kestrel.efi with shell paths (fs0:\...).
# A kernel path of "-" leaves the kernel out while still naming it, for boots that must fail to find it.
# --volume-path gives the device-path text Kestrel's files are named under in options mode (default: the loader
# volume); with it the boot option's image is \Kestrel.efi of the volume the boot manager read it from.
# --disk gpt puts the volume into the first partition of a GPT disk image.
# --petrel adds \Petrel.efi and a \DriverOptions.txt that loads it as a driver before the boot.
# --initrd-path names the initramfs by device-path text (a TFTP path, say) instead of carrying it.
set -eu

volume_pack=
out=
kestrel=
kernel=
initrd=
dtb=
cmdline=
mode=options
volume_path=
disk=
petrel=
initrd_path=

fail() {
  echo "MakeVolume: $*" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || fail "$1 needs a value"
  case "$1" in
    --volume-pack) volume_pack=$2 ;;
    --out) out=$2 ;;
    --kestrel) kestrel=$2 ;;
    --kernel) kernel=$2 ;;
    --initrd) initrd=$2 ;;
    --dtb) dtb=$2 ;;
    --cmdline) cmdline=$2 ;;
    --mode) mode=$2 ;;
    --volume-path) volume_path=$2 ;;
    --disk) disk=$2 ;;
    --petrel) petrel=$2 ;;
    --initrd-path) initrd_path=$2 ;;
    *) fail "unknown option $1" ;;
  esac
  shift 2
done

[ -n "$volume_pack" ] && [ -x "$volume_pack" ] || fail "--volume-pack must name the VolumePack program"
[ -n "$out" ] || fail "--out is required"
[ -n "$kestrel" ] && [ -f "$kestrel" ] || fail "--kestrel must name Kestrel.efi"
[ -n "$kernel" ] || fail "--kernel is required"
[ "$kernel" = - ] || [ -f "$kernel" ] || fail "kernel $kernel does not exist"
[ -z "$initrd" ] || [ -f "$initrd" ] || fail "initrd $initrd does not exist"
[ -z "$dtb" ] || [ -f "$dtb" ] || fail "device tree $dtb does not exist"
[ -z "$petrel" ] || [ -f "$petrel" ] || fail "Petrel image $petrel does not exist"
[ -z "$initrd" ] || [ -z "$initrd_path" ] || fail "--initrd and --initrd-path exclude each other"
case "$mode" in options | shell) ;; *) fail "--mode is options or shell" ;; esac
case "$disk" in '' | gpt) ;; *) fail "--disk is gpt" ;; esac
# The command line travels as one quoted load-option token on one line of a text file.
case "$cmdline" in
  *'"'* | *'
'*) fail "the command line may hold no double quote and no line break" ;;
esac

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$kestrel" "$stage/Kestrel.efi"
if [ "$kernel" = - ]; then
  kernel_name=NoSuchImage
else
  kernel_name=Image
  cp "$kernel" "$stage/Image"
fi

volume='VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)'
image="$volume/\\Kestrel.efi"
if [ -n "$volume_path" ]; then
  volume=$volume_path
  image='\Kestrel.efi'
fi
if [ "$mode" = options ]; then
  prefix="$volume/\\"
else
  prefix='fs0:\'
fi
arguments="$prefix$kernel_name"
if [ -n "$initrd" ]; then
  cp "$initrd" "$stage/initramfs.cpio.gz"
  arguments="$arguments -f ${prefix}initramfs.cpio.gz"
fi
if [ -n "$initrd_path" ]; then
  arguments="$arguments -f $initrd_path"
fi
if [ -n "$petrel" ]; then
  cp "$petrel" "$stage/Petrel.efi"
  printf 'IPv4 network stack | \\Petrel.efi |\r\n' >"$stage/DriverOptions.txt"
fi
if [ -n "$dtb" ]; then
  cp "$dtb" "$stage/board.dtb"
  arguments="$arguments -d ${prefix}board.dtb"
fi
if [ -n "$cmdline" ]; then
  arguments="$arguments -c \"$cmdline\""
fi

if [ "$mode" = options ]; then
  printf 'Linux through Kestrel | %s | %s\r\n' "$image" "$arguments" >"$stage/BootOptions.txt"
else
  printf 'echo Starting Linux from startup.nsh\r\nKestrel.efi %s\r\n' "$arguments" >"$stage/startup.nsh"
fi

mkdir -p "$(dirname "$out")"
if [ -n "$disk" ]; then
  "$volume_pack" --label LINUXBOOT "$out.part" "$stage"
  "$volume_pack" --disk "$disk" "$out.tmp" "$out.part"
  rm -f "$out.part"
else
  "$volume_pack" --label LINUXBOOT "$out.tmp" "$stage"
fi
mv "$out.tmp" "$out"
