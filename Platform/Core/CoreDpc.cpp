// The deferred procedure call protocol: procedures queued at a TPL, run only when somebody at or below that
// TPL asks for a dispatch.
//
// Entries come in blocks and go back to a free list after use, so queueing from a notify function at
// TPL_NOTIFY needs memory only when more calls are outstanding than ever before.
#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Uefi/Protocol/Dpc.h>

#include <bit>

namespace {

constexpr UINTN CORE_DPC_BLOCK_ENTRIES = 32;

struct CORE_DPC_ENTRY {
  LIST_ENTRY Link; // gDpcQueue[Tpl] or gDpcFree
  EFI_DPC_PROCEDURE Procedure;
  VOID *Context;
};

struct CORE_DPC_BLOCK {
  LIST_ENTRY Link; // gDpcBlocks
  CORE_DPC_ENTRY Entries[CORE_DPC_BLOCK_ENTRIES];
};

LIST_ENTRY gDpcQueue[TPL_HIGH_LEVEL + 1];
UINT64 gDpcPending = 0; // bit n: gDpcQueue[n] is not empty
LIST_ENTRY gDpcFree;
LIST_ENTRY gDpcBlocks;
BOOLEAN gDpcReady = FALSE;
EFI_HANDLE gDpcHandle = nullptr;

EFI_STATUS EFIAPI CoreQueueDpc(IN EFI_DPC_PROTOCOL *This, IN EFI_TPL DpcTpl, IN EFI_DPC_PROCEDURE DpcProcedure,
                               IN VOID *DpcContext OPTIONAL);
EFI_STATUS EFIAPI CoreDispatchDpc(IN EFI_DPC_PROTOCOL *This);

EFI_DPC_PROTOCOL gCoreDpc = {CoreQueueDpc, CoreDispatchDpc};

// At a TPL that allows allocation.
BOOLEAN AddBlock() {
  CORE_DPC_BLOCK *Block = static_cast<CORE_DPC_BLOCK *>(CoreAllocateInternal(sizeof(CORE_DPC_BLOCK)));
  if (Block == nullptr) {
    return FALSE;
  }
  EFI_TPL OldTpl = CoreRaiseTpl(TPL_HIGH_LEVEL);
  InsertTailList(&gDpcBlocks, &Block->Link);
  for (CORE_DPC_ENTRY &Entry : Block->Entries) {
    CoreListInsertTail(&gDpcFree, &Entry.Link);
  }
  CoreRestoreTpl(OldTpl);
  return TRUE;
}

EFI_STATUS EFIAPI CoreQueueDpc(IN EFI_DPC_PROTOCOL *This, IN EFI_TPL DpcTpl, IN EFI_DPC_PROCEDURE DpcProcedure,
                               IN VOID *DpcContext OPTIONAL) {
  if (This != &gCoreDpc || DpcProcedure == nullptr || DpcTpl < TPL_APPLICATION || DpcTpl > TPL_HIGH_LEVEL) {
    return EFI_INVALID_PARAMETER;
  }
  if (!gDpcReady) {
    return EFI_NOT_READY;
  }
  EFI_TPL OldTpl = CoreRaiseTpl(TPL_HIGH_LEVEL);
  if (CoreListIsEmpty(&gDpcFree)) {
    // Pool is off limits above TPL_NOTIFY.
    if (OldTpl > TPL_NOTIFY) {
      CoreRestoreTpl(OldTpl);
      return EFI_OUT_OF_RESOURCES;
    }
    CoreRestoreTpl(OldTpl);
    if (!AddBlock()) {
      return EFI_OUT_OF_RESOURCES;
    }
    OldTpl = CoreRaiseTpl(TPL_HIGH_LEVEL);
  }
  CORE_DPC_ENTRY *Entry = BASE_CR(GetFirstNode(&gDpcFree), CORE_DPC_ENTRY, Link);
  CoreListRemove(&Entry->Link);
  Entry->Procedure = DpcProcedure;
  Entry->Context = DpcContext;
  CoreListInsertTail(&gDpcQueue[DpcTpl], &Entry->Link);
  gDpcPending |= 1ull << DpcTpl;
  CoreRestoreTpl(OldTpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreDispatchDpc(IN EFI_DPC_PROTOCOL *This) {
  if (This != &gCoreDpc) {
    return EFI_INVALID_PARAMETER;
  }
  if (!gDpcReady) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_NOT_FOUND;
  EFI_TPL CallerTpl = CoreRaiseTpl(TPL_HIGH_LEVEL);
  // One call at a time from the highest level due, so that whatever a procedure queues (or a nested dispatch
  // takes away) is seen before the next one is chosen.
  for (;;) {
    UINT64 Due = gDpcPending >> CallerTpl;
    if (Due == 0) {
      break;
    }
    EFI_TPL Tpl = CallerTpl + (63 - std::countl_zero(Due));
    CORE_DPC_ENTRY *Entry = BASE_CR(GetFirstNode(&gDpcQueue[Tpl]), CORE_DPC_ENTRY, Link);
    CoreListRemove(&Entry->Link);
    if (CoreListIsEmpty(&gDpcQueue[Tpl])) {
      gDpcPending &= ~(1ull << Tpl);
    }
    EFI_DPC_PROCEDURE Procedure = Entry->Procedure;
    VOID *Context = Entry->Context;
    CoreListInsertTail(&gDpcFree, &Entry->Link);
    // Down from TPL_HIGH_LEVEL to the call's own level (running the notifications that lets through), and
    // back up afterwards.
    CoreRestoreTpl(Tpl);
    Procedure(Context);
    CoreRaiseTpl(TPL_HIGH_LEVEL);
    Status = EFI_SUCCESS;
  }
  CoreRestoreTpl(CallerTpl);
  return Status;
}

} // namespace

EFI_STATUS CoreDpcInit(VOID) {
  for (LIST_ENTRY &Queue : gDpcQueue) {
    InitializeListHead(&Queue);
  }
  gDpcPending = 0;
  InitializeListHead(&gDpcFree);
  InitializeListHead(&gDpcBlocks);
  gDpcReady = TRUE;
  if (!AddBlock()) {
    CoreDpcShutdown();
    return EFI_OUT_OF_RESOURCES;
  }
  gDpcHandle = nullptr;
  EFI_STATUS Status = CoreInstallProtocolInterface(&gDpcHandle, &gEfiDpcProtocolGuid, EFI_NATIVE_INTERFACE, &gCoreDpc);
  if (EFI_ERROR(Status)) {
    gDpcHandle = nullptr;
    CoreDpcShutdown();
    return Status;
  }
  return EFI_SUCCESS;
}

VOID CoreDpcShutdown(VOID) {
  if (gDpcHandle != nullptr) {
    EFI_STATUS Status = CoreUninstallProtocolInterface(gDpcHandle, &gEfiDpcProtocolGuid, &gCoreDpc);
    if (EFI_ERROR(Status)) {
      CoreLog("DPC protocol could not be uninstalled: %r\n", Status);
    }
    gDpcHandle = nullptr;
  }
  if (!gDpcReady) {
    return;
  }
  // Calls still queued are dropped with the entries.
  gDpcReady = FALSE;
  gDpcPending = 0;
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Link, Next, &gDpcBlocks) {
    RemoveEntryList(Link);
    CoreFreeInternal(BASE_CR(Link, CORE_DPC_BLOCK, Link));
  }
  for (LIST_ENTRY &Queue : gDpcQueue) {
    InitializeListHead(&Queue);
  }
  InitializeListHead(&gDpcFree);
}
