// The HII string protocol over the database's string packages.
#include "HiiDatabaseInternal.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

// The highest id any string package of List has room for.
UINTN HighestId(HII_PACKAGE_LIST *List) {
  // Starting at 0 makes a list without string packages answer 0, so the first id HiiNewString
  // gives out there is 1.
  UINTN Highest = 0;
  for (LIST_ENTRY *Link = List->StringPackages.ForwardLink; Link != &List->StringPackages; Link = Link->ForwardLink) {
    // Count is the room in a package, empty slots included, so an id whose string is missing still
    // counts as taken.
    Highest = MAX(Highest, BASE_CR(Link, HII_STRING_PACKAGE, Link)->Count);
  }
  return Highest;
}

// Picks one id past the highest of the whole list, not of this language, so a new string cannot
// share its id with an unrelated string in another language. With packages of Count 5 and 8 the
// new id is 9. StringId is written on success alone.
EFI_STATUS EFIAPI HiiNewString(IN CONST EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList,
                               OUT EFI_STRING_ID *StringId, IN CONST CHAR8 *Language,
                               IN CONST CHAR16 *LanguageName OPTIONAL, IN CONST EFI_STRING String,
                               IN CONST EFI_FONT_INFO *StringFontInfo OPTIONAL) {
  if (This == nullptr || StringId == nullptr || Language == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HII_PACKAGE_LIST *List = HiiFindPackageList(PackageList);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Id = HighestId(List) + 1;
  HII_STRING_PACKAGE *Package = HiiFindStringPackage(List, Language);
  BOOLEAN Created = Package == nullptr;
  // A new language that comes with a name takes two ids in a row: with 8 as the highest, the
  // string gets 9, the name gets 10 and Needed is 10.
  UINTN Needed = Created && LanguageName != nullptr ? Id + 1 : Id;
  // Ids are 16 bits wide. Testing before the casts below keeps them from wrapping, and testing
  // before a package is created leaves the list unchanged on this failure.
  if (Needed > MAX_UINT16) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Created) {
    // The package records the id of its name before that string is stored; 0 means it has no name.
    // For a language already present, LanguageName is ignored.
    Package = HiiAddStringPackage(List, Language, LanguageName != nullptr ? static_cast<EFI_STRING_ID>(Id + 1) : 0);
    if (Package == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  EFI_STATUS Status = HiiStoreString(Package, static_cast<EFI_STRING_ID>(Id), String);
  if (!EFI_ERROR(Status) && Created && LanguageName != nullptr) {
    Status = HiiStoreString(Package, static_cast<EFI_STRING_ID>(Id + 1), LanguageName);
  }
  // Undo on failure: a package made by this call goes away whole, including a string already
  // stored in it, while an existing package keeps its other strings.
  if (EFI_ERROR(Status)) {
    if (Created) {
      HiiFreeStringPackage(Package);
    } else if (Id <= Package->Count && Package->Strings[Id - 1] != nullptr) {
      FreePool(Package->Strings[Id - 1]);
      Package->Strings[Id - 1] = nullptr;
    }
    return Status;
  }
  *StringId = static_cast<EFI_STRING_ID>(Id);
  return EFI_SUCCESS;
}

// A caller can ask for the size first by passing *StringSize = 0 with a null String. The needed
// byte count then comes back with EFI_BUFFER_TOO_SMALL.
EFI_STATUS EFIAPI HiiGetString(IN CONST EFI_HII_STRING_PROTOCOL *This, IN CONST CHAR8 *Language,
                               IN EFI_HII_HANDLE PackageList, IN EFI_STRING_ID StringId, OUT EFI_STRING String,
                               IN OUT UINTN *StringSize, OUT EFI_FONT_INFO **StringFontInfo OPTIONAL) {
  if (This == nullptr || Language == nullptr || StringSize == nullptr || (*StringSize != 0 && String == nullptr) ||
      StringId == 0) {
    return EFI_INVALID_PARAMETER;
  }
  HII_PACKAGE_LIST *List = HiiFindPackageList(PackageList);
  if (List == nullptr || StringId > HighestId(List)) {
    return EFI_NOT_FOUND;
  }
  HII_STRING_PACKAGE *Package = HiiFindStringPackage(List, Language);
  // The order of the tests matters: Count must be checked before the slot is read, since packages
  // of one list can differ in length.
  if (Package == nullptr || StringId > Package->Count || Package->Strings[StringId - 1] == nullptr) {
    // The id exists in the list, but not in this language.
    BOOLEAN Elsewhere = FALSE;
    for (LIST_ENTRY *Link = List->StringPackages.ForwardLink; Link != &List->StringPackages; Link = Link->ForwardLink) {
      HII_STRING_PACKAGE *Other = BASE_CR(Link, HII_STRING_PACKAGE, Link);
      Elsewhere = Elsewhere || (StringId <= Other->Count && Other->Strings[StringId - 1] != nullptr);
    }
    // EFI_INVALID_LANGUAGE tells the caller that another language may work; EFI_NOT_FOUND means no
    // package of the list has this string.
    return Elsewhere ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;
  }
  CONST CHAR16 *Text = Package->Strings[StringId - 1];
  // StrSize counts bytes with the terminator: "Hi" needs 3 * 2 = 6.
  UINTN Size = StrSize(Text);
  if (StringFontInfo != nullptr) {
    *StringFontInfo = nullptr;
  }
  if (*StringSize < Size) {
    *StringSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(String, Text, Size);
  *StringSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiSetString(IN CONST EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList,
                               IN EFI_STRING_ID StringId, IN CONST CHAR8 *Language, IN CONST EFI_STRING String,
                               IN CONST EFI_FONT_INFO *StringFontInfo OPTIONAL) {
  if (This == nullptr || Language == nullptr || String == nullptr || StringId == 0) {
    return EFI_INVALID_PARAMETER;
  }
  HII_PACKAGE_LIST *List = HiiFindPackageList(PackageList);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  HII_STRING_PACKAGE *Package = HiiFindStringPackage(List, Language);
  // The bound is that of the whole list, so a translation can be filled in for an id known from
  // another language. If one package has Count 9 and this one 4, id 9 is accepted and
  // HiiStoreString grows this package. A language without a package is not created here.
  if (Package == nullptr || StringId > HighestId(List)) {
    return EFI_NOT_FOUND;
  }
  return HiiStoreString(Package, StringId, String);
}

EFI_STATUS EFIAPI HiiGetLanguages(IN CONST EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList,
                                  IN OUT CHAR8 *Languages, IN OUT UINTN *LanguagesSize) {
  if (This == nullptr || LanguagesSize == nullptr || (*LanguagesSize != 0 && Languages == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  HII_PACKAGE_LIST *List = HiiFindPackageList(PackageList);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The 1 is for the terminator. It also lets Size > 1 mean that a language was already counted
  // and a separator is due: "en-US" and "fr" give 1 + 5 = 6, then 6 + 2 + 1 = 9.
  UINTN Size = 1;
  for (LIST_ENTRY *Link = List->StringPackages.ForwardLink; Link != &List->StringPackages; Link = Link->ForwardLink) {
    Size += AsciiStrLen(BASE_CR(Link, HII_STRING_PACKAGE, Link)->Language) + (Size > 1 ? 1 : 0);
  }
  if (*LanguagesSize < Size) {
    *LanguagesSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN Offset = 0;
  for (LIST_ENTRY *Link = List->StringPackages.ForwardLink; Link != &List->StringPackages; Link = Link->ForwardLink) {
    CONST CHAR8 *Language = BASE_CR(Link, HII_STRING_PACKAGE, Link)->Language;
    // The same separator rule as in the size pass; the two must agree, or the text would not fit
    // the size checked above.
    if (Offset > 0) {
      Languages[Offset++] = ';';
    }
    CopyMem(Languages + Offset, Language, AsciiStrLen(Language));
    Offset += AsciiStrLen(Language);
  }
  // A list without string packages yields an empty string and a size of 1.
  Languages[Offset] = 0;
  *LanguagesSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiGetSecondaryLanguages(IN CONST EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList,
                                           IN CONST CHAR8 *PrimaryLanguage, IN OUT CHAR8 *SecondaryLanguages,
                                           IN OUT UINTN *SecondaryLanguagesSize) {
  if (This == nullptr || PrimaryLanguage == nullptr || SecondaryLanguagesSize == nullptr ||
      (*SecondaryLanguagesSize != 0 && SecondaryLanguages == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  HII_PACKAGE_LIST *List = HiiFindPackageList(PackageList);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Both answers are errors: the first says the primary language itself is unknown, the second
  // that it exists but has no secondary ones. The output buffer and its size stay untouched.
  return HiiFindStringPackage(List, PrimaryLanguage) == nullptr ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;
}

} // namespace

// The initializers go by position, so their order must match the member order of
// EFI_HII_STRING_PROTOCOL.
EFI_HII_STRING_PROTOCOL gHiiStringProtocol = {HiiNewString, HiiGetString, HiiSetString, HiiGetLanguages,
                                              HiiGetSecondaryLanguages};
