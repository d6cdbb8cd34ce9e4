// The DXE services table of the firmware an image runs in (the dispatcher, the GCD maps). Every image has its
// own copy of the pointer, found among the configuration tables of the system table it was started with.
#pragma once
#include <Uefi.h>
#include <Uefi/Pi/DxeServices.h>

extern EFI_DXE_SERVICES *gDS;

// Sets gDS from SystemTable's configuration tables: EFI_NOT_FOUND (and gDS NULL) when the firmware publishes no
// table with a valid header, EFI_INVALID_PARAMETER for no system table. Usable as an image constructor.
EFI_STATUS EFIAPI DxeServicesTableLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// gDS, looked up through gST on first use when no constructor ran; NULL when the firmware has none.
EFI_DXE_SERVICES *DxeServicesTable(VOID);
