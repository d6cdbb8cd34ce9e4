// The hosted board's machine for kernel starts (HostedMachineProtocol.h): records MMIO writes in order, answers
// MMIO reads with 0 (so a PL011 never reports a full transmit FIFO) and, on the jump, writes the hand-off and
// ends the program with exit status 0.
#pragma once
#include "HostedMachineProtocol.h"

#include <string>
#include <utility>
#include <vector>

// Counter frequency the machine reports, the one of QEMU's virt machine.
inline constexpr UINT64 HOSTED_MACHINE_COUNTER_FREQUENCY = 62500000;

// Installs the protocol on a new handle. With HandoffDirectory empty the jump prints the hand-off lines on
// stdout; otherwise it writes HandoffDirectory/handoff.txt, fdt.dtb (the tree at x0, its totalsize bytes) and
// mmio.txt. Replaces an earlier installation.
EFI_STATUS HostedMachineInstall(const std::string &HandoffDirectory);
VOID HostedMachineRemove();

// What the machine has seen since it was installed.
std::vector<std::pair<UINT64, UINT32>> HostedMachineMmioWrites();
// The hand-off lines (entry=..., x0=..., ..., kernel_size=...), one per element.
std::vector<std::string> HostedMachineHandoffLines(const HOSTED_MACHINE_HANDOFF &Handoff);
// A test may take the jump itself (it must not return into the image); NULL restores the default.
typedef VOID (*HOSTED_MACHINE_JUMP_HOOK)(CONST HOSTED_MACHINE_HANDOFF *Handoff);
VOID HostedMachineSetJumpHook(HOSTED_MACHINE_JUMP_HOOK Hook);
