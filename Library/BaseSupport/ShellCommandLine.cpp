// The shell library: finding the shell and parsing a command's arguments against its flag table.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/ShellCommandLineLib.h>
#include <Library/UefiBootServicesTableLib.h>

// Finds the shell's two protocols and turns an argument array into a list that can be queried by
// flag name or by position. ShellInitialize fills both globals; ShellCommandLineParseEx takes its
// arguments from them, while ShellCommandLineParseArguments accepts any array. A list entry is
// either a flag, with Name set, or a positional argument, with Name NULL, and the lookups tell the
// two apart by Name alone. The caller owns the finished list and releases it with
// ShellCommandLineFreeVarList, which also ends the life of the strings the lookups returned.
EFI_SHELL_PROTOCOL *gEfiShellProtocol = nullptr;
EFI_SHELL_PARAMETERS_PROTOCOL *gEfiShellParametersProtocol = nullptr;

namespace {

// With AlwaysAllowNumbers, a '-' followed only by decimal digits is a value, so -12 is not
// flag-like, while -1a, +12 and a lone '-' still are.
BOOLEAN IsFlagLike(CONST CHAR16 *Argument, BOOLEAN AlwaysAllowNumbers) {
  if (Argument[0] != u'-' && Argument[0] != u'+' && Argument[0] != u'/') {
    return FALSE;
  }
  if (AlwaysAllowNumbers && Argument[0] == u'-' && Argument[1] != 0) {
    CONST CHAR16 *Digit = Argument + 1;
    while (*Digit >= u'0' && *Digit <= u'9') {
      Digit++;
    }
    if (*Digit == 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// CheckList must end with an item whose Name is NULL, or the walk runs off the table. Names match
// exactly, case included, and carry their prefix character, as in -b.
CONST SHELL_PARAM_ITEM *FindItem(CONST SHELL_PARAM_ITEM *CheckList, CONST CHAR16 *Name) {
  for (CONST SHELL_PARAM_ITEM *Item = CheckList; Item->Name != nullptr; Item++) {
    if (StrCmp(Item->Name, Name) == 0) {
      return Item;
    }
  }
  return nullptr;
}

SHELL_PARAM_PACKAGE *FindFlag(CONST LIST_ENTRY *Package, CONST CHAR16 *Name) {
  if (Package == nullptr || Name == nullptr) {
    return nullptr;
  }
  for (LIST_ENTRY *Link = Package->ForwardLink; Link != Package; Link = Link->ForwardLink) {
    SHELL_PARAM_PACKAGE *Entry = BASE_CR(Link, SHELL_PARAM_PACKAGE, Link);
    if (Entry->Name != nullptr && StrCmp(Entry->Name, Name) == 0) {
      return Entry;
    }
  }
  return nullptr;
}

VOID FreeEntry(SHELL_PARAM_PACKAGE *Entry) {
  RemoveEntryList(&Entry->Link);
  if (Entry->Name != nullptr) {
    FreePool(Entry->Name);
  }
  if (Entry->Value != nullptr) {
    FreePool(Entry->Value);
  }
  FreePool(Entry);
}

CHAR16 *CopyString(CONST CHAR16 *String) { return static_cast<CHAR16 *>(AllocateCopyPool(StrSize(String), String)); }

// Appends an entry; Name and Value are copied (either may be NULL).
EFI_STATUS AddEntry(LIST_ENTRY *Package, CONST CHAR16 *Name, CONST CHAR16 *Value, UINTN Position,
                    SHELL_PARAM_TYPE Type) {
  SHELL_PARAM_PACKAGE *Entry = static_cast<SHELL_PARAM_PACKAGE *>(AllocateZeroPool(sizeof(SHELL_PARAM_PACKAGE)));
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Entry->Position = Position;
  Entry->Type = Type;
  // The entry starts zeroed, so a string not yet copied is NULL and the cleanup can test for it.
  // Value needs no release because it is copied last: if its copy fails there is nothing to free.
  if ((Name != nullptr && (Entry->Name = CopyString(Name)) == nullptr) ||
      (Value != nullptr && (Entry->Value = CopyString(Value)) == nullptr)) {
    if (Entry->Name != nullptr) {
      FreePool(Entry->Name);
    }
    FreePool(Entry);
    return EFI_OUT_OF_RESOURCES;
  }
  // Linked only when complete, so a failure leaves the list unchanged. Adding at the tail keeps
  // command-line order.
  InsertTailList(Package, &Entry->Link);
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS ShellInitialize(VOID) {
  if (gEfiShellProtocol != nullptr && gEfiShellParametersProtocol != nullptr) {
    return EFI_SUCCESS;
  }
  if (gBS == nullptr || gImageHandle == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  EFI_SHELL_PROTOCOL *Shell = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(gImageHandle, &gEfiShellParametersProtocolGuid,
                                  reinterpret_cast<VOID **>(&Parameters), gImageHandle, nullptr,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_NOT_FOUND;
  }
  // The shell protocol is looked for on this image first and then anywhere in the system. The
  // parameters protocol has no such fallback, since it describes this image's own command line.
  if (EFI_ERROR(gBS->OpenProtocol(gImageHandle, &gEfiShellProtocolGuid, reinterpret_cast<VOID **>(&Shell), gImageHandle,
                                  nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) &&
      EFI_ERROR(gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Shell)))) {
    return EFI_NOT_FOUND;
  }
  // Stored only after both lookups have succeeded, so a failed call changes neither global.
  gEfiShellParametersProtocol = Parameters;
  gEfiShellProtocol = Shell;
  return EFI_SUCCESS;
}

VOID ShellUninitialize(VOID) {
  gEfiShellProtocol = nullptr;
  gEfiShellParametersProtocol = nullptr;
}

EFI_STATUS EFIAPI ShellLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  // The result is dropped so that the constructor also succeeds without a shell;
  // ShellCommandLineParseEx then reports EFI_NOT_READY.
  ShellInitialize();
  return EFI_SUCCESS;
}

EFI_STATUS ShellCommandLineParseArguments(IN CONST CHAR16 *CONST *Argv, IN UINTN Argc,
                                          IN CONST SHELL_PARAM_ITEM *CheckList, OUT LIST_ENTRY **CheckPackage,
                                          OUT CHAR16 **ProblemParam OPTIONAL, IN BOOLEAN AutoPageBreak,
                                          IN BOOLEAN AlwaysAllowNumbers) {
  if (CheckList == nullptr || CheckPackage == nullptr || (Argv == nullptr && Argc != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < Argc; Index++) {
    if (Argv[Index] == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  *CheckPackage = nullptr;
  if (ProblemParam != nullptr) {
    *ProblemParam = nullptr;
  }
  LIST_ENTRY *Package = static_cast<LIST_ENTRY *>(AllocateZeroPool(sizeof(LIST_ENTRY)));
  if (Package == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  InitializeListHead(Package);

  EFI_STATUS Status = EFI_SUCCESS;
  BOOLEAN PageBreak = FALSE;
  UINTN Position = 0;
  for (UINTN Index = 0; Index < Argc && !EFI_ERROR(Status); Index++) {
    CONST CHAR16 *Argument = Argv[Index];
    if (!IsFlagLike(Argument, AlwaysAllowNumbers)) {
      // Position counts positional arguments only. In 'cmd -x a', where -x is a plain flag, cmd
      // gets 0 and a gets 1.
      Status = AddEntry(Package, nullptr, Argument, Position++, TypeValue);
      continue;
    }
    CONST SHELL_PARAM_ITEM *Item = FindItem(CheckList, Argument);
    // This default serves -? and -b, which are accepted even when CheckList does not name them.
    SHELL_PARAM_TYPE Type = TypeFlag;
    if (Item != nullptr) {
      Type = Item->Type;
    } else if (StrCmp(Argument, u"-?") != 0 && StrCmp(Argument, u"-b") != 0) {
      if (ProblemParam != nullptr) {
        *ProblemParam = CopyString(Argument);
        // The caller owns this copy and must free it. EFI_VOLUME_CORRUPTED is how an unknown flag
        // is reported.
        Status = *ProblemParam != nullptr ? EFI_VOLUME_CORRUPTED : EFI_OUT_OF_RESOURCES;
      } else {
        Status = EFI_VOLUME_CORRUPTED;
      }
      break;
    }
    if (StrCmp(Argument, u"-b") == 0) {
      PageBreak = TRUE;
    }
    // The last occurrence decides, even when it has no value.
    SHELL_PARAM_PACKAGE *Earlier = FindFlag(Package, Argument);
    if (Earlier != nullptr) {
      FreeEntry(Earlier);
    }
    if (Type == TypeFlag) {
      Status = AddEntry(Package, Argument, nullptr, 0, TypeFlag);
    } else if (Index + 1 < Argc && !IsFlagLike(Argv[Index + 1], AlwaysAllowNumbers)) {
      Status = AddEntry(Package, Argument, Argv[Index + 1], 0, TypeValue);
      // Steps over the value so that it is not also stored as a positional argument.
      Index++;
    }
  }
  if (EFI_ERROR(Status)) {
    ShellCommandLineFreeVarList(Package);
    return Status;
  }
  // Left until parsing has succeeded, so a rejected command line does not switch page breaks on.
  if (PageBreak && AutoPageBreak && gEfiShellProtocol != nullptr && gEfiShellProtocol->EnablePageBreak != nullptr) {
    gEfiShellProtocol->EnablePageBreak();
  }
  *CheckPackage = Package;
  return EFI_SUCCESS;
}

EFI_STATUS ShellCommandLineParseEx(IN CONST SHELL_PARAM_ITEM *CheckList, OUT LIST_ENTRY **CheckPackage,
                                   OUT CHAR16 **ProblemParam OPTIONAL, IN BOOLEAN AutoPageBreak,
                                   IN BOOLEAN AlwaysAllowNumbers) {
  if (gEfiShellParametersProtocol == nullptr) {
    return EFI_NOT_READY;
  }
  return ShellCommandLineParseArguments(gEfiShellParametersProtocol->Argv, gEfiShellParametersProtocol->Argc, CheckList,
                                        CheckPackage, ProblemParam, AutoPageBreak, AlwaysAllowNumbers);
}

VOID ShellCommandLineFreeVarList(IN LIST_ENTRY *CheckPackage OPTIONAL) {
  if (CheckPackage == nullptr) {
    return;
  }
  while (!IsListEmpty(CheckPackage)) {
    FreeEntry(BASE_CR(CheckPackage->ForwardLink, SHELL_PARAM_PACKAGE, Link));
  }
  FreePool(CheckPackage);
}

BOOLEAN ShellCommandLineGetFlag(IN CONST LIST_ENTRY *CheckPackage, IN CONST CHAR16 *KeyString) {
  return FindFlag(CheckPackage, KeyString) != nullptr;
}

// NULL can mean that the flag is absent or that it is a plain flag without a value;
// ShellCommandLineGetFlag tells these apart.
CONST CHAR16 *ShellCommandLineGetValue(IN CONST LIST_ENTRY *CheckPackage, IN CONST CHAR16 *KeyString) {
  SHELL_PARAM_PACKAGE *Entry = FindFlag(CheckPackage, KeyString);
  return Entry == nullptr ? nullptr : Entry->Value;
}

CONST CHAR16 *ShellCommandLineGetRawValue(IN CONST LIST_ENTRY *CheckPackage, IN UINTN Position) {
  if (CheckPackage == nullptr) {
    return nullptr;
  }
  for (LIST_ENTRY *Link = CheckPackage->ForwardLink; Link != CheckPackage; Link = Link->ForwardLink) {
    SHELL_PARAM_PACKAGE *Entry = BASE_CR(Link, SHELL_PARAM_PACKAGE, Link);
    if (Entry->Name == nullptr && Entry->Position == Position) {
      return Entry->Value;
    }
  }
  return nullptr;
}

// Positions run from 0 to this count less one, so it bounds a loop over
// ShellCommandLineGetRawValue.
UINTN ShellCommandLineGetCount(IN CONST LIST_ENTRY *CheckPackage) {
  UINTN Count = 0;
  if (CheckPackage == nullptr) {
    return 0;
  }
  for (LIST_ENTRY *Link = CheckPackage->ForwardLink; Link != CheckPackage; Link = Link->ForwardLink) {
    if (BASE_CR(Link, SHELL_PARAM_PACKAGE, Link)->Name == nullptr) {
      Count++;
    }
  }
  return Count;
}
