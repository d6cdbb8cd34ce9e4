// The kernel start's processor operations on AArch64, at EL1 or EL2 (whichever CurrentEL reports).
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

inline UINT64 ReadSctlr() {
  UINT64 Value;
  if (CurrentEl() == 2) {
    __asm__ volatile("mrs %0, sctlr_el2" : "=r"(Value));
  } else {
    __asm__ volatile("mrs %0, sctlr_el1" : "=r"(Value));
  }
  return Value;
}

inline VOID WriteSctlr(UINT64 Value) {
  if (CurrentEl() == 2) {
    __asm__ volatile("msr sctlr_el2, %0\n\tisb" : : "r"(Value) : "memory");
  } else {
    __asm__ volatile("msr sctlr_el1, %0\n\tisb" : : "r"(Value) : "memory");
  }
}

constexpr UINT64 SCTLR_M = 1ull << 0;
constexpr UINT64 SCTLR_C = 1ull << 2;
constexpr UINT64 SCTLR_I = 1ull << 12;

enum SET_WAY_OPERATION { SetWayClean, SetWayInvalidate };

// Walks every data or unified cache level below the level of coherence, one set/way operation per line.
// Must not touch memory through the cache it maintains: everything stays in registers.
VOID DataCacheBySetWay(SET_WAY_OPERATION Operation) {
  UINT64 Clidr;
  __asm__ volatile("dsb sy\n\tmrs %0, clidr_el1" : "=r"(Clidr) : : "memory");
  UINT64 LevelOfCoherence = (Clidr >> 24) & 7;
  for (UINT64 Level = 0; Level < LevelOfCoherence; Level++) {
    // CLIDR_EL1 holds a 3-bit type per level, the first level in bits 2:0.
    UINT64 CacheType = (Clidr >> (Level * 3)) & 7;
    if (CacheType < 2) {
      continue; // no cache or instruction cache only
    }
    UINT64 Ccsidr;
    // Bit 0 stays 0 to select the data or unified cache. Without the ISB, CCSIDR could still
    // describe the previously selected level.
    __asm__ volatile("msr csselr_el1, %1\n\tisb\n\tmrs %0, ccsidr_el1" : "=r"(Ccsidr) : "r"(Level << 1) : "memory");
    // The field is log2 of the line size minus 4: a value of 2 gives shift 6, a 64-byte line.
    UINT64 LineShift = (Ccsidr & 7) + 4;
    UINT64 MaxWay = (Ccsidr >> 3) & 0x3FF;
    UINT64 MaxSet = (Ccsidr >> 13) & 0x7FFF;
    // The way number ends at bit 31: four ways give MaxWay 3, whose 30 leading zeros put it in
    // bits 31:30. One way is handled apart because __builtin_clz(0) is undefined.
    UINT64 WayShift = MaxWay == 0 ? 0 : static_cast<UINT64>(__builtin_clz(static_cast<unsigned>(MaxWay)));
    for (UINT64 Way = 0; Way <= MaxWay; Way++) {
      for (UINT64 Set = 0; Set <= MaxSet; Set++) {
        UINT64 Operand = (Way << WayShift) | (Set << LineShift) | (Level << 1);
        if (Operation == SetWayClean) {
          __asm__ volatile("dc csw, %0" : : "r"(Operand) : "memory");
        } else {
          __asm__ volatile("dc isw, %0" : : "r"(Operand) : "memory");
        }
      }
    }
  }
  __asm__ volatile("msr csselr_el1, xzr\n\tdsb sy\n\tisb" : : : "memory");
}

} // namespace

EFI_STATUS KestrelArchInitialize(VOID) { return EFI_SUCCESS; }

VOID KestrelArchCleanDataCache(VOID) { DataCacheBySetWay(SetWayClean); }
VOID KestrelArchInvalidateDataCache(VOID) { DataCacheBySetWay(SetWayInvalidate); }

// Clearing C writes no dirty line back, so the data cache has to be cleaned before this call.
VOID KestrelArchDisableDataCache(VOID) {
  WriteSctlr(ReadSctlr() & ~SCTLR_C);
  KestrelArchDataSynchronizationBarrier();
}

VOID KestrelArchDisableInstructionCache(VOID) { WriteSctlr(ReadSctlr() & ~SCTLR_I); }

VOID KestrelArchInvalidateInstructionCache(VOID) { __asm__ volatile("ic iallu\n\tdsb sy\n\tisb" : : : "memory"); }

VOID KestrelArchInvalidateTlb(VOID) {
  if (CurrentEl() == 2) {
    __asm__ volatile("tlbi alle2\n\tdsb sy\n\tisb" : : : "memory");
  } else {
    __asm__ volatile("tlbi vmalle1\n\tdsb sy\n\tisb" : : : "memory");
  }
}

// The code running here must be identity-mapped, since the next fetch uses physical addresses.
VOID KestrelArchDisableMmu(VOID) {
  WriteSctlr(ReadSctlr() & ~SCTLR_M);
  KestrelArchInvalidateTlb();
}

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
