/* The firmware runs at 0x4E000000 in RAM; the start code copies it there from flash. The flat binary holds
   everything up to __image_end; the zeroed data, the stack and the pool heap follow it in RAM only. */
ENTRY(_start)
SECTIONS
{
  . = 0x4E000000;
  __image_start = .;
  .text : {
    KEEP(*(.text.start))
    *(.text.vectors)
    *(.text .text.*)
  }
  . = ALIGN(4096);
  __text_end = .;
  .rodata : { *(.rodata .rodata.*) }
  .data : ALIGN(16) {
    *(.data .data.*)
    *(.got .got.*)
    *(.got.plt)
  }
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  . = ALIGN(16);
  __image_end = .;
  .bss (NOLOAD) : ALIGN(4096) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  }
  .stack (NOLOAD) : ALIGN(4096) {
    . += 0x40000;
    __stack_top = .;
  }
  . = ALIGN(4096);
  __heap_start = .;
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.interp) *(.dynamic) *(.dynsym)
                *(.dynstr) *(.hash) *(.gnu.hash) *(.rela.dyn) }
}
ASSERT(SIZEOF(.init_array) == 0, "the firmware has no constructors to run")
ASSERT(__heap_start < 0x4F000000, "the firmware leaves less than 16 MiB of pool heap")
