// System memory regions from the resource-descriptor HOBs, and the boot-time summary.
#include "KestrelHelper.h"

#include "KestrelArch.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Uefi/Guid/HobList.h>

// Finds firmware tables by GUID and turns the HOB list into a linked list of merged memory
// regions, and separately prints boot timings to a serial port. The constructor stores the HOB
// list in this global, and collection then walks it, handing each system-memory record to the
// merge step. Region records come from pool and belong to the list until they are absorbed by a
// neighbour or the list is freed. The timing half shares no state with the regions.
VOID *gKestrelHobList = nullptr;

VOID *KestrelFindConfigurationTable(IN CONST EFI_SYSTEM_TABLE *SystemTable OPTIONAL, IN CONST EFI_GUID *Guid) {
  // The null test comes first in the condition, so a missing system table ends the search before
  // its entry count is read.
  for (UINTN Index = 0; SystemTable != nullptr && Index < SystemTable->NumberOfTableEntries; Index++) {
    if (CompareGuid(&SystemTable->ConfigurationTable[Index].VendorGuid, Guid)) {
      return SystemTable->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

// Has to run before any collection: while the global is still null, KestrelCollectMemoryRegions
// returns EFI_NOT_FOUND with an empty list.
EFI_STATUS EFIAPI KestrelHobListConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  gKestrelHobList = KestrelFindConfigurationTable(SystemTable, &gEfiHobListGuid);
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

  // Regions that touch the HOB are moved here, so that a HOB filling a gap can pull both
  // neighbours together.
  LIST_ENTRY Attached;
  InitializeListHead(&Attached);
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Link, Next, List) {
    SYSTEM_MEMORY_REGION *Region = BASE_CR(Link, SYSTEM_MEMORY_REGION, Link);
    // A platform's resource HOBs never overlap a region already known.
    ASSERT(!(HobStart >= Region->PhysicalStart && HobStart - Region->PhysicalStart < Region->ResourceLength));
    // Each touching region takes in the whole HOB. With regions 0x1000-0x2000 and 0x3000-0x4000
    // and a HOB of 0x2000-0x3000, they become 0x1000-0x3000 and 0x2000-0x4000.
    if (Region->PhysicalStart + Region->ResourceLength == HobStart) {
      Region->ResourceLength += HobLength;
    } else if (HobStart + HobLength == Region->PhysicalStart) {
      Region->PhysicalStart = HobStart;
      Region->ResourceLength += HobLength;
    } else {
      continue;
    }
    // Relinking changes this entry's forward link, which is why the loop uses the safe form that
    // holds the next entry beforehand.
    RemoveEntryList(&Region->Link);
    InsertTailList(&Attached, &Region->Link);
  }

  if (IsListEmpty(&Attached)) {
    return AppendRegion(List, HobStart, HobLength);
  }

  // The first attached record is reused for the result, so joining needs no allocation and cannot
  // fail.
  SYSTEM_MEMORY_REGION *NewResource = BASE_CR(Attached.ForwardLink, SYSTEM_MEMORY_REGION, Link);
  RemoveEntryList(&NewResource->Link);
  while (!IsListEmpty(&Attached)) {
    SYSTEM_MEMORY_REGION *Absorbed = BASE_CR(Attached.ForwardLink, SYSTEM_MEMORY_REGION, Link);
    RemoveEntryList(&Absorbed->Link);
    // Attached regions overlap in the HOB they both took in, so lengths cannot simply be added:
    // the example above spans 0x1000 to 0x4000, length 0x3000, not 0x4000.
    UINT64 Start = MIN(NewResource->PhysicalStart, Absorbed->PhysicalStart);
    UINT64 End = MAX(NewResource->PhysicalStart + NewResource->ResourceLength,
                     Absorbed->PhysicalStart + Absorbed->ResourceLength);
    NewResource->PhysicalStart = Start;
    NewResource->ResourceLength = End - Start;
    FreePool(Absorbed);
  }
  // List order matters to FdtAddMemoryNode, which describes only the first entry; a join can
  // therefore change which region that is.
  InsertTailList(List, &NewResource->Link);
  return EFI_SUCCESS;
}

EFI_STATUS KestrelCollectMemoryRegions(IN OUT LIST_ENTRY *List) {
  // Old links are dropped without freeing, so a list being reused must go through
  // KestrelFreeMemoryRegions first.
  InitializeListHead(List);
  BOOLEAN Found = FALSE;
  for (VOID *Hob = gKestrelHobList; Hob != nullptr;) {
    Hob = Uefi::GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, Hob);
    if (Hob == nullptr) {
      break;
    }
    // Set for a resource descriptor of whatever type, so success can still come with an empty
    // list.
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
  // Joins leave the list unsorted, so the whole of it is walked.
  for (LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    Lowest = MIN(Lowest, BASE_CR(Link, SYSTEM_MEMORY_REGION, Link)->PhysicalStart);
  }
  return Lowest;
}

UINT64 KestrelMemoryAddressAdd(IN UINT64 Base, IN UINT64 Offset) {
  return Offset > MAX_UINT64 - Base ? MAX_UINT64 : Base + Offset;
}

namespace {

constexpr UINT64 PL011_DATA = 0x00;
constexpr UINT64 PL011_FLAGS = 0x18;
constexpr UINT32 PL011_FLAG_TX_FULL = 1u << 5;

VOID SerialWrite(UINT64 Base, CONST CHAR8 *Text) {
  for (; *Text != '\0'; Text++) {
    while ((KestrelArchMmioRead32(Base + PL011_FLAGS) & PL011_FLAG_TX_FULL) != 0) {
    }
    // The cast keeps a character above 0x7F from being sign-extended into the upper register bits.
    KestrelArchMmioWrite32(Base + PL011_DATA, static_cast<UINT8>(*Text));
  }
}

BOOLEAN IsPhaseToken(CONST CHAR8 *Token) {
  CONST CHAR8 *Phases[] = {"PEI", "DXE", "BDS"};
  for (CONST CHAR8 *Phase : Phases) {
    UINTN Index = 0;
    for (; Phase[Index] != '\0'; Index++) {
      CHAR8 Character = Token[Index];
      if (Character >= 'a' && Character <= 'z') {
        Character = static_cast<CHAR8>(Character - 'a' + 'A');
      }
      if (Character != Phase[Index]) {
        break;
      }
    }
    // Both strings must end together: "dxe" matches, while "DXE1" and "DX" do not. A short token
    // stops at its terminator and is not read further.
    if (Phase[Index] == '\0' && Token[Index] == '\0') {
      return TRUE;
    }
  }
  return FALSE;
}

} // namespace

VOID KestrelPrintPerformanceRecords(IN UINT64 DebugSerialBase, IN CONST KESTREL_PERFORMANCE_RECORD *Records,
                                    IN UINTN Count) {
  // The architected counter counts up; a zero frequency (no counter) reads as 1 so nothing divides by it.
  UINT64 Frequency = KestrelArchCounterFrequency();
  if (Frequency == 0) {
    Frequency = 1;
  }
  CHAR8 Buffer[100];
  UINT64 Total = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Records[Index].Token == nullptr || !IsPhaseToken(Records[Index].Token)) {
      continue;
    }
    UINT64 Duration = Records[Index].EndTimeStamp - Records[Index].StartTimeStamp;
    // Ticks are summed, not rounded milliseconds. At 1000000 Hz, two phases of 1500 ticks print 1
    // ms each but total 3 ms.
    Total += Duration;
    AsciiSPrint(Buffer, sizeof(Buffer), "%6a %6ld ms\n", Records[Index].Token, Duration * 1000 / Frequency);
    SerialWrite(DebugSerialBase, Buffer);
  }
  AsciiSPrint(Buffer, sizeof(Buffer), "Total Time = %ld ms\n\n", Total * 1000 / Frequency);
  SerialWrite(DebugSerialBase, Buffer);
}

VOID KestrelPrintPerformance(IN UINT64 DebugSerialBase) {
  KestrelPrintPerformanceRecords(DebugSerialBase, nullptr, 0);
}
