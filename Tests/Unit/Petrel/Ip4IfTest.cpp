// The link interface on the real core, over the platform's MNP and ARP on a virtual segment with a scripted
// peer: destination MACs, ARP wait queues and their outcomes, cancel, the receive, the station address and its
// ARP child, and completions that run later, once, at TPL_CALLBACK.
#include "Ip4Driver.h"
#include "Ip4If.h"
#include "Ip4LinkFixture.h"

#include <HostedBoard.h>

#include <Library/BaseLib.h>
#include <Library/DpcLib.h>
#include <Library/NetLib.h>
#include <NetFrames.h>
#include <ScriptedPeer.h>
#include <Uefi/Protocol/Arp.h>
#include <Uefi/Protocol/ManagedNetwork.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace NetTest;

namespace {

// UEFI timers count in units of 100 ns, so 10,000,000 of them make one second.
constexpr UINT64 ONE_SECOND = 10000000;
// The tests count on nothing answering ARP for this address: a frame sent to it stays in its wait
// queue until ARP gives up or the test cancels it.
constexpr IPV4 SILENT_IP = Ip(10, 9, 0, 77);

// UEFI has no call that reads the task priority level, but RaiseTPL returns the one it replaces.
// TPL_HIGH_LEVEL is the highest level, so the raise is legal from wherever a completion runs, and
// the level is put back at once.
EFI_TPL CurrentTpl() {
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

// One call of an IP4_FRAME_DONE.
struct DONE {
  IP4_CHILD_INSTANCE *Instance;
  // Null when a receive ended without a frame. For a transmit the reference is already dropped
  // when the test looks, so the pointer serves for comparison and must not be followed.
  NET_BUFFER *Packet;
  EFI_STATUS Status;
  UINT32 LinkFlag;
  VOID *Context;
  // Sampled inside the callback, because by the time the test reads the record the level has
  // changed back.
  EFI_TPL Tpl;
  BYTES Data;                // a received packet's bytes
  EFI_EVENT Recycle = nullptr; // and MNP's event that takes the frame back
};
// Both recorders append here, so the order of the entries is the order in which completions ran.
// Many tests clear it midway to count from zero again.
std::vector<DONE> gDone;

// Transmit completions: recorded, then the packet's reference dropped as a sender would.
VOID RecordSent(IN IP4_CHILD_INSTANCE *Instance, IN NET_BUFFER *Packet, IN EFI_STATUS IoStatus, IN UINT32 LinkFlag,
                IN VOID *Context) {
  // Data stays empty on purpose: TearDown takes a record with bytes as one whose packet it still
  // has to release, and this packet is released on the next line.
  gDone.push_back({Instance, Packet, IoStatus, LinkFlag, Context, CurrentTpl(), {}});
  NetBufferRelease(Packet);
}

// Receive completions: the packet is kept for the test, which releases it.
VOID RecordReceived(IN IP4_CHILD_INSTANCE *Instance, IN NET_BUFFER *Packet, IN EFI_STATUS IoStatus,
                    IN UINT32 LinkFlag, IN VOID *Context) {
  // The record starts without bytes and without a recycle event, and stays that way for a receive
  // that ended with no packet, such as a cancelled one.
  DONE Done = {Instance, Packet, IoStatus, LinkFlag, Context, CurrentTpl(), {}};
  if (Packet != nullptr) {
    // The bytes are copied out now, so a test can compare them whatever the packet's block layout
    // is and after the packet has gone.
    Done.Data.resize(Packet->TotalSize);
    NetBufferCopyOut(Packet, 0, Packet->TotalSize, Done.Data.data());
    // The link interface hands its receive request to the packet's vector as the free argument,
    // and this is the way back from a packet to MNP's receive data. If the interface passes
    // something else there, this cast must change with it.
    auto *Request = static_cast<IP4_FRAME_RX_REQUEST *>(Packet->Vector->FreeArg);
    // The event is saved while the packet still holds the request. After the release that path can
    // no longer be followed, and the event is what shows whether the frame went back.
    Done.Recycle = Request->LinkToken.Packet.RxData->RecycleEvent;
  }
  gDone.push_back(Done);
}

class Ip4IfTest : public Ip4LinkFixture {
protected:
  void SetUp() override {
    Ip4LinkFixture::SetUp();
    gDone.clear();
  }

  // Releases the received packets that a test left in the log. Both conditions matter: a null
  // packet is a receive that ended without a frame, and empty Data marks either a transmit,
  // already released by RecordSent, or a packet the test released itself. The base fixture comes
  // down last, because received packets still hold MNP's frames until then.
  void TearDown() override {
    for (DONE &Done : gDone) {
      if (Done.Packet != nullptr && Done.Data.size() != 0) {
        NetBufferRelease(Done.Packet);
      }
    }
    gDone.clear();
    Ip4LinkFixture::TearDown();
  }

  // A datagram-sized packet with recognisable bytes.
  static BYTES Datagram(IPV4 Destination, UINT8 Tag, size_t Extra = 0) {
    // With a 20-byte IP header and an 8-byte UDP header the smallest datagram is 20 + 8 + 8 = 36
    // bytes, and Extra adds to that. Tag fills the payload, so frames sent in one test can be told
    // apart.
    BYTES Payload(8 + Extra, Tag);
    IPV4_HEADER_SPEC Header;
    Header.Source = NIC_IP;
    Header.Destination = Destination;
    return Ipv4Packet(Header, UdpDatagram(NIC_IP, Destination, 9, 9, Payload));
  }
  // Builds a packet of one block that holds its own copy of the bytes, so a temporary may be
  // passed in. The caller owns the single reference: RecordSent drops it when the frame completes,
  // and the test has to drop it when the transmit is refused.
  static NET_BUFFER *PacketOf(const BYTES &Bytes) {
    NET_BUFFER *Packet = NetBufferAllocate(static_cast<UINT32>(Bytes.size()));
    // A new buffer has room but no data. FALSE takes the space at the tail, which makes TotalSize
    // equal to the number of bytes copied in.
    UINT8 *Space = NetBufferAllocateSpace(Packet, static_cast<UINT32>(Bytes.size()), FALSE);
    std::copy(Bytes.begin(), Bytes.end(), Space);
    return Packet;
  }

  std::vector<ETHERNET_VIEW> Ip4Heard() const { return Peer->HeardOfType(ETHER_TYPE_IP4); }
  // Counts from the last time the peer's log was cleared, so tests that look for new requests take
  // a count first and compare with it later.
  size_t ArpRequestsFor(IPV4 Target) const {
    size_t Count = 0;
    for (const ARP_VIEW &Request : Peer->ArpHeard(ARP_REQUEST)) {
      Count += Request.TargetIp == Target ? 1 : 0;
    }
    return Count;
  }

  // Stand-ins for two child instances: only their identity matters here.
  UINT8 InstanceA = 0, InstanceB = 0;
  // Each points at a single byte and not at a real child instance. That works as long as the link
  // interface stores, compares and hands back the pointer without reading through it.
  IP4_CHILD_INSTANCE *const ChildA = reinterpret_cast<IP4_CHILD_INSTANCE *>(&InstanceA);
  IP4_CHILD_INSTANCE *const ChildB = reinterpret_cast<IP4_CHILD_INSTANCE *>(&InstanceB);
};

//
// Creation and the station address.
//
TEST_F(Ip4IfTest, CreateReadsTheLinkAddressesAndRefusesWhatCannotServe) {
  IP4_LINK_INTERFACE *Interface = Ip4LinkCreate(Service.ManagedNetwork, Nic, FirmwareImage);
  ASSERT_NE(Interface, nullptr);
  EXPECT_EQ(Interface->Signature, IP4_INTERFACE_SIGNATURE);
  // The creator holds the first reference, so the one release below is also the last and frees the
  // interface.
  EXPECT_EQ(Interface->RefCnt, 1);
  EXPECT_FALSE(Interface->Configured);
  EXPECT_EQ(Interface->ArpProtocol, nullptr);
  EXPECT_EQ(Interface->ReceiveRequest, nullptr);
  EXPECT_EQ(MacOf(Interface->LinkAddress), NIC_MAC);
  EXPECT_EQ(MacOf(Interface->LinkBroadcast), BROADCAST_MAC);
  EXPECT_EQ(Interface->HwAddressSize, 6u);
  // The test links the interface into the service's list itself, and the release is expected to
  // unlink it. Without this step the check for an empty list afterwards would prove nothing.
  InsertTailList(&Service.Interfaces, &Interface->ListLink);
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&Service.Interfaces));

  EXPECT_EQ(Ip4LinkCreate(nullptr, Nic, FirmwareImage), nullptr);
  // An MNP child that was never configured has no mode to give.
  EFI_HANDLE Unconfigured = nullptr;
  // ServiceBinding creates the child without configuring it, which is the state the refusal below
  // needs.
  ASSERT_EQ(NetServiceChildCreate(Nic, FirmwareImage, &gEfiManagedNetworkServiceBindingProtocolGuid, &Unconfigured),
            EFI_SUCCESS);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Unconfigured, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp)),
            EFI_SUCCESS);
  EXPECT_EQ(Ip4LinkCreate(Mnp, Nic, FirmwareImage), nullptr);
  EXPECT_EQ(NetServiceChildDestroy(Nic, FirmwareImage, &gEfiManagedNetworkServiceBindingProtocolGuid, Unconfigured),
            EFI_SUCCESS);
}

TEST_F(Ip4IfTest, StationAddressSetsTheBroadcastsAndAnArpChildOpenedByDriver) {
  const struct {
    IPV4 Address, Mask, SubnetBroadcast, ClassBroadcast;
  } Cases[] = {
      {Ip(10, 1, 2, 3), Ip(255, 0, 0, 0), Ip(10, 255, 255, 255), Ip(10, 255, 255, 255)},
      {Ip(10, 1, 2, 3), MASK_24, Ip(10, 1, 2, 255), Ip(10, 255, 255, 255)},
      {Ip(172, 16, 5, 4), MASK_24, Ip(172, 16, 5, 255), Ip(172, 16, 255, 255)},
      {Ip(192, 168, 1, 10), Ip(255, 255, 255, 252), Ip(192, 168, 1, 11), Ip(192, 168, 1, 255)},
      // A mask shorter than the class's: both broadcasts are the subnet's.
      {Ip(192, 168, 1, 10), Ip(255, 255, 0, 0), Ip(192, 168, 255, 255), Ip(192, 168, 255, 255)},
      {0, 0, Ip(255, 255, 255, 255), Ip(255, 255, 255, 255)},
  };
  // One interface goes through all the cases, so from the second case on each round also checks
  // that an address already set is replaced.
  IP4_LINK_INTERFACE *Interface = Ip4LinkCreate(Service.ManagedNetwork, Nic, FirmwareImage);
  ASSERT_NE(Interface, nullptr);
  for (const auto &Case : Cases) {
    SCOPED_TRACE(IpText(Case.Address) + "/" + IpText(Case.Mask));
    // Null in the first round, when no address has been set yet. Later it is the child of the
    // previous address, which must be gone after the change.
    EFI_HANDLE OldChild = Interface->ArpChild;
    ASSERT_EQ(Ip4LinkSetStationAddress(Interface, Case.Address, Case.Mask), EFI_SUCCESS);
    EXPECT_TRUE(Interface->Configured);
    EXPECT_EQ(Interface->StationAddress, Case.Address);
    EXPECT_EQ(Interface->SubnetMask, Case.Mask);
    EXPECT_EQ(Interface->SubnetBroadcast, Case.SubnetBroadcast);
    EXPECT_EQ(Interface->ClassBroadcast, Case.ClassBroadcast);
    if (OldChild != nullptr) {
      VOID *Gone = nullptr;
      EXPECT_NE(Bs->HandleProtocol(OldChild, &gEfiArpProtocolGuid, &Gone), EFI_SUCCESS) << "old child kept";
    }
    // The zero address comes last, right after a real one, so this also shows that the old ARP
    // child is dropped and no new one takes its place.
    if (Case.Address == 0) {
      EXPECT_EQ(Interface->ArpChild, nullptr);
      EXPECT_EQ(Interface->ArpProtocol, nullptr);
      continue;
    }
    ASSERT_NE(Interface->ArpChild, nullptr);
    ASSERT_NE(Interface->ArpProtocol, nullptr);
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    // The firmware allocates the array of entries and the caller frees it, which is done below
    // once the entries are counted.
    ASSERT_EQ(Bs->OpenProtocolInformation(Interface->ArpChild, &gEfiArpProtocolGuid, &Entries, &Count), EFI_SUCCESS);
    UINTN ByDriver = 0;
    for (UINTN Index = 0; Index < Count; Index++) {
      // An entry counts when all three match: opened BY_DRIVER, by this image, for this
      // controller. The ARP child must have exactly one such opener.
      ByDriver += (Entries[Index].Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER &&
                   Entries[Index].AgentHandle == FirmwareImage && Entries[Index].ControllerHandle == Nic)
                      ? 1
                      : 0;
    }
    Bs->FreePool(Entries);
    EXPECT_EQ(ByDriver, 1u);
    // The ARP child answers for the new address, so it was configured with it in network order.
    Peer->Clear();
    // The request travels the other way here: the peer asks and the station must answer. The tick
    // that follows lets MNP poll the frame in and ARP reply to it.
    Peer->SendArpRequest(Case.Address);
    Advance(MNP_TICK);
    std::vector<ARP_VIEW> Replies = Peer->ArpHeard(ARP_REPLY);
    ASSERT_EQ(Replies.size(), 1u);
    EXPECT_EQ(Replies[0].SenderIp, Case.Address);
  }
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
}

//
// Transmit.
//
TEST_F(Ip4IfTest, BroadcastAndMulticastLeaveWithoutArpAndCompleteLaterAtCallback) {
  const struct {
    const char *Name;
    IPV4 Station, NextHop;
    MAC Destination;
  } Cases[] = {
      {"broadcast", NIC_IP, Ip(255, 255, 255, 255), BROADCAST_MAC},
      {"broadcast without an address", 0, Ip(255, 255, 255, 255), BROADCAST_MAC},
      {"multicast", NIC_IP, Ip(224, 0, 0, 251), {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}},
      {"multicast, high bit of the group dropped", NIC_IP, Ip(239, 129, 2, 3), {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}},
      {"multicast without an address", 0, Ip(224, 0, 0, 22), {0x01, 0x00, 0x5E, 0x00, 0x00, 0x16}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A station of 0 is paired with a mask of 0, the same pair the address test uses for an
    // interface without an address.
    IP4_LINK_INTERFACE *Interface = AddInterface(Case.Station, Case.Station == 0 ? 0 : MASK_24);
    ASSERT_NE(Interface, nullptr);
    Peer->Clear();
    gDone.clear();
    BYTES Bytes = Datagram(Case.NextHop, 0x5A);
    NET_BUFFER *Packet = PacketOf(Bytes);
    int Context = 0;
    ASSERT_EQ(Ip4LinkTransmit(Interface, ChildA, Packet, Case.NextHop, RecordSent, &Context), EFI_SUCCESS);
    // The frame is already on the wire at this point, but its completion waits as a deferred
    // procedure call. A sender can therefore finish its own bookkeeping before the callback runs.
    EXPECT_TRUE(gDone.empty()) << "completed inside the call";
    EXPECT_TRUE(Peer->HeardOfType(ETHER_TYPE_ARP).empty());
    std::vector<ETHERNET_VIEW> Frames = Ip4Heard();
    ASSERT_EQ(Frames.size(), 1u);
    EXPECT_EQ(Frames[0].Destination, Case.Destination);
    EXPECT_EQ(Frames[0].Source, NIC_MAC);
    EXPECT_EQ(Frames[0].Payload, Bytes);
    // A sent frame stays on this list until its completion has run, not just until MNP has
    // transmitted it.
    EXPECT_EQ(ListLength(&Interface->SentFrames), 1u);

    // Runs the queued deferred calls, among them the completion of this frame.
    NetDispatchDpc();
    ASSERT_EQ(gDone.size(), 1u);
    EXPECT_EQ(gDone[0].Instance, ChildA);
    EXPECT_EQ(gDone[0].Packet, Packet);
    EXPECT_EQ(gDone[0].Status, EFI_SUCCESS);
    EXPECT_EQ(gDone[0].LinkFlag, 0u);
    EXPECT_EQ(gDone[0].Context, &Context);
    EXPECT_EQ(gDone[0].Tpl, TPL_CALLBACK);
    EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
    // Gives the timers one more round, in which a completion left queued or signalled twice would
    // show up.
    Advance(MNP_TICK);
    EXPECT_EQ(gDone.size(), 1u) << "completed twice";
    EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
  }
}

// The test's own vectors back the packet; its release leaves them alone.
VOID EFIAPI KeepBlocks(IN VOID *) {}

TEST_F(Ip4IfTest, APacketOfSeveralBlocksLeavesAsOneFrame) {
  IP4_LINK_INTERFACE *Interface = AddInterface();
  ASSERT_NE(Interface, nullptr);
  // The datagram is 20 + 8 + 108 = 136 bytes, which splits into a header of 20 and a tail of 116.
  BYTES Header = Datagram(Ip(255, 255, 255, 255), 0x11, 100);
  // The tail has to be copied before the header vector is cut to 20 bytes, or its bytes would be
  // lost.
  BYTES Tail(Header.begin() + 20, Header.end());
  Header.resize(20);
  NET_EXTERNAL_FRAGMENT Fragments[] = {{static_cast<UINT32>(Header.size()), Header.data()},
                                       {static_cast<UINT32>(Tail.size()), Tail.data()}};
  // The packet refers to the two vectors instead of copying them, so they must not be resized or
  // destroyed before the frame completes.
  NET_BUFFER *Packet = NetBufferFromFragments(Fragments, 2, 0, 0, KeepBlocks, nullptr);
  ASSERT_NE(Packet, nullptr);
  // Two blocks are the point of the test. Were the fragments merged into one, the transmit would
  // not have to gather anything.
  ASSERT_EQ(Packet->BlockOpNum, 2u);
  ASSERT_EQ(Ip4LinkTransmit(Interface, nullptr, Packet, Ip(255, 255, 255, 255), RecordSent, nullptr), EFI_SUCCESS);
  std::vector<ETHERNET_VIEW> Frames = Ip4Heard();
  ASSERT_EQ(Frames.size(), 1u);
  BYTES Whole = Header;
  Whole.insert(Whole.end(), Tail.begin(), Tail.end());
  EXPECT_EQ(Frames[0].Payload, Whole);
  NetDispatchDpc();
  EXPECT_EQ(gDone.size(), 1u);
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
}

TEST_F(Ip4IfTest, UnicastWaitsOnOneQueuePerNextHopAndLeavesAfterTheReply) {
  IP4_LINK_INTERFACE *Interface = AddInterface();
  ASSERT_NE(Interface, nullptr);
  BYTES First = Datagram(PEER_IP, 1), Second = Datagram(PEER_IP, 2);
  NET_BUFFER *FirstPacket = PacketOf(First);
  NET_BUFFER *SecondPacket = PacketOf(Second);
  // The first frame to an unknown next hop creates the wait queue and makes ARP ask. The second
  // one, from another child, joins that queue and sends no request of its own, so the count below
  // stays at 1.
  ASSERT_EQ(Ip4LinkTransmit(Interface, ChildA, FirstPacket, PEER_IP, RecordSent, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkTransmit(Interface, ChildB, SecondPacket, PEER_IP, RecordSent, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ArpRequestsFor(PEER_IP), 1u);
  ASSERT_EQ(ListLength(&Interface->ArpQues), 1u);
  auto *Queue = NET_LIST_HEAD(&Interface->ArpQues, IP4_ARP_WAIT_QUEUE, ListLink);
  // The queue keeps the next hop in network byte order, while the callers of Ip4LinkTransmit pass
  // it in host order.
  EXPECT_EQ(Queue->TargetAddress, HTONL(PEER_IP));
  EXPECT_EQ(ListLength(&Queue->PendingFrames), 2u);
  EXPECT_TRUE(Ip4Heard().empty());
  // No reply has been polled in yet, so running the deferred calls must complete neither frame.
  NetDispatchDpc();
  EXPECT_TRUE(gDone.empty());

  // The peer's reply arrives with the next poll; the frames leave in the order they came.
  Advance(MNP_TICK);
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  std::vector<ETHERNET_VIEW> Frames = Ip4Heard();
  ASSERT_EQ(Frames.size(), 2u);
  EXPECT_EQ(Frames[0].Destination, PEER_MAC);
  EXPECT_EQ(Frames[0].Payload, First);
  EXPECT_EQ(Frames[1].Destination, PEER_MAC);
  EXPECT_EQ(Frames[1].Payload, Second);
  // Sending a waiting frame queues its completion like any other, so the deferred calls are run
  // before the records are counted.
  NetDispatchDpc();
  ASSERT_EQ(gDone.size(), 2u);
  EXPECT_EQ(gDone[0].Packet, FirstPacket);
  EXPECT_EQ(gDone[0].Instance, ChildA);
  EXPECT_EQ(gDone[1].Packet, SecondPacket);
  EXPECT_EQ(gDone[1].Instance, ChildB);
  for (const DONE &Done : gDone) {
    EXPECT_EQ(Done.Status, EFI_SUCCESS);
    EXPECT_EQ(Done.Tpl, TPL_CALLBACK);
  }

  // Now the cache answers: no queue, no new request.
  gDone.clear();
  // The mapping is known by now, so the frame leaves inside the call. The peer's log was not
  // cleared, which is why three IP frames are expected and still one ARP request.
  ASSERT_EQ(Ip4LinkTransmit(Interface, nullptr, PacketOf(First), PEER_IP, RecordSent, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  EXPECT_EQ(Ip4Heard().size(), 3u);
  EXPECT_EQ(ArpRequestsFor(PEER_IP), 1u);
  NetDispatchDpc();
  EXPECT_EQ(gDone.size(), 1u);
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
}

TEST_F(Ip4IfTest, WhenArpGivesUpEveryWaitingFrameCompletesWithNoMappingInOrder) {
  IP4_LINK_INTERFACE *Interface = AddInterface();
  ASSERT_NE(Interface, nullptr);
  std::vector<NET_BUFFER *> Packets;
  // Three frames to the same silent address share one queue. Their tags differ, and the packet
  // pointers are kept so the order of completion can be checked.
  for (UINT8 Tag = 1; Tag <= 3; Tag++) {
    Packets.push_back(PacketOf(Datagram(SILENT_IP, Tag)));
    ASSERT_EQ(Ip4LinkTransmit(Interface, nullptr, Packets.back(), SILENT_IP, RecordSent, nullptr), EFI_SUCCESS);
  }
  // A second next hop has a queue of its own and is answered.
  NET_BUFFER *Answered = PacketOf(Datagram(PEER_IP, 9));
  ASSERT_EQ(Ip4LinkTransmit(Interface, nullptr, Answered, PEER_IP, RecordSent, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ListLength(&Interface->ArpQues), 2u);
  // One tick is enough for the peer's reply but far too short for ARP to give up on the silent
  // address, so one queue goes and the other remains.
  Advance(MNP_TICK);
  ASSERT_EQ(gDone.size(), 1u);
  EXPECT_EQ(gDone[0].Packet, Answered);
  EXPECT_EQ(ListLength(&Interface->ArpQues), 1u);

  gDone.clear();
  // Long enough for ARP to use up its retries on the silent address. Its failure then completes
  // the whole queue, in the order the frames were sent.
  Advance(5 * ONE_SECOND);
  ASSERT_EQ(gDone.size(), 3u);
  for (size_t Index = 0; Index < 3; Index++) {
    EXPECT_EQ(gDone[Index].Packet, Packets[Index]);
    EXPECT_EQ(gDone[Index].Status, EFI_NO_MAPPING);
    EXPECT_EQ(gDone[Index].Tpl, TPL_CALLBACK);
  }
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  // The single IP frame on the wire is the answered one; a frame without a mapping must not be
  // sent.
  EXPECT_EQ(Ip4Heard().size(), 1u);
  // A second wait of the same length shows that no retry or late event completes the frames again.
  Advance(5 * ONE_SECOND);
  EXPECT_EQ(gDone.size(), 3u);
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
}

TEST_F(Ip4IfTest, PastTheMostNextHopsTheOneAskedAboutLongestAgoGivesWay) {
  IP4_LINK_INTERFACE *Interface = AddInterface();
  ASSERT_NE(Interface, nullptr);
  // The number of next hops past the limit, and so also the number of queues that must give way.
  constexpr size_t Extra = 3;
  // Gives each index its own silent next hop, starting at 10.9.0.100. The last byte must stay
  // below 256 or two indexes would share a queue, which limits how far IP4_ARP_QUEUE_MAX can grow
  // before this needs changing.
  auto Silent = [](size_t Index) { return Ip(10, 9, 0, static_cast<UINT8>(100 + Index)); };
  std::vector<NET_BUFFER *> Packets;
  for (size_t Index = 0; Index < IP4_ARP_QUEUE_MAX + Extra; Index++) {
    Packets.push_back(PacketOf(Datagram(Silent(Index), static_cast<UINT8>(Index))));
    ASSERT_EQ(Ip4LinkTransmit(Interface, nullptr, Packets.back(), Silent(Index), RecordSent, nullptr), EFI_SUCCESS);
    // Checked after every send, so the limit holds at each step and not just at the end.
    ASSERT_LE(ListLength(&Interface->ArpQues), IP4_ARP_QUEUE_MAX);
  }
  // The first ones went, oldest first, as frames there was no room for.
  ASSERT_EQ(gDone.size(), Extra);
  // No deferred call is dispatched before these checks: an evicted frame completes inside the
  // transmit that pushed it out. Index 0 goes first because its queue is the oldest.
  for (size_t Index = 0; Index < Extra; Index++) {
    EXPECT_EQ(gDone[Index].Packet, Packets[Index]);
    EXPECT_EQ(gDone[Index].Status, EFI_OUT_OF_RESOURCES);
  }
  EXPECT_EQ(Interface->ArpDropped, Extra);
  EXPECT_EQ(ListLength(&Interface->ArpQues), IP4_ARP_QUEUE_MAX);

  // ARP goes on asking about the others only.
  const size_t AskedDropped = ArpRequestsFor(Silent(0));
  const size_t AskedKept = ArpRequestsFor(Silent(Extra));
  // The wait covers one retry by ARP without exhausting its attempts. The kept address must be
  // asked about again and the evicted one must not, which shows that eviction also cancels the ARP
  // request.
  Advance(ONE_SECOND + MNP_TICK);
  EXPECT_EQ(ArpRequestsFor(Silent(0)), AskedDropped);
  EXPECT_GT(ArpRequestsFor(Silent(Extra)), AskedKept);

  // The others end as ARP gives up, each once.
  Advance(5 * ONE_SECOND);
  ASSERT_EQ(gDone.size(), IP4_ARP_QUEUE_MAX + Extra);
  // The first Extra records are the evicted frames checked above, so the check for EFI_NO_MAPPING
  // starts after them.
  for (size_t Index = Extra; Index < gDone.size(); Index++) {
    EXPECT_EQ(gDone[Index].Status, EFI_NO_MAPPING);
  }
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
}

TEST_F(Ip4IfTest, AFullWaitQueueGivesUpItsOldestDatagramWhole) {
  IP4_LINK_INTERFACE *Interface = AddInterface();
  ASSERT_NE(Interface, nullptr);
  // The oldest datagram is in two frames: its head and a fragment naming it.
  NET_BUFFER *Parent = PacketOf(Datagram(SILENT_IP, 1));
  NET_BUFFER *Fragment = PacketOf(Datagram(SILENT_IP, 2));
  // The fragment is queued before its parent and names it through the context. Dropping the head
  // frame alone would leave the parent waiting, so the eviction has to search the rest of the
  // queue as well.
  ASSERT_EQ(Ip4LinkTransmit(Interface, ChildA, Fragment, SILENT_IP, RecordSent, Parent), EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkTransmit(Interface, ChildA, Parent, SILENT_IP, RecordSent, nullptr), EFI_SUCCESS);
  std::vector<NET_BUFFER *> Later;
  // Starts at 2 because the fragment and its parent already take two places, which leaves the
  // queue exactly full after the loop.
  for (size_t Index = 2; Index < IP4_ARP_QUEUE_FRAMES_MAX; Index++) {
    Later.push_back(PacketOf(Datagram(SILENT_IP, static_cast<UINT8>(Index))));
    ASSERT_EQ(Ip4LinkTransmit(Interface, ChildB, Later.back(), SILENT_IP, RecordSent, nullptr), EFI_SUCCESS);
  }
  auto *Queue = NET_LIST_HEAD(&Interface->ArpQues, IP4_ARP_WAIT_QUEUE, ListLink);
  ASSERT_EQ(ListLength(&Queue->PendingFrames), IP4_ARP_QUEUE_FRAMES_MAX);
  EXPECT_TRUE(gDone.empty());

  // One more: both frames of the oldest datagram go, in queue order.
  NET_BUFFER *Newest = PacketOf(Datagram(SILENT_IP, 0xEE));
  // The evicted frames complete inside this call, so the records are there without a dispatch.
  ASSERT_EQ(Ip4LinkTransmit(Interface, ChildB, Newest, SILENT_IP, RecordSent, nullptr), EFI_SUCCESS);
  ASSERT_EQ(gDone.size(), 2u);
  EXPECT_EQ(gDone[0].Packet, Fragment);
  EXPECT_EQ(gDone[1].Packet, Parent);
  EXPECT_EQ(gDone[0].Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gDone[1].Status, EFI_OUT_OF_RESOURCES);
  // Two frames went and one came in: the limit - 2 + 1 leaves one place free.
  EXPECT_EQ(ListLength(&Queue->PendingFrames), IP4_ARP_QUEUE_FRAMES_MAX - 1);
  EXPECT_EQ(Interface->ArpDropped, 2u);
  // With no selector each frame on the interface is taken. The emptied queue itself is expected
  // off the list once the deferred calls have run.
  Ip4LinkCancelFrames(Interface, EFI_ABORTED, nullptr, nullptr);
  NetDispatchDpc();
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));

  // A datagram that fills a queue alone gets no room from itself: the frame past it is refused, uncompleted.
  gDone.clear();
  // This packet is never sent. It stands as the context of the frames below and makes them
  // fragments of one datagram, which is why the test releases it itself.
  NET_BUFFER *Big = PacketOf(Datagram(SILENT_IP, 0x40));
  for (size_t Index = 0; Index < IP4_ARP_QUEUE_FRAMES_MAX; Index++) {
    ASSERT_EQ(Ip4LinkTransmit(Interface, ChildA, PacketOf(Datagram(SILENT_IP, 0x41)), SILENT_IP, RecordSent, Big),
              EFI_SUCCESS);
  }
  NET_BUFFER *Refused = PacketOf(Datagram(SILENT_IP, 0x42));
  // The oldest datagram in the queue is the one this frame belongs to. Evicting it to make room
  // would leave a fragment of a datagram already given up, so the new frame is refused instead.
  EXPECT_EQ(Ip4LinkTransmit(Interface, ChildA, Refused, SILENT_IP, RecordSent, Big), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(gDone.empty());
  // A refused transmit leaves the reference with the caller, and no completion will drop it.
  NetBufferRelease(Refused);
  // Matches the frames by their context, since Big itself is not in the queue. They complete
  // inside the call.
  Ip4LinkCancelPacketFrames(Interface, Big, EFI_ABORTED);
  EXPECT_EQ(gDone.size(), IP4_ARP_QUEUE_FRAMES_MAX);
  NetBufferRelease(Big);
  NetDispatchDpc();
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
}

TEST_F(Ip4IfTest, SynchronousFailuresAreReturnedAndNeverCompleted) {
  // Without an address the interface has no ARP child, so a unicast next hop cannot be resolved,
  // and the transmit fails before a queue is made or a request sent.
  IP4_LINK_INTERFACE *NoAddress = AddInterface(0, 0);
  IP4_LINK_INTERFACE *Interface = AddInterface();
  ASSERT_NE(NoAddress, nullptr);
  ASSERT_NE(Interface, nullptr);
  NET_BUFFER *Packet = PacketOf(Datagram(PEER_IP, 1));
  EXPECT_EQ(Ip4LinkTransmit(NoAddress, nullptr, Packet, PEER_IP, RecordSent, nullptr), EFI_NO_MAPPING);
  EXPECT_TRUE(IsListEmpty(&NoAddress->ArpQues));
  EXPECT_TRUE(Peer->HeardOfType(ETHER_TYPE_ARP).empty());

  // MNP refuses a frame above the link MTU; a frame already handed over stays as it was.
  NET_BUFFER *Queued = PacketOf(Datagram(Ip(255, 255, 255, 255), 2));
  ASSERT_EQ(Ip4LinkTransmit(Interface, nullptr, Queued, Ip(255, 255, 255, 255), RecordSent, nullptr), EFI_SUCCESS);
  // Remembers the one list entry, so the checks below can show that the failed transmit left the
  // links of the list exactly as they were.
  LIST_ENTRY *Before = Interface->SentFrames.ForwardLink;
  // The datagram is 20 + 8 + 8 + 1600 = 1636 bytes, more than the 1500 an Ethernet frame carries.
  NET_BUFFER *Oversized = PacketOf(Datagram(Ip(255, 255, 255, 255), 3, 1600));
  EXPECT_EQ(Ip4LinkTransmit(Interface, nullptr, Oversized, Ip(255, 255, 255, 255), RecordSent, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(ListLength(&Interface->SentFrames), 1u);
  EXPECT_EQ(Interface->SentFrames.ForwardLink, Before);
  EXPECT_EQ(Before->ForwardLink, &Interface->SentFrames);
  NetDispatchDpc();
  ASSERT_EQ(gDone.size(), 1u);
  EXPECT_EQ(gDone[0].Packet, Queued);

  // After the frame was accepted the same refusal reaches the completion.
  gDone.clear();
  // The earlier refusal left the reference with the test, so the same packet can be sent again.
  // The peer's address is not resolved yet, so the frame is accepted into a wait queue without MNP
  // having seen its size.
  ASSERT_EQ(Ip4LinkTransmit(Interface, nullptr, Oversized, PEER_IP, RecordSent, nullptr), EFI_SUCCESS);
  // The ARP reply arrives, the frame is handed to MNP and refused. The transmit returned success
  // long ago, so the error can reach the sender through the completion alone, which this time also
  // drops the reference.
  Advance(MNP_TICK);
  ASSERT_EQ(gDone.size(), 1u);
  EXPECT_EQ(gDone[0].Packet, Oversized);
  EXPECT_EQ(gDone[0].Status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));

  // Refused at the start and not sent again, so its reference still belongs to the test. Oversized
  // was released by its completion and must not be released here.
  NetBufferRelease(Packet);
  EXPECT_EQ(Ip4LinkRelease(NoAddress, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
}

TEST_F(Ip4IfTest, AStoppedMnpRefusesTheReceiveAndTheGroupMapping) {
  IP4_LINK_INTERFACE *Interface = AddInterface();
  ASSERT_NE(Interface, nullptr);
  // Configuring with null resets the MNP instance, so its later calls return EFI_NOT_STARTED.
  ASSERT_EQ(Service.ManagedNetwork->Configure(Service.ManagedNetwork, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordReceived, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Interface->ReceiveRequest, nullptr);
  NET_BUFFER *Packet = PacketOf(Datagram(Ip(224, 0, 0, 1), 1));
  // A group address has to be mapped to a MAC by MNP, so this fails before there is a frame to
  // send.
  EXPECT_EQ(Ip4LinkTransmit(Interface, nullptr, Packet, Ip(224, 0, 0, 1), RecordSent, nullptr), EFI_NOT_STARTED);
  // The broadcast MAC is known without asking MNP, so this refusal comes from the transmit itself,
  // and the frame must come off SentFrames again. The packet can be reused because the first
  // refusal left it with the caller.
  EXPECT_EQ(Ip4LinkTransmit(Interface, nullptr, Packet, Ip(255, 255, 255, 255), RecordSent, nullptr),
            EFI_NOT_STARTED);
  EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
  NetDispatchDpc();
  EXPECT_TRUE(gDone.empty());
  NetBufferRelease(Packet);
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
}

// Every allocation setting an address, sending or arming the receive takes may fail: the call then returns the
// error, nothing of it stays queued or allocated, its completion never runs and Configured is what it was.
TEST_F(Ip4IfTest, ShortMemoryRefusesTheCallAndLeavesTheInterfaceAsItWas) {
  for (const bool WasConfigured : {false, true}) {
    // The failure moves one allocation further each round, until the call no longer reaches it. The firmware's
    // own tables grow on the first failures of a kind, so the pool is counted on the second pass only.
    for (const bool CountPool : {false, true}) {
      for (UINTN Skip = 0;; Skip++) {
        SCOPED_TRACE(std::string(WasConfigured ? "address changed" : "first address") + " after " +
                     std::to_string(Skip));
        // Taken before the interface is created, so the comparison after the release covers the
        // interface as well as the address change.
        const UINTN Pool = HostedPoolOutstanding();
        // With WasConfigured the interface already has PEER_IP as its address, so the call under
        // test has an old ARP child to replace.
        IP4_LINK_INTERFACE *Interface = AddInterface(PEER_IP, MASK_24, WasConfigured);
        ASSERT_NE(Interface, nullptr);
        const UINTN Before = HostedPoolRequests();
        // Lets Skip allocations succeed and fails the one after them. It is armed after the
        // interface exists, so the failure falls inside the call under test.
        HostedFailPoolAllocationAfter(Skip);
        const EFI_STATUS Status = Ip4LinkSetStationAddress(Interface, NIC_IP, MASK_24);
        HostedFailPoolAllocations(0);
        // The failure was reached if the call asked for more than Skip allocations. With Skip = 2,
        // a third request is the one that fails, while a call that makes just two gets through.
        const bool Failed = HostedPoolRequests() - Before > Skip;
        if (Failed) {
          EXPECT_TRUE(EFI_ERROR(Status)) << "succeeded although an allocation failed";
          // After a failed change Configured stays TRUE although the ARP child and protocol are
          // null, because the old child is gone by then. Code that needs ARP therefore has to test
          // the ARP fields and not Configured.
          EXPECT_EQ(Interface->Configured, WasConfigured ? TRUE : FALSE);
          EXPECT_EQ(Interface->ArpChild, nullptr);
          EXPECT_EQ(Interface->ArpProtocol, nullptr);
        } else {
          EXPECT_EQ(Status, EFI_SUCCESS);
          EXPECT_TRUE(Interface->Configured);
          EXPECT_NE(Interface->ArpProtocol, nullptr);
        }
        EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
        if (CountPool) {
          EXPECT_EQ(HostedPoolOutstanding(), Pool) << "pool leaked";
        }
        if (!Failed) {
          // Success at Skip = 0 would mean the call allocates nothing and the loop has tested no
          // failure at all.
          EXPECT_GT(Skip, 0u);
          break;
        }
      }
    }
  }

  IP4_LINK_INTERFACE *Interface = AddInterface();
  ASSERT_NE(Interface, nullptr);
  // Taken with the interface in place, so what is outstanding after the loops must be back to this
  // figure before the interface is released.
  const UINTN Pool = HostedPoolOutstanding();
  HostedFailPoolAllocations(1);
  EXPECT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordReceived, nullptr), EFI_OUT_OF_RESOURCES);
  HostedFailPoolAllocations(0);
  EXPECT_EQ(Interface->ReceiveRequest, nullptr);
  // The broadcast takes the direct path to MNP, and the silent address takes the one through ARP
  // and a wait queue. They allocate different things, so both are walked.
  for (const IPV4 NextHop : {Ip(255, 255, 255, 255), SILENT_IP}) {
    for (UINTN Skip = 0;; Skip++) {
      SCOPED_TRACE(IpText(NextHop) + " after " + std::to_string(Skip));
      gDone.clear();
      // The packet is built before the count is taken and the failure armed, so its own
      // allocations cannot be the ones that fail.
      NET_BUFFER *Packet = PacketOf(Datagram(NextHop, 4));
      const UINTN Before = HostedPoolRequests();
      HostedFailPoolAllocationAfter(Skip);
      const EFI_STATUS Status = Ip4LinkTransmit(Interface, nullptr, Packet, NextHop, RecordSent, nullptr);
      HostedFailPoolAllocations(0);
      // ARP may lose its own request frame and still take the address to resolve: the frame then waits.
      const bool Failed = HostedPoolRequests() - Before > Skip;
      // The branch follows the status and not Failed, because an allocation may fail inside ARP
      // while the transmit still succeeds. The reverse must hold: an error without a failed
      // allocation is wrong.
      if (EFI_ERROR(Status)) {
        EXPECT_TRUE(Failed);
        EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
        EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
        NetDispatchDpc();
        EXPECT_TRUE(gDone.empty()) << "a refused frame completed";
        NetBufferRelease(Packet);
      } else {
        // An accepted broadcast has already been sent and completes through the dispatch, while
        // the frame to the silent address is completed by the cancel. Either way there must be
        // exactly one completion, and it releases the packet.
        Ip4LinkCancelFrames(Interface, EFI_ABORTED, nullptr, nullptr);
        NetDispatchDpc();
        EXPECT_EQ(gDone.size(), 1u);
      }
      EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
      if (!Failed) {
        break;
      }
    }
  }
  gDone.clear();
  // Deferred calls still pending could hold memory, so they are run before the pool is compared.
  NetDispatchDpc();
  EXPECT_EQ(HostedPoolOutstanding(), Pool) << "pool leaked";
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
}

//
// Cancel and release.
//
TEST_F(Ip4IfTest, CancelTakesTheSelectedQueuedFramesAndTheEmptiedQueueStopsAsking) {
  IP4_LINK_INTERFACE *Interface = AddInterface();
  ASSERT_NE(Interface, nullptr);
  NET_BUFFER *OfA = PacketOf(Datagram(SILENT_IP, 1));
  NET_BUFFER *Parent = PacketOf(Datagram(SILENT_IP, 2));
  NET_BUFFER *Fragment = PacketOf(Datagram(SILENT_IP, 3));
  ASSERT_EQ(Ip4LinkTransmit(Interface, ChildA, OfA, SILENT_IP, RecordSent, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkTransmit(Interface, ChildB, Parent, SILENT_IP, RecordSent, nullptr), EFI_SUCCESS);
  // A fragment names its datagram through the completion context.
  ASSERT_EQ(Ip4LinkTransmit(Interface, ChildB, Fragment, SILENT_IP, RecordSent, Parent), EFI_SUCCESS);
  auto *Queue = NET_LIST_HEAD(&Interface->ArpQues, IP4_ARP_WAIT_QUEUE, ListLink);

  // The selector matches frames sent with this instance, so ChildB's two stay. The queue is not
  // empty, and ARP keeps asking for them.
  Ip4LinkCancelFrames(Interface, EFI_ABORTED, Ip4LinkFrameOfInstance, ChildA);
  ASSERT_EQ(gDone.size(), 1u);
  EXPECT_EQ(gDone[0].Packet, OfA);
  EXPECT_EQ(gDone[0].Status, EFI_ABORTED);
  ASSERT_EQ(ListLength(&Interface->ArpQues), 1u);
  EXPECT_EQ(ListLength(&Queue->PendingFrames), 2u);

  // The parent goes with its fragment, with the status given; then nothing waits and ARP is told.
  gDone.clear();
  // Takes a frame if it is the packet itself or names the packet as its context, which is how one
  // call finds both the parent and its fragment.
  Ip4LinkCancelPacketFrames(Interface, Parent, EFI_ICMP_ERROR);
  ASSERT_EQ(gDone.size(), 2u);
  EXPECT_EQ(gDone[0].Packet, Parent);
  EXPECT_EQ(gDone[1].Packet, Fragment);
  EXPECT_EQ(gDone[0].Status, EFI_ICMP_ERROR);
  EXPECT_EQ(gDone[1].Status, EFI_ICMP_ERROR);
  NetDispatchDpc();
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  EXPECT_EQ(gDone.size(), 2u);
  // The baseline is taken after the cancel. Five seconds would have brought retries, so an
  // unchanged count shows that ARP was told to stop.
  size_t Asked = ArpRequestsFor(SILENT_IP);
  Advance(5 * ONE_SECOND);
  EXPECT_EQ(ArpRequestsFor(SILENT_IP), Asked);
  EXPECT_EQ(gDone.size(), 2u);

  // A later frame to the same next hop starts over.
  ASSERT_EQ(Ip4LinkTransmit(Interface, nullptr, PacketOf(Datagram(SILENT_IP, 4)), SILENT_IP, RecordSent, nullptr),
            EFI_SUCCESS);
  // The cancelled request left nothing behind that the new frame could join, so a fresh request
  // goes out during the transmit.
  EXPECT_EQ(ArpRequestsFor(SILENT_IP), Asked + 1);
  Ip4LinkCancelFrames(Interface, EFI_ABORTED, nullptr, nullptr);
  EXPECT_EQ(gDone.size(), 3u);
  NetDispatchDpc();
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
}

TEST_F(Ip4IfTest, SentFramesCancelledBeforeTheirCompletionRanFinishOnce) {
  IP4_LINK_INTERFACE *Interface = AddInterface();
  ASSERT_NE(Interface, nullptr);
  for (UINT8 Tag = 1; Tag <= 3; Tag++) {
    // Frames 1 and 3 belong to ChildA and frame 2 to ChildB, so the cancel below selects some of
    // the sent frames and not others. All three are on the wire, with their completions still
    // queued.
    ASSERT_EQ(Ip4LinkTransmit(Interface, Tag == 2 ? ChildB : ChildA, PacketOf(Datagram(Ip(255, 255, 255, 255), Tag)),
                              Ip(255, 255, 255, 255), RecordSent, nullptr),
              EFI_SUCCESS);
  }
  EXPECT_EQ(ListLength(&Interface->SentFrames), 3u);
  EXPECT_TRUE(gDone.empty());
  // MNP has already finished these; the cancel changes nothing but must not lose or repeat them.
  Ip4LinkCancelFrames(Interface, EFI_ABORTED, Ip4LinkFrameOfInstance, ChildA);
  NetDispatchDpc();
  ASSERT_EQ(gDone.size(), 3u);
  for (const DONE &Done : gDone) {
    EXPECT_EQ(Done.Status, EFI_SUCCESS) << "sent frames complete with what MNP reports";
  }
  EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
}

TEST_F(Ip4IfTest, ReleaseCancelsOnlyTheReleasingUsersFramesUntilTheLastGoes) {
  IP4_LINK_INTERFACE *Interface = AddInterface();
  ASSERT_NE(Interface, nullptr);
  // Stands for a second user sharing the interface, so the first release below is not the last.
  Interface->RefCnt = 2;
  NET_BUFFER *OfA = PacketOf(Datagram(SILENT_IP, 1));
  NET_BUFFER *OfB = PacketOf(Datagram(SILENT_IP, 2));
  NET_BUFFER *Own = PacketOf(Datagram(SILENT_IP, 3));
  ASSERT_EQ(Ip4LinkTransmit(Interface, ChildA, OfA, SILENT_IP, RecordSent, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkTransmit(Interface, ChildB, OfB, SILENT_IP, RecordSent, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkTransmit(Interface, nullptr, Own, SILENT_IP, RecordSent, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordReceived, nullptr), EFI_SUCCESS);

  // While another user remains, the release cancels this child's frames and leaves the receive
  // armed, along with the frames of ChildB and those sent without an instance.
  EXPECT_EQ(Ip4LinkRelease(Interface, ChildA), EFI_SUCCESS);
  ASSERT_EQ(gDone.size(), 1u);
  EXPECT_EQ(gDone[0].Packet, OfA);
  EXPECT_EQ(gDone[0].Status, EFI_ABORTED);
  EXPECT_EQ(Interface->RefCnt, 1);
  EXPECT_NE(Interface->ReceiveRequest, nullptr);

  // The last user takes its own frames, the service's and the receive with it.
  gDone.clear();
  // Saved beforehand because the release frees the interface, after which none of its fields may
  // be read.
  EFI_HANDLE ArpChild = Interface->ArpChild;
  EXPECT_EQ(Ip4LinkRelease(Interface, ChildB), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&Service.Interfaces));
  // The releasing child's frame is cancelled first, then the remaining one sent without an
  // instance, and the receive last.
  ASSERT_EQ(gDone.size(), 3u);
  EXPECT_EQ(gDone[0].Packet, OfB);
  EXPECT_EQ(gDone[0].Status, EFI_ABORTED);
  EXPECT_EQ(gDone[1].Packet, Own);
  EXPECT_EQ(gDone[1].Status, EFI_ABORTED);
  EXPECT_EQ(gDone[2].Packet, nullptr) << "the receive";
  EXPECT_EQ(gDone[2].Status, EFI_ABORTED);
  VOID *Gone = nullptr;
  EXPECT_NE(Bs->HandleProtocol(ArpChild, &gEfiArpProtocolGuid, &Gone), EFI_SUCCESS);
  // The interface is gone by now, so this wait would expose a timer or ARP event still tied to it.
  Advance(5 * ONE_SECOND);
  EXPECT_EQ(gDone.size(), 3u);
}

//
// Receive.
//
TEST_F(Ip4IfTest, TheReceiveDeliversOneFrameAndIsArmedAgainByTheCaller) {
  IP4_LINK_INTERFACE *Interface = AddInterface();
  ASSERT_NE(Interface, nullptr);
  EFI_MAC_ADDRESS Group = EfiMacOf(MulticastMacOf(Ip(224, 0, 0, 9)));
  // MNP passes on multicast frames for groups that were joined, so without this the third frame
  // would not be delivered.
  ASSERT_EQ(Service.ManagedNetwork->Groups(Service.ManagedNetwork, TRUE, &Group), EFI_SUCCESS);
  const struct {
    const char *Name;
    MAC Destination;
    size_t Extra;
    UINT32 Flags;
  } Frames[] = {
      {"unicast, shorter than the largest header", NIC_MAC, 0, 0},
      {"broadcast", BROADCAST_MAC, 200, Ip4LinkBroadcast},
      {"multicast", MulticastMacOf(Ip(224, 0, 0, 9)), 1000, Ip4LinkMulticast},
  };
  int Context = 0;
  ASSERT_EQ(Ip4LinkStartReceive(Interface, ChildA, RecordReceived, &Context), EFI_SUCCESS);
  // One receive may be outstanding at a time. The refusal must leave the first one armed, since it
  // delivers the first frame below.
  EXPECT_EQ(Ip4LinkStartReceive(Interface, ChildA, RecordReceived, &Context), EFI_ALREADY_STARTED);
  // The frames wait in MNP; one is taken per armed receive.
  for (const auto &Frame : Frames) {
    Peer->SendEthernet(Frame.Destination, ETHER_TYPE_IP4, Datagram(NIC_IP, 7, Frame.Extra));
  }
  // The poll brings in all three frames, but the one armed receive takes just the first.
  Advance(MNP_TICK);
  for (size_t Index = 0; Index < std::size(Frames); Index++) {
    SCOPED_TRACE(Frames[Index].Name);
    ASSERT_EQ(gDone.size(), Index + 1);
    const DONE &Done = gDone[Index];
    EXPECT_EQ(Done.Status, EFI_SUCCESS);
    EXPECT_EQ(Done.Instance, ChildA);
    EXPECT_EQ(Done.Context, &Context);
    EXPECT_EQ(Done.LinkFlag, Frames[Index].Flags);
    EXPECT_EQ(Done.Tpl, TPL_CALLBACK);
    ASSERT_NE(Done.Packet, nullptr);
    EXPECT_EQ(Done.Data, Datagram(NIC_IP, 7, Frames[Index].Extra));
    // The header is contiguous in the first block.
    EXPECT_GE(Done.Packet->BlockOp[0].Size, std::min<UINT32>(60, Done.Packet->TotalSize));
    EXPECT_EQ(Interface->ReceiveRequest, nullptr);
    // Frames are still waiting in MNP during the first two rounds, so this tick shows that they
    // are not taken without an armed receive.
    Advance(MNP_TICK);
    EXPECT_EQ(gDone.size(), Index + 1) << "delivered without a receive armed";
    // With a frame waiting, the new receive is completed by the dispatch below and gives the next
    // round its record. After the last frame none is left, so this receive stays armed until the
    // interface is released.
    ASSERT_EQ(Ip4LinkStartReceive(Interface, ChildA, RecordReceived, &Context), EFI_SUCCESS);
    NetDispatchDpc();
  }
  // A clone keeps the frame alive after the original goes; the MNP buffer is back only with the last.
  NET_BUFFER *Clone = NetBufferClone(gDone[0].Packet);
  ASSERT_NE(Clone, nullptr);
  NetBufferRelease(gDone[0].Packet);
  // Tells TearDown that this packet is already released; otherwise it would be released a second
  // time.
  gDone[0].Data.clear();
  BYTES Copy(Clone->TotalSize);
  NetBufferCopyOut(Clone, 0, Clone->TotalSize, Copy.data());
  EXPECT_EQ(Copy, Datagram(NIC_IP, 7, 0));
  NetBufferRelease(Clone);
  // MNP closes the event when it takes the frame back, so a second signal is refused.
  EXPECT_EQ(Bs->SignalEvent(gDone[0].Recycle), EFI_INVALID_PARAMETER) << "frame not recycled";
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
  // Three delivered frames, plus the receive armed in the last round, which the release cancels.
  ASSERT_EQ(gDone.size(), 4u);
  EXPECT_EQ(gDone[3].Packet, nullptr);
  EXPECT_EQ(gDone[3].Status, EFI_ABORTED);
}

// Holds the receive token instead of giving it to MNP, so the test can complete it as it likes.
EFI_MANAGED_NETWORK_COMPLETION_TOKEN *gHeldReceive = nullptr;
// Reporting success makes the interface treat the receive as armed, while no MNP code holds the
// token or will signal it.
EFI_STATUS EFIAPI HoldReceive(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  gHeldReceive = Token;
  return EFI_SUCCESS;
}

TEST_F(Ip4IfTest, AReceiveCompletedWithoutAFrameIsAnErrorNotASuccess) {
  IP4_LINK_INTERFACE *Interface = AddInterface();
  ASSERT_NE(Interface, nullptr);
  // Works on a copy of the protocol with one function replaced, so the service's real instance
  // stays untouched.
  EFI_MANAGED_NETWORK_PROTOCOL Holding = *Service.ManagedNetwork;
  Holding.Receive = HoldReceive;
  gHeldReceive = nullptr;
  Interface->ManagedNetwork = &Holding;
  int Context = 0;
  ASSERT_EQ(Ip4LinkStartReceive(Interface, ChildA, RecordReceived, &Context), EFI_SUCCESS);
  // The real protocol goes back as soon as the token is held. Only the receive call was to be
  // diverted, and Holding is a local that must not be used after the test ends.
  Interface->ManagedNetwork = Service.ManagedNetwork;
  ASSERT_NE(gHeldReceive, nullptr);

  // Does what MNP does at the end of a receive, setting the status and signalling the event, but
  // with no receive data attached.
  gHeldReceive->Status = EFI_SUCCESS;
  gHeldReceive->Packet.RxData = nullptr;
  ASSERT_EQ(Bs->SignalEvent(gHeldReceive->Event), EFI_SUCCESS);
  NetDispatchDpc();
  ASSERT_EQ(gDone.size(), 1u);
  EXPECT_EQ(gDone[0].Packet, nullptr);
  // A success without receive data is turned into an error, so a completion callback may rely on
  // having a packet whenever the status is EFI_SUCCESS.
  EXPECT_EQ(gDone[0].Status, EFI_DEVICE_ERROR) << "no frame to hand on";
  EXPECT_EQ(gDone[0].Instance, ChildA);
  EXPECT_EQ(gDone[0].Context, &Context);
  EXPECT_EQ(Interface->ReceiveRequest, nullptr);

  // The request is gone, and the receive can be armed again on the real MNP.
  ASSERT_EQ(Ip4LinkStartReceive(Interface, ChildA, RecordReceived, &Context), EFI_SUCCESS);
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
  ASSERT_EQ(gDone.size(), 2u);
  EXPECT_EQ(gDone[1].Status, EFI_ABORTED);
}

TEST_F(Ip4IfTest, StopReceiveCompletesTheReceiveWithTheCancelStatus) {
  // The interface has no station address, which shows that receiving does not depend on one.
  IP4_LINK_INTERFACE *Interface = AddInterface(0, 0);
  ASSERT_NE(Interface, nullptr);
  // Stopping with nothing armed must do nothing, and in particular must not report a completion.
  Ip4LinkStopReceive(Interface);
  EXPECT_TRUE(gDone.empty());
  ASSERT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordReceived, &Service), EFI_SUCCESS);
  // The completion has run by the time the call returns, since the test dispatches nothing before
  // checking it. A caller may therefore free what the callback uses right afterwards.
  Ip4LinkStopReceive(Interface);
  EXPECT_EQ(Interface->ReceiveRequest, nullptr);
  ASSERT_EQ(gDone.size(), 1u);
  EXPECT_EQ(gDone[0].Packet, nullptr);
  EXPECT_EQ(gDone[0].Status, EFI_ABORTED);
  EXPECT_EQ(gDone[0].Context, &Service);
  EXPECT_EQ(gDone[0].Tpl, TPL_CALLBACK);
  // Nothing is taken any more, and a new receive can be armed.
  Peer->SendEthernet(BROADCAST_MAC, ETHER_TYPE_IP4, Datagram(NIC_IP, 1));
  Advance(MNP_TICK);
  // The frame stays waiting in MNP, and the receive armed next picks it up, which also proves that
  // the stop did not harm the MNP instance.
  EXPECT_EQ(gDone.size(), 1u);
  ASSERT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordReceived, &Service), EFI_SUCCESS);
  NetDispatchDpc();
  ASSERT_EQ(gDone.size(), 2u);
  EXPECT_EQ(gDone[1].Status, EFI_SUCCESS);
  EXPECT_EQ(gDone[1].LinkFlag, Ip4LinkBroadcast);
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
}

} // namespace
