// FvPack: packs files into a firmware volume image for the platform's volume driver.
//
//   FvPack OUT.fv ENTRY...
//
// Each ENTRY is GUID:TYPE:FILE[:SECTION[:NAME]]:
//   GUID     the file's name, 8-4-4-4-12 hexadecimal digits
//   TYPE     raw (the file's bytes as they are, no sections), freeform, driver or application
//   FILE     the host file whose bytes go in
//   SECTION  pe32 or raw: the section that holds FILE's bytes (default pe32, raw for freeform); not for raw files
//   NAME     adds a user-interface section with NAME (ASCII)
// A driver file's PE32 section is what the firmware loads and hands to its dispatcher. Files appear in the
// volume in the order given. Exit status 0, or 2 with a message for a bad command line or input.
#include "FvPackImage.h"

#include <cstdio>
#include <fstream>

int main(int Argc, char **Argv) {
  if (Argc < 2 || std::string(Argv[1]) == "--help" || std::string(Argv[1]) == "-h") {
    std::fprintf(Argc < 2 ? stderr : stdout,
                 "usage: FvPack OUT.fv GUID:TYPE:FILE[:SECTION[:NAME]]...\n"
                 "  TYPE     raw | freeform | driver | application\n"
                 "  SECTION  pe32 | raw (default pe32, raw for freeform; raw files have no sections)\n"
                 "  NAME     adds a user-interface section\n");
    return Argc < 2 ? 2 : 0;
  }
  std::vector<FV_PACK_FILE> Files;
  std::string Error;
  for (int Index = 2; Index < Argc; Index++) {
    FV_PACK_FILE File;
    if (!FvPackParseEntry(Argv[Index], &File, &Error)) {
      std::fprintf(stderr, "FvPack: %s\n", Error.c_str());
      return 2;
    }
    Files.push_back(std::move(File));
  }
  std::vector<uint8_t> Image = FvPackBuild(Files, &Error);
  if (Image.empty()) {
    std::fprintf(stderr, "FvPack: %s\n", Error.c_str());
    return 2;
  }
  std::ofstream Out(Argv[1], std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Image.data()), static_cast<std::streamsize>(Image.size()));
  Out.close();
  if (!Out) {
    std::fprintf(stderr, "FvPack: cannot write '%s'\n", Argv[1]);
    return 2;
  }
  return 0;
}
