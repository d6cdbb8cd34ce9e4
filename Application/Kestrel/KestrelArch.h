// The processor and bus operations the loader needs, the kernel start above all. On AArch64 they are the real
// instructions; on the hosted board a recording machine stands in for the hardware (MMIO goes to it, the jump
// hands over to it).
#pragma once
#include <Uefi.h>

// Finds what the operations below need while boot services are still there. Always EFI_SUCCESS on AArch64; on
// the hosted board EFI_NOT_FOUND when the board offers no machine to record on.
EFI_STATUS KestrelArchInitialize(VOID);

// Cleans the data cache by set/way over every level up to the level of coherence. (This and the next are
// written in assembly on AArch64, hence their C names.)
extern "C" VOID KestrelArchCleanDataCache(VOID);
// The last step before the kernel: PSTATE.DAIF masked, then on the current exception level clean the data cache
// by set/way, clear SCTLR.C, invalidate the data cache by set/way, clear SCTLR.I, invalidate the instruction
// cache to the point of unification (DSB, ISB), clear SCTLR.M and invalidate the TLBs (DSB, ISB). No memory is
// touched between the clean and the disable (assembly on AArch64).
extern "C" VOID KestrelArchDisableCachesAndMmu(VOID);
VOID KestrelArchDataSynchronizationBarrier(VOID);
VOID KestrelArchInstructionSynchronizationBarrier(VOID);

// The interrupt controller's CPU interface must be reachable through system registers before a kernel that
// expects it runs; the firmware may have left it off for this exception level. Nothing without a GICv3 interface.
VOID KestrelArchEnableGicSystemRegisters(VOID);

// MPIDR_EL1 of the running core; the hosted board has one core, affinity 0.
UINT64 KestrelArchReadMpidr(VOID);
// CNTFRQ_EL0: the architected counter's frequency in Hz; it counts up.
UINT64 KestrelArchCounterFrequency(VOID);

VOID KestrelArchMmioWrite32(IN UINT64 Address, IN UINT32 Value);
UINT32 KestrelArchMmioRead32(IN UINT64 Address);

// Branches to Entry with x0..x3 as given; never comes back. Kernel and KernelSize describe the image for the
// hosted machine's record only.
[[noreturn]] VOID KestrelArchStartKernel(IN UINT64 Entry, IN UINT64 X0, IN UINT64 X1, IN UINT64 X2, IN UINT64 X3,
                                         IN UINT64 Kernel, IN UINT64 KernelSize);
