// Host files in the machine's RAM, the published device tree and the core table.
#include "HostedMemory.h"

#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Guid/Fdt.h>
#include <Uefi/Guid/PlatformCoreTable.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr UINT32 FDT_MAGIC = 0xD00DFEED;
// Ten 32-bit fields, the header of a version 17 tree.
constexpr UINTN FDT_HEADER_SIZE = 40;

BOOLEAN ReadHostFile(const std::string &File, std::vector<UINT8> *Bytes) {
  std::ifstream Stream(File, std::ios::binary);
  if (!Stream) {
    return FALSE;
  }
  Bytes->assign(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
  // Reading to the end is the normal way out, so only a real stream error counts as failure. An
  // empty file succeeds with no bytes.
  return !Stream.bad();
}

UINT32 BigEndian32(const UINT8 *Bytes) {
  return (UINT32(Bytes[0]) << 24) | (UINT32(Bytes[1]) << 16) | (UINT32(Bytes[2]) << 8) | UINT32(Bytes[3]);
}

std::string Hex(UINT64 Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

} // namespace

BOOLEAN HostedParseMemoryPlacement(const std::string &Text, std::string *File, EFI_PHYSICAL_ADDRESS *Address) {
  // Splitting at the last @ lets the file name contain one: a@b@0x1000 gives file a@b and address
  // 0x1000. File and Address are written only once the whole text has been accepted.
  size_t At = Text.rfind('@');
  if (At == std::string::npos || At == 0 || At + 1 == Text.size()) {
    return FALSE;
  }
  std::string Number = Text.substr(At + 1);
  // strtoull would accept these leading characters, and -1 would wrap round to the highest
  // address.
  if (Number[0] == '-' || Number[0] == '+' || Number[0] == ' ') {
    return FALSE;
  }
  errno = 0;
  char *End = nullptr;
  unsigned long long Value = std::strtoull(Number.c_str(), &End, 0);
  // errno catches a number too large for 64 bits, and End catches trailing text such as the k in
  // 0x1000k.
  if (errno != 0 || End == Number.c_str() || *End != '\0') {
    return FALSE;
  }
  *File = Text.substr(0, At);
  *Address = Value;
  return TRUE;
}

EFI_STATUS HostedMemoryPlaceFile(const std::string &File, EFI_PHYSICAL_ADDRESS Address, std::string *Error) {
  std::vector<UINT8> Bytes;
  if (!ReadHostFile(File, &Bytes)) {
    *Error = "cannot read " + File;
    return EFI_NOT_FOUND;
  }
  UINT64 RamEnd = HOSTED_RAM_BASE + HostedCurrentOptions().RamSize;
  if (Bytes.empty()) {
    *Error = File + " is empty";
    return EFI_INVALID_PARAMETER;
  }
  // The size is compared with the room left above Address, not by adding the two, so a huge
  // address cannot overflow. The order matters: RamEnd - Address is meaningful only once Address
  // is known to lie below RamEnd.
  if (Address < HOSTED_RAM_BASE || Address >= RamEnd || Bytes.size() > RamEnd - Address) {
    *Error = File + " at " + Hex(Address) + " does not fit in RAM [" + Hex(HOSTED_RAM_BASE) + ", " + Hex(RamEnd) + ")";
    return EFI_INVALID_PARAMETER;
  }
  // The range is widened to whole pages. With 4 KiB pages, 0x1000 bytes at 0x40001800 end at
  // 0x40002800, so pages 0x40001000 to 0x40003000 are reserved: two pages for one page of data.
  EFI_PHYSICAL_ADDRESS First = Address & ~static_cast<UINT64>(EFI_PAGE_MASK);
  UINT64 End = ALIGN_VALUE(Address + Bytes.size(), EFI_PAGE_SIZE);
  EFI_PHYSICAL_ADDRESS Pages = First;
  // AllocateAddress takes exactly this range or fails. Two files sharing a page therefore collide
  // even when their bytes do not overlap, and any failure is reported as the range being taken.
  EFI_STATUS Status =
      gBS->AllocatePages(AllocateAddress, EfiReservedMemoryType, EFI_SIZE_TO_PAGES(End - First), &Pages);
  if (EFI_ERROR(Status)) {
    *Error = "the range " + Hex(Address) + " to " + Hex(Address + Bytes.size()) + " of " + File + " is taken";
    return EFI_ACCESS_DENIED;
  }
  // The pages are the machine's for good: the bytes around the file stay zero.
  ZeroMem(reinterpret_cast<VOID *>(First), End - First);
  CopyMem(reinterpret_cast<VOID *>(Address), Bytes.data(), Bytes.size());
  return EFI_SUCCESS;
}

EFI_STATUS HostedPublishDeviceTreeFile(const std::string &File, std::string *Error) {
  std::vector<UINT8> Bytes;
  if (!ReadHostFile(File, &Bytes)) {
    *Error = "cannot read " + File;
    return EFI_NOT_FOUND;
  }
  // The length test comes first so that the magic and the size field are read only from bytes that
  // exist.
  if (Bytes.size() < FDT_HEADER_SIZE || BigEndian32(Bytes.data()) != FDT_MAGIC) {
    *Error = File + " is no flattened device tree";
    return EFI_INVALID_PARAMETER;
  }
  UINT32 TotalSize = BigEndian32(Bytes.data() + 4);
  // A size below the header's own is refused too. A file longer than its tree is accepted, and the
  // copy below leaves the surplus out.
  if (TotalSize < FDT_HEADER_SIZE || TotalSize > Bytes.size()) {
    *Error = File + " is shorter than its tree (" + std::to_string(TotalSize) + " bytes)";
    return EFI_INVALID_PARAMETER;
  }
  EFI_PHYSICAL_ADDRESS Tree = 0;
  UINTN Pages = EFI_SIZE_TO_PAGES(TotalSize);
  EFI_STATUS Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Tree);
  if (EFI_ERROR(Status)) {
    *Error = "no pages for the device tree";
    return Status;
  }
  CopyMem(reinterpret_cast<VOID *>(Tree), Bytes.data(), TotalSize);
  Status = gBS->InstallConfigurationTable(&gFdtTableGuid, reinterpret_cast<VOID *>(Tree));
  if (EFI_ERROR(Status)) {
    // The table was not installed, so nothing refers to the pages and they can go back.
    gBS->FreePages(Tree, Pages);
    *Error = "the device tree table cannot be installed";
  }
  return Status;
}

EFI_STATUS HostedPublishCoreTable(UINTN Count, std::string *Error) {
  if (Count == 0 || Count > HOSTED_MAX_CORES) {
    *Error = "the core count must be 1 to " + std::to_string(HOSTED_MAX_CORES);
    return EFI_INVALID_PARAMETER;
  }
  // One block: the table, its entries, then the mailboxes the cores would watch.
  UINTN Size = sizeof(PLATFORM_CORE_TABLE) + Count * sizeof(PLATFORM_CORE_ENTRY) + Count * sizeof(UINT32);
  // Rounding up to whole pages leaves unused space after the last mailbox, which is zeroed with
  // the rest.
  UINTN Pages = EFI_SIZE_TO_PAGES(Size);
  EFI_PHYSICAL_ADDRESS Block = 0;
  EFI_STATUS Status = gBS->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, Pages, &Block);
  if (EFI_ERROR(Status)) {
    *Error = "no pages for the core table";
    return Status;
  }
  ZeroMem(reinterpret_cast<VOID *>(Block), Pages * EFI_PAGE_SIZE);
  auto *Table = reinterpret_cast<PLATFORM_CORE_TABLE *>(Block);
  auto *Entries = reinterpret_cast<PLATFORM_CORE_ENTRY *>(Block + sizeof(PLATFORM_CORE_TABLE));
  // The mailboxes follow the last entry, so this offset has to agree with the sum in Size.
  EFI_PHYSICAL_ADDRESS Mailboxes = Block + sizeof(PLATFORM_CORE_TABLE) + Count * sizeof(PLATFORM_CORE_ENTRY);
  Table->CoreCount = Count;
  Table->CoreEntries = Entries;
  for (UINTN Index = 0; Index < Count; Index++) {
    // Entry 5 becomes cluster 1, core 1, with its mailbox 20 bytes after the first.
    Entries[Index].ClusterId = static_cast<UINT32>(Index / 4);
    Entries[Index].CoreId = static_cast<UINT32>(Index % 4);
    Entries[Index].MailboxAddress = Mailboxes + Index * sizeof(UINT32);
  }
  // The table points into its own block, so the block must stay where it is once published.
  Status = gBS->InstallConfigurationTable(&gPlatformCoreTableGuid, Table);
  if (EFI_ERROR(Status)) {
    gBS->FreePages(Block, Pages);
    *Error = "the core table cannot be installed";
  }
  return Status;
}
