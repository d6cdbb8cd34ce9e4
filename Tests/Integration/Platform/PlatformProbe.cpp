// An application that reports what the machine gives the images it starts, one command in its load options:
//   memory ADDRESS SIZE   the memory type of the descriptor holding ADDRESS (hexadecimal) and the SIZE bytes there
//   dtb                   the published device tree's magic and total size
//   cores                 the core table's entries and the memory type their mailboxes lie in
//   fv                    every file of every firmware volume, with the raw section of free-form files
//   images                every image loaded from a firmware volume file, and whether it installed a binding
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiImageEntry.h>
#include <Uefi/Guid/Fdt.h>
#include <Uefi/Guid/PlatformCoreTable.h>
#include <Uefi/Protocol/DriverBinding.h>
#include <Uefi/Protocol/FirmwareVolume2.h>
#include <Uefi/Protocol/LoadedImage.h>

namespace {

// The search stops at the first entry with this GUID. The result points at the table itself, so
// callers must not free it; null means that no entry matches, which they report as EFI_NOT_FOUND.
VOID *FindTable(EFI_GUID *Guid) {
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, Guid)) {
      return gST->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

// The type of the memory map descriptor that holds Address; -1 when none does.
INTN MemoryTypeAt(EFI_PHYSICAL_ADDRESS Address) {
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  // With a size of zero this call is expected to fail; it is made for the needed Size and
  // DescriptorSize that it leaves behind.
  gBS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  // The allocation below can itself split a descriptor and lengthen the map, so room for four more
  // entries is added.
  Size += 4 * DescriptorSize;
  auto *Map = static_cast<UINT8 *>(AllocatePool(Size));
  if (Map == nullptr) {
    return -1;
  }
  INTN Type = -1;
  if (!EFI_ERROR(
          gBS->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &Key, &DescriptorSize, &Version))) {
    // The step is the DescriptorSize the firmware reported, which may be larger than the structure
    // this code was compiled with.
    for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
      auto *Descriptor = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map + Offset);
      // The first comparison keeps the subtraction from wrapping. A descriptor of 2 pages at
      // 0x40000000 holds 0x40001FFF (difference 0x1FFF, below 0x2000) but not 0x40002000.
      if (Address >= Descriptor->PhysicalStart &&
          Address - Descriptor->PhysicalStart < Descriptor->NumberOfPages * EFI_PAGE_SIZE) {
        Type = static_cast<INTN>(Descriptor->Type);
      }
    }
  }
  FreePool(Map);
  return Type;
}

// Both words must be given. The address is read as hexadecimal and the size as decimal, at most
// 256, so that the bytes and a terminator fit in Text.
EFI_STATUS ProbeMemory(CHAR16 *AddressText, CHAR16 *SizeText) {
  UINT64 Address = 0;
  UINTN Size = 0;
  if (AddressText == nullptr || SizeText == nullptr || EFI_ERROR(StrHexToUint64S(AddressText, nullptr, &Address)) ||
      EFI_ERROR(StrDecimalToUintnS(SizeText, nullptr, &Size)) || Size > 256) {
    return EFI_INVALID_PARAMETER;
  }
  INTN Type = MemoryTypeAt(Address);
  CHAR8 Text[257];
  CopyMem(Text, reinterpret_cast<VOID *>(Address), Size);
  // The bytes are printed as a string, so the terminator bounds the output, and a zero byte among
  // them ends it early.
  Text[Size] = 0;
  Print(u"PlatformProbe: memory type %d \"%a\"\r\n", Type, Text);
  return EFI_SUCCESS;
}

EFI_STATUS ProbeDeviceTree() {
  auto *Tree = static_cast<CONST UINT8 *>(FindTable(&gFdtTableGuid));
  if (Tree == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The header fields are big-endian, so they are put together byte by byte: 00 01 00 00 gives
  // 65536. The casts come before the shifts because a byte of 0x80 or more would otherwise reach
  // the sign bit of an int.
  UINT32 Magic = (UINT32(Tree[0]) << 24) | (UINT32(Tree[1]) << 16) | (UINT32(Tree[2]) << 8) | Tree[3];
  UINT32 Size = (UINT32(Tree[4]) << 24) | (UINT32(Tree[5]) << 16) | (UINT32(Tree[6]) << 8) | Tree[7];
  Print(u"PlatformProbe: dtb magic %X size %d in memory type %d\r\n", Magic, Size,
        MemoryTypeAt(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Tree)));
  return EFI_SUCCESS;
}

// This report changes memory: each mailbox is set to zero before its line is printed. The volatile
// access keeps the compiler from dropping a store that nothing here reads back.
EFI_STATUS ProbeCores() {
  auto *Table = static_cast<PLATFORM_CORE_TABLE *>(FindTable(&gPlatformCoreTableGuid));
  if (Table == nullptr) {
    return EFI_NOT_FOUND;
  }
  Print(u"PlatformProbe: cores %d\r\n", Table->CoreCount);
  for (UINTN Index = 0; Index < Table->CoreCount; Index++) {
    PLATFORM_CORE_ENTRY *Entry = &Table->CoreEntries[Index];
    // A mailbox the board owns must be a writable 32-bit cell.
    *reinterpret_cast<volatile UINT32 *>(Entry->MailboxAddress) = 0;
    Print(u"PlatformProbe: core %d cluster %d core %d mailbox type %d\r\n", Index, Entry->ClusterId, Entry->CoreId,
          MemoryTypeAt(Entry->MailboxAddress));
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProbeVolumes() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // The handle array comes from pool and belongs to the caller, hence the FreePool at the end. On
  // an error there is no array to free.
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
    if (EFI_ERROR(
            gBS->HandleProtocol(Handles[Index], &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID **>(&Fv)))) {
      // A skipped handle still uses up its Index, so the printed volume numbers can have gaps.
      continue;
    }
    // A zero key starts the enumeration. GetNextFile keeps its position in it, so it must live
    // across the rounds of the inner loop.
    UINT64 Key = 0;
    for (;;) {
      // Type is both filter and result. Unless it is set back to "all" each round, the next search
      // would be limited to the type just found.
      EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_ALL;
      EFI_GUID Name;
      EFI_FV_FILE_ATTRIBUTES Attributes = 0;
      UINTN Size = 0;
      if (EFI_ERROR(Fv->GetNextFile(Fv, &Key, &Type, &Name, &Attributes, &Size))) {
        break;
      }
      Print(u"PlatformProbe: volume %d file %g type %d size %d\r\n", Index, &Name, Type, Size);
      VOID *Data = nullptr;
      UINTN DataSize = 0;
      UINT32 Authentication = 0;
      // Data is null on entry, which asks ReadSection to allocate the buffer; it is freed below
      // even when the text copy could not be made.
      if (Type == EFI_FV_FILETYPE_FREEFORM &&
          !EFI_ERROR(Fv->ReadSection(Fv, &Name, EFI_SECTION_RAW, 0, &Data, &DataSize, &Authentication))) {
        // A raw section need not end in a zero, so the copy has one zeroed byte more: 3 bytes of
        // data take 4.
        auto *Text = static_cast<CHAR8 *>(AllocateZeroPool(DataSize + 1));
        if (Text != nullptr) {
          CopyMem(Text, Data, DataSize);
          Print(u"PlatformProbe: raw \"%a\"\r\n", Text);
          FreePool(Text);
        }
        FreePool(Data);
      }
    }
  }
  FreePool(Handles);
  return EFI_SUCCESS;
}

EFI_STATUS ProbeImages() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    // Without a file path there are no nodes to walk, so such an image is passed over.
    if (EFI_ERROR(
            gBS->HandleProtocol(Handles[Index], &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded))) ||
        Loaded->FilePath == nullptr) {
      continue;
    }
    for (EFI_DEVICE_PATH_PROTOCOL *Node = Loaded->FilePath; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
      // Both type and subtype must match before the node may be read as a firmware file node with
      // a GUID in it.
      if (DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_PIWG_FW_FILE_DP) {
        VOID *Binding = nullptr;
        // "started" stands for a driver binding found on the image's own handle.
        BOOLEAN Started = !EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDriverBindingProtocolGuid, &Binding));
        Print(u"PlatformProbe: image FvFile(%g) on a volume: %a\r\n",
              &reinterpret_cast<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *>(Node)->FvFileName,
              Started ? "started" : "not started");
      }
    }
  }
  FreePool(Handles);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // LoadOptionsSize counts bytes: 12 bytes are 6 characters. Absent options count as an empty
  // line.
  UINTN Characters = Loaded->LoadOptions == nullptr ? 0 : Loaded->LoadOptionsSize / sizeof(CHAR16);
  // The extra zeroed character ends the text even if the load options carry no terminator of their
  // own.
  auto *Options = static_cast<CHAR16 *>(AllocateZeroPool((Characters + 1) * sizeof(CHAR16)));
  if (Options == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Options, Loaded->LoadOptions, Characters * sizeof(CHAR16));
  CHAR16 *Words[3] = {};
  UINTN WordCount = 0;
  // Words are cut in place: for "memory 80000000 16" the blank after "memory" becomes its
  // terminator at the start of the next round, and Words[1] points just behind it.
  for (CHAR16 *Cursor = Options; *Cursor != 0 && WordCount < ARRAY_SIZE(Words);) {
    while (*Cursor == u' ') {
      *Cursor++ = 0;
    }
    if (*Cursor == 0) {
      break;
    }
    Words[WordCount++] = Cursor;
    while (*Cursor != 0 && *Cursor != u' ') {
      Cursor++;
    }
  }
  // This status stands for an empty line and for an unknown command, as neither reaches a probe.
  Status = EFI_INVALID_PARAMETER;
  if (Words[0] == nullptr) {
  } else if (StrCmp(Words[0], u"memory") == 0) {
    Status = ProbeMemory(Words[1], Words[2]);
  } else if (StrCmp(Words[0], u"dtb") == 0) {
    Status = ProbeDeviceTree();
  } else if (StrCmp(Words[0], u"cores") == 0) {
    Status = ProbeCores();
  } else if (StrCmp(Words[0], u"fv") == 0) {
    Status = ProbeVolumes();
  } else if (StrCmp(Words[0], u"images") == 0) {
    Status = ProbeImages();
  }
  // Words points into Options, so the buffer is released only after the probe has returned.
  FreePool(Options);
  return Status;
}

} // namespace

UEFI_IMAGE_ENTRY(PlatformProbeEntry)
