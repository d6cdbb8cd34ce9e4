// Downloading a file named by a network controller's path, an IPv4 node and a file path: which paths go to the
// download, the DHCP and TFTP conversation with the controller's services, the progress on the console, the pages
// handed back and what every failure says and leaves behind.
#include "BdsTftpFixture.h"

#include <Library/DevicePathLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

constexpr const char16_t *NIC_PATH = u"VenHw(5A1C3E7F-2B4D-4C6E-9F80-A1B2C3D4E5F6)/MAC(020000000001,0x1)";
constexpr const char16_t *BARE_NIC_PATH = u"VenHw(5A1C3E7F-2B4D-4C6E-9F80-A1B2C3D4E5F7)/MAC(020000000002,0x1)";
constexpr const char16_t *DHCP_NODE = u"IPv4(192.168.10.2,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)";
constexpr const char16_t *STATIC_NODE = u"IPv4(192.168.10.2,UDP,Static,192.168.10.50,192.168.10.254,255.255.0.0)";
constexpr const char16_t *IPV6_NODE = u"IPv6(2001:db8::2,UDP,Static,2001:db8::50,2001:db8::1,64)";
constexpr EFI_IPv4_ADDRESS SERVER = {{192, 168, 10, 2}};
constexpr EFI_IPv4_ADDRESS STATIC_STATION = {{192, 168, 10, 50}};
constexpr EFI_IPv4_ADDRESS STATIC_GATEWAY = {{192, 168, 10, 254}};
constexpr EFI_IPv4_ADDRESS STATIC_MASK = {{255, 255, 0, 0}};
constexpr EFI_PHYSICAL_ADDRESS BELOW_RAM = 0x100000;
constexpr UINT64 MAX_BUFFER = 0x1000000;

BYTES Pattern(UINTN Size, UINT8 Seed) {
  BYTES Data(Size);
  for (UINTN Index = 0; Index < Size; Index++) {
    Data[Index] = static_cast<UINT8>(Seed + Index * 13 + (Index >> 9));
  }
  return Data;
}

std::string Downloading(const std::string &Name) {
  return "Downloading the file <" + Name + "> from the TFTP server\n";
}
std::string Failed(const std::string &Status) { return "Failed to download the file - Error=" + Status + "\n"; }
const std::string EMPTY_BAR = "[" + std::string(40, ' ') + "]";
const std::string FIRST_BAR = EMPTY_BAR + "       0 Kb";
const std::string FIRST_COUNT = "    0 Kb";
const std::string LARGER = "Downloading failed, file larger than expected.\n";

// The bar redrawn with its arrow in cell Position, over the 53 characters of the previous one.
std::string Bar(UINTN Position, unsigned Kilobytes) {
  char Size[16];
  std::snprintf(Size, sizeof(Size), " %7u Kb", Kilobytes);
  return std::string(53, '\b') + "[" + std::string(Position - 1, '=') + ">" + std::string(40 - Position, ' ') + "]" +
         Size;
}

// The count redrawn over the 10 characters of the previous one.
std::string Count(unsigned Kilobytes) {
  char Size[16];
  std::snprintf(Size, sizeof(Size), "%7u Kb", Kilobytes);
  return std::string(10, '\b') + Size;
}

bool Same(const EFI_IPv4_ADDRESS &First, const EFI_IPv4_ADDRESS &Second) {
  return std::memcmp(&First, &Second, sizeof(First)) == 0;
}

UINTN CountOf(const std::vector<std::string> &Calls, const std::string &Call) {
  return static_cast<UINTN>(std::count(Calls.begin(), Calls.end(), Call));
}

class BdsFileTftpTest : public BdsTftpFixture {
protected:
  void SetUp() override {
    BdsTftpFixture::SetUp();
    Nic = AddTftpNic(NIC_PATH);
    BareNic = AddTftpNic(BARE_NIC_PATH, false);
  }

  // The path of a file behind Node on the controller at NicPath.
  static BYTES FilePath(const char16_t *Node, const std::u16string &File = u"kernel",
                        const char16_t *NicPath = NIC_PATH) {
    return PathBytes(std::u16string(NicPath) + u"/" + Node + u"/" + File);
  }

  // Loads Path with a fresh record and console and checks what every download must leave as it found it: no
  // children, no open protocol, no pages but the file's (the caller frees those), no pool.
  EFI_STATUS Load(BYTES &Path, EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Base, const BYTES &Expected) {
    ClearRecord();
    ClearConsole();
    UINT64 Pages = CodePages();
    EFI_STATUS Status = LoadAndCheck(AsPath(Path), Type, Base, Expected);
    EXPECT_EQ(CodePages(), Pages) << "the download left pages behind";
    EXPECT_EQ(Record.LiveChildren, 0u);
    EXPECT_EQ(Record.RefusedPackets, 0u) << "the progress display stopped a transfer";
    for (const std::string Name : {"dhcp", "mtftp"}) {
      EXPECT_EQ(CountOf(Record.Calls, Name + ".CreateChild"), CountOf(Record.Calls, Name + ".DestroyChild"))
          << Name << " children not destroyed";
      EXPECT_EQ(CountOf(Record.Calls, Name + ".Open"), CountOf(Record.Calls, Name + ".Close")) << Name;
    }
    for (const std::string &Call : Record.Calls) {
      EXPECT_EQ(Call.find("(not"), std::string::npos) << Call;
      EXPECT_EQ(Call.find("still open"), std::string::npos) << Call;
      EXPECT_EQ(Call.find("refused"), std::string::npos) << Call;
      EXPECT_EQ(Call.find("not code"), std::string::npos) << Call;
    }
    // (Without pool, the path may already fail to resolve: then the download never ran.)
    BOOLEAN NeverRan = ResolveMayFail && Record.Calls.empty() && ConsoleText().empty();
    if (EFI_ERROR(Status) && !NeverRan) {
      EXPECT_EQ(*Base, 0u) << "a failed download keeps a base address";
    }
    return Status;
  }
  BOOLEAN ResolveMayFail = FALSE;

  std::vector<UINT64> BufferSizes() const {
    std::vector<UINT64> Sizes;
    for (const TFTP_TOKEN_RECORD &Token : Record.Tokens) {
      Sizes.push_back(Token.BufferSize);
    }
    return Sizes;
  }

  bool AnyDhcpCall() const {
    return std::any_of(Record.Calls.begin(), Record.Calls.end(),
                       [](const std::string &Call) { return Call.rfind("dhcp.", 0) == 0; });
  }

  EFI_HANDLE Nic = nullptr;
  EFI_HANDLE BareNic = nullptr;
};

TEST_F(BdsFileTftpTest, TheDeviceKindTableSendsServerAndFilePathsToTheDownload) {
  EXPECT_EQ(gBdsFileLoaders[4].Supported, BdsFileTftpSupported);
  EXPECT_EQ(gBdsFileLoaders[4].Load, BdsFileTftpLoad);

  EFI_HANDLE WithoutMtftp = AddHandle(u"VenHw(5A1C3E7F-2B4D-4C6E-9F80-A1B2C3D4E5F8)/MAC(020000000003,0x1)", {});
  EFI_SERVICE_BINDING_PROTOCOL Binding = {};
  EFI_HANDLE WithoutPath = nullptr;
  ASSERT_EQ(
      Bs->InstallProtocolInterface(&WithoutPath, &gEfiMtftp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Binding),
      EFI_SUCCESS);
  struct CASE {
    const char *What;
    std::u16string Remaining;
    EFI_HANDLE Handle;
    BOOLEAN Supported;
  } Cases[] = {
      {"IPv4 node, then a file", std::u16string(DHCP_NODE) + u"/kernel", Nic, TRUE},
      {"static IPv4 node, then a file", std::u16string(STATIC_NODE) + u"/kernel", Nic, TRUE},
      {"IPv6 node, then a file", std::u16string(IPV6_NODE) + u"/kernel", Nic, TRUE},
      {"IPv4 node, then two file nodes", std::u16string(DHCP_NODE) + u"/boot/Image", Nic, TRUE},
      {"IPv4 node at the end", DHCP_NODE, Nic, FALSE},
      {"IPv4 node, then another IPv4 node", std::u16string(DHCP_NODE) + u"/" + STATIC_NODE, Nic, FALSE},
      {"IPv4 node, then a firmware file", std::u16string(DHCP_NODE) + u"/FvFile(A0000000-0000-4000-8000-000000000001)",
       Nic, FALSE},
      {"a file without a server", u"kernel", Nic, FALSE},
      {"a MAC node, then a server and a file", std::u16string(u"MAC(020000000001,0x1)/") + DHCP_NODE + u"/kernel", Nic,
       FALSE},
      {"a controller without TFTP", std::u16string(DHCP_NODE) + u"/kernel", WithoutMtftp, FALSE},
      {"TFTP on a handle without a device path", std::u16string(DHCP_NODE) + u"/kernel", WithoutPath, FALSE},
      {"no handle", std::u16string(DHCP_NODE) + u"/kernel", nullptr, FALSE},
  };
  BYTES Whole = PathBytes(NIC_PATH);
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    BYTES Remaining = PathBytes(Case.Remaining);
    EXPECT_EQ(BdsFileTftpSupported(AsPath(Whole), Case.Handle, AsPath(Remaining)), Case.Supported);
  }
  BYTES End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  EXPECT_FALSE(BdsFileTftpSupported(AsPath(Whole), Nic, AsPath(End)));
  EXPECT_FALSE(BdsFileTftpSupported(AsPath(Whole), Nic, nullptr));
  EXPECT_EQ(Bs->UninstallProtocolInterface(WithoutPath, &gEfiMtftp4ServiceBindingProtocolGuid, &Binding), EFI_SUCCESS);
}

enum class WHERE { Anywhere, FreeAddress, Limit };

TEST_F(BdsFileTftpTest, DownloadsIntoPagesTheCallerCanGiveBack) {
  const BYTES Kernel = Pattern(5000, 0x21);
  struct CASE {
    const char *What;
    const char16_t *Node;
    std::u16string File;
    std::function<void(TFTP_SCRIPT &)> Setup;
    WHERE Where;
    std::vector<UINT64> Transfers; // the buffer size of each ReadFile
    BOOLEAN DhcpStopped;           // (a static node has no DHCP at all)
    std::string Name = "kernel";
  } Cases[] = {
      {"DHCP, the size announced", DHCP_NODE, u"kernel", [](TFTP_SCRIPT &) {}, WHERE::Anywhere, {5000}, TRUE},
      {"a static address, no DHCP", STATIC_NODE, u"kernel", [](TFTP_SCRIPT &) {}, WHERE::Anywhere, {5000}, FALSE},
      {"no size in the reply",
       DHCP_NODE,
       u"kernel",
       [](TFTP_SCRIPT &S) { S.Tsize = TSIZE_ANSWER::NotInReply; },
       WHERE::Anywhere,
       {MAX_BUFFER},
       TRUE},
      {"no answer to the size request",
       STATIC_NODE,
       u"kernel",
       [](TFTP_SCRIPT &S) { S.Tsize = TSIZE_ANSWER::GetInfoFails; },
       WHERE::Anywhere,
       {MAX_BUFFER},
       FALSE},
      {"a reply that does not parse",
       STATIC_NODE,
       u"kernel",
       [](TFTP_SCRIPT &S) { S.Tsize = TSIZE_ANSWER::ParseFails; },
       WHERE::Anywhere,
       {MAX_BUFFER},
       FALSE},
      {"the size after another option",
       DHCP_NODE,
       u"kernel",
       [](TFTP_SCRIPT &S) { S.OptionBeforeTsize = TRUE; },
       WHERE::Anywhere,
       {5000},
       TRUE},
      {"a size announced below the file's",
       DHCP_NODE,
       u"kernel",
       [](TFTP_SCRIPT &S) { S.TsizeValue = "1000"; },
       WHERE::Anywhere,
       {1000, MAX_BUFFER},
       TRUE},
      {"a size announced above the file's",
       STATIC_NODE,
       u"kernel",
       [](TFTP_SCRIPT &S) { S.TsizeValue = "1048576"; },
       WHERE::Anywhere,
       {1048576},
       FALSE},
      {"an announced size of 0 is none",
       STATIC_NODE,
       u"kernel",
       [](TFTP_SCRIPT &S) { S.TsizeValue = "0"; },
       WHERE::Anywhere,
       {MAX_BUFFER},
       FALSE},
      {"DHCP configured through another child",
       DHCP_NODE,
       u"kernel",
       [](TFTP_SCRIPT &S) { S.DhcpConfigure = EFI_ACCESS_DENIED; },
       WHERE::Anywhere,
       {5000},
       TRUE},
      {"DHCP already running",
       DHCP_NODE,
       u"kernel",
       [](TFTP_SCRIPT &S) { S.DhcpStart = EFI_ALREADY_STARTED; },
       WHERE::Anywhere,
       {5000},
       FALSE},
      {"a name of two file nodes",
       STATIC_NODE,
       u"boot/Image",
       [](TFTP_SCRIPT &) {},
       WHERE::Anywhere,
       {5000},
       FALSE,
       "boot/Image"},
      {"exactly the address asked for",
       STATIC_NODE,
       u"kernel",
       [](TFTP_SCRIPT &) {},
       WHERE::FreeAddress,
       {5000},
       FALSE},
      {"below a limit", DHCP_NODE, u"kernel", [](TFTP_SCRIPT &) {}, WHERE::Limit, {5000}, TRUE},
      {"packets other than data",
       STATIC_NODE,
       u"kernel",
       [](TFTP_SCRIPT &S) { S.LeadingOack = TRUE; },
       WHERE::Anywhere,
       {5000},
       FALSE},
      {"a file of whole blocks",
       STATIC_NODE,
       u"kernel",
       [&Kernel](TFTP_SCRIPT &S) { S.File = BYTES(Kernel.begin(), Kernel.begin() + 4096); },
       WHERE::Anywhere,
       {4096},
       FALSE},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    Script = {};
    Script.File = Kernel;
    Case.Setup(Script);
    BYTES Path = FilePath(Case.Node, Case.File);
    EFI_PHYSICAL_ADDRESS Base = 0x1234;
    EFI_ALLOCATE_TYPE Type = AllocateAnyPages;
    if (Case.Where == WHERE::FreeAddress) {
      Type = AllocateAddress;
      Base = TestPages(4);
      ASSERT_EQ(Bs->FreePages(Base, 4), EFI_SUCCESS);
    } else if (Case.Where == WHERE::Limit) {
      Type = AllocateMaxAddress;
      Base = 0x40000000ull + 48 * SIZE_1MB - 1;
    }
    EFI_PHYSICAL_ADDRESS Asked = Base;
    ASSERT_EQ(Load(Path, Type, &Base, Script.File), EFI_SUCCESS);
    if (Case.Where == WHERE::FreeAddress) {
      EXPECT_EQ(Base, Asked);
    } else if (Case.Where == WHERE::Limit) {
      EXPECT_LE(Base + EFI_PAGE_SIZE * 2 - 1, Asked);
    }

    EXPECT_EQ(BufferSizes(), Case.Transfers);
    for (const TFTP_TOKEN_RECORD &Token : Record.Tokens) {
      EXPECT_EQ(Token.FileName, Case.Name);
      EXPECT_TRUE(Token.Plain);
    }
    EXPECT_EQ(Record.InfoName, Case.Name);
    EXPECT_EQ(Record.InfoOptions, (std::vector<std::pair<std::string, std::string>>{{"tsize", "0"}}));
    EXPECT_TRUE(Record.InfoPlain);

    const EFI_MTFTP4_CONFIG_DATA &Config = Record.MtftpConfig;
    BOOLEAN Static = Case.Node == STATIC_NODE;
    EXPECT_FALSE(Config.UseDefaultSetting);
    EXPECT_TRUE(Same(Config.StationIp, Static ? STATIC_STATION : DHCP_CLIENT));
    EXPECT_TRUE(Same(Config.SubnetMask, Static ? STATIC_MASK : DHCP_MASK));
    EXPECT_TRUE(Same(Config.GatewayIp, Static ? STATIC_GATEWAY : DHCP_ROUTER));
    EXPECT_TRUE(Same(Config.ServerIp, SERVER));
    EXPECT_EQ(Config.LocalPort, 0u);
    EXPECT_EQ(Config.InitialServerPort, 0u);
    EXPECT_EQ(Config.TryCount, 6u);
    EXPECT_EQ(Config.TimeoutValue, 4u);

    if (Static) {
      EXPECT_FALSE(AnyDhcpCall()) << "a static node needs no DHCP child";
    } else {
      EXPECT_EQ(CountOf(Record.Calls, "dhcp.CreateChild"), 1u);
      EXPECT_TRUE(Record.DhcpDefaults);
      EXPECT_EQ(Record.DhcpOptions, (std::vector<BYTES>{{55, 2, 1, 3}}));
      EXPECT_TRUE(Record.DhcpStartWithoutEvent);
      EXPECT_EQ(CountOf(Record.Calls, "dhcp.Stop"), Case.DhcpStopped ? 1u : 0u);
    }
    std::string Console = ConsoleText();
    EXPECT_EQ(Console.rfind(Downloading(Case.Name), 0), 0u) << Console;
    EXPECT_EQ(Console.find("Failed"), std::string::npos) << Console;
    EXPECT_EQ(Console.back(), '\n');
  }
}

TEST_F(BdsFileTftpTest, ChildrenGoInTheOrderTheyCame) {
  struct CASE {
    const char *What;
    const char16_t *Node;
    std::function<void(TFTP_SCRIPT &)> Setup;
    EFI_STATUS Status;
    std::vector<std::string> Calls;
  } Cases[] = {
      {"DHCP",
       DHCP_NODE,
       [](TFTP_SCRIPT &) {},
       EFI_SUCCESS,
       {"dhcp.CreateChild", "dhcp.Open", "mtftp.CreateChild", "mtftp.Open", "dhcp.Configure", "dhcp.Start",
        "dhcp.GetModeData", "mtftp.Configure", "mtftp.GetInfo", "mtftp.ParseOptions", "AllocatePages(2)",
        "mtftp.ReadFile(5000)", "dhcp.Stop", "dhcp.Close", "dhcp.DestroyChild", "mtftp.Close", "mtftp.DestroyChild"}},
      {"static",
       STATIC_NODE,
       [](TFTP_SCRIPT &S) { S.Tsize = TSIZE_ANSWER::NotInReply; },
       EFI_SUCCESS,
       {"mtftp.CreateChild", "mtftp.Open", "mtftp.Configure", "mtftp.GetInfo", "mtftp.ParseOptions",
        "AllocatePages(4096)", "mtftp.ReadFile(16777216)", "FreePages(4094)", "mtftp.Close", "mtftp.DestroyChild"}},
      {"a retry",
       STATIC_NODE,
       [](TFTP_SCRIPT &S) { S.TsizeValue = "1000"; },
       EFI_SUCCESS,
       {"mtftp.CreateChild", "mtftp.Open", "mtftp.Configure", "mtftp.GetInfo", "mtftp.ParseOptions", "AllocatePages(1)",
        "mtftp.ReadFile(1000)", "FreePages(1)", "AllocatePages(4096)", "mtftp.ReadFile(16777216)", "FreePages(4094)",
        "mtftp.Close", "mtftp.DestroyChild"}},
      {"TFTP refused after DHCP",
       DHCP_NODE,
       [](TFTP_SCRIPT &S) { S.MtftpConfigure = EFI_NO_MAPPING; },
       EFI_NO_MAPPING,
       {"dhcp.CreateChild", "dhcp.Open", "mtftp.CreateChild", "mtftp.Open", "dhcp.Configure", "dhcp.Start",
        "dhcp.GetModeData", "mtftp.Configure", "dhcp.Stop", "dhcp.Close", "dhcp.DestroyChild", "mtftp.Close",
        "mtftp.DestroyChild"}},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    Script = {};
    Script.File = Pattern(5000, 0x31);
    Case.Setup(Script);
    BYTES Path = FilePath(Case.Node);
    EFI_PHYSICAL_ADDRESS Base = 0;
    EXPECT_EQ(Load(Path, AllocateAnyPages, &Base, Script.File), Case.Status);
    EXPECT_EQ(Record.Calls, Case.Calls);
  }
}

TEST_F(BdsFileTftpTest, EachFailureSaysWhatWentWrong) {
  struct CASE {
    const char *What;
    BYTES Path;
    std::function<void(TFTP_SCRIPT &)> Setup;
    EFI_ALLOCATE_TYPE Type;
    EFI_STATUS Status;
    std::string Console;
    BOOLEAN DhcpStopped;
  };
  // An IPv4 node of the older 19-byte form (no gateway, no mask), then a file.
  BYTES Short = PathBytes(NIC_PATH);
  Short.resize(Short.size() - 4);
  BYTES Node = PathBytes(STATIC_NODE);
  Node.resize(19);
  Node[2] = 19;
  Short.insert(Short.end(), Node.begin(), Node.end());
  BYTES File = PathBytes(u"kernel");
  Short.insert(Short.end(), File.begin(), File.end());
  EFI_PHYSICAL_ADDRESS Held = TestPages(4);

  const std::string Transfer = Downloading("kernel");
  CASE Cases[] = {
      {"no DHCP service on the controller", FilePath(DHCP_NODE, u"kernel", BARE_NIC_PATH), [](TFTP_SCRIPT &) {},
       AllocateAnyPages, EFI_UNSUPPORTED, "Unable to open DHCP4 protocol\n" + Failed("Unsupported"), FALSE},
      {"no DHCP child", FilePath(DHCP_NODE), [](TFTP_SCRIPT &S) { S.DhcpCreateChild = EFI_OUT_OF_RESOURCES; },
       AllocateAnyPages, EFI_OUT_OF_RESOURCES, "Unable to open DHCP4 protocol\n" + Failed("Out of Resources"), FALSE},
      {"a DHCP child without the protocol", FilePath(DHCP_NODE),
       [](TFTP_SCRIPT &S) { S.DhcpChildWithoutProtocol = TRUE; }, AllocateAnyPages, EFI_UNSUPPORTED,
       "Unable to open DHCP4 protocol\n" + Failed("Unsupported"), FALSE},
      {"no TFTP child", FilePath(DHCP_NODE), [](TFTP_SCRIPT &S) { S.MtftpCreateChild = EFI_DEVICE_ERROR; },
       AllocateAnyPages, EFI_DEVICE_ERROR, "Unable to open MTFTP4 protocol\n" + Failed("Device Error"), FALSE},
      {"a TFTP child without the protocol", FilePath(STATIC_NODE),
       [](TFTP_SCRIPT &S) { S.MtftpChildWithoutProtocol = TRUE; }, AllocateAnyPages, EFI_UNSUPPORTED,
       "Unable to open MTFTP4 protocol\n" + Failed("Unsupported"), FALSE},
      {"DHCP configuration refused", FilePath(DHCP_NODE),
       [](TFTP_SCRIPT &S) { S.DhcpConfigure = EFI_INVALID_PARAMETER; }, AllocateAnyPages, EFI_INVALID_PARAMETER,
       "Error while configuring the DHCP4 protocol\n" + Failed("Invalid Parameter"), FALSE},
      {"no DHCP server answers", FilePath(DHCP_NODE), [](TFTP_SCRIPT &S) { S.DhcpStart = EFI_TIMEOUT; },
       AllocateAnyPages, EFI_TIMEOUT, "DHCP configuration failed\n" + Failed("Time out"), TRUE},
      {"the DHCP state cannot be read", FilePath(DHCP_NODE),
       [](TFTP_SCRIPT &S) { S.DhcpGetModeData = EFI_DEVICE_ERROR; }, AllocateAnyPages, EFI_DEVICE_ERROR,
       Failed("Device Error"), TRUE},
      {"DHCP not bound", FilePath(DHCP_NODE), [](TFTP_SCRIPT &S) { S.DhcpState = Dhcp4Selecting; }, AllocateAnyPages,
       EFI_TIMEOUT, "DHCP configuration failed\n" + Failed("Time out"), TRUE},
      {"DHCP running elsewhere, not bound", FilePath(DHCP_NODE),
       [](TFTP_SCRIPT &S) {
         S.DhcpStart = EFI_ALREADY_STARTED;
         S.DhcpState = Dhcp4Requesting;
       },
       AllocateAnyPages, EFI_TIMEOUT, "DHCP configuration failed\n" + Failed("Time out"), FALSE},
      {"TFTP configuration refused", FilePath(STATIC_NODE), [](TFTP_SCRIPT &S) { S.MtftpConfigure = EFI_NO_MAPPING; },
       AllocateAnyPages, EFI_NO_MAPPING, "Error while configuring the MTFTP4 protocol\n" + Failed("No mapping"), FALSE},
      {"a size announced above 16 MiB", FilePath(DHCP_NODE), [](TFTP_SCRIPT &S) { S.TsizeValue = "16777217"; },
       AllocateAnyPages, EFI_BUFFER_TOO_SMALL, Failed("Buffer Too Small"), TRUE},
      {"a size no buffer holds", FilePath(STATIC_NODE),
       [](TFTP_SCRIPT &S) { S.TsizeValue = "99999999999999999999999"; }, AllocateAnyPages, EFI_BUFFER_TOO_SMALL,
       Failed("Buffer Too Small"), FALSE},
      {"a file the server does not have", FilePath(DHCP_NODE),
       [](TFTP_SCRIPT &S) { S.ReadFileStatus = EFI_TFTP_ERROR; }, AllocateAnyPages, EFI_TFTP_ERROR,
       Transfer + "\n" + Failed("TFTP Error"), TRUE},
      {"a taken address", FilePath(STATIC_NODE), [](TFTP_SCRIPT &) {}, AllocateAddress, EFI_NOT_FOUND,
       "Failed to allocate space for image\n" + Failed("Not Found"), FALSE},
      {"no room below a limit", FilePath(DHCP_NODE), [](TFTP_SCRIPT &) {}, AllocateMaxAddress, EFI_OUT_OF_RESOURCES,
       "Failed to allocate space for image\n" + Failed("Out of Resources"), TRUE},
      {"an IPv4 node of the short form", Short, [](TFTP_SCRIPT &) {}, AllocateAnyPages, EFI_INVALID_PARAMETER,
       Failed("Invalid Parameter"), FALSE},
      {"an IPv6 server", FilePath(IPV6_NODE), [](TFTP_SCRIPT &) {}, AllocateAnyPages, EFI_UNSUPPORTED,
       Failed("Unsupported"), FALSE},
      {"an empty file", FilePath(STATIC_NODE),
       [](TFTP_SCRIPT &S) {
         S.File.clear();
         S.TsizeValue = "0";
       },
       AllocateAnyPages, EFI_INVALID_PARAMETER, Transfer + FIRST_COUNT + "\n" + Failed("Invalid Parameter"), FALSE},
      {"a transfer that claims more than the buffer", FilePath(STATIC_NODE),
       [](TFTP_SCRIPT &S) {
         S.ReportsMore = TRUE;
         S.Tsize = TSIZE_ANSWER::GetInfoFails;
       },
       AllocateAnyPages, EFI_DEVICE_ERROR, Transfer + FIRST_COUNT + "\n" + Failed("Device Error"), FALSE},
  };
  for (CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    Script = {};
    Script.File = Pattern(5000, 0x41);
    Case.Setup(Script);
    EFI_PHYSICAL_ADDRESS Base = Case.Type == AllocateAddress      ? Held
                                : Case.Type == AllocateMaxAddress ? BELOW_RAM
                                                                  : 0x1234;
    EXPECT_EQ(Load(Case.Path, Case.Type, &Base, Script.File), Case.Status);
    EXPECT_EQ(ConsoleText(), Case.Console);
    EXPECT_EQ(CountOf(Record.Calls, "dhcp.Stop"), Case.DhcpStopped ? 1u : 0u);
  }
  EXPECT_EQ(Bs->FreePages(Held, 4), EFI_SUCCESS);
}

TEST_F(BdsFileTftpTest, AMegabyteAnnouncedIsOneTransferWithFortySteps) {
  Script.File = Pattern(1048576, 0x51);
  BYTES Path = FilePath(STATIC_NODE);
  EFI_PHYSICAL_ADDRESS Base = 0;
  ASSERT_EQ(Load(Path, AllocateAnyPages, &Base, Script.File), EFI_SUCCESS);
  EXPECT_EQ(BufferSizes(), std::vector<UINT64>{1048576});
  EXPECT_EQ(CountOf(Record.Calls, "AllocatePages(256)"), 1u);
  EXPECT_EQ(CountOf(Record.Calls, "mtftp.ReadFile(1048576)"), 1u);

  // Step k is drawn by the first 512-byte block that reaches k fortieths of the file.
  std::string Expected = Downloading("kernel") + FIRST_BAR;
  for (UINTN Step = 1; Step <= 40; Step++) {
    UINTN Blocks = (Step * 1048576 / 40 + 511) / 512;
    Expected += Bar(Step, static_cast<unsigned>(Blocks * 512 / 1024));
  }
  Expected += "\n";
  std::string Console = ConsoleText();
  EXPECT_EQ(Console, Expected);
  EXPECT_NE(Console.find("[>" + std::string(39, ' ') + "]      26 Kb"), std::string::npos);
  EXPECT_NE(Console.find("[" + std::string(39, '=') + ">]    1024 Kb\n"), std::string::npos);
}

TEST_F(BdsFileTftpTest, WithoutAnnouncedSizeTheCountMovesEvery50KiB) {
  Script.Tsize = TSIZE_ANSWER::NotInReply;
  Script.File = Pattern(204900, 0x61);
  BYTES Path = FilePath(DHCP_NODE);
  EFI_PHYSICAL_ADDRESS Base = 0;
  ASSERT_EQ(Load(Path, AllocateAnyPages, &Base, Script.File), EFI_SUCCESS);
  EXPECT_EQ(BufferSizes(), std::vector<UINT64>{MAX_BUFFER});
  // 16 MiB taken, all but the file's 51 pages given back at once.
  EXPECT_EQ(CountOf(Record.Calls, "AllocatePages(4096)"), 1u);
  EXPECT_EQ(CountOf(Record.Calls, "FreePages(4045)"), 1u);
  EXPECT_EQ(ConsoleText(),
            Downloading("kernel") + FIRST_COUNT + Count(50) + Count(100) + Count(150) + Count(200) + "\n");
}

TEST_F(BdsFileTftpTest, ASizeAnnouncedTooSmallIsRetriedAt16MiB) {
  Script.TsizeValue = "1000";
  Script.File = Pattern(5000, 0x71);
  BYTES Path = FilePath(DHCP_NODE);
  EFI_PHYSICAL_ADDRESS Base = 0;
  ASSERT_EQ(Load(Path, AllocateAnyPages, &Base, Script.File), EFI_SUCCESS);
  EXPECT_EQ(BufferSizes(), (std::vector<UINT64>{1000, MAX_BUFFER}));
  // The bar is measured against the announced size both times, so it stops at its end cell.
  std::string Transfer = Downloading("kernel") + FIRST_BAR + Bar(20, 0) + Bar(40, 1) + "\n";
  EXPECT_EQ(ConsoleText(), Transfer + LARGER + Transfer);
}

TEST_F(BdsFileTftpTest, AFileAbove16MiBWithoutAnnouncedSizeFails) {
  Script.Tsize = TSIZE_ANSWER::NotInReply;
  Script.BlockSize = 8192;
  Script.File = Pattern(MAX_BUFFER + 1, 0x81);
  BYTES Path = FilePath(STATIC_NODE);
  EFI_PHYSICAL_ADDRESS Base = 0x1234;
  EXPECT_EQ(Load(Path, AllocateAnyPages, &Base, {}), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(BufferSizes(), std::vector<UINT64>{MAX_BUFFER}) << "no second try beyond 16 MiB";
  // Every 50 KiB threshold is first reached by an 8 KiB block.
  std::string Expected = Downloading("kernel") + FIRST_COUNT;
  for (UINTN Threshold = 1; Threshold * 51200 <= MAX_BUFFER + 1; Threshold++) {
    UINTN Blocks = (Threshold * 51200 + 8191) / 8192;
    Expected += Count(static_cast<unsigned>(Blocks * 8));
  }
  Expected += "\n" + LARGER + Failed("Buffer Too Small");
  std::string Console = ConsoleText();
  EXPECT_EQ(Console, Expected);
  EXPECT_NE(Console.find(FIRST_COUNT + std::string(10, '\b') + "     56 Kb"), std::string::npos);
}

TEST_F(BdsFileTftpTest, TheProgressCountsDataPacketsOnly) {
  struct PACKET {
    UINT16 OpCode;
    UINTN Length; // whole packet, header included
  };
  struct CASE {
    const char *What;
    UINT64 FileSize;
    std::vector<PACKET> Packets;
    UINT64 Downloaded;
    std::string Console;
  } Cases[] = {
      {"nothing but other packets", 4000, {{6, 12}, {4, 4}, {5, 9}, {1, 20}}, 0, ""},
      {"a data packet shorter than its header", 4000, {{3, 3}, {3, 2}}, 0, ""},
      {"the first data packet draws the empty bar", 4000, {{3, 4 + 50}}, 50, FIRST_BAR},
      {"a fortieth draws the first step", 4000, {{3, 4 + 100}}, 100, FIRST_BAR + Bar(1, 0)},
      {"a step is drawn once",
       4000,
       {{3, 4 + 100}, {3, 4 + 50}, {3, 4 + 49}, {3, 4 + 1}},
       200,
       FIRST_BAR + Bar(1, 0) + Bar(2, 0)},
      {"one packet over several steps", 4000, {{3, 4 + 1000}}, 1000, FIRST_BAR + Bar(10, 0)},
      {"past the announced size the bar ends", 2048, {{3, 4 + 2048}, {3, 4 + 2048}}, 4096, FIRST_BAR + Bar(40, 2)},
      {"without a size, the count",
       0,
       {{3, 4 + 51199}, {3, 4 + 1}, {3, 4 + 51200}},
       102400,
       FIRST_COUNT + Count(50) + Count(100)},
      {"without a size, a packet over two thresholds",
       0,
       {{6, 12}, {3, 4 + 65000}, {3, 4 + 65000}},
       130000,
       FIRST_COUNT + Count(63) + Count(126)},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    ClearConsole();
    BDS_TFTP_PROGRESS Progress = {Case.FileSize, 0, 0};
    EFI_MTFTP4_TOKEN Token = {};
    Token.Context = &Progress;
    for (const PACKET &Packet : Case.Packets) {
      BYTES Bytes(Packet.Length, 0x5A);
      Bytes[0] = static_cast<UINT8>(Packet.OpCode >> 8);
      if (Packet.Length > 1) {
        Bytes[1] = static_cast<UINT8>(Packet.OpCode);
      }
      EXPECT_EQ(BdsFileTftpProgress(nullptr, &Token, static_cast<UINT16>(Packet.Length),
                                    reinterpret_cast<EFI_MTFTP4_PACKET *>(Bytes.data())),
                EFI_SUCCESS);
    }
    EXPECT_EQ(Progress.DownloadedNbOfBytes, Case.Downloaded);
    EXPECT_EQ(ConsoleText(), Case.Console);
  }
}

TEST_F(BdsFileTftpTest, RunningOutOfPoolAnywhereLeavesNothingBehind) {
  Script.File = Pattern(5000, 0x91);
  ResolveMayFail = TRUE;
  for (const char16_t *Node : {STATIC_NODE, DHCP_NODE}) {
    SCOPED_TRACE(HostedUcs2ToUtf8(Node));
    BYTES Path = FilePath(Node);
    BOOLEAN ContextRefused = FALSE;
    for (UINTN Skip = 0;; Skip++) {
      SCOPED_TRACE(Skip);
      UINTN Requests = HostedPoolRequests();
      HostedFailPoolAllocationAfter(Skip);
      EFI_PHYSICAL_ADDRESS Base = 0x1234;
      EFI_STATUS Status = Load(Path, AllocateAnyPages, &Base, Script.File);
      UINTN FailedSize = HostedPoolFailedSize();
      HostedFailPoolAllocations(0);
      if (HostedPoolRequests() - Requests <= Skip) {
        EXPECT_EQ(Status, EFI_SUCCESS) << "no allocation failed, yet the download did";
        break;
      }
      if (EFI_ERROR(Status) && !Record.Calls.empty()) {
        std::string Console = ConsoleText();
        EXPECT_NE(Console.find(Failed(EfiStatusName(Status))), std::string::npos) << Console;
      }
      // The context is the download's only record of its own size.
      if (FailedSize == sizeof(BDS_TFTP_PROGRESS) && Status == EFI_OUT_OF_RESOURCES && Record.Tokens.empty() &&
          CountOf(Record.Calls, "mtftp.GetInfo") == 1) {
        ContextRefused = TRUE;
        EXPECT_EQ(ConsoleText(), Failed("Out of Resources"));
      }
    }
    EXPECT_TRUE(ContextRefused) << "no pass took the context away";
  }
}

TEST_F(BdsFileTftpTest, TheDownloadNeedsABaseAddress) {
  BYTES Remaining = PathBytes(std::u16string(STATIC_NODE) + u"/kernel");
  EFI_DEVICE_PATH_PROTOCOL *Path = AsPath(Remaining);
  UINTN Size = 0;
  ClearRecord();
  EXPECT_EQ(BdsFileTftpLoad(&Path, Nic, AsPath(Remaining), AllocateAnyPages, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Record.Calls.empty());
  // Called directly, the download also answers for a node it cannot read.
  BYTES NoFile = PathBytes(STATIC_NODE);
  EFI_PHYSICAL_ADDRESS Base = 0x1234;
  EXPECT_EQ(BdsFileTftpLoad(&Path, Nic, AsPath(NoFile), AllocateAnyPages, &Base, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Base, 0u);
  EXPECT_TRUE(Record.Calls.empty());
}

} // namespace
