// System memory regions from the resource-descriptor HOBs.
#include "KestrelHelper.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Uefi/Guid/HobList.h>

VOID *gKestrelHobList = nullptr;

EFI_STATUS EFIAPI KestrelHobListConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  gKestrelHobList = nullptr;
  for (UINTN Index = 0; SystemTable != nullptr && Index < SystemTable->NumberOfTableEntries; Index++) {
    if (CompareGuid(&SystemTable->ConfigurationTable[Index].VendorGuid, &gEfiHobListGuid)) {
      gKestrelHobList = SystemTable->ConfigurationTable[Index].VendorTable;
      break;
    }
  }
  return gKestrelHobList != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

namespace {

EFI_STATUS AppendRegion(LIST_ENTRY *List, UINT64 Start, UINT64 Length) {
  SYSTEM_MEMORY_REGION *Region = static_cast<SYSTEM_MEMORY_REGION *>(AllocateZeroPool(sizeof(SYSTEM_MEMORY_REGION)));
  if (Region == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Region->PhysicalStart = Start;
  Region->ResourceLength = Length;
  InsertTailList(List, &Region->Link);
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS KestrelAddMemoryRegion(IN OUT LIST_ENTRY *List, IN CONST EFI_HOB_RESOURCE_DESCRIPTOR *ResHob) {
  UINT64 HobStart = ResHob->PhysicalStart;
  UINT64 HobLength = ResHob->ResourceLength;
  if (IsListEmpty(List)) {
    return AppendRegion(List, HobStart, HobLength);
  }

  LIST_ENTRY Attached;
  InitializeListHead(&Attached);
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Link, Next, List) {
    SYSTEM_MEMORY_REGION *Region = BASE_CR(Link, SYSTEM_MEMORY_REGION, Link);
    // A platform's resource HOBs never overlap a region already known.
    ASSERT(!(HobStart >= Region->PhysicalStart && HobStart - Region->PhysicalStart < Region->ResourceLength));
    if (Region->PhysicalStart + Region->ResourceLength == HobStart) {
      Region->ResourceLength += HobLength;
    } else if (HobStart + HobLength == Region->PhysicalStart) {
      Region->PhysicalStart = HobStart;
      Region->ResourceLength += HobLength;
    } else {
      continue;
    }
    RemoveEntryList(&Region->Link);
    InsertTailList(&Attached, &Region->Link);
  }

  if (IsListEmpty(&Attached)) {
    return AppendRegion(List, HobStart, HobLength);
  }

  SYSTEM_MEMORY_REGION *NewResource = BASE_CR(Attached.ForwardLink, SYSTEM_MEMORY_REGION, Link);
  RemoveEntryList(&NewResource->Link);
  while (!IsListEmpty(&Attached)) {
    SYSTEM_MEMORY_REGION *Absorbed = BASE_CR(Attached.ForwardLink, SYSTEM_MEMORY_REGION, Link);
    RemoveEntryList(&Absorbed->Link);
    UINT64 Start = MIN(NewResource->PhysicalStart, Absorbed->PhysicalStart);
    UINT64 End = MAX(NewResource->PhysicalStart + NewResource->ResourceLength,
                     Absorbed->PhysicalStart + Absorbed->ResourceLength);
    NewResource->PhysicalStart = Start;
    NewResource->ResourceLength = End - Start;
    FreePool(Absorbed);
  }
  InsertTailList(List, &NewResource->Link);
  return EFI_SUCCESS;
}

EFI_STATUS KestrelCollectMemoryRegions(IN OUT LIST_ENTRY *List) {
  InitializeListHead(List);
  BOOLEAN Found = FALSE;
  for (VOID *Hob = gKestrelHobList; Hob != nullptr;) {
    Hob = Uefi::GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, Hob);
    if (Hob == nullptr) {
      break;
    }
    Found = TRUE;
    CONST EFI_HOB_RESOURCE_DESCRIPTOR *ResHob = static_cast<CONST EFI_HOB_RESOURCE_DESCRIPTOR *>(Hob);
    if (ResHob->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY && EFI_ERROR(KestrelAddMemoryRegion(List, ResHob))) {
      return EFI_OUT_OF_RESOURCES;
    }
    Hob = GET_NEXT_HOB(Hob);
  }
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

VOID KestrelFreeMemoryRegions(IN OUT LIST_ENTRY *List) {
  while (!IsListEmpty(List)) {
    LIST_ENTRY *Link = List->ForwardLink;
    RemoveEntryList(Link);
    FreePool(BASE_CR(Link, SYSTEM_MEMORY_REGION, Link));
  }
}

UINT64 KestrelLowestMemoryAddress(IN CONST LIST_ENTRY *List) {
  UINT64 Lowest = MAX_UINT64;
  for (LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    Lowest = MIN(Lowest, BASE_CR(Link, SYSTEM_MEMORY_REGION, Link)->PhysicalStart);
  }
  return Lowest;
}
