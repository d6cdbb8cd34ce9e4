// The string package, laid out at compile time in the UEFI string-package format: the package header for
// "en-US", one UCS-2 string block per id from 1 up, and the end block.
#include "Kestrel.h"

namespace {

// Builds a binary string package from these texts during compilation, so nothing is assembled at
// run time. PackageSize adds up the header and the blocks to fix the array length, then
// BuildPackage fills an array of that size through Put, which advances one shared offset. The two
// must count the same bytes, so a layout change belongs in both. A text's position decides its id,
// so the order here has to follow the string ids in Kestrel.h.
constexpr const char16_t *KestrelTexts[] = {
    // StringLanguageName
    u"English",
    // StringInvalidParameter
    u"Invalid parameter : '%s'\r\n",
    // StringLoaderError
    u"Linux boot loader error - %r.\r\n",
    // StringInvalidFlag
    u"Invalid flag or flag value '%c%c'.\r\n",
    // StringNoKernelPath
    u"Path to the Linux kernel not defined.\r\n",
    // StringMissingValue
    u"Missing value for flag '-%c'\r\n",
    // StringAtagAndFdt
    u"The Linux Kernel can not have both ATAG and FDT support.\r\n",
    // StringUsage
    u"USAGE:\r\n"
    u"Kestrel KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]\r\n"
    u"\r\n"
    u" -f  Path to the RAM root file system.\r\n"
    u" -a  Indicate a Linux kernel with ATAG support.\r\n"
    u" -b  Path to the Flat Device Tree.\r\n"
    u" -c  Linux Kernel command line.\r\n"
    u"\r\n"
    u"The 'Kestrel.efi' UEFI application is intended to boot Linux Kernel\r\n"
    u"images containing or not an 'EFI Boot Stub' (see https://docs.kernel.org/\r\n"
    u"admin-guide/efi-stub.html for more information).\r\n"
    u"\r\n"
    u"This application can be called either from the EFI Shell or during the\r\n"
    u"Boot Device Selection (BDS) phase of the boot flow.\r\n"
    u"\r\n"
    u"If the application is called during the BDS phase then all the paths\r\n"
    u"must be device paths in the text form.\r\n"
    u"\r\n"
    u"If the application is called from the EFI Shell, the usual alias\r\n"
    u"and variable substitutions apply. Moreover, each path can be either\r\n"
    u"an EFI Shell file path or a device path in the text form. The application\r\n"
    u"first tries to interpret the path as an EFI Shell file path. If the\r\n"
    u"interpretation fails then the path is handled as a device path in the\r\n"
    u"text form.\r\n"
    u"\r\n"
    u"EXAMPLES:\r\n"
    u"  * Boot from the EFI Shell the Linux kernel 'Image' with the command\r\n"
    u"    line 'console=ttyAMA0,115200 earlycon=pl011,0x7ff80000' using the FDT\r\n"
    u"    'fdt.dtb' and the RAM boot file system 'ramdisk.img', all files\r\n"
    u"    being located at the root of the 'fs2:' volume :\r\n"
    u"    Shell> Kestrel fs2:Image -d fs2:fdt.dtb -f fs2:ramdisk.img \\\r\n"
    u"           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"    fs2:\\> Kestrel Image -b fdt.dtb -f ramdisk.img             \\\r\n"
    u"           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"  * Arguments to pass to the application for the same boot but from\r\n"
    u"    the boot manager, the device path to the 'fs2:' volume being \r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59) :\r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\\r\n"
    u"    -d VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/fdt.dtb     \\\r\n"
    u"    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    u"    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"  * Arguments to pass to boot ATAG linux kernel:\r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\\r\n"
    u"    -a 2272                                                    \\\r\n"
    u"    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    u"    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n",
};
// Ids start at 1 and StringUsage is the last, so its value equals the count. This catches a
// missing or extra text, but not two texts in swapped places.
static_assert(sizeof(KestrelTexts) / sizeof(KestrelTexts[0]) == StringUsage, "one text per string id");

constexpr char KestrelLanguage[] = "en-US";

constexpr UINTN TextLength(const char16_t *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) {
    Length++;
  }
  return Length;
}

// Language is a variable-length tail, so the header is measured up to it and the real name added:
// 46 fixed bytes plus 6 for "en-US" with its terminator give 52.
constexpr UINTN HeaderSize = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + sizeof(KestrelLanguage);

constexpr UINTN PackageSize() {
  UINTN Size = HeaderSize + 1; // the end block
  for (const char16_t *Text : KestrelTexts) {
    // One type byte, then the text with its terminator in two-byte units: "English" takes 1 + 8 *
    // 2 = 17 bytes.
    Size += 1 + (TextLength(Text) + 1) * sizeof(CHAR16);
  }
  return Size;
}

struct KESTREL_PACKAGE_BYTES {
  UINT8 Bytes[PackageSize()];
};
// The length shares a 32-bit word with the package type, so a larger value would spill into the
// type byte.
static_assert(PackageSize() < (1u << 24), "a package length has 24 bits");

// Writes the low Width bytes of Value, least significant first, and moves Offset past them: 0x1234
// with Width 2 becomes 34 12. Writing past the array during constant evaluation stops the build.
constexpr VOID Put(UINT8 *Bytes, UINTN &Offset, UINT64 Value, UINTN Width) {
  for (UINTN Index = 0; Index < Width; Index++) {
    Bytes[Offset++] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

constexpr KESTREL_PACKAGE_BYTES BuildPackage() {
  KESTREL_PACKAGE_BYTES Package = {};
  UINT8 *Bytes = Package.Bytes;
  UINTN Offset = 0;
  // EFI_HII_PACKAGE_HEADER: 24-bit length, then the type.
  Put(Bytes, Offset, PackageSize() | (UINT32(EFI_HII_PACKAGE_STRINGS) << 24), 4);
  Put(Bytes, Offset, HeaderSize, 4); // HdrSize
  // Equal to HdrSize because the string blocks follow the header directly.
  Put(Bytes, Offset, HeaderSize, 4); // StringInfoOffset
  // Skipping is enough to write zeros here, since the package was value-initialized.
  Offset += 16 * sizeof(CHAR16);     // LanguageWindow, unused
  Put(Bytes, Offset, StringLanguageName, 2);
  // The loop covers the whole array, including the terminating zero that ends the language name.
  for (char Character : KestrelLanguage) {
    Put(Bytes, Offset, static_cast<UINT8>(Character), 1);
  }
  // Blocks carry no id of their own; a reader numbers them by position, starting from 1.
  for (const char16_t *Text : KestrelTexts) {
    Put(Bytes, Offset, EFI_HII_SIBT_STRING_UCS2, 1);
    // The bound is inclusive so that the terminator is written too, matching the + 1 in
    // PackageSize.
    for (UINTN Index = 0; Index <= TextLength(Text); Index++) {
      Put(Bytes, Offset, Text[Index], 2);
    }
  }
  Put(Bytes, Offset, EFI_HII_SIBT_END, 1);
  return Package;
}

constexpr KESTREL_PACKAGE_BYTES KestrelStringPackage = BuildPackage();
// The type sits in the top byte of the first little-endian word, hence index 3.
static_assert(KestrelStringPackage.Bytes[3] == EFI_HII_PACKAGE_STRINGS);
static_assert(KestrelStringPackage.Bytes[PackageSize() - 1] == EFI_HII_SIBT_END);

} // namespace

// Points at static storage, so it stays valid for the whole run and must not be freed. No size is
// exported, as the first three bytes hold the package length.
const UINT8 *const gKestrelStringPackage = KestrelStringPackage.Bytes;
