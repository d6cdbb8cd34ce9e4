// The partition driver: GPT and MBR children, their HardDrive nodes and limits, and the tables it refuses.
#include "StorageFixture.h"

namespace {

// Builds packed disk images in memory, damages them where a test needs it, and hands them to
// AddDisk, after which the partition children can be looked up at once. HardDriveOf reads back
// what a child's device path says about its partition. The Rewrite helpers change a GPT and can
// redo its checksums, so that a refusal comes from the changed field and not from a stale CRC.
// Loops that add several disks destroy each one themselves and drop it from Devices.
class PartitionTest : public StorageFixture {
protected:
  // The two differ in length, content seed and GUID, so a child that was given the other entry's
  // values fails a comparison. Only the second asks for extra blocks behind its content.
  std::vector<VOLUME_PACK_PARTITION> TwoPartitions() {
    std::vector<VOLUME_PACK_PARTITION> Partitions(2);
    Partitions[0].Content = Pattern(8 * 512, 0x11);
    Partitions[0].UniqueGuid = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
    Partitions[1].Content = Pattern(3 * 512, 0x22);
    Partitions[1].ExtraBlocks = 2;
    Partitions[1].UniqueGuid = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                                0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0};
    return Partitions;
  }

  // The HardDrive node a child's device path ends with, after the disk's own path.
  HARDDRIVE_DEVICE_PATH HardDriveOf(EFI_HANDLE Disk, EFI_HANDLE Child) {
    auto *DiskPath = Protocol<EFI_DEVICE_PATH_PROTOCOL>(Disk, &gEfiDevicePathProtocolGuid);
    auto *ChildPath = Protocol<UINT8>(Child, &gEfiDevicePathProtocolGuid);
    // The disk's end node is left out of the size, because in the child's path the HardDrive node
    // stands in its place.
    UINTN DiskSize = GetDevicePathSize(DiskPath) - END_DEVICE_PATH_LENGTH;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which this function's
    // return type does not allow.
    EXPECT_EQ(std::memcmp(ChildPath, DiskPath, DiskSize), 0);
    HARDDRIVE_DEVICE_PATH Node;
    std::memcpy(&Node, ChildPath + DiskSize, sizeof(Node));
    const UINT8 End[4] = {0x7F, 0xFF, 0x04, 0x00};
    EXPECT_EQ(std::memcmp(ChildPath + DiskSize + sizeof(Node), End, 4), 0);
    return Node;
  }

  // A GPT disk of TwoPartitions with one change made to it, the header CRCs redone when asked.
  static void RewriteHeader(std::vector<UINT8> &Disk, EFI_LBA Lba, void (*Change)(EFI_PARTITION_TABLE_HEADER &),
                            BOOLEAN FixCrc) {
    EFI_PARTITION_TABLE_HEADER Header = {};
    // Copies the on-disk header size and not sizeof, since the compiler may pad the end of the
    // struct and those bytes belong to the rest of the block.
    std::memcpy(&Header, Disk.data() + Lba * 512, EFI_PARTITION_TABLE_HEADER_SIZE);
    Change(Header);
    if (FixCrc) {
      // The checksum is defined over the header with its own field zero, so the zeroed header goes
      // to the disk first, is summed there, and is written again below with the result. The sum
      // covers HeaderSize bytes as Change left it, so that size must stay inside the image.
      Header.Header.CRC32 = 0;
      std::memcpy(Disk.data() + Lba * 512, &Header, EFI_PARTITION_TABLE_HEADER_SIZE);
      Header.Header.CRC32 = VolumePackCrc32(Disk.data() + Lba * 512, Header.Header.HeaderSize);
    }
    std::memcpy(Disk.data() + Lba * 512, &Header, EFI_PARTITION_TABLE_HEADER_SIZE);
  }

  // Changes the second entry of both entry arrays of a TwoPartitions GPT disk and redoes both headers' array
  // CRCs, so that the change is all that is wrong.
  template <typename CHANGE> static void RewriteSecondEntry(std::vector<UINT8> &Disk, CHANGE Change) {
    // The primary array starts at block 2. The backup is 128 entries of 128 bytes, 32 blocks, in
    // front of the header in the last block, so it starts 33 blocks from the end. The second entry
    // is 128 bytes into either.
    for (size_t Array : {size_t(2 * 512), Disk.size() - 33 * 512}) {
      EFI_PARTITION_ENTRY Entry;
      std::memcpy(&Entry, Disk.data() + Array + 128, sizeof(Entry));
      Change(Entry);
      std::memcpy(Disk.data() + Array + 128, &Entry, sizeof(Entry));
    }
    // Static because RewriteHeader takes a plain function pointer: the lambda below may not
    // capture, but it can read a static.
    static UINT32 Wanted;
    Wanted = VolumePackCrc32(Disk.data() + 2 * 512, 128 * 128);
    for (EFI_LBA Lba : {EFI_LBA(1), EFI_LBA(Disk.size() / 512 - 1)}) {
      // The array CRC is itself a header field, so the header's own CRC has to be redone after it
      // is stored.
      RewriteHeader(Disk, Lba, [](EFI_PARTITION_TABLE_HEADER &H) { H.PartitionEntryArrayCRC32 = Wanted; }, TRUE);
    }
  }
};

TEST_F(PartitionTest, GptPartitionsBecomeChildren) {
  std::vector<VOLUME_PACK_PARTITION> Partitions = TwoPartitions();
  EFI_HANDLE Disk = AddDisk(PackDisk(VolumePackGpt, Partitions));
  std::vector<EFI_HANDLE> Children = ChildrenOf(Disk);
  ASSERT_EQ(Children.size(), 2u);
  for (size_t Index = 0; Index < 2; Index++) {
    HARDDRIVE_DEVICE_PATH Node = HardDriveOf(Disk, Children[Index]);
    // Type 4 (media), subtype 1 (hard drive), length 42.
    const UINT8 Header[4] = {0x04, 0x01, 0x2A, 0x00};
    EXPECT_EQ(std::memcmp(&Node, Header, 4), 0);
    EXPECT_EQ(Node.PartitionNumber, Index + 1);
    EXPECT_EQ(Node.PartitionStart, VolumePackPartitionStart(Partitions, Index));
    EXPECT_EQ(Node.PartitionSize, VolumePackPartitionBlocks(Partitions[Index]));
    EXPECT_EQ(std::memcmp(Node.Signature, Partitions[Index].UniqueGuid.data(), 16), 0);
    EXPECT_EQ(Node.MBRType, MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
    EXPECT_EQ(Node.SignatureType, SIGNATURE_TYPE_GUID);

    auto *BlockIo = Protocol<EFI_BLOCK_IO_PROTOCOL>(Children[Index], &gEfiBlockIoProtocolGuid);
    ASSERT_NE(BlockIo, nullptr);
    EXPECT_TRUE(BlockIo->Media->LogicalPartition);
    EXPECT_EQ(BlockIo->Media->LastBlock, Node.PartitionSize - 1);
    std::vector<UINT8> Buffer(Node.PartitionSize * 512);
    ASSERT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, Buffer.size(), Buffer.data()), EFI_SUCCESS);
    // Block 0 of the child must be block PartitionStart of the disk; the comparison with the
    // backing bytes proves the offset is added.
    EXPECT_EQ(std::memcmp(Buffer.data(), Disks.back()->Bytes.data() + Node.PartitionStart * 512, Buffer.size()), 0);
    // Reads stop at the partition's end, not at the disk's.
    EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, Node.PartitionSize, 512, Buffer.data()),
              EFI_INVALID_PARAMETER);
    // This one starts inside and runs out: in a partition of 8 blocks it asks for blocks 7 and 8,
    // and 7 is the last.
    EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, Node.PartitionSize - 1, 1024, Buffer.data()),
              EFI_INVALID_PARAMETER);
    // Every partition has disk I/O of its own.
    EXPECT_NE(Protocol<EFI_DISK_IO_PROTOCOL>(Children[Index], &gEfiDiskIoProtocolGuid), nullptr);
  }
}

// Each case spoils the primary table alone, so both children must come from the copy at the end of
// the disk. The checks on content go through the second child, whose start would be wrong if the
// entries were misread.
TEST_F(PartitionTest, ADamagedPrimaryGptFallsBackToTheBackup) {
  struct CASE {
    const char *What;
    void (*Damage)(std::vector<UINT8> &Disk);
  } Cases[] = {
      {"header checksum", [](std::vector<UINT8> &Disk) { Disk[512 + 20] ^= 0xFF; }},
      {"entry array", [](std::vector<UINT8> &Disk) { Disk[2 * 512 + 40] ^= 0x01; }},
      {"signature", [](std::vector<UINT8> &Disk) { Disk[512] = 'X'; }},
      {"header zeroed", [](std::vector<UINT8> &Disk) { std::memset(Disk.data() + 512, 0, 512); }},
      {"entry size, checksum redone",
       [](std::vector<UINT8> &Disk) {
         // With the checksum redone the header looks intact, so it is the entry size of 64, below
         // the 128 bytes GPT allows as a minimum, that has to be noticed.
         RewriteHeader(Disk, 1, [](EFI_PARTITION_TABLE_HEADER &Header) { Header.SizeOfPartitionEntry = 64; }, TRUE);
       }},
  };
  for (const CASE &Case : Cases) {
    std::vector<VOLUME_PACK_PARTITION> Partitions = TwoPartitions();
    std::vector<UINT8> Image = PackDisk(VolumePackGpt, Partitions);
    Case.Damage(Image);
    EFI_HANDLE Disk = AddDisk(Image);
    std::vector<EFI_HANDLE> Children = ChildrenOf(Disk);
    ASSERT_EQ(Children.size(), 2u) << Case.What;
    EXPECT_EQ(HardDriveOf(Disk, Children[1]).PartitionStart, VolumePackPartitionStart(Partitions, 1)) << Case.What;
    // Destroyed here so that each round has one disk. The handle must leave Devices too, or
    // TearDown would destroy it a second time.
    EXPECT_EQ(StorageBlockDeviceDestroy(Disk), EFI_SUCCESS);
    Devices.pop_back();
  }
}

// GPT damage is done to both copies, as one good copy would bring the children back. The last case
// leaves the GPT whole and breaks only the 55 AA mark of block 0, which is enough to have the disk
// taken as unpartitioned.
TEST_F(PartitionTest, BadTablesGiveNoChildren) {
  struct CASE {
    const char *What;
    void (*Damage)(std::vector<UINT8> &Disk);
  } Cases[] = {
      {"both GPT headers damaged",
       [](std::vector<UINT8> &Disk) {
         // Byte 20 lies in the reserved field just behind the stored CRC. It is covered by the
         // sum, so flipping it makes the two disagree.
         Disk[512 + 20] ^= 0xFF;
         Disk[Disk.size() - 512 + 20] ^= 0xFF;
       }},
      {"both entry arrays damaged",
       [](std::vector<UINT8> &Disk) {
         Disk[2 * 512] ^= 0x01;
         Disk[Disk.size() - 33 * 512] ^= 0x01;
       }},
      {"a partition past the usable area",
       [](std::vector<UINT8> &Disk) {
         RewriteSecondEntry(Disk, [&](EFI_PARTITION_ENTRY &Entry) { Entry.EndingLBA = Disk.size() / 512 + 10; });
       }},
      {"overlapping partitions",
       [](std::vector<UINT8> &Disk) {
         // One block back is an overlap as long as the packer puts the second partition directly
         // behind the first; with a gap between them this case would test something else.
         RewriteSecondEntry(Disk, [](EFI_PARTITION_ENTRY &Entry) { Entry.StartingLBA -= 1; });
       }},
      {"an entry count past any array",
       [](std::vector<UINT8> &Disk) {
         for (EFI_LBA Lba : {EFI_LBA(1), EFI_LBA(Disk.size() / 512 - 1)}) {
           // Multiplied by 128 bytes per entry this count does not fit 32 bits: the product would
           // wrap to 0xFFFFFF80.
           RewriteHeader(Disk, Lba, [](EFI_PARTITION_TABLE_HEADER &H) { H.NumberOfPartitionEntries = 0xFFFFFFFF; },
                         TRUE);
         }
       }},
      {"an entry array off the disk",
       [](std::vector<UINT8> &Disk) {
         for (EFI_LBA Lba : {EFI_LBA(1), EFI_LBA(Disk.size() / 512 - 1)}) {
           // A start of 2^64 - 4 plus 32 blocks of entries wraps to 28, which would pass a check
           // that only looks at the sum.
           RewriteHeader(Disk, Lba, [](EFI_PARTITION_TABLE_HEADER &H) { H.PartitionEntryLBA = ~0ull - 3; }, TRUE);
         }
       }},
      {"a header size beyond the block",
       [](std::vector<UINT8> &Disk) {
         for (EFI_LBA Lba : {EFI_LBA(1), EFI_LBA(Disk.size() / 512 - 1)}) {
           // The CRC is left alone: summing 4096 bytes from the last block would read 3584 bytes
           // past the end of the image.
           RewriteHeader(Disk, Lba, [](EFI_PARTITION_TABLE_HEADER &H) { H.Header.HeaderSize = 4096; }, FALSE);
         }
       }},
      {"a usable area past the disk",
       [](std::vector<UINT8> &Disk) {
         for (EFI_LBA Lba : {EFI_LBA(1), EFI_LBA(Disk.size() / 512 - 1)}) {
           RewriteHeader(Disk, Lba, [](EFI_PARTITION_TABLE_HEADER &H) { H.LastUsableLBA = ~0ull; }, TRUE);
         }
       }},
      {"no boot signature", [](std::vector<UINT8> &Disk) { Disk[510] = 0; }},
  };
  for (const CASE &Case : Cases) {
    std::vector<UINT8> Image = PackDisk(VolumePackGpt, TwoPartitions());
    Case.Damage(Image);
    EFI_HANDLE Disk = AddDisk(Image);
    EXPECT_EQ(ChildrenOf(Disk).size(), 0u) << Case.What;
    // The disk stays usable as a disk.
    EXPECT_NE(Protocol<EFI_DISK_IO_PROTOCOL>(Disk, &gEfiDiskIoProtocolGuid), nullptr) << Case.What;
    EXPECT_EQ(StorageBlockDeviceDestroy(Disk), EFI_SUCCESS);
    Devices.pop_back();
  }
}

TEST_F(PartitionTest, MbrPrimaryPartitionsBecomeChildren) {
  std::vector<VOLUME_PACK_PARTITION> Partitions(3);
  Partitions[0].Content = Pattern(4 * 512, 1);
  Partitions[1].Content = Pattern(2 * 512, 2);
  Partitions[1].MbrType = 0x05; // an extended container: no child of its own
  Partitions[2].Content = Pattern(6 * 512, 3);
  Partitions[2].MbrType = 0x83;
  EFI_HANDLE Disk = AddDisk(PackDisk(VolumePackMbr, Partitions, 0xCAFEF00D));
  std::vector<EFI_HANDLE> Children = ChildrenOf(Disk);
  ASSERT_EQ(Children.size(), 2u);
  // A child keeps the number of its table slot, so skipping the extended container in slot 2
  // leaves 1 and 3, not 1 and 2. Sources holds the matching indexes into Partitions.
  const UINT32 Numbers[2] = {1, 3};
  const size_t Sources[2] = {0, 2};
  for (size_t Index = 0; Index < 2; Index++) {
    HARDDRIVE_DEVICE_PATH Node = HardDriveOf(Disk, Children[Index]);
    EXPECT_EQ(Node.PartitionNumber, Numbers[Index]);
    EXPECT_EQ(Node.PartitionStart, VolumePackPartitionStart(Partitions, Sources[Index]));
    EXPECT_EQ(Node.PartitionSize, VolumePackPartitionBlocks(Partitions[Sources[Index]]));
    // The 32-bit disk signature in little-endian order; the twelve bytes not listed are zero and
    // are compared as well.
    const UINT8 Signature[16] = {0x0D, 0xF0, 0xFE, 0xCA};
    EXPECT_EQ(std::memcmp(Node.Signature, Signature, 16), 0);
    EXPECT_EQ(Node.MBRType, MBR_TYPE_PCAT);
    EXPECT_EQ(Node.SignatureType, SIGNATURE_TYPE_MBR);
  }
}

// The first entry is left valid in every case, so a count of 0 shows that one bad entry makes the
// driver refuse the whole table.
TEST_F(PartitionTest, BadMbrTablesGiveNoChildren) {
  struct CASE {
    const char *What;
    UINT32 Start;
    // For the size that wraps, 2048 + 0xFFFFFFFF is 2047 in 32 bits, an end that seems to lie on
    // the disk.
    UINT32 Size;
  } Cases[] = {
      {"a partition past the end", 2048, 100000},
      {"a size that wraps", 2048, 0xFFFFFFFF},
      {"a partition over block 0", 0, 4},
      {"overlapping the first", 2050, 4},
  };
  for (const CASE &Case : Cases) {
    std::vector<VOLUME_PACK_PARTITION> Partitions(2);
    Partitions[0].Content = Pattern(8 * 512, 1);
    Partitions[1].Content = Pattern(8 * 512, 2);
    std::vector<UINT8> Image = PackDisk(VolumePackMbr, Partitions);
    MASTER_BOOT_RECORD Mbr;
    std::memcpy(&Mbr, Image.data(), sizeof(Mbr));
    for (int Byte = 0; Byte < 4; Byte++) {
      // MBR fields are little-endian byte arrays: 100000 is 0x000186A0 and is stored as A0 86 01
      // 00.
      Mbr.Partition[1].StartingLBA[Byte] = static_cast<UINT8>(Case.Start >> (8 * Byte));
      Mbr.Partition[1].SizeInLBA[Byte] = static_cast<UINT8>(Case.Size >> (8 * Byte));
    }
    std::memcpy(Image.data(), &Mbr, sizeof(Mbr));
    EFI_HANDLE Disk = AddDisk(Image);
    EXPECT_EQ(ChildrenOf(Disk).size(), 0u) << Case.What;
    EXPECT_EQ(StorageBlockDeviceDestroy(Disk), EFI_SUCCESS);
    Devices.pop_back();
  }
}

TEST_F(PartitionTest, DisconnectingTheDiskRemovesItsChildren) {
  EFI_HANDLE Disk = AddDisk(PackDisk(VolumePackGpt, TwoPartitions()));
  ASSERT_EQ(ChildrenOf(Disk).size(), 2u);
  // Counts the disk as well as its two children. The disk's block I/O does not come from the
  // drivers, so only two handles may go.
  size_t BlockDevices = HandlesWith(&gEfiBlockIoProtocolGuid).size();
  EXPECT_EQ(Bs->DisconnectController(Disk, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(HandlesWith(&gEfiBlockIoProtocolGuid).size(), BlockDevices - 2);
  EXPECT_EQ(Protocol<EFI_DISK_IO_PROTOCOL>(Disk, &gEfiDiskIoProtocolGuid), nullptr);
  // And connecting it again brings them back.
  EXPECT_EQ(Bs->ConnectController(Disk, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(ChildrenOf(Disk).size(), 2u);
}

} // namespace
