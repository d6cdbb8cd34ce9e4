// The IPv4 receive path from the frame on: header checks, options, reassembly, ICMP, IGMP and the delivery to
// the instances, over hand-made service, interface and child records on the hosted core (the unit tests' way).
// The input is a run of frames, so fragments of one datagram meet in the reassembly table; what the driver sends
// back (echo replies, fragmented when they are larger than the link takes, ICMP errors, IGMP reports) goes
// through the real output path to the stand-in link below, which checks every datagram: within the link's MTU,
// its header sum right and its length its own. Optionally an IPsec service sees every datagram both ways (passing,
// dropping, replacing its data or taking a tunnel off), a child routes through a table of its own that ICMP
// redirects may rewrite, and time passes in long steps (reassembly time-outs, IGMP report delays). After the last
// frame everything is given back as the driver's stop would, and any pool left over is a leak.
//
// Input: one byte of instance switches, one byte of harness switches, then frames, each [control][length, 2 bytes
// LE][bytes]. Control bits: 0-2 link flags, 3 post a receive token on every instance first, 4 hand the frame over
// in two blocks, 5 time passes after it, 6 the user gives back the oldest datagram it holds, 7 the link fails what
// was sent. Harness switches: bit 0 the harness makes the IPv4 header sum (and an unfragmented ICMP or IGMP
// message's sum) right, bit 1 time passes in 30-second steps instead of 2, bit 2 an IPsec service, bits 3-4 what
// it does (pass, drop, replace, tunnel), bit 5 the first child routes through a table of its own, bit 6 a link
// MTU of 576, bit 7 a fourth child: raw, promiscuous, every protocol, never timing out.
#include "FuzzCore.h"

#include "Ip4AddressRules.h"
#include "Ip4Driver.h"
#include "Ip4If.h"
#include "Ip4Igmp.h"
#include "Ip4Impl.h"
#include "Ip4Input.h"
#include "Ip4Route.h"
#include "Ip4ServiceRecords.h"
#include "IpSecTestService.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

// The driver module and the link module are not linked: the input is handed over directly, so the few things the
// receive path needs from them are here. IPsec is there when the input says so.
BOOLEAN Ip4IpSecAvailable = FALSE;
UINT16 Ip4Identification = 0x1000;

namespace {

struct SENT_FRAME {
  IP4_CHILD_INSTANCE *Instance;
  NET_BUFFER *Packet;
  IP4_FRAME_DONE CallBack;
  VOID *Context;
};
// Frames "on the wire" until the harness completes them, as a link's transmit completion would.
std::deque<SENT_FRAME> gOnTheLink;
// The largest datagram the link takes.
UINT32 gLinkMtu = 1500;

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

void CompleteSent(EFI_STATUS IoStatus) {
  while (!gOnTheLink.empty()) {
    SENT_FRAME Frame = gOnTheLink.front();
    gOnTheLink.pop_front();
    Frame.CallBack(Frame.Instance, Frame.Packet, IoStatus, 0, Frame.Context);
  }
}

} // namespace

EFI_STATUS Ip4LinkTransmit(IN IP4_LINK_INTERFACE *Interface, IN IP4_CHILD_INSTANCE *Instance OPTIONAL,
                           IN NET_BUFFER *Packet, IN IP4_ADDR NextHop, IN IP4_FRAME_DONE CallBack,
                           IN VOID *Context OPTIONAL) {
  if (Interface == nullptr || Packet == nullptr || CallBack == nullptr) {
    std::abort();
  }
  // A frame must be a whole, readable datagram that fits the link, with its header sum and length right.
  std::vector<UINT8> Bytes(Packet->TotalSize);
  if (!Bytes.empty()) {
    NetBufferCopyOut(Packet, 0, Packet->TotalSize, Bytes.data());
  }
  if (Bytes.size() < 20 || Bytes.size() > gLinkMtu || (Bytes[0] >> 4) != 4) {
    Fail("a datagram sent that the link does not take");
  }
  const UINT32 HeadLength = (Bytes[0] & 0x0F) * 4u;
  if (HeadLength < 20 || HeadLength > Bytes.size() || ((Bytes[2] << 8) | Bytes[3]) != Bytes.size() ||
      NetBlockChecksum(Bytes.data(), HeadLength) != 0xFFFF) {
    Fail("a datagram sent with a header that is not its own");
  }
  gOnTheLink.push_back({Instance, Packet, CallBack, Context});
  return EFI_SUCCESS;
}

EFI_STATUS Ip4LinkStartReceive(IN IP4_LINK_INTERFACE *Interface, IN IP4_CHILD_INSTANCE *Instance OPTIONAL,
                               IN IP4_FRAME_DONE CallBack, IN VOID *Context OPTIONAL) {
  return EFI_SUCCESS;
}

VOID Ip4LinkCancelPacketFrames(IN IP4_LINK_INTERFACE *Interface, IN NET_BUFFER *Packet, IN EFI_STATUS IoStatus) {
  std::deque<SENT_FRAME> Keep;
  std::deque<SENT_FRAME> Cancelled;
  for (const SENT_FRAME &Frame : gOnTheLink) {
    (Frame.Packet == Packet ? Cancelled : Keep).push_back(Frame);
  }
  gOnTheLink = Keep;
  for (const SENT_FRAME &Frame : Cancelled) {
    Frame.CallBack(Frame.Instance, Frame.Packet, IoStatus, 0, Frame.Context);
  }
}

VOID Ip4LinkFreePacketOnSent(IN IP4_CHILD_INSTANCE *Instance OPTIONAL, IN NET_BUFFER *Packet OPTIONAL,
                             IN EFI_STATUS IoStatus, IN UINT32 LinkFlag, IN VOID *Context OPTIONAL) {
  NetBufferRelease(Packet);
}

// The harness's instances never transmit, so they hold no transmit tokens to walk or age.
VOID Ip4TxTokensWalk(IN IP4_CHILD_INSTANCE *Instance, IN NET_ITEM_MAP_CALLBACK CallBack, IN VOID *Context OPTIONAL) {
  if (!NetItemMapIsEmpty(&Instance->TxTokens)) {
    std::abort();
  }
}
EFI_STATUS EFIAPI Ip4TxLifeTick(IN NET_ITEM_MAP *Map, IN NET_ITEM *Item, IN VOID *Context OPTIONAL) {
  std::abort();
}
// Only the IPsec path wraps a transmit datagram's fragments, and IPsec is absent.
VOID EFIAPI Ip4TxWrapFree(IN VOID *Arg) { std::abort(); }

namespace {

constexpr IP4_ADDR kStation = 0xC0A8010A;   // 192.168.1.10
constexpr IP4_ADDR kMask24 = 0xFFFFFF00;
constexpr IP4_ADDR kSecond = 0x0A000001;    // 10.0.0.1
constexpr IP4_ADDR kMask8 = 0xFF000000;
constexpr IP4_ADDR kGateway = 0xC0A80101;   // 192.168.1.1
constexpr IP4_ADDR kGroup = 0xE0010203;     // 224.1.2.3
constexpr UINT32 kMaxPacket = 1480;
constexpr UINT32 kSmallMaxPacket = 556;
constexpr IP4_ADDR kFar[] = {0x08080808, 0x01010101, 0xC6336401}; // off-link: routed through the gateway
constexpr size_t kMaxFrames = 64;
constexpr UINT8 kProtoIcmp = 1, kProtoIgmp = 2, kProtoTcp = 6, kProtoUdp = 17;

// The input's frame with the header sum made right, and an unfragmented ICMP or IGMP message's sum too.
void FixSums(std::vector<UINT8> &Frame) {
  if (Frame.size() < 20 || (Frame[0] >> 4) != 4) {
    return;
  }
  const size_t HeadLength = (Frame[0] & 0x0F) * 4u;
  if (HeadLength < 20 || HeadLength > Frame.size()) {
    return;
  }
  Frame[10] = Frame[11] = 0;
  UINT16 Sum = static_cast<UINT16>(~NetBlockChecksum(Frame.data(), static_cast<UINT32>(HeadLength)));
  std::memcpy(&Frame[10], &Sum, sizeof(Sum));
  const size_t Total = (Frame[2] << 8) | Frame[3];
  const bool Whole = (((Frame[6] << 8) | Frame[7]) & 0x3FFF) == 0;
  if (!Whole || (Frame[9] != kProtoIcmp && Frame[9] != kProtoIgmp) || Total > Frame.size() ||
      Total < HeadLength + 4) {
    return;
  }
  UINT8 *Message = Frame.data() + HeadLength;
  Message[2] = Message[3] = 0;
  Sum = static_cast<UINT16>(~NetBlockChecksum(Message, static_cast<UINT32>(Total - HeadLength)));
  std::memcpy(&Message[2], &Sum, sizeof(Sum));
}

struct TOKEN {
  EFI_IP4_COMPLETION_TOKEN Token{};
};

VOID EFIAPI TokenDone(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Token = static_cast<TOKEN *>(Context);
  if (Token->Token.Status == EFI_SUCCESS && Token->Token.Packet.RxData == nullptr) {
    std::abort();
  }
}

void InitChild(IP4_SERVICE_CONTEXT &Service, IP4_CHILD_INSTANCE &Child, IP4_LINK_INTERFACE &If) {
  Child.Signature = IP4_PROTOCOL_SIGNATURE;
  Child.State = Ip4InstanceConfigured;
  Child.Service = &Service;
  InsertTailList(&Service.Children, &Child.ListLink);
  NetItemMapInit(&Child.RxTokens);
  NetItemMapInit(&Child.TxTokens);
  InitializeListHead(&Child.Received);
  InitializeListHead(&Child.Delivered);
  EfiInitializeLock(&Child.RecycleLock, TPL_NOTIFY);
  Child.Interface = &If;
  InsertTailList(&If.IpInstances, &Child.AddressLink);
  const IP4_ADDR Station = HTONL(If.StationAddress);
  const IP4_ADDR Mask = HTONL(If.SubnetMask);
  CopyMem(&Child.ConfigData.StationAddress, &Station, sizeof(Station));
  CopyMem(&Child.ConfigData.SubnetMask, &Mask, sizeof(Mask));
  Child.ConfigData.TimeToLive = 64;
}

void ReleaseChild(IP4_CHILD_INSTANCE &Child) {
  // What the user still holds goes back through its recycle event, as a user would return it.
  while (!IsListEmpty(&Child.Delivered)) {
    IP4_RX_WRAP *Wrap = NET_LIST_HEAD(&Child.Delivered, IP4_RX_WRAP, ListLink);
    gBS->SignalEvent(Wrap->RxData.RecycleSignal);
  }
  while (!IsListEmpty(&Child.Received)) {
    NetBufferRelease(NET_LIST_USER_STRUCT(NetListTakeFirst(&Child.Received), NET_BUFFER, ListLink));
  }
  NetItemMapClean(&Child.RxTokens);
  NetItemMapClean(&Child.TxTokens);
  RemoveEntryList(&Child.AddressLink);
  RemoveEntryList(&Child.ListLink);
}

VOID EFIAPI FreeCopy(IN VOID *Arg) { FreePool(Arg); }

// The frame as the link hands it over: one block, or two external blocks split at Split.
NET_BUFFER *FrameOf(const UINT8 *Bytes, UINT32 Length, bool TwoBlocks, UINT32 Split) {
  if (!TwoBlocks || Length < 2) {
    NET_BUFFER *Packet = NetBufferAllocate(Length == 0 ? 1 : Length);
    if (Packet != nullptr && Length != 0) {
      CopyMem(NetBufferAllocateSpace(Packet, Length, FALSE), Bytes, Length);
    }
    return Packet;
  }
  auto *Copy = static_cast<UINT8 *>(AllocateCopyPool(Length, Bytes));
  if (Copy == nullptr) {
    return nullptr;
  }
  Split = 1 + Split % (Length - 1);
  NET_EXTERNAL_FRAGMENT Fragments[2] = {{Split, Copy}, {Length - Split, Copy + Split}};
  NET_BUFFER *Packet = NetBufferFromFragments(Fragments, 2, 0, 0, FreeCopy, Copy);
  if (Packet == nullptr) {
    FreePool(Copy);
  }
  return Packet;
}

void RecycleOldest(IP4_CHILD_INSTANCE *Children, size_t Count) {
  for (size_t Index = 0; Index < Count; Index++) {
    if (!IsListEmpty(&Children[Index].Delivered)) {
      IP4_RX_WRAP *Wrap = NET_LIST_HEAD(&Children[Index].Delivered, IP4_RX_WRAP, ListLink);
      gBS->SignalEvent(Wrap->RxData.RecycleSignal);
      return;
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  EFI_HANDLE IpSecHandle = nullptr;
  if (EFI_ERROR(DpcLibConstructor(CoreFirmwareImageHandle(), CoreSystemTable())) ||
      EFI_ERROR(IpSecTest::Install(&IpSecHandle))) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzCore::READER In{Data, Size};
  const FuzzCore::BALANCE Balance;
  const UINT8 Switches = In.Byte();
  const UINT8 Harness = In.Byte();

  IpSecTest::Reset();
  Ip4IpSecAvailable = (Harness & 0x04) != 0;
  static constexpr IpSecTest::MODE kModes[] = {IpSecTest::MODE::Pass, IpSecTest::MODE::Drop,
                                              IpSecTest::MODE::Replace, IpSecTest::MODE::Tunnel};
  IpSecTest::Service().Mode = kModes[(Harness >> 3) & 3];
  IpSecTest::Service().SplitAt = Switches & 0x1F;
  const UINT32 MaxPacket = (Harness & 0x40) != 0 ? kSmallMaxPacket : kMaxPacket;
  gLinkMtu = MaxPacket + 20;
  const int TickSeconds = (Harness & 0x02) != 0 ? 30 : 2;

  IP4_SERVICE_CONTEXT Service{};
  Ip4InitServiceRecord(Service);
  Ip4ReassemblyTableInit(&Service.ReassemblyTable);
  Service.ControllerHandle = reinterpret_cast<EFI_HANDLE>(&Service);
  Service.State = Ip4ServiceConfigured;
  Service.MaxPacketSize = MaxPacket;
  Service.BaseMaxPacketSize = MaxPacket;

  // The default interface, a second subnet, and one without an address that takes every datagram.
  IP4_LINK_INTERFACE Interfaces[3]{};
  Ip4InitInterfaceRecord(Service, Interfaces[0], kStation, kMask24);
  Ip4InitInterfaceRecord(Service, Interfaces[1], kSecond, kMask8);
  Ip4InitInterfaceRecord(Service, Interfaces[2], 0, 0);
  Service.DefaultInterface = &Interfaces[0];
  Service.DefaultRouteTable = Ip4RouteTableCreate();
  if (Service.DefaultRouteTable == nullptr) {
    std::abort();
  }
  Ip4RouteAdd(Service.DefaultRouteTable, kStation & kMask24, kMask24, 0);
  Ip4RouteAdd(Service.DefaultRouteTable, kSecond & kMask8, kMask8, 0);
  Ip4RouteAdd(Service.DefaultRouteTable, 0, 0, kGateway);

  // A group the raw instance joined, with the membership the IGMP module keeps for it.
  IP4_IGMP_GROUP Group{};
  Group.RefCnt = 1;
  Group.MulticastAddress = kGroup;
  InsertHeadList(&Service.IgmpState.GroupList, &Group.ListLink);
  UINT32 Joined = HTONL(kGroup);

  const size_t ChildCount = (Harness & 0x80) != 0 ? 4 : 3;
  IP4_CHILD_INSTANCE Children[4]{};
  InitChild(Service, Children[0], Interfaces[0]);
  Children[0].ConfigData.DefaultProtocol = kProtoUdp;
  Children[0].ConfigData.AcceptBroadcast = (Switches & 0x01) != 0;
  Children[0].ConfigData.AcceptIcmpErrors = (Switches & 0x02) != 0;
  Children[0].ConfigData.ReceiveTimeout = (Switches & 0x04) != 0 ? 2000000 : 0;
  InitChild(Service, Children[1], Interfaces[0]);
  Children[1].ConfigData.AcceptAnyProtocol = TRUE;
  Children[1].ConfigData.AcceptIcmpErrors = TRUE;
  Children[1].ConfigData.RawData = (Switches & 0x08) != 0;
  Children[1].ConfigData.AcceptBroadcast = (Switches & 0x10) != 0;
  Children[1].Groups = &Joined;
  Children[1].GroupCount = 1;
  InitChild(Service, Children[2], Interfaces[2]);
  Children[2].ConfigData.DefaultProtocol = static_cast<UINT8>(Switches & 0x20 ? kProtoIcmp : kProtoTcp);
  Children[2].ConfigData.AcceptPromiscuous = (Switches & 0x40) != 0;
  Children[2].ConfigData.AcceptAnyProtocol = (Switches & 0x80) != 0;
  if (ChildCount == 4) {
    InitChild(Service, Children[3], Interfaces[0]);
    Children[3].ConfigData.AcceptPromiscuous = TRUE;
    Children[3].ConfigData.AcceptAnyProtocol = TRUE;
    Children[3].ConfigData.AcceptIcmpErrors = TRUE;
    Children[3].ConfigData.AcceptBroadcast = TRUE;
    Children[3].ConfigData.RawData = TRUE;
    Children[3].ConfigData.ReceiveTimeout = 0;
  }
  // A child with its own table: routes to far addresses, looked up once so the cache holds lines that ICMP
  // redirects from the gateway may move to another router.
  IP4_ROUTING_TABLE *OwnTable = nullptr;
  if ((Harness & 0x20) != 0) {
    OwnTable = Ip4RouteTableCreate();
    if (OwnTable == nullptr) {
      std::abort();
    }
    Ip4RouteAdd(OwnTable, kStation & kMask24, kMask24, 0);
    Ip4RouteAdd(OwnTable, 0, 0, kGateway);
    for (IP4_ADDR Far : kFar) {
      IP4_ROUTE_CACHE_LINE *Line = Ip4RouteLookup(OwnTable, Far, kStation);
      if (Line == nullptr || Line->NextHopAddress != kGateway) {
        Fail("the child's table does not route through the gateway");
      }
      Ip4RouteCacheLineRelease(Line);
    }
    Children[0].RouteTable = OwnTable;
  }

  std::vector<TOKEN *> Tokens;
  for (size_t Frame = 0; Frame < kMaxFrames && In.Left() >= 3; Frame++) {
    const UINT8 Control = In.Byte();
    size_t Length = In.U16();
    const UINT8 *Bytes = In.Take(Length);

    if ((Control & 0x08) != 0) {
      for (size_t Index = 0; Index < ChildCount; Index++) {
        IP4_CHILD_INSTANCE &Child = Children[Index];
        auto *Token = new TOKEN;
        Token->Token.Status = EFI_NOT_READY;
        if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TokenDone, Token, &Token->Token.Event))) {
          std::abort();
        }
        Tokens.push_back(Token);
        if (EFI_ERROR(NetItemMapAppend(&Child.RxTokens, &Token->Token, nullptr))) {
          std::abort();
        }
        Ip4InstanceDeliver(&Child);
      }
    }

    std::vector<UINT8> Copy(Bytes, Bytes + Length);
    if ((Harness & 0x01) != 0) {
      FixSums(Copy);
    }
    NET_BUFFER *Packet = FrameOf(Copy.data(), static_cast<UINT32>(Length), (Control & 0x10) != 0, Control);
    if (Packet == nullptr) {
      std::abort();
    }
    Ip4InputFrame(nullptr, Packet, EFI_SUCCESS, Control & 0x07, &Service);
    NetDispatchDpc();
    CompleteSent((Control & 0x80) != 0 ? EFI_ABORTED : EFI_SUCCESS);

    if ((Control & 0x20) != 0) {
      // The driver's one-second timer that long: ageing, reassembly time-outs, and the reports that queries
      // scheduled.
      for (int Second = 0; Second < TickSeconds; Second++) {
        Ip4InputTick(&Service);
        Ip4IgmpTick(&Service);
        CompleteSent(EFI_SUCCESS);
      }
    }
    if ((Control & 0x40) != 0) {
      RecycleOldest(Children, ChildCount);
    }
    // A redirect may have moved a line of the child's own cache, only ever to a router on the child's subnet.
    for (IP4_ADDR Far : kFar) {
      IP4_ROUTE_CACHE_LINE *Line = OwnTable != nullptr ? Ip4RouteCacheFind(OwnTable, Far, kStation) : nullptr;
      if (Line != nullptr) {
        if (((Line->NextHopAddress ^ kStation) & kMask24) != 0) {
          Fail("a redirect to a router off the subnet was taken");
        }
        Ip4RouteCacheLineRelease(Line);
      }
    }

    // The bounds, and the counts they are kept with, hold after every frame.
    if (Service.ReassemblyTable.HeldBytes > IP4_REASSEMBLY_MAX_BYTES ||
        Service.ReassemblyTable.EntryCount != ListLength(&Service.ReassemblyTable.Age)) {
      std::abort();
    }
    for (size_t Index = 0; Index < ChildCount; Index++) {
      IP4_CHILD_INSTANCE &Child = Children[Index];
      if (Child.ReceivedCount != ListLength(&Child.Received) || Child.ReceivedCount > IP4_RECEIVED_QUEUE_MAX) {
        std::abort();
      }
    }
  }

  // The driver's stop: instances first, then what the service still holds.
  for (size_t Index = 0; Index < ChildCount; Index++) {
    ReleaseChild(Children[Index]);
  }
  for (TOKEN *Token : Tokens) {
    gBS->CloseEvent(Token->Token.Event);
    delete Token;
  }
  Ip4ReassemblyTableFlush(&Service.ReassemblyTable);
  CompleteSent(EFI_ABORTED);
  RemoveEntryList(&Group.ListLink);
  if (OwnTable != nullptr) {
    Ip4RouteTableRelease(OwnTable);
  }
  Ip4RouteTableRelease(Service.DefaultRouteTable);
  NetDispatchDpc();
  if (IpSecTest::Service().Outstanding != 0) {
    Fail("data IPsec replaced was not given back");
  }
  Balance.Check("the receive path");
  return 0;
}
