// What an unexpected exception leaves on the console: which vector, the syndrome and the registers. The
// firmware does not try to recover; the machine stops where it is so the state can be read.
#include "QemuVirtHardware.h"

namespace {

CONST CHAR8 *CONST mKinds[16] = {
    "Synchronous (current EL, SP0)", "IRQ (current EL, SP0)", "FIQ (current EL, SP0)", "SError (current EL, SP0)",
    "Synchronous (current EL, SPx)", "IRQ (current EL, SPx)", "FIQ (current EL, SPx)", "SError (current EL, SPx)",
    "Synchronous (lower EL, AArch64)", "IRQ (lower EL, AArch64)", "FIQ (lower EL, AArch64)",
    "SError (lower EL, AArch64)", "Synchronous (lower EL, AArch32)", "IRQ (lower EL, AArch32)",
    "FIQ (lower EL, AArch32)", "SError (lower EL, AArch32)"};

} // namespace

// Regs: x0-x30 then the stack pointer at the time of the exception.
extern "C" [[noreturn]] VOID QemuVirtExceptionReport(UINT64 Kind, CONST UINT64 *Regs) {
  UINT64 Esr, Elr, Far, Spsr;
  if (QemuCurrentEl() == 2) {
    Esr = QEMU_READ_SYSREG(esr_el2);
    Elr = QEMU_READ_SYSREG(elr_el2);
    Far = QEMU_READ_SYSREG(far_el2);
    Spsr = QEMU_READ_SYSREG(spsr_el2);
  } else {
    Esr = QEMU_READ_SYSREG(esr_el1);
    Elr = QEMU_READ_SYSREG(elr_el1);
    Far = QEMU_READ_SYSREG(far_el1);
    Spsr = QEMU_READ_SYSREG(spsr_el1);
  }
  QemuPrint("\n*** Exception: %a at EL%u\n", mKinds[Kind & 15], QemuCurrentEl());
  QemuPrint("ESR %016lx (EC 0x%02x, ISS 0x%07x)  ELR %016lx\n", Esr, static_cast<UINT32>((Esr >> 26) & 0x3F),
            static_cast<UINT32>(Esr & 0x1FFFFFF), Elr);
  QemuPrint("FAR %016lx  SPSR %016lx  SP %016lx\n", Far, Spsr, Regs[31]);
  for (UINTN Index = 0; Index < 31; Index += 2) {
    if (Index + 1 < 31) {
      QemuPrint("x%-2u %016lx  x%-2u %016lx\n", static_cast<UINT32>(Index), Regs[Index],
                static_cast<UINT32>(Index + 1), Regs[Index + 1]);
    } else {
      QemuPrint("x%-2u %016lx\n", static_cast<UINT32>(Index), Regs[Index]);
    }
  }
  QemuPrint("*** System halted\n");
  for (;;) {
    __asm__ volatile("wfi");
  }
}
