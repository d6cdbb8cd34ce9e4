// The platform's DHCP4 client through UDP4 and Petrel on a virtual segment, against a scripted server on the
// peer: the lease taken by a blocking and an event Start, what goes on the wire, which replies count, refusals,
// silence, a second child, the callback, Parse and Build on a real reply, TransmitReceive, and Petrel's own DHCP
// policy taking its address from this client.
#include "Dhcp4Fixture.h"

#include <Uefi/Protocol/Ip4Config2.h>

#include <algorithm>
#include <array>
#include <string>

using namespace NetTest;
using namespace PetrelTest;
using namespace Dhcp4Stack;

namespace {

class Dhcp4StackTest : public Dhcp4Fixture {};

// Joins the pieces in the order given with nothing added between them, so a caller that wants an
// end marker passes {255} as a piece of its own.
BYTES Concat(std::initializer_list<BYTES> Pieces) {
  BYTES Out;
  for (const BYTES &Piece : Pieces) {
    Out.insert(Out.end(), Piece.begin(), Piece.end());
  }
  return Out;
}
// Encodes one option as code, length and data. A test further down casts these bytes to
// EFI_DHCP4_PACKET_OPTION, so nothing may come before the code.
BYTES Opt(UINT8 Code, const BYTES &Data) { return Dhcp4EncodeOptions({{Code, Data}}, false); }
BYTES Text(const std::string &Value) { return BYTES(Value.begin(), Value.end()); }
BYTES NicMac() { return BYTES(NIC_MAC.begin(), NIC_MAC.end()); }

TEST_F(Dhcp4StackTest, ABlockingStartTakesTheLeaseFromTheWire) {
  BringUp();
  CHILD &Child = NewChild();
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  // Without an event, Start returns only when the process has ended, so the state can be read
  // right after it.
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);

  // The local variable hides the fixture's method of the same name, hence the explicit this.
  EFI_DHCP4_MODE_DATA Mode = this->Mode(Child);
  EXPECT_EQ(Mode.State, Dhcp4Bound);
  EXPECT_EQ(HostOf(Mode.ClientAddress), OFFERED);
  EXPECT_EQ(HostOf(Mode.ServerAddress), PEER_IP);
  EXPECT_EQ(HostOf(Mode.RouterAddress), ROUTER);
  EXPECT_EQ(HostOf(Mode.SubnetMask), SUBNET_MASK);
  EXPECT_EQ(Mode.LeaseTime, 3600u);
  EXPECT_EQ(MacOf(Mode.ClientMacAddress), NIC_MAC);
  EXPECT_EQ(Mode.ConfigData.CallbackContext, this);
  ASSERT_NE(Mode.ReplyPacket, nullptr);
  DHCP4_MESSAGE Ack;
  // Length counts only the message that begins at the Dhcp4 member, not the Size and Length fields
  // in front of it.
  ASSERT_TRUE(Dhcp4Decode(BYTES(reinterpret_cast<UINT8 *>(&Mode.ReplyPacket->Dhcp4),
                                reinterpret_cast<UINT8 *>(&Mode.ReplyPacket->Dhcp4) + Mode.ReplyPacket->Length),
                          &Ack));
  EXPECT_EQ(Dhcp4TypeOf(Ack), DHCP4_ACK);
  EXPECT_EQ(Ack.YourAddress, OFFERED);

  // Both messages: from no address to all, port 68 to 67, the NIC's MAC as hardware address and identifier.
  std::vector<HEARD> Discover = Heard(DHCP4_DISCOVER), Request = Heard(DHCP4_REQUEST);
  // The sizes are asserted because the loop below takes the address of element 0 of both vectors.
  ASSERT_EQ(Discover.size(), 1u);
  ASSERT_EQ(Request.size(), 1u);
  for (const HEARD *One : {&Discover[0], &Request[0]}) {
    EXPECT_EQ(One->Frame.Destination, BROADCAST_MAC);
    EXPECT_EQ(One->Frame.Source, NIC_MAC);
    EXPECT_EQ(One->Ip.Header.Source, 0u);
    EXPECT_EQ(One->Ip.Header.Destination, LIMITED_BROADCAST);
    EXPECT_EQ(One->Udp.SourcePort, DHCP4_CLIENT_PORT);
    EXPECT_EQ(One->Udp.DestinationPort, DHCP4_SERVER_PORT);
    EXPECT_TRUE(One->Udp.ChecksumOk);
    EXPECT_EQ(BYTES(One->Message.ClientHw.begin(), One->Message.ClientHw.begin() + 6), NicMac());
    // The broadcast flag: the client has no address yet and asks for replies it can receive
    // without one.
    EXPECT_EQ(One->Message.Flags, 0x8000);
    // Option 61 is the hardware type, 1 for Ethernet, followed by the six bytes of the MAC, so
    // seven bytes in all.
    EXPECT_EQ(Dhcp4Option(One->Message, 61), Concat({{1}, NicMac()}));
  }
  // A REQUEST carries on the transaction of the DISCOVER, while its options name the address asked
  // for (50) and the server chosen (54).
  EXPECT_EQ(Request[0].Message.Xid, Discover[0].Message.Xid);
  EXPECT_EQ(Dhcp4Option(Request[0].Message, 50), Dhcp4Be32(OFFERED));
  EXPECT_EQ(Dhcp4Option(Request[0].Message, 54), Dhcp4Be32(PEER_IP));
}

TEST_F(Dhcp4StackTest, AStartWithAnEventReturnsAtOnceAndSignalsItOnce) {
  BringUp();
  CHILD &Child = NewChild();
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  UINTN Signalled = 0;
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, NewEvent(&Signalled)), EFI_SUCCESS);
  // No time has been run since Start, so the reply cannot have been handled and the process still
  // waits for offers.
  EXPECT_EQ(Mode(Child).State, Dhcp4Selecting);
  EXPECT_EQ(Signalled, 0u);
  Run(ONE_SECOND);
  EXPECT_EQ(Mode(Child).State, Dhcp4Bound);
  EXPECT_EQ(HostOf(Mode(Child).ClientAddress), OFFERED);
  EXPECT_EQ(Signalled, 1u);
  // Ten more seconds stay far below half of the 3600 second lease, so no renewal falls into this
  // stretch and a second signal could only be a repeat of the first.
  Run(10 * ONE_SECOND);
  EXPECT_EQ(Signalled, 1u);
}

BYTES Type(UINT8 Value) { return Opt(53, {Value}); }
BYTES ServerId() { return Opt(54, Dhcp4Be32(PEER_IP)); }
BYTES Lease(UINT32 Seconds) { return Opt(51, Dhcp4Be32(Seconds)); }
// Clears the whole field before copying, so that no earlier content follows the new options. The
// copy does not check the length: Bytes must not be longer than N.
template <size_t N> void Fill(std::array<UINT8, N> &Field, const BYTES &Bytes) {
  Field.fill(0);
  std::copy(Bytes.begin(), Bytes.end(), Field.begin());
}

// One way of rewriting the server's replies. Rewrite gets the message type separately because it
// replaces the options that held it. Lease is compared only when Taken is set.
struct OPTIONS_CASE {
  const char *Name;
  std::function<void(DHCP4_MESSAGE &, UINT8 Type)> Rewrite;
  bool Taken;
  UINT32 Lease;
};

// The rewrite applies to the OFFER and the ACK alike. A case that is taken therefore proves both
// were understood, and a case that is dropped already fails at the OFFER.
TEST_F(Dhcp4StackTest, RepliesAreReadThroughOverloadAndJoinedOptionsAndDroppedWhenIncomplete) {
  const OPTIONS_CASE Cases[] = {
      {"type and server in file, the lease in sname (overload 3)",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         // Option 52 with value 3 says that both the file and the sname field carry options. The
         // options field itself then holds nothing else, so a client that skips either field
         // misses something it needs.
         R.Options = Concat({Opt(52, {3}), {255}});
         Fill(R.BootFile, Concat({Type(T), ServerId(), {255}}));
         Fill(R.ServerName, Concat({Lease(900), {255}}));
       },
       true, 900},
      {"the lease and the server identifier split (RFC 3396)",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         // The pieces of each code are joined in order of appearance, even with another option in
         // between: 0, 0 and 0x07, 0x08 give a lease of 0x708 = 1800 seconds, and 192, 168 and 7,
         // 1 give the peer's address.
         R.Options =
             Concat({Type(T), Opt(51, {0, 0}), Opt(54, {192, 168}), Opt(51, {0x07, 0x08}), Opt(54, {7, 1}), {255}});
       },
       true, 0x708},
      {"an option running past the end",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         // Option 15 claims 30 bytes but one follows. The three options before it are complete,
         // yet the whole reply has to be dropped.
         R.Options = Concat({Type(T), ServerId(), Lease(900), {15, 30, 'x'}});
       },
       false, 0},
      {"no message type",
       [](DHCP4_MESSAGE &R, UINT8) {
         R.Options = Concat({ServerId(), Lease(900), {255}});
       },
       false, 0},
      {"no server identifier",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         R.Options = Concat({Type(T), Lease(900), {255}});
       },
       false, 0},
  };
  BringUp();
  for (const OPTIONS_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Messages.clear();
    // The type is read from the reply before the case's function runs, since that function
    // overwrites the options.
    Server.Rewrite = [&](DHCP4_MESSAGE &Reply) { Case.Rewrite(Reply, Dhcp4TypeOf(Reply)); };
    CHILD &Child = NewChild();
    ASSERT_EQ(Configure(Child), EFI_SUCCESS);
    UINTN Signalled = 0;
    // An event is used because a blocking Start would sit out its full timeout in the cases where
    // no reply counts.
    ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, NewEvent(&Signalled)), EFI_SUCCESS);
    // Two seconds are enough for the exchange and end before the DISCOVER is repeated at four
    // seconds.
    Run(2 * ONE_SECOND);
    EFI_DHCP4_MODE_DATA Mode = this->Mode(Child);
    if (Case.Taken) {
      EXPECT_EQ(Mode.State, Dhcp4Bound);
      EXPECT_EQ(Mode.LeaseTime, Case.Lease);
      EXPECT_EQ(HostOf(Mode.ServerAddress), PEER_IP);
    } else {
      // A dropped reply leaves no trace: the client goes on waiting for offers and requests
      // nothing.
      EXPECT_EQ(Mode.State, Dhcp4Selecting);
      EXPECT_TRUE(Heard(DHCP4_REQUEST).empty());
    }
    // The children share one DHCP process, so this one has to go before the next case's child may
    // configure it.
    ASSERT_EQ(Destroy(Child), EFI_SUCCESS);
    Run(ONE_SECOND);
  }
}

TEST_F(Dhcp4StackTest, ANakSendsTheClientBackToInitAndItStartsOver) {
  BringUp();
  // The first REQUEST is refused, the second granted.
  int Refusals = 1;
  Server.Rewrite = [&](DHCP4_MESSAGE &Reply) {
    // The type is tested first, so an OFFER does not use up the count. The first ACK finds 1 and
    // is refused, the second finds 0 and passes.
    if (Dhcp4TypeOf(Reply) == DHCP4_ACK && Refusals-- > 0) {
      Reply = Dhcp4AnswerTo(Reply, DHCP4_NAK, 0, PEER_IP);
    }
  };
  CHILD &Child = NewChild();
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  // The refusal does not end a blocking Start; it returns success once the second round is bound.
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode(Child).State, Dhcp4Bound);
  std::vector<HEARD> Discovers = Heard(DHCP4_DISCOVER);
  ASSERT_EQ(Discovers.size(), 2u);
  // The new transaction number keeps late answers to the refused round from being taken for
  // answers to this one.
  EXPECT_NE(Discovers[1].Message.Xid, Discovers[0].Message.Xid);
  EXPECT_EQ(Heard(DHCP4_REQUEST).size(), 2u);
  const std::vector<EFI_DHCP4_EVENT> Kinds = EventKinds();
  const auto Nak = std::find(Kinds.begin(), Kinds.end(), Dhcp4RcvdNak);
  ASSERT_NE(Nak, Kinds.end());
  EXPECT_EQ(*(Nak + 1), Dhcp4SendDiscover) << "after the refusal the client is back in INIT";
  // Events and Kinds run in parallel, so the same index gives the state recorded with that
  // DISCOVER.
  EXPECT_EQ(Events[static_cast<size_t>(Nak - Kinds.begin()) + 1].State, Dhcp4Selecting);
}

TEST_F(Dhcp4StackTest, WithoutAServerTheDiscoverBacksOffThenTheStartTimesOut) {
  BringUp();
  Server.Offer = false;
  CHILD &Child = NewChild();
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  const UINT64 Began = Now();
  EXPECT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_TIMEOUT);
  // The waits double: 4, 8 and 16 seconds put the messages at 0, 4, 12 and 28. The last wait of 32
  // seconds ends at 60, which is when Start gives up.
  const std::vector<double> Expected = {0, 4, 12, 28};
  std::vector<HEARD> Discovers = Heard(DHCP4_DISCOVER);
  ASSERT_EQ(Discovers.size(), Expected.size());
  for (size_t Index = 0; Index < Discovers.size(); Index++) {
    SCOPED_TRACE(Index);
    // The lower bound is exact and the upper one leaves 0.3 seconds for timer granularity.
    EXPECT_GE(Seconds(Began, Discovers[Index].Time), Expected[Index]);
    EXPECT_LE(Seconds(Began, Discovers[Index].Time), Expected[Index] + 0.3);
    // A repeat belongs to the same transaction, unlike the fresh DISCOVER after a refusal.
    EXPECT_EQ(Discovers[Index].Message.Xid, Discovers[0].Message.Xid);
  }
  EXPECT_GE(Seconds(Began, Now()), 60);
  EXPECT_LE(Seconds(Began, Now()), 60.3);
  EXPECT_EQ(Mode(Child).State, Dhcp4Init);
  EXPECT_EQ(EventKinds().back(), Dhcp4Fail);
}

TEST_F(Dhcp4StackTest, ASecondChildIsDeniedTheProcessButSeesTheLease) {
  BringUp();
  CHILD &Owner = NewChild();
  ASSERT_EQ(Configure(Owner), EFI_SUCCESS);
  UINTN Signalled = 0;
  ASSERT_EQ(Owner.Dhcp->Start(Owner.Dhcp, NewEvent(&Signalled)), EFI_SUCCESS);
  CHILD &Other = NewChild();
  // The first child's configuration makes it the owner of the process, so another child may not
  // replace it.
  EXPECT_EQ(Configure(Other), EFI_ACCESS_DENIED);
  // Refused while the exchange is under way, and again below once the lease is held.
  EXPECT_EQ(Other.Dhcp->Start(Other.Dhcp, nullptr), EFI_ALREADY_STARTED);
  Run(ONE_SECOND);
  EXPECT_EQ(Other.Dhcp->Start(Other.Dhcp, nullptr), EFI_ALREADY_STARTED);
  // The mode data describes the shared process, so the child that was refused sees the owner's
  // lease.
  EFI_DHCP4_MODE_DATA Mode = this->Mode(Other);
  EXPECT_EQ(Mode.State, Dhcp4Bound);
  EXPECT_EQ(HostOf(Mode.ClientAddress), OFFERED);
  // One DISCOVER in all, so neither refused Start put anything on the wire.
  EXPECT_EQ(Heard(DHCP4_DISCOVER).size(), 1u);
}

// At is the event at which the callback aborts; the counts are the REQUEST and DECLINE messages
// expected on the wire by then.
struct ABORT_CASE {
  EFI_DHCP4_EVENT At;
  size_t Requests;
  size_t Declines;
};

TEST_F(Dhcp4StackTest, TheCallbackHearsTheEventsInOrderAndMayAbort) {
  BringUp();
  CHILD &Child = NewChild();
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(EventKinds(), (std::vector<EFI_DHCP4_EVENT>{Dhcp4SendDiscover, Dhcp4RcvdOffer, Dhcp4SelectOffer,
                                                        Dhcp4SendRequest, Dhcp4RcvdAck, Dhcp4BoundCompleted}));
  // Gives up the lease's process so that the first Configure in the loop starts from a stopped
  // client.
  ASSERT_EQ(Child.Dhcp->Stop(Child.Dhcp), EFI_SUCCESS);

  // Aborting at the offer or just before the REQUEST leaves nothing to undo. At the ACK the
  // REQUEST is already out and the server has granted the address, so the client has to hand it
  // back with a DECLINE.
  for (const ABORT_CASE &Case :
       {ABORT_CASE{Dhcp4RcvdOffer, 0, 0}, ABORT_CASE{Dhcp4SendRequest, 0, 0}, ABORT_CASE{Dhcp4RcvdAck, 1, 1}}) {
    SCOPED_TRACE(static_cast<int>(Case.At));
    Messages.clear();
    // Only the chosen event is aborted; the others succeed so that the process gets that far.
    Decide = [&](EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *, EFI_DHCP4_PACKET **) {
      return Event == Case.At ? EFI_ABORTED : EFI_SUCCESS;
    };
    ASSERT_EQ(Configure(Child), EFI_SUCCESS);
    EXPECT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_ABORTED);
    // Gives a DECLINE time to reach the peer before the messages are counted.
    Run(ONE_SECOND);
    EXPECT_EQ(Mode(Child).State, Dhcp4Init);
    EXPECT_EQ(Heard(DHCP4_REQUEST).size(), Case.Requests);
    std::vector<HEARD> Declines = Heard(DHCP4_DECLINE);
    ASSERT_EQ(Declines.size(), Case.Declines);
    if (!Declines.empty()) {
      EXPECT_EQ(Declines[0].Ip.Header.Destination, LIMITED_BROADCAST);
      EXPECT_EQ(Dhcp4Option(Declines[0].Message, 50), Dhcp4Be32(OFFERED));
      EXPECT_EQ(Dhcp4Option(Declines[0].Message, 54), Dhcp4Be32(PEER_IP));
    }
    ASSERT_EQ(Child.Dhcp->Stop(Child.Dhcp), EFI_SUCCESS);
  }
}

TEST_F(Dhcp4StackTest, ParseAndBuildWorkOnTheServersReply) {
  BringUp();
  // The server places these after its own options, which is why 6 and 15 come last in the list
  // checked below.
  Server.Extra = {{6, Concat({Dhcp4Be32(Ip(192, 168, 7, 53)), Dhcp4Be32(Ip(192, 168, 7, 54))})},
                  {15, Text("segment.test")}};
  CHILD &Child = Leased();
  EFI_DHCP4_PACKET *Reply = Mode(Child).ReplyPacket;
  ASSERT_NE(Reply, nullptr);
  UINT32 Count = 0;
  // A count of 0 with no list asks for the number of options: the call fails as too small but
  // fills in Count, which sizes the list for the second call.
  ASSERT_EQ(Child.Dhcp->Parse(Child.Dhcp, Reply, &Count, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<EFI_DHCP4_PACKET_OPTION *> List(Count);
  ASSERT_EQ(Child.Dhcp->Parse(Child.Dhcp, Reply, &Count, List.data()), EFI_SUCCESS);
  std::vector<UINT8> Codes;
  for (EFI_DHCP4_PACKET_OPTION *Option : List) {
    Codes.push_back(Option->OpCode);
  }
  EXPECT_EQ(Codes, (std::vector<UINT8>{53, 54, 51, 1, 3, 6, 15}));
  EXPECT_EQ(BYTES(List[6]->Data, List[6]->Data + List[6]->Length), Text("segment.test"));

  // Build from it: the DNS servers out, a host name in.
  UINT8 Delete[] = {6};
  // Append points into these bytes, so Host has to live until Build has returned.
  BYTES Host = Opt(12, Text("kestrel"));
  EFI_DHCP4_PACKET_OPTION *Append[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Host.data())};
  EFI_DHCP4_PACKET *Built = nullptr;
  ASSERT_EQ(Child.Dhcp->Build(Child.Dhcp, Reply, 1, Delete, 1, Append, &Built), EFI_SUCCESS);
  UINT32 BuiltCount = 0;
  ASSERT_EQ(Child.Dhcp->Parse(Child.Dhcp, Built, &BuiltCount, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<EFI_DHCP4_PACKET_OPTION *> BuiltList(BuiltCount);
  ASSERT_EQ(Child.Dhcp->Parse(Child.Dhcp, Built, &BuiltCount, BuiltList.data()), EFI_SUCCESS);
  Codes.clear();
  for (EFI_DHCP4_PACKET_OPTION *Option : BuiltList) {
    Codes.push_back(Option->OpCode);
  }
  // Option 6 is gone, the others keep their order and the new option 12 is added at the end.
  EXPECT_EQ(Codes, (std::vector<UINT8>{53, 54, 51, 1, 3, 15, 12}));
  // Build allocates the packet from pool and the caller frees it.
  Bs->FreePool(Built);
}

TEST_F(Dhcp4StackTest, TransmitReceiveCollectsTheAnswersToItsOwnTransaction) {
  BringUp();
  CHILD &Child = Leased();
  constexpr UINT16 BOOT_PORT = 4011;
  constexpr UINT32 XID = 0x0BADCAFE;
  // A boot server on the peer answers on port 4011: twice for the transaction, once for another.
  Peer->OnFrame([&](const ETHERNET_VIEW &Frame) -> std::vector<BYTES> {
    IPV4_VIEW Ip;
    UDP_VIEW Udp;
    DHCP4_MESSAGE Request;
    // The order matters: each parser works on what the one before it filled in, and frames that
    // are not for the boot port are left unanswered.
    if (Frame.EtherType != ETHER_TYPE_IP4 || !ParseIpv4(Frame.Payload, &Ip) ||
        !ParseUdp(Ip.Payload, Ip.Header.Source, Ip.Header.Destination, &Udp) || Udp.DestinationPort != BOOT_PORT ||
        !Dhcp4Decode(Udp.Payload, &Request)) {
      return {};
    }
    EXPECT_EQ(Ip.Header.Source, OFFERED) << "sent from the listen point's address";
    // The middle reply belongs to another transaction, so only two of the three may be collected.
    for (UINT32 Xid : {XID, XID + 1, XID}) {
      DHCP4_MESSAGE Reply = Dhcp4AnswerTo(Request, DHCP4_ACK, OFFERED, PEER_IP, {{67, Text("boot.efi")}});
      Reply.Xid = Xid;
      SendReply(Reply, OFFERED, BOOT_PORT);
    }
    // SendReply has already sent the replies, so the hook has no frames to hand back.
    return {};
  });
  DHCP4_MESSAGE Message;
  Message.Op = 1;
  Message.Xid = XID;
  Message.ClientAddress = OFFERED;
  std::copy(NIC_MAC.begin(), NIC_MAC.end(), Message.ClientHw.begin());
  Message.Options = Dhcp4EncodeOptions({{53, {DHCP4_REQUEST}}, {60, Text("PXEClient")}});
  const BYTES Bytes = Dhcp4Encode(Message);
  // Room for the two length fields and the encoded message. Size covers the whole buffer, Length
  // only the message.
  std::vector<UINT8> Storage(offsetof(EFI_DHCP4_PACKET, Dhcp4) + Bytes.size());
  auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(Storage.data());
  Packet->Size = static_cast<UINT32>(Storage.size());
  Packet->Length = static_cast<UINT32>(Bytes.size());
  std::copy(Bytes.begin(), Bytes.end(), reinterpret_cast<UINT8 *>(&Packet->Dhcp4));

  EFI_DHCP4_LISTEN_POINT Listen = {EfiIpOf(OFFERED), EfiIpOf(SUBNET_MASK), BOOT_PORT};
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN Token = {};
  UINTN Signalled = 0;
  Token.CompletionEvent = NewEvent(&Signalled);
  Token.RemoteAddress = EfiIpOf(PEER_IP);
  Token.RemotePort = BOOT_PORT;
  Token.ListenPointCount = 1;
  Token.ListenPoints = &Listen;
  // The call collects answers until this time is over, so it is still unsignalled after one second
  // although the replies have come, and done after three.
  Token.TimeoutValue = 2;
  Token.Packet = Packet;
  ASSERT_EQ(Child.Dhcp->TransmitReceive(Child.Dhcp, &Token), EFI_SUCCESS);
  Run(ONE_SECOND);
  EXPECT_EQ(Signalled, 0u);
  Run(2 * ONE_SECOND);
  ASSERT_EQ(Signalled, 1u);
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
  ASSERT_EQ(Token.ResponseCount, 2u);
  // The responses lie one behind the other in a single buffer. They vary in length, so the cursor
  // moves by each packet's own Size.
  const UINT8 *Cursor = reinterpret_cast<const UINT8 *>(Token.ResponseList);
  for (UINT32 Index = 0; Index < Token.ResponseCount; Index++) {
    const auto *One = reinterpret_cast<const EFI_DHCP4_PACKET *>(Cursor);
    DHCP4_MESSAGE Reply;
    ASSERT_TRUE(Dhcp4Decode(
        BYTES(reinterpret_cast<const UINT8 *>(&One->Dhcp4), reinterpret_cast<const UINT8 *>(&One->Dhcp4) + One->Length),
        &Reply));
    EXPECT_EQ(Reply.Xid, XID);
    EXPECT_EQ(Dhcp4Option(Reply, 67), Text("boot.efi"));
    Cursor += One->Size;
  }
  // The list is one pool allocation that passes to the caller.
  Bs->FreePool(Token.ResponseList);
}

TEST_F(Dhcp4StackTest, PetrelsDhcpPolicyTakesItsAddressFromThisClient) {
  BringUp();
  auto *Config = Protocol<EFI_IP4_CONFIG2_PROTOCOL>(Nic, &gEfiIp4Config2ProtocolGuid);
  ASSERT_NE(Config, nullptr);
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy), EFI_SUCCESS);
  // A child that wants the default address starts the policy's run.
  EFI_SERVICE_BINDING_PROTOCOL *Ip4 = Ip4Binding(Nic);
  EFI_HANDLE Ip4Child = nullptr;
  ASSERT_EQ(Ip4->CreateChild(Ip4, &Ip4Child), EFI_SUCCESS);
  auto *Ip4Protocol = Protocol<EFI_IP4_PROTOCOL>(Ip4Child, &gEfiIp4ProtocolGuid);
  EFI_IP4_CONFIG_DATA Ip4Config = {};
  Ip4Config.DefaultProtocol = IP_PROTOCOL_UDP;
  Ip4Config.UseDefaultAddress = TRUE;
  Ip4Config.TimeToLive = 64;
  // The default address does not exist yet. The call reports that and sets off the DHCP run whose
  // result is read below.
  EXPECT_EQ(Ip4Protocol->Configure(Ip4Protocol, &Ip4Config), EFI_NO_MAPPING);
  Run(2 * ONE_SECOND);
  EXPECT_EQ(Heard(DHCP4_REQUEST).size(), 1u);
  // The route table follows the fixed part in the same buffer, so there is room for eight routes.
  std::vector<UINT8> Info(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + 8 * sizeof(EFI_IP4_ROUTE_TABLE));
  UINTN Size = Info.size();
  ASSERT_EQ(Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Info.data()), EFI_SUCCESS);
  const auto *Interface = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO *>(Info.data());
  EXPECT_EQ(HostOf(Interface->StationAddress), OFFERED);
  EXPECT_EQ(HostOf(Interface->SubnetMask), SUBNET_MASK);
  ASSERT_EQ(Ip4->DestroyChild(Ip4, Ip4Child), EFI_SUCCESS);
}

} // namespace
