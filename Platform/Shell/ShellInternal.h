// What the shell's files share.
#pragma once
#include "PlatformShell.h"

#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/Shell.h>

// "\a\b" for Rest taken relative to the directory Base ("\..."), or absolute when it starts with '\' or '/';
// "." and ".." are resolved (the root's parent is the root). Pool; NULL when out of memory.
CHAR16 *ShellNormalizePath(IN CONST CHAR16 *Base, IN CONST CHAR16 *Rest);
extern EFI_SHELL_PROTOCOL gPlatformShellProtocol;
