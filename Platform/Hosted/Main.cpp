// uefi-host: the hosted platform as a program. It brings the core up with the devices it is given, starts the
// drivers it is told to and connects every controller, then runs shell lines: those on its command line, a
// script, or, with neither, lines from the terminal. It takes the core down again at the end.
//
//   uefi-host [OPTIONS] [LINE...]
#include "HostedBoard.h"
#include "HostedNic.h"
#include "HostedShell.h"

#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct HOSTED_COMMAND_LINE {
  HOSTED_OPTIONS Options;
  std::vector<std::string> Nics;
  std::vector<std::string> Volumes;
  std::vector<std::string> Drivers;
  std::string Script;
  std::vector<std::string> Lines;
};

void Usage(FILE *Stream) {
  std::fprintf(Stream,
               "usage: uefi-host [OPTIONS] [LINE...]\n"
               "  --ram SIZE       emulated RAM at 0x40000000 (e.g. 512M, 1G; default 512M)\n"
               "  --vars FILE      keep the non-volatile variables in FILE\n"
               "  --clock MODE     real (default) or manual (time moves only when the firmware waits)\n"
               "  --nic SPEC       a network controller: virtual[:SEGMENT] | tap:NAME | packet:IFNAME,\n"
               "                   optionally followed by ,mac=XX:XX:XX:XX:XX:XX and ,vlan=N (repeatable)\n"
               "  --volume DIR     a host directory as a file system: fs0: is the first (repeatable)\n"
               "  --driver IMAGE   load and start a driver (NAME of an image the build made, or a file),\n"
               "                   then connect every controller (repeatable)\n"
               "  --script FILE    run the shell lines of FILE\n"
               "  LINE             a shell line, run in order after the script:\n"
               "                     run IMAGE [ARGS...]     start an application from the shell\n"
               "                     start IMAGE [OPTIONS]   start an image with OPTIONS as its load options\n"
               "                     boot LOAD-OPTIONS       start Kestrel as the boot manager would\n"
               "                     fsN:  cd [PATH]  exit\n"
               "  Without a script or lines, lines are read from the terminal.\n"
               "exit status: 0 when the application succeeded, otherwise 100 plus the low byte of its EFI status\n"
               "code; 1 when the platform or a driver failed or an image leaked pool; 2 for a bad command line.\n");
}

const char *StatusName(EFI_STATUS Status) {
  const char *Name = EfiStatusName(Status);
  static char Number[32];
  if (Name == nullptr) {
    std::snprintf(Number, sizeof(Number), "0x%llX", static_cast<unsigned long long>(Status));
    return Number;
  }
  return Name;
}

// Returns 0 to go on, otherwise the exit status (-1: done, exit 0).
int ParseCommandLine(int Argc, char **Argv, HOSTED_COMMAND_LINE *Line) {
  for (int Index = 1; Index < Argc; Index++) {
    std::string Argument = Argv[Index];
    if (Argument == "--help" || Argument == "-h") {
      Usage(stdout);
      return -1;
    }
    if (Argument == "--ram" || Argument == "--vars" || Argument == "--clock" || Argument == "--nic" ||
        Argument == "--volume" || Argument == "--driver" || Argument == "--script") {
      if (Index + 1 >= Argc) {
        std::fprintf(stderr, "uefi-host: %s needs a value\n", Argument.c_str());
        return 2;
      }
      std::string Value = Argv[++Index];
      if (Argument == "--ram") {
        UINT64 Size = 0;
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
      } else if (Argument == "--driver") {
        Line->Drivers.push_back(Value);
      } else if (Argument == "--script") {
        Line->Script = Value;
      } else if (Value == "real" || Value == "manual") {
        Line->Options.Clock = Value == "real" ? HostedClockReal : HostedClockManual;
      } else {
        std::fprintf(stderr, "uefi-host: --clock takes real or manual, not '%s'\n", Value.c_str());
        return 2;
      }
      continue;
    }
    if (Argument.size() > 1 && Argument[0] == '-' && Argument[1] == '-') {
      std::fprintf(stderr, "uefi-host: unknown option %s\n", Argument.c_str());
      Usage(stderr);
      return 2;
    }
    Line->Lines.push_back(Argument);
  }
  return 0;
}

VOID ConnectEveryController() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  }
  gBS->FreePool(Handles);
}

// Devices, shell and drivers; FALSE (with a message) when one of them failed.
BOOLEAN BringUp(const HOSTED_COMMAND_LINE &Line) {
  for (const std::string &Nic : Line.Nics) {
    EFI_HANDLE Controller = nullptr;
    std::string Error;
    EFI_STATUS Status = HostedNicAdd(Nic, &Controller, &Error);
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "uefi-host: --nic %s: %s\n", Nic.c_str(), Error.empty() ? StatusName(Status) : Error.c_str());
      return FALSE;
    }
  }
  EFI_STATUS Status = HostedShellStart(Line.Volumes);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "uefi-host: the shell did not start: %s\n", StatusName(Status));
    return FALSE;
  }
  for (const std::string &Driver : Line.Drivers) {
    bool Exit = false;
    Status = HostedShellRunLine("start " + Driver, &Exit);
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "uefi-host: --driver %s: %s\n", Driver.c_str(), StatusName(Status));
      return FALSE;
    }
  }
  if (!Line.Drivers.empty()) {
    ConnectEveryController();
  }
  return TRUE;
}

} // namespace

int main(int Argc, char **Argv) {
  HOSTED_COMMAND_LINE Line;
  int Result = ParseCommandLine(Argc, Argv, &Line);
  if (Result != 0) {
    return Result < 0 ? 0 : Result;
  }
  EFI_STATUS Status = HostedStart(Line.Options);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "uefi-host: the platform did not start: %s\n", StatusName(Status));
    return 1;
  }
  int ExitCode = 1;
  if (BringUp(Line)) {
    bool Exit = false;
    Status = EFI_SUCCESS;
    if (!Line.Script.empty()) {
      Status = HostedShellRunScript(Line.Script, &Exit);
      if (Status == EFI_NOT_FOUND && !Exit) {
        std::fprintf(stderr, "uefi-host: --script %s: cannot be read\n", Line.Script.c_str());
      }
    }
    if (!Exit && !Line.Lines.empty()) {
      Status = HostedShellRunLines(Line.Lines, &Exit);
    }
    if (Line.Script.empty() && Line.Lines.empty()) {
      Status = HostedShellRunInteractive();
    }
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "uefi-host: %s\n", StatusName(Status));
    }
    ExitCode = HostedShellExitCode(Status);
  }
  HostedShellStop();
  HostedNicRemoveAll();
  UINTN Leaked = HostedStop();
  if (Leaked != 0) {
    std::fprintf(stderr, "uefi-host: images leaked %llu pool buffers\n", static_cast<unsigned long long>(Leaked));
    if (ExitCode == 0) {
      ExitCode = 1;
    }
  }
  return ExitCode;
}
