// The EFI_IP4_PROTOCOL of IPv4 children on the real driver image: configuration and mode data, transmit and
// receive with their tokens, cancel and timeout, groups and routes, raw-data children.
#include "Ip4InstanceFixture.h"
#include "ScriptedDhcp4.h"

#include <Uefi/Protocol/Ip4Config2.h>

#include <algorithm>
#include <cstring>
#include <functional>

using namespace NetTest;
using namespace Ip4InstanceTesting;

namespace {

// Compares in the byte order of the wire: Expected is converted first, so callers can write
// addresses with Ip().
bool SameIp(const EFI_IPv4_ADDRESS &Address, IPV4 Expected) {
  const EFI_IPv4_ADDRESS Wanted = EfiIpOf(Expected);
  return std::memcmp(&Address, &Wanted, sizeof(Wanted)) == 0;
}

// Adds the steps that most tests begin with: a child that is already configured, a receive token
// in the driver's hands, and a packet from the peer that has had time to arrive.
class Ip4InstanceTest : public Ip4InstanceFixture {
protected:
  // The configuration is taken by value, so a temporary can be passed and its address still handed
  // to Configure.
  CHILD Configured(EFI_IP4_CONFIG_DATA Config = StaticConfig()) {
    CHILD Child = NewChild();
    EXPECT_EQ(Child.Ip4->Configure(Child.Ip4, &Config), EFI_SUCCESS);
    return Child;
  }
  void PostReceive(CHILD &Child, COUNTED_EVENT *Done, EFI_IP4_COMPLETION_TOKEN *Token) {
    // Makes a new event on each call, so a COUNTED_EVENT should be used for one receive.
    MakeCounted(Done);
    *Token = {};
    Token->Event = Done->Event;
    ASSERT_EQ(Child.Ip4->Receive(Child.Ip4, Token), EFI_SUCCESS);
  }
  void SendFromPeer(const IPV4_HEADER_SPEC &Header, const BYTES &Payload) {
    // Sent straight to the controller's MAC, so no ARP exchange has to come first. The pump after
    // it lets the driver take the frame before the caller checks its tokens.
    Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, Ipv4Packet(Header, Payload));
    Pump();
  }
};

TEST_F(Ip4InstanceTest, StationAddressRuleDecidesWhatConfigureAccepts) {
  struct CASE {
    IPV4 Station;
    IPV4 Mask;
    EFI_STATUS Expected;
  } Cases[] = {
      {Ip(0, 0, 0, 0), Ip(0, 0, 0, 0), EFI_SUCCESS},
      {Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), EFI_INVALID_PARAMETER},     // host part all zeros
      {Ip(10, 255, 255, 255), Ip(255, 0, 0, 0), EFI_INVALID_PARAMETER}, // host part all ones
      {Ip(224, 0, 0, 5), Ip(240, 0, 0, 0), EFI_INVALID_PARAMETER},     // class D
      {Ip(240, 0, 0, 5), Ip(255, 0, 0, 0), EFI_INVALID_PARAMETER},     // class E
      {Ip(10, 1, 2, 3), Ip(255, 0, 255, 0), EFI_INVALID_PARAMETER},    // not a prefix mask
      {Ip(10, 1, 2, 3), Ip(0, 0, 0, 0), EFI_INVALID_PARAMETER},        // mask 0 only with address 0
      {Ip(10, 1, 2, 3), Ip(255, 0, 0, 0), EFI_SUCCESS},
  };
  CHILD Child = NewChild();
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(IpText(Case.Station) + "/" + IpText(Case.Mask));
    EFI_IP4_CONFIG_DATA Config = StaticConfig(Case.Station, Case.Mask);
    EXPECT_EQ(Child.Ip4->Configure(Child.Ip4, &Config), Case.Expected);
    EFI_IP4_MODE_DATA Mode = {};
    ASSERT_EQ(Child.Ip4->GetModeData(Child.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
    // A refused configuration must leave the child as unstarted as it was.
    EXPECT_EQ(Mode.IsStarted, Case.Expected == EFI_SUCCESS);
    // Resets the child for the next case. Otherwise an accepted address would still be bound, and
    // another one would be refused for that reason. The reset succeeds on an unstarted child too.
    EXPECT_EQ(Child.Ip4->Configure(Child.Ip4, nullptr), EFI_SUCCESS);
  }
}

TEST_F(Ip4InstanceTest, ModeDataBeforeAndAfterConfigure) {
  CHILD Child = NewChild();
  EFI_IP4_MODE_DATA Mode = {};
  EFI_SIMPLE_NETWORK_MODE Snp = {};
  EFI_MANAGED_NETWORK_CONFIG_DATA Mnp = {};
  ASSERT_EQ(Child.Ip4->GetModeData(Child.Ip4, &Mode, &Mnp, &Snp), EFI_SUCCESS);
  EXPECT_FALSE(Mode.IsStarted);
  EXPECT_FALSE(Mode.IsConfigured);
  // An Ethernet payload of 1500 bytes less the 20-byte IPv4 header.
  EXPECT_EQ(Mode.MaxPacketSize, 1480u);
  EXPECT_EQ(MacOf(Snp.CurrentAddress), NIC_MAC);
  EXPECT_EQ(Mnp.ProtocolTypeFilter, ETHER_TYPE_IP4);
  // One echo reply, thirteen codes of type 3 (0 to 12) and nine more pairs: 1 + 13 + 9 = 23. The
  // list is compared in order.
  ASSERT_EQ(Mode.IcmpTypeCount, 23u);
  std::vector<std::pair<int, int>> Types;
  for (UINT32 Index = 0; Index < Mode.IcmpTypeCount; Index++) {
    Types.emplace_back(Mode.IcmpTypeList[Index].Type, Mode.IcmpTypeList[Index].Code);
  }
  std::vector<std::pair<int, int>> Expected = {{0, 0}};
  for (int Code = 0; Code <= 12; Code++) {
    Expected.emplace_back(3, Code);
  }
  Expected.insert(Expected.end(), {{4, 0}, {5, 0}, {5, 1}, {5, 2}, {5, 3}, {8, 0}, {11, 0}, {11, 1}, {12, 0}});
  EXPECT_EQ(Types, Expected);
  EXPECT_EQ(Mode.RouteCount, 0u);
  EXPECT_EQ(Child.Ip4->GetModeData(nullptr, &Mode, nullptr, nullptr), EFI_INVALID_PARAMETER);

  EFI_IP4_CONFIG_DATA Config = StaticConfig();
  ASSERT_EQ(Child.Ip4->Configure(Child.Ip4, &Config), EFI_SUCCESS);
  ASSERT_EQ(Child.Ip4->GetModeData(Child.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_TRUE(Mode.IsConfigured);
  EXPECT_EQ(std::memcmp(&Mode.ConfigData.StationAddress, &Config.StationAddress, 4), 0);
  ASSERT_EQ(Mode.RouteCount, 1u);
  EXPECT_TRUE(SameIp(Mode.RouteTable[0].SubnetAddress, Ip(10, 0, 0, 0)));
  EXPECT_EQ(std::memcmp(&Mode.RouteTable[0].SubnetMask, &Config.SubnetMask, 4), 0);
}

TEST_F(Ip4InstanceTest, ChildrenShareAnInterfaceOnlyForTheSameAddressAndMask) {
  // Taken as a base, since the driver or the platform may already have ARP children. Each
  // interface adds one, so the difference counts interfaces.
  const size_t Before = ArpChildren();
  CHILD First = Configured();
  EXPECT_EQ(ArpChildren(), Before + 1);
  CHILD Second = Configured();
  // Same address and mask, so the second child joins the first one's interface and no ARP child is
  // added.
  EXPECT_EQ(ArpChildren(), Before + 1);
  CHILD Third = Configured(StaticConfig(STATION, Ip(255, 255, 0, 0)));
  EXPECT_EQ(ArpChildren(), Before + 2);
  EXPECT_EQ(First.Ip4->Configure(First.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ArpChildren(), Before + 2); // still used by the second
  EXPECT_EQ(Destroy(Second), EFI_SUCCESS);
  EXPECT_EQ(ArpChildren(), Before + 1); // the third's own
  EXPECT_EQ(Destroy(Third), EFI_SUCCESS);
  // With its last user gone the interface gives its ARP child back.
  EXPECT_EQ(ArpChildren(), Before);
}

TEST_F(Ip4InstanceTest, ReconfigureKeepsTheAddressAndAbortsPendingTokens) {
  CHILD Child = Configured();
  COUNTED_EVENT Done;
  EFI_IP4_COMPLETION_TOKEN Token;
  PostReceive(Child, &Done, &Token);

  EFI_IP4_CONFIG_DATA Other = StaticConfig(Ip(10, 0, 0, 3));
  // A refused change must not disturb the child: the receive posted above is still pending when
  // Done.Count is read below.
  EXPECT_EQ(Child.Ip4->Configure(Child.Ip4, &Other), EFI_ALREADY_STARTED);
  EFI_IP4_CONFIG_DATA Default = StaticConfig();
  Default.UseDefaultAddress = TRUE;
  EXPECT_EQ(Child.Ip4->Configure(Child.Ip4, &Default), EFI_ALREADY_STARTED);
  EXPECT_EQ(Done.Count, 0u);

  EFI_IP4_CONFIG_DATA NewTtl = StaticConfig();
  NewTtl.TimeToLive = 9;
  // Address and mask are unchanged, so this is accepted. It still acts as a fresh start and aborts
  // the pending receive.
  EXPECT_EQ(Child.Ip4->Configure(Child.Ip4, &NewTtl), EFI_SUCCESS);
  EXPECT_EQ(Done.Count, 1u);
  EXPECT_EQ(Token.Status, EFI_ABORTED);

  TX_TOKEN Tx;
  BuildTx(&Tx, PEER, {32});
  ASSERT_EQ(Child.Ip4->Transmit(Child.Ip4, &Tx.Token), EFI_SUCCESS);
  Pump();
  std::vector<IPV4_VIEW> Heard = HeardIp();
  ASSERT_EQ(Heard.size(), 1u);
  // The new value is in use, not just stored: the header on the wire carries it.
  EXPECT_EQ(Heard[0].Header.TimeToLive, 9);
  EXPECT_EQ(Done.Count, 1u);
}

TEST_F(Ip4InstanceTest, TransmitRefusesBadTokensWithTheirStatusAndQueuesNothing) {
  CHILD Child = Configured();
  // Static, so the lambdas can use it without capturing it.
  static UINT8 Options[40];
  std::memset(Options, 1, sizeof(Options)); // no-operation options
  struct CASE {
    const char *Name;
    std::vector<UINT32> Lengths;
    // Applied to a token that BuildTx made valid, so a case differs from a good one just in what
    // its spoiler touches.
    std::function<void(TX_TOKEN &)> Spoil;
    EFI_STATUS Expected;
  };
  // The spoilers most cases share: an options field, and override data for a UDP datagram.
  auto WithOptions = [](UINT32 Length) {
    // Length is captured by value because the function outlives this call.
    return std::function<void(TX_TOKEN &)>([Length](TX_TOKEN &Tx) {
      Tx.TxData()->OptionsLength = Length;
      Tx.TxData()->OptionsBuffer = Options;
    });
  };
  auto WithOverride = [](EFI_IPv4_ADDRESS Source, EFI_IPv4_ADDRESS Gateway, BOOLEAN DoNotFragment) {
    return std::function<void(TX_TOKEN &)>([=](TX_TOKEN &Tx) {
      Tx.Override = {Source, Gateway, 17, 0, 64, DoNotFragment};
      // Points at the override inside the token being sent, so it lives as long as the token does.
      Tx.TxData()->OverrideData = &Tx.Override;
    });
  };
  // The limit is 65535 bytes with header and options. 65476 + 20 + 40 is 65536, one too many. With
  // 37 option bytes the sum would be 65533 and fit, but options are padded to full words, so 37
  // counts as 40. A total of 70000 also differs from the sum of 30, yet its status is that of the
  // length.
  CASE Cases[] = {
      {"no event", {10}, [](TX_TOKEN &Tx) { Tx.Token.Event = nullptr; }, EFI_INVALID_PARAMETER},
      {"no data", {10}, [](TX_TOKEN &Tx) { Tx.Token.Packet.TxData = nullptr; }, EFI_INVALID_PARAMETER},
      {"total 0", {10}, [](TX_TOKEN &Tx) { Tx.TxData()->TotalDataLength = 0; }, EFI_INVALID_PARAMETER},
      {"no fragments", {10}, [](TX_TOKEN &Tx) { Tx.TxData()->FragmentCount = 0; }, EFI_INVALID_PARAMETER},
      {"sum differs", {10, 20}, [](TX_TOKEN &Tx) { Tx.TxData()->TotalDataLength = 31; }, EFI_INVALID_PARAMETER},
      {"too long, checked first", {10, 20}, [](TX_TOKEN &Tx) { Tx.TxData()->TotalDataLength = 70000; },
       EFI_BAD_BUFFER_SIZE},
      {"null fragment", {10, 20}, [](TX_TOKEN &Tx) { Tx.TxData()->FragmentTable[1].FragmentBuffer = nullptr; },
       EFI_INVALID_PARAMETER},
      {"empty fragment", {10, 20},
       [](TX_TOKEN &Tx) {
         // The total is lowered along with the length, so the sum still agrees and the empty
         // fragment is the one thing wrong.
         Tx.TxData()->FragmentTable[1].FragmentLength = 0;
         Tx.TxData()->TotalDataLength = 10;
       },
       EFI_INVALID_PARAMETER},
      {"options 41", {10}, WithOptions(41), EFI_INVALID_PARAMETER},
      {"options without buffer", {10}, [](TX_TOKEN &Tx) { Tx.TxData()->OptionsLength = 4; },
       EFI_INVALID_PARAMETER},
      {"options 40 make it too long", {65476}, WithOptions(40), EFI_BAD_BUFFER_SIZE},
      {"options 37 round to 40", {65476}, WithOptions(37), EFI_BAD_BUFFER_SIZE},
      {"source all ones", {10}, WithOverride(EfiIpOf(Ip(255, 255, 255, 255)), EFI_IPv4_ADDRESS{}, FALSE),
       EFI_INVALID_PARAMETER},
      {"source class D", {10}, WithOverride(EfiIpOf(Ip(224, 0, 0, 9)), EFI_IPv4_ADDRESS{}, FALSE),
       EFI_INVALID_PARAMETER},
      {"source subnet broadcast", {10}, WithOverride(EfiIpOf(Ip(10, 0, 0, 255)), EFI_IPv4_ADDRESS{}, FALSE),
       EFI_INVALID_PARAMETER},
      {"gateway off the subnet", {10}, WithOverride(EfiIpOf(STATION), EfiIpOf(Ip(10, 0, 1, 1)), FALSE),
       EFI_INVALID_PARAMETER},
      {"gateway is the broadcast", {10}, WithOverride(EfiIpOf(STATION), EfiIpOf(Ip(10, 0, 0, 255)), FALSE),
       EFI_INVALID_PARAMETER},
      {"do not fragment, 1481 bytes", {1481}, WithOverride(EfiIpOf(STATION), EFI_IPv4_ADDRESS{}, TRUE),
       EFI_BAD_BUFFER_SIZE},
  };
  for (CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TX_TOKEN Tx;
    BuildTx(&Tx, PEER, Case.Lengths);
    Case.Spoil(Tx);
    EXPECT_EQ(Child.Ip4->Transmit(Child.Ip4, &Tx.Token), Case.Expected);
    Pump(1);
    // A refused token stays the caller's: its event must not be signalled.
    EXPECT_EQ(Tx.Done.Count, 0u);
  }
  EXPECT_EQ(Child.Ip4->Transmit(Child.Ip4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child.Ip4->Transmit(nullptr, nullptr), EFI_INVALID_PARAMETER);
  Pump();
  // The peer answers ARP here, so a frame queued by mistake would have gone out by now.
  EXPECT_TRUE(HeardIp().empty());
  // Nothing was queued, so nothing is left to cancel.
  EXPECT_EQ(Child.Ip4->Cancel(Child.Ip4, nullptr), EFI_SUCCESS);

  CHILD Unconfigured = NewChild();
  TX_TOKEN Tx;
  BuildTx(&Tx, PEER, {10});
  EXPECT_EQ(Unconfigured.Ip4->Transmit(Unconfigured.Ip4, &Tx.Token), EFI_NOT_STARTED);
}

TEST_F(Ip4InstanceTest, DoNotFragmentAtTheLimitLeavesInOneFrameAndOneMoreIsFragmentedWithout) {
  CHILD Child = Configured();
  TX_TOKEN Whole;
  // 1480 bytes and the 20-byte header fill a frame of 1500 exactly, so the don't-fragment flag can
  // be honoured.
  BuildTx(&Whole, PEER, {1480});
  Whole.Override = {EfiIpOf(STATION), {}, 17, 0, 64, TRUE};
  Whole.TxData()->OverrideData = &Whole.Override;
  ASSERT_EQ(Child.Ip4->Transmit(Child.Ip4, &Whole.Token), EFI_SUCCESS);
  TX_TOKEN Cut;
  // One byte more and no flag: it leaves as two fragments. The same length with the flag set is
  // refused in the test above.
  BuildTx(&Cut, PEER, {1481});
  ASSERT_EQ(Child.Ip4->Transmit(Child.Ip4, &Cut.Token), EFI_SUCCESS);
  Pump();
  std::vector<IPV4_VIEW> Heard = HeardIp();
  // One frame for the whole datagram and two for the cut one.
  ASSERT_EQ(Heard.size(), 3u);
  EXPECT_TRUE(Heard[0].Header.DontFragment);
  EXPECT_EQ(Heard[0].TotalLength, 1500);
  EXPECT_EQ(Whole.Done.Count, 1u);
  EXPECT_EQ(Cut.Done.Count, 1u);
  EXPECT_EQ(Whole.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Cut.Token.Status, EFI_SUCCESS);
}

TEST_F(Ip4InstanceTest, LargeDatagramLeavesAsThreeFragmentsLastFirstAndReassembles) {
  CHILD Child = Configured();
  TX_TOKEN Tx;
  BuildTx(&Tx, PEER, {1000, 3000}); // the caller's fragments do not line up with the link's
  ASSERT_EQ(Child.Ip4->Transmit(Child.Ip4, &Tx.Token), EFI_SUCCESS);
  Pump();
  std::vector<IPV4_VIEW> Heard = HeardIp();
  ASSERT_EQ(Heard.size(), 3u);
  // Offsets are in units of 8 bytes and the tail comes first: 4000 bytes split into 1480, 1480 and
  // 1040, which start at 0, 1480 and 2960.
  const UINT16 Offsets[] = {2960 / 8, 1480 / 8, 0};
  const bool More[] = {false, true, true};
  const size_t Sizes[] = {1040, 1480, 1480};
  BYTES Reassembled(4000);
  for (size_t Index = 0; Index < 3; Index++) {
    SCOPED_TRACE(Index);
    const IPV4_VIEW &Fragment = Heard[Index];
    EXPECT_TRUE(Fragment.ChecksumOk);
    EXPECT_EQ(Fragment.Header.FragmentOffset, Offsets[Index]);
    EXPECT_EQ(Fragment.Header.MoreFragments, More[Index]);
    // The fragments must share one identification, or a receiver could not join them.
    EXPECT_EQ(Fragment.Header.Identification, Heard[0].Header.Identification);
    EXPECT_EQ(Fragment.Header.Source, STATION);
    EXPECT_EQ(Fragment.Header.Destination, PEER);
    EXPECT_EQ(Fragment.Header.Protocol, IP_PROTOCOL_UDP);
    ASSERT_EQ(Fragment.Payload.size(), Sizes[Index]);
    // Each piece is placed by its own offset, so the order of arrival does not matter for the
    // result.
    std::memcpy(Reassembled.data() + Fragment.Header.FragmentOffset * 8, Fragment.Payload.data(),
                Fragment.Payload.size());
  }
  BYTES Sent = Tx.Fragments[0];
  Sent.insert(Sent.end(), Tx.Fragments[1].begin(), Tx.Fragments[1].end());
  EXPECT_EQ(Reassembled, Sent);
  // One token stands for the whole datagram, so three frames give one signal.
  EXPECT_EQ(Tx.Done.Count, 1u);
  EXPECT_EQ(Tx.Token.Status, EFI_SUCCESS);
  // More time passes to show that no fragment signals the token late.
  Pump();
  EXPECT_EQ(Tx.Done.Count, 1u);
}

TEST_F(Ip4InstanceTest, SameTokenOrSameEventTwiceIsRefusedInEachDirection) {
  Peer->SetAnswerArp(false); // keeps the first transmit pending
  CHILD Child = Configured();
  TX_TOKEN First;
  BuildTx(&First, PEER, {10});
  ASSERT_EQ(Child.Ip4->Transmit(Child.Ip4, &First.Token), EFI_SUCCESS);
  // Accepted but not finished: the frame waits for an ARP answer that does not come.
  EXPECT_EQ(First.Token.Status, EFI_NOT_READY);
  EXPECT_EQ(Child.Ip4->Transmit(Child.Ip4, &First.Token), EFI_ACCESS_DENIED);
  TX_TOKEN SameEvent;
  BuildTx(&SameEvent, PEER, {10});
  // The token is a new one and just its event is borrowed, which is enough to be refused while the
  // first is pending.
  SameEvent.Token.Event = First.Done.Event;
  EXPECT_EQ(Child.Ip4->Transmit(Child.Ip4, &SameEvent.Token), EFI_ACCESS_DENIED);

  COUNTED_EVENT Done;
  EFI_IP4_COMPLETION_TOKEN Rx;
  PostReceive(Child, &Done, &Rx);
  EXPECT_EQ(Child.Ip4->Receive(Child.Ip4, &Rx), EFI_ACCESS_DENIED);
  EFI_IP4_COMPLETION_TOKEN RxSameEvent = {};
  RxSameEvent.Event = Done.Event;
  EXPECT_EQ(Child.Ip4->Receive(Child.Ip4, &RxSameEvent), EFI_ACCESS_DENIED);
  EXPECT_EQ(Child.Ip4->Receive(Child.Ip4, nullptr), EFI_INVALID_PARAMETER);
  EFI_IP4_COMPLETION_TOKEN NoEvent = {};
  EXPECT_EQ(Child.Ip4->Receive(Child.Ip4, &NoEvent), EFI_INVALID_PARAMETER);

  // A null token cancels the pending tokens of both directions.
  EXPECT_EQ(Child.Ip4->Cancel(Child.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(First.Done.Count, 1u);
  EXPECT_EQ(First.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Done.Count, 1u);
  // Its own event was replaced before the call, and the refused token was not queued.
  EXPECT_EQ(SameEvent.Done.Count, 0u);
}

TEST_F(Ip4InstanceTest, TransmitTimeoutAbortsAtTheNextTickAndZeroNeverDoes) {
  Peer->SetAnswerArp(false);
  EFI_IP4_CONFIG_DATA Short = StaticConfig();
  Short.TransmitTimeout = 1; // microseconds: a partial second counts as one
  CHILD Timed = Configured(Short);
  // Its timeout stays at 0. It also has an address of its own, so the two children do not share an
  // interface.
  CHILD Patient = Configured(StaticConfig(Ip(10, 0, 0, 3)));
  TX_TOKEN TimedTx;
  BuildTx(&TimedTx, PEER, {10});
  TX_TOKEN PatientTx;
  BuildTx(&PatientTx, PEER, {10});
  ASSERT_EQ(Timed.Ip4->Transmit(Timed.Ip4, &TimedTx.Token), EFI_SUCCESS);
  ASSERT_EQ(Patient.Ip4->Transmit(Patient.Ip4, &PatientTx.Token), EFI_SUCCESS);
  // Only 20 ms pass here, so the timeout has not been counted yet although one microsecond is long
  // over.
  Pump(2);
  EXPECT_EQ(TimedTx.Done.Count, 0u);

  Tick();
  EXPECT_EQ(TimedTx.Done.Count, 1u);
  EXPECT_EQ(TimedTx.Token.Status, EFI_ABORTED);
  // Only ARP's own give-up, seconds later, could end the other one: it is still waiting.
  EXPECT_EQ(PatientTx.Done.Count, 0u);
  EXPECT_EQ(PatientTx.Token.Status, EFI_NOT_READY);

  EXPECT_EQ(Patient.Ip4->Cancel(Patient.Ip4, &PatientTx.Token), EFI_SUCCESS);
  EXPECT_EQ(PatientTx.Done.Count, 1u);
  EXPECT_EQ(PatientTx.Token.Status, EFI_ABORTED);
  // The first cancel finished the token, so there is nothing left to find.
  EXPECT_EQ(Patient.Ip4->Cancel(Patient.Ip4, &PatientTx.Token), EFI_NOT_FOUND);
  // Further seconds must not signal either token a second time.
  Tick();
  Tick();
  EXPECT_EQ(TimedTx.Done.Count, 1u);
  EXPECT_EQ(PatientTx.Done.Count, 1u);
}

TEST_F(Ip4InstanceTest, CancelAllAbortsFramesWaitingForArpAndReceivesOnce) {
  Peer->SetAnswerArp(false);
  CHILD Child = Configured();
  TX_TOKEN Tx[3];
  for (TX_TOKEN &Token : Tx) {
    BuildTx(&Token, PEER, {100});
    ASSERT_EQ(Child.Ip4->Transmit(Child.Ip4, &Token.Token), EFI_SUCCESS);
  }
  // A fragmented one: several frames of one datagram wait together.
  TX_TOKEN Big;
  // 4000 bytes make three frames under one token. Cancelling has to drop them all and still signal
  // just once.
  BuildTx(&Big, PEER, {4000});
  ASSERT_EQ(Child.Ip4->Transmit(Child.Ip4, &Big.Token), EFI_SUCCESS);
  COUNTED_EVENT RxDone;
  EFI_IP4_COMPLETION_TOKEN Rx;
  PostReceive(Child, &RxDone, &Rx);
  Pump(2);

  EXPECT_EQ(Child.Ip4->Cancel(Child.Ip4, nullptr), EFI_SUCCESS);
  for (TX_TOKEN &Token : Tx) {
    EXPECT_EQ(Token.Done.Count, 1u);
    EXPECT_EQ(Token.Token.Status, EFI_ABORTED);
  }
  EXPECT_EQ(Big.Done.Count, 1u);
  EXPECT_EQ(Big.Token.Status, EFI_ABORTED);
  EXPECT_EQ(RxDone.Count, 1u);
  EXPECT_EQ(Rx.Status, EFI_ABORTED);
  // An aborted receive carries no data, so the consumer has nothing to recycle.
  EXPECT_EQ(Rx.Packet.RxData, nullptr);

  // ARP is answered from here on, so a frame that had survived the cancel would now be sent and
  // heard.
  Peer->SetAnswerArp(true);
  Pump();
  Tick();
  EXPECT_TRUE(HeardIp().empty());
  for (TX_TOKEN &Token : Tx) {
    EXPECT_EQ(Token.Done.Count, 1u);
  }
  EXPECT_EQ(Child.Ip4->Cancel(Child.Ip4, &Rx), EFI_NOT_FOUND);
  // Cancelling everything succeeds with nothing pending, unlike cancelling one token that is
  // already finished.
  EXPECT_EQ(Child.Ip4->Cancel(Child.Ip4, nullptr), EFI_SUCCESS);
  CHILD Unconfigured = NewChild();
  EXPECT_EQ(Unconfigured.Ip4->Cancel(Unconfigured.Ip4, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Unconfigured.Ip4->Cancel(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Ip4InstanceTest, UdpFromThePeerReachesAChildOfProtocol17AndIsRecycled) {
  CHILD Udp = Configured();
  // Shares the interface with the UDP child and differs in its protocol, which must be enough to
  // keep the datagram from it.
  CHILD Icmp = Configured(StaticConfig(STATION, MASK24, IP_PROTOCOL_ICMP));
  COUNTED_EVENT UdpDone;
  EFI_IP4_COMPLETION_TOKEN UdpRx;
  PostReceive(Udp, &UdpDone, &UdpRx);
  COUNTED_EVENT IcmpDone;
  EFI_IP4_COMPLETION_TOKEN IcmpRx;
  PostReceive(Icmp, &IcmpDone, &IcmpRx);

  const BYTES Payload = {'h', 'e', 'l', 'l', 'o'};
  // The UDP header is part of what an IPv4 child receives: 8 + 5 = 13 bytes of data.
  const BYTES Datagram = UdpDatagram(PEER, STATION, 4000, 69, Payload);
  IPV4_HEADER_SPEC Header;
  Header.Source = PEER;
  Header.Destination = STATION;
  Header.Identification = 0x1234;
  SendFromPeer(Header, Datagram);

  ASSERT_EQ(UdpDone.Count, 1u);
  EXPECT_EQ(IcmpDone.Count, 0u);
  EXPECT_EQ(UdpRx.Status, EFI_SUCCESS);
  EFI_IP4_RECEIVE_DATA *RxData = UdpRx.Packet.RxData;
  ASSERT_NE(RxData, nullptr);
  // In bytes and without options.
  EXPECT_EQ(RxData->HeaderLength, 20u);
  ASSERT_NE(RxData->Header, nullptr);
  EXPECT_EQ(RxData->Header->Protocol, IP_PROTOCOL_UDP);
  EXPECT_TRUE(SameIp(RxData->Header->SourceAddress, PEER));
  EXPECT_EQ(RxData->OptionsLength, 0u);
  ASSERT_EQ(RxData->DataLength, Datagram.size());
  EXPECT_EQ(DataOf(RxData), Datagram);
  // Hands the buffers back to the driver; RxData must not be read after this.
  EXPECT_EQ(Bs->SignalEvent(RxData->RecycleSignal), EFI_SUCCESS);
  Pump();
  EXPECT_EQ(UdpDone.Count, 1u);
  // Success shows the token was still pending: a finished one would give EFI_NOT_FOUND.
  EXPECT_EQ(Icmp.Ip4->Cancel(Icmp.Ip4, &IcmpRx), EFI_SUCCESS);
  EXPECT_EQ(IcmpDone.Count, 1u);
  EXPECT_EQ(IcmpRx.Status, EFI_ABORTED);
}

TEST_F(Ip4InstanceTest, TwoChildrenOfOneProtocolBothReceiveTheirOwnCopy) {
  CHILD First = Configured();
  CHILD Second = Configured();
  COUNTED_EVENT FirstDone, SecondDone;
  EFI_IP4_COMPLETION_TOKEN FirstRx, SecondRx;
  PostReceive(First, &FirstDone, &FirstRx);
  PostReceive(Second, &SecondDone, &SecondRx);
  const BYTES Datagram = UdpDatagram(PEER, STATION, 5, 6, BYTES(100, 0x5A));
  IPV4_HEADER_SPEC Header;
  Header.Source = PEER;
  Header.Destination = STATION;
  SendFromPeer(Header, Datagram);
  ASSERT_EQ(FirstDone.Count, 1u);
  ASSERT_EQ(SecondDone.Count, 1u);
  EFI_IP4_RECEIVE_DATA *Datas[] = {FirstRx.Packet.RxData, SecondRx.Packet.RxData};
  for (EFI_IP4_RECEIVE_DATA *RxData : Datas) {
    ASSERT_NE(RxData, nullptr);
    ASSERT_EQ(RxData->DataLength, Datagram.size());
    EXPECT_EQ(DataOf(RxData), Datagram);
  }
  // Private data: one consumer scribbling on its copy does not touch the other's.
  static_cast<UINT8 *>(Datas[0]->FragmentTable[0].FragmentBuffer)[0] ^= 0xFF;
  // The first copy's first byte was just inverted, so shared memory would show here.
  EXPECT_EQ(static_cast<UINT8 *>(Datas[1]->FragmentTable[0].FragmentBuffer)[0], Datagram[0]);
  EXPECT_NE(Datas[0]->FragmentTable[0].FragmentBuffer, Datas[1]->FragmentTable[0].FragmentBuffer);
  // Recycled in the opposite order to the posting, so neither copy may depend on the other one
  // being alive.
  EXPECT_EQ(Bs->SignalEvent(Datas[1]->RecycleSignal), EFI_SUCCESS);
  EXPECT_EQ(Bs->SignalEvent(Datas[0]->RecycleSignal), EFI_SUCCESS);
}

TEST_F(Ip4InstanceTest, PortUnreachableReachesOnlyAChildThatAcceptsIcmpErrors) {
  EFI_IP4_CONFIG_DATA Accepting = StaticConfig();
  Accepting.AcceptIcmpErrors = TRUE;
  // Both children have the same address and protocol, so AcceptIcmpErrors is all that tells them
  // apart.
  CHILD Listener = Configured(Accepting);
  CHILD Deaf = Configured();
  COUNTED_EVENT ListenerDone, DeafDone;
  EFI_IP4_COMPLETION_TOKEN ListenerRx, DeafRx;
  PostReceive(Listener, &ListenerDone, &ListenerRx);
  PostReceive(Deaf, &DeafDone, &DeafRx);

  // The datagram the error complains about, so it runs from the station to the peer.
  IPV4_HEADER_SPEC Original;
  Original.Source = STATION;
  Original.Destination = PEER;
  BYTES Quoted = Ipv4Packet(Original, UdpDatagram(STATION, PEER, 1000, 2000, BYTES(16, 1)));
  // An ICMP error quotes the IPv4 header and the first 8 data bytes, here the whole UDP header.
  // That is 28 of the 44 bytes built above.
  Quoted.resize(20 + 8);
  IPV4_HEADER_SPEC Header;
  Header.Source = PEER;
  Header.Destination = STATION;
  Header.Protocol = IP_PROTOCOL_ICMP;
  // Type 3 with code 3 is port unreachable.
  SendFromPeer(Header, IcmpMessage(3, 3, 0, Quoted));

  ASSERT_EQ(ListenerDone.Count, 1u);
  // The token ends with an error status and still carries the packet, so it has to be recycled
  // like any other.
  EXPECT_EQ(ListenerRx.Status, EFI_ICMP_ERROR);
  ASSERT_NE(ListenerRx.Packet.RxData, nullptr);
  EXPECT_EQ(ListenerRx.Packet.RxData->Header->Protocol, IP_PROTOCOL_ICMP);
  EXPECT_EQ(DeafDone.Count, 0u);
  EXPECT_EQ(Bs->SignalEvent(ListenerRx.Packet.RxData->RecycleSignal), EFI_SUCCESS);
  EXPECT_EQ(Deaf.Ip4->Cancel(Deaf.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(DeafDone.Count, 1u);
}

TEST_F(Ip4InstanceTest, QueuedDatagramsWaitForTokensInOrderAndDieWithTheBinding) {
  CHILD Child = Configured();
  IPV4_HEADER_SPEC Header;
  Header.Source = PEER;
  Header.Destination = STATION;
  // No receive is posted yet, so the three datagrams pile up in the child. Number n carries n
  // bytes, which lets the length tell them apart.
  for (UINT8 Index = 1; Index <= 3; Index++) {
    Header.Identification = Index;
    SendFromPeer(Header, UdpDatagram(PEER, STATION, 1, 2, BYTES(Index, Index)));
  }
  COUNTED_EVENT Done;
  EFI_IP4_COMPLETION_TOKEN Rx;
  PostReceive(Child, &Done, &Rx);
  // Served from the queue within the Receive call: no time has passed since the token was posted.
  ASSERT_EQ(Done.Count, 1u);
  ASSERT_NE(Rx.Packet.RxData, nullptr);
  // The UDP header and one byte, so this is the first datagram sent.
  EXPECT_EQ(Rx.Packet.RxData->DataLength, 8u + 1u);
  EXPECT_EQ(Rx.Packet.RxData->Header->Identification, 0x0100); // network order
  // Saved before the reset, because the datagram is recycled afterwards.
  EFI_EVENT Recycle = Rx.Packet.RxData->RecycleSignal;
  // Two datagrams are still queued: the reset drops them, the delivered one stays the consumer's.
  EXPECT_EQ(Child.Ip4->Configure(Child.Ip4, nullptr), EFI_SUCCESS);
  // The delivered datagram must still be recyclable when the child no longer has a configuration.
  EXPECT_EQ(Bs->SignalEvent(Recycle), EFI_SUCCESS);
}

TEST_F(Ip4InstanceTest, DataDeliveredBeforeTheChildWentStaysTheConsumersUntilRecycled) {
  CHILD Child = Configured();
  COUNTED_EVENT Done;
  EFI_IP4_COMPLETION_TOKEN Rx;
  PostReceive(Child, &Done, &Rx);
  IPV4_HEADER_SPEC Header;
  Header.Source = PEER;
  Header.Destination = STATION;
  const BYTES Datagram = UdpDatagram(PEER, STATION, 7, 8, BYTES(40, 0x3C));
  SendFromPeer(Header, Datagram);
  ASSERT_EQ(Done.Count, 1u);
  EFI_IP4_RECEIVE_DATA *RxData = Rx.Packet.RxData;
  ASSERT_NE(RxData, nullptr);

  // Destroyed with the delivered datagram not yet recycled, which is the case under test.
  EXPECT_EQ(Destroy(Child), EFI_SUCCESS);
  // The child record is gone; the data and its recycle event are still the consumer's.
  EXPECT_EQ(DataOf(RxData), Datagram);
  // Recycling now has to work without the child it was delivered to.
  EXPECT_EQ(Bs->SignalEvent(RxData->RecycleSignal), EFI_SUCCESS);
  Pump();
  EXPECT_EQ(Done.Count, 1u);
}

TEST_F(Ip4InstanceTest, DestroyingAConfiguredChildAbortsItsTokensFirst) {
  // Without an ARP answer the transmit is still pending when the child is destroyed.
  Peer->SetAnswerArp(false);
  CHILD Child = Configured();
  TX_TOKEN Tx;
  BuildTx(&Tx, PEER, {64});
  ASSERT_EQ(Child.Ip4->Transmit(Child.Ip4, &Tx.Token), EFI_SUCCESS);
  COUNTED_EVENT RxDone;
  EFI_IP4_COMPLETION_TOKEN Rx;
  PostReceive(Child, &RxDone, &Rx);
  EFI_IPv4_ADDRESS Group = EfiIpOf(Ip(224, 1, 2, 3));
  // A joined group gives the destroy one more thing to clean up besides the two tokens.
  ASSERT_EQ(Child.Ip4->Groups(Child.Ip4, TRUE, &Group), EFI_SUCCESS);
  Pump(2);

  EXPECT_EQ(Destroy(Child), EFI_SUCCESS);
  // No time has passed since the destroy, so the tokens were aborted inside that call.
  EXPECT_EQ(Tx.Done.Count, 1u);
  EXPECT_EQ(Tx.Token.Status, EFI_ABORTED);
  EXPECT_EQ(RxDone.Count, 1u);
  EXPECT_EQ(Rx.Status, EFI_ABORTED);
  // Answering ARP now would bring out a frame or a signal that had outlived the child.
  Peer->SetAnswerArp(true);
  Pump();
  Tick();
  EXPECT_EQ(Tx.Done.Count, 1u);
  EXPECT_EQ(RxDone.Count, 1u);
}

TEST_F(Ip4InstanceTest, AChildWhoseProtocolCannotBeRemovedStaysAsItWas) {
  CHILD Child = Configured();
  // An agent that holds the protocol by driver and cannot be disconnected keeps the uninstall from happening.
  EFI_HANDLE Holder = nullptr;
  // Its address is the interface installed below. The marker exists just to create a handle that
  // can act as the agent.
  static UINT32 Marker = 0;
  EFI_GUID MarkerGuid = {0x0c7d51a2, 0x6e3b, 0x4a58, {0x8f, 0x21, 0x90, 0x4d, 0x17, 0xe2, 0x3a, 0x66}};
  ASSERT_EQ(Bs->InstallProtocolInterface(&Holder, &MarkerGuid, EFI_NATIVE_INTERFACE, &Marker), EFI_SUCCESS);
  VOID *Held = nullptr;
  ASSERT_EQ(Bs->OpenProtocol(Child.Handle, &gEfiIp4ProtocolGuid, &Held, Holder, Child.Handle,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);

  // Calls the binding itself: the Destroy helper would first drop the child from Children and
  // close the fixture's own open, although the child stays.
  EXPECT_EQ(Binding->DestroyChild(Binding, Child.Handle), EFI_ACCESS_DENIED);
  EFI_IP4_MODE_DATA Mode = {};
  ASSERT_EQ(Child.Ip4->GetModeData(Child.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  // The refused destroy must not have reset the child; the transmit below shows that it still
  // works on the wire.
  EXPECT_TRUE(Mode.IsStarted);
  TX_TOKEN Tx;
  BuildTx(&Tx, PEER, {16});
  ASSERT_EQ(Child.Ip4->Transmit(Child.Ip4, &Tx.Token), EFI_SUCCESS);
  Pump();
  EXPECT_EQ(Tx.Done.Count, 1u);
  EXPECT_EQ(Tx.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(HeardIp().size(), 1u);

  // With the holder's open gone the ordinary way to destroy the child works again.
  ASSERT_EQ(Bs->CloseProtocol(Child.Handle, &gEfiIp4ProtocolGuid, Holder, Child.Handle), EFI_SUCCESS);
  EXPECT_EQ(Destroy(Child), EFI_SUCCESS);
  // The marker is the one protocol this test put on the handle, so the handle goes with it.
  EXPECT_EQ(Bs->UninstallProtocolInterface(Holder, &MarkerGuid, &Marker), EFI_SUCCESS);
}

TEST_F(Ip4InstanceTest, GroupsKeepJoinOrderAndRefuseWhatTheyCannotDo) {
  CHILD Child = Configured();
  EFI_IPv4_ADDRESS A = EfiIpOf(Ip(224, 1, 0, 1)), B = EfiIpOf(Ip(224, 1, 0, 2)), C = EfiIpOf(Ip(239, 9, 9, 9));
  EFI_IPv4_ADDRESS Unicast = EfiIpOf(Ip(10, 0, 0, 1));
  // The cases form a sequence: joining A again and leaving B depend on the joins before them. At
  // the end A and C remain.
  struct CASE {
    const char *Name;
    BOOLEAN Join;
    EFI_IPv4_ADDRESS *Group;
    EFI_STATUS Expected;
  } Cases[] = {
      {"join A", TRUE, &A, EFI_SUCCESS},
      {"join B", TRUE, &B, EFI_SUCCESS},
      {"join C", TRUE, &C, EFI_SUCCESS},
      {"join A again", TRUE, &A, EFI_ALREADY_STARTED},
      {"join unicast", TRUE, &Unicast, EFI_INVALID_PARAMETER},
      {"join nothing", TRUE, nullptr, EFI_INVALID_PARAMETER},
      {"leave unicast", FALSE, &Unicast, EFI_INVALID_PARAMETER},
      {"leave B", FALSE, &B, EFI_SUCCESS},
      {"leave B again", FALSE, &B, EFI_NOT_FOUND},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Child.Ip4->Groups(Child.Ip4, Case.Join, Case.Group), Case.Expected);
  }
  EFI_IP4_MODE_DATA Mode = {};
  ASSERT_EQ(Child.Ip4->GetModeData(Child.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Mode.GroupCount, 2u);
  EXPECT_EQ(std::memcmp(&Mode.GroupTable[0], &A, 4), 0);
  // C moved up into the place of B, so leaving a group keeps the order of the others.
  EXPECT_EQ(std::memcmp(&Mode.GroupTable[1], &C, 4), 0);

  // Reports went out for the joined groups.
  Pump();
  std::vector<IPV4> Reported;
  for (const IPV4_VIEW &Packet : HeardIp()) {
    IGMP_VIEW Igmp;
    // 0x16 is the IGMP version 2 membership report.
    if (Packet.Header.Protocol == IP_PROTOCOL_IGMP && ParseIgmp(Packet.Payload, &Igmp) && Igmp.Type == 0x16) {
      Reported.push_back(Igmp.Group);
    }
  }
  // Searched for instead of compared as a list, because the group left in between was also joined
  // and a report may be repeated.
  EXPECT_NE(std::find(Reported.begin(), Reported.end(), Ip(224, 1, 0, 1)), Reported.end());
  EXPECT_NE(std::find(Reported.begin(), Reported.end(), Ip(239, 9, 9, 9)), Reported.end());

  // Leaving them all goes from the last joined to the first.
  Peer->Clear();
  // Leaving with no address means all groups.
  EXPECT_EQ(Child.Ip4->Groups(Child.Ip4, FALSE, nullptr), EFI_SUCCESS);
  Pump();
  std::vector<IPV4> Left;
  for (const IPV4_VIEW &Packet : HeardIp()) {
    IGMP_VIEW Igmp;
    // 0x17 is the IGMP leave message.
    if (Packet.Header.Protocol == IP_PROTOCOL_IGMP && ParseIgmp(Packet.Payload, &Igmp) && Igmp.Type == 0x17) {
      Left.push_back(Igmp.Group);
    }
  }
  EXPECT_EQ(Left, (std::vector<IPV4>{Ip(239, 9, 9, 9), Ip(224, 1, 0, 1)}));
  ASSERT_EQ(Child.Ip4->GetModeData(Child.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode.GroupCount, 0u);
  EXPECT_EQ(Mode.GroupTable, nullptr);
  // Leaving all groups succeeds even when none is joined.
  EXPECT_EQ(Child.Ip4->Groups(Child.Ip4, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Child.Ip4->Groups(nullptr, TRUE, &A), EFI_INVALID_PARAMETER);

  CHILD Unconfigured = NewChild();
  EXPECT_EQ(Unconfigured.Ip4->Groups(Unconfigured.Ip4, TRUE, &A), EFI_NOT_STARTED);
}

TEST_F(Ip4InstanceTest, RoutesChangeOnlyTheChildsTableAndAreExportedByPrefixLength) {
  CHILD Child = Configured();
  // Has the same address and mask and so shares the interface, which makes it the witness that
  // routes belong to one child.
  CHILD Neighbour = Configured();
  EFI_IPv4_ADDRESS Net172 = EfiIpOf(Ip(172, 16, 0, 0)), Mask12 = EfiIpOf(Ip(255, 240, 0, 0));
  EFI_IPv4_ADDRESS Net192 = EfiIpOf(Ip(192, 168, 0, 0)), Mask16 = EfiIpOf(Ip(255, 255, 0, 0));
  EFI_IPv4_ADDRESS BadMask = EfiIpOf(Ip(255, 0, 255, 0));
  EFI_IPv4_ADDRESS Gateway = EfiIpOf(PEER), None = EfiIpOf(0);
  EFI_IPv4_ADDRESS OffSubnet = EfiIpOf(Ip(10, 0, 1, 1)), Broadcast = EfiIpOf(Ip(10, 0, 0, 255));
  struct CASE {
    const char *Name;
    BOOLEAN Delete;
    EFI_IPv4_ADDRESS *Subnet, *Mask, *Gateway;
    EFI_STATUS Expected;
  } Cases[] = {
      {"no subnet", FALSE, nullptr, &Mask12, &Gateway, EFI_INVALID_PARAMETER},
      {"no mask", FALSE, &Net172, nullptr, &Gateway, EFI_INVALID_PARAMETER},
      {"no gateway", FALSE, &Net172, &Mask12, nullptr, EFI_INVALID_PARAMETER},
      {"mask with a hole", FALSE, &Net172, &BadMask, &Gateway, EFI_INVALID_PARAMETER},
      {"gateway off the subnet", FALSE, &Net172, &Mask12, &OffSubnet, EFI_INVALID_PARAMETER},
      {"gateway is the broadcast", FALSE, &Net172, &Mask12, &Broadcast, EFI_INVALID_PARAMETER},
      {"add via the peer", FALSE, &Net172, &Mask12, &Gateway, EFI_SUCCESS},
      {"add it again", FALSE, &Net172, &Mask12, &Gateway, EFI_ACCESS_DENIED},
      {"add direct", FALSE, &Net192, &Mask16, &None, EFI_SUCCESS},
      {"delete what is not there", TRUE, &Net192, &Mask16, &Gateway, EFI_NOT_FOUND},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Child.Ip4->Routes(Child.Ip4, Case.Delete, Case.Subnet, Case.Mask, Case.Gateway), Case.Expected);
  }
  EFI_IP4_MODE_DATA Mode = {};
  ASSERT_EQ(Child.Ip4->GetModeData(Child.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Mode.RouteCount, 3u);
  // The longest prefix comes first: /24 for the child's own subnet, then /16, then /12, although
  // the /12 route was added before the /16 one.
  const IPV4 Subnets[] = {Ip(10, 0, 0, 0), Ip(192, 168, 0, 0), Ip(172, 16, 0, 0)};
  const IPV4 Gateways[] = {0, 0, PEER};
  for (UINT32 Index = 0; Index < 3; Index++) {
    SCOPED_TRACE(Index);
    EXPECT_TRUE(SameIp(Mode.RouteTable[Index].SubnetAddress, Subnets[Index]));
    EXPECT_TRUE(SameIp(Mode.RouteTable[Index].GatewayAddress, Gateways[Index]));
  }
  ASSERT_EQ(Neighbour.Ip4->GetModeData(Neighbour.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode.RouteCount, 1u);

  // The route is used: a datagram to 172.16.5.5 goes to the peer's MAC.
  TX_TOKEN Tx;
  BuildTx(&Tx, Ip(172, 16, 5, 5), {20});
  ASSERT_EQ(Child.Ip4->Transmit(Child.Ip4, &Tx.Token), EFI_SUCCESS);
  Pump();
  std::vector<IPV4_VIEW> Heard = HeardIp();
  ASSERT_EQ(Heard.size(), 1u);
  // The frame goes to the gateway, but the header still names the far address.
  EXPECT_EQ(Heard[0].Header.Destination, Ip(172, 16, 5, 5));
  EXPECT_EQ(Tx.Token.Status, EFI_SUCCESS);

  EXPECT_EQ(Child.Ip4->Routes(Child.Ip4, TRUE, &Net172, &Mask12, &Gateway), EFI_SUCCESS);
  CHILD Unconfigured = NewChild();
  EXPECT_EQ(Unconfigured.Ip4->Routes(Unconfigured.Ip4, FALSE, &Net172, &Mask12, &Gateway), EFI_NOT_STARTED);
}

BYTES RawHeader(UINT8 VersionAndLength, UINT16 Fragmentation, UINT16 TotalLength) {
  // Always builds 20 bytes, whatever header length the first byte claims: 0x45 is version 4 with
  // five words. Length and flags are written high byte first, so 50 becomes 00 32. The checksum is
  // left at 0 for the driver to fill in, and the addresses run from the station to the peer.
  BYTES Head = {VersionAndLength, 0, static_cast<UINT8>(TotalLength >> 8), static_cast<UINT8>(TotalLength),
                0x42, 0x42, static_cast<UINT8>(Fragmentation >> 8), static_cast<UINT8>(Fragmentation), 33,
                IP_PROTOCOL_UDP, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
  return Head;
}

TEST_F(Ip4InstanceTest, RawChildSendsItsOwnHeaderAndItsDescriptorIsAlwaysGivenBack) {
  EFI_IP4_CONFIG_DATA Config = StaticConfig();
  Config.RawData = TRUE;
  CHILD Child = Configured(Config);
  const BYTES Payload(30, 0xAB);
  // 0x4000 is the don't-fragment flag, which a raw header must have set. 0x44 claims 16 bytes,
  // less than the smallest header. 0x46 claims 24 bytes, but the first fragment holds 20. The good
  // case has 20 + 30 = 50.
  struct CASE {
    const char *Name;
    BYTES First;
    EFI_STATUS Expected;
  } Cases[] = {
      {"don't-fragment clear", RawHeader(0x45, 0x0000, 50), EFI_INVALID_PARAMETER},
      {"header of four words", RawHeader(0x44, 0x4000, 50), EFI_INVALID_PARAMETER},
      {"shorter than its header", RawHeader(0x46, 0x4000, 54), EFI_INVALID_PARAMETER},
      {"whole", RawHeader(0x45, 0x4000, 50), EFI_SUCCESS},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TX_TOKEN Tx;
    BuildTxRaw(&Tx, {Case.First, Payload});
    // A copy of the first descriptor. The driver may change it while it takes the header apart
    // from the data, but it must be as before when Transmit returns, refused or not.
    const EFI_IP4_FRAGMENT_DATA Before = Tx.TxData()->FragmentTable[0];
    EXPECT_EQ(Child.Ip4->Transmit(Child.Ip4, &Tx.Token), Case.Expected);
    EXPECT_EQ(Tx.TxData()->FragmentTable[0].FragmentBuffer, Before.FragmentBuffer);
    EXPECT_EQ(Tx.TxData()->FragmentTable[0].FragmentLength, Before.FragmentLength);
    Pump();
    EXPECT_EQ(Tx.Done.Count, Case.Expected == EFI_SUCCESS ? 1u : 0u);
  }
  std::vector<IPV4_VIEW> Heard = HeardIp();
  ASSERT_EQ(Heard.size(), 1u);
  // The header was handed over with a checksum of 0, so the driver computed this one.
  EXPECT_TRUE(Heard[0].ChecksumOk);
  EXPECT_TRUE(Heard[0].Header.DontFragment);
  EXPECT_EQ(Heard[0].Header.TimeToLive, 33);
  EXPECT_EQ(Heard[0].Header.Identification, 0x4242);
  EXPECT_EQ(Heard[0].Payload, Payload);

  TX_TOKEN TooLong;
  // 20 + 1481 is 1501, one byte over the frame, and a raw packet is not cut into fragments.
  BuildTxRaw(&TooLong, {RawHeader(0x45, 0x4000, 1501), BYTES(1481, 1)});
  const EFI_IP4_FRAGMENT_DATA Before = TooLong.TxData()->FragmentTable[0];
  EXPECT_EQ(Child.Ip4->Transmit(Child.Ip4, &TooLong.Token), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(TooLong.TxData()->FragmentTable[0].FragmentBuffer, Before.FragmentBuffer);
  EXPECT_EQ(TooLong.TxData()->FragmentTable[0].FragmentLength, Before.FragmentLength);
}

TEST_F(Ip4InstanceTest, DefaultAddressChildFollowsTheServiceAddress) {
  TakePlatformDhcp4Off(Bs);
  CHILD Child = NewChild();
  // Address and mask stay zero, since the child is to take both from the service.
  EFI_IP4_CONFIG_DATA Config = StaticConfig(0, 0);
  Config.UseDefaultAddress = TRUE;
  // No DHCP service on this controller: automatic configuration cannot begin and the child stays unbound.
  EXPECT_EQ(Child.Ip4->Configure(Child.Ip4, &Config), EFI_UNSUPPORTED);
  EFI_IP4_MODE_DATA Mode = {};
  ASSERT_EQ(Child.Ip4->GetModeData(Child.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Mode.IsStarted);
  COUNTED_EVENT Done;
  MakeCounted(&Done);
  EFI_IP4_COMPLETION_TOKEN Rx = {};
  Rx.Event = Done.Event;
  // The refused token is not queued, so the same one can be posted again further down.
  EXPECT_EQ(Child.Ip4->Receive(Child.Ip4, &Rx), EFI_NOT_STARTED);

  auto *Config2 = static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(nullptr);
  ASSERT_EQ(Bs->HandleProtocol(Nic, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config2)), EFI_SUCCESS);
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  // The static policy comes first: a manual address cannot be set while the policy is DHCP.
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy), EFI_SUCCESS);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {EfiIpOf(Ip(10, 0, 0, 9)), EfiIpOf(MASK24)};
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual), EFI_SUCCESS);
  // Gives the service time to bring up the new address before the child asks for it.
  Pump();

  ASSERT_EQ(Child.Ip4->Configure(Child.Ip4, &Config), EFI_SUCCESS);
  ASSERT_EQ(Child.Ip4->GetModeData(Child.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_TRUE(Mode.IsConfigured);
  // The child was configured with zeros, so this address and mask come from the service.
  EXPECT_TRUE(SameIp(Mode.ConfigData.StationAddress, Ip(10, 0, 0, 9)));
  EXPECT_TRUE(SameIp(Mode.ConfigData.SubnetMask, MASK24));
  // The service's routes come after the child's own, which has none.
  ASSERT_GE(Mode.RouteCount, 1u);
  EXPECT_TRUE(SameIp(Mode.RouteTable[0].SubnetAddress, Ip(10, 0, 0, 0)));
  EFI_IP4_CONFIG_DATA Static = StaticConfig(Ip(10, 0, 0, 9));
  // The address is the very one in use, yet a child on the default address cannot become a static
  // one without a reset.
  EXPECT_EQ(Child.Ip4->Configure(Child.Ip4, &Static), EFI_ALREADY_STARTED);

  TX_TOKEN Tx;
  BuildTx(&Tx, PEER, {10});
  ASSERT_EQ(Child.Ip4->Transmit(Child.Ip4, &Tx.Token), EFI_SUCCESS);
  Pump();
  std::vector<IPV4_VIEW> Heard = HeardIp();
  ASSERT_EQ(Heard.size(), 1u);
  EXPECT_EQ(Heard[0].Header.Source, Ip(10, 0, 0, 9));
  EXPECT_EQ(Tx.Done.Count, 1u);

  ASSERT_EQ(Child.Ip4->Receive(Child.Ip4, &Rx), EFI_SUCCESS);
  EXPECT_EQ(Destroy(Child), EFI_SUCCESS);
  // The destroy aborts the receive that was posted just before it.
  EXPECT_EQ(Done.Count, 1u);
  EXPECT_EQ(Rx.Status, EFI_ABORTED);
}

TEST_F(Ip4InstanceTest, DefaultAddressChildWaitingForItsAddressOnlyQueuesReceives) {
  // A DHCP service whose run is answered only when this test says so.
  ScriptedDhcp4 Dhcp(Bs, Nic);
  Dhcp.Script.Lease.ClientAddress = Ip(10, 0, 0, 9);
  Dhcp.Script.Lease.SubnetMask = MASK24;
  Dhcp.Script.Lease.ServerAddress = PEER;
  // Installed before the child is configured, because that call is what starts the DHCP run.
  ASSERT_EQ(Dhcp.InstallBinding(), EFI_SUCCESS);

  CHILD Child = NewChild();
  EFI_IP4_CONFIG_DATA Config = StaticConfig(0, 0);
  Config.UseDefaultAddress = TRUE;
  // Not a refusal: the child is started and waits for an address, as the mode data below shows
  // with IsStarted set and IsConfigured clear.
  ASSERT_EQ(Child.Ip4->Configure(Child.Ip4, &Config), EFI_NO_MAPPING);
  ASSERT_EQ(Dhcp.Running(), 1u);
  EFI_IP4_MODE_DATA Mode = {};
  ASSERT_EQ(Child.Ip4->GetModeData(Child.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_FALSE(Mode.IsConfigured);
  // Reconfiguring with the same choice still needs the address first.
  EXPECT_EQ(Child.Ip4->Configure(Child.Ip4, &Config), EFI_NO_MAPPING);

  COUNTED_EVENT RxDone;
  MakeCounted(&RxDone);
  EFI_IP4_COMPLETION_TOKEN Rx = {};
  Rx.Event = RxDone.Event;
  EXPECT_EQ(Child.Ip4->Receive(Child.Ip4, &Rx), EFI_SUCCESS);
  TX_TOKEN Tx;
  BuildTx(&Tx, PEER, {10});
  EFI_IPv4_ADDRESS Group = EfiIpOf(Ip(224, 1, 2, 3));
  EFI_IPv4_ADDRESS Net = EfiIpOf(Ip(172, 16, 0, 0)), Mask = EfiIpOf(Ip(255, 240, 0, 0)), None = EfiIpOf(0);
  // What needs an address is turned away with the same status, and so is cancelling. The receive
  // accepted above therefore stays queued.
  EXPECT_EQ(Child.Ip4->Transmit(Child.Ip4, &Tx.Token), EFI_NO_MAPPING);
  EXPECT_EQ(Child.Ip4->Groups(Child.Ip4, TRUE, &Group), EFI_NO_MAPPING);
  EXPECT_EQ(Child.Ip4->Routes(Child.Ip4, FALSE, &Net, &Mask, &None), EFI_NO_MAPPING);
  EXPECT_EQ(Child.Ip4->Cancel(Child.Ip4, &Rx), EFI_NO_MAPPING);
  Pump();
  // Neither the refused calls nor the time that passed touched the waiting receive.
  EXPECT_EQ(RxDone.Count, 0u);
  EXPECT_EQ(Tx.Done.Count, 0u);

  // The lease arrives: the receive that waited is served by the first datagram for the address.
  ASSERT_EQ(Dhcp.Answer(), 1u);
  Pump();
  ASSERT_EQ(Child.Ip4->GetModeData(Child.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_TRUE(Mode.IsConfigured);
  IPV4_HEADER_SPEC Header;
  Header.Source = PEER;
  // Addressed to the leased address, which the child did not have when the token was posted.
  Header.Destination = Ip(10, 0, 0, 9);
  const BYTES Datagram = UdpDatagram(PEER, Ip(10, 0, 0, 9), 3, 4, BYTES(12, 0x21));
  SendFromPeer(Header, Datagram);
  ASSERT_EQ(RxDone.Count, 1u);
  EXPECT_EQ(Rx.Status, EFI_SUCCESS);
  ASSERT_NE(Rx.Packet.RxData, nullptr);
  EXPECT_EQ(DataOf(Rx.Packet.RxData), Datagram);
  EXPECT_EQ(Bs->SignalEvent(Rx.Packet.RxData->RecycleSignal), EFI_SUCCESS);
  // The same join that was turned away before the lease now succeeds.
  EXPECT_EQ(Child.Ip4->Groups(Child.Ip4, TRUE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Child.Ip4->Cancel(Child.Ip4, nullptr), EFI_SUCCESS);
  // The receive was already finished, so cancelling everything adds no second signal.
  EXPECT_EQ(RxDone.Count, 1u);
  // Kept to renew the lease.
  EXPECT_EQ(Dhcp.Live(), 1u);
}

TEST_F(Ip4InstanceTest, PollNeedsAStartedChild) {
  CHILD Child = NewChild();
  EXPECT_EQ(Child.Ip4->Poll(Child.Ip4), EFI_NOT_STARTED);
  EXPECT_EQ(Child.Ip4->Poll(nullptr), EFI_INVALID_PARAMETER);
  EFI_IP4_CONFIG_DATA Config = StaticConfig();
  ASSERT_EQ(Child.Ip4->Configure(Child.Ip4, &Config), EFI_SUCCESS);
  const EFI_STATUS Status = Child.Ip4->Poll(Child.Ip4);
  // Either status is fine: it depends on whether a frame happened to be waiting.
  EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_NOT_READY) << Status;
  EXPECT_EQ(Child.Ip4->Configure(nullptr, &Config), EFI_INVALID_PARAMETER);
}

} // namespace
