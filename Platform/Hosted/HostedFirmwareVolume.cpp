// Host files as firmware volumes, and their drivers started by the dispatcher as at a real boot.
#include "HostedFirmwareVolume.h"

#include <StorageFirmwareVolume.h>

#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Pi/DxeServices.h>

#include <fstream>
#include <iterator>

namespace {

// Turns host files into volumes one by one, schedules the drivers of each, and runs the dispatcher
// once after the last file, so that it sees the drivers of all volumes together. A failure returns
// at once without dispatching, and volumes added before it stay until they are all removed. The
// dispatcher is reached through a table found by GUID in the system table, so gST must be set by
// then.
DXE_SERVICES *DxeServices() {
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &gEfiDxeServicesTableGuid)) {
      return static_cast<DXE_SERVICES *>(gST->ConfigurationTable[Index].VendorTable);
    }
  }
  return nullptr;
}

} // namespace

EFI_STATUS HostedFirmwareVolumeAddFiles(const std::vector<std::string> &Files, std::string *Error) {
  UINTN Drivers = 0;
  for (const std::string &File : Files) {
    std::ifstream Stream(File, std::ios::binary);
    std::vector<UINT8> Bytes{std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
    // A file that never opened also gives empty Bytes; the stream state tells it from an empty
    // file, which goes on to StorageAddFirmwareVolume.
    if (!Stream.is_open() || Stream.bad()) {
      *Error = "cannot read " + File;
      return EFI_NOT_FOUND;
    }
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS Status = StorageAddFirmwareVolume(Bytes.data(), Bytes.size(), &Handle);
    if (EFI_ERROR(Status)) {
      *Error = Status == EFI_VOLUME_CORRUPTED ? File + " is no firmware volume" : File + ": the volume was refused";
      return Status;
    }
    UINTN Scheduled = 0;
    Status = StorageScheduleFirmwareVolumeDrivers(Handle, CoreFirmwareImageHandle(), CoreScheduleDriver, &Scheduled);
    Drivers += Scheduled;
    if (EFI_ERROR(Status)) {
      *Error = File + ": a driver cannot be loaded";
      return Status;
    }
  }
  if (Drivers != 0) {
    DXE_SERVICES *Ds = DxeServices();
    if (Ds == nullptr) {
      *Error = "no DXE services table";
      return EFI_NOT_FOUND;
    }
    Ds->Dispatch();
    // Comes after the dispatch because a driver can bind controllers only once its entry point has
    // installed its binding.
    HostedConnectAll();
  }
  return EFI_SUCCESS;
}

VOID HostedFirmwareVolumeRemoveAll() { StorageRemoveAllFirmwareVolumes(); }
