// An application for the boot manager's tests: it prints the shell parameters it was started with, one bracketed
// argument after another, and fails with EFI_ABORTED when one of them is "fail".
#include <Library/BaseLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiImageEntry.h>
#include <Uefi/Protocol/ShellParameters.h>

namespace {

EFI_STATUS EFIAPI ArgvAppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) SystemTable;
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, reinterpret_cast<VOID **>(&Parameters));
  if (EFI_ERROR(Status)) {
    Print(u"ArgvApp: no shell parameters\r\n");
    return Status;
  }
  Print(u"ArgvApp: %u", static_cast<UINT32>(Parameters->Argc));
  BOOLEAN Fail = FALSE;
  for (UINTN Index = 0; Index < Parameters->Argc; Index++) {
    Print(u" [%s]", Parameters->Argv[Index]);
    Fail = Fail || StrCmp(Parameters->Argv[Index], u"fail") == 0;
  }
  Print(u"\r\n");
  return Fail ? EFI_ABORTED : EFI_SUCCESS;
}

} // namespace

UEFI_IMAGE_ENTRY(ArgvAppEntry)
