// A ledger of the page allocations made through gBS, for the fuzzers of code that keeps some of its pages for a
// caller (a loader handing memory to a kernel): every allocation is recorded with its size, and a release must
// name an allocation exactly. The ledger sits in a copy of the boot services that gBS points to from Install on.
#pragma once
#include "FuzzCore.h"

#include <Library/UefiBootServicesTableLib.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace FuzzPages {

struct LEDGER {
  EFI_BOOT_SERVICES *Core = nullptr;
  EFI_BOOT_SERVICES Services = {};
  std::map<EFI_PHYSICAL_ADDRESS, UINTN> Live;
};

inline LEDGER &Ledger() {
  static LEDGER Instance;
  return Instance;
}

inline EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                       EFI_PHYSICAL_ADDRESS *Memory) {
  EFI_STATUS Status = Ledger().Core->AllocatePages(Type, MemoryType, Pages, Memory);
  if (!EFI_ERROR(Status)) {
    Ledger().Live[*Memory] = Pages;
  }
  return Status;
}

inline EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  auto It = Ledger().Live.find(Memory);
  if (It == Ledger().Live.end() || It->second != Pages) {
    std::fprintf(stderr, "fuzz: a release of pages that are not one allocation\n");
    std::abort();
  }
  Ledger().Live.erase(It);
  return Ledger().Core->FreePages(Memory, Pages);
}

inline void Install() {
  LEDGER &Self = Ledger();
  Self.Core = gBS;
  Self.Services = *gBS;
  Self.Services.AllocatePages = AllocatePages;
  Self.Services.FreePages = FreePages;
  gBS = &Self.Services;
}

// The live allocation that holds Address, if any: its start and its pages.
inline bool Holding(EFI_PHYSICAL_ADDRESS Address, EFI_PHYSICAL_ADDRESS *Start, UINTN *Pages) {
  auto It = Ledger().Live.upper_bound(Address);
  if (It == Ledger().Live.begin()) {
    return false;
  }
  --It;
  if (Address >= It->first + EFI_PAGES_TO_SIZE(It->second)) {
    return false;
  }
  *Start = It->first;
  *Pages = It->second;
  return true;
}

} // namespace FuzzPages
