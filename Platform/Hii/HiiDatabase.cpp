// The HII database: package lists, their string packages parsed into strings by id, the device path each list
// was published for, the package notifications, and the protocol members.
#include "HiiDatabaseInternal.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Guid/GlobalVariable.h>

namespace {

// Owns the published lists through their Link members. The address of an HII_PACKAGE_LIST on this
// list is also its HII handle, which is why a handle is looked up by walking from here.
LIST_ENTRY mPackageLists = INITIALIZE_LIST_HEAD_VARIABLE(mPackageLists);
// Set only once all protocols are installed, and cleared on uninstall, so a null value means
// nothing of ours needs to be uninstalled.
EFI_HANDLE mHiiHandle = nullptr;

inline constexpr UINT32 HII_NOTIFY_SIGNATURE = SIGNATURE_32('H', 'i', 'N', 'F');

// A registered package notification; its address is the notify handle.
typedef struct {
  UINT32 Signature;
  LIST_ENTRY Link;
  UINT8 PackageType;
  EFI_GUID PackageGuid; // for EFI_HII_PACKAGE_TYPE_GUID only
  EFI_HII_DATABASE_NOTIFY Function;
  // A bit mask: one registration may ask for several kinds of event, and NotifyPackage tests it
  // with a bitwise AND.
  EFI_HII_DATABASE_NOTIFY_TYPE NotifyType;
  BOOLEAN Removed; // unregistered while notifications ran: freed once they are over
} HII_NOTIFY;

// New registrations go to the tail, so functions are called in the order they registered. One that
// is added by a running function is still reached by the walk in progress.
LIST_ENTRY mNotifications = INITIALIZE_LIST_HEAD_VARIABLE(mNotifications);
// How deep notification functions are running (one may add or remove lists itself).
UINTN mNotifyDepth = 0;

// Copies the header out rather than casting the pointer, because packages follow each other at
// byte granularity and may start at an unaligned address.
EFI_HII_PACKAGE_HEADER ReadHeader(CONST UINT8 *Bytes) {
  EFI_HII_PACKAGE_HEADER Header;
  CopyMem(&Header, Bytes, sizeof(Header));
  return Header;
}

// Assembles little-endian values byte by byte, so the source needs no alignment. The bytes 34 12
// give 0x1234. The caller must have checked that the bytes lie inside the package.
UINT16 Read16(CONST UINT8 *Bytes) { return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8)); }
UINT32 Read32(CONST UINT8 *Bytes) { return Read16(Bytes) | (static_cast<UINT32>(Read16(Bytes + 2)) << 16); }

// Frees the list and everything it owns, but does not unlink it: a published list must be taken
// off mPackageLists first, while one that failed to parse was never on it.
VOID FreePackageList(HII_PACKAGE_LIST *List) {
  // HiiFreeStringPackage unlinks the package it frees, which is what moves this loop on to the
  // next one and finally empties the list.
  while (!IsListEmpty(&List->StringPackages)) {
    HiiFreeStringPackage(BASE_CR(List->StringPackages.ForwardLink, HII_STRING_PACKAGE, Link));
  }
  if (List->OtherPackages != nullptr) {
    FreePool(List->OtherPackages);
  }
  if (List->DevicePath != nullptr) {
    FreePool(List->DevicePath);
  }
  List->Signature = 0;
  FreePool(List);
}

// Counts the 4-byte package header plus the whole path with its end node, or 0 without a path, so
// that ExportSize can add it unconditionally. A path of just a 4-byte end node gives 8.
UINTN DevicePathPackageSize(CONST HII_PACKAGE_LIST *List) {
  return List->DevicePath != nullptr ? sizeof(EFI_HII_PACKAGE_HEADER) + GetDevicePathSize(List->DevicePath) : 0;
}

// The length of a null-terminated text of Unit-byte characters starting at Offset inside Size bytes (without
// the terminator), or MAX_UINTN when it runs off the end.
UINTN TextUnits(CONST UINT8 *Bytes, UINTN Offset, UINTN Size, UINTN Unit) {
  // The bound is tested for a whole character before it is read, so a lone trailing byte of a
  // 2-byte text is never looked at. With Unit 2, the bytes 41 00 00 00 give 1. The same bytes cut
  // to a Size of 3 give MAX_UINTN.
  for (UINTN Count = 0; Offset + (Count + 1) * Unit <= Size; Count++) {
    if (Bytes[Offset + Count * Unit] == 0 && (Unit == 1 || Bytes[Offset + Count * Unit + 1] == 0)) {
      return Count;
    }
  }
  return MAX_UINTN;
}

// Stores the text at Offset (UCS-2, or 8-bit read as Latin-1) as string Id.
EFI_STATUS StoreText(HII_STRING_PACKAGE *Package, EFI_STRING_ID Id, CONST UINT8 *Bytes, UINTN Offset, UINTN Units,
                     UINTN Unit) {
  // The extra zeroed character is the terminator. A separate buffer is needed because 8-bit text
  // must be widened and UCS-2 text may sit at an odd address, while HiiStoreString expects a
  // proper CHAR16 string.
  CHAR16 *Text = static_cast<CHAR16 *>(AllocateZeroPool((Units + 1) * sizeof(CHAR16)));
  if (Text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < Units; Index++) {
    Text[Index] = Unit == 1 ? Bytes[Offset + Index] : Read16(Bytes + Offset + 2 * Index);
  }
  // HiiStoreString keeps its own copy, so the temporary text is freed whether or not the store
  // succeeded.
  EFI_STATUS Status = HiiStoreString(Package, Id, Text);
  FreePool(Text);
  return Status;
}

// Parses one string package of Size bytes into a new string package of List.
EFI_STATUS ParseStringPackage(HII_PACKAGE_LIST *List, CONST UINT8 *Bytes, UINTN Size) {
  constexpr UINTN LanguageOffset = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
  // The fixed part of the header and at least one language byte must be present before the 32-bit
  // fields below are read.
  if (Size < LanguageOffset + 1) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 HdrSize = Read32(Bytes + offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize));
  UINT32 InfoOffset = Read32(Bytes + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset));
  // The header must reach past the start of the language and fit in the package, and the string
  // blocks must start at or after its end. InfoOffset equal to Size passes here but leaves no room
  // for an end block, so the loop never runs and the package is refused.
  if (HdrSize > Size || HdrSize <= LanguageOffset || InfoOffset < HdrSize || InfoOffset > Size) {
    return EFI_INVALID_PARAMETER;
  }
  // The search stops at HdrSize, not Size, so a language without a terminator inside the header is
  // refused instead of running into the string blocks.
  UINTN LanguageLength = TextUnits(Bytes, LanguageOffset, HdrSize, 1);
  if (LanguageLength == MAX_UINTN || LanguageLength == 0) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR8 Language[64];
  // Leaves room for the terminator: at most 63 characters of language fit.
  if (LanguageLength >= sizeof(Language)) {
    return EFI_INVALID_PARAMETER;
  }
  CopyMem(Language, Bytes + LanguageOffset, LanguageLength + 1);
  // A list holds one package per language, and HiiFindStringPackage ignores case, so "en-US" and
  // "en-us" in one list collide.
  if (HiiFindStringPackage(List, Language) != nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HII_STRING_PACKAGE *Package =
      HiiAddStringPackage(List, Language, Read16(Bytes + offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName)));
  if (Package == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  // Wider than EFI_STRING_ID on purpose: skip blocks and text may push it past 0xFFFF without
  // wrapping to an id in use, and the range is checked before each store.
  UINTN Id = 1;
  UINTN Offset = InfoOffset;
  // Failure is the standing answer: only the end block turns it into success, so any break below,
  // or running out of bytes, reports a malformed package.
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  while (Offset < Size) {
    UINT8 Type = Bytes[Offset];
    if (Type == EFI_HII_SIBT_END) {
      Status = EFI_SUCCESS;
      break;
    }
    // The four UCS-2 text blocks have consecutive type codes, so one range test separates them
    // from the 8-bit ones.
    UINTN Unit = (Type >= EFI_HII_SIBT_STRING_UCS2 && Type <= EFI_HII_SIBT_STRINGS_UCS2_FONT) ? 2 : 1;
    UINTN Count = 1;
    UINTN Text = Offset + 1;
    BOOLEAN IsText = TRUE;
    switch (Type) {
    case EFI_HII_SIBT_STRING_SCSU:
    case EFI_HII_SIBT_STRING_UCS2:
      break;
    case EFI_HII_SIBT_STRING_SCSU_FONT:
    case EFI_HII_SIBT_STRING_UCS2_FONT:
      // The font variants carry a one-byte font identifier between the type and the text. It is
      // stepped over and not kept.
      Text += 1;
      break;
    case EFI_HII_SIBT_STRINGS_SCSU:
    case EFI_HII_SIBT_STRINGS_UCS2:
    case EFI_HII_SIBT_STRINGS_SCSU_FONT:
    case EFI_HII_SIBT_STRINGS_UCS2_FONT: {
      UINTN CountOffset =
          Offset + 1 + ((Type == EFI_HII_SIBT_STRINGS_SCSU_FONT || Type == EFI_HII_SIBT_STRINGS_UCS2_FONT) ? 1 : 0);
      // The 16-bit count itself would run off the package. A break here leaves only the switch, so
      // Text is put beyond Size to make the check after the switch end the parse.
      if (CountOffset + 2 > Size) {
        Count = 0;
        Text = Size + 1;
        break;
      }
      Count = Read16(Bytes + CountOffset);
      Text = CountOffset + 2;
      break;
    }
    default:
      IsText = FALSE;
      break;
    }
    // Handles single and multiple texts alike: Count strings lie back to back, each with its own
    // terminator, and each takes the next id. With Id 3 and a count of 2, strings 3 and 4 are
    // stored and Id becomes 5.
    if (IsText) {
      if (Text > Size) {
        break;
      }
      BOOLEAN Bad = FALSE;
      for (UINTN Index = 0; Index < Count && !Bad; Index++) {
        UINTN Units = TextUnits(Bytes, Text, Size, Unit);
        // Covers both an unterminated text and an id beyond 16 bits. The flag is needed because
        // break only leaves the inner loop, while the whole parse has to stop.
        if (Units == MAX_UINTN || Id > MAX_UINT16) {
          Bad = TRUE;
          break;
        }
        Status = StoreText(Package, static_cast<EFI_STRING_ID>(Id), Bytes, Text, Units, Unit);
        if (EFI_ERROR(Status)) {
          HiiFreeStringPackage(Package);
          return Status;
        }
        // StoreText left success in Status. It is put back to failure so that a later break is not
        // mistaken for a finished package.
        Status = EFI_INVALID_PARAMETER;
        // Steps over the text and its terminator: two UCS-2 characters take (2 + 1) * 2 = 6 bytes.
        Text += (Units + 1) * Unit;
        Id++;
      }
      if (Bad) {
        break;
      }
      Offset = Text;
      continue;
    }
    // Stays 0 for an unknown block type and for a known one whose fixed fields do not fit, and the
    // check after this chain treats both as unreadable.
    UINTN BlockSize = 0;
    if (Type == EFI_HII_SIBT_DUPLICATE && Offset + 3 <= Size) {
      UINT16 Original = Read16(Bytes + Offset + 1);
      // A duplicate may only name a string already stored in this package, so references to later
      // ids or to skipped ones are refused. With strings 1 and 2 present, a duplicate of 1 stores
      // a separate copy as string 3.
      if (Id > MAX_UINT16 || Original == 0 || Original > Package->Count || Package->Strings[Original - 1] == nullptr) {
        break;
      }
      Status = HiiStoreString(Package, static_cast<EFI_STRING_ID>(Id), Package->Strings[Original - 1]);
      if (EFI_ERROR(Status)) {
        HiiFreeStringPackage(Package);
        return Status;
      }
      Status = EFI_INVALID_PARAMETER;
      Id++;
      BlockSize = 3;
    } else if (Type == EFI_HII_SIBT_SKIP1 && Offset + 2 <= Size) {
      // Skipped ids get no string, and their slots stay null once a later string grows the array.
      // With Id 3 and a skip of 4, the next text becomes string 7. A skip with no text after it
      // leaves Count unchanged.
      Id += Bytes[Offset + 1];
      BlockSize = 2;
    } else if (Type == EFI_HII_SIBT_SKIP2 && Offset + 3 <= Size) {
      Id += Read16(Bytes + Offset + 1);
      BlockSize = 3;
    } else if (Type == EFI_HII_SIBT_EXT1 && Offset + 3 <= Size) {
      // The length in an extension block counts the whole block, including its type and length
      // fields, so it serves directly as the step. The three forms differ only in the width of
      // that field.
      BlockSize = Bytes[Offset + 2];
    } else if (Type == EFI_HII_SIBT_EXT2 && Offset + 4 <= Size) {
      BlockSize = Read16(Bytes + Offset + 2);
    } else if (Type == EFI_HII_SIBT_EXT4 && Offset + 6 <= Size) {
      BlockSize = Read32(Bytes + Offset + 2);
    }
    // A block that does not move forward, or runs off the package, makes the package unreadable.
    if (BlockSize == 0 || BlockSize > Size - Offset) {
      break;
    }
    Offset += BlockSize;
  }
  if (EFI_ERROR(Status)) {
    HiiFreeStringPackage(Package);
  }
  return Status;
}

// Keeps packages that are neither strings nor device paths as raw bytes, back to back in one
// buffer. Size must be the package's own checked length, because later walks step by the lengths
// stored in these bytes. When memory runs out the old buffer is left as it was.
EFI_STATUS AppendOther(HII_PACKAGE_LIST *List, CONST UINT8 *Bytes, UINTN Size) {
  UINT8 *Grown = static_cast<UINT8 *>(AllocatePool(List->OtherSize + Size));
  if (Grown == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (List->OtherPackages != nullptr) {
    CopyMem(Grown, List->OtherPackages, List->OtherSize);
    FreePool(List->OtherPackages);
  }
  CopyMem(Grown + List->OtherSize, Bytes, Size);
  List->OtherPackages = Grown;
  List->OtherSize += Size;
  return EFI_SUCCESS;
}

// The bytes a string package takes when exported.
UINTN StringPackageSize(CONST HII_STRING_PACKAGE *Package) {
  UINTN Size = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + AsciiStrSize(Package->Language) + 1;
  for (UINTN Index = 0; Index < Package->Count;) {
    if (Package->Strings[Index] != nullptr) {
      Size += 1 + StrSize(Package->Strings[Index]);
      Index++;
      continue;
    }
    UINTN Run = 0;
    // A run of missing ids becomes one skip block of 3 bytes, and the cap keeps the run within
    // that block's 16-bit count. A longer run would be continued in another block.
    while (Index < Package->Count && Package->Strings[Index] == nullptr && Run < MAX_UINT16) {
      Run++;
      Index++;
    }
    Size += 3;
  }
  return Size;
}

// Writes Value as Width little-endian bytes and moves Offset past them, so consecutive calls lay
// out a packed structure without regard to alignment. The caller must have sized Buffer.
VOID Put(UINT8 *Buffer, UINTN &Offset, UINT64 Value, UINTN Width) {
  for (UINTN Index = 0; Index < Width; Index++) {
    Buffer[Offset++] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

// Rebuilds a string package from the parsed strings. Every text is written as a plain UCS-2 block,
// whatever block type it came in as, and gaps become skip blocks so that each string keeps its id
// when read back. Buffer must hold StringPackageSize bytes.
VOID WriteStringPackage(CONST HII_STRING_PACKAGE *Package, UINT8 *Buffer) {
  UINTN Size = StringPackageSize(Package);
  UINTN HeaderSize = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + AsciiStrSize(Package->Language);
  UINTN Offset = 0;
  // A package header is a 24-bit length with the type in the top byte. A size of 60 and the
  // strings type 0x04 give 0x0400003C, written as 3C 00 00 04.
  Put(Buffer, Offset, Size | (UINT32(EFI_HII_PACKAGE_STRINGS) << 24), 4);
  // Written twice because the header size and the offset of the first string block are the same:
  // the blocks start right behind the language's terminator.
  Put(Buffer, Offset, HeaderSize, 4);
  Put(Buffer, Offset, HeaderSize, 4);
  ZeroMem(Buffer + Offset, 16 * sizeof(CHAR16));
  Offset += 16 * sizeof(CHAR16);
  Put(Buffer, Offset, Package->LanguageName, 2);
  CopyMem(Buffer + Offset, Package->Language, AsciiStrSize(Package->Language));
  Offset += AsciiStrSize(Package->Language);
  for (UINTN Index = 0; Index < Package->Count;) {
    if (Package->Strings[Index] != nullptr) {
      Put(Buffer, Offset, EFI_HII_SIBT_STRING_UCS2, 1);
      for (CONST CHAR16 *Char = Package->Strings[Index];; Char++) {
        // Written before the test, so the terminator goes out too, matching StrSize in
        // StringPackageSize.
        Put(Buffer, Offset, *Char, 2);
        if (*Char == 0) {
          break;
        }
      }
      Index++;
      continue;
    }
    UINTN Run = 0;
    while (Index < Package->Count && Package->Strings[Index] == nullptr && Run < MAX_UINT16) {
      Run++;
      Index++;
    }
    Put(Buffer, Offset, EFI_HII_SIBT_SKIP2, 1);
    Put(Buffer, Offset, Run, 2);
  }
  Put(Buffer, Offset, EFI_HII_SIBT_END, 1);
}

// Needs a list that has a path, and a buffer of DevicePathPackageSize bytes.
VOID WriteDevicePathPackage(CONST HII_PACKAGE_LIST *List, UINT8 *Buffer) {
  UINTN Offset = 0;
  Put(Buffer, Offset, DevicePathPackageSize(List) | (UINT32(EFI_HII_PACKAGE_DEVICE_PATH) << 24), 4);
  CopyMem(Buffer + Offset, List->DevicePath, GetDevicePathSize(List->DevicePath));
}

// The total includes the 20-byte list header and the closing 4-byte end package, so a list without
// packages still exports as 24 bytes.
UINTN ExportSize(CONST HII_PACKAGE_LIST *List) {
  UINTN Size = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + List->OtherSize + DevicePathPackageSize(List) +
               sizeof(EFI_HII_PACKAGE_HEADER);
  for (LIST_ENTRY *Link = List->StringPackages.ForwardLink; Link != &List->StringPackages; Link = Link->ForwardLink) {
    Size += StringPackageSize(BASE_CR(Link, HII_STRING_PACKAGE, Link));
  }
  return Size;
}

// Writes string packages first, then the raw packages, the device path and the end package. The
// order in which different kinds arrived is therefore not preserved. Buffer must hold ExportSize
// bytes, and List must not change between sizing and writing.
VOID Export(CONST HII_PACKAGE_LIST *List, UINT8 *Buffer) {
  UINTN Size = ExportSize(List);
  EFI_HII_PACKAGE_LIST_HEADER Header;
  Header.PackageListGuid = List->Guid;
  Header.PackageLength = static_cast<UINT32>(Size);
  CopyMem(Buffer, &Header, sizeof(Header));
  UINTN Offset = sizeof(Header);
  for (LIST_ENTRY *Link = List->StringPackages.ForwardLink; Link != &List->StringPackages; Link = Link->ForwardLink) {
    HII_STRING_PACKAGE *Package = BASE_CR(Link, HII_STRING_PACKAGE, Link);
    WriteStringPackage(Package, Buffer + Offset);
    Offset += StringPackageSize(Package);
  }
  if (List->OtherSize != 0) {
    CopyMem(Buffer + Offset, List->OtherPackages, List->OtherSize);
  }
  Offset += List->OtherSize;
  if (List->DevicePath != nullptr) {
    WriteDevicePathPackage(List, Buffer + Offset);
    Offset += DevicePathPackageSize(List);
  }
  Put(Buffer, Offset, sizeof(EFI_HII_PACKAGE_HEADER) | (UINT32(EFI_HII_PACKAGE_END) << 24), 4);
}

// Whether List holds a package of Type (and, for GUID packages, of Guid).
BOOLEAN HasPackage(CONST HII_PACKAGE_LIST *List, UINT8 Type, CONST EFI_GUID *Guid) {
  if (Type == EFI_HII_PACKAGE_TYPE_ALL) {
    return TRUE;
  }
  if (Type == EFI_HII_PACKAGE_STRINGS) {
    return !IsListEmpty(&List->StringPackages);
  }
  if (Type == EFI_HII_PACKAGE_DEVICE_PATH) {
    return List->DevicePath != nullptr;
  }
  // Terminates because HiiNewPackageList only appends packages whose length is at least a header,
  // so each step moves forward.
  for (UINTN Offset = 0; Offset + sizeof(EFI_HII_PACKAGE_HEADER) <= List->OtherSize;) {
    EFI_HII_PACKAGE_HEADER Header = ReadHeader(List->OtherPackages + Offset);
    if (Header.Type == Type) {
      if (Type != EFI_HII_PACKAGE_TYPE_GUID) {
        return TRUE;
      }
      EFI_GUID PackageGuid;
      if (Header.Length >= sizeof(EFI_HII_GUID_PACKAGE_HDR)) {
        CopyMem(&PackageGuid, List->OtherPackages + Offset + sizeof(Header), sizeof(PackageGuid));
        if (CompareGuid(&PackageGuid, Guid)) {
          return TRUE;
        }
      }
    }
    Offset += Header.Length;
  }
  return FALSE;
}

// The GUID of a GUID package, or NULL (also for a GUID package too short to hold one).
CONST EFI_GUID *GuidOfPackage(CONST EFI_HII_PACKAGE_HEADER *Package, EFI_GUID *Guid) {
  EFI_HII_PACKAGE_HEADER Header = ReadHeader(reinterpret_cast<CONST UINT8 *>(Package));
  if (Header.Type != EFI_HII_PACKAGE_TYPE_GUID || Header.Length < sizeof(EFI_HII_GUID_PACKAGE_HDR)) {
    return nullptr;
  }
  CopyMem(Guid, reinterpret_cast<CONST UINT8 *>(Package) + sizeof(Header), sizeof(*Guid));
  return Guid;
}

// Frees registrations marked Removed, but only when no notification walk is running: a walk still
// follows the Link of the entry whose function it called. NotifyPackage and
// HiiUnregisterPackageNotify both call it, so whichever comes last does the freeing.
VOID SweepNotifications() {
  if (mNotifyDepth != 0) {
    return;
  }
  for (LIST_ENTRY *Link = mNotifications.ForwardLink; Link != &mNotifications;) {
    HII_NOTIFY *Notify = BASE_CR(Link, HII_NOTIFY, Link);
    // The next link is taken before the entry can be freed.
    Link = Link->ForwardLink;
    if (Notify->Removed) {
      RemoveEntryList(&Notify->Link);
      Notify->Signature = 0;
      FreePool(Notify);
    }
  }
}

// Tells every registration that asked for this package's type (and GUID) and for Type.
VOID NotifyPackage(CONST EFI_HII_PACKAGE_HEADER *Package, EFI_HII_HANDLE Handle, EFI_HII_DATABASE_NOTIFY_TYPE Type) {
  EFI_HII_PACKAGE_HEADER Header = ReadHeader(reinterpret_cast<CONST UINT8 *>(Package));
  EFI_GUID Guid;
  CONST EFI_GUID *PackageGuid = GuidOfPackage(Package, &Guid);
  // A counter and not a flag, because a function may add or remove lists and so start a nested
  // walk. The inner walk brings it from 2 to 1 and sweeps nothing; the outer one brings it to 0
  // and sweeps.
  mNotifyDepth++;
  for (LIST_ENTRY *Link = mNotifications.ForwardLink; Link != &mNotifications; Link = Link->ForwardLink) {
    HII_NOTIFY *Notify = BASE_CR(Link, HII_NOTIFY, Link);
    if (Notify->Removed || (Notify->NotifyType & Type) == 0 || Notify->PackageType != Header.Type) {
      continue;
    }
    // A GUID package too short to hold its GUID matches no registration, since every GUID
    // registration names one.
    if (Header.Type == EFI_HII_PACKAGE_TYPE_GUID &&
        (PackageGuid == nullptr || !CompareGuid(PackageGuid, &Notify->PackageGuid))) {
      continue;
    }
    Notify->Function(static_cast<UINT8>(Header.Type), PackageGuid, Package, Handle, Type);
  }
  mNotifyDepth--;
  SweepNotifications();
}

// Lets callers avoid building a package that nobody would receive. It looks at the type alone, so
// NotifyPackage still has to check the kind of event.
BOOLEAN AnyNotificationFor(UINT8 Type) {
  for (LIST_ENTRY *Link = mNotifications.ForwardLink; Link != &mNotifications; Link = Link->ForwardLink) {
    HII_NOTIFY *Notify = BASE_CR(Link, HII_NOTIFY, Link);
    if (!Notify->Removed && Notify->PackageType == Type) {
      return TRUE;
    }
  }
  return FALSE;
}

// The list's device path package, built for a notification; freed by the caller. NULL when it has none or there
// is no memory (the notification is then not sent).
UINT8 *BuildDevicePathPackage(CONST HII_PACKAGE_LIST *List) {
  if (List->DevicePath == nullptr) {
    return nullptr;
  }
  UINT8 *Package = static_cast<UINT8 *>(AllocatePool(DevicePathPackageSize(List)));
  if (Package != nullptr) {
    WriteDevicePathPackage(List, Package);
  }
  return Package;
}

// The package is only a temporary copy that is freed as soon as the functions return, so a
// listener has to copy what it wants to keep.
VOID NotifyDevicePath(HII_PACKAGE_LIST *List, EFI_HII_DATABASE_NOTIFY_TYPE Type) {
  if (!AnyNotificationFor(EFI_HII_PACKAGE_DEVICE_PATH)) {
    return;
  }
  UINT8 *Package = BuildDevicePathPackage(List);
  if (Package != nullptr) {
    NotifyPackage(reinterpret_cast<EFI_HII_PACKAGE_HEADER *>(Package), List, Type);
    FreePool(Package);
  }
}

// Every package of a list that is about to go, while it is still in the database.
VOID NotifyRemoval(HII_PACKAGE_LIST *List) {
  if (IsListEmpty(&mNotifications)) {
    return;
  }
  if (AnyNotificationFor(EFI_HII_PACKAGE_STRINGS)) {
    for (LIST_ENTRY *Link = List->StringPackages.ForwardLink; Link != &List->StringPackages; Link = Link->ForwardLink) {
      HII_STRING_PACKAGE *Strings = BASE_CR(Link, HII_STRING_PACKAGE, Link);
      // The strings are held in parsed form, so the package is put together again for the
      // listeners. When memory is short this one goes unannounced, and the removal carries on.
      UINT8 *Package = static_cast<UINT8 *>(AllocatePool(StringPackageSize(Strings)));
      if (Package == nullptr) {
        continue;
      }
      WriteStringPackage(Strings, Package);
      NotifyPackage(reinterpret_cast<EFI_HII_PACKAGE_HEADER *>(Package), List, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
      FreePool(Package);
    }
  }
  for (UINTN Offset = 0; Offset + sizeof(EFI_HII_PACKAGE_HEADER) <= List->OtherSize;) {
    EFI_HII_PACKAGE_HEADER Header = ReadHeader(List->OtherPackages + Offset);
    NotifyPackage(reinterpret_cast<EFI_HII_PACKAGE_HEADER *>(List->OtherPackages + Offset), List,
                  EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
    Offset += Header.Length;
  }
  NotifyDevicePath(List, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
}

// Takes the list's device path package as the list's path, when it is a whole path.
EFI_STATUS TakeDevicePathPackage(HII_PACKAGE_LIST *List, CONST UINT8 *Bytes, UINTN Size) {
  // Cannot wrap: HiiNewPackageList has already checked that the package is at least as long as its
  // header.
  UINTN PathSize = Size - sizeof(EFI_HII_PACKAGE_HEADER);
  CONST auto *Path = reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(Bytes + sizeof(EFI_HII_PACKAGE_HEADER));
  // The order matters: the path is validated within PathSize before GetDevicePathSize walks it
  // without a bound. The sizes must then agree, so bytes after the end node are refused. A second
  // device path package in the same list is refused as well.
  if (List->DevicePath != nullptr || PathSize == 0 || !IsDevicePathValid(Path, PathSize) ||
      GetDevicePathSize(Path) != PathSize) {
    return EFI_INVALID_PARAMETER;
  }
  List->DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(PathSize, Path));
  return List->DevicePath != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// Works in two passes over the caller's buffer. The first checks and stores every package in a
// list nobody can see yet, so a failure just frees it. Only after the list is linked does the
// second pass tell the listeners.
EFI_STATUS EFIAPI HiiNewPackageList(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                    IN CONST EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                    IN CONST EFI_HANDLE DriverHandle OPTIONAL, OUT EFI_HII_HANDLE *Handle) {
  if (This == nullptr || PackageList == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HII_PACKAGE_LIST_HEADER Header;
  CopyMem(&Header, PackageList, sizeof(Header));
  // One GUID per device: a list without a driver handle could not be told apart from any other of its GUID.
  for (LIST_ENTRY *Link = mPackageLists.ForwardLink; Link != &mPackageLists; Link = Link->ForwardLink) {
    HII_PACKAGE_LIST *Other = BASE_CR(Link, HII_PACKAGE_LIST, Link);
    // The same GUID is accepted for drivers A and B, but refused for A twice. Once either side has
    // no driver handle, the GUID alone decides and the new list is refused.
    if (CompareGuid(&Other->Guid, &Header.PackageListGuid) &&
        (DriverHandle == nullptr || Other->DriverHandle == nullptr || Other->DriverHandle == DriverHandle)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // The smallest acceptable list is its header and an end package.
  if (Header.PackageLength < sizeof(Header) + sizeof(EFI_HII_PACKAGE_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  HII_PACKAGE_LIST *List = static_cast<HII_PACKAGE_LIST *>(AllocateZeroPool(sizeof(HII_PACKAGE_LIST)));
  if (List == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  List->Signature = HII_PACKAGE_LIST_SIGNATURE;
  List->Guid = Header.PackageListGuid;
  List->DriverHandle = DriverHandle;
  InitializeListHead(&List->StringPackages);

  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(PackageList);
  UINTN Size = Header.PackageLength;
  UINTN Offset = sizeof(Header);
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  while (Offset + sizeof(EFI_HII_PACKAGE_HEADER) <= Size) {
    EFI_HII_PACKAGE_HEADER Package = ReadHeader(Bytes + Offset);
    // Checked before any parser sees the package: too small a length would stall the walk or wrap
    // a subtraction, and too large a one would read past the list. Size - Offset cannot wrap
    // because of the loop condition.
    if (Package.Length < sizeof(Package) || Package.Length > Size - Offset) {
      break;
    }
    if (Package.Type == EFI_HII_PACKAGE_END) {
      Status = EFI_SUCCESS;
      break;
    }
    if (Package.Type == EFI_HII_PACKAGE_STRINGS) {
      Status = ParseStringPackage(List, Bytes + Offset, Package.Length);
    } else if (Package.Type == EFI_HII_PACKAGE_DEVICE_PATH) {
      Status = TakeDevicePathPackage(List, Bytes + Offset, Package.Length);
    } else {
      Status = AppendOther(List, Bytes + Offset, Package.Length);
    }
    if (EFI_ERROR(Status)) {
      break;
    }
    // Resets the standing answer, so a list that runs out without an end package is refused
    // although every package in it was stored.
    Status = EFI_INVALID_PARAMETER;
    Offset += Package.Length;
  }
  // The handle's own path is the one the list was published for.
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  if (!EFI_ERROR(Status) && DriverHandle != nullptr &&
      !EFI_ERROR(
          gBS->HandleProtocol(DriverHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath))) &&
      DevicePath != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(DevicePath);
    if (Copy == nullptr) {
      // DuplicateDevicePath gives null both for a malformed path and for lack of memory. A size of
      // 0 marks the malformed one and selects the error.
      Status = GetDevicePathSize(DevicePath) == 0 ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
    } else {
      // A path taken from the list's own package gives way to the handle's.
      if (List->DevicePath != nullptr) {
        FreePool(List->DevicePath);
      }
      List->DevicePath = Copy;
    }
  }
  if (EFI_ERROR(Status)) {
    FreePackageList(List);
    return Status;
  }
  InsertTailList(&mPackageLists, &List->Link);
  *Handle = List;

  // Listeners hear of the packages in the order they came; the list is complete by then.
  for (Offset = sizeof(Header); !IsListEmpty(&mNotifications) && Offset + sizeof(EFI_HII_PACKAGE_HEADER) <= Size;) {
    EFI_HII_PACKAGE_HEADER Package = ReadHeader(Bytes + Offset);
    // A listener may have removed this list during the previous call, so it is looked up again
    // before its handle is passed on.
    if (Package.Type == EFI_HII_PACKAGE_END || HiiFindPackageList(List) == nullptr) {
      break;
    }
    // Left out here because the handle's path may have replaced the one in the buffer. The path
    // actually kept is announced once, after the loop.
    if (Package.Type != EFI_HII_PACKAGE_DEVICE_PATH) {
      NotifyPackage(reinterpret_cast<CONST EFI_HII_PACKAGE_HEADER *>(Bytes + Offset), List,
                    EFI_HII_DATABASE_NOTIFY_NEW_PACK);
    }
    Offset += Package.Length;
  }
  if (HiiFindPackageList(List) != nullptr) {
    NotifyDevicePath(List, EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiRemovePackageList(IN CONST EFI_HII_DATABASE_PROTOCOL *This, IN EFI_HII_HANDLE Handle) {
  HII_PACKAGE_LIST *List = HiiFindPackageList(Handle);
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Comes before unlinking, so listeners can still use the handle in calls to the database.
  NotifyRemoval(List);
  // A listener may have removed it itself.
  if (HiiFindPackageList(List) == nullptr) {
    return EFI_SUCCESS;
  }
  RemoveEntryList(&List->Link);
  FreePackageList(List);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiUpdatePackageList(IN CONST EFI_HII_DATABASE_PROTOCOL *This, IN EFI_HII_HANDLE Handle,
                                       IN CONST EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI HiiListPackageLists(IN CONST EFI_HII_DATABASE_PROTOCOL *This, IN UINT8 PackageType,
                                      IN CONST EFI_GUID *PackageGuid, IN OUT UINTN *HandleBufferLength,
                                      OUT EFI_HII_HANDLE *Handle) {
  // A GUID must be given for GUID packages and for no other type: either one without the other is
  // an error. A null Handle is allowed when the length is 0, which is how a caller asks for the
  // size.
  if (This == nullptr || HandleBufferLength == nullptr || (*HandleBufferLength > 0 && Handle == nullptr) ||
      (PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Needed = 0;
  for (LIST_ENTRY *Link = mPackageLists.ForwardLink; Link != &mPackageLists; Link = Link->ForwardLink) {
    HII_PACKAGE_LIST *List = BASE_CR(Link, HII_PACKAGE_LIST, Link);
    if (!HasPackage(List, PackageType, PackageGuid)) {
      continue;
    }
    // Counting goes on after the buffer is full. With 8-byte handles, two matches and a length of
    // 8, the first handle is written, the length becomes 16 and the result is
    // EFI_BUFFER_TOO_SMALL.
    if ((Needed + 1) * sizeof(EFI_HII_HANDLE) <= *HandleBufferLength) {
      Handle[Needed] = List;
    }
    Needed++;
  }
  if (Needed == 0) {
    return EFI_NOT_FOUND;
  }
  BOOLEAN Fits = Needed * sizeof(EFI_HII_HANDLE) <= *HandleBufferLength;
  *HandleBufferLength = Needed * sizeof(EFI_HII_HANDLE);
  return Fits ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
}

// A null Handle exports every list, one behind the other. The total is worked out first, so a
// buffer that is too small is left unwritten and only BufferSize changes.
EFI_STATUS EFIAPI HiiExportPackageLists(IN CONST EFI_HII_DATABASE_PROTOCOL *This, IN EFI_HII_HANDLE Handle,
                                        IN OUT UINTN *BufferSize, OUT EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  if (This == nullptr || BufferSize == nullptr || (*BufferSize > 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  HII_PACKAGE_LIST *Only = nullptr;
  if (Handle != nullptr && (Only = HiiFindPackageList(Handle)) == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Needed = 0;
  for (LIST_ENTRY *Link = mPackageLists.ForwardLink; Link != &mPackageLists; Link = Link->ForwardLink) {
    HII_PACKAGE_LIST *List = BASE_CR(Link, HII_PACKAGE_LIST, Link);
    if (Only == nullptr || Only == List) {
      Needed += ExportSize(List);
    }
  }
  if (Needed > *BufferSize) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT8 *Next = reinterpret_cast<UINT8 *>(Buffer);
  for (LIST_ENTRY *Link = mPackageLists.ForwardLink; Link != &mPackageLists; Link = Link->ForwardLink) {
    HII_PACKAGE_LIST *List = BASE_CR(Link, HII_PACKAGE_LIST, Link);
    if (Only == nullptr || Only == List) {
      Export(List, Next);
      // Recomputed from the same unchanged list, so it equals what Export just wrote.
      Next += ExportSize(List);
    }
  }
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiRegisterPackageNotify(IN CONST EFI_HII_DATABASE_PROTOCOL *This, IN UINT8 PackageType,
                                           IN CONST EFI_GUID *PackageGuid,
                                           IN CONST EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                           IN EFI_HII_DATABASE_NOTIFY_TYPE NotifyType, OUT EFI_HANDLE *NotifyHandle) {
  if (This == nullptr || PackageNotifyFn == nullptr || NotifyHandle == nullptr || NotifyType == 0 ||
      (PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Zeroed memory also leaves Removed FALSE and, for types other than GUID packages, PackageGuid
  // empty.
  HII_NOTIFY *Notify = static_cast<HII_NOTIFY *>(AllocateZeroPool(sizeof(HII_NOTIFY)));
  if (Notify == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Notify->Signature = HII_NOTIFY_SIGNATURE;
  Notify->PackageType = PackageType;
  if (PackageGuid != nullptr) {
    CopyGuid(&Notify->PackageGuid, PackageGuid);
  }
  Notify->Function = PackageNotifyFn;
  Notify->NotifyType = NotifyType;
  InsertTailList(&mNotifications, &Notify->Link);
  *NotifyHandle = Notify;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiUnregisterPackageNotify(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                             IN EFI_HANDLE NotificationHandle) {
  if (This == nullptr || NotificationHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (LIST_ENTRY *Link = mNotifications.ForwardLink; Link != &mNotifications; Link = Link->ForwardLink) {
    HII_NOTIFY *Notify = BASE_CR(Link, HII_NOTIFY, Link);
    if (Notify == NotificationHandle && !Notify->Removed) {
      // Marking comes first, and the sweep frees at once when no notification is running. Inside
      // one, the entry stays linked but is passed over, and a second attempt with the same handle
      // gets EFI_NOT_FOUND.
      Notify->Removed = TRUE;
      SweepNotifications();
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI HiiFindKeyboardLayouts(IN CONST EFI_HII_DATABASE_PROTOCOL *This, IN OUT UINT16 *KeyGuidBufferLength,
                                         OUT EFI_GUID *KeyGuidBuffer) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI HiiGetKeyboardLayout(IN CONST EFI_HII_DATABASE_PROTOCOL *This, IN CONST EFI_GUID *KeyGuid,
                                       IN OUT UINT16 *KeyboardLayoutLength,
                                       OUT EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI HiiSetKeyboardLayout(IN CONST EFI_HII_DATABASE_PROTOCOL *This, IN CONST EFI_GUID *KeyGuid) {
  return EFI_UNSUPPORTED;
}

// An unknown list handle counts as a bad parameter here, while EFI_NOT_FOUND means that the list
// exists but was published without a driver handle.
EFI_STATUS EFIAPI HiiGetPackageListHandle(IN CONST EFI_HII_DATABASE_PROTOCOL *This, IN EFI_HII_HANDLE PackageListHandle,
                                          OUT EFI_HANDLE *DriverHandle) {
  HII_PACKAGE_LIST *List = HiiFindPackageList(PackageListHandle);
  if (This == nullptr || DriverHandle == nullptr || List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (List->DriverHandle == nullptr) {
    return EFI_NOT_FOUND;
  }
  *DriverHandle = List->DriverHandle;
  return EFI_SUCCESS;
}

// Initialised by position, so the order must follow the members of EFI_HII_DATABASE_PROTOCOL.
EFI_HII_DATABASE_PROTOCOL mHiiDatabaseProtocol = {
    HiiNewPackageList,     HiiRemovePackageList,     HiiUpdatePackageList,       HiiListPackageLists,
    HiiExportPackageLists, HiiRegisterPackageNotify, HiiUnregisterPackageNotify, HiiFindKeyboardLayouts,
    HiiGetKeyboardLayout,  HiiSetKeyboardLayout,     HiiGetPackageListHandle};

} // namespace

// The package must be linked into a list, as HiiAddStringPackage leaves it. Slots of skipped ids
// are null and are passed over.
VOID HiiFreeStringPackage(HII_STRING_PACKAGE *Package) {
  RemoveEntryList(&Package->Link);
  for (UINTN Index = 0; Index < Package->Count; Index++) {
    if (Package->Strings[Index] != nullptr) {
      FreePool(Package->Strings[Index]);
    }
  }
  if (Package->Strings != nullptr) {
    FreePool(Package->Strings);
  }
  FreePool(Package->Language);
  FreePool(Package);
}

// Hands out the live list head, not a copy, so changes to the database show through it.
LIST_ENTRY *HiiPackageLists(VOID) { return &mPackageLists; }

// Compares Handle with the addresses of the published lists and never reads through it. A stale or
// foreign handle therefore gives null instead of an access to freed memory.
HII_PACKAGE_LIST *HiiFindPackageList(EFI_HII_HANDLE Handle) {
  if (Handle == nullptr) {
    return nullptr;
  }
  for (LIST_ENTRY *Link = mPackageLists.ForwardLink; Link != &mPackageLists; Link = Link->ForwardLink) {
    HII_PACKAGE_LIST *List = BASE_CR(Link, HII_PACKAGE_LIST, Link);
    if (List == Handle) {
      return List;
    }
  }
  return nullptr;
}

HII_STRING_PACKAGE *HiiFindStringPackage(HII_PACKAGE_LIST *List, CONST CHAR8 *Language) {
  for (LIST_ENTRY *Link = List->StringPackages.ForwardLink; Link != &List->StringPackages; Link = Link->ForwardLink) {
    HII_STRING_PACKAGE *Package = BASE_CR(Link, HII_STRING_PACKAGE, Link);
    if (AsciiStriCmp(Package->Language, Language) == 0) {
      return Package;
    }
  }
  return nullptr;
}

// Does not look for an existing package of the same language, so a caller that needs one per
// language checks first, as ParseStringPackage does. The package is linked only after both
// allocations succeed. LanguageName is stored as given, without checking that the string exists.
HII_STRING_PACKAGE *HiiAddStringPackage(HII_PACKAGE_LIST *List, CONST CHAR8 *Language, EFI_STRING_ID LanguageName) {
  HII_STRING_PACKAGE *Package = static_cast<HII_STRING_PACKAGE *>(AllocateZeroPool(sizeof(HII_STRING_PACKAGE)));
  if (Package == nullptr) {
    return nullptr;
  }
  Package->Language = static_cast<CHAR8 *>(AllocateCopyPool(AsciiStrSize(Language), Language));
  if (Package->Language == nullptr) {
    FreePool(Package);
    return nullptr;
  }
  Package->LanguageName = LanguageName;
  InsertTailList(&List->StringPackages, &Package->Link);
  return Package;
}

// Stores a copy of String under Id, replacing any earlier one. Both allocations are done before
// anything is changed, so a failure leaves the package as it was.
EFI_STATUS HiiStoreString(HII_STRING_PACKAGE *Package, EFI_STRING_ID Id, CONST CHAR16 *String) {
  if (Id == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Copied before the old string is freed, so String may be the very string that is being
  // replaced.
  CHAR16 *Copy = static_cast<CHAR16 *>(AllocateCopyPool(StrSize(String), String));
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Id > Package->Count) {
    // Grows to exactly Id slots, with id N in slot N - 1. Going from a Count of 2 to Id 5 leaves
    // the slots of ids 3 and 4 null, which marks them as missing.
    CHAR16 **Grown = static_cast<CHAR16 **>(AllocateZeroPool(Id * sizeof(CHAR16 *)));
    if (Grown == nullptr) {
      FreePool(Copy);
      return EFI_OUT_OF_RESOURCES;
    }
    if (Package->Strings != nullptr) {
      CopyMem(Grown, Package->Strings, Package->Count * sizeof(CHAR16 *));
      FreePool(Package->Strings);
    }
    Package->Strings = Grown;
    Package->Count = Id;
  }
  if (Package->Strings[Id - 1] != nullptr) {
    FreePool(Package->Strings[Id - 1]);
  }
  Package->Strings[Id - 1] = Copy;
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabaseInstall(VOID) {
  VOID *Installed = nullptr;
  // A remembered handle alone is not proof: it must still carry this very protocol instance before
  // the database counts as running.
  if (mHiiHandle != nullptr && !EFI_ERROR(gBS->HandleProtocol(mHiiHandle, &gEfiHiiDatabaseProtocolGuid, &Installed)) &&
      Installed == &mHiiDatabaseProtocol) {
    return EFI_ALREADY_STARTED;
  }
  // What an earlier core left went down with its pool: forget it without touching it.
  mHiiHandle = nullptr;
  InitializeListHead(&mPackageLists);
  InitializeListHead(&mNotifications);
  mNotifyDepth = 0;
  EFI_HANDLE Handle = nullptr;
  // All three protocols go onto one new handle in a single call, which installs either all of them
  // or none, so a failure needs no undoing here.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiHiiDatabaseProtocolGuid, &mHiiDatabaseProtocol, &gEfiHiiStringProtocolGuid, &gHiiStringProtocol,
      &gEfiHiiConfigRoutingProtocolGuid, &gHiiConfigRoutingProtocol, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mHiiHandle = Handle;
  UINTN Size = 0;
  // With a size of 0 and no buffer this only asks whether the variable exists: a stored value
  // answers EFI_BUFFER_TOO_SMALL. Defaults are written only on EFI_NOT_FOUND, so a language
  // already chosen is kept.
  if (gRT->GetVariable(const_cast<CHAR16 *>(EFI_PLATFORM_LANG_VARIABLE_NAME), &gEfiGlobalVariableGuid, nullptr, &Size,
                       nullptr) == EFI_NOT_FOUND) {
    CHAR8 Language[] = "en-US";
    UINT32 Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    gRT->SetVariable(const_cast<CHAR16 *>(EFI_PLATFORM_LANG_CODES_VARIABLE_NAME), &gEfiGlobalVariableGuid,
                     EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(Language), Language);
    gRT->SetVariable(const_cast<CHAR16 *>(EFI_PLATFORM_LANG_VARIABLE_NAME), &gEfiGlobalVariableGuid, Attributes,
                     sizeof(Language), Language);
  }
  return EFI_SUCCESS;
}

VOID HiiDatabaseUninstall(VOID) {
  if (mHiiHandle != nullptr && gBS != nullptr) {
    // The protocols are withdrawn before the data is freed, so the database can no longer be
    // located while its lists are being taken apart.
    gBS->UninstallMultipleProtocolInterfaces(mHiiHandle, &gEfiHiiDatabaseProtocolGuid, &mHiiDatabaseProtocol,
                                             &gEfiHiiStringProtocolGuid, &gHiiStringProtocol,
                                             &gEfiHiiConfigRoutingProtocolGuid, &gHiiConfigRoutingProtocol, nullptr);
  }
  mHiiHandle = nullptr;
  // Registrations go before the lists, and the lists are freed directly rather than through
  // HiiRemovePackageList, so no listener is called during shutdown.
  while (!IsListEmpty(&mNotifications)) {
    HII_NOTIFY *Notify = BASE_CR(mNotifications.ForwardLink, HII_NOTIFY, Link);
    RemoveEntryList(&Notify->Link);
    FreePool(Notify);
  }
  while (!IsListEmpty(&mPackageLists)) {
    HII_PACKAGE_LIST *List = BASE_CR(mPackageLists.ForwardLink, HII_PACKAGE_LIST, Link);
    // Unlinked first because FreePackageList leaves Link alone. This also moves the loop on to the
    // next list.
    RemoveEntryList(&List->Link);
    FreePackageList(List);
  }
}
