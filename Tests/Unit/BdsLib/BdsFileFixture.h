// The file loader's tests run on the real core with small devices of their own: file systems (volumes over
// in-memory backings, and a relay that serves such a volume on another handle), firmware volumes, a network
// device with load file and PXE base code, USB and disk handles, and drivers that build a disk's partition and
// its file system only when they are connected.
#pragma once
#include "CoreFixture.h"

#include <StorageVolume.h>

#include <Library/BdsLib.h>
#include <Uefi/Protocol/DiskIo.h>
#include <Uefi/Protocol/DriverBinding.h>
#include <Uefi/Protocol/FirmwareVolume2.h>
#include <Uefi/Protocol/LoadFile.h>
#include <Uefi/Protocol/PxeBaseCode.h>
#include <Uefi/Protocol/SimpleFileSystem.h>
#include <Uefi/Protocol/UsbIo.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using BYTES = std::vector<UINT8>;

BYTES Bytes(const std::string &Text);
// A device path from its text form, in host memory (so that it can sit on a handle for the whole test).
BYTES PathBytes(const std::u16string &Text);
inline EFI_DEVICE_PATH_PROTOCOL *AsPath(BYTES &Path) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
}
std::string PathText(CONST EFI_DEVICE_PATH_PROTOCOL *Path);

// Files of one volume, by name without the leading '\'.
struct MEMORY_BACKING {
  STORAGE_BACKING Backing;
  std::map<std::u16string, BYTES> Files;
};

// Serves another file system's volume on a handle of its own.
struct SFS_RELAY {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Target;
};

struct TEST_FV_FILE {
  BYTES Whole;
  BYTES Pe32; // empty: the file has no PE32 section
};
struct TEST_FV {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Volume;
  std::map<std::string, TEST_FV_FILE> Files; // by GUID text
};

struct TEST_NIC {
  EFI_LOAD_FILE_PROTOCOL LoadFile;
  EFI_PXE_BASE_CODE_PROTOCOL BaseCode;
  EFI_PXE_BASE_CODE_MODE Mode;
  BYTES File;
  BOOLEAN StopFails; // the base code cannot be stopped
};

struct TEST_DISK_IO {
  EFI_DISK_IO_PROTOCOL DiskIo;
};

// A marker the test's own drivers bind to (no platform driver knows it).
struct TEST_MEDIA {
  UINT64 Revision;
};
inline EFI_GUID gTestMediaGuid = {0x3a4c8d10, 0x52e1, 0x4b7f, {0x9c, 0x20, 0x6d, 0x11, 0x8e, 0x5a, 0x70, 0x01}};

struct TEST_DRIVER {
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  std::function<EFI_STATUS(EFI_HANDLE Controller)> Supported;
  std::function<EFI_STATUS(EFI_HANDLE Controller)> Start;
  std::function<EFI_STATUS(EFI_HANDLE Controller, UINTN Children, EFI_HANDLE *ChildHandles)> Stop;
};

enum class DRIVER_STATE { Loaded, Scheduled, Absent };

class BdsFileFixture : public CoreFixture {
protected:
  void SetUp() override;
  void TearDown() override;
  // A fresh core for the next case of a table (the test's devices of the previous core are gone).
  void Reset();

  // A volume over Files on a handle of its own (path VenHw(...)).
  EFI_HANDLE AddVolume(const std::map<std::u16string, BYTES> &Files);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystemOf(EFI_HANDLE Handle);
  // A full path: the handle's own path, then the nodes of Tail (text).
  BYTES PathOf(EFI_HANDLE Handle, const std::u16string &Tail);

  // A new handle with the device path Path (kept alive by the fixture) and the given interfaces.
  EFI_HANDLE AddHandle(const std::u16string &Path, const std::vector<std::pair<EFI_GUID *, VOID *>> &Interfaces);

  EFI_HANDLE AddFirmwareVolume(const std::u16string &Path, const std::map<std::string, TEST_FV_FILE> &Files);
  TEST_NIC *AddNic(const std::u16string &Path, const BYTES &File, EFI_HANDLE *Handle = nullptr);
  EFI_USB_IO_PROTOCOL *UsbIo();
  SFS_RELAY *Relay(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Target);
  TEST_DISK_IO *DiskIo();

  // The driver's image is started now, or only scheduled for the next Dispatch.
  TEST_DRIVER *AddDriver(bool Scheduled);
  void AddIdleDriver();
  // Pool buffers allocated through gBS and not freed since the core came up.
  static UINTN TrackedPool();
  // The disk (VenHw(DISK)) and three drivers that turn it into partition 1 (HD(...)) with disk I/O and then a
  // file system over Files. Each driver is loaded, scheduled or left out.
  void AddDisk(const std::map<std::u16string, BYTES> &Files, DRIVER_STATE Partition, DRIVER_STATE DiskIo,
               DRIVER_STATE FileSystem);
  static constexpr const char16_t *DISK_PATH = u"VenHw(6B0F2A14-73C5-4E38-A1D2-5F7C90E3B611)";
  static constexpr const char16_t *PARTITION_NODE =
      u"HD(1,GPT,1C9B5E02-4F6A-4D3B-8E71-2A0D6C4F9B35,0x800,0x10000)";
  EFI_HANDLE Disk = nullptr;
  EFI_HANDLE Partition = nullptr;

  // Loads Path with BdsFileLoad and checks the pool the load left behind (none), the pages' memory type and
  // contents and that the caller can free them; returns the status and the base address.
  EFI_STATUS LoadAndCheck(EFI_DEVICE_PATH_PROTOCOL *Path, EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Base,
                          const BYTES &Expected);
  // The memory type of the map's descriptor that holds Address (EfiMaxMemoryType when none does).
  UINT32 MemoryTypeAt(EFI_PHYSICAL_ADDRESS Address);
  // Pages allocated for the test itself (freed at TearDown by the core).
  EFI_PHYSICAL_ADDRESS TestPages(UINTN Pages, EFI_ALLOCATE_TYPE Type = AllocateAnyPages, EFI_PHYSICAL_ADDRESS At = 0);

private:
  void TrackPool();
  EFI_BOOT_SERVICES Tracked = {};
  EFI_HANDLE SavedImage = nullptr;
  std::vector<std::unique_ptr<MEMORY_BACKING>> Backings;
  std::vector<std::unique_ptr<BYTES>> Paths;
  std::vector<std::unique_ptr<TEST_FV>> Volumes;
  std::vector<std::unique_ptr<TEST_NIC>> Nics;
  std::vector<std::unique_ptr<EFI_USB_IO_PROTOCOL>> UsbIos;
  std::vector<std::unique_ptr<SFS_RELAY>> Relays;
  std::vector<std::unique_ptr<TEST_DISK_IO>> DiskIos;
  std::vector<std::unique_ptr<TEST_DRIVER>> Drivers;
  TEST_MEDIA DiskMedia = {1};
  TEST_MEDIA PartitionMedia = {1};
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *DiskFiles = nullptr;
};
