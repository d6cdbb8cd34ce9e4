// Image services: the image records behind the image handles, loading from a buffer or a device path, starting
// with an exit path that unwinds from any depth, and unloading with everything an image left behind.
//
// Every loaded image has a record on mImages (oldest first) and a handle carrying its loaded image protocol and
// its loaded image device path protocol. The firmware's own image has a record too (mFirmware, static, not on the
// list): it cannot be started, exited or unloaded, but it is a valid parent and the owner of everything the
// platform does itself. Its handle outlives CoreImageShutdown, because the modules that go down after the images
// still act as the firmware; the handle database removes its protocols last.
//
// An image is "running" while its entry is on the stack; mRunning is the innermost one, and each running image
// remembers the one it interrupted, so nested StartImage calls unwind in order.
#include "CoreInternal.h"

#include <Uefi/Protocol/ShellParameters.h>

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Uefi/Guid/FileInfo.h>
#include <Uefi/Pe.h>
#include <Uefi/Protocol/LoadFile2.h>
#include <Uefi/Protocol/LoadedImage.h>
#include <Uefi/Protocol/SimpleFileSystem.h>

// Where the linker put the firmware program; absent (zero) when a board's link does not define them.
extern "C" char __executable_start[] __attribute__((weak, visibility("hidden")));
extern "C" char _end[] __attribute__((weak, visibility("hidden")));

namespace {

constexpr UINT32 CORE_IMAGE_SIGNATURE = SIGNATURE_32('I', 'M', 'G', 'R');

struct CORE_IMAGE {
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_HANDLE Handle;
  EFI_LOADED_IMAGE_PROTOCOL Info;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath; // the loaded image device path (the whole path given), or NULL
  CORE_IMAGE_FORMAT Format;
  BOOLEAN Started;
  BOOLEAN Running;    // its entry is on the stack, possibly below a nested image
  BOOLEAN Unloading;  // its Unload function is being called
  CORE_IMAGE *Caller; // the image that was innermost when this one started
  CORE_JUMP_BUFFER Jump;
  UINTN ExitDataSize;
  CHAR16 *ExitData; // what Exit handed over, firmware-owned pool until StartImage passes it on
};

LIST_ENTRY mImages; // all zero until CoreImageInit
CORE_IMAGE mFirmware;
CORE_IMAGE *mRunning;

// The firmware image's file path: a media vendor node naming the platform, then the end.
#define CORE_PLATFORM_IMAGE_GUID                                                                                       \
  {                                                                                                                    \
    0x6c1f3a52, 0x0b7e, 0x4d8e, { 0x9a, 0x41, 0x2f, 0x53, 0x6e, 0x11, 0xc4, 0x87 }                                     \
  }

#pragma pack(push, 1)
struct CORE_PLATFORM_IMAGE_PATH {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(CORE_PLATFORM_IMAGE_PATH) == 24);

CORE_PLATFORM_IMAGE_PATH mPlatformImagePath = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, CORE_PLATFORM_IMAGE_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}},
};

BOOLEAN ImagesReady() { return mImages.ForwardLink != nullptr; }

// A loaded image (never the firmware's) by handle; the handle is only compared, never followed.
CORE_IMAGE *FindLoadedImage(EFI_HANDLE Handle) {
  if (Handle == nullptr || !ImagesReady()) {
    return nullptr;
  }
  LIST_ENTRY *Entry;
  BASE_LIST_FOR_EACH(Entry, &mImages) {
    CORE_IMAGE *Image = BASE_CR(Entry, CORE_IMAGE, Link);
    if (Image->Handle == Handle) {
      return Image;
    }
  }
  return nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *CopyPath(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = GetDevicePathSize(Path);
  if (Size == 0) {
    return nullptr;
  }
  VOID *Copy = CoreAllocateInternal(Size);
  if (Copy != nullptr) {
    CopyMem(Copy, Path, Size);
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
}

// The file name that the file path nodes of Path spell, joined with backslashes. EFI_NOT_FOUND when Path holds
// anything but file path nodes (no file system could resolve it).
EFI_STATUS FileNameFromPath(CONST EFI_DEVICE_PATH_PROTOCOL *Path, CHAR16 **Name) {
  UINTN Characters = 0;
  CONST EFI_DEVICE_PATH_PROTOCOL *Node;
  for (Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (DevicePathType(Node) != MEDIA_DEVICE_PATH || DevicePathSubType(Node) != MEDIA_FILEPATH_DP ||
        DevicePathNodeLength(Node) < SIZE_OF_FILEPATH_DEVICE_PATH) {
      return EFI_NOT_FOUND;
    }
    Characters += (DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16) + 1;
  }
  if (Characters == 0) {
    return EFI_NOT_FOUND;
  }
  CHAR16 *Text = static_cast<CHAR16 *>(CoreAllocateInternal((Characters + 1) * sizeof(CHAR16)));
  if (Text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Length = 0;
  for (Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    // Node data is unaligned: copy it character by character.
    CONST UINT8 *Data = reinterpret_cast<CONST UINT8 *>(Node) + SIZE_OF_FILEPATH_DEVICE_PATH;
    UINTN Count = (DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
    BOOLEAN First = TRUE;
    for (UINTN Index = 0; Index < Count; Index++) {
      CHAR16 Char;
      CopyMem(&Char, Data + Index * sizeof(CHAR16), sizeof(Char));
      if (Char == 0) {
        break;
      }
      if (First && Length > 0 && Char != u'\\' && Text[Length - 1] != u'\\') {
        Text[Length++] = u'\\';
      }
      First = FALSE;
      Text[Length++] = Char;
    }
  }
  Text[Length] = 0;
  *Name = Text;
  return EFI_SUCCESS;
}

EFI_STATUS ReadFromFileSystem(EFI_HANDLE Device, CONST EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID **Buffer, UINTN *Size) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  EFI_STATUS Status = CoreHandleProtocol(Device, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Volume));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR16 *Name = nullptr;
  Status = FileNameFromPath(FilePath, &Name);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_FILE_INFO *Info = nullptr;
  VOID *Data = nullptr;
  UINTN InfoSize = 0;
  Status = Volume->OpenVolume(Volume, &Root);
  if (!EFI_ERROR(Status)) {
    Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  }
  if (!EFI_ERROR(Status)) {
    Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, nullptr);
    if (Status == EFI_BUFFER_TOO_SMALL && InfoSize >= SIZE_OF_EFI_FILE_INFO) {
      Info = static_cast<EFI_FILE_INFO *>(CoreAllocateInternal(InfoSize));
      Status = Info == nullptr ? EFI_OUT_OF_RESOURCES : File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info);
    } else if (!EFI_ERROR(Status)) {
      Status = EFI_DEVICE_ERROR;
    }
  }
  if (!EFI_ERROR(Status) && (Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
    Status = EFI_NOT_FOUND;
  }
  UINTN FileSize = 0;
  if (!EFI_ERROR(Status)) {
    FileSize = Info->FileSize;
    Data = CoreAllocateInternal(FileSize == 0 ? 1 : FileSize);
    Status = Data == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    UINTN ReadSize = FileSize;
    Status = File->Read(File, &ReadSize, Data);
    if (EFI_ERROR(Status) || ReadSize != FileSize) {
      Status = EFI_DEVICE_ERROR;
    }
  }
  if (File != nullptr) {
    File->Close(File);
  }
  if (Root != nullptr) {
    Root->Close(Root);
  }
  if (Info != nullptr) {
    CoreFreeInternal(Info);
  }
  CoreFreeInternal(Name);
  if (EFI_ERROR(Status)) {
    if (Data != nullptr) {
      CoreFreeInternal(Data);
    }
    return Status;
  }
  *Buffer = Data;
  *Size = FileSize;
  return EFI_SUCCESS;
}

EFI_STATUS ReadFromLoadFile(EFI_GUID *Protocol, EFI_HANDLE Device, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                            BOOLEAN BootPolicy, VOID **Buffer, UINTN *Size) {
  EFI_LOAD_FILE_PROTOCOL *LoadFile = nullptr;
  EFI_STATUS Status = CoreHandleProtocol(Device, Protocol, reinterpret_cast<VOID **>(&LoadFile));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN FileSize = 0;
  Status = LoadFile->LoadFile(LoadFile, FilePath, BootPolicy, &FileSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    // Success with no buffer would mean an empty file, which is no image.
    return EFI_ERROR(Status) ? Status : EFI_LOAD_ERROR;
  }
  if (FileSize == 0) {
    return EFI_LOAD_ERROR;
  }
  VOID *Data = CoreAllocateInternal(FileSize);
  if (Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = LoadFile->LoadFile(LoadFile, FilePath, BootPolicy, &FileSize, Data);
  if (EFI_ERROR(Status)) {
    CoreFreeInternal(Data);
    return Status;
  }
  *Buffer = Data;
  *Size = FileSize;
  return EFI_SUCCESS;
}

// Reads the file DevicePath names from the first device on its way that can produce files: a file system, then
// (not for boot options) a load file 2 producer, then a load file producer.
EFI_STATUS ReadImageFile(BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID **Buffer, UINTN *Size,
                         EFI_HANDLE *Device, EFI_DEVICE_PATH_PROTOCOL **FilePath) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = CoreLocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Handle);
  if (!EFI_ERROR(Status)) {
    Status = ReadFromFileSystem(Handle, Remaining, Buffer, Size);
  } else {
    Status = EFI_NOT_FOUND;
    if (!BootPolicy) {
      Remaining = DevicePath;
      if (!EFI_ERROR(CoreLocateDevicePath(&gEfiLoadFile2ProtocolGuid, &Remaining, &Handle))) {
        Status = ReadFromLoadFile(&gEfiLoadFile2ProtocolGuid, Handle, Remaining, FALSE, Buffer, Size);
      }
    }
    if (Status == EFI_NOT_FOUND) {
      Remaining = DevicePath;
      if (!EFI_ERROR(CoreLocateDevicePath(&gEfiLoadFileProtocolGuid, &Remaining, &Handle))) {
        Status = ReadFromLoadFile(&gEfiLoadFileProtocolGuid, Handle, Remaining, BootPolicy, Buffer, Size);
      }
    }
  }
  if (!EFI_ERROR(Status)) {
    *Device = Handle;
    *FilePath = Remaining;
  }
  return Status;
}

VOID FreeImageRecord(CORE_IMAGE *Image) {
  if (Image->Info.FilePath != nullptr) {
    CoreFreeInternal(Image->Info.FilePath);
  }
  if (Image->DevicePath != nullptr) {
    CoreFreeInternal(Image->DevicePath);
  }
  CoreFreeInternal(Image);
}

EFI_STATUS InstallImageProtocols(CORE_IMAGE *Image) {
  EFI_STATUS Status =
      CoreInstallProtocolInterface(&Image->Handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &Image->Info);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = CoreInstallProtocolInterface(&Image->Handle, &gEfiLoadedImageDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                        Image->DevicePath);
  if (EFI_ERROR(Status)) {
    CoreUninstallProtocolInterface(Image->Handle, &gEfiLoadedImageProtocolGuid, &Image->Info);
  }
  return Status;
}

// A dead image must leave no interface on its handle: whatever it installed there would point into code that is
// about to go away. After ExitBootServices the database is frozen; it is freed whole at shutdown.
VOID RemoveImageProtocols(CORE_IMAGE *Image) {
  if (gCoreBootServicesExited) {
    return;
  }
  EFI_STATUS Status =
      CoreUninstallProtocolInterface(Image->Handle, &gEfiLoadedImageDevicePathProtocolGuid, Image->DevicePath);
  if (EFI_ERROR(Status)) {
    CoreLog("image %p: loaded image device path not removed (%r)\n", Image->Handle, Status);
  }
  EFI_GUID **Protocols = nullptr;
  UINTN Count = 0;
  if (!EFI_ERROR(CoreProtocolsPerHandle(Image->Handle, &Protocols, &Count))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      if (CompareGuid(Protocols[Index], &gEfiLoadedImageProtocolGuid)) {
        continue;
      }
      VOID *Interface = nullptr;
      if (!EFI_ERROR(CoreGetProtocolInterface(Image->Handle, Protocols[Index], &Interface))) {
        // The shell puts its parameters on an application's handle and cannot take them off again once the
        // application has returned and been unloaded: that one is expected, anything else is the image's fault.
        if (!CompareGuid(Protocols[Index], &gEfiShellParametersProtocolGuid)) {
          CoreLog("image %p: protocol %g left on the image handle, removed\n", Image->Handle, Protocols[Index]);
        }
        CoreUninstallProtocolInterface(Image->Handle, Protocols[Index], Interface);
      }
    }
    CoreFreePool(Protocols);
  }
  Status = CoreUninstallProtocolInterface(Image->Handle, &gEfiLoadedImageProtocolGuid, &Image->Info);
  if (EFI_ERROR(Status)) {
    CoreLog("image %p: loaded image protocol not removed (%r)\n", Image->Handle, Status);
  }
}

// Unloads an image that has no code on the stack: closes what it opened and created, takes its protocols off
// its handle, releases (and reports) its pool and gives its memory back to the loader. Returns the pool buffers
// it leaked.
UINTN ReleaseImage(CORE_IMAGE *Image) {
  EFI_HANDLE Handle = Image->Handle;
  CoreCloseOpensByAgent(Handle);
  CoreCloseEventsOfImage(Handle);
  RemoveImageProtocols(Image);
  if (Image->ExitData != nullptr) {
    CoreFreePool(Image->ExitData);
  }
  UINTN Leaked = CorePoolReleaseImage(Handle);
  gCoreBoard->ImageUnload(&Image->Format);
  RemoveEntryList(&Image->Link);
  FreeImageRecord(Image);
  return Leaked;
}

VOID ImageTypes(UINT16 Subsystem, EFI_MEMORY_TYPE *Code, EFI_MEMORY_TYPE *Data) {
  switch (Subsystem) {
  case EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION:
    *Code = EfiLoaderCode;
    *Data = EfiLoaderData;
    break;
  case EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
    *Code = EfiRuntimeServicesCode;
    *Data = EfiRuntimeServicesData;
    break;
  default:
    *Code = EfiBootServicesCode;
    *Data = EfiBootServicesData;
    break;
  }
}

BOOLEAN BoardLoadsImages() {
  return gCoreBoard->ImageLoad != nullptr && gCoreBoard->ImageUnload != nullptr && gCoreBoard->ImageRun != nullptr &&
         gCoreBoard->ImageExit != nullptr;
}

} // namespace

EFI_STATUS CoreImageInit(VOID) {
  InitializeListHead(&mImages);
  mRunning = nullptr;
  CORE_IMAGE *Image = &mFirmware;
  *Image = {};
  Image->Signature = CORE_IMAGE_SIGNATURE;
  Image->Started = TRUE;
  Image->Info.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Image->Info.SystemTable = &gCoreSystemTable;
  Image->Info.FilePath = &mPlatformImagePath.Vendor.Header;
  Image->DevicePath = &mPlatformImagePath.Vendor.Header;
  UINTN Start = reinterpret_cast<UINTN>(&__executable_start[0]);
  UINTN End = reinterpret_cast<UINTN>(&_end[0]);
  Image->Info.ImageBase = &__executable_start[0];
  Image->Info.ImageSize = (Start != 0 && End > Start) ? End - Start : 0;
  Image->Info.ImageCodeType = EfiBootServicesCode;
  Image->Info.ImageDataType = EfiBootServicesData;
  EFI_STATUS Status = InstallImageProtocols(Image);
  if (EFI_ERROR(Status)) {
    *Image = {};
    mImages = {};
  }
  return Status;
}

UINTN CoreImageShutdown(VOID) {
  if (!ImagesReady()) {
    return 0;
  }
  UINTN Leaked = 0;
  // Newest first: a later image may depend on an earlier one, never the other way round.
  while (!IsListEmpty(&mImages)) {
    CORE_IMAGE *Image = BASE_CR(mImages.BackLink, CORE_IMAGE, Link);
    if (Image->Started && !Image->Running && !Image->Unloading && Image->Info.Unload != nullptr) {
      Image->Unloading = TRUE;
      EFI_STATUS Status = Image->Info.Unload(Image->Handle);
      Image->Unloading = FALSE;
      if (EFI_ERROR(Status)) {
        CoreLog("image %p: Unload failed at shutdown (%r)\n", Image->Handle, Status);
      }
      // Its Unload may have unloaded other images; start again from the newest.
      if (FindLoadedImage(Image->Handle) != Image) {
        continue;
      }
    }
    Leaked += ReleaseImage(Image);
  }
  mRunning = nullptr;
  mImages = {};
  return Leaked;
}

EFI_HANDLE CoreFirmwareImageHandle(VOID) { return mFirmware.Handle; }

BOOLEAN CoreIsImageHandle(IN EFI_HANDLE Handle) {
  return Handle != nullptr && (FindLoadedImage(Handle) != nullptr || Handle == CoreFirmwareImageHandle());
}

EFI_HANDLE CoreImageFromAddress(IN CONST VOID *Address) {
  if (ImagesReady()) {
    UINTN Value = reinterpret_cast<UINTN>(Address);
    LIST_ENTRY *Entry;
    BASE_LIST_FOR_EACH(Entry, &mImages) {
      CORE_IMAGE *Image = BASE_CR(Entry, CORE_IMAGE, Link);
      UINTN Base = reinterpret_cast<UINTN>(Image->Info.ImageBase);
      if (Value >= Base && Value - Base < Image->Info.ImageSize) {
        return Image->Handle;
      }
    }
  }
  return CoreFirmwareImageHandle();
}

UINTN CoreImagePoolCount(IN EFI_HANDLE ImageHandle) {
  return CoreIsImageHandle(ImageHandle) ? CorePoolCountImage(ImageHandle) : 0;
}

EFI_STATUS EFIAPI CoreLoadImage(IN BOOLEAN BootPolicy, IN EFI_HANDLE ParentImageHandle,
                                IN EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL, IN VOID *SourceBuffer OPTIONAL,
                                IN UINTN SourceSize, OUT EFI_HANDLE *ImageHandle) {
  CORE_REFUSE_AFTER_EXIT();
  if (ImageHandle == nullptr || !CoreIsImageHandle(ParentImageHandle)) {
    return EFI_INVALID_PARAMETER;
  }
  if (SourceBuffer == nullptr && DevicePath == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (DevicePath != nullptr && !IsDevicePathValid(DevicePath, 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!BoardLoadsImages()) {
    return EFI_UNSUPPORTED;
  }

  EFI_HANDLE Device = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *FilePath = DevicePath;
  VOID *FileBuffer = nullptr;
  CONST VOID *Data = SourceBuffer;
  UINTN Size = SourceSize;
  if (SourceBuffer != nullptr) {
    // The image is in memory; the path still tells where it came from.
    if (DevicePath != nullptr) {
      EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
      if (!EFI_ERROR(CoreLocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Device))) {
        FilePath = Remaining;
      } else {
        Device = nullptr;
      }
    }
  } else {
    EFI_STATUS Status = ReadImageFile(BootPolicy, DevicePath, &FileBuffer, &Size, &Device, &FilePath);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Data = FileBuffer;
  }

  CORE_IMAGE_FORMAT Format = {};
  EFI_STATUS Status = gCoreBoard->ImageLoad(Data, Size, &Format);
  if (FileBuffer != nullptr) {
    CoreFreeInternal(FileBuffer);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Format.Entry == nullptr || (Format.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION &&
                                  Format.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER &&
                                  Format.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER)) {
    gCoreBoard->ImageUnload(&Format);
    return EFI_UNSUPPORTED;
  }

  CORE_IMAGE *Image = static_cast<CORE_IMAGE *>(CoreAllocateInternal(sizeof(CORE_IMAGE)));
  if (Image == nullptr) {
    gCoreBoard->ImageUnload(&Format);
    return EFI_OUT_OF_RESOURCES;
  }
  Image->Signature = CORE_IMAGE_SIGNATURE;
  Image->Format = Format;
  Image->Info.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Image->Info.ParentHandle = ParentImageHandle;
  Image->Info.SystemTable = &gCoreSystemTable;
  Image->Info.DeviceHandle = Device;
  Image->Info.ImageBase = Format.ImageBase;
  Image->Info.ImageSize = Format.ImageSize;
  ImageTypes(Format.Subsystem, &Image->Info.ImageCodeType, &Image->Info.ImageDataType);
  Status = EFI_SUCCESS;
  if (DevicePath != nullptr) {
    Image->DevicePath = CopyPath(DevicePath);
    Image->Info.FilePath = CopyPath(FilePath);
    if (Image->DevicePath == nullptr || Image->Info.FilePath == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  if (!EFI_ERROR(Status)) {
    Status = InstallImageProtocols(Image);
  }
  if (EFI_ERROR(Status)) {
    gCoreBoard->ImageUnload(&Image->Format);
    FreeImageRecord(Image);
    return Status;
  }
  InsertTailList(&mImages, &Image->Link);
  *ImageHandle = Image->Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreStartImage(IN EFI_HANDLE ImageHandle, OUT UINTN *ExitDataSize, OUT CHAR16 **ExitData OPTIONAL) {
  CORE_REFUSE_AFTER_EXIT();
  CORE_IMAGE *Image = FindLoadedImage(ImageHandle);
  if (Image == nullptr || Image->Started || (ExitData != nullptr && ExitDataSize == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  Image->Started = TRUE;
  Image->Running = TRUE;
  Image->Caller = mRunning;
  mRunning = Image;
  EFI_TPL Tpl = CoreCurrentTpl();

  EFI_STATUS Status = gCoreBoard->ImageRun(&Image->Jump, Image->Format.Entry, Image->Handle, &gCoreSystemTable);

  // An image that exits from inside a raised section must not leave its caller at that level.
  if (CoreCurrentTpl() > Tpl) {
    CoreRestoreTpl(Tpl);
  }
  mRunning = Image->Caller;
  Image->Running = FALSE;
  Image->Caller = nullptr;

  if (ExitData != nullptr) {
    *ExitData = Image->ExitData;
    *ExitDataSize = Image->ExitData == nullptr ? 0 : Image->ExitDataSize;
  } else if (Image->ExitData != nullptr) {
    CoreFreePool(Image->ExitData);
  }
  Image->ExitData = nullptr;
  Image->ExitDataSize = 0;

  // Applications never stay; neither does a driver that failed to start.
  if (Image->Format.Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION || EFI_ERROR(Status)) {
    ReleaseImage(Image);
  }
  return Status;
}

EFI_STATUS EFIAPI CoreExit(IN EFI_HANDLE ImageHandle, IN EFI_STATUS ExitStatus, IN UINTN ExitDataSize,
                           IN CHAR16 *ExitData OPTIONAL) {
  CORE_REFUSE_AFTER_EXIT();
  CORE_IMAGE *Image = FindLoadedImage(ImageHandle);
  if (Image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Image->Started) {
    ReleaseImage(Image);
    return EFI_SUCCESS;
  }
  if (Image != mRunning) {
    return EFI_INVALID_PARAMETER;
  }
  // The image's own buffer is released here and a firmware-owned copy handed to StartImage's caller, because an
  // application's pool goes away with it when it is unloaded.
  CHAR16 *Copy = nullptr;
  if (ExitData != nullptr) {
    if (ExitDataSize != 0 &&
        !EFI_ERROR(CoreAllocatePool(EfiBootServicesData, ExitDataSize, reinterpret_cast<VOID **>(&Copy)))) {
      CopyMem(Copy, ExitData, ExitDataSize);
    }
    if (EFI_ERROR(CoreFreePool(ExitData))) {
      if (Copy != nullptr) {
        CoreFreePool(Copy);
      }
      return EFI_INVALID_PARAMETER;
    }
  }
  Image->ExitData = Copy;
  Image->ExitDataSize = Copy == nullptr ? 0 : ExitDataSize;
  gCoreBoard->ImageExit(&Image->Jump, ExitStatus);
  __builtin_unreachable();
}

EFI_STATUS EFIAPI CoreUnloadImage(IN EFI_HANDLE ImageHandle) {
  CORE_REFUSE_AFTER_EXIT();
  CORE_IMAGE *Image = FindLoadedImage(ImageHandle);
  if (Image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Code still on the stack, or an Unload asking to unload its own image again, cannot be taken away.
  if (Image->Running || Image->Unloading) {
    return EFI_UNSUPPORTED;
  }
  if (Image->Started) {
    if (Image->Info.Unload == nullptr) {
      return EFI_UNSUPPORTED;
    }
    Image->Unloading = TRUE;
    EFI_STATUS Status = Image->Info.Unload(ImageHandle);
    Image->Unloading = FALSE;
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  ReleaseImage(Image);
  return EFI_SUCCESS;
}
