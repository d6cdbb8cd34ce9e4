// The DXE services table: the global coherency domain (GCD) memory and I/O space maps and the DXE dispatcher.
// It is found as a configuration table under gEfiDxeServicesTableGuid.
#pragma once
#include <Uefi.h>

// Declares the table of function pointers through which DXE code manages the address space and the
// driver dispatcher. A memory or I/O range is first added to its map, then allocated to an image,
// and later freed and removed in the reverse order; the descriptors report the state of one range.
// The dispatcher calls work on files in firmware volumes, named by volume handle and file GUID.
// Callers reach the services by position in DXE_SERVICES, so the order of its members and the
// numbering of the enums are a binary interface.
#define DXE_SERVICES_TABLE_GUID                                                                                       \
  { 0x05ad34ba, 0x6f02, 0x4214, { 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9 } }
#define EFI_DXE_SERVICES_TABLE_GUID DXE_SERVICES_TABLE_GUID
// An inline variable, so all translation units share one object with one address.
inline EFI_GUID gEfiDxeServicesTableGuid = DXE_SERVICES_TABLE_GUID;

inline constexpr UINT64 DXE_SERVICES_SIGNATURE = SIGNATURE_64('D', 'X', 'E', '_', 'S', 'E', 'R', 'V');
// The first character lands in the lowest byte: 'D' is 0x44 and 'V' is 0x56, so the bytes in
// little-endian memory read DXE_SERV.
static_assert(DXE_SERVICES_SIGNATURE == 0x565245535f455844ull);
inline constexpr UINT32 DXE_SPECIFICATION_MAJOR_REVISION = 1, DXE_SPECIFICATION_MINOR_REVISION = 80;
// The major number fills the high 16 bits: (1 << 16) | 80 is 0x00010050, so revisions compare
// correctly as plain integers.
inline constexpr UINT32 DXE_SERVICES_REVISION =
    (DXE_SPECIFICATION_MAJOR_REVISION << 16) | DXE_SPECIFICATION_MINOR_REVISION;

//
// Global coherency domain.
//
typedef enum : UINT32 {
  // Values count up from 0 in the order written and are shared with separately built code, so
  // reordering them would change what existing callers mean.
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  // One past the last valid type, 7 here, for range checks; it moves when a type is added.
  EfiGcdMemoryTypeMaximum
} EFI_GCD_MEMORY_TYPE;
// Earlier revisions spelled it out.
inline constexpr EFI_GCD_MEMORY_TYPE EfiGcdMemoryTypePersistentMemory = EfiGcdMemoryTypePersistent;
// The type is both a descriptor field and a by-value argument, so its width must stay at 4 bytes.
static_assert(sizeof(EFI_GCD_MEMORY_TYPE) == 4);

typedef enum : UINT32 { EfiGcdIoTypeNonExistent, EfiGcdIoTypeReserved, EfiGcdIoTypeIo, EfiGcdIoTypeMaximum } EFI_GCD_IO_TYPE;
static_assert(sizeof(EFI_GCD_IO_TYPE) == 4);

typedef enum : UINT32 {
  EfiGcdAllocateAnySearchBottomUp,
  // For the two MaxAddress forms BaseAddress carries the upper limit in and the chosen base out.
  EfiGcdAllocateMaxAddressSearchBottomUp,
  // BaseAddress carries the exact base wanted, so no search takes place.
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
} EFI_GCD_ALLOCATE_TYPE;

// Capabilities and Attributes are EFI_MEMORY_* bits.
typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  // What the range can support, while Attributes holds what is in force; an attribute can be set
  // only if its capability is present.
  UINT64 Capabilities;
  UINT64 Attributes;
  // Four bytes at offset 32, followed by 4 bytes of padding so that the 8-byte ImageHandle starts
  // at 40.
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  // The image that owns the allocation; null while the range is not allocated.
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_MEMORY_SPACE_DESCRIPTOR;
UEFI_LAYOUT(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, 56);
UEFI_OFFSET(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities, 16);
UEFI_OFFSET(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType, 32);
UEFI_OFFSET(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle, 40);
UEFI_OFFSET(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle, 48);

typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_IO_SPACE_DESCRIPTOR;
// The base and length take 16 bytes, GcdIoType and its padding 8, and the two handles 16. There
// are no capability or attribute fields as in the memory form.
UEFI_LAYOUT(EFI_GCD_IO_SPACE_DESCRIPTOR, 40);
UEFI_OFFSET(EFI_GCD_IO_SPACE_DESCRIPTOR, GcdIoType, 16);
UEFI_OFFSET(EFI_GCD_IO_SPACE_DESCRIPTOR, ImageHandle, 24);
UEFI_OFFSET(EFI_GCD_IO_SPACE_DESCRIPTOR, DeviceHandle, 32);

//
// GCD memory space services.
//
typedef EFI_STATUS(EFIAPI *EFI_ADD_MEMORY_SPACE)(IN EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                                 IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                                 IN UINT64 Capabilities);
// Alignment is a power-of-two exponent, not a byte count: 12 asks for a 4096-byte boundary.
// BaseAddress is read or only written depending on GcdAllocateType.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_MEMORY_SPACE)(IN EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      IN EFI_GCD_MEMORY_TYPE GcdMemoryType, IN UINTN Alignment,
                                                      IN UINT64 Length, IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                      IN EFI_HANDLE ImageHandle,
                                                      IN EFI_HANDLE DeviceHandle OPTIONAL);
// Gives up the allocation but leaves the range in the map, ready to be allocated again.
typedef EFI_STATUS(EFIAPI *EFI_FREE_MEMORY_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
// Takes the range out of the map, making it nonexistent; an allocated range has to be freed first.
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_MEMORY_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                                            IN UINT64 Attributes);
// The service allocates the array and the caller must release it with FreePool. It is a snapshot,
// so later changes to the map do not show in it.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_MAP)(OUT UINTN *NumberOfDescriptors,
                                                     OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
// Sets what the range may support, not what is in force, so a new attribute may need this call
// before SetMemorySpaceAttributes.
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_CAPABILITIES)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                                              IN UINT64 Capabilities);

//
// GCD I/O space services.
//
typedef EFI_STATUS(EFIAPI *EFI_ADD_IO_SPACE)(IN EFI_GCD_IO_TYPE GcdIoType, IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                             IN UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_IO_SPACE)(IN EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                  IN EFI_GCD_IO_TYPE GcdIoType, IN UINTN Alignment, IN UINT64 Length,
                                                  IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, IN EFI_HANDLE ImageHandle,
                                                  IN EFI_HANDLE DeviceHandle OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_FREE_IO_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_IO_SPACE)(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_DESCRIPTOR)(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        OUT EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
// As with the memory map, the returned array belongs to the caller, who frees it.
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_MAP)(OUT UINTN *NumberOfDescriptors,
                                                 OUT EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);

//
// Dispatcher services.
//
typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)(VOID);
// Clears the hold on a driver that asked to be scheduled explicitly; it does not start the driver,
// which takes a later Dispatch call.
typedef EFI_STATUS(EFIAPI *EFI_SCHEDULE)(IN EFI_HANDLE FirmwareVolumeHandle, IN CONST EFI_GUID *FileName);
typedef EFI_STATUS(EFIAPI *EFI_TRUST)(IN EFI_HANDLE FirmwareVolumeHandle, IN CONST EFI_GUID *FileName);
// Turns a volume held in memory into a handle, which can then be passed to Schedule and Trust.
typedef EFI_STATUS(EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(IN CONST VOID *FirmwareVolumeHeader, IN UINTN Size,
                                                        OUT EFI_HANDLE *FirmwareVolumeHandle);

typedef struct {
  // The standard 24-byte table header; its CRC32 covers the table, so replacing a service pointer
  // means computing it again.
  EFI_TABLE_HEADER Hdr;
  // Global coherency domain services
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;
  // Dispatcher services
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  // Service to process a single firmware volume found in a capsule
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  // Extensions to the global coherency domain services
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
} DXE_SERVICES;
typedef DXE_SERVICES EFI_DXE_SERVICES;
// A 24-byte header and 18 pointers of 8 bytes each: 168 bytes.
UEFI_LAYOUT(DXE_SERVICES, 24 + 18 * 8);
UEFI_OFFSET(DXE_SERVICES, AddMemorySpace, 24);
UEFI_OFFSET(DXE_SERVICES, GetMemorySpaceMap, 24 + 6 * 8);
UEFI_OFFSET(DXE_SERVICES, AddIoSpace, 24 + 7 * 8);
// Seven memory and six I/O services come before it, hence index 13.
UEFI_OFFSET(DXE_SERVICES, Dispatch, 24 + 13 * 8);
UEFI_OFFSET(DXE_SERVICES, ProcessFirmwareVolume, 24 + 16 * 8);
// Last in the table, so the services before it keep their offsets. Check Hdr.HeaderSize before
// calling it on a table that may be shorter.
UEFI_OFFSET(DXE_SERVICES, SetMemorySpaceCapabilities, 24 + 17 * 8);
