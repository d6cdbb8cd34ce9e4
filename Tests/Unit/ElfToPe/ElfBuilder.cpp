/*
 * Turns a short description of segments, symbols and relocations into the bytes of an ELF64 file,
 * and reads back a PE32+ file for checking. Build() first settles the memory address of the
 * dynamic tables, then assembles them in one blob, then lays out the file and fills in the
 * offsets, so each stage rests on numbers fixed by the one before. It leaves the positions in
 * Layout, which describes the latest build alone. On the reading side ExpectWellFormedPe() parses
 * and checks a file into a PE_VIEW, and Loaded() and RelocationBlocks() then rely on the header
 * fields it has checked.
 */
#include "ElfBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ElfToPeTest {

namespace {

// Rounds by division, so Alignment can be any nonzero value and not just a power of two. 0x4800 on
// 0x1000 gives 0x5000, while an exact multiple such as 0x5000 stays as it is.
std::uint64_t AlignUp(std::uint64_t Value, std::uint64_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

// Copies the object as it lies in memory, so T must be trivially copyable and its width decides
// how many bytes go out. That is why callers spell out std::uint32_t{1} instead of passing a bare
// 1.
template <typename T> void Append(std::vector<std::uint8_t> &Out, const T &Value) {
  const auto *Bytes = reinterpret_cast<const std::uint8_t *>(&Value);
  Out.insert(Out.end(), Bytes, Bytes + sizeof(T));
}

// The padding is zero bytes, and a buffer that is already aligned does not grow.
void PadTo(std::vector<std::uint8_t> &Out, std::uint64_t Alignment) { Out.resize(AlignUp(Out.size(), Alignment)); }

} // namespace

// Each byte is (Seed * 37 + Index * 13 + 1) modulo 256, so seeds 1 and 2 start with 38 and 75.
// Differing seeds let a comparison notice one segment's bytes standing in for another's.
std::vector<std::uint8_t> Pattern(std::size_t Size, std::uint8_t Seed) {
  std::vector<std::uint8_t> Bytes(Size);
  for (std::size_t Index = 0; Index < Size; Index++) {
    Bytes[Index] = static_cast<std::uint8_t>(Seed * 37 + Index * 13 + 1);
  }
  return Bytes;
}

// The data segment ends at 0x4800, which puts the tables at 0x5000. The relocations are added with
// the higher slot first, so the table in the file is not sorted by address.
ELF_BUILDER TypicalImage() {
  ELF_BUILDER Builder;
  Builder.Load(PF_R | PF_X, 0x1000, Pattern(0x180, 1))
      .Load(PF_R, 0x2000, Pattern(0x40, 2))
      .Load(PF_R | PF_W, 0x3000, Pattern(0x100, 3), 0x1800)
      .Relative(0x3010, 0x2000)
      .Relative(0x3000, 0x1100);
  Builder.Symbols = {{".text", 1}, {"_ModuleEntryPoint", 1}};
  return Builder;
}

std::vector<std::uint8_t> ELF_BUILDER::Build() {
  // Build() can run again on the same builder after a change. SegmentOffsets is filled by
  // appending, so without this reset the offsets of the previous build would stay in front.
  Layout = {};
  std::uint64_t LastEnd = 0;
  // Takes the maximum instead of the last segment's end, because tests also list segments out of
  // order. Other segment types do not move the tables.
  for (const SEGMENT &Segment : Segments) {
    if (Segment.Type == PT_LOAD) {
      LastEnd = std::max(LastEnd, Segment.VirtualAddress + Segment.MemorySize);
    }
  }
  const std::uint64_t Tables = TablesAddress != 0 ? TablesAddress : AlignUp(LastEnd, 0x1000);

  // The read-only tables segment: hash, symbols, strings, relocations, then the dynamic array itself.
  std::vector<std::uint8_t> Blob;
  std::vector<Elf64_Dyn> Dynamic;
  if (WithDynamic) {
    // Counts the null symbol too: two entries in Symbols give 3, the number of records in the
    // symbol table.
    const std::uint32_t SymbolCount = static_cast<std::uint32_t>(Symbols.size() + 1);
    if (Hash == HASH_STYLE::Sysv) {
      Layout.HashAddress = Tables + Blob.size();
      Append(Blob, std::uint32_t{1});                         // nbucket
      Append(Blob, SymbolCount);                              // nchain
      Append(Blob, std::uint32_t{SymbolCount > 1 ? 1u : 0u}); // bucket[0]
      for (std::uint32_t Index = 0; Index < SymbolCount; Index++) {
        // Links the symbols into one list: for three symbols the chain is 1, 2, 0, and bucket[0]
        // enters it at symbol 1. Zero, the null symbol's index, ends the list.
        Append(Blob, std::uint32_t{Index + 1 < SymbolCount ? Index + 1 : 0}); // chain
      }
      Dynamic.push_back({DT_HASH, {Layout.HashAddress}});
    } else if (Hash == HASH_STYLE::Gnu) {
      // Every symbol but the null one is hashed, all into one bucket; only the chain end bits matter here.
      Layout.HashAddress = Tables + Blob.size();
      const std::uint32_t SymbolOffset = 1;
      Append(Blob, std::uint32_t{1});                                  // nbuckets
      Append(Blob, SymbolOffset);                                      // symoffset
      Append(Blob, std::uint32_t{1});                                  // bloom_size
      Append(Blob, std::uint32_t{6});                                  // bloom_shift
      Append(Blob, ~std::uint64_t{0});                                 // bloom
      Append(Blob, std::uint32_t{SymbolCount > 1 ? SymbolOffset : 0}); // buckets[0]
      for (std::uint32_t Index = SymbolOffset; Index < SymbolCount; Index++) {
        // Bit 0 marks the end of a chain and the upper bits hold the hash. Symbols 1 and 2 get
        // 0x2468 and 0x2469, so a reader finds the symbol count by walking to the set bit: index
        // 2, hence 3 symbols.
        Append(Blob, std::uint32_t{(0x1234u << 1) | (Index + 1 == SymbolCount ? 1u : 0u)});
      }
      Dynamic.push_back({DT_GNU_HASH, {Layout.HashAddress}});
    }
    // Symbol records hold 64-bit fields. With two named symbols the GNU hash table takes 36 bytes,
    // and this moves the symbol table to blob offset 40.
    PadTo(Blob, 8);
    // Byte 0 is an empty string, which the null symbol's st_name of 0 refers to. Names follow from
    // offset 1, so ".text" is at 1 and the next name at 7. The strings are kept apart until the
    // last symbol is written, because they follow the symbol table in the blob.
    std::vector<std::uint8_t> Strings(1, 0);
    const std::uint64_t SymbolTable = Tables + Blob.size();
    Append(Blob, Elf64_Sym{});
    for (const DYNAMIC_SYMBOL &Symbol : Symbols) {
      Elf64_Sym Record{};
      Record.st_name = static_cast<std::uint32_t>(Strings.size());
      Record.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
      Record.st_shndx = Symbol.SectionIndex;
      Record.st_value = Symbol.SectionIndex == SHN_UNDEF ? 0 : 0x1000;
      Append(Blob, Record);
      Strings.insert(Strings.end(), Symbol.Name.begin(), Symbol.Name.end());
      Strings.push_back(0);
    }
    const std::uint64_t StringTable = Tables + Blob.size();
    Blob.insert(Blob.end(), Strings.begin(), Strings.end());
    PadTo(Blob, 8);
    Dynamic.push_back({DT_SYMTAB, {SymbolTable}});
    Dynamic.push_back({DT_SYMENT, {sizeof(Elf64_Sym)}});
    Dynamic.push_back({DT_STRTAB, {StringTable}});
    // The size leaves out the padding that was added to the blob after the strings.
    Dynamic.push_back({DT_STRSZ, {Strings.size()}});
    // With no relocations the three tags are left out altogether, instead of describing an empty
    // table.
    if (!Relocations.empty()) {
      Layout.RelaAddress = Tables + Blob.size();
      for (const Elf64_Rela &Rela : Relocations) {
        Append(Blob, Rela);
      }
      Dynamic.push_back({DT_RELA, {Layout.RelaAddress}});
      Dynamic.push_back({DT_RELASZ, {Relocations.size() * sizeof(Elf64_Rela)}});
      Dynamic.push_back({DT_RELAENT, {sizeof(Elf64_Rela)}});
    }
    if (!PltRelocations.empty()) {
      const std::uint64_t JmpRel = Tables + Blob.size();
      for (const Elf64_Rela &Rela : PltRelocations) {
        Append(Blob, Rela);
      }
      Dynamic.push_back({DT_JMPREL, {JmpRel}});
      Dynamic.push_back({DT_PLTRELSZ, {PltRelocations.size() * sizeof(Elf64_Rela)}});
      // The value of DT_PLTREL is itself a tag, naming the record format used by DT_JMPREL.
      Dynamic.push_back({DT_PLTREL, {DT_RELA}});
    }
    // Extra entries come after the built-in ones and before the terminator, so a reader that stops
    // at DT_NULL still sees them, and a repeated tag is met second.
    Dynamic.insert(Dynamic.end(), ExtraDynamic.begin(), ExtraDynamic.end());
    Dynamic.push_back({DT_NULL, {0}});
  }
  // The array goes last because its entries hold addresses of the tables before it. Its start is
  // recorded here since PT_DYNAMIC points inside the same blob that the read-only PT_LOAD maps.
  const std::uint64_t DynamicInBlob = Blob.size();
  for (const Elf64_Dyn &Entry : Dynamic) {
    Append(Blob, Entry);
  }

  // Header order is a contract: Headers[i] belongs to Segments[i], then come the tables' PT_LOAD
  // and PT_DYNAMIC. The offset code below and the tests that edit headers by index depend on it.
  std::vector<Elf64_Phdr> Headers;
  for (const SEGMENT &Segment : Segments) {
    Elf64_Phdr Phdr{};
    Phdr.p_type = Segment.Type;
    Phdr.p_flags = Segment.Flags;
    Phdr.p_vaddr = Phdr.p_paddr = Segment.VirtualAddress;
    Phdr.p_filesz = Segment.Bytes.size();
    Phdr.p_memsz = Segment.MemorySize;
    Phdr.p_align = 0x1000;
    Headers.push_back(Phdr);
  }
  if (WithDynamic) {
    Elf64_Phdr Load{};
    Load.p_type = PT_LOAD;
    Load.p_flags = PF_R;
    Load.p_vaddr = Load.p_paddr = Tables;
    Load.p_filesz = Load.p_memsz = Blob.size();
    Load.p_align = 0x1000;
    Headers.push_back(Load);
    Elf64_Phdr Dyn{};
    Dyn.p_type = PT_DYNAMIC;
    Dyn.p_flags = PF_R | PF_W;
    Dyn.p_vaddr = Dyn.p_paddr = Tables + DynamicInBlob;
    Dyn.p_filesz = Dyn.p_memsz = Dynamic.size() * sizeof(Elf64_Dyn);
    Dyn.p_align = 8;
    Headers.push_back(Dyn);
    Layout.DynamicProgramHeader = Headers.size() - 1;
  }

  // Space for the ELF header and program headers is reserved as zeros and filled in at the end,
  // since the file offsets are known only once the segment bytes are placed.
  std::vector<std::uint8_t> File(sizeof(Elf64_Ehdr));
  Layout.ProgramHeaders = File.size();
  File.resize(File.size() + Headers.size() * sizeof(Elf64_Phdr));
  for (std::size_t Index = 0; Index < Segments.size(); Index++) {
    // Packs segments on 16 bytes instead of whole pages, which keeps the file small. In
    // TypicalImage() the five headers end at 0x158, so the segments land at 0x160, 0x2E0 and
    // 0x320, and the tables at 0x420.
    PadTo(File, 16);
    Headers[Index].p_offset = File.size();
    Layout.SegmentOffsets.push_back(File.size());
    File.insert(File.end(), Segments[Index].Bytes.begin(), Segments[Index].Bytes.end());
  }
  if (WithDynamic) {
    PadTo(File, 16);
    Layout.TablesAddress = Tables;
    Layout.TablesOffset = File.size();
    Layout.DynamicOffset = File.size() + DynamicInBlob;
    Headers[Segments.size()].p_offset = File.size();
    Headers[Segments.size() + 1].p_offset = Layout.DynamicOffset;
    File.insert(File.end(), Blob.begin(), Blob.end());
  }
  for (std::size_t Index = 0; Index < Headers.size(); Index++) {
    Poke(File, Layout.ProgramHeaders + Index * sizeof(Elf64_Phdr), Headers[Index]);
  }

  // The section header fields stay zero: the file has program headers only, even though its
  // symbols carry section indexes.
  Elf64_Ehdr Header{};
  std::memcpy(Header.e_ident, ELFMAG, SELFMAG);
  Header.e_ident[EI_CLASS] = ELFCLASS64;
  Header.e_ident[EI_DATA] = ELFDATA2LSB;
  Header.e_ident[EI_VERSION] = EV_CURRENT;
  Header.e_type = Type;
  Header.e_machine = Machine;
  Header.e_version = EV_CURRENT;
  Header.e_entry = Entry;
  Header.e_phoff = Layout.ProgramHeaders;
  Header.e_ehsize = sizeof(Elf64_Ehdr);
  Header.e_phentsize = sizeof(Elf64_Phdr);
  Header.e_phnum = static_cast<std::uint16_t>(Headers.size());
  Poke(File, 0, Header);
  return File;
}

// Returns the first match, which matters because names can repeat: TypicalImage() converts to two
// .rdata sections. The pointer refers into Sections, so it lasts only as long as this view and
// that vector are unchanged.
const EFI_IMAGE_SECTION_HEADER *PE_VIEW::Find(const char *Wanted) const {
  for (const EFI_IMAGE_SECTION_HEADER &Section : Sections) {
    if (Name(Section) == Wanted) {
      return &Section;
    }
  }
  return nullptr;
}

// A name that uses all eight bytes has no terminating zero, so the length has to be bounded.
std::string PE_VIEW::Name(const EFI_IMAGE_SECTION_HEADER &Section) const {
  const char *Text = reinterpret_cast<const char *>(Section.Name);
  return std::string(Text, strnlen(Text, EFI_IMAGE_SIZEOF_SHORT_NAME));
}

std::vector<std::uint8_t> PE_VIEW::Loaded() const {
  std::vector<std::uint8_t> Memory(Nt.OptionalHeader.SizeOfImage, 0);
  std::copy_n(File.begin(), Nt.OptionalHeader.SizeOfHeaders, Memory.begin());
  for (const EFI_IMAGE_SECTION_HEADER &Section : Sections) {
    // Raw data is padded to the file alignment and memory may be larger than the file part, so the
    // smaller size counts. A .text of 0x180 bytes with 0x200 raw copies 0x180; a .data of 0x1800
    // with 0x200 raw copies 0x200 and the rest stays zero.
    const std::uint32_t Size = std::min(Section.SizeOfRawData, Section.Misc.VirtualSize);
    std::copy_n(File.begin() + Section.PointerToRawData, Size, Memory.begin() + Section.VirtualAddress);
  }
  return Memory;
}

std::vector<RELOCATION_BLOCK> PE_VIEW::RelocationBlocks() const {
  std::vector<RELOCATION_BLOCK> Blocks;
  const EFI_IMAGE_DATA_DIRECTORY Directory = Nt.OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  // The directory gives a memory address, not a file offset, so the blocks are read from the
  // loaded image.
  const std::vector<std::uint8_t> Memory = Loaded();
  for (std::uint32_t Offset = 0; Offset + sizeof(EFI_IMAGE_BASE_RELOCATION) <= Directory.Size;) {
    const auto Block = Peek<EFI_IMAGE_BASE_RELOCATION>(Memory, Directory.VirtualAddress + Offset);
    // A size below the block header would stop the loop advancing, for instance at zero, and one
    // beyond the directory would read foreign bytes. Blocks parsed so far are still returned. The
    // subtraction cannot wrap, as the loop condition keeps Offset below Directory.Size.
    if (Block.SizeOfBlock < sizeof(EFI_IMAGE_BASE_RELOCATION) || Block.SizeOfBlock > Directory.Size - Offset) {
      ADD_FAILURE() << "relocation block at " << Offset << " has size " << Block.SizeOfBlock;
      break;
    }
    RELOCATION_BLOCK Parsed{Block.VirtualAddress, Block.SizeOfBlock, {}};
    // Entries are two bytes each after the 8-byte header, so a 12-byte block yields two, padding
    // included.
    for (std::uint32_t Entry = sizeof(EFI_IMAGE_BASE_RELOCATION); Entry + 2 <= Block.SizeOfBlock; Entry += 2) {
      Parsed.Entries.push_back(Peek<std::uint16_t>(Memory, Directory.VirtualAddress + Offset + Entry));
    }
    Blocks.push_back(std::move(Parsed));
    Offset += Block.SizeOfBlock;
  }
  return Blocks;
}

// Plain expectations let the checks run on, while damage that would send later reads outside the
// file returns early. An early return leaves Sections empty, or Nt zeroed if the NT headers were
// not reached.
PE_VIEW ExpectWellFormedPe(const std::vector<std::uint8_t> &File) {
  PE_VIEW View{File, {}, {}};
  const std::uint64_t HeaderBytes = sizeof(EFI_IMAGE_DOS_HEADER) + sizeof(EFI_IMAGE_NT_HEADERS64);
  if (File.size() < HeaderBytes) {
    ADD_FAILURE() << "PE file of " << File.size() << " bytes";
    return View;
  }
  const auto Dos = Peek<EFI_IMAGE_DOS_HEADER>(File, 0);
  EXPECT_EQ(Dos.e_magic, EFI_IMAGE_DOS_SIGNATURE);
  EXPECT_EQ(Dos.e_lfanew % 8, 0u);
  // The size check above keeps this subtraction from wrapping.
  if (Dos.e_lfanew > File.size() - sizeof(EFI_IMAGE_NT_HEADERS64)) {
    ADD_FAILURE() << "e_lfanew " << Dos.e_lfanew << " past the file";
    return View;
  }
  View.Nt = Peek<EFI_IMAGE_NT_HEADERS64>(File, Dos.e_lfanew);
  const EFI_IMAGE_OPTIONAL_HEADER64 &Optional = View.Nt.OptionalHeader;
  EXPECT_EQ(View.Nt.Signature, EFI_IMAGE_NT_SIGNATURE);
  EXPECT_EQ(View.Nt.FileHeader.SizeOfOptionalHeader, sizeof(EFI_IMAGE_OPTIONAL_HEADER64));
  EXPECT_EQ(Optional.NumberOfRvaAndSizes, EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES);
  const std::uint64_t TableOffset = Dos.e_lfanew + sizeof(EFI_IMAGE_NT_HEADERS64);
  const std::uint64_t TableEnd =
      TableOffset + std::uint64_t{View.Nt.FileHeader.NumberOfSections} * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (TableEnd > File.size() || TableEnd > Optional.SizeOfHeaders) {
    ADD_FAILURE() << "section table ends at " << TableEnd << ", headers at " << Optional.SizeOfHeaders;
    return View;
  }
  for (std::uint32_t Index = 0; Index < View.Nt.FileHeader.NumberOfSections; Index++) {
    View.Sections.push_back(
        Peek<EFI_IMAGE_SECTION_HEADER>(File, TableOffset + Index * sizeof(EFI_IMAGE_SECTION_HEADER)));
  }

  EXPECT_EQ(Optional.SizeOfHeaders % Optional.FileAlignment, 0u);
  EXPECT_LE(Optional.SizeOfHeaders, File.size());
  // With 0x400 bytes of headers and 0x1000 alignment, sections may begin at 0x1000. The first may
  // start later, but each later one must start exactly where the previous one's rounded end falls:
  // 0x3000 + 0x1800 gives 0x5000.
  std::uint64_t ExpectedAddress = AlignUp(Optional.SizeOfHeaders, Optional.SectionAlignment);
  std::uint64_t RawEnd = Optional.SizeOfHeaders;
  bool Valid = true;
  for (const EFI_IMAGE_SECTION_HEADER &Section : View.Sections) {
    SCOPED_TRACE(View.Name(Section));
    // Ascending and adjacent, on the section alignment.
    EXPECT_EQ(Section.VirtualAddress % Optional.SectionAlignment, 0u);
    if (&Section == &View.Sections.front()) {
      EXPECT_GE(Section.VirtualAddress, ExpectedAddress);
    } else {
      EXPECT_EQ(Section.VirtualAddress, ExpectedAddress);
    }
    EXPECT_GT(Section.Misc.VirtualSize, 0u);
    ExpectedAddress =
        AlignUp(std::uint64_t{Section.VirtualAddress} + Section.Misc.VirtualSize, Optional.SectionAlignment);
    // Raw data in order after the headers, inside the file, on the file alignment.
    EXPECT_EQ(Section.SizeOfRawData % Optional.FileAlignment, 0u);
    EXPECT_LE(Section.SizeOfRawData, AlignUp(Section.Misc.VirtualSize, Optional.SectionAlignment));
    // A section without raw data, such as .bss, has no place in the file and must not disturb the
    // running end.
    if (Section.SizeOfRawData != 0) {
      EXPECT_EQ(Section.PointerToRawData % Optional.FileAlignment, 0u);
      EXPECT_GE(Section.PointerToRawData, RawEnd);
      RawEnd = std::uint64_t{Section.PointerToRawData} + Section.SizeOfRawData;
      Valid = Valid && RawEnd <= File.size();
    }
    EXPECT_EQ(Section.NumberOfRelocations, 0u);
    EXPECT_FALSE((Section.Characteristics & EFI_IMAGE_SCN_MEM_WRITE) &&
                 (Section.Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE));
  }
  EXPECT_TRUE(Valid) << "section data runs past the end of the file";
  EXPECT_EQ(RawEnd, File.size()) << "the file has bytes no section owns";
  EXPECT_EQ(Optional.SizeOfImage, ExpectedAddress);
  if (!Valid || RawEnd != File.size() || Optional.SizeOfImage != ExpectedAddress) {
    // Loaded() copies by these section fields, so they are dropped when they do not fit the file
    // or the image size.
    View.Sections.clear();
    return View;
  }

  const EFI_IMAGE_DATA_DIRECTORY Relocations = Optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  const EFI_IMAGE_SECTION_HEADER *Reloc = View.Find(".reloc");
  // The base relocation directory and the .reloc section must describe the same range, or both be
  // absent.
  if (Reloc != nullptr) {
    EXPECT_EQ(Relocations.VirtualAddress, Reloc->VirtualAddress);
    EXPECT_EQ(Relocations.Size, Reloc->Misc.VirtualSize);
    EXPECT_EQ(Relocations.Size % 4, 0u);
    EXPECT_TRUE(Reloc->Characteristics & EFI_IMAGE_SCN_MEM_DISCARDABLE);
  } else {
    EXPECT_EQ(Relocations.VirtualAddress, 0u);
    EXPECT_EQ(Relocations.Size, 0u);
  }
  return View;
}

} // namespace ElfToPeTest
