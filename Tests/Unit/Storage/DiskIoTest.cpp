// Disk I/O: byte-granular reads and writes over block I/O, heads and tails that are not whole blocks, buffers the
// device would not take.
#include "StorageFixture.h"

namespace {

// Moves arbitrary byte ranges through EFI_DISK_IO_PROTOCOL and compares the outcome with plain
// memory copies. The block protocol on the same handle supplies the media ID that the disk calls
// need. Reads are compared with the backing bytes directly, while writes are mirrored into a
// shadow copy that the whole disk must match after each one.
class DiskIoTest : public StorageFixture {};

TEST_F(DiskIoTest, ReadsAnyByteRange) {
  constexpr UINTN Size = 12 * 512;
  // IoAlign 16: every misaligned destination has to go through the driver's own buffer.
  EFI_HANDLE Disk = AddDisk(Pattern(Size, 5), FALSE, 16);
  auto *DiskIo = Protocol<EFI_DISK_IO_PROTOCOL>(Disk, &gEfiDiskIoProtocolGuid);
  ASSERT_NE(DiskIo, nullptr);
  UINT32 MediaId = Protocol<EFI_BLOCK_IO_PROTOCOL>(Disk, &gEfiBlockIoProtocolGuid)->Media->MediaId;
  const std::vector<UINT8> &Bytes = Disks.back()->Bytes;
  // {3, 5 * 512} covers bytes 3 to 2562: a 509-byte head in block 0, blocks 1 to 4 whole and a
  // 3-byte tail in block 5. A length of 0 is accepted even at Offset == Size, one past the last
  // byte.
  struct CASE {
    UINT64 Offset;
    UINTN Length;
    UINTN Misalign;
  } Cases[] = {
      {0, 512, 0},         {0, 1, 0},           {1, 1, 0},           {511, 2, 0},       {100, 1000, 0},
      {512, 4 * 512, 0},   {512, 4 * 512, 3},   {3, 5 * 512, 0},     {3, 5 * 512, 7},   {Size - 1, 1, 0},
      {Size - 700, 700, 1}, {0, Size, 0},       {0, Size, 5},        {1000, 0, 0},      {Size, 0, 0},
  };
  // The alignment makes Misalign 0 acceptable to the device itself. The 32 spare bytes keep the
  // guard byte after the data inside the array, even for the whole disk shifted by 5.
  alignas(16) static UINT8 Buffer[Size + 32];
  for (const CASE &Case : Cases) {
    std::memset(Buffer, 0xEE, sizeof(Buffer));
    ASSERT_EQ(DiskIo->ReadDisk(DiskIo, MediaId, Case.Offset, Case.Length, Buffer + Case.Misalign), EFI_SUCCESS)
        << Case.Offset << "+" << Case.Length;
    EXPECT_EQ(std::memcmp(Buffer + Case.Misalign, Bytes.data() + Case.Offset, Case.Length), 0)
        << Case.Offset << "+" << Case.Length << " misaligned by " << Case.Misalign;
    // Nothing around the destination is touched.
    EXPECT_EQ(Buffer[Case.Misalign + Case.Length], 0xEE) << Case.Offset << "+" << Case.Length;
    if (Case.Misalign > 0) {
      EXPECT_EQ(Buffer[Case.Misalign - 1], 0xEE) << Case.Offset << "+" << Case.Length;
    }
  }
  // An empty read may start at the end of the disk but not beyond it, hence the refusal of {Size +
  // 1, 0}. For ~0 the end wraps: ~0 + 2 is 1, which would look in range if only the sum were
  // compared.
  struct BAD {
    UINT64 Offset;
    UINTN Length;
    INT32 MediaDelta;
    EFI_STATUS Expected;
  } Bad[] = {
      {Size - 1, 2, 0, EFI_INVALID_PARAMETER},
      {Size + 1, 0, 0, EFI_INVALID_PARAMETER},
      {~0ull, 2, 0, EFI_INVALID_PARAMETER},
      {0, 1, 1, EFI_MEDIA_CHANGED},
  };
  for (const BAD &Case : Bad) {
    EXPECT_EQ(DiskIo->ReadDisk(DiskIo, MediaId + Case.MediaDelta, Case.Offset, Case.Length, Buffer), Case.Expected)
        << Case.Offset << "+" << Case.Length;
  }
  EXPECT_EQ(DiskIo->WriteDisk(DiskIo, MediaId, 0, 1, Buffer), EFI_WRITE_PROTECTED);
}

TEST_F(DiskIoTest, PartialWritesKeepTheRestOfTheirBlocks) {
  constexpr UINTN Size = 8 * 512;
  EFI_HANDLE Disk = AddDisk(Pattern(Size, 7), TRUE, 8);
  auto *DiskIo = Protocol<EFI_DISK_IO_PROTOCOL>(Disk, &gEfiDiskIoProtocolGuid);
  UINT32 MediaId = Protocol<EFI_BLOCK_IO_PROTOCOL>(Disk, &gEfiBlockIoProtocolGuid)->Media->MediaId;
  // A copy, so the expected contents change only through the memcpy in the loop and add up over
  // the cases.
  std::vector<UINT8> Expected = Disks.back()->Bytes;
  // {1500, 1500} covers bytes 1500 to 2999: the last 36 bytes of block 2, blocks 3 and 4 whole and
  // the first 440 bytes of block 5. {1024, 512} is exactly one block, with nothing to preserve
  // around it.
  struct CASE {
    UINT64 Offset;
    UINTN Length;
  } Cases[] = {{5, 3}, {500, 30}, {1024, 512}, {1500, 1500}, {Size - 9, 9}};
  UINT8 Seed = 0x40;
  for (const CASE &Case : Cases) {
    std::vector<UINT8> Data = Pattern(Case.Length + 1, Seed++);
    // One byte in: a destination the device's alignment does not allow.
    ASSERT_EQ(DiskIo->WriteDisk(DiskIo, MediaId, Case.Offset, Case.Length, Data.data() + 1), EFI_SUCCESS);
    std::memcpy(Expected.data() + Case.Offset, Data.data() + 1, Case.Length);
    // Comparing the whole disk also catches damage to neighbouring bytes and to what earlier cases
    // wrote.
    EXPECT_EQ(Disks.back()->Bytes, Expected) << Case.Offset << "+" << Case.Length;
  }
  EXPECT_EQ(DiskIo->WriteDisk(DiskIo, MediaId, Size - 1, 2, Expected.data()), EFI_INVALID_PARAMETER);
  // The one byte of the refused write that would have fitted must not reach the disk either.
  EXPECT_EQ(Disks.back()->Bytes, Expected);
}

} // namespace
