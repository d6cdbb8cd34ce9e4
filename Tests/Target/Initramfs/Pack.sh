#!/bin/sh
# Pack.sh ROOT OUT: the files under ROOT as a gzip'd newc archive, reproducibly (fixed order, no time stamps).
set -eu
root=$1
out=$2
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet --reproducible) | gzip -9n > "$out.tmp"
mv "$out.tmp" "$out"
