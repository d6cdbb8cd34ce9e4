// uefi-host: the hosted platform as a program. It brings the core up, loads and starts the image files named on
// its command line in order (drivers stay resident, applications run to completion), and takes the core down
// again. The exit status is 0 only when every image started successfully and no pool leaked.
//
//   uefi-host [--ram SIZE] [--vars FILE] [--clock real|manual] IMAGE... [-- LOAD OPTIONS...]
#include "HostedBoard.h"

#include <Library/PrintLib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct HOSTED_IMAGE_ARGUMENT {
  std::string Path;
  std::u16string Options;
};

struct HOSTED_COMMAND_LINE {
  HOSTED_OPTIONS Options;
  std::vector<HOSTED_IMAGE_ARGUMENT> Images;
};

void Usage(FILE *Stream) {
  std::fprintf(Stream,
               "usage: uefi-host [--ram SIZE] [--vars FILE] [--clock real|manual] IMAGE... [-- LOAD OPTIONS...]\n"
               "  --ram SIZE     emulated RAM at 0x40000000 (e.g. 512M, 1G; default 512M)\n"
               "  --vars FILE    keep the non-volatile variables in FILE\n"
               "  --clock MODE   real (default) or manual (time moves only when the firmware waits)\n"
               "  IMAGE          image files, loaded and started in order\n"
               "  -- ...         the rest of the line becomes the load options of the last image\n");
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

// Returns 0 to go on, otherwise the exit status.
int ParseCommandLine(int Argc, char **Argv, HOSTED_COMMAND_LINE *Line) {
  for (int Index = 1; Index < Argc; Index++) {
    std::string Argument = Argv[Index];
    if (Argument == "--help" || Argument == "-h") {
      Usage(stdout);
      return -1;
    }
    if (Argument == "--") {
      if (Line->Images.empty()) {
        std::fprintf(stderr, "uefi-host: load options given before any image\n");
        return 2;
      }
      std::string Options;
      for (Index++; Index < Argc; Index++) {
        Options += Options.empty() ? "" : " ";
        Options += Argv[Index];
      }
      Line->Images.back().Options = HostedUtf8ToUcs2(Options);
      break;
    }
    if (Argument == "--ram" || Argument == "--vars" || Argument == "--clock") {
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
      } else if (Value == "real" || Value == "manual") {
        Line->Options.Clock = Value == "real" ? HostedClockReal : HostedClockManual;
      } else {
        std::fprintf(stderr, "uefi-host: --clock takes real or manual, not '%s'\n", Value.c_str());
        return 2;
      }
      continue;
    }
    if (Argument.size() > 1 && Argument[0] == '-') {
      std::fprintf(stderr, "uefi-host: unknown option %s\n", Argument.c_str());
      Usage(stderr);
      return 2;
    }
    Line->Images.push_back(HOSTED_IMAGE_ARGUMENT{Argument, u""});
  }
  return 0;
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
  BOOLEAN Failed = FALSE;
  for (const HOSTED_IMAGE_ARGUMENT &Image : Line.Images) {
    EFI_STATUS StartStatus = EFI_SUCCESS;
    std::u16string ExitData;
    Status = HostedRunImageFile(Image.Path, Image.Options, &StartStatus, &ExitData);
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "uefi-host: %s: not loaded: %s\n", Image.Path.c_str(), StatusName(Status));
      Failed = TRUE;
      break;
    }
    if (EFI_ERROR(StartStatus)) {
      std::fprintf(stderr, "uefi-host: %s: %s%s%s\n", Image.Path.c_str(), StatusName(StartStatus),
                   ExitData.empty() ? "" : ": ", HostedUcs2ToUtf8(ExitData).c_str());
      Failed = TRUE;
      break;
    }
    EFI_RESET_TYPE ResetType;
    if (HostedLastReset(&ResetType, nullptr)) {
      std::fprintf(stderr, "uefi-host: %s reset the platform; no further images are started\n", Image.Path.c_str());
      break;
    }
  }
  UINTN Leaked = HostedStop();
  if (Leaked != 0) {
    std::fprintf(stderr, "uefi-host: images leaked %llu pool buffers\n", static_cast<unsigned long long>(Leaked));
    Failed = TRUE;
  }
  return Failed ? 1 : 0;
}
