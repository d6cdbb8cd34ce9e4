// What the shell's files share.
#pragma once
#include "PlatformShell.h"

#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/Shell.h>

extern EFI_SHELL_PROTOCOL gPlatformShellProtocol;
