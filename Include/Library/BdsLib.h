// The loader's boot-file access: files named by device paths read into fresh pages, and the boot-services exit.
#pragma once
#include <Uefi.h>
#include <Uefi/Protocol/DevicePath.h>

// Reads the file DevicePath names into pages of EfiBootServicesCode allocated with Type (AllocateAnyPages,
// AllocateMaxAddress: *BaseAddress is the highest address allowed, AllocateAddress: exactly *BaseAddress).
// On success *BaseAddress is the start of the pages and *FileSize the file's size in bytes; the caller frees
// EFI_SIZE_TO_PAGES(*FileSize) pages. A short-form path is expanded on a private copy of the pointer.
EFI_STATUS BdsFileLoad(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_ALLOCATE_TYPE Type,
                       IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize);

// The same, returning the expanded path in *DevicePath: when it differs from the path given, it is pool the
// caller frees (the path given stays the caller's either way).
EFI_STATUS BdsFileLoadAndUpdatePath(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_ALLOCATE_TYPE Type,
                                    IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize);

// Connects the controllers along *DevicePath (running the DXE dispatcher when no progress is made) and expands
// a short-form path; *Handle is the handle reached (NULL when no device lies on the path) and
// *RemainingDevicePath the part of the path beyond it. An expanded path replaces *DevicePath as above.
EFI_STATUS BdsFileResolve(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, OUT EFI_HANDLE *Handle,
                          OUT EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath);

// Connects every controller recursively, again after each successful dispatch. Always EFI_SUCCESS.
EFI_STATUS BdsFileConnectEverything(VOID);

// Gets the memory map and calls ExitBootServices for ImageHandle until the firmware accepts, within a bound;
// the last failure when the bound is reached.
EFI_STATUS BdsLeaveBootServices(IN EFI_HANDLE ImageHandle);
