// The PE/COFF records a firmware image loader reads: the DOS stub header, the PE32+ headers, section headers and
// base relocations. All fields are little-endian.
//
// The records are naturally aligned with no padding, so they are not packed; a loader overlays them only at
// offsets it has checked are aligned (e_lfanew a multiple of 8) and inside the file, or copies them out first.
#pragma once
#include <Uefi/Base.h>

// Describes, as plain C records and constants, the byte layout a loader reads from a PE/COFF
// image. Control starts at the DOS header, whose e_lfanew leads to the NT headers; these hold the
// COFF file header and an optional header, whose Magic tells PE32 from PE32+. The section headers
// come next and map file ranges to addresses in memory, while the data directories point to tables
// such as base relocations and debug entries. The UEFI_LAYOUT and UEFI_OFFSET lines state the
// sizes and offsets the records must keep, since field order and width here are the file format
// itself.
inline constexpr UINT16 EFI_IMAGE_DOS_SIGNATURE = 0x5A4D; // "MZ"
// The bytes 50 45 00 00 read as one little-endian UINT32 give 0x00004550, so the signature can be
// compared in a single load.
inline constexpr UINT32 EFI_IMAGE_NT_SIGNATURE = 0x00004550; // "PE\0\0"

//
// Machine types.
//
inline constexpr UINT16 IMAGE_FILE_MACHINE_I386 = 0x014C, IMAGE_FILE_MACHINE_EBC = 0x0EBC,
                        IMAGE_FILE_MACHINE_X64 = 0x8664, IMAGE_FILE_MACHINE_ARMTHUMB_MIXED = 0x01C2,
                        IMAGE_FILE_MACHINE_ARM64 = 0xAA64, IMAGE_FILE_MACHINE_RISCV32 = 0x5032,
                        IMAGE_FILE_MACHINE_RISCV64 = 0x5064, IMAGE_FILE_MACHINE_RISCV128 = 0x5128,
                        IMAGE_FILE_MACHINE_LOONGARCH32 = 0x6232, IMAGE_FILE_MACHINE_LOONGARCH64 = 0x6264;
// The EFI_ names take their values from the IMAGE_FILE_ ones, so a machine number is written once
// and the two spellings cannot drift apart.
inline constexpr UINT16 EFI_IMAGE_MACHINE_IA32 = IMAGE_FILE_MACHINE_I386,
                        EFI_IMAGE_MACHINE_EBC = IMAGE_FILE_MACHINE_EBC,
                        EFI_IMAGE_MACHINE_X64 = IMAGE_FILE_MACHINE_X64,
                        EFI_IMAGE_MACHINE_ARMTHUMB_MIXED = IMAGE_FILE_MACHINE_ARMTHUMB_MIXED,
                        EFI_IMAGE_MACHINE_AARCH64 = IMAGE_FILE_MACHINE_ARM64,
                        EFI_IMAGE_MACHINE_RISCV32 = IMAGE_FILE_MACHINE_RISCV32,
                        EFI_IMAGE_MACHINE_RISCV64 = IMAGE_FILE_MACHINE_RISCV64,
                        EFI_IMAGE_MACHINE_RISCV128 = IMAGE_FILE_MACHINE_RISCV128,
                        EFI_IMAGE_MACHINE_LOONGARCH32 = IMAGE_FILE_MACHINE_LOONGARCH32,
                        EFI_IMAGE_MACHINE_LOONGARCH64 = IMAGE_FILE_MACHINE_LOONGARCH64;

//
// DOS header: only e_magic and e_lfanew matter to a loader.
//
typedef struct {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  // File offset of the NT headers. It is unsigned and comes from the file, so a bounds check must
  // not add to it in 32 bits: 0xFFFFFFF8 + 264 wraps to 0x100 and would look in range.
  UINT32 e_lfanew;
} EFI_IMAGE_DOS_HEADER;
// Fourteen 16-bit fields give 28 bytes, e_res ends at 36, the two OEM fields at 40 and e_res2 at
// 60, where the 4-byte e_lfanew completes the 64.
UEFI_LAYOUT(EFI_IMAGE_DOS_HEADER, 64);
UEFI_OFFSET(EFI_IMAGE_DOS_HEADER, e_lfarlc, 24);
UEFI_OFFSET(EFI_IMAGE_DOS_HEADER, e_oemid, 36);
UEFI_OFFSET(EFI_IMAGE_DOS_HEADER, e_lfanew, 60);

//
// COFF file header.
//
typedef struct {
  UINT16 Machine;
  // Number of 40-byte section headers. Even the largest count, 65535, needs 2,621,400 bytes, so
  // this product fits in 32 bits; adding the table's offset to it still needs a range check.
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // The distance from the start of the optional header to the section table. It need not equal the
  // size of the struct: a PE32+ header with only 6 directories takes 112 + 6 * 8 = 160 bytes, not
  // 240.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
} EFI_IMAGE_FILE_HEADER;
UEFI_LAYOUT(EFI_IMAGE_FILE_HEADER, 20);
UEFI_OFFSET(EFI_IMAGE_FILE_HEADER, TimeDateStamp, 4);
UEFI_OFFSET(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader, 16);
UEFI_OFFSET(EFI_IMAGE_FILE_HEADER, Characteristics, 18);
inline constexpr UINT32 EFI_IMAGE_SIZEOF_FILE_HEADER = 20;

// Independent bits of FileHeader.Characteristics, tested with a mask. RELOCS_STRIPPED means there
// is no relocation data, so such an image can run only at its ImageBase.
inline constexpr UINT16 EFI_IMAGE_FILE_RELOCS_STRIPPED = 0x0001, EFI_IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002,
                        EFI_IMAGE_FILE_LINE_NUMS_STRIPPED = 0x0004, EFI_IMAGE_FILE_LOCAL_SYMS_STRIPPED = 0x0008,
                        EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020, EFI_IMAGE_FILE_BYTES_REVERSED_LO = 0x0080,
                        EFI_IMAGE_FILE_32BIT_MACHINE = 0x0100, EFI_IMAGE_FILE_DEBUG_STRIPPED = 0x0200,
                        EFI_IMAGE_FILE_SYSTEM = 0x1000, EFI_IMAGE_FILE_DLL = 0x2000,
                        EFI_IMAGE_FILE_BYTES_REVERSED_HI = 0x8000;

//
// Data directories.
//
typedef struct {
  // An address relative to the image base, except in the SECURITY entry, where it is a file offset
  // because certificates are not mapped with the image.
  UINT32 VirtualAddress;
  UINT32 Size;
} EFI_IMAGE_DATA_DIRECTORY;
UEFI_LAYOUT(EFI_IMAGE_DATA_DIRECTORY, 8);

// Capacity of the DataDirectory arrays. How many entries a given image really has is in
// NumberOfRvaAndSizes.
inline constexpr UINT32 EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES = 16;
// Indexes into DataDirectory, not flags. In a PE32+ header entry 5, BASERELOC, lies at 112 + 5 * 8
// = 152 bytes from the start of the optional header. Index 15 has no name here though the array
// has room for it.
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_EXPORT = 0, EFI_IMAGE_DIRECTORY_ENTRY_IMPORT = 1,
                        EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE = 2, EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3,
                        EFI_IMAGE_DIRECTORY_ENTRY_SECURITY = 4, EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC = 5,
                        EFI_IMAGE_DIRECTORY_ENTRY_DEBUG = 6, EFI_IMAGE_DIRECTORY_ENTRY_ARCHITECTURE = 7,
                        EFI_IMAGE_DIRECTORY_ENTRY_GLOBALPTR = 8, EFI_IMAGE_DIRECTORY_ENTRY_TLS = 9,
                        EFI_IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG = 10, EFI_IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT = 11,
                        EFI_IMAGE_DIRECTORY_ENTRY_IAT = 12, EFI_IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT = 13,
                        EFI_IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR = 14;

//
// Optional headers. Only PE32+ is loaded; the PE32 form is here so a loader can recognise and refuse it.
//
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x010B, EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x020B;

// Magic is the first field in both forms, so it can be read before the form is known. Past
// BaseOfCode the forms part, and later fields must be read through the matching struct.
typedef struct {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  // Present only in PE32. Its 4 bytes at offset 24 plus the 32-bit ImageBase at 28 fill the space
  // PE32+ gives to a 64-bit ImageBase, so SectionAlignment is at 32 in both.
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  // These four sizes are 32-bit here and 64-bit in PE32+, which moves NumberOfRvaAndSizes from 92
  // to 108 and DataDirectory from 96 to 112.
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER32;
UEFI_LAYOUT(EFI_IMAGE_OPTIONAL_HEADER32, 224);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase, 28);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem, 68);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes, 92);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory, 96);

typedef struct {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  // Relative to the loaded base, not to the file. Zero means the image has no entry point.
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  // The address the image was linked for. Loading elsewhere means adding the difference to each
  // relocated address: linked at 0x10000000 and loaded at 0x7E000000, the delta is 0x6E000000.
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  // Bytes the image takes up in memory, headers included. Section ranges and directory addresses
  // have to stay below it.
  UINT32 SizeOfImage;
  // Bytes at the start of the file that hold the headers and section table; a loader copies them
  // to the image base before the sections.
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  // Check this before indexing DataDirectory: with a value of 5 the BASERELOC entry, index 5, does
  // not exist and its bytes may already belong to the section table.
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER64;
// The fixed part is 112 bytes and the 16 directories add 16 * 8 = 128.
UEFI_LAYOUT(EFI_IMAGE_OPTIONAL_HEADER64, 240);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint, 16);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, BaseOfCode, 20);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase, 24);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment, 32);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, MajorSubsystemVersion, 48);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage, 56);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders, 60);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, CheckSum, 64);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem, 68);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, DllCharacteristics, 70);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfStackReserve, 72);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeapCommit, 96);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, LoaderFlags, 104);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes, 108);
UEFI_OFFSET(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory, 112);

// Values of the Subsystem field, compared whole and not as bits. The EFI kinds decide the memory
// types an image is loaded into; a runtime driver has to outlive the boot services.
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_UNKNOWN = 0, EFI_IMAGE_SUBSYSTEM_NATIVE = 1,
                        EFI_IMAGE_SUBSYSTEM_WINDOWS_GUI = 2, EFI_IMAGE_SUBSYSTEM_WINDOWS_CUI = 3,
                        EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION = 10, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11,
                        EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12, EFI_IMAGE_SUBSYSTEM_EFI_ROM = 13;

// Bits of DllCharacteristics. NX_COMPAT says the image tolerates memory that is not executable,
// which matters when data pages are mapped without execute permission.
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA = 0x0020,
                        EFI_IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040,
                        EFI_IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY = 0x0080,
                        EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100,
                        EFI_IMAGE_DLLCHARACTERISTICS_NO_ISOLATION = 0x0200,
                        EFI_IMAGE_DLLCHARACTERISTICS_NO_SEH = 0x0400, EFI_IMAGE_DLLCHARACTERISTICS_NO_BIND = 0x0800,
                        EFI_IMAGE_DLLCHARACTERISTICS_APPCONTAINER = 0x1000,
                        EFI_IMAGE_DLLCHARACTERISTICS_WDM_DRIVER = 0x2000,
                        EFI_IMAGE_DLLCHARACTERISTICS_GUARD_CF = 0x4000,
                        EFI_IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE = 0x8000;

// The NT headers at e_lfanew (or at offset 0 of an image without a DOS stub).
typedef struct {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  // Starts at 24, a multiple of 8, and ImageBase is 24 bytes further in, so the 64-bit fields are
  // aligned whenever the NT headers are.
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
} EFI_IMAGE_NT_HEADERS64;
UEFI_LAYOUT(EFI_IMAGE_NT_HEADERS64, 264);
UEFI_OFFSET(EFI_IMAGE_NT_HEADERS64, FileHeader, 4);
UEFI_OFFSET(EFI_IMAGE_NT_HEADERS64, OptionalHeader, 24);

// Signature, FileHeader and the optional header's Magic sit at the same offsets as in the 64-bit
// form, so either view can read them to choose between the two.
typedef struct {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
} EFI_IMAGE_NT_HEADERS32;
UEFI_LAYOUT(EFI_IMAGE_NT_HEADERS32, 248);
UEFI_OFFSET(EFI_IMAGE_NT_HEADERS32, OptionalHeader, 24);

//
// Section headers follow the optional header (FileHeader.SizeOfOptionalHeader bytes after it).
//
inline constexpr UINT32 EFI_IMAGE_SIZEOF_SHORT_NAME = 8;

typedef struct {
  // Padded with zeros when short, but a name of exactly 8 characters has no terminator, so it must
  // not be handled as a C string.
  UINT8 Name[EFI_IMAGE_SIZEOF_SHORT_NAME];
  union {
    UINT32 PhysicalAddress;
    // Size in memory. When it exceeds SizeOfRawData the rest is zero-filled: 0x1800 against 0x1000
    // leaves 0x800 bytes to clear.
    UINT32 VirtualSize;
  } Misc;
  UINT32 VirtualAddress;
  // Bytes stored in the file, rounded up to FileAlignment, so it can also be larger than
  // VirtualSize.
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
} EFI_IMAGE_SECTION_HEADER;
UEFI_LAYOUT(EFI_IMAGE_SECTION_HEADER, 40);
UEFI_OFFSET(EFI_IMAGE_SECTION_HEADER, Misc, 8);
UEFI_OFFSET(EFI_IMAGE_SECTION_HEADER, VirtualAddress, 12);
UEFI_OFFSET(EFI_IMAGE_SECTION_HEADER, SizeOfRawData, 16);
UEFI_OFFSET(EFI_IMAGE_SECTION_HEADER, PointerToRawData, 20);
UEFI_OFFSET(EFI_IMAGE_SECTION_HEADER, NumberOfRelocations, 32);
UEFI_OFFSET(EFI_IMAGE_SECTION_HEADER, Characteristics, 36);
inline constexpr UINT32 EFI_IMAGE_SIZEOF_SECTION_HEADER = 40;

// Bits of the section's Characteristics, apart from ALIGN_MASK, which covers a 4-bit number to be
// extracted, not tested as a flag. The MEM_EXECUTE, MEM_READ and MEM_WRITE bits give the page
// permissions the section asks for.
inline constexpr UINT32 EFI_IMAGE_SCN_TYPE_NO_PAD = 0x00000008, EFI_IMAGE_SCN_CNT_CODE = 0x00000020,
                        EFI_IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040,
                        EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080, EFI_IMAGE_SCN_LNK_OTHER = 0x00000100,
                        EFI_IMAGE_SCN_LNK_INFO = 0x00000200, EFI_IMAGE_SCN_LNK_REMOVE = 0x00000800,
                        EFI_IMAGE_SCN_LNK_COMDAT = 0x00001000, EFI_IMAGE_SCN_GPREL = 0x00008000,
                        EFI_IMAGE_SCN_ALIGN_MASK = 0x00F00000, EFI_IMAGE_SCN_LNK_NRELOC_OVFL = 0x01000000,
                        EFI_IMAGE_SCN_MEM_DISCARDABLE = 0x02000000, EFI_IMAGE_SCN_MEM_NOT_CACHED = 0x04000000,
                        EFI_IMAGE_SCN_MEM_NOT_PAGED = 0x08000000, EFI_IMAGE_SCN_MEM_SHARED = 0x10000000,
                        EFI_IMAGE_SCN_MEM_EXECUTE = 0x20000000, EFI_IMAGE_SCN_MEM_READ = 0x40000000,
                        EFI_IMAGE_SCN_MEM_WRITE = 0x80000000;

//
// Base relocations: blocks of a page RVA and its 16-bit entries (type in the top 4 bits, offset in the page
// in the low 12). Each block starts on a 32-bit boundary and SizeOfBlock counts the header.
//
typedef struct {
  UINT32 VirtualAddress;
  // Gives both the entry count and the step to the next block: 12 means (12 - 8) / 2 = 2 entries.
  // A value below 8 would make that subtraction wrap, and zero would never advance, so check it
  // first.
  UINT32 SizeOfBlock;
} EFI_IMAGE_BASE_RELOCATION;
UEFI_LAYOUT(EFI_IMAGE_BASE_RELOCATION, 8);
inline constexpr UINT32 EFI_IMAGE_SIZEOF_BASE_RELOCATION = 8;

// Values 5, 7, 8 are shared between architectures, so a type means something only together with
// FileHeader.Machine. ABSOLUTE changes nothing and pads a block to its 32-bit boundary; DIR64 adds
// the load delta to a 64-bit value.
inline constexpr UINT16 IMAGE_REL_BASED_ABSOLUTE = 0, IMAGE_REL_BASED_HIGH = 1, IMAGE_REL_BASED_LOW = 2,
                        IMAGE_REL_BASED_HIGHLOW = 3, IMAGE_REL_BASED_HIGHADJ = 4, IMAGE_REL_BASED_MIPS_JMPADDR = 5,
                        IMAGE_REL_BASED_ARM_MOV32 = 5, IMAGE_REL_BASED_RISCV_HIGH20 = 5,
                        IMAGE_REL_BASED_THUMB_MOV32 = 7, IMAGE_REL_BASED_RISCV_LOW12I = 7,
                        IMAGE_REL_BASED_RISCV_LOW12S = 8, IMAGE_REL_BASED_LOONGARCH32_MARK_LA = 8,
                        IMAGE_REL_BASED_LOONGARCH64_MARK_LA = 8, IMAGE_REL_BASED_MIPS_JMPADDR16 = 9,
                        IMAGE_REL_BASED_DIR64 = 10;

// Entry 0xA123 gives type 10, DIR64.
constexpr UINT16 EFI_IMAGE_REL_TYPE(UINT16 Entry) { return static_cast<UINT16>(Entry >> 12); }
// Entry 0xA123 gives offset 0x123; added to the block's VirtualAddress, it locates the value to
// patch.
constexpr UINT16 EFI_IMAGE_REL_OFFSET(UINT16 Entry) { return static_cast<UINT16>(Entry & 0x0FFF); }

//
// Debug directory: where an image names its symbol file (CodeView entry), which debuggers use to load symbols.
//
typedef struct {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  // Where the data lies once loaded, or zero if it is not mapped; FileOffset finds the same data
  // in the file.
  UINT32 RVA;
  UINT32 FileOffset;
} EFI_IMAGE_DEBUG_DIRECTORY_ENTRY;
// The debug directory is an array of these records, so its Size divided by 28 gives the count: 56
// bytes hold 2 entries.
UEFI_LAYOUT(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, 28);
UEFI_OFFSET(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type, 12);
UEFI_OFFSET(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA, 20);

inline constexpr UINT32 EFI_IMAGE_DEBUG_TYPE_CODEVIEW = 2;
// The first four bytes of CodeView data; they select the layout of what follows, including where
// the symbol file's path begins.
inline constexpr UINT32 CODEVIEW_SIGNATURE_NB10 = SIGNATURE_32('N', 'B', '1', '0'),
                        CODEVIEW_SIGNATURE_RSDS = SIGNATURE_32('R', 'S', 'D', 'S');
