// EFI_SHELL_PROTOCOL: volume mappings, current directories and the conversions between shell file paths and
// device paths.
#include "ShellInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/SimpleFileSystem.h>

namespace {

// Keeps a table of the file system volumes, named fs0:, fs1: and so on, and answers the shell
// protocol's questions about mappings, directories and paths from it. ShellServiceInstall fills
// the table before it publishes the protocol, and ShellServiceUninstall withdraws the protocol
// before the table is freed. Shell paths are split into a mapping and a remainder, while device
// paths are matched by their leading bytes. The strings and paths in an entry belong to the table.
// Environment, alias and file operations answer NULL or EFI_UNSUPPORTED.
typedef struct {
  CHAR16 Name[16]; // "fs0:"
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath; // a copy
  CHAR16 *CurDir;                       // "\..." inside the volume
  CHAR16 *CurDirText;                   // "fs0:\...", what GetCurDir hands out
} SHELL_MAPPING;

SHELL_MAPPING *mMappings = nullptr;
// Counts the filled entries only; the array can be longer, because BuildMappings sizes it by
// handles and skips those without a device path.
UINTN mMappingCount = 0;
// Points into mMappings, so it has to be cleared whenever the array goes. After installation it
// stays NULL until ShellSetCurDir, called without a file system name, picks a volume.
SHELL_MAPPING *mCurrent = nullptr;
EFI_HANDLE mShellHandle = nullptr;
BOOLEAN mPageBreak = FALSE;
BOOLEAN mBatchActive = FALSE;

// The mapping named Name, with or without its colon (case-insensitive); NULL when there is none.
SHELL_MAPPING *FindMapping(CONST CHAR16 *Name, UINTN Length) {
  // Length is brought to the name without its colon: "FS0:" goes from 4 to 3, "fs0" stays 3, and
  // both fit the 4 characters of "fs0:" as Length + 1.
  if (Length > 0 && Name[Length - 1] == u':') {
    Length--;
  }
  for (UINTN Index = 0; Index < mMappingCount; Index++) {
    CONST CHAR16 *Mapped = mMappings[Index].Name;
    if (StrLen(Mapped) != Length + 1) {
      continue;
    }
    BOOLEAN Same = TRUE;
    for (UINTN Char = 0; Char < Length && Same; Char++) {
      Same = CharToUpper(Mapped[Char]) == CharToUpper(Name[Char]);
    }
    if (Same) {
      return &mMappings[Index];
    }
  }
  return nullptr;
}

// Splits a shell path into its mapping (named, or the current one) and the rest. FALSE when it names an
// unknown mapping, or none while there is no current volume.
BOOLEAN SplitShellPath(CONST CHAR16 *Path, SHELL_MAPPING **Mapping, CONST CHAR16 **Rest) {
  // The first colon divides the path: "fs1:\EFI" gives the mapping fs1: and the rest "\EFI".
  // Without a colon the whole path is the rest.
  CONST CHAR16 *Colon = Path;
  while (*Colon != 0 && *Colon != u':') {
    Colon++;
  }
  if (*Colon == u':') {
    *Mapping = FindMapping(Path, static_cast<UINTN>(Colon - Path));
    *Rest = Colon + 1;
  } else {
    *Mapping = mCurrent;
    *Rest = Path;
  }
  return *Mapping != nullptr;
}

// Takes over Directory, which must come from pool: the mapping owns it on success and it is freed
// here on failure, so callers must not free it in either case. The new text is built before the
// old strings go, so running out of memory leaves the mapping as it was.
EFI_STATUS SetMappingDirectory(SHELL_MAPPING *Mapping, CHAR16 *Directory) {
  CHAR16 *Text = CatSPrint(nullptr, u"%s%s", Mapping->Name, Directory);
  if (Text == nullptr) {
    FreePool(Directory);
    return EFI_OUT_OF_RESOURCES;
  }
  if (Mapping->CurDir != nullptr) {
    FreePool(Mapping->CurDir);
  }
  if (Mapping->CurDirText != nullptr) {
    FreePool(Mapping->CurDirText);
  }
  Mapping->CurDir = Directory;
  Mapping->CurDirText = Text;
  return EFI_SUCCESS;
}

// Whether Directory ("\...") is a directory of the mapping's volume.
BOOLEAN IsDirectory(SHELL_MAPPING *Mapping, CONST CHAR16 *Directory) {
  // The volume itself is asked. A step that cannot be completed gives FALSE, so callers cannot
  // tell a missing name from a volume that failed to open.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Mapping->Handle, &gEfiSimpleFileSystemProtocolGuid,
                                    reinterpret_cast<VOID **>(&FileSystem)))) {
    return FALSE;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root))) {
    return FALSE;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  BOOLEAN Result = FALSE;
  if (!EFI_ERROR(Root->Open(Root, &File, const_cast<CHAR16 *>(Directory), EFI_FILE_MODE_READ, 0))) {
    UINT8 Buffer[SIZE_OF_EFI_FILE_INFO + 512];
    UINTN Size = sizeof(Buffer);
    if (!EFI_ERROR(File->GetInfo(File, &gEfiFileInfoGuid, &Size, Buffer))) {
      Result = (reinterpret_cast<EFI_FILE_INFO *>(Buffer)->Attribute & EFI_FILE_DIRECTORY) != 0;
    } else {
      // A name too long for the buffer: ask again with the size the volume wants.
      VOID *Info = AllocatePool(Size);
      if (Info != nullptr && !EFI_ERROR(File->GetInfo(File, &gEfiFileInfoGuid, &Size, Info))) {
        Result = (static_cast<EFI_FILE_INFO *>(Info)->Attribute & EFI_FILE_DIRECTORY) != 0;
      }
      if (Info != nullptr) {
        FreePool(Info);
      }
    }
    File->Close(File);
  }
  Root->Close(Root);
  return Result;
}

// The bytes of a mapping's path without its end node, when Path starts with them; 0 otherwise.
UINTN MatchPrefix(CONST SHELL_MAPPING &Mapping, CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  // GetDevicePathSize counts the end node, 4 bytes. A volume path of 32 bytes is compared over its
  // first 28, because the path of a file on the volume goes on with further nodes where the end
  // node would be.
  UINTN PrefixSize = GetDevicePathSize(Mapping.DevicePath);
  UINTN PathSize = GetDevicePathSize(Path);
  if (PrefixSize < END_DEVICE_PATH_LENGTH || PathSize < PrefixSize) {
    return 0;
  }
  PrefixSize -= END_DEVICE_PATH_LENGTH;
  // Node headers carry their lengths, so equal bytes mean equal node boundaries, and the returned
  // size is also the offset of a node in Path.
  return CompareMem(Mapping.DevicePath, Path, PrefixSize) == 0 ? PrefixSize : 0;
}

SHELL_MAPPING *MappingOfPath(CONST EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *PrefixSize) {
  for (UINTN Index = 0; Index < mMappingCount; Index++) {
    UINTN Size = MatchPrefix(mMappings[Index], Path);
    if (Size != 0) {
      *PrefixSize = Size;
      return &mMappings[Index];
    }
  }
  return nullptr;
}

//
// The members.
//
CONST EFI_DEVICE_PATH_PROTOCOL *EFIAPI ShellGetDevicePathFromMap(IN CONST CHAR16 *Mapping) {
  if (Mapping == nullptr) {
    return nullptr;
  }
  SHELL_MAPPING *Found = FindMapping(Mapping, StrLen(Mapping));
  return Found == nullptr ? nullptr : Found->DevicePath;
}

// Consumes the volume part of the caller's path: on a match *DevicePath moves to the first node
// after it, which is the end node when the path is the volume itself. Nothing is allocated, and
// without a match the pointer keeps its value.
CONST CHAR16 *EFIAPI ShellGetMapFromDevicePath(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (DevicePath == nullptr || *DevicePath == nullptr) {
    return nullptr;
  }
  UINTN PrefixSize = 0;
  SHELL_MAPPING *Mapping = MappingOfPath(*DevicePath, &PrefixSize);
  if (Mapping == nullptr) {
    return nullptr;
  }
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(*DevicePath) + PrefixSize);
  return Mapping->Name;
}

// Appends a file path node, for the name resolved against the volume's current directory, to the
// volume's path. The caller frees the result; NULL covers an unknown volume as well as a failed
// allocation.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ShellGetDevicePathFromFilePath(IN CONST CHAR16 *Path) {
  SHELL_MAPPING *Mapping = nullptr;
  CONST CHAR16 *Rest = nullptr;
  if (Path == nullptr || !SplitShellPath(Path, &Mapping, &Rest)) {
    return nullptr;
  }
  CHAR16 *Full = FilePathResolve(Mapping->CurDir, Rest, TRUE);
  if (Full == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *File = FileDevicePath(nullptr, Full);
  FreePool(Full);
  if (File == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Result = AppendDevicePath(Mapping->DevicePath, File);
  FreePool(File);
  return Result;
}

CHAR16 *EFIAPI ShellGetFilePathFromDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN PrefixSize = 0;
  SHELL_MAPPING *Mapping = Path == nullptr ? nullptr : MappingOfPath(Path, &PrefixSize);
  if (Mapping == nullptr) {
    return nullptr;
  }
  CHAR16 *Text = CatSPrint(nullptr, u"%s", Mapping->Name);
  CONST EFI_DEVICE_PATH_PROTOCOL *Node =
      reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<CONST UINT8 *>(Path) + PrefixSize);
  BOOLEAN Any = FALSE;
  // CatSPrint returns a new string, or NULL when memory runs out, and does not free its first
  // argument. A NULL Text therefore ends the loop and is returned as the failure.
  for (; Text != nullptr && !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    // Only file path nodes can be spelled in a shell path after the volume, so any other node
    // drops the partial text.
    if (DevicePathType(Node) != MEDIA_DEVICE_PATH || DevicePathSubType(Node) != MEDIA_FILEPATH_DP) {
      FreePool(Text);
      return nullptr;
    }
    // The node's name may not be terminated within the node: copy it out bounded.
    UINTN Characters = (DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
    CHAR16 *Name = static_cast<CHAR16 *>(AllocateZeroPool((Characters + 1) * sizeof(CHAR16)));
    if (Name == nullptr) {
      FreePool(Text);
      return nullptr;
    }
    CopyMem(Name, reinterpret_cast<CONST UINT8 *>(Node) + SIZE_OF_FILEPATH_DEVICE_PATH, Characters * sizeof(CHAR16));
    // A separator goes in when the name brings none and the text does not end in one. Nodes "\EFI"
    // and "BOOT" on fs0: give "fs0:\EFI" and then "fs0:\EFI\BOOT".
    BOOLEAN Separator = Name[0] != u'\\' && (!Any || Text[StrLen(Text) - 1] != u'\\');
    CHAR16 *Longer = CatSPrint(Text, Separator ? u"\\%s" : u"%s", Name);
    FreePool(Name);
    FreePool(Text);
    Text = Longer;
    Any = TRUE;
  }
  // No node followed the volume part, so the path means the volume's root: "fs0:" becomes "fs0:\".
  if (Text != nullptr && !Any) {
    CHAR16 *Root = CatSPrint(Text, u"\\");
    FreePool(Text);
    Text = Root;
  }
  return Text;
}

CONST CHAR16 *EFIAPI ShellGetCurDir(IN CONST CHAR16 *FileSystemMapping OPTIONAL) {
  SHELL_MAPPING *Mapping =
      FileSystemMapping == nullptr ? mCurrent : FindMapping(FileSystemMapping, StrLen(FileSystemMapping));
  // Hands out the mapping's own string, which is valid until that volume's directory is next
  // changed or the table is freed. Without a name and without a current volume the answer is NULL.
  return Mapping == nullptr ? nullptr : Mapping->CurDirText;
}

// Changes one volume's directory, and makes that volume current only when FileSystem is NULL. The
// directory is checked on the volume before the mapping is touched, so a bad name changes nothing.
EFI_STATUS EFIAPI ShellSetCurDir(IN CONST CHAR16 *FileSystem OPTIONAL, IN CONST CHAR16 *Dir) {
  if (Dir == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SHELL_MAPPING *Mapping = nullptr;
  CONST CHAR16 *Rest = Dir;
  BOOLEAN MakeCurrent = FALSE;
  if (FileSystem != nullptr) {
    Mapping = FindMapping(FileSystem, StrLen(FileSystem));
  } else {
    MakeCurrent = TRUE;
    // Dir itself may name the volume here: "fs1:\EFI" selects fs1: and leaves "\EFI". The result
    // needs no test of its own, because Mapping is NULL when the split fails.
    SplitShellPath(Dir, &Mapping, &Rest);
  }
  if (Mapping == nullptr) {
    return EFI_NOT_FOUND;
  }
  CHAR16 *Directory = FilePathResolve(Mapping->CurDir, Rest, TRUE);
  if (Directory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (!IsDirectory(Mapping, Directory)) {
    FreePool(Directory);
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = SetMappingDirectory(Mapping, Directory);
  if (!EFI_ERROR(Status) && MakeCurrent) {
    mCurrent = Mapping;
  }
  return Status;
}

BOOLEAN EFIAPI ShellBatchIsActive(VOID) { return mBatchActive; }
BOOLEAN EFIAPI ShellIsRootShell(VOID) { return TRUE; }
VOID EFIAPI ShellEnablePageBreak(VOID) { mPageBreak = TRUE; }
VOID EFIAPI ShellDisablePageBreak(VOID) { mPageBreak = FALSE; }
BOOLEAN EFIAPI ShellGetPageBreak(VOID) { return mPageBreak; }

CONST CHAR16 *EFIAPI ShellGetEnv(IN CONST CHAR16 *Name OPTIONAL) { return nullptr; }
CONST CHAR16 *EFIAPI ShellGetEnvEx(IN CONST CHAR16 *Name, OUT UINT32 *Attributes OPTIONAL) { return nullptr; }
CONST CHAR16 *EFIAPI ShellGetAlias(IN CONST CHAR16 *Alias, OUT BOOLEAN *Volatile OPTIONAL) { return nullptr; }
EFI_FILE_INFO *EFIAPI ShellGetFileInfo(IN SHELL_FILE_HANDLE FileHandle) { return nullptr; }

// From here to ShellGetGuidFromName the functions answer EFI_UNSUPPORTED without writing their
// outputs, so callers must look at the status before they use an output.
EFI_STATUS EFIAPI ShellExecute(IN EFI_HANDLE *ParentImageHandle, IN CHAR16 *CommandLine OPTIONAL,
                               IN CHAR16 **Environment OPTIONAL, OUT EFI_STATUS *StatusCode OPTIONAL) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellSetEnv(IN CONST CHAR16 *Name, IN CONST CHAR16 *Value, IN BOOLEAN Volatile) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellSetAlias(IN CONST CHAR16 *Command, IN CONST CHAR16 *Alias, IN BOOLEAN Replace,
                                IN BOOLEAN Volatile) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellGetHelpText(IN CONST CHAR16 *Command, IN CONST CHAR16 *Sections OPTIONAL,
                                   OUT CHAR16 **HelpText) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellSetMap(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN CONST CHAR16 *Mapping) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellOpenFileList(IN CHAR16 *Path, IN UINT64 OpenMode, IN OUT EFI_SHELL_FILE_INFO **FileList) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellFileListUnsupported(IN EFI_SHELL_FILE_INFO **FileList) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShellGetDeviceName(IN EFI_HANDLE DeviceHandle, IN EFI_SHELL_DEVICE_NAME_FLAGS Flags,
                                     IN CHAR8 *Language, OUT CHAR16 **BestDeviceName) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellSetFileInfo(IN SHELL_FILE_HANDLE FileHandle, IN CONST EFI_FILE_INFO *FileInfo) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellOpenFileByName(IN CONST CHAR16 *FileName, OUT SHELL_FILE_HANDLE *FileHandle,
                                      IN UINT64 OpenMode) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellFileUnsupported(IN SHELL_FILE_HANDLE FileHandle) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShellCreateFile(IN CONST CHAR16 *FileName, IN UINT64 FileAttribs, OUT SHELL_FILE_HANDLE *FileHandle) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellFileIoUnsupported(IN SHELL_FILE_HANDLE FileHandle, IN OUT UINTN *Size, IN OUT VOID *Buffer) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellDeleteFileByName(IN CONST CHAR16 *FileName) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShellGetFilePosition(IN SHELL_FILE_HANDLE FileHandle, OUT UINT64 *Position) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellSetFilePosition(IN SHELL_FILE_HANDLE FileHandle, IN UINT64 Position) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShellFindFiles(IN CONST CHAR16 *FilePattern, OUT EFI_SHELL_FILE_INFO **FileList) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellFindFilesInDir(IN SHELL_FILE_HANDLE FileDirHandle, OUT EFI_SHELL_FILE_INFO **FileList) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellGetFileSize(IN SHELL_FILE_HANDLE FileHandle, OUT UINT64 *Size) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShellOpenRoot(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, OUT SHELL_FILE_HANDLE *FileHandle) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellOpenRootByHandle(IN EFI_HANDLE DeviceHandle, OUT SHELL_FILE_HANDLE *FileHandle) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShellRegisterGuidName(IN CONST EFI_GUID *Guid, IN CONST CHAR16 *GuidName) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShellGetGuidName(IN CONST EFI_GUID *Guid, OUT CONST CHAR16 **GuidName) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ShellGetGuidFromName(IN CONST CHAR16 *GuidName, OUT EFI_GUID *Guid) { return EFI_UNSUPPORTED; }

// Copes with an entry that BuildMappings left half filled, since each pointer is tested before it
// is freed. Resetting the three variables allows a second call and keeps mCurrent from pointing
// into freed memory.
VOID FreeMappings() {
  for (UINTN Index = 0; Index < mMappingCount; Index++) {
    SHELL_MAPPING &Mapping = mMappings[Index];
    if (Mapping.DevicePath != nullptr) {
      FreePool(Mapping.DevicePath);
    }
    if (Mapping.CurDir != nullptr) {
      FreePool(Mapping.CurDir);
    }
    if (Mapping.CurDirText != nullptr) {
      FreePool(Mapping.CurDirText);
    }
  }
  if (mMappings != nullptr) {
    FreePool(mMappings);
  }
  mMappings = nullptr;
  mMappingCount = 0;
  mCurrent = nullptr;
}

// Takes a snapshot: a volume that appears later gets no mapping until the service is installed
// again.
EFI_STATUS BuildMappings() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles);
  // Having no file system at all is a normal state, and the shell is then installed with an empty
  // table.
  if (Status == EFI_NOT_FOUND || Count == 0) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mMappings = static_cast<SHELL_MAPPING *>(AllocateZeroPool(Count * sizeof(SHELL_MAPPING)));
  if (mMappings == nullptr) {
    FreePool(Handles);
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < Count && !EFI_ERROR(Status); Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handles[Index]);
    // Numbering follows the table and not Index, so names stay consecutive: if the second of three
    // handles has no path, the other two become fs0: and fs1:.
    if (Path == nullptr) {
      continue;
    }
    SHELL_MAPPING &Mapping = mMappings[mMappingCount];
    UnicodeSPrint(Mapping.Name, sizeof(Mapping.Name), u"fs%u:", static_cast<UINT32>(mMappingCount));
    Mapping.Handle = Handles[Index];
    Mapping.DevicePath = DuplicateDevicePath(Path);
    // The entry is counted before its allocations are checked, so that FreeMappings reaches the
    // path copy after a failure. Root is not in the entry yet and has to be freed separately.
    mMappingCount++;
    CHAR16 *Root = static_cast<CHAR16 *>(AllocateCopyPool(sizeof(u"\\"), u"\\"));
    if (Mapping.DevicePath == nullptr || Root == nullptr) {
      if (Root != nullptr) {
        FreePool(Root);
      }
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Status = SetMappingDirectory(&Mapping, Root);
  }
  FreePool(Handles);
  if (EFI_ERROR(Status)) {
    FreeMappings();
  }
  return Status;
}

} // namespace

// The initialisers are positional and must keep the member order of EFI_SHELL_PROTOCOL. The
// object's address is also its identity, which ShellServiceInstall compares and removal has to
// name.
EFI_SHELL_PROTOCOL gPlatformShellProtocol = {
    ShellExecute,
    ShellGetEnv,
    ShellSetEnv,
    ShellGetAlias,
    ShellSetAlias,
    ShellGetHelpText,
    ShellGetDevicePathFromMap,
    ShellGetMapFromDevicePath,
    ShellGetDevicePathFromFilePath,
    ShellGetFilePathFromDevicePath,
    ShellSetMap,
    ShellGetCurDir,
    ShellSetCurDir,
    ShellOpenFileList,
    ShellFileListUnsupported,
    ShellFileListUnsupported,
    ShellBatchIsActive,
    ShellIsRootShell,
    ShellEnablePageBreak,
    ShellDisablePageBreak,
    ShellGetPageBreak,
    ShellGetDeviceName,
    ShellGetFileInfo,
    ShellSetFileInfo,
    ShellOpenFileByName,
    ShellFileUnsupported,
    ShellCreateFile,
    ShellFileIoUnsupported,
    ShellFileIoUnsupported,
    ShellFileUnsupported,
    ShellDeleteFileByName,
    ShellGetFilePosition,
    ShellSetFilePosition,
    ShellFileUnsupported,
    ShellFindFiles,
    ShellFindFilesInDir,
    ShellGetFileSize,
    ShellOpenRoot,
    ShellOpenRootByHandle,
    nullptr,
    EFI_SHELL_MAJOR_VERSION,
    EFI_SHELL_MINOR_VERSION,
    ShellRegisterGuidName,
    ShellGetGuidName,
    ShellGetGuidFromName,
    ShellGetEnvEx,
};


VOID ShellSetBatchActive(IN BOOLEAN Active) { mBatchActive = Active; }

EFI_STATUS ShellServiceInstall(VOID) {
  VOID *Installed = nullptr;
  // A remembered handle is not enough, since this state can outlast the core that issued it. Only
  // finding this very interface on the handle counts as already installed.
  if (mShellHandle != nullptr && !EFI_ERROR(gBS->HandleProtocol(mShellHandle, &gEfiShellProtocolGuid, &Installed)) &&
      Installed == &gPlatformShellProtocol) {
    return EFI_ALREADY_STARTED;
  }
  // Whatever an earlier core left went down with its pool.
  mMappings = nullptr;
  mMappingCount = 0;
  mCurrent = nullptr;
  mShellHandle = nullptr;
  mPageBreak = FALSE;
  mBatchActive = FALSE;
  // The table must be ready first, because publishing the protocol can notify consumers that call
  // straight into it.
  EFI_STATUS Status = BuildMappings();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE Handle = nullptr;
  Status =
      gBS->InstallProtocolInterface(&Handle, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE, &gPlatformShellProtocol);
  if (EFI_ERROR(Status)) {
    FreeMappings();
    return Status;
  }
  mShellHandle = Handle;
  return EFI_SUCCESS;
}

VOID ShellServiceUninstall(VOID) {
  // Without a handle nothing was published, and without boot services there is no database to
  // remove the protocol from.
  if (mShellHandle != nullptr && gBS != nullptr) {
    gBS->UninstallProtocolInterface(mShellHandle, &gEfiShellProtocolGuid, &gPlatformShellProtocol);
  }
  mShellHandle = nullptr;
  FreeMappings();
}
