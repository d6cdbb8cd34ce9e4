// The setup command: the form browser over the form sets of the HII database.
#include "ShellInternal.h"

#include <HiiBrowser.h>

#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/FormBrowser2.h>
#include <Uefi/Protocol/HiiDatabase.h>

EFI_STATUS ShellCommandSetup(IN UINTN Argc, IN CHAR16 **Argv) {
  if (Argc > 2) {
    ErrorPrint(u"setup: usage: setup [NAME]\r\n");
    return EFI_INVALID_PARAMETER;
  }
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  EFI_FORM_BROWSER2_PROTOCOL *Browser = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database))) ||
      EFI_ERROR(gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Browser)))) {
    ErrorPrint(u"setup: there is no form browser\r\n");
    return EFI_UNSUPPORTED;
  }
  UINTN Size = 0;
  EFI_STATUS Status = Database->ListPackageLists(Database, EFI_HII_PACKAGE_FORMS, nullptr, &Size, nullptr);
  EFI_HII_HANDLE *Handles = nullptr;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Handles = static_cast<EFI_HII_HANDLE *>(AllocatePool(Size));
    Status = Handles == nullptr ? EFI_OUT_OF_RESOURCES
                                : Database->ListPackageLists(Database, EFI_HII_PACKAGE_FORMS, nullptr, &Size, Handles);
  }
  if (EFI_ERROR(Status)) {
    if (Handles != nullptr) {
      FreePool(Handles);
    }
    if (Status == EFI_NOT_FOUND) {
      ErrorPrint(u"setup: there are no forms\r\n");
    } else {
      ErrorPrint(u"setup: %r\r\n", Status);
    }
    return Status;
  }
  UINTN Count = Size / sizeof(EFI_HII_HANDLE);
  UINTN Chosen = Count;
  if (Argc == 2) {
    for (UINTN Index = 0; Index < Count && Chosen == Count; Index++) {
      CHAR16 *Title = nullptr;
      if (!EFI_ERROR(HiiBrowserGetFormSetTitle(Handles[Index], &Title))) {
        if (StriCmp(Title, Argv[1]) == 0) {
          Chosen = Index;
        }
        FreePool(Title);
      }
    }
    if (Chosen == Count) {
      FreePool(Handles);
      ErrorPrint(u"setup: no form set is titled '%s'\r\n", Argv[1]);
      return EFI_NOT_FOUND;
    }
  }
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  Status = Chosen < Count ? Browser->SendForm(Browser, &Handles[Chosen], 1, nullptr, 0, nullptr, &Request)
                          : HiiBrowserSetupMenu(Handles, Count, &Request);
  FreePool(Handles);
  if (EFI_ERROR(Status)) {
    ErrorPrint(u"setup: %r\r\n", Status);
    return Status;
  }
  if (Request == EFI_BROWSER_ACTION_REQUEST_RESET) {
    Print(u"setup: the changes take effect after a reset\r\n");
  } else if (Request == EFI_BROWSER_ACTION_REQUEST_RECONNECT) {
    Print(u"setup: the changes take effect when the driver is connected again\r\n");
  }
  return EFI_SUCCESS;
}
