// dmpstore: the variables the runtime services enumerate, each as a header line and a hexadecimal dump.
#include "ShellInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// Implements the dmpstore shell command: it checks its arguments, then walks the firmware's
// variable list and prints the entries that match an optional name and vendor GUID. The walk keeps
// its position in the current name and GUID, which it hands back for each step. Each match goes to
// DumpVariable, which reads the data and prints it. A variable that cannot be read is reported,
// and the walk goes on.
constexpr UINTN DUMP_BYTES_PER_LINE = 16;

struct ATTRIBUTE_NAME {
  UINT32 Attribute;
  CONST CHAR16 *Name;
};
// Table order is output order, so 0x7 prints as NV+BS+RT. Bits without an entry print nothing, and
// a value made up only of such bits reads as "none".
constexpr ATTRIBUTE_NAME AttributeNames[] = {
    {EFI_VARIABLE_NON_VOLATILE, u"NV"},
    {EFI_VARIABLE_BOOTSERVICE_ACCESS, u"BS"},
    {EFI_VARIABLE_RUNTIME_ACCESS, u"RT"},
    {EFI_VARIABLE_HARDWARE_ERROR_RECORD, u"HR"},
    {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, u"AW"},
    {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, u"AT"},
    {EFI_VARIABLE_APPEND_WRITE, u"AP"},
    {EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS, u"EA"},
};

VOID PrintAttributes(UINT32 Attributes) {
  BOOLEAN First = TRUE;
  for (CONST ATTRIBUTE_NAME &Entry : AttributeNames) {
    if ((Attributes & Entry.Attribute) != 0) {
      Print(First ? u"%s" : u"+%s", Entry.Name);
      First = FALSE;
    }
  }
  if (First) {
    Print(u"none");
  }
}

VOID PrintDump(CONST UINT8 *Data, UINTN Size) {
  for (UINTN Offset = 0; Offset < Size; Offset += DUMP_BYTES_PER_LINE) {
    UINTN Count = MIN(DUMP_BYTES_PER_LINE, Size - Offset);
    CHAR16 Text[DUMP_BYTES_PER_LINE + 1];
    Print(u"%08lX:", static_cast<UINT64>(Offset));
    for (UINTN Index = 0; Index < DUMP_BYTES_PER_LINE; Index++) {
      // A short last line is padded to keep the text column aligned. With Size 20 the second line
      // has Count 4: four bytes, then twelve blanks of three characters, and Text ends at index 4.
      if (Index < Count) {
        UINT8 Byte = Data[Offset + Index];
        Print(u" %02X", Byte);
        Text[Index] = Byte >= 0x20 && Byte < 0x7F ? static_cast<CHAR16>(Byte) : u'.';
      } else {
        Print(u"   ");
      }
    }
    Text[Count] = 0;
    Print(u"  *%s*\r\n", Text);
  }
}

// Prints one variable; its data is read here.
EFI_STATUS DumpVariable(CHAR16 *Name, EFI_GUID *Guid) {
  UINT32 Attributes = 0;
  UINTN Size = 0;
  // Asking with size 0 brings back the needed size with EFI_BUFFER_TOO_SMALL. If this first call
  // succeeds there is no data, and PrintDump does nothing for size 0, so the NULL pointer is not
  // read.
  EFI_STATUS Status = gRT->GetVariable(Name, Guid, &Attributes, &Size, nullptr);
  UINT8 *Data = nullptr;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Data = static_cast<UINT8 *>(AllocatePool(Size == 0 ? 1 : Size));
    Status = Data == nullptr ? EFI_OUT_OF_RESOURCES : gRT->GetVariable(Name, Guid, &Attributes, &Size, Data);
  }
  if (EFI_ERROR(Status)) {
    ErrorPrint(u"dmpstore: cannot read '%g:%s': %r\r\n", Guid, Name, Status);
  } else {
    Print(u"Variable ");
    PrintAttributes(Attributes);
    Print(u" '%g:%s' DataSize = 0x%lX\r\n", Guid, Name, static_cast<UINT64>(Size));
    PrintDump(Data, Size);
  }
  if (Data != nullptr) {
    FreePool(Data);
  }
  return Status;
}

VOID PrintUsage() { ErrorPrint(u"dmpstore: usage: dmpstore [-guid GUID] [NAME]\r\n"); }

} // namespace

EFI_STATUS ShellCommandDmpstore(IN UINTN Argc, IN CHAR16 **Argv) {
  CONST CHAR16 *Name = nullptr;
  EFI_GUID Filter;
  BOOLEAN ByGuid = FALSE;
  for (UINTN Index = 1; Index < Argc; Index++) {
    if (StriCmp(Argv[Index], u"-guid") == 0) {
      if (ByGuid || Index + 1 >= Argc) {
        PrintUsage();
        return EFI_INVALID_PARAMETER;
      }
      Index++;
      if (RETURN_ERROR(StrToGuid(Argv[Index], &Filter))) {
        ErrorPrint(u"dmpstore: '%s' is not a GUID\r\n", Argv[Index]);
        return EFI_INVALID_PARAMETER;
      }
      ByGuid = TRUE;
    } else if (Name == nullptr && Argv[Index][0] != u'-') {
      Name = Argv[Index];
    } else {
      PrintUsage();
      return EFI_INVALID_PARAMETER;
    }
  }
  if (gRT == nullptr) {
    return EFI_UNSUPPORTED;
  }

  UINTN Capacity = 64 * sizeof(CHAR16);
  // The walk starts from an empty name, which the zeroed buffer provides.
  CHAR16 *Current = static_cast<CHAR16 *>(AllocateZeroPool(Capacity));
  if (Current == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_GUID Guid;
  ZeroMem(&Guid, sizeof(Guid));
  EFI_STATUS Result = EFI_SUCCESS;
  UINTN Found = 0;
  for (;;) {
    // The call can overwrite Size, so the real capacity is set again each round.
    UINTN Size = Capacity;
    EFI_STATUS Status = gRT->GetNextVariableName(&Size, Current, &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // The buffer must still hold the previous name for the walk to go on from it.
      CHAR16 *Larger = static_cast<CHAR16 *>(ReallocatePool(Capacity, Size, Current));
      // A failed ReallocatePool leaves the old buffer allocated, and it is freed after the loop.
      if (Larger == nullptr) {
        Result = EFI_OUT_OF_RESOURCES;
        break;
      }
      Current = Larger;
      Capacity = Size;
      continue;
    }
    if (Status == EFI_NOT_FOUND) {
      break;
    }
    if (EFI_ERROR(Status)) {
      ErrorPrint(u"dmpstore: the variables cannot be listed: %r\r\n", Status);
      Result = Status;
      break;
    }
    // Filtering must leave Current and Guid as they are, since the next step starts from them. The
    // name comparison is case-sensitive.
    if ((ByGuid && !CompareGuid(&Guid, &Filter)) || (Name != nullptr && StrCmp(Name, Current) != 0)) {
      continue;
    }
    // Counted before reading, so a match that cannot be read is not also reported as missing.
    Found++;
    Status = DumpVariable(Current, &Guid);
    if (EFI_ERROR(Status)) {
      Result = Status;
    }
  }
  FreePool(Current);
  // Finding nothing is a failure only when a filter was given.
  if (!EFI_ERROR(Result) && Found == 0 && (Name != nullptr || ByGuid)) {
    if (Name != nullptr) {
      ErrorPrint(u"dmpstore: no variable '%s'\r\n", Name);
    } else {
      ErrorPrint(u"dmpstore: no variable with GUID %g\r\n", &Filter);
    }
    Result = EFI_NOT_FOUND;
  }
  return Result;
}
