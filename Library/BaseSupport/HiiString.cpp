// HII string helpers, and the set-up of the HII protocol pointers.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Guid/GlobalVariable.h>

EFI_HII_DATABASE_PROTOCOL *gHiiDatabase = nullptr;
EFI_HII_STRING_PROTOCOL *gHiiString = nullptr;
EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting = nullptr;

namespace {

BOOLEAN LocateHii() {
  if (gBS == nullptr) {
    return FALSE;
  }
  if (gHiiDatabase == nullptr) {
    gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gHiiDatabase));
  }
  if (gHiiString == nullptr) {
    gBS->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gHiiString));
  }
  // Forms need it; string users do without.
  if (gHiiConfigRouting == nullptr) {
    gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gHiiConfigRouting));
  }
  return gHiiDatabase != nullptr && gHiiString != nullptr;
}

// The header is copied out rather than read in place because a package may sit at an address not
// aligned for it.
UINT32 PackageLength(CONST VOID *Package) {
  EFI_HII_PACKAGE_HEADER Header;
  CopyMem(&Header, Package, sizeof(Header));
  return Header.Length;
}

// Length of the next language of an RFC 4646 list (up to ';' or the end).
UINTN LanguageLength(CONST CHAR8 *Language) {
  UINTN Length = 0;
  while (Language[Length] != 0 && Language[Length] != ';') {
    Length++;
  }
  return Length;
}

// Text need not be terminated at Length: the extra zeroed byte ends the copy. This lets callers
// cut one language out of a longer list.
CHAR8 *CopyAscii(CONST CHAR8 *Text, UINTN Length) {
  CHAR8 *Copy = static_cast<CHAR8 *>(AllocateZeroPool(Length + 1));
  if (Copy != nullptr) {
    CopyMem(Copy, Text, Length);
  }
  return Copy;
}

// The supported entry that equals the first Length characters of Wanted (RFC 4646 form), or NULL.
CHAR8 *MatchRfc4646(CONST CHAR8 *Supported, CONST CHAR8 *Wanted, UINTN Length) {
  for (CONST CHAR8 *Entry = Supported; *Entry != 0;) {
    UINTN EntryLength = LanguageLength(Entry);
    // Equal lengths are required, so "en" does not match the entry "en-US". The comparison is
    // case-sensitive.
    if (EntryLength == Length && AsciiStrnCmp(Entry, Wanted, Length) == 0) {
      return CopyAscii(Entry, EntryLength);
    }
    Entry += EntryLength;
    if (*Entry == ';') {
      Entry++;
    }
  }
  return nullptr;
}

} // namespace

// A missing protocol does not fail the constructor, since later calls repeat the search.
EFI_STATUS EFIAPI HiiLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  LocateHii();
  return EFI_SUCCESS;
}

// The variable arguments are package pointers ended by a null pointer. They are walked twice,
// first to add up the size and then to copy, so each package's length must not change in between.
EFI_HII_HANDLE HiiAddPackages(IN CONST EFI_GUID *PackageListGuid, IN EFI_HANDLE DeviceHandle OPTIONAL, ...) {
  if (PackageListGuid == nullptr || !LocateHii()) {
    return nullptr;
  }
  // Starts with the list header and the closing end package. The sum is 64-bit so that a total too
  // large for the 32-bit length field is detected instead of wrapping.
  UINT64 Length = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
  VA_LIST Marker;
  VA_START(Marker, DeviceHandle);
  for (CONST VOID *Package = VA_ARG(Marker, CONST VOID *); Package != nullptr; Package = VA_ARG(Marker, CONST VOID *)) {
    Length += PackageLength(Package);
  }
  VA_END(Marker);
  if (Length > MAX_UINT32) {
    return nullptr;
  }
  UINT8 *List = static_cast<UINT8 *>(AllocateZeroPool(static_cast<UINTN>(Length)));
  if (List == nullptr) {
    return nullptr;
  }
  EFI_HII_PACKAGE_LIST_HEADER ListHeader;
  CopyGuid(&ListHeader.PackageListGuid, PackageListGuid);
  ListHeader.PackageLength = static_cast<UINT32>(Length);
  CopyMem(List, &ListHeader, sizeof(ListHeader));
  UINT8 *Next = List + sizeof(ListHeader);
  VA_START(Marker, DeviceHandle);
  for (CONST VOID *Package = VA_ARG(Marker, CONST VOID *); Package != nullptr; Package = VA_ARG(Marker, CONST VOID *)) {
    UINT32 PackageSize = PackageLength(Package);
    CopyMem(Next, Package, PackageSize);
    Next += PackageSize;
  }
  VA_END(Marker);
  // The end package marks where the list stops; its space was counted in the initial Length.
  EFI_HII_PACKAGE_HEADER End = {};
  End.Length = sizeof(End);
  End.Type = EFI_HII_PACKAGE_END;
  CopyMem(Next, &End, sizeof(End));

  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status = gHiiDatabase->NewPackageList(gHiiDatabase, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List),
                                                   DeviceHandle, &Handle);
  // The list is a temporary buffer and is freed whether or not the database accepted it.
  FreePool(List);
  return EFI_ERROR(Status) ? nullptr : Handle;
}

VOID HiiRemovePackages(IN EFI_HII_HANDLE HiiHandle) {
  if (HiiHandle != nullptr && LocateHii()) {
    gHiiDatabase->RemovePackageList(gHiiDatabase, HiiHandle);
  }
}

// Returns the handle's languages as a ';'-separated list, or null on any failure.
CHAR8 *HiiGetSupportedLanguages(IN EFI_HII_HANDLE HiiHandle) {
  if (HiiHandle == nullptr || !LocateHii()) {
    return nullptr;
  }
  CHAR8 Probe[1];
  UINTN Size = 0;
  EFI_STATUS Status = gHiiString->GetLanguages(gHiiString, HiiHandle, Probe, &Size);
  // With a size of 0 the call is expected to fail and report the needed size, so any other status,
  // success included, yields no list.
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  CHAR8 *Languages = static_cast<CHAR8 *>(AllocateZeroPool(Size));
  if (Languages == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(gHiiString->GetLanguages(gHiiString, HiiHandle, Languages, &Size))) {
    FreePool(Languages);
    return nullptr;
  }
  return Languages;
}

// Reads a global variable into a new pool buffer. Once the arguments pass, the outputs are cleared
// first, so every later failure leaves a null value and, if requested, a size of 0.
EFI_STATUS GetEfiGlobalVariable2(IN CONST CHAR16 *Name, OUT VOID **Value, OUT UINTN *Size OPTIONAL) {
  if (Name == nullptr || Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Value = nullptr;
  if (Size != nullptr) {
    *Size = 0;
  }
  if (gRT == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN DataSize = 0;
  EFI_STATUS Status =
      gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &DataSize, nullptr);
  // Success with a zero-sized buffer means there is no data to return, which is reported as not
  // found.
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  // One more zero byte, so that text variables are always terminated.
  UINT8 *Data = static_cast<UINT8 *>(AllocateZeroPool(DataSize + sizeof(CHAR16)));
  // The padding is not part of the reported size, because the second GetVariable call sets
  // DataSize to the variable's own length.
  if (Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &DataSize, Data);
  if (EFI_ERROR(Status)) {
    FreePool(Data);
    return Status;
  }
  *Value = Data;
  if (Size != nullptr) {
    *Size = DataSize;
  }
  return EFI_SUCCESS;
}

// Tries the requested languages in argument order until one matches; the argument list must end
// with a null pointer. The result is a copy of the supported entry, so it outlives the list passed
// in.
CHAR8 *GetBestLanguage(IN CONST CHAR8 *SupportedLanguages, IN BOOLEAN Iso639Language, ...) {
  if (SupportedLanguages == nullptr) {
    return nullptr;
  }
  CHAR8 *Best = nullptr;
  VA_LIST Marker;
  VA_START(Marker, Iso639Language);
  for (CONST CHAR8 *Wanted = VA_ARG(Marker, CONST CHAR8 *); Wanted != nullptr && Best == nullptr;
       Wanted = VA_ARG(Marker, CONST CHAR8 *)) {
    if (Iso639Language) {
      if (AsciiStrLen(Wanted) < 3) {
        continue;
      }
      // ISO 639 lists are three-letter codes packed without separators, so "engfra" is read as
      // "eng" and then "fra". Fewer than three remaining characters end the search.
      for (CONST CHAR8 *Entry = SupportedLanguages; AsciiStrLen(Entry) >= 3; Entry += 3) {
        if (AsciiStrnCmp(Entry, Wanted, 3) == 0) {
          Best = CopyAscii(Entry, 3);
          break;
        }
      }
      continue;
    }
    // Only the first language of a requested list counts, as a whole tag and then by its prefixes.
    UINTN Length = LanguageLength(Wanted);
    // Cuts one subtag per round: "zh-Hant-TW" is tried at length 10, then "zh-Hant" at 7, then
    // "zh" at 2. An empty tag skips the loop and leaves the choice to the next argument.
    while (Length > 0) {
      Best = MatchRfc4646(SupportedLanguages, Wanted, Length);
      if (Best != nullptr) {
        break;
      }
      while (Length > 0 && Wanted[Length - 1] != '-') {
        Length--;
      }
      if (Length > 0) {
        Length--; // the '-' itself
      }
    }
  }
  VA_END(Marker);
  return Best;
}

// Returns the string in the best available language as a pool copy, or null if there is no match
// or the string cannot be read.
EFI_STRING HiiGetString(IN EFI_HII_HANDLE HiiHandle, IN EFI_STRING_ID StringId, IN CONST CHAR8 *Language OPTIONAL) {
  if (HiiHandle == nullptr || StringId == 0 || !LocateHii()) {
    return nullptr;
  }
  CHAR8 *Supported = HiiGetSupportedLanguages(HiiHandle);
  if (Supported == nullptr) {
    return nullptr;
  }
  CHAR8 *Platform = nullptr;
  if (Language == nullptr) {
    // The platform language is consulted only when the caller named none; if the read fails,
    // Platform stays null.
    GetEfiGlobalVariable2(EFI_PLATFORM_LANG_VARIABLE_NAME, reinterpret_cast<VOID **>(&Platform), nullptr);
  }
  // Null candidates are replaced because a null argument would end the list early. Supported comes
  // last, and as only its first language counts, that language is the final fallback.
  CHAR8 *Best = GetBestLanguage(Supported, FALSE, Language != nullptr ? Language : "",
                                Platform != nullptr ? Platform : "", Supported, nullptr);
  if (Platform != nullptr) {
    FreePool(Platform);
  }
  FreePool(Supported);
  if (Best == nullptr) {
    return nullptr;
  }
  EFI_STRING String = nullptr;
  // One character of room fits only an empty string, which is copied from Probe below; longer text
  // reports its size and is fetched by a second call.
  CHAR16 Probe[1];
  UINTN Size = sizeof(Probe);
  EFI_STATUS Status = gHiiString->GetString(gHiiString, Best, HiiHandle, StringId, Probe, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    String = static_cast<EFI_STRING>(AllocateZeroPool(Size));
    if (String != nullptr &&
        EFI_ERROR(gHiiString->GetString(gHiiString, Best, HiiHandle, StringId, String, &Size, nullptr))) {
      FreePool(String);
      String = nullptr;
    }
  } else if (!EFI_ERROR(Status)) {
    String = static_cast<EFI_STRING>(AllocateCopyPool(sizeof(Probe), Probe));
  }
  FreePool(Best);
  return String;
}

// Writes String for every listed language, or for all the handle's languages when no list is
// given. A StringId of 0 creates a new string. Returns the identifier, or 0 on failure.
EFI_STRING_ID HiiSetString(IN EFI_HII_HANDLE HiiHandle, IN EFI_STRING_ID StringId, IN CONST EFI_STRING String,
                           IN CONST CHAR8 *SupportedLanguages OPTIONAL) {
  if (HiiHandle == nullptr || String == nullptr || !LocateHii()) {
    return 0;
  }
  // A private copy is needed because the loop writes terminators into the list.
  CHAR8 *Languages = SupportedLanguages != nullptr ? CopyAscii(SupportedLanguages, AsciiStrLen(SupportedLanguages))
                                                   : HiiGetSupportedLanguages(HiiHandle);
  if (Languages == nullptr) {
    return 0;
  }
  EFI_STRING_ID Id = StringId;
  BOOLEAN Failed = FALSE;
  for (CHAR8 *Entry = Languages; *Entry != 0 && !Failed;) {
    UINTN Length = LanguageLength(Entry);
    // The separator is replaced by a terminator for the call, then restored so that the walk can
    // step over it.
    CHAR8 Saved = Entry[Length];
    Entry[Length] = 0;
    EFI_STATUS Status;
    // Only the first language creates the string; NewString fills Id, and the remaining languages
    // are then set under that same identifier.
    if (Id == 0) {
      Status = gHiiString->NewString(gHiiString, HiiHandle, &Id, Entry, nullptr, String, nullptr);
    } else {
      Status = gHiiString->SetString(gHiiString, HiiHandle, Id, Entry, String, nullptr);
    }
    Failed = EFI_ERROR(Status);
    Entry[Length] = Saved;
    Entry += Length;
    if (*Entry == ';') {
      Entry++;
    }
  }
  FreePool(Languages);
  return Failed ? 0 : Id;
}
