// Leaving boot services: the memory map key has to be current when ExitBootServices sees it, and anything that
// allocates in between (our own buffer included) makes it stale, so the map is read again until it sticks.
#include <Library/BdsLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// A firmware that keeps refusing a fresh key will not accept one on the ninth try either.
constexpr UINTN BDS_EXIT_BOOT_SERVICES_PASSES = 8;

VOID ReleaseMap(EFI_MEMORY_DESCRIPTOR **Map, UINTN *Pages) {
  if (*Map != nullptr) {
    gBS->FreePages(reinterpret_cast<UINTN>(*Map), *Pages);
    *Map = nullptr;
    *Pages = 0;
  }
}

// Reads the map into *Map (grown in pages as the firmware asks). Any error but a too-small buffer ends the pass.
EFI_STATUS ReadMemoryMap(EFI_MEMORY_DESCRIPTOR **Map, UINTN *Pages, UINTN *MapKey) {
  for (;;) {
    UINTN MapSize = EFI_PAGES_TO_SIZE(*Pages);
    UINTN DescriptorSize = 0;
    UINT32 DescriptorVersion = 0;
    EFI_STATUS Status = gBS->GetMemoryMap(&MapSize, *Map, MapKey, &DescriptorSize, &DescriptorVersion);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    ReleaseMap(Map, Pages);
    // One page more: our own allocation may add a descriptor.
    UINTN Wanted = EFI_SIZE_TO_PAGES(MapSize) + 1;
    EFI_PHYSICAL_ADDRESS Buffer = 0;
    Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Wanted, &Buffer);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    *Map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(static_cast<UINTN>(Buffer));
    *Pages = Wanted;
  }
}

} // namespace

EFI_STATUS BdsLeaveBootServices(IN EFI_HANDLE ImageHandle) {
  EFI_MEMORY_DESCRIPTOR *Map = nullptr;
  UINTN Pages = 0;
  EFI_STATUS Status = EFI_ABORTED;
  for (UINTN Pass = 0; Pass < BDS_EXIT_BOOT_SERVICES_PASSES; Pass++) {
    UINTN MapKey = 0;
    Status = ReadMemoryMap(&Map, &Pages, &MapKey);
    if (EFI_ERROR(Status)) {
      ReleaseMap(&Map, &Pages);
      continue;
    }
    Status = gBS->ExitBootServices(ImageHandle, MapKey);
    if (!EFI_ERROR(Status)) {
      // The map buffer stays: boot-services data the kernel may reclaim.
      return EFI_SUCCESS;
    }
    ReleaseMap(&Map, &Pages);
  }
  return Status;
}
