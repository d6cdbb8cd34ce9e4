// The smallest real UEFI application: it prints through the console it is given and builds a device tree
// with libfdt. Its only job is to prove the AArch64 image chain (freestanding link with libfdt and the C
// runtime, ELF to PE32+ conversion, base relocations) on a real image.
#include <Library/UefiImageEntry.h>
#include <Uefi.h>

#include <libfdt.h>

namespace {

alignas(8) UINT8 mTreeBuffer[512];

constexpr char HELLO_MODEL[] = "HelloApp test tree";

// A table of pointers: each entry is an absolute address, so the image carries R_AARCH64_RELATIVE
// relocations that the loader must apply before these strings can be printed.
const CHAR16 *const mMessages[] = {
    u"HelloApp: device tree built and checked\r\n",
    u"HelloApp: libfdt could not build a tree\r\n",
    u"HelloApp: libfdt rejected the tree it built\r\n",
};

enum HELLO_OUTCOME : UINTN { HelloOutcomeOk, HelloOutcomeBuildFailed, HelloOutcomeCheckFailed };

HELLO_OUTCOME HelloBuildTree() {
  if (fdt_create_empty_tree(mTreeBuffer, sizeof(mTreeBuffer)) != 0 ||
      fdt_setprop_string(mTreeBuffer, 0, "model", HELLO_MODEL) != 0) {
    return HelloOutcomeBuildFailed;
  }
  int Length = 0;
  const void *Model = fdt_getprop(mTreeBuffer, 0, "model", &Length);
  if (fdt_check_header(mTreeBuffer) != 0 || Model == nullptr || Length != static_cast<int>(sizeof(HELLO_MODEL))) {
    return HelloOutcomeCheckFailed;
  }
  return HelloOutcomeOk;
}

EFI_STATUS EFIAPI HelloAppMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  const HELLO_OUTCOME Outcome = HelloBuildTree();
  if (SystemTable->ConOut != nullptr) {
    SystemTable->ConOut->OutputString(SystemTable->ConOut, const_cast<CHAR16 *>(mMessages[Outcome]));
  }
  return Outcome == HelloOutcomeOk ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

} // namespace

UEFI_IMAGE_ENTRY(HelloAppMain)
