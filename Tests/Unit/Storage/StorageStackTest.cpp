// The whole stack through the driver model: a disk, its partitions, disk I/O on each, and a file system on the
// partition that holds one of our volume images; taken down again without a buffer left behind.
#include "StorageFixture.h"

namespace {

class StorageStackTest : public StorageFixture {
protected:
  // Partition 1: raw bytes (no volume); partition 2: a volume with the kernel in it.
  std::vector<UINT8> MakeDisk(VOLUME_PACK_TABLE Table) {
    std::vector<VOLUME_PACK_PARTITION> Partitions(2);
    Partitions[0].Content = Pattern(16 * 512, 4);
    Partitions[1].Content = PackVolume({{"EFI\\Linux\\Image", Kernel, false}}, u"Root");
    Partitions[1].ExtraBlocks = 7;
    return PackDisk(Table, Partitions);
  }

  std::vector<UINT8> ReadFile(EFI_HANDLE Handle, const CHAR16 *Path) {
    auto *FileSystem = Protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Handle, &gEfiSimpleFileSystemProtocolGuid);
    EFI_FILE_PROTOCOL *Root = nullptr;
    EFI_FILE_PROTOCOL *File = nullptr;
    std::vector<UINT8> Data;
    if (FileSystem == nullptr || FileSystem->OpenVolume(FileSystem, &Root) != EFI_SUCCESS) {
      ADD_FAILURE() << "no file system";
      return Data;
    }
    EXPECT_EQ(Root->Open(Root, &File, const_cast<CHAR16 *>(Path), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    if (File != nullptr) {
      Data.resize(Kernel.size() + 10);
      UINTN Size = Data.size();
      EXPECT_EQ(File->Read(File, &Size, Data.data()), EFI_SUCCESS);
      Data.resize(Size);
      File->Close(File);
    }
    Root->Close(Root);
    return Data;
  }

  std::vector<UINT8> Kernel = Pattern(300000, 0x5A);
};

TEST_F(StorageStackTest, AFileSystemAppearsOnThePartitionWithAVolume) {
  for (VOLUME_PACK_TABLE Table : {VolumePackGpt, VolumePackMbr}) {
    EFI_HANDLE Disk = AddDisk(MakeDisk(Table));
    std::vector<EFI_HANDLE> FileSystems = HandlesWith(&gEfiSimpleFileSystemProtocolGuid);
    ASSERT_EQ(FileSystems.size(), 1u) << Table;
    std::vector<EFI_HANDLE> Children = ChildrenOf(Disk);
    ASSERT_EQ(Children.size(), 2u);
    EXPECT_EQ(FileSystems[0], Children[1]);
    // The file system's handle is the partition's: the disk's path and the HardDrive node of partition 2.
    auto *Path = Protocol<EFI_DEVICE_PATH_PROTOCOL>(FileSystems[0], &gEfiDevicePathProtocolGuid);
    auto *DiskPath = Protocol<EFI_DEVICE_PATH_PROTOCOL>(Disk, &gEfiDevicePathProtocolGuid);
    UINTN DiskSize = GetDevicePathSize(DiskPath) - END_DEVICE_PATH_LENGTH;
    ASSERT_EQ(GetDevicePathSize(Path), DiskSize + sizeof(HARDDRIVE_DEVICE_PATH) + END_DEVICE_PATH_LENGTH);
    HARDDRIVE_DEVICE_PATH Node;
    std::memcpy(&Node, reinterpret_cast<UINT8 *>(Path) + DiskSize, sizeof(Node));
    EXPECT_EQ(Node.PartitionNumber, 2u);
    EXPECT_EQ(ReadFile(FileSystems[0], u"\\EFI\\Linux\\Image"), Kernel);
    EXPECT_EQ(StorageBlockDeviceDestroy(Disk), EFI_SUCCESS);
    Devices.pop_back();
    EXPECT_TRUE(HandlesWith(&gEfiSimpleFileSystemProtocolGuid).empty());
  }
}

TEST_F(StorageStackTest, ConnectingTheDiskStepByStepOrRecursively) {
  EFI_HANDLE Disk = AddDisk(MakeDisk(VolumePackGpt));
  ASSERT_EQ(Bs->DisconnectController(Disk, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(HandlesWith(&gEfiSimpleFileSystemProtocolGuid).empty());
  EXPECT_TRUE(ChildrenOf(Disk).empty());
  // Not recursive: the partitions appear, nothing on them yet.
  ASSERT_EQ(Bs->ConnectController(Disk, nullptr, nullptr, FALSE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Children = ChildrenOf(Disk);
  ASSERT_EQ(Children.size(), 2u);
  EXPECT_TRUE(HandlesWith(&gEfiSimpleFileSystemProtocolGuid).empty());
  ASSERT_EQ(Bs->ConnectController(Children[1], nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(HandlesWith(&gEfiSimpleFileSystemProtocolGuid), std::vector<EFI_HANDLE>{Children[1]});
  // The raw partition gets disk I/O but no file system.
  EXPECT_EQ(Bs->ConnectController(Children[0], nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_NE(Protocol<EFI_DISK_IO_PROTOCOL>(Children[0], &gEfiDiskIoProtocolGuid), nullptr);
  EXPECT_EQ(HandlesWith(&gEfiSimpleFileSystemProtocolGuid), std::vector<EFI_HANDLE>{Children[1]});
  EXPECT_EQ(Bs->DisconnectController(Disk, nullptr, nullptr), EFI_SUCCESS);
  // Recursive from the disk: everything again.
  ASSERT_EQ(Bs->ConnectController(Disk, nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> FileSystems = HandlesWith(&gEfiSimpleFileSystemProtocolGuid);
  ASSERT_EQ(FileSystems.size(), 1u);
  EXPECT_EQ(ReadFile(FileSystems[0], u"efi\\linux\\image"), Kernel);
}

TEST_F(StorageStackTest, StoppingReleasesFilesLeftOpen) {
  EFI_HANDLE Disk = AddDisk(MakeDisk(VolumePackGpt));
  std::vector<EFI_HANDLE> FileSystems = HandlesWith(&gEfiSimpleFileSystemProtocolGuid);
  ASSERT_EQ(FileSystems.size(), 1u);
  auto *FileSystem = Protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(FileSystems[0], &gEfiSimpleFileSystemProtocolGuid);
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(FileSystem->OpenVolume(FileSystem, &Root), EFI_SUCCESS);
  ASSERT_EQ(Root->Open(Root, &File, const_cast<CHAR16 *>(u"EFI\\Linux\\Image"), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  ASSERT_EQ(Bs->DisconnectController(Disk, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(HandlesWith(&gEfiSimpleFileSystemProtocolGuid).empty());
  // The two file records went with the volume: TearDown's leak check fails the test if they had not.
}

TEST_F(StorageStackTest, AReadAfterTheMediumIsGoneSaysSo) {
  EFI_HANDLE Disk = AddDisk(MakeDisk(VolumePackGpt));
  std::vector<EFI_HANDLE> FileSystems = HandlesWith(&gEfiSimpleFileSystemProtocolGuid);
  ASSERT_EQ(FileSystems.size(), 1u);
  auto *FileSystem = Protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(FileSystems[0], &gEfiSimpleFileSystemProtocolGuid);
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(FileSystem->OpenVolume(FileSystem, &Root), EFI_SUCCESS);
  ASSERT_EQ(Root->Open(Root, &File, const_cast<CHAR16 *>(u"EFI\\Linux\\Image"), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  std::vector<UINT8> Data(1000);
  UINTN Size = Data.size();
  ASSERT_EQ(File->Read(File, &Size, Data.data()), EFI_SUCCESS);
  ASSERT_EQ(Size, Data.size());
  ASSERT_EQ(StorageBlockDeviceChangeMedia(Disk, FALSE), EFI_SUCCESS);
  Size = Data.size();
  EXPECT_EQ(File->Read(File, &Size, Data.data()), EFI_NO_MEDIA);
  UINT64 Position = 0;
  EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, Data.size());
  // A medium back in the drive is another medium: the file is not read from it.
  ASSERT_EQ(StorageBlockDeviceChangeMedia(Disk, TRUE), EFI_SUCCESS);
  Size = Data.size();
  EXPECT_EQ(File->Read(File, &Size, Data.data()), EFI_DEVICE_ERROR);
  File->Close(File);
  Root->Close(Root);
}

TEST_F(StorageStackTest, UninstallingTheDriversTakesEverythingDown) {
  AddDisk(MakeDisk(VolumePackGpt));
  AddDisk(MakeDisk(VolumePackMbr));
  EXPECT_EQ(HandlesWith(&gEfiSimpleFileSystemProtocolGuid).size(), 2u);
  EXPECT_EQ(StorageDriversInstall(FirmwareImage), EFI_ALREADY_STARTED);
  ASSERT_EQ(StorageDriversUninstall(), EFI_SUCCESS);
  EXPECT_TRUE(HandlesWith(&gEfiSimpleFileSystemProtocolGuid).empty());
  EXPECT_TRUE(HandlesWith(&gEfiDiskIoProtocolGuid).empty());
  EXPECT_EQ(HandlesWith(&gEfiBlockIoProtocolGuid).size(), 2u);
  // Back again: a recursive connect of each disk restores both file systems.
  ASSERT_EQ(StorageDriversInstall(FirmwareImage), EFI_SUCCESS);
  for (EFI_HANDLE Disk : Devices) {
    Bs->ConnectController(Disk, nullptr, nullptr, TRUE);
  }
  EXPECT_EQ(HandlesWith(&gEfiSimpleFileSystemProtocolGuid).size(), 2u);
}

TEST_F(StorageStackTest, RunningOutOfPoolAnywhereLeavesNothingBehind) {
  std::vector<UINT8> Image = MakeDisk(VolumePackGpt);
  MEMORY_DISK Disk(Image);
  EFI_HANDLE Handle = nullptr;
  // A first round lets the core make the protocol records it keeps for good.
  ASSERT_EQ(StorageBlockDeviceCreate(&Disk.Backing, &Handle), EFI_SUCCESS);
  ASSERT_EQ(StorageBlockDeviceDestroy(Handle), EFI_SUCCESS);
  UINTN Before = HostedPoolOutstanding();
  UINTN Requests = HostedPoolRequests();
  ASSERT_EQ(StorageBlockDeviceCreate(&Disk.Backing, &Handle), EFI_SUCCESS);
  ASSERT_EQ(HandlesWith(&gEfiSimpleFileSystemProtocolGuid).size(), 1u);
  ASSERT_EQ(StorageBlockDeviceDestroy(Handle), EFI_SUCCESS);
  UINTN Needed = HostedPoolRequests() - Requests;
  ASSERT_EQ(HostedPoolOutstanding(), Before);
  for (UINTN Skip = 0; Skip < Needed; Skip++) {
    HostedFailPoolAllocationAfter(Skip);
    EFI_STATUS Status = StorageBlockDeviceCreate(&Disk.Backing, &Handle);
    HostedFailPoolAllocations(0);
    if (!EFI_ERROR(Status)) {
      // Whatever part of the stack came up comes down again whole.
      EXPECT_EQ(StorageBlockDeviceDestroy(Handle), EFI_SUCCESS) << Skip;
    }
    EXPECT_EQ(HostedPoolOutstanding(), Before) << "allocation " << Skip << " failed";
  }
}

TEST_F(StorageStackTest, AnUnpartitionedVolumeIsAFileSystemOnTheDiskItself) {
  EFI_HANDLE Disk = AddDisk(PackVolume({{"a.txt", {'a'}, false}}, u""));
  EXPECT_EQ(HandlesWith(&gEfiSimpleFileSystemProtocolGuid), std::vector<EFI_HANDLE>{Disk});
}

} // namespace
