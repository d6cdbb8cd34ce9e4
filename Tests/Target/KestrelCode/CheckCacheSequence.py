#!/usr/bin/env python3
"""Checks the kernel start's last steps in a linked Kestrel image (AArch64 ELF).

KestrelArchDisableCachesAndMmu must mask PSTATE.DAIF first and then, on each exception level's path, clean the
data cache by set/way, clear SCTLR.C, invalidate by set/way, clear SCTLR.I, invalidate the instruction cache,
clear SCTLR.M and invalidate the TLBs, with no load or store anywhere in it or in the set/way walk it calls. The
kernel start must call it, and after it only the boot summary and the jump."""
import argparse
import re
import subprocess
import sys

MEMORY = re.compile(r"^(ld|st|prfm|cas|swp|ldadd|stadd)")
SETWAY = "KestrelArchSetWay"
SEQUENCE = "KestrelArchDisableCachesAndMmu"


def functions(objdump, elf):
    text = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", elf], check=True, capture_output=True,
                          text=True).stdout
    result = {}
    current = None
    for line in text.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if head:
            current = head.group(1)
            result[current] = []
            continue
        insn = re.match(r"^\s+[0-9a-f]+:\s+(\S+)\s*(.*)$", line)
        if insn and current is not None:
            # objdump's comments ("// #0") are not operands.
            result[current].append((insn.group(1), insn.group(2).split("//")[0].strip()))
    return result


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def events(code):
    """The sequence's steps in order: clean/invalidate by the x0 given to the walk, SCTLR bits by the bic before
    the write, and the maintenance instructions."""
    out = []
    x0 = None
    bic = {}
    for mnemonic, operands in code:
        if mnemonic == "mov" and operands.startswith("x0,"):
            x0 = int(operands.split("#")[1], 0)
        elif mnemonic in ("bic", "and") and "#" in operands:
            # The assembler's bic with an immediate is an and with the complement.
            parts = [p.strip() for p in operands.split(",")]
            value = int(parts[2].lstrip("#"), 0)
            bic[parts[0]] = value if mnemonic == "bic" else ~value & 0xFFFFFFFFFFFFFFFF
        elif mnemonic == "bl" and SETWAY in operands:
            out.append("clean" if x0 == 0 else "invalidate")
        elif mnemonic == "msr" and operands.startswith("sctlr_el"):
            level, register = [p.strip() for p in operands.split(",")]
            out.append({0x4: "C off", 0x1000: "I off", 0x1: "M off"}.get(bic.get(register), "?") + " " + level)
        elif mnemonic == "ic":
            out.append("ic " + operands)
        elif mnemonic == "tlbi":
            out.append("tlbi " + operands)
        elif mnemonic == "ret":
            out.append("ret")
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("elf")
    args = parser.parse_args()
    code = functions(args.objdump, args.elf)
    for name in (SEQUENCE, SETWAY):
        if name not in code:
            fail(name + " is not in " + args.elf)
        for mnemonic, operands in code[name]:
            if MEMORY.match(mnemonic) or re.search(r"\bsp\b", operands):
                fail("%s touches memory: %s %s" % (name, mnemonic, operands))
    if code[SEQUENCE][0] != ("msr", "daifset, #0xf"):
        fail("%s does not start by masking DAIF: %s" % (SEQUENCE, code[SEQUENCE][0]))
    walk = [m + " " + o for m, o in code[SETWAY]]
    if not any(w.startswith("dc\tcsw") or w.startswith("dc csw") for w in walk) or \
       not any(w.startswith("dc\tisw") or w.startswith("dc isw") for w in walk):
        fail(SETWAY + " has no set/way clean and invalidate")

    steps = events(code[SEQUENCE])
    paths = []
    while "ret" in steps:
        end = steps.index("ret")
        paths.append(steps[:end])
        steps = steps[end + 1:]
    expected = {
        level: ["clean", "C off sctlr_" + level, "invalidate", "I off sctlr_" + level, "ic iallu",
                "M off sctlr_" + level, "tlbi " + ("vmalle1" if level == "el1" else "alle2")]
        for level in ("el1", "el2")
    }
    if sorted(paths) != sorted(expected.values()):
        fail("the sequence is %s, expected %s" % (paths, list(expected.values())))

    callers = [name for name, insns in code.items()
               if any(m == "bl" and "<" + SEQUENCE + ">" in o for m, o in insns)]
    if not callers:
        fail("nothing calls " + SEQUENCE)
    for caller in callers:
        calls = [o for m, o in code[caller] if m in ("bl", "blr", "b")]
        after = calls[[i for i, o in enumerate(calls) if "<" + SEQUENCE + ">" in o][-1] + 1:]
        names = [re.sub(r"^.*<(.*?)(\(.*)?(\+0x[0-9a-f]+)?>$", r"\1", o) for o in after]
        names = [n for n in names if n != caller]
        if not names or "KestrelArchStartKernel" not in names[-1] and not any("KestrelArchStartKernel" in n for n in names):
            fail("%s does not jump to the kernel after the sequence: %s" % (caller, after))
        for name in names:
            if "KestrelArchStartKernel" in name:
                break
            if "KestrelPrintPerformance" not in name:
                fail("%s calls %s between the sequence and the jump" % (caller, name))
    print("ok: %s masks DAIF and runs the sequence on both levels without touching memory" % SEQUENCE)


if __name__ == "__main__":
    main()
