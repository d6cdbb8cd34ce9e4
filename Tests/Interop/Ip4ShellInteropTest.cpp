// The real uefi-host with Petrel on a TAP device inside a network namespace of the test's own: its shell sets a
// static address with ifconfig and pings the Linux side, and Linux pings it back, with large datagrams too, so
// that fragments travel both ways. Only addresses inside the namespace are used.
#include "InteropShell.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const std::string LINUX_IP = "192.168.215.1";
const std::string FIRMWARE_IP = "192.168.215.2";
const std::string FIRMWARE_MAC = "02:46:57:00:AB:05";

using InteropTest::Shell;

std::string ReadFile(const std::string &Path) {
  std::ifstream Stream(Path);
  std::stringstream Text;
  Text << Stream.rdbuf();
  return Text.str();
}

size_t Count(const std::string &Text, const std::string &Part) {
  size_t Found = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + Part.size())) {
    Found++;
  }
  return Found;
}

// The namespace, its TAP device, the uefi-host process and its output file: whatever of them exists goes away
// with this, on every path.
struct TAP_NAMESPACE {
  std::string Namespace;
  std::string Tap;
  std::string OutputFile;
  bool NamespaceMade = false;
  pid_t Host = -1;

  ~TAP_NAMESPACE() {
    if (Host > 0) {
      kill(Host, SIGKILL);
      waitpid(Host, nullptr, 0);
    }
    if (NamespaceMade) {
      Shell("ip netns del " + Namespace);
    }
    if (!Tap.empty()) {
      Shell("ip link del " + Tap + " 2>/dev/null");
    }
    if (!OutputFile.empty()) {
      std::remove(OutputFile.c_str());
    }
  }

  std::string In(const std::string &Command) const { return "ip netns exec " + Namespace + " " + Command; }

  // The Ip: counters of the namespace's IPv4 stack by name (ReasmOKs, FragCreates, ...).
  std::map<std::string, long> IpCounters() const {
    std::string Text;
    Shell(In("cat /proc/net/snmp"), &Text);
    std::istringstream Lines(Text);
    std::vector<std::string> Names;
    std::map<std::string, long> Counters;
    for (std::string Line; std::getline(Lines, Line);) {
      if (Line.rfind("Ip: ", 0) != 0) {
        continue;
      }
      std::istringstream Words(Line.substr(4));
      if (Names.empty()) {
        for (std::string Word; Words >> Word;) {
          Names.push_back(Word);
        }
        continue;
      }
      for (size_t Index = 0; Index < Names.size(); Index++) {
        Words >> Counters[Names[Index]];
      }
    }
    return Counters;
  }

  // Starts uefi-host inside the namespace, its output (both streams) into OutputFile.
  bool StartHost(const std::vector<std::string> &Arguments) {
    std::vector<std::string> Words = {"ip", "netns", "exec", Namespace};
    Words.insert(Words.end(), Arguments.begin(), Arguments.end());
    std::vector<char *> Argv;
    for (std::string &Word : Words) {
      Argv.push_back(Word.data());
    }
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, OutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&Actions, STDOUT_FILENO, STDERR_FILENO);
    int Error = posix_spawnp(&Host, "ip", &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Error != 0) {
      Host = -1;
    }
    return Error == 0;
  }

  // Waits for uefi-host to end, about Seconds at most; its exit status, or -1 when it did not end.
  int WaitHost(int Seconds) {
    for (int Step = 0; Step < Seconds * 10; Step++) {
      int Status = 0;
      if (waitpid(Host, &Status, WNOHANG) == Host) {
        Host = -1;
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
};

TEST(Ip4ShellInteropTest, PetrelOnTapPingsLinuxAndAnswersItsPings) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "interop tests need root (network namespaces and TAP devices); run ctest -L interop as root";
  }
  if (Shell("ip -V") != 0) {
    GTEST_SKIP() << "interop tests need the ip command (iproute2)";
  }
  if (Shell("ping -V") != 0) {
    GTEST_SKIP() << "this interop test needs Linux's ping (iputils-ping)";
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "this interop test needs /dev/net/tun";
  }

  TAP_NAMESPACE Net;
  std::string Suffix = std::to_string(getpid());
  Net.Namespace = "fwping" + Suffix;
  Net.Tap = "fwpt" + Suffix;
  Net.OutputFile = testing::TempDir() + "uefi-host-ping-" + Suffix + ".txt";
  std::string Output;
  ASSERT_EQ(Shell("ip netns add " + Net.Namespace, &Output), 0) << Output;
  Net.NamespaceMade = true;
  ASSERT_EQ(Shell(Net.In("ip link set lo up")), 0);
  // A persistent TAP made beforehand, addressed and up, so that Linux is ready before the firmware's first ping.
  ASSERT_EQ(Shell(Net.In("ip tuntap add dev " + Net.Tap + " mode tap"), &Output), 0) << Output;
  ASSERT_EQ(Shell(Net.In("ip addr add " + LINUX_IP + "/24 dev " + Net.Tap), &Output), 0) << Output;
  ASSERT_EQ(Shell(Net.In("ip link set " + Net.Tap + " up"), &Output), 0) << Output;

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
