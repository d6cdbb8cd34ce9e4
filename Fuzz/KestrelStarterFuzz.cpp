// The loader's kernel start over arbitrary files: the kernel image (its optional legacy header, then the arm64
// header's text offset and image size) placed where the boot protocol wants it, in the allocation it was loaded
// into or in a larger one it is copied to; the initial RAM disk with its optional legacy header taken off; the
// tree from a file or from the firmware's table, prepared and handed over. The hosted machine stands in for the
// processor: the jump comes back to the harness. A start that reaches the jump must have put the kernel's bytes
// TextOffset above a 2 MiB boundary with its whole reserve in pages the loader holds, handed a valid tree that
// points at exactly the RAM disk's bytes, and kept kernel, RAM disk and tree apart (the firmware's own tree, when
// no copy of it could be made, stays where the firmware keeps it); a start that fails must have given back every
// page it took.
//
// Input: one byte of switches (bit 0: an initial RAM disk, bit 1: the tree from a file, else the firmware's, bit
// 2: the spin-table start, bit 3: the boot-time summary), a command-line length and the command line, then the
// kernel (2-byte LE length, bytes), the RAM disk (the same), and the rest is the tree file.
#include "FuzzCore.h"
#include "FuzzPages.h"

#include "KestrelFdt.h"
#include "KestrelHelper.h"
#include "KestrelTestHobs.h"
#include "LinuxStarter.h"
#include "StorageVolume.h"

#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Uefi/Guid/Fdt.h>
#include <Uefi/Protocol/HostedMachine.h>

extern "C" {
#include <libfdt.h>
}

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n[console] %s\n", What, HostedConsoleUtf8().c_str());
  std::abort();
}

// The boot volume's three files.
std::map<std::u16string, std::vector<UINT8>> gFiles;

EFI_STATUS EFIAPI FileGetInfo(STORAGE_BACKING *, const CHAR16 *Path, STORAGE_NODE_INFO *Info) {
  *Info = {};
  if (Path[0] == 0) {
    Info->Directory = TRUE;
    return EFI_SUCCESS;
  }
  auto It = gFiles.find(Path);
  if (It == gFiles.end()) {
    return EFI_NOT_FOUND;
  }
  Info->Size = It->second.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileRead(STORAGE_BACKING *, const CHAR16 *Path, UINT64 Offset, VOID *Buffer, UINTN *Size) {
  auto It = gFiles.find(Path);
  if (It == gFiles.end()) {
    return EFI_NOT_FOUND;
  }
  UINTN Left = Offset >= It->second.size() ? 0 : static_cast<UINTN>(It->second.size() - Offset);
  *Size = *Size < Left ? *Size : Left;
  if (*Size != 0) {
    std::memcpy(Buffer, It->second.data() + Offset, *Size);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileReadDirectory(STORAGE_BACKING *, const CHAR16 *, UINTN, CHAR16 *, UINTN *) {
  return EFI_NOT_FOUND;
}

STORAGE_BACKING gBacking = {FileGetInfo, FileRead, FileReadDirectory, u"BOOT"};
EFI_HANDLE gVolume = nullptr;
EFI_DEVICE_PATH_PROTOCOL *gKernelPath = nullptr;
EFI_DEVICE_PATH_PROTOCOL *gInitrdPath = nullptr;
EFI_DEVICE_PATH_PROTOCOL *gTreePath = nullptr;

// The machine: MMIO is dropped, the jump comes back here.
std::optional<HOSTED_MACHINE_HANDOFF> gHandoff;
std::jmp_buf gJumpBack;
VOID EFIAPI MachineWrite(HOSTED_MACHINE_PROTOCOL *, UINT64, UINT32) {}
UINT32 EFIAPI MachineRead(HOSTED_MACHINE_PROTOCOL *, UINT64) { return 0; }
VOID EFIAPI MachineStart(HOSTED_MACHINE_PROTOCOL *, CONST HOSTED_MACHINE_HANDOFF *Handoff) {
  gHandoff = *Handoff;
  std::longjmp(gJumpBack, 1);
}
HOSTED_MACHINE_PROTOCOL gMachine = {HOSTED_MACHINE_PROTOCOL_REVISION, 1000, MachineWrite, MachineRead, MachineStart};

// The exit is checked as the core checks it (the key must be the current one) but not carried out.
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN MapKey) {
  std::vector<UINT8> Map(64 * 1024);
  UINTN Size = Map.size(), Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  if (EFI_ERROR(FuzzPages::Ledger().Core->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()),
                                                       &Key, &DescriptorSize, &Version))) {
    Fail("no memory map");
  }
  return Key == MapKey ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

std::vector<UINT64> gHobs;
std::vector<UINT8> gFirmwareTree;

bool Held(UINT64 Start, UINT64 Length) {
  for (UINT64 At = Start & ~UINT64{EFI_PAGE_MASK}; At < Start + Length; At += EFI_PAGE_SIZE) {
    EFI_PHYSICAL_ADDRESS Base = 0;
    UINTN Pages = 0;
    if (!FuzzPages::Holding(At, &Base, &Pages)) {
      return false;
    }
  }
  return true;
}

bool Overlap(UINT64 A, UINT64 ALength, UINT64 B, UINT64 BLength) {
  return ALength != 0 && BLength != 0 && A < B + BLength && B < A + ALength;
}

UINT64 Be64(const void *Bytes) {
  const UINT8 *P = static_cast<const UINT8 *>(Bytes);
  UINT64 Value = 0;
  for (int Index = 0; Index < 8; Index++) {
    Value = (Value << 8) | P[Index];
  }
  return Value;
}

void CheckHandoff(const HOSTED_MACHINE_HANDOFF &Handoff, bool Initrd) {
  const std::vector<UINT8> &Kernel = gFiles[u"Image"];
  STARTER_KERNEL_LAYOUT Layout;
  StarterKernelLayout(Kernel.data(), Kernel.size(), &Layout);
  if (Handoff.KernelSize != Kernel.size() || Handoff.Entry != Handoff.Kernel + Layout.HeaderSize ||
      Handoff.Entry < Layout.TextOffset ||
      ((Handoff.Entry - Layout.TextOffset) & (STARTER_KERNEL_ALIGNMENT - 1)) != 0) {
    Fail("a kernel entry the boot protocol does not allow");
  }
  if (std::memcmp(reinterpret_cast<const VOID *>(Handoff.Kernel), Kernel.data(), Kernel.size()) != 0) {
    Fail("the kernel's bytes are not where it starts");
  }
  if (!Held(Handoff.Kernel, Layout.ReserveSize)) {
    Fail("the kernel's reserve is not in pages the loader holds");
  }
  const VOID *Tree = reinterpret_cast<const VOID *>(Handoff.X0);
  // The firmware's own tree is handed over where it is when no copy could be made for the edits.
  const bool FirmwareTree = Tree == gFirmwareTree.data();
  if (Handoff.X0 == 0 || fdt_check_header(Tree) != 0 || (!FirmwareTree && !Held(Handoff.X0, fdt_totalsize(Tree)))) {
    Fail("no valid tree handed over in pages the loader holds");
  }
  if (Overlap(Handoff.Kernel, Layout.ReserveSize, Handoff.X0, fdt_totalsize(Tree))) {
    Fail("the tree lies in the kernel's reserve");
  }
  if (!Initrd) {
    return;
  }
  int Chosen = fdt_path_offset(Tree, "/chosen");
  int StartLength = 0, EndLength = 0;
  const VOID *Start = Chosen < 0 ? nullptr : fdt_getprop(Tree, Chosen, "linux,initrd-start", &StartLength);
  const VOID *End = Chosen < 0 ? nullptr : fdt_getprop(Tree, Chosen, "linux,initrd-end", &EndLength);
  if (Start == nullptr || End == nullptr) {
    return; // a tree without room for the properties boots without the RAM disk, as the loader reports
  }
  if (StartLength != 8 || EndLength != 8) {
    Fail("RAM-disk properties of the wrong size");
  }
  UINT64 First = Be64(Start), Last = Be64(End);
  const std::vector<UINT8> &Disk = gFiles[u"initrd"];
  const size_t Header = StarterHasLegacyHeader(Disk.data(), Disk.size()) ? STARTER_LEGACY_HEADER_SIZE : 0;
  if (Last < First || Last - First != Disk.size() - Header ||
      std::memcmp(reinterpret_cast<const VOID *>(First), Disk.data() + Header, Disk.size() - Header) != 0) {
    Fail("the tree does not point at exactly the RAM disk's bytes");
  }
  if (!Held(First, Last - First) || Overlap(First, Last - First, Handoff.Kernel, Layout.ReserveSize) ||
      Overlap(First, Last - First, Handoff.X0, fdt_totalsize(Tree))) {
    Fail("the RAM disk is not in pages of its own");
  }
}

void Run(const uint8_t *Data, size_t Size) {
  FuzzCore::READER In{Data, Size};
  const UINT8 Switches = In.Byte();
  size_t CommandLength = In.Byte();
  const UINT8 *Command = In.Take(CommandLength);
  std::string CommandLine(reinterpret_cast<const char *>(Command), CommandLength);
  CommandLine = CommandLine.c_str();
  size_t KernelLength = In.U16();
  const UINT8 *Kernel = In.Take(KernelLength);
  size_t DiskLength = In.U16();
  const UINT8 *Disk = In.Take(DiskLength);
  size_t TreeLength = In.Left();
  const UINT8 *TreeFile = In.Take(TreeLength);
  gFiles.clear();
  gFiles[u"Image"].assign(Kernel, Kernel + KernelLength);
  gFiles[u"initrd"].assign(Disk, Disk + DiskLength);
  gFiles[u"board.dtb"].assign(TreeFile, TreeFile + TreeLength);

  const bool Initrd = (Switches & 0x01) != 0;
  const STARTER_SETTINGS Settings = {(Switches & 0x04) != 0, 0x08000000, 0, (Switches & 0x08) != 0, 0x09000000};
  gHandoff.reset();
  EFI_STATUS Status = EFI_SUCCESS;
  if (setjmp(gJumpBack) == 0) {
    Status = StarterBootWithFdtWithSettings(&Settings, HOSTED_RAM_BASE, gKernelPath, Initrd ? gInitrdPath : nullptr,
                                            (Switches & 0x02) != 0 ? gTreePath : nullptr,
                                            CommandLine.empty() ? nullptr : CommandLine.c_str());
  }
  if (gHandoff.has_value()) {
    CheckHandoff(*gHandoff, Initrd);
  } else {
    if (!EFI_ERROR(Status)) {
      Fail("the start returned without an error");
    }
    if (!FuzzPages::Ledger().Live.empty()) {
      Fail("a failed start kept pages");
    }
  }
  // What the kernel would have owned goes back.
  while (!FuzzPages::Ledger().Live.empty()) {
    auto It = FuzzPages::Ledger().Live.begin();
    gBS->FreePages(It->first, It->second);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  if (EFI_ERROR(StorageAddVolume(&gBacking, &gVolume))) {
    Fail("no boot volume");
  }
  gKernelPath = FileDevicePath(gVolume, u"Image");
  gInitrdPath = FileDevicePath(gVolume, u"initrd");
  gTreePath = FileDevicePath(gVolume, u"board.dtb");
  EFI_HANDLE Machine = nullptr;
  if (gKernelPath == nullptr || gInitrdPath == nullptr || gTreePath == nullptr ||
      EFI_ERROR(
          gBS->InstallProtocolInterface(&Machine, &gHostedMachineProtocolGuid, EFI_NATIVE_INTERFACE, &gMachine))) {
    Fail("no machine");
  }
  // The firmware's own tree, as a board publishes it.
  gFirmwareTree.assign(4096, 0);
  if (fdt_create_empty_tree(gFirmwareTree.data(), static_cast<int>(gFirmwareTree.size())) != 0 ||
      fdt_add_subnode(gFirmwareTree.data(), 0, "chosen") < 0 ||
      EFI_ERROR(gBS->InstallConfigurationTable(&gFdtTableGuid, gFirmwareTree.data()))) {
    Fail("no firmware tree");
  }
  gHobs = KestrelTest::SystemMemoryHobList({{HOSTED_RAM_BASE, HostedCurrentOptions().RamSize}});
  gKestrelHobList = gHobs.data();
  FuzzPages::Install();
  FuzzPages::Ledger().Services.ExitBootServices = ExitBootServices;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > 96 * 1024) {
    return 0;
  }
  FuzzCore::RunBalanced(Run, Data, Size, "the kernel start");
  return 0;
}
