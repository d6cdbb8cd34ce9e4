#!/usr/bin/python3
"""Checks a converted UEFI image against the ELF it came from.

What the cross objdump reads from the PE32+ file must say: PE32+ for AArch64 with the expected subsystem and a
non-empty base relocation table whose DIR64 fix-ups are exactly the ELF's R_AARCH64_RELATIVE relocations. The
bytes of every section must be the ELF segment's bytes, with each relocated slot holding its addend, and the
code at the entry point must disassemble.
"""
import argparse
import re
import struct
import subprocess
import sys

R_AARCH64_RELATIVE = 1027


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def elf_layout(data):
    """Loadable segments (vaddr, file bytes) and the RELA relocations of a little-endian ELF64."""
    (phoff,) = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    segments, dynamic = [], None
    for index in range(phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz, p_memsz, _ = struct.unpack_from(
            "<IIQQQQQQ", data, phoff + index * phentsize)
        if p_type == 1 and p_memsz:
            segments.append((p_vaddr, data[p_offset:p_offset + p_filesz]))
        elif p_type == 2:
            dynamic = data[p_offset:p_offset + p_filesz]

    def file_bytes(address, size):
        for vaddr, contents in segments:
            if vaddr <= address and address + size <= vaddr + len(contents):
                return contents[address - vaddr:address - vaddr + size]
        raise AssertionError(f"ELF address {address:#x} is not in a segment")

    tags = {}
    for offset in range(0, len(dynamic or b""), 16):
        tag, value = struct.unpack_from("<qQ", dynamic, offset)
        if tag == 0:
            break
        tags[tag] = value
    relocations = {}
    if 7 in tags:  # DT_RELA, DT_RELASZ
        table = file_bytes(tags[7], tags[8])
        for offset in range(0, len(table), 24):
            r_offset, r_info, r_addend = struct.unpack_from("<QQq", table, offset)
            assert r_info & 0xFFFFFFFF == R_AARCH64_RELATIVE, f"ELF relocation type {r_info & 0xFFFFFFFF}"
            relocations[r_offset] = r_addend & 0xFFFFFFFFFFFFFFFF
    (entry,) = struct.unpack_from("<Q", data, 0x18)
    return segments, relocations, entry


def pe_sections(data):
    (lfanew,) = struct.unpack_from("<I", data, 0x3C)
    assert data[lfanew:lfanew + 4] == b"PE\0\0", "no PE signature"
    machine, count = struct.unpack_from("<HH", data, lfanew + 4)
    (optional_size,) = struct.unpack_from("<H", data, lfanew + 20)
    table = lfanew + 24 + optional_size
    sections = []
    for index in range(count):
        name, vsize, va, raw_size, raw_pointer = struct.unpack_from("<8sIIII", data, table + index * 40)
        sections.append((name.rstrip(b"\0").decode(), va, data[raw_pointer:raw_pointer + min(vsize, raw_size)]))
    return machine, sections


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--subsystem", type=int, required=True)
    parser.add_argument("elf")
    parser.add_argument("efi")
    args = parser.parse_args()

    headers = run(args.objdump, "-p", args.efi)
    expect = [
        ("file format pei-aarch64-little", "objdump does not see a PE image for AArch64"),
        ("Magic\t\t\t020b\t(PE32+)", "not PE32+"),
        (f"Subsystem\t\t{args.subsystem:08x}", f"subsystem is not {args.subsystem:08x}"),
    ]
    for text, problem in expect:
        assert text in headers, f"{problem}:\n{headers}"
    directory = re.search(r"^Entry 5 ([0-9a-f]+) ([0-9a-f]+) Base Relocation Directory", headers, re.M)
    assert directory and int(directory.group(2), 16) > 0, "empty base relocation directory"
    fixups = {int(rva, 16) for rva in re.findall(r"^\treloc +\d+ offset +[0-9a-f]+ \[([0-9a-f]+)\] DIR64$",
                                                 headers, re.M)}
    others = re.findall(r"^\treloc .*\] (?!DIR64|ABSOLUTE)(\S+)$", headers, re.M)
    assert fixups and not others, f"base relocations are not all DIR64: {others}"

    elf = open(args.elf, "rb").read()
    efi = open(args.efi, "rb").read()
    segments, relocations, entry = elf_layout(elf)
    assert relocations, "the ELF has no R_AARCH64_RELATIVE relocations to check"
    assert fixups == set(relocations), "DIR64 fix-ups differ from the ELF relocations: " + \
        f"missing {sorted(set(relocations) - fixups)}, extra {sorted(fixups - set(relocations))}"

    machine, sections = pe_sections(efi)
    assert machine == 0xAA64, f"machine {machine:#x}"
    assert [s[0] for s in sections][-1] == ".reloc", "the last section is not .reloc"
    assert len(sections) == len(segments) + 1, "one PE section per loadable segment, plus .reloc"
    for (name, va, contents), (vaddr, expected) in zip(sections, segments):
        assert va == vaddr, f"{name} at {va:#x}, segment at {vaddr:#x}"
        expected = bytearray(expected)
        for offset, addend in relocations.items():
            if vaddr <= offset < vaddr + len(expected):
                expected[offset - vaddr:offset - vaddr + 8] = struct.pack("<Q", addend)
        assert contents[:len(expected)] == bytes(expected), f"{name} bytes differ from the ELF segment"
        assert not any(contents[len(expected):]), f"{name} padding is not zero"

    start = re.search(r"^start address 0x([0-9a-f]+)$", run(args.objdump, "-f", args.efi), re.M)
    assert start and int(start.group(1), 16) == entry, "PE entry point is not the ELF entry point"
    code = run(args.objdump, "-d", f"--start-address={entry:#x}", f"--stop-address={entry + 64:#x}", args.efi)
    instructions = re.findall(r"^ +[0-9a-f]+:\t[0-9a-f]{8} \t(\S+)", code, re.M)
    assert len(instructions) == 16 and not {"udf", ".inst", "undefined"} & set(instructions), \
        f"the entry point does not disassemble as code:\n{code}"

    print(f"{args.efi}: PE32+ AArch64, subsystem {args.subsystem}, {len(sections)} sections, "
          f"{len(fixups)} DIR64 fix-ups matching the ELF")


if __name__ == "__main__":
    try:
        main()
    except (AssertionError, subprocess.CalledProcessError) as error:
        print(f"FAIL: {error}", file=sys.stderr)
        sys.exit(1)
