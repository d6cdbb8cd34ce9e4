// Kestrel from its entry to the kernel hand-off, on the hosted board as uefi-host brings it up (512 MiB of RAM,
// the real clock, a host directory as the volume, the shell's "boot" line, the machine that records the jump),
// with a clock read at both ends:
//
//   KestrelBoot [--ram SIZE] [--dtb FILE] VOLUME_DIR HANDOFF_DIR 'LOAD-OPTIONS'
//
// --ram and --dtb are uefi-host's: the emulated RAM in MiB (M) or GiB (G), and FILE published as the firmware's
// device tree (valgrind keeps the top of a 512 MiB RAM for itself, so runs under it take 256M). // The entry is the core's StartImage of the loader, taken through a wrapper put into the boot services table;
// the end is the jump, taken by the machine's hook before the hand-off is written (into HANDOFF_DIR, the files
// uefi-host --handoff writes). Prints entry_to_handoff_ns=N and exits 0 when the hand-off was written. Under
// valgrind --tool=callgrind --collect-atstart=no only the instructions between the two are collected
// (Bench/KestrelBoot.sh).
#include <Core.h>
#include <HostedBoard.h>
#include <HostedMachine.h>
#include <HostedMemory.h>
#include <HostedShell.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using CLOCK = std::chrono::steady_clock;

CLOCK::time_point gEntry;
bool gEntered = false;
std::string gHandoffDirectory;
EFI_IMAGE_START gCoreStartImage = nullptr;

EFI_STATUS EFIAPI TimedStartImage(IN EFI_HANDLE ImageHandle, OUT UINTN *ExitDataSize, OUT CHAR16 **ExitData) {
  if (!gEntered) {
    gEntered = true;
    CALLGRIND_TOGGLE_COLLECT;
    gEntry = CLOCK::now();
  }
  return gCoreStartImage(ImageHandle, ExitDataSize, ExitData);
}

VOID TimedJump(CONST HOSTED_MACHINE_HANDOFF *Handoff) {
  const CLOCK::time_point End = CLOCK::now();
  CALLGRIND_TOGGLE_COLLECT;
  const BOOLEAN Written = HostedMachineWriteHandoff(gHandoffDirectory, *Handoff);
  if (!Written) {
    std::fprintf(stderr, "KestrelBoot: the hand-off could not be written into %s\n", gHandoffDirectory.c_str());
  }
  std::printf("entry_to_handoff_ns=%lld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(End - gEntry).count()));
  std::fflush(stdout);
  std::fflush(stderr);
  // As on the board: the kernel owns the machine, nothing of the firmware is taken down.
  std::_Exit(Written && gEntered ? 0 : 1);
}

} // namespace

int main(int Argc, char **Argv) {
  HOSTED_OPTIONS Options;
  std::string Tree;
  while (Argc > 4 && (std::string(Argv[1]) == "--dtb" || std::string(Argv[1]) == "--ram")) {
    const std::string Value = Argv[2];
    if (std::string(Argv[1]) == "--dtb") {
      Tree = Value;
    } else {
      char *End = nullptr;
      const unsigned long long Size = std::strtoull(Value.c_str(), &End, 10);
      const bool Gib = End != nullptr && *End == 'G';
      if (Size == 0 || End == nullptr || (*End != 'M' && *End != 'G') || End[1] != '\0') {
        std::fprintf(stderr, "KestrelBoot: --ram takes a size in M or G, not '%s'\n", Value.c_str());
        return 2;
      }
      Options.RamSize = Size * (Gib ? SIZE_1GB : SIZE_1MB);
    }
    Argc -= 2;
    Argv += 2;
  }
  if (Argc != 4) {
    std::fprintf(stderr, "usage: KestrelBoot [--ram SIZE] [--dtb FILE] VOLUME_DIR HANDOFF_DIR 'LOAD-OPTIONS'\n");
    return 2;
  }
  gHandoffDirectory = Argv[2];
  if (EFI_ERROR(HostedStart(Options))) {
    std::fprintf(stderr, "KestrelBoot: the platform did not start\n");
    return 1;
  }
  std::string Error;
  if (!Tree.empty() && EFI_ERROR(HostedPublishDeviceTreeFile(Tree, &Error))) {
    std::fprintf(stderr, "KestrelBoot: --dtb: %s\n", Error.c_str());
    return 1;
  }
  if (EFI_ERROR(HostedMachineInstall(gHandoffDirectory)) || EFI_ERROR(HostedShellStart({Argv[1]}))) {
    std::fprintf(stderr, "KestrelBoot: the machine or the shell did not start\n");
    return 1;
  }
  HostedMachineSetJumpHook(TimedJump);

  EFI_BOOT_SERVICES *BootServices = CoreSystemTable()->BootServices;
  gCoreStartImage = BootServices->StartImage;
  BootServices->StartImage = TimedStartImage;
  BootServices->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  BootServices->CalculateCrc32(BootServices, BootServices->Hdr.HeaderSize, &Crc);
  BootServices->Hdr.CRC32 = Crc;

  bool Exit = false;
  const EFI_STATUS Status = HostedShellRunLine(std::string("boot ") + Argv[3], &Exit);
  std::fprintf(stderr, "KestrelBoot: the loader returned without a jump (status 0x%llx)\n",
               static_cast<unsigned long long>(Status));
  return 1;
}
