// The PE32+ loader on the hosted core: placing, relocating and refusing hand-built AArch64 images. The images
// never run here (their code is AArch64); the tests read what the loader laid out in the emulated RAM.
#include "CoreFixture.h"
#include "CoreInternal.h"
#include "CorePeLoader.h"

#include <Uefi/Pe.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A small image in the shape our converter produces: headers in the first page, code at 0x1000, constants at
// 0x2000, data at 0x3000 with a .bss tail running into 0x4000, relocations at 0x5000.
struct PE_FILE {
  // The NT headers follow directly on the 64-byte DOS header.
  static constexpr UINT32 NtOffset = 0x40;
  // The 24 bytes are the 4-byte signature and the 20-byte file header, which puts the optional
  // header at 0x58.
  static constexpr UINT32 OptionalOffset = NtOffset + 24;
  // The optional header takes 0xF0 bytes, so the table starts at 0x148. Four section headers of 40
  // bytes end at 0x1E8, well inside the 0x400 bytes of headers.
  static constexpr UINT32 SectionTable = OptionalOffset + sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
  static constexpr UINT32 DataVa = 0x3000;
  static constexpr UINT32 DataRaw = 0x200;  // bytes of .data in the file
  // The first 0x200 bytes come from the file and the other 0x1600 must be zeroed by the loader;
  // the section ends at 0x4800.
  static constexpr UINT32 DataSize = 0x1800; // .data and .bss in memory
  static constexpr UINT32 RelocVa = 0x5000;
  static constexpr UINT32 EntryRva = 0x1010;

  std::vector<UINT8> Bytes;
  UINT32 RelocFileOffset = 0;
  UINT32 DataFileOffset = 0;

  // Writes any value at a byte offset, aligned or not. An offset past the end fails the test and
  // leaves the bytes alone, but the assertion returns only from Put, so the caller carries on.
  template <typename T> void Put(UINT64 Offset, T Value) {
    ASSERT_LE(Offset + sizeof(T), Bytes.size());
    std::memcpy(Bytes.data() + Offset, &Value, sizeof(T));
  }
  // Has no bounds check of its own: the offset must leave room for a whole T inside Bytes.
  template <typename T> T Get(UINT64 Offset) const {
    T Value;
    std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
    return Value;
  }
  UINT64 SectionOffset(UINT32 Index) const { return SectionTable + Index * sizeof(EFI_IMAGE_SECTION_HEADER); }
  EFI_IMAGE_SECTION_HEADER Section(UINT32 Index) const { return Get<EFI_IMAGE_SECTION_HEADER>(SectionOffset(Index)); }
  // The edit works on a copy that is written back afterwards, so no structure is ever accessed in
  // place in the byte vector.
  void EditSection(UINT32 Index, const std::function<void(EFI_IMAGE_SECTION_HEADER &)> &Edit) {
    EFI_IMAGE_SECTION_HEADER Header = Section(Index);
    Edit(Header);
    Put(SectionOffset(Index), Header);
  }
  void EditOptional(const std::function<void(EFI_IMAGE_OPTIONAL_HEADER64 &)> &Edit) {
    auto Header = Get<EFI_IMAGE_OPTIONAL_HEADER64>(OptionalOffset);
    Edit(Header);
    Put(OptionalOffset, Header);
  }
  void EditFileHeader(const std::function<void(EFI_IMAGE_FILE_HEADER &)> &Edit) {
    // The 4 skips the PE signature in front of the file header.
    auto Header = Get<EFI_IMAGE_FILE_HEADER>(NtOffset + 4);
    Edit(Header);
    Put(NtOffset + 4, Header);
  }
};

// The relocated slots: .data + 0 and + 0x18 point at the entry and at .bss; a slot in .rdata points at .data.
constexpr UINT64 kSlotValues[] = {PE_FILE::EntryRva, PE_FILE::DataVa + 0x1000, PE_FILE::DataVa};

// Builds the valid image that the tests load as it is or damage in one respect. The headers go in
// first, then the sections with filler bytes, and last the slots and relocation blocks, which
// overwrite some of that filler.
PE_FILE BuildPe(UINT16 Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) {
  PE_FILE Pe;
  const UINT32 Sections = 4;
  struct SECTION_PLAN {
    const char *Name;
    UINT32 Va, VirtualSize, Raw, Characteristics;
  };
  const SECTION_PLAN Plan[Sections] = {
      {".text", 0x1000, 0x100, 0x200, EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ},
      {".rdata", 0x2000, 0x80, 0x200, EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ},
      {".data", PE_FILE::DataVa, PE_FILE::DataSize, PE_FILE::DataRaw,
       EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ | EFI_IMAGE_SCN_MEM_WRITE},
      {".reloc", PE_FILE::RelocVa, 0x14, 0x200,
       EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ | EFI_IMAGE_SCN_MEM_DISCARDABLE},
  };
  const UINT32 Headers = 0x400;
  // Each of the four sections owns one 0x200 slot in the file, at 0x400, 0x600, 0x800 and 0xA00,
  // which makes 0xC00 bytes in all.
  Pe.Bytes.assign(Headers + 4 * 0x200, 0);
  EFI_IMAGE_DOS_HEADER Dos = {};
  Dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
  Dos.e_lfanew = PE_FILE::NtOffset;
  Pe.Put(0, Dos);
  Pe.Put<UINT32>(PE_FILE::NtOffset, EFI_IMAGE_NT_SIGNATURE);
  EFI_IMAGE_FILE_HEADER File = {};
  File.Machine = EFI_IMAGE_MACHINE_AARCH64;
  File.NumberOfSections = Sections;
  File.SizeOfOptionalHeader = sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
  File.Characteristics = EFI_IMAGE_FILE_EXECUTABLE_IMAGE | EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE;
  Pe.Put(PE_FILE::NtOffset + 4, File);
  EFI_IMAGE_OPTIONAL_HEADER64 Optional = {};
  Optional.Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  Optional.AddressOfEntryPoint = PE_FILE::EntryRva;
  Optional.BaseOfCode = 0x1000;
  // With a preferred base of 0 the relocation delta is the load address itself. The slots can
  // therefore hold plain RVAs, and after loading each must read as base plus RVA.
  Optional.ImageBase = 0;
  Optional.SectionAlignment = 0x1000;
  Optional.FileAlignment = 0x200;
  // Six pages: the relocations sit in the last one, from 0x5000 up to this limit.
  Optional.SizeOfImage = 0x6000;
  Optional.SizeOfHeaders = Headers;
  Optional.Subsystem = Subsystem;
  Optional.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
  Optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {PE_FILE::RelocVa, 0x14};
  Pe.Put(PE_FILE::OptionalOffset, Optional);
  for (UINT32 Index = 0; Index < Sections; Index++) {
    EFI_IMAGE_SECTION_HEADER Section = {};
    // Copies the name without its terminator; the rest of the 8-byte field stays zero from the
    // initialiser.
    std::memcpy(Section.Name, Plan[Index].Name, std::strlen(Plan[Index].Name));
    Section.Misc.VirtualSize = Plan[Index].VirtualSize;
    Section.VirtualAddress = Plan[Index].Va;
    Section.SizeOfRawData = Plan[Index].Raw;
    Section.PointerToRawData = Headers + Index * 0x200;
    Section.Characteristics = Plan[Index].Characteristics;
    Pe.Put(Pe.SectionOffset(Index), Section);
    // Recognisable bytes in every initialised section, up to its virtual size.
    UINT32 Filled = std::min(Plan[Index].VirtualSize, Plan[Index].Raw);
    // .text gets 0x100 of its 0x200 raw bytes, since its virtual size is smaller, while .data gets
    // its full 0x200, since its virtual size is larger. File bytes beyond that stay zero.
    for (UINT32 Byte = 0; Byte < Filled; Byte++) {
      // The start value differs by section, 0x11 for .text and 0x22 for .rdata, so bytes copied to
      // the wrong section show up in the comparison. The cast lets the pattern wrap at 256.
      Pe.Bytes[Section.PointerToRawData + Byte] = static_cast<UINT8>(0x11 * (Index + 1) + Byte);
    }
  }
  Pe.DataFileOffset = Headers + 2 * 0x200;
  Pe.RelocFileOffset = Headers + 3 * 0x200;
  // File offsets 0x800, 0x818 and 0x640 are loaded at RVAs 0x3000, 0x3018 and 0x2040, the same
  // three places that the relocation blocks below name.
  Pe.Put<UINT64>(Pe.DataFileOffset + 0x00, kSlotValues[0]);
  Pe.Put<UINT64>(Pe.DataFileOffset + 0x18, kSlotValues[1]);
  Pe.Put<UINT64>(Headers + 0x200 + 0x40, kSlotValues[2]);
  // One block per page, the second padded with an absolute entry to a 32-bit boundary.
  Pe.Put<UINT32>(Pe.RelocFileOffset + 0, PE_FILE::DataVa);
  // A block's size includes its 8-byte header, so two 2-byte entries make 12.
  Pe.Put<UINT32>(Pe.RelocFileOffset + 4, 12);
  // An entry keeps the relocation type in its top four bits and the offset within the page in the
  // low twelve. DIR64 is type 10, so the next entry, for offset 0x018, reads 0xA018.
  Pe.Put<UINT16>(Pe.RelocFileOffset + 8, (IMAGE_REL_BASED_DIR64 << 12) | 0x000);
  Pe.Put<UINT16>(Pe.RelocFileOffset + 10, (IMAGE_REL_BASED_DIR64 << 12) | 0x018);
  Pe.Put<UINT32>(Pe.RelocFileOffset + 12, 0x2000);
  Pe.Put<UINT32>(Pe.RelocFileOffset + 16, 12);
  Pe.Put<UINT16>(Pe.RelocFileOffset + 20, (IMAGE_REL_BASED_DIR64 << 12) | 0x040);
  Pe.Put<UINT16>(Pe.RelocFileOffset + 22, IMAGE_REL_BASED_ABSOLUTE << 12);
  // Two blocks of 12 bytes make 24. The directory and the section were both set up with 0x14 and
  // have to be raised together, or the second block would be cut short.
  Pe.EditOptional(
      [](EFI_IMAGE_OPTIONAL_HEADER64 &O) { O.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size = 24; });
  Pe.EditSection(3, [](EFI_IMAGE_SECTION_HEADER &S) { S.Misc.VirtualSize = 24; });
  return Pe;
}

class CorePeLoaderTest : public CoreFixture {
protected:
  // The memory type the map gives the page at Address.
  UINT32 TypeAt(UINTN Address) {
    for (const EFI_MEMORY_DESCRIPTOR &Descriptor : MemoryMap()) {
      if (Address >= Descriptor.PhysicalStart &&
          Address - Descriptor.PhysicalStart < EFI_PAGES_TO_SIZE(Descriptor.NumberOfPages)) {
        return Descriptor.Type;
      }
    }
    return MAX_UINT32;
  }

  // Loads a copy of exactly the file's bytes (so that the sanitizer sees any read past its end).
  EFI_STATUS Load(const std::vector<UINT8> &Bytes, CORE_IMAGE_FORMAT *Format) {
    // An empty file still gets a buffer of one byte, while the length handed to the loader stays
    // 0.
    std::unique_ptr<UINT8[]> Copy(new UINT8[Bytes.size() ? Bytes.size() : 1]);
    // data() of an empty vector may be null, which memcpy does not allow even for zero bytes.
    if (!Bytes.empty()) {
      std::memcpy(Copy.get(), Bytes.data(), Bytes.size());
    }
    return CorePeLoaderLoad(Copy.get(), Bytes.size(), Format);
  }

  // A refused image answers Expected and leaves every page where it was.
  void ExpectRefused(const std::vector<UINT8> &Bytes, EFI_STATUS Expected) {
    UINT64 Before = FreeMemoryPages();
    CORE_IMAGE_FORMAT Format = {};
    EXPECT_EQ(Load(Bytes, &Format), Expected);
    EXPECT_EQ(FreeMemoryPages(), Before);
  }
};

// What the cache maintenance hook was given, and the first relocated slot as it saw it.
struct SYNC_SEEN {
  VOID *Base;
  UINTN Length;
  // Read during the hook, not after the load, so it shows whether relocation had already happened
  // by then.
  UINT64 Slot;
} gSyncSeen;

// The hook receives no context pointer, so it leaves what it saw in a global for the test to read.
VOID RecordSync(VOID *Base, UINTN Length) {
  gSyncSeen.Base = Base;
  gSyncSeen.Length = Length;
  std::memcpy(&gSyncSeen.Slot, static_cast<UINT8 *>(Base) + PE_FILE::DataVa, sizeof(UINT64));
}

TEST_F(CorePeLoaderTest, PlacesSectionsZeroesTheRestAndRelocates) {
  const PE_FILE Pe = BuildPe();
  UINT64 Before = FreeMemoryPages();
  CORE_IMAGE_FORMAT Format = {};
  gSyncSeen = {};
  CorePeLoaderSetCacheSync(RecordSync);
  EFI_STATUS Status = Load(Pe.Bytes, &Format);
  CorePeLoaderSetCacheSync(nullptr);
  ASSERT_EQ(Status, EFI_SUCCESS);
  // The caches are made coherent over the whole image once it is final.
  EXPECT_EQ(gSyncSeen.Base, Format.ImageBase);
  EXPECT_EQ(gSyncSeen.Length, 0x6000u);
  EXPECT_EQ(gSyncSeen.Slot, reinterpret_cast<UINTN>(Format.ImageBase) + kSlotValues[0]);
  const UINT8 *Image = static_cast<const UINT8 *>(Format.ImageBase);
  const UINTN Base = reinterpret_cast<UINTN>(Image);
  EXPECT_EQ(Base % EFI_PAGE_SIZE, 0u);
  EXPECT_EQ(Format.ImageSize, 0x6000u);
  EXPECT_EQ(Format.Subsystem, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  EXPECT_EQ(reinterpret_cast<UINTN>(Format.Entry), Base + PE_FILE::EntryRva);
  EXPECT_EQ(FreeMemoryPages(), Before - 6);

  // Headers and each section at its RVA; past a section's initialised bytes (the .bss tail, the gaps between
  // sections and the padding of the file's raw data beyond VirtualSize) only zeros.
  EXPECT_EQ(std::memcmp(Image, Pe.Bytes.data(), 0x400), 0);
  struct EXPECTED_RANGE {
    UINT32 Rva, Length, FileOffset; // FileOffset 0: must be zero
  };
  const EXPECTED_RANGE Ranges[] = {
      {0x400, 0xC00, 0},          {0x1000, 0x100, 0x400}, {0x1100, 0xF00, 0},  {0x2000, 0x40, 0x600},
      {0x2048, 0x38, 0x648},      {0x2080, 0xF80, 0},     {0x3008, 0x10, 0x808}, {0x3020, 0x1E0, 0x820},
      {0x3200, 0x1600, 0},        {0x5000, 24, 0xA00},    {0x5018, 0xFE8, 0},
  };
  for (const EXPECTED_RANGE &Range : Ranges) {
    SCOPED_TRACE(Range.Rva);
    for (UINT32 Index = 0; Index < Range.Length; Index++) {
      UINT8 Want = Range.FileOffset ? Pe.Bytes[Range.FileOffset + Index] : 0;
      ASSERT_EQ(Image[Range.Rva + Index], Want) << "at +" << Index;
    }
  }
  // The DIR64 slots now hold the loaded addresses.
  const UINT32 Slots[] = {0x3000, 0x3018, 0x2040};
  for (UINT32 Index = 0; Index < 3; Index++) {
    UINT64 Value;
    std::memcpy(&Value, Image + Slots[Index], sizeof(Value));
    EXPECT_EQ(Value, Base + kSlotValues[Index]) << "slot " << Slots[Index];
  }
  CorePeLoaderUnload(&Format);
  EXPECT_EQ(FreeMemoryPages(), Before);
}

TEST_F(CorePeLoaderTest, CodeGoesInPagesOfTheSubsystemsType) {
  const struct {
    UINT16 Subsystem;
    EFI_MEMORY_TYPE Type;
  } Cases[] = {
      {EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, EfiLoaderCode},
      {EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, EfiBootServicesCode},
      {EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER, EfiRuntimeServicesCode},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Subsystem);
    CORE_IMAGE_FORMAT Format = {};
    ASSERT_EQ(Load(BuildPe(Case.Subsystem).Bytes, &Format), EFI_SUCCESS);
    EXPECT_EQ(Format.Subsystem, Case.Subsystem);
    // Looks at the page at ImageBase, which holds the headers, and takes its type as that of the
    // image's allocation.
    EXPECT_EQ(TypeAt(reinterpret_cast<UINTN>(Format.ImageBase)), static_cast<UINT32>(Case.Type));
    CorePeLoaderUnload(&Format);
  }
}

TEST_F(CorePeLoaderTest, HonoursA64KiBSectionAlignmentWithoutKeepingTheSlack) {
  PE_FILE Pe = BuildPe();
  Pe.EditOptional([](EFI_IMAGE_OPTIONAL_HEADER64 &O) { O.SectionAlignment = 0x10000; });
  UINT64 Before = FreeMemoryPages();
  // Twice, so that one of the placements is unlikely to fall on a 64 KiB boundary by chance.
  CORE_IMAGE_FORMAT First = {}, Second = {};
  ASSERT_EQ(Load(Pe.Bytes, &First), EFI_SUCCESS);
  ASSERT_EQ(Load(Pe.Bytes, &Second), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<UINTN>(First.ImageBase) % 0x10000, 0u);
  EXPECT_EQ(reinterpret_cast<UINTN>(Second.ImageBase) % 0x10000, 0u);
  EXPECT_EQ(FreeMemoryPages(), Before - 12);
  CorePeLoaderUnload(&First);
  CorePeLoaderUnload(&Second);
  EXPECT_EQ(FreeMemoryPages(), Before);
}

TEST_F(CorePeLoaderTest, RefusesEveryDamagedOrForeignImage) {
  using EDIT = std::function<void(PE_FILE &)>;
  // The expected status tells two kinds of refusal apart. EFI_UNSUPPORTED is for a recognisable
  // image of the wrong kind: another machine, PE32, or a subsystem the loader does not take.
  // EFI_LOAD_ERROR is for headers, sections or relocations that contradict themselves or the file.
  const struct {
    const char *What;
    // Several edits go just past a limit. With a VirtualSize of 0x1001, .reloc ends at 0x6001, one
    // byte beyond the image; an entry point of 0x6000 is the first address outside it; and .rdata
    // moved to 0x1080 falls within .text, which ends at 0x1100. Byte offset 60 is the e_lfanew
    // field.
    EDIT Edit;
    EFI_STATUS Expected;
  } Cases[] = {
      {"no MZ", [](PE_FILE &P) { P.Put<UINT16>(0, 0x5A4E); }, EFI_LOAD_ERROR},
      {"e_lfanew past the end", [](PE_FILE &P) { P.Put<UINT32>(60, 0xFFFFFFF0); }, EFI_LOAD_ERROR},
      {"e_lfanew near the end", [](PE_FILE &P) { P.Put<UINT32>(60, static_cast<UINT32>(P.Bytes.size() - 8)); },
       EFI_LOAD_ERROR},
      {"no PE signature", [](PE_FILE &P) { P.Put<UINT32>(PE_FILE::NtOffset, 0x00004551); }, EFI_LOAD_ERROR},
      {"x64 machine", [](PE_FILE &P) { P.EditFileHeader([](auto &F) { F.Machine = EFI_IMAGE_MACHINE_X64; }); },
       EFI_UNSUPPORTED},
      {"PE32 magic", [](PE_FILE &P) { P.EditOptional([](auto &O) { O.Magic = EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC; }); },
       EFI_UNSUPPORTED},
      {"unknown magic", [](PE_FILE &P) { P.EditOptional([](auto &O) { O.Magic = 0x0107; }); }, EFI_LOAD_ERROR},
      {"windows subsystem",
       [](PE_FILE &P) { P.EditOptional([](auto &O) { O.Subsystem = EFI_IMAGE_SUBSYSTEM_WINDOWS_CUI; }); },
       EFI_UNSUPPORTED},
      {"EFI ROM subsystem",
       [](PE_FILE &P) { P.EditOptional([](auto &O) { O.Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_ROM; }); },
       EFI_UNSUPPORTED},
      {"optional header too short", [](PE_FILE &P) { P.EditFileHeader([](auto &F) { F.SizeOfOptionalHeader = 100; }); },
       EFI_LOAD_ERROR},
      {"more directories than the header holds",
       [](PE_FILE &P) { P.EditOptional([](auto &O) { O.NumberOfRvaAndSizes = 17; }); }, EFI_LOAD_ERROR},
      {"section alignment not a power of two",
       [](PE_FILE &P) { P.EditOptional([](auto &O) { O.SectionAlignment = 0x1800; }); }, EFI_LOAD_ERROR},
      {"SizeOfImage zero", [](PE_FILE &P) { P.EditOptional([](auto &O) { O.SizeOfImage = 0; }); }, EFI_LOAD_ERROR},
      {"SizeOfImage huge", [](PE_FILE &P) { P.EditOptional([](auto &O) { O.SizeOfImage = 0xFFFFF000; }); },
       EFI_LOAD_ERROR},
      {"SizeOfHeaders past the file", [](PE_FILE &P) { P.EditOptional([](auto &O) { O.SizeOfHeaders = 0x5000; }); },
       EFI_LOAD_ERROR},
      {"section table past the headers",
       [](PE_FILE &P) { P.EditFileHeader([](auto &F) { F.NumberOfSections = 40; }); }, EFI_LOAD_ERROR},
      {"entry in the headers", [](PE_FILE &P) { P.EditOptional([](auto &O) { O.AddressOfEntryPoint = 0x10; }); },
       EFI_LOAD_ERROR},
      {"entry past the image", [](PE_FILE &P) { P.EditOptional([](auto &O) { O.AddressOfEntryPoint = 0x6000; }); },
       EFI_LOAD_ERROR},
      {"section raw data past the file",
       [](PE_FILE &P) { P.EditSection(1, [](auto &S) { S.PointerToRawData = 0xFFFFFF00; }); }, EFI_LOAD_ERROR},
      {"section past SizeOfImage", [](PE_FILE &P) { P.EditSection(3, [](auto &S) { S.Misc.VirtualSize = 0x1001; }); },
       EFI_LOAD_ERROR},
      {"section address wraps",
       [](PE_FILE &P) { P.EditSection(3, [](auto &S) { S.VirtualAddress = 0xFFFFFFF0; }); }, EFI_LOAD_ERROR},
      {"sections overlap", [](PE_FILE &P) { P.EditSection(1, [](auto &S) { S.VirtualAddress = 0x1080; }); },
       EFI_LOAD_ERROR},
      {"section over the headers", [](PE_FILE &P) { P.EditSection(0, [](auto &S) { S.VirtualAddress = 0x200; }); },
       EFI_LOAD_ERROR},
      {"relocation directory past the image",
       [](PE_FILE &P) {
         // The directory starts inside the image, but 0x5FF0 plus its 24 bytes gives 0x6008, past
         // the end at 0x6000.
         P.EditOptional([](auto &O) { O.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress = 0x5FF0; });
       },
       EFI_LOAD_ERROR},
      {"relocation block larger than the directory",
       [](PE_FILE &P) { P.Put<UINT32>(P.RelocFileOffset + 4, 0x100); }, EFI_LOAD_ERROR},
      {"relocation block smaller than its header", [](PE_FILE &P) { P.Put<UINT32>(P.RelocFileOffset + 4, 4); },
       EFI_LOAD_ERROR},
      {"relocation block of odd size", [](PE_FILE &P) { P.Put<UINT32>(P.RelocFileOffset + 4, 11); }, EFI_LOAD_ERROR},
      {"relocation page past the image", [](PE_FILE &P) { P.Put<UINT32>(P.RelocFileOffset + 12, 0x7000); },
       EFI_LOAD_ERROR},
      {"relocated slot straddles the end",
       [](PE_FILE &P) {
         // Page 0x5000 is valid and so is the slot's first byte at 0x5FFC, but its eight bytes
         // reach 0x6004. Checking only the start of a slot would let this write leave the image.
         P.Put<UINT32>(P.RelocFileOffset + 12, 0x5000);
         P.Put<UINT16>(P.RelocFileOffset + 20, (IMAGE_REL_BASED_DIR64 << 12) | 0xFFC);
       },
       EFI_LOAD_ERROR},
      {"HIGHLOW relocation", [](PE_FILE &P) { P.Put<UINT16>(P.RelocFileOffset + 8, IMAGE_REL_BASED_HIGHLOW << 12); },
       EFI_LOAD_ERROR},
      {"trailing bytes shorter than a block header",
       [](PE_FILE &P) {
         // The two blocks use 24 of the 28 bytes, and the 4 left over cannot hold the 8-byte
         // header of another block.
         P.EditOptional([](auto &O) { O.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size = 28; });
         // The section grows along with the directory, so the leftover bytes are the only thing
         // wrong with the image.
         P.EditSection(3, [](auto &S) { S.Misc.VirtualSize = 28; });
       },
       EFI_LOAD_ERROR},
      {"stripped relocations and a base outside RAM",
       [](PE_FILE &P) {
         // Without relocations the image can only be used at its preferred base, so the loader
         // must not simply place it elsewhere. Both edits are needed: the flag rules out moving
         // the image, and the base rules out leaving it where it asks to be.
         P.EditFileHeader([](auto &F) { F.Characteristics |= EFI_IMAGE_FILE_RELOCS_STRIPPED; });
         P.EditOptional([](auto &O) { O.ImageBase = 0x1000; });
       },
       EFI_LOAD_ERROR},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.What);
    // Every case starts from a new valid image, so damage does not carry over from one case to the
    // next.
    PE_FILE Pe = BuildPe();
    Case.Edit(Pe);
    ExpectRefused(Pe.Bytes, Case.Expected);
  }
}

// Up to the last byte the image uses (the end of the relocations) every cut is refused; the file alignment's
// padding after it is never read.
TEST_F(CorePeLoaderTest, EveryTruncationIsRefused) {
  const PE_FILE Pe = BuildPe();
  // The relocations start at file offset 0xA00 and take 24 bytes, so the first length that loads
  // is 0xA18 of the full 0xC00.
  const UINTN Used = Pe.RelocFileOffset + 24;
  for (UINTN Size = 0; Size < Pe.Bytes.size(); Size++) {
    SCOPED_TRACE(Size);
    std::vector<UINT8> Cut(Pe.Bytes.begin(), Pe.Bytes.begin() + Size);
    // From here on the last section's raw data is still cut short of its declared 0x200 bytes. The
    // load must succeed all the same, because only the 24 bytes of its virtual size are needed.
    if (Size < Used) {
      ExpectRefused(Cut, EFI_LOAD_ERROR);
    } else {
      CORE_IMAGE_FORMAT Format = {};
      EXPECT_EQ(Load(Cut, &Format), EFI_SUCCESS);
      CorePeLoaderUnload(&Format);
    }
    // The loop tries 3072 lengths, and one broken check would probably fail for a long run of
    // them, so it ends at the first failure.
    if (HasFailure()) {
      break;
    }
  }
}

} // namespace
