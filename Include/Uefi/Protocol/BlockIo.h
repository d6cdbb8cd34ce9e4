// The block I/O protocol, revision 3, and the media record it points to.
#pragma once
#include <Uefi.h>

// Reads and writes a device in whole blocks, addressed by block number. A caller first looks at
// Media for the block size, the last block and the current media ID, then passes that ID with each
// transfer so that the driver can detect a changed medium. Revision tells how much of the media
// record is filled in, so it has to be checked before the later fields are read.
#define EFI_BLOCK_IO_PROTOCOL_GUID                                                                                    \
  { 0x964e5b21, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }
inline EFI_GUID gEfiBlockIoProtocolGuid = EFI_BLOCK_IO_PROTOCOL_GUID;

typedef struct _EFI_BLOCK_IO_PROTOCOL EFI_BLOCK_IO_PROTOCOL;
typedef EFI_BLOCK_IO_PROTOCOL EFI_BLOCK_IO;

// Revision 3 works out to 0x0002001F, above revision 2 at 0x00020001, so a plain >= comparison
// orders them.
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION = 0x00010000, EFI_BLOCK_IO_PROTOCOL_REVISION2 = 0x00020001,
                        EFI_BLOCK_IO_PROTOCOL_REVISION3 = (2ull << 16) | 31;
inline constexpr UINT64 EFI_BLOCK_IO_INTERFACE_REVISION = EFI_BLOCK_IO_PROTOCOL_REVISION;

typedef struct {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  // The five BOOLEANs end at offset 9, and 3 bytes of padding bring this field to 12.
  UINT32 BlockSize;
  // Values 0 and 1 ask for no buffer alignment; larger ones are powers of two.
  UINT32 IoAlign;
  // The last valid block number, not a count: with 512-byte blocks, 2047 means 2048 blocks or 1
  // MiB.
  EFI_LBA LastBlock;
  // Revision 2
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  // Revision 3
  UINT32 OptimalTransferLengthGranularity;
} EFI_BLOCK_IO_MEDIA;
UEFI_LAYOUT(EFI_BLOCK_IO_MEDIA, 48);
UEFI_OFFSET(EFI_BLOCK_IO_MEDIA, RemovableMedia, 4);
UEFI_OFFSET(EFI_BLOCK_IO_MEDIA, WriteCaching, 8);
UEFI_OFFSET(EFI_BLOCK_IO_MEDIA, BlockSize, 12);
UEFI_OFFSET(EFI_BLOCK_IO_MEDIA, IoAlign, 16);
UEFI_OFFSET(EFI_BLOCK_IO_MEDIA, LastBlock, 24);
UEFI_OFFSET(EFI_BLOCK_IO_MEDIA, LowestAlignedLba, 32);
UEFI_OFFSET(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock, 40);
UEFI_OFFSET(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity, 44);

typedef EFI_STATUS(EFIAPI *EFI_BLOCK_RESET)(IN EFI_BLOCK_IO_PROTOCOL *This, IN BOOLEAN ExtendedVerification);
// BufferSize is in bytes and has to be a multiple of Media->BlockSize, while Lba counts blocks.
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_READ)(IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                           IN UINTN BufferSize, OUT VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_WRITE)(IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                            IN UINTN BufferSize, IN VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_FLUSH)(IN EFI_BLOCK_IO_PROTOCOL *This);

struct _EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
UEFI_LAYOUT(EFI_BLOCK_IO_PROTOCOL, 48);
UEFI_OFFSET(EFI_BLOCK_IO_PROTOCOL, Media, 8);
UEFI_OFFSET(EFI_BLOCK_IO_PROTOCOL, FlushBlocks, 40);
