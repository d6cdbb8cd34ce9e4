// What the core's modules offer each other. Each boot or runtime service is implemented by exactly one module
// under the name Core<Service> with the UEFI signature, and CoreMain.cpp puts them in the tables.
//
// The core is single-threaded: notification functions run only when the TPL is lowered (RestoreTPL) or a
// timer tick is taken (CoreTimerTick), never in the middle of a core function, so core records need no locks.
// After ExitBootServices every boot service that returns a status answers EFI_UNSUPPORTED
// (CORE_REFUSE_AFTER_EXIT), the others do nothing.
#pragma once
#include "Core.h"

#include <Library/BaseLib.h>
#include <Uefi/Pi/DxeServices.h>
#include <Uefi/Protocol/DevicePath.h>

//
// CoreMain.cpp: the board, the tables, the firmware's own image handle.
//
extern CONST CORE_BOARD *gCoreBoard;
extern EFI_SYSTEM_TABLE gCoreSystemTable;
extern EFI_BOOT_SERVICES gCoreBootServices;
extern EFI_RUNTIME_SERVICES gCoreRuntimeServices;
extern DXE_SERVICES gCoreDxeServices;
extern BOOLEAN gCoreBootServicesExited;
VOID CoreLog(IN CONST CHAR8 *Format, ...);
// Recomputes the CRC32 of a table header (after the core changes a table).
VOID CoreUpdateTableCrc(IN OUT EFI_TABLE_HEADER *Header, IN UINTN Size);

// List steps inlined into the hot paths (pool, events, timers, DPCs); the library's are calls.
inline BOOLEAN CoreListIsEmpty(IN CONST LIST_ENTRY *Head) { return Head->ForwardLink == Head ? TRUE : FALSE; }
inline VOID CoreListInit(OUT LIST_ENTRY *Head) { Head->ForwardLink = Head->BackLink = Head; }
inline VOID CoreListInsertHead(IN OUT LIST_ENTRY *Head, IN OUT LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head->ForwardLink;
  Entry->BackLink = Head;
  Head->ForwardLink->BackLink = Entry;
  Head->ForwardLink = Entry;
}
inline VOID CoreListInsertTail(IN OUT LIST_ENTRY *Head, IN OUT LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head;
  Entry->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Entry;
  Head->BackLink = Entry;
}
// Unlinks Entry and leaves it linked to itself, so that a second removal is harmless.
inline VOID CoreListRemove(IN OUT LIST_ENTRY *Entry) {
  Entry->ForwardLink->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Entry->ForwardLink;
  CoreListInit(Entry);
}

#define CORE_REFUSE_AFTER_EXIT()                                                                                       \
  do {                                                                                                                 \
    if (gCoreBootServicesExited) {                                                                                     \
      return EFI_UNSUPPORTED;                                                                                          \
    }                                                                                                                  \
  } while (false)

//
// CorePool.cpp / CoreMemory.cpp: pool and pages, the memory map, ExitBootServices.
//
// The core's own records: pool owned by the firmware image, never NULL-checked by callers without reason.
VOID *CoreAllocateInternal(IN UINTN Size);     // zero-filled; NULL when out of memory
VOID CoreFreeInternal(IN VOID *Buffer);
// Pool a service returns to its caller (LocateHandleBuffer and the like), charged to the image whose code is at
// CallerAddress (the service's return address), so that a caller that never frees it is the one reported.
VOID *CoreAllocatePoolForCaller(IN CONST VOID *CallerAddress, IN UINTN Size);
EFI_STATUS CoreMemoryInit(IN EFI_PHYSICAL_ADDRESS RamBase, IN UINT64 RamSize);
VOID CoreMemoryShutdown(VOID);
// Pool still held by an image; reported with CoreLog and released. Returns the number of buffers.
UINTN CorePoolReleaseImage(IN EFI_HANDLE ImageHandle);
UINTN CorePoolCountImage(IN EFI_HANDLE ImageHandle);
// Whether buffers of up to 4 KiB come from the size classes (on by default, except under AddressSanitizer,
// where every buffer goes to the board). Turning classes off gives idle blocks back at once; buffers still out
// in a class return to it. The setting lasts until the core shuts down.
VOID CorePoolSetClasses(IN BOOLEAN Enable);
BOOLEAN CorePoolHasClasses(VOID);
EFI_STATUS EFIAPI CoreAllocatePages(IN EFI_ALLOCATE_TYPE Type, IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
                                    IN OUT EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS EFIAPI CoreFreePages(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
EFI_STATUS EFIAPI CoreGetMemoryMap(IN OUT UINTN *MemoryMapSize, OUT EFI_MEMORY_DESCRIPTOR *MemoryMap, OUT UINTN *MapKey,
                                   OUT UINTN *DescriptorSize, OUT UINT32 *DescriptorVersion);
EFI_STATUS EFIAPI CoreAllocatePool(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);
EFI_STATUS EFIAPI CoreFreePool(IN VOID *Buffer);
EFI_STATUS EFIAPI CoreExitBootServices(IN EFI_HANDLE ImageHandle, IN UINTN MapKey);
EFI_STATUS EFIAPI CoreCalculateCrc32(IN VOID *Data, IN UINTN DataSize, OUT UINT32 *Crc32);
VOID EFIAPI CoreCopyMem(IN VOID *Destination, IN VOID *Source, IN UINTN Length);
VOID EFIAPI CoreSetMem(IN VOID *Buffer, IN UINTN Size, IN UINT8 Value);

//
// CoreTable.cpp: configuration tables, the HOB list, the DXE services, the runtime services other than variables.
//
EFI_STATUS CoreTableInit(IN EFI_PHYSICAL_ADDRESS RamBase, IN UINT64 RamSize);
VOID CoreTableShutdown(VOID);
EFI_STATUS EFIAPI CoreInstallConfigurationTable(IN EFI_GUID *Guid, IN VOID *Table);
EFI_STATUS EFIAPI CoreDispatch(VOID);
EFI_STATUS EFIAPI CoreGetTime(OUT EFI_TIME *Time, OUT EFI_TIME_CAPABILITIES *Capabilities OPTIONAL);
EFI_STATUS EFIAPI CoreSetTime(IN EFI_TIME *Time);
EFI_STATUS EFIAPI CoreGetNextHighMonotonicCount(OUT UINT32 *HighCount);
EFI_STATUS EFIAPI CoreGetNextMonotonicCount(OUT UINT64 *Count);
VOID EFIAPI CoreResetSystem(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                            IN VOID *ResetData OPTIONAL);

//
// CoreEvent.cpp / CoreTimer.cpp / CoreDpc.cpp: TPLs, events, timers, Stall, the watchdog, the DPC protocol.
//
EFI_STATUS CoreEventInit(VOID);
VOID CoreEventShutdown(VOID);
EFI_TPL CoreCurrentTpl(VOID);
BOOLEAN CoreIsValidEvent(IN EFI_EVENT Event);
// Signals every event of a group (ExitBootServices uses it for gEfiEventExitBootServicesGuid).
VOID CoreSignalEventGroup(IN EFI_GUID *EventGroup);
// Closes every event an image created that it did not close (at unload); returns how many.
UINTN CoreCloseEventsOfImage(IN EFI_HANDLE ImageHandle);
EFI_TPL EFIAPI CoreRaiseTpl(IN EFI_TPL NewTpl);
VOID EFIAPI CoreRestoreTpl(IN EFI_TPL OldTpl);
EFI_STATUS EFIAPI CoreCreateEvent(IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                  IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *Event);
EFI_STATUS EFIAPI CoreCreateEventEx(IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                    IN CONST VOID *NotifyContext OPTIONAL, IN CONST EFI_GUID *EventGroup OPTIONAL,
                                    OUT EFI_EVENT *Event);
EFI_STATUS EFIAPI CoreSetTimer(IN EFI_EVENT Event, IN EFI_TIMER_DELAY Type, IN UINT64 TriggerTime);
EFI_STATUS EFIAPI CoreWaitForEvent(IN UINTN NumberOfEvents, IN EFI_EVENT *Event, OUT UINTN *Index);
EFI_STATUS EFIAPI CoreSignalEvent(IN EFI_EVENT Event);
EFI_STATUS EFIAPI CoreCloseEvent(IN EFI_EVENT Event);
EFI_STATUS EFIAPI CoreCheckEvent(IN EFI_EVENT Event);
EFI_STATUS EFIAPI CoreStall(IN UINTN Microseconds);
EFI_STATUS EFIAPI CoreSetWatchdogTimer(IN UINTN Timeout, IN UINT64 WatchdogCode, IN UINTN DataSize,
                                       IN CHAR16 *WatchdogData OPTIONAL);
// Installs the DPC protocol on its own handle.
EFI_STATUS CoreDpcInit(VOID);
VOID CoreDpcShutdown(VOID);

//
// CoreHandle.cpp / CoreNotify.cpp / CoreDriverModel.cpp: the handle database and the driver model.
//
EFI_STATUS CoreHandleInit(VOID);
// Uninstalls every interface left on every handle and frees the database (at shutdown, after the images).
VOID CoreHandleShutdown(VOID);
BOOLEAN CoreIsValidHandle(IN EFI_HANDLE Handle);
// Closes every open whose agent is ImageHandle (at unload); returns how many.
UINTN CoreCloseOpensByAgent(IN EFI_HANDLE ImageHandle);
EFI_STATUS EFIAPI CoreInstallProtocolInterface(IN OUT EFI_HANDLE *Handle, IN EFI_GUID *Protocol,
                                               IN EFI_INTERFACE_TYPE InterfaceType, IN VOID *Interface);
EFI_STATUS EFIAPI CoreReinstallProtocolInterface(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN VOID *OldInterface,
                                                 IN VOID *NewInterface);
EFI_STATUS EFIAPI CoreUninstallProtocolInterface(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN VOID *Interface);
EFI_STATUS EFIAPI CoreHandleProtocol(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface);
EFI_STATUS EFIAPI CoreRegisterProtocolNotify(IN EFI_GUID *Protocol, IN EFI_EVENT Event, OUT VOID **Registration);
EFI_STATUS EFIAPI CoreLocateHandle(IN EFI_LOCATE_SEARCH_TYPE SearchType, IN EFI_GUID *Protocol OPTIONAL,
                                   IN VOID *SearchKey OPTIONAL, IN OUT UINTN *BufferSize, OUT EFI_HANDLE *Buffer);
EFI_STATUS EFIAPI CoreLocateDevicePath(IN EFI_GUID *Protocol, IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                       OUT EFI_HANDLE *Device);
EFI_STATUS EFIAPI CoreConnectController(IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE *DriverImageHandle OPTIONAL,
                                        IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL,
                                        IN BOOLEAN Recursive);
EFI_STATUS EFIAPI CoreDisconnectController(IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE DriverImageHandle OPTIONAL,
                                           IN EFI_HANDLE ChildHandle OPTIONAL);
EFI_STATUS EFIAPI CoreOpenProtocol(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface OPTIONAL,
                                   IN EFI_HANDLE AgentHandle, IN EFI_HANDLE ControllerHandle, IN UINT32 Attributes);
EFI_STATUS EFIAPI CoreCloseProtocol(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN EFI_HANDLE AgentHandle,
                                    IN EFI_HANDLE ControllerHandle);
EFI_STATUS EFIAPI CoreOpenProtocolInformation(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol,
                                              OUT EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                              OUT UINTN *EntryCount);
EFI_STATUS EFIAPI CoreProtocolsPerHandle(IN EFI_HANDLE Handle, OUT EFI_GUID ***ProtocolBuffer,
                                         OUT UINTN *ProtocolBufferCount);
EFI_STATUS EFIAPI CoreLocateHandleBuffer(IN EFI_LOCATE_SEARCH_TYPE SearchType, IN EFI_GUID *Protocol OPTIONAL,
                                         IN VOID *SearchKey OPTIONAL, OUT UINTN *NoHandles, OUT EFI_HANDLE **Buffer);
EFI_STATUS EFIAPI CoreLocateProtocol(IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface);
EFI_STATUS EFIAPI CoreInstallMultipleProtocolInterfaces(IN OUT EFI_HANDLE *Handle, ...);
EFI_STATUS EFIAPI CoreUninstallMultipleProtocolInterfaces(IN EFI_HANDLE Handle, ...);

//
// CoreImage.cpp: images.
//
EFI_STATUS CoreImageInit(VOID);
// Unloads every image still loaded (at shutdown); returns the pool buffers they leaked.
UINTN CoreImageShutdown(VOID);
// The image whose memory holds Address (a caller's return address), or the firmware's image handle.
EFI_HANDLE CoreImageFromAddress(IN CONST VOID *Address);
BOOLEAN CoreIsImageHandle(IN EFI_HANDLE Handle);
EFI_STATUS EFIAPI CoreLoadImage(IN BOOLEAN BootPolicy, IN EFI_HANDLE ParentImageHandle,
                                IN EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL, IN VOID *SourceBuffer OPTIONAL,
                                IN UINTN SourceSize, OUT EFI_HANDLE *ImageHandle);
EFI_STATUS EFIAPI CoreStartImage(IN EFI_HANDLE ImageHandle, OUT UINTN *ExitDataSize, OUT CHAR16 **ExitData OPTIONAL);
EFI_STATUS EFIAPI CoreExit(IN EFI_HANDLE ImageHandle, IN EFI_STATUS ExitStatus, IN UINTN ExitDataSize,
                           IN CHAR16 *ExitData OPTIONAL);
EFI_STATUS EFIAPI CoreUnloadImage(IN EFI_HANDLE ImageHandle);

//
// CoreVariable.cpp: the variable services over the board's store.
//
EFI_STATUS CoreVariableInit(VOID);
VOID CoreVariableShutdown(VOID);
EFI_STATUS EFIAPI CoreGetVariable(IN CHAR16 *VariableName, IN EFI_GUID *VendorGuid, OUT UINT32 *Attributes OPTIONAL,
                                  IN OUT UINTN *DataSize, OUT VOID *Data OPTIONAL);
EFI_STATUS EFIAPI CoreGetNextVariableName(IN OUT UINTN *VariableNameSize, IN OUT CHAR16 *VariableName,
                                          IN OUT EFI_GUID *VendorGuid);
EFI_STATUS EFIAPI CoreSetVariable(IN CHAR16 *VariableName, IN EFI_GUID *VendorGuid, IN UINT32 Attributes,
                                  IN UINTN DataSize, IN VOID *Data);
EFI_STATUS EFIAPI CoreQueryVariableInfo(IN UINT32 Attributes, OUT UINT64 *MaximumVariableStorageSize,
                                        OUT UINT64 *RemainingVariableStorageSize, OUT UINT64 *MaximumVariableSize);

//
// Added by the handles module. Implemented in CoreHandle.cpp.
//
// Drops every protocol-notify registration made with Event; CoreCloseEvent (events module) calls it before it
// frees the event, so that no install signals a closed event.
VOID CoreUnregisterProtocolNotify(IN EFI_EVENT Event);
// For CoreDriverModel.cpp: database queries that record no open.
// The interface of Protocol on Handle: EFI_INVALID_PARAMETER for a bad handle, EFI_UNSUPPORTED when absent.
EFI_STATUS CoreGetProtocolInterface(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface);
// The distinct handles named by the opens on Handle's interfaces that have any attribute bit of AttributeMask
// (and, when AgentHandle is not NULL, that AgentHandle made): their agents when WantAgents is TRUE, else their
// controllers (NULL controllers left out). *Buffer comes from CoreAllocateInternal, NULL when *Count is 0.
EFI_STATUS CoreCollectOpenHandles(IN EFI_HANDLE Handle, IN UINT32 AttributeMask, IN EFI_HANDLE AgentHandle OPTIONAL,
                                  IN BOOLEAN WantAgents, OUT EFI_HANDLE **Buffer, OUT UINTN *Count);

//
// Added by the events module. The timer record sits inside every event record (so that neither CreateEvent nor
// SetTimer needs memory for it); CoreTimer.cpp owns what is in it.
//
typedef struct {
  LIST_ENTRY ArmedLink; // the armed timers, by deadline, while Armed
  UINT64 Deadline;
  UINT64 Period;        // 0 for a one-shot timer
  BOOLEAN Armed;
} CORE_TIMER;
// CoreTimer.cpp, called by CoreEvent.cpp at TPL_HIGH_LEVEL: a new EVT_TIMER event's record, disarmed; and the
// record of an EVT_TIMER event being closed, disarmed (with the watchdog's state if it was the watchdog).
VOID CoreTimerAttach(OUT CORE_TIMER *Timer);
VOID CoreTimerDetach(IN EFI_EVENT Event, IN OUT CORE_TIMER *Timer);
// CoreEvent.cpp, for CoreTimer.cpp: the timer record of an open EVT_TIMER event (NULL for anything else), and
// SignalEvent on the event that holds a timer record.
CORE_TIMER *CoreEventTimer(IN EFI_EVENT Event);
VOID CoreSignalTimer(IN CORE_TIMER *Timer);
// CoreEvent.cpp, for CoreHandle.cpp: Event was given to RegisterProtocolNotify, so closing it has registrations
// to drop (CoreUnregisterProtocolNotify); events that never were skip that walk.
VOID CoreNoteProtocolNotify(IN EFI_EVENT Event);

//
// Added by the memory module, used among its own files (CorePool.cpp, CoreMemory.cpp, CoreTable.cpp).
//
// CorePool.cpp: whether pool or pages may be of Type (OEM and OS types included).
BOOLEAN CoreIsAllocatableMemoryType(IN UINT32 Type);
// CorePool.cpp: reports and frees the pool left when the core goes down (the last step of CoreMemoryShutdown).
VOID CorePoolShutdown(VOID);
// CoreMemory.cpp: the capabilities (Attribute field) the memory map gives the pages it holds in a range, kept
// in step with the DXE services' SetMemorySpaceCapabilities. Gaps in the map are left alone.
EFI_STATUS CoreSetMemoryMapCapabilities(IN EFI_PHYSICAL_ADDRESS Base, IN UINT64 Length, IN UINT64 Capabilities);
