// elftope --subsystem N in.elf out.efi
//
// On any failure the output file is removed, so that a stale or half-written image never looks like a
// successful build.
#include "ElfToPe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The returned 2 is the exit status for a bad command line, while Failed gives 1 for a failed
// conversion. The help option drops this value and exits with 0.
int Usage() {
  std::fprintf(stderr, "usage: elftope --subsystem 10|11|12 input.elf output.efi\n"
                       "  10 UEFI application, 11 boot-service driver, 12 runtime driver\n");
  return 2;
}

// Subsystem is written only on success. The limit of five characters keeps the sum at 99999 or
// less, so it cannot overflow; leading zeros count towards the limit.
bool ParseSubsystem(std::string_view Text, std::uint16_t &Subsystem) {
  if (Text.empty() || Text.size() > 5) {
    return false;
  }
  unsigned Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') {
      return false;
    }
    Value = Value * 10 + static_cast<unsigned>(C - '0');
  }
  // The check sees the full value, before the cast. 65546 would turn into 10 when cut to 16 bits.
  if (!ElfToPe::IsEfiSubsystem(Value)) {
    return false;
  }
  Subsystem = static_cast<std::uint16_t>(Value);
  return true;
}

// Both removals use the error_code form, which reports trouble through its argument instead of
// throwing, so it can run before either file exists.
int Failed(const std::string &Output, const std::string &Message) {
  std::fprintf(stderr, "elftope: %s\n", Message.c_str());
  std::error_code Ignored;
  std::filesystem::remove(Output, Ignored);
  std::filesystem::remove(Output + ".tmp", Ignored);
  return 1;
}

} // namespace

int main(int ArgumentCount, char **Arguments) {
  std::optional<std::uint16_t> Subsystem;
  std::string Input;
  std::string Output;
  // Positional arguments continue to the next round, so just the two subsystem spellings reach the
  // parsing below. If the option is repeated, the last value wins. A final --subsystem without a
  // value, or a third path, ends in the usage text.
  for (int Index = 1; Index < ArgumentCount; Index++) {
    const std::string_view Argument = Arguments[Index];
    std::string_view Value;
    if (Argument == "--subsystem" && Index + 1 < ArgumentCount) {
      Value = Arguments[++Index];
    } else if (Argument.starts_with("--subsystem=")) {
      Value = Argument.substr(std::strlen("--subsystem="));
    } else if (Argument == "-h" || Argument == "--help") {
      Usage();
      return 0;
    } else if (!Argument.starts_with("-") && Input.empty()) {
      Input = Argument;
      continue;
    } else if (!Argument.starts_with("-") && Output.empty()) {
      Output = Argument;
      continue;
    } else {
      return Usage();
    }
    std::uint16_t Parsed = 0;
    if (!ParseSubsystem(Value, Parsed)) {
      // A string_view carries no terminator of its own, so its length is passed as the precision.
      std::fprintf(stderr, "elftope: subsystem '%.*s' is not 10, 11 or 12\n", static_cast<int>(Value.size()),
                   Value.data());
      return Usage();
    }
    Subsystem = Parsed;
  }
  if (!Subsystem || Input.empty() || Output.empty()) {
    return Usage();
  }

  std::ifstream In(Input, std::ios::binary);
  if (!In) {
    return Failed(Output, Input + ": cannot open: " + std::strerror(errno));
  }
  const std::vector<std::uint8_t> Elf((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (In.bad()) {
    return Failed(Output, Input + ": read error");
  }

  const ElfToPe::CONVERT_RESULT Result = ElfToPe::ConvertElfToPe(Elf, {*Subsystem});
  if (!Result.Ok()) {
    return Failed(Output, Input + ": " + Result.Error);
  }

  // Written next to the target and renamed over it, so the output is either complete or absent.
  const std::string Temporary = Output + ".tmp";
  {
    std::ofstream Out(Temporary, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(Result.Image.data()), static_cast<std::streamsize>(Result.Image.size()));
    // Closing flushes the buffered bytes, so the test below also sees a write that fails at that
    // point, such as on a full disk. It also releases the file before the rename.
    Out.close();
    if (!Out) {
      return Failed(Output, Temporary + ": write error");
    }
  }
  std::error_code Error;
  std::filesystem::rename(Temporary, Output, Error);
  if (Error) {
    return Failed(Output, Output + ": " + Error.message());
  }
  return 0;
}
