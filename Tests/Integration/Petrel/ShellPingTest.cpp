// The shell's ping against Petrel on a virtual link: a peer that gathers echo requests from their fragments and
// answers them as each test says (at once, later on the hand-driven clock, mangled, or not at all).
#include "PetrelFixture.h"

#include <HostedShell.h>

#include <map>
#include <regex>

using namespace NetTest;
using namespace PetrelTest;

namespace {

struct ECHO_REQUEST {
  IPV4 Source = 0;
  UINT16 Identifier = 0;
  UINT16 Sequence = 0;
  BYTES Data;
  size_t Fragments = 0;
  bool ChecksumOk = false;
};

// The echo side of the scripted peer. Replies go out at once, or, with Delays set, the i-th one that many
// milliseconds after its request (sent from a board poll, so the hand-driven clock moves past it first).
class EchoPeer {
public:
  explicit EchoPeer(ScriptedPeer &OnPeer) : Peer(OnPeer) {
    Peer.OnFrame([this](const ETHERNET_VIEW &Frame) { return Hear(Frame); });
    HostedAddPoll(SendDue, this);
  }
  ~EchoPeer() { Stop(); }
  EchoPeer(const EchoPeer &) = delete;
  EchoPeer &operator=(const EchoPeer &) = delete;

  // No more delayed sends: call before the segment goes.
  void Stop() {
    if (Polling) {
      HostedRemovePoll(SendDue, this);
      Polling = false;
    }
  }

  // The ICMP messages the peer answers a request with (none: it stays silent).
  std::function<std::vector<BYTES>(const ECHO_REQUEST &)> Answer = [](const ECHO_REQUEST &Request) {
    return std::vector<BYTES>{IcmpEcho(false, Request.Identifier, Request.Sequence, Request.Data)};
  };
  IPV4 ReplySource = PEER_IP;
  UINT8 ReplyTtl = 55;
  std::vector<UINT64> DelaysMs;
  std::vector<ECHO_REQUEST> Requests;

  // Message in IPv4 from ReplySource to the NIC, cut to fit the link.
  std::vector<BYTES> Frames(const BYTES &Message) {
    IPV4_HEADER_SPEC Header;
    Header.Source = ReplySource;
    Header.Destination = NIC_IP;
    Header.Protocol = IP_PROTOCOL_ICMP;
    Header.TimeToLive = ReplyTtl;
    Header.Identification = NextIdentification++;
    std::vector<BYTES> Result;
    for (const BYTES &Packet : Ipv4Fragments(Header, Message, 1480)) {
      Result.push_back(EthernetFrame(NIC_MAC, PEER_MAC, ETHER_TYPE_IP4, Packet));
    }
    return Result;
  }

private:
  std::vector<BYTES> Hear(const ETHERNET_VIEW &Frame) {
    IPV4_VIEW Ip;
    if (Frame.EtherType != ETHER_TYPE_IP4 || !ParseIpv4(Frame.Payload, &Ip) ||
        Ip.Header.Protocol != IP_PROTOCOL_ICMP || Ip.Header.Destination != PEER_IP) {
      return {};
    }
    // Fragments may come in any order; the datagram is whole once its last piece is in and nothing is missing.
    std::map<size_t, BYTES> &Pieces = Parts[Ip.Header.Identification];
    Pieces[Ip.Header.FragmentOffset * 8u] = Ip.Payload;
    if (!Ip.Header.MoreFragments) {
      Ends[Ip.Header.Identification] = true;
    }
    if (!Ends[Ip.Header.Identification]) {
      return {};
    }
    BYTES Message;
    for (const auto &[Offset, Piece] : Pieces) {
      if (Offset != Message.size()) {
        return {};
      }
      Message.insert(Message.end(), Piece.begin(), Piece.end());
    }
    ECHO_REQUEST Request;
    Request.Fragments = Pieces.size();
    Parts.erase(Ip.Header.Identification);
    Ends.erase(Ip.Header.Identification);
    ICMP_VIEW Icmp;
    if (!ParseIcmp(Message, &Icmp) || Icmp.Type != 8) {
      return {};
    }
    Request.Source = Ip.Header.Source;
    Request.Identifier = static_cast<UINT16>(Icmp.Rest >> 16);
    Request.Sequence = static_cast<UINT16>(Icmp.Rest);
    Request.Data = Icmp.Data;
    Request.ChecksumOk = Icmp.ChecksumOk;
    Requests.push_back(Request);
    std::vector<BYTES> Out;
    for (const BYTES &Reply : Answer(Request)) {
      for (const BYTES &Piece : Frames(Reply)) {
        Out.push_back(Piece);
      }
    }
    size_t Index = Requests.size() - 1;
    if (Index < DelaysMs.size()) {
      Held.push_back({HostedNow() + DelaysMs[Index] * 10000, Out});
      return {};
    }
    return Out;
  }

  static BOOLEAN SendDue(VOID *Context) {
    EchoPeer *Self = static_cast<EchoPeer *>(Context);
    BOOLEAN Sent = FALSE;
    for (auto Entry = Self->Held.begin(); Entry != Self->Held.end();) {
      if (HostedNow() < Entry->first) {
        ++Entry;
        continue;
      }
      for (const BYTES &Frame : Entry->second) {
        Self->Peer.Send(Frame);
      }
      Entry = Self->Held.erase(Entry);
      Sent = TRUE;
    }
    return Sent;
  }

  ScriptedPeer &Peer;
  bool Polling = true;
  std::map<UINT16, std::map<size_t, BYTES>> Parts;
  std::map<UINT16, bool> Ends;
  std::vector<std::pair<UINT64, std::vector<BYTES>>> Held;
  UINT16 NextIdentification = 0x4000;
};

struct REPLY_LINE {
  UINTN Bytes;
  std::string From;
  UINTN Sequence;
  UINTN Ttl;
  UINTN Milliseconds;
};

std::vector<REPLY_LINE> ReplyLines(const std::string &Output) {
  static const std::regex Line(R"((\d+) bytes from ([0-9.]+) : icmp_seq=(\d+) ttl=(\d+) time=(\d+)ms\r\n)");
  std::vector<REPLY_LINE> Result;
  for (auto Match = std::sregex_iterator(Output.begin(), Output.end(), Line); Match != std::sregex_iterator();
       ++Match) {
    Result.push_back({std::stoul((*Match)[1]), (*Match)[2], std::stoul((*Match)[3]), std::stoul((*Match)[4]),
                      std::stoul((*Match)[5])});
  }
  return Result;
}

class ShellPingTest : public PetrelFixture {
protected:
  void SetUp() override {
    PetrelFixture::SetUp();
    Echo = std::make_unique<EchoPeer>(*Peer);
    ASSERT_EQ(HostedShellStart({}), EFI_SUCCESS);
  }

  void TearDown() override {
    if (Echo != nullptr) {
      Echo->Stop();
    }
    if (HostedIsRunning()) {
      HostedShellStop();
      // Whatever the test left, no IPv4 child may outlive the command.
      EXPECT_TRUE(Ip4ChildrenBesidesUdp4().empty());
    }
    PetrelFixture::TearDown();
    Echo.reset();
  }

  EFI_STATUS Ping(const std::string &Line) {
    ClearConsole();
    bool Exit = false;
    EFI_STATUS Status = HostedShellRunLine(Line, &Exit);
    Out = ConsoleText();
    Err = HostedUcs2ToUtf8(HostedErrorText());
    return Status;
  }

  std::unique_ptr<EchoPeer> Echo;
  std::string Out;
  std::string Err;
};

TEST_F(ShellPingTest, CountsRepliesWithTheirSizesSequencesAndTtl) {
  BringUpConfigured();
  ASSERT_EQ(Ping("ping -n 3 192.168.7.1"), EFI_SUCCESS) << Out << Err;
  EXPECT_NE(Out.find("Ping 192.168.7.1 16 data bytes."), std::string::npos) << Out;
  std::vector<REPLY_LINE> Lines = ReplyLines(Out);
  ASSERT_EQ(Lines.size(), 3u) << Out;
  for (UINTN Index = 0; Index < Lines.size(); Index++) {
    EXPECT_EQ(Lines[Index].Bytes, 16u);
    EXPECT_EQ(Lines[Index].From, "192.168.7.1");
    EXPECT_EQ(Lines[Index].Sequence, Index + 1);
    EXPECT_EQ(Lines[Index].Ttl, 55u) << "the reply's own TTL";
  }
  EXPECT_NE(Out.find("3 packets transmitted, 3 received, 0% packet loss"), std::string::npos) << Out;
  EXPECT_NE(Out.find("round-trip min/max/avg = "), std::string::npos) << Out;
  EXPECT_TRUE(Err.empty()) << Err;

  // On the wire: one identifier, sequences 1 to 3, the data pattern, from our address, correct checksums.
  ASSERT_EQ(Echo->Requests.size(), 3u);
  for (UINTN Index = 0; Index < 3; Index++) {
    const ECHO_REQUEST &Request = Echo->Requests[Index];
    EXPECT_EQ(Request.Source, NIC_IP);
    EXPECT_EQ(Request.Identifier, Echo->Requests[0].Identifier);
    EXPECT_EQ(Request.Sequence, Index + 1);
    EXPECT_TRUE(Request.ChecksumOk);
    EXPECT_EQ(Request.Fragments, 1u);
    ASSERT_EQ(Request.Data.size(), 16u);
    for (UINTN Byte = 0; Byte < Request.Data.size(); Byte++) {
      EXPECT_EQ(Request.Data[Byte], static_cast<UINT8>(Byte));
    }
  }
}

// The round trip comes from the platform's clock: replies held back 10, 30 and 20 ms on the hand-driven clock.
TEST_F(ShellPingTest, MeasuresTheRoundTrip) {
  BringUpConfigured();
  Echo->DelaysMs = {10, 30, 20};
  ASSERT_EQ(Ping("ping -n 3 192.168.7.1"), EFI_SUCCESS) << Out << Err;
  std::vector<REPLY_LINE> Lines = ReplyLines(Out);
  ASSERT_EQ(Lines.size(), 3u) << Out;
  for (UINTN Index = 0; Index < 3; Index++) {
    EXPECT_GE(Lines[Index].Milliseconds, Echo->DelaysMs[Index]) << Out;
    EXPECT_LE(Lines[Index].Milliseconds, Echo->DelaysMs[Index] + 2) << Out;
  }
  std::smatch Summary;
  ASSERT_TRUE(std::regex_search(Out, Summary, std::regex(R"(round-trip min/max/avg = (\d+)/(\d+)/(\d+) ms)"))) << Out;
  EXPECT_EQ(std::stoul(Summary[1]), Lines[0].Milliseconds);
  EXPECT_EQ(std::stoul(Summary[2]), Lines[1].Milliseconds);
  EXPECT_EQ(std::stoul(Summary[3]),
            (Lines[0].Milliseconds + Lines[1].Milliseconds + Lines[2].Milliseconds) / 3);
}

// Large requests leave as fragments; the peer's fragmented replies come back reassembled.
TEST_F(ShellPingTest, LargeRequestsAndRepliesTravelInFragments) {
  BringUpConfigured();
  struct CASE {
    UINTN Size;
    size_t Fragments; // of 1480 bytes of payload each
  };
  for (const CASE &Case : {CASE{4000, 3}, CASE{32768, 23}}) {
    SCOPED_TRACE(Case.Size);
    Echo->Requests.clear();
    ASSERT_EQ(Ping("ping -n 2 -l " + std::to_string(Case.Size) + " 192.168.7.1"), EFI_SUCCESS) << Out << Err;
    std::vector<REPLY_LINE> Lines = ReplyLines(Out);
    ASSERT_EQ(Lines.size(), 2u) << Out;
    EXPECT_EQ(Lines[0].Bytes, Case.Size);
    EXPECT_EQ(Lines[1].Sequence, 2u);
    ASSERT_EQ(Echo->Requests.size(), 2u);
    EXPECT_EQ(Echo->Requests[0].Fragments, Case.Fragments);
    EXPECT_EQ(Echo->Requests[0].Data.size(), Case.Size);
    EXPECT_TRUE(Echo->Requests[0].ChecksumOk);
    for (const ETHERNET_VIEW &Frame : Peer->HeardOfType(ETHER_TYPE_IP4)) {
      EXPECT_LE(Frame.Payload.size(), 1500u);
    }
  }
}

// A reply counts only when it is the whole, unchanged answer to the request in flight, from the target.
TEST_F(ShellPingTest, IgnoresRepliesThatAreNotTheAnswer) {
  BringUpConfigured();
  struct CASE {
    const char *Name;
    std::function<std::vector<BYTES>(const ECHO_REQUEST &)> FirstAnswer;
    IPV4 Source = PEER_IP;
  };
  auto Reply = [](const ECHO_REQUEST &Request) { return IcmpEcho(false, Request.Identifier, Request.Sequence, Request.Data); };
  const CASE Cases[] = {
      {"another identifier",
       [](const ECHO_REQUEST &R) { return std::vector<BYTES>{IcmpEcho(false, R.Identifier ^ 1, R.Sequence, R.Data)}; }},
      {"another sequence",
       [](const ECHO_REQUEST &R) { return std::vector<BYTES>{IcmpEcho(false, R.Identifier, R.Sequence + 7, R.Data)}; }},
      {"changed data",
       [](const ECHO_REQUEST &R) {
         BYTES Data = R.Data;
         Data[5] ^= 0x20;
         return std::vector<BYTES>{IcmpEcho(false, R.Identifier, R.Sequence, Data)};
       }},
      {"shorter data",
       [](const ECHO_REQUEST &R) {
         BYTES Data(R.Data.begin(), R.Data.end() - 1);
         return std::vector<BYTES>{IcmpEcho(false, R.Identifier, R.Sequence, Data)};
       }},
      {"bad checksum",
       [Reply](const ECHO_REQUEST &R) {
         BYTES Message = Reply(R);
         Message[2] ^= 0x01;
         return std::vector<BYTES>{Message};
       }},
      {"code 1", [](const ECHO_REQUEST &R) {
         return std::vector<BYTES>{IcmpMessage(0, 1, (UINT32(R.Identifier) << 16) | R.Sequence, R.Data)};
       }},
      {"another source", [Reply](const ECHO_REQUEST &R) { return std::vector<BYTES>{Reply(R)}; },
       Ip(192, 168, 7, 77)},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Echo->Requests.clear();
    // The first request gets the wrong answer; the second the right one, sent twice.
    Echo->Answer = [&](const ECHO_REQUEST &Request) {
      if (Request.Sequence == 1) {
        Echo->ReplySource = Case.Source;
        return Case.FirstAnswer(Request);
      }
      Echo->ReplySource = PEER_IP;
      return std::vector<BYTES>{Reply(Request), Reply(Request)};
    };
    ASSERT_EQ(Ping("ping -n 2 192.168.7.1"), EFI_SUCCESS) << Out << Err;
    std::vector<REPLY_LINE> Lines = ReplyLines(Out);
    ASSERT_EQ(Lines.size(), 1u) << Out;
    EXPECT_EQ(Lines[0].Sequence, 2u);
    EXPECT_NE(Out.find("Echo request sequence 1 timeout."), std::string::npos) << Out;
    EXPECT_NE(Out.find("2 packets transmitted, 1 received, 50% packet loss"), std::string::npos) << Out;
  }
}

// Nobody answers: every request times out and the line fails with EFI_TIMEOUT. Replies that come after the command
// has gone find no child and change nothing.
TEST_F(ShellPingTest, TimesOutWhenNothingAnswers) {
  BringUpConfigured();
  struct CASE {
    const char *Name;
    bool AnswerArp;
  };
  // The unresolved case first: the ARP cache does not know the peer yet.
  for (const CASE &Case : {CASE{"unresolved peer", false}, CASE{"silent peer", true}}) {
    SCOPED_TRACE(Case.Name);
    Peer->SetAnswerArp(Case.AnswerArp);
    Peer->Clear();
    Echo->Requests.clear();
    Echo->Answer = [](const ECHO_REQUEST &) { return std::vector<BYTES>{}; };
    ASSERT_EQ(Ping("ping -n 2 192.168.7.1"), EFI_TIMEOUT) << Out << Err;
    EXPECT_NE(Out.find("Echo request sequence 1 timeout.\r\nEcho request sequence 2 timeout."), std::string::npos)
        << Out;
    EXPECT_NE(Out.find("2 packets transmitted, 0 received, 100% packet loss"), std::string::npos) << Out;
    EXPECT_EQ(Out.find("round-trip"), std::string::npos) << Out;
    EXPECT_TRUE(Ip4ChildrenBesidesUdp4().empty());
    if (!Case.AnswerArp) {
      EXPECT_TRUE(Echo->Requests.empty());
      EXPECT_FALSE(Peer->ArpHeard(ARP_REQUEST).empty());
      continue;
    }
    ASSERT_EQ(Echo->Requests.size(), 2u);
    for (const ECHO_REQUEST &Request : Echo->Requests) {
      for (const BYTES &Frame : Echo->Frames(IcmpEcho(false, Request.Identifier, Request.Sequence, Request.Data))) {
        Peer->Send(Frame);
      }
    }
    Run(ONE_SECOND);
  }
  // The service still works afterwards.
  Peer->SetAnswerArp(true);
  Echo->Answer = [](const ECHO_REQUEST &Request) {
    return std::vector<BYTES>{IcmpEcho(false, Request.Identifier, Request.Sequence, Request.Data)};
  };
  EXPECT_EQ(Ping("ping -n 1 192.168.7.1"), EFI_SUCCESS) << Out << Err;
}

TEST_F(ShellPingTest, SendsOnlyFromAnAddressOfOurs) {
  BringUpConfigured();
  ASSERT_EQ(Ping("ping -n 1 -s 192.168.7.2 192.168.7.1"), EFI_SUCCESS) << Out << Err;
  ASSERT_EQ(Echo->Requests.size(), 1u);
  EXPECT_EQ(Echo->Requests[0].Source, NIC_IP);

  Peer->Clear();
  EXPECT_EQ(Ping("ping -n 1 -s 192.168.7.9 192.168.7.1"), EFI_NOT_FOUND) << Out << Err;
  EXPECT_NE(Err.find("no interface has the address 192.168.7.9"), std::string::npos) << Err;
  EXPECT_TRUE(HeardIpv4(IP_PROTOCOL_ICMP).empty());
}

TEST_F(ShellPingTest, NeedsAnInterfaceWithAnAddress) {
  EXPECT_EQ(Ping("ping -n 1 192.168.7.1"), EFI_NOT_FOUND) << Out << Err;
  EXPECT_NE(Err.find("no IPv4 interface has an address"), std::string::npos) << Err;

  Nic = AddNic();
  LoadPetrel();
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  EXPECT_EQ(Ping("ping -n 1 192.168.7.1"), EFI_NOT_FOUND) << Out << Err;
  EXPECT_NE(Err.find("no IPv4 interface has an address"), std::string::npos) << Err;
  EXPECT_TRUE(HeardIpv4(IP_PROTOCOL_ICMP).empty());
}

TEST_F(ShellPingTest, RefusesBadArguments) {
  BringUpConfigured();
  const char *Lines[] = {
      "ping",
      "ping -n",
      "ping 192.168.7.1 -n",
      "ping -n 0 192.168.7.1",
      "ping -n 10001 192.168.7.1",
      "ping -n 3x 192.168.7.1",
      "ping -n -1 192.168.7.1",
      "ping -l 15 192.168.7.1",
      "ping -l 32769 192.168.7.1",
      "ping -s 192.168.7 192.168.7.1",
      "ping -x 192.168.7.1",
      "ping 192.168.7.1 192.168.7.3",
      "ping 192.168.7.256",
      "ping 192.168.7.1/24",
      "ping 0.0.0.0",
  };
  for (const char *Line : Lines) {
    SCOPED_TRACE(Line);
    EXPECT_EQ(Ping(Line), EFI_INVALID_PARAMETER) << Out;
    EXPECT_NE(Err.find("ping: "), std::string::npos) << Err;
    EXPECT_TRUE(Out.empty()) << Out;
  }
  EXPECT_TRUE(HeardIpv4(IP_PROTOCOL_ICMP).empty());
}

// Pool running out anywhere in a run: the line fails (saying so) or succeeds, no child stays, and whatever the run
// took is given back (TearDown finds any leak when the core goes down). Each run starts on a freshly connected
// stack, since a failure below the command may leave the link deaf.
TEST_F(ShellPingTest, ReleasesEverythingWhenPoolRunsOut) {
  BringUpConfigured();
  auto FreshStack = [&] {
    ASSERT_EQ(Bs->DisconnectController(Nic, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
    ASSERT_EQ(SetStaticAddress(Nic, NIC_IP, SUBNET_MASK), EFI_SUCCESS);
    Run(MNP_TICK);
  };
  ASSERT_NO_FATAL_FAILURE(FreshStack());
  UINTN Before = HostedPoolRequests();
  ASSERT_EQ(Ping("ping -n 1 192.168.7.1"), EFI_SUCCESS) << Out << Err;
  UINTN Requests = HostedPoolRequests() - Before;
  for (UINTN Skip = 0; Skip < Requests; Skip++) {
    SCOPED_TRACE(Skip);
    ASSERT_NO_FATAL_FAILURE(FreshStack());
    HostedFailPoolAllocationAfter(Skip);
    EFI_STATUS Status = Ping("ping -n 1 192.168.7.1");
    HostedFailPoolAllocations(0);
    EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_TIMEOUT || !Err.empty()) << "a failure says so: " << Out;
    EXPECT_TRUE(Ip4ChildrenBesidesUdp4().empty());
    Run(ONE_SECOND);
  }
  ASSERT_NO_FATAL_FAILURE(FreshStack());
  EXPECT_EQ(Ping("ping -n 1 192.168.7.1"), EFI_SUCCESS) << Out << Err;
}

} // namespace
