// Turns an AArch64 ELF64 position-independent executable, linked with cmake/Aarch64Efi.lds, into a PE32+ UEFI
// image.
//
// The image keeps the ELF addresses: every virtual address is the PE RVA and ImageBase is 0, so the first page
// (below the first segment) holds the PE headers. Each non-empty PT_LOAD segment becomes one section, named and
// protected after its flags (R-X .text, R-- .rdata, RW- .data with .bss as its uninitialised tail), and the
// R_AARCH64_RELATIVE relocations become DIR64 base relocations in a trailing .reloc section, with the addend
// stored in the relocated slot. Anything the PE format or a UEFI loader cannot honour is refused, with a
// message that says what and where; nothing is dropped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ElfToPe {

inline constexpr std::uint32_t PE_SECTION_ALIGNMENT = 0x1000;
inline constexpr std::uint32_t PE_FILE_ALIGNMENT = 0x200;

struct CONVERT_OPTIONS {
  std::uint16_t Subsystem; // IMAGE_SUBSYSTEM_EFI_APPLICATION, _BOOT_SERVICE_DRIVER or _RUNTIME_DRIVER
};

struct CONVERT_RESULT {
  std::vector<std::uint8_t> Image; // the PE32+ file; empty when the conversion failed
  std::string Error;               // why it failed; empty on success
  bool Ok() const { return Error.empty(); }
};

bool IsEfiSubsystem(std::uint32_t Subsystem);

CONVERT_RESULT ConvertElfToPe(std::span<const std::uint8_t> Elf, const CONVERT_OPTIONS &Options);

} // namespace ElfToPe
