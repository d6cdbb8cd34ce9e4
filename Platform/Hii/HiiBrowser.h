// The platform's form browser: EFI_FORM_BROWSER2_PROTOCOL over the HII database, with a text UI on ConOut and
// ConIn.
//
// SendForm shows the form set of one package list (with several handles, a menu of their form sets first). With
// no FormSetGuid it takes the first form set of the platform setup class, or else the first one. The browser
// keeps its own copy of every varstore: filled from storage when the form set opens (buffer varstores through the
// configuration routing protocol, EFI varstores through the variable services; the form's defaults when that
// fails) and written back on a save. Conditions are evaluated again after every change. Questions with the
// callback flag see EFI_BROWSER_ACTION_FORM_OPEN and FORM_CLOSE as their form opens and closes, CHANGING and
// CHANGED around every change, SUBMITTED after a save; ActionRequest answers are carried out.
//
// BrowserCallback hands out (RetrieveData TRUE) or takes (FALSE) the copy of a varstore of the form set on show,
// as a configuration string; with no VariableGuid and VariableName it is the form set's first varstore.
#pragma once
#include <Uefi.h>

#include <Uefi/Hii/HiiPackage.h>
#include <Uefi/Protocol/HiiConfigAccess.h>

// Installs the protocol on a handle of its own. EFI_ALREADY_STARTED when it is there already.
EFI_STATUS HiiBrowserInstall(VOID);
VOID HiiBrowserUninstall(VOID);

// The title of the form set of Handle's package list (the first one), as a pool copy.
EFI_STATUS HiiBrowserGetFormSetTitle(IN EFI_HII_HANDLE Handle, OUT CHAR16 **Title);

// The setup menu of the form sets of Handles (by title; Enter opens one, Esc leaves), on the whole screen.
// *ActionRequest is a reset or reconnect a form set asked for, NONE otherwise.
EFI_STATUS HiiBrowserSetupMenu(IN EFI_HII_HANDLE *Handles, IN UINTN Count,
                               OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest);
