// The MTFTP4 driver over an in-memory UDP4 service: its binding and children, the checks of configurations,
// tokens and packets, and the transfer rules the datagrams show most directly (gaps in a window, fragments, the
// 16-bit block number wrapping, what a callback may do, the blocking calls).
#include "NetworkInternal.h"

#include <CoreFixture.h>
#include <FakeUdp4Service.h>
#include <Mtftp4TestRead.h>
#include <NetFrames.h>
#include <TftpPackets.h>
#include <Uefi/Protocol/Mtftp4.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace NetTest;

namespace {

constexpr IPV4 STATION = Ip(10, 0, 0, 2);
constexpr IPV4 SERVER = Ip(10, 0, 0, 1);
constexpr IPV4 MASK = Ip(255, 255, 255, 0);
constexpr IPV4 GATEWAY = Ip(10, 0, 0, 254);
// The port the fake server answers from. A TFTP server leaves the request port for one of its own,
// so acknowledgements and errors must go here and not to 69.
constexpr UINT16 SERVER_TID = 40000;
constexpr UINT64 TICK = 1000000; // 100 ms

class Mtftp4Test : public CoreFixture {
protected:
  // The order matters: the DPC protocol is there only once the drivers are installed, the driver
  // binding needs the handle of the fake UDP service, and Binding appears on that same handle only
  // after Start.
  void SetUp() override {
    CoreFixture::SetUp();
    EFI_STATUS Status = NetworkDriversInstall();
    // Another test in the same process may have left the drivers installed, so EFI_ALREADY_STARTED
    // is as good as success.
    ASSERT_TRUE(Status == EFI_SUCCESS || Status == EFI_ALREADY_STARTED);
    ASSERT_EQ(Bs->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dpc)), EFI_SUCCESS);
    Udp = std::make_unique<FakeUdp4Service>();
    // The driver alone, without the others that a UDP4 service would attract.
    ASSERT_EQ(gMtftp4DriverBinding.Supported(&gMtftp4DriverBinding, Udp->Handle(), nullptr), EFI_SUCCESS);
    ASSERT_EQ(gMtftp4DriverBinding.Start(&gMtftp4DriverBinding, Udp->Handle(), nullptr), EFI_SUCCESS);
    ASSERT_EQ(
        Bs->HandleProtocol(Udp->Handle(), &gEfiMtftp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding)),
        EFI_SUCCESS);
  }

  // The UDP service has to go before Reads. Its going aborts the transfers that are still open,
  // and the driver then writes status and size into tokens that live in Reads. Several tests end
  // with a transfer open and rely on this.
  void TearDown() override {
    if (HostedIsRunning()) {
      Udp.reset(); // as the UDP driver stopping: the service and its children go
      Reads.clear();
      NetworkDriversUninstall();
    }
    CoreFixture::TearDown();
  }

  // Handle is wanted only by tests that destroy the child later, since DestroyChild takes the
  // handle and not the protocol. A failure here is recorded but does not stop the calling test.
  EFI_MTFTP4_PROTOCOL *NewChild(EFI_HANDLE *Handle = nullptr) {
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    if (Handle != nullptr) {
      *Handle = Child;
    }
    EFI_MTFTP4_PROTOCOL *Mtftp = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Child, &gEfiMtftp4ProtocolGuid, reinterpret_cast<VOID **>(&Mtftp)), EFI_SUCCESS);
    return Mtftp;
  }

  // Three tries of one second each, so an unanswered request ends after about three seconds. The
  // fields left at zero mean no gateway, a local port of the driver's choice and server port 69.
  static EFI_MTFTP4_CONFIG_DATA StaticConfig() {
    EFI_MTFTP4_CONFIG_DATA Config = {};
    Config.StationIp = EfiIpOf(STATION);
    Config.SubnetMask = EfiIpOf(MASK);
    Config.ServerIp = EfiIpOf(SERVER);
    Config.TryCount = 3;
    Config.TimeoutValue = 1;
    return Config;
  }

  EFI_MTFTP4_PROTOCOL *ConfiguredChild(EFI_HANDLE *Handle = nullptr) {
    EFI_MTFTP4_PROTOCOL *Mtftp = NewChild(Handle);
    EFI_MTFTP4_CONFIG_DATA Config = StaticConfig();
    EXPECT_EQ(Mtftp->Configure(Mtftp, &Config), EFI_SUCCESS);
    return Mtftp;
  }

  // A read in event mode (without Event it blocks).
  MTFTP4_READ *NewRead(const TFTP_OPTIONS &Options = {}, size_t BufferSize = 65536, bool Check = false,
                       bool Event = true) {
    // The driver keeps the address of the token while the transfer runs. Holding each read by
    // pointer keeps that address valid when the vector grows, even if a callback calls NewRead in
    // the middle of a transfer.
    Reads.push_back(std::make_unique<MTFTP4_READ>());
    Reads.back()->Prepare(Options, BufferSize, Event, Check);
    return Reads.back().get();
  }

  // Gives the UDP child that was configured last, or null if none is. Look it up afresh for each
  // use: a Configure that fails or is given null leaves no configured child behind. With two
  // configured instances it reaches only the later one.
  FakeUdp4Service::CHILD *Wire() {
    auto Configured = Udp->ConfiguredChildren();
    return Configured.empty() ? nullptr : Configured.back();
  }

  // Delivers one datagram as if From and Port had sent it. Split cuts it into two fragments after
  // that many octets, and 0 leaves it whole.
  void Serve(const std::vector<UINT8> &Packet, UINT16 Port = SERVER_TID, IPV4 From = SERVER, size_t Split = 0) {
    ASSERT_TRUE(Udp->Deliver(Wire(), EfiIpOf(From), Port, Packet, Split));
    // Runs the DPCs that the delivery queued, so the checks after Serve already see the driver's
    // reaction. A test that uses Deliver or Fail directly has to do this itself.
    Dpc->DispatchDpc(Dpc);
  }

  std::vector<TFTP_VIEW> Sent() const {
    std::vector<TFTP_VIEW> Views;
    for (const auto &Datagram : Udp->Sent) {
      Views.push_back(ParseTftp(Datagram.Payload));
    }
    return Views;
  }
  // With nothing sent this is an empty view, so a check on the opcode fails instead of reading
  // past an empty list.
  TFTP_VIEW LastSent() const { return Udp->Sent.empty() ? TFTP_VIEW{} : ParseTftp(Udp->Sent.back().Payload); }

  // Moves the clock in steps of 100 ms, ten to a second. The product is cut to a whole number: 1.5
  // gives 15 steps, and anything below 0.1 gives none.
  void Seconds(double Count) {
    for (UINT64 Step = 0; Step < static_cast<UINT64>(Count * 10); Step++) {
      Advance(TICK);
    }
  }

  std::unique_ptr<FakeUdp4Service> Udp;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  // Owns the tokens and buffers of all reads until TearDown, whether or not their transfer has
  // ended.
  std::vector<std::unique_ptr<MTFTP4_READ>> Reads;
};

TEST_F(Mtftp4Test, TheServiceComesOnceAndGoesWithItsUdpService) {
  // SetUp has already started the driver on this handle, so a second offer has to be turned down.
  EXPECT_EQ(gMtftp4DriverBinding.Supported(&gMtftp4DriverBinding, Udp->Handle(), nullptr), EFI_ALREADY_STARTED);
  EFI_MTFTP4_PROTOCOL *Mtftp = ConfiguredChild();
  // The service's own UDP child, and one for the instance.
  EXPECT_EQ(Udp->ChildCount(), 2u);
  MTFTP4_READ *Read = NewRead();
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  // 512 octets fill a block of the default size, so the transfer stays open after this one and is
  // there to be aborted below.
  Serve(TftpData(1, TftpPattern(512)));
  EXPECT_EQ(LastSent().Opcode, TFTP_ACK);

  Udp->Remove();
  EXPECT_EQ(Read->Signals, 1u);
  EXPECT_EQ(Read->Token.Status, EFI_ABORTED);
  // An aborted read still reports how much had arrived: the one full block.
  EXPECT_EQ(Read->Token.BufferSize, 512u);
  TFTP_VIEW Last = LastSent();
  EXPECT_EQ(Last.Opcode, TFTP_ERROR);
  // The error goes to the port the server answered from, not to the one the request went to.
  EXPECT_EQ(Udp->Sent.back().ToPort, SERVER_TID);
  EXPECT_EQ(Udp->ChildCount(), 0u);
  EXPECT_EQ(Udp->Outstanding, 0u);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &gEfiMtftp4ServiceBindingProtocolGuid, nullptr, &Count, &Handles),
            EFI_NOT_FOUND);
  // Neither the service nor the child's protocol may survive on a handle, or a later caller would
  // find an interface with nothing behind it.
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &gEfiMtftp4ProtocolGuid, nullptr, &Count, &Handles), EFI_NOT_FOUND);
}

TEST_F(Mtftp4Test, DestroyingAChildAbortsItsTransferOnce) {
  EFI_HANDLE Child = nullptr;
  EFI_MTFTP4_PROTOCOL *Mtftp = ConfiguredChild(&Child);
  MTFTP4_READ *Read = NewRead();
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  Serve(TftpData(1, TftpPattern(512)));
  // One block has arrived, so the server's port is known and the abort can be reported to it, with
  // error code 0 (not defined).
  ASSERT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
  EXPECT_EQ(Read->Signals, 1u);
  EXPECT_EQ(Read->Token.Status, EFI_ABORTED);
  TFTP_VIEW Last = LastSent();
  EXPECT_EQ(Last.Opcode, TFTP_ERROR);
  EXPECT_EQ(Last.Number, 0);
  // What is left is the UDP child of the service itself. The one of the instance went with it.
  EXPECT_EQ(Udp->ChildCount(), 1u);
  // The handle is stale by now. It has to be recognised as no child of this service rather than
  // used again.
  EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_UNSUPPORTED);
  // Five seconds outlast the three tries of one second. A timer left running would signal the
  // token a second time in that span.
  Seconds(5);
  EXPECT_EQ(Read->Signals, 1u);
}

TEST_F(Mtftp4Test, ConfigureRefusesAddressesThatCannotWork) {
  struct CASE {
    const char *Name;
    bool Default;
    IPV4 Station, Mask, Server, Gateway;
  };
  const CASE Cases[] = {
      {"no station", false, 0, MASK, SERVER, 0},
      {"multicast station", false, Ip(224, 0, 0, 9), MASK, SERVER, 0},
      {"loopback station", false, Ip(127, 0, 0, 1), Ip(255, 0, 0, 0), SERVER, 0},
      {"station is the subnet broadcast", false, Ip(10, 0, 0, 255), MASK, SERVER, 0},
      {"station is the subnet", false, Ip(10, 0, 0, 0), MASK, SERVER, 0},
      {"mask with a hole", false, STATION, Ip(255, 0, 255, 0), SERVER, 0},
      {"no mask", false, STATION, 0, SERVER, 0},
      {"no server", false, STATION, MASK, 0, 0},
      {"broadcast server", false, STATION, MASK, Ip(255, 255, 255, 255), 0},
      {"server is the subnet broadcast", false, STATION, MASK, Ip(10, 0, 0, 255), 0},
      {"class E server", false, STATION, MASK, Ip(240, 0, 0, 1), 0},
      {"gateway off the subnet", false, STATION, MASK, SERVER, Ip(10, 0, 1, 1)},
      {"multicast gateway", false, STATION, MASK, SERVER, Ip(224, 1, 1, 1)},
      {"default address, no server", true, 0, 0, 0, 0},
      {"default address, multicast server", true, 0, 0, Ip(239, 1, 1, 1), 0},
  };
  // One instance serves all the cases, so a configuration wrongly accepted would also show in the
  // ReadFile that follows it.
  EFI_MTFTP4_PROTOCOL *Mtftp = NewChild();
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EFI_MTFTP4_CONFIG_DATA Config = {};
    Config.UseDefaultSetting = Case.Default;
    Config.StationIp = EfiIpOf(Case.Station);
    Config.SubnetMask = EfiIpOf(Case.Mask);
    Config.ServerIp = EfiIpOf(Case.Server);
    Config.GatewayIp = EfiIpOf(Case.Gateway);
    EXPECT_EQ(Mtftp->Configure(Mtftp, &Config), EFI_INVALID_PARAMETER);
    // A refused configuration must leave the instance unconfigured. ReadFile tells the two apart:
    // EFI_NOT_STARTED means that nothing was kept.
    MTFTP4_READ *Read = NewRead();
    EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_NOT_STARTED);
  }
  EXPECT_TRUE(Udp->Sent.empty());
  // With the default address the station fields are not looked at.
  EFI_MTFTP4_CONFIG_DATA Config = {};
  Config.UseDefaultSetting = TRUE;
  Config.StationIp = EfiIpOf(Ip(224, 0, 0, 9));
  // The server is in another network than the station addresses used here, and is accepted: with
  // the default address there is no configured subnet to hold it against.
  Config.ServerIp = EfiIpOf(Ip(192, 168, 50, 1));
  EXPECT_EQ(Mtftp->Configure(Mtftp, &Config), EFI_SUCCESS);
  EXPECT_EQ(Mtftp->Configure(nullptr, &Config), EFI_INVALID_PARAMETER);
}

TEST_F(Mtftp4Test, ConfigureSetsUpTheUdpChild) {
  EFI_MTFTP4_PROTOCOL *Mtftp = NewChild();
  EFI_MTFTP4_CONFIG_DATA Config = StaticConfig();
  Config.GatewayIp = EfiIpOf(GATEWAY);
  Config.LocalPort = 2000;
  ASSERT_EQ(Mtftp->Configure(Mtftp, &Config), EFI_SUCCESS);
  // From here on Wire() is dereferenced, so a missing child has to end the test.
  ASSERT_NE(Wire(), nullptr);
  EXPECT_FALSE(Wire()->Config.UseDefaultAddress);
  EXPECT_EQ(Wire()->Config.StationAddress.Addr[3], 2);
  EXPECT_EQ(Wire()->Config.SubnetMask.Addr[2], 255);
  EXPECT_EQ(Wire()->Port, 2000);
  // The gateway of the MTFTP configuration reaches UDP as a route, which is why it is looked for
  // among the child's gateways and not in its configuration.
  ASSERT_EQ(Wire()->Gateways.size(), 1u);
  EXPECT_EQ(Wire()->Gateways[0].Addr[3], 254);

  EFI_MTFTP4_MODE_DATA Mode = {};
  ASSERT_EQ(Mtftp->GetModeData(Mtftp, &Mode), EFI_SUCCESS);
  // GetModeData returns the configuration exactly as it was given, including the fields left at
  // zero.
  EXPECT_EQ(std::memcmp(&Mode.ConfigData, &Config, sizeof(Config)), 0);
  std::vector<std::string> Supported, Unsupported;
  // The member names are spelt this way in the UEFI header, so they cannot be corrected here.
  for (UINT8 Index = 0; Index < Mode.SupportedOptionCount; Index++) {
    Supported.emplace_back(reinterpret_cast<const char *>(Mode.SupportedOptoins[Index]));
  }
  for (UINT8 Index = 0; Index < Mode.UnsupportedOptionCount; Index++) {
    Unsupported.emplace_back(reinterpret_cast<const char *>(Mode.UnsupportedOptoins[Index]));
  }
  // The order is part of the check, because the vectors are compared element by element.
  EXPECT_EQ(Supported, (std::vector<std::string>{"blksize", "timeout", "tsize", "windowsize"}));
  EXPECT_EQ(Unsupported, (std::vector<std::string>{"multicast"}));
  EXPECT_EQ(Mtftp->GetModeData(Mtftp, nullptr), EFI_INVALID_PARAMETER);

  // The default address: no route, and the missing address reported and not kept.
  EFI_MTFTP4_CONFIG_DATA Default = {};
  Default.UseDefaultSetting = TRUE;
  Default.ServerIp = EfiIpOf(SERVER);
  Default.GatewayIp = EfiIpOf(GATEWAY);
  // A configured instance takes a new configuration without a Configure(nullptr) in between, as
  // long as no transfer is open.
  ASSERT_EQ(Mtftp->Configure(Mtftp, &Default), EFI_SUCCESS);
  EXPECT_TRUE(Wire()->Config.UseDefaultAddress);
  EXPECT_TRUE(Wire()->Gateways.empty());
  Udp->DefaultAddressStatus = EFI_NO_MAPPING;
  // The instance was working with this very configuration a moment ago. A failed attempt does not
  // fall back to it but leaves the instance unconfigured, as the mode data, ReadFile and Poll show
  // below.
  EXPECT_EQ(Mtftp->Configure(Mtftp, &Default), EFI_NO_MAPPING);
  EXPECT_EQ(Wire(), nullptr);
  ASSERT_EQ(Mtftp->GetModeData(Mtftp, &Mode), EFI_SUCCESS);
  EXPECT_FALSE(Mode.ConfigData.UseDefaultSetting);
  MTFTP4_READ *Read = NewRead();
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_NOT_STARTED);
  EXPECT_EQ(Mtftp->Poll(Mtftp), EFI_NOT_STARTED);
  // Put back so that the next failure can come only from the route.
  Udp->DefaultAddressStatus = EFI_SUCCESS;

  // A route UDP will not take fails the configuration.
  Udp->RoutesStatus = EFI_NO_MAPPING;
  EXPECT_EQ(Mtftp->Configure(Mtftp, &Config), EFI_NO_MAPPING);
  EXPECT_EQ(Wire(), nullptr);
}

TEST_F(Mtftp4Test, ConfigureWaitsForTheTransferAndNullEndsIt) {
  EFI_MTFTP4_PROTOCOL *Mtftp = ConfiguredChild();
  MTFTP4_READ *Read = NewRead();
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  EFI_MTFTP4_CONFIG_DATA Config = StaticConfig();
  // A transfer is open, so a new configuration is refused and the read goes on untouched. Only
  // null may end it.
  EXPECT_EQ(Mtftp->Configure(Mtftp, &Config), EFI_ACCESS_DENIED);
  EXPECT_EQ(Read->Signals, 0u);
  // Before the server answered there is nobody to tell.
  size_t SentBefore = Udp->Sent.size();
  ASSERT_EQ(Mtftp->Configure(Mtftp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Read->Signals, 1u);
  EXPECT_EQ(Read->Token.Status, EFI_ABORTED);
  // The request went out but no answer came, so the server's port for this transfer is unknown and
  // no error packet is sent. Compare DestroyingAChildAbortsItsTransferOnce, where a block had
  // arrived.
  EXPECT_EQ(Udp->Sent.size(), SentBefore);
  EXPECT_EQ(Wire(), nullptr);
  // A refusal on the spot does not signal the event: Signals is still 1 at the end of the test.
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_NOT_STARTED);
  ASSERT_EQ(Mtftp->Configure(Mtftp, &Config), EFI_SUCCESS);
  // Long enough for the old transfer's retries to run out, had its timer lived on into the new
  // configuration.
  Seconds(5);
  EXPECT_EQ(Read->Signals, 1u);
}

TEST_F(Mtftp4Test, ParseOptionsPointsIntoTheOack) {
  EFI_MTFTP4_PROTOCOL *Mtftp = NewChild();
  struct CASE {
    const char *Name;
    std::vector<UINT8> Packet;
    EFI_STATUS Status;
    TFTP_OPTIONS Options;
  };
  std::vector<UINT8> Cut = TftpOack({{"tsize", "5"}});
  // The value "10" runs up to the end of the packet with no zero after it. A parser looking for
  // the terminator without minding the length would read beyond the packet.
  Cut.insert(Cut.end(), {'b', 'l', 'k', 's', 'i', 'z', 'e', 0, '1', '0'});
  std::vector<UINT8> NoValue = TftpOack({{"tsize", "5"}});
  // Here the name is terminated, but the packet ends where the value should begin.
  NoValue.insert(NoValue.end(), {'b', 'l', 'k', 's', 'i', 'z', 'e', 0});
  std::vector<UINT8> EmptyName = TftpOack({{"tsize", "5"}, {"", "1"}});
  // Options holds what must be found even when the status is an error: the complete options before
  // the bad one are still returned. ParseOptions checks only the form, so an unknown name with an
  // empty value is accepted.
  const CASE Cases[] = {
      {"two options",
       TftpOack({{"blksize", "1024"}, {"tsize", "4000"}}),
       EFI_SUCCESS,
       {{"blksize", "1024"}, {"tsize", "4000"}}},
      {"any names and values", TftpOack({{"Foo", ""}}), EFI_SUCCESS, {{"Foo", ""}}},
      {"no options", TftpOack({}), EFI_NOT_FOUND, {}},
      {"a value without its terminator", Cut, EFI_PROTOCOL_ERROR, {{"tsize", "5"}}},
      {"a name without a value", NoValue, EFI_PROTOCOL_ERROR, {{"tsize", "5"}}},
      {"an empty name", EmptyName, EFI_PROTOCOL_ERROR, {{"tsize", "5"}}},
      {"not an OACK", TftpData(1, {1, 2, 3}), EFI_INVALID_PARAMETER, {}},
      {"one byte", {0}, EFI_INVALID_PARAMETER, {}},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A copy of its own, because the option strings found below point into it. It has to live as
    // long as List is used.
    std::vector<UINT8> Packet = Case.Packet;
    auto *Oack = reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet.data());
    // A value that no case expects, so a count left unwritten is noticed.
    UINT32 Count = 99;
    EFI_MTFTP4_OPTION *List = nullptr;
    EXPECT_EQ(Mtftp->ParseOptions(Mtftp, static_cast<UINT32>(Packet.size()), Oack, &Count, &List), Case.Status);
    // Has to stop the test on a mismatch, since the loop below indexes List up to Count.
    ASSERT_EQ(Count, Case.Options.size());
    TFTP_OPTIONS Found;
    for (UINT32 Index = 0; Index < Count; Index++) {
      // Names and values are not copied: both pointers must lie within the packet that was passed
      // in.
      EXPECT_GE(List[Index].OptionStr, Packet.data());
      EXPECT_LT(List[Index].ValueStr, Packet.data() + Packet.size());
      Found.emplace_back(reinterpret_cast<const char *>(List[Index].OptionStr),
                         reinterpret_cast<const char *>(List[Index].ValueStr));
    }
    EXPECT_EQ(Found, Case.Options);
    // The list exists exactly when there is something in it. After a protocol error with one good
    // option before it, the caller therefore has a list to free.
    EXPECT_EQ(List == nullptr, Count == 0);
    if (List != nullptr) {
      // One call frees everything, as the strings belong to the packet.
      Bs->FreePool(List);
    }
    // Without a list only the count comes back.
    Count = 99;
    EXPECT_EQ(Mtftp->ParseOptions(Mtftp, static_cast<UINT32>(Packet.size()), Oack, &Count, nullptr), Case.Status);
    EXPECT_EQ(Count, Case.Options.size());
  }
  std::vector<UINT8> Oack = TftpOack({{"tsize", "1"}});
  UINT32 Count = 0;
  auto *Packet = reinterpret_cast<EFI_MTFTP4_PACKET *>(Oack.data());
  // The packet is 10 octets long (2 for the opcode, 6 for "tsize" and 2 for "1", with their
  // zeros), so the length 8 in the next two calls is plausible and only the null pointer can be
  // the reason for refusal.
  EXPECT_EQ(Mtftp->ParseOptions(Mtftp, 0, Packet, &Count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mtftp->ParseOptions(Mtftp, 8, nullptr, &Count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mtftp->ParseOptions(Mtftp, 8, Packet, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Mtftp4Test, ReadFileRefusesTokensItCannotServe) {
  EFI_MTFTP4_PROTOCOL *Mtftp = ConfiguredChild();
  // The override data stands outside the table because the token holds only a pointer to it, and
  // the lambdas capture it by reference.
  EFI_MTFTP4_OVERRIDE_DATA BadServer = {};
  BadServer.ServerIp = EfiIpOf(Ip(224, 0, 0, 1));
  EFI_MTFTP4_OVERRIDE_DATA BadGateway = {};
  BadGateway.GatewayIp = EfiIpOf(Ip(10, 0, 9, 1));
  struct CASE {
    const char *Name;
    TFTP_OPTIONS Options;
    std::function<void(EFI_MTFTP4_TOKEN &)> Spoil;
    EFI_STATUS Status;
  };
  // Spoil damages a token that was good, and is null where the options alone are at fault. A bad
  // value of a known option gives EFI_INVALID_PARAMETER, an option the driver does not serve gives
  // EFI_UNSUPPORTED. BLKSIZE after blksize counts as the same option, because names are compared
  // without regard to case.
  const CASE Cases[] = {
      {"no file name", {}, [](EFI_MTFTP4_TOKEN &T) { T.Filename = nullptr; }, EFI_INVALID_PARAMETER},
      {"an empty file name",
       {},
       [](EFI_MTFTP4_TOKEN &T) { T.Filename = reinterpret_cast<UINT8 *>(const_cast<char *>("")); },
       EFI_INVALID_PARAMETER},
      {"neither buffer nor callback", {}, [](EFI_MTFTP4_TOKEN &T) { T.Buffer = nullptr; }, EFI_INVALID_PARAMETER},
      {"options without a list", {}, [](EFI_MTFTP4_TOKEN &T) { T.OptionCount = 1; }, EFI_INVALID_PARAMETER},
      {"an option without a value",
       {{"blksize", "512"}},
       [](EFI_MTFTP4_TOKEN &T) { T.OptionList[0].ValueStr = nullptr; },
       EFI_INVALID_PARAMETER},
      {"a block size that is no number", {{"blksize", "1k"}}, nullptr, EFI_INVALID_PARAMETER},
      {"a block size below 8", {{"blksize", "7"}}, nullptr, EFI_INVALID_PARAMETER},
      {"a block size above 65464", {{"blksize", "65465"}}, nullptr, EFI_INVALID_PARAMETER},
      {"a timeout of 0", {{"timeout", "0"}}, nullptr, EFI_INVALID_PARAMETER},
      {"a timeout above 255", {{"timeout", "256"}}, nullptr, EFI_INVALID_PARAMETER},
      {"a window of 0", {{"windowsize", "0"}}, nullptr, EFI_INVALID_PARAMETER},
      {"an option twice", {{"blksize", "512"}, {"BLKSIZE", "1024"}}, nullptr, EFI_INVALID_PARAMETER},
      {"multicast", {{"multicast", ""}}, nullptr, EFI_UNSUPPORTED},
      {"an option nobody knows", {{"rollover", "0"}}, nullptr, EFI_UNSUPPORTED},
      {"a multicast server", {}, [&](EFI_MTFTP4_TOKEN &T) { T.OverrideData = &BadServer; }, EFI_INVALID_PARAMETER},
      {"a gateway off the subnet",
       {},
       [&](EFI_MTFTP4_TOKEN &T) { T.OverrideData = &BadGateway; },
       EFI_INVALID_PARAMETER},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Each case starts from a fresh token, so the damage of one does not reach the next.
    MTFTP4_READ *Read = NewRead(Case.Options);
    if (Case.Spoil) {
      Case.Spoil(Read->Token);
    }
    EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), Case.Status);
  }
  // A request over 512 octets.
  MTFTP4_READ *Long = NewRead();
  // With the opcode (2), the name and its zero (601) and "octet" with its zero (6) the request
  // would take 609 octets.
  Long->File = std::string(600, 'x');
  // Set again because the assignment above may have moved the string's storage.
  Long->Token.Filename = reinterpret_cast<UINT8 *>(Long->File.data());
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Long->Token), EFI_INVALID_PARAMETER);
  // All refusals so far came before anything went out on the wire.
  EXPECT_TRUE(Udp->Sent.empty());
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mtftp->ReadFile(nullptr, &Long->Token), EFI_INVALID_PARAMETER);

  MTFTP4_READ *Read = NewRead();
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  // The same token again is EFI_ALREADY_STARTED, and this holds on another instance too, as the
  // next lines show. A different token on the busy instance is EFI_ACCESS_DENIED instead.
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_ALREADY_STARTED);
  EFI_MTFTP4_PROTOCOL *Other = ConfiguredChild();
  EXPECT_EQ(Other->ReadFile(Other, &Read->Token), EFI_ALREADY_STARTED);
  MTFTP4_READ *Second = NewRead();
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Second->Token), EFI_ACCESS_DENIED);
  // Writing and reading directories are not offered, and say so even while a transfer is open.
  EXPECT_EQ(Mtftp->WriteFile(Mtftp, &Second->Token), EFI_UNSUPPORTED);
  EXPECT_EQ(Mtftp->ReadDirectory(Mtftp, &Second->Token), EFI_UNSUPPORTED);
  // Only the one accepted read has sent a request.
  EXPECT_EQ(Udp->Sent.size(), 1u);
}

TEST_F(Mtftp4Test, EachTransferAsksFromAFreshPort) {
  EFI_MTFTP4_PROTOCOL *Mtftp = ConfiguredChild();
  // The unusual spelling is deliberate: the request has to carry the names as the caller wrote
  // them, in the caller's order.
  MTFTP4_READ *First = NewRead({{"BlkSize", "1024"}, {"tsize", "0"}});
  First->Token.ModeStr = reinterpret_cast<UINT8 *>(const_cast<char *>("netascii"));
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &First->Token), EFI_SUCCESS);
  ASSERT_EQ(Udp->Sent.size(), 1u);
  // The opcode 1 for a read request, high octet first. The file name, the mode and the option
  // pairs follow, each closed by a zero.
  std::vector<UINT8> Expected = {0, 1};
  for (const char *Field : {"boot.img", "netascii", "BlkSize", "1024", "tsize", "0"}) {
    TftpPutText(Expected, Field);
  }
  EXPECT_EQ(Udp->Sent[0].Payload, Expected);
  EXPECT_EQ(Udp->Sent[0].ToPort, 69);
  EXPECT_EQ(Udp->Sent[0].To.Addr[3], 1);
  Serve(TftpError(1, "File not found"));
  // An error packet from the server ends the read, and its code is not the token's status: that is
  // EFI_TFTP_ERROR.
  EXPECT_EQ(First->Token.Status, EFI_TFTP_ERROR);

  // Applies to this one transfer. It replaces the configured server and port, while the fields at
  // zero leave the configuration's values in force.
  EFI_MTFTP4_OVERRIDE_DATA Override = {};
  Override.ServerIp = EfiIpOf(Ip(10, 0, 0, 7));
  Override.ServerPort = 1069;
  MTFTP4_READ *Second = NewRead();
  Second->Token.OverrideData = &Override;
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Second->Token), EFI_SUCCESS);
  ASSERT_EQ(Udp->Sent.size(), 2u);
  TFTP_VIEW Request = ParseTftp(Udp->Sent[1].Payload);
  // A token without a mode string asks for octet.
  EXPECT_EQ(Request.Mode, "octet");
  EXPECT_TRUE(Request.Options.empty());
  EXPECT_EQ(Udp->Sent[1].ToPort, 1069);
  EXPECT_EQ(Udp->Sent[1].To.Addr[3], 7);
  // With a new local port, late datagrams of the first transfer cannot be taken for answers to the
  // second.
  EXPECT_NE(Udp->Sent[1].FromPort, Udp->Sent[0].FromPort);
  // The configured server is a stranger to this transfer.
  Serve(TftpData(1, {1}), SERVER_TID, SERVER);
  EXPECT_EQ(LastSent().Opcode, TFTP_ERROR);
  // Error 5 is the unknown transfer ID. The port is the same as in the accepted packet below, so
  // it is the address alone that makes this sender a stranger, and the transfer survives it.
  EXPECT_EQ(LastSent().Number, 5);
  // A single octet is less than a full block, so this first block is also the last.
  Serve(TftpData(1, {1}), SERVER_TID, Ip(10, 0, 0, 7));
  EXPECT_EQ(Second->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Second->Token.BufferSize, 1u);
}

TEST_F(Mtftp4Test, TimeoutsAndPortsComeFromTheConfigurationTheTokenAndTheOack) {
  EFI_MTFTP4_PROTOCOL *Mtftp = NewChild();
  EFI_MTFTP4_CONFIG_DATA Config = StaticConfig();
  Config.InitialServerPort = 6969;
  Config.TimeoutValue = 1;
  Config.TryCount = 2;
  ASSERT_EQ(Mtftp->Configure(Mtftp, &Config), EFI_SUCCESS);
  // Counts requests only, so that acknowledgements and errors do not blur the number of tries.
  auto Requests = [&] {
    size_t Count = 0;
    for (const auto &Datagram : Udp->Sent) {
      Count += ParseTftp(Datagram.Payload).Opcode == TFTP_RRQ ? 1 : 0;
    }
    return Count;
  };
  // The configuration's: a second per try, two tries.
  MTFTP4_READ *Read = NewRead();
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  EXPECT_EQ(Udp->Sent.back().ToPort, 6969);
  // Requests go out at 0 and 1 second, and the second try runs out at 2. The checks at 1.5 and 2.5
  // seconds keep half a second away from these moments.
  Seconds(1.5);
  EXPECT_EQ(Requests(), 2u);
  Seconds(1);
  EXPECT_EQ(Read->Signals, 1u);
  EXPECT_EQ(Read->Token.Status, EFI_TIMEOUT);
  EXPECT_EQ(Requests(), 2u);

  // The token's: three seconds, three tries.
  EFI_MTFTP4_OVERRIDE_DATA Override = {};
  Override.TimeoutValue = 3;
  Override.TryCount = 3;
  Read = NewRead();
  Read->Token.OverrideData = &Override;
  // Cleared so that the count starts at zero for this transfer.
  Udp->Sent.clear();
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  // Now the requests fall at 0, 3 and 6 seconds and the timeout at 9. The checks look at 2.5, 3.5
  // and 9.5 seconds.
  Seconds(2.5);
  EXPECT_EQ(Requests(), 1u);
  Seconds(1);
  EXPECT_EQ(Requests(), 2u);
  Seconds(6);
  EXPECT_EQ(Requests(), 3u);
  EXPECT_EQ(Read->Token.Status, EFI_TIMEOUT);

  // The OACK's: the server's four seconds replace the configured one.
  Read = NewRead({{"timeout", "4"}});
  Udp->Sent.clear();
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  Serve(TftpOack({{"timeout", "4"}}));
  ASSERT_EQ(LastSent().Opcode, TFTP_ACK);
  Seconds(3.5);
  // The request and the acknowledgement of the OACK. With the configured second the
  // acknowledgement would have been repeated three seconds in a row or the read given up.
  EXPECT_EQ(Udp->Sent.size(), 2u);
  Seconds(1);
  // At 4.5 seconds the new timeout has passed once. What is repeated is the acknowledgement 0, not
  // the request, since the server has already answered.
  EXPECT_EQ(Udp->Sent.size(), 3u);
  EXPECT_EQ(LastSent().Opcode, TFTP_ACK);
  EXPECT_EQ(LastSent().Number, 0);
  EXPECT_EQ(Read->Signals, 0u);
}

TEST_F(Mtftp4Test, DatagramsInFragmentsArriveWhole) {
  EFI_MTFTP4_PROTOCOL *Mtftp = ConfiguredChild();
  std::vector<UINT8> File = TftpPattern(700, 3);
  // With a callback the packet has to be handed over in one piece, without one the data can go
  // straight to the buffer. Both ways have to cope with fragments.
  for (bool Check : {false, true}) {
    SCOPED_TRACE(Check ? "with CheckPacket" : "into the buffer alone");
    // The buffer is larger than the file of 700 octets, which leaves room to see a write past its
    // end.
    MTFTP4_READ *Read = NewRead({}, 1024, Check);
    ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
    // The first split inside the header, the second inside the data.
    Serve(TftpData(1, std::vector<UINT8>(File.begin(), File.begin() + 512)), SERVER_TID, SERVER, 3);
    // The remaining 188 octets make a short block, which ends the transfer.
    Serve(TftpData(2, std::vector<UINT8>(File.begin() + 512, File.end())), SERVER_TID, SERVER, 100);
    EXPECT_EQ(Read->Token.Status, EFI_SUCCESS);
    ASSERT_EQ(Read->Token.BufferSize, File.size());
    EXPECT_TRUE(std::equal(File.begin(), File.end(), Read->Buffer.begin()));
    // 0xEE is what the buffer held before the read. The octet right after the file must still have
    // it.
    EXPECT_EQ(Read->Buffer[File.size()], 0xEE);
    if (Check) {
      ASSERT_EQ(Read->Checked.size(), 2u);
      EXPECT_EQ(Read->Checked[0], TftpData(1, std::vector<UINT8>(File.begin(), File.begin() + 512)));
      // The callback sees the header as well: 4 octets, then the 188 of data.
      EXPECT_EQ(Read->Checked[1].size(), 4 + 188u);
    }
  }
  // No received datagram may be kept back, whole or in fragments, once both reads are over.
  EXPECT_EQ(Udp->Outstanding, 0u);
}

TEST_F(Mtftp4Test, AnOackThatBreaksTheRulesIsRefused) {
  std::vector<UINT8> Unterminated = TftpOack({});
  Unterminated.insert(Unterminated.end(), {'b', 'l', 'k', 's', 'i', 'z', 'e', 0, '5', '1', '2'});
  struct CASE {
    const char *Name;
    TFTP_OPTIONS Asked;
    std::vector<UINT8> Oack;
  };
  // An OACK may name only options that were asked for, each once. Block size and window may be
  // lowered but not raised, and a value has to be plain digits, so "+512" fails.
  // 18446744073709551616 is 2 to the power of 64, one more than 64 bits can hold.
  const CASE Cases[] = {
      {"options nobody asked for", {}, TftpOack({{"blksize", "512"}})},
      {"an option not asked for", {{"blksize", "1024"}}, TftpOack({{"tsize", "100"}})},
      {"an unknown option", {{"blksize", "1024"}}, TftpOack({{"blksize", "1024"}, {"foo", "1"}})},
      {"a larger block", {{"blksize", "1024"}}, TftpOack({{"blksize", "2048"}})},
      {"a block below 8", {{"blksize", "1024"}}, TftpOack({{"blksize", "7"}})},
      {"a block that is no number", {{"blksize", "1024"}}, TftpOack({{"blksize", "+512"}})},
      {"an empty value", {{"blksize", "1024"}}, TftpOack({{"blksize", ""}})},
      {"a window of 0", {{"windowsize", "4"}}, TftpOack({{"windowsize", "0"}})},
      {"a larger window", {{"windowsize", "4"}}, TftpOack({{"windowsize", "8"}})},
      {"a timeout of 0", {{"timeout", "2"}}, TftpOack({{"timeout", "0"}})},
      {"a size past 64 bits", {{"tsize", "0"}}, TftpOack({{"tsize", "18446744073709551616"}})},
      {"an option twice", {{"blksize", "1024"}}, TftpOack({{"blksize", "1024"}, {"blksize", "1024"}})},
      {"a value without its terminator", {{"blksize", "1024"}}, Unterminated},
  };
  EFI_MTFTP4_PROTOCOL *Mtftp = ConfiguredChild();
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // CheckPacket is set only to show that it is not called: a refused OACK must not reach the
    // caller's code.
    MTFTP4_READ *Read = NewRead(Case.Asked, 65536, true);
    ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
    Serve(Case.Oack);
    EXPECT_EQ(Read->Signals, 1u);
    EXPECT_EQ(Read->Token.Status, EFI_TFTP_ERROR);
    EXPECT_TRUE(Read->Checked.empty());
    TFTP_VIEW Last = LastSent();
    EXPECT_EQ(Last.Opcode, TFTP_ERROR);
    // Error 8 is the one for a failed option negotiation.
    EXPECT_EQ(Last.Number, 8);
    EXPECT_EQ(Udp->Sent.back().ToPort, SERVER_TID);

    // GetInfo hands the packet over as an unexpected one.
    MTFTP4_OPTIONS Asked(Case.Asked);
    // GetInfo blocks, so Serve would come too late. The answer is queued at the moment the request
    // goes out. Only the request is answered, otherwise the driver's error packet would draw
    // another OACK.
    Udp->OnTransmit = [&](const FakeUdp4Service::SENT &Sent) {
      if (ParseTftp(Sent.Payload).Opcode == TFTP_RRQ) {
        Udp->Queue(Sent.Child, EfiIpOf(SERVER), SERVER_TID, Case.Oack);
      }
    };
    UINT32 Length = 0;
    EFI_MTFTP4_PACKET *Packet = nullptr;
    EXPECT_EQ(Mtftp->GetInfo(Mtftp, nullptr, reinterpret_cast<UINT8 *>(const_cast<char *>("f")), nullptr,
                             static_cast<UINT8>(Asked.Count()), Asked.Data(), &Length, &Packet),
              EFI_PROTOCOL_ERROR);
    ASSERT_NE(Packet, nullptr);
    // Although GetInfo fails, the caller gets the packet octet for octet and has to free it.
    EXPECT_EQ(std::vector<UINT8>(reinterpret_cast<UINT8 *>(Packet), reinterpret_cast<UINT8 *>(Packet) + Length),
              Case.Oack);
    Bs->FreePool(Packet);
    EXPECT_EQ(LastSent().Number, 8);
    // The hook refers to variables of this round of the loop. If left in place it would also
    // answer the next case's ReadFile by itself.
    Udp->OnTransmit = nullptr;
  }
}

TEST_F(Mtftp4Test, APacketWithoutSenseFromTheServerEndsTheTransfer) {
  // No block size was negotiated, so 512 holds and this block is one octet too long.
  std::vector<UINT8> Bulky = TftpData(1, std::vector<UINT8>(513, 1));
  const std::vector<std::pair<const char *, std::vector<UINT8>>> Cases = {
      {"no opcode", {0}},
      {"nothing", {}},
      {"a block number cut short", {0, 3, 0}},
      {"an acknowledgement", TftpAck(1)},
      {"a read request", {0, 1, 'a', 0, 'o', 'c', 't', 'e', 't', 0}},
      {"an unknown opcode", {0, 42, 0, 1}},
      {"a block larger than agreed", Bulky},
  };
  EFI_MTFTP4_PROTOCOL *Mtftp = ConfiguredChild();
  for (const auto &[Name, Packet] : Cases) {
    SCOPED_TRACE(Name);
    MTFTP4_READ *Read = NewRead();
    ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
    // This is the first answer to the request. It comes from the server's address, so it counts as
    // the server's and ends the transfer.
    Serve(Packet);
    EXPECT_EQ(Read->Signals, 1u);
    EXPECT_EQ(Read->Token.Status, EFI_TFTP_ERROR);
    EXPECT_EQ(LastSent().Opcode, TFTP_ERROR);
    // Error 4 is the illegal operation, as distinct from 8 for a bad OACK and 5 for a stranger.
    EXPECT_EQ(LastSent().Number, 4);
  }
  // Garbage from a stranger is only turned away.
  MTFTP4_READ *Read = NewRead();
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  // The first block ties the transfer to SERVER_TID. From then on another port of the same host is
  // a stranger.
  Serve(TftpData(1, std::vector<UINT8>(512, 1)));
  Serve({0}, SERVER_TID + 1);
  EXPECT_EQ(LastSent().Number, 5);
  EXPECT_EQ(Udp->Sent.back().ToPort, SERVER_TID + 1);
  size_t SentBefore = Udp->Sent.size();
  // An error packet is never answered with another one, or two hosts could go on sending errors to
  // each other.
  Serve(TftpError(0, "whatever"), SERVER_TID + 1);
  EXPECT_EQ(Udp->Sent.size(), SentBefore);
  EXPECT_EQ(Read->Signals, 0u);
}

TEST_F(Mtftp4Test, AGapInTheWindowIsAcknowledgedOnce) {
  EFI_MTFTP4_PROTOCOL *Mtftp = ConfiguredChild();
  // Asks for a window of 8, but the OACK below grants 4, and it is the granted value that decides
  // when an acknowledgement is due.
  MTFTP4_READ *Read = NewRead({{"windowsize", "8"}, {"blksize", "16"}}, 1024);
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  Serve(TftpOack({{"windowsize", "4"}, {"blksize", "16"}}));
  EXPECT_EQ(LastSent().Opcode, TFTP_ACK);
  EXPECT_EQ(LastSent().Number, 0);
  // 101 octets: six full blocks of 16 and a seventh of 5.
  std::vector<UINT8> File = TftpPattern(16 * 6 + 5, 9);
  // Block numbers start at 1, so block 7 begins at octet 96 and ends at 101 instead of 112.
  auto Block = [&](UINT16 Number) {
    size_t Start = (Number - 1) * 16u;
    size_t End = std::min(File.size(), Start + 16);
    return TftpData(Number,
                    std::vector<UINT8>(File.begin() + static_cast<long>(Start), File.begin() + static_cast<long>(End)));
  };
  // The count before the first block. Blocks 1 and 2 add nothing to it, because the window of four
  // is not full.
  size_t Acks = Udp->Sent.size();
  Serve(Block(1));
  Serve(Block(2));
  Serve(Block(4)); // 3 is lost
  ASSERT_EQ(Udp->Sent.size(), Acks + 1);
  // The gap is reported at once with the last block that arrived in order, which tells the server
  // where to go on.
  EXPECT_EQ(LastSent().Number, 2);
  Serve(Block(5));
  Serve(Block(2)); // old
  // Neither the next block beyond the gap nor a repeated one draws a second acknowledgement. Each
  // would make the server send the window again.
  EXPECT_EQ(Udp->Sent.size(), Acks + 1);
  // The server goes back to 3: a full window later comes one acknowledgement.
  for (UINT16 Number : {3, 4, 5}) {
    Serve(Block(Number));
  }
  // The window is counted anew from the acknowledged block 2, so it holds 3 to 6 and is not yet
  // full at 5.
  EXPECT_EQ(Udp->Sent.size(), Acks + 1);
  Serve(Block(6));
  ASSERT_EQ(Udp->Sent.size(), Acks + 2);
  EXPECT_EQ(LastSent().Number, 6);
  Serve(Block(7));
  // A short block is acknowledged at once, though it is only the first of its window.
  EXPECT_EQ(LastSent().Number, 7);
  EXPECT_EQ(Read->Token.Status, EFI_SUCCESS);
  ASSERT_EQ(Read->Token.BufferSize, File.size());
  EXPECT_TRUE(std::equal(File.begin(), File.end(), Read->Buffer.begin()));
}

TEST_F(Mtftp4Test, BlockNumbersWrapToZeroAfter65535) {
  EFI_MTFTP4_PROTOCOL *Mtftp = ConfiguredChild();
  constexpr size_t BLOCKS = 65536 + 3; // the last one short
  // 65538 full blocks of 8 octets and one of 2, which is 524306 octets. The smallest block size
  // keeps the file small for so many blocks.
  std::vector<UINT8> File = TftpPattern((BLOCKS - 1) * 8 + 2, 5);
  // The buffer has exactly the size of the file, so an offset computed wrongly after the wrap
  // would not fit or would overwrite the beginning.
  MTFTP4_READ *Read = NewRead({{"blksize", "8"}}, File.size());
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  Serve(TftpOack({{"blksize", "8"}}));
  for (size_t Index = 0; Index < BLOCKS; Index++) {
    size_t Start = Index * 8;
    std::vector<UINT8> Data(File.begin() + static_cast<long>(Start),
                            File.begin() + static_cast<long>(std::min(File.size(), Start + 8)));
    // The cast does the wrapping on the server's side: index 65534 gives 65535, index 65535 gives
    // 0 and the last index, 65538, gives 3.
    Serve(TftpData(static_cast<UINT16>(Index + 1), Data));
  }
  EXPECT_EQ(Read->Token.Status, EFI_SUCCESS);
  ASSERT_EQ(Read->Token.BufferSize, File.size());
  EXPECT_TRUE(Read->Buffer == File);
  // ACK 0 for the OACK, then every block, wrapping: ..., 65535, 0, 1, 2, 3.
  ASSERT_EQ(Udp->Sent.size(), 1 + 1 + BLOCKS);
  // Index 0 is the request and index 1 the acknowledgement of the OACK, so block n is acknowledged
  // at index n + 1.
  EXPECT_EQ(ParseTftp(Udp->Sent[65536].Payload).Number, 65535);
  EXPECT_EQ(ParseTftp(Udp->Sent[65537].Payload).Number, 0);
  EXPECT_EQ(ParseTftp(Udp->Sent.back().Payload).Number, 3);
}

TEST_F(Mtftp4Test, ACallbackCannotPullTheInstanceAwayButMayPoll) {
  EFI_HANDLE Child = nullptr;
  EFI_MTFTP4_PROTOCOL *Mtftp = ConfiguredChild(&Child);
  MTFTP4_READ *Read = NewRead({}, 2048, true);
  std::vector<EFI_STATUS> Inside;
  // Runs inside the driver's handling of block 1. Whatever would free or restart the instance has
  // to be refused here, since the driver goes on using it when the callback returns.
  Read->OnCheck = [&](EFI_MTFTP4_PROTOCOL *This, const std::vector<UINT8> &Packet) {
    if (ParseTftp(Packet).Number == 1) {
      EFI_MTFTP4_CONFIG_DATA Config = StaticConfig();
      Inside.push_back(Binding->DestroyChild(Binding, Child));
      Inside.push_back(This->Configure(This, nullptr));
      Inside.push_back(This->Configure(This, &Config));
      MTFTP4_READ *Other = NewRead();
      Inside.push_back(This->ReadFile(This, &Other->Token));
      // The next block waits until this one is in.
      Inside.push_back(This->Poll(This));
    }
    return EFI_SUCCESS;
  };
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  // Block 2 is queued before block 1 is delivered, so the Poll inside the callback finds it
  // waiting.
  Udp->Queue(Wire(), EfiIpOf(SERVER), SERVER_TID, TftpData(2, {7, 7}));
  Serve(TftpData(1, std::vector<UINT8>(512, 3)));
  // In the order of the calls: DestroyChild, Configure with null, Configure with data and a second
  // ReadFile are refused, and only Poll succeeds.
  EXPECT_EQ(Inside, (std::vector<EFI_STATUS>{EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED,
                                             EFI_SUCCESS}));
  EXPECT_EQ(Read->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Read->Token.BufferSize, 514u);
  // The last octet of block 1 and the first of block 2: the nested Poll has not changed the order
  // in the buffer.
  EXPECT_EQ(Read->Buffer[511], 3);
  EXPECT_EQ(Read->Buffer[512], 7);
  std::vector<UINT16> Acks;
  for (const TFTP_VIEW &View : Sent()) {
    if (View.Opcode == TFTP_ACK) {
      Acks.push_back(View.Number);
    }
  }
  // One acknowledgement for each block, in order. Had block 2 been handled inside the callback, it
  // would have looked like a gap.
  EXPECT_EQ(Acks, (std::vector<UINT16>{1, 2}));
  // The refusal was for the time of the callback only. The same call succeeds once the transfer is
  // over.
  EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
}

TEST_F(Mtftp4Test, AnIcmpErrorCountsOnlyBeforeTheServerAnswers) {
  constexpr EFI_STATUS PORT_UNREACHABLE = EFIERR(103);
  EFI_MTFTP4_PROTOCOL *Mtftp = ConfiguredChild();
  MTFTP4_READ *Read = NewRead();
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  // No answer has come yet, so the error says that nobody listens on the request port. The read
  // ends at once with UDP's own status instead of waiting for the tries to run out.
  ASSERT_TRUE(Udp->Fail(Wire(), PORT_UNREACHABLE));
  Dpc->DispatchDpc(Dpc);
  EXPECT_EQ(Read->Signals, 1u);
  EXPECT_EQ(Read->Token.Status, PORT_UNREACHABLE);

  MTFTP4_READ *Second = NewRead();
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Second->Token), EFI_SUCCESS);
  Serve(TftpData(1, std::vector<UINT8>(512, 1)));
  // The server has already answered, so the same error is passed over. The driver also has to go
  // on receiving after it, or the next block would not arrive.
  ASSERT_TRUE(Udp->Fail(Wire(), PORT_UNREACHABLE));
  Dpc->DispatchDpc(Dpc);
  // The file is exactly one block long, so an empty block is needed to mark its end.
  Serve(TftpData(2, {}));
  EXPECT_EQ(Second->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Second->Token.BufferSize, 512u);
}

// A server inside the fake: it answers the request and each acknowledgement with what Answer says.
struct SCRIPTED_SERVER {
  FakeUdp4Service *Udp;
  // Returns the packets to send back, and none for silence. It is looked up at each datagram, so a
  // test may replace it after Attach.
  std::function<std::vector<std::vector<UINT8>>(const TFTP_VIEW &)> Answer;
  // The hook keeps a pointer to this object. It must therefore not be moved after Attach, and
  // OnTransmit has to be cleared before it goes away.
  void Attach() {
    Udp->OnTransmit = [this](const FakeUdp4Service::SENT &Sent) {
      for (const auto &Packet : Answer(ParseTftp(Sent.Payload))) {
        Udp->Queue(Sent.Child, EfiIpOf(SERVER), SERVER_TID, Packet);
      }
    };
  }
};

TEST_F(Mtftp4Test, BlockingCallsRunToTheEnd) {
  EFI_MTFTP4_PROTOCOL *Mtftp = ConfiguredChild();
  std::vector<UINT8> File = TftpPattern(3000, 11);
  SCRIPTED_SERVER Server{
      Udp.get(), [&](const TFTP_VIEW &Packet) -> std::vector<std::vector<UINT8>> {
        // A request is answered with block 1, the acknowledgement of block n with block n + 1.
        size_t Next = Packet.Opcode == TFTP_RRQ ? 1 : Packet.Number + 1u;
        // 3000 octets are five full blocks and a sixth of 440. After acknowledgement 6, Next is 7
        // and 3072 is past the end, so the server falls silent. The comparison is strict so that a
        // file of a whole number of blocks would still get its empty last one. Errors are left out
        // because their code would be read as a block number.
        if (Packet.Opcode == TFTP_ERROR || (Next - 1) * 512 > File.size()) {
          return {};
        }
        size_t Start = (Next - 1) * 512;
        size_t End = std::min(File.size(), Start + 512);
        return {TftpData(static_cast<UINT16>(Next), std::vector<UINT8>(File.begin() + static_cast<long>(Start),
                                                                       File.begin() + static_cast<long>(End)))};
      }};
  Server.Attach();
  // The last argument leaves out the event, so ReadFile returns only when the transfer is over.
  // The hook has to be in place before the call.
  MTFTP4_READ *Read = NewRead({}, 4096, false, false);
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  EXPECT_EQ(Read->Token.Status, EFI_SUCCESS);
  ASSERT_EQ(Read->Token.BufferSize, File.size());
  EXPECT_TRUE(std::equal(File.begin(), File.end(), Read->Buffer.begin()));

  // GetInfo: the first block answers a server that ignores options; the transfer is then called off.
  MTFTP4_OPTIONS Asked(TFTP_OPTIONS{{"tsize", "0"}});
  UINT32 Length = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  ASSERT_EQ(Mtftp->GetInfo(Mtftp, nullptr, reinterpret_cast<UINT8 *>(const_cast<char *>("f")), nullptr, 1, Asked.Data(),
                           &Length, &Packet),
            EFI_SUCCESS);
  ASSERT_NE(Packet, nullptr);
  EXPECT_EQ(std::vector<UINT8>(reinterpret_cast<UINT8 *>(Packet), reinterpret_cast<UINT8 *>(Packet) + Length),
            TftpData(1, std::vector<UINT8>(File.begin(), File.begin() + 512)));
  Bs->FreePool(Packet);
  EXPECT_EQ(LastSent().Opcode, TFTP_ERROR);
  // Calling off the transfer is no fault of the server, so the code is 0.
  EXPECT_EQ(LastSent().Number, 0);

  // Nobody answers: every try goes, then the timeout.
  Server.Answer = [](const TFTP_VIEW &) { return std::vector<std::vector<UINT8>>{}; };
  size_t Before = Udp->Sent.size();
  UINT64 Start = Now();
  EXPECT_EQ(Mtftp->GetInfo(Mtftp, nullptr, reinterpret_cast<UINT8 *>(const_cast<char *>("f")), nullptr, 1, Asked.Data(),
                           &Length, &Packet),
            EFI_TIMEOUT);
  // Packet still held the address freed above, so this shows that a failed GetInfo clears its
  // outputs.
  EXPECT_EQ(Packet, nullptr);
  EXPECT_EQ(Length, 0u);
  // The three requests of the configured tries. No error packet follows, as no server port became
  // known.
  EXPECT_EQ(Udp->Sent.size(), Before + 3);
  // Three tries of one second, with the clock counting in units of 100 ns.
  EXPECT_GE(Now() - Start, 3 * 10000000ull);
  // Server is a local variable, while the fake lives until TearDown. A datagram sent later must
  // not reach the hook.
  Udp->OnTransmit = nullptr;
}

} // namespace
