// The hosted board's simulated USB mass-storage device, driven by hand through its USB I/O protocol: descriptors,
// class requests, the transport's stages and the SCSI target, and the --usb-disk option.
#include "UsbTestImage.h"

#include <CoreFixture.h>
#include <HostedUsb.h>
#include <StorageUsbMassStorage.h>

#include <Library/DevicePathLib.h>
#include <Uefi/Protocol/BlockIo.h>
#include <Uefi/Protocol/DevicePath.h>

#include <cstring>

namespace {

// Bit 7 of an endpoint address gives the direction, set for device to host: endpoint 1 in,
// endpoint 2 out.
constexpr UINT8 BULK_IN = 0x81, BULK_OUT = 0x02;

// Plays the host's side of the Bulk-Only transport against one simulated device. A command goes
// out with SendCbw, its data stage follows if the host expects data, and ReadCsw fetches the
// outcome. A pipe that stalled has to be freed with ClearHalt before the next step. The core is
// started first and stopped last, since the protocols and handles live in it.
class UsbDeviceTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    HOSTED_USB_DISK_SPEC Spec;
    Spec.File = Image.Path;
    Spec.Serial = "SER-42";
    std::string Error;
    Device = HostedUsbDeviceCreate(Spec, &Error);
    ASSERT_NE(Device, nullptr) << Error;
    Io = HostedUsbDeviceIo(Device);
  }
  void TearDown() override {
    HostedUsbDeviceDestroy(Device);
    // For the disks a test added through HostedUsbDiskAdd; they have to go while the core that
    // holds their handles is still up.
    HostedUsbDiskRemoveAll();
    CoreFixture::TearDown();
  }

  // Success means only that the device took the wrapper; how the command went is in the status
  // wrapper. Length is what the host expects to move and may differ on purpose from what Cdb asks
  // for.
  EFI_STATUS SendCbw(UINT8 Flags, UINT32 Length, std::vector<UINT8> Cdb, UINT32 Tag = 7) {
    USB_BOT_CBW Cbw = {};
    Cbw.Signature = USB_BOT_CBW_SIGNATURE;
    Cbw.Tag = Tag;
    Cbw.DataTransferLength = Length;
    Cbw.Flags = Flags;
    Cbw.CbLength = UINT8(Cdb.size());
    // The wrapper has room for a command of at most 16 bytes. Bytes that Cdb does not fill stay
    // zero.
    std::memcpy(Cbw.Cb, Cdb.data(), Cdb.size());
    UINTN Size = sizeof(Cbw);
    UINT32 Status = 0;
    return Io->UsbBulkTransfer(Io, BULK_OUT, &Cbw, &Size, 1000, &Status);
  }
  EFI_STATUS BulkIn(std::vector<UINT8> *Data, UINTN Size, UINT32 *UsbStatus) {
    Data->assign(Size, 0);
    EFI_STATUS Status = Io->UsbBulkTransfer(Io, BULK_IN, Data->data(), &Size, 1000, UsbStatus);
    // The transfer sets Size to the number of bytes moved, so afterwards Data->size() tells the
    // caller how much came.
    Data->resize(Size);
    return Status;
  }
  // The status wrapper; fails the test when none comes.
  USB_BOT_CSW ReadCsw() {
    std::vector<UINT8> Bytes;
    UINT32 UsbStatus = 0;
    // If no full wrapper comes the caller gets zeros. Zero is also the code for a passed command,
    // so it is the EXPECTs here that fail the test.
    USB_BOT_CSW Csw = {};
    EXPECT_EQ(BulkIn(&Bytes, sizeof(Csw), &UsbStatus), EFI_SUCCESS);
    EXPECT_EQ(Bytes.size(), sizeof(Csw));
    if (Bytes.size() == sizeof(Csw)) {
      std::memcpy(&Csw, Bytes.data(), sizeof(Csw));
    }
    return Csw;
  }
  EFI_STATUS Control(UINT8 RequestType, UINT8 Request, UINT16 Value, UINT16 Index, std::vector<UINT8> *Data,
                     UINT32 *UsbStatus) {
    EFI_USB_DEVICE_REQUEST Setup = {RequestType, Request, Value, Index, UINT16(Data ? Data->size() : 0)};
    // Without a buffer there is no data stage; otherwise bit 7 of the request type decides. 0x80
    // with 64 bytes is a read of up to 64, 0x21 with null moves nothing.
    EFI_USB_DATA_DIRECTION Direction =
        Data == nullptr ? EfiUsbNoData : (RequestType & 0x80) != 0 ? EfiUsbDataIn : EfiUsbDataOut;
    // The number of bytes received is not reported back, so Data keeps its full size and callers
    // take lengths from the descriptor itself.
    return Io->UsbControlTransfer(Io, &Setup, Direction, 1000, Data ? Data->data() : nullptr,
                                  Data ? Data->size() : 0, UsbStatus);
  }
  EFI_STATUS ClearHalt(UINT8 Endpoint) {
    UINT32 UsbStatus = 0;
    // The halt belongs to one endpoint, named in the index field by its full address with the
    // direction bit.
    return Control(USB_TARGET_ENDPOINT, USB_REQ_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_HALT, Endpoint, nullptr,
                   &UsbStatus);
  }

  // 32 blocks make 31 the last valid one; the tests read block 32 to go past the end.
  USB_TEST_IMAGE Image{32};
  HOSTED_USB_DEVICE *Device = nullptr;
  EFI_USB_IO_PROTOCOL *Io = nullptr;
};

TEST_F(UsbDeviceTest, DescriptorsDescribeABulkOnlyMassStorageInterface) {
  EFI_USB_DEVICE_DESCRIPTOR DeviceDescriptor = {};
  ASSERT_EQ(Io->UsbGetDeviceDescriptor(Io, &DeviceDescriptor), EFI_SUCCESS);
  // These are the IDs a device gets when its spec names none; the option parser test expects the
  // same two.
  EXPECT_EQ(DeviceDescriptor.IdVendor, 0x1209);
  EXPECT_EQ(DeviceDescriptor.IdProduct, 0x7501);
  EXPECT_EQ(DeviceDescriptor.NumConfigurations, 1);
  EFI_USB_INTERFACE_DESCRIPTOR Interface = {};
  ASSERT_EQ(Io->UsbGetInterfaceDescriptor(Io, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface.InterfaceClass, USB_MASS_STORE_CLASS);
  EXPECT_EQ(Interface.InterfaceSubClass, USB_MASS_STORE_SCSI);
  EXPECT_EQ(Interface.InterfaceProtocol, USB_MASS_STORE_BOT);
  ASSERT_EQ(Interface.NumEndpoints, 2);
  EFI_USB_ENDPOINT_DESCRIPTOR Endpoint = {};
  ASSERT_EQ(Io->UsbGetEndpointDescriptor(Io, 0, &Endpoint), EFI_SUCCESS);
  EXPECT_EQ(Endpoint.EndpointAddress, BULK_IN);
  EXPECT_EQ(Endpoint.Attributes & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_BULK);
  ASSERT_EQ(Io->UsbGetEndpointDescriptor(Io, 1, &Endpoint), EFI_SUCCESS);
  EXPECT_EQ(Endpoint.EndpointAddress, BULK_OUT);
  EXPECT_EQ(Io->UsbGetEndpointDescriptor(Io, 2, &Endpoint), EFI_NOT_FOUND);
  EXPECT_EQ(Io->UsbGetEndpointDescriptor(Io, 0, nullptr), EFI_INVALID_PARAMETER);

  UINT16 *Languages = nullptr;
  UINT16 TableSize = 0;
  ASSERT_EQ(Io->UsbGetSupportedLanguages(Io, &Languages, &TableSize), EFI_SUCCESS);
  // The size is in bytes: one language ID of two bytes.
  ASSERT_EQ(TableSize, 2);
  EXPECT_EQ(Languages[0], 0x0409);
  CHAR16 *Serial = nullptr;
  ASSERT_EQ(Io->UsbGetStringDescriptor(Io, 0x0409, DeviceDescriptor.StrSerialNumber, &Serial), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Serial), u"SER-42");
  // The string is a pool buffer that passes to the caller.
  Bs->FreePool(Serial);
  // First a language that is not in the table, then a string index the device does not have.
  EXPECT_EQ(Io->UsbGetStringDescriptor(Io, 0x0407, DeviceDescriptor.StrSerialNumber, &Serial), EFI_NOT_FOUND);
  EXPECT_EQ(Io->UsbGetStringDescriptor(Io, 0x0409, 9, &Serial), EFI_NOT_FOUND);

  // The same through the default pipe: the whole configuration and a string descriptor.
  std::vector<UINT8> Config(64, 0);
  UINT32 UsbStatus = 0;
  // The high byte of the value is the descriptor type and the low byte its index, here 0.
  ASSERT_EQ(Control(0x80, USB_REQ_GET_DESCRIPTOR, USB_DESC_TYPE_CONFIG << 8, 0, &Config, &UsbStatus), EFI_SUCCESS);
  // The total length, low byte first: 9 for the configuration, 9 for the interface and 7 for each
  // of two endpoints make 32.
  EXPECT_EQ(Config[2] | (Config[3] << 8), 32);
  // The interface descriptor follows the 9-byte configuration descriptor, and its class is at
  // offset 5.
  EXPECT_EQ(Config[9 + 5], USB_MASS_STORE_CLASS);
  std::vector<UINT8> String(64, 0);
  ASSERT_EQ(Control(0x80, USB_REQ_GET_DESCRIPTOR, (USB_DESC_TYPE_STRING << 8) | 3, 0x0409, &String, &UsbStatus),
            EFI_SUCCESS);
  // Two header bytes and two for each of the six characters of SER-42, 14 in all; there is no
  // terminator.
  EXPECT_EQ(String[0], 2 + 2 * 6);
  EXPECT_EQ(String[2], 'S');
  // 0x44 is not a descriptor type the device knows. It answers with a stall, which the protocol
  // reports as a device error plus the stall bit.
  EXPECT_EQ(Control(0x80, USB_REQ_GET_DESCRIPTOR, 0x4400, 0, &String, &UsbStatus), EFI_DEVICE_ERROR);
  EXPECT_EQ(UsbStatus, EFI_USB_ERR_STALL);
  // Starts as 0xFF so that the 0 checked below must have come from the device. It is the highest
  // unit number, so 0 means one unit.
  std::vector<UINT8> MaxLun(1, 0xFF);
  ASSERT_EQ(Control(0xA1, USB_BOT_GET_MAX_LUN_REQUEST, 0, 0, &MaxLun, &UsbStatus), EFI_SUCCESS);
  EXPECT_EQ(MaxLun[0], 0);

  // No interrupt or isochronous endpoint to talk to.
  UINTN Length = 4;
  UINT8 Data[4];
  EXPECT_EQ(Io->UsbSyncInterruptTransfer(Io, 0x83, Data, &Length, 10, &UsbStatus), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Io->UsbIsochronousTransfer(Io, 0x83, Data, 4, &UsbStatus), EFI_UNSUPPORTED);
  EXPECT_EQ(Io->UsbBulkTransfer(Io, 0x85, Data, &Length, 10, &UsbStatus), EFI_INVALID_PARAMETER);
}

TEST_F(UsbDeviceTest, TransportStagesFollowTheHostAndDeviceExpectations) {
  struct CASE {
    const char *Name;
    UINT8 Flags;
    UINT32 HostLength;
    // In READ(10) bytes 2 to 5 are the block address and bytes 7 and 8 the count, high byte first:
    // the exact read asks for 2 blocks from block 3, 1024 bytes.
    std::vector<UINT8> Cdb;
    UINTN DataBytes;  // what the data stage carries (0: none)
    bool DataStalls;  // the data pipe stalls instead
    // 0 is passed, 1 failed and 2 a phase error, meaning host and device disagreed about the data
    // stage.
    UINT8 CswStatus;
    // Bytes the host expected but did not get: an INQUIRY that returns 36 of 64 leaves 28, and a
    // stalled read of 512 leaves all 512.
    UINT32 Residue;
  } Cases[] = {
      {"exact read", 0x80, 1024, {SCSI_OP_READ10, 0, 0, 0, 0, 3, 0, 0, 2, 0}, 1024, false, 0, 0},
      {"host expects more", 0x80, 64, {SCSI_OP_INQUIRY, 0, 0, 0, 36, 0}, 36, false, 0, 28},
      {"host expects less", 0x80, 256, {SCSI_OP_READ10, 0, 0, 0, 0, 3, 0, 0, 1, 0}, 256, false, 2, 0},
      {"host expects nothing", 0x00, 0, {SCSI_OP_READ10, 0, 0, 0, 0, 3, 0, 0, 1, 0}, 0, false, 2, 0},
      {"direction mismatch", 0x00, 512, {SCSI_OP_READ10, 0, 0, 0, 0, 3, 0, 0, 1, 0}, 0, true, 2, 512},
      {"unknown command", 0x80, 18, {0xC7, 0, 0, 0, 0, 0}, 0, true, 1, 18},
      {"read past the end", 0x80, 512, {SCSI_OP_READ10, 0, 0, 0, 0, 32, 0, 0, 1, 0}, 0, true, 1, 512},
      {"no data", 0x00, 0, {SCSI_OP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, false, 0, 0},
  };
  UINT32 Tag = 100;
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A new tag for each case, from 101 on, so that a status wrapper left from an earlier command
    // cannot pass for this one.
    ASSERT_EQ(SendCbw(Case.Flags, Case.HostLength, Case.Cdb, ++Tag), EFI_SUCCESS);
    // The pipe follows the direction the host announced, not the one the command implies; in the
    // mismatch case a read is therefore met with an OUT transfer.
    UINT8 DataPipe = (Case.Flags & 0x80) != 0 ? BULK_IN : BULK_OUT;
    std::vector<UINT8> Data;
    UINT32 UsbStatus = 0;
    if (Case.HostLength != 0 && DataPipe == BULK_IN) {
      EFI_STATUS Status = BulkIn(&Data, Case.HostLength, &UsbStatus);
      if (Case.DataStalls) {
        EXPECT_EQ(Status, EFI_DEVICE_ERROR);
        EXPECT_EQ(UsbStatus, EFI_USB_ERR_STALL);
      } else {
        EXPECT_EQ(Status, EFI_SUCCESS);
        EXPECT_EQ(Data.size(), Case.DataBytes);
      }
    } else if (Case.HostLength != 0) {
      std::vector<UINT8> Out(Case.HostLength);
      UINTN Size = Out.size();
      EXPECT_EQ(Io->UsbBulkTransfer(Io, BULK_OUT, Out.data(), &Size, 1000, &UsbStatus),
                Case.DataStalls ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    }
    if (Case.DataStalls) {
      // The host must clear the halt before it asks for the status. When the stalled pipe is
      // bulk-in, the status wrapper itself has to come through it.
      ASSERT_EQ(ClearHalt(DataPipe), EFI_SUCCESS);
    }
    USB_BOT_CSW Csw = ReadCsw();
    EXPECT_EQ(Csw.Signature, USB_BOT_CSW_SIGNATURE);
    EXPECT_EQ(Csw.Tag, Tag);
    EXPECT_EQ(Csw.Status, Case.CswStatus);
    EXPECT_EQ(Csw.DataResidue, Case.Residue);
    // Compared as a string, since two char pointers would be compared by address.
    if (Case.Name == std::string("exact read")) {
      EXPECT_TRUE(Data == Image.Blocks(3, 2));
    }
  }
  // The unit's sense data tells why the last failed command failed.
  ASSERT_EQ(SendCbw(0x80, 18, {SCSI_OP_READ10, 0, 0, 0, 0, 32, 0, 0, 1, 0}), EFI_SUCCESS);
  std::vector<UINT8> Data;
  UINT32 UsbStatus = 0;
  EXPECT_EQ(BulkIn(&Data, 18, &UsbStatus), EFI_DEVICE_ERROR);
  ASSERT_EQ(ClearHalt(BULK_IN), EFI_SUCCESS);
  EXPECT_EQ(ReadCsw().Status, USB_BOT_STATUS_FAILED);
  // Sense data is asked for by the very next command, after the failed one's status wrapper has
  // been read to complete it.
  ASSERT_EQ(SendCbw(0x80, 18, {SCSI_OP_REQUEST_SENSE, 0, 0, 0, 18, 0}), EFI_SUCCESS);
  ASSERT_EQ(BulkIn(&Data, 18, &UsbStatus), EFI_SUCCESS);
  ASSERT_EQ(Data.size(), 18u);
  // In fixed-format sense data, byte 2 carries the sense key and byte 12 the additional code.
  EXPECT_EQ(Data[2], SCSI_SENSE_ILLEGAL_REQUEST);
  EXPECT_EQ(Data[12], SCSI_ASC_LBA_OUT_OF_RANGE);
  EXPECT_EQ(ReadCsw().Status, USB_BOT_STATUS_PASSED);
}

TEST_F(UsbDeviceTest, InvalidCommandBlockHaltsBothPipesUntilTheClassReset) {
  // The length of 31 is right, but the signature must end in 0x43, so this is no valid wrapper.
  UINT8 Garbage[31] = {0x55, 0x53, 0x42, 0x44};
  UINTN Size = sizeof(Garbage);
  UINT32 UsbStatus = 0;
  // The transfer itself succeeds, because the bytes did arrive; the refusal shows on the next use
  // of a pipe.
  ASSERT_EQ(Io->UsbBulkTransfer(Io, BULK_OUT, Garbage, &Size, 1000, &UsbStatus), EFI_SUCCESS);
  std::vector<UINT8> Data;
  EXPECT_EQ(BulkIn(&Data, 13, &UsbStatus), EFI_DEVICE_ERROR);
  EXPECT_EQ(UsbStatus, EFI_USB_ERR_STALL);
  // Clearing the halts alone does not do.
  ASSERT_EQ(ClearHalt(BULK_IN), EFI_SUCCESS);
  ASSERT_EQ(ClearHalt(BULK_OUT), EFI_SUCCESS);
  EXPECT_EQ(SendCbw(0, 0, {SCSI_OP_TEST_UNIT_READY, 0, 0, 0, 0, 0}), EFI_DEVICE_ERROR);
  std::vector<UINT8> Status(2, 0);
  // 0x82 addresses an endpoint. Bit 0 of the answer is its halt state, still set although the halt
  // was cleared above.
  ASSERT_EQ(Control(0x82, USB_REQ_GET_STATUS, 0, BULK_IN, &Status, &UsbStatus), EFI_SUCCESS);
  EXPECT_EQ(Status[0], 1);

  // The recovery order of the transport: class reset first, then both halts. Cleared before the
  // reset, as above, the halts come back.
  ASSERT_EQ(Control(0x21, USB_BOT_RESET_REQUEST, 0, 0, nullptr, &UsbStatus), EFI_SUCCESS);
  ASSERT_EQ(ClearHalt(BULK_IN), EFI_SUCCESS);
  ASSERT_EQ(ClearHalt(BULK_OUT), EFI_SUCCESS);
  // Tag 9 differs from the default 7 of the refused command, so the status wrapper must belong to
  // this one.
  ASSERT_EQ(SendCbw(0, 0, {SCSI_OP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 9), EFI_SUCCESS);
  USB_BOT_CSW Csw = ReadCsw();
  EXPECT_EQ(Csw.Tag, 9u);
  EXPECT_EQ(Csw.Status, USB_BOT_STATUS_PASSED);

  // Out of turn: no wrapper waits, so the device does not answer.
  EXPECT_EQ(BulkIn(&Data, 13, &UsbStatus), EFI_TIMEOUT);
}

TEST_F(UsbDeviceTest, DiskHandlesCarryClassOrWwidDevicePaths) {
  EFI_HANDLE ClassDisk = nullptr, WwidDisk = nullptr;
  std::string Error;
  ASSERT_EQ(HostedUsbDiskAdd(Image.Path + ",vid=0x0781,pid=0x5567", &ClassDisk, &Error), EFI_SUCCESS) << Error;
  ASSERT_EQ(HostedUsbDiskAdd(Image.Path + ",serial=ABC123,wwid", &WwidDisk, &Error), EFI_SUCCESS) << Error;

  struct CASE {
    EFI_HANDLE Handle;
    UINT8 Port;
    UINT8 SubType;
    // The node after its 4-byte header, numbers low byte first. The class node has vendor,
    // product, class, subclass and protocol; the WWID node has a two-byte interface number,
    // vendor, product and the serial in UTF-16 without a terminator.
    std::vector<UINT8> Body;
  } Cases[] = {
      {ClassDisk, 0, MSG_USB_CLASS_DP, {0x81, 0x07, 0x67, 0x55, 0x08, 0x06, 0x50}},
      {WwidDisk, 1, MSG_USB_WWID_DP, {0, 0, 0x09, 0x12, 0x01, 0x75, 'A', 0, 'B', 0, 'C', 0, '1', 0, '2', 0, '3', 0}},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(int(Case.Port));
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Case.Handle);
    ASSERT_NE(Path, nullptr);
    // The expected path is a vendor node, a USB node with the port, the class or WWID node, and
    // the end. Ports are numbered in the order the disks were added.
    ASSERT_EQ(DevicePathType(Path), HARDWARE_DEVICE_PATH);
    ASSERT_EQ(DevicePathSubType(Path), HW_VENDOR_DP);
    EFI_DEVICE_PATH_PROTOCOL *Usb = NextDevicePathNode(Path);
    ASSERT_EQ(DevicePathSubType(Usb), MSG_USB_DP);
    EXPECT_EQ(reinterpret_cast<USB_DEVICE_PATH *>(Usb)->ParentPortNumber, Case.Port);
    EFI_DEVICE_PATH_PROTOCOL *Node = NextDevicePathNode(Usb);
    ASSERT_EQ(DevicePathType(Node), MESSAGING_DEVICE_PATH);
    ASSERT_EQ(DevicePathSubType(Node), Case.SubType);
    // 4 + 7 is 11 for the class node and 4 + 18 is 22 for the WWID node.
    ASSERT_EQ(DevicePathNodeLength(Node), 4 + Case.Body.size());
    EXPECT_EQ(std::vector<UINT8>(reinterpret_cast<UINT8 *>(Node) + 4,
                                 reinterpret_cast<UINT8 *>(Node) + DevicePathNodeLength(Node)),
              Case.Body);
    EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(Node)));
    // Connected on arrival: the mass-storage driver made it a disk.
    VOID *BlockIo = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Case.Handle, &gEfiBlockIoProtocolGuid, &BlockIo), EFI_SUCCESS);
  }
  EXPECT_EQ(HostedUsbDiskAdd("/nonexistent.img", &ClassDisk, &Error), EFI_NOT_FOUND);
  USB_TEST_IMAGE Tiny(0, 100);
  EXPECT_EQ(HostedUsbDiskAdd(Tiny.Path, &ClassDisk, &Error), EFI_NOT_FOUND);
}

// Needs neither core nor device. Options may come in either order, but a number needs its 0x and
// must fit 16 bits, a repeated or unknown option is refused, and so is an empty serial, while wwid
// without a serial is accepted.
TEST(UsbDiskSpecTest, OptionTextIsParsedStrictly) {
  struct CASE {
    const char *Text;
    bool Valid;
    UINT16 Vid, Pid;
    const char *Serial;
    bool Wwid;
  } Cases[] = {
      {"disk.img", true, 0x1209, 0x7501, "", false},
      {"disk.img,vid=0x0781,pid=0x5567", true, 0x0781, 0x5567, "", false},
      {"disk.img,serial=XYZ,wwid", true, 0x1209, 0x7501, "XYZ", true},
      {"disk.img,wwid,pid=0xabcd", true, 0x1209, 0xABCD, "", true},
      {"", false, 0, 0, "", false},
      {"disk.img,vid=781", false, 0, 0, "", false},
      {"disk.img,vid=0x12345", false, 0, 0, "", false},
      {"disk.img,pid=0xFFFF", false, 0, 0, "", false},
      {"disk.img,vid=0x0001,vid=0x0002", false, 0, 0, "", false},
      {"disk.img,serial=", false, 0, 0, "", false},
      {"disk.img,ro", false, 0, 0, "", false},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Text);
    HOSTED_USB_DISK_SPEC Spec;
    std::string Error;
    ASSERT_EQ(HostedUsbDiskParse(Case.Text, &Spec, &Error), Case.Valid);
    if (!Case.Valid) {
      // A refusal has to come with a message. The remaining fields of the case are placeholders
      // and are not compared.
      EXPECT_FALSE(Error.empty());
      continue;
    }
    EXPECT_EQ(Spec.File, "disk.img");
    EXPECT_EQ(Spec.VendorId, Case.Vid);
    EXPECT_EQ(Spec.ProductId, Case.Pid);
    EXPECT_EQ(Spec.Serial, Case.Serial);
    EXPECT_EQ(Spec.Wwid, Case.Wwid);
  }
}

} // namespace
