// An application for the integration tests: it prints its load options through ConOut, allocates and frees
// pool, and leaves through Exit from a nested call. With "abort" among its options it exits with EFI_ABORTED and
// exit data, otherwise with EFI_SUCCESS; with "echo" it first reads a line from ConIn and prints it.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiImageEntry.h>
#include <Uefi/Protocol/LoadedImage.h>

namespace {

CONST CHAR16 mExitText[] = u"TestApp: aborted on request";

[[noreturn]] VOID TestAppLeave(UINTN Depth, BOOLEAN Abort) {
  if (Depth > 0) {
    TestAppLeave(Depth - 1, Abort);
  }
  if (!Abort) {
    gBS->Exit(gImageHandle, EFI_SUCCESS, 0, nullptr);
  } else {
    VOID *Data = AllocateCopyPool(sizeof(mExitText), mExitText);
    gBS->Exit(gImageHandle, EFI_ABORTED, Data == nullptr ? 0 : sizeof(mExitText), static_cast<CHAR16 *>(Data));
  }
  Print(u"TestApp: still running after Exit\r\n");
  for (;;) {
    gBS->Exit(gImageHandle, EFI_DEVICE_ERROR, 0, nullptr);
  }
}

// Reads one line from ConIn, waiting for each key, and prints it back.
VOID TestAppEchoLine() {
  CHAR16 Line[64];
  UINTN Length = 0;
  for (;;) {
    UINTN Index = 0;
    gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
    EFI_INPUT_KEY Key;
    if (EFI_ERROR(gST->ConIn->ReadKeyStroke(gST->ConIn, &Key))) {
      continue;
    }
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      break;
    }
    if (Key.UnicodeChar != CHAR_NULL && Length + 1 < ARRAY_SIZE(Line)) {
      Line[Length++] = Key.UnicodeChar;
    }
  }
  Line[Length] = 0;
  Print(u"TestApp: read \"%s\"\r\n", Line);
}

EFI_STATUS EFIAPI TestAppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The options need not be terminated: copy at most what their size says.
  UINTN Characters = Loaded->LoadOptions == nullptr ? 0 : Loaded->LoadOptionsSize / sizeof(CHAR16);
  CHAR16 *Options = static_cast<CHAR16 *>(AllocateZeroPool((Characters + 1) * sizeof(CHAR16)));
  if (Options == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Characters > 0) {
    CopyMem(Options, Loaded->LoadOptions, Characters * sizeof(CHAR16));
  }
  Print(u"TestApp: options \"%s\"\r\n", Options);
  if (StrStr(Options, u"echo") != nullptr) {
    TestAppEchoLine();
  }
  BOOLEAN Abort = StrStr(Options, u"abort") != nullptr;
  FreePool(Options);
  TestAppLeave(2, Abort);
}

} // namespace

UEFI_IMAGE_ENTRY(TestAppEntry)
