// A controller on a TAP device inside a network namespace of the test's own, against the Linux ARP of that
// namespace: the firmware resolves the Linux address, and Linux resolves the firmware's. Only addresses inside
// the namespace are used; nothing is routed anywhere else.
#include "InteropShell.h"

#include <CoreFixture.h>
#include <HostedNic.h>
#include <NetFrames.h>
#include <Uefi/Protocol/Arp.h>
#include <Uefi/Protocol/SimpleNetwork.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

using namespace NetTest;

namespace {

constexpr IPV4 LINUX_IP = Ip(192, 168, 213, 1);
constexpr IPV4 FIRMWARE_IP = Ip(192, 168, 213, 2);
constexpr MAC FIRMWARE_MAC = {0x02, 0x46, 0x57, 0x00, 0xAB, 0x01};

using InteropTest::Shell;

VOID EFIAPI CountSignal(IN EFI_EVENT Event, IN VOID *Context) { ++*static_cast<UINTN *>(Context); }

// What every interop test needs: root and iproute2 (or a skip), real-time polling, ARP children.
class InteropFixture : public CoreFixture {
protected:
  // Skips the test unless it may make Devices; the caller returns when IsSkipped().
  void RequireRootAndIp(const char *Devices) {
    if (geteuid() != 0) {
      GTEST_SKIP() << "interop tests need root (network namespaces and " << Devices
                   << "); run ctest -L interop as root";
    }
    if (Shell("ip -V") != 0) {
      GTEST_SKIP() << "interop tests need the ip command (iproute2)";
    }
  }

  // Polls the board (hand-driven clock, real waits) until Done or about Seconds of real time.
  template <typename F> bool PollUntil(F Done, int Seconds) {
    for (int Step = 0; Step < Seconds * 200; Step++) {
      if (Done()) {
        return true;
      }
      Advance(100000);
      usleep(5000);
    }
    return Done();
  }

  // An ARP child of Nic for IPv4 with the station address *Station (which must outlive the child).
  void ConfiguredArpChild(EFI_HANDLE Nic, EFI_IPv4_ADDRESS *Station, EFI_ARP_PROTOCOL **Arp) {
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    ASSERT_EQ(Bs->HandleProtocol(Nic, &gEfiArpServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding)),
              EFI_SUCCESS);
    EFI_HANDLE Child = nullptr;
    ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    ASSERT_EQ(Bs->HandleProtocol(Child, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(Arp)), EFI_SUCCESS);
    EFI_ARP_CONFIG_DATA Config = {ETHER_TYPE_IP4, 4, Station, 0, 0, 0};
    ASSERT_EQ((*Arp)->Configure(*Arp, &Config), EFI_SUCCESS);
  }
};

class ArpInteropTest : public InteropFixture {
protected:
  void SetUp() override {
    RequireRootAndIp("TAP devices");
    if (IsSkipped()) {
      return;
    }
    std::string Suffix = std::to_string(getpid());
    Namespace = "fwarp" + Suffix;
    Tap = "fwtap" + Suffix;
    CoreFixture::SetUp();
    ASSERT_EQ(Shell("ip netns add " + Namespace), 0) << "cannot create the namespace " << Namespace;
    NamespaceMade = true;
  }

  void TearDown() override {
    if (HostedIsRunning()) {
      HostedNicRemoveAll(); // closes the TAP, which takes the device away
    }
    if (NamespaceMade) {
      Shell("ip netns del " + Namespace);
      NamespaceMade = false;
    }
    if (!Namespace.empty()) {
      Shell("ip link del " + Tap + " 2>/dev/null");
    }
    CoreFixture::TearDown();
  }

  std::string In(const std::string &Command) { return "ip netns exec " + Namespace + " " + Command; }

  std::string Namespace;
  std::string Tap;
  bool NamespaceMade = false;
};

TEST_F(ArpInteropTest, ResolvesLinuxAndIsResolvedByIt) {
  EFI_HANDLE Nic = nullptr;
  std::string Error;
  ASSERT_EQ(HostedNicAdd("tap:" + Tap + ",mac=" + MacText(FIRMWARE_MAC), &Nic, &Error), EFI_SUCCESS) << Error;
  ASSERT_EQ(Shell("ip link set " + Tap + " netns " + Namespace), 0);
  ASSERT_EQ(Shell(In("ip link set lo up")), 0);
  ASSERT_EQ(Shell(In("ip addr add " + IpText(LINUX_IP) + "/24 dev " + Tap)), 0);
  ASSERT_EQ(Shell(In("ip link set " + Tap + " up")), 0);
  std::string LinuxMacText;
  ASSERT_EQ(Shell(In("cat /sys/class/net/" + Tap + "/address"), &LinuxMacText), 0);

  EFI_ARP_PROTOCOL *Arp = nullptr;
  EFI_IPv4_ADDRESS Station = EfiIpOf(FIRMWARE_IP);
  ASSERT_NO_FATAL_FAILURE(ConfiguredArpChild(Nic, &Station, &Arp));

  // The firmware resolves Linux (the TAP may need a moment to come up: the retries cover it).
  UINTN Signalled = 0;
  EFI_EVENT Resolved = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, &Signalled, &Resolved), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Target = EfiIpOf(LINUX_IP);
  MAC Answer{};
  EFI_STATUS Status = Arp->Request(Arp, &Target, Resolved, Answer.data());
  ASSERT_TRUE(Status == EFI_NOT_READY || Status == EFI_SUCCESS);
  ASSERT_TRUE(PollUntil([&] { return Signalled != 0; }, 5)) << "no answer from Linux";
  EXPECT_EQ(MacText(Answer) + "\n", LinuxMacText);

  // Linux resolves the firmware: a datagram to our address makes it ask, and its neighbour entry must then carry
  // our MAC. (bash's /dev/udp, so that no ping or arping needs installing.)
  Shell(In("ip neigh flush dev " + Tap));
  ASSERT_EQ(Shell(In("bash -c 'echo probe > /dev/udp/" + IpText(FIRMWARE_IP) + "/9'")), 0);
  std::string Neighbour;
  bool Learnt = PollUntil(
      [&] {
        Shell(In("ip neigh show " + IpText(FIRMWARE_IP) + " dev " + Tap), &Neighbour);
        return Neighbour.find(MacText(FIRMWARE_MAC)) != std::string::npos;
      },
      5);
  EXPECT_TRUE(Learnt) << "Linux neighbour entry: " << Neighbour;
  Bs->CloseEvent(Resolved);
}

// The AF_PACKET link: a controller on the root-namespace end of a veth pair whose other end sits, addressed, in a
// namespace of the test's own. The root end carries no address, so only the firmware speaks on it.
constexpr IPV4 PEER_IP = Ip(192, 168, 214, 1);
constexpr IPV4 PACKET_FIRMWARE_IP = Ip(192, 168, 214, 2);
constexpr MAC PACKET_FIRMWARE_MAC = {0x02, 0x46, 0x57, 0x00, 0xAB, 0x02};

// Whatever of the namespace and the veth pair was made goes away with this, on every path. Deleting the namespace
// destroys the end inside it and so the pair; the root end is deleted too for when the move never happened.
struct VETH_NAMESPACE {
  std::string Namespace;
  std::string RootEnd;
  std::string InnerEnd;
  bool NamespaceMade = false;
  bool PairMade = false;

  ~VETH_NAMESPACE() {
    if (NamespaceMade) {
      Shell("ip netns del " + Namespace);
    }
    if (PairMade) {
      Shell("ip link del " + RootEnd);
    }
  }

  std::string In(const std::string &Command) const { return "ip netns exec " + Namespace + " " + Command; }
};

class PacketInteropTest : public InteropFixture {
protected:
  void SetUp() override {
    RequireRootAndIp("veth pairs");
    if (IsSkipped()) {
      return;
    }
    std::string Suffix = std::to_string(getpid());
    Net.Namespace = "fwpkt" + Suffix;
    Net.RootEnd = "fwpr" + Suffix;
    Net.InnerEnd = "fwpn" + Suffix;
    CoreFixture::SetUp();
    ASSERT_EQ(Shell("ip netns add " + Net.Namespace), 0) << "cannot create the namespace " << Net.Namespace;
    Net.NamespaceMade = true;
    std::string Output;
    ASSERT_EQ(Shell("ip link add " + Net.RootEnd + " type veth peer name " + Net.InnerEnd, &Output), 0) << Output;
    Net.PairMade = true;
    ASSERT_EQ(Shell("ip link set " + Net.InnerEnd + " netns " + Net.Namespace, &Output), 0) << Output;
    ASSERT_EQ(Shell(Net.In("ip link set lo up")), 0);
    ASSERT_EQ(Shell(Net.In("ip addr add " + IpText(PEER_IP) + "/24 dev " + Net.InnerEnd), &Output), 0) << Output;
    ASSERT_EQ(Shell(Net.In("ip link set " + Net.InnerEnd + " up")), 0);
    ASSERT_EQ(Shell("ip link set " + Net.RootEnd + " up"), 0);
  }

  void TearDown() override {
    if (HostedIsRunning()) {
      HostedNicRemoveAll();
    }
    CoreFixture::TearDown();
  }

  VETH_NAMESPACE Net;
};

TEST_F(PacketInteropTest, ResolvesThePeerAndIsResolvedByIt) {
  EFI_HANDLE Nic = nullptr;
  std::string Error;
  ASSERT_EQ(HostedNicAdd("packet:" + Net.RootEnd + ",mac=" + MacText(PACKET_FIRMWARE_MAC), &Nic, &Error),
            EFI_SUCCESS)
      << Error;
  std::string PeerMacText;
  ASSERT_EQ(Shell(Net.In("cat /sys/class/net/" + Net.InnerEnd + "/address"), &PeerMacText), 0);

  EFI_ARP_PROTOCOL *Arp = nullptr;
  EFI_IPv4_ADDRESS Station = EfiIpOf(PACKET_FIRMWARE_IP);
  ASSERT_NO_FATAL_FAILURE(ConfiguredArpChild(Nic, &Station, &Arp));

  // The firmware's request leaves through the root end; the reply comes back to a MAC that is not the end's own,
  // which only a promiscuous socket hears.
  UINTN Signalled = 0;
  EFI_EVENT Resolved = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, &Signalled, &Resolved), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Target = EfiIpOf(PEER_IP);
  MAC Answer{};
  EFI_STATUS Status = Arp->Request(Arp, &Target, Resolved, Answer.data());
  EXPECT_TRUE(Status == EFI_NOT_READY || Status == EFI_SUCCESS) << Status;
  EXPECT_TRUE(PollUntil([&] { return Signalled != 0; }, 5)) << "no answer from the namespace";
  EXPECT_EQ(MacText(Answer) + "\n", PeerMacText);

  // Linux resolves the firmware: a datagram to our address makes it ask, and its neighbour entry must then carry
  // our MAC. (bash's /dev/udp, so that no ping or arping needs installing.)
  Shell(Net.In("ip neigh flush dev " + Net.InnerEnd));
  EXPECT_EQ(Shell(Net.In("bash -c 'echo probe > /dev/udp/" + IpText(PACKET_FIRMWARE_IP) + "/9'")), 0);
  std::string Neighbour;
  bool Learnt = PollUntil(
      [&] {
        Shell(Net.In("ip neigh show " + IpText(PACKET_FIRMWARE_IP) + " dev " + Net.InnerEnd), &Neighbour);
        return Neighbour.find(MacText(PACKET_FIRMWARE_MAC)) != std::string::npos;
      },
      5);
  EXPECT_TRUE(Learnt) << "Linux neighbour entry: " << Neighbour;
  Bs->CloseEvent(Resolved);
}

// The controller's media follows the root end: down (administratively) is no link, up again is.
TEST_F(PacketInteropTest, MediaFollowsTheInterface) {
  EFI_HANDLE Nic = nullptr;
  std::string Error;
  ASSERT_EQ(HostedNicAdd("packet:" + Net.RootEnd, &Nic, &Error), EFI_SUCCESS) << Error;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Nic, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp)), EFI_SUCCESS);
  UINT32 Interrupts = 0;
  struct STEP {
    const char *Command;
    BOOLEAN MediaPresent;
  };
  const STEP Steps[] = {{"up", TRUE}, {"down", FALSE}, {"up", TRUE}};
  for (const STEP &Step : Steps) {
    ASSERT_EQ(Shell("ip link set " + Net.RootEnd + " " + Step.Command), 0);
    // The carrier of a veth settles a moment after the change.
    bool Settled = PollUntil(
        [&] {
          return Snp->GetStatus(Snp, &Interrupts, nullptr) == EFI_SUCCESS &&
                 Snp->Mode->MediaPresent == Step.MediaPresent;
        },
        3);
    EXPECT_TRUE(Settled) << "after 'ip link set " << Net.RootEnd << " " << Step.Command << "'";
  }
}

// A tagged segment between two controllers, one on each end (the inner one opened from inside the namespace).
// The kernel takes the tag off every frame before a packet socket sees it, so this holds only when the link puts
// the tag back; the namespace's own stack has no VLAN 5 and ignores the traffic.
TEST_F(PacketInteropTest, CarriesVlanTagsBothWays) {
  EFI_HANDLE Outer = nullptr, Inner = nullptr;
  std::string Error;
  ASSERT_EQ(HostedNicAdd("packet:" + Net.RootEnd + ",vlan=5", &Outer, &Error), EFI_SUCCESS) << Error;
  {
    int Root = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int Target = open(("/run/netns/" + Net.Namespace).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Root, 0);
    bool Entered = Target >= 0 && setns(Target, CLONE_NEWNET) == 0;
    EFI_STATUS Status = Entered ? HostedNicAdd("packet:" + Net.InnerEnd + ",vlan=5", &Inner, &Error) : EFI_ABORTED;
    bool Back = !Entered || setns(Root, CLONE_NEWNET) == 0;
    close(Root);
    if (Target >= 0) {
      close(Target);
    }
    ASSERT_TRUE(Back) << "could not return to the root namespace";
    ASSERT_TRUE(Entered) << "could not enter " << Net.Namespace;
    ASSERT_EQ(Status, EFI_SUCCESS) << Error;
  }

  struct SIDE {
    EFI_HANDLE Nic;
    IPV4 Address;
    EFI_ARP_PROTOCOL *Arp = nullptr;
    EFI_IPv4_ADDRESS Station = {};
  };
  SIDE Sides[] = {{Outer, Ip(192, 168, 214, 2)}, {Inner, Ip(192, 168, 214, 3)}};
  for (SIDE &Side : Sides) {
    Side.Station = EfiIpOf(Side.Address);
    ASSERT_NO_FATAL_FAILURE(ConfiguredArpChild(Side.Nic, &Side.Station, &Side.Arp));
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *InnerSnp = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Inner, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&InnerSnp)),
            EFI_SUCCESS);

  UINTN Signalled = 0;
  EFI_EVENT Resolved = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, &Signalled, &Resolved), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Target = EfiIpOf(Sides[1].Address);
  MAC Answer{};
  EFI_STATUS Status = Sides[0].Arp->Request(Sides[0].Arp, &Target, Resolved, Answer.data());
  EXPECT_TRUE(Status == EFI_NOT_READY || Status == EFI_SUCCESS) << Status;
  EXPECT_TRUE(PollUntil([&] { return Signalled != 0; }, 5)) << "no answer across VLAN 5";
  EXPECT_EQ(Answer, MacOf(InnerSnp->Mode->CurrentAddress));
  Bs->CloseEvent(Resolved);
}

} // namespace
