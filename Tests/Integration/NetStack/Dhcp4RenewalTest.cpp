// The life of a lease held by the platform's DHCP4 client over UDP4 and Petrel, on the wire: the renewal at T1
// goes to the server from the leased address, rebinding at T2 goes to all, the lease running out takes the
// address away, and Stop gives it back with a RELEASE.
#include "Dhcp4Fixture.h"

using namespace NetTest;
using namespace PetrelTest;
using namespace Dhcp4Stack;

namespace {

class Dhcp4StackLeaseTest : public Dhcp4Fixture {};

TEST_F(Dhcp4StackLeaseTest, AtT1TheRenewalIsUnicastToTheServerFromTheLeasedAddress) {
  BringUp();
  Server.Lease = 120;
  CHILD &Child = Leased();
  const UINT64 RequestedAt = Heard(DHCP4_REQUEST).at(0).Time;
  Events.clear();
  RunUntil(RequestedAt + 59 * ONE_SECOND);
  EXPECT_EQ(Heard(DHCP4_REQUEST).size(), 1u);
  RunUntil(RequestedAt + 61 * ONE_SECOND);
  std::vector<HEARD> Requests = Heard(DHCP4_REQUEST);
  ASSERT_EQ(Requests.size(), 2u);
  const HEARD &Renew = Requests[1];
  EXPECT_GE(Seconds(RequestedAt, Renew.Time), 59.9);
  EXPECT_EQ(Renew.Frame.Destination, PEER_MAC) << "to the server's own MAC";
  EXPECT_EQ(Renew.Ip.Header.Source, OFFERED);
  EXPECT_EQ(Renew.Ip.Header.Destination, PEER_IP);
  EXPECT_EQ(Renew.Message.ClientAddress, OFFERED);
  EXPECT_EQ(Renew.Message.Flags, 0);
  EXPECT_FALSE(Dhcp4Option(Renew.Message, 50));
  EXPECT_FALSE(Dhcp4Option(Renew.Message, 54));
  // The server's ACK came back unicast to the leased address, and the lease starts over.
  EXPECT_EQ(Mode(Child).State, Dhcp4Bound);
  EXPECT_EQ(EventKinds(),
            (std::vector<EFI_DHCP4_EVENT>{Dhcp4EnterRenewing, Dhcp4SendRequest, Dhcp4RcvdAck, Dhcp4BoundCompleted}));
  RunUntil(Renew.Time + 59 * ONE_SECOND);
  EXPECT_EQ(Heard(DHCP4_REQUEST).size(), 2u);
  RunUntil(Renew.Time + 61 * ONE_SECOND);
  EXPECT_EQ(Heard(DHCP4_REQUEST).size(), 3u);
}

TEST_F(Dhcp4StackLeaseTest, AtT2RebindingGoesToAllAndWhenTheLeaseRunsOutTheAddressIsLost) {
  BringUp();
  Server.Lease = 120;
  Server.RenewAnswer = 0;
  CHILD &Child = Leased();
  const UINT64 RequestedAt = Heard(DHCP4_REQUEST).at(0).Time;
  Events.clear();
  RunUntil(RequestedAt + 106 * ONE_SECOND);
  std::vector<HEARD> Requests = Heard(DHCP4_REQUEST);
  // The first request, the renewal at T1 (60 s: no time left for a second one before T2), the rebinding at T2.
  ASSERT_EQ(Requests.size(), 3u);
  EXPECT_EQ(Requests[1].Ip.Header.Destination, PEER_IP);
  const HEARD &Rebind = Requests[2];
  EXPECT_GE(Seconds(RequestedAt, Rebind.Time), 104.9);
  EXPECT_LE(Seconds(RequestedAt, Rebind.Time), 105.2);
  EXPECT_EQ(Rebind.Frame.Destination, BROADCAST_MAC);
  EXPECT_EQ(Rebind.Ip.Header.Source, OFFERED);
  EXPECT_EQ(Rebind.Ip.Header.Destination, LIMITED_BROADCAST);
  EXPECT_EQ(Rebind.Message.ClientAddress, OFFERED);
  EXPECT_EQ(Mode(Child).State, Dhcp4Rebinding);
  EXPECT_EQ(HostOf(Mode(Child).ClientAddress), OFFERED) << "still ours until the lease ends";

  RunUntil(RequestedAt + 121 * ONE_SECOND);
  EFI_DHCP4_MODE_DATA Mode = this->Mode(Child);
  EXPECT_EQ(Mode.State, Dhcp4Init);
  EXPECT_EQ(HostOf(Mode.ClientAddress), 0u);
  EXPECT_EQ(Mode.LeaseTime, 0u);
  EXPECT_EQ(EventKinds(), (std::vector<EFI_DHCP4_EVENT>{Dhcp4EnterRenewing, Dhcp4SendRequest, Dhcp4EnterRebinding,
                                                        Dhcp4SendRequest, Dhcp4AddressLost}));
  // Nothing more goes out for a lease that is gone.
  const size_t Before = Heard().size();
  Run(30 * ONE_SECOND);
  EXPECT_EQ(Heard().size(), Before);
}

TEST_F(Dhcp4StackLeaseTest, StopGivesTheLeaseBackWithARelease) {
  BringUp();
  CHILD &Child = Leased();
  ASSERT_EQ(Child.Dhcp->Stop(Child.Dhcp), EFI_SUCCESS);
  EXPECT_EQ(Mode(Child).State, Dhcp4Stopped);
  Run(ONE_SECOND);
  std::vector<HEARD> Releases = Heard(DHCP4_RELEASE);
  ASSERT_EQ(Releases.size(), 1u);
  EXPECT_EQ(Releases[0].Frame.Destination, PEER_MAC);
  EXPECT_EQ(Releases[0].Ip.Header.Source, OFFERED);
  EXPECT_EQ(Releases[0].Ip.Header.Destination, PEER_IP);
  EXPECT_EQ(Releases[0].Message.ClientAddress, OFFERED);
  EXPECT_EQ(Dhcp4Option(Releases[0].Message, 54), Dhcp4Be32(PEER_IP));

  // A child that was never bound has nothing to give back.
  Server.Offer = false;
  ASSERT_EQ(Configure(Child), EFI_SUCCESS);
  UINTN Signalled = 0;
  ASSERT_EQ(Child.Dhcp->Start(Child.Dhcp, NewEvent(&Signalled)), EFI_SUCCESS);
  Run(ONE_SECOND);
  ASSERT_EQ(Child.Dhcp->Stop(Child.Dhcp), EFI_SUCCESS);
  Run(ONE_SECOND);
  EXPECT_EQ(Heard(DHCP4_RELEASE).size(), 1u);
}

} // namespace
