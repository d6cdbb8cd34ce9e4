// The kernel start: the device-tree boot and the ATAG boot. Both return only when they fail.
#pragma once
#include <Uefi.h>
#include <Uefi/Protocol/DevicePath.h>

// Loads the kernel, the initial RAM disk (InitrdDevicePath, may be NULL) and the device tree (FdtDevicePath,
// NULL: the firmware's) and starts the kernel with CommandLine (8-bit, may be NULL).
//
// Until the kernel start is in place this entry only records its call: it prints one line on the console,
//   StarterBootWithFdt: SystemMemoryBase=0x<16 hex digits> Kernel=<text> Initrd=<text> Fdt=<text>
//   CommandLine=<text>
// (one line, the fields separated by one blank, ended by CR LF), where a device path is given in its text form
// and the command line between double quotes, and an absent one as <none>; it then returns EFI_NOT_STARTED.
EFI_STATUS StarterBootWithFdt(IN UINT64 SystemMemoryBase, IN CONST EFI_DEVICE_PATH_PROTOCOL *LinuxKernelDevicePath,
                              IN CONST EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath OPTIONAL,
                              IN CONST EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath OPTIONAL,
                              IN CONST CHAR8 *CommandLine OPTIONAL);

// The ATAG boot of 32-bit kernels does not exist on AArch64: EFI_UNSUPPORTED, nothing loaded or printed.
EFI_STATUS StarterBootWithAtags(IN UINT64 SystemMemoryBase, IN CONST EFI_DEVICE_PATH_PROTOCOL *LinuxKernelDevicePath,
                                IN CONST EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath OPTIONAL,
                                IN CONST CHAR8 *CommandLine OPTIONAL, IN UINTN MachineType);
