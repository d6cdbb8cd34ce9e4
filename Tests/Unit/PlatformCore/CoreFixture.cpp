#include "CoreFixture.h"

#include <Uefi/Protocol/LoadedImage.h>

#include <cstring>
#include <memory>

namespace {

// The source buffer of an image made from a test function: a marker and the index of its entry.
struct TEST_IMAGE_FILE {
  char Magic[16];
  UINT64 Index;
};
constexpr char TEST_IMAGE_MAGIC[16] = "core test image";

struct TEST_IMAGE_ENTRY {
  UINT16 Subsystem;
  CoreFixture::IMAGE_ENTRY Entry;
};

// Entries stay where they are (the loaded image's ImageBase points at them) until the test ends.
std::vector<std::unique_ptr<TEST_IMAGE_ENTRY>> gTestImages;
// Only the address matters: TestImageLoad stores it in BoardContext, and TestImageUnload
// recognises its own images by it.
char gTestImageMarker;

// The image entry is a bare function pointer and cannot carry a std::function, so the callable is
// fetched through the loaded image's ImageBase.
EFI_STATUS EFIAPI TestImageTrampoline(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = SystemTable->BootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                                                reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return static_cast<TEST_IMAGE_ENTRY *>(Loaded->ImageBase)->Entry(ImageHandle, SystemTable);
}

EFI_STATUS TestImageLoad(CONST VOID *Buffer, UINTN Size, CORE_IMAGE_FORMAT *Format) {
  TEST_IMAGE_FILE File;
  if (Buffer == nullptr || Size != sizeof(File)) {
    return HostedImageLoad(Buffer, Size, Format);
  }
  std::memcpy(&File, Buffer, sizeof(File));
  if (std::memcmp(File.Magic, TEST_IMAGE_MAGIC, sizeof(File.Magic)) != 0 || File.Index >= gTestImages.size()) {
    return HostedImageLoad(Buffer, Size, Format);
  }
  TEST_IMAGE_ENTRY *Entry = gTestImages[File.Index].get();
  Format->ImageBase = Entry;
  Format->ImageSize = sizeof(*Entry);
  Format->Entry = TestImageTrampoline;
  Format->Subsystem = Entry->Subsystem;
  Format->BoardContext = &gTestImageMarker;
  return EFI_SUCCESS;
}

VOID TestImageUnload(CORE_IMAGE_FORMAT *Format) {
  // A test image needs no release here, because gTestImages owns its memory.
  if (Format->BoardContext != &gTestImageMarker) {
    HostedImageUnload(Format);
  }
}

} // namespace

CoreFixture::CoreFixture() {
  Options.RamSize = 64 * SIZE_1MB;
  Options.Clock = HostedClockManual;
  Options.CaptureConsole = true;
  Options.CaptureLog = true;
  Options.ImageLoad = TestImageLoad;
  Options.ImageUnload = TestImageUnload;
}

void CoreFixture::SetUp() {
  // These resets belong here and not in Start, so that Restart keeps the variables and the log of
  // the run before it.
  HostedClearVariableBlob();
  HostedFailVariableWrites(FALSE);
  HostedFailPoolAllocations(0);
  HostedClearLog();
  Start();
}

void CoreFixture::TearDown() {
  Stop();
  gTestImages.clear();
  if (HasFailure()) {
    for (const std::string &Line : HostedLogLines()) {
      std::fprintf(stderr, "[core log] %s\n", Line.c_str());
    }
  }
}

void CoreFixture::Start() {
  HostedConsoleClear();
  EFI_STATUS Status = HostedStart(Options);
  // A failure returns before the table pointers are read.
  ASSERT_EQ(Status, EFI_SUCCESS) << "the hosted core did not come up";
  St = CoreSystemTable();
  Bs = St->BootServices;
  Rt = St->RuntimeServices;
  FirmwareImage = CoreFirmwareImageHandle();
}

void CoreFixture::Stop() {
  // After a failed start there is nothing to stop, and the leak checks are skipped.
  if (!HostedIsRunning()) {
    return;
  }
  HostedFailPoolAllocations(0);
  UINTN Leaked = HostedStop();
  EXPECT_EQ(Leaked, 0u) << "images leaked pool buffers";
  // Counts over the whole log since it was last cleared, so lines from before a Restart count too.
  EXPECT_EQ(LogCount("leaked"), 0u) << "the core reported leaked pool";
  EXPECT_EQ(HostedPoolOutstanding(), 0u) << "host allocations outlived the core";
  St = nullptr;
  Bs = nullptr;
  Rt = nullptr;
  FirmwareImage = nullptr;
}

void CoreFixture::Restart() {
  Stop();
  Start();
}

std::vector<EFI_MEMORY_DESCRIPTOR> CoreFixture::MemoryMap() {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EXPECT_EQ(Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> Map(Size + 8 * DescriptorSize);
  Size = Map.size();
  EXPECT_EQ(Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key, &DescriptorSize,
                             &Version),
            EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> Descriptors;
  for (UINTN Offset = 0; DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR) && Offset + DescriptorSize <= Size;
       Offset += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR Descriptor;
    std::memcpy(&Descriptor, Map.data() + Offset, sizeof(Descriptor));
    Descriptors.push_back(Descriptor);
  }
  return Descriptors;
}

UINT64 CoreFixture::FreeMemoryPages() {
  UINT64 Free = 0;
  for (const EFI_MEMORY_DESCRIPTOR &Descriptor : MemoryMap()) {
    Free += Descriptor.Type == EfiConventionalMemory ? Descriptor.NumberOfPages : 0;
  }
  return Free;
}

UINTN CoreFixture::LogCount(const std::string &Text) {
  UINTN Count = 0;
  for (const std::string &Line : HostedLogLines()) {
    if (Line.find(Text) != std::string::npos) {
      Count++;
    }
  }
  return Count;
}

std::vector<UINT8> CoreFixture::MakeImage(UINT16 Subsystem, IMAGE_ENTRY Entry) {
  gTestImages.push_back(std::make_unique<TEST_IMAGE_ENTRY>(TEST_IMAGE_ENTRY{Subsystem, std::move(Entry)}));
  TEST_IMAGE_FILE File = {};
  std::memcpy(File.Magic, TEST_IMAGE_MAGIC, sizeof(File.Magic));
  File.Index = gTestImages.size() - 1;
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&File);
  return std::vector<UINT8>(Bytes, Bytes + sizeof(File));
}

EFI_HANDLE CoreFixture::LoadImageOf(UINT16 Subsystem, IMAGE_ENTRY Entry) {
  std::vector<UINT8> File = MakeImage(Subsystem, std::move(Entry));
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Bs->LoadImage(FALSE, FirmwareImage, nullptr, File.data(), File.size(), &Image);
  // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_EQ(Status, EFI_SUCCESS) << "LoadImage of a test image";
  return Image;
}
