// Network boot on a controller: EFI_PXE_BASE_CODE_PROTOCOL and EFI_LOAD_FILE_PROTOCOL on the controller's handle.
//
// The base code keeps its Mode and answers Start and Stop (EFI_ALREADY_STARTED / EFI_NOT_STARTED). Its DHCP,
// discovery, MTFTP, UDP, ARP and setting members answer EFI_NOT_STARTED before Start and EFI_UNSUPPORTED after:
// the DHCP and TFTP exchanges behind them are not built yet, so the boot file comes from the board's
// NETWORK_PXE_BOOT_FILE instead of a server.
//
// LoadFile serves that file for a boot (BootPolicy TRUE) whose FilePath is the end of the controller's path: it
// starts the base code itself and keeps it started for the load that follows the sizing call. A base code that
// somebody else started (another boot attempt) gives EFI_ALREADY_STARTED, and the caller is expected to Stop it
// and try again. BootPolicy FALSE is EFI_UNSUPPORTED, a FilePath naming anything else EFI_NOT_FOUND, a missing
// FilePath or BufferSize EFI_INVALID_PARAMETER; no buffer or too small a one gives EFI_BUFFER_TOO_SMALL with the
// size in *BufferSize.
#pragma once
#include <Uefi.h>
#include <Uefi/Protocol/LoadFile.h>
#include <Uefi/Protocol/PxeBaseCode.h>

typedef struct _NETWORK_PXE_BOOT_FILE NETWORK_PXE_BOOT_FILE;
struct _NETWORK_PXE_BOOT_FILE {
  // The size the file has now; EFI_NOT_FOUND when there is none to serve.
  EFI_STATUS (*GetSize)(IN NETWORK_PXE_BOOT_FILE *This, OUT UINT64 *Size);
  // Reads the first Size bytes of the file (Size is what GetSize answered).
  EFI_STATUS (*Read)(IN NETWORK_PXE_BOOT_FILE *This, OUT VOID *Buffer, IN UINTN Size);
};

// Installs both protocols on Controller; BootFile must outlive them.
EFI_STATUS NetworkPxeInstall(IN EFI_HANDLE Controller, IN NETWORK_PXE_BOOT_FILE *BootFile);
// Removes them again (EFI_NOT_FOUND when this controller has none of ours).
EFI_STATUS NetworkPxeUninstall(IN EFI_HANDLE Controller);
