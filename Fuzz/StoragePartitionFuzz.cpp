// GPT and MBR parsing over an arbitrary disk: a block device over the bytes is connected through the driver
// model, so the partition driver reads its tables and makes children, the disk I/O driver serves it, and the
// volume driver looks for our volume image on the disk and on every partition. Each child's blocks are read at
// both ends and every volume's root is listed; then the device goes, and everything with it.
//
// Input: one byte whose low seven bits give the disk extra zero blocks at its end (so that the backup GPT header
// at the last block can be placed far from the data) and whose top bit has the harness make both GPT headers'
// CRCs right (the entry array's first, then the header's), so that the search reaches the checks behind them;
// then the disk's first bytes.
#include "FuzzCore.h"

#include "Storage.h"

#include <Library/BaseLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Guid/FileInfo.h>
#include <Uefi/Protocol/BlockIo.h>
#include <Uefi/Protocol/DiskIo.h>
#include <Uefi/Protocol/SimpleFileSystem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxDiskBytes = 1 << 20;

struct MEMORY_DISK {
  STORAGE_BLOCK_BACKING Backing; // first
  std::vector<UINT8> Bytes;
};

EFI_STATUS EFIAPI DiskRead(STORAGE_BLOCK_BACKING *This, UINT64 Lba, UINTN Count, VOID *Buffer) {
  auto *Disk = reinterpret_cast<MEMORY_DISK *>(This);
  if (Lba > Disk->Backing.BlockCount || Count > Disk->Backing.BlockCount - Lba) {
    std::fprintf(stderr, "fuzz: the block device read past the disk\n");
    std::abort();
  }
  std::memcpy(Buffer, Disk->Bytes.data() + Lba * STORAGE_BLOCK_SIZE, Count * STORAGE_BLOCK_SIZE);
  return EFI_SUCCESS;
}

std::vector<EFI_HANDLE> HandlesWith(EFI_GUID *Protocol) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  std::vector<EFI_HANDLE> Result;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles))) {
    Result.assign(Handles, Handles + Count);
    gBS->FreePool(Handles);
  }
  return Result;
}

// The first and last block of every block device: a partition's are within the disk, or the device fails.
void ReadEnds() {
  for (EFI_HANDLE Handle : HandlesWith(&gEfiBlockIoProtocolGuid)) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo)))) {
      continue;
    }
    EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
    if (!Media->MediaPresent || Media->BlockSize == 0 || Media->BlockSize > 4096) {
      continue;
    }
    std::vector<UINT8> Block(Media->BlockSize);
    BlockIo->ReadBlocks(BlockIo, Media->MediaId, 0, Block.size(), Block.data());
    BlockIo->ReadBlocks(BlockIo, Media->MediaId, Media->LastBlock, Block.size(), Block.data());
  }
}

void ListRoots() {
  for (EFI_HANDLE Handle : HandlesWith(&gEfiSimpleFileSystemProtocolGuid)) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Fs)))) {
      continue;
    }
    EFI_FILE_PROTOCOL *Root = nullptr;
    if (EFI_ERROR(Fs->OpenVolume(Fs, &Root))) {
      continue;
    }
    for (int Index = 0; Index < 32; Index++) {
      alignas(8) UINT8 Buffer[SIZE_OF_EFI_FILE_INFO + 512];
      UINTN Size = sizeof(Buffer);
      if (EFI_ERROR(Root->Read(Root, &Size, Buffer)) || Size == 0) {
        break;
      }
      auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Buffer);
      EFI_FILE_PROTOCOL *File = nullptr;
      if (!EFI_ERROR(Root->Open(Root, &File, Info->FileName, EFI_FILE_MODE_READ, 0))) {
        UINT8 Data[256];
        UINTN DataSize = sizeof(Data);
        File->Read(File, &DataSize, Data);
        File->Close(File);
      }
    }
    Root->Close(Root);
  }
}

UINT32 Le32(const UINT8 *Bytes) { return Bytes[0] | (Bytes[1] << 8) | (Bytes[2] << 16) | (UINT32(Bytes[3]) << 24); }
UINT64 Le64(const UINT8 *Bytes) { return Le32(Bytes) | (static_cast<UINT64>(Le32(Bytes + 4)) << 32); }

// Makes the CRCs of a GPT header at Lba right: its entry array's (where the array lies on the disk), then its own.
void FixGptHeader(std::vector<UINT8> &Bytes, UINT64 Lba) {
  const size_t Blocks = Bytes.size() / STORAGE_BLOCK_SIZE;
  if (Lba >= Blocks) {
    return;
  }
  UINT8 *Header = Bytes.data() + Lba * STORAGE_BLOCK_SIZE;
  if (std::memcmp(Header, "EFI PART", 8) != 0) {
    return;
  }
  UINT32 HeaderSize = Le32(Header + 12);
  UINT64 EntriesLba = Le64(Header + 72);
  UINT64 ArrayBytes = static_cast<UINT64>(Le32(Header + 80)) * Le32(Header + 84);
  if (EntriesLba < Blocks && ArrayBytes <= (Blocks - EntriesLba) * STORAGE_BLOCK_SIZE) {
    UINT32 Crc = CalculateCrc32(Bytes.data() + EntriesLba * STORAGE_BLOCK_SIZE, static_cast<UINTN>(ArrayBytes));
    std::memcpy(Header + 88, &Crc, sizeof(Crc));
  }
  if (HeaderSize >= 20 && HeaderSize <= STORAGE_BLOCK_SIZE) {
    std::memset(Header + 16, 0, 4);
    UINT32 Crc = CalculateCrc32(Header, HeaderSize);
    std::memcpy(Header + 16, &Crc, sizeof(Crc));
  }
}

void Connect(MEMORY_DISK &Disk) {
  EFI_HANDLE Device = nullptr;
  if (EFI_ERROR(StorageBlockDeviceCreate(&Disk.Backing, &Device))) {
    std::fprintf(stderr, "fuzz: no block device over the disk\n");
    std::abort();
  }
  ReadEnds();
  ListRoots();
  if (EFI_ERROR(StorageBlockDeviceDestroy(Device))) {
    std::fprintf(stderr, "fuzz: the block device did not go\n");
    std::abort();
  }
  if (!HandlesWith(&gEfiBlockIoProtocolGuid).empty()) {
    std::fprintf(stderr, "fuzz: a partition outlived its disk\n");
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  if (EFI_ERROR(StorageDriversInstall(CoreFirmwareImageHandle()))) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1 || Size > kMaxDiskBytes) {
    return 0;
  }
  MEMORY_DISK Disk{};
  Disk.Bytes.assign(Data + 1, Data + Size);
  const size_t Blocks = (Disk.Bytes.size() + STORAGE_BLOCK_SIZE - 1) / STORAGE_BLOCK_SIZE + (Data[0] & 0x7F);
  if (Blocks == 0) {
    return 0;
  }
  Disk.Bytes.resize(Blocks * STORAGE_BLOCK_SIZE);
  if ((Data[0] & 0x80) != 0) {
    // The primary at LBA 1, the backup where the primary says and at the last block.
    FixGptHeader(Disk.Bytes, 1);
    if (Blocks > 1 && std::memcmp(Disk.Bytes.data() + STORAGE_BLOCK_SIZE, "EFI PART", 8) == 0) {
      FixGptHeader(Disk.Bytes, Le64(Disk.Bytes.data() + STORAGE_BLOCK_SIZE + 32));
    }
    FixGptHeader(Disk.Bytes, Blocks - 1);
  }
  Disk.Backing.Read = DiskRead;
  Disk.Backing.Write = nullptr;
  Disk.Backing.BlockCount = Blocks;

  // The core keeps a record per protocol GUID until shutdown, so the first sight of one is no leak: the disk is
  // connected twice and only the second pass has to give back everything.
  Connect(Disk);
  const FuzzCore::BALANCE Balance;
  Connect(Disk);
  Balance.Check("the partition and volume drivers");
  return 0;
}
