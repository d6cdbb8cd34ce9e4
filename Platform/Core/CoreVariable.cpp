// Variable services: an in-memory store of variables (name, vendor GUID, attributes, data), kept in the order they
// were created, which is the order GetNextVariableName reports. Non-volatile variables also live in the board's
// persistent store as one blob, rewritten whole after every change of one of them; a change whose blob cannot be
// written is undone and answers EFI_DEVICE_ERROR.
//
// The blob (all fields little-endian, records packed without alignment):
//
//   header, 32 bytes:
//     UINT32   Magic        "FWVS" (0x53565746)
//     UINT16   Version      1
//     UINT16   HeaderSize   32
//     UINT32   BodyLength   bytes after the header; the blob is exactly HeaderSize + BodyLength bytes
//     UINT32   BodyCrc32    CRC-32 (IEEE 802.3, as CalculateCrc32) of those BodyLength bytes
//     UINT32   RecordCount
//     UINT32   Reserved[3]  zero
//   body: RecordCount records, in enumeration order, each:
//     EFI_GUID VendorGuid
//     UINT32   Attributes   as stored: non-volatile, boot service access, never EFI_VARIABLE_APPEND_WRITE
//     UINT32   NameSize     bytes of Name with its terminator (even, at least 4)
//     UINT32   DataSize     bytes of Data (at least 1)
//     UINT32   Reserved     zero
//     CHAR16   Name[NameSize / 2]   the only null character is the last one
//     UINT8    Data[DataSize]
//
// At start-up a blob that fails any check (length, magic, version, CRC, a record running past the body, a bad
// name (a hardware error record not named and filed as SetVariable would), attributes or size, a duplicate, more
// than the store holds, bytes after the last record) is reported with "variable store damaged: ..." and ignored
// whole: the store starts empty.
//
// Authenticated variables are not supported: this firmware holds no keys to check an authentication descriptor
// with. EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS (deprecated) answers EFI_UNSUPPORTED, as UEFI prescribes for it;
// the time-based and enhanced authenticated attributes answer EFI_SECURITY_VIOLATION, since no descriptor can pass
// verification here.
//
// Limits: name plus data at most CORE_VARIABLE_MAX_SIZE bytes per variable (EFI_INVALID_PARAMETER beyond, as
// UEFI says for a DataSize above the maximum allowed); each storage class (volatile, non-volatile, hardware error
// records) has a fixed capacity counted in record bytes (header + name + data, as in the blob), EFI_OUT_OF_RESOURCES
// when a change would not fit.
#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

namespace {

constexpr UINT32 CORE_VARIABLE_SIGNATURE = SIGNATURE_32('V', 'A', 'R', 'S');
constexpr UINT32 CORE_VARIABLE_STORE_MAGIC = SIGNATURE_32('F', 'W', 'V', 'S');
constexpr UINT16 CORE_VARIABLE_STORE_VERSION = 1;

constexpr UINTN CORE_VARIABLE_MAX_SIZE = 32 * SIZE_1KB;
constexpr UINTN CORE_VARIABLE_NV_CAPACITY = 128 * SIZE_1KB;
constexpr UINTN CORE_VARIABLE_VOLATILE_CAPACITY = 128 * SIZE_1KB;
constexpr UINTN CORE_VARIABLE_HW_ERR_CAPACITY = 32 * SIZE_1KB;

constexpr UINT32 CORE_VARIABLE_ACCESS = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 CORE_VARIABLE_HW_ERR_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 CORE_VARIABLE_KNOWN_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
    EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE |
    EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;

// Hardware error records belong to this vendor and are named HwErrRec#### (four hexadecimal digits).
constexpr EFI_GUID CORE_HARDWARE_ERROR_VARIABLE_GUID = {
    0x414e6bdd, 0xe47b, 0x47cc, {0xb2, 0x44, 0xbb, 0x61, 0x02, 0x0c, 0xf5, 0x16}};
constexpr CHAR16 CORE_HARDWARE_ERROR_PREFIX[] = u"HwErrRec";

typedef struct {
  UINT32 Magic;
  UINT16 Version;
  UINT16 HeaderSize;
  UINT32 BodyLength;
  UINT32 BodyCrc32;
  UINT32 RecordCount;
  UINT32 Reserved[3];
} CORE_VARIABLE_STORE_HEADER;
UEFI_LAYOUT(CORE_VARIABLE_STORE_HEADER, 32);
UEFI_OFFSET(CORE_VARIABLE_STORE_HEADER, BodyLength, 8);
UEFI_OFFSET(CORE_VARIABLE_STORE_HEADER, RecordCount, 16);

typedef struct {
  EFI_GUID VendorGuid;
  UINT32 Attributes;
  UINT32 NameSize;
  UINT32 DataSize;
  UINT32 Reserved;
} CORE_VARIABLE_STORE_RECORD;
UEFI_LAYOUT(CORE_VARIABLE_STORE_RECORD, 32);
UEFI_OFFSET(CORE_VARIABLE_STORE_RECORD, Attributes, 16);
UEFI_OFFSET(CORE_VARIABLE_STORE_RECORD, DataSize, 24);

struct CORE_VARIABLE {
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_GUID Guid;
  UINT32 Attributes;
  UINTN NameSize; // bytes, terminator included
  CHAR16 *Name;   // in the same allocation, after the record
  UINTN DataSize;
  UINT8 *Data;
};

enum CORE_VARIABLE_CLASS { CoreVariableVolatile, CoreVariableNonVolatile, CoreVariableHardwareError };

LIST_ENTRY mVariables; // all zero until CoreVariableInit

BOOLEAN StoreReady() { return mVariables.ForwardLink != nullptr; }

CORE_VARIABLE_CLASS ClassOf(UINT32 Attributes) {
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
    return CoreVariableHardwareError;
  }
  return (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? CoreVariableNonVolatile : CoreVariableVolatile;
}

UINTN CapacityOf(CORE_VARIABLE_CLASS Class) {
  switch (Class) {
  case CoreVariableHardwareError:
    return CORE_VARIABLE_HW_ERR_CAPACITY;
  case CoreVariableNonVolatile:
    return CORE_VARIABLE_NV_CAPACITY;
  default:
    return CORE_VARIABLE_VOLATILE_CAPACITY;
  }
}

UINTN RecordBytes(UINTN NameSize, UINTN DataSize) { return sizeof(CORE_VARIABLE_STORE_RECORD) + NameSize + DataSize; }

UINTN UsedBytes(LIST_ENTRY *List, CORE_VARIABLE_CLASS Class) {
  UINTN Used = 0;
  LIST_ENTRY *Entry;
  BASE_LIST_FOR_EACH(Entry, List) {
    CORE_VARIABLE *Variable = BASE_CR(Entry, CORE_VARIABLE, Link);
    if (ClassOf(Variable->Attributes) == Class) {
      Used += RecordBytes(Variable->NameSize, Variable->DataSize);
    }
  }
  return Used;
}

// After ExitBootServices only runtime variables exist for callers.
BOOLEAN IsVisible(CONST CORE_VARIABLE *Variable) {
  return !gCoreBootServicesExited || (Variable->Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

CORE_VARIABLE *FindIn(LIST_ENTRY *List, CONST CHAR16 *Name, CONST EFI_GUID *Guid, BOOLEAN VisibleOnly) {
  LIST_ENTRY *Entry;
  BASE_LIST_FOR_EACH(Entry, List) {
    CORE_VARIABLE *Variable = BASE_CR(Entry, CORE_VARIABLE, Link);
    if ((!VisibleOnly || IsVisible(Variable)) && CompareGuid(&Variable->Guid, Guid) &&
        StrCmp(Variable->Name, Name) == 0) {
      return Variable;
    }
  }
  return nullptr;
}

CORE_VARIABLE *Find(CONST CHAR16 *Name, CONST EFI_GUID *Guid) { return FindIn(&mVariables, Name, Guid, TRUE); }

CORE_VARIABLE *NextVisible(LIST_ENTRY *From) {
  for (LIST_ENTRY *Entry = From->ForwardLink; Entry != &mVariables; Entry = Entry->ForwardLink) {
    CORE_VARIABLE *Variable = BASE_CR(Entry, CORE_VARIABLE, Link);
    if (IsVisible(Variable)) {
      return Variable;
    }
  }
  return nullptr;
}

// Attribute combinations a variable may be written (or asked about) with.
EFI_STATUS CheckAttributes(UINT32 Attributes) {
  if ((Attributes & ~CORE_VARIABLE_KNOWN_ATTRIBUTES) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) {
    return EFI_UNSUPPORTED;
  }
  if ((Attributes &
       (EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS)) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 &&
      (Attributes & CORE_VARIABLE_HW_ERR_ATTRIBUTES) != CORE_VARIABLE_HW_ERR_ATTRIBUTES) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

BOOLEAN IsHardwareErrorRecordName(CONST CHAR16 *Name, CONST EFI_GUID *Guid) {
  if (!CompareGuid(Guid, &CORE_HARDWARE_ERROR_VARIABLE_GUID)) {
    return FALSE;
  }
  constexpr UINTN PrefixLength = sizeof(CORE_HARDWARE_ERROR_PREFIX) / sizeof(CHAR16) - 1;
  for (UINTN Index = 0; Index < PrefixLength; Index++) {
    if (Name[Index] != CORE_HARDWARE_ERROR_PREFIX[Index]) {
      return FALSE;
    }
  }
  for (UINTN Index = PrefixLength; Index < PrefixLength + 4; Index++) {
    CHAR16 Digit = Name[Index];
    if (!((Digit >= u'0' && Digit <= u'9') || (Digit >= u'A' && Digit <= u'F') || (Digit >= u'a' && Digit <= u'f'))) {
      return FALSE;
    }
  }
  return Name[PrefixLength + 4] == 0;
}

CORE_VARIABLE *NewVariable(CONST EFI_GUID *Guid, UINT32 Attributes, CONST VOID *Name, UINTN NameSize, CONST VOID *Data,
                           UINTN DataSize) {
  CORE_VARIABLE *Variable = static_cast<CORE_VARIABLE *>(CoreAllocateInternal(sizeof(CORE_VARIABLE) + NameSize));
  if (Variable == nullptr) {
    return nullptr;
  }
  Variable->Data = static_cast<UINT8 *>(CoreAllocateInternal(DataSize));
  if (Variable->Data == nullptr) {
    CoreFreeInternal(Variable);
    return nullptr;
  }
  Variable->Signature = CORE_VARIABLE_SIGNATURE;
  CopyGuid(&Variable->Guid, Guid);
  Variable->Attributes = Attributes;
  Variable->Name = reinterpret_cast<CHAR16 *>(Variable + 1);
  Variable->NameSize = NameSize;
  CopyMem(Variable->Name, Name, NameSize);
  Variable->DataSize = DataSize;
  CopyMem(Variable->Data, Data, DataSize);
  return Variable;
}

VOID FreeVariable(CORE_VARIABLE *Variable) {
  CoreFreeInternal(Variable->Data);
  CoreFreeInternal(Variable);
}

VOID FreeList(LIST_ENTRY *List) {
  while (!IsListEmpty(List)) {
    CORE_VARIABLE *Variable = BASE_CR(List->ForwardLink, CORE_VARIABLE, Link);
    RemoveEntryList(&Variable->Link);
    FreeVariable(Variable);
  }
}

// Writes every non-volatile variable to the board's store.
EFI_STATUS Persist() {
  if (gCoreBoard->VariableStoreWrite == nullptr) {
    return EFI_SUCCESS;
  }
  UINTN BodyLength = 0;
  UINT32 Count = 0;
  LIST_ENTRY *Entry;
  BASE_LIST_FOR_EACH(Entry, &mVariables) {
    CORE_VARIABLE *Variable = BASE_CR(Entry, CORE_VARIABLE, Link);
    if ((Variable->Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
      BodyLength += RecordBytes(Variable->NameSize, Variable->DataSize);
      Count++;
    }
  }
  UINTN Size = sizeof(CORE_VARIABLE_STORE_HEADER) + BodyLength;
  UINT8 *Blob = static_cast<UINT8 *>(CoreAllocateInternal(Size));
  if (Blob == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Cursor = Blob + sizeof(CORE_VARIABLE_STORE_HEADER);
  BASE_LIST_FOR_EACH(Entry, &mVariables) {
    CORE_VARIABLE *Variable = BASE_CR(Entry, CORE_VARIABLE, Link);
    if ((Variable->Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      continue;
    }
    CORE_VARIABLE_STORE_RECORD Record = {};
    CopyGuid(&Record.VendorGuid, &Variable->Guid);
    Record.Attributes = Variable->Attributes;
    Record.NameSize = static_cast<UINT32>(Variable->NameSize);
    Record.DataSize = static_cast<UINT32>(Variable->DataSize);
    CopyMem(Cursor, &Record, sizeof(Record));
    Cursor += sizeof(Record);
    CopyMem(Cursor, Variable->Name, Variable->NameSize);
    Cursor += Variable->NameSize;
    CopyMem(Cursor, Variable->Data, Variable->DataSize);
    Cursor += Variable->DataSize;
  }
  CORE_VARIABLE_STORE_HEADER Header = {};
  Header.Magic = CORE_VARIABLE_STORE_MAGIC;
  Header.Version = CORE_VARIABLE_STORE_VERSION;
  Header.HeaderSize = sizeof(CORE_VARIABLE_STORE_HEADER);
  Header.BodyLength = static_cast<UINT32>(BodyLength);
  Header.BodyCrc32 = CalculateCrc32(Blob + sizeof(Header), BodyLength);
  Header.RecordCount = Count;
  CopyMem(Blob, &Header, sizeof(Header));
  EFI_STATUS Status = gCoreBoard->VariableStoreWrite(Blob, Size);
  CoreFreeInternal(Blob);
  if (EFI_ERROR(Status)) {
    CoreLog("variable store not written (%r)\n", Status);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// Parses a blob into List. On failure List is left empty and *Reason says what was wrong.
EFI_STATUS ParseStore(CONST UINT8 *Blob, UINTN Size, LIST_ENTRY *List, CONST CHAR8 **Reason) {
  CORE_VARIABLE_STORE_HEADER Header;
  if (Size < sizeof(Header)) {
    *Reason = "truncated header";
    return EFI_VOLUME_CORRUPTED;
  }
  CopyMem(&Header, Blob, sizeof(Header));
  if (Header.Magic != CORE_VARIABLE_STORE_MAGIC) {
    *Reason = "wrong magic";
    return EFI_VOLUME_CORRUPTED;
  }
  if (Header.Version != CORE_VARIABLE_STORE_VERSION || Header.HeaderSize != sizeof(Header)) {
    *Reason = "unknown version";
    return EFI_VOLUME_CORRUPTED;
  }
  if (Header.BodyLength != Size - sizeof(Header)) {
    *Reason = "length does not match (truncated or extended)";
    return EFI_VOLUME_CORRUPTED;
  }
  CONST UINT8 *Body = Blob + sizeof(Header);
  if (CalculateCrc32(Body, Header.BodyLength) != Header.BodyCrc32) {
    *Reason = "bad CRC";
    return EFI_CRC_ERROR;
  }
  UINTN Offset = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT32 Index = 0; Index < Header.RecordCount && !EFI_ERROR(Status); Index++) {
    CORE_VARIABLE_STORE_RECORD Record;
    if (Header.BodyLength - Offset < sizeof(Record)) {
      *Reason = "record runs past the end";
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    CopyMem(&Record, Body + Offset, sizeof(Record));
    Offset += sizeof(Record);
    UINTN NameSize = Record.NameSize;
    UINTN DataSize = Record.DataSize;
    if (NameSize > Header.BodyLength - Offset || DataSize > Header.BodyLength - Offset - NameSize) {
      *Reason = "record runs past the end";
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    if (NameSize < 2 * sizeof(CHAR16) || (NameSize % sizeof(CHAR16)) != 0 || DataSize == 0 ||
        NameSize + DataSize > CORE_VARIABLE_MAX_SIZE) {
      *Reason = "bad record size";
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    UINT32 Attributes = Record.Attributes;
    if (EFI_ERROR(CheckAttributes(Attributes)) || (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 ||
        (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0 || (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
      *Reason = "bad attributes";
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    // Names are unaligned in the blob: they are checked on the record's aligned copy.
    CORE_VARIABLE *Named =
        NewVariable(&Record.VendorGuid, Attributes, Body + Offset, NameSize, Body + Offset + NameSize, DataSize);
    if (Named == nullptr) {
      *Reason = "out of memory";
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Offset += NameSize + DataSize;
    UINTN Characters = NameSize / sizeof(CHAR16);
    // A hardware error record has the one name and vendor SetVariable would have given it.
    if (Named->Name[Characters - 1] != 0 || StrnLenS(Named->Name, Characters) != Characters - 1 ||
        ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 &&
         !IsHardwareErrorRecordName(Named->Name, &Named->Guid))) {
      FreeVariable(Named);
      *Reason = "bad name";
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    if (FindIn(List, Named->Name, &Named->Guid, FALSE) != nullptr) {
      FreeVariable(Named);
      *Reason = "duplicate variable";
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    InsertTailList(List, &Named->Link);
  }
  if (!EFI_ERROR(Status) && Offset != Header.BodyLength) {
    *Reason = "bytes after the last record";
    Status = EFI_VOLUME_CORRUPTED;
  }
  if (!EFI_ERROR(Status) && (UsedBytes(List, CoreVariableNonVolatile) > CORE_VARIABLE_NV_CAPACITY ||
                             UsedBytes(List, CoreVariableHardwareError) > CORE_VARIABLE_HW_ERR_CAPACITY)) {
    *Reason = "more than the store holds";
    Status = EFI_VOLUME_CORRUPTED;
  }
  if (EFI_ERROR(Status)) {
    FreeList(List);
  }
  return Status;
}

VOID LoadStore() {
  if (gCoreBoard->VariableStoreRead == nullptr) {
    return;
  }
  VOID *Blob = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = gCoreBoard->VariableStoreRead(&Blob, &Size);
  if (Status == EFI_NOT_FOUND) {
    return;
  }
  if (EFI_ERROR(Status)) {
    CoreLog("variable store damaged: not readable (%r)\n", Status);
    return;
  }
  LIST_ENTRY Loaded;
  InitializeListHead(&Loaded);
  CONST CHAR8 *Reason = "";
  Status =
      Blob == nullptr ? EFI_VOLUME_CORRUPTED : ParseStore(static_cast<CONST UINT8 *>(Blob), Size, &Loaded, &Reason);
  if (Blob != nullptr) {
    gCoreBoard->PoolFree(Blob);
  }
  if (EFI_ERROR(Status)) {
    CoreLog("variable store damaged: %a; starting with no variables\n", Reason);
    return;
  }
  while (!IsListEmpty(&Loaded)) {
    LIST_ENTRY *Entry = Loaded.ForwardLink;
    RemoveEntryList(Entry);
    InsertTailList(&mVariables, Entry);
  }
}

EFI_STATUS DeleteVariable(CORE_VARIABLE *Variable) {
  LIST_ENTRY *Previous = Variable->Link.BackLink;
  RemoveEntryList(&Variable->Link);
  if ((Variable->Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
    EFI_STATUS Status = Persist();
    if (EFI_ERROR(Status)) {
      InsertHeadList(Previous, &Variable->Link);
      return Status;
    }
  }
  FreeVariable(Variable);
  return EFI_SUCCESS;
}

EFI_STATUS UpdateVariable(CORE_VARIABLE *Variable, BOOLEAN Append, CONST VOID *Data, UINTN DataSize) {
  if (!Append && DataSize == Variable->DataSize && CompareMem(Variable->Data, Data, DataSize) == 0) {
    return EFI_SUCCESS;
  }
  UINTN Kept = Append ? Variable->DataSize : 0;
  UINT8 *NewData = static_cast<UINT8 *>(CoreAllocateInternal(Kept + DataSize));
  if (NewData == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(NewData, Variable->Data, Kept);
  CopyMem(NewData + Kept, Data, DataSize);
  UINT8 *OldData = Variable->Data;
  UINTN OldSize = Variable->DataSize;
  Variable->Data = NewData;
  Variable->DataSize = Kept + DataSize;
  if ((Variable->Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
    EFI_STATUS Status = Persist();
    if (EFI_ERROR(Status)) {
      Variable->Data = OldData;
      Variable->DataSize = OldSize;
      CoreFreeInternal(NewData);
      return Status;
    }
  }
  CoreFreeInternal(OldData);
  return EFI_SUCCESS;
}

EFI_STATUS CreateVariable(CONST CHAR16 *Name, UINTN NameSize, CONST EFI_GUID *Guid, UINT32 Attributes, CONST VOID *Data,
                          UINTN DataSize) {
  CORE_VARIABLE *Variable = NewVariable(Guid, Attributes, Name, NameSize, Data, DataSize);
  if (Variable == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  InsertTailList(&mVariables, &Variable->Link);
  if ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
    EFI_STATUS Status = Persist();
    if (EFI_ERROR(Status)) {
      RemoveEntryList(&Variable->Link);
      FreeVariable(Variable);
      return Status;
    }
  }
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS CoreVariableInit(VOID) {
  InitializeListHead(&mVariables);
  LoadStore();
  return EFI_SUCCESS;
}

VOID CoreVariableShutdown(VOID) {
  if (!StoreReady()) {
    return;
  }
  FreeList(&mVariables);
  mVariables = {};
}

EFI_STATUS EFIAPI CoreGetVariable(IN CHAR16 *VariableName, IN EFI_GUID *VendorGuid, OUT UINT32 *Attributes OPTIONAL,
                                  IN OUT UINTN *DataSize, OUT VOID *Data OPTIONAL) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!StoreReady() || VariableName[0] == 0) {
    return EFI_NOT_FOUND;
  }
  CORE_VARIABLE *Variable = Find(VariableName, VendorGuid);
  if (Variable == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Attributes != nullptr) {
    *Attributes = Variable->Attributes;
  }
  if (*DataSize < Variable->DataSize) {
    *DataSize = Variable->DataSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Only a buffer that would be written to has to be there: probing the size with no buffer is fine.
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CopyMem(Data, Variable->Data, Variable->DataSize);
  *DataSize = Variable->DataSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreGetNextVariableName(IN OUT UINTN *VariableNameSize, IN OUT CHAR16 *VariableName,
                                          IN OUT EFI_GUID *VendorGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Characters = *VariableNameSize / sizeof(CHAR16);
  if (StrnLenS(VariableName, Characters) >= Characters) {
    return EFI_INVALID_PARAMETER;
  }
  if (!StoreReady()) {
    return EFI_NOT_FOUND;
  }
  CORE_VARIABLE *Next;
  if (VariableName[0] == 0) {
    Next = NextVisible(&mVariables);
  } else {
    CORE_VARIABLE *Current = Find(VariableName, VendorGuid);
    if (Current == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Next = NextVisible(&Current->Link);
  }
  if (Next == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (*VariableNameSize < Next->NameSize) {
    *VariableNameSize = Next->NameSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(VariableName, Next->Name, Next->NameSize);
  CopyGuid(VendorGuid, &Next->Guid);
  *VariableNameSize = Next->NameSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreSetVariable(IN CHAR16 *VariableName, IN EFI_GUID *VendorGuid, IN UINT32 Attributes,
                                  IN UINTN DataSize, IN VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || VariableName[0] == 0 || (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = CheckAttributes(Attributes);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 && !IsHardwareErrorRecordName(VariableName, VendorGuid)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!StoreReady()) {
    return EFI_NOT_FOUND;
  }
  BOOLEAN Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  UINT32 Stored = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // The name counts against the variable's size; a longer one cannot be stored at all.
  UINTN NameSize = StrnSizeS(VariableName, CORE_VARIABLE_MAX_SIZE / sizeof(CHAR16));
  if (NameSize > CORE_VARIABLE_MAX_SIZE) {
    return EFI_INVALID_PARAMETER;
  }

  CORE_VARIABLE *Existing = Find(VariableName, VendorGuid);
  // At runtime only non-volatile runtime variables can be written; volatile ones are read-only from then on.
  constexpr UINT32 RUNTIME_WRITABLE = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS;
  if (gCoreBootServicesExited && Existing != nullptr && (Existing->Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
    return EFI_WRITE_PROTECTED;
  }
  if (gCoreBootServicesExited && Attributes != 0 && (Attributes & RUNTIME_WRITABLE) != RUNTIME_WRITABLE) {
    return EFI_INVALID_PARAMETER;
  }
  if (Existing != nullptr && Attributes != 0 && Stored != Existing->Attributes) {
    return EFI_INVALID_PARAMETER;
  }
  if ((!Append && DataSize == 0) || (Stored & CORE_VARIABLE_ACCESS) == 0) {
    return Existing == nullptr ? EFI_NOT_FOUND : DeleteVariable(Existing);
  }
  if (DataSize == 0) {
    // Appending nothing changes nothing, but there must be something to append to.
    return Existing == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
  }

  UINTN Kept = (Existing != nullptr && Append) ? Existing->DataSize : 0;
  if (DataSize > CORE_VARIABLE_MAX_SIZE || NameSize + Kept + DataSize > CORE_VARIABLE_MAX_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  CORE_VARIABLE_CLASS Class = ClassOf(Stored);
  UINTN Used = UsedBytes(&mVariables, Class);
  if (Existing != nullptr) {
    Used -= RecordBytes(Existing->NameSize, Existing->DataSize);
  }
  if (Used + RecordBytes(NameSize, Kept + DataSize) > CapacityOf(Class)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Existing != nullptr) {
    return UpdateVariable(Existing, Append, Data, DataSize);
  }
  return CreateVariable(VariableName, NameSize, VendorGuid, Stored, Data, DataSize);
}

EFI_STATUS EFIAPI CoreQueryVariableInfo(IN UINT32 Attributes, OUT UINT64 *MaximumVariableStorageSize,
                                        OUT UINT64 *RemainingVariableStorageSize, OUT UINT64 *MaximumVariableSize) {
  if (MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr || (Attributes & CORE_VARIABLE_ACCESS) == 0 ||
      (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = CheckAttributes(Attributes);
  if (Status == EFI_SECURITY_VIOLATION) {
    // No storage exists for authenticated variables.
    return EFI_UNSUPPORTED;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (gCoreBootServicesExited && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  CORE_VARIABLE_CLASS Class = ClassOf(Attributes);
  UINTN Capacity = CapacityOf(Class);
  UINTN Used = StoreReady() ? UsedBytes(&mVariables, Class) : 0;
  *MaximumVariableStorageSize = Capacity;
  *RemainingVariableStorageSize = Capacity - MIN(Used, Capacity);
  *MaximumVariableSize = CORE_VARIABLE_MAX_SIZE;
  return EFI_SUCCESS;
}
