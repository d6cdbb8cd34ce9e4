/*
 * Tests ConvertElfToPe() on synthetic ELF files: what a good image turns into, which defects are
 * refused, and how it copes with truncated or randomly changed input. A test describes an image
 * with ELF_BUILDER, calls Build(), and may then alter the bytes at the positions that Build()
 * stored in Layout. Accepted results go through ExpectWellFormedPe() before finer checks; refused
 * ones must carry an error and, where it is checked, an empty image. The refusals are rows of one
 * table, each pairing a change before or after Build() with a piece of the expected message.
 */
#include "ElfBuilder.h"

#include <ElfToPe.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace ElfToPe;
using namespace ElfToPeTest;

namespace {

// These are complete flag words that get compared for equality, so a section with one flag too
// many fails as well as one with a flag missing.
constexpr std::uint32_t CODE = EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ;
constexpr std::uint32_t CONSTANTS = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ;
constexpr std::uint32_t DATA = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ | EFI_IMAGE_SCN_MEM_WRITE;
constexpr std::uint32_t RELOC =
    EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ | EFI_IMAGE_SCN_MEM_DISCARDABLE;

CONVERT_RESULT Convert(const std::vector<std::uint8_t> &Elf,
                       std::uint16_t Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) {
  return ConvertElfToPe(Elf, {Subsystem});
}

// Index follows the order Build() writes: the builder's segments first, then the PT_LOAD of the
// tables, then PT_DYNAMIC. For TypicalImage() those last two are 3 and 4.
Elf64_Phdr ProgramHeader(const std::vector<std::uint8_t> &File, const ELF_LAYOUT &Layout, std::size_t Index) {
  return Peek<Elf64_Phdr>(File, Layout.ProgramHeaders + Index * sizeof(Elf64_Phdr));
}

// Works on a copy and writes it back, since the record sits in a byte vector at no promised
// alignment. Layout must come from the Build() that made this file.
void EditProgramHeader(std::vector<std::uint8_t> &File, const ELF_LAYOUT &Layout, std::size_t Index,
                       const std::function<void(Elf64_Phdr &)> &Edit) {
  Elf64_Phdr Phdr = ProgramHeader(File, Layout, Index);
  Edit(Phdr);
  Poke(File, Layout.ProgramHeaders + Index * sizeof(Elf64_Phdr), Phdr);
}

// Changes the first entry with this tag, so of a duplicated tag the later one is left alone. The
// walk is bounded only by DT_NULL, which therefore has to be in place when this is called.
void EditDynamic(std::vector<std::uint8_t> &File, const ELF_LAYOUT &Layout, std::int64_t Tag,
                 const std::function<void(Elf64_Dyn &)> &Edit) {
  for (std::uint64_t Offset = Layout.DynamicOffset;; Offset += sizeof(Elf64_Dyn)) {
    Elf64_Dyn Entry = Peek<Elf64_Dyn>(File, Offset);
    if (Entry.d_tag == Tag) {
      Edit(Entry);
      Poke(File, Offset, Entry);
      return;
    }
    if (Entry.d_tag == DT_NULL) {
      // FAIL() returns from this helper alone; the calling test goes on but is marked as failed.
      FAIL() << "no dynamic entry " << Tag;
    }
  }
}

TEST(ElfToPe, HeadersDescribeAnAArch64Pe32PlusImage) {
  for (const std::uint16_t Subsystem :
       {EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER,
        EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER}) {
    SCOPED_TRACE(Subsystem);
    const CONVERT_RESULT Result = Convert(TypicalImage().Build(), Subsystem);
    ASSERT_TRUE(Result.Ok()) << Result.Error;
    const PE_VIEW Pe = ExpectWellFormedPe(Result.Image);
    const EFI_IMAGE_FILE_HEADER &File = Pe.Nt.FileHeader;
    const EFI_IMAGE_OPTIONAL_HEADER64 &Optional = Pe.Nt.OptionalHeader;
    EXPECT_EQ(File.Machine, IMAGE_FILE_MACHINE_ARM64);
    // Three segments, the read-only tables and .reloc.
    EXPECT_EQ(File.NumberOfSections, 5);
    EXPECT_EQ(File.Characteristics & (EFI_IMAGE_FILE_EXECUTABLE_IMAGE | EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE),
              EFI_IMAGE_FILE_EXECUTABLE_IMAGE | EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE);
    // RELOCS_STRIPPED would tell a loader that the image cannot be moved from its preferred base.
    EXPECT_EQ(File.Characteristics & (EFI_IMAGE_FILE_RELOCS_STRIPPED | EFI_IMAGE_FILE_DLL), 0);
    EXPECT_EQ(Optional.Magic, EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    EXPECT_EQ(Optional.AddressOfEntryPoint, 0x1000u);
    EXPECT_EQ(Optional.BaseOfCode, 0x1000u);
    // The 0x180 bytes of code, rounded up to the file alignment of 0x200.
    EXPECT_EQ(Optional.SizeOfCode, 0x200u);
    // With a base of zero, an address in the ELF and an address in the PE image are the same
    // number, so an addend can go into its slot unchanged.
    EXPECT_EQ(Optional.ImageBase, 0u);
    EXPECT_EQ(Optional.SectionAlignment, 0x1000u);
    EXPECT_EQ(Optional.FileAlignment, 0x200u);
    // 64 + 264 + 5 * 40 bytes of headers, rounded up to the file alignment.
    EXPECT_EQ(Optional.SizeOfHeaders, 0x400u);
    // The .reloc section starts at 0x6000 and holds 12 bytes, so the image ends on the next
    // section boundary, 0x7000.
    EXPECT_EQ(Optional.SizeOfImage, 0x7000u);
    EXPECT_EQ(Optional.Subsystem, Subsystem);
    EXPECT_EQ(Optional.DllCharacteristics, EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
    EXPECT_EQ(Optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress, 0x6000u);
  }
}

TEST(ElfToPe, EachSegmentBecomesASectionWithItsBytesAndPermissions) {
  ELF_BUILDER Builder = TypicalImage();
  const std::vector<std::uint8_t> Elf = Builder.Build();
  // Header 3 is the PT_LOAD that Build() adds for the tables. Its size is read back from the file
  // so that the test does not repeat the builder's arithmetic.
  const std::uint64_t TablesSize = ProgramHeader(Elf, Builder.Layout, 3).p_memsz;
  const CONVERT_RESULT Result = Convert(Elf);
  ASSERT_TRUE(Result.Ok()) << Result.Error;
  const PE_VIEW Pe = ExpectWellFormedPe(Result.Image);
  ASSERT_EQ(Pe.Sections.size(), 5u);

  // Virtual sizes are exact and raw sizes are rounded to 0x200. The .reloc size of 12 is one
  // block: an 8-byte header and two 2-byte entries, because both slots, 0x3000 and 0x3010, are in
  // the same page.
  const struct {
    const char *Name;
    std::uint32_t VirtualAddress, VirtualSize, SizeOfRawData, Characteristics;
  } Expected[] = {
      {".text", 0x1000, 0x180, 0x200, CODE},
      {".rdata", 0x2000, 0x40, 0x200, CONSTANTS},
      {".data", 0x3000, 0x1800, 0x200, DATA}, // .bss: the 0x1700 bytes past the file contents
      {".rdata", 0x5000, static_cast<std::uint32_t>(TablesSize), 0x200, CONSTANTS},
      {".reloc", 0x6000, 12, 0x200, RELOC},
  };
  for (std::size_t Index = 0; Index < Pe.Sections.size(); Index++) {
    const EFI_IMAGE_SECTION_HEADER &Section = Pe.Sections[Index];
    SCOPED_TRACE(Index);
    EXPECT_EQ(Pe.Name(Section), Expected[Index].Name);
    EXPECT_EQ(Section.VirtualAddress, Expected[Index].VirtualAddress);
    EXPECT_EQ(Section.Misc.VirtualSize, Expected[Index].VirtualSize);
    EXPECT_EQ(Section.SizeOfRawData, Expected[Index].SizeOfRawData);
    EXPECT_EQ(Section.Characteristics, Expected[Index].Characteristics);
  }

  // Loaded, the image is the ELF's memory image except for the two relocated slots, which hold the addends.
  const std::vector<std::uint8_t> Memory = Pe.Loaded();
  for (const SEGMENT &Segment : Builder.Segments) {
    // Builds the expected memory from the ELF description: file bytes, zeros up to the memory
    // size, then the two addends over the pattern.
    std::vector<std::uint8_t> Want = Segment.Bytes;
    Want.resize(Segment.MemorySize, 0);
    if (Segment.VirtualAddress == 0x3000) {
      Poke<std::uint64_t>(Want, 0x00, 0x1100);
      Poke<std::uint64_t>(Want, 0x10, 0x2000);
    }
    EXPECT_TRUE(std::equal(Want.begin(), Want.end(), Memory.begin() + Segment.VirtualAddress))
        << "segment at " << Segment.VirtualAddress;
  }
  // The tables hold no relocated slot, so their file bytes must arrive unchanged.
  EXPECT_TRUE(std::equal(Elf.begin() + Builder.Layout.TablesOffset,
                         Elf.begin() + Builder.Layout.TablesOffset + TablesSize, Memory.begin() + 0x5000));
}

// Slots are grouped by 4 KiB page, sorted within it, and each block is padded to a multiple of
// four bytes. One slot takes 8 + 2 bytes plus a 2-byte filler, 12 in all; two slots take 12 with
// no filler; three take 14 plus a filler, 16. Together that is the directory size of 40.
TEST(ElfToPe, RelocationsBecomePageBlocksOfDir64WithTheAddendInTheSlot) {
  ELF_BUILDER Builder;
  // The slots start out as garbage: RELA keeps the value in the relocation, so the image must get the addend.
  Builder.Load(PF_R | PF_X, 0x1000, Pattern(0x100, 1))
      .Load(PF_R | PF_W, 0x2000, std::vector<std::uint8_t>(0x3000, 0xEE));
  // Out of order on purpose; pages with one, two and three fix-ups.
  Builder.Relative(0x4FF8, 0x1008)
      .Relative(0x2000, 0x1000)
      .Relative(0x3008, 0x2ff0)
      .Relative(0x4000, -8)
      .Relative(0x3FF0, 0x4ff8)
      .Relative(0x4100, 0x5000);
  const CONVERT_RESULT Result = Convert(Builder.Build());
  ASSERT_TRUE(Result.Ok()) << Result.Error;
  const PE_VIEW Pe = ExpectWellFormedPe(Result.Image);

  // An entry keeps its type in the top four bits and the offset within the page in the low twelve,
  // so the slot at 0x3FF0 becomes DIR64 | 0xFF0 in the block for page 0x3000.
  const std::uint16_t DIR64 = IMAGE_REL_BASED_DIR64 << 12;
  const std::vector<RELOCATION_BLOCK> Blocks = Pe.RelocationBlocks();
  ASSERT_EQ(Blocks.size(), 3u);
  EXPECT_EQ(Blocks[0].Page, 0x2000u);
  EXPECT_EQ(Blocks[0].Size, 12u);
  EXPECT_EQ(Blocks[0].Entries, (std::vector<std::uint16_t>{DIR64 | 0x000, IMAGE_REL_BASED_ABSOLUTE}));
  EXPECT_EQ(Blocks[1].Page, 0x3000u);
  EXPECT_EQ(Blocks[1].Size, 12u);
  EXPECT_EQ(Blocks[1].Entries, (std::vector<std::uint16_t>{DIR64 | 0x008, DIR64 | 0xFF0}));
  EXPECT_EQ(Blocks[2].Page, 0x4000u);
  EXPECT_EQ(Blocks[2].Size, 16u);
  EXPECT_EQ(Blocks[2].Entries,
            (std::vector<std::uint16_t>{DIR64 | 0x000, DIR64 | 0x100, DIR64 | 0xFF8, IMAGE_REL_BASED_ABSOLUTE}));
  EXPECT_EQ(Pe.Nt.OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size, 40u);

  const std::vector<std::uint8_t> Memory = Pe.Loaded();
  for (const Elf64_Rela &Rela : Builder.Relocations) {
    // The addend is signed while the slot is a 64-bit word, so -8 must show up sign-extended as
    // 0xFFFFFFFFFFFFFFF8.
    EXPECT_EQ(Peek<std::uint64_t>(Memory, Rela.r_offset), static_cast<std::uint64_t>(Rela.r_addend))
        << "slot " << Rela.r_offset;
  }
  // Bytes next to the slots are untouched.
  EXPECT_EQ(Memory[0x2008], 0xEE);
  // The byte just below the slot at 0x4FF8. That slot is also the last that fits, since it ends
  // exactly at the segment's end, 0x5000.
  EXPECT_EQ(Memory[0x4FF7], 0xEE);
}

// Covers both ways of having no relocations: a dynamic table without DT_RELA, and no dynamic table
// at all. The first still maps its tables, which accounts for the third section.
TEST(ElfToPe, ImageWithoutRelocationsHasNoRelocSection) {
  for (const bool WithDynamic : {true, false}) {
    SCOPED_TRACE(WithDynamic);
    ELF_BUILDER Builder;
    Builder.WithDynamic = WithDynamic;
    Builder.Load(PF_R | PF_X, 0x1000, Pattern(0x100, 1)).Load(PF_R | PF_W, 0x2000, Pattern(0x20, 2));
    const CONVERT_RESULT Result = Convert(Builder.Build());
    ASSERT_TRUE(Result.Ok()) << Result.Error;
    const PE_VIEW Pe = ExpectWellFormedPe(Result.Image);
    EXPECT_EQ(Pe.Find(".reloc"), nullptr);
    EXPECT_EQ(Pe.Sections.size(), WithDynamic ? 3u : 2u);
    // Nothing to relocate is not the same as "cannot be relocated".
    EXPECT_EQ(Pe.Nt.FileHeader.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED, 0);
  }
}

TEST(ElfToPe, SegmentLayoutsThePeFormatCanExpress) {
  // A segment of pure .bss has no file bytes at all.
  {
    ELF_BUILDER Builder;
    // An empty byte vector with an explicit memory size makes p_filesz 0 and p_memsz 0x2000.
    Builder.Load(PF_R | PF_X, 0x1000, Pattern(0x100, 1)).Load(PF_R | PF_W, 0x2000, {}, 0x2000);
    const CONVERT_RESULT Result = Convert(Builder.Build());
    ASSERT_TRUE(Result.Ok()) << Result.Error;
    const PE_VIEW Pe = ExpectWellFormedPe(Result.Image);
    const EFI_IMAGE_SECTION_HEADER *Bss = Pe.Find(".bss");
    ASSERT_NE(Bss, nullptr);
    EXPECT_EQ(Bss->Misc.VirtualSize, 0x2000u);
    EXPECT_EQ(Bss->SizeOfRawData, 0u);
    EXPECT_EQ(Bss->PointerToRawData, 0u);
    EXPECT_EQ(Bss->Characteristics,
              EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ | EFI_IMAGE_SCN_MEM_WRITE);
    EXPECT_EQ(Pe.Nt.OptionalHeader.SizeOfUninitializedData, 0x2000u);
  }
  // PE sections are adjacent, so a gap of whole pages becomes the tail of the section before it.
  {
    ELF_BUILDER Builder;
    Builder.WithDynamic = false;
    Builder.Load(PF_R | PF_X, 0x1000, Pattern(0x100, 1)).Load(PF_R, 0x4000, Pattern(0x10, 2));
    const CONVERT_RESULT Result = Convert(Builder.Build());
    ASSERT_TRUE(Result.Ok()) << Result.Error;
    const PE_VIEW Pe = ExpectWellFormedPe(Result.Image);
    ASSERT_EQ(Pe.Sections.size(), 2u);
    // The first segment occupies 0x1000 to 0x1100 and the next begins at 0x4000, so the first
    // section grows from 0x100 to 0x3000 bytes.
    EXPECT_EQ(Pe.Sections[0].Misc.VirtualSize, 0x3000u);
    EXPECT_EQ(Pe.Sections[1].VirtualAddress, 0x4000u);
  }
  // What occupies no memory is not a section: the empty PT_LOAD at 0 that keeps ld's output ET_DYN, the stack
  // marker and notes.
  {
    ELF_BUILDER Builder = TypicalImage();
    Builder.Segments.insert(Builder.Segments.begin(), SEGMENT{PT_LOAD, PF_R, 0, {}, 0});
    Builder.Segments.push_back(SEGMENT{PT_GNU_STACK, PF_R | PF_W, 0, {}, 0});
    Builder.Segments.push_back(SEGMENT{PT_NOTE, PF_R, 0x2000, Pattern(0x10, 4), 0x10});
    const CONVERT_RESULT Result = Convert(Builder.Build());
    ASSERT_TRUE(Result.Ok()) << Result.Error;
    // The same count as for the plain typical image. The note does have 0x10 bytes of memory, but
    // it lies inside a loaded segment's range and is not a PT_LOAD itself.
    EXPECT_EQ(ExpectWellFormedPe(Result.Image).Sections.size(), 5u);
  }
}

// Runs with both hash styles because the symbol count is derived differently from each: a stored
// count in DT_HASH, the end of the chain in DT_GNU_HASH. The same builder is built three times,
// with its symbol list changed in between.
TEST(ElfToPe, EveryDynamicSymbolMustBeDefined) {
  for (const HASH_STYLE Hash : {HASH_STYLE::Sysv, HASH_STYLE::Gnu}) {
    SCOPED_TRACE(static_cast<int>(Hash));
    ELF_BUILDER Builder = TypicalImage();
    Builder.Hash = Hash;
    const CONVERT_RESULT Defined = Convert(Builder.Build());
    EXPECT_TRUE(Defined.Ok()) << Defined.Error;
    // Last in the table, so only a correct symbol count finds it.
    Builder.Symbols.push_back({"missing_function", SHN_UNDEF});
    const CONVERT_RESULT Undefined = Convert(Builder.Build());
    EXPECT_FALSE(Undefined.Ok());
    EXPECT_TRUE(Undefined.Image.empty());
    EXPECT_NE(Undefined.Error.find("'missing_function' is undefined"), std::string::npos) << Undefined.Error;
    // With only the null symbol there is nothing to check.
    Builder.Symbols.clear();
    const CONVERT_RESULT Empty = Convert(Builder.Build());
    EXPECT_TRUE(Empty.Ok()) << Empty.Error;
  }
}

using SETUP = std::function<void(ELF_BUILDER &)>;
using DAMAGE = std::function<void(std::vector<std::uint8_t> &, const ELF_LAYOUT &)>;

// One refused input. Setup changes the description, so Build() lays the file out around the
// change; Damage alters finished bytes, for states the builder would not produce. Name also
// becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct REJECTION {
  const char *Name;
  SETUP Setup;         // before Build
  DAMAGE Damage;       // after Build
  const char *Message; // part of the error
  std::uint16_t Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;
};

void NoSetup(ELF_BUILDER &) {}
void NoDamage(std::vector<std::uint8_t> &, const ELF_LAYOUT &) {}

// Appends to the two relocations of TypicalImage(), at 0x3010 and 0x3000. The type cases use slot
// 0x3020, which is backed by file bytes and otherwise free, so that the type is the only
// objection. The address cases pick their spot with care: 0x3200 is past the 0x100 file bytes but
// inside the segment, 0x4900 lies between its end and the tables, and 0x117C starts inside the
// code but ends four bytes beyond it.
SETUP Relocation(std::uint64_t Offset, std::uint32_t Type, std::uint32_t Symbol = 0) {
  // Captures by value, because the returned function is run long after this call has ended.
  return [=](ELF_BUILDER &Builder) { Builder.Relocations.push_back({Offset, ELF64_R_INFO(Symbol, Type), 0x1000}); };
}

// The entries go in after the builder's own and before DT_NULL, so an added DT_RELA is the second
// one in the array.
SETUP Dynamic(std::vector<Elf64_Dyn> Entries) {
  return [=](ELF_BUILDER &Builder) {
    Builder.ExtraDynamic.insert(Builder.ExtraDynamic.end(), Entries.begin(), Entries.end());
  };
}

// Overwrites the value and leaves the tag. Addresses can be set this way too, as d_val and d_ptr
// share the same storage.
DAMAGE SetDynamic(std::int64_t Tag, std::uint64_t Value) {
  return [=](std::vector<std::uint8_t> &File, const ELF_LAYOUT &Layout) {
    EditDynamic(File, Layout, Tag, [=](Elf64_Dyn &Entry) { Entry.d_un.d_val = Value; });
  };
}

// Acts on the finished file, so Index may also name the headers Build() added. Segment() differs
// in that its change takes effect before the layout is computed.
DAMAGE EditPhdr(std::size_t Index, std::function<void(Elf64_Phdr &)> Edit) {
  return
      [=](std::vector<std::uint8_t> &File, const ELF_LAYOUT &Layout) { EditProgramHeader(File, Layout, Index, Edit); };
}

// T is given explicitly by the callers because it sets how many bytes are overwritten. It must
// match the field: a std::uint16_t for e_phentsize leaves its neighbours intact.
template <typename T> DAMAGE PokeHeader(std::size_t Offset, T Value) {
  return [=](std::vector<std::uint8_t> &File, const ELF_LAYOUT &) { Poke(File, Offset, Value); };
}

// Index counts in TypicalImage(): 0 is code, 1 constants, 2 data.
SETUP Segment(std::size_t Index, std::function<void(SEGMENT &)> Edit) {
  return [=](ELF_BUILDER &Builder) { Edit(Builder.Segments[Index]); };
}

// Every row starts from TypicalImage(), which other tests show to convert, so the refusal comes
// from the row's own change. When adding a row, keep the rest of the image valid, or an earlier
// check may answer with a different message. NoRoomForHeaders, for example, moves the code to
// address 0 and moves the entry point with it.
const REJECTION REJECTIONS[] = {
    // The file and its header.
    {"EmptyFile", NoSetup, [](auto &File, auto &) { File.clear(); }, "too small for an ELF64 header"},
    {"TruncatedHeader", NoSetup, [](auto &File, auto &) { File.resize(sizeof(Elf64_Ehdr) - 1); }, "too small"},
    {"NotElf", NoSetup, PokeHeader<std::uint8_t>(0, 0), "bad magic"},
    {"Elf32", NoSetup, PokeHeader<std::uint8_t>(EI_CLASS, ELFCLASS32), "not an ELF64 file"},
    {"BigEndian", NoSetup, PokeHeader<std::uint8_t>(EI_DATA, ELFDATA2MSB), "not a little-endian"},
    {"X86_64", [](ELF_BUILDER &B) { B.Machine = EM_X86_64; }, NoDamage, "is not AArch64"},
    {"FixedAddressExecutable", [](ELF_BUILDER &B) { B.Type = ET_EXEC; }, NoDamage, "ET_EXEC"},
    {"RelocatableObject", [](ELF_BUILDER &B) { B.Type = ET_REL; }, NoDamage, "not a position-independent"},
    {"ProgramHeaderEntrySize", NoSetup, PokeHeader<std::uint16_t>(offsetof(Elf64_Ehdr, e_phentsize), 32),
     "program header entry size"},
    {"ProgramHeadersPastEnd", NoSetup,
     [](auto &File, auto &) { Poke<std::uint64_t>(File, offsetof(Elf64_Ehdr, e_phoff), File.size() - 8); },
     "program header table"},
    {"ProgramHeaderOffsetWraps", NoSetup, PokeHeader<std::uint64_t>(offsetof(Elf64_Ehdr, e_phoff), ~0ull - 7),
     "program header table"},
    {"NoProgramHeaders", NoSetup, PokeHeader<std::uint16_t>(offsetof(Elf64_Ehdr, e_phnum), 0),
     "number of program headers"},

    // Segments.
    {"SegmentBytesPastEnd", NoSetup,
     [](auto &File, auto &Layout) {
       // A length equal to the whole file is too long for a segment that does not start at offset
       // 0. Both sizes are set, so that the file part does not also exceed the memory part.
       const std::uint64_t Size = File.size();
       EditProgramHeader(File, Layout, 0, [=](Elf64_Phdr &P) { P.p_filesz = P.p_memsz = Size; });
     },
     "runs past the end of the file"},
    {"SegmentOffsetWraps", NoSetup, EditPhdr(0, [](Elf64_Phdr &P) { P.p_offset = ~0ull - 0x10; }),
     "runs past the end of the file"},
    {"MoreFileBytesThanMemory", NoSetup, EditPhdr(2, [](Elf64_Phdr &P) { P.p_memsz = 0x80; }), "more file bytes"},
    {"SegmentOffPage", Segment(1, [](SEGMENT &S) { S.VirtualAddress = 0x2010; }), NoDamage,
     "does not start on a page"},
    {"SegmentAbove4GiB", Segment(2, [](SEGMENT &S) { S.VirtualAddress = 0x100000000; }), NoDamage, "32-bit"},
    {"SegmentEndWraps", NoSetup, EditPhdr(2, [](Elf64_Phdr &P) { P.p_memsz = ~0ull; }), "32-bit"},
    {"SegmentsOverlap", Segment(0, [](SEGMENT &S) { S.MemorySize = 0x1001; }), NoDamage,
     "at 0x2000 overlaps or precedes the segment at 0x1000+0x1001"},
    {"SegmentsOutOfOrder", [](ELF_BUILDER &B) { std::swap(B.Segments[0], B.Segments[1]); }, NoDamage,
     "at 0x1000 overlaps or precedes the segment at 0x2000"},
    {"WritableCode", Segment(0, [](SEGMENT &S) { S.Flags = PF_R | PF_W | PF_X; }), NoDamage,
     "both writable and executable"},
    {"NoAccess", Segment(1, [](SEGMENT &S) { S.Flags = 0; }), NoDamage, "grants no access"},
    {"NoRoomForHeaders", Segment(0, [](SEGMENT &S) { S.VirtualAddress = 0; }),
     [](auto &File, auto &) { Poke<std::uint64_t>(File, offsetof(Elf64_Ehdr, e_entry), 0); }, "no room for the"},
    {"NoLoadableSegment",
     [](ELF_BUILDER &B) {
       // Without this the builder would add a PT_LOAD for its tables, and the image would have a
       // loadable segment after all.
       B.WithDynamic = false;
       B.Segments = {SEGMENT{PT_NOTE, PF_R, 0x1000, Pattern(0x10, 1), 0x10}};
     },
     NoDamage, "no loadable segment"},
    {"Interpreter", [](ELF_BUILDER &B) { B.Segments.push_back({PT_INTERP, PF_R, 0x2000, Pattern(8, 1), 8}); },
     NoDamage, "program interpreter"},
    {"ThreadLocalStorage", [](ELF_BUILDER &B) { B.Segments.push_back({PT_TLS, PF_R, 0x3000, Pattern(8, 1), 8}); },
     NoDamage, "thread-local storage"},
    {"EntryInData", [](ELF_BUILDER &B) { B.Entry = 0x3000; }, NoDamage, "entry point 0x3000"},
    {"EntryOutsideImage", [](ELF_BUILDER &B) { B.Entry = 0x80000; }, NoDamage, "entry point 0x80000"},
    {"NotEfiSubsystem", NoSetup, NoDamage, "subsystem 3", 3},

    // Relocations.
    {"Abs64", Relocation(0x3020, R_AARCH64_ABS64, 1), NoDamage, "type R_AARCH64_ABS64 (257)"},
    {"GlobDat", Relocation(0x3020, R_AARCH64_GLOB_DAT, 1), NoDamage, "type R_AARCH64_GLOB_DAT"},
    {"Copy", Relocation(0x3020, R_AARCH64_COPY, 1), NoDamage, "type R_AARCH64_COPY"},
    {"TlsOffset", Relocation(0x3020, R_AARCH64_TLS_TPREL, 1), NoDamage, "type R_AARCH64_TLS_TPREL"},
    {"Ifunc", Relocation(0x3020, R_AARCH64_IRELATIVE), NoDamage, "type R_AARCH64_IRELATIVE"},
    {"NoneType", Relocation(0x3020, R_AARCH64_NONE), NoDamage, "type R_AARCH64_NONE"},
    {"UnknownType", Relocation(0x3020, 4242), NoDamage, "an unknown type (4242)"},
    {"JumpSlot",
     [](ELF_BUILDER &B) { B.PltRelocations.push_back({0x3020, ELF64_R_INFO(1, R_AARCH64_JUMP_SLOT), 0}); },
     NoDamage, "DT_JMPREL entry 0 at 0x3020 has type R_AARCH64_JUMP_SLOT"},
    {"RelativeWithSymbol", Relocation(0x3020, R_AARCH64_RELATIVE, 1), NoDamage, "names symbol 1"},
    {"RelocationPastImage", Relocation(0x10000, R_AARCH64_RELATIVE), NoDamage, "outside the loadable segments"},
    {"RelocationStraddlesSegmentEnd", Relocation(0x1000 + 0x180 - 4, R_AARCH64_RELATIVE), NoDamage,
     "outside the loadable segments"},
    {"RelocationBetweenSegments", Relocation(0x4900, R_AARCH64_RELATIVE), NoDamage, "outside the loadable segments"},
    {"RelocationWraps", Relocation(~0ull - 3, R_AARCH64_RELATIVE), NoDamage, "outside the loadable segments"},
    {"RelocationInBss", Relocation(0x3200, R_AARCH64_RELATIVE), NoDamage, "zero-initialised"},
    {"RelocationsOverlap", Relocation(0x3004, R_AARCH64_RELATIVE), NoDamage, "0x3000 and 0x3004 overlap"},
    {"SlotRelocatedTwice", Relocation(0x3010, R_AARCH64_RELATIVE), NoDamage, "0x3010 and 0x3010 overlap"},

    // The dynamic table.
    {"RelaTableOutsideFile", NoSetup, SetDynamic(DT_RELA, 0x9000), "DT_RELA at 0x9000"},
    {"RelaTableRunsOffSegment", NoSetup, SetDynamic(DT_RELASZ, 0x30000), "outside the loaded file contents"},
    {"RelaSizeNotMultiple", NoSetup, SetDynamic(DT_RELASZ, 25), "not a multiple of 24"},
    {"RelaEntrySize", NoSetup, SetDynamic(DT_RELAENT, 16), "DT_RELAENT is 16"},
    {"RelaSizeWithoutAddress", NoSetup,
     [](auto &File, auto &Layout) { EditDynamic(File, Layout, DT_RELA, [](Elf64_Dyn &E) { E.d_tag = DT_DEBUG; }); },
     "has a size but no address"},
    {"DuplicateTag", Dynamic({{DT_RELA, {0x5000}}}), NoDamage, "more than one DT_RELA"},
    {"RelTable", Dynamic({{DT_REL, {0x5000}}, {DT_RELSZ, {16}}}), NoDamage, "REL relocations"},
    {"PackedRelativeRelocations", Dynamic({{DT_RELR, {0x5000}}, {DT_RELRSZ, {8}}}), NoDamage, "DT_RELR"},
    {"PltRelocationsAsRel", Dynamic({{DT_JMPREL, {0x5000}}, {DT_PLTRELSZ, {16}}, {DT_PLTREL, {DT_REL}}}), NoDamage,
     "DT_PLTREL names REL"},
    {"NeedsSharedLibrary", Dynamic({{DT_NEEDED, {1}}}), NoDamage, "DT_NEEDED"},
    {"StaticConstructors", Dynamic({{DT_INIT_ARRAY, {0x3000}}, {DT_INIT_ARRAYSZ, {8}}}), NoDamage,
     "static constructors"},
    {"InitFunction", Dynamic({{DT_INIT, {0x1000}}}), NoDamage, "static constructors"},
    {"DynamicWithoutTerminator", NoSetup,
     [](auto &File, auto &Layout) {
       // Cuts one 16-byte entry, the final DT_NULL, out of the range the header describes. The
       // bytes themselves remain in the file.
       EditProgramHeader(File, Layout, Layout.DynamicProgramHeader, [](Elf64_Phdr &P) { P.p_filesz -= 16; });
     },
     "no DT_NULL terminator"},
    {"DynamicPastEnd", NoSetup,
     [](auto &File, auto &Layout) {
       const std::uint64_t Size = File.size();
       // The start is still inside the file, but with only 8 bytes left not even one 16-byte entry
       // fits.
       EditProgramHeader(File, Layout, Layout.DynamicProgramHeader, [=](Elf64_Phdr &P) { P.p_offset = Size - 8; });
     },
     "runs past the end of the file"},
    {"SecondDynamic", [](ELF_BUILDER &B) { B.Segments.push_back({PT_DYNAMIC, PF_R, 0x3000, {}, 0}); }, NoDamage,
     "second PT_DYNAMIC"},
    {"SymbolTableOutsideFile", NoSetup, SetDynamic(DT_SYMTAB, 0x9000), "dynamic symbol table at 0x9000"},
    {"SymbolEntrySize", NoSetup, SetDynamic(DT_SYMENT, 16), "DT_SYMENT is 16"},
    {"SymbolsWithoutHashTable", [](ELF_BUILDER &B) { B.Hash = HASH_STYLE::None; }, NoDamage,
     "without DT_HASH or DT_GNU_HASH"},
    {"SysvHashOutsideFile", [](ELF_BUILDER &B) { B.Hash = HASH_STYLE::Sysv; }, SetDynamic(DT_HASH, 0x9000),
     "DT_HASH at 0x9000"},
    {"SysvHashCountsTooManySymbols", [](ELF_BUILDER &B) { B.Hash = HASH_STYLE::Sysv; },
     [](auto &File, auto &Layout) {
       // HashAddress is a memory address; taking off the segment's address and adding its file
       // offset gives the place in the file. Four bytes on, past nbucket, is nchain, and 0x10000
       // is the 65536 of the message.
       Poke<std::uint32_t>(File, Layout.TablesOffset + (Layout.HashAddress - Layout.TablesAddress) + 4, 0x10000);
     },
     "with 65536 entries is outside"},
    {"GnuHashOutsideFile", NoSetup, SetDynamic(DT_GNU_HASH, 0x9000), "DT_GNU_HASH at 0x9000"},
    {"GnuHashBucketsOutsideFile", NoSetup,
     [](auto &File, auto &Layout) {
       // This overwrites nbuckets, the first word. At four bytes a bucket, 0x40000000 of them take
       // exactly 4 GiB, a size that would come out as zero in 32-bit arithmetic.
       Poke<std::uint32_t>(File, Layout.TablesOffset + (Layout.HashAddress - Layout.TablesAddress), 0x40000000);
     },
     "DT_GNU_HASH buckets"},
    {"GnuHashBucketBelowFirstSymbol", NoSetup,
     [](auto &File, auto &Layout) {
       // The second word is the index of the first hashed symbol. Raising it to 5 leaves the
       // bucket's value of 1 below it.
       Poke<std::uint32_t>(File, Layout.TablesOffset + (Layout.HashAddress - Layout.TablesAddress) + 4, 5);
     },
     "below its first hashed symbol"},
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// REJECTION. Without it a failure would print the raw bytes of the struct.
void PrintTo(const REJECTION &Case, std::ostream *Out) { *Out << Case.Name; }

class ElfToPeRejects : public ::testing::TestWithParam<REJECTION> {};

// The order is fixed: Setup edits the builder, Build() produces both the bytes and the Layout, and
// Damage needs both of those.
TEST_P(ElfToPeRejects, WithAClearMessageAndNoImage) {
  const REJECTION &Case = GetParam();
  ELF_BUILDER Builder = TypicalImage();
  Case.Setup(Builder);
  std::vector<std::uint8_t> Elf = Builder.Build();
  Case.Damage(Elf, Builder.Layout);
  const CONVERT_RESULT Result = Convert(Elf, Case.Subsystem);
  EXPECT_FALSE(Result.Ok());
  EXPECT_TRUE(Result.Image.empty());
  EXPECT_NE(Result.Error.find(Case.Message), std::string::npos) << "error was: " << Result.Error;
}

// The generator names each case after its row instead of its position, so inserting a row does not
// rename the others.
INSTANTIATE_TEST_SUITE_P(ElfToPe, ElfToPeRejects, ::testing::ValuesIn(REJECTIONS),
                         [](const ::testing::TestParamInfo<REJECTION> &Info) { return Info.param.Name; });

// Every byte of the file belongs to a header, a segment or a table the converter reads, so no prefix of it
// converts; and no prefix may be read past (the tests run under AddressSanitizer).
TEST(ElfToPe, EveryTruncationIsRejected) {
  const std::vector<std::uint8_t> Elf = TypicalImage().Build();
  // Runs from the empty file to one byte short of the whole. The tables are written last, so the
  // longest prefix cuts into the DT_NULL entry at the end of the dynamic array.
  for (std::size_t Size = 0; Size < Elf.size(); Size++) {
    // A copy of exactly Size bytes, so that reading past it is caught.
    const std::vector<std::uint8_t> Prefix(Elf.begin(), Elf.begin() + static_cast<std::ptrdiff_t>(Size));
    const CONVERT_RESULT Result = Convert(Prefix);
    ASSERT_FALSE(Result.Ok()) << "prefix of " << Size << " bytes";
    ASSERT_FALSE(Result.Error.empty());
  }
}

// Random damage either fails with a message or still yields a structurally sound PE file, never anything else.
TEST(ElfToPe, DamagedFilesFailCleanlyOrConvertSoundly) {
  ELF_BUILDER Builder = TypicalImage();
  Builder.Hash = HASH_STYLE::Gnu;
  const std::vector<std::uint8_t> Elf = Builder.Build();
  // A fixed seed repeats the same damage on each run with a given standard library, so a reported
  // round can be reproduced. The distributions may draw differently in another library.
  std::mt19937 Random(20240601);
  std::uniform_int_distribution<std::size_t> Position(0, Elf.size() - 1);
  // Draws int and narrows later, because the standard does not allow uniform_int_distribution over
  // an 8-bit type.
  std::uniform_int_distribution<int> Byte(0, 255);
  std::uniform_int_distribution<int> Count(1, 4);
  int Accepted = 0;
  for (int Round = 0; Round < 3000; Round++) {
    // Each round starts from the intact file, so damage does not pile up.
    std::vector<std::uint8_t> Damaged = Elf;
    for (int Change = Count(Random); Change > 0; Change--) {
      // Bias towards the headers, where a single byte changes the most.
      const std::size_t Where = (Change % 2) ? Position(Random) % 0x180 : Position(Random);
      // The drawn value can equal the old one, so a round may also leave a byte as it was.
      Damaged[Where] = static_cast<std::uint8_t>(Byte(Random));
    }
    const CONVERT_RESULT Result = Convert(Damaged);
    if (Result.Ok()) {
      Accepted++;
      ExpectWellFormedPe(Result.Image);
    } else {
      ASSERT_TRUE(Result.Image.empty());
      ASSERT_FALSE(Result.Error.empty());
    }
    // The checks in ExpectWellFormedPe() record failures without stopping the test. Looking for
    // them here ends the loop at the first bad round and reports its number.
    if (HasFailure()) {
      FAIL() << "round " << Round;
    }
  }
  // Most single-byte damage hits segment contents, which convert fine: the loop really exercised both paths.
  EXPECT_GT(Accepted, 100);
  // With the bound above, this demands more than 100 rounds of each outcome out of 3000, so the
  // test cannot pass with a converter that accepts everything or refuses everything.
  EXPECT_LT(Accepted, 2900);
}

} // namespace
