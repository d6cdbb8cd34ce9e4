// Getting from a device path to the device: connecting controllers step by step, running the dispatcher when
// the connection stalls, and expanding short-form USB and hard-drive paths against the devices present.
#include "BdsFileFixture.h"

#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// The tests build small device trees with the fixture, hand a device path to the BdsFile functions
// and compare status, file bytes and path text with a case table. The three load tests go through
// LoadReturningPath, and many then load the same path again with LoadAndCheck to see that a repeat
// works too. The two disk tables call Reset() for each case because connecting changes the tree
// for good, while the USB and resolve tables search one fixed set of devices. The last two tests
// call resolving and connecting directly, without loading a file.
class BdsFileResolveTest : public BdsFileFixture {};

using STATE = DRIVER_STATE;

// Shared by the disk cases and the resolve test; comparing with it shows that the bytes came from
// the file and not merely that a load reported success.
const BYTES KERNEL = Bytes("a kernel on partition one");

// Loads with BdsFileLoadAndUpdatePath and answers the path it returned as text (the path is released).
std::string LoadReturningPath(EFI_DEVICE_PATH_PROTOCOL *Given, EFI_STATUS *Status, BYTES *Data) {
  // The loader may replace this pointer, so it works on a copy and Given stays available for the
  // comparison below.
  EFI_DEVICE_PATH_PROTOCOL *Path = Given;
  EFI_PHYSICAL_ADDRESS Base = 0;
  UINTN Size = 0;
  *Status = BdsFileLoadAndUpdatePath(&Path, AllocateAnyPages, &Base, &Size);
  // On failure Data keeps what it had and no pages are freed, so callers must look at the status
  // before they use Data.
  if (!EFI_ERROR(*Status)) {
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Base));
    // The bytes are copied out first because the next line gives the pages back.
    Data->assign(Bytes, Bytes + Size);
    // The page count is rounded up from the byte size, so a file of 1 to 4096 bytes frees one page
    // and one of 4097 bytes frees two.
    EXPECT_EQ(gBS->FreePages(Base, EFI_SIZE_TO_PAGES(Size)), EFI_SUCCESS);
  }
  // The text has to be made before the path is released, since Path may point at the memory freed
  // below.
  std::string Text = PathText(Path);
  // Only a path that the loader put in place of the caller's is pool memory to free here; Given
  // lies in the test's own byte buffer and must not go to FreePool.
  if (Path != nullptr && Path != Given) {
    FreePool(Path);
  }
  return Text;
}

std::string Utf8(const char16_t *Text) { return HostedUcs2ToUtf8(Text); }

TEST_F(BdsFileResolveTest, FullPathToAPartitionConnectsStepByStep) {
  struct CASE {
    const char *What;
    // How each driver of the chain starts out: already loaded, waiting for the dispatcher, or not
    // there at all.
    STATE Partition, DiskIo, FileSystem;
    EFI_STATUS Status;
  } Cases[] = {
      {"every driver loaded", STATE::Loaded, STATE::Loaded, STATE::Loaded, EFI_SUCCESS},
      {"file system driver waits for the dispatcher", STATE::Loaded, STATE::Loaded, STATE::Scheduled, EFI_SUCCESS},
      {"partition driver waits for the dispatcher", STATE::Scheduled, STATE::Loaded, STATE::Loaded, EFI_SUCCESS},
      {"no file system driver at all", STATE::Loaded, STATE::Loaded, STATE::Absent, EFI_UNSUPPORTED},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    // Without a fresh tree the partition connected by the previous case would still exist and the
    // check for a null Partition would fail.
    Reset();
    AddDisk({{u"kernel", KERNEL}}, Case.Partition, Case.DiskIo, Case.FileSystem);
    ASSERT_EQ(Partition, nullptr) << "the partition exists only once its disk is connected";
    // The path names the disk, the partition and the file, although at this point only the disk
    // has a handle; the load must create the rest.
    BYTES Path = PathBytes(std::u16string(DISK_PATH) + u"/" + PARTITION_NODE + u"/\\kernel");
    EFI_STATUS Status;
    BYTES Data;
    std::string Returned = LoadReturningPath(AsPath(Path), &Status, &Data);
    ASSERT_EQ(Status, Case.Status);
    // This holds for the failing case too: the partition appears and only its file system is
    // missing, which is why the status there is EFI_UNSUPPORTED.
    EXPECT_NE(Partition, nullptr);
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(Data, KERNEL);
      // A full path needs no expansion, so the text must come back unchanged even when a dispatch
      // was needed on the way.
      EXPECT_EQ(Returned, PathText(AsPath(Path)));
      // Everything is connected now; a second load leaves nothing behind either.
      EFI_PHYSICAL_ADDRESS Base = 0;
      EXPECT_EQ(LoadAndCheck(AsPath(Path), AllocateAnyPages, &Base, KERNEL), EFI_SUCCESS);
    }
  }
}

TEST_F(BdsFileResolveTest, HardDriveShortFormIsExpandedAgainstTheDisks) {
  // The expanded path carries the disk's own partition node. With the node that gives start and
  // size as 0x0,0x0 the answer still has to be this text, with the values the disk reports.
  const std::string Expanded = Utf8(DISK_PATH) + "/" + Utf8(PARTITION_NODE) + "/\\kernel";
  struct CASE {
    const char *What;
    STATE PartitionDriver;
    // True makes the partition exist before the load, so the match needs no connecting; false
    // leaves that work to the load.
    bool ConnectedBefore;
    // The hard-drive node the caller gives. The last digits of the signature (35 against 36) and
    // the partition number (1 against 2) are varied one at a time, so each is shown to count by
    // itself.
    const char16_t *Node;
    EFI_STATUS Status;
  } Cases[] = {
      {"partition already present", STATE::Loaded, true, PARTITION_NODE, EFI_SUCCESS},
      {"found after connecting everything", STATE::Loaded, false, PARTITION_NODE, EFI_SUCCESS},
      {"found after a dispatch", STATE::Scheduled, false, PARTITION_NODE, EFI_SUCCESS},
      {"start and size are not compared", STATE::Loaded, false,
       u"HD(1,GPT,1C9B5E02-4F6A-4D3B-8E71-2A0D6C4F9B35,0x0,0x0)", EFI_SUCCESS},
      {"another signature", STATE::Loaded, false, u"HD(1,GPT,1C9B5E02-4F6A-4D3B-8E71-2A0D6C4F9B36,0x800,0x10000)",
       EFI_NOT_FOUND},
      {"another partition number", STATE::Loaded, false,
       u"HD(2,GPT,1C9B5E02-4F6A-4D3B-8E71-2A0D6C4F9B35,0x800,0x10000)", EFI_NOT_FOUND},
      {"no disk driver", STATE::Absent, false, PARTITION_NODE, EFI_NOT_FOUND},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    Reset();
    AddDisk({{u"kernel", KERNEL}}, Case.PartitionDriver, STATE::Loaded, STATE::Loaded);
    if (Case.ConnectedBefore) {
      // TRUE connects recursively, so the drivers above the disk, the partition's among them,
      // start here as well.
      ASSERT_EQ(Bs->ConnectController(Disk, nullptr, nullptr, TRUE), EFI_SUCCESS);
      ASSERT_NE(Partition, nullptr);
    }
    // The path starts at the hard-drive node with no disk in front of it; that is what makes it a
    // short form.
    BYTES Path = PathBytes(std::u16string(Case.Node) + u"/\\kernel");
    EFI_STATUS Status;
    BYTES Data;
    std::string Returned = LoadReturningPath(AsPath(Path), &Status, &Data);
    ASSERT_EQ(Status, Case.Status);
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(Data, KERNEL);
      EXPECT_EQ(Returned, Expanded);
      EFI_PHYSICAL_ADDRESS Base = 0;
      EXPECT_EQ(LoadAndCheck(AsPath(Path), AllocateAnyPages, &Base, KERNEL), EFI_SUCCESS);
    } else {
      // On failure the caller gets its short form back and can still report or retry it.
      EXPECT_EQ(Returned, PathText(AsPath(Path))) << "a failed expansion keeps the caller's path";
    }
  }
}

TEST_F(BdsFileResolveTest, UsbShortFormMatchesClassWildcardsAndSerialNumbers) {
  const BYTES StickA = Bytes("kernel on stick A");
  const BYTES StickB = Bytes("kernel on stick B");
  // Each volume holds a different text under the same file name, so the bytes loaded later tell
  // which USB device was matched.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FilesA = FileSystemOf(AddVolume({{u"kernel", StickA}}));
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FilesB = FileSystemOf(AddVolume({{u"kernel", StickB}}));
  const char16_t *Host = u"VenHw(8C0E2A4B-6D7F-4081-92A3-B4C5D6E7F809)";
  // A device with USB I/O but no file system. It owns class 0x03, which lets a case ask for vendor
  // 0x0781 with class 0x03: both exist, but on different devices, so nothing may match.
  AddHandle(std::u16string(Host) + u"/UsbClass(0x046D,0xC52B,0x03,0x01,0x02)",
            {{&gEfiUsbIoProtocolGuid, UsbIo()}});
  // Stick A is found by its class fields; the relay made from FilesA puts a file system on this
  // USB handle.
  AddHandle(std::u16string(Host) + u"/UsbClass(0x0781,0x5567,0x08,0x06,0x50)",
            {{&gEfiUsbIoProtocolGuid, UsbIo()}, {&gEfiSimpleFileSystemProtocolGuid, &Relay(FilesA)->FileSystem}});
  // Stick B carries a serial number in its node and is found by UsbWwid paths only in these cases;
  // its product id also differs from stick A's.
  AddHandle(std::u16string(Host) + u"/UsbWwid(0x0781,0x5581,0x0,\"SERIAL123\")",
            {{&gEfiUsbIoProtocolGuid, UsbIo()}, {&gEfiSimpleFileSystemProtocolGuid, &Relay(FilesB)->FileSystem}});
  struct CASE {
    const char *What;
    const char16_t *Node;
    // Null marks the cases that must fail, for which there are no bytes to compare.
    const BYTES *Expected;
    EFI_STATUS Status;
  } Cases[] = {
      {"any mass-storage device", u"UsbClass(0xFFFF,0xFFFF,0x08,0xFF,0xFF)", &StickA, EFI_SUCCESS},
      {"exact ids, any class", u"UsbClass(0x0781,0x5567,0xFF,0xFF,0xFF)", &StickA, EFI_SUCCESS},
      {"every field exact", u"UsbClass(0x0781,0x5567,0x08,0x06,0x50)", &StickA, EFI_SUCCESS},
      {"vendor of one device, class of another", u"UsbClass(0x0781,0xFFFF,0x03,0xFF,0xFF)", nullptr, EFI_NOT_FOUND},
      {"product differs", u"UsbClass(0x0781,0x5568,0x08,0xFF,0xFF)", nullptr, EFI_NOT_FOUND},
      {"serial number equal", u"UsbWwid(0x0781,0x5581,0x0,\"SERIAL123\")", &StickB, EFI_SUCCESS},
      {"serial number differs", u"UsbWwid(0x0781,0x5581,0x0,\"SERIAL124\")", nullptr, EFI_NOT_FOUND},
      {"serial number longer", u"UsbWwid(0x0781,0x5581,0x0,\"SERIAL1234\")", nullptr, EFI_NOT_FOUND},
      {"ids differ", u"UsbWwid(0x0781,0x5567,0x0,\"SERIAL123\")", nullptr, EFI_NOT_FOUND},
  };
  // In a UsbClass node 0xFFFF stands for any vendor or product and 0xFF for any class, subclass or
  // protocol. UsbClass(0xFFFF,0xFFFF,0x08,0xFF,0xFF) therefore passes over the 0x03 device and
  // takes stick A, while product 0x5568 fails against 0x5567 although the class fits. Serial
  // numbers must agree in full: SERIAL1234 does not match SERIAL123.
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    BYTES Path = PathBytes(std::u16string(Case.Node) + u"/\\kernel");
    EFI_STATUS Status;
    BYTES Data;
    // The returned text is not compared here; the bytes already identify the stick.
    LoadReturningPath(AsPath(Path), &Status, &Data);
    ASSERT_EQ(Status, Case.Status);
    if (Case.Expected != nullptr) {
      EXPECT_EQ(Data, *Case.Expected);
      EFI_PHYSICAL_ADDRESS Base = 0;
      EXPECT_EQ(LoadAndCheck(AsPath(Path), AllocateAnyPages, &Base, *Case.Expected), EFI_SUCCESS);
    }
  }
}

TEST_F(BdsFileResolveTest, ResolveAnswersTheDeviceAndTheRestOfThePath) {
  EFI_HANDLE Volume = AddVolume({{u"kernel", KERNEL}});
  EFI_HANDLE Nic = nullptr;
  AddNic(u"VenHw(9D1F3B5C-7E80-4192-A3B4-C5D6E7F8091A)/MAC(020000000003,0x1)", KERNEL, &Nic);
  struct CASE {
    const char *What;
    BYTES Path;
    EFI_HANDLE Handle;
    // The text of what is left of the path after the device; it is empty when the path ends at the
    // device itself.
    std::string Remaining;
  } Cases[] = {
      {"file on a volume", PathOf(Volume, u"\\kernel"), Volume, "\\kernel"},
      {"a whole device", PathBytes(u"VenHw(9D1F3B5C-7E80-4192-A3B4-C5D6E7F8091A)/MAC(020000000003,0x1)"), Nic, ""},
      {"no device at all", PathBytes(u"MemoryMapped(0xB,0x40000000,0x40001000)"), nullptr,
       "MemoryMapped(0xb,0x40000000,0x40001000)"},
  };
  for (CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    EFI_DEVICE_PATH_PROTOCOL *Path = AsPath(Case.Path);
    // A value that is neither null nor a real handle, so the case without a device passes only if
    // the call itself writes null.
    EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE>(1);
    EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
    // Resolving a full path only points into the caller's buffer, so the pool in use must be the
    // same before and after.
    UINTN PoolBefore = TrackedPool();
    // A path that matches no device is still a success: the handle is null and the whole path
    // remains.
    ASSERT_EQ(BdsFileResolve(&Path, &Handle, &Remaining), EFI_SUCCESS);
    EXPECT_EQ(TrackedPool(), PoolBefore);
    EXPECT_EQ(Path, AsPath(Case.Path)) << "a full path stays the caller's";
    EXPECT_EQ(Handle, Case.Handle);
    EXPECT_EQ(PathText(Remaining), Case.Remaining);
  }
}

TEST_F(BdsFileResolveTest, ConnectEverythingRunsScheduledDrivers) {
  // Two of the three drivers wait for the dispatcher, so connecting alone cannot reach the
  // partition.
  AddDisk({{u"kernel", KERNEL}}, STATE::Scheduled, STATE::Scheduled, STATE::Loaded);
  EXPECT_EQ(BdsFileConnectEverything(), EFI_SUCCESS);
  ASSERT_NE(Partition, nullptr);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  // The file system driver was loaded from the start, yet it can attach only after both scheduled
  // drivers have run. Finding its interface shows that connecting went on after the dispatch.
  EXPECT_EQ(Bs->HandleProtocol(Partition, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&FileSystem)),
            EFI_SUCCESS);
}

} // namespace
