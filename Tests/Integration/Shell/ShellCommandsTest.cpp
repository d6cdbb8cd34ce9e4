// The shell's ifconfig, dmpstore, stall and help commands, run as lines of the hosted shell against the real
// Petrel image on a virtual segment; the console is compared line by line and the effect is checked through the
// configuration protocol, the variable store and the frames a peer hears. The last tests run uefi-host itself:
// a configuration made in one run is there in the next through the variable file.
#include "PetrelFixture.h"
#include "ScriptedDhcp4.h"

#include <HostedShell.h>

#include <Library/NetLib.h>
#include <Library/PrintLib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using namespace NetTest;
using namespace PetrelTest;

namespace {

using LINES = std::vector<std::string>;

// Controllers are numbered across a core's life, so the number in a device path's vendor node is masked.
LINES Lines(const std::string &Text) {
  // The first group keeps the GUID and its comma, and "$1*)" replaces the digits after it, so
  // "VenHw(862F51BD-CF14-40E9-80F2-4B70A30A61C9,0A)" becomes
  // "VenHw(862F51BD-CF14-40E9-80F2-4B70A30A61C9,*)". PathOf() writes the same "*", so a listing
  // matches whatever number the controller got. Only upper-case hex digits are masked.
  static const std::regex Serial("(VenHw\\([0-9A-F-]+,)[0-9A-F]+\\)");
  LINES Result;
  std::istringstream Stream(std::regex_replace(Text, Serial, "$1*)"));
  // getline gives no extra entry after a final newline, and empty text gives an empty list. That
  // is why a test can compare with LINES{} to show that nothing was printed, while a blank line
  // between two listings still counts as an entry "".
  for (std::string Line; std::getline(Stream, Line);) {
    // The console ends its lines with "\r\n" and getline only takes the "\n", so the "\r" is
    // dropped here. Text without it passes unchanged, which lets the output of a host process go
    // through the same function.
    if (!Line.empty() && Line.back() == '\r') {
      Line.pop_back();
    }
    Result.push_back(Line);
  }
  return Result;
}

// What "ifconfig -l" prints for one interface.
struct LISTING {
  // The defaults describe the first interface under DHCP with no lease yet, so Listed({}) is the
  // expectation for a fresh stack. Tests name only the fields that differ; changing a default here
  // changes what many of them expect.
  std::string Name = "eth0";
  std::string Media = "Media present";
  std::string Policy = "dhcp";
  std::string Mac = "02:00:00:00:00:01";
  std::string Address = "0.0.0.0";
  std::string Mask = "0.0.0.0";
  std::string Gateway = "none";
  std::string Dns = "none";
  LINES Routes;
};

// The controller's device path: the platform's vendor node (its data, the controller's serial number, shown as
// "*": see Out()) and the MAC node.
std::string PathOf(const std::string &Mac) {
  // The MAC node shows the address without its colons: "02:00:00:00:00:01" becomes "020000000001",
  // which is also the name under which Record() finds the stored configuration.
  std::string Digits;
  for (char C : Mac) {
    if (C != ':') {
      Digits += C;
    }
  }
  return "VenHw(862F51BD-CF14-40E9-80F2-4B70A30A61C9,*)/MAC(" + Digits + ",0x1)";
}

// Builds the expected text of one interface, in the order the command prints it: ten fixed lines
// and then one indented line for each route. The route count is taken from Routes, so
// StaticListing with its two routes gives "routes          : 2" and twelve lines in all. The
// result holds the masked device path, so compare it only with text that went through Lines().
LINES Listed(const LISTING &Listing) {
  LINES Result = {"name            : " + Listing.Name,    "media state     : " + Listing.Media,
                  "policy          : " + Listing.Policy,  "mac address     : " + Listing.Mac,
                  "device path     : " + PathOf(Listing.Mac),
                  "ipv4 address    : " + Listing.Address, "subnet mask     : " + Listing.Mask,
                  "default gateway : " + Listing.Gateway, "dns servers     : " + Listing.Dns,
                  "routes          : " + std::to_string(Listing.Routes.size())};
  for (const std::string &Route : Listing.Routes) {
    Result.push_back("  " + Route);
  }
  return Result;
}

// The listing that SetStatic must lead to; change the two together. Routes are compared in order:
// first the subnet's own route, reached without a gateway, then the default route through
// 192.168.7.1. The same value serves the tests inside this process and those that start uefi-host.
const LISTING StaticListing = {.Policy = "static",
                               .Address = "192.168.7.2",
                               .Mask = "255.255.255.0",
                               .Gateway = "192.168.7.1",
                               .Routes = {"192.168.7.0/255.255.255.0 gateway 0.0.0.0",
                                          "0.0.0.0/0.0.0.0 gateway 192.168.7.1"}};

// The addresses here must equal the fixture's NIC_IP, SUBNET_MASK and PEER_IP, because tests run
// this line and then compare the protocol's items with those constants.
const std::string SetStatic = "ifconfig -s eth0 static 192.168.7.2 255.255.255.0 192.168.7.1";
// The text form of gEfiIp4Config2ProtocolGuid, which is the vendor GUID of the stored record. It
// stays in upper case since dmpstore's header line is compared character by character.
const std::string Config2Guid = "5B446ED1-E30B-4FAA-871A-3654ECA36080";

// The dump lines of Data as dmpstore prints them.
LINES DumpLines(const BYTES &Data) {
  LINES Result;
  // One line for every 16 bytes, and none for empty data. A line takes 9 characters for the offset
  // and colon and 48 for the byte columns, 57 in all, so Text has ample room and Used stays below
  // its size.
  for (size_t Offset = 0; Offset < Data.size(); Offset += 16) {
    char Text[128];
    int Used = std::snprintf(Text, sizeof(Text), "%08zX:", Offset);
    std::string Ascii;
    for (size_t Index = 0; Index < 16; Index++) {
      if (Offset + Index < Data.size()) {
        UINT8 Byte = Data[Offset + Index];
        Used += std::snprintf(Text + Used, sizeof(Text) - Used, " %02X", Byte);
        // 0x20 to 0x7E stand for themselves and the rest become dots, so the bytes 00 7F 80 20
        // read "... " with a real blank at the end.
        Ascii += Byte >= 0x20 && Byte < 0x7F ? static_cast<char>(Byte) : '.';
      } else {
        // Three blanks stand in for each absent byte and keep the text column in place. With 20
        // bytes the second line has 4 values and 12 such gaps. The text between the stars is not
        // padded.
        Used += std::snprintf(Text + Used, sizeof(Text) - Used, "   ");
      }
    }
    Result.push_back(std::string(Text) + "  *" + Ascii + "*");
  }
  return Result;
}

// First is taken by value, so the caller's list stays as it was and calls can be nested to join
// three parts.
LINES Concat(LINES First, const LINES &Second) {
  First.insert(First.end(), Second.begin(), Second.end());
  return First;
}

} // namespace

// Runs command lines in a hosted shell that lives as long as one test. SetUp starts the shell on
// top of the core and TearDown stops it before the core goes. No controller or driver is set up
// here: a test calls StartPetrel() or BringUpConfigured() when it needs them, then sends lines
// through Shell(), reads the printed text with Out() and Err(), and checks the effect with Item(),
// Policy(), Record() and AnswersPing().
class ShellCommandsTest : public PetrelFixture {
protected:
  void SetUp() override {
    PetrelFixture::SetUp();
    ASSERT_EQ(HostedShellStart({}), EFI_SUCCESS);
  }
  void TearDown() override {
    HostedShellStop();
    PetrelFixture::TearDown();
  }

  // Runs a line with a clean console; Out() and Err() are what it printed.
  EFI_STATUS Shell(const std::string &Line) {
    ClearConsole();
    // The call wants a place to report that the line asked to leave the shell; these tests look
    // only at the status and the text.
    bool Exit = false;
    return HostedShellRunLine(Line, &Exit);
  }
  // Reads the console afresh at each call, so copy the result before the next Shell(), which
  // clears it.
  LINES Out() { return Lines(ConsoleText()); }
  LINES Err() { return Lines(HostedUcs2ToUtf8(HostedErrorText())); }

  // Petrel on Count controllers (MACs ...:01, ...:02, ...), connected in order.
  void StartPetrel(UINTN Count = 1) {
    for (UINTN Index = 0; Index < Count; Index++) {
      // The index is appended as a single digit after "0", so Count may be 9 at most: a tenth
      // controller would get the malformed last byte "010".
      Nics.push_back(AddNic(",mac=02:00:00:00:00:0" + std::to_string(Index + 1)));
    }
    // The fixture's helpers and most tests work on Nic, so it is set to the first controller.
    // Count must therefore be at least 1.
    Nic = Nics[0];
    LoadPetrel();
    // Connecting comes after LoadPetrel(), because the driver has to be there to bind. The order
    // decides the names that tests use: Nics[0] is eth0 and Nics[1] is eth1.
    for (EFI_HANDLE Controller : Nics) {
      ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
    }
  }

  EFI_IP4_CONFIG2_PROTOCOL *Config(EFI_HANDLE Controller) {
    return Protocol<EFI_IP4_CONFIG2_PROTOCOL>(Controller, &gEfiIp4Config2ProtocolGuid);
  }
  // An item's status and bytes, read through the protocol.
  EFI_STATUS Item(EFI_HANDLE Controller, EFI_IP4_CONFIG2_DATA_TYPE Type, BYTES *Data = nullptr) {
    EFI_IP4_CONFIG2_PROTOCOL *Protocol = Config(Controller);
    UINT8 Buffer[256];
    // Size goes in as the room in Buffer and comes back as the length of the item, which is why it
    // is set again for each read.
    UINTN Size = sizeof(Buffer);
    EFI_STATUS Status = Protocol->GetData(Protocol, Type, &Size, Buffer);
    if (Data != nullptr) {
      // After a failed read *Data is emptied, so a test that reuses one BYTES variable for several
      // items cannot compare against bytes left from the item before.
      Data->assign(Buffer, Buffer + (EFI_ERROR(Status) ? 0 : Size));
    }
    return Status;
  }
  UINT32 Policy(EFI_HANDLE Controller) {
    BYTES Data;
    EXPECT_EQ(Item(Controller, Ip4Config2DataTypePolicy, &Data), EFI_SUCCESS);
    // Puts the little-endian bytes together. The top byte is widened before the shift, since 0x80
    // or more shifted by 24 would not fit a signed int. An item of the wrong length gives 99,
    // which equals neither policy the tests ask for.
    return Data.size() == 4 ? Data[0] | Data[1] << 8 | Data[2] << 16 | static_cast<UINT32>(Data[3]) << 24 : 99;
  }
  static BYTES Addresses(std::initializer_list<IPV4> List) {
    BYTES Bytes;
    for (IPV4 Address : List) {
      for (int Shift = 24; Shift >= 0; Shift -= 8) {
        Bytes.push_back(static_cast<UINT8>(Address >> Shift));
      }
    }
    return Bytes;
  }

  // The configuration record of the controller with MAC 02:00:00:00:00:01 (empty when there is none).
  BYTES Record() {
    UINT8 Buffer[1024];
    UINTN Size = sizeof(Buffer);
    UINT32 Attributes = 0;
    // A read error of whatever kind gives an empty result, also when the record would need more
    // than the 1024 bytes of Buffer. A test that relies on a record being there has to check for
    // empty first.
    if (EFI_ERROR(Rt->GetVariable(const_cast<CHAR16 *>(u"020000000001"), &gEfiIp4Config2ProtocolGuid, &Attributes,
                                  &Size, Buffer))) {
      return {};
    }
    return BYTES(Buffer, Buffer + Size);
  }

  // Whether the station answers an echo request from the peer.
  bool AnswersPing(IPV4 Address) {
    // Drops the frames heard so far, so an echo reply to an earlier call cannot count for this
    // one. Tests that still need those frames must look at them before calling.
    Peer->Clear();
    IPV4_HEADER_SPEC Header;
    Header.Source = PEER_IP;
    Header.Destination = Address;
    Header.Protocol = IP_PROTOCOL_ICMP;
    // Sent straight to NIC_MAC, so the peer needs no ARP exchange before the request can reach the
    // station.
    Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, Ipv4Packet(Header, IcmpEcho(true, 7, 1, BYTES(16, 0x5A))));
    // Gives the stack time to take in the request and send its answer. This moves the clock, so a
    // check of what holds at the moment a command returns must come before AnswersPing().
    Run(5 * MNP_TICK);
    for (const IPV4_VIEW &Datagram : HeardIpv4(IP_PROTOCOL_ICMP)) {
      ICMP_VIEW Icmp;
      // The reply must come from the address that was asked, not merely from the station; type 0
      // is the ICMP echo reply.
      if (Datagram.Header.Source == Address && ParseIcmp(Datagram.Payload, &Icmp) && Icmp.Type == 0) {
        return true;
      }
    }
    return false;
  }

  // In the order of connection, so the index is the number in the interface's name.
  std::vector<EFI_HANDLE> Nics;
};

// The steps build on each other in one stack: fresh under DHCP, static, static with DNS servers, a
// second static address, and last a link without media. Moving or dropping a step changes what the
// later listings must show.
TEST_F(ShellCommandsTest, StaticAddressIsAppliedAtOnceAndListed) {
  StartPetrel();
  EXPECT_EQ(Shell("ifconfig -l"), EFI_SUCCESS);
  EXPECT_EQ(Out(), Listed({}));

  EXPECT_EQ(Shell(SetStatic), EFI_SUCCESS);
  EXPECT_EQ(Out(), LINES{});
  EXPECT_EQ(Err(), LINES{});
  // Nothing ran between the command and these reads: the address is in place when the command returns.
  BYTES Data;
  EXPECT_EQ(Policy(Nic), Ip4Config2PolicyStatic);
  EXPECT_EQ(Item(Nic, Ip4Config2DataTypeManualAddress, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Addresses({NIC_IP, SUBNET_MASK}));
  EXPECT_EQ(Item(Nic, Ip4Config2DataTypeGateway, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Addresses({PEER_IP}));
  // The first call here that lets the platform run, so it has to stay behind the reads above;
  // before them it would hide an address that was applied late.
  EXPECT_TRUE(AnswersPing(NIC_IP));

  EXPECT_EQ(Shell("ifconfig -l eth0"), EFI_SUCCESS);
  EXPECT_EQ(Out(), Listed(StaticListing));

  EXPECT_EQ(Shell("ifconfig -s eth0 dns 192.168.7.53 10.0.0.1"), EFI_SUCCESS);
  EXPECT_EQ(Item(Nic, Ip4Config2DataTypeDnsServer, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Addresses({Ip(192, 168, 7, 53), Ip(10, 0, 0, 1)}));
  LISTING WithDns = StaticListing;
  WithDns.Dns = "192.168.7.53 10.0.0.1";
  // Also shows that the servers are listed in the order they were given, separated by one blank.
  EXPECT_EQ(Shell("IFCONFIG -L ETH0"), EFI_SUCCESS) << "commands, options and names in any case";
  EXPECT_EQ(Out(), Listed(WithDns));

  // A gateway of 0.0.0.0 sets none; the one before stays, since the policy did not change.
  EXPECT_EQ(Shell("ifconfig -s eth0 static 192.168.7.4 255.255.0.0 0.0.0.0"), EFI_SUCCESS);
  EXPECT_EQ(Item(Nic, Ip4Config2DataTypeManualAddress, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Addresses({Ip(192, 168, 7, 4), Ip(255, 255, 0, 0)}));
  EXPECT_EQ(Item(Nic, Ip4Config2DataTypeGateway, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Addresses({PEER_IP}));
  EXPECT_TRUE(AnswersPing(Ip(192, 168, 7, 4)));

  // The media state is the controller's mode, which the service refreshes every second.
  HostedNicEndpoint(Nic)->SetMediaPresent(false);
  // The extra tick makes sure the once-a-second refresh falls within the wait, wherever in its
  // period the clock stood.
  Run(ONE_SECOND + MNP_TICK);
  EXPECT_EQ(Shell("ifconfig -l eth0"), EFI_SUCCESS);
  // Stops the test before an index past the end, should the listing come back short.
  ASSERT_GE(Out().size(), 2U);
  EXPECT_EQ(Out()[1], "media state     : Media disconnected");
  HostedNicEndpoint(Nic)->SetMediaPresent(true);
}

// Each line must return its status, print nothing to the console, and begin its error text as
// given. The policy, the manual address and the stored record are then read back, so a line that
// failed after doing half its work is caught too.
TEST_F(ShellCommandsTest, BadLinesChangeNothing) {
  struct CASE {
    const char *Line;
    EFI_STATUS Status;
    const char *Error; // the first error line
  };
  // Only the first line of the usage text, which is why it ends in "|". The cases keep pointers
  // from c_str(), so this string must stay unchanged and outlive the table.
  const std::string Usage = "ifconfig: usage: ifconfig -l [NAME] | -s NAME dhcp | -s NAME static IP MASK GATEWAY |";
  const CASE Cases[] = {
      {"ifconfig -l eth7", EFI_NOT_FOUND, "ifconfig: no interface 'eth7'"},
      {"ifconfig -r eth7", EFI_NOT_FOUND, "ifconfig: no interface 'eth7'"},
      {"ifconfig -s eth7 dhcp", EFI_NOT_FOUND, "ifconfig: no interface 'eth7'"},
      {"ifconfig -s eth7 static 192.168.7.2 255.255.255.0 0.0.0.0", EFI_NOT_FOUND, "ifconfig: no interface 'eth7'"},
      {"ifconfig -s eth0 static 192.168.7.256 255.255.255.0 0.0.0.0", EFI_INVALID_PARAMETER,
       "ifconfig: '192.168.7.256' is not an IPv4 address"},
      {"ifconfig -s eth0 static 192.168.7 255.255.255.0 0.0.0.0", EFI_INVALID_PARAMETER,
       "ifconfig: '192.168.7' is not an IPv4 address"},
      {"ifconfig -s eth0 static 192.168.7.2/24 255.255.255.0 0.0.0.0", EFI_INVALID_PARAMETER,
       "ifconfig: '192.168.7.2/24' is not an IPv4 address"},
      {"ifconfig -s eth0 static 192.168.7.2 255.255.255.0 gateway", EFI_INVALID_PARAMETER,
       "ifconfig: 'gateway' is not an IPv4 address"},
      {"ifconfig -s eth0 static 192.168.7.2 255.0.255.0 0.0.0.0", EFI_INVALID_PARAMETER,
       "ifconfig: '255.0.255.0' is not a subnet mask"},
      {"ifconfig -s eth0 static 192.168.7.2 0.0.0.0 0.0.0.0", EFI_INVALID_PARAMETER,
       "ifconfig: '0.0.0.0' is not a subnet mask"},
      {"ifconfig -s eth0 static 192.168.7.255 255.255.255.0 0.0.0.0", EFI_INVALID_PARAMETER,
       "ifconfig: '192.168.7.255' is not a host address in a subnet of mask 255.255.255.0"},
      {"ifconfig -s eth0 static 224.0.0.1 255.255.255.0 0.0.0.0", EFI_INVALID_PARAMETER,
       "ifconfig: '224.0.0.1' is not a host address in a subnet of mask 255.255.255.0"},
      {"ifconfig -s eth0 static 192.168.7.2 255.255.255.0 192.168.7.255", EFI_INVALID_PARAMETER,
       "ifconfig: '192.168.7.255' cannot be a gateway"},
      {"ifconfig -s eth0 dns 192.168.7.53 1.2.3", EFI_INVALID_PARAMETER, "ifconfig: '1.2.3' is not an IPv4 address"},
      // The DHCP policy owns the DNS servers: the protocol's own answer.
      {"ifconfig -s eth0 dns 192.168.7.53", EFI_WRITE_PROTECTED,
       "ifconfig: eth0: cannot set the DNS servers: Write Protected"},
      {"ifconfig", EFI_INVALID_PARAMETER, Usage.c_str()},
      {"ifconfig -x", EFI_INVALID_PARAMETER, Usage.c_str()},
      {"ifconfig -l eth0 eth1", EFI_INVALID_PARAMETER, Usage.c_str()},
      {"ifconfig -s eth0", EFI_INVALID_PARAMETER, Usage.c_str()},
      {"ifconfig -s eth0 dns", EFI_INVALID_PARAMETER, Usage.c_str()},
      {"ifconfig -s eth0 dhcp now", EFI_INVALID_PARAMETER, Usage.c_str()},
      {"ifconfig -s eth0 static 192.168.7.2 255.255.255.0", EFI_INVALID_PARAMETER, Usage.c_str()},
      {"ifconfig -s eth0 manual 192.168.7.2", EFI_INVALID_PARAMETER, Usage.c_str()},
  };
  StartPetrel();
  BYTES Stored = Record();
  // With no record at the start, the comparison in the loop would hold between two empty results
  // and prove nothing.
  ASSERT_FALSE(Stored.empty());
  for (const CASE &Case : Cases) {
    EXPECT_EQ(Shell(Case.Line), Case.Status) << Case.Line;
    EXPECT_EQ(Out(), LINES{}) << Case.Line;
    LINES Errors = Err();
    // Takes "" when there was no error text, so a silent failure shows up as a mismatch instead of
    // reading past an empty list.
    EXPECT_EQ(Errors.empty() ? "" : Errors[0], Case.Error) << Case.Line;
    EXPECT_EQ(Policy(Nic), Ip4Config2PolicyDhcp) << Case.Line;
    EXPECT_EQ(Item(Nic, Ip4Config2DataTypeManualAddress), EFI_NOT_FOUND) << Case.Line;
    EXPECT_EQ(Record(), Stored) << Case.Line;
  }
}

// Out of pool at any point of a static set: the line reports it, nothing is left behind, and an address that
// could not be applied is waited for and then reported as such.
TEST_F(ShellCommandsTest, RunningOutOfPoolDuringAStaticSetIsReported) {
  StartPetrel();
  // The switches to DHCP in between start no runs whose allocations would blur the count.
  TakePlatformDhcp4Off(Bs);
  UINTN Requests = HostedPoolRequests();
  // A trial run without failures counts the pool requests one static set makes. The loop below
  // then repeats the set once for each of them, with a different request failing each time.
  ASSERT_EQ(Shell(SetStatic), EFI_SUCCESS);
  UINTN Needed = HostedPoolRequests() - Requests;
  // Back to DHCP before the baseline is taken, since every pass of the loop ends in that same
  // state; the outstanding counts could not be compared otherwise.
  ASSERT_EQ(Shell("ifconfig -s eth0 dhcp"), EFI_SUCCESS);
  UINTN Before = HostedPoolOutstanding();
  bool SawUnapplied = false;
  for (UINTN Skip = 0; Skip < Needed; Skip++) {
    HostedFailPoolAllocationAfter(Skip);
    UINT64 Started = Now();
    EFI_STATUS Status = Shell(SetStatic);
    // Turned off before anything else runs, so that a failure still pending cannot strike the
    // switch back to DHCP and be blamed on it.
    HostedFailPoolAllocations(0);
    LINES Errors = Err();
    // The command may get by without the allocation that failed. Success is then held to its full
    // meaning: no error text and an address in place.
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(Errors, LINES{}) << Skip;
      EXPECT_EQ(Item(Nic, Ip4Config2DataTypeManualAddress), EFI_SUCCESS) << Skip;
    } else if (Status == EFI_NOT_READY) {
      SawUnapplied = true;
      EXPECT_EQ(Errors, LINES{"ifconfig: eth0: the manual address did not take: Not Ready"}) << Skip;
      EXPECT_EQ(Item(Nic, Ip4Config2DataTypeManualAddress), EFI_NOT_READY) << Skip;
      // The clock counts units of 100 ns, so 30000000 is 3 seconds. A smaller difference would
      // mean the command gave up on the address without waiting that long.
      EXPECT_GE(Now() - Started, 30000000U) << "the command waited for the address";
    } else {
      // One line that names the status the line returns.
      const std::string Name = std::string(": ") + EfiStatusName(Status);
      ASSERT_EQ(Errors.size(), 1U) << Skip;
      // Compares the end of the line with the status name: for ": Write Protected" these are the
      // last 17 characters. The size is checked first because the unsigned subtraction would wrap
      // on a shorter line.
      EXPECT_TRUE(Errors[0].size() > Name.size() &&
                  Errors[0].compare(Errors[0].size() - Name.size(), Name.size(), Name) == 0)
          << Errors[0];
    }
    ASSERT_EQ(Shell("ifconfig -s eth0 dhcp"), EFI_SUCCESS) << Skip;
    // Checked on every pass, so pool that was not given back is tied to the one failed request
    // that caused it instead of showing up as a sum at the end.
    EXPECT_EQ(HostedPoolOutstanding(), Before) << "allocation " << Skip << " failed";
  }
  // Makes sure that some request failed between accepting the configuration and applying the
  // address. Without this the EFI_NOT_READY branch could go unvisited while the test still passed.
  EXPECT_TRUE(SawUnapplied);
}

// Follows one interface from static to DHCP without a service, to a lease, through a renewal, and
// back from static. Created() goes on counting across runs while Live() shows those that still
// exist, and the two together tell a restarted run from one left alone.
TEST_F(ShellCommandsTest, DhcpClearsTheStaticItemsAndRenewRunsDhcpAgain) {
  StartPetrel();
  // No DHCP4 service until the scripted one turns up.
  TakePlatformDhcp4Off(Bs);
  ASSERT_EQ(Shell(SetStatic), EFI_SUCCESS);
  ASSERT_EQ(Shell("ifconfig -s eth0 dns 192.168.7.53"), EFI_SUCCESS);
  EXPECT_EQ(Shell("ifconfig -s eth0 dhcp"), EFI_SUCCESS);
  EXPECT_EQ(Policy(Nic), Ip4Config2PolicyDhcp);
  for (EFI_IP4_CONFIG2_DATA_TYPE Type :
       {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer}) {
    EXPECT_EQ(Item(Nic, Type), EFI_NOT_FOUND) << "item " << Type;
  }
  // The items being gone is not enough: the station must also have stopped answering for its old
  // address.
  EXPECT_FALSE(AnswersPing(NIC_IP));
  EXPECT_EQ(Shell("ifconfig -l"), EFI_SUCCESS);
  EXPECT_EQ(Out(), Listed({}));

  // A DHCP4 service turns up; its lease is what the listing shows, the DNS servers from the reply's option.
  ScriptedDhcp4 Dhcp(Bs, Nic);
  // The lease is held back until Answer() is called, so the test can look at the interface while a
  // run is under way and has no result yet.
  Dhcp.Script.Answer = DHCP4_ANSWER::BoundLater;
  Dhcp.Script.Lease.ClientAddress = Ip(192, 168, 7, 20);
  Dhcp.Script.Lease.SubnetMask = SUBNET_MASK;
  Dhcp.Script.Lease.Router = PEER_IP;
  Dhcp.Script.Lease.ServerAddress = PEER_IP;
  // Option 6 is the DHCP option for DNS servers; its data is the two addresses in network order, 8
  // bytes.
  Dhcp.Script.Lease.Options = Dhcp4OptionBytes({{6, Addresses({Ip(192, 168, 7, 53), Ip(10, 0, 0, 1)})}});
  ASSERT_EQ(Dhcp.InstallBinding(), EFI_SUCCESS);
  // One tick lets the stack find the new service and start its run; the tick after Answer() lets
  // it take over the lease.
  Run(MNP_TICK);
  ASSERT_EQ(Dhcp.Created(), 1U);
  ASSERT_EQ(Dhcp.Answer(), 1U);
  Run(MNP_TICK);
  const LISTING Leased = {.Address = "192.168.7.20",
                          .Mask = "255.255.255.0",
                          .Gateway = "192.168.7.1",
                          .Dns = "192.168.7.53 10.0.0.1",
                          .Routes = {"192.168.7.0/255.255.255.0 gateway 0.0.0.0",
                                     "0.0.0.0/0.0.0.0 gateway 192.168.7.1"}};
  EXPECT_EQ(Shell("ifconfig -l eth0"), EFI_SUCCESS);
  EXPECT_EQ(Out(), Listed(Leased));
  // "dhcp" under DHCP leaves the run alone; renewal starts a new one.
  EXPECT_EQ(Shell("ifconfig -s eth0 dhcp"), EFI_SUCCESS);
  EXPECT_EQ(Dhcp.Created(), 1U);
  EXPECT_EQ(Shell("ifconfig -r eth0"), EFI_SUCCESS);
  EXPECT_EQ(Policy(Nic), Ip4Config2PolicyDhcp);
  // Two created and one live: the first run was taken down and replaced, not joined by a second.
  EXPECT_EQ(Dhcp.Created(), 2U);
  EXPECT_EQ(Dhcp.Live(), 1U);
  EXPECT_EQ(Dhcp.Running(), 1U);
  EXPECT_EQ(Shell("ifconfig -l eth0"), EFI_SUCCESS);
  EXPECT_EQ(Out(), Listed({})) << "the old lease went with the old run";
  ASSERT_EQ(Dhcp.Answer(), 1U);
  Run(MNP_TICK);
  EXPECT_EQ(Shell("ifconfig -l eth0"), EFI_SUCCESS);
  EXPECT_EQ(Out(), Listed(Leased));

  // From static, renewal is the switch to DHCP.
  ASSERT_EQ(Shell(SetStatic), EFI_SUCCESS);
  // A static address ends the DHCP run at once, with no tick in between.
  EXPECT_EQ(Dhcp.Live(), 0U);
  EXPECT_EQ(Shell("ifconfig -r"), EFI_SUCCESS);
  EXPECT_EQ(Policy(Nic), Ip4Config2PolicyDhcp);
  EXPECT_EQ(Item(Nic, Ip4Config2DataTypeManualAddress), EFI_NOT_FOUND);
  EXPECT_EQ(Dhcp.Created(), 3U);
  // Ends the last run, as the check of Live() above showed, before Dhcp goes out of scope at the
  // end of the test.
  ASSERT_EQ(Shell(SetStatic), EFI_SUCCESS);
}

TEST_F(ShellCommandsTest, EachControllerIsItsOwnInterface) {
  StartPetrel(2);
  EXPECT_EQ(Shell("ifconfig -l"), EFI_SUCCESS);
  const LINES Second = Listed({.Name = "eth1", .Mac = "02:00:00:00:00:02", .Routes = {}});
  // The entry "" is the blank line the command prints between two interfaces; there is none before
  // the first or after the last.
  EXPECT_EQ(Out(), Concat(Listed({}), Concat({""}, Second)));

  EXPECT_EQ(Shell("ifconfig -s eth1 static 192.168.7.3 255.255.255.0 0.0.0.0"), EFI_SUCCESS);
  EXPECT_EQ(Policy(Nics[0]), Ip4Config2PolicyDhcp);
  EXPECT_EQ(Policy(Nics[1]), Ip4Config2PolicyStatic);
  EXPECT_EQ(Shell("ifconfig -l eth1"), EFI_SUCCESS);
  EXPECT_EQ(Out(), Listed({.Name = "eth1",
                           .Policy = "static",
                           .Mac = "02:00:00:00:00:02",
                           .Address = "192.168.7.3",
                           .Mask = "255.255.255.0",
                           .Routes = {"192.168.7.0/255.255.255.0 gateway 0.0.0.0"}}));

  // Renewal of every interface.
  ASSERT_EQ(Shell("ifconfig -s eth0 static 192.168.7.2 255.255.255.0 0.0.0.0"), EFI_SUCCESS);
  // Both interfaces are static at this point, so the change of policy shows on each of them that
  // the renewal reached it.
  EXPECT_EQ(Shell("ifconfig -r"), EFI_SUCCESS);
  EXPECT_EQ(Policy(Nics[0]), Ip4Config2PolicyDhcp);
  EXPECT_EQ(Policy(Nics[1]), Ip4Config2PolicyDhcp);
}

// The fixture starts the shell alone and this test adds no controller, so the commands find
// nothing to work on. That is an error here, not an empty listing.
TEST_F(ShellCommandsTest, NoInterfaceIsNotFound) {
  for (const char *Line : {"ifconfig -l", "ifconfig -r"}) {
    EXPECT_EQ(Shell(Line), EFI_NOT_FOUND) << Line;
    EXPECT_EQ(Err(), LINES{"ifconfig: there is no network interface"}) << Line;
  }
}

TEST_F(ShellCommandsTest, DmpstoreShowsTheStoredConfiguration) {
  StartPetrel();
  const std::string Header = "Variable NV+BS '" + Config2Guid + ":020000000001' DataSize = 0x";
  // A first start stores the default record: the DHCP policy alone.
  BYTES Default = Record();
  ASSERT_EQ(Default.size(), 20U);
  // Bytes 2 and 3 hold the number of entries, 1. The entry begins at byte 4 with the offset of its
  // data, 0x10: 4 bytes of header and 12 of entry put the data at 16, and its 4 bytes make the
  // total of 20. Bytes 0, 1, 6 and 7 are left out as checksum and Reserved.
  EXPECT_EQ(BYTES(Default.begin() + 2, Default.begin() + 6), (BYTES{0x01, 0x00, 0x10, 0x00}));
  // The rest of the entry and its data: size 4, type 1 (the policy), then the value 1 for DHCP,
  // each a little-endian 32-bit number.
  EXPECT_EQ(BYTES(Default.begin() + 8, Default.end()), (BYTES{4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
  // A one's complement sum taken over data that includes its own checksum comes to 0xFFFF when the
  // checksum is right.
  EXPECT_EQ(NetBlockChecksum(Default.data(), static_cast<UINT32>(Default.size())), 0xFFFF);
  EXPECT_EQ(Shell("dmpstore -guid " + Config2Guid), EFI_SUCCESS);
  EXPECT_EQ(Out(), Concat({Header + "14"}, DumpLines(Default)));

  // The example configuration: three entries, data packed from the end.
  ASSERT_EQ(Shell("ifconfig -s eth0 static 192.168.1.10 255.255.255.0 192.168.1.1"), EFI_SUCCESS);
  BYTES Stored = Record();
  ASSERT_EQ(Stored.size(), 56U);
  // Three 12-byte entries follow the 4-byte header, so data starts at 40. The policy comes first
  // in the table, with its data last, at 0x34 = 52; the manual address has 8 bytes at 0x2C = 44;
  // the gateway has 4 at 0x28 = 40. Together that is 56 bytes, the 0x38 in the dump's header line.
  BYTES Expected = {0xDC, 0xA1, 0x03, 0x00, 0x34, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00,
                    0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                    0x28, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xC0, 0xA8,
                    0x01, 0x01, 0xC0, 0xA8, 0x01, 0x0A, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The checksum covers the Reserved bytes, whose content is the writer's business.
  for (size_t Offset : {0, 1, 6, 7, 18, 19, 30, 31}) {
    // Copies the checksum (0, 1) and the Reserved pairs of the three entries from the stored
    // record, which takes them out of the comparison.
    Expected[Offset] = Stored[Offset];
  }
  EXPECT_EQ(Stored, Expected);
  EXPECT_EQ(Shell("dmpstore -guid " + Config2Guid + " 020000000001"), EFI_SUCCESS);
  EXPECT_EQ(Out(), Concat({Header + "38"}, DumpLines(Stored)));
}

TEST_F(ShellCommandsTest, DmpstoreSelectsByNameAndGuid) {
  EFI_GUID First = {0x1A2B3C4D, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
  EFI_GUID Second = {0x1A2B3C4D, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
  const std::string FirstText = "1A2B3C4D-0001-4000-8000-000000000001";
  const std::string SecondText = "1A2B3C4D-0002-4000-8000-000000000002";
  const std::u16string LongName(100, u'L');
  struct VARIABLE {
    std::u16string Name;
    EFI_GUID *Guid;
    UINT32 Attributes;
    BYTES Data;
  };
  // The two sets, and NvBs with runtime access added, cover the three attribute texts expected
  // below: NV+BS, BS+RT and NV+BS+RT.
  const UINT32 NvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  const UINT32 BsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // The long name comes first, so the walk past it needs a larger name buffer.
  const VARIABLE Variables[] = {
      {LongName, &Second, NvBs, {0x00}},
      {u"ShellTestA", &First, NvBs, {'H', 'e', 'l', 'l', 'o', ',', ' ', 'd', 'm', 'p', 's', 't', 'o', 'r', 'e', '!',
                                     0x00, 0x7F, 0x80, 0x20}},
      {u"ShellTestB", &Second, BsRt, {'A'}},
      {u"ShellTestA", &Second, NvBs | EFI_VARIABLE_RUNTIME_ACCESS, BYTES(16, '~')},
  };
  // The order of these calls matters: the expected output lists the variables in the order in
  // which they were stored.
  for (const VARIABLE &Variable : Variables) {
    ASSERT_EQ(Rt->SetVariable(const_cast<CHAR16 *>(Variable.Name.c_str()), Variable.Guid, Variable.Attributes,
                              Variable.Data.size(), const_cast<UINT8 *>(Variable.Data.data())),
              EFI_SUCCESS);
  }
  const LINES Long = {"Variable NV+BS '" + SecondText + ":" + std::string(100, 'L') + "' DataSize = 0x1",
                      "00000000: 00                                               *.*"};
  // Written out by hand, not built with DumpLines(), so the column layout is checked independently
  // of that helper. The 20 bytes (0x14) fill one line and leave four for a second, where the
  // columns are padded.
  const LINES A1 = {"Variable NV+BS '" + FirstText + ":ShellTestA' DataSize = 0x14",
                    "00000000: 48 65 6C 6C 6F 2C 20 64 6D 70 73 74 6F 72 65 21  *Hello, dmpstore!*",
                    "00000010: 00 7F 80 20                                      *... *"};
  const LINES B2 = {"Variable BS+RT '" + SecondText + ":ShellTestB' DataSize = 0x1",
                    "00000000: 41                                               *A*"};
  const LINES A2 = {"Variable NV+BS+RT '" + SecondText + ":ShellTestA' DataSize = 0x10",
                    "00000000: 7E 7E 7E 7E 7E 7E 7E 7E 7E 7E 7E 7E 7E 7E 7E 7E  *~~~~~~~~~~~~~~~~*"};
  struct CASE {
    std::string Line;
    EFI_STATUS Status;
    LINES Out;
    std::string Error;
  };
  const std::string Usage = "dmpstore: usage: dmpstore [-guid GUID] [NAME]";
  // ShellTestA exists under both GUIDs, so the name alone gives two dumps and a GUID narrows it to
  // one. Options and GUIDs may be in any case and may follow the name, but variable names are
  // case-sensitive, as shelltesta shows.
  const CASE Cases[] = {
      {"dmpstore ShellTestB", EFI_SUCCESS, B2, ""},
      {"dmpstore ShellTestA", EFI_SUCCESS, Concat(A1, A2), ""},
      {"dmpstore -guid " + SecondText, EFI_SUCCESS, Concat(Long, Concat(B2, A2)), ""},
      {"DMPSTORE ShellTestA -GUID 1a2b3c4d-0002-4000-8000-000000000002", EFI_SUCCESS, A2, ""},
      {"dmpstore shelltesta", EFI_NOT_FOUND, {}, "dmpstore: no variable 'shelltesta'"},
      {"dmpstore -guid " + FirstText + " ShellTestB", EFI_NOT_FOUND, {}, "dmpstore: no variable 'ShellTestB'"},
      {"dmpstore -guid 1A2B3C4D-0003-4000-8000-000000000002", EFI_NOT_FOUND, {},
       "dmpstore: no variable with GUID 1A2B3C4D-0003-4000-8000-000000000002"},
      {"dmpstore -guid 1A2B3C4D-0003-4000-8000", EFI_INVALID_PARAMETER, {},
       "dmpstore: '1A2B3C4D-0003-4000-8000' is not a GUID"},
      {"dmpstore -guid", EFI_INVALID_PARAMETER, {}, Usage},
      {"dmpstore -guid " + FirstText + " -guid " + SecondText, EFI_INVALID_PARAMETER, {}, Usage},
      {"dmpstore ShellTestA ShellTestB", EFI_INVALID_PARAMETER, {}, Usage},
      {"dmpstore -all", EFI_INVALID_PARAMETER, {}, Usage},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(Shell(Case.Line), Case.Status) << Case.Line;
    EXPECT_EQ(Out(), Case.Out) << Case.Line;
    EXPECT_EQ(Err(), Case.Error.empty() ? LINES{} : LINES{Case.Error}) << Case.Line;
  }
  // Without a filter every variable is there, in the store's order.
  EXPECT_EQ(Shell("dmpstore"), EFI_SUCCESS);
  LINES All = Out();
  // A header that is missing gets the position All.size(). The last comparison below requires A2
  // to be less than that, and through the chain of "less than" all four must then have been found.
  // Positions are compared only with each other, since the store may hold further variables.
  auto Position = [&All](const std::string &Header) {
    return std::find(All.begin(), All.end(), Header) - All.begin();
  };
  EXPECT_LT(Position(Long[0]), Position(A1[0]));
  EXPECT_LT(Position(A1[0]), Position(B2[0]));
  EXPECT_LT(Position(B2[0]), Position(A2[0]));
  EXPECT_LT(Position(A2[0]), static_cast<std::ptrdiff_t>(All.size()));
}

TEST_F(ShellCommandsTest, StallKeepsThePlatformRunning) {
  BringUpConfigured();
  Peer->SendArpRequest(NIC_IP);
  EXPECT_TRUE(Peer->ArpHeard(ARP_REPLY).empty()) << "nothing ran yet";
  UINT64 Before = Now();
  EXPECT_EQ(Shell("stall 50000"), EFI_SUCCESS);
  // 50000 microseconds are 500000 units of 100 ns. The wait may be longer than asked but not
  // shorter.
  EXPECT_GE(Now() - Before, 500000U);
  EXPECT_EQ(Peer->ArpHeard(ARP_REPLY).size(), 1U) << "the link was polled while the shell waited";
  EXPECT_EQ(Out(), LINES{});
  EXPECT_EQ(Err(), LINES{});

  struct CASE {
    const char *Line;
    const char *Error;
  };
  // A number must be digits only: no sign, no trailing letter, and no blank, which the quotes
  // carry into the argument. The long row of nines is more than 64 bits can hold and must be
  // refused, not wrapped to some shorter wait.
  const CASE Cases[] = {
      {"stall", "stall: usage: stall MICROSECONDS"},
      {"stall 1 2", "stall: usage: stall MICROSECONDS"},
      {"stall abc", "stall: 'abc' is not a number of microseconds"},
      {"stall -5", "stall: '-5' is not a number of microseconds"},
      {"stall +5", "stall: '+5' is not a number of microseconds"},
      {"stall 12x", "stall: '12x' is not a number of microseconds"},
      {"stall \" 12\"", "stall: ' 12' is not a number of microseconds"},
      {"stall 99999999999999999999999", "stall: '99999999999999999999999' is not a number of microseconds"},
  };
  for (const CASE &Case : Cases) {
    Before = Now();
    EXPECT_EQ(Shell(Case.Line), EFI_INVALID_PARAMETER) << Case.Line;
    EXPECT_EQ(Err(), LINES{Case.Error}) << Case.Line;
    // The clock has not moved at all, so the line was refused before any waiting began.
    EXPECT_EQ(Now(), Before) << Case.Line;
  }
}

TEST_F(ShellCommandsTest, HelpListsEveryCommandWithItsSyntax) {
  // In the order help prints them. The check of "help ifconfig" picks its lines by position, so a
  // syntax added before those entries moves the range used there.
  const LINES Syntax = {"run NAME|PATH [ARGS...]",
                        "start NAME|PATH [OPTIONS]",
                        "boot [LOAD-OPTIONS]",
                        "fsN:",
                        "cd [PATH]",
                        "ifconfig -l [NAME]",
                        "ifconfig -s NAME dhcp",
                        "ifconfig -s NAME static IP MASK GATEWAY",
                        "ifconfig -s NAME dns IP...",
                        "ifconfig -r [NAME]",
                        "ping [-n COUNT] [-l SIZE] [-s SOURCE] TARGET",
                        "dmpstore [-guid GUID] [NAME]",
                        "stall MICROSECONDS",
                        "setup",
                        "setup NAME",
                        "help [COMMAND]",
                        "exit"};
  // A syntax, then blanks, then a few words of summary.
  auto Matches = [](const LINES &Printed, const LINES &Expected) {
    if (Printed.size() != Expected.size()) {
      return false;
    }
    for (size_t Index = 0; Index < Printed.size(); Index++) {
      const std::string &Line = Printed[Index];
      // The syntax must be followed by at least two blanks, so a line for "setup NAME" cannot pass
      // as "setup", and then by some text that is not blank. 79 characters is the limit that keeps
      // a line from filling an 80-column row.
      if (Line.compare(0, Expected[Index].size() + 2, Expected[Index] + "  ") != 0 ||
          Line.find_first_not_of(' ', Expected[Index].size()) == std::string::npos || Line.size() > 79) {
        return false;
      }
    }
    return true;
  };
  EXPECT_EQ(Shell("help"), EFI_SUCCESS);
  EXPECT_TRUE(Matches(Out(), Syntax)) << ::testing::PrintToString(Out());
  EXPECT_EQ(Shell("HELP IfConfig"), EFI_SUCCESS);
  // Positions 5 to 9 are the five forms of ifconfig: help for one command prints each of its
  // syntaxes and no other line.
  EXPECT_TRUE(Matches(Out(), LINES(Syntax.begin() + 5, Syntax.begin() + 10))) << ::testing::PrintToString(Out());
  EXPECT_EQ(Shell("help stall"), EFI_SUCCESS);
  EXPECT_TRUE(Matches(Out(), {"stall MICROSECONDS"}));

  EXPECT_EQ(Shell("help nothing"), EFI_NOT_FOUND);
  EXPECT_EQ(Err(), LINES{"help: 'nothing' is not a command"});
  EXPECT_EQ(Shell("help stall ping"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Shell("nothing at all"), EFI_NOT_FOUND);
  // Only the first word of the line is named; the arguments after it are not looked at.
  EXPECT_EQ(Err(), LINES{"Shell: 'nothing' is not a command (help lists them)"});
}

// uefi-host as a program: the variable file carries the configuration from one run to the next.
class ShellCommandsHostTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process ID and the test's name keep tests that run side by side out of each other's
    // directories. Clearing the path first removes what an interrupted run with the same ID may
    // have left, so a test starts without a variable file.
    Root = std::filesystem::temp_directory_path() /
           ("shell-commands-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Root);
    std::filesystem::create_directories(Root);
  }
  void TearDown() override { std::filesystem::remove_all(Root); }

  static std::string Quote(const std::string &Text) {
    std::string Result = "'";
    for (char Character : Text) {
      // Nothing is special inside single quotes except the quote itself, so that one closes the
      // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Shell lines with
      // blanks and dots thus arrive as one argument.
      Result += Character == '\'' ? std::string("'\\''") : std::string(1, Character);
    }
    return Result + "'";
  }

  // Runs uefi-host with Arguments; its exit status, and stdout and stderr in *Output and *Errors.
  int Host(const LINES &Arguments, LINES *Output, LINES *Errors) {
    std::string Command = Quote(UEFI_HOST);
    for (const std::string &Argument : Arguments) {
      Command += " " + Quote(Argument);
    }
    std::filesystem::path ErrorFile = Root / "stderr";
    // popen carries only stdout, so stderr goes to a file in Root. Input from /dev/null gives end
    // of file at once, so the program cannot sit waiting for a terminal.
    Command += " </dev/null 2>" + Quote(ErrorFile.string());
    FILE *Pipe = popen(Command.c_str(), "r");
    if (Pipe == nullptr) {
      ADD_FAILURE() << "cannot run " << Command;
      return -1;
    }
    std::string Text;
    char Buffer[4096];
    for (size_t Count; (Count = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0;) {
      Text.append(Buffer, Count);
    }
    // Called once fread has reached the end of the output. It waits for the command to finish, and
    // only then is the error file read, when nothing more will be written to it.
    int Status = pclose(Pipe);
    *Output = Lines(Text);
    std::ifstream Stream(ErrorFile);
    std::stringstream ErrorText;
    ErrorText << Stream.rdbuf();
    *Errors = Lines(ErrorText.str());
    // pclose returns a wait status, not an exit code. -1 stands for a command that did not exit
    // normally and cannot be mistaken for a real code, which lies between 0 and 255.
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }
  int Petrel(const LINES &Lines, LINES *Output, LINES *Errors) {
    // The variable file lies in Root, so the runs of one test share it while each test starts with
    // none. The MAC is fixed because the record is stored under it; with another one the next run
    // would not find its configuration.
    LINES Arguments = {"--clock", "manual", "--ram", "64M", "--vars", (Root / "vars").string(),
                       "--nic", "virtual,mac=02:00:00:00:00:01", "--driver", "Petrel"};
    // Each line is passed as a single argument after the options, and they run in the order given.
    Arguments.insert(Arguments.end(), Lines.begin(), Lines.end());
    return Host(Arguments, Output, Errors);
  }

  std::filesystem::path Root;
};

TEST_F(ShellCommandsHostTest, TheConfigurationSurvivesARestart) {
  LINES Output;
  LINES Errors;
  EXPECT_EQ(Petrel({SetStatic, "ifconfig -l eth0"}, &Output, &Errors), 0);
  // The set prints nothing, so the output of both lines is exactly the one listing.
  EXPECT_EQ(Output, Listed(StaticListing));
  EXPECT_EQ(Errors, LINES{});

  EXPECT_EQ(Petrel({"ifconfig -l eth0"}, &Output, &Errors), 0);
  EXPECT_EQ(Output, Listed(StaticListing)) << "the stored record was replayed at start-up";

  EXPECT_EQ(Petrel({"ifconfig -s eth0 dhcp"}, &Output, &Errors), 0);
  // A separate process again: it must find DHCP in the file, which shows that the switch back was
  // stored and the static items went with it.
  EXPECT_EQ(Petrel({"ifconfig -l eth0"}, &Output, &Errors), 0);
  EXPECT_EQ(Output, Listed({}));

  // The exit status is that of the last line: 100 plus the low byte of EFI_NOT_FOUND.
  EXPECT_EQ(Petrel({"ifconfig -l eth7"}, &Output, &Errors), 114);
  EXPECT_EQ(Errors, (LINES{"ifconfig: no interface 'eth7'", "uefi-host: Not Found"}));
}

TEST_F(ShellCommandsHostTest, HelpTextNamesTheCommands) {
  LINES Output;
  LINES Errors;
  EXPECT_EQ(Host({"--help"}, &Output, &Errors), 0);
  std::string Text;
  for (const std::string &Line : Output) {
    Text += Line + "\n";
  }
  for (const char *Syntax : {"ifconfig -l [NAME]", "ifconfig -s NAME dhcp", "ifconfig -s NAME static IP MASK GATEWAY",
                             "ifconfig -s NAME dns IP...", "ifconfig -r [NAME]",
                             "ping [-n COUNT] [-l SIZE] [-s SOURCE] TARGET", "dmpstore [-guid GUID] [NAME]",
                             "stall MICROSECONDS", "help [COMMAND]"}) {
    // Looks for the syntax anywhere in the joined text, so the layout and the summaries of the
    // program's help may change freely.
    EXPECT_NE(Text.find(Syntax), std::string::npos) << Syntax;
  }
}
