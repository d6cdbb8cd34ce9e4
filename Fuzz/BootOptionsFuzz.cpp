// The boot manager's inputs from outside: a \DriverOptions.txt read from the boot volume (any bytes: UTF-8, or
// UTF-16LE after its byte-order mark) written into Driver#### and DriverOrder and then run from the variables;
// a Driver#### variable of any bytes run from DriverOrder; and keys from the console read as lines. The options
// written must be exactly what DriverOrder lists, damaged variables are reported and skipped, and a line is
// always terminated inside its buffer with nothing in it the reader should have kept out.
//
// Input: [mode: low two bits: 0 file, 1 variable, 2 or 3 keys][the file, the variable, or keys of three bytes each:
// the scan code, then the character in little-endian order].
#include "FuzzCore.h"

#include "BootInternal.h"
#include "PlatformShell.h"
#include "StorageVolume.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Guid/GlobalVariable.h>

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

std::vector<UINT8> gFile; // \DriverOptions.txt of the volume

void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

bool IsFile(const CHAR16 *Path) { return std::u16string(Path) == u"DriverOptions.txt"; }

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
  static const CHAR16 File[] = u"DriverOptions.txt";
  if (Path[0] != 0) {
    return EFI_NOT_FOUND;
  }
  if (Index != 0) {
    return EFI_NOT_FOUND;
  }
  if (*NameSize < sizeof(File)) {
    *NameSize = sizeof(File);
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, File, sizeof(File));
  *NameSize = sizeof(File);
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

void RunFile() {
  CHAR16 *Text = nullptr;
  if (EFI_ERROR(BootReadTextFile(gVolume, DRIVER_OPTIONS.File, &Text))) {
    Fail("the options file cannot be read");
  }
  UINTN Count = 0;
  EFI_STATUS Status = BootWriteOptions(&DRIVER_OPTIONS, gVolume, Text, &Count);
  FreePool(Text);
  if (Status == EFI_OUT_OF_RESOURCES) {
    return;
  }
  if (EFI_ERROR(Status)) {
    Fail("the options were not written");
  }
  std::vector<UINT8> Order = Variable(u"DriverOrder", &Status);
  if (Count == 0 ? Status != EFI_NOT_FOUND : (Status != EFI_SUCCESS || Order.size() != Count * sizeof(UINT16))) {
    Fail("DriverOrder does not list what was written");
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT16 Number;
    std::memcpy(&Number, Order.data() + Index * sizeof(UINT16), sizeof(Number));
    if (Number != Index) {
      Fail("DriverOrder is not in the file's order");
    }
    std::u16string Name = u"Driver";
    static const char Hex[] = "0123456789ABCDEF";
    for (int Shift = 12; Shift >= 0; Shift -= 4) {
      Name += static_cast<CHAR16>(Hex[(Number >> Shift) & 0xF]);
    }
    Variable(Name.c_str(), &Status);
    if (Status != EFI_SUCCESS) {
      Fail("an option DriverOrder lists is missing");
    }
  }
  BOOLEAN Started = FALSE, ForceReconnect = FALSE;
  BootStartDrivers(&Started, &ForceReconnect);
  if (Started) {
    Fail("a driver started from a volume that holds none");
  }
  // An empty file takes every option away again.
  CHAR16 Empty[] = u"";
  if (EFI_ERROR(BootWriteOptions(&DRIVER_OPTIONS, gVolume, Empty, &Count)) || Count != 0) {
    Fail("the options were not taken away");
  }
  Variable(u"Driver0000", &Status);
  if (Status != EFI_NOT_FOUND) {
    Fail("Driver0000 outlived an empty file");
  }
}

void RunVariable(const UINT8 *Data, size_t Size) {
  std::vector<UINT8> Option(Data, Data + Size);
  const UINT16 Order[] = {0, 1};
  if (EFI_ERROR(gRT->SetVariable(const_cast<CHAR16 *>(u"Driver0000"), &gEfiGlobalVariableGuid, kAttributes,
                                 Option.size(), Option.data())) ||
      EFI_ERROR(gRT->SetVariable(const_cast<CHAR16 *>(u"DriverOrder"), &gEfiGlobalVariableGuid, kAttributes,
                                 sizeof(Order), const_cast<UINT16 *>(Order)))) {
    Delete(u"Driver0000");
    return;
  }
  BOOLEAN Started = FALSE, ForceReconnect = FALSE;
  BootStartDrivers(&Started, &ForceReconnect);
  Delete(u"Driver0000");
  Delete(u"DriverOrder");
  if (Started) {
    Fail("a driver started from a volume that holds none");
  }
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
  RunFile();
  gFile.clear();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) {
    return 0;
  }
  const FuzzCore::BALANCE Balance;
  switch (Data[0] & 3) {
  case 0:
    gFile.assign(Data + 1, Data + Size);
    RunFile();
    break;
  case 1:
    RunVariable(Data + 1, Size - 1);
    break;
  default:
    RunKeys(Data + 1, Size - 1);
    break;
  }
  Balance.Check("the boot options");
  return 0;
}
