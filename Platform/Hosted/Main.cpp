// uefi-host: the hosted platform as a program. It brings the core up with the devices it is given, starts the
// drivers it is told to and connects every controller, then runs shell lines: those on its command line, a
// script, or, with neither, lines from the terminal. It takes the core down again at the end.
//
//   uefi-host [OPTIONS] [LINE...]
#include "HostedBoard.h"
#include "HostedFirmwareVolume.h"
#include "HostedMemory.h"
#include "HostedNic.h"
#include "HostedShell.h"
#include "HostedUsb.h"
#include "HostedDisk.h"
#include "HostedMachine.h"

#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns the arguments into one record, then brings the hosted platform up from it and runs shell
// lines. Once the core is started, RAM contents and firmware volumes come first, then the kernel
// hand-off machine, then devices, shell and drivers, and last the script, the given lines or the
// terminal. A normal end removes everything before HostedStop, whose leak count can turn an exit
// status of 0 into 1. A kernel jump ends the process from inside a shell line, so none of that
// teardown runs then.
struct HOSTED_COMMAND_LINE {
  HOSTED_OPTIONS Options;
  std::vector<std::string> Nics;
  std::vector<std::string> Volumes;
  std::vector<std::string> Disks;
  // Parsed while the command line is read, unlike Nics, whose text HostedNicAdd takes apart once
  // the platform runs.
  std::vector<HOSTED_USB_DISK_SPEC> UsbDisks;
  std::vector<std::string> Drivers;
  std::vector<std::string> FirmwareVolumes;
  std::vector<std::pair<std::string, EFI_PHYSICAL_ADDRESS>> MemoryFiles;
  std::string DeviceTree;
  // 0 means that --cores was not given; the parser refuses 0 as a value, so the two cannot be
  // confused.
  UINTN Cores = 0;
  std::string Script;
  // When empty, the jump prints its lines on stdout instead of writing files.
  std::string Handoff;
  std::vector<std::string> Lines;
};

void Usage(FILE *Stream) {
  // The text is itself the format string, so a percent sign added to it would have to be doubled.
  std::fprintf(Stream,
               "usage: uefi-host [OPTIONS] [LINE...]\n"
               "  --ram SIZE       emulated RAM at 0x40000000 (e.g. 512M, 1G; default 512M)\n"
               "  --vars FILE      keep the non-volatile variables in FILE\n"
               "  --clock MODE     real (default) or manual (time moves only when the firmware waits)\n"
               "  --nic SPEC       a network controller: virtual[:SEGMENT] | tap:NAME | packet:IFNAME,\n"
               "                   optionally followed by ,mac=XX:XX:XX:XX:XX:XX and ,vlan=N (repeatable);\n"
               "                   ,pxe=FILE (last) serves FILE as the controller's network boot file\n"
               "  --volume DIR     a host directory as a file system: fs0: is the first (repeatable)\n"
               "  --disk FILE      a disk image (read-only): file systems on its GPT or MBR partitions come\n"
               "                   before the --volume ones (repeatable)\n"
               "  --usb-disk FILE[,vid=0xVVVV,pid=0xPPPP,serial=TEXT,wwid]\n"
               "                   a disk image as a USB mass-storage device: UsbClass(VID,PID,0x08,0x06,0x50)\n"
               "                   in its device path, or UsbWwid(0,VID,PID,\"SERIAL\") with wwid (repeatable)\n"
               "  --driver IMAGE   load and start a driver (NAME of an image the build made, or a file),\n"
               "                   then connect every controller (repeatable)\n"
               "  --fv FILE        a firmware volume image (made by FvPack); its driver files are dispatched\n"
               "                   before other drivers start (repeatable)\n"
               "  --memory FILE@ADDRESS\n"
               "                   FILE's bytes at ADDRESS in RAM, reserved in the memory map, so that\n"
               "                   MemoryMapped(0x0,ADDRESS,ADDRESS+SIZE) names them (repeatable)\n"
               "  --dtb FILE       publish the flattened device tree FILE as the firmware's device tree\n"
               "  --cores N        publish a core table of N cores (1 to 256), 4 to a cluster\n"
               "  --script FILE    run the shell lines of FILE\n"
               "  --handoff DIR    when a loader jumps to a kernel, write DIR/handoff.txt (entry=, x0= to x3=,\n"
               "                   kernel=, kernel_size=), DIR/fdt.dtb (the tree at x0), DIR/kernel.bin (the\n"
               "                   kernel_size bytes at kernel=), DIR/initrd.bin (the bytes from the tree's\n"
               "                   /chosen linux,initrd-start to linux,initrd-end, when it has both) and\n"
               "                   DIR/mmio.txt (the MMIO writes, address=value, in order), then exit 0; a\n"
               "                   range outside RAM is reported on stderr and its file left out; without\n"
               "                   --handoff the jump prints the hand-off lines on stdout and exits 0\n"
               "  LINE             a shell line, run in order after the script:\n"
               "                     run IMAGE [ARGS...]     start an application from the shell\n"
               "                     start IMAGE [OPTIONS]   start an image with OPTIONS as its load options\n"
               "                     boot LOAD-OPTIONS       start Kestrel as the boot manager would\n"
               "                     fsN:  cd [PATH]  exit\n"
               "                     ifconfig -l [NAME]      the IPv4 configuration of every interface (eth0...)\n"
               "                     ifconfig -s NAME dhcp   take NAME's address from DHCP\n"
               "                     ifconfig -s NAME static IP MASK GATEWAY\n"
               "                                             a static address (GATEWAY 0.0.0.0: none)\n"
               "                     ifconfig -s NAME dns IP...\n"
               "                                             DNS servers (under the static policy)\n"
               "                     ifconfig -r [NAME]      renew: DHCP, restarted where it ran already\n"
               "                     ping [-n COUNT] [-l SIZE] [-s SOURCE] TARGET\n"
               "                                             ICMP echo requests to TARGET, a line per reply\n"
               "                     dmpstore [-guid GUID] [NAME]\n"
               "                                             dump variables as header and hex lines\n"
               "                     stall MICROSECONDS      wait with timers firing and links polled\n"
               "                     help [COMMAND]          the commands and their syntax\n"
               "  Without a script or lines, lines are read from the terminal.\n"
               "exit status: 0 when the last line (application or command) succeeded, otherwise 100 plus the low\n"
               "byte of its EFI status code; 1 when the platform or a driver failed or an image leaked pool; 2 for\n"
               "a bad command line.\n");
}

const char *StatusName(EFI_STATUS Status) {
  const char *Name = EfiStatusName(Status);
  // Shared by all calls: a number returned from here is overwritten by the next status without a
  // name, so print it before calling again, and do not use two such results in one printf.
  static char Number[32];
  if (Name == nullptr) {
    std::snprintf(Number, sizeof(Number), "0x%llX", static_cast<unsigned long long>(Status));
    return Number;
  }
  return Name;
}

// Returns 0 to go on, otherwise the exit status (-1: done, exit 0).
int ParseCommandLine(int Argc, char **Argv, HOSTED_COMMAND_LINE *Line) {
  // Each option that takes a value moves Index past it, so a value may itself begin with dashes.
  // For "--fv A --cores 4", Index 1 takes A from 2 and the loop goes on at 3. Repeatable options
  // append to their list; for the others the last one given wins.
  for (int Index = 1; Index < Argc; Index++) {
    std::string Argument = Argv[Index];
    if (Argument == "--help" || Argument == "-h") {
      Usage(stdout);
      // Acts as soon as it is reached, so a bad option further left ends the program with 2 first.
      return -1;
    }
    if (Argument == "--fv" || Argument == "--memory" || Argument == "--dtb" || Argument == "--cores") {
      if (Index + 1 >= Argc) {
        std::fprintf(stderr, "uefi-host: %s needs a value\n", Argument.c_str());
        return 2;
      }
      std::string Value = Argv[++Index];
      std::string File;
      EFI_PHYSICAL_ADDRESS Address = 0;
      char *End = nullptr;
      // The last branch of this chain is --cores. Its condition stores the parsed number and then,
      // after the comma, is true when the value is bad, so a good value matches no body and goes
      // on to continue. "8x" fails because End stops at the x, "-1" fails the digit test although
      // strtoul would accept it, and 0 and 257 fail the range.
      if (Argument == "--fv") {
        Line->FirmwareVolumes.push_back(Value);
      } else if (Argument == "--dtb") {
        Line->DeviceTree = Value;
      } else if (Argument == "--memory") {
        if (!HostedParseMemoryPlacement(Value, &File, &Address)) {
          std::fprintf(stderr, "uefi-host: --memory takes FILE@ADDRESS, not '%s'\n", Value.c_str());
          return 2;
        }
        Line->MemoryFiles.emplace_back(File, Address);
      } else if (Line->Cores = std::strtoul(Value.c_str(), &End, 10);
                 Value.empty() || !std::isdigit(static_cast<unsigned char>(Value[0])) || *End != '\0' ||
                 Line->Cores == 0 || Line->Cores > HOSTED_MAX_CORES) {
        std::fprintf(stderr, "uefi-host: --cores takes 1 to %u, not '%s'\n", unsigned(HOSTED_MAX_CORES), Value.c_str());
        return 2;
      }
      continue;
    }
    if (Argument == "--usb-disk") {
      HOSTED_USB_DISK_SPEC Spec;
      std::string Error;
      // The value is looked at without moving Index, so that a missing value and a malformed one
      // share this exit. The bounds test comes first and keeps Argv from being read past its end.
      if (Index + 1 >= Argc || !HostedUsbDiskParse(Argv[Index + 1], &Spec, &Error)) {
        std::fprintf(stderr, "uefi-host: %s\n", Index + 1 >= Argc ? "--usb-disk needs a value" : Error.c_str());
        return 2;
      }
      Index++;
      Line->UsbDisks.push_back(Spec);
      continue;
    }
    if (Argument == "--handoff") {
      if (Index + 1 >= Argc) {
        std::fprintf(stderr, "uefi-host: %s needs a value\n", Argument.c_str());
        return 2;
      }
      Line->Handoff = Argv[++Index];
      continue;
    }
    if (Argument == "--ram" || Argument == "--vars" || Argument == "--clock" || Argument == "--nic" ||
        Argument == "--volume" || Argument == "--disk" || Argument == "--driver" || Argument == "--script") {
      if (Index + 1 >= Argc) {
        std::fprintf(stderr, "uefi-host: %s needs a value\n", Argument.c_str());
        return 2;
      }
      std::string Value = Argv[++Index];
      if (Argument == "--ram") {
        UINT64 Size = 0;
        // Besides the minimum, the size must be a multiple of the 4 KB page: 16 MB plus 2 KB is
        // 0x1000800, whose low twelve bits are 0x800, so it is refused.
        if (!HostedParseSize(Value, &Size) || Size < SIZE_16MB || (Size & EFI_PAGE_MASK) != 0) {
          std::fprintf(stderr, "uefi-host: bad RAM size '%s' (at least 16M, whole pages)\n", Value.c_str());
          return 2;
        }
        Line->Options.RamSize = Size;
      } else if (Argument == "--vars") {
        Line->Options.VariableFile = Value;
      } else if (Argument == "--nic") {
        Line->Nics.push_back(Value);
      } else if (Argument == "--volume") {
        Line->Volumes.push_back(Value);
      } else if (Argument == "--disk") {
        Line->Disks.push_back(Value);
      } else if (Argument == "--driver") {
        Line->Drivers.push_back(Value);
      } else if (Argument == "--script") {
        Line->Script = Value;
      } else if (Value == "real" || Value == "manual") {
        // Only --clock can get this far, since the other options of this group were matched above;
        // that is why the chain tests Value and not Argument here. A new option in the group needs
        // its own branch before this one.
        Line->Options.Clock = Value == "real" ? HostedClockReal : HostedClockManual;
      } else {
        std::fprintf(stderr, "uefi-host: --clock takes real or manual, not '%s'\n", Value.c_str());
        return 2;
      }
      continue;
    }
    // Only two dashes mark an option. An argument with a single dash, other than -h, is kept as a
    // shell line.
    if (Argument.size() > 1 && Argument[0] == '-' && Argument[1] == '-') {
      std::fprintf(stderr, "uefi-host: unknown option %s\n", Argument.c_str());
      Usage(stderr);
      return 2;
    }
    // One argument is one whole shell line, so a line with spaces has to be quoted: "cd fs0:" exit
    // gives two lines. Options are still recognised after a line.
    Line->Lines.push_back(Argument);
  }
  return 0;
}

// Devices, shell and drivers; FALSE (with a message) when one of them failed.
BOOLEAN BringUp(const HOSTED_COMMAND_LINE &Line) {
#ifdef HOSTED_DRIVER_IMAGE_DIRECTORY
  // Driver images of the build live apart from the applications; --driver NAME looks there too.
  HostedShellAddImageDirectory(HOSTED_DRIVER_IMAGE_DIRECTORY);
#endif
  // The first failure here or below returns at once and leaves what was added before in place;
  // main's teardown removes it.
  for (const std::string &Nic : Line.Nics) {
    EFI_HANDLE Controller = nullptr;
    std::string Error;
    EFI_STATUS Status = HostedNicAdd(Nic, &Controller, &Error);
    if (EFI_ERROR(Status)) {
      // The parser's or backend's own reason is preferred; the status name stands in when Error
      // was left empty.
      std::fprintf(stderr, "uefi-host: --nic %s: %s\n", Nic.c_str(), Error.empty() ? StatusName(Status) : Error.c_str());
      return FALSE;
    }
  }
  for (const HOSTED_USB_DISK_SPEC &UsbDisk : Line.UsbDisks) {
    std::string Error;
    // The handle is not asked for: HostedUsbDiskRemoveAll removes the devices without it.
    EFI_STATUS Status = HostedUsbDiskAdd(UsbDisk, nullptr, &Error);
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "uefi-host: %s\n", Error.empty() ? StatusName(Status) : Error.c_str());
      return FALSE;
    }
  }
  // Disks before the shell: it names the file systems it finds when it starts.
  for (const std::string &Disk : Line.Disks) {
    EFI_STATUS Status = HostedDiskAdd(Disk);
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "uefi-host: --disk %s: %s\n", Disk.c_str(), StatusName(Status));
      return FALSE;
    }
  }
  // The shell has to be up before the drivers, because they are started through shell lines.
  EFI_STATUS Status = HostedShellStart(Line.Volumes);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "uefi-host: the shell did not start: %s\n", StatusName(Status));
    return FALSE;
  }
  for (const std::string &Driver : Line.Drivers) {
    bool Exit = false;
    // The option's text becomes part of a shell line, so the name is looked up as for a typed
    // "start", the added image directories included. Exit is required by the call but not looked
    // at.
    Status = HostedShellRunLine("start " + Driver, &Exit);
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "uefi-host: --driver %s: %s\n", Driver.c_str(), StatusName(Status));
      return FALSE;
    }
  }
  // Connecting once, after the last driver has started, lets all of them take part whatever their
  // order on the command line.
  if (!Line.Drivers.empty()) {
    HostedConnectAll();
  }
  return TRUE;
}

// Files in RAM, the device tree, the core table and the firmware volumes, before any image runs. Returns 0, or
// the exit status: 2 for a value the machine cannot take, 1 when a volume's driver fails.
int SetUpMachineMemory(const HOSTED_COMMAND_LINE &Line) {
  std::string Error;
  EFI_STATUS Status = EFI_SUCCESS;
  for (const auto &[File, Address] : Line.MemoryFiles) {
    // The assignment inside the condition keeps the status for the code after it; the blocks below
    // choose their exit status from it.
    if (EFI_ERROR(Status = HostedMemoryPlaceFile(File, Address, &Error))) {
      std::fprintf(stderr, "uefi-host: --memory: %s\n", Error.c_str());
      return 2;
    }
  }
  if (!Line.DeviceTree.empty() && EFI_ERROR(Status = HostedPublishDeviceTreeFile(Line.DeviceTree, &Error))) {
    std::fprintf(stderr, "uefi-host: --dtb: %s\n", Error.c_str());
    // An unreadable or malformed file is the user's value and gives 2; a failure of another kind,
    // such as no pages left for the copy, gives 1.
    return Status == EFI_NOT_FOUND || Status == EFI_INVALID_PARAMETER ? 2 : 1;
  }
  if (Line.Cores != 0 && EFI_ERROR(Status = HostedPublishCoreTable(Line.Cores, &Error))) {
    std::fprintf(stderr, "uefi-host: --cores: %s\n", Error.c_str());
    return 1;
  }
  // Last of the four, because this dispatches drivers: they find the placed files, the device tree
  // and the core table already there.
  if (EFI_ERROR(Status = HostedFirmwareVolumeAddFiles(Line.FirmwareVolumes, &Error))) {
    std::fprintf(stderr, "uefi-host: --fv: %s (%s)\n", Error.c_str(), StatusName(Status));
    // The same split as for --dtb: a missing or corrupt volume file is a bad value, while a
    // failure past that counts against the platform.
    return Status == EFI_NOT_FOUND || Status == EFI_VOLUME_CORRUPTED ? 2 : 1;
  }
  return 0;
}

} // namespace

int main(int Argc, char **Argv) {
  HOSTED_COMMAND_LINE Line;
  int Result = ParseCommandLine(Argc, Argv, &Line);
  if (Result != 0) {
    // Help comes back as -1 and ends with 0; a bad command line keeps its 2.
    return Result < 0 ? 0 : Result;
  }
  EFI_STATUS Status = HostedStart(Line.Options);
  // Nothing has been added at this point, so there is nothing to take down.
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "uefi-host: the platform did not start: %s\n", StatusName(Status));
    return 1;
  }
  // Neither devices nor shell exist yet, so this exit takes down only the firmware volumes and the
  // core. It returns the status from the set-up and ignores the leak count.
  if (int SetUp = SetUpMachineMemory(Line); SetUp != 0) {
    HostedFirmwareVolumeRemoveAll();
    HostedStop();
    return SetUp;
  }
  // Stays 1 when the machine or BringUp fails; it is replaced only once shell lines have been run.
  int ExitCode = 1;
  // Installed before BringUp, because a driver started there can already ask for the machine
  // protocol.
  Status = HostedMachineInstall(Line.Handoff);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "uefi-host: the kernel hand-off machine did not start: %s\n", StatusName(Status));
  } else if (BringUp(Line)) {
    bool Exit = false;
    Status = EFI_SUCCESS;
    if (!Line.Script.empty()) {
      Status = HostedShellRunScript(Line.Script, &Exit);
      if (Status == EFI_NOT_FOUND && !Exit) {
        std::fprintf(stderr, "uefi-host: --script %s: cannot be read\n", Line.Script.c_str());
      }
    }
    // An "exit" in the script skips these lines. Otherwise they run even after a failed script,
    // and their status replaces the script's: a failing script followed by a succeeding line ends
    // with 0.
    if (!Exit && !Line.Lines.empty()) {
      Status = HostedShellRunLines(Line.Lines, &Exit);
    }
    // The terminal is read only when neither source was given; a script that runs to its end
    // without "exit" does not open a prompt.
    if (Line.Script.empty() && Line.Lines.empty()) {
      Status = HostedShellRunInteractive();
    }
    // EFI_ERROR looks at the top bit, so a warning prints nothing here although
    // HostedShellExitCode still gives it a non-zero exit status.
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "uefi-host: %s\n", StatusName(Status));
    }
    ExitCode = HostedShellExitCode(Status);
  }
  // Reached after a failed start as well as after a normal run; HostedShellStop returns at once
  // when the shell is not up. The shell goes first, since its volumes and services sit on top of
  // the rest, and HostedStop has to be last because the removals before it still use the core's
  // services.
  HostedShellStop();
  HostedDiskRemoveAll();
  HostedMachineRemove();
  HostedUsbDiskRemoveAll();
  HostedNicRemoveAll();
  HostedFirmwareVolumeRemoveAll();
  UINTN Leaked = HostedStop();
  if (Leaked != 0) {
    std::fprintf(stderr, "uefi-host: images leaked %llu pool buffers\n", static_cast<unsigned long long>(Leaked));
    // A leak changes only a successful result: 0 becomes 1, while a 114 from the last line stays
    // 114.
    if (ExitCode == 0) {
      ExitCode = 1;
    }
  }
  return ExitCode;
}
