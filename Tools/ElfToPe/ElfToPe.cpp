// ELF64 to PE32+ conversion. The input is untrusted in the sense that a broken link or a stray object can
// produce anything: every offset, size and address read from it is checked against the file or the image
// before it is used, and every check that fails names the field and its value.
#include "ElfToPe.h"

#include <Uefi/Pe.h>
#include <elf.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <optional>

namespace ElfToPe {
namespace {

// ReadFile and BuildImage move whole structs with memcpy, so host byte order must equal that of
// the ELF input and the PE output; on a big-endian host every multi-byte field would be swapped.
static_assert(std::endian::native == std::endian::little, "records are copied as they lie in memory");

// Segments must start on this boundary because each one becomes a PE section, and base relocation
// blocks are grouped by it too.
constexpr std::uint64_t PAGE_SIZE = PE_SECTION_ALIGNMENT;
// PE headers keep addresses and sizes in 32-bit fields, so bounding the 64-bit ELF values by this
// first is what makes the later narrowing casts lossless.
constexpr std::uint64_t MAX_RVA = 0xFFFFFFFFull;
// Both R_AARCH64_RELATIVE and DIR64 patch a 64-bit word.
constexpr std::uint64_t RELOCATION_SLOT_SIZE = 8;

// Only used on values already known to be at most MAX_RVA, so the sum cannot wrap.
constexpr std::uint64_t AlignUp(std::uint64_t Value, std::uint64_t Alignment) {
  // The mask needs a power-of-two alignment. With 0x1000, 0x1234 becomes 0x2233 and is masked to
  // 0x2000, while 0x2000 stays as it is.
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

// Used for error texts. The longest result is "0x", 16 digits and the terminator, 19 bytes, which
// the buffer holds.
std::string Hex(std::uint64_t Value) {
  char Buffer[24];
  std::snprintf(Buffer, sizeof(Buffer), "0x%llx", static_cast<unsigned long long>(Value));
  return Buffer;
}

// Serves the error message for a refused relocation; being named here does not mean that a type is
// supported, since ReadRelocationTable accepts R_AARCH64_RELATIVE alone.
const char *AArch64RelocationName(std::uint32_t Type) {
  switch (Type) {
  case R_AARCH64_NONE:
    return "R_AARCH64_NONE";
  case R_AARCH64_ABS64:
    return "R_AARCH64_ABS64";
  case R_AARCH64_ABS32:
    return "R_AARCH64_ABS32";
  case R_AARCH64_COPY:
    return "R_AARCH64_COPY";
  case R_AARCH64_GLOB_DAT:
    return "R_AARCH64_GLOB_DAT";
  case R_AARCH64_JUMP_SLOT:
    return "R_AARCH64_JUMP_SLOT";
  case R_AARCH64_RELATIVE:
    return "R_AARCH64_RELATIVE";
  case R_AARCH64_TLS_DTPMOD:
    return "R_AARCH64_TLS_DTPMOD";
  case R_AARCH64_TLS_DTPREL:
    return "R_AARCH64_TLS_DTPREL";
  case R_AARCH64_TLS_TPREL:
    return "R_AARCH64_TLS_TPREL";
  case R_AARCH64_TLSDESC:
    return "R_AARCH64_TLSDESC";
  case R_AARCH64_IRELATIVE:
    return "R_AARCH64_IRELATIVE";
  default:
    return "an unknown type";
  }
}

// A program header reduced to what the conversion needs. Once ParseProgramHeaders has stored one,
// FileSize is at most MemorySize, the file range lies inside the file and the end address is at
// most MAX_RVA. Memory beyond FileSize is zero-initialised and has no bytes in the file.
struct LOAD_SEGMENT {
  std::uint64_t VirtualAddress;
  std::uint64_t MemorySize;
  std::uint64_t FileOffset;
  std::uint64_t FileSize;
  std::uint32_t Flags;
};

// One 64-bit slot to fix up: Offset is its address in the image, and Value is the addend that
// BuildImage writes there.
struct RELOCATION {
  std::uint64_t Offset;
  std::uint64_t Value;
};

// The dynamic-table entries the conversion acts on. An entry the table does not carry stays empty.
struct DYNAMIC_INFO {
  // Table positions here are virtual addresses, not file offsets, so they have to go through
  // FileOffsetOf before anything is read. Sizes are in bytes.
  std::optional<std::uint64_t> Rela, RelaSize, RelaEntrySize;
  std::optional<std::uint64_t> JmpRel, PltRelSize, PltRel;
  std::optional<std::uint64_t> Rel, RelSize, Relr, RelrSize;
  std::optional<std::uint64_t> SymTab, SymEntrySize, StrTab, StrSize, Hash, GnuHash;
  std::optional<std::uint64_t> Init, InitArraySize, PreinitArraySize;
  std::optional<std::uint64_t> Needed;
};

// A PE section being planned, before its header is written. Data is a view into the input file or
// RelocationTable, so neither may change or go away until BuildImage has copied the bytes. Data
// keeps the unpadded length, SizeOfRawData the padded one.
struct SECTION {
  char Name[EFI_IMAGE_SIZEOF_SHORT_NAME + 1];
  std::uint32_t VirtualAddress;
  std::uint32_t VirtualSize;
  std::uint32_t SizeOfRawData;
  std::uint32_t PointerToRawData;
  std::uint32_t Characteristics;
  std::span<const std::uint8_t> Data; // initialised bytes, from the ELF file or the relocation table
};

// Holds the state of one conversion. Segments, Info and Relocations build up during Run and are
// not reset, so an object serves a single Run. The ELF bytes are viewed, not copied, and must
// outlive the object.
class CONVERTER {
public:
  CONVERTER(std::span<const std::uint8_t> Elf, const CONVERT_OPTIONS &Options) : File(Elf), Options(Options) {}

  // The order matters: program headers give the segments that turn addresses into file offsets,
  // the dynamic table gives the addresses to look up, and the image needs the sorted relocations.
  // The chain stops at the first failure, so Message describes that one. Image is not touched
  // before BuildImage.
  bool Run(std::vector<std::uint8_t> &Image) {
    return CheckOptions() && ParseFileHeader() && ParseProgramHeaders() && ParseDynamic() && CheckDynamicSymbols() &&
           CollectRelocations() && BuildImage(Image);
  }

  // Meaningful after Run has returned false; it stays empty when Run succeeds.
  const std::string &Error() const { return Message; }

private:
  std::span<const std::uint8_t> File;
  CONVERT_OPTIONS Options;
  std::string Message;
  Elf64_Ehdr Header{};
  // Non-empty loadable segments in ascending address order, page aligned and without overlap.
  // BuildImage depends on that order for its gap handling and for the end of the image.
  std::vector<LOAD_SEGMENT> Segments;
  std::optional<LOAD_SEGMENT> Dynamic; // PT_DYNAMIC; only its file range is used
  DYNAMIC_INFO Info;
  // In table order while being read, then sorted by Offset in CollectRelocations.
  std::vector<RELOCATION> Relocations;
  std::vector<std::uint8_t> RelocationTable;

  // Returns false so that a check can record its message and leave in one statement.
  bool Fail(std::string Text) {
    Message = std::move(Text);
    return false;
  }

  // Comparing with the space that is left avoids Offset + Size, which could wrap for huge values.
  // In a 100-byte file, offset 96 with size 8 fails because 8 is more than the remaining 4.
  bool FileContains(std::uint64_t Offset, std::uint64_t Size) const {
    return Offset <= File.size() && Size <= File.size() - Offset;
  }

  // Callers check the range with FileContains first.
  template <typename T> T ReadFile(std::uint64_t Offset) const {
    // Copying instead of casting the pointer allows offsets that are not aligned for T.
    T Value;
    std::memcpy(&Value, File.data() + Offset, sizeof(T));
    return Value;
  }

  // File offset of [Address, Address + Size) when the whole range lies in the file-backed part of one loadable
  // segment; this is how a loader would find the bytes at run time.
  std::optional<std::uint64_t> FileOffsetOf(std::uint64_t Address, std::uint64_t Size) const {
    // The distance into the segment is bounded first, so the last subtraction cannot wrap. For a
    // segment at 0x1000 with 0x200 file bytes, 8 bytes at 0x11F8 fit exactly, but at 0x11FC just 4
    // are left and the lookup fails. A range that spans two segments is not found either.
    for (const LOAD_SEGMENT &Segment : Segments) {
      if (Address >= Segment.VirtualAddress && Address - Segment.VirtualAddress <= Segment.FileSize &&
          Size <= Segment.FileSize - (Address - Segment.VirtualAddress)) {
        return Segment.FileOffset + (Address - Segment.VirtualAddress);
      }
    }
    return std::nullopt;
  }

  // Same test as FileOffsetOf but against MemorySize, so zero-initialised memory counts as held.
  // The pointer refers into Segments and is valid as long as that vector is not changed.
  const LOAD_SEGMENT *SegmentHolding(std::uint64_t Address, std::uint64_t Size) const {
    for (const LOAD_SEGMENT &Segment : Segments) {
      if (Address >= Segment.VirtualAddress && Address - Segment.VirtualAddress <= Segment.MemorySize &&
          Size <= Segment.MemorySize - (Address - Segment.VirtualAddress)) {
        return &Segment;
      }
    }
    return nullptr;
  }

  bool CheckOptions() {
    if (!IsEfiSubsystem(Options.Subsystem)) {
      return Fail("subsystem " + std::to_string(Options.Subsystem) +
                  " is not a UEFI subsystem (10 application, 11 boot-service driver, 12 runtime driver)");
    }
    return true;
  }

  bool ParseFileHeader() {
    if (!FileContains(0, sizeof(Elf64_Ehdr))) {
      return Fail("file of " + std::to_string(File.size()) + " bytes is too small for an ELF64 header");
    }
    // The header is kept as a member because ParseProgramHeaders needs the table position and
    // count, and BuildImage the entry point.
    Header = ReadFile<Elf64_Ehdr>(0);
    if (std::memcmp(Header.e_ident, ELFMAG, SELFMAG) != 0) {
      return Fail("not an ELF file (bad magic)");
    }
    if (Header.e_ident[EI_CLASS] != ELFCLASS64) {
      return Fail("not an ELF64 file (class " + std::to_string(Header.e_ident[EI_CLASS]) + ")");
    }
    if (Header.e_ident[EI_DATA] != ELFDATA2LSB) {
      return Fail("not a little-endian ELF file");
    }
    if (Header.e_ident[EI_VERSION] != EV_CURRENT || Header.e_version != EV_CURRENT) {
      return Fail("unknown ELF version");
    }
    if (Header.e_machine != EM_AARCH64) {
      return Fail("machine " + std::to_string(Header.e_machine) + " is not AArch64 (" + std::to_string(EM_AARCH64) +
                  ")");
    }
    if (Header.e_type == ET_EXEC) {
      return Fail("ELF type is ET_EXEC, a fixed-address executable; the image must be linked position independent "
                  "(ET_DYN, -pie) with its first segment at address 0");
    }
    if (Header.e_type != ET_DYN) {
      return Fail("ELF type " + std::to_string(Header.e_type) + " is not a position-independent executable (ET_DYN)");
    }
    if (Header.e_ehsize != sizeof(Elf64_Ehdr)) {
      return Fail("ELF header size " + std::to_string(Header.e_ehsize) + " is not " +
                  std::to_string(sizeof(Elf64_Ehdr)));
    }
    // The table is walked in steps of sizeof(Elf64_Phdr), so any other entry size would make the
    // reads drift off the records.
    if (Header.e_phentsize != sizeof(Elf64_Phdr)) {
      return Fail("program header entry size " + std::to_string(Header.e_phentsize) + " is not " +
                  std::to_string(sizeof(Elf64_Phdr)));
    }
    // PN_XNUM is the ELF marker for a count too large for this field and stored elsewhere, so it
    // must not be taken as a real count.
    if (Header.e_phnum == 0 || Header.e_phnum == PN_XNUM) {
      return Fail("unsupported number of program headers (" + std::to_string(Header.e_phnum) + ")");
    }
    // Checking the whole table once lets ParseProgramHeaders read its entries without a check for
    // each. The count is widened to 64 bits before the multiplication.
    if (!FileContains(Header.e_phoff, std::uint64_t{Header.e_phnum} * sizeof(Elf64_Phdr))) {
      return Fail("program header table at offset " + Hex(Header.e_phoff) + " runs past the end of the file");
    }
    return true;
  }

  // Fills Segments and Dynamic. Later steps rely on the ranges proven here and do not check them
  // again, so a relaxed check here affects FileOffsetOf, ParseDynamic and BuildImage.
  bool ParseProgramHeaders() {
    for (std::uint32_t Index = 0; Index < Header.e_phnum; Index++) {
      const auto Phdr = ReadFile<Elf64_Phdr>(Header.e_phoff + std::uint64_t{Index} * sizeof(Elf64_Phdr));
      const std::string Where = "program header " + std::to_string(Index);
      if (Phdr.p_type == PT_INTERP) {
        return Fail(Where + " asks for a program interpreter; link with --no-dynamic-linker");
      }
      if (Phdr.p_type == PT_TLS) {
        return Fail(Where + " holds thread-local storage, which a UEFI image cannot have");
      }
      if (Phdr.p_type != PT_LOAD && Phdr.p_type != PT_DYNAMIC) {
        continue; // notes, stack and RELRO markers: nothing that is loaded
      }
      // With this and the address check below, FileSize is bounded by MAX_RVA as well.
      if (Phdr.p_filesz > Phdr.p_memsz) {
        return Fail(Where + " has more file bytes (" + Hex(Phdr.p_filesz) + ") than memory (" + Hex(Phdr.p_memsz) +
                    ")");
      }
      if (!FileContains(Phdr.p_offset, Phdr.p_filesz)) {
        return Fail(Where + " file range " + Hex(Phdr.p_offset) + "+" + Hex(Phdr.p_filesz) +
                    " runs past the end of the file");
      }
      // Written as a subtraction so that the sum cannot wrap: a segment at 0xFFFFF000 may be at
      // most 0xFFF bytes long.
      if (Phdr.p_vaddr > MAX_RVA || Phdr.p_memsz > MAX_RVA - Phdr.p_vaddr) {
        return Fail(Where + " at " + Hex(Phdr.p_vaddr) + "+" + Hex(Phdr.p_memsz) +
                    " does not fit in the 32-bit address range of a PE image");
      }
      const LOAD_SEGMENT Segment{Phdr.p_vaddr, Phdr.p_memsz, Phdr.p_offset, Phdr.p_filesz, Phdr.p_flags};
      // The dynamic table is read straight from its file range and does not become a section of
      // its own, so it skips the page, permission and overlap checks below.
      if (Phdr.p_type == PT_DYNAMIC) {
        if (Dynamic) {
          return Fail(Where + " is a second PT_DYNAMIC");
        }
        Dynamic = Segment;
        continue;
      }
      // This has to come before the alignment and overlap checks, which an empty segment could
      // otherwise fail.
      if (Phdr.p_memsz == 0) {
        continue; // occupies nothing; the linker script has one at 0 to keep the output ET_DYN
      }
      if (Phdr.p_vaddr % PAGE_SIZE != 0) {
        return Fail(Where + " at " + Hex(Phdr.p_vaddr) + " does not start on a page (" + Hex(PAGE_SIZE) +
                    "), so it cannot become a PE section");
      }
      // BuildImage marks the image NX compatible and gives executable sections no write
      // permission, both of which depend on this refusal.
      if ((Phdr.p_flags & PF_W) && (Phdr.p_flags & PF_X)) {
        return Fail(Where + " at " + Hex(Phdr.p_vaddr) + " is both writable and executable");
      }
      // Without this check such a segment would reach the last branch in BuildImage and come out
      // as readable .rdata.
      if ((Phdr.p_flags & (PF_R | PF_W | PF_X)) == 0) {
        return Fail(Where + " at " + Hex(Phdr.p_vaddr) + " grants no access");
      }
      if (!Segments.empty()) {
        // Comparing with the last accepted segment is enough because the list is already
        // ascending. After one at 0x1000 of size 0x1800, which ends at 0x2800, a segment at 0x2000
        // is refused and one at 0x3000 is accepted.
        const LOAD_SEGMENT &Previous = Segments.back();
        // Both start on a page, so not overlapping also means not sharing a page.
        if (Segment.VirtualAddress < Previous.VirtualAddress + Previous.MemorySize) {
          return Fail(Where + " at " + Hex(Segment.VirtualAddress) + " overlaps or precedes the segment at " +
                      Hex(Previous.VirtualAddress) + "+" + Hex(Previous.MemorySize));
        }
      }
      Segments.push_back(Segment);
    }
    // BuildImage calls front() and back() on this list, which needs at least one element.
    if (Segments.empty()) {
      return Fail("no loadable segment");
    }
    return true;
  }

  // Stores a tag's value the first time and fails on a repeat, so two conflicting entries cannot
  // silently override each other. A value of zero still counts as present.
  template <typename T> bool SetOnce(std::optional<T> &Field, T Value, const char *Tag) {
    if (Field) {
      return Fail(std::string("dynamic table has more than one ") + Tag);
    }
    Field = Value;
    return true;
  }

  // Collects the table first and judges it afterwards, because the checks at the end combine tags
  // that may come in any order.
  bool ParseDynamic() {
    if (!Dynamic) {
      return true; // nothing to relocate and no symbols to resolve
    }
    bool Terminated = false;
    // A partial entry at the end is not read: with 16-byte entries and 40 bytes, offsets 0 and 16
    // are used and 32 is not. The file range itself was checked when Dynamic was stored.
    for (std::uint64_t Offset = 0; Offset + sizeof(Elf64_Dyn) <= Dynamic->FileSize; Offset += sizeof(Elf64_Dyn)) {
      const auto Entry = ReadFile<Elf64_Dyn>(Dynamic->FileOffset + Offset);
      const std::uint64_t Value = Entry.d_un.d_val;
      bool Ok = true;
      switch (Entry.d_tag) {
      case DT_NULL:
        Terminated = true;
        break;
      // The value is not used; the presence of the tag alone makes the conversion fail after the
      // loop.
      case DT_NEEDED:
        Ok = SetOnce(Info.Needed, Value, "DT_NEEDED");
        break;
      case DT_RELA:
        Ok = SetOnce(Info.Rela, Value, "DT_RELA");
        break;
      case DT_RELASZ:
        Ok = SetOnce(Info.RelaSize, Value, "DT_RELASZ");
        break;
      case DT_RELAENT:
        Ok = SetOnce(Info.RelaEntrySize, Value, "DT_RELAENT");
        break;
      case DT_JMPREL:
        Ok = SetOnce(Info.JmpRel, Value, "DT_JMPREL");
        break;
      case DT_PLTRELSZ:
        Ok = SetOnce(Info.PltRelSize, Value, "DT_PLTRELSZ");
        break;
      case DT_PLTREL:
        Ok = SetOnce(Info.PltRel, Value, "DT_PLTREL");
        break;
      case DT_REL:
        Ok = SetOnce(Info.Rel, Value, "DT_REL");
        break;
      case DT_RELSZ:
        Ok = SetOnce(Info.RelSize, Value, "DT_RELSZ");
        break;
      case DT_RELR:
        Ok = SetOnce(Info.Relr, Value, "DT_RELR");
        break;
      case DT_RELRSZ:
        Ok = SetOnce(Info.RelrSize, Value, "DT_RELRSZ");
        break;
      case DT_SYMTAB:
        Ok = SetOnce(Info.SymTab, Value, "DT_SYMTAB");
        break;
      case DT_SYMENT:
        Ok = SetOnce(Info.SymEntrySize, Value, "DT_SYMENT");
        break;
      case DT_STRTAB:
        Ok = SetOnce(Info.StrTab, Value, "DT_STRTAB");
        break;
      case DT_STRSZ:
        Ok = SetOnce(Info.StrSize, Value, "DT_STRSZ");
        break;
      case DT_HASH:
        Ok = SetOnce(Info.Hash, Value, "DT_HASH");
        break;
      case DT_GNU_HASH:
        Ok = SetOnce(Info.GnuHash, Value, "DT_GNU_HASH");
        break;
      case DT_INIT:
        Ok = SetOnce(Info.Init, Value, "DT_INIT");
        break;
      case DT_INIT_ARRAYSZ:
        Ok = SetOnce(Info.InitArraySize, Value, "DT_INIT_ARRAYSZ");
        break;
      case DT_PREINIT_ARRAYSZ:
        Ok = SetOnce(Info.PreinitArraySize, Value, "DT_PREINIT_ARRAYSZ");
        break;
      default:
        break; // flags, debug hook, destructors (never run in firmware) and the like
      }
      if (!Ok) {
        return false;
      }
      // The break inside the switch leaves just the switch, so the flag is needed to end the loop.
      // Whatever follows DT_NULL is ignored.
      if (Terminated) {
        break;
      }
    }
    if (!Terminated) {
      return Fail("dynamic table at offset " + Hex(Dynamic->FileOffset) + " has no DT_NULL terminator");
    }
    if (Info.Needed) {
      return Fail("the image needs a shared library (DT_NEEDED); a UEFI image must be linked self-contained");
    }
    // DT_INIT counts by its presence, but the arrays count by size, so an array tag with size 0 is
    // accepted.
    if (Info.Init || Info.InitArraySize.value_or(0) != 0 || Info.PreinitArraySize.value_or(0) != 0) {
      return Fail("the image has static constructors (DT_INIT, DT_INIT_ARRAY or DT_PREINIT_ARRAY), which nothing "
                  "would run");
    }
    // An empty REL table is harmless. An address without a size is refused because the table's
    // extent is then unknown. The DT_RELR check below follows the same pattern.
    if (Info.RelSize.value_or(0) != 0 || (Info.Rel && !Info.RelSize)) {
      return Fail("the image has REL relocations (DT_REL); only RELA with R_AARCH64_RELATIVE is supported");
    }
    if (Info.RelrSize.value_or(0) != 0 || (Info.Relr && !Info.RelrSize)) {
      return Fail("the image has packed relative relocations (DT_RELR); link without -z pack-relative-relocs");
    }
    // A missing entry size is accepted; the readers step by the struct size either way. The same
    // goes for DT_SYMENT.
    if (Info.RelaEntrySize && *Info.RelaEntrySize != sizeof(Elf64_Rela)) {
      return Fail("DT_RELAENT is " + std::to_string(*Info.RelaEntrySize) + ", not " +
                  std::to_string(sizeof(Elf64_Rela)));
    }
    if (Info.SymEntrySize && *Info.SymEntrySize != sizeof(Elf64_Sym)) {
      return Fail("DT_SYMENT is " + std::to_string(*Info.SymEntrySize) + ", not " + std::to_string(sizeof(Elf64_Sym)));
    }
    // A missing DT_PLTREL is taken as RELA, and the tag matters only when the PLT table has
    // entries.
    if (Info.PltRelSize.value_or(0) != 0 && Info.PltRel.value_or(DT_RELA) != DT_RELA) {
      return Fail("DT_PLTREL names REL relocations; only RELA is supported");
    }
    return true;
  }

  // Number of entries in the dynamic symbol table, which the ELF only records in its hash tables.
  bool CountDynamicSymbols(std::uint64_t &Count) {
    // DT_HASH is tried first because its second word, the chain count, equals the number of
    // symbols. The GNU table stores no count and has to be walked.
    if (Info.Hash) {
      const auto Offset = FileOffsetOf(*Info.Hash, 2 * sizeof(std::uint32_t));
      if (!Offset) {
        return Fail("DT_HASH at " + Hex(*Info.Hash) + " is outside the loaded file contents");
      }
      Count = ReadFile<std::uint32_t>(*Offset + sizeof(std::uint32_t)); // nchain
      return true;
    }
    if (!Info.GnuHash) {
      return Fail("DT_SYMTAB without DT_HASH or DT_GNU_HASH: the number of dynamic symbols is unknown");
    }
    // Header: bucket count, index of the first hashed symbol, bloom filter words, bloom shift.
    const std::uint64_t Base = *Info.GnuHash;
    const auto HeaderOffset = FileOffsetOf(Base, 4 * sizeof(std::uint32_t));
    if (!HeaderOffset) {
      return Fail("DT_GNU_HASH at " + Hex(Base) + " is outside the loaded file contents");
    }
    // The 32-bit counts are widened to 64 bits so that the products below cannot overflow.
    const std::uint64_t BucketCount = ReadFile<std::uint32_t>(*HeaderOffset);
    const std::uint64_t SymbolOffset = ReadFile<std::uint32_t>(*HeaderOffset + 4);
    const std::uint64_t BloomWords = ReadFile<std::uint32_t>(*HeaderOffset + 8);
    // The bloom filter of an ELF64 file uses 8-byte words and follows the 16-byte header. With
    // Base 0x300 and 2 words, the buckets start at 0x320; with 3 buckets, the chains start at
    // 0x32C.
    const std::uint64_t Buckets = Base + 16 + BloomWords * sizeof(std::uint64_t);
    const auto BucketsOffset = FileOffsetOf(Buckets, BucketCount * sizeof(std::uint32_t));
    if (!BucketsOffset) {
      return Fail("DT_GNU_HASH buckets at " + Hex(Buckets) + " are outside the loaded file contents");
    }
    // A bucket holds the index of its chain's first symbol, or 0 when empty. Chains lie one after
    // another in symbol order, so the one with the highest start contains the last symbol.
    std::uint64_t Last = 0;
    for (std::uint64_t Bucket = 0; Bucket < BucketCount; Bucket++) {
      Last = std::max<std::uint64_t>(Last, ReadFile<std::uint32_t>(*BucketsOffset + Bucket * sizeof(std::uint32_t)));
    }
    // All buckets are empty, so the table consists of just the unhashed symbols below
    // SymbolOffset.
    if (Last == 0) {
      Count = SymbolOffset;
      return true;
    }
    // Keeps Last - SymbolOffset in the walk below from wrapping.
    if (Last < SymbolOffset) {
      return Fail("DT_GNU_HASH bucket names symbol " + std::to_string(Last) + " below its first hashed symbol " +
                  std::to_string(SymbolOffset));
    }
    // Walk the last chain to its end marker (low bit set).
    const std::uint64_t Chains = Buckets + BucketCount * sizeof(std::uint32_t);
    // There is one chain word per symbol from SymbolOffset on. With SymbolOffset 5 and highest
    // bucket 9, an end bit in the word of symbol 10 gives a count of 11. Without an end bit, the
    // walk stops with an error once it leaves the segment's file bytes.
    for (;; Last++) {
      const auto ChainOffset = FileOffsetOf(Chains + (Last - SymbolOffset) * sizeof(std::uint32_t), 4);
      if (!ChainOffset) {
        return Fail("DT_GNU_HASH chain runs outside the loaded file contents");
      }
      if (ReadFile<std::uint32_t>(*ChainOffset) & 1) {
        break;
      }
    }
    Count = Last + 1;
    return true;
  }

  // Finds a name for an error message, so problems with the string table do not become errors
  // themselves: the index, such as "#7", is returned instead.
  std::string SymbolName(const Elf64_Sym &Symbol, std::uint64_t Index) const {
    const std::string Fallback = "#" + std::to_string(Index);
    if (!Info.StrTab || !Info.StrSize || Symbol.st_name >= *Info.StrSize) {
      return Fallback;
    }
    const auto Offset = FileOffsetOf(*Info.StrTab + Symbol.st_name, *Info.StrSize - Symbol.st_name);
    if (!Offset) {
      return Fallback;
    }
    const auto Bytes = File.subspan(*Offset, *Info.StrSize - Symbol.st_name);
    // The search is limited to the string table. A name without a terminator ends where the table
    // ends.
    const auto End = std::find(Bytes.begin(), Bytes.end(), std::uint8_t{0});
    return End == Bytes.begin() ? Fallback : std::string(Bytes.begin(), End);
  }

  // A PE image has no symbols to bind at load time: every dynamic symbol must already be defined here.
  bool CheckDynamicSymbols() {
    // Without a symbol table there is nothing that could be undefined.
    if (!Info.SymTab) {
      return true;
    }
    std::uint64_t Count = 0;
    if (!CountDynamicSymbols(Count)) {
      return false;
    }
    // Count comes from 32-bit values, so the product cannot overflow, and checking the whole table
    // here covers the reads in the loop.
    const auto TableOffset = FileOffsetOf(*Info.SymTab, Count * sizeof(Elf64_Sym));
    if (!TableOffset) {
      return Fail("dynamic symbol table at " + Hex(*Info.SymTab) + " with " + std::to_string(Count) +
                  " entries is outside the loaded file contents");
    }
    // Entry 0 is the reserved null symbol, which is undefined by definition, so the scan starts at
    // 1.
    for (std::uint64_t Index = 1; Index < Count; Index++) {
      const auto Symbol = ReadFile<Elf64_Sym>(*TableOffset + Index * sizeof(Elf64_Sym));
      // The binding is not looked at, so an undefined weak symbol is refused too.
      if (Symbol.st_shndx == SHN_UNDEF) {
        return Fail("dynamic symbol '" + SymbolName(Symbol, Index) +
                    "' is undefined; a UEFI image must resolve every symbol at link time");
      }
    }
    return true;
  }

  // Checks one RELA table and appends its entries to Relocations. It runs for DT_RELA and again
  // for DT_JMPREL, and leaves sorting and the overlap check to CollectRelocations, which sees both
  // together.
  bool ReadRelocationTable(std::optional<std::uint64_t> Address, std::optional<std::uint64_t> Size, const char *Name) {
    if (Size.value_or(0) == 0) {
      return true;
    }
    if (!Address) {
      return Fail(std::string(Name) + " has a size but no address");
    }
    // With a whole number of entries, the loop below ends exactly at the end of the checked range.
    if (*Size % sizeof(Elf64_Rela) != 0) {
      return Fail(std::string(Name) + " size " + Hex(*Size) + " is not a multiple of " +
                  std::to_string(sizeof(Elf64_Rela)));
    }
    const auto TableOffset = FileOffsetOf(*Address, *Size);
    if (!TableOffset) {
      return Fail(std::string(Name) + " at " + Hex(*Address) + "+" + Hex(*Size) +
                  " is outside the loaded file contents");
    }
    for (std::uint64_t Offset = 0; Offset < *Size; Offset += sizeof(Elf64_Rela)) {
      const auto Rela = ReadFile<Elf64_Rela>(*TableOffset + Offset);
      const std::uint32_t Type = ELF64_R_TYPE(Rela.r_info);
      // A lambda, so that the text is put together only when an entry fails.
      auto Where = [&]() {
        return std::string(Name) + " entry " + std::to_string(Offset / sizeof(Elf64_Rela)) + " at " +
               Hex(Rela.r_offset);
      };
      // RELATIVE means load address plus addend, which is what DIR64 yields once the slot holds
      // the addend. Other types need a symbol or a run-time resolver that PE base relocations
      // cannot express.
      if (Type != R_AARCH64_RELATIVE) {
        return Fail(Where() + " has type " + AArch64RelocationName(Type) + " (" + std::to_string(Type) +
                    "); only R_AARCH64_RELATIVE can become a PE base relocation");
      }
      if (ELF64_R_SYM(Rela.r_info) != 0) {
        return Fail(Where() + " is R_AARCH64_RELATIVE but names symbol " + std::to_string(ELF64_R_SYM(Rela.r_info)));
      }
      // Memory is tested before file bytes so that a slot outside the image and a slot in
      // zero-initialised memory get different messages.
      const LOAD_SEGMENT *Segment = SegmentHolding(Rela.r_offset, RELOCATION_SLOT_SIZE);
      if (Segment == nullptr) {
        return Fail(Where() + " targets memory outside the loadable segments of the image");
      }
      // For a segment at 0x4000 with 0x100 file bytes and 0x300 bytes of memory, a slot at 0x40F8
      // passes. One at 0x4100 has no file bytes left and is refused.
      if (Rela.r_offset - Segment->VirtualAddress > Segment->FileSize ||
          RELOCATION_SLOT_SIZE > Segment->FileSize - (Rela.r_offset - Segment->VirtualAddress)) {
        return Fail(Where() + " targets zero-initialised memory, which has no bytes in the image to hold the addend");
      }
      // The cast keeps the bits of a negative addend, and the 64-bit addition at load time then
      // wraps to the right address.
      Relocations.push_back({Rela.r_offset, static_cast<std::uint64_t>(Rela.r_addend)});
    }
    return true;
  }

  bool CollectRelocations() {
    if (!ReadRelocationTable(Info.Rela, Info.RelaSize, "DT_RELA") ||
        !ReadRelocationTable(Info.JmpRel, Info.PltRelSize, "DT_JMPREL")) {
      return false;
    }
    // Sorting lets the overlap check compare neighbours only, and BuildRelocationTable needs the
    // slots of one page next to each other.
    std::sort(Relocations.begin(), Relocations.end(),
              [](const RELOCATION &A, const RELOCATION &B) { return A.Offset < B.Offset; });
    // RELA replaces the slot while DIR64 adds to it, so two fix-ups of one slot would not mean the same thing.
    for (std::size_t Index = 1; Index < Relocations.size(); Index++) {
      // Slots at 0x5000 and 0x5008 pass. Slots at 0x5000 and 0x5004, or the same slot listed
      // twice, do not.
      if (Relocations[Index].Offset - Relocations[Index - 1].Offset < RELOCATION_SLOT_SIZE) {
        return Fail("relocations at " + Hex(Relocations[Index - 1].Offset) + " and " + Hex(Relocations[Index].Offset) +
                    " overlap");
      }
    }
    BuildRelocationTable();
    return true;
  }

  // One block per 4 KiB page, each a multiple of 32 bits long.
  void BuildRelocationTable() {
    // Appends the bytes of a record as they lie in memory, without padding between records.
    auto Append = [this](const void *Data, std::size_t Size) {
      const auto *Bytes = static_cast<const std::uint8_t *>(Data);
      RelocationTable.insert(RelocationTable.end(), Bytes, Bytes + Size);
    };
    for (std::size_t First = 0; First < Relocations.size();) {
      // A slot belongs to the page it starts in, even when its last bytes reach into the next one.
      const std::uint64_t Page = Relocations[First].Offset & ~(PAGE_SIZE - 1);
      std::size_t End = First;
      while (End < Relocations.size() && (Relocations[End].Offset & ~(PAGE_SIZE - 1)) == Page) {
        End++;
      }
      const std::size_t Entries = End - First;
      // Entries are 2 bytes each, so an odd number needs a filler to keep the next block 32-bit
      // aligned. Three entries and one filler after the 8-byte block header make a block of 16
      // bytes, and the size field includes the filler.
      const std::size_t Padding = Entries % 2;
      const EFI_IMAGE_BASE_RELOCATION Block{
          static_cast<std::uint32_t>(Page),
          static_cast<std::uint32_t>(sizeof(EFI_IMAGE_BASE_RELOCATION) + (Entries + Padding) * sizeof(std::uint16_t))};
      Append(&Block, sizeof(Block));
      for (std::size_t Index = First; Index < End; Index++) {
        // The type takes the top 4 bits and the offset in the page the low 12. DIR64 is 10, so a
        // slot at 0x2018 gives the entry 0xA018 in the block for page 0x2000.
        const auto Entry =
            static_cast<std::uint16_t>((IMAGE_REL_BASED_DIR64 << 12) | (Relocations[Index].Offset & (PAGE_SIZE - 1)));
        Append(&Entry, sizeof(Entry));
      }
      if (Padding != 0) {
        // Loaders skip entries of type ABSOLUTE, so the filler patches nothing.
        const std::uint16_t Entry = IMAGE_REL_BASED_ABSOLUTE << 12;
        Append(&Entry, sizeof(Entry));
      }
      First = End;
    }
  }

  // strncpy leaves a name of full length without a terminator; the cleared extra byte supplies it.
  // Shorter names are padded with zeros, as the PE section header expects.
  static void SetName(SECTION &Section, const char *Name) {
    std::memset(Section.Name, 0, sizeof(Section.Name));
    std::strncpy(Section.Name, Name, EFI_IMAGE_SIZEOF_SHORT_NAME);
  }

  // Plans the complete layout first and writes afterwards, so every failing check comes before
  // Image is changed. The order is sections, relocation section, header size, file offsets, entry
  // point, headers and contents, and last the relocated slots.
  bool BuildImage(std::vector<std::uint8_t> &Image) {
    std::vector<SECTION> Sections;
    for (std::size_t Index = 0; Index < Segments.size(); Index++) {
      const LOAD_SEGMENT &Segment = Segments[Index];
      SECTION Section{};
      Section.VirtualAddress = static_cast<std::uint32_t>(Segment.VirtualAddress);
      // PE sections must be adjacent: a gap of whole pages before the next segment becomes part of this one.
      std::uint64_t VirtualSize = Segment.MemorySize;
      // A segment at 0x1000 of size 0x800 with the next at 0x4000 ends on page 0x2000, so its size
      // grows to 0x3000. If the next one starts at 0x2000, the size stays 0x800.
      if (Index + 1 < Segments.size() &&
          AlignUp(Segment.VirtualAddress + VirtualSize, PAGE_SIZE) != Segments[Index + 1].VirtualAddress) {
        VirtualSize = Segments[Index + 1].VirtualAddress - Segment.VirtualAddress;
      }
      Section.VirtualSize = static_cast<std::uint32_t>(VirtualSize);
      // Only the size is rounded here. The padding bytes come from the zero fill of Image.
      Section.SizeOfRawData = static_cast<std::uint32_t>(AlignUp(Segment.FileSize, PE_FILE_ALIGNMENT));
      Section.Data = File.subspan(Segment.FileOffset, Segment.FileSize);
      // Execute is tested first, and such a segment is also made readable even if the ELF flags
      // grant execute alone. Several segments of one kind get the same section name, which does no
      // harm because nothing here looks sections up by name.
      if (Segment.Flags & PF_X) {
        SetName(Section, ".text");
        Section.Characteristics = EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ;
      } else if ((Segment.Flags & PF_W) && Segment.FileSize == 0) {
        // Applies when there are no file bytes at all. A writable segment with some file bytes
        // becomes .data, and its zero-initialised tail is the part of VirtualSize beyond the raw
        // data.
        SetName(Section, ".bss");
        Section.Characteristics =
            EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ | EFI_IMAGE_SCN_MEM_WRITE;
      } else if (Segment.Flags & PF_W) {
        SetName(Section, ".data");
        Section.Characteristics = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ | EFI_IMAGE_SCN_MEM_WRITE;
      } else {
        SetName(Section, ".rdata");
        Section.Characteristics = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ;
      }
      Sections.push_back(Section);
    }

    const LOAD_SEGMENT &LastSegment = Segments.back();
    std::uint64_t ImageEnd = AlignUp(LastSegment.VirtualAddress + LastSegment.MemorySize, PAGE_SIZE);
    EFI_IMAGE_DATA_DIRECTORY RelocationDirectory{};
    // Leaves one page of headroom so that rounding SizeOfImage up still fits in 32 bits. It also
    // keeps the subtraction in the relocation table check from wrapping.
    if (ImageEnd > MAX_RVA - PAGE_SIZE) {
      return Fail("image does not fit in the 32-bit address range of a PE image");
    }
    // An image without relocations gets no .reloc section, and its directory entry stays zero.
    if (!RelocationTable.empty()) {
      if (RelocationTable.size() > MAX_RVA - PAGE_SIZE - ImageEnd) {
        return Fail("relocation table does not fit in the 32-bit address range of a PE image");
      }
      SECTION Section{};
      SetName(Section, ".reloc");
      // The table goes on the first page after the last segment, so it is adjacent to it and
      // cannot overlap a relocated slot.
      Section.VirtualAddress = static_cast<std::uint32_t>(ImageEnd);
      Section.VirtualSize = static_cast<std::uint32_t>(RelocationTable.size());
      Section.SizeOfRawData = static_cast<std::uint32_t>(AlignUp(RelocationTable.size(), PE_FILE_ALIGNMENT));
      Section.Characteristics =
          EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ | EFI_IMAGE_SCN_MEM_DISCARDABLE;
      Section.Data = RelocationTable;
      Sections.push_back(Section);
      // The directory gets the exact table size. With the padded size, a loader would read the
      // zero padding as further blocks.
      RelocationDirectory = {Section.VirtualAddress, Section.VirtualSize};
      ImageEnd += RelocationTable.size();
    }
    const std::uint64_t SizeOfImage = AlignUp(ImageEnd, PAGE_SIZE);

    const std::uint64_t HeadersEnd = sizeof(EFI_IMAGE_DOS_HEADER) + sizeof(EFI_IMAGE_NT_HEADERS64) +
                                     Sections.size() * sizeof(EFI_IMAGE_SECTION_HEADER);
    const std::uint64_t SizeOfHeaders = AlignUp(HeadersEnd, PE_FILE_ALIGNMENT);
    // The headers occupy the image from address 0 up to SizeOfHeaders when loaded, so the first
    // section has to start at or above that.
    if (Segments.front().VirtualAddress < SizeOfHeaders) {
      return Fail("first segment at " + Hex(Segments.front().VirtualAddress) + " leaves no room for the " +
                  Hex(SizeOfHeaders) + " bytes of PE headers below it");
    }

    std::uint64_t FileSize = SizeOfHeaders;
    for (SECTION &Section : Sections) {
      // A section without raw data takes no room in the file and keeps a file pointer of 0.
      if (Section.SizeOfRawData != 0) {
        Section.PointerToRawData = static_cast<std::uint32_t>(FileSize);
        FileSize += Section.SizeOfRawData;
        // Checked after each addition, so the offset given to the next section is already known to
        // fit in 32 bits.
        if (FileSize > MAX_RVA) {
          return Fail("PE file would exceed 4 GiB");
        }
      }
    }

    // The entry point must be code that is really in the file.
    const std::uint64_t Entry = Header.e_entry;
    // The strict comparison with FileSize excludes both the end of the segment and its
    // zero-initialised tail.
    const auto EntrySegment = std::find_if(Segments.begin(), Segments.end(), [Entry](const LOAD_SEGMENT &Segment) {
      return Entry >= Segment.VirtualAddress && Entry - Segment.VirtualAddress < Segment.FileSize;
    });
    if (EntrySegment == Segments.end() || !(EntrySegment->Flags & PF_X)) {
      return Fail("entry point " + Hex(Entry) + " is not in an executable segment");
    }

    EFI_IMAGE_NT_HEADERS64 Nt{};
    Nt.Signature = EFI_IMAGE_NT_SIGNATURE;
    Nt.FileHeader.Machine = IMAGE_FILE_MACHINE_ARM64;
    // The cast cannot lose anything: PN_XNUM is refused, so there are at most 65534 segments, and
    // .reloc makes 65535 sections.
    Nt.FileHeader.NumberOfSections = static_cast<std::uint16_t>(Sections.size());
    Nt.FileHeader.SizeOfOptionalHeader = sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
    Nt.FileHeader.Characteristics =
        EFI_IMAGE_FILE_EXECUTABLE_IMAGE | EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE | EFI_IMAGE_FILE_DEBUG_STRIPPED;
    EFI_IMAGE_OPTIONAL_HEADER64 &Optional = Nt.OptionalHeader;
    Optional.Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    for (const SECTION &Section : Sections) {
      // The kinds are counted separately. Uninitialised sections have no raw size, so VirtualSize
      // is added for them.
      if (Section.Characteristics & EFI_IMAGE_SCN_CNT_CODE) {
        if (Optional.SizeOfCode == 0) {
          Optional.BaseOfCode = Section.VirtualAddress;
        }
        Optional.SizeOfCode += Section.SizeOfRawData;
      } else if (Section.Characteristics & EFI_IMAGE_SCN_CNT_INITIALIZED_DATA) {
        Optional.SizeOfInitializedData += Section.SizeOfRawData;
      } else {
        Optional.SizeOfUninitializedData += Section.VirtualSize;
      }
    }
    Optional.AddressOfEntryPoint = static_cast<std::uint32_t>(Entry);
    // The addends in the slots are relative to address 0, so with this base the amount a loader
    // adds is the load address itself.
    Optional.ImageBase = 0;
    Optional.SectionAlignment = PE_SECTION_ALIGNMENT;
    Optional.FileAlignment = PE_FILE_ALIGNMENT;
    Optional.SizeOfImage = static_cast<std::uint32_t>(SizeOfImage);
    Optional.SizeOfHeaders = static_cast<std::uint32_t>(SizeOfHeaders);
    Optional.Subsystem = Options.Subsystem;
    // Every section is page aligned and none is both writable and executable.
    Optional.DllCharacteristics = EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
    Optional.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
    Optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC] = RelocationDirectory;

    // The zero fill supplies the padding after the headers and after each section's data, as well
    // as the unset header bytes.
    Image.assign(FileSize, 0);
    EFI_IMAGE_DOS_HEADER Dos{};
    Dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
    // The NT headers follow the DOS header directly, with no DOS stub between them.
    Dos.e_lfanew = sizeof(EFI_IMAGE_DOS_HEADER);
    std::memcpy(Image.data(), &Dos, sizeof(Dos));
    std::memcpy(Image.data() + Dos.e_lfanew, &Nt, sizeof(Nt));
    std::uint8_t *SectionHeader = Image.data() + Dos.e_lfanew + sizeof(Nt);
    for (const SECTION &Section : Sections) {
      EFI_IMAGE_SECTION_HEADER Record{};
      std::memcpy(Record.Name, Section.Name, EFI_IMAGE_SIZEOF_SHORT_NAME);
      Record.Misc.VirtualSize = Section.VirtualSize;
      Record.VirtualAddress = Section.VirtualAddress;
      Record.SizeOfRawData = Section.SizeOfRawData;
      Record.PointerToRawData = Section.PointerToRawData;
      Record.Characteristics = Section.Characteristics;
      std::memcpy(SectionHeader, &Record, sizeof(Record));
      SectionHeader += sizeof(Record);
      // Skips .bss, whose file pointer of 0 refers to the headers and not to section contents.
      if (!Section.Data.empty()) {
        std::memcpy(Image.data() + Section.PointerToRawData, Section.Data.data(), Section.Data.size());
      }
    }

    // PE keeps the addend in the slot; the loader adds the load address to it.
    for (const RELOCATION &Relocation : Relocations) {
      // This must run after the section contents are copied, or the copy would overwrite the
      // addends. A slot at 0x3010 in a section at 0x3000 with raw data at 0x800 is written at file
      // offset 0x810. The .reloc section lies above all segments and so never matches.
      const auto Owner = std::find_if(Sections.begin(), Sections.end(), [&Relocation](const SECTION &Section) {
        return Relocation.Offset >= Section.VirtualAddress &&
               Relocation.Offset - Section.VirtualAddress < Section.Data.size();
      });
      // Every slot was checked to lie in the file-backed part of a segment, so it has an owner.
      std::memcpy(Image.data() + Owner->PointerToRawData + (Relocation.Offset - Owner->VirtualAddress),
                  &Relocation.Value, sizeof(Relocation.Value));
    }
    return true;
  }
};

} // namespace

// Also used by CheckOptions, so a caller that tests a subsystem with it gets the same answer as
// the conversion.
bool IsEfiSubsystem(std::uint32_t Subsystem) {
  return Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION || Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER ||
         Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER;
}

// Elf needs to stay valid during the call only, since the returned image is a copy. On failure
// Image is emptied and Error says why, so a caller does not get a partial image.
CONVERT_RESULT ConvertElfToPe(std::span<const std::uint8_t> Elf, const CONVERT_OPTIONS &Options) {
  CONVERTER Converter(Elf, Options);
  CONVERT_RESULT Result;
  if (!Converter.Run(Result.Image)) {
    Result.Image.clear();
    Result.Error = Converter.Error();
  }
  return Result;
}

} // namespace ElfToPe
