// What the boot manager's files share.
#pragma once
#include <Uefi.h>

#include <Uefi/Protocol/DevicePath.h>

inline constexpr UINT32 BOOT_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The handle of the boot volume's simple file system, VenHw(E7223039-5836-41E1-B542-D7EC736C5E59); without one,
// the first other file system that holds \BootOptions.txt or \startup.nsh.
EFI_STATUS BootFindVolume(OUT EFI_HANDLE *Volume);
// A file of the volume as text (UTF-8, with or without a byte-order mark, or UTF-16LE with one): a pool string.
// EFI_NOT_FOUND when the file is absent.
EFI_STATUS BootReadTextFile(IN EFI_HANDLE Volume, IN CONST CHAR16 *Path, OUT CHAR16 **Text);
// The next line of *Cursor (terminated in place, its CR dropped), or NULL at the end of the text.
CHAR16 *BootNextLine(IN OUT CHAR16 **Cursor);
// Name as a file of the volume ('/' taken for '\\', the leading '\\' optional); NULL when out of memory.
EFI_DEVICE_PATH_PROTOCOL *BootFilePath(IN EFI_HANDLE Volume, IN CONST CHAR16 *Name);
// Skips leading blanks and cuts trailing ones in place.
CHAR16 *BootTrim(IN CHAR16 *Text);

// \BootOptions.txt into Boot#### and BootOrder; *Count options written (0: none usable).
EFI_STATUS BootWriteOptions(IN EFI_HANDLE Volume, IN CHAR16 *Text, OUT UINTN *Count);
// Boots BootOrder; the status of the last attempt (EFI_NOT_FOUND when there is nothing to boot).
EFI_STATUS BootFromBootOrder(VOID);
// Runs a startup script line by line; the status of the last line that did something.
EFI_STATUS BootRunScript(IN EFI_HANDLE Volume, IN CHAR16 *Text);
