// The minimal shell that runs \startup.nsh: blank lines and comments are skipped, "echo TEXT" prints TEXT, the
// platform shell's commands (fsN:, cd, run, start, boot, exit) do what they do there, and any other line names an
// image (a file of the boot volume, a shell path such as fs0:\a\b.efi, or a path relative to the current
// directory; ".efi" may be left out) started with the line's words as its shell parameters.
#include "BootInternal.h"

#include "PlatformShell.h"

#include <Library/BaseLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/Shell.h>

namespace {

BOOLEAN IsBlank(CHAR16 Character) { return Character == u' ' || Character == u'\t'; }

// Whether the line's first word is Command (without regard to case).
BOOLEAN FirstWordIs(CONST CHAR16 *Line, CONST CHAR16 *Command) {
  for (; *Command != 0; Line++, Command++) {
    CHAR16 Character = *Line >= u'A' && *Line <= u'Z' ? static_cast<CHAR16>(*Line + (u'a' - u'A')) : *Line;
    if (Character != *Command) {
      return FALSE;
    }
  }
  return *Line == 0 || IsBlank(*Line);
}

BOOLEAN IsShellCommand(CONST CHAR16 *Line, CONST CHAR16 *FirstArgument) {
  static CONST CHAR16 *CONST Commands[] = {u"run", u"start", u"boot", u"cd", u"exit"};
  for (CONST CHAR16 *Command : Commands) {
    if (FirstWordIs(Line, Command)) {
      return TRUE;
    }
  }
  // "fs0:" alone changes the current volume.
  UINTN Length = StrLen(FirstArgument);
  return Length > 1 && FirstArgument[Length - 1] == u':';
}

BOOLEAN EndsWithEfi(CONST CHAR16 *Name) {
  UINTN Length = StrLen(Name);
  return Length >= 4 && StriCmp(Name + Length - 4, u".efi") == 0;
}

// Where Name lies: through the shell's mappings and current directory when the shell is there, else as a file
// of the boot volume.
EFI_DEVICE_PATH_PROTOCOL *NamePath(EFI_SHELL_PROTOCOL *Shell, EFI_HANDLE Volume, CONST CHAR16 *Name) {
  if (Shell != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *Path = Shell->GetDevicePathFromFilePath(Name);
    if (Path != nullptr) {
      return Path;
    }
  }
  for (CONST CHAR16 *Cursor = Name; *Cursor != 0; Cursor++) {
    if (*Cursor == u':') {
      return nullptr;
    }
  }
  return BootFilePath(Volume, Name);
}

EFI_STATUS LoadPath(EFI_SHELL_PROTOCOL *Shell, EFI_HANDLE Volume, CONST CHAR16 *Name, EFI_HANDLE *Image) {
  EFI_DEVICE_PATH_PROTOCOL *Path = NamePath(Shell, Volume, Name);
  if (Path == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, Path, nullptr, 0, Image);
  FreePool(Path);
  return Status;
}

// The image a line names: as written, then with ".efi" added.
EFI_STATUS LoadNamedImage(EFI_SHELL_PROTOCOL *Shell, EFI_HANDLE Volume, CONST CHAR16 *Name, EFI_HANDLE *Image) {
  EFI_STATUS Status = LoadPath(Shell, Volume, Name, Image);
  if (Status != EFI_NOT_FOUND || EndsWithEfi(Name)) {
    return Status;
  }
  CHAR16 *WithSuffix = CatSPrint(nullptr, u"%s.efi", Name);
  if (WithSuffix == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = LoadPath(Shell, Volume, WithSuffix, Image);
  FreePool(WithSuffix);
  return Status;
}

EFI_STATUS RunImageLine(EFI_SHELL_PROTOCOL *Shell, EFI_HANDLE Volume, CHAR16 **Argv, UINTN Argc) {
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = LoadNamedImage(Shell, Volume, Argv[0], &Image);
  if (!EFI_ERROR(Status)) {
    EFI_STATUS ImageStatus = EFI_SUCCESS;
    Status = ShellStartImage(Image, Argv, Argc, &ImageStatus);
    if (EFI_ERROR(Status)) {
      gBS->UnloadImage(Image);
    } else {
      Status = ImageStatus;
    }
  }
  if (EFI_ERROR(Status)) {
    Print(u"%s: %r\r\n", Argv[0], Status);
  }
  return Status;
}

// Makes the boot volume the shell's current volume, so that relative names resolve there.
VOID EnterBootVolume(EFI_SHELL_PROTOCOL *Shell, EFI_HANDLE Volume) {
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Volume);
  if (Path == nullptr) {
    return;
  }
  CONST CHAR16 *Map = Shell->GetMapFromDevicePath(&Path);
  if (Map != nullptr) {
    Shell->SetCurDir(nullptr, Map);
  }
}

} // namespace

EFI_STATUS BootRunScript(IN EFI_HANDLE Volume, IN CHAR16 *Text) {
  EFI_STATUS ServiceStatus = ShellServiceInstall();
  EFI_SHELL_PROTOCOL *Shell = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Shell)))) {
    Shell = nullptr;
  }
  if (Shell != nullptr) {
    EnterBootVolume(Shell, Volume);
    ShellSetBatchActive(TRUE);
  }
  EFI_STATUS Last = EFI_SUCCESS;
  CHAR16 *Cursor = Text;
  for (CHAR16 *Line = BootNextLine(&Cursor); Line != nullptr; Line = BootNextLine(&Cursor)) {
    Line = BootTrim(Line);
    if (*Line == 0 || *Line == u'#') {
      continue;
    }
    if (FirstWordIs(Line, u"echo")) {
      CHAR16 *Rest = Line + 4;
      while (IsBlank(*Rest)) {
        Rest++;
      }
      Print(u"%s\r\n", Rest);
      continue;
    }
    CHAR16 **Argv = nullptr;
    UINTN Argc = 0;
    EFI_STATUS Status = ShellSplitLine(Line, &Argv, &Argc);
    if (EFI_ERROR(Status)) {
      Print(u"startup.nsh: %r\r\n", Status);
      Last = Status;
      continue;
    }
    if (Argc == 0) {
      ShellFreeArguments(Argv, Argc);
      continue;
    }
    BOOLEAN Exit = FALSE;
    if (IsShellCommand(Line, Argv[0])) {
      Last = ShellRunLine(nullptr, Line, &Exit);
    } else {
      Last = RunImageLine(Shell, Volume, Argv, Argc);
    }
    ShellFreeArguments(Argv, Argc);
    if (Exit) {
      break;
    }
  }
  if (Shell != nullptr) {
    ShellSetBatchActive(FALSE);
  }
  if (ServiceStatus == EFI_SUCCESS) {
    ShellServiceUninstall();
  }
  return Last;
}
