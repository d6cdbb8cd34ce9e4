// The kernel start on AArch64.
#include "LinuxStarter.h"

#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>

namespace {

// The text of a device path, "<none>" for none; *Text is pool to release when not NULL.
CONST CHAR16 *PathText(CONST EFI_DEVICE_PATH_PROTOCOL *Path, CHAR16 **Text) {
  *Text = nullptr;
  if (Path == nullptr) {
    return u"<none>";
  }
  *Text = ConvertDevicePathToText(Path, FALSE, FALSE);
  return *Text != nullptr ? *Text : u"<invalid>";
}

} // namespace

EFI_STATUS StarterBootWithFdt(IN UINT64 SystemMemoryBase, IN CONST EFI_DEVICE_PATH_PROTOCOL *LinuxKernelDevicePath,
                              IN CONST EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath OPTIONAL,
                              IN CONST EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath OPTIONAL,
                              IN CONST CHAR8 *CommandLine OPTIONAL) {
  CHAR16 *Kernel;
  CHAR16 *Initrd;
  CHAR16 *Fdt;
  CONST CHAR16 *KernelText = PathText(LinuxKernelDevicePath, &Kernel);
  CONST CHAR16 *InitrdText = PathText(InitrdDevicePath, &Initrd);
  CONST CHAR16 *FdtText = PathText(FdtDevicePath, &Fdt);
  Print(u"StarterBootWithFdt: SystemMemoryBase=0x%016lX Kernel=%s Initrd=%s Fdt=%s CommandLine=%a%a%a\r\n",
        SystemMemoryBase, KernelText, InitrdText, FdtText, CommandLine != nullptr ? "\"" : "",
        CommandLine != nullptr ? CommandLine : "<none>", CommandLine != nullptr ? "\"" : "");
  CHAR16 *Texts[] = {Kernel, Initrd, Fdt};
  for (CHAR16 *Text : Texts) {
    if (Text != nullptr) {
      FreePool(Text);
    }
  }
  return EFI_NOT_STARTED;
}

EFI_STATUS StarterBootWithAtags(IN UINT64 SystemMemoryBase, IN CONST EFI_DEVICE_PATH_PROTOCOL *LinuxKernelDevicePath,
                                IN CONST EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath OPTIONAL,
                                IN CONST CHAR8 *CommandLine OPTIONAL, IN UINTN MachineType) {
  return EFI_UNSUPPORTED;
}
