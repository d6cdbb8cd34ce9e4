// The identity map: a 4 KiB granule and a 48-bit address space, with 1 GiB and 2 MiB blocks. The flash is
// mapped read-only normal memory, the peripheral window device nGnRnE and never executable, RAM normal write-back
// cacheable and executable (images are loaded into it); everything else of the first 512 GiB is device memory
// for the high PCI windows. The tables live in the zeroed data of the image.
#include "QemuVirtHardware.h"

namespace {

constexpr UINT64 ENTRIES = 512;
constexpr UINT64 SIZE_2M = 2ull << 20;
constexpr UINT64 SIZE_1G = 1ull << 30;

// MAIR attribute indices.
constexpr UINT64 ATTR_DEVICE_NGNRNE = 0;
constexpr UINT64 ATTR_NORMAL_WB = 1;
constexpr UINT64 MAIR_VALUE = (0x00ull << (8 * ATTR_DEVICE_NGNRNE)) | (0xFFull << (8 * ATTR_NORMAL_WB));

constexpr UINT64 DESC_TABLE = 3;
constexpr UINT64 DESC_BLOCK = 1;
constexpr UINT64 DESC_ATTR_SHIFT = 2;
constexpr UINT64 DESC_AP_EL0 = 1ull << 6;   // RES1 in the single-range EL2 regime
constexpr UINT64 DESC_AP_RO = 1ull << 7;
constexpr UINT64 DESC_SH_INNER = 3ull << 8;
constexpr UINT64 DESC_AF = 1ull << 10;
constexpr UINT64 DESC_PXN = 1ull << 53;     // RES0 at EL2
constexpr UINT64 DESC_XN = 1ull << 54;      // UXN at EL1, XN at EL2

alignas(4096) UINT64 mLevel0[ENTRIES];
alignas(4096) UINT64 mLevel1[ENTRIES];
alignas(4096) UINT64 mLevel2Low[ENTRIES];   // the first GiB: flash and peripherals
alignas(4096) UINT64 mLevel2Tail[ENTRIES];  // the GiB where RAM ends, when it ends inside one

struct REGION_BITS {
  UINT64 Normal;
  UINT64 NormalReadOnly;
  UINT64 Device;
};

REGION_BITS RegionBits(UINT32 El) {
  UINT64 Common = DESC_AF | (El == 2 ? DESC_AP_EL0 : 0);
  UINT64 Normal = Common | (ATTR_NORMAL_WB << DESC_ATTR_SHIFT) | DESC_SH_INNER;
  // EL1 code must never run at EL0; at EL2 there is no EL0 in this regime.
  UINT64 NormalXn = El == 2 ? 0 : DESC_XN;
  UINT64 DeviceXn = El == 2 ? DESC_XN : (DESC_XN | DESC_PXN);
  return {Normal | NormalXn, Normal | NormalXn | DESC_AP_RO,
          Common | (ATTR_DEVICE_NGNRNE << DESC_ATTR_SHIFT) | DeviceXn};
}

VOID CleanInvalidate(CONST VOID *Base, UINTN Length) {
  UINT64 Line = 4ull << ((QEMU_READ_SYSREG(ctr_el0) >> 16) & 0xF);
  UINT64 Address = reinterpret_cast<UINT64>(Base) & ~(Line - 1);
  for (UINT64 End = reinterpret_cast<UINT64>(Base) + Length; Address < End; Address += Line) {
    __asm__ volatile("dc civac, %0" ::"r"(Address) : "memory");
  }
  __asm__ volatile("dsb ish" ::: "memory");
}

UINT64 PhysicalAddressRange() {
  // ID_AA64MMFR0_EL1.PARange encodes the TCR IPS/PS field directly; values above 48 bits would need 52-bit
  // descriptors, so they are capped.
  UINT64 Range = QEMU_READ_SYSREG(id_aa64mmfr0_el1) & 0xF;
  return Range > 5 ? 5 : Range;
}

} // namespace

VOID QemuMmuEnable(UINT64 RamBase, UINT64 RamSize) {
  UINT32 El = QemuCurrentEl();
  REGION_BITS Bits = RegionBits(El);
  UINT64 RamEnd = (RamBase + RamSize + SIZE_2M - 1) & ~(SIZE_2M - 1);

  mLevel0[0] = reinterpret_cast<UINT64>(mLevel1) | DESC_TABLE;
  mLevel1[0] = reinterpret_cast<UINT64>(mLevel2Low) | DESC_TABLE;
  for (UINT64 Index = 0; Index < ENTRIES; Index++) {
    UINT64 Address = Index * SIZE_2M;
    mLevel2Low[Index] = Address | DESC_BLOCK | (Address < QEMU_VIRT_FLASH_SIZE ? Bits.NormalReadOnly : Bits.Device);
  }
  for (UINT64 Index = 1; Index < ENTRIES; Index++) {
    UINT64 Start = Index * SIZE_1G;
    UINT64 End = Start + SIZE_1G;
    if (End <= RamBase || Start >= RamEnd) {
      mLevel1[Index] = Start | DESC_BLOCK | Bits.Device;
    } else if (Start >= RamBase && End <= RamEnd) {
      mLevel1[Index] = Start | DESC_BLOCK | Bits.Normal;
    } else {
      // RAM ends (QEMU's RAM always starts on a GiB) inside this GiB: 2 MiB blocks up to its end.
      for (UINT64 Sub = 0; Sub < ENTRIES; Sub++) {
        UINT64 Address = Start + Sub * SIZE_2M;
        BOOLEAN IsRam = Address >= RamBase && Address < RamEnd;
        mLevel2Tail[Sub] = Address | DESC_BLOCK | (IsRam ? Bits.Normal : Bits.Device);
      }
      mLevel1[Index] = reinterpret_cast<UINT64>(mLevel2Tail) | DESC_TABLE;
    }
  }
  // The walker reads the tables from memory once the MMU is on; nothing of them may sit only in a cache line.
  CleanInvalidate(mLevel0, sizeof(mLevel0));
  CleanInvalidate(mLevel1, sizeof(mLevel1));
  CleanInvalidate(mLevel2Low, sizeof(mLevel2Low));
  CleanInvalidate(mLevel2Tail, sizeof(mLevel2Tail));

  // 48-bit VA (T0SZ 16), walks inner/outer write-back write-allocate inner shareable, 4 KiB granule.
  UINT64 Tcr = 16 | (1ull << 8) | (1ull << 10) | (3ull << 12);
  UINT64 Sctlr;
  if (El == 2) {
    Tcr |= (PhysicalAddressRange() << 16) | (1ull << 23) | (1ull << 31);
    __asm__ volatile("tlbi alle2\n dsb ish\n isb" ::: "memory");
    QEMU_WRITE_SYSREG(mair_el2, MAIR_VALUE);
    QEMU_WRITE_SYSREG(tcr_el2, Tcr);
    QEMU_WRITE_SYSREG(ttbr0_el2, reinterpret_cast<UINT64>(mLevel0));
    Sctlr = QEMU_READ_SYSREG(sctlr_el2);
  } else {
    // No TTBR1 walks: the upper half of the address space is unused.
    Tcr |= (PhysicalAddressRange() << 32) | (1ull << 23);
    __asm__ volatile("tlbi vmalle1\n dsb ish\n isb" ::: "memory");
    QEMU_WRITE_SYSREG(mair_el1, MAIR_VALUE);
    QEMU_WRITE_SYSREG(tcr_el1, Tcr);
    QEMU_WRITE_SYSREG(ttbr0_el1, reinterpret_cast<UINT64>(mLevel0));
    Sctlr = QEMU_READ_SYSREG(sctlr_el1);
  }
  __asm__ volatile("isb\n ic iallu\n dsb ish\n isb" ::: "memory");
  // M, C and I on; alignment checks (A) and write-implies-execute-never (WXN) off, as UEFI requires.
  Sctlr |= (1ull << 0) | (1ull << 2) | (1ull << 12);
  Sctlr &= ~((1ull << 1) | (1ull << 19));
  // The reset value need not carry the RES1 bits (QEMU's EL2 one does not).
  Sctlr |= El == 2 ? 0x30C50830ull : 0x30D00800ull;
  if (El == 2) {
    QEMU_WRITE_SYSREG(sctlr_el2, Sctlr);
  } else {
    QEMU_WRITE_SYSREG(sctlr_el1, Sctlr);
  }
  __asm__ volatile("isb" ::: "memory");
}

VOID QemuCacheSyncCode(VOID *Base, UINTN Length) {
  UINT64 Ctr = QEMU_READ_SYSREG(ctr_el0);
  UINT64 DLine = 4ull << ((Ctr >> 16) & 0xF);
  UINT64 ILine = 4ull << (Ctr & 0xF);
  UINT64 Start = reinterpret_cast<UINT64>(Base);
  UINT64 End = Start + Length;
  for (UINT64 Address = Start & ~(DLine - 1); Address < End; Address += DLine) {
    __asm__ volatile("dc cvau, %0" ::"r"(Address) : "memory");
  }
  __asm__ volatile("dsb ish" ::: "memory");
  for (UINT64 Address = Start & ~(ILine - 1); Address < End; Address += ILine) {
    __asm__ volatile("ic ivau, %0" ::"r"(Address) : "memory");
  }
  __asm__ volatile("dsb ish\n isb" ::: "memory");
}
