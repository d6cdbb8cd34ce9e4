// Firmware volume images of the platform's format.
#include "FvPackImage.h"

#include <StorageFirmwareVolume.h>

#include <cctype>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <limits>

namespace {

// The record layouts are the firmware's own (StorageFirmwareVolume.h); the tool's type numbers must be its too.
constexpr size_t FvHeaderSize = sizeof(STORAGE_FV_HEADER), SectionHeaderSize = sizeof(STORAGE_FV_SECTION_HEADER),
                 Alignment = STORAGE_FV_ALIGNMENT;
// The type numbers go into the image unconverted, so a mismatch with the firmware's values has to
// stop the build.
static_assert(FV_PACK_FILE_RAW == EFI_FV_FILETYPE_RAW && FV_PACK_FILE_FREEFORM == EFI_FV_FILETYPE_FREEFORM &&
              FV_PACK_FILE_DRIVER == EFI_FV_FILETYPE_DRIVER && FV_PACK_FILE_APPLICATION == EFI_FV_FILETYPE_APPLICATION);
static_assert(FV_PACK_SECTION_PE32 == EFI_SECTION_PE32 &&
              FV_PACK_SECTION_USER_INTERFACE == EFI_SECTION_USER_INTERFACE && FV_PACK_SECTION_RAW == EFI_SECTION_RAW);

// Appends the low Bytes bytes of Value, lowest first whatever the host's byte order: 0x1234 in 4
// bytes becomes 34 12 00 00. Higher bytes are dropped silently, so callers check the range first.
// Bytes must not exceed 8.
void Put(std::vector<uint8_t> &Out, uint64_t Value, size_t Bytes) {
  for (size_t Index = 0; Index < Bytes; Index++) {
    Out.push_back(static_cast<uint8_t>(Value >> (8 * Index)));
  }
}

// Alignment is counted from the start of Out, which is the start of the volume, and not from the
// current file. An aligned buffer stays as it is.
void Pad(std::vector<uint8_t> &Out) {
  while (Out.size() % Alignment != 0) {
    Out.push_back(0);
  }
}

bool KnownFileType(uint8_t Type) {
  return Type == FV_PACK_FILE_RAW || Type == FV_PACK_FILE_FREEFORM || Type == FV_PACK_FILE_DRIVER ||
         Type == FV_PACK_FILE_APPLICATION;
}

bool KnownSectionType(uint8_t Type) {
  return Type == FV_PACK_SECTION_PE32 || Type == FV_PACK_SECTION_USER_INTERFACE || Type == FV_PACK_SECTION_RAW;
}

int HexDigit(char Character) {
  if (Character >= '0' && Character <= '9') {
    return Character - '0';
  }
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a signed char can hold.
  Character = static_cast<char>(std::tolower(static_cast<unsigned char>(Character)));
  return Character >= 'a' && Character <= 'f' ? Character - 'a' + 10 : -1;
}

// Empty fields are kept, so "a::b" yields three parts and an empty text yields one.
// FvPackParseEntry relies on this to take a NAME after an omitted SECTION.
std::vector<std::string> Split(const std::string &Text, char Separator) {
  std::vector<std::string> Parts(1);
  for (char Character : Text) {
    if (Character == Separator) {
      Parts.emplace_back();
    } else {
      Parts.back().push_back(Character);
    }
  }
  return Parts;
}

} // namespace

// Builds the volume in one buffer: space for the header, then the files in order, then the header
// itself once the total size is known. On failure it sets Error and returns an empty vector.
// Success is never empty, since even a list without files yields a header, so callers can test for
// emptiness.
std::vector<uint8_t> FvPackBuild(const std::vector<FV_PACK_FILE> &Files, std::string *Error) {
  std::vector<uint8_t> Out;
  Out.resize(FvHeaderSize);
  for (size_t Index = 0; Index < Files.size(); Index++) {
    const FV_PACK_FILE &File = Files[Index];
    // Names must be unique within the volume. Messages count files from 1, in the order given.
    for (size_t Other = 0; Other < Index; Other++) {
      if (Files[Other].Name == File.Name) {
        *Error = "file " + std::to_string(Index + 1) + " has the name of file " + std::to_string(Other + 1);
        return {};
      }
    }
    if (!KnownFileType(File.Type)) {
      *Error = "file " + std::to_string(Index + 1) + " has an unknown type";
      return {};
    }
    if (File.Type == FV_PACK_FILE_RAW && !File.Sections.empty()) {
      *Error = "raw file " + std::to_string(Index + 1) + " cannot hold sections";
      return {};
    }
    // Remembered because the file's size is known only after its contents are appended; the size
    // field is then found relative to this offset.
    size_t Start = Out.size();
    Out.insert(Out.end(), File.Name.begin(), File.Name.end());
    Out.push_back(File.Type);
    Put(Out, 0, 3);
    Put(Out, 0, 4); // the size, filled in below
    if (File.Type == FV_PACK_FILE_RAW) {
      Out.insert(Out.end(), File.Data.begin(), File.Data.end());
    }
    for (size_t Number = 0; Number < File.Sections.size(); Number++) {
      const FV_PACK_SECTION &Section = File.Sections[Number];
      if (!KnownSectionType(Section.Type)) {
        *Error = "file " + std::to_string(Index + 1) + " has a section of unknown type";
        return {};
      }
      // Subtracting the header from the limit avoids the overflow that adding it to the data size
      // could cause. The sum written below therefore fits its 4-byte field.
      if (Section.Data.size() > std::numeric_limits<uint32_t>::max() - SectionHeaderSize) {
        *Error = "file " + std::to_string(Index + 1) + " has a section that is too large";
        return {};
      }
      // Padding goes between sections: the first follows the file header directly, and nothing is
      // added after the last until the file's size has been taken.
      if (Number != 0) {
        Pad(Out);
      }
      // The section's size includes its header but not the padding after it, so a reader has to
      // round up to reach the next section.
      Put(Out, Section.Data.size() + SectionHeaderSize, 4);
      Out.push_back(Section.Type);
      Put(Out, 0, 3);
      Out.insert(Out.end(), Section.Data.begin(), Section.Data.end());
    }
    // Covers the file header, contents and padding between sections, but not the padding after the
    // file. A raw file of 5 bytes has size 16 + 1 + 3 + 4 + 5 = 29.
    size_t Size = Out.size() - Start;
    // Sections that each fit in 32 bits can still exceed that together.
    if (Size > std::numeric_limits<uint32_t>::max()) {
      *Error = "file " + std::to_string(Index + 1) + " is too large";
      return {};
    }
    for (size_t Byte = 0; Byte < 4; Byte++) {
      Out[Start + offsetof(STORAGE_FV_FILE_HEADER, Size) + Byte] = static_cast<uint8_t>(Size >> (8 * Byte));
    }
    // Aligns the next file. It also runs after the last one, so the volume size recorded below
    // includes this padding.
    Pad(Out);
  }
  // The fields add up to 24 bytes and overwrite the space reserved at the start. This must come
  // last, because Out.size() is final only now.
  std::vector<uint8_t> Header;
  Put(Header, STORAGE_FV_MAGIC, 4);
  Put(Header, STORAGE_FV_VERSION, 2);
  Put(Header, FvHeaderSize, 2);
  Put(Header, Out.size(), 8);
  Put(Header, Files.size(), 4);
  Put(Header, 0, 4);
  std::copy(Header.begin(), Header.end(), Out.begin());
  return Out;
}

// Guid is left untouched when the text is rejected. Digits may be in either case.
bool FvPackParseGuid(const std::string &Text, std::array<uint8_t, 16> *Guid) {
  static constexpr size_t Dashes[] = {8, 13, 18, 23};
  if (Text.size() != 36) {
    return false;
  }
  std::string Hex;
  for (size_t Index = 0; Index < Text.size(); Index++) {
    bool Dash = Index == Dashes[0] || Index == Dashes[1] || Index == Dashes[2] || Index == Dashes[3];
    // A dash must stand at these four positions and nowhere else, which leaves exactly 32 digits
    // for the 16 bytes below.
    if (Dash != (Text[Index] == '-') || (!Dash && HexDigit(Text[Index]) < 0)) {
      return false;
    }
    if (!Dash) {
      Hex.push_back(Text[Index]);
    }
  }
  uint8_t Bytes[16];
  for (size_t Index = 0; Index < 16; Index++) {
    Bytes[Index] = static_cast<uint8_t>(HexDigit(Hex[2 * Index]) << 4 | HexDigit(Hex[2 * Index + 1]));
  }
  // Data1, Data2 and Data3 are little-endian numbers; Data4 is bytes in text order.
  static constexpr size_t Order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // For example, 00112233-4455-6677-8899-AABBCCDDEEFF is stored as 33 22 11 00 55 44 77 66 88 99
  // AA BB CC DD EE FF.
  for (size_t Index = 0; Index < 16; Index++) {
    (*Guid)[Index] = Bytes[Order[Index]];
  }
  return true;
}

// Widens ASCII to 16-bit little-endian characters with a terminator: "Ab" becomes 41 00 62 00 00
// 00. An empty name yields just the terminator, so the caller rejects it beforehand. After a
// failure, Data may hold part of the name.
bool FvPackUserInterface(const std::string &Name, std::vector<uint8_t> *Data) {
  Data->clear();
  for (char Character : Name) {
    if (static_cast<unsigned char>(Character) >= 0x80 || Character == 0) {
      return false;
    }
    Data->push_back(static_cast<uint8_t>(Character));
    Data->push_back(0);
  }
  Data->push_back(0);
  Data->push_back(0);
  return true;
}

// Checks the text fields before opening the host file, except NAME, which is converted last. On
// failure File may be partly filled, so use it only when the result is true.
bool FvPackParseEntry(const std::string &Entry, FV_PACK_FILE *File, std::string *Error) {
  std::vector<std::string> Parts = Split(Entry, ':');
  if (Parts.size() < 3 || Parts.size() > 5) {
    *Error = "'" + Entry + "' is not GUID:TYPE:FILE[:SECTION[:NAME]]";
    return false;
  }
  *File = FV_PACK_FILE{};
  if (!FvPackParseGuid(Parts[0], &File->Name)) {
    *Error = "'" + Parts[0] + "' is not a GUID";
    return false;
  }
  const std::string &Type = Parts[1];
  std::string Section = Parts.size() > 3 ? Parts[3] : "";
  if (Type == "raw") {
    File->Type = FV_PACK_FILE_RAW;
  } else if (Type == "freeform") {
    File->Type = FV_PACK_FILE_FREEFORM;
  } else if (Type == "driver") {
    File->Type = FV_PACK_FILE_DRIVER;
  } else if (Type == "application") {
    File->Type = FV_PACK_FILE_APPLICATION;
  } else {
    *Error = "'" + Type + "' is not a file type (raw, freeform, driver, application)";
    return false;
  }
  // A raw file may have an empty fourth field, but a fifth is refused even when empty.
  if (File->Type == FV_PACK_FILE_RAW && (!Section.empty() || Parts.size() > 4)) {
    *Error = "a raw file has no sections: '" + Entry + "'";
    return false;
  }
  // An omitted SECTION and an empty one mean the same. For a raw file the default chosen here has
  // no effect, as the function returns before using it.
  if (Section.empty()) {
    Section = File->Type == FV_PACK_FILE_FREEFORM ? "raw" : "pe32";
  }
  if (Section != "pe32" && Section != "raw") {
    *Error = "'" + Section + "' is not a section type (pe32, raw)";
    return false;
  }
  std::ifstream Stream(Parts[2], std::ios::binary);
  if (!Stream) {
    *Error = "cannot read '" + Parts[2] + "'";
    return false;
  }
  std::vector<uint8_t> Bytes{std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
  if (Stream.bad()) {
    *Error = "cannot read '" + Parts[2] + "'";
    return false;
  }
  if (File->Type == FV_PACK_FILE_RAW) {
    File->Data = std::move(Bytes);
    return true;
  }
  File->Sections.push_back({Section == "pe32" ? FV_PACK_SECTION_PE32 : FV_PACK_SECTION_RAW, std::move(Bytes)});
  // The name section follows the data section. With "driver:a.efi::Shell" after the GUID, the
  // empty SECTION becomes pe32 and Shell is added as the second section.
  if (Parts.size() == 5) {
    FV_PACK_SECTION Name{FV_PACK_SECTION_USER_INTERFACE, {}};
    if (Parts[4].empty() || !FvPackUserInterface(Parts[4], &Name.Data)) {
      *Error = "'" + Parts[4] + "' is not a file name (ASCII, not empty)";
      return false;
    }
    File->Sections.push_back(std::move(Name));
  }
  return true;
}
