// A controller on a TAP device inside a network namespace of the test's own, against the Linux ARP of that
// namespace: the firmware resolves the Linux address, and Linux resolves the firmware's. Only addresses inside
// the namespace are used; nothing is routed anywhere else.
#include <CoreFixture.h>
#include <HostedNic.h>
#include <NetFrames.h>
#include <Uefi/Protocol/Arp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace NetTest;

namespace {

constexpr IPV4 LINUX_IP = Ip(192, 168, 213, 1);
constexpr IPV4 FIRMWARE_IP = Ip(192, 168, 213, 2);
constexpr MAC FIRMWARE_MAC = {0x02, 0x46, 0x57, 0x00, 0xAB, 0x01};

// Output and status of a shell command.
int Shell(const std::string &Command, std::string *Output = nullptr) {
  FILE *Pipe = popen((Command + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) {
    return -1;
  }
  std::string Text;
  std::array<char, 256> Buffer;
  while (fgets(Buffer.data(), Buffer.size(), Pipe) != nullptr) {
    Text += Buffer.data();
  }
  int Status = pclose(Pipe);
  if (Output != nullptr) {
    *Output = Text;
  }
  return Status;
}

class ArpInteropTest : public CoreFixture {
protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "interop tests need root (network namespaces and TAP devices); run ctest -L interop as root";
    }
    if (Shell("ip -V") != 0) {
      GTEST_SKIP() << "interop tests need the ip command (iproute2)";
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

  std::string Namespace;
  std::string Tap;
  bool NamespaceMade = false;
};

VOID EFIAPI CountSignal(IN EFI_EVENT Event, IN VOID *Context) { ++*static_cast<UINTN *>(Context); }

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

  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Nic, &gEfiArpServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding)),
            EFI_SUCCESS);
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
  EFI_ARP_PROTOCOL *Arp = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Child, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp)), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Station = EfiIpOf(FIRMWARE_IP);
  EFI_ARP_CONFIG_DATA Config = {ETHER_TYPE_IP4, 4, &Station, 0, 0, 0};
  ASSERT_EQ(Arp->Configure(Arp, &Config), EFI_SUCCESS);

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

} // namespace
