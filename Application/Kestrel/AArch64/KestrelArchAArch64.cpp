// The kernel start's processor operations on AArch64, at EL1 or EL2 (whichever CurrentEL reports). The cache
// and MMU sequence is in KestrelArchCache.S.
#include "KestrelArch.h"

namespace {

// Wraps the AArch64 register, cache, TLB and barrier instructions that take a core from firmware
// state to a kernel's entry. Bits 3:2 of CurrentEL pick the EL2 form of the SCTLR, TLB and
// interrupt controller accesses; any other level gets the EL1 form. The disable calls read, change
// and write back SCTLR, so its other bits survive. The starter cleans the data cache, disables it
// and invalidates it, then treats the instruction cache, turns the MMU off and branches.
inline UINT64 CurrentEl() {
  UINT64 Value;
  __asm__ volatile("mrs %0, CurrentEL" : "=r"(Value));
  return (Value >> 2) & 3;
}

} // namespace

EFI_STATUS KestrelArchInitialize(VOID) { return EFI_SUCCESS; }

VOID KestrelArchDataSynchronizationBarrier(VOID) { __asm__ volatile("dsb sy" : : : "memory"); }
VOID KestrelArchInstructionSynchronizationBarrier(VOID) { __asm__ volatile("isb" : : : "memory"); }

VOID KestrelArchEnableGicSystemRegisters(VOID) {
  UINT64 Pfr0;
  __asm__ volatile("mrs %0, id_aa64pfr0_el1" : "=r"(Pfr0));
  // A zero GIC field means there is no system register interface, and the ICC_SRE accesses below
  // would be undefined.
  if (((Pfr0 >> 24) & 0xF) == 0) {
    return;
  }
  UINT64 Sre;
  if (CurrentEl() == 2) {
    __asm__ volatile("mrs %0, S3_4_C12_C9_5" : "=r"(Sre)); // ICC_SRE_EL2
    __asm__ volatile("msr S3_4_C12_C9_5, %0\n\tisb" ::"r"(Sre | 1));
  } else {
    __asm__ volatile("mrs %0, S3_0_C12_C12_5" : "=r"(Sre)); // ICC_SRE_EL1
    __asm__ volatile("msr S3_0_C12_C12_5, %0\n\tisb" ::"r"(Sre | 1));
  }
}

UINT64 KestrelArchReadMpidr(VOID) {
  UINT64 Value;
  __asm__ volatile("mrs %0, mpidr_el1" : "=r"(Value));
  return Value;
}

UINT64 KestrelArchCounterFrequency(VOID) {
  UINT64 Value;
  __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(Value));
  return Value;
}

VOID KestrelArchMmioWrite32(IN UINT64 Address, IN UINT32 Value) {
  __asm__ volatile("str %w0, [%1]" : : "r"(Value), "r"(Address) : "memory");
}

UINT32 KestrelArchMmioRead32(IN UINT64 Address) {
  UINT32 Value;
  __asm__ volatile("ldr %w0, [%1]" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

VOID KestrelArchStartKernel(IN UINT64 Entry, IN UINT64 X0, IN UINT64 X1, IN UINT64 X2, IN UINT64 X3,
                            IN UINT64 Kernel, IN UINT64 KernelSize) {
  register UINT64 R0 __asm__("x0") = X0;
  register UINT64 R1 __asm__("x1") = X1;
  register UINT64 R2 __asm__("x2") = X2;
  register UINT64 R3 __asm__("x3") = X3;
  register UINT64 Target __asm__("x4") = Entry;
  // The branch writes x30, hence the clobber; a kernel that returns lands in the loop below.
  __asm__ volatile("blr x4" : : "r"(R0), "r"(R1), "r"(R2), "r"(R3), "r"(Target) : "memory", "x30");
  // A kernel that comes back has nowhere to go.
  for (;;) {
    __asm__ volatile("wfi");
  }
}
