// Files named by device paths: connecting the controllers along the path, expanding short-form paths and
// reading the file with the method the device kind calls for.
#include "BdsFilePathInternal.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Guid/FileInfo.h>
#include <Uefi/Protocol/DiskIo.h>
#include <Uefi/Protocol/FirmwareVolume2.h>
#include <Uefi/Protocol/LoadFile.h>
#include <Uefi/Protocol/PxeBaseCode.h>
#include <Uefi/Protocol/SimpleFileSystem.h>
#include <Uefi/Protocol/UsbIo.h>

namespace {

BOOLEAN IsNode(IN CONST VOID *Node, IN UINT8 Type, IN UINT8 SubType) {
  return !IsDevicePathEnd(Node) && DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType;
}

BOOLEAN IsMemoryMappedNode(IN CONST VOID *Node) { return IsNode(Node, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP); }

BOOLEAN HasProtocol(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  // A null handle answers FALSE: ResolvePath can succeed without having located a handle, and the
  // device kinds pass that handle here unchecked.
  return Handle != nullptr && !EFI_ERROR(gBS->HandleProtocol(Handle, Protocol, &Interface));
}

// Nodes are packed: fields are copied out, never read through a pointer to them.
template <typename T> T ReadField(IN CONST VOID *Node, IN UINTN Offset) {
  // Callers check the node length first, since this copies sizeof(T) bytes whatever the node
  // really holds. Offset counts from the start of the node, header included.
  T Value;
  CopyMem(&Value, static_cast<CONST UINT8 *>(Node) + Offset, sizeof(Value));
  return Value;
}

CONST BDS_FILE_EXPANDER *ShortFormOf(IN CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  for (UINTN Index = 0; Index < BDS_FILE_EXPANDER_COUNT; Index++) {
    if (gBdsFileExpanders[Index].Matches(Node)) {
      return &gBdsFileExpanders[Index];
    }
  }
  return nullptr;
}

// The first node of Path that a short-form expansion applies to, with that expansion.
EFI_DEVICE_PATH_PROTOCOL *FindShortFormNode(IN EFI_DEVICE_PATH_PROTOCOL *Path, OUT CONST BDS_FILE_EXPANDER **Expander) {
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node != nullptr && !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node)) {
    *Expander = ShortFormOf(Node);
    if (*Expander != nullptr) {
      return Node;
    }
  }
  *Expander = nullptr;
  return nullptr;
}

// Path owned by us when it came out of an expansion; the caller's own path is never freed here.
EFI_STATUS ResolvePath(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN BOOLEAN Owned, OUT EFI_HANDLE *Handle,
                       OUT EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath, IN UINTN Depth) {
  // Works in three stages: connect along the path, accept it if all of it was reached or the
  // remainder holds no short form, otherwise swap the short-form node for a full device path and
  // recurse on the result. For HD(1)/\x.efi the first locate makes no headway, the expansion gives
  // something like Pci/Sata/HD(1)/\x.efi, and the next level stops at the partition with \x.efi
  // remaining.
  EFI_DEVICE_PATH_PROTOCOL *Path = *DevicePath;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Found = nullptr;
  EFI_HANDLE Previous = nullptr;
  EFI_STATUS Status = EFI_NOT_FOUND;
  BOOLEAN WholePath = FALSE;

  *Handle = nullptr;
  *RemainingDevicePath = Path;
  if (!IsDevicePathValid(Path, 0)) {
    return EFI_INVALID_PARAMETER;
  }

  // Connect step by step until the firmware stops making progress towards the end of the path.
  for (UINTN Pass = 0; Pass < BDS_FILE_MAX_CONNECT_PASSES; Pass++) {
    // LocateDevicePath moves Remaining past the nodes that Found covers, so each pass starts again
    // from the full path to pick up handles created by the last one.
    Remaining = Path;
    Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Found);
    // On the first pass Previous is null, so this can only hold once a connect has left us on the
    // same handle.
    if (!EFI_ERROR(Status) && Found == Previous) {
      // The drivers that could take the path further may not have been started yet.
      Status = BdsFileDispatch();
    }
    if (!EFI_ERROR(Status)) {
      Previous = Found;
      Status = gBS->ConnectController(Found, nullptr, Remaining, FALSE);
    }
    // An error is no verdict yet: the code below still looks at what remains, because a file path
    // node, for example, has no driver to connect to.
    if (EFI_ERROR(Status)) {
      break;
    }
    if (IsDevicePathEnd(Remaining)) {
      WholePath = TRUE;
      break;
    }
  }

  if (WholePath) {
    Remaining = Path;
    Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Found);
    if (!EFI_ERROR(Status)) {
      Status = gBS->ConnectController(Found, nullptr, Remaining, FALSE);
      if (EFI_ERROR(Status) && IsMemoryMappedNode(Remaining)) {
        Status = EFI_SUCCESS;
      }
    }
    *Handle = Found;
    *RemainingDevicePath = Remaining;
    return Status;
  }

  // A full path that simply ends at a device the connection reached: the device kinds judge the rest.
  *Handle = Found;
  *RemainingDevicePath = Remaining;
  CONST BDS_FILE_EXPANDER *Expander;
  // Only the remainder is searched here. A hard drive node already covered by Found belongs to a
  // full path and must not trigger an expansion; a short form still in the remainder must.
  if (!IsDevicePathEnd(Remaining) && FindShortFormNode(Remaining, &Expander) == nullptr) {
    return EFI_SUCCESS;
  }

  // The node found points into Path, so Path has to live until Expand is done with it.
  EFI_DEVICE_PATH_PROTOCOL *ShortFormNode = FindShortFormNode(Path, &Expander);
  if (ShortFormNode == nullptr) {
    return EFI_NOT_FOUND;
  }
  // A device whose own path expands to the same short form again would have us recurse without end.
  if (Depth >= BDS_FILE_MAX_EXPANSIONS) {
    // Depth starts at 0 and grows by one per expansion, so a limit of 3 would allow three
    // expansions and refuse the fourth. An expanded path stays in *DevicePath for the caller to
    // free.
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Expanded = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *NewPath = nullptr;
  Status = Expander->Expand(ShortFormNode, &Expanded, &NewPath);
  // Only EFI_NOT_FOUND is worth a second try; a failure such as EFI_OUT_OF_RESOURCES would not be
  // cured by connecting more devices.
  if (Status == EFI_NOT_FOUND) {
    // The device may only appear once every controller is connected.
    BdsFileConnectEverything();
    NewPath = nullptr;
    Status = Expander->Expand(ShortFormNode, &Expanded, &NewPath);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Freeing Path takes ShortFormNode with it, so this waits until both Expand calls are over.
  if (Owned) {
    FreePool(Path);
  }
  if (NewPath == nullptr) {
    *DevicePath = nullptr;
    *Handle = nullptr;
    *RemainingDevicePath = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  // Owned is TRUE from here down, so a further expansion frees this intermediate path. NewPath is
  // handed back even on failure, and Expanded is dropped because the recursion locates the handle
  // itself.
  Status = ResolvePath(&NewPath, TRUE, Handle, RemainingDevicePath, Depth + 1);
  *DevicePath = NewPath;
  return Status;
}

// Enumerates the handles carrying Protocol and answers the first whose device path has a node Match accepts.
template <typename MATCH>
EFI_STATUS FindDeviceByNode(IN EFI_GUID *Protocol, IN EFI_DEVICE_PATH_PROTOCOL *Node, IN MATCH Match,
                            OUT EFI_HANDLE *Handle, OUT EFI_DEVICE_PATH_PROTOCOL **NewDevicePath) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = EFI_NOT_FOUND;
  // Status doubles as the stop flag: a match or a failed allocation ends the search, while a
  // handle without a usable path leaves it at EFI_NOT_FOUND.
  for (UINTN Index = 0; Index < Count && Status == EFI_NOT_FOUND; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *HandlePath = DevicePathFromHandle(Handles[Index]);
    if (HandlePath == nullptr || !IsDevicePathValid(HandlePath, 0)) {
      continue;
    }
    for (EFI_DEVICE_PATH_PROTOCOL *HandleNode = HandlePath; !IsDevicePathEnd(HandleNode);
         HandleNode = NextDevicePathNode(HandleNode)) {
      if (Match(Node, HandleNode)) {
        // The handle's full path replaces everything up to and including Node. Wanted HD(1)/\x.efi
        // with a handle at Pci/Sata/HD(1) gives Pci/Sata/HD(1)/\x.efi. The result is a fresh pool
        // copy, which the caller owns and frees.
        EFI_DEVICE_PATH_PROTOCOL *NewPath = AppendDevicePath(HandlePath, NextDevicePathNode(Node));
        if (NewPath == nullptr) {
          Status = EFI_OUT_OF_RESOURCES;
        } else {
          *Handle = Handles[Index];
          *NewDevicePath = NewPath;
          Status = EFI_SUCCESS;
        }
        break;
      }
    }
  }
  if (Handles != nullptr) {
    FreePool(Handles);
  }
  return Status;
}

// Only the wanted side can hold the wildcard: wanted 0xFFFF accepts a present 0x1234, but wanted
// 0x1234 does not accept a present 0xFFFF.
BOOLEAN UsbIdMatches(IN UINT16 Wanted, IN UINT16 Present) { return Wanted == 0xFFFF || Wanted == Present; }
BOOLEAN UsbClassByteMatches(IN UINT8 Wanted, IN UINT8 Present) { return Wanted == 0xFF || Wanted == Present; }

// A class node matches a class node field by field with wildcards, a WWID node a WWID node by ids and serial
// number; nodes of different kinds carry nothing to compare.
BOOLEAN UsbNodesMatch(IN CONST EFI_DEVICE_PATH_PROTOCOL *Wanted, IN CONST EFI_DEVICE_PATH_PROTOCOL *Present) {
  if (!BdsFileIsUsbNode(Present) || DevicePathSubType(Wanted) != DevicePathSubType(Present)) {
    return FALSE;
  }
  UINTN WantedLength = DevicePathNodeLength(Wanted);
  UINTN PresentLength = DevicePathNodeLength(Present);
  if (DevicePathSubType(Present) == MSG_USB_WWID_DP) {
    // Equal lengths mean equally long serial numbers, so the comparison of the tail below stays
    // within both nodes. Nodes without a serial number compare zero bytes there and match on the
    // ids alone.
    if (WantedLength < sizeof(USB_WWID_DEVICE_PATH) || PresentLength != WantedLength) {
      return FALSE;
    }
    return ReadField<UINT16>(Wanted, offsetof(USB_WWID_DEVICE_PATH, VendorId)) ==
               ReadField<UINT16>(Present, offsetof(USB_WWID_DEVICE_PATH, VendorId)) &&
           ReadField<UINT16>(Wanted, offsetof(USB_WWID_DEVICE_PATH, ProductId)) ==
               ReadField<UINT16>(Present, offsetof(USB_WWID_DEVICE_PATH, ProductId)) &&
           CompareMem(reinterpret_cast<CONST UINT8 *>(Wanted) + sizeof(USB_WWID_DEVICE_PATH),
                      reinterpret_cast<CONST UINT8 *>(Present) + sizeof(USB_WWID_DEVICE_PATH),
                      WantedLength - sizeof(USB_WWID_DEVICE_PATH)) == 0;
  }
  if (WantedLength < sizeof(USB_CLASS_DEVICE_PATH) || PresentLength < sizeof(USB_CLASS_DEVICE_PATH)) {
    return FALSE;
  }
  return UsbIdMatches(ReadField<UINT16>(Wanted, offsetof(USB_CLASS_DEVICE_PATH, VendorId)),
                      ReadField<UINT16>(Present, offsetof(USB_CLASS_DEVICE_PATH, VendorId))) &&
         UsbIdMatches(ReadField<UINT16>(Wanted, offsetof(USB_CLASS_DEVICE_PATH, ProductId)),
                      ReadField<UINT16>(Present, offsetof(USB_CLASS_DEVICE_PATH, ProductId))) &&
         UsbClassByteMatches(ReadField<UINT8>(Wanted, offsetof(USB_CLASS_DEVICE_PATH, DeviceClass)),
                             ReadField<UINT8>(Present, offsetof(USB_CLASS_DEVICE_PATH, DeviceClass))) &&
         UsbClassByteMatches(ReadField<UINT8>(Wanted, offsetof(USB_CLASS_DEVICE_PATH, DeviceSubClass)),
                             ReadField<UINT8>(Present, offsetof(USB_CLASS_DEVICE_PATH, DeviceSubClass))) &&
         UsbClassByteMatches(ReadField<UINT8>(Wanted, offsetof(USB_CLASS_DEVICE_PATH, DeviceProtocol)),
                             ReadField<UINT8>(Present, offsetof(USB_CLASS_DEVICE_PATH, DeviceProtocol)));
}

// Identifies a partition by signature type, the whole signature field and partition number. Start
// and size are not compared, so they may differ between the two nodes without spoiling the match.
BOOLEAN HardDriveNodesMatch(IN CONST EFI_DEVICE_PATH_PROTOCOL *Wanted, IN CONST EFI_DEVICE_PATH_PROTOCOL *Present) {
  if (!BdsFileIsHardDriveNode(Present) || DevicePathNodeLength(Wanted) < sizeof(HARDDRIVE_DEVICE_PATH) ||
      DevicePathNodeLength(Present) < sizeof(HARDDRIVE_DEVICE_PATH)) {
    return FALSE;
  }
  return ReadField<UINT8>(Wanted, offsetof(HARDDRIVE_DEVICE_PATH, SignatureType)) ==
             ReadField<UINT8>(Present, offsetof(HARDDRIVE_DEVICE_PATH, SignatureType)) &&
         CompareMem(reinterpret_cast<CONST UINT8 *>(Wanted) + offsetof(HARDDRIVE_DEVICE_PATH, Signature),
                    reinterpret_cast<CONST UINT8 *>(Present) + offsetof(HARDDRIVE_DEVICE_PATH, Signature),
                    sizeof(HARDDRIVE_DEVICE_PATH::Signature)) == 0 &&
         ReadField<UINT32>(Wanted, offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber)) ==
             ReadField<UINT32>(Present, offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber));
}

// The path name of a file path node as a terminated string (the node need not carry the terminator, nor be
// aligned for CHAR16).
CHAR16 *FilePathNodeName(IN CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The node length counts the 4-byte header: 14 bytes leave 10 for the name, so 5 characters are
  // copied into a zeroed buffer of 6 and the last stays the terminator. An odd last byte is
  // dropped. The caller frees the result.
  UINTN Length = DevicePathNodeLength(Node);
  if (Length < SIZE_OF_FILEPATH_DEVICE_PATH) {
    return nullptr;
  }
  UINTN Characters = (Length - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
  CHAR16 *Name = static_cast<CHAR16 *>(AllocateZeroPool((Characters + 1) * sizeof(CHAR16)));
  if (Name != nullptr) {
    CopyMem(Name, reinterpret_cast<CONST UINT8 *>(Node) + SIZE_OF_FILEPATH_DEVICE_PATH, Characters * sizeof(CHAR16));
  }
  return Name;
}

// Size must be the one the pages were allocated with, because the page count is worked out again
// from it.
VOID FreeLoadPages(IN EFI_PHYSICAL_ADDRESS Base, IN UINTN Size) { gBS->FreePages(Base, EFI_SIZE_TO_PAGES(Size)); }

// Opens the file the node names and reads its size; the file stays open for the caller.
EFI_STATUS OpenFile(IN EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem, IN CONST EFI_DEVICE_PATH_PROTOCOL *Node,
                    OUT EFI_FILE_PROTOCOL **File, OUT UINTN *Size) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR16 *Name = FilePathNodeName(Node);
  if (Name == nullptr) {
    Root->Close(Root);
    return EFI_OUT_OF_RESOURCES;
  }
  *File = nullptr;
  Status = Root->Open(Root, File, Name, EFI_FILE_MODE_READ, 0);
  FreePool(Name);
  // The root directory is needed only to open the file; the file handle stays usable on its own,
  // so the root is closed whether or not the open worked.
  Root->Close(Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINTN InfoSize = 0;
  EFI_FILE_INFO *Info = nullptr;
  // The info structure ends in the file name and so varies in length; the call with no buffer is
  // expected to fail with EFI_BUFFER_TOO_SMALL and leave the needed size in InfoSize.
  Status = (*File)->GetInfo(*File, &gEfiFileInfoGuid, &InfoSize, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Info = static_cast<EFI_FILE_INFO *>(AllocatePool(InfoSize));
    Status = Info == nullptr ? EFI_OUT_OF_RESOURCES : (*File)->GetInfo(*File, &gEfiFileInfoGuid, &InfoSize, Info);
    if (!EFI_ERROR(Status) && InfoSize < offsetof(EFI_FILE_INFO, FileName)) {
      Status = EFI_DEVICE_ERROR;
    }
  } else if (!EFI_ERROR(Status)) {
    // Information that takes no room at all is no answer.
    Status = EFI_DEVICE_ERROR;
  }
  if (!EFI_ERROR(Status)) {
    *Size = static_cast<UINTN>(Info->FileSize);
  }
  if (Info != nullptr) {
    FreePool(Info);
  }
  if (EFI_ERROR(Status)) {
    (*File)->Close(*File);
    *File = nullptr;
  }
  return Status;
}

} // namespace

CONST BDS_FILE_LOADER gBdsFileLoaders[BDS_FILE_LOADER_COUNT] = {
    {BdsFileSystemSupported, BdsFileSystemLoad}, {BdsFileVolumeSupported, BdsFileVolumeLoad},
    {BdsFileMemorySupported, BdsFileMemoryLoad}, {BdsFilePxeSupported, BdsFilePxeLoad},
    {BdsFileTftpSupported, BdsFileTftpLoad},     {BdsFileRangeSupported, BdsFileRangeLoad},
};

CONST BDS_FILE_EXPANDER gBdsFileExpanders[BDS_FILE_EXPANDER_COUNT] = {
    {BdsFileIsUsbNode, BdsFileUsbExpand},
    {BdsFileIsHardDriveNode, BdsFileHardDriveExpand},
};

// Callers take an error as a sign that no new drivers were started and stop looping; a missing or
// short table gives the same answer as a dispatcher with nothing left to do.
EFI_STATUS BdsFileDispatch(VOID) {
  EFI_DXE_SERVICES *Services = DxeServicesTable();
  // A table from an older revision may end before the dispatcher's member.
  if (Services == nullptr || Services->Hdr.HeaderSize < offsetof(EFI_DXE_SERVICES, Dispatch) + sizeof(EFI_DISPATCH) ||
      Services->Dispatch == nullptr) {
    return EFI_NOT_FOUND;
  }
  return Services->Dispatch();
}

// BaseAddress goes in as the wanted address or upper limit, depending on Type, and comes out as
// the address obtained; it is left alone on failure. Pages are whole, so 4097 bytes take two. A
// Size of 0 is refused, so an empty file fails to load.
EFI_STATUS BdsFileAllocatePages(IN EFI_ALLOCATE_TYPE Type, IN UINTN Size, IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress) {
  if (Size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_PHYSICAL_ADDRESS Address = *BaseAddress;
  EFI_STATUS Status = gBS->AllocatePages(Type, EfiBootServicesCode, EFI_SIZE_TO_PAGES(Size), &Address);
  // A taken address (EFI_NOT_FOUND) is the caller's to handle; only a lack of room below a limit falls back.
  if (Status == EFI_OUT_OF_RESOURCES && Type != AllocateAnyPages) {
    // The address that comes back may thus lie above the requested limit, so callers must use the
    // returned base and not the one they asked for.
    Address = 0;
    Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, EFI_SIZE_TO_PAGES(Size), &Address);
  }
  if (!EFI_ERROR(Status)) {
    *BaseAddress = Address;
  }
  return Status;
}

// Connects all handles, lets the dispatcher start further drivers, and repeats while that
// succeeds, up to the round limit. With a limit of 3 there are at most three connect passes and
// two dispatches. The result is EFI_SUCCESS even if single connects fail; ResolvePath finds out by
// searching again.
EFI_STATUS BdsFileConnectEverything(VOID) {
  UINTN Round = 0;
  do {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (!EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
      for (UINTN Index = 0; Index < Count; Index++) {
        // Recursive, so children created on the way are connected too even though they are missing
        // from the Handles snapshot. Errors are ignored because many handles are not controllers
        // at all.
        gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
      }
      FreePool(Handles);
    }
  } while (++Round < BDS_FILE_MAX_DISPATCH_ROUNDS && !EFI_ERROR(BdsFileDispatch()));
  return EFI_SUCCESS;
}

// On success RemainingDevicePath points into *DevicePath, so it is valid only as long as that
// path. If *DevicePath was replaced, the new path belongs to the caller, also after an error; the
// original is not freed.
EFI_STATUS BdsFileResolve(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, OUT EFI_HANDLE *Handle,
                          OUT EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath) {
  if (DevicePath == nullptr || *DevicePath == nullptr || Handle == nullptr || RemainingDevicePath == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return ResolvePath(DevicePath, FALSE, Handle, RemainingDevicePath, 0);
}

// Resolves the path, then hands it to the first device kind that accepts it. The caller must
// compare *DevicePath with what it passed in and free it when it is different and not null.
EFI_STATUS BdsFileLoadAndUpdatePath(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_ALLOCATE_TYPE Type,
                                    IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize) {
  if (DevicePath == nullptr || *DevicePath == nullptr || BaseAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_STATUS Status = BdsFileResolve(DevicePath, &Handle, &Remaining);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < BDS_FILE_LOADER_COUNT; Index++) {
    CONST BDS_FILE_LOADER &Loader = gBdsFileLoaders[Index];
    if (Loader.Supported(*DevicePath, Handle, Remaining)) {
      if (Loader.Load == nullptr) {
        return EFI_UNSUPPORTED;
      }
      return Loader.Load(DevicePath, Handle, Remaining, Type, BaseAddress, FileSize);
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS BdsFileLoad(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_ALLOCATE_TYPE Type,
                       IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize) {
  // A local copy takes the replacement, so the caller's pointer stays as it was. The path is freed
  // only after loading, because the remaining path lies inside it.
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePath;
  EFI_STATUS Status = BdsFileLoadAndUpdatePath(&Path, Type, BaseAddress, FileSize);
  // An expansion made a path of its own; the caller keeps only the one it gave.
  if (Path != nullptr && Path != DevicePath) {
    FreePool(Path);
  }
  return Status;
}

//
// Device kinds.
//
BOOLEAN BdsFileSystemSupported(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_HANDLE Handle,
                               IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return IsNode(RemainingDevicePath, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) &&
         HasProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid);
}

BOOLEAN BdsFileVolumeSupported(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_HANDLE Handle,
                               IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // The handle is not tested, as BdsFileVolumeLoad looks through the firmware volumes for the file
  // name rather than using the volume the path leads to.
  return IsNode(RemainingDevicePath, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP);
}

BOOLEAN BdsFileMemorySupported(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_HANDLE Handle,
                               IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // Both places are checked because a memory range may have no handle: then nothing is located and
  // the node is still at the head of the path.
  return IsMemoryMappedNode(DevicePath) || IsMemoryMappedNode(RemainingDevicePath);
}

BOOLEAN BdsFilePxeSupported(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_HANDLE Handle,
                            IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return RemainingDevicePath != nullptr && IsDevicePathEnd(RemainingDevicePath) &&
         HasProtocol(Handle, &gEfiPxeBaseCodeProtocolGuid);
}

// A server's address and then the file's name, on a controller that speaks TFTP.
BOOLEAN BdsFileTftpSupported(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_HANDLE Handle,
                             IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (!IsNode(RemainingDevicePath, MESSAGING_DEVICE_PATH, MSG_IPv4_DP) &&
      !IsNode(RemainingDevicePath, MESSAGING_DEVICE_PATH, MSG_IPv6_DP)) {
    return FALSE;
  }
  return IsNode(NextDevicePathNode(RemainingDevicePath), MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) &&
         HasProtocol(Handle, &gEfiDevicePathProtocolGuid) && HasProtocol(Handle, &gEfiMtftp4ServiceBindingProtocolGuid);
}

EFI_STATUS BdsFileSystemLoad(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_HANDLE Handle,
                             IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, IN EFI_ALLOCATE_TYPE Type,
                             IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize OPTIONAL) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  // Opened BY_DRIVER, so this fails if another driver holds the file system that way. Once it
  // succeeds, each way out has to reach the CloseProtocol below, or later loads from this handle
  // would be refused.
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid,
                                        reinterpret_cast<VOID **>(&FileSystem), gImageHandle, Handle,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  UINTN Size = 0;
  Status = OpenFile(FileSystem, RemainingDevicePath, &File, &Size);
  if (!EFI_ERROR(Status)) {
    if (FileSize != nullptr) {
      *FileSize = Size;
    }
    EFI_PHYSICAL_ADDRESS Base = *BaseAddress;
    Status = BdsFileAllocatePages(Type, Size, &Base);
    if (!EFI_ERROR(Status)) {
      UINTN ReadSize = Size;
      Status = File->Read(File, &ReadSize, reinterpret_cast<VOID *>(static_cast<UINTN>(Base)));
      // A file that ends before its stated size would hand the caller pages it never filled.
      if (!EFI_ERROR(Status) && ReadSize != Size) {
        Status = EFI_DEVICE_ERROR;
      }
      if (EFI_ERROR(Status)) {
        FreeLoadPages(Base, Size);
      } else {
        *BaseAddress = Base;
      }
    }
    File->Close(File);
  }
  gBS->CloseProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, gImageHandle, Handle);
  return Status;
}

// Looks for the file by GUID in volume after volume and stops at the first that yields a loaded
// copy. If none does, the status is that of the last volume tried, not necessarily that of the
// first failure.
EFI_STATUS BdsFileVolumeLoad(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_HANDLE Handle,
                             IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, IN EFI_ALLOCATE_TYPE Type,
                             IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize OPTIONAL) {
  if (DevicePathNodeLength(RemainingDevicePath) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID FileName = ReadField<EFI_GUID>(RemainingDevicePath, offsetof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName));
  UINTN Count = 0;
  EFI_HANDLE *Volumes = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Volumes);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "FAIL to find Firmware Volume\n"));
    return Status;
  }
  Status = EFI_NOT_FOUND;
  BOOLEAN Loaded = FALSE;
  for (UINTN Index = 0; Index < Count && !Loaded; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
    Status = gBS->HandleProtocol(Volumes[Index], &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID **>(&Volume));
    if (EFI_ERROR(Status)) {
      continue;
    }
    // The PE32 section alone when the file has one (an image), else the whole file.
    VOID *Section = nullptr;
    UINTN Size = 0;
    UINT32 AuthenticationStatus = 0;
    // Section is null on entry, which asks the volume to allocate the buffer; it comes from pool
    // and is freed below once its contents are in our pages.
    Status = Volume->ReadSection(Volume, &FileName, EFI_SECTION_PE32, 0, &Section, &Size, &AuthenticationStatus);
    if (!EFI_ERROR(Status)) {
      EFI_PHYSICAL_ADDRESS Base = *BaseAddress;
      Status = BdsFileAllocatePages(Type, Size, &Base);
      if (!EFI_ERROR(Status)) {
        CopyMem(reinterpret_cast<VOID *>(static_cast<UINTN>(Base)), Section, Size);
        *BaseAddress = Base;
        if (FileSize != nullptr) {
          *FileSize = Size;
        }
        Loaded = TRUE;
      }
      if (Section != nullptr) {
        FreePool(Section);
      }
      continue;
    }
    EFI_FV_FILETYPE FoundType;
    EFI_FV_FILE_ATTRIBUTES Attributes;
    Size = 0;
    Status = Volume->ReadFile(Volume, &FileName, nullptr, &Size, &FoundType, &Attributes, &AuthenticationStatus);
    if (EFI_ERROR(Status)) {
      continue;
    }
    EFI_PHYSICAL_ADDRESS Base = *BaseAddress;
    Status = BdsFileAllocatePages(Type, Size, &Base);
    if (EFI_ERROR(Status)) {
      continue;
    }
    // Buffer is not null this time, so the volume reads into these pages instead of allocating its
    // own, and ReadSize tells it how much room there is.
    VOID *Buffer = reinterpret_cast<VOID *>(static_cast<UINTN>(Base));
    UINTN ReadSize = Size;
    Status = Volume->ReadFile(Volume, &FileName, &Buffer, &ReadSize, &FoundType, &Attributes, &AuthenticationStatus);
    // Compared with EFI_SUCCESS and not through EFI_ERROR, because a warning such as
    // EFI_WARN_BUFFER_TOO_SMALL does not count as an error there.
    if (Status != EFI_SUCCESS) {
      // A truncated read (a warning) is no file either.
      if (!EFI_ERROR(Status)) {
        Status = EFI_BAD_BUFFER_SIZE;
      }
      FreeLoadPages(Base, Size);
      continue;
    }
    *BaseAddress = Base;
    if (FileSize != nullptr) {
      *FileSize = Size;
    }
    Loaded = TRUE;
  }
  if (Volumes != nullptr) {
    FreePool(Volumes);
  }
  return Status;
}

EFI_STATUS BdsFileMemoryLoad(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_HANDLE Handle,
                             IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, IN EFI_ALLOCATE_TYPE Type,
                             IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize OPTIONAL) {
  EFI_DEVICE_PATH_PROTOCOL *Node = IsMemoryMappedNode(RemainingDevicePath) ? RemainingDevicePath : *DevicePath;
  if (DevicePathNodeLength(Node) < sizeof(MEMMAP_DEVICE_PATH)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_PHYSICAL_ADDRESS Start = ReadField<EFI_PHYSICAL_ADDRESS>(Node, offsetof(MEMMAP_DEVICE_PATH, StartingAddress));
  EFI_PHYSICAL_ADDRESS End = ReadField<EFI_PHYSICAL_ADDRESS>(Node, offsetof(MEMMAP_DEVICE_PATH, EndingAddress));
  // An end below the start would wrap into a range of nearly all memory.
  if (End <= Start || End - Start > MAX_UINTN) {
    return EFI_INVALID_PARAMETER;
  }
  // The cast keeps the full length because ranges above MAX_UINTN were refused. Start 0x1000 and
  // End 0x3000 give 0x2000 bytes, two pages.
  UINTN Size = static_cast<UINTN>(End - Start);
  EFI_PHYSICAL_ADDRESS Base = *BaseAddress;
  EFI_STATUS Status = BdsFileAllocatePages(Type, Size, &Base);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyMem(reinterpret_cast<VOID *>(static_cast<UINTN>(Base)), reinterpret_cast<CONST VOID *>(static_cast<UINTN>(Start)),
          Size);
  *BaseAddress = Base;
  if (FileSize != nullptr) {
    *FileSize = Size;
  }
  return EFI_SUCCESS;
}

// Asks twice: first without a buffer to learn the size, then into pages of that size. If the base
// code is already started, it is stopped and the whole sequence begins again, from fetching the
// protocol on.
EFI_STATUS BdsFilePxeLoad(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_HANDLE Handle,
                          IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, IN EFI_ALLOCATE_TYPE Type,
                          IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize OPTIONAL) {
  // The limit is tested below and not in the loop head, so there is one first attempt plus at most
  // BDS_FILE_MAX_PXE_RESTARTS further ones.
  for (UINTN Restart = 0;; Restart++) {
    EFI_LOAD_FILE_PROTOCOL *LoadFile = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(Handle, &gEfiLoadFileProtocolGuid, reinterpret_cast<VOID **>(&LoadFile));
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINTN Size = 0;
    Status = LoadFile->LoadFile(LoadFile, RemainingDevicePath, TRUE, &Size, nullptr);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      EFI_PHYSICAL_ADDRESS Base = *BaseAddress;
      // No fallback here: a network boot image goes where it was asked for or not at all.
      Status = gBS->AllocatePages(Type, EfiBootServicesCode, EFI_SIZE_TO_PAGES(Size), &Base);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      // Kept before the second call, which may change Size; freeing must use the count that was
      // allocated.
      UINTN Pages = EFI_SIZE_TO_PAGES(Size);
      Status = LoadFile->LoadFile(LoadFile, RemainingDevicePath, TRUE, &Size,
                                  reinterpret_cast<VOID *>(static_cast<UINTN>(Base)));
      if (!EFI_ERROR(Status)) {
        *BaseAddress = Base;
        if (FileSize != nullptr) {
          *FileSize = Size;
        }
        return Status;
      }
      // Freed before the status is judged below, so a restart allocates anew and does not leak
      // these pages.
      gBS->FreePages(Base, Pages);
    }
    if (Status != EFI_ALREADY_STARTED || Restart == BDS_FILE_MAX_PXE_RESTARTS) {
      return Status;
    }
    // Another boot attempt left the base code running on this device; stop it and start over. The device's
    // own base code comes first, so that with several network devices the right one is stopped.
    EFI_PXE_BASE_CODE_PROTOCOL *BaseCode = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiPxeBaseCodeProtocolGuid, reinterpret_cast<VOID **>(&BaseCode))) &&
        EFI_ERROR(gBS->LocateProtocol(&gEfiPxeBaseCodeProtocolGuid, nullptr, reinterpret_cast<VOID **>(&BaseCode)))) {
      return Status;
    }
    // The result is ignored: if stopping did not help, the next attempt reports
    // EFI_ALREADY_STARTED again and the limit ends the loop.
    BaseCode->Stop(BaseCode);
  }
}

//
// Short forms.
//
BOOLEAN BdsFileIsUsbNode(IN CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) || IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
}

BOOLEAN BdsFileIsHardDriveNode(IN CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
}

EFI_STATUS BdsFileUsbExpand(IN EFI_DEVICE_PATH_PROTOCOL *Node, OUT EFI_HANDLE *Handle,
                            OUT EFI_DEVICE_PATH_PROTOCOL **NewDevicePath) {
  return FindDeviceByNode(&gEfiUsbIoProtocolGuid, Node, UsbNodesMatch, Handle, NewDevicePath);
}

EFI_STATUS BdsFileHardDriveExpand(IN EFI_DEVICE_PATH_PROTOCOL *Node, OUT EFI_HANDLE *Handle,
                                  OUT EFI_DEVICE_PATH_PROTOCOL **NewDevicePath) {
  // Disk I/O sits on whole disks as well as partitions; a whole disk has no hard drive node in its
  // path and is passed over, so a partition's handle is what matches.
  return FindDeviceByNode(&gEfiDiskIoProtocolGuid, Node, HardDriveNodesMatch, Handle, NewDevicePath);
}
