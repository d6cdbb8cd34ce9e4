// Our volume image format over arbitrary bytes: the open checks the header and the directory, then the tree is
// walked through the backing the volume driver reads it with. Every name a directory lists must be found again by
// path, and reads must stay within what the image describes.
//
// Input: one byte of switches (bit 0: give the directory a CRC that checks, so the search gets past it), then
// the image.
#include "FuzzCore.h"

#include "StorageImage.h"
#include "StorageVolume.h"

#include <Library/UefiBootServicesTableLib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kMaxDepth = 8;
constexpr UINTN kMaxEntries = 64;

void Fail(const char *What, const std::u16string &Path) {
  std::string Narrow(Path.begin(), Path.end());
  std::fprintf(stderr, "fuzz: %s: \"%s\"\n", What, Narrow.c_str());
  std::abort();
}

void Walk(STORAGE_BACKING *Backing, const std::u16string &Path, int Depth) {
  STORAGE_NODE_INFO Info{};
  if (Backing->GetInfo(Backing, Path.c_str(), &Info) != EFI_SUCCESS) {
    Fail("a listed node is not found", Path);
  }
  if (!Info.Directory) {
    UINT8 Buffer[512];
    const UINT64 Offsets[] = {0, Info.Size > sizeof(Buffer) ? Info.Size - sizeof(Buffer) / 2 : 0, Info.Size};
    for (UINT64 Offset : Offsets) {
      UINTN Size = sizeof(Buffer);
      if (EFI_ERROR(Backing->Read(Backing, Path.c_str(), Offset, Buffer, &Size))) {
        continue;
      }
      if (Size > sizeof(Buffer) || Offset + Size > Info.Size) {
        Fail("a read went past the file", Path);
      }
    }
    return;
  }
  if (Depth >= kMaxDepth) {
    return;
  }
  for (UINTN Index = 0; Index < kMaxEntries; Index++) {
    CHAR16 Name[STORAGE_IMAGE_NAME_MAX + 1];
    UINTN NameSize = sizeof(Name);
    EFI_STATUS Status = Backing->ReadDirectory(Backing, Path.c_str(), Index, Name, &NameSize);
    if (Status == EFI_NOT_FOUND) {
      break;
    }
    if (EFI_ERROR(Status)) {
      Fail("a directory entry cannot be read", Path);
    }
    std::u16string Child = Path.empty() ? std::u16string(Name) : Path + u'\\' + Name;
    Walk(Backing, Child, Depth + 1);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) {
    return 0;
  }
  std::vector<UINT8> Image(Data + 1, Data + Size);
  Image.reserve(1); // an empty image still has an address
  if ((Data[0] & 0x01) != 0 && Image.size() >= sizeof(STORAGE_IMAGE_HEADER)) {
    STORAGE_IMAGE_HEADER Header;
    std::memcpy(&Header, Image.data(), sizeof(Header));
    if (Header.DirectoryOffset <= Image.size() && Header.DirectorySize <= Image.size() - Header.DirectoryOffset) {
      UINT32 Crc = 0;
      gBS->CalculateCrc32(Image.data() + Header.DirectoryOffset, Header.DirectorySize, &Crc);
      std::memcpy(Image.data() + offsetof(STORAGE_IMAGE_HEADER, DirectoryCrc32), &Crc, sizeof(Crc));
    }
  }

  const FuzzCore::BALANCE Balance;
  STORAGE_BACKING *Backing = nullptr;
  const EFI_STATUS Status = StorageImageOpenMemory(Image.data(), Image.size(), &Backing);
  if (Status == EFI_SUCCESS) {
    Walk(Backing, u"", 0);
    StorageImageClose(Backing);
  } else if (Status != EFI_UNSUPPORTED && Status != EFI_INCOMPATIBLE_VERSION && Status != EFI_VOLUME_CORRUPTED &&
             Status != EFI_OUT_OF_RESOURCES) {
    std::fprintf(stderr, "fuzz: the open answered %llx\n", static_cast<unsigned long long>(Status));
    std::abort();
  }
  Balance.Check("the volume image");
  return 0;
}
