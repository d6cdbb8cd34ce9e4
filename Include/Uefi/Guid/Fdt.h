// The configuration table entry that carries a flattened device tree blob to the operating system loader.
#pragma once
#include <Uefi/Base.h>

#define EFI_DTB_TABLE_GUID                                                                                            \
  { 0xb1b621d5, 0xf19c, 0x41a5, { 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0 } }
#define FDT_TABLE_GUID EFI_DTB_TABLE_GUID
inline EFI_GUID gFdtTableGuid = EFI_DTB_TABLE_GUID;
