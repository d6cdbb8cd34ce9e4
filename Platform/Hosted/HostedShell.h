// The shell of the hosted board, for uefi-host and the tests: the platform services an application started
// from the shell relies on, and the ways lines reach the shell (one line, a script file, the terminal).
//
// Commands (Platform/Shell/PlatformShell.h): run NAME|PATH [ARGS...], start NAME|PATH [OPTIONS],
// boot LOAD-OPTIONS, fsN:, cd [PATH], ifconfig -l [NAME] | -s NAME dhcp | -s NAME static IP MASK GATEWAY |
// -s NAME dns IP... | -r [NAME], ping [-n COUNT] [-l SIZE] [-s SOURCE] TARGET, dmpstore [-guid GUID] [NAME],
// stall MICROSECONDS, setup [NAME], help [COMMAND], exit.
// NAME is an image the build made (NAME.so in the build's image directories); PATH a shell file path (fs0:\...)
// or a host path of an image file.
#pragma once
#include "HostedBoard.h"

#include <string>
#include <vector>

// On a running hosted core: installs the device path protocols, the HII database and the form browser (unless
// the board has done so at start-up; HostedShellStop then leaves them to it), publishes each directory
// as a volume (fs0: is the first, with the device path VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)) and
// installs the shell protocol. On failure nothing is left behind.
EFI_STATUS HostedShellStart(const std::vector<std::string> &VolumeDirectories);
// Takes all of it down again; call it before HostedStop.
VOID HostedShellStop();

// Where "run NAME" and "boot" look for NAME.so after the build's image directory (later additions first).
VOID HostedShellAddImageDirectory(const std::string &Directory);

// Runs one line (UTF-8). *Exit is set by "exit". The result is the line's status (the application's for run
// and boot).
EFI_STATUS HostedShellRunLine(const std::string &Line, bool *Exit);
// Runs lines in order until their end or "exit"; the result is the status of the last line that ran before an
// "exit" (EFI_SUCCESS for none): "exit" itself hands on the status of what ran before it.
EFI_STATUS HostedShellRunLines(const std::vector<std::string> &Lines, bool *Exit);
// The same for the lines of a file (lines may end in CR LF). EFI_NOT_FOUND when the file cannot be read.
EFI_STATUS HostedShellRunScript(const std::string &File, bool *Exit);
// Reads lines from the console with a prompt ("Shell> ", or the current directory) until "exit" or the end of
// the input; the result as for HostedShellRunLines.
EFI_STATUS HostedShellRunInteractive();

// The exit status of uefi-host for a status: 0 for success, otherwise 100 plus the low byte of the code
// (EFI_INVALID_PARAMETER gives 102, EFI_NOT_FOUND 114, EFI_UNSUPPORTED 103).
int HostedShellExitCode(EFI_STATUS Status);
