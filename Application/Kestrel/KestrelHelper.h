// System memory as the hand-off blocks describe it: a list of regions in which touching ranges are merged.
#pragma once
#include <Library/BaseLib.h>
#include <Uefi.h>
#include <Uefi/Pi/Hob.h>

typedef struct {
  LIST_ENTRY Link;
  UINT64 PhysicalStart;
  UINT64 ResourceLength;
} SYSTEM_MEMORY_REGION;

// The table of the first configuration-table entry of SystemTable (may be NULL) with Guid; NULL when there is none.
VOID *KestrelFindConfigurationTable(IN CONST EFI_SYSTEM_TABLE *SystemTable OPTIONAL, IN CONST EFI_GUID *Guid);

// The HOB list of the configuration table, found at start-up (NULL when the firmware publishes none).
extern VOID *gKestrelHobList;
EFI_STATUS EFIAPI KestrelHobListConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Initialises List and fills it from the system-memory resource descriptors of the HOB list. EFI_NOT_FOUND when
// the list has no resource descriptor at all; EFI_OUT_OF_RESOURCES when a region record could not be had (the
// list then holds what was built before).
EFI_STATUS KestrelCollectMemoryRegions(IN OUT LIST_ENTRY *List);
// Merges one system-memory HOB into List: appended as a new region, or joined with the regions it touches (the
// joined region goes to the tail). EFI_OUT_OF_RESOURCES, with List unchanged, when a new record is needed and
// cannot be had.
EFI_STATUS KestrelAddMemoryRegion(IN OUT LIST_ENTRY *List, IN CONST EFI_HOB_RESOURCE_DESCRIPTOR *ResHob);
// Releases every region of List and leaves it empty.
VOID KestrelFreeMemoryRegions(IN OUT LIST_ENTRY *List);
// The smallest PhysicalStart of List, MAX_UINT64 for an empty list.
UINT64 KestrelLowestMemoryAddress(IN CONST LIST_ENTRY *List);
// Base + Offset, or MAX_UINT64 when that does not fit: a firmware without memory regions has the top of the space
// for its base, and a placement relative to it must not wrap round to low memory.
UINT64 KestrelMemoryAddressAdd(IN UINT64 Base, IN UINT64 Offset);

// One record of the platform's performance log: a phase and its counter values.
typedef struct {
  CONST CHAR8 *Token;
  UINT64 StartTimeStamp;
  UINT64 EndTimeStamp;
} KESTREL_PERFORMANCE_RECORD;

// The boot-time summary, written byte by byte to the PL011 at DebugSerialBase: one line per "PEI", "DXE" or
// "BDS" record (any case) and the total. The log this application can see holds no records, so the summary
// is the total line alone. Usable after ExitBootServices.
VOID KestrelPrintPerformance(IN UINT64 DebugSerialBase);
VOID KestrelPrintPerformanceRecords(IN UINT64 DebugSerialBase, IN CONST KESTREL_PERFORMANCE_RECORD *Records,
                                    IN UINTN Count);
