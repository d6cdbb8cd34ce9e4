// Disk image files as block devices of the hosted board (Platform/Storage/Storage.h). A disk is read-only: its
// WriteBlocks answers EFI_WRITE_PROTECTED. Bytes after the last whole 512-byte block are not part of the disk.
#pragma once
#include "HostedBoard.h"

#include <string>

// Opens File as the next block device (VenHw(7A3C5E10-92B4-4F61-8D2E-61B0C4A5D3F7,nn000000)) and connects it, so
// that its partitions and their file systems appear; installs the storage drivers first when nobody has.
// EFI_NOT_FOUND when the file cannot be opened, EFI_INVALID_PARAMETER when it holds no whole block.
EFI_STATUS HostedDiskAdd(const std::string &File, EFI_HANDLE *Handle = nullptr);
// Removes every disk, and the storage drivers when HostedDiskAdd installed them (before HostedStop).
VOID HostedDiskRemoveAll();
