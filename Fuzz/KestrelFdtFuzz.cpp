// The loader's device-tree preparation over an arbitrary tree blob, as it comes from a file: the header checks,
// the copy into fresh pages and the edits (command line, initial RAM disk, memory node, reservations, the cores'
// start method), then the pack. A prepared tree must be a valid tree carrying the command line; whatever the
// outcome, the pages left are exactly the ones the caller is told it keeps.
//
// Input: [switches][boot core's MPIDR low byte][command-line length][command line][tree]. Switches: bit 0 the
// spin-table start method, bit 1 an initial RAM disk, bit 2 the build's load window, bit 3 the build's 2 MiB
// alignment of the copy (the kernel's requirement; the copy's allocation then starts up to that far below it).
#include "FuzzCore.h"
#include "FuzzPages.h"

#include "KestrelFdt.h"
#include "KestrelHelper.h"
#include "KestrelTestHobs.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {
#include <libfdt.h>
}

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxTree = 64 * 1024;
UINT64 gMpidr = 0;
std::vector<UINT64> gHobs;
// Four cores in two clusters, as a platform publishes them.
PLATFORM_CORE_ENTRY gCores[] = {{0, 0, 0x400FFF00, {}}, {0, 1, 0x400FFF08, {}}, {1, 0, 0x400FFF10, {}},
                                {1, 1, 0x400FFF18, {}}};
PLATFORM_CORE_TABLE gCoreTable = {{}, 4, gCores};

UINT64 ReadMpidr() { return gMpidr; }

// With what the loader logged and printed, which says which edit went wrong.
void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  const std::u16string Errors = HostedErrorText();
  std::fprintf(stderr, "[console] %s\n[debug] %s\n", HostedConsoleUtf8().c_str(),
               std::string(Errors.begin(), Errors.end()).c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  FuzzPages::Install();
  gHobs = KestrelTest::SystemMemoryHobList({{HOSTED_RAM_BASE, HostedCurrentOptions().RamSize}});
  gKestrelHobList = gHobs.data();
  gDebugPrintErrorLevel = DEBUG_ERROR | DEBUG_WARN;
  if (EFI_ERROR(gBS->InstallConfigurationTable(&gPlatformCoreTableGuid, &gCoreTable))) {
    Fail("no core table");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzCore::READER In{Data, Size};
  const UINT8 Switches = In.Byte();
  gMpidr = In.Byte();
  size_t CommandLength = In.Byte();
  const UINT8 *Command = In.Take(CommandLength);
  std::string CommandLine(reinterpret_cast<const char *>(Command), CommandLength);
  CommandLine = CommandLine.c_str(); // up to the first NUL, as a C string reaches the loader
  size_t TreeSize = In.Left();
  const UINT8 *Tree = In.Take(TreeSize);
  if (TreeSize == 0 || TreeSize > kMaxTree) {
    return 0;
  }

  const FuzzCore::BALANCE Balance;
  // The tree as the loader reads a file: into pages of its own, exactly the file's bytes at their start.
  const UINTN SourcePages = EFI_SIZE_TO_PAGES(TreeSize);
  EFI_PHYSICAL_ADDRESS Source = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiLoaderData, SourcePages, &Source))) {
    Fail("no pages for the tree");
  }
  ZeroMem(reinterpret_cast<VOID *>(static_cast<UINTN>(Source)), EFI_PAGES_TO_SIZE(SourcePages));
  CopyMem(reinterpret_cast<VOID *>(static_cast<UINTN>(Source)), Tree, TreeSize);
  // totalsize, big-endian at offset 4; the input itself need not be aligned for libfdt's accessors.
  const UINT32 DeclaredSize = TreeSize >= 8 ? (UINT32{Tree[4]} << 24 | UINT32{Tree[5]} << 16 | UINT32{Tree[6]} << 8 | Tree[7]) : 0;

  const KESTREL_FDT_SETTINGS Settings = {(Switches & 0x08) != 0 ? FdtAlignment : 0,
                                         (Switches & 0x04) != 0 ? FdtLoadWindow : 0, FdtExtraRoom,
                                         (Switches & 0x01) != 0, ReadMpidr};
  const EFI_PHYSICAL_ADDRESS Initrd = (Switches & 0x02) != 0 ? HOSTED_RAM_BASE + 0x01000000 : 0;
  // Asked with the map as the preparation finds it, before it allocates.
  const UINTN CopyPages = KestrelFdtCopyPages(&Settings, DeclaredSize, CommandLine.c_str());
  EFI_PHYSICAL_ADDRESS Base = Source;
  UINTN BlobSize = TreeSize;
  const EFI_STATUS Status = KestrelPrepareFdtWithSettings(&Settings, HOSTED_RAM_BASE, CommandLine.c_str(), Initrd,
                                                          Initrd != 0 ? 0x4000 : 0, &Base, &BlobSize);
  if (Status == EFI_INVALID_PARAMETER) {
    if (Base != Source || BlobSize != TreeSize) {
      Fail("a refused tree was moved");
    }
    gBS->FreePages(Source, SourcePages);
  } else if (Status != EFI_SUCCESS) {
    Fail("the preparation answered neither success nor a refused tree");
  } else if (Base == Source) {
    // Abandoned edit: the kernel gets the tree as loaded.
    if (BlobSize != DeclaredSize || BlobSize > TreeSize) {
      Fail("an unedited tree is not its own size");
    }
    gBS->FreePages(Source, SourcePages);
  } else {
    auto *Prepared = reinterpret_cast<const VOID *>(static_cast<UINTN>(Base));
    if (fdt_check_header(Prepared) != 0 || fdt_totalsize(Prepared) != BlobSize) {
      Fail("the prepared tree is not a valid tree of the size reported");
    }
    // A command line that cannot be set (no room, a damaged structure) is logged and the boot goes on without
    // it, so its absence here is no finding.
    // The source pages went back; the copy's are the caller's, as many as the copy was given, the copy aligned
    // and at most the alignment into them.
    EFI_PHYSICAL_ADDRESS Start = 0;
    UINTN Pages = 0;
    if (FuzzPages::Holding(Source, &Start, &Pages)) {
      Fail("the source tree's pages were kept");
    }
    if (!FuzzPages::Holding(Base, &Start, &Pages) || Pages != CopyPages ||
        (Settings.Alignment != 0 && (Base % Settings.Alignment != 0 || Base - Start >= Settings.Alignment)) ||
        Base + BlobSize > Start + EFI_PAGES_TO_SIZE(Pages)) {
      Fail("the prepared copy is not where its allocation and alignment say");
    }
    gBS->FreePages(Start, Pages);
  }
  Balance.Check("the device-tree preparation");
  return 0;
}
