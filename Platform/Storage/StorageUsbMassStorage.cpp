// USB mass storage over the Bulk-Only Transport: driver binding, transport, SCSI commands and block I/O.
#include "StorageUsbMassStorage.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/BlockIo.h>
#include <Uefi/Protocol/DriverBinding.h>

namespace {

// Presents a USB mass storage interface as a block device: a block read or write is cut into SCSI
// commands, and each travels as a command wrapper, an optional data stage and a status wrapper
// over two bulk pipes. UsbMassStart allocates a USB_MASS_DEVICE, learns its endpoints and medium,
// and only then publishes the embedded BlockIo, from which the callbacks find the record again. A
// failed command is explained by its sense data, and a media change seen during block I/O renews
// MediaId and reinstalls the protocol. Commands on a device must not interleave, so the paths that
// talk to it run at TPL_CALLBACK.
inline constexpr UINT32 USB_MASS_SIGNATURE = SIGNATURE_32('U', 's', 'b', 'M');
// Milliseconds, for both kinds of transfer: a stuck device must not hang the boot.
inline constexpr UINT32 USB_MASS_TIMEOUT = 3000;
// Bytes per READ(10)/WRITE(10): keeps a single bulk transfer within what any host controller takes at once.
inline constexpr UINT32 USB_MASS_MAX_TRANSFER = 64 * 1024;
// TEST UNIT READY attempts while the device reports a unit attention or becoming ready.
inline constexpr UINTN USB_MASS_READY_ATTEMPTS = 4;

// The state of one bound controller, from UsbMassStart until UsbMassStop frees it. It must stay at
// one address, because BlockIo is published from inside it and BlockIo.Media points at Media.
typedef struct {
  // Holds USB_MASS_SIGNATURE while the record is live and is zeroed just before the record is
  // freed.
  UINT32 Signature;
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  // Consumers read this record through BlockIo.Media, so a change made here is visible to them at
  // once.
  EFI_BLOCK_IO_MEDIA Media;
  EFI_USB_IO_PROTOCOL *UsbIo;
  EFI_HANDLE Controller;
  UINT8 InterfaceNumber;
  // Full endpoint address with the direction bit. Zero means not found yet, here and in BulkOut,
  // which relies on the record being allocated zeroed.
  UINT8 BulkIn;
  UINT8 BulkOut;
  UINT8 Lun;
  // Number of the last command sent; it is raised before each command wrapper, so the first one
  // carries 1, and it may wrap.
  UINT32 Tag;
} USB_MASS_DEVICE;

// Steps back from the embedded BlockIo to its record and gives nullptr when the signature does not
// match. BASE_CR only subtracts an offset, so the block I/O callbacks test This for null before
// they call.
USB_MASS_DEVICE *UsbMassFromBlockIo(EFI_BLOCK_IO_PROTOCOL *This) {
  USB_MASS_DEVICE *Device = BASE_CR(This, USB_MASS_DEVICE, BlockIo);
  return Device->Signature == USB_MASS_SIGNATURE ? Device : nullptr;
}

// SCSI fields are big-endian: 00 00 02 00 gives 512. Each byte is widened to UINT32 first, because
// a plain UINT8 is promoted to int and a top byte of 0x80 or more would be shifted into the sign
// bit.
UINT32 ReadBe32(CONST UINT8 *Bytes) {
  return (UINT32(Bytes[0]) << 24) | (UINT32(Bytes[1]) << 16) | (UINT32(Bytes[2]) << 8) | UINT32(Bytes[3]);
}

// The inverse of ReadBe32: 0x00012345 is stored as 00 01 23 45. Writing single bytes also lets the
// target be unaligned, as Cdb + 2 can be.
VOID WriteBe32(UINT8 *Bytes, UINT32 Value) {
  Bytes[0] = UINT8(Value >> 24);
  Bytes[1] = UINT8(Value >> 16);
  Bytes[2] = UINT8(Value >> 8);
  Bytes[3] = UINT8(Value);
}

EFI_STATUS UsbClearEndpointHalt(USB_MASS_DEVICE *Device, UINT8 Endpoint) {
  EFI_USB_DEVICE_REQUEST Request = {};
  Request.RequestType = USB_REQ_TYPE_STANDARD | USB_TARGET_ENDPOINT;
  Request.Request = USB_REQ_CLEAR_FEATURE;
  Request.Value = USB_FEATURE_ENDPOINT_HALT;
  // The direction bit has to stay in the address, since an IN and an OUT endpoint may share the
  // same number.
  Request.Index = Endpoint;
  UINT32 UsbStatus = 0;
  return Device->UsbIo->UsbControlTransfer(Device->UsbIo, &Request, EfiUsbNoData, USB_MASS_TIMEOUT, nullptr, 0,
                                           &UsbStatus);
}

// The class's reset recovery: the device forgets the command in flight and both pipes start clean.
EFI_STATUS UsbBotResetRecovery(USB_MASS_DEVICE *Device) {
  // The order matters: the class reset goes first, then the halts on the IN and OUT pipes are
  // cleared. The first step that fails ends the sequence, leaving the later ones undone.
  EFI_USB_DEVICE_REQUEST Request = {};
  Request.RequestType = USB_REQ_TYPE_CLASS | USB_TARGET_INTERFACE;
  Request.Request = USB_BOT_RESET_REQUEST;
  Request.Index = Device->InterfaceNumber;
  UINT32 UsbStatus = 0;
  EFI_STATUS Status = Device->UsbIo->UsbControlTransfer(Device->UsbIo, &Request, EfiUsbNoData, USB_MASS_TIMEOUT,
                                                        nullptr, 0, &UsbStatus);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = UsbClearEndpointHalt(Device, Device->BulkIn);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return UsbClearEndpointHalt(Device, Device->BulkOut);
}

// A failed transfer that stalled is recovered by clearing the halt; anything else leaves the device in an unknown
// phase, so it gets the whole reset recovery.
EFI_STATUS UsbBotRecoverTransfer(USB_MASS_DEVICE *Device, UINT8 Endpoint, UINT32 UsbStatus) {
  // EFI_SUCCESS here does not mean that the data arrived, only that the pipe works again and the
  // caller can go on to read the status wrapper.
  if ((UsbStatus & EFI_USB_ERR_STALL) != 0 && !EFI_ERROR(UsbClearEndpointHalt(Device, Endpoint))) {
    return EFI_SUCCESS;
  }
  // The command is lost whether or not the reset works, so its result is dropped and the caller
  // gets EFI_DEVICE_ERROR either way.
  UsbBotResetRecovery(Device);
  return EFI_DEVICE_ERROR;
}

// Common exit for a command whose exchange can no longer be completed. It tries to bring the
// device back in step for the next command and reports this one as failed.
EFI_STATUS UsbBotFail(USB_MASS_DEVICE *Device) {
  UsbBotResetRecovery(Device);
  return EFI_DEVICE_ERROR;
}

// One command through CBW, data and CSW. EFI_SUCCESS means the device answered with a valid wrapper: *Failed tells
// whether the command failed (sense data is waiting), *Transferred how many data bytes it really moved.
EFI_STATUS UsbBotExecute(USB_MASS_DEVICE *Device, CONST UINT8 *Cdb, UINT8 CdbLength,
                         EFI_USB_DATA_DIRECTION Direction, VOID *Data, UINT32 DataLength, UINT32 *Transferred,
                         BOOLEAN *Failed) {
  *Transferred = 0;
  *Failed = FALSE;
  // Checked before the tag is raised or anything is sent, so a bad length leaves the device
  // undisturbed. The upper bound also keeps the copy below within Cbw.Cb.
  if (CdbLength == 0 || CdbLength > USB_BOT_MAX_CDB) {
    return EFI_INVALID_PARAMETER;
  }
  USB_BOT_CBW Cbw = {};
  Cbw.Signature = USB_BOT_CBW_SIGNATURE;
  // A new tag for each command lets the check below tell this command's status wrapper from a
  // leftover of an earlier one.
  Cbw.Tag = ++Device->Tag;
  // Zero for a command without data makes the code skip the data stage, and it also means that the
  // only residue accepted later is zero.
  Cbw.DataTransferLength = Direction == EfiUsbNoData ? 0 : DataLength;
  Cbw.Flags = Direction == EfiUsbDataIn ? USB_BOT_DIR_IN : 0;
  Cbw.Lun = Device->Lun;
  Cbw.CbLength = CdbLength;
  // The bytes after CdbLength stay zero from the initialisation of Cbw.
  CopyMem(Cbw.Cb, Cdb, CdbLength);

  // Length goes in as the size wanted and comes back as the size moved, so a short transfer shows
  // even when the status is good.
  UINTN Length = sizeof(Cbw);
  UINT32 UsbStatus = 0;
  EFI_STATUS Status =
      Device->UsbIo->UsbBulkTransfer(Device->UsbIo, Device->BulkOut, &Cbw, &Length, USB_MASS_TIMEOUT, &UsbStatus);
  if (EFI_ERROR(Status) || Length != sizeof(Cbw)) {
    // A refused command block means the device wants the reset recovery before it listens again.
    return UsbBotFail(Device);
  }

  UINTN Moved = 0;
  if (Cbw.DataTransferLength != 0) {
    UINT8 Endpoint = Direction == EfiUsbDataIn ? Device->BulkIn : Device->BulkOut;
    // Moved carries the request in and the bus count out. After a cleared stall the command is not
    // over: the device still owes its status wrapper, and the residue in it limits whatever count
    // was left here.
    Moved = DataLength;
    UsbStatus = 0;
    Status = Device->UsbIo->UsbBulkTransfer(Device->UsbIo, Endpoint, Data, &Moved, USB_MASS_TIMEOUT, &UsbStatus);
    if (EFI_ERROR(Status)) {
      Status = UsbBotRecoverTransfer(Device, Endpoint, UsbStatus);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    // More bytes than were asked for cannot belong to this command, so the count is not passed on
    // and the exchange is given up.
    if (Moved > DataLength) {
      return UsbBotFail(Device);
    }
  }

  USB_BOT_CSW Csw = {};
  for (UINTN Attempt = 0;; Attempt++) {
    // Set again on each attempt, because the transfer before may have overwritten it. There are at
    // most two attempts.
    Length = sizeof(Csw);
    UsbStatus = 0;
    Status = Device->UsbIo->UsbBulkTransfer(Device->UsbIo, Device->BulkIn, &Csw, &Length, USB_MASS_TIMEOUT,
                                            &UsbStatus);
    if (!EFI_ERROR(Status)) {
      break;
    }
    // A stalled status stage is retried once after clearing the halt, as the transport allows.
    if (Attempt != 0 || (UsbStatus & EFI_USB_ERR_STALL) == 0 ||
        EFI_ERROR(UsbClearEndpointHalt(Device, Device->BulkIn))) {
      return UsbBotFail(Device);
    }
  }
  // The wrapper must be whole, carry the right signature and answer this very tag. The residue
  // bound keeps the subtraction below from wrapping: a residue of 600 on a 512-byte command is
  // refused here.
  if (Length != sizeof(Csw) || Csw.Signature != USB_BOT_CSW_SIGNATURE || Csw.Tag != Cbw.Tag ||
      Csw.Status > USB_BOT_STATUS_PHASE || Csw.DataResidue > Cbw.DataTransferLength) {
    return UsbBotFail(Device);
  }
  // A phase error is the device saying that the two sides disagree about the stage they are in.
  // Sense data would not help, so this goes to reset recovery and is not reported through *Failed.
  if (Csw.Status == USB_BOT_STATUS_PHASE) {
    return UsbBotFail(Device);
  }
  // The residue is the device's count, the transfer length the bus's: only what both agree on was moved.
  UINTN Reported = Cbw.DataTransferLength - Csw.DataResidue;
  *Transferred = UINT32(Moved < Reported ? Moved : Reported);
  *Failed = Csw.Status == USB_BOT_STATUS_FAILED ? TRUE : FALSE;
  // With 4096 bytes requested and moved and a residue of 1024, *Transferred is 3072; with 512
  // moved and no residue it is 512.
  return EFI_SUCCESS;
}

// Turns fixed-format sense data into an EFI status. Every path returns an error, since the caller
// comes here only after a command failed.
EFI_STATUS UsbMassStatusFromSense(CONST UINT8 *Sense, UINT32 Length) {
  // At least 14 bytes are required, which covers the additional code at byte 12. The mask ignores
  // the top and bottom bits, so 0x70, 0x71, 0xF0 and 0xF1 pass while 0x72, a different layout,
  // does not.
  if (Length < 14 || (Sense[0] & 0x7E) != 0x70) {
    return EFI_DEVICE_ERROR;
  }
  UINT8 Key = Sense[2] & 0x0F;
  UINT8 Asc = Sense[12];
  switch (Key) {
  // The command failed although the device names no reason, so this must not become a success.
  case SCSI_SENSE_NO_SENSE:
    return EFI_DEVICE_ERROR;
  // Without a medium, waiting does not help; the other not-ready cases become EFI_NOT_READY, which
  // UsbMassProbeMedia tries again.
  case SCSI_SENSE_NOT_READY:
    return Asc == SCSI_ASC_NO_MEDIUM ? EFI_NO_MEDIA : EFI_NOT_READY;
  // The device announces a change such as an inserted medium or a reset. UsbMassProbeMedia retries
  // on the resulting EFI_MEDIA_CHANGED, while UsbMassReadWrite takes it as a reason to learn the
  // medium again.
  case SCSI_SENSE_UNIT_ATTENTION:
    return Asc == SCSI_ASC_NO_MEDIUM ? EFI_NO_MEDIA : EFI_MEDIA_CHANGED;
  case SCSI_SENSE_DATA_PROTECT:
    return EFI_WRITE_PROTECTED;
  default:
    return EFI_DEVICE_ERROR;
  }
}

// A SCSI command; a failed one is turned into a status through its sense data.
EFI_STATUS UsbMassCommand(USB_MASS_DEVICE *Device, CONST UINT8 *Cdb, UINT8 CdbLength,
                          EFI_USB_DATA_DIRECTION Direction, VOID *Data, UINT32 DataLength, UINT32 *Transferred) {
  BOOLEAN Failed = FALSE;
  EFI_STATUS Status = UsbBotExecute(Device, Cdb, CdbLength, Direction, Data, DataLength, Transferred, &Failed);
  // A transport error is returned as it is, because there is no valid answer that sense data could
  // explain.
  if (EFI_ERROR(Status) || !Failed) {
    return Status;
  }
  UINT8 SenseCdb[6] = {SCSI_OP_REQUEST_SENSE, 0, 0, 0, SCSI_SENSE_LENGTH, 0};
  UINT8 Sense[SCSI_SENSE_LENGTH] = {};
  UINT32 SenseLength = 0;
  // Sense data describes the command just before, so nothing may be sent in between. Calling
  // UsbBotExecute directly keeps a failing REQUEST SENSE from asking for sense in turn, and
  // SenseLength leaves the caller's *Transferred untouched.
  Status = UsbBotExecute(Device, SenseCdb, sizeof(SenseCdb), EfiUsbDataIn, Sense, sizeof(Sense), &SenseLength,
                         &Failed);
  if (EFI_ERROR(Status) || Failed) {
    return EFI_DEVICE_ERROR;
  }
  return UsbMassStatusFromSense(Sense, SenseLength);
}

// Reads what the medium looks like into Media; EFI_NO_MEDIA leaves the media record saying so.
EFI_STATUS UsbMassProbeMedia(USB_MASS_DEVICE *Device) {
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  // Reading the sense data normally clears a unit attention, so a freshly plugged device often
  // fails the first round and passes the second. Any other result ends the loop at once; after the
  // last attempt its status stands.
  for (UINTN Attempt = 0; Attempt < USB_MASS_READY_ATTEMPTS; Attempt++) {
    UINT8 Cdb[6] = {SCSI_OP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    UINT32 Transferred = 0;
    Status = UsbMassCommand(Device, Cdb, sizeof(Cdb), EfiUsbNoData, nullptr, 0, &Transferred);
    if (Status != EFI_MEDIA_CHANGED && Status != EFI_NOT_READY) {
      break;
    }
  }
  // BlockSize and MediaId are left alone here; a change of MediaId is the business of
  // UsbMassMediaChanged.
  if (Status == EFI_NO_MEDIA) {
    Device->Media.MediaPresent = FALSE;
    Device->Media.LastBlock = 0;
    return Status;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 Cdb[10] = {SCSI_OP_READ_CAPACITY10};
  UINT8 Capacity[SCSI_READ_CAPACITY10_LENGTH] = {};
  UINT32 Transferred = 0;
  Status = UsbMassCommand(Device, Cdb, sizeof(Cdb), EfiUsbDataIn, Capacity, sizeof(Capacity), &Transferred);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Transferred != sizeof(Capacity)) {
    return EFI_DEVICE_ERROR;
  }
  // The device gives the address of its last block, not a count: 2047 with 512-byte blocks means
  // 2048 blocks, or 1 MiB.
  UINT32 LastLba = ReadBe32(Capacity);
  UINT32 BlockSize = ReadBe32(Capacity + 4);
  // The upper bound guarantees that UsbMassReadWrite fits at least one block in a command; with
  // none its loop would never advance. The last test accepts powers of two only: 4096 & 4095 is 0,
  // but 520 & 519 is 512.
  if (BlockSize < 512 || BlockSize > USB_MASS_MAX_TRANSFER || (BlockSize & (BlockSize - 1)) != 0) {
    return EFI_DEVICE_ERROR;
  }
  if (LastLba == 0xFFFFFFFF) {
    // Beyond what a 32-bit block address reaches: READ(10) could not address it.
    return EFI_UNSUPPORTED;
  }
  // The write-protect switch; a device without a mode page is taken as writable.
  UINT8 ModeCdb[6] = {SCSI_OP_MODE_SENSE6, 0, 0x3F, 0, 4, 0};
  UINT8 Header[4] = {};
  BOOLEAN ReadOnly = FALSE;
  // A failure here does not fail the probe. The write-protect flag is the top bit of the third
  // header byte, hence the need for at least three bytes.
  if (!EFI_ERROR(UsbMassCommand(Device, ModeCdb, sizeof(ModeCdb), EfiUsbDataIn, Header, sizeof(Header),
                                &Transferred)) &&
      Transferred >= 3) {
    ReadOnly = (Header[2] & 0x80) != 0 ? TRUE : FALSE;
  }
  // The record is filled only after all the checks have passed, so a probe that fails midway does
  // not mix values of two media.
  Device->Media.MediaPresent = TRUE;
  Device->Media.BlockSize = BlockSize;
  Device->Media.LastBlock = LastLba;
  Device->Media.ReadOnly = ReadOnly;
  return EFI_SUCCESS;
}

// After the device reported a new or vanished medium: learn it again and tell the consumers of block I/O.
VOID UsbMassMediaChanged(USB_MASS_DEVICE *Device) {
  // The number changes before the probe, so requests that still carry the old one are refused even
  // if the new medium looks the same. It also rises when no medium is found.
  Device->Media.MediaId++;
  if (UsbMassProbeMedia(Device) != EFI_SUCCESS) {
    Device->Media.MediaPresent = FALSE;
  }
  // Done last, so whoever is notified by the reinstallation already sees the new media record. The
  // interface pointer itself stays the same.
  gBS->ReinstallProtocolInterface(Device->Controller, &gEfiBlockIoProtocolGuid, &Device->BlockIo,
                                  &Device->BlockIo);
}

// Shared body of block reads and writes. The medium is checked before the buffer and range, so a
// caller with outdated media data learns of the change first and not of a range error that follows
// from it.
EFI_STATUS UsbMassReadWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                            VOID *Buffer, BOOLEAN Write) {
  USB_MASS_DEVICE *Device = This == nullptr ? nullptr : UsbMassFromBlockIo(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BLOCK_IO_MEDIA *Media = &Device->Media;
  if (!Media->MediaPresent) {
    // A removable drive is asked again: a medium inserted since is announced as a change.
    if (!Media->RemovableMedia) {
      return EFI_NO_MEDIA;
    }
    EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
    UsbMassMediaChanged(Device);
    gBS->RestoreTPL(OldTpl);
    // Even when a medium is found, nothing is transferred: the caller has to take the new MediaId
    // and block size from the media record and ask again.
    return Media->MediaPresent ? EFI_MEDIA_CHANGED : EFI_NO_MEDIA;
  }
  if (MediaId != Media->MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (Write && Media->ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  // Tested before the size, so a null buffer is refused even for zero bytes.
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (BufferSize == 0) {
    return EFI_SUCCESS;
  }
  if (BufferSize % Media->BlockSize != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT64 Blocks = BufferSize / Media->BlockSize;
  // Written as a subtraction so that a huge Lba or size cannot overflow a sum. With LastBlock 2047
  // and Lba 2040, 8 blocks are accepted and 9 refused; the first test keeps the subtraction from
  // wrapping.
  if (Lba > Media->LastBlock || Blocks > Media->LastBlock - Lba + 1) {
    return EFI_INVALID_PARAMETER;
  }
  // Held over the whole loop, so that no callback at this level can start its own command between
  // the stages of this one.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EFI_SUCCESS;
  // 128 blocks of 512 bytes or 16 of 4096, which also fits the 16-bit count of the command.
  UINT32 PerCommand = USB_MASS_MAX_TRANSFER / Media->BlockSize;
  UINT8 *Cursor = static_cast<UINT8 *>(Buffer);
  while (Blocks != 0) {
    // A request for 300 blocks of 512 bytes goes out as 128, 128 and 44.
    UINT32 Count = Blocks < PerCommand ? UINT32(Blocks) : PerCommand;
    UINT32 Bytes = Count * Media->BlockSize;
    UINT8 Cdb[10] = {Write ? SCSI_OP_WRITE10 : SCSI_OP_READ10};
    // The address fills bytes 2 to 5 and the count bytes 7 and 8, both big-endian. The cast loses
    // nothing, because Lba was checked against a LastBlock that came from a 32-bit value.
    WriteBe32(Cdb + 2, UINT32(Lba));
    Cdb[7] = UINT8(Count >> 8);
    Cdb[8] = UINT8(Count);
    UINT32 Transferred = 0;
    Status = UsbMassCommand(Device, Cdb, sizeof(Cdb), Write ? EfiUsbDataOut : EfiUsbDataIn, Cursor, Bytes,
                            &Transferred);
    // A command the device calls good but that moved too little is still an error. Chunks finished
    // before it stay transferred, so a failed request may be partly done.
    if (!EFI_ERROR(Status) && Transferred != Bytes) {
      Status = EFI_DEVICE_ERROR;
    }
    if (EFI_ERROR(Status)) {
      break;
    }
    Lba += Count;
    Blocks -= Count;
    Cursor += Bytes;
  }
  // The caller still gets the original error, even if the probe finds a usable medium, since its
  // MediaId is now outdated.
  if (Status == EFI_MEDIA_CHANGED || Status == EFI_NO_MEDIA) {
    UsbMassMediaChanged(Device);
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

EFI_STATUS EFIAPI UsbMassReset(IN EFI_BLOCK_IO_PROTOCOL *This, IN BOOLEAN ExtendedVerification) {
  (VOID) ExtendedVerification;
  USB_MASS_DEVICE *Device = This == nullptr ? nullptr : UsbMassFromBlockIo(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  // Only the transport is reset: the medium is not probed again and MediaId stays valid.
  EFI_STATUS Status = UsbBotResetRecovery(Device);
  gBS->RestoreTPL(OldTpl);
  return EFI_ERROR(Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbMassReadBlocks(IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                    IN UINTN BufferSize, OUT VOID *Buffer) {
  return UsbMassReadWrite(This, MediaId, Lba, BufferSize, Buffer, FALSE);
}

EFI_STATUS EFIAPI UsbMassWriteBlocks(IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                     IN UINTN BufferSize, IN VOID *Buffer) {
  return UsbMassReadWrite(This, MediaId, Lba, BufferSize, Buffer, TRUE);
}

// The device model writes through, and real sticks commit before the status stage: nothing is held back here.
EFI_STATUS EFIAPI UsbMassFlushBlocks(IN EFI_BLOCK_IO_PROTOCOL *This) {
  USB_MASS_DEVICE *Device = This == nullptr ? nullptr : UsbMassFromBlockIo(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Device->Media.MediaPresent ? EFI_SUCCESS : EFI_NO_MEDIA;
}

// Tests class, subclass and protocol together, since the code here can only send SCSI commands
// over the Bulk-Only Transport. Used when a controller is offered and again when it is started.
BOOLEAN UsbMassInterfaceMatches(CONST EFI_USB_INTERFACE_DESCRIPTOR &Interface) {
  return Interface.InterfaceClass == USB_MASS_STORE_CLASS && Interface.InterfaceSubClass == USB_MASS_STORE_SCSI &&
         Interface.InterfaceProtocol == USB_MASS_STORE_BOT;
}

EFI_STATUS EFIAPI UsbMassSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                   IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  (VOID) RemainingDevicePath;
  EFI_USB_IO_PROTOCOL *UsbIo = nullptr;
  // Opening BY_DRIVER fails if a driver already holds the interface, and that status is passed on
  // unchanged.
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiUsbIoProtocolGuid, reinterpret_cast<VOID **>(&UsbIo),
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_USB_INTERFACE_DESCRIPTOR Interface = {};
  Status = UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface);
  if (!EFI_ERROR(Status) && !UsbMassInterfaceMatches(Interface)) {
    Status = EFI_UNSUPPORTED;
  }
  // The test must not keep the interface, or UsbMassStart could not open it BY_DRIVER itself.
  gBS->CloseProtocol(Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_ERROR(Status) ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// Endpoints, logical units and the first look at the medium.
EFI_STATUS UsbMassInitialize(USB_MASS_DEVICE *Device) {
  EFI_USB_IO_PROTOCOL *UsbIo = Device->UsbIo;
  EFI_USB_INTERFACE_DESCRIPTOR Interface = {};
  EFI_STATUS Status = UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface);
  if (EFI_ERROR(Status) || !UsbMassInterfaceMatches(Interface)) {
    return EFI_UNSUPPORTED;
  }
  // Needed before the first command, because the reset recovery addresses its class request to
  // this interface.
  Device->InterfaceNumber = Interface.InterfaceNumber;
  // The first bulk endpoint in each direction wins. A descriptor that cannot be read is skipped,
  // and the check after the loop catches a pipe that is missing as a result.
  for (UINT8 Index = 0; Index < Interface.NumEndpoints; Index++) {
    EFI_USB_ENDPOINT_DESCRIPTOR Endpoint = {};
    if (EFI_ERROR(UsbIo->UsbGetEndpointDescriptor(UsbIo, Index, &Endpoint)) ||
        (Endpoint.Attributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_BULK) {
      continue;
    }
    if ((Endpoint.EndpointAddress & USB_ENDPOINT_DIR_IN) != 0) {
      Device->BulkIn = Device->BulkIn == 0 ? Endpoint.EndpointAddress : Device->BulkIn;
    } else {
      Device->BulkOut = Device->BulkOut == 0 ? Endpoint.EndpointAddress : Device->BulkOut;
    }
  }
  if (Device->BulkIn == 0 || Device->BulkOut == 0) {
    return EFI_UNSUPPORTED;
  }

  // Get Max LUN: a device with one unit may stall it. Only unit 0 is published.
  EFI_USB_DEVICE_REQUEST Request = {};
  Request.RequestType = USB_ENDPOINT_DIR_IN | USB_REQ_TYPE_CLASS | USB_TARGET_INTERFACE;
  Request.Request = USB_BOT_GET_MAX_LUN_REQUEST;
  Request.Index = Device->InterfaceNumber;
  Request.Length = 1;
  UINT8 MaxLun = 0;
  UINT32 UsbStatus = 0;
  if (EFI_ERROR(UsbIo->UsbControlTransfer(UsbIo, &Request, EfiUsbDataIn, USB_MASS_TIMEOUT, &MaxLun, 1, &UsbStatus))) {
    // The stall sits on the default pipe and clears with the next setup packet; nothing to recover.
    MaxLun = 0;
  }
  Device->Lun = 0;

  // INQUIRY comes before any look at the medium because a drive answers it even when empty.
  UINT8 Cdb[6] = {SCSI_OP_INQUIRY, 0, 0, 0, SCSI_INQUIRY_LENGTH, 0};
  UINT8 Inquiry[SCSI_INQUIRY_LENGTH] = {};
  UINT32 Transferred = 0;
  Status = UsbMassCommand(Device, Cdb, sizeof(Cdb), EfiUsbDataIn, Inquiry, sizeof(Inquiry), &Transferred);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The standard data has the peripheral byte and the removable bit in its first two bytes; only a present
  // direct-access unit is a disk.
  if (Transferred < 2 || Inquiry[0] != 0x00) {
    return EFI_UNSUPPORTED;
  }
  Device->Media.RemovableMedia = (Inquiry[1] & 0x80) != 0 ? TRUE : FALSE;
  Device->Media.MediaId = 1;
  // A starting value that UsbMassProbeMedia replaces; a drive that starts empty shows 512 until a
  // medium is read.
  Device->Media.BlockSize = 512;
  Device->Media.IoAlign = 0;
  Device->Media.LogicalPartition = FALSE;
  Device->Media.WriteCaching = FALSE;
  Device->Media.LogicalBlocksPerPhysicalBlock = 1;
  Device->Media.OptimalTransferLengthGranularity = 0;
  Status = UsbMassProbeMedia(Device);
  // A removable drive without a medium is still a drive: the block I/O says so until one is inserted.
  if (Status == EFI_NO_MEDIA && Device->Media.RemovableMedia) {
    return EFI_SUCCESS;
  }
  return Status;
}

EFI_STATUS EFIAPI UsbMassStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                               IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  (VOID) RemainingDevicePath;
  EFI_USB_IO_PROTOCOL *UsbIo = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiUsbIoProtocolGuid, reinterpret_cast<VOID **>(&UsbIo),
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The zeroed memory is relied on: the endpoint search takes a zero address as not found, and the
  // tag counts up from zero.
  USB_MASS_DEVICE *Device = static_cast<USB_MASS_DEVICE *>(AllocateZeroPool(sizeof(USB_MASS_DEVICE)));
  if (Device == nullptr) {
    gBS->CloseProtocol(Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_OUT_OF_RESOURCES;
  }
  Device->Signature = USB_MASS_SIGNATURE;
  Device->UsbIo = UsbIo;
  Device->Controller = Controller;
  Device->BlockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  Device->BlockIo.Media = &Device->Media;
  Device->BlockIo.Reset = UsbMassReset;
  Device->BlockIo.ReadBlocks = UsbMassReadBlocks;
  Device->BlockIo.WriteBlocks = UsbMassWriteBlocks;
  Device->BlockIo.FlushBlocks = UsbMassFlushBlocks;

  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  // Runs before the protocol is installed, so no consumer sees a block device whose endpoints and
  // media record are not filled in.
  Status = UsbMassInitialize(Device);
  gBS->RestoreTPL(OldTpl);
  if (!EFI_ERROR(Status)) {
    // The handle passed in is not null, so BlockIo is added to the controller's own handle and no
    // new one is created.
    Status = gBS->InstallProtocolInterface(&Device->Controller, &gEfiBlockIoProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Device->BlockIo);
  }
  if (EFI_ERROR(Status)) {
    // Undoes the start for a failed initialisation or installation alike. The local Controller is
    // used for the close, as the record is gone by then.
    Device->Signature = 0;
    FreePool(Device);
    gBS->CloseProtocol(Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbMassStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                              IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer) {
  (VOID) NumberOfChildren;
  (VOID) ChildHandleBuffer;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  // The published BlockIo is the only way back to the record. GET_PROTOCOL takes no ownership, so
  // no matching close follows.
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo),
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_DEVICE_ERROR;
  }
  USB_MASS_DEVICE *Device = UsbMassFromBlockIo(BlockIo);
  if (Device == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  // Must succeed before anything is torn down: if a consumer will not let go, the error is
  // returned and the device keeps working.
  Status = gBS->UninstallProtocolInterface(Controller, &gEfiBlockIoProtocolGuid, &Device->BlockIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CloseProtocol(Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, Controller);
  // Cleared while the memory is still owned, after UsbIo has been given back.
  Device->Signature = 0;
  FreePool(Device);
  return EFI_SUCCESS;
}

// The one binding instance of the driver. A null DriverBindingHandle doubles as the mark that it
// is not installed, which both functions below test.
EFI_DRIVER_BINDING_PROTOCOL mUsbMassBinding = {UsbMassSupported, UsbMassStart, UsbMassStop, 0x10, nullptr,
                                               nullptr};

} // namespace

// Publishes the binding so that the firmware can offer controllers to it; no device is touched
// here. A second call gets EFI_ALREADY_STARTED.
EFI_STATUS UsbMassStorageDriverInstall(IN EFI_HANDLE ImageHandle) {
  if (gBS == nullptr || ImageHandle == nullptr) {
    return EFI_NOT_READY;
  }
  if (mUsbMassBinding.DriverBindingHandle != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  // A null handle asks the firmware to create a new one for the binding.
  EFI_HANDLE Handle = nullptr;
  mUsbMassBinding.ImageHandle = ImageHandle;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &mUsbMassBinding);
  if (EFI_ERROR(Status)) {
    mUsbMassBinding.ImageHandle = nullptr;
    return Status;
  }
  // Set only after the installation succeeded, so a failed attempt can be repeated.
  mUsbMassBinding.DriverBindingHandle = Handle;
  return EFI_SUCCESS;
}

// Takes the driver off its devices and then withdraws the binding. The order matters, because
// disconnecting reaches UsbMassStop through the binding.
EFI_STATUS UsbMassStorageDriverUninstall(VOID) {
  if (mUsbMassBinding.DriverBindingHandle == nullptr) {
    return EFI_NOT_STARTED;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiUsbIoProtocolGuid, nullptr, &Count, &Handles))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      // Every USB handle is tried, since no list of bound devices is kept. The results are not
      // looked at, so one refusal does not stop the rest.
      gBS->DisconnectController(Handles[Index], mUsbMassBinding.DriverBindingHandle, nullptr);
    }
    // LocateHandleBuffer allocates the array from pool and leaves freeing it to the caller.
    FreePool(Handles);
  }
  EFI_STATUS Status = gBS->UninstallProtocolInterface(mUsbMassBinding.DriverBindingHandle,
                                                      &gEfiDriverBindingProtocolGuid, &mUsbMassBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Cleared only after the binding is gone; on the error return above it still counts as installed
  // and the call can be repeated.
  mUsbMassBinding.DriverBindingHandle = nullptr;
  mUsbMassBinding.ImageHandle = nullptr;
  return EFI_SUCCESS;
}
