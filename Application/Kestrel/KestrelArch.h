// The processor and bus operations the loader needs, the kernel start above all. On AArch64 they are the real
// instructions; on the hosted board a recording machine stands in for the hardware (MMIO goes to it, the jump
// hands over to it).
#pragma once
#include <Uefi.h>

// Finds what the operations below need while boot services are still there. Always EFI_SUCCESS on AArch64; on
// the hosted board EFI_NOT_FOUND when the board offers no machine to record on.
EFI_STATUS KestrelArchInitialize(VOID);

// Data cache maintenance by set/way over every level up to the level of coherence.
VOID KestrelArchCleanDataCache(VOID);
VOID KestrelArchInvalidateDataCache(VOID);
// SCTLR of the current exception level: clear C, I or M. Disabling the MMU also invalidates the TLBs of the
// current exception level, with DSB and ISB after it.
VOID KestrelArchDisableDataCache(VOID);
VOID KestrelArchDisableInstructionCache(VOID);
VOID KestrelArchDisableMmu(VOID);
// Instruction cache invalidate all to the point of unification, then DSB and ISB.
VOID KestrelArchInvalidateInstructionCache(VOID);
VOID KestrelArchInvalidateTlb(VOID);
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
