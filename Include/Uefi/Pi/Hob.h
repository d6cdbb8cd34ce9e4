// Hand-off blocks: the list of typed records the pre-memory phase leaves for the DXE core (memory it found,
// allocations it made, firmware volumes, GUID-named data), ended by an end-of-list HOB.
//
// HOBs are naturally aligned, not packed: every HOB starts on an 8-byte boundary and its length is a multiple
// of 8, so the 64-bit fields inside can be read in place.
#pragma once
#include <Uefi.h>

//
// Boot modes the handoff table reports.
//
using EFI_BOOT_MODE = UINT32;
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00, BOOT_WITH_MINIMAL_CONFIGURATION = 0x01,
                               BOOT_ASSUMING_NO_CONFIGURATION_CHANGES = 0x02,
                               BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS = 0x03,
                               BOOT_WITH_DEFAULT_SETTINGS = 0x04, BOOT_ON_S4_RESUME = 0x05, BOOT_ON_S5_RESUME = 0x06,
                               BOOT_WITH_MFG_MODE_SETTINGS = 0x07, BOOT_ON_S2_RESUME = 0x10,
                               BOOT_ON_S3_RESUME = 0x11, BOOT_ON_FLASH_UPDATE = 0x12, BOOT_IN_RECOVERY_MODE = 0x20;

//
// HOB types.
//
inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001, EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002,
                        EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003, EFI_HOB_TYPE_GUID_EXTENSION = 0x0004,
                        EFI_HOB_TYPE_FV = 0x0005, EFI_HOB_TYPE_CPU = 0x0006, EFI_HOB_TYPE_MEMORY_POOL = 0x0007,
                        EFI_HOB_TYPE_FV2 = 0x0009, EFI_HOB_TYPE_LOAD_PEIM_UNUSED = 0x000A,
                        EFI_HOB_TYPE_UEFI_CAPSULE = 0x000B, EFI_HOB_TYPE_FV3 = 0x000C,
                        EFI_HOB_TYPE_UNUSED = 0xFFFE, EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;
UEFI_LAYOUT(EFI_HOB_GENERIC_HEADER, 8);
UEFI_OFFSET(EFI_HOB_GENERIC_HEADER, HobLength, 2);

//
// Phase handoff information table: always the first HOB.
//
inline constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;
UEFI_LAYOUT(EFI_HOB_HANDOFF_INFO_TABLE, 56);
UEFI_OFFSET(EFI_HOB_HANDOFF_INFO_TABLE, Version, 8);
UEFI_OFFSET(EFI_HOB_HANDOFF_INFO_TABLE, BootMode, 12);
UEFI_OFFSET(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop, 16);
UEFI_OFFSET(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList, 48);

//
// Memory allocation HOBs. The Name of the allocation header tells the special forms apart.
//
#define EFI_HOB_MEMORY_ALLOC_STACK_GUID                                                                               \
  { 0x4ed4bf27, 0x4092, 0x42e9, { 0x80, 0x7d, 0x52, 0x7b, 0x1d, 0x00, 0xc9, 0xbd } }
#define EFI_HOB_MEMORY_ALLOC_BSP_STORE_GUID                                                                           \
  { 0x564b33cd, 0xc92a, 0x4593, { 0x90, 0xbf, 0x24, 0x73, 0xe4, 0x3c, 0x63, 0x22 } }
#define EFI_HOB_MEMORY_ALLOC_MODULE_GUID                                                                              \
  { 0xf8e21975, 0x0899, 0x4f58, { 0xa4, 0xbe, 0x55, 0x25, 0xa9, 0xc6, 0xd7, 0x7a } }
inline EFI_GUID gEfiHobMemoryAllocStackGuid = EFI_HOB_MEMORY_ALLOC_STACK_GUID;
inline EFI_GUID gEfiHobMemoryAllocBspStoreGuid = EFI_HOB_MEMORY_ALLOC_BSP_STORE_GUID;
inline EFI_GUID gEfiHobMemoryAllocModuleGuid = EFI_HOB_MEMORY_ALLOC_MODULE_GUID;

typedef struct {
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  EFI_MEMORY_TYPE MemoryType;
  UINT8 Reserved[4];
} EFI_HOB_MEMORY_ALLOCATION_HEADER;
UEFI_LAYOUT(EFI_HOB_MEMORY_ALLOCATION_HEADER, 40);
UEFI_OFFSET(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryBaseAddress, 16);
UEFI_OFFSET(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryLength, 24);
UEFI_OFFSET(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryType, 32);

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION;
UEFI_LAYOUT(EFI_HOB_MEMORY_ALLOCATION, 48);
UEFI_OFFSET(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor, 8);

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION_STACK;
UEFI_LAYOUT(EFI_HOB_MEMORY_ALLOCATION_STACK, 48);

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION_BSP_STORE;
UEFI_LAYOUT(EFI_HOB_MEMORY_ALLOCATION_BSP_STORE, 48);

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER MemoryAllocationHeader;
  EFI_GUID ModuleName;
  EFI_PHYSICAL_ADDRESS EntryPoint;
} EFI_HOB_MEMORY_ALLOCATION_MODULE;
UEFI_LAYOUT(EFI_HOB_MEMORY_ALLOCATION_MODULE, 72);
UEFI_OFFSET(EFI_HOB_MEMORY_ALLOCATION_MODULE, ModuleName, 48);
UEFI_OFFSET(EFI_HOB_MEMORY_ALLOCATION_MODULE, EntryPoint, 64);

//
// Resource descriptor HOB: a range of the system's address space and what it is.
//
using EFI_RESOURCE_TYPE = UINT32;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_SYSTEM_MEMORY = 0x00000000, EFI_RESOURCE_MEMORY_MAPPED_IO = 0x00000001,
                                   EFI_RESOURCE_IO = 0x00000002, EFI_RESOURCE_FIRMWARE_DEVICE = 0x00000003,
                                   EFI_RESOURCE_MEMORY_MAPPED_IO_PORT = 0x00000004,
                                   EFI_RESOURCE_MEMORY_RESERVED = 0x00000005, EFI_RESOURCE_IO_RESERVED = 0x00000006,
                                   EFI_RESOURCE_MEMORY_UNACCEPTED = 0x00000007,
                                   EFI_RESOURCE_MAX_MEMORY_TYPE = 0x00000008;

using EFI_RESOURCE_ATTRIBUTE_TYPE = UINT32;
// State of the range.
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_PRESENT = 0x00000001,
                                             EFI_RESOURCE_ATTRIBUTE_INITIALIZED = 0x00000002,
                                             EFI_RESOURCE_ATTRIBUTE_TESTED = 0x00000004,
                                             EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED = 0x00000080,
                                             EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTED = 0x00000100,
                                             EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTED = 0x00000200,
                                             EFI_RESOURCE_ATTRIBUTE_PERSISTENT = 0x00800000,
                                             EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE = 0x02000000;
// What the range is capable of.
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_SINGLE_BIT_ECC = 0x00000008,
                                             EFI_RESOURCE_ATTRIBUTE_MULTIPLE_BIT_ECC = 0x00000010,
                                             EFI_RESOURCE_ATTRIBUTE_ECC_RESERVED_1 = 0x00000020,
                                             EFI_RESOURCE_ATTRIBUTE_ECC_RESERVED_2 = 0x00000040,
                                             EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE = 0x00000400,
                                             EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE = 0x00000800,
                                             EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE = 0x00001000,
                                             EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE = 0x00002000,
                                             EFI_RESOURCE_ATTRIBUTE_16_BIT_IO = 0x00004000,
                                             EFI_RESOURCE_ATTRIBUTE_32_BIT_IO = 0x00008000,
                                             EFI_RESOURCE_ATTRIBUTE_64_BIT_IO = 0x00010000,
                                             EFI_RESOURCE_ATTRIBUTE_UNCACHED_EXPORTED = 0x00020000,
                                             EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTED = 0x00040000,
                                             EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTABLE = 0x00080000,
                                             EFI_RESOURCE_ATTRIBUTE_READ_PROTECTABLE = 0x00100000,
                                             EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE = 0x00200000,
                                             EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTABLE = 0x00400000,
                                             EFI_RESOURCE_ATTRIBUTE_PERSISTABLE = 0x01000000,
                                             EFI_RESOURCE_ATTRIBUTE_ENCRYPTED = 0x04000000,
                                             EFI_RESOURCE_ATTRIBUTE_SPECIAL_PURPOSE = 0x08000000;

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  EFI_RESOURCE_TYPE ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
} EFI_HOB_RESOURCE_DESCRIPTOR;
UEFI_LAYOUT(EFI_HOB_RESOURCE_DESCRIPTOR, 48);
UEFI_OFFSET(EFI_HOB_RESOURCE_DESCRIPTOR, Owner, 8);
UEFI_OFFSET(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceType, 24);
UEFI_OFFSET(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceAttribute, 28);
UEFI_OFFSET(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart, 32);
UEFI_OFFSET(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceLength, 40);

//
// GUID extension HOB: the GUID names the data that follows the record, up to HobLength.
//
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;
UEFI_LAYOUT(EFI_HOB_GUID_TYPE, 24);
UEFI_OFFSET(EFI_HOB_GUID_TYPE, Name, 8);

//
// Firmware volume HOBs.
//
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
} EFI_HOB_FIRMWARE_VOLUME;
UEFI_LAYOUT(EFI_HOB_FIRMWARE_VOLUME, 24);
UEFI_OFFSET(EFI_HOB_FIRMWARE_VOLUME, BaseAddress, 8);
UEFI_OFFSET(EFI_HOB_FIRMWARE_VOLUME, Length, 16);

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GUID FvName;
  EFI_GUID FileName;
} EFI_HOB_FIRMWARE_VOLUME2;
UEFI_LAYOUT(EFI_HOB_FIRMWARE_VOLUME2, 56);
UEFI_OFFSET(EFI_HOB_FIRMWARE_VOLUME2, FvName, 24);
UEFI_OFFSET(EFI_HOB_FIRMWARE_VOLUME2, FileName, 40);

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT32 AuthenticationStatus;
  BOOLEAN ExtractedFv;
  EFI_GUID FvName;
  EFI_GUID FileName;
} EFI_HOB_FIRMWARE_VOLUME3;
UEFI_LAYOUT(EFI_HOB_FIRMWARE_VOLUME3, 64);
UEFI_OFFSET(EFI_HOB_FIRMWARE_VOLUME3, AuthenticationStatus, 24);
UEFI_OFFSET(EFI_HOB_FIRMWARE_VOLUME3, ExtractedFv, 28);
UEFI_OFFSET(EFI_HOB_FIRMWARE_VOLUME3, FvName, 32);
UEFI_OFFSET(EFI_HOB_FIRMWARE_VOLUME3, FileName, 48);

//
// CPU, memory pool and capsule HOBs.
//
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
} EFI_HOB_CPU;
UEFI_LAYOUT(EFI_HOB_CPU, 16);
UEFI_OFFSET(EFI_HOB_CPU, SizeOfMemorySpace, 8);
UEFI_OFFSET(EFI_HOB_CPU, SizeOfIoSpace, 9);

// The pool's memory follows the header, up to HobLength.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
} EFI_HOB_MEMORY_POOL;
UEFI_LAYOUT(EFI_HOB_MEMORY_POOL, 8);

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
} EFI_HOB_UEFI_CAPSULE;
UEFI_LAYOUT(EFI_HOB_UEFI_CAPSULE, 24);
UEFI_OFFSET(EFI_HOB_UEFI_CAPSULE, BaseAddress, 8);

//
// One pointer, many views.
//
typedef union {
  EFI_HOB_GENERIC_HEADER *Header;
  EFI_HOB_HANDOFF_INFO_TABLE *HandoffInformationTable;
  EFI_HOB_MEMORY_ALLOCATION *MemoryAllocation;
  EFI_HOB_MEMORY_ALLOCATION_BSP_STORE *MemoryAllocationBspStore;
  EFI_HOB_MEMORY_ALLOCATION_STACK *MemoryAllocationStack;
  EFI_HOB_MEMORY_ALLOCATION_MODULE *MemoryAllocationModule;
  EFI_HOB_RESOURCE_DESCRIPTOR *ResourceDescriptor;
  EFI_HOB_GUID_TYPE *Guid;
  EFI_HOB_FIRMWARE_VOLUME *FirmwareVolume;
  EFI_HOB_FIRMWARE_VOLUME2 *FirmwareVolume2;
  EFI_HOB_FIRMWARE_VOLUME3 *FirmwareVolume3;
  EFI_HOB_CPU *Cpu;
  EFI_HOB_MEMORY_POOL *Pool;
  EFI_HOB_UEFI_CAPSULE *Capsule;
  UINT8 *Raw;
} EFI_PEI_HOB_POINTERS;
UEFI_LAYOUT(EFI_PEI_HOB_POINTERS, 8);

//
// Walking the list. The accessors trust the HOB they are given; Uefi::GetNextHob and Uefi::GetNextGuidHob
// check every header on the way and stop at the first malformed one.
//
inline UINT16 GET_HOB_TYPE(IN CONST VOID *Hob) { return static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob)->HobType; }
inline UINT16 GET_HOB_LENGTH(IN CONST VOID *Hob) {
  return static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob)->HobLength;
}
inline VOID *GET_NEXT_HOB(IN CONST VOID *Hob) {
  return const_cast<UINT8 *>(static_cast<const UINT8 *>(Hob)) + GET_HOB_LENGTH(Hob);
}
inline bool END_OF_HOB_LIST(IN CONST VOID *Hob) { return GET_HOB_TYPE(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST; }

inline UINT16 GET_HOB_TYPE(IN EFI_PEI_HOB_POINTERS Hob) { return GET_HOB_TYPE(Hob.Raw); }
inline UINT16 GET_HOB_LENGTH(IN EFI_PEI_HOB_POINTERS Hob) { return GET_HOB_LENGTH(Hob.Raw); }
inline EFI_PEI_HOB_POINTERS GET_NEXT_HOB(IN EFI_PEI_HOB_POINTERS Hob) {
  EFI_PEI_HOB_POINTERS Next;
  Next.Raw = static_cast<UINT8 *>(GET_NEXT_HOB(Hob.Raw));
  return Next;
}
inline bool END_OF_HOB_LIST(IN EFI_PEI_HOB_POINTERS Hob) { return END_OF_HOB_LIST(Hob.Raw); }

// The data of a GUID extension HOB and its size; a HOB too short to hold its own record has no data.
inline VOID *GET_GUID_HOB_DATA(IN CONST VOID *GuidHob) {
  return const_cast<UINT8 *>(static_cast<const UINT8 *>(GuidHob)) + sizeof(EFI_HOB_GUID_TYPE);
}
inline UINT16 GET_GUID_HOB_DATA_SIZE(IN CONST VOID *GuidHob) {
  UINT16 Length = GET_HOB_LENGTH(GuidHob);
  return Length > sizeof(EFI_HOB_GUID_TYPE) ? static_cast<UINT16>(Length - sizeof(EFI_HOB_GUID_TYPE)) : 0;
}

namespace Uefi {
// The size of the record a HOB of a known type must at least hold; 0 for types this firmware does not read.
constexpr UINTN HobRecordSize(UINT16 Type) {
  switch (Type) {
  case EFI_HOB_TYPE_HANDOFF:
    return sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  case EFI_HOB_TYPE_MEMORY_ALLOCATION:
    return sizeof(EFI_HOB_MEMORY_ALLOCATION);
  case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:
    return sizeof(EFI_HOB_RESOURCE_DESCRIPTOR);
  case EFI_HOB_TYPE_GUID_EXTENSION:
    return sizeof(EFI_HOB_GUID_TYPE);
  case EFI_HOB_TYPE_FV:
    return sizeof(EFI_HOB_FIRMWARE_VOLUME);
  case EFI_HOB_TYPE_CPU:
    return sizeof(EFI_HOB_CPU);
  case EFI_HOB_TYPE_MEMORY_POOL:
    return sizeof(EFI_HOB_MEMORY_POOL);
  case EFI_HOB_TYPE_FV2:
    return sizeof(EFI_HOB_FIRMWARE_VOLUME2);
  case EFI_HOB_TYPE_UEFI_CAPSULE:
    return sizeof(EFI_HOB_UEFI_CAPSULE);
  case EFI_HOB_TYPE_FV3:
    return sizeof(EFI_HOB_FIRMWARE_VOLUME3);
  default:
    return sizeof(EFI_HOB_GENERIC_HEADER);
  }
}

// A HOB may be stepped over only if it is 8-byte aligned, at least a header long, a multiple of 8 long and,
// when the caller knows where the list's memory ends, inside it. A zero length would otherwise loop forever.
inline bool HobIsWellFormed(const VOID *Hob, const VOID *HobLimit) {
  UINTN Address = reinterpret_cast<UINTN>(Hob);
  if (Hob == nullptr || (Address & 7) != 0) {
    return false;
  }
  UINTN Limit = reinterpret_cast<UINTN>(HobLimit);
  if (HobLimit != nullptr && (Address >= Limit || Limit - Address < sizeof(EFI_HOB_GENERIC_HEADER))) {
    return false;
  }
  UINT16 Length = GET_HOB_LENGTH(Hob);
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || (Length & 7) != 0 || Length < HobRecordSize(GET_HOB_TYPE(Hob))) {
    return false;
  }
  return HobLimit == nullptr || Limit - Address >= Length;
}

// The first HOB of Type at or after HobStart, or nullptr at the end of the list or at a malformed HOB.
// HobLimit, when given, is one past the last byte of the list's memory.
inline VOID *GetNextHob(UINT16 Type, const VOID *HobStart, const VOID *HobLimit = nullptr) {
  const VOID *Hob = HobStart;
  while (HobIsWellFormed(Hob, HobLimit)) {
    UINT16 HobType = GET_HOB_TYPE(Hob);
    if (HobType == Type) {
      return const_cast<VOID *>(Hob);
    }
    if (HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
    Hob = GET_NEXT_HOB(Hob);
  }
  return nullptr;
}

// The first GUID extension HOB named Guid at or after HobStart, with the same stopping rules.
inline EFI_HOB_GUID_TYPE *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart, const VOID *HobLimit = nullptr) {
  if (Guid == nullptr) {
    return nullptr;
  }
  const VOID *Hob = HobStart;
  while ((Hob = GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, Hob, HobLimit)) != nullptr) {
    auto *GuidHob = static_cast<EFI_HOB_GUID_TYPE *>(const_cast<VOID *>(Hob));
    if (GuidHob->Name == *Guid) {
      return GuidHob;
    }
    Hob = GET_NEXT_HOB(Hob);
  }
  return nullptr;
}
} // namespace Uefi
