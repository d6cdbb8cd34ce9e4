// The USB mass-storage driver against a hostile device: the interface and endpoint descriptors, then whatever the
// device answers on every transfer (data and status stages, control requests) come from the input, record by
// record, with two helpers so that the search gets far: a record may ask for an honest answer (a disk of the
// input's capacity that does what the command says) or for a status wrapper made right for the command (tag,
// signature) with the input's residue and status. The device checks the driver's side of the transport: a
// command wrapper well formed for logical unit 0, a data stage in the direction and of the length the wrapper
// announced, and the reset recovery before the next command once a status stage could not be believed. After
// the driver is up, blocks are read and written at both ends of the medium, reset and flushed; a read that
// succeeds holds exactly what the device sent. Then the driver goes and everything with it.
//
// Input: interface class, subclass and protocol, number of endpoints, then (address, attributes) per endpoint (at
// most four), the honest disk's last block (4 bytes LE) and block-size shift (1, 9 to 12), then records
// [flags][length][bytes], one per transfer. Flags bits 0-1: 0 the transfer succeeds, 1 it stalls, 2 it times
// out, 3 it succeeds with fewer bytes than asked for; bit 2: a status stage made right (residue from bytes[0..3],
// status bytes[4]); bit 3: an honest answer; otherwise the bytes are the data.
#include "FuzzCore.h"

#include "StorageUsbMassStorage.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/BlockIo.h>
#include <Uefi/Protocol/UsbIo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxTransfers = 256;

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

UINT32 Be32(const UINT8 *Bytes) { return (UINT32(Bytes[0]) << 24) | (Bytes[1] << 16) | (Bytes[2] << 8) | Bytes[3]; }
VOID PutBe32(UINT8 *Bytes, UINT32 Value) {
  Bytes[0] = UINT8(Value >> 24), Bytes[1] = UINT8(Value >> 16), Bytes[2] = UINT8(Value >> 8), Bytes[3] = UINT8(Value);
}

struct DEVICE {
  EFI_USB_IO_PROTOCOL UsbIo; // first: the driver's pointer is the record's
  EFI_USB_INTERFACE_DESCRIPTOR Interface = {};
  EFI_USB_ENDPOINT_DESCRIPTOR Endpoints[4] = {};
  UINT32 LastBlock = 0;
  UINT32 BlockSize = 512;
  FuzzCore::READER *Script = nullptr;
  size_t Transfers = 0;
  // The transport as the device sees it.
  bool HaveCommand = false;
  USB_BOT_CBW Command = {};
  bool DataDone = false;
  bool NeedsReset = false;
  UINT32 LastTag = 0;
  // What the last data stage of a READ(10) delivered.
  std::vector<UINT8> LastRead;
};

DEVICE *DeviceOf(EFI_USB_IO_PROTOCOL *This) { return reinterpret_cast<DEVICE *>(This); }

struct REPLY {
  UINT8 Flags = 0;
  const UINT8 *Bytes = nullptr;
  size_t Length = 0;
  bool Present = false;
};

// The next scripted answer; none once the script is over (the device is gone).
REPLY NextReply(DEVICE *Device) {
  REPLY Reply;
  if (Device->Transfers++ >= kMaxTransfers || Device->Script->Left() < 2) {
    return Reply;
  }
  Reply.Present = true;
  Reply.Flags = Device->Script->Byte();
  Reply.Length = Device->Script->Byte();
  Reply.Bytes = Device->Script->Take(Reply.Length);
  return Reply;
}

// Fails the transfer the way the reply says; TRUE when it did.
bool Failed(const REPLY &Reply, UINT32 *Status, EFI_STATUS *Result) {
  if (!Reply.Present) {
    *Status = EFI_USB_ERR_TIMEOUT;
    *Result = EFI_DEVICE_ERROR;
    return true;
  }
  switch (Reply.Flags & 3) {
  case 1:
    *Status = EFI_USB_ERR_STALL;
    *Result = EFI_DEVICE_ERROR;
    return true;
  case 2:
    *Status = EFI_USB_ERR_TIMEOUT;
    *Result = EFI_TIMEOUT;
    return true;
  default:
    *Status = EFI_USB_NOERROR;
    return false;
  }
}

// What an honest disk returns for the command's data stage.
std::vector<UINT8> HonestData(DEVICE *Device, UINTN Length) {
  std::vector<UINT8> Data(Length, 0);
  const UINT8 *Cb = Device->Command.Cb;
  switch (Cb[0]) {
  case SCSI_OP_INQUIRY:
    if (Length >= 2) {
      Data[1] = 0x80; // removable
    }
    break;
  case SCSI_OP_READ_CAPACITY10:
    if (Length >= 8) {
      PutBe32(Data.data(), Device->LastBlock);
      PutBe32(Data.data() + 4, Device->BlockSize);
    }
    break;
  case SCSI_OP_REQUEST_SENSE:
    if (Length >= 14) {
      Data[0] = 0x70;
      Data[2] = SCSI_SENSE_ILLEGAL_REQUEST;
      Data[12] = SCSI_ASC_INVALID_FIELD;
    }
    break;
  case SCSI_OP_READ10:
    for (UINTN Index = 0; Index < Length; Index++) {
      Data[Index] = UINT8(Be32(Cb + 2) * 7 + Index);
    }
    break;
  default:
    break;
  }
  return Data;
}

EFI_STATUS EFIAPI ControlTransfer(IN EFI_USB_IO_PROTOCOL *This, IN EFI_USB_DEVICE_REQUEST *Request,
                                  IN EFI_USB_DATA_DIRECTION Direction, IN UINT32 Timeout, IN OUT VOID *Data OPTIONAL,
                                  IN UINTN DataLength OPTIONAL, OUT UINT32 *Status) {
  DEVICE *Device = DeviceOf(This);
  if (Request == nullptr || Status == nullptr || (DataLength != 0 && Data == nullptr) ||
      (Direction == EfiUsbNoData && DataLength != 0)) {
    Fail("a control transfer that is not well formed");
  }
  if (Request->Request == USB_BOT_RESET_REQUEST && (Request->RequestType & 0x60) == USB_REQ_TYPE_CLASS) {
    // The recovery has begun: the device forgets the command in flight.
    Device->NeedsReset = false;
    Device->HaveCommand = false;
  }
  REPLY Reply = NextReply(Device);
  EFI_STATUS Result = EFI_SUCCESS;
  if (Failed(Reply, Status, &Result)) {
    return Result;
  }
  if (Direction == EfiUsbDataIn && DataLength != 0) {
    std::memset(Data, 0, DataLength);
    if ((Reply.Flags & 0x08) == 0 && Reply.Length != 0) {
      std::memcpy(Data, Reply.Bytes, Reply.Length < DataLength ? Reply.Length : DataLength);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BulkTransfer(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 Endpoint, IN OUT VOID *Data,
                               IN OUT UINTN *DataLength, IN UINTN Timeout, OUT UINT32 *Status) {
  DEVICE *Device = DeviceOf(This);
  if (Data == nullptr || DataLength == nullptr || Status == nullptr) {
    Fail("a bulk transfer that is not well formed");
  }
  bool In = (Endpoint & USB_ENDPOINT_DIR_IN) != 0;
  bool Known = false;
  for (UINT8 Index = 0; Index < Device->Interface.NumEndpoints && Index < 4; Index++) {
    Known = Known || (Device->Endpoints[Index].EndpointAddress == Endpoint &&
                      (Device->Endpoints[Index].Attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_BULK);
  }
  if (!Known) {
    Fail("a bulk transfer on an endpoint the interface does not have");
  }
  UINTN Asked = *DataLength;
  bool IsCommand = !In && !Device->HaveCommand;
  bool IsStatus = In && Device->HaveCommand && (Device->DataDone || Device->Command.DataTransferLength == 0);
  if (IsCommand) {
    if (Asked != sizeof(USB_BOT_CBW)) {
      Fail("a command wrapper of the wrong size");
    }
    if (Device->NeedsReset) {
      Fail("a command after a status stage that could not be believed, with no reset recovery");
    }
    USB_BOT_CBW Cbw;
    std::memcpy(&Cbw, Data, sizeof(Cbw));
    if (Cbw.Signature != USB_BOT_CBW_SIGNATURE || Cbw.Lun != 0 || Cbw.CbLength == 0 || Cbw.CbLength > 16 ||
        (Cbw.Flags & 0x7F) != 0) {
      Fail("a command wrapper that is not well formed");
    }
    if (Cbw.Tag == Device->LastTag) {
      Fail("two commands with one tag");
    }
    Device->LastTag = Cbw.Tag;
  } else if (!IsStatus) {
    // The data stage: the direction and the length the wrapper announced.
    if (!Device->HaveCommand || Device->Command.DataTransferLength == 0 ||
        In != ((Device->Command.Flags & USB_BOT_DIR_IN) != 0) || Asked != Device->Command.DataTransferLength) {
      Fail("a data stage that is not the one the command announced");
    }
  } else if (Asked < sizeof(USB_BOT_CSW)) {
    Fail("a status stage too short for its wrapper");
  }
  REPLY Reply = NextReply(Device);
  EFI_STATUS Result = EFI_SUCCESS;
  if (Failed(Reply, Status, &Result)) {
    *DataLength = 0;
    if (IsCommand) {
      Device->HaveCommand = false;
    } else if (!IsStatus) {
      Device->DataDone = true;
    }
    return Result;
  }
  UINTN Moved = Asked;
  if ((Reply.Flags & 3) == 3) {
    Moved = Reply.Length < Asked ? Reply.Length : Asked;
  }
  if (IsCommand) {
    std::memcpy(&Device->Command, Data, sizeof(USB_BOT_CBW));
    Device->HaveCommand = true;
    Device->DataDone = false;
  } else if (!IsStatus) {
    if (In) {
      std::vector<UINT8> Answer = (Reply.Flags & 0x08) != 0
                                      ? HonestData(Device, Asked)
                                      : std::vector<UINT8>(Reply.Bytes, Reply.Bytes + Reply.Length);
      Answer.resize(Asked, 0);
      std::memcpy(Data, Answer.data(), Moved);
      if (Device->Command.Cb[0] == SCSI_OP_READ10) {
        Device->LastRead.assign(Answer.begin(), Answer.begin() + static_cast<long>(Moved));
      }
    }
    Device->DataDone = true;
  } else {
    USB_BOT_CSW Csw = {};
    if ((Reply.Flags & 0x0C) != 0) {
      Csw.Signature = USB_BOT_CSW_SIGNATURE;
      Csw.Tag = Device->Command.Tag;
      if ((Reply.Flags & 0x04) != 0) {
        Csw.DataResidue = Reply.Length >= 4 ? (Reply.Bytes[0] | (Reply.Bytes[1] << 8) | (Reply.Bytes[2] << 16) |
                                               (UINT32(Reply.Bytes[3]) << 24))
                                            : 0;
        Csw.Status = Reply.Length >= 5 ? Reply.Bytes[4] : USB_BOT_STATUS_PASSED;
      }
    } else if (Reply.Length != 0) {
      std::memcpy(&Csw, Reply.Bytes, Reply.Length < sizeof(Csw) ? Reply.Length : sizeof(Csw));
    }
    std::memcpy(Data, &Csw, Moved < sizeof(Csw) ? Moved : sizeof(Csw));
    if (Moved != sizeof(Csw) || Csw.Signature != USB_BOT_CSW_SIGNATURE || Csw.Tag != Device->Command.Tag ||
        Csw.Status >= USB_BOT_STATUS_PHASE || Csw.DataResidue > Device->Command.DataTransferLength) {
      Device->NeedsReset = true;
    }
    Device->HaveCommand = false;
  }
  *DataLength = Moved;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Unused() { Fail("a USB I/O member the driver has no use for"); }

EFI_STATUS EFIAPI GetInterface(IN EFI_USB_IO_PROTOCOL *This, OUT EFI_USB_INTERFACE_DESCRIPTOR *Descriptor) {
  *Descriptor = DeviceOf(This)->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetEndpoint(IN EFI_USB_IO_PROTOCOL *This, IN UINT8 Index,
                              OUT EFI_USB_ENDPOINT_DESCRIPTOR *Descriptor) {
  DEVICE *Device = DeviceOf(This);
  if (Index >= Device->Interface.NumEndpoints || Index >= 4) {
    return EFI_NOT_FOUND;
  }
  *Descriptor = Device->Endpoints[Index];
  return EFI_SUCCESS;
}

template <typename T> T UnusedAs() { return reinterpret_cast<T>(reinterpret_cast<void (*)()>(Unused)); }

void Exercise(EFI_BLOCK_IO_PROTOCOL *BlockIo, DEVICE &Device) {
  EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  if (Media->MediaPresent && (Media->BlockSize < 512 || Media->BlockSize > 65536 ||
                              (Media->BlockSize & (Media->BlockSize - 1)) != 0 || Media->LastBlock == 0xFFFFFFFF)) {
    Fail("a medium the driver should not have believed");
  }
  UINT32 BlockSize = Media->BlockSize != 0 ? Media->BlockSize : 512;
  std::vector<UINT8> Block(BlockSize);
  const EFI_LBA Ends[] = {0, Media->LastBlock};
  for (EFI_LBA Lba : Ends) {
    Device.LastRead.clear();
    EFI_STATUS Status = BlockIo->ReadBlocks(BlockIo, Media->MediaId, Lba, Block.size(), Block.data());
    if (Status == EFI_SUCCESS && (Device.LastRead.size() != Block.size() ||
                                  std::memcmp(Device.LastRead.data(), Block.data(), Block.size()) != 0)) {
      Fail("a read that succeeded with bytes the device did not send");
    }
    BlockIo->WriteBlocks(BlockIo, Media->MediaId, Lba, Block.size(), Block.data());
  }
  // Past the end, and a partial block, are refused before the device hears of them.
  size_t Before = Device.Transfers;
  if (Media->MediaPresent &&
      (BlockIo->ReadBlocks(BlockIo, Media->MediaId, Media->LastBlock + 1, Block.size(), Block.data()) == EFI_SUCCESS ||
       BlockIo->ReadBlocks(BlockIo, Media->MediaId, 0, Block.size() - 1, Block.data()) == EFI_SUCCESS ||
       Device.Transfers != Before)) {
    Fail("a read outside the medium went to the device");
  }
  BlockIo->Reset(BlockIo, FALSE);
  BlockIo->FlushBlocks(BlockIo);
  BlockIo->ReadBlocks(BlockIo, Media->MediaId, 0, Block.size(), Block.data());
}

void Run(const uint8_t *Data, size_t Size) {
  FuzzCore::READER In{Data, Size};
  DEVICE Device;
  Device.UsbIo = {ControlTransfer,
                  BulkTransfer,
                  UnusedAs<EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER>(),
                  UnusedAs<EFI_USB_IO_SYNC_INTERRUPT_TRANSFER>(),
                  UnusedAs<EFI_USB_IO_ISOCHRONOUS_TRANSFER>(),
                  UnusedAs<EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER>(),
                  UnusedAs<EFI_USB_IO_GET_DEVICE_DESCRIPTOR>(),
                  UnusedAs<EFI_USB_IO_GET_CONFIG_DESCRIPTOR>(),
                  GetInterface,
                  GetEndpoint,
                  UnusedAs<EFI_USB_IO_GET_STRING_DESCRIPTOR>(),
                  UnusedAs<EFI_USB_IO_GET_SUPPORTED_LANGUAGE>(),
                  UnusedAs<EFI_USB_IO_PORT_RESET>()};
  Device.Interface.Length = sizeof(EFI_USB_INTERFACE_DESCRIPTOR);
  Device.Interface.DescriptorType = 4;
  Device.Interface.InterfaceClass = In.Byte();
  Device.Interface.InterfaceSubClass = In.Byte();
  Device.Interface.InterfaceProtocol = In.Byte();
  Device.Interface.NumEndpoints = In.Byte();
  for (UINT8 Index = 0; Index < Device.Interface.NumEndpoints && Index < 4; Index++) {
    Device.Endpoints[Index].Length = sizeof(EFI_USB_ENDPOINT_DESCRIPTOR);
    Device.Endpoints[Index].DescriptorType = 5;
    Device.Endpoints[Index].EndpointAddress = In.Byte();
    Device.Endpoints[Index].Attributes = In.Byte();
    Device.Endpoints[Index].MaxPacketSize = 512;
  }
  Device.LastBlock = In.U16() | (UINT32(In.U16()) << 16);
  Device.BlockSize = 1u << (9 + In.Byte() % 4);
  Device.Script = &In;

  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(gBS->InstallProtocolInterface(&Handle, &gEfiUsbIoProtocolGuid, EFI_NATIVE_INTERFACE, &Device.UsbIo))) {
    Fail("no handle for the device");
  }
  gBS->ConnectController(Handle, nullptr, nullptr, FALSE);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo)))) {
    Exercise(BlockIo, Device);
  }
  if (EFI_ERROR(gBS->DisconnectController(Handle, nullptr, nullptr)) ||
      !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo))) ||
      EFI_ERROR(gBS->UninstallProtocolInterface(Handle, &gEfiUsbIoProtocolGuid, &Device.UsbIo))) {
    Fail("the driver did not let go of the device");
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  if (EFI_ERROR(UsbMassStorageDriverInstall(CoreFirmwareImageHandle()))) {
    Fail("the mass-storage driver did not install");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > 16384) {
    return 0;
  }
  FuzzCore::RunBalanced(Run, Data, Size, "the USB mass-storage driver");
  return 0;
}
