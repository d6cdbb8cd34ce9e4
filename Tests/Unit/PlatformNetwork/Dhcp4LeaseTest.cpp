// The DHCP4 client's clock over an in-memory UDP4 service: retransmissions and their back-off, refusals, the
// INIT-REBOOT path, and the life of a lease (renewing at T1, rebinding at T2, expiry, RenewRebind).
#include "Dhcp4UnitFixture.h"

#include <algorithm>

using namespace Dhcp4Unit;

namespace {

// The tests drive a client through the fixture's in-memory server and clock. They tell the server
// what to answer, let time pass with Run or a blocking Start, and then check the recorded
// messages, the events and the mode data. The recorded times come from the same Now() the tests
// read, so a deadline can be checked to a fraction of a second.
class Dhcp4LeaseTest : public Dhcp4UnitFixture {
protected:
  // Times of the client's messages of one type, in seconds after From (rounded down to 0.1 s).
  std::vector<double> Times(UINT8 Type, UINT64 From) const {
    std::vector<double> Out;
    for (const SENT &One : SentOfType(Type)) {
      // The division is done on integers before the cast, so a message sent 49.98 s after From
      // comes out as 49.9. Time is unsigned, so From must not be later than a listed message or
      // the difference wraps.
      Out.push_back(static_cast<double>((One.Time - From) / (ONE_SECOND / 10)) / 10.0);
    }
    return Out;
  }
  void RunUntil(UINT64 When) {
    // When is an absolute time. If it has already passed nothing runs, which also keeps the
    // unsigned subtraction from wrapping into a huge wait.
    if (When > Now()) {
      Run(When - Now());
    }
  }
  static void ExpectTimes(const std::vector<double> &Seen, const std::vector<double> &Expected) {
    // A fatal assertion leaves this helper but not the test that called it, so the caller carries
    // on after a wrong count. The check must come first because the loop indexes Expected by the
    // length of Seen.
    ASSERT_EQ(Seen.size(), Expected.size());
    for (size_t Index = 0; Index < Seen.size(); Index++) {
      // A wait never ends early, and ends within a tick of the service's timer.
      EXPECT_GE(Seen[Index], Expected[Index] - 0.001) << "message " << Index;
      // Seen values come in tenths, so an expected 49.9 accepts 49.9, 50.0 and 50.1; the extra
      // 0.001 absorbs floating-point error.
      EXPECT_LE(Seen[Index], Expected[Index] + 0.201) << "message " << Index;
    }
  }
};

// Timeouts holds the wait after each try, and an empty list selects the client's defaults. Sends
// are the running sums of the waits and Gives is their total: waits of 1, 2 and 3 s send at 0, 1
// and 3 and give up at 6.
struct BACKOFF_CASE {
  const char *Name;
  std::vector<UINT32> Timeouts;
  std::vector<double> Sends; // seconds after Start
  double Gives;              // when Start gives up
};

TEST_F(Dhcp4LeaseTest, DiscoverBacksOffAsConfiguredThenTimesOut) {
  const BACKOFF_CASE Cases[] = {
      {"defaults: 4 tries, 4, 8, 16 and 32 s", {}, {0, 4, 12, 28}, 60},
      {"three tries of 1, 2 and 3 s", {1, 2, 3}, {0, 1, 3}, 6},
      {"one try", {5}, {0}, 5},
  };
  // With no offer the client stays in the DISCOVER phase, so the time Start takes is made up of
  // the discover waits alone.
  Server.Offer = false;
  for (const BACKOFF_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The records belong to the fixture and outlive a child. Without clearing them, the checks
    // that index from the first DISCOVER would see the previous case's messages.
    Sent.clear();
    Events.clear();
    Config.DiscoverTimeouts = Case.Timeouts;
    CHILD &Child = NewChild();
    ASSERT_EQ(Configure(Child), EFI_SUCCESS);
    const UINT64 Began = Now();
    // A null event makes Start block until the run ends, so the clock moves on inside this call
    // and its result is the outcome of the run.
    EXPECT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_TIMEOUT);
    const double Took = static_cast<double>(Now() - Began) / ONE_SECOND;
    EXPECT_GE(Took, Case.Gives);
    EXPECT_LE(Took, Case.Gives + 0.2);
    ExpectTimes(Times(DHCP4_DISCOVER, Began), Case.Sends);
    std::vector<SENT> Discovers = SentOfType(DHCP4_DISCOVER);
    for (size_t Index = 1; Index < Discovers.size(); Index++) {
      EXPECT_EQ(Discovers[Index].Message.Xid, Discovers[0].Message.Xid) << "a retransmission is the same transaction";
      // The seconds field grows with each retransmission while the transaction id stays the same;
      // in the default case it reads 0, 4, 12 and 28.
      EXPECT_EQ(Discovers[Index].Message.Seconds, static_cast<UINT16>(Case.Sends[Index]));
    }
    EXPECT_EQ(State(Child), Dhcp4Init);
    ASSERT_FALSE(Events.empty());
    EXPECT_EQ(Events.back().Event, Dhcp4Fail);
    ASSERT_EQ(Destroy(Child), EFI_SUCCESS);
  }
}

TEST_F(Dhcp4LeaseTest, AnUnansweredRequestBacksOffThenTimesOut) {
  // Offers still arrive, but the REQUEST that follows gets no reply.
  Server.RequestAnswer = 0;
  Config.RequestTimeouts = {2, 3};
  CHILD &Child = NewChild();
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  const UINT64 Began = Now();
  EXPECT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_TIMEOUT);
  ExpectTimes(Times(DHCP4_REQUEST, Began), {0, 2});
  // The last try is waited out too: 2 s and then 3 s make 5 s, although the second and last
  // REQUEST leaves at 2 s.
  EXPECT_GE(Now() - Began, 5 * ONE_SECOND);
  // Silence after a REQUEST ends the run, unlike a NAK, which sends the client back to DISCOVER.
  EXPECT_EQ(SentOfType(DHCP4_DISCOVER).size(), 1u);
  EXPECT_EQ(State(Child), Dhcp4Init);
}

TEST_F(Dhcp4LeaseTest, ANakStartsOverAndRepeatedNaksEndTheRun) {
  Server.RequestAnswer = DHCP4_NAK;
  CHILD &Child = NewChild();
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  EXPECT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_ACCESS_DENIED);
  // The first try and three fresh starts, each a transaction of its own.
  std::vector<SENT> Discovers = SentOfType(DHCP4_DISCOVER);
  ASSERT_EQ(Discovers.size(), 4u);
  ASSERT_EQ(SentOfType(DHCP4_REQUEST).size(), 4u);
  for (size_t Index = 1; Index < Discovers.size(); Index++) {
    EXPECT_NE(Discovers[Index].Message.Xid, Discovers[Index - 1].Message.Xid);
  }
  // The local variable hides the fixture's method of the same name, even within its own
  // initializer, so the method has to be reached through this.
  EFI_DHCP4_MODE_DATA Mode = this->Mode(Child);
  EXPECT_EQ(Mode.State, Dhcp4Init);
  ASSERT_NE(Mode.ReplyPacket, nullptr);
  DHCP4_MESSAGE Nak;
  ASSERT_TRUE(Dhcp4Decode(PacketBytes(Mode.ReplyPacket), &Nak));
  EXPECT_EQ(Dhcp4TypeOf(Nak), DHCP4_NAK);
  const std::vector<EFI_DHCP4_EVENT> Kinds = EventKinds();
  EXPECT_EQ(std::count(Kinds.begin(), Kinds.end(), Dhcp4RcvdNak), 4);
  EXPECT_EQ(Kinds.back(), Dhcp4Fail);

  // One refusal, then a lease.
  int Naks = 1;
  Server.Mangle = [&](DHCP4_MESSAGE &Reply) {
    // The type test comes first, so offers do not use up the count. The first NAK sees 1 and
    // passes unchanged, leaving 0; the second sees 0 and is replaced by an ACK with a 600 s lease.
    if (Dhcp4TypeOf(Reply) == DHCP4_NAK && Naks-- <= 0) {
      Reply = Dhcp4AnswerTo(Reply, DHCP4_ACK, OFFERED, SERVER, {{51, Dhcp4Be32(600)}});
    }
  };
  Sent.clear();
  EXPECT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(SentOfType(DHCP4_DISCOVER).size(), 2u);
  EXPECT_EQ(State(Child), Dhcp4Bound);
  EXPECT_EQ(this->Mode(Child).LeaseTime, 600u);
}

// An Answer of 0 stands for silence. Leased is the address the client must end up with, and
// Discovers tells whether it had to fall back to the full exchange.
struct REBOOT_CASE {
  const char *Name;
  UINT8 Answer; // to the INIT-REBOOT REQUEST
  IPV4 Leased;
  size_t Discovers;
};

TEST_F(Dhcp4LeaseTest, InitRebootAsksForTheOldAddressFirst) {
  constexpr IPV4 OLD = Ip(10, 0, 0, 77);
  const REBOOT_CASE Cases[] = {{"confirmed", DHCP4_ACK, OLD, 0},
                               {"refused: a new one is found", DHCP4_NAK, OFFERED, 1},
                               {"nobody answers: a new one is found", 0, OFFERED, 1}};
  // A client address in the configuration is what puts the child into INIT-REBOOT instead of INIT,
  // so it has to be set before Configure.
  Config.ClientAddress = OLD;
  Config.RequestTimeouts = {1, 1};
  for (const REBOOT_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Sent.clear();
    // The INIT-REBOOT request (no server named, no address held) is answered as the case says; the rest as usual.
    Udp->OnSend = [&](const UDP4_DATAGRAM &Datagram) -> std::vector<UDP4_DATAGRAM> {
      DHCP4_MESSAGE Message;
      // A REQUEST that follows an offer names its server in option 54, and a renewing one fills in
      // the client address. Both therefore go to the fixture's usual answer, as does the DISCOVER
      // after a failed reboot.
      if (!Dhcp4Decode(Datagram.Payload, &Message) || Dhcp4TypeOf(Message) != DHCP4_REQUEST ||
          Dhcp4Option(Message, 54) || Message.ClientAddress != 0) {
        return Answer(Datagram);
      }
      // This path bypasses Answer, so the message is recorded by hand; the checks below rely on
      // finding it as the first one sent.
      Sent.push_back({Now(), Datagram, Message});
      if (Case.Answer == 0) {
        return {};
      }
      DHCP4_OPTIONS Extra;
      // Only an ACK grants a lease, so a NAK goes out without a lease time and, below, with a zero
      // address.
      if (Case.Answer == DHCP4_ACK) {
        Extra = {{51, Dhcp4Be32(600)}};
      }
      UDP4_DATAGRAM Reply;
      Reply.Source = SERVER;
      Reply.SourcePort = DHCP4_SERVER_PORT;
      Reply.Destination = 0xFFFFFFFF;
      Reply.DestinationPort = DHCP4_CLIENT_PORT;
      Reply.Payload =
          Dhcp4Encode(Dhcp4AnswerTo(Message, Case.Answer, Case.Answer == DHCP4_ACK ? OLD : 0, SERVER, Extra));
      return {Reply};
    };
    CHILD &Child = NewChild();
    ASSERT_EQ(Configure(Child), EFI_SUCCESS);
    EXPECT_EQ(State(Child), Dhcp4InitReboot);
    EXPECT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);
    EXPECT_EQ(HostOrder(Mode(Child).ClientAddress), Case.Leased);
    std::vector<SENT> All = SentOfType();
    ASSERT_FALSE(All.empty());
    const DHCP4_MESSAGE Reboot = All[0].Message;
    EXPECT_EQ(Dhcp4TypeOf(Reboot), DHCP4_REQUEST);
    EXPECT_EQ(Dhcp4Option(Reboot, 50), Dhcp4Be32(OLD));
    EXPECT_FALSE(Dhcp4Option(Reboot, 54)) << "RFC 2131 4.3.2: no server identifier from INIT-REBOOT";
    EXPECT_EQ(Reboot.ClientAddress, 0u);
    // The client holds no address yet, so it sets the broadcast flag; a renewal, sent from a
    // leased address, leaves the flags at 0.
    EXPECT_EQ(Reboot.Flags, 0x8000);
    EXPECT_EQ(SentOfType(DHCP4_DISCOVER).size(), Case.Discovers);
    ASSERT_EQ(Child.Dhcp->Stop(Child.Dhcp), EFI_SUCCESS);
  }
}

TEST_F(Dhcp4LeaseTest, RenewingAtT1AsksTheServerFromTheLeasedAddress) {
  Server.Lease = 100;
  CHILD &Child = Bound();
  const UINT64 RequestedAt = SentOfType(DHCP4_REQUEST)[0].Time;
  Events.clear();
  // With no T1 from the server, renewal falls at half the lease: 50 s of 100. Stopping at 49 s and
  // again at 51 s brackets that moment.
  RunUntil(RequestedAt + 49 * ONE_SECOND);
  EXPECT_EQ(SentOfType(DHCP4_REQUEST).size(), 1u);
  RunUntil(RequestedAt + 51 * ONE_SECOND);
  ASSERT_EQ(SentOfType(DHCP4_REQUEST).size(), 2u);
  const SENT Renew = SentOfType(DHCP4_REQUEST)[1];
  ExpectTimes(Times(DHCP4_REQUEST, RequestedAt), {0, 49.9});
  EXPECT_EQ(Renew.Datagram.Destination, SERVER) << "RENEWING unicasts";
  EXPECT_EQ(Renew.Datagram.Source, OFFERED);
  EXPECT_EQ(Renew.Message.ClientAddress, OFFERED);
  EXPECT_EQ(Renew.Message.Flags, 0);
  EXPECT_FALSE(Dhcp4Option(Renew.Message, 50));
  EXPECT_FALSE(Dhcp4Option(Renew.Message, 54));
  // The client's UDP instance must have been moved to the leased address and mask, or the renewal
  // could not leave from that address.
  const EFI_UDP4_CONFIG_DATA &Udp4 = Udp->Records[0]->Config;
  EXPECT_EQ(HostOrder(Udp4.StationAddress), OFFERED);
  EXPECT_EQ(HostOrder(Udp4.SubnetMask), MASK);
  EXPECT_EQ(EventKinds(),
            (std::vector<EFI_DHCP4_EVENT>{Dhcp4EnterRenewing, Dhcp4SendRequest, Dhcp4RcvdAck, Dhcp4BoundCompleted}));
  EXPECT_EQ(State(Child), Dhcp4Bound);
  EXPECT_EQ(Done.Count, 1u) << "a renewal is not the start's run";
  // The lease counts from the renewal now: the next one comes 50 s later.
  RunUntil(Renew.Time + 49 * ONE_SECOND);
  EXPECT_EQ(SentOfType(DHCP4_REQUEST).size(), 2u);
  RunUntil(Renew.Time + 51 * ONE_SECOND);
  EXPECT_EQ(SentOfType(DHCP4_REQUEST).size(), 3u);
}

// A server time that does not fit is replaced on its own. T2 of 150 exceeds the 100 s lease and
// becomes 87.5, seven eighths of it, while T1 stays 10. T1 of 30 exceeds T2 of 20 and becomes 10,
// half of T2 and not half of the lease. With neither given, T1 is 50 and T2 is 87.5.
TEST_F(Dhcp4LeaseTest, TheServersT1AndT2AreUsedWhenTheyMakeSense) {
  struct CASE {
    const char *Name;
    std::optional<UINT32> T1, T2;
    double Renew, Rebind;
  };
  const CASE Cases[] = {{"given", 10, 20, 10, 20},
                        {"T2 past the lease", 10, 150, 10, 87.5},
                        {"T1 past T2", 30, 20, 10, 20},
                        {"none", std::nullopt, std::nullopt, 50, 87.5}};
  Server.Lease = 100;
  // An answered renewal would restart the lease and T2 would not be reached.
  Server.RenewAnswer = 0;
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Server.T1 = Case.T1;
    Server.T2 = Case.T2;
    Sent.clear();
    CHILD &Child = NewChild();
    ASSERT_EQ(Configure(Child), EFI_SUCCESS);
    ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);
    const UINT64 RequestedAt = SentOfType(DHCP4_REQUEST)[0].Time;
    // 90 s lies past the latest T2, 87.5 s, and short of the lease's end at 100 s.
    Run(90 * ONE_SECOND);
    std::vector<SENT> Requests = SentOfType(DHCP4_REQUEST);
    ASSERT_GE(Requests.size(), 3u);
    // Later renewal requests may come between; the first renewal and the first broadcast are what count.
    ExpectTimes({static_cast<double>((Requests[1].Time - RequestedAt) / (ONE_SECOND / 10)) / 10.0}, {Case.Renew - 0.1});
    const SENT *Rebind = nullptr;
    for (const SENT &One : Requests) {
      // The client address rules out the REQUEST that obtained the lease, and the broadcast
      // destination rules out the unicast renewals.
      if (One.Message.ClientAddress != 0 && One.Datagram.Destination == 0xFFFFFFFF) {
        Rebind = &One;
        break;
      }
    }
    ASSERT_NE(Rebind, nullptr);
    ExpectTimes({static_cast<double>((Rebind->Time - RequestedAt) / (ONE_SECOND / 10)) / 10.0}, {Case.Rebind - 0.1});
    ASSERT_EQ(Destroy(Child), EFI_SUCCESS);
  }
}

TEST_F(Dhcp4LeaseTest, WithoutAnswersRenewingTurnsToRebindingAndTheLeaseRunsOut) {
  // RFC 2131 4.4.5: half the time left, no less than 60 s, until T2 (unicast) and then the lease's end (broadcast).
  Server.Lease = 1000;
  Server.RenewAnswer = 0;
  CHILD &Child = Bound();
  const UINT64 From = SentOfType(DHCP4_REQUEST)[0].Time;
  Events.clear();
  Sent.clear();
  Run(1001 * ONE_SECOND);
  std::vector<SENT> Requests = SentOfType(DHCP4_REQUEST);
  // T1 is 500 and T2 is 875. Half of the 375 s left gives 687.5, half of 187.5 gives 781.25, and
  // the next half, about 47 s, is raised to 60 and gives 841.25. Another 60 s would pass T2, so
  // rebinding starts at 875. Half of 125 gives 937.5, then the 60 s minimum gives 997.5. The
  // listed values sit up to about 0.15 s lower to allow for rounding down.
  ExpectTimes(Times(DHCP4_REQUEST, From), {499.9, 687.4, 781.1, 841.1, 874.9, 937.4, 997.4});
  for (size_t Index = 0; Index < Requests.size(); Index++) {
    SCOPED_TRACE(Index);
    EXPECT_EQ(Requests[Index].Datagram.Destination, Index < 4 ? SERVER : 0xFFFFFFFF);
    EXPECT_EQ(Requests[Index].Datagram.Source, OFFERED);
    EXPECT_EQ(Requests[Index].Message.ClientAddress, OFFERED);
  }
  EXPECT_NE(Requests[4].Message.Xid, Requests[3].Message.Xid) << "rebinding is a transaction of its own";
  // Seven requests raise just two send events, one on entering each phase; the retransmissions
  // raise none.
  EXPECT_EQ(EventKinds(), (std::vector<EFI_DHCP4_EVENT>{Dhcp4EnterRenewing, Dhcp4SendRequest, Dhcp4EnterRebinding,
                                                        Dhcp4SendRequest, Dhcp4AddressLost}));
  EFI_DHCP4_MODE_DATA Mode = this->Mode(Child);
  EXPECT_EQ(Mode.State, Dhcp4Init);
  EXPECT_EQ(HostOrder(Mode.ClientAddress), 0u);
  EXPECT_EQ(HostOrder(Mode.SubnetMask), 0u);
  EXPECT_EQ(Mode.LeaseTime, 0u);
  EXPECT_EQ(Mode.ReplyPacket, nullptr);
  EXPECT_FALSE(Udp->Records[0]->Configured) << "the lost address is given up";
}

TEST_F(Dhcp4LeaseTest, RebindingTakesAnAnswerFromAnyServer) {
  constexpr IPV4 OTHER = Ip(10, 0, 0, 3);
  Server.Lease = 100;
  Server.RenewAnswer = 0;
  CHILD &Child = Bound();
  // Past T2 somebody else answers the broadcast.
  Udp->OnSend = [&](const UDP4_DATAGRAM &Datagram) {
    std::vector<UDP4_DATAGRAM> Out = Answer(Datagram);
    DHCP4_MESSAGE Message;
    // The condition picks out the rebinding broadcast. Unicast renewals get only what Answer
    // returns, which is no reply while RenewAnswer is 0.
    if (Dhcp4Decode(Datagram.Payload, &Message) && Datagram.Destination == 0xFFFFFFFF && Message.ClientAddress != 0) {
      UDP4_DATAGRAM Reply;
      Reply.Source = OTHER;
      Reply.SourcePort = DHCP4_SERVER_PORT;
      Reply.Destination = OFFERED;
      Reply.DestinationPort = DHCP4_CLIENT_PORT;
      Reply.Payload = Dhcp4Encode(Dhcp4AnswerTo(Message, DHCP4_ACK, OFFERED, OTHER, {{51, Dhcp4Be32(300)}}));
      Out.push_back(Reply);
    }
    return Out;
  };
  // T2 of a 100 s lease is 87.5 s, so 89 s leaves room for the broadcast and its answer.
  Run(89 * ONE_SECOND);
  EFI_DHCP4_MODE_DATA Mode = this->Mode(Child);
  EXPECT_EQ(Mode.State, Dhcp4Bound);
  // The server that answered replaces the one that first gave the lease, and its 300 s replace the
  // old 100.
  EXPECT_EQ(HostOrder(Mode.ServerAddress), OTHER);
  EXPECT_EQ(Mode.LeaseTime, 300u);
}

TEST_F(Dhcp4LeaseTest, ANakWhileRenewingTakesTheAddressAway) {
  Server.Lease = 100;
  Server.RenewAnswer = DHCP4_NAK;
  CHILD &Child = Bound();
  Events.clear();
  Run(51 * ONE_SECOND);
  EFI_DHCP4_MODE_DATA Mode = this->Mode(Child);
  EXPECT_EQ(Mode.State, Dhcp4Init);
  EXPECT_EQ(HostOrder(Mode.ClientAddress), 0u);
  // After a refusal the NAK stays readable as the reply packet, whereas a lease that simply runs
  // out leaves none.
  ASSERT_NE(Mode.ReplyPacket, nullptr);
  DHCP4_MESSAGE Nak;
  ASSERT_TRUE(Dhcp4Decode(PacketBytes(Mode.ReplyPacket), &Nak));
  EXPECT_EQ(Dhcp4TypeOf(Nak), DHCP4_NAK);
  EXPECT_EQ(EventKinds(),
            (std::vector<EFI_DHCP4_EVENT>{Dhcp4EnterRenewing, Dhcp4SendRequest, Dhcp4RcvdNak, Dhcp4AddressLost}));
  // Back in INIT, it can start again.
  Server.RenewAnswer = DHCP4_ACK;
  EXPECT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(State(Child), Dhcp4Bound);
}

TEST_F(Dhcp4LeaseTest, AnInfiniteLeaseIsNeverRenewed) {
  // All ones is DHCP's value for an infinite lease, and the mode data must report it unchanged.
  Server.Lease = 0xFFFFFFFF;
  CHILD &Child = Bound();
  Run(3600 * ONE_SECOND);
  EXPECT_EQ(SentOfType(DHCP4_REQUEST).size(), 1u);
  EXPECT_EQ(State(Child), Dhcp4Bound);
  EXPECT_EQ(Mode(Child).LeaseTime, 0xFFFFFFFFu);
}

TEST_F(Dhcp4LeaseTest, RenewRebindExtendsTheLeaseOnRequest) {
  CHILD &Child = NewChild();
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  // The second argument chooses rebinding when TRUE and renewing when FALSE; a null event makes
  // the call block.
  EXPECT_EQ(Child.Dhcp->RenewRebind(Child.Dhcp, FALSE, nullptr), EFI_ACCESS_DENIED) << "nothing to renew in INIT";
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);

  // Blocking renewal: unicast.
  Server.Extra = {};
  // Each exchange grants a different lease time, so the value in the mode data shows which answer
  // was taken.
  Server.Lease = 7200;
  EXPECT_EQ(Child.Dhcp->RenewRebind(Child.Dhcp, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(State(Child), Dhcp4Bound);
  EXPECT_EQ(Mode(Child).LeaseTime, 7200u);
  ASSERT_EQ(SentOfType(DHCP4_REQUEST).size(), 2u);
  EXPECT_EQ(SentOfType(DHCP4_REQUEST)[1].Datagram.Destination, SERVER);

  // Rebinding with an event: broadcast, the event once.
  Server.Lease = 5000;
  COUNTER Renewed;
  MakeCounter(&Renewed);
  ASSERT_EQ(Child.Dhcp->RenewRebind(Child.Dhcp, TRUE, Renewed.Event), EFI_SUCCESS);
  // Given an event, the call returns at once and the state stays at rebinding until Run lets the
  // answer in.
  EXPECT_EQ(State(Child), Dhcp4Rebinding);
  EXPECT_EQ(Child.Dhcp->RenewRebind(Child.Dhcp, TRUE, Renewed.Event), EFI_ACCESS_DENIED) << "one at a time";
  Run(ONE_SECOND);
  EXPECT_EQ(Renewed.Count, 1u);
  EXPECT_EQ(State(Child), Dhcp4Bound);
  EXPECT_EQ(Mode(Child).LeaseTime, 5000u);
  // One REQUEST came from Start, one from the renewal and one from the rebinding, so the refused
  // second call sent nothing.
  ASSERT_EQ(SentOfType(DHCP4_REQUEST).size(), 3u);
  EXPECT_EQ(SentOfType(DHCP4_REQUEST)[2].Datagram.Destination, 0xFFFFFFFFu);
  // More time passes to show that the event is not signalled a second time.
  Run(5 * ONE_SECOND);
  EXPECT_EQ(Renewed.Count, 1u);

  // No answer: the request tries run out (the defaults here) and the lease stays as it was.
  Server.RenewAnswer = 0;
  ASSERT_EQ(Mode(Child).ConfigData.RequestTryCount, 0u);
  const UINT64 Began = Now();
  EXPECT_EQ(Child.Dhcp->RenewRebind(Child.Dhcp, FALSE, nullptr), EFI_TIMEOUT);
  EXPECT_GE(Now() - Began, 60 * ONE_SECOND) << "4, 8, 16 and 32 s";
  EXPECT_LE(Now() - Began, 61 * ONE_SECOND);
  // Running out of tries on a requested renewal does not give up the address, because the lease
  // itself has not expired.
  EXPECT_EQ(State(Child), Dhcp4Bound);
  EXPECT_EQ(HostOrder(Mode(Child).ClientAddress), OFFERED);
  EXPECT_EQ(SentOfType(DHCP4_REQUEST).size(), 3u + 4u);

  // A refusal ends it: the address is gone.
  Server.RenewAnswer = DHCP4_NAK;
  EXPECT_EQ(Child.Dhcp->RenewRebind(Child.Dhcp, FALSE, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(State(Child), Dhcp4Init);
  // The event was made for a counter that lives in this function, so it is closed before the
  // counter goes out of scope.
  Bs->CloseEvent(Renewed.Event);
}

} // namespace
