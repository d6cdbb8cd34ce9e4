// The PE32+ loader over arbitrary image files: headers, sections and base relocations come from the file. A
// refused file must leave every page where it was; an accepted one must lie in RAM with its entry inside it, and
// give all its pages back on unload.
#include "FuzzCore.h"

#include "CorePeLoader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const FuzzCore::BALANCE Balance;
  CORE_IMAGE_FORMAT Format = {};
  const EFI_STATUS Status = CorePeLoaderLoad(Data, Size, &Format);
  if (Status == EFI_SUCCESS) {
    const auto Base = reinterpret_cast<UINTN>(Format.ImageBase);
    const auto Entry = reinterpret_cast<UINTN>(Format.Entry);
    const UINT64 RamEnd = HOSTED_RAM_BASE + HostedCurrentOptions().RamSize;
    if (Base < HOSTED_RAM_BASE || Format.ImageSize == 0 || Format.ImageSize > RamEnd - Base ||
        Entry < Base || Entry - Base >= Format.ImageSize) {
      std::fprintf(stderr, "fuzz: accepted image at %zx+%llx with entry %zx\n", static_cast<size_t>(Base),
                   static_cast<unsigned long long>(Format.ImageSize), static_cast<size_t>(Entry));
      std::abort();
    }
    CorePeLoaderUnload(&Format);
  } else if (Status != EFI_UNSUPPORTED && Status != EFI_LOAD_ERROR && Status != EFI_OUT_OF_RESOURCES &&
             Status != EFI_INVALID_PARAMETER) {
    std::fprintf(stderr, "fuzz: the loader answered %llx\n", static_cast<unsigned long long>(Status));
    std::abort();
  }
  Balance.Check("the PE loader");
  return 0;
}
