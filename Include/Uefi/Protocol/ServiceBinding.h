// The generic service binding protocol. Each service (MNP, ARP, IP4, UDP4, ...) installs it under its own
// GUID, declared with that service's protocol.
#pragma once
#include <Uefi.h>

typedef struct _EFI_SERVICE_BINDING_PROTOCOL EFI_SERVICE_BINDING_PROTOCOL;

// *ChildHandle NULL creates a new handle; otherwise the protocol is added to the handle given.
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_CREATE_CHILD)(IN EFI_SERVICE_BINDING_PROTOCOL *This,
                                                             IN OUT EFI_HANDLE *ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_DESTROY_CHILD)(IN EFI_SERVICE_BINDING_PROTOCOL *This,
                                                              IN EFI_HANDLE ChildHandle);

struct _EFI_SERVICE_BINDING_PROTOCOL {
  EFI_SERVICE_BINDING_CREATE_CHILD CreateChild;
  EFI_SERVICE_BINDING_DESTROY_CHILD DestroyChild;
};
UEFI_LAYOUT(EFI_SERVICE_BINDING_PROTOCOL, 16);
