// The fixture of the core's tests: a fresh core on the hosted board for every test, with the hand-driven clock,
// 64 MiB of RAM, the console and the log captured, and an in-memory variable store. TearDown takes the core down
// and fails the test when images leaked pool, when the core reported a leak of its own, or when a buffer of the
// host allocator is still out.
//
// Tests may also make images out of functions of the test program (MakeImage / LoadImageOf): they load and start
// like any image, through the real image services and the board's entry and exit path.
#pragma once
#include <Core.h>
#include <HostedBoard.h>
#include <HostedConsole.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

class CoreFixture : public ::testing::Test {
public:
  using IMAGE_ENTRY = std::function<EFI_STATUS(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)>;

protected:
  CoreFixture();
  void SetUp() override;
  void TearDown() override;

  // Takes the core down (with the leak checks of TearDown) and brings it up again on the same board state.
  void Restart();

  // The options the core comes up with; a derived fixture may change them in its constructor.
  HOSTED_OPTIONS Options;

  EFI_SYSTEM_TABLE *St = nullptr;
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_RUNTIME_SERVICES *Rt = nullptr;
  EFI_HANDLE FirmwareImage = nullptr;

  // The hand-driven clock (100 ns units).
  static void Advance(UINT64 Delta) { HostedClockAdvance(Delta); }
  static UINT64 Now() { return HostedNow(); }

  // The memory map as it stands, and its free pages (to see that what a test took went back).
  std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap();
  UINT64 FreeMemoryPages();

  // Console and log captures.
  static std::string ConsoleText() { return HostedConsoleUtf8(); }
  static void ClearConsole() { HostedConsoleClear(); }
  static std::vector<std::string> LogLines() { return HostedLogLines(); }
  // Log lines containing Text.
  static UINTN LogCount(const std::string &Text);
  static void ClearLog() { HostedClearLog(); }

  // An image whose entry is Entry: the bytes to give LoadImage as its source buffer.
  std::vector<UINT8> MakeImage(UINT16 Subsystem, IMAGE_ENTRY Entry);
  // Loads such an image (parent: the firmware) and returns its handle; fails the test on error.
  EFI_HANDLE LoadImageOf(UINT16 Subsystem, IMAGE_ENTRY Entry);

private:
  void Start();
  void Stop();
};
