// Binary device paths as they come from outside (a Boot#### or Driver#### variable, a file's bytes): the
// validity check, then, for a path it accepts, the utilities (size, duplicate, compare, instances, appending
// paths, nodes and instances) and the text forms of the whole path and of every node, in all four display
// settings. A path the check accepts must be walked by every utility within its bytes (the input is copied into
// a buffer of exactly its size); the utilities must agree with each other on sizes and instances; and the
// printed path, read back, must print the same again.
//
// Input: one byte of switches (bit 0: display only, bit 1: shortcuts, bit 2: append the path to itself and as an
// instance), then the path's bytes.
#include "FuzzCore.h"

#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

void CheckText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN Shortcuts) {
  CHAR16 *Text = ConvertDevicePathToText(Path, DisplayOnly, Shortcuts);
  if (Text == nullptr) {
    return; // out of memory is the only refusal
  }
  // The path read back from its text prints the same once more (the generic forms may not survive the first
  // reading byte for byte, the second must).
  EFI_DEVICE_PATH_PROTOCOL *Again = ConvertTextToDevicePath(Text);
  if (Again != nullptr) {
    if (!IsDevicePathValid(Again, GetDevicePathSize(Again))) {
      Fail("text of a path read back as an ill-formed path");
    }
    CHAR16 *Reprinted = ConvertDevicePathToText(Again, FALSE, FALSE);
    EFI_DEVICE_PATH_PROTOCOL *Third = Reprinted != nullptr ? ConvertTextToDevicePath(Reprinted) : nullptr;
    CHAR16 *Fourth = Third != nullptr ? ConvertDevicePathToText(Third, FALSE, FALSE) : nullptr;
    if (Reprinted != nullptr && Fourth != nullptr && std::u16string(Reprinted) != std::u16string(Fourth)) {
      Fail("a path printed, read and printed again changes");
    }
    FreePool(Again);
    if (Reprinted != nullptr) {
      FreePool(Reprinted);
    }
    if (Third != nullptr) {
      FreePool(Third);
    }
    if (Fourth != nullptr) {
      FreePool(Fourth);
    }
  }
  FreePool(Text);
}

void CheckNodes(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size, BOOLEAN DisplayOnly, BOOLEAN Shortcuts) {
  const UINT8 *Cursor = reinterpret_cast<const UINT8 *>(Path);
  const UINT8 *End = Cursor + Size;
  for (UINTN Count = 0; Cursor < End; Count++) {
    const EFI_DEVICE_PATH_PROTOCOL *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Cursor);
    UINTN Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > static_cast<UINTN>(End - Cursor)) {
      Fail("an accepted path with a node outside it");
    }
    if (IsDevicePathEnd(Node)) {
      if (Cursor + Length != End) {
        Fail("an accepted path whose end is not at its size");
      }
      return;
    }
    // A node alone, in a buffer of its own size, prints without reading past it.
    std::vector<UINT8> Alone(Cursor, Cursor + Length);
    CHAR16 *Text = ConvertDeviceNodeToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Alone.data()), DisplayOnly,
                                           Shortcuts);
    if (Text != nullptr) {
      EFI_DEVICE_PATH_PROTOCOL *Node2 = ConvertTextToDeviceNode(Text);
      if (Node2 != nullptr) {
        if (DevicePathNodeLength(Node2) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
          Fail("a node read back shorter than its header");
        }
        FreePool(Node2);
      }
      FreePool(Text);
    }
    Cursor += Length;
    if (Count > 4096) {
      Fail("more nodes than bytes");
    }
  }
  Fail("an accepted path that does not end");
}

void CheckUtilities(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size, bool Append) {
  if (GetDevicePathSize(Path) != Size) {
    Fail("the size of an accepted path is not its bytes");
  }
  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(Path);
  if (Copy == nullptr) {
    return;
  }
  if (GetDevicePathSize(Copy) != Size || std::memcmp(Copy, Path, Size) != 0 || !CompareDevicePath(Copy, Path)) {
    Fail("a duplicate that is not the path");
  }
  // The instances, one by one, add up to the path.
  EFI_DEVICE_PATH_PROTOCOL *Walk = Copy;
  UINTN Instances = 0, Total = 0;
  while (Walk != nullptr) {
    UINTN InstanceSize = 0;
    EFI_DEVICE_PATH_PROTOCOL *Instance = GetNextDevicePathInstance(&Walk, &InstanceSize);
    if (Instance == nullptr) {
      break;
    }
    if (!IsDevicePathValid(Instance, GetDevicePathSize(Instance))) {
      Fail("an instance that is not a path");
    }
    Total += InstanceSize;
    Instances++;
    FreePool(Instance);
    if (Instances > Size) {
      Fail("more instances than bytes");
    }
  }
  if (Instances == 0 || Total != Size || (Instances > 1) != (IsDevicePathMultiInstance(Path) != FALSE)) {
    Fail("instances that do not add up to the path");
  }
  if (Append) {
    EFI_DEVICE_PATH_PROTOCOL *Twice = AppendDevicePath(Path, Path);
    if (Twice != nullptr) {
      if (!IsDevicePathValid(Twice, GetDevicePathSize(Twice)) ||
          GetDevicePathSize(Twice) != 2 * Size - END_DEVICE_PATH_LENGTH) {
        Fail("a path appended to itself is not twice its nodes");
      }
      FreePool(Twice);
    }
    EFI_DEVICE_PATH_PROTOCOL *Both = AppendDevicePathInstance(Path, Path);
    if (Both != nullptr) {
      if (!IsDevicePathValid(Both, GetDevicePathSize(Both)) || GetDevicePathSize(Both) != 2 * Size ||
          !IsDevicePathMultiInstance(Both)) {
        Fail("a path appended as an instance is not two of it");
      }
      FreePool(Both);
    }
    if (!IsDevicePathEnd(Path)) {
      EFI_DEVICE_PATH_PROTOCOL *WithNode = AppendDevicePathNode(Path, Path);
      if (WithNode != nullptr) {
        if (!IsDevicePathValid(WithNode, GetDevicePathSize(WithNode)) ||
            GetDevicePathSize(WithNode) != Size + DevicePathNodeLength(Path)) {
          Fail("a node appended is not one more node");
        }
        FreePool(WithNode);
      }
    }
  }
  FreePool(Copy);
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
  // Exactly the path's bytes, so that a read past them is caught.
  std::vector<UINT8> Bytes(Data + 1, Data + Size);
  const FuzzCore::BALANCE Balance;
  const EFI_DEVICE_PATH_PROTOCOL *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
  if (Bytes.empty() || !IsDevicePathValid(Path, Bytes.size())) {
    return 0;
  }
  UINTN PathSize = GetDevicePathSize(Path);
  if (PathSize == 0 || PathSize > Bytes.size()) {
    Fail("an accepted path larger than its bytes");
  }
  const std::vector<UINT8> Exact(Bytes.begin(), Bytes.begin() + static_cast<long>(PathSize));
  Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Exact.data());
  const BOOLEAN DisplayOnly = (Switches & 0x01) != 0, Shortcuts = (Switches & 0x02) != 0;
  CheckNodes(Path, PathSize, DisplayOnly, Shortcuts);
  CheckUtilities(Path, PathSize, (Switches & 0x04) != 0);
  CheckText(Path, DisplayOnly, Shortcuts);
  Balance.Check("the device-path utilities");
  return 0;
}
