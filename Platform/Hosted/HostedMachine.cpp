// The hosted machine a kernel start talks to, and the hand-off it writes when the loader jumps.
#include "HostedMachine.h"

#include <Library/UefiBootServicesTableLib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

struct HOSTED_MACHINE_STATE {
  HOSTED_MACHINE_PROTOCOL Protocol = {};
  EFI_HANDLE Handle = nullptr;
  std::string Directory;
  std::vector<std::pair<UINT64, UINT32>> Writes;
  // Null selects the default jump, which ends the process.
  HOSTED_MACHINE_JUMP_HOOK Hook = nullptr;
};

HOSTED_MACHINE_STATE &Machine() {
  static HOSTED_MACHINE_STATE TheMachine;
  return TheMachine;
}

// Nothing is written at Address; the pair is appended to the log that mmio.txt is later made from.
VOID EFIAPI MachineMmioWrite32(IN HOSTED_MACHINE_PROTOCOL *This, IN UINT64 Address, IN UINT32 Value) {
  Machine().Writes.emplace_back(Address, Value);
}

UINT32 EFIAPI MachineMmioRead32(IN HOSTED_MACHINE_PROTOCOL *This, IN UINT64 Address) { return 0; }

// Upper-case digits without padding: 255 gives 0xFF. The longest result, 18 characters and the
// terminator, fits the buffer.
std::string Hex(UINT64 Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// The tree at x0 as far as its header says, when it starts with the device-tree magic.
std::vector<UINT8> TreeAt(UINT64 Address) {
  // An empty result means no tree: the address is 0 or the magic does not match. Any other address
  // is read directly as a host pointer, so it must point to readable memory.
  std::vector<UINT8> Tree;
  if (Address == 0) {
    return Tree;
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Address));
  auto Be32 = [](const UINT8 *P) {
    return static_cast<UINT32>(P[0]) << 24 | static_cast<UINT32>(P[1]) << 16 | static_cast<UINT32>(P[2]) << 8 | P[3];
  };
  if (Be32(Bytes) != 0xD00DFEED) {
    return Tree;
  }
  // The word at offset 4 is the big-endian total size: bytes 00 00 12 34 copy 0x1234, or 4660,
  // bytes. The size is taken from the header as it stands.
  Tree.assign(Bytes, Bytes + Be32(Bytes + 4));
  return Tree;
}

// Overwrites all three files on each call. Without a tree at x0, fdt.dtb is still created, but
// empty.
BOOLEAN WriteHandoff(const std::string &Directory, const HOSTED_MACHINE_HANDOFF &Handoff) {
  std::ofstream Text(Directory + "/handoff.txt", std::ios::trunc);
  for (const std::string &Line : HostedMachineHandoffLines(Handoff)) {
    Text << Line << "\n";
  }
  std::vector<UINT8> Tree = TreeAt(Handoff.X0);
  std::ofstream Fdt(Directory + "/fdt.dtb", std::ios::binary | std::ios::trunc);
  Fdt.write(reinterpret_cast<const char *>(Tree.data()), static_cast<std::streamsize>(Tree.size()));
  std::ofstream Mmio(Directory + "/mmio.txt", std::ios::trunc);
  for (const auto &[Address, Value] : Machine().Writes) {
    Mmio << Hex(Address) << "=" << Hex(Value) << "\n";
  }
  // Closing flushes the buffered data, so a late write error such as a full disk shows in the
  // stream states tested below.
  Text.close();
  Fdt.close();
  Mmio.close();
  return Text && Fdt && Mmio;
}

VOID EFIAPI MachineStartKernel(IN HOSTED_MACHINE_PROTOCOL *This, IN CONST HOSTED_MACHINE_HANDOFF *Handoff) {
  HOSTED_MACHINE_STATE &State = Machine();
  // With a hook set, control returns to whoever called StartKernel and no file or output is
  // produced.
  if (State.Hook != nullptr) {
    State.Hook(Handoff);
    return;
  }
  int ExitCode = 0;
  if (State.Directory.empty()) {
    for (const std::string &Line : HostedMachineHandoffLines(*Handoff)) {
      std::printf("%s\n", Line.c_str());
    }
  } else if (!WriteHandoff(State.Directory, *Handoff)) {
    std::fprintf(stderr, "uefi-host: --handoff %s: cannot be written\n", State.Directory.c_str());
    ExitCode = 1;
  }
  // _Exit does not flush stdio buffers, so without these calls the printed hand-off lines could be
  // lost.
  std::fflush(stdout);
  std::fflush(stderr);
  // The kernel owns the machine now: nothing of the firmware is taken down.
  std::_Exit(ExitCode);
}

} // namespace

EFI_STATUS HostedMachineInstall(const std::string &HandoffDirectory) {
  // This also clears the jump hook, so a hook has to be set after installing, not before.
  HostedMachineRemove();
  HOSTED_MACHINE_STATE &State = Machine();
  State.Protocol = {HOSTED_MACHINE_PROTOCOL_REVISION, HOSTED_MACHINE_COUNTER_FREQUENCY, MachineMmioWrite32,
                    MachineMmioRead32, MachineStartKernel};
  State.Directory = HandoffDirectory;
  State.Writes.clear();
  // A null handle asks the boot services to create a new one.
  State.Handle = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&State.Handle, &gHostedMachineProtocolGuid, EFI_NATIVE_INTERFACE,
                                                    &State.Protocol);
  if (EFI_ERROR(Status)) {
    // HostedMachineRemove takes a non-null handle as proof of an installation, so a failed one
    // must leave it null.
    State.Handle = nullptr;
  }
  return Status;
}

// Can be called with nothing installed. The recorded writes and the directory stay as they are
// until the next installation.
VOID HostedMachineRemove() {
  HOSTED_MACHINE_STATE &State = Machine();
  if (State.Handle != nullptr) {
    gBS->UninstallProtocolInterface(State.Handle, &gHostedMachineProtocolGuid, &State.Protocol);
    State.Handle = nullptr;
  }
  State.Hook = nullptr;
}

std::vector<std::pair<UINT64, UINT32>> HostedMachineMmioWrites() { return Machine().Writes; }

// All values are hexadecimal except kernel_size, which is decimal.
std::vector<std::string> HostedMachineHandoffLines(const HOSTED_MACHINE_HANDOFF &Handoff) {
  return {"entry=" + Hex(Handoff.Entry), "x0=" + Hex(Handoff.X0),         "x1=" + Hex(Handoff.X1),
          "x2=" + Hex(Handoff.X2),       "x3=" + Hex(Handoff.X3),         "kernel=" + Hex(Handoff.Kernel),
          "kernel_size=" + std::to_string(Handoff.KernelSize)};
}

VOID HostedMachineSetJumpHook(HOSTED_MACHINE_JUMP_HOOK Hook) { Machine().Hook = Hook; }
