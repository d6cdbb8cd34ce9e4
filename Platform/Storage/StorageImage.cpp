// Our volume images: the checks that make a damaged image harmless, the backing over a checked image, and the
// volume driver that publishes a file system on every disk I/O handle holding one.
#include "StorageImage.h"
#include "StorageInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/BlockIo.h>
#include <Uefi/Protocol/DiskIo.h>

namespace {

// Stamped into a record when it is allocated and cleared just before it is freed, so ImageOf can
// assert that a backing pointer really leads to a live STORAGE_IMAGE.
inline constexpr UINT32 STORAGE_IMAGE_SIGNATURE = SIGNATURE_32('S', 't', 'I', 'm');
inline constexpr UINT32 IMAGE_DRIVER_SIGNATURE = SIGNATURE_32('S', 't', 'I', 'd');

// One opened image. Directory and Label are pool buffers owned by this record and released by
// StorageImageClose. Source is borrowed from the caller, except for an image in memory, where it
// points at MemorySource inside this same record.
typedef struct {
  STORAGE_BACKING Backing; // first: the volume hands this pointer back
  UINT32 Signature;
  STORAGE_IMAGE_SOURCE *Source;
  // The checked directory: entries, then names; the entry records are copied out before use.
  UINT8 *Directory;
  // These three are copied from the header only after OpenImage has checked them against each
  // other, so EntryCount * EntrySize never exceeds DirectorySize.
  UINT32 DirectorySize;
  UINT32 EntryCount;
  UINT32 EntrySize;
  CHAR16 *Label;
  // An image in memory brings its own source.
  STORAGE_IMAGE_SOURCE MemorySource;
  // Borrowed, not copied: MemoryRead reads straight from the caller's bytes, which must stay in
  // place until the backing is closed. Null for an image opened through a caller's source.
  CONST UINT8 *Memory;
} STORAGE_IMAGE;

// The cast works only because Backing is the first member of STORAGE_IMAGE; moving it would make
// every callback below compute a wrong record address.
STORAGE_IMAGE *ImageOf(STORAGE_BACKING *Backing) {
  STORAGE_IMAGE *Image = reinterpret_cast<STORAGE_IMAGE *>(Backing);
  ASSERT(Image->Signature == STORAGE_IMAGE_SIGNATURE);
  return Image;
}

// Index must be below EntryCount. The step is the image's own EntrySize, which may be larger than
// the structure: with EntrySize 32, entry 3 is read from byte 96, and the 8 bytes after its 24
// known ones are ignored.
STORAGE_IMAGE_ENTRY EntryAt(CONST STORAGE_IMAGE *Image, UINT32 Index) {
  STORAGE_IMAGE_ENTRY Entry;
  CopyMem(&Entry, Image->Directory + static_cast<UINTN>(Index) * Image->EntrySize, sizeof(Entry));
  return Entry;
}

// Names live unaligned in the table: characters are read byte by byte.
CHAR16 NameChar(CONST STORAGE_IMAGE *Image, CONST STORAGE_IMAGE_ENTRY &Entry, UINTN Index) {
  // Low byte first: the bytes 0x41 0x00 give 0x0041, 'A'. Nothing is bounds-checked here, so the
  // entry must have passed EntryIsSound, or at least its length and offset tests.
  CONST UINT8 *Bytes = Image->Directory + Entry.NameOffset + Index * sizeof(CHAR16);
  return static_cast<CHAR16>(Bytes[0] | (Bytes[1] << 8));
}

// Compares an entry's name with Length characters of Path, case folded: <0, 0, >0.
INTN CompareWith(CONST STORAGE_IMAGE *Image, CONST STORAGE_IMAGE_ENTRY &Entry, CONST CHAR16 *Path, UINTN Length) {
  UINTN Common = MIN<UINTN>(Entry.NameLength, Length);
  for (UINTN Index = 0; Index < Common; Index++) {
    CHAR16 Mine = StorageImageFold(NameChar(Image, Entry, Index));
    CHAR16 Theirs = StorageImageFold(Path[Index]);
    if (Mine != Theirs) {
      return Mine < Theirs ? -1 : 1;
    }
  }
  // When one name is the beginning of the other, the shorter sorts first: "EFI" comes before
  // "EFI\BOOT". CompareEntries ends with the same rule, and the two must agree, or the binary
  // search would miss entries that the order check accepted.
  return Entry.NameLength == Length ? 0 : (Entry.NameLength < Length ? -1 : 1);
}

// The same ordering as CompareWith, but between two entries of the table, so that CheckDirectory
// can prove the order FindEntry depends on.
INTN CompareEntries(CONST STORAGE_IMAGE *Image, CONST STORAGE_IMAGE_ENTRY &First, CONST STORAGE_IMAGE_ENTRY &Second) {
  UINTN Common = MIN<UINTN>(First.NameLength, Second.NameLength);
  for (UINTN Index = 0; Index < Common; Index++) {
    CHAR16 A = StorageImageFold(NameChar(Image, First, Index));
    CHAR16 B = StorageImageFold(NameChar(Image, Second, Index));
    if (A != B) {
      return A < B ? -1 : 1;
    }
  }
  return First.NameLength == Second.NameLength ? 0 : (First.NameLength < Second.NameLength ? -1 : 1);
}

// The entry named by Path (Length characters), by binary search over the sorted directory; -1 when none.
INTN FindEntry(CONST STORAGE_IMAGE *Image, CONST CHAR16 *Path, UINTN Length) {
  // The search range is half open, Low included and High not. With 5 entries the first probe is 2;
  // if that name sorts before Path, Low becomes 3 and the next probe is 4. An empty directory
  // never enters the loop and gives -1.
  UINT32 Low = 0;
  UINT32 High = Image->EntryCount;
  while (Low < High) {
    UINT32 Middle = Low + (High - Low) / 2;
    INTN Order = CompareWith(Image, EntryAt(Image, Middle), Path, Length);
    if (Order == 0) {
      return static_cast<INTN>(Middle);
    }
    if (Order < 0) {
      Low = Middle + 1;
    } else {
      High = Middle;
    }
  }
  return -1;
}

// Where the last '\' of the entry's name is; the name's length when it has none (a root entry).
UINTN LastSeparator(CONST STORAGE_IMAGE *Image, CONST STORAGE_IMAGE_ENTRY &Entry) {
  // The test comes before the decrement takes effect in the body, so the unsigned index visits
  // NameLength - 1 down to 0 without wrapping. For "EFI\BOOT\KERNEL" (15 characters) the result is
  // 8.
  for (UINTN Index = Entry.NameLength; Index-- > 0;) {
    if (NameChar(Image, Entry, Index) == u'\\') {
      return Index;
    }
  }
  return Entry.NameLength;
}

// One entry's own checks, its name against the table and its data against the image.
BOOLEAN EntryIsSound(CONST STORAGE_IMAGE *Image, CONST STORAGE_IMAGE_ENTRY &Entry, CONST STORAGE_IMAGE_HEADER &Header,
                     UINT64 NamesStart) {
  // The room left is computed by subtraction after NameOffset is known not to exceed
  // DirectorySize, so no sum can wrap. Names may not start inside the entry records, and an
  // attribute bit other than the directory one refuses the entry.
  if (Entry.NameLength == 0 || Entry.NameLength > STORAGE_IMAGE_NAME_MAX || Entry.NameOffset < NamesStart ||
      Entry.NameOffset > Image->DirectorySize ||
      static_cast<UINT64>(Entry.NameLength) * sizeof(CHAR16) > Image->DirectorySize - Entry.NameOffset ||
      (Entry.Attributes & ~STORAGE_IMAGE_DIRECTORY) != 0) {
    return FALSE;
  }
  UINTN NameStart = 0;
  // The loop runs one step past the name and pretends a '\' stands there, so the last component
  // goes through the same test as the others. In "EFI\.." the '\' at 3 closes "EFI", and the
  // imagined one at 6 closes a component of length 2 made of dots, which is refused; "..." would
  // pass.
  for (UINTN Index = 0; Index <= Entry.NameLength; Index++) {
    CHAR16 Char = Index < Entry.NameLength ? NameChar(Image, Entry, Index) : u'\\';
    if (Char == 0 || Char == u'/') {
      return FALSE;
    }
    if (Char != u'\\') {
      continue;
    }
    UINTN Length = Index - NameStart;
    BOOLEAN Dot = Length >= 1 && NameChar(Image, Entry, NameStart) == u'.';
    // A length of 0 covers a leading '\', a trailing '\' and two in a row alike.
    if (Length == 0 || (Length == 1 && Dot) || (Length == 2 && Dot && NameChar(Image, Entry, NameStart + 1) == u'.')) {
      return FALSE;
    }
    NameStart = Index + 1;
  }
  if ((Entry.Attributes & STORAGE_IMAGE_DIRECTORY) != 0) {
    return Entry.DataOffset == 0 && Entry.DataSize == 0;
  }
  // This sum cannot wrap, because OpenImage has already checked that the directory lies within
  // ImageSize. An empty file must still give a DataOffset between the end of the directory and
  // ImageSize.
  UINT64 DataStart = Header.DirectoryOffset + Header.DirectorySize;
  return Entry.DataOffset >= DataStart && Entry.DataOffset <= Header.ImageSize &&
         Entry.DataSize <= Header.ImageSize - Entry.DataOffset;
}

// Proves what the lookups assume. The first pass checks each entry and its order, the second the
// parents, and the label comes last. The header must already have passed the range checks in
// OpenImage.
EFI_STATUS CheckDirectory(STORAGE_IMAGE *Image, CONST STORAGE_IMAGE_HEADER &Header) {
  UINT64 NamesStart = static_cast<UINT64>(Image->EntryCount) * Image->EntrySize;
  for (UINT32 Index = 0; Index < Image->EntryCount; Index++) {
    STORAGE_IMAGE_ENTRY Entry = EntryAt(Image, Index);
    if (!EntryIsSound(Image, Entry, Header, NamesStart)) {
      return EFI_VOLUME_CORRUPTED;
    }
    // Equal counts as wrong too, so duplicates are refused, including names that differ only in
    // ASCII case. The previous entry was checked in the round before, which makes reading its name
    // here valid.
    if (Index > 0 && CompareEntries(Image, EntryAt(Image, Index - 1), Entry) >= 0) {
      return EFI_VOLUME_CORRUPTED;
    }
  }
  // Only once every name is known to be in bounds can they be searched: each parent must be a directory.
  for (UINT32 Index = 0; Index < Image->EntryCount; Index++) {
    STORAGE_IMAGE_ENTRY Entry = EntryAt(Image, Index);
    UINTN Separator = LastSeparator(Image, Entry);
    if (Separator == Entry.NameLength) {
      continue;
    }
    // Not NUL-terminated, since FindEntry takes a length. The separator lies before the end of a
    // name of at most 255 characters, so at most 254 are copied. Checking only the direct parent
    // is enough: the parent is an entry itself and gets the same check.
    CHAR16 Parent[STORAGE_IMAGE_NAME_MAX];
    for (UINTN Char = 0; Char < Separator; Char++) {
      Parent[Char] = NameChar(Image, Entry, Char);
    }
    INTN Found = FindEntry(Image, Parent, Separator);
    if (Found < 0 || (EntryAt(Image, static_cast<UINT32>(Found)).Attributes & STORAGE_IMAGE_DIRECTORY) == 0) {
      return EFI_VOLUME_CORRUPTED;
    }
  }
  if (Header.LabelLength != 0) {
    if (Header.LabelLength > STORAGE_IMAGE_NAME_MAX || Header.LabelOffset < NamesStart ||
        Header.LabelOffset > Image->DirectorySize ||
        static_cast<UINT64>(Header.LabelLength) * sizeof(CHAR16) > Image->DirectorySize - Header.LabelOffset) {
      return EFI_VOLUME_CORRUPTED;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ImageGetInfo(IN STORAGE_BACKING *This, IN CONST CHAR16 *Path, OUT STORAGE_NODE_INFO *Info) {
  STORAGE_IMAGE *Image = ImageOf(This);
  ZeroMem(Info, sizeof(*Info));
  Info->ModificationTime.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  // The root has no entry in the table, so the empty path is answered before any lookup.
  if (Path[0] == 0) {
    Info->Directory = TRUE;
    return EFI_SUCCESS;
  }
  INTN Found = FindEntry(Image, Path, StrLen(Path));
  if (Found < 0) {
    return EFI_NOT_FOUND;
  }
  STORAGE_IMAGE_ENTRY Entry = EntryAt(Image, static_cast<UINT32>(Found));
  Info->Directory = (Entry.Attributes & STORAGE_IMAGE_DIRECTORY) != 0 ? TRUE : FALSE;
  Info->Size = Entry.DataSize;
  return EFI_SUCCESS;
}

// Finds the file in the checked directory and forwards the read to the image's source. *Size is
// changed only on success, to the number of bytes delivered.
EFI_STATUS EFIAPI ImageRead(IN STORAGE_BACKING *This, IN CONST CHAR16 *Path, IN UINT64 Offset, OUT VOID *Buffer,
                            IN OUT UINTN *Size) {
  STORAGE_IMAGE *Image = ImageOf(This);
  INTN Found = FindEntry(Image, Path, StrLen(Path));
  if (Found < 0) {
    return EFI_NOT_FOUND;
  }
  STORAGE_IMAGE_ENTRY Entry = EntryAt(Image, static_cast<UINT32>(Found));
  if ((Entry.Attributes & STORAGE_IMAGE_DIRECTORY) != 0) {
    return EFI_NOT_FOUND;
  }
  // Reading at or past the end is a success with 0 bytes, not an error. It also keeps the
  // subtraction below from wrapping.
  if (Offset >= Entry.DataSize) {
    *Size = 0;
    return EFI_SUCCESS;
  }
  // A read crossing the end is cut short: 64 bytes asked at offset 90 of a 100-byte file give 10.
  UINTN Count = static_cast<UINTN>(MIN<UINT64>(*Size, Entry.DataSize - Offset));
  EFI_STATUS Status = Image->Source->Read(Image->Source, Entry.DataOffset + Offset, Count, Buffer);
  if (EFI_ERROR(Status)) {
    // Callers see just two kinds of source failure: missing media keeps its own code, and anything
    // else, a changed medium included, becomes EFI_DEVICE_ERROR.
    return Status == EFI_NO_MEDIA ? EFI_NO_MEDIA : EFI_DEVICE_ERROR;
  }
  *Size = Count;
  return EFI_SUCCESS;
}

// Returns the Index-th direct child of Path by scanning the whole table from its start on each
// call, so children come in directory order. EFI_NOT_FOUND means either that Path is no directory
// or that Index is past the last child.
EFI_STATUS EFIAPI ImageReadDirectory(IN STORAGE_BACKING *This, IN CONST CHAR16 *Path, IN UINTN Index,
                                     OUT CHAR16 *Name, IN OUT UINTN *NameSize) {
  STORAGE_IMAGE *Image = ImageOf(This);
  UINTN PathLength = StrLen(Path);
  if (PathLength > 0) {
    INTN Found = FindEntry(Image, Path, PathLength);
    if (Found < 0 || (EntryAt(Image, static_cast<UINT32>(Found)).Attributes & STORAGE_IMAGE_DIRECTORY) == 0) {
      return EFI_NOT_FOUND;
    }
  }
  UINTN Seen = 0;
  for (UINT32 Position = 0; Position < Image->EntryCount; Position++) {
    STORAGE_IMAGE_ENTRY Entry = EntryAt(Image, Position);
    UINTN Separator = LastSeparator(Image, Entry);
    BOOLEAN Child;
    if (PathLength == 0) {
      Child = Separator == Entry.NameLength;
    } else {
      // A direct child has its last '\' right where Path ends: for "EFI" (3), "EFI\BOOT" matches,
      // while "EFI\BOOT\KERNEL" has it at 8. The second test drops root entries, for which
      // LastSeparator returns the name length; without it "EFI" would list itself.
      Child = Separator == PathLength && Separator < Entry.NameLength;
      for (UINTN Char = 0; Child && Char < PathLength; Char++) {
        Child = StorageImageFold(NameChar(Image, Entry, Char)) == StorageImageFold(Path[Char]);
      }
    }
    // Seen advances only for children, because the right side is evaluated only when Child is
    // true.
    if (!Child || Seen++ != Index) {
      continue;
    }
    UINTN Start = PathLength == 0 ? 0 : PathLength + 1;
    UINTN Length = Entry.NameLength - Start;
    // Counted in bytes with the terminator: "BOOT" needs 10. A short buffer receives no
    // characters, only the size to retry with.
    UINTN Needed = (Length + 1) * sizeof(CHAR16);
    if (*NameSize < Needed) {
      *NameSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    for (UINTN Char = 0; Char < Length; Char++) {
      Name[Char] = NameChar(Image, Entry, Start + Char);
    }
    Name[Length] = 0;
    *NameSize = Needed;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI MemoryRead(IN STORAGE_IMAGE_SOURCE *This, IN UINT64 Offset, IN UINTN Size, OUT VOID *Buffer) {
  STORAGE_IMAGE *Image = BASE_CR(This, STORAGE_IMAGE, MemorySource);
  // The offset is tested first so that the subtraction cannot wrap; a read of 0 bytes exactly at
  // the end is accepted.
  if (Offset > This->Size || Size > This->Size - Offset) {
    return EFI_INVALID_PARAMETER;
  }
  CopyMem(Buffer, Image->Memory + Offset, Size);
  return EFI_SUCCESS;
}

// Fills Image from its source, checking each stage before the next relies on it. On failure the
// buffers allocated so far stay attached to Image, and FinishOpen releases them through
// StorageImageClose.
EFI_STATUS OpenImage(STORAGE_IMAGE *Image) {
  STORAGE_IMAGE_SOURCE *Source = Image->Source;
  STORAGE_IMAGE_HEADER Header;
  if (Source->Size < sizeof(Header)) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = Source->Read(Source, 0, sizeof(Header), &Header);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (CompareMem(Header.Magic, STORAGE_IMAGE_MAGIC, sizeof(Header.Magic)) != 0) {
    return EFI_UNSUPPORTED;
  }
  if (Header.Version != STORAGE_IMAGE_VERSION) {
    return EFI_INCOMPATIBLE_VERSION;
  }
  // Each bound is tested before it is subtracted from, and the entry product is formed in 64 bits.
  // The size limits come before the allocation, so a damaged header cannot request more than
  // STORAGE_IMAGE_DIRECTORY_MAX bytes. A source longer than ImageSize is accepted.
  if (Header.HeaderSize < sizeof(Header) || Header.ImageSize > Source->Size || Header.HeaderSize > Header.ImageSize ||
      Header.DirectoryOffset < Header.HeaderSize || Header.DirectoryOffset > Header.ImageSize ||
      Header.DirectorySize > Header.ImageSize - Header.DirectoryOffset ||
      Header.DirectorySize > STORAGE_IMAGE_DIRECTORY_MAX || Header.EntryCount > STORAGE_IMAGE_ENTRY_MAX ||
      Header.EntrySize < sizeof(STORAGE_IMAGE_ENTRY) || Header.EntrySize > SIZE_4KB ||
      static_cast<UINT64>(Header.EntryCount) * Header.EntrySize > Header.DirectorySize) {
    return EFI_VOLUME_CORRUPTED;
  }
  Image->DirectorySize = Header.DirectorySize;
  Image->EntryCount = Header.EntryCount;
  Image->EntrySize = Header.EntrySize;
  // An empty directory still gets one byte, so a null result can only mean that memory ran out.
  Image->Directory = static_cast<UINT8 *>(AllocatePool(Header.DirectorySize == 0 ? 1 : Header.DirectorySize));
  if (Image->Directory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = Source->Read(Source, Header.DirectoryOffset, Header.DirectorySize, Image->Directory);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The checksum is taken over the copy in memory, and later lookups use that same copy, so the
  // directory is not read from the source again.
  if (CalculateCrc32(Image->Directory, Header.DirectorySize) != Header.DirectoryCrc32) {
    return EFI_VOLUME_CORRUPTED;
  }
  Status = CheckDirectory(Image, Header);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The extra zeroed character terminates the label, which has no terminator in the name table.
  // Without a label this leaves an empty string rather than a null pointer.
  Image->Label = static_cast<CHAR16 *>(AllocateZeroPool((Header.LabelLength + 1) * sizeof(CHAR16)));
  if (Image->Label == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Image->Label, Image->Directory + Header.LabelOffset, Header.LabelLength * sizeof(CHAR16));
  Image->Backing.Label = Image->Label;
  return EFI_SUCCESS;
}

// Zeroed memory matters here: StorageImageClose tells by null pointers which buffers were never
// allocated.
STORAGE_IMAGE *NewImage() {
  STORAGE_IMAGE *Image = static_cast<STORAGE_IMAGE *>(AllocateZeroPool(sizeof(STORAGE_IMAGE)));
  if (Image != nullptr) {
    Image->Signature = STORAGE_IMAGE_SIGNATURE;
    Image->Backing.GetInfo = ImageGetInfo;
    Image->Backing.Read = ImageRead;
    Image->Backing.ReadDirectory = ImageReadDirectory;
  }
  return Image;
}

// Shared end of both open functions. It takes over Image: on failure the record is gone, and
// *Backing is left untouched.
EFI_STATUS FinishOpen(STORAGE_IMAGE *Image, STORAGE_BACKING **Backing) {
  EFI_STATUS Status = OpenImage(Image);
  if (EFI_ERROR(Status)) {
    StorageImageClose(&Image->Backing);
    return Status;
  }
  *Backing = &Image->Backing;
  return EFI_SUCCESS;
}

//
// The volume driver.
//
typedef struct {
  UINT32 Signature;
  LIST_ENTRY Link;
  STORAGE_IMAGE_SOURCE Source;
  EFI_HANDLE Controller;
  EFI_DISK_IO_PROTOCOL *DiskIo;
  UINT32 MediaId;
  STORAGE_BACKING *Backing;
} IMAGE_DRIVER_PRIVATE;

// Holds only volumes that ImageStart has mounted completely; ImageStop finds its record here by
// controller handle.
LIST_ENTRY mMounted = INITIALIZE_LIST_HEAD_VARIABLE(mMounted);
EFI_BOOT_SERVICES *mMountedCore = nullptr;

VOID SyncWithCore() { StorageSyncListWithCore(&mMounted, &mMountedCore); }

// Uses the media ID noted when the driver started, so after a change of medium the disk I/O
// protocol refuses the read instead of returning bytes of another disk.
EFI_STATUS EFIAPI DiskSourceRead(IN STORAGE_IMAGE_SOURCE *This, IN UINT64 Offset, IN UINTN Size, OUT VOID *Buffer) {
  IMAGE_DRIVER_PRIVATE *Private = BASE_CR(This, IMAGE_DRIVER_PRIVATE, Source);
  return Private->DiskIo->ReadDisk(Private->DiskIo, Private->MediaId, Offset, Size, Buffer);
}

// On success the disk I/O is held BY_DRIVER and the caller must close it; on failure nothing is
// left to close, as block I/O is opened with GET_PROTOCOL, which needs no close. Media is checked
// first so that an empty drive never gets claimed.
EFI_STATUS OpenDisk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DISK_IO_PROTOCOL **DiskIo,
                    EFI_BLOCK_IO_PROTOCOL **BlockIo) {
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(BlockIo),
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if ((*BlockIo)->Media == nullptr || !(*BlockIo)->Media->MediaPresent) {
    return EFI_NO_MEDIA;
  }
  return gBS->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, reinterpret_cast<VOID **>(DiskIo),
                           This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

EFI_STATUS EFIAPI ImageSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                 IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_STATUS Status = OpenDisk(This, Controller, &DiskIo, &BlockIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Only the magic is compared here, to keep the probe cheap; a damaged image that has it is
  // accepted now and refused by ImageStart. The disk I/O is closed again on either outcome,
  // because ImageStart opens it anew.
  CHAR8 Magic[sizeof(STORAGE_IMAGE_MAGIC)];
  Status = DiskIo->ReadDisk(DiskIo, BlockIo->Media->MediaId, 0, sizeof(Magic), Magic);
  if (!EFI_ERROR(Status) && CompareMem(Magic, STORAGE_IMAGE_MAGIC, sizeof(Magic)) != 0) {
    Status = EFI_UNSUPPORTED;
  }
  gBS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
  return Status;
}

EFI_STATUS EFIAPI ImageStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                             IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  SyncWithCore();
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_STATUS Status = OpenDisk(This, Controller, &DiskIo, &BlockIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  IMAGE_DRIVER_PRIVATE *Private = static_cast<IMAGE_DRIVER_PRIVATE *>(AllocateZeroPool(sizeof(IMAGE_DRIVER_PRIVATE)));
  if (Private == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    Private->Signature = IMAGE_DRIVER_SIGNATURE;
    Private->Controller = Controller;
    Private->DiskIo = DiskIo;
    Private->MediaId = BlockIo->Media->MediaId;
    Private->Source.Read = DiskSourceRead;
    // LastBlock is the address of the last block, hence the + 1: 2047 with 512-byte blocks gives
    // 1048576 bytes.
    Private->Source.Size = (BlockIo->Media->LastBlock + 1) * BlockIo->Media->BlockSize;
    // Source lives inside Private, so Private has to outlive the backing. That is why the failure
    // path closes the backing before freeing Private.
    Status = StorageImageOpen(&Private->Source, &Private->Backing);
    if (!EFI_ERROR(Status)) {
      Status = StorageAddVolumeOnHandle(Private->Backing, Controller);
      if (EFI_ERROR(Status)) {
        StorageImageClose(Private->Backing);
      }
    }
  }
  if (EFI_ERROR(Status)) {
    if (Private != nullptr) {
      FreePool(Private);
    }
    gBS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  InsertTailList(&mMounted, &Private->Link);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ImageStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                            IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  SyncWithCore();
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &mMounted) {
    IMAGE_DRIVER_PRIVATE *Private = BASE_CR(Link, IMAGE_DRIVER_PRIVATE, Link);
    if (Private->Controller != Controller) {
      continue;
    }
    // The volume goes first, since it still calls into the backing. If it cannot be removed,
    // nothing has been changed yet and the mount stays whole.
    EFI_STATUS Status = StorageRemoveVolume(Private->Backing);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    StorageImageClose(Private->Backing);
    gBS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
    // Unlinking inside the plain list walk is fine only because the function returns before the
    // walk would follow the freed link.
    RemoveEntryList(&Private->Link);
    Private->Signature = 0;
    FreePool(Private);
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

} // namespace

EFI_STATUS StorageImageOpen(IN STORAGE_IMAGE_SOURCE *Source, OUT STORAGE_BACKING **Backing) {
  if (Source == nullptr || Source->Read == nullptr || Backing == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  STORAGE_IMAGE *Image = NewImage();
  if (Image == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Image->Source = Source;
  return FinishOpen(Image, Backing);
}

EFI_STATUS StorageImageOpenMemory(IN CONST VOID *Memory, IN UINTN Size, OUT STORAGE_BACKING **Backing) {
  if (Memory == nullptr || Backing == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  STORAGE_IMAGE *Image = NewImage();
  if (Image == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Image->Memory = static_cast<CONST UINT8 *>(Memory);
  Image->MemorySource.Read = MemoryRead;
  Image->MemorySource.Size = Size;
  // Points into the record itself, so a STORAGE_IMAGE must not be copied or moved once opened from
  // memory.
  Image->Source = &Image->MemorySource;
  return FinishOpen(Image, Backing);
}

// Accepts null and half-opened images alike. The source is not touched, because it belongs to the
// caller or lies inside the record.
VOID StorageImageClose(IN STORAGE_BACKING *Backing) {
  if (Backing == nullptr) {
    return;
  }
  STORAGE_IMAGE *Image = ImageOf(Backing);
  if (Image->Directory != nullptr) {
    FreePool(Image->Directory);
  }
  if (Image->Label != nullptr) {
    FreePool(Image->Label);
  }
  Image->Signature = 0;
  FreePool(Image);
}

// Drivers are tried from the highest Version down, so on a handle both could take, the partition
// driver with 0x20 comes before this one with 0x08. DriverBindingHandle is null here and has to be
// filled in before the driver is used, since it is the agent in each OpenProtocol call.
EFI_DRIVER_BINDING_PROTOCOL gStorageImageDriverBinding = {ImageSupported, ImageStart, ImageStop, 0x08, nullptr,
                                                          nullptr};
