// The firmware volume 2 protocol, with the firmware volume, firmware file and section formats it reads.
//
// A firmware volume header is naturally aligned. Files and sections inside a volume are byte-packed records
// (the compression section header is 9 bytes and its data follows at once), so they are declared packed.
#pragma once
#include <Uefi.h>

//
// Firmware volume image format.
//
using EFI_FVB_ATTRIBUTES_2 = UINT32;
// Capability bits say what can be changed, status bits what is in force now. EFI_FVB2_ALIGNMENT is
// not a flag but the mask of a five-bit number in bits 16 to 20. EFI_FVB2_ERASE_POLARITY gives the
// value of an erased bit, which a reader needs before it can interpret a file's State byte.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_DISABLED_CAP = 0x00000001, EFI_FVB2_READ_ENABLED_CAP = 0x00000002,
                                      EFI_FVB2_READ_STATUS = 0x00000004, EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008,
                                      EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010, EFI_FVB2_WRITE_STATUS = 0x00000020,
                                      EFI_FVB2_LOCK_CAP = 0x00000040, EFI_FVB2_LOCK_STATUS = 0x00000080,
                                      EFI_FVB2_STICKY_WRITE = 0x00000200, EFI_FVB2_MEMORY_MAPPED = 0x00000400,
                                      EFI_FVB2_ERASE_POLARITY = 0x00000800, EFI_FVB2_READ_LOCK_CAP = 0x00001000,
                                      EFI_FVB2_READ_LOCK_STATUS = 0x00002000, EFI_FVB2_WRITE_LOCK_CAP = 0x00004000,
                                      EFI_FVB2_WRITE_LOCK_STATUS = 0x00008000, EFI_FVB2_ALIGNMENT = 0x001F0000,
                                      EFI_FVB2_WEAK_ALIGNMENT = 0x80000000;
// The alignment field holds log2 of the volume's required alignment (1 byte to 2 GiB).
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ALIGNMENT_OF(UINT32 Log2) { return (Log2 & 0x1F) << 16; }

// One run of equal blocks: NumBlocks blocks of Length bytes each. Sixteen blocks of 0x10000 bytes
// describe 1 MiB. The runs together cover the whole volume.
typedef struct {
  UINT32 NumBlocks;
  UINT32 Length;
} EFI_FV_BLOCK_MAP_ENTRY;
UEFI_LAYOUT(EFI_FV_BLOCK_MAP_ENTRY, 8);

// The first character goes in the lowest byte, so in little-endian memory the four bytes read _FVH
// in order.
inline constexpr UINT32 EFI_FVH_SIGNATURE = SIGNATURE_32('_', 'F', 'V', 'H');
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;

// The block map runs on until an entry of zeros.
typedef struct {
  // Kept free for processors that need their reset vector at the start of the volume.
  UINT8 ZeroVector[16];
  // Names the format of the contents; check it before reading the rest of the volume as FFS files.
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  // Includes the whole block map with its terminator, so it is larger than sizeof. One run gives
  // 56 + 8 + 8 = 72, against a sizeof of 64. Use this field to step past the header.
  UINT16 HeaderLength;
  // Chosen so that the 16-bit words of the header, over HeaderLength bytes, sum to zero modulo
  // 0x10000. Changing a header field means computing it again.
  UINT16 Checksum;
  // Counted from the start of the volume; zero means there is no extended header.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
} EFI_FIRMWARE_VOLUME_HEADER;
UEFI_LAYOUT(EFI_FIRMWARE_VOLUME_HEADER, 64);
UEFI_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid, 16);
UEFI_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, FvLength, 32);
UEFI_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, Signature, 40);
UEFI_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, Attributes, 44);
UEFI_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength, 48);
UEFI_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, Checksum, 50);
UEFI_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset, 52);
UEFI_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, Revision, 55);
UEFI_OFFSET(EFI_FIRMWARE_VOLUME_HEADER, BlockMap, 56);

typedef struct {
  EFI_GUID FvName;
  // Covers this header and the entries after it. Entries start at offset 20, and a walk over them
  // ends when it reaches this size.
  UINT32 ExtHeaderSize;
} EFI_FIRMWARE_VOLUME_EXT_HEADER;
UEFI_LAYOUT(EFI_FIRMWARE_VOLUME_EXT_HEADER, 20);

typedef struct {
  // Includes this 4-byte header, so adding it to an entry's address gives the next entry. A walker
  // has to reject values below 4, since zero would keep it on the same entry for good.
  UINT16 ExtEntrySize;
  UINT16 ExtEntryType;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY;
UEFI_LAYOUT(EFI_FIRMWARE_VOLUME_EXT_ENTRY, 4);

inline constexpr UINT16 EFI_FV_EXT_TYPE_OEM_TYPE = 0x01, EFI_FV_EXT_TYPE_GUID_TYPE = 0x02,
                        EFI_FV_EXT_TYPE_USED_SIZE_TYPE = 0x03;

typedef struct {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
  // One bit for each OEM file type: bit 0 stands for 0xC0 and bit 31 for 0xDF. For each set bit a
  // GUID follows the structure, in bit order, so the entry grows with the number of set bits.
  UINT32 TypeMask;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY_OEM_TYPE;
UEFI_LAYOUT(EFI_FIRMWARE_VOLUME_EXT_ENTRY_OEM_TYPE, 8);

typedef struct {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
  // Tells how to read the data that follows, which is ExtEntrySize - 20 bytes long.
  EFI_GUID FormatType;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY_GUID_TYPE;
UEFI_LAYOUT(EFI_FIRMWARE_VOLUME_EXT_ENTRY_GUID_TYPE, 20);

typedef struct {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
  // Bytes of the volume in use, counted from its start; what lies beyond is free space.
  UINT32 UsedSize;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE;
UEFI_LAYOUT(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE, 8);

// The file systems a volume may hold: FFS2, and FFS3 which adds files and sections of 16 MiB and more.
#define EFI_FIRMWARE_FILE_SYSTEM2_GUID                                                                                \
  { 0x8c8ce578, 0x8a3d, 0x4f1c, { 0x99, 0x35, 0x89, 0x61, 0x85, 0xc3, 0x2d, 0xd3 } }
#define EFI_FIRMWARE_FILE_SYSTEM3_GUID                                                                                \
  { 0x5473c07a, 0x3dcb, 0x4dca, { 0xbd, 0x6f, 0x1e, 0x96, 0x89, 0xe7, 0x34, 0x9a } }
inline EFI_GUID gEfiFirmwareFileSystem2Guid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
inline EFI_GUID gEfiFirmwareFileSystem3Guid = EFI_FIRMWARE_FILE_SYSTEM3_GUID;

//
// Firmware file types, attributes and states.
//
using EFI_FV_FILETYPE = UINT8;
// EFI_FV_FILETYPE_ALL is a search filter that matches every type, not a type for a stored file.
// The MIN and MAX names bound ranges and are not types themselves, though the pad file uses the
// first value of the FFS range, 0xF0.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00, EFI_FV_FILETYPE_RAW = 0x01,
                                 EFI_FV_FILETYPE_FREEFORM = 0x02, EFI_FV_FILETYPE_SECURITY_CORE = 0x03,
                                 EFI_FV_FILETYPE_PEI_CORE = 0x04, EFI_FV_FILETYPE_DXE_CORE = 0x05,
                                 EFI_FV_FILETYPE_PEIM = 0x06, EFI_FV_FILETYPE_DRIVER = 0x07,
                                 EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08, EFI_FV_FILETYPE_APPLICATION = 0x09,
                                 EFI_FV_FILETYPE_MM = 0x0A, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B,
                                 EFI_FV_FILETYPE_COMBINED_MM_DXE = 0x0C, EFI_FV_FILETYPE_MM_CORE = 0x0D,
                                 EFI_FV_FILETYPE_MM_STANDALONE = 0x0E, EFI_FV_FILETYPE_MM_CORE_STANDALONE = 0x0F,
                                 EFI_FV_FILETYPE_OEM_MIN = 0xC0, EFI_FV_FILETYPE_OEM_MAX = 0xDF,
                                 EFI_FV_FILETYPE_DEBUG_MIN = 0xE0, EFI_FV_FILETYPE_DEBUG_MAX = 0xEF,
                                 EFI_FV_FILETYPE_FFS_MIN = 0xF0, EFI_FV_FILETYPE_FFS_MAX = 0xFF,
                                 EFI_FV_FILETYPE_FFS_PAD = 0xF0;
// The names the MM types had before they were renamed.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_SMM = EFI_FV_FILETYPE_MM,
                                 EFI_FV_FILETYPE_COMBINED_SMM_DXE = EFI_FV_FILETYPE_COMBINED_MM_DXE,
                                 EFI_FV_FILETYPE_SMM_CORE = EFI_FV_FILETYPE_MM_CORE,
                                 EFI_FV_FILETYPE_SMM_STANDALONE = EFI_FV_FILETYPE_MM_STANDALONE,
                                 EFI_FV_FILETYPE_SMM_CORE_STANDALONE = EFI_FV_FILETYPE_MM_CORE_STANDALONE;

using EFI_FFS_FILE_ATTRIBUTES = UINT8;
// FFS_ATTRIB_DATA_ALIGNMENT masks a three-bit code in bits 3 to 5. The code selects an entry in a
// table of alignments and is not a log2, unlike the volume's alignment field.
// FFS_ATTRIB_DATA_ALIGNMENT_2 switches to a second table with larger alignments.
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_LARGE_FILE = 0x01, FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02,
                                         FFS_ATTRIB_FIXED = 0x04, FFS_ATTRIB_DATA_ALIGNMENT = 0x38,
                                         FFS_ATTRIB_CHECKSUM = 0x40;

using EFI_FFS_FILE_STATE = UINT8;
// The bits are set one after another as a file is written, and the highest one set gives its
// state. Flash can change a bit one way without an erase, so earlier bits stay. A complete file
// has 0x01 + 0x02 + 0x04 = 0x07; where erased bits read as one, the byte is stored inverted, as
// 0xF8.
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_CONSTRUCTION = 0x01, EFI_FILE_HEADER_VALID = 0x02,
                                    EFI_FILE_DATA_VALID = 0x04, EFI_FILE_MARKED_FOR_UPDATE = 0x08,
                                    EFI_FILE_DELETED = 0x10, EFI_FILE_HEADER_INVALID = 0x20;

// The file checksum of a file without FFS_ATTRIB_CHECKSUM.
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

// Largest size the 24-bit size fields can hold; larger files and sections use the extended headers.
inline constexpr UINT32 MAX_FFS_SIZE = 0x00FFFFFF, MAX_SECTION_SIZE = 0x00FFFFFF;

//
// Section types.
//
using EFI_SECTION_TYPE = UINT8;
// EFI_SECTION_ALL is a search filter. Types 0x01 to 0x03 wrap other sections, so a search has to
// open them and look inside; types from 0x10 on are leaves that hold data.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_ALL = 0x00, EFI_SECTION_COMPRESSION = 0x01,
                                  EFI_SECTION_GUID_DEFINED = 0x02, EFI_SECTION_DISPOSABLE = 0x03,
                                  EFI_SECTION_PE32 = 0x10, EFI_SECTION_PIC = 0x11, EFI_SECTION_TE = 0x12,
                                  EFI_SECTION_DXE_DEPEX = 0x13, EFI_SECTION_VERSION = 0x14,
                                  EFI_SECTION_USER_INTERFACE = 0x15, EFI_SECTION_COMPATIBILITY16 = 0x16,
                                  EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17, EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18,
                                  EFI_SECTION_RAW = 0x19, EFI_SECTION_PEI_DEPEX = 0x1B, EFI_SECTION_MM_DEPEX = 0x1C;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_SMM_DEPEX = EFI_SECTION_MM_DEPEX;

inline constexpr UINT8 EFI_NOT_COMPRESSED = 0x00, EFI_STANDARD_COMPRESSION = 0x01;
// With PROCESSING_REQUIRED set, the contents cannot be read until a handler for the section's GUID
// has decoded them. Without it, the sections inside can be read directly from DataOffset.
inline constexpr UINT16 EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01, EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02;

#pragma pack(push, 1)

// Two one-byte checksums that can also be read or written as one 16-bit value.
typedef union {
  struct {
    // Makes the header's bytes sum to zero modulo 256, with File and State counted as zero. Those
    // two are left out because State changes after the header has been written, and would
    // otherwise spoil the sum at each step.
    UINT8 Header;
    // Covers the data after the header, and is computed only with FFS_ATTRIB_CHECKSUM; otherwise
    // it holds FFS_FIXED_CHECKSUM.
    UINT8 File;
  } Checksum;
  UINT16 Checksum16;
} EFI_FFS_INTEGRITY_CHECK;
UEFI_LAYOUT(EFI_FFS_INTEGRITY_CHECK, 2);

// Files start at multiples of 8 bytes from the start of the volume. After adding a file's size,
// round up to find the next header.
typedef struct {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  // Includes the header, so the data is Size - 24 bytes long. It is a byte array because no
  // integer type is 24 bits wide.
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
} EFI_FFS_FILE_HEADER;
UEFI_LAYOUT(EFI_FFS_FILE_HEADER, 24);
UEFI_OFFSET(EFI_FFS_FILE_HEADER, IntegrityCheck, 16);
UEFI_OFFSET(EFI_FFS_FILE_HEADER, Type, 18);
UEFI_OFFSET(EFI_FFS_FILE_HEADER, Attributes, 19);
UEFI_OFFSET(EFI_FFS_FILE_HEADER, Size, 20);
UEFI_OFFSET(EFI_FFS_FILE_HEADER, State, 23);

// A large file (FFS_ATTRIB_LARGE_FILE) has zero in Size and its real size in ExtendedSize.
typedef struct {
  // The first 24 bytes match EFI_FFS_FILE_HEADER, so a reader can start with the short header,
  // test Attributes, and only then treat the same address as this type.
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
  // Includes this 32-byte header. The file's data starts 8 bytes later than in a short file.
  UINT64 ExtendedSize;
} EFI_FFS_FILE_HEADER2;
UEFI_LAYOUT(EFI_FFS_FILE_HEADER2, 32);
UEFI_OFFSET(EFI_FFS_FILE_HEADER2, ExtendedSize, 24);

typedef struct {
  // Includes the header but not the padding after the section. Sections start at multiples of 4:
  // one of 0x15 bytes at offset 0 is followed by the next at 0x18.
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
} EFI_COMMON_SECTION_HEADER;
UEFI_LAYOUT(EFI_COMMON_SECTION_HEADER, 4);

// A section of 16 MiB or more has 0xFFFFFF in Size and its real size in ExtendedSize.
typedef struct {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  // Only 32 bits wide, while a file's ExtendedSize has 64, so a section must stay below 4 GiB even
  // in a larger file.
  UINT32 ExtendedSize;
} EFI_COMMON_SECTION_HEADER2;
UEFI_LAYOUT(EFI_COMMON_SECTION_HEADER2, 8);

// The compressed data starts at offset 9, straight after CompressionType. Natural alignment would
// make the structure 12 bytes and skip the first three bytes of the data.
typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  // The size of the buffer needed for the expanded contents; the stored length comes from
  // CommonHeader.
  UINT32 UncompressedLength;
  UINT8 CompressionType;
} EFI_COMPRESSION_SECTION;
UEFI_LAYOUT(EFI_COMPRESSION_SECTION, 9);
UEFI_OFFSET(EFI_COMPRESSION_SECTION, CompressionType, 8);

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
} EFI_COMPRESSION_SECTION2;
UEFI_LAYOUT(EFI_COMPRESSION_SECTION2, 13);

typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  // Counted from the start of the section. A GUID may define further header fields between offset
  // 24 and the data, such as a checksum or signature, so find the data with this field and not
  // with sizeof.
  UINT16 DataOffset;
  UINT16 Attributes;
} EFI_GUID_DEFINED_SECTION;
UEFI_LAYOUT(EFI_GUID_DEFINED_SECTION, 24);
UEFI_OFFSET(EFI_GUID_DEFINED_SECTION, DataOffset, 20);

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  // Still counted from the start of the section, so the longer common header is included and the
  // smallest value is 28 instead of 24.
  UINT16 DataOffset;
  UINT16 Attributes;
} EFI_GUID_DEFINED_SECTION2;
UEFI_LAYOUT(EFI_GUID_DEFINED_SECTION2, 28);

// The data starts at offset 20, in a format named by SubTypeGuid.
typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SubTypeGuid;
} EFI_FREEFORM_SUBTYPE_GUID_SECTION;
UEFI_LAYOUT(EFI_FREEFORM_SUBTYPE_GUID_SECTION, 20);

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID SubTypeGuid;
} EFI_FREEFORM_SUBTYPE_GUID_SECTION2;
UEFI_LAYOUT(EFI_FREEFORM_SUBTYPE_GUID_SECTION2, 24);

typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  // A string ending in a null character that fills the section. A four-letter name takes 4 + 5 * 2
  // = 14 bytes.
  CHAR16 FileNameString[1];
} EFI_USER_INTERFACE_SECTION;
UEFI_LAYOUT(EFI_USER_INTERFACE_SECTION, 6);

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  CHAR16 FileNameString[1];
} EFI_USER_INTERFACE_SECTION2;
UEFI_LAYOUT(EFI_USER_INTERFACE_SECTION2, 10);

typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT16 BuildNumber;
  // Starts at offset 6 and ends with a null character. BuildNumber comes before it, so this
  // section cannot be read through EFI_USER_INTERFACE_SECTION.
  CHAR16 VersionString[1];
} EFI_VERSION_SECTION;
UEFI_LAYOUT(EFI_VERSION_SECTION, 8);

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  UINT16 BuildNumber;
  CHAR16 VersionString[1];
} EFI_VERSION_SECTION2;
UEFI_LAYOUT(EFI_VERSION_SECTION2, 12);

#pragma pack(pop)

// Leaf sections carry nothing but the common header before their data.
typedef EFI_COMMON_SECTION_HEADER EFI_PE32_SECTION, EFI_PIC_SECTION, EFI_TE_SECTION, EFI_DXE_DEPEX_SECTION,
    EFI_PEI_DEPEX_SECTION, EFI_MM_DEPEX_SECTION, EFI_COMPATIBILITY16_SECTION, EFI_FIRMWARE_VOLUME_IMAGE_SECTION,
    EFI_RAW_SECTION, EFI_DISPOSABLE_SECTION;
// The same sections with the 8-byte header. Pick between the two sets with IS_SECTION2, because
// the data starts at offset 8 here and at 4 above.
typedef EFI_COMMON_SECTION_HEADER2 EFI_PE32_SECTION2, EFI_PIC_SECTION2, EFI_TE_SECTION2, EFI_DXE_DEPEX_SECTION2,
    EFI_PEI_DEPEX_SECTION2, EFI_MM_DEPEX_SECTION2, EFI_COMPATIBILITY16_SECTION2, EFI_FIRMWARE_VOLUME_IMAGE_SECTION2,
    EFI_RAW_SECTION2, EFI_DISPOSABLE_SECTION2;

// Sizes stored in three little-endian bytes; the callers check the large-file and 0xFFFFFF cases.
inline UINT32 FFS_FILE_SIZE(IN CONST EFI_FFS_FILE_HEADER *FileHeader) {
  // Bytes 34 12 00 give 0x34 | 0x1200 | 0 = 0x1234. Reading single bytes works at any address and
  // keeps State, the fourth byte, out of the result. A large file yields 0 here, which would stall
  // a walk that adds it.
  return UINT32(FileHeader->Size[0]) | (UINT32(FileHeader->Size[1]) << 8) | (UINT32(FileHeader->Size[2]) << 16);
}
inline bool IS_FFS_FILE2(IN CONST EFI_FFS_FILE_HEADER *FileHeader) {
  // Test this first: only when it is true do the 8 bytes at offset 24 hold ExtendedSize; otherwise
  // they are already file data.
  return (FileHeader->Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
}
inline UINT32 SECTION_SIZE(IN CONST EFI_COMMON_SECTION_HEADER *Section) {
  // Reading a UINT32 instead would put Type in the top byte.
  return UINT32(Section->Size[0]) | (UINT32(Section->Size[1]) << 8) | (UINT32(Section->Size[2]) << 16);
}
// The marker is also the largest 24-bit value, so a section of exactly 0xFFFFFF bytes needs the
// long header too. The largest a short header can describe is 0xFFFFFE.
inline bool IS_SECTION2(IN CONST EFI_COMMON_SECTION_HEADER *Section) { return SECTION_SIZE(Section) == 0x00FFFFFF; }

//
// The protocol.
//
#define EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID                                                                            \
  { 0x220e73b6, 0x6bdb, 0x4413, { 0x84, 0x05, 0xb9, 0x74, 0xb1, 0x08, 0x61, 0x9a } }
inline EFI_GUID gEfiFirmwareVolume2ProtocolGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;

typedef struct _EFI_FIRMWARE_VOLUME2_PROTOCOL EFI_FIRMWARE_VOLUME2_PROTOCOL;

using EFI_FV_ATTRIBUTES = UINT64;
// Bits shared with the EFI_FVB2 set keep their positions, but the sets are not interchangeable:
// EFI_FV2_WRITE_POLICY_RELIABLE exists only here, and erase polarity, sticky write, memory mapping
// and weak alignment only there.
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_DISABLE_CAP = 0x0000000000000001ull,
                                   EFI_FV2_READ_ENABLE_CAP = 0x0000000000000002ull,
                                   EFI_FV2_READ_STATUS = 0x0000000000000004ull,
                                   EFI_FV2_WRITE_DISABLE_CAP = 0x0000000000000008ull,
                                   EFI_FV2_WRITE_ENABLE_CAP = 0x0000000000000010ull,
                                   EFI_FV2_WRITE_STATUS = 0x0000000000000020ull,
                                   EFI_FV2_LOCK_CAP = 0x0000000000000040ull,
                                   EFI_FV2_LOCK_STATUS = 0x0000000000000080ull,
                                   EFI_FV2_WRITE_POLICY_RELIABLE = 0x0000000000000100ull,
                                   EFI_FV2_READ_LOCK_CAP = 0x0000000000001000ull,
                                   EFI_FV2_READ_LOCK_STATUS = 0x0000000000002000ull,
                                   EFI_FV2_WRITE_LOCK_CAP = 0x0000000000004000ull,
                                   EFI_FV2_WRITE_LOCK_STATUS = 0x0000000000008000ull,
                                   EFI_FV2_ALIGNMENT = 0x00000000001F0000ull;
// The argument is the log2 of the alignment: 12, for 4 KiB, gives 0xC0000. Values above 31 lose
// their high bits, so 32 becomes 0.
constexpr EFI_FV_ATTRIBUTES EFI_FV2_ALIGNMENT_OF(UINT32 Log2) { return EFI_FV_ATTRIBUTES(Log2 & 0x1F) << 16; }

using EFI_FV_FILE_ATTRIBUTES = UINT32;
// The alignment here is a plain log2 in the low five bits, unlike the table code in a file
// header's Attributes. The driver has to translate between the two.
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_ALIGNMENT = 0x0000001F,
                                        EFI_FV_FILE_ATTRIB_FIXED = 0x00000100,
                                        EFI_FV_FILE_ATTRIB_MEMORY_MAPPED = 0x00000200;

using EFI_FV_WRITE_POLICY = UINT32;
// A reliable write keeps the old file intact if power fails before the new one is complete, which
// takes free space for both at once.
inline constexpr EFI_FV_WRITE_POLICY EFI_FV_UNRELIABLE_WRITE = 0x00000000, EFI_FV_RELIABLE_WRITE = 0x00000001;

typedef struct {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  // A size of zero asks for the named file to be deleted.
  UINT32 BufferSize;
} EFI_FV_WRITE_FILE_DATA;
// Ends in 4 bytes of padding, which keeps the pointers aligned when WriteFile is given an array of
// these.
UEFI_LAYOUT(EFI_FV_WRITE_FILE_DATA, 32);
UEFI_OFFSET(EFI_FV_WRITE_FILE_DATA, Type, 8);
UEFI_OFFSET(EFI_FV_WRITE_FILE_DATA, FileAttributes, 12);
UEFI_OFFSET(EFI_FV_WRITE_FILE_DATA, Buffer, 16);
UEFI_OFFSET(EFI_FV_WRITE_FILE_DATA, BufferSize, 24);

typedef EFI_STATUS(EFIAPI *EFI_FV_GET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  OUT EFI_FV_ATTRIBUTES *FvAttributes);
// In and out: the caller passes the settings it wants and gets back those in force afterwards.
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  IN OUT EFI_FV_ATTRIBUTES *FvAttributes);
// If *Buffer is null, the driver allocates the memory and the caller frees it. Otherwise *Buffer
// must hold *BufferSize bytes, and a file that does not fit is cut short with a warning status,
// which EFI_ERROR does not catch. A null Buffer returns just the size and attributes.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *NameGuid,
                                             IN OUT VOID **Buffer, IN OUT UINTN *BufferSize,
                                             OUT EFI_FV_FILETYPE *FoundType,
                                             OUT EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                             OUT UINT32 *AuthenticationStatus);
// SectionInstance counts from zero among sections of the given type, so 0 asks for the first.
// Buffer works as in EFI_FV_READ_FILE.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                IN CONST EFI_GUID *NameGuid, IN EFI_SECTION_TYPE SectionType,
                                                IN UINTN SectionInstance, IN OUT VOID **Buffer,
                                                IN OUT UINTN *BufferSize, OUT UINT32 *AuthenticationStatus);
// FileData points to NumberOfFiles consecutive entries.
typedef EFI_STATUS(EFIAPI *EFI_FV_WRITE_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN UINT32 NumberOfFiles,
                                              IN EFI_FV_WRITE_POLICY WritePolicy,
                                              IN EFI_FV_WRITE_FILE_DATA *FileData);
// Key is an opaque buffer of KeySize bytes that the caller zeroes to start a search.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_NEXT_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN OUT VOID *Key,
                                                 IN OUT EFI_FV_FILETYPE *FileType, OUT EFI_GUID *NameGuid,
                                                 OUT EFI_FV_FILE_ATTRIBUTES *Attributes, OUT UINTN *Size);
// BufferSize is the capacity on input and the size of the information on output, so a call that
// fails for lack of room tells how much to allocate.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_INFO)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            IN CONST EFI_GUID *InformationType, IN OUT UINTN *BufferSize,
                                            OUT VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_INFO)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            IN CONST EFI_GUID *InformationType, IN UINTN BufferSize,
                                            IN CONST VOID *Buffer);

struct _EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  // FileType is the filter on input and the type found on output. A loop over all files must set
  // it back to EFI_FV_FILETYPE_ALL before each call, or later calls match only the type found
  // last.
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // Differs between drivers, so allocate the search key from this value at run time. Four bytes of
  // padding follow, which puts ParentHandle at 56.
  UINT32 KeySize;
  // The handle of the volume that contains this one, or null if there is none.
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};
// Six pointers, KeySize with its padding, then three pointers: 48 + 8 + 24.
UEFI_LAYOUT(EFI_FIRMWARE_VOLUME2_PROTOCOL, 80);
UEFI_OFFSET(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetNextFile, 40);
UEFI_OFFSET(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize, 48);
UEFI_OFFSET(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle, 56);
UEFI_OFFSET(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo, 72);
