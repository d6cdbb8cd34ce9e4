/*
 * Stands in for the UEFI boot services, so that library code can run in an ordinary test program.
 * A global test environment fills the service tables and points gST, gBS and gRT at them before
 * the first test runs. From then on pool requests go to malloc and are tracked in a map, page
 * requests are served from one arena with a used flag for each page, and console output is
 * appended to strings. The TestFirmware functions at the end expose this state to tests. It is
 * shared by the whole program and not reset between tests, and a leak is reported only at the
 * final teardown.
 */
#include "TestFirmware.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <vector>

namespace {

std::u16string gConsole;
std::u16string gError;
// Maps each live pool buffer to the size that was asked for; an entry exists from allocation until
// FreePool.
std::map<void *, std::size_t> gPool;
// Number of coming pool allocations that must still fail; page allocations ignore it.
std::size_t gFailPool;

EFI_STATUS EFIAPI TestAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (gFailPool > 0) {
    gFailPool--;
    return EFI_OUT_OF_RESOURCES;
  }
  // malloc may return null for zero bytes, which would look like a lack of memory, so an empty
  // request gets one byte.
  void *Memory = std::malloc(Size == 0 ? 1 : Size);
  if (Memory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  gPool[Memory] = Size;
  *Buffer = Memory;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestFreePool(VOID *Buffer) {
  auto It = gPool.find(Buffer);
  // Catches a second free, a null pointer and memory from elsewhere. The test is marked as failed
  // and the pointer never reaches free.
  if (It == gPool.end()) {
    ADD_FAILURE() << "FreePool of a buffer that is not pool: " << Buffer;
    return EFI_INVALID_PARAMETER;
  }
  gPool.erase(It);
  std::free(Buffer);
  return EFI_SUCCESS;
}

// Pages come from one arena with a page map, so that ranges can be freed in parts and fixed addresses
// can be asked for, as the real page allocator allows.
constexpr UINTN kArenaPages = 4096;
UINT8 *gArena;
std::vector<bool> gPageUsed(kArenaPages);

EFI_PHYSICAL_ADDRESS ArenaAddress(UINTN Page) { return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(gArena) + Page * EFI_PAGE_SIZE; }

// The caller must keep First + Pages within the arena, as the map is indexed without a check.
bool RangeFree(UINTN First, UINTN Pages) {
  for (UINTN Page = First; Page < First + Pages; Page++) {
    if (gPageUsed[Page]) {
      return false;
    }
  }
  return true;
}

EFI_STATUS EFIAPI TestAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr || Type >= MaxAllocateType) {
    return EFI_INVALID_PARAMETER;
  }
  // Also keeps the subtraction that starts the search below from wrapping.
  if (Pages == 0 || Pages > kArenaPages) {
    return EFI_NOT_FOUND;
  }
  UINTN Chosen = MAX_UINTN;
  if (Type == AllocateAddress) {
    if ((*Memory & EFI_PAGE_MASK) != 0) {
      return EFI_NOT_FOUND;
    }
    EFI_PHYSICAL_ADDRESS Base = ArenaAddress(0);
    // The lower bound is tested first so that the subtraction cannot wrap. Two pages at page 4095
    // give 4097 and are refused.
    if (*Memory < Base || (*Memory - Base) / EFI_PAGE_SIZE + Pages > kArenaPages) {
      return EFI_NOT_FOUND;
    }
    Chosen = (*Memory - Base) / EFI_PAGE_SIZE;
    if (!RangeFree(Chosen, Pages)) {
      return EFI_NOT_FOUND;
    }
  } else {
    // Highest fit, as firmware allocators do.
    for (UINTN First = kArenaPages - Pages + 1; First-- > 0;) {
      // The limit is inclusive, so it is compared with the last byte of the range.
      if (Type == AllocateMaxAddress && ArenaAddress(First + Pages) - 1 > *Memory) {
        continue;
      }
      if (RangeFree(First, Pages)) {
        Chosen = First;
        break;
      }
    }
    if (Chosen == MAX_UINTN) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  for (UINTN Page = Chosen; Page < Chosen + Pages; Page++) {
    gPageUsed[Page] = true;
  }
  *Memory = ArenaAddress(Chosen);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  EFI_PHYSICAL_ADDRESS Base = ArenaAddress(0);
  if ((Memory & EFI_PAGE_MASK) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Memory < Base || (Memory - Base) / EFI_PAGE_SIZE + Pages > kArenaPages) {
    ADD_FAILURE() << "FreePages outside the page arena";
    return EFI_NOT_FOUND;
  }
  UINTN First = (Memory - Base) / EFI_PAGE_SIZE;
  // Checks the whole range before clearing anything, so a refused free leaves the page map
  // unchanged.
  for (UINTN Page = First; Page < First + Pages; Page++) {
    if (!gPageUsed[Page]) {
      ADD_FAILURE() << "FreePages of a page that was not allocated";
      return EFI_NOT_FOUND;
    }
  }
  for (UINTN Page = First; Page < First + Pages; Page++) {
    gPageUsed[Page] = false;
  }
  return EFI_SUCCESS;
}

EFI_TPL gTpl = TPL_APPLICATION;
EFI_TPL EFIAPI TestRaiseTpl(EFI_TPL NewTpl) {
  EFI_TPL Old = gTpl;
  EXPECT_GE(NewTpl, Old) << "RaiseTPL below the current level";
  gTpl = NewTpl;
  return Old;
}
VOID EFIAPI TestRestoreTpl(EFI_TPL OldTpl) {
  EXPECT_LE(OldTpl, gTpl) << "RestoreTPL above the current level";
  gTpl = OldTpl;
}

// CopyMem must allow overlapping buffers, hence memmove.
VOID EFIAPI TestCopyMem(VOID *Destination, VOID *Source, UINTN Length) { std::memmove(Destination, Source, Length); }
VOID EFIAPI TestSetMem(VOID *Buffer, UINTN Size, UINT8 Value) { std::memset(Buffer, Value, Size); }

// Declared early because the console tables below need its address, while its body needs gStdErr
// to tell the two apart.
EFI_STATUS EFIAPI TestOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);

EFI_SIMPLE_TEXT_OUTPUT_MODE gConOutMode = {1, 0, EFI_LIGHTGRAY, 0, 0, FALSE};
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL gConOut = {nullptr, TestOutputString, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, &gConOutMode};
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL gStdErr = {nullptr, TestOutputString, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, &gConOutMode};

EFI_STATUS EFIAPI TestOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  (This == &gStdErr ? gError : gConsole) += String;
  return EFI_SUCCESS;
}

EFI_BOOT_SERVICES gTestBootServices;
EFI_RUNTIME_SERVICES gTestRuntimeServices;
EFI_SYSTEM_TABLE gTestSystemTable;
// Only its address is used, as a non-null image handle.
int gTestImage;

class TestFirmwareEnvironment : public ::testing::Environment {
public:
  // Services not assigned here stay null, so code that calls one crashes at once.
  void SetUp() override {
    gTestBootServices.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    gTestBootServices.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
    gTestBootServices.RaiseTPL = TestRaiseTpl;
    gTestBootServices.RestoreTPL = TestRestoreTpl;
    gTestBootServices.AllocatePool = TestAllocatePool;
    gTestBootServices.FreePool = TestFreePool;
    gTestBootServices.AllocatePages = TestAllocatePages;
    gTestBootServices.FreePages = TestFreePages;
    gTestBootServices.CopyMem = TestCopyMem;
    gTestBootServices.SetMem = TestSetMem;
    gTestRuntimeServices.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    gTestSystemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    gTestSystemTable.ConOut = &gConOut;
    gTestSystemTable.StdErr = &gStdErr;
    gTestSystemTable.BootServices = &gTestBootServices;
    gTestSystemTable.RuntimeServices = &gTestRuntimeServices;
    // aligned_alloc wants a size that is a multiple of the alignment; 16 MiB is eight times 2 MiB.
    gArena = static_cast<UINT8 *>(std::aligned_alloc(SIZE_2MB, kArenaPages * EFI_PAGE_SIZE));
    gImageHandle = &gTestImage;
    gST = &gTestSystemTable;
    gBS = &gTestBootServices;
    gRT = &gTestRuntimeServices;
  }
  void TearDown() override {
    EXPECT_EQ(gPool.size(), 0u) << "pool buffers were not freed";
    EXPECT_EQ(TestFirmware::OutstandingPages(), 0u) << "pages were not freed";
    std::free(gArena);
  }
};

// Registration happens during static initialisation, so linking this object is enough. GoogleTest
// takes ownership and deletes the environment.
[[maybe_unused]] ::testing::Environment *const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestFirmwareEnvironment);

} // namespace

namespace TestFirmware {
std::u16string ConsoleText() { return gConsole; }
std::u16string ErrorText() { return gError; }
void ClearConsole() {
  gConsole.clear();
  gError.clear();
}
std::size_t OutstandingPool() { return gPool.size(); }
EFI_TPL CurrentTpl() { return gTpl; }
std::size_t OutstandingPages() { return std::count(gPageUsed.begin(), gPageUsed.end(), true); }
// Replaces any count still pending; zero cancels it.
void FailNextPoolAllocations(std::size_t Count) { gFailPool = Count; }
} // namespace TestFirmware
