// The hosted machine a kernel start talks to, and the hand-off it writes when the loader jumps.
#include "HostedMachine.h"

#include "HostedBoard.h"

#include <Library/UefiBootServicesTableLib.h>

#include <libfdt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Keeps one process-wide machine record and publishes its function table as a UEFI protocol, so
// that a loader's MMIO writes and final jump end up here. Writes collect in a list; the jump goes
// to a hook, or prints the hand-off lines, or dumps the registers, the memory they point at and
// the write list into a directory. Installing sets the directory and empties the list. A hook must
// be set after installing, because both installing and removing clear it. RAM addresses serve
// directly as host pointers, so each range passes InRam before its bytes are read.
struct HOSTED_MACHINE_STATE {
  HOSTED_MACHINE_PROTOCOL Protocol = {};
  EFI_HANDLE Handle = nullptr;
  std::string Directory;
  std::vector<std::pair<UINT64, UINT32>> Writes;
  HOSTED_MACHINE_JUMP_HOOK Hook = nullptr;
};

HOSTED_MACHINE_STATE &Machine() {
  // The record keeps one address for the life of the program, which the installed protocol
  // interface relies on: it points into this object.
  static HOSTED_MACHINE_STATE TheMachine;
  return TheMachine;
}

VOID EFIAPI MachineMmioWrite32(IN HOSTED_MACHINE_PROTOCOL *This, IN UINT64 Address, IN UINT32 Value) {
  Machine().Writes.emplace_back(Address, Value);
}

UINT32 EFIAPI MachineMmioRead32(IN HOSTED_MACHINE_PROTOCOL *This, IN UINT64 Address) { return 0; }

std::string Hex(UINT64 Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// TRUE when the Size bytes at Address lie in the emulated RAM.
BOOLEAN InRam(UINT64 Address, UINT64 Size) {
  UINT64 RamSize = HostedCurrentOptions().RamSize;
  // The order of the tests keeps the unsigned subtractions from wrapping. With RamSize 0x20000000
  // and Size 0x1000, the highest accepted offset from HOSTED_RAM_BASE is 0x1FFFF000; a Size above
  // RamSize is refused before RamSize - Size is formed.
  return Address >= HOSTED_RAM_BASE && Size <= RamSize && Address - HOSTED_RAM_BASE <= RamSize - Size;
}

std::vector<UINT8> RamBytes(UINT64 Address, UINT64 Size) {
  // Address is used as a host pointer unchanged, so the caller must have checked the range with
  // InRam.
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Address));
  return std::vector<UINT8>(Bytes, Bytes + Size);
}

UINT32 Be32(const UINT8 *Bytes) {
  // Device-tree headers are big-endian: the bytes 00 00 12 34 give 0x1234 on any host.
  return static_cast<UINT32>(Bytes[0]) << 24 | static_cast<UINT32>(Bytes[1]) << 16 |
         static_cast<UINT32>(Bytes[2]) << 8 | Bytes[3];
}

VOID Complain(const std::string &Message) { std::fprintf(stderr, "uefi-host: --handoff: %s\n", Message.c_str()); }

// The tree at x0 as far as its header says, when it starts with the device-tree magic; FALSE when x0 names memory
// outside RAM.
BOOLEAN TreeAt(UINT64 Address, std::vector<UINT8> *Tree) {
  Tree->clear();
  // No tree is not a failure: the result is TRUE with Tree empty, which also makes the caller skip
  // the initrd.
  if (Address == 0) {
    return TRUE;
  }
  // The whole header has to lie in RAM before the magic and totalsize can be read from it.
  if (!InRam(Address, sizeof(fdt_header))) {
    Complain("the tree at x0=" + Hex(Address) + " lies outside RAM; fdt.dtb not written");
    return FALSE;
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Address));
  if (Be32(Bytes) != FDT_MAGIC) {
    return TRUE;
  }
  UINT32 Size = Be32(Bytes + offsetof(fdt_header, totalsize));
  // totalsize comes from the loader's memory, so it is checked again as a range before that many
  // bytes are copied.
  if (Size < sizeof(fdt_header) || !InRam(Address, Size)) {
    Complain("the tree at x0=" + Hex(Address) + " of " + std::to_string(Size) +
             " bytes does not fit in RAM; fdt.dtb not written");
    return FALSE;
  }
  *Tree = RamBytes(Address, Size);
  return TRUE;
}

// A property of /chosen that holds one address in 32- or 64-bit cells.
BOOLEAN ChosenAddress(const std::vector<UINT8> &Tree, const char *Name, UINT64 *Address) {
  int Chosen = fdt_path_offset(Tree.data(), "/chosen");
  if (Chosen < 0) {
    return FALSE;
  }
  int Length = 0;
  const VOID *Value = fdt_getprop(Tree.data(), Chosen, Name, &Length);
  if (Value == nullptr) {
    return FALSE;
  }
  // The property's length picks the width: 4 bytes are one 32-bit value, 8 bytes one 64-bit value,
  // so 00 00 00 00 48 00 00 00 gives 0x48000000. The value is copied out because properties are
  // only 4-byte aligned in the tree.
  if (Length == sizeof(fdt32_t)) {
    fdt32_t Cell;
    std::memcpy(&Cell, Value, sizeof(Cell));
    *Address = fdt32_to_cpu(Cell);
    return TRUE;
  }
  if (Length == sizeof(fdt64_t)) {
    fdt64_t Cells;
    std::memcpy(&Cells, Value, sizeof(Cells));
    *Address = fdt64_to_cpu(Cells);
    return TRUE;
  }
  Complain(std::string("/chosen/") + Name + " has " + std::to_string(Length) + " bytes; initrd.bin not written");
  return FALSE;
}

// Writes Bytes to Path; with no bytes to write (Write FALSE) an older file of that name goes, so that none is
// mistaken for this jump's.
BOOLEAN WriteFile(const std::string &Path, BOOLEAN Write, const std::vector<UINT8> &Bytes) {
  if (!Write) {
    // With an error_code a failed removal does not throw, and it does not count as a failed write.
    std::error_code Ignored;
    std::filesystem::remove(Path, Ignored);
    return TRUE;
  }
  std::ofstream File(Path, std::ios::binary | std::ios::trunc);
  File.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  // Closing flushes the buffer, so a full disk shows in the stream state only from here on. A
  // failed open leaves the stream failed as well.
  File.close();
  return static_cast<bool>(File);
}

VOID EFIAPI MachineStartKernel(IN HOSTED_MACHINE_PROTOCOL *This, IN CONST HOSTED_MACHINE_HANDOFF *Handoff) {
  HOSTED_MACHINE_STATE &State = Machine();
  // A hook replaces the whole default path, the exit included: when it returns, control goes back
  // to the image that asked for the jump.
  if (State.Hook != nullptr) {
    State.Hook(Handoff);
    return;
  }
  int ExitCode = 0;
  if (State.Directory.empty()) {
    for (const std::string &Line : HostedMachineHandoffLines(*Handoff)) {
      std::printf("%s\n", Line.c_str());
    }
  } else if (!HostedMachineWriteHandoff(State.Directory, *Handoff)) {
    std::fprintf(stderr, "uefi-host: --handoff %s: cannot be written\n", State.Directory.c_str());
    ExitCode = 1;
  }
  // _Exit does not flush stdio buffers, so the printed lines would be lost without this.
  std::fflush(stdout);
  std::fflush(stderr);
  // The kernel owns the machine now: nothing of the firmware is taken down.
  std::_Exit(ExitCode);
}

} // namespace

BOOLEAN HostedMachineWriteHandoff(const std::string &Directory, const HOSTED_MACHINE_HANDOFF &Handoff) {
  std::ofstream Text(Directory + "/handoff.txt", std::ios::trunc);
  for (const std::string &Line : HostedMachineHandoffLines(Handoff)) {
    Text << Line << "\n";
  }
  Text.close();
  BOOLEAN Written = static_cast<bool>(Text);

  std::vector<UINT8> Tree;
  BOOLEAN TreeFound = TreeAt(Handoff.X0, &Tree);
  // &= instead of && lets the remaining files be attempted after one has failed.
  Written &= WriteFile(Directory + "/fdt.dtb", TreeFound, Tree);

  BOOLEAN KernelFound = InRam(Handoff.Kernel, Handoff.KernelSize);
  if (!KernelFound) {
    Complain("kernel=" + Hex(Handoff.Kernel) + " kernel_size=" + std::to_string(Handoff.KernelSize) +
             " lies outside RAM; kernel.bin not written");
  }
  Written &= WriteFile(Directory + "/kernel.bin", KernelFound,
                       KernelFound ? RamBytes(Handoff.Kernel, Handoff.KernelSize) : std::vector<UINT8>());

  UINT64 Start = 0;
  UINT64 End = 0;
  // TreeAt has looked at magic and size only, so libfdt checks the header before ChosenAddress
  // walks the tree.
  BOOLEAN InitrdFound = !Tree.empty() && fdt_check_header(Tree.data()) == 0 &&
                        ChosenAddress(Tree, "linux,initrd-start", &Start) &&
                        ChosenAddress(Tree, "linux,initrd-end", &End);
  // End is exclusive, and End < Start is tested first because End - Start would wrap: 0x48000000
  // to 0x48001000 is 0x1000 bytes.
  if (InitrdFound && (End < Start || !InRam(Start, End - Start))) {
    Complain("linux,initrd-start=" + Hex(Start) + " linux,initrd-end=" + Hex(End) +
             " lie outside RAM; initrd.bin not written");
    InitrdFound = FALSE;
  }
  Written &= WriteFile(Directory + "/initrd.bin", InitrdFound,
                       InitrdFound ? RamBytes(Start, End - Start) : std::vector<UINT8>());

  std::ofstream Mmio(Directory + "/mmio.txt", std::ios::trunc);
  for (const auto &[Address, Value] : Machine().Writes) {
    Mmio << Hex(Address) << "=" << Hex(Value) << "\n";
  }
  Mmio.close();
  return Written && static_cast<bool>(Mmio);
}

EFI_STATUS HostedMachineInstall(const std::string &HandoffDirectory) {
  // The protocol structure is reused, so an earlier installation has to leave its handle before
  // the fields are rewritten.
  HostedMachineRemove();
  HOSTED_MACHINE_STATE &State = Machine();
  State.Protocol = {HOSTED_MACHINE_PROTOCOL_REVISION, HOSTED_MACHINE_COUNTER_FREQUENCY, MachineMmioWrite32,
                    MachineMmioRead32, MachineStartKernel};
  State.Directory = HandoffDirectory;
  State.Writes.clear();
  // A null handle makes InstallProtocolInterface create a new one.
  State.Handle = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&State.Handle, &gHostedMachineProtocolGuid, EFI_NATIVE_INTERFACE,
                                                    &State.Protocol);
  if (EFI_ERROR(Status)) {
    State.Handle = nullptr;
  }
  return Status;
}

VOID HostedMachineRemove() {
  HOSTED_MACHINE_STATE &State = Machine();
  // A non-null Handle marks an installed protocol, so a second call only clears the hook. The
  // recorded writes stay readable until the next installation.
  if (State.Handle != nullptr) {
    gBS->UninstallProtocolInterface(State.Handle, &gHostedMachineProtocolGuid, &State.Protocol);
    State.Handle = nullptr;
  }
  State.Hook = nullptr;
}

std::vector<std::pair<UINT64, UINT32>> HostedMachineMmioWrites() { return Machine().Writes; }

std::vector<std::string> HostedMachineHandoffLines(const HOSTED_MACHINE_HANDOFF &Handoff) {
  // kernel_size is decimal while the other values are hexadecimal: 4096 bytes read
  // "kernel_size=4096", not 0x1000.
  return {"entry=" + Hex(Handoff.Entry), "x0=" + Hex(Handoff.X0),         "x1=" + Hex(Handoff.X1),
          "x2=" + Hex(Handoff.X2),       "x3=" + Hex(Handoff.X3),         "kernel=" + Hex(Handoff.Kernel),
          "kernel_size=" + std::to_string(Handoff.KernelSize)};
}

VOID HostedMachineSetJumpHook(HOSTED_MACHINE_JUMP_HOOK Hook) { Machine().Hook = Hook; }
