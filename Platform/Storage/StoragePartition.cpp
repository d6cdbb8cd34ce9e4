// The partition driver: one child per partition of a GPT or MBR disk, each with a HardDrive device-path node and
// a block I/O limited to its range. A table that does not hold together (a bad length, count or entry size, a
// partition off the disk or overlapping another) gives no children at all: guessing would hand a file system a
// range that may belong to something else.
#include "StorageInternal.h"
#include "StoragePartitionTable.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/BlockIo.h>
#include <Uefi/Protocol/DiskIo.h>

namespace {

inline constexpr UINT32 PARTITION_SIGNATURE = SIGNATURE_32('S', 't', 'P', 'a');
// Entry arrays larger than this are not tables anyone writes; refusing them bounds what a header can make us read.
inline constexpr UINT64 GPT_MAX_ENTRY_ARRAY = SIZE_1MB;

// One partition as read from either table format, in blocks of the disk. Number is the slot in the
// table counted from 1, so unused slots leave gaps: slots 1 and 3 in use give partitions 1 and 3.
typedef struct {
  UINT32 Number;
  EFI_LBA Start;
  UINT64 Size;
  UINT8 Signature[16];
  UINT8 MbrType;
  UINT8 SignatureType;
} PARTITION_FOUND;

// One published partition. BlockIo and Media are embedded, and the handle database holds pointers
// to them, so the record may be freed only after its protocols are uninstalled.
typedef struct {
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_HANDLE Handle;
  EFI_HANDLE Parent;
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  // A copy of the parent's media taken at creation and then adapted. It does not follow later
  // changes of the parent, which is why transfers compare the media ID with both.
  EFI_BLOCK_IO_MEDIA Media;
  EFI_BLOCK_IO_PROTOCOL *ParentBlockIo;
  EFI_LBA Start;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
} PARTITION_CHILD;

// Children of all disks share this one list; Parent tells them apart.
LIST_ENTRY mChildren = INITIALIZE_LIST_HEAD_VARIABLE(mChildren);
EFI_BOOT_SERVICES *mChildrenCore = nullptr;

VOID SyncWithCore() { StorageSyncListWithCore(&mChildren, &mChildrenCore); }

// Finds the record by comparing addresses along the list instead of computing it from This, so a
// pointer that belongs to no current child gives null without being dereferenced.
PARTITION_CHILD *ChildOfBlockIo(EFI_BLOCK_IO_PROTOCOL *This) {
  SyncWithCore();
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &mChildren) {
    PARTITION_CHILD *Child = BASE_CR(Link, PARTITION_CHILD, Link);
    if (&Child->BlockIo == This) {
      return Child;
    }
  }
  return nullptr;
}

// The same search by handle, for PartitionStop, which is given handles and not protocol pointers.
PARTITION_CHILD *ChildOfHandle(EFI_HANDLE Handle) {
  SyncWithCore();
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &mChildren) {
    PARTITION_CHILD *Child = BASE_CR(Link, PARTITION_CHILD, Link);
    if (Child->Handle == Handle) {
      return Child;
    }
  }
  return nullptr;
}

//
// The child's block I/O: the parent's, shifted by the partition start and cut at its end.
//
EFI_STATUS CheckChildTransfer(PARTITION_CHILD *Child, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  CONST EFI_BLOCK_IO_MEDIA *ParentMedia = Child->ParentBlockIo->Media;
  if (!ParentMedia->MediaPresent) {
    return EFI_NO_MEDIA;
  }
  // The first comparison catches a caller with an old ID, the second a disk swapped since the
  // child was made: the partition bounds came from the former table and must not be applied to the
  // new medium.
  if (MediaId != ParentMedia->MediaId || MediaId != Child->Media.MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (BufferSize % Child->Media.BlockSize != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT64 Blocks = BufferSize / Child->Media.BlockSize;
  // Testing Lba first keeps the subtraction from wrapping. In a partition of 100 blocks (LastBlock
  // 99), a transfer at 98 has room for 99 - 98 + 1 = 2 blocks; 3 are refused.
  if (Lba > Child->Media.LastBlock || Blocks > Child->Media.LastBlock - Lba + 1) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ChildReset(IN EFI_BLOCK_IO_PROTOCOL *This, IN BOOLEAN ExtendedVerification) {
  PARTITION_CHILD *Child = ChildOfBlockIo(This);
  if (Child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Resets the whole parent device, not just this partition's range.
  return Child->ParentBlockIo->Reset(Child->ParentBlockIo, ExtendedVerification);
}

EFI_STATUS EFIAPI ChildRead(IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba, IN UINTN BufferSize,
                            OUT VOID *Buffer) {
  PARTITION_CHILD *Child = ChildOfBlockIo(This);
  if (Child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = CheckChildTransfer(Child, MediaId, Lba, BufferSize, Buffer);
  // A transfer of 0 bytes ends here with the result of the checks and never reaches the parent.
  if (EFI_ERROR(Status) || BufferSize == 0) {
    return Status;
  }
  // Adding Start turns the partition's block into the disk's: block 5 of a partition starting at
  // 2048 is disk block 2053.
  return Child->ParentBlockIo->ReadBlocks(Child->ParentBlockIo, MediaId, Child->Start + Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI ChildWrite(IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba, IN UINTN BufferSize,
                             IN VOID *Buffer) {
  PARTITION_CHILD *Child = ChildOfBlockIo(This);
  if (Child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Write protection is reported only while media is present; without media the call falls through
  // to CheckChildTransfer, which answers EFI_NO_MEDIA.
  if (Child->ParentBlockIo->Media->MediaPresent && Child->Media.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  EFI_STATUS Status = CheckChildTransfer(Child, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(Status) || BufferSize == 0) {
    return Status;
  }
  return Child->ParentBlockIo->WriteBlocks(Child->ParentBlockIo, MediaId, Child->Start + Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI ChildFlush(IN EFI_BLOCK_IO_PROTOCOL *This) {
  PARTITION_CHILD *Child = ChildOfBlockIo(This);
  if (Child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Child->ParentBlockIo->FlushBlocks(Child->ParentBlockIo);
}

//
// Table parsing.
//
UINT32 Le32(CONST UINT8 *Bytes) {
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) | (static_cast<UINT32>(Bytes[2]) << 16) |
         (static_cast<UINT32>(Bytes[3]) << 24);
}

// Sorts nothing and trusts nothing: any two ranges sharing a block make the table unusable.
BOOLEAN Overlaps(CONST PARTITION_FOUND *Found, UINTN Count) {
  for (UINTN First = 0; First < Count; First++) {
    for (UINTN Second = First + 1; Second < Count; Second++) {
      // Ends are exclusive, so neighbours do not collide: 2048 with 1000 blocks ends at 3048, and
      // a partition starting at 3048 shares nothing with it. Callers have already bounded each
      // range by the disk, so the sums do not wrap.
      if (Found[First].Start < Found[Second].Start + Found[Second].Size &&
          Found[Second].Start < Found[First].Start + Found[First].Size) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

// Reads and checks the GPT header at Lba, then its entry array; *Entries (pool) on success.
EFI_STATUS ReadGptAt(EFI_DISK_IO_PROTOCOL *DiskIo, CONST EFI_BLOCK_IO_MEDIA *Media, EFI_LBA Lba,
                     EFI_PARTITION_TABLE_HEADER *Header, UINT8 **Entries) {
  CONST UINT32 BlockSize = Media->BlockSize;
  UINT8 *Block = static_cast<UINT8 *>(AllocatePool(BlockSize));
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = DiskIo->ReadDisk(DiskIo, Media->MediaId, Lba * BlockSize, BlockSize, Block);
  if (EFI_ERROR(Status)) {
    FreePool(Block);
    return Status;
  }
  ZeroMem(Header, sizeof(*Header));
  // Copied before the checksum field in Block is cleared, so Header keeps the stored value for the
  // comparison.
  CopyMem(Header, Block, EFI_PARTITION_TABLE_HEADER_SIZE);
  UINT32 HeaderSize = Header->Header.HeaderSize;
  // HeaderSize must fit in the one block that was read, because the checksum below runs over that
  // many bytes. MyLBA ties the header to the place it was read from, so a copy of the other header
  // is not accepted here.
  BOOLEAN Good = Header->Header.Signature == EFI_PTAB_HEADER_ID && HeaderSize >= EFI_PARTITION_TABLE_HEADER_SIZE &&
                 HeaderSize <= BlockSize && Header->MyLBA == Lba;
  if (Good) {
    UINT32 Stored = Header->Header.CRC32;
    // The checksum covers the header with its own field zeroed.
    ZeroMem(Block + OFFSET_OF(EFI_TABLE_HEADER, CRC32), sizeof(UINT32));
    Good = CalculateCrc32(Block, HeaderSize) == Stored;
  }
  FreePool(Block);
  if (!Good) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT64 LastBlock = Media->LastBlock;
  UINT64 EntrySize = Header->SizeOfPartitionEntry;
  // Both factors are 32-bit values widened to 64, so the product cannot wrap.
  UINT64 ArraySize = EntrySize * Header->NumberOfPartitionEntries;
  // The usable area has to leave out blocks 0 and 1 and the last block, where the MBR and the two
  // headers lie. Entry sizes are powers of two no smaller than the structure, which ParseGpt
  // copies out of each slot.
  if (Header->FirstUsableLBA > Header->LastUsableLBA || Header->LastUsableLBA >= LastBlock ||
      Header->FirstUsableLBA < 2 || EntrySize < sizeof(EFI_PARTITION_ENTRY) || (EntrySize & (EntrySize - 1)) != 0 ||
      ArraySize == 0 || ArraySize > GPT_MAX_ENTRY_ARRAY) {
    return EFI_VOLUME_CORRUPTED;
  }
  // Rounded up to whole blocks: 128 entries of 128 bytes are 16384 bytes, 32 blocks of 512 or 4 of
  // 4096. Starting at block 2 with 512-byte blocks, the array ends before 34, so a FirstUsableLBA
  // of 34 just fits.
  UINT64 ArrayBlocks = (ArraySize + BlockSize - 1) / BlockSize;
  EFI_LBA ArrayLba = Header->PartitionEntryLBA;
  // The array lies on the disk, clear of both headers and of the usable area.
  BOOLEAN ArrayFits = ArrayLba >= 2 && ArrayLba <= LastBlock && ArrayBlocks <= LastBlock - ArrayLba &&
                      (ArrayLba + ArrayBlocks <= Header->FirstUsableLBA || ArrayLba > Header->LastUsableLBA);
  if (!ArrayFits) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT8 *Array = static_cast<UINT8 *>(AllocatePool(static_cast<UINTN>(ArraySize)));
  if (Array == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = DiskIo->ReadDisk(DiskIo, Media->MediaId, ArrayLba * BlockSize, static_cast<UINTN>(ArraySize), Array);
  // A mismatch here also counts as a damaged table, so ParseGpt goes on to try the backup.
  if (!EFI_ERROR(Status) && CalculateCrc32(Array, static_cast<UINTN>(ArraySize)) != Header->PartitionEntryArrayCRC32) {
    Status = EFI_CRC_ERROR;
  }
  if (EFI_ERROR(Status)) {
    FreePool(Array);
    return Status;
  }
  *Entries = Array;
  return EFI_SUCCESS;
}

// The partitions of a GPT disk (primary table, or the backup at the last block when the primary is damaged).
EFI_STATUS ParseGpt(EFI_DISK_IO_PROTOCOL *DiskIo, CONST EFI_BLOCK_IO_MEDIA *Media, PARTITION_FOUND **Found,
                    UINTN *Count) {
  EFI_PARTITION_TABLE_HEADER Header;
  UINT8 *Array = nullptr;
  EFI_STATUS Status = ReadGptAt(DiskIo, Media, 1, &Header, &Array);
  // Running out of memory says nothing about the primary table, so it is passed on rather than
  // answered by reading the backup. If both copies fail, the status of the backup is returned.
  if (EFI_ERROR(Status) && Status != EFI_OUT_OF_RESOURCES) {
    Status = ReadGptAt(DiskIo, Media, Media->LastBlock, &Header, &Array);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Sized for every slot in the table, used or not, so the loop below cannot overrun it. ReadGptAt
  // has refused an empty array and limited the entry count through GPT_MAX_ENTRY_ARRAY.
  PARTITION_FOUND *List =
      static_cast<PARTITION_FOUND *>(AllocateZeroPool(Header.NumberOfPartitionEntries * sizeof(PARTITION_FOUND)));
  if (List == nullptr) {
    FreePool(Array);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Used = 0;
  for (UINT32 Index = 0; Index < Header.NumberOfPartitionEntries && !EFI_ERROR(Status); Index++) {
    EFI_PARTITION_ENTRY Entry;
    CopyMem(&Entry, Array + static_cast<UINTN>(Index) * Header.SizeOfPartitionEntry, sizeof(Entry));
    // A zero type GUID marks an unused slot. Such slots may lie between used ones, so the scan
    // goes on to the end of the table.
    if (IsZeroGuid(&Entry.PartitionTypeGUID)) {
      continue;
    }
    // One entry outside the usable area spoils the whole table. The backup is not consulted at
    // this point, since the copy in use has already passed its checksums.
    if (Entry.StartingLBA > Entry.EndingLBA || Entry.StartingLBA < Header.FirstUsableLBA ||
        Entry.EndingLBA > Header.LastUsableLBA) {
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    PARTITION_FOUND &Partition = List[Used++];
    Partition.Number = Index + 1;
    Partition.Start = Entry.StartingLBA;
    // EndingLBA belongs to the partition, hence the + 1: 2048 to 4095 is 2048 blocks.
    Partition.Size = Entry.EndingLBA - Entry.StartingLBA + 1;
    CopyMem(Partition.Signature, &Entry.UniquePartitionGUID, sizeof(EFI_GUID));
    Partition.MbrType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    Partition.SignatureType = SIGNATURE_TYPE_GUID;
  }
  FreePool(Array);
  if (!EFI_ERROR(Status) && Overlaps(List, Used)) {
    Status = EFI_VOLUME_CORRUPTED;
  }
  if (EFI_ERROR(Status)) {
    FreePool(List);
    return Status;
  }
  *Found = List;
  *Count = Used;
  return EFI_SUCCESS;
}

// The primary partitions of an MBR disk. Extended partitions are left alone (their logical drives are not
// published).
EFI_STATUS ParseMbr(CONST MASTER_BOOT_RECORD *Mbr, CONST EFI_BLOCK_IO_MEDIA *Media, PARTITION_FOUND **Found,
                    UINTN *Count) {
  PARTITION_FOUND *List = static_cast<PARTITION_FOUND *>(AllocateZeroPool(4 * sizeof(PARTITION_FOUND)));
  if (List == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Used = 0;
  UINT64 DiskBlocks = Media->LastBlock + 1;
  for (UINT32 Index = 0; Index < 4; Index++) {
    // The extended containers take part in the overlap check, but are not volumes themselves.
    CONST MBR_PARTITION_RECORD &Record = Mbr->Partition[Index];
    UINT64 Start = Le32(Record.StartingLBA);
    UINT64 Size = Le32(Record.SizeInLBA);
    if (Record.OSIndicator == 0 || Size == 0) {
      continue;
    }
    // Start 0 would cover the MBR itself. A Start equal to DiskBlocks passes the second test but
    // fails the third, because no blocks are left and Size is not 0.
    if (Start == 0 || Start > DiskBlocks || Size > DiskBlocks - Start) {
      FreePool(List);
      return EFI_VOLUME_CORRUPTED;
    }
    PARTITION_FOUND &Partition = List[Used++];
    Partition.Number = Index + 1;
    Partition.Start = Start;
    Partition.Size = Size;
    // An MBR signature is shorter than the 16-byte field; the remaining bytes stay zero from the
    // allocation and go into the device path that way.
    CopyMem(Partition.Signature, Mbr->UniqueMbrSignature, sizeof(Mbr->UniqueMbrSignature));
    Partition.MbrType = MBR_TYPE_PCAT;
    Partition.SignatureType = SIGNATURE_TYPE_MBR;
  }
  if (Overlaps(List, Used)) {
    FreePool(List);
    return EFI_VOLUME_CORRUPTED;
  }
  // The list is compacted in place. Kept never runs ahead of Index, so no entry is overwritten
  // before it has been looked at. Number still names the original slot, which is how the type is
  // found again.
  UINTN Kept = 0;
  for (UINTN Index = 0; Index < Used; Index++) {
    UINT8 Type = Mbr->Partition[List[Index].Number - 1].OSIndicator;
    if (Type != EXTENDED_DOS_PARTITION && Type != EXTENDED_WINDOWS_PARTITION && Type != EXTENDED_LINUX_PARTITION) {
      List[Kept++] = List[Index];
    }
  }
  *Found = List;
  *Count = Kept;
  return EFI_SUCCESS;
}

// Whether the MBR is a protective one: a GPT disk.
BOOLEAN IsProtectiveMbr(CONST MASTER_BOOT_RECORD *Mbr) {
  for (CONST MBR_PARTITION_RECORD &Record : Mbr->Partition) {
    if (Record.OSIndicator == PMBR_GPT_PARTITION && Le32(Record.StartingLBA) == 1) {
      return TRUE;
    }
  }
  return FALSE;
}

// Decides on the format from block 0 and hands over to one parser. No MBR signature means no table
// at all, GPT disks included, and gives EFI_NOT_FOUND.
EFI_STATUS ParseTable(EFI_DISK_IO_PROTOCOL *DiskIo, CONST EFI_BLOCK_IO_MEDIA *Media, PARTITION_FOUND **Found,
                      UINTN *Count) {
  // Both formats assume 512-byte records at the start of a block; smaller blocks are not disks we know.
  if (Media->BlockSize < sizeof(MASTER_BOOT_RECORD) || Media->LastBlock < 2) {
    return EFI_UNSUPPORTED;
  }
  MASTER_BOOT_RECORD Mbr;
  EFI_STATUS Status = DiskIo->ReadDisk(DiskIo, Media->MediaId, 0, sizeof(Mbr), &Mbr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Mbr.Signature != MBR_SIGNATURE) {
    return EFI_NOT_FOUND;
  }
  return IsProtectiveMbr(&Mbr) ? ParseGpt(DiskIo, Media, Found, Count) : ParseMbr(&Mbr, Media, Found, Count);
}

#pragma pack(push, 1)
// A HardDrive node followed directly by an end node, so that the pair forms a complete device path
// for AppendDevicePath. Packing leaves no gap between them: 42 + 4 = 46 bytes.
typedef struct {
  HARDDRIVE_DEVICE_PATH HardDrive;
  EFI_DEVICE_PATH_PROTOCOL End;
} PARTITION_NODE;
#pragma pack(pop)
UEFI_LAYOUT(PARTITION_NODE, 46);

// Frees the record only; its protocols must be off the handle by now, or never have been
// installed. The child must be in the list, because it is unlinked unconditionally.
VOID DestroyChild(PARTITION_CHILD *Child) {
  RemoveEntryList(&Child->Link);
  Child->Signature = 0;
  if (Child->DevicePath != nullptr) {
    FreePool(Child->DevicePath);
  }
  FreePool(Child);
}

// Builds one child and publishes it. Each failure undoes the steps before it, so the caller finds
// either a complete child in mChildren or none.
EFI_STATUS CreateChild(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *ParentPath,
                       EFI_BLOCK_IO_PROTOCOL *ParentBlockIo, CONST PARTITION_FOUND &Partition) {
  PARTITION_CHILD *Child = static_cast<PARTITION_CHILD *>(AllocateZeroPool(sizeof(PARTITION_CHILD)));
  if (Child == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Child->Signature = PARTITION_SIGNATURE;
  // Linked before anything else can fail, since DestroyChild unlinks the record on each error path
  // below.
  InsertTailList(&mChildren, &Child->Link);
  Child->Parent = Parent;
  Child->ParentBlockIo = ParentBlockIo;
  Child->Start = Partition.Start;
  // Block size, media ID and the read-only flag come from the disk; the lines below replace what
  // differs for a partition. LastBlock counts from the partition's start, so 2048 blocks give
  // 2047.
  Child->Media = *ParentBlockIo->Media;
  Child->Media.LogicalPartition = TRUE;
  Child->Media.LastBlock = Partition.Size - 1;
  Child->Media.LowestAlignedLba = 0;
  // The child reports the parent's revision, but none newer than REVISION3.
  Child->BlockIo = {ParentBlockIo->Revision >= EFI_BLOCK_IO_PROTOCOL_REVISION3 ? EFI_BLOCK_IO_PROTOCOL_REVISION3
                                                                              : ParentBlockIo->Revision,
                    &Child->Media,
                    ChildReset,
                    ChildRead,
                    ChildWrite,
                    ChildFlush};
  PARTITION_NODE Node = {};
  Node.HardDrive.Header.Type = MEDIA_DEVICE_PATH;
  Node.HardDrive.Header.SubType = MEDIA_HARDDRIVE_DP;
  SetDevicePathNodeLength(&Node.HardDrive, sizeof(HARDDRIVE_DEVICE_PATH));
  Node.HardDrive.PartitionNumber = Partition.Number;
  Node.HardDrive.PartitionStart = Partition.Start;
  Node.HardDrive.PartitionSize = Partition.Size;
  CopyMem(Node.HardDrive.Signature, Partition.Signature, sizeof(Node.HardDrive.Signature));
  Node.HardDrive.MBRType = Partition.MbrType;
  Node.HardDrive.SignatureType = Partition.SignatureType;
  SetDevicePathEndNode(&Node.End);
  Child->DevicePath = AppendDevicePath(ParentPath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&Node));
  if (Child->DevicePath == nullptr) {
    DestroyChild(Child);
    return EFI_OUT_OF_RESOURCES;
  }
  // Handle is still null from the zeroed allocation, so a new handle is created and stored in the
  // record.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Child->Handle, &gEfiDevicePathProtocolGuid,
                                                             Child->DevicePath, &gEfiBlockIoProtocolGuid,
                                                             &Child->BlockIo, nullptr);
  if (EFI_ERROR(Status)) {
    DestroyChild(Child);
    return Status;
  }
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  // Opening the parent's disk I/O for the child records the parent-child link, through which the
  // boot services know the children to stop with this disk. It needs the child's handle, so it can
  // only follow the installation.
  Status = gBS->OpenProtocol(Parent, &gEfiDiskIoProtocolGuid, reinterpret_cast<VOID **>(&DiskIo),
                             This->DriverBindingHandle, Child->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallMultipleProtocolInterfaces(Child->Handle, &gEfiDevicePathProtocolGuid, Child->DevicePath,
                                             &gEfiBlockIoProtocolGuid, &Child->BlockIo, nullptr);
    DestroyChild(Child);
    return Status;
  }
  return EFI_SUCCESS;
}

// The link to the parent is closed first and the protocols are removed after it; only then may the
// record be freed.
EFI_STATUS StopChild(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Parent, PARTITION_CHILD *Child) {
  gBS->CloseProtocol(Parent, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Child->Handle);
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(Child->Handle, &gEfiDevicePathProtocolGuid,
                                                               Child->DevicePath, &gEfiBlockIoProtocolGuid,
                                                               &Child->BlockIo, nullptr);
  if (EFI_ERROR(Status)) {
    // Someone still uses the partition: it stays, and stays a child.
    EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
    gBS->OpenProtocol(Parent, &gEfiDiskIoProtocolGuid, reinterpret_cast<VOID **>(&DiskIo), This->DriverBindingHandle,
                      Child->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return Status;
  }
  DestroyChild(Child);
  return EFI_SUCCESS;
}

// Asks whether the driver could run here without reading the partition table; that is left to
// PartitionStart. Opening disk I/O BY_DRIVER shows whether another driver, or this one, already
// holds it.
EFI_STATUS EFIAPI PartitionSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                     IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo),
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Partitions are not partitioned again.
  if (BlockIo->Media == nullptr || BlockIo->Media->LogicalPartition) {
    return EFI_UNSUPPORTED;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  // A handle without a device path is refused, because each child's path is built by extending it.
  Status = gBS->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path),
                             This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  Status = gBS->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, reinterpret_cast<VOID **>(&DiskIo),
                             This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Holds the parent's disk I/O BY_DRIVER from here until PartitionStop, even though the children
// transfer through block I/O. It relies on PartitionSupported having ruled out a null Media.
EFI_STATUS EFIAPI PartitionStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                 IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  SyncWithCore();
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo),
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    Status = gBS->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path),
                               This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, reinterpret_cast<VOID **>(&DiskIo),
                             This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!BlockIo->Media->MediaPresent) {
    gBS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_NO_MEDIA;
  }
  // Null until a parser succeeds, so the release below covers failures as well as the empty list
  // of a disk without partitions.
  PARTITION_FOUND *Found = nullptr;
  UINTN Count = 0;
  Status = ParseTable(DiskIo, BlockIo->Media, &Found, &Count);
  if (!EFI_ERROR(Status) && Count == 0) {
    // A valid table without partitions also ends the start, so the disk I/O is let go and another
    // driver can claim the disk.
    Status = EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < Count && !EFI_ERROR(Status); Index++) {
    Status = CreateChild(This, Controller, Path, BlockIo, Found[Index]);
  }
  if (Found != nullptr) {
    FreePool(Found);
  }
  if (EFI_ERROR(Status)) {
    // All or nothing: the children made so far go again.
    LIST_ENTRY *Link;
    LIST_ENTRY *Next;
    // StopChild frees the record the walk is standing on, so the next link is fetched beforehand.
    // The list also holds children of other disks, which the Parent test leaves alone.
    BASE_LIST_FOR_EACH_SAFE(Link, Next, &mChildren) {
      PARTITION_CHILD *Child = BASE_CR(Link, PARTITION_CHILD, Link);
      if (Child->Parent == Controller) {
        StopChild(This, Controller, Child);
      }
    }
    gBS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  return EFI_SUCCESS;
}

// Called in two stages: first with the children to stop, then with none, when only the disk I/O
// itself remains to be released.
EFI_STATUS EFIAPI PartitionStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  if (NumberOfChildren == 0) {
    gBS->CloseProtocol(Controller, &gEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_SUCCESS;
  }
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
    PARTITION_CHILD *Child = ChildOfHandle(ChildHandleBuffer[Index]);
    // The handle must be a child of this very disk. A wrong one is reported at the end but does
    // not keep the others from being stopped.
    if (Child == nullptr || Child->Parent != Controller) {
      Result = EFI_DEVICE_ERROR;
      continue;
    }
    if (EFI_ERROR(StopChild(This, Controller, Child))) {
      Result = EFI_DEVICE_ERROR;
    }
  }
  return Result;
}

} // namespace

// Version 0x20 is higher than the image driver's 0x08, so this driver is tried first on a handle.
// Both claim the disk I/O BY_DRIVER, so only one of them can hold a given disk; a disk without
// partitions is left for the other.
EFI_DRIVER_BINDING_PROTOCOL gStoragePartitionDriverBinding = {PartitionSupported, PartitionStart, PartitionStop, 0x20,
                                                              nullptr, nullptr};
