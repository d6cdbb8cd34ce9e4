// What the hosted machine holds in its RAM before any image runs: host files placed at fixed addresses, the
// device tree the firmware publishes and the table of the processor cores.
#pragma once
#include "HostedBoard.h"

#include <string>

// The most cores --cores describes: 64 clusters of 4.
inline constexpr UINTN HOSTED_MAX_CORES = 256;

// "FILE@ADDRESS" (ADDRESS decimal, or hexadecimal with 0x) split into its parts; FALSE when malformed.
BOOLEAN HostedParseMemoryPlacement(const std::string &Text, std::string *File, EFI_PHYSICAL_ADDRESS *Address);

// Copies the bytes of File to Address in RAM and reserves the pages they touch (EfiReservedMemoryType), so that
// MemoryMapped(0x0,ADDRESS,ADDRESS+SIZE) names them. EFI_NOT_FOUND: the file cannot be read; EFI_INVALID_PARAMETER:
// it is empty or does not fit in RAM at Address; EFI_ACCESS_DENIED: a page of the range is taken already.
EFI_STATUS HostedMemoryPlaceFile(const std::string &File, EFI_PHYSICAL_ADDRESS Address, std::string *Error);

// Publishes File as the EFI_DTB_TABLE_GUID configuration table, copied into boot-services data pages of its own.
// EFI_NOT_FOUND: the file cannot be read; EFI_INVALID_PARAMETER: it is no flattened device tree (magic) or shorter
// than its header's total size.
EFI_STATUS HostedPublishDeviceTreeFile(const std::string &File, std::string *Error);

// Publishes a PLATFORM_CORE_TABLE of Count cores (1 to HOSTED_MAX_CORES), cluster-major with 4 cores a cluster:
// entry k is cluster k / 4, core k % 4. The table, its entries and one 32-bit mailbox cell per core lie in
// reserved pages of the board.
EFI_STATUS HostedPublishCoreTable(UINTN Count, std::string *Error);
