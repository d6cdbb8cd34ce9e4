// PE32+ loading. Every header field the loader uses is copied out of the file and checked against the file size
// or the image size before anything is read through it, so a damaged file is refused rather than read past its
// end. Arithmetic is done in 64 bits on 32-bit fields, so no sum can wrap.
#include "CorePeLoader.h"

#include "CoreInternal.h"

#include <Library/BaseMemoryLib.h>
#include <Uefi/Pe.h>

namespace {

#if defined(__aarch64__)
// Code written through the data cache reaches instruction fetch only after a clean to the point of unification
// and an instruction cache invalidate, line by line at the smallest line sizes CTR_EL0 gives.
VOID ArchCacheSync(IN VOID *Base, IN UINTN Length) {
  UINT64 CacheType;
  __asm__ volatile("mrs %0, ctr_el0" : "=r"(CacheType));
  UINTN DataLine = UINTN{4} << ((CacheType >> 16) & 0xF);
  UINTN InstructionLine = UINTN{4} << (CacheType & 0xF);
  UINTN Start = reinterpret_cast<UINTN>(Base);
  UINTN End = Start + Length;
  for (UINTN Line = Start & ~(DataLine - 1); Line < End; Line += DataLine) {
    __asm__ volatile("dc cvau, %0" : : "r"(Line) : "memory");
  }
  __asm__ volatile("dsb ish" : : : "memory");
  for (UINTN Line = Start & ~(InstructionLine - 1); Line < End; Line += InstructionLine) {
    __asm__ volatile("ic ivau, %0" : : "r"(Line) : "memory");
  }
  __asm__ volatile("dsb ish\n\tisb" : : : "memory");
}
CORE_PE_CACHE_SYNC mCacheSync = ArchCacheSync;
#else
CORE_PE_CACHE_SYNC mCacheSync = nullptr;
#endif

// Largest section alignment we place; AArch64 images use 4 KiB or 64 KiB.
constexpr UINT32 MAX_SECTION_ALIGNMENT = 0x10000;
// No image of ours comes near this; it keeps a forged SizeOfImage from asking for all of RAM.
constexpr UINT64 MAX_IMAGE_SIZE = 0x40000000;

constexpr UINTN OPTIONAL_HEADER_FIXED_SIZE = OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);

// Whether [Offset, Offset + Length) lies inside [0, Limit).
constexpr BOOLEAN InRange(UINT64 Offset, UINT64 Length, UINT64 Limit) {
  return Offset <= Limit && Length <= Limit - Offset;
}

constexpr BOOLEAN IsPowerOfTwo(UINT32 Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

template <typename T> T ReadAt(CONST UINT8 *Base, UINT64 Offset) {
  T Value;
  CopyMem(&Value, Base + Offset, sizeof(T));
  return Value;
}

EFI_MEMORY_TYPE CodeType(UINT16 Subsystem) {
  switch (Subsystem) {
  case EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION:
    return EfiLoaderCode;
  case EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
    return EfiRuntimeServicesCode;
  default:
    return EfiBootServicesCode;
  }
}

// What the checks of the headers found, for the placing steps.
typedef struct {
  EFI_IMAGE_OPTIONAL_HEADER64 Optional; // the fields past SizeOfOptionalHeader read as zero
  UINT64 SectionTable;                  // file offset
  UINT16 NumberOfSections;
  BOOLEAN RelocationsStripped;
} PE_HEADERS;

EFI_STATUS CheckHeaders(CONST UINT8 *File, UINTN Size, PE_HEADERS *Headers) {
  if (Size < sizeof(EFI_IMAGE_DOS_HEADER)) {
    return EFI_LOAD_ERROR;
  }
  EFI_IMAGE_DOS_HEADER Dos = ReadAt<EFI_IMAGE_DOS_HEADER>(File, 0);
  if (Dos.e_magic != EFI_IMAGE_DOS_SIGNATURE) {
    return EFI_LOAD_ERROR;
  }
  UINT64 NtOffset = Dos.e_lfanew;
  UINT64 FileHeaderOffset = NtOffset + sizeof(UINT32);
  UINT64 OptionalOffset = FileHeaderOffset + sizeof(EFI_IMAGE_FILE_HEADER);
  if (!InRange(NtOffset, sizeof(UINT32) + sizeof(EFI_IMAGE_FILE_HEADER) + sizeof(UINT16), Size) ||
      ReadAt<UINT32>(File, NtOffset) != EFI_IMAGE_NT_SIGNATURE) {
    return EFI_LOAD_ERROR;
  }
  EFI_IMAGE_FILE_HEADER FileHeader = ReadAt<EFI_IMAGE_FILE_HEADER>(File, FileHeaderOffset);
  if (FileHeader.Machine != EFI_IMAGE_MACHINE_AARCH64) {
    return EFI_UNSUPPORTED;
  }
  UINT16 Magic = ReadAt<UINT16>(File, OptionalOffset);
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    return EFI_UNSUPPORTED;
  }
  if (Magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC || FileHeader.SizeOfOptionalHeader < OPTIONAL_HEADER_FIXED_SIZE ||
      !InRange(OptionalOffset, FileHeader.SizeOfOptionalHeader, Size)) {
    return EFI_LOAD_ERROR;
  }
  EFI_IMAGE_OPTIONAL_HEADER64 &Optional = Headers->Optional;
  ZeroMem(&Optional, sizeof(Optional));
  UINTN OptionalBytes = FileHeader.SizeOfOptionalHeader < sizeof(Optional) ? FileHeader.SizeOfOptionalHeader
                                                                           : sizeof(Optional);
  CopyMem(&Optional, File + OptionalOffset, OptionalBytes);
  if (Optional.NumberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES ||
      FileHeader.SizeOfOptionalHeader <
          OPTIONAL_HEADER_FIXED_SIZE + UINT64{Optional.NumberOfRvaAndSizes} * sizeof(EFI_IMAGE_DATA_DIRECTORY)) {
    return EFI_LOAD_ERROR;
  }
  // Directories the header does not declare are absent, whatever bytes follow.
  for (UINT32 Index = Optional.NumberOfRvaAndSizes; Index < EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES; Index++) {
    Optional.DataDirectory[Index] = {};
  }
  if (Optional.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION &&
      Optional.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER &&
      Optional.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) {
    return EFI_UNSUPPORTED;
  }
  if (!IsPowerOfTwo(Optional.SectionAlignment) || Optional.SectionAlignment > MAX_SECTION_ALIGNMENT ||
      Optional.SizeOfImage == 0 || Optional.SizeOfImage > MAX_IMAGE_SIZE ||
      Optional.SizeOfHeaders > Optional.SizeOfImage || Optional.SizeOfHeaders > Size) {
    return EFI_LOAD_ERROR;
  }
  UINT64 SectionTable = OptionalOffset + FileHeader.SizeOfOptionalHeader;
  UINT64 SectionBytes = UINT64{FileHeader.NumberOfSections} * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (!InRange(SectionTable, SectionBytes, Optional.SizeOfHeaders)) {
    return EFI_LOAD_ERROR;
  }
  if (Optional.AddressOfEntryPoint < Optional.SizeOfHeaders || Optional.AddressOfEntryPoint >= Optional.SizeOfImage) {
    return EFI_LOAD_ERROR;
  }
  Headers->SectionTable = SectionTable;
  Headers->NumberOfSections = FileHeader.NumberOfSections;
  Headers->RelocationsStripped = (FileHeader.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0;
  return EFI_SUCCESS;
}

// Sections must follow the headers in ascending, non-overlapping order and keep their bytes inside the file and
// their extent inside the image.
EFI_STATUS CheckSections(CONST UINT8 *File, UINTN Size, CONST PE_HEADERS *Headers) {
  UINT64 NextFree = Headers->Optional.SizeOfHeaders;
  for (UINT16 Index = 0; Index < Headers->NumberOfSections; Index++) {
    EFI_IMAGE_SECTION_HEADER Section =
        ReadAt<EFI_IMAGE_SECTION_HEADER>(File, Headers->SectionTable + UINT64{Index} * sizeof(Section));
    UINT64 Extent = Section.Misc.VirtualSize != 0 ? Section.Misc.VirtualSize : Section.SizeOfRawData;
    if (Section.VirtualAddress < NextFree || !InRange(Section.VirtualAddress, Extent, Headers->Optional.SizeOfImage)) {
      return EFI_LOAD_ERROR;
    }
    UINT64 Copied = Section.SizeOfRawData < Extent ? Section.SizeOfRawData : Extent;
    if (Copied != 0 && !InRange(Section.PointerToRawData, Copied, Size)) {
      return EFI_LOAD_ERROR;
    }
    NextFree = UINT64{Section.VirtualAddress} + Extent;
  }
  return EFI_SUCCESS;
}

VOID PlaceSections(CONST UINT8 *File, CONST PE_HEADERS *Headers, UINT8 *Image) {
  CopyMem(Image, File, Headers->Optional.SizeOfHeaders);
  for (UINT16 Index = 0; Index < Headers->NumberOfSections; Index++) {
    EFI_IMAGE_SECTION_HEADER Section =
        ReadAt<EFI_IMAGE_SECTION_HEADER>(File, Headers->SectionTable + UINT64{Index} * sizeof(Section));
    UINT64 Extent = Section.Misc.VirtualSize != 0 ? Section.Misc.VirtualSize : Section.SizeOfRawData;
    UINT64 Copied = Section.SizeOfRawData < Extent ? Section.SizeOfRawData : Extent;
    // The rest of the section (its uninitialised tail) stays as the zeroed pages left it.
    CopyMem(Image + Section.VirtualAddress, File + Section.PointerToRawData, static_cast<UINTN>(Copied));
  }
}

// Applies the base relocations of the placed image for a move by Delta. Every block and every slot must lie in
// the image; any entry type other than padding and DIR64 is refused, since AArch64 images use no other.
EFI_STATUS Relocate(UINT8 *Image, CONST EFI_IMAGE_OPTIONAL_HEADER64 *Optional, UINT64 Delta) {
  EFI_IMAGE_DATA_DIRECTORY Directory = Optional->DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  if (Directory.Size == 0) {
    return EFI_SUCCESS;
  }
  if (Directory.VirtualAddress < Optional->SizeOfHeaders ||
      !InRange(Directory.VirtualAddress, Directory.Size, Optional->SizeOfImage)) {
    return EFI_LOAD_ERROR;
  }
  UINT64 Offset = Directory.VirtualAddress;
  UINT64 End = Offset + Directory.Size;
  while (Offset < End) {
    if (End - Offset < sizeof(EFI_IMAGE_BASE_RELOCATION)) {
      return EFI_LOAD_ERROR;
    }
    EFI_IMAGE_BASE_RELOCATION Block = ReadAt<EFI_IMAGE_BASE_RELOCATION>(Image, Offset);
    if (Block.SizeOfBlock < sizeof(Block) || Block.SizeOfBlock > End - Offset || (Block.SizeOfBlock & 1) != 0 ||
        Block.VirtualAddress >= Optional->SizeOfImage) {
      return EFI_LOAD_ERROR;
    }
    UINT64 Entries = (Block.SizeOfBlock - sizeof(Block)) / sizeof(UINT16);
    for (UINT64 Index = 0; Index < Entries; Index++) {
      UINT16 Entry = ReadAt<UINT16>(Image, Offset + sizeof(Block) + Index * sizeof(UINT16));
      UINT16 Type = EFI_IMAGE_REL_TYPE(Entry);
      if (Type == IMAGE_REL_BASED_ABSOLUTE) {
        continue;
      }
      if (Type != IMAGE_REL_BASED_DIR64) {
        return EFI_LOAD_ERROR;
      }
      UINT64 Target = UINT64{Block.VirtualAddress} + EFI_IMAGE_REL_OFFSET(Entry);
      if (!InRange(Target, sizeof(UINT64), Optional->SizeOfImage)) {
        return EFI_LOAD_ERROR;
      }
      UINT64 Value = ReadAt<UINT64>(Image, Target) + Delta;
      CopyMem(Image + Target, &Value, sizeof(Value));
    }
    Offset += Block.SizeOfBlock;
  }
  return EFI_SUCCESS;
}

// Pages for the image at its section alignment. An image without relocations can only run where it was linked.
EFI_STATUS AllocateImage(CONST PE_HEADERS *Headers, EFI_PHYSICAL_ADDRESS *Base) {
  CONST EFI_IMAGE_OPTIONAL_HEADER64 &Optional = Headers->Optional;
  EFI_MEMORY_TYPE Type = CodeType(Optional.Subsystem);
  UINTN Pages = EFI_SIZE_TO_PAGES(Optional.SizeOfImage);
  if (Headers->RelocationsStripped) {
    if ((Optional.ImageBase & EFI_PAGE_MASK) != 0) {
      return EFI_LOAD_ERROR;
    }
    *Base = Optional.ImageBase;
    return CoreAllocatePages(AllocateAddress, Type, Pages, Base) == EFI_SUCCESS ? EFI_SUCCESS : EFI_LOAD_ERROR;
  }
  UINTN Slack = Optional.SectionAlignment > EFI_PAGE_SIZE ? EFI_SIZE_TO_PAGES(Optional.SectionAlignment) - 1 : 0;
  EFI_PHYSICAL_ADDRESS Start = 0;
  EFI_STATUS Status = CoreAllocatePages(AllocateAnyPages, Type, Pages + Slack, &Start);
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_PHYSICAL_ADDRESS Aligned = ALIGN_VALUE(Start, Optional.SectionAlignment > EFI_PAGE_SIZE
                                                        ? Optional.SectionAlignment
                                                        : EFI_PAGE_SIZE);
  UINTN Head = EFI_SIZE_TO_PAGES(Aligned - Start);
  if (Head != 0) {
    CoreFreePages(Start, Head);
  }
  if (Slack > Head) {
    CoreFreePages(Aligned + EFI_PAGES_TO_SIZE(Pages), Slack - Head);
  }
  *Base = Aligned;
  return EFI_SUCCESS;
}

} // namespace

VOID CorePeLoaderSetCacheSync(IN CORE_PE_CACHE_SYNC Sync) { mCacheSync = Sync; }

EFI_STATUS CorePeLoaderLoad(IN CONST VOID *Buffer, IN UINTN Size, OUT CORE_IMAGE_FORMAT *Format) {
  if (Buffer == nullptr || Format == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CONST UINT8 *File = static_cast<CONST UINT8 *>(Buffer);
  PE_HEADERS Headers;
  EFI_STATUS Status = CheckHeaders(File, Size, &Headers);
  if (!EFI_ERROR(Status)) {
    Status = CheckSections(File, Size, &Headers);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_PHYSICAL_ADDRESS Base = 0;
  Status = AllocateImage(&Headers, &Base);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Pages = EFI_SIZE_TO_PAGES(Headers.Optional.SizeOfImage);
  UINT8 *Image = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Base));
  ZeroMem(Image, EFI_PAGES_TO_SIZE(Pages));
  PlaceSections(File, &Headers, Image);
  Status = Relocate(Image, &Headers.Optional, Base - Headers.Optional.ImageBase);
  if (EFI_ERROR(Status)) {
    CoreFreePages(Base, Pages);
    return Status;
  }
  if (mCacheSync != nullptr) {
    mCacheSync(Image, Headers.Optional.SizeOfImage);
  }
  Format->ImageBase = Image;
  Format->ImageSize = Headers.Optional.SizeOfImage;
  Format->Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Image + Headers.Optional.AddressOfEntryPoint);
  Format->Subsystem = Headers.Optional.Subsystem;
  Format->BoardContext = nullptr;
  return EFI_SUCCESS;
}

VOID CorePeLoaderUnload(IN CORE_IMAGE_FORMAT *Format) {
  if (Format == nullptr || Format->ImageBase == nullptr) {
    return;
  }
  CoreFreePages(reinterpret_cast<UINTN>(Format->ImageBase), EFI_SIZE_TO_PAGES(Format->ImageSize));
  Format->ImageBase = nullptr;
  Format->ImageSize = 0;
  Format->Entry = nullptr;
}
