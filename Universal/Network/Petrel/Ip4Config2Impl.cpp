// The configuration of a service: the context and its items, EFI_IP4_CONFIG2_PROTOCOL, the static address put
// on the default interface, and the DHCP run that leases one.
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
#include <Uefi/Protocol/Arp.h>

LIST_ENTRY Ip4Config2Contexts = {&Ip4Config2Contexts, &Ip4Config2Contexts};

namespace {

IP4_SERVICE_CONTEXT *ServiceOf(IP4_CONFIG2_CONTEXT *Instance) { return Ip4ServiceFromConfig2(Instance); }

// Watchers are told in map order; the map is not changed by a signal.
VOID Ip4Config2SignalWatchers(IN IP4_CONFIG2_ITEM *Item) {
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &Item->Watchers.Used) {
    NET_ITEM *Watcher = NET_LIST_USER_STRUCT(Entry, NET_ITEM, ListLink);
    gBS->SignalEvent(static_cast<EFI_EVENT>(Watcher->Key));
  }
}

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
static_assert(sizeof(IP4_CONFIG2_PARA_REQUEST) == 5);
IP4_CONFIG2_PARA_REQUEST mParaRequest = {55, 3, {1, 3, 6}};

} // namespace

VOID Ip4Config2FillIdentity(IN IP4_SERVICE_CONTEXT *IpSb, OUT EFI_IP4_CONFIG2_INTERFACE_INFO *IfInfo) {
  ZeroMem(IfInfo, sizeof(*IfInfo));
  IfInfo->Name[0] = u'e';
  IfInfo->Name[1] = u't';
  IfInfo->Name[2] = u'h';
  IfInfo->Name[3] = static_cast<CHAR16>(0x30 + IpSb->Config2.InterfaceNumber);
  IfInfo->Name[4] = 0;
  IfInfo->IfType = IpSb->SnpMode.IfType;
  IfInfo->HwAddressSize = IpSb->SnpMode.HwAddressSize;
  CopyMem(&IfInfo->HwAddress, &IpSb->SnpMode.CurrentAddress, IfInfo->HwAddressSize);
}

EFI_STATUS Ip4Config2Setup(IN OUT IP4_CONFIG2_CONTEXT *Instance) {
  IP4_SERVICE_CONTEXT *IpSb = CR(Instance, IP4_SERVICE_CONTEXT, Config2, IP4_SERVICE_SIGNATURE);
  Instance->Signature = IP4_CONFIG2_INSTANCE_SIGNATURE;

  // The lowest number free, with the list kept in ascending order.
  UINT16 Number = 0;
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &Ip4Config2Contexts) {
    IP4_CONFIG2_CONTEXT *Other = NET_LIST_USER_STRUCT(Entry, IP4_CONFIG2_CONTEXT, ContextLink);
    if (Other->InterfaceNumber > Number) {
      break;
    }
    Number++;
  }
  Instance->InterfaceNumber = Number;
  NetListInsertBefore(Entry, &Instance->ContextLink);

  for (UINTN Index = 0; Index < IP4_CONFIG2_ITEM_COUNT; Index++) {
    NetItemMapInit(&Instance->DataItem[Index].Watchers);
  }
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeInterfaceInfo];
  Item->GetHandler = Ip4Config2ReadInterfaceInfo;
  Item->Status = EFI_SUCCESS;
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
  Item->Status = EFI_NOT_FOUND;
  Instance->DataItem[Ip4Config2DataTypeGateway].Status = EFI_NOT_FOUND;
  Instance->DataItem[Ip4Config2DataTypeDnsServer].Status = EFI_NOT_FOUND;

  Ip4Config2FillIdentity(IpSb, &Instance->IfInfoStore);
  Instance->CurrentPolicy = Ip4Config2PolicyDhcp;
  Instance->Ready = TRUE;

  Instance->ConfigProtocol.SetData = Ip4Config2SetData;
  Instance->ConfigProtocol.GetData = Ip4Config2GetData;
  Instance->ConfigProtocol.RegisterDataNotify = Ip4Config2RegisterDataNotify;
  Instance->ConfigProtocol.UnregisterDataNotify = Ip4Config2UnregisterDataNotify;
  return EFI_SUCCESS;
}

VOID Ip4Config2Teardown(IN OUT IP4_CONFIG2_CONTEXT *Instance) {
  if (!Instance->Ready) {
    return;
  }
  if (Instance->DhcpChild != nullptr) {
    if (Instance->Dhcp4 != nullptr) {
      Ip4Config2DropDhcp(Instance);
    } else {
      Ip4Config2ReleaseDhcp(Instance);
    }
  }
  if (Instance->DhcpDoneEvent != nullptr) {
    gBS->CloseEvent(Instance->DhcpDoneEvent);
    Instance->DhcpDoneEvent = nullptr;
  }
  if (Instance->DhcpServiceWatch != nullptr) {
    gBS->CloseEvent(Instance->DhcpServiceWatch);
    Instance->DhcpServiceWatch = nullptr;
  }
  for (UINTN Index = 0; Index < IP4_CONFIG2_ITEM_COUNT; Index++) {
    IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Index];
    if ((Item->Flags & IP4_CONFIG2_ITEM_FIXED) == 0) {
      if (Item->Buffer != nullptr) {
        FreePool(Item->Buffer);
      }
      Item->Buffer = nullptr;
      Item->Size = 0;
    }
    NetItemMapClean(&Item->Watchers);
  }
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
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status;
  if (Item->Status == EFI_NOT_READY) {
    Status = EFI_ACCESS_DENIED;
  } else if (Item->SetHandler == nullptr) {
    Status = EFI_WRITE_PROTECTED;
  } else {
    Status = Item->SetHandler(Instance, DataSize, Data);
    if (!EFI_ERROR(Status) || Status == EFI_ABORTED) {
      Ip4Config2SignalWatchers(Item);
      Status = EFI_SUCCESS;
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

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
      Status = Item->GetHandler(Instance, DataSize, Data);
    } else {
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
  const UINTN Needed = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + RouteCount * sizeof(EFI_IP4_ROUTE_TABLE);
  if (*DataSize < Needed) {
    *DataSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *IfInfo = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Data);
  CopyMem(IfInfo, &Instance->IfInfoStore, sizeof(*IfInfo));
  if (IpSb->DefaultInterface != nullptr) {
    const UINT32 Station = HTONL(IpSb->DefaultInterface->StationAddress);
    const UINT32 Mask = HTONL(IpSb->DefaultInterface->SubnetMask);
    CopyMem(&IfInfo->StationAddress, &Station, sizeof(Station));
    CopyMem(&IfInfo->SubnetMask, &Mask, sizeof(Mask));
  }
  if (IpSb->DefaultRouteTable != nullptr) {
    IfInfo->RouteTableSize = RouteCount;
    IfInfo->RouteTable = reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(IfInfo + 1);
    Ip4RouteExportFill(IpSb->DefaultRouteTable, FALSE, IfInfo->RouteTable);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Ip4Config2SetPolicyItem(IN IP4_CONFIG2_CONTEXT *Instance, IN UINTN DataSize, IN VOID *Data) {
  if (DataSize != sizeof(UINT32)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT32 NewPolicy;
  CopyMem(&NewPolicy, Data, sizeof(NewPolicy));
  if (NewPolicy >= Ip4Config2PolicyMax) {
    return EFI_INVALID_PARAMETER;
  }
  if (NewPolicy == Instance->CurrentPolicy) {
    return EFI_ABORTED;
  }
  if (NewPolicy == Ip4Config2PolicyDhcp) {
    constexpr UINTN Cleared[] = {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway,
                                 Ip4Config2DataTypeDnsServer};
    for (UINTN Type : Cleared) {
      Ip4Config2ClearItem(&Instance->DataItem[Type]);
      Ip4Config2SignalWatchers(&Instance->DataItem[Type]);
    }
  } else {
    if (Instance->DhcpChild != nullptr && Instance->Dhcp4 != nullptr) {
      Ip4Config2DropDhcp(Instance);
    }
    if (Instance->DhcpDoneEvent != nullptr) {
      gBS->CloseEvent(Instance->DhcpDoneEvent);
      Instance->DhcpDoneEvent = nullptr;
    }
  }
  Instance->CurrentPolicy = NewPolicy;
  return EFI_SUCCESS;
}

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
  VOID *Copy = AllocateCopyPool(DataSize, Data);
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Item->Buffer != nullptr) {
    FreePool(Item->Buffer);
  }
  Item->Status = EFI_NOT_READY;
  Item->Buffer = Copy;
  Item->Size = DataSize;

  IP4_SERVICE_CONTEXT *IpSb = ServiceOf(Instance);
  IpSb->Reconfiguring = TRUE;
  if (!EFI_ERROR(Ip4Config2ApplyStation(IpSb, EFI_NTOHL(First.Address), EFI_NTOHL(First.SubnetMask)))) {
    Item->Status = EFI_SUCCESS;
  } else {
    FreePool(Item->Buffer);
    Item->Buffer = nullptr;
  }
  return EFI_SUCCESS;
}

//
// Policies.
//
EFI_STATUS Ip4Config2ApplyStation(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR StationAddress, IN IP4_ADDR SubnetMask) {
  ASSERT(IpSb->DefaultInterface != nullptr);
  IP4_LINK_INTERFACE *Interface = IpSb->DefaultInterface;
  if (Interface->Configured && Interface->StationAddress == StationAddress && Interface->SubnetMask == SubnetMask) {
    IpSb->State = Ip4ServiceConfigured;
    return EFI_SUCCESS;
  }

  if (IpSb->Reconfiguring) {
    if (IpSb->DefaultRouteTable != nullptr) {
      Ip4RouteTableRelease(IpSb->DefaultRouteTable);
      IpSb->DefaultRouteTable = nullptr;
    }
    Ip4LinkStopReceive(Interface);
    Ip4LinkRelease(Interface, nullptr);
    IpSb->DefaultInterface = nullptr;

    Interface = Ip4LinkCreate(IpSb->ManagedNetwork, IpSb->ControllerHandle, IpSb->ImageHandle);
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
    Ip4LinkStartReceive(Interface, nullptr, Ip4InputFrame, IpSb);
  }

  if (IpSb->State == Ip4ServiceConfigured) {
    IpSb->State = Ip4ServiceUnstarted;
  }
  EFI_STATUS Status = Ip4LinkSetStationAddress(Interface, StationAddress, SubnetMask);
  if (EFI_ERROR(Status)) {
    return Status;
  }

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

  Ip4RouteAdd(IpSb->DefaultRouteTable, StationAddress, SubnetMask, 0);
  IpSb->Reconfiguring = FALSE;
  IpSb->State = Ip4ServiceConfigured;
  return EFI_SUCCESS;
}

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

EFI_STATUS Ip4Config2BeginDhcp(IN IP4_CONFIG2_CONTEXT *Instance) {
  IP4_SERVICE_CONTEXT *IpSb = ServiceOf(Instance);
  if (IpSb->State != Ip4ServiceUnstarted || Instance->DhcpChild != nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = NetServiceChildCreate(IpSb->ControllerHandle, IpSb->ImageHandle,
                                            &gEfiDhcp4ServiceBindingProtocolGuid, &Instance->DhcpChild);
  if (Status == EFI_UNSUPPORTED && Instance->DhcpServiceWatch == nullptr) {
    // No DHCP service yet: start when one is installed.
    if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ip4Config2OnDhcpService, Instance,
                                    &Instance->DhcpServiceWatch)) &&
        EFI_ERROR(gBS->RegisterProtocolNotify(&gEfiDhcp4ServiceBindingProtocolGuid, Instance->DhcpServiceWatch,
                                              &Instance->DhcpWatchKey))) {
      gBS->CloseEvent(Instance->DhcpServiceWatch);
      Instance->DhcpServiceWatch = nullptr;
    }
  }
  if (EFI_ERROR(Status)) {
    Instance->DhcpChild = nullptr;
    return Status;
  }
  if (Instance->DhcpServiceWatch != nullptr) {
    gBS->CloseEvent(Instance->DhcpServiceWatch);
    Instance->DhcpServiceWatch = nullptr;
  }

  Status = gBS->OpenProtocol(Instance->DhcpChild, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Instance->Dhcp4),
                             IpSb->ImageHandle, IpSb->ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Instance->Dhcp4 = nullptr;
    Ip4Config2ReleaseDhcp(Instance);
    return Status;
  }

  EFI_DHCP4_MODE_DATA Mode;
  Status = Instance->Dhcp4->GetModeData(Instance->Dhcp4, &Mode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Mode.State == Dhcp4Bound) {
    Ip4Config2DhcpDone(nullptr, Instance);
    return EFI_SUCCESS;
  }

  EFI_DHCP4_PACKET_OPTION *OptionList[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(&mParaRequest)};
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
  Status = Instance->Dhcp4->Start(Instance->Dhcp4, Instance->DhcpDoneEvent);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  IpSb->State = Ip4ServiceStarted;
  NetDispatchDpc();
  return EFI_SUCCESS;
}

VOID EFIAPI Ip4Config2DhcpDone(IN EFI_EVENT Event, IN VOID *Context) {
  static_cast<VOID>(Event);
  auto *Instance = static_cast<IP4_CONFIG2_CONTEXT *>(Context);
  ASSERT(Instance->Dhcp4 != nullptr);
  EFI_DHCP4_MODE_DATA Mode;
  if (!EFI_ERROR(Instance->Dhcp4->GetModeData(Instance->Dhcp4, &Mode)) && Mode.State == Dhcp4Bound) {
    Ip4Config2ApplyLease(Instance, EFI_NTOHL(Mode.ClientAddress), EFI_NTOHL(Mode.SubnetMask),
                         EFI_NTOHL(Mode.RouterAddress));
  }
  Ip4Config2ReleaseDhcp(Instance);
  NetDispatchDpc();
}

VOID Ip4Config2ReleaseDhcp(IN IP4_CONFIG2_CONTEXT *Instance) {
  IP4_SERVICE_CONTEXT *IpSb = ServiceOf(Instance);
  if (Instance->Dhcp4 != nullptr) {
    Instance->Dhcp4->Stop(Instance->Dhcp4);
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

EFI_STATUS Ip4Config2DropDhcp(IN IP4_CONFIG2_CONTEXT *Instance) {
  ASSERT(Instance->Dhcp4 != nullptr);
  IP4_SERVICE_CONTEXT *IpSb = ServiceOf(Instance);
  Instance->Dhcp4->Stop(Instance->Dhcp4);
  Instance->Dhcp4->Configure(Instance->Dhcp4, nullptr);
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

VOID EFIAPI Ip4Config2OnDhcpService(IN EFI_EVENT Event, IN VOID *Context) {
  static_cast<VOID>(Event);
  auto *Instance = static_cast<IP4_CONFIG2_CONTEXT *>(Context);
  if (Instance->DhcpChild == nullptr && Instance->CurrentPolicy == Ip4Config2PolicyDhcp) {
    Ip4Config2BeginDhcp(Instance);
  }
}
