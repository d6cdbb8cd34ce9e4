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

// The two kinds of load options, each written from its file of the volume (same syntax) into its variables.
typedef struct {
  CONST CHAR16 *File;   // the volume's file, "\\BootOptions.txt"
  CONST CHAR16 *Prefix; // of the option variables, "Boot" for Boot0000, Boot0001, ...
  CONST CHAR16 *Order;  // the order variable, "BootOrder"
} BOOT_OPTION_KIND;
inline constexpr BOOT_OPTION_KIND BOOT_OPTIONS = {u"\\BootOptions.txt", u"Boot", u"BootOrder"};
inline constexpr BOOT_OPTION_KIND DRIVER_OPTIONS = {u"\\DriverOptions.txt", u"Driver", u"DriverOrder"};

// The text of Kind's file into its option variables and order; *Count options written (0: none usable), the
// variables of an earlier, longer file removed.
EFI_STATUS BootWriteOptions(IN CONST BOOT_OPTION_KIND *Kind, IN EFI_HANDLE Volume, IN CHAR16 *Text,
                            OUT UINTN *Count);
// Boots BootOrder; the status of the last attempt (EFI_NOT_FOUND when there is nothing to boot).
EFI_STATUS BootFromBootOrder(VOID);
// Loads and starts every active Driver#### in DriverOrder, with its optional data as load options; a failure is
// reported and the next one goes on. *Started: at least one driver started; *ForceReconnect: one of those that
// started asks for LOAD_OPTION_FORCE_RECONNECT.
VOID BootStartDrivers(OUT BOOLEAN *Started, OUT BOOLEAN *ForceReconnect);
// Runs a startup script line by line; the status of the last line that did something.
EFI_STATUS BootRunScript(IN EFI_HANDLE Volume, IN CHAR16 *Text);
// The interactive shell on the console: "Shell> ", a line read, run as a line of a script, until "exit" (or the
// console fails). Volume (NULL: none) is its current volume.
EFI_STATUS BootRunShell(IN EFI_HANDLE Volume OPTIONAL);
// The setup browser on the console, as the shell's "setup" runs it: the menu of every form set. Volume (NULL:
// none) is the current volume meanwhile.
EFI_STATUS BootRunSetup(IN EFI_HANDLE Volume OPTIONAL);
// What the key at start-up asks for.
enum BOOT_START_KEY { BootStartKeyNone, BootStartKeyShell, BootStartKeySetup };
// Offers the shell and setup: "Press Esc for the shell, F2 for setup", then up to Timeout (100 ns units) for a
// key, one that was typed earlier included. Esc asks for the shell, F2 for setup; any other key is taken and
// answers BootStartKeyNone, as the time-out does.
BOOT_START_KEY BootStartKeyPressed(IN UINT64 Timeout);
