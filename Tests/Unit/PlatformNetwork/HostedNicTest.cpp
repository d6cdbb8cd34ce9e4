// The --nic text and the virtual segment's delivery order.
#include "NetworkFixture.h"

#include <NetworkInternal.h>

using namespace NetTest;

namespace {

// Walks a table of texts: each must parse or be refused as its row says, and a text that parses
// must also give the row's kind, name, MAC presence and VLAN.
TEST(HostedNicParseTest, AcceptsTheThreeBackendsAndTheirOptions) {
  struct CASE {
    const char *Text;
    bool Ok;
    // Read only for the texts that parse.
    HOSTED_NIC_KIND Kind = HostedNicVirtual;
    const char *Name = "";
    bool HasMac = false;
    UINT16 Vlan = 0;
  } Cases[] = {
      {"virtual", true, HostedNicVirtual, "default", false, 0},
      {"virtual:lab", true, HostedNicVirtual, "lab", false, 0},
      {"tap:fwtap0", true, HostedNicTap, "fwtap0", false, 0},
      {"packet:veth1,mac=02:aa:bb:cc:dd:ee", true, HostedNicPacket, "veth1", true, 0},
      {"tap:t0,vlan=100,mac=02-00-00-00-00-05", true, HostedNicTap, "t0", true, 100},
      {"virtual,vlan=0", true, HostedNicVirtual, "default", false, 0},
      {"tap:", false}, {"packet:", false}, {"wifi:wlan0", false}, {"", false},
      {"virtual,vlan=4095", false}, {"virtual,vlan=-1", false}, {"virtual,vlan=", false},
      {"virtual,mac=01:00:5e:00:00:01", false}, {"virtual,mac=02:00:00:00:00", false},
      {"virtual,mac=02:00:00:00:00:0g", false}, {"virtual,speed=10", false},
      {"virtual,vlan=1,vlan=2", false},
  };
  for (const CASE &Case : Cases) {
    // A new spec and error text per row, so an empty-error check cannot be satisfied by an earlier
    // refusal.
    HOSTED_NIC_SPEC Spec;
    std::string Error;
    ASSERT_EQ(HostedNicParse(Case.Text, &Spec, &Error), Case.Ok) << Case.Text << ": " << Error;
    if (!Case.Ok) {
      EXPECT_FALSE(Error.empty()) << Case.Text;
      continue;
    }
    EXPECT_EQ(Spec.Kind, Case.Kind) << Case.Text;
    EXPECT_EQ(Spec.Name, Case.Name) << Case.Text;
    EXPECT_EQ(Spec.HasMac, Case.HasMac) << Case.Text;
    EXPECT_EQ(Spec.Vlan, Case.Vlan) << Case.Text;
  }
  HOSTED_NIC_SPEC Spec;
  std::string Error;
  // The table checks only that a MAC was given. Here the bytes count too: mixed-case digits are
  // accepted and "0C" becomes 0x0C.
  ASSERT_TRUE(HostedNicParse("virtual,mac=02:AA:bb:0C:dd:EE", &Spec, &Error));
  EXPECT_EQ(MacOf(Spec.Mac), (MAC{0x02, 0xAA, 0xBB, 0x0C, 0xDD, 0xEE}));
}

TEST(HostedSegmentTest, FramesReachEveryOtherStationInSendingOrder) {
  std::shared_ptr<HostedSegment> Segment = HostedSegment::Create();
  auto A = Segment->Attach(), B = Segment->Attach(), C = Segment->Attach();
  // B answers every frame at once; its answer must come after the frame that caused it.
  B->SetHandler([&](const HOSTED_FRAME &Frame) {
    // Only a first byte of 1 draws an answer, so frames 3 and 4 add nothing to the sequence C
    // hears.
    if (Frame[0] == 1) {
      B->Send(HOSTED_FRAME{2});
    }
  });
  A->Send(HOSTED_FRAME{1});
  A->Send(HOSTED_FRAME{3});
  HOSTED_FRAME Frame;
  std::vector<UINT8> Order;
  // Reading until Take fails also empties C, which the zero count further down depends on.
  while (C->Take(&Frame)) {
    Order.push_back(Frame[0]);
  }
  EXPECT_EQ(Order, (std::vector<UINT8>{1, 2, 3}));
  EXPECT_EQ(A->Pending(), 1u) << "A hears B's answer, not its own frames";
  C->SetMediaPresent(false);
  A->Send(HOSTED_FRAME{4});
  EXPECT_EQ(C->Pending(), 0u);
  // The handler refers to the local B, so no frame may reach it once this test has returned.
  Segment->Detach(B);
  Segment->Detach(A);
  Segment->Detach(C);
}

class HostedNicTest : public NetworkFixture {};

// A well-formed text whose interface cannot be opened is a device error, while a text that does
// not parse is an invalid parameter. The null check at the end covers both calls: neither may
// leave a handle behind.
TEST_F(HostedNicTest, BackendsThatCannotOpenFailCleanly) {
  EFI_HANDLE Nic = nullptr;
  std::string Error;
  EXPECT_EQ(HostedNicAdd("packet:no-such-if0", &Nic, &Error), EFI_DEVICE_ERROR);
  EXPECT_FALSE(Error.empty());
  EXPECT_EQ(HostedNicAdd("bogus", &Nic, &Error), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Nic, nullptr);
}

TEST_F(HostedNicTest, FramesWithNobodyListeningAreDropped) {
  EFI_HANDLE Nic = AddNic();
  // Take the MNP service (and ARP over it) away; the board's poll must still drain the link.
  EXPECT_EQ(Bs->DisconnectController(Nic, gMnpDriverBinding.DriverBindingHandle, nullptr), EFI_SUCCESS);
  VOID *Interface = nullptr;
  EXPECT_NE(Bs->HandleProtocol(Nic, &gEfiArpServiceBindingProtocolGuid, &Interface), EFI_SUCCESS);
  ScriptedPeer Peer(Segment, PEER_MAC);
  Peer.SendEthernet(NIC_MAC, ETHER_TYPE_IP4, BYTES(50, 1));
  // With MNP gone nobody has fetched the frame, so it still waits at the station.
  EXPECT_EQ(HostedNicEndpoint(Nic)->Pending(), 1u);
  // Poll returns TRUE when it took something off the link and FALSE once nothing waits: pending
  // goes from 1 to 0, and the second poll finds no work.
  EXPECT_TRUE(NetworkControllerPoll(Nic));
  EXPECT_EQ(HostedNicEndpoint(Nic)->Pending(), 0u);
  EXPECT_FALSE(NetworkControllerPoll(Nic));
  // The final TRUE asks for a recursive connect, so the drivers layered above MNP come back as
  // well, which the ARP lookup then confirms.
  EXPECT_EQ(Bs->ConnectController(Nic, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Bs->HandleProtocol(Nic, &gEfiArpServiceBindingProtocolGuid, &Interface), EFI_SUCCESS);
}

} // namespace
