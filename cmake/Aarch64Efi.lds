/*
 * Layout of an AArch64 UEFI image before Tools/ElfToPe turns it into PE32+.
 *
 * The image is linked at address 0 and the converter keeps every address: ELF virtual address == PE RVA, and
 * the PE ImageBase is 0, so an R_AARCH64_RELATIVE addend is already the value to store and the loader adds the
 * load address through the DIR64 base relocations. The first page stays empty for the PE headers. Each
 * segment starts on its own 4 KiB page with one set of permissions, which is what a PE section with
 * SectionAlignment 0x1000 can express:
 *
 *   text    R-X  code
 *   rodata  R--  constants and the dynamic tables the converter reads (they stay in the image: a few bytes
 *                per relocation, and the converter needs no section headers)
 *   data    RW-  everything that is written, relocated pointers included (.data.rel.ro, .got), then .bss
 *
 * ld marks a PIE whose first load segment is not at 0 as ET_EXEC, so an empty segment at 0 comes first; it
 * occupies nothing and the converter skips it.
 *
 * Nothing in a firmware image runs static constructors, so the link fails if any appear.
 */
OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(_ModuleEntryPoint)

PHDRS
{
  headers PT_LOAD FLAGS(4);
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
  dynamic PT_DYNAMIC FLAGS(6);
}

SECTIONS
{
  .pe_headers 0 (NOLOAD) : { } :headers

  . = 0x1000;
  .text : ALIGN(0x1000) {
    *(.text.unlikely .text.*_unlikely .text.unlikely.*)
    *(.text.hot .text.hot.*)
    *(.text .text.*)
    *(.plt .iplt)
  } :text

  . = ALIGN(0x1000);
  .rodata : ALIGN(0x1000) {
    *(.rodata .rodata.*)
    *(.srodata .srodata.*)
  } :rodata
  .hash : { *(.hash) } :rodata
  .gnu.hash : { *(.gnu.hash) } :rodata
  .dynsym : { *(.dynsym) } :rodata
  .dynstr : { *(.dynstr) } :rodata
  .rela.dyn : { *(.rela.*) } :rodata

  . = ALIGN(0x1000);
  .data : ALIGN(0x1000) {
    *(.data.rel.ro.local* .data.rel.ro .data.rel.ro.*)
    *(.data .data.*)
    *(.sdata .sdata.*)
  } :data
  .got : { *(.got) *(.igot) *(.got.plt) *(.igot.plt) } :data
  .dynamic : { *(.dynamic) } :data :dynamic
  /* Kept from garbage collection so that the check below sees them. */
  .init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.* .preinit_array)) } :data
  .bss : {
    *(.sbss .sbss.*)
    *(.bss .bss.*)
    *(COMMON)
  } :data

  /DISCARD/ : {
    *(.interp)
    *(.note .note.*)
    *(.comment)
    *(.eh_frame .eh_frame_hdr .eh_frame_entry .gcc_except_table .gcc_except_table.*)
    *(.fini_array .fini_array.* .dtors .dtors.*)
    *(.gnu.version .gnu.version_d .gnu.version_r)
  }
}

ASSERT(DEFINED(_ModuleEntryPoint), "a UEFI image must define _ModuleEntryPoint")
ASSERT(SIZEOF(.init_array) == 0, "static constructors never run in a firmware image: make the global constexpr (libgcc's atomics probe is one too: compile with -mno-outline-atomics)")
