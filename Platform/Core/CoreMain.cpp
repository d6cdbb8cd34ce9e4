// The tables and the order in which the core comes up and goes down.
#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

// Fills the boot, runtime and system tables with the core's functions, then starts the subsystems
// in a fixed order and stops them again. CoreInitialize stores the board pointer, and until
// CoreShutdown clears it that pointer marks the core as up: logging, a second start and
// CoreSystemTable all test it. The tables are static objects refilled at each start, so their
// addresses stay the same across restarts. A failed start also unwinds through CoreShutdown, so a
// subsystem's shutdown function can run although its init never did.
CONST CORE_BOARD *gCoreBoard = nullptr;
EFI_SYSTEM_TABLE gCoreSystemTable;
EFI_BOOT_SERVICES gCoreBootServices;
EFI_RUNTIME_SERVICES gCoreRuntimeServices;
DXE_SERVICES gCoreDxeServices;
// CoreExitBootServices sets this once the map key matches. CoreShutdown itself leaves it alone;
// the next CoreInitialize clears it.
BOOLEAN gCoreBootServicesExited = FALSE;

namespace {

// Returns without writing the outputs, so a caller must check the status before reading them.
EFI_STATUS EFIAPI CoreGetWakeupTime(OUT BOOLEAN *Enabled, OUT BOOLEAN *Pending, OUT EFI_TIME *Time) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CoreSetWakeupTime(IN BOOLEAN Enable, IN EFI_TIME *Time OPTIONAL) { return EFI_UNSUPPORTED; }
// Boot firmware: nothing runs in virtual mode.
EFI_STATUS EFIAPI CoreSetVirtualAddressMap(IN UINTN MemoryMapSize, IN UINTN DescriptorSize,
                                           IN UINT32 DescriptorVersion, IN EFI_MEMORY_DESCRIPTOR *VirtualMap) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CoreConvertPointer(IN UINTN DebugDisposition, IN OUT VOID **Address) { return EFI_UNSUPPORTED; }
// A refusing function fills the slot instead of null, so a caller that does not test the pointer
// gets a status, not a jump through null.
EFI_STATUS EFIAPI CoreUpdateCapsule(IN EFI_CAPSULE_HEADER **CapsuleHeaderArray, IN UINTN CapsuleCount,
                                    IN EFI_PHYSICAL_ADDRESS ScatterGatherList OPTIONAL) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CoreQueryCapsuleCapabilities(IN EFI_CAPSULE_HEADER **CapsuleHeaderArray, IN UINTN CapsuleCount,
                                               OUT UINT64 *MaximumCapsuleSize, OUT EFI_RESET_TYPE *ResetType) {
  return EFI_UNSUPPORTED;
}

VOID FillBootServices() {
  EFI_BOOT_SERVICES &Bs = gCoreBootServices;
  // Clearing first leaves the reserved slot null and drops whatever an earlier run stored.
  Bs = {};
  Bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  Bs.Hdr.Revision = EFI_BOOT_SERVICES_REVISION;
  Bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  Bs.RaiseTPL = CoreRaiseTpl;
  Bs.RestoreTPL = CoreRestoreTpl;
  Bs.AllocatePages = CoreAllocatePages;
  Bs.FreePages = CoreFreePages;
  Bs.GetMemoryMap = CoreGetMemoryMap;
  Bs.AllocatePool = CoreAllocatePool;
  Bs.FreePool = CoreFreePool;
  Bs.CreateEvent = CoreCreateEvent;
  Bs.SetTimer = CoreSetTimer;
  Bs.WaitForEvent = CoreWaitForEvent;
  Bs.SignalEvent = CoreSignalEvent;
  Bs.CloseEvent = CoreCloseEvent;
  Bs.CheckEvent = CoreCheckEvent;
  Bs.InstallProtocolInterface = CoreInstallProtocolInterface;
  Bs.ReinstallProtocolInterface = CoreReinstallProtocolInterface;
  Bs.UninstallProtocolInterface = CoreUninstallProtocolInterface;
  Bs.HandleProtocol = CoreHandleProtocol;
  Bs.RegisterProtocolNotify = CoreRegisterProtocolNotify;
  Bs.LocateHandle = CoreLocateHandle;
  Bs.LocateDevicePath = CoreLocateDevicePath;
  Bs.InstallConfigurationTable = CoreInstallConfigurationTable;
  Bs.LoadImage = CoreLoadImage;
  Bs.StartImage = CoreStartImage;
  Bs.Exit = CoreExit;
  Bs.UnloadImage = CoreUnloadImage;
  Bs.ExitBootServices = CoreExitBootServices;
  Bs.GetNextMonotonicCount = CoreGetNextMonotonicCount;
  Bs.Stall = CoreStall;
  Bs.SetWatchdogTimer = CoreSetWatchdogTimer;
  Bs.ConnectController = CoreConnectController;
  Bs.DisconnectController = CoreDisconnectController;
  Bs.OpenProtocol = CoreOpenProtocol;
  Bs.CloseProtocol = CoreCloseProtocol;
  Bs.OpenProtocolInformation = CoreOpenProtocolInformation;
  Bs.ProtocolsPerHandle = CoreProtocolsPerHandle;
  Bs.LocateHandleBuffer = CoreLocateHandleBuffer;
  Bs.LocateProtocol = CoreLocateProtocol;
  Bs.InstallMultipleProtocolInterfaces = CoreInstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = CoreUninstallMultipleProtocolInterfaces;
  Bs.CalculateCrc32 = CoreCalculateCrc32;
  Bs.CopyMem = CoreCopyMem;
  Bs.SetMem = CoreSetMem;
  Bs.CreateEventEx = CoreCreateEventEx;
  // Comes last because the CRC covers every slot; a slot changed later needs this call again.
  CoreUpdateTableCrc(&Bs.Hdr, sizeof(Bs));
}

VOID FillRuntimeServices() {
  EFI_RUNTIME_SERVICES &Rt = gCoreRuntimeServices;
  Rt = {};
  Rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  Rt.Hdr.Revision = EFI_RUNTIME_SERVICES_REVISION;
  Rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  Rt.GetTime = CoreGetTime;
  Rt.SetTime = CoreSetTime;
  Rt.GetWakeupTime = CoreGetWakeupTime;
  Rt.SetWakeupTime = CoreSetWakeupTime;
  Rt.SetVirtualAddressMap = CoreSetVirtualAddressMap;
  Rt.ConvertPointer = CoreConvertPointer;
  Rt.GetVariable = CoreGetVariable;
  Rt.GetNextVariableName = CoreGetNextVariableName;
  Rt.SetVariable = CoreSetVariable;
  Rt.GetNextHighMonotonicCount = CoreGetNextHighMonotonicCount;
  Rt.ResetSystem = CoreResetSystem;
  Rt.UpdateCapsule = CoreUpdateCapsule;
  Rt.QueryCapsuleCapabilities = CoreQueryCapsuleCapabilities;
  Rt.QueryVariableInfo = CoreQueryVariableInfo;
  CoreUpdateTableCrc(&Rt.Hdr, sizeof(Rt));
}

// Reads gCoreBoard, so it may run only after CoreInitialize has stored the board.
VOID FillSystemTable() {
  EFI_SYSTEM_TABLE &St = gCoreSystemTable;
  St = {};
  St.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  St.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  St.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  // Only the pointer is kept, so the board's string must outlive the table.
  St.FirmwareVendor = gCoreBoard->FirmwareVendor;
  St.FirmwareRevision = gCoreBoard->FirmwareRevision;
  // The system table's CRC covers these two addresses, not what they point to, so changing a
  // service slot affects only that service table's CRC.
  St.BootServices = &gCoreBootServices;
  St.RuntimeServices = &gCoreRuntimeServices;
  CoreUpdateTableCrc(&St.Hdr, sizeof(St));
}

} // namespace

VOID CoreUpdateTableCrc(IN OUT EFI_TABLE_HEADER *Header, IN UINTN Size) {
  // UEFI defines the CRC with this field taken as zero; otherwise the old value would enter the
  // new sum.
  Header->CRC32 = 0;
  Header->CRC32 = CalculateCrc32(Header, Size);
}

VOID CoreLog(IN CONST CHAR8 *Format, ...) {
  if (gCoreBoard == nullptr || gCoreBoard->Log == nullptr) {
    return;
  }
  // Longer messages are cut to 255 characters plus the terminator. The buffer is on the stack, so
  // the board's Log must not keep the pointer.
  CHAR8 Line[256];
  VA_LIST Marker;
  VA_START(Marker, Format);
  AsciiVSPrint(Line, sizeof(Line), Format, Marker);
  VA_END(Marker);
  gCoreBoard->Log(Line);
}

// The board is not copied and must stay valid until CoreShutdown.
EFI_STATUS CoreInitialize(IN CONST CORE_BOARD *Board, IN EFI_PHYSICAL_ADDRESS RamBase, IN UINT64 RamSize) {
  // Log may be null, since CoreLog tests for it. With 4 KiB pages a RamSize of 0x1800 is refused,
  // because 0x800 remains under the mask. A range that wraps is caught later, by CoreMemoryInit.
  if (Board == nullptr || Board->PoolAllocate == nullptr || Board->PoolFree == nullptr || Board->Now == nullptr ||
      Board->Idle == nullptr || (RamBase & EFI_PAGE_MASK) != 0 || (RamSize & EFI_PAGE_MASK) != 0 || RamSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (gCoreBoard != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  gCoreBoard = Board;
  gCoreBootServicesExited = FALSE;
  FillBootServices();
  FillRuntimeServices();
  FillSystemTable();

  // The platform's own copy of the library tables, so that its drivers use the services like any image.
  gST = &gCoreSystemTable;
  gBS = &gCoreBootServices;
  gRT = &gCoreRuntimeServices;

  // Each step runs only if all earlier ones succeeded, so Status keeps the first failure.
  EFI_STATUS Status = CoreMemoryInit(RamBase, RamSize);
  if (!EFI_ERROR(Status)) {
    Status = CoreEventInit();
  }
  if (!EFI_ERROR(Status)) {
    Status = CoreHandleInit();
  }
  if (!EFI_ERROR(Status)) {
    Status = CoreImageInit();
  }
  if (!EFI_ERROR(Status)) {
    // The handle is fetched only after CoreImageInit has succeeded, and is set before the later
    // steps run.
    gImageHandle = CoreFirmwareImageHandle();
    Status = CoreTableInit(RamBase, RamSize);
  }
  if (!EFI_ERROR(Status)) {
    Status = CoreDpcInit();
  }
  if (!EFI_ERROR(Status)) {
    Status = CoreVariableInit();
  }
  if (EFI_ERROR(Status)) {
    // Also clears gCoreBoard, so the caller may try again.
    CoreShutdown();
    return Status;
  }
  return EFI_SUCCESS;
}

// The result is the count from the image step alone; it is 0 when the core is not up, so a second
// call does nothing.
UINTN CoreShutdown(VOID) {
  if (gCoreBoard == nullptr) {
    return 0;
  }
  // Images first (their Unload and pool), then what they may have left in the database, then the core itself.
  UINTN Leaked = CoreImageShutdown();
  CoreVariableShutdown();
  CoreDpcShutdown();
  CoreTableShutdown();
  CoreHandleShutdown();
  CoreEventShutdown();
  // Must follow the other subsystems, because it ends by shutting down the pool.
  CoreMemoryShutdown();
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  gImageHandle = nullptr;
  // Cleared last, so CoreLog still reaches the board during the steps above.
  gCoreBoard = nullptr;
  return Leaked;
}

// After ExitBootServices this still returns the table, now with null BootServices and console
// fields.
EFI_SYSTEM_TABLE *CoreSystemTable(VOID) { return gCoreBoard == nullptr ? nullptr : &gCoreSystemTable; }
