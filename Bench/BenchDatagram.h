// What the datagram benchmarks of Petrel and of lwIP share, so that both stacks carry the same bytes and are held
// to the same checks: the payload sizes, the payload, which iterations are checked byte for byte, and the check
// that a datagram's packets on the wire carry exactly that payload.
#pragma once
#include <NetFrames.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace Bench {

using NetTest::BYTES;
using NetTest::Ip;
using NetTest::IPV4;

// The two ends: the station under test and its peer on the link.
inline constexpr IPV4 kStation = Ip(10, 9, 0, 2);
inline constexpr IPV4 kPeer = Ip(10, 9, 0, 1);
inline constexpr IPV4 kMask24 = Ip(255, 255, 255, 0);
inline constexpr UINT8 kStationMac[6] = {0x02, 0, 0, 0, 0, 0x01};
inline constexpr UINT8 kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x99};

inline constexpr int64_t kEthernetMtu = 1500;
inline constexpr int64_t kJumboMtu = 9000;
inline constexpr UINT32 kIpHeader = 20;
// The largest payload one IPv4 datagram carries: a total length of 65 535 less the fixed header.
inline constexpr int64_t kLargestPayload = 65535 - kIpHeader;

// Payload sizes of the transmit and receive sweeps, 64 B up to 64 KiB (the largest payload there is). 1480 B is
// the most one Ethernet frame carries; everything above is fragmented.
inline constexpr int64_t kDatagramSizes[] = {64, 128, 256, 512, 1024, 1480, 2048, 4096, 8192, 16384, 32768,
                                             kLargestPayload};

inline BYTES Payload(size_t Length) {
  BYTES Out(Length);
  for (size_t Index = 0; Index < Length; Index++) {
    Out[Index] = static_cast<UINT8>(Index * 7 + 3);
  }
  return Out;
}

// The iterations whose bytes are compared in full: the first and the last. A run of N iterations and one of 2N
// compare the same number of datagrams, so the comparison drops out of the per-iteration figure of Callgrind.sh
// (every other iteration still checks that its datagram arrived, with its length).
inline bool CheckedIteration(uint64_t Index, uint64_t Count) { return Index == 0 || Index + 1 == Count; }

// The IPv4 packets of one datagram, fragments in any order, against the payload it must carry: every header well
// formed with a correct checksum, the right addresses and protocol, each piece equal to the payload at its offset,
// and the pieces covering the payload exactly.
class DATAGRAM_CHECK {
public:
  DATAGRAM_CHECK(IPV4 Source, IPV4 Destination, const BYTES &Expected)
      : Source(Source), Destination(Destination), Expected(Expected) {}

  void Start() {
    Covered = 0;
    Packets = 0;
    LastSeen = false;
    Failed = false;
  }

  void Packet(const UINT8 *Bytes, size_t Length) {
    Packets++;
    NetTest::IPV4_VIEW View;
    if (!NetTest::ParseIpv4(BYTES(Bytes, Bytes + Length), &View) || !View.ChecksumOk || View.TotalLength != Length ||
        View.Header.Source != Source || View.Header.Destination != Destination ||
        View.Header.Protocol != NetTest::IP_PROTOCOL_UDP) {
      Failed = true;
      return;
    }
    const size_t Offset = static_cast<size_t>(View.Header.FragmentOffset) * 8;
    if (Offset + View.Payload.size() > Expected.size() ||
        std::memcmp(View.Payload.data(), Expected.data() + Offset, View.Payload.size()) != 0) {
      Failed = true;
      return;
    }
    Covered += View.Payload.size();
    if (!View.Header.MoreFragments) {
      Failed = Failed || LastSeen || Offset + View.Payload.size() != Expected.size();
      LastSeen = true;
    }
  }

  bool Whole() const { return !Failed && LastSeen && Covered == Expected.size(); }
  size_t PacketCount() const { return Packets; }

private:
  IPV4 Source;
  IPV4 Destination;
  const BYTES &Expected;
  size_t Covered = 0;
  size_t Packets = 0;
  bool LastSeen = false;
  bool Failed = false;
};

// The frames a datagram of Length payload bytes takes on a link of the given MTU.
inline UINT32 FramesFor(UINT32 Length, UINT32 Mtu) {
  const UINT32 PerFrame = (Mtu - kIpHeader) / 8 * 8;
  return Length <= Mtu - kIpHeader ? 1 : (Length + PerFrame - 1) / PerFrame;
}

} // namespace Bench
