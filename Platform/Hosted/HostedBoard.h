// The hosted board: the firmware core inside an x86-64 Linux program. Pool comes from the host allocator (so the
// sanitizers watch it), RAM is an anonymous mapping at the address QEMU's virt machine has it, images are shared
// objects loaded with dlopen, the variable store is a file, and the clock is either the host's monotonic clock
// or a hand-driven one that only moves when a test (or a wait with nothing else to do) moves it.
//
// One board exists per process; HostedStart brings the core up on it and HostedStop takes it down again, as often
// as a test program likes. Board state that outlives a restart: the variable store, the time offset and the
// log.
#pragma once
#include <Core.h>

#include <string>
#include <vector>

inline constexpr EFI_PHYSICAL_ADDRESS HOSTED_RAM_BASE = 0x40000000;
inline constexpr UINT64 HOSTED_DEFAULT_RAM_SIZE = 512 * SIZE_1MB;

enum HOSTED_CLOCK { HostedClockReal, HostedClockManual };

struct HOSTED_OPTIONS {
  UINT64 RamSize = HOSTED_DEFAULT_RAM_SIZE;
  HOSTED_CLOCK Clock = HostedClockReal;
  // The file that holds the non-volatile variables. Empty: the store is a blob in the board's memory, which
  // survives HostedStop/HostedStart within the process.
  std::string VariableFile;
  // Console text goes to buffers (HostedConsole.h) and input comes from keys the test queues, instead of the
  // terminal.
  bool CaptureConsole = false;
  // Log lines are kept for HostedLogLines instead of going to stderr.
  bool CaptureLog = false;
  // Another image loader (for images a test program makes itself); NULL: the shared-object loader below.
  EFI_STATUS (*ImageLoad)(IN CONST VOID *Buffer, IN UINTN Size, OUT CORE_IMAGE_FORMAT *Format) = nullptr;
  VOID (*ImageUnload)(IN CORE_IMAGE_FORMAT *Format) = nullptr;
};

// Maps RAM, brings the core up and installs the console. On failure nothing is left behind.
EFI_STATUS HostedStart(const HOSTED_OPTIONS &Options);
// Takes the core down (CoreShutdown), removes the console and unmaps RAM. Returns the pool buffers images
// leaked.
UINTN HostedStop();
BOOLEAN HostedIsRunning();
const HOSTED_OPTIONS &HostedCurrentOptions();

//
// The clock, in 100 ns units from the start of the core.
//
UINT64 HostedNow();
// Hand-driven clock only: moves time forward by Delta, firing every timer that falls due on the way at its own
// deadline, in deadline order.
VOID HostedClockAdvance(UINT64 Delta);

//
// Device polling. A poll function looks for device work (input, received frames) and returns TRUE when it found
// some. The board calls them whenever the core is idle. With the hand-driven clock, a wait with no timer armed
// and no poll finding work can never end: the board reports it and aborts the process.
//
typedef BOOLEAN (*HOSTED_POLL_FUNCTION)(VOID *Context);
VOID HostedAddPoll(HOSTED_POLL_FUNCTION Function, VOID *Context);
VOID HostedRemovePoll(HOSTED_POLL_FUNCTION Function, VOID *Context);

//
// Images.
//
// The shared-object loader: Buffer must be a shared object built with fw_add_efi_image (an ELF for this machine
// with the firmware image note); anything else is EFI_UNSUPPORTED, a damaged one EFI_LOAD_ERROR.
EFI_STATUS HostedImageLoad(IN CONST VOID *Buffer, IN UINTN Size, OUT CORE_IMAGE_FORMAT *Format);
VOID HostedImageUnload(IN CORE_IMAGE_FORMAT *Format);
// Reads a host file and loads it with LoadImage (parent: the firmware), with a file path node naming it.
EFI_STATUS HostedLoadImageFile(const std::string &Path, EFI_HANDLE *ImageHandle);
// Loads and starts a host file with Options as its load options (UCS-2, terminated). *ExitData gets the text of
// the exit data, if any (it is freed here).
EFI_STATUS HostedRunImageFile(const std::string &Path, const std::u16string &Options, EFI_STATUS *StartStatus,
                              std::u16string *ExitData);

//
// Pool (host allocator) accounting and failure injection.
//
UINTN HostedPoolOutstanding();
// Pool allocations asked of the board since the process started, failed ones included: the difference across a
// piece of work says how many allocations a failure sweep over it has to cover.
UINTN HostedPoolRequests();
// The next Count pool allocations fail. Replaces any failure HostedFailPoolAllocationAfter armed.
VOID HostedFailPoolAllocations(UINTN Count);
// The next Skip pool allocations succeed, the one after fails, later ones succeed again. Replaces any failures
// HostedFailPoolAllocations armed.
VOID HostedFailPoolAllocationAfter(UINTN Skip);
// The size the last allocation failed by the two above asked for (0: none yet): tells which buffer a failure
// took away from the code under test.
UINTN HostedPoolFailedSize();

//
// The log: lines the core wrote with CoreLog (kept when CaptureLog is set).
//
std::vector<std::string> HostedLogLines();
VOID HostedClearLog();

//
// The variable store.
//
// The in-memory store (no VariableFile): its blob, empty when there is none.
std::vector<UINT8> HostedVariableBlob();
VOID HostedSetVariableBlob(const std::vector<UINT8> &Blob);
VOID HostedClearVariableBlob();
// Writes fail with EFI_DEVICE_ERROR while set.
VOID HostedFailVariableWrites(BOOLEAN Fail);

//
// Time of day and reset.
//
// Seconds added to the host's clock for GetTime (SetTime changes it too).
VOID HostedSetTimeOffset(INT64 Seconds);
// What ResetSystem was last called with since HostedStart (FALSE: not called).
BOOLEAN HostedLastReset(EFI_RESET_TYPE *ResetType, EFI_STATUS *ResetStatus);

// Connects every controller recursively, once (after drivers were added).
VOID HostedConnectAll();

// Size text as --ram takes it: a number with an optional K, M or G suffix (binary units). FALSE when malformed.
BOOLEAN HostedParseSize(const std::string &Text, UINT64 *Size);
// UTF-8 to UCS-2 and back (characters outside UCS-2 become U+FFFD).
std::u16string HostedUtf8ToUcs2(const std::string &Text);
std::string HostedUcs2ToUtf8(const std::u16string &Text);
