// Host directories as read-only volumes of the platform (Platform/Storage/StorageVolume.h).
#pragma once
#include "HostedBoard.h"

#include <string>

// Publishes Directory as the next volume (the first one is VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)).
// EFI_NOT_FOUND when it is no directory.
EFI_STATUS HostedVolumeAdd(const std::string &Directory, EFI_HANDLE *Handle = nullptr);
// Takes every volume down (before HostedStop).
VOID HostedVolumeRemoveAll();
