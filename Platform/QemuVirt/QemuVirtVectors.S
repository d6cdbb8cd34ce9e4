// The exception vector table of the firmware's own level. Every entry saves x0-x30 and hands the kind (0-15,
// in table order) to QemuVirtExceptionReport, which prints the syndrome and the registers and stops.
  .equ  FRAME_SIZE, 256

  .macro VECTOR Kind
  .balign 0x80
  sub   sp, sp, #FRAME_SIZE
  stp   x0, x1, [sp, #0]
  mov   x0, #\Kind
  b     QemuVirtExceptionCommon
  .endm

  .section .text.vectors, "ax"
  .balign 0x800
  .global QemuVirtVectors
QemuVirtVectors:
  VECTOR 0
  VECTOR 1
  VECTOR 2
  VECTOR 3
  VECTOR 4
  VECTOR 5
  VECTOR 6
  VECTOR 7
  VECTOR 8
  VECTOR 9
  VECTOR 10
  VECTOR 11
  VECTOR 12
  VECTOR 13
  VECTOR 14
  VECTOR 15

QemuVirtExceptionCommon:
  stp   x2, x3, [sp, #16]
  stp   x4, x5, [sp, #32]
  stp   x6, x7, [sp, #48]
  stp   x8, x9, [sp, #64]
  stp   x10, x11, [sp, #80]
  stp   x12, x13, [sp, #96]
  stp   x14, x15, [sp, #112]
  stp   x16, x17, [sp, #128]
  stp   x18, x19, [sp, #144]
  stp   x20, x21, [sp, #160]
  stp   x22, x23, [sp, #176]
  stp   x24, x25, [sp, #192]
  stp   x26, x27, [sp, #208]
  stp   x28, x29, [sp, #224]
  add   x2, sp, #FRAME_SIZE
  stp   x30, x2, [sp, #240]
  mov   x1, sp
  bl    QemuVirtExceptionReport
1:
  wfi
  b     1b
