// Keywords and layouts shared by the two text conversions of device paths, so that what one prints the other
// reads back. Private to BaseSupport.
#pragma once
#include <Uefi/Protocol/DevicePath.h>

namespace DevicePathText {

inline constexpr UINTN kHeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);

enum FIELD_FORMAT : UINT8 {
  FieldHex,     // printed 0x..., read in decimal or 0x hexadecimal
  FieldDecimal, // printed in decimal, read in decimal or 0x hexadecimal
  FieldGuid     // 16 bytes, printed upper case, read in either case
};

struct NODE_FIELD {
  UINT8 Offset;
  UINT8 Size; // 1, 2, 4 or 8 bytes; 16 for a GUID
  FIELD_FORMAT Format;
  BOOLEAN Optional; // absent from the text: zero
  UINT64 Max;       // largest value the text may give; 0: whatever fits the field
};

// A node of fixed length whose text is its keyword and a list of numbers or GUIDs, in text order (which need
// not be the order of the bytes).
struct FIXED_NODE {
  const CHAR16 *Keyword;
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length;
  UINT8 FieldCount;
  UINT8 DisplayFieldCount; // fields of the DisplayOnly form
  NODE_FIELD Fields[5];
};

inline constexpr FIXED_NODE kFixedNodes[] = {
    {u"Pci", HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 2, 2, {{5, 1, FieldHex, FALSE, 0x1f}, {4, 1, FieldHex, FALSE, 7}}},
    {u"PcCard", HARDWARE_DEVICE_PATH, HW_PCCARD_DP, 5, 1, 1, {{4, 1, FieldHex, FALSE, 0}}},
    {u"MemoryMapped",
     HARDWARE_DEVICE_PATH,
     HW_MEMMAP_DP,
     24,
     3,
     3,
     {{4, 4, FieldHex, FALSE, 0}, {8, 8, FieldHex, FALSE, 0}, {16, 8, FieldHex, FALSE, 0}}},
    {u"Ctrl", HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, 8, 1, 1, {{4, 4, FieldHex, FALSE, 0}}},
    {u"BMC", HARDWARE_DEVICE_PATH, HW_BMC_DP, 13, 2, 2, {{4, 1, FieldHex, FALSE, 0}, {5, 8, FieldHex, FALSE, 0}}},
    {u"Scsi", MESSAGING_DEVICE_PATH, MSG_SCSI_DP, 8, 2, 2, {{4, 2, FieldHex, FALSE, 0}, {6, 2, FieldHex, FALSE, 0}}},
    {u"Fibre",
     MESSAGING_DEVICE_PATH,
     MSG_FIBRECHANNEL_DP,
     24,
     2,
     2,
     {{8, 8, FieldHex, FALSE, 0}, {16, 8, FieldHex, FALSE, 0}}},
    {u"I1394", MESSAGING_DEVICE_PATH, MSG_1394_DP, 16, 1, 1, {{8, 8, FieldHex, FALSE, 0}}},
    {u"USB", MESSAGING_DEVICE_PATH, MSG_USB_DP, 6, 2, 2, {{4, 1, FieldHex, FALSE, 0}, {5, 1, FieldHex, FALSE, 0}}},
    {u"I2O", MESSAGING_DEVICE_PATH, MSG_I2O_DP, 8, 1, 1, {{4, 4, FieldHex, FALSE, 0}}},
    {u"Infiniband",
     MESSAGING_DEVICE_PATH,
     MSG_INFINIBAND_DP,
     48,
     5,
     5,
     {{4, 4, FieldHex, FALSE, 0},
      {8, 16, FieldGuid, FALSE, 0},
      {24, 8, FieldHex, FALSE, 0},
      {32, 8, FieldHex, FALSE, 0},
      {40, 8, FieldHex, FALSE, 0}}},
    {u"Unit", MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, 5, 1, 1, {{4, 1, FieldHex, FALSE, 0}}},
    {u"Sata",
     MESSAGING_DEVICE_PATH,
     MSG_SATA_DP,
     10,
     3,
     3,
     {{4, 2, FieldHex, FALSE, 0}, {6, 2, FieldHex, FALSE, 0}, {8, 2, FieldHex, FALSE, 0}}},
    {u"Vlan", MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 1, 1, {{4, 2, FieldDecimal, FALSE, 4095}}},
    {u"UFS", MESSAGING_DEVICE_PATH, MSG_UFS_DP, 6, 2, 2, {{4, 1, FieldHex, FALSE, 0}, {5, 1, FieldHex, FALSE, 0}}},
    {u"SD", MESSAGING_DEVICE_PATH, MSG_SD_DP, 5, 1, 1, {{4, 1, FieldHex, FALSE, 0}}},
    {u"eMMC", MESSAGING_DEVICE_PATH, MSG_EMMC_DP, 5, 1, 1, {{4, 1, FieldHex, FALSE, 0}}},
    {u"NVDIMM", MESSAGING_DEVICE_PATH, MSG_NVDIMM_NAMESPACE_DP, 20, 1, 1, {{4, 16, FieldGuid, FALSE, 0}}},
    {u"CDROM",
     MEDIA_DEVICE_PATH,
     MEDIA_CDROM_DP,
     24,
     3,
     1,
     {{4, 4, FieldHex, FALSE, 0}, {8, 8, FieldHex, TRUE, 0}, {16, 8, FieldHex, TRUE, 0}}},
    {u"Media", MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, 20, 1, 1, {{4, 16, FieldGuid, FALSE, 0}}},
    {u"FvFile", MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20, 1, 1, {{4, 16, FieldGuid, FALSE, 0}}},
    {u"Fv", MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, 20, 1, 1, {{4, 16, FieldGuid, FALSE, 0}}},
    {u"Offset",
     MEDIA_DEVICE_PATH,
     MEDIA_RELATIVE_OFFSET_RANGE_DP,
     24,
     2,
     2,
     {{8, 8, FieldHex, FALSE, 0}, {16, 8, FieldHex, FALSE, 0}}},
};

// ACPI nodes of the PNP family that have a keyword of their own: Keyword(UID).
struct ACPI_SHORTCUT {
  const CHAR16 *Keyword;
  UINT32 PnpId;
};
inline constexpr ACPI_SHORTCUT kAcpiShortcuts[] = {
    {u"PciRoot", 0x0a03},  {u"PcieRoot", 0x0a08}, {u"Floppy", 0x0604},
    {u"Keyboard", 0x0301}, {u"Serial", 0x0501},   {u"ParallelPort", 0x0401},
};

// USB class nodes with a keyword: Keyword(VID,PID,SubClass,Protocol), or Keyword(VID,PID,Protocol) for the
// classes whose keyword also fixes the subclass.
struct USB_CLASS_SHORTCUT {
  const CHAR16 *Keyword;
  UINT8 Class;
  BOOLEAN FixedSubClass;
  UINT8 SubClass;
};
inline constexpr USB_CLASS_SHORTCUT kUsbClassShortcuts[] = {
    {u"UsbAudio", 0x01, FALSE, 0},
    {u"UsbCDCControl", 0x02, FALSE, 0},
    {u"UsbHID", 0x03, FALSE, 0},
    {u"UsbImage", 0x06, FALSE, 0},
    {u"UsbPrinter", 0x07, FALSE, 0},
    {u"UsbMassStorage", 0x08, FALSE, 0},
    {u"UsbHub", 0x09, FALSE, 0},
    {u"UsbCDCData", 0x0a, FALSE, 0},
    {u"UsbSmartCard", 0x0b, FALSE, 0},
    {u"UsbVideo", 0x0e, FALSE, 0},
    {u"UsbDiagnostic", 0xdc, FALSE, 0},
    {u"UsbWireless", 0xe0, FALSE, 0},
    {u"UsbDeviceFirmwareUpdate", 0xfe, TRUE, 0x01},
    {u"UsbIrdaBridge", 0xfe, TRUE, 0x02},
    {u"UsbTestAndMeasurement", 0xfe, TRUE, 0x03},
};

// Messaging vendor nodes without data that have a keyword: Keyword().
struct GUID_KEYWORD {
  const CHAR16 *Keyword;
  EFI_GUID Guid;
};
inline constexpr GUID_KEYWORD kVendorMessagingShortcuts[] = {
    {u"VenPcAnsi", DEVICE_PATH_MESSAGING_PC_ANSI},        {u"VenVt100", DEVICE_PATH_MESSAGING_VT_100},
    {u"VenVt100Plus", DEVICE_PATH_MESSAGING_VT_100_PLUS}, {u"VenUtf8", DEVICE_PATH_MESSAGING_VT_UTF8},
    {u"DebugPort", EFI_DEBUGPORT_PROTOCOL_GUID},
};
inline constexpr EFI_GUID kUartFlowControlGuid = DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL;

// RAM disks of a standard type: Keyword(Start,End,Instance).
inline constexpr GUID_KEYWORD kRamDiskShortcuts[] = {
    {u"VirtualDisk", EFI_VIRTUAL_DISK_GUID},
    {u"VirtualCD", EFI_VIRTUAL_CD_GUID},
    {u"PersistentVirtualDisk", EFI_PERSISTENT_VIRTUAL_DISK_GUID},
    {u"PersistentVirtualCD", EFI_PERSISTENT_VIRTUAL_CD_GUID},
};

struct NAMED_VALUE {
  const CHAR16 *Name;
  UINT32 Value;
};
inline constexpr NAMED_VALUE kUartFlowControlNames[] = {
    {u"None", 0}, {u"Hardware", UART_FLOW_CONTROL_HARDWARE}, {u"XonXoff", UART_FLOW_CONTROL_XON_XOFF}};
inline constexpr NAMED_VALUE kBbsTypeNames[] = {
    {u"Floppy", BBS_TYPE_FLOPPY}, {u"HD", BBS_TYPE_HARDDRIVE}, {u"CDROM", BBS_TYPE_CDROM},
    {u"PCMCIA", BBS_TYPE_PCMCIA}, {u"USB", BBS_TYPE_USB},      {u"Network", BBS_TYPE_EMBEDDED_NETWORK},
};
inline constexpr NAMED_VALUE kIpProtocolNames[] = {{u"TCP", 6}, {u"UDP", 17}};
inline constexpr NAMED_VALUE kIpv6OriginNames[] = {
    {u"Static", IP6_ORIGIN_MANUAL},
    {u"StatelessAutoConfigure", IP6_ORIGIN_STATELESS_AUTO_CONFIGURE},
    {u"StatefulAutoConfigure", IP6_ORIGIN_STATEFUL_AUTO_CONFIGURE},
};
inline constexpr NAMED_VALUE kAtaControllerNames[] = {{u"Primary", 0}, {u"Secondary", 1}};
inline constexpr NAMED_VALUE kAtaDriveNames[] = {{u"Master", 0}, {u"Slave", 1}};
// Indexed by the node's value.
inline constexpr const CHAR16 *kUartParityNames[] = {u"D", u"N", u"E", u"O", u"M", u"S"};
inline constexpr const CHAR16 *kUartStopBitsNames[] = {u"D", u"1", u"1.5", u"2"};
inline constexpr UINT16 kIpDefaultProtocol = 17;

// Nodes of any type and subtype, data in hexadecimal: Path(Type,SubType,Data), or per type Keyword(SubType,Data).
struct GENERIC_KEYWORD {
  const CHAR16 *Keyword;
  UINT8 Type;
};
inline constexpr GENERIC_KEYWORD kGenericKeywords[] = {
    {u"HardwarePath", HARDWARE_DEVICE_PATH}, {u"AcpiPath", ACPI_DEVICE_PATH}, {u"Msg", MESSAGING_DEVICE_PATH},
    {u"MediaPath", MEDIA_DEVICE_PATH},       {u"BbsPath", BBS_DEVICE_PATH},
};
inline constexpr const CHAR16 *kGenericPathKeyword = u"Path";

} // namespace DevicePathText
