// The simulated USB mass-storage device: chapter 9 requests on the default pipe, the Bulk-Only Transport's
// command/data/status stages on the bulk pipes (with the thirteen host/device expectation cases resolved as the
// transport prescribes), and a small SCSI block target over the image file.
#include "HostedUsb.h"

#include "HostedOptionText.h"

#include <Storage.h>
#include <StorageUsbMassStorage.h>

#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/DevicePath.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr EFI_GUID HostedUsbBusGuid = {0x2B7C1C58, 0x8F0A, 0x4C4B, {0x9A, 0x0E, 0x55, 0xB1, 0xD4, 0xC0, 0xA1, 0x00}};
// The unit of all LBA arithmetic here and the block length reported by READ CAPACITY(10); the two
// have to agree, or hosts would address the wrong bytes of the image.
constexpr UINT32 HOSTED_USB_BLOCK_SIZE = 512;
// Bit 7 of an endpoint address is the direction, so these are endpoint 1 IN and endpoint 2 OUT.
constexpr UINT8 HOSTED_USB_BULK_IN = 0x81, HOSTED_USB_BULK_OUT = 0x02;
constexpr UINT16 HOSTED_USB_LANGUAGE = 0x0409;
constexpr UINT16 HOSTED_USB_MAX_PACKET = 64;

// A command leads to a data stage or straight to the status stage, and sending the status wrapper
// leads back to the command stage. Bulk transfers that do not fit the current stage time out.
enum HOSTED_USB_STAGE { HostedUsbStageCommand, HostedUsbStageDataIn, HostedUsbStageDataOut, HostedUsbStageStatus };

// What the device itself wants to do with a command, before it is reconciled with what the host announced.
enum HOSTED_USB_INTENT { HostedUsbIntentNone, HostedUsbIntentIn, HostedUsbIntentOut };

} // namespace

struct HOSTED_USB_DEVICE {
  EFI_USB_IO_PROTOCOL UsbIo; // first: the protocol pointer is the device
  HOSTED_USB_DISK_SPEC Spec;
  // The serial in effect: the one from Spec, or the default made from the port number. Strings and
  // the device path use this one, not Spec.Serial.
  std::u16string Serial;
  // Owned by the device and closed by HostedUsbDeviceDestroy.
  int Fd = -1;
  bool ReadOnly = false;
  // Whole blocks of the image, at least 1. Bytes after the last whole block cannot be reached.
  UINT64 Blocks = 0;
  UINT8 Configuration = 1; // a bus driver configured it before it published the USB I/O
  // While a pipe is halted, transfers on it stall without touching Stage, so the exchange goes on
  // where it stood once the host has cleared the halt.
  bool HaltIn = false, HaltOut = false;
  // After a CBW that was not meaningful both pipes stay halted until the class reset.
  bool ResetNeeded = false;
  HOSTED_USB_STAGE Stage = HostedUsbStageCommand;
  // Kept after the command has been executed: the status wrapper echoes its tag, and a write takes
  // its block address from it when the data is complete.
  USB_BOT_CBW Cbw = {};
  std::vector<UINT8> Data; // the data-in bytes to send, or the data-out bytes gathered
  size_t DataDone = 0;
  size_t DataWanted = 0; // data-out: the bytes the command itself uses
  // The part of the announced length that the command did not use, as reported in the status
  // wrapper.
  UINT32 Residue = 0;
  UINT8 CswStatus = USB_BOT_STATUS_PASSED;
  // Describes the outcome of the last command until REQUEST SENSE fetches it or another command
  // replaces it.
  UINT8 SenseKey = 0, Asc = 0, Ascq = 0;
  EFI_HANDLE Handle = nullptr;
  // The installed device path protocol points straight into this buffer, so it must not be changed
  // or reallocated while the handle exists.
  std::vector<UINT8> DevicePath;
};

namespace {

// Disks that have a handle, by that handle. Devices from HostedUsbDeviceCreate are not entered
// here; their creator destroys them.
std::map<EFI_HANDLE, HOSTED_USB_DEVICE *> &Disks() {
  static std::map<EFI_HANDLE, HOSTED_USB_DEVICE *> Map;
  return Map;
}

// Goes into the device path and the default serial, which is what tells apart two disks added with
// the same options.
UINT8 gNextPort = 0;
// The partition and file-system drivers were installed here (nobody had them yet), so they go with the devices.
bool gOwnStorageDrivers = false;
// DeviceGetSupportedLanguages hands out a pointer to this table, so it has to have static storage.
UINT16 gLanguages[1] = {HOSTED_USB_LANGUAGE};

HOSTED_USB_DEVICE *DeviceOf(EFI_USB_IO_PROTOCOL *This) { return reinterpret_cast<HOSTED_USB_DEVICE *>(This); }

// SCSI fields are big-endian, unlike those of USB: 00 00 01 00 is 256. Each byte is widened before
// the shift so that a top byte of 0x80 or more does not shift into the sign of an int.
UINT32 Be32(const UINT8 *Bytes) {
  return (UINT32(Bytes[0]) << 24) | (UINT32(Bytes[1]) << 16) | (UINT32(Bytes[2]) << 8) | UINT32(Bytes[3]);
}

void PutBe32(UINT8 *Bytes, UINT32 Value) {
  Bytes[0] = UINT8(Value >> 24);
  Bytes[1] = UINT8(Value >> 16);
  Bytes[2] = UINT8(Value >> 8);
  Bytes[3] = UINT8(Value);
}

// The indices are those that DeviceDescriptor announces. An empty result means that there is no
// such string, and callers turn it into a stall or EFI_NOT_FOUND.
std::u16string StringOf(HOSTED_USB_DEVICE *Device, UINT8 Index) {
  switch (Index) {
  case 1:
    return u"Hosted";
  case 2:
    return u"USB Disk";
  case 3:
    return Device->Serial;
  default:
    return std::u16string();
  }
}

USB_DEVICE_DESCRIPTOR DeviceDescriptor(HOSTED_USB_DEVICE *Device) {
  USB_DEVICE_DESCRIPTOR Descriptor = {};
  Descriptor.Length = sizeof(Descriptor);
  Descriptor.DescriptorType = USB_DESC_TYPE_DEVICE;
  // Binary-coded decimal: 0x0200 is USB 2.0, and BcdDevice 0x0100 below is release 1.00.
  Descriptor.BcdUSB = 0x0200;
  Descriptor.MaxPacketSize0 = 64;
  Descriptor.IdVendor = Device->Spec.VendorId;
  Descriptor.IdProduct = Device->Spec.ProductId;
  Descriptor.BcdDevice = 0x0100;
  Descriptor.StrManufacturer = 1;
  Descriptor.StrProduct = 2;
  Descriptor.StrSerialNumber = 3;
  Descriptor.NumConfigurations = 1;
  return Descriptor;
}

#pragma pack(push, 1)
// The block that a host gets for the configuration descriptor: configuration, interface and both
// endpoints back to back. It is sent as raw bytes, so it must be packed: 9 + 9 + 2 * 7 = 32.
struct HOSTED_USB_CONFIGURATION {
  USB_CONFIG_DESCRIPTOR Config;
  USB_INTERFACE_DESCRIPTOR Interface;
  USB_ENDPOINT_DESCRIPTOR Endpoints[2];
};
#pragma pack(pop)
static_assert(sizeof(HOSTED_USB_CONFIGURATION) == 32);

HOSTED_USB_CONFIGURATION Configuration() {
  HOSTED_USB_CONFIGURATION Whole = {};
  Whole.Config.Length = sizeof(USB_CONFIG_DESCRIPTOR);
  Whole.Config.DescriptorType = USB_DESC_TYPE_CONFIG;
  Whole.Config.TotalLength = sizeof(Whole);
  Whole.Config.NumInterfaces = 1;
  // The value that SET_CONFIGURATION selects; the control pipe accepts this one and 0.
  Whole.Config.ConfigurationValue = 1;
  // Bit 7 must be set by the USB specification; with the other bits clear the device is
  // bus-powered without remote wakeup. MaxPower counts units of 2 mA, so 50 is 100 mA.
  Whole.Config.Attributes = 0x80;
  Whole.Config.MaxPower = 50;
  Whole.Interface.Length = sizeof(USB_INTERFACE_DESCRIPTOR);
  Whole.Interface.DescriptorType = USB_DESC_TYPE_INTERFACE;
  Whole.Interface.NumEndpoints = 2;
  Whole.Interface.InterfaceClass = USB_MASS_STORE_CLASS;
  Whole.Interface.InterfaceSubClass = USB_MASS_STORE_SCSI;
  Whole.Interface.InterfaceProtocol = USB_MASS_STORE_BOT;
  const UINT8 Addresses[2] = {HOSTED_USB_BULK_IN, HOSTED_USB_BULK_OUT};
  for (int Index = 0; Index < 2; Index++) {
    Whole.Endpoints[Index].Length = sizeof(USB_ENDPOINT_DESCRIPTOR);
    Whole.Endpoints[Index].DescriptorType = USB_DESC_TYPE_ENDPOINT;
    Whole.Endpoints[Index].EndpointAddress = Addresses[Index];
    Whole.Endpoints[Index].Attributes = USB_ENDPOINT_BULK;
    Whole.Endpoints[Index].MaxPacketSize = HOSTED_USB_MAX_PACKET;
  }
  return Whole;
}

//
// The SCSI target.
//
struct SCSI_OUTCOME {
  // None covers commands without data as well as failed ones, so ReceiveCommand treats both alike
  // apart from the status.
  HOSTED_USB_INTENT Intent = HostedUsbIntentNone;
  std::vector<UINT8> Data; // data in
  size_t OutLength = 0;    // data out
  bool Failed = false;
};

void SetSense(HOSTED_USB_DEVICE *Device, UINT8 Key, UINT8 Asc) {
  Device->SenseKey = Key;
  Device->Asc = Asc;
  Device->Ascq = 0;
}

SCSI_OUTCOME Fail(HOSTED_USB_DEVICE *Device, UINT8 Key, UINT8 Asc) {
  SetSense(Device, Key, Asc);
  SCSI_OUTCOME Outcome;
  Outcome.Failed = true;
  return Outcome;
}

// Cuts the answer to the allocation length of the command, which SCSI does not regard as an error:
// a 36-byte answer with an allocation of 5 sends 5 bytes. An allocation of 0 leaves no data, and
// the intent must then be None or the device would enter a data stage with nothing to send.
SCSI_OUTCOME DataIn(std::vector<UINT8> Data, size_t Allocation) {
  SCSI_OUTCOME Outcome;
  Data.resize(std::min(Data.size(), Allocation));
  Outcome.Intent = Data.empty() ? HostedUsbIntentNone : HostedUsbIntentIn;
  Outcome.Data = std::move(Data);
  return Outcome;
}

// Checks a READ(10)/WRITE(10) range; FALSE with the sense set when it leaves the disk.
bool BlockRange(HOSTED_USB_DEVICE *Device, const UINT8 *Cdb, UINT64 *Lba, UINT32 *Count) {
  *Lba = Be32(Cdb + 2);
  *Count = (UINT32(Cdb[7]) << 8) | Cdb[8];
  // The subtraction cannot wrap because the first test has made sure that Lba is at most Blocks.
  // With 100 blocks, LBA 98 takes a count of 2 but not 3, and LBA 100 passes only with a count of
  // 0.
  if (*Lba > Device->Blocks || *Count > Device->Blocks - *Lba) {
    SetSense(Device, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_LBA_OUT_OF_RANGE);
    return false;
  }
  return true;
}

// Decodes a command and performs it, except that a write just states how much data it needs;
// ScsiCompleteWrite does the work once that data is there. Length is the CDB length the host
// announced, and the commands that read CDB fields check it before they do so.
SCSI_OUTCOME ScsiExecute(HOSTED_USB_DEVICE *Device, const UINT8 *Cdb, UINT8 Length) {
  UINT8 Op = Cdb[0];
  // Handled before the sense is cleared below, since this command has to report what the previous
  // one left behind. Reading the sense also clears it, so a second REQUEST SENSE reports no error.
  if (Op == SCSI_OP_REQUEST_SENSE) {
    if (Length < 6) {
      return Fail(Device, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD);
    }
    std::vector<UINT8> Sense(SCSI_SENSE_LENGTH, 0);
    // Response code 0x70 is fixed-format sense for the current command. Byte 7 counts the bytes
    // that follow it, hence the 8 taken off the total.
    Sense[0] = 0x70;
    Sense[2] = Device->SenseKey;
    Sense[7] = SCSI_SENSE_LENGTH - 8;
    Sense[12] = Device->Asc;
    Sense[13] = Device->Ascq;
    SetSense(Device, SCSI_SENSE_NO_SENSE, 0);
    return DataIn(std::move(Sense), Cdb[4]);
  }
  // A new command starts with clean sense, so a later REQUEST SENSE does not report an error from
  // before it.
  SetSense(Device, SCSI_SENSE_NO_SENSE, 0);
  switch (Op) {
  case SCSI_OP_TEST_UNIT_READY:
    return SCSI_OUTCOME();
  case SCSI_OP_INQUIRY: {
    // Bit 0 of byte 1 asks for a vital product data page. There are none, so such a request is
    // refused rather than answered with the standard data.
    if (Length < 6 || (Cdb[1] & 0x01) != 0) {
      return Fail(Device, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD);
    }
    // Filled with spaces because SCSI pads its text fields with them; the binary fields at the
    // front are then set one by one.
    std::vector<UINT8> Inquiry(SCSI_INQUIRY_LENGTH, ' ');
    Inquiry[0] = 0x00; // direct-access block device
    Inquiry[1] = 0x80; // removable medium
    Inquiry[2] = 0x04;
    Inquiry[3] = 0x02;
    // Additional length: the bytes after this one, which is byte 4.
    Inquiry[4] = SCSI_INQUIRY_LENGTH - 5;
    Inquiry[5] = Inquiry[6] = Inquiry[7] = 0;
    // Vendor, product and revision have fixed widths of 8, 16 and 4 bytes without a terminator, so
    // the literals must keep exactly these lengths.
    std::memcpy(&Inquiry[8], "Hosted  ", 8);
    std::memcpy(&Inquiry[16], "USB Disk        ", 16);
    std::memcpy(&Inquiry[32], "1.00", 4);
    return DataIn(std::move(Inquiry), (size_t(Cdb[3]) << 8) | Cdb[4]);
  }
  case SCSI_OP_READ_CAPACITY10: {
    if (Length < 10) {
      return Fail(Device, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD);
    }
    std::vector<UINT8> Capacity(SCSI_READ_CAPACITY10_LENGTH, 0);
    // READ CAPACITY(10) reports the last block address, not the number of blocks: an image of 100
    // blocks gives 99. CreateOnPort refuses images below one block, so this does not wrap.
    UINT64 Last = Device->Blocks - 1;
    // A last address that does not fit is reported as 0xFFFFFFFF, the value SCSI uses to say that
    // the disk is larger than this command can express.
    PutBe32(&Capacity[0], Last > 0xFFFFFFFEull ? 0xFFFFFFFF : UINT32(Last));
    PutBe32(&Capacity[4], HOSTED_USB_BLOCK_SIZE);
    return DataIn(std::move(Capacity), Capacity.size());
  }
  case SCSI_OP_MODE_SENSE6: {
    if (Length < 6) {
      return Fail(Device, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD);
    }
    // A bare mode parameter header without block descriptors or pages. The first byte counts the 3
    // bytes after it, and bit 7 of the third is the write-protect flag by which a host learns that
    // the image is read-only.
    std::vector<UINT8> Header = {3, 0, UINT8(Device->ReadOnly ? 0x80 : 0x00), 0};
    return DataIn(std::move(Header), Cdb[4]);
  }
  case SCSI_OP_READ10: {
    UINT64 Lba = 0;
    UINT32 Count = 0;
    if (Length < 10) {
      return Fail(Device, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD);
    }
    // BlockRange has already set the sense, so the outcome is marked failed by hand; Fail would
    // need the key and code again. WRITE(10) below does the same.
    if (!BlockRange(Device, Cdb, &Lba, &Count)) {
      SCSI_OUTCOME Outcome;
      Outcome.Failed = true;
      return Outcome;
    }
    std::vector<UINT8> Data(size_t(Count) * HOSTED_USB_BLOCK_SIZE);
    size_t Done = 0;
    // pread may return fewer bytes than asked for, so the loop goes on from where it stopped. A
    // result of 0 means that the file has become shorter than it was when opened, and counts as a
    // medium error like a failed read.
    while (Done < Data.size()) {
      ssize_t Got = pread(Device->Fd, Data.data() + Done, Data.size() - Done,
                          off_t(Lba * HOSTED_USB_BLOCK_SIZE + Done));
      if (Got <= 0) {
        return Fail(Device, SCSI_SENSE_MEDIUM_ERROR, 0x11);
      }
      Done += size_t(Got);
    }
    return DataIn(std::move(Data), Done);
  }
  case SCSI_OP_WRITE10: {
    UINT64 Lba = 0;
    UINT32 Count = 0;
    if (Length < 10) {
      return Fail(Device, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD);
    }
    // Tested before the range, so a write to a read-only image reports write protection even when
    // its address is out of range as well.
    if (Device->ReadOnly) {
      return Fail(Device, SCSI_SENSE_DATA_PROTECT, SCSI_ASC_WRITE_PROTECTED);
    }
    if (!BlockRange(Device, Cdb, &Lba, &Count)) {
      SCSI_OUTCOME Outcome;
      Outcome.Failed = true;
      return Outcome;
    }
    SCSI_OUTCOME Outcome;
    // Nothing is written yet. This length is compared with what the host announced, and a write of
    // 0 blocks succeeds without a data stage.
    Outcome.OutLength = size_t(Count) * HOSTED_USB_BLOCK_SIZE;
    Outcome.Intent = Outcome.OutLength == 0 ? HostedUsbIntentNone : HostedUsbIntentOut;
    return Outcome;
  }
  default:
    return Fail(Device, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_OPCODE);
  }
}

// The data of a WRITE(10) has arrived: put it on the image.
void ScsiCompleteWrite(HOSTED_USB_DEVICE *Device) {
  // Widened to 64 bits before the multiplication: from LBA 0x800000 on, the byte offset is 4 GiB
  // or more and would not fit in 32 bits. BlockRange checked this address when the command
  // arrived.
  UINT64 Offset = UINT64(Be32(Device->Cbw.Cb + 2)) * HOSTED_USB_BLOCK_SIZE;
  size_t Done = 0;
  // DataWanted rather than the size of Data: the host may have sent more than the command uses,
  // and the surplus is not written.
  while (Done < Device->DataWanted) {
    ssize_t Put = pwrite(Device->Fd, Device->Data.data() + Done, Device->DataWanted - Done, off_t(Offset + Done));
    // The command was set up as passed when it arrived, so a failure at this late point has to
    // change the status that the host is about to read.
    if (Put <= 0) {
      SetSense(Device, SCSI_SENSE_MEDIUM_ERROR, 0x0C);
      Device->CswStatus = USB_BOT_STATUS_FAILED;
      return;
    }
    Done += size_t(Put);
  }
}

//
// The Bulk-Only Transport.
//
void Stall(HOSTED_USB_DEVICE *Device, bool In) {
  // The halt stays until the host clears it with CLEAR_FEATURE, sets the configuration or resets
  // the port.
  if (In) {
    Device->HaltIn = true;
  } else {
    Device->HaltOut = true;
  }
}

// Takes a command wrapper, executes the command and settles the rest of the exchange in advance:
// the next stage, the residue, the status and any stall. DeviceBulkTransfer then just plays this
// out. Where host and device disagree on the direction, or the device has more to move than the
// host announced, the status becomes a phase error.
void ReceiveCommand(HOSTED_USB_DEVICE *Device, const UINT8 *Bytes, UINTN Length) {
  USB_BOT_CBW Cbw = {};
  // Copied rather than cast, as the host buffer need not be aligned, and only at the exact size,
  // so that a shorter transfer is not read past its end.
  if (Length == sizeof(Cbw)) {
    std::memcpy(&Cbw, Bytes, sizeof(Cbw));
  }
  // The first two tests decide whether the wrapper is valid, the others whether it is meaningful:
  // logical unit 0, a CDB of 1 to USB_BOT_MAX_CDB bytes, and no flag bits besides the direction.
  if (Length != sizeof(Cbw) || Cbw.Signature != USB_BOT_CBW_SIGNATURE || Cbw.Lun != 0 || Cbw.CbLength == 0 ||
      Cbw.CbLength > USB_BOT_MAX_CDB || (Cbw.Flags & 0x7F) != 0) {
    // No status is prepared for such a wrapper. The host sees the failure as stalls on both pipes
    // and has to go through the reset recovery.
    Device->HaltIn = Device->HaltOut = true;
    Device->ResetNeeded = true;
    return;
  }
  Device->Cbw = Cbw;
  SCSI_OUTCOME Outcome = ScsiExecute(Device, Cbw.Cb, Cbw.CbLength);
  UINT32 Host = Cbw.DataTransferLength;
  bool HostIn = (Cbw.Flags & USB_BOT_DIR_IN) != 0;
  Device->Data.clear();
  Device->DataDone = 0;
  Device->DataWanted = 0;
  Device->CswStatus = Outcome.Failed ? USB_BOT_STATUS_FAILED : USB_BOT_STATUS_PASSED;
  // Defaults for the early returns below: no data moved, so the residue is all of it, and the
  // status comes next. The paths that do move data overwrite both values.
  Device->Residue = Host;
  Device->Stage = HostedUsbStageStatus;
  // The host expects no data, so the status can follow at once. A command that wanted to move some
  // ends in a phase error; a write has not touched the image at this point.
  if (Host == 0) {
    if (Outcome.Intent != HostedUsbIntentNone) {
      Device->CswStatus = USB_BOT_STATUS_PHASE;
    }
    return;
  }
  if (Outcome.Intent == HostedUsbIntentNone) {
    // Nothing to move although the host expects data: the pipe stalls and the residue is all of it.
    Stall(Device, HostIn);
    return;
  }
  // Both sides want to move data but in opposite directions. The pipe that the host is going to
  // use stalls, which sends it on to the status.
  if ((Outcome.Intent == HostedUsbIntentIn) != HostIn) {
    Device->CswStatus = USB_BOT_STATUS_PHASE;
    Stall(Device, HostIn);
    return;
  }
  if (HostIn) {
    // The device has more than the host asked for. It sends as much as fits and reports a phase
    // error: a READ(10) of 2 blocks with 512 bytes announced sends 512 and leaves a residue of 0.
    if (Outcome.Data.size() > Host) {
      Device->CswStatus = USB_BOT_STATUS_PHASE;
      Outcome.Data.resize(Host);
    }
    Device->Data = std::move(Outcome.Data);
    // A shorter answer is no error. With 1024 bytes announced and 512 available, the residue is
    // 512, which tells the host how much of its buffer is not valid.
    Device->Residue = Host - UINT32(Device->Data.size());
    Device->Stage = HostedUsbStageDataIn;
    return;
  }
  // The host announced less than the write needs, so no data is accepted and the image stays
  // unchanged.
  if (Outcome.OutLength > Host) {
    Device->CswStatus = USB_BOT_STATUS_PHASE;
    Stall(Device, false);
    return;
  }
  // The host sends all it announced; the device keeps what the command uses.
  Device->Data.assign(Host, 0);
  // One block written with 1024 bytes announced: Data gathers all 1024, DataWanted is 512 and the
  // residue is 512.
  Device->DataWanted = Outcome.OutLength;
  Device->Residue = Host - UINT32(Outcome.OutLength);
  Device->Stage = HostedUsbStageDataOut;
}

EFI_STATUS Stalled(UINTN *DataLength, UINT32 *Status) {
  *DataLength = 0;
  *Status = EFI_USB_ERR_STALL;
  return EFI_DEVICE_ERROR;
}

// Nothing to say on this pipe in this stage: a real device answers NAK until the host gives up.
EFI_STATUS Naked(UINTN *DataLength, UINT32 *Status) {
  *DataLength = 0;
  *Status = EFI_USB_ERR_TIMEOUT;
  return EFI_TIMEOUT;
}

// Drives the transport one transfer at a time. OUT takes the command wrapper or write data, IN
// gives read data or the status wrapper, and Stage decides which. The work is done within the
// call, so Timeout has no use.
EFI_STATUS EFIAPI DeviceBulkTransfer(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 Endpoint, IN OUT VOID *Data,
                                     IN OUT UINTN *DataLength, IN UINTN Timeout, OUT UINT32 *Status) {
  (void)Timeout;
  if (This == nullptr || Data == nullptr || DataLength == nullptr || Status == nullptr ||
      (Endpoint != HOSTED_USB_BULK_IN && Endpoint != HOSTED_USB_BULK_OUT)) {
    return EFI_INVALID_PARAMETER;
  }
  HOSTED_USB_DEVICE *Device = DeviceOf(This);
  *Status = EFI_USB_NOERROR;
  // In the unconfigured state a USB device has no endpoints besides endpoint 0, so there is nobody
  // to answer on the bulk pipes.
  if (Device->Configuration == 0) {
    return Naked(DataLength, Status);
  }
  UINT8 *Bytes = static_cast<UINT8 *>(Data);
  if (Endpoint == HOSTED_USB_BULK_OUT) {
    // Comes before the look at Stage, so that a halted pipe does not accept a command wrapper.
    if (Device->HaltOut) {
      return Stalled(DataLength, Status);
    }
    if (Device->Stage == HostedUsbStageCommand) {
      // The transfer itself succeeds even when the wrapper is rejected, because the device did
      // take the bytes; the host finds out from the stall on its next transfer.
      ReceiveCommand(Device, Bytes, *DataLength);
      return EFI_SUCCESS;
    }
    if (Device->Stage != HostedUsbStageDataOut) {
      return Naked(DataLength, Status);
    }
    // Data was sized to the announced length, so this limit keeps a host that sends too much from
    // writing past the buffer. DataLength returns how much was taken.
    size_t Take = std::min(*DataLength, Device->Data.size() - Device->DataDone);
    std::memcpy(Device->Data.data() + Device->DataDone, Bytes, Take);
    Device->DataDone += Take;
    *DataLength = Take;
    // The write reaches the image within the transfer that brings the last byte, before the host
    // can ask for the status. Until then nothing of it is on the image.
    if (Device->DataDone == Device->Data.size()) {
      ScsiCompleteWrite(Device);
      Device->Stage = HostedUsbStageStatus;
    }
    return EFI_SUCCESS;
  }
  // After a stalled data stage Stage is already Status, so the first IN transfer after the host
  // clears the halt returns the status wrapper.
  if (Device->HaltIn) {
    return Stalled(DataLength, Status);
  }
  if (Device->Stage == HostedUsbStageDataIn) {
    // A host may collect the data in several transfers of whatever size; DataDone remembers the
    // position between them.
    size_t Give = std::min(*DataLength, Device->Data.size() - Device->DataDone);
    std::memcpy(Bytes, Device->Data.data() + Device->DataDone, Give);
    Device->DataDone += Give;
    // A transfer that the device ends with a short packet, or the last byte, closes the data stage.
    if (Device->DataDone == Device->Data.size()) {
      Device->Stage = HostedUsbStageStatus;
    }
    *DataLength = Give;
    return EFI_SUCCESS;
  }
  // The host reads although the device is waiting for a command or for write data.
  if (Device->Stage != HostedUsbStageStatus) {
    return Naked(DataLength, Status);
  }
  USB_BOT_CSW Csw = {};
  Csw.Signature = USB_BOT_CSW_SIGNATURE;
  // The host matches the status to its command by this tag, so it is returned unchanged.
  Csw.Tag = Device->Cbw.Tag;
  Csw.DataResidue = Device->Residue;
  Csw.Status = Device->CswStatus;
  if (*DataLength < sizeof(Csw)) {
    // The device sends its whole wrapper regardless: more than the host buffer holds.
    std::memcpy(Bytes, &Csw, *DataLength);
    *Status = EFI_USB_ERR_BABBLE;
    // The wrapper counts as sent although the host got just a part of it. Asking again does not
    // repeat it; the device waits for the next command.
    Device->Stage = HostedUsbStageCommand;
    return EFI_DEVICE_ERROR;
  }
  std::memcpy(Bytes, &Csw, sizeof(Csw));
  *DataLength = sizeof(Csw);
  Device->Stage = HostedUsbStageCommand;
  return EFI_SUCCESS;
}

//
// The default pipe.
//
EFI_STATUS ControlStall(UINT32 *Status) {
  *Status = EFI_USB_ERR_STALL;
  return EFI_DEVICE_ERROR;
}

EFI_STATUS ControlIn(const void *Source, size_t Size, const EFI_USB_DEVICE_REQUEST *Request, VOID *Data,
                     UINTN DataLength) {
  // A control answer is limited by the object, by the length in the request and by the buffer. A
  // host that asks for 9 bytes of the 32-byte configuration gets the first descriptor, learns the
  // total length from it and can ask again for everything.
  size_t Give = std::min({Size, size_t(Request->Length), size_t(DataLength)});
  // Data may be null for a request without a data stage, and memcpy must not be given a null
  // pointer even for 0 bytes.
  if (Give != 0) {
    std::memcpy(Data, Source, Give);
  }
  return EFI_SUCCESS;
}

EFI_STATUS GetDescriptor(HOSTED_USB_DEVICE *Device, const EFI_USB_DEVICE_REQUEST *Request, VOID *Data,
                         UINTN DataLength, UINT32 *Status) {
  // The high byte of Value is the descriptor type and the low byte its index: 0x0302 is string 2.
  UINT8 Type = UINT8(Request->Value >> 8);
  UINT8 Index = UINT8(Request->Value);
  if (Type == USB_DESC_TYPE_DEVICE && Index == 0) {
    USB_DEVICE_DESCRIPTOR Descriptor = DeviceDescriptor(Device);
    return ControlIn(&Descriptor, sizeof(Descriptor), Request, Data, DataLength);
  }
  if (Type == USB_DESC_TYPE_CONFIG && Index == 0) {
    HOSTED_USB_CONFIGURATION Whole = Configuration();
    return ControlIn(&Whole, sizeof(Whole), Request, Data, DataLength);
  }
  if (Type == USB_DESC_TYPE_STRING) {
    std::vector<UINT8> Descriptor;
    if (Index == 0) {
      // String 0 is not text but the list of language codes, low byte first; with a single code it
      // is 4 bytes long.
      Descriptor = {4, USB_DESC_TYPE_STRING, UINT8(HOSTED_USB_LANGUAGE), UINT8(HOSTED_USB_LANGUAGE >> 8)};
    } else {
      std::u16string Text = StringOf(Device, Index);
      // For strings, Index carries the language code. Another language stalls, just as a missing
      // string does.
      if (Text.empty() || Request->Index != HOSTED_USB_LANGUAGE) {
        return ControlStall(Status);
      }
      // The length is a single byte and includes the 2-byte header. That is the reason for the
      // limit of 126 characters on a serial: 2 + 2 * 126 = 254.
      Descriptor.push_back(UINT8(2 + 2 * Text.size()));
      Descriptor.push_back(USB_DESC_TYPE_STRING);
      for (char16_t Character : Text) {
        Descriptor.push_back(UINT8(Character));
        Descriptor.push_back(UINT8(Character >> 8));
      }
    }
    return ControlIn(Descriptor.data(), Descriptor.size(), Request, Data, DataLength);
  }
  return ControlStall(Status);
}

// Answers requests on endpoint 0. Bad arguments from the caller give EFI_INVALID_PARAMETER before
// the device is involved; a request that the device does not support stalls and gives
// EFI_DEVICE_ERROR, as it would on real hardware.
EFI_STATUS EFIAPI DeviceControlTransfer(IN EFI_USB_IO_PROTOCOL *This, IN EFI_USB_DEVICE_REQUEST *Request,
                                        IN EFI_USB_DATA_DIRECTION Direction, IN UINT32 Timeout,
                                        IN OUT VOID *Data OPTIONAL, IN UINTN DataLength OPTIONAL,
                                        OUT UINT32 *Status) {
  (void)Timeout;
  if (This == nullptr || Request == nullptr || Status == nullptr || Direction > EfiUsbNoData ||
      (Direction != EfiUsbNoData && (Data == nullptr || DataLength == 0))) {
    return EFI_INVALID_PARAMETER;
  }
  bool In = (Request->RequestType & USB_ENDPOINT_DIR_IN) != 0;
  // The direction argument and bit 7 of RequestType must tell the same story. EfiUsbNoData goes
  // with either value of that bit.
  if ((Direction == EfiUsbDataIn && !In) || (Direction == EfiUsbDataOut && In)) {
    return EFI_INVALID_PARAMETER;
  }
  HOSTED_USB_DEVICE *Device = DeviceOf(This);
  *Status = EFI_USB_NOERROR;
  // RequestType holds the recipient in bits 0 to 4, the kind of request in bits 5 and 6 and the
  // direction in bit 7.
  UINT8 Recipient = Request->RequestType & 0x1F;
  UINT8 Kind = Request->RequestType & 0x60;
  if (Kind == USB_REQ_TYPE_CLASS) {
    // The mass-storage class requests are addressed to the interface, and interface 0 is the only
    // one.
    if (Recipient != USB_TARGET_INTERFACE || Request->Index != 0) {
      return ControlStall(Status);
    }
    if (Request->Request == USB_BOT_RESET_REQUEST && !In && Request->Value == 0 && Request->Length == 0) {
      // The halts stay: the host clears them itself as the last steps of the recovery.
      Device->ResetNeeded = false;
      // Whatever exchange was in progress is dropped, so the next OUT transfer is read as a
      // command wrapper.
      Device->Stage = HostedUsbStageCommand;
      Device->Data.clear();
      return EFI_SUCCESS;
    }
    if (Request->Request == USB_BOT_GET_MAX_LUN_REQUEST && In && Request->Value == 0 && Request->Length == 1) {
      // The highest logical unit number, not the number of units. ReceiveCommand rejects wrappers
      // for units other than 0, so the two must change together.
      UINT8 MaxLun = 0;
      return ControlIn(&MaxLun, 1, Request, Data, DataLength);
    }
    return ControlStall(Status);
  }
  if (Kind != USB_REQ_TYPE_STANDARD) {
    return ControlStall(Status);
  }
  switch (Request->Request) {
  case USB_REQ_GET_DESCRIPTOR:
    if (!In || Recipient != USB_TARGET_DEVICE) {
      return ControlStall(Status);
    }
    return GetDescriptor(Device, Request, Data, DataLength, Status);
  case USB_REQ_GET_CONFIG:
    return In ? ControlIn(&Device->Configuration, 1, Request, Data, DataLength) : ControlStall(Status);
  case USB_REQ_SET_CONFIG:
    if (In || Request->Value > 1) {
      return ControlStall(Status);
    }
    // Value 0 unconfigures the device: bulk transfers then time out and the configuration,
    // interface and endpoint descriptor calls give EFI_NOT_FOUND until 1 is set again or the port
    // is reset.
    Device->Configuration = UINT8(Request->Value);
    Device->HaltIn = Device->HaltOut = false;
    Device->Stage = HostedUsbStageCommand;
    return EFI_SUCCESS;
  case USB_REQ_GET_INTERFACE: {
    UINT8 Alternate = 0;
    return In && Recipient == USB_TARGET_INTERFACE && Request->Index == 0
               ? ControlIn(&Alternate, 1, Request, Data, DataLength)
               : ControlStall(Status);
  }
  case USB_REQ_SET_INTERFACE:
    return !In && Recipient == USB_TARGET_INTERFACE && Request->Index == 0 && Request->Value == 0
               ? EFI_SUCCESS
               : ControlStall(Status);
  case USB_REQ_GET_STATUS: {
    // Two status bytes with the low one first. For an endpoint, bit 0 is its halt; for the device
    // and the interface the answer is 0, which fits the bus-powered configuration without remote
    // wakeup.
    UINT8 Answer[2] = {0, 0};
    if (!In) {
      return ControlStall(Status);
    }
    if (Recipient == USB_TARGET_ENDPOINT) {
      if (Request->Index == HOSTED_USB_BULK_IN) {
        Answer[0] = Device->HaltIn ? 1 : 0;
      } else if (Request->Index == HOSTED_USB_BULK_OUT) {
        Answer[0] = Device->HaltOut ? 1 : 0;
      } else if ((Request->Index & 0x7F) != 0) {
        // Endpoint 0 is exempt in both directions and reports no halt; other endpoint numbers do
        // not exist here.
        return ControlStall(Status);
      }
    }
    return ControlIn(Answer, 2, Request, Data, DataLength);
  }
  case USB_REQ_CLEAR_FEATURE:
  case USB_REQ_SET_FEATURE: {
    // The endpoint halt is the one feature offered. Device features such as remote wakeup stall.
    if (In || Recipient != USB_TARGET_ENDPOINT || Request->Value != USB_FEATURE_ENDPOINT_HALT) {
      return ControlStall(Status);
    }
    bool Set = Request->Request == USB_REQ_SET_FEATURE;
    bool *Halt = Request->Index == HOSTED_USB_BULK_IN    ? &Device->HaltIn
                 : Request->Index == HOSTED_USB_BULK_OUT ? &Device->HaltOut
                                                         : nullptr;
    if (Halt == nullptr) {
      // Endpoint 0 cannot be halted by request; anything else does not exist.
      return (Request->Index & 0x7F) == 0 ? EFI_SUCCESS : ControlStall(Status);
    }
    // Until the class reset the device keeps its pipes halted whatever the host clears.
    *Halt = Set || Device->ResetNeeded;
    return EFI_SUCCESS;
  }
  default:
    return ControlStall(Status);
  }
}

EFI_STATUS EFIAPI DeviceAsyncInterruptTransfer(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 Endpoint,
                                               IN BOOLEAN IsNewTransfer, IN UINTN PollingInterval,
                                               IN UINTN DataLength, IN EFI_ASYNC_USB_TRANSFER_CALLBACK Callback,
                                               IN VOID *Context) {
  (void)This, (void)Endpoint, (void)IsNewTransfer, (void)PollingInterval, (void)DataLength, (void)Callback,
      (void)Context;
  // The interface has no interrupt endpoint.
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI DeviceSyncInterruptTransfer(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 Endpoint, IN OUT VOID *Data,
                                              IN OUT UINTN *DataLength, IN UINTN Timeout, OUT UINT32 *Status) {
  (void)This, (void)Endpoint, (void)Data, (void)DataLength, (void)Timeout, (void)Status;
  // Refused for the same reason as the asynchronous form.
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI DeviceIsochronousTransfer(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 Endpoint, IN OUT VOID *Data,
                                            IN UINTN DataLength, OUT UINT32 *Status) {
  (void)This, (void)Endpoint, (void)Data, (void)DataLength, (void)Status;
  // Mass storage over the Bulk-Only Transport does not use isochronous pipes, and the
  // configuration lists none.
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI DeviceAsyncIsochronousTransfer(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 Endpoint, IN OUT VOID *Data,
                                                 IN UINTN DataLength, IN EFI_ASYNC_USB_TRANSFER_CALLBACK Callback,
                                                 IN VOID *Context) {
  (void)This, (void)Endpoint, (void)Data, (void)DataLength, (void)Callback, (void)Context;
  return EFI_UNSUPPORTED;
}

// Works in the unconfigured state too, unlike the three calls after it, because the device
// descriptor does not depend on a configuration.
EFI_STATUS EFIAPI DeviceGetDeviceDescriptor(IN EFI_USB_IO_PROTOCOL *This, OUT EFI_USB_DEVICE_DESCRIPTOR *Out) {
  if (This == nullptr || Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Out = DeviceDescriptor(DeviceOf(This));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DeviceGetConfigDescriptor(IN EFI_USB_IO_PROTOCOL *This, OUT EFI_USB_CONFIG_DESCRIPTOR *Out) {
  if (This == nullptr || Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DeviceOf(This)->Configuration == 0) {
    return EFI_NOT_FOUND;
  }
  *Out = Configuration().Config;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DeviceGetInterfaceDescriptor(IN EFI_USB_IO_PROTOCOL *This, OUT EFI_USB_INTERFACE_DESCRIPTOR *Out) {
  if (This == nullptr || Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DeviceOf(This)->Configuration == 0) {
    return EFI_NOT_FOUND;
  }
  *Out = Configuration().Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DeviceGetEndpointDescriptor(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 Index,
                                              OUT EFI_USB_ENDPOINT_DESCRIPTOR *Out) {
  // An endpoint index above 15 cannot occur in USB and is a caller error. Indexes 2 to 15 are well
  // formed but not present: index 0 is the IN pipe and 1 the OUT pipe.
  if (This == nullptr || Out == nullptr || Index > 15) {
    return EFI_INVALID_PARAMETER;
  }
  if (DeviceOf(This)->Configuration == 0 || Index >= 2) {
    return EFI_NOT_FOUND;
  }
  *Out = Configuration().Endpoints[Index];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DeviceGetStringDescriptor(IN EFI_USB_IO_PROTOCOL *This, IN UINT16 LangId, IN UINT8 StringId,
                                            OUT CHAR16 **String) {
  if (This == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string Text = LangId == HOSTED_USB_LANGUAGE ? StringOf(DeviceOf(This), StringId) : std::u16string();
  if (Text.empty()) {
    return EFI_NOT_FOUND;
  }
  // The string goes to the caller in pool memory, which the caller frees. The size includes the
  // terminator, which c_str() supplies for the copy.
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, (Text.size() + 1) * sizeof(CHAR16), &Buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(Buffer, Text.c_str(), (Text.size() + 1) * sizeof(CHAR16));
  *String = static_cast<CHAR16 *>(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DeviceGetSupportedLanguages(IN EFI_USB_IO_PROTOCOL *This, OUT UINT16 **Table,
                                              OUT UINT16 *TableSize) {
  if (This == nullptr || Table == nullptr || TableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Table = gLanguages;
  *TableSize = sizeof(gLanguages);
  return EFI_SUCCESS;
}

// A port reset puts the device back to its configured, idle state, as the bus driver restores it.
EFI_STATUS EFIAPI DevicePortReset(IN EFI_USB_IO_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HOSTED_USB_DEVICE *Device = DeviceOf(This);
  // Goes further than the class reset, which leaves the halts to the host: after this the next
  // transfer can be a command wrapper right away.
  Device->HaltIn = Device->HaltOut = Device->ResetNeeded = false;
  Device->Stage = HostedUsbStageCommand;
  Device->Data.clear();
  Device->Configuration = 1;
  SetSense(Device, SCSI_SENSE_NO_SENSE, 0);
  return EFI_SUCCESS;
}

bool ParseHex16(const std::string &Text, UINT16 *Value) {
  // The prefix plus 1 to 4 digits, so the value fits in 16 bits without an overflow check: "0x1A2"
  // gives 418, while "0x" and "0x12345" are refused.
  if (Text.size() < 3 || Text.size() > 6 || Text[0] != '0' || (Text[1] != 'x' && Text[1] != 'X')) {
    return false;
  }
  // strtoul would skip spaces, accept a sign and stop quietly at the first bad character, so the
  // digits are checked beforehand.
  for (size_t Index = 2; Index < Text.size(); Index++) {
    if (!std::isxdigit(static_cast<unsigned char>(Text[Index]))) {
      return false;
    }
  }
  *Value = UINT16(std::strtoul(Text.c_str() + 2, nullptr, 16));
  return true;
}

void AppendNode(std::vector<UINT8> *Path, UINT8 Type, UINT8 SubType, const std::vector<UINT8> &Body) {
  // The length of a device path node includes its 4-byte header and is stored low byte first: the
  // 16-byte GUID gives a node of 20, and the end node with no body is 4.
  UINT16 Length = UINT16(4 + Body.size());
  Path->insert(Path->end(), {Type, SubType, UINT8(Length), UINT8(Length >> 8)});
  Path->insert(Path->end(), Body.begin(), Body.end());
}

// Builds vendor node, USB port node, an identifying node and the end node. Device.Serial must
// already be set, because the WWID form includes it.
std::vector<UINT8> BuildDevicePath(const HOSTED_USB_DEVICE &Device, UINT8 Port) {
  std::vector<UINT8> Path;
  std::vector<UINT8> Vendor(sizeof(EFI_GUID));
  std::memcpy(Vendor.data(), &HostedUsbBusGuid, sizeof(EFI_GUID));
  AppendNode(&Path, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Vendor);
  // The body is the port on the parent followed by the interface number, which is 0 here.
  AppendNode(&Path, MESSAGING_DEVICE_PATH, MSG_USB_DP, {Port, 0});
  UINT16 Vid = Device.Spec.VendorId, Pid = Device.Spec.ProductId;
  if (Device.Spec.Wwid) {
    // Interface number, vendor and product as 16-bit little-endian values, then the serial without
    // a terminator; the node length tells where it ends.
    std::vector<UINT8> Body = {0, 0, UINT8(Vid), UINT8(Vid >> 8), UINT8(Pid), UINT8(Pid >> 8)};
    for (char16_t Character : Device.Serial) {
      Body.push_back(UINT8(Character));
      Body.push_back(UINT8(Character >> 8));
    }
    AppendNode(&Path, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, Body);
  } else {
    AppendNode(&Path, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP,
               {UINT8(Vid), UINT8(Vid >> 8), UINT8(Pid), UINT8(Pid >> 8), USB_MASS_STORE_CLASS, USB_MASS_STORE_SCSI,
                USB_MASS_STORE_BOT});
  }
  AppendNode(&Path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
  return Path;
}

// Opens and checks the image first, so a failure has no device to clean up. Error must not be null
// here; the public callers put in a string of their own.
HOSTED_USB_DEVICE *CreateOnPort(const HOSTED_USB_DISK_SPEC &Spec, UINT8 Port, std::string *Error) {
  bool ReadOnly = false;
  int Fd = open(Spec.File.c_str(), O_RDWR | O_CLOEXEC);
  if (Fd < 0) {
    // A file that cannot be opened for writing is tried again for reading. The disk then works
    // write-protected: MODE SENSE shows the flag and WRITE(10) is refused.
    ReadOnly = true;
    Fd = open(Spec.File.c_str(), O_RDONLY | O_CLOEXEC);
  }
  struct stat Info;
  // One whole block is the minimum on which READ CAPACITY relies. S_ISREG turns away directories
  // and block devices, for which st_size does not give a usable capacity.
  if (Fd < 0 || fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode) || Info.st_size < HOSTED_USB_BLOCK_SIZE) {
    if (Fd >= 0) {
      close(Fd);
    }
    *Error = "--usb-disk: '" + Spec.File + "' is no readable image of at least one 512-byte block";
    return nullptr;
  }
  HOSTED_USB_DEVICE *Device = new HOSTED_USB_DEVICE;
  // Filled by position, so the order has to follow the members of EFI_USB_IO_PROTOCOL.
  Device->UsbIo = {DeviceControlTransfer,       DeviceBulkTransfer,           DeviceAsyncInterruptTransfer,
                   DeviceSyncInterruptTransfer, DeviceIsochronousTransfer,    DeviceAsyncIsochronousTransfer,
                   DeviceGetDeviceDescriptor,   DeviceGetConfigDescriptor,    DeviceGetInterfaceDescriptor,
                   DeviceGetEndpointDescriptor, DeviceGetStringDescriptor,    DeviceGetSupportedLanguages,
                   DevicePortReset};
  Device->Spec = Spec;
  if (Spec.Serial.empty()) {
    char Default[16];
    // Port 3 gives HUSB00000003: 12 characters and the terminator, within the 16 of the buffer.
    std::snprintf(Default, sizeof(Default), "HUSB%08u", unsigned(Port));
    Device->Serial = HostedUtf8ToUcs2(Default);
  } else {
    Device->Serial = HostedUtf8ToUcs2(Spec.Serial);
  }
  Device->Fd = Fd;
  Device->ReadOnly = ReadOnly;
  // Rounds down: an image of 1000 bytes has 1 block.
  Device->Blocks = UINT64(Info.st_size) / HOSTED_USB_BLOCK_SIZE;
  Device->DevicePath = BuildDevicePath(*Device, Port);
  return Device;
}

} // namespace

bool HostedUsbDiskParse(const std::string &Text, HOSTED_USB_DISK_SPEC *Spec, std::string *Error) {
  // Collected in a local and copied at the end, so *Spec keeps its old contents when the text is
  // refused.
  HOSTED_USB_DISK_SPEC Result;
  std::vector<std::string> Fields = HostedSplitOptionFields(Text);
  // Index 0 is valid even for empty text, since the split returns at least one field. As commas
  // separate fields, a file name cannot contain one.
  if (Fields[0].empty()) {
    *Error = "--usb-disk: expected FILE[,vid=0x....][,pid=0x....][,serial=TEXT][,wwid]";
    return false;
  }
  Result.File = Fields[0];
  bool SeenVid = false, SeenPid = false, SeenSerial = false, SeenWwid = false;
  for (size_t Index = 1; Index < Fields.size(); Index++) {
    const std::string &Field = Fields[Index];
    // rfind with position 0 is a test for the prefix. An option seen before fails its condition
    // and falls through to the final branch, which reports it as repeated.
    if (Field.rfind("vid=", 0) == 0 && !SeenVid) {
      SeenVid = true;
      // 0xFFFF is refused because in a USB class device path node it stands for any vendor; the
      // same goes for the product below.
      if (!ParseHex16(Field.substr(4), &Result.VendorId) || Result.VendorId == 0xFFFF) {
        *Error = "--usb-disk: vid= wants 0x0000 to 0xFFFE, not '" + Field.substr(4) + "'";
        return false;
      }
    } else if (Field.rfind("pid=", 0) == 0 && !SeenPid) {
      SeenPid = true;
      if (!ParseHex16(Field.substr(4), &Result.ProductId) || Result.ProductId == 0xFFFF) {
        *Error = "--usb-disk: pid= wants 0x0000 to 0xFFFE, not '" + Field.substr(4) + "'";
        return false;
      }
    } else if (Field.rfind("serial=", 0) == 0 && !SeenSerial) {
      SeenSerial = true;
      Result.Serial = Field.substr(7);
      // A string descriptor holds at most 126 characters.
      if (Result.Serial.empty() || Result.Serial.size() > 126) {
        *Error = "--usb-disk: serial= wants 1 to 126 characters";
        return false;
      }
    } else if (Field == "wwid" && !SeenWwid) {
      SeenWwid = true;
      Result.Wwid = true;
    } else {
      *Error = "--usb-disk: unknown or repeated option '" + Field + "'";
      return false;
    }
  }
  *Spec = Result;
  return true;
}

// Makes a device without a handle and without installing protocols, so a caller can talk to it
// through HostedUsbDeviceIo. It takes port 0 and does not advance gNextPort. The caller owns it
// and ends it with HostedUsbDeviceDestroy.
HOSTED_USB_DEVICE *HostedUsbDeviceCreate(const HOSTED_USB_DISK_SPEC &Spec, std::string *Error) {
  std::string Ignored;
  return CreateOnPort(Spec, 0, Error == nullptr ? &Ignored : Error);
}

EFI_USB_IO_PROTOCOL *HostedUsbDeviceIo(HOSTED_USB_DEVICE *Device) { return &Device->UsbIo; }

VOID HostedUsbDeviceDestroy(HOSTED_USB_DEVICE *Device) {
  if (Device == nullptr) {
    return;
  }
  close(Device->Fd);
  delete Device;
}

EFI_STATUS HostedUsbDiskAdd(const std::string &Text, EFI_HANDLE *Handle, std::string *Error) {
  std::string Ignored;
  HOSTED_USB_DISK_SPEC Spec;
  if (!HostedUsbDiskParse(Text, &Spec, Error == nullptr ? &Ignored : Error)) {
    return EFI_INVALID_PARAMETER;
  }
  // Error is passed on even when null, as the other overload provides its own string for that
  // case.
  return HostedUsbDiskAdd(Spec, Handle, Error);
}

// Installs the drivers first and then publishes the device, so that the connect at the end finds
// drivers to bind.
EFI_STATUS HostedUsbDiskAdd(const HOSTED_USB_DISK_SPEC &Spec, EFI_HANDLE *Handle, std::string *Error) {
  std::string Ignored;
  if (Error == nullptr) {
    Error = &Ignored;
  }
  if (!HostedIsRunning()) {
    *Error = "--usb-disk: the board is not running";
    return EFI_NOT_READY;
  }
  EFI_STATUS Status = UsbMassStorageDriverInstall(CoreFirmwareImageHandle());
  // EFI_ALREADY_STARTED is the normal answer from the second disk on.
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    *Error = "--usb-disk: the mass-storage driver did not install";
    return Status;
  }
  Status = StorageDriversInstall(CoreFirmwareImageHandle());
  // Set on a fresh installation and not cleared by a later disk that finds the drivers present, so
  // ownership lasts until HostedUsbDiskRemoveAll.
  if (Status == EFI_SUCCESS) {
    gOwnStorageDrivers = true;
  } else if (Status != EFI_ALREADY_STARTED) {
    *Error = "--usb-disk: the storage drivers did not install";
    return Status;
  }
  HOSTED_USB_DEVICE *Device = CreateOnPort(Spec, gNextPort, Error);
  if (Device == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Advanced after the image has opened, so a mistyped file name does not use up a port number.
  gNextPort++;
  EFI_HANDLE New = nullptr;
  // Both interfaces are memory inside Device, which therefore has to live until they are
  // uninstalled.
  Status = gBS->InstallMultipleProtocolInterfaces(&New, &gEfiDevicePathProtocolGuid, Device->DevicePath.data(),
                                                  &gEfiUsbIoProtocolGuid, &Device->UsbIo, nullptr);
  if (EFI_ERROR(Status)) {
    *Error = "--usb-disk: the device handle could not be made";
    HostedUsbDeviceDestroy(Device);
    return Status;
  }
  Device->Handle = New;
  Disks()[New] = Device;
  // Recursive, so that the drivers can stack up to partitions and file systems. The result is not
  // looked at: the disk counts as added even if no driver takes it.
  gBS->ConnectController(New, nullptr, nullptr, TRUE);
  if (Handle != nullptr) {
    *Handle = New;
  }
  return EFI_SUCCESS;
}

EFI_STATUS HostedUsbDiskRemove(EFI_HANDLE Handle) {
  auto Found = Disks().find(Handle);
  if (Found == Disks().end()) {
    return EFI_NOT_FOUND;
  }
  HOSTED_USB_DEVICE *Device = Found->second;
  // Without a running board there is no handle database to clean up, and the file and memory are
  // simply released.
  if (HostedIsRunning()) {
    gBS->DisconnectController(Handle, nullptr, nullptr);
    EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
        Handle, &gEfiDevicePathProtocolGuid, Device->DevicePath.data(), &gEfiUsbIoProtocolGuid, &Device->UsbIo,
        nullptr);
    // A driver still holds an interface, so the device must not be freed. The entry stays in Disks
    // and the removal can be tried again.
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  Disks().erase(Found);
  HostedUsbDeviceDestroy(Device);
  return EFI_SUCCESS;
}

VOID HostedUsbDiskRemoveAll() {
  while (!Disks().empty()) {
    // Looked up afresh in each round because the removal erases the entry. An entry goes in either
    // case, so the loop ends.
    EFI_HANDLE Handle = Disks().begin()->first;
    if (EFI_ERROR(HostedUsbDiskRemove(Handle))) {
      // Held by a driver that would not let go: the device stays behind the handle rather than vanish under it,
      // and the leak checks report it.
      Disks().erase(Handle);
    }
  }
  // The drivers go after the disks, whose removal disconnects them. Storage drivers that were
  // present before the first disk are left installed.
  if (HostedIsRunning()) {
    UsbMassStorageDriverUninstall();
    if (gOwnStorageDrivers) {
      StorageDriversUninstall();
    }
  }
  gOwnStorageDrivers = false;
  // Numbering starts over, so the next disk gets the same device path and default serial as the
  // first one did.
  gNextPort = 0;
}
