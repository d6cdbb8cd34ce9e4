// Firmware volumes of our own image format over EFI_FIRMWARE_VOLUME2_PROTOCOL.
#include "StorageFirmwareVolume.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Guid/FileInfo.h>
#include <Uefi/Protocol/DevicePath.h>

namespace {

// Publishes images in a private volume format as read-only firmware volumes held in RAM. Adding a
// volume checks the whole image once, copies it to its own pages, builds a device path and
// protocol around the copy, installs both on a new handle and links the record into a module list.
// The protocol calls find their record by address and then walk file and section headers without
// checking bounds again, so they depend on that first check and on the copy staying unchanged.
// Drivers in a volume can be loaded and handed to a callback, and removing volumes uninstalls them
// before freeing their memory.
inline constexpr UINT32 STORAGE_FV_SIGNATURE = SIGNATURE_32('S', 't', 'F', 'v');
// Files and sections sit at multiples of 8: the alignment field of the file attributes holds log2 of it.
inline constexpr EFI_FV_FILE_ATTRIBUTES STORAGE_FV_FILE_ATTRIBUTES = EFI_FV_FILE_ATTRIB_MEMORY_MAPPED | 3;
// Reading is enabled and the volume is locked. FvSetVolumeAttributes compares requests with this
// exact value, so a change here also changes which requests succeed.
inline constexpr EFI_FV_ATTRIBUTES STORAGE_FV_ATTRIBUTES =
    EFI_FV2_READ_ENABLE_CAP | EFI_FV2_READ_STATUS | EFI_FV2_LOCK_STATUS | EFI_FV2_ALIGNMENT_OF(3);

#pragma pack(push, 1)
typedef struct {
  MEMMAP_DEVICE_PATH MemoryMapped;
  EFI_DEVICE_PATH_PROTOCOL End;
} STORAGE_FV_DEVICE_PATH;
#pragma pack(pop)
// A 24-byte memory node and a 4-byte end node. Device path walkers step by node length, so no
// padding may come between them.
UEFI_LAYOUT(STORAGE_FV_DEVICE_PATH, 28);

typedef struct {
  UINT32 Signature;
  LIST_ENTRY Link;
  // Embedded in the record: its address is what callers pass as This and what VolumeOf compares.
  EFI_FIRMWARE_VOLUME2_PROTOCOL Fv;
  STORAGE_FV_DEVICE_PATH DevicePath;
  // Null until the install creates a handle; StorageScheduleFirmwareVolumeDrivers finds the volume
  // by it.
  EFI_HANDLE Handle;
  // The checked copy, in pages of its own.
  CONST UINT8 *Base;
  // Taken from the image header; it may be less than the size of the buffer the caller supplied.
  UINT64 Length;
  // Kept because FreePages must be given the same page count as the allocation.
  UINTN Pages;
  UINT32 FileCount;
} STORAGE_FV;

// What a walk over a checked volume finds: a file and where its data lies.
typedef struct {
  STORAGE_FV_FILE_HEADER Header;
  // Counted from the start of the volume, not of the file, so it can be added to Base directly.
  UINT64 DataOffset;
  // Leaves out the file header and the padding after the file.
  UINT64 DataSize;
} STORAGE_FV_FILE;

LIST_ENTRY mFirmwareVolumes = INITIALIZE_LIST_HEAD_VARIABLE(mFirmwareVolumes);

// CheckVolume rejects the whole volume over a type not named here, so a new file type must be
// added before images may use it.
BOOLEAN IsKnownFileType(UINT8 Type) {
  return Type == EFI_FV_FILETYPE_RAW || Type == EFI_FV_FILETYPE_FREEFORM || Type == EFI_FV_FILETYPE_DRIVER ||
         Type == EFI_FV_FILETYPE_APPLICATION;
}

BOOLEAN IsKnownSectionType(UINT8 Type) {
  return Type == EFI_SECTION_PE32 || Type == EFI_SECTION_USER_INTERFACE || Type == EFI_SECTION_RAW;
}

// Rounds up and leaves multiples alone: 20 becomes 24, and 24 stays 24.
UINT64 Align8(UINT64 Value) { return (Value + (STORAGE_FV_ALIGNMENT - 1)) & ~UINT64(STORAGE_FV_ALIGNMENT - 1); }

// The image the checks read may lie anywhere: headers are copied out rather than read in place.
template <typename T> T ReadRecord(CONST UINT8 *Image, UINT64 Offset) {
  T Record;
  // Does no bounds check of its own. Callers make sure that sizeof(T) bytes remain, or rely on the
  // volume having been checked.
  CopyMem(&Record, Image + Offset, sizeof(T));
  return Record;
}

BOOLEAN IsZeroRange(CONST UINT8 *Image, UINT64 Start, UINT64 End) {
  return Start == End || IsZeroBuffer(Image + Start, static_cast<UINTN>(End - Start));
}

// The sections of one file, [Start, End) of the volume, both multiples of 8.
BOOLEAN CheckSections(CONST UINT8 *Image, UINT64 Start, UINT64 End) {
  UINT64 Offset = Start;
  while (Offset < End) {
    // Offset is below End here, so the subtraction cannot wrap.
    if (End - Offset < sizeof(STORAGE_FV_SECTION_HEADER)) {
      return FALSE;
    }
    auto Section = ReadRecord<STORAGE_FV_SECTION_HEADER>(Image, Offset);
    // Size counts the header too. The lower bound keeps DataSize from wrapping and makes the walk
    // advance each round; the upper bound keeps the section inside its file.
    if (Section.Size < sizeof(STORAGE_FV_SECTION_HEADER) || Section.Size > End - Offset ||
        !IsZeroBuffer(Section.Reserved, sizeof(Section.Reserved)) || !IsKnownSectionType(Section.Type)) {
      return FALSE;
    }
    UINT64 Data = Offset + sizeof(STORAGE_FV_SECTION_HEADER);
    UINT64 DataSize = Section.Size - sizeof(STORAGE_FV_SECTION_HEADER);
    if (Section.Type == EFI_SECTION_USER_INTERFACE) {
      // The text must be whole CHAR16 units ending in a zero, so readers may treat it as a
      // terminated string. Six bytes holding two characters and the terminator pass, five bytes
      // fail, and the shortest valid text is the terminator alone.
      if (DataSize < sizeof(CHAR16) || DataSize % sizeof(CHAR16) != 0 ||
          ReadRecord<CHAR16>(Image, Data + DataSize - sizeof(CHAR16)) != 0) {
        return FALSE;
      }
    }
    UINT64 SectionEnd = Offset + Section.Size;
    // Padding between this file and the next is left to CheckVolume.
    if (SectionEnd == End) {
      return TRUE;
    }
    // Padding after the last section would leave the file's end undefined: the last one ends the file.
    UINT64 Next = Align8(SectionEnd);
    // With End at 96, a last section ending at 90 gives Next 96 and is refused, while one ending
    // at 96 was accepted above. Padding between sections must be zero.
    if (Next >= End || !IsZeroRange(Image, SectionEnd, Next)) {
      return FALSE;
    }
    Offset = Next;
  }
  // Reached only when the range was empty from the start: a file without sections is valid.
  return TRUE;
}

EFI_STATUS CheckVolume(CONST UINT8 *Image, UINTN Size) {
  if (Size < sizeof(STORAGE_FV_HEADER)) {
    return EFI_VOLUME_CORRUPTED;
  }
  auto Header = ReadRecord<STORAGE_FV_HEADER>(Image, 0);
  // The volume may be shorter than the buffer, and bytes past Length are ignored. From here on
  // Length, not Size, is the bound.
  if (Header.Magic != STORAGE_FV_MAGIC || Header.Version != STORAGE_FV_VERSION ||
      Header.HeaderSize != sizeof(STORAGE_FV_HEADER) || Header.Reserved != 0 ||
      Header.Length < sizeof(STORAGE_FV_HEADER) || Header.Length > Size || Header.Length % STORAGE_FV_ALIGNMENT != 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT64 Length = Header.Length;
  UINT64 Offset = sizeof(STORAGE_FV_HEADER);
  for (UINT32 Index = 0; Index < Header.FileCount; Index++) {
    // Offset does not pass Length, because each round verifies Next before moving on; the
    // subtraction therefore cannot wrap.
    if (Length - Offset < sizeof(STORAGE_FV_FILE_HEADER)) {
      return EFI_VOLUME_CORRUPTED;
    }
    auto File = ReadRecord<STORAGE_FV_FILE_HEADER>(Image, Offset);
    if (File.Size < sizeof(STORAGE_FV_FILE_HEADER) || File.Size > Length - Offset ||
        !IsZeroBuffer(File.Reserved, sizeof(File.Reserved)) || !IsKnownFileType(File.Type)) {
      return EFI_VOLUME_CORRUPTED;
    }
    // A name found twice would make ReadFile's answer depend on the order of the files.
    UINT64 Earlier = sizeof(STORAGE_FV_HEADER);
    // Walks the earlier headers again instead of keeping a table, which needs no memory but makes
    // the cost grow with the square of the file count. Those headers have already passed the size
    // checks.
    for (UINT32 Other = 0; Other < Index; Other++) {
      auto Previous = ReadRecord<STORAGE_FV_FILE_HEADER>(Image, Earlier);
      if (CompareGuid(&Previous.Name, &File.Name)) {
        return EFI_VOLUME_CORRUPTED;
      }
      Earlier = Align8(Earlier + Previous.Size);
    }
    UINT64 End = Offset + File.Size;
    // The content of a raw file is opaque, so no section structure is demanded of it.
    if (File.Type != EFI_FV_FILETYPE_RAW && !CheckSections(Image, Offset + sizeof(STORAGE_FV_FILE_HEADER), End)) {
      return EFI_VOLUME_CORRUPTED;
    }
    UINT64 Next = Align8(End);
    if (Next > Length || !IsZeroRange(Image, End, Next)) {
      return EFI_VOLUME_CORRUPTED;
    }
    Offset = Next;
  }
  // The files must fill the volume exactly. A volume with no files is valid only if it consists of
  // the header alone.
  return Offset == Length ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
}

STORAGE_FV *VolumeOf(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  // Only protocols this driver installed are answered.
  for (LIST_ENTRY *Link = mFirmwareVolumes.ForwardLink; Link != &mFirmwareVolumes; Link = Link->ForwardLink) {
    STORAGE_FV *Volume = BASE_CR(Link, STORAGE_FV, Link);
    if (&Volume->Fv == This) {
      return Volume;
    }
  }
  return nullptr;
}

// The Index-th file of a checked volume; FALSE past the last.
BOOLEAN FileAt(CONST STORAGE_FV *Volume, UINT64 Index, STORAGE_FV_FILE *File) {
  if (Index >= Volume->FileCount) {
    return FALSE;
  }
  UINT64 Offset = sizeof(STORAGE_FV_HEADER);
  // Needs no end test: Index is below FileCount, and CheckVolume has walked that many headers.
  // Each call starts from the first file, so index 2 reads three headers. A file at offset 64 with
  // size 50 ends at 114, and the next one starts at 120.
  for (UINT64 Skip = 0;; Skip++) {
    auto Header = ReadRecord<STORAGE_FV_FILE_HEADER>(Volume->Base, Offset);
    if (Skip == Index) {
      File->Header = Header;
      File->DataOffset = Offset + sizeof(STORAGE_FV_FILE_HEADER);
      File->DataSize = Header.Size - sizeof(STORAGE_FV_FILE_HEADER);
      return TRUE;
    }
    Offset = Align8(Offset + Header.Size);
  }
}

// Names are unique within a checked volume, so the first match is the only one. On FALSE, File may
// still hold the last file looked at.
BOOLEAN FindFile(CONST STORAGE_FV *Volume, CONST EFI_GUID *Name, STORAGE_FV_FILE *File) {
  for (UINT64 Index = 0; FileAt(Volume, Index, File); Index++) {
    if (CompareGuid(&File->Header.Name, Name)) {
      return TRUE;
    }
  }
  return FALSE;
}

// The Instance-th section of Type (EFI_SECTION_ALL: any) of a file; FALSE when there is none.
BOOLEAN FindSection(CONST STORAGE_FV *Volume, CONST STORAGE_FV_FILE *File, EFI_SECTION_TYPE Type, UINTN Instance,
                    UINT64 *DataOffset, UINT64 *DataSize) {
  // Raw data has no section headers to read, so even EFI_SECTION_ALL finds nothing.
  if (File->Header.Type == EFI_FV_FILETYPE_RAW) {
    return FALSE;
  }
  UINT64 End = File->DataOffset + File->DataSize;
  for (UINT64 Offset = File->DataOffset; Offset < End;) {
    auto Section = ReadRecord<STORAGE_FV_SECTION_HEADER>(Volume->Base, Offset);
    if (Type == EFI_SECTION_ALL || Section.Type == Type) {
      // Only matching sections count. For instance 1 of PE32 in a file of RAW, PE32, PE32, the
      // first is passed over, the second lowers Instance to 0 and the third is returned.
      if (Instance == 0) {
        *DataOffset = Offset + sizeof(STORAGE_FV_SECTION_HEADER);
        *DataSize = Section.Size - sizeof(STORAGE_FV_SECTION_HEADER);
        return TRUE;
      }
      Instance--;
    }
    // After the last section this may land beyond End when the file size is not a multiple of 8;
    // the loop condition copes with that.
    Offset = Align8(Offset + Section.Size);
  }
  return FALSE;
}

// Hands Size bytes at Data to the caller: into a pool buffer of ours when *Buffer is NULL, else into the caller's
// buffer of *BufferSize bytes, truncated when it is too small.
EFI_STATUS CopyOut(CONST UINT8 *Data, UINT64 Size, VOID **Buffer, UINTN *BufferSize) {
  if (*Buffer == nullptr) {
    // Some callers free what they get even for an empty section: always hand out a real buffer.
    VOID *Copy = AllocatePool(Size == 0 ? 1 : static_cast<UINTN>(Size));
    // Neither *Buffer nor *BufferSize has been touched at this point.
    if (Copy == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Copy, Data, static_cast<UINTN>(Size));
    *Buffer = Copy;
    *BufferSize = static_cast<UINTN>(Size);
    return EFI_SUCCESS;
  }
  // The status is a warning, which EFI_ERROR does not catch: a caller must compare for it to
  // notice that its data was cut.
  if (*BufferSize < Size) {
    CopyMem(*Buffer, Data, *BufferSize);
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  CopyMem(*Buffer, Data, static_cast<UINTN>(Size));
  *BufferSize = static_cast<UINTN>(Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvGetVolumeAttributes(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                        OUT EFI_FV_ATTRIBUTES *FvAttributes) {
  if (VolumeOf(This) == nullptr || FvAttributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *FvAttributes = STORAGE_FV_ATTRIBUTES;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvSetVolumeAttributes(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                        IN OUT EFI_FV_ATTRIBUTES *FvAttributes) {
  if (VolumeOf(This) == nullptr || FvAttributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The volume is locked read-only: asking for what it is already is all that can succeed.
  BOOLEAN Same = *FvAttributes == STORAGE_FV_ATTRIBUTES;
  *FvAttributes = STORAGE_FV_ATTRIBUTES;
  // Same was taken before the overwrite. Even a refused caller gets the actual attributes back.
  return Same ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI FvReadFile(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *NameGuid,
                             IN OUT VOID **Buffer, IN OUT UINTN *BufferSize, OUT EFI_FV_FILETYPE *FoundType,
                             OUT EFI_FV_FILE_ATTRIBUTES *FileAttributes, OUT UINT32 *AuthenticationStatus) {
  STORAGE_FV *Volume = VolumeOf(This);
  if (Volume == nullptr || NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr ||
      FileAttributes == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  STORAGE_FV_FILE File;
  // The output parameters are written only once the file is found.
  if (!FindFile(Volume, NameGuid, &File)) {
    return EFI_NOT_FOUND;
  }
  *FoundType = File.Header.Type;
  *FileAttributes = STORAGE_FV_FILE_ATTRIBUTES;
  *AuthenticationStatus = 0;
  // A null Buffer asks for the size only, whereas a null *Buffer asks CopyOut to allocate.
  if (Buffer == nullptr) {
    *BufferSize = static_cast<UINTN>(File.DataSize);
    return EFI_SUCCESS;
  }
  // For a file with sections, the data handed out includes the section headers and the padding
  // between them.
  return CopyOut(Volume->Base + File.DataOffset, File.DataSize, Buffer, BufferSize);
}

EFI_STATUS EFIAPI FvReadSection(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *NameGuid,
                                IN EFI_SECTION_TYPE SectionType, IN UINTN SectionInstance, IN OUT VOID **Buffer,
                                IN OUT UINTN *BufferSize, OUT UINT32 *AuthenticationStatus) {
  STORAGE_FV *Volume = VolumeOf(This);
  if (Volume == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
      AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  STORAGE_FV_FILE File;
  UINT64 DataOffset = 0;
  UINT64 DataSize = 0;
  // FindSection runs only after FindFile has filled File. A missing file and a missing section
  // give the same status.
  if (!FindFile(Volume, NameGuid, &File) ||
      !FindSection(Volume, &File, SectionType, SectionInstance, &DataOffset, &DataSize)) {
    return EFI_NOT_FOUND;
  }
  *AuthenticationStatus = 0;
  return CopyOut(Volume->Base + DataOffset, DataSize, Buffer, BufferSize);
}

EFI_STATUS EFIAPI FvWriteFile(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN UINT32 NumberOfFiles,
                              IN EFI_FV_WRITE_POLICY WritePolicy, IN EFI_FV_WRITE_FILE_DATA *FileData) {
  // An unknown This is reported as a bad parameter; for a known volume the write is refused
  // without looking at the files.
  return VolumeOf(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FvGetNextFile(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN OUT VOID *Key,
                                IN OUT EFI_FV_FILETYPE *FileType, OUT EFI_GUID *NameGuid,
                                OUT EFI_FV_FILE_ATTRIBUTES *Attributes, OUT UINTN *Size) {
  STORAGE_FV *Volume = VolumeOf(This);
  if (Volume == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr ||
      Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The key is the number of files already walked past; the caller's key buffer need not be aligned.
  UINT64 Index = 0;
  CopyMem(&Index, Key, sizeof(Index));
  STORAGE_FV_FILE File;
  for (; FileAt(Volume, Index, &File); Index++) {
    // FileType is both filter and result: a caller asking for EFI_FV_FILETYPE_ALL must set it
    // again before the next call, or it will filter by the type just found.
    if (*FileType == EFI_FV_FILETYPE_ALL || *FileType == File.Header.Type) {
      // Steps past the match before the key is stored. With files DRIVER, RAW, DRIVER and a filter
      // of DRIVER, key 0 returns the first and becomes 1, the next call returns the third and
      // stores 3, and the one after finds nothing.
      Index++;
      CopyMem(Key, &Index, sizeof(Index));
      *FileType = File.Header.Type;
      CopyGuid(NameGuid, &File.Header.Name);
      *Attributes = STORAGE_FV_FILE_ATTRIBUTES;
      *Size = static_cast<UINTN>(File.DataSize);
      return EFI_SUCCESS;
    }
  }
  // Pulls an oversized key back to the end: with three files, a key of 9 is stored as 3. Later
  // calls keep returning EFI_NOT_FOUND.
  if (Index > Volume->FileCount) {
    Index = Volume->FileCount;
  }
  CopyMem(Key, &Index, sizeof(Index));
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FvGetInfo(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *InformationType,
                            IN OUT UINTN *BufferSize, OUT VOID *Buffer) {
  STORAGE_FV *Volume = VolumeOf(This);
  if (Volume == nullptr || InformationType == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!CompareGuid(InformationType, &gEfiFileSystemInfoGuid)) {
    return EFI_UNSUPPORTED;
  }
  // The volume has no label: the record ends with an empty name.
  UINTN Needed = SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16);
  // Tested before Buffer, so a caller can pass size 0 and a null buffer to learn the size needed.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_FILE_SYSTEM_INFO Info = {};
  Info.Size = Needed;
  Info.ReadOnly = TRUE;
  Info.VolumeSize = Volume->Length;
  Info.FreeSpace = 0;
  Info.BlockSize = STORAGE_FV_ALIGNMENT;
  Info.VolumeLabel[0] = 0;
  // Copies Needed bytes rather than sizeof(Info), which may include padding after the label and
  // overrun a buffer of exactly the size asked for.
  CopyMem(Buffer, &Info, Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvSetInfo(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *InformationType,
                            IN UINTN BufferSize, IN CONST VOID *Buffer) {
  if (VolumeOf(This) == nullptr || InformationType == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return CompareGuid(InformationType, &gEfiFileSystemInfoGuid) ? EFI_WRITE_PROTECTED : EFI_UNSUPPORTED;
}

// The record must be off the list and its protocols uninstalled, or not yet installed, before this
// call. The pages go first because their address and count are stored in the record.
VOID FreeVolume(STORAGE_FV *Volume) {
  gBS->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Volume->Base), Volume->Pages);
  Volume->Signature = 0;
  FreePool(Volume);
}

} // namespace

// Runs the same check as adding a volume, but allocates and installs nothing.
EFI_STATUS StorageCheckFirmwareVolume(IN CONST VOID *Image, IN UINTN Size) {
  if (Image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return CheckVolume(static_cast<CONST UINT8 *>(Image), Size);
}

EFI_STATUS StorageAddFirmwareVolume(IN CONST VOID *Image, IN UINTN Size, OUT EFI_HANDLE *Handle OPTIONAL) {
  if (Image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = CheckVolume(static_cast<CONST UINT8 *>(Image), Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto Header = ReadRecord<STORAGE_FV_HEADER>(static_cast<CONST UINT8 *>(Image), 0);
  // Zeroed memory leaves Handle null, which is what makes the install below create a new handle.
  auto *Volume = static_cast<STORAGE_FV *>(AllocateZeroPool(sizeof(STORAGE_FV)));
  if (Volume == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The copy in RAM is what the device path names, and the caller may reuse its buffer at once.
  Volume->Pages = EFI_SIZE_TO_PAGES(static_cast<UINTN>(Header.Length));
  EFI_PHYSICAL_ADDRESS Address = 0;
  // Whole pages are taken: with 4096-byte pages, a length of 5000 needs two.
  Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Volume->Pages, &Address);
  if (EFI_ERROR(Status)) {
    FreePool(Volume);
    return Status;
  }
  CopyMem(reinterpret_cast<VOID *>(Address), Image, static_cast<UINTN>(Header.Length));
  Volume->Signature = STORAGE_FV_SIGNATURE;
  Volume->Base = reinterpret_cast<CONST UINT8 *>(Address);
  Volume->Length = Header.Length;
  Volume->FileCount = Header.FileCount;
  // The key size announced here must match the UINT64 index that FvGetNextFile stores in the
  // caller's key.
  Volume->Fv = {FvGetVolumeAttributes, FvSetVolumeAttributes, FvReadFile, FvReadSection, FvWriteFile,
                FvGetNextFile,         sizeof(UINT64),        nullptr,    FvGetInfo,     FvSetInfo};
  MEMMAP_DEVICE_PATH &Node = Volume->DevicePath.MemoryMapped;
  Node.Header.Type = HARDWARE_DEVICE_PATH;
  Node.Header.SubType = HW_MEMMAP_DP;
  SetDevicePathNodeLength(&Node, sizeof(MEMMAP_DEVICE_PATH));
  Node.MemoryType = EfiMemoryMappedIO;
  Node.StartingAddress = Address;
  Node.EndingAddress = Address + Header.Length;
  SetDevicePathEndNode(&Volume->DevicePath.End);
  Status = gBS->InstallMultipleProtocolInterfaces(&Volume->Handle, &gEfiFirmwareVolume2ProtocolGuid, &Volume->Fv,
                                                  &gEfiDevicePathProtocolGuid, &Volume->DevicePath, nullptr);
  // The install puts on both protocols or neither, so only the memory is left to release.
  if (EFI_ERROR(Status)) {
    FreeVolume(Volume);
    return Status;
  }
  // Linked only after the install succeeded, so the failure path above has nothing to unlink.
  InsertTailList(&mFirmwareVolumes, &Volume->Link);
  if (Handle != nullptr) {
    *Handle = Volume->Handle;
  }
  return EFI_SUCCESS;
}

EFI_STATUS StorageScheduleFirmwareVolumeDrivers(IN EFI_HANDLE Handle, IN EFI_HANDLE ParentImage,
                                                IN EFI_STATUS (*Schedule)(IN EFI_HANDLE ImageHandle),
                                                OUT UINTN *Scheduled OPTIONAL) {
  if (Scheduled != nullptr) {
    *Scheduled = 0;
  }
  STORAGE_FV *Volume = nullptr;
  for (LIST_ENTRY *Link = mFirmwareVolumes.ForwardLink; Link != &mFirmwareVolumes; Link = Link->ForwardLink) {
    if (BASE_CR(Link, STORAGE_FV, Link)->Handle == Handle) {
      Volume = BASE_CR(Link, STORAGE_FV, Link);
    }
  }
  if (Volume == nullptr || Handle == nullptr || Schedule == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Keeps the first error while the loop goes on to the remaining drivers. If the second of three
  // fails, the other two are still scheduled, Scheduled ends at 2 and the second's status is
  // returned.
  EFI_STATUS Result = EFI_SUCCESS;
  STORAGE_FV_FILE File;
  for (UINT64 Index = 0; FileAt(Volume, Index, &File); Index++) {
    if (File.Header.Type != EFI_FV_FILETYPE_DRIVER) {
      continue;
    }
    UINT64 DataOffset = 0;
    UINT64 DataSize = 0;
    // Only the first PE32 section is used; a driver file without one counts as a load error.
    if (!FindSection(Volume, &File, EFI_SECTION_PE32, 0, &DataOffset, &DataSize)) {
      Result = EFI_ERROR(Result) ? Result : EFI_LOAD_ERROR;
      continue;
    }
    // Names the file by its GUID. Appended to the volume's path, it gives each image a device path
    // of its own.
    MEDIA_FW_VOL_FILEPATH_DEVICE_PATH FileNode = {};
    FileNode.Header.Type = MEDIA_DEVICE_PATH;
    FileNode.Header.SubType = MEDIA_PIWG_FW_FILE_DP;
    SetDevicePathNodeLength(&FileNode, sizeof(FileNode));
    CopyGuid(&FileNode.FvFileName, &File.Header.Name);
    EFI_DEVICE_PATH_PROTOCOL *FilePath =
        AppendDevicePathNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&Volume->DevicePath), &FileNode.Header);
    if (FilePath == nullptr) {
      Result = EFI_ERROR(Result) ? Result : EFI_OUT_OF_RESOURCES;
      continue;
    }
    EFI_HANDLE Image = nullptr;
    // The source buffer is given, so the image is loaded from the volume's copy in RAM and the
    // path serves to identify it.
    EFI_STATUS Status = gBS->LoadImage(FALSE, ParentImage, FilePath, const_cast<UINT8 *>(Volume->Base + DataOffset),
                                       static_cast<UINTN>(DataSize), &Image);
    // AppendDevicePathNode allocated the joined path, so it is freed whether or not the load
    // worked.
    FreePool(FilePath);
    if (!EFI_ERROR(Status)) {
      Status = Schedule(Image);
      if (EFI_ERROR(Status)) {
        // An image the callback refused would otherwise stay loaded with nobody holding its
        // handle.
        gBS->UnloadImage(Image);
      }
    }
    // Catches a failed load as well as a refusal by Schedule, so the count below covers accepted
    // drivers only.
    if (EFI_ERROR(Status)) {
      Result = EFI_ERROR(Result) ? Result : Status;
      continue;
    }
    if (Scheduled != nullptr) {
      (*Scheduled)++;
    }
  }
  return Result;
}

VOID StorageRemoveAllFirmwareVolumes(VOID) {
  if (gBS == nullptr) {
    // The core is down already, and the records went with its pool and pages.
    InitializeListHead(&mFirmwareVolumes);
    return;
  }
  // Takes the head afresh each round, because the record just handled is freed and its link can no
  // longer be followed.
  while (!IsListEmpty(&mFirmwareVolumes)) {
    STORAGE_FV *Volume = BASE_CR(mFirmwareVolumes.ForwardLink, STORAGE_FV, Link);
    // Unlinked first, so VolumeOf no longer finds the volume while its protocols are being
    // removed.
    RemoveEntryList(&Volume->Link);
    gBS->UninstallMultipleProtocolInterfaces(Volume->Handle, &gEfiFirmwareVolume2ProtocolGuid, &Volume->Fv,
                                             &gEfiDevicePathProtocolGuid, &Volume->DevicePath, nullptr);
    FreeVolume(Volume);
  }
}
