// The real uefi-host with Petrel on a TAP device inside a network namespace of the test's own: its shell sets a
// static address with ifconfig and pings the Linux side, and Linux pings it back, with large datagrams too, so
// that fragments travel both ways. Only addresses inside the namespace are used.
#include "InteropNamespace.h"

#include <gtest/gtest.h>

namespace {

const std::string LINUX_IP = "192.168.215.1";
const std::string FIRMWARE_IP = "192.168.215.2";
const std::string FIRMWARE_MAC = "02:46:57:00:AB:05";

using namespace InteropTest;

TEST(Ip4ShellInteropTest, PetrelOnTapPingsLinuxAndAnswersItsPings) {
  if (std::string Missing = MissingForInterop(); !Missing.empty()) {
    GTEST_SKIP() << Missing;
  }
  if (Shell("ping -V") != 0) {
    GTEST_SKIP() << "this interop test needs Linux's ping (iputils-ping)";
  }
  TAP_NAMESPACE Net;
  std::string Suffix = std::to_string(getpid());
  Net.OutputFile = testing::TempDir() + "uefi-host-ping-" + Suffix + ".txt";
  std::string Made = Net.Make("fwping" + Suffix, "fwpt" + Suffix, LINUX_IP + "/24");
  ASSERT_EQ(Made, "");

  ASSERT_TRUE(Net.StartHost({UEFI_HOST_PROGRAM, "--nic", "tap:" + Net.Tap + ",mac=" + FIRMWARE_MAC, "--driver",
                             "Petrel", "ifconfig -s eth0 static " + FIRMWARE_IP + " 255.255.255.0 0.0.0.0",
                             "ping -n 3 " + LINUX_IP, "ping -n 2 -l 4000 " + LINUX_IP,
                             // keeps the firmware answering while Linux pings it
                             "stall 10000000"}));

  // The shell's pings first, so that the counters below see only Linux's own.
  bool ShellPingsDone = false;
  for (int Step = 0; Step < 300 && !ShellPingsDone; Step++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ShellPingsDone = Count(ReadFile(Net.OutputFile), "packets transmitted") == 2;
  }
  ASSERT_TRUE(ShellPingsDone) << ReadFile(Net.OutputFile);

  std::string Linux;
  EXPECT_EQ(Shell(Net.In("ping -c 3 -i 0.2 -W 2 " + FIRMWARE_IP), &Linux), 0) << Linux;
  EXPECT_NE(Linux.find("3 packets transmitted, 3 received"), std::string::npos) << Linux;

  std::map<std::string, long> Before = Net.IpCounters();
  EXPECT_EQ(Shell(Net.In("ping -c 2 -i 0.2 -W 2 -s 4000 " + FIRMWARE_IP), &Linux), 0) << Linux;
  EXPECT_NE(Linux.find("2 packets transmitted, 2 received"), std::string::npos) << Linux;
  EXPECT_NE(Linux.find("4008 bytes from " + FIRMWARE_IP), std::string::npos) << Linux;
  std::map<std::string, long> After = Net.IpCounters();
  // 4028-byte datagrams over a 1500-byte link: three fragments each way, for each of the two.
  EXPECT_GE(After["FragCreates"] - Before["FragCreates"], 6) << "Linux fragmented its requests";
  EXPECT_GE(After["ReasmOKs"] - Before["ReasmOKs"], 2) << "the firmware's replies came in fragments";

  int Exit = Net.WaitHost(60);
  std::string Firmware = ReadFile(Net.OutputFile);
  EXPECT_EQ(Exit, 0) << Firmware;
  for (int Sequence = 1; Sequence <= 3; Sequence++) {
    EXPECT_NE(Firmware.find("16 bytes from " + LINUX_IP + " : icmp_seq=" + std::to_string(Sequence) + " ttl=64"),
              std::string::npos)
        << Firmware;
  }
  EXPECT_NE(Firmware.find("3 packets transmitted, 3 received, 0% packet loss"), std::string::npos) << Firmware;
  EXPECT_NE(Firmware.find("4000 bytes from " + LINUX_IP + " : icmp_seq=2"), std::string::npos) << Firmware;
  EXPECT_NE(Firmware.find("2 packets transmitted, 2 received, 0% packet loss"), std::string::npos) << Firmware;
}

} // namespace
