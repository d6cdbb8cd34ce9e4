// Everything a UEFI image needs to talk to the firmware: base types, status codes and the service tables.
#pragma once
#include <Uefi/Base.h>
#include <Uefi/SystemTable.h>
