// DHCP packets through the DHCP4 client over an in-memory UDP4 service: which replies count (the option walk with
// overload, RFC 3396 joins, lengths past the end, missing fields), Parse and Build, and TransmitReceive.
#include "Dhcp4UnitFixture.h"

#include <string>

using namespace Dhcp4Unit;

namespace {

// Hand-built DHCP messages are pushed through the client here and the outcome is read back from
// mode data, status codes and sent datagrams. Small helpers encode options into byte strings, and
// a test lays them out in the options, file and sname fields before encoding the whole. Reply
// tests rewrite the in-memory server's answers through Server.Mangle, while Parse and Build are
// called directly on pool packets that the test itself frees. A second fixture replaces the UDP
// send hook with a remote on its own port for TransmitReceive. The last test fails pool
// allocations one after the other over whole runs.
class Dhcp4PacketTest : public Dhcp4UnitFixture {};

// Joins the pieces in the order given. A piece such as {255} is a bare byte rather than an encoded
// option, which is how pads, end marks and truncated options get into a field.
BYTES Concat(std::initializer_list<BYTES> Pieces) {
  BYTES Out;
  for (const BYTES &Piece : Pieces) {
    Out.insert(Out.end(), Piece.begin(), Piece.end());
  }
  return Out;
}
// Encodes a single option as code, length and data with no end option behind it, so callers of
// Concat place {255} themselves or leave it out on purpose.
BYTES Opt(UINT8 Code, const BYTES &Data) { return Dhcp4EncodeOptions({{Code, Data}}, false); }
BYTES Text(const std::string &Value) { return BYTES(Value.begin(), Value.end()); }
// Clears the whole field first, so whatever follows Bytes reads as pad options. Bytes must not be
// longer than N (64 for sname, 128 for file), because std::copy does not check the room.
template <size_t N> void Fill(std::array<UINT8, N> &Field, const BYTES &Bytes) {
  Field.fill(0);
  std::copy(Bytes.begin(), Bytes.end(), Field.begin());
}

// The server's answers rewritten: Type is what the answer is (OFFER or ACK).
using REWRITE = std::function<void(DHCP4_MESSAGE &Reply, UINT8 Type)>;

// Lease and Mask are what the mode data must show when Taken is true. A refused reply leaves them
// unread, so those cases keep the defaults.
struct REPLY_CASE {
  const char *Name;
  REWRITE Rewrite;
  bool Taken;
  UINT32 Lease = 3600;
  IPV4 Mask = MASK;
};

BYTES Type(UINT8 Type) { return Opt(53, {Type}); }
BYTES ServerId() { return Opt(54, Dhcp4Be32(SERVER)); }
BYTES Lease(UINT32 Seconds = 3600) { return Opt(51, Dhcp4Be32(Seconds)); }
BYTES Mask() { return Opt(1, Dhcp4Be32(MASK)); }

// A table of rewrites is applied to the server's answers. Each case gets a fresh child, and a
// reply that counts shows as a bound lease, while one that does not leaves the client waiting in
// Selecting.
TEST_F(Dhcp4PacketTest, OnlyWellFormedRepliesToUsCount) {
  const REPLY_CASE Cases[] = {
      {"as a server sends it", [](DHCP4_MESSAGE &, UINT8) {}, true},
      {"message type and server identifier in file (overload 1)",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         // Overload 1 sends the reader on to file. The options field alone has neither message
         // type nor server identifier, so the reply can count only if file is read as well.
         R.Options = Concat({Opt(52, {1}), Lease(), Mask(), {255}});
         Fill(R.BootFile, Concat({Type(T), ServerId(), {255}}));
       },
       true},
      {"the lease time in sname (overload 2)",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         // Only sname holds a lease time, so 7200 in the mode data proves that field was read. The
         // default of 3600 would not tell.
         R.Options = Concat({Type(T), ServerId(), Opt(52, {2}), Mask(), {255}});
         Fill(R.ServerName, Concat({Lease(7200), {255}}));
       },
       true, 7200},
      {"both fields (overload 3), file read before sname",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         // The lease time is split over the two fields to make their order visible: file gives 00
         // 00 and sname gives 1C 20, which join to 0x00001C20, or 7200 seconds. Read the other way
         // round they would give 0x1C200000.
         R.Options = Concat({Opt(52, {3}), Mask(), {255}});
         Fill(R.BootFile, Concat({Type(T), Opt(51, {0, 0}), {255}}));
         // There is no end option here; the zeros that Fill leaves behind the server identifier
         // are read as pads up to the end of sname.
         Fill(R.ServerName, Concat({Opt(51, {0x1C, 0x20}), ServerId()}));
       },
       true, 7200},
      {"the server identifier split in two (RFC 3396)",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         // The halves 10.0 and 0.1 are not next to each other, as the lease time stands between
         // them. They must still join to the four bytes of 10.0.0.1.
         R.Options = Concat({Type(T), Opt(54, {10, 0}), Lease(), Opt(54, {0, 1}), Mask(), {255}});
       },
       true},
      {"pads around the options, and no end option",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         // A zero byte is a pad of one byte without a length. Taking the byte after it for a
         // length would put the walk out of step with the options that follow.
         R.Options = Concat({{0, 0}, Type(T), {0}, ServerId(), Lease(), Mask(), {0}});
       },
       true},
      {"a mask with holes: the address class decides",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         R.Options = Concat({Type(T), ServerId(), Lease(), Opt(1, {255, 0, 255, 0})});
       },
       true, 3600, Ip(255, 0, 0, 0)},
      {"an option running past the end",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         // The last option claims 40 bytes and only two follow. The options in front of it are
         // complete, which shows that one bad option spoils the whole reply.
         R.Options = Concat({Type(T), ServerId(), Lease(), {12, 40, 'h', 'o'}});
       },
       false},
      {"an option in file running past it",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         // Everything a reply needs is already in the options field, so the damage in file is the
         // sole reason for refusing it.
         R.Options = Concat({Type(T), ServerId(), Opt(52, {1}), Lease(), {255}});
         // After 125 pads the code 12 stands at index 125 and its length 9 at index 126, which
         // leaves one byte of the 128 for nine bytes of data.
         Fill(R.BootFile, Concat({BYTES(125, 0), {12, 9}}));
       },
       false},
      {"a length byte without room for it",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         // Code 12 is the last byte of the options, so a walk must check for room before it reads
         // the length.
         R.Options = Concat({Type(T), ServerId(), Lease(), {12}});
       },
       false},
      {"no message type",
       [](DHCP4_MESSAGE &R, UINT8) {
         R.Options = Concat({ServerId(), Lease(), {255}});
       },
       false},
      {"no server identifier",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         R.Options = Concat({Type(T), Lease(), {255}});
       },
       false},
      {"a message type of two bytes",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         // The first byte is the right type, so a reader that looked at it without checking the
         // length would accept this message.
         R.Options = Concat({Opt(53, {T, 0}), ServerId(), Lease(), {255}});
       },
       false},
      {"a server identifier of three bytes",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         R.Options = Concat({Type(T), Opt(54, {10, 0, 0}), Lease(), {255}});
       },
       false},
      {"the overload of file is not followed from inside it",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         // The options field lends file only. The overload of 2 found inside file must not open
         // sname, so the server identifier lying there stays unseen and the reply lacks one.
         R.Options = Concat({Opt(52, {1}), Lease(), {255}});
         Fill(R.BootFile, Concat({Type(T), Opt(52, {2}), {255}}));
         Fill(R.ServerName, Concat({ServerId(), {255}}));
       },
       false},
      {"an overload of 4 lends nothing",
       [](DHCP4_MESSAGE &R, UINT8 T) {
         // The defined overload values are 1, 2 and 3. With 4 neither field is read, and the
         // message type and server identifier in file do not count.
         R.Options = Concat({Opt(52, {4}), Lease(), {255}});
         Fill(R.BootFile, Concat({Type(T), ServerId(), {255}}));
       },
       false},
      {"another transaction", [](DHCP4_MESSAGE &R, UINT8) { R.Xid ^= 1; }, false},
      {"another hardware address", [](DHCP4_MESSAGE &R, UINT8) { R.ClientHw[5] ^= 1; }, false},
      {"another hardware address length", [](DHCP4_MESSAGE &R, UINT8) { R.HwLength = 16; }, false},
      {"a request rather than a reply", [](DHCP4_MESSAGE &R, UINT8) { R.Op = 1; }, false},
      {"no magic cookie", [](DHCP4_MESSAGE &R, UINT8) { R.Cookie = false; }, false},
      {"an offer of 0.0.0.0", [](DHCP4_MESSAGE &R, UINT8) { R.YourAddress = 0; }, false},
      {"an offer of a multicast address", [](DHCP4_MESSAGE &R, UINT8) { R.YourAddress = Ip(224, 0, 0, 9); }, false},
  };
  // Every pass starts from a new child and an empty list of sent messages, so no case sees the
  // lease or the traffic of the one before.
  for (const REPLY_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Sent.clear();
    // The type is read before the rewrite runs, because many rewrites replace the options that
    // carry it. The lambda holds Case by reference and is replaced on the next pass or cleared
    // after the loop.
    Server.Mangle = [&](DHCP4_MESSAGE &Reply) { Case.Rewrite(Reply, Dhcp4TypeOf(Reply)); };
    CHILD &Child = Started();
    // One second is enough for the in-memory exchange of four messages to finish if the replies
    // are accepted.
    Run(ONE_SECOND);
    EFI_DHCP4_MODE_DATA Mode = this->Mode(Child);
    if (Case.Taken) {
      EXPECT_EQ(Mode.State, Dhcp4Bound);
      EXPECT_EQ(HostOrder(Mode.ClientAddress), OFFERED);
      EXPECT_EQ(HostOrder(Mode.ServerAddress), SERVER);
      EXPECT_EQ(HostOrder(Mode.SubnetMask), Case.Mask);
      EXPECT_EQ(Mode.LeaseTime, Case.Lease);
    } else {
      // The state alone could hide a client that took the offer and fell back, so the absence of a
      // REQUEST is checked too.
      EXPECT_EQ(Mode.State, Dhcp4Selecting);
      EXPECT_TRUE(SentOfType(DHCP4_REQUEST).empty());
    }
    // The configuration belongs to one child at a time, so the child has to go before the next
    // case can configure its own.
    ASSERT_EQ(Destroy(Child), EFI_SUCCESS);
  }
  // Too short to be BOOTP at all.
  Sent.clear();
  Server.Mangle = nullptr;
  // The fixed BOOTP header is 236 bytes long, so a datagram cut to 200 ends inside the file field
  // and has no cookie or options.
  Server.MangleBytes = [](BYTES &Bytes) { Bytes.resize(200); };
  CHILD &Child = Started();
  Run(ONE_SECOND);
  EXPECT_EQ(State(Child), Dhcp4Selecting);
}

// Parse is called three times on the same packet: without a list, with a list too small, and with
// one that fits. The first two only report the number needed.
TEST_F(Dhcp4PacketTest, ParseCountsFirstThenPointsIntoThePacket) {
  DHCP4_MESSAGE Message;
  // The leading pad and the end option are not listed, and the three sevens behind the end option
  // must not be read as options.
  Message.Options = Concat({{0}, Type(DHCP4_ACK), Opt(52, {3}), Opt(12, Text("host")), {255}, {7, 7, 7}});
  Fill(Message.BootFile, Concat({Opt(67, Text("boot.efi")), {255}}));
  // Two pads push option 66 to the third byte of sname, at offset 44 + 2 = 46 from the start of
  // the header.
  Fill(Message.ServerName, Concat({{0, 0}, Opt(66, Text("tftp"))}));
  EFI_DHCP4_PACKET *Packet = PoolPacket(Dhcp4Encode(Message));
  CHILD &Child = NewChild();

  UINT32 Count = 0;
  EXPECT_EQ(Child.Dhcp->Parse(Child.Dhcp, Packet, &Count, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Count, 5u);
  std::vector<EFI_DHCP4_PACKET_OPTION *> List(5, nullptr);
  // Two entries for five options: the call must correct Count to 5 and leave the list alone. That
  // corrected Count is then the input of the call that succeeds.
  Count = 2;
  EXPECT_EQ(Child.Dhcp->Parse(Child.Dhcp, Packet, &Count, List.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, 5u);
  EXPECT_EQ(List[0], nullptr);
  ASSERT_EQ(Child.Dhcp->Parse(Child.Dhcp, Packet, &Count, List.data()), EFI_SUCCESS);
  // The listed pointers lead into the packet and are not copies, so they can be checked as offsets
  // from the header. They are good only as long as Packet is.
  const UINT8 *Base = reinterpret_cast<const UINT8 *>(&Packet->Dhcp4);
  // The options field starts at 240, behind 236 bytes of header and 4 of cookie. After one pad,
  // option 53 stands at 241, and two options of three bytes each put 52 at 244 and 12 at 247. File
  // begins at 108.
  const std::vector<std::pair<UINT8, size_t>> Expected = {
      {53, 241}, {52, 244}, {12, 247}, {67, 108}, {66, 46}}; // options field, then file, then sname
  for (size_t Index = 0; Index < Expected.size(); Index++) {
    SCOPED_TRACE(Index);
    EXPECT_EQ(List[Index]->OpCode, Expected[Index].first);
    EXPECT_EQ(reinterpret_cast<const UINT8 *>(List[Index]), Base + Expected[Index].second);
  }
  EXPECT_EQ(BYTES(List[2]->Data, List[2]->Data + List[2]->Length), Text("host"));

  // A packet with nothing but the cookie has nothing to list.
  DHCP4_MESSAGE Bare;
  EFI_DHCP4_PACKET *Empty = PoolPacket(Dhcp4Encode(Bare));
  // Starts at a wrong value on purpose, to show that Parse writes a zero rather than leaving Count
  // as it was.
  Count = 7;
  EXPECT_EQ(Child.Dhcp->Parse(Child.Dhcp, Empty, &Count, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Count, 0u);
  Bs->FreePool(Empty);
  Bs->FreePool(Packet);
}

// Both calls must apply the same checks to the packet before they use it. The table spoils a good
// packet in one place at a time, and the calls after it pass missing arguments and unusable option
// lists.
TEST_F(Dhcp4PacketTest, ParseAndBuildRefuseWhatIsNotAPacket) {
  CHILD &Child = NewChild();
  DHCP4_MESSAGE Good;
  Good.Options = Concat({Type(DHCP4_ACK), {255}});
  struct CASE {
    const char *Name;
    std::function<void(EFI_DHCP4_PACKET *)> Spoil;
  };
  // Size counts the 8 bytes of Size and Length as well, so a Length equal to Size claims 8 bytes
  // too many. A Length of 239 is one short of header and cookie. Offset 236 is the first cookie
  // byte, and offset 241 is the length byte of the first option.
  const CASE Cases[] = {
      {"Length past Size", [](EFI_DHCP4_PACKET *P) { P->Length = P->Size; }},
      {"Size smaller than its own fields", [](EFI_DHCP4_PACKET *P) { P->Size = 4; }},
      {"shorter than the header and the cookie", [](EFI_DHCP4_PACKET *P) { P->Length = 239; }},
      {"no cookie", [](EFI_DHCP4_PACKET *P) { reinterpret_cast<UINT8 *>(&P->Dhcp4)[236] = 0; }},
      {"an option past the end", [](EFI_DHCP4_PACKET *P) { reinterpret_cast<UINT8 *>(&P->Dhcp4)[241] = 200; }},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A new packet for each case keeps the damage of one from reaching the next.
    EFI_DHCP4_PACKET *Packet = PoolPacket(Dhcp4Encode(Good));
    Case.Spoil(Packet);
    UINT32 Count = 0;
    EXPECT_EQ(Child.Dhcp->Parse(Child.Dhcp, Packet, &Count, nullptr), EFI_INVALID_PARAMETER);
    EFI_DHCP4_PACKET *Built = nullptr;
    EXPECT_EQ(Child.Dhcp->Build(Child.Dhcp, Packet, 0, nullptr, 0, nullptr, &Built), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Built, nullptr);
    Bs->FreePool(Packet);
  }
  EFI_DHCP4_PACKET *Packet = PoolPacket(Dhcp4Encode(Good));
  UINT32 Count = 0;
  EFI_DHCP4_PACKET *Built = nullptr;
  UINT8 Pad[] = {0, 0};
  // A pad has no length or data, so it cannot be appended as an option even though the pointer
  // itself is valid.
  EFI_DHCP4_PACKET_OPTION *PadList[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Pad)};
  EFI_DHCP4_PACKET_OPTION *Missing[] = {nullptr};
  EXPECT_EQ(Child.Dhcp->Parse(nullptr, Packet, &Count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child.Dhcp->Parse(Child.Dhcp, nullptr, &Count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child.Dhcp->Parse(Child.Dhcp, Packet, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child.Dhcp->Build(Child.Dhcp, nullptr, 0, nullptr, 0, nullptr, &Built), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child.Dhcp->Build(Child.Dhcp, Packet, 0, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A count above zero needs a list; this call has none for the options to delete and the next has
  // none for those to append.
  EXPECT_EQ(Child.Dhcp->Build(Child.Dhcp, Packet, 1, nullptr, 0, nullptr, &Built), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child.Dhcp->Build(Child.Dhcp, Packet, 0, nullptr, 1, nullptr, &Built), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child.Dhcp->Build(Child.Dhcp, Packet, 0, nullptr, 1, Missing, &Built), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child.Dhcp->Build(Child.Dhcp, Packet, 0, nullptr, 1, PadList, &Built), EFI_INVALID_PARAMETER);
  // Not one of the refused calls may have stored a packet, as the caller would not know to free
  // it.
  EXPECT_EQ(Built, nullptr);
  Bs->FreePool(Packet);
}

// The seed spreads its options over the options field and file, so Build has to merge them while
// it deletes 99, replaces 12 and adds 77.
TEST_F(Dhcp4PacketTest, BuildDeletesReplacesAndAppendsOptions) {
  DHCP4_MESSAGE Seed;
  Seed.Op = 1;
  Seed.Xid = 0x01020304;
  Fill(Seed.ClientHw, BYTES(CLIENT_MAC.begin(), CLIENT_MAC.end()));
  Seed.Options = Concat({Type(DHCP4_DISCOVER), Opt(12, Text("old")), Opt(52, {1}), Opt(61, {1, 2}), {255}});
  Fill(Seed.BootFile, Concat({Opt(60, Text("PXEClient")), Opt(99, {1}), {255}}));
  // Kept so that the packet can be compared byte for byte after Build, which must work on a copy.
  const BYTES SeedBytes = Dhcp4Encode(Seed);
  EFI_DHCP4_PACKET *Packet = PoolPacket(SeedBytes);
  CHILD &Child = NewChild();
  // Option 99 sits in file, so deleting has to reach the overloaded field too. The seed has no
  // option 200, and asking to delete it is not an error.
  UINT8 Delete[] = {99, 200};
  BYTES NewName = Opt(12, Text("new")), UserClass = Opt(77, Text("x"));
  // Append points straight into the two byte strings, which hold code, length and data in the
  // layout of an option. They have to live until Build returns.
  EFI_DHCP4_PACKET_OPTION *Append[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(NewName.data()),
                                       reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(UserClass.data())};
  EFI_DHCP4_PACKET *Built = nullptr;
  ASSERT_EQ(Child.Dhcp->Build(Child.Dhcp, Packet, 2, Delete, 2, Append, &Built), EFI_SUCCESS);
  ASSERT_NE(Built, nullptr);
  EXPECT_EQ(PacketBytes(Packet), SeedBytes) << "the seed stays as it was";
  EXPECT_EQ(Built->Size, Built->Length + offsetof(EFI_DHCP4_PACKET, Dhcp4));
  DHCP4_MESSAGE Result;
  ASSERT_TRUE(Dhcp4Decode(PacketBytes(Built), &Result));
  EXPECT_EQ(Result.Op, 1);
  EXPECT_EQ(Result.Xid, 0x01020304u);
  EXPECT_EQ(Result.ClientHw, Seed.ClientHw);
  EXPECT_EQ(Result.BootFile, (std::array<UINT8, 128>{})) << "the options of file moved into the options field";
  // Kept in order (file's after the field's), then the appended ones; the overload and the deleted ones gone.
  DHCP4_OPTIONS Expected = {
      {53, {DHCP4_DISCOVER}}, {61, {1, 2}}, {60, Text("PXEClient")}, {12, Text("new")}, {77, Text("x")}};
  EXPECT_EQ(Dhcp4ReadOptions(Result.Options), Expected);
  // The list comparison does not cover the end option, so the last byte is checked by itself.
  EXPECT_EQ(Result.Options.back(), 255);
  Bs->FreePool(Built);
  Bs->FreePool(Packet);
}

//
// TransmitReceive.
//
constexpr IPV4 REMOTE = Ip(10, 0, 0, 7);
constexpr IPV4 GATEWAY = Ip(10, 0, 0, 254);
constexpr UINT16 REMOTE_PORT = 4011;
constexpr UINT32 XID = 0x5EED0001;

// Prepares one request packet, a token for it and a remote that answers with a mix of good and
// foreign replies. Tests adjust the token, Replies or ReplyPort before they send.
class Dhcp4ExchangeTest : public Dhcp4UnitFixture {
protected:
  void SetUp() override {
    Dhcp4UnitFixture::SetUp();
    DHCP4_MESSAGE Request;
    Request.Op = 1;
    Request.Xid = XID;
    Fill(Request.ClientHw, BYTES(CLIENT_MAC.begin(), CLIENT_MAC.end()));
    Request.Options = Concat({Type(DHCP4_REQUEST), Opt(60, Text("PXEClient")), {255}});
    RequestBytes = Dhcp4Encode(Request);
    Packet = PoolPacket(RequestBytes);
    // The remote answers on the client port: twice for the transaction, once for another, once not a reply.
    Udp->OnSend = [this](const UDP4_DATAGRAM &Datagram) -> std::vector<UDP4_DATAGRAM> {
      // Datagrams to other ports belong to the ordinary DHCP process and go to the fixture's
      // server, so a lease run and an exchange can share the network.
      if (Datagram.DestinationPort != REMOTE_PORT) {
        return Answer(Datagram);
      }
      Asked.push_back(Datagram);
      DHCP4_MESSAGE Request;
      Dhcp4Decode(Datagram.Payload, &Request);
      std::vector<UDP4_DATAGRAM> Out;
      // The lambda holds only this, so Replies and ReplyPort are read at each send and a test can
      // change them after SetUp. The index also numbers the file name in option 67, which tells
      // the replies apart.
      for (int Index = 0; Index < Replies; Index++) {
        DHCP4_MESSAGE Reply =
            Dhcp4AnswerTo(Request, DHCP4_ACK, 0, REMOTE, {{67, Text("file" + std::to_string(Index))}});
        // Reply 2 has the wrong transaction and reply 3 is marked as a request. With the default
        // of four replies, just 0 and 1 should be collected.
        if (Index == 2) {
          Reply.Xid ^= 1;
        }
        if (Index == 3) {
          Reply.Op = 1;
        }
        UDP4_DATAGRAM One;
        One.Source = REMOTE;
        One.SourcePort = REMOTE_PORT;
        One.Destination = 0xFFFFFFFF;
        One.DestinationPort = ReplyPort;
        One.Payload = Dhcp4Encode(Reply);
        Out.push_back(One);
      }
      return Out;
    };
    MakeCounter(&Completed);
    Token.CompletionEvent = Completed.Event;
    Token.RemoteAddress = EfiIpOf(REMOTE);
    Token.RemotePort = REMOTE_PORT;
    Token.GatewayAddress = EfiIpOf(GATEWAY);
    // In seconds; the tests run the clock for 3 seconds when they want the exchange to be over.
    Token.TimeoutValue = 2;
    Token.Packet = Packet;
  }
  void TearDown() override {
    if (HostedIsRunning()) {
      // The caller owns the response list once an exchange is done. It has to be freed here, ahead
      // of the base TearDown that looks for leaks.
      if (Token.ResponseList != nullptr) {
        Bs->FreePool(Token.ResponseList);
      }
      Bs->FreePool(Packet);
      Bs->CloseEvent(Completed.Event);
    }
    Dhcp4UnitFixture::TearDown();
  }

  // The collected replies, decoded by walking the list by each packet's Size.
  std::vector<DHCP4_MESSAGE> Responses() const {
    std::vector<DHCP4_MESSAGE> Out;
    const UINT8 *Cursor = reinterpret_cast<const UINT8 *>(Token.ResponseList);
    // With no responses the loop does not run, so a null list is not read.
    for (UINT32 Index = 0; Index < Token.ResponseCount; Index++) {
      const auto *One = reinterpret_cast<const EFI_DHCP4_PACKET *>(Cursor);
      EXPECT_GE(One->Size, One->Length + offsetof(EFI_DHCP4_PACKET, Dhcp4));
      EXPECT_EQ(One->Size % 8, 0u) << "each packet of the list starts aligned";
      DHCP4_MESSAGE Message;
      EXPECT_TRUE(Dhcp4Decode(PacketBytes(One), &Message));
      Out.push_back(Message);
      // The next packet starts Size bytes on, not Length bytes, since Size also covers the two
      // leading fields and the rounding up to a multiple of 8.
      Cursor += One->Size;
    }
    return Out;
  }

  BYTES RequestBytes;
  // Owned by the fixture and shared by every copy of Token, so a test that changes it must put it
  // back.
  EFI_DHCP4_PACKET *Packet = nullptr;
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN Token{};
  COUNTER Completed;
  std::vector<UDP4_DATAGRAM> Asked;
  int Replies = 4;
  UINT16 ReplyPort = DHCP4_CLIENT_PORT;
};

TEST_F(Dhcp4ExchangeTest, CollectsTheRepliesToItsTransactionUntilTheTimeout) {
  CHILD &Child = NewChild();
  // The records an exchange makes come after those already made.
  const size_t Made = Udp->Records.size();
  ASSERT_EQ(Child.Dhcp->TransmitReceive(Child.Dhcp, &Token), EFI_SUCCESS);
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_EQ(Asked[0].Destination, REMOTE);
  EXPECT_EQ(Asked[0].Gateway, GATEWAY);
  EXPECT_EQ(Asked[0].Payload, RequestBytes);
  // Record 0 is the child the service itself holds, which the lease process uses.
  EXPECT_NE(Asked[0].Child, Udp->Records[0]->Handle) << "an exchange has a UDP child of its own";
  ASSERT_EQ(Udp->LiveChildren(), 2u);
  const EFI_UDP4_CONFIG_DATA &Listen = Udp->Records[Made + 0]->Config;
  EXPECT_EQ(HostOrder(Listen.StationAddress), 0u);
  EXPECT_EQ(Listen.StationPort, DHCP4_CLIENT_PORT);
  EXPECT_TRUE(Listen.AcceptBroadcast);

  Run(ONE_SECOND);
  // One second into a timeout of two, replies are already in but the token must stay pending, as
  // more may come.
  EXPECT_EQ(Token.Status, EFI_NOT_READY);
  EXPECT_EQ(Completed.Count, 0u);
  Run(2 * ONE_SECOND);
  EXPECT_EQ(Completed.Count, 1u);
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
  std::vector<DHCP4_MESSAGE> Got = Responses();
  ASSERT_EQ(Got.size(), 2u);
  for (size_t Index = 0; Index < Got.size(); Index++) {
    EXPECT_EQ(Got[Index].Xid, XID);
    EXPECT_EQ(Dhcp4Option(Got[Index], 67), Text("file" + std::to_string(Index)));
  }
  EXPECT_EQ(Udp->LiveChildren(), 1u) << "its child goes with it";
  // Time goes on well past the end to show that the event is not signalled again.
  Run(5 * ONE_SECOND);
  EXPECT_EQ(Completed.Count, 1u);
}

TEST_F(Dhcp4ExchangeTest, ListensWhereTheTokenSaysAndTimesOutWithoutAnswers) {
  // The first point gives an address, mask and port; the second is all zeros and has to fall back
  // to defaults.
  EFI_DHCP4_LISTEN_POINT Points[] = {{EfiIpOf(OFFERED), EfiIpOf(MASK), REMOTE_PORT}, {EfiIpOf(0), EfiIpOf(0), 0}};
  Token.ListenPointCount = 2;
  Token.ListenPoints = Points;
  // The remote answers to port 4011, so the reply can arrive only through the first listen point.
  ReplyPort = REMOTE_PORT;
  Replies = 1;
  CHILD &Child = NewChild();
  const size_t Made = Udp->Records.size();
  ASSERT_EQ(Child.Dhcp->TransmitReceive(Child.Dhcp, &Token), EFI_SUCCESS);
  // Two listen points make two UDP children, and the service's own is the third.
  ASSERT_EQ(Udp->LiveChildren(), 3u);
  EXPECT_EQ(HostOrder(Udp->Records[Made + 0]->Config.StationAddress), OFFERED);
  EXPECT_EQ(HostOrder(Udp->Records[Made + 0]->Config.SubnetMask), MASK);
  EXPECT_EQ(Udp->Records[Made + 0]->Config.StationPort, REMOTE_PORT);
  EXPECT_EQ(Udp->Records[Made + 1]->Config.StationPort, DHCP4_CLIENT_PORT) << "port 0 means the client port";
  EXPECT_EQ(Asked.at(0).Child, Udp->Records[Made + 0]->Handle) << "sent from the first listen point";
  Run(3 * ONE_SECOND);
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Token.ResponseCount, 1u);
  // The token is used again below and its list pointer would be overwritten, so the first list is
  // freed here. Clearing the pointer keeps TearDown from freeing it twice.
  Bs->FreePool(Token.ResponseList);
  Token.ResponseList = nullptr;

  // Nobody answers: a timeout with an empty list; blocking this time.
  Replies = 0;
  Token.CompletionEvent = nullptr;
  const UINT64 Began = Now();
  EXPECT_EQ(Child.Dhcp->TransmitReceive(Child.Dhcp, &Token), EFI_TIMEOUT);
  EXPECT_GE(Now() - Began, 2 * ONE_SECOND);
  EXPECT_EQ(Token.Status, EFI_TIMEOUT);
  EXPECT_EQ(Token.ResponseCount, 0u);
  EXPECT_EQ(Token.ResponseList, nullptr);
  // Still the one signal of the first exchange, since the blocking call had no event.
  EXPECT_EQ(Completed.Count, 1u);
  EXPECT_EQ(Udp->LiveChildren(), 1u);
}

TEST_F(Dhcp4ExchangeTest, RefusesTokensThatCannotWork) {
  CHILD &Child = NewChild();
  struct CASE {
    const char *Name;
    std::function<void(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN &)> Spoil;
  };
  const CASE Cases[] = {
      {"no packet", [](EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN &T) { T.Packet = nullptr; }},
      {"a packet too short", [](EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN &T) { T.Packet->Length = 100; }},
      {"no remote address", [](EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN &T) { T.RemoteAddress = EfiIpOf(0); }},
      {"no time to wait", [](EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN &T) { T.TimeoutValue = 0; }},
      {"listen points without a table", [](EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN &T) { T.ListenPointCount = 1; }},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The copy is shallow and shares Packet with Token. Shortening the packet in one case
    // therefore changes the fixture's packet, which is why Length is saved and restored around the
    // call.
    EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN Spoilt = Token;
    const UINT32 Length = Packet->Length;
    Case.Spoil(Spoilt);
    EXPECT_EQ(Child.Dhcp->TransmitReceive(Child.Dhcp, &Spoilt), EFI_INVALID_PARAMETER);
    Packet->Length = Length;
  }
  EXPECT_EQ(Child.Dhcp->TransmitReceive(Child.Dhcp, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child.Dhcp->TransmitReceive(nullptr, &Token), EFI_INVALID_PARAMETER);
  // A refused token must leave no trace: nothing sent, and no UDP child beyond the service's own.
  EXPECT_TRUE(Asked.empty());
  EXPECT_EQ(Udp->LiveChildren(), 1u);

  // The transaction of the running process is taken.
  Server.Offer = false;
  CHILD &Owner = Started();
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN Clash = Token;
  DHCP4_MESSAGE Request;
  ASSERT_TRUE(Dhcp4Decode(RequestBytes, &Request));
  Request.Xid = SentOfType(DHCP4_DISCOVER).at(0).Message.Xid;
  EFI_DHCP4_PACKET *Taken = PoolPacket(Dhcp4Encode(Request));
  Clash.Packet = Taken;
  EXPECT_EQ(Owner.Dhcp->TransmitReceive(Owner.Dhcp, &Clash), EFI_INVALID_PARAMETER);
  Bs->FreePool(Taken);

  // One exchange per child at a time.
  ASSERT_EQ(Child.Dhcp->TransmitReceive(Child.Dhcp, &Token), EFI_SUCCESS);
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN Second = Token;
  COUNTER SecondDone;
  MakeCounter(&SecondDone);
  Second.CompletionEvent = SecondDone.Event;
  Second.Packet = PoolPacket(RequestBytes);
  // Offset 4 is the first byte of the transaction number, so the second exchange gets a number of
  // its own and the replies to both can be told apart.
  reinterpret_cast<UINT8 *>(&Second.Packet->Dhcp4)[4] ^= 0xFF;
  EXPECT_EQ(Child.Dhcp->TransmitReceive(Child.Dhcp, &Second), EFI_NOT_READY);
  EXPECT_EQ(Owner.Dhcp->TransmitReceive(Owner.Dhcp, &Second), EFI_SUCCESS) << "another child may";
  Run(3 * ONE_SECOND);
  EXPECT_EQ(Completed.Count, 1u);
  EXPECT_EQ(SecondDone.Count, 1u);
  // Each exchange got four answers and kept two, and neither took those of the other.
  EXPECT_EQ(Token.ResponseCount, 2u);
  EXPECT_EQ(Second.ResponseCount, 2u);
  if (Second.ResponseList != nullptr) {
    Bs->FreePool(Second.ResponseList);
  }
  Bs->FreePool(Second.Packet);
  Bs->CloseEvent(SecondDone.Event);
}

TEST_F(Dhcp4ExchangeTest, EndsEarlyWhenTheChildGoesOrThePacketCannotLeave) {
  CHILD &Child = NewChild();
  ASSERT_EQ(Child.Dhcp->TransmitReceive(Child.Dhcp, &Token), EFI_SUCCESS);
  // No time passes between the call and the checks: destroying the child has to finish its
  // exchange itself, signal the event and drop the UDP child.
  ASSERT_EQ(Destroy(Child), EFI_SUCCESS);
  EXPECT_EQ(Token.Status, EFI_ABORTED);
  EXPECT_EQ(Completed.Count, 1u);
  EXPECT_EQ(Udp->LiveChildren(), 1u);

  CHILD &Other = NewChild();
  Udp->TransmitStatus = EFI_NO_MAPPING;
  // The call succeeds although sending fails, because the send status arrives later and ends up in
  // the token. Half a second is well inside the two second timeout, so the failure must end the
  // exchange by itself.
  ASSERT_EQ(Other.Dhcp->TransmitReceive(Other.Dhcp, &Token), EFI_SUCCESS);
  Run(ONE_SECOND / 2);
  EXPECT_EQ(Token.Status, EFI_NO_MAPPING);
  EXPECT_EQ(Completed.Count, 2u);
  EXPECT_EQ(Udp->LiveChildren(), 1u);
}

// Every allocation of a run, in turn, fails: each failure ends cleanly and TearDown finds nothing leaked.
TEST_F(Dhcp4PacketTest, EveryAllocationFailureOfARunIsSurvived) {
  CHILD &Child = NewChild();
  const UINTN Before = HostedPoolRequests();
  // A run without failures comes first, to count how many pool requests the sequence needs.
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Child.Dhcp->Stop(Child.Dhcp), EFI_SUCCESS);
  Run(ONE_SECOND);
  const UINTN Needed = HostedPoolRequests() - Before;
  MakeCounter(&Done);
  UINTN Refused = 0;
  // Skip is the number of requests that still succeed before one fails. Going 4 past the counted
  // need covers runs that ask for slightly more.
  for (UINTN Skip = 0; Skip < Needed + 4; Skip++) {
    SCOPED_TRACE(Skip);
    HostedFailPoolAllocationAfter(Skip);
    EFI_STATUS Status = Configure(Child);
    if (Status == EFI_SUCCESS) {
      Status = Child.Dhcp->Start(Child.Dhcp, Done.Event);
      EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_OUT_OF_RESOURCES) << Status;
      Refused += Status == EFI_OUT_OF_RESOURCES;
      Run(2 * ONE_SECOND);
    } else {
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    }
    // Failures are switched off before cleaning up. Stop then returns the child to a state in
    // which the next pass can configure it again.
    HostedFailPoolAllocations(0);
    EXPECT_EQ(Child.Dhcp->Stop(Child.Dhcp), EFI_SUCCESS);
    Run(ONE_SECOND);
  }
  // Guards the test itself: if the failures had hit only Configure, the handling inside Start
  // would not have been tried.
  EXPECT_GT(Refused, 0u);
}

} // namespace
