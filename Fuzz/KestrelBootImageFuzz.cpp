// The loader's Android boot images and Boot#### options over arbitrary bytes. A boot image goes through the whole
// file loader (a partition's Block I/O on the hosted core, named by a boot option, with a range node behind it)
// and through BdsFileBootImageLoad on a copy of exactly its own size, so that a read past the image shows. A load
// option goes through the parser and, as Boot0001, through the search. What a successful load placed is checked
// against the image and given back; a failed one must have taken nothing.
//
// Input: one byte (bit 0 clear: a boot image, set: a load option), then the image or the option.
#include "FuzzCore.h"

#include "BdsFilePathInternal.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Guid/Fdt.h>
#include <Uefi/Guid/GlobalVariable.h>
#include <Uefi/Protocol/BlockIo.h>

#include <libfdt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr UINT32 kBlockSize = 512;
constexpr UINTN kPartitionBlocks = 256;
constexpr UINT32 kVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void Fail(const char *What, UINT64 A = 0, UINT64 B = 0) {
  std::fprintf(stderr, "fuzz: %s (%llx, %llx)\n", What, static_cast<unsigned long long>(A),
               static_cast<unsigned long long>(B));
  std::abort();
}

struct PARTITION {
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO_MEDIA Media;
  std::vector<UINT8> Bytes;
};
PARTITION gPartition;
EFI_DEVICE_PATH_PROTOCOL *gPath = nullptr;
UINTN gPathSize = 0;

EFI_STATUS EFIAPI PartitionRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                VOID *Buffer) {
  if (MediaId != gPartition.Media.MediaId || BufferSize % kBlockSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Lba > kPartitionBlocks || BufferSize / kBlockSize > kPartitionBlocks - Lba) {
    Fail("the loader read past the partition", Lba, BufferSize);
  }
  std::memcpy(Buffer, gPartition.Bytes.data() + Lba * kBlockSize, BufferSize);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PartitionRefuse(EFI_BLOCK_IO_PROTOCOL *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PartitionReset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PartitionWrite(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, VOID *) { return EFI_UNSUPPORTED; }

// Pages the code under test takes, so that a successful load's kernel, RAM disk and partition copy can be given
// back (the loader hands only the kernel to its caller).
std::map<EFI_PHYSICAL_ADDRESS, UINTN> gTaken;
EFI_BOOT_SERVICES *gReal = nullptr;
EFI_BOOT_SERVICES gTracking;

EFI_STATUS EFIAPI TrackAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                     EFI_PHYSICAL_ADDRESS *Memory) {
  EFI_STATUS Status = gReal->AllocatePages(Type, MemoryType, Pages, Memory);
  if (!EFI_ERROR(Status)) {
    gTaken[*Memory] = Pages;
  }
  return Status;
}
EFI_STATUS EFIAPI TrackFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  gTaken.erase(Memory);
  return gReal->FreePages(Memory, Pages);
}

void Start() {
  FuzzCore::Start();
  if (gPath != nullptr) {
    return;
  }
  gImageHandle = CoreFirmwareImageHandle();
  gPartition.Media = {};
  gPartition.Media.MediaId = 3;
  gPartition.Media.MediaPresent = TRUE;
  gPartition.Media.LogicalPartition = TRUE;
  gPartition.Media.BlockSize = kBlockSize;
  gPartition.Media.LastBlock = kPartitionBlocks - 1;
  gPartition.BlockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
  gPartition.BlockIo.Media = &gPartition.Media;
  gPartition.BlockIo.Reset = PartitionReset;
  gPartition.BlockIo.ReadBlocks = PartitionRead;
  gPartition.BlockIo.WriteBlocks = PartitionWrite;
  gPartition.BlockIo.FlushBlocks = PartitionRefuse;
  gPartition.Bytes.assign(kPartitionBlocks * kBlockSize, 0);
  EFI_DEVICE_PATH_PROTOCOL *Partition =
      ConvertTextToDevicePath(u"VenHw(6B0F2A14-73C5-4E38-A1D2-5F7C90E3B611)/"
                              u"HD(1,GPT,1C9B5E02-4F6A-4D3B-8E71-2A0D6C4F9B35,0x800,0x100)");
  gPath = ConvertTextToDevicePath(u"VenHw(6B0F2A14-73C5-4E38-A1D2-5F7C90E3B611)/"
                                  u"HD(1,GPT,1C9B5E02-4F6A-4D3B-8E71-2A0D6C4F9B35,0x800,0x100)/Offset(0x0,0x0)");
  if (Partition == nullptr || gPath == nullptr) {
    Fail("the partition's path did not convert");
  }
  gPathSize = GetDevicePathSize(gPath);
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Partition,
                                                       &gEfiBlockIoProtocolGuid, &gPartition.BlockIo, nullptr))) {
    Fail("the partition could not be installed");
  }
  // Boot0000 names another device, so that a fuzzed Boot0001 is reached by the search.
  EFI_DEVICE_PATH_PROTOCOL *Other = ConvertTextToDevicePath(u"VenHw(0D4A7C35-2B9E-4F16-8A03-6E51C2B7D940)");
  std::vector<UINT8> Option = {1, 0, 0, 0, static_cast<UINT8>(GetDevicePathSize(Other)), 0, 'x', 0, 0, 0};
  Option.insert(Option.end(), reinterpret_cast<UINT8 *>(Other),
                reinterpret_cast<UINT8 *>(Other) + GetDevicePathSize(Other));
  FreePool(Other);
  if (EFI_ERROR(gRT->SetVariable(const_cast<CHAR16 *>(u"Boot0000"), &gEfiGlobalVariableGuid, kVariableAttributes,
                                 Option.size(), Option.data()))) {
    Fail("Boot0000 could not be set");
  }
  gReal = gBS;
  gTracking = *gBS;
  gTracking.AllocatePages = TrackAllocatePages;
  gTracking.FreePages = TrackFreePages;
}

// The core keeps some records once it has needed them (handle database growth, the first connection of the
// partition); one load of a blank partition before any input is measured leaves them in place.
void WarmUp() {
  static bool Done = false;
  if (Done) {
    return;
  }
  Done = true;
  EFI_PHYSICAL_ADDRESS Base = 0;
  UINTN Size = 0;
  BdsFileLoad(gPath, AllocateAnyPages, &Base, &Size);
}

VOID *TreeTable() {
  EFI_SYSTEM_TABLE *St = CoreSystemTable();
  for (UINTN Index = 0; Index < St->NumberOfTableEntries; Index++) {
    if (CompareGuid(&St->ConfigurationTable[Index].VendorGuid, &gFdtTableGuid)) {
      return St->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

// A successful load: the kernel where its header says with the image's bytes, the tree table inside it and
// acceptable to libfdt. Then everything the load took goes back.
void CheckLoaded(const UINT8 *Image, UINTN ImageSize, EFI_PHYSICAL_ADDRESS Base, UINTN Size) {
  ANDROID_BOOTIMG_HEADER Header;
  if (ImageSize < sizeof(Header)) {
    Fail("an image shorter than its header loaded", ImageSize);
  }
  std::memcpy(&Header, Image, sizeof(Header));
  if (Base != Header.KernelAddress || Size != Header.KernelSize || Header.PageSize + UINT64(Size) > ImageSize) {
    Fail("the kernel is not what the header describes", Base, Size);
  }
  if (std::memcmp(reinterpret_cast<const VOID *>(static_cast<UINTN>(Base)), Image + Header.PageSize, Size) != 0) {
    Fail("the kernel's bytes differ from the image");
  }
  auto *Tree = static_cast<const UINT8 *>(TreeTable());
  const UINT8 *Kernel = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Base));
  if (Tree < Kernel || Tree + sizeof(fdt_header) > Kernel + Size || fdt_check_header(Tree) != 0 ||
      fdt_totalsize(Tree) > static_cast<UINTN>(Kernel + Size - Tree)) {
    Fail("the published tree is not one inside the kernel");
  }
  gReal->InstallConfigurationTable(&gFdtTableGuid, nullptr);
  while (!gTaken.empty()) {
    auto First = gTaken.begin();
    gReal->FreePages(First->first, First->second);
    gTaken.erase(First);
  }
}

void RunImage(const UINT8 *Data, size_t Size) {
  // Straight from an image of exactly its own size, in host memory the sanitizer watches.
  {
    FuzzCore::BALANCE Balance;
    std::vector<UINT8> Copy(Data, Data + Size);
    EFI_PHYSICAL_ADDRESS Base = 0;
    UINTN Loaded = 0;
    gBS = &gTracking;
    EFI_STATUS Status = BdsFileBootImageLoad(Copy.empty() ? nullptr : Copy.data(), Copy.size(), &Base, &Loaded);
    gBS = gReal;
    if (!EFI_ERROR(Status)) {
      CheckLoaded(Data, Size, Base, Loaded);
    } else if (!gTaken.empty()) {
      Fail("a failed load kept pages", Status);
    }
    Balance.Check("BdsFileBootImageLoad");
  }
  // Through the file loader, from the partition.
  {
    FuzzCore::BALANCE Balance;
    size_t Count = Size < gPartition.Bytes.size() ? Size : gPartition.Bytes.size();
    std::fill(gPartition.Bytes.begin(), gPartition.Bytes.end(), 0);
    std::memcpy(gPartition.Bytes.data(), Data, Count);
    std::vector<UINT8> Option = {1, 0, 0, 0, static_cast<UINT8>(gPathSize), 0, 'a', 0, 0, 0};
    Option.insert(Option.end(), reinterpret_cast<UINT8 *>(gPath), reinterpret_cast<UINT8 *>(gPath) + gPathSize);
    gRT->SetVariable(const_cast<CHAR16 *>(u"Boot0001"), &gEfiGlobalVariableGuid, kVariableAttributes, Option.size(),
                     Option.data());
    EFI_PHYSICAL_ADDRESS Base = 0;
    UINTN Loaded = 0;
    gBS = &gTracking;
    EFI_STATUS Status = BdsFileLoad(gPath, AllocateAnyPages, &Base, &Loaded);
    gBS = gReal;
    gRT->SetVariable(const_cast<CHAR16 *>(u"Boot0001"), &gEfiGlobalVariableGuid, 0, 0, nullptr);
    if (!EFI_ERROR(Status)) {
      CheckLoaded(gPartition.Bytes.data(), gPartition.Bytes.size(), Base, Loaded);
    } else if (!gTaken.empty()) {
      Fail("a failed load kept pages", Status);
    }
    Balance.Check("BdsFileLoad of a boot image");
  }
}

void RunOption(const UINT8 *Data, size_t Size) {
  FuzzCore::BALANCE Balance;
  // The parser on pool of exactly the option's size.
  VOID *Copy = Size == 0 ? nullptr : AllocateCopyPool(Size, Data);
  BOOT_OPTION_ENTRY *Option = nullptr;
  EFI_STATUS Status = BdsFileParseLoadOption(Copy, Size, &Option);
  if (!EFI_ERROR(Status)) {
    auto *Start = static_cast<UINT8 *>(Copy);
    auto *List = reinterpret_cast<UINT8 *>(Option->FilePathList);
    if (Option->LoadOption != Copy || Option->LoadOptionSize != Size || List < Start + 8 ||
        List + Option->FilePathListLength > Start + Size ||
        (Option->OptionalData == nullptr
             ? List + Option->FilePathListLength != Start + Size
             : static_cast<UINT8 *>(Option->OptionalData) != List + Option->FilePathListLength ||
                   static_cast<UINT8 *>(Option->OptionalData) + Option->OptionalDataSize != Start + Size)) {
      Fail("the parsed option does not lie inside its data", Size);
    }
    BdsFileFreeBootOption(Option);
  } else if (Copy != nullptr) {
    FreePool(Copy);
  }
  // As Boot0001, behind a Boot0000 for another device.
  gRT->SetVariable(const_cast<CHAR16 *>(u"Boot0001"), &gEfiGlobalVariableGuid, kVariableAttributes, Size,
                   const_cast<UINT8 *>(Data));
  Option = nullptr;
  Status = BdsFileFindBootOption(gPath, &Option);
  if (!EFI_ERROR(Status)) {
    if (Option->LoadOptionIndex != 1 || Option->FilePathListLength < gPathSize ||
        std::memcmp(Option->FilePathList, gPath, gPathSize) != 0) {
      Fail("the search returned an option for another path", Option->LoadOptionIndex);
    }
    BdsFileFreeBootOption(Option);
  }
  gRT->SetVariable(const_cast<CHAR16 *>(u"Boot0001"), &gEfiGlobalVariableGuid, 0, 0, nullptr);
  Balance.Check("the boot option reader");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) {
    return 0;
  }
  Start();
  WarmUp();
  if ((Data[0] & 1) == 0) {
    RunImage(Data + 1, Size - 1);
  } else {
    RunOption(Data + 1, Size - 1);
  }
  return 0;
}
