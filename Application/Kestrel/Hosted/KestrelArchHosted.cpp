// The kernel start's processor operations on the hosted board: no caches or MMU to manage, one core with
// affinity 0, and the board's machine protocol for MMIO and the jump.
#include "KestrelArch.h"

#include <Uefi/Protocol/HostedMachine.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

HOSTED_MACHINE_PROTOCOL *mMachine = nullptr;

} // namespace

EFI_STATUS KestrelArchInitialize(VOID) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gHostedMachineProtocolGuid, nullptr, &Interface);
  mMachine = EFI_ERROR(Status) ? nullptr : static_cast<HOSTED_MACHINE_PROTOCOL *>(Interface);
  return Status;
}

VOID KestrelArchCleanDataCache(VOID) {}
VOID KestrelArchDisableCachesAndMmu(VOID) {}
VOID KestrelArchDataSynchronizationBarrier(VOID) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
VOID KestrelArchInstructionSynchronizationBarrier(VOID) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

VOID KestrelArchEnableGicSystemRegisters(VOID) {}

UINT64 KestrelArchReadMpidr(VOID) { return 0x80000000; }

UINT64 KestrelArchCounterFrequency(VOID) { return mMachine != nullptr ? mMachine->CounterFrequency : 0; }

VOID KestrelArchMmioWrite32(IN UINT64 Address, IN UINT32 Value) {
  if (mMachine != nullptr) {
    mMachine->MmioWrite32(mMachine, Address, Value);
  }
}

UINT32 KestrelArchMmioRead32(IN UINT64 Address) {
  return mMachine != nullptr ? mMachine->MmioRead32(mMachine, Address) : 0;
}

VOID KestrelArchStartKernel(IN UINT64 Entry, IN UINT64 X0, IN UINT64 X1, IN UINT64 X2, IN UINT64 X3,
                            IN UINT64 Kernel, IN UINT64 KernelSize) {
  HOSTED_MACHINE_HANDOFF Handoff = {Entry, X0, X1, X2, X3, Kernel, KernelSize};
  if (mMachine != nullptr) {
    mMachine->StartKernel(mMachine, &Handoff);
  }
  // Only a machine that does not end the program gets here; the kernel "returned".
  for (;;) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
  }
}
