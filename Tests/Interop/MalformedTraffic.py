#!/usr/bin/python3
# Malformed and hostile traffic against the real uefi-host with Petrel on a TAP device, in a network namespace of
# the suite's own: scapy sends bursts of broken IPv4 headers, options, fragments in every overlap, floods of
# datagrams that never complete, short and oversized ICMP and IGMP, martian sources, broken UDP, and DHCP offers and
# TFTP packets with broken options while the platform's DHCP and TFTP clients listen. After every burst the firmware
# still answers Linux's ping; a flood of incomplete datagrams must not grow the process past the reassembly cap and
# a margin; no echo reply may leave for a broadcast, multicast or unset address; and at the end uefi-host exits 0
# with neither a leak nor a sanitizer report.
#
#   MalformedTraffic.py UEFI_HOST TFTP_GET_IMAGE [REASSEMBLY_CAP]
#
# Needs root (namespaces, TAP), iproute2, iputils ping and Debian's python3-scapy; without them it exits 77, which
# CTest counts as skipped. Only addresses inside the namespace are used.
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
LINUX_IP = "10.97.0.1"
FIRMWARE_IP = "10.97.0.2"
SUBNET_BROADCAST = "10.97.0.255"
FIRMWARE_MAC = "02:46:57:00:EE:01"
# The reassembly cap the driver is built with (the third argument), and what the flood may add to the process
# beyond it: the sanitizer's redzones and shadow around what is held, its quarantine of what was freed, slack.
REASSEMBLY_CAP = 4 << 20
FLOOD_MARGIN = 12 << 20
FLOOD = 20000

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


def run(command, check=True):
    result = subprocess.run(command, shell=True, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{command}: {result.stdout}{result.stderr}")
    return result


def skip_reason():
    if os.geteuid() != 0:
        return "needs root (network namespaces and TAP devices)"
    if run("ip -V", check=False).returncode != 0:
        return "needs the ip command (iproute2)"
    if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
        return "needs /dev/net/tun"
    if run("ping -V", check=False).returncode != 0:
        return "needs Linux's ping (iputils-ping)"
    try:
        import scapy.all  # noqa: F401
    except ImportError:
        return "needs scapy (Debian's python3-scapy, for /usr/bin/python3)"
    return ""


#
# Wire bytes, built by hand where scapy would mend what is meant to be broken.
#
def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ip_bytes(src, dst, proto, payload, ident=0, offset=0, more=False, dont=False, options=b"", ttl=64,
             ihl=None, total=None, csum=None, version=4):
    if len(options) % 4:
        options += b"\0" * (4 - len(options) % 4)
    words = ihl if ihl is not None else 5 + len(options) // 4
    length = total if total is not None else 20 + len(options) + len(payload)
    flags = (0x2000 if more else 0) | (0x4000 if dont else 0) | (offset // 8)
    head = struct.pack("!BBHHHBBH4s4s", (version << 4) | (words & 0xF), 0, length & 0xFFFF, ident & 0xFFFF, flags,
                       ttl, proto, 0, socket.inet_aton(src), socket.inet_aton(dst)) + options
    value = checksum(head) if csum is None else csum
    head = head[:10] + struct.pack("!H", value) + head[12:]
    return head + payload


def icmp_bytes(kind, code, rest, data, csum=None):
    message = struct.pack("!BBHI", kind, code, 0, rest) + data
    value = checksum(message) if csum is None else csum
    return message[:2] + struct.pack("!H", value) + message[4:]


def echo(ident, seq, data=b"malformed"):
    return icmp_bytes(8, 0, (ident << 16) | seq, data)


def udp_bytes(src, dst, sport, dport, payload, length=None, csum=0):
    size = length if length is not None else 8 + len(payload)
    return struct.pack("!HHHH", sport, dport, size & 0xFFFF, csum) + payload


def igmp_bytes(kind, resp, group, extra=b"", csum=None):
    message = struct.pack("!BBH4s", kind, resp, 0, socket.inet_aton(group)) + extra
    value = checksum(message) if csum is None else csum
    return message[:2] + struct.pack("!H", value) + message[4:]


def mac_bytes(text):
    return bytes(int(part, 16) for part in text.split(":"))


def fragments(src, dst, proto, payload, size, ident):
    pieces = []
    for start in range(0, len(payload), size):
        chunk = payload[start:start + size]
        pieces.append(ip_bytes(src, dst, proto, chunk, ident=ident, offset=start, more=start + size < len(payload)))
    return pieces


class Suite:
    def __init__(self, host, tftp_get):
        self.host = host
        self.tftp_get = tftp_get
        suffix = str(os.getpid())
        self.namespace = "fwmal" + suffix
        self.tap = "fwml" + suffix[-8:]
        self.dir = tempfile.mkdtemp(prefix="malformed-")
        self.log_path = os.path.join(self.dir, "uefi-host.txt")
        self.process = None
        self.sniffer = None
        self.lock = threading.Lock()
        self.bad_replies = []
        self.replies_seen = 0
        self.socket = None

    # The namespace, its TAP device and what runs inside it.
    def make(self):
        run(f"ip netns add {self.namespace}")
        for command in ["ip link set lo up", f"ip tuntap add dev {self.tap} mode tap",
                        f"ip link set {self.tap} txqueuelen 10000",
                        f"ip addr add {LINUX_IP}/24 dev {self.tap}", f"ip link set {self.tap} up"]:
            run(self.inside(command))

    def inside(self, command):
        return f"ip netns exec {self.namespace} {command}"

    def remove(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        run(f"ip netns del {self.namespace}", check=False)
        run(f"ip link del {self.tap}", check=False)

    def enter(self):
        # The suite joins the namespace, so scapy, the sockets below and every process it starts live there.
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/run/netns/{self.namespace}", os.O_RDONLY)
        try:
            if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def start_host(self):
        environment = dict(os.environ)
        # A small quarantine, so that what the process holds shows in its size and not what it freed long ago.
        environment["ASAN_OPTIONS"] = "quarantine_size_mb=4:" + environment.get("ASAN_OPTIONS", "")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([self.host, "--nic", f"tap:{self.tap},mac={FIRMWARE_MAC}",
                                         "--driver", "Petrel"],
                                        stdin=subprocess.PIPE, stdout=self.log, stderr=subprocess.STDOUT,
                                        env=environment)

    def command(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def output(self):
        with open(self.log_path, "rb") as stream:
            return stream.read().decode("utf-8", "replace")

    def wait_output(self, text, seconds, count=1):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.output().count(text) >= count:
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def rss(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def pings(self, tries=5):
        for _ in range(tries):
            if run(f"ping -c 1 -W 1 {FIRMWARE_IP}", check=False).returncode == 0:
                return True
            if self.process.poll() is not None:
                return False
        return False

    # Frames onto the TAP, from Linux's side, at about the rate the firmware takes them (its link polls every 10 ms
    # for at most 64 frames), so that the flood reaches it rather than the TAP's queue limit.
    def send(self, packets, mac=None):
        if self.socket is None:
            from scapy.all import conf
            self.socket = conf.L2socket(iface=self.tap)
        head = mac_bytes(mac or FIRMWARE_MAC) + mac_bytes(self.linux_mac) + b"\x08\x00"
        for index, packet in enumerate(packets):
            self.socket.send(head + packet)
            if index % 32 == 31:
                time.sleep(0.008)

    def watch_replies(self):
        # Every echo reply or ICMP error the firmware sends must go to one host.
        from scapy.all import AsyncSniffer, IP, ICMP

        def check(packet):
            if (IP in packet and ICMP in packet and packet[IP].src == FIRMWARE_IP
                    and packet[ICMP].type in (0, 3, 4, 5, 11, 12)):
                dst = packet[IP].dst
                self.replies_seen += 1
                first = int(dst.split(".")[0])
                if dst in ("0.0.0.0", "255.255.255.255", SUBNET_BROADCAST) or first >= 224 or first == 127:
                    with self.lock:
                        self.bad_replies.append(f"ICMP type {packet[ICMP].type} to {dst}")

        self.sniffer = AsyncSniffer(iface=self.tap, store=False, prn=check, filter="icmp")
        self.sniffer.start()

    def burst(self, name, packets, mac=None):
        started = time.time()
        self.send(packets, mac)
        time.sleep(0.2)
        if not self.pings():
            fail(f"{name}: the firmware no longer answers ping")
        print(f"burst {name}: {len(packets)} frames, {time.time() - started:.1f} s", flush=True)


def ip_header_bursts(s):
    l, f = LINUX_IP, FIRMWARE_IP
    body = echo(0x10, 1)
    good = ip_bytes(l, f, 1, body)
    yield "header length below 5", [ip_bytes(l, f, 1, body, ihl=n) for n in range(0, 5)]
    yield "header length past the datagram", [ip_bytes(l, f, 1, b"", ihl=n) for n in range(6, 16)]
    yield "total length below 20", [ip_bytes(l, f, 1, body, total=n) for n in range(0, 20)]
    yield "total length beyond the frame", [ip_bytes(l, f, 1, body, total=n) for n in
                                            (len(good) + 1, len(good) + 100, 1500, 65535)]
    yield "truncated frames", [good[:n] for n in range(0, 20)]
    yield "bad and zero checksums", ([ip_bytes(l, f, 1, echo(0x11, n), csum=random.randrange(1, 0xFFFF))
                                       for n in range(64)] + [ip_bytes(l, f, 1, echo(0x11, 99), csum=0)])
    yield "other versions", [ip_bytes(l, f, 1, body, version=v) for v in (0, 5, 6, 15)]
    yield "not for this station", [ip_bytes(l, "10.97.0.77", 1, body), ip_bytes(l, "10.98.0.2", 1, body)]


def option_bursts(s):
    l, f = LINUX_IP, FIRMWARE_IP
    body = echo(0x20, 1)
    lists = [
        bytes([7, 0, 4, 0]),                      # record route of length 0
        bytes([7, 1, 4, 0]),                      # length 1
        bytes([0x94, 0, 0, 0]), bytes([0x94, 1, 0, 0]),  # generic options of length 0 and 1
        bytes([7, 40, 4, 0]),                     # past the end
        bytes([0x94, 39]) + b"\0" * 2,
        bytes([7, 7, 4, 0, 0, 0, 0, 1]),          # record route, room for one
        bytes([7, 39, 4]) + b"\0" * 37,           # the longest record route
        bytes([7, 7, 8, 10, 97, 0, 1, 0]),        # record route, full
        bytes([7, 7, 3, 0, 0, 0, 0, 0]),          # pointer below the data
        bytes([7, 7, 200, 0, 0, 0, 0, 0]),        # pointer past the option
        bytes([131, 7, 4, 10, 97, 0, 1, 0]),      # loose source route, not used up
        bytes([131, 7, 8, 10, 97, 0, 1, 0]),      # used up: this host the final destination
        bytes([137, 11, 4, 10, 97, 0, 1, 10, 97, 0, 9, 0]),  # strict source route, not used up
        bytes([137, 7, 8, 10, 97, 0, 1, 0]),
        bytes([68, 12, 5, 0] + [0] * 8),          # timestamp
        bytes([1] * 40),                          # only no-operations
        bytes([0] * 40),                          # only ends
        bytes([1, 1, 1, 130, 11] + [0] * 7),      # security, short
        bytes(random.randrange(256) for _ in range(40)),
    ]
    packets = [ip_bytes(l, f, 1, body, options=options) for options in lists]
    for _ in range(200):
        size = random.choice((4, 8, 12, 20, 40))
        packets.append(ip_bytes(l, f, random.choice((1, 17, 2, 6)), body,
                                options=bytes(random.randrange(256) for _ in range(size))))
    yield "options of length 0, 1, past the end, source and record routes", packets
    # Options in every fragment of a fragmented datagram.
    pieces = []
    for ident, options in enumerate(lists[6:16]):
        payload = echo(0x21, ident, b"o" * 3000)
        for start in range(0, len(payload), 1000):
            pieces.append(ip_bytes(l, f, 1, payload[start:start + 1000], ident=0x2100 + ident, offset=start,
                                   more=start + 1000 < len(payload), options=options))
    yield "options in fragments", pieces


def fragment_bursts(s):
    l, f = LINUX_IP, FIRMWARE_IP
    # Overlaps of every kind: each (offset, length, last) list is one datagram; the bytes carry the piece's tag.
    layouts = [
        [(0, 16, 0), (0, 16, 0), (16, 8, 1)],               # duplicate
        [(0, 24, 0), (8, 8, 0), (24, 8, 1)],                # inside an earlier one
        [(8, 8, 0), (16, 8, 0), (0, 24, 0), (24, 8, 1)],    # covering earlier ones
        [(0, 16, 0), (8, 16, 0), (24, 8, 1)],               # tail over the previous
        [(8, 16, 0), (0, 16, 0), (24, 8, 1)],               # head over the following
        [(0, 16, 0), (16, 16, 0), (8, 16, 0), (32, 8, 1)],  # clipped into the following
        [(0, 8, 0), (16, 8, 0), (0, 24, 0), (24, 8, 1)],    # clipped, covering
        [(0, 64, 0), (8, 8, 0), (16, 8, 0), (24, 40, 1)],   # all inside
        [(16, 8, 1), (16, 8, 1), (0, 16, 0)],               # duplicate last
        [(16, 8, 1), (8, 8, 1), (0, 8, 0)],                 # last fragments that disagree
        [(16, 8, 1), (24, 8, 0), (0, 16, 0)],               # data past the end
        [(0, 24, 0), (16, 8, 1)],                           # last inside earlier data
        [(0, 8, 0), (8, 24, 0), (8, 8, 1)],                 # last inside a later one
    ]
    packets = []
    for ident, layout in enumerate(layouts):
        for order in (layout, list(reversed(layout))):
            for tag, (offset, length, last) in enumerate(order):
                ident_of_order = 0x3000 + ident * 2 + (order is layout)
                packets.append(ip_bytes(l, f, 17, bytes([65 + tag]) * length, ident=ident_of_order, offset=offset,
                                        more=not last))
    yield "fragments overlapping in every way", packets
    # Echo requests in overlapping fragments: whatever is put together, a reply or nothing, never a crash.
    packets = []
    for ident in range(40):
        payload = echo(0x31, ident, bytes(range(256)) * 4)
        cuts = sorted(random.sample(range(8, len(payload), 8), 4))
        pieces = [(0, cuts[1]), (cuts[0], cuts[2] - cuts[0]), (cuts[1], cuts[3] - cuts[1]),
                  (cuts[2], len(payload) - cuts[2])]
        random.shuffle(pieces)
        for offset, length in pieces:
            packets.append(ip_bytes(l, f, 1, payload[offset:offset + length], ident=0x3100 + ident, offset=offset,
                                    more=offset + length < len(payload)))
    yield "overlapping echo requests", packets
    yield "fragments ending past 65535", [ip_bytes(l, f, 17, b"x" * n, ident=0x3200 + n, offset=65528, more=m)
                                          for n in (8, 16, 64, 1400) for m in (False, True)]
    yield "zero-length fragments", [ip_bytes(l, f, 17, b"", ident=0x3300, offset=(n * 8) % 65528, more=True)
                                    for n in range(5000)]
    yield "tiny fragments", [ip_bytes(l, f, 17, b"t" * 8, ident=0x3400 + n // 100, offset=(n % 100) * 8, more=True)
                             for n in range(5000)]
    # The largest datagram there is, in fragments: its echo reply leaves fragmented too.
    payload = echo(0x35, 1, b"m" * (65535 - 20 - 8))
    yield "a datagram of 65535 bytes", fragments(l, f, 1, payload, 1480, 0x3500)
    yield "a datagram of 65536 bytes", fragments(l, f, 1, payload + b"!", 1480, 0x3501)


def icmp_igmp_bursts(s):
    l, f = LINUX_IP, FIRMWARE_IP
    packets = [ip_bytes(l, f, 1, b"\x08\x00\x00"[:n]) for n in range(4)]
    packets += [ip_bytes(l, f, 1, icmp_bytes(8, 0, 0, b"")[:n]) for n in range(4, 8)]
    packets += [ip_bytes(l, f, 1, icmp_bytes(t, 0, 0, b"junk" * 4)) for t in range(0, 256, 3)]
    inner = ip_bytes(f, "10.98.0.9", 17, udp_bytes(f, "10.98.0.9", 68, 67, b""))[:28]
    for kind in (3, 4, 5, 11, 12):
        packets += [ip_bytes(l, f, 1, icmp_bytes(kind, 1, 0, inner[:n])) for n in (0, 19, 20, 27)]
        packets.append(ip_bytes(l, f, 1, icmp_bytes(kind, 1, 0, bytes(random.randrange(256) for _ in range(200)))))
    # Redirects to gateways that are nobody's: off the subnet, its network, its broadcast, this station, groups.
    for gateway in ("10.98.0.1", "10.97.0.0", SUBNET_BROADCAST, FIRMWARE_IP, "224.0.0.1", "255.255.255.255", "0.0.0.0"):
        address = struct.unpack("!I", socket.inet_aton(gateway))[0]
        packets.append(ip_bytes(l, f, 1, icmp_bytes(5, 1, address, inner + b"12345678")))
    packets.append(ip_bytes(l, f, 1, icmp_bytes(8, 0, 0, b"x" * 1400, csum=0x1234)))
    yield "short, unknown and broken ICMP", packets
    yield "oversized ICMP", fragments(l, f, 1, icmp_bytes(0, 0, 0, b"o" * 30000), 1480, 0x4000) + \
        fragments(l, f, 1, icmp_bytes(3, 3, 0, inner + b"u" * 20000), 1480, 0x4001)
    groups = "224.0.0.1"
    igmp = [ip_bytes(l, groups, 2, igmp_bytes(0x11, 10, "0.0.0.0")[:n], ttl=1) for n in range(8)]
    igmp += [ip_bytes(l, groups, 2, igmp_bytes(0x11, 0, "0.0.0.0", b"v3" * 600), ttl=1),
             ip_bytes(l, groups, 2, igmp_bytes(0x11, 100, "0.0.0.0", csum=0xBEEF), ttl=1),
             ip_bytes(l, groups, 2, igmp_bytes(0x11, 0, "0.0.0.0"), ttl=1),           # IGMPv1 query
             ip_bytes(l, groups, 2, igmp_bytes(0x11, 255, "224.0.0.1"), ttl=1),
             ip_bytes(l, f, 2, igmp_bytes(0x11, 5, "239.1.2.3"), ttl=1)]
    igmp += [ip_bytes(l, groups, 2, igmp_bytes(t, 5, "239.%d.0.1" % t), ttl=1) for t in (0x12, 0x16, 0x17, 0x22, 0xFF)]
    yield "short and oversized IGMP", igmp


def martian_bursts(s):
    l, f = LINUX_IP, FIRMWARE_IP
    sources = ["127.0.0.1", "127.1.2.3", "255.255.255.255", "224.0.0.1", "239.255.255.250", "240.0.0.1",
               "255.255.255.254", "0.0.0.0", SUBNET_BROADCAST, "10.97.0.0", FIRMWARE_IP]
    packets = []
    for index, source in enumerate(sources):
        for destination in (f, SUBNET_BROADCAST, "255.255.255.255"):
            packets.append(ip_bytes(source, destination, 1, echo(0x50, index)))
            packets.append(ip_bytes(source, destination, 17, udp_bytes(source, destination, 7, 7, b"echo?")))
    yield "martian sources", packets


def udp_bursts(s):
    l, f = LINUX_IP, FIRMWARE_IP
    packets = []
    for port in (68, 69, 1024, 40000, 65535):
        packets += [ip_bytes(l, f, 17, udp_bytes(l, f, 67, port, b"p" * 16, length=n)) for n in range(0, 8)]
        packets += [ip_bytes(l, f, 17, udp_bytes(l, f, 67, port, b"p" * 16, length=n)) for n in (25, 100, 65535)]
        packets.append(ip_bytes(l, f, 17, udp_bytes(l, f, 67, port, b"p" * 16, csum=0x1234)))
        packets += [ip_bytes(l, f, 17, udp_bytes(l, f, 67, port, b"")[:n]) for n in range(8)]
        packets += fragments(l, f, 17, udp_bytes(l, f, 67, port, b"q" * 3000, length=40), 1480, 0x6000 + port % 4096)
    yield "UDP lengths below 8 and beyond the payload", packets


#
# DHCP: offers with broken options while the platform's DHCP client collects them, then a good one and its ACK.
#
def dhcp_options(kind, extra=b"", end=True):
    server = socket.inet_aton(LINUX_IP)
    options = bytes([53, 1, kind, 54, 4]) + server + bytes([1, 4, 255, 255, 255, 0, 51, 4, 0, 0, 0x0E, 0x10])
    return b"\x63\x82\x53\x63" + options + extra + (b"\xff" if end else b"")


def bootp(xid, chaddr, yiaddr, options, sname=b"", file=b"", flags=0x8000):
    return (struct.pack("!BBBBIHH4s4s4s4s", 2, 1, 6, 0, xid, 0, flags, b"\0" * 4, socket.inet_aton(yiaddr),
                        socket.inet_aton(LINUX_IP), b"\0" * 4) + chaddr.ljust(16, b"\0") + sname.ljust(64, b"\0")[:64]
            + file.ljust(128, b"\0")[:128] + options)


def dhcp_frame(payload):
    return ip_bytes(LINUX_IP, "255.255.255.255", 17, udp_bytes(LINUX_IP, "255.255.255.255", 67, 68, payload))


def broken_offers(xid, chaddr):
    offers = []
    bad = [
        dhcp_options(2, end=False),                              # unterminated
        dhcp_options(2, bytes([3, 200]) + b"\x0a" * 10),         # length past the end
        dhcp_options(2, bytes([12, 255]) + b"h" * 255),          # oversized host name
        dhcp_options(2, bytes([52, 1, 3])),                      # overload into file and sname
        dhcp_options(2, bytes([52, 0])),
        dhcp_options(2, bytes([53, 0])),                         # empty message type
        dhcp_options(2, bytes([1, 3, 255, 255, 255])),           # short mask
        dhcp_options(2, bytes([3, 0, 6, 0, 15, 0])),             # empty router, DNS, domain
        dhcp_options(2, bytes([0]) * 300),                       # pads only
        dhcp_options(2, bytes([6, 252]) + b"\x08" * 252 + bytes([6, 252]) + b"\x09" * 252),  # long, repeated
        b"\x63\x82\x53\x63",                                     # nothing after the cookie
        b"\x63\x82\x53",                                         # short cookie
        b"",
    ]
    for options in bad:
        offers.append(bootp(xid, chaddr, FIRMWARE_IP, options))
    # Overloaded: the file and sname fields full of options, unterminated or running past their field.
    offers.append(bootp(xid, chaddr, FIRMWARE_IP, dhcp_options(2, bytes([52, 1, 3])), sname=bytes([12, 70]) + b"s" * 62,
                        file=bytes([15, 130]) + b"f" * 126))
    offers.append(bootp(xid, chaddr, FIRMWARE_IP, dhcp_options(2, bytes([52, 1, 3])), sname=b"\x01" * 64,
                        file=b"\x01" * 128))
    offers.append(bootp(xid, chaddr, FIRMWARE_IP, b"")[:200])     # truncated message
    offers.append(bootp(xid ^ 1, chaddr, FIRMWARE_IP, dhcp_options(2)))  # another client's
    frames = [dhcp_frame(offer) for offer in offers]
    # And UDP to the client port that is not DHCP at all.
    frames += [ip_bytes(LINUX_IP, "255.255.255.255", 17, udp_bytes(LINUX_IP, "255.255.255.255", 67, 68, b"x", length=n))
               for n in (0, 7, 300)]
    return frames


def dhcp_phase(s):
    from scapy.all import AsyncSniffer, BOOTP, DHCP, UDP
    seen = []
    sniffer = AsyncSniffer(iface=s.tap, store=False, filter="udp and dst port 67",
                           prn=lambda p: seen.append(p) if BOOTP in p and DHCP in p else None)
    sniffer.start()
    time.sleep(0.5)
    s.command("ifconfig -s eth0 dhcp")
    answered = set()
    acked = False
    deadline = time.time() + 40
    while time.time() < deadline and not acked:
        while seen:
            packet = seen.pop(0)
            kinds = [o[1] for o in packet[DHCP].options if isinstance(o, tuple) and o[0] == "message-type"]
            xid = packet[BOOTP].xid
            chaddr = bytes(packet[BOOTP].chaddr)[:6]
            if 1 in kinds and xid not in answered:
                answered.add(xid)
                s.send(broken_offers(xid, chaddr), mac="ff:ff:ff:ff:ff:ff")
                time.sleep(0.05)
                s.send([dhcp_frame(bootp(xid, chaddr, FIRMWARE_IP, dhcp_options(2)))], mac="ff:ff:ff:ff:ff:ff")
            elif 3 in kinds:
                s.send([dhcp_frame(bootp(xid, chaddr, FIRMWARE_IP, dhcp_options(5)))], mac="ff:ff:ff:ff:ff:ff")
                acked = True
        time.sleep(0.05)
    sniffer.stop()
    if not acked:
        fail("DHCP: the client never asked for the good offer after the broken ones")
        return
    if not s.pings(10):
        fail("DHCP: no answer to ping after the lease")
    print("burst DHCP offers with broken options: done", flush=True)


#
# TFTP: the platform's client reads from Linux; a socket on port 69 takes the request, and the answers are broken.
#
def tftp_phase(s):
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind((LINUX_IP, 69))
    listener.settimeout(20)
    s.command(f"run {s.tftp_get} {LINUX_IP} hostile.bin blksize 1400 tsize")
    try:
        request, client = listener.recvfrom(2048)
    except socket.timeout:
        fail("TFTP: no read request came")
        listener.close()
        return
    replies = [
        b"\x00\x06",                                        # OACK without options
        b"\x00\x06blksize",                                 # unterminated name
        b"\x00\x06blksize\x00",                             # no value
        b"\x00\x06blksize\x001400",                         # unterminated value
        b"\x00\x06blksize\x000\x00",                        # out of range
        b"\x00\x06blksize\x0099999999999999999999\x00",
        b"\x00\x06tsize\x00-1\x00",
        b"\x00\x06" + b"o" * 1400,                          # one long unterminated string
        b"\x00\x06" + (b"x" * 200 + b"\x00") * 6,           # oversized names
        b"\x00\x06blksize\x001400\x00blksize\x00512\x00",   # twice
        b"\x00\x06windowsize\x00" + b"9" * 600 + b"\x00",
        b"\x00\x05\x00\x01" + b"e" * 1000,                  # error, unterminated message
        b"\x00\x03\x00\x00",                                # data block 0
        b"\x00\x03",                                        # short data
        b"\x00", b"", b"\x00\x09whatever\x00", b"\x00\x01rrq\x00octet\x00",
        b"\x00\x04\xff\xff",                                # an ACK to a client
    ]
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind((LINUX_IP, 0))
    for reply in replies:
        sender.sendto(reply, client)
        time.sleep(0.01)
    # Broken UDP at the client's port, from the port it now talks to.
    port = sender.getsockname()[1]
    frames = [ip_bytes(LINUX_IP, FIRMWARE_IP, 17, udp_bytes(LINUX_IP, FIRMWARE_IP, port, client[1], b"\x00\x03\x00\x01",
                                                              length=n)) for n in (0, 4, 7, 9, 2000)]
    s.send(frames)
    # The transfer ends with an error from the server it talks to.
    sender.sendto(b"\x00\x05\x00\x01no such file\x00", client)
    listener.sendto(b"\x00\x05\x00\x01no such file\x00", client)
    if not s.wait_output("TftpGet", 40):
        fail("TFTP: the client did not end")
    sender.close()
    listener.close()
    if not s.pings():
        fail("TFTP: no answer to ping afterwards")
    print(f"burst TFTP packets with broken options ({len(request)}-byte request): done", flush=True)


def flood_phase(s):
    l, f = LINUX_IP, FIRMWARE_IP
    payload = b"F" * 1400

    def flood(base):
        s.send([ip_bytes(l, f, 17, payload, ident=(base + n) & 0xFFFF, more=True) for n in range(FLOOD)])
        time.sleep(0.5)

    # The first flood fills the table to its cap and the sanitizer's quarantine; the second may add next to nothing.
    before = s.rss()
    flood(0x8000)
    full = s.rss()
    flood(0)
    after = s.rss()
    print(f"burst flood of 2 x {FLOOD} incomplete datagrams: RSS at the start {s.start_rss >> 10} KiB, before "
          f"{before >> 10} KiB, after one {full >> 10} KiB, after two {after >> 10} KiB", flush=True)
    # From the start of the run: the earlier bursts left incomplete datagrams in the table too.
    if after - s.start_rss > REASSEMBLY_CAP + FLOOD_MARGIN:
        fail(f"flood: the process grew by {(after - s.start_rss) >> 10} KiB, past the cap and margin")
    if after - full > FLOOD_MARGIN // 4:
        fail(f"flood: a second flood grew the process by {(after - full) >> 10} KiB")
    if not s.pings():
        fail("flood: the firmware no longer answers ping")
    # Still reassembling: a fragmented ping is answered.
    if run(f"ping -c 1 -W 2 -s 4000 {FIRMWARE_IP}", check=False).returncode != 0:
        fail("flood: a fragmented ping is no longer answered")


def main():
    global REASSEMBLY_CAP
    if len(sys.argv) not in (3, 4):
        print("usage: MalformedTraffic.py UEFI_HOST TFTP_GET_IMAGE [REASSEMBLY_CAP]")
        return 2
    if len(sys.argv) == 4:
        REASSEMBLY_CAP = int(sys.argv[3])
    reason = skip_reason()
    if reason:
        print("skipped: the malformed-traffic suite " + reason)
        return SKIP
    random.seed(20240104)
    s = Suite(sys.argv[1], sys.argv[2])
    started = time.time()
    try:
        s.make()
        s.enter()
        link = run(f"ip -o link show dev {s.tap}").stdout
        s.linux_mac = link.split("link/ether ")[1].split()[0]
        s.start_host()
        s.command(f"ifconfig -s eth0 static {FIRMWARE_IP} 255.255.255.0 0.0.0.0")
        if not s.pings(20):
            fail("the firmware never answered ping")
            return 1
        s.watch_replies()
        s.start_rss = s.rss()
        for phase in (ip_header_bursts, option_bursts, fragment_bursts, icmp_igmp_bursts, martian_bursts, udp_bursts):
            for name, packets in phase(s):
                s.burst(name, packets)
        flood_phase(s)
        dhcp_phase(s)
        tftp_phase(s)
        # The last line's status is the one uefi-host exits with.
        s.command("ifconfig -l eth0")
        s.command("exit")
        try:
            code = s.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("uefi-host did not exit")
            code = -1
        s.sniffer.stop()
        output = s.output()
        if code != 0:
            fail(f"uefi-host exited with {code}")
        for marker in ("ERROR: AddressSanitizer", "LeakSanitizer", "runtime error:", "leaked", "SUMMARY: "):
            if marker in output:
                fail(f"uefi-host reported '{marker}'")
        for reply in s.bad_replies:
            fail("a reply to no single host: " + reply)
        if s.replies_seen == 0:
            fail("the watch on the firmware's replies saw none at all")
        if failures:
            print(output[-20000:])
    finally:
        s.remove()
    print(f"{len(failures)} failures in {time.time() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
