// The shell library: access to the running shell (EFI_SHELL_PROTOCOL and the EFI_SHELL_PARAMETERS_PROTOCOL on
// this image) and the command-line parser that commands use to read their flags.
//
// The parser takes a table of flags. What it makes of the arguments:
//   - an argument that begins with '-', '+' or '/' is a flag; it must be in the table (names are compared
//     exactly) or be one of the switches "-?" and "-b", which are always accepted; anything else is refused with
//     EFI_VOLUME_CORRUPTED and a copy of the argument in *ProblemParam;
//   - a TypeValue flag takes the next argument as its value unless that one is a flag itself; a TypeValue flag
//     without a value is not recorded at all, so it reads as absent;
//   - with AlwaysAllowNumbers, an argument of '-' and decimal digits only is never a flag (so "-5" can be a value);
//   - every other argument is positional; the command name (Argv[0]) is position 0;
//   - a flag given more than once keeps what its last occurrence says;
//   - with AutoPageBreak, "-b" switches on the shell's page-break mode.
#pragma once
#include <Library/BaseLib.h>
#include <Uefi.h>
#include <Uefi/Protocol/Shell.h>
#include <Uefi/Protocol/ShellParameters.h>

// Found by ShellInitialize; NULL until then (or when there is no shell).
extern EFI_SHELL_PROTOCOL *gEfiShellProtocol;
extern EFI_SHELL_PARAMETERS_PROTOCOL *gEfiShellParametersProtocol;

// Finds the shell parameters on this image and the shell protocol (on this image or anywhere). EFI_SUCCESS when
// both are there (at once when already done), EFI_NOT_FOUND otherwise.
EFI_STATUS ShellInitialize(VOID);
// Forgets the shell (the library's destructor).
VOID ShellUninitialize(VOID);
// As a library constructor for UEFI_IMAGE_ENTRY; a missing shell is not an error there.
EFI_STATUS EFIAPI ShellLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

typedef enum {
  TypeFlag = 0,  // a switch without value
  TypeValue = 1, // a flag followed by one value
} SHELL_PARAM_TYPE;

typedef struct {
  CONST CHAR16 *Name;
  SHELL_PARAM_TYPE Type;
} SHELL_PARAM_ITEM;

// The result of a parse: a list of SHELL_PARAM_PACKAGE entries behind a LIST_ENTRY head, both pool-allocated.
typedef struct {
  LIST_ENTRY Link;
  CHAR16 *Name;  // the flag, NULL for a positional argument
  CHAR16 *Value; // the flag's value (NULL for a switch) or the positional text
  UINTN Position;
  SHELL_PARAM_TYPE Type;
} SHELL_PARAM_PACKAGE;

// Parses Argv[0..Argc-1]. CheckList ends with an entry whose Name is NULL. On success *CheckPackage is the
// package (free it with ShellCommandLineFreeVarList). On failure nothing is left allocated except *ProblemParam
// (pool, the caller frees it), which is set only for EFI_VOLUME_CORRUPTED. EFI_INVALID_PARAMETER for NULL
// arguments, EFI_OUT_OF_RESOURCES when pool runs out.
EFI_STATUS ShellCommandLineParseArguments(IN CONST CHAR16 *CONST *Argv, IN UINTN Argc,
                                          IN CONST SHELL_PARAM_ITEM *CheckList, OUT LIST_ENTRY **CheckPackage,
                                          OUT CHAR16 **ProblemParam OPTIONAL, IN BOOLEAN AutoPageBreak,
                                          IN BOOLEAN AlwaysAllowNumbers);
// The same over the command line of this image's shell parameters (EFI_NOT_READY when there are none).
EFI_STATUS ShellCommandLineParseEx(IN CONST SHELL_PARAM_ITEM *CheckList, OUT LIST_ENTRY **CheckPackage,
                                   OUT CHAR16 **ProblemParam OPTIONAL, IN BOOLEAN AutoPageBreak,
                                   IN BOOLEAN AlwaysAllowNumbers);
#define ShellCommandLineParse(CheckList, CheckPackage, ProblemParam, AutoPageBreak)                                    \
  ShellCommandLineParseEx(CheckList, CheckPackage, ProblemParam, AutoPageBreak, FALSE)

VOID ShellCommandLineFreeVarList(IN LIST_ENTRY *CheckPackage OPTIONAL);
BOOLEAN ShellCommandLineGetFlag(IN CONST LIST_ENTRY *CheckPackage, IN CONST CHAR16 *KeyString);
// The value of a flag, or NULL (absent or a switch). The package keeps it.
CONST CHAR16 *ShellCommandLineGetValue(IN CONST LIST_ENTRY *CheckPackage, IN CONST CHAR16 *KeyString);
// The positional argument at Position, or NULL. The package keeps it.
CONST CHAR16 *ShellCommandLineGetRawValue(IN CONST LIST_ENTRY *CheckPackage, IN UINTN Position);
// Number of positional arguments, the command name included.
UINTN ShellCommandLineGetCount(IN CONST LIST_ENTRY *CheckPackage);
