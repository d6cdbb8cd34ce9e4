#!/bin/sh
# Appends an uncompressed newc archive holding /payload.bin (SIZE MiB of random bytes) to an initramfs, so that a
# download is long enough to measure. The kernel unpacks concatenated archives one after the other.
#
#   PadInitramfs.sh IN OUT SIZE_MIB
set -eu
[ $# -eq 3 ] || { echo "usage: PadInitramfs.sh IN OUT SIZE_MIB" >&2; exit 2; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/root"
head -c $(($3 * 1024 * 1024)) /dev/urandom >"$stage/root/payload.bin"
(cd "$stage/root" && echo payload.bin | cpio -o -H newc --quiet) >"$stage/pad.cpio"
cat "$1" "$stage/pad.cpio" >"$2.tmp"
mv "$2.tmp" "$2"
