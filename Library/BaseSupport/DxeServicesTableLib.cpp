// The image's copy of the DXE services table pointer.
#include <Library/BaseMemoryLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

EFI_DXE_SERVICES *gDS = nullptr;

EFI_STATUS EFIAPI DxeServicesTableLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  gDS = nullptr;
  if (SystemTable == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (SystemTable->ConfigurationTable == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE *Entry = &SystemTable->ConfigurationTable[Index];
    if (!CompareGuid(&Entry->VendorGuid, &gEfiDxeServicesTableGuid)) {
      continue;
    }
    // A table that does not say what it is would have us call through garbage.
    EFI_DXE_SERVICES *Table = static_cast<EFI_DXE_SERVICES *>(Entry->VendorTable);
    if (Table == nullptr || Table->Hdr.Signature != DXE_SERVICES_SIGNATURE ||
        Table->Hdr.HeaderSize < sizeof(EFI_TABLE_HEADER)) {
      return EFI_NOT_FOUND;
    }
    gDS = Table;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_DXE_SERVICES *DxeServicesTable(VOID) {
  if (gDS == nullptr && gST != nullptr) {
    DxeServicesTableLibConstructor(gImageHandle, gST);
  }
  return gDS;
}
