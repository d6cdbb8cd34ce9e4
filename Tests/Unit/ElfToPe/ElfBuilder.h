// Synthetic AArch64 ELF images laid out the way cmake/Aarch64Efi.lds lays out a real one, and a reader for the
// PE32+ files the converter makes of them.
#pragma once

#include <Uefi/Pe.h>
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ElfToPeTest {

enum class HASH_STYLE { None, Sysv, Gnu };

struct SEGMENT {
  std::uint32_t Type;
  std::uint32_t Flags;
  std::uint64_t VirtualAddress;
  std::vector<std::uint8_t> Bytes; // the file-backed part
  std::uint64_t MemorySize;
};

struct DYNAMIC_SYMBOL {
  std::string Name;
  std::uint16_t SectionIndex; // SHN_UNDEF makes it undefined
};

// Where Build() put things, for tests that damage them afterwards.
struct ELF_LAYOUT {
  std::uint64_t ProgramHeaders = 0;
  std::vector<std::uint64_t> SegmentOffsets;
  std::uint64_t TablesAddress = 0; // the read-only segment with the dynamic tables
  std::uint64_t TablesOffset = 0;
  std::uint64_t DynamicOffset = 0; // file offset of the dynamic array
  std::uint64_t DynamicProgramHeader = 0;
  std::uint64_t RelaAddress = 0;
  std::uint64_t HashAddress = 0;
};

std::vector<std::uint8_t> Pattern(std::size_t Size, std::uint8_t Seed);

class ELF_BUILDER {
public:
  std::uint16_t Machine = EM_AARCH64;
  std::uint16_t Type = ET_DYN;
  std::uint64_t Entry = 0x1000;
  HASH_STYLE Hash = HASH_STYLE::Gnu;
  bool WithDynamic = true;
  std::uint64_t TablesAddress = 0; // 0: the page after the last segment
  std::vector<SEGMENT> Segments;
  std::vector<Elf64_Rela> Relocations;    // DT_RELA
  std::vector<Elf64_Rela> PltRelocations; // DT_JMPREL
  std::vector<DYNAMIC_SYMBOL> Symbols;    // after the null symbol
  std::vector<Elf64_Dyn> ExtraDynamic;    // before DT_NULL

  ELF_LAYOUT Layout;

  ELF_BUILDER &Load(std::uint32_t Flags, std::uint64_t VirtualAddress, std::vector<std::uint8_t> Bytes,
                    std::uint64_t MemorySize = 0) {
    const std::uint64_t FileSize = Bytes.size();
    Segments.push_back({PT_LOAD, Flags, VirtualAddress, std::move(Bytes), MemorySize ? MemorySize : FileSize});
    return *this;
  }

  ELF_BUILDER &Relative(std::uint64_t Offset, std::int64_t Addend) {
    Relocations.push_back({Offset, ELF64_R_INFO(0, R_AARCH64_RELATIVE), Addend});
    return *this;
  }

  std::vector<std::uint8_t> Build();
};

// The image most tests start from: code, constants, data with a .bss tail over two pages, two relocations.
ELF_BUILDER TypicalImage();

template <typename T> void Poke(std::vector<std::uint8_t> &File, std::uint64_t Offset, T Value) {
  std::memcpy(File.data() + Offset, &Value, sizeof(T));
}

template <typename T> T Peek(const std::vector<std::uint8_t> &File, std::uint64_t Offset) {
  T Value;
  std::memcpy(&Value, File.data() + Offset, sizeof(T));
  return Value;
}

struct RELOCATION_BLOCK {
  std::uint32_t Page;
  std::uint32_t Size;
  std::vector<std::uint16_t> Entries;
};

// A PE32+ file already checked by ExpectWellFormedPe.
struct PE_VIEW {
  std::vector<std::uint8_t> File;
  EFI_IMAGE_NT_HEADERS64 Nt;
  std::vector<EFI_IMAGE_SECTION_HEADER> Sections;

  const EFI_IMAGE_SECTION_HEADER *Find(const char *Name) const;
  std::string Name(const EFI_IMAGE_SECTION_HEADER &Section) const;
  // The image as a loader would lay it out in memory, before relocation.
  std::vector<std::uint8_t> Loaded() const;
  std::vector<RELOCATION_BLOCK> RelocationBlocks() const;
};

// Checks every structural rule a PE loader relies on (through gtest expectations) and returns the parsed view.
PE_VIEW ExpectWellFormedPe(const std::vector<std::uint8_t> &File);

} // namespace ElfToPeTest
