// What the hosted board's files share among themselves.
#pragma once
#include "HostedBoard.h"

// The board's log sink: captured lines or stderr.
VOID HostedBoardLog(const char *Line);

// HostedImage.cpp: running an image's entry so that Exit can come back from any depth.
EFI_STATUS HostedImageRun(IN CORE_JUMP_BUFFER *Jump, IN EFI_IMAGE_ENTRY_POINT Entry, IN EFI_HANDLE ImageHandle,
                          IN EFI_SYSTEM_TABLE *SystemTable);
[[noreturn]] VOID HostedImageExit(IN CORE_JUMP_BUFFER *Jump, IN EFI_STATUS Status);

// The note fw_add_efi_image puts into every hosted image (cmake/EfiImage.cmake writes the same layout): an ELF
// note named "FWIMAGE" of type 1 whose descriptor holds the PE subsystem of the image.
inline constexpr char HOSTED_IMAGE_NOTE_NAME[] = "FWIMAGE";
inline constexpr UINT32 HOSTED_IMAGE_NOTE_TYPE = 1;
typedef struct {
  UINT32 Subsystem;
  UINT32 Reserved;
} HOSTED_IMAGE_NOTE_DESCRIPTOR;
