// Kestrel on the real uefi-host loads its initial RAM disk (and once its kernel) by TFTP through Petrel, from the
// servers people run: tftpd-hpa, dnsmasq's TFTP server and atftpd, with a static IPv4 node and with DHCP (dnsmasq
// as the DHCP server). The hand-off files must be byte for byte what the server served; the progress bar is on the
// console. Then the failures: a file over 16 MiB, a lossy link that still gives the same bytes, and a server that
// never answers.
#include "InteropNamespace.h"

#include <KestrelTestFiles.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

using namespace InteropTest;
using KestrelTest::BYTES;

const std::string SERVER_IP = "10.92.0.1";
const std::string FIRMWARE_IP = "10.92.0.2";
const std::string FIRMWARE_MAC = "02:46:57:00:7F:01";
const std::string ATFTPD = "/var/cache/firmware-deps/atftpd/root/usr/sbin/atftpd";

enum class SERVER { TftpdHpa, Dnsmasq, Atftpd };

std::string NameOf(SERVER Server) {
  return Server == SERVER::TftpdHpa ? "tftpd-hpa" : Server == SERVER::Dnsmasq ? "dnsmasq" : "atftpd";
}

BYTES RandomBytes(size_t Size, unsigned Seed) {
  std::mt19937 Generator(Seed);
  BYTES Bytes(Size);
  for (uint8_t &Byte : Bytes) {
    Byte = static_cast<uint8_t>(Generator());
  }
  return Bytes;
}

BYTES ReadBytes(const std::string &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  return BYTES((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
}

// The controller's device path as ifconfig -l shows it, then the IPv4 node and the file.
std::string TftpPath(const std::string &File, bool Dhcp) {
  std::string Mac;
  for (char C : FIRMWARE_MAC) {
    if (C != ':') {
      Mac += C;
    }
  }
  std::string Node = Dhcp ? "IPv4(" + SERVER_IP + ",UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"
                          : "IPv4(" + SERVER_IP + ",UDP,Static," + FIRMWARE_IP + "," + SERVER_IP + ",255.255.255.0)";
  // The file node holds the name as the server knows it: no leading backslash, which servers other than dnsmasq
  // would take as part of the name.
  return "VenHw(862F51BD-CF14-40E9-80F2-4B70A30A61C9,00000000)/MAC(" + Mac + ",0x1)/" + Node + "/" + File;
}

class TftpBootInteropTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string Missing = MissingForInterop(); !Missing.empty()) {
      GTEST_SKIP() << Missing;
    }
    const std::string Suffix =
        std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Dir = testing::TempDir() + "tftp-boot-" + Suffix;
    ASSERT_EQ(Shell("rm -rf '" + Dir + "' && mkdir -p '" + Dir + "/served' '" + Dir + "/volume' '" + Dir +
                    "/handoff' && chmod 755 '" + Dir + "' '" + Dir + "/served'"),
              0);
    KestrelTest::WriteBytes(Dir + "/volume/Image", KestrelTest::Arm64Kernel(0x3000, 0x80000, 0x40000, false));
    std::ofstream(Dir + "/tree.dts") << KestrelTest::PlainTree;
    std::string Output;
    ASSERT_EQ(Shell("dtc -q -I dts -O dtb -o '" + Dir + "/volume/tree.dtb' '" + Dir + "/tree.dts'", &Output), 0)
        << Output;
    // Namespace names are short: the serial number of the test in this process keeps them apart.
    static int Serial = 0;
    const std::string Tag = std::to_string(getpid() % 100000) + "x" + std::to_string(++Serial);
    ASSERT_EQ(Net.Make("fwtftp" + Tag, "fwtf" + Tag, SERVER_IP + "/24"), "");
  }
  void TearDown() override {
    if (!Dir.empty() && !HasFailure()) {
      Shell("rm -rf '" + Dir + "'");
    }
  }

  // A file the servers serve, world-readable (atftpd and tftpd-hpa drop to nobody).
  BYTES Serve(const std::string &Name, size_t Size, unsigned Seed) {
    BYTES Bytes = RandomBytes(Size, Seed);
    KestrelTest::WriteBytes(Dir + "/served/" + Name, Bytes);
    Shell("chmod 644 '" + Dir + "/served/" + Name + "'");
    return Bytes;
  }

  // Extra: arguments for the server beyond the usual ones.
  void StartTftp(SERVER Server, const std::vector<std::string> &Extra = {}) {
    std::vector<std::string> Arguments;
    switch (Server) {
    case SERVER::TftpdHpa:
      Arguments = {"in.tftpd", "--foreground", "--listen", "--address", SERVER_IP + ":69", "--user", "nobody",
                   "--secure"};
      break;
    case SERVER::Dnsmasq:
      Arguments = {"dnsmasq",           "--no-daemon",   "--conf-file=/dev/null",         "--port=0",
                   "--log-facility=-",  "--interface=" + Net.Tap, "--bind-interfaces", "--enable-tftp",
                   "--tftp-root=" + Dir + "/served"};
      break;
    case SERVER::Atftpd:
      Arguments = {ATFTPD, "--daemon", "--no-fork", "--bind-address", SERVER_IP, "--port", "69", "--logfile", "-"};
      break;
    }
    Arguments.insert(Arguments.end(), Extra.begin(), Extra.end());
    if (Server != SERVER::Dnsmasq) {
      Arguments.push_back(Dir + "/served");
    }
    ASSERT_TRUE(Net.StartServer(Arguments, Dir + "/" + NameOf(Server) + ".txt"));
  }
  void StartDhcp() {
    ASSERT_TRUE(Net.StartServer({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0",
                                 "--log-facility=-", "--interface=" + Net.Tap, "--bind-interfaces",
                                 "--dhcp-range=10.92.0.50,10.92.0.60,255.255.255.0,2m",
                                 "--dhcp-option=option:router," + SERVER_IP, "--dhcp-leasefile=" + Dir + "/leases"},
                                Dir + "/dhcp.txt"));
  }
  // Waits until something listens on the server's port 69 (the servers start asynchronously).
  void WaitForPort(const std::string &Port) {
    for (int Step = 0; Step < 50; Step++) {
      std::string Sockets;
      Shell(Net.In("ss -lunH"), &Sockets);
      if (Sockets.find(":" + Port + " ") != std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "nothing listens on UDP port " << Port;
  }

  // Boots Kestrel with the kernel from the volume (or Kernel when given) and the initrd from Initrd; the exit
  // status of uefi-host, its output in *Console.
  int Boot(const std::string &Initrd, std::string *Console, int Seconds = 120, const std::string &Kernel = "") {
    Net.OutputFile = Dir + "/uefi-host.txt";
    const std::string Line = "boot " + (Kernel.empty() ? KestrelTest::HostVolume + "/Image" : Kernel) + " -f " +
                             Initrd + " -d " + KestrelTest::HostVolume + "/tree.dtb -c \"console=ttyAMA0\"";
    if (!Net.StartHost({UEFI_HOST_PROGRAM, "--ram", "256M", "--nic", "tap:" + Net.Tap + ",mac=" + FIRMWARE_MAC,
                        "--driver", "Petrel", "--volume", Dir + "/volume", "--handoff", Dir + "/handoff", Line})) {
      return -1;
    }
    int Exit = Net.WaitHost(Seconds);
    *Console = ReadFile(Net.OutputFile);
    return Exit;
  }

  std::string Dir;
  TAP_NAMESPACE Net;
};

class TftpServerTest : public TftpBootInteropTest, public ::testing::WithParamInterface<SERVER> {};

TEST_P(TftpServerTest, InitrdsOfOneAndFifteenMebibytesArriveWholeByStaticNodeAndByDhcp) {
  const SERVER Server = GetParam();
  if (Server == SERVER::Atftpd && access(ATFTPD.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "atftpd is unpacked by Scripts/setup into " << ATFTPD;
  }
  ASSERT_NO_FATAL_FAILURE(StartTftp(Server));
  if (Server != SERVER::Dnsmasq) {
    ASSERT_NO_FATAL_FAILURE(StartDhcp());
  } else {
    // dnsmasq serves both: a second instance for DHCP alone would fight the first for the interface.
  }
  ASSERT_NO_FATAL_FAILURE(WaitForPort("69"));
  struct CASE {
    const char *File;
    size_t Size;
    bool Dhcp;
  } Cases[] = {{"small.img", 1u << 20, false}, {"large.img", 15u << 20, false}, {"small.img", 1u << 20, true}};
  std::map<std::string, BYTES> Files = {{"small.img", Serve("small.img", 1u << 20, 1)},
                                        {"large.img", Serve("large.img", 15u << 20, 2)}};
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(std::string(Case.File) + (Case.Dhcp ? " by DHCP" : " by a static node"));
    if (Case.Dhcp && Server == SERVER::Dnsmasq) {
      continue;
    }
    std::string Console;
    ASSERT_EQ(Boot(TftpPath(Case.File, Case.Dhcp), &Console), 0) << Console;
    EXPECT_NE(Console.find("Downloading the file <" + std::string(Case.File) + "> from the TFTP server"),
              std::string::npos)
        << Console;
    char Size[32];
    std::snprintf(Size, sizeof(Size), " %7zu Kb", Case.Size / 1024);
    EXPECT_NE(Console.find("[" + std::string(39, '=') + ">]" + Size), std::string::npos)
        << "the bar reaches its end with the size announced\n" << Console.substr(0, 4000);
    EXPECT_TRUE(ReadBytes(Dir + "/handoff/initrd.bin") == Files[Case.File]) << "initrd.bin differs from the file";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, TftpServerTest,
                         ::testing::Values(SERVER::TftpdHpa, SERVER::Dnsmasq, SERVER::Atftpd),
                         [](const ::testing::TestParamInfo<SERVER> &Info) {
                           std::string Name = NameOf(Info.param);
                           Name.erase(std::remove(Name.begin(), Name.end(), '-'), Name.end());
                           return Name;
                         });

TEST_F(TftpBootInteropTest, DnsmasqGivesTheAddressAndTheFilesKernelIncluded) {
  ASSERT_NO_FATAL_FAILURE(StartTftp(SERVER::Dnsmasq, {"--dhcp-range=10.92.0.50,10.92.0.60,255.255.255.0,2m",
                                                      "--dhcp-option=option:router," + SERVER_IP,
                                                      "--dhcp-leasefile=" + Dir + "/leases"}));
  ASSERT_NO_FATAL_FAILURE(WaitForPort("69"));
  BYTES Initrd = Serve("initrd.img", 15u << 20, 3);
  BYTES Kernel = KestrelTest::Arm64Kernel(0x180000, 0x80000, 0x200000, false);
  KestrelTest::WriteBytes(Dir + "/served/Image", Kernel);
  Shell("chmod 644 '" + Dir + "/served/Image'");
  std::string Console;
  ASSERT_EQ(Boot(TftpPath("initrd.img", true), &Console, 120, TftpPath("Image", true)), 0) << Console;
  EXPECT_TRUE(ReadBytes(Dir + "/handoff/initrd.bin") == Initrd);
  EXPECT_TRUE(ReadBytes(Dir + "/handoff/kernel.bin") == Kernel);
  EXPECT_GE(Count(ReadFile(Dir + "/dnsmasq.txt"), "sent " + Dir + "/served/"), 2u) << ReadFile(Dir + "/dnsmasq.txt");
}

TEST_F(TftpBootInteropTest, AFileOverSixteenMebibytesFailsWithAndWithoutAnAnnouncedSize) {
  ASSERT_NO_FATAL_FAILURE(StartTftp(SERVER::TftpdHpa));
  ASSERT_NO_FATAL_FAILURE(WaitForPort("69"));
  Serve("huge.img", (16u << 20) + 4096, 4);
  std::string Console;
  // Announced: refused before any transfer.
  EXPECT_EQ(Boot(TftpPath("huge.img", false), &Console), 100 + 5) << Console;
  EXPECT_EQ(Console.find("Downloading the file"), std::string::npos) << Console;
  EXPECT_NE(Console.find("Failed to download the file - Error=Buffer Too Small"), std::string::npos) << Console;

  // Not announced (the server refuses tsize): the 16 MiB buffer overflows, once.
  Net.StopServers();
  ASSERT_NO_FATAL_FAILURE(StartTftp(SERVER::TftpdHpa, {"--refuse", "tsize"}));
  ASSERT_NO_FATAL_FAILURE(WaitForPort("69"));
  EXPECT_EQ(Boot(TftpPath("huge.img", false), &Console), 100 + 5) << Console;
  EXPECT_EQ(Count(Console, "Downloading the file <huge.img> from the TFTP server"), 1u) << Console;
  EXPECT_NE(Console.find("Downloading failed, file larger than expected."), std::string::npos) << Console;
  EXPECT_NE(Console.find("Failed to download the file - Error=Buffer Too Small"), std::string::npos) << Console;
}

TEST_F(TftpBootInteropTest, ALossyLinkStillGivesTheSameBytes) {
  // One in twenty datagrams towards the firmware is lost (nftables: this kernel may have no netem). Each loss
  // costs a time-out of the firmware's (4 s) before its ACK is sent again, so the file is small.
  if (Shell("nft --version") != 0) {
    GTEST_SKIP() << "this interop test needs nft (nftables) for its lossy link";
  }
  std::string Output;
  for (const std::string &Command :
       {std::string("nft add table inet lossy"),
        std::string("nft add chain inet lossy out '{ type filter hook output priority 0; }'"),
        "nft add rule inet lossy out oifname " + Net.Tap + " meta l4proto udp numgen random mod 20 0 drop"}) {
    ASSERT_EQ(Shell(Net.In(Command), &Output), 0) << Command << ": " << Output;
  }
  ASSERT_NO_FATAL_FAILURE(StartTftp(SERVER::Dnsmasq));
  ASSERT_NO_FATAL_FAILURE(WaitForPort("69"));
  BYTES File = Serve("lossy.img", 96u << 10, 5);
  std::string Console;
  ASSERT_EQ(Boot(TftpPath("lossy.img", false), &Console, 110), 0) << Console;
  EXPECT_TRUE(ReadBytes(Dir + "/handoff/initrd.bin") == File);
}

TEST_F(TftpBootInteropTest, AServerThatNeverAnswersEndsWithinTheTriesAndTimeouts) {
  // Something takes the requests on port 69 and never answers, so no ICMP error cuts the wait short; it notes
  // each request it swallows.
  ASSERT_TRUE(Net.StartServer({"/usr/bin/python3", "-u", "-c",
                               "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('" +
                                   SERVER_IP + "',69))\nwhile True:\n d,a=s.recvfrom(2048)\n print('request', d[:2].hex())"},
                              Dir + "/silent.txt"));
  ASSERT_NO_FATAL_FAILURE(WaitForPort("69"));
  std::string Console;
  // 100 plus the low byte of EFI_TIMEOUT.
  EXPECT_EQ(Boot(TftpPath("nothing.img", false), &Console, 150), 100 + 18) << Console;
  // The size query and the read: each a read request tried 6 times.
  EXPECT_EQ(Count(ReadFile(Dir + "/silent.txt"), "request 0001"), 12u) << ReadFile(Dir + "/silent.txt");
  EXPECT_NE(Console.find("Downloading the file <nothing.img> from the TFTP server"), std::string::npos) << Console;
  EXPECT_NE(Console.find("Failed to download the file - Error=Time out"), std::string::npos) << Console;
}

} // namespace
