// VolumePack: packs files into one of our volume images, or volume images into a disk image.
//
//   VolumePack OUT.img DIR                 every file and directory below DIR
//   VolumePack OUT.img NAME=FILE...        FILE stored as NAME ('/' or '\' between names)
//   VolumePack --disk gpt|mbr OUT.img PART.img...   a partitioned disk holding each PART.img in turn
//   --label TEXT (before OUT.img) names the volume.
#include "VolumePack.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Packs input files into one volume image, or finished volume images into one partitioned disk.
// main picks the mode from its first argument, reads the inputs whole into memory, hands them to
// VolumePackBuild or VolumePackDisk and writes the result in one step at the end. A failed read or
// build therefore returns before the output file is opened. The exit code is 0 for success, 1 for
// a failure reported on stderr and 2 for bad arguments.
bool ReadFile(const std::string &Path, std::vector<uint8_t> *Data) {
  std::ifstream Stream(Path, std::ios::binary);
  if (!Stream) {
    return false;
  }
  Data->assign(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
  return !Stream.bad();
}

// Truncates an existing file. A failed open needs no test of its own: the write then does nothing
// and the stream stays in its failed state, which the result reports.
bool WriteFile(const std::string &Path, const std::vector<uint8_t> &Data) {
  std::ofstream Stream(Path, std::ios::binary | std::ios::trunc);
  Stream.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  return static_cast<bool>(Stream);
}

int Usage() {
  std::fprintf(stderr, "usage: VolumePack [--label TEXT] OUT.img DIR\n"
                       "       VolumePack [--label TEXT] OUT.img NAME=FILE...\n"
                       "       VolumePack --disk gpt|mbr OUT.img PART.img...\n");
  return 2;
}

} // namespace

int main(int Argc, char **Argv) {
  std::vector<std::string> Arguments(Argv + 1, Argv + Argc);
  std::string Error;
  std::vector<uint8_t> Output;
  if (!Arguments.empty() && Arguments[0] == "--disk") {
    if (Arguments.size() < 4 || (Arguments[1] != "gpt" && Arguments[1] != "mbr")) {
      return Usage();
    }
    std::vector<VOLUME_PACK_PARTITION> Partitions;
    for (size_t Index = 3; Index < Arguments.size(); Index++) {
      VOLUME_PACK_PARTITION Partition;
      if (!ReadFile(Arguments[Index], &Partition.Content)) {
        std::fprintf(stderr, "VolumePack: %s cannot be read\n", Arguments[Index].c_str());
        return 1;
      }
      Partitions.push_back(std::move(Partition));
    }
    if (!VolumePackDisk(Arguments[1] == "gpt" ? VolumePackGpt : VolumePackMbr, Partitions, 0x1D15C0DE, &Output,
                        &Error)) {
      std::fprintf(stderr, "VolumePack: %s\n", Error.c_str());
      return 1;
    }
  } else {
    std::u16string Label;
    if (Arguments.size() >= 2 && Arguments[0] == "--label") {
      for (char Char : Arguments[1]) {
        // Through unsigned char a byte above 0x7F keeps its value: 0xE9 becomes U+00E9, where a
        // signed char would widen to 0xFFE9.
        Label.push_back(static_cast<unsigned char>(Char));
      }
      // With the option erased, OUT.img is Arguments[0] again, which the indexes below and the
      // final write count on.
      Arguments.erase(Arguments.begin(), Arguments.begin() + 2);
    }
    if (Arguments.size() < 2) {
      return Usage();
    }
    std::vector<VOLUME_PACK_ENTRY> Entries;
    std::error_code Code;
    if (Arguments.size() == 2 && Arguments[1].find('=') == std::string::npos &&
        std::filesystem::is_directory(Arguments[1], Code)) {
      std::filesystem::path Root = Arguments[1];
      // An error ends the walk just as reaching the end does, so Code has to be tested again after
      // the loop.
      for (auto Walk = std::filesystem::recursive_directory_iterator(Root, Code);
           !Code && Walk != std::filesystem::recursive_directory_iterator(); Walk.increment(Code)) {
        VOLUME_PACK_ENTRY Entry;
        // Relative to Root, so the stored names start below DIR. The '/' separators become '\' in
        // VolumePackBuild, which also sorts, so the order of the walk does not matter.
        Entry.Path = std::filesystem::relative(Walk->path(), Root).generic_string();
        Entry.Directory = Walk->is_directory();
        if (!Entry.Directory && !ReadFile(Walk->path().string(), &Entry.Data)) {
          std::fprintf(stderr, "VolumePack: %s cannot be read\n", Walk->path().c_str());
          return 1;
        }
        Entries.push_back(std::move(Entry));
      }
      if (Code) {
        std::fprintf(stderr, "VolumePack: %s: %s\n", Arguments[1].c_str(), Code.message().c_str());
        return 1;
      }
    } else {
      for (size_t Index = 1; Index < Arguments.size(); Index++) {
        // The first '=' splits the argument: a=b=c stores the file b=c under the name a.
        size_t Equals = Arguments[Index].find('=');
        if (Equals == std::string::npos || Equals == 0) {
          return Usage();
        }
        VOLUME_PACK_ENTRY Entry;
        Entry.Path = Arguments[Index].substr(0, Equals);
        std::string File = Arguments[Index].substr(Equals + 1);
        if (!ReadFile(File, &Entry.Data)) {
          std::fprintf(stderr, "VolumePack: %s cannot be read\n", File.c_str());
          return 1;
        }
        Entries.push_back(std::move(Entry));
      }
    }
    if (!VolumePackBuild(Entries, Label, &Output, &Error)) {
      std::fprintf(stderr, "VolumePack: %s\n", Error.c_str());
      return 1;
    }
  }
  if (!WriteFile(Arguments[Arguments[0] == "--disk" ? 2 : 0], Output)) {
    std::fprintf(stderr, "VolumePack: cannot write the output\n");
    return 1;
  }
  return 0;
}
