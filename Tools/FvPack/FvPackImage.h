// Builds firmware volume images in the platform's volume format (described in
// Platform/Storage/StorageFirmwareVolume.h): a 24-byte volume header, then files of a 24-byte header each at a
// multiple of 8, whose data is either opaque (raw files) or a run of sections with 8-byte headers, each at a
// multiple of 8.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint8_t FV_PACK_FILE_RAW = 0x01, FV_PACK_FILE_FREEFORM = 0x02, FV_PACK_FILE_DRIVER = 0x07,
                         FV_PACK_FILE_APPLICATION = 0x09;
inline constexpr uint8_t FV_PACK_SECTION_PE32 = 0x10, FV_PACK_SECTION_USER_INTERFACE = 0x15, FV_PACK_SECTION_RAW = 0x19;

struct FV_PACK_SECTION {
  uint8_t Type = FV_PACK_SECTION_RAW;
  std::vector<uint8_t> Data;
};

struct FV_PACK_FILE {
  std::array<uint8_t, 16> Name{}; // as an EFI_GUID lies in memory
  uint8_t Type = FV_PACK_FILE_RAW;
  std::vector<uint8_t> Data;             // raw files
  std::vector<FV_PACK_SECTION> Sections; // all other files
};

// The volume image, or an empty vector with *Error set (a name used twice, a file or section too large, an
// unknown type, sections in a raw file).
std::vector<uint8_t> FvPackBuild(const std::vector<FV_PACK_FILE> &Files, std::string *Error);

// "8-4-4-4-12" hexadecimal text to the EFI_GUID bytes.
bool FvPackParseGuid(const std::string &Text, std::array<uint8_t, 16> *Guid);

// A user-interface section's data: Name as NUL-terminated UCS-2 (ASCII only; FALSE for anything else).
bool FvPackUserInterface(const std::string &Name, std::vector<uint8_t> *Data);

// One command-line entry GUID:TYPE:FILE[:SECTION[:NAME]] with the file's bytes read in (see FvPack.cpp).
bool FvPackParseEntry(const std::string &Entry, FV_PACK_FILE *File, std::string *Error);
