// The shell parameters protocol, installed on the image handle of every program the shell starts.
#pragma once
#include <Uefi.h>

#define EFI_SHELL_PARAMETERS_PROTOCOL_GUID                                                                            \
  { 0x752f3136, 0x4e16, 0x4fdc, { 0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca } }
inline EFI_GUID gEfiShellParametersProtocolGuid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;

// The shell's opaque file handle; Shell.h declares the same.
typedef VOID *SHELL_FILE_HANDLE;

// Argv[0] is the program's name as typed, with quotes removed; Argv[Argc] is not guaranteed to be NULL.
typedef struct _EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16 **Argv;
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
} EFI_SHELL_PARAMETERS_PROTOCOL;
UEFI_LAYOUT(EFI_SHELL_PARAMETERS_PROTOCOL, 40);
UEFI_OFFSET(EFI_SHELL_PARAMETERS_PROTOCOL, Argc, 8);
UEFI_OFFSET(EFI_SHELL_PARAMETERS_PROTOCOL, StdIn, 16);
UEFI_OFFSET(EFI_SHELL_PARAMETERS_PROTOCOL, StdErr, 32);
