#pragma once
#include <Uefi.h>

extern EFI_RUNTIME_SERVICES *gRT;
