/*
 * Checks the conversion between device paths in binary and in text, in both directions. Tables
 * pair texts with compact byte layouts that Bytes expands; the tests convert one side, compare it
 * with the other and usually convert back, so a form that loses information is caught. Conversion
 * results are pool buffers held by owning pointers, which lets the last test compare outstanding
 * pool before and after forced allocation failures. Other tests cover refused text, invalid binary
 * and nodes that can be printed only in a generic form.
 */
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>

#include "PoolFailure.h"
#include "TestFirmware.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using BYTES = std::vector<UINT8>;

// Node bytes written as tokens: "0c" a byte, "00*12" a repeated byte, 'text' its ASCII bytes, u'text' its
// UTF-16LE code units, G the bytes of the GUID E7223039-5836-41E1-B542-D7EC736C5E59.
BYTES Bytes(const std::string &Layout) {
  // Each pass of the loop consumes one space, one quoted text or one plain token. Quoted text is
  // handled before the split at spaces, so it may itself contain spaces.
  BYTES Result;
  std::size_t Position = 0;
  while (Position < Layout.size()) {
    if (Layout[Position] == ' ') {
      Position++;
      continue;
    }
    bool Wide = Layout.compare(Position, 2, "u'") == 0;
    if (Wide || Layout[Position] == '\'') {
      std::size_t Open = Position + (Wide ? 2 : 1);
      // The layout must close each quote, since the position found here bounds the copy loop.
      // There is no escape, so the text cannot contain a quote itself.
      std::size_t Close = Layout.find('\'', Open);
      for (std::size_t Index = Open; Index < Close; Index++) {
        Result.push_back(static_cast<UINT8>(Layout[Index]));
        // A zero high byte completes the UTF-16LE unit, which is right for ASCII: 'I' becomes 49
        // 00.
        if (Wide) {
          Result.push_back(0);
        }
      }
      Position = Close + 1;
      continue;
    }
    std::size_t End = Layout.find(' ', Position);
    std::string Token = Layout.substr(Position, End == std::string::npos ? std::string::npos : End - Position);
    // Position stays on the space, which the next pass skips; the last token moves it to the end
    // of the layout and stops the loop.
    Position = End == std::string::npos ? Layout.size() : End;
    if (Token == "G") {
      // The first three GUID fields are stored little-endian, so E7223039 becomes 39 30 22 e7,
      // while the last eight bytes keep their written order.
      for (UINT8 Byte :
           {0x39, 0x30, 0x22, 0xe7, 0x36, 0x58, 0xe1, 0x41, 0xb5, 0x42, 0xd7, 0xec, 0x73, 0x6c, 0x5e, 0x59}) {
        Result.push_back(Byte);
      }
      continue;
    }
    // The value is hexadecimal but the count is decimal: "00*12" gives twelve zero bytes, not
    // eighteen. Without a star, substr takes the whole token and the count is 1.
    std::size_t Star = Token.find('*');
    UINT8 Value = static_cast<UINT8>(std::stoul(Token.substr(0, Star), nullptr, 16));
    std::size_t Count = Star == std::string::npos ? 1 : std::stoul(Token.substr(Star + 1));
    Result.insert(Result.end(), Count, Value);
  }
  return Result;
}

// Widens char by char, so it is meant for ASCII text, which is what the tables hold.
std::u16string Wide(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

std::string Narrow(const CHAR16 *Text) {
  std::string Result;
  for (; *Text != 0; Text++) {
    // Other units become '?' rather than being cut to their low byte: 0x0141 would otherwise turn
    // into 'A' and could match an expected text by accident.
    Result.push_back(*Text < 0x80 ? static_cast<char>(*Text) : '?');
  }
  return Result;
}

// The converters return pool memory, which has to go back through FreePool and not delete.
// unique_ptr skips the deleter for null, so the result of a failed conversion can be held the same
// way.
struct POOL_DELETER {
  void operator()(void *Buffer) const { FreePool(Buffer); }
};
using POOL_PATH = std::unique_ptr<EFI_DEVICE_PATH_PROTOCOL, POOL_DELETER>;
using POOL_TEXT = std::unique_ptr<CHAR16, POOL_DELETER>;

// Copies one node, its four-byte header included, trusting the length field in that header. An end
// node that follows is left out, and Node must not be null.
BYTES NodeBytes(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const auto *Data = reinterpret_cast<const UINT8 *>(Node);
  return BYTES(Data, Data + DevicePathNodeLength(Node));
}

// Copies the whole path up to and including its final end node, which is where GetDevicePathSize
// stops counting.
BYTES PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const auto *Data = reinterpret_cast<const UINT8 *>(Path);
  return BYTES(Data, Data + GetDevicePathSize(Path));
}

// Borrows the vector's storage without copying or checking it, so the result is valid only while
// the vector lives and is not resized. The non-const reference keeps temporaries from being
// passed.
EFI_DEVICE_PATH_PROTOCOL *AsPath(BYTES &Bytes) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data()); }

// The UTF-16 copy of the text lives until the end of the full expression, long enough for the
// conversion. The result is null when the text is refused.
POOL_PATH NodeFromText(const std::string &Text) { return POOL_PATH(ConvertTextToDeviceNode(Wide(Text).c_str())); }
POOL_PATH PathFromText(const std::string &Text) { return POOL_PATH(ConvertTextToDevicePath(Wide(Text).c_str())); }

// A failed conversion gives "<null>", so it appears in the test output as an ordinary mismatch
// instead of a null dereference in Narrow.
std::string NodeText(const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly = FALSE, BOOLEAN Shortcuts = FALSE) {
  POOL_TEXT Text(ConvertDeviceNodeToText(Node, DisplayOnly, Shortcuts));
  return Text == nullptr ? "<null>" : Narrow(Text.get());
}

std::string PathText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly = FALSE, BOOLEAN Shortcuts = FALSE) {
  POOL_TEXT Text(ConvertDevicePathToText(Path, DisplayOnly, Shortcuts));
  return Text == nullptr ? "<null>" : Narrow(Text.get());
}

// The bytes start with type, subtype and a little-endian 16-bit length that counts this four-byte
// header. "01 01 06 00 00 01" is therefore type 1, subtype 1, six bytes, then function 0 and
// device 1: Pci(0x1,0x0) names the device first although the node stores it last. Such differences
// in order are why each row spells out its bytes. Text must be exactly what the printer produces,
// including letter case and the choice of decimal or hexadecimal, because the test compares it
// literally.
struct NODE_CASE {
  const char *Text; // canonical
  const char *Bytes;
};

// Every node kind in its canonical text, with the bytes it stands for.
const NODE_CASE kNodeCases[] = {
    // Hardware
    {"Pci(0x1,0x0)", "01 01 06 00 00 01"},
    {"Pci(0x1f,0x7)", "01 01 06 00 07 1f"},
    {"PcCard(0x2)", "01 02 05 00 02"},
    {"MemoryMapped(0x0,0x1000,0x1fff)", "01 03 18 00 00*4 00 10 00*6 ff 1f 00*6"},
    {"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)", "01 04 14 00 G"},
    {"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59,0102)", "01 04 16 00 G 01 02"},
    {"Ctrl(0x0)", "01 05 08 00 00*4"},
    {"BMC(0x1,0xca2)", "01 06 0d 00 01 a2 0c 00*6"},
    // ACPI
    {"PciRoot(0x0)", "02 01 0c 00 d0 41 03 0a 00*4"},
    {"PcieRoot(0x1)", "02 01 0c 00 d0 41 08 0a 01 00 00 00"},
    {"Floppy(0x0)", "02 01 0c 00 d0 41 04 06 00*4"},
    {"Keyboard(0x0)", "02 01 0c 00 d0 41 01 03 00*4"},
    {"Serial(0x1)", "02 01 0c 00 d0 41 01 05 01 00 00 00"},
    {"ParallelPort(0x0)", "02 01 0c 00 d0 41 01 04 00*4"},
    {"Acpi(PNP0C0A,0x2)", "02 01 0c 00 d0 41 0a 0c 02 00 00 00"},
    {"Acpi(HWP0002,0x0)", "02 01 0c 00 f0 22 02 00 00*4"},
    {"Acpi(0x80000000,0x0)", "02 01 0c 00 00 00 00 80 00*4"},
    {"AcpiEx(PNP0A08,PNP0A03,0x0,HIDX,CIDX,UIDX)",
     "02 02 1f 00 d0 41 08 0a 00*4 d0 41 03 0a 'HIDX' 00 'UIDX' 00 'CIDX' 00"},
    {"AcpiExp(PNP0A08,PNP0A03,UID00)", "02 02 18 00 d0 41 08 0a 00*4 d0 41 03 0a 00 'UID00' 00 00"},
    {"AcpiAdr(0x80010100,0x80010200)", "02 03 0c 00 00 01 01 80 00 02 01 80"},
    // Messaging
    {"Ata(Primary,Master,0x0)", "03 01 08 00 00 00 00 00"},
    {"Ata(Secondary,Slave,0x1)", "03 01 08 00 01 01 01 00"},
    {"Scsi(0x1,0x2)", "03 02 08 00 01 00 02 00"},
    {"Fibre(0x1122334455667788,0x0)", "03 03 18 00 00*4 88 77 66 55 44 33 22 11 00*8"},
    {"FibreEx(0x1122334455667788,0x0000000000000001)", "03 15 18 00 00*4 11 22 33 44 55 66 77 88 00*7 01"},
    {"I1394(0x1234)", "03 04 10 00 00*4 34 12 00*6"},
    {"USB(0x1,0x0)", "03 05 06 00 01 00"},
    {"I2O(0x5)", "03 06 08 00 05 00 00 00"},
    {"Infiniband(0x1,E7223039-5836-41E1-B542-D7EC736C5E59,0x2,0x3,0x4)",
     "03 09 30 00 01 00 00 00 G 02 00*7 03 00*7 04 00*7"},
    {"VenMsg(E7223039-5836-41E1-B542-D7EC736C5E59,ab)", "03 0a 15 00 G ab"},
    {"VenPcAnsi()", "03 0a 14 00 53 47 c1 e0 be f9 d2 11 9a 0c 00 90 27 3f c1 4d"},
    {"VenVt100()", "03 0a 14 00 65 60 a6 df 19 b4 d3 11 9a 2d 00 90 27 3f c1 4d"},
    {"VenUtf8()", "03 0a 14 00 d6 a0 15 ad ec 8b cf 4a a0 73 d0 1d e7 7e 2d 88"},
    {"UartFlowCtrl(XonXoff)", "03 0a 18 00 9d 9a 49 37 2f 54 89 4c a0 26 35 da 14 20 94 e4 02 00 00 00"},
    {"MAC(525400123456,0x1)", "03 0b 25 00 52 54 00 12 34 56 00*26 01"},
    {"IPv4(192.168.0.1,TCP,Static,192.168.0.2,80,1024,192.168.0.254,255.255.255.0)",
     "03 0c 1b 00 c0 a8 00 02 c0 a8 00 01 00 04 50 00 06 00 01 c0 a8 00 fe ff ff ff 00"},
    {"IPv4(10.0.0.1,UDP,DHCP,0.0.0.0,69,0,0.0.0.0,0.0.0.0)", "03 0c 1b 00 00*4 0a 00 00 01 00 00 45 00 11 00 00 00*8"},
    {"IPv6(2001:db8::1,UDP,StatelessAutoConfigure,fe80::2,69,1024,fe80::1,64)",
     "03 0d 3c 00 fe 80 00*13 02 20 01 0d b8 00*11 01 00 04 45 00 11 00 01 40 fe 80 00*13 01"},
    {"Uart(115200,8,N,1)", "03 0e 13 00 00*4 00 c2 01 00*5 08 01 01"},
    {"Uart(0,0,D,1.5)", "03 0e 13 00 00*4 00*8 00 00 02"},
    {"UsbClass(0x46d,0xc52b,0x3,0x1,0x2)", "03 0f 0b 00 6d 04 2b c5 03 01 02"},
    {"UsbWwid(0x46d,0xc52b,0x0,\"ABC123\")", "03 10 16 00 00 00 6d 04 2b c5 u'ABC123'"},
    {"Unit(0x0)", "03 11 05 00 00"},
    {"Sata(0x0,0xffff,0x0)", "03 12 0a 00 00 00 ff ff 00 00"},
    {"iSCSI(iqn.x,0x1,0x0000000000000002,None,CRC32C,CHAP_UNI,TCP)", "03 13 17 00 00 00 08 10 00*7 02 01 00 'iqn.x'"},
    {"iSCSI(iqn.x,0x0,0x0000000000000000,CRC32C,None,None,TCP)", "03 13 17 00 00 00 02 08 00*8 00 00 'iqn.x'"},
    {"Vlan(100)", "03 14 06 00 64 00"},
    {"NVMe(0x1,00-11-22-33-44-55-66-77)", "03 17 10 00 01 00 00 00 00 11 22 33 44 55 66 77"},
    {"Uri(http://192.168.0.1/boot.efi)", "03 18 1f 00 'http://192.168.0.1/boot.efi'"},
    {"UFS(0x0,0x1)", "03 19 06 00 00 01"},
    {"SD(0x0)", "03 1a 05 00 00"},
    {"Bluetooth(001122334455)", "03 1b 0a 00 00 11 22 33 44 55"},
    {"Wi-Fi(HomeNet)", "03 1c 24 00 'HomeNet' 00*25"},
    {"eMMC(0x0)", "03 1d 05 00 00"},
    {"BluetoothLE(001122334455,0x1)", "03 1e 0b 00 00 11 22 33 44 55 01"},
    {"Dns(192.168.0.53,8.8.8.8)", "03 1f 25 00 00 c0 a8 00 35 00*12 08 08 08 08 00*12"},
    {"Dns(2001:db8::53)", "03 1f 15 00 01 20 01 0d b8 00*11 53"},
    {"NVDIMM(E7223039-5836-41E1-B542-D7EC736C5E59)", "03 20 14 00 G"},
    // Media
    {"HD(1,GPT,E7223039-5836-41E1-B542-D7EC736C5E59,0x800,0x100000)",
     "04 01 2a 00 01 00 00 00 00 08 00*6 00 00 10 00*5 G 02 02"},
    {"HD(1,MBR,0x12345678,0x800,0x1000)", "04 01 2a 00 01 00 00 00 00 08 00*6 00 10 00*6 78 56 34 12 00*12 01 01"},
    {"CDROM(0x0,0x10,0x20)", "04 02 18 00 00*4 10 00*7 20 00*7"},
    {"VenMedia(E7223039-5836-41E1-B542-D7EC736C5E59)", "04 03 14 00 G"},
    {"\\EFI\\BOOT\\BOOTAA64.EFI", "04 04 32 00 u'\\EFI\\BOOT\\BOOTAA64.EFI' 00 00"},
    {"Image", "04 04 10 00 u'Image' 00 00"},
    {"Media(E7223039-5836-41E1-B542-D7EC736C5E59)", "04 05 14 00 G"},
    {"FvFile(E7223039-5836-41E1-B542-D7EC736C5E59)", "04 06 14 00 G"},
    {"Fv(E7223039-5836-41E1-B542-D7EC736C5E59)", "04 07 14 00 G"},
    {"Offset(0x0,0x1ff)", "04 08 18 00 00*4 00*8 ff 01 00*6"},
    {"RamDisk(0x10000000,0x10ffffff,0,E7223039-5836-41E1-B542-D7EC736C5E59)",
     "04 09 26 00 00 00 00 10 00*4 ff ff ff 10 00*4 G 00 00"},
    {"VirtualDisk(0x10000000,0x10ffffff,1)",
     "04 09 26 00 00 00 00 10 00*4 ff ff ff 10 00*4 5a 53 ab 77 fc 45 4b 62 55 60 f7 b2 81 d1 f9 6e 01 00"},
    // BBS
    {"BBS(HD,\"Primary\",0x0)", "05 01 10 00 02 00 00 00 'Primary' 00"},
    {"BBS(0x80,\"\",0x1)", "05 01 09 00 80 00 01 00 00"},
    // Generic forms
    {"Path(128,1,0102)", "80 01 06 00 01 02"},
    {"HardwarePath(7,abcd)", "01 07 06 00 ab cd"},
    {"AcpiPath(4,01000000)", "02 04 08 00 01 00 00 00"},
    {"Msg(200)", "03 c8 04 00"},
    {"MediaPath(10,00)", "04 0a 05 00 00"},
    {"BbsPath(2,ff)", "05 02 05 00 ff"},
};

// googletest finds this overload by argument-dependent lookup and names the row by its text in
// failure messages; without it the struct would be shown as raw bytes.
void PrintTo(const NODE_CASE &Case, std::ostream *Stream) { *Stream << Case.Text; }

class DevicePathNodeText : public ::testing::TestWithParam<NODE_CASE> {};

// Runs each row through the node converter and then the path converter. Both must give the same
// bytes and the same text, apart from the end node that belongs to a path.
TEST_P(DevicePathNodeText, TextGivesTheBytesAndBack) {
  const NODE_CASE &Case = GetParam();
  BYTES Expected = Bytes(Case.Bytes);
  POOL_PATH Node = NodeFromText(Case.Text);
  ASSERT_NE(Node, nullptr);
  EXPECT_EQ(NodeBytes(Node.get()), Expected);
  // The node comes with an end node, so it is a one-node path too.
  EXPECT_EQ(GetDevicePathSize(Node.get()), Expected.size() + END_DEVICE_PATH_LENGTH);
  EXPECT_EQ(NodeText(Node.get()), Case.Text);

  POOL_PATH Path = PathFromText(Case.Text);
  ASSERT_NE(Path, nullptr);
  // A path is the node followed by the end-of-path node: type 7f, subtype ff, length 4.
  BYTES ExpectedPath = Expected;
  for (UINT8 Byte : {0x7f, 0xff, 0x04, 0x00}) {
    ExpectedPath.push_back(Byte);
  }
  EXPECT_EQ(PathBytes(Path.get()), ExpectedPath);
  EXPECT_EQ(PathText(Path.get()), Case.Text);
}

// Builds a name from characters googletest accepts in parameterised test names. Rows that share a
// keyword stay distinct through the index: the first two rows become 0_Pci and 1_Pci. A text
// without a parenthesis is used whole, since find then returns npos, so "\EFI\BOOT\BOOTAA64.EFI"
// ends as _EFI_BOOT_BOOTAA64_EFI.
std::string CaseName(const std::string &Text, std::size_t Index) {
  std::string Name = std::to_string(Index) + "_";
  for (char C : Text.substr(0, Text.find('('))) {
    // The cast matters because isalnum is undefined for negative char values.
    Name.push_back(std::isalnum(static_cast<unsigned char>(C)) ? C : '_');
  }
  return Name;
}

// The index is part of each name, so a row inserted in the middle renames the tests after it.
INSTANTIATE_TEST_SUITE_P(Nodes, DevicePathNodeText, ::testing::ValuesIn(kNodeCases),
                         [](const ::testing::TestParamInfo<NODE_CASE> &Info) {
                           return CaseName(Info.param.Text, Info.index);
                         });

// Input is a spelling that the parser accepts but the printer does not produce; Canonical is what
// the resulting node prints as.
struct CANONICAL_CASE {
  const char *Input;
  const char *Canonical;
};

TEST(DevicePathText, AcceptedVariantsPrintInCanonicalForm) {
  // The rows cover other number bases (305419896 is 0x12345678), letter case, omitted arguments
  // with their defaults, and general forms that land on a more specific one. Path(1,1,0001)
  // carries function 0 and device 1 and so prints as Pci(0x1,0x0). For IPv4, two zero ports select
  // the form without ports, while a single nonzero port brings both back: 0x50 alone prints as
  // 80,0.
  const CANONICAL_CASE Cases[] = {
      {"Pci(1,0)", "Pci(0x1,0x0)"},
      {"Pci(0X1F,0x07)", "Pci(0x1f,0x7)"},
      {"VenHw(e7223039-5836-41e1-b542-d7ec736c5e59,ABCD)", "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59,abcd)"},
      {"MemoryMapped(11,4096,8191)", "MemoryMapped(0xb,0x1000,0x1fff)"},
      {"Vlan(0x64)", "Vlan(100)"},
      {"MAC(525400ABCDEF)", "MAC(525400abcdef,0x0)"},
      {"IPv4(192.168.0.1)", "IPv4(192.168.0.1,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
      {"IPv4(10.0.0.1,6)", "IPv4(10.0.0.1,TCP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
      {"IPv4(10.0.0.1,47,Static)", "IPv4(10.0.0.1,47,Static,0.0.0.0,0.0.0.0,0.0.0.0)"},
      // The form without ports: an address in the fifth place is the gateway.
      {"IPv4(192.168.0.1,TCP,Static,192.168.0.2,192.168.0.254,255.255.255.0)",
       "IPv4(192.168.0.1,TCP,Static,192.168.0.2,192.168.0.254,255.255.255.0)"},
      {"IPv4(192.168.0.1,UDP,DHCP,0.0.0.0,0x50)", "IPv4(192.168.0.1,UDP,DHCP,0.0.0.0,80,0,0.0.0.0,0.0.0.0)"},
      {"IPv6(::1)", "IPv6(::1,UDP,Static,::,::,0)"},
      {"IPv6(2001:0db8:0000:0000:0001:0000:0000:0001,TCP,StatefulAutoConfigure,fe80::1,fe80::fe,64)",
       "IPv6(2001:db8::1:0:0:1,TCP,StatefulAutoConfigure,fe80::1,fe80::fe,64)"},
      {"Dns(0:0:0:0:0:0:0:1,2001:db8:0:1:1:1:1:1)", "Dns(::1,2001:db8:0:1:1:1:1:1)"},
      {"HD(1,GPT,e7223039-5836-41e1-b542-d7ec736c5e59)", "HD(1,GPT,E7223039-5836-41E1-B542-D7EC736C5E59,0x0,0x0)"},
      {"HD(0x2,MBR,305419896,2048,4096)", "HD(2,MBR,0x12345678,0x800,0x1000)"},
      {"HD(3,MBR,0xABCD,0x1,0x2)", "HD(3,MBR,0x0000abcd,0x1,0x2)"},
      {"CDROM(0)", "CDROM(0x0,0x0,0x0)"},
      {"UsbClass()", "UsbClass(0xffff,0xffff,0xff,0xff,0xff)"},
      {"UsbClass(0x46d)", "UsbClass(0x46d,0xffff,0xff,0xff,0xff)"},
      {"UsbMassStorage()", "UsbClass(0xffff,0xffff,0x8,0xff,0xff)"},
      {"UsbHID(0x46d,0xc52b,0x1,0x2)", "UsbClass(0x46d,0xc52b,0x3,0x1,0x2)"},
      {"UsbTestAndMeasurement(1,2,3)", "UsbClass(0x1,0x2,0xfe,0x3,0x3)"},
      {"UsbWwid(1,2,3)", "UsbWwid(0x1,0x2,0x3,\"\")"},
      {"UsbWwid(1,2,3,SN42)", "UsbWwid(0x1,0x2,0x3,\"SN42\")"},
      {"Acpi(PNP0A03,0)", "PciRoot(0x0)"},
      {"Acpi(0x0a0341d0)", "PciRoot(0x0)"},
      {"PciRoot()", "PciRoot(0x0)"},
      {"AcpiEx(PNP0A03)", "AcpiEx(PNP0A03,0x0,0x0,,,)"},
      {"AcpiEx(PNP0A03,PNP0A08,0,,,U1)", "AcpiExp(PNP0A03,PNP0A08,U1)"},
      {"Uart(115200)", "Uart(115200,0,D,D)"},
      {"Ata(0,1,0)", "Ata(Primary,Slave,0x0)"},
      {"BBS(2,x)", "BBS(HD,\"x\",0x0)"},
      {"iSCSI(iqn.x)", "iSCSI(iqn.x,0x0,0x0000000000000000,None,None,CHAP_BI,TCP)"},
      {"NVMe(1,AA-BB-CC-DD-EE-FF-00-11)", "NVMe(0x1,aa-bb-cc-dd-ee-ff-00-11)"},
      {"Fv(e7223039-5836-41e1-b542-d7ec736c5e59)", "Fv(E7223039-5836-41E1-B542-D7EC736C5E59)"},
      {"RamDisk(0x1000,0x1fff,,77ab535a-45fc-624b-5560-f7b281d1f96e)", "VirtualDisk(0x1000,0x1fff,0)"},
      {"Path(1,1,0001)", "Pci(0x1,0x0)"},
      {"Path(2,1,d041030a00000000)", "PciRoot(0x0)"},
      {"Msg(12,c0a80002c0a8000100045000060001c0a800feffffff00)",
       "IPv4(192.168.0.1,TCP,Static,192.168.0.2,80,1024,192.168.0.254,255.255.255.0)"},
  };
  for (const CANONICAL_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Input);
    POOL_PATH Node = NodeFromText(Case.Input);
    ASSERT_NE(Node, nullptr);
    EXPECT_EQ(NodeText(Node.get()), Case.Canonical);
    // Reading the canonical text again must give the same bytes as the variant did. Comparing
    // texts alone would miss a field that the printer drops.
    POOL_PATH Again = NodeFromText(Case.Canonical);
    ASSERT_NE(Again, nullptr);
    EXPECT_EQ(NodeBytes(Again.get()), NodeBytes(Node.get()));
  }
}

// Expected output of one node under each printing flag. A null expectation means that the row does
// not check that flag.
struct FORMS_CASE {
  const char *Input;
  const char *DisplayOnly;
  const char *Shortcuts;
};

TEST(DevicePathText, DisplayOnlyAndShortcutForms) {
  // Display-only text drops details such as the start and size of a hard drive partition. Shortcut
  // text replaces known USB classes by a name and leaves out what the name implies: class 0x3
  // becomes UsbHID, and class 0xfe with subclass 0x1 becomes UsbDeviceFirmwareUpdate, with the
  // subclass left out too. Class 0x4 and subclass 0x7 of 0xfe have no such name here and keep the
  // full UsbClass form.
  const FORMS_CASE Cases[] = {
      {"IPv4(192.168.0.1,TCP,Static,192.168.0.2,80,1024,192.168.0.254,255.255.255.0)", "IPv4(192.168.0.1)", nullptr},
      {"IPv6(2001:db8::1,UDP,Static,fe80::2,69,1024,fe80::1,64)", "IPv6(2001:db8::1)", nullptr},
      {"HD(1,GPT,E7223039-5836-41E1-B542-D7EC736C5E59,0x800,0x100000)",
       "HD(1,GPT,E7223039-5836-41E1-B542-D7EC736C5E59)", nullptr},
      {"HD(4,MBR,0x12345678,0x800,0x1000)", "HD(4,MBR,0x12345678)", nullptr},
      {"CDROM(0x1,0x10,0x20)", "CDROM(0x1)", nullptr},
      {"Pci(0x1,0x0)", "Pci(0x1,0x0)", "Pci(0x1,0x0)"},
      {"UsbClass(0x46d,0xc52b,0x3,0x1,0x2)", nullptr, "UsbHID(0x46d,0xc52b,0x1,0x2)"},
      {"UsbClass(0xffff,0xffff,0x8,0x6,0x50)", nullptr, "UsbMassStorage(0xffff,0xffff,0x6,0x50)"},
      {"UsbClass(0x1,0x2,0xfe,0x1,0x0)", nullptr, "UsbDeviceFirmwareUpdate(0x1,0x2,0x0)"},
      {"UsbClass(0x1,0x2,0xfe,0x2,0x0)", nullptr, "UsbIrdaBridge(0x1,0x2,0x0)"},
      {"UsbClass(0x1,0x2,0xfe,0x7,0x0)", nullptr, "UsbClass(0x1,0x2,0xfe,0x7,0x0)"},
      {"UsbClass(0x1,0x2,0x4,0x0,0x0)", nullptr, "UsbClass(0x1,0x2,0x4,0x0,0x0)"},
      {"UsbClass(0x1,0x2,0xe0,0x1,0x1)", nullptr, "UsbWireless(0x1,0x2,0x1,0x1)"},
  };
  for (const FORMS_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Input);
    POOL_PATH Node = NodeFromText(Case.Input);
    ASSERT_NE(Node, nullptr);
    // This form is not read back: HD without start and size, for instance, parses with zeros in
    // their place, so the bytes would differ.
    if (Case.DisplayOnly != nullptr) {
      EXPECT_EQ(NodeText(Node.get(), TRUE, FALSE), Case.DisplayOnly);
    }
    if (Case.Shortcuts != nullptr) {
      EXPECT_EQ(NodeText(Node.get(), FALSE, TRUE), Case.Shortcuts);
      // A shortcut loses nothing, so it must parse to the very bytes it was printed from.
      POOL_PATH Back = NodeFromText(Case.Shortcuts);
      ASSERT_NE(Back, nullptr);
      EXPECT_EQ(NodeBytes(Back.get()), NodeBytes(Node.get()));
    }
  }
}

// Why labels the row in failure output. Text is a std::string because several expectations are
// assembled at run time with Zeros.
struct GENERIC_CASE {
  const char *Why;
  const char *Bytes;
  std::string Text;
};

// Hexadecimal text of Count zero bytes.
std::string Zeros(std::size_t Count) { return std::string(2 * Count, '0'); }

// Nodes whose own form would not read back to the same bytes print in the generic form of their type, which
// does.
TEST(DevicePathText, NodesWithoutAFaithfulFormUseTheGenericForm) {
  // The generic names stand for the node type (HardwarePath 1, AcpiPath 2, Msg 3, MediaPath 4,
  // BbsPath 5), and Path states the type as its first number. Then come the decimal subtype and
  // the data after the header in hexadecimal, so subtype 0c prints as Msg(12,...). The repeat
  // counts place the odd byte: 14 zeros put 02 on the IPv4 static flag, at offset 18 of the node,
  // and 23 zeros after the partition number's first byte put 01 on the fifth byte of the
  // signature.
  const GENERIC_CASE Cases[] = {
      {"PCI node too short", "01 01 05 00 00", "HardwarePath(1,00)"},
      {"vendor node without a whole GUID", "01 04 08 00 01 02 03 04", "HardwarePath(4,01020304)"},
      {"IPv4 node of the old 19-byte layout", "03 0c 13 00 00*15", "Msg(12," + Zeros(15) + ")"},
      {"IPv4 static flag neither 0 nor 1", "03 0c 1b 00 00*14 02 00*8", "Msg(12," + Zeros(14) + "02" + Zeros(8) + ")"},
      {"hard drive without a signature", "04 01 2a 00 01 00*37", "MediaPath(1,01" + Zeros(37) + ")"},
      {"MBR type that disagrees with the signature", "04 01 2a 00 01 00*35 02 01",
       "MediaPath(1,01" + Zeros(35) + "0201)"},
      {"MBR signature wider than four bytes", "04 01 2a 00 01 00*23 01 00*11 01 01",
       "MediaPath(1,01" + Zeros(23) + "01" + Zeros(11) + "0101)"},
      {"UART parity out of range", "03 0e 13 00 00*12 08 09 01", "Msg(14," + Zeros(12) + "080901)"},
      {"extended ACPI strings without terminators", "02 02 13 00 00*12 'ABC'", "AcpiPath(2," + Zeros(12) + "414243)"},
      {"Wi-Fi name with bytes after its end", "03 1c 24 00 'ab' 00 01 00*28", "Msg(28,61620001" + Zeros(28) + ")"},
      {"BBS description without terminator", "05 01 09 00 02 00 00 00 'x'", "BbsPath(1,0200000078)"},
      {"iSCSI option bits with no text", "03 13 13 00 00 00 00 40 00*10 'x'", "Msg(19,00000040" + Zeros(10) + "78)"},
      {"unknown type", "80 01 06 00 01 02", "Path(128,1,0102)"},
      {"end node with data", "7f ff 05 00 00", "Path(127,255,00)"},
  };
  for (const GENERIC_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Why);
    BYTES Node = Bytes(Case.Bytes);
    // Guards the table itself: a length field larger than the bytes supplied would send the
    // converter past the end of the vector.
    ASSERT_EQ(DevicePathNodeLength(Node.data()), Node.size());
    EXPECT_EQ(NodeText(AsPath(Node)), Case.Text);
    // The parser refuses type 127 in the generic form, so the end node with data can be printed
    // but not read back.
    if (Node[0] != END_DEVICE_PATH_TYPE) {
      POOL_PATH Back = NodeFromText(Case.Text);
      ASSERT_NE(Back, nullptr);
      EXPECT_EQ(NodeBytes(Back.get()), Node);
    }
  }
}

TEST(DevicePathText, SpecialNodesAndEnds) {
  // A MAC node that uses more than six bytes shows all 32.
  BYTES Mac = Bytes("03 0b 25 00 52 54 00 12 34 56 00*25 01 01");
  // The address field is 32 bytes: six given, 25 zeros and a final 01, which makes 12 + 50 + 2
  // digits. The last 01 of the layout is the interface type.
  EXPECT_EQ(NodeText(AsPath(Mac)), "MAC(525400123456" + std::string(50, '0') + "01,0x1)");
  // A serial number stored with its terminator prints without it.
  BYTES Wwid = Bytes("03 10 10 00 00 00 01 00 02 00 u'AB' 00 00");
  // The length, 16, leaves six bytes of text after the fixed fields: two characters and the
  // terminator, which must not appear inside the quotes.
  EXPECT_EQ(NodeText(AsPath(Wwid)), "UsbWwid(0x1,0x2,0x0,\"AB\")");
  // A file path without terminator prints all its characters.
  BYTES File = Bytes("04 04 08 00 u'ab'");
  // The node ends right after 'b', so the converter has to stop at the node's length and not
  // search for a zero.
  EXPECT_EQ(NodeText(AsPath(File)), "ab");
  BYTES EndInstance = Bytes("7f 01 04 00");
  // An end-of-instance node is the comma between two instances, while the end of the whole path
  // prints as nothing.
  EXPECT_EQ(NodeText(AsPath(EndInstance)), ",");
  BYTES End = Bytes("7f ff 04 00");
  EXPECT_EQ(NodeText(AsPath(End)), "");
  EXPECT_EQ(PathText(AsPath(End)), "");
}

// Bytes may be null, in which case the row checks just that the text survives the round trip.
struct PATH_CASE {
  const char *Text; // canonical
  const char *Bytes;
};

TEST(DevicePathText, PathsReadAndPrintNodeByNode) {
  // A slash joins nodes and leaves no byte of its own, whereas a comma becomes the four-byte node
  // 7f 01 04 00 between two instances. Rows with bytes pin down where the text is split: the round
  // trip alone could still pass if a text were split in the wrong place and joined again with the
  // same separator.
  const PATH_CASE Cases[] = {
      // A volume named by a vendor node, then a file on it.
      {"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image", "01 04 14 00 G 04 04 10 00 u'Image' 00 00 7f ff 04 00"},
      {"PciRoot(0x0)/Pci(0x1,0x0)/MAC(525400123456,0x1)/IPv4(192.168.0.1,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/"
       "\\Image",
       nullptr},
      {"PciRoot(0x0)/Pci(0x1,0x0)/MAC(525400123456,0x1)/Vlan(100)", nullptr},
      {"UsbClass(0xffff,0xffff,0x8,0xff,0xff)/HD(1,GPT,E7223039-5836-41E1-B542-D7EC736C5E59,0x800,0x100000)/"
       "\\EFI\\BOOT\\BOOTAA64.EFI",
       nullptr},
      {"MemoryMapped(0xb,0x40000000,0x40ffffff)", nullptr},
      {"HD(2,MBR,0x12345678,0x800,0x1000)/Offset(0x0,0x1ff)", nullptr},
      {"Fv(E7223039-5836-41E1-B542-D7EC736C5E59)/FvFile(E7223039-5836-41E1-B542-D7EC736C5E59)", nullptr},
      {"Pci(0x1,0x0),Pci(0x2,0x0)", "01 01 06 00 00 01 7f 01 04 00 01 01 06 00 00 02 7f ff 04 00"},
      {"PciRoot(0x0)/Pci(0x1,0x0),PciRoot(0x0)/Pci(0x2,0x0)/USB(0x1,0x0)", nullptr},
      // Separators inside quotes and parentheses belong to the node.
      {"UsbWwid(0x1,0x2,0x0,\"a/b,c\")", "03 10 14 00 00 00 01 00 02 00 u'a/b,c' 7f ff 04 00"},
      {"Uri(http://host/a,b)", "03 18 13 00 'http://host/a,b' 7f ff 04 00"},
      {"\\dir(1)\\file", "04 04 1e 00 u'\\dir(1)\\file' 00 00 7f ff 04 00"},
  };
  for (const PATH_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Text);
    POOL_PATH Path = PathFromText(Case.Text);
    ASSERT_NE(Path, nullptr);
    if (Case.Bytes != nullptr) {
      EXPECT_EQ(PathBytes(Path.get()), Bytes(Case.Bytes));
    }
    EXPECT_EQ(PathText(Path.get()), Case.Text);
  }
}

// Reads the fields at fixed offsets, as code that extracts a server address from such a path
// would. The text gives the remote address first, but the node stores the local one first.
TEST(DevicePathText, TheRemoteAddressAndFileOfATftpPath) {
  POOL_PATH Path = PathFromText("MAC(525400123456,0x1)/IPv4(192.168.0.1,UDP,Static,192.168.0.2,69,0,192.168.0.254,"
                                "255.255.255.0)/\\boot\\Image");
  ASSERT_NE(Path, nullptr);
  // Points into the buffer that Path owns, so Path has to outlive the uses of Ipv4 below.
  EFI_DEVICE_PATH_PROTOCOL *Ipv4 = NextDevicePathNode(Path.get());
  ASSERT_EQ(DevicePathType(Ipv4), MESSAGING_DEVICE_PATH);
  ASSERT_EQ(DevicePathSubType(Ipv4), MSG_IPv4_DP);
  ASSERT_EQ(DevicePathNodeLength(Ipv4), 27u);
  BYTES Node = NodeBytes(Ipv4);
  EXPECT_EQ(BYTES(Node.begin() + 4, Node.begin() + 8), Bytes("c0 a8 00 02"));   // local
  EXPECT_EQ(BYTES(Node.begin() + 8, Node.begin() + 12), Bytes("c0 a8 00 01"));  // remote
  // The two ports and the protocol, two bytes each, fill offsets 12 to 17, which puts the one-byte
  // flag at 18 and leaves the fields after it unaligned. Comparing copied bytes avoids reading
  // them as wider integers.
  EXPECT_EQ(Node[18], 1);                                                       // static
  EXPECT_EQ(BYTES(Node.begin() + 19, Node.begin() + 23), Bytes("c0 a8 00 fe")); // gateway
  EXPECT_EQ(BYTES(Node.begin() + 23, Node.begin() + 27), Bytes("ff ff ff 00")); // subnet mask
  // The remainder of a path is itself a path with the same end node, so converting from the node
  // after IPv4 yields just the file name.
  POOL_TEXT FileName(ConvertDevicePathToText(NextDevicePathNode(Ipv4), FALSE, FALSE));
  ASSERT_NE(FileName, nullptr);
  EXPECT_EQ(Narrow(FileName.get()), "\\boot\\Image");
}

// Text owns its characters because one row is built at run time.
struct MALFORMED_CASE {
  std::string Text;
  bool AlsoAsNode; // a single node's text, so the node conversion must refuse it too
};

TEST(DevicePathText, MalformedTextGivesNull) {
  // Many rows sit one step outside a limit: PCI device 32 and function 8, VLAN 4096, an IPv6
  // prefix of 129, a Wi-Fi name of 33 characters, a MAC of 66 digits (33 bytes for a field of 32).
  // 18446744073709551616 is 2^64, so the number parser has to notice overflow rather than wrap to
  // 0. Pci(1a,0) fails because hexadecimal needs its 0x prefix, and Path(127,255) because end
  // nodes cannot be written out as text.
  const MALFORMED_CASE Cases[] = {
      {"", true},
      // Structure
      {"Pci(0x1,0x0", true},
      {"Pci(0x1,0x0))", true},
      {"Pci0x1,0x0)", false},
      {"Pci(0x1,0x0)junk", true},
      {"Pci(0x1,0x0)Pci(0x2,0x0)", true},
      {"Pci(0x1,0x0)/", false},
      {"/Pci(0x1,0x0)", false},
      {"Pci(0x1,0x0)//Pci(0x2,0x0)", false},
      {"Pci(0x1,0x0),", false},
      {"Pci(0x1,0x0),,Pci(0x2,0x0)", false},
      {"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image/", false},
      {"pci(0x1,0x0)", true},
      {"Foo(1)", true},
      {"UsbWwid(0x1,0x2,0x3,\"abc)", true},
      {"UsbWwid(0x1,0x2,0x3,ab\"c\")", true},
      // Numbers
      {"Pci(0xg,0x0)", true},
      {"Pci(1a,0)", true},
      {"Pci(-1,0)", true},
      {"Pci( 1,0)", true},
      {"Pci(0x,0)", true},
      {"Pci(32,0)", true},
      {"Pci(0,8)", true},
      {"Vlan(4096)", true},
      {"USB(256,0)", true},
      {"Ctrl(0x100000000)", true},
      {"MemoryMapped(0,0x10000000000000000,0)", true},
      {"MemoryMapped(0,18446744073709551616,0)", true},
      // Arguments
      {"Pci(0x1)", true},
      {"Pci()", true},
      {"Pci(0x1,0x0,0x2)", true},
      {"Pci(,0x0)", true},
      {"VenPcAnsi(1)", true},
      {"AcpiAdr()", true},
      {"Path(1)", true},
      {"Path(127,255)", true},
      {"Path(127,1)", true},
      {"Path(1,1,abc)", true},
      {"UartFlowCtrl(Fast)", true},
      {"Uart(115200,8,X,1)", true},
      {"Uart(115200,8,N,3)", true},
      {"Ata(Tertiary,Master,0)", true},
      {"BBS(HD,\"x\",0x10000)", true},
      {"Acpi(PNp0A03,0)", true},
      {"Acpi(PNP0A0G,0)", true},
      // GUIDs and hexadecimal data
      {"VenHw(E7223039-5836-41E1-B542-D7EC736C5E5)", true},
      {"VenHw(E7223039-5836-41E1-B542D7EC736C5E59)", true},
      {"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59Z)", true},
      {"VenHw({E7223039-5836-41E1-B542-D7EC736C5E59})", true},
      {"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59,012)", true},
      {"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59,01zz)", true},
      {"VenHw()", true},
      {"MAC(52540012345)", true},
      {"MAC(" + std::string(66, '1') + ")", true},
      {"Bluetooth(0011223344)", true},
      {"NVMe(0x1,00-11-22-33-44-55-66)", true},
      {"NVMe(0x1,00:11:22:33:44:55:66:77)", true},
      {"Wi-Fi(0123456789abcdef0123456789abcdefX)", true},
      // Addresses
      {"IPv4(192.168.0.1.5)", true},
      {"IPv4(192.168.0)", true},
      {"IPv4(192.168.0.256)", true},
      {"IPv4()", true},
      {"IPv4(192.168.0.1,XTP)", true},
      {"IPv4(192.168.0.1,UDP,Manual)", true},
      {"IPv4(192.168.0.1,UDP,DHCP,0.0.0.0,65536,0)", true},
      {"IPv4(192.168.0.1,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0,1)", true},
      {"IPv6(2001:db8:::1)", true},
      {"IPv6(::1,UDP,Static,::,::,129)", true},
      {"Dns(192.168.0.1,::1)", true},
      {"Dns()", true},
      // Hard drives
      {"HD(1,XYZ,0x1)", true},
      {"HD(1,MBR,0x100000000)", true},
      {"HD(1,GPT,0x12345678)", true},
      {"HD(1,GPT)", true},
      {"HD(1,MBR,0x1,0x0,0x0,0x0)", true},
  };
  for (const MALFORMED_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Text);
    EXPECT_EQ(PathFromText(Case.Text), nullptr);
    // Rows left false are checked as paths alone; most of them are about separators, which have
    // meaning between nodes and not within one.
    if (Case.AlsoAsNode) {
      EXPECT_EQ(NodeFromText(Case.Text), nullptr);
    }
  }
  // A null pointer is a separate case from the empty string in the first row.
  EXPECT_EQ(ConvertTextToDevicePath(nullptr), nullptr);
  EXPECT_EQ(ConvertTextToDeviceNode(nullptr), nullptr);
}

TEST(DevicePathText, InvalidBinaryGivesNull) {
  EXPECT_EQ(ConvertDeviceNodeToText(nullptr, FALSE, FALSE), nullptr);
  EXPECT_EQ(ConvertDevicePathToText(nullptr, FALSE, FALSE), nullptr);
  // A length of 3 is less than the header itself, so the node cannot be valid and stepping by its
  // length would land inside it.
  BYTES Short = Bytes("01 01 03 00 7f ff 04 00");
  EXPECT_EQ(ConvertDeviceNodeToText(AsPath(Short), FALSE, FALSE), nullptr);
  EXPECT_EQ(ConvertDevicePathToText(AsPath(Short), FALSE, FALSE), nullptr);
  // The first node is sound and the second claims two bytes. The whole conversion must fail rather
  // than return the text of the part before the damage.
  BYTES BrokenSecond = Bytes("01 01 06 00 00 01 03 05 02 00 7f ff 04 00");
  EXPECT_EQ(ConvertDevicePathToText(AsPath(BrokenSecond), FALSE, FALSE), nullptr);
}

// Each loop makes a later allocation fail on every pass, starting with the first, until a pass
// completes without the failure firing. By then each allocation of that conversion has failed
// once, however many there are, so the test needs no count that would go stale when the
// implementation changes.
TEST(DevicePathText, EveryAllocationFailureGivesNullAndLeaksNothing) {
  // Long enough that both growing buffers have to grow.
  std::string Text = "PciRoot(0x0)/Pci(0x1,0x0)/MAC(525400123456,0x1)/"
                     "IPv4(192.168.0.1,TCP,Static,192.168.0.2,80,1024,192.168.0.254,255.255.255.0)/"
                     "\\EFI\\BOOT\\BOOTAA64.EFI,VenHw(E7223039-5836-41E1-B542-D7EC736C5E59,0102)/Image";
  for (UINTN FailAt = 1;; FailAt++) {
    // Taken before the conversion, so the comparison below covers just what this pass allocated
    // and did not return.
    std::size_t Before = TestFirmware::OutstandingPool();
    POOL_FAILURE Failure(FailAt);
    POOL_PATH Path = PathFromText(Text);
    // Nothing fired, so FailAt lies beyond the last allocation. This pass ran undisturbed and must
    // succeed, which also keeps the loop from ending on an unrelated failure.
    if (!POOL_FAILURE::Fired()) {
      ASSERT_NE(Path, nullptr);
      break;
    }
    EXPECT_EQ(Path, nullptr) << "allocation " << FailAt;
    EXPECT_EQ(TestFirmware::OutstandingPool(), Before) << "allocation " << FailAt;
  }
  // Built again outside the loop, because the printing loop needs a valid path that stays
  // allocated throughout. It is part of both counts there and cancels out.
  POOL_PATH Path = PathFromText(Text);
  ASSERT_NE(Path, nullptr);
  for (UINTN FailAt = 1;; FailAt++) {
    std::size_t Before = TestFirmware::OutstandingPool();
    POOL_FAILURE Failure(FailAt);
    // The undisturbed last pass also compares the text, so the long path is checked for a full
    // round trip as well.
    POOL_TEXT Back(ConvertDevicePathToText(Path.get(), FALSE, FALSE));
    if (!POOL_FAILURE::Fired()) {
      ASSERT_NE(Back, nullptr);
      EXPECT_EQ(Narrow(Back.get()), Text);
      break;
    }
    EXPECT_EQ(Back, nullptr) << "allocation " << FailAt;
    EXPECT_EQ(TestFirmware::OutstandingPool(), Before) << "allocation " << FailAt;
  }
  // The same sweep for the conversion of a single node; here a fired failure must give null.
  for (UINTN FailAt = 1;; FailAt++) {
    POOL_FAILURE Failure(FailAt);
    POOL_PATH Node = NodeFromText("Uri(http://host/a)");
    if (!POOL_FAILURE::Fired()) {
      ASSERT_NE(Node, nullptr);
      break;
    }
    EXPECT_EQ(Node, nullptr) << "allocation " << FailAt;
  }
}

} // namespace
