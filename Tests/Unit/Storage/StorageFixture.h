// Disks in memory for the storage tests, and a core with the storage drivers installed.
#pragma once
#include <CoreFixture.h>
#include <Storage.h>
#include <StorageImage.h>
#include <StoragePartitionTable.h>
#include <VolumePack.h>

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Uefi/Guid/FileInfo.h>
#include <Uefi/Protocol/BlockIo.h>
#include <Uefi/Protocol/DiskIo.h>
#include <Uefi/Protocol/SimpleFileSystem.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

// A disk whose blocks are a byte vector the test may change behind the firmware's back.
struct MEMORY_DISK {
  // The callbacks get a pointer to this member and cast it to the whole MEMORY_DISK, which works
  // only while it sits at offset 0.
  STORAGE_BLOCK_BACKING Backing; // first
  std::vector<UINT8> Bytes;

  explicit MEMORY_DISK(std::vector<UINT8> Content, BOOLEAN Writable = FALSE, UINT32 IoAlign = 0) {
    Bytes = std::move(Content);
    // Rounds up to whole blocks and fills with zeros: with blocks of 512 bytes, 1000 bytes become
    // 1024. Empty content stays empty.
    Bytes.resize((Bytes.size() + STORAGE_BLOCK_SIZE - 1) / STORAGE_BLOCK_SIZE * STORAGE_BLOCK_SIZE);
    Backing.Read = [](STORAGE_BLOCK_BACKING *This, UINT64 Lba, UINTN Count, VOID *Buffer) -> EFI_STATUS {
      MEMORY_DISK *Disk = reinterpret_cast<MEMORY_DISK *>(This);
      // Bytes is looked up on each call, which is what makes later changes by a test visible. The
      // range is not checked here, so callers must stay below BlockCount.
      std::memcpy(Buffer, Disk->Bytes.data() + Lba * STORAGE_BLOCK_SIZE, Count * STORAGE_BLOCK_SIZE);
      return EFI_SUCCESS;
    };
    Backing.Write = nullptr;
    if (Writable) {
      Backing.Write = [](STORAGE_BLOCK_BACKING *This, UINT64 Lba, UINTN Count, CONST VOID *Buffer) -> EFI_STATUS {
        MEMORY_DISK *Disk = reinterpret_cast<MEMORY_DISK *>(This);
        std::memcpy(Disk->Bytes.data() + Lba * STORAGE_BLOCK_SIZE, Buffer, Count * STORAGE_BLOCK_SIZE);
        return EFI_SUCCESS;
      };
    }
    // Taken after the padding and not updated later; a test may change bytes but must not shrink
    // the vector.
    Backing.BlockCount = Bytes.size() / STORAGE_BLOCK_SIZE;
    Backing.IoAlign = IoAlign;
  }
};

inline std::vector<UINT8> Pattern(size_t Size, UINT8 Seed) {
  std::vector<UINT8> Bytes(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    // Index * 7 repeats every 256 bytes, so without the block number from the shift all 512-byte
    // blocks would be alike. With seed 0x11, block 0 starts with 0x11 and block 1 with 0x12.
    Bytes[Index] = static_cast<UINT8>(Seed + Index * 7 + (Index >> 9));
  }
  return Bytes;
}

inline std::vector<UINT8> PackVolume(const std::vector<VOLUME_PACK_ENTRY> &Entries, const std::u16string &Label) {
  std::vector<UINT8> Image;
  std::string Error;
  // A failed build is reported but does not stop the test; the caller gets whatever is in Image.
  EXPECT_TRUE(VolumePackBuild(Entries, Label, &Image, &Error)) << Error;
  return Image;
}

inline std::vector<UINT8> PackDisk(VOLUME_PACK_TABLE Table, const std::vector<VOLUME_PACK_PARTITION> &Partitions,
                                   UINT32 Signature = 0x12345678) {
  std::vector<UINT8> Disk;
  std::string Error;
  EXPECT_TRUE(VolumePackDisk(Table, Partitions, Signature, &Disk, &Error)) << Error;
  return Disk;
}

// Owns the disks and their handles around each test. Drivers are installed after the core is up
// and everything goes in reverse order: devices, drivers, core, and last the memory the devices
// read from.
class StorageFixture : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(StorageDriversInstall(FirmwareImage), EFI_SUCCESS);
  }
  void TearDown() override {
    for (EFI_HANDLE Handle : Devices) {
      EXPECT_EQ(StorageBlockDeviceDestroy(Handle), EFI_SUCCESS);
    }
    Devices.clear();
    EXPECT_EQ(StorageDriversUninstall(), EFI_SUCCESS);
    CoreFixture::TearDown();
    Disks.clear();
  }

  EFI_HANDLE AddDisk(std::vector<UINT8> Content, BOOLEAN Writable = FALSE, UINT32 IoAlign = 0) {
    // Held by pointer so that the address of Backing, which the device is given below, stays the
    // same when Disks grows.
    Disks.push_back(std::make_unique<MEMORY_DISK>(std::move(Content), Writable, IoAlign));
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(StorageBlockDeviceCreate(&Disks.back()->Backing, &Handle), EFI_SUCCESS);
    Devices.push_back(Handle);
    return Handle;
  }

  // The handles that carry Protocol, in creation order.
  std::vector<EFI_HANDLE> HandlesWith(EFI_GUID *Protocol) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    std::vector<EFI_HANDLE> Result;
    // With no such handle the call fails and the result stays empty. On success the array is pool
    // memory the caller must free.
    if (!EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles))) {
      Result.assign(Handles, Handles + Count);
      Bs->FreePool(Handles);
    }
    return Result;
  }

  // Partition children of Disk: the block I/O handles whose device path continues the disk's with one node.
  std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE Disk) {
    std::vector<EFI_HANDLE> Children;
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    // A disconnected disk has no disk I/O, so the query fails and the disk counts as having no
    // children.
    if (EFI_ERROR(Bs->OpenProtocolInformation(Disk, &gEfiDiskIoProtocolGuid, &Entries, &Count))) {
      return Children;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      // The partition driver opens the disk's disk I/O once more on behalf of each child; other
      // openers, such as the driver itself, are passed over.
      if ((Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
        Children.push_back(Entries[Index].ControllerHandle);
      }
    }
    Bs->FreePool(Entries);
    return Children;
  }

  template <typename T> T *Protocol(EFI_HANDLE Handle, EFI_GUID *Guid) {
    VOID *Interface = nullptr;
    // Null tells the caller that the handle lacks the protocol. Nothing checks that T fits Guid.
    if (EFI_ERROR(Bs->HandleProtocol(Handle, Guid, &Interface))) {
      return nullptr;
    }
    return static_cast<T *>(Interface);
  }

  std::vector<std::unique_ptr<MEMORY_DISK>> Disks;
  // Handles still to be destroyed by TearDown. Disks keeps its entries even when a test takes a
  // handle out.
  std::vector<EFI_HANDLE> Devices;
};
