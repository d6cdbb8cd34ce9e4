// The system table, boot services and runtime services, with the types their members use.
#pragma once
#include <Uefi/Base.h>
#include <Uefi/Protocol/SimpleTextIn.h>
#include <Uefi/Protocol/SimpleTextOut.h>

// Describes, as C++ types, the tables through which UEFI firmware offers its services to an image.
// The image entry point receives a pointer to the system table, which leads to the consoles, the
// configuration tables and the boot and runtime service tables. Services are called through
// function pointers at fixed offsets, so member order and width form a binary contract, and the
// layout lines after the structs state the sizes and offsets expected. Boot services end when
// ExitBootServices succeeds, while runtime services stay callable.
typedef struct _EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH_PROTOCOL;
typedef struct _EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL;

//
// Common table header.
//
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  // Size in bytes of the whole table that starts with this header, not of the 24-byte header
  // alone.
  UINT32 HeaderSize;
  // Covers HeaderSize bytes, with this field counted as zero. Code that replaces a pointer in a
  // table has to recompute it.
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
// 8 + 4 * 4 = 24, a multiple of 8, so the first pointer after a header needs no padding. The table
// offsets below are all 24 plus 8 per slot.
UEFI_LAYOUT(EFI_TABLE_HEADER, 24);

// Minor holds two decimal digits, so 2.7 is passed as (2, 70) and gives 0x00020046. It must stay
// below 0x10000 or it would spill into the major half. Revisions can be compared as plain
// integers.
constexpr UINT32 EFI_SPECIFICATION_REVISION_OF(UINT32 Major, UINT32 Minor) { return (Major << 16) | Minor; }
inline constexpr UINT32 EFI_2_70_SYSTEM_TABLE_REVISION = EFI_SPECIFICATION_REVISION_OF(2, 70);
inline constexpr UINT32 EFI_SYSTEM_TABLE_REVISION = EFI_2_70_SYSTEM_TABLE_REVISION;
inline constexpr UINT32 EFI_SPECIFICATION_VERSION = EFI_SYSTEM_TABLE_REVISION;
inline constexpr UINT32 EFI_BOOT_SERVICES_REVISION = EFI_SPECIFICATION_VERSION;
inline constexpr UINT32 EFI_RUNTIME_SERVICES_REVISION = EFI_SPECIFICATION_VERSION;
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = SIGNATURE_64('I', 'B', 'I', ' ', 'S', 'Y', 'S', 'T');
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = SIGNATURE_64('B', 'O', 'O', 'T', 'S', 'E', 'R', 'V');
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = SIGNATURE_64('R', 'U', 'N', 'T', 'S', 'E', 'R', 'V');

//
// Time.
//
typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // The fields before it take 7 bytes; this one brings Nanosecond to offset 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Minutes from -1440 to 1440, where UTC = local time + TimeZone. A clock one hour ahead of UTC
  // therefore stores -60.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
} EFI_TIME;
UEFI_LAYOUT(EFI_TIME, 16);
UEFI_OFFSET(EFI_TIME, Nanosecond, 8);
UEFI_OFFSET(EFI_TIME, TimeZone, 12);

// The first bit says the zone observes daylight saving, the second that the stored time has
// already been shifted for it.
inline constexpr UINT8 EFI_TIME_ADJUST_DAYLIGHT = 0x01, EFI_TIME_IN_DAYLIGHT = 0x02;
// 2047 lies outside the valid range of ±1440, so it can't be mistaken for a real offset. The time
// is then taken as local time.
inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

typedef struct {
  // Counts per second: 1 for a clock that only reports whole seconds.
  UINT32 Resolution;
  // Error rate in units of 1e-6 parts per million, so a clock good to 50 ppm reports 50,000,000.
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
} EFI_TIME_CAPABILITIES;
// The members take 9 bytes; the 4-byte alignment rounds the size up to 12.
UEFI_LAYOUT(EFI_TIME_CAPABILITIES, 12);

//
// Memory.
//
typedef enum : UINT32 {
  // Values count up from 0 in the order that firmware uses, so no entry may be moved or inserted
  // in the middle. The UINT32 base also lets a variable hold the OEM and OS loader types from
  // 0x70000000 up, which have no name here.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  // Boot services code and data become free memory for the operating system after
  // ExitBootServices, unlike the runtime types below.
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  // Free memory, value 7.
  EfiConventionalMemory,
  EfiUnusableMemory,
  // Holds ACPI tables and may be reused once the operating system has read them, whereas the NVS
  // type below must be preserved.
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  // A bound, not a type: 16 with the entries above. New types go in front of it.
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;
static_assert(sizeof(EFI_MEMORY_TYPE) == 4);

// Decides how AllocatePages reads *Memory on entry: ignored for AllocateAnyPages, the highest
// acceptable address for AllocateMaxAddress, the exact start for AllocateAddress.
typedef enum : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType } EFI_ALLOCATE_TYPE;

// In a memory map the cacheability bits say what a region can support, not how it is mapped now.
// EFI_MEMORY_RUNTIME is bit 63 and marks regions that the operating system must keep mapped for
// runtime services.
inline constexpr UINT64 EFI_MEMORY_UC = 0x1, EFI_MEMORY_WC = 0x2, EFI_MEMORY_WT = 0x4, EFI_MEMORY_WB = 0x8,
                        EFI_MEMORY_UCE = 0x10, EFI_MEMORY_WP = 0x1000, EFI_MEMORY_RP = 0x2000,
                        EFI_MEMORY_XP = 0x4000, EFI_MEMORY_NV = 0x8000, EFI_MEMORY_MORE_RELIABLE = 0x10000,
                        EFI_MEMORY_RO = 0x20000, EFI_MEMORY_SP = 0x40000, EFI_MEMORY_CPU_CRYPTO = 0x80000,
                        EFI_MEMORY_RUNTIME = 0x8000000000000000ull;
inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

typedef struct {
  // Four bytes of padding follow, because the 64-bit address after it must start at offset 8.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  // Filled in by the operating system before it passes the map to SetVirtualAddressMap.
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4 KiB units whatever page size the processor uses: 16 means 64 KiB, also with 64 KiB
  // translation pages.
  UINT64 NumberOfPages;
  UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;
// Firmware may use larger descriptors than this. Step through a map by the DescriptorSize that
// GetMemoryMap returns, not by sizeof or array indexing, or every entry after the first may be
// misread.
UEFI_LAYOUT(EFI_MEMORY_DESCRIPTOR, 40);
UEFI_OFFSET(EFI_MEMORY_DESCRIPTOR, PhysicalStart, 8);
UEFI_OFFSET(EFI_MEMORY_DESCRIPTOR, Attribute, 32);

//
// Events and task priority levels.
//
inline constexpr EFI_TPL TPL_APPLICATION = 4, TPL_CALLBACK = 8, TPL_NOTIFY = 16, TPL_HIGH_LEVEL = 31;

// The two EVT_SIGNAL values are complete types, not single flags: 0x201 already contains
// EVT_NOTIFY_SIGNAL (0x200), and 0x60000202 contains that bit and EVT_RUNTIME. Compare them for
// equality, since a bit test would also match ordinary signal events.
inline constexpr UINT32 EVT_TIMER = 0x80000000, EVT_RUNTIME = 0x40000000, EVT_NOTIFY_WAIT = 0x00000100,
                        EVT_NOTIFY_SIGNAL = 0x00000200, EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201,
                        EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

// Runs at the priority given when the event was created and receives the context pointer from that
// call, so what it points to must live as long as the event.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(IN EFI_EVENT Event, IN VOID *Context);

typedef enum : UINT32 { TimerCancel, TimerPeriodic, TimerRelative } EFI_TIMER_DELAY;

//
// Protocol handler services.
//
typedef enum : UINT32 { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;
// Selects which argument a handle search uses: neither for AllHandles, SearchKey for
// ByRegisterNotify, Protocol for ByProtocol.
typedef enum : UINT32 { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;

// Of these modes only BY_DRIVER and EXCLUSIVE may be combined, giving 0x30; the others are passed
// alone.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001, EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002,
                        EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004,
                        EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008,
                        EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010, EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020;

typedef struct {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
} EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;
UEFI_LAYOUT(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, 24);

//
// Variables.
//
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001, EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002,
                        EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004, EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008,
                        EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010,
                        EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020,
                        EFI_VARIABLE_APPEND_WRITE = 0x00000040,
                        EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS = 0x00000080;

//
// Reset and capsules.
//
typedef enum : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific } EFI_RESET_TYPE;

typedef struct {
  EFI_GUID CapsuleGuid;
  // May exceed 28 when a capsule type extends the header, so the payload starts at the header
  // address plus this value.
  UINT32 HeaderSize;
  UINT32 Flags;
  // Includes the header: the payload length is CapsuleImageSize - HeaderSize.
  UINT32 CapsuleImageSize;
} EFI_CAPSULE_HEADER;
UEFI_LAYOUT(EFI_CAPSULE_HEADER, 28);

// The other two flags are valid only together with PERSIST_ACROSS_RESET. The low 16 bits are left
// to each capsule GUID to define.
inline constexpr UINT32 CAPSULE_FLAGS_PERSIST_ACROSS_RESET = 0x00010000, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE = 0x00020000,
                        CAPSULE_FLAGS_INITIATE_RESET = 0x00040000;

//
// Runtime services.
//
typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(OUT EFI_TIME *Time, OUT EFI_TIME_CAPABILITIES *Capabilities OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(IN EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(OUT BOOLEAN *Enabled, OUT BOOLEAN *Pending, OUT EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(IN BOOLEAN Enable, IN EFI_TIME *Time OPTIONAL);
// Callable once, after ExitBootServices. Both sizes are in bytes, and DescriptorSize should be the
// stride that GetMemoryMap reported.
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(IN UINTN MemoryMapSize, IN UINTN DescriptorSize,
                                                        IN UINT32 DescriptorVersion,
                                                        IN EFI_MEMORY_DESCRIPTOR *VirtualMap);
// For use inside a virtual address change notification, where a runtime driver rewrites its stored
// pointers to the new mapping.
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(IN UINTN DebugDisposition, IN OUT VOID **Address);
// *DataSize is the buffer capacity on entry and the data size on return. With too small a buffer
// the call fails with EFI_BUFFER_TOO_SMALL and stores the size needed, so callers often ask first
// with size 0.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(IN CHAR16 *VariableName, IN EFI_GUID *VendorGuid,
                                             OUT UINT32 *Attributes OPTIONAL, IN OUT UINTN *DataSize,
                                             OUT VOID *Data OPTIONAL);
// Enumeration starts with an empty name, then passes back the name and GUID just returned. The
// size is in bytes including the terminator, and must be reset to the buffer's capacity before
// each call.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(IN OUT UINTN *VariableNameSize, IN OUT CHAR16 *VariableName,
                                                       IN OUT EFI_GUID *VendorGuid);
// A DataSize of 0 deletes the variable, except with the append attribute, where it changes
// nothing. Rewriting an existing variable needs its original attributes.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(IN CHAR16 *VariableName, IN EFI_GUID *VendorGuid, IN UINT32 Attributes,
                                             IN UINTN DataSize, IN VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(OUT UINT32 *HighCount);
// Returns nothing because control does not come back to the caller.
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                                       IN VOID *ResetData OPTIONAL);
// The scatter-gather list is a physical address because firmware may read it after a reset, when
// no virtual mapping exists.
typedef EFI_STATUS(EFIAPI *EFI_UPDATE_CAPSULE)(IN EFI_CAPSULE_HEADER **CapsuleHeaderArray, IN UINTN CapsuleCount,
                                               IN EFI_PHYSICAL_ADDRESS ScatterGatherList OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(IN EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                                           IN UINTN CapsuleCount, OUT UINT64 *MaximumCapsuleSize,
                                                           OUT EFI_RESET_TYPE *ResetType);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(IN UINT32 Attributes, OUT UINT64 *MaximumVariableStorageSize,
                                                    OUT UINT64 *RemainingVariableStorageSize,
                                                    OUT UINT64 *MaximumVariableSize);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
} EFI_RUNTIME_SERVICES;
// 14 pointers of 8 bytes after the header: 136 bytes.
UEFI_LAYOUT(EFI_RUNTIME_SERVICES, 24 + 14 * 8);
UEFI_OFFSET(EFI_RUNTIME_SERVICES, GetVariable, 24 + 6 * 8);

//
// Boot services.
//
typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(IN EFI_TPL NewTpl);
// Takes the value RaiseTPL returned, and nested raises are undone in reverse order. Notifications
// held back by the higher level can run before this returns.
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(IN EFI_TPL OldTpl);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(IN EFI_ALLOCATE_TYPE Type, IN EFI_MEMORY_TYPE MemoryType,
                                               IN UINTN Pages, IN OUT EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
// Follows the same size protocol as GetVariable, but allocating the buffer can itself add
// descriptors, so allow room for a few more than reported. MapKey identifies this state of the map
// and is what ExitBootServices checks.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(IN OUT UINTN *MemoryMapSize, OUT EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                               OUT UINTN *MapKey, OUT UINTN *DescriptorSize,
                                               OUT UINT32 *DescriptorVersion);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(IN VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                             IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                             IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *Event);
// TriggerTime is in units of 100 ns: one second is 10,000,000.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(IN EFI_EVENT Event, IN EFI_TIMER_DELAY Type, IN UINT64 TriggerTime);
// Must be called at TPL_APPLICATION. Index receives the position of the event that ended the wait,
// and that event's signalled state is cleared.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(IN UINTN NumberOfEvents, IN EFI_EVENT *Event, OUT UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(IN EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(IN EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(IN EFI_EVENT Event);
// A NULL *Handle makes firmware create a new handle and store it there; otherwise the protocol is
// added to the existing one.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(IN OUT EFI_HANDLE *Handle, IN EFI_GUID *Protocol,
                                                           IN EFI_INTERFACE_TYPE InterfaceType, IN VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol,
                                                             IN VOID *OldInterface, IN VOID *NewInterface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol,
                                                             IN VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(IN EFI_GUID *Protocol, IN EFI_EVENT Event,
                                                         OUT VOID **Registration);
// BufferSize is in bytes, not handles: two handles need 16.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(IN EFI_LOCATE_SEARCH_TYPE SearchType, IN EFI_GUID *Protocol OPTIONAL,
                                              IN VOID *SearchKey OPTIONAL, IN OUT UINTN *BufferSize,
                                              OUT EFI_HANDLE *Buffer);
// On success *DevicePath is moved on to the part that the found device did not match, so keep a
// copy of the original pointer.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(IN EFI_GUID *Protocol, IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   OUT EFI_HANDLE *Device);
// The table is recorded by pointer, so its memory must outlive the caller. A NULL Table removes
// the entry for that GUID.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(IN EFI_GUID *Guid, IN VOID *Table);
// Loads from SourceBuffer when it isn't NULL, otherwise from DevicePath. After
// EFI_SECURITY_VIOLATION the image is still loaded and its handle needs UnloadImage.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(IN BOOLEAN BootPolicy, IN EFI_HANDLE ParentImageHandle,
                                           IN EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL,
                                           IN VOID *SourceBuffer OPTIONAL, IN UINTN SourceSize,
                                           OUT EFI_HANDLE *ImageHandle);
// Returns when the image returns or calls Exit. Any ExitData is a pool buffer that the caller
// frees.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(IN EFI_HANDLE ImageHandle, OUT UINTN *ExitDataSize,
                                            OUT CHAR16 **ExitData OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_EXIT)(IN EFI_HANDLE ImageHandle, IN EFI_STATUS ExitStatus, IN UINTN ExitDataSize,
                                     IN CHAR16 *ExitData OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(IN EFI_HANDLE ImageHandle);
// Fails with EFI_INVALID_PARAMETER if the map has changed since MapKey was obtained; fetch the map
// again and retry. After success no boot service may be called.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(IN EFI_HANDLE ImageHandle, IN UINTN MapKey);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(OUT UINT64 *Count);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(IN UINTN Microseconds);
// Timeout is in seconds, and 0 turns the watchdog off.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(IN UINTN Timeout, IN UINT64 WatchdogCode, IN UINTN DataSize,
                                                   IN CHAR16 *WatchdogData OPTIONAL);
// DriverImageHandle is a list ended by a NULL handle, not a pointer to one handle.
typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(IN EFI_HANDLE ControllerHandle,
                                                   IN EFI_HANDLE *DriverImageHandle OPTIONAL,
                                                   IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL,
                                                   IN BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(IN EFI_HANDLE ControllerHandle,
                                                      IN EFI_HANDLE DriverImageHandle OPTIONAL,
                                                      IN EFI_HANDLE ChildHandle OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol,
                                              OUT VOID **Interface OPTIONAL, IN EFI_HANDLE AgentHandle,
                                              IN EFI_HANDLE ControllerHandle, IN UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN EFI_HANDLE AgentHandle,
                                               IN EFI_HANDLE ControllerHandle);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol,
                                                          OUT EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                          OUT UINTN *EntryCount);
// Returns a pool array of GUID pointers. The caller frees the array but not the GUIDs.
typedef EFI_STATUS(EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(IN EFI_HANDLE Handle, OUT EFI_GUID ***ProtocolBuffer,
                                                     OUT UINTN *ProtocolBufferCount);
// Allocates the result from pool for the caller to free, and counts handles where LocateHandle
// counts bytes.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(IN EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     IN EFI_GUID *Protocol OPTIONAL, IN VOID *SearchKey OPTIONAL,
                                                     OUT UINTN *NoHandles, OUT EFI_HANDLE **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL,
                                                OUT VOID **Interface);
// The variadic lists are (EFI_GUID *, VOID *) pairs ended by a NULL GUID pointer.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(IN OUT EFI_HANDLE *Handle, ...);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(IN EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(IN VOID *Data, IN UINTN DataSize, OUT UINT32 *Crc32);
typedef VOID(EFIAPI *EFI_COPY_MEM)(IN VOID *Destination, IN VOID *Source, IN UINTN Length);
// Size comes before Value, the reverse of memset. Swapped arguments can still compile because both
// are integers.
typedef VOID(EFIAPI *EFI_SET_MEM)(IN VOID *Buffer, IN UINTN Size, IN UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                                IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                                IN CONST VOID *NotifyContext OPTIONAL,
                                                IN CONST EFI_GUID *EventGroup OPTIONAL, OUT EFI_EVENT *Event);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  // Task priority services
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  // Memory services
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  // Event and timer services
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  // Protocol handler services
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Unused slot that must stay: without it RegisterProtocolNotify and everything after would move
  // 8 bytes down and calls would reach the wrong service.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  // Image services
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  // Miscellaneous services
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  // Driver support services
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  // Open and close protocol services
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  // Library services
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  // 32-bit CRC services
  EFI_CALCULATE_CRC32 CalculateCrc32;
  // Miscellaneous services
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;
// 44 slots including the reserved one: 24 + 352 = 376 bytes.
UEFI_LAYOUT(EFI_BOOT_SERVICES, 24 + 44 * 8);
UEFI_OFFSET(EFI_BOOT_SERVICES, HandleProtocol, 24 + 16 * 8);
UEFI_OFFSET(EFI_BOOT_SERVICES, LoadImage, 24 + 22 * 8);
UEFI_OFFSET(EFI_BOOT_SERVICES, OpenProtocol, 24 + 32 * 8);
UEFI_OFFSET(EFI_BOOT_SERVICES, CreateEventEx, 24 + 43 * 8);

//
// Configuration tables and the system table.
//
typedef struct {
  EFI_GUID VendorGuid;
  // The GUID alone tells what this points to, so compare it before casting.
  VOID *VendorTable;
} EFI_CONFIGURATION_TABLE;
UEFI_LAYOUT(EFI_CONFIGURATION_TABLE, 24);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Ends at offset 36; 4 bytes of padding put the next handle at 40 and ConIn at 48.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Set to NULL, like the console members, once ExitBootServices has succeeded.
  EFI_BOOT_SERVICES *BootServices;
  // Length of the ConfigurationTable array, which has no end marker.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;
UEFI_LAYOUT(EFI_SYSTEM_TABLE, 120);
UEFI_OFFSET(EFI_SYSTEM_TABLE, ConIn, 48);
UEFI_OFFSET(EFI_SYSTEM_TABLE, BootServices, 96);

// Returning from this function ends the image just as Exit would, with the returned status.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Event groups every firmware signals.
#define EFI_EVENT_GROUP_EXIT_BOOT_SERVICES                                                                            \
  { 0x27abf055, 0xb1b8, 0x4c26, { 0x80, 0x48, 0x74, 0x8f, 0x37, 0xba, 0xa2, 0xdf } }
// Signalled before the final memory map check, so its handlers may still use boot services, memory
// allocation included. Handlers of the group above must not change the memory map.
#define EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES                                                                     \
  { 0x8be0e274, 0x3970, 0x4b44, { 0x80, 0xc5, 0x1a, 0xb9, 0x50, 0x2f, 0x3b, 0xfc } }
#define EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE                                                                        \
  { 0x13fa7698, 0xc831, 0x49c7, { 0x87, 0xea, 0x8f, 0x43, 0xfc, 0xc2, 0x51, 0x96 } }
#define EFI_EVENT_GROUP_MEMORY_MAP_CHANGE                                                                             \
  { 0x78bee926, 0x692f, 0x48fd, { 0x9e, 0xdb, 0x01, 0x42, 0x2e, 0xf0, 0xd7, 0xab } }
#define EFI_EVENT_GROUP_READY_TO_BOOT                                                                                 \
  { 0x7ce88fb3, 0x4bd7, 0x4679, { 0x87, 0xa8, 0xa8, 0xd8, 0xde, 0xe5, 0x0d, 0x2b } }
#define EFI_EVENT_GROUP_AFTER_READY_TO_BOOT                                                                           \
  { 0x3a2a00ad, 0x98b9, 0x4cdf, { 0xa4, 0x78, 0x70, 0x27, 0x77, 0xf1, 0xc1, 0x0b } }
#define EFI_EVENT_GROUP_RESET_SYSTEM                                                                                  \
  { 0x62da6a56, 0x13fb, 0x485a, { 0xa8, 0xda, 0xa3, 0xdd, 0x79, 0x12, 0xcb, 0x6b } }
// Inline gives one shared object across all source files. These are not const because most
// services above take a plain EFI_GUID pointer; nothing should write to them. The macros remain
// usable as initialisers for other GUID objects.
inline EFI_GUID gEfiEventExitBootServicesGuid = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
inline EFI_GUID gEfiEventBeforeExitBootServicesGuid = EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES;
inline EFI_GUID gEfiEventVirtualAddressChangeGuid = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
inline EFI_GUID gEfiEventMemoryMapChangeGuid = EFI_EVENT_GROUP_MEMORY_MAP_CHANGE;
inline EFI_GUID gEfiEventReadyToBootGuid = EFI_EVENT_GROUP_READY_TO_BOOT;
inline EFI_GUID gEfiEventAfterReadyToBootGuid = EFI_EVENT_GROUP_AFTER_READY_TO_BOOT;
inline EFI_GUID gEfiEventResetSystemGuid = EFI_EVENT_GROUP_RESET_SYSTEM;
