// Reset entry at flash offset 0, MMU off. Runs position independent until the image is in RAM at its link
// address, then continues there in QemuVirtMain(CurrentEL).
  .section .text.start, "ax"
  .global _start
_start:
  // Secondary cores wait for good; under PSCI QEMU keeps them off anyway.
  mrs   x0, mpidr_el1
  and   x0, x0, #0xff
  cbnz  x0, .Lpark

  mrs   x19, CurrentEL
  ubfx  x19, x19, #2, #2
  cmp   x19, #2
  b.ne  .Lfp
  // EL2: EL1 is AArch64, may read and program the physical timer and counter, and sees no virtual offset. We
  // stay at EL2 so that the kernel gets it.
  mov   x1, #(1 << 31)
  msr   hcr_el2, x1
  mrs   x1, cnthctl_el2
  orr   x1, x1, #3
  msr   cnthctl_el2, x1
  msr   cntvoff_el2, xzr
  // CPTR_EL2 with its RES1 bits, TFP clear: FP/SIMD is not trapped to EL2.
  mov   x1, #0x33ff
  msr   cptr_el2, x1
.Lfp:
  // FP/SIMD for EL1 and EL0 (the compiler uses the vector registers).
  mov   x1, #(3 << 20)
  msr   cpacr_el1, x1
  isb

  // The image from flash to its link address, 16 bytes at a time (the linker script aligns its end).
  adr   x1, _start
  ldr   x2, =__image_start
  ldr   x3, =__image_end
  cmp   x1, x2
  b.eq  .Lcopied
.Lcopy:
  ldp   x4, x5, [x1], #16
  stp   x4, x5, [x2], #16
  cmp   x2, x3
  b.lo  .Lcopy
.Lcopied:
  ldr   x1, =__bss_start
  ldr   x2, =__bss_end
.Lclear:
  cmp   x1, x2
  b.hs  .Lcleared
  stp   xzr, xzr, [x1], #16
  b     .Lclear
.Lcleared:
  ldr   x1, =__stack_top
  mov   sp, x1
  ldr   x1, =QemuVirtVectors
  cmp   x19, #2
  b.ne  1f
  msr   vbar_el2, x1
  b     2f
1:
  msr   vbar_el1, x1
2:
  // The copied code was written as data: instruction fetch must not see stale lines.
  dsb   sy
  ic    iallu
  dsb   sy
  isb
  mov   x0, x19
  mov   x29, xzr
  mov   x30, xzr
  ldr   x1, =QemuVirtMain
  br    x1

.Lpark:
  wfe
  b     .Lpark
  .ltorg
