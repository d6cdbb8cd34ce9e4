/*
 * Builds the fake devices that boot file tests load from: in-memory volumes, firmware volumes,
 * network cards, disks and the drivers that bind them, published as protocols on handles. The
 * protocol callbacks turn the interface pointer back into the enclosing test structure to reach
 * its data, so the fixture owns those structures in lists and their addresses stay put. SetUp and
 * Reset prepare the core in the same order: image handle, DXE services, pool tracking, then an
 * idle driver. LoadAndCheck relies on that tracking to see whether a load returned its pool.
 */
#include "BdsFileFixture.h"

#include <Core.h>
#include <HostedBoard.h>

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Pe.h>

#include <cstring>
#include <set>

namespace {

// Every member of a device the tests do not drive answers "unsupported", so that no caller (a platform driver
// probing the handle, for one) jumps through a null pointer.
template <typename... ARGS> EFI_STATUS EFIAPI Refuse(ARGS...) { return EFI_UNSUPPORTED; }

// Valid only while the STORAGE_BACKING is the first member of MEMORY_BACKING, because AddVolume
// registers the address of that member.
MEMORY_BACKING *BackingOf(STORAGE_BACKING *This) { return reinterpret_cast<MEMORY_BACKING *>(This); }

// A null path and an empty one give the same key, which the callbacks below treat as the root
// directory.
std::u16string PathKey(CONST CHAR16 *Path) { return Path == nullptr ? std::u16string() : std::u16string(Path); }

// The volume is flat: the empty path is its one directory, and anything else must match a key of
// Files exactly. Info is cleared and dated before the lookup, so it is also written when the file
// is not found.
EFI_STATUS BackingGetInfo(STORAGE_BACKING *This, CONST CHAR16 *Path, STORAGE_NODE_INFO *Info) {
  *Info = {};
  // A fixed date keeps results repeatable, and a month or day left at zero would be no valid date.
  Info->ModificationTime.Year = 2026;
  Info->ModificationTime.Month = 1;
  Info->ModificationTime.Day = 1;
  std::u16string Key = PathKey(Path);
  if (Key.empty()) {
    Info->Directory = TRUE;
    return EFI_SUCCESS;
  }
  auto Found = BackingOf(This)->Files.find(Key);
  if (Found == BackingOf(This)->Files.end()) {
    return EFI_NOT_FOUND;
  }
  Info->Size = Found->second.size();
  return EFI_SUCCESS;
}

// Size carries the buffer's capacity in and the bytes copied out. Reading a 10-byte file at offset
// 8 with room for 4 yields 2, and reading at or past the end succeeds with 0.
EFI_STATUS BackingRead(STORAGE_BACKING *This, CONST CHAR16 *Path, UINT64 Offset, VOID *Buffer, UINTN *Size) {
  auto Found = BackingOf(This)->Files.find(PathKey(Path));
  if (Found == BackingOf(This)->Files.end()) {
    return EFI_NOT_FOUND;
  }
  const BYTES &File = Found->second;
  // The offset is compared first because the unsigned subtraction would wrap for an offset beyond
  // the end.
  UINTN Count = Offset >= File.size() ? 0 : std::min<UINTN>(*Size, File.size() - Offset);
  if (Count != 0) {
    std::memcpy(Buffer, File.data() + Offset, Count);
  }
  *Size = Count;
  return EFI_SUCCESS;
}

// Lists the files in the map's key order, one per index, so an index keeps its meaning while Files
// is unchanged. An index at or past the file count gives "not found", as does any path but the
// root.
EFI_STATUS BackingReadDirectory(STORAGE_BACKING *This, CONST CHAR16 *Path, UINTN Index, CHAR16 *Name,
                                UINTN *NameSize) {
  if (!PathKey(Path).empty()) {
    return EFI_NOT_FOUND;
  }
  auto &Files = BackingOf(This)->Files;
  if (Index >= Files.size()) {
    return EFI_NOT_FOUND;
  }
  auto Entry = std::next(Files.begin(), static_cast<std::ptrdiff_t>(Index));
  // The size is in bytes with the terminator: a two-character name needs 6. A caller with less
  // room gets this number back and can retry.
  UINTN Needed = (Entry->first.size() + 1) * sizeof(CHAR16);
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, Entry->first.c_str(), Needed);
  *NameSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RelayOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  // Target is passed on as its own This; handing over the relay would make the target's function
  // read the wrong structure.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Target = reinterpret_cast<SFS_RELAY *>(This)->Target;
  return Target->OpenVolume(Target, Root);
}

// Produces the lookup key for firmware volume files. The digits are upper case, so the keys given
// to AddFirmwareVolume must be upper case too.
std::string GuidKey(CONST EFI_GUID *Guid) {
  // The text takes 36 characters and a terminator.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid->Data1, Guid->Data2,
                Guid->Data3, Guid->Data4[0], Guid->Data4[1], Guid->Data4[2], Guid->Data4[3], Guid->Data4[4],
                Guid->Data4[5], Guid->Data4[6], Guid->Data4[7]);
  return Text;
}

// Section and file reads as a volume answers them: a NULL *Buffer asks the volume to allocate pool.
EFI_STATUS CopyOut(const BYTES &Data, VOID **Buffer, UINTN *BufferSize) {
  if (*Buffer == nullptr) {
    *Buffer = AllocateCopyPool(Data.size(), Data.data());
    if (*Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    *BufferSize = Data.size();
    return EFI_SUCCESS;
  }
  // A caller's buffer gets as much as fits: with 10 bytes of data and room for 4, four are copied,
  // the size becomes 4 and the result is a warning. EFI_ERROR does not count warnings as errors,
  // so a caller must test for this status explicitly.
  UINTN Count = std::min<UINTN>(*BufferSize, Data.size());
  std::memcpy(*Buffer, Data.data(), Count);
  BOOLEAN Truncated = Count < Data.size();
  *BufferSize = Count;
  return Truncated ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *NameGuid,
                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  const TEST_FV *Volume = reinterpret_cast<const TEST_FV *>(This);
  auto Found = Volume->Files.find(GuidKey(NameGuid));
  // Only the first PE32 section exists here, and an empty Pe32 means that the file has none.
  if (Found == Volume->Files.end() || SectionType != EFI_SECTION_PE32 || SectionInstance != 0 ||
      Found->second.Pe32.empty()) {
    return EFI_NOT_FOUND;
  }
  *AuthenticationStatus = 0;
  return CopyOut(Found->second.Pe32, Buffer, BufferSize);
}

EFI_STATUS EFIAPI FvReadFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *NameGuid, VOID **Buffer,
                             UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                             UINT32 *AuthenticationStatus) {
  const TEST_FV *Volume = reinterpret_cast<const TEST_FV *>(This);
  auto Found = Volume->Files.find(GuidKey(NameGuid));
  if (Found == Volume->Files.end()) {
    return EFI_NOT_FOUND;
  }
  *FoundType = EFI_FV_FILETYPE_RAW;
  *FileAttributes = 0;
  *AuthenticationStatus = 0;
  // A null Buffer asks for the size alone. This differs from a null *Buffer, which CopyOut answers
  // by allocating.
  if (Buffer == nullptr) {
    *BufferSize = Found->second.Whole.size();
    return EFI_SUCCESS;
  }
  return CopyOut(Found->second.Whole, Buffer, BufferSize);
}

// LoadFile sits at the start of TEST_NIC, so a cast is enough. BaseCode does not, which is why the
// next function subtracts its offset.
TEST_NIC *NicOfLoadFile(EFI_LOAD_FILE_PROTOCOL *This) { return reinterpret_cast<TEST_NIC *>(This); }
TEST_NIC *NicOfBaseCode(EFI_PXE_BASE_CODE_PROTOCOL *This) {
  return reinterpret_cast<TEST_NIC *>(reinterpret_cast<UINT8 *>(This) - offsetof(TEST_NIC, BaseCode));
}

// A network boot that leaves its base code running, as a real one does, and refuses to run twice at once.
EFI_STATUS EFIAPI NicLoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                              UINTN *BufferSize, VOID *Buffer) {
  TEST_NIC *Nic = NicOfLoadFile(This);
  // Accepts only a boot-policy request whose remaining path is just an end node.
  if (!BootPolicy || FilePath == nullptr || !IsDevicePathEnd(FilePath) || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Checked before the size, so even a size query is refused until NicStop has run.
  if (Nic->Mode.Started) {
    return EFI_ALREADY_STARTED;
  }
  // A size query leaves Started clear, so the usual pair of calls works: the first learns the
  // size, the second copies the file and marks the base code as running.
  if (Buffer == nullptr || *BufferSize < Nic->File.size()) {
    *BufferSize = Nic->File.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Nic->File.data(), Nic->File.size());
  *BufferSize = Nic->File.size();
  Nic->Mode.Started = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NicStop(EFI_PXE_BASE_CODE_PROTOCOL *This) {
  TEST_NIC *Nic = NicOfBaseCode(This);
  if (!Nic->Mode.Started) {
    return EFI_NOT_STARTED;
  }
  // Started stays set on this failure, so later loads keep returning EFI_ALREADY_STARTED.
  if (Nic->StopFails) {
    return EFI_DEVICE_ERROR;
  }
  Nic->Mode.Started = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskRead(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, VOID *Buffer) {
  // A blank disk: whatever a platform file system driver probes, it finds no volume of its own.
  SetMem(Buffer, BufferSize, 0);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // Binding has to be the first member of TEST_DRIVER for this cast. The three driver entries only
  // forward to the functions stored per driver, dropping the remaining device path.
  return reinterpret_cast<TEST_DRIVER *>(This)->Supported(Controller);
}
EFI_STATUS EFIAPI DriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return reinterpret_cast<TEST_DRIVER *>(This)->Start(Controller);
}
EFI_STATUS EFIAPI DriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children,
                             EFI_HANDLE *ChildHandles) {
  return reinterpret_cast<TEST_DRIVER *>(This)->Stop(Controller, Children, ChildHandles);
}

// Pool handed out through the library's boot services and not yet returned. The core's own records (handle
// database, memory map) do not go through these services, so a load must leave this set as it found it.
std::set<VOID *> gTrackedPool;
// The table that was active before tracking. The wrappers must call through it, because gBS then
// points at the copy containing the wrappers themselves.
EFI_BOOT_SERVICES *gRealServices = nullptr;

EFI_STATUS EFIAPI TrackedAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  EFI_STATUS Status = gRealServices->AllocatePool(PoolType, Size, Buffer);
  // Buffer is meaningful only after success, so a failed allocation is not recorded.
  if (!EFI_ERROR(Status)) {
    gTrackedPool.insert(*Buffer);
  }
  return Status;
}

EFI_STATUS EFIAPI TrackedFreePool(VOID *Buffer) {
  // Erasing an address that is not in the set does nothing, so pool allocated before tracking
  // began can be freed here as well.
  gTrackedPool.erase(Buffer);
  return gRealServices->FreePool(Buffer);
}

} // namespace

BYTES Bytes(const std::string &Text) { return BYTES(Text.begin(), Text.end()); }

// Turns device path text into bytes owned by the test and returns the converter's pool at once, so
// building a path leaves no tracked pool behind.
BYTES PathBytes(const std::u16string &Text) {
  EFI_DEVICE_PATH_PROTOCOL *Path = ConvertTextToDevicePath(Text.c_str());
  EXPECT_NE(Path, nullptr) << "device path text " << HostedUcs2ToUtf8(Text);
  if (Path == nullptr) {
    // After recording the failure it returns a lone 4-byte end node, so callers still hold a path
    // that can be walked.
    return BYTES{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  }
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(Path);
  BYTES Result(Start, Start + GetDevicePathSize(Path));
  FreePool(Path);
  return Result;
}

// Null and unconvertible paths become marker texts, so the result can be used in comparisons and
// messages without a check.
std::string PathText(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) {
    return "<null>";
  }
  CHAR16 *Text = ConvertDevicePathToText(Path, FALSE, FALSE);
  std::string Result = Text == nullptr ? "<invalid>" : HostedUcs2ToUtf8(Text);
  if (Text != nullptr) {
    FreePool(Text);
  }
  return Result;
}

void BdsFileFixture::SetUp() {
  // Saved before anything changes the global, so TearDown can put back the value from outside the
  // test.
  SavedImage = gImageHandle;
  CoreFixture::SetUp();
  // The library runs as part of the firmware's own image here.
  gImageHandle = FirmwareImage;
  ASSERT_EQ(DxeServicesTableLibConstructor(FirmwareImage, St), EFI_SUCCESS);
  ASSERT_NE(gDS, nullptr);
  TrackPool();
  AddIdleDriver();
}

// Points gBS at a copy of the table in which only the two pool services are replaced. Calls made
// through a pointer to the original table are not counted. gBS must hold the original table on
// entry: if it already pointed at Tracked, the wrappers would end up calling themselves.
void BdsFileFixture::TrackPool() {
  gRealServices = gBS;
  Tracked = *gBS;
  Tracked.AllocatePool = TrackedAllocatePool;
  Tracked.FreePool = TrackedFreePool;
  gBS = &Tracked;
}

UINTN BdsFileFixture::TrackedPool() { return gTrackedPool.size(); }

void BdsFileFixture::AddIdleDriver() {
  // A firmware always has drivers; with none at all ConnectController refuses even a complete path.
  TEST_DRIVER *Idle = AddDriver(false);
  // The driver refuses every controller, so it never binds to a device a test adds.
  Idle->Supported = [](EFI_HANDLE) { return EFI_UNSUPPORTED; };
  Idle->Start = [](EFI_HANDLE) { return EFI_UNSUPPORTED; };
  Idle->Stop = [](EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_SUCCESS; };
}

// Brings the core back to the state after SetUp within one test. The tracked addresses and the
// Disk and Partition handles belong to the core that was running before, so they are dropped.
// Tracking is set up again only after the restart.
void BdsFileFixture::Reset() {
  StorageRemoveAllVolumes();
  Restart();
  gTrackedPool.clear();
  gImageHandle = FirmwareImage;
  ASSERT_EQ(DxeServicesTableLibConstructor(FirmwareImage, St), EFI_SUCCESS);
  Disk = nullptr;
  Partition = nullptr;
  TrackPool();
  AddIdleDriver();
}

void BdsFileFixture::TearDown() {
  // The volumes go first, while the core they are registered with is still up.
  StorageRemoveAllVolumes();
  CoreFixture::TearDown();
  gTrackedPool.clear();
  // Cleared so that the check in the next SetUp proves the constructor really set it.
  gDS = nullptr;
  gImageHandle = SavedImage;
}

// Publishes an in-memory volume holding a copy of Files; later changes to the caller's map do not
// show. The storage code is given the address inside Backing, which stays valid because moving the
// unique_ptr does not move the object.
EFI_HANDLE BdsFileFixture::AddVolume(const std::map<std::u16string, BYTES> &Files) {
  auto Backing = std::make_unique<MEMORY_BACKING>();
  Backing->Backing.GetInfo = BackingGetInfo;
  Backing->Backing.Read = BackingRead;
  Backing->Backing.ReadDirectory = BackingReadDirectory;
  Backing->Backing.Label = u"test";
  Backing->Files = Files;
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(StorageAddVolume(&Backing->Backing, &Handle), EFI_SUCCESS);
  Backings.push_back(std::move(Backing));
  return Handle;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *BdsFileFixture::FileSystemOf(EFI_HANDLE Handle) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&FileSystem)),
            EFI_SUCCESS);
  return FileSystem;
}

// Joins the two parts as text and parses the result once, which gives a single path with one end
// node.
BYTES BdsFileFixture::PathOf(EFI_HANDLE Handle, const std::u16string &Tail) {
  std::string Head = PathText(DevicePathFromHandle(Handle));
  return PathBytes(HostedUtf8ToUcs2(Head) + u"/" + Tail);
}

EFI_HANDLE BdsFileFixture::AddHandle(const std::u16string &Path,
                                     const std::vector<std::pair<EFI_GUID *, VOID *>> &Interfaces) {
  // Each path has its own heap vector, because the installed protocol is a pointer to these bytes
  // and must survive growth of Paths.
  Paths.push_back(std::make_unique<BYTES>(PathBytes(Path)));
  EFI_HANDLE Handle = nullptr;
  // The null handle makes this first installation create the handle; the interfaces that follow
  // are added to the same one.
  EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                         Paths.back()->data()),
            EFI_SUCCESS);
  for (const auto &[Guid, Interface] : Interfaces) {
    EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
  }
  return Handle;
}

EFI_HANDLE BdsFileFixture::AddFirmwareVolume(const std::u16string &Path,
                                             const std::map<std::string, TEST_FV_FILE> &Files) {
  auto Volume = std::make_unique<TEST_FV>();
  // Only reading files and sections is backed by data. The other functions refuse, and the
  // remaining fields stay zero.
  Volume->Volume = {};
  Volume->Volume.GetVolumeAttributes = Refuse;
  Volume->Volume.SetVolumeAttributes = Refuse;
  Volume->Volume.ReadFile = FvReadFile;
  Volume->Volume.ReadSection = FvReadSection;
  Volume->Volume.WriteFile = Refuse;
  Volume->Volume.GetNextFile = Refuse;
  Volume->Volume.GetInfo = Refuse;
  Volume->Volume.SetInfo = Refuse;
  Volume->Files = Files;
  EFI_HANDLE Handle = AddHandle(Path, {{&gEfiFirmwareVolume2ProtocolGuid, &Volume->Volume}});
  Volumes.push_back(std::move(Volume));
  return Handle;
}

// Creates a network card whose boot file is File. Handle may be null when the caller does not need
// it. The returned pointer is owned by the fixture and lets a test change StopFails or look at
// Mode.
TEST_NIC *BdsFileFixture::AddNic(const std::u16string &Path, const BYTES &File, EFI_HANDLE *Handle) {
  auto Nic = std::make_unique<TEST_NIC>();
  Nic->LoadFile.LoadFile = NicLoadFile;
  Nic->BaseCode = {};
  Nic->BaseCode.Revision = EFI_PXE_BASE_CODE_PROTOCOL_REVISION;
  Nic->BaseCode.Start = Refuse;
  Nic->BaseCode.Stop = NicStop;
  Nic->BaseCode.Dhcp = Refuse;
  Nic->BaseCode.Discover = Refuse;
  Nic->BaseCode.Mtftp = Refuse;
  Nic->BaseCode.UdpWrite = Refuse;
  Nic->BaseCode.UdpRead = Refuse;
  Nic->BaseCode.SetIpFilter = Refuse;
  Nic->BaseCode.Arp = Refuse;
  Nic->BaseCode.SetParameters = Refuse;
  Nic->BaseCode.SetStationIp = Refuse;
  Nic->BaseCode.SetPackets = Refuse;
  Nic->Mode = {};
  // The public interface points at the same Mode that the callbacks change, so code under test
  // sees Started as soon as a load has set it.
  Nic->BaseCode.Mode = &Nic->Mode;
  Nic->File = File;
  Nic->StopFails = FALSE;
  EFI_HANDLE Added = AddHandle(
      Path, {{&gEfiLoadFileProtocolGuid, &Nic->LoadFile}, {&gEfiPxeBaseCodeProtocolGuid, &Nic->BaseCode}});
  if (Handle != nullptr) {
    *Handle = Added;
  }
  Nics.push_back(std::move(Nic));
  return Nics.back().get();
}

// Returns an interface that refuses every request and is not yet on any handle; the caller
// installs it, for example through AddHandle.
EFI_USB_IO_PROTOCOL *BdsFileFixture::UsbIo() {
  auto Usb = std::make_unique<EFI_USB_IO_PROTOCOL>();
  Usb->UsbControlTransfer = Refuse;
  Usb->UsbBulkTransfer = Refuse;
  Usb->UsbAsyncInterruptTransfer = Refuse;
  Usb->UsbSyncInterruptTransfer = Refuse;
  Usb->UsbIsochronousTransfer = Refuse;
  Usb->UsbAsyncIsochronousTransfer = Refuse;
  Usb->UsbGetDeviceDescriptor = Refuse;
  Usb->UsbGetConfigDescriptor = Refuse;
  Usb->UsbGetInterfaceDescriptor = Refuse;
  Usb->UsbGetEndpointDescriptor = Refuse;
  Usb->UsbGetStringDescriptor = Refuse;
  Usb->UsbGetSupportedLanguages = Refuse;
  Usb->UsbPortReset = Refuse;
  UsbIos.push_back(std::move(Usb));
  return UsbIos.back().get();
}

// Makes a second file system interface that opens the volume of Target, so the same files can
// appear on another handle. Target is not owned and must outlive the relay.
SFS_RELAY *BdsFileFixture::Relay(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Target) {
  auto Relay = std::make_unique<SFS_RELAY>();
  Relay->FileSystem.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  Relay->FileSystem.OpenVolume = RelayOpenVolume;
  Relay->Target = Target;
  Relays.push_back(std::move(Relay));
  return Relays.back().get();
}

TEST_DISK_IO *BdsFileFixture::DiskIo() {
  auto Disk = std::make_unique<TEST_DISK_IO>();
  Disk->DiskIo.Revision = EFI_DISK_IO_PROTOCOL_REVISION;
  Disk->DiskIo.ReadDisk = DiskRead;
  Disk->DiskIo.WriteDisk = Refuse;
  DiskIos.push_back(std::move(Disk));
  return DiskIos.back().get();
}

// Loads an image whose entry point installs the driver binding on its own image handle. If
// Scheduled is false, the image starts here and the binding is installed on return. Otherwise the
// entry point waits for dispatch, and until then DriverBindingHandle is not filled in. Either way
// the caller must assign Supported, Start and Stop before anything connects a controller.
TEST_DRIVER *BdsFileFixture::AddDriver(bool Scheduled) {
  Drivers.push_back(std::make_unique<TEST_DRIVER>());
  TEST_DRIVER *Driver = Drivers.back().get();
  Driver->Binding.Supported = DriverSupported;
  Driver->Binding.Start = DriverStart;
  Driver->Binding.Stop = DriverStop;
  Driver->Binding.Version = 0x10;
  EFI_BOOT_SERVICES *Services = Bs;
  EFI_HANDLE Image = LoadImageOf(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER,
                                 [Driver, Services](EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
                                   Driver->Binding.ImageHandle = ImageHandle;
                                   Driver->Binding.DriverBindingHandle = ImageHandle;
                                   EFI_HANDLE Handle = ImageHandle;
                                   return Services->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid,
                                                                             EFI_NATIVE_INTERFACE, &Driver->Binding);
                                 });
  if (Scheduled) {
    EXPECT_EQ(CoreScheduleDriver(Image), EFI_SUCCESS);
  } else {
    EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  }
  return Driver;
}

// Builds a disk that comes up in layers: the partition driver creates a child handle, the disk I/O
// driver adds its protocol there, and the file system driver needs that protocol before it adds
// the files. Each driver can be absent, started at once or left for dispatch, so a test can stop
// the stack at any layer. The content lives on a separate volume and is reached through a relay.
void BdsFileFixture::AddDisk(const std::map<std::u16string, BYTES> &Files, DRIVER_STATE PartitionDriver,
                             DRIVER_STATE DiskIoDriver, DRIVER_STATE FileSystemDriver) {
  DiskFiles = FileSystemOf(AddVolume(Files));
  Disk = AddHandle(DISK_PATH, {{&gTestMediaGuid, &DiskMedia}});
  Paths.push_back(std::make_unique<BYTES>(PathBytes(std::u16string(DISK_PATH) + u"/" + PARTITION_NODE)));
  BYTES *PartitionPath = Paths.back().get();
  TEST_DISK_IO *PartitionDiskIo = DiskIo();
  SFS_RELAY *PartitionFiles = Relay(DiskFiles);
  EFI_BOOT_SERVICES *Services = Bs;

  // Opens Protocol on Controller by driver for Agent, as a test (closed again) or to keep.
  auto OpenByDriver = [Services](EFI_HANDLE Controller, EFI_GUID *Protocol, TEST_DRIVER *Driver, bool Keep) {
    VOID *Interface = nullptr;
    // Read at call time, because a scheduled driver has no binding handle yet when these functions
    // are created.
    EFI_HANDLE Agent = Driver->Binding.DriverBindingHandle;
    EFI_STATUS Status =
        Services->OpenProtocol(Controller, Protocol, &Interface, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    // A trial open from Supported has to be closed again, or the open in Start would find the
    // protocol already held by this driver.
    if (!EFI_ERROR(Status) && !Keep) {
      Services->CloseProtocol(Controller, Protocol, Agent, Controller);
    }
    return Status;
  };

  if (PartitionDriver != DRIVER_STATE::Absent) {
    TEST_DRIVER *Driver = AddDriver(PartitionDriver == DRIVER_STATE::Scheduled);
    Driver->Supported = [this, Driver, OpenByDriver](EFI_HANDLE Controller) {
      // Disk is read through the fixture on each call, so the driver follows the current handle
      // and declines all others.
      return Controller != Disk ? EFI_UNSUPPORTED : OpenByDriver(Controller, &gTestMediaGuid, Driver, false);
    };
    Driver->Start = [this, Driver, OpenByDriver, Services, PartitionPath](EFI_HANDLE Controller) {
      EFI_STATUS Status = OpenByDriver(Controller, &gTestMediaGuid, Driver, true);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      // A null handle makes the install create a new one, which becomes the partition.
      EFI_HANDLE Child = nullptr;
      Status = Services->InstallMultipleProtocolInterfaces(&Child, &gEfiDevicePathProtocolGuid, PartitionPath->data(),
                                                           &gTestMediaGuid, &PartitionMedia, nullptr);
      if (!EFI_ERROR(Status)) {
        VOID *Interface = nullptr;
        // Opening the parent on behalf of the child records the link between them, which lets a
        // disconnect find the child and pass it to Stop.
        Status = Services->OpenProtocol(Controller, &gTestMediaGuid, &Interface, Driver->Binding.DriverBindingHandle,
                                        Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
        Partition = Child;
      }
      return Status;
    };
    Driver->Stop = [this, Driver, Services](EFI_HANDLE Controller, UINTN Children, EFI_HANDLE *ChildHandles) {
      EFI_HANDLE Agent = Driver->Binding.DriverBindingHandle;
      // A disconnect calls Stop with the children first and then with a count of zero for the
      // controller itself, when the hold taken in Start is released.
      if (Children == 0) {
        return Services->CloseProtocol(Controller, &gTestMediaGuid, Agent, Controller);
      }
      for (UINTN Index = 0; Index < Children; Index++) {
        Services->CloseProtocol(Controller, &gTestMediaGuid, Agent, ChildHandles[Index]);
        // Uninstalling needs the exact pointers that were installed; the path looked up from the
        // handle is the one Start supplied.
        Services->UninstallMultipleProtocolInterfaces(ChildHandles[Index], &gEfiDevicePathProtocolGuid,
                                                      DevicePathFromHandle(ChildHandles[Index]), &gTestMediaGuid,
                                                      &PartitionMedia, nullptr);
      }
      Partition = nullptr;
      return EFI_SUCCESS;
    };
  }

  if (DiskIoDriver != DRIVER_STATE::Absent) {
    TEST_DRIVER *Driver = AddDriver(DiskIoDriver == DRIVER_STATE::Scheduled);
    Driver->Supported = [this, Driver, OpenByDriver](EFI_HANDLE Controller) {
      // Partition is null until the partition driver has started and again after it stops, so this
      // driver has nothing to bind to in between.
      return Controller != Partition || Partition == nullptr ? EFI_UNSUPPORTED
                                                             : OpenByDriver(Controller, &gTestMediaGuid, Driver, false);
    };
    Driver->Start = [Driver, OpenByDriver, Services, PartitionDiskIo](EFI_HANDLE Controller) {
      EFI_STATUS Status = OpenByDriver(Controller, &gTestMediaGuid, Driver, true);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      EFI_HANDLE Handle = Controller;
      return Services->InstallProtocolInterface(&Handle, &gEfiDiskIoProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &PartitionDiskIo->DiskIo);
    };
    Driver->Stop = [Driver, Services, PartitionDiskIo](EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
      // Undoes Start in reverse: the protocol it produced goes first, then its hold on the media
      // protocol.
      Services->UninstallProtocolInterface(Controller, &gEfiDiskIoProtocolGuid, &PartitionDiskIo->DiskIo);
      return Services->CloseProtocol(Controller, &gTestMediaGuid, Driver->Binding.DriverBindingHandle, Controller);
    };
  }

  if (FileSystemDriver != DRIVER_STATE::Absent) {
    TEST_DRIVER *Driver = AddDriver(FileSystemDriver == DRIVER_STATE::Scheduled);
    Driver->Supported = [this, Driver, OpenByDriver](EFI_HANDLE Controller) {
      return Controller != Partition || Partition == nullptr
                 ? EFI_UNSUPPORTED
                 : OpenByDriver(Controller, &gEfiDiskIoProtocolGuid, Driver, false);
    };
    Driver->Start = [Driver, OpenByDriver, Services, PartitionFiles](EFI_HANDLE Controller) {
      EFI_STATUS Status = OpenByDriver(Controller, &gEfiDiskIoProtocolGuid, Driver, true);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      EFI_HANDLE Handle = Controller;
      return Services->InstallProtocolInterface(&Handle, &gEfiSimpleFileSystemProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &PartitionFiles->FileSystem);
    };
    Driver->Stop = [Driver, Services, PartitionFiles](EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
      Services->UninstallProtocolInterface(Controller, &gEfiSimpleFileSystemProtocolGuid, &PartitionFiles->FileSystem);
      return Services->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, Driver->Binding.DriverBindingHandle,
                                     Controller);
    };
  }
}

// Finds the type of the memory map entry that covers Address, or EfiMaxMemoryType when no entry
// does.
UINT32 BdsFileFixture::MemoryTypeAt(EFI_PHYSICAL_ADDRESS Address) {
  UINTN MapSize = 0, MapKey = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EXPECT_EQ(Bs->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  // The first call only reports sizes. Room for 16 more descriptors allows for a map that grows
  // before the second call.
  std::vector<UINT8> Map(MapSize + 16 * DescriptorSize);
  MapSize = Map.size();
  EXPECT_EQ(Bs->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &MapKey,
                             &DescriptorSize, &Version),
            EFI_SUCCESS);
  // Steps by the reported descriptor size, which may be larger than the structure; a step of
  // sizeof would then misread later entries.
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR Descriptor;
    std::memcpy(&Descriptor, Map.data() + Offset, sizeof(Descriptor));
    // Comparing the distance from the start avoids adding the length to the base, which could
    // overflow near the top of the address space.
    if (Address >= Descriptor.PhysicalStart &&
        Address - Descriptor.PhysicalStart < EFI_PAGES_TO_SIZE(Descriptor.NumberOfPages)) {
      return Descriptor.Type;
    }
  }
  return EfiMaxMemoryType;
}

EFI_PHYSICAL_ADDRESS BdsFileFixture::TestPages(UINTN Pages, EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS At) {
  // Passed in and out: with AllocateAddress it names the wanted page, with AllocateMaxAddress the
  // highest allowed address, and on return it holds the pages obtained.
  EFI_PHYSICAL_ADDRESS Address = At;
  EXPECT_EQ(Bs->AllocatePages(Type, EfiBootServicesData, Pages, &Address), EFI_SUCCESS);
  return Address;
}

// Loads a file, checks it, frees it and returns the status for the caller to judge. Content and
// memory type are checked only after success, but the pool balance is checked after a failure too,
// so error paths must clean up as well.
EFI_STATUS BdsFileFixture::LoadAndCheck(EFI_DEVICE_PATH_PROTOCOL *Path, EFI_ALLOCATE_TYPE Type,
                                        EFI_PHYSICAL_ADDRESS *Base, const BYTES &Expected) {
  UINTN PoolBefore = TrackedPool();
  UINTN Size = 0;
  EFI_STATUS Status = BdsFileLoad(Path, Type, Base, &Size);
  if (!EFI_ERROR(Status)) {
    EXPECT_EQ(Size, Expected.size());
    const UINT8 *Data = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(*Base));
    // The shorter length bounds the read, so a wrong Size is reported as a mismatch without
    // running past the loaded pages.
    EXPECT_EQ(BYTES(Data, Data + std::min(Size, Expected.size())), Expected);
    EXPECT_EQ(MemoryTypeAt(*Base), static_cast<UINT32>(EfiBootServicesCode));
    // The page count is derived from the size, rounded up: 5000 bytes are 2 pages of 4096. The
    // type check that follows confirms that the first page is free again.
    EXPECT_EQ(Bs->FreePages(*Base, EFI_SIZE_TO_PAGES(Size)), EFI_SUCCESS);
    EXPECT_EQ(MemoryTypeAt(*Base), static_cast<UINT32>(EfiConventionalMemory));
  }
  EXPECT_EQ(TrackedPool(), PoolBefore) << "the load left pool behind";
  return Status;
}
