// Block devices: the checks every ReadBlocks goes through, media changes and the device path.
#include "StorageFixture.h"

namespace {

// Drives block devices over in-memory disks through the EFI_BLOCK_IO_PROTOCOL found on their
// handles. A test adds a disk with the fixture, fetches the protocol from the returned handle and
// compares what the calls transfer with Disks.back()->Bytes, the backing bytes of the disk added
// last. Media IDs are taken from the live Media structure, because a media change gives the device
// a new one. The last test hands its backings straight to StorageBlockDeviceCreate, since they are
// expected to be refused.
class BlockIoTest : public StorageFixture {};

TEST_F(BlockIoTest, ReadBlocksChecksEveryTransfer) {
  constexpr UINT64 Blocks = 16;
  EFI_HANDLE Disk = AddDisk(Pattern(Blocks * 512, 3), FALSE, 8);
  auto *BlockIo = Protocol<EFI_BLOCK_IO_PROTOCOL>(Disk, &gEfiBlockIoProtocolGuid);
  ASSERT_NE(BlockIo, nullptr);
  EXPECT_EQ(BlockIo->Revision, EFI_BLOCK_IO_PROTOCOL_REVISION3);
  EXPECT_EQ(BlockIo->Media->BlockSize, 512u);
  EXPECT_EQ(BlockIo->Media->LastBlock, Blocks - 1);
  EXPECT_EQ(BlockIo->Media->IoAlign, 8u);
  EXPECT_TRUE(BlockIo->Media->MediaPresent);
  EXPECT_TRUE(BlockIo->Media->ReadOnly);
  EXPECT_FALSE(BlockIo->Media->LogicalPartition);

  // Aligned to 16, which satisfies the device's IoAlign of 8, so a Misalign of 4 is the one thing
  // wrong in that case. The largest accepted read is 16 * 512 = 8192 bytes, and 20 blocks leave
  // room beyond it.
  alignas(16) static UINT8 Buffer[20 * 512 + 16];
  struct CASE {
    const char *What;
    // Added to the current media ID, so 1 names a medium that is not in the device.
    INT32 MediaIdDelta;
    // For ~0 a range check that first adds the one block wraps to 0 and would take the read as in
    // range; the refusal proves that the driver does not rely on that sum.
    EFI_LBA Lba;
    UINTN Size;
    UINTN Misalign;
    EFI_STATUS Expected;
  } Cases[] = {
      {"one block", 0, 0, 512, 0, EFI_SUCCESS},
      {"the last block", 0, Blocks - 1, 512, 0, EFI_SUCCESS},
      {"the whole disk", 0, 0, Blocks * 512, 0, EFI_SUCCESS},
      {"nothing", 0, 3, 0, 0, EFI_SUCCESS},
      {"part of a block", 0, 0, 100, 0, EFI_BAD_BUFFER_SIZE},
      {"a block and a bit", 0, 0, 513, 0, EFI_BAD_BUFFER_SIZE},
      {"past the end", 0, Blocks, 512, 0, EFI_INVALID_PARAMETER},
      {"across the end", 0, Blocks - 1, 1024, 0, EFI_INVALID_PARAMETER},
      {"a huge LBA", 0, ~0ull, 512, 0, EFI_INVALID_PARAMETER},
      {"a misaligned buffer", 0, 0, 512, 4, EFI_INVALID_PARAMETER},
      {"another medium", 1, 0, 512, 0, EFI_MEDIA_CHANGED},
  };
  for (const CASE &Case : Cases) {
    // Refilled for each case, so data left by an earlier successful read cannot pass for this
    // one's.
    std::memset(Buffer, 0xEE, sizeof(Buffer));
    EFI_STATUS Status = BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId + Case.MediaIdDelta, Case.Lba, Case.Size,
                                            Buffer + Case.Misalign);
    EXPECT_EQ(Status, Case.Expected) << Case.What;
    if (Status == EFI_SUCCESS && Case.Size > 0) {
      EXPECT_EQ(std::memcmp(Buffer, Disks.back()->Bytes.data() + Case.Lba * 512, Case.Size), 0) << Case.What;
    }
    if (EFI_ERROR(Status)) {
      // The fill value has to survive at the destination itself, so the parameters must be checked
      // before copying starts.
      EXPECT_EQ(Buffer[Case.Misalign], 0xEE) << Case.What << ": a refused read wrote";
    }
  }
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, 512, nullptr), EFI_INVALID_PARAMETER);
  // The disk was added as not writable, so a write that is valid in size, range and alignment is
  // still refused.
  EXPECT_EQ(BlockIo->WriteBlocks(BlockIo, BlockIo->Media->MediaId, 0, 512, Buffer), EFI_WRITE_PROTECTED);
  EXPECT_EQ(BlockIo->FlushBlocks(BlockIo), EFI_SUCCESS);
}

TEST_F(BlockIoTest, MediaChangesAreReported) {
  EFI_HANDLE Disk = AddDisk(Pattern(8 * 512, 1));
  auto *BlockIo = Protocol<EFI_BLOCK_IO_PROTOCOL>(Disk, &gEfiBlockIoProtocolGuid);
  UINT32 Old = BlockIo->Media->MediaId;
  UINT8 Buffer[512];
  ASSERT_EQ(StorageBlockDeviceChangeMedia(Disk, FALSE), EFI_SUCCESS);
  // The ID passed is the one the Media structure shows now, so the missing medium alone accounts
  // for the status.
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, 512, Buffer), EFI_NO_MEDIA);
  ASSERT_EQ(StorageBlockDeviceChangeMedia(Disk, TRUE), EFI_SUCCESS);
  // The ID must differ after reinsertion; otherwise a caller still holding Old would read the new
  // medium as if it were the one it knew.
  EXPECT_NE(BlockIo->Media->MediaId, Old);
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, Old, 0, 512, Buffer), EFI_MEDIA_CHANGED);
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, 512, Buffer), EFI_SUCCESS);
}

TEST_F(BlockIoTest, WritableDevicesWrite) {
  EFI_HANDLE Disk = AddDisk(std::vector<UINT8>(8 * 512), TRUE);
  auto *BlockIo = Protocol<EFI_BLOCK_IO_PROTOCOL>(Disk, &gEfiBlockIoProtocolGuid);
  EXPECT_FALSE(BlockIo->Media->ReadOnly);
  std::vector<UINT8> Data = Pattern(1024, 9);
  // Blocks 6 and 7 are the last two of the eight, so this write ends exactly at the end of the
  // disk. The same 1024 bytes from block 7 would need a block 8 and are refused below.
  EXPECT_EQ(BlockIo->WriteBlocks(BlockIo, BlockIo->Media->MediaId, 6, 1024, Data.data()), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Disks.back()->Bytes.data() + 6 * 512, Data.data(), 1024), 0);
  EXPECT_EQ(BlockIo->WriteBlocks(BlockIo, BlockIo->Media->MediaId, 7, 1024, Data.data()), EFI_INVALID_PARAMETER);
}

TEST_F(BlockIoTest, EachDeviceHasItsOwnVendorPath) {
  EFI_HANDLE First = AddDisk(Pattern(4 * 512, 0));
  EFI_HANDLE Second = AddDisk(Pattern(4 * 512, 0));
  // The two paths differ only in the byte at offset 20, 0 for the first device and 1 for the
  // second, so disks with equal contents still get distinct paths. The first device made in this
  // test must be number 0, whatever earlier tests created.
  const UINT8 Expected[2][28] = {
      {0x01, 0x04, 0x18, 0x00, 0x10, 0x5e, 0x3c, 0x7a, 0xb4, 0x92, 0x61, 0x4f, 0x8d, 0x2e,
       0x61, 0xb0, 0xc4, 0xa5, 0xd3, 0xf7, 0x00, 0x00, 0x00, 0x00, 0x7f, 0xff, 0x04, 0x00},
      {0x01, 0x04, 0x18, 0x00, 0x10, 0x5e, 0x3c, 0x7a, 0xb4, 0x92, 0x61, 0x4f, 0x8d, 0x2e,
       0x61, 0xb0, 0xc4, 0xa5, 0xd3, 0xf7, 0x01, 0x00, 0x00, 0x00, 0x7f, 0xff, 0x04, 0x00}};
  EFI_HANDLE Handles[2] = {First, Second};
  for (int Index = 0; Index < 2; Index++) {
    auto *Path = Protocol<UINT8>(Handles[Index], &gEfiDevicePathProtocolGuid);
    ASSERT_NE(Path, nullptr);
    EXPECT_EQ(std::memcmp(Path, Expected[Index], sizeof(Expected[Index])), 0) << "device " << Index;
  }
}

TEST_F(BlockIoTest, BadBackingsAreRefused) {
  // One defect each: Empty has no blocks at all, and Odd has a whole block but asks for an
  // alignment of 12, which is not a power of two.
  MEMORY_DISK Empty(std::vector<UINT8>{});
  MEMORY_DISK Odd(std::vector<UINT8>(512), FALSE, 12);
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(StorageBlockDeviceCreate(&Empty.Backing, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StorageBlockDeviceCreate(&Odd.Backing, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StorageBlockDeviceCreate(nullptr, &Handle), EFI_INVALID_PARAMETER);
  // FirmwareImage did not come from StorageBlockDeviceCreate, so destroying it has to be refused.
  EXPECT_EQ(StorageBlockDeviceDestroy(FirmwareImage), EFI_INVALID_PARAMETER);
}

} // namespace
