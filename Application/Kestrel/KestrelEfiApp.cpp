// The loader's entry, the main flow, the load-option parser and its tokenizer.
#include "Kestrel.h"
#include "KestrelArch.h"
#include "KestrelHelper.h"
#include "LinuxStarter.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/ShellCommandLineLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiImageEntry.h>
#include <Uefi/Protocol/LoadedImage.h>

// Turns a command line into a kernel start. The image entry runs KestrelMain, which registers the
// string package, fills one boot argument record from the shell or from the load options, turns
// its paths into device paths, narrows the command line to bytes and calls the starter with the
// lowest memory address. The load-option parser draws its tokens from KestrelNextToken, and each
// token is a separate pool string that ends up in the record or is freed. Messages need the
// package handle, so it is set before parsing and removed last.
EFI_HII_HANDLE gKestrelHiiHandle = nullptr;

namespace {

// A token of the load options is a flag when it is "-" and one more character.
BOOLEAN IsFlag(CONST CHAR16 *Token) { return Token[0] == u'-' && Token[1] != 0 && Token[2] == 0; }

// Takes ownership of Value and frees the string held before, so a repeated flag keeps its last
// value without a leak. A null Value just clears the field. Value must not be the pointer already
// stored, as that one is freed first.
VOID Replace(CHAR16 **Field, CHAR16 *Value) {
  if (*Field != nullptr) {
    FreePool(*Field);
  }
  *Field = Value;
}

// Takes the pointer by reference so that it is null afterwards and a second call does nothing.
VOID FreePath(EFI_DEVICE_PATH_PROTOCOL *&Path) {
  if (Path != nullptr) {
    FreePool(Path);
    Path = nullptr;
  }
}

// Runs as a constructor, apart from the main flow. The call returns early on a processor without
// the interface, so there is no failure to report.
EFI_STATUS EFIAPI KestrelLibraryConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  KestrelArchEnableGicSystemRegisters();
  return EFI_SUCCESS;
}

// ShellUninitialize follows every return of KestrelMain, early failures included, so KestrelMain
// itself needs no shell cleanup.
EFI_STATUS KestrelEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = KestrelMain(ImageHandle, SystemTable);
  ShellUninitialize();
  return Status;
}

} // namespace

// KestrelEntry is the body; the names after it are the constructors of this loader and its
// libraries.
UEFI_IMAGE_ENTRY(KestrelEntry, KestrelLibraryConstructor, HiiLibConstructor, KestrelHobListConstructor,
                 ShellLibConstructor)

VOID KestrelFreeBootArguments(IN OUT KESTREL_BOOT_ARGUMENTS *Arguments) {
  // AtagMachineType is left alone; a caller that reuses the record has to reset it, as
  // ParseLoadOptionText does.
  Replace(&Arguments->KernelPath, nullptr);
  Replace(&Arguments->FdtPath, nullptr);
  Replace(&Arguments->InitrdPath, nullptr);
  Replace(&Arguments->CommandLine, nullptr);
}

UINTN KestrelDecimalValue(IN CONST CHAR16 *Text) {
  while (*Text == u' ' || *Text == u'\t') {
    Text++;
  }
  UINTN Value = 0;
  // Each digit shifts the value one decimal place: "12x" gives 1, then 12, and stops at the x.
  // Once saturated the value stays at MAX_UINTN, because the limit test holds for every further
  // digit.
  for (; *Text >= u'0' && *Text <= u'9'; Text++) {
    UINTN Digit = static_cast<UINTN>(*Text - u'0');
    // Saturate rather than wrap: a huge number must not turn into a small machine type.
    Value = Value > (MAX_UINTN - Digit) / 10 ? MAX_UINTN : Value * 10 + Digit;
  }
  return Value;
}

EFI_STATUS KestrelNextToken(IN OUT CHAR16 **Cursor, OUT CHAR16 **Token) {
  CHAR16 *Next = *Cursor;
  while (*Next == u' ') {
    Next++;
  }
  // Sized for all the remaining text and its terminator. Carets and quotes only shorten a token,
  // so the writes below need no bounds check.
  CHAR16 *Buffer = static_cast<CHAR16 *>(AllocatePool(StrSize(Next)));
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Interpret is FALSE only for the character right after a caret, which is then copied as it
  // stands: ^"a yields "a with the quote kept and no quoting begun.
  BOOLEAN Interpret = TRUE;
  BOOLEAN Quoted = FALSE;
  UINTN Length = 0;
  for (; *Next != 0; Next++) {
    CHAR16 Character = *Next;
    if (Character == u' ') {
      // An unquoted blank ends the token even after a caret; only double quotes carry a blank into
      // it. A quote left open runs to the end of the text.
      if (!Quoted) {
        break;
      }
      Buffer[Length++] = Character;
      Interpret = TRUE;
    } else if (!Interpret) {
      Buffer[Length++] = Character;
      Interpret = TRUE;
    } else {
      Interpret = FALSE;
      if (Character == u'^') {
        continue;
      }
      if (Character == u'"') {
        Quoted = !Quoted;
        Interpret = TRUE;
        continue;
      }
      Buffer[Length++] = Character;
      Interpret = TRUE;
    }
  }
  // Both outputs stay untouched here, so the caller's cursor still points where it did before the
  // call.
  if (Length == 0) {
    FreePool(Buffer);
    return EFI_NOT_FOUND;
  }
  Buffer[Length] = 0;
  *Cursor = Next;
  *Token = Buffer;
  return EFI_SUCCESS;
}

namespace {

// Expects the kernel path first and then pairs of a flag letter and a value. The record must come
// in with no strings, because the kernel path is stored without freeing an older one. On a failure
// after that point the record is emptied again.
EFI_STATUS ParseLoadOptionText(IN CHAR16 *Cursor OPTIONAL, IN OUT KESTREL_BOOT_ARGUMENTS *Arguments) {
  CHAR16 *Token = nullptr;
  EFI_STATUS Status = Cursor == nullptr ? EFI_NOT_FOUND : KestrelNextToken(&Cursor, &Token);
  if (Status == EFI_NOT_FOUND) {
    KestrelPrintUsage(nullptr);
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (IsFlag(Token)) {
    KestrelPrintString(nullptr, StringNoKernelPath);
    FreePool(Token);
    return EFI_NOT_FOUND;
  }
  Arguments->KernelPath = Token;

  BOOLEAN AtagSeen = FALSE;
  BOOLEAN FdtSeen = FALSE;
  Status = EFI_SUCCESS;
  while (*Cursor != 0) {
    CHAR16 *Flag = nullptr;
    Status = KestrelNextToken(&Cursor, &Flag);
    // Trailing blanks bring the loop here with nothing left to read, which is a normal end.
    if (Status == EFI_NOT_FOUND) {
      Status = EFI_SUCCESS;
      break;
    }
    if (EFI_ERROR(Status)) {
      break;
    }
    if (!IsFlag(Flag)) {
      // A one-character token shows as that character: its terminator prints nothing.
      KestrelPrintString(nullptr, StringInvalidFlag, Flag[0], Flag[1]);
      FreePool(Flag);
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    CHAR16 Letter = Flag[1];
    FreePool(Flag);
    CHAR16 *Value = nullptr;
    Status = KestrelNextToken(&Cursor, &Value);
    // A value that looks like a flag counts as missing, so "-c -d x" is rejected at -c. Value is
    // freed only if a token was really returned.
    if (Status == EFI_NOT_FOUND || (!EFI_ERROR(Status) && IsFlag(Value))) {
      KestrelPrintString(nullptr, StringMissingValue, Letter);
      if (Value != nullptr && !EFI_ERROR(Status)) {
        FreePool(Value);
      }
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    if (EFI_ERROR(Status)) {
      break;
    }
    switch (Letter) {
    case u'a':
      // The machine type and the device tree exclude each other in either order; each case checks
      // the other's marker.
      if (FdtSeen) {
        KestrelPrintString(nullptr, StringAtagAndFdt);
        Status = EFI_INVALID_PARAMETER;
      } else {
        Arguments->AtagMachineType = KestrelDecimalValue(Value);
        AtagSeen = TRUE;
      }
      // Only the number is kept, so this token is freed here, while the path and command line
      // cases hand theirs to the record.
      FreePool(Value);
      break;
    case u'c':
      Replace(&Arguments->CommandLine, Value);
      break;
    case u'd':
      // The record owns the string before the conflict check, so the cleanup after the loop frees
      // it on that error too.
      Replace(&Arguments->FdtPath, Value);
      if (AtagSeen) {
        KestrelPrintString(nullptr, StringAtagAndFdt);
        Status = EFI_INVALID_PARAMETER;
      } else {
        FdtSeen = TRUE;
      }
      break;
    case u'f':
      Replace(&Arguments->InitrdPath, Value);
      break;
    default:
      KestrelPrintString(nullptr, StringInvalidFlag, u'-', Letter);
      FreePool(Value);
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    // The breaks above leave only the switch; this one ends the loop on their errors.
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  if (EFI_ERROR(Status)) {
    KestrelFreeBootArguments(Arguments);
    Arguments->AtagMachineType = KESTREL_ATAG_MACHINE_TYPE_NONE;
  }
  return Status;
}

} // namespace

EFI_STATUS KestrelParseLoadOptions(IN OUT KESTREL_BOOT_ARGUMENTS *Arguments) {
  *Arguments = {nullptr, nullptr, nullptr, nullptr, KESTREL_ATAG_MACHINE_TYPE_NONE};
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The optional data of a boot variable need not end in a NUL: nothing past LoadOptionsSize is read. A caller
  // that leaves the size 0 hands over a terminated string.
  CHAR16 *Options = static_cast<CHAR16 *>(LoadedImage->LoadOptions);
  CHAR16 *Bounded = nullptr;
  if (Options != nullptr && LoadedImage->LoadOptionsSize != 0) {
    // The size is in bytes: 10 bytes give 5 characters, and an odd last byte is dropped. The extra
    // element allocated below holds the terminator.
    const UINTN Length = LoadedImage->LoadOptionsSize / sizeof(CHAR16);
    Bounded = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
    if (Bounded == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Bounded, Options, Length * sizeof(CHAR16));
    Bounded[Length] = 0;
    Options = Bounded;
  }
  Status = ParseLoadOptionText(Options, Arguments);
  // Tokens are separate allocations, so the record does not point into this copy.
  if (Bounded != nullptr) {
    FreePool(Bounded);
  }
  return Status;
}

EFI_STATUS KestrelMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;
  if (EFI_ERROR(
          gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, reinterpret_cast<VOID **>(&FromText)))) {
    return EFI_NOT_FOUND;
  }
  gKestrelHiiHandle = HiiAddPackages(&gKestrelPackageListGuid, ImageHandle, gKestrelStringPackage, nullptr);
  if (gKestrelHiiHandle == nullptr) {
    return EFI_NOT_FOUND;
  }

  KESTREL_BOOT_ARGUMENTS Arguments = {nullptr, nullptr, nullptr, nullptr, KESTREL_ATAG_MACHINE_TYPE_NONE};
  EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath = nullptr;
  CHAR8 *CommandLine = nullptr;

  VOID *ShellParameters = nullptr;
  // Only the presence of the protocol matters here; it tells a shell launch from a boot option
  // launch.
  BOOLEAN FromShell = !EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, &ShellParameters));
  EFI_STATUS Status = FromShell ? KestrelParseShellArguments(&Arguments) : KestrelParseLoadOptions(&Arguments);

  // A shell file path is taken as such when the shell knows it; every other path must be device-path text.
  if (!EFI_ERROR(Status) && FromShell && gEfiShellProtocol != nullptr) {
    struct {
      CHAR16 **Text;
      EFI_DEVICE_PATH_PROTOCOL **Path;
    } Paths[] = {{&Arguments.KernelPath, &KernelDevicePath},
                 {&Arguments.FdtPath, &FdtDevicePath},
                 {&Arguments.InitrdPath, &InitrdDevicePath}};
    for (auto &Path : Paths) {
      if (*Path.Text == nullptr) {
        continue;
      }
      *Path.Path = gEfiShellProtocol->GetDevicePathFromFilePath(*Path.Text);
      if (*Path.Path != nullptr) {
        // Clearing the text marks the path as resolved, so the conversion below skips it. A path
        // the shell could not resolve keeps its text and is tried there as device-path text.
        Replace(Path.Text, nullptr);
      }
    }
  }
  if (!EFI_ERROR(Status)) {
    struct {
      CHAR16 *Text;
      EFI_DEVICE_PATH_PROTOCOL **Path;
    } Texts[] = {{Arguments.KernelPath, &KernelDevicePath},
                 {Arguments.FdtPath, &FdtDevicePath},
                 {Arguments.InitrdPath, &InitrdDevicePath}};
    for (auto &Text : Texts) {
      if (Text.Text == nullptr || *Text.Path != nullptr) {
        continue;
      }
      *Text.Path = FromText->ConvertTextToDevicePath(Text.Text);
      if (*Text.Path == nullptr) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
    }
  }
  if (!EFI_ERROR(Status) && Arguments.CommandLine != nullptr) {
    UINTN Length = StrLen(Arguments.CommandLine);
    CommandLine = static_cast<CHAR8 *>(AllocatePool(Length + 1));
    if (CommandLine == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      // The bound includes Length so that the terminator is copied as well.
      for (UINTN Index = 0; Index <= Length; Index++) {
        CommandLine[Index] = static_cast<CHAR8>(Arguments.CommandLine[Index] & 0xFF);
      }
    }
  }
  if (!EFI_ERROR(Status)) {
    LIST_ENTRY Regions;
    KestrelCollectMemoryRegions(&Regions);
    UINT64 SystemMemoryBase = KestrelLowestMemoryAddress(&Regions);
    // Only the base address is needed, so the list is released before the starter leaves boot
    // services.
    KestrelFreeMemoryRegions(&Regions);
    if (Arguments.AtagMachineType != KESTREL_ATAG_MACHINE_TYPE_NONE) {
      Status = StarterBootWithAtags(SystemMemoryBase, KernelDevicePath, InitrdDevicePath, CommandLine,
                                    Arguments.AtagMachineType);
    } else {
      Status = StarterBootWithFdt(SystemMemoryBase, KernelDevicePath, InitrdDevicePath, FdtDevicePath, CommandLine);
    }
  }

  // A started kernel never comes back, so this point is reached only with an error status, and
  // everything gathered above is released whichever step failed.
  KestrelFreeBootArguments(&Arguments);
  FreePath(KernelDevicePath);
  FreePath(FdtDevicePath);
  FreePath(InitrdDevicePath);
  if (CommandLine != nullptr) {
    FreePool(CommandLine);
  }
  if (EFI_ERROR(Status)) {
    // Has to come before the package is removed, since the message text is taken from it.
    KestrelPrintString(nullptr, StringLoaderError, Status);
  }
  HiiRemovePackages(gKestrelHiiHandle);
  gKestrelHiiHandle = nullptr;
  return Status;
}
