// The PE32+ records the converter writes, as the PE/COFF format lays them out. Fields are little-endian and
// the records are packed by construction (every member is naturally aligned), which the asserts pin down.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ElfToPe {

// Written little-endian, this gives the bytes 4D 5A, and the signature below gives 50 45 00 00.
inline constexpr std::uint16_t IMAGE_DOS_SIGNATURE = 0x5A4D;    // "MZ"
inline constexpr std::uint32_t IMAGE_NT_SIGNATURE = 0x00004550; // "PE\0\0"
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_ARM64 = 0xAA64;
// This magic selects the PE32+ form of the optional header, with a 64-bit ImageBase and no
// BaseOfData field.
inline constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;

// Tells the loader that there are no base relocations, so the image can run only at its ImageBase.
inline constexpr std::uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr std::uint16_t IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
inline constexpr std::uint16_t IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020;
inline constexpr std::uint16_t IMAGE_FILE_DEBUG_STRIPPED = 0x0200;
inline constexpr std::uint16_t IMAGE_FILE_DLL = 0x2000;

inline constexpr std::uint16_t IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr std::uint16_t IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr std::uint16_t IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;

inline constexpr std::uint16_t IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;

// Sixteen entries of 8 bytes take 128 bytes, which brings the optional header from 112 to 240.
inline constexpr std::uint32_t IMAGE_NUMBEROF_DIRECTORY_ENTRIES = 16;
// An index into DataDirectory: the entry lies 112 + 5 * 8 = 152 bytes into the optional header.
inline constexpr std::uint32_t IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;

// The CNT flags state what a section holds and the MEM flags how it may be accessed; they are
// combined with OR. Readable, executable code is 0x20 + 0x20000000 + 0x40000000 = 0x60000020.
inline constexpr std::uint32_t IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr std::uint32_t IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
inline constexpr std::uint32_t IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
inline constexpr std::uint32_t IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;

// A padding entry that loaders skip. It fills a block with an odd number of entries, so that the
// next block starts on a 4-byte boundary.
inline constexpr std::uint16_t IMAGE_REL_BASED_ABSOLUTE = 0;
// The loader adds the difference between the actual base and ImageBase to the 64-bit value in the
// slot.
inline constexpr std::uint16_t IMAGE_REL_BASED_DIR64 = 10;

struct IMAGE_DOS_HEADER {
  std::uint16_t e_magic;
  std::uint16_t e_cblp;
  std::uint16_t e_cp;
  std::uint16_t e_crlc;
  std::uint16_t e_cparhdr;
  std::uint16_t e_minalloc;
  std::uint16_t e_maxalloc;
  std::uint16_t e_ss;
  std::uint16_t e_sp;
  std::uint16_t e_csum;
  std::uint16_t e_ip;
  std::uint16_t e_cs;
  std::uint16_t e_lfarlc;
  std::uint16_t e_ovno;
  std::uint16_t e_res[4];
  std::uint16_t e_oemid;
  std::uint16_t e_oeminfo;
  std::uint16_t e_res2[10];
  // File offset of the NT headers. The thirty 16-bit fields before it take 60 bytes, hence 0x3C.
  std::uint32_t e_lfanew;
};
static_assert(sizeof(IMAGE_DOS_HEADER) == 64 && offsetof(IMAGE_DOS_HEADER, e_lfanew) == 0x3C);

struct IMAGE_FILE_HEADER {
  std::uint16_t Machine;
  std::uint16_t NumberOfSections;
  std::uint32_t TimeDateStamp;
  std::uint32_t PointerToSymbolTable;
  std::uint32_t NumberOfSymbols;
  // Readers find the section table by adding this size to the start of the optional header, so it
  // must match the header written, 240 bytes with all sixteen directories.
  std::uint16_t SizeOfOptionalHeader;
  std::uint16_t Characteristics;
};
static_assert(sizeof(IMAGE_FILE_HEADER) == 20);

struct IMAGE_DATA_DIRECTORY {
  std::uint32_t VirtualAddress;
  std::uint32_t Size;
};
static_assert(sizeof(IMAGE_DATA_DIRECTORY) == 8);

struct IMAGE_OPTIONAL_HEADER64 {
  std::uint16_t Magic;
  std::uint8_t MajorLinkerVersion;
  std::uint8_t MinorLinkerVersion;
  std::uint32_t SizeOfCode;
  std::uint32_t SizeOfInitializedData;
  std::uint32_t SizeOfUninitializedData;
  std::uint32_t AddressOfEntryPoint;
  std::uint32_t BaseOfCode;
  // The fields before it add up to 24 bytes, a multiple of 8, so the compiler inserts no padding
  // here.
  std::uint64_t ImageBase;
  std::uint32_t SectionAlignment;
  std::uint32_t FileAlignment;
  std::uint16_t MajorOperatingSystemVersion;
  std::uint16_t MinorOperatingSystemVersion;
  std::uint16_t MajorImageVersion;
  std::uint16_t MinorImageVersion;
  std::uint16_t MajorSubsystemVersion;
  std::uint16_t MinorSubsystemVersion;
  std::uint32_t Win32VersionValue;
  // The span in memory from the base to the end of the last section, headers included, as a
  // multiple of SectionAlignment.
  std::uint32_t SizeOfImage;
  // Covers the DOS header, NT headers and section table, rounded up to FileAlignment. With the NT
  // headers right after the DOS header and four sections, 64 + 264 + 160 = 488 becomes 512.
  std::uint32_t SizeOfHeaders;
  std::uint32_t CheckSum;
  std::uint16_t Subsystem;
  std::uint16_t DllCharacteristics;
  std::uint64_t SizeOfStackReserve;
  std::uint64_t SizeOfStackCommit;
  std::uint64_t SizeOfHeapReserve;
  std::uint64_t SizeOfHeapCommit;
  std::uint32_t LoaderFlags;
  std::uint32_t NumberOfRvaAndSizes;
  IMAGE_DATA_DIRECTORY DataDirectory[IMAGE_NUMBEROF_DIRECTORY_ENTRIES];
};
static_assert(sizeof(IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);

struct IMAGE_NT_HEADERS64 {
  std::uint32_t Signature;
  IMAGE_FILE_HEADER FileHeader;
  IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
static_assert(sizeof(IMAGE_NT_HEADERS64) == 264 && offsetof(IMAGE_NT_HEADERS64, OptionalHeader) == 24);

inline constexpr std::size_t IMAGE_SIZEOF_SHORT_NAME = 8;

struct IMAGE_SECTION_HEADER {
  // Shorter names are padded with zeros; a name of eight characters has no terminator.
  std::uint8_t Name[IMAGE_SIZEOF_SHORT_NAME];
  // When this exceeds SizeOfRawData, the loader zero-fills the rest. Sizes of 0x1800 and 0x600
  // leave 0x1200 zero bytes, which is how a .bss tail needs no file space.
  std::uint32_t VirtualSize;
  std::uint32_t VirtualAddress;
  std::uint32_t SizeOfRawData;
  std::uint32_t PointerToRawData;
  std::uint32_t PointerToRelocations;
  std::uint32_t PointerToLinenumbers;
  std::uint16_t NumberOfRelocations;
  std::uint16_t NumberOfLinenumbers;
  std::uint32_t Characteristics;
};
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40 && offsetof(IMAGE_SECTION_HEADER, Characteristics) == 36);

// Header of one page's block in the base relocation table; the 16-bit entries (type << 12 | page offset)
// follow it.
struct IMAGE_BASE_RELOCATION {
  // The page's RVA. A slot at 0x3018 belongs to the block for 0x3000 and has the DIR64 entry
  // 0xA018.
  std::uint32_t VirtualAddress;
  // Counts this header as well as the entries: three entries and one padding entry give 8 + 4 * 2
  // = 16.
  std::uint32_t SizeOfBlock;
};
static_assert(sizeof(IMAGE_BASE_RELOCATION) == 8);

} // namespace ElfToPe
