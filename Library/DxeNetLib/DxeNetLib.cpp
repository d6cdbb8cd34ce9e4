// The network library's small services: the item map, list helpers, service children, the identity of the link
// below a service handle, the IPv4 address rules and the random seed.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/ManagedNetwork.h>
#include <Uefi/Protocol/ServiceBinding.h>
#include <Uefi/Protocol/SimpleNetwork.h>

// Keeps a keyed map on two linked lists, walks and empties lists, opens service bindings, and
// derives link and IPv4 facts for network drivers. Map items move between Used and Recycled and
// return to the pool only in NetItemMapClean, so NetItemMapInit has to run before any other map
// call. The MAC string is built on NetMacAddressOf, which tries NetSnpHandleOf first, and on
// NetVlanIdOf. The mask table below is shared by NetPrefixLength and NetIsUnicastAddress; its
// index is the prefix length, so entry 24 is 0xFFFFFF00 and the order must not change.
const IP4_ADDR Ip4PrefixMasks[IP4_MASK_NUM] = {
    0x00000000, 0x80000000, 0xC0000000, 0xE0000000, 0xF0000000, 0xF8000000, 0xFC000000, 0xFE000000, 0xFF000000,
    0xFF800000, 0xFFC00000, 0xFFE00000, 0xFFF00000, 0xFFF80000, 0xFFFC0000, 0xFFFE0000, 0xFFFF0000, 0xFFFF8000,
    0xFFFFC000, 0xFFFFE000, 0xFFFFF000, 0xFFFFF800, 0xFFFFFC00, 0xFFFFFE00, 0xFFFFFF00, 0xFFFFFF80, 0xFFFFFFC0,
    0xFFFFFFE0, 0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF,
};

namespace {

// Entry is only compared by address, never read through, so the pointer may refer to memory that
// is already freed. The list itself must be intact, and the walk is linear.
BOOLEAN IsOnList(const LIST_ENTRY *List, const LIST_ENTRY *Entry) {
  for (const LIST_ENTRY *Node = List->ForwardLink; Node != List; Node = Node->ForwardLink) {
    if (Node == Entry) {
      return TRUE;
    }
  }
  return FALSE;
}

// A spare entry, refilling the spares with up to a batch of new ones when there are none.
NET_ITEM *NetItemMapNewItem(NET_ITEM_MAP *Map) {
  if (IsListEmpty(&Map->Recycled)) {
    for (UINTN Index = 0; Index < NET_ITEM_MAP_REFILL; Index++) {
      auto *Item = static_cast<NET_ITEM *>(AllocatePool(sizeof(NET_ITEM)));
      if (Item == nullptr) {
        // A failed allocation only shortens the batch. The request fails further down only if not
        // even one spare was obtained.
        break;
      }
      InsertHeadList(&Map->Recycled, &Item->ListLink);
    }
    if (IsListEmpty(&Map->Recycled)) {
      return nullptr;
    }
  }
  LIST_ENTRY *Entry = Map->Recycled.ForwardLink;
  RemoveEntryList(Entry);
  return BASE_CR(Entry, NET_ITEM, ListLink);
}

// Returns the path that is installed on the handle, not a copy, so callers must neither change nor
// free it. The maximum size of 0 makes the validity check run without a size limit.
EFI_DEVICE_PATH_PROTOCOL *ValidDevicePathOf(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath))) ||
      DevicePath == nullptr || !IsDevicePathValid(DevicePath, 0)) {
    return nullptr;
  }
  return DevicePath;
}

// Value must be 0 to 15; for example 11 gives 'A' + 1, which is 'B'.
CHAR16 HexDigit(UINTN Value) { return static_cast<CHAR16>(Value < 10 ? u'0' + Value : u'A' + (Value - 10)); }

} // namespace

//
// Item map.
//

VOID NetItemMapInit(IN OUT NET_ITEM_MAP *Map) {
  ASSERT(Map != nullptr);
  InitializeListHead(&Map->Used);
  InitializeListHead(&Map->Recycled);
  Map->Count = 0;
}

// Frees the items but not what Key and Value point to; those remain the caller's. Both lists end
// up empty, so the map can be filled again without another init.
VOID NetItemMapClean(IN OUT NET_ITEM_MAP *Map) {
  ASSERT(Map != nullptr);
  while (!IsListEmpty(&Map->Used)) {
    LIST_ENTRY *Entry = Map->Used.ForwardLink;
    RemoveEntryList(Entry);
    Map->Count--;
    FreePool(BASE_CR(Entry, NET_ITEM, ListLink));
  }
  ASSERT(Map->Count == 0);
  while (!IsListEmpty(&Map->Recycled)) {
    LIST_ENTRY *Entry = Map->Recycled.ForwardLink;
    RemoveEntryList(Entry);
    FreePool(BASE_CR(Entry, NET_ITEM, ListLink));
  }
  // Where ASSERT is compiled out, this still brings the count back in line with the empty lists.
  Map->Count = 0;
}

BOOLEAN NetItemMapIsEmpty(IN NET_ITEM_MAP *Map) {
  ASSERT(Map != nullptr);
  return Map->Count == 0 ? TRUE : FALSE;
}

// Keys are not checked for duplicates. A repeated key adds a second item behind the first, and
// NetItemMapFind keeps returning the older one until it is removed.
EFI_STATUS NetItemMapAppend(IN OUT NET_ITEM_MAP *Map, IN VOID *Key, IN VOID *Value OPTIONAL) {
  ASSERT(Map != nullptr);
  NET_ITEM *Item = NetItemMapNewItem(Map);
  if (Item == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Item->Key = Key;
  Item->Value = Value;
  InsertTailList(&Map->Used, &Item->ListLink);
  Map->Count++;
  return EFI_SUCCESS;
}

// Keys match by pointer value, not by the contents they point to.
NET_ITEM *NetItemMapFind(IN NET_ITEM_MAP *Map, IN VOID *Key) {
  ASSERT(Map != nullptr);
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &Map->Used) {
    NET_ITEM *Item = NET_LIST_USER_STRUCT(Entry, NET_ITEM, ListLink);
    if (Item->Key == Key) {
      return Item;
    }
  }
  return nullptr;
}

// An item that was removed sits on Recycled and therefore answers FALSE, even though its memory is
// still allocated.
BOOLEAN NetItemInMap(IN NET_ITEM_MAP *Map, IN NET_ITEM *Item) {
  ASSERT(Map != nullptr && Item != nullptr);
  return IsOnList(&Map->Used, &Item->ListLink);
}

VOID *NetItemMapRemove(IN OUT NET_ITEM_MAP *Map, IN NET_ITEM *Item, OUT VOID **Value OPTIONAL) {
  ASSERT(Map != nullptr && Item != nullptr && NetItemInMap(Map, Item));
  RemoveEntryList(&Item->ListLink);
  Map->Count--;
  // The item goes to the head of the spares, so the very next append reuses it and overwrites Key
  // and Value. Reading both below still works because relinking touches only ListLink, but the
  // caller should not keep Item after this call.
  InsertHeadList(&Map->Recycled, &Item->ListLink);
  if (Value != nullptr) {
    *Value = Item->Value;
  }
  return Item->Key;
}

// Appends go to the tail, so repeated calls return items in insertion order. The map must not be
// empty; check NetItemMapIsEmpty first.
VOID *NetItemMapTakeFirst(IN OUT NET_ITEM_MAP *Map, OUT VOID **Value OPTIONAL) {
  ASSERT(Map != nullptr && !IsListEmpty(&Map->Used));
  NET_ITEM *Item = NET_LIST_HEAD(&Map->Used, NET_ITEM, ListLink);
  return NetItemMapRemove(Map, Item, Value);
}

EFI_STATUS NetItemMapForEach(IN NET_ITEM_MAP *Map, IN NET_ITEM_MAP_CALLBACK Callback, IN VOID *Arg OPTIONAL) {
  ASSERT(Map != nullptr && Callback != nullptr);
  if (IsListEmpty(&Map->Used)) {
    return EFI_SUCCESS;
  }
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  // The next link is fetched before the callback runs, so the callback may remove the item it is
  // given. It must not remove the following one, since that would carry the walk over to the
  // Recycled list.
  NET_LIST_FOR_EACH_SAFE(Entry, Next, &Map->Used) {
    EFI_STATUS Status = Callback(Map, NET_LIST_USER_STRUCT(Entry, NET_ITEM, ListLink), Arg);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

//
// Lists.
//

LIST_ENTRY *NetListTakeFirst(IN LIST_ENTRY *Head) {
  ASSERT(Head != nullptr);
  if (IsListEmpty(Head)) {
    return nullptr;
  }
  LIST_ENTRY *First = Head->ForwardLink;
  RemoveEntryList(First);
  return First;
}

VOID NetListInsertBefore(IN OUT LIST_ENTRY *Existing, IN OUT LIST_ENTRY *New) {
  ASSERT(Existing != nullptr && New != nullptr);
  New->ForwardLink = Existing;
  New->BackLink = Existing->BackLink;
  // This must come before Existing->BackLink is overwritten. In the other order New->ForwardLink
  // would point at New itself and the list would loop. Passing the list head as Existing appends
  // at the tail.
  Existing->BackLink->ForwardLink = New;
  Existing->BackLink = New;
}

// Repeats whole passes until one leaves the length unchanged, because destroying one entry may
// release others or make them destroyable. With three entries of which one can go, the first pass
// ends at length 2, the second also at 2, and Remaining becomes 2. The callback can see a
// surviving entry many times. An error from it stops the work at once and leaves Remaining unset.
EFI_STATUS NetListDestroyEntries(IN LIST_ENTRY *List, IN NET_LIST_DESTROY_CALLBACK Callback,
                                 IN VOID *Context OPTIONAL, OUT UINTN *Remaining OPTIONAL) {
  if (List == nullptr || Callback == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN PreviousLength = 0;
  for (;;) {
    LIST_ENTRY *Entry = List->ForwardLink;
    while (Entry != List) {
      EFI_STATUS Status = Callback(Entry, Context);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      // The callback may have freed Entry, so whether it is still there is decided by identity alone.
      if (IsOnList(List, Entry)) {
        Entry = Entry->ForwardLink;
      } else {
        // Entry's links can no longer be read, and the callback may have removed its neighbours
        // too, so the walk restarts from the head.
        Entry = List->ForwardLink;
      }
    }
    const UINTN Length = ListLength(List);
    if (Length == PreviousLength) {
      break;
    }
    PreviousLength = Length;
  }
  if (Remaining != nullptr) {
    *Remaining = PreviousLength;
  }
  return EFI_SUCCESS;
}

//
// Handles and service children.
//

BOOLEAN NetHandleInBuffer(IN EFI_HANDLE Handle, IN UINTN Count, IN EFI_HANDLE *Buffer OPTIONAL) {
  if (Count == 0 || Buffer == nullptr) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Buffer[Index] == Handle) {
      return TRUE;
    }
  }
  return FALSE;
}

// Finds the controller whose driver holds the protocol open, and returns NULL if the lookup fails
// or no driver has it open.
EFI_HANDLE NetNicHandleOf(IN EFI_HANDLE Handle, IN EFI_GUID *ProtocolGuid) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *OpenBuffer = nullptr;
  UINTN OpenCount = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Handle, ProtocolGuid, &OpenBuffer, &OpenCount))) {
    return nullptr;
  }
  EFI_HANDLE Nic = nullptr;
  for (UINTN Index = 0; Index < OpenCount; Index++) {
    // A bit test rather than equality, because a driver may combine BY_DRIVER with EXCLUSIVE.
    if ((OpenBuffer[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      Nic = OpenBuffer[Index].ControllerHandle;
      break;
    }
  }
  if (OpenBuffer != nullptr) {
    // The firmware allocates this array for the caller, so it is released here; the handle was
    // copied out beforehand.
    FreePool(OpenBuffer);
  }
  return Nic;
}

EFI_STATUS NetServiceChildCreate(IN EFI_HANDLE Controller, IN EFI_HANDLE Image, IN EFI_GUID *ServiceBindingGuid,
                                 IN OUT EFI_HANDLE *ChildHandle) {
  ASSERT(ServiceBindingGuid != nullptr && ChildHandle != nullptr);
  EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
  // Opening with GET_PROTOCOL needs no matching CloseProtocol, which is why none follows.
  EFI_STATUS Status = gBS->OpenProtocol(Controller, ServiceBindingGuid, reinterpret_cast<VOID **>(&Service), Image,
                                        Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Service->CreateChild(Service, ChildHandle);
}

EFI_STATUS NetServiceChildDestroy(IN EFI_HANDLE Controller, IN EFI_HANDLE Image, IN EFI_GUID *ServiceBindingGuid,
                                  IN EFI_HANDLE ChildHandle) {
  ASSERT(ServiceBindingGuid != nullptr);
  EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, ServiceBindingGuid, reinterpret_cast<VOID **>(&Service), Image,
                                        Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Service->DestroyChild(Service, ChildHandle);
}

//
// Link identity.
//

EFI_HANDLE NetSnpHandleOf(IN EFI_HANDLE ServiceHandle, OUT EFI_SIMPLE_NETWORK_PROTOCOL **Snp OPTIONAL) {
  // Looks on the handle itself first, then for the nearest device along its path that carries SNP.
  // When NULL is returned, *Snp has not been written.
  EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(ServiceHandle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Found)))) {
    if (Snp != nullptr) {
      *Snp = Found;
    }
    return ServiceHandle;
  }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = ValidDevicePathOf(ServiceHandle);
  if (DevicePath == nullptr) {
    return nullptr;
  }
  EFI_HANDLE SnpHandle = nullptr;
  // LocateDevicePath advances the pointer it is given; that is the local copy, so the installed
  // path is unaffected.
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleNetworkProtocolGuid, &DevicePath, &SnpHandle)) ||
      EFI_ERROR(gBS->HandleProtocol(SnpHandle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Found)))) {
    return nullptr;
  }
  if (Snp != nullptr) {
    *Snp = Found;
  }
  return SnpHandle;
}

// Returns 0 alike for a missing or invalid path, a path without a VLAN node and a node whose ID is
// 0.
UINT16 NetVlanIdOf(IN EFI_HANDLE ServiceHandle) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = ValidDevicePathOf(ServiceHandle);
  if (DevicePath == nullptr) {
    return 0;
  }
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    // The length is checked before the cast so that VlanId is not read beyond a short node.
    if (DevicePathType(Node) == MESSAGING_DEVICE_PATH && DevicePathSubType(Node) == MSG_VLAN_DP &&
        DevicePathNodeLength(Node) >= sizeof(VLAN_DEVICE_PATH)) {
      return reinterpret_cast<const VLAN_DEVICE_PATH *>(Node)->VlanId;
    }
  }
  return 0;
}

EFI_STATUS NetMacAddressOf(IN EFI_HANDLE ServiceHandle, OUT EFI_MAC_ADDRESS *MacAddress, OUT UINTN *AddressSize) {
  if (MacAddress == nullptr || AddressSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  // Declared at this level because Mode may point to it after the fallback branch has ended.
  EFI_SIMPLE_NETWORK_MODE LocalMode;
  const EFI_SIMPLE_NETWORK_MODE *Mode = nullptr;
  if (NetSnpHandleOf(ServiceHandle, &Snp) != nullptr && Snp != nullptr && Snp->Mode != nullptr) {
    Mode = Snp->Mode;
  } else {
    // No SNP below: ask a throw-away MNP child for the mode instead.
    EFI_SERVICE_BINDING_PROTOCOL *MnpSb = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(ServiceHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                            reinterpret_cast<VOID **>(&MnpSb));
    if (EFI_ERROR(Status)) {
      return Status;
    }
    EFI_HANDLE MnpChild = nullptr;
    Status = MnpSb->CreateChild(MnpSb, &MnpChild);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
    Status = gBS->HandleProtocol(MnpChild, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp));
    if (EFI_ERROR(Status)) {
      MnpSb->DestroyChild(MnpSb, MnpChild);
      return Status;
    }
    // An unconfigured child reports EFI_NOT_STARTED but still fills the mode.
    ZeroMem(&LocalMode, sizeof(LocalMode));
    Status = Mnp->GetModeData(Mnp, nullptr, &LocalMode);
    // The child is destroyed before the status is judged, so the error return below does not leak
    // it. The mode data is already copied to LocalMode.
    MnpSb->DestroyChild(MnpSb, MnpChild);
    if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
      return Status;
    }
    Mode = &LocalMode;
  }
  // The address field holds 32 bytes; a mode claiming more is broken and is not copied from.
  if (Mode->HwAddressSize > sizeof(EFI_MAC_ADDRESS)) {
    return EFI_DEVICE_ERROR;
  }
  *AddressSize = Mode->HwAddressSize;
  // Only HwAddressSize bytes are written; the rest of the caller's buffer keeps its old content,
  // so AddressSize must be honoured.
  CopyMem(MacAddress, &Mode->CurrentAddress, Mode->HwAddressSize);
  return EFI_SUCCESS;
}

// On success the string is pool memory the caller frees; on a later failure *MacString is NULL. A
// 6-byte address on VLAN 100 gives 12 digits followed by "\0064", 17 characters plus the
// terminator, which fills the 18 allocated.
EFI_STATUS NetMacStringOf(IN EFI_HANDLE ServiceHandle, OUT CHAR16 **MacString) {
  if (MacString == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *MacString = nullptr;
  EFI_MAC_ADDRESS MacAddress;
  UINTN HwAddressSize = 0;
  EFI_STATUS Status = NetMacAddressOf(ServiceHandle, &MacAddress, &HwAddressSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Two digits a byte, then "\", four VLAN digits and the terminator.
  auto *String = static_cast<CHAR16 *>(AllocateZeroPool((2 * HwAddressSize + 6) * sizeof(CHAR16)));
  if (String == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 *Cursor = String;
  for (UINTN Index = 0; Index < HwAddressSize; Index++) {
    *Cursor++ = HexDigit(MacAddress.Addr[Index] >> 4);
    *Cursor++ = HexDigit(MacAddress.Addr[Index] & 0x0F);
  }
  const UINT16 VlanId = NetVlanIdOf(ServiceHandle);
  if (VlanId != 0) {
    *Cursor++ = u'\\';
    for (INTN Shift = 12; Shift >= 0; Shift -= 4) {
      *Cursor++ = HexDigit((VlanId >> Shift) & 0x0F);
    }
  }
  *Cursor = u'\0';
  *MacString = String;
  return EFI_SUCCESS;
}

//
// Addresses and randomness.
//

UINTN NetPrefixLength(IN IP4_ADDR Mask) {
  for (UINTN Index = 0; Index < IP4_MASK_NUM; Index++) {
    if (Ip4PrefixMasks[Index] == Mask) {
      return Index;
    }
  }
  // One past the last valid index marks a mask with gaps, such as 0xFF00FF00, whereas 0xFFFFFF00
  // returns 24.
  return IP4_MASK_NUM;
}

INTN NetAddressClass(IN IP4_ADDR Address) {
  const UINT8 ByteOne = static_cast<UINT8>(Address >> 24);
  if (ByteOne <= 127) {
    return NetAddressClassA;
  }
  if (ByteOne <= 191) {
    return NetAddressClassB;
  }
  if (ByteOne <= 223) {
    return NetAddressClassC;
  }
  if (ByteOne <= 239) {
    return NetAddressClassD;
  }
  return NetAddressClassE;
}

BOOLEAN NetIsUnicastAddress(IN IP4_ADDR Ip, IN IP4_ADDR Mask) {
  const INTN Class = NetAddressClass(Ip);
  if (Ip == 0 || Class > NetAddressClassC) {
    return FALSE;
  }
  if (Mask == 0) {
    // A zero mask means none was given, so the class picks one; each class step adds 8 prefix
    // bits.
    Mask = Ip4PrefixMasks[Class * 8];
  }
  const IP4_ADDR Host = Ip & ~Mask;
  return (Host != 0 && Host != ~Mask) ? TRUE : FALSE;
}

UINT32 NetRandomSeed(VOID) {
  // A clock that cannot be read contributes nothing; the monotonic count still varies the seed.
  EFI_TIME Time;
  ZeroMem(&Time, sizeof(Time));
  if (gRT == nullptr || gRT->GetTime == nullptr || EFI_ERROR(gRT->GetTime(&Time, nullptr))) {
    // Cleared again because a failed GetTime may have written part of the structure.
    ZeroMem(&Time, sizeof(Time));
  }
  // The inner cast drops the high bits that ~ sets through integer promotion: hour 10 becomes 0xF5
  // in the top byte.
  UINT32 Seed = (static_cast<UINT32>(static_cast<UINT8>(~Time.Hour)) << 24) |
                (static_cast<UINT32>(Time.Day) << 16) | (static_cast<UINT32>(Time.Minute) << 8) |
                static_cast<UINT32>(Time.Second);
  Seed ^= Time.Nanosecond;
  Seed ^= static_cast<UINT32>(Time.Year) << 7;
  UINT64 MonotonicCount = 0;
  if (gBS != nullptr && gBS->GetNextMonotonicCount != nullptr) {
    gBS->GetNextMonotonicCount(&MonotonicCount);
  }
  // Only the low 32 bits of the count are added, and the sum may wrap. Two calls within the same
  // clock reading still differ through this count.
  Seed += static_cast<UINT32>(MonotonicCount);
  return Seed;
}
