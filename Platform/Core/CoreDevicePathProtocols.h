// The device path protocols of the platform (from text, to text, utilities) over the support library's
// routines, on a handle of their own. A board installs them at start-up, after CoreInitialize.
#pragma once
#include "Core.h"

EFI_STATUS CoreInstallDevicePathProtocols(VOID);
// Takes them off again (before CoreShutdown; a no-op when they are not installed).
VOID CoreUninstallDevicePathProtocols(VOID);
