// What the storage drivers share among themselves.
#pragma once
#include "Storage.h"

#include <Library/BaseLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/DriverBinding.h>

extern EFI_DRIVER_BINDING_PROTOCOL gStorageDiskIoDriverBinding;
extern EFI_DRIVER_BINDING_PROTOCOL gStoragePartitionDriverBinding;
extern EFI_DRIVER_BINDING_PROTOCOL gStorageImageDriverBinding;

// A driver's list of its records starts afresh when the hosted board brings up a new core: the records of the
// last one went with its pool. Core remembers whose records List holds.
inline VOID StorageSyncListWithCore(IN OUT LIST_ENTRY *List, IN OUT EFI_BOOT_SERVICES **Core) {
  if (*Core != gBS) {
    InitializeListHead(List);
    *Core = gBS;
  }
}
