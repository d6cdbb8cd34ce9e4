// What the storage drivers share among themselves.
#pragma once
#include "Storage.h"

#include <Uefi/Protocol/DriverBinding.h>

extern EFI_DRIVER_BINDING_PROTOCOL gStorageDiskIoDriverBinding;
extern EFI_DRIVER_BINDING_PROTOCOL gStoragePartitionDriverBinding;
extern EFI_DRIVER_BINDING_PROTOCOL gStorageImageDriverBinding;
