// The IPv4 driver's datapath on the hosted core, over a link double: an MNP whose transmit completes at once
// and whose receive hands over the frame the benchmark gives it, and an ARP that always has the answer cached.
// Everything from the output path down to the link's frame (and back up to the child's token) is the real code;
// only the MNP and ARP underneath are stand-ins, so the figures are Petrel's and those of the core services it
// calls (pool, events, DPCs), which take a good part of them.
#include "BenchCopies.h"
#include "BenchDatagram.h"
#include "BenchHostedCore.h"

#include "Ip4Driver.h"
#include "Ip4If.h"
#include "Ip4Impl.h"
#include "Ip4Input.h"
#include "Ip4Output.h"
#include "Ip4Route.h"
#include "Ip4ServiceRecords.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DpcLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <NetFrames.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using Bench::kPeer;
using Bench::kStation;
using NetTest::BYTES;
using NetTest::Ip;

constexpr NetTest::IPV4 kMask24 = Bench::kMask24;
constexpr UINT32 kMaxPacket = 1480; // Ethernet's 1500 less the fixed header
constexpr EFI_MAC_ADDRESS kStationMac = {{0x02, 0, 0, 0, 0, 0x01}};
constexpr EFI_MAC_ADDRESS kPeerMac = {{0x02, 0, 0, 0, 0, 0x99}};

//
// The link double.
//
struct LINK_DOUBLE {
  EFI_MANAGED_NETWORK_PROTOCOL Mnp;
  EFI_ARP_PROTOCOL Arp;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Receive; // the one outstanding receive
  UINT64 Frames;
  UINT64 Bytes;
  UINT64 BadFrames;              // a fragment table that does not add up to the frame's length
  Bench::DATAGRAM_CHECK *Check;  // when set, every frame's bytes go through it
};
LINK_DOUBLE gLink;

EFI_STATUS EFIAPI LinkTransmit(EFI_MANAGED_NETWORK_PROTOCOL *, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  const EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  UINT32 Length = 0;
  for (UINT16 Index = 0; Index < TxData->FragmentCount; Index++) {
    Length += TxData->FragmentTable[Index].FragmentLength;
  }
  gLink.BadFrames += Length != TxData->DataLength ? 1 : 0;
  gLink.Frames++;
  gLink.Bytes += Length;
  if (gLink.Check != nullptr) {
    BYTES Packet;
    for (UINT16 Index = 0; Index < TxData->FragmentCount; Index++) {
      const auto *Piece = static_cast<const UINT8 *>(TxData->FragmentTable[Index].FragmentBuffer);
      Packet.insert(Packet.end(), Piece, Piece + TxData->FragmentTable[Index].FragmentLength);
    }
    const bool ToPeer = TxData->DestinationAddress != nullptr &&
                        std::memcmp(TxData->DestinationAddress, &kPeerMac, sizeof(Bench::kPeerMac)) == 0 &&
                        TxData->ProtocolType == IP4_ETHER_PROTO;
    gLink.Check->Packet(Packet.data(), ToPeer ? Packet.size() : 0);
  }
  Token->Status = EFI_SUCCESS;
  return gBS->SignalEvent(Token->Event);
}

EFI_STATUS EFIAPI LinkReceive(EFI_MANAGED_NETWORK_PROTOCOL *, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (gLink.Receive != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  gLink.Receive = Token;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LinkCancel(EFI_MANAGED_NETWORK_PROTOCOL *, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (gLink.Receive == nullptr || (Token != nullptr && Token != gLink.Receive)) {
    return EFI_NOT_FOUND;
  }
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Pending = gLink.Receive;
  gLink.Receive = nullptr;
  Pending->Status = EFI_ABORTED;
  return gBS->SignalEvent(Pending->Event);
}

// The answer is ARP's copy, not one of the datapath's.
EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL *, VOID *, EFI_EVENT, VOID *TargetHwAddress) {
  std::memcpy(TargetHwAddress, &kPeerMac, sizeof(kPeerMac));
  return EFI_SUCCESS;
}

// A frame of the link handed to the outstanding receive, in a buffer of the link's own as a NIC would fill it.
struct RX_FRAME {
  BYTES Buffer;
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData{};
  UINT64 Recycled = 0;
};

VOID EFIAPI FrameRecycled(EFI_EVENT, VOID *Context) { static_cast<RX_FRAME *>(Context)->Recycled++; }

// Returns FALSE when no receive was outstanding.
bool Arrive(RX_FRAME &Frame, const BYTES &Wire) {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = gLink.Receive;
  if (Token == nullptr) {
    return false;
  }
  gLink.Receive = nullptr;
  std::memcpy(Frame.Buffer.data(), Wire.data(), Wire.size());
  Frame.RxData.PacketData = Frame.Buffer.data();
  Frame.RxData.DataLength = static_cast<UINT32>(Wire.size());
  Frame.RxData.PacketLength = Frame.RxData.DataLength;
  Frame.RxData.ProtocolType = IP4_ETHER_PROTO;
  Token->Packet.RxData = &Frame.RxData;
  Token->Status = EFI_SUCCESS;
  gBS->SignalEvent(Token->Event);
  NetDispatchDpc();
  return true;
}

VOID EFIAPI KeepData(VOID *) {}

VOID SetAddress(EFI_IPv4_ADDRESS &Field, IP4_ADDR Value) { std::memcpy(&Field, &Value, sizeof(Value)); }

// The bytes of a packet, read through its views (no copy inside the library).
BYTES PacketBytes(NET_BUFFER *Packet) {
  Bench::UNCOUNTED_COPIES Uncounted;
  std::vector<NET_EXTERNAL_FRAGMENT> Views(Packet->BlockOpNum);
  UINT32 Count = static_cast<UINT32>(Views.size());
  BYTES Out;
  if (EFI_ERROR(NetBufferToFragments(Packet, Views.data(), &Count))) {
    return Out;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    Out.insert(Out.end(), Views[Index].Data, Views[Index].Data + Views[Index].Len);
  }
  return Out;
}

// A service record with one configured interface on the link double and a route table for its subnet: what the
// driver's start and a station address would leave, with MNP and ARP replaced.
class PetrelBench {
public:
  explicit PetrelBench(benchmark::State &State) : Core(State), State(State) {
    if (!Core.Ok()) {
      return;
    }
    gLink = {};
    gLink.Mnp.Transmit = LinkTransmit;
    gLink.Mnp.Receive = LinkReceive;
    gLink.Mnp.Cancel = LinkCancel;
    gLink.Arp.Request = ArpRequest;

    Ip4InitServiceRecord(Service);
    Ip4ReassemblyTableInit(&Service.ReassemblyTable);
    Service.ImageHandle = Core.Image();
    Service.ControllerHandle = Core.Image();
    Service.MaxPacketSize = kMaxPacket;
    Service.BaseMaxPacketSize = kMaxPacket;
    Service.ManagedNetwork = &gLink.Mnp;
    Service.DefaultRouteTable = Ip4RouteTableCreate();
    if (Service.DefaultRouteTable == nullptr ||
        EFI_ERROR(Ip4RouteAdd(Service.DefaultRouteTable, kStation & kMask24, kMask24, 0))) {
      State.SkipWithError("no route table");
      return;
    }
    Ip4InitInterfaceRecord(Service, Interface, kStation, kMask24);
    Interface.ControllerHandle = Service.ControllerHandle;
    Interface.ImageHandle = Service.ImageHandle;
    Interface.ManagedNetwork = &gLink.Mnp;
    Interface.ArpProtocol = &gLink.Arp;
    CopyMem(&Interface.LinkAddress, &kStationMac, sizeof(kStationMac));
    SetMem(&Interface.LinkBroadcast, sizeof(Interface.LinkBroadcast), 0xFF);
    Interface.HwAddressSize = 6;
    Service.DefaultInterface = &Interface;
    Ready = true;
  }

  ~PetrelBench() {
    if (Ready) {
      Ip4LinkStopReceive(&Interface);
      Ip4LinkCancelFrames(&Interface, EFI_ABORTED, nullptr, nullptr);
      NetDispatchDpc();
      if (ChildReady) {
        Ip4InstanceCancel(&Child, nullptr);
        NetItemMapClean(&Child.RxTokens);
        NetItemMapClean(&Child.TxTokens);
        RemoveEntryList(&Child.AddressLink);
        RemoveEntryList(&Child.ListLink);
      }
      Ip4ReassemblyTableFlush(&Service.ReassemblyTable);
    }
    if (Service.DefaultRouteTable != nullptr) {
      Ip4RouteTableRelease(Service.DefaultRouteTable);
    }
    Core.Finish();
  }

  bool Ok() const { return Ready && !State.error_occurred(); }

  // A configured child on the interface taking UDP to the station address, as Configure leaves it.
  IP4_CHILD_INSTANCE *AddChild() {
    Ip4InstanceInit(&Service, &Child);
    Child.State = Ip4InstanceConfigured;
    Child.Interface = &Interface;
    Child.ConfigData.DefaultProtocol = NetTest::IP_PROTOCOL_UDP;
    Child.ConfigData.UseDefaultAddress = TRUE;
    Child.ConfigData.TimeToLive = 64;
    InsertTailList(&Service.Children, &Child.ListLink);
    InsertTailList(&Interface.IpInstances, &Child.AddressLink);
    ChildReady = true;
    return &Child;
  }

  Bench::HostedCore Core;
  benchmark::State &State;
  IP4_SERVICE_CONTEXT Service{};
  IP4_LINK_INTERFACE Interface{};
  IP4_CHILD_INSTANCE Child{};
  bool Ready = false;
  bool ChildReady = false;
};

// The sweep's payload sizes, one argument each.
void DatagramSizes(benchmark::internal::Benchmark *Bench) {
  for (int64_t Size : Bench::kDatagramSizes) {
    Bench->Arg(Size);
  }
  Bench::Repeated(Bench);
}

//
// Transmit: a service datagram of Arg payload bytes, from the caller's buffer to the link's frames and the one
// completion, as Transmit hands a child's data on (a packet over the user's fragment with head room). Above
// 1480 bytes it leaves as fragments.
//
UINT64 gTxDone;

VOID TxDone(IP4_CHILD_INSTANCE *, NET_BUFFER *Packet, EFI_STATUS IoStatus, UINT32, VOID *) {
  gTxDone += IoStatus == EFI_SUCCESS ? 1 : 0;
  NetBufferRelease(Packet);
}

void BM_Ip4Transmit(benchmark::State &State) {
  PetrelBench Bench(State);
  if (!Bench.Ok()) {
    return;
  }
  const UINT32 Length = static_cast<UINT32>(State.range(0));
  const UINT32 FramesPerDatagram = Bench::FramesFor(Length, kMaxPacket + IP4_MIN_HEADLEN);
  BYTES Payload = Bench::Payload(Length);
  Bench::DATAGRAM_CHECK Check(kStation, kPeer, Payload);
  gTxDone = 0;
  UINT64 Index = 0;
  Bench::CopiesReset();
  Bench::CopiesWatch(Payload.data(), Payload.size());
  for (auto _ : State) {
    const bool Checked = Bench::CheckedIteration(Index++, State.max_iterations);
    if (Checked) {
      Check.Start();
      gLink.Check = &Check;
    }
    NET_EXTERNAL_FRAGMENT Fragment = {Length, Payload.data()};
    NET_BUFFER *Packet = NetBufferFromFragments(&Fragment, 1, IP4_MAX_HEADLEN, 0, KeepData, nullptr);
    if (Packet == nullptr) {
      State.SkipWithError("no packet");
      break;
    }
    EFI_IP4_HEADER Head = {};
    Head.TimeToLive = 64;
    Head.Protocol = NetTest::IP_PROTOCOL_UDP;
    SetAddress(Head.DestinationAddress, kPeer);
    if (EFI_ERROR(Ip4OutputDatagram(&Bench.Service, nullptr, Packet, &Head, nullptr, 0, 0, TxDone, nullptr))) {
      NetBufferRelease(Packet);
      State.SkipWithError("the output path refused the datagram");
      break;
    }
    NetDispatchDpc();
    if (Checked) {
      gLink.Check = nullptr;
      if (!Check.Whole() || Check.PacketCount() != FramesPerDatagram) {
        State.SkipWithError("the frames on the link do not carry the datagram");
        break;
      }
    }
  }
  Bench::CopiesReport(State);
  const UINT64 Iterations = State.iterations();
  if (!State.error_occurred() &&
      (gTxDone != Iterations || gLink.Frames != Iterations * FramesPerDatagram || gLink.BadFrames != 0 ||
       gLink.Bytes != Iterations * (Length + IP4_MIN_HEADLEN * FramesPerDatagram))) {
    State.SkipWithError("frames or completions went missing");
  }
  State.SetBytesProcessed(static_cast<int64_t>(Iterations) * Length);
  State.counters["frames/op"] = FramesPerDatagram;
}
BENCHMARK(BM_Ip4Transmit)->Apply(DatagramSizes);

//
// Receive: a UDP datagram to the station from the link's receive through the checks (and above one frame the
// reassembly of its fragments, sent in order) to the child's posted token, and the user's recycle that gives the
// frames back to the link. Arguments: payload bytes, link MTU.
//
struct RX_TOKEN {
  EFI_IP4_COMPLETION_TOKEN Token{};
  UINT64 Completed = 0;
};

VOID EFIAPI RxTokenSignalled(EFI_EVENT, VOID *Context) { static_cast<RX_TOKEN *>(Context)->Completed++; }

// The delivered datagram's payload, gathered from its fragment table, and its header's source.
bool DeliveredIntact(const EFI_IP4_RECEIVE_DATA *RxData, const BYTES &Payload) {
  BYTES Bytes;
  for (UINT32 Index = 0; Index < RxData->FragmentCount; Index++) {
    const auto *Piece = static_cast<const UINT8 *>(RxData->FragmentTable[Index].FragmentBuffer);
    Bytes.insert(Bytes.end(), Piece, Piece + RxData->FragmentTable[Index].FragmentLength);
  }
  IP4_ADDR Source = 0;
  if (RxData->Header != nullptr) {
    std::memcpy(&Source, &RxData->Header->SourceAddress, sizeof(Source));
  }
  return Bytes == Payload && RxData->Header != nullptr && NTOHL(Source) == kPeer;
}

void BM_Ip4ReceiveDeliver(benchmark::State &State) {
  PetrelBench Bench(State);
  if (!Bench.Ok()) {
    return;
  }
  IP4_CHILD_INSTANCE *Child = Bench.AddChild();
  const UINT32 Length = static_cast<UINT32>(State.range(0));
  const UINT32 Mtu = static_cast<UINT32>(State.range(1));
  NetTest::IPV4_HEADER_SPEC Spec;
  Spec.Source = kPeer;
  Spec.Destination = kStation;
  Spec.Identification = 0x4242;
  const BYTES Payload = Bench::Payload(Length);
  const std::vector<BYTES> Wire = NetTest::Ipv4Fragments(Spec, Payload, Mtu - IP4_MIN_HEADLEN);

  std::vector<RX_FRAME> Frames(Wire.size());
  RX_TOKEN Rx;
  bool Events = !EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RxTokenSignalled, &Rx, &Rx.Token.Event));
  for (size_t Index = 0; Index < Frames.size(); Index++) {
    Frames[Index].Buffer.resize(Wire[Index].size());
    Events = Events && !EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FrameRecycled, &Frames[Index],
                                                   &Frames[Index].RxData.RecycleEvent));
  }
  if (!Events || EFI_ERROR(Ip4LinkStartReceive(&Bench.Interface, nullptr, Ip4InputFrame, &Bench.Service))) {
    State.SkipWithError("no events");
  }
  UINT64 Delivered = 0;
  UINT64 Index = 0;
  Bench::CopiesReset();
  for (const RX_FRAME &Frame : Frames) {
    Bench::CopiesWatch(Frame.Buffer.data(), Frame.Buffer.size());
  }
  for (auto _ : State) {
    if (State.error_occurred()) {
      break;
    }
    Rx.Token.Status = EFI_NOT_READY;
    Rx.Token.Packet.RxData = nullptr;
    if (EFI_ERROR(Ip4Receive(&Child->Ip4Protocol, &Rx.Token))) {
      State.SkipWithError("the receive was refused");
      break;
    }
    bool Taken = true;
    for (size_t Frame = 0; Frame < Wire.size() && Taken; Frame++) {
      Taken = Arrive(Frames[Frame], Wire[Frame]);
    }
    EFI_IP4_RECEIVE_DATA *RxData = Rx.Token.Packet.RxData;
    if (!Taken || Rx.Token.Status != EFI_SUCCESS || RxData == nullptr) {
      State.SkipWithError("the datagram was not delivered");
      break;
    }
    Delivered += RxData->DataLength == Length ? 1 : 0;
    if (Bench::CheckedIteration(Index++, State.max_iterations) && !DeliveredIntact(RxData, Payload)) {
      State.SkipWithError("the delivered datagram does not carry the payload");
      break;
    }
    gBS->SignalEvent(RxData->RecycleSignal);
  }
  Bench::CopiesReport(State);
  const UINT64 Iterations = State.iterations();
  bool Recycled = true;
  for (const RX_FRAME &Frame : Frames) {
    Recycled = Recycled && Frame.Recycled == Iterations;
  }
  if (!State.error_occurred() && (Delivered != Iterations || Rx.Completed != Iterations || !Recycled)) {
    State.SkipWithError("deliveries or recycles went missing");
  }
  State.SetBytesProcessed(static_cast<int64_t>(Iterations) * Length);
  State.counters["frames/op"] = static_cast<double>(Wire.size());
  Ip4LinkStopReceive(&Bench.Interface);
  NetDispatchDpc();
  gBS->CloseEvent(Rx.Token.Event);
  for (RX_FRAME &Frame : Frames) {
    gBS->CloseEvent(Frame.RxData.RecycleEvent);
  }
}
// The sweep on Ethernet, and 64 KiB in the fewer, larger fragments of a 9000-byte MTU.
void ReceiveSizes(benchmark::internal::Benchmark *Bench) {
  for (int64_t Size : Bench::kDatagramSizes) {
    Bench->Args({Size, Bench::kEthernetMtu});
  }
  Bench->Args({Bench::kLargestPayload, Bench::kJumboMtu});
  Bench::Repeated(Bench);
}
BENCHMARK(BM_Ip4ReceiveDeliver)->Apply(ReceiveSizes);

//
// Reassembly: the three fragments of a 3000-byte datagram through the input checks, in order, last first (the
// order our own output path sends them in) and middle first, up to the whole datagram.
//
void Reassemble(benchmark::State &State, const std::vector<size_t> &Order, size_t Held = 0) {
  PetrelBench Bench(State);
  if (!Bench.Ok()) {
    return;
  }
  constexpr UINT32 Length = 3000;
  NetTest::IPV4_HEADER_SPEC Spec;
  Spec.Source = kPeer;
  Spec.Destination = kStation;
  Spec.Identification = 0x5151;
  // Incomplete datagrams that share the measured one's bucket, each lookup walking past all of them.
  const UINTN Bucket = Ip4ReassemblyBucket(kStation, kPeer, Spec.Identification, Spec.Protocol);
  for (UINT32 Id = 0; Id <= 0xFFFF && Bench.Service.ReassemblyTable.EntryCount < Held; Id++) {
    if (Id == Spec.Identification ||
        Ip4ReassemblyBucket(kStation, kPeer, static_cast<UINT16>(Id), Spec.Protocol) != Bucket) {
      continue;
    }
    NetTest::IPV4_HEADER_SPEC Other = Spec;
    Other.Identification = static_cast<UINT16>(Id);
    Other.MoreFragments = true;
    const BYTES Wire = NetTest::Ipv4Packet(Other, Bench::Payload(8));
    NET_BUFFER *Packet = NetBufferAllocate(static_cast<UINT32>(Wire.size()));
    if (Packet == nullptr) {
      State.SkipWithError("no memory for the held datagrams");
      return;
    }
    std::memcpy(NetBufferAllocateSpace(Packet, static_cast<UINT32>(Wire.size()), FALSE), Wire.data(), Wire.size());
    auto *Head = reinterpret_cast<EFI_IP4_HEADER *>(NetBufferByteAt(Packet, 0, nullptr));
    if (Ip4InputCheck(&Bench.Service, &Packet, Head, nullptr, 0, 0) != EFI_INVALID_PARAMETER || Packet != nullptr) {
      State.SkipWithError("a held fragment was not kept");
      return;
    }
  }
  if (Bench.Service.ReassemblyTable.EntryCount != Held) {
    State.SkipWithError("fewer datagrams held than asked for");
    return;
  }
  const BYTES Payload = Bench::Payload(Length);
  const std::vector<BYTES> Fragments = NetTest::Ipv4Fragments(Spec, Payload, kMaxPacket);
  if (Fragments.size() != Order.size()) {
    State.SkipWithError("not three fragments");
    return;
  }
  std::vector<BYTES> Buffers(Fragments);
  UINT64 Whole = 0;
  UINT64 Index = 0;
  Bench::CopiesReset();
  for (const BYTES &Buffer : Buffers) {
    Bench::CopiesWatch(Buffer.data(), Buffer.size());
  }
  for (auto _ : State) {
    NET_BUFFER *Datagram = nullptr;
    for (size_t Fragment : Order) {
      // As the link's receive builds it: over the frame's buffer, the largest header gathered.
      std::memcpy(Buffers[Fragment].data(), Fragments[Fragment].data(), Fragments[Fragment].size());
      NET_EXTERNAL_FRAGMENT Frame = {static_cast<UINT32>(Buffers[Fragment].size()), Buffers[Fragment].data()};
      NET_BUFFER *Packet = NetBufferFromFragments(&Frame, 1, 0, IP4_MAX_HEADLEN, KeepData, nullptr);
      if (Packet == nullptr) {
        break;
      }
      auto *Head = reinterpret_cast<EFI_IP4_HEADER *>(NetBufferByteAt(Packet, 0, nullptr));
      EFI_STATUS Status = Ip4InputCheck(&Bench.Service, &Packet, Head, nullptr, 0, 0);
      if (Status == EFI_SUCCESS) {
        Datagram = Packet;
      } else if (Packet != nullptr) {
        NetBufferRelease(Packet);
      }
    }
    if (Datagram == nullptr) {
      State.SkipWithError("the datagram was not reassembled");
      break;
    }
    Whole += Datagram->TotalSize == Length ? 1 : 0;
    if (Bench::CheckedIteration(Index++, State.max_iterations) && PacketBytes(Datagram) != Payload) {
      NetBufferRelease(Datagram);
      State.SkipWithError("the reassembled datagram does not carry the payload");
      break;
    }
    NetBufferRelease(Datagram);
  }
  Bench::CopiesReport(State);
  if (!State.error_occurred() && Whole != static_cast<UINT64>(State.iterations())) {
    State.SkipWithError("a reassembled datagram had the wrong length");
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * Length);
}

void BM_Ip4ReassembleInOrder(benchmark::State &State) { Reassemble(State, {0, 1, 2}); }
void BM_Ip4ReassembleLastFirst(benchmark::State &State) { Reassemble(State, {2, 1, 0}); }
void BM_Ip4ReassembleMiddleFirst(benchmark::State &State) { Reassemble(State, {1, 2, 0}); }
BENCHMARK(BM_Ip4ReassembleInOrder)->Apply(Bench::Repeated);
BENCHMARK(BM_Ip4ReassembleLastFirst)->Apply(Bench::Repeated);
BENCHMARK(BM_Ip4ReassembleMiddleFirst)->Apply(Bench::Repeated);
// The same, last first, behind a thousand incomplete datagrams in its bucket: about what the cap lets in at most.
void BM_Ip4ReassembleBehindHeld(benchmark::State &State) {
  Reassemble(State, {2, 1, 0}, static_cast<size_t>(State.range(0)));
}
BENCHMARK(BM_Ip4ReassembleBehindHeld)->Arg(0)->Arg(100)->Arg(1000)->Apply(Bench::Repeated);

//
// Route lookup in a table of a few hundred routes of mixed prefix lengths behind a default route.
//
constexpr UINT32 kRoutes = 300;

bool FillRoutes(IP4_ROUTING_TABLE *Table) {
  for (UINT32 Index = 0; Index < kRoutes; Index++) {
    const UINT32 Prefix = 12 + Index % 19; // /12 to /30
    const IP4_ADDR Mask = ~0u << (32 - Prefix);
    const IP4_ADDR Subnet = (Ip(172, 0, 0, 0) + Index * 0x00031337u) & Mask;
    const IP4_ADDR Gateway = Index % 3 == 0 ? 0 : Ip(10, 9, 0, static_cast<UINT8>(1 + Index % 200));
    EFI_STATUS Status = Ip4RouteAdd(Table, Subnet, Mask, Gateway);
    if (EFI_ERROR(Status) && Status != EFI_ACCESS_DENIED) {
      return false;
    }
  }
  return !EFI_ERROR(Ip4RouteAdd(Table, 0, 0, kPeer));
}

// Destinations spread over the routes' space (and past it, to the default route), PerBucket of them for each
// bucket of the cache, in turns over the buckets.
std::vector<IP4_ADDR> Destinations(size_t PerBucket) {
  std::vector<std::vector<IP4_ADDR>> Buckets(IP4_ROUTE_CACHE_BUCKETS);
  size_t Full = 0;
  UINT32 Seed = 0x2545F491;
  while (Full < Buckets.size()) {
    Seed = Seed * 1664525u + 1013904223u;
    const IP4_ADDR Destination = Ip(172, 0, 0, 0) + (Seed >> 8) % (kRoutes * 0x00031337u + 0x100000u);
    std::vector<IP4_ADDR> &Bucket = Buckets[Ip4RouteCacheHash(Destination, kStation)];
    if (Bucket.size() < PerBucket && std::find(Bucket.begin(), Bucket.end(), Destination) == Bucket.end()) {
      Bucket.push_back(Destination);
      Full += Bucket.size() == PerBucket ? 1 : 0;
    }
  }
  std::vector<IP4_ADDR> Out;
  for (size_t Turn = 0; Turn < PerBucket; Turn++) {
    for (const std::vector<IP4_ADDR> &Bucket : Buckets) {
      Out.push_back(Bucket[Turn]);
    }
  }
  return Out;
}

IP4_ROUTE_CACHE_LINE *Lookup(IP4_ROUTING_TABLE *Table, IP4_ADDR Destination) {
  IP4_ROUTE_CACHE_LINE *Line = Ip4RouteLookup(Table, Destination, kStation);
  if (Line != nullptr) {
    benchmark::DoNotOptimize(Line->NextHopAddress);
    Ip4RouteCacheLineRelease(Line);
  }
  return Line;
}

// Warm: one destination per bucket, each found in the cache. Cold: twice as many destinations per bucket as a
// bucket keeps lines, cycled, so that every lookup misses, resolves through the routes, caches its line and pushes
// out the oldest. Both start with the cache as one round of their destinations leaves it; a whole number of
// rounds (31 and 31 * 128 lookups) gives the same instruction count every time.
void RouteLookup(benchmark::State &State, size_t PerBucket) {
  Bench::HostedCore Core(State);
  if (!Core.Ok()) {
    return;
  }
  IP4_ROUTING_TABLE *Table = Ip4RouteTableCreate();
  if (Table == nullptr || !FillRoutes(Table)) {
    State.SkipWithError("no table");
  }
  const std::vector<IP4_ADDR> Targets = Destinations(PerBucket);
  for (IP4_ADDR Destination : Targets) {
    if (!State.error_occurred() && Lookup(Table, Destination) == nullptr) {
      State.SkipWithError("no route");
    }
  }
  size_t Next = 0;
  for (auto _ : State) {
    if (State.error_occurred() || Lookup(Table, Targets[Next]) == nullptr) {
      State.SkipWithError("no route");
      break;
    }
    Next = Next + 1 == Targets.size() ? 0 : Next + 1;
  }
  State.counters["routes"] = Table != nullptr ? Ip4RouteExportCount(Table, FALSE) : 0;
  if (Table != nullptr) {
    Ip4RouteTableRelease(Table);
  }
}

void BM_Ip4RouteLookupWarm(benchmark::State &State) { RouteLookup(State, 1); }
void BM_Ip4RouteLookupCold(benchmark::State &State) { RouteLookup(State, IP4_ROUTE_CACHE_MAX * 2); }
BENCHMARK(BM_Ip4RouteLookupWarm)->Apply(Bench::Repeated);
BENCHMARK(BM_Ip4RouteLookupCold)->Apply(Bench::Repeated);

} // namespace

BENCHMARK_MAIN();
