#!/usr/bin/env python3
"""Packs a GPT disk whose first partition holds an Android boot image (version 0 header) and whose second holds a
volume with \\Kestrel.efi, \\initramfs.cpio.gz and \\BootOptions.txt.

  MakeBootImageDisk.py --volume-pack TOOL --out DISK --kestrel EFI --kernel IMAGE --dtb TREE --initrd FILE
                       [--cmdline TEXT] [--kernel-address ADDRESS] [--page-size BYTES] [--disk-base ADDRESS]
                       [--without-range-option]

The boot image carries the kernel with TREE appended where the kernel's header says its proper part ends (the
second PE section's address plus raw size, at offsets 300 and 304: a signed kernel's certificate lies behind it and
gives way), and the initramfs as its RAM disk. Boot0000 runs Kestrel with the kernel named by the short form
HD(1,GPT,<guid>)/Offset(0x0,0x0) and the initramfs from the volume (the loader does not hand the image's RAM disk
over); Boot0001 names the partition's full range path, which the loader requires to exist before it reads the
partition (--without-range-option leaves it out, for a boot that must fail). DISK-BASE is the virtio-mmio
transport of the disk (its VenHw node's data).
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HEADER_SIZE = 64 + 512
BLOCK = 512
# Tools/VolumePack: partitions from this block on, one after the other; partition n has this GUID.
FIRST_PARTITION_LBA = 2048
PARTITION_GUID = "54524150-0000-4000-8000-00000000000{}"
VIRTIO_DISK_GUID = "FB3BC8A5-925F-49F9-8CFE-CF1E9ED4D31F"


def fail(message):
    print("MakeBootImageDisk: " + message, file=sys.stderr)
    sys.exit(2)


def read(path):
    with open(path, "rb") as stream:
        return stream.read()


def padded(data, page):
    return data + bytes(-len(data) % page)


def kernel_with_tree(kernel, tree):
    if len(kernel) < 308 or kernel[0x38:0x3C] != b"ARMd":
        fail("the kernel is no arm64 Image")
    address, raw_size = struct.unpack_from("<II", kernel, 300)
    proper = address + raw_size
    if proper > len(kernel) or proper % 8 != 0:
        fail("the kernel's proper end 0x%x does not lie on an 8-byte boundary inside it" % proper)
    if tree[:4] != b"\xd0\x0d\xfe\xed":
        fail("the device tree has no tree header")
    return kernel[:proper] + tree


def boot_image(kernel, ramdisk, kernel_address, page):
    if page < HEADER_SIZE or page & (page - 1) != 0:
        fail("the page size must be a power of two of at least %d" % HEADER_SIZE)
    header = bytearray(page)
    header[0:8] = b"ANDROID!"
    # Kernel size and address, RAM disk size and address (the loader writes where it put it), page size.
    struct.pack_into("<IIII", header, 8, len(kernel), kernel_address, len(ramdisk), 0)
    struct.pack_into("<I", header, 36, page)
    header[48:48 + 8] = b"kestrel\0"
    return bytes(header) + padded(kernel, page) + ramdisk


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--volume-pack", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--kestrel", required=True)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--dtb", required=True)
    parser.add_argument("--initrd", required=True)
    parser.add_argument("--cmdline", default="")
    parser.add_argument("--kernel-address", default="0x48000000")
    parser.add_argument("--page-size", default="4096")
    parser.add_argument("--disk-base", default="0xa003e00")
    parser.add_argument("--without-range-option", action="store_true")
    args = parser.parse_args()
    if '"' in args.cmdline or "\n" in args.cmdline or "\r" in args.cmdline:
        fail("the command line may hold no double quote and no line break")
    kernel_address = int(args.kernel_address, 0)
    if kernel_address % 4096 != 0 or kernel_address >= 1 << 32:
        fail("the kernel address must be a page address below 4 GiB")

    initrd = read(args.initrd)
    image = boot_image(kernel_with_tree(read(args.kernel), read(args.dtb)), initrd, kernel_address,
                       int(args.page_size, 0))
    image_blocks = (len(image) + BLOCK - 1) // BLOCK

    disk_node = "VenHw(%s,%s)" % (VIRTIO_DISK_GUID, struct.pack("<Q", int(args.disk_base, 0)).hex().upper())
    range_path = "%s/HD(1,GPT,%s,0x%X,0x%X)/Offset(0x0,0x0)" % (disk_node, PARTITION_GUID.format(1),
                                                                FIRST_PARTITION_LBA, image_blocks)
    volume = "HD(2,GPT,%s)" % PARTITION_GUID.format(2)
    arguments = "HD(1,GPT,%s)/Offset(0x0,0x0) -f %s/\\initramfs.cpio.gz" % (PARTITION_GUID.format(1), volume)
    if args.cmdline:
        arguments += ' -c "%s"' % args.cmdline
    options = "Linux from the Android boot image | \\Kestrel.efi | %s\r\n" % arguments
    if not args.without_range_option:
        options += "Android boot image | %s |\r\n" % range_path

    out_dir = os.path.dirname(os.path.abspath(args.out))
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        stage = os.path.join(work, "stage")
        os.mkdir(stage)
        shutil.copyfile(args.kestrel, os.path.join(stage, "Kestrel.efi"))
        shutil.copyfile(args.initrd, os.path.join(stage, "initramfs.cpio.gz"))
        with open(os.path.join(stage, "BootOptions.txt"), "w", newline="") as stream:
            stream.write(options)
        part1 = os.path.join(work, "bootimg.part")
        part2 = os.path.join(work, "volume.part")
        with open(part1, "wb") as stream:
            stream.write(image)
        subprocess.run([args.volume_pack, "--label", "BOOTIMG", part2, stage], check=True)
        subprocess.run([args.volume_pack, "--disk", "gpt", args.out + ".tmp", part1, part2], check=True)
    os.replace(args.out + ".tmp", args.out)


if __name__ == "__main__":
    main()
