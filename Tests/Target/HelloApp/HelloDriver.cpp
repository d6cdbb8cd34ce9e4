// A boot-service driver that announces itself and stays resident: the driver flavour of the image chain,
// without libfdt.
#include <Library/UefiImageEntry.h>
#include <Uefi.h>

namespace {

// Relocated pointers in writable data, next to a flag in .bss.
const CHAR16 *mBanner[] = {u"HelloDriver: ", u"loaded\r\n"};
BOOLEAN mStarted;

EFI_STATUS EFIAPI HelloDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // One loaded copy starts once; its globals already belong to the first start.
  if (mStarted) {
    return EFI_ALREADY_STARTED;
  }
  mStarted = TRUE;
  if (SystemTable->ConOut != nullptr) {
    for (const CHAR16 *Part : mBanner) {
      SystemTable->ConOut->OutputString(SystemTable->ConOut, const_cast<CHAR16 *>(Part));
    }
  }
  return EFI_SUCCESS;
}

} // namespace

UEFI_IMAGE_ENTRY(HelloDriverEntry)
