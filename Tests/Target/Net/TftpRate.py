#!/usr/bin/python3
"""The TFTP download rate in a packet capture (pcap, Ethernet): DATA bytes over the time from the first to the
last DATA packet, per transfer (server address and ports) and for the largest one.

    TftpRate.py CAPTURE [--min-bytes N]

Prints one line per transfer and a last line "TFTP download: <bytes> bytes in <blocks> blocks over <seconds> s:
<MiB/s> MiB/s" for the largest. Exits 1 when no transfer of at least N bytes (default 1) is in the capture.
"""
import argparse
import struct
import sys


def packets(path):
    with open(path, "rb") as f:
        header = f.read(24)
        if len(header) < 24:
            raise SystemExit(f"TftpRate: {path}: no pcap header")
        magic = struct.unpack("<I", header[:4])[0]
        if magic in (0xA1B2C3D4, 0xA1B23C4D):
            order = "<"
        elif magic in (0xD4C3B2A1, 0x4D3CB2A1):
            order = ">"
        else:
            raise SystemExit(f"TftpRate: {path}: not a pcap file")
        nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
        linktype = struct.unpack(order + "I", header[20:24])[0]
        if linktype != 1:
            raise SystemExit(f"TftpRate: {path}: link type {linktype}, not Ethernet")
        while True:
            record = f.read(16)
            if len(record) < 16:
                return
            seconds, fraction, captured, _ = struct.unpack(order + "IIII", record)
            data = f.read(captured)
            if len(data) < captured:
                return
            yield seconds + fraction / (1e9 if nano else 1e6), data


def tftp_data(frame):
    """(source, destination, block, payload length) of a TFTP DATA datagram, or None."""
    offset = 14
    ethertype = struct.unpack(">H", frame[12:14])[0] if len(frame) >= 14 else 0
    if ethertype == 0x8100 and len(frame) >= 18:
        ethertype = struct.unpack(">H", frame[16:18])[0]
        offset = 18
    if ethertype != 0x0800 or len(frame) < offset + 20:
        return None
    ip = frame[offset:]
    header = (ip[0] & 0x0F) * 4
    total = struct.unpack(">H", ip[2:4])[0]
    fragment = struct.unpack(">H", ip[6:8])[0]
    # Only whole datagrams: TFTP blocks are small enough never to be fragmented here.
    if ip[9] != 17 or header < 20 or (fragment & 0x3FFF) != 0 or total > len(ip) or total < header + 12:
        return None
    udp = ip[header:total]
    source = (bytes(ip[12:16]), struct.unpack(">H", udp[0:2])[0])
    destination = (bytes(ip[16:20]), struct.unpack(">H", udp[2:4])[0])
    opcode, block = struct.unpack(">HH", udp[8:12])
    if opcode != 3:
        return None
    return source, destination, block, len(udp) - 12


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("capture")
    parser.add_argument("--min-bytes", type=int, default=1)
    args = parser.parse_args()
    transfers = {}
    for when, frame in packets(args.capture):
        data = tftp_data(frame)
        if data is None:
            continue
        source, destination, block, length = data
        entry = transfers.setdefault((source, destination), {"first": when, "blocks": {}, "epoch": 0, "previous": 0})
        entry["last"] = when
        # Block numbers roll over past 65535; a block sent again counts once (the rate is of the file).
        if block < 0x4000 and entry["previous"] > 0xC000:
            entry["epoch"] += 1
        entry["previous"] = block
        entry["blocks"][(entry["epoch"], block)] = length
    best = None
    for (source, destination), entry in transfers.items():
        size = sum(entry["blocks"].values())
        span = entry["last"] - entry["first"]
        address = ".".join(str(b) for b in source[0])
        print(f"TFTP transfer from {address}:{source[1]}: {size} bytes in {len(entry['blocks'])} blocks "
              f"over {span:.3f} s")
        if best is None or size > best[0]:
            best = (size, len(entry["blocks"]), span)
    if best is None or best[0] < args.min_bytes:
        print(f"TftpRate: no TFTP transfer of at least {args.min_bytes} bytes in {args.capture}", file=sys.stderr)
        return 1
    size, blocks, span = best
    rate = size / span / (1024 * 1024) if span > 0 else float("inf")
    print(f"TFTP download: {size} bytes in {blocks} blocks over {span:.3f} s: {rate:.2f} MiB/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
