// The kernel start on the hosted core: kernels, initial RAM disks and trees from a host directory volume, the
// placement arithmetic, the secondary-core start code (run on a small AArch64 interpreter), every failure path
// with what it releases, the boot-services exit and the MMIO the start makes.
#include "CoreFixture.h"
#include "KestrelArch.h"
#include "KestrelFdt.h"
#include "KestrelHelper.h"
#include "KestrelTestHobs.h"
#include "LinuxStarter.h"

#include <Uefi/Protocol/HostedMachine.h>
#include <HostedVolume.h>

#include <Library/BdsLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Guid/Fdt.h>
#include <Uefi/Pi/Hob.h>

#include <libfdt.h>

#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The HOB list that SetUp builds describes this range, 0x40000000 up to 0x44000000, and the hosted
// core is given the same amount of RAM.
constexpr UINT64 kRamBase = 0x40000000;
constexpr UINT64 kRamSize = 64 * SIZE_1MB;

//
// Page accounting: every allocation the starter makes must be released on its failure paths.
//
struct STARTER_PAGES_LEDGER {
  // The boot services as they were before the wrappers went in. Calls made through it do not show
  // up in the ledger, which is how the tests allocate and free on their own behalf.
  EFI_BOOT_SERVICES *Core = nullptr;
  // Keyed by the first address of each allocation, with its page count and type. An entry is added
  // when the core grants the pages and removed when they are freed, so an empty map means nothing
  // leaked.
  std::map<EFI_PHYSICAL_ADDRESS, std::pair<UINTN, EFI_MEMORY_TYPE>> Live;
  std::vector<std::pair<EFI_ALLOCATE_TYPE, EFI_PHYSICAL_ADDRESS>> Requests;
  UINTN ExitFailures = 0; // ExitBootServices refuses this many calls
  UINTN ExitCalls = 0;
  bool Exited = false;
  // The index counts from the last time Allocations was set to 0, and refused requests count too.
  // MAX_UINTN stands for no failure.
  UINTN FailAt = MAX_UINTN; // the page allocation with this index (from 0) fails
  UINTN Allocations = 0;
  std::optional<EFI_MEMORY_TYPE> FailType; // every allocation of this type fails
};
// Global because boot services take no context argument, so the wrappers have no other way to
// reach their state.
STARTER_PAGES_LEDGER gLedger;

EFI_STATUS EFIAPI LedgerAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                      EFI_PHYSICAL_ADDRESS *Memory) {
  // Recorded before the call because Memory is both input and output: it holds the wanted address
  // or the upper limit now and the granted address afterwards.
  gLedger.Requests.emplace_back(Type, *Memory);
  // The counter advances on each call, whichever test decides. An empty FailType compares unequal
  // to every memory type, so it refuses nothing.
  if (gLedger.Allocations++ == gLedger.FailAt || gLedger.FailType == MemoryType) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = gLedger.Core->AllocatePages(Type, MemoryType, Pages, Memory);
  if (!EFI_ERROR(Status)) {
    gLedger.Live[*Memory] = {Pages, MemoryType};
  }
  return Status;
}

// Checks that pages are released whole, by their first address and with the page count they were
// allocated with. A mismatch is reported as a test failure, but the call still goes on to the
// core, whose status is returned.
EFI_STATUS EFIAPI LedgerFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  auto It = gLedger.Live.find(Memory);
  EXPECT_NE(It, gLedger.Live.end()) << std::hex << "release of 0x" << Memory << " that was never allocated";
  if (It != gLedger.Live.end()) {
    EXPECT_EQ(It->second.first, Pages) << std::hex << "release of 0x" << Memory << " with another page count";
    gLedger.Live.erase(It);
  }
  return gLedger.Core->FreePages(Memory, Pages);
}

// The exit is checked as the core checks it (the key must be the current one) but not carried out, so that the
// test keeps its boot services. A refusal is a real stale key: the map changes behind the caller's back.
EFI_STATUS EFIAPI LedgerExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  // Counts refused and accepted calls alike, so a test can read the number of tries from it.
  gLedger.ExitCalls++;
  if (gLedger.ExitFailures > 0) {
    gLedger.ExitFailures--;
    EFI_PHYSICAL_ADDRESS Page = 0;
    // Allocating and freeing a page changes the memory map, which makes the caller's key stale.
    // Going through Core keeps this page out of Live and out of the allocation count.
    EXPECT_EQ(gLedger.Core->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Page), EFI_SUCCESS);
    gLedger.Core->FreePages(Page, 1);
  }
  // A host vector rather than pool or pages from the core: an allocation there could change the
  // very map whose key is about to be compared.
  std::vector<UINT8> Map(64 * 1024);
  UINTN Size = Map.size();
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  EXPECT_EQ(gLedger.Core->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key,
                                       &DescriptorSize, &Version),
            EFI_SUCCESS);
  if (Key != MapKey) {
    return EFI_INVALID_PARAMETER;
  }
  gLedger.Exited = true;
  return EFI_SUCCESS;
}

//
// The machine the starter talks to: MMIO recorded, the jump taken back to the test.
//
std::vector<std::pair<UINT64, UINT32>> gMmioWrites;
// Empty until a start reaches the jump. Nothing in Boot clears it, so a test that boots more than
// once has to reset it between runs.
std::optional<HOSTED_MACHINE_HANDOFF> gHandoff;
// Filled by Boot and usable only while that call is still active.
std::jmp_buf gJumpBack;

VOID EFIAPI TestMmioWrite32(HOSTED_MACHINE_PROTOCOL *This, UINT64 Address, UINT32 Value) {
  gMmioWrites.emplace_back(Address, Value);
}
// Reads are not recorded, and code that polls a register for a bit to clear sees it clear at once.
UINT32 EFIAPI TestMmioRead32(HOSTED_MACHINE_PROTOCOL *This, UINT64 Address) { return 0; }
VOID EFIAPI TestStartKernel(HOSTED_MACHINE_PROTOCOL *This, CONST HOSTED_MACHINE_HANDOFF *Handoff) {
  // Copied by value before the jump, since the structure may live in a stack frame that longjmp
  // abandons.
  gHandoff = *Handoff;
  std::longjmp(gJumpBack, 1);
}
HOSTED_MACHINE_PROTOCOL gMachine = {HOSTED_MACHINE_PROTOCOL_REVISION, 1000, TestMmioWrite32, TestMmioRead32,
                                    TestStartKernel};

//
// Images.
//
std::vector<UINT8> Arm64Kernel(UINTN FileSize, UINT64 TextOffset, UINT64 ImageSize, bool Legacy = false) {
  // FileSize is the whole file, including the legacy header when there is one, and must leave room
  // for the 64-byte arm64 header. The filler is not zero, so a payload that was not copied is
  // noticed when the loaded kernel is compared with the file.
  std::vector<UINT8> Image(FileSize, 0x5A);
  UINTN Header = Legacy ? STARTER_LEGACY_HEADER_SIZE : 0;
  if (Legacy) {
    const UINT8 Magic[] = {0x27, 0x05, 0x19, 0x56};
    std::memcpy(Image.data(), Magic, sizeof(Magic));
  }
  // The arm64 header is cleared first so that the fields not set below read as zero instead of
  // filler. The offsets 8, 16 and 56 used next are those of text_offset, image_size and the magic
  // in the arm64 boot protocol, counted from the end of any legacy header.
  std::memset(Image.data() + Header, 0, 64);
  std::memcpy(Image.data() + Header + 8, &TextOffset, 8);
  std::memcpy(Image.data() + Header + 16, &ImageSize, 8);
  std::memcpy(Image.data() + Header + 56, "ARM\x64", 4);
  return Image;
}

std::vector<UINT8> Tree() {
  // Larger than the tree needs, because fdt_add_subnode works in place and fails without free
  // room. Packing and resizing afterwards cut the blob to its real size, so the file holds no
  // slack.
  std::vector<UINT8> Blob(4096);
  EXPECT_EQ(fdt_create_empty_tree(Blob.data(), static_cast<int>(Blob.size())), 0);
  EXPECT_GE(fdt_add_subnode(Blob.data(), 0, "chosen"), 0);
  fdt_pack(Blob.data());
  Blob.resize(fdt_totalsize(Blob.data()));
  return Blob;
}

constexpr STARTER_SETTINGS kDefaults = {FALSE, 0xF6801000, 0, TRUE, 0xF7113000};
// The second setting above plus 0xF00, which is 0xF6801F00. Writing kSgiValue there is the wake-up
// that the tests look for.
constexpr UINT64 kSgiRegister = 0xF6801000 + 0xF00;
constexpr UINT32 kSgiValue = 0x010E0000;

class KestrelStarterTest : public CoreFixture {
protected:
  void SetUp() override {
    // Has to be set before the base SetUp, which brings the core up.
    Options.RamSize = kRamSize;
    CoreFixture::SetUp();
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    Directory = std::filesystem::temp_directory_path() /
                ("kestrel-starter-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Directory);
    // The name of a parameterised test contains a slash, so the path can be nested and its missing
    // parents have to be created too.
    std::filesystem::create_directories(Directory);
    ASSERT_EQ(HostedVolumeAdd(Directory.string(), &Volume), EFI_SUCCESS);
    gLedger = STARTER_PAGES_LEDGER{};
    // Saved before gBS is replaced. Taken later, Core would be the table with the wrappers, and
    // each wrapper would call itself without end.
    gLedger.Core = gBS;
    // A full copy with three entries replaced: all other services still reach the core directly,
    // and the core's own table is not modified.
    Services = *gBS;
    Services.AllocatePages = LedgerAllocatePages;
    Services.FreePages = LedgerFreePages;
    Services.ExitBootServices = LedgerExitBootServices;
    gBS = &Services;
    gMmioWrites.clear();
    gHandoff.reset();
    MachineHandle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&MachineHandle, &gHostedMachineProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &gMachine),
              EFI_SUCCESS);
    Hobs = KestrelTest::SystemMemoryHobList({{kRamBase, kRamSize}});
    gKestrelHobList = Hobs.data();
    // Drops what was printed during setup, so that message checks see the start's output alone.
    ClearConsole();
  }

  // The order matters: paths, the protocol and leftover pages are released while boot services
  // still work, then gBS goes back to the core's table before the base teardown, because Services
  // is a member of this fixture and dies with it.
  void TearDown() override {
    gKestrelHobList = nullptr;
    for (EFI_DEVICE_PATH_PROTOCOL *Path : Paths) {
      FreePool(Path);
    }
    Paths.clear();
    gLedger.Core->UninstallProtocolInterface(MachineHandle, &gHostedMachineProtocolGuid, &gMachine);
    // Freed through Core, not gBS: LedgerFreePages would erase the entry this loop is standing on.
    for (const auto &[Address, Entry] : gLedger.Live) {
      gLedger.Core->FreePages(Address, Entry.first);
    }
    HostedVolumeRemoveAll();
    gBS = gLedger.Core;
    CoreFixture::TearDown();
    std::filesystem::remove_all(Directory);
  }

  void Write(const std::string &Name, const std::vector<UINT8> &Bytes) {
    // Opening truncates, so writing a name again replaces the earlier file completely, even when
    // the new one is shorter.
    std::ofstream File(Directory / Name, std::ios::binary);
    File.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  }

  // The fixture owns the returned path and frees it in TearDown. The file need not exist: the
  // tests use this for missing files as well.
  EFI_DEVICE_PATH_PROTOCOL *Path(const std::u16string &Name) {
    EFI_DEVICE_PATH_PROTOCOL *Result = FileDevicePath(Volume, Name.c_str());
    EXPECT_NE(Result, nullptr);
    Paths.push_back(Result);
    return Result;
  }

  // Runs the start; a jump comes back here with gHandoff set.
  EFI_STATUS Boot(const STARTER_SETTINGS &Settings, EFI_DEVICE_PATH_PROTOCOL *Kernel, EFI_DEVICE_PATH_PROTOCOL *Initrd,
                  EFI_DEVICE_PATH_PROTOCOL *Fdt, const char *CommandLine = nullptr, UINT64 Base = kRamBase) {
    // setjmp returns 0 on the first pass and 1 when TestStartKernel jumps back. EFI_SUCCESS alone
    // does not prove that the jump was made, so tests that expect one check gHandoff as well.
    if (setjmp(gJumpBack) != 0) {
      return EFI_SUCCESS;
    }
    return StarterBootWithFdtWithSettings(&Settings, Base, Kernel, Initrd, Fdt, CommandLine);
  }

  // The one runtime-code allocation the start code lives in; 0 when there is none.
  static EFI_PHYSICAL_ADDRESS TrampolinePage() {
    // Reads the ledger, so it has an answer only while the pages are still live, that is after a
    // run that was refused at the exit or that jumped.
    EFI_PHYSICAL_ADDRESS Found = 0;
    for (const auto &[Address, Entry] : gLedger.Live) {
      if (Entry.second == EfiRuntimeServicesCode) {
        EXPECT_EQ(Found, 0u) << "more than one runtime-code allocation";
        EXPECT_EQ(Entry.first, 1u);
        Found = Address;
      }
    }
    return Found;
  }

  std::filesystem::path Directory;
  EFI_HANDLE Volume = nullptr;
  EFI_HANDLE MachineHandle = nullptr;
  // gBS points at this copy from SetUp until TearDown restores the core's table.
  EFI_BOOT_SERVICES Services = {};
  // Backing storage of gKestrelHobList, so it must not be resized while the starter may read the
  // list.
  std::vector<UINT64> Hobs;
  std::vector<EFI_DEVICE_PATH_PROTOCOL *> Paths;
};

//
// Placement.
//
TEST(KestrelStarterPlacement, DestinationFollowsTheBootProtocol) {
  struct CASE {
    UINT64 Loaded;
    UINT64 TextOffset;
    UINT64 Expected;
  } Cases[] = {
      {0x00080000, 0x80000, 0x00080000}, // system memory at 0: the first try is already right
      {0x40080000, 0x80000, 0x40080000},
      {0x3FE00000, 0x80000, 0x3FE80000}, // a 2 MiB boundary: 0x80000 above it
      {0x3FE01000, 0x80000, 0x40080000}, // page aligned only: next boundary, then 0x80000
      {0x47F7D000, 0x80000, 0x48080000}, // a top-down fallback address
      {0x40000000, 0x0, 0x40000000},     // text_offset 0 kernels start on the boundary itself
      {0x40080000, 0x0, 0x40200000},     // and are never left 0x80000 above it
      {0x47F7D000, 0x0, 0x48000000},
      {0x40010000, 0x10000, 0x40010000},
      {0x40200000, 0x10000, 0x40210000},
  };
  // The rows follow one rule: an address already text_offset above a 2 MiB boundary stays,
  // otherwise it is rounded up to the next boundary and text_offset is added. So 0x3FE01000
  // becomes 0x40000000 + 0x80000 and not 0x3FE80000, although that is higher than the start.
  for (const CASE &Case : Cases) {
    EXPECT_EQ(StarterKernelDestination(Case.Loaded, Case.TextOffset), Case.Expected)
        << std::hex << Case.Loaded << " text_offset " << Case.TextOffset;
  }
}

TEST(KestrelStarterPlacement, LayoutReadsTheHeaders) {
  struct CASE {
    const char *Name;
    std::vector<UINT8> Image;
    STARTER_KERNEL_LAYOUT Expected;
  } Cases[] = {
      {"text_offset 0x80000, image_size beyond the file", Arm64Kernel(0x3000, 0x80000, 0x20000), {0, 0x80000, 0x20000}},
      {"text_offset 0", Arm64Kernel(0x3000, 0, 0x10000), {0, 0, 0x10000}},
      {"image_size 0: the old default text_offset", Arm64Kernel(0x3000, 0, 0), {0, 0x80000, 0x3000}},
      {"image_size smaller than the file", Arm64Kernel(0x3000, 0, 0x1000), {0, 0, 0x3000}},
      {"legacy header in front", Arm64Kernel(0x3000, 0, 0x8000, true), {64, 0, 0x8040}},
      {"text_offset not whole pages", Arm64Kernel(0x3000, 0x80010, 0x8000), {0, 0x80000, 0x3000}},
      {"no arm64 magic", std::vector<UINT8>(0x3000, 0), {0, 0x80000, 0x3000}},
      {"shorter than a header", std::vector<UINT8>(20, 0), {0, 0x80000, 20}},
  };
  // ReserveSize covers both the file and the header plus image_size, whichever is larger: 64 +
  // 0x8000 gives 0x8040 for a file of 0x3000. When text_offset is not whole pages, image_size is
  // ignored too, which leaves the default offset and the file's size.
  for (const CASE &Case : Cases) {
    STARTER_KERNEL_LAYOUT Layout = {};
    StarterKernelLayout(Case.Image.data(), Case.Image.size(), &Layout);
    EXPECT_EQ(Layout.HeaderSize, Case.Expected.HeaderSize) << Case.Name;
    EXPECT_EQ(Layout.TextOffset, Case.Expected.TextOffset) << Case.Name;
    EXPECT_EQ(Layout.ReserveSize, Case.Expected.ReserveSize) << Case.Name;
  }
}

//
// The secondary-core start code, run instruction by instruction on an interpreter of the few AArch64
// instructions it may use; anything else fails the run.
//
struct TRAMPOLINE_RUN {
  bool Branched = false;
  UINT64 Target = 0;
  UINT64 X[4] = {};
  // Counts the wfe instructions. RunTrampoline writes the slot at the second one.
  UINTN WaitCount = 0;
  // Addresses of the 8-byte loads in program order, including loads of literals.
  std::vector<UINT64> Loads;
  // Empty after a run that ended in a branch; otherwise it says why the run stopped.
  std::string Error;
};

// Runs one core from the start of Page, which stands at PageAddress. Page is changed by the run:
// ReleaseAddress is stored in the core's slot during the second wait, so each run needs a fresh
// page.
TRAMPOLINE_RUN RunTrampoline(std::vector<UINT8> &Page, UINT64 PageAddress, UINT64 Mpidr, UINT64 ReleaseAddress) {
  TRAMPOLINE_RUN Run;
  UINT64 R[32] = {};
  // Registers start with junk, so an argument register the code forgets to clear shows up as a
  // wrong value at the branch.
  for (UINT64 &Register : R) {
    Register = 0xBAD0BAD0BAD0BAD0ull;
  }
  // Index 31 is the zero register here: it reads as 0, and since Zero is reset on each call, a
  // value written to it is lost.
  auto Reg = [&](UINT32 Index) -> UINT64 & {
    static UINT64 Zero;
    Zero = 0;
    return Index == 31 ? Zero : R[Index];
  };
  auto Load = [&](UINT64 Address) -> std::optional<UINT64> {
    // Accepts only aligned 8-byte loads that lie wholly inside the page. A refused load is not
    // recorded in Loads.
    if (Address < PageAddress || Address + 8 > PageAddress + Page.size() || (Address & 7) != 0) {
      return std::nullopt;
    }
    Run.Loads.push_back(Address);
    UINT64 Value;
    std::memcpy(&Value, Page.data() + (Address - PageAddress), 8);
    return Value;
  };
  UINT64 Pc = PageAddress;
  // The step limit turns a wait loop that never sees its slot into an error instead of a hung
  // test.
  for (int Step = 0; Step < 1000; Step++) {
    // The code ends where the literal begins, so running on into the literal or the slots is an
    // error.
    if (Pc < PageAddress || Pc + 4 > PageAddress + STARTER_TRAMPOLINE_LITERAL) {
      Run.Error = "pc left the code";
      return Run;
    }
    UINT32 I;
    std::memcpy(&I, Page.data() + (Pc - PageAddress), 4);
    UINT32 Rd = I & 31;
    UINT32 Rn = (I >> 5) & 31;
    UINT64 Next = Pc + 4;
    if ((I & 0xFF800000) == 0xD2800000) { // movz
      // The 16-bit immediate is shifted by 0, 16, 32 or 48 bits, and the rest of the register
      // becomes zero.
      Reg(Rd) = static_cast<UINT64>((I >> 5) & 0xFFFF) << (((I >> 21) & 3) * 16);
    } else if ((I & 0xFFFFFFE0) == 0xD53800A0) { // mrs xN, mpidr_el1
      Reg(Rd) = Mpidr;
    } else if ((I & 0xFFC00000) == 0xD3400000) { // ubfm (ubfx form only)
      UINT32 Immr = (I >> 16) & 63;
      UINT32 Imms = (I >> 10) & 63;
      // With Imms below Immr the same encoding means a shift left or an insert into zeros, which
      // is not modelled here.
      if (Imms < Immr) {
        Run.Error = "ubfm other than ubfx";
        return Run;
      }
      // Immr 8 and Imms 15 give width 8, which extracts bits 8 to 15. Width 64 needs its own mask,
      // because shifting a 64-bit value by 64 is undefined in C++.
      UINT32 Width = Imms - Immr + 1;
      Reg(Rd) = (Reg(Rn) >> Immr) & (Width == 64 ? ~0ull : ((1ull << Width) - 1));
    } else if ((I & 0xFFE00000) == 0x8B000000) { // add, lsl
      Reg(Rd) = Reg(Rn) + (Reg((I >> 16) & 31) << ((I >> 10) & 63));
    } else if ((I & 0xFF000000) == 0x58000000) { // ldr literal
      // The signed 19-bit word offset sits in bits 5 to 23. Shifting left by 8 puts its top bit in
      // the sign position, and shifting right by 13 brings it down with the sign kept: all ones
      // becomes -1, or -4 bytes.
      INT64 Offset = static_cast<INT64>(static_cast<INT32>(I << 8) >> 13) * 4;
      auto Value = Load(Pc + Offset);
      if (!Value) {
        Run.Error = "literal outside the page";
        return Run;
      }
      Reg(Rd) = *Value;
    } else if ((I & 0xFFC00000) == 0xF9400000) { // ldr unsigned offset
      // The 12-bit offset is unsigned and counts units of 8 bytes.
      auto Value = Load(Reg(Rn) + ((I >> 10) & 0xFFF) * 8);
      if (!Value) {
        Run.Error = "load outside the page";
        return Run;
      }
      Reg(Rd) = *Value;
    } else if ((I & 0xFF000000) == 0xB5000000) { // cbnz
      // The register under test sits in the low five bits, the same place as Rd. The branch offset
      // is decoded as for the literal load.
      if (Reg(Rd) != 0) {
        Next = Pc + static_cast<INT64>(static_cast<INT32>(I << 8) >> 13) * 4;
      }
    } else if (I == 0xD503205F) { // wfe: the kernel writes the slot while the core sleeps
      Run.WaitCount++;
      // The first wake-up comes with the slot still empty, as wfe may return for unrelated events.
      // Code that does not look at its slot again after waking would branch to 0.
      if (Run.WaitCount == 2) {
        // The slot number is affinity level 0 plus four times affinity level 1. For 0x80000102
        // that is 2 + 4 * 1 = 6, so the slot is 48 bytes after slot 0.
        UINT64 Slot = PageAddress + STARTER_TRAMPOLINE_SIZE + 8 * ((Mpidr & 0xFF) + 4 * ((Mpidr >> 8) & 0xFF));
        std::memcpy(Page.data() + (Slot - PageAddress), &ReleaseAddress, 8);
      }
    } else if ((I & 0xFC000000) == 0x14000000) { // b
      // The signed 26-bit word offset fills the low bits, so shifting by 6 both ways extends its
      // sign.
      Next = Pc + static_cast<INT64>(static_cast<INT32>(I << 6) >> 6) * 4;
    } else if ((I & 0xFFFFFC1F) == 0xD61F0000) { // br
      Run.Branched = true;
      Run.Target = Reg(Rn);
      // Taken at the moment of the branch, as these are the arguments the kernel would receive in
      // x0 to x3.
      for (int Index = 0; Index < 4; Index++) {
        Run.X[Index] = R[Index];
      }
      return Run;
    } else if (I != 0xD503201F) {
      // A nop is the one other instruction let through. Anything else stops the run, so a change
      // to the start code may need a new case above.
      char Text[64];
      std::snprintf(Text, sizeof(Text), "unexpected instruction 0x%08X", I);
      Run.Error = Text;
      return Run;
    }
    Pc = Next;
  }
  Run.Error = "never branched";
  return Run;
}

TEST(KestrelStarterTrampoline, EachCoreWaitsOnItsSlotAndBranchesWithClearArguments) {
  const UINT8 *Code = reinterpret_cast<const UINT8 *>(StarterSecondaryCoreTrampoline);
  UINT64 Placeholder;
  std::memcpy(&Placeholder, Code + STARTER_TRAMPOLINE_LITERAL, 8);
  // The code carries a placeholder where the address of slot 0 belongs. Whoever copies the code
  // into a page must fill it in, as this test does below.
  EXPECT_EQ(Placeholder, STARTER_TRAMPOLINE_PLACEHOLDER);

  struct CASE {
    UINT64 Mpidr;
    UINTN Slot;
  } Cases[] = {{0x80000000, 0}, {0x80000003, 3}, {0x80000100, 4}, {0x80000102, 6}, {0x81010201, 9}};
  // The last row has a nonzero affinity level 2: 0x81010201 uses only its low two bytes, 1 + 4 * 2
  // = 9.
  constexpr UINT64 PageAddress = 0x40000000;
  for (const CASE &Case : Cases) {
    // A zeroed page means empty slots, which is what keeps a core waiting.
    std::vector<UINT8> Page(EFI_PAGE_SIZE, 0);
    std::memcpy(Page.data(), Code, STARTER_TRAMPOLINE_SIZE);
    UINT64 SlotZero = PageAddress + STARTER_TRAMPOLINE_SIZE;
    std::memcpy(Page.data() + STARTER_TRAMPOLINE_LITERAL, &SlotZero, 8);
    TRAMPOLINE_RUN Run = RunTrampoline(Page, PageAddress, Case.Mpidr, 0x40280000);
    ASSERT_TRUE(Run.Error.empty()) << Run.Error;
    EXPECT_TRUE(Run.Branched);
    EXPECT_EQ(Run.Target, 0x40280000u);
    EXPECT_EQ(Run.WaitCount, 2u) << "the core must sleep until its slot is written";
    for (UINT64 X : Run.X) {
      EXPECT_EQ(X, 0u);
    }
    UINT64 Slot = SlotZero + 8 * Case.Slot;
    // Load 0 is the literal with the address of slot 0. Each later load must hit the core's own
    // slot, so a core never reads that of another.
    for (UINTN Index = 1; Index < Run.Loads.size(); Index++) {
      EXPECT_EQ(Run.Loads[Index], Slot) << "mpidr " << std::hex << Case.Mpidr;
    }
  }
}

//
// The boot summary.
//
TEST_F(KestrelStarterTest, PerformanceSummaryGoesToTheSerialPortByteByByte) {
  ASSERT_EQ(KestrelArchInitialize(), EFI_SUCCESS);
  // Each record is a name with its start and end time. "SEC" must be left out of both the lines
  // and the total: 2000 + 3000 + 500 gives 5500, even though its own span is the longest.
  KESTREL_PERFORMANCE_RECORD Records[] = {
      {"PEI", 0, 2000}, {"dxe", 2000, 5000}, {"SEC", 0, 100000}, {"Bds", 5000, 5500}};
  struct CASE {
    const KESTREL_PERFORMANCE_RECORD *Records;
    UINTN Count;
    std::string Text;
  } Cases[] = {
      {nullptr, 0, "Total Time = 0 ms\n\n"},
      {Records, 4, "   PEI   2000 ms\n   dxe   3000 ms\n   Bds    500 ms\nTotal Time = 5500 ms\n\n"},
  };
  for (const CASE &Case : Cases) {
    gMmioWrites.clear();
    KestrelPrintPerformanceRecords(0x9000000, Case.Records, Case.Count);
    std::string Text;
    // The expected text has one character per write, so joining the values in order gives back the
    // output.
    for (const auto &[Address, Value] : gMmioWrites) {
      EXPECT_EQ(Address, 0x9000000u);
      Text += static_cast<char>(Value);
    }
    EXPECT_EQ(Text, Case.Text);
  }
}

//
// Failures before the exit: message, status and everything released.
//
TEST_F(KestrelStarterTest, FailuresPrintTheirMessageAndReleaseEverything) {
  Write("Image", Arm64Kernel(0x3000, 0x80000, 0x20000));
  Write("initrd", std::vector<UINT8>(0x1800, 0x11));
  Write("tree.dtb", Tree());
  Write("bad.dtb", std::vector<UINT8>(0x200, 0xEE));
  // Each row fails one step later than the one before, so more has been loaded and has to be
  // released. A null tree path and a path to a missing file give different messages. The last
  // message shows 0x2 because the high error bit of EFI_INVALID_PARAMETER is not printed.
  struct CASE {
    const char16_t *Kernel;
    const char16_t *Initrd;
    const char16_t *Fdt;
    EFI_STATUS Status;
    std::string Message;
  } Cases[] = {
      {u"missing", nullptr, u"tree.dtb", EFI_NOT_FOUND, "ERROR: Did not find Linux kernel (Not Found).\n"},
      {u"Image", u"missing", u"tree.dtb", EFI_NOT_FOUND, "ERROR: Did not find initrd image (Not Found).\n"},
      {u"Image", u"initrd", nullptr, EFI_NOT_FOUND, "ERROR: Did not get the Device Tree blob (Not Found).\n"},
      {u"Image", u"initrd", u"missing", EFI_NOT_FOUND, "ERROR: Did not find Device Tree blob (Not Found).\n"},
      {u"Image", u"initrd", u"bad.dtb", EFI_INVALID_PARAMETER,
       "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\n"},
  };
  for (const CASE &Case : Cases) {
    ClearConsole();
    gMmioWrites.clear();
    EFI_STATUS Status = Boot(kDefaults, Path(Case.Kernel), Case.Initrd ? Path(Case.Initrd) : nullptr,
                             Case.Fdt ? Path(Case.Fdt) : nullptr);
    EXPECT_EQ(Status, Case.Status) << Case.Message;
    EXPECT_NE(ConsoleText().find(Case.Message), std::string::npos) << ConsoleText();
    EXPECT_TRUE(gLedger.Live.empty()) << Case.Message << ": " << gLedger.Live.size() << " allocations left";
    EXPECT_TRUE(gMmioWrites.empty()) << "no core is woken before the tree is ready";
    EXPECT_EQ(gLedger.ExitCalls, 0u);
  }
}

//
// The exit and the jump.
//
TEST_F(KestrelStarterTest, ExitRetriesAStaleKeyAndGivesUpAfterItsBound) {
  struct CASE {
    UINTN Failures;
    UINTN Calls;
  } Refusals[] = {{8, 8}, {50, 8}};
  // Exactly 8 refusals must already be a failure: a ninth call would have been accepted, so this
  // row pins the bound that the row with 50 alone would show only as a call count.
  for (const CASE &Case : Refusals) {
    gLedger.ExitFailures = Case.Failures;
    gLedger.ExitCalls = 0;
    EXPECT_EQ(BdsLeaveBootServices(gImageHandle), EFI_INVALID_PARAMETER) << "the last failure is returned";
    EXPECT_EQ(gLedger.ExitCalls, Case.Calls);
    EXPECT_TRUE(gLedger.Live.empty()) << "every map buffer of a failed pass is released";
  }
  // Keys that go stale: the map is read again before each try, and the firmware accepts a current key.
  gLedger.ExitFailures = 3;
  gLedger.ExitCalls = 0;
  EXPECT_EQ(BdsLeaveBootServices(gImageHandle), EFI_SUCCESS);
  EXPECT_TRUE(gLedger.Exited);
  // Three refusals and the accepted try.
  EXPECT_EQ(gLedger.ExitCalls, 4u);
}

TEST_F(KestrelStarterTest, ExitFailureLogsAndReleasesNothingAfterTheWakeUp) {
  Write("Image", Arm64Kernel(0x3000, 0x80000, 0x20000));
  Write("tree.dtb", Tree());
  // More refusals than the 8 tries allowed, so the start gets past the wake-up but never reaches
  // the jump.
  gLedger.ExitFailures = 100;
  EFI_STATUS Status = Boot(kDefaults, Path(u"Image"), nullptr, Path(u"tree.dtb"));
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(gLedger.ExitCalls, 8u);
  ASSERT_EQ(gMmioWrites.size(), 1u) << "the wake-up only: no summary before the jump";
  EXPECT_EQ(gMmioWrites[0], std::make_pair(kSgiRegister, kSgiValue));
  EXPECT_FALSE(gLedger.Live.empty()) << "the kernel and the prepared tree stay";
}

TEST_F(KestrelStarterTest, EveryPageAllocationThatFailsIsCleanedUp) {
  Write("Image", Arm64Kernel(0x3000, 0x80000, 0x40000));
  Write("initrd", std::vector<UINT8>(0x1800, 0x11));
  Write("tree.dtb", Tree());
  // Turning the spin table on adds the start code's page to the allocations that can fail.
  STARTER_SETTINGS Settings = kDefaults;
  Settings.SpinTableEnabled = TRUE;
  // A run that gets as far as the exit (refused here) shows how many allocations there are to fail.
  gLedger.ExitFailures = MAX_UINTN;
  EXPECT_EQ(Boot(Settings, Path(u"Image"), Path(u"initrd"), Path(u"tree.dtb")), EFI_INVALID_PARAMETER);
  // Refused exits are included here, so the loop below also fails the allocations made while
  // leaving boot services.
  UINTN Total = gLedger.Allocations;
  ASSERT_GT(Total, 3u);
  for (UINTN FailAt = 0; FailAt < Total; FailAt++) {
    // A run that got as far as the exit keeps its images. They are released here, outside the
    // ledger's checks, so that Live describes the next run alone.
    for (const auto &[Address, Entry] : gLedger.Live) {
      gLedger.Core->FreePages(Address, Entry.first);
    }
    gLedger.Live.clear();
    // FailAt is an index within one run, so counting has to start again at 0.
    gLedger.Allocations = 0;
    gLedger.FailAt = FailAt;
    gLedger.ExitCalls = 0;
    EFI_STATUS Status = Boot(Settings, Path(u"Image"), Path(u"initrd"), Path(u"tree.dtb"));
    EXPECT_TRUE(EFI_ERROR(Status)) << FailAt;
    // Some failures do not stop the start: without the start code's page it warns and goes on to
    // the exit, where the refusal gives the error. After the exit was tried, allocations are meant
    // to stay, so an empty ledger is required only when it was never called.
    if (gLedger.ExitCalls == 0) {
      EXPECT_TRUE(gLedger.Live.empty()) << "allocation " << FailAt << ": " << gLedger.Live.size() << " left";
    }
  }
  gLedger.FailAt = MAX_UINTN;
}

//
// The secondary cores' start code in memory, and the platform's cores pointed at it.
//
struct CORE_TABLE {
  // Table does not point at Entries by itself. Each test sets CoreEntries once the object is in
  // place, and a copy would still point into the original.
  PLATFORM_CORE_TABLE Table = {};
  PLATFORM_CORE_ENTRY Entries[3] = {};
};

TEST_F(KestrelStarterTest, SpinTableInstallsTheStartCodeAndReleasesItOnFailure) {
  Write("Image", Arm64Kernel(0x3000, 0x80000, 0x20000));
  Write("tree.dtb", Tree());
  Write("bad.dtb", std::vector<UINT8>(0x200, 0xEE));
  CORE_TABLE Cores;
  Cores.Table.CoreCount = 3;
  Cores.Table.CoreEntries = Cores.Entries;
  // The addresses the firmware's cores watch at first. The start writes the code's address to
  // these, then replaces MailboxAddress with the core's new slot.
  const UINT64 Release[] = {0xF0001000, 0xF0001008, 0xF0002000};
  for (UINTN Index = 0; Index < 3; Index++) {
    Cores.Entries[Index].CoreId = static_cast<UINT32>(Index);
    Cores.Entries[Index].MailboxAddress = Release[Index];
  }
  ASSERT_EQ(gBS->InstallConfigurationTable(&gPlatformCoreTableGuid, &Cores.Table), EFI_SUCCESS);
  STARTER_SETTINGS Settings = kDefaults;
  Settings.SpinTableEnabled = TRUE;

  // The tree is refused: the start code's page goes with everything else.
  EXPECT_EQ(Boot(Settings, Path(u"Image"), nullptr, Path(u"bad.dtb")), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gLedger.Live.empty());

  // The refused run may have pointed the entries at its own page, which is now released, so the
  // original addresses are put back before the next run.
  for (UINTN Index = 0; Index < 3; Index++) {
    Cores.Entries[Index].MailboxAddress = Release[Index];
  }
  gMmioWrites.clear();
  gLedger.ExitFailures = 100; // stop before the jump, with everything still in place
  EXPECT_EQ(Boot(Settings, Path(u"Image"), nullptr, Path(u"tree.dtb")), EFI_INVALID_PARAMETER);
  const EFI_PHYSICAL_ADDRESS Trampoline = TrampolinePage();
  ASSERT_NE(Trampoline, 0u);
  // Below the window where the loader keeps its images, as the 32-bit release registers need.
  EXPECT_LT(Trampoline, kRamBase + 0x08000000);
  const UINT8 *Code = reinterpret_cast<const UINT8 *>(Trampoline);
  // Compared only up to the literal, which is the part that installing the code changes.
  EXPECT_EQ(std::memcmp(Code, StarterSecondaryCoreTrampoline, STARTER_TRAMPOLINE_LITERAL), 0);
  UINT64 Literal;
  std::memcpy(&Literal, Code + STARTER_TRAMPOLINE_LITERAL, 8);
  EXPECT_EQ(Literal, Trampoline + 80);
  std::vector<std::pair<UINT64, UINT32>> Expected;
  for (UINTN Index = 0; Index < 3; Index++) {
    // The slots follow the 80 bytes of code and literal, 8 bytes each: +80, +88 and +96. They must
    // hold 0, or a core would branch before the kernel has written its address.
    EXPECT_EQ(Cores.Entries[Index].MailboxAddress, Trampoline + 80 + 8 * Index);
    UINT64 Slot;
    std::memcpy(&Slot, Code + 80 + 8 * Index, 8);
    EXPECT_EQ(Slot, 0u);
    Expected.emplace_back(Release[Index], static_cast<UINT32>(Trampoline));
  }
  // The vector is compared in order, so the wake-up must come after the last release write: a core
  // woken earlier could find no address to go to.
  Expected.emplace_back(kSgiRegister, kSgiValue);
  EXPECT_EQ(gMmioWrites, Expected);
  // The system table keeps a pointer to Cores, which is local to this test, so the entry is
  // removed before it goes out of scope.
  gBS->InstallConfigurationTable(&gPlatformCoreTableGuid, nullptr);
}

// A system table may list several core tables; each one's cores are pointed at the start code, and each table's
// entries count their slots from 0.
TEST_F(KestrelStarterTest, SpinTablePointsTheCoresOfEveryCoreTable) {
  Write("Image", Arm64Kernel(0x3000, 0x80000, 0x20000));
  Write("tree.dtb", Tree());
  CORE_TABLE First;
  First.Table.CoreCount = 2;
  First.Table.CoreEntries = First.Entries;
  First.Entries[0].MailboxAddress = 0xF0001000;
  First.Entries[1] = {0, 1, 0xF0001008, {}};
  CORE_TABLE Second;
  Second.Table.CoreCount = 1;
  Second.Table.CoreEntries = Second.Entries;
  Second.Entries[0] = {1, 0, 0xF0002000, {}};
  // The core keeps one table per GUID, so the list with both is published by hand for the run.
  std::vector<EFI_CONFIGURATION_TABLE> Tables(gST->ConfigurationTable,
                                              gST->ConfigurationTable + gST->NumberOfTableEntries);
  Tables.push_back({gPlatformCoreTableGuid, &First.Table});
  Tables.push_back({gPlatformCoreTableGuid, &Second.Table});
  EFI_CONFIGURATION_TABLE *SavedTables = gST->ConfigurationTable;
  UINTN SavedCount = gST->NumberOfTableEntries;
  // The temporary list begins with the existing entries, so lookups of other tables keep working
  // during the run.
  gST->ConfigurationTable = Tables.data();
  gST->NumberOfTableEntries = Tables.size();
  STARTER_SETTINGS Settings = kDefaults;
  Settings.SpinTableEnabled = TRUE;
  gLedger.ExitFailures = 100;
  EFI_STATUS Status = Boot(Settings, Path(u"Image"), nullptr, Path(u"tree.dtb"));
  // Restored before any check, so that an assertion that ends the test cannot leave the system
  // table pointing at a local vector.
  gST->ConfigurationTable = SavedTables;
  gST->NumberOfTableEntries = SavedCount;
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);

  const EFI_PHYSICAL_ADDRESS Trampoline = TrampolinePage();
  ASSERT_NE(Trampoline, 0u);
  EXPECT_EQ(First.Entries[0].MailboxAddress, Trampoline + 80);
  EXPECT_EQ(First.Entries[1].MailboxAddress, Trampoline + 88);
  // The same slot address as the first entry of the first table, because counting restarts with
  // each table.
  EXPECT_EQ(Second.Entries[0].MailboxAddress, Trampoline + 80);
  const UINT32 Low = static_cast<UINT32>(Trampoline);
  std::vector<std::pair<UINT64, UINT32>> Expected = {
      {0xF0001000, Low}, {0xF0001008, Low}, {0xF0002000, Low}, {kSgiRegister, kSgiValue}};
  EXPECT_EQ(gMmioWrites, Expected);
}

TEST_F(KestrelStarterTest, SpinTableWithoutItsPageWarnsAndLeavesTheCoresAlone) {
  Write("Image", Arm64Kernel(0x3000, 0x80000, 0x20000));
  Write("tree.dtb", Tree());
  CORE_TABLE Cores;
  Cores.Table.CoreCount = 1;
  Cores.Table.CoreEntries = Cores.Entries;
  Cores.Entries[0].MailboxAddress = 0xF0001000;
  ASSERT_EQ(gBS->InstallConfigurationTable(&gPlatformCoreTableGuid, &Cores.Table), EFI_SUCCESS);
  // Fails only the start code's page, leaving the kernel and the tree to load as usual.
  gLedger.FailType = EfiRuntimeServicesCode;
  STARTER_SETTINGS Settings = kDefaults;
  Settings.SpinTableEnabled = TRUE;
  gLedger.ExitFailures = 100;
  EXPECT_EQ(Boot(Settings, Path(u"Image"), nullptr, Path(u"tree.dtb")), EFI_INVALID_PARAMETER);
  // The address in the message is the highest one allowed for the page: 0x40000000 + 0x08000000 -
  // 1.
  EXPECT_NE(ConsoleText().find("Warning: Failed to reserve the memory required for the secondary cores at "
                               "0x47FFFFFF, Status = Out of Resources\n"),
            std::string::npos)
      << ConsoleText();
  EXPECT_EQ(Cores.Entries[0].MailboxAddress, 0xF0001000u);
  // The wake-up is still sent, but no release address is written.
  std::vector<std::pair<UINT64, UINT32>> Expected = {{kSgiRegister, kSgiValue}};
  EXPECT_EQ(gMmioWrites, Expected);
  gBS->InstallConfigurationTable(&gPlatformCoreTableGuid, nullptr);
}

// Whatever the kernel's text_offset and wherever it had to go, the start code has a page of its own, outside
// everything the kernel is given, and the tree the kernel gets reserves it.
TEST_F(KestrelStarterTest, SpinTableStartCodeHasAReservedPageOfItsOwn) {
  struct CASE {
    const char *Name;
    std::vector<UINT8> Kernel;
    bool BlockBootAddress;
  } Cases[] = {
      {"text_offset 0x80000", Arm64Kernel(0x3000, 0x80000, 0x40000), false},
      {"text_offset 0, a file larger than 1 MiB", Arm64Kernel(0x180000, 0, 0x200000), false},
      {"text_offset 0, small", Arm64Kernel(0x3000, 0, 0x40000), false},
      {"text_offset 0x80000, moved into a fresh block", Arm64Kernel(0x3000, 0x80000, 0x40000), true},
  };
  CORE_TABLE Cores;
  Cores.Table.CoreCount = 1;
  Cores.Table.CoreEntries = Cores.Entries;
  ASSERT_EQ(gBS->InstallConfigurationTable(&gPlatformCoreTableGuid, &Cores.Table), EFI_SUCCESS);
  STARTER_SETTINGS Settings = kDefaults;
  Settings.SpinTableEnabled = TRUE;
  Write("tree.dtb", Tree());
  for (const CASE &Case : Cases) {
    // A successful start keeps its pages, so those of the previous case are released first.
    // Otherwise they would affect the placement, and TrampolinePage would find two pages of start
    // code.
    for (const auto &[Address, Entry] : gLedger.Live) {
      gLedger.Core->FreePages(Address, Entry.first);
    }
    gLedger.Live.clear();
    ClearConsole();
    gHandoff.reset();
    // The previous case replaced this with a slot in a page that no longer exists.
    Cores.Entries[0].MailboxAddress = 0xF0001000;
    Write("Image", Case.Kernel);
    // With 0x200 pages this blocks 2 MiB, from 0x40080000 up to 0x40280000. It is taken through
    // Core and so is not mistaken for one of the starter's allocations.
    EFI_PHYSICAL_ADDRESS Blocker = kRamBase + 0x80000;
    if (Case.BlockBootAddress) {
      // Owned by someone else: the loader's fallback puts the kernel anywhere below the window.
      ASSERT_EQ(gLedger.Core->AllocatePages(AllocateAddress, EfiBootServicesData, 0x200, &Blocker), EFI_SUCCESS);
    }
    ASSERT_EQ(Boot(Settings, Path(u"Image"), nullptr, Path(u"tree.dtb")), EFI_SUCCESS) << Case.Name;
    if (Case.BlockBootAddress) {
      gLedger.Core->FreePages(Blocker, 0x200);
    }
    ASSERT_TRUE(gHandoff.has_value()) << Case.Name;
    EXPECT_EQ(ConsoleText().find("Warning: Failed to reserve"), std::string::npos) << Case.Name << ConsoleText();
    const EFI_PHYSICAL_ADDRESS Trampoline = TrampolinePage();
    ASSERT_NE(Trampoline, 0u) << Case.Name;
    EXPECT_EQ(Cores.Entries[0].MailboxAddress, Trampoline + 80) << Case.Name;
    // The kernel owns its 2 MiB block from the boundary below it up to the end of image_size.
    STARTER_KERNEL_LAYOUT Layout;
    StarterKernelLayout(Case.Kernel.data(), Case.Kernel.size(), &Layout);
    // Rounding the entry down includes the gap below the image. An entry of 0x40080000 with
    // image_size 0x40000 gives 0x40000000 up to 0x400C0000, so a page in the first 0x80000 bytes
    // counts as inside.
    UINT64 KernelStart = gHandoff->Entry & ~(SIZE_2MB - 1);
    UINT64 KernelEnd = gHandoff->Kernel + Layout.ReserveSize;
    EXPECT_TRUE(Trampoline + EFI_PAGE_SIZE <= KernelStart || Trampoline >= KernelEnd)
        << Case.Name << std::hex << ": start code at 0x" << Trampoline << " inside the kernel's [0x" << KernelStart
        << ", 0x" << KernelEnd << ")";
    const void *Fdt = reinterpret_cast<const void *>(gHandoff->X0);
    bool Reserved = false;
    for (int Index = 0; Index < fdt_num_mem_rsv(Fdt); Index++) {
      uint64_t Address = 0;
      uint64_t Size = 0;
      fdt_get_mem_rsv(Fdt, Index, &Address, &Size);
      // One single reservation has to cover the whole page; two that each cover a part would not
      // count.
      Reserved = Reserved || (Address <= Trampoline && Trampoline + EFI_PAGE_SIZE <= Address + Size);
    }
    EXPECT_TRUE(Reserved) << Case.Name << ": the tree does not reserve the start code";
  }
  gBS->InstallConfigurationTable(&gPlatformCoreTableGuid, nullptr);
}

// A firmware without a HOB list has no system-memory base (the highest address stands for it): no placement
// sum may wrap round to low memory, and the kernel still starts.
TEST_F(KestrelStarterTest, NoSystemMemoryBaseNoSumWraps) {
  Write("Image", Arm64Kernel(0x3000, 0x80000, 0x40000));
  Write("initrd", std::vector<UINT8>(0x1800, 0x11));
  Write("tree.dtb", Tree());
  gKestrelHobList = nullptr;
  EFI_STATUS Status = Boot(kDefaults, Path(u"Image"), Path(u"initrd"), Path(u"tree.dtb"), "quiet", MAX_UINT64);
  ASSERT_EQ(Status, EFI_SUCCESS) << ConsoleText();
  ASSERT_TRUE(gHandoff.has_value());
  // Even without a base the image must sit 0x80000 above a 2 MiB boundary.
  EXPECT_EQ(gHandoff->Entry & (SIZE_2MB - 1), 0x80000u);
  for (const auto &[Type, Address] : gLedger.Requests) {
    // For AllocateAnyPages the address passed in is ignored, so the recorded value means nothing.
    if (Type != AllocateAnyPages) {
      // Wrapped sums would land below this limit: MAX_UINT64 + 0x80000 becomes 0x7FFFF, and
      // MAX_UINT64 + 0x08000000 becomes 0x07FFFFFF.
      EXPECT_GE(Address, 0x08000000u) << std::hex << "a request at 0x" << Address << " wrapped round";
    }
  }
}

TEST_F(KestrelStarterTest, SpinTableWithACoreCountButNoEntriesPointsNoCoreAnywhere) {
  Write("Image", Arm64Kernel(0x3000, 0x80000, 0x20000));
  Write("tree.dtb", Tree());
  PLATFORM_CORE_TABLE Table = {};
  // CoreEntries stays null, so the count must not be trusted on its own.
  Table.CoreCount = 2;
  ASSERT_EQ(gBS->InstallConfigurationTable(&gPlatformCoreTableGuid, &Table), EFI_SUCCESS);
  STARTER_SETTINGS Settings = kDefaults;
  Settings.SpinTableEnabled = TRUE;
  gLedger.ExitFailures = 100;
  EXPECT_EQ(Boot(Settings, Path(u"Image"), nullptr, Path(u"tree.dtb")), EFI_INVALID_PARAMETER);
  std::vector<std::pair<UINT64, UINT32>> Expected = {{kSgiRegister, kSgiValue}};
  EXPECT_EQ(gMmioWrites, Expected);
  gBS->InstallConfigurationTable(&gPlatformCoreTableGuid, nullptr);
}

struct JUMP_CASE {
  const char *Name;
  std::vector<UINT8> Kernel;
  bool BlockBootAddress;     // something already owns base + 0x80000
  UINT64 EntryOffsetInBlock; // entry - its 2 MiB boundary
  // Not used when BlockBootAddress is set, since the fallback address is not fixed; those cases
  // pass 0.
  UINT64 Entry;              // where the kernel is entered when the boot address is free
};

class KestrelStarterJumpTest : public KestrelStarterTest, public ::testing::WithParamInterface<JUMP_CASE> {};

// Each case is one core start: the exit ends the core.
TEST_P(KestrelStarterJumpTest, HandsOverThePlacedKernelAndThePreparedTree) {
  const JUMP_CASE &Case = GetParam();
  Write("Image", Case.Kernel);
  std::vector<UINT8> Initrd(0x1800, 0x11);
  const UINT8 Magic[] = {0x27, 0x05, 0x19, 0x56};
  // Makes the RAM disk look like a file with a legacy header, so its first 64 bytes have to be
  // skipped.
  std::memcpy(Initrd.data(), Magic, sizeof(Magic));
  Write("initrd", Initrd);
  Write("tree.dtb", Tree());
  EFI_PHYSICAL_ADDRESS Blocker = kRamBase + 0x80000;
  if (Case.BlockBootAddress) {
    // One page is enough, because the kernel's range would begin exactly there.
    ASSERT_EQ(gLedger.Core->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Blocker), EFI_SUCCESS);
  }
  EFI_STATUS Status = Boot(kDefaults, Path(u"Image"), Path(u"initrd"), Path(u"tree.dtb"), "console=ttyAMA0");
  ASSERT_EQ(Status, EFI_SUCCESS) << ConsoleText();
  ASSERT_TRUE(gHandoff.has_value());
  const HOSTED_MACHINE_HANDOFF &Handoff = *gHandoff;
  // The first byte tells the two kinds apart: a plain test kernel starts with a cleared header, so
  // its first byte is 0.
  bool Legacy = Case.Kernel[0] == 0x27;
  EXPECT_EQ(Handoff.Entry & (SIZE_2MB - 1), Case.EntryOffsetInBlock);
  // Kernel is where the file starts and Entry where the arm64 image starts. With a legacy header
  // the image is aligned and the file begins 64 bytes lower, for example at 0x4027FFC0 for an
  // entry of 0x40280000.
  EXPECT_EQ(Handoff.Entry - Handoff.Kernel, Legacy ? 64u : 0u);
  if (Case.BlockBootAddress) {
    EXPECT_NE(Handoff.Kernel, kRamBase + 0x80000);
  } else {
    EXPECT_EQ(Handoff.Entry, Case.Entry);
  }
  EXPECT_EQ(Handoff.KernelSize, Case.Kernel.size());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(Handoff.Kernel), Case.Kernel.data(), Case.Kernel.size()), 0);
  // The whole image_size from the image start is the loader's, beyond the file.
  STARTER_KERNEL_LAYOUT Layout;
  StarterKernelLayout(Case.Kernel.data(), Case.Kernel.size(), &Layout);
  // For the plain kernel this is 0x40080000 + 0x40000 - 1 = 0x400BFFFF, far beyond the 0x3000
  // bytes of the file. A loader that reserved only the file would fail here.
  UINT64 Last = Handoff.Kernel + Layout.ReserveSize - 1;
  bool Owned = false;
  for (const auto &[Address, Entry] : gLedger.Live) {
    Owned = Owned || (Address <= Last && Last < Address + EFI_PAGES_TO_SIZE(Entry.first));
  }
  EXPECT_TRUE(Owned) << "the last byte of image_size is not reserved";

  const void *Fdt = reinterpret_cast<const void *>(Handoff.X0);
  // A tree that starts on a 2 MiB boundary and is no larger than 2 MiB cannot cross one.
  EXPECT_EQ(Handoff.X0 & (SIZE_2MB - 1), 0u);
  ASSERT_EQ(fdt_check_header(Fdt), 0);
  int Chosen = fdt_path_offset(Fdt, "/chosen");
  ASSERT_GE(Chosen, 0);
  const char *Bootargs = static_cast<const char *>(fdt_getprop(Fdt, Chosen, "bootargs", nullptr));
  ASSERT_NE(Bootargs, nullptr);
  EXPECT_STREQ(Bootargs, "console=ttyAMA0");
  EXPECT_EQ(Handoff.X1 | Handoff.X2 | Handoff.X3, 0u);
  // The legacy header of the initial RAM disk is skipped; its end is the file's end.
  auto Cell = [&](const char *Name) -> std::optional<UINT64> {
    // Device tree numbers are big-endian, so the bytes are joined from the first one down. Both
    // one-cell and two-cell values are accepted, and any other length counts as missing.
    int Length = 0;
    const UINT8 *Value = static_cast<const UINT8 *>(fdt_getprop(Fdt, Chosen, Name, &Length));
    if (Value == nullptr || (Length != 4 && Length != 8)) {
      return std::nullopt;
    }
    UINT64 Result = 0;
    for (int Index = 0; Index < Length; Index++) {
      Result = Result << 8 | Value[Index];
    }
    return Result;
  };
  std::optional<UINT64> StartCell = Cell("linux,initrd-start");
  std::optional<UINT64> EndCell = Cell("linux,initrd-end");
  ASSERT_TRUE(StartCell && EndCell);
  UINT64 InitrdStart = *StartCell;
  UINT64 InitrdEnd = *EndCell;
  // Live is keyed by the first address of an allocation, so this holds only if the file was loaded
  // at its very start and the header skipped. The end stays at file start + 0x1800: skipping the
  // header shortens the disk and does not move its end.
  ASSERT_EQ(gLedger.Live.count(InitrdStart - 64), 1u) << "initrd-start is not 64 bytes into a loaded file";
  EXPECT_EQ(InitrdEnd, InitrdStart - 64 + Initrd.size());

  ASSERT_FALSE(gMmioWrites.empty());
  EXPECT_EQ(gMmioWrites[0], std::make_pair(kSgiRegister, kSgiValue));
  std::string Summary;
  // Entry 0 is the wake-up. All writes after it must be summary characters sent to the serial port
  // address from kDefaults.
  for (UINTN Index = 1; Index < gMmioWrites.size(); Index++) {
    EXPECT_EQ(gMmioWrites[Index].first, 0xF7113000u);
    Summary += static_cast<char>(gMmioWrites[Index].second);
  }
  EXPECT_EQ(Summary, "Total Time = 0 ms\n\n");
}

// The expected entries follow from a first load at 0x40080000. With a legacy header the image
// would lie at 0x40080040, which is not 0x80000 above a boundary, so it moves to 0x40200000 +
// 0x80000. With text_offset 0 it moves to 0x40200000. The case names become part of the test
// names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Kernels, KestrelStarterJumpTest,
    ::testing::Values(
        JUMP_CASE{"BootAddress", Arm64Kernel(0x3000, 0x80000, 0x40000), false, 0x80000, kRamBase + 0x80000},
        // The Image after the 64-byte header is what must sit text_offset above the boundary.
        JUMP_CASE{"LegacyHeader", Arm64Kernel(0x3000, 0x80000, 0x40000, true), false, 0x80000,
                  kRamBase + SIZE_2MB + 0x80000},
        JUMP_CASE{"LegacyHeaderTextOffsetZero", Arm64Kernel(0x3000, 0, 0x40000, true), false, 0,
                  kRamBase + SIZE_2MB},
        JUMP_CASE{"BootAddressTaken", Arm64Kernel(0x3000, 0x80000, 0x40000), true, 0x80000, 0},
        JUMP_CASE{"LegacyHeaderBootAddressTaken", Arm64Kernel(0x3000, 0x80000, 0x40000, true), true, 0x80000, 0},
        JUMP_CASE{"TextOffsetZero", Arm64Kernel(0x3000, 0, 0x40000), false, 0, kRamBase + SIZE_2MB}),
    [](const ::testing::TestParamInfo<JUMP_CASE> &Info) { return std::string(Info.param.Name); });

} // namespace
