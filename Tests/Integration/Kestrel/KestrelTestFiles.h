// Files the Kestrel process tests hand uefi-host (kernel images, initial RAM disks, trees) and the shell commands
// that run it and dtc.
#pragma once
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace KestrelTest {

using BYTES = std::vector<uint8_t>;

// The device path of uefi-host's --volume directory.
inline const std::string HostVolume = "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)";

inline const std::string PlainTree = "/dts-v1/;\n/ { #address-cells = <2>; #size-cells = <2>; chosen { }; };\n";

inline std::string Quote(const std::string &Text) {
  std::string Result = "'";
  for (char Character : Text) {
    Result += Character == '\'' ? std::string("'\\''") : std::string(1, Character);
  }
  return Result + "'";
}

// Runs Command through the shell and returns its exit status, with its standard output in *Output.
inline int RunCommand(const std::string &Command, std::string *Output) {
  Output->clear();
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    return -1;
  }
  char Buffer[4096];
  size_t Count;
  while ((Count = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) {
    Output->append(Buffer, Count);
  }
  int Status = pclose(Pipe);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

inline BYTES ReadBytes(const std::filesystem::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  return BYTES(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::filesystem::path &Path) {
  BYTES Bytes = ReadBytes(Path);
  return std::string(Bytes.begin(), Bytes.end());
}

inline void WriteBytes(const std::filesystem::path &Path, const BYTES &Bytes) {
  std::filesystem::create_directories(Path.parent_path());
  std::ofstream File(Path, std::ios::binary | std::ios::trunc);
  File.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// The KEY=VALUE lines of a hand-off file.
inline std::map<std::string, std::string> KeyValues(const std::string &Text) {
  std::map<std::string, std::string> Result;
  std::istringstream Lines(Text);
  std::string Line;
  while (std::getline(Lines, Line)) {
    size_t Equals = Line.find('=');
    if (Equals != std::string::npos) {
      Result[Line.substr(0, Equals)] = Line.substr(Equals + 1);
    }
  }
  return Result;
}

inline void PutLe64(BYTES &Bytes, size_t Offset, uint64_t Value) {
  for (int Index = 0; Index < 8; Index++) {
    Bytes[Offset + Index] = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

// The legacy 64-byte image header's magic, big-endian as its writers store it.
inline void PutLegacyMagic(BYTES &Bytes) {
  const uint8_t Magic[] = {0x27, 0x05, 0x19, 0x56};
  std::memcpy(Bytes.data(), Magic, sizeof(Magic));
}

// An arm64 Image: header with text_offset and image_size (the BSS lies beyond the file), optionally behind a
// legacy header, and a body that is not all zero so that a short or shifted copy would show.
inline BYTES Arm64Kernel(size_t FileSize, uint64_t TextOffset, uint64_t ImageSize, bool Legacy) {
  BYTES Image(FileSize);
  for (size_t Index = 0; Index < FileSize; Index++) {
    Image[Index] = static_cast<uint8_t>(Index * 7 + 3);
  }
  size_t Header = Legacy ? 64 : 0;
  std::memset(Image.data() + Header, 0, 64);
  PutLe64(Image, Header + 8, TextOffset);
  PutLe64(Image, Header + 16, ImageSize);
  std::memcpy(Image.data() + Header + 56, "ARM\x64", 4);
  if (Legacy) {
    std::memset(Image.data(), 0, 64);
    PutLegacyMagic(Image);
  }
  return Image;
}

inline BYTES Initrd(size_t Size, bool Legacy) {
  BYTES Image(Size, 0x11);
  if (Legacy) {
    PutLegacyMagic(Image);
  }
  return Image;
}

} // namespace KestrelTest
