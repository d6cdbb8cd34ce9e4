// The shell-flag parser and the messages of the string package.
#include "Kestrel.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/ShellCommandLineLib.h>

namespace {

// Turns the shell command line into boot arguments and prints messages fetched by string id.
// Parsing checks the flags against this table, requires one kernel path, refuses -a together with
// -d, and copies the accepted strings to pool because the parsed package is freed before return.
// Both print functions read through gKestrelHiiHandle, so the string package has to be registered
// before a parse error or the usage can be shown.
constexpr SHELL_PARAM_ITEM KestrelFlags[] = {
    {u"-f", TypeValue}, {u"-d", TypeValue}, {u"-c", TypeValue}, {u"-a", TypeValue}, {nullptr, TypeFlag}};

CHAR16 *CopyString(CONST CHAR16 *String) { return static_cast<CHAR16 *>(AllocateCopyPool(StrSize(String), String)); }

} // namespace

EFI_STATUS KestrelPrintString(IN CONST CHAR8 *Language OPTIONAL, IN EFI_STRING_ID StringId, ...) {
  EFI_STRING Format = HiiGetString(gKestrelHiiHandle, StringId, Language);
  if (Format == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 Message[KESTREL_MESSAGE_BUFFER_SIZE / sizeof(CHAR16)];
  VA_LIST Marker;
  VA_START(Marker, StringId);
  UnicodeVSPrint(Message, sizeof(Message), Format, Marker);
  VA_END(Marker);
  // The expanded text goes through "%s" so that a percent sign inside an argument is not taken as
  // a format code again.
  Print(u"%s", Message);
  FreePool(Format);
  return EFI_SUCCESS;
}

VOID KestrelPrintUsage(IN CONST CHAR8 *Language OPTIONAL) {
  EFI_STRING Usage = HiiGetString(gKestrelHiiHandle, StringUsage, Language);
  if (Usage == nullptr) {
    return;
  }
  // One console call per line keeps each call far below what the console print takes at once.
  CHAR16 *Line = Usage;
  while (*Line != 0) {
    CHAR16 *End = Line;
    // Reading End[1] stays in bounds: it happens only when End[0] is a carriage return, so the
    // next unit is at worst the terminator.
    while (*End != 0 && !(End[0] == u'\r' && End[1] == u'\n')) {
      End++;
    }
    // Must be noted before the terminator overwrites the carriage return, or the loop could not
    // tell a line end from the text's end.
    BOOLEAN More = *End != 0;
    *End = 0;
    Print(u"%s\r\n", Line);
    Line = More ? End + 2 : End;
  }
  FreePool(Usage);
}

EFI_STATUS KestrelParseShellArguments(IN OUT KESTREL_BOOT_ARGUMENTS *Arguments) {
  *Arguments = {nullptr, nullptr, nullptr, nullptr, KESTREL_ATAG_MACHINE_TYPE_NONE};
  if (EFI_ERROR(ShellInitialize())) {
    return EFI_ABORTED;
  }
  LIST_ENTRY *Package = nullptr;
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ShellCommandLineParseEx(KestrelFlags, &Package, &Problem, TRUE, FALSE);
  if (EFI_ERROR(Status)) {
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
      KestrelPrintString(nullptr, StringInvalidParameter, Problem);
    }
    if (Problem != nullptr) {
      FreePool(Problem);
    }
    return Status;
  }

  // The count includes the program name at index 0, so 2 means exactly one kernel path, which is
  // raw value 1.
  if (ShellCommandLineGetCount(Package) != 2) {
    KestrelPrintUsage(nullptr);
    Status = EFI_INVALID_PARAMETER;
  }
  CONST CHAR16 *Atag = ShellCommandLineGetValue(Package, u"-a");
  if (!EFI_ERROR(Status) && Atag != nullptr) {
    if (ShellCommandLineGetFlag(Package, u"-d")) {
      KestrelPrintString(nullptr, StringAtagAndFdt);
      Status = EFI_INVALID_PARAMETER;
    } else {
      Arguments->AtagMachineType = KestrelDecimalValue(Atag);
    }
  }
  if (!EFI_ERROR(Status)) {
    CONST CHAR16 *Fdt = ShellCommandLineGetValue(Package, u"-d");
    CONST CHAR16 *Initrd = ShellCommandLineGetValue(Package, u"-f");
    CONST CHAR16 *Command = ShellCommandLineGetValue(Package, u"-c");
    Arguments->KernelPath = CopyString(ShellCommandLineGetRawValue(Package, 1));
    Arguments->FdtPath = Fdt != nullptr ? CopyString(Fdt) : nullptr;
    Arguments->InitrdPath = Initrd != nullptr ? CopyString(Initrd) : nullptr;
    Arguments->CommandLine = Command != nullptr ? CopyString(Command) : nullptr;
    // A null optional path is an error only if its flag was given; otherwise it means "not
    // supplied".
    if (Arguments->KernelPath == nullptr || (Fdt != nullptr && Arguments->FdtPath == nullptr) ||
        (Initrd != nullptr && Arguments->InitrdPath == nullptr) ||
        (Command != nullptr && Arguments->CommandLine == nullptr)) {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  if (!EFI_ERROR(Status) && Arguments->CommandLine != nullptr) {
    CHAR16 *Line = Arguments->CommandLine;
    UINTN Length = StrLen(Line);
    // The length test keeps a lone quote from counting as both ends. For "a b" in quotes, Length
    // is 5: three characters move down and the terminator lands at index 3.
    if (Length >= 2 && Line[0] == u'"' && Line[Length - 1] == u'"') {
      CopyMem(Line, Line + 1, (Length - 2) * sizeof(CHAR16));
      Line[Length - 2] = 0;
    }
  }
  ShellCommandLineFreeVarList(Package);
  if (EFI_ERROR(Status)) {
    KestrelFreeBootArguments(Arguments);
    Arguments->AtagMachineType = KESTREL_ATAG_MACHINE_TYPE_NONE;
  }
  return Status;
}
