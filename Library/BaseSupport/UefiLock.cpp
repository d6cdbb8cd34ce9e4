/*
 * Guards short sections by raising the task priority level; the lock keeps the level to restore on
 * release and is not recursive.
 */
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

EFI_LOCK *EfiInitializeLock(IN OUT EFI_LOCK *Lock, IN EFI_TPL Priority) {
  Lock->Tpl = Priority;
  Lock->OwnerTpl = TPL_APPLICATION;
  Lock->Lock = EfiLockReleased;
  return Lock;
}

VOID EfiAcquireLock(IN EFI_LOCK *Lock) {
  ASSERT(Lock->Lock == EfiLockReleased);
  Lock->OwnerTpl = gBS->RaiseTPL(Lock->Tpl);
  Lock->Lock = EfiLockAcquired;
}

EFI_STATUS EfiAcquireLockOrFail(IN EFI_LOCK *Lock) {
  ASSERT(Lock->Lock != EfiLockUninitialized);
  if (Lock->Lock == EfiLockAcquired) {
    return EFI_ACCESS_DENIED;
  }
  EfiAcquireLock(Lock);
  return EFI_SUCCESS;
}

VOID EfiReleaseLock(IN EFI_LOCK *Lock) {
  ASSERT(Lock->Lock == EfiLockAcquired);
  EFI_TPL Tpl = Lock->OwnerTpl;
  // Marked released before the level drops, since RestoreTPL may run pending notifications that
  // take this same lock.
  Lock->Lock = EfiLockReleased;
  gBS->RestoreTPL(Tpl);
}
