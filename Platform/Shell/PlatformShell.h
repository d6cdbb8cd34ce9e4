// The platform's shell: EFI_SHELL_PROTOCOL (volume mappings fs0:, fs1:, ..., current directories and file-path
// conversion), EFI_SHELL_PARAMETERS_PROTOCOL on the applications it starts, the line splitter and the commands.
//
// EFI_SHELL_PROTOCOL members that do real work: GetDevicePathFromMap, GetMapFromDevicePath,
// GetDevicePathFromFilePath, GetFilePathFromDevicePath, GetCurDir, SetCurDir, BatchIsActive, IsRootShell,
// EnablePageBreak, DisablePageBreak, GetPageBreak. GetEnv, GetEnvEx and GetAlias find nothing (NULL); the others
// answer EFI_UNSUPPORTED (Execute, SetEnv, SetAlias, GetHelpText, SetMap, OpenFileList, FreeFileList,
// RemoveDupInFileList, GetDeviceName, SetFileInfo, OpenFileByName, CloseFile, CreateFile, ReadFile, WriteFile,
// DeleteFile, DeleteFileByName, GetFilePosition, SetFilePosition, FlushFile, FindFiles, FindFilesInDir,
// GetFileSize, OpenRoot, OpenRootByHandle, RegisterGuidName, GetGuidName, GetGuidFromName) or NULL
// (GetFileInfo).
#pragma once
#include <Uefi.h>

// Installs the shell protocol on a handle of its own and maps every simple file system present now, in handle
// order, as fs0:, fs1:, ...; there is no current directory until one is set.
EFI_STATUS ShellServiceInstall(VOID);
VOID ShellServiceUninstall(VOID);

// Splits a command line by the shell's rules: arguments are separated by blanks and tabs; a double quote starts
// or ends a quoted part (blanks inside belong to the argument, the quotes themselves are dropped, "" alone is an
// empty argument); a caret takes the next character literally (^" is a double quote, ^^ a caret, ^ and a blank a
// blank); an unquoted, unescaped '#' ends the line. *Argv (pool, each argument too) holds *Argc arguments and a
// NULL after them.
EFI_STATUS ShellSplitLine(IN CONST CHAR16 *Line, OUT CHAR16 ***Argv, OUT UINTN *Argc);
VOID ShellFreeArguments(IN CHAR16 **Argv, IN UINTN Argc);

// Starts a loaded application with the shell parameters Argv[0..Argc-1] on its image handle. *ImageStatus is
// what StartImage returned.
EFI_STATUS ShellStartImage(IN EFI_HANDLE Image, IN CHAR16 **Argv, IN UINTN Argc, OUT EFI_STATUS *ImageStatus);
// Starts a loaded image as the boot manager does: no shell parameters, Options (NULL: none) as its load options.
EFI_STATUS ShellStartImageWithOptions(IN EFI_HANDLE Image, IN CONST CHAR16 *Options OPTIONAL,
                                      OUT EFI_STATUS *ImageStatus);

// What the board adds to the commands: loading an image by the name the user gave ("Kestrel", or a path of the
// board's own). EFI_NOT_FOUND lets the shell look for it as a shell file path.
typedef struct {
  EFI_STATUS (*LoadImage)(IN VOID *Context, IN CONST CHAR16 *Name, OUT EFI_HANDLE *Image);
  VOID *Context;
  // The image "boot" starts.
  CONST CHAR16 *BootImage;
} SHELL_RUNNER;

// Runs one line:
//   run NAME|PATH [ARGS...]   starts an application with shell parameters (the line split as above);
//   boot [LOAD-OPTIONS]       starts the boot image with the rest of the line after one blank, verbatim, as
//                             its load options (just "boot": none);
//   start NAME|PATH [OPTIONS] starts any image that way (a driver stays resident);
//   fsN:                      makes fsN: the current volume;
//   cd [PATH]                 changes (or prints) the current directory;
//   ifconfig -l [NAME]        lists the IPv4 configuration of every interface (or of NAME: eth0, eth1, ...);
//   ifconfig -s NAME dhcp | static IP MASK GATEWAY | dns IP...
//                             sets the policy, the manual address and gateway (0.0.0.0: none; the command
//                             returns once the address is in place), or the DNS servers of NAME;
//   ifconfig -r [NAME]        renews: DHCP from now on, restarted where it was the policy already;
//   ping [-n COUNT] [-l SIZE] [-s SOURCE] TARGET   sends ICMP echo requests and reports the replies;
//   dmpstore [-guid GUID] [NAME]   dumps the variables (those of GUID, or the one named);
//   stall MICROSECONDS        waits that long with timers firing and links polled;
//   setup [NAME]              opens the form browser: on a menu of every form set of the HII database, or on
//                             the form set whose title is NAME (without regard to case);
//   help [COMMAND]            lists the commands with their syntax;
//   exit                      sets *Exit;
// an empty line or a comment does nothing. Commands are matched without regard to case. The result is the
// status of the line: the application's status for run, start and boot, the command's own otherwise
// (EFI_NOT_FOUND for an unknown command, image, interface or variable, EFI_INVALID_PARAMETER for bad arguments).
EFI_STATUS ShellRunLine(IN CONST SHELL_RUNNER *Runner, IN CONST CHAR16 *Line, OUT BOOLEAN *Exit);
// Whether ShellRunLine takes Line as one of the commands above: its first word (up to a blank) is a command name
// (without regard to case) or a volume name ending in ':'. Anything else is for the caller to handle (an image to
// start, say).
BOOLEAN ShellIsCommand(IN CONST CHAR16 *Line);
// Marks that lines come from a script (BatchIsActive).
VOID ShellSetBatchActive(IN BOOLEAN Active);

// What ShellReadLine keeps from one line to the next.
typedef struct {
  // The last line ended with CR: a LF right after it is the rest of that line's end, not an empty line.
  BOOLEAN AfterCarriageReturn;
} SHELL_LINE_READER;

// Reads one line from ConIn and echoes it on ConOut. Printable characters are taken (Capacity - 1 of them at
// most; more are dropped); Backspace and Delete erase the last one, Esc the whole line; Enter (CR or LF) ends it
// and moves the screen to the next line with CR LF. Other keys are ignored. Between keys it waits on ConIn's
// WaitForKey, so timers fire and the board polls its devices meanwhile. Line is always terminated; the result is
// EFI_SUCCESS, or the error of the console (EFI_UNSUPPORTED without a ConIn).
EFI_STATUS ShellReadLine(IN OUT SHELL_LINE_READER *Reader, OUT CHAR16 *Line, IN UINTN Capacity);
