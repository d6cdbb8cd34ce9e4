// Fault injection for the allocation-failure tests of this directory.
#pragma once
#include <Library/UefiBootServicesTableLib.h>

// Fails the Nth pool allocation from now on (counting from 1) and passes the others through.
class POOL_FAILURE {
public:
  explicit POOL_FAILURE(UINTN FailAt) {
    Remaining = FailAt;
    Saved = gBS->AllocatePool;
    gBS->AllocatePool = Hook;
  }
  ~POOL_FAILURE() { gBS->AllocatePool = Saved; }
  POOL_FAILURE(const POOL_FAILURE &) = delete;
  POOL_FAILURE &operator=(const POOL_FAILURE &) = delete;
  // Whether the allocation to fail was reached.
  static bool Fired() { return Remaining == 0; }

private:
  static EFI_STATUS EFIAPI Hook(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    if (Remaining > 0 && --Remaining == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    return Saved(Type, Size, Buffer);
  }
  static inline UINTN Remaining;
  static inline EFI_ALLOCATE_POOL Saved;
};
