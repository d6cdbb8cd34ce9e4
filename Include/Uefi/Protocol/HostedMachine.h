// The hosted board's stand-in for the hardware a kernel start touches: MMIO goes to it, and the final jump hands
// the machine state over to it instead of leaving the program. Images locate it while boot services are there;
// it stays usable after ExitBootServices. Freestanding: images include it.
#pragma once
#include <Uefi.h>

#define HOSTED_MACHINE_PROTOCOL_GUID                                                                                   \
  {                                                                                                                    \
    0x55ccc002, 0xe429, 0x4d29, { 0xbd, 0x80, 0x60, 0x5e, 0x61, 0xfc, 0xb1, 0x6b }                                     \
  }
inline EFI_GUID gHostedMachineProtocolGuid = HOSTED_MACHINE_PROTOCOL_GUID;

inline constexpr UINT64 HOSTED_MACHINE_PROTOCOL_REVISION = 0x00010000;

typedef struct {
  UINT64 Entry;
  UINT64 X0;
  UINT64 X1;
  UINT64 X2;
  UINT64 X3;
  UINT64 Kernel;
  UINT64 KernelSize;
} HOSTED_MACHINE_HANDOFF;

typedef struct _HOSTED_MACHINE_PROTOCOL HOSTED_MACHINE_PROTOCOL;
struct _HOSTED_MACHINE_PROTOCOL {
  UINT64 Revision;
  // What CNTFRQ_EL0 would read.
  UINT64 CounterFrequency;
  VOID(EFIAPI *MmioWrite32)(IN HOSTED_MACHINE_PROTOCOL *This, IN UINT64 Address, IN UINT32 Value);
  UINT32(EFIAPI *MmioRead32)(IN HOSTED_MACHINE_PROTOCOL *This, IN UINT64 Address);
  // The kernel jump. Does not come back when the board ends the program on it.
  VOID(EFIAPI *StartKernel)(IN HOSTED_MACHINE_PROTOCOL *This, IN CONST HOSTED_MACHINE_HANDOFF *Handoff);
};
