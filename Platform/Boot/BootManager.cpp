// The boot manager of the QEMU virt board: every controller connected, then the boot volume decides. The drivers
// of its \DriverOptions.txt (written into Driver#### and DriverOrder) are started and every controller connected
// again so that they bind; the console offers the shell for a second; then the boot options written from its
// \BootOptions.txt are booted in BootOrder, or, without any, its \startup.nsh is run by the boot manager's shell.
#include "BootInternal.h"

#include "QemuVirtBoot.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Guid/FileInfo.h>
#include <Uefi/Protocol/SimpleFileSystem.h>

namespace {

#define BOOT_VOLUME_GUID                                                                                               \
  { 0xE7223039, 0x5836, 0x41E1, { 0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59 } }

// Text files of the volume are small; this keeps a damaged size from asking for all of memory.
constexpr UINT64 MAX_TEXT_FILE_SIZE = 1024 * 1024;
constexpr CHAR16 REPLACEMENT_CHARACTER = 0xFFFD;

CONST CHAR16 STARTUP_SCRIPT_PATH[] = u"\\startup.nsh";
// How long the console offers the shell before the boot goes on (100 ns units).
constexpr UINT64 SHELL_KEY_TIMEOUT = 10000000;

// Works on a snapshot of the handle database. The final TRUE makes each connect recursive, so the
// children a bus driver creates are connected too. Failures are ignored, because many handles have
// no driver to take them.
VOID ConnectEveryController() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  }
  FreePool(Handles);
}

// Every driver let go of every controller. Handles a parent's Stop destroyed on the way are no longer valid and
// are refused by the core, which is harmless.
VOID DisconnectEveryController() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    gBS->DisconnectController(Handles[Index], nullptr, nullptr);
  }
  FreePool(Handles);
}

// Kind's file of the volume into its variables; an absent file leaves them as they are.
EFI_STATUS WriteOptionsFile(CONST BOOT_OPTION_KIND *Kind, EFI_HANDLE Volume, UINTN *Count) {
  *Count = 0;
  CHAR16 *Text = nullptr;
  EFI_STATUS Status = BootReadTextFile(Volume, Kind->File, &Text);
  if (Status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    Print(u"Boot: %s: %r\r\n", Kind->File + 1, Status);
    return EFI_SUCCESS;
  }
  Status = BootWriteOptions(Kind, Volume, Text, Count);
  FreePool(Text);
  return Status;
}

// UTF-8 (or UTF-16LE after its byte-order mark) to a terminated UCS-2 string. Malformed sequences and characters
// beyond UCS-2 become U+FFFD; NUL characters are dropped.
CHAR16 *DecodeText(CONST UINT8 *Data, UINTN Size) {
  // One character per input byte is the upper bound, reached by plain ASCII; longer sequences and
  // UTF-16 need fewer. The extra element holds the terminator, so an empty file gives an empty
  // string.
  CHAR16 *Text = static_cast<CHAR16 *>(AllocatePool((Size + 1) * sizeof(CHAR16)));
  if (Text == nullptr) {
    return nullptr;
  }
  UINTN Length = 0;
  if (Size >= 2 && Data[0] == 0xFF && Data[1] == 0xFE) {
    // Stops before a lone last byte, which cannot form a character.
    for (UINTN Offset = 2; Offset + 1 < Size; Offset += 2) {
      CHAR16 Character = static_cast<CHAR16>(Data[Offset] | (Data[Offset + 1] << 8));
      if (Character != 0) {
        Text[Length++] = Character;
      }
    }
    Text[Length] = 0;
    return Text;
  }
  UINTN Offset = (Size >= 3 && Data[0] == 0xEF && Data[1] == 0xBB && Data[2] == 0xBF) ? 3 : 0;
  while (Offset < Size) {
    UINT8 Lead = Data[Offset++];
    if (Lead < 0x80) {
      if (Lead != 0) {
        Text[Length++] = Lead;
      }
      continue;
    }
    UINTN Follow = 0;
    UINT32 CodePoint = 0, Minimum = 0;
    // C0 and C1 could only start overlong forms, 80 to BF are stray continuation bytes, and F5
    // upwards lies past U+10FFFF; each such byte becomes one replacement character.
    if (Lead >= 0xC2 && Lead <= 0xDF) {
      Follow = 1, CodePoint = Lead & 0x1F, Minimum = 0x80;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
      Follow = 2, CodePoint = Lead & 0x0F, Minimum = 0x800;
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
      Follow = 3, CodePoint = Lead & 0x07, Minimum = 0x10000;
    } else {
      Text[Length++] = REPLACEMENT_CHARACTER;
      continue;
    }
    UINTN Taken = 0;
    // A byte that is no continuation is left unread and starts the next round, so E2 41 gives
    // U+FFFD and then 'A'. For E2 82 AC the value grows from 0x2 through 0x82 to 0x20AC.
    while (Taken < Follow && Offset < Size && (Data[Offset] & 0xC0) == 0x80) {
      CodePoint = (CodePoint << 6) | (Data[Offset++] & 0x3F);
      Taken++;
    }
    // Minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. A four-byte sequence
    // always fails, since its minimum already exceeds 0xFFFF, but it is consumed whole and leaves
    // a single U+FFFD.
    BOOLEAN Valid = Taken == Follow && CodePoint >= Minimum && CodePoint <= 0xFFFF &&
                    (CodePoint < 0xD800 || CodePoint > 0xDFFF);
    Text[Length++] = Valid ? static_cast<CHAR16>(CodePoint) : REPLACEMENT_CHARACTER;
  }
  Text[Length] = 0;
  return Text;
}

// On success the caller owns the pool buffer in *Data; on failure neither output is written. The
// bytes carry no terminator, so *Size must travel with them.
EFI_STATUS ReadWholeFile(EFI_FILE_PROTOCOL *File, VOID **Data, UINTN *Size) {
  UINTN InfoSize = 0;
  // A query with no buffer should fail and report the size needed. Success here would leave
  // nothing to allocate from, hence the device error.
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  EFI_FILE_INFO *Info = static_cast<EFI_FILE_INFO *>(AllocatePool(InfoSize));
  if (Info == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info);
  UINT64 FileSize = Info->FileSize;
  BOOLEAN Directory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  FreePool(Info);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A directory counts as an absent file, so one named like the options file still lets the boot
  // manager go on to the script.
  if (Directory) {
    return EFI_NOT_FOUND;
  }
  if (FileSize > MAX_TEXT_FILE_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINTN Wanted = static_cast<UINTN>(FileSize);
  // The spare byte keeps the request above zero for an empty file.
  UINT8 *Buffer = static_cast<UINT8 *>(AllocatePool(Wanted + 1));
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Done = 0;
  // A read may deliver less than asked, so it is repeated from where the last one ended. A
  // zero-length read means the file ended early, and *Size then reports what actually arrived.
  while (Done < Wanted) {
    UINTN Chunk = Wanted - Done;
    Status = File->Read(File, &Chunk, Buffer + Done);
    if (EFI_ERROR(Status)) {
      FreePool(Buffer);
      return Status;
    }
    if (Chunk == 0) {
      break;
    }
    Done += Chunk;
  }
  *Data = Buffer;
  *Size = Done;
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS BootFindVolume(OUT EFI_HANDLE *Volume) {
  struct {
    VENDOR_DEVICE_PATH Vendor;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Path = {};
  Path.Vendor.Header.Type = HARDWARE_DEVICE_PATH;
  Path.Vendor.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&Path.Vendor, sizeof(Path.Vendor));
  Path.Vendor.Guid = BOOT_VOLUME_GUID;
  SetDevicePathEndNode(&Path.End);
  EFI_DEVICE_PATH_PROTOCOL *Remaining = &Path.Vendor.Header;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Handle);
  if (!EFI_ERROR(Status) && IsDevicePathEnd(Remaining)) {
    *Volume = Handle;
    return EFI_SUCCESS;
  }
  // Without a loader volume a disk can boot: the first file system, in the order they appeared, that holds what
  // the boot manager reads.
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles))) {
    return EFI_NOT_FOUND;
  }
  CONST CHAR16 *CONST Files[] = {BOOT_OPTIONS.File, STARTUP_SCRIPT_PATH};
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count && EFI_ERROR(Status); Index++) {
    for (CONST CHAR16 *File : Files) {
      CHAR16 *Text = nullptr;
      if (!EFI_ERROR(BootReadTextFile(Handles[Index], File, &Text))) {
        FreePool(Text);
        *Volume = Handles[Index];
        Status = EFI_SUCCESS;
        break;
      }
    }
  }
  FreePool(Handles);
  return Status;
}

EFI_STATUS BootReadTextFile(IN EFI_HANDLE Volume, IN CONST CHAR16 *Path, OUT CHAR16 **Text) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Volume, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&FileSystem));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, const_cast<CHAR16 *>(Path), EFI_FILE_MODE_READ, 0);
  // Closed before the status is looked at, so that both outcomes release the root; the opened file
  // has its own handle.
  Root->Close(Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Data = nullptr;
  UINTN Size = 0;
  Status = ReadWholeFile(File, &Data, &Size);
  File->Close(File);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Text = DecodeText(static_cast<CONST UINT8 *>(Data), Size);
  FreePool(Data);
  return *Text == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// An empty line comes back as an empty string, so only NULL ends the loop: "a\r\n\r\nb" yields
// "a", "" and "b". The caller must keep the original pointer for FreePool, as *Cursor moves on.
CHAR16 *BootNextLine(IN OUT CHAR16 **Cursor) {
  CHAR16 *Line = *Cursor;
  if (Line == nullptr || *Line == 0) {
    return nullptr;
  }
  // The cursor has to be advanced before the terminator overwrites the newline; afterwards every
  // line would look like the last one.
  CHAR16 *End = Line;
  while (*End != 0 && *End != u'\n') {
    End++;
  }
  *Cursor = *End == 0 ? End : End + 1;
  *End = 0;
  // The first test keeps an empty line from reading the character before its start.
  if (End > Line && End[-1] == u'\r') {
    End[-1] = 0;
  }
  return Line;
}

EFI_DEVICE_PATH_PROTOCOL *BootFilePath(IN EFI_HANDLE Volume, IN CONST CHAR16 *Name) {
  UINTN Length = StrLen(Name);
  // Room for a possible added backslash and the terminator: "EFI/a.efi" becomes "\EFI\a.efi".
  CHAR16 *File = static_cast<CHAR16 *>(AllocatePool((Length + 2) * sizeof(CHAR16)));
  if (File == nullptr) {
    return nullptr;
  }
  UINTN Used = 0;
  if (Name[0] != u'\\' && Name[0] != u'/') {
    File[Used++] = u'\\';
  }
  // Runs through Length inclusive, which copies the terminator as well.
  for (UINTN Index = 0; Index <= Length; Index++) {
    File[Used++] = Name[Index] == u'/' ? u'\\' : Name[Index];
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = FileDevicePath(Volume, File);
  FreePool(File);
  return Path;
}

// The result may point into the middle of Text, so it must not be passed to FreePool in place of
// the original.
CHAR16 *BootTrim(IN CHAR16 *Text) {
  while (*Text == u' ' || *Text == u'\t') {
    Text++;
  }
  UINTN Length = StrLen(Text);
  while (Length > 0 && (Text[Length - 1] == u' ' || Text[Length - 1] == u'\t' || Text[Length - 1] == u'\r')) {
    Text[--Length] = 0;
  }
  return Text;
}

BOOT_START_KEY BootStartKeyPressed(IN UINT64 Timeout) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = gST->ConIn;
  if (In == nullptr || In->WaitForKey == nullptr) {
    return BootStartKeyNone;
  }
  EFI_EVENT Timer = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_APPLICATION, nullptr, nullptr, &Timer))) {
    return BootStartKeyNone;
  }
  BOOT_START_KEY Asked = BootStartKeyNone;
  if (!EFI_ERROR(gBS->SetTimer(Timer, TimerRelative, Timeout))) {
    Print(u"Press Esc for the shell, F2 for setup\r\n");
    // The key comes first: one typed before the prompt is waiting already and beats a timer that ran out with it.
    EFI_EVENT Events[] = {In->WaitForKey, Timer};
    for (;;) {
      UINTN Index = 0;
      if (EFI_ERROR(gBS->WaitForEvent(ARRAY_SIZE(Events), Events, &Index)) || Index != 0) {
        break;
      }
      EFI_INPUT_KEY Key;
      EFI_STATUS Status = In->ReadKeyStroke(In, &Key);
      if (Status == EFI_NOT_READY) {
        continue;
      }
      if (!EFI_ERROR(Status) && Key.ScanCode == SCAN_ESC) {
        Asked = BootStartKeyShell;
      } else if (!EFI_ERROR(Status) && Key.ScanCode == SCAN_F2) {
        Asked = BootStartKeySetup;
      }
      break;
    }
  }
  gBS->CloseEvent(Timer);
  return Asked;
}

EFI_STATUS QemuVirtBootManager(VOID) {
  ConnectEveryController();
  EFI_HANDLE Volume = nullptr;
  EFI_STATUS VolumeStatus = BootFindVolume(&Volume);
  EFI_STATUS OptionsStatus = EFI_SUCCESS;
  UINTN BootCount = 0;
  if (EFI_ERROR(VolumeStatus)) {
    Print(u"Boot: no boot volume: %r\r\n", VolumeStatus);
  } else {
    OptionsStatus = WriteOptionsFile(&BOOT_OPTIONS, Volume, &BootCount);
    if (EFI_ERROR(OptionsStatus)) {
      Print(u"Boot: cannot write the boot options: %r\r\n", OptionsStatus);
    }
    UINTN DriverCount = 0;
    EFI_STATUS Status = WriteOptionsFile(&DRIVER_OPTIONS, Volume, &DriverCount);
    if (EFI_ERROR(Status)) {
      Print(u"Boot: cannot write the driver options: %r\r\n", Status);
    }
  }
  // The drivers come from the variables, whether this volume wrote them or not.
  BOOLEAN Started = FALSE;
  BOOLEAN ForceReconnect = FALSE;
  BootStartDrivers(&Started, &ForceReconnect);
  if (ForceReconnect) {
    DisconnectEveryController();
  }
  if (Started) {
    ConnectEveryController();
    // A reconnect may have made the volume's handle anew (a partition's, say).
    EFI_STATUS Again = BootFindVolume(&Volume);
    if (EFI_ERROR(Again) && !EFI_ERROR(VolumeStatus)) {
      Print(u"Boot: no boot volume: %r\r\n", Again);
    }
    VolumeStatus = Again;
  }
  // Setup leaves into the boot as the shell's exit does: what was saved there is in force for it.
  BOOT_START_KEY Asked = BootStartKeyPressed(SHELL_KEY_TIMEOUT);
  if (Asked == BootStartKeyShell) {
    BootRunShell(EFI_ERROR(VolumeStatus) ? nullptr : Volume);
  } else if (Asked == BootStartKeySetup) {
    BootRunSetup(EFI_ERROR(VolumeStatus) ? nullptr : Volume);
  }

  if (EFI_ERROR(VolumeStatus)) {
    return VolumeStatus;
  }
  if (EFI_ERROR(OptionsStatus)) {
    return OptionsStatus;
  }
  if (BootCount > 0) {
    return BootFromBootOrder();
  }
  CHAR16 *Text = nullptr;
  EFI_STATUS Status = BootReadTextFile(Volume, STARTUP_SCRIPT_PATH, &Text);
  if (EFI_ERROR(Status)) {
    Print(u"Boot: no boot options and no %s on the boot volume\r\n", STARTUP_SCRIPT_PATH + 1);
    return Status;
  }
  Status = BootRunScript(Volume, Text);
  FreePool(Text);
  return Status;
}
