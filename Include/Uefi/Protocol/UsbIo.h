// The USB I/O protocol and the USB 2.0 chapter 9 records it carries: device requests and standard descriptors.
//
// Descriptors and requests are byte-packed as they are on the bus (the endpoint descriptor is 7 bytes), so a
// field must be read through its record or copied out, not through a pointer to it.
#pragma once
#include <Uefi.h>

#define EFI_USB_IO_PROTOCOL_GUID                                                                                      \
  { 0x2b2f68d6, 0x0cd2, 0x44cf, { 0x8e, 0x8b, 0xbb, 0xa2, 0x0b, 0x1b, 0x5b, 0x75 } }
// The protocol is installed per interface, not per device, so a device with two interfaces appears
// as two handles that share control endpoint zero.
inline EFI_GUID gEfiUsbIoProtocolGuid = EFI_USB_IO_PROTOCOL_GUID;

//
// Standard requests.
//
inline constexpr UINT8 USB_REQ_TYPE_STANDARD = 0x00 << 5, USB_REQ_TYPE_CLASS = 0x01 << 5,
                       USB_REQ_TYPE_VENDOR = 0x02 << 5;
// RequestType is built by OR from a direction, a type and one of these targets: a class request
// that reads from an interface is 0x80 | 0x20 | 0x01 = 0xA1.
inline constexpr UINT8 USB_TARGET_DEVICE = 0x00, USB_TARGET_INTERFACE = 0x01, USB_TARGET_ENDPOINT = 0x02,
                       USB_TARGET_OTHER = 0x03;
// The same top bit marks the direction in a request type and in an endpoint address.
inline constexpr UINT8 USB_ENDPOINT_DIR_IN = 0x80, USB_ENDPOINT_DIR_OUT = 0x00;

// Values for the Request field when the type is standard; class and vendor requests number their
// codes separately, so the same value may mean something else there.
inline constexpr UINT8 USB_REQ_GET_STATUS = 0x00, USB_REQ_CLEAR_FEATURE = 0x01, USB_REQ_SET_FEATURE = 0x03,
                       USB_REQ_SET_ADDRESS = 0x05, USB_REQ_GET_DESCRIPTOR = 0x06, USB_REQ_SET_DESCRIPTOR = 0x07,
                       USB_REQ_GET_CONFIG = 0x08, USB_REQ_SET_CONFIG = 0x09, USB_REQ_GET_INTERFACE = 0x0A,
                       USB_REQ_SET_INTERFACE = 0x0B, USB_REQ_SYNCH_FRAME = 0x0C;

// GET_DESCRIPTOR takes the type in the high byte of Value and the index in the low byte: string 2
// is 0x0302 and the first configuration is 0x0200.
inline constexpr UINT8 USB_DESC_TYPE_DEVICE = 0x01, USB_DESC_TYPE_CONFIG = 0x02, USB_DESC_TYPE_STRING = 0x03,
                       USB_DESC_TYPE_INTERFACE = 0x04, USB_DESC_TYPE_ENDPOINT = 0x05,
                       USB_DESC_TYPE_DEVICE_QUALIFIER = 0x06, USB_DESC_TYPE_OTHER_SPEED_CONFIG = 0x07,
                       USB_DESC_TYPE_INTERFACE_POWER = 0x08, USB_DESC_TYPE_OTG = 0x09,
                       USB_DESC_TYPE_INTERFACE_ASSOCIATION = 0x0B, USB_DESC_TYPE_BOS = 0x0F,
                       USB_DESC_TYPE_HID = 0x21, USB_DESC_TYPE_REPORT = 0x22, USB_DESC_TYPE_CS_INTERFACE = 0x24,
                       USB_DESC_TYPE_CS_ENDPOINT = 0x25;

// Goes in Value for SET_FEATURE and CLEAR_FEATURE. After a stall, a bulk or interrupt endpoint is
// recovered by clearing the halt, with the endpoint address in Index.
inline constexpr UINT16 USB_FEATURE_ENDPOINT_HALT = 0x00, USB_FEATURE_DEVICE_REMOTE_WAKEUP = 0x01;

// The transfer type in an endpoint descriptor's Attributes.
inline constexpr UINT8 USB_ENDPOINT_CONTROL = 0x00, USB_ENDPOINT_ISO = 0x01, USB_ENDPOINT_BULK = 0x02,
                       USB_ENDPOINT_INTERRUPT = 0x03, USB_ENDPOINT_TYPE_MASK = 0x03;

#pragma pack(push, 1)

// The 8-byte setup packet of a control transfer. Its 16-bit fields are little-endian on the bus,
// which matches the processors UEFI runs on, so no swap is needed.
typedef struct {
  UINT8 RequestType;
  UINT8 Request;
  UINT16 Value;
  // Depends on the target: an interface number, an endpoint address including its direction bit,
  // or the language for a string descriptor.
  UINT16 Index;
  // Bytes in the data stage, zero if there is none. It should agree with the DataLength passed to
  // UsbControlTransfer; for reads it is an upper limit, and the device may send less.
  UINT16 Length;
} USB_DEVICE_REQUEST;
UEFI_LAYOUT(USB_DEVICE_REQUEST, 8);
UEFI_OFFSET(USB_DEVICE_REQUEST, Value, 2);
UEFI_OFFSET(USB_DEVICE_REQUEST, Index, 4);
UEFI_OFFSET(USB_DEVICE_REQUEST, Length, 6);

typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  // Binary-coded decimal: 0x0200 is version 2.0 and 0x0210 is 2.1. BcdDevice is coded the same
  // way.
  UINT16 BcdUSB;
  // Zero means that each interface states its own class, so look at the interface descriptor
  // before deciding what the device is.
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  // This and the next two are string descriptor indexes, not text; zero means that the device has
  // no such string.
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
} USB_DEVICE_DESCRIPTOR;
UEFI_LAYOUT(USB_DEVICE_DESCRIPTOR, 18);
UEFI_OFFSET(USB_DEVICE_DESCRIPTOR, BcdUSB, 2);
UEFI_OFFSET(USB_DEVICE_DESCRIPTOR, MaxPacketSize0, 7);
UEFI_OFFSET(USB_DEVICE_DESCRIPTOR, IdVendor, 8);
UEFI_OFFSET(USB_DEVICE_DESCRIPTOR, BcdDevice, 12);
UEFI_OFFSET(USB_DEVICE_DESCRIPTOR, StrManufacturer, 14);
UEFI_OFFSET(USB_DEVICE_DESCRIPTOR, NumConfigurations, 17);

// The interface and endpoint descriptors follow it, TotalLength bytes in all.
typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  // The full set is usually read in two steps: 9 bytes to learn this value, then a second
  // GET_DESCRIPTOR for that many bytes. Walk the result by each descriptor's own Length, and stop
  // on a zero Length or one that passes the end.
  UINT16 TotalLength;
  UINT8 NumInterfaces;
  // This number, not the descriptor's index, is what SET_CONFIG takes.
  UINT8 ConfigurationValue;
  // Index of a string describing the configuration, zero if there is none.
  UINT8 Configuration;
  UINT8 Attributes;
  // In units of 2 mA for USB 2.0, so 50 stands for 100 mA and 250 for 500 mA.
  UINT8 MaxPower;
} USB_CONFIG_DESCRIPTOR;
UEFI_LAYOUT(USB_CONFIG_DESCRIPTOR, 9);
UEFI_OFFSET(USB_CONFIG_DESCRIPTOR, TotalLength, 2);
UEFI_OFFSET(USB_CONFIG_DESCRIPTOR, NumInterfaces, 4);
UEFI_OFFSET(USB_CONFIG_DESCRIPTOR, MaxPower, 8);

typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  // Several descriptors may share one InterfaceNumber and differ only here; SET_INTERFACE picks
  // between them, and the endpoints can change with it.
  UINT8 AlternateSetting;
  // Endpoint zero is not counted, so an interface that uses only control transfers reports 0.
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 Interface;
} USB_INTERFACE_DESCRIPTOR;
UEFI_LAYOUT(USB_INTERFACE_DESCRIPTOR, 9);
UEFI_OFFSET(USB_INTERFACE_DESCRIPTOR, NumEndpoints, 4);
UEFI_OFFSET(USB_INTERFACE_DESCRIPTOR, Interface, 8);

typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  // Bit 7 is the direction and the low four bits are the number: 0x81 is IN endpoint 1 and 0x02 is
  // OUT endpoint 2. Pass the whole byte as DeviceEndpoint to the transfer functions.
  UINT8 EndpointAddress;
  // Mask with USB_ENDPOINT_TYPE_MASK before comparing with a transfer type, because isochronous
  // endpoints use higher bits too.
  UINT8 Attributes;
  // The low 11 bits are the size. For high-speed periodic endpoints bits 11 and 12 add
  // transactions per microframe: 0x1400 means 1024 bytes with two extra transactions.
  UINT16 MaxPacketSize;
  // The unit depends on speed and type. A high-speed interrupt endpoint uses 2^(n-1) microframes
  // of 125 us, so 4 means 8 microframes, or 1 ms.
  UINT8 Interval;
} USB_ENDPOINT_DESCRIPTOR;
UEFI_LAYOUT(USB_ENDPOINT_DESCRIPTOR, 7);
UEFI_OFFSET(USB_ENDPOINT_DESCRIPTOR, MaxPacketSize, 4);
UEFI_OFFSET(USB_ENDPOINT_DESCRIPTOR, Interval, 6);

// Length covers the header and the UTF-16LE string, which is not NUL-terminated.
typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  // The character count is (Length - 2) / 2, so a Length of 10 holds four characters. For string
  // index 0 the same space holds language identifiers instead of text.
  CHAR16 String[1];
} EFI_USB_STRING_DESCRIPTOR;
UEFI_LAYOUT(EFI_USB_STRING_DESCRIPTOR, 4);
UEFI_OFFSET(EFI_USB_STRING_DESCRIPTOR, String, 2);

#pragma pack(pop)

typedef USB_DEVICE_REQUEST EFI_USB_DEVICE_REQUEST;
typedef USB_DEVICE_DESCRIPTOR EFI_USB_DEVICE_DESCRIPTOR;
typedef USB_CONFIG_DESCRIPTOR EFI_USB_CONFIG_DESCRIPTOR;
typedef USB_INTERFACE_DESCRIPTOR EFI_USB_INTERFACE_DESCRIPTOR;
typedef USB_ENDPOINT_DESCRIPTOR EFI_USB_ENDPOINT_DESCRIPTOR;

//
// The protocol.
//
typedef struct _EFI_USB_IO_PROTOCOL EFI_USB_IO_PROTOCOL;

// The fixed underlying type keeps the argument at 32 bits. It must agree with the direction bit in
// RequestType; a request without a data stage uses EfiUsbNoData.
typedef enum : UINT32 { EfiUsbDataIn, EfiUsbDataOut, EfiUsbNoData } EFI_USB_DATA_DIRECTION;

// Transfer result bits reported through the Status arguments.
inline constexpr UINT32 EFI_USB_NOERROR = 0x00, EFI_USB_ERR_NOTEXECUTE = 0x01, EFI_USB_ERR_STALL = 0x02,
                        EFI_USB_ERR_BUFFER = 0x04, EFI_USB_ERR_BABBLE = 0x08, EFI_USB_ERR_NAK = 0x10,
                        EFI_USB_ERR_CRC = 0x20, EFI_USB_ERR_TIMEOUT = 0x40, EFI_USB_ERR_BITSTUFF = 0x80,
                        EFI_USB_ERR_SYSTEM = 0x100;

// Check Status before using Data, since the callback also runs for failed transfers. Data is only
// valid during the call, so copy what must be kept.
typedef EFI_STATUS(EFIAPI *EFI_ASYNC_USB_TRANSFER_CALLBACK)(IN VOID *Data, IN UINTN DataLength, IN VOID *Context,
                                                            IN UINT32 Status);

// Timeout is in milliseconds and zero waits without limit. On EFI_DEVICE_ERROR the Status bits
// tell why, for example EFI_USB_ERR_STALL when the device rejects the request.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_CONTROL_TRANSFER)(IN EFI_USB_IO_PROTOCOL *This,
                                                        IN EFI_USB_DEVICE_REQUEST *Request,
                                                        IN EFI_USB_DATA_DIRECTION Direction, IN UINT32 Timeout,
                                                        IN OUT VOID *Data OPTIONAL, IN UINTN DataLength OPTIONAL,
                                                        OUT UINT32 *Status);
// DataLength is the buffer size on entry and the bytes moved on return, so reload it before each
// call. A timeout can come after part of the data has been transferred.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_BULK_TRANSFER)(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 DeviceEndpoint,
                                                     IN OUT VOID *Data, IN OUT UINTN *DataLength, IN UINTN Timeout,
                                                     OUT UINT32 *Status);
// TRUE starts periodic polling, with the interval in milliseconds, and FALSE stops it for that
// endpoint. Stop it before freeing Context or unloading the callback.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER)(
    IN EFI_USB_IO_PROTOCOL *This, IN UINT8 DeviceEndpoint, IN BOOLEAN IsNewTransfer,
    IN UINTN PollingInterval OPTIONAL, IN UINTN DataLength OPTIONAL,
    IN EFI_ASYNC_USB_TRANSFER_CALLBACK InterruptCallBack OPTIONAL, IN VOID *Context OPTIONAL);
// Performs one interrupt transfer and waits for it, in contrast to the polled form above.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_SYNC_INTERRUPT_TRANSFER)(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 DeviceEndpoint,
                                                               IN OUT VOID *Data, IN OUT UINTN *DataLength,
                                                               IN UINTN Timeout, OUT UINT32 *Status);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ISOCHRONOUS_TRANSFER)(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 DeviceEndpoint,
                                                            IN OUT VOID *Data, IN UINTN DataLength,
                                                            OUT UINT32 *Status);
// Returns before the data has moved, so Data must stay allocated until the callback has run.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER)(
    IN EFI_USB_IO_PROTOCOL *This, IN UINT8 DeviceEndpoint, IN OUT VOID *Data, IN UINTN DataLength,
    IN EFI_ASYNC_USB_TRANSFER_CALLBACK IsochronousCallBack, IN VOID *Context OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_DEVICE_DESCRIPTOR)(IN EFI_USB_IO_PROTOCOL *This,
                                                             OUT EFI_USB_DEVICE_DESCRIPTOR *DeviceDescriptor);
// Fills only the 9-byte configuration record; the descriptors behind it need a control transfer.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_CONFIG_DESCRIPTOR)(IN EFI_USB_IO_PROTOCOL *This,
                                                             OUT EFI_USB_CONFIG_DESCRIPTOR *ConfigurationDescriptor);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_INTERFACE_DESCRIPTOR)(IN EFI_USB_IO_PROTOCOL *This,
                                                                OUT EFI_USB_INTERFACE_DESCRIPTOR *InterfaceDescriptor);
// EndpointIndex counts from 0 up to NumEndpoints - 1 and is not an endpoint address; read
// EndpointAddress from the result for transfers.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR)(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 EndpointIndex,
                                                               OUT EFI_USB_ENDPOINT_DESCRIPTOR *EndpointDescriptor);
// StringID is an index such as StrProduct, and LangID is one that the device lists, for example
// 0x0409 for US English. The returned string is allocated for the caller, who frees it with
// FreePool.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_STRING_DESCRIPTOR)(IN EFI_USB_IO_PROTOCOL *This, IN UINT16 LangID,
                                                             IN UINT8 StringID, OUT CHAR16 **String);
// TableSize is in bytes, so the number of languages is TableSize / 2.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_SUPPORTED_LANGUAGE)(IN EFI_USB_IO_PROTOCOL *This, OUT UINT16 **LangIDTable,
                                                              OUT UINT16 *TableSize);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_PORT_RESET)(IN EFI_USB_IO_PROTOCOL *This);

// Called by position in a table the firmware owns, so members must keep their order. Transfers use
// the endpoint addresses that the descriptor services report.
struct _EFI_USB_IO_PROTOCOL {
  // I/O transfer services
  EFI_USB_IO_CONTROL_TRANSFER UsbControlTransfer;
  EFI_USB_IO_BULK_TRANSFER UsbBulkTransfer;
  EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER UsbAsyncInterruptTransfer;
  EFI_USB_IO_SYNC_INTERRUPT_TRANSFER UsbSyncInterruptTransfer;
  EFI_USB_IO_ISOCHRONOUS_TRANSFER UsbIsochronousTransfer;
  EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER UsbAsyncIsochronousTransfer;
  // Device configuration services
  EFI_USB_IO_GET_DEVICE_DESCRIPTOR UsbGetDeviceDescriptor;
  EFI_USB_IO_GET_CONFIG_DESCRIPTOR UsbGetConfigDescriptor;
  EFI_USB_IO_GET_INTERFACE_DESCRIPTOR UsbGetInterfaceDescriptor;
  EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR UsbGetEndpointDescriptor;
  EFI_USB_IO_GET_STRING_DESCRIPTOR UsbGetStringDescriptor;
  EFI_USB_IO_GET_SUPPORTED_LANGUAGE UsbGetSupportedLanguages;
  // Reset services
  EFI_USB_IO_PORT_RESET UsbPortReset;
};
UEFI_LAYOUT(EFI_USB_IO_PROTOCOL, 13 * 8);
// Six transfer services come first and six descriptor services next, which puts the reset at slot
// 12, offset 96, and the total at 104 bytes.
UEFI_OFFSET(EFI_USB_IO_PROTOCOL, UsbGetDeviceDescriptor, 6 * 8);
UEFI_OFFSET(EFI_USB_IO_PROTOCOL, UsbPortReset, 12 * 8);
