// The boot manager's shell, for \startup.nsh and for the prompt on the console: both hand each line to one
// handler. Blank lines and comments are skipped, "echo TEXT" prints TEXT, the platform shell's commands (run,
// start, boot, fsN:, cd, ifconfig, ping, dmpstore, stall, help, exit) do what they do there, and any other line
// names an image (a file of the boot volume, a shell path such as fs0:\a\b.efi, or a path relative to the current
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
  return Volume == nullptr ? nullptr : BootFilePath(Volume, Name);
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

// What the lines of one script or one session at the prompt share.
typedef struct {
  EFI_SHELL_PROTOCOL *Shell; // NULL when the shell protocol could not be had
  EFI_HANDLE Volume;         // NULL: no boot volume
  EFI_STATUS ServiceStatus;  // of installing the shell protocol: EFI_SUCCESS when this session owns it
  SHELL_RUNNER Runner;       // names for run, start and boot resolve as image lines do
  CONST CHAR16 *Source;      // what a line's own error is reported as coming from
} BOOT_SHELL;

EFI_STATUS RunnerLoadImage(VOID *Context, CONST CHAR16 *Name, EFI_HANDLE *Image) {
  BOOT_SHELL *Session = static_cast<BOOT_SHELL *>(Context);
  return LoadNamedImage(Session->Shell, Session->Volume, Name, Image);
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

// The shell protocol up (unless it is there already), with the boot volume current.
VOID OpenSession(BOOT_SHELL *Session, EFI_HANDLE Volume, CONST CHAR16 *Source, BOOLEAN Batch) {
  Session->ServiceStatus = ShellServiceInstall();
  Session->Shell = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Session->Shell)))) {
    Session->Shell = nullptr;
  }
  Session->Volume = Volume;
  Session->Runner.LoadImage = RunnerLoadImage;
  Session->Runner.Context = Session;
  Session->Runner.BootImage = u"Kestrel";
  Session->Source = Source;
  if (Session->Shell != nullptr) {
    if (Volume != nullptr) {
      EnterBootVolume(Session->Shell, Volume);
    }
    ShellSetBatchActive(Batch);
  }
}

VOID CloseSession(BOOT_SHELL *Session) {
  if (Session->Shell != nullptr) {
    ShellSetBatchActive(FALSE);
  }
  if (Session->ServiceStatus == EFI_SUCCESS) {
    ShellServiceUninstall();
  }
}

// One line, from the script or the prompt. *Ran tells whether it did something (its status then counts).
EFI_STATUS RunLine(BOOT_SHELL *Session, CHAR16 *Line, BOOLEAN *Exit, BOOLEAN *Ran) {
  *Exit = FALSE;
  *Ran = FALSE;
  Line = BootTrim(Line);
  if (*Line == 0 || *Line == u'#') {
    return EFI_SUCCESS;
  }
  if (FirstWordIs(Line, u"echo")) {
    CHAR16 *Rest = Line + 4;
    while (IsBlank(*Rest)) {
      Rest++;
    }
    Print(u"%s\r\n", Rest);
    return EFI_SUCCESS;
  }
  *Ran = TRUE;
  if (ShellIsCommand(Line)) {
    return ShellRunLine(&Session->Runner, Line, Exit);
  }
  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  EFI_STATUS Status = ShellSplitLine(Line, &Argv, &Argc);
  if (EFI_ERROR(Status)) {
    Print(u"%s: %r\r\n", Session->Source, Status);
    return Status;
  }
  if (Argc == 0) {
    *Ran = FALSE;
  } else {
    Status = RunImageLine(Session->Shell, Session->Volume, Argv, Argc);
  }
  ShellFreeArguments(Argv, Argc);
  return Status;
}

// Lines at the prompt are cut at this length.
constexpr UINTN SHELL_LINE_CAPACITY = 1024;

} // namespace

EFI_STATUS BootRunSetup(IN EFI_HANDLE Volume OPTIONAL) {
  BOOT_SHELL Session;
  OpenSession(&Session, Volume, u"setup", FALSE);
  CHAR16 Line[] = u"setup";
  BOOLEAN Exit = FALSE;
  BOOLEAN Ran = FALSE;
  EFI_STATUS Status = RunLine(&Session, Line, &Exit, &Ran);
  CloseSession(&Session);
  return Status;
}

EFI_STATUS BootRunScript(IN EFI_HANDLE Volume, IN CHAR16 *Text) {
  BOOT_SHELL Session;
  OpenSession(&Session, Volume, u"startup.nsh", TRUE);
  EFI_STATUS Last = EFI_SUCCESS;
  CHAR16 *Cursor = Text;
  for (CHAR16 *Line = BootNextLine(&Cursor); Line != nullptr; Line = BootNextLine(&Cursor)) {
    BOOLEAN Exit = FALSE;
    BOOLEAN Ran = FALSE;
    EFI_STATUS Status = RunLine(&Session, Line, &Exit, &Ran);
    if (Ran) {
      Last = Status;
    }
    if (Exit) {
      break;
    }
  }
  CloseSession(&Session);
  return Last;
}

EFI_STATUS BootRunShell(IN EFI_HANDLE Volume OPTIONAL) {
  CHAR16 *Line = static_cast<CHAR16 *>(AllocatePool(SHELL_LINE_CAPACITY * sizeof(CHAR16)));
  if (Line == nullptr) {
    Print(u"Shell: %r\r\n", EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  BOOT_SHELL Session;
  OpenSession(&Session, Volume, u"Shell", FALSE);
  SHELL_LINE_READER Reader = {};
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    Print(u"Shell> ");
    Status = ShellReadLine(&Reader, Line, SHELL_LINE_CAPACITY);
    if (EFI_ERROR(Status)) {
      Print(u"\r\nShell: the console cannot be read: %r\r\n", Status);
      break;
    }
    BOOLEAN Exit = FALSE;
    BOOLEAN Ran = FALSE;
    Status = RunLine(&Session, Line, &Exit, &Ran);
    if (Exit) {
      break;
    }
  }
  CloseSession(&Session);
  FreePool(Line);
  return Status;
}
