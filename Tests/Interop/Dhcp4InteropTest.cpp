// The real uefi-host with Petrel on a TAP device, and dnsmasq as the DHCP server in the namespace: `ifconfig -s
// eth0 dhcp` gets a lease (address, mask, router and both DNS servers as ifconfig shows them), the lease is
// renewed while the board runs (T1 of a few seconds), `ifconfig -r` asks again, and the policy is kept in the
// stored record for the next start.
#include "InteropNamespace.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace InteropTest;

const std::string SERVER_IP = "10.91.0.1";
const std::string FIRMWARE_MAC = "02:46:57:00:D4:01";

// The value after "NAME : " in the Nth listing of ifconfig -l in Text (0 first), "" when there is none.
std::string Listed(const std::string &Text, const std::string &Field, size_t Listing) {
  std::regex Line(Field + " *: ([^\r\n]*)");
  size_t Index = 0;
  for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Line); It != std::sregex_iterator(); ++It) {
    if (Index++ == Listing) {
      return (*It)[1];
    }
  }
  return "";
}

TEST(Dhcp4InteropTest, ALeaseFromDnsmasqIsShownRenewedAndAskedForAgain) {
  if (std::string Missing = MissingForInterop(); !Missing.empty()) {
    GTEST_SKIP() << Missing;
  }
  if (Shell("dnsmasq --version") != 0) {
    GTEST_SKIP() << "this interop test needs dnsmasq";
  }
  TAP_NAMESPACE Net;
  const std::string Suffix = std::to_string(getpid());
  const std::string Dir = testing::TempDir() + "dhcp-interop-" + Suffix;
  ASSERT_EQ(Shell("rm -rf " + Dir + " && mkdir -p " + Dir), 0);
  Net.OutputFile = Dir + "/uefi-host.txt";
  ASSERT_EQ(Net.Make("fwdhcp" + Suffix, "fwdh" + Suffix, SERVER_IP + "/24"), "");

  // The shortest lease dnsmasq gives is two minutes; T1 and T2 of a few seconds make it renew meanwhile.
  const std::string Log = Dir + "/dnsmasq.txt";
  ASSERT_TRUE(Net.StartServer({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--interface=" + Net.Tap,
                               "--bind-interfaces", "--dhcp-range=10.91.0.50,10.91.0.60,255.255.255.0,2m",
                               "--dhcp-option=option:router," + SERVER_IP,
                               "--dhcp-option=option:dns-server,10.91.0.53,10.91.0.54", "--dhcp-option=option:T1,4",
                               "--dhcp-option=option:T2,100", "--dhcp-leasefile=" + Dir + "/leases", "--log-dhcp",
                               "--log-facility=-"},
                              Log));
  const std::string Vars = Dir + "/vars";
  ASSERT_TRUE(Net.StartHost({UEFI_HOST_PROGRAM, "--vars", Vars, "--nic", "tap:" + Net.Tap + ",mac=" + FIRMWARE_MAC,
                             "--driver", "Petrel", "ifconfig -s eth0 dhcp", "stall 5000000", "ifconfig -l eth0",
                             "stall 11000000", "ifconfig -l eth0", "ifconfig -r eth0", "stall 5000000",
                             "ifconfig -l eth0"}));
  int Exit = Net.WaitHost(60);
  const std::string Firmware = ReadFile(Net.OutputFile);
  const std::string Server = ReadFile(Log);
  ASSERT_EQ(Exit, 0) << Firmware << Server;

  const std::string Address = Listed(Firmware, "ipv4 address", 0);
  std::smatch Match;
  ASSERT_TRUE(std::regex_match(Address, Match, std::regex("10\\.91\\.0\\.(5[0-9]|60)"))) << Firmware;
  EXPECT_EQ(Listed(Firmware, "policy", 0), "dhcp");
  EXPECT_EQ(Listed(Firmware, "subnet mask", 0), "255.255.255.0");
  EXPECT_EQ(Listed(Firmware, "default gateway", 0), SERVER_IP);
  EXPECT_EQ(Listed(Firmware, "dns servers", 0), "10.91.0.53 10.91.0.54");
  EXPECT_NE(Listed(Firmware, "device path", 0).find("/MAC(02465700d401,0x1)"), std::string::npos) << Firmware;

  // Renewals at T1 are unicast requests for the same address, answered while the address stays.
  EXPECT_EQ(Listed(Firmware, "ipv4 address", 1), Address) << Firmware;
  EXPECT_EQ(Listed(Firmware, "default gateway", 1), SERVER_IP);
  const size_t Discovers = Count(Server, "DHCPDISCOVER(");
  const size_t Acks = Count(Server, "DHCPACK(");
  EXPECT_GE(Acks, Discovers + 2) << "no renewal was acknowledged\n" << Server;

  // ifconfig -r gives the lease back and asks again: dnsmasq gives the same address to the same client.
  EXPECT_GE(Count(Server, "DHCPRELEASE("), 1u) << Server;
  EXPECT_EQ(Discovers, 2u) << Server;
  EXPECT_EQ(Listed(Firmware, "ipv4 address", 2), Address) << Firmware;
  EXPECT_EQ(Listed(Firmware, "dns servers", 2), "10.91.0.53 10.91.0.54");

  // The stored record keeps the policy for the next start, where a lease is only asked for when wanted (here by
  // ifconfig); the server knows the client and gives it the same address.
  Net.OutputFile = Dir + "/uefi-host-2.txt";
  ASSERT_TRUE(Net.StartHost({UEFI_HOST_PROGRAM, "--vars", Vars, "--nic", "tap:" + Net.Tap + ",mac=" + FIRMWARE_MAC,
                             "--driver", "Petrel", "ifconfig -l eth0", "ifconfig -s eth0 dhcp", "stall 5000000",
                             "ifconfig -l eth0"}));
  Exit = Net.WaitHost(30);
  const std::string Again = ReadFile(Net.OutputFile);
  ASSERT_EQ(Exit, 0) << Again;
  EXPECT_EQ(Listed(Again, "policy", 0), "dhcp");
  EXPECT_EQ(Listed(Again, "ipv4 address", 0), "0.0.0.0");
  EXPECT_EQ(Listed(Again, "ipv4 address", 1), Address) << Again << ReadFile(Log);
  Shell("rm -rf " + Dir);
}

} // namespace
