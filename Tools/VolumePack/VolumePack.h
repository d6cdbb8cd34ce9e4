// Building our volume images (Platform/Storage/StorageImage.h) and disk images that hold them behind a GPT or
// MBR partition table. Host code: the VolumePack tool and the storage tests share it.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct VOLUME_PACK_ENTRY {
  std::string Path; // '\' or '/' between names; parents are added as directories when missing
  std::vector<uint8_t> Data;
  bool Directory = false;
};

// The image of Entries with Label; false (and *Error) for a bad name or two entries with the same path.
bool VolumePackBuild(const std::vector<VOLUME_PACK_ENTRY> &Entries, const std::u16string &Label,
                     std::vector<uint8_t> *Image, std::string *Error);

enum VOLUME_PACK_TABLE { VolumePackGpt, VolumePackMbr };

struct VOLUME_PACK_PARTITION {
  std::vector<uint8_t> Content; // padded to whole blocks
  uint64_t ExtraBlocks = 0;     // free blocks after the content, inside the partition
  std::array<uint8_t, 16> UniqueGuid = {}; // GPT: the partition's GUID (all zero: made from its number)
  uint8_t MbrType = 0x0C;                  // MBR: the partition type byte
};

// A disk image of 512-byte blocks: a protective MBR, both GPT headers and entry arrays (128 entries of 128 bytes)
// and the partitions one after the other from block 2048 on; or an MBR (signature DiskSignature) with up to four
// primary partitions from block 2048 on.
bool VolumePackDisk(VOLUME_PACK_TABLE Table, const std::vector<VOLUME_PACK_PARTITION> &Partitions,
                    uint32_t DiskSignature, std::vector<uint8_t> *Disk, std::string *Error);

// Where partition Index (0-based) of such a disk starts, in blocks, and how many blocks it has.
uint64_t VolumePackPartitionStart(const std::vector<VOLUME_PACK_PARTITION> &Partitions, size_t Index);
uint64_t VolumePackPartitionBlocks(const VOLUME_PACK_PARTITION &Partition);

// CRC-32 as the firmware computes it (IEEE 802.3, reflected).
uint32_t VolumePackCrc32(const uint8_t *Data, size_t Size);
