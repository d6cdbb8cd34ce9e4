// The Linux loader's front end: the boot arguments, both parsers, the tokenizer and the messages of its string
// package.
#pragma once
#include <Uefi.h>
#include <Uefi/Hii/HiiPackage.h>

#define KESTREL_PACKAGE_LIST_GUID                                                                                      \
  {                                                                                                                    \
    0xd5d16edc, 0x35c5, 0x4866, { 0xbd, 0xe5, 0x2b, 0x64, 0xa2, 0x26, 0x55, 0x6e }                                     \
  }
inline EFI_GUID gKestrelPackageListGuid = KESTREL_PACKAGE_LIST_GUID;

// AtagMachineType while no "-a" was given: the device-tree boot.
inline constexpr UINTN KESTREL_ATAG_MACHINE_TYPE_NONE = 0xFFFFFFFF;
// Every message of the package is formatted into a buffer of this many bytes; longer results are cut.
inline constexpr UINTN KESTREL_MESSAGE_BUFFER_SIZE = 160;

// Filled by either parser; the strings belong to the record and are released by KestrelMain.
typedef struct {
  CHAR16 *KernelPath;
  CHAR16 *FdtPath;
  CHAR16 *InitrdPath;
  CHAR16 *CommandLine;
  UINTN AtagMachineType;
} KESTREL_BOOT_ARGUMENTS;

// The ids of the string package (KestrelStrings.cpp).
inline constexpr EFI_STRING_ID StringLanguageName = 1, StringInvalidParameter = 2, StringLoaderError = 3,
                               StringInvalidFlag = 4, StringNoKernelPath = 5, StringMissingValue = 6,
                               StringAtagAndFdt = 7, StringUsage = 8;
// The string package in the UEFI format (language "en-US"), for HiiAddPackages.
extern const UINT8 *const gKestrelStringPackage;

// The package list of this run; NULL outside KestrelMain.
extern EFI_HII_HANDLE gKestrelHiiHandle;

EFI_STATUS KestrelMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS KestrelParseShellArguments(IN OUT KESTREL_BOOT_ARGUMENTS *Arguments);
EFI_STATUS KestrelParseLoadOptions(IN OUT KESTREL_BOOT_ARGUMENTS *Arguments);
// Takes the next blank-separated token at *Cursor (carets and double quotes interpreted) as a new pool string,
// leaving *Cursor on the blank or terminator that ended it. EFI_NOT_FOUND when there is none (an empty quoted
// token included), EFI_OUT_OF_RESOURCES.
EFI_STATUS KestrelNextToken(IN OUT CHAR16 **Cursor, OUT CHAR16 **Token);
// Prints string StringId of the package in Language (NULL: the platform language), formatted with the
// arguments. EFI_OUT_OF_RESOURCES, without printing, when the string cannot be had.
EFI_STATUS KestrelPrintString(IN CONST CHAR8 *Language OPTIONAL, IN EFI_STRING_ID StringId, ...);
VOID KestrelPrintUsage(IN CONST CHAR8 *Language OPTIONAL);
// Releases the record's strings and sets them back to none.
VOID KestrelFreeBootArguments(IN OUT KESTREL_BOOT_ARGUMENTS *Arguments);
// The decimal value of Text: leading blanks, tabs and zeros skipped, digits up to the first non-digit (none: 0).
UINTN KestrelDecimalValue(IN CONST CHAR16 *Text);
