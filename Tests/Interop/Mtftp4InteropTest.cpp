// MTFTP4 against real TFTP servers: the real uefi-host with Petrel on a TAP device inside a network namespace of
// the test's own runs the TftpGet application, which downloads a 1 MiB file from tftpd-hpa, dnsmasq and atftpd
// in turn, plainly and with options (tsize, blksize, and windowsize where the server has it); every copy must have
// the file's size and CRC-32. Only addresses inside the namespace are used.
#include "InteropNamespace.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using InteropTest::Count;
using InteropTest::ReadFile;
using InteropTest::Shell;

const std::string LINUX_IP = "192.168.216.1";
const std::string FIRMWARE_IP = "192.168.216.2";
const std::string FIRMWARE_MAC = "02:46:57:00:AB:16";
const std::string ATFTPD = "/var/cache/firmware-deps/atftpd/root/usr/sbin/atftpd";
// A multiple of 512, so a plain TFTP transfer is 2048 full blocks and then an empty one that marks
// the end. With blksize 1468 it is 714 full blocks and a last one of 424 bytes.
constexpr size_t FILE_SIZE = 1 << 20;

// The reflected CRC-32 (polynomial 0xEDB88320), one table lookup per byte, with the register
// inverted at the start and at the end. The ASCII digits 123456789 give CBF43926; no bytes give 0.
uint32_t Crc32(const std::vector<uint8_t> &Bytes) {
  std::array<uint32_t, 256> Table{};
  for (uint32_t Index = 0; Index < 256; Index++) {
    uint32_t Value = Index;
    for (int Bit = 0; Bit < 8; Bit++) {
      Value = (Value & 1) != 0 ? 0xEDB88320u ^ (Value >> 1) : Value >> 1;
    }
    Table[Index] = Value;
  }
  uint32_t Crc = 0xFFFFFFFFu;
  for (uint8_t Byte : Bytes) {
    Crc = Table[(Crc ^ Byte) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFu;
}

// One server under test. The Command functions share one signature so that DownloadFrom can call
// whichever it is given, though only dnsmasq's uses Tap.
struct SERVER {
  const char *Name;
  std::string Program;
  // Its command line, serving Directory on LINUX_IP:69.
  std::vector<std::string> (*Command)(const std::string &Program, const std::string &Directory, const std::string &Tap);
  // The option sets TftpGet asks for, one download each.
  std::vector<std::string> Downloads;
};

// --foreground keeps the spawned process the server itself, so that TAP_NAMESPACE can stop it by
// its pid. --secure makes Directory the server's root, so the client asks for plain image.bin.
std::vector<std::string> TftpdHpa(const std::string &Program, const std::string &Directory, const std::string &) {
  return {Program, "--foreground", "--address", LINUX_IP + ":69", "--secure", Directory};
}

// --port=0 turns DNS off and leaves only TFTP.
std::vector<std::string> Dnsmasq(const std::string &Program, const std::string &Directory, const std::string &Tap) {
  return {Program,
          "--no-daemon",
          "--conf-file=/dev/null",
          "--port=0",
          "--enable-tftp",
          "--tftp-root=" + Directory,
          "--interface=" + Tap,
          "--bind-interfaces",
          "--user=root"};
}

// --no-fork keeps the spawned pid valid for stopping the server, and --logfile - sends the log to
// the stream that Spawn writes to the server's log file.
std::vector<std::string> Atftpd(const std::string &Program, const std::string &Directory, const std::string &) {
  return {Program, "--daemon", "--no-fork", "--bind-address", LINUX_IP, "--port", "69", "--logfile", "-", Directory};
}

// Each download of the file from the server must come back whole.
void DownloadFrom(const SERVER &Server) {
  std::string Missing = InteropTest::MissingForInterop();
  if (!Missing.empty()) {
    GTEST_SKIP() << Missing;
  }
  if (access(Server.Program.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "this interop test needs " << Server.Name << " at " << Server.Program
                 << " (Scripts/setup installs it)";
  }

  InteropTest::TAP_NAMESPACE Net;
  std::string Suffix = std::to_string(getpid());
  // The pid keeps names apart between concurrent runs. The TAP name must fit Linux's 15
  // characters: fwtt and a seven-digit pid make 11.
  std::string Made = Net.Make("fwtftp" + Suffix, "fwtt" + Suffix, LINUX_IP + "/24");
  ASSERT_EQ(Made, "");
  Net.OutputFile = testing::TempDir() + "uefi-host-tftp-" + Suffix + ".txt";
  // A directory everybody may read (and, for atftpd, write), with the file in it.
  std::string Directory = testing::TempDir() + "tftp-root-" + Suffix;
  ASSERT_EQ(Shell("rm -rf " + Directory + " && mkdir -p " + Directory + " && chmod 0777 " + Directory), 0);
  struct REMOVE {
    std::string Path;
    ~REMOVE() { Shell("rm -rf " + Path); }
  } RemoveDirectory{Directory};
  std::vector<uint8_t> File(FILE_SIZE);
  // Varied bytes let the CRC show a block that was lost, repeated or out of place, which a
  // constant fill could hide.
  std::mt19937 Random(static_cast<uint32_t>(getpid()));
  for (uint8_t &Byte : File) {
    Byte = static_cast<uint8_t>(Random());
  }
  {
    // The inner scope closes the stream, so the whole file is on disk before a server can read it.
    std::ofstream Out(Directory + "/image.bin", std::ios::binary);
    Out.write(reinterpret_cast<const char *>(File.data()), static_cast<std::streamsize>(File.size()));
  }
  // Readable by everybody whatever the umask, since a TFTP server may refuse a file that is not.
  chmod((Directory + "/image.bin").c_str(), 0644);

  std::string ServerLog = Net.OutputFile + ".server";
  struct REMOVE_FILE {
    std::string Path;
    ~REMOVE_FILE() { std::remove(Path.c_str()); }
  } RemoveLog{ServerLog};
  ASSERT_TRUE(Net.StartServer(Server.Command(Server.Program, Directory, Net.Tap), ServerLog));
  // StartServer only tells that the process was spawned, so the socket table is polled, for about
  // five seconds, until UDP port 69 is bound. The blank after 69 keeps a port such as 690 from
  // matching.
  bool Listening = false;
  for (int Step = 0; Step < 50 && !Listening; Step++) {
    std::string Sockets;
    Shell(Net.In("ss -uln"), &Sockets);
    Listening = Sockets.find(LINUX_IP + ":69 ") != std::string::npos ||
                Sockets.find("0.0.0.0:69 ") != std::string::npos || Sockets.find("*:69 ") != std::string::npos;
    if (!Listening) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(Listening) << Server.Name << " did not listen: " << ReadFile(ServerLog);

  std::vector<std::string> Arguments = {
      UEFI_HOST_PROGRAM, "--nic",  "tap:" + Net.Tap + ",mac=" + FIRMWARE_MAC,
      "--driver",        "Petrel", "ifconfig -s eth0 static " + FIRMWARE_IP + " 255.255.255.0 0.0.0.0"};
  // All downloads run in one start of the firmware, one after another, after ifconfig has set the
  // address they need.
  for (const std::string &Options : Server.Downloads) {
    Arguments.push_back("run " + std::string(TFTP_GET_IMAGE) + " " + LINUX_IP + " image.bin" +
                        (Options.empty() ? "" : " " + Options));
  }
  ASSERT_TRUE(Net.StartHost(Arguments));
  int Exit = Net.WaitHost(90);
  std::string Output = ReadFile(Net.OutputFile);
  EXPECT_EQ(Exit, 0) << Output << "\n" << Server.Name << ": " << ReadFile(ServerLog);

  char Expected[64];
  std::snprintf(Expected, sizeof(Expected), "TftpGet: size %zu crc32 %08X ", File.size(), Crc32(File));
  // The first count wants a correct line for each download, the second that no further download
  // reported another size or CRC. The blank ending Expected closes the eight CRC digits.
  EXPECT_EQ(Count(Output, Expected), Server.Downloads.size()) << Output;
  EXPECT_EQ(Count(Output, "TftpGet: size "), Server.Downloads.size()) << Output;
}

TEST(Mtftp4InteropTest, TftpdHpaServesTheFileWhole) {
  // 1468 bytes of data with 4 of TFTP, 8 of UDP and 20 of IPv4 header fill a 1500-byte packet
  // exactly; 8192 makes each full block travel in six IP fragments.
  DownloadFrom({"tftpd-hpa", "/usr/sbin/in.tftpd", TftpdHpa, {"", "blksize 1468 tsize", "blksize 8192 tsize"}});
}

TEST(Mtftp4InteropTest, DnsmasqServesTheFileWhole) {
  DownloadFrom({"dnsmasq", "/usr/sbin/dnsmasq", Dnsmasq, {"", "blksize 1468 tsize"}});
}

TEST(Mtftp4InteropTest, AtftpdServesTheFileWholeInWindows) {
  // With a window of 16 granted, one acknowledgement covers up to 16 blocks, so the 715 blocks
  // take 45 windows when nothing is lost.
  DownloadFrom({"atftpd", ATFTPD, Atftpd, {"", "blksize 1468 tsize", "blksize 1468 windowsize 16 tsize"}});
}

} // namespace
