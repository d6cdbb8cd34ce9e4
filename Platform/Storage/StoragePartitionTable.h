// The on-disk records of the two partition table formats the partition driver reads: the legacy master boot
// record and the GUID partition table (header and entries), as the UEFI specification lays them out.
#pragma once
#include <Uefi.h>

#pragma pack(push, 1)
// Gives the sectors of a partitioned disk a C shape, so that a driver can read fields straight out
// of a raw sector buffer. A master boot record holds four 16-byte partition records, while a GUID
// table header points through PartitionEntryLBA to an array of EFI_PARTITION_ENTRY. The size and
// offset lines after each struct state the on-disk positions that an edit to the fields has to
// keep.
typedef struct {
  UINT8 BootIndicator;
  UINT8 StartHead;
  UINT8 StartSector;
  UINT8 StartTrack;
  UINT8 OSIndicator;
  UINT8 EndHead;
  UINT8 EndSector;
  UINT8 EndTrack;
  UINT8 StartingLBA[4];
  UINT8 SizeInLBA[4];
} MBR_PARTITION_RECORD;

typedef struct {
  UINT8 BootStrapCode[440];
  UINT8 UniqueMbrSignature[4];
  UINT8 Unknown[2];
  // The table starts at 440 + 4 + 2 = 446, and its four records of 16 bytes end at 510, where
  // Signature begins.
  MBR_PARTITION_RECORD Partition[4];
  UINT16 Signature;
} MASTER_BOOT_RECORD;
#pragma pack(pop)
UEFI_LAYOUT(MBR_PARTITION_RECORD, 16);
UEFI_OFFSET(MBR_PARTITION_RECORD, OSIndicator, 4);
UEFI_OFFSET(MBR_PARTITION_RECORD, StartingLBA, 8);
UEFI_OFFSET(MBR_PARTITION_RECORD, SizeInLBA, 12);
UEFI_LAYOUT(MASTER_BOOT_RECORD, 512);
UEFI_OFFSET(MASTER_BOOT_RECORD, UniqueMbrSignature, 440);
UEFI_OFFSET(MASTER_BOOT_RECORD, Partition, 446);
UEFI_OFFSET(MASTER_BOOT_RECORD, Signature, 510);

// Stored little-endian, so the sector ends in the bytes 55 AA.
inline constexpr UINT16 MBR_SIGNATURE = 0xAA55;
inline constexpr UINT8 PMBR_GPT_PARTITION = 0xEE;
inline constexpr UINT8 EXTENDED_DOS_PARTITION = 0x05, EXTENDED_WINDOWS_PARTITION = 0x0F,
                       EXTENDED_LINUX_PARTITION = 0x85;

typedef struct {
  EFI_TABLE_HEADER Header;
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  // The stride of the entry array as the disk states it, which may be larger than
  // sizeof(EFI_PARTITION_ENTRY).
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCRC32;
} EFI_PARTITION_TABLE_HEADER;
// The record is 92 bytes on disk; the compiler pads the C struct to 96.
inline constexpr UINT32 EFI_PARTITION_TABLE_HEADER_SIZE = 92;
UEFI_OFFSET(EFI_PARTITION_TABLE_HEADER, MyLBA, 24);
UEFI_OFFSET(EFI_PARTITION_TABLE_HEADER, FirstUsableLBA, 40);
UEFI_OFFSET(EFI_PARTITION_TABLE_HEADER, DiskGUID, 56);
UEFI_OFFSET(EFI_PARTITION_TABLE_HEADER, PartitionEntryLBA, 72);
UEFI_OFFSET(EFI_PARTITION_TABLE_HEADER, NumberOfPartitionEntries, 80);
UEFI_OFFSET(EFI_PARTITION_TABLE_HEADER, SizeOfPartitionEntry, 84);
UEFI_OFFSET(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32, 88);

typedef struct {
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  // Inclusive: a partition from 2048 to 4095 has 4095 - 2048 + 1 = 2048 blocks.
  EFI_LBA EndingLBA;
  UINT64 Attributes;
  CHAR16 PartitionName[36];
} EFI_PARTITION_ENTRY;
UEFI_LAYOUT(EFI_PARTITION_ENTRY, 128);
UEFI_OFFSET(EFI_PARTITION_ENTRY, StartingLBA, 32);
UEFI_OFFSET(EFI_PARTITION_ENTRY, Attributes, 48);
UEFI_OFFSET(EFI_PARTITION_ENTRY, PartitionName, 56);

inline constexpr UINT64 EFI_PTAB_HEADER_ID = 0x5452415020494645ull; // "EFI PART"
inline constexpr UINT32 EFI_GPT_REVISION = 0x00010000;
