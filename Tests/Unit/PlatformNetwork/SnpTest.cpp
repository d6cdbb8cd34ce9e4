// The simple network protocol of a controller, called directly: the MNP service below keeps it initialized.
#include "NetworkFixture.h"

#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

using namespace NetTest;

namespace {

// All five receive filter bits together. The tests pass it as the Disable mask, alone or with the
// wanted bits taken out, so that filters already on before the test do not stay on.
constexpr UINT32 ALL_FILTERS = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                               EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
                               EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;

class SnpTest : public NetworkFixture {
protected:
  void SetUp() override {
    NetworkFixture::SetUp();
    Nic = AddNic();
    Peer = std::make_unique<ScriptedPeer>(Segment, PEER_MAC);
    // Every test calls through this pointer, so a failed lookup must stop the test here. The state
    // check below it matters as much: apart from the state test, the tests call members that need
    // an initialized interface without initializing it first.
    ASSERT_EQ(Bs->HandleProtocol(Nic, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp)), EFI_SUCCESS);
    ASSERT_EQ(Snp->Mode->State, EfiSimpleNetworkInitialized);
  }
  void TearDown() override {
    // The peer was built on Segment, so it goes before the base fixture takes down its own part.
    Peer.reset();
    NetworkFixture::TearDown();
  }

  EFI_HANDLE Nic = nullptr;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  std::unique_ptr<ScriptedPeer> Peer;
};

TEST_F(SnpTest, ReceiveFiltersCheckTheMulticastListOnlyWhenMulticastIsBeingEnabled) {
  EFI_MAC_ADDRESS Groups[2] = {EfiMacOf(MulticastMacOf(Ip(239, 1, 1, 1))), EfiMacOf(MulticastMacOf(Ip(239, 1, 1, 2)))};
  // The valid group address comes first, so a check that looked only at the first entry would let
  // this list through.
  EFI_MAC_ADDRESS Mixed[2] = {Groups[0], EfiMacOf(PEER_MAC)};
  // One entry more than the mode allows. Each entry is a valid group address, which leaves the
  // count as the only reason to refuse the list.
  std::vector<EFI_MAC_ADDRESS> TooMany(Snp->Mode->MaxMCastFilterCount + 1, Groups[0]);
  constexpr UINT32 MCAST = EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
  // A list is needed only if multicast is still on after Disable is applied and Reset is not asked
  // for. That is why three of the successful rows can pass no list at all.
  struct CASE {
    const char *Name;
    UINT32 Enable, Disable;
    BOOLEAN Reset;
    UINTN Count;
    EFI_MAC_ADDRESS *List;
    EFI_STATUS Expected;
    UINT32 FilterCount; // after a success
  } Cases[] = {
      {"enable with a list", MCAST, 0, FALSE, 2, Groups, EFI_SUCCESS, 2},
      {"enable with an empty list", MCAST, 0, FALSE, 0, nullptr, EFI_INVALID_PARAMETER, 0},
      {"enable with a count but no list", MCAST, 0, FALSE, 1, nullptr, EFI_INVALID_PARAMETER, 0},
      {"enable with a unicast address", MCAST, 0, FALSE, 2, Mixed, EFI_INVALID_PARAMETER, 0},
      {"enable with too many", MCAST, 0, FALSE, TooMany.size(), TooMany.data(), EFI_INVALID_PARAMETER, 0},
      {"enable and reset", MCAST, 0, TRUE, 0, nullptr, EFI_SUCCESS, 0},
      {"enabled and disabled at once", MCAST, MCAST, FALSE, 0, nullptr, EFI_SUCCESS, 0},
      {"other filters only", EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, 0, FALSE, 0, nullptr, EFI_SUCCESS, 0},
      {"bit outside the mask", 0x80, 0, FALSE, 0, nullptr, EFI_INVALID_PARAMETER, 0},
      {"disable outside the mask", 0, 0x80, FALSE, 0, nullptr, EFI_INVALID_PARAMETER, 0},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Each case starts with no filter set and an empty multicast list, whatever the case before it
    // left. The zeros expected after a refused call rest on this.
    ASSERT_EQ(Snp->ReceiveFilters(Snp, 0, ALL_FILTERS, TRUE, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Snp->ReceiveFilters(Snp, Case.Enable, Case.Disable, Case.Reset, Case.Count, Case.List), Case.Expected);
    if (Case.Expected == EFI_SUCCESS) {
      // Starting from zero, the setting is just what was enabled less what was disabled. With
      // multicast in both masks, 2 & ~2 gives 0.
      EXPECT_EQ(Snp->Mode->ReceiveFilterSetting, Case.Enable & ~Case.Disable);
      EXPECT_EQ(Snp->Mode->MCastFilterCount, Case.FilterCount);
    } else {
      EXPECT_EQ(Snp->Mode->ReceiveFilterSetting, 0u) << "a refused call changes nothing";
      EXPECT_EQ(Snp->Mode->MCastFilterCount, 0u);
    }
  }
}

// The link holds what a NIC's receive ring holds: frames beyond it are dropped at once, and the SNP counts them
// among the received and the dropped ones; what the ring kept is received in order.
TEST_F(SnpTest, AFloodBeyondTheLinksRingIsCountedAsDropped) {
  EFI_NETWORK_STATISTICS Statistics = {};
  UINTN Size = sizeof(Statistics);
  // Clears the counters without reading them, which needs neither a size nor a table. The exact
  // totals below count from here.
  ASSERT_EQ(Snp->Statistics(Snp, TRUE, nullptr, nullptr), EFI_SUCCESS);
  constexpr UINTN Extra = 37;
  const UINTN Ring = HostedSegmentEndpoint::INBOX_LIMIT;
  for (UINTN Index = 0; Index < Ring + Extra; Index++) {
    // The payload is the frame's number, high byte first: frame 300 carries 1 and 44. The receive
    // loop uses it to tell lost or reordered frames apart.
    Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, BYTES{UINT8(Index >> 8), UINT8(Index)});
  }
  EXPECT_EQ(HostedNicEndpoint(Nic)->Pending(), Ring);
  ASSERT_EQ(Snp->Statistics(Snp, FALSE, &Size, &Statistics), EFI_SUCCESS);
  EXPECT_EQ(Statistics.RxDroppedFrames, Extra);
  // The frames waiting in the ring are not in the total yet. They are counted as they are
  // received, so the total is 37 now and Ring + 37 after the loop.
  EXPECT_EQ(Statistics.RxTotalFrames, Extra);
  std::vector<UINT8> Frame(2000);
  for (UINTN Index = 0; Index < Ring; Index++) {
    UINTN Length = Frame.size();
    ASSERT_EQ(Snp->Receive(Snp, nullptr, &Length, Frame.data(), nullptr, nullptr, nullptr), EFI_SUCCESS) << Index;
    // 14 bytes of Ethernet header and 2 of payload; the hosted segment does not pad short frames.
    ASSERT_EQ(Length, 16u);
    EXPECT_EQ(Frame[14], UINT8(Index >> 8));
    EXPECT_EQ(Frame[15], UINT8(Index));
  }
  UINTN Length = Frame.size();
  EXPECT_EQ(Snp->Receive(Snp, nullptr, &Length, Frame.data(), nullptr, nullptr, nullptr), EFI_NOT_READY);
  ASSERT_EQ(Snp->Statistics(Snp, FALSE, &Size, &Statistics), EFI_SUCCESS);
  EXPECT_EQ(Statistics.RxTotalFrames, Ring + Extra);
  EXPECT_EQ(Statistics.RxGoodFrames, Ring);
  EXPECT_EQ(Statistics.RxDroppedFrames, Extra);
}

TEST_F(SnpTest, StatisticsIntoASmallTableGiveThePartOfItThatFits) {
  ASSERT_EQ(Snp->ReceiveFilters(Snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, 0, FALSE, 0, nullptr), EFI_SUCCESS);
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, BYTES(46, 0x11));
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, BYTES(46, 0x22));
  // Both frames have to be received before the statistics are read, because a frame that is only
  // waiting is not counted.
  for (int Frame = 0; Frame < 2; Frame++) {
    UINT8 Buffer[1600];
    UINTN Size = sizeof(Buffer);
    ASSERT_EQ(Snp->Receive(Snp, nullptr, &Size, Buffer, nullptr, nullptr, nullptr), EFI_SUCCESS);
  }
  EFI_NETWORK_STATISTICS Full;
  UINTN Size = sizeof(Full);
  ASSERT_EQ(Snp->Statistics(Snp, FALSE, &Size, &Full), EFI_SUCCESS);
  EXPECT_EQ(Size, sizeof(Full));
  EXPECT_EQ(Full.RxTotalFrames, 2u);
  EXPECT_EQ(Full.RxGoodFrames, 2u);

  // The sizes cover a plain size query without a table, a table of no bytes, one that ends after
  // two whole counters (16 bytes) and one that cuts the last counter a byte short.
  struct CASE {
    UINTN Given;
    BOOLEAN WithTable;
  } Cases[] = {{0, FALSE}, {0, TRUE}, {2 * sizeof(UINT64), TRUE}, {sizeof(Full) - 1, TRUE}};
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Given);
    // Eight bytes longer than the full table and filled with a pattern, so a write past the given
    // size shows up, even one past the end of the structure.
    std::vector<UINT8> Table(sizeof(Full) + 8, 0xA5);
    Size = Case.Given;
    EXPECT_EQ(Snp->Statistics(Snp, FALSE, &Size,
                              Case.WithTable ? reinterpret_cast<EFI_NETWORK_STATISTICS *>(Table.data()) : nullptr),
              EFI_BUFFER_TOO_SMALL);
    // Size comes back as the size needed, not as the part that was filled, so a caller can
    // allocate and call again.
    EXPECT_EQ(Size, sizeof(Full));
    // The comparison with Full also relies on the earlier reads leaving the counters alone: none
    // of them asks for a reset.
    EXPECT_EQ(std::memcmp(Table.data(), &Full, Case.Given), 0) << "the part that fits is filled";
    for (UINTN Index = Case.Given; Index < Table.size(); Index++) {
      ASSERT_EQ(Table[Index], 0xA5) << "nothing past the given size, at " << Index;
    }
  }
}

TEST_F(SnpTest, ResetEmptiesTheReceiveQueueAndClearsInterruptsButKeepsTheRest) {
  EFI_MAC_ADDRESS Group = EfiMacOf(MulticastMacOf(Ip(239, 1, 1, 1)));
  UINT32 Filters = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
  // Disabling the remaining bits makes the setting exactly Filters, which the check after the
  // reset compares against.
  ASSERT_EQ(Snp->ReceiveFilters(Snp, Filters, ALL_FILTERS & ~Filters, FALSE, 1, &Group), EFI_SUCCESS);
  EFI_MAC_ADDRESS Station = EfiMacOf(MAC{0x02, 0, 0, 0, 0, 0x42});
  ASSERT_EQ(Snp->StationAddress(Snp, FALSE, &Station), EFI_SUCCESS);

  BYTES Frame(60, 0);
  EFI_MAC_ADDRESS Destination = EfiMacOf(PEER_MAC);
  UINT16 Protocol = ETHER_TYPE_IP4;
  // A header size of 14 has SNP write the Ethernet header into Frame, with the current station
  // address as the source because none is given. Frame must stay alive until GetStatus hands it
  // back.
  ASSERT_EQ(Snp->Transmit(Snp, 14, Frame.size(), Frame.data(), nullptr, &Destination, &Protocol), EFI_SUCCESS);
  Peer->SendEthernet(MacOf(Station), ETHER_TYPE_IP4, BYTES(46, 0x33));
  Peer->SendEthernet(MacOf(Station), ETHER_TYPE_IP4, BYTES(46, 0x44));
  UINT8 Buffer[1600];
  // Too small for the 60-byte frame on purpose. The first frame moves into the interface and stays
  // there while the second still waits on the link, so the reset has to empty both places.
  UINTN Size = 10;
  ASSERT_EQ(Snp->Receive(Snp, nullptr, &Size, Buffer, nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL)
      << "one frame is held back inside the interface";

  ASSERT_EQ(Snp->Reset(Snp, FALSE), EFI_SUCCESS);
  // All ones beforehand, so the zero below must have been written by GetStatus. Without the reset,
  // the finished transmit would be reported here.
  UINT32 Interrupts = 0xFFFFFFFF;
  VOID *TxBuf = nullptr;
  ASSERT_EQ(Snp->GetStatus(Snp, &Interrupts, &TxBuf), EFI_SUCCESS);
  EXPECT_EQ(Interrupts, 0u);
  EXPECT_EQ(TxBuf, Frame.data()) << "the sent buffer still comes back to its owner";
  Size = sizeof(Buffer);
  EXPECT_EQ(Snp->Receive(Snp, nullptr, &Size, Buffer, nullptr, nullptr, nullptr), EFI_NOT_READY);
  EXPECT_EQ(Snp->Mode->ReceiveFilterSetting, Filters);
  EXPECT_EQ(Snp->Mode->MCastFilterCount, 1u);
  EXPECT_EQ(MacOf(Snp->Mode->CurrentAddress), MacOf(Station));
  EFI_NETWORK_STATISTICS Statistics;
  Size = sizeof(Statistics);
  ASSERT_EQ(Snp->Statistics(Snp, FALSE, &Size, &Statistics), EFI_SUCCESS);
  EXPECT_EQ(Statistics.TxGoodFrames, 1u);

  // Traffic after the reset flows as before.
  Peer->SendEthernet(MacOf(Station), ETHER_TYPE_IP4, BYTES(46, 0x55));
  Size = sizeof(Buffer);
  ASSERT_EQ(Snp->Receive(Snp, nullptr, &Size, Buffer, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Size, 60u);
  EXPECT_EQ(Buffer[14], 0x55);
  // Goes back to the permanent address; with the reset flag set, no address has to be passed.
  ASSERT_EQ(Snp->StationAddress(Snp, TRUE, nullptr), EFI_SUCCESS);
}

TEST_F(SnpTest, FramesFromBeforeAShutdownAreLost) {
  UINT32 Filters = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST;
  ASSERT_EQ(Snp->ReceiveFilters(Snp, Filters, ALL_FILTERS & ~Filters, FALSE, 0, nullptr), EFI_SUCCESS);
  // Sent while the interface is initialized and never read, so it is still waiting when the
  // shutdown comes.
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, BYTES(46, 0x66));
  ASSERT_EQ(Snp->Shutdown(Snp), EFI_SUCCESS);
  EXPECT_EQ(Snp->Mode->State, EfiSimpleNetworkStarted);
  ASSERT_EQ(Snp->Initialize(Snp, 0, 0), EFI_SUCCESS);
  // Initialization leaves no filters on. Without this call the first Receive below could find
  // nothing merely because unicast was off, and the 0x77 frame would not be let in.
  ASSERT_EQ(Snp->ReceiveFilters(Snp, Filters, 0, FALSE, 0, nullptr), EFI_SUCCESS);
  UINT32 Interrupts = 0xFFFFFFFF;
  ASSERT_EQ(Snp->GetStatus(Snp, &Interrupts, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Interrupts, 0u);
  UINT8 Buffer[1600];
  UINTN Size = sizeof(Buffer);
  EXPECT_EQ(Snp->Receive(Snp, nullptr, &Size, Buffer, nullptr, nullptr, nullptr), EFI_NOT_READY);
  // Shows that the interface does receive again, so the empty answer above was about the old frame
  // and not a dead link.
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, BYTES(46, 0x77));
  Size = sizeof(Buffer);
  ASSERT_EQ(Snp->Receive(Snp, nullptr, &Size, Buffer, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Buffer[14], 0x77);
}

// Every member but Start, Stop and Initialize needs an initialized interface: not started in the stopped state,
// a device error in the started one.
TEST_F(SnpTest, MembersAnswerForTheStateTheInterfaceIsIn) {
  UINT8 Frame[60] = {};
  UINTN Size = sizeof(Frame);
  UINT32 Interrupts = 0;
  EFI_NETWORK_STATISTICS Statistics;
  UINTN StatisticsSize = sizeof(Statistics);
  EFI_IP_ADDRESS Group = {};
  Group.v4 = EfiIpOf(Ip(239, 1, 1, 1));
  EFI_MAC_ADDRESS Mac = {};
  EFI_MAC_ADDRESS Station = EfiMacOf(NIC_MAC);
  UINT8 Nv[4];
  // The calls capture by reference and are run twice, once in each state. Their arguments are
  // meant to be valid, leaving the state as the reason for the error.
  struct MEMBER {
    const char *Name;
    std::function<EFI_STATUS()> Call;
  } Members[] = {
      {"Reset", [&] { return Snp->Reset(Snp, FALSE); }},
      {"Shutdown", [&] { return Snp->Shutdown(Snp); }},
      {"ReceiveFilters",
       [&] { return Snp->ReceiveFilters(Snp, EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, 0, FALSE, 0, nullptr); }},
      {"StationAddress", [&] { return Snp->StationAddress(Snp, FALSE, &Station); }},
      {"Statistics", [&] { return Snp->Statistics(Snp, FALSE, &StatisticsSize, &Statistics); }},
      {"MCastIpToMac", [&] { return Snp->MCastIpToMac(Snp, FALSE, &Group, &Mac); }},
      {"NvData", [&] { return Snp->NvData(Snp, TRUE, 0, sizeof(Nv), Nv); }},
      {"GetStatus", [&] { return Snp->GetStatus(Snp, &Interrupts, nullptr); }},
      {"Transmit", [&] { return Snp->Transmit(Snp, 0, sizeof(Frame), Frame, nullptr, nullptr, nullptr); }},
      {"Receive", [&] { return Snp->Receive(Snp, nullptr, &Size, Frame, nullptr, nullptr, nullptr); }},
  };
  ASSERT_EQ(Snp->Shutdown(Snp), EFI_SUCCESS);
  ASSERT_EQ(Snp->Mode->State, EfiSimpleNetworkStarted);
  EXPECT_EQ(Snp->Start(Snp), EFI_ALREADY_STARTED);
  // Shutdown is among the members, but a refused Shutdown leaves the state alone, so the order of
  // the table does not matter.
  for (const MEMBER &Member : Members) {
    EXPECT_EQ(Member.Call(), EFI_DEVICE_ERROR) << Member.Name << " when started";
  }
  ASSERT_EQ(Snp->Stop(Snp), EFI_SUCCESS);
  ASSERT_EQ(Snp->Mode->State, EfiSimpleNetworkStopped);
  EXPECT_EQ(Snp->Stop(Snp), EFI_NOT_STARTED);
  EXPECT_EQ(Snp->Initialize(Snp, 0, 0), EFI_NOT_STARTED);
  for (const MEMBER &Member : Members) {
    EXPECT_EQ(Member.Call(), EFI_NOT_STARTED) << Member.Name << " when stopped";
  }
  EXPECT_EQ(Snp->Mode->State, EfiSimpleNetworkStopped);
  // From stopped, the way back takes both steps in this order; Initialize alone was refused above.
  ASSERT_EQ(Snp->Start(Snp), EFI_SUCCESS);
  ASSERT_EQ(Snp->Initialize(Snp, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(Snp->Mode->State, EfiSimpleNetworkInitialized);
  EXPECT_EQ(Snp->Mode->ReceiveFilterSetting, 0u) << "initialization starts with no filters";
  EXPECT_EQ(Snp->GetStatus(Snp, &Interrupts, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Snp->MCastIpToMac(Snp, FALSE, &Group, &Mac), EFI_SUCCESS);
  EXPECT_EQ(MacOf(Mac), MulticastMacOf(Ip(239, 1, 1, 1)));
}

TEST_F(SnpTest, GetStatusWithNothingToReadStillRefreshesTheMedia) {
  std::shared_ptr<HostedSegmentEndpoint> Station = HostedNicEndpoint(Nic);
  // Absent comes first, so the second round has to see a real change, and the media is present
  // again when the test ends.
  for (bool Present : {false, true}) {
    SCOPED_TRACE(Present);
    Station->SetMediaPresent(Present);
    // Both outputs may be null: the caller then wants only the refresh of Mode->MediaPresent. A
    // null interface pointer is still refused, as the last check shows.
    EXPECT_EQ(Snp->GetStatus(Snp, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Snp->Mode->MediaPresent, Present);
  }
  EXPECT_EQ(Snp->GetStatus(nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

} // namespace
