// The real uefi-host with Petrel and the platform's UDP4 on a TAP device inside a network namespace of the test's
// own: the Udp4Echo application sends to a Linux UDP socket (python3) and echoes what the socket sends it, an
// 8000-byte datagram among them, so that IPv4 fragments travel both ways. Only addresses inside the namespace
// are used.
#include "InteropNamespace.h"

#include <gtest/gtest.h>

namespace {

const std::string LINUX_IP = "192.168.217.1";
const std::string FIRMWARE_IP = "192.168.217.2";
const std::string FIRMWARE_MAC = "02:46:57:00:AB:07";
const std::string LINUX_PORT = "9000";
const std::string FIRMWARE_PORT = "7000";

using namespace InteropTest;

// Linux's side: takes the firmware's two datagrams and checks them, then sends a short one and an 8000-byte one
// to where they came from and checks the echoes. Every receive has a deadline.
const char LINUX_PEER[] = R"(
import socket, sys
linux_ip, port = sys.argv[1], int(sys.argv[2])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((linux_ip, port))
sock.settimeout(30)
print("linux: ready", flush=True)
greeting, firmware = sock.recvfrom(65535)
large, again = sock.recvfrom(65535)
expected = bytes((i * 7 + 3) & 0xFF for i in range(8000))
print("linux: got %d and %d bytes from %s:%d" % (len(greeting), len(large), firmware[0], firmware[1]), flush=True)
if greeting != b"hello from firmware" or large != expected or again != firmware:
    print("linux: wrong datagrams", flush=True)
    sys.exit(1)
for data in (b"hello from linux", bytes((i * 13 + 1) & 0xFF for i in range(8000))):
    sock.sendto(data, firmware)
    echo, sender = sock.recvfrom(65535)
    if echo != data or sender != firmware:
        print("linux: wrong echo of %d bytes: %d bytes" % (len(data), len(echo)), flush=True)
        sys.exit(1)
    print("linux: echo of %d bytes ok" % len(data), flush=True)
print("linux: OK", flush=True)
)";

TEST(Udp4InteropTest, DatagramsGoBothWaysBetweenAUdp4ChildAndALinuxSocket) {
  if (std::string Missing = MissingForInterop(); !Missing.empty()) {
    GTEST_SKIP() << Missing;
  }
  if (Shell("/usr/bin/python3 -c pass") != 0) {
    GTEST_SKIP() << "this interop test needs /usr/bin/python3 for its Linux socket";
  }

  TAP_NAMESPACE Net;
  std::string Suffix = std::to_string(getpid());
  std::string Script = testing::TempDir() + "udp4-peer-" + Suffix + ".py";
  std::string LinuxOutput = testing::TempDir() + "udp4-linux-" + Suffix + ".txt";
  Net.OutputFile = testing::TempDir() + "udp4-firmware-" + Suffix + ".txt";
  {
    std::ofstream Out(Script);
    Out << LINUX_PEER;
  }
  ASSERT_EQ(Net.Make("fwudp" + Suffix, "fwut" + Suffix, LINUX_IP + "/24"), "");

  ASSERT_TRUE(Net.StartServer({"/usr/bin/python3", Script, LINUX_IP, LINUX_PORT}, LinuxOutput));
  const pid_t Linux = Net.Servers.back();
  bool Ready = false;
  for (int Step = 0; Step < 100 && !Ready; Step++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Ready = ReadFile(LinuxOutput).find("linux: ready") != std::string::npos;
  }
  ASSERT_TRUE(Ready) << ReadFile(LinuxOutput);
  std::map<std::string, long> Before = Net.IpCounters();

  ASSERT_TRUE(Net.StartHost({UEFI_HOST_PROGRAM, "--nic", "tap:" + Net.Tap + ",mac=" + FIRMWARE_MAC, "--driver",
                             "Petrel", "ifconfig -s eth0 static " + FIRMWARE_IP + " 255.255.255.0 0.0.0.0",
                             std::string("start ") + UDP4_ECHO_IMAGE + " " + LINUX_IP + " " + LINUX_PORT + " " +
                                 FIRMWARE_PORT}));
  int LinuxExit = Net.Wait(Linux, 60);
  int FirmwareExit = Net.WaitHost(30);
  std::string LinuxText = ReadFile(LinuxOutput);
  std::string FirmwareText = ReadFile(Net.OutputFile);
  std::remove(Script.c_str());
  std::remove(LinuxOutput.c_str());
  std::map<std::string, long> After = Net.IpCounters();

  EXPECT_EQ(LinuxExit, 0) << LinuxText << FirmwareText;
  EXPECT_NE(LinuxText.find("linux: got 19 and 8000 bytes from " + FIRMWARE_IP + ":" + FIRMWARE_PORT),
            std::string::npos)
      << LinuxText;
  EXPECT_NE(LinuxText.find("linux: OK"), std::string::npos) << LinuxText << FirmwareText;
  EXPECT_EQ(FirmwareExit, 0) << FirmwareText;
  EXPECT_NE(FirmwareText.find("Udp4Echo: received 16 bytes in 1 fragments from " + LINUX_IP + ":" + LINUX_PORT),
            std::string::npos)
      << FirmwareText;
  // Linux's 8000 bytes came in six IPv4 fragments, and reach the application as IPv4's pieces of them.
  EXPECT_NE(FirmwareText.find("Udp4Echo: received 8000 bytes in 6 fragments from " + LINUX_IP), std::string::npos)
      << FirmwareText;
  EXPECT_NE(FirmwareText.find("Udp4Echo: done: Success"), std::string::npos) << FirmwareText;
  // 8028-byte datagrams over a 1500-byte link: six fragments each, Linux's one out, the firmware's two in.
  EXPECT_GE(After["FragCreates"] - Before["FragCreates"], 6) << "Linux fragmented its datagram";
  EXPECT_GE(After["ReasmOKs"] - Before["ReasmOKs"], 2) << "the firmware's datagram and echo came in fragments";
}

} // namespace
