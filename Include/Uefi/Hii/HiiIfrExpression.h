// The IFR expression opcodes the form browser evaluates beyond those of HiiPackage.h: value lists, question
// references, constants and comparisons. Packed like every IFR record.
#pragma once
#include <Uefi/Hii/HiiPackage.h>

#pragma pack(push, 1)

// ValueList holds ListLength values; the opcode's length covers them.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  UINT16 ListLength;
  UINT16 ValueList[1];
} EFI_IFR_EQ_ID_VAL_LIST;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
} EFI_IFR_QUESTION_REF1;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT8 Value;
} EFI_IFR_UINT8;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT16 Value;
} EFI_IFR_UINT16;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT32 Value;
} EFI_IFR_UINT32;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT64 Value;
} EFI_IFR_UINT64;

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_EQUAL;

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_NOT_EQUAL;

#pragma pack(pop)

UEFI_LAYOUT(EFI_IFR_EQ_ID_VAL_LIST, 8);
UEFI_OFFSET(EFI_IFR_EQ_ID_VAL_LIST, QuestionId, 2);
UEFI_OFFSET(EFI_IFR_EQ_ID_VAL_LIST, ListLength, 4);
UEFI_OFFSET(EFI_IFR_EQ_ID_VAL_LIST, ValueList, 6);
UEFI_LAYOUT(EFI_IFR_QUESTION_REF1, 4);
UEFI_LAYOUT(EFI_IFR_UINT8, 3);
UEFI_LAYOUT(EFI_IFR_UINT16, 4);
UEFI_LAYOUT(EFI_IFR_UINT32, 6);
UEFI_LAYOUT(EFI_IFR_UINT64, 10);
UEFI_LAYOUT(EFI_IFR_EQUAL, 2);
UEFI_LAYOUT(EFI_IFR_NOT_EQUAL, 2);
