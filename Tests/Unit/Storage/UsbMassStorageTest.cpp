// The USB mass-storage driver: block I/O over the simulated device, and over a scripted device that sits between
// the driver and the simulated one and damages chosen answers of one command.
#include "UsbTestImage.h"

#include <CoreFixture.h>
#include <HostedUsb.h>
#include <StorageUsbMassStorage.h>

#include <Library/DevicePathLib.h>
#include <Uefi/Protocol/BlockIo.h>
#include <Uefi/Protocol/DevicePath.h>

#include <algorithm>
#include <cstring>

namespace {

// A fault acts at one stage of a command. FaultCbwStall acts on the command block, FaultShortData
// and FaultRewrite on the data, FaultShortResidue on both data and wrapper, and the FaultCsw
// values and FaultFailed on the status stage. FaultInterface touches no command at all, only the
// interface descriptor.
enum SCRIPTED_FAULT {
  FaultNone,
  FaultCswSignature,
  FaultCswTag,
  FaultCswResidue,    // more residue than the command asked for
  FaultCswPhase,
  FaultCswStatus,     // a status the transport does not define
  FaultCswShort,      // a 12-byte status wrapper
  FaultCswStallOnce,  // the status stage stalls once
  FaultCbwStall,      // the command block is refused
  FaultShortData,     // half the data, the wrapper says all of it
  FaultShortResidue,  // half the data, and a residue that says so
  FaultFailed,        // the command fails; the sense key is SenseKey (0: whatever the device says)
  FaultRewrite,       // data byte Offset becomes Value
  FaultInterface,     // the interface claims the UAS protocol
};

// Interposes on the simulated device's USB I/O.
struct SCRIPTED_USB {
  EFI_USB_IO_PROTOCOL Io; // first: the protocol pointer is the record
  EFI_USB_IO_PROTOCOL *Inner = nullptr;
  SCRIPTED_FAULT Fault = FaultNone;
  // Compared with the first byte of the command block, and only while Armed is set.
  UINT8 TriggerOp = SCSI_OP_READ10;
  // A zero SenseKey turns the sense rewrite off, so SenseAsc has no effect on its own.
  UINT8 SenseKey = 0, SenseAsc = 0;
  // Counted from the start of each data transfer, not of the whole command. An offset at or past
  // the returned length changes nothing.
  UINTN Offset = 0;
  UINT8 Value = 0;
  // One shot: the first matching command block clears it, so a retry or a later command of the
  // same kind runs undamaged unless the test arms it again.
  bool Armed = false;
  bool Active = false;  // the command the fault applies to is in flight
  // Carries FaultFailed over to the next command: set with the failed wrapper, used up by the data
  // of the following REQUEST SENSE.
  bool RewriteSense = false;
  UINT8 LastOp = 0;
  // The byte count the command block announced, from which the two residue faults compute their
  // values.
  UINT32 LastLength = 0;
  std::vector<UINT8> ClassRequests;
};

// The cast works only while Io is the first member and This is the address of that member, as
// installed by AddScripted.
SCRIPTED_USB *Scripted(EFI_USB_IO_PROTOCOL *This) { return reinterpret_cast<SCRIPTED_USB *>(This); }

EFI_STATUS EFIAPI ScriptedControl(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_REQUEST *Request,
                                  EFI_USB_DATA_DIRECTION Direction, UINT32 Timeout, VOID *Data, UINTN DataLength,
                                  UINT32 *Status) {
  SCRIPTED_USB *Usb = Scripted(This);
  // Bits 5 and 6 of the request type select standard, class or vendor. The request is noted before
  // it is forwarded, so it counts even if the simulated device then fails it.
  if (Request != nullptr && (Request->RequestType & 0x60) == USB_REQ_TYPE_CLASS) {
    Usb->ClassRequests.push_back(Request->Request);
  }
  // The inner protocol gets its own pointer as This, not ours, because its functions look for
  // their own record there. The other forwarding functions do the same.
  return Usb->Inner->UsbControlTransfer(Usb->Inner, Request, Direction, Timeout, Data, DataLength, Status);
}

// Reports a stall without calling the simulated device, which therefore knows nothing of it. A
// refused command block is never executed, and a status wrapper held back this way is still
// waiting when the driver asks again.
EFI_STATUS StallWithout(UINTN *DataLength, UINT32 *Status) {
  *DataLength = 0;
  *Status = EFI_USB_ERR_STALL;
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI ScriptedBulk(EFI_USB_IO_PROTOCOL *This, UINT8 Endpoint, VOID *Data, UINTN *DataLength,
                               UINTN Timeout, UINT32 *Status) {
  SCRIPTED_USB *Usb = Scripted(This);
  UINT8 *Bytes = static_cast<UINT8 *>(Data);
  // An outgoing transfer of exactly the command block's size is taken for one. Block data cannot
  // be confused with it, since its length is a multiple of the block size.
  if ((Endpoint & USB_ENDPOINT_DIR_IN) == 0 && *DataLength == sizeof(USB_BOT_CBW)) {
    USB_BOT_CBW Cbw;
    std::memcpy(&Cbw, Data, sizeof(Cbw));
    Usb->LastOp = Cbw.Cb[0];
    Usb->LastLength = Cbw.DataTransferLength;
    if (Usb->Armed && Usb->LastOp == Usb->TriggerOp) {
      // Disarming and activating happen together: from here the fault belongs to this command and
      // stays with it through the data stage until its status wrapper.
      Usb->Armed = false;
      Usb->Active = true;
      if (Usb->Fault == FaultCbwStall) {
        // A refused command has no status stage that would clear Active, so it is cleared here;
        // otherwise the fault would stay active into the commands that follow.
        Usb->Active = false;
        return StallWithout(DataLength, Status);
      }
    }
    return Usb->Inner->UsbBulkTransfer(Usb->Inner, Endpoint, Data, DataLength, Timeout, Status);
  }
  // Worked out before forwarding, because the inner transfer overwrites *DataLength with the count
  // it moved. Data reads are told apart by their requested length alone, so one asking for exactly
  // 13 bytes would pass for a status stage.
  bool StatusStage = (Endpoint & USB_ENDPOINT_DIR_IN) != 0 && *DataLength == sizeof(USB_BOT_CSW);
  // Has to come before the inner call: once the simulated device has handed over its wrapper, a
  // second attempt would find none.
  if (Usb->Active && StatusStage && Usb->Fault == FaultCswStallOnce) {
    Usb->Active = false;
    return StallWithout(DataLength, Status);
  }
  EFI_STATUS Result = Usb->Inner->UsbBulkTransfer(Usb->Inner, Endpoint, Data, DataLength, Timeout, Status);
  // Damage is applied only to successful incoming transfers; written data and the device's own
  // errors pass unchanged.
  if (EFI_ERROR(Result) || (Endpoint & USB_ENDPOINT_DIR_IN) == 0) {
    return Result;
  }
  // Stands before the Active test because REQUEST SENSE is a command of its own, sent after the
  // failed one has already cleared Active. In fixed-format sense data byte 2 holds the key and
  // byte 12 the additional code, hence the minimum of 13 bytes.
  if (Usb->RewriteSense && Usb->LastOp == SCSI_OP_REQUEST_SENSE && !StatusStage && *DataLength >= 13) {
    Usb->RewriteSense = false;
    Bytes[2] = Usb->SenseKey;
    Bytes[12] = Usb->SenseAsc;
  }
  if (!Usb->Active) {
    return Result;
  }
  // Active stays set after the data stage, since the wrapper of the same command may need changing
  // too. For the short-data faults the buffer is filled completely and only the reported length is
  // halved: a read of 3 blocks moves 1536 bytes and reports 768.
  if (!StatusStage) {
    if (Usb->Fault == FaultShortData || Usb->Fault == FaultShortResidue) {
      *DataLength /= 2;
    } else if (Usb->Fault == FaultRewrite && Usb->Offset < *DataLength) {
      Bytes[Usb->Offset] = Usb->Value;
    }
    return Result;
  }
  // The first wrapper that arrives ends the fault, whichever kind it is. The simulated device has
  // finished the command by now, so only the driver's view of the outcome is changed.
  Usb->Active = false;
  USB_BOT_CSW Csw;
  std::memcpy(&Csw, Data, sizeof(Csw));
  switch (Usb->Fault) {
  case FaultCswSignature:
    // Flipping one bit makes the signature differ from whatever the device sent.
    Csw.Signature ^= 0x100;
    break;
  case FaultCswTag:
    Csw.Tag += 1;
    break;
  case FaultCswResidue:
    // For a read of 3 blocks this claims 1537 bytes left over out of 1536.
    Csw.DataResidue = Usb->LastLength + 1;
    break;
  case FaultCswPhase:
    Csw.Status = USB_BOT_STATUS_PHASE;
    break;
  case FaultCswStatus:
    // Bulk-only transport defines 0 for passed, 1 for failed and 2 for phase error.
    Csw.Status = 3;
    break;
  // The wrapper's contents stay correct; only the reported length drops from 13 to 12.
  case FaultCswShort:
    *DataLength = sizeof(Csw) - 1;
    break;
  case FaultShortResidue:
    // Agrees with the halved data length: 1536 requested, 768 reported, residue 768.
    Csw.DataResidue = Usb->LastLength / 2;
    break;
  case FaultFailed:
    Csw.Status = USB_BOT_STATUS_FAILED;
    // With a sense key of 0 the driver reads the device's real sense data, and the device itself
    // saw nothing go wrong.
    Usb->RewriteSense = Usb->SenseKey != 0;
    break;
  // FaultShortData and FaultRewrite end here: their damage is in the data, and the wrapper goes
  // through as the device sent it.
  default:
    break;
  }
  std::memcpy(Data, &Csw, sizeof(Csw));
  return Result;
}

EFI_STATUS EFIAPI ScriptedGetInterface(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *Descriptor) {
  SCRIPTED_USB *Usb = Scripted(This);
  EFI_STATUS Status = Usb->Inner->UsbGetInterfaceDescriptor(Usb->Inner, Descriptor);
  // Looks at Fault alone and not at Armed, so every read of the descriptor gives the same answer
  // for as long as the fault is set.
  if (!EFI_ERROR(Status) && Usb->Fault == FaultInterface) {
    Descriptor->InterfaceProtocol = 0x62;
  }
  return Status;
}

// The members the driver has no reason to change the answers of.
EFI_STATUS EFIAPI ScriptedAsyncInterrupt(EFI_USB_IO_PROTOCOL *This, UINT8 Endpoint, BOOLEAN New, UINTN Interval,
                                         UINTN Length, EFI_ASYNC_USB_TRANSFER_CALLBACK Callback, VOID *Context) {
  SCRIPTED_USB *Usb = Scripted(This);
  return Usb->Inner->UsbAsyncInterruptTransfer(Usb->Inner, Endpoint, New, Interval, Length, Callback, Context);
}
EFI_STATUS EFIAPI ScriptedSyncInterrupt(EFI_USB_IO_PROTOCOL *This, UINT8 Endpoint, VOID *Data, UINTN *Length,
                                        UINTN Timeout, UINT32 *Status) {
  SCRIPTED_USB *Usb = Scripted(This);
  return Usb->Inner->UsbSyncInterruptTransfer(Usb->Inner, Endpoint, Data, Length, Timeout, Status);
}
EFI_STATUS EFIAPI ScriptedIsochronous(EFI_USB_IO_PROTOCOL *This, UINT8 Endpoint, VOID *Data, UINTN Length,
                                      UINT32 *Status) {
  SCRIPTED_USB *Usb = Scripted(This);
  return Usb->Inner->UsbIsochronousTransfer(Usb->Inner, Endpoint, Data, Length, Status);
}
EFI_STATUS EFIAPI ScriptedAsyncIsochronous(EFI_USB_IO_PROTOCOL *This, UINT8 Endpoint, VOID *Data, UINTN Length,
                                           EFI_ASYNC_USB_TRANSFER_CALLBACK Callback, VOID *Context) {
  SCRIPTED_USB *Usb = Scripted(This);
  return Usb->Inner->UsbAsyncIsochronousTransfer(Usb->Inner, Endpoint, Data, Length, Callback, Context);
}
EFI_STATUS EFIAPI ScriptedGetDevice(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Descriptor) {
  SCRIPTED_USB *Usb = Scripted(This);
  return Usb->Inner->UsbGetDeviceDescriptor(Usb->Inner, Descriptor);
}
EFI_STATUS EFIAPI ScriptedGetConfig(EFI_USB_IO_PROTOCOL *This, EFI_USB_CONFIG_DESCRIPTOR *Descriptor) {
  SCRIPTED_USB *Usb = Scripted(This);
  return Usb->Inner->UsbGetConfigDescriptor(Usb->Inner, Descriptor);
}
EFI_STATUS EFIAPI ScriptedGetEndpoint(EFI_USB_IO_PROTOCOL *This, UINT8 Index, EFI_USB_ENDPOINT_DESCRIPTOR *Descriptor) {
  SCRIPTED_USB *Usb = Scripted(This);
  return Usb->Inner->UsbGetEndpointDescriptor(Usb->Inner, Index, Descriptor);
}
EFI_STATUS EFIAPI ScriptedGetString(EFI_USB_IO_PROTOCOL *This, UINT16 LangId, UINT8 StringId, CHAR16 **String) {
  SCRIPTED_USB *Usb = Scripted(This);
  return Usb->Inner->UsbGetStringDescriptor(Usb->Inner, LangId, StringId, String);
}
EFI_STATUS EFIAPI ScriptedGetLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **Table, UINT16 *Size) {
  SCRIPTED_USB *Usb = Scripted(This);
  return Usb->Inner->UsbGetSupportedLanguages(Usb->Inner, Table, Size);
}
EFI_STATUS EFIAPI ScriptedPortReset(EFI_USB_IO_PROTOCOL *This) {
  SCRIPTED_USB *Usb = Scripted(This);
  return Usb->Inner->UsbPortReset(Usb->Inner);
}

#pragma pack(push, 1)
// Device path nodes follow one another without gaps, and a walker finds the next one by adding the
// Length of the current one. Padding between the members would break that walk.
struct SCRIPTED_DEVICE_PATH {
  VENDOR_DEVICE_PATH Vendor;
  USB_CLASS_DEVICE_PATH Class;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// Tests either add a plain simulated disk or call AddScripted, which puts the scripted record in
// between. The scripted device's protocol structures are members of the fixture, because the
// handle database keeps pointers to them until RemoveScripted uninstalls them.
class UsbMassStorageTest : public CoreFixture {
protected:
  void TearDown() override {
    // Does nothing if the test has already removed its device, and cleans up after one that
    // stopped at a failed assertion.
    RemoveScripted();
    HostedUsbDiskRemoveAll();
    CoreFixture::TearDown();
  }

  // The scripted device on a handle of its own, connected, with the driver installed.
  void AddScripted(const USB_TEST_IMAGE &Image, SCRIPTED_FAULT StartFault = FaultNone, UINT8 TriggerOp = 0,
                   UINTN Offset = 0, UINT8 Value = 0) {
    HOSTED_USB_DISK_SPEC Spec;
    Spec.File = Image.Path;
    std::string Error;
    Inner = HostedUsbDeviceCreate(Spec, &Error);
    // A failed assertion here leaves only this helper, not the test. Handle then stays null, so
    // callers check the block I/O pointer themselves before using it.
    ASSERT_NE(Inner, nullptr) << Error;
    // Clears the fault, the sense values and the recorded requests of an earlier device. Sense
    // values must therefore be set after AddScripted, not before.
    Usb = SCRIPTED_USB();
    // Filled by position, so the order has to follow the members of EFI_USB_IO_PROTOCOL.
    Usb.Io = {ScriptedControl,     ScriptedBulk,      ScriptedAsyncInterrupt, ScriptedSyncInterrupt,
              ScriptedIsochronous, ScriptedAsyncIsochronous, ScriptedGetDevice, ScriptedGetConfig,
              ScriptedGetInterface, ScriptedGetEndpoint, ScriptedGetString, ScriptedGetLanguages,
              ScriptedPortReset};
    Usb.Inner = HostedUsbDeviceIo(Inner);
    Usb.Fault = StartFault;
    // Armed before the driver is connected, so a starting fault hits the commands the driver sends
    // while it learns about the device.
    Usb.Armed = StartFault != FaultNone;
    Usb.TriggerOp = TriggerOp;
    Usb.Offset = Offset;
    Usb.Value = Value;
    // The length is stored as two bytes, low byte first. A high byte of 0 is enough because each
    // of these nodes is shorter than 256 bytes.
    Path.Vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}};
    Path.Vendor.Guid = {0x6A4C2E11, 0x0B3D, 0x4C71, {0x9E, 0x20, 0x51, 0x7A, 0x33, 0xC8, 0x14, 0x02}};
    Path.Class.Header = {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {sizeof(USB_CLASS_DEVICE_PATH), 0}};
    Path.Class.VendorId = 0x1209;
    Path.Class.ProductId = 0x7501;
    // The path names the bulk-only protocol in every case; FaultInterface changes the descriptor
    // but not this node.
    Path.Class.DeviceClass = USB_MASS_STORE_CLASS;
    Path.Class.DeviceSubClass = USB_MASS_STORE_SCSI;
    Path.Class.DeviceProtocol = USB_MASS_STORE_BOT;
    Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};
    EFI_STATUS Status = UsbMassStorageDriverInstall(FirmwareImage);
    // Tests that add several devices in a loop come here again with the driver already installed.
    ASSERT_TRUE(Status == EFI_SUCCESS || Status == EFI_ALREADY_STARTED);
    // Handle is null on entry, which asks for a new handle. The addresses of Path and Usb.Io are
    // what the uninstall must later name again.
    ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, &Path,
                                                    &gEfiUsbIoProtocolGuid, &Usb.Io, nullptr),
              EFI_SUCCESS);
    // The result is not checked, because no driver binding is the expected outcome for some of the
    // damaged devices.
    Bs->ConnectController(Handle, nullptr, nullptr, TRUE);
  }

  void RemoveScripted() {
    if (Handle != nullptr) {
      // The driver is stopped first, while the USB I/O it uses still works; the protocols go next,
      // and the simulated device behind them is destroyed last.
      Bs->DisconnectController(Handle, nullptr, nullptr);
      EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Handle, &gEfiDevicePathProtocolGuid, &Path,
                                                        &gEfiUsbIoProtocolGuid, &Usb.Io, nullptr),
                EFI_SUCCESS);
      // Null marks that nothing is installed. It makes a second call harmless and lets the next
      // AddScripted get a fresh handle.
      Handle = nullptr;
    }
    if (Inner != nullptr) {
      HostedUsbDeviceDestroy(Inner);
      Inner = nullptr;
    }
  }

  // Returns null when the handle has no block I/O, which is how tests see that the driver did not
  // bind.
  EFI_BLOCK_IO_PROTOCOL *BlockIoOf(EFI_HANDLE Controller) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Controller, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo)))) {
      return nullptr;
    }
    return BlockIo;
  }

  bool UsbIoOpenedByDriver(EFI_HANDLE Controller) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    if (EFI_ERROR(Bs->OpenProtocolInformation(Controller, &gEfiUsbIoProtocolGuid, &Entries, &Count))) {
      return false;
    }
    bool ByDriver = false;
    for (UINTN Index = 0; Index < Count; Index++) {
      // Opens by HandleProtocol, such as those the tests make, carry other attributes and do not
      // count.
      ByDriver = ByDriver || (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    }
    // OpenProtocolInformation allocates the list and leaves freeing it to the caller.
    Bs->FreePool(Entries);
    return ByDriver;
  }

  // Looks for the bulk-only reset in particular, so other class requests the driver may send are
  // not mistaken for recovery.
  bool SawReset() const {
    return std::find(Usb.ClassRequests.begin(), Usb.ClassRequests.end(), USB_BOT_RESET_REQUEST) !=
           Usb.ClassRequests.end();
  }

  HOSTED_USB_DEVICE *Inner = nullptr;
  SCRIPTED_USB Usb;
  SCRIPTED_DEVICE_PATH Path = {};
  EFI_HANDLE Handle = nullptr;
};

TEST_F(UsbMassStorageTest, BlockIoReadsAndWritesTheImageAcrossSeveralCommands) {
  // 300 blocks and a tail that is no block: the read below needs three READ(10) commands.
  USB_TEST_IMAGE Image(300, 100);
  EFI_HANDLE Disk = nullptr;
  std::string Error;
  ASSERT_EQ(HostedUsbDiskAdd(Image.Path, &Disk, &Error), EFI_SUCCESS) << Error;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(Disk);
  ASSERT_NE(BlockIo, nullptr);
  EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  EXPECT_EQ(BlockIo->Revision, EFI_BLOCK_IO_PROTOCOL_REVISION3);
  EXPECT_EQ(Media->BlockSize, 512u);
  // The 100 bytes after block 299 do not fill a block and are not counted.
  EXPECT_EQ(Media->LastBlock, 299u);
  EXPECT_TRUE(Media->MediaPresent);
  EXPECT_TRUE(Media->RemovableMedia);
  EXPECT_FALSE(Media->LogicalPartition);
  EXPECT_FALSE(Media->ReadOnly);

  // Covers blocks 10 to 299, so the range starts away from zero and ends exactly on the last
  // block.
  std::vector<UINT8> Buffer(290 * 512);
  ASSERT_EQ(BlockIo->ReadBlocks(BlockIo, Media->MediaId, 10, Buffer.size(), Buffer.data()), EFI_SUCCESS);
  EXPECT_TRUE(Buffer == Image.Blocks(10, 290));
  std::vector<UINT8> Last(512);
  ASSERT_EQ(BlockIo->ReadBlocks(BlockIo, Media->MediaId, 299, Last.size(), Last.data()), EFI_SUCCESS);
  EXPECT_TRUE(Last == Image.Blocks(299, 1));

  std::vector<UINT8> Fresh(140 * 512);
  for (UINTN Index = 0; Index < Fresh.size(); Index++) {
    Fresh[Index] = UINT8(0xA5 ^ Index);
  }
  ASSERT_EQ(BlockIo->WriteBlocks(BlockIo, Media->MediaId, 150, Fresh.size(), Fresh.data()), EFI_SUCCESS);
  EXPECT_EQ(BlockIo->FlushBlocks(BlockIo), EFI_SUCCESS);
  // The whole file is compared, including the tail, so a write that strays outside blocks 150 to
  // 289 shows up as well.
  std::vector<UINT8> Expected = Image.Bytes;
  std::copy(Fresh.begin(), Fresh.end(), Expected.begin() + 150 * 512);
  EXPECT_TRUE(Image.OnDisk() == Expected);
  std::vector<UINT8> Back(Fresh.size());
  ASSERT_EQ(BlockIo->ReadBlocks(BlockIo, Media->MediaId, 150, Back.size(), Back.data()), EFI_SUCCESS);
  EXPECT_TRUE(Back == Fresh);
  EXPECT_EQ(BlockIo->Reset(BlockIo, FALSE), EFI_SUCCESS);
  // Block 0 lies outside the range written above and still holds its original bytes.
  ASSERT_EQ(BlockIo->ReadBlocks(BlockIo, Media->MediaId, 0, Last.size(), Last.data()), EFI_SUCCESS);
  EXPECT_TRUE(Last == Image.Blocks(0, 1));

  // Taking the device away takes the block I/O with it.
  EXPECT_EQ(HostedUsbDiskRemove(Disk), EFI_SUCCESS);
}

TEST_F(UsbMassStorageTest, PartitionsOfTheUsbDiskBecomeChildrenBelowItsPath) {
  USB_TEST_IMAGE Image(256);
  // One primary partition, blocks 64 to 191, in a hand-written master boot record.
  std::vector<UINT8> Mbr(512, 0);
  // The partition table starts at byte 446. In an entry, byte 4 is the type, bytes 8 to 11 the
  // first block and bytes 12 to 15 the block count, both low byte first; 64 and 128 each fit in
  // the lowest byte.
  UINT8 *Entry = &Mbr[446];
  Entry[4] = 0x83;
  Entry[8] = 64;
  Entry[12] = 128;
  // The disk signature, low byte first: 0x12345678.
  Mbr[440] = 0x78, Mbr[441] = 0x56, Mbr[442] = 0x34, Mbr[443] = 0x12;
  Mbr[510] = 0x55, Mbr[511] = 0xAA;
  {
    // Opened for reading and writing so that the rest of the image is kept. The inner scope closes
    // the stream, and so flushes it, before the disk is added.
    std::fstream File(Image.Path, std::ios::binary | std::ios::in | std::ios::out);
    File.write(reinterpret_cast<const char *>(Mbr.data()), std::streamsize(Mbr.size()));
  }
  std::copy(Mbr.begin(), Mbr.end(), Image.Bytes.begin());
  EFI_HANDLE Disk = nullptr;
  ASSERT_EQ(HostedUsbDiskAdd(Image.Path + ",serial=PART1,wwid", &Disk, nullptr), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *DiskPath = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Disk, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DiskPath)), EFI_SUCCESS);
  // Without its end node the disk's path is a plain prefix that can be compared with the start of
  // a child's path.
  UINTN DiskPathSize = GetDevicePathSize(DiskPath) - sizeof(EFI_DEVICE_PATH_PROTOCOL);

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
  EFI_BLOCK_IO_PROTOCOL *Partition = nullptr;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    // The size test comes before the comparison so that memcmp does not run past the end of a
    // shorter path.
    if (Handles[Index] == Disk ||
        EFI_ERROR(Bs->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path))) ||
        GetDevicePathSize(Path) <= DiskPathSize || std::memcmp(Path, DiskPath, DiskPathSize) != 0) {
      continue;
    }
    EFI_DEVICE_PATH_PROTOCOL *Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<UINT8 *>(Path) + DiskPathSize);
    EXPECT_EQ(DevicePathType(Node), MEDIA_DEVICE_PATH);
    EXPECT_EQ(DevicePathSubType(Node), MEDIA_HARDDRIVE_DP);
    Partition = BlockIoOf(Handles[Index]);
  }
  // Freed before the assertion below, which may leave the test.
  Bs->FreePool(Handles);
  ASSERT_NE(Partition, nullptr);
  EXPECT_TRUE(Partition->Media->LogicalPartition);
  EXPECT_EQ(Partition->Media->LastBlock, 127u);
  std::vector<UINT8> Buffer(2 * 512);
  // Block 3 of the partition is block 67 of the disk.
  ASSERT_EQ(Partition->ReadBlocks(Partition, Partition->Media->MediaId, 3, Buffer.size(), Buffer.data()),
            EFI_SUCCESS);
  EXPECT_TRUE(Buffer == Image.Blocks(64 + 3, 2));
}

TEST_F(UsbMassStorageTest, BlockIoRefusesBadRequestsWithoutTouchingTheBuffer) {
  USB_TEST_IMAGE Image(64);
  EFI_HANDLE Disk = nullptr;
  ASSERT_EQ(HostedUsbDiskAdd(Image.Path, &Disk, nullptr), EFI_SUCCESS);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(Disk);
  ASSERT_NE(BlockIo, nullptr);
  UINT32 MediaId = BlockIo->Media->MediaId;
  // The image has blocks 0 to 63. Five blocks from 60 would end at 64, one too far. The huge
  // address wraps to 0 when 1 is added, so a check on the plain sum would let it through. 700
  // bytes is no multiple of 512. A length of zero succeeds without moving anything.
  struct CASE {
    const char *Name;
    UINT32 MediaId;
    EFI_LBA Lba;
    UINTN Size;
    bool NullBuffer;
    EFI_STATUS Read, Write;
  } Cases[] = {
      {"other medium", MediaId + 1, 0, 512, false, EFI_MEDIA_CHANGED, EFI_MEDIA_CHANGED},
      {"past the last block", MediaId, 64, 512, false, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"runs over the end", MediaId, 60, 5 * 512, false, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"huge block address", MediaId, ~0ull, 512, false, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"partial block", MediaId, 0, 700, false, EFI_BAD_BUFFER_SIZE, EFI_BAD_BUFFER_SIZE},
      {"no buffer", MediaId, 0, 512, true, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"nothing to do", MediaId, 63, 0, false, EFI_SUCCESS, EFI_SUCCESS},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // As large as the biggest case, so even a request wrongly carried out stays inside the buffer
    // and shows as changed fill bytes.
    std::vector<UINT8> Buffer(5 * 512, 0xCC);
    VOID *Pointer = Case.NullBuffer ? nullptr : Buffer.data();
    EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, Case.MediaId, Case.Lba, Case.Size, Pointer), Case.Read);
    EXPECT_TRUE(Buffer == std::vector<UINT8>(5 * 512, 0xCC));
    EXPECT_EQ(BlockIo->WriteBlocks(BlockIo, Case.MediaId, Case.Lba, Case.Size, Pointer), Case.Write);
  }
  EXPECT_TRUE(Image.OnDisk() == Image.Bytes);
}

TEST_F(UsbMassStorageTest, DamagedAnswersFailTheReadAndTheDeviceRecovers) {
  // A bad wrapper or a refused command block means the two sides no longer agree, and the driver
  // must run the class reset. Short data or a failed command comes with a well-formed wrapper, so
  // no reset is expected, and for a failed command the sense data picks the status. A single stall
  // of the status stage is retried and the read succeeds.
  struct CASE {
    const char *Name;
    SCRIPTED_FAULT Fault;
    UINT8 SenseKey, SenseAsc;
    EFI_STATUS Expected;
    bool Reset;       // the class reset recovery ran
    bool MediaChange; // the media record was renewed
  } Cases[] = {
      {"wrapper signature", FaultCswSignature, 0, 0, EFI_DEVICE_ERROR, true, false},
      {"wrapper tag", FaultCswTag, 0, 0, EFI_DEVICE_ERROR, true, false},
      {"residue beyond the request", FaultCswResidue, 0, 0, EFI_DEVICE_ERROR, true, false},
      {"phase error", FaultCswPhase, 0, 0, EFI_DEVICE_ERROR, true, false},
      {"undefined status", FaultCswStatus, 0, 0, EFI_DEVICE_ERROR, true, false},
      {"short wrapper", FaultCswShort, 0, 0, EFI_DEVICE_ERROR, true, false},
      {"command block refused", FaultCbwStall, 0, 0, EFI_DEVICE_ERROR, true, false},
      {"short data, no residue", FaultShortData, 0, 0, EFI_DEVICE_ERROR, false, false},
      {"short data with residue", FaultShortResidue, 0, 0, EFI_DEVICE_ERROR, false, false},
      {"failed without sense", FaultFailed, 0, 0, EFI_DEVICE_ERROR, false, false},
      {"medium error", FaultFailed, SCSI_SENSE_MEDIUM_ERROR, 0x11, EFI_DEVICE_ERROR, false, false},
      {"medium changed", FaultFailed, SCSI_SENSE_UNIT_ATTENTION, SCSI_ASC_MEDIUM_CHANGED, EFI_MEDIA_CHANGED, false,
       true},
      {"medium removed", FaultFailed, SCSI_SENSE_NOT_READY, SCSI_ASC_NO_MEDIUM, EFI_NO_MEDIA, false, true},
      {"status stage stalls once", FaultCswStallOnce, 0, 0, EFI_SUCCESS, false, false},
  };
  USB_TEST_IMAGE Image(64);
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Connected without a fault, so the driver learns the medium normally and the damage set below
    // meets only the read.
    AddScripted(Image);
    EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(Handle);
    ASSERT_NE(BlockIo, nullptr);
    UINT32 MediaId = BlockIo->Media->MediaId;
    Usb.Fault = Case.Fault;
    Usb.SenseKey = Case.SenseKey;
    Usb.SenseAsc = Case.SenseAsc;
    Usb.TriggerOp = SCSI_OP_READ10;
    Usb.Armed = true;
    // Drops class requests from the driver's start, so SawReset speaks only for the read below.
    Usb.ClassRequests.clear();
    std::vector<UINT8> Buffer(3 * 512);
    EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, MediaId, 5, Buffer.size(), Buffer.data()), Case.Expected);
    if (Case.Expected == EFI_SUCCESS) {
      EXPECT_TRUE(Buffer == Image.Blocks(5, 3));
    }
    EXPECT_EQ(SawReset(), Case.Reset);
    EXPECT_EQ(BlockIo->Media->MediaId != MediaId, Case.MediaChange);
    // The device answers the next read correctly: nothing was left half-done on either side.
    BlockIo = BlockIoOf(Handle);
    ASSERT_NE(BlockIo, nullptr);
    // Holds after the removed-medium case too: the fault was used up by one command, and the
    // simulated device had its medium all along.
    EXPECT_TRUE(BlockIo->Media->MediaPresent);
    std::fill(Buffer.begin(), Buffer.end(), 0);
    // The media ID is read again because a renewed medium would refuse the old one with
    // EFI_MEDIA_CHANGED.
    EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 7, Buffer.size(), Buffer.data()), EFI_SUCCESS);
    EXPECT_TRUE(Buffer == Image.Blocks(7, 3));
    RemoveScripted();
  }
}

TEST_F(UsbMassStorageTest, WriteProtectionFromTheModePageOrTheSenseData) {
  USB_TEST_IMAGE Image(16);
  std::vector<UINT8> Fresh(512, 0x3C);
  // The mode header's write-protect bit: the medium is read-only and no write reaches the device.
  AddScripted(Image, FaultRewrite, SCSI_OP_MODE_SENSE6, 2, 0x80);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(Handle);
  ASSERT_NE(BlockIo, nullptr);
  // Byte 2 of the six-byte command's mode header is the device-specific parameter, and its top
  // bit, 0x80, is write protection.
  EXPECT_TRUE(BlockIo->Media->ReadOnly);
  EXPECT_EQ(BlockIo->WriteBlocks(BlockIo, BlockIo->Media->MediaId, 1, Fresh.size(), Fresh.data()),
            EFI_WRITE_PROTECTED);
  RemoveScripted();

  // A switch moved after the medium was learned: the device refuses the write with data-protect sense.
  AddScripted(Image);
  BlockIo = BlockIoOf(Handle);
  ASSERT_NE(BlockIo, nullptr);
  // The medium is known as writable here, so the refusal below can only come from the sense data,
  // not from the ReadOnly flag.
  EXPECT_FALSE(BlockIo->Media->ReadOnly);
  Usb.Fault = FaultFailed;
  Usb.TriggerOp = SCSI_OP_WRITE10;
  Usb.SenseKey = SCSI_SENSE_DATA_PROTECT;
  Usb.SenseAsc = SCSI_ASC_WRITE_PROTECTED;
  Usb.Armed = true;
  EXPECT_EQ(BlockIo->WriteBlocks(BlockIo, BlockIo->Media->MediaId, 1, Fresh.size(), Fresh.data()),
            EFI_WRITE_PROTECTED);
  // Through the simulated device the data did land, but the driver reported the device's refusal; the next write
  // goes through as usual.
  EXPECT_EQ(BlockIo->WriteBlocks(BlockIo, BlockIo->Media->MediaId, 2, Fresh.size(), Fresh.data()), EFI_SUCCESS);
  EXPECT_TRUE(Image.OnDisk() != Image.Bytes);
}

TEST_F(UsbMassStorageTest, RemovableDriveWithoutMediumIsADiskUntilOneArrives) {
  USB_TEST_IMAGE Image(16);
  AddScripted(Image, FaultFailed, SCSI_OP_TEST_UNIT_READY);
  // AddScripted has already connected the driver once, with a sense key of 0, because it resets
  // the whole record.
  Usb.SenseKey = SCSI_SENSE_NOT_READY;
  Usb.SenseAsc = SCSI_ASC_NO_MEDIUM;
  // The sense rewrite has to be set before the driver starts: connect again with it in place.
  Bs->DisconnectController(Handle, nullptr, nullptr);
  // The first matching command clears Armed, so it is set again for the second start.
  Usb.Armed = true;
  Bs->ConnectController(Handle, nullptr, nullptr, TRUE);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(Handle);
  ASSERT_NE(BlockIo, nullptr);
  EXPECT_FALSE(BlockIo->Media->MediaPresent);
  UINT32 MediaId = BlockIo->Media->MediaId;
  std::vector<UINT8> Buffer(512);
  // The medium is there now: the first read reports the change, the next one reads.
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, MediaId, 0, Buffer.size(), Buffer.data()), EFI_MEDIA_CHANGED);
  EXPECT_TRUE(BlockIo->Media->MediaPresent);
  // The new ID makes requests that still carry the old one fail, so a caller cannot mistake the
  // new medium for the previous state.
  EXPECT_NE(BlockIo->Media->MediaId, MediaId);
  EXPECT_EQ(BlockIo->Media->LastBlock, 15u);
  ASSERT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, Buffer.size(), Buffer.data()), EFI_SUCCESS);
  EXPECT_TRUE(Buffer == Image.Blocks(0, 1));
}

TEST_F(UsbMassStorageTest, DevicesThatAreNoUsableDiskGetNoBlockIo) {
  // Byte 0 of the inquiry data holds the device type, and 0x05 is an optical drive. The capacity
  // answer is 8 bytes with the block size in bytes 4 to 7, high byte first: 512 is 00 00 02 00, so
  // clearing byte 6 gives 0 and setting byte 7 to 1 gives 513. The short answer reports only 4 of
  // the 8 bytes.
  struct CASE {
    const char *Name;
    SCRIPTED_FAULT Fault;
    UINT8 Op;
    UINTN Offset;
    UINT8 Value;
  } Cases[] = {
      {"other interface protocol", FaultInterface, 0, 0, 0},
      {"inquiry: not a direct-access unit", FaultRewrite, SCSI_OP_INQUIRY, 0, 0x05},
      {"inquiry: wrapper tag", FaultCswTag, SCSI_OP_INQUIRY, 0, 0},
      {"capacity: short", FaultShortData, SCSI_OP_READ_CAPACITY10, 0, 0},
      {"capacity: block size 0", FaultRewrite, SCSI_OP_READ_CAPACITY10, 6, 0x00},
      {"capacity: odd block size", FaultRewrite, SCSI_OP_READ_CAPACITY10, 7, 0x01},
      {"capacity: phase error", FaultCswPhase, SCSI_OP_READ_CAPACITY10, 0, 0},
      {"unit ready: failed without sense", FaultFailed, SCSI_OP_TEST_UNIT_READY, 0, 0},
  };
  USB_TEST_IMAGE Image(16);
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    AddScripted(Image, Case.Fault, Case.Op, Case.Offset, Case.Value);
    EXPECT_EQ(BlockIoOf(Handle), nullptr);
    // A driver that declines the device must also let go of its USB I/O, or no other driver could
    // open it.
    EXPECT_FALSE(UsbIoOpenedByDriver(Handle));
    RemoveScripted();
  }
  // The same device without damage is a disk.
  AddScripted(Image);
  // Shows that the refusals above come from the damage and not from the scripted device itself.
  EXPECT_NE(BlockIoOf(Handle), nullptr);
  EXPECT_TRUE(UsbIoOpenedByDriver(Handle));
}

} // namespace
