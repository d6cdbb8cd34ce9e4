// Device path utilities: node access, validation, size, copy, append and instances.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Builds, measures and takes apart UEFI device paths, which are packed runs of variable-length
// nodes closed by an end node. Most functions that take a whole path first measure it through
// BoundedPathSize, where 0 means invalid, and only then walk or copy it. Functions that build a
// path allocate a new pool buffer and leave their inputs unchanged, so the caller frees the
// result. The instance functions split a path at the end nodes that separate its alternatives.
constexpr UINTN kHeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);

const UINT8 *Bytes(const VOID *Node) { return static_cast<const UINT8 *>(Node); }

// Size of the path with its end node, or 0 when it is not a valid path within Limit bytes.
UINTN BoundedPathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN Limit) {
  if (DevicePath == nullptr) {
    return 0;
  }
  const UINT8 *Node = Bytes(DevicePath);
  UINTN Size = 0;
  for (;;) {
    // Size never exceeds Limit, so the subtraction cannot wrap. Checking the remainder first keeps
    // the header read inside the limit: with a 12-byte node, an end node and Limit 15, 3 bytes
    // remain after the first node and the result is 0, while Limit 16 gives 16.
    if (Limit - Size < kHeaderSize) {
      return 0;
    }
    UINTN Length = DevicePathNodeLength(Node);
    // A length below the header size would stall the walk or leave it inside a header. Comparing
    // with the remainder, rather than adding Length to Size, avoids overflow.
    if (Length < kHeaderSize || Length > Limit - Size) {
      return 0;
    }
    Size += Length;
    if (DevicePathType(Node) == END_DEVICE_PATH_TYPE) {
      // End nodes carry no data; only the two standard ones exist.
      if (Length != kHeaderSize) {
        return 0;
      }
      if (DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        // At least one 4-byte node has been counted here, so a valid size is never confused with
        // the 0 used for failure.
        return Size;
      }
      if (DevicePathSubType(Node) != END_INSTANCE_DEVICE_PATH_SUBTYPE) {
        return 0;
      }
    }
    Node += Length;
  }
}

// Offset of the end node that closes the first instance of a valid path.
UINTN FirstInstanceLength(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  const UINT8 *Node = Bytes(DevicePath);
  while (!IsDevicePathEndType(Node)) {
    Node += DevicePathNodeLength(Node);
  }
  return static_cast<UINTN>(Node - Bytes(DevicePath));
}

EFI_DEVICE_PATH_PROTOCOL *EndOnlyPath() {
  auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocatePool(END_DEVICE_PATH_LENGTH));
  if (Path != nullptr) {
    SetDevicePathEndNode(Path);
  }
  return Path;
}

} // namespace

// A null node reads as the end of the entire path, here and in DevicePathSubType, so
// IsDevicePathEnd(nullptr) is TRUE.
UINT8 DevicePathType(IN CONST VOID *Node) {
  return Node == nullptr ? END_DEVICE_PATH_TYPE : static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node)->Type;
}

UINT8 DevicePathSubType(IN CONST VOID *Node) {
  return Node == nullptr ? END_ENTIRE_DEVICE_PATH_SUBTYPE
                         : static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node)->SubType;
}

UINTN DevicePathNodeLength(IN CONST VOID *Node) {
  if (Node == nullptr) {
    return 0;
  }
  const auto *Header = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node);
  // The length is stored low byte first and is read by bytes because nodes may be unaligned. Bytes
  // 0x04, 0x01 give 0x0104, or 260.
  return static_cast<UINTN>(Header->Length[0]) | (static_cast<UINTN>(Header->Length[1]) << 8);
}

// This does not stop at end nodes: given the final one, it returns the address just past the path.
// Test for the end before stepping.
EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(IN CONST VOID *Node) {
  UINTN Length = DevicePathNodeLength(Node);
  if (Length < kHeaderSize) {
    return nullptr;
  }
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Bytes(Node) + Length));
}

UINT16 SetDevicePathNodeLength(IN OUT VOID *Node, IN UINTN Length) {
  ASSERT(Node != nullptr && Length >= kHeaderSize && Length <= MAX_UINT16);
  // Repeats the asserted conditions for builds where ASSERT does nothing; the header then stays
  // untouched and 0 is returned.
  if (Node == nullptr || Length < kHeaderSize || Length > MAX_UINT16) {
    return 0;
  }
  auto *Header = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  Header->Length[0] = static_cast<UINT8>(Length);
  Header->Length[1] = static_cast<UINT8>(Length >> 8);
  return static_cast<UINT16>(Length);
}

VOID SetDevicePathEndNode(OUT VOID *Node) {
  auto *Header = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  Header->Type = END_DEVICE_PATH_TYPE;
  Header->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(Header, END_DEVICE_PATH_LENGTH);
}

BOOLEAN IsDevicePathEndType(IN CONST VOID *Node) { return DevicePathType(Node) == END_DEVICE_PATH_TYPE; }

BOOLEAN IsDevicePathEnd(IN CONST VOID *Node) {
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

BOOLEAN IsDevicePathEndInstance(IN CONST VOID *Node) {
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}

BOOLEAN IsDevicePathValid(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN UINTN MaxSize) {
  // A MaxSize of 0 means no limit, so the walk then relies on the path's own node lengths.
  return BoundedPathSize(DevicePath, MaxSize == 0 ? MAX_UINTN : MaxSize) != 0;
}

UINTN EFIAPI GetDevicePathSize(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  return BoundedPathSize(DevicePath, MAX_UINTN);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  // The size runs through instance separators, so a path with several instances is copied whole.
  UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Size, DevicePath));
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *FirstDevicePath OPTIONAL,
                                                  IN CONST EFI_DEVICE_PATH_PROTOCOL *SecondDevicePath OPTIONAL) {
  if (FirstDevicePath == nullptr && SecondDevicePath == nullptr) {
    return EndOnlyPath();
  }
  if (FirstDevicePath == nullptr) {
    return DuplicateDevicePath(SecondDevicePath);
  }
  if (SecondDevicePath == nullptr) {
    return DuplicateDevicePath(FirstDevicePath);
  }
  UINTN FirstSize = GetDevicePathSize(FirstDevicePath);
  UINTN SecondSize = GetDevicePathSize(SecondDevicePath);
  if (FirstSize == 0 || SecondSize == 0) {
    return nullptr;
  }
  // The first path's end node (always the last 4 bytes of a valid path) gives way to the second path.
  UINTN Prefix = FirstSize - END_DEVICE_PATH_LENGTH;
  // With paths of 16 and 20 bytes, Prefix is 12 and the result takes 32. If the first path has
  // several instances, the second extends only the last of them.
  auto *Result = static_cast<UINT8 *>(AllocatePool(Prefix + SecondSize));
  if (Result == nullptr) {
    return nullptr;
  }
  CopyMem(Result, FirstDevicePath, Prefix);
  CopyMem(Result + Prefix, SecondDevicePath, SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathNode(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL,
                                                      IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePathNode OPTIONAL) {
  // An end node adds nothing, so the result is a plain copy, or an empty path when there is none
  // to copy.
  if (DevicePathNode == nullptr || IsDevicePathEnd(DevicePathNode)) {
    return DevicePath == nullptr ? EndOnlyPath() : DuplicateDevicePath(DevicePath);
  }
  UINTN NodeLength = DevicePathNodeLength(DevicePathNode);
  if (NodeLength < kHeaderSize) {
    return nullptr;
  }
  UINTN Prefix = 0;
  if (DevicePath != nullptr) {
    UINTN Size = GetDevicePathSize(DevicePath);
    if (Size == 0) {
      return nullptr;
    }
    Prefix = Size - END_DEVICE_PATH_LENGTH;
  }
  auto *Result = static_cast<UINT8 *>(AllocatePool(Prefix + NodeLength + END_DEVICE_PATH_LENGTH));
  if (Result == nullptr) {
    return nullptr;
  }
  // Prefix is 0 both for a null path and for one holding just an end node; the new node then comes
  // first.
  if (Prefix != 0) {
    CopyMem(Result, DevicePath, Prefix);
  }
  CopyMem(Result + Prefix, DevicePathNode, NodeLength);
  SetDevicePathEndNode(Result + Prefix + NodeLength);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathInstance(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL,
                                                          IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance) {
  if (DevicePathInstance == nullptr) {
    return nullptr;
  }
  if (DevicePath == nullptr) {
    return DuplicateDevicePath(DevicePathInstance);
  }
  UINTN FirstSize = GetDevicePathSize(DevicePath);
  UINTN InstanceSize = GetDevicePathSize(DevicePathInstance);
  if (FirstSize == 0 || InstanceSize == 0) {
    return nullptr;
  }
  // Both end nodes are kept, unlike in AppendDevicePath, because the first one becomes the
  // separator: 16 and 20 bytes give 36.
  auto *Result = static_cast<UINT8 *>(AllocatePool(FirstSize + InstanceSize));
  if (Result == nullptr) {
    return nullptr;
  }
  CopyMem(Result, DevicePath, FirstSize);
  // Changing the subtype is enough, since both kinds of end node share the same type and length.
  reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result + FirstSize - END_DEVICE_PATH_LENGTH)->SubType =
      END_INSTANCE_DEVICE_PATH_SUBTYPE;
  CopyMem(Result + FirstSize, DevicePathInstance, InstanceSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

// Returns a copy of the first instance and moves *DevicePath to the next one within the caller's
// own buffer, or to null after the last. Keep the original pointer if that buffer must be freed.
// When null is returned, a non-null *DevicePath means the allocation failed.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetNextDevicePathInstance(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                           OUT UINTN *Size OPTIONAL) {
  if (Size != nullptr) {
    *Size = 0;
  }
  if (DevicePath == nullptr || *DevicePath == nullptr) {
    return nullptr;
  }
  if (GetDevicePathSize(*DevicePath) == 0) {
    *DevicePath = nullptr;
    return nullptr;
  }
  UINTN Length = FirstInstanceLength(*DevicePath);
  auto *Instance = static_cast<UINT8 *>(AllocatePool(Length + END_DEVICE_PATH_LENGTH));
  if (Instance == nullptr) {
    // Left in place, so the caller may try again.
    return nullptr;
  }
  CopyMem(Instance, *DevicePath, Length);
  // The copy always ends as an entire path, even where the source had an instance separator.
  SetDevicePathEndNode(Instance + Length);
  const UINT8 *End = Bytes(*DevicePath) + Length;
  *DevicePath = IsDevicePathEnd(End) ? nullptr : NextDevicePathNode(End);
  if (Size != nullptr) {
    *Size = Length + END_DEVICE_PATH_LENGTH;
  }
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Instance);
}

BOOLEAN EFIAPI IsDevicePathMultiInstance(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (GetDevicePathSize(DevicePath) == 0) {
    return FALSE;
  }
  // In a valid path the first end node is either a separator or the final end, so its subtype
  // settles the answer.
  return IsDevicePathEndInstance(Bytes(DevicePath) + FirstInstanceLength(DevicePath));
}

UINTN GetDevicePathInstanceSize(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (GetDevicePathSize(DevicePath) == 0) {
    return 0;
  }
  // Counts the closing end node, matching the Size that GetNextDevicePathInstance reports.
  return FirstInstanceLength(DevicePath) + END_DEVICE_PATH_LENGTH;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI CreateDeviceNode(IN UINT8 NodeType, IN UINT8 NodeSubType, IN UINT16 NodeLength) {
  if (NodeLength < kHeaderSize) {
    return nullptr;
  }
  // Data after the header starts as zeros for the caller to fill. No end node follows, so the node
  // must be appended to a path before it can be walked as one.
  auto *Node = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateZeroPool(NodeLength));
  if (Node != nullptr) {
    Node->Type = NodeType;
    Node->SubType = NodeSubType;
    SetDevicePathNodeLength(Node, NodeLength);
  }
  return Node;
}

BOOLEAN CompareDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *First, IN CONST EFI_DEVICE_PATH_PROTOCOL *Second) {
  UINTN Size = GetDevicePathSize(First);
  // Equal sizes are required before the bytes are compared, so neither path is read past its end.
  // Null or invalid paths have size 0 and never compare equal, even to themselves.
  return Size != 0 && Size == GetDevicePathSize(Second) && CompareMem(First, Second, Size) == 0;
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(IN EFI_HANDLE Handle) {
  if (Handle == nullptr) {
    return nullptr;
  }
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  // This is the interface installed on the handle, not a copy, so the caller must not free or
  // change it.
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
}

EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(IN EFI_HANDLE Device OPTIONAL, IN CONST CHAR16 *FileName) {
  if (FileName == nullptr) {
    return nullptr;
  }
  UINTN NameSize = StrSize(FileName);
  // The node length must fit in 16 bits. StrSize counts bytes including the terminator, so a
  // five-character name takes 12 and makes a 16-byte node.
  if (NameSize > MAX_UINT16 - SIZE_OF_FILEPATH_DEVICE_PATH) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Node = CreateDeviceNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                                    static_cast<UINT16>(SIZE_OF_FILEPATH_DEVICE_PATH + NameSize));
  if (Node == nullptr) {
    return nullptr;
  }
  CopyMem(reinterpret_cast<UINT8 *>(Node) + SIZE_OF_FILEPATH_DEVICE_PATH, FileName, NameSize);
  // A handle with no device path gives null here, so the result holds just the file node, as it
  // does for a null Device.
  EFI_DEVICE_PATH_PROTOCOL *Result =
      AppendDevicePathNode(Device == nullptr ? nullptr : DevicePathFromHandle(Device), Node);
  // The append copied the node, so the temporary is released whether or not it succeeded.
  FreePool(Node);
  return Result;
}
