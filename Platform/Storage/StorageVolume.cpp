// Read-only simple file systems over a backing store.
#include "StorageVolume.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Guid/FileInfo.h>
#include <Uefi/Protocol/SimpleFileSystem.h>

namespace {

// Written into a record when it is created and cleared just before it is freed. Lookups do not
// test it; they go by list membership and address.
inline constexpr UINT32 STORAGE_VOLUME_SIGNATURE = SIGNATURE_32('S', 't', 'V', 'o');
inline constexpr UINT32 STORAGE_FILE_SIGNATURE = SIGNATURE_32('S', 't', 'F', 'i');

// Identifies the first volume that gets a handle of its own, so its device path is the same on
// each run.
constexpr EFI_GUID FirstVolumeGuid = {0xE7223039, 0x5836, 0x41E1, {0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59}};
// Template for later volumes: the last byte is replaced by the running count, so the third volume,
// added at count 2, ends in 0x00, 0x02.
constexpr EFI_GUID FurtherVolumeGuid = {0x5F9C3E2A, 0x1D47, 0x4B8E, {0x9A, 0x61, 0x3C, 0x2E, 0x70, 0xB4, 0x00, 0x00}};

#pragma pack(push, 1)
// A complete device path of one vendor node (20 bytes) and the end node (4 bytes). Packing keeps
// the two adjacent, because a device path is walked by adding node lengths.
typedef struct {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
} STORAGE_VOLUME_DEVICE_PATH;
#pragma pack(pop)
UEFI_LAYOUT(STORAGE_VOLUME_DEVICE_PATH, 24);

// One published volume. The protocol structures are embedded, so the record must stay at its
// address for as long as they are installed, and the address of FileSystem is what leads back to
// the record.
typedef struct {
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem;
  // Filled in and installed only when OwnHandle is TRUE; otherwise it stays zero.
  STORAGE_VOLUME_DEVICE_PATH DevicePath;
  EFI_HANDLE Handle;
  // Borrowed: removing the volume does not free it, so it has to outlive the volume and its open
  // files.
  STORAGE_BACKING *Backing;
  // Head of the list of open STORAGE_FILE records; FreeVolume releases whatever is still on it.
  LIST_ENTRY Files;
  // FALSE for a volume on a handle somebody else made (StorageAddVolumeOnHandle).
  BOOLEAN OwnHandle;
} STORAGE_VOLUME;

// One open handle. Two opens of the same path give two records with separate positions.
typedef struct {
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_FILE_PROTOCOL File;
  STORAGE_VOLUME *Volume;
  // Pool string owned by this record, holding the resolved path from the root; the root itself is
  // the empty string.
  CHAR16 *Path;
  // Taken from the backing when the handle is opened and not refreshed afterwards.
  BOOLEAN Directory;
  // Byte offset for a file, index of the next entry for a directory.
  UINT64 Position;
} STORAGE_FILE;

// Holds both kinds of volume, those on their own handles and those on handles supplied by a
// caller.
LIST_ENTRY mVolumes = INITIALIZE_LIST_HEAD_VARIABLE(mVolumes);
// Counts volumes added by StorageAddVolume only. StorageRemoveVolume leaves it alone, so the GUID
// of a removed volume is not handed out again until StorageRemoveAllVolumes resets the count.
UINTN mVolumeCount = 0;

// Finds the record by comparing addresses across the open files of every volume. This is never
// dereferenced, so a pointer that matches no open record gives NULL, which the callers turn into
// EFI_INVALID_PARAMETER.
STORAGE_FILE *FileOf(EFI_FILE_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  // Only handles this driver gave out are answered.
  for (LIST_ENTRY *Volume = mVolumes.ForwardLink; Volume != &mVolumes; Volume = Volume->ForwardLink) {
    STORAGE_VOLUME *Record = BASE_CR(Volume, STORAGE_VOLUME, Link);
    for (LIST_ENTRY *Link = Record->Files.ForwardLink; Link != &Record->Files; Link = Link->ForwardLink) {
      STORAGE_FILE *File = BASE_CR(Link, STORAGE_FILE, Link);
      if (&File->File == This) {
        return File;
      }
    }
  }
  return nullptr;
}

// The record must be linked on its volume's list. Path goes with it, so nothing else may keep that
// pointer.
VOID FreeFile(STORAGE_FILE *File) {
  RemoveEntryList(&File->Link);
  File->Signature = 0;
  FreePool(File->Path);
  FreePool(File);
}


// Points into Path, so the result lives only as long as Path does. "EFI\BOOT" gives "BOOT", a path
// without a backslash is returned whole, and the root's empty path gives an empty name.
CONST CHAR16 *LastName(CONST CHAR16 *Path) {
  CONST CHAR16 *Last = Path;
  for (CONST CHAR16 *Char = Path; *Char != 0; Char++) {
    if (*Char == u'\\') {
      Last = Char + 1;
    }
  }
  return Last;
}

// Fills an EFI_FILE_INFO for a node named Name; EFI_BUFFER_TOO_SMALL with *BufferSize set when it does not fit.
EFI_STATUS FillFileInfo(CONST STORAGE_NODE_INFO &Node, CONST CHAR16 *Name, UINTN *BufferSize, VOID *Buffer) {
  // StrSize counts bytes including the terminator: the name "a.txt" adds 12 to the fixed part.
  UINTN Size = SIZE_OF_EFI_FILE_INFO + StrSize(Name);
  // A null Buffer is answered like a short one, so a caller can ask for the size first and
  // allocate afterwards.
  if (*BufferSize < Size || Buffer == nullptr) {
    *BufferSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_FILE_INFO *Info = static_cast<EFI_FILE_INFO *>(Buffer);
  ZeroMem(Info, SIZE_OF_EFI_FILE_INFO);
  Info->Size = Size;
  Info->FileSize = Node.Directory ? 0 : Node.Size;
  Info->PhysicalSize = Info->FileSize;
  Info->CreateTime = Node.ModificationTime;
  // The backing reports a single time, which has to serve for all three fields.
  Info->LastAccessTime = Node.ModificationTime;
  Info->ModificationTime = Node.ModificationTime;
  Info->Attribute = EFI_FILE_READ_ONLY | (Node.Directory ? EFI_FILE_DIRECTORY : 0);
  CopyMem(reinterpret_cast<UINT8 *>(Buffer) + SIZE_OF_EFI_FILE_INFO, Name, StrSize(Name));
  *BufferSize = Size;
  return EFI_SUCCESS;
}

// Declared ahead because FileOpen calls it while its function table refers to FileOpen. It takes
// ownership of Path and frees it on every failure.
EFI_STATUS NewFile(STORAGE_VOLUME *Volume, CHAR16 *Path, EFI_FILE_PROTOCOL **NewHandle);

// Resolves the name in two steps, first to the directory it is relative to and then to the full
// path, and leaves the existence check to NewFile. Attributes matter only when creating, so they
// are ignored.
EFI_STATUS EFIAPI FileOpen(IN EFI_FILE_PROTOCOL *This, OUT EFI_FILE_PROTOCOL **NewHandle, IN CHAR16 *FileName,
                           IN UINT64 OpenMode, IN UINT64 Attributes) {
  STORAGE_FILE *File = FileOf(This);
  if (File == nullptr || NewHandle == nullptr || FileName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Malformed modes are sorted out before the write check, so CREATE without WRITE is an invalid
  // parameter and not a write-protect error.
  if (OpenMode != EFI_FILE_MODE_READ && OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
      OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) {
    return EFI_INVALID_PARAMETER;
  }
  if (OpenMode != EFI_FILE_MODE_READ) {
    return EFI_WRITE_PROTECTED;
  }
  // A name relative to a file is relative to the directory that holds it.
  CHAR16 *Base = nullptr;
  // Both branches produce a pool string, so the single FreePool below fits either and File->Path
  // stays untouched.
  if (File->Directory) {
    Base = FilePathResolve(File->Path, u"", FALSE);
  } else {
    Base = FilePathResolve(File->Path, u"..", FALSE);
  }
  if (Base == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 *Path = FilePathResolve(Base, FileName, FALSE);
  FreePool(Base);
  if (Path == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Path now belongs to NewFile, so it must not be freed here even when the call fails.
  return NewFile(File->Volume, Path, NewHandle);
}

EFI_STATUS EFIAPI FileClose(IN EFI_FILE_PROTOCOL *This) {
  STORAGE_FILE *File = FileOf(This);
  if (File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FreeFile(File);
  return EFI_SUCCESS;
}

// A delete request closes the handle whatever the outcome, so This is invalid afterwards. The file
// remains, which is reported by a warning; EFI_ERROR does not catch it, so callers have to compare
// the status itself.
EFI_STATUS EFIAPI FileDelete(IN EFI_FILE_PROTOCOL *This) {
  STORAGE_FILE *File = FileOf(This);
  if (File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FreeFile(File);
  return EFI_WARN_DELETE_FAILURE;
}

// Files are read by byte range, directories one entry per call. Position moves only when the call
// succeeds, so a failed read can be repeated.
EFI_STATUS EFIAPI FileRead(IN EFI_FILE_PROTOCOL *This, IN OUT UINTN *BufferSize, OUT VOID *Buffer) {
  STORAGE_FILE *File = FileOf(This);
  if (File == nullptr || BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  STORAGE_BACKING *Backing = File->Volume->Backing;
  if (!File->Directory) {
    STORAGE_NODE_INFO Node;
    // The size is fetched again on each read, not remembered from the open.
    EFI_STATUS Status = Backing->GetInfo(Backing, File->Path, &Node);
    if (EFI_ERROR(Status)) {
      return EFI_DEVICE_ERROR;
    }
    // Only a position beyond the end is an error. Exactly at the end, the size below becomes 0 and
    // the read succeeds with no data.
    if (File->Position > Node.Size) {
      return EFI_DEVICE_ERROR;
    }
    // With a 1000-byte file, position 900 and a 512-byte buffer, this gives 100. Taking the
    // minimum in 64 bits keeps the narrowing to UINTN from cutting off a large remainder.
    UINTN Size = static_cast<UINTN>(MIN<UINT64>(*BufferSize, Node.Size - File->Position));
    if (Size > 0) {
      Status = Backing->Read(Backing, File->Path, File->Position, Buffer, &Size);
      // A medium pulled from the drive is the caller's to handle, not a fault of the device.
      if (EFI_ERROR(Status)) {
        return Status == EFI_NO_MEDIA ? EFI_NO_MEDIA : EFI_DEVICE_ERROR;
      }
    }
    // Size is passed to the backing by address, so the position advances by the count left there
    // after the call, and the same count is reported to the caller.
    File->Position += Size;
    *BufferSize = Size;
    return EFI_SUCCESS;
  }
  // A directory reads as one EFI_FILE_INFO per entry; the position counts entries.
  CHAR16 Name[256];
  // In bytes, not characters: 512 for the 256-element array.
  UINTN NameSize = sizeof(Name);
  EFI_STATUS Status = Backing->ReadDirectory(Backing, File->Path, static_cast<UINTN>(File->Position), Name, &NameSize);
  // No entry at this index means the end of the directory, signalled by success with a size of 0.
  // The position stays, so further reads give the same answer.
  if (Status == EFI_NOT_FOUND) {
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return EFI_DEVICE_ERROR;
  }
  // The entry name is only the last component, while GetInfo wants the path from the root.
  CHAR16 *Path = FilePathResolve(File->Path, Name, FALSE);
  if (Path == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  STORAGE_NODE_INFO Node;
  Status = Backing->GetInfo(Backing, Path, &Node);
  FreePool(Path);
  if (EFI_ERROR(Status)) {
    return EFI_DEVICE_ERROR;
  }
  Status = FillFileInfo(Node, Name, BufferSize, Buffer);
  // With EFI_BUFFER_TOO_SMALL the position stays put, so a retry with a larger buffer gets the
  // same entry and none is skipped.
  if (!EFI_ERROR(Status)) {
    File->Position++;
  }
  return Status;
}

// Nothing can be written, so the data is not looked at and even a zero-length write is refused;
// the status only tells directories from files.
EFI_STATUS EFIAPI FileWrite(IN EFI_FILE_PROTOCOL *This, IN OUT UINTN *BufferSize, IN VOID *Buffer) {
  STORAGE_FILE *File = FileOf(This);
  if (File == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return File->Directory ? EFI_UNSUPPORTED : EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI FileGetPosition(IN EFI_FILE_PROTOCOL *This, OUT UINT64 *Position) {
  STORAGE_FILE *File = FileOf(This);
  if (File == nullptr || Position == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A directory's position is an entry index with no meaning to callers, so it is not given out.
  if (File->Directory) {
    return EFI_UNSUPPORTED;
  }
  *Position = File->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(IN EFI_FILE_PROTOCOL *This, IN UINT64 Position) {
  STORAGE_FILE *File = FileOf(This);
  if (File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (File->Directory) {
    // The one seek a directory allows is back to 0, which restarts the listing.
    if (Position != 0) {
      return EFI_UNSUPPORTED;
    }
    File->Position = 0;
    return EFI_SUCCESS;
  }
  // The all-ones value is a request for the end of the file, so it is replaced by the current size
  // before being stored.
  if (Position == EFI_FILE_POSITION_END_OF_FILE) {
    STORAGE_NODE_INFO Node;
    if (EFI_ERROR(File->Volume->Backing->GetInfo(File->Volume->Backing, File->Path, &Node))) {
      return EFI_DEVICE_ERROR;
    }
    Position = Node.Size;
  }
  // Positions past the end are accepted here; the next FileRead is what fails on them.
  File->Position = Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(IN EFI_FILE_PROTOCOL *This, IN EFI_GUID *InformationType, IN OUT UINTN *BufferSize,
                              OUT VOID *Buffer) {
  STORAGE_FILE *File = FileOf(This);
  if (File == nullptr || InformationType == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  STORAGE_BACKING *Backing = File->Volume->Backing;
  // A backing may leave Label null. An empty string then stands in, and the size computations
  // below still count its 2-byte terminator.
  CONST CHAR16 *Label = Backing->Label != nullptr ? Backing->Label : u"";
  if (CompareGuid(InformationType, &gEfiFileInfoGuid)) {
    STORAGE_NODE_INFO Node;
    if (EFI_ERROR(Backing->GetInfo(Backing, File->Path, &Node))) {
      return EFI_DEVICE_ERROR;
    }
    return FillFileInfo(Node, LastName(File->Path), BufferSize, Buffer);
  }
  if (CompareGuid(InformationType, &gEfiFileSystemInfoGuid)) {
    // The label follows the fixed part directly: "DATA" adds 10 bytes, terminator included.
    UINTN Size = SIZE_OF_EFI_FILE_SYSTEM_INFO + StrSize(Label);
    if (*BufferSize < Size || Buffer == nullptr) {
      *BufferSize = Size;
      return EFI_BUFFER_TOO_SMALL;
    }
    EFI_FILE_SYSTEM_INFO *Info = static_cast<EFI_FILE_SYSTEM_INFO *>(Buffer);
    ZeroMem(Info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
    Info->Size = Size;
    Info->ReadOnly = TRUE;
    Info->BlockSize = 512;
    CopyMem(reinterpret_cast<UINT8 *>(Buffer) + SIZE_OF_EFI_FILE_SYSTEM_INFO, Label, StrSize(Label));
    *BufferSize = Size;
    return EFI_SUCCESS;
  }
  // This kind of information is the bare label string, with no header before it.
  if (CompareGuid(InformationType, &gEfiFileSystemVolumeLabelInfoIdGuid)) {
    UINTN Size = StrSize(Label);
    if (*BufferSize < Size || Buffer == nullptr) {
      *BufferSize = Size;
      return EFI_BUFFER_TOO_SMALL;
    }
    CopyMem(Buffer, Label, Size);
    *BufferSize = Size;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FileSetInfo(IN EFI_FILE_PROTOCOL *This, IN EFI_GUID *InformationType, IN UINTN BufferSize,
                              IN VOID *Buffer) {
  if (FileOf(This) == nullptr || InformationType == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only a kind of information the volume has can be protected against change.
  if (!CompareGuid(InformationType, &gEfiFileInfoGuid) && !CompareGuid(InformationType, &gEfiFileSystemInfoGuid) &&
      !CompareGuid(InformationType, &gEfiFileSystemVolumeLabelInfoIdGuid)) {
    return EFI_UNSUPPORTED;
  }
  return EFI_WRITE_PROTECTED;
}

// There is never unwritten data. A directory flush succeeds trivially, while a file gets the
// status for a handle opened read-only.
EFI_STATUS EFIAPI FileFlush(IN EFI_FILE_PROTOCOL *This) {
  STORAGE_FILE *File = FileOf(This);
  if (File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return File->Directory ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

// Refused before any argument is examined, so NewHandle and Token are left as they were.
EFI_STATUS EFIAPI FileOpenEx(IN EFI_FILE_PROTOCOL *This, OUT EFI_FILE_PROTOCOL **NewHandle, IN CHAR16 *FileName,
                             IN UINT64 OpenMode, IN UINT64 Attributes, IN OUT EFI_FILE_IO_TOKEN *Token) {
  return EFI_UNSUPPORTED;
}
// Fills the read, write and flush token slots alike, since the three share one signature.
EFI_STATUS EFIAPI FileTokenUnsupported(IN EFI_FILE_PROTOCOL *This, IN OUT EFI_FILE_IO_TOKEN *Token) {
  return EFI_UNSUPPORTED;
}

// Asks the backing about Path first, so a handle exists only for a node that was found. The zeroed
// allocation starts Position at 0, and NewHandle is written only on success.
EFI_STATUS NewFile(STORAGE_VOLUME *Volume, CHAR16 *Path, EFI_FILE_PROTOCOL **NewHandle) {
  STORAGE_NODE_INFO Node;
  EFI_STATUS Status = Volume->Backing->GetInfo(Volume->Backing, Path, &Node);
  if (EFI_ERROR(Status)) {
    FreePool(Path);
    // A missing file keeps its own status because callers probe for files that way; other failures
    // collapse into EFI_DEVICE_ERROR.
    return Status == EFI_NOT_FOUND ? EFI_NOT_FOUND : EFI_DEVICE_ERROR;
  }
  STORAGE_FILE *File = static_cast<STORAGE_FILE *>(AllocateZeroPool(sizeof(STORAGE_FILE)));
  if (File == nullptr) {
    FreePool(Path);
    return EFI_OUT_OF_RESOURCES;
  }
  File->Signature = STORAGE_FILE_SIGNATURE;
  File->Volume = Volume;
  File->Path = Path;
  File->Directory = Node.Directory;
  File->File = {EFI_FILE_PROTOCOL_REVISION,
                FileOpen,
                FileClose,
                FileDelete,
                FileRead,
                FileWrite,
                FileGetPosition,
                FileSetPosition,
                FileGetInfo,
                FileSetInfo,
                FileFlush,
                FileOpenEx,
                FileTokenUnsupported,
                FileTokenUnsupported,
                FileTokenUnsupported};
  // FileOf recognises only linked records, so without this every call on the new handle would be
  // rejected.
  InsertTailList(&Volume->Files, &File->Link);
  *NewHandle = &File->File;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenVolume(IN EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, OUT EFI_FILE_PROTOCOL **Root) {
  if (This == nullptr || Root == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (LIST_ENTRY *Link = mVolumes.ForwardLink; Link != &mVolumes; Link = Link->ForwardLink) {
    STORAGE_VOLUME *Volume = BASE_CR(Link, STORAGE_VOLUME, Link);
    if (&Volume->FileSystem == This) {
      // One zeroed CHAR16 is the root's empty path. It must come from the pool, because FreeFile
      // will free it like any other path.
      CHAR16 *Path = static_cast<CHAR16 *>(AllocateZeroPool(sizeof(CHAR16)));
      if (Path == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      return NewFile(Volume, Path, Root);
    }
  }
  return EFI_INVALID_PARAMETER;
}

// A volume record over Backing, on no handle yet; NULL when out of memory.
STORAGE_VOLUME *NewVolume(STORAGE_BACKING *Backing) {
  // Zeroing matters beyond tidiness: Handle starts as NULL, which makes a later install create a
  // new handle, and OwnHandle starts as FALSE.
  STORAGE_VOLUME *Volume = static_cast<STORAGE_VOLUME *>(AllocateZeroPool(sizeof(STORAGE_VOLUME)));
  if (Volume == nullptr) {
    return nullptr;
  }
  Volume->Signature = STORAGE_VOLUME_SIGNATURE;
  Volume->Backing = Backing;
  Volume->FileSystem = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  // An empty list head points at itself, so zeroed memory would not do and the record cannot be
  // copied elsewhere afterwards.
  InitializeListHead(&Volume->Files);
  return Volume;
}

// Checks the callbacks that are called without a further test. Label is not required, as
// FileGetInfo copes without it.
BOOLEAN BackingComplete(CONST STORAGE_BACKING *Backing) {
  return Backing != nullptr && Backing->GetInfo != nullptr && Backing->Read != nullptr &&
         Backing->ReadDirectory != nullptr;
}

// Frees a volume whose protocols are gone, with its open files.
VOID FreeVolume(STORAGE_VOLUME *Volume) {
  // FreeFile unlinks the head entry each time round, which is what ends the loop.
  while (!IsListEmpty(&Volume->Files)) {
    FreeFile(BASE_CR(Volume->Files.ForwardLink, STORAGE_FILE, Link));
  }
  RemoveEntryList(&Volume->Link);
  Volume->Signature = 0;
  FreePool(Volume);
}

} // namespace

EFI_STATUS StorageAddVolume(IN STORAGE_BACKING *Backing, OUT EFI_HANDLE *Handle OPTIONAL) {
  // The count has to fit the single GUID byte it is written to: 255 is still accepted, 256 is
  // refused.
  if (!BackingComplete(Backing) || mVolumeCount > MAX_UINT8) {
    return EFI_INVALID_PARAMETER;
  }
  STORAGE_VOLUME *Volume = NewVolume(Backing);
  if (Volume == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Volume->DevicePath.Vendor.Header.Type = HARDWARE_DEVICE_PATH;
  Volume->DevicePath.Vendor.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&Volume->DevicePath.Vendor, sizeof(VENDOR_DEVICE_PATH));
  EFI_GUID Guid = mVolumeCount == 0 ? FirstVolumeGuid : FurtherVolumeGuid;
  if (mVolumeCount != 0) {
    Guid.Data4[7] = static_cast<UINT8>(mVolumeCount);
  }
  CopyMem(&Volume->DevicePath.Vendor.Guid, &Guid, sizeof(Guid));
  SetDevicePathEndNode(&Volume->DevicePath.End);
  // Volume->Handle is NULL here, so the call creates a handle and stores it in the record. The two
  // protocols are installed together or not at all.
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(&Volume->Handle, &gEfiSimpleFileSystemProtocolGuid, &Volume->FileSystem,
                                             &gEfiDevicePathProtocolGuid, &Volume->DevicePath, nullptr);
  if (EFI_ERROR(Status)) {
    // The record is not on mVolumes yet, so it is freed directly; FreeVolume would unlink an entry
    // that was never linked.
    FreePool(Volume);
    return Status;
  }
  Volume->OwnHandle = TRUE;
  InsertTailList(&mVolumes, &Volume->Link);
  mVolumeCount++;
  if (Handle != nullptr) {
    *Handle = Volume->Handle;
  }
  return EFI_SUCCESS;
}

// Adds only the file system protocol to a handle the caller already has. OwnHandle stays FALSE and
// mVolumeCount is not raised, so these volumes use up no GUIDs.
EFI_STATUS StorageAddVolumeOnHandle(IN STORAGE_BACKING *Backing, IN EFI_HANDLE Handle) {
  if (!BackingComplete(Backing) || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  STORAGE_VOLUME *Volume = NewVolume(Backing);
  if (Volume == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Volume->Handle = Handle;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Volume->Handle, &gEfiSimpleFileSystemProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Volume->FileSystem);
  if (EFI_ERROR(Status)) {
    FreePool(Volume);
    return Status;
  }
  InsertTailList(&mVolumes, &Volume->Link);
  return EFI_SUCCESS;
}

// Removes the first volume found over Backing; a backing that was added twice needs two calls.
EFI_STATUS StorageRemoveVolume(IN STORAGE_BACKING *Backing) {
  for (LIST_ENTRY *Link = mVolumes.ForwardLink; Link != &mVolumes; Link = Link->ForwardLink) {
    STORAGE_VOLUME *Volume = BASE_CR(Link, STORAGE_VOLUME, Link);
    if (Volume->Backing != Backing) {
      continue;
    }
    // The uninstall has to name exactly what was installed, and only volumes with their own handle
    // carry a device path.
    EFI_STATUS Status = Volume->OwnHandle
                            ? gBS->UninstallMultipleProtocolInterfaces(
                                  Volume->Handle, &gEfiSimpleFileSystemProtocolGuid, &Volume->FileSystem,
                                  &gEfiDevicePathProtocolGuid, &Volume->DevicePath, nullptr)
                            : gBS->UninstallProtocolInterface(Volume->Handle, &gEfiSimpleFileSystemProtocolGuid,
                                                              &Volume->FileSystem);
    // On failure the record stays linked and intact, so the volume keeps working and the removal
    // can be tried again.
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Files still open are freed too; later calls on their handles no longer match in FileOf.
    FreeVolume(Volume);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

VOID StorageRemoveAllVolumes(VOID) {
  if (gBS == nullptr) {
    // The core is down already, and the records went with its pool.
    InitializeListHead(&mVolumes);
    mVolumeCount = 0;
    return;
  }
  LIST_ENTRY *Next = nullptr;
  for (LIST_ENTRY *Link = mVolumes.ForwardLink; Link != &mVolumes; Link = Next) {
    // Saved before the body runs, because FreeVolume releases the record that Link lies in.
    Next = Link->ForwardLink;
    STORAGE_VOLUME *Volume = BASE_CR(Link, STORAGE_VOLUME, Link);
    // Volumes on other drivers' handles go with those drivers.
    if (!Volume->OwnHandle) {
      continue;
    }
    gBS->UninstallMultipleProtocolInterfaces(Volume->Handle, &gEfiSimpleFileSystemProtocolGuid, &Volume->FileSystem,
                                             &gEfiDevicePathProtocolGuid, &Volume->DevicePath, nullptr);
    FreeVolume(Volume);
  }
  // Numbering starts over, so the next volume added gets FirstVolumeGuid again.
  mVolumeCount = 0;
}
