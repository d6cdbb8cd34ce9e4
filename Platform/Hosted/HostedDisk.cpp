// Disk image files as block devices.
#include "HostedDisk.h"

#include <Storage.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

// Serves block reads straight from host files, keeping one heap record per disk on a shared list,
// so the backing pointer given to the storage layer stays valid while the list grows. Adding a
// disk opens the file, makes sure the drivers are installed, creates the device and only then
// lists the record; an earlier return destroys the record, which closes its descriptor. Removal
// destroys the devices before the records they read from.
struct HOSTED_DISK {
  STORAGE_BLOCK_BACKING Backing; // first: the device hands this pointer back
  int Fd = -1;
  EFI_HANDLE Handle = nullptr;
  ~HOSTED_DISK() {
    if (Fd >= 0) {
      close(Fd);
    }
  }
};

std::vector<std::unique_ptr<HOSTED_DISK>> &Disks() {
  static std::vector<std::unique_ptr<HOSTED_DISK>> TheDisks;
  return TheDisks;
}
bool mOwnDrivers = false;

EFI_STATUS EFIAPI DiskRead(STORAGE_BLOCK_BACKING *This, UINT64 Lba, UINTN Count, VOID *Buffer) {
  HOSTED_DISK *Disk = reinterpret_cast<HOSTED_DISK *>(This);
  UINTN Size = Count * STORAGE_BLOCK_SIZE;
  UINTN Done = 0;
  while (Done < Size) {
    // A read may return fewer bytes than asked, so the next one resumes at Done: with 512-byte
    // blocks, Lba 3 and 100 bytes done, it starts at file offset 1636.
    ssize_t Got = pread(Disk->Fd, static_cast<UINT8 *>(Buffer) + Done, Size - Done,
                        static_cast<off_t>(Lba * STORAGE_BLOCK_SIZE + Done));
    if (Got < 0 && errno == EINTR) {
      continue;
    }
    // Zero means the file ended early, as when it shrank after being added; retrying would loop
    // forever.
    if (Got <= 0) {
      return EFI_DEVICE_ERROR;
    }
    Done += static_cast<UINTN>(Got);
  }
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS HostedDiskAdd(const std::string &File, EFI_HANDLE *Handle) {
  if (!HostedIsRunning()) {
    return EFI_NOT_READY;
  }
  auto Disk = std::make_unique<HOSTED_DISK>();
  Disk->Fd = open(File.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat Status;
  if (Disk->Fd < 0 || fstat(Disk->Fd, &Status) != 0 || !S_ISREG(Status.st_mode)) {
    return EFI_NOT_FOUND;
  }
  Disk->Backing.Read = DiskRead;
  Disk->Backing.Write = nullptr;
  Disk->Backing.BlockCount = static_cast<UINT64>(Status.st_size) / STORAGE_BLOCK_SIZE;
  Disk->Backing.IoAlign = 0;
  if (Disk->Backing.BlockCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Result = StorageDriversInstall(CoreFirmwareImageHandle());
  // EFI_ALREADY_STARTED leaves the flag as it was, so a second disk keeps the ownership the first
  // one took.
  if (Result == EFI_SUCCESS) {
    mOwnDrivers = true;
  } else if (Result != EFI_ALREADY_STARTED) {
    return Result;
  }
  Result = StorageBlockDeviceCreate(&Disk->Backing, &Disk->Handle);
  if (EFI_ERROR(Result)) {
    return Result;
  }
  if (Handle != nullptr) {
    *Handle = Disk->Handle;
  }
  Disks().push_back(std::move(Disk));
  return EFI_SUCCESS;
}

VOID HostedDiskRemoveAll() {
  if (HostedIsRunning()) {
    for (auto &Disk : Disks()) {
      StorageBlockDeviceDestroy(Disk->Handle);
    }
    if (mOwnDrivers) {
      StorageDriversUninstall();
    }
  }
  mOwnDrivers = false;
  Disks().clear();
}
