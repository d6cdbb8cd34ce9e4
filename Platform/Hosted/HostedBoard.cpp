// The hosted board's CORE_BOARD: pool, RAM, the two clocks and idling, the variable store, time of day, reset
// and the log. The image loader is in HostedImage.cpp, the console in HostedConsole.cpp.
#include "HostedBoard.h"

#include "HostedConsole.h"
#include "HostedInternal.h"

#include <Library/UefiBootServicesTableLib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace {

CHAR16 mFirmwareVendor[] = u"Hosted firmware";
constexpr UINT32 HOSTED_FIRMWARE_REVISION = 0x00010000;

// Function and Context together identify a poll; HostedRemovePoll compares both.
struct HOSTED_POLL {
  HOSTED_POLL_FUNCTION Function;
  VOID *Context;
};

// The one state record behind the functions here. HostedStart renews the options, clocks, reset
// flag and board, but pool counters, failure injection, log, variable blob and time offset carry
// over from one run to the next.
struct HOSTED_STATE {
  BOOLEAN Running = FALSE;
  HOSTED_OPTIONS Options;
  CORE_BOARD Board = {};
  VOID *Ram = nullptr;
  UINT64 RamSize = 0;
  // Clocks: the hand-driven one is a counter; the real one counts from RealStart.
  UINT64 ManualNow = 0;
  timespec RealStart = {};
  std::vector<HOSTED_POLL> Polls;
  UINTN PoolOutstanding = 0;
  // Counts refused requests as well as successful ones.
  UINTN PoolRequests = 0;
  // Failure injection: after PoolSkip more requests succeed, the next PoolFailures fail.
  UINTN PoolSkip = 0;
  // Zero switches injection off, and PoolSkip is then not looked at.
  UINTN PoolFailures = 0;
  UINTN PoolFailedSize = 0;
  std::vector<std::string> Log;
  std::vector<UINT8> Blob;
  // Tells a stored blob of zero bytes from no blob at all.
  BOOLEAN HasBlob = FALSE;
  BOOLEAN FailVariableWrites = FALSE;
  INT64 TimeOffset = 0;
  INT16 TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  UINT8 Daylight = 0;
  BOOLEAN ResetCalled = FALSE;
  EFI_RESET_TYPE ResetType = EfiResetCold;
  EFI_STATUS ResetStatus = EFI_SUCCESS;
};

// The record is built on first use, so these functions also work when called during static
// initialization.
HOSTED_STATE &State() {
  static HOSTED_STATE TheState;
  return TheState;
}

//
// Pool.
//
VOID *HostedPoolAllocate(UINTN Size) {
  HOSTED_STATE &S = State();
  S.PoolRequests++;
  // With PoolSkip = 2 and PoolFailures = 1, two requests succeed, the third returns null, and
  // later ones succeed again.
  if (S.PoolFailures > 0) {
    if (S.PoolSkip > 0) {
      S.PoolSkip--;
    } else {
      S.PoolFailures--;
      S.PoolFailedSize = Size;
      return nullptr;
    }
  }
  // malloc(0) may return null, which callers would take for out of memory, so at least one byte is
  // requested.
  VOID *Buffer = std::malloc(Size == 0 ? 1 : Size);
  if (Buffer != nullptr) {
    S.PoolOutstanding++;
  }
  return Buffer;
}

VOID HostedPoolFree(VOID *Buffer) {
  // A null pointer was not counted on allocation, so it must not lower the count here either.
  if (Buffer != nullptr) {
    State().PoolOutstanding--;
    std::free(Buffer);
  }
}

//
// Clocks.
//
UINT64 RealNow() {
  timespec Now;
  clock_gettime(CLOCK_MONOTONIC, &Now);
  const timespec &Start = State().RealStart;
  // The nanosecond part may be negative and then borrows from the seconds: from 1 s 900 ms to 2 s
  // 100 ms is 1000000000 - 800000000 = 200000000 ns, returned as 2000000 units of 100 ns.
  INT64 Nanoseconds = (Now.tv_sec - Start.tv_sec) * 1000000000ll + (Now.tv_nsec - Start.tv_nsec);
  return static_cast<UINT64>(Nanoseconds) / 100;
}

UINT64 HostedBoardNow() {
  HOSTED_STATE &S = State();
  return S.Options.Clock == HostedClockManual ? S.ManualNow : RealNow();
}

BOOLEAN RunPolls() {
  BOOLEAN Work = FALSE;
  // A poll function may add or remove polls: walk a copy.
  std::vector<HOSTED_POLL> Polls = State().Polls;
  // Every poll runs, even after one has reported work. Because of the copy, a poll added meanwhile
  // waits for the next round, and one removed meanwhile may still be called in this one, so its
  // Context must last until the round ends.
  for (const HOSTED_POLL &Poll : Polls) {
    if (Poll.Function(Poll.Context)) {
      Work = TRUE;
    }
  }
  return Work;
}

constexpr UINT64 HOSTED_IDLE_SLICE = 10 * 10000; // 10 ms: the longest the real clock sleeps without polling

// Returns as soon as a poll did some work, and on the real clock possibly well before Deadline, so
// the caller has to check its condition again and call once more if needed.
VOID HostedBoardIdle(UINT64 Deadline) {
  HOSTED_STATE &S = State();
  if (RunPolls()) {
    return;
  }
  if (S.Options.Clock == HostedClockManual) {
    // MAX_UINT64 stands for no deadline. Otherwise hand-driven time jumps straight to the deadline
    // without sleeping, and max keeps it from running backwards when the deadline has passed.
    if (Deadline != MAX_UINT64) {
      S.ManualNow = std::max(S.ManualNow, Deadline);
      return;
    }
    const char *Message = "hosted board: deadlock: the core waits with no timer armed and no device activity on the "
                          "hand-driven clock; nothing can ever wake it";
    HostedBoardLog(Message);
    // Written to stderr too, because a captured log lives in memory and would be lost with the
    // abort below.
    std::fprintf(stderr, "%s\n", Message);
    std::fflush(stderr);
    std::abort();
  }
  UINT64 Now = RealNow();
  // Comparing first avoids an unsigned wrap for a deadline already passed. The slice bounds the
  // sleep so that the polls get their turn.
  UINT64 Wait = Deadline > Now ? std::min(Deadline - Now, HOSTED_IDLE_SLICE) : 0;
  if (Wait == 0) {
    return;
  }
  // Rounds up: a wait of 1 unit becomes 1 ms. Rounding down would give a timeout of 0 and make the
  // idle loop spin.
  int Milliseconds = static_cast<int>((Wait + 9999) / 10000);
  // With a terminal, the wait is done on standard input, so a key press ends it early.
  if (HostedConsoleReadsTerminal()) {
    pollfd Input = {STDIN_FILENO, POLLIN, 0};
    // Input nobody reads yet (or the end of it, /dev/null) would wake every poll at once: take it now, so the
    // next wait sleeps.
    if (poll(&Input, 1, Milliseconds) > 0 && (Input.revents & (POLLIN | POLLHUP)) != 0) {
      HostedConsoleReadInput();
    }
  } else {
    // Splits 100 ns units into seconds and nanoseconds: 100000 units are 0 s and 10000000 ns.
    timespec Sleep = {static_cast<time_t>(Wait / 10000000), static_cast<long>((Wait % 10000000) * 100)};
    nanosleep(&Sleep, nullptr);
  }
}

//
// The variable store.
//
std::string TempFileOf(const std::string &File) { return File + ".tmp"; }

// Reads from the in-memory blob when no file is named, else from the file. EFI_NOT_FOUND means
// nothing has been stored yet; EFI_DEVICE_ERROR means the file could not be opened or read. The
// buffer comes from the board's pool and passes to the caller.
EFI_STATUS HostedVariableStoreRead(VOID **Blob, UINTN *Size) {
  HOSTED_STATE &S = State();
  std::vector<UINT8> Bytes;
  if (S.Options.VariableFile.empty()) {
    if (!S.HasBlob) {
      return EFI_NOT_FOUND;
    }
    Bytes = S.Blob;
  } else {
    // Only the file itself counts: a FILE.tmp left by an interrupted write is never read.
    int Fd = open(S.Options.VariableFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) {
      return errno == ENOENT ? EFI_NOT_FOUND : EFI_DEVICE_ERROR;
    }
    UINT8 Chunk[4096];
    for (;;) {
      // A read may return less than a full chunk, so the loop goes on until it returns 0 at the
      // end of the file. A read interrupted by a signal is repeated.
      ssize_t Count = read(Fd, Chunk, sizeof(Chunk));
      if (Count < 0 && errno == EINTR) {
        continue;
      }
      if (Count < 0) {
        close(Fd);
        return EFI_DEVICE_ERROR;
      }
      if (Count == 0) {
        break;
      }
      Bytes.insert(Bytes.end(), Chunk, Chunk + Count);
    }
    close(Fd);
  }
  // Going through the pool makes this copy subject to failure injection and part of the
  // outstanding count. An empty store still yields a non-null buffer, with Size 0.
  VOID *Copy = HostedPoolAllocate(Bytes.size());
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (!Bytes.empty()) {
    std::memcpy(Copy, Bytes.data(), Bytes.size());
  }
  *Blob = Copy;
  *Size = Bytes.size();
  return EFI_SUCCESS;
}

// write may take just part of the data, so the rest is offered again. A result of 0 counts as
// failure, as the loop might otherwise not end.
BOOLEAN WriteAll(int Fd, const UINT8 *Data, UINTN Size) {
  while (Size > 0) {
    ssize_t Count = write(Fd, Data, Size);
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count <= 0) {
      return FALSE;
    }
    Data += Count;
    Size -= static_cast<UINTN>(Count);
  }
  return TRUE;
}

// FILE.tmp is written and synced first, then renamed over FILE: at every moment FILE holds either the old blob
// or the new one, whole.
EFI_STATUS HostedVariableStoreWrite(CONST VOID *Blob, UINTN Size) {
  HOSTED_STATE &S = State();
  // Tested before anything is changed, so the earlier blob survives an injected failure.
  if (S.FailVariableWrites) {
    return EFI_DEVICE_ERROR;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Blob);
  if (S.Options.VariableFile.empty()) {
    S.Blob.assign(Bytes, Bytes + Size);
    S.HasBlob = TRUE;
    return EFI_SUCCESS;
  }
  std::string Temp = TempFileOf(S.Options.VariableFile);
  // O_TRUNC drops what an interrupted write may have left. The file sits beside its target, as
  // rename does not work across file systems.
  int Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (Fd < 0) {
    return EFI_DEVICE_ERROR;
  }
  // The sync must come before the rename; otherwise a crash could leave the new name on data that
  // had not reached the disk.
  BOOLEAN Written = WriteAll(Fd, Bytes, Size) && fsync(Fd) == 0;
  // Closing is done even after a failed write, to release the descriptor, and can itself report a
  // late write error.
  if (close(Fd) != 0) {
    Written = FALSE;
  }
  if (!Written || rename(Temp.c_str(), S.Options.VariableFile.c_str()) != 0) {
    unlink(Temp.c_str());
    return EFI_DEVICE_ERROR;
  }
  // Make the rename itself durable.
  std::string Directory = S.Options.VariableFile;
  size_t Slash = Directory.rfind('/');
  // "/a/vars" gives "/a" and "vars" gives ".". "/vars" needs its own case, because the text before
  // its slash is empty.
  Directory = Slash == std::string::npos ? "." : (Slash == 0 ? "/" : Directory.substr(0, Slash));
  int DirectoryFd = open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failure here is not reported: the new blob is already in place under its name.
  if (DirectoryFd >= 0) {
    fsync(DirectoryFd);
    close(DirectoryFd);
  }
  return EFI_SUCCESS;
}

//
// Time of day: the host's clock (UTC) plus an offset.
//
BOOLEAN IsLeapYear(UINTN Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

BOOLEAN IsValidTime(CONST EFI_TIME *Time) {
  static const UINT8 DaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month is range-checked before it indexes the table. February has 29 there, and the leap-year
  // test then rejects the 29th in years such as 1900 or 2023 but not 2000. TimeZone is in minutes,
  // up to 24 hours either way.
  if (Time->Year < 1900 || Time->Year > 9999 || Time->Month < 1 || Time->Month > 12 || Time->Day < 1 ||
      Time->Day > DaysInMonth[Time->Month - 1] || (Time->Month == 2 && Time->Day == 29 && !IsLeapYear(Time->Year)) ||
      Time->Hour > 23 || Time->Minute > 59 || Time->Second > 59 || Time->Nanosecond > 999999999 ||
      (Time->TimeZone != EFI_UNSPECIFIED_TIMEZONE && (Time->TimeZone < -1440 || Time->TimeZone > 1440)) ||
      (Time->Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) != 0) {
    return FALSE;
  }
  return TRUE;
}

EFI_STATUS HostedGetTime(EFI_TIME *Time) {
  if (Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HOSTED_STATE &S = State();
  timespec Now;
  clock_gettime(CLOCK_REALTIME, &Now);
  // The offset set by HostedSetTime or HostedSetTimeOffset is added here. TimeZone and Daylight
  // are handed back as stored and do not shift the hour.
  time_t Seconds = Now.tv_sec + S.TimeOffset;
  tm Fields;
  if (gmtime_r(&Seconds, &Fields) == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  *Time = {};
  Time->Year = static_cast<UINT16>(Fields.tm_year + 1900);
  Time->Month = static_cast<UINT8>(Fields.tm_mon + 1);
  Time->Day = static_cast<UINT8>(Fields.tm_mday);
  Time->Hour = static_cast<UINT8>(Fields.tm_hour);
  Time->Minute = static_cast<UINT8>(Fields.tm_min);
  // tm_sec can be 60 in a leap second, while EFI_TIME allows at most 59.
  Time->Second = static_cast<UINT8>(std::min(Fields.tm_sec, 59));
  Time->Nanosecond = static_cast<UINT32>(Now.tv_nsec);
  Time->TimeZone = S.TimeZone;
  Time->Daylight = S.Daylight;
  return EFI_SUCCESS;
}

// Leaves the host's clock alone and keeps the difference to it, so time runs on from the value
// set. Nanosecond is checked but not kept; reads take it from the host's clock.
EFI_STATUS HostedSetTime(CONST EFI_TIME *Time) {
  if (Time == nullptr || !IsValidTime(Time)) {
    return EFI_INVALID_PARAMETER;
  }
  tm Fields = {};
  // tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
  Fields.tm_year = Time->Year - 1900;
  Fields.tm_mon = Time->Month - 1;
  Fields.tm_mday = Time->Day;
  Fields.tm_hour = Time->Hour;
  Fields.tm_min = Time->Minute;
  Fields.tm_sec = Time->Second;
  // timegm reads the fields as UTC, the counterpart of gmtime_r in HostedGetTime; mktime would mix
  // in the host's time zone.
  time_t Wanted = timegm(&Fields);
  HOSTED_STATE &S = State();
  S.TimeOffset = static_cast<INT64>(Wanted) - static_cast<INT64>(time(nullptr));
  S.TimeZone = Time->TimeZone;
  S.Daylight = Time->Daylight;
  return EFI_SUCCESS;
}

const char *ResetName(EFI_RESET_TYPE Type) {
  switch (Type) {
  case EfiResetCold:
    return "cold";
  case EfiResetWarm:
    return "warm";
  case EfiResetShutdown:
    return "shutdown";
  case EfiResetPlatformSpecific:
    return "platform specific";
  default:
    return "unknown";
  }
}

// A hosted reset does not stop the program: it is recorded, and whoever runs images looks at it afterwards.
VOID HostedResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  HOSTED_STATE &S = State();
  // A later reset overwrites an earlier one; HostedLastReset reports the latest. ResetData is not
  // kept.
  S.ResetCalled = TRUE;
  S.ResetType = ResetType;
  S.ResetStatus = ResetStatus;
  char Line[96];
  std::snprintf(Line, sizeof(Line), "reset requested: %s, status 0x%llx", ResetName(ResetType),
                static_cast<unsigned long long>(ResetStatus));
  HostedBoardLog(Line);
}

VOID HostedLog(CONST CHAR8 *Line) { HostedBoardLog(Line); }

BOOLEAN MapRam(UINT64 Size) {
  HOSTED_STATE &S = State();
  VOID *Wanted = reinterpret_cast<VOID *>(HOSTED_RAM_BASE);
  // RAM must lie exactly at HOSTED_RAM_BASE. MAP_FIXED_NOREPLACE makes the call fail if something
  // is mapped there, where MAP_FIXED would replace it. MAP_NORESERVE sets no swap space aside for
  // the whole range.
  VOID *Ram = mmap(Wanted, Size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (Ram == MAP_FAILED) {
    // Saved at once, since later library calls may change errno.
    int Error = errno;
    std::fprintf(stderr, "hosted board: cannot map %llu MiB of RAM at 0x%llx: %s%s\n",
                 static_cast<unsigned long long>(Size / SIZE_1MB), static_cast<unsigned long long>(HOSTED_RAM_BASE),
                 std::strerror(Error),
                 Error == EEXIST ? " (the range is taken; under AddressSanitizer RAM must end below 0x7fff8000, "
                                   "its shadow memory)"
                                 : "");
    return FALSE;
  }
  if (Ram != Wanted) {
    // A kernel without MAP_FIXED_NOREPLACE takes the address as a hint only.
    munmap(Ram, Size);
    std::fprintf(stderr, "hosted board: RAM could not be placed at 0x%llx\n",
                 static_cast<unsigned long long>(HOSTED_RAM_BASE));
    return FALSE;
  }
  // Recorded after both checks, so UnmapRam has nothing to undo when mapping failed.
  S.Ram = Ram;
  S.RamSize = Size;
  return TRUE;
}

VOID UnmapRam() {
  HOSTED_STATE &S = State();
  if (S.Ram != nullptr) {
    munmap(S.Ram, S.RamSize);
    S.Ram = nullptr;
    S.RamSize = 0;
  }
}

} // namespace

VOID HostedBoardLog(const char *Line) {
  HOSTED_STATE &S = State();
  std::string Text = Line == nullptr ? "" : Line;
  // Trailing line ends are cut because the stderr branch adds its own and captured entries are
  // single lines without one. A null Line is logged as an empty one.
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) {
    Text.pop_back();
  }
  if (S.Options.CaptureLog) {
    S.Log.push_back(Text);
  } else {
    std::fprintf(stderr, "%s\n", Text.c_str());
  }
}

// Brings the board up in order: options and clocks, RAM, the board's function table, the core,
// then the console. A failure undoes the steps before it, so HostedStart can be called again.
EFI_STATUS HostedStart(const HOSTED_OPTIONS &Options) {
  HOSTED_STATE &S = State();
  if (S.Running) {
    return EFI_ALREADY_STARTED;
  }
  UINT64 RamSize = Options.RamSize;
  // RAM must be whole pages: with 4 KiB pages, 0x1001 leaves 1 under the mask and is refused.
  if (RamSize == 0 || (RamSize & EFI_PAGE_MASK) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Must precede CoreInitialize, because the clock, variable store and log callbacks read
  // S.Options.
  S.Options = Options;
  S.ManualNow = 0;
  clock_gettime(CLOCK_MONOTONIC, &S.RealStart);
  S.ResetCalled = FALSE;
  if (!MapRam(RamSize)) {
    return EFI_OUT_OF_RESOURCES;
  }

  CORE_BOARD &Board = S.Board;
  Board = {};
  Board.PoolAllocate = HostedPoolAllocate;
  Board.PoolFree = HostedPoolFree;
  Board.Now = HostedBoardNow;
  Board.Idle = HostedBoardIdle;
  // Load and unload can be replaced independently of each other; running and exiting an image stay
  // with the hosted versions.
  Board.ImageLoad = Options.ImageLoad != nullptr ? Options.ImageLoad : HostedImageLoad;
  Board.ImageUnload = Options.ImageUnload != nullptr ? Options.ImageUnload : HostedImageUnload;
  Board.ImageRun = HostedImageRun;
  Board.ImageExit = HostedImageExit;
  Board.VariableStoreRead = HostedVariableStoreRead;
  Board.VariableStoreWrite = HostedVariableStoreWrite;
  Board.GetTime = HostedGetTime;
  Board.SetTime = HostedSetTime;
  Board.ResetSystem = HostedResetSystem;
  Board.Log = HostedLog;
  Board.FirmwareVendor = mFirmwareVendor;
  Board.FirmwareRevision = HOSTED_FIRMWARE_REVISION;

  EFI_STATUS Status = CoreInitialize(&Board, HOSTED_RAM_BASE, RamSize);
  if (EFI_ERROR(Status)) {
    UnmapRam();
    return Status;
  }
  // Set before the console is installed, because HostedStop does nothing unless Running is set,
  // and the failure path below relies on it.
  S.Running = TRUE;
  Status = HostedConsoleInstall(Options.CaptureConsole);
  if (EFI_ERROR(Status)) {
    HostedStop();
    return Status;
  }
  return EFI_SUCCESS;
}

// Returns what CoreShutdown reports, or 0 when nothing is running, so a second call does no harm
// to the state.
UINTN HostedStop() {
  HOSTED_STATE &S = State();
  if (!S.Running) {
    return 0;
  }
  // The console stays installed while images unload (their Unload may still print); the core takes its
  // protocols and its event down with everything else.
  UINTN Leaked = CoreShutdown();
  HostedConsoleRelease();
  S.Polls.clear();
  // RAM goes after the core has shut down, since the core was started on this range.
  UnmapRam();
  S.Running = FALSE;
  return Leaked;
}

BOOLEAN HostedIsRunning() { return State().Running; }

const HOSTED_OPTIONS &HostedCurrentOptions() { return State().Options; }

UINT64 HostedNow() { return HostedBoardNow(); }

// Steps from deadline to deadline instead of jumping, so timers fire with the clock at their own
// time. From 0 with deadlines 30 and 50, a Delta of 100 ticks at 30, at 50 and finally at 100.
VOID HostedClockAdvance(UINT64 Delta) {
  HOSTED_STATE &S = State();
  if (!S.Running || S.Options.Clock != HostedClockManual) {
    HostedBoardLog("hosted board: HostedClockAdvance needs the hand-driven clock");
    return;
  }
  // Stops at MAX_UINT64 rather than wrapping to a time in the past.
  UINT64 Target = S.ManualNow + std::min(Delta, MAX_UINT64 - S.ManualNow);
  for (;;) {
    // Asked anew in each round, because a tick may arm further timers that are due before Target.
    UINT64 Next = CoreNextTimerDeadline();
    if (Next > Target) {
      break;
    }
    // A deadline already behind the clock is handled at the present time; the clock does not go
    // back.
    S.ManualNow = std::max(S.ManualNow, Next);
    CoreTimerTick();
  }
  S.ManualNow = Target;
  CoreTimerTick();
}

// The same pair added twice is called twice per round. HostedStop drops all polls, so they must be
// added again after a restart.
VOID HostedAddPoll(HOSTED_POLL_FUNCTION Function, VOID *Context) {
  State().Polls.push_back(HOSTED_POLL{Function, Context});
}

VOID HostedRemovePoll(HOSTED_POLL_FUNCTION Function, VOID *Context) {
  std::vector<HOSTED_POLL> &Polls = State().Polls;
  // Takes out every entry with this pair, duplicates included.
  Polls.erase(
      std::remove_if(Polls.begin(), Polls.end(),
                     [&](const HOSTED_POLL &Poll) { return Poll.Function == Function && Poll.Context == Context; }),
      Polls.end());
}

UINTN HostedPoolOutstanding() { return State().PoolOutstanding; }

UINTN HostedPoolRequests() { return State().PoolRequests; }

UINTN HostedPoolFailedSize() { return State().PoolFailedSize; }

// The next Count requests fail; 0 turns injection off. A skip left from
// HostedFailPoolAllocationAfter is cleared, or it would delay the failures.
VOID HostedFailPoolAllocations(UINTN Count) {
  State().PoolSkip = 0;
  State().PoolFailures = Count;
}

// With Skip = 3, three requests succeed, the fourth fails and the fifth succeeds. Raising Skip
// step by step reaches every allocation of an operation in turn.
VOID HostedFailPoolAllocationAfter(UINTN Skip) {
  State().PoolSkip = Skip;
  State().PoolFailures = 1;
}

std::vector<std::string> HostedLogLines() { return State().Log; }

VOID HostedClearLog() { State().Log.clear(); }

// Covers the in-memory store; what goes to a variable file does not show up here. No blob and an
// empty blob both give an empty vector.
std::vector<UINT8> HostedVariableBlob() { return State().HasBlob ? State().Blob : std::vector<UINT8>{}; }

VOID HostedSetVariableBlob(const std::vector<UINT8> &Blob) {
  State().Blob = Blob;
  // Even an empty Blob counts as stored: the next read succeeds with Size 0 instead of answering
  // EFI_NOT_FOUND.
  State().HasBlob = TRUE;
}

VOID HostedClearVariableBlob() {
  State().Blob.clear();
  State().HasBlob = FALSE;
}

VOID HostedFailVariableWrites(BOOLEAN Fail) { State().FailVariableWrites = Fail; }

// Replaces the offset, including one that came from HostedSetTime; the two do not add up.
VOID HostedSetTimeOffset(INT64 Seconds) { State().TimeOffset = Seconds; }

// Both outputs are optional and stay untouched when no reset was requested since the last start.
BOOLEAN HostedLastReset(EFI_RESET_TYPE *ResetType, EFI_STATUS *ResetStatus) {
  HOSTED_STATE &S = State();
  if (!S.ResetCalled) {
    return FALSE;
  }
  if (ResetType != nullptr) {
    *ResetType = S.ResetType;
  }
  if (ResetStatus != nullptr) {
    *ResetStatus = S.ResetStatus;
  }
  return TRUE;
}

VOID HostedConnectAll() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    return;
  }
  // Walks the handles that existed at the time of the call; the TRUE asks for children to be
  // connected recursively. Results are ignored, as a handle no driver takes is an ordinary case.
  for (UINTN Index = 0; Index < Count; Index++) {
    gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  }
  // LocateHandleBuffer allocated the array, and the caller has to free it.
  gBS->FreePool(Handles);
}

BOOLEAN HostedParseSize(const std::string &Text, UINT64 *Size) {
  // Requiring a leading digit refuses signs, blanks and a bare unit. Size is written on success
  // alone.
  if (Text.empty() || Text[0] < '0' || Text[0] > '9') {
    return FALSE;
  }
  size_t Index = 0;
  UINT64 Value = 0;
  while (Index < Text.size() && Text[Index] >= '0' && Text[Index] <= '9') {
    UINT64 Digit = static_cast<UINT64>(Text[Index] - '0');
    // Tests before multiplying, so Value * 10 + Digit cannot wrap. After 1844674407370955161 a
    // digit 5 still fits exactly into 64 bits, while a 6 is refused.
    if (Value > (MAX_UINT64 - Digit) / 10) {
      return FALSE;
    }
    Value = Value * 10 + Digit;
    Index++;
  }
  UINT64 Unit = 1;
  if (Index < Text.size()) {
    switch (Text[Index]) {
    case 'k':
    case 'K':
      Unit = SIZE_1KB;
      break;
    case 'm':
    case 'M':
      Unit = SIZE_1MB;
      break;
    case 'g':
    case 'G':
      Unit = SIZE_1GB;
      break;
    default:
      return FALSE;
    }
    Index++;
    // "512M", "512MB" and "512MiB" are all the same size.
    std::string Rest = Text.substr(Index);
    // The suffix is valid just after a unit letter: "5B" already failed in the switch. Anything
    // longer, such as "5MBx", fails here.
    if (!Rest.empty() && Rest != "B" && Rest != "iB") {
      return FALSE;
    }
  }
  // The same kind of test for the unit: dividing the limit avoids the overflow that multiplying
  // first could cause.
  if (Value > MAX_UINT64 / Unit) {
    return FALSE;
  }
  *Size = Value * Unit;
  return TRUE;
}

// Malformed input does not stop the conversion; it turns into U+FFFD. A code above 0xFFFF also
// becomes a single U+FFFD, as UCS-2 has no surrogate pairs.
std::u16string HostedUtf8ToUcs2(const std::string &Text) {
  std::u16string Result;
  size_t Index = 0;
  while (Index < Text.size()) {
    UINT8 Lead = static_cast<UINT8>(Text[Index]);
    UINT32 Code;
    size_t Length;
    // The lead byte gives the length and the top bits; the loop below adds six bits per byte. E2
    // 82 AC starts with 0x02, then becomes 0x82 and 0x20AC.
    if (Lead < 0x80) {
      Code = Lead;
      Length = 1;
    } else if ((Lead & 0xE0) == 0xC0) {
      Code = Lead & 0x1F;
      Length = 2;
    } else if ((Lead & 0xF0) == 0xE0) {
      Code = Lead & 0x0F;
      Length = 3;
    } else if ((Lead & 0xF8) == 0xF0) {
      Code = Lead & 0x07;
      Length = 4;
    } else {
      // A continuation byte without a lead, or a byte from 0xF8 up, is replaced on its own.
      Result.push_back(0xFFFD);
      Index++;
      continue;
    }
    // A sequence cut off by the end of the text gives one U+FFFD for all that remains.
    if (Index + Length > Text.size()) {
      Result.push_back(0xFFFD);
      break;
    }
    BOOLEAN Valid = TRUE;
    for (size_t Next = 1; Next < Length; Next++) {
      UINT8 Byte = static_cast<UINT8>(Text[Index + Next]);
      if ((Byte & 0xC0) != 0x80) {
        Valid = FALSE;
        break;
      }
      Code = (Code << 6) | (Byte & 0x3F);
    }
    if (!Valid) {
      Result.push_back(0xFFFD);
      // Skips the lead byte alone, so a good character after it is not lost: C3 41 gives U+FFFD
      // and then "A".
      Index++;
      continue;
    }
    Index += Length;
    // A code written with more bytes than it needs is refused: C0 80 decodes to 0, which fits in
    // one byte.
    BOOLEAN Overlong = (Length == 2 && Code < 0x80) || (Length == 3 && Code < 0x800) || (Length == 4 && Code < 0x10000);
    if (Overlong || Code > 0xFFFF || (Code >= 0xD800 && Code <= 0xDFFF)) {
      Result.push_back(0xFFFD);
    } else {
      Result.push_back(static_cast<char16_t>(Code));
    }
  }
  return Result;
}

std::string HostedUcs2ToUtf8(const std::u16string &Text) {
  std::string Result;
  for (char16_t Char : Text) {
    UINT32 Code = Char;
    // A surrogate has no valid UTF-8 form, so U+FFFD is written in its place, even for a proper
    // pair, which gives two of them.
    if (Code >= 0xD800 && Code <= 0xDFFF) {
      Code = 0xFFFD;
    }
    if (Code < 0x80) {
      Result.push_back(static_cast<char>(Code));
    } else if (Code < 0x800) {
      Result.push_back(static_cast<char>(0xC0 | (Code >> 6)));
      Result.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
    } else {
      // Three bytes cover the rest, as a char16_t ends at 0xFFFF: 0x20AC gives E2 82 AC.
      Result.push_back(static_cast<char>(0xE0 | (Code >> 12)));
      Result.push_back(static_cast<char>(0x80 | ((Code >> 6) & 0x3F)));
      Result.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
    }
  }
  return Result;
}
