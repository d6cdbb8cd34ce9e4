/*
 * Records each datagram handed to ProcessExt, then, by the service's Mode, passes it, refuses it
 * or swaps its data for a pool copy XORed with the key. Settings, recorded calls and the count of
 * replacements still out share one process-wide record. Install resets that record before
 * publishing the protocol, so a test has to choose its Mode and other settings after Install. A
 * replacement's memory comes back when the caller signals the event it was given.
 */
#include "IpSecTestService.h"

#include <Library/UefiBootServicesTableLib.h>

#include <cstring>
#include <initializer_list>

namespace IpSecTest {

IPSEC_SERVICE &Service();

namespace {

// Neither Reset nor Uninstall clears this.
bool gEverInstalled = false;

// What one replacement handed out; freed when its RecycleSignal is signalled.
struct HANDED_OUT {
  IPSEC_SERVICE *Service;
  EFI_IPSEC_FRAGMENT_DATA *Table;
  // One allocation even when the table has two entries, since both point into it; it is freed
  // once.
  UINT8 *Data;
};

// Out goes last because the other steps read through it. ProcessExt also uses this to undo a
// replacement whose event could not be created.
VOID GiveBack(HANDED_OUT *Out) {
  gBS->FreePool(Out->Data);
  gBS->FreePool(Out->Table);
  Out->Service->Outstanding--;
  gBS->FreePool(Out);
}

// Closes the event itself, so the receiver of a replacement just signals it.
VOID EFIAPI Recycled(IN EFI_EVENT Event, IN VOID *Context) {
  GiveBack(static_cast<HANDED_OUT *>(Context));
  gBS->CloseEvent(Event);
}

// A zero size becomes one byte, so an empty datagram still gets a buffer and nullptr means that
// allocation failed.
VOID *Pool(UINTN Size) {
  VOID *Buffer = nullptr;
  return EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size == 0 ? 1 : Size, &Buffer)) ? nullptr : Buffer;
}

EFI_STATUS EFIAPI ProcessExt(IN EFI_IPSEC2_PROTOCOL *This, IN EFI_HANDLE NicHandle, IN UINT8 IpVer,
                             IN OUT VOID *IpHead, IN OUT UINT8 *LastHead, IN OUT VOID **OptionsBuffer,
                             IN OUT UINT32 *OptionsLength, IN OUT EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                             IN OUT UINT32 *FragmentCount, IN EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                             OUT EFI_EVENT *RecycleSignal) {
  IPSEC_SERVICE *Service = &IpSecTest::Service();
  // A foreign This is turned away before anything is recorded.
  if (This != &Service->Protocol) {
    return EFI_INVALID_PARAMETER;
  }
  CALL Call{};
  Call.NicHandle = NicHandle;
  Call.IpVer = IpVer;
  auto *Head = static_cast<std::uint8_t *>(IpHead);
  Call.Header.assign(Head, Head + 20);
  Call.LastHeadOffset = LastHead - Head;
  if (*OptionsBuffer != nullptr) {
    auto *Options = static_cast<std::uint8_t *>(*OptionsBuffer);
    Call.Options.assign(Options, Options + *OptionsLength);
  }
  for (UINT32 Index = 0; Index < *FragmentCount; Index++) {
    auto *Bytes = static_cast<std::uint8_t *>((*FragmentTable)[Index].FragmentBuffer);
    Call.Data.insert(Call.Data.end(), Bytes, Bytes + (*FragmentTable)[Index].FragmentLength);
  }
  Call.FragmentCount = *FragmentCount;
  Call.Direction = TrafficDirection;
  // Copied before Call is moved into Calls, because the replacement is built from these bytes
  // further down.
  const std::vector<std::uint8_t> Data = Call.Data;
  Service->Calls.push_back(std::move(Call));

  switch (Service->Mode) {
  case MODE::Pass:
    return EFI_SUCCESS;
  case MODE::Drop:
    return Service->DropStatus;
  case MODE::Replace:
  case MODE::Tunnel:
    break;
  }

  auto *Out = static_cast<HANDED_OUT *>(Pool(sizeof(HANDED_OUT)));
  // Room for two entries, whether or not the data gets split.
  auto *Table = static_cast<EFI_IPSEC_FRAGMENT_DATA *>(Pool(2 * sizeof(EFI_IPSEC_FRAGMENT_DATA)));
  auto *Clear = static_cast<UINT8 *>(Pool(Data.size()));
  if (Out == nullptr || Table == nullptr || Clear == nullptr) {
    for (VOID *Buffer : {static_cast<VOID *>(Out), static_cast<VOID *>(Table), static_cast<VOID *>(Clear)}) {
      if (Buffer != nullptr) {
        gBS->FreePool(Buffer);
      }
    }
    return EFI_OUT_OF_RESOURCES;
  }
  // XOR undoes itself, so the same key restores the data: 0x41 becomes 0x1B with key 0x5A, and
  // 0x1B becomes 0x41 again.
  for (size_t Index = 0; Index < Data.size(); Index++) {
    Clear[Index] = static_cast<UINT8>(Data[Index] ^ Service->Key);
  }
  const UINT32 Size = static_cast<UINT32>(Data.size());
  UINT32 Count = 1;
  // SplitAt 100 on 250 bytes gives fragments of 100 and 150. An offset at or past the end leaves
  // one fragment, so no empty second one arises.
  if (Service->SplitAt != 0 && Service->SplitAt < Size) {
    Table[0] = {Service->SplitAt, Clear};
    Table[1] = {Size - Service->SplitAt, Clear + Service->SplitAt};
    Count = 2;
  } else {
    Table[0] = {Size, Clear};
  }
  *Out = {Service, Table, Clear};
  // Counted before the event is created, so that the decrement in GiveBack balances if creation
  // fails.
  Service->Outstanding++;

  *RecycleSignal = nullptr;
  if (Service->WithRecycleSignal) {
    EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Recycled, Out, RecycleSignal);
    if (EFI_ERROR(Status)) {
      GiveBack(Out);
      return Status;
    }
  }
  // The header, table and count are changed only past the last failure return.
  if (Service->NextHeader >= 0) {
    *LastHead = static_cast<UINT8>(Service->NextHeader);
  }
  if (Service->Mode == MODE::Tunnel && TrafficDirection == EfiIPsecInBound) {
    // The outer header is gone: the caller reads the inner one from the data.
    std::memset(IpHead, 0, 20);
  }
  *FragmentTable = Table;
  *FragmentCount = Count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Process(IN EFI_IPSEC2_PROTOCOL *, IN EFI_HANDLE, IN UINT8, IN OUT VOID *, IN UINT8 *, IN VOID *,
                          IN UINT32, IN OUT EFI_IPSEC_FRAGMENT_DATA **, IN UINT32 *, IN EFI_IPSEC_TRAFFIC_DIR,
                          OUT EFI_EVENT *) {
  return EFI_UNSUPPORTED;
}

} // namespace

// The record keeps one address for the whole process, which the installed protocol pointer and the
// This check in ProcessExt depend on.
IPSEC_SERVICE &Service() {
  static IPSEC_SERVICE Instance{};
  return Instance;
}

void Reset() {
  IPSEC_SERVICE &S = Service();
  // Replacements from before the reset may still be recycled later, each lowering the count;
  // starting from zero would wrap the unsigned value.
  const UINTN Outstanding = S.Outstanding;
  S = IPSEC_SERVICE{};
  S.Outstanding = Outstanding;
  S.Protocol.ProcessExt = ProcessExt;
  S.Protocol.Process = Process;
  S.Protocol.DisabledEvent = nullptr;
  S.Protocol.DisabledFlag = FALSE;
}

// The null handle makes the boot service create a new one, which the caller keeps for Uninstall.
EFI_STATUS Install(EFI_HANDLE *Handle) {
  Reset();
  gEverInstalled = true;
  *Handle = nullptr;
  return gBS->InstallProtocolInterface(Handle, &gEfiIpSec2ProtocolGuid, EFI_NATIVE_INTERFACE, &Service().Protocol);
}

EFI_STATUS Uninstall(EFI_HANDLE Handle) {
  return gBS->UninstallProtocolInterface(Handle, &gEfiIpSec2ProtocolGuid, &Service().Protocol);
}

bool EverInstalled() { return gEverInstalled; }

} // namespace IpSecTest
