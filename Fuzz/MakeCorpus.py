#!/usr/bin/python3
"""Writes the seed inputs of the fuzzers into Corpus/<Area>/seed-*. Each seed is a small well-formed input (or a
near miss) so that a short run starts past the first checks. Run it again after changing a harness's input
layout; reproducers kept next to the seeds are left alone."""

import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(area, name, data):
    folder = os.path.join(HERE, "Corpus", area)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as out:
        out.write(data)


def csum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("<%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def inet_sum(data):
    """The internet checksum of data, as the bytes to store (network order)."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return struct.pack("!H", ~total & 0xFFFF)


# --- IPv4 receive path ----------------------------------------------------------------------------------------

STATION, PEER, SECOND, GROUP = "192.168.1.10", "192.168.1.20", "10.0.0.1", "224.1.2.3"


def ip(text):
    return bytes(int(part) for part in text.split("."))


def ipv4(src, dst, proto, payload, ident=0x4242, frag=0, options=b"", ttl=64):
    options += b"\0" * (-len(options) % 4)
    ihl = 5 + len(options) // 4
    head = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, 4 * ihl + len(payload), ident, frag, ttl, proto, 0,
                       ip(src), ip(dst)) + options
    head = head[:10] + inet_sum(head) + head[12:]
    return head + payload


def udp(payload, sport=4000, dport=5000):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def icmp(kind, code, rest):
    body = struct.pack("!BBH", kind, code, 0) + rest
    return body[:2] + inet_sum(body) + body[4:]


def igmp(kind, group, max_resp=100):
    body = struct.pack("!BBH4s", kind, max_resp, 0, ip(group))
    return body[:2] + inet_sum(body) + body[4:]


def frame(data, control=0):
    return struct.pack("<BH", control, len(data)) + data


POST, TWO_BLOCKS, TICK, RECYCLE = 0x08, 0x10, 0x20, 0x40
BCAST, MCAST, PROMISC = 0x01, 0x02, 0x04


def petrel():
    area = "PetrelRx"
    data = bytes(range(64))
    write(area, "udp", b"\x1f\x00" + frame(ipv4(PEER, STATION, 17, udp(data)), POST))
    whole = udp(bytes(range(200)))
    parts = [whole[0:64], whole[64:128], whole[128:]]
    frags = [ipv4(PEER, STATION, 17, parts[0], 7, 0x2000), ipv4(PEER, STATION, 17, parts[1], 7, 0x2000 | 8),
             ipv4(PEER, STATION, 17, parts[2], 7, 16)]
    write(area, "fragments", b"\x01\x00" + frame(frags[2], POST) + frame(frags[0]) + frame(frags[1], RECYCLE))
    overlap = ipv4(PEER, STATION, 17, whole[32:96], 7, 0x2000 | 4)
    write(area, "overlap", b"\x01\x00" + frame(frags[0], POST) + frame(overlap) + frame(frags[2], TICK) + frame(frags[1]))
    write(area, "fragment-expires", b"\x00\x00" + frame(frags[0], POST) + frame(frags[1], TICK) * 3)
    echo = icmp(8, 0, struct.pack("!HH", 1, 1) + b"ping" * 8)
    write(area, "echo", b"\x00\x00" + frame(ipv4(PEER, STATION, 1, echo), POST) + frame(ipv4(PEER, SECOND, 1, echo)))
    inner = ipv4(STATION, PEER, 17, udp(b"lost", 5000, 4000))[:28]
    unreachable = icmp(3, 3, b"\0\0\0\0" + inner)
    write(area, "icmp-error", b"\x0b\x00" + frame(ipv4(PEER, STATION, 1, unreachable), POST) +
          frame(ipv4(PEER, STATION, 1, icmp(11, 0, b"\0\0\0\0" + inner))))
    write(area, "igmp", b"\x18\x00" + frame(ipv4(PEER, "224.0.0.1", 2, igmp(0x11, "0.0.0.0"), ttl=1), MCAST | POST) +
          frame(ipv4(PEER, GROUP, 2, igmp(0x16, GROUP), ttl=1), MCAST) +
          frame(ipv4(PEER, GROUP, 2, igmp(0x11, GROUP, 0), ttl=1), MCAST | TICK))
    record_route = bytes([7, 11, 4]) + b"\0" * 8
    timestamp = bytes([68, 12, 5, 0]) + b"\0" * 8
    write(area, "options", b"\x1f\x00" + frame(ipv4(PEER, STATION, 17, udp(data), options=record_route), POST) +
          frame(ipv4(PEER, STATION, 17, udp(data), options=bytes([1, 1]) + timestamp + bytes([0]))) +
          frame(ipv4(PEER, STATION, 1, echo, options=record_route)))
    write(area, "casts", b"\xff\x00" + frame(ipv4(PEER, "192.168.1.255", 17, udp(data)), BCAST | POST) +
          frame(ipv4(PEER, "255.255.255.255", 17, udp(data)), BCAST) +
          frame(ipv4(PEER, GROUP, 17, udp(data)), MCAST) +
          frame(ipv4(PEER, "172.16.0.9", 6, data), PROMISC) +
          frame(ipv4(PEER, STATION, 6, data), TWO_BLOCKS | 0x07))
    write(area, "queued-then-tokens", b"\x04\x00" + frame(ipv4(PEER, STATION, 17, udp(data))) +
          frame(ipv4(PEER, STATION, 17, udp(data[:8])), TICK) + frame(b"", POST) + frame(b"", POST | RECYCLE))
    write(area, "bad-headers", b"\x00\x00" + frame(ipv4(PEER, STATION, 17, udp(data))[:19], POST) +
          frame(b"\x46" + ipv4(PEER, STATION, 17, udp(data))[1:]) +
          frame(ipv4(PEER, STATION, 17, udp(data)) + b"trailer"))
    # The harness's switches: sums made right, long time steps, IPsec, a child's own routes, a small MTU.
    SUMS, LONG, IPSEC, REPLACE, TUNNEL, DROP, OWN_ROUTES, SMALL_MTU, FOURTH = 0x01, 0x02, 0x04, 0x10, 0x18, 0x08, 0x20, 0x40, 0x80
    big = icmp(8, 0, struct.pack("!HH", 7, 1) + bytes(range(256)) * 5)
    big_parts = [big[i:i + 800] for i in range(0, len(big), 800)]
    big_frames = b"".join(frame(ipv4(PEER, STATION, 1, part, 9, (0x2000 if i < len(big_parts) - 1 else 0) | (i * 100)),
                                POST if i == 0 else 0) for i, part in enumerate(big_parts))
    write(area, "echo-fragmented-reply", b"\x00" + bytes([SMALL_MTU]) + big_frames)
    write(area, "echo-large-mtu", b"\x00" + bytes([0]) + big_frames)
    unsummed = lambda b: b[:10] + b"\0\0" + b[12:]
    query = ipv4(PEER, "224.0.0.1", 2, igmp(0x11, GROUP, 30), ttl=1)
    write(area, "igmp-summed-query", b"\x18" + bytes([SUMS | LONG]) + frame(unsummed(query), MCAST | POST | TICK) +
          frame(unsummed(ipv4(PEER, "224.0.0.1", 2, igmp(0x11, "0.0.0.0", 0), ttl=1)), MCAST | TICK) +
          frame(b"", TICK))
    write(area, "reassembly-times-out", b"\x00" + bytes([LONG]) + frame(frags[0], POST) + frame(b"", TICK) * 5 +
          frame(frags[1]) + frame(frags[2]))
    for name, mode in (("ipsec-pass", 0), ("ipsec-drop", DROP), ("ipsec-replace", REPLACE), ("ipsec-tunnel", TUNNEL)):
        write(area, name, b"\x1f" + bytes([IPSEC | mode]) + frame(ipv4(PEER, STATION, 17, udp(data)), POST) +
              frame(ipv4(PEER, STATION, 1, echo)) + frame(frags[0]) + frame(frags[1]) + frame(frags[2], RECYCLE))
    quoted = ipv4(STATION, "8.8.8.8", 17, udp(b"away", 5000, 53))[:28]
    redirect = icmp(5, 1, ip("192.168.1.2") + quoted)
    off_subnet = icmp(5, 1, ip("10.9.9.9") + quoted)
    write(area, "redirect", b"\x02" + bytes([OWN_ROUTES | SUMS]) + frame(ipv4("192.168.1.1", STATION, 1, off_subnet)) +
          frame(ipv4("192.168.1.1", STATION, 1, redirect), POST) + frame(ipv4(PEER, STATION, 1, redirect)))
    write(area, "fourth-child", b"\x00" + bytes([FOURTH]) + frame(ipv4(PEER, "172.16.0.9", 6, data), PROMISC | POST) +
          frame(ipv4(PEER, STATION, 99, data), TICK) + frame(b"", RECYCLE))


# --- UDP4 delivery ---------------------------------------------------------------------------------------------

# Indexes into the harness's address tables; RAW reads four bytes after the record's length.
U_PEER, U_OTHER, U_ZERO, U_ALL_ONES, U_STATION, U_RAW_SOURCE = 0, 1, 2, 3, 4, 5
U_TO_STATION, U_TO_SUBNET, U_TO_ALL, U_TO_GROUP, U_TO_OTHER, U_RAW_DESTINATION = 0, 1, 2, 3, 4, 5
U_ADDRESSES = {U_PEER: PEER, U_STATION: STATION, U_ZERO: "0.0.0.0", U_ALL_ONES: "255.255.255.255",
               U_OTHER: SECOND}
U_DESTINATIONS = {U_TO_STATION: STATION, U_TO_SUBNET: "192.168.1.255", U_TO_ALL: "255.255.255.255",
                  U_TO_GROUP: GROUP, U_TO_OTHER: "192.168.1.99"}
U_ICMP, U_POST, U_RECYCLE, U_TICK, U_SEND, U_COMPLETE = 0x04, 0x08, 0x10, 0x20, 0x40, 0x80


def udp_checked(src, dst, sport, dport, payload):
    """A UDP datagram with its checksum over the pseudo-header."""
    head = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0)
    pseudo = ip(src) + ip(dst) + struct.pack("!BBH", 0, 17, 8 + len(payload))
    check = inet_sum(pseudo + head + payload)
    if check == b"\0\0":
        check = b"\xff\xff"
    return head[:6] + check + payload


def udp_record(data, control=0, source=U_PEER, destination=U_TO_STATION, raw=b""):
    return struct.pack("<BBBH", control, source, destination, len(data)) + raw + data


def udp4():
    area = "Udp4Rx"
    data = bytes(range(48))
    to_5000 = udp_checked(PEER, STATION, 4000, 5000, data)
    write(area, "unicast", b"\x01\x01" + udp_record(to_5000, U_POST) + udp_record(to_5000, U_RECYCLE))
    write(area, "fragments", b"\x01\x01" + udp_record(udp_checked(PEER, STATION, 4000, 5000, bytes(range(200))),
                                                    U_POST | 3) +
          udp_record(udp_checked(PEER, STATION, 4000, 5000, b"ab"), U_POST | 1))
    write(area, "duplicate-port", b"\x03\x01" + udp_record(to_5000, U_POST) +
          udp_record(udp_checked(PEER, "192.168.1.255", 4000, 5000, data), U_POST, U_PEER, U_TO_SUBNET) +
          udp_record(udp_checked(PEER, "255.255.255.255", 4000, 5000, data), U_POST | U_RECYCLE, U_PEER, U_TO_ALL))
    bad_sum = bytearray(to_5000)
    bad_sum[9] ^= 0x40
    no_sum = to_5000[:6] + b"\0\0" + to_5000[8:]
    long_length = to_5000[:4] + struct.pack("!H", len(to_5000) + 1) + b"\0\0" + to_5000[8:]
    write(area, "bad-datagrams", b"\x01\x01" + udp_record(bytes(bad_sum), U_POST) + udp_record(no_sum, U_POST) +
          udp_record(long_length, U_POST) + udp_record(to_5000[:5], U_POST) +
          udp_record(udp_checked(PEER, STATION, 4000, 5001, data), U_POST))
    quoted = ipv4(STATION, PEER, 17, udp_checked(STATION, PEER, 5000, 9, b"lost"))[:28]
    unreachable = icmp(3, 3, b"\0\0\0\0" + quoted)
    write(area, "icmp-error", b"\x01\x01" +
          udp_record(b"lost", U_SEND, 0, U_RAW_DESTINATION, ip(PEER)) +
          udp_record(b"", U_COMPLETE) + udp_record(unreachable, U_ICMP | U_POST, U_PEER, U_TO_STATION) +
          udp_record(icmp(11, 0, b"\0\0\0\0" + quoted), U_ICMP) + udp_record(b"", U_POST))
    write(area, "dhcp-client", b"\x04\x00" +
          udp_record(b"discover", U_SEND, 0, U_TO_ALL) +
          udp_record(udp_checked(PEER, "255.255.255.255", 67, 68, data), U_POST, U_PEER, U_TO_ALL) +
          udp_record(udp_checked(PEER, "192.168.1.99", 67, 68, data), U_POST, U_PEER, U_TO_OTHER))
    write(area, "default-address", b"\x28\x01" +
          udp_record(udp_checked(PEER, STATION, 69, 4000, data), U_POST) +
          udp_record(udp_checked(PEER, STATION, 1234, 4000, data), U_POST | U_TICK) +
          udp_record(udp_checked(PEER, GROUP, 4000, 5000, data), U_POST, U_PEER, U_TO_GROUP))
    write(area, "default-unmapped", b"\x28\x00" + udp_record(to_5000, U_POST) + udp_record(b"x", U_SEND))
    write(area, "promiscuous-ageing", b"\x11\x01" +
          udp_record(udp_checked(PEER, "192.168.1.99", 4000, 7001, data), 0, U_PEER, U_TO_OTHER) +
          udp_record(to_5000, U_TICK) + udp_record(to_5000, U_TICK) + udp_record(b"", U_POST | U_TICK))
    write(area, "queue-then-tokens", b"\x01\x01" + udp_record(to_5000) * 6 + udp_record(b"", U_POST) * 3 +
          udp_record(b"", U_POST | U_RECYCLE))
    write(area, "transmit", b"\x03\x01" + udp_record(bytes(range(100)), U_SEND, 1, U_RAW_DESTINATION, ip(PEER)) +
          udp_record(b"", U_COMPLETE))


# --- the stored configuration record ---------------------------------------------------------------------------

def stored_record(entries):
    """entries: (type, data) in order; data packed from the end backwards, as the driver saves."""
    header = 4 + 12 * len(entries)
    size = header + sum(len(data) for _, data in entries)
    record = bytearray(size)
    end = size
    for index, (kind, data) in enumerate(entries):
        end -= len(data)
        record[end:end + len(data)] = data
        struct.pack_into("<HHII", record, 4 + 12 * index, end, 0, len(data), kind)
    struct.pack_into("<HH", record, 0, 0, len(entries))
    struct.pack_into("<H", record, 0, ~csum(bytes(record)) & 0xFFFF)
    return bytes(record)


def stored_config():
    area = "PetrelStoredConfig"
    policy_static, policy_dhcp = struct.pack("<I", 0), struct.pack("<I", 1)
    manual = ip("192.168.7.2") + ip("255.255.255.0")
    gateways = ip("192.168.7.1") + ip("192.168.7.254")
    dns = ip("192.168.7.53")
    write(area, "dhcp", b"\x00" + stored_record([(1, policy_dhcp)]))
    write(area, "static", b"\x00" + stored_record([(1, policy_static), (2, manual), (3, gateways), (4, dns)]))
    write(area, "duplicate-dns", b"\x01" + stored_record([(4, dns), (4, dns + dns), (1, policy_static)]))
    write(area, "odd-entries", b"\x01" + stored_record([(0, b"\0" * 16), (7, dns), (1, struct.pack("<I", 9)),
                                                         (2, manual[:4])]))
    write(area, "empty", b"\x00" + stored_record([]))
    # The same records met by the driver on a controller that comes up.
    write(area, "replay-dhcp", b"\x02" + stored_record([(1, policy_dhcp)]))
    write(area, "replay-static", b"\x02" + stored_record([(1, policy_static), (2, manual), (3, gateways), (4, dns)]))
    write(area, "replay-static-no-address", b"\x02" + stored_record([(1, policy_static), (3, gateways)]))
    write(area, "replay-bad-address", b"\x02" + stored_record([(1, policy_static), (2, ip("224.0.0.1") + ip("255.0.0.0")),
                                                               (3, ip("10.0.0.1")), (4, ip("0.0.0.0"))]))
    write(area, "replay-odd-entries", b"\x03" + stored_record([(0, b"\0" * 16), (7, dns), (1, struct.pack("<I", 9)),
                                                               (2, manual[:4])]))


# --- the PE32+ loader ------------------------------------------------------------------------------------------

def pe_image(subsystem=10, relocations=True):
    headers, sections = 0x400, [(b".text", 0x1000, 0x100, 0x60000020), (b".rdata", 0x2000, 0x80, 0x40000040),
                                (b".data", 0x3000, 0x1800, 0xC0000040)]
    if relocations:
        sections.append((b".reloc", 0x5000, 24, 0x42000040))
    image = bytearray(headers + 0x200 * len(sections))
    struct.pack_into("<H", image, 0, 0x5A4D)
    struct.pack_into("<I", image, 0x3C, 0x40)
    struct.pack_into("<I", image, 0x40, 0x00004550)
    struct.pack_into("<HHIIIHH", image, 0x44, 0xAA64, len(sections), 0, 0, 0, 240, 0x0022)
    opt = 0x58
    struct.pack_into("<HBBIIIII", image, opt, 0x20B, 0, 0, 0x200, 0x200, 0x1800, 0x1010, 0x1000)
    struct.pack_into("<QIIHHHHHHIIIIHHQQQQII", image, opt + 24, 0, 0x1000, 0x200, 0, 0, 0, 0, 0, 0, 0,
                     0x6000, headers, 0, subsystem, 0, 0, 0, 0, 0, 0, 16)
    if relocations:
        struct.pack_into("<II", image, opt + 112 + 5 * 8, 0x5000, 24)
    table = opt + 240
    for index, (name, va, vsize, flags) in enumerate(sections):
        raw = headers + index * 0x200
        struct.pack_into("<8sIIIIIIHHI", image, table + 40 * index, name, vsize, va, 0x200, raw, 0, 0, 0, 0, flags)
        for offset in range(min(vsize, 0x200)):
            image[raw + offset] = (0x11 * (index + 1) + offset) & 0xFF
    data = headers + 2 * 0x200
    struct.pack_into("<Q", image, data, 0x1010)
    struct.pack_into("<Q", image, data + 0x18, 0x4000)
    struct.pack_into("<Q", image, headers + 0x200 + 0x40, 0x3000)
    if relocations:
        reloc = headers + 3 * 0x200
        struct.pack_into("<IIHH", image, reloc, 0x3000, 12, 0xA000, 0xA018)
        struct.pack_into("<IIHH", image, reloc + 12, 0x2000, 12, 0xA040, 0x0000)
    return bytes(image)


def pe_loader():
    area = "CorePeLoader"
    write(area, "application", pe_image())
    write(area, "driver", pe_image(11))
    write(area, "no-relocations", pe_image(10, False))
    write(area, "truncated", pe_image()[:0x500])


# --- our volume image ------------------------------------------------------------------------------------------

def fold(path):
    return "".join(c.upper() if "a" <= c <= "z" else c for c in path)


def volume_image(files, label="FUZZ"):
    """files: {path: bytes or None for a directory}; the parents must be listed too."""
    paths = sorted(files, key=fold)
    names = b""
    entries = []
    for path in paths:
        entries.append((path, len(names)))
        names += path.encode("utf-16-le")
    label_offset = 24 * len(paths) + len(names)
    names += label.encode("utf-16-le")
    directory_offset = 56
    directory_size = 24 * len(paths) + len(names)
    data_offset = directory_offset + directory_size
    data_offset += -data_offset % 8
    blob = b""
    records = b""
    for path, name_offset in entries:
        content = files[path]
        if content is None:
            records += struct.pack("<QQIHH", 0, 0, 24 * len(paths) + name_offset, len(path), 1)
        else:
            records += struct.pack("<QQIHH", data_offset + len(blob), len(content), 24 * len(paths) + name_offset,
                                   len(path), 0)
            blob += content + b"\0" * (-len(content) % 8)
    directory = records + names
    size = data_offset + len(blob)
    header = struct.pack("<8sIIQQIIIIIHH", b"STVOLIMG", 1, 56, size, directory_offset, directory_size,
                         zlib.crc32(directory), len(paths), 24, label_offset, len(label), 0)
    image = header + directory
    image += b"\0" * (data_offset - len(image)) + blob
    return image


VOLUME = {"EFI": None, "EFI\\BOOT": None, "EFI\\BOOT\\KERNEL": bytes(range(256)) * 3, "readme.txt": b"hello\n",
          "Empty": b""}


def storage_volume():
    area = "StorageVolume"
    write(area, "tree", b"\x00" + volume_image(VOLUME))
    write(area, "flat", b"\x00" + volume_image({"A": b"a", "b": b"bb", "C": None}, ""))
    write(area, "crc-fixed", b"\x01" + volume_image({"X": None, "X\\Y": b"y" * 40}))


# --- partition tables ------------------------------------------------------------------------------------------

BLOCK = 512


def mbr(partitions, signature=0x12345678):
    """partitions: (type, start lba, blocks)."""
    block = bytearray(BLOCK)
    struct.pack_into("<I", block, 440, signature)
    for index, (kind, start, count) in enumerate(partitions):
        struct.pack_into("<BBBBBBBBII", block, 446 + 16 * index, 0, 0, 2, 0, kind, 0xFE, 0xFF, 0xFF, start, count)
    struct.pack_into("<H", block, 510, 0xAA55)
    return bytes(block)


def put(disk, lba, data):
    disk[lba * BLOCK:lba * BLOCK + len(data)] = data


def gpt_disk(blocks, partitions):
    """partitions: (start, end, payload bytes or None)."""
    disk = bytearray(blocks * BLOCK)
    put(disk, 0, mbr([(0xEE, 1, blocks - 1)]))
    entries = bytearray(4 * 128)
    for index, (start, end, payload) in enumerate(partitions):
        type_guid = bytes.fromhex("28732ac11ff8d211ba4b00a0c93ec93b")
        unique = bytes([index + 1] * 16)
        name = ("part%d" % index).encode("utf-16-le")
        struct.pack_into("<16s16sQQQ72s", entries, 128 * index, type_guid, unique, start, end, 0, name)
        if payload is not None:
            put(disk, start, payload)
    entries_crc = zlib.crc32(bytes(entries))

    def header(my, alternate, array):
        fields = struct.pack("<QIIII", 0x5452415020494645, 0x00010000, 92, 0, 0) + struct.pack(
            "<QQQQ16sQIII", my, alternate, 34 if blocks > 68 else 3, blocks - 4, b"\x42" * 16, array, 4, 128,
            entries_crc)
        fields = fields[:16] + struct.pack("<I", zlib.crc32(fields)) + fields[20:]
        return fields

    put(disk, 1, header(1, blocks - 1, 2))
    put(disk, 2, bytes(entries))
    put(disk, blocks - 2, bytes(entries))
    put(disk, blocks - 1, header(blocks - 1, 1, blocks - 2))
    return bytes(disk)


def storage_partition():
    area = "StoragePartition"
    volume = volume_image({"boot.efi": b"MZ" + b"\0" * 62, "dir": None, "dir\\f": b"f"})
    vol_blocks = (len(volume) + BLOCK - 1) // BLOCK
    disk = bytearray(64 * BLOCK)
    put(disk, 0, mbr([(0x0C, 8, vol_blocks), (0x83, 8 + vol_blocks, 8)]))
    put(disk, 8, volume)
    write(area, "mbr", b"\x00" + bytes(disk))
    write(area, "gpt", b"\x00" + gpt_disk(48, [(3, 3 + vol_blocks - 1, volume), (20, 27, None)]))
    write(area, "gpt-primary-only", b"\x00" + gpt_disk(48, [(3, 10, None)])[:24 * BLOCK])
    extended = bytearray(48 * BLOCK)
    put(extended, 0, mbr([(0x05, 4, 40)]))
    put(extended, 4, mbr([(0x83, 2, 6), (0x05, 10, 20)]))
    put(extended, 14, mbr([(0x83, 2, 4)]))
    write(area, "extended", b"\x00" + bytes(extended))
    write(area, "bare-volume", b"\x00" + volume)
    # With the top bit the harness makes the CRCs right, so these reach the entry checks: entries that overlap,
    # run past the usable area, end before they start, or sit in an array that claims odd sizes.
    def broken(disk):
        disk = bytearray(disk)
        disk[BLOCK + 16:BLOCK + 20] = b"\0\0\0\0"
        disk[BLOCK + 88:BLOCK + 92] = b"\0\0\0\0"
        return bytes(disk)
    write(area, "gpt-crc-fixed-overlap", b"\x80" + broken(gpt_disk(48, [(3, 20, volume), (10, 30, None)])))
    write(area, "gpt-crc-fixed-out-of-range", b"\x80" + broken(gpt_disk(48, [(3, 200, None), (30, 20, None)])))
    odd = bytearray(gpt_disk(48, [(3, 10, None)]))
    struct.pack_into("<II", odd, BLOCK + 80, 1000, 132)
    write(area, "gpt-crc-fixed-odd-array", b"\x80" + bytes(odd))
    write(area, "gpt-crc-fixed-backup-only", b"\x80" + bytes(BLOCK * 2) + gpt_disk(48, [(3, 10, volume)])[2 * BLOCK:])


# --- device-path text ------------------------------------------------------------------------------------------

def device_path_text():
    area = "DevicePathText"
    texts = [
        "PciRoot(0x0)/Pci(0x1,0x0)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,4A0DDEC3-3B4A-4C8E-9E65-9CB1A1B8BE3A,0x800,0x100000)",
        "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/\\EFI\\BOOT\\BOOTAA64.EFI",
        "MAC(020000000001,0x1)/IPv4(192.168.1.20,UDP,Static,192.168.1.10,0.0.0.0,69,0,0.0.0.0)",
        "Acpi(PNP0A03,0)/Pci(0x1f,0x7)/USB(0x1,0x0)/UsbMassStorage(0x1234,0x5678,0x6,0x50)",
        "MemoryMapped(0xB,0x40000000,0x40100000)/FvFile(7A3C5E10-92B4-4F61-8D2E-61B0C4A5D3F7)",
        "Uart(115200,8,N,1)/VenPcAnsi()",
        "Path(4,1,0102030405),Msg(11,AABB)",
        "CDROM(0x0)/VirtualDisk(0x1000,0x1FFF,0)",
        "Dns(192.168.1.1,10.0.0.1)/Uri(http://192.168.1.1/boot.efi)",
    ]
    for index, text in enumerate(texts):
        write(area, "path-%d" % index, b"\x02" + text.encode("ascii"))
    write(area, "wide", b"\x01" + "Pci(0x2,0x0)/HD(2,MBR,0x12345678,0x800,0x1000)".encode("utf-16-le"))


# --- the firmware-volume format --------------------------------------------------------------------------------

def fv_image(files):
    """files: (name guid bytes, type, [(section type, data)] or raw bytes)."""
    body = b""
    for name, kind, content in files:
        if isinstance(content, bytes):
            data = content
        else:
            data = b""
            for section_type, section in content:
                data += b"\0" * (-(24 + len(data)) % 8)
                data += struct.pack("<IB3x", 8 + len(section), section_type) + section
        entry = name + struct.pack("<B3xI", kind, 24 + len(data)) + data
        body += entry + b"\0" * (-len(entry) % 8)
    length = 24 + len(body)
    return struct.pack("<IHHQII", 0x6D695646, 1, 24, length, len(files), 0) + body


def firmware_volume():
    area = "FirmwareVolume"
    ui = "Shell\0".encode("utf-16-le")
    files = [(bytes([1] * 16), 0x09, [(0x15, ui), (0x10, pe_image())]),
             (bytes([2] * 16), 0x01, b"raw data, eight\0"),
             (bytes([3] * 16), 0x02, [(0x19, b"free form")]),
             (bytes([4] * 16), 0x07, [(0x10, pe_image(11))])]
    write(area, "four-files", fv_image(files))
    write(area, "raw-only", fv_image([(bytes([9] * 16), 0x01, b"x" * 13)]))
    write(area, "empty", fv_image([]))


# --- the loader's kernel headers and device trees ---------------------------------------------------------------

def arm64_header(text_offset=0x80000, image_size=0x200000, flags=0xA):
    return struct.pack("<IIQQQQQQ4sI", 0x91005A4D, 0x14000000, text_offset, image_size, flags, 0, 0, 0, b"ARM\x64", 0)


def kestrel_kernel_image():
    area = "KestrelKernelImage"
    load = struct.pack("<Q", 0x40280000)
    body = bytes(range(256)) * 4
    write(area, "arm64", load + arm64_header() + body)
    write(area, "arm64-text-offset-0", struct.pack("<Q", 0x41000000) + arm64_header(0, 0x10000) + body)
    legacy = struct.pack("<I", 0x56190527) + b"\0" * 60
    write(area, "legacy-arm64", load + legacy + arm64_header(0x80000, 0x400000) + body)
    write(area, "legacy-only", load + legacy + body)
    write(area, "odd-offset", load + arm64_header(0x80800, 0x1000))


TREE = """/dts-v1/;
/memreserve/ 0x48000000 0x1000;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    compatible = "fuzz,board";
    chosen { bootargs = "console=ttyAMA0"; stdout-path = "/pl011@9000000"; };
    %s
    cpus {
        #address-cells = <1>;
        #size-cells = <0>;
        cpu@0 { device_type = "cpu"; compatible = "arm,cortex-a57"; reg = <0>; enable-method = "%s"; };
        cpu@1 { device_type = "cpu"; compatible = "arm,cortex-a57"; reg = <1>; enable-method = "%s"; };
        cpu@100 { device_type = "cpu"; reg = <0x100>; enable-method = "spin-table"; cpu-release-addr = <0 0>; };
    };
    pl011@9000000 { compatible = "arm,pl011"; reg = <0 0x9000000 0 0x1000>; };
};
"""


def dtb(source):
    import subprocess
    return subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-q", "-o", "-"], input=source.encode(), check=True,
                          capture_output=True).stdout


def kestrel_fdt():
    area = "KestrelFdt"
    memory = 'memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x4000000>; };'
    command = b"console=ttyAMA0 earlycon root=/dev/vda"
    psci = dtb(TREE % (memory, "psci", "psci"))
    spin = dtb(TREE % ("", "spin-table", "spin-table"))
    write(area, "psci", bytes([0x00, 0x00, len(command)]) + command + psci)
    write(area, "spin-table", bytes([0x01, 0x01, 0]) + spin)
    write(area, "initrd-window", bytes([0x06, 0x00, 5]) + b"quiet" + psci)
    write(area, "bare", bytes([0x00, 0x00, 0]) + dtb("/dts-v1/;\n/ { };\n"))
    # The build's 2 MiB alignment and load window, as the kernel gets its tree.
    write(area, "psci-aligned", bytes([0x0E, 0x00, len(command)]) + command + psci)
    write(area, "spin-table-aligned", bytes([0x09, 0x01, 0]) + spin)


def kestrel_load_options():
    area = "KestrelLoadOptions"
    def options(text, terminated=False):
        return bytes([1 if terminated else 0]) + text.encode("utf-16-le")
    path = "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/\\Image"
    write(area, "full", options(path + ' -f initrd.img -d board.dtb -c "console=ttyAMA0 ^"quiet^""'))
    write(area, "terminated", options("Image -c quiet", terminated=True))
    write(area, "atag", options("Image -a 2272"))
    write(area, "missing-value", options("Image -c"))
    write(area, "bad-flag", options("Image -x y"))


def guid_bytes(text):
    import uuid
    return uuid.UUID(text).bytes_le


def boot_image(page=2048, kernel_size=0x2000, ramdisk_size=0x900, address=0x41000000, tree_at=0x1800, tree=None):
    tree = tree if tree is not None else dtb('/dts-v1/;\n/ { model = "appended"; };\n')
    # No size: the tree ends the kernel.
    kernel_size = kernel_size if kernel_size is not None else tree_at + len(tree)
    kernel = bytearray((i * 13 + 0x21) & 0xFF for i in range(kernel_size))
    struct.pack_into("<II", kernel, 300, tree_at - 0x100, 0x100)
    kernel[tree_at:tree_at + len(tree)] = tree
    ramdisk = bytes((i * 7 + 0x77) & 0xFF for i in range(ramdisk_size))
    header = b"ANDROID!" + struct.pack("<IIIIIIII", kernel_size, address, ramdisk_size, 0x11000000, 0, 0, 0, page)
    header = header.ljust(page, b"\0")
    ramdisk_offset = page + (kernel_size + page - 1) // page * page
    return (header + bytes(kernel)).ljust(ramdisk_offset, b"\0") + ramdisk


def kestrel_boot_image():
    area = "KestrelBootImage"
    write(area, "image", b"\x00" + boot_image())
    write(area, "image-4k-pages-odd-kernel", b"\x00" + boot_image(page=4096, kernel_size=0x2001))
    write(area, "image-no-ramdisk", b"\x00" + boot_image(ramdisk_size=0))
    write(area, "image-tree-at-end", b"\x00" + boot_image(kernel_size=None, tree_at=0x1800))
    # The partition's path as the harness builds it: VenHw/HD/Offset.
    venhw = bytes([1, 4, 20, 0]) + guid_bytes("6B0F2A14-73C5-4E38-A1D2-5F7C90E3B611")
    hd = bytes([4, 1, 42, 0]) + struct.pack("<IQQ", 1, 0x800, 0x100) + \
        guid_bytes("1C9B5E02-4F6A-4D3B-8E71-2A0D6C4F9B35") + bytes([2, 2])
    offset = bytes([4, 8, 24, 0]) + struct.pack("<IQQ", 0, 0, 0)
    end = bytes([0x7F, 0xFF, 4, 0])
    path = venhw + hd + offset + end
    def option(paths, description="Android", optional=b""):
        return struct.pack("<IH", 1, len(paths)) + (description + "\0").encode("utf-16-le") + paths + optional
    write(area, "option-match", b"\x01" + option(path))
    write(area, "option-match-optional-data", b"\x01" + option(path, optional=b"console=ttyAMA0"))
    write(area, "option-other", b"\x01" + option(venhw + end))
    write(area, "option-list-too-long", b"\x01" + option(path)[:-8])
    write(area, "option-short", b"\x01" + bytes(11))


# --- DHCP replies into the client's state machine ----------------------------------------------------------------

DHCP_SERVER, DHCP_OFFERED, DHCP_MASK = "10.0.0.1", "10.0.0.42", "255.255.255.0"
SELECTING, REQUESTING, BOUND, RENEWING = 0, 1, 2, 3
PATCH, COLLECT, SPLIT, REBOOT, EXCHANGE, ABORT_ACK = 0x04, 0x08, 0x10, 0x20, 0x40, 0x80
TO_LEASE, FOR_EXCHANGE = 0x10, 0x20


def dhcp_options(options, end=True):
    out = b"".join(bytes([code, len(data)]) + data for code, data in options)
    return out + (b"\xff" if end else b"")


def dhcp_reply(kind, options=None, yiaddr=DHCP_OFFERED, sname=b"", file=b"", tail=None):
    """A server's answer; the harness writes the client's transaction and hardware address over it."""
    if options is None:
        options = [(53, bytes([kind])), (54, ip(DHCP_SERVER)), (51, struct.pack("!I", 20)), (1, ip(DHCP_MASK)),
                   (3, ip(DHCP_SERVER))]
    body = dhcp_options(options) if tail is None else tail
    head = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 2, 1, 6, 0, 0, 0, 0x8000, ip("0.0.0.0"), ip(yiaddr),
                       ip(DHCP_SERVER), ip("0.0.0.0"), bytes(16), sname.ljust(64, b"\0"), file.ljust(128, b"\0"))
    return head + bytes([99, 130, 83, 99]) + body


def datagram(payload, control=0):
    return struct.pack("<BH", control, len(payload)) + payload


def dhcp4_reply():
    area = "Dhcp4Reply"
    offer, ack, nak = dhcp_reply(2), dhcp_reply(5), dhcp_reply(6, [(53, b"\x06"), (54, ip(DHCP_SERVER))], "0.0.0.0")
    write(area, "offer", bytes([SELECTING | PATCH]) + datagram(offer, 2))
    write(area, "offer-then-ack", bytes([SELECTING | PATCH]) + datagram(offer) + datagram(ack, 2))
    write(area, "nak", bytes([REQUESTING | PATCH]) + datagram(nak, 1) + datagram(offer, 1))
    overloaded = dhcp_reply(5, [(52, b"\x03"), (1, ip(DHCP_MASK))],
                            file=dhcp_options([(53, b"\x05"), (51, struct.pack("!I", 30))]),
                            sname=dhcp_options([(54, ip(DHCP_SERVER))]))
    write(area, "overload", bytes([REQUESTING | PATCH]) + datagram(overloaded, 1))
    split = dhcp_reply(5, [(53, b"\x05"), (54, ip(DHCP_SERVER)[:2]), (51, b"\0\0"), (54, ip(DHCP_SERVER)[2:]),
                           (51, b"\0\x1e"), (3, ip(DHCP_SERVER)), (3, ip("10.0.0.2"))])
    write(area, "rfc3396", bytes([REQUESTING | PATCH]) + datagram(split, 1))
    write(area, "renew-ack", bytes([RENEWING | PATCH]) + datagram(ack, TO_LEASE | 2))
    write(area, "renew-nak", bytes([RENEWING | PATCH]) + datagram(nak, TO_LEASE | 2))
    second = dhcp_reply(2, [(53, b"\x02"), (54, ip("10.0.0.2")), (51, struct.pack("!I", 60))], "10.0.0.77")
    write(area, "collect-offers", bytes([SELECTING | PATCH | COLLECT]) + datagram(offer) + datagram(second, 10) +
          datagram(ack, 2))
    write(area, "init-reboot", bytes([SELECTING | PATCH | REBOOT]) + datagram(ack, 1))
    write(area, "exchange", bytes([SELECTING | PATCH | EXCHANGE]) + datagram(ack, FOR_EXCHANGE) +
          datagram(offer, FOR_EXCHANGE | 8))
    write(area, "decline", bytes([REQUESTING | PATCH | ABORT_ACK]) + datagram(ack, 1))
    write(area, "malformed", bytes([SELECTING | PATCH]) + datagram(offer[:200]) +
          datagram(dhcp_reply(2, tail=b"\x35\x01\x02\x36\x04\x0a\0\0\x01\x0c\x30ab"), 1) +
          datagram(dhcp_reply(2, tail=b"\0\0\x35\x01\x02\x36\x04\x0a\0\0\x01"), 1))
    write(area, "expiry", bytes([BOUND | PATCH]) + datagram(b"", 15) * 3)
    write(area, "fragments", bytes([SELECTING | PATCH | SPLIT]) + datagram(offer) + datagram(ack, 1))

# --- MTFTP4 transfers ----------------------------------------------------------------------------------------

TFTP_OTHER_PORT, TFTP_OTHER_ADDRESS, TFTP_SPLIT, TFTP_SECOND = 0x01, 0x02, 0x04, 0x08
TFTP_BLKSIZE, TFTP_WINDOW, TFTP_TSIZE, TFTP_CHECK, TFTP_GIVE_UP, TFTP_NO_BUFFER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20


def tftp_data(block, data):
    return struct.pack("!HH", 3, block & 0xFFFF) + data


def tftp_oack(options):
    return struct.pack("!H", 6) + b"".join(name + b"\0" + value + b"\0" for name, value in options)


def tftp_error(code, message):
    return struct.pack("!HH", 5, code) + message + b"\0"


def transfer(flags, buffer_units, packets, blksize=512, window=4):
    head = struct.pack("<BBHB", flags, buffer_units, blksize, window)
    return head + b"".join(struct.pack("<BH", control, len(data)) + data for control, data in packets)


def mtftp4_rx():
    area = "Mtftp4Rx"
    block = bytes(range(256)) * 2
    write(area, "plain", transfer(0, 8, [(0, tftp_data(1, block)), (0, tftp_data(2, block[:100]))]))
    oack = tftp_oack([(b"blksize", b"1024"), (b"windowsize", b"2"), (b"tsize", b"2500")])
    write(area, "options", transfer(TFTP_BLKSIZE | TFTP_WINDOW | TFTP_TSIZE | TFTP_CHECK, 16,
                                    [(0, oack), (0, tftp_data(1, block * 2)), (TFTP_SPLIT, tftp_data(2, block * 2)),
                                     (0, tftp_data(3, block[:452]))], blksize=1024, window=2))
    write(area, "gap", transfer(TFTP_WINDOW | TFTP_BLKSIZE, 4,
                                [(0, tftp_oack([(b"windowsize", b"4"), (b"blksize", b"16")])),
                                 (0, tftp_data(1, block[:16])), (0, tftp_data(3, block[:16])),
                                 (0, tftp_data(2, block[:16])), (0, tftp_data(3, block[:8]))], blksize=16, window=4))
    write(area, "strangers", transfer(TFTP_CHECK, 8, [(0, tftp_data(1, block)), (TFTP_OTHER_PORT, tftp_data(2, block)),
                                                      (TFTP_OTHER_ADDRESS, tftp_error(5, b"x")),
                                                      (0, tftp_data(1, block)), (0, tftp_data(2, b""))]))
    write(area, "error", transfer(TFTP_CHECK, 1, [(0, tftp_error(1, b"File not found"))]))
    write(area, "too-small", transfer(TFTP_TSIZE, 1, [(0, tftp_oack([(b"tsize", b"100000")]))]))
    write(area, "timeouts", transfer(TFTP_GIVE_UP, 8, [(TFTP_SECOND, tftp_data(1, block)), (TFTP_SECOND, b""),
                                                       (TFTP_SECOND, b"")]))
    write(area, "bad-oack", transfer(TFTP_BLKSIZE, 8, [(0, struct.pack("!H", 6) + b"blksize\0" + b"99999")]))
    write(area, "callback-only", transfer(TFTP_CHECK | TFTP_NO_BUFFER, 0,
                                          [(0, tftp_data(1, block)), (0, tftp_data(2, b"\1"))]))
    write(area, "short", transfer(0, 8, [(0, b"\0"), (0, b"\0\3\0")]))

# --- the boot manager's options, driver variables and console lines ----------------------------------------------

def load_option(attributes, description, path, optional=b""):
    return struct.pack("<IH", attributes, len(path)) + (description + "\0").encode("utf-16-le") + path + optional


def boot_options():
    area = "BootOptions"
    text = ("# drivers\r\nIPv4 | Petrel.efi |\r\nOption | \\Tools\\Driver.efi | a | b\r\n"
            "Path | VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/\\x.efi | opt\r\nno bars\r\n| NoName.efi\r\n")
    write(area, "file-utf8", b"\0" + b"\xef\xbb\xbf" + text.encode("utf-8") + "caf\u00e9 | x.efi\n".encode("utf-8"))
    write(area, "file-utf16", b"\0" + b"\xff\xfe" + text.encode("utf-16-le"))
    write(area, "file-malformed", b"\0" + b"A | \xc3(\xe2\x82 | \xf4\x90\x80\x80\x00x\n")
    volume_file = (struct.pack("<BBH", 1, 4, 20) + guid_bytes("E7223039-5836-41E1-B542-D7EC736C5E59") +
                   struct.pack("<BBH", 4, 4, 4 + 12) + "\\a.efi\0".encode("utf-16-le") + struct.pack("<BBH", 0x7F, 0xFF, 4))
    write(area, "variable", b"\1" + load_option(3, "Driver", volume_file, "opts\0".encode("utf-16-le")))
    write(area, "variable-short-path", b"\1" + load_option(1, "Driver", volume_file[:-4]))
    write(area, "variable-no-terminator", b"\1" + struct.pack("<IH", 1, 4) + "abc".encode("utf-16-le"))
    boot_text = ("Linux | Kestrel.efi | -c \"console=ttyAMA0\"\nShell | fs0:\\Shell.efi |\n"
                 "Disk | VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/HD(1,MBR,0x1234,0x800,0x1000)/\\boot.efi\n")
    write(area, "boot-file", b"\4" + boot_text.encode("utf-8"))
    write(area, "boot-variable", b"\6" + load_option(1, "Boot", volume_file, b"\x01\x02"))
    memory = struct.pack("<BBHIQQ", 1, 3, 24, 11, 0x40000000, 0x40001000) + struct.pack("<BBH", 0x7F, 0xFF, 4)
    write(area, "boot-variable-memory", b"\6" + load_option(1, "Memory", memory))
    script = ("# startup\r\necho hello ^\"world^\"\r\nhelp\r\nhelp stall\r\nstall 100\r\nfs0:\r\ncd \\\r\ncd\r\n"
              "dmpstore BootOrder\r\nifconfig -l\r\nping -n 1 192.168.1.1\r\nrun Missing.efi a \"b c\"\r\n"
              "start \\DriverOptions.txt opt\r\nboot quiet\r\nfs9:\r\nstartup.nsh\r\nnothing here\r\nexit\r\necho after\r\n")
    write(area, "script", b"\5" + script.encode("utf-8"))
    write(area, "script-utf16", b"\5" + b"\xff\xfe" + "echo wide\nhelp run\nbogus ^^ # comment\n".encode("utf-16-le"))

    def keys(pairs):
        return b"\2" + b"".join(struct.pack("<BH", scan, char) for scan, char in pairs)
    write(area, "keys", keys([(0, ord(c)) for c in "help stall"] + [(0, 8), (8, 0), (23, 0), (0, 13), (0, 10),
                                                                       (0, 0xE9), (0, 0xD800), (0, 0x7F), (0, 10)]))


NET_F_MAC, NET_F_STATUS, NET_F_MRG_RXBUF, F_VERSION_1 = 1 << 5, 1 << 16, 1 << 15, 1 << 32
VNET_IN, VNET_LIE, VNET_OUT, VNET_DONE, VNET_RECEIVE, VNET_CONFIG = range(6)
VNET_ANY_POSTED = 0xFFFF


def vnet_device(version, features, rx_max=256, tx_max=256, refuse=0, mac=b"\x52\x54\x00\x12\x34\x56", link=1):
    return struct.pack("<BQHHB", version, features, rx_max, tx_max, refuse) + mac + struct.pack("<H", link)


def vnet_ether(length, seed):
    body = bytes((seed * 31 + i * 7) & 0xFF for i in range(length - 14))
    return b"\x52\x54\x00\x12\x34\x56" + b"\x52\x55\x0a\x00\x02\x02" + b"\x08\x00" + body


def vnet_in(data):
    return struct.pack("<BH", VNET_IN, len(data)) + data


def vnet_lie(queue, ident, length, step=1):
    return struct.pack("<BBHHB", VNET_LIE, queue, ident, length, step)


def vnet_out(length):
    return struct.pack("<BH", VNET_OUT, length)


def vnet_done(length=0):
    return struct.pack("<BH", VNET_DONE, length)


def vnet_receive():
    return struct.pack("<B", VNET_RECEIVE)


def vnet_config(link, no_notify):
    return struct.pack("<BHB", VNET_CONFIG, link, no_notify)


def qemu_virtio_net():
    area = "QemuVirtioNet"
    both_ways = (vnet_in(vnet_ether(60, 1)) + vnet_receive() + vnet_in(vnet_ether(1514, 2)) + vnet_receive() +
                 vnet_out(60) + vnet_out(1514) + vnet_done() + vnet_out(100) + vnet_done())
    write(area, "legacy", vnet_device(1, NET_F_MAC | NET_F_STATUS | NET_F_MRG_RXBUF) + both_ways)
    write(area, "modern", vnet_device(2, NET_F_MAC | NET_F_STATUS | F_VERSION_1) + both_ways)
    write(area, "modern-no-version-1", vnet_device(2, NET_F_MAC | NET_F_STATUS) + both_ways)
    write(area, "modern-features-refused", vnet_device(2, NET_F_MAC | F_VERSION_1, refuse=1) + both_ways)
    write(area, "no-mac-small-queues", vnet_device(1, NET_F_STATUS, rx_max=3, tx_max=2, link=0) +
          b"".join(vnet_out(80) for _ in range(4)) + vnet_done() + vnet_config(1, 1) + vnet_out(80) + vnet_done())
    write(area, "group-mac", vnet_device(2, NET_F_MAC | F_VERSION_1, mac=b"\x01\x00\x5e\x00\x00\x01") + both_ways)
    # Bad entries between good frames, on both rings, then one that claims more than was posted.
    lies = (vnet_in(vnet_ether(64, 3)) + vnet_lie(0, 200, 70) + vnet_lie(0, VNET_ANY_POSTED, 9) +
            vnet_lie(0, VNET_ANY_POSTED, 4000) + vnet_receive() + vnet_receive() + vnet_out(60) +
            vnet_lie(1, 7, 0) + vnet_out(60) + vnet_done() + vnet_lie(0, 0, 70, 3) + vnet_receive() +
            vnet_lie(0, 1, 70, 0) + vnet_receive())
    write(area, "lies-legacy", vnet_device(1, NET_F_MAC | NET_F_STATUS) + lies)
    write(area, "lies-modern", vnet_device(2, NET_F_MAC | NET_F_STATUS | F_VERSION_1) + lies)


# --- Form browser ----------------------------------------------------------------------------------------------

def ifr(opcode, body=b"", scope=False):
    return bytes([opcode, (len(body) + 2) | (0x80 if scope else 0)]) + body


IFR_END = ifr(0x29)
QUESTION_FLAGS_CALLBACK = 0x04


def question(prompt, qid, offset, flags=0, varstore=1):
    return struct.pack("<HHHHHB", prompt, 0, qid, varstore, offset, flags)


def hii_browser():
    area = "HiiBrowser"
    guid = bytes(range(16))
    varstore = ifr(0x24, guid + struct.pack("<HH", 1, 32) + b"Data\0")
    checkbox = ifr(0x06, question(2, 0x100, 0, QUESTION_FLAGS_CALLBACK) + b"\0")
    suppressed = (ifr(0x0A, scope=True) + ifr(0x12, struct.pack("<HH", 0x100, 0)) +
                  ifr(0x06, question(3, 0x101, 1) + b"\0") + IFR_END)
    numeric = ifr(0x07, question(4, 0x102, 2) + bytes([0x00, 1, 10, 1]))
    one_of = (ifr(0x05, question(5, 0x103, 3) + bytes([0x00, 0, 0, 0]), scope=True) +
              ifr(0x09, struct.pack("<HBBB", 6, 0x10, 0, 0)) + ifr(0x09, struct.pack("<HBBB", 7, 0, 0, 1)) + IFR_END)
    string = ifr(0x1C, question(8, 0x104, 4) + bytes([0, 8, 0]))
    grayed = (ifr(0x19, scope=True) + ifr(0x40, struct.pack("<H", 0x100)) + ifr(0x42, b"\0") + ifr(0x2F) +
              ifr(0x0C, question(2, 0x105, 0, 0, 0) + struct.pack("<H", 0)) + IFR_END)
    ref = ifr(0x0F, question(3, 0x106, 0, 0, 0) + struct.pack("<H", 2))
    form1 = ifr(0x01, struct.pack("<HH", 1, 1), scope=True) + ifr(0x02, struct.pack("<HHB", 1, 0, 0)) + \
        checkbox + suppressed + numeric + one_of + string + grayed + ref + IFR_END
    form2 = ifr(0x01, struct.pack("<HH", 2, 2), scope=True) + ifr(0x03, struct.pack("<HHH", 4, 0, 5)) + IFR_END
    formset = ifr(0x0E, bytes(range(16, 32)) + struct.pack("<HHB", 1, 2, 0), scope=True) + varstore + form1 + \
        form2 + IFR_END
    keys = bytes([1, 3, 1, 2, 1, 2, 6, 2, 4, 5])
    write(area, "form", bytes([len(keys)]) + keys + formset)
    write(area, "edit-string", bytes([8, 1, 1, 1, 1, 2, 6, 7, 2]) + formset)
    write(area, "no-keys", bytes([0]) + formset)
    write(area, "truncated", bytes([2, 3, 4]) + formset[:-5])
    write(area, "unknown-opcodes", bytes([1, 3]) + formset[:-2] + ifr(0x7E, b"\1\2", scope=True) + IFR_END + IFR_END)


def hii_config_string():
    area = "HiiConfigString"
    guid = guid_bytes("9b942747-154e-4d29-a436-bf7100c8b53b")
    name = "".join("%04x" % ord(c) for c in "IP4_CONFIG2_IFR_NVDATA")
    header = "GUID=" + guid.hex() + "&NAME=" + name + "&PATH=7fff0400"

    def text(mode, body, size=0):
        return bytes([mode, size]) + body.encode("latin-1")

    def field(chars, size):
        data = chars.encode("utf-16-le")
        return data + b"\0" * (2 * size - len(data))

    def record(configured, dhcp, address, mask, gateway, dns):
        data = bytes([configured, dhcp]) + field(address, 16) + field(mask, 16) + field(gateway, 16) + field(dns, 255)
        return "&OFFSET=0&WIDTH=260&VALUE=" + data[::-1].hex()

    # The harness puts the form's own header in front unless bit 2 says otherwise.
    write(area, "to-block", text(4, header + "&OFFSET=1&WIDTH=2&VALUE=beef&OFFSET=0&WIDTH=1&VALUE=1", 8))
    write(area, "to-block-small", text(4, header + "&OFFSET=6&WIDTH=4&VALUE=01020304", 4))
    write(area, "to-block-none", text(4 | 16, header + "&OFFSET=0&WIDTH=2&VALUE=0102"))
    write(area, "to-block-bad", text(4, header + "&OFFSET=0&WIDTH=1&VALUE=11&LABEL=1", 8))
    write(area, "from-block", text(1, "&OFFSET=0&WIDTH=10&OFFSET=25F&WIDTH=1"))
    write(area, "from-block-past", text(1, "&OFFSET=25F&WIDTH=2"))
    write(area, "from-block-raw", text(5, "GUID=" + "00" * 16 + "&NAME=&PATH=7fff0400&OFFSET=2&WIDTH=4"))
    write(area, "route-static", text(2, record(1, 0, "192.168.7.9", "255.255.255.0", "192.168.7.1",
                                                "10.0.0.53 10.0.0.54")))
    write(area, "route-dhcp", text(2, record(1, 1, "", "", "", "")))
    write(area, "route-bad-dns", text(2, record(1, 0, "192.168.7.9", "255.255.255.0", "0.0.0.0", "10.0.0.53 10.0")))
    write(area, "route-long", text(2, "&OFFSET=260&WIDTH=1&VALUE=00"))
    write(area, "extract-all", text(3, ""))
    write(area, "extract-some", text(3, "&OFFSET=0&WIDTH=2&OFFSET=62&WIDTH=20"))
    write(area, "extract-two", text(3, "&OFFSET=0&WIDTH=1&" + header + "&OFFSET=0&WIDTH=1"))
# --- the controller's drivers: ARP, MNP and SNP over the fuzzer's link -------------------------------------------

NIC_MAC, PEER_MAC, BROADCAST = b"\x02\x00\x00\x00\x00\x0a", b"\x02\x00\x00\x00\x00\x20", b"\xff" * 6


def arp_packet(op, sender_mac, sender_ip, target_mac, target_ip, kind=0x0800):
    return struct.pack("!HHBBH", 1, kind, 6, len(sender_ip), op) + sender_mac + sender_ip + target_mac + target_ip


def record(control, data):
    return struct.pack("<BH", control, len(data)) + data


ARP_FRAME, ARP_FLOOD, ARP_RESOLVE, ARP_CACHE, ARP_UNICAST, ARP_MANY, ARP_SECOND = 0, 1, 2, 3, 0x04, 0x08, 0x80


def arp_rx():
    area = "ArpRx"
    station, peer = ip("192.168.1.10"), ip("192.168.1.20")
    ask = arp_packet(1, PEER_MAC, peer, bytes(6), station)
    write(area, "asked", b"\x00" + record(ARP_FRAME, ask) + record(ARP_RESOLVE, peer))
    write(area, "resolve-then-reply", b"\x04" + record(ARP_RESOLVE | ARP_UNICAST, peer) +
          record(ARP_FRAME | ARP_UNICAST, arp_packet(2, PEER_MAC, peer, NIC_MAC, station)) +
          record(ARP_RESOLVE | ARP_UNICAST, peer))
    write(area, "retries-run-out", b"\x04" + record(ARP_RESOLVE | ARP_UNICAST | 0x30, ip("192.168.1.77")) +
          record(ARP_RESOLVE | 0x70, ip("192.168.1.78")))
    write(area, "flood-askers", b"\x00" + record(ARP_FLOOD, ask) + record(ARP_CACHE, b"\x03"))
    write(area, "many-resolutions", b"\x00" + record(ARP_RESOLVE | ARP_MANY | ARP_UNICAST, ip("10.0.0.0")) +
          record(ARP_RESOLVE | ARP_MANY | 0x10, ip("10.1.0.0")) + record(ARP_CACHE, b"\x07"))
    mac = b"\x02\x11\x22\x33\x44\x55"
    write(area, "cache-ops", b"\x02" + record(ARP_CACHE, b"\x00" + peer + mac) +
          record(ARP_CACHE, b"\x09" + ip("192.168.1.21") + mac) + record(ARP_CACHE, b"\x02" + ip("192.168.1.22")) +
          record(ARP_CACHE, b"\x42" + ip("0.0.0.0") + mac) + record(ARP_CACHE, b"\x03" + peer) +
          record(ARP_CACHE | 0x20, b"\x43" + bytes(4) + mac) + record(ARP_CACHE, b"\x04" + peer) +
          record(ARP_CACHE, b"\x05") + record(ARP_FRAME, arp_packet(1, mac, ip("192.168.1.22"), bytes(6), station)))
    second = b"\xfe\x80" + bytes(13) + b"\x0a"
    write(area, "second-type", b"\x01" + record(ARP_FRAME | ARP_SECOND,
                                                 arp_packet(1, PEER_MAC, b"\xfe\x80" + bytes(13) + b"\x20",
                                                            bytes(6), second, 0x86DD)) +
          record(ARP_RESOLVE | ARP_SECOND | ARP_UNICAST, b"\xfe\x80" + bytes(13) + b"\x21"))
    write(area, "malformed", b"\x00" + record(ARP_FRAME, ask[:7]) + record(ARP_FRAME, ask[:20]) +
          record(ARP_FRAME, b"\x00\x06" + ask[2:]) + record(ARP_FRAME, ask[:5] + b"\x00" + ask[6:]) +
          record(ARP_FRAME, arp_packet(1, b"\x01\x00\x5e\x00\x00\x01", peer, bytes(6), station)) +
          record(ARP_FRAME, arp_packet(1, NIC_MAC, peer, bytes(6), station)) +
          record(ARP_FRAME, arp_packet(3, PEER_MAC, peer, bytes(6), station)))


MNP_FRAME, MNP_TOKEN, MNP_RECYCLE, MNP_POLL, MNP_SEND, MNP_GROUP, MNP_CONFIGURE, MNP_CANCEL = range(8)
MNP_TAGGED, MNP_FLOOD, MNP_10MS, MNP_100MS, MNP_1S = 0x08, 0x10, 0x40, 0x80, 0xC0
MNP_MAC = b"\x02\x00\x00\x00\x00\x0b"


def mnp_config(unicast=1, multicast=0, broadcast=1, promiscuous=0, flush=0, no_poll=0, proto=1, timeout=0, stamps=0):
    first = unicast | multicast << 1 | broadcast << 2 | promiscuous << 3 | flush << 4 | no_poll << 5 | proto << 6
    return bytes([first, timeout | stamps << 2])


def mnp_rx():
    area = "MnpRx"
    payload = ipv4(PEER, STATION, 17, udp(bytes(range(32))))
    unicast = MNP_MAC + PEER_MAC + b"\x08\x00" + payload
    broadcast = BROADCAST + PEER_MAC + b"\x08\x00" + payload
    group = b"\x01\x00\x5e\x01\x02\x03" + PEER_MAC + b"\x08\x00" + payload
    arp = BROADCAST + PEER_MAC + b"\x08\x06" + bytes(28)
    def child(n, c):
        return bytes([c << 4 | n])
    two = struct.pack("<H", 0) + b"\x01" + mnp_config() + mnp_config(multicast=1, proto=0, timeout=1, stamps=1)
    write(area, "two-children", two + record(MNP_TOKEN, b"") + record(MNP_TOKEN | 0x10, b"") +
          record(MNP_FRAME, unicast) + record(MNP_FRAME, broadcast) + record(MNP_RECYCLE, b"") +
          record(MNP_GROUP | 0x10, group[:6]) + record(MNP_FRAME | MNP_10MS, group) + record(MNP_TOKEN | 0x10, b"") +
          record(MNP_FRAME | MNP_100MS, arp) + record(MNP_RECYCLE | 0x10, b""))
    write(area, "vlan", struct.pack("<H", 5) + b"\x00" + mnp_config(proto=0) +
          record(MNP_TOKEN, b"") + record(MNP_FRAME | MNP_TAGGED, unicast) + record(MNP_FRAME, unicast) +
          record(MNP_SEND, BROADCAST + b"\x08\x00" + payload) + record(MNP_RECYCLE, b""))
    write(area, "flood-no-tokens", struct.pack("<H", 0) + b"\x00" + mnp_config() +
          record(MNP_FRAME | MNP_FLOOD, unicast) + record(MNP_TOKEN, b"") + record(MNP_RECYCLE | MNP_1S, b""))
    write(area, "ageing-poll", struct.pack("<H", 0) + b"\x00" + mnp_config(no_poll=1, timeout=1) +
          record(MNP_FRAME, unicast) + record(MNP_POLL | MNP_100MS, b"") + record(MNP_TOKEN, b"") +
          record(MNP_FRAME, unicast) + record(MNP_POLL, b"") + record(MNP_CANCEL, b""))
    write(area, "promiscuous-reconfigure", struct.pack("<H", 0) + b"\x02" + mnp_config(promiscuous=1, proto=0) +
          mnp_config(flush=1) + mnp_config(proto=2) +
          record(MNP_FRAME, PEER_MAC + MNP_MAC + b"\x08\x00" + payload) + record(MNP_TOKEN, b"") +
          record(MNP_CONFIGURE | 0x10, mnp_config(flush=1, proto=0)) + record(MNP_CONFIGURE | 0x20, b"") +
          record(MNP_SEND | MNP_TAGGED, unicast) + record(MNP_CANCEL | MNP_TAGGED, b""))


SNP_IN, SNP_RECEIVE, SNP_STATUS, SNP_FILTERS, SNP_STATION, SNP_STATISTICS, SNP_RESET, SNP_SHUTDOWN, SNP_INIT, \
    SNP_STOP, SNP_START, SNP_SEND, SNP_MEDIA, SNP_MCAST, SNP_NV, SNP_WAIT = range(16)
SNP_MAC = b"\x02\x00\x00\x00\x00\x0c"


def snp_rx():
    area = "SnpRx"
    frame = SNP_MAC + PEER_MAC + b"\x08\x00" + bytes(range(100))
    filters = bytes([0x07, 0x00, 1]) + b"\x01\x00\x5e\x01\x02\x03"
    write(area, "small-buffers", record(SNP_FILTERS, filters) + record(SNP_IN, frame) +
          record(SNP_RECEIVE | 0x70, struct.pack("<H", 20)) + record(SNP_IN, BROADCAST + frame[6:]) +
          record(SNP_RECEIVE | 0xF0, struct.pack("<H", 0)) + record(SNP_FILTERS, bytes([0, 0x1F, 0])) +
          record(SNP_RECEIVE, struct.pack("<H", 1600)) + record(SNP_STATISTICS, b"\x05"))
    write(area, "flood-ring", record(SNP_FILTERS, bytes([0x10, 0, 0])) + record(SNP_IN | 0x10, frame) +
          record(SNP_STATISTICS | 0x10, b"\x30") + record(SNP_RECEIVE, b"") + record(SNP_RESET, b""))
    write(area, "states", record(SNP_SHUTDOWN, b"") + record(SNP_RECEIVE, b"") + record(SNP_STOP, b"") +
          record(SNP_START, b"") + record(SNP_INIT, b"") + record(SNP_STATION, b"\x02\x99\x99\x99\x99\x99") +
          record(SNP_STATION | 0x10, b"") + record(SNP_MEDIA, b"") + record(SNP_IN, frame) + record(SNP_MEDIA, b"") +
          record(SNP_WAIT, b"") + record(SNP_MCAST, ip(GROUP)) + record(SNP_NV, b""))
    write(area, "transmit", record(SNP_SEND, frame) + record(SNP_SEND | 0x30, frame) + record(SNP_SEND, frame[:10]) +
          record(SNP_SEND, frame * 20) + record(SNP_STATUS | 0x30, b"") + record(SNP_STATUS | 0x20, b"") +
          record(SNP_SHUTDOWN, b"") + record(SNP_STATUS | 0x20, b""))


# --- the variable store's file ----------------------------------------------------------------------------------

GLOBAL_VARIABLE = guid_bytes("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")
HW_ERROR_VARIABLE = guid_bytes("414E6BDD-E47B-47CC-B244-BB61020CF516")
NV_BS_RT = 7


def variable_record(name, data, attributes=NV_BS_RT, vendor=GLOBAL_VARIABLE, reserved=0):
    encoded = (name + "\0").encode("utf-16-le")
    return vendor + struct.pack("<IIII", attributes, len(encoded), len(data), reserved) + encoded + data


def variable_store(records, count=None, reserved=b"\0" * 12):
    body = b"".join(records)
    return struct.pack("<IHHIII", 0x53565746, 1, 32, len(body), zlib.crc32(body),
                       len(records) if count is None else count) + reserved + body


def variable_store_seeds():
    area = "VariableStore"
    boot = struct.pack("<IH", 1, 4) + "Linux\0".encode("utf-16-le") + bytes([0x7F, 0xFF, 4, 0])
    records = [variable_record("BootOrder", b"\0\0"), variable_record("Boot0000", boot),
               variable_record("Timeout", b"\5\0", 3)]
    # The switches byte first: 3 has the harness make length and CRC right.
    write(area, "three", b"\0" + variable_store(records))
    write(area, "empty", b"\0" + variable_store([]))
    write(area, "hardware-error", b"\0" + variable_store([variable_record("HwErrRec0001", b"err", 0x0F,
                                                                           HW_ERROR_VARIABLE)]))
    write(area, "reserved-set", b"\0" + variable_store(records[:1], reserved=b"\1" * 12))
    write(area, "bad-crc", b"\0" + variable_store(records)[:12] + b"\0\0\0\0" + variable_store(records)[16:])
    write(area, "duplicate", b"\3" + variable_store([records[0], records[0]]))
    write(area, "count-short", b"\3" + variable_store(records, 2))
    write(area, "truncated", b"\0" + variable_store(records)[:-3])
    write(area, "record-overrun", b"\3" + variable_store([records[0][:-1]]))
    write(area, "volatile-record", b"\3" + variable_store([variable_record("Lost", b"x", 6)]))


# --- the shell's command line and the serial console's input -----------------------------------------------------

def shell_line():
    area = "ShellLine"
    lines = ['help', 'help stall', 'run Kestrel.efi -c "console=ttyAMA0 quiet" ^"x^" ^^', 'start \\a.efi opt',
             'boot -f initrd.img', 'fs0:', 'cd \\EFI', 'cd ..', 'cd', 'dmpstore -guid 8BE4DF61-93CA-11D2-AA0D-00E098032B8C',
             'ifconfig -l', 'ifconfig -s eth0 static 10.0.0.2 255.0.0.0 10.0.0.1', 'ping -n 1 -l 64 10.0.0.1',
             'stall 10', '"exit"', 'EXIT', 'unknown # comment', '  "" a""b "c d"#e', 'fs9:', 'echo ^ a', '\tHELP\tRUN']
    for index, line in enumerate(lines):
        write(area, "line-%d" % index, b"\x00" + line.encode("latin-1"))
    write(area, "wide", b"\x01" + "cd \\EFI\u00e9 \"\u4e2d\"".encode("utf-16-le"))
    write(area, "no-service", b"\x02" + b"fs0:")


CON_IN, CON_READ, CON_WAIT, CON_NOTIFY, CON_UNNOTIFY, CON_RESET, CON_TEXT, CON_CALL = range(8)


def con(control, data=b""):
    return bytes([control, len(data)]) + data


def serial_console():
    area = "SerialConsole"
    write(area, "text", con(CON_IN, b"hello ") + con(CON_IN, "w\u00f6rld \u20ac".encode("utf-8")) + con(CON_READ))
    write(area, "sequences", con(CON_IN, b"\x1b[A\x1b[B\x1b[1;5C\x1bOP\x1b[15~\x1b[3~\x1b[24~\x1bx") +
          con(CON_READ) + con(CON_IN, b"\x1b") + con(CON_WAIT | 0x20) + con(CON_READ | 0x08))
    write(area, "broken", con(CON_IN, b"\xc3\x28\xe2\x82\x1b[9;9;9;9;9A\xf0\x9f\x98\x80\x80\xff\x7f\r\n") +
          con(CON_READ) + con(CON_IN, b"\xe2\x82") + con(CON_WAIT | 0x10) + con(CON_READ))
    write(area, "notify", con(CON_NOTIFY, b"\x00a\x00") + con(CON_NOTIFY, b"\x17\x00\x00") +
          con(CON_IN, b"aba\x1b") + con(CON_WAIT | 0x30) + con(CON_UNNOTIFY) + con(CON_IN, b"a") + con(CON_READ) +
          con(CON_IN, b"zz") + con(CON_RESET) + con(CON_READ))
    write(area, "output", con(CON_TEXT, "Hello\r\n\u00e9\b".encode("utf-16-le") + b"\x00\xd8") +
          con(CON_CALL, b"\x00\x4f\x18") + con(CON_TEXT, "x".encode("utf-16-le")) + con(CON_CALL, b"\x01\x1f") +
          con(CON_CALL, b"\x02") + con(CON_CALL, b"\x04\x00") + con(CON_CALL, b"\x05\x01") + con(CON_CALL, b"\x06") +
          con(CON_CALL, b"\x07\x00\xd8") + con(CON_TEXT, ("y" * 90 + "\n" * 30).encode("utf-16-le")))


# --- a USB mass-storage device ------------------------------------------------------------------------------------

USB_OK, USB_STALL, USB_TIMEOUT, USB_SHORT, USB_CSW, USB_HONEST = 0, 1, 2, 3, 0x04, 0x08


def usb_device(last_block=2047, shift=0, interface=(8, 6, 0x50), endpoints=((0x81, 2), (0x02, 2))):
    head = bytes(interface) + bytes([len(endpoints)]) + b"".join(bytes(e) for e in endpoints)
    return head + struct.pack("<IB", last_block, shift)


def usb(flags, data=b""):
    return bytes([flags, len(data)]) + data


def usb_csw(residue=0, status=0):
    return usb(USB_CSW, struct.pack("<IB", residue, status))


def usb_mass_storage():
    area = "UsbMassStorage"
    honest = usb(USB_HONEST)
    write(area, "honest", usb_device() + honest * 80)
    write(area, "honest-4k", usb_device(99, 3) + honest * 80)
    # INQUIRY answered, the unit not ready once (failed status, sense "becoming ready"), then honest.
    sense = bytes([0x70, 0, 2]) + bytes(9) + bytes([4, 1]) + bytes(4)
    write(area, "not-ready-then-honest", usb_device() + honest * 4 + usb(USB_OK) + usb_csw(0, 1) + usb(USB_OK) +
          usb(USB_OK, sense) + usb_csw() + honest * 60)
    write(area, "stalls", usb_device() + usb(USB_STALL) + honest * 2 + usb(USB_STALL) + honest * 3 +
          usb(USB_STALL) + usb(USB_STALL) + honest * 60)
    write(area, "phase-error", usb_device() + honest * 4 + usb(USB_OK) + usb_csw(0, 2) + honest * 60)
    write(area, "bad-wrappers", usb_device() + honest * 4 + usb(USB_OK) + usb(USB_OK, b"USBS" + bytes(9)) +
          honest * 3 + usb(USB_OK) + usb_csw(0x1000, 0) + honest * 3 + usb(USB_SHORT, b"\x55\x53\x42\x53") + honest * 60)
    write(area, "short-data", usb_device() + honest + usb(USB_SHORT, bytes(10)) + honest * 70)
    write(area, "capacity-lies", usb_device(0xFFFFFFFF) + honest * 20)
    write(area, "not-mass-storage", usb_device(interface=(8, 6, 0x62)) + honest * 4)
    write(area, "no-bulk-in", usb_device(endpoints=((0x01, 2), (0x02, 2))) + honest * 4)


# --- binary device paths ------------------------------------------------------------------------------------------

def dp_node(kind, sub, data=b""):
    return struct.pack("<BBH", kind, sub, 4 + len(data)) + data


DP_END = dp_node(0x7F, 0xFF)
DP_END_INSTANCE = dp_node(0x7F, 0x01)


def device_path_binary():
    area = "DevicePathBinary"
    pci = dp_node(2, 1, struct.pack("<II", 0x0A0341D0, 0)) + dp_node(1, 1, bytes([0, 0x1F]))
    hd = dp_node(4, 1, struct.pack("<IQQ", 1, 0x800, 0x100000) + guid_bytes("4A0DDEC3-3B4A-4C8E-9E65-9CB1A1B8BE3A") +
                 bytes([2, 2]))
    files = dp_node(4, 4, "\\EFI\\BOOT\\BOOTAA64.EFI\0".encode("utf-16-le"))
    write(area, "disk-file", b"\x00" + pci + hd + files + DP_END)
    mac = dp_node(3, 11, bytes(range(1, 7)) + bytes(26) + b"\x01")
    ipv4 = dp_node(3, 12, bytes([192, 168, 1, 10, 192, 168, 1, 20]) + struct.pack("<HHHB", 68, 67, 17, 1) +
                   bytes([0, 0, 0, 0, 255, 255, 255, 0]))
    uri = dp_node(3, 24, b"http://192.168.1.1/boot.efi")
    write(area, "network", b"\x07" + mac + ipv4 + uri + DP_END)
    vendor = dp_node(1, 4, guid_bytes("E7223039-5836-41E1-B542-D7EC736C5E59") + b"vendor data")
    write(area, "two-instances", b"\x04" + vendor + DP_END_INSTANCE + pci + DP_END)
    usb = dp_node(3, 5, bytes([1, 0])) + dp_node(3, 15, struct.pack("<HHBBB", 0x1234, 0x5678, 8, 6, 0x50)) + \
        dp_node(3, 16, struct.pack("<HHH", 0, 0x1234, 0x5678) + "SER1".encode("utf-16-le"))
    write(area, "usb", b"\x02" + usb + DP_END)
    odd = dp_node(0x42, 0x99, b"\x01\x02\x03") + dp_node(4, 8, struct.pack("<IQQ", 0, 1, 2)) + \
        dp_node(5, 1, struct.pack("<HHH", 1, 2, 3) + b"bbs") + dp_node(3, 20, struct.pack("<H", 7))
    write(area, "odd-nodes", b"\x03" + odd + DP_END)
    write(area, "end-only", b"\x00" + DP_END)
    write(area, "short-node", b"\x00" + dp_node(1, 1, b"") + DP_END)


def kestrel_starter():
    area = "KestrelStarter"
    def start(switches, kernel, initrd=b"", tree=b"", command=b""):
        return bytes([switches, len(command)]) + command + struct.pack("<H", len(kernel)) + kernel + \
            struct.pack("<H", len(initrd)) + initrd + tree
    body = bytes(range(256)) * 8
    kernel = arm64_header() + body
    legacy = struct.pack("<I", 0x56190527) + bytes(60)
    initrd = bytes((i * 5 + 1) & 0xFF for i in range(3000))
    tree = dtb('/dts-v1/;\n/ { #address-cells = <2>; #size-cells = <2>; chosen { }; '
               'memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x4000000>; }; };\n')
    write(area, "firmware-tree", start(0x00, kernel, command=b"console=ttyAMA0"))
    write(area, "initrd-and-tree", start(0x03, kernel, initrd, tree, b"root=/dev/ram0"))
    write(area, "legacy-initrd", start(0x03, kernel, legacy + initrd, tree))
    write(area, "legacy-kernel", start(0x01, legacy + arm64_header(0x80000, 0x10000) + body, initrd))
    write(area, "text-offset-0", start(0x00, arm64_header(0, 0x300000) + body))
    write(area, "odd-offset", start(0x00, arm64_header(0x80800, 0x1000) + body))
    write(area, "huge-image-size", start(0x00, arm64_header(0x80000, 1 << 40) + body))
    write(area, "no-header", start(0x0C, body, initrd))
    write(area, "bad-tree", start(0x02, kernel, tree=b"\xd0\x0d\xfe\xed" + bytes(60)))


def main():
    petrel()
    udp4()
    stored_config()
    pe_loader()
    storage_volume()
    storage_partition()
    device_path_text()
    firmware_volume()
    kestrel_kernel_image()
    kestrel_fdt()
    kestrel_load_options()
    kestrel_boot_image()
    dhcp4_reply()
    mtftp4_rx()
    boot_options()
    qemu_virtio_net()
    hii_browser()
    hii_config_string()
    arp_rx()
    mnp_rx()
    snp_rx()
    variable_store_seeds()
    shell_line()
    serial_console()
    usb_mass_storage()
    device_path_binary()
    kestrel_starter()
    return 0


if __name__ == "__main__":
    sys.exit(main())
