// Component names of the driver: its own name and, for each child, a name that tells its source address. The
// lookups follow the UEFI library's language-table rules: ISO 639-2 codes are matched three characters at a
// time, RFC 4646 codes by the best match of the requested tag (trailing subtags dropped one at a time).
#include "Ip4Driver.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// One language list and its name; a table ends with an entry whose Language is NULL.
typedef struct {
  // A ';'-separated list of codes, not just one, so a single entry can answer requests in both
  // code forms.
  CHAR8 *Language;
  CHAR16 *UnicodeString;
} EFI_UNICODE_STRING_TABLE;

// Read in threes, the list gives "eng" for ISO 639-2 requests; read by separators, it also gives
// "en" for RFC 4646 ones.
CHAR8 gIp4DriverNameLanguages[] = "eng;en";
CHAR16 gIp4DriverNameText[] = u"IP4 Network Service Driver";
// Static storage, so this table must not go to FreeUnicodeStringTable, which returns its strings
// to the pool.
EFI_UNICODE_STRING_TABLE Ip4DriverNames[] = {{gIp4DriverNameLanguages, gIp4DriverNameText}, {nullptr, nullptr}};

// Holds the name of the last child asked for; rebuilt on every request.
EFI_UNICODE_STRING_TABLE *Ip4ControllerNames = nullptr;

constexpr UINTN IP4_CONTROLLER_NAME_LENGTH = 80;

// Stops at ';' or the end of the text; an empty list item has length 0.
UINTN CodeLength(CONST CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != '\0' && Text[Length] != ';') {
    Length++;
  }
  return Length;
}

// RFC 4646: the longest prefix of Language, cut at a '-', that is a whole entry of Supported. Length 0: none.
UINTN BestRfc4646Match(CONST CHAR8 *Supported, CONST CHAR8 *Language) {
  // With "en-US" against "en", length 5 finds nothing, the cut leaves 2 and "en" matches, so the
  // result is 2. "fr" has no '-' and shrinks to 0. An empty Language gives 0 at once.
  UINTN Length = AsciiStrLen(Language);
  while (Length != 0) {
    for (CONST CHAR8 *Entry = Supported; *Entry != '\0';) {
      UINTN EntryLength = CodeLength(Entry);
      // The lengths must agree as well, or "en" would match the start of "eng". The comparison is
      // case-sensitive.
      if (EntryLength == Length && AsciiStrnCmp(Entry, Language, Length) == 0) {
        return Length;
      }
      Entry += EntryLength;
      // Steps over a separator but not over the terminating NUL, which has to stop the loop.
      if (*Entry == ';') {
        Entry++;
      }
    }
    while (Length != 0 && Language[Length - 1] != '-') {
      Length--;
    }
    if (Length != 0) {
      Length--; // drop the '-'
    }
  }
  return 0;
}

// Does the language list List hold Code (Length characters)? ISO 639-2 lists are read in steps of three.
BOOLEAN ListHolds(CONST CHAR8 *List, CONST CHAR8 *Code, UINTN Length, BOOLEAN Iso639Language) {
  if (Iso639Language) {
    // Separators are not skipped: "eng;en" is read as "eng", then ";en". The length test keeps a
    // shorter rest from being compared.
    for (; AsciiStrLen(List) >= 3; List += 3) {
      if (AsciiStrnCmp(List, Code, 3) == 0) {
        return TRUE;
      }
    }
    return FALSE;
  }
  while (*List != '\0') {
    UINTN EntryLength = CodeLength(List);
    if (EntryLength == Length && AsciiStrnCmp(List, Code, Length) == 0) {
      return TRUE;
    }
    List += EntryLength;
    if (*List == ';') {
      List++;
    }
  }
  return FALSE;
}

// The code of Language that Supported offers, as a pointer into Language and a length; FALSE when none.
BOOLEAN SupportedCode(CONST CHAR8 *Language, CONST CHAR8 *Supported, BOOLEAN Iso639Language, UINTN *Length) {
  if (Iso639Language) {
    *Length = 3;
    // The first three characters decide; whatever follows them in Language is ignored.
    return AsciiStrLen(Language) >= 3 && ListHolds(Supported, Language, 3, TRUE);
  }
  *Length = BestRfc4646Match(Supported, Language);
  return *Length != 0;
}

// Works in two steps: SupportedCode shortens the request to a code the protocol offers, then the
// table is searched for that code. "en-US" thus becomes "en" and finds an entry listed as
// "eng;en". The returned string still belongs to the table, and *UnicodeString is left alone on
// failure.
EFI_STATUS LookupUnicodeString2(IN CONST CHAR8 *Language, IN CONST CHAR8 *SupportedLanguages,
                                IN CONST EFI_UNICODE_STRING_TABLE *Table, OUT CHAR16 **UnicodeString,
                                IN BOOLEAN Iso639Language) {
  if (Language == nullptr || UnicodeString == nullptr || SupportedLanguages == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Table == nullptr) {
    return EFI_UNSUPPORTED;
  }
  UINTN Length = 0;
  if (!SupportedCode(Language, SupportedLanguages, Iso639Language, &Length)) {
    return EFI_UNSUPPORTED;
  }
  for (; Table->Language != nullptr; Table++) {
    if (ListHolds(Table->Language, Language, Length, Iso639Language)) {
      *UnicodeString = Table->UnicodeString;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

// Adds an entry by building a larger table, with copies of both strings. The allocations are made
// before the old table is touched, so on an error *Table stays valid and unchanged.
EFI_STATUS AddUnicodeString2(IN CONST CHAR8 *Language, IN CONST CHAR8 *SupportedLanguages,
                             IN OUT EFI_UNICODE_STRING_TABLE **Table, IN CONST CHAR16 *UnicodeString,
                             IN BOOLEAN Iso639Language) {
  if (Language == nullptr || SupportedLanguages == nullptr || UnicodeString == nullptr || Table == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Length = 0;
  if (!SupportedCode(Language, SupportedLanguages, Iso639Language, &Length)) {
    return EFI_UNSUPPORTED;
  }
  UINTN Count = 0;
  if (*Table != nullptr) {
    for (; (*Table)[Count].Language != nullptr; Count++) {
      if (ListHolds((*Table)[Count].Language, Language, Length, Iso639Language)) {
        // A code already in the table is refused, so its name cannot be replaced;
        // Ip4RefreshControllerName discards the table first for that reason.
        return EFI_ALREADY_STARTED;
      }
    }
  }
  // Room for the old entries, the new one and the terminator, which the zero fill provides: a
  // table of 1 entry grows to 3 records.
  auto *Grown =
      static_cast<EFI_UNICODE_STRING_TABLE *>(AllocateZeroPool((Count + 2) * sizeof(EFI_UNICODE_STRING_TABLE)));
  if (Grown == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *LanguageCopy = static_cast<CHAR8 *>(AllocateCopyPool(AsciiStrSize(Language), Language));
  auto *StringCopy = static_cast<CHAR16 *>(AllocateCopyPool(StrSize(UnicodeString), UnicodeString));
  if (LanguageCopy == nullptr || StringCopy == nullptr) {
    if (LanguageCopy != nullptr) {
      FreePool(LanguageCopy);
    }
    if (StringCopy != nullptr) {
      FreePool(StringCopy);
    }
    FreePool(Grown);
    return EFI_OUT_OF_RESOURCES;
  }
  if (Count != 0) {
    // The string pointers move to the new table, so just the old array is freed, not the strings.
    CopyMem(Grown, *Table, Count * sizeof(EFI_UNICODE_STRING_TABLE));
    FreePool(*Table);
  }
  Grown[Count].Language = LanguageCopy;
  Grown[Count].UnicodeString = StringCopy;
  *Table = Grown;
  return EFI_SUCCESS;
}

// For pool tables made by AddUnicodeString2. Table must not be NULL, since its first entry is read
// at once.
VOID FreeUnicodeStringTable(IN EFI_UNICODE_STRING_TABLE *Table) {
  for (EFI_UNICODE_STRING_TABLE *Entry = Table; Entry->Language != nullptr; Entry++) {
    FreePool(Entry->Language);
    FreePool(Entry->UnicodeString);
  }
  FreePool(Table);
}

BOOLEAN IsIso639(EFI_COMPONENT_NAME2_PROTOCOL *This) {
  // The record's address selects the matching rules, so This has to be the global itself; a copy
  // of it would be treated as RFC 4646.
  return This == reinterpret_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(&gIp4ComponentName);
}

// Is ChildHandle a child of ControllerHandle through the MNP protocol it opened there?
BOOLEAN IsMnpChildOf(EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Opens = nullptr;
  UINTN Count = 0;
  // On success the list is a pool buffer that the caller has to free, hence the single exit after
  // the loop.
  if (EFI_ERROR(gBS->OpenProtocolInformation(ControllerHandle, &gEfiManagedNetworkProtocolGuid, &Opens, &Count))) {
    return FALSE;
  }
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    // For an open made on behalf of a child, the entry's ControllerHandle holds the child's
    // handle, not that of the device.
    if (Opens[Index].ControllerHandle == ChildHandle &&
        (Opens[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
      Found = TRUE;
      break;
    }
  }
  if (Opens != nullptr) {
    FreePool(Opens);
  }
  return Found;
}

} // namespace

namespace {

// The two protocols share one record layout; calling through the other protocol's function type would not be
// sound C++, so the ISO 639-2 protocol forwards with its own record.
EFI_STATUS EFIAPI Ip4Iso639GetDriverName(IN EFI_COMPONENT_NAME_PROTOCOL *This, IN CHAR8 *Language,
                                         OUT CHAR16 **DriverName) {
  // The cast keeps the address, by which IsIso639 later recognizes the ISO 639-2 record.
  return Ip4ComponentNameGetDriverName(reinterpret_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(This), Language, DriverName);
}

EFI_STATUS EFIAPI Ip4Iso639GetControllerName(IN EFI_COMPONENT_NAME_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                             IN EFI_HANDLE ChildHandle OPTIONAL, IN CHAR8 *Language,
                                             OUT CHAR16 **ControllerName) {
  return Ip4ComponentNameGetControllerName(reinterpret_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(This), ControllerHandle,
                                           ChildHandle, Language, ControllerName);
}

// The codes passed by Ip4RefreshControllerName must be in these lists, or AddUnicodeString2
// rejects them as unsupported.
CHAR8 gIp4Iso639Languages[] = "eng";
CHAR8 gIp4Rfc4646Languages[] = "en";

} // namespace

EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName = {Ip4Iso639GetDriverName, Ip4Iso639GetControllerName,
                                                 gIp4Iso639Languages};

EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2 = {Ip4ComponentNameGetDriverName, Ip4ComponentNameGetControllerName,
                                                   gIp4Rfc4646Languages};

// Needs no allocation: the string handed out is the static driver name.
EFI_STATUS EFIAPI Ip4ComponentNameGetDriverName(IN EFI_COMPONENT_NAME2_PROTOCOL *This, IN CHAR8 *Language,
                                                OUT CHAR16 **DriverName) {
  return LookupUnicodeString2(Language, This->SupportedLanguages, Ip4DriverNames, DriverName, IsIso639(This));
}

// Rebuilds the shared name table from the child's present state. If GetModeData fails, the
// previous table is still intact.
EFI_STATUS Ip4RefreshControllerName(IN EFI_IP4_PROTOCOL *Ip4) {
  EFI_IP4_MODE_DATA ModeData;
  ZeroMem(&ModeData, sizeof(ModeData));
  EFI_STATUS Status = Ip4->GetModeData(Ip4, &ModeData, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  CHAR16 Name[IP4_CONTROLLER_NAME_LENGTH];
  if (ModeData.IsStarted && ModeData.IsConfigured) {
    CONST UINT8 *Address = ModeData.ConfigData.StationAddress.Addr;
    UnicodeSPrint(Name, sizeof(Name), u"IPv4 (SrcIP=%d.%d.%d.%d)", Address[0], Address[1], Address[2], Address[3]);
  } else {
    StrCpyS(Name, IP4_CONTROLLER_NAME_LENGTH, u"IPv4 (Not started)");
  }

  // This frees the strings that earlier requests handed out, so a caller must copy a name it wants
  // to keep. The pointer is cleared because AddUnicodeString2 would otherwise go on to read the
  // freed table.
  if (Ip4ControllerNames != nullptr) {
    FreeUnicodeStringTable(Ip4ControllerNames);
    Ip4ControllerNames = nullptr;
  }
  // The first call creates the table and the second extends it, one entry for each protocol's
  // language form.
  Status = AddUnicodeString2("eng", gIp4ComponentName.SupportedLanguages, &Ip4ControllerNames, Name, TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return AddUnicodeString2("en", gIp4ComponentName2.SupportedLanguages, &Ip4ControllerNames, Name, FALSE);
}

EFI_STATUS EFIAPI Ip4ComponentNameGetControllerName(IN EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                    IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE ChildHandle OPTIONAL,
                                                    IN CHAR8 *Language, OUT CHAR16 **ControllerName) {
  // Names exist for children alone, so a request about the controller itself is unsupported.
  if (ChildHandle == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // Checked before the child is opened, so a handle that belongs to another controller gets no
  // name.
  if (!IsMnpChildOf(ControllerHandle, ChildHandle)) {
    return EFI_UNSUPPORTED;
  }
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  // Opened with GET_PROTOCOL, which needs no matching CloseProtocol.
  EFI_STATUS Status = gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4), nullptr,
                                        nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Must precede the lookup: the table holds one child's name at a time, and the address may have
  // changed since the last request.
  Status = Ip4RefreshControllerName(Ip4);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return LookupUnicodeString2(Language, This->SupportedLanguages, Ip4ControllerNames, ControllerName, IsIso639(This));
}

// Clearing the pointer makes a second call do nothing and lets a later request start a new table.
// Names handed out before become invalid.
VOID Ip4FreeControllerNames(VOID) {
  if (Ip4ControllerNames != nullptr) {
    FreeUnicodeStringTable(Ip4ControllerNames);
    Ip4ControllerNames = nullptr;
  }
}
