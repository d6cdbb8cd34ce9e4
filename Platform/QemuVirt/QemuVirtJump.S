// setjmp/longjmp for ImageRun/ImageExit: the callee-saved state of AAPCS64 (x19-x30, sp, d8-d15) in the first
// 21 words of a CORE_JUMP_BUFFER.
  .section .text.QemuVirtSetJump, "ax"
  .global QemuVirtSetJump
  .type QemuVirtSetJump, %function
QemuVirtSetJump:
  stp   x19, x20, [x0, #0]
  stp   x21, x22, [x0, #16]
  stp   x23, x24, [x0, #32]
  stp   x25, x26, [x0, #48]
  stp   x27, x28, [x0, #64]
  stp   x29, x30, [x0, #80]
  mov   x1, sp
  str   x1, [x0, #96]
  stp   d8, d9, [x0, #104]
  stp   d10, d11, [x0, #120]
  stp   d12, d13, [x0, #136]
  stp   d14, d15, [x0, #152]
  mov   x0, #0
  ret
  .size QemuVirtSetJump, . - QemuVirtSetJump

  .section .text.QemuVirtLongJump, "ax"
  .global QemuVirtLongJump
  .type QemuVirtLongJump, %function
QemuVirtLongJump:
  ldp   x19, x20, [x0, #0]
  ldp   x21, x22, [x0, #16]
  ldp   x23, x24, [x0, #32]
  ldp   x25, x26, [x0, #48]
  ldp   x27, x28, [x0, #64]
  ldp   x29, x30, [x0, #80]
  ldr   x2, [x0, #96]
  mov   sp, x2
  ldp   d8, d9, [x0, #104]
  ldp   d10, d11, [x0, #120]
  ldp   d12, d13, [x0, #136]
  ldp   d14, d15, [x0, #152]
  // SetJump's second return must be told apart from its first.
  cmp   x1, #0
  csinc x0, x1, xzr, ne
  ret
  .size QemuVirtLongJump, . - QemuVirtLongJump
