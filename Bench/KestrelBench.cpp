// The loader's device-tree preparation and its system-memory region list, on the hosted core.
//
// The tree is the size and shape of what QEMU's virt machine hands over (four cores with PSCI, interrupt
// controller, timer, UART, RTC, GPIO, flash, fw-cfg, PCIe and 32 virtio-mmio transports); preparing it sets the
// command line and the initial RAM disk, adds a memory node when the tree has none, one reservation per runtime
// or reserved range of the core's memory map, and walks the cores of the platform's table.
#include "BenchHostedCore.h"

#include "KestrelFdt.h"
#include "KestrelHelper.h"
#include "KestrelTestHobs.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Guid/PlatformCoreTable.h>

#include <libfdt.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr UINT64 kRamBase = 0x40000000;
constexpr const char kCommandLine[] = "console=ttyAMA0 earlycon root=/dev/vda2 rw rootwait loglevel=7";
constexpr UINTN kCores = 4;

UINT64 BootCoreMpidr() { return 0; }

// Boot services that forward to the core's and note the largest page allocation, so that the benchmark can give
// back the prepared copy's pages (the copy itself starts at the alignment inside them).
struct PAGE_NOTE {
  EFI_BOOT_SERVICES *Core = nullptr;
  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Pages = 0;
};
PAGE_NOTE gPageNote;

EFI_STATUS EFIAPI NotingAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                      EFI_PHYSICAL_ADDRESS *Memory) {
  EFI_STATUS Status = gPageNote.Core->AllocatePages(Type, MemoryType, Pages, Memory);
  if (!EFI_ERROR(Status) && Pages > gPageNote.Pages) {
    gPageNote.Address = *Memory;
    gPageNote.Pages = Pages;
  }
  return Status;
}

// Builders tolerate nothing: any libfdt error leaves the tree empty, and the benchmark refuses to run.
struct TREE_BUILDER {
  std::vector<UINT8> Blob = std::vector<UINT8>(0x10000);
  int Err = 0;

  void *Fdt() { return Blob.data(); }
  void Check(int Result) {
    if (Result < 0 && Err == 0) {
      Err = Result;
    }
  }
  int Node(int Parent, const char *Name) {
    int Offset = fdt_add_subnode(Fdt(), Parent, Name);
    Check(Offset);
    return Offset;
  }
  void Text(int Node, const char *Name, const char *Value) { Check(fdt_setprop_string(Fdt(), Node, Name, Value)); }
  void Cell(int Node, const char *Name, UINT32 Value) { Check(fdt_setprop_u32(Fdt(), Node, Name, Value)); }
  void Reg(int Node, UINT64 Address, UINT64 Size) {
    fdt64_t Cells[2] = {cpu_to_fdt64(Address), cpu_to_fdt64(Size)};
    Check(fdt_setprop(Fdt(), Node, "reg", Cells, sizeof(Cells)));
  }
  void Device(int Root, const char *Name, const char *Compatible, UINT64 Address, UINT64 Size, UINT32 Irq) {
    int Dev = Node(Root, Name);
    Text(Dev, "compatible", Compatible);
    Reg(Dev, Address, Size);
    fdt32_t Interrupt[3] = {cpu_to_fdt32(0), cpu_to_fdt32(Irq), cpu_to_fdt32(4)};
    Check(fdt_setprop(Fdt(), Dev, "interrupts", Interrupt, sizeof(Interrupt)));
  }
};

std::vector<UINT8> QemuVirtTree(bool WithMemoryNode) {
  TREE_BUILDER Tree;
  Tree.Check(fdt_create_empty_tree(Tree.Fdt(), static_cast<int>(Tree.Blob.size())));
  const int Root = 0;
  Tree.Text(Root, "compatible", "linux,dummy-virt");
  Tree.Cell(Root, "#address-cells", 2);
  Tree.Cell(Root, "#size-cells", 2);
  Tree.Cell(Root, "interrupt-parent", 0x8002);
  Tree.Text(Root, "model", "linux,dummy-virt");

  int Psci = Tree.Node(Root, "psci");
  Tree.Text(Psci, "compatible", "arm,psci-1.0");
  Tree.Text(Psci, "method", "hvc");

  if (WithMemoryNode) {
    int Memory = Tree.Node(Root, "memory@40000000");
    Tree.Text(Memory, "device_type", "memory");
    Tree.Reg(Memory, kRamBase, 64 * SIZE_1MB);
  }

  int Cpus = Tree.Node(Root, "cpus");
  Tree.Cell(Cpus, "#address-cells", 1);
  Tree.Cell(Cpus, "#size-cells", 0);
  for (UINTN Core = 0; Core < kCores; Core++) {
    char Name[16];
    std::snprintf(Name, sizeof(Name), "cpu@%zx", static_cast<size_t>(Core));
    int Cpu = Tree.Node(Cpus, Name);
    Tree.Text(Cpu, "device_type", "cpu");
    Tree.Text(Cpu, "compatible", "arm,cortex-a57");
    Tree.Cell(Cpu, "reg", static_cast<UINT32>(Core));
    Tree.Text(Cpu, "enable-method", "psci");
  }

  int Timer = Tree.Node(Root, "timer");
  Tree.Text(Timer, "compatible", "arm,armv8-timer");
  Tree.Check(fdt_setprop_empty(Tree.Fdt(), Timer, "always-on"));

  int Intc = Tree.Node(Root, "intc@8000000");
  Tree.Text(Intc, "compatible", "arm,cortex-a15-gic");
  Tree.Cell(Intc, "#interrupt-cells", 3);
  Tree.Cell(Intc, "phandle", 0x8002);
  Tree.Check(fdt_setprop_empty(Tree.Fdt(), Intc, "interrupt-controller"));
  Tree.Reg(Intc, 0x08000000, 0x10000);

  int Flash = Tree.Node(Root, "flash@0");
  Tree.Text(Flash, "compatible", "cfi-flash");
  Tree.Reg(Flash, 0, 0x8000000);
  Tree.Cell(Flash, "bank-width", 4);

  Tree.Device(Root, "pl011@9000000", "arm,pl011", 0x09000000, 0x1000, 1);
  Tree.Device(Root, "pl031@9010000", "arm,pl031", 0x09010000, 0x1000, 2);
  Tree.Device(Root, "pl061@9030000", "arm,pl061", 0x09030000, 0x1000, 7);
  Tree.Device(Root, "fw-cfg@9020000", "qemu,fw-cfg-mmio", 0x09020000, 0x18, 0);
  for (UINT32 Index = 0; Index < 32; Index++) {
    char Name[32];
    const UINT64 Address = 0x0A000000 + Index * 0x200;
    std::snprintf(Name, sizeof(Name), "virtio_mmio@%llx", static_cast<unsigned long long>(Address));
    Tree.Device(Root, Name, "virtio,mmio", Address, 0x200, 0x10 + Index);
  }
  int Pcie = Tree.Node(Root, "pcie@10000000");
  Tree.Text(Pcie, "compatible", "pci-host-ecam-generic");
  Tree.Text(Pcie, "device_type", "pci");
  Tree.Reg(Pcie, 0x4010000000, 0x10000000);
  Tree.Cell(Pcie, "#address-cells", 3);
  Tree.Cell(Pcie, "#size-cells", 2);

  int Chosen = Tree.Node(Root, "chosen");
  Tree.Text(Chosen, "stdout-path", "/pl011@9000000");

  Tree.Check(fdt_pack(Tree.Fdt()));
  if (Tree.Err != 0) {
    return {};
  }
  Tree.Blob.resize(fdt_totalsize(Tree.Fdt()));
  return Tree.Blob;
}

// Arg 1: the tree has its memory node (as QEMU gives it); 0: the loader adds it from the HOB list.
void BM_KestrelPrepareFdt(benchmark::State &State) {
  Bench::HostedCore Core(State);
  if (!Core.Ok()) {
    return;
  }
  const std::vector<UINT8> Tree = QemuVirtTree(State.range(0) != 0);
  std::vector<UINT64> Hobs = KestrelTest::SystemMemoryHobList({{kRamBase, 64 * SIZE_1MB}});
  gKestrelHobList = Hobs.data();

  // Ranges the kernel must keep off, as the core's map will show them.
  const EFI_MEMORY_TYPE Kept[] = {EfiRuntimeServicesCode, EfiRuntimeServicesData, EfiRuntimeServicesData,
                                  EfiReservedMemoryType, EfiACPIReclaimMemory, EfiACPIMemoryNVS};
  for (EFI_MEMORY_TYPE Type : Kept) {
    EFI_PHYSICAL_ADDRESS Address = 0;
    if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, Type, 4, &Address))) {
      State.SkipWithError("no pages");
    }
  }
  std::vector<PLATFORM_CORE_ENTRY> Entries(kCores);
  for (UINTN Index = 0; Index < kCores; Index++) {
    Entries[Index].CoreId = static_cast<UINT32>(Index);
  }
  PLATFORM_CORE_TABLE CoreTable = {};
  CoreTable.CoreCount = kCores;
  CoreTable.CoreEntries = Entries.data();
  if (Tree.empty() || EFI_ERROR(gBS->InstallConfigurationTable(&gPlatformCoreTableGuid, &CoreTable))) {
    State.SkipWithError("no tree or core table");
  }
  const KESTREL_FDT_SETTINGS Settings = {FdtAlignment, FdtLoadWindow, FdtExtraRoom, SpinTableEnabled, BootCoreMpidr};
  const UINTN SourcePages = EFI_SIZE_TO_PAGES(Tree.size());

  EFI_BOOT_SERVICES Noting = *gBS;
  Noting.AllocatePages = NotingAllocatePages;
  gPageNote = {gBS, 0, 0};
  gBS = &Noting;

  UINTN PreparedSize = 0;
  for (auto _ : State) {
    if (State.error_occurred()) {
      break;
    }
    // The tree as the file load leaves it: in pages of its own, which the preparation gives back.
    EFI_PHYSICAL_ADDRESS Source = 0;
    if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, SourcePages, &Source))) {
      State.SkipWithError("no pages for the tree");
      break;
    }
    std::memcpy(reinterpret_cast<void *>(Source), Tree.data(), Tree.size());
    EFI_PHYSICAL_ADDRESS Address = Source;
    UINTN Size = Tree.size();
    gPageNote.Pages = 0;
    EFI_STATUS Status =
        KestrelPrepareFdtWithSettings(&Settings, kRamBase, kCommandLine, 0x48000000, 8 * SIZE_1MB, &Address, &Size);
    if (EFI_ERROR(Status) || Address == Source) {
      gBS->FreePages(Source, SourcePages);
      State.SkipWithError("the tree was not prepared");
      break;
    }
    PreparedSize = Size;
    if (Address < gPageNote.Address || Address >= gPageNote.Address + EFI_PAGES_TO_SIZE(gPageNote.Pages)) {
      State.SkipWithError("the prepared copy is not in the pages noted");
      break;
    }
    gBS->FreePages(gPageNote.Address, gPageNote.Pages);
  }
  gBS = gPageNote.Core;
  gBS->InstallConfigurationTable(&gPlatformCoreTableGuid, nullptr);
  gKestrelHobList = nullptr;
  State.counters["tree bytes"] = static_cast<double>(Tree.size());
  State.counters["prepared bytes"] = static_cast<double>(PreparedSize);
}
BENCHMARK(BM_KestrelPrepareFdt)->Arg(1)->Arg(0)->Apply(Bench::Repeated);

// A memory map of Arg system-memory HOBs of 2 MiB in a scrambled order, every eighth range left out (a hole the
// firmware keeps) and a device or reserved range between them, as a platform with a fragmented map reports it.
std::vector<UINT64> FragmentedMap(UINTN Pieces) {
  std::vector<UINTN> Order(Pieces);
  for (UINTN Index = 0; Index < Pieces; Index++) {
    Order[Index] = (Index * 37 + 11) % Pieces; // a permutation while 37 does not divide Pieces
  }
  std::vector<KestrelTest::HOB_SPEC> Hobs;
  for (UINTN Index : Order) {
    const UINT64 Start = kRamBase + Index * SIZE_2MB;
    if (Index % 8 == 7) {
      Hobs.push_back({EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, EFI_RESOURCE_MEMORY_RESERVED, Start, SIZE_2MB});
      continue;
    }
    Hobs.push_back({EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, EFI_RESOURCE_SYSTEM_MEMORY, Start, SIZE_2MB});
    if (Index % 4 == 0) {
      Hobs.push_back({EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, EFI_RESOURCE_MEMORY_MAPPED_IO, 0x08000000 + Index * 0x1000,
                      0x1000});
    }
  }
  return KestrelTest::MakeHobList(Hobs);
}

void BM_KestrelCollectMemoryRegions(benchmark::State &State) {
  Bench::HostedCore Core(State);
  if (!Core.Ok()) {
    return;
  }
  const UINTN Pieces = static_cast<UINTN>(State.range(0));
  std::vector<UINT64> Hobs = FragmentedMap(Pieces);
  gKestrelHobList = Hobs.data();
  UINTN Regions = 0;
  for (auto _ : State) {
    LIST_ENTRY List;
    if (EFI_ERROR(KestrelCollectMemoryRegions(&List))) {
      KestrelFreeMemoryRegions(&List);
      State.SkipWithError("no regions");
      break;
    }
    Regions = 0;
    for (LIST_ENTRY *Link = List.ForwardLink; Link != &List; Link = Link->ForwardLink) {
      Regions++;
    }
    KestrelFreeMemoryRegions(&List);
  }
  gKestrelHobList = nullptr;
  // Each run of seven ranges between two holes ends up as one region.
  if (!State.error_occurred() && Regions != (Pieces + 7) / 8) {
    State.SkipWithError("the ranges did not merge as expected");
  }
  State.counters["HOBs"] = static_cast<double>(Pieces);
  State.counters["regions"] = static_cast<double>(Regions);
}
BENCHMARK(BM_KestrelCollectMemoryRegions)->Arg(16)->Arg(64)->Arg(512)->Apply(Bench::Repeated);

} // namespace

BENCHMARK_MAIN();
