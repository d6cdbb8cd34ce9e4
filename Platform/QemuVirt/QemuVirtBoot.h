// What the board hands over to once the core, the devices and the boot volume are up: the boot manager. It
// returns the status of the last boot attempt; the board then reports it and powers off.
#pragma once
#include <Uefi.h>

EFI_STATUS QemuVirtBootManager(VOID);
