// The hosted image loader. An image is a shared object that fw_add_efi_image built: it is checked in memory
// first (an ELF shared object for this machine, carrying the firmware image note that names its subsystem), then
// written to an anonymous memory file and opened with dlopen, so every load gets a fresh copy with its own
// globals even when the same file is loaded twice.
#include "HostedInternal.h"

#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/LoadedImage.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

#if defined(__x86_64__)
constexpr UINT16 HOSTED_ELF_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr UINT16 HOSTED_ELF_MACHINE = EM_AARCH64;
#else
#error "the hosted board runs on x86-64 or AArch64 Linux"
#endif

// Bytes [Offset, Offset + Length) lie inside a buffer of Size bytes.
BOOLEAN InBuffer(UINT64 Offset, UINT64 Length, UINTN Size) { return Offset <= Size && Length <= Size - Offset; }

// Finds the firmware image note in the PT_NOTE segments of an ELF file held in memory. EFI_UNSUPPORTED when
// the file is no shared object of ours, EFI_LOAD_ERROR when it claims to be one but is damaged.
EFI_STATUS InspectElf(const UINT8 *File, UINTN Size, UINT16 *Subsystem) {
  Elf64_Ehdr Header;
  if (Size < sizeof(Header)) {
    return EFI_UNSUPPORTED;
  }
  std::memcpy(&Header, File, sizeof(Header));
  if (std::memcmp(Header.e_ident, ELFMAG, SELFMAG) != 0 || Header.e_ident[EI_CLASS] != ELFCLASS64 ||
      Header.e_ident[EI_DATA] != ELFDATA2LSB || Header.e_ident[EI_VERSION] != EV_CURRENT || Header.e_type != ET_DYN ||
      Header.e_machine != HOSTED_ELF_MACHINE) {
    return EFI_UNSUPPORTED;
  }
  if (Header.e_phentsize != sizeof(Elf64_Phdr) || Header.e_phnum == 0 ||
      !InBuffer(Header.e_phoff, static_cast<UINT64>(Header.e_phnum) * sizeof(Elf64_Phdr), Size)) {
    return EFI_LOAD_ERROR;
  }
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Header.e_phnum; Index++) {
    Elf64_Phdr Segment;
    std::memcpy(&Segment, File + Header.e_phoff + Index * sizeof(Segment), sizeof(Segment));
    if ((Segment.p_type == PT_LOAD || Segment.p_type == PT_NOTE) &&
        !InBuffer(Segment.p_offset, Segment.p_filesz, Size)) {
      return EFI_LOAD_ERROR;
    }
    if (Segment.p_type != PT_NOTE) {
      continue;
    }
    UINT64 Align = Segment.p_align == 8 ? 8 : 4;
    UINT64 Offset = 0;
    while (Segment.p_filesz - Offset >= 3 * sizeof(UINT32)) {
      UINT32 Fields[3];
      std::memcpy(Fields, File + Segment.p_offset + Offset, sizeof(Fields));
      UINT64 NameSize = Fields[0];
      UINT64 DescriptorSize = Fields[1];
      UINT64 NameOffset = Offset + sizeof(Fields);
      UINT64 DescriptorOffset = NameOffset + ((NameSize + Align - 1) & ~(Align - 1));
      UINT64 Next = DescriptorOffset + ((DescriptorSize + Align - 1) & ~(Align - 1));
      if (Next > Segment.p_filesz || Next <= Offset) {
        break;
      }
      const UINT8 *Name = File + Segment.p_offset + NameOffset;
      if (Fields[2] == HOSTED_IMAGE_NOTE_TYPE && NameSize == sizeof(HOSTED_IMAGE_NOTE_NAME) &&
          std::memcmp(Name, HOSTED_IMAGE_NOTE_NAME, sizeof(HOSTED_IMAGE_NOTE_NAME)) == 0 &&
          DescriptorSize >= sizeof(HOSTED_IMAGE_NOTE_DESCRIPTOR)) {
        HOSTED_IMAGE_NOTE_DESCRIPTOR Descriptor;
        std::memcpy(&Descriptor, File + Segment.p_offset + DescriptorOffset, sizeof(Descriptor));
        *Subsystem = static_cast<UINT16>(Descriptor.Subsystem);
        Found = TRUE;
      }
      Offset = Next;
    }
  }
  return Found ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

struct IMAGE_RANGE_SEARCH {
  const link_map *Map;
  UINTN Base;
  UINTN Size;
};

int FindImageRange(dl_phdr_info *Info, size_t, void *Context) {
  IMAGE_RANGE_SEARCH *Search = static_cast<IMAGE_RANGE_SEARCH *>(Context);
  if (Info->dlpi_addr != Search->Map->l_addr || Info->dlpi_name == nullptr || Search->Map->l_name == nullptr ||
      std::strcmp(Info->dlpi_name, Search->Map->l_name) != 0) {
    return 0;
  }
  UINTN Low = MAX_UINTN;
  UINTN High = 0;
  for (UINTN Index = 0; Index < Info->dlpi_phnum; Index++) {
    const ElfW(Phdr) &Segment = Info->dlpi_phdr[Index];
    if (Segment.p_type == PT_LOAD) {
      Low = std::min<UINTN>(Low, Segment.p_vaddr);
      High = std::max<UINTN>(High, Segment.p_vaddr + Segment.p_memsz);
    }
  }
  if (Low >= High) {
    return 0;
  }
  UINTN Page = static_cast<UINTN>(sysconf(_SC_PAGESIZE));
  UINTN Base = (Info->dlpi_addr + Low) & ~(Page - 1);
  Search->Base = Base;
  Search->Size = ((Info->dlpi_addr + High + Page - 1) & ~(Page - 1)) - Base;
  return 1;
}

// dlopen hands back an object it already has when the name matches the one it was opened with, and descriptor
// numbers repeat. So each load names its memory file by a path of its own: /proc/self, then one step per bit of
// a load counter that always leads back to /proc/self ("/fd/.." for a one, "/." for a zero), then fd/N.
std::string UniqueFdPath(int Fd) {
  static UINT64 Loads = 0;
  std::string Path = "/proc/self";
  for (UINT64 Bits = ++Loads; Bits != 0; Bits >>= 1) {
    Path += (Bits & 1) != 0 ? "/fd/.." : "/.";
  }
  return Path + "/fd/" + std::to_string(Fd);
}

// The board's jump context inside the core's CORE_JUMP_BUFFER.
struct HOSTED_JUMP {
  jmp_buf Context;
  EFI_STATUS Status;
};
static_assert(sizeof(HOSTED_JUMP) <= sizeof(CORE_JUMP_BUFFER) && alignof(HOSTED_JUMP) <= alignof(CORE_JUMP_BUFFER));

} // namespace

EFI_STATUS HostedImageLoad(IN CONST VOID *Buffer, IN UINTN Size, OUT CORE_IMAGE_FORMAT *Format) {
  if (Buffer == nullptr || Format == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT16 Subsystem = 0;
  EFI_STATUS Status = InspectElf(static_cast<const UINT8 *>(Buffer), Size, &Subsystem);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  int Fd = memfd_create("fw-image", MFD_CLOEXEC);
  if (Fd < 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Buffer);
  UINTN Left = Size;
  while (Left > 0) {
    ssize_t Count = write(Fd, Bytes, Left);
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count <= 0) {
      close(Fd);
      return EFI_OUT_OF_RESOURCES;
    }
    Bytes += Count;
    Left -= static_cast<UINTN>(Count);
  }
  std::string Path = UniqueFdPath(Fd);
  void *Handle = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  close(Fd);
  if (Handle == nullptr) {
    const char *Error = dlerror();
    std::string Line = std::string("hosted board: image refused by the dynamic loader: ") + (Error ? Error : "?");
    HostedBoardLog(Line.c_str());
    return EFI_LOAD_ERROR;
  }
  void *Entry = dlsym(Handle, "_ModuleEntryPoint");
  link_map *Map = nullptr;
  IMAGE_RANGE_SEARCH Search = {};
  if (Entry != nullptr && dlinfo(Handle, RTLD_DI_LINKMAP, &Map) == 0 && Map != nullptr) {
    Search.Map = Map;
    dl_iterate_phdr(FindImageRange, &Search);
  }
  if (Entry == nullptr || Search.Size == 0) {
    dlclose(Handle);
    return EFI_UNSUPPORTED;
  }
  Format->ImageBase = reinterpret_cast<VOID *>(Search.Base);
  Format->ImageSize = Search.Size;
  Format->Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Entry);
  Format->Subsystem = Subsystem;
  Format->BoardContext = Handle;
  return EFI_SUCCESS;
}

VOID HostedImageUnload(IN CORE_IMAGE_FORMAT *Format) {
  if (Format != nullptr && Format->BoardContext != nullptr) {
    dlclose(Format->BoardContext);
    Format->BoardContext = nullptr;
  }
}

EFI_STATUS HostedImageRun(IN CORE_JUMP_BUFFER *Jump, IN EFI_IMAGE_ENTRY_POINT Entry, IN EFI_HANDLE ImageHandle,
                          IN EFI_SYSTEM_TABLE *SystemTable) {
  HOSTED_JUMP *Context = reinterpret_cast<HOSTED_JUMP *>(Jump);
  if (setjmp(Context->Context) != 0) {
    return Context->Status;
  }
  return Entry(ImageHandle, SystemTable);
}

[[noreturn]] VOID HostedImageExit(IN CORE_JUMP_BUFFER *Jump, IN EFI_STATUS Status) {
  HOSTED_JUMP *Context = reinterpret_cast<HOSTED_JUMP *>(Jump);
  Context->Status = Status;
  longjmp(Context->Context, 1);
}

EFI_STATUS HostedLoadImageFile(const std::string &Path, EFI_HANDLE *ImageHandle) {
  if (ImageHandle == nullptr || gBS == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::ifstream Stream(Path, std::ios::binary | std::ios::ate);
  if (!Stream) {
    return EFI_NOT_FOUND;
  }
  std::streamoff Length = Stream.tellg();
  if (Length < 0) {
    return EFI_DEVICE_ERROR;
  }
  std::vector<char> Bytes(static_cast<size_t>(Length));
  Stream.seekg(0);
  if (!Stream.read(Bytes.data(), Length)) {
    return EFI_DEVICE_ERROR;
  }
  std::u16string Name = HostedUtf8ToUcs2(Path);
  EFI_DEVICE_PATH_PROTOCOL *FilePath = FileDevicePath(nullptr, Name.c_str());
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, FilePath, Bytes.data(), Bytes.size(), ImageHandle);
  if (FilePath != nullptr) {
    gBS->FreePool(FilePath);
  }
  return Status;
}

EFI_STATUS HostedRunImageFile(const std::string &Path, const std::u16string &Options, EFI_STATUS *StartStatus,
                              std::u16string *ExitData) {
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = HostedLoadImageFile(Path, &Image);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The options live here, in host memory, until the image has run: they belong to whoever loaded it.
  std::u16string Text = Options;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) {
    gBS->UnloadImage(Image);
    return Status;
  }
  if (!Options.empty()) {
    Loaded->LoadOptions = Text.data();
    Loaded->LoadOptionsSize = static_cast<UINT32>((Text.size() + 1) * sizeof(CHAR16));
  }
  UINTN DataSize = 0;
  CHAR16 *Data = nullptr;
  EFI_STATUS Result = gBS->StartImage(Image, &DataSize, &Data);
  if (StartStatus != nullptr) {
    *StartStatus = Result;
  }
  if (ExitData != nullptr) {
    ExitData->clear();
  }
  if (Data != nullptr) {
    if (ExitData != nullptr) {
      UINTN Characters = DataSize / sizeof(CHAR16);
      for (UINTN Index = 0; Index < Characters && Data[Index] != 0; Index++) {
        ExitData->push_back(Data[Index]);
      }
    }
    gBS->FreePool(Data);
  }
  // A driver that stays must not keep pointing at options that go away with this frame.
  EFI_LOADED_IMAGE_PROTOCOL *Still = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Still)))) {
    Still->LoadOptions = nullptr;
    Still->LoadOptionsSize = 0;
  }
  return EFI_SUCCESS;
}
