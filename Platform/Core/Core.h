// The portable firmware core: boot services, runtime services, the DXE services table, configuration tables,
// the HOB list and the DPC protocol. A board (Platform/Hosted, later Platform/QemuVirt) fills a CORE_BOARD with
// what only it can do, calls CoreInitialize, adds its devices and drivers, and runs images.
#pragma once
#include <Uefi.h>

// What the core keeps for an image's format (the board's loader fills and reads it).
typedef struct {
  VOID *ImageBase;            // where the image lies in memory (code and data)
  UINT64 ImageSize;
  EFI_IMAGE_ENTRY_POINT Entry;
  UINT16 Subsystem;           // EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION (10), _BOOT_SERVICE_DRIVER (11), ...
  VOID *BoardContext;         // the loader's own handle (the hosted board's dlopen handle)
} CORE_IMAGE_FORMAT;

// Room for the board's jump context of a running image (setjmp state); Exit returns through it.
typedef struct {
  UINT64 Words[64];
} CORE_JUMP_BUFFER;

typedef struct {
  // Pool memory for the core and the images. The hosted board uses the host allocator so that the sanitizers
  // watch every buffer.
  VOID *(*PoolAllocate)(UINTN Size);
  VOID (*PoolFree)(VOID *Buffer);

  // Monotonic time in 100 ns units, starting near 0.
  UINT64 (*Now)(VOID);
  // Called when the core has nothing to do until Deadline (Now units; MAX_UINT64 when no timer is armed):
  // wait for it or for device input, and poll devices. May return early. A hand-driven clock moves to the
  // deadline here, so that a stall or a wait in a test takes no real time.
  VOID (*Idle)(UINT64 Deadline);

  // Images. Load checks and places an image given as a file in memory; Unload undoes it.
  EFI_STATUS (*ImageLoad)(IN CONST VOID *Buffer, IN UINTN Size, OUT CORE_IMAGE_FORMAT *Format);
  VOID (*ImageUnload)(IN CORE_IMAGE_FORMAT *Format);
  // Calls Entry(ImageHandle, SystemTable) so that ImageExit(Jump, ...) can return from it at any depth, and
  // returns the entry's status (or the status given to ImageExit).
  EFI_STATUS (*ImageRun)(IN CORE_JUMP_BUFFER *Jump, IN EFI_IMAGE_ENTRY_POINT Entry, IN EFI_HANDLE ImageHandle,
                         IN EFI_SYSTEM_TABLE *SystemTable);
  // Does not return: the ImageRun that filled Jump returns Status.
  VOID (*ImageExit)(IN CORE_JUMP_BUFFER *Jump, IN EFI_STATUS Status);

  // The persistent variable store as one blob (the core owns its format). Read returns EFI_NOT_FOUND when
  // there is none yet; Write must leave the previous blob intact if it is interrupted.
  EFI_STATUS (*VariableStoreRead)(OUT VOID **Blob, OUT UINTN *Size); // *Blob from PoolAllocate
  EFI_STATUS (*VariableStoreWrite)(IN CONST VOID *Blob, IN UINTN Size);

  // Time of day.
  EFI_STATUS (*GetTime)(OUT EFI_TIME *Time);
  EFI_STATUS (*SetTime)(IN CONST EFI_TIME *Time);

  // ResetSystem, after the core has recorded it. May return (a test board does).
  VOID (*ResetSystem)(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize, IN VOID *ResetData);

  // Diagnostics (leak reports, refused calls); a line of text.
  VOID (*Log)(IN CONST CHAR8 *Line);

  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
} CORE_BOARD;

// Builds the tables. RAM is [RamBase, RamBase + RamSize), page aligned, already mapped by the board; the core
// hands it out as pages and describes it in the memory map and the HOB list.
EFI_STATUS CoreInitialize(IN CONST CORE_BOARD *Board, IN EFI_PHYSICAL_ADDRESS RamBase, IN UINT64 RamSize);
// Unloads every image, reports pool each image left behind, frees the core's own records.
// Returns the number of pool buffers images leaked.
UINTN CoreShutdown(VOID);

EFI_SYSTEM_TABLE *CoreSystemTable(VOID);
EFI_HANDLE CoreFirmwareImageHandle(VOID); // the firmware's own image handle (agent of the platform's drivers)

// Fires every timer whose deadline is at or before Board->Now(), in deadline order, and runs the notifications
// that are due. Boards call it at their poll points; the core calls it in WaitForEvent, CheckEvent and Stall.
VOID CoreTimerTick(VOID);
// The earliest armed timer deadline, MAX_UINT64 when none is armed.
UINT64 CoreNextTimerDeadline(VOID);

// Memory map additions by the board (device ranges, reserved ranges) before images run.
EFI_STATUS CoreAddMemoryRange(IN EFI_MEMORY_TYPE Type, IN EFI_PHYSICAL_ADDRESS Base, IN UINT64 Length,
                              IN UINT64 Attributes);

// Resource-descriptor HOBs describe RAM to the images; a test may replace them (the list stays valid until the
// next call). Each entry: base, length, resource type and attributes.
typedef struct {
  UINT32 ResourceType;
  UINT32 ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
} CORE_RESOURCE;
EFI_STATUS CoreSetResourceHobs(IN CONST CORE_RESOURCE *Resources, IN UINTN Count);

// Registers a loaded image to be started by the DXE services' Dispatch.
EFI_STATUS CoreScheduleDriver(IN EFI_HANDLE ImageHandle);

// Pool buffers an image allocated and has not freed (0 for an unknown handle).
UINTN CoreImagePoolCount(IN EFI_HANDLE ImageHandle);
// What ResetSystem was last called with (FALSE when it was not called).
BOOLEAN CoreLastReset(OUT EFI_RESET_TYPE *ResetType OPTIONAL, OUT EFI_STATUS *ResetStatus OPTIONAL);
