// The hosted board under the core: the hand-driven clock, a wait that can never end, RAM at its fixed address,
// time of day, the console as images see it through the system table, and pool failure injection.
#include "CoreFixture.h"

#include <Library/BaseMemoryLib.h>
#include <Uefi/Protocol/DevicePath.h>

#include <string>
#include <vector>

namespace {

// Exercises the hosted board through the boot services, runtime services and system table, and
// uses the Hosted functions to drive or observe what those interfaces do not show: the clock, the
// key queue, the console record and the pool. Time moves only by hand or by waiting, so timer
// tests can demand exact times. It is counted in units of 100 ns, 10000 to a millisecond. Settings
// that would outlast a step, such as an armed pool failure or a changed time of day, are put back
// by the test that made them.
constexpr UINT64 kMillisecond = 10000;

class HostedBoardTest : public CoreFixture {};

// The context of one timer event. It is handed over by address and the log is shared, so both must
// live until the event is closed.
struct FIRING {
  std::vector<std::pair<int, UINT64>> *Log;
  int Name;
};

// Notes the clock as it stands during the notification. If Advance jumped straight to its end
// before notifying, every entry would carry that end time.
VOID EFIAPI RecordFiring(EFI_EVENT, VOID *Context) {
  FIRING *Firing = static_cast<FIRING *>(Context);
  Firing->Log->push_back({Firing->Name, HostedNow()});
}

// The timers are armed out of order. Within 25 ms the periodic one is due at 7, 14 and 21 and the
// others at 10 and 20; the next deadlines, 28 and 30, lie beyond the step and must not show up.
TEST_F(HostedBoardTest, AdvanceFiresEachTimerAtItsOwnDeadlineInOrder) {
  std::vector<std::pair<int, UINT64>> Log;
  FIRING Firings[] = {{&Log, 30}, {&Log, 10}, {&Log, 20}, {&Log, 7}};
  EFI_EVENT Events[4] = {};
  for (int Index = 0; Index < 4; Index++) {
    ASSERT_EQ(
        Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordFiring, &Firings[Index], &Events[Index]),
        EFI_SUCCESS);
  }
  UINT64 Start = Now();
  ASSERT_EQ(Bs->SetTimer(Events[0], TimerRelative, 30 * kMillisecond), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Events[1], TimerRelative, 10 * kMillisecond), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Events[2], TimerRelative, 20 * kMillisecond), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Events[3], TimerPeriodic, 7 * kMillisecond), EFI_SUCCESS);
  Advance(25 * kMillisecond);
  std::vector<std::pair<int, UINT64>> Expected = {
      {7, Start + 7 * kMillisecond},   {10, Start + 10 * kMillisecond}, {7, Start + 14 * kMillisecond},
      {20, Start + 20 * kMillisecond}, {7, Start + 21 * kMillisecond},
  };
  EXPECT_EQ(Log, Expected);
  // The clock stops at the requested time, not at the last deadline of 21 ms.
  EXPECT_EQ(Now(), Start + 25 * kMillisecond);
  // Two timers are still armed here and point at Firings and Log on this stack frame, so they are
  // closed before the test returns.
  for (EFI_EVENT Event : Events) {
    EXPECT_EQ(Bs->CloseEvent(Event), EFI_SUCCESS);
  }
}

TEST_F(HostedBoardTest, WaitsTakeNoRealTimeOnTheHandDrivenClock) {
  UINT64 Start = Now();
  // Stall counts in microseconds: 5,000,000 of them are 5000 ms.
  EXPECT_EQ(Bs->Stall(5 * 1000 * 1000), EFI_SUCCESS);
  EXPECT_GE(Now(), Start + 5000 * kMillisecond);
  EFI_EVENT Timer = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, TPL_APPLICATION, nullptr, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 3600ull * 1000 * kMillisecond), EFI_SUCCESS);
  // Starts at 1 so that the 0 checked below must have been written by the wait.
  UINTN Index = 1;
  EXPECT_EQ(Bs->WaitForEvent(1, &Timer, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  EXPECT_GE(Now(), Start + 3600ull * 1000 * kMillisecond);
  EXPECT_EQ(Bs->CloseEvent(Timer), EFI_SUCCESS);
}

using HostedBoardDeathTest = HostedBoardTest;

TEST_F(HostedBoardDeathTest, AWaitNothingCanEndAbortsWithADiagnosis) {
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EFI_EVENT Never = nullptr;
  // No timer type and no one to signal it, so the wait has no way to end.
  ASSERT_EQ(Bs->CreateEvent(0, TPL_APPLICATION, nullptr, nullptr, &Never), EFI_SUCCESS);
  UINTN Index = 0;
  EXPECT_DEATH(Bs->WaitForEvent(1, &Never, &Index), "deadlock: the core waits with no timer armed");
  // The abort happened in the child process; in this one the event is still alive and has to be
  // closed.
  EXPECT_EQ(Bs->CloseEvent(Never), EFI_SUCCESS);
}

TEST_F(HostedBoardTest, RamLiesAtItsFixedAddress) {
  // AllocateAddress takes the address as input, here 16 MB into the RAM, and must grant exactly
  // that or fail.
  EFI_PHYSICAL_ADDRESS Fixed = HOSTED_RAM_BASE + 16 * SIZE_1MB;
  ASSERT_EQ(Bs->AllocatePages(AllocateAddress, EfiLoaderData, 4, &Fixed), EFI_SUCCESS);
  UINT8 *Bytes = reinterpret_cast<UINT8 *>(Fixed);
  // Fills all four pages through the physical address itself, which works only if the RAM is
  // mapped at that address in the host process.
  SetMem(Bytes, 4 * EFI_PAGE_SIZE, 0xA5);
  EXPECT_EQ(Bytes[4 * EFI_PAGE_SIZE - 1], 0xA5);
  EXPECT_EQ(Bs->FreePages(Fixed, 4), EFI_SUCCESS);
  // The first address after the end of RAM, where not even one page can be granted.
  EFI_PHYSICAL_ADDRESS Beyond = HOSTED_RAM_BASE + Options.RamSize;
  EXPECT_NE(Bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &Beyond), EFI_SUCCESS);
}

TEST_F(HostedBoardTest, TimeOfDayFollowsSetTime) {
  EFI_TIME Wanted = {};
  Wanted.Year = 2031;
  Wanted.Month = 2;
  Wanted.Day = 28;
  Wanted.Hour = 23;
  Wanted.Minute = 59;
  Wanted.Second = 30;
  Wanted.TimeZone = 60;
  ASSERT_EQ(Rt->SetTime(&Wanted), EFI_SUCCESS);
  EFI_TIME Time = {};
  ASSERT_EQ(Rt->GetTime(&Time, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Time.Year, 2031);
  EXPECT_EQ(Time.Month, 2);
  EXPECT_EQ(Time.Day, 28);
  EXPECT_EQ(Time.Hour, 23);
  EXPECT_EQ(Time.Minute, 59);
  // The clock may tick between setting and reading. Starting at 30, two seconds of slack cannot
  // carry into the minute checked above.
  EXPECT_NEAR(Time.Second, 30, 2);
  EXPECT_EQ(Time.TimeZone, 60);
  // 2031 is not a leap year, so 29 February does not exist.
  EFI_TIME Bad = Wanted;
  Bad.Day = 29;
  EXPECT_EQ(Rt->SetTime(&Bad), EFI_INVALID_PARAMETER);
  // Takes back the shift SetTime made, so that the date set here does not reach later tests.
  HostedSetTimeOffset(0);
}

TEST_F(HostedBoardTest, ConsoleOutputIsUtf8WithItsAttributeChangesRecorded) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = St->ConOut;
  ASSERT_NE(Out, nullptr);
  CHAR16 Plain[] = u"caf\u00e9 ";
  CHAR16 Box[] = {BOXDRAW_HORIZONTAL, u'\r', u'\n', 0};
  EXPECT_EQ(Out->OutputString(Out, Plain), EFI_SUCCESS);
  EXPECT_EQ(Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), EFI_SUCCESS);
  EXPECT_EQ(Out->OutputString(Out, Box), EFI_SUCCESS);
  EXPECT_EQ(ConsoleText(), "caf\xc3\xa9 \xe2\x94\x80\r\n");
  std::vector<HOSTED_CONSOLE_EVENT> Events = HostedConsoleEvents();
  ASSERT_EQ(Events.size(), 1u);
  EXPECT_EQ(Events[0].Kind, HostedConsoleAttribute);
  // Counted in characters: "café " has five, though its UTF-8 form has six bytes.
  EXPECT_EQ(Events[0].TextOffset, 5u);
  EXPECT_EQ(Events[0].Value, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  EXPECT_EQ(Out->Mode->Attribute, static_cast<INT32>(EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)));
  // The line break after the box character moved the cursor to the start of the second row.
  EXPECT_EQ(Out->Mode->CursorRow, 1);
  EXPECT_EQ(Out->Mode->CursorColumn, 0);

  UINTN Columns = 0, Rows = 0;
  EXPECT_EQ(Out->QueryMode(Out, 0, &Columns, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Columns, 80u);
  EXPECT_EQ(Rows, 25u);
  EXPECT_EQ(Out->QueryMode(Out, 1, &Columns, &Rows), EFI_UNSUPPORTED);
  // Four foreground bits and three background bits make 0x7F the highest attribute.
  EXPECT_EQ(Out->SetAttribute(Out, 0x80), EFI_UNSUPPORTED);
  // Positions count from 0, so in 80 by 25 the last valid one is column 79, row 24.
  EXPECT_EQ(Out->SetCursorPosition(Out, 80, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(Out->SetCursorPosition(Out, 79, 24), EFI_SUCCESS);

  // The console sits on a handle with a device path, and the table's checksum covers it.
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(St->ConsoleOutHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)),
            EFI_SUCCESS);
  EXPECT_EQ(Path->Type, HARDWARE_DEVICE_PATH);
  EXPECT_EQ(Path->SubType, HW_VENDOR_DP);
  // The checksum is defined over the header with its own field at zero, so the stored value is set
  // aside for the calculation and put back before the comparison.
  UINT32 Stored = St->Hdr.CRC32;
  St->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  EXPECT_EQ(Bs->CalculateCrc32(St, St->Hdr.HeaderSize, &Crc), EFI_SUCCESS);
  St->Hdr.CRC32 = Stored;
  EXPECT_EQ(Crc, Stored);
}

TEST_F(HostedBoardTest, QueuedKeysWakeWaitForKeyAndReadInOrder) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = St->ConIn;
  ASSERT_NE(In, nullptr);
  EFI_INPUT_KEY Key = {};
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  EXPECT_EQ(Bs->CheckEvent(In->WaitForKey), EFI_NOT_READY);
  // The keys are queued before the wait: with no timer armed, nothing else could end it. The text
  // makes one keystroke per character.
  HostedConsolePushText(u"ok");
  HostedConsolePushKey(SCAN_UP, CHAR_NULL);
  UINTN Index = 1;
  ASSERT_EQ(Bs->WaitForEvent(1, &In->WaitForKey, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  std::vector<std::pair<UINT16, CHAR16>> Read;
  // Reads until the queue is empty, which also resets what WaitForKey reports, as the last check
  // confirms.
  while (In->ReadKeyStroke(In, &Key) == EFI_SUCCESS) {
    Read.push_back({Key.ScanCode, Key.UnicodeChar});
  }
  EXPECT_EQ(Read, (std::vector<std::pair<UINT16, CHAR16>>{{SCAN_NULL, u'o'}, {SCAN_NULL, u'k'}, {SCAN_UP, CHAR_NULL}}));
  EXPECT_EQ(Bs->CheckEvent(In->WaitForKey), EFI_NOT_READY);
}

TEST_F(HostedBoardTest, AFailureArmedAfterSkipAllocationsHitsOnlyTheOneAfterThem) {
  constexpr UINTN Count = 5;
  VOID *Buffers[Count] = {};
  // Room in the core's pool table for Count more buffers, so that each AllocatePool below asks the board once.
  for (VOID *&Buffer : Buffers) {
    ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Buffer), EFI_SUCCESS);
  }
  for (VOID *Buffer : Buffers) {
    ASSERT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);
  }
  // Makes Count requests and frees those that succeeded, so every round starts from the same
  // state. The sizes 16 to 20 differ so that the failed request can be told by its size.
  auto Allocate = [&]() {
    std::vector<EFI_STATUS> Results;
    for (UINTN Index = 0; Index < Count; Index++) {
      // Cleared so that a failed request is not taken for the buffer of an earlier round and freed
      // twice.
      Buffers[Index] = nullptr;
      Results.push_back(Bs->AllocatePool(EfiBootServicesData, 16 + Index, &Buffers[Index]));
    }
    for (VOID *Buffer : Buffers) {
      if (Buffer != nullptr) {
        EXPECT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);
      }
    }
    return Results;
  };
  // With Skip equal to Count the failure lies behind the last request and all five succeed.
  for (UINTN Skip = 0; Skip <= Count; Skip++) {
    SCOPED_TRACE(Skip);
    UINTN Before = HostedPoolRequests();
    HostedFailPoolAllocationAfter(Skip);
    std::vector<EFI_STATUS> Expected(Count, EFI_SUCCESS);
    if (Skip < Count) {
      Expected[Skip] = EFI_OUT_OF_RESOURCES;
    }
    EXPECT_EQ(Allocate(), Expected);
    EXPECT_EQ(HostedPoolRequests() - Before, Count) << "failed requests count too";
    if (Skip < Count) {
      EXPECT_EQ(HostedPoolFailedSize(), 16 + Skip);
    }
    // In the last round the failure is still armed and would hit a later allocation.
    HostedFailPoolAllocations(0);
  }
  // Each way of arming replaces what the other armed.
  HostedFailPoolAllocations(3);
  // The three failures in a row are forgotten: only the second request fails.
  HostedFailPoolAllocationAfter(1);
  EXPECT_EQ(Allocate(), (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_SUCCESS,
                                                 EFI_SUCCESS}));
  HostedFailPoolAllocationAfter(2);
  // Disarming one way also cancels the other.
  HostedFailPoolAllocations(0);
  EXPECT_EQ(Allocate(), std::vector<EFI_STATUS>(Count, EFI_SUCCESS));
  HostedFailPoolAllocationAfter(3);
  HostedFailPoolAllocations(2);
  EXPECT_EQ(Allocate(), (std::vector<EFI_STATUS>{EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_SUCCESS,
                                                 EFI_SUCCESS}));
}

TEST(HostedParseSize, SizesAsTheCommandLineTakesThem) {
  struct CASE {
    const char *Text;
    BOOLEAN Valid;
    UINT64 Size;
  };
  // Suffixes work in either case and as "MiB". The refused ones are an unknown suffix, missing
  // digits, trailing text, and two overflows: the twenty nines exceed 64 bits by themselves, while
  // 17179869184G is 2^34 * 2^30 = 2^64, one more than fits.
  const CASE Cases[] = {
      {"512M", TRUE, 512 * SIZE_1MB},
      {"1G", TRUE, SIZE_1GB},
      {"64k", TRUE, 64 * SIZE_1KB},
      {"4096", TRUE, 4096},
      {"2MiB", TRUE, 2 * SIZE_1MB},
      {"12X", FALSE, 0},
      {"", FALSE, 0},
      {"M", FALSE, 0},
      {"99999999999999999999", FALSE, 0},
      {"17179869184G", FALSE, 0},
      {"1Gx", FALSE, 0},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Text);
    UINT64 Size = 0;
    EXPECT_EQ(HostedParseSize(Case.Text, &Size), Case.Valid);
    // What a refused text leaves in Size is not checked.
    if (Case.Valid) {
      EXPECT_EQ(Size, Case.Size);
    }
  }
}

} // namespace
