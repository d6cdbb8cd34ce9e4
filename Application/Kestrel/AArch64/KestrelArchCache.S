// The cache and MMU sequence of the kernel start. Written here rather than in C because nothing may reach memory
// between the clean and the disable: a spilled register or a stack slot written through the still-enabled cache
// after the clean would be lost when the cache goes off. Everything lives in registers; no stack is used.

#define SCTLR_M (1 << 0)
#define SCTLR_C (1 << 2)
#define SCTLR_I (1 << 12)

// Data cache maintenance by set/way on every data or unified level below the level of coherence.
// x0 = 0: clean, otherwise invalidate. Uses x1-x8, x10-x15, x17 only; x9 and x16 belong to the caller.
  .section .text.KestrelArchSetWay, "ax"
  .type KestrelArchSetWay, %function
KestrelArchSetWay:
  dsb   sy
  mrs   x1, clidr_el1
  ubfx  x2, x1, #24, #3        // level of coherence
  cbz   x2, 9f
  mov   x3, #0                 // level
1:
  add   x4, x3, x3, lsl #1
  lsr   x5, x1, x4
  and   x5, x5, #7             // the level's cache type
  cmp   x5, #2
  b.lt  8f                     // none, or instructions only
  lsl   x6, x3, #1             // the level as csselr and the set/way operand take it
  msr   csselr_el1, x6
  isb
  mrs   x7, ccsidr_el1
  and   x8, x7, #7
  add   x8, x8, #4             // log2 of the line size
  ubfx  x10, x7, #3, #10       // ways - 1
  ubfx  x11, x7, #13, #15      // sets - 1
  clz   w12, w10               // the way field sits at the top of the operand
  mov   x13, x10
2:
  mov   x14, x11
3:
  lsl   x15, x13, x12
  orr   x15, x15, x6
  lsl   x17, x14, x8
  orr   x15, x15, x17
  cbnz  x0, 4f
  dc    csw, x15
  b     5f
4:
  dc    isw, x15
5:
  subs  x14, x14, #1
  b.ge  3b
  subs  x13, x13, #1
  b.ge  2b
8:
  add   x3, x3, #1
  cmp   x3, x2
  b.lt  1b
9:
  msr   csselr_el1, xzr
  dsb   sy
  isb
  ret
  .size KestrelArchSetWay, . - KestrelArchSetWay

// VOID KestrelArchCleanDataCache(VOID)
  .section .text.KestrelArchCleanDataCache, "ax"
  .global KestrelArchCleanDataCache
  .type KestrelArchCleanDataCache, %function
KestrelArchCleanDataCache:
  mov   x0, #0
  b     KestrelArchSetWay
  .size KestrelArchCleanDataCache, . - KestrelArchCleanDataCache

// VOID KestrelArchDisableCachesAndMmu(VOID): interrupts and aborts masked, then clean the data cache, data cache
// off, invalidate it, instruction cache off, invalidate it, MMU off and the TLBs of this exception level gone.
  .section .text.KestrelArchDisableCachesAndMmu, "ax"
  .global KestrelArchDisableCachesAndMmu
  .type KestrelArchDisableCachesAndMmu, %function
KestrelArchDisableCachesAndMmu:
  msr   daifset, #0xf
  isb
  mov   x16, x30
  mrs   x9, CurrentEL
  cmp   x9, #(2 << 2)
  b.eq  20f

  mov   x0, #0
  bl    KestrelArchSetWay
  mrs   x10, sctlr_el1
  bic   x10, x10, #SCTLR_C
  msr   sctlr_el1, x10
  dsb   sy
  isb
  mov   x0, #1
  bl    KestrelArchSetWay
  mrs   x10, sctlr_el1
  bic   x10, x10, #SCTLR_I
  msr   sctlr_el1, x10
  isb
  ic    iallu
  dsb   sy
  isb
  mrs   x10, sctlr_el1
  bic   x10, x10, #SCTLR_M
  msr   sctlr_el1, x10
  isb
  tlbi  vmalle1
  dsb   sy
  isb
  mov   x30, x16
  ret

20:
  mov   x0, #0
  bl    KestrelArchSetWay
  mrs   x10, sctlr_el2
  bic   x10, x10, #SCTLR_C
  msr   sctlr_el2, x10
  dsb   sy
  isb
  mov   x0, #1
  bl    KestrelArchSetWay
  mrs   x10, sctlr_el2
  bic   x10, x10, #SCTLR_I
  msr   sctlr_el2, x10
  isb
  ic    iallu
  dsb   sy
  isb
  mrs   x10, sctlr_el2
  bic   x10, x10, #SCTLR_M
  msr   sctlr_el2, x10
  isb
  tlbi  alle2
  dsb   sy
  isb
  mov   x30, x16
  ret
  .size KestrelArchDisableCachesAndMmu, . - KestrelArchDisableCachesAndMmu
