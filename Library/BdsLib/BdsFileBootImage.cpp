// Android boot images on a partition: the kernel goes where its header asks, the RAM disk anywhere, and the tree
// appended to the kernel becomes the firmware's device tree. A Boot#### option must name the partition's path.
#include "BdsFilePathInternal.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Guid/Fdt.h>
#include <Uefi/Guid/GlobalVariable.h>
#include <Uefi/Protocol/BlockIo.h>

#include <libfdt.h>

namespace {

// Fields of the image and of nodes are unaligned: copied out, never read through a pointer.
template <typename T> T ReadAt(IN CONST VOID *Base, IN UINTN Offset) {
  T Value;
  CopyMem(&Value, static_cast<CONST UINT8 *>(Base) + Offset, sizeof(Value));
  return Value;
}

// Where the image's parts lie in the partition copy, once the header has been found to fit it.
struct BOOT_IMAGE_LAYOUT {
  UINT64 KernelOffset;
  UINT64 KernelSize;
  UINT64 KernelAddress;
  UINT64 RamdiskOffset;
  UINT64 RamdiskSize;
  UINT64 TreeOffset; // inside the kernel
};

BOOLEAN FitsIn(IN UINT64 Offset, IN UINT64 Size, IN UINT64 Total) { return Offset <= Total && Size <= Total - Offset; }

// Every field comes from the disk: the parts must lie inside the copy, and the appended tree inside the kernel
// with a header libfdt accepts, before a single page is taken for them.
EFI_STATUS CheckBootImage(IN CONST UINT8 *Image, IN UINTN ImageSize, OUT BOOT_IMAGE_LAYOUT *Layout) {
  if (Image == nullptr || ImageSize < sizeof(ANDROID_BOOTIMG_HEADER) ||
      CompareMem(Image, ANDROID_BOOTIMG_MAGIC, sizeof(ANDROID_BOOTIMG_MAGIC)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  ANDROID_BOOTIMG_HEADER Header;
  CopyMem(&Header, Image, sizeof(Header));
  if (Header.KernelSize == 0) {
    return EFI_NOT_FOUND;
  }
  UINT64 PageSize = Header.PageSize;
  // The header has the first page to itself.
  if (PageSize < sizeof(ANDROID_BOOTIMG_HEADER) || (PageSize & (PageSize - 1)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Pages taken at the kernel's address start there; an address inside a page would leave the kernel's end out.
  if ((Header.KernelAddress & EFI_PAGE_MASK) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  Layout->KernelOffset = PageSize;
  Layout->KernelSize = Header.KernelSize;
  Layout->KernelAddress = Header.KernelAddress;
  Layout->RamdiskOffset = PageSize + ((Layout->KernelSize + PageSize - 1) & ~(PageSize - 1));
  Layout->RamdiskSize = Header.RamdiskSize;
  if (!FitsIn(Layout->KernelOffset, Layout->KernelSize, ImageSize) ||
      (Layout->RamdiskSize != 0 && !FitsIn(Layout->RamdiskOffset, Layout->RamdiskSize, ImageSize))) {
    return EFI_INVALID_PARAMETER;
  }
  CONST UINT8 *Kernel = Image + Layout->KernelOffset;
  if (Layout->KernelSize < ANDROID_KERNEL_DTB_SIZE_OFFSET + sizeof(UINT32)) {
    return EFI_INVALID_PARAMETER;
  }
  Layout->TreeOffset = static_cast<UINT64>(ReadAt<UINT32>(Kernel, ANDROID_KERNEL_DTB_ADDRESS_OFFSET)) +
                       ReadAt<UINT32>(Kernel, ANDROID_KERNEL_DTB_SIZE_OFFSET);
  if (!FitsIn(Layout->TreeOffset, sizeof(struct fdt_header), Layout->KernelSize)) {
    return EFI_INVALID_PARAMETER;
  }
  CONST VOID *Tree = Kernel + Layout->TreeOffset;
  if (fdt_check_header(Tree) != 0 || !FitsIn(Layout->TreeOffset, fdt_totalsize(Tree), Layout->KernelSize)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// The node before the range node names the partition; only a hard-drive node carries its size.
EFI_STATUS PartitionBlocks(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, OUT UINT64 *Blocks) {
  EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
  for (EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_RELATIVE_OFFSET_RANGE_DP) {
      if (Previous == nullptr || DevicePathType(Previous) != MEDIA_DEVICE_PATH ||
          DevicePathSubType(Previous) != MEDIA_HARDDRIVE_DP ||
          DevicePathNodeLength(Previous) < sizeof(HARDDRIVE_DEVICE_PATH)) {
        return EFI_INVALID_PARAMETER;
      }
      *Blocks = ReadAt<UINT64>(Previous, offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize));
      return EFI_SUCCESS;
    }
    Previous = Node;
  }
  return EFI_INVALID_PARAMETER;
}

// The size of the first device path in Path, at most Limit bytes long; 0 when no end node lies within them.
UINTN BoundedPathSize(IN CONST EFI_DEVICE_PATH_PROTOCOL *Path, IN UINTN Limit) {
  CONST UINT8 *Start = reinterpret_cast<CONST UINT8 *>(Path);
  UINTN Offset = 0;
  while (Limit - Offset >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    CONST EFI_DEVICE_PATH_PROTOCOL *Node = reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(Start + Offset);
    UINTN Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Limit - Offset) {
      return 0;
    }
    Offset += Length;
    if (DevicePathType(Node) == END_DEVICE_PATH_TYPE && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return Offset;
    }
  }
  return 0;
}

VOID FreeBytes(IN EFI_PHYSICAL_ADDRESS Address, IN UINT64 Size) {
  gBS->FreePages(Address, EFI_SIZE_TO_PAGES(static_cast<UINTN>(Size)));
}

EFI_STATUS ReadPartition(IN EFI_BLOCK_IO_PROTOCOL *BlockIo, IN UINT64 Blocks, OUT EFI_PHYSICAL_ADDRESS *BaseAddress,
                         OUT UINTN *FileSize OPTIONAL);

} // namespace

BOOLEAN BdsFileRangeSupported(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_HANDLE Handle,
                              IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return RemainingDevicePath != nullptr && !IsDevicePathEnd(RemainingDevicePath) &&
         DevicePathType(RemainingDevicePath) == MEDIA_DEVICE_PATH &&
         DevicePathSubType(RemainingDevicePath) == MEDIA_RELATIVE_OFFSET_RANGE_DP;
}

EFI_STATUS BdsFileRangeLoad(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_HANDLE Handle,
                            IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, IN EFI_ALLOCATE_TYPE Type,
                            IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize OPTIONAL) {
  if (DevicePath == nullptr || *DevicePath == nullptr || BaseAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Blocks = 0;
  EFI_STATUS Status = PartitionBlocks(*DevicePath, &Blocks);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BOOT_OPTION_ENTRY *Option = nullptr;
  Status = BdsFileFindBootOption(*DevicePath, &Option);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Only its existence matters.
  BdsFileFreeBootOption(Option);

  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  Status = gBS->OpenProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo), gImageHandle,
                             nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (!EFI_ERROR(Status) && (BlockIo == nullptr || BlockIo->Media == nullptr)) {
    gBS->CloseProtocol(Handle, &gEfiBlockIoProtocolGuid, gImageHandle, nullptr);
    Status = EFI_UNSUPPORTED;
  }
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "Can't open BlockIo protocol, Status:%r\n", Status));
    return Status;
  }
  Status = ReadPartition(BlockIo, Blocks, BaseAddress, FileSize);
  // Each open is an entry in the handle's open list; a load per boot attempt must not pile them up.
  gBS->CloseProtocol(Handle, &gEfiBlockIoProtocolGuid, gImageHandle, nullptr);
  return Status;
}

namespace {

EFI_STATUS ReadPartition(IN EFI_BLOCK_IO_PROTOCOL *BlockIo, IN UINT64 Blocks, OUT EFI_PHYSICAL_ADDRESS *BaseAddress,
                         OUT UINTN *FileSize OPTIONAL) {
  UINT32 BlockSize = BlockIo->Media->BlockSize;
  UINT32 MediaId = BlockIo->Media->MediaId;
  if (BlockSize == 0 || Blocks == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // A size the address space cannot hold is a buffer that cannot be had.
  if (Blocks > MAX_UINTN / BlockSize || Blocks * BlockSize > MAX_UINTN - EFI_PAGE_MASK) {
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN Size = static_cast<UINTN>(Blocks * BlockSize);
  EFI_PHYSICAL_ADDRESS Copy = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, EFI_SIZE_TO_PAGES(Size), &Copy))) {
    return EFI_BUFFER_TOO_SMALL;
  }
  VOID *Image = reinterpret_cast<VOID *>(static_cast<UINTN>(Copy));
  EFI_STATUS Status = BlockIo->ReadBlocks(BlockIo, MediaId, 0, Size, Image);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "Failed to read blocks: %r\n", Status));
  } else {
    Status = BdsFileBootImageLoad(Image, Size, BaseAddress, FileSize);
  }
  // The copy outlives a successful load (its header holds the RAM disk's address); a failed one keeps nothing.
  if (EFI_ERROR(Status)) {
    gBS->FreePages(Copy, EFI_SIZE_TO_PAGES(Size));
  }
  return Status;
}

} // namespace

EFI_STATUS BdsFileBootImageLoad(IN VOID *Image, IN UINTN ImageSize, OUT EFI_PHYSICAL_ADDRESS *BaseAddress,
                                OUT UINTN *FileSize OPTIONAL) {
  if (BaseAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Bytes = static_cast<UINT8 *>(Image);
  BOOT_IMAGE_LAYOUT Layout;
  EFI_STATUS Status = CheckBootImage(Bytes, ImageSize, &Layout);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EFI_PHYSICAL_ADDRESS Kernel = Layout.KernelAddress;
  Status = gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, EFI_SIZE_TO_PAGES(Layout.KernelSize), &Kernel);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyMem(reinterpret_cast<VOID *>(static_cast<UINTN>(Kernel)), Bytes + Layout.KernelOffset, Layout.KernelSize);

  EFI_PHYSICAL_ADDRESS Ramdisk = 0;
  UINT32 HeaderRamdisk = ReadAt<UINT32>(Bytes, offsetof(ANDROID_BOOTIMG_HEADER, RamdiskAddress));
  if (Layout.RamdiskSize != 0) {
    Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, EFI_SIZE_TO_PAGES(Layout.RamdiskSize), &Ramdisk);
    if (EFI_ERROR(Status)) {
      FreeBytes(Kernel, Layout.KernelSize);
      return Status;
    }
    CopyMem(reinterpret_cast<VOID *>(static_cast<UINTN>(Ramdisk)), Bytes + Layout.RamdiskOffset, Layout.RamdiskSize);
    UINT32 Placed = static_cast<UINT32>(Ramdisk);
    if (Placed != HeaderRamdisk) {
      CopyMem(Bytes + offsetof(ANDROID_BOOTIMG_HEADER, RamdiskAddress), &Placed, sizeof(Placed));
    }
  }

  Status = gBS->InstallConfigurationTable(&gFdtTableGuid,
                                          reinterpret_cast<VOID *>(static_cast<UINTN>(Kernel + Layout.TreeOffset)));
  if (EFI_ERROR(Status)) {
    if (Layout.RamdiskSize != 0) {
      FreeBytes(Ramdisk, Layout.RamdiskSize);
      CopyMem(Bytes + offsetof(ANDROID_BOOTIMG_HEADER, RamdiskAddress), &HeaderRamdisk, sizeof(HeaderRamdisk));
    }
    FreeBytes(Kernel, Layout.KernelSize);
    return Status;
  }
  *BaseAddress = Kernel;
  if (FileSize != nullptr) {
    *FileSize = static_cast<UINTN>(Layout.KernelSize);
  }
  return EFI_SUCCESS;
}

//
// Boot options.
//
EFI_STATUS BdsFileFindBootOption(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, OUT BOOT_OPTION_ENTRY **Option) {
  if (DevicePath == nullptr || Option == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN PathSize = GetDevicePathSize(DevicePath);
  for (UINT32 Index = 0; Index <= MAX_UINT16; Index++) {
    BOOT_OPTION_ENTRY *Entry = nullptr;
    EFI_STATUS Status = BdsFileReadBootOption(static_cast<UINT16>(Index), &Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINTN OptionPathSize = BoundedPathSize(Entry->FilePathList, Entry->FilePathListLength);
    if (PathSize != 0 && OptionPathSize == PathSize && CompareMem(Entry->FilePathList, DevicePath, PathSize) == 0) {
      *Option = Entry;
      return EFI_SUCCESS;
    }
    BdsFileFreeBootOption(Entry);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS BdsFileReadBootOption(IN UINT16 Index, OUT BOOT_OPTION_ENTRY **Option) {
  if (Option == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 Name[9];
  UnicodeSPrint(Name, sizeof(Name), u"Boot%04X", Index);
  UINTN Size = 0;
  VOID *Data = nullptr;
  EFI_STATUS Status = BdsFileReadVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Size, &Data);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Data == nullptr) {
    return EFI_BAD_BUFFER_SIZE;
  }
  BOOT_OPTION_ENTRY *Entry = nullptr;
  Status = BdsFileParseLoadOption(Data, Size, &Entry);
  if (EFI_ERROR(Status)) {
    FreePool(Data);
    return Status;
  }
  Entry->LoadOptionIndex = Index;
  *Option = Entry;
  return EFI_SUCCESS;
}

EFI_STATUS BdsFileParseLoadOption(IN VOID *Data, IN UINTN DataSize, IN OUT BOOT_OPTION_ENTRY **Option) {
  if (Data == nullptr || Option == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataSize < 12) {
    return EFI_BAD_BUFFER_SIZE;
  }
  CONST UINT8 *Bytes = static_cast<CONST UINT8 *>(Data);
  UINT32 Attributes = ReadAt<UINT32>(Bytes, offsetof(EFI_LOAD_OPTION, Attributes));
  UINT16 ListLength = ReadAt<UINT16>(Bytes, offsetof(EFI_LOAD_OPTION, FilePathListLength));
  // The description must end inside the variable, and the file path list after it.
  UINTN Offset = sizeof(EFI_LOAD_OPTION);
  for (;;) {
    if (DataSize - Offset < sizeof(CHAR16)) {
      return EFI_BAD_BUFFER_SIZE;
    }
    CHAR16 Character = ReadAt<CHAR16>(Bytes, Offset);
    Offset += sizeof(CHAR16);
    if (Character == 0) {
      break;
    }
  }
  UINTN ListOffset = Offset;
  if (DataSize - ListOffset < ListLength) {
    return EFI_BAD_BUFFER_SIZE;
  }
  BOOT_OPTION_ENTRY *Entry = *Option;
  if (Entry == nullptr) {
    Entry = static_cast<BOOT_OPTION_ENTRY *>(AllocateZeroPool(sizeof(BOOT_OPTION_ENTRY)));
    if (Entry == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  UINT8 *Base = static_cast<UINT8 *>(Data);
  Entry->LoadOption = Data;
  Entry->LoadOptionSize = DataSize;
  Entry->Attributes = Attributes;
  Entry->FilePathListLength = ListLength;
  Entry->Description = reinterpret_cast<CHAR16 *>(Base + sizeof(EFI_LOAD_OPTION));
  Entry->FilePathList = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Base + ListOffset);
  UINTN OptionalOffset = ListOffset + ListLength;
  if (OptionalOffset == DataSize) {
    Entry->OptionalData = nullptr;
    Entry->OptionalDataSize = 0;
  } else {
    Entry->OptionalData = Base + OptionalOffset;
    Entry->OptionalDataSize = DataSize - OptionalOffset;
  }
  *Option = Entry;
  return EFI_SUCCESS;
}

VOID BdsFileFreeBootOption(IN BOOT_OPTION_ENTRY *Option) {
  if (Option == nullptr) {
    return;
  }
  if (Option->LoadOption != nullptr) {
    FreePool(Option->LoadOption);
  }
  FreePool(Option);
}

EFI_STATUS BdsFileReadVariable(IN CONST CHAR16 *Name, IN EFI_GUID *VendorGuid, IN CONST VOID *DefaultValue OPTIONAL,
                               IN OUT UINTN *Size, OUT VOID **Data) {
  if (Name == nullptr || VendorGuid == nullptr || Size == nullptr || Data == nullptr || gRT == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 *VariableName = const_cast<CHAR16 *>(Name);
  UINTN Needed = 0;
  EFI_STATUS Status = gRT->GetVariable(VariableName, VendorGuid, nullptr, &Needed, nullptr);
  if (Status == EFI_NOT_FOUND) {
    if (DefaultValue == nullptr || *Size == 0) {
      return EFI_NOT_FOUND;
    }
    VOID *Copy = AllocateCopyPool(*Size, DefaultValue);
    if (Copy == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Status = gRT->SetVariable(VariableName, VendorGuid,
                              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                  EFI_VARIABLE_RUNTIME_ACCESS,
                              *Size, const_cast<VOID *>(DefaultValue));
    if (EFI_ERROR(Status)) {
      FreePool(Copy);
      return Status;
    }
    *Data = Copy;
    return EFI_SUCCESS;
  }
  if (Status == EFI_SUCCESS) {
    // A variable without data.
    *Size = 0;
    *Data = nullptr;
    return EFI_SUCCESS;
  }
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  VOID *Buffer = AllocatePool(Needed);
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Read = Needed;
  Status = gRT->GetVariable(VariableName, VendorGuid, nullptr, &Read, Buffer);
  if (EFI_ERROR(Status)) {
    FreePool(Buffer);
    return EFI_INVALID_PARAMETER;
  }
  *Size = Read;
  *Data = Buffer;
  return EFI_SUCCESS;
}
