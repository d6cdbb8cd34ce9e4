// The boot manager's inputs from outside: a \DriverOptions.txt or \BootOptions.txt read from the boot volume
// (any bytes: UTF-8, or UTF-16LE after its byte-order mark) written into Driver####/DriverOrder or
// Boot####/BootOrder and then run from the variables; a Driver#### or Boot#### variable of any bytes run from its
// order; a \startup.nsh run line by line by the boot manager's shell (echo, the shell's commands, image lines);
// and keys from the console read as lines. The options written must be exactly what the order lists, damaged
// variables are reported and skipped, a script's session ends with the shell protocol gone again, and a line is
// always terminated inside its buffer with nothing in it the reader should have kept out.
//
// Input: [mode: low three bits: 0 driver options file, 1 Driver#### variable, 2 or 3 or 7 keys, 4 boot options
// file, 5 startup.nsh, 6 Boot#### variable][the file, the variable, or keys of three bytes each: the scan code,
// then the character in little-endian order].
#include "FuzzCore.h"

#include "BootInternal.h"
#include "PlatformShell.h"
#include "StorageVolume.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Guid/GlobalVariable.h>
#include <Uefi/Protocol/Shell.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr UINT32 kAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN kLineCapacity = 24;

// The volume's one file and its name: \DriverOptions.txt, \BootOptions.txt or \startup.nsh.
std::vector<UINT8> gFile;
std::u16string gFileName = u"DriverOptions.txt";

void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

bool IsFile(const CHAR16 *Path) { return std::u16string(Path) == gFileName; }

EFI_STATUS EFIAPI FileGetInfo(STORAGE_BACKING *, const CHAR16 *Path, STORAGE_NODE_INFO *Info) {
  *Info = {};
  if (Path[0] == 0) {
    Info->Directory = TRUE;
    return EFI_SUCCESS;
  }
  if (!IsFile(Path)) {
    return EFI_NOT_FOUND;
  }
  Info->Size = gFile.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileRead(STORAGE_BACKING *, const CHAR16 *Path, UINT64 Offset, VOID *Buffer, UINTN *Size) {
  if (!IsFile(Path)) {
    return EFI_NOT_FOUND;
  }
  UINTN Left = Offset >= gFile.size() ? 0 : static_cast<UINTN>(gFile.size() - Offset);
  *Size = *Size < Left ? *Size : Left;
  if (*Size != 0) {
    std::memcpy(Buffer, gFile.data() + Offset, *Size);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileReadDirectory(STORAGE_BACKING *, const CHAR16 *Path, UINTN Index, CHAR16 *Name,
                                    UINTN *NameSize) {
  if (Path[0] != 0) {
    return EFI_NOT_FOUND;
  }
  if (Index != 0) {
    return EFI_NOT_FOUND;
  }
  const UINTN Size = (gFileName.size() + 1) * sizeof(CHAR16);
  if (*NameSize < Size) {
    *NameSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, gFileName.c_str(), Size);
  *NameSize = Size;
  return EFI_SUCCESS;
}

STORAGE_BACKING gBacking = {FileGetInfo, FileRead, FileReadDirectory, u"FUZZ"};
EFI_HANDLE gVolume = nullptr;

std::vector<UINT8> Variable(const CHAR16 *Name, EFI_STATUS *Status) {
  UINTN Size = 0;
  *Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &Size, nullptr);
  std::vector<UINT8> Data(Size);
  if (*Status == EFI_BUFFER_TOO_SMALL) {
    *Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &Size, Data.data());
  }
  return Data;
}

void Delete(const CHAR16 *Name) {
  gRT->SetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, 0, 0, nullptr);
}

std::u16string OptionName(const BOOT_OPTION_KIND &Kind, UINT16 Number) {
  std::u16string Name = Kind.Prefix;
  static const char Hex[] = "0123456789ABCDEF";
  for (int Shift = 12; Shift >= 0; Shift -= 4) {
    Name += static_cast<CHAR16>(Hex[(Number >> Shift) & 0xF]);
  }
  return Name;
}

// Runs what a kind's order lists; a driver may not start from a volume that holds none.
void RunOrder(const BOOT_OPTION_KIND &Kind) {
  if (&Kind == &BOOT_OPTIONS) {
    BootFromBootOrder();
    return;
  }
  BOOLEAN Started = FALSE, ForceReconnect = FALSE;
  BootStartDrivers(&Started, &ForceReconnect);
  if (Started) {
    Fail("a driver started from a volume that holds none");
  }
}

void RunFile(const BOOT_OPTION_KIND &Kind) {
  CHAR16 *Text = nullptr;
  if (EFI_ERROR(BootReadTextFile(gVolume, Kind.File, &Text))) {
    Fail("the options file cannot be read");
  }
  UINTN Count = 0;
  EFI_STATUS Status = BootWriteOptions(&Kind, gVolume, Text, &Count);
  FreePool(Text);
  if (Status == EFI_OUT_OF_RESOURCES) {
    return;
  }
  if (EFI_ERROR(Status)) {
    Fail("the options were not written");
  }
  std::vector<UINT8> Order = Variable(Kind.Order, &Status);
  if (Count == 0 ? Status != EFI_NOT_FOUND : (Status != EFI_SUCCESS || Order.size() != Count * sizeof(UINT16))) {
    Fail("the order variable does not list what was written");
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT16 Number;
    std::memcpy(&Number, Order.data() + Index * sizeof(UINT16), sizeof(Number));
    if (Number != Index) {
      Fail("the order is not the file's");
    }
    Variable(OptionName(Kind, Number).c_str(), &Status);
    if (Status != EFI_SUCCESS) {
      Fail("an option the order lists is missing");
    }
  }
  RunOrder(Kind);
  // An empty file takes every option away again.
  CHAR16 Empty[] = u"";
  if (EFI_ERROR(BootWriteOptions(&Kind, gVolume, Empty, &Count)) || Count != 0) {
    Fail("the options were not taken away");
  }
  Variable(OptionName(Kind, 0).c_str(), &Status);
  if (Status != EFI_NOT_FOUND) {
    Fail("an option outlived an empty file");
  }
}

// A wait the hand-driven clock would have to walk through for minutes gains the search nothing.
bool StallsLong(const CHAR16 *Text) {
  std::u16string Lower;
  for (const CHAR16 *Cursor = Text; *Cursor != 0; Cursor++) {
    Lower += (*Cursor >= u'A' && *Cursor <= u'Z') ? static_cast<CHAR16>(*Cursor + 32) : *Cursor;
  }
  for (size_t At = Lower.find(u"stall"); At != std::u16string::npos; At = Lower.find(u"stall", At + 1)) {
    size_t Digits = 0;
    for (size_t Next = At + 5; Next < Lower.size() && Digits < 7; Next++) {
      if (Lower[Next] >= u'0' && Lower[Next] <= u'9') {
        Digits++;
      } else if (Digits != 0) {
        break;
      }
    }
    if (Digits >= 7) {
      return true;
    }
  }
  return false;
}

void RunScript() {
  CHAR16 *Text = nullptr;
  if (EFI_ERROR(BootReadTextFile(gVolume, u"\\startup.nsh", &Text))) {
    Fail("the script cannot be read");
  }
  if (!StallsLong(Text)) {
    BootRunScript(gVolume, Text);
  }
  FreePool(Text);
  VOID *Shell = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, &Shell))) {
    Fail("the script's shell outlived it");
  }
}

void RunVariable(const BOOT_OPTION_KIND &Kind, const UINT8 *Data, size_t Size) {
  std::vector<UINT8> Option(Data, Data + Size);
  const UINT16 Order[] = {0, 1};
  std::u16string Name = OptionName(Kind, 0);
  if (EFI_ERROR(gRT->SetVariable(const_cast<CHAR16 *>(Name.c_str()), &gEfiGlobalVariableGuid, kAttributes,
                                 Option.size(), Option.data())) ||
      EFI_ERROR(gRT->SetVariable(const_cast<CHAR16 *>(Kind.Order), &gEfiGlobalVariableGuid, kAttributes,
                                 sizeof(Order), const_cast<UINT16 *>(Order)))) {
    Delete(Name.c_str());
    return;
  }
  RunOrder(Kind);
  Delete(Name.c_str());
  Delete(Kind.Order);
}

void RunKeys(const UINT8 *Data, size_t Size) {
  for (size_t Offset = 0; Offset + 2 < Size; Offset += 3) {
    // Scan codes above the few the reader knows behave alike: keep them small so the known ones come up.
    HostedConsolePushKey(static_cast<UINT16>(Data[Offset] & 0x1F),
                         static_cast<CHAR16>(Data[Offset + 1] | (Data[Offset + 2] << 8)));
  }
  // The last line ends, so that no read waits for a key that never comes.
  HostedConsolePushKey(SCAN_NULL, CHAR_CARRIAGE_RETURN);
  SHELL_LINE_READER Reader = {};
  while (HostedConsolePendingKeys() != 0) {
    CHAR16 Line[kLineCapacity + 1];
    Line[kLineCapacity] = 0x5A5A;
    if (EFI_ERROR(ShellReadLine(&Reader, Line, kLineCapacity))) {
      Fail("the reader failed on keys it had");
    }
    if (Line[kLineCapacity] != 0x5A5A) {
      Fail("the reader wrote past its buffer");
    }
    UINTN Length = 0;
    while (Length < kLineCapacity && Line[Length] != 0) {
      if (Line[Length] < 0x20 || Line[Length] == 0x7F || (Line[Length] >= 0xD800 && Line[Length] <= 0xDFFF)) {
        Fail("a control character is in the line");
      }
      Length++;
    }
    if (Length == kLineCapacity) {
      Fail("the line is not terminated in its buffer");
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  if (EFI_ERROR(StorageAddVolume(&gBacking, &gVolume))) {
    Fail("the volume cannot be added");
  }
  // The first HandleProtocol of each protocol on the volume leaves its open record there for good: one run of
  // every kind of line takes them before any input's balance.
  const std::string Warm = "W | w.efi | w\nV | VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/\\v.efi | v\n";
  gFile.assign(Warm.begin(), Warm.end());
  RunFile(DRIVER_OPTIONS);
  gFileName = u"BootOptions.txt";
  RunFile(BOOT_OPTIONS);
  // And a script session, whose shell maps the volume and leaves records of its own the first time.
  const std::string Script = "echo warm\nfs0:\ncd \\\nhelp stall\nw\n";
  gFileName = u"startup.nsh";
  gFile.assign(Script.begin(), Script.end());
  RunScript();
  gFile.clear();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) {
    return 0;
  }
  const FuzzCore::BALANCE Balance;
  switch (Data[0] & 7) {
  case 0:
    gFileName = u"DriverOptions.txt";
    gFile.assign(Data + 1, Data + Size);
    RunFile(DRIVER_OPTIONS);
    break;
  case 1:
    RunVariable(DRIVER_OPTIONS, Data + 1, Size - 1);
    break;
  case 4:
    gFileName = u"BootOptions.txt";
    gFile.assign(Data + 1, Data + Size);
    RunFile(BOOT_OPTIONS);
    break;
  case 5:
    gFileName = u"startup.nsh";
    gFile.assign(Data + 1, Data + Size);
    RunScript();
    break;
  case 6:
    RunVariable(BOOT_OPTIONS, Data + 1, Size - 1);
    break;
  default:
    RunKeys(Data + 1, Size - 1);
    break;
  }
  Balance.Check("the boot options");
  return 0;
}
