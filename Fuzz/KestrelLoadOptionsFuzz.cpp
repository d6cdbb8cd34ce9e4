// Kestrel's reading of its load options as the boot manager hands them over from a boot variable: any UCS-2
// bytes, with their size, terminated or not (or, with the size left 0, as a terminated string). Whatever the
// parse answers, a success names a kernel, a failure leaves no strings behind, and nothing is read past the
// options (the buffer holds exactly them).
//
// Input: [flags: bit 0 = the size is left 0 and a NUL is appended][the options' bytes].
#include "FuzzCore.h"

#include "Kestrel.h"

#include <HiiDatabase.h>

#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/LoadedImage.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

// The image whose options are parsed, with the string package registered once for the whole run.
EFI_LOADED_IMAGE_PROTOCOL *LoadedImage() {
  static EFI_LOADED_IMAGE_PROTOCOL *Loaded = [] {
    FuzzCore::Start();
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image)))) {
      Fail("the firmware image has no loaded-image protocol");
    }
    if (EFI_ERROR(HiiDatabaseInstall())) {
      Fail("no HII database");
    }
    gKestrelHiiHandle = HiiAddPackages(&gKestrelPackageListGuid, nullptr, gKestrelStringPackage, nullptr);
    if (gKestrelHiiHandle == nullptr) {
      Fail("the string package was refused");
    }
    return Image;
  }();
  return Loaded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) {
    return 0;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = LoadedImage();
  const bool Terminated = (Data[0] & 1) != 0;
  const size_t Bytes = Size - 1;
  std::vector<CHAR16> Options((Bytes + 1) / 2 + (Terminated ? 1 : 0), 0);
  if (Bytes != 0) {
    std::memcpy(Options.data(), Data + 1, Bytes);
  }

  const FuzzCore::BALANCE Balance;
  Loaded->LoadOptions = Options.empty() ? nullptr : Options.data();
  Loaded->LoadOptionsSize = Terminated ? 0 : static_cast<UINT32>(Bytes);
  KESTREL_BOOT_ARGUMENTS Arguments;
  const EFI_STATUS Status = KestrelParseLoadOptions(&Arguments);
  Loaded->LoadOptions = nullptr;
  Loaded->LoadOptionsSize = 0;
  if (!EFI_ERROR(Status) && Arguments.KernelPath == nullptr) {
    Fail("a successful parse names no kernel");
  }
  if (EFI_ERROR(Status) && (Arguments.KernelPath != nullptr || Arguments.FdtPath != nullptr ||
                            Arguments.InitrdPath != nullptr || Arguments.CommandLine != nullptr)) {
    Fail("a failed parse left strings behind");
  }
  KestrelFreeBootArguments(&Arguments);
  Balance.Check("the load-option parse");
  return 0;
}
