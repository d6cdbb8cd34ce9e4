// Building volume and disk images.
#include "VolumePack.h"

#include <StorageImage.h>
#include <StoragePartitionTable.h>

#include <algorithm>
#include <cstring>

namespace {

// Lays out two kinds of image in memory: a volume with header, directory and file data, and a disk
// that holds partition contents behind a GPT or an MBR. VolumePackBuild turns the entries into a
// sorted list without duplicates, fixes the offsets in the directory, checksums it and then copies
// the data to those offsets. VolumePackDisk places partitions through VolumePackPartitionStart and
// VolumePackPartitionBlocks, so tables and contents agree on where each one lies. Both return
// false with *Error set before they touch the output vector.
constexpr uint64_t BLOCK = 512;
constexpr uint64_t FIRST_PARTITION_LBA = 2048;
constexpr uint32_t GPT_ENTRIES = 128;
// 128 entries of 128 bytes are 16384 bytes, so 32 blocks.
constexpr uint64_t GPT_ARRAY_BLOCKS = GPT_ENTRIES * sizeof(EFI_PARTITION_ENTRY) / BLOCK;

// Compares folded characters, as the duplicate search in VolumePackBuild does, so no two paths in
// its list rank as equal and the sorted order is unique.
bool FoldedLess(const std::u16string &First, const std::u16string &Second) {
  return std::lexicographical_compare(First.begin(), First.end(), Second.begin(), Second.end(),
                                      [](char16_t A, char16_t B) { return StorageImageFold(A) < StorageImageFold(B); });
}

// UTF-8 to UCS-2 (characters beyond it become U+FFFD); '/' becomes '\'.
std::u16string ToName(const std::string &Text) {
  std::u16string Out;
  for (size_t Index = 0; Index < Text.size();) {
    unsigned char Byte = static_cast<unsigned char>(Text[Index]);
    char32_t Code = 0xFFFD;
    size_t Length = 1;
    // A two-byte example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. Masking with 0x3F also removes
    // the sign extension of a negative char. A sequence cut off by the end of the text fails the
    // length test and yields U+FFFD for its lead byte.
    if (Byte < 0x80) {
      Code = Byte;
    } else if ((Byte & 0xE0) == 0xC0 && Index + 1 < Text.size()) {
      Code = ((Byte & 0x1F) << 6) | (Text[Index + 1] & 0x3F);
      Length = 2;
    } else if ((Byte & 0xF0) == 0xE0 && Index + 2 < Text.size()) {
      Code = ((Byte & 0x0F) << 12) | ((Text[Index + 1] & 0x3F) << 6) | (Text[Index + 2] & 0x3F);
      Length = 3;
    } else if ((Byte & 0xF8) == 0xF0) {
      // Code keeps U+FFFD, so a four-byte character becomes one replacement character, not four.
      // Index may pass the end here, which the loop condition allows for.
      Length = 4;
    }
    Out.push_back(Code == u'/' ? u'\\' : static_cast<char16_t>(Code > 0xFFFF ? 0xFFFD : Code));
    Index += Length;
  }
  return Out;
}

bool ValidPath(const std::u16string &Path) {
  if (Path.empty() || Path.size() > STORAGE_IMAGE_NAME_MAX) {
    return false;
  }
  size_t Start = 0;
  // The test is <= so that a trailing separator is seen: for "a\" the second round starts at 2,
  // the size, finds an empty name and rejects the path. A leading or doubled separator fails in
  // the same way.
  while (Start <= Path.size()) {
    size_t End = Path.find(u'\\', Start);
    if (End == std::u16string::npos) {
      End = Path.size();
    }
    std::u16string Name = Path.substr(Start, End - Start);
    if (Name.empty() || Name == u"." || Name == u".." || Name.find(u'\0') != std::u16string::npos) {
      return false;
    }
    Start = End + 1;
  }
  return true;
}

// Copies Value as it lies in memory and does not grow Out; the caller must have sized it to at
// least Offset + sizeof(Value).
template <typename T> void Put(std::vector<uint8_t> *Out, uint64_t Offset, const T &Value) {
  std::memcpy(Out->data() + Offset, &Value, sizeof(Value));
}

// Low byte first and without a terminator, so a reader needs the length stored in the entry or the
// header.
void PutName(std::vector<uint8_t> *Out, const std::u16string &Name) {
  for (char16_t Char : Name) {
    Out->push_back(static_cast<uint8_t>(Char));
    Out->push_back(static_cast<uint8_t>(Char >> 8));
  }
}

// Rounds up: 0 bytes take 0 blocks, 512 take 1 and 513 take 2.
uint64_t Blocks(uint64_t Bytes) { return (Bytes + BLOCK - 1) / BLOCK; }

// Writes byte by byte because the MBR fields are byte arrays: 0x1D15C0DE becomes DE C0 15 1D.
void PutLe32(uint8_t *Bytes, uint32_t Value) {
  for (int Index = 0; Index < 4; Index++) {
    Bytes[Index] = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

} // namespace

uint32_t VolumePackCrc32(const uint8_t *Data, size_t Size) {
  uint32_t Crc = 0xFFFFFFFFu;
  for (size_t Index = 0; Index < Size; Index++) {
    Crc ^= Data[Index];
    for (int Bit = 0; Bit < 8; Bit++) {
      // 0 - (Crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
      // applied without a branch. The nine ASCII digits "123456789" give 0xCBF43926; no data gives
      // 0.
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
    }
  }
  return ~Crc;
}

bool VolumePackBuild(const std::vector<VOLUME_PACK_ENTRY> &Entries, const std::u16string &Label,
                     std::vector<uint8_t> *Image, std::string *Error) {
  struct ITEM {
    std::u16string Path;
    // Borrowed from the caller's Entries or from None, so file contents are not copied until the
    // image is filled.
    const std::vector<uint8_t> *Data;
    bool Directory;
  };
  std::vector<ITEM> Items;
  // A linear search by folded path. The sizes are compared first because std::equal takes its
  // length from Item.Path alone and could otherwise read past Path.
  auto Find = [&](const std::u16string &Path) {
    return std::find_if(Items.begin(), Items.end(), [&](const ITEM &Item) {
      return Item.Path.size() == Path.size() &&
             std::equal(Item.Path.begin(), Item.Path.end(), Path.begin(),
                        [](char16_t A, char16_t B) { return StorageImageFold(A) == StorageImageFold(B); });
    });
  };
  static const std::vector<uint8_t> None;
  for (const VOLUME_PACK_ENTRY &Entry : Entries) {
    std::u16string Path = ToName(Entry.Path);
    if (!ValidPath(Path)) {
      *Error = "bad name '" + Entry.Path + "'";
      return false;
    }
    // For "a\b\c" this checks "a", then "a\b", and adds the missing ones. Existing is not used
    // after push_back, which may move the items.
    for (size_t Separator = Path.find(u'\\'); Separator != std::u16string::npos;
         Separator = Path.find(u'\\', Separator + 1)) {
      std::u16string Parent = Path.substr(0, Separator);
      auto Existing = Find(Parent);
      if (Existing == Items.end()) {
        Items.push_back({Parent, &None, true});
      } else if (!Existing->Directory) {
        *Error = "'" + Entry.Path + "' lies below a file";
        return false;
      }
    }
    auto Existing = Find(Path);
    if (Existing != Items.end()) {
      // A directory may be named again, or after a child already added it; the first spelling
      // stays. A file that meets an existing path, even a directory's, is an error.
      if (Existing->Directory && Entry.Directory) {
        continue;
      }
      *Error = "'" + Entry.Path + "' is there twice";
      return false;
    }
    Items.push_back({Path, Entry.Directory ? &None : &Entry.Data, Entry.Directory});
  }
  // Sorting has to come before the directory is built, since entries, names and data all follow
  // the order of Items.
  std::sort(Items.begin(), Items.end(), [](const ITEM &A, const ITEM &B) { return FoldedLess(A.Path, B.Path); });
  if (Label.size() > STORAGE_IMAGE_NAME_MAX) {
    *Error = "label too long";
    return false;
  }
  // Directory: entries, then the names, then the label.
  std::vector<uint8_t> Directory(Items.size() * sizeof(STORAGE_IMAGE_ENTRY));
  std::vector<uint32_t> NameOffsets;
  for (const ITEM &Item : Items) {
    // Counted from the start of the directory, and taken before PutName makes it grow.
    NameOffsets.push_back(static_cast<uint32_t>(Directory.size()));
    PutName(&Directory, Item.Path);
  }
  uint32_t LabelOffset = static_cast<uint32_t>(Directory.size());
  PutName(&Directory, Label);
  uint64_t DirectoryOffset = sizeof(STORAGE_IMAGE_HEADER);
  // Counted from the start of the image and rounded up to a multiple of 8.
  uint64_t Data = (DirectoryOffset + Directory.size() + 7) & ~uint64_t(7);
  for (size_t Index = 0; Index < Items.size(); Index++) {
    STORAGE_IMAGE_ENTRY Entry = {};
    Entry.NameOffset = NameOffsets[Index];
    Entry.NameLength = static_cast<uint16_t>(Items[Index].Path.size());
    Entry.Attributes = Items[Index].Directory ? STORAGE_IMAGE_DIRECTORY : 0;
    if (!Items[Index].Directory) {
      Entry.DataOffset = Data;
      Entry.DataSize = Items[Index].Data->size();
      // A 13-byte file at 200 ends at 213, so the next one starts at 216. An empty file takes no
      // room and shares its offset with the file after it.
      Data = (Data + Entry.DataSize + 7) & ~uint64_t(7);
    }
    Put(&Directory, Index * sizeof(STORAGE_IMAGE_ENTRY), Entry);
  }
  STORAGE_IMAGE_HEADER Header = {};
  std::memcpy(Header.Magic, STORAGE_IMAGE_MAGIC, sizeof(Header.Magic));
  Header.Version = STORAGE_IMAGE_VERSION;
  Header.HeaderSize = sizeof(Header);
  Header.ImageSize = Data;
  Header.DirectoryOffset = DirectoryOffset;
  Header.DirectorySize = static_cast<uint32_t>(Directory.size());
  // Covers entries, names and label, so it must follow the loop that fills in the entries.
  Header.DirectoryCrc32 = VolumePackCrc32(Directory.data(), Directory.size());
  Header.EntryCount = static_cast<uint32_t>(Items.size());
  Header.EntrySize = sizeof(STORAGE_IMAGE_ENTRY);
  Header.LabelOffset = LabelOffset;
  Header.LabelLength = static_cast<uint16_t>(Label.size());
  // The zero fill also supplies the padding between files.
  Image->assign(Data, 0);
  Put(Image, 0, Header);
  std::memcpy(Image->data() + DirectoryOffset, Directory.data(), Directory.size());
  for (size_t Index = 0; Index < Items.size(); Index++) {
    STORAGE_IMAGE_ENTRY Entry;
    std::memcpy(&Entry, Directory.data() + Index * sizeof(Entry), sizeof(Entry));
    // An empty vector's data() may be null, which memcpy must not get even for zero bytes.
    if (!Items[Index].Directory && Entry.DataSize > 0) {
      std::memcpy(Image->data() + Entry.DataOffset, Items[Index].Data->data(), Entry.DataSize);
    }
  }
  return true;
}

// 1000 bytes with 3 extra blocks make 2 + 3 = 5. The minimum of 1 keeps an empty partition's last
// block from lying before its first.
uint64_t VolumePackPartitionBlocks(const VOLUME_PACK_PARTITION &Partition) {
  return std::max<uint64_t>(1, Blocks(Partition.Content.size()) + Partition.ExtraBlocks);
}

// Index may equal the number of partitions, which gives the block after the last one. Partitions
// of 5 and 1 blocks start at 2048 and 2053 and end before 2054.
uint64_t VolumePackPartitionStart(const std::vector<VOLUME_PACK_PARTITION> &Partitions, size_t Index) {
  uint64_t Start = FIRST_PARTITION_LBA;
  for (size_t Before = 0; Before < Index; Before++) {
    Start += VolumePackPartitionBlocks(Partitions[Before]);
  }
  return Start;
}

bool VolumePackDisk(VOLUME_PACK_TABLE Table, const std::vector<VOLUME_PACK_PARTITION> &Partitions,
                    uint32_t DiskSignature, std::vector<uint8_t> *Disk, std::string *Error) {
  if (Partitions.empty() || Partitions.size() > (Table == VolumePackMbr ? 4 : GPT_ENTRIES)) {
    *Error = "a disk holds 1 to 4 (MBR) or 128 (GPT) partitions";
    return false;
  }
  uint64_t End = VolumePackPartitionStart(Partitions, Partitions.size());
  // GPT keeps its backup array and header in the last 33 blocks.
  uint64_t TotalBlocks = End + (Table == VolumePackGpt ? GPT_ARRAY_BLOCKS + 1 : 0);
  // MBR start and size fields have 32 bits. Neither can exceed TotalBlocks, so this one test
  // covers the casts below.
  if (Table == VolumePackMbr && TotalBlocks > 0xFFFFFFFFull) {
    *Error = "the disk is too large for an MBR";
    return false;
  }
  Disk->assign(TotalBlocks * BLOCK, 0);
  for (size_t Index = 0; Index < Partitions.size(); Index++) {
    std::memcpy(Disk->data() + VolumePackPartitionStart(Partitions, Index) * BLOCK, Partitions[Index].Content.data(),
                Partitions[Index].Content.size());
  }
  MASTER_BOOT_RECORD Mbr = {};
  Mbr.Signature = MBR_SIGNATURE;
  PutLe32(Mbr.UniqueMbrSignature, DiskSignature);
  if (Table == VolumePackMbr) {
    for (size_t Index = 0; Index < Partitions.size(); Index++) {
      MBR_PARTITION_RECORD &Record = Mbr.Partition[Index];
      Record.OSIndicator = Partitions[Index].MbrType;
      PutLe32(Record.StartingLBA, static_cast<uint32_t>(VolumePackPartitionStart(Partitions, Index)));
      PutLe32(Record.SizeInLBA, static_cast<uint32_t>(VolumePackPartitionBlocks(Partitions[Index])));
    }
    std::memcpy(Disk->data(), &Mbr, sizeof(Mbr));
    return true;
  }
  // The protective record spans the disk from block 1 on, so tools that know only the MBR see it
  // as occupied. Its size is capped at the largest 32-bit value.
  Mbr.Partition[0].OSIndicator = PMBR_GPT_PARTITION;
  PutLe32(Mbr.Partition[0].StartingLBA, 1);
  PutLe32(Mbr.Partition[0].SizeInLBA, static_cast<uint32_t>(std::min<uint64_t>(TotalBlocks - 1, 0xFFFFFFFFull)));
  std::memcpy(Disk->data(), &Mbr, sizeof(Mbr));
  std::vector<uint8_t> Array(GPT_ENTRIES * sizeof(EFI_PARTITION_ENTRY), 0);
  // Linux filesystem data, a type any reader knows.
  const EFI_GUID Type = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
  for (size_t Index = 0; Index < Partitions.size(); Index++) {
    EFI_PARTITION_ENTRY Entry = {};
    Entry.PartitionTypeGUID = Type;
    std::array<uint8_t, 16> Unique = Partitions[Index].UniqueGuid;
    // Partition 0 gets a GUID ending in 1, and 128 partitions still fit that byte. The result
    // depends on the number alone, so set UniqueGuid where partitions of several disks must
    // differ.
    if (Unique == std::array<uint8_t, 16>{}) {
      Unique = {0x50, 0x41, 0x52, 0x54, 0, 0, 0x00, 0x40, 0x80, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(Index + 1)};
    }
    std::memcpy(&Entry.UniquePartitionGUID, Unique.data(), 16);
    Entry.StartingLBA = VolumePackPartitionStart(Partitions, Index);
    // Inclusive: 5 blocks from 2048 end at 2052.
    Entry.EndingLBA = Entry.StartingLBA + VolumePackPartitionBlocks(Partitions[Index]) - 1;
    std::memcpy(Array.data() + Index * sizeof(Entry), &Entry, sizeof(Entry));
  }
  // Covers the unused zero entries too. Both copies of the array are identical, so one value
  // serves both headers.
  uint32_t ArrayCrc = VolumePackCrc32(Array.data(), Array.size());
  uint64_t LastLba = TotalBlocks - 1;
  // With partitions ending before block 2054 the disk has 2087 blocks: primary header at 1, its
  // array at 2 to 33, backup array at 2054 to 2085 and backup header at 2086. The last usable
  // block is then 2053.
  for (int Backup = 0; Backup < 2; Backup++) {
    EFI_PARTITION_TABLE_HEADER Header = {};
    Header.Header.Signature = EFI_PTAB_HEADER_ID;
    Header.Header.Revision = EFI_GPT_REVISION;
    Header.Header.HeaderSize = EFI_PARTITION_TABLE_HEADER_SIZE;
    Header.MyLBA = Backup ? LastLba : 1;
    Header.AlternateLBA = Backup ? 1 : LastLba;
    Header.FirstUsableLBA = 2 + GPT_ARRAY_BLOCKS;
    Header.LastUsableLBA = LastLba - 1 - GPT_ARRAY_BLOCKS;
    Header.DiskGUID = {0x44495343, 0x4B00, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(DiskSignature)}};
    Header.PartitionEntryLBA = Backup ? LastLba - GPT_ARRAY_BLOCKS : 2;
    Header.NumberOfPartitionEntries = GPT_ENTRIES;
    Header.SizeOfPartitionEntry = sizeof(EFI_PARTITION_ENTRY);
    Header.PartitionEntryArrayCRC32 = ArrayCrc;
    uint8_t Block[BLOCK] = {};
    std::memcpy(Block, &Header, EFI_PARTITION_TABLE_HEADER_SIZE);
    // The checksum is defined with its own field as zero, which the first copy still has; the
    // second copy adds the result. The headers differ in their block numbers, so each needs its
    // own.
    Header.Header.CRC32 = VolumePackCrc32(Block, EFI_PARTITION_TABLE_HEADER_SIZE);
    std::memcpy(Block, &Header, EFI_PARTITION_TABLE_HEADER_SIZE);
    std::memcpy(Disk->data() + Header.MyLBA * BLOCK, Block, BLOCK);
    std::memcpy(Disk->data() + Header.PartitionEntryLBA * BLOCK, Array.data(), Array.size());
  }
  return true;
}
