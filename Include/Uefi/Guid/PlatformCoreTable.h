// The platform's description of its processor cores, published as a configuration table. The loader reads the
// core count and the entries; the start code of the secondary cores may rewrite each entry's mailbox.
#pragma once
#include <Uefi/Base.h>

#define PLATFORM_CORE_TABLE_GUID                                                                                       \
  {                                                                                                                    \
    0xa4ee0728, 0xe5d7, 0x4ac5, { 0xb2, 0x1e, 0x65, 0x8e, 0xd8, 0x57, 0xe8, 0x34 }                                     \
  }
inline EFI_GUID gPlatformCoreTableGuid = PLATFORM_CORE_TABLE_GUID;

typedef struct {
  UINT32 ClusterId; // MPIDR_EL1 Aff1
  UINT32 CoreId;    // MPIDR_EL1 Aff0
  // The core's release register as published; the start code replaces it by the core's mailbox slot.
  UINT64 MailboxAddress;
  UINT8 Reserved[24];
} PLATFORM_CORE_ENTRY;
UEFI_LAYOUT(PLATFORM_CORE_ENTRY, 40);
UEFI_OFFSET(PLATFORM_CORE_ENTRY, CoreId, 4);
UEFI_OFFSET(PLATFORM_CORE_ENTRY, MailboxAddress, 8);

// Only the fields the loader reads; the first 80 bytes are the platform's own.
typedef struct {
  UINT8 Reserved[80];
  UINTN CoreCount;
  PLATFORM_CORE_ENTRY *CoreEntries;
} PLATFORM_CORE_TABLE;
UEFI_LAYOUT(PLATFORM_CORE_TABLE, 96);
UEFI_OFFSET(PLATFORM_CORE_TABLE, CoreCount, 80);
UEFI_OFFSET(PLATFORM_CORE_TABLE, CoreEntries, 88);
