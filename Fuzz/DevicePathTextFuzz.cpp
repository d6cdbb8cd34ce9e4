// Device-path text parsing over arbitrary text, as a shell argument or a boot option's text reaches it: the
// whole-path and the single-node forms. A path read from text must be well formed and print back to text, and
// a path read from printed text must survive printing and reading unchanged.
//
// Input: one byte of switches (bit 0: the text is UCS-2 from byte pairs, else one character per byte; bit 1:
// parse it as a single node too), then the text.
#include "FuzzCore.h"

#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Fail(const char *What, const CHAR16 *Text) {
  std::string Narrow;
  for (; Text != nullptr && *Text != 0 && Narrow.size() < 400; Text++) {
    Narrow += *Text < 0x80 ? static_cast<char>(*Text) : '?';
  }
  std::fprintf(stderr, "fuzz: %s: \"%s\"\n", What, Narrow.c_str());
  std::abort();
}

void CheckPath(EFI_DEVICE_PATH_PROTOCOL *Path, const CHAR16 *Text) {
  if (Path == nullptr) {
    return;
  }
  const UINTN Size = GetDevicePathSize(Path);
  if (!IsDevicePathValid(Path, Size)) {
    Fail("an ill-formed path from", Text);
  }
  CHAR16 *Printed = ConvertDevicePathToText(Path, FALSE, FALSE);
  if (Printed == nullptr) {
    Fail("a path that does not print, from", Text);
  }
  // The generic forms build nodes that their keyword's text cannot carry as they are (a VLAN id past 4095, a
  // file path without its terminator), so the first reading of the printed text may be refused or differ. Once
  // read back, the path is in the form the printer and the parser share: printed and read again, it must stay
  // the same bytes.
  EFI_DEVICE_PATH_PROTOCOL *Again = ConvertTextToDevicePath(Printed);
  if (Again != nullptr) {
    const UINTN AgainSize = GetDevicePathSize(Again);
    CHAR16 *Reprinted = ConvertDevicePathToText(Again, FALSE, FALSE);
    if (Reprinted == nullptr) {
      Fail("a path read from printed text does not print, from", Printed);
    }
    EFI_DEVICE_PATH_PROTOCOL *Third = ConvertTextToDevicePath(Reprinted);
    if (Third == nullptr || GetDevicePathSize(Third) != AgainSize || std::memcmp(Third, Again, AgainSize) != 0) {
      Fail("the printed path reads back as another path", Reprinted);
    }
    FreePool(Third);
    FreePool(Reprinted);
    FreePool(Again);
  }
  FreePool(Printed);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1 || Size > 4096) {
    return 0;
  }
  const UINT8 Switches = Data[0];
  std::u16string Text;
  if ((Switches & 0x01) != 0) {
    for (size_t Index = 1; Index + 1 < Size; Index += 2) {
      Text += static_cast<CHAR16>(Data[Index] | (Data[Index + 1] << 8));
    }
  } else {
    for (size_t Index = 1; Index < Size; Index++) {
      Text += static_cast<CHAR16>(Data[Index]);
    }
  }

  const FuzzCore::BALANCE Balance;
  EFI_DEVICE_PATH_PROTOCOL *Path = ConvertTextToDevicePath(Text.c_str());
  CheckPath(Path, Text.c_str());
  if (Path != nullptr) {
    FreePool(Path);
  }
  if ((Switches & 0x02) != 0) {
    EFI_DEVICE_PATH_PROTOCOL *Node = ConvertTextToDeviceNode(Text.c_str());
    if (Node != nullptr) {
      if (DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
        Fail("a node shorter than its header, from", Text.c_str());
      }
      FreePool(Node);
    }
  }
  Balance.Check("the device-path text parser");
  return 0;
}
