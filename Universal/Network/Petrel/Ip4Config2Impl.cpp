// The configuration of a service: the context and its items, EFI_IP4_CONFIG2_PROTOCOL, the static address put
// on the default interface, the DHCP run that leases one, and the record that keeps the settable items across
// restarts.
#include "Ip4Config2Impl.h"

#include "Ip4Driver.h"
#include "Ip4Impl.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Protocol/Arp.h>

// The head points at itself, a valid empty list from the start, so the first Ip4Config2Setup can
// walk it without an initialisation call. Entries stay in ascending InterfaceNumber order.
LIST_ENTRY Ip4Config2Contexts = {&Ip4Config2Contexts, &Ip4Config2Contexts};

namespace {

IP4_SERVICE_CONTEXT *ServiceOf(IP4_CONFIG2_CONTEXT *Instance) { return Ip4ServiceFromConfig2(Instance); }

// Watchers are told in map order; the map is not changed by a signal.
VOID Ip4Config2SignalWatchers(IN IP4_CONFIG2_ITEM *Item) {
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &Item->Watchers.Used) {
    NET_ITEM *Watcher = NET_LIST_USER_STRUCT(Entry, NET_ITEM, ListLink);
    // The map's key is the event itself, as Ip4Config2RegisterDataNotify stored it; the value
    // beside it is unused.
    gBS->SignalEvent(static_cast<EFI_EVENT>(Watcher->Key));
  }
}

// For items whose buffer comes from the pool. The fixed items point into the context and must not
// come here, as FreePool would be handed part of a larger allocation. The EFI_NOT_FOUND status
// makes GetData report no value and keeps the item out of the next record.
VOID Ip4Config2ClearItem(IN IP4_CONFIG2_ITEM *Item) {
  if (Item->Buffer != nullptr) {
    FreePool(Item->Buffer);
  }
  Item->Buffer = nullptr;
  Item->Size = 0;
  Item->Status = EFI_NOT_FOUND;
}

// The DHCP parameter request: subnet mask, router, domain name servers.
struct IP4_CONFIG2_PARA_REQUEST {
  UINT8 OpCode;
  UINT8 Length;
  UINT8 Data[3];
};
// Ip4Config2BeginDhcp passes this structure as an EFI_DHCP4_PACKET_OPTION, so opcode, length and
// data have to lie byte after byte with no padding.
static_assert(sizeof(IP4_CONFIG2_PARA_REQUEST) == 5);
IP4_CONFIG2_PARA_REQUEST mParaRequest = {55, 3, {1, 3, 6}};
inline constexpr UINT8 IP4_CONFIG2_DNS_OPTION = 6;

// Drops the default interface and its route table; children bound to them keep their own references.
VOID Ip4Config2ReleaseDefault(IN IP4_SERVICE_CONTEXT *IpSb) {
  // Both pointers are cleared as they are released; a null here is how the other functions
  // recognise a service without a default interface or table.
  if (IpSb->DefaultRouteTable != nullptr) {
    Ip4RouteTableRelease(IpSb->DefaultRouteTable);
    IpSb->DefaultRouteTable = nullptr;
  }
  if (IpSb->DefaultInterface != nullptr) {
    // Receiving was started on behalf of the service, so it ends before the service gives up its
    // reference.
    Ip4LinkStopReceive(IpSb->DefaultInterface);
    Ip4LinkRelease(IpSb->DefaultInterface, nullptr);
    IpSb->DefaultInterface = nullptr;
  }
}

// A fresh, unconfigured default interface with an empty route table, receiving. On failure the service is left
// without either.
EFI_STATUS Ip4Config2CreateDefault(IN IP4_SERVICE_CONTEXT *IpSb) {
  // Interface and table are both obtained before either is stored in the service, so a failure has
  // only the local interface to undo.
  IP4_LINK_INTERFACE *Interface = Ip4LinkCreate(IpSb->ManagedNetwork, IpSb->ControllerHandle, IpSb->ImageHandle);
  if (Interface == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  IP4_ROUTING_TABLE *RouteTable = Ip4RouteTableCreate();
  if (RouteTable == nullptr) {
    Ip4LinkRelease(Interface, nullptr);
    return EFI_OUT_OF_RESOURCES;
  }
  IpSb->DefaultInterface = Interface;
  InsertHeadList(&IpSb->Interfaces, &Interface->ListLink);
  IpSb->DefaultRouteTable = RouteTable;
  // Comes last: arriving frames are handed to Ip4InputFrame with the service as context, which
  // should find the interface and its table in place.
  Ip4LinkStartReceive(Interface, nullptr, Ip4InputFrame, IpSb);
  return EFI_SUCCESS;
}

// The DNS servers of the reply: the first domain-name-server option only, used when its length is a whole
// number of addresses.
VOID Ip4Config2TakeDnsServers(IN IP4_CONFIG2_CONTEXT *Instance, IN EFI_DHCP4_PACKET *Reply) {
  UINT32 Count = 0;
  // The first Parse has no room on purpose and reports the number of options through
  // EFI_BUFFER_TOO_SMALL. Any other result leaves nothing to read.
  if (Instance->Dhcp4->Parse(Instance->Dhcp4, Reply, &Count, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return;
  }
  // The second Parse may write Count again, so the allocated size is kept apart and the loop is
  // held to both.
  const UINT32 Capacity = Count;
  auto **Options =
      static_cast<EFI_DHCP4_PACKET_OPTION **>(AllocateZeroPool(Capacity * sizeof(EFI_DHCP4_PACKET_OPTION *)));
  if (Options == nullptr) {
    return;
  }
  if (!EFI_ERROR(Instance->Dhcp4->Parse(Instance->Dhcp4, Reply, &Count, Options))) {
    for (UINT32 Index = 0; Index < Count && Index < Capacity; Index++) {
      if (Options[Index] == nullptr || Options[Index]->OpCode != IP4_CONFIG2_DNS_OPTION) {
        continue;
      }
      const UINT8 Length = Options[Index]->Length;
      // Four bytes per address: a length of 8 carries two servers, while a length of 6 is ignored
      // altogether.
      if (Length != 0 && Length % sizeof(EFI_IPv4_ADDRESS) == 0) {
        // Goes to the shared store function, not to Ip4Config2SetDnsItem, which refuses any value
        // while the policy is DHCP.
        static_cast<VOID>(Ip4Config2StoreDnsServers(Instance, Length, Options[Index]->Data));
      }
      // Ends the search at the first matching option, even when its length was unusable.
      break;
    }
  }
  FreePool(Options);
}

// The new value into the item: into Buffer when the count changed (allocated by the caller), else over the old.
VOID Ip4Config2AdoptData(IN OUT IP4_CONFIG2_ITEM *Item, IN VOID *Buffer OPTIONAL, IN CONST VOID *Data,
                         IN UINTN DataSize) {
  // Without a new buffer the old one is reused, so the caller must have checked that it already
  // holds exactly DataSize bytes.
  if (Buffer != nullptr) {
    if (Item->Buffer != nullptr) {
      FreePool(Item->Buffer);
    }
    Item->Buffer = Buffer;
  }
  // During the replay in Ip4Config2Setup, Data is the item's own buffer. The counts then match,
  // Buffer is null, nothing has been freed, and the copy lands on itself.
  CopyMem(Item->Buffer, Data, DataSize);
  Item->Status = EFI_SUCCESS;
  Item->Size = DataSize;
}

// Items the record carries: not transient, holding valid data.
BOOLEAN Ip4Config2ItemIsStored(IN CONST IP4_CONFIG2_ITEM *Item) {
  // The status test also leaves out an item in EFI_NOT_READY, such as a manual address still being
  // applied.
  return (Item->Flags & IP4_CONFIG2_ITEM_TRANSIENT) == 0 && !EFI_ERROR(Item->Status);
}

// The header and the entry table are inside the record and the sum over the whole record checks.
BOOLEAN Ip4Config2RecordIntact(IN CONST UINT8 *Record, IN UINTN Size) {
  // The upper bound keeps the cast to UINT32 in the checksum call from cutting the size short.
  if (Size < sizeof(IP4_CONFIG2_STORED_RECORD) || Size > MAX_UINT32) {
    return FALSE;
  }
  // The stored checksum is the complement of the sum taken with that field zero, so a whole record
  // sums to all ones. A sum of 0x1234 is stored as 0xEDCB, and the two add up to 0xFFFF.
  if (NetBlockChecksum(Record, static_cast<UINT32>(Size)) != 0xFFFF) {
    return FALSE;
  }
  IP4_CONFIG2_STORED_RECORD Header;
  CopyMem(&Header, Record, sizeof(Header));
  // An entry table that ends exactly at the record's end passes here; an entry's data is checked
  // on its own in Ip4Config2EntryUsable.
  return sizeof(Header) + static_cast<UINTN>(Header.EntryCount) * sizeof(IP4_CONFIG2_STORED_ENTRY) <= Size;
}

// Only what a save can have produced is used: anything else in a record whose sum still checks is not ours.
BOOLEAN Ip4Config2EntryUsable(IN IP4_CONFIG2_CONTEXT *Instance, IN CONST IP4_CONFIG2_STORED_ENTRY &Entry,
                              IN UINTN DataStart, IN UINTN Size) {
  // The type comes from storage, so its range is checked before it indexes DataItem.
  if (Entry.DataType >= IP4_CONFIG2_ITEM_COUNT ||
      (Instance->DataItem[Entry.DataType].Flags & IP4_CONFIG2_ITEM_TRANSIENT) != 0) {
    return FALSE;
  }
  // The data must not be empty, must not overlap the header or the entry table, and must end
  // inside the record. The sum is taken in 64 bits: in 32 bits, offset 40 plus size 0xFFFFFFF0
  // would wrap to 24 and pass.
  return Entry.DataSize != 0 && Entry.Offset >= DataStart &&
         static_cast<UINT64>(Entry.Offset) + Entry.DataSize <= static_cast<UINT64>(Size);
}

} // namespace

// Fills in what does not change while the service runs: name, interface type and hardware address.
// Station address, mask and route table stay zero here and are added on each read by
// Ip4Config2ReadInterfaceInfo. InterfaceNumber must be set beforehand.
VOID Ip4Config2FillIdentity(IN IP4_SERVICE_CONTEXT *IpSb, OUT EFI_IP4_CONFIG2_INTERFACE_INFO *IfInfo) {
  ZeroMem(IfInfo, sizeof(*IfInfo));
  IfInfo->Name[0] = u'e';
  IfInfo->Name[1] = u't';
  IfInfo->Name[2] = u'h';
  // 0x30 is the digit 0, so interface number 2 is named eth2.
  IfInfo->Name[3] = static_cast<CHAR16>(0x30 + IpSb->Config2.InterfaceNumber);
  IfInfo->Name[4] = 0;
  IfInfo->IfType = IpSb->SnpMode.IfType;
  IfInfo->HwAddressSize = IpSb->SnpMode.HwAddressSize;
  CopyMem(&IfInfo->HwAddress, &IpSb->SnpMode.CurrentAddress, IfInfo->HwAddressSize);
}

// Numbers the instance, prepares the items, loads or creates the record, replays the stored values
// through their handlers and publishes the form last. The order matters: the handlers rely on the
// items being set up, and the name needs the number. An error after Ready is set leaves the
// cleanup to Ip4Config2Teardown.
EFI_STATUS Ip4Config2Setup(IN OUT IP4_CONFIG2_CONTEXT *Instance) {
  IP4_SERVICE_CONTEXT *IpSb = CR(Instance, IP4_SERVICE_CONTEXT, Config2, IP4_SERVICE_SIGNATURE);
  Instance->Signature = IP4_CONFIG2_INSTANCE_SIGNATURE;

  // The lowest number free, with the list kept in ascending order.
  UINT16 Number = 0;
  LIST_ENTRY *Entry;
  // Number grows as long as the list has no gap. With 0, 1 and 3 in use it reaches 2, meets 3 and
  // stops, and the new context goes in before 3.
  NET_LIST_FOR_EACH(Entry, &Ip4Config2Contexts) {
    IP4_CONFIG2_CONTEXT *Other = NET_LIST_USER_STRUCT(Entry, IP4_CONFIG2_CONTEXT, ContextLink);
    if (Other->InterfaceNumber > Number) {
      break;
    }
    Number++;
  }
  Instance->InterfaceNumber = Number;
  // Entry is either the first context with a higher number or, after a full walk, the list head;
  // inserting before the head appends.
  NetListInsertBefore(Entry, &Instance->ContextLink);

  for (UINTN Index = 0; Index < IP4_CONFIG2_ITEM_COUNT; Index++) {
    // Done for all items, settable or not, because watchers can register on any of them and
    // Ip4Config2Teardown cleans each map.
    NetItemMapInit(&Instance->DataItem[Index].Watchers);
  }
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeInterfaceInfo];
  Item->GetHandler = Ip4Config2ReadInterfaceInfo;
  Item->Status = EFI_SUCCESS;
  // Fixed means that the buffer is part of the context and is not freed; transient keeps the item
  // out of the stored record, since its content is gathered at run time.
  Item->Flags = IP4_CONFIG2_ITEM_FIXED | IP4_CONFIG2_ITEM_TRANSIENT;
  Item->Buffer = &Instance->IfInfoStore;
  Item->Size = sizeof(Instance->IfInfoStore);

  Item = &Instance->DataItem[Ip4Config2DataTypePolicy];
  Item->SetHandler = Ip4Config2SetPolicyItem;
  Item->Status = EFI_SUCCESS;
  Item->Flags = IP4_CONFIG2_ITEM_FIXED;
  Item->Buffer = &Instance->CurrentPolicy;
  Item->Size = sizeof(Instance->CurrentPolicy);

  Item = &Instance->DataItem[Ip4Config2DataTypeManualAddress];
  Item->SetHandler = Ip4Config2SetManualItem;
  // Marks the item as having no value yet, so GetData returns this status and does not touch the
  // unset buffer. The same holds for gateway and DNS servers below.
  Item->Status = EFI_NOT_FOUND;
  Item = &Instance->DataItem[Ip4Config2DataTypeGateway];
  Item->SetHandler = Ip4Config2SetGatewayItem;
  Item->Status = EFI_NOT_FOUND;
  Item = &Instance->DataItem[Ip4Config2DataTypeDnsServer];
  Item->SetHandler = Ip4Config2SetDnsItem;
  Item->Status = EFI_NOT_FOUND;

  Ip4Config2FillIdentity(IpSb, &Instance->IfInfoStore);
  // The default must be in place before the load: with no record to read, this is the policy that
  // gets saved.
  Instance->CurrentPolicy = Ip4Config2PolicyDhcp;
  // Set before the first step that can fail, because Ip4Config2Teardown does nothing while it is
  // FALSE.
  Instance->Ready = TRUE;

  EFI_STATUS Status = Ip4Config2LoadStored(IpSb->MacString, Instance);
  // Covers both an absent variable and a damaged one, which Ip4Config2LoadStored deletes before it
  // returns this status. Either way a new record is written from the defaults.
  if (Status == EFI_NOT_FOUND) {
    Status = Ip4Config2SaveStored(IpSb->MacString, Instance);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // The stored values go through the handlers as they are: nobody is told and nothing is saved. The policy was
  // loaded into CurrentPolicy already, so its replay changes nothing; the manual address rebuilds the default
  // interface before the gateways add their routes to the new table.
  constexpr UINTN Replayed[] = {Ip4Config2DataTypePolicy, Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway,
                                Ip4Config2DataTypeDnsServer};
  for (UINTN Type : Replayed) {
    Item = &Instance->DataItem[Type];
    if (Item->Buffer != nullptr) {
      // The result is ignored on purpose: a handler may refuse, as the address handlers do under
      // the DHCP policy, and setup goes on with the other items. The buffer passed is the item's
      // own, which each handler has to allow for.
      static_cast<VOID>(Item->SetHandler(Instance, Item->Size, Item->Buffer));
    }
  }

  Instance->ConfigProtocol.SetData = Ip4Config2SetData;
  Instance->ConfigProtocol.GetData = Ip4Config2GetData;
  Instance->ConfigProtocol.RegisterDataNotify = Ip4Config2RegisterDataNotify;
  Instance->ConfigProtocol.UnregisterDataNotify = Ip4Config2UnregisterDataNotify;
  return Ip4Config2FormPublish(Instance);
}

// Undoes Ip4Config2Setup, also when that stopped halfway. DHCP and its events go first because
// their callbacks use this context. Ready is cleared at the end, so a second call returns at once.
VOID Ip4Config2Teardown(IN OUT IP4_CONFIG2_CONTEXT *Instance) {
  if (!Instance->Ready) {
    return;
  }
  if (Instance->DhcpChild != nullptr) {
    // Ip4Config2DropDhcp asserts that the protocol is open. A child whose protocol is not open
    // goes through Ip4Config2ReleaseDhcp, which copes with either state.
    if (Instance->Dhcp4 != nullptr) {
      Ip4Config2DropDhcp(Instance);
    } else {
      Ip4Config2ReleaseDhcp(Instance);
    }
  }
  // Ip4Config2DropDhcp leaves this event open; Ip4Config2ReleaseDhcp closes and clears it, so it
  // is not closed twice.
  if (Instance->DhcpDoneEvent != nullptr) {
    gBS->CloseEvent(Instance->DhcpDoneEvent);
    Instance->DhcpDoneEvent = nullptr;
  }
  // While the watch exists, a new DHCP service can call back with this instance as context.
  if (Instance->DhcpServiceWatch != nullptr) {
    gBS->CloseEvent(Instance->DhcpServiceWatch);
    Instance->DhcpServiceWatch = nullptr;
  }
  for (UINTN Index = 0; Index < IP4_CONFIG2_ITEM_COUNT; Index++) {
    IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Index];
    // The buffers of fixed items are fields of the context and go away with it.
    if ((Item->Flags & IP4_CONFIG2_ITEM_FIXED) == 0) {
      if (Item->Buffer != nullptr) {
        FreePool(Item->Buffer);
      }
      Item->Buffer = nullptr;
      Item->Size = 0;
    }
    NetItemMapClean(&Item->Watchers);
  }
  Ip4Config2FormWithdraw(Instance);
  RemoveEntryList(&Instance->ContextLink);
  Instance->Ready = FALSE;
}

//
// The protocol.
//
EFI_STATUS EFIAPI Ip4Config2SetData(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                    IN UINTN DataSize, IN VOID *Data) {
  if (This == nullptr || Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_UNSUPPORTED;
  }
  IP4_CONFIG2_CONTEXT *Instance = Ip4Config2FromProtocol(This);
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[DataType];
  // The DHCP callbacks are notified at this same level, so none of them can change the items in
  // the middle of a set.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status;
  // The item is being applied right now, as Ip4Config2SetManualItem marks it, so a set that comes
  // in from inside that work is turned away.
  if (Item->Status == EFI_NOT_READY) {
    Status = EFI_ACCESS_DENIED;
  } else if (Item->SetHandler == nullptr) {
    Status = EFI_WRITE_PROTECTED;
  } else {
    // Checking and applying the value is the handler's job. EFI_ABORTED is a private signal
    // between handler and this function for "accepted, but nothing changed" and is not passed on
    // to the caller.
    Status = Item->SetHandler(Instance, DataSize, Data);
    if (!EFI_ERROR(Status)) {
      Ip4Config2SignalWatchers(Item);
      // The set stands whether or not the record could be written.
      static_cast<VOID>(Ip4Config2SaveStored(ServiceOf(Instance)->MacString, Instance));
    } else if (Status == EFI_ABORTED) {
      // The value did not change: the watchers hear of the set, the record stays as it is.
      Ip4Config2SignalWatchers(Item);
      Status = EFI_SUCCESS;
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// Follows the usual size protocol: a call with *DataSize 0 and a null Data asks for the size
// alone. For an item without a valid value the item's own status is returned, for example
// EFI_NOT_FOUND for a gateway that was not set.
EFI_STATUS EFIAPI Ip4Config2GetData(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                    IN OUT UINTN *DataSize, IN VOID *Data OPTIONAL) {
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_NOT_FOUND;
  }
  IP4_CONFIG2_CONTEXT *Instance = Ip4Config2FromProtocol(This);
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[DataType];
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = Item->Status;
  if (!EFI_ERROR(Status)) {
    if (Item->GetHandler != nullptr) {
      // Interface information is put together on demand; its handler does its own size check and
      // reports the size needed.
      Status = Item->GetHandler(Instance, DataSize, Data);
    } else {
      // *DataSize is overwritten with the real size before the comparison, so the caller's figure
      // is kept here. Two DNS servers asked for with size 0 give EFI_BUFFER_TOO_SMALL and 8.
      const UINTN Given = *DataSize;
      *DataSize = Item->Size;
      if (Given < Item->Size) {
        Status = EFI_BUFFER_TOO_SMALL;
      } else {
        CopyMem(Data, Item->Buffer, Item->Size);
      }
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// Adds the event to the item's watchers. An event may watch several items but is listed once per
// item: a repeat gets EFI_ACCESS_DENIED, and otherwise it would be signalled twice for one change.
// An item without a value can be watched too.
EFI_STATUS EFIAPI Ip4Config2RegisterDataNotify(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                               IN EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_UNSUPPORTED;
  }
  IP4_CONFIG2_ITEM *Item = &Ip4Config2FromProtocol(This)->DataItem[DataType];
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EFI_ACCESS_DENIED;
  if (NetItemMapFind(&Item->Watchers, Event) == nullptr) {
    Status = EFI_ERROR(NetItemMapAppend(&Item->Watchers, Event, nullptr)) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// Takes the event off one item's watchers and does not close it, as it belongs to the caller. An
// event that was not registered for this item gives EFI_NOT_FOUND.
EFI_STATUS EFIAPI Ip4Config2UnregisterDataNotify(IN EFI_IP4_CONFIG2_PROTOCOL *This,
                                                 IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_NOT_FOUND;
  }
  IP4_CONFIG2_ITEM *Item = &Ip4Config2FromProtocol(This)->DataItem[DataType];
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EFI_NOT_FOUND;
  NET_ITEM *Watcher = NetItemMapFind(&Item->Watchers, Event);
  if (Watcher != nullptr) {
    NetItemMapRemove(&Item->Watchers, Watcher, nullptr);
    Status = EFI_SUCCESS;
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

//
// Item handlers.
//
EFI_STATUS Ip4Config2ReadInterfaceInfo(IN IP4_CONFIG2_CONTEXT *Instance, IN OUT UINTN *DataSize,
                                       IN VOID *Data OPTIONAL) {
  IP4_SERVICE_CONTEXT *IpSb = ServiceOf(Instance);
  const UINT32 RouteCount = IpSb->DefaultRouteTable != nullptr ? IpSb->DefaultRouteTable->RouteCount : 0;
  // The routes are returned in the same buffer, right behind the structure. At 12 bytes a route,
  // three routes add 36 bytes to the size needed.
  const UINTN Needed = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + RouteCount * sizeof(EFI_IP4_ROUTE_TABLE);
  if (*DataSize < Needed) {
    *DataSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *IfInfo = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Data);
  CopyMem(IfInfo, &Instance->IfInfoStore, sizeof(*IfInfo));
  // Interface addresses are held in host order and the protocol uses network order. Without a
  // default interface, both fields keep the zeros from the stored identity.
  if (IpSb->DefaultInterface != nullptr) {
    const UINT32 Station = HTONL(IpSb->DefaultInterface->StationAddress);
    const UINT32 Mask = HTONL(IpSb->DefaultInterface->SubnetMask);
    CopyMem(&IfInfo->StationAddress, &Station, sizeof(Station));
    CopyMem(&IfInfo->SubnetMask, &Mask, sizeof(Mask));
  }
  if (IpSb->DefaultRouteTable != nullptr) {
    IfInfo->RouteTableSize = RouteCount;
    // Points into the caller's own buffer, so it holds only as long as that buffer stays where it
    // is.
    IfInfo->RouteTable = reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(IfInfo + 1);
    Ip4RouteExportFill(IpSb->DefaultRouteTable, FALSE, IfInfo->RouteTable);
  }
  return EFI_SUCCESS;
}

// Handles a change of policy. Going to DHCP discards the static values; going to static ends the
// DHCP run. Both then rebuild the default interface through Ip4Config2SwitchPolicy.
// Ip4Config2SetData writes the record afterwards, so discarded values disappear from it as well.
EFI_STATUS Ip4Config2SetPolicyItem(IN IP4_CONFIG2_CONTEXT *Instance, IN UINTN DataSize, IN VOID *Data) {
  if (DataSize != sizeof(UINT32)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT32 NewPolicy;
  CopyMem(&NewPolicy, Data, sizeof(NewPolicy));
  if (NewPolicy >= Ip4Config2PolicyMax) {
    return EFI_INVALID_PARAMETER;
  }
  // Also the way the replay in Ip4Config2Setup ends, because the stored policy has been copied
  // into CurrentPolicy by then.
  if (NewPolicy == Instance->CurrentPolicy) {
    return EFI_ABORTED;
  }
  if (NewPolicy == Ip4Config2PolicyDhcp) {
    constexpr UINTN Cleared[] = {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway,
                                 Ip4Config2DataTypeDnsServer};
    for (UINTN Type : Cleared) {
      Ip4Config2ClearItem(&Instance->DataItem[Type]);
      // These items lose their value as a side effect, and SetData signals the policy's watchers
      // alone, so theirs are told here.
      Ip4Config2SignalWatchers(&Instance->DataItem[Type]);
    }
  } else {
    if (Instance->DhcpChild != nullptr && Instance->Dhcp4 != nullptr) {
      // Has to precede the switch: the lease's address belongs to the interface that is about to
      // be released.
      Ip4Config2DropDhcp(Instance);
    }
    // Ip4Config2DropDhcp does not close the completion event. Closing it here keeps a late
    // completion from arriving under the static policy.
    if (Instance->DhcpDoneEvent != nullptr) {
      gBS->CloseEvent(Instance->DhcpDoneEvent);
      Instance->DhcpDoneEvent = nullptr;
    }
  }
  // Whatever the switch achieved, the policy is the new one: a failed rebuild is repaired by the next switch.
  Ip4Config2SwitchPolicy(ServiceOf(Instance), static_cast<EFI_IP4_CONFIG2_POLICY>(NewPolicy));
  Instance->CurrentPolicy = NewPolicy;
  return EFI_SUCCESS;
}

// Stores a list of manual addresses and applies the first one to the default interface; the others
// are kept but not used here. The size has to be a whole number of entries, and the policy must be
// static.
EFI_STATUS Ip4Config2SetManualItem(IN IP4_CONFIG2_CONTEXT *Instance, IN UINTN DataSize, IN VOID *Data) {
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeManualAddress];
  ASSERT(Item->Status != EFI_NOT_READY);
  if (DataSize == 0 || DataSize % sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Instance->CurrentPolicy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  EFI_IP4_CONFIG2_MANUAL_ADDRESS First;
  CopyMem(&First, Data, sizeof(First));
  // Copied before the old buffer is freed, because in the setup replay Data is that very buffer.
  VOID *Copy = AllocateCopyPool(DataSize, Data);
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Item->Buffer != nullptr) {
    FreePool(Item->Buffer);
  }
  // Marks the item as busy while the interface is rebuilt: SetData refuses it and GetData returns
  // this status until the address is in place.
  Item->Status = EFI_NOT_READY;
  Item->Buffer = Copy;
  Item->Size = DataSize;

  IP4_SERVICE_CONTEXT *IpSb = ServiceOf(Instance);
  // Asks Ip4Config2ApplyStation for a new interface and route table; without it the new address
  // would go onto the existing interface.
  IpSb->Reconfiguring = TRUE;
  if (!EFI_ERROR(Ip4Config2ApplyStation(IpSb, EFI_NTOHL(First.Address), EFI_NTOHL(First.SubnetMask)))) {
    Item->Status = EFI_SUCCESS;
    // The rebuild gave the service an empty route table: the gateways already set must keep their routes, or
    // GetData would list gateways nothing uses. A route that survived (same address) is refused as a duplicate.
    IP4_CONFIG2_ITEM *Gateways = &Instance->DataItem[Ip4Config2DataTypeGateway];
    const auto *Gateway = static_cast<const EFI_IPv4_ADDRESS *>(Gateways->Buffer);
    // The status test stands in the loop condition, so an item without gateways runs zero rounds
    // and its buffer is not read.
    for (UINTN Index = 0; !EFI_ERROR(Gateways->Status) && Index < Gateways->Size / sizeof(EFI_IPv4_ADDRESS);
         Index++) {
      // Destination 0 with mask 0 matches any address, which makes each gateway a default route.
      static_cast<VOID>(Ip4RouteAdd(IpSb->DefaultRouteTable, 0, 0, EFI_NTOHL(Gateway[Index])));
    }
  } else {
    FreePool(Item->Buffer);
    Item->Buffer = nullptr;
  }
  return EFI_SUCCESS;
}

// Replaces the gateway list and its default routes. All checks and the allocation come before the
// first route is touched, so a refused set leaves both routes and item as they were.
EFI_STATUS Ip4Config2SetGatewayItem(IN IP4_CONFIG2_CONTEXT *Instance, IN UINTN DataSize, IN VOID *Data) {
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeGateway];
  if (DataSize == 0 || DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Instance->CurrentPolicy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  IP4_SERVICE_CONTEXT *IpSb = ServiceOf(Instance);
  const auto *New = static_cast<const EFI_IPv4_ADDRESS *>(Data);
  const UINTN NewCount = DataSize / sizeof(EFI_IPv4_ADDRESS);
  for (UINTN Index = 0; Index < NewCount; Index++) {
    if (!NetIsUnicastAddress(EFI_NTOHL(New[Index]), 0)) {
      return EFI_INVALID_PARAMETER;
    }
    // Compares each address with the later ones: for A, B, A the first round finds the third entry
    // and the whole list is refused.
    for (UINTN Later = Index + 1; Later < NewCount; Later++) {
      if (EFI_IP4(New[Index]) == EFI_IP4(New[Later])) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  // The routes go into the default table; without one (a failed rebuild) there is nowhere to put them.
  if (IpSb->DefaultRouteTable == nullptr) {
    return EFI_NOT_STARTED;
  }

  const auto *Old = static_cast<const EFI_IPv4_ADDRESS *>(Item->Buffer);
  // Comes out as 0 when no gateways are set, since a cleared item has size 0; the delete loop is
  // then skipped.
  const UINTN OldCount = Item->Size / sizeof(EFI_IPv4_ADDRESS);
  VOID *Buffer = nullptr;
  if (NewCount != OldCount) {
    Buffer = AllocatePool(DataSize);
    if (Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  // The old routes go first, as an address found in both lists would otherwise be refused as a
  // duplicate and then deleted. In the setup replay both lists are the same memory, which is only
  // read here.
  for (UINTN Index = 0; Index < OldCount; Index++) {
    Ip4RouteDelete(IpSb->DefaultRouteTable, 0, 0, EFI_NTOHL(Old[Index]));
  }
  for (UINTN Index = 0; Index < NewCount; Index++) {
    Ip4RouteAdd(IpSb->DefaultRouteTable, 0, 0, EFI_NTOHL(New[Index]));
  }
  // Last, because Old points into the buffer that this call may free or overwrite.
  Ip4Config2AdoptData(Item, Buffer, Data, DataSize);
  return EFI_SUCCESS;
}

// The policy check sits here and not in Ip4Config2StoreDnsServers, because servers learnt from a
// DHCP reply take that function directly.
EFI_STATUS Ip4Config2SetDnsItem(IN IP4_CONFIG2_CONTEXT *Instance, IN UINTN DataSize, IN VOID *Data) {
  if (Instance->CurrentPolicy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  return Ip4Config2StoreDnsServers(Instance, DataSize, Data);
}

// Shared by manual sets and DHCP replies. It checks the list, compares it with the stored one as a
// set, and adopts it if it differs. EFI_ABORTED reports that the servers are the same ones.
EFI_STATUS Ip4Config2StoreDnsServers(IN IP4_CONFIG2_CONTEXT *Instance, IN UINTN DataSize, IN VOID *Data) {
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeDnsServer];
  if (DataSize == 0 || DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  const auto *New = static_cast<const EFI_IPv4_ADDRESS *>(Data);
  const auto *Old = static_cast<const EFI_IPv4_ADDRESS *>(Item->Buffer);
  const UINTN NewCount = DataSize / sizeof(EFI_IPv4_ADDRESS);
  const UINTN OldCount = Item->Size / sizeof(EFI_IPv4_ADDRESS);
  VOID *Buffer = nullptr;
  if (NewCount != OldCount) {
    Buffer = AllocatePool(DataSize);
    if (Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  BOOLEAN Changed = FALSE;
  for (UINTN Index = 0; Index < NewCount; Index++) {
    BOOLEAN Valid = NetIsUnicastAddress(EFI_NTOHL(New[Index]), 0);
    // Stops at the first failure: an address that is not unicast skips the duplicate search, and a
    // duplicate ends it.
    for (UINTN Later = Index + 1; Valid && Later < NewCount; Later++) {
      Valid = EFI_IP4(New[Index]) != EFI_IP4(New[Later]);
    }
    if (!Valid) {
      // The new buffer was allocated before the check, so a refused list has to give it back.
      if (Buffer != nullptr) {
        FreePool(Buffer);
      }
      return EFI_INVALID_PARAMETER;
    }
    // Looks for one new server that is not in the stored list; once one is found, further
    // comparisons are pointless, though the validity checks carry on.
    if (!Changed) {
      BOOLEAN Known = FALSE;
      for (UINTN Stored = 0; !Known && Stored < OldCount; Stored++) {
        Known = EFI_IP4(New[Index]) == EFI_IP4(Old[Stored]);
      }
      Changed = !Known;
    }
  }
  // With no duplicates in the new list, equal size and all servers known mean the same set. Stored
  // A, B and new B, A end here; new A alone also has no unknown server but differs in size and is
  // adopted. Equal counts also mean that no buffer was allocated, so there is none to free.
  if (!Changed && DataSize == Item->Size) {
    // The same servers, perhaps in another order: the stored order stays.
    Item->Status = EFI_SUCCESS;
    return EFI_ABORTED;
  }
  Ip4Config2AdoptData(Item, Buffer, Data, DataSize);
  return EFI_SUCCESS;
}

//
// Policies.
//
EFI_STATUS Ip4Config2ApplyStation(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR StationAddress, IN IP4_ADDR SubnetMask) {
  // Puts an address in host order onto the default interface and adds the route to its own subnet.
  // If the interface already has this address and mask, it stays as it is, along with its routes.
  IP4_LINK_INTERFACE *Interface = IpSb->DefaultInterface;
  if (Interface != nullptr && Interface->Configured && Interface->StationAddress == StationAddress &&
      Interface->SubnetMask == SubnetMask) {
    IpSb->State = Ip4ServiceConfigured;
    return EFI_SUCCESS;
  }

  if (IpSb->Reconfiguring) {
    // Interface and table are replaced together, which also drops the routes that belonged to the
    // old address.
    Ip4Config2ReleaseDefault(IpSb);
    EFI_STATUS Status = Ip4Config2CreateDefault(IpSb);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // The earlier pointer refers to the interface just released and must not be used again.
    Interface = IpSb->DefaultInterface;
  } else if (Interface == nullptr || IpSb->DefaultRouteTable == nullptr) {
    // An earlier rebuild failed; only another rebuild brings a default interface back.
    return EFI_NOT_STARTED;
  }

  // Steps back while the address is being changed, so a failure below does not leave the service
  // marked as configured.
  if (IpSb->State == Ip4ServiceConfigured) {
    IpSb->State = Ip4ServiceUnstarted;
  }
  EFI_STATUS Status = Ip4LinkSetStationAddress(Interface, StationAddress, SubnetMask);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // With ARP in use, each IP child bound to this interface is recorded as a user of the ARP child,
  // which ties them together in the handle database.
  if (Interface->ArpProtocol != nullptr) {
    LIST_ENTRY *Entry;
    NET_LIST_FOR_EACH(Entry, &Interface->IpInstances) {
      IP4_CHILD_INSTANCE *IpInstance = NET_LIST_USER_STRUCT(Entry, IP4_CHILD_INSTANCE, AddressLink);
      VOID *Arp;
      Status = gBS->OpenProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, &Arp, IpSb->ImageHandle,
                                 IpInstance->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }

  // A gateway of 0 marks the subnet as directly reachable.
  Ip4RouteAdd(IpSb->DefaultRouteTable, StationAddress, SubnetMask, 0);
  // Cleared once everything has succeeded; after a failure it stays set, and the next attempt
  // starts with another rebuild.
  IpSb->Reconfiguring = FALSE;
  IpSb->State = Ip4ServiceConfigured;
  return EFI_SUCCESS;
}

// Applies an address learnt from DHCP, in host order, and adds the default route. The station
// comes first because a rebuild inside that call replaces the route table. A gateway of 0 means
// that the lease named no router.
EFI_STATUS Ip4Config2ApplyLease(IN IP4_CONFIG2_CONTEXT *Instance, IN IP4_ADDR StationAddress, IN IP4_ADDR SubnetMask,
                                IN IP4_ADDR GatewayAddress) {
  IP4_SERVICE_CONTEXT *IpSb = ServiceOf(Instance);
  EFI_STATUS Status = Ip4Config2ApplyStation(IpSb, StationAddress, SubnetMask);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (GatewayAddress != 0) {
    Ip4RouteAdd(IpSb->DefaultRouteTable, 0, 0, GatewayAddress);
  }
  return EFI_SUCCESS;
}

// Gives the service a fresh, unconfigured interface and starts DHCP when the new policy asks for
// it. For the static policy the address follows later through Ip4Config2SetManualItem. If the
// rebuild fails, the service is left without a default interface and DHCP is not started.
VOID Ip4Config2SwitchPolicy(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_CONFIG2_POLICY NewPolicy) {
  Ip4Config2ReleaseDefault(IpSb);
  // Fragments collected so far came in through the interface just dropped.
  Ip4ReassemblyTableFlush(&IpSb->ReassemblyTable);
  if (EFI_ERROR(Ip4Config2CreateDefault(IpSb))) {
    return;
  }
  // Ip4Config2BeginDhcp does nothing unless the state is unstarted, so a configured service is set
  // back first.
  if (IpSb->State == Ip4ServiceConfigured) {
    IpSb->State = Ip4ServiceUnstarted;
  }
  if (NewPolicy == Ip4Config2PolicyDhcp) {
    // When the lease arrives, Ip4Config2ApplyStation will build a new interface for it.
    IpSb->Reconfiguring = TRUE;
    static_cast<VOID>(Ip4Config2BeginDhcp(&IpSb->Config2));
  }
}

// Starts a DHCP run if none is under way: child, protocol, configuration, completion event, start.
// It returns success when there is nothing to do. The result comes later through
// Ip4Config2DhcpDone, so success here does not mean that an address is present.
EFI_STATUS Ip4Config2BeginDhcp(IN IP4_CONFIG2_CONTEXT *Instance) {
  IP4_SERVICE_CONTEXT *IpSb = ServiceOf(Instance);
  if (IpSb->State == Ip4ServiceUnstarted && Ip4Config2HoldsLease(Instance)) {
    // The interface lost the address while the child still holds the lease: put it back while it lasts.
    Ip4Config2DhcpDone(nullptr, Instance);
  }
  // Tested after the attempt to restore the lease, which may have configured the service or
  // released the child.
  if (IpSb->State != Ip4ServiceUnstarted || Instance->DhcpChild != nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = NetServiceChildCreate(IpSb->ControllerHandle, IpSb->ImageHandle,
                                            &gEfiDhcp4ServiceBindingProtocolGuid, &Instance->DhcpChild);
  // At most one watch exists at a time; later calls that still find no service reuse it.
  if (Status == EFI_UNSUPPORTED && Instance->DhcpServiceWatch == nullptr) {
    // No DHCP service yet: start when one is installed. The watch is signalled once at once, so a binding
    // installed before the registration took effect is not missed.
    if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ip4Config2OnDhcpService, Instance,
                                    &Instance->DhcpServiceWatch))) {
      if (EFI_ERROR(gBS->RegisterProtocolNotify(&gEfiDhcp4ServiceBindingProtocolGuid, Instance->DhcpServiceWatch,
                                                &Instance->DhcpWatchKey))) {
        gBS->CloseEvent(Instance->DhcpServiceWatch);
        Instance->DhcpServiceWatch = nullptr;
      } else {
        gBS->SignalEvent(Instance->DhcpServiceWatch);
      }
    }
  }
  if (EFI_ERROR(Status)) {
    Instance->DhcpChild = nullptr;
    return Status;
  }
  // A child was created, so there is no need to wait for a service any longer.
  if (Instance->DhcpServiceWatch != nullptr) {
    gBS->CloseEvent(Instance->DhcpServiceWatch);
    Instance->DhcpServiceWatch = nullptr;
  }

  Status = gBS->OpenProtocol(Instance->DhcpChild, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Instance->Dhcp4),
                             IpSb->ImageHandle, IpSb->ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Instance->Dhcp4 = nullptr;
    // With Dhcp4 null this skips the stop and the close and just destroys the child.
    Ip4Config2ReleaseDhcp(Instance);
    return Status;
  }

  EFI_DHCP4_MODE_DATA Mode;
  Status = Instance->Dhcp4->GetModeData(Instance->Dhcp4, &Mode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A new child may find the client already bound. Its lease is then taken over directly, and no
  // completion event is needed.
  if (Mode.State == Dhcp4Bound) {
    Ip4Config2DhcpDone(nullptr, Instance);
    return EFI_SUCCESS;
  }

  EFI_DHCP4_PACKET_OPTION *OptionList[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(&mParaRequest)};
  // Starts from the client's present settings and replaces just the option list, so the other
  // settings carry over.
  EFI_DHCP4_CONFIG_DATA Config = Mode.ConfigData;
  Config.OptionCount = 1;
  Config.OptionList = OptionList;
  Status = Instance->Dhcp4->Configure(Instance->Dhcp4, &Config);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ip4Config2DhcpDone, Instance, &Instance->DhcpDoneEvent);
  if (EFI_ERROR(Status)) {
    Instance->DhcpDoneEvent = nullptr;
    return Status;
  }
  // With an event passed in, Start returns at once and the event is signalled when the run ends,
  // whatever the outcome.
  Status = Instance->Dhcp4->Start(Instance->Dhcp4, Instance->DhcpDoneEvent);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Set only after Start succeeded, so that an attempt that failed earlier leaves the service
  // unstarted.
  IpSb->State = Ip4ServiceStarted;
  NetDispatchDpc();
  return EFI_SUCCESS;
}

// Ends a DHCP run, either as the event's callback or by a direct call with a null event when a
// lease is already there. A lease that was applied under the DHCP policy keeps its child; in the
// other cases, no lease or an address that could not be applied among them, the child is released.
VOID EFIAPI Ip4Config2DhcpDone(IN EFI_EVENT Event, IN VOID *Context) {
  static_cast<VOID>(Event);
  auto *Instance = static_cast<IP4_CONFIG2_CONTEXT *>(Context);
  ASSERT(Instance->Dhcp4 != nullptr);
  EFI_DHCP4_MODE_DATA Mode;
  // The completion event says nothing about the result, so the state is read back. The addresses
  // arrive in network order and are converted for Ip4Config2ApplyLease.
  if (!EFI_ERROR(Instance->Dhcp4->GetModeData(Instance->Dhcp4, &Mode)) && Mode.State == Dhcp4Bound &&
      !EFI_ERROR(Ip4Config2ApplyLease(Instance, EFI_NTOHL(Mode.ClientAddress), EFI_NTOHL(Mode.SubnetMask),
                                      EFI_NTOHL(Mode.RouterAddress)))) {
    // Learnt, not set: nobody is told and the record is not written for it.
    Ip4Config2TakeDnsServers(Instance, Mode.ReplyPacket);
    if (Instance->CurrentPolicy == Ip4Config2PolicyDhcp) {
      // The address is only ours while the lease lasts: the child stays to renew it, and the tick watches it.
      if (Instance->DhcpDoneEvent != nullptr) {
        gBS->CloseEvent(Instance->DhcpDoneEvent);
        Instance->DhcpDoneEvent = nullptr;
      }
      // From here on Ip4Config2LeaseTick watches the lease and Ip4Config2BeginDhcp can restore its
      // address.
      Instance->DhcpLeaseHeld = TRUE;
      NetDispatchDpc();
      return;
    }
  }
  Ip4Config2ReleaseDhcp(Instance);
  NetDispatchDpc();
}

// Both parts count: the flag says that a lease was applied, and the open protocol is what the
// callers go on to use.
BOOLEAN Ip4Config2HoldsLease(IN CONST IP4_CONFIG2_CONTEXT *Instance) {
  return Instance->DhcpLeaseHeld && Instance->Dhcp4 != nullptr;
}

// Called repeatedly to compare the interface with the DHCP client's view. As long as the lease is
// valid and the address matches, it changes nothing; otherwise it starts over with a fresh
// interface and a new run.
VOID Ip4Config2LeaseTick(IN IP4_CONFIG2_CONTEXT *Instance) {
  if (!Instance->Ready || !Ip4Config2HoldsLease(Instance)) {
    return;
  }
  IP4_SERVICE_CONTEXT *IpSb = ServiceOf(Instance);
  EFI_DHCP4_MODE_DATA Mode;
  if (!EFI_ERROR(Instance->Dhcp4->GetModeData(Instance->Dhcp4, &Mode))) {
    // Renewing and rebinding still count: the client is trying to extend a lease that has not yet
    // expired.
    const BOOLEAN Leased = Mode.State == Dhcp4Bound || Mode.State == Dhcp4Renewing || Mode.State == Dhcp4Rebinding;
    // A lease that now carries another address does not pass, so the new one is picked up by
    // starting over.
    if (Leased && IpSb->DefaultInterface != nullptr &&
        IpSb->DefaultInterface->StationAddress == EFI_NTOHL(Mode.ClientAddress)) {
      return;
    }
  }
  // The lease ran out (or the client lost it): the address goes, and a new run looks for one.
  Ip4Config2ReleaseDhcp(Instance);
  // Depends on the release above: Ip4Config2BeginDhcp returns early as long as DhcpChild is set.
  Ip4Config2SwitchPolicy(IpSb, Ip4Config2PolicyDhcp);
}

// Takes down whatever part of a DHCP run exists and clears each pointer, so it can be called in
// any partial state or twice. It stops the client but, unlike Ip4Config2DropDhcp, does not reset
// its configuration.
VOID Ip4Config2ReleaseDhcp(IN IP4_CONFIG2_CONTEXT *Instance) {
  IP4_SERVICE_CONTEXT *IpSb = ServiceOf(Instance);
  Instance->DhcpLeaseHeld = FALSE;
  if (Instance->Dhcp4 != nullptr) {
    Instance->Dhcp4->Stop(Instance->Dhcp4);
    // The protocol was opened by this driver and has to be closed before the child that carries it
    // is destroyed.
    gBS->CloseProtocol(Instance->DhcpChild, &gEfiDhcp4ProtocolGuid, IpSb->ImageHandle, IpSb->ControllerHandle);
    Instance->Dhcp4 = nullptr;
  }
  if (Instance->DhcpChild != nullptr) {
    NetServiceChildDestroy(IpSb->ControllerHandle, IpSb->ImageHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                           Instance->DhcpChild);
    Instance->DhcpChild = nullptr;
  }
  if (Instance->DhcpDoneEvent != nullptr) {
    gBS->CloseEvent(Instance->DhcpDoneEvent);
    Instance->DhcpDoneEvent = nullptr;
  }
}

// Used when DHCP is given up on purpose. It needs the protocol open, and it also clears the
// client's configuration. The completion event stays open for the callers to close.
EFI_STATUS Ip4Config2DropDhcp(IN IP4_CONFIG2_CONTEXT *Instance) {
  ASSERT(Instance->Dhcp4 != nullptr);
  IP4_SERVICE_CONTEXT *IpSb = ServiceOf(Instance);
  Instance->DhcpLeaseHeld = FALSE;
  Instance->Dhcp4->Stop(Instance->Dhcp4);
  Instance->Dhcp4->Configure(Instance->Dhcp4, nullptr);
  // Cleared before the close can fail. If it does fail, DhcpChild stays set with no protocol,
  // which is the case Ip4Config2Teardown hands to Ip4Config2ReleaseDhcp.
  Instance->Dhcp4 = nullptr;
  EFI_STATUS Status =
      gBS->CloseProtocol(Instance->DhcpChild, &gEfiDhcp4ProtocolGuid, IpSb->ImageHandle, IpSb->ControllerHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = NetServiceChildDestroy(IpSb->ControllerHandle, IpSb->ImageHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                                  Instance->DhcpChild);
  Instance->DhcpChild = nullptr;
  return Status;
}

// Runs for the first signal that Ip4Config2BeginDhcp gives itself and again when a DHCP service is
// installed, on any controller. If it is still not ours, the attempt fails and the watch stays for
// the next one. The two checks turn a late call into nothing.
VOID EFIAPI Ip4Config2OnDhcpService(IN EFI_EVENT Event, IN VOID *Context) {
  static_cast<VOID>(Event);
  auto *Instance = static_cast<IP4_CONFIG2_CONTEXT *>(Context);
  if (Instance->DhcpChild == nullptr && Instance->CurrentPolicy == Ip4Config2PolicyDhcp) {
    Ip4Config2BeginDhcp(Instance);
  }
}

//
// The persisted record.
//
EFI_STATUS Ip4Config2SaveStored(IN CHAR16 *VariableName, IN IP4_CONFIG2_CONTEXT *Instance) {
  // First of two passes over the items: this one adds up the size, the next one fills the record.
  // Both use Ip4Config2ItemIsStored, so they agree on which items count.
  UINTN Size = sizeof(IP4_CONFIG2_STORED_RECORD);
  for (UINTN Type = 0; Type < IP4_CONFIG2_ITEM_COUNT; Type++) {
    if (Ip4Config2ItemIsStored(&Instance->DataItem[Type])) {
      Size += sizeof(IP4_CONFIG2_STORED_ENTRY) + Instance->DataItem[Type].Size;
    }
  }
  // Offsets are 16-bit: a record they cannot address is not written, and the previous one stays.
  if (Size > MAX_UINT16) {
    return EFI_BAD_BUFFER_SIZE;
  }
  auto *Record = static_cast<UINT8 *>(AllocateZeroPool(Size));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  IP4_CONFIG2_STORED_RECORD Header = {0, 0};
  UINTN DataEnd = Size;
  for (UINTN Type = 0; Type < IP4_CONFIG2_ITEM_COUNT; Type++) {
    const IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Type];
    if (!Ip4Config2ItemIsStored(Item)) {
      continue;
    }
    // Entries grow forward from the header while their data is placed backward from the end, and
    // the two meet exactly. In a record of 100 bytes a 4-byte policy lands at 96 and an 8-byte
    // item after it at 88.
    DataEnd -= Item->Size;
    CopyMem(Record + DataEnd, Item->Buffer, Item->Size);
    IP4_CONFIG2_STORED_ENTRY Entry = {static_cast<UINT16>(DataEnd), 0, static_cast<UINT32>(Item->Size),
                                      static_cast<UINT32>(Type)};
    CopyMem(Record + sizeof(Header) + Header.EntryCount * sizeof(Entry), &Entry, sizeof(Entry));
    Header.EntryCount++;
  }
  // The header goes in twice. The sum has to cover the final entry count with the checksum field
  // still zero, and only then can the checksum itself be written.
  CopyMem(Record, &Header, sizeof(Header));
  Header.Checksum = static_cast<UINT16>(~NetBlockChecksum(Record, static_cast<UINT32>(Size)));
  CopyMem(Record, &Header, sizeof(Header));

  EFI_STATUS Status =
      gRT->SetVariable(VariableName, &gEfiIp4Config2ProtocolGuid, IP4_CONFIG2_VARIABLE_ATTRIBUTES, Size, Record);
  FreePool(Record);
  return Status;
}

// Copies the stored values into the items without applying them; Ip4Config2Setup replays them
// afterwards. It returns success even when single entries were skipped, and EFI_NOT_FOUND when
// there is no usable record.
EFI_STATUS Ip4Config2LoadStored(IN CHAR16 *VariableName, IN OUT IP4_CONFIG2_CONTEXT *Instance) {
  UINTN Size = 0;
  // Asks for the size alone. EFI_BUFFER_TOO_SMALL means that the variable exists; EFI_NOT_FOUND is
  // passed on as it is and makes the setup write a first record.
  EFI_STATUS Status = gRT->GetVariable(VariableName, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  auto *Record = static_cast<UINT8 *>(AllocatePool(Size));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gRT->GetVariable(VariableName, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, Record);
  if (EFI_ERROR(Status) || !Ip4Config2RecordIntact(Record, Size)) {
    FreePool(Record);
    // Setting a variable with size 0 deletes it, so a damaged record is not met again at the next
    // start.
    gRT->SetVariable(VariableName, &gEfiIp4Config2ProtocolGuid, IP4_CONFIG2_VARIABLE_ATTRIBUTES, 0, nullptr);
    return EFI_NOT_FOUND;
  }

  IP4_CONFIG2_STORED_RECORD Header;
  CopyMem(&Header, Record, sizeof(Header));
  const UINTN DataStart = sizeof(Header) + static_cast<UINTN>(Header.EntryCount) * sizeof(IP4_CONFIG2_STORED_ENTRY);
  for (UINTN Index = 0; Index < Header.EntryCount; Index++) {
    IP4_CONFIG2_STORED_ENTRY Entry;
    CopyMem(&Entry, Record + sizeof(Header) + Index * sizeof(Entry), sizeof(Entry));
    if (!Ip4Config2EntryUsable(Instance, Entry, DataStart, Size)) {
      // One unusable entry costs just its own item; the others are still loaded.
      continue;
    }
    IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Entry.DataType];
    const UINT8 *Data = Record + Entry.Offset;
    if ((Item->Flags & IP4_CONFIG2_ITEM_FIXED) != 0) {
      // The target is a field of the context with a set size, so an entry of any other size cannot
      // be copied into it.
      if (Entry.DataSize != Item->Size) {
        continue;
      }
      // The value goes straight into CurrentPolicy without passing through
      // Ip4Config2SetPolicyItem, so its range check is repeated here.
      if (Entry.DataType == Ip4Config2DataTypePolicy) {
        UINT32 Policy;
        CopyMem(&Policy, Data, sizeof(Policy));
        if (Policy >= Ip4Config2PolicyMax) {
          continue;
        }
      }
      CopyMem(Item->Buffer, Data, Entry.DataSize);
    } else {
      // The item needs a pool buffer of its own, because the record is freed at the end and item
      // buffers are freed one by one.
      VOID *Buffer = AllocateCopyPool(Entry.DataSize, Data);
      if (Buffer == nullptr) {
        continue;
      }
      // A second entry of the same type replaces the first.
      if (Item->Buffer != nullptr) {
        FreePool(Item->Buffer);
      }
      Item->Buffer = Buffer;
    }
    Item->Status = EFI_SUCCESS;
    Item->Size = Entry.DataSize;
  }
  FreePool(Record);
  return EFI_SUCCESS;
}
