// Our volume images through the simple file system: files, directories, information, and damaged images refused
// without a byte read outside them.
#include "StorageFixture.h"

#include <Library/BaseLib.h>

namespace {

// The tests index this list by position: FilesAndDirectoriesReadBack takes its expected data from
// it. The packed directory has another order and also holds EFI and EFI\Boot, which are named here
// only as parts of paths. The entries cover a file longer than ReadAll's chunk, short files, a
// file with no data and a directory with no children.
std::vector<VOLUME_PACK_ENTRY> SampleEntries() {
  return {
      {"EFI/Boot/Kernel", Pattern(70000, 1), false},
      {"EFI/Boot/initrd.img", Pattern(5, 2), false},
      {"readme.txt", {'h', 'i'}, false},
      {"Empty", {}, true},
      {"zero", {}, false},
  };
}

// Mount turns a packed image into an open root directory and remembers its backing; TearDown takes
// the volumes away again. The tests that expect a refusal, or walk a backing directly, skip Mount
// and call StorageImageOpenMemory themselves, so they must close what they open.
class VolumeImageTest : public StorageFixture {
protected:
  // Removing a volume needs its backing, so each volume is removed before its backing is closed,
  // and both happen before the base fixture is torn down.
  void TearDown() override {
    for (STORAGE_BACKING *Backing : Backings) {
      EXPECT_EQ(StorageRemoveVolume(Backing), EFI_SUCCESS);
      StorageImageClose(Backing);
    }
    Backings.clear();
    StorageFixture::TearDown();
  }

  // Returns null when the image does not open, so callers assert on the result before using it.
  // The root handle is the caller's to close; the backing stays in Backings until TearDown.
  EFI_FILE_PROTOCOL *Mount(const std::vector<UINT8> &Image) {
    STORAGE_BACKING *Backing = nullptr;
    EXPECT_EQ(StorageImageOpenMemory(Image.data(), Image.size(), &Backing), EFI_SUCCESS);
    if (Backing == nullptr) {
      return nullptr;
    }
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(StorageAddVolume(Backing, &Handle), EFI_SUCCESS);
    Backings.push_back(Backing);
    auto *FileSystem = Protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Handle, &gEfiSimpleFileSystemProtocolGuid);
    EFI_FILE_PROTOCOL *Root = nullptr;
    EXPECT_EQ(FileSystem->OpenVolume(FileSystem, &Root), EFI_SUCCESS);
    return Root;
  }

  // Reads from the file's current position until a read succeeds with zero bytes, which is how the
  // protocol reports the end of a file. The 70000-byte Kernel takes 17 full chunks (69632 bytes),
  // one of 368 bytes and a last read that returns none.
  static std::vector<UINT8> ReadAll(EFI_FILE_PROTOCOL *File) {
    std::vector<UINT8> Data;
    UINT8 Chunk[4096];
    for (;;) {
      // Size carries the room in and the byte count out, so it must be set again before each read;
      // otherwise a short read would shrink the next one.
      UINTN Size = sizeof(Chunk);
      EXPECT_EQ(File->Read(File, &Size, Chunk), EFI_SUCCESS);
      if (Size == 0) {
        return Data;
      }
      Data.insert(Data.end(), Chunk, Chunk + Size);
    }
  }

  // Each read of a directory handle yields one EFI_FILE_INFO and moves on, and a size of zero ends
  // the list. Names keep the order in which they arrive, so callers check the sorting too, and a
  // directory gets a trailing backslash to tell it from a file.
  static std::vector<std::u16string> List(EFI_FILE_PROTOCOL *Directory) {
    std::vector<std::u16string> Names;
    // EFI_FILE_INFO has 64-bit fields and is read in place through a cast, so the buffer needs
    // 8-byte alignment.
    alignas(8) UINT8 Buffer[1024];
    for (;;) {
      UINTN Size = sizeof(Buffer);
      EXPECT_EQ(Directory->Read(Directory, &Size, Buffer), EFI_SUCCESS);
      if (Size == 0) {
        return Names;
      }
      auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Buffer);
      Names.push_back(std::u16string(Info->FileName) + ((Info->Attribute & EFI_FILE_DIRECTORY) ? u"\\" : u""));
    }
  }

  // Holds the backings whose volumes Mount added, for TearDown to remove and close.
  std::vector<STORAGE_BACKING *> Backings;
};

TEST_F(VolumeImageTest, FilesAndDirectoriesReadBack) {
  std::vector<VOLUME_PACK_ENTRY> Entries = SampleEntries();
  std::vector<UINT8> Image = PackVolume(Entries, u"Boot");
  EFI_FILE_PROTOCOL *Root = Mount(Image);
  ASSERT_NE(Root, nullptr);
  // The paths reach the same entries in different ways: plain, with a leading backslash and other
  // letter case, through a ".." step, and with forward slashes.
  struct CASE {
    const CHAR16 *Path;
    // Position in SampleEntries of the file the path must reach.
    size_t Entry;
  } Cases[] = {{u"EFI\\Boot\\Kernel", 0}, {u"\\efi\\BOOT\\INITRD.IMG", 1}, {u"readme.txt", 2},
               {u"EFI\\..\\zero", 4},     {u"EFI/Boot/Kernel", 0}};
  for (const CASE &Case : Cases) {
    EFI_FILE_PROTOCOL *File = nullptr;
    ASSERT_EQ(Root->Open(Root, &File, const_cast<CHAR16 *>(Case.Path), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    alignas(8) UINT8 Buffer[256];
    UINTN Size = 0;
    // Asking with no buffer and a size of zero must fail with the too-small status and not write
    // through the null pointer.
    EXPECT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    Size = sizeof(Buffer);
    ASSERT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &Size, Buffer), EFI_SUCCESS);
    auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Buffer);
    EXPECT_EQ(Info->FileSize, Entries[Case.Entry].Data.size());
    EXPECT_EQ(Info->Attribute, EFI_FILE_READ_ONLY);
    EXPECT_EQ(ReadAll(File), Entries[Case.Entry].Data);
    // A read in the middle.
    if (Entries[Case.Entry].Data.size() > 1000) {
      // ReadAll has left the position at the end of the file, so this also shows that a seek can
      // go back. The offset is odd and lies just above 64 KiB, and 65537 + 100 is still below
      // 70000, so the whole request must be filled.
      EXPECT_EQ(File->SetPosition(File, 65537), EFI_SUCCESS);
      UINT8 Some[100];
      UINTN Count = sizeof(Some);
      ASSERT_EQ(File->Read(File, &Count, Some), EFI_SUCCESS);
      EXPECT_EQ(std::memcmp(Some, Entries[Case.Entry].Data.data() + 65537, sizeof(Some)), 0);
    }
    File->Close(File);
  }
  // Only direct children are listed: EFI\Boot and its files must not appear in the root.
  EXPECT_EQ(List(Root), (std::vector<std::u16string>{u"EFI\\", u"Empty\\", u"readme.txt", u"zero"}));
  EFI_FILE_PROTOCOL *Boot = nullptr;
  ASSERT_EQ(Root->Open(Root, &Boot, const_cast<CHAR16 *>(u"efi\\boot"), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  // The order ignores case: "initrd.img" comes before "Kernel", although a plain comparison of
  // character values would put the capital K first. The list has no "." or ".." records.
  EXPECT_EQ(List(Boot), (std::vector<std::u16string>{u"initrd.img", u"Kernel"}));
  Boot->Close(Boot);
  EFI_FILE_PROTOCOL *Empty = nullptr;
  ASSERT_EQ(Root->Open(Root, &Empty, const_cast<CHAR16 *>(u"Empty"), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_TRUE(List(Empty).empty());
  Empty->Close(Empty);

  EFI_FILE_PROTOCOL *File = nullptr;
  EXPECT_EQ(Root->Open(Root, &File, const_cast<CHAR16 *>(u"EFI\\Boot\\Missing"), EFI_FILE_MODE_READ, 0),
            EFI_NOT_FOUND);
  // "EF" is only the beginning of "EFI", so a lookup that compared just the length of the
  // requested name would wrongly find the directory.
  EXPECT_EQ(Root->Open(Root, &File, const_cast<CHAR16 *>(u"EF"), EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // The file exists and can be opened for reading, so the refusal comes from the write mode alone.
  EXPECT_EQ(Root->Open(Root, &File, const_cast<CHAR16 *>(u"readme.txt"), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
            EFI_WRITE_PROTECTED);
  alignas(8) UINT8 Buffer[256];
  UINTN Size = sizeof(Buffer);
  ASSERT_EQ(Root->GetInfo(Root, &gEfiFileSystemInfoGuid, &Size, Buffer), EFI_SUCCESS);
  auto *Info = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Buffer);
  EXPECT_TRUE(Info->ReadOnly);
  EXPECT_EQ(std::u16string(Info->VolumeLabel), u"Boot");
  Root->Close(Root);
}

// Every kind of information this volume knows is refused as write-protected; one it does not know is unsupported,
// whatever the volume's medium.
TEST_F(VolumeImageTest, SetInfoAnswersByInformationType) {
  std::vector<UINT8> Image = PackVolume(SampleEntries(), u"Boot");
  EFI_FILE_PROTOCOL *Root = Mount(Image);
  ASSERT_NE(Root, nullptr);
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Root->Open(Root, &File, const_cast<CHAR16 *>(u"readme.txt"), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  // Matches none of the three information types in the cases below.
  static constexpr EFI_GUID UnknownInfoGuid = {0x3B1E6C52, 0x7A0D, 0x4F19,
                                               {0x8E, 0x27, 0x5D, 0xC4, 0x91, 0x0A, 0x6B, 0x33}};
  struct CASE {
    const char *What;
    const EFI_GUID *Type;
    EFI_STATUS Expected;
  } Cases[] = {{"file info", &gEfiFileInfoGuid, EFI_WRITE_PROTECTED},
               {"file system info", &gEfiFileSystemInfoGuid, EFI_WRITE_PROTECTED},
               {"volume label", &gEfiFileSystemVolumeLabelInfoIdGuid, EFI_WRITE_PROTECTED},
               {"unknown type", &UnknownInfoGuid, EFI_UNSUPPORTED}};
  // The root and a plain file must give the same answers, so the outcome may not depend on which
  // kind of handle is asked.
  for (EFI_FILE_PROTOCOL *Handle : {Root, File}) {
    for (const CASE &Case : Cases) {
      SCOPED_TRACE(Case.What);
      alignas(8) UINT8 Buffer[256];
      UINTN Size = sizeof(Buffer);
      // A well-formed record of the kind where there is one, so only the type decides.
      if (Case.Expected == EFI_WRITE_PROTECTED) {
        // GetInfo also lowers Size to the length of the record, so SetInfo below receives a record
        // and a size that agree.
        ASSERT_EQ(Handle->GetInfo(Handle, const_cast<EFI_GUID *>(Case.Type), &Size, Buffer), EFI_SUCCESS);
      } else {
        std::memset(Buffer, 0, sizeof(Buffer));
      }
      EXPECT_EQ(Handle->SetInfo(Handle, const_cast<EFI_GUID *>(Case.Type), Size, Buffer), Case.Expected);
    }
  }
  // Refusing changed nothing.
  alignas(8) UINT8 Buffer[256];
  UINTN Size = sizeof(Buffer);
  ASSERT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &Size, Buffer), EFI_SUCCESS);
  // The two bytes are the "hi" of readme.txt.
  EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO *>(Buffer)->FileSize, 2u);
  File->Close(File);
  Root->Close(Root);
}

// The header and directory of the sample image, changed one way, with the directory checksum redone when asked.
struct DAMAGE {
  const char *What;
  // Header is a copy that the test later writes over the start of the image, so header fields must
  // be changed in the copy; a change made to those bytes in Image would be lost. Directory bytes
  // are changed in Image itself.
  void (*Change)(STORAGE_IMAGE_HEADER &Header, std::vector<UINT8> &Image);
  // TRUE for cases that edit the directory and are aimed at the checks behind the checksum;
  // without a new checksum they would be refused before those checks ran. The cases that test the
  // checksum itself leave it FALSE.
  BOOLEAN FixCrc;
  EFI_STATUS Expected;
};

// Index counts in the packed, sorted order, not in that of SampleEntries: 3 is EFI\Boot\Kernel.
// The entry array starts at DirectoryOffset, and Index is not checked against the entry count.
STORAGE_IMAGE_ENTRY &EntryIn(std::vector<UINT8> &Image, const STORAGE_IMAGE_HEADER &Header, size_t Index) {
  return *reinterpret_cast<STORAGE_IMAGE_ENTRY *>(Image.data() + Header.DirectoryOffset +
                                                  Index * sizeof(STORAGE_IMAGE_ENTRY));
}

// Each case changes a fresh image in one way and expects the open to fail with the given status.
// Several values are picked to wrap a careless sum: with a data offset of 2^64 - 3 and Kernel's
// 70000 bytes, offset plus size comes out as 69997, which looks as if it lay inside the image.
TEST_F(VolumeImageTest, DamagedImagesAreRefused) {
  // Entries in the sample, sorted: EFI, EFI\Boot, EFI\Boot\initrd.img, EFI\Boot\Kernel, Empty, readme.txt, zero.
  const DAMAGE Cases[] = {
      {"magic", [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &) { H.Magic[0] = 'X'; }, FALSE, EFI_UNSUPPORTED},
      {"version", [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &) { H.Version = 2; }, FALSE,
       EFI_INCOMPATIBLE_VERSION},
      {"image larger than the medium", [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &) { H.ImageSize += 1; }, FALSE,
       EFI_VOLUME_CORRUPTED},
      {"header size", [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &) { H.HeaderSize = 8; }, FALSE,
       EFI_VOLUME_CORRUPTED},
      {"directory past the image",
       [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &) { H.DirectoryOffset = 0xFFFFFFFFFFFFFF00ull; }, FALSE,
       EFI_VOLUME_CORRUPTED},
      {"directory size wraps", [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &) { H.DirectorySize = 0xFFFFFFFF; },
       FALSE, EFI_VOLUME_CORRUPTED},
      {"entry count past the directory", [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &) { H.EntryCount = 60000; },
       FALSE, EFI_VOLUME_CORRUPTED},
      {"entry size", [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &) { H.EntrySize = 8; }, FALSE,
       EFI_VOLUME_CORRUPTED},
      {"directory checksum", [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &) { H.DirectoryCrc32 ^= 1; }, FALSE,
       EFI_VOLUME_CORRUPTED},
      {"directory byte, checksum kept",
       [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &I) { I[H.DirectoryOffset + 3] ^= 1; }, FALSE,
       EFI_VOLUME_CORRUPTED},
      {"file data past the image",
       [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &I) { EntryIn(I, H, 3).DataSize = H.ImageSize; }, TRUE,
       EFI_VOLUME_CORRUPTED},
      {"file data offset wraps",
       [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &I) { EntryIn(I, H, 3).DataOffset = ~0ull - 2; }, TRUE,
       EFI_VOLUME_CORRUPTED},
      {"file data over the directory",
       [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &I) { EntryIn(I, H, 5).DataOffset = H.DirectoryOffset; }, TRUE,
       EFI_VOLUME_CORRUPTED},
      {"name past the directory",
       [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &I) { EntryIn(I, H, 6).NameLength = 255; }, TRUE,
       EFI_VOLUME_CORRUPTED},
      {"name inside the entries",
       [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &I) { EntryIn(I, H, 6).NameOffset = 0; }, TRUE,
       EFI_VOLUME_CORRUPTED},
      {"empty name", [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &I) { EntryIn(I, H, 6).NameLength = 0; }, TRUE,
       EFI_VOLUME_CORRUPTED},
      {"unknown attribute", [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &I) { EntryIn(I, H, 6).Attributes = 4; },
       TRUE, EFI_VOLUME_CORRUPTED},
      {"directory with data",
       [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &I) { EntryIn(I, H, 4).DataSize = 1; }, TRUE,
       EFI_VOLUME_CORRUPTED},
      {"parent is a file",
       [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &I) {
         // EFI\Boot turns into a file while its two children stay. Borrowing Kernel's data offset
         // gives the new file a place inside the data area, so what remains wrong is that the
         // children's parent is no directory.
         EntryIn(I, H, 1).Attributes = 0;
         EntryIn(I, H, 1).DataOffset = EntryIn(I, H, 3).DataOffset;
       },
       TRUE, EFI_VOLUME_CORRUPTED},
      {"entries out of order",
       [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &I) { std::swap(EntryIn(I, H, 5), EntryIn(I, H, 6)); }, TRUE,
       EFI_VOLUME_CORRUPTED},
      {"the same name twice",
       [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &I) { EntryIn(I, H, 6) = EntryIn(I, H, 5); }, TRUE,
       EFI_VOLUME_CORRUPTED},
      {"a parent missing",
       [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &I) {
         // EFI\Boot's record becomes a second "EFI"-prefixed root name that sorts in place: "EFI-".
         STORAGE_IMAGE_ENTRY &Boot = EntryIn(I, H, 1);
         // Four characters of "EFI\Boot" are "EFI\", and the next line turns the backslash into a
         // dash.
         Boot.NameLength = 4;
         // Name offsets count bytes from the start of the directory and a character takes two
         // bytes, so the fourth character is at byte 6. The dash sorts before the backslash, so
         // "EFI-" still stands between "EFI" and "EFI\Boot\initrd.img", and the order check cannot
         // be what refuses the image.
         I[H.DirectoryOffset + Boot.NameOffset + 6] = '-';
       },
       TRUE, EFI_VOLUME_CORRUPTED},
      {"a dot name",
       [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &I) {
         STORAGE_IMAGE_ENTRY &Zero = EntryIn(I, H, 6);
         Zero.NameLength = 1;
         // Replaces the low byte of the UTF-16 letter z; its high byte is already zero.
         I[H.DirectoryOffset + Zero.NameOffset] = '.';
       },
       TRUE, EFI_VOLUME_CORRUPTED},
      {"label past the directory", [](STORAGE_IMAGE_HEADER &H, std::vector<UINT8> &) { H.LabelLength = 200; }, FALSE,
       EFI_VOLUME_CORRUPTED},
  };
  for (const DAMAGE &Case : Cases) {
    std::vector<UINT8> Image = PackVolume(SampleEntries(), u"Boot");
    STORAGE_IMAGE_HEADER Header;
    std::memcpy(&Header, Image.data(), sizeof(Header));
    Case.Change(Header, Image);
    if (Case.FixCrc) {
      // This must follow Change, which may have edited the directory, and come before the header
      // is copied back. It uses the offset and size from the changed header, so a case that asks
      // for a new checksum must leave both fields intact.
      Header.DirectoryCrc32 = VolumePackCrc32(Image.data() + Header.DirectoryOffset, Header.DirectorySize);
    }
    std::memcpy(Image.data(), &Header, sizeof(Header));
    // An exact-size heap copy: ASan sees any read past its end.
    std::vector<UINT8> Exact(Image.begin(), Image.end());
    STORAGE_BACKING *Backing = nullptr;
    EXPECT_EQ(StorageImageOpenMemory(Exact.data(), Exact.size(), &Backing), Case.Expected) << Case.What;
    // A refused image must not hand out a backing, as the caller would have no reason to close it.
    EXPECT_EQ(Backing, nullptr) << Case.What;
  }
}

// Refusing a changed image and accepting it are both fine here, since a flipped bit in a file name
// can still give a valid image. What counts is that an accepted image can be walked completely
// without a failed call or a read outside its memory.
TEST_F(VolumeImageTest, NoSingleByteChangeReadsOutsideTheImage) {
  std::vector<UINT8> Good = PackVolume(SampleEntries(), u"Boot");
  STORAGE_IMAGE_HEADER Header;
  std::memcpy(&Header, Good.data(), sizeof(Header));
  // The loop covers everything up to the end of the directory, the part that holds the offsets,
  // sizes and names the reader relies on. File contents beyond it are not changed.
  size_t End = Header.DirectoryOffset + Header.DirectorySize;
  for (size_t Offset = 0; Offset < End; Offset++) {
    // Flips the lowest bit, the highest bit and then all bits, so a number changes by a little, by
    // a lot and in every bit of the byte.
    for (UINT8 Flip : {UINT8(0x01), UINT8(0x80), UINT8(0xFF)}) {
      std::vector<UINT8> Image = Good;
      Image[Offset] ^= Flip;
      // Directory changes are caught by the checksum unless it is redone: redo it, so the checks behind it run.
      STORAGE_IMAGE_HEADER Changed;
      std::memcpy(&Changed, Image.data(), sizeof(Changed));
      if (Offset >= Header.DirectoryOffset) {
        // The offset and size come from the good header. They still hold, because a change at or
        // after DirectoryOffset leaves the header alone.
        Changed.DirectoryCrc32 = VolumePackCrc32(Image.data() + Header.DirectoryOffset, Header.DirectorySize);
        std::memcpy(Image.data(), &Changed, sizeof(Changed));
      }
      STORAGE_BACKING *Backing = nullptr;
      if (EFI_ERROR(StorageImageOpenMemory(Image.data(), Image.size(), &Backing))) {
        continue;
      }
      // Accepted: then every node it names can be listed and read in full.
      std::vector<std::u16string> Pending = {u""};
      while (!Pending.empty()) {
        std::u16string Path = Pending.back();
        Pending.pop_back();
        STORAGE_NODE_INFO Info;
        ASSERT_EQ(Backing->GetInfo(Backing, Path.c_str(), &Info), EFI_SUCCESS);
        if (!Info.Directory) {
          // One byte more than the file holds, so Read has to lower Size to the true length
          // instead of just filling the request. It also gives an empty file a real buffer.
          std::vector<UINT8> Data(Info.Size + 1);
          UINTN Size = Data.size();
          EXPECT_EQ(Backing->Read(Backing, Path.c_str(), 0, Data.data(), &Size), EFI_SUCCESS);
          EXPECT_EQ(Size, Info.Size);
          continue;
        }
        CHAR16 Name[256];
        for (UINTN Index = 0;; Index++) {
          // The size is in bytes, not characters: 512 for the 256-character array. It is both
          // input and output, so it is set again for each name.
          UINTN NameSize = sizeof(Name);
          // A status other than success ends the listing, so an index past the last child is the
          // normal way out.
          if (Backing->ReadDirectory(Backing, Path.c_str(), Index, Name, &NameSize) != EFI_SUCCESS) {
            break;
          }
          // Children of the root get no separator in front: "EFI" first, then "EFI\Boot".
          Pending.push_back(Path.empty() ? std::u16string(Name) : Path + u"\\" + Name);
        }
      }
      // This backing was never added as a volume and is not in Backings, so TearDown will not
      // close it.
      StorageImageClose(Backing);
    }
  }
}

// The cuts leave nothing, a few bytes, a header short by one byte, a header with only 10 bytes
// after it, half the image, and all but the last byte. The last one shows that a loss in the file
// data is noticed even when header and directory are complete.
TEST_F(VolumeImageTest, TruncatedImagesAreRefused) {
  std::vector<UINT8> Good = PackVolume(SampleEntries(), u"");
  for (size_t Size : {size_t(0), size_t(7), sizeof(STORAGE_IMAGE_HEADER) - 1, sizeof(STORAGE_IMAGE_HEADER) + 10,
                      Good.size() / 2, Good.size() - 1}) {
    // Copied to its own length, so that a read past the cut leaves the allocation and does not
    // land in the rest of Good.
    std::vector<UINT8> Exact(Good.begin(), Good.begin() + Size);
    STORAGE_BACKING *Backing = nullptr;
    // An empty vector may return a null data pointer. Passing Good's pointer with a size of zero
    // tests the empty image and not the null argument, which is checked after the loop.
    EFI_STATUS Status = StorageImageOpenMemory(Exact.empty() ? Good.data() : Exact.data(), Size, &Backing);
    EXPECT_TRUE(Status == EFI_UNSUPPORTED || Status == EFI_VOLUME_CORRUPTED) << Size;
  }
  EXPECT_EQ(StorageImageOpenMemory(nullptr, 10, nullptr), EFI_INVALID_PARAMETER);
}

} // namespace
