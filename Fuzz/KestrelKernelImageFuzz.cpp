// The loader's reading of a kernel image's headers (the optional legacy header, then the arm64 image header) and
// where the image then has to go, over arbitrary file bytes and load addresses. The layout must describe a
// placement the boot protocol allows and never promise less room than the file takes.
//
// Input: [load address, 8 bytes LE][the image file].
#include "FuzzCore.h"

#include "LinuxStarter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Fail(const char *What, UINT64 A, UINT64 B) {
  std::fprintf(stderr, "fuzz: %s (%llx, %llx)\n", What, static_cast<unsigned long long>(A),
               static_cast<unsigned long long>(B));
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 8) {
    return 0;
  }
  UINT64 Address;
  std::memcpy(&Address, Data, sizeof(Address));
  const UINT8 *File = Data + 8;
  const UINTN FileSize = Size - 8;

  STARTER_KERNEL_LAYOUT Layout;
  std::memset(&Layout, 0xA5, sizeof(Layout));
  StarterKernelLayout(File, FileSize, &Layout);
  const BOOLEAN Legacy = StarterHasLegacyHeader(File, FileSize);
  if (Layout.HeaderSize != (Legacy ? STARTER_LEGACY_HEADER_SIZE : 0)) {
    Fail("the header size does not follow the legacy magic", Layout.HeaderSize, Legacy);
  }
  if (Layout.ReserveSize < FileSize) {
    Fail("less room than the file", Layout.ReserveSize, FileSize);
  }
  if ((Layout.TextOffset & EFI_PAGE_MASK) != 0 || Layout.TextOffset >= STARTER_KERNEL_ALIGNMENT) {
    Fail("a text offset the boot protocol cannot honour", Layout.TextOffset, 0);
  }

  // Addresses that leave room to move up to the next 2 MiB boundary.
  Address &= 0x0000FFFFFFFFF000ull;
  const UINT64 Destination = StarterKernelDestination(Address, Layout.TextOffset);
  if (Destination < Address || ((Destination - Layout.TextOffset) & (STARTER_KERNEL_ALIGNMENT - 1)) != 0 ||
      Destination - Address >= STARTER_KERNEL_ALIGNMENT + Layout.TextOffset) {
    Fail("a destination the boot protocol does not allow", Address, Destination);
  }
  return 0;
}
