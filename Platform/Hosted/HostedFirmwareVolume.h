// Host files as firmware volumes of the platform (Platform/Storage/StorageFirmwareVolume.h).
#pragma once
#include "HostedBoard.h"

#include <string>
#include <vector>

// Publishes each file as a firmware volume, hands their driver files to the DXE dispatcher and, when there was
// any, runs it and connects every controller. EFI_NOT_FOUND: a file cannot be read; EFI_VOLUME_CORRUPTED: it is
// no volume; otherwise the status of the step that failed (a driver that could not be loaded). *Error names the
// file.
EFI_STATUS HostedFirmwareVolumeAddFiles(const std::vector<std::string> &Files, std::string *Error);
// Takes every volume down (before HostedStop).
VOID HostedFirmwareVolumeRemoveAll();
