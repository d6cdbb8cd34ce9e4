// The DHCP4 client over an in-memory UDP4 service: the binding and its children, what the messages carry, the
// configuration checks and states, the callback's say over the process, and how a run ends.
#include "Dhcp4UnitFixture.h"

#include <algorithm>
#include <string>

using namespace Dhcp4Unit;

namespace {

// The client is driven here as a caller would drive it, through Configure, Start, Release and
// Stop, against a server that answers in memory. Config holds what a child is configured with,
// Server and Udp steer the answers and failures, and Sent and Events record the messages and
// callbacks to check afterwards. A child has to be configured before it can start, and it then
// owns the shared process until it stops. With no event Start blocks until the run ends; with one
// it returns at once and Run moves the clock.
class Dhcp4Test : public Dhcp4UnitFixture {};

// Gives a handle one protocol that is not the UDP4 service binding, since a handle exists only
// while a protocol is installed on it.
EFI_GUID gBareGuid = {0x5d0c7e1a, 0x93f4, 0x4c2b, {0x8e, 0x61, 0x0b, 0x7a, 0x2f, 0x44, 0xd1, 0x09}};

// Writes code, length and data in the layout of an option in a caller's list. The length is one
// byte, so Data may hold at most 255 bytes.
BYTES Option(UINT8 Code, const BYTES &Data) {
  BYTES Out = {Code, static_cast<UINT8>(Data.size())};
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}
BYTES Text(const std::string &Value) { return BYTES(Value.begin(), Value.end()); }
// Lists the codes in the order they were sent, which lets a test check position and repetition as
// well as presence.
std::vector<UINT8> Codes(const DHCP4_MESSAGE &Message) {
  std::vector<UINT8> Out;
  for (const auto &[Code, Data] : Dhcp4ReadOptions(Message.Options)) {
    Out.push_back(Code);
  }
  return Out;
}

TEST_F(Dhcp4Test, TheServiceComesWithTheUdpServiceAndGoesWithIt) {
  // Only a controller with the UDP4 service binding is taken, once.
  EFI_HANDLE Bare = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Bare, &gBareGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gDhcp4DriverBinding.Supported(&gDhcp4DriverBinding, Bare, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(gDhcp4DriverBinding.Supported(&gDhcp4DriverBinding, Udp->Handle(), nullptr), EFI_ALREADY_STARTED);
  // Removes the last protocol on the handle, which frees it.
  EXPECT_EQ(Bs->UninstallProtocolInterface(Bare, &gBareGuid, nullptr), EFI_SUCCESS);
  // The service holds one UDP child, unconfigured until a run needs it.
  ASSERT_EQ(Udp->LiveChildren(), 1u);
  // A configured UDP child would hold the client port, so the service leaves its child alone until
  // there is something to send.
  EXPECT_FALSE(Udp->Records[0]->Configured);
  CHILD &First = NewChild();
  CHILD &Second = NewChild();
  // The DHCP children share the service's UDP child, so two more of them add none.
  EXPECT_EQ(Udp->LiveChildren(), 1u);
  EXPECT_EQ(State(First), Dhcp4Stopped);
  EXPECT_EQ(Destroy(Second), EFI_SUCCESS);
  // A handle that is already destroyed and a pointer that never was a child handle are refused
  // with different codes.
  EXPECT_EQ(Binding->DestroyChild(Binding, Second.Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Binding->DestroyChild(Binding, Bs), EFI_UNSUPPORTED);
  // A bound child goes with the service when UDP4 stops; TearDown checks that nothing stays.
  ASSERT_EQ(Configure(First), EFI_SUCCESS);
  ASSERT_EQ(First.Dhcp->Start(First.Dhcp, nullptr), EFI_SUCCESS);
  // The UDP service goes away under a bound child. The driver has to end the lease process and
  // remove its children, without a Stop from the caller.
  Udp->StopService();
  // The child went with the service, so its old handle must not be used again.
  First.Handle = nullptr;
  EXPECT_EQ(Udp->LiveChildren(), 0u);
}

// Follows one complete run with no event, then checks the mode data, the UDP settings and both
// messages field by field.
TEST_F(Dhcp4Test, BlockingStartTakesTheLeaseThroughDiscoverAndRequest) {
  CHILD &Child = NewChild();
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  EXPECT_EQ(State(Child), Dhcp4Init);
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);

  EFI_DHCP4_MODE_DATA Mode = this->Mode(Child);
  EXPECT_EQ(Mode.State, Dhcp4Bound);
  EXPECT_EQ(HostOrder(Mode.ClientAddress), OFFERED);
  EXPECT_EQ(HostOrder(Mode.ServerAddress), SERVER);
  EXPECT_EQ(HostOrder(Mode.SubnetMask), MASK);
  EXPECT_EQ(HostOrder(Mode.RouterAddress), ROUTER);
  EXPECT_EQ(Mode.LeaseTime, 3600u);
  EXPECT_EQ(0, std::memcmp(Mode.ClientMacAddress.Addr, CLIENT_MAC.data(), 6));
  ASSERT_NE(Mode.ReplyPacket, nullptr);
  DHCP4_MESSAGE Ack;
  ASSERT_TRUE(Dhcp4Decode(PacketBytes(Mode.ReplyPacket), &Ack));
  EXPECT_EQ(Dhcp4TypeOf(Ack), DHCP4_ACK);

  // The UDP child: no address yet, port 68, broadcasts heard.
  const EFI_UDP4_CONFIG_DATA &Udp4 = Udp->Records[0]->Configs.at(0);
  EXPECT_EQ(HostOrder(Udp4.StationAddress), 0u);
  EXPECT_EQ(HostOrder(Udp4.SubnetMask), 0u);
  EXPECT_EQ(Udp4.StationPort, DHCP4_CLIENT_PORT);
  EXPECT_TRUE(Udp4.AcceptBroadcast);
  EXPECT_FALSE(Udp4.UseDefaultAddress);

  std::vector<SENT> Discover = SentOfType(DHCP4_DISCOVER), Request = SentOfType(DHCP4_REQUEST);
  ASSERT_EQ(Discover.size(), 1u);
  ASSERT_EQ(Request.size(), 1u);
  // Whatever the DISCOVER and the REQUEST must have in common is checked in one loop; their
  // differences come after it.
  for (const SENT *One : {&Discover[0], &Request[0]}) {
    EXPECT_EQ(One->Datagram.Destination, 0xFFFFFFFFu);
    EXPECT_EQ(One->Datagram.DestinationPort, DHCP4_SERVER_PORT);
    EXPECT_EQ(One->Message.Op, 1);
    EXPECT_EQ(One->Message.HwType, 1);
    EXPECT_EQ(One->Message.HwLength, 6);
    EXPECT_EQ(0, std::memcmp(One->Message.ClientHw.data(), CLIENT_MAC.data(), 6));
    EXPECT_EQ(One->Message.Flags, 0x8000) << "no address yet: the answer must be broadcast";
    EXPECT_EQ(One->Message.ClientAddress, 0u);
    // 300 bytes is the smallest BOOTP message, and the options alone would not fill it, so the
    // client has to pad.
    EXPECT_GE(One->Datagram.Payload.size(), 300u);
    EXPECT_EQ(Codes(One->Message).front(), 53);
    // The identifier is the hardware type, 1 for Ethernet, followed by the six address bytes,
    // seven in all.
    BYTES ClientId = {1};
    ClientId.insert(ClientId.end(), CLIENT_MAC.begin(), CLIENT_MAC.end());
    EXPECT_EQ(Dhcp4Option(One->Message, 61), ClientId);
    // 0x05C0 is 1472, which is 1500 less 20 for the IPv4 header and 8 for the UDP header.
    EXPECT_EQ(Dhcp4Option(One->Message, 57), (BYTES{0x05, 0xC0})) << "1500 bytes less the IPv4 and UDP headers";
    EXPECT_EQ(Dhcp4Option(One->Message, 55), (BYTES{1, 3, 6, 15, 28, 51, 54, 58, 59, 66, 67}));
  }
  // Before an offer there is no address to request and no server to name. Both options belong to
  // the REQUEST alone, where they repeat what the offer said.
  EXPECT_FALSE(Dhcp4Option(Discover[0].Message, 50));
  EXPECT_FALSE(Dhcp4Option(Discover[0].Message, 54));
  // Both messages are one transaction, which lets the server and the client match them.
  EXPECT_EQ(Request[0].Message.Xid, Discover[0].Message.Xid);
  EXPECT_EQ(Dhcp4Option(Request[0].Message, 50), Dhcp4Be32(OFFERED));
  EXPECT_EQ(Dhcp4Option(Request[0].Message, 54), Dhcp4Be32(SERVER));
}

TEST_F(Dhcp4Test, StartWithAnEventReturnsAtOnceAndSignalsItOnceBound) {
  CHILD &Child = Started();
  // Time has not moved since Start, so the DISCOVER is out but no answer has been handled.
  EXPECT_EQ(State(Child), Dhcp4Selecting);
  EXPECT_EQ(SentOfType(DHCP4_DISCOVER).size(), 1u);
  EXPECT_EQ(Done.Count, 0u);
  Run(ONE_SECOND);
  EXPECT_EQ(State(Child), Dhcp4Bound);
  EXPECT_EQ(Done.Count, 1u);
  EXPECT_EQ(Child.Dhcp->Start(Child.Dhcp, Done.Event), EFI_ALREADY_STARTED);
  // The event marks the end of the run and is not signalled again while the lease is held.
  Run(10 * ONE_SECOND);
  EXPECT_EQ(Done.Count, 1u);
}

TEST_F(Dhcp4Test, TheCallersOptionsGoIntoEveryRequestAndItsListReplacesOurs) {
  Config.Options = {Option(12, Text("kestrel")),   Option(55, {1, 3}), Option(61, {0, 'i', 'd'}),
                    Option(60, Text("PXEClient")), Option(53, {9}),    Option(54, {1, 2, 3, 4})};
  CHILD &Child = NewChild();
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);
  // Release gives up the lease but keeps the configuration, so the second Start needs no Configure
  // and has to send the same options again.
  ASSERT_EQ(Child.Dhcp->Release(Child.Dhcp), EFI_SUCCESS);
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);
  std::vector<SENT> All = SentOfType();
  ASSERT_EQ(All.size(), 5u); // DISCOVER, REQUEST, RELEASE, DISCOVER, REQUEST
  for (const SENT &One : All) {
    UINT8 Type = Dhcp4TypeOf(One.Message);
    SCOPED_TRACE(static_cast<int>(Type));
    EXPECT_EQ(Dhcp4Option(One.Message, 61), (BYTES{0, 'i', 'd'}));
    std::vector<UINT8> Seen = Codes(One.Message);
    // A count of one shows that the service's and the caller's version of an option were not both
    // written.
    EXPECT_EQ(std::count(Seen.begin(), Seen.end(), 53), 1);
    EXPECT_EQ(std::count(Seen.begin(), Seen.end(), 61), 1);
    if (Type == DHCP4_RELEASE) {
      // RFC 2131 table 5: a RELEASE carries the server identifier and the client identifier, nothing else.
      EXPECT_EQ(Seen, (std::vector<UINT8>{53, 61, 54}));
      EXPECT_EQ(Dhcp4Option(One.Message, 54), Dhcp4Be32(SERVER));
      continue;
    }
    EXPECT_EQ(Dhcp4Option(One.Message, 12), Text("kestrel"));
    EXPECT_EQ(Dhcp4Option(One.Message, 60), Text("PXEClient"));
    EXPECT_EQ(Dhcp4Option(One.Message, 55), (BYTES{1, 3}));
    EXPECT_EQ(std::count(Seen.begin(), Seen.end(), 55), 1);
    // A DISCOVER has no option 54, which also counts as different here; a REQUEST has the real
    // server's.
    EXPECT_NE(Dhcp4Option(One.Message, 54), (BYTES{1, 2, 3, 4}));
  }
}

// Spoil gets the raw data and the storage behind it, because some cases need an array that lives
// as long as the Configure call.
struct BAD_CONFIG {
  const char *Name;
  std::function<void(EFI_DHCP4_CONFIG_DATA &, CONFIG &)> Spoil;
};

// Each case starts from good data and spoils one thing. The call must be refused and leave the
// child stopped, as if it had not been made.
TEST_F(Dhcp4Test, ConfigureRefusesWhatCannotWork) {
  // These are static so that the lambdas can use them without a capture. NoOption itself is a list
  // of one entry, and that entry is null.
  static EFI_DHCP4_PACKET_OPTION *NoOption = nullptr;
  static UINT8 Pad[] = {0, 0};
  static UINT8 End[] = {255, 0};
  static EFI_DHCP4_PACKET_OPTION *PadList[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Pad)};
  static EFI_DHCP4_PACKET_OPTION *EndList[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(End)};
  const BAD_CONFIG Cases[] = {
      {"discover tries without timeouts", [](EFI_DHCP4_CONFIG_DATA &D, CONFIG &) { D.DiscoverTryCount = 2; }},
      {"request tries without timeouts", [](EFI_DHCP4_CONFIG_DATA &D, CONFIG &) { D.RequestTryCount = 1; }},
      {"options without a list", [](EFI_DHCP4_CONFIG_DATA &D, CONFIG &) { D.OptionCount = 1; }},
      {"a missing option",
       [](EFI_DHCP4_CONFIG_DATA &D, CONFIG &) {
         D.OptionCount = 1;
         D.OptionList = &NoOption;
       }},
      {"a pad option",
       [](EFI_DHCP4_CONFIG_DATA &D, CONFIG &) {
         D.OptionCount = 1;
         D.OptionList = PadList;
       }},
      {"an end option",
       [](EFI_DHCP4_CONFIG_DATA &D, CONFIG &) {
         D.OptionCount = 1;
         D.OptionList = EndList;
       }},
      {"a multicast client address",
       [](EFI_DHCP4_CONFIG_DATA &D, CONFIG &) { D.ClientAddress = EfiIpOf(Ip(224, 0, 0, 1)); }},
      {"the broadcast client address",
       [](EFI_DHCP4_CONFIG_DATA &D, CONFIG &) { D.ClientAddress = EfiIpOf(0xFFFFFFFF); }},
      {"a loopback client address",
       [](EFI_DHCP4_CONFIG_DATA &D, CONFIG &) { D.ClientAddress = EfiIpOf(Ip(127, 0, 0, 1)); }},
      {"a zero timeout",
       [](EFI_DHCP4_CONFIG_DATA &D, CONFIG &C) {
         // The count of 2 matches the array, so only the zero in the second place is wrong. The
         // first entry being good shows that the whole array is checked.
         C.DiscoverTimeouts = {4, 0};
         D.DiscoverTryCount = 2;
         D.DiscoverTimeout = C.DiscoverTimeouts.data();
       }},
  };
  CHILD &Child = NewChild();
  for (const BAD_CONFIG &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Fresh storage for every case, so earlier damage does not carry over.
    CONFIG Storage;
    EFI_DHCP4_CONFIG_DATA *Data = Storage.Get(this, Record);
    Case.Spoil(*Data, Storage);
    EXPECT_EQ(Child.Dhcp->Configure(Child.Dhcp, Data), EFI_INVALID_PARAMETER);
    EXPECT_EQ(State(Child), Dhcp4Stopped);
  }
  EXPECT_EQ(Child.Dhcp->Configure(nullptr, Config.Get(this, Record)), EFI_INVALID_PARAMETER);
  EFI_DHCP4_MODE_DATA Ignored;
  EXPECT_EQ(Child.Dhcp->GetModeData(Child.Dhcp, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child.Dhcp->GetModeData(nullptr, &Ignored), EFI_INVALID_PARAMETER);
}

// Walks one child through Stopped, Init, InitReboot, Selecting and Bound, and checks at each stop
// whether Configure and Release are allowed.
TEST_F(Dhcp4Test, ConfigureMovesBetweenTheStatesThatAllowIt) {
  CHILD &Child = NewChild();
  // Null data means giving up the configuration, which is no error for a child that has none.
  EXPECT_EQ(Child.Dhcp->Configure(Child.Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(State(Child), Dhcp4Stopped);
  // A client address asks for a known lease again, so Configure leads to InitReboot instead of
  // Init.
  Config.ClientAddress = Ip(10, 0, 0, 77);
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  EXPECT_EQ(State(Child), Dhcp4InitReboot);
  // Release in INIT-REBOOT: the next Start discovers rather than asks for the old address again.
  EXPECT_EQ(Child.Dhcp->Release(Child.Dhcp), EFI_SUCCESS);
  EXPECT_EQ(State(Child), Dhcp4Init);
  // In Init there is neither a lease nor a remembered address to give up.
  EXPECT_EQ(Child.Dhcp->Release(Child.Dhcp), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Sent.empty());
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  EXPECT_EQ(State(Child), Dhcp4InitReboot);
  Config.ClientAddress = 0;
  Config.Options = {Option(12, Text("again"))};
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  EXPECT_EQ(State(Child), Dhcp4Init);

  // The mode data's configuration is the service's own copy, and can be handed back as it is.
  EFI_DHCP4_MODE_DATA Mode = this->Mode(Child);
  ASSERT_EQ(Mode.ConfigData.OptionCount, 1u);
  EXPECT_NE(Mode.ConfigData.OptionList, Config.OptionTable.data());
  // The option is 12, 5, then the text, so index 2 is its first letter. The caller's copy now
  // differs from the service's, and the DISCOVER below must still say "again".
  Config.Options[0][2] = 'X';
  // The option pointers in this data lead into the configuration being replaced, so the new copy
  // has to be made before the old one is freed.
  ASSERT_EQ(Child.Dhcp->Configure(Child.Dhcp, &Mode.ConfigData), EFI_SUCCESS);

  MakeCounter(&Done);
  // With no offers the run stays in Selecting, where neither new data nor null data may touch the
  // configuration.
  Server.Offer = false;
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, Done.Event), EFI_SUCCESS);
  ASSERT_EQ(SentOfType(DHCP4_DISCOVER).size(), 1u);
  EXPECT_EQ(Dhcp4Option(SentOfType(DHCP4_DISCOVER)[0].Message, 12), Text("again"));
  EXPECT_EQ(Configure(Child), EFI_ACCESS_DENIED);
  EXPECT_EQ(Child.Dhcp->Configure(Child.Dhcp, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(State(Child), Dhcp4Selecting);
  EXPECT_EQ(Child.Dhcp->Stop(Child.Dhcp), EFI_SUCCESS);
  Run(ONE_SECOND);
  EXPECT_EQ(Done.Count, 0u) << "the owner stopped it: the event is not signalled";

  // Configure in Bound leaves the lease behind.
  Server.Offer = true;
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);
  // The child is bound here, and Configure is allowed; address and reply packet must be gone
  // afterwards, not merely the state changed.
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  Mode = this->Mode(Child);
  EXPECT_EQ(Mode.State, Dhcp4Init);
  EXPECT_EQ(HostOrder(Mode.ClientAddress), 0u);
  EXPECT_EQ(Mode.ReplyPacket, nullptr);
}

// Two children share one service. The one that configures it owns the process, while the other can
// read the lease but not change it.
TEST_F(Dhcp4Test, OneChildConfiguresAndEveryChildSeesItsLease) {
  CHILD &Other = NewChild();
  // Nobody has configured the service yet, which gives a different answer from the one for a
  // running or bound process.
  EXPECT_EQ(Other.Dhcp->Start(Other.Dhcp, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Other.Dhcp->RenewRebind(Other.Dhcp, FALSE, nullptr), EFI_NOT_STARTED);
  CHILD &Owner = Started();
  EXPECT_EQ(Configure(Other), EFI_ACCESS_DENIED);
  EXPECT_EQ(Other.Dhcp->Start(Other.Dhcp, nullptr), EFI_ALREADY_STARTED) << "while the process runs";
  Run(ONE_SECOND);
  EXPECT_EQ(Other.Dhcp->Start(Other.Dhcp, nullptr), EFI_ALREADY_STARTED) << "while it is bound";
  EXPECT_EQ(Configure(Other), EFI_ACCESS_DENIED);
  EXPECT_EQ(Other.Dhcp->RenewRebind(Other.Dhcp, FALSE, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(Other.Dhcp->Release(Other.Dhcp), EFI_ACCESS_DENIED);
  EFI_DHCP4_MODE_DATA Mode = this->Mode(Other);
  EXPECT_EQ(Mode.State, Dhcp4Bound);
  EXPECT_EQ(HostOrder(Mode.ClientAddress), OFFERED);
  EXPECT_EQ(Mode.LeaseTime, 3600u);
  EXPECT_NE(Mode.ReplyPacket, nullptr);
  EXPECT_EQ(Mode.ConfigData.Dhcp4Callback, nullptr) << "the configuration is the owner's";
  // Stop succeeds for a child that owns nothing, but it must not end the owner's lease or send a
  // RELEASE.
  EXPECT_EQ(Other.Dhcp->Stop(Other.Dhcp), EFI_SUCCESS);
  EXPECT_EQ(State(Owner), Dhcp4Bound) << "a child that does not own the process cannot stop it";
  EXPECT_EQ(SentOfType(DHCP4_RELEASE).size(), 0u);

  // Once the owner lets go, the other child may take over.
  ASSERT_EQ(Owner.Dhcp->Stop(Owner.Dhcp), EFI_SUCCESS);
  // The state belongs to the service, so the other child sees the owner's Stop at once.
  EXPECT_EQ(State(Other), Dhcp4Stopped);
  EXPECT_EQ(Configure(Other), EFI_SUCCESS);
  // Ownership has changed hands, and the former owner is now the one refused.
  EXPECT_EQ(Configure(Owner), EFI_ACCESS_DENIED);
}

// Gives a lease back twice, once with Release and once with Stop, and checks the single RELEASE
// each one sends and the state each one leaves.
TEST_F(Dhcp4Test, StopAndReleaseGiveTheLeaseBackFromItsAddress) {
  CHILD &Child = Bound();
  EFI_UDP4_CONFIG_DATA Before = Udp->Records[0]->Config;
  EXPECT_EQ(HostOrder(Before.StationAddress), 0u) << "bound, the child stays on 0.0.0.0 until it renews";
  ASSERT_EQ(Child.Dhcp->Release(Child.Dhcp), EFI_SUCCESS);
  EFI_DHCP4_MODE_DATA Mode = this->Mode(Child);
  EXPECT_EQ(Mode.State, Dhcp4Init);
  EXPECT_EQ(HostOrder(Mode.ClientAddress), 0u);
  EXPECT_EQ(Mode.LeaseTime, 0u);
  EXPECT_EQ(Mode.ReplyPacket, nullptr);
  EXPECT_EQ(Child.Dhcp->Release(Child.Dhcp), EFI_ACCESS_DENIED) << "nothing left to release";

  ASSERT_EQ(SentOfType(DHCP4_RELEASE).size(), 1u);
  const SENT Release = SentOfType(DHCP4_RELEASE)[0];
  EXPECT_EQ(Release.Datagram.Destination, SERVER);
  EXPECT_EQ(Release.Datagram.Source, OFFERED);
  EXPECT_EQ(Release.Message.ClientAddress, OFFERED);
  // The client still has its address at this point and does not ask for broadcast answers.
  EXPECT_EQ(Release.Message.Flags, 0);
  EXPECT_EQ(Dhcp4Option(Release.Message, 54), Dhcp4Be32(SERVER));
  EXPECT_FALSE(Dhcp4Option(Release.Message, 50));
  // The datagram needs the address until it has been sent, so the UDP child is let go a little
  // later and not within Release.
  Run(ONE_SECOND);
  EXPECT_FALSE(Udp->Records[0]->Configured) << "the child lets go of the address once the RELEASE is out";

  // Start again, and Stop this time.
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(SentOfType(DHCP4_DISCOVER).size(), 2u);
  // A new run must take a new transaction number, or late replies to the first run could be
  // mistaken for its own.
  EXPECT_NE(SentOfType(DHCP4_DISCOVER)[1].Message.Xid, SentOfType(DHCP4_DISCOVER)[0].Message.Xid);
  ASSERT_EQ(Child.Dhcp->Stop(Child.Dhcp), EFI_SUCCESS);
  EXPECT_EQ(SentOfType(DHCP4_RELEASE).size(), 2u);
  Mode = this->Mode(Child);
  // Release left the child in Init with its configuration; Stop drops the configuration as well.
  EXPECT_EQ(Mode.State, Dhcp4Stopped);
  EXPECT_EQ(Mode.ConfigData.Dhcp4Callback, nullptr);
  EXPECT_EQ(Child.Dhcp->Stop(Child.Dhcp), EFI_SUCCESS);
  EXPECT_EQ(SentOfType(DHCP4_RELEASE).size(), 2u) << "a stopped child has nothing to release";
}

TEST_F(Dhcp4Test, TheCallbackHearsEveryEventInOrder) {
  CHILD &Child = NewChild();
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Child.Dhcp->Stop(Child.Dhcp), EFI_SUCCESS);
  // State is the one in force when the callback is called: the offer is chosen in Selecting, and
  // the ACK arrives in Requesting before the lease counts as bound.
  const std::vector<CALLBACK_EVENT> Expected = {
      {Dhcp4Selecting, Dhcp4SendDiscover, true}, {Dhcp4Selecting, Dhcp4RcvdOffer, true},
      {Dhcp4Selecting, Dhcp4SelectOffer, true},  {Dhcp4Requesting, Dhcp4SendRequest, true},
      {Dhcp4Requesting, Dhcp4RcvdAck, true},     {Dhcp4Bound, Dhcp4BoundCompleted, true}};
  // The sizes must match exactly, which also shows that the RELEASE sent by Stop raises no event.
  ASSERT_EQ(Events.size(), Expected.size());
  for (size_t Index = 0; Index < Expected.size(); Index++) {
    SCOPED_TRACE(Index);
    EXPECT_EQ(Events[Index].State, Expected[Index].State);
    EXPECT_EQ(Events[Index].Event, Expected[Index].Event);
    EXPECT_EQ(Events[Index].HadPacket, Expected[Index].HadPacket);
  }
}

// The callback aborts at event At. The numbers are the messages of each kind that have gone out by
// then.
struct ABORT_CASE {
  EFI_DHCP4_EVENT At;
  size_t Discovers;
  size_t Requests;
  size_t Declines;
};

// Aborts the run at one event after another. Start must return the abort and leave the child in
// Init.
TEST_F(Dhcp4Test, AnAbortingCallbackEndsTheRunWhereItStands) {
  // A send event comes before its message, so aborting at Dhcp4SendDiscover leaves 0 DISCOVERs and
  // at Dhcp4SendRequest 1 DISCOVER but 0 REQUESTs. At Dhcp4RcvdAck the server has already granted
  // the address, so a DECLINE must follow.
  const ABORT_CASE Cases[] = {{Dhcp4SendDiscover, 0, 0, 0},
                              {Dhcp4RcvdOffer, 1, 0, 0},
                              {Dhcp4SelectOffer, 1, 0, 0},
                              {Dhcp4SendRequest, 1, 0, 0},
                              {Dhcp4RcvdAck, 1, 1, 1}};
  for (const ABORT_CASE &Case : Cases) {
    SCOPED_TRACE(static_cast<int>(Case.At));
    Sent.clear();
    // Decide refers to the current case, and it is set anew for each one.
    Decide = [&](EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *, EFI_DHCP4_PACKET **) {
      return Event == Case.At ? EFI_ABORTED : EFI_SUCCESS;
    };
    CHILD &Child = NewChild();
    ASSERT_EQ(Configure(Child), EFI_SUCCESS);
    EXPECT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_ABORTED);
    EXPECT_EQ(State(Child), Dhcp4Init);
    EXPECT_EQ(SentOfType(DHCP4_DISCOVER).size(), Case.Discovers);
    EXPECT_EQ(SentOfType(DHCP4_REQUEST).size(), Case.Requests);
    ASSERT_EQ(SentOfType(DHCP4_DECLINE).size(), Case.Declines);
    if (Case.Declines != 0) {
      // The address is in use: the server hears which one (RFC 2131 4.4.1).
      const DHCP4_MESSAGE Decline = SentOfType(DHCP4_DECLINE)[0].Message;
      EXPECT_EQ(Dhcp4Option(Decline, 50), Dhcp4Be32(OFFERED));
      EXPECT_EQ(Dhcp4Option(Decline, 54), Dhcp4Be32(SERVER));
      // The client never took the address, so it names it in option 50 and leaves its own address
      // field at zero.
      EXPECT_EQ(Decline.ClientAddress, 0u);
      EXPECT_EQ(SentOfType(DHCP4_DECLINE)[0].Datagram.Destination, 0xFFFFFFFFu);
      EXPECT_EQ(EventKinds().back(), Dhcp4SendDecline);
    }
    // Long enough for a retransmission timer that was left running to show itself.
    Run(10 * ONE_SECOND);
    EXPECT_EQ(SentOfType(DHCP4_DISCOVER).size(), Case.Discovers) << "nothing goes out after the abort";
    // The child still owns the configuration in Init; without this the next case's child could not
    // configure.
    ASSERT_EQ(Child.Dhcp->Stop(Child.Dhcp), EFI_SUCCESS);
  }
}

TEST_F(Dhcp4Test, NotReadyCollectsOffersUntilTheWaitEndsAndTheCallbackPicksOne) {
  constexpr IPV4 SECOND_SERVER = Ip(10, 0, 0, 2), SECOND_OFFER = Ip(10, 0, 0, 99);
  // One DISCOVER try of 3 seconds, which is also how long offers are collected while the callback
  // answers EFI_NOT_READY.
  Config.DiscoverTimeouts = {3};
  // A second server answers the DISCOVER too, and the REQUEST that names it.
  Udp->OnSend = [this](const UDP4_DATAGRAM &Datagram) {
    DHCP4_MESSAGE Request;
    Dhcp4Decode(Datagram.Payload, &Request);
    // A DISCOVER has no option 54, so this is true only for a message that names the second
    // server.
    const bool ForSecond = Dhcp4Option(Request, 54) == Dhcp4Be32(SECOND_SERVER);
    std::vector<UDP4_DATAGRAM> Out = Answer(Datagram);
    if (ForSecond) {
      // The fixture's server still sees the message, but its replies are thrown away, since a
      // server that was not chosen stays silent.
      Out.clear();
    }
    if (Dhcp4TypeOf(Request) == DHCP4_DISCOVER || ForSecond) {
      UINT8 Type = ForSecond ? DHCP4_ACK : DHCP4_OFFER;
      DHCP4_MESSAGE Reply = Dhcp4AnswerTo(Request, Type, SECOND_OFFER, SECOND_SERVER, {{51, Dhcp4Be32(600)}});
      UDP4_DATAGRAM Second;
      Second.Source = SECOND_SERVER;
      Second.SourcePort = DHCP4_SERVER_PORT;
      Second.Destination = 0xFFFFFFFF;
      Second.DestinationPort = DHCP4_CLIENT_PORT;
      Second.Payload = Dhcp4Encode(Reply);
      Out.push_back(Second);
    }
    return Out;
  };
  // Holds the packets themselves and not copies. One is handed back at the selection, so the
  // service has to keep collected offers valid until then.
  std::vector<EFI_DHCP4_PACKET *> Offers;
  UINT64 SelectedAt = 0;
  Decide = [&](EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET **NewPacket) -> EFI_STATUS {
    if (Event == Dhcp4RcvdOffer) {
      EXPECT_EQ(NewPacket, nullptr) << "a received packet is not for replacing";
      Offers.push_back(Packet);
      return EFI_NOT_READY;
    }
    if (Event == Dhcp4SelectOffer) {
      SelectedAt = Now();
      // The service proposes the first offer by default. The callback picks the second, and
      // everything after this has to follow that choice.
      EXPECT_EQ(Packet, Offers.at(0));
      *NewPacket = Offers.at(1);
    }
    return EFI_SUCCESS;
  };
  CHILD &Child = Started();
  const UINT64 Began = Now();
  // After one of the three seconds both offers are in, yet no choice may have been made.
  Run(ONE_SECOND);
  EXPECT_EQ(State(Child), Dhcp4Selecting);
  EXPECT_EQ(Offers.size(), 2u);
  Run(3 * ONE_SECOND);
  EXPECT_EQ(State(Child), Dhcp4Bound);
  EXPECT_GE(SelectedAt - Began, 3 * ONE_SECOND);
  // The selection happens when a poll notices that the time is up, so ten steps of PUMP are
  // allowed on top of the 3 seconds.
  EXPECT_LE(SelectedAt - Began, 3 * ONE_SECOND + PUMP * 10);
  ASSERT_EQ(SentOfType(DHCP4_REQUEST).size(), 1u);
  const DHCP4_MESSAGE Request = SentOfType(DHCP4_REQUEST)[0].Message;
  EXPECT_EQ(Dhcp4Option(Request, 54), Dhcp4Be32(SECOND_SERVER));
  EXPECT_EQ(Dhcp4Option(Request, 50), Dhcp4Be32(SECOND_OFFER));
  EXPECT_EQ(HostOrder(Mode(Child).ClientAddress), SECOND_OFFER);
  EXPECT_EQ(HostOrder(Mode(Child).ServerAddress), SECOND_SERVER);
}

// The callback replaces the outgoing messages with copies of its own, and hands over something
// unusable when an offer is selected.
TEST_F(Dhcp4Test, TheCallbackMayHandOverAMessageOfItsOwn) {
  CHILD &Child = NewChild();
  Decide = [&](EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET **NewPacket) -> EFI_STATUS {
    if (Event == Dhcp4SendDiscover || Event == Dhcp4SendRequest) {
      // Its own copy with one more option, made the way a caller would, with Build.
      UINT8 UserClass[] = {77, 4, 'b', 'o', 'o', 't'};
      EFI_DHCP4_PACKET_OPTION *Append[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(UserClass)};
      // Build stores its result straight into NewPacket. The test does not free that packet after
      // handing it over.
      EXPECT_EQ(Child.Dhcp->Build(Child.Dhcp, Packet, 0, nullptr, 1, Append, NewPacket), EFI_SUCCESS);
    }
    // Ten zero bytes are far below the 240 of header and cookie. A REQUEST that still asks for the
    // first server's address shows that the replacement was dropped.
    if (Event == Dhcp4SelectOffer) {
      // Not a packet at all: ignored, and the service's own offer goes on.
      *NewPacket = PoolPacket(BYTES(10, 0));
    }
    return EFI_SUCCESS;
  };
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);
  for (UINT8 Type : {DHCP4_DISCOVER, DHCP4_REQUEST}) {
    ASSERT_EQ(SentOfType(Type).size(), 1u);
    EXPECT_EQ(Dhcp4Option(SentOfType(Type)[0].Message, 77), Text("boot"));
  }
  EXPECT_EQ(Dhcp4Option(SentOfType(DHCP4_REQUEST)[0].Message, 50), Dhcp4Be32(OFFERED));
}

TEST_F(Dhcp4Test, AStartThatCannotGoOutSaysWhy) {
  CHILD &Child = NewChild();
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  // Missing media is reported before anything is sent, with a status of its own.
  Udp->Snp.MediaPresent = FALSE;
  EXPECT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_NO_MEDIA);
  Udp->Snp.MediaPresent = TRUE;
  // A failure to configure the UDP child ends Start with the same status. The child stays in Init,
  // so a later Start can try again.
  Udp->ConfigureStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(State(Child), Dhcp4Init);
  EXPECT_TRUE(Sent.empty());
  Udp->ConfigureStatus = EFI_SUCCESS;
  // Lost datagrams are what the retransmissions are for.
  Udp->TransmitStatus = EFI_DEVICE_ERROR;
  // Without offers nothing but the client's own timer can lead to a second DISCOVER.
  Server.Offer = false;
  MakeCounter(&Done);
  // A failed transmit does not fail Start. The first DISCOVER is lost, and one retransmission
  // falls within the 5 seconds that follow.
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, Done.Event), EFI_SUCCESS);
  Run(5 * ONE_SECOND);
  EXPECT_EQ(SentOfType(DHCP4_DISCOVER).size(), 2u);
  EXPECT_EQ(Child.Dhcp->Start(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Dhcp4Test, RepliesInSeveralFragmentsAreJoined) {
  // Set before the run starts, so the offer and the ACK both arrive in pieces. Reading just the
  // first fragment would lose part of the message.
  Udp->SplitReceive = true;
  CHILD &Child = Bound();
  EXPECT_EQ(HostOrder(Mode(Child).ClientAddress), OFFERED);
}

} // namespace

namespace {

// A caller at TPL_CALLBACK gets no timer notifications: a blocking call polls and keeps its own time.
TEST_F(Dhcp4Test, BlockingCallsWorkFromTplCallback) {
  CHILD &Child = NewChild();
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = Child.Dhcp->Start(Child.Dhcp, nullptr);
  // The TPL is restored before anything is checked, so a failing check cannot leave the rest of
  // the test at the raised level.
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(State(Child), Dhcp4Bound);

  // Nobody answers the REQUEST now: one try of 1 s.
  Config.RequestTimeouts = {1};
  // The child is still bound from the first part; configuring it again drops that lease and puts
  // the new timeout in force.
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  // The server still answers the DISCOVER, so the run gets as far as Requesting and waits there.
  Server.RequestAnswer = 0;
  const UINT64 Began = Now();
  Old = Bs->RaiseTPL(TPL_CALLBACK);
  Status = Child.Dhcp->Start(Child.Dhcp, nullptr);
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Status, EFI_TIMEOUT);
  EXPECT_GE(Now() - Began, ONE_SECOND);
  // The offer arrives almost at once, so nearly all the time is the 1 second wait for the ACK. The
  // half second on top bounds how far the call's own clock may drift from the real one.
  EXPECT_LE(Now() - Began, ONE_SECOND + ONE_SECOND / 2);
}

} // namespace
