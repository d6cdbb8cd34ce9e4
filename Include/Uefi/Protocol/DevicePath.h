// The device path protocol: a packed list of variable-length nodes, each a 4-byte header (type, subtype,
// little-endian length including the header) followed by its data, closed by an end node.
//
// Nodes have no alignment: every record below is packed, and a field must be read through its record (or
// copied out) rather than through a pointer to it.
#pragma once
#include <Uefi/Base.h>

// Describes where a device or file sits as a chain of nodes, running from the hardware root
// towards the target. A reader starts at the common header, uses Type and SubType to choose one of
// the records below, and adds the node's length to reach the next header. Several records end
// before their variable data, whose size comes from the length and not from sizeof. The walk ends
// at the end node that closes the entire path, while an end-of-instance node only separates paths
// stored in one list.
#define EFI_DEVICE_PATH_PROTOCOL_GUID                                                                                  \
  { 0x09576e91, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }
inline EFI_GUID gEfiDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

#pragma pack(push, 1)

// The tag is the one SystemTable.h forward-declares.
struct _EFI_DEVICE_PATH_PROTOCOL {
  // SubType has meaning only together with Type: subtype 0x01 is a PCI node under type 0x01 but an
  // ACPI node under type 0x02.
  UINT8 Type;
  UINT8 SubType;
  // Low byte first, so the value is Length[0] | (Length[1] << 8); a 6-byte PCI node stores 06 00.
  // A walker has to reject values under 4, because 0 would leave it on the same node forever.
  UINT8 Length[2];
};
typedef struct _EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH_PROTOCOL;
typedef EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH;
UEFI_LAYOUT(EFI_DEVICE_PATH_PROTOCOL, 4);

//
// Hardware device paths.
//
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 HW_PCI_DP = 0x01, HW_PCCARD_DP = 0x02, HW_MEMMAP_DP = 0x03, HW_VENDOR_DP = 0x04,
                       HW_CONTROLLER_DP = 0x05, HW_BMC_DP = 0x06;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Function comes before Device, the reverse of the usual device.function notation: device 0x1f,
  // function 2 is stored as 02 1f. The bus number is not stored, as it follows from the parent
  // nodes.
  UINT8 Function;
  UINT8 Device;
} PCI_DEVICE_PATH;
UEFI_LAYOUT(PCI_DEVICE_PATH, 6);
UEFI_OFFSET(PCI_DEVICE_PATH, Device, 5);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 FunctionNumber;
} PCCARD_DEVICE_PATH;
UEFI_LAYOUT(PCCARD_DEVICE_PATH, 5);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
} MEMMAP_DEVICE_PATH;
UEFI_LAYOUT(MEMMAP_DEVICE_PATH, 24);
UEFI_OFFSET(MEMMAP_DEVICE_PATH, StartingAddress, 8);
UEFI_OFFSET(MEMMAP_DEVICE_PATH, EndingAddress, 16);

// Hardware, messaging and media vendor nodes share this layout; vendor data follows the GUID.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
} VENDOR_DEVICE_PATH;
// 20 is the smallest length of such a node, and the vendor data takes Length - 20 bytes.
UEFI_LAYOUT(VENDOR_DEVICE_PATH, 20);
UEFI_OFFSET(VENDOR_DEVICE_PATH, Guid, 4);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
} CONTROLLER_DEVICE_PATH;
UEFI_LAYOUT(CONTROLLER_DEVICE_PATH, 8);

inline constexpr UINT8 BMC_INTERFACE_TYPE_UNKNOWN = 0x00, BMC_INTERFACE_TYPE_KCS = 0x01,
                       BMC_INTERFACE_TYPE_SMIC = 0x02, BMC_INTERFACE_TYPE_BT = 0x03;
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 InterfaceType;
  // A 64-bit address kept as bytes because it starts at offset 5; copy it out before using it as a
  // number.
  UINT8 BaseAddress[8];
} BMC_DEVICE_PATH;
UEFI_LAYOUT(BMC_DEVICE_PATH, 13);
UEFI_OFFSET(BMC_DEVICE_PATH, BaseAddress, 5);

//
// ACPI device paths.
//
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 ACPI_DP = 0x01, ACPI_EXTENDED_DP = 0x02, ACPI_ADR_DP = 0x03, ACPI_NVDIMM_DP = 0x04;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A compressed identifier as built by EISA_ID: PNP0A03 is stored as 0x0A0341D0. UID tells apart
  // devices that share the same HID.
  UINT32 HID;
  UINT32 UID;
} ACPI_HID_DEVICE_PATH;
UEFI_LAYOUT(ACPI_HID_DEVICE_PATH, 12);

// Followed by three null-terminated ASCII strings: HIDSTR, UIDSTR, CIDSTR (each at least its terminator).
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
  UINT32 CID;
} ACPI_EXTENDED_HID_DEVICE_PATH;
// The strings start at offset 16. An empty string still takes its terminator, so a complete node
// is at least 16 + 3 = 19 bytes long.
UEFI_LAYOUT(ACPI_EXTENDED_HID_DEVICE_PATH, 16);
UEFI_OFFSET(ACPI_EXTENDED_HID_DEVICE_PATH, CID, 12);

// Further 32-bit _ADR values may follow the first.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The number of values is (Length - 4) / 4, so a 12-byte node holds two.
  UINT32 ADR;
} ACPI_ADR_DEVICE_PATH;
UEFI_LAYOUT(ACPI_ADR_DEVICE_PATH, 8);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NFITDeviceHandle;
} ACPI_NVDIMM_DEVICE_PATH;
UEFI_LAYOUT(ACPI_NVDIMM_DEVICE_PATH, 8);

// A compressed EISA identifier: three 5-bit letters in the low half, the product number in the high half.
inline constexpr UINT32 PNP_EISA_ID_CONST = 0x41d0, PNP_EISA_ID_MASK = 0xffff;
// The halves are joined with OR, so Name must fit in 16 bits or it would corrupt the number. Bits
// of Num above the low 16 are shifted out.
constexpr UINT32 EISA_ID(UINT32 Name, UINT32 Num) { return Name | (Num << 16); }
// 0x41d0 splits into the 5-bit groups 10000 01110 10000, or 16, 14, 16, which are the letters P,
// N, P when A counts as 1.
constexpr UINT32 EISA_PNP_ID(UINT32 PnpId) { return EISA_ID(PNP_EISA_ID_CONST, PnpId); }
constexpr UINT32 EFI_PNP_ID(UINT32 PnpId) { return EISA_PNP_ID(PnpId); }
// Drops the letters, so 0x0A0341D0 gives 0x0A03 and so would another vendor's ID with that number.
// Compare Id & PNP_EISA_ID_MASK with PNP_EISA_ID_CONST first to know that it is a PNP ID.
constexpr UINT32 EISA_ID_TO_NUM(UINT32 Id) { return Id >> 16; }
static_assert(EISA_PNP_ID(0x0A03) == 0x0A0341D0);

//
// Messaging device paths.
//
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
// The values are fixed by the stored format and skip 0x07 and 0x08, so they can't be treated as a
// gapless table index.
inline constexpr UINT8 MSG_ATAPI_DP = 0x01, MSG_SCSI_DP = 0x02, MSG_FIBRECHANNEL_DP = 0x03, MSG_1394_DP = 0x04,
                       MSG_USB_DP = 0x05, MSG_I2O_DP = 0x06, MSG_INFINIBAND_DP = 0x09, MSG_VENDOR_DP = 0x0a,
                       MSG_MAC_ADDR_DP = 0x0b, MSG_IPv4_DP = 0x0c, MSG_IPv6_DP = 0x0d, MSG_UART_DP = 0x0e,
                       MSG_USB_CLASS_DP = 0x0f, MSG_USB_WWID_DP = 0x10, MSG_DEVICE_LOGICAL_UNIT_DP = 0x11,
                       MSG_SATA_DP = 0x12, MSG_ISCSI_DP = 0x13, MSG_VLAN_DP = 0x14, MSG_FIBRECHANNELEX_DP = 0x15,
                       MSG_SASEX_DP = 0x16, MSG_NVME_NAMESPACE_DP = 0x17, MSG_URI_DP = 0x18, MSG_UFS_DP = 0x19,
                       MSG_SD_DP = 0x1a, MSG_BLUETOOTH_DP = 0x1b, MSG_WIFI_DP = 0x1c, MSG_EMMC_DP = 0x1d,
                       MSG_BLUETOOTH_LE_DP = 0x1e, MSG_DNS_DP = 0x1f, MSG_NVDIMM_NAMESPACE_DP = 0x20,
                       MSG_REST_SERVICE_DP = 0x21, MSG_NVME_OF_NAMESPACE_DP = 0x22;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary; // 0 primary, 1 secondary
  UINT8 SlaveMaster;      // 0 master, 1 slave
  UINT16 Lun;
} ATAPI_DEVICE_PATH;
UEFI_LAYOUT(ATAPI_DEVICE_PATH, 8);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
} SCSI_DEVICE_PATH;
UEFI_LAYOUT(SCSI_DEVICE_PATH, 8);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Fills offsets 4 to 7 so that the 64-bit name begins at 8.
  UINT32 Reserved;
  UINT64 WWN;
  UINT64 Lun;
} FIBRECHANNEL_DEVICE_PATH;
UEFI_LAYOUT(FIBRECHANNEL_DEVICE_PATH, 24);
UEFI_OFFSET(FIBRECHANNEL_DEVICE_PATH, WWN, 8);

// World wide name and LUN as the 8 bytes seen on the wire (big-endian).
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  // Byte arrays keep the wire order, so the bytes can be printed or compared from first to last
  // without swapping. FIBRECHANNEL_DEVICE_PATH has the same size and offsets but holds integers,
  // which leaves the subtype (0x03 or 0x15) as the way to tell them apart.
  UINT8 WWN[8];
  UINT8 Lun[8];
} FIBRECHANNELEX_DEVICE_PATH;
UEFI_LAYOUT(FIBRECHANNELEX_DEVICE_PATH, 24);
UEFI_OFFSET(FIBRECHANNELEX_DEVICE_PATH, Lun, 16);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 Guid;
} F1394_DEVICE_PATH;
UEFI_LAYOUT(F1394_DEVICE_PATH, 16);
UEFI_OFFSET(F1394_DEVICE_PATH, Guid, 8);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A device behind a hub is described by several USB nodes in a row, each giving the port on its
  // own parent.
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
} USB_DEVICE_PATH;
UEFI_LAYOUT(USB_DEVICE_PATH, 6);

// 0xFFFF (ids) and 0xFF (class, subclass, protocol) match anything.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
} USB_CLASS_DEVICE_PATH;
UEFI_LAYOUT(USB_CLASS_DEVICE_PATH, 11);
UEFI_OFFSET(USB_CLASS_DEVICE_PATH, DeviceClass, 8);

// The serial number (CHAR16, not terminated) runs from offset 10 to the end of the node.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  // The serial number has (Length - 10) / 2 characters, so a 26-byte node holds 8. Copy them to a
  // buffer with room for a terminator before using them as a string.
  UINT16 ProductId;
} USB_WWID_DEVICE_PATH;
UEFI_LAYOUT(USB_WWID_DEVICE_PATH, 10);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Lun;
} DEVICE_LOGICAL_UNIT_DEVICE_PATH;
UEFI_LAYOUT(DEVICE_LOGICAL_UNIT_DEVICE_PATH, 5);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber; // 0xFFFF: directly attached
  UINT16 Lun;
} SATA_DEVICE_PATH;
UEFI_LAYOUT(SATA_DEVICE_PATH, 10);
// 0xFFFF in PortMultiplierPortNumber has this bit set too, so a test against the mask also matches
// that value.
inline constexpr UINT16 SATA_HBA_DIRECT_CONNECT_FLAG = 0x8000;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Tid;
} I2O_DEVICE_PATH;
UEFI_LAYOUT(I2O_DEVICE_PATH, 8);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The field is 32 bytes wide whatever the interface, which puts IfType at 4 + 32 = 36. IfType
  // decides how many leading bytes count; Ethernet uses 6.
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
} MAC_ADDR_DEVICE_PATH;
UEFI_LAYOUT(MAC_ADDR_DEVICE_PATH, 37);
UEFI_OFFSET(MAC_ADDR_DEVICE_PATH, IfType, 36);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  // The IP protocol number, such as 6 for TCP or 17 for UDP.
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  // The one-byte flag before it puts this address at the odd offset 19. Check that Length reaches
  // 27 before reading this field and the mask.
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
} IPv4_DEVICE_PATH;
UEFI_LAYOUT(IPv4_DEVICE_PATH, 27);
UEFI_OFFSET(IPv4_DEVICE_PATH, RemoteIpAddress, 8);
UEFI_OFFSET(IPv4_DEVICE_PATH, LocalPort, 12);
UEFI_OFFSET(IPv4_DEVICE_PATH, RemotePort, 14);
UEFI_OFFSET(IPv4_DEVICE_PATH, Protocol, 16);
UEFI_OFFSET(IPv4_DEVICE_PATH, StaticIpAddress, 18);
UEFI_OFFSET(IPv4_DEVICE_PATH, GatewayIpAddress, 19);
UEFI_OFFSET(IPv4_DEVICE_PATH, SubnetMask, 23);

inline constexpr UINT8 IP6_ORIGIN_MANUAL = 0x00, IP6_ORIGIN_STATELESS_AUTO_CONFIGURE = 0x01,
                       IP6_ORIGIN_STATEFUL_AUTO_CONFIGURE = 0x02;
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv6_ADDRESS LocalIpAddress;
  EFI_IPv6_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  UINT8 IpAddressOrigin;
  // Counts the leading network bits of the address, from 0 to 128.
  UINT8 PrefixLength;
  EFI_IPv6_ADDRESS GatewayIpAddress;
} IPv6_DEVICE_PATH;
UEFI_LAYOUT(IPv6_DEVICE_PATH, 60);
UEFI_OFFSET(IPv6_DEVICE_PATH, RemoteIpAddress, 20);
UEFI_OFFSET(IPv6_DEVICE_PATH, Protocol, 40);
UEFI_OFFSET(IPv6_DEVICE_PATH, PrefixLength, 43);
UEFI_OFFSET(IPv6_DEVICE_PATH, GatewayIpAddress, 44);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // VLAN IDs are 12 bits wide, so the upper 4 bits of this field are not part of one.
  UINT16 VlanId;
} VLAN_DEVICE_PATH;
UEFI_LAYOUT(VLAN_DEVICE_PATH, 6);

// Single bits that combine with OR: storage with extended boot is 0x08 | 0x02 = 0x0A.
inline constexpr UINT32 INFINIBAND_RESOURCE_FLAG_IOC_SERVICE = 0x01, INFINIBAND_RESOURCE_FLAG_EXTENDED_BOOT = 0x02,
                        INFINIBAND_RESOURCE_FLAG_CONSOLE_PROTOCOL = 0x04, INFINIBAND_RESOURCE_FLAG_STORAGE = 0x08,
                        INFINIBAND_RESOURCE_FLAG_NETWORK = 0x10;
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ResourceFlags;
  // 16 bytes from offset 8, which puts ServiceId at 24.
  UINT8 PortGid[16];
  UINT64 ServiceId;
  UINT64 TargetPortId;
  UINT64 DeviceId;
} INFINIBAND_DEVICE_PATH;
UEFI_LAYOUT(INFINIBAND_DEVICE_PATH, 48);
UEFI_OFFSET(INFINIBAND_DEVICE_PATH, ServiceId, 24);
UEFI_OFFSET(INFINIBAND_DEVICE_PATH, DeviceId, 40);

// Parity: 0 default, 1 none, 2 even, 3 odd, 4 mark, 5 space. Stop bits: 0 default, 1 one, 2 one and a half, 3 two.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  // 115200 baud with 8 data bits, no parity and one stop bit is stored as 115200, 8, 1, 1. A zero
  // parity or stop bit value selects the default, not "none".
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;
  UINT8 StopBits;
} UART_DEVICE_PATH;
UEFI_LAYOUT(UART_DEVICE_PATH, 19);
UEFI_OFFSET(UART_DEVICE_PATH, BaudRate, 8);
UEFI_OFFSET(UART_DEVICE_PATH, StopBits, 18);

// Messaging vendor node that gives a UART's flow control.
inline constexpr UINT32 UART_FLOW_CONTROL_HARDWARE = 0x00000001, UART_FLOW_CONTROL_XON_XOFF = 0x00000002;
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Must equal gEfiUartDevicePathGuid. The first 20 bytes match VENDOR_DEVICE_PATH, so a reader
  // can view the node that way, compare the GUID, and only then read the map at offset 20.
  EFI_GUID Guid;
  // A bit mask of the two flags above; zero means no flow control.
  UINT32 FlowControlMap;
} UART_FLOW_CONTROL_DEVICE_PATH;
UEFI_LAYOUT(UART_FLOW_CONTROL_DEVICE_PATH, 24);

// The target name (ASCII, not terminated) runs from offset 18 to the end of the node.
inline constexpr UINT16 ISCSI_LOGIN_OPTION_NO_HEADER_DIGEST = 0x0000,
                        ISCSI_LOGIN_OPTION_HEADER_DIGEST_USING_CRC32C = 0x0002,
                        ISCSI_LOGIN_OPTION_NO_DATA_DIGEST = 0x0000,
                        ISCSI_LOGIN_OPTION_DATA_DIGEST_USING_CRC32C = 0x0008,
                        ISCSI_LOGIN_OPTION_AUTHMETHOD_CHAP = 0x0000, ISCSI_LOGIN_OPTION_AUTHMETHOD_NON = 0x0800,
                        ISCSI_LOGIN_OPTION_CHAP_BI = 0x0000, ISCSI_LOGIN_OPTION_CHAP_UNI = 0x1000;
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 NetworkProtocol; // 0 TCP
  // Both digests with one-way CHAP give 0x0002 | 0x0008 | 0x1000 = 0x100A. The options defined as
  // zero can't be found with a bit test: "no header digest" means that 0x0002 is clear, and CHAP
  // means that 0x0800 is clear.
  UINT16 LoginOption;
  UINT8 Lun[8];
  // Sits after the LUN at offset 16, and the target name takes the Length - 18 bytes that follow.
  UINT16 TargetPortalGroupTag;
} ISCSI_DEVICE_PATH;
UEFI_LAYOUT(ISCSI_DEVICE_PATH, 18);
UEFI_OFFSET(ISCSI_DEVICE_PATH, Lun, 8);
UEFI_OFFSET(ISCSI_DEVICE_PATH, TargetPortalGroupTag, 16);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  // Eight bytes in spite of the name, so it must not be copied or compared as a 16-byte EFI_GUID.
  UINT8 NamespaceUuid[8]; // IEEE extended unique identifier (EUI-64)
} NVME_NAMESPACE_DEVICE_PATH;
UEFI_LAYOUT(NVME_NAMESPACE_DEVICE_PATH, 16);

// The URI (ASCII, not terminated) runs from offset 4 to the end of the node.
typedef struct {
  // The URI has Length - 4 characters, and a node of exactly 4 bytes carries an empty one.
  EFI_DEVICE_PATH_PROTOCOL Header;
} URI_DEVICE_PATH;
UEFI_LAYOUT(URI_DEVICE_PATH, 4);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // One byte each for target and LUN, where SCSI_DEVICE_PATH uses two, so the two records can't
  // stand in for each other.
  UINT8 Pun;
  UINT8 Lun;
} UFS_DEVICE_PATH;
UEFI_LAYOUT(UFS_DEVICE_PATH, 6);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SlotNumber;
} SD_DEVICE_PATH;
UEFI_LAYOUT(SD_DEVICE_PATH, 5);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Same layout as the SD node; only the subtype, 0x1d against 0x1a, tells them apart.
  UINT8 SlotNumber;
} EMMC_DEVICE_PATH;
UEFI_LAYOUT(EMMC_DEVICE_PATH, 5);

typedef struct {
  UINT8 Address[6];
} BLUETOOTH_ADDRESS;
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  BLUETOOTH_ADDRESS BD_ADDR;
} BLUETOOTH_DEVICE_PATH;
UEFI_LAYOUT(BLUETOOTH_DEVICE_PATH, 10);

typedef struct {
  BLUETOOTH_ADDRESS Address;
  // Part of the device's identity: compare it along with the six address bytes, since a public and
  // a random address may hold the same bytes.
  UINT8 Type; // 0 public, 1 random
} BLUETOOTH_LE_ADDRESS;
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  BLUETOOTH_LE_ADDRESS Address;
} BLUETOOTH_LE_DEVICE_PATH;
UEFI_LAYOUT(BLUETOOTH_LE_DEVICE_PATH, 11);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A name of the full 32 bytes leaves no room for a terminator, so bound any read by the array
  // size.
  UINT8 SSId[32];
} WIFI_DEVICE_PATH;
UEFI_LAYOUT(WIFI_DEVICE_PATH, 36);

// One or more EFI_IP_ADDRESS records (16 bytes each) follow; only the first 4 bytes count for IPv4.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Selects how to read all the records that follow. They start at offset 5 and number (Length -
  // 5) / 16, so a node with two servers is 37 bytes long.
  UINT8 IsIPv6;
} DNS_DEVICE_PATH;
UEFI_LAYOUT(DNS_DEVICE_PATH, 5);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Uuid;
} NVDIMM_NAMESPACE_DEVICE_PATH;
UEFI_LAYOUT(NVDIMM_NAMESPACE_DEVICE_PATH, 20);

inline constexpr UINT8 REST_SERVICE_REDFISH = 0x01, REST_SERVICE_ODATA = 0x02, REST_SERVICE_VENDOR = 0xff;
inline constexpr UINT8 REST_SERVICE_IN_BAND_ACCESS = 0x01, REST_SERVICE_OUT_OF_BAND_ACCESS = 0x02;
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 RESTService;
  UINT8 AccessMode;
} REST_SERVICE_DEVICE_PATH;
UEFI_LAYOUT(REST_SERVICE_DEVICE_PATH, 6);

//
// Media device paths.
//
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01, MEDIA_CDROM_DP = 0x02, MEDIA_VENDOR_DP = 0x03,
                       MEDIA_FILEPATH_DP = 0x04, MEDIA_PROTOCOL_DP = 0x05, MEDIA_PIWG_FW_FILE_DP = 0x06,
                       MEDIA_PIWG_FW_VOL_DP = 0x07, MEDIA_RELATIVE_OFFSET_RANGE_DP = 0x08, MEDIA_RAM_DISK_DP = 0x09;

// These values go in MBRType and name the partition table format. The next group goes in
// SignatureType; the numbers overlap, so mixing up the two fields would go unnoticed.
inline constexpr UINT8 MBR_TYPE_PCAT = 0x01, MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
inline constexpr UINT8 NO_DISK_SIGNATURE = 0x00, SIGNATURE_TYPE_MBR = 0x01, SIGNATURE_TYPE_GUID = 0x02;
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  // Start and size are counted in logical blocks, not bytes, so they need the disk's block size to
  // become byte offsets.
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  // SignatureType decides what this holds: for an MBR disk the 32-bit disk signature is in the
  // first 4 bytes, and for a GUID partition all 16 bytes are the partition's unique GUID.
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
} HARDDRIVE_DEVICE_PATH;
UEFI_LAYOUT(HARDDRIVE_DEVICE_PATH, 42);
UEFI_OFFSET(HARDDRIVE_DEVICE_PATH, PartitionStart, 8);
UEFI_OFFSET(HARDDRIVE_DEVICE_PATH, PartitionSize, 16);
UEFI_OFFSET(HARDDRIVE_DEVICE_PATH, Signature, 24);
UEFI_OFFSET(HARDDRIVE_DEVICE_PATH, MBRType, 40);
UEFI_OFFSET(HARDDRIVE_DEVICE_PATH, SignatureType, 41);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Number of the entry in the disc's El Torito boot catalog, where 0 is the initial entry.
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
} CDROM_DEVICE_PATH;
UEFI_LAYOUT(CDROM_DEVICE_PATH, 24);

// The same record under type MEDIA_DEVICE_PATH and subtype MEDIA_VENDOR_DP.
typedef VENDOR_DEVICE_PATH MEDIA_VENDOR_DEVICE_PATH;

// The path name is a null-terminated CHAR16 string that fills the rest of the node.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[1];
} FILEPATH_DEVICE_PATH;
UEFI_LAYOUT(FILEPATH_DEVICE_PATH, 6);
// The size without the one-character array, so a node needs this plus the string with its
// terminator: "\EFI" takes 4 + 5 * 2 = 14 bytes. Starting from sizeof, which is 6, would count one
// character twice.
inline constexpr UINTN SIZE_OF_FILEPATH_DEVICE_PATH = offsetof(FILEPATH_DEVICE_PATH, PathName);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Protocol;
} MEDIA_PROTOCOL_DEVICE_PATH;
UEFI_LAYOUT(MEDIA_PROTOCOL_DEVICE_PATH, 20);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Names a file inside a firmware volume. The volume comes from the node before it, usually a
  // MEDIA_FW_VOL_DEVICE_PATH.
  EFI_GUID FvFileName;
} MEDIA_FW_VOL_FILEPATH_DEVICE_PATH;
UEFI_LAYOUT(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, 20);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
} MEDIA_FW_VOL_DEVICE_PATH;
UEFI_LAYOUT(MEDIA_FW_VOL_DEVICE_PATH, 20);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Fills offsets 4 to 7, so both 64-bit offsets begin on multiples of 8 from the node's start.
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset;
} MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH;
UEFI_LAYOUT(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, 24);
UEFI_OFFSET(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, StartingOffset, 8);

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A 64-bit address as two halves, low half first: 0x180000000 is stored as 0x80000000, 1. Widen
  // the high half to 64 bits before shifting it by 32, or its value is lost.
  UINT32 StartingAddr[2];
  UINT32 EndingAddr[2];
  // Says what kind of RAM disk this is, as one of the four type GUIDs at the end of this header.
  EFI_GUID TypeGuid;
  UINT16 Instance;
} MEDIA_RAM_DISK_DEVICE_PATH;
UEFI_LAYOUT(MEDIA_RAM_DISK_DEVICE_PATH, 38);
UEFI_OFFSET(MEDIA_RAM_DISK_DEVICE_PATH, EndingAddr, 12);
UEFI_OFFSET(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid, 20);
UEFI_OFFSET(MEDIA_RAM_DISK_DEVICE_PATH, Instance, 36);

//
// BIOS boot specification device paths.
//
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 BBS_BBS_DP = 0x01;
// The types are UINT16 to match the DeviceType field, although the values fit in one byte.
inline constexpr UINT16 BBS_TYPE_FLOPPY = 0x01, BBS_TYPE_HARDDRIVE = 0x02, BBS_TYPE_CDROM = 0x03,
                        BBS_TYPE_PCMCIA = 0x04, BBS_TYPE_USB = 0x05, BBS_TYPE_EMBEDDED_NETWORK = 0x06,
                        BBS_TYPE_BEV = 0x80, BBS_TYPE_UNKNOWN = 0xff;

// The description is a null-terminated ASCII string that fills the rest of the node.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  CHAR8 String[1];
} BBS_BBS_DEVICE_PATH;
// The size of 9 already counts the terminator, so a node needs 9 plus the text length: "Disk"
// gives 13.
UEFI_LAYOUT(BBS_BBS_DEVICE_PATH, 9);
UEFI_OFFSET(BBS_BBS_DEVICE_PATH, String, 8);

//
// End nodes.
//
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
// 0xff ends the whole path and 0x01 ends one instance, with the next starting 4 bytes later. Code
// that stops at any node of type 0x7f would see only the first instance of a path with several,
// such as a console list.
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff, END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
// An end node is a bare header, stored as 7f ff 04 00 when it closes the entire path. Its 4 bytes
// belong to the total when a path is sized or copied.
inline constexpr UINT16 END_DEVICE_PATH_LENGTH = sizeof(EFI_DEVICE_PATH_PROTOCOL);

#pragma pack(pop)

//
// GUIDs of the vendor nodes that have a text form of their own.
//
#define DEVICE_PATH_MESSAGING_PC_ANSI                                                                                  \
  { 0xe0c14753, 0xf9be, 0x11d2, { 0x9a, 0x0c, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } }
#define DEVICE_PATH_MESSAGING_VT_100                                                                                   \
  { 0xdfa66065, 0xb419, 0x11d3, { 0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } }
#define DEVICE_PATH_MESSAGING_VT_100_PLUS                                                                              \
  { 0x7baec70b, 0x57e0, 0x4c76, { 0x8e, 0x87, 0x2f, 0x9e, 0x28, 0x08, 0x83, 0x43 } }
#define DEVICE_PATH_MESSAGING_VT_UTF8                                                                                  \
  { 0xad15a0d6, 0x8bec, 0x4acf, { 0xa0, 0x73, 0xd0, 0x1d, 0xe7, 0x7e, 0x2d, 0x88 } }
#define DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL                                                                        \
  { 0x37499a9d, 0x542f, 0x4c89, { 0xa0, 0x26, 0x35, 0xda, 0x14, 0x20, 0x94, 0xe4 } }
#define DEVICE_PATH_MESSAGING_SAS                                                                                      \
  { 0xd487ddb4, 0x008b, 0x11d9, { 0xaf, 0xdc, 0x00, 0x10, 0x83, 0xff, 0xca, 0x4d } }
// One GUID with two uses: it identifies the debug port protocol and also marks the vendor node in
// such a device's path.
#define EFI_DEBUGPORT_PROTOCOL_GUID                                                                                    \
  { 0xeba4e8d2, 0x3858, 0x41ec, { 0xa2, 0x81, 0x26, 0x47, 0xba, 0x96, 0x60, 0xd0 } }
// Compare these by value with the Guid field of a messaging vendor node. The terminal type GUIDs
// say how the console behind the preceding UART node encodes its text.
inline EFI_GUID gEfiPcAnsiGuid = DEVICE_PATH_MESSAGING_PC_ANSI;
inline EFI_GUID gEfiVT100Guid = DEVICE_PATH_MESSAGING_VT_100;
inline EFI_GUID gEfiVT100PlusGuid = DEVICE_PATH_MESSAGING_VT_100_PLUS;
inline EFI_GUID gEfiVTUTF8Guid = DEVICE_PATH_MESSAGING_VT_UTF8;
inline EFI_GUID gEfiUartDevicePathGuid = DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL;
inline EFI_GUID gEfiSasDevicePathGuid = DEVICE_PATH_MESSAGING_SAS;
inline EFI_GUID gEfiDebugPortProtocolGuid = EFI_DEBUGPORT_PROTOCOL_GUID;

// RAM disk types (the ACPI NFIT address range type GUIDs).
#define EFI_VIRTUAL_DISK_GUID                                                                                          \
  { 0x77ab535a, 0x45fc, 0x624b, { 0x55, 0x60, 0xf7, 0xb2, 0x81, 0xd1, 0xf9, 0x6e } }
#define EFI_VIRTUAL_CD_GUID                                                                                            \
  { 0x3d5abd30, 0x4175, 0x87ce, { 0x6d, 0x64, 0xd2, 0xad, 0xe5, 0x23, 0xc4, 0xbb } }
#define EFI_PERSISTENT_VIRTUAL_DISK_GUID                                                                               \
  { 0x5cea02c9, 0x4d07, 0x69d3, { 0x26, 0x9f, 0x44, 0x96, 0xfb, 0xe0, 0x96, 0xf9 } }
#define EFI_PERSISTENT_VIRTUAL_CD_GUID                                                                                 \
  { 0x08018188, 0x42cd, 0xbb48, { 0x10, 0x0f, 0x53, 0x87, 0xd5, 0x3d, 0xed, 0x3d } }
// Compared with TypeGuid in MEDIA_RAM_DISK_DEVICE_PATH. Disk and CD each have a volatile and a
// persistent form, so a test for "is a CD" has to check two GUIDs.
inline EFI_GUID gEfiVirtualDiskGuid = EFI_VIRTUAL_DISK_GUID;
inline EFI_GUID gEfiVirtualCdGuid = EFI_VIRTUAL_CD_GUID;
inline EFI_GUID gEfiPersistentVirtualDiskGuid = EFI_PERSISTENT_VIRTUAL_DISK_GUID;
inline EFI_GUID gEfiPersistentVirtualCdGuid = EFI_PERSISTENT_VIRTUAL_CD_GUID;
