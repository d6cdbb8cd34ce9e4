// The line splitter, starting applications with shell parameters or load options, and the commands.
#include "ShellInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Guid/FileInfo.h>
#include <Uefi/Protocol/LoadedImage.h>
#include <Uefi/Protocol/ShellParameters.h>
#include <Uefi/Protocol/SimpleFileSystem.h>

namespace {

// Runs one shell line at a time: the first word chooses between starting an image, changing the
// directory, leaving the shell and a table of further commands. "boot" and "start" are matched on
// the raw line, so their options reach the image untouched; other lines are first split into
// pool-allocated arguments, which are freed after the command returns. Both ways of starting an
// image load it by name through the board's runner, or else by shell path, and keep the status of
// the start call apart from that of the image. Current directory and volume mappings live behind
// gPlatformShellProtocol, not here.
BOOLEAN IsBlank(CHAR16 Char) { return Char == u' ' || Char == u'\t'; }

// Case-insensitive comparison of a word of Length characters with Command.
BOOLEAN IsCommand(CONST CHAR16 *Word, UINTN Length, CONST CHAR16 *Command) {
  // The length is compared first, so Word needs no terminator and can point into the middle of a
  // line. It also keeps prefixes from matching: "boots" has five characters and is refused against
  // "boot" before a character is compared.
  if (StrLen(Command) != Length) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    if (CharToUpper(Word[Index]) != CharToUpper(Command[Index])) {
      return FALSE;
    }
  }
  return TRUE;
}

// Reads a file named by a device path whose file-system part is a simple file system: the whole file in pool.
EFI_STATUS ReadFileByDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID **Buffer, UINTN *Size) {
  // LocateDevicePath moves Remaining past the part of the path that belongs to the file system's
  // handle. What is left must be a file path node, whose text names the file on that volume.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
  EFI_HANDLE Device = nullptr;
  EFI_STATUS Status = gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Device);
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }
  if (DevicePathType(Remaining) != MEDIA_DEVICE_PATH || DevicePathSubType(Remaining) != MEDIA_FILEPATH_DP) {
    return EFI_NOT_FOUND;
  }
  // The node's length is in bytes and counts its own header. A 4-byte header followed by 12 bytes
  // of text gives 6 characters. The copy has one more zeroed character, so Name is terminated even
  // if the node's text is not.
  UINTN Characters = (DevicePathNodeLength(Remaining) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
  CHAR16 *Name = static_cast<CHAR16 *>(AllocateZeroPool((Characters + 1) * sizeof(CHAR16)));
  if (Name == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Name, reinterpret_cast<UINT8 *>(Remaining) + SIZE_OF_FILEPATH_DEVICE_PATH, Characters * sizeof(CHAR16));
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = gBS->HandleProtocol(Device, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&FileSystem));
  if (!EFI_ERROR(Status)) {
    Status = FileSystem->OpenVolume(FileSystem, &Root);
  }
  // The status is carried through this chain, so Root is closed only if OpenVolume delivered it.
  // The file handle stays usable after its volume's root is closed.
  if (!EFI_ERROR(Status)) {
    Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
    Root->Close(Root);
  }
  FreePool(Name);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The info record ends in the file name, so its size varies. The first call with size 0 is
  // expected to answer EFI_BUFFER_TOO_SMALL and to put the needed size in InfoSize for the second.
  UINTN InfoSize = 0;
  EFI_FILE_INFO *Info = nullptr;
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Info = static_cast<EFI_FILE_INFO *>(AllocatePool(InfoSize));
    Status = Info == nullptr ? EFI_OUT_OF_RESOURCES : File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info);
  }
  // A directory can be opened like a file but is no image, so it is answered as if nothing had
  // been found.
  if (!EFI_ERROR(Status) && (Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
    Status = EFI_NOT_FOUND;
  }
  if (!EFI_ERROR(Status)) {
    *Size = static_cast<UINTN>(Info->FileSize);
    *Buffer = AllocatePool(*Size == 0 ? 1 : *Size);
    // An empty file still gets a one-byte buffer, so a null *Buffer means that memory ran out.
    // Read replaces *Size with the number of bytes it delivered. On failure the buffer is freed
    // and cleared here; on success it belongs to the caller.
    Status = *Buffer == nullptr ? EFI_OUT_OF_RESOURCES : File->Read(File, Size, *Buffer);
    if (EFI_ERROR(Status) && *Buffer != nullptr) {
      FreePool(*Buffer);
      *Buffer = nullptr;
    }
  }
  if (Info != nullptr) {
    FreePool(Info);
  }
  File->Close(File);
  return Status;
}

// Turns a shell path into a device path, reads the file into pool and loads the image from that
// memory. The device path and the buffer are both released here, whatever LoadImage answers.
EFI_STATUS LoadFromShellPath(CONST CHAR16 *Path, EFI_HANDLE *Image) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = gPlatformShellProtocol.GetDevicePathFromFilePath(Path);
  if (DevicePath == nullptr) {
    return EFI_NOT_FOUND;
  }
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadFileByDevicePath(DevicePath, &Buffer, &Size);
  if (!EFI_ERROR(Status)) {
    // The file is handed over as a source buffer, so LoadImage does not read it again; the device
    // path tells it where the image came from. LoadImage places the image in memory of its own,
    // which is why the buffer can be freed straight afterwards.
    Status = gBS->LoadImage(FALSE, gImageHandle, DevicePath, Buffer, Size, Image);
    FreePool(Buffer);
  }
  FreePool(DevicePath);
  return Status;
}

// Asks the runner first and falls back to the shell path only on EFI_NOT_FOUND. Another error from
// the runner is final, so an image that it found but could not load is not replaced by a file of
// the same name. The failure is printed here, and callers just pass the status on.
EFI_STATUS LoadNamed(CONST SHELL_RUNNER *Runner, CONST CHAR16 *Name, EFI_HANDLE *Image) {
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Runner != nullptr && Runner->LoadImage != nullptr) {
    Status = Runner->LoadImage(Runner->Context, Name, Image);
  }
  if (Status == EFI_NOT_FOUND) {
    Status = LoadFromShellPath(Name, Image);
  }
  if (EFI_ERROR(Status)) {
    ErrorPrint(u"Shell: cannot load '%s': %r\r\n", Name, Status);
  }
  return Status;
}

// The word at Line (up to a blank or the end) and where it ends.
UINTN WordLength(CONST CHAR16 *Line) {
  // Quotes and carets have no meaning here, so a name cut out this way cannot contain a blank.
  UINTN Length = 0;
  while (Line[Length] != 0 && !IsBlank(Line[Length])) {
    Length++;
  }
  return Length;
}

// Every command; ShellIsCommand answers from this list, so callers never keep one of their own.
struct SHELL_COMMAND {
  CONST CHAR16 *Name;
  // NULL: ShellRunLine runs it itself (it needs the runner, the whole line or *Exit).
  EFI_STATUS (*Run)(IN UINTN Argc, IN CHAR16 **Argv);
};
constexpr SHELL_COMMAND Commands[] = {
    {u"run", nullptr},
    {u"start", nullptr},
    {u"boot", nullptr},
    {u"cd", nullptr},
    {u"exit", nullptr},
    {u"ifconfig", ShellCommandIfconfig},
    {u"ping", ShellCommandPing},
    {u"dmpstore", ShellCommandDmpstore},
    {u"stall", ShellCommandStall},
    {u"help", ShellCommandHelp},
    {u"setup", ShellCommandSetup},
};

// "fs0:" and the like: a word that names a volume.
BOOLEAN IsVolumeName(CONST CHAR16 *Word, UINTN Length) { return Length > 1 && Word[Length - 1] == u':'; }

// What help prints: a command's forms, one line each.
struct SHELL_HELP_LINE {
  // Several rows may share a Command; "help ifconfig" prints all five of its forms.
  CONST CHAR16 *Command;
  CONST CHAR16 *Syntax;
  CONST CHAR16 *Summary;
};
constexpr SHELL_HELP_LINE HelpLines[] = {
    {u"run", u"run NAME|PATH [ARGS...]", u"start an application"},
    {u"start", u"start NAME|PATH [OPTIONS]", u"start an image with load options"},
    {u"boot", u"boot [LOAD-OPTIONS]", u"start the boot loader"},
    {u"fsN:", u"fsN:", u"make fsN: the current volume"},
    {u"cd", u"cd [PATH]", u"change or print the directory"},
    {u"ifconfig", u"ifconfig -l [NAME]", u"show the IPv4 configuration"},
    {u"ifconfig", u"ifconfig -s NAME dhcp", u"take the address from DHCP"},
    {u"ifconfig", u"ifconfig -s NAME static IP MASK GATEWAY", u"set a static address"},
    {u"ifconfig", u"ifconfig -s NAME dns IP...", u"set DNS servers (static policy)"},
    {u"ifconfig", u"ifconfig -r [NAME]", u"renew the address from DHCP"},
    {u"ping", u"ping [-n COUNT] [-l SIZE] [-s SOURCE] TARGET", u"send ICMP echo requests"},
    {u"dmpstore", u"dmpstore [-guid GUID] [NAME]", u"dump variables"},
    {u"stall", u"stall MICROSECONDS", u"wait, the platform running"},
    {u"setup", u"setup", u"choose a form set to configure"},
    {u"setup", u"setup NAME", u"open the form set titled NAME"},
    {u"help", u"help [COMMAND]", u"list the commands"},
    {u"exit", u"exit", u"leave the shell"},
};

} // namespace

// Accepts one argument made of decimal digits. "250" waits 250 microseconds, while "250ms" is
// refused because parsing ends at the "m". An empty argument fails the first-digit test, and a
// number too large for UINTN is an error from the parser.
EFI_STATUS ShellCommandStall(IN UINTN Argc, IN CHAR16 **Argv) {
  if (Argc != 2) {
    ErrorPrint(u"stall: usage: stall MICROSECONDS\r\n");
    return EFI_INVALID_PARAMETER;
  }
  UINTN Microseconds = 0;
  CHAR16 *End = nullptr;
  // Digits only: the parser would skip blanks and stop at anything else.
  if (Argv[1][0] < u'0' || Argv[1][0] > u'9' || RETURN_ERROR(StrDecimalToUintnS(Argv[1], &End, &Microseconds)) ||
      End == nullptr || *End != 0) {
    ErrorPrint(u"stall: '%s' is not a number of microseconds\r\n", Argv[1]);
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = gBS->Stall(Microseconds);
  if (EFI_ERROR(Status)) {
    ErrorPrint(u"stall: %r\r\n", Status);
  }
  return Status;
}

// With no argument all rows are printed, with one argument those of that command, matched without
// regard to case.
EFI_STATUS ShellCommandHelp(IN UINTN Argc, IN CHAR16 **Argv) {
  if (Argc > 2) {
    ErrorPrint(u"help: usage: help [COMMAND]\r\n");
    return EFI_INVALID_PARAMETER;
  }
  UINTN Printed = 0;
  for (CONST SHELL_HELP_LINE &Line : HelpLines) {
    if (Argc == 2 && StriCmp(Argv[1], Line.Command) != 0) {
      continue;
    }
    // The syntax column is 44 characters wide, exactly the length of the ping form. A longer
    // syntax would push its summary out of line.
    Print(u"%-44s  %s\r\n", Line.Syntax, Line.Summary);
    Printed++;
  }
  // This is reached with an argument only, because a plain "help" has printed every row. Reading
  // Argv[1] is therefore within bounds.
  if (Printed == 0) {
    ErrorPrint(u"help: '%s' is not a command\r\n", Argv[1]);
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// Works in two stages: each argument is built in Scratch with its quotes and carets resolved, then
// copied into a pool block of its own size. *Argv and *Argc are set to empty first and filled in
// only on success, so a caller has nothing to free after an error.
EFI_STATUS ShellSplitLine(IN CONST CHAR16 *Line, OUT CHAR16 ***Argv, OUT UINTN *Argc) {
  if (Line == nullptr || Argv == nullptr || Argc == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Argv = nullptr;
  *Argc = 0;
  // No line has more arguments than half its characters plus one.
  UINTN Length = StrLen(Line);
  // The tightest case is single characters between single blanks: "a b c" has length 5 and 3
  // arguments, and 5 / 2 + 2 gives 4 slots, the last for the closing null. Scratch needs no more
  // than the line's length plus a terminator, as a character of the line adds at most one to it.
  UINTN Capacity = Length / 2 + 2;
  CHAR16 **Arguments = static_cast<CHAR16 **>(AllocateZeroPool(Capacity * sizeof(CHAR16 *)));
  CHAR16 *Scratch = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Arguments == nullptr || Scratch == nullptr) {
    if (Arguments != nullptr) {
      FreePool(Arguments);
    }
    if (Scratch != nullptr) {
      FreePool(Scratch);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Count = 0;
  CONST CHAR16 *Next = Line;
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    // Blanks before an argument are skipped here, so a run of them does not produce empty
    // arguments. A '#' found at this point ends the line without adding one.
    while (IsBlank(*Next)) {
      Next++;
    }
    if (*Next == 0 || *Next == u'#') {
      break;
    }
    UINTN Used = 0;
    BOOLEAN Quoted = FALSE;
    BOOLEAN Comment = FALSE;
    for (; *Next != 0; Next++) {
      // The caret is tested before the quote, so it also works inside a quoted part. A caret at
      // the very end of the line has nothing to escape and is kept as an ordinary character.
      if (*Next == u'^' && Next[1] != 0) {
        Next++;
        Scratch[Used++] = *Next;
      } else if (*Next == u'"') {
        // Quotes switch a mode instead of delimiting an argument, so a"b c"d becomes the single
        // argument ab cd. A quote left open runs to the end of the line.
        Quoted = !Quoted;
      } else if (!Quoted && IsBlank(*Next)) {
        break;
      } else if (!Quoted && *Next == u'#') {
        // The text before the '#' is still an argument: for "dir#note" the argument "dir" is
        // stored first, and the flag then ends the outer loop.
        Comment = TRUE;
        break;
      } else {
        Scratch[Used++] = *Next;
      }
    }
    Scratch[Used] = 0;
    Arguments[Count] = static_cast<CHAR16 *>(AllocateCopyPool((Used + 1) * sizeof(CHAR16), Scratch));
    if (Arguments[Count] == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Count++;
    if (Comment) {
      break;
    }
  }
  FreePool(Scratch);
  if (EFI_ERROR(Status)) {
    // Count covers just the arguments already copied, so the failed slot is not touched.
    ShellFreeArguments(Arguments, Count);
    return Status;
  }
  *Argv = Arguments;
  *Argc = Count;
  return EFI_SUCCESS;
}

// Releases what ShellSplitLine returned: the strings first, then the array. The array exists even
// with an Argc of 0.
VOID ShellFreeArguments(IN CHAR16 **Argv, IN UINTN Argc) {
  if (Argv == nullptr) {
    return;
  }
  for (UINTN Index = 0; Index < Argc; Index++) {
    if (Argv[Index] != nullptr) {
      FreePool(Argv[Index]);
    }
  }
  FreePool(Argv);
}

// Argv is lent to the image and not copied, so the caller must keep it until this returns. The
// return value says whether the image was started at all, and what the image answered goes to
// *ImageStatus. After an error the image is still loaded and is the caller's to unload.
EFI_STATUS ShellStartImage(IN EFI_HANDLE Image, IN CHAR16 **Argv, IN UINTN Argc, OUT EFI_STATUS *ImageStatus) {
  if (Image == nullptr || ImageStatus == nullptr || (Argc > 0 && Argv == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters =
      static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(AllocateZeroPool(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL)));
  if (Parameters == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The rest of the structure stays zero, so the application sees null standard input, output and
  // error handles.
  Parameters->Argv = Argv;
  Parameters->Argc = Argc;
  // The protocol must be on the handle before StartImage, because the application looks for it as
  // it starts.
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Image, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE, Parameters);
  if (EFI_ERROR(Status)) {
    FreePool(Parameters);
    return Status;
  }
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  *ImageStatus = gBS->StartImage(Image, &ExitDataSize, &ExitData);
  // Exit data is allocated by the image that exits, and releasing it falls to the caller of
  // StartImage.
  if (ExitData != nullptr) {
    FreePool(ExitData);
  }
  // An application's handle is gone by now (its protocols with it); a driver's stays and is cleaned here.
  gBS->UninstallProtocolInterface(Image, &gEfiShellParametersProtocolGuid, Parameters);
  FreePool(Parameters);
  return EFI_SUCCESS;
}

// As in ShellStartImage, an error means that the image was not started and is still the caller's
// to unload. With Options null the load option fields are left as they are before the start.
EFI_STATUS ShellStartImageWithOptions(IN EFI_HANDLE Image, IN CONST CHAR16 *Options OPTIONAL,
                                      OUT EFI_STATUS *ImageStatus) {
  if (Image == nullptr || ImageStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR16 *Copy = nullptr;
  if (Options != nullptr) {
    // The image gets a copy of its own, so it can write to its options without changing the
    // caller's line. The size is in bytes with the terminator: "ab" takes 6.
    Copy = static_cast<CHAR16 *>(AllocateCopyPool(StrSize(Options), Options));
    if (Copy == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Loaded->LoadOptions = Copy;
    Loaded->LoadOptionsSize = static_cast<UINT32>(StrSize(Options));
  }
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  *ImageStatus = gBS->StartImage(Image, &ExitDataSize, &ExitData);
  if (ExitData != nullptr) {
    FreePool(ExitData);
  }
  // A driver that stays must not keep pointing at options that go away here.
  EFI_LOADED_IMAGE_PROTOCOL *Still = nullptr;
  // The protocol is looked up again because the image may have been unloaded on exit, and Loaded
  // would then point at freed memory. The fields are cleared before Copy is freed.
  if (!EFI_ERROR(gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Still)))) {
    Still->LoadOptions = nullptr;
    Still->LoadOptionsSize = 0;
  }
  if (Copy != nullptr) {
    FreePool(Copy);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ShellRunLine(IN CONST SHELL_RUNNER *Runner, IN CONST CHAR16 *Line, OUT BOOLEAN *Exit) {
  if (Line == nullptr || Exit == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Exit = FALSE;
  while (IsBlank(*Line)) {
    Line++;
  }
  if (*Line == 0 || *Line == u'#') {
    return EFI_SUCCESS;
  }
  UINTN Length = WordLength(Line);
  BOOLEAN Boot = IsCommand(Line, Length, u"boot");
  if (Boot || IsCommand(Line, Length, u"start")) {
    // The boot manager hands an image its options as they are: nothing of the shell's syntax applies. "boot"
    // starts the boot loader that way, "start NAME|PATH [OPTIONS]" any image (a driver stays resident).
    CONST CHAR16 *Rest = Line[Length] == 0 ? nullptr : Line + Length + 1;
    CONST CHAR16 *Name = Runner != nullptr && Runner->BootImage != nullptr ? Runner->BootImage : u"Kestrel";
    CHAR16 *NameCopy = nullptr;
    if (!Boot) {
      while (Rest != nullptr && IsBlank(*Rest)) {
        Rest++;
      }
      UINTN NameLength = Rest == nullptr ? 0 : WordLength(Rest);
      if (NameLength == 0) {
        ErrorPrint(u"Shell: start needs an image name or path\r\n");
        return EFI_INVALID_PARAMETER;
      }
      NameCopy = static_cast<CHAR16 *>(AllocateZeroPool((NameLength + 1) * sizeof(CHAR16)));
      if (NameCopy == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      CopyMem(NameCopy, Rest, NameLength * sizeof(CHAR16));
      Name = NameCopy;
      Rest = Rest[NameLength] == 0 ? nullptr : Rest + NameLength + 1;
    }
    CONST CHAR16 *Options = Rest;
    EFI_HANDLE Image = nullptr;
    EFI_STATUS Status = LoadNamed(Runner, Name, &Image);
    if (NameCopy != nullptr) {
      FreePool(NameCopy);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    EFI_STATUS ImageStatus = EFI_SUCCESS;
    Status = ShellStartImageWithOptions(Image, Options, &ImageStatus);
    if (EFI_ERROR(Status)) {
      gBS->UnloadImage(Image);
      return Status;
    }
    return ImageStatus;
  }

  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  EFI_STATUS Status = ShellSplitLine(Line, &Argv, &Argc);
  if (EFI_ERROR(Status)) {
    ErrorPrint(u"Shell: the line cannot be split: %r\r\n", Status);
    return Status;
  }
  if (Argc == 0) {
    ShellFreeArguments(Argv, Argc);
    return EFI_SUCCESS;
  }
  CONST CHAR16 *Command = Argv[0];
  UINTN CommandLength = StrLen(Command);
  if (IsCommand(Command, CommandLength, u"exit")) {
    *Exit = TRUE;
  } else if (IsCommand(Command, CommandLength, u"run")) {
    EFI_HANDLE Image = nullptr;
    if (Argc < 2) {
      ErrorPrint(u"Shell: run needs an image name or path\r\n");
      Status = EFI_INVALID_PARAMETER;
    } else if (!EFI_ERROR(Status = LoadNamed(Runner, Argv[1], &Image))) {
      EFI_STATUS ImageStatus = EFI_SUCCESS;
      Status = ShellStartImage(Image, Argv + 1, Argc - 1, &ImageStatus);
      if (EFI_ERROR(Status)) {
        gBS->UnloadImage(Image);
      } else {
        Status = ImageStatus;
      }
    }
  } else if (IsCommand(Command, CommandLength, u"cd")) {
    if (Argc < 2) {
      CONST CHAR16 *Current = gPlatformShellProtocol.GetCurDir(nullptr);
      Print(u"%s\r\n", Current != nullptr ? Current : u"");
    } else {
      Status = gPlatformShellProtocol.SetCurDir(nullptr, Argv[1]);
      if (EFI_ERROR(Status)) {
        ErrorPrint(u"Shell: cd: %s: %r\r\n", Argv[1], Status);
      }
    }
  } else if (Argc == 1 && IsVolumeName(Command, CommandLength)) {
    if (gPlatformShellProtocol.GetDevicePathFromMap(Command) == nullptr) {
      ErrorPrint(u"Shell: '%s' is no volume\r\n", Command);
      Status = EFI_NOT_FOUND;
    } else {
      Status = gPlatformShellProtocol.SetCurDir(nullptr, Command);
    }
  } else {
    CONST SHELL_COMMAND *Found = nullptr;
    for (CONST SHELL_COMMAND &Entry : Commands) {
      if (Entry.Run != nullptr && IsCommand(Command, CommandLength, Entry.Name)) {
        Found = &Entry;
      }
    }
    if (Found != nullptr) {
      Status = Found->Run(Argc, Argv);
    } else {
      ErrorPrint(u"Shell: '%s' is not a command (help lists them)\r\n", Command);
      Status = EFI_NOT_FOUND;
    }
  }
  ShellFreeArguments(Argv, Argc);
  return Status;
}

BOOLEAN ShellIsCommand(IN CONST CHAR16 *Line) {
  if (Line == nullptr) {
    return FALSE;
  }
  while (IsBlank(*Line)) {
    Line++;
  }
  UINTN Length = WordLength(Line);
  if (IsVolumeName(Line, Length)) {
    return TRUE;
  }
  for (CONST SHELL_COMMAND &Entry : Commands) {
    if (IsCommand(Line, Length, Entry.Name)) {
      return TRUE;
    }
  }
  return FALSE;
}
