// The PXE base code's state and the load file protocol beside it.
#include "NetworkPxe.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Keeps one allocation per controller that answers two protocols: the PXE base code, which here is
// a started/stopped state with default settings, and the load file protocol, which hands out the
// boot file. Either protocol pointer is turned back into the owning record by offset and signature
// before anything else is touched. PxeLoadFile drives PxeStart and PxeStop itself and marks such a
// start as its own, so that a sizing call and the load after it share one session. The install
// function publishes both interfaces together, and the uninstall function frees the record only
// once both are gone.
inline constexpr UINT32 NETWORK_PXE_SIGNATURE = SIGNATURE_32('N', 'P', 'x', 'e');

// Both protocol structures are embedded, so their addresses lead back to this record, and PxeBc
// points at the Mode inside it. The record must therefore stay where it was allocated and must not
// be copied. BootFile is borrowed and is not freed here.
typedef struct {
  UINT32 Signature;
  EFI_PXE_BASE_CODE_PROTOCOL PxeBc;
  EFI_LOAD_FILE_PROTOCOL LoadFile;
  EFI_PXE_BASE_CODE_MODE Mode;
  EFI_HANDLE Controller;
  NETWORK_PXE_BOOT_FILE *BootFile;
  // The load file started the base code itself: its own later calls may go on with it.
  BOOLEAN StartedByLoadFile;
} NETWORK_PXE;

// Steps back from the embedded PxeBc to the start of the record. A wrong signature gives nullptr,
// which the protocol members report as EFI_INVALID_PARAMETER and the uninstall path as
// EFI_NOT_FOUND.
NETWORK_PXE *PxeFromBaseCode(EFI_PXE_BASE_CODE_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  NETWORK_PXE *Pxe = BASE_CR(This, NETWORK_PXE, PxeBc);
  return Pxe->Signature == NETWORK_PXE_SIGNATURE ? Pxe : nullptr;
}

// Does the same from the LoadFile member, whose offset differs; the two protocol pointers are not
// interchangeable.
NETWORK_PXE *PxeFromLoadFile(EFI_LOAD_FILE_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  NETWORK_PXE *Pxe = BASE_CR(This, NETWORK_PXE, LoadFile);
  return Pxe->Signature == NETWORK_PXE_SIGNATURE ? Pxe : nullptr;
}

// The mode of a stopped base code: nothing learned, the defaults a start begins with.
VOID PxeResetMode(EFI_PXE_BASE_CODE_MODE *Mode) {
  // Clearing the whole mode also drops Started and UsingIpv6, so a caller that wants a started
  // base code has to set them after this call.
  ZeroMem(Mode, sizeof(*Mode));
  Mode->Ipv6Supported = FALSE;
  Mode->Ipv6Available = FALSE;
  Mode->AutoArp = TRUE;
  Mode->TTL = DEFAULT_TTL;
  Mode->ToS = DEFAULT_ToS;
}

EFI_STATUS EFIAPI PxeStart(IN EFI_PXE_BASE_CODE_PROTOCOL *This, IN BOOLEAN UseIpv6) {
  NETWORK_PXE *Pxe = PxeFromBaseCode(This);
  if (Pxe == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Pxe->Mode.Started) {
    return EFI_ALREADY_STARTED;
  }
  // PxeResetMode leaves Ipv6Supported FALSE and nothing here raises it, so a start with UseIpv6
  // TRUE ends here with the mode untouched.
  if (UseIpv6 && !Pxe->Mode.Ipv6Supported) {
    return EFI_UNSUPPORTED;
  }
  PxeResetMode(&Pxe->Mode);
  Pxe->Mode.UsingIpv6 = UseIpv6;
  Pxe->Mode.Started = TRUE;
  // A start through the protocol belongs to its caller. PxeLoadFile also comes through here and
  // claims the session only after this returns.
  Pxe->StartedByLoadFile = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PxeStop(IN EFI_PXE_BASE_CODE_PROTOCOL *This) {
  NETWORK_PXE *Pxe = PxeFromBaseCode(This);
  if (Pxe == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Pxe->Mode.Started) {
    return EFI_NOT_STARTED;
  }
  PxeResetMode(&Pxe->Mode);
  Pxe->StartedByLoadFile = FALSE;
  return EFI_SUCCESS;
}

// The members whose network exchanges are still to come.
EFI_STATUS PxeNotYet(EFI_PXE_BASE_CODE_PROTOCOL *This) {
  // Validates the instance first, then lets the started flag choose the answer; the mode is not
  // changed.
  NETWORK_PXE *Pxe = PxeFromBaseCode(This);
  if (Pxe == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Pxe->Mode.Started ? EFI_UNSUPPORTED : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI PxeDhcp(IN EFI_PXE_BASE_CODE_PROTOCOL *This, IN BOOLEAN) { return PxeNotYet(This); }

EFI_STATUS EFIAPI PxeDiscover(IN EFI_PXE_BASE_CODE_PROTOCOL *This, IN UINT16, IN UINT16 *, IN BOOLEAN,
                              IN EFI_PXE_BASE_CODE_DISCOVER_INFO *) {
  return PxeNotYet(This);
}

EFI_STATUS EFIAPI PxeMtftp(IN EFI_PXE_BASE_CODE_PROTOCOL *This, IN EFI_PXE_BASE_CODE_TFTP_OPCODE, IN OUT VOID *,
                           IN BOOLEAN, IN OUT UINT64 *, IN UINTN *, IN EFI_IP_ADDRESS *, IN UINT8 *,
                           IN EFI_PXE_BASE_CODE_MTFTP_INFO *, IN BOOLEAN) {
  return PxeNotYet(This);
}

EFI_STATUS EFIAPI PxeUdpWrite(IN EFI_PXE_BASE_CODE_PROTOCOL *This, IN UINT16, IN EFI_IP_ADDRESS *,
                              IN EFI_PXE_BASE_CODE_UDP_PORT *, IN EFI_IP_ADDRESS *, IN EFI_IP_ADDRESS *,
                              IN OUT EFI_PXE_BASE_CODE_UDP_PORT *, IN UINTN *, IN VOID *, IN UINTN *, IN VOID *) {
  return PxeNotYet(This);
}

EFI_STATUS EFIAPI PxeUdpRead(IN EFI_PXE_BASE_CODE_PROTOCOL *This, IN UINT16, IN OUT EFI_IP_ADDRESS *,
                             IN OUT EFI_PXE_BASE_CODE_UDP_PORT *, IN OUT EFI_IP_ADDRESS *,
                             IN OUT EFI_PXE_BASE_CODE_UDP_PORT *, IN UINTN *, IN VOID *, IN OUT UINTN *,
                             IN VOID *) {
  return PxeNotYet(This);
}

EFI_STATUS EFIAPI PxeSetIpFilter(IN EFI_PXE_BASE_CODE_PROTOCOL *This, IN EFI_PXE_BASE_CODE_IP_FILTER *) {
  return PxeNotYet(This);
}

EFI_STATUS EFIAPI PxeArp(IN EFI_PXE_BASE_CODE_PROTOCOL *This, IN EFI_IP_ADDRESS *, IN EFI_MAC_ADDRESS *) {
  return PxeNotYet(This);
}

EFI_STATUS EFIAPI PxeSetParameters(IN EFI_PXE_BASE_CODE_PROTOCOL *This, IN BOOLEAN *, IN BOOLEAN *, IN UINT8 *,
                                   IN UINT8 *, IN BOOLEAN *) {
  return PxeNotYet(This);
}

EFI_STATUS EFIAPI PxeSetStationIp(IN EFI_PXE_BASE_CODE_PROTOCOL *This, IN EFI_IP_ADDRESS *, IN EFI_IP_ADDRESS *) {
  return PxeNotYet(This);
}

EFI_STATUS EFIAPI PxeSetPackets(IN EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN *, BOOLEAN *, BOOLEAN *, BOOLEAN *,
                                BOOLEAN *, BOOLEAN *, IN EFI_PXE_BASE_CODE_PACKET *, IN EFI_PXE_BASE_CODE_PACKET *,
                                IN EFI_PXE_BASE_CODE_PACKET *, IN EFI_PXE_BASE_CODE_PACKET *,
                                IN EFI_PXE_BASE_CODE_PACKET *, IN EFI_PXE_BASE_CODE_PACKET *) {
  return PxeNotYet(This);
}

// Works as a two-call exchange. For a 1000-byte file, a call without a buffer starts the base
// code, stores 1000 in *BufferSize and returns EFI_BUFFER_TOO_SMALL; the second call finds the
// session marked as its own, reads 1000 bytes and succeeds. The base code is still started after
// the successful load.
EFI_STATUS EFIAPI PxeLoadFile(IN EFI_LOAD_FILE_PROTOCOL *This, IN EFI_DEVICE_PATH_PROTOCOL *FilePath,
                              IN BOOLEAN BootPolicy, IN OUT UINTN *BufferSize, IN VOID *Buffer) {
  NETWORK_PXE *Pxe = PxeFromLoadFile(This);
  // The null tests come first because the path check reads FilePath. Its zero argument sets no
  // size limit on the walk through the nodes.
  if (Pxe == nullptr || FilePath == nullptr || BufferSize == nullptr || !IsDevicePathValid(FilePath, 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // A network boot program is all this device can produce.
  if (!BootPolicy) {
    return EFI_UNSUPPORTED;
  }
  if (!IsDevicePathEnd(FilePath)) {
    return EFI_NOT_FOUND;
  }
  if (Pxe->Mode.Started && !Pxe->StartedByLoadFile) {
    return EFI_ALREADY_STARTED;
  }
  BOOLEAN StartedNow = FALSE;
  if (!Pxe->Mode.Started) {
    EFI_STATUS Status = PxeStart(&Pxe->PxeBc, FALSE);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Has to follow PxeStart, which clears this flag. Set earlier, it would be lost and the next
    // call would be refused with EFI_ALREADY_STARTED.
    Pxe->StartedByLoadFile = TRUE;
    StartedNow = TRUE;
  }
  UINT64 Size = 0;
  // The size is asked for on each call, so a file that grew since the sizing call gives
  // EFI_BUFFER_TOO_SMALL again with the new size.
  EFI_STATUS Status = Pxe->BootFile->GetSize(Pxe->BootFile, &Size);
  if (!EFI_ERROR(Status)) {
    if (Buffer == nullptr || *BufferSize < Size) {
      *BufferSize = UINTN(Size);
      // The base code stays up for the load that follows.
      return EFI_BUFFER_TOO_SMALL;
    }
    Status = Pxe->BootFile->Read(Pxe->BootFile, Buffer, UINTN(Size));
    if (!EFI_ERROR(Status)) {
      *BufferSize = UINTN(Size);
      return EFI_SUCCESS;
    }
  }
  // A boot that found nothing leaves the base code as it found it.
  if (StartedNow) {
    PxeStop(&Pxe->PxeBc);
  }
  return Status;
}

// Looks the record up through the handle database, so no list of instances is kept. The Controller
// comparison ensures that the record was installed for this very handle.
NETWORK_PXE *PxeOnController(EFI_HANDLE Controller) {
  EFI_PXE_BASE_CODE_PROTOCOL *PxeBc = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiPxeBaseCodeProtocolGuid, reinterpret_cast<VOID **>(&PxeBc)))) {
    return nullptr;
  }
  NETWORK_PXE *Pxe = PxeFromBaseCode(PxeBc);
  return Pxe != nullptr && Pxe->Controller == Controller ? Pxe : nullptr;
}

} // namespace

EFI_STATUS NetworkPxeInstall(IN EFI_HANDLE Controller, IN NETWORK_PXE_BOOT_FILE *BootFile) {
  // The callbacks are checked once here, which is why PxeLoadFile can call them without testing
  // them again.
  if (Controller == nullptr || BootFile == nullptr || BootFile->GetSize == nullptr || BootFile->Read == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Zeroed memory leaves StartedByLoadFile FALSE, so no session is claimed before the first load.
  NETWORK_PXE *Pxe = static_cast<NETWORK_PXE *>(AllocateZeroPool(sizeof(NETWORK_PXE)));
  if (Pxe == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Pxe->Signature = NETWORK_PXE_SIGNATURE;
  Pxe->Controller = Controller;
  Pxe->BootFile = BootFile;
  PxeResetMode(&Pxe->Mode);
  Pxe->PxeBc = {EFI_PXE_BASE_CODE_PROTOCOL_REVISION,
                PxeStart,
                PxeStop,
                PxeDhcp,
                PxeDiscover,
                PxeMtftp,
                PxeUdpWrite,
                PxeUdpRead,
                PxeSetIpFilter,
                PxeArp,
                PxeSetParameters,
                PxeSetStationIp,
                PxeSetPackets,
                &Pxe->Mode};
  Pxe->LoadFile.LoadFile = PxeLoadFile;
  // The install call takes the handle by address; a copy that is not null makes it add to the
  // existing handle instead of creating one.
  EFI_HANDLE Handle = Controller;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiPxeBaseCodeProtocolGuid, &Pxe->PxeBc,
                                                             &gEfiLoadFileProtocolGuid, &Pxe->LoadFile, nullptr);
  // The multiple install is all or nothing, so after a failure no interface refers to the record
  // and it can be freed.
  if (EFI_ERROR(Status)) {
    Pxe->Signature = 0;
    FreePool(Pxe);
  }
  return Status;
}

EFI_STATUS NetworkPxeUninstall(IN EFI_HANDLE Controller) {
  NETWORK_PXE *Pxe = Controller == nullptr ? nullptr : PxeOnController(Controller);
  if (Pxe == nullptr) {
    return EFI_NOT_FOUND;
  }
  // A refusal, for instance because a driver still uses an interface, must keep the record alive:
  // the handle goes on pointing into it.
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(Controller, &gEfiPxeBaseCodeProtocolGuid, &Pxe->PxeBc,
                                                               &gEfiLoadFileProtocolGuid, &Pxe->LoadFile, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Pxe->Signature = 0;
  FreePool(Pxe);
  return EFI_SUCCESS;
}
