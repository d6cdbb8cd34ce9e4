// Helpers every UEFI image uses: the TPL lock and installing a set of driver bindings.
#pragma once
#include <Uefi.h>
#include <Uefi/Protocol/DriverBinding.h>

// A TPL lock: acquiring raises to Tpl and keeps the level the owner came from. On this single processor it
// guards against notification functions, not other processors.
typedef enum : UINT32 { EfiLockUninitialized = 0, EfiLockReleased = 1, EfiLockAcquired = 2 } EFI_LOCK_STATE;
typedef struct {
  EFI_TPL Tpl;
  EFI_TPL OwnerTpl;
  EFI_LOCK_STATE Lock;
} EFI_LOCK;
UEFI_LAYOUT(EFI_LOCK, 24);

#define EFI_INITIALIZE_LOCK_VARIABLE(Priority) {(Priority), TPL_APPLICATION, EfiLockReleased}

EFI_LOCK *EfiInitializeLock(IN OUT EFI_LOCK *Lock, IN EFI_TPL Priority);
// Acquiring a lock that is held is a broken precondition (asserted).
VOID EfiAcquireLock(IN EFI_LOCK *Lock);
// EFI_ACCESS_DENIED, and nothing changes, when the lock is already held.
EFI_STATUS EfiAcquireLockOrFail(IN EFI_LOCK *Lock);
VOID EfiReleaseLock(IN EFI_LOCK *Lock);

// Installs each binding on a new handle of its own, owned by ImageHandle, in the order given. When one fails, those
// already installed are taken down again and its status is returned.
EFI_STATUS EfiLibInstallDriverBindings(IN EFI_HANDLE ImageHandle, IN EFI_DRIVER_BINDING_PROTOCOL *const *Bindings,
                                       IN UINTN Count);
// Takes installed bindings down in reverse order, so that upper layers leave first, disconnecting each from every
// controller it manages. A binding that will not come off stays installed and its status is returned; the rest
// still go.
EFI_STATUS EfiLibUninstallDriverBindings(IN EFI_DRIVER_BINDING_PROTOCOL *const *Bindings, IN UINTN Count);
