// What the shell's files share.
#pragma once
#include "PlatformShell.h"

#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/Ip4Config2.h>
#include <Uefi/Protocol/Shell.h>

extern EFI_SHELL_PROTOCOL gPlatformShellProtocol;

// An interface's record in pool, with the route table the protocol puts after it; its name always ends in a
// null.
EFI_STATUS ShellReadInterfaceInfo(IN EFI_IP4_CONFIG2_PROTOCOL *Config, OUT EFI_IP4_CONFIG2_INTERFACE_INFO **Info);

// The commands beyond starting images, each (Argc, Argv) with Argv[0] the command name; each prints its own
// output and returns the status of the line.
EFI_STATUS ShellCommandIfconfig(IN UINTN Argc, IN CHAR16 **Argv);
EFI_STATUS ShellCommandPing(IN UINTN Argc, IN CHAR16 **Argv);
EFI_STATUS ShellCommandDmpstore(IN UINTN Argc, IN CHAR16 **Argv);
EFI_STATUS ShellCommandStall(IN UINTN Argc, IN CHAR16 **Argv);
EFI_STATUS ShellCommandHelp(IN UINTN Argc, IN CHAR16 **Argv);
EFI_STATUS ShellCommandSetup(IN UINTN Argc, IN CHAR16 **Argv);
