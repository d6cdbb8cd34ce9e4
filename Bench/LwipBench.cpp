// lwIP beside Petrel: Debian's liblwip (2.1.3, built with the package's own options) doing the work of
// PetrelBench's datapath figures, on a virtual netif, through the raw API, with the same payloads and the same
// checks (BenchDatagram.h). The netif's link output takes the frames (Ethernet, since lwIP's IPv4 output goes
// through its ARP layer, whose cache holds the peer's answer); received IPv4 packets go to ip4_input as the
// netif's driver hands them over (a buffer of the stack's, filled with a copy, as Petrel's link double fills its
// frame), and a raw PCB for UDP takes the delivered datagram. No thread runs: without tcpip_init the stack's
// timers never fire, so nothing ages out of the ARP cache or the reassembly queue during a run.
//
// What the package's build decides and a program cannot change: IP_REASS_MAX_PBUFS is 10, so a datagram of more
// than ten fragments is dropped (the receive sweep stops at 8 KiB on Ethernet; 64 KiB is received at a 9000-byte
// MTU, in 8 fragments); LWIP_NETIF_TX_SINGLE_PBUF copies every fragment it sends into a buffer of its own; the
// IPv4 header checksum is generated and checked in software (CHECKSUM_GEN_IP, CHECKSUM_CHECK_IP); NO_SYS is 0,
// so pool and buffer operations take the port's lock (uncontended here), and memory comes from malloc.
#include "BenchDatagram.h"
#include "BenchSupport.h"

#include <lwip/etharp.h>
#include <lwip/inet_chksum.h>
#include <lwip/init.h>
#include <lwip/ip4.h>
#include <lwip/ip4_frag.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/prot/ip.h>
#include <lwip/raw.h>
#include <netif/ethernet.h>

#include <cstring>
#include <vector>

namespace {

using Bench::BYTES;
using Bench::kPeer;
using Bench::kStation;

// The largest number of fragments the package's reassembly holds (its IP_REASS_MAX_PBUFS).
constexpr UINT32 kLwipReassemblyPbufs = 10;
constexpr size_t kEthernetHeader = 14;

ip4_addr_t LwipAddress(Bench::IPV4 Address) {
  ip4_addr_t Out;
  Out.addr = lwip_htonl(Address);
  return Out;
}

//
// The link: a netif whose output counts frames and, when asked, hands each one's IPv4 packet to a check.
//
struct LWIP_LINK {
  struct netif Netif;
  UINT64 Frames;
  UINT64 Bytes;
  Bench::DATAGRAM_CHECK *Check;
};
LWIP_LINK gLink;

err_t LinkOutput(struct netif *, struct pbuf *Frame) {
  gLink.Frames++;
  gLink.Bytes += Frame->tot_len;
  if (gLink.Check != nullptr) {
    BYTES Bytes(Frame->tot_len);
    pbuf_copy_partial(Frame, Bytes.data(), Frame->tot_len, 0);
    const bool ToPeer = Bytes.size() > kEthernetHeader && std::memcmp(Bytes.data(), Bench::kPeerMac, 6) == 0 &&
                        Bytes[12] == 0x08 && Bytes[13] == 0x00;
    gLink.Check->Packet(Bytes.data() + kEthernetHeader, ToPeer ? Bytes.size() - kEthernetHeader : 0);
  }
  return ERR_OK;
}

err_t LinkInit(struct netif *Netif) {
  Netif->name[0] = 'b';
  Netif->name[1] = 'n';
  Netif->mtu = Bench::kEthernetMtu;
  Netif->hwaddr_len = ETH_HWADDR_LEN;
  std::memcpy(Netif->hwaddr, Bench::kStationMac, ETH_HWADDR_LEN);
  Netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_LINK_UP;
  Netif->output = etharp_output;
  Netif->linkoutput = LinkOutput;
  return ERR_OK;
}

// A packet of the stack's own, filled with Bytes, as a driver hands a received frame over.
struct pbuf *Received(const BYTES &Bytes) {
  struct pbuf *Packet = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(Bytes.size()), PBUF_RAM);
  if (Packet != nullptr) {
    std::memcpy(Packet->payload, Bytes.data(), Bytes.size());
  }
  return Packet;
}

// The stack with the station's netif up on the link and the peer's address in the ARP cache, from an ARP reply
// that came in over the link.
class LwipStack {
public:
  explicit LwipStack(benchmark::State &State) : State(State) {
    static bool Initialised = false;
    if (!Initialised) {
      lwip_init();
      Initialised = true;
    }
    gLink = {};
    const ip4_addr_t Address = LwipAddress(kStation);
    const ip4_addr_t Mask = LwipAddress(Bench::kMask24);
    const ip4_addr_t Gateway = LwipAddress(0);
    if (netif_add(&gLink.Netif, &Address, &Mask, &Gateway, nullptr, LinkInit, ethernet_input) == nullptr) {
      State.SkipWithError("netif_add failed");
      return;
    }
    Added = true;
    netif_set_up(&gLink.Netif);

    NetTest::MAC Station;
    NetTest::MAC Peer;
    std::memcpy(Station.data(), Bench::kStationMac, 6);
    std::memcpy(Peer.data(), Bench::kPeerMac, 6);
    const BYTES Reply =
        NetTest::EthernetFrame(Station, Peer, NetTest::ETHER_TYPE_ARP,
                               NetTest::ArpPacket(NetTest::ARP_REPLY, Peer, kPeer, Station, kStation));
    struct pbuf *Frame = Received(Reply);
    if (Frame == nullptr || gLink.Netif.input(Frame, &gLink.Netif) != ERR_OK) {
      State.SkipWithError("the ARP reply was not taken");
      return;
    }
    const ip4_addr_t PeerAddress = LwipAddress(kPeer);
    struct eth_addr *Mac = nullptr;
    const ip4_addr_t *Found = nullptr;
    if (etharp_find_addr(&gLink.Netif, &PeerAddress, &Mac, &Found) < 0 ||
        std::memcmp(Mac->addr, Bench::kPeerMac, 6) != 0) {
      State.SkipWithError("the peer is not in the ARP cache");
      return;
    }
    // What the netif sent coming up (its gratuitous ARP) is not the benchmark's.
    gLink.Frames = 0;
    gLink.Bytes = 0;
    Ready = true;
  }
  LwipStack(const LwipStack &) = delete;
  LwipStack &operator=(const LwipStack &) = delete;

  ~LwipStack() {
    // A datagram a failed run left half reassembled would count against the next run's pbufs: age it out.
    for (int Tick = 0; Added && Tick <= IP_REASS_MAXAGE; Tick++) {
      ip_reass_tmr();
    }
    if (Pcb != nullptr) {
      raw_remove(Pcb);
    }
    if (Added) {
      netif_remove(&gLink.Netif);
    }
  }

  bool Ok() const { return Ready && !State.error_occurred(); }

  // A raw PCB for UDP on any local address: what a receiver of whole datagrams sets up.
  bool Listen(raw_recv_fn Receive, void *Context) {
    Pcb = raw_new(IP_PROTO_UDP);
    if (Pcb == nullptr) {
      State.SkipWithError("no raw PCB");
      return false;
    }
    raw_recv(Pcb, Receive, Context);
    return true;
  }

private:
  benchmark::State &State;
  struct raw_pcb *Pcb = nullptr;
  bool Added = false;
  bool Ready = false;
};

void DatagramSizes(benchmark::internal::Benchmark *Bench) {
  for (int64_t Size : Bench::kDatagramSizes) {
    Bench->Arg(Size);
  }
  Bench::Repeated(Bench);
}

//
// Transmit: Arg payload bytes from the caller's buffer (a reference pbuf behind a header pbuf, as udp_sendto
// builds it) through ip4_output, its route, header and checksum, ARP's cache and the Ethernet header, to the
// link's frames; above 1480 bytes ip4_frag cuts it.
//
void BM_LwipTransmit(benchmark::State &State) {
  LwipStack Stack(State);
  if (!Stack.Ok()) {
    return;
  }
  const UINT32 Length = static_cast<UINT32>(State.range(0));
  const UINT32 FramesPerDatagram = Bench::FramesFor(Length, Bench::kEthernetMtu);
  BYTES Payload = Bench::Payload(Length);
  Bench::DATAGRAM_CHECK Check(kStation, kPeer, Payload);
  const ip4_addr_t Peer = LwipAddress(kPeer);
  UINT64 Index = 0;
  for (auto _ : State) {
    const bool Checked = Bench::CheckedIteration(Index++, State.max_iterations);
    if (Checked) {
      Check.Start();
      gLink.Check = &Check;
    }
    struct pbuf *Head = pbuf_alloc(PBUF_IP, 0, PBUF_RAM);
    struct pbuf *Data = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(Length), PBUF_REF);
    if (Head == nullptr || Data == nullptr) {
      if (Head != nullptr) {
        pbuf_free(Head);
      }
      if (Data != nullptr) {
        pbuf_free(Data);
      }
      State.SkipWithError("no pbuf");
      break;
    }
    Data->payload = Payload.data();
    pbuf_cat(Head, Data);
    const err_t Sent = ip4_output(Head, nullptr, &Peer, 64, 0, IP_PROTO_UDP);
    pbuf_free(Head);
    if (Sent != ERR_OK) {
      State.SkipWithError("ip4_output refused the datagram");
      break;
    }
    if (Checked) {
      gLink.Check = nullptr;
      if (!Check.Whole() || Check.PacketCount() != FramesPerDatagram) {
        State.SkipWithError("the frames on the link do not carry the datagram");
        break;
      }
    }
  }
  const UINT64 Iterations = State.iterations();
  if (!State.error_occurred() &&
      (gLink.Frames != Iterations * FramesPerDatagram ||
       gLink.Bytes != Iterations * (Length + (Bench::kIpHeader + kEthernetHeader) * FramesPerDatagram))) {
    State.SkipWithError("frames went missing");
  }
  State.SetBytesProcessed(static_cast<int64_t>(Iterations) * Length);
  State.counters["frames/op"] = FramesPerDatagram;
}
BENCHMARK(BM_LwipTransmit)->Apply(DatagramSizes);

//
// Receive: the datagram's packets (its fragments above one frame, in order) into ip4_input, its checks and
// reassembly, up to the raw PCB's receive, which frees the pbuf as a user of the raw API does.
//
struct RX_STATE {
  const BYTES *Payload = nullptr;
  UINT64 Delivered = 0;
  UINT64 Whole = 0; // delivered with the datagram's length
  bool Checking = false;
  bool Intact = false;
};

u8_t RawReceived(void *Context, struct raw_pcb *, struct pbuf *Packet, const ip_addr_t *Source) {
  auto *Rx = static_cast<RX_STATE *>(Context);
  Rx->Delivered++;
  Rx->Whole += Packet->tot_len == Bench::kIpHeader + Rx->Payload->size() ? 1 : 0;
  if (Rx->Checking) {
    BYTES Bytes(Packet->tot_len);
    pbuf_copy_partial(Packet, Bytes.data(), Packet->tot_len, 0);
    Rx->Intact = Bytes.size() == Bench::kIpHeader + Rx->Payload->size() &&
                 std::memcmp(Bytes.data() + Bench::kIpHeader, Rx->Payload->data(), Rx->Payload->size()) == 0 &&
                 Source != nullptr && ip_2_ip4(Source)->addr == lwip_htonl(kPeer);
  }
  pbuf_free(Packet);
  return 1;
}

// The packets of Order (indices into Wire) go in; the datagram must come out once, at the last of them.
void ReceiveDatagram(benchmark::State &State, UINT32 Length, UINT32 Mtu, const std::vector<size_t> &Order) {
  LwipStack Stack(State);
  RX_STATE Rx;
  if (!Stack.Ok() || !Stack.Listen(RawReceived, &Rx)) {
    return;
  }
  NetTest::IPV4_HEADER_SPEC Spec;
  Spec.Source = kPeer;
  Spec.Destination = kStation;
  Spec.Identification = 0x4242;
  const BYTES Payload = Bench::Payload(Length);
  const std::vector<BYTES> Wire = NetTest::Ipv4Fragments(Spec, Payload, Mtu - Bench::kIpHeader);
  Rx.Payload = &Payload;
  std::vector<size_t> Sequence = Order;
  if (Sequence.empty()) {
    for (size_t Index = 0; Index < Wire.size(); Index++) {
      Sequence.push_back(Index);
    }
  }
  if (Sequence.size() != Wire.size()) {
    State.SkipWithError("the order does not name every fragment");
    return;
  }
  gLink.Netif.mtu = static_cast<u16_t>(Mtu);
  UINT64 Index = 0;
  for (auto _ : State) {
    Rx.Checking = Bench::CheckedIteration(Index++, State.max_iterations);
    Rx.Intact = false;
    const UINT64 Before = Rx.Delivered;
    for (size_t Fragment : Sequence) {
      struct pbuf *Packet = Received(Wire[Fragment]);
      if (Packet == nullptr) {
        State.SkipWithError("no pbuf");
        break;
      }
      ip4_input(Packet, &gLink.Netif);
    }
    if (State.error_occurred()) {
      break;
    }
    if (Rx.Delivered != Before + 1) {
      State.SkipWithError("the datagram was not delivered");
      break;
    }
    if (Rx.Checking && !Rx.Intact) {
      State.SkipWithError("the delivered datagram does not carry the payload");
      break;
    }
  }
  const UINT64 Iterations = State.iterations();
  if (!State.error_occurred() && (Rx.Delivered != Iterations || Rx.Whole != Iterations || gLink.Frames != 0)) {
    State.SkipWithError("deliveries went missing, or the stack answered on the link");
  }
  State.SetBytesProcessed(static_cast<int64_t>(Iterations) * Length);
  State.counters["frames/op"] = static_cast<double>(Wire.size());
}

// Arguments: payload bytes, link MTU.
void BM_LwipReceiveDeliver(benchmark::State &State) {
  ReceiveDatagram(State, static_cast<UINT32>(State.range(0)), static_cast<UINT32>(State.range(1)), {});
}
// The sweep as far as the package's reassembly goes on Ethernet, and 64 KiB at a 9000-byte MTU.
void ReceiveSizes(benchmark::internal::Benchmark *Bench) {
  for (int64_t Size : Bench::kDatagramSizes) {
    if (Bench::FramesFor(static_cast<UINT32>(Size), Bench::kEthernetMtu) <= kLwipReassemblyPbufs) {
      Bench->Args({Size, Bench::kEthernetMtu});
    }
  }
  Bench->Args({Bench::kLargestPayload, Bench::kJumboMtu});
  Bench::Repeated(Bench);
}
BENCHMARK(BM_LwipReceiveDeliver)->Apply(ReceiveSizes);

//
// Reassembly: the three fragments of a 3000-byte datagram in the three orders of PetrelBench.
//
void BM_LwipReassembleInOrder(benchmark::State &State) { ReceiveDatagram(State, 3000, 1500, {0, 1, 2}); }
void BM_LwipReassembleLastFirst(benchmark::State &State) { ReceiveDatagram(State, 3000, 1500, {2, 1, 0}); }
void BM_LwipReassembleMiddleFirst(benchmark::State &State) { ReceiveDatagram(State, 3000, 1500, {1, 2, 0}); }
BENCHMARK(BM_LwipReassembleInOrder)->Apply(Bench::Repeated);
BENCHMARK(BM_LwipReassembleLastFirst)->Apply(Bench::Repeated);
BENCHMARK(BM_LwipReassembleMiddleFirst)->Apply(Bench::Repeated);

//
// lwIP's Internet checksum over flat data, the bytes of NetChecksumBench's.
//
void BM_LwipInetChksum(benchmark::State &State) {
  const size_t Length = static_cast<size_t>(State.range(0));
  std::vector<UINT8> Bytes(Length + 64);
  for (size_t Index = 0; Index < Bytes.size(); Index++) {
    Bytes[Index] = static_cast<UINT8>(Index * 131 + 7);
  }
  // lwIP's sum is in network order, ready for a header; the test kit's in host order.
  const UINT16 Expected = NetTest::InternetChecksum(Bytes.data(), Length);
  if (lwip_ntohs(inet_chksum(Bytes.data(), static_cast<u16_t>(Length))) != Expected) {
    State.SkipWithError("inet_chksum disagrees with the reference sum");
    return;
  }
  for (auto _ : State) {
    benchmark::DoNotOptimize(inet_chksum(Bytes.data(), static_cast<u16_t>(Length)));
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(Length));
}
BENCHMARK(BM_LwipInetChksum)->Arg(64)->Arg(1500)->Apply(Bench::Repeated);

} // namespace

BENCHMARK_MAIN();
