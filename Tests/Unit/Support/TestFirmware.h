// The smallest firmware a library unit test needs: a system table whose boot services hand out pool and
// pages from the host allocator (so the sanitizers watch them) and a console that records its text.
// Installed before the first test of every program that links it; integration tests use the real core.
#pragma once
#include <Uefi.h>

#include <cstddef>
#include <string>

namespace TestFirmware {
// Everything written to ConOut (and, separately, StdErr) since the last Clear.
std::u16string ConsoleText();
std::u16string ErrorText();
void ClearConsole();
// Pool buffers and pages handed out and not yet freed. Pages come from a 16 MiB arena.
std::size_t OutstandingPool();
// RaiseTPL and RestoreTPL only track the level (there are no notifications here).
EFI_TPL CurrentTpl();
std::size_t OutstandingPages();
// Makes the next Count pool allocations fail with EFI_OUT_OF_RESOURCES (to exercise error paths).
void FailNextPoolAllocations(std::size_t Count);
} // namespace TestFirmware
