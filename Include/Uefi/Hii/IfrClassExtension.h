// The class and subclass a form set declares for older setup browsers: a GUID opcode of this vendor GUID whose
// extension code says which of the two the 16-bit value is.
#pragma once
#include <Uefi/Hii/HiiPackage.h>

#define IFR_CLASS_EXTENSION_GUID                                                                                       \
  {                                                                                                                    \
    0x0f0b1735, 0x87a0, 0x4193, { 0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce }                                     \
  }
inline EFI_GUID gIfrClassExtensionGuid = IFR_CLASS_EXTENSION_GUID;

inline constexpr UINT8 IFR_EXTEND_OP_CLASS = 0x03, IFR_EXTEND_OP_SUBCLASS = 0x04;

// Classes and subclasses of form sets.
inline constexpr UINT16 IFR_CLASS_NETWORK_DEVICE = 0x0004;
inline constexpr UINT16 IFR_SUBCLASS_SETUP_APPLICATION = 0x0003;

#pragma pack(push, 1)
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 Value;
} IFR_GUID_CLASS_EXTENSION;
#pragma pack(pop)
UEFI_LAYOUT(IFR_GUID_CLASS_EXTENSION, 21);
UEFI_OFFSET(IFR_GUID_CLASS_EXTENSION, Guid, 2);
UEFI_OFFSET(IFR_GUID_CLASS_EXTENSION, ExtendOpCode, 18);
UEFI_OFFSET(IFR_GUID_CLASS_EXTENSION, Value, 19);
