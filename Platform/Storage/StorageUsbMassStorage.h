// USB mass storage: a driver that binds to USB I/O interfaces of the mass-storage class speaking the SCSI
// transparent command set over the Bulk-Only Transport, and publishes EFI_BLOCK_IO_PROTOCOL (revision 3) for the
// device's logical unit 0 on the USB I/O handle itself. The wrapper records and command codes are here because a
// device model (the hosted board's simulated disk) has to speak the same wire format.
//
// Every Command Status Wrapper is checked before its data is believed: signature, tag, a residue no larger than
// what was asked for, and a known status. A phase error or an unusable wrapper triggers the class's reset
// recovery (Bulk-Only Mass Storage Reset, then Clear Feature ENDPOINT_HALT on both bulk pipes) and the request
// fails with EFI_DEVICE_ERROR. Failed commands are followed by REQUEST SENSE, whose sense key chooses the status:
// no medium EFI_NO_MEDIA, becoming ready EFI_NOT_READY, unit attention EFI_MEDIA_CHANGED, data protect
// EFI_WRITE_PROTECTED, anything else EFI_DEVICE_ERROR.
#pragma once
#include <Uefi.h>
#include <Uefi/Protocol/UsbIo.h>

inline constexpr UINT8 USB_MASS_STORE_CLASS = 0x08, USB_MASS_STORE_SCSI = 0x06, USB_MASS_STORE_BOT = 0x50;

// Class-specific requests on the interface.
inline constexpr UINT8 USB_BOT_RESET_REQUEST = 0xFF, USB_BOT_GET_MAX_LUN_REQUEST = 0xFE;

inline constexpr UINT32 USB_BOT_CBW_SIGNATURE = 0x43425355, USB_BOT_CSW_SIGNATURE = 0x53425355;
inline constexpr UINT8 USB_BOT_DIR_IN = 0x80;
inline constexpr UINT8 USB_BOT_STATUS_PASSED = 0x00, USB_BOT_STATUS_FAILED = 0x01, USB_BOT_STATUS_PHASE = 0x02;
inline constexpr UINT8 USB_BOT_MAX_CDB = 16;

#pragma pack(push, 1)
typedef struct {
  UINT32 Signature;
  UINT32 Tag;
  UINT32 DataTransferLength;
  UINT8 Flags;
  UINT8 Lun;
  UINT8 CbLength;
  UINT8 Cb[USB_BOT_MAX_CDB];
} USB_BOT_CBW;

typedef struct {
  UINT32 Signature;
  UINT32 Tag;
  UINT32 DataResidue;
  UINT8 Status;
} USB_BOT_CSW;
#pragma pack(pop)
UEFI_LAYOUT(USB_BOT_CBW, 31);
UEFI_OFFSET(USB_BOT_CBW, DataTransferLength, 8);
UEFI_OFFSET(USB_BOT_CBW, Flags, 12);
UEFI_OFFSET(USB_BOT_CBW, CbLength, 14);
UEFI_OFFSET(USB_BOT_CBW, Cb, 15);
UEFI_LAYOUT(USB_BOT_CSW, 13);
UEFI_OFFSET(USB_BOT_CSW, DataResidue, 8);
UEFI_OFFSET(USB_BOT_CSW, Status, 12);

// SCSI operation codes the driver sends (and the device model answers).
inline constexpr UINT8 SCSI_OP_TEST_UNIT_READY = 0x00, SCSI_OP_REQUEST_SENSE = 0x03, SCSI_OP_INQUIRY = 0x12,
                       SCSI_OP_MODE_SENSE6 = 0x1A, SCSI_OP_READ_CAPACITY10 = 0x25, SCSI_OP_READ10 = 0x28,
                       SCSI_OP_WRITE10 = 0x2A;

// Sense keys and the additional sense codes the driver tells apart.
inline constexpr UINT8 SCSI_SENSE_NO_SENSE = 0x0, SCSI_SENSE_NOT_READY = 0x2, SCSI_SENSE_MEDIUM_ERROR = 0x3,
                       SCSI_SENSE_ILLEGAL_REQUEST = 0x5, SCSI_SENSE_UNIT_ATTENTION = 0x6,
                       SCSI_SENSE_DATA_PROTECT = 0x7;
inline constexpr UINT8 SCSI_ASC_INVALID_OPCODE = 0x20, SCSI_ASC_LBA_OUT_OF_RANGE = 0x21,
                       SCSI_ASC_INVALID_FIELD = 0x24, SCSI_ASC_WRITE_PROTECTED = 0x27,
                       SCSI_ASC_MEDIUM_CHANGED = 0x28, SCSI_ASC_NO_MEDIUM = 0x3A, SCSI_ASC_NOT_READY = 0x04;

inline constexpr UINT32 SCSI_INQUIRY_LENGTH = 36, SCSI_SENSE_LENGTH = 18, SCSI_READ_CAPACITY10_LENGTH = 8;

// Installs the driver binding (owned by ImageHandle) once; EFI_ALREADY_STARTED when it is there.
EFI_STATUS UsbMassStorageDriverInstall(IN EFI_HANDLE ImageHandle);
// Disconnects the driver from every controller and removes the binding.
EFI_STATUS UsbMassStorageDriverUninstall(VOID);
