// The hosted board's machine for kernel starts (Uefi/Protocol/HostedMachine.h): records MMIO writes in order, answers
// MMIO reads with 0 (so a PL011 never reports a full transmit FIFO) and, on the jump, writes the hand-off and
// ends the program with exit status 0.
#pragma once
#include <Uefi/Protocol/HostedMachine.h>

#include <string>
#include <utility>
#include <vector>

// Counter frequency the machine reports, the one of QEMU's virt machine.
inline constexpr UINT64 HOSTED_MACHINE_COUNTER_FREQUENCY = 62500000;

// Installs the protocol on a new handle. With HandoffDirectory empty the jump prints the hand-off lines on
// stdout; otherwise it writes HandoffDirectory/handoff.txt, fdt.dtb (the tree at x0, its totalsize bytes),
// kernel.bin (the kernel_size bytes at kernel=), initrd.bin (the bytes from /chosen's linux,initrd-start to
// linux,initrd-end, when the tree has both) and mmio.txt. A range outside the emulated RAM is reported on stderr
// and its file left out (an older one removed). Replaces an earlier installation.
EFI_STATUS HostedMachineInstall(const std::string &HandoffDirectory);
VOID HostedMachineRemove();

// The files the jump writes with a hand-off directory; FALSE when one of them cannot be written (a range outside
// RAM is no such failure).
BOOLEAN HostedMachineWriteHandoff(const std::string &Directory, const HOSTED_MACHINE_HANDOFF &Handoff);
// What the machine has seen since it was installed.
std::vector<std::pair<UINT64, UINT32>> HostedMachineMmioWrites();
// The hand-off lines (entry=..., x0=..., ..., kernel_size=...), one per element.
std::vector<std::string> HostedMachineHandoffLines(const HOSTED_MACHINE_HANDOFF &Handoff);
// A test may take the jump itself (it must not return into the image); NULL restores the default.
typedef VOID (*HOSTED_MACHINE_JUMP_HOOK)(CONST HOSTED_MACHINE_HANDOFF *Handoff);
VOID HostedMachineSetJumpHook(HOSTED_MACHINE_JUMP_HOOK Hook);
