// The Petrel image: its entry records the tables, sets up the DPC and HII libraries and starts the driver.
#include "Ip4Driver.h"

#include <Library/DpcLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiImageEntry.h>

UEFI_IMAGE_ENTRY(Ip4DriverEntry, DpcLibConstructor, HiiLibConstructor)
