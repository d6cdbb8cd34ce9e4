// Load options: the lines of \BootOptions.txt become EFI_LOAD_OPTION variables Boot0000, Boot0001, ... and
// BootOrder, those of \DriverOptions.txt Driver0000, ... and DriverOrder; both orders are then run from the
// variables (so what runs is what the variables say): every driver, then the boot options until one succeeds.
#include "BootInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Guid/GlobalVariable.h>
#include <Uefi/Protocol/LoadedImage.h>

namespace {

constexpr UINTN MAX_BOOT_OPTIONS = 0x10000;
constexpr UINTN LOAD_OPTION_HEADER_SIZE = sizeof(UINT32) + sizeof(UINT16);
// "Driver####" and its terminator, with room to spare.
constexpr UINTN OPTION_NAME_LENGTH = 16;

typedef CHAR16 OPTION_NAME[OPTION_NAME_LENGTH];

VOID OptionVariableName(CONST BOOT_OPTION_KIND *Kind, OPTION_NAME &Name, UINTN Number) {
  UnicodeSPrint(Name, sizeof(Name), u"%s%04X", Kind->Prefix, static_cast<UINT32>(Number));
}

// IMAGE as a device path: device-path text when it has a node ("VenHw(...)/..."), else a file of the volume
// ('/' accepted for '\', the leading '\' optional).
EFI_DEVICE_PATH_PROTOCOL *ImagePath(EFI_HANDLE Volume, CONST CHAR16 *Image) {
  // A parenthesis marks device-path text, so a plain file name that contains '(' is taken for a
  // device path too. Either way the caller owns the result and must be ready for null.
  for (CONST CHAR16 *Cursor = Image; *Cursor != 0; Cursor++) {
    if (*Cursor == u'(') {
      return ConvertTextToDevicePath(Image);
    }
  }
  return BootFilePath(Volume, Image);
}

// The EFI_LOAD_OPTION of one option: attributes, the path list's length, the description, the path, and the
// load options as UCS-2 with their terminator (none when empty).
VOID *BuildLoadOption(CONST CHAR16 *Description, CONST EFI_DEVICE_PATH_PROTOCOL *Path, CONST CHAR16 *Options,
                      UINTN *Size) {
  UINTN DescriptionSize = StrSize(Description);
  UINTN PathSize = GetDevicePathSize(Path);
  UINTN OptionsSize = *Options == 0 ? 0 : StrSize(Options);
  // The path length is stored in 16 bits; a longer path would be cut by the cast below and the
  // reader would look for the load options in the wrong place.
  if (PathSize > MAX_UINT16) {
    return nullptr;
  }
  // With the description "A" (4 bytes with its terminator), a 40-byte path and no options this is
  // 6 + 4 + 40 + 0 = 50. The caller frees the blob, and Size is set only on success.
  UINTN Total = LOAD_OPTION_HEADER_SIZE + DescriptionSize + PathSize + OptionsSize;
  UINT8 *Blob = static_cast<UINT8 *>(AllocatePool(Total));
  if (Blob == nullptr) {
    return nullptr;
  }
  UINT32 Attributes = LOAD_OPTION_ACTIVE;
  UINT16 PathLength = static_cast<UINT16>(PathSize);
  CopyMem(Blob, &Attributes, sizeof(Attributes));
  CopyMem(Blob + sizeof(Attributes), &PathLength, sizeof(PathLength));
  CopyMem(Blob + LOAD_OPTION_HEADER_SIZE, Description, DescriptionSize);
  CopyMem(Blob + LOAD_OPTION_HEADER_SIZE + DescriptionSize, Path, PathSize);
  if (OptionsSize != 0) {
    CopyMem(Blob + LOAD_OPTION_HEADER_SIZE + DescriptionSize + PathSize, Options, OptionsSize);
  }
  *Size = Total;
  return Blob;
}

// A variable of the global GUID in pool; EFI_NOT_FOUND when it is absent.
EFI_STATUS ReadGlobalVariable(CONST CHAR16 *Name, VOID **Data, UINTN *Size) {
  // The first call offers no buffer, so an existing variable answers EFI_BUFFER_TOO_SMALL and
  // leaves its size in Wanted. A success here would mean there is nothing to read, and is reported
  // as not found.
  UINTN Wanted = 0;
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &Wanted, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  VOID *Buffer = AllocatePool(Wanted == 0 ? 1 : Wanted);
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Data and Size are written only once this call has succeeded, so a caller has a buffer to free
  // exactly when it gets EFI_SUCCESS.
  Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &Wanted, Buffer);
  if (EFI_ERROR(Status)) {
    FreePool(Buffer);
    return Status;
  }
  *Data = Buffer;
  *Size = Wanted;
  return EFI_SUCCESS;
}

// The option number at Index of an order variable (which need not be aligned).
UINT16 OrderEntry(CONST VOID *Order, UINTN Index) {
  UINT16 Number;
  CopyMem(&Number, static_cast<CONST UINT8 *>(Order) + Index * sizeof(UINT16), sizeof(Number));
  return Number;
}

// Option variables an earlier, longer option file left beyond the Count written now.
VOID DeleteStaleOptions(CONST BOOT_OPTION_KIND *Kind, UINTN Count) {
  VOID *Order = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(ReadGlobalVariable(Kind->Order, &Order, &Size))) {
    return;
  }
  for (UINTN Index = 0; Index < Size / sizeof(UINT16); Index++) {
    UINT16 Number = OrderEntry(Order, Index);
    if (Number >= Count) {
      OPTION_NAME Name;
      OptionVariableName(Kind, Name, Number);
      gRT->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, nullptr);
    }
  }
  FreePool(Order);
}

// One option of a stored EFI_LOAD_OPTION, with every length checked against the variable's size.
typedef struct {
  UINT32 Attributes;
  CONST CHAR16 *Description;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *OptionalData;
  UINT32 OptionalDataSize;
} LOAD_OPTION_VIEW;

// Fills View with pointers into Data rather than copies, so Data must outlive View. For the
// 50-byte blob with description "A", Offset runs 6, 10, 50 and no optional data is left. View may
// be partly filled when an error is returned.
EFI_STATUS ParseLoadOption(UINT8 *Data, UINTN Size, LOAD_OPTION_VIEW *View) {
  if (Size < LOAD_OPTION_HEADER_SIZE + sizeof(CHAR16)) {
    return EFI_LOAD_ERROR;
  }
  UINT16 PathLength;
  CopyMem(&View->Attributes, Data, sizeof(UINT32));
  CopyMem(&PathLength, Data + sizeof(UINT32), sizeof(UINT16));
  UINTN Offset = LOAD_OPTION_HEADER_SIZE;
  View->Description = reinterpret_cast<CONST CHAR16 *>(Data + Offset);
  // Counts the whole characters left after the header. StrnLenS returns that very count when it
  // meets no terminator, and StrSize below would then run past the buffer.
  UINTN Characters = (Size - Offset) / sizeof(CHAR16);
  if (StrnLenS(View->Description, Characters) == Characters) {
    return EFI_LOAD_ERROR;
  }
  Offset += StrSize(View->Description);
  // Offset cannot exceed Size here, because the terminator was found inside the data, so the
  // subtraction does not wrap.
  if (PathLength == 0 || PathLength > Size - Offset) {
    return EFI_LOAD_ERROR;
  }
  View->FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Data + Offset);
  // The path must also reach its end node within PathLength, or LoadImage would walk on into the
  // optional data.
  if (!IsDevicePathValid(View->FilePath, PathLength)) {
    return EFI_LOAD_ERROR;
  }
  Offset += PathLength;
  View->OptionalDataSize = static_cast<UINT32>(Size - Offset);
  View->OptionalData = View->OptionalDataSize == 0 ? nullptr : Data + Offset;
  return EFI_SUCCESS;
}

// Loads and runs one option and returns the image's own exit status, or the error that kept it
// from starting. The options are handed over between LoadImage and StartImage, because the image
// may read them as soon as its entry point runs.
EFI_STATUS StartOption(CONST LOAD_OPTION_VIEW *Option) {
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, Option->FilePath, nullptr, 0, &Image);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) {
    gBS->UnloadImage(Image);
    return Status;
  }
  Loaded->LoadOptions = Option->OptionalData;
  Loaded->LoadOptionsSize = Option->OptionalDataSize;
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  Status = gBS->StartImage(Image, &ExitDataSize, &ExitData);
  if (ExitData != nullptr) {
    FreePool(ExitData);
  }
  // A driver that stays must not point at the variable's buffer, which goes away now.
  if (!EFI_ERROR(gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)))) {
    Loaded->LoadOptions = nullptr;
    Loaded->LoadOptionsSize = 0;
  }
  return Status;
}

// Option Number of Kind, read and parsed: *Data (pool) holds the variable *View points into. What is wrong with
// it is reported here.
EFI_STATUS ReadOption(CONST BOOT_OPTION_KIND *Kind, UINT16 Number, OPTION_NAME &Name, VOID **Data,
                      LOAD_OPTION_VIEW *View) {
  OptionVariableName(Kind, Name, Number);
  UINTN Size = 0;
  EFI_STATUS Status = ReadGlobalVariable(Name, Data, &Size);
  if (EFI_ERROR(Status)) {
    Print(u"%s: %r\r\n", Name, Status);
    return Status;
  }
  Status = ParseLoadOption(static_cast<UINT8 *>(*Data), Size, View);
  if (EFI_ERROR(Status)) {
    Print(u"%s: damaged load option: %r\r\n", Name, Status);
    FreePool(*Data);
    *Data = nullptr;
  }
  return Status;
}

} // namespace

EFI_STATUS BootWriteOptions(IN CONST BOOT_OPTION_KIND *Kind, IN EFI_HANDLE Volume, IN CHAR16 *Text,
                            OUT UINTN *Count) {
  *Count = 0;
  UINT16 *Order = static_cast<UINT16 *>(AllocatePool(MAX_BOOT_OPTIONS * sizeof(UINT16)));
  if (Order == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CONST CHAR16 *FileName = Kind->File[0] == u'\\' ? Kind->File + 1 : Kind->File;
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Written = 0;
  UINTN LineNumber = 0;
  CHAR16 *Cursor = Text;
  for (CHAR16 *Line = BootNextLine(&Cursor); Line != nullptr; Line = BootNextLine(&Cursor)) {
    LineNumber++;
    Line = BootTrim(Line);
    if (*Line == 0 || *Line == u'#') {
      continue;
    }
    // DESCRIPTION | IMAGE | LOAD-OPTIONS: the options are the rest of the line, bars and all.
    CHAR16 *Fields[3] = {Line, nullptr, nullptr};
    for (UINTN Field = 1; Field < 3; Field++) {
      CHAR16 *Bar = Fields[Field - 1];
      while (*Bar != 0 && *Bar != u'|') {
        Bar++;
      }
      if (*Bar == 0) {
        break;
      }
      *Bar = 0;
      Fields[Field] = Bar + 1;
    }
    CHAR16 *Description = BootTrim(Fields[0]);
    CHAR16 *Image = Fields[1] == nullptr ? nullptr : BootTrim(Fields[1]);
    CHAR16 *Options = Fields[2] == nullptr ? const_cast<CHAR16 *>(u"") : BootTrim(Fields[2]);
    if (*Description == 0 || Image == nullptr || *Image == 0) {
      Print(u"%s: line %u: expected DESCRIPTION | IMAGE | LOAD-OPTIONS\r\n", FileName,
            static_cast<UINT32>(LineNumber));
      continue;
    }
    if (Written == MAX_BOOT_OPTIONS) {
      Print(u"%s: line %u: too many options\r\n", FileName, static_cast<UINT32>(LineNumber));
      break;
    }
    EFI_DEVICE_PATH_PROTOCOL *Path = ImagePath(Volume, Image);
    if (Path == nullptr || !IsDevicePathValid(Path, 0)) {
      Print(u"%s: line %u: '%s' is no path\r\n", FileName, static_cast<UINT32>(LineNumber), Image);
      if (Path != nullptr) {
        FreePool(Path);
      }
      continue;
    }
    UINTN Size = 0;
    VOID *Blob = BuildLoadOption(Description, Path, Options, &Size);
    FreePool(Path);
    if (Blob == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    OPTION_NAME Name;
    OptionVariableName(Kind, Name, Written);
    Status = gRT->SetVariable(Name, &gEfiGlobalVariableGuid, BOOT_VARIABLE_ATTRIBUTES, Size, Blob);
    FreePool(Blob);
    if (EFI_ERROR(Status)) {
      break;
    }
    Order[Written] = static_cast<UINT16>(Written);
    Written++;
  }
  if (!EFI_ERROR(Status)) {
    DeleteStaleOptions(Kind, Written);
    CHAR16 *OrderName = const_cast<CHAR16 *>(Kind->Order);
    Status = Written == 0 ? gRT->SetVariable(OrderName, &gEfiGlobalVariableGuid, 0, 0, nullptr)
                          : gRT->SetVariable(OrderName, &gEfiGlobalVariableGuid, BOOT_VARIABLE_ATTRIBUTES,
                                             Written * sizeof(UINT16), Order);
    if (Status == EFI_NOT_FOUND && Written == 0) {
      Status = EFI_SUCCESS;
    }
  }
  FreePool(Order);
  *Count = EFI_ERROR(Status) ? 0 : Written;
  return Status;
}

EFI_STATUS BootFromBootOrder(VOID) {
  VOID *Order = nullptr;
  UINTN OrderSize = 0;
  EFI_STATUS Status = ReadGlobalVariable(BOOT_OPTIONS.Order, &Order, &OrderSize);
  if (EFI_ERROR(Status)) {
    Print(u"Boot: no BootOrder: %r\r\n", Status);
    return Status;
  }
  EFI_STATUS Last = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < OrderSize / sizeof(UINT16); Index++) {
    OPTION_NAME Name;
    VOID *Data = nullptr;
    LOAD_OPTION_VIEW Option;
    Status = ReadOption(&BOOT_OPTIONS, OrderEntry(Order, Index), Name, &Data, &Option);
    if (EFI_ERROR(Status)) {
      Last = Status;
      continue;
    }
    if ((Option.Attributes & LOAD_OPTION_ACTIVE) != 0) {
      Status = StartOption(&Option);
      Last = Status;
      if (EFI_ERROR(Status)) {
        Print(u"%s: %s: %r\r\n", Name, Option.Description, Status);
      }
    }
    FreePool(Data);
    // An option that booted and came back successfully ends the boot.
    if (Last == EFI_SUCCESS) {
      break;
    }
  }
  FreePool(Order);
  return Last;
}

VOID BootStartDrivers(OUT BOOLEAN *Started, OUT BOOLEAN *ForceReconnect) {
  *Started = FALSE;
  *ForceReconnect = FALSE;
  VOID *Order = nullptr;
  UINTN OrderSize = 0;
  EFI_STATUS Status = ReadGlobalVariable(DRIVER_OPTIONS.Order, &Order, &OrderSize);
  if (EFI_ERROR(Status)) {
    // No DriverOrder is the usual case: no drivers to load.
    if (Status != EFI_NOT_FOUND) {
      Print(u"Boot: DriverOrder: %r\r\n", Status);
    }
    return;
  }
  for (UINTN Index = 0; Index < OrderSize / sizeof(UINT16); Index++) {
    OPTION_NAME Name;
    VOID *Data = nullptr;
    LOAD_OPTION_VIEW Option;
    if (EFI_ERROR(ReadOption(&DRIVER_OPTIONS, OrderEntry(Order, Index), Name, &Data, &Option))) {
      continue;
    }
    if ((Option.Attributes & LOAD_OPTION_ACTIVE) != 0) {
      // A driver that fails is unloaded by the core; one that succeeds stays resident.
      Status = StartOption(&Option);
      if (EFI_ERROR(Status)) {
        Print(u"%s: %s: %r\r\n", Name, Option.Description, Status);
      } else {
        *Started = TRUE;
        *ForceReconnect = *ForceReconnect || (Option.Attributes & LOAD_OPTION_FORCE_RECONNECT) != 0;
      }
    }
    FreePool(Data);
  }
  FreePool(Order);
}
