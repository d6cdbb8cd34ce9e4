// The EFI_IP4_PROTOCOL of every child: configuration and mode data, transmit and receive tokens with their
// cancel and timeout, groups and routes.
#include "Ip4Impl.h"

#include "Ip4AddressRules.h"
#include "Ip4Config2Impl.h"
#include "Ip4Driver.h"
#include "Ip4If.h"
#include "Ip4Igmp.h"
#include "Ip4Input.h"
#include "Ip4Option.h"
#include "Ip4Output.h"
#include "Ip4Route.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Uefi/Protocol/Arp.h>

// Implements the IPv4 protocol interface of each child on top of a shared service. Ip4Configure
// binds a child to an interface and a route table; transmit, receive, groups and routes are
// refused until then. A transmit token is wrapped together with a network buffer, and dropping the
// buffer's last reference retires the token and signals the caller, so completion, cancel and
// timeout share one exit. Receive queues its token and tries delivery at once. Cleanup cancels
// tokens and leaves groups while the interface is still bound, then gives up the interface and the
// routes.
const EFI_IP4_ICMP_TYPE Ip4SupportedIcmpTypes[IP4_SUPPORTED_ICMP_TYPE_COUNT] = {
    {0, 0},  {3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4},  {3, 5},  {3, 6}, {3, 7}, {3, 8}, {3, 9}, {3, 10},
    {3, 11}, {3, 12}, {4, 0}, {5, 0}, {5, 1}, {5, 2}, {5, 3}, {8, 0}, {11, 0}, {11, 1}, {12, 0},
};

namespace {

constexpr EFI_IP4_PROTOCOL Ip4ProtocolTemplate = {
    Ip4GetModeData, Ip4Configure, Ip4Groups, Ip4Routes, Ip4Transmit, Ip4Receive, Ip4Cancel, Ip4Poll,
};

// Every member that touches child state runs at TPL_CALLBACK.
class Ip4CallbackTpl {
public:
  // Raises the level for the enclosing scope, and the destructor restores it on each return path.
  // The caller must be at TPL_CALLBACK or below, because RaiseTPL cannot lower the level.
  Ip4CallbackTpl() : OldTpl(gBS->RaiseTPL(TPL_CALLBACK)) {}
  ~Ip4CallbackTpl() { gBS->RestoreTPL(OldTpl); }
  // A copy would restore the same level twice.
  Ip4CallbackTpl(const Ip4CallbackTpl &) = delete;
  Ip4CallbackTpl &operator=(const Ip4CallbackTpl &) = delete;

private:
  EFI_TPL OldTpl;
};

VOID Ip4SetNetworkAddress(EFI_IPv4_ADDRESS &Field, IP4_ADDR HostValue) {
  const IP4_ADDR Value = HTONL(HostValue);
  // Copied as bytes, because the protocol's address type is a byte array with no promise of 32-bit
  // alignment.
  CopyMem(&Field, &Value, sizeof(Value));
}

// Any non-zero BOOLEAN counts as true, so both sides are normalised first: 1 and 2 are the same
// choice, although they differ as bytes.
BOOLEAN Ip4SameChoice(BOOLEAN A, BOOLEAN B) { return (A ? TRUE : FALSE) == (B ? TRUE : FALSE) ? TRUE : FALSE; }

// The default address has not arrived yet.
BOOLEAN Ip4WaitsForMapping(IP4_CHILD_INSTANCE *Instance) {
  return (Instance->ConfigData.UseDefaultAddress && Instance->Interface != nullptr &&
          !Instance->Interface->Configured)
             ? TRUE
             : FALSE;
}

// Work on a child needs it configured and, if it waits for the default address, that address.
EFI_STATUS Ip4InstanceReady(IP4_CHILD_INSTANCE *Instance) {
  if (Instance->State != Ip4InstanceConfigured) {
    return EFI_NOT_STARTED;
  }
  return Ip4WaitsForMapping(Instance) ? EFI_NO_MAPPING : EFI_SUCCESS;
}

// A unicast address of this interface's subnet that is none of its broadcasts.
BOOLEAN Ip4IsGatewayOnInterface(IP4_ADDR Gateway, IP4_LINK_INTERFACE *Interface) {
  if (((Gateway ^ Interface->StationAddress) & Interface->SubnetMask) != 0) {
    return FALSE;
  }
  // The comparison relies on the order of the enumeration: the cast kinds up to Ip4CastStation are
  // acceptable, those after it are not.
  return Ip4ClassifyOnInterface(Gateway, Interface) <= Ip4CastStation ? TRUE : FALSE;
}

BOOLEAN Ip4IsUnicastClass(IP4_ADDR Address) { return NetAddressClass(Address) <= NetAddressClassC ? TRUE : FALSE; }

EFI_STATUS Ip4OpenArpForChild(IP4_CHILD_INSTANCE *Instance, IP4_LINK_INTERFACE *Interface) {
  VOID *Arp = nullptr;
  // The interface pointer is not kept. The open is there to record the child handle as a user of
  // the ARP child, and Ip4InstanceClean closes it with the same agent and controller handles.
  return gBS->OpenProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, &Arp, Instance->Service->ImageHandle,
                           Instance->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

VOID Ip4CloseReconfigEvent(IP4_SERVICE_CONTEXT *IpSb) {
  if (IpSb->ReconfigEvent != nullptr) {
    gBS->CloseEvent(IpSb->ReconfigEvent);
    IpSb->ReconfigEvent = nullptr;
  }
}

// The child's route table and, for a default-address child, the reference it holds on the default table.
VOID Ip4ReleaseRouteTables(IP4_CHILD_INSTANCE *Instance) {
  if (Instance->RouteTable == nullptr) {
    return;
  }
  // Next has to be released and cleared first, because the child's own table may be gone after its
  // release.
  if (Instance->RouteTable->Next != nullptr) {
    Ip4RouteTableRelease(Instance->RouteTable->Next);
    Instance->RouteTable->Next = nullptr;
  }
  Ip4RouteTableRelease(Instance->RouteTable);
  Instance->RouteTable = nullptr;
}

// Binds an unconfigured child. Each failure path returns what was acquired so far, and the child's
// interface, list link, ConfigData and State are written only after the last step that can fail.
EFI_STATUS Ip4ApplyFirstConfig(IP4_CHILD_INSTANCE *Instance, EFI_IP4_CONFIG_DATA *Config) {
  IP4_SERVICE_CONTEXT *IpSb = Instance->Service;
  Instance->RouteTable = Ip4RouteTableCreate();
  if (Instance->RouteTable == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  const IP4_ADDR Ip = EFI_NTOHL(Config->StationAddress);
  const IP4_ADDR Mask = EFI_NTOHL(Config->SubnetMask);

  IP4_LINK_INTERFACE *Interface = nullptr;
  EFI_STATUS Status;
  if (!Config->UseDefaultAddress) {
    // Children with the same address and mask share one interface, each holding a reference. A new
    // interface joins the service's list only once its station address has been set.
    Interface = Ip4InterfaceByAddressAndMask(IpSb, Ip, Mask);
    if (Interface != nullptr) {
      Interface->RefCnt++;
    } else {
      Interface = Ip4LinkCreate(IpSb->ManagedNetwork, IpSb->ControllerHandle, IpSb->ImageHandle);
      if (Interface == nullptr) {
        Ip4ReleaseRouteTables(Instance);
        return EFI_OUT_OF_RESOURCES;
      }
      Status = Ip4LinkSetStationAddress(Interface, Ip, Mask);
      if (EFI_ERROR(Status)) {
        Ip4LinkRelease(Interface, Instance);
        Ip4ReleaseRouteTables(Instance);
        return EFI_DEVICE_ERROR;
      }
      InsertTailList(&IpSb->Interfaces, &Interface->ListLink);
    }
    // A zero gateway makes this the direct route to the child's own subnet.
    Ip4RouteAdd(Instance->RouteTable, Ip, Mask, 0);
  } else {
    if (IpSb->DefaultInterface == nullptr || IpSb->DefaultRouteTable == nullptr) {
      // A failed rebuild left the service without them; a policy switch makes new ones.
      Ip4ReleaseRouteTables(Instance);
      return EFI_OUT_OF_RESOURCES;
    }
    if (IpSb->State == Ip4ServiceUnstarted) {
      // The event must exist before DHCP begins, since it is the way the service is told to
      // reconfigure. A child that finds it already created uses the same one.
      if (IpSb->ReconfigEvent == nullptr) {
        Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4ServiceReconfigureNotify, IpSb,
                                  &IpSb->ReconfigEvent);
        if (EFI_ERROR(Status)) {
          IpSb->ReconfigEvent = nullptr;
          Ip4ReleaseRouteTables(Instance);
          return Status;
        }
      }
      Status = Ip4Config2BeginDhcp(&IpSb->Config2);
      if (EFI_ERROR(Status)) {
        Ip4CloseReconfigEvent(IpSb);
        Ip4ReleaseRouteTables(Instance);
        return Status;
      }
    }
    Interface = IpSb->DefaultInterface;
    // The child takes one reference on the default interface and one on the default route table.
    // Chaining that table behind its own gives it the default routes without copying them;
    // Ip4ReleaseRouteTables returns the reference.
    Interface->RefCnt++;
    IpSb->DefaultRouteTable->RefCnt++;
    Instance->RouteTable->Next = IpSb->DefaultRouteTable;
  }

  if (Interface->ArpProtocol != nullptr) {
    Status = Ip4OpenArpForChild(Instance, Interface);
    if (EFI_ERROR(Status)) {
      // Both references go back at once: the child stays unconfigured with nothing bound.
      Ip4CloseReconfigEvent(IpSb);
      Ip4LinkRelease(Interface, Instance);
      Ip4ReleaseRouteTables(Instance);
      return Status;
    }
  }

  Instance->Interface = Interface;
  // The list of instances on the interface is linked through AddressLink, which Ip4InstanceClean
  // unlinks before it releases the interface.
  InsertTailList(&Interface->IpInstances, &Instance->AddressLink);
  CopyMem(&Instance->ConfigData, Config, sizeof(Instance->ConfigData));
  Instance->State = Ip4InstanceConfigured;

  if (Config->UseDefaultAddress && !Interface->Configured) {
    // Bound and started anyway: the child works as soon as the address arrives.
    return EFI_NO_MAPPING;
  }
  return EFI_SUCCESS;
}

VOID Ip4ReleaseReceived(IP4_CHILD_INSTANCE *Instance) {
  while (!IsListEmpty(&Instance->Received)) {
    NET_BUFFER *Packet = NET_LIST_HEAD(&Instance->Received, NET_BUFFER, ListLink);
    RemoveEntryList(&Packet->ListLink);
    NetBufferRelease(Packet);
  }
  Instance->ReceivedCount = 0;
}

// Valid for items of TxTokens only: Ip4Transmit stores the wrap as the value, while Ip4Receive
// stores a null value in RxTokens.
IP4_TX_WRAP *Ip4WrapOfItem(NET_ITEM *Item) { return static_cast<IP4_TX_WRAP *>(Item->Value); }

// Keeper of datagrams whose child is gone while their consumer still reads them; only its lock and its
// Delivered list are used. Zero until the first hand-off.
IP4_CHILD_INSTANCE mIp4DeliveredHolder;

} // namespace

VOID Ip4TxTokensWalk(IN IP4_CHILD_INSTANCE *Instance, IN NET_ITEM_MAP_CALLBACK CallBack, IN VOID *Context OPTIONAL) {
  ASSERT(Instance != nullptr && CallBack != nullptr);
  // Cancelling can complete frames at once, and a completed datagram signals its caller and runs the DPC queue,
  // which may complete other datagrams too: the entry being visited and the next one are held (through their
  // datagrams, which keep the wraps and so the entries) so the walk never steps onto a recycled entry.
  LIST_ENTRY *Head = &Instance->TxTokens.Used;
  LIST_ENTRY *Entry = Head->ForwardLink;
  if (Entry == Head) {
    return;
  }
  // The first entry is held before the loop, and each pass then takes over the hold that the
  // previous pass placed on its next entry.
  NET_BUFFER *Held = Ip4WrapOfItem(NET_LIST_USER_STRUCT(Entry, NET_ITEM, ListLink))->Packet;
  Held->RefCnt++;
  while (Entry != Head) {
    NET_ITEM *Item = NET_LIST_USER_STRUCT(Entry, NET_ITEM, ListLink);
    NET_BUFFER *Current = Held;
    // Next is read before the callback, while the current entry is certainly linked. Entries
    // beyond Next may vanish meanwhile, which does no harm, because the link after Next is read
    // afresh on the next pass.
    LIST_ENTRY *Next = Entry->ForwardLink;
    Held = nullptr;
    if (Next != Head) {
      Held = Ip4WrapOfItem(NET_LIST_USER_STRUCT(Next, NET_ITEM, ListLink))->Packet;
      Held->RefCnt++;
    }
    // The status is ignored, so the walk goes on to the end whatever a callback returns.
    CallBack(&Instance->TxTokens, Item, Context);
    // This may be the last reference, in which case Ip4TxWrapFree runs here and removes the entry.
    // With entries A and B, B is already held when A is released, so stepping to B is valid.
    NetBufferRelease(Current);
    Entry = Next;
  }
}

//
// Configuration and mode data.
//

VOID Ip4InstanceInit(IN IP4_SERVICE_CONTEXT *IpSb, OUT IP4_CHILD_INSTANCE *Instance) {
  ASSERT(IpSb != nullptr && Instance != nullptr);
  // Zeroing comes first; the signature, lists, maps and lock are then set up on top of it.
  // Interface, route table and group array stay null, which the cleanup code reads as not bound.
  ZeroMem(Instance, sizeof(*Instance));
  Instance->Signature = IP4_PROTOCOL_SIGNATURE;
  CopyMem(&Instance->Ip4Protocol, &Ip4ProtocolTemplate, sizeof(Instance->Ip4Protocol));
  Instance->State = Ip4InstanceUnconfigured;
  Instance->Service = IpSb;
  InitializeListHead(&Instance->ListLink);
  InitializeListHead(&Instance->Received);
  InitializeListHead(&Instance->Delivered);
  InitializeListHead(&Instance->AddressLink);
  NetItemMapInit(&Instance->RxTokens);
  NetItemMapInit(&Instance->TxTokens);
  EfiInitializeLock(&Instance->RecycleLock, TPL_NOTIFY);
}

BOOLEAN Ip4IsUsableStationAddress(IN IP4_ADDR Ip, IN IP4_ADDR Netmask) {
  if (Netmask == 0) {
    return Ip == 0 ? TRUE : FALSE;
  }
  // IP4_MASK_NUM is the answer for a mask whose one bits are not contiguous, such as 255.0.255.0.
  if (NetPrefixLength(Netmask) == IP4_MASK_NUM) {
    return FALSE;
  }
  if (!Ip4IsUnicastClass(Ip)) {
    return FALSE;
  }
  const IP4_ADDR Host = Ip & ~Netmask;
  return (Host != 0 && Host != ~Netmask) ? TRUE : FALSE;
}

// A child that is already configured keeps its interface and routes: pending tokens are cancelled
// and only the settings are replaced. Ip4Configure has checked beforehand that the address choice
// is unchanged. A first configuration may return EFI_NO_MAPPING although the child is bound.
EFI_STATUS Ip4InstanceApplyConfig(IN OUT IP4_CHILD_INSTANCE *Instance, IN EFI_IP4_CONFIG_DATA *Config) {
  ASSERT(Instance != nullptr && Config != nullptr);
  if (Instance->State == Ip4InstanceConfigured) {
    if (EFI_ERROR(Ip4InstanceCancel(Instance, nullptr))) {
      return EFI_DEVICE_ERROR;
    }
    CopyMem(&Instance->ConfigData, Config, sizeof(Instance->ConfigData));
    return EFI_SUCCESS;
  }
  return Ip4ApplyFirstConfig(Instance, Config);
}

// Undoes the binding, and also works on a child that was never bound, where the lists are empty
// and the pointers null. State is left alone for the caller to change.
EFI_STATUS Ip4InstanceClean(IN OUT IP4_CHILD_INSTANCE *Instance) {
  ASSERT(Instance != nullptr);
  // Cancelling comes first because Ip4CancelTxEntry still needs Instance->Interface to find the
  // frames. Nothing is torn down if a token remains.
  if (EFI_ERROR(Ip4InstanceCancel(Instance, nullptr))) {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(Ip4InstanceJoinLeave(Instance, FALSE, nullptr))) {
    return EFI_DEVICE_ERROR;
  }
  // Delivered wraps belong to their consumers until recycled; datagrams nobody took yet die with the binding.
  Ip4ReleaseReceived(Instance);

  IP4_LINK_INTERFACE *Interface = Instance->Interface;
  if (Interface != nullptr) {
    RemoveEntryList(&Instance->AddressLink);
    // Reinitialised so that the link points to itself and not at neighbours on a list it has left.
    InitializeListHead(&Instance->AddressLink);
    if (Interface->ArpProtocol != nullptr) {
      gBS->CloseProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, Instance->Service->ImageHandle,
                         Instance->ChildHandle);
    }
    Ip4LinkRelease(Interface, Instance);
    Instance->Interface = nullptr;
  }
  Ip4ReleaseRouteTables(Instance);

  if (Instance->EfiRouteTable != nullptr) {
    FreePool(Instance->EfiRouteTable);
    Instance->EfiRouteTable = nullptr;
  }
  Instance->EfiRouteCount = 0;
  if (Instance->Groups != nullptr) {
    FreePool(Instance->Groups);
    Instance->Groups = nullptr;
  }
  Instance->GroupCount = 0;

  // Both maps are empty by now, since Ip4InstanceCancel reports success for a null token only in
  // that case; this ends their use for the binding.
  NetItemMapClean(&Instance->TxTokens);
  NetItemMapClean(&Instance->RxTokens);
  return EFI_SUCCESS;
}

// Moves the datagrams a consumer still holds from a departing child to the static holder. A later
// recycle then finds a lock and a list that outlive the child.
VOID Ip4InstanceHandOffDelivered(IN OUT IP4_CHILD_INSTANCE *Instance) {
  ASSERT(Instance != nullptr);
  if (IsListEmpty(&Instance->Delivered)) {
    return;
  }
  IP4_CHILD_INSTANCE *Holder = &mIp4DeliveredHolder;
  // Set up on first use. The signature doubles as the mark that the list head and lock are ready,
  // so a second hand-off does not reset a list that may hold wraps.
  if (Holder->Signature != IP4_PROTOCOL_SIGNATURE) {
    Holder->Signature = IP4_PROTOCOL_SIGNATURE;
    InitializeListHead(&Holder->Delivered);
    EfiInitializeLock(&Holder->RecycleLock, TPL_NOTIFY);
  }
  // Both locks are held for the move, so a recycle at TPL_NOTIFY cannot see a wrap between the two
  // lists or with a stale Instance.
  EfiAcquireLock(&Instance->RecycleLock);
  EfiAcquireLock(&Holder->RecycleLock);
  while (!IsListEmpty(&Instance->Delivered)) {
    IP4_RX_WRAP *Wrap = NET_LIST_HEAD(&Instance->Delivered, IP4_RX_WRAP, ListLink);
    RemoveEntryList(&Wrap->ListLink);
    Wrap->Instance = Holder;
    InsertTailList(&Holder->Delivered, &Wrap->ListLink);
  }
  // Released in reverse order, since each lock restores the task level its own acquire found. The
  // other order would lower the level while the holder's lock is still held.
  EfiReleaseLock(&Holder->RecycleLock);
  EfiReleaseLock(&Instance->RecycleLock);
}

// Rebuilds the exported route array and frees the previous one, so a table returned by an earlier
// Ip4GetModeData call is valid only until the next export or cleanup.
EFI_STATUS Ip4InstanceExportRoutes(IN OUT IP4_CHILD_INSTANCE *Instance) {
  ASSERT(Instance != nullptr);
  if (Instance->EfiRouteTable != nullptr) {
    FreePool(Instance->EfiRouteTable);
    Instance->EfiRouteTable = nullptr;
  }
  Instance->EfiRouteCount = 0;
  return Ip4RouteTableExport(Instance->RouteTable, &Instance->EfiRouteTable, &Instance->EfiRouteCount);
}

EFI_STATUS EFIAPI Ip4GetModeData(IN EFI_IP4_PROTOCOL *This, OUT EFI_IP4_MODE_DATA *Ip4ModeData OPTIONAL,
                                 OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
                                 OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  IP4_SERVICE_CONTEXT *IpSb = Instance->Service;
  Ip4CallbackTpl Tpl;

  if (Ip4ModeData != nullptr) {
    const BOOLEAN Started = Instance->State == Ip4InstanceConfigured ? TRUE : FALSE;
    Ip4ModeData->IsStarted = Started;
    CopyMem(&Ip4ModeData->ConfigData, &Instance->ConfigData, sizeof(Ip4ModeData->ConfigData));
    Ip4ModeData->IsConfigured = FALSE;
    Ip4ModeData->GroupCount = Instance->GroupCount;
    // This is the child's own array in network order, not a copy. The next successful join
    // replaces and frees it.
    Ip4ModeData->GroupTable = reinterpret_cast<EFI_IPv4_ADDRESS *>(Instance->Groups);
    // The route fields start out empty, so they are already consistent if the export below fails
    // or the child is not started.
    Ip4ModeData->RouteCount = 0;
    Ip4ModeData->RouteTable = nullptr;
    Ip4ModeData->IcmpTypeCount = IP4_SUPPORTED_ICMP_TYPE_COUNT;
    Ip4ModeData->IcmpTypeList = const_cast<EFI_IP4_ICMP_TYPE *>(Ip4SupportedIcmpTypes);
    Ip4ModeData->MaxPacketSize = IpSb->MaxPacketSize;

    if (Started && Instance->Interface != nullptr) {
      // A default-address child sees the address actually in use.
      Ip4SetNetworkAddress(Ip4ModeData->ConfigData.StationAddress, Instance->Interface->StationAddress);
      Ip4SetNetworkAddress(Ip4ModeData->ConfigData.SubnetMask, Instance->Interface->SubnetMask);
      Ip4ModeData->IsConfigured = Instance->Interface->Configured;
      const EFI_STATUS Status = Ip4InstanceExportRoutes(Instance);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Ip4ModeData->RouteTable = Instance->EfiRouteTable;
      Ip4ModeData->RouteCount = Instance->EfiRouteCount;
    }
  }
  // The caller's optional MNP and SNP buffers are filled by MNP itself, and its status becomes the
  // result of the whole call.
  return IpSb->ManagedNetwork->GetModeData(IpSb->ManagedNetwork, MnpConfigData, SnpModeData);
}

EFI_STATUS EFIAPI Ip4Configure(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_CONFIG_DATA *IpConfigData OPTIONAL) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  if (IpConfigData != nullptr && !IpConfigData->UseDefaultAddress &&
      !Ip4IsUsableStationAddress(EFI_NTOHL(IpConfigData->StationAddress), EFI_NTOHL(IpConfigData->SubnetMask))) {
    return EFI_INVALID_PARAMETER;
  }
  Ip4CallbackTpl Tpl;

  EFI_STATUS Status;
  if (IpConfigData != nullptr) {
    if (Instance->State == Ip4InstanceConfigured) {
      EFI_IP4_CONFIG_DATA *Current = &Instance->ConfigData;
      // A configured child may change settings such as timeouts, but not the way it gets its
      // address, nor a manual address or mask. That takes a reset with a null configuration first.
      if (!Ip4SameChoice(Current->UseDefaultAddress, IpConfigData->UseDefaultAddress)) {
        return EFI_ALREADY_STARTED;
      }
      if (!IpConfigData->UseDefaultAddress &&
          (CompareMem(&Current->StationAddress, &IpConfigData->StationAddress, sizeof(EFI_IPv4_ADDRESS)) != 0 ||
           CompareMem(&Current->SubnetMask, &IpConfigData->SubnetMask, sizeof(EFI_IPv4_ADDRESS)) != 0)) {
        return EFI_ALREADY_STARTED;
      }
      // While the default address is awaited, a new configuration is refused and the pending one
      // stays in force.
      if (Ip4WaitsForMapping(Instance)) {
        return EFI_NO_MAPPING;
      }
    }
    Status = Ip4InstanceApplyConfig(Instance, IpConfigData);
  } else {
    Status = Ip4InstanceClean(Instance);
    // Ip4InstanceClean does not touch State, so the step back to unconfigured happens here.
    if (Instance->State == Ip4InstanceConfigured) {
      Instance->State = Ip4InstanceUnconfigured;
    }
  }

  // Runs after both branches, whatever their status. The refusals above return earlier, having
  // changed nothing.
  Ip4ServiceConfigureLink(Instance->Service, FALSE);
  return Status;
}

//
// Transmit, receive, cancel and poll.
//

EFI_STATUS Ip4ValidateTxToken(IN EFI_IP4_COMPLETION_TOKEN *Token, IN IP4_LINK_INTERFACE *IpIf, IN BOOLEAN RawData) {
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  if (TxData->TotalDataLength == 0 || TxData->FragmentCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (TxData->TotalDataLength > IP4_MAX_PACKET_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT32 Sum = 0;
  for (UINT32 Index = 0; Index < TxData->FragmentCount; Index++) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    // An empty fragment is refused even when the others add up to the total. Ip4Transmit relies on
    // this when it reads the first byte of a raw header.
    if (Fragment.FragmentBuffer == nullptr || Fragment.FragmentLength == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Sum += Fragment.FragmentLength;
  }
  if (Sum != TxData->TotalDataLength) {
    return EFI_INVALID_PARAMETER;
  }
  // Raw data brings its own header, so options and override data do not apply. Ip4Transmit checks
  // that header itself.
  if (RawData) {
    return EFI_SUCCESS;
  }

  if (TxData->OptionsLength != 0) {
    if (TxData->OptionsLength > IP4_OPTION_MAX_LEN || TxData->OptionsBuffer == nullptr ||
        !Ip4OptionsValidate(static_cast<UINT8 *>(TxData->OptionsBuffer), TxData->OptionsLength, FALSE)) {
      return EFI_INVALID_PARAMETER;
    }
  }

  if (TxData->OverrideData != nullptr) {
    const IP4_ADDR Source = EFI_NTOHL(TxData->OverrideData->SourceAddress);
    const IP4_ADDR Gateway = EFI_NTOHL(TxData->OverrideData->GatewayAddress);
    if (!Ip4IsUnicastClass(Source) || Source == IP4_ALLONE_ADDRESS ||
        Ip4ClassifyOnInterface(Source, IpIf) > Ip4CastStation) {
      return EFI_INVALID_PARAMETER;
    }
    // A zero gateway means no override, leaving the next hop to routing.
    if (Gateway != 0 && (!Ip4IsUnicastClass(Gateway) || !Ip4IsGatewayOnInterface(Gateway, IpIf))) {
      return EFI_INVALID_PARAMETER;
    }
  }

  // Options are padded to a multiple of four bytes: 5 option bytes become 8, which makes a header
  // of 28 bytes.
  const UINT32 HeadLen = IP4_MIN_HEADLEN + ((TxData->OptionsLength + 3) & ~3u);
  if (HeadLen > IP4_MAX_HEADLEN || HeadLen + TxData->TotalDataLength > IP4_MAX_PACKET_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4TokenAlreadyQueued(IN NET_ITEM_MAP *Map, IN NET_ITEM *Item, IN VOID *Context) {
  (void)Map;
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  auto *Queued = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Item->Key);
  // A shared event is refused as well as a repeated token, because a signal could not tell which
  // of two requests had finished. Transmit and receive search separate maps, so the rule holds
  // within each map.
  if (Queued == Token || Queued->Event == Token->Event) {
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// Release callback of the network buffer, run when the last reference to the packet goes. It is
// the one place where a transmit token leaves the map and its wrap is freed.
VOID EFIAPI Ip4TxWrapFree(IN VOID *Arg) {
  auto *Wrap = static_cast<IP4_TX_WRAP *>(Arg);
  if (Wrap->RecycleSignal != nullptr) {
    gBS->SignalEvent(Wrap->RecycleSignal);
  }
  // The token leaves the map before its event is signalled, so the caller can submit it again from
  // the notification. Nothing is found when Ip4Transmit failed to queue it.
  NET_ITEM *Item = NetItemMapFind(&Wrap->Instance->TxTokens, Wrap->Token);
  if (Item != nullptr) {
    NetItemMapRemove(&Wrap->Instance->TxTokens, Item, nullptr);
  }
  // Sent is false on the failure paths of Ip4Transmit, where the caller learns of the error from
  // the return value and must not get a signal too.
  if (Wrap->Sent) {
    gBS->SignalEvent(Wrap->Token->Event);
    NetDispatchDpc();
  }
  FreePool(Wrap);
}

VOID Ip4TxPacketDone(IN IP4_CHILD_INSTANCE *Instance OPTIONAL, IN NET_BUFFER *Packet OPTIONAL, IN EFI_STATUS IoStatus,
                     IN UINT32 LinkFlag, IN VOID *Context OPTIONAL) {
  (void)Instance;
  (void)Packet;
  (void)LinkFlag;
  auto *Wrap = static_cast<IP4_TX_WRAP *>(Context);
  // The status has to be in the token before the release, since the release can signal the event
  // at once. If Ip4TxTokensWalk still holds the packet, the signal waits for its release.
  Wrap->Token->Status = IoStatus;
  NetBufferRelease(Wrap->Packet);
}

EFI_STATUS EFIAPI Ip4TxLifeTick(IN NET_ITEM_MAP *Map, IN NET_ITEM *Item, IN VOID *Context OPTIONAL) {
  (void)Map;
  (void)Context;
  IP4_TX_WRAP *Wrap = Ip4WrapOfItem(Item);
  // A Life of 0 means no timeout and is left alone. Going from 1 to 0 cancels the frames once, and
  // neither Wrap nor Item is read afterwards, because the cancel may complete the datagram.
  if (Wrap->Life > 0 && --Wrap->Life == 0) {
    Ip4LinkCancelPacketFrames(Wrap->Instance->Interface, Wrap->Packet, EFI_ABORTED);
  }
  return EFI_SUCCESS;
}

// Queues one datagram. Until the buffer exists, failures simply return or free the wrap. From then
// on the packet owns the wrap, and errors are undone by releasing the packet.
EFI_STATUS EFIAPI Ip4Transmit(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  IP4_SERVICE_CONTEXT *IpSb = Instance->Service;
  Ip4CallbackTpl Tpl;
  EFI_STATUS Status = Ip4InstanceReady(Instance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  IP4_LINK_INTERFACE *Interface = Instance->Interface;
  const BOOLEAN RawData = Instance->ConfigData.RawData;
  Status = Ip4ValidateTxToken(Token, Interface, RawData);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (EFI_ERROR(NetItemMapForEach(&Instance->TxTokens, Ip4TokenAlreadyQueued, Token))) {
    return EFI_ACCESS_DENIED;
  }

  EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  EFI_IP4_HEADER Head;
  ZeroMem(&Head, sizeof(Head));
  UINT8 *Option = nullptr;
  UINT32 OptLen = 0;
  IP4_ADDR Gateway = 0;

  // The raw header is taken off the caller's first descriptor while the buffer is built; the descriptor is
  // the caller's again on every way out.
  EFI_IP4_FRAGMENT_DATA *First = &TxData->FragmentTable[0];
  // The destructor puts the descriptor back on each return. As it is declared after Tpl it runs
  // first, still at TPL_CALLBACK.
  struct DescriptorRestore {
    EFI_IP4_FRAGMENT_DATA *Fragment;
    EFI_IP4_FRAGMENT_DATA Saved;
    ~DescriptorRestore() { *Fragment = Saved; }
  } Restore{First, *First};

  if (RawData) {
    auto *Raw = static_cast<UINT8 *>(First->FragmentBuffer);
    // The low four bits of the first byte give the header length in 32-bit words: 0x45 means 5
    // words, or 20 bytes. Fewer than 5 words cannot hold the fixed header, and the whole header
    // must lie in the first fragment.
    const UINT32 HeadWords = Raw[0] & 0x0F;
    const UINT32 HeadLen = HeadWords * 4;
    if (HeadWords <= 4 || First->FragmentLength < HeadLen) {
      return EFI_INVALID_PARAMETER;
    }
    // Only the fixed part is copied, and the byte order is swapped in the local copy, so the
    // caller's buffer keeps its contents.
    CopyMem(&Head, Raw, IP4_MIN_HEADLEN);
    Ip4HeaderSwapOrder(&Head);
    // A raw datagram has to forbid fragmentation; without the flag it is refused.
    if ((Head.Fragmentation & IP4_HEAD_DF_MASK) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    OptLen = HeadLen - IP4_MIN_HEADLEN;
    Option = OptLen != 0 ? Raw + IP4_MIN_HEADLEN : nullptr;
    // The descriptor now starts at the payload, because the header and options travel separately
    // to Ip4OutputDatagram.
    First->FragmentBuffer = Raw + HeadLen;
    First->FragmentLength -= HeadLen;
    if (TxData->TotalDataLength > IpSb->MaxPacketSize) {
      return EFI_BAD_BUFFER_SIZE;
    }
  } else {
    Ip4SetHeaderAddress(Head.DestinationAddress, EFI_NTOHL(TxData->DestinationAddress));
    BOOLEAN DontFragment;
    if (TxData->OverrideData != nullptr) {
      EFI_IP4_OVERRIDE_DATA *Override = TxData->OverrideData;
      Ip4SetHeaderAddress(Head.SourceAddress, EFI_NTOHL(Override->SourceAddress));
      Gateway = EFI_NTOHL(Override->GatewayAddress);
      Head.Protocol = Override->Protocol;
      Head.TypeOfService = Override->TypeOfService;
      Head.TimeToLive = Override->TimeToLive;
      DontFragment = Override->DoNotFragment;
    } else {
      Ip4SetHeaderAddress(Head.SourceAddress, Interface->StationAddress);
      Head.Protocol = Instance->ConfigData.DefaultProtocol;
      Head.TypeOfService = Instance->ConfigData.TypeOfService;
      Head.TimeToLive = Instance->ConfigData.TimeToLive;
      DontFragment = Instance->ConfigData.DoNotFragment;
    }
    Head.Fragmentation = DontFragment ? IP4_HEAD_DF_MASK : 0;
    Option = static_cast<UINT8 *>(TxData->OptionsBuffer);
    OptLen = TxData->OptionsLength;
    // With fragmentation forbidden an oversized datagram could not be split later, so it is
    // refused up front. Options count at their padded length.
    if (DontFragment && ((OptLen + 3) & ~3u) + TxData->TotalDataLength > IpSb->MaxPacketSize) {
      return EFI_BAD_BUFFER_SIZE;
    }
  }

  auto *Wrap = static_cast<IP4_TX_WRAP *>(AllocateZeroPool(sizeof(IP4_TX_WRAP)));
  if (Wrap == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Wrap->Instance = Instance;
  Wrap->Token = Token;
  Wrap->Sent = FALSE;
  // Microseconds are rounded up to whole seconds for Ip4TxLifeTick: 1 gives 1, 2500000 gives 3,
  // and 0 stays 0, which means no timeout.
  Wrap->Life = static_cast<INTN>(static_cast<UINT32>(Instance->ConfigData.TransmitTimeout + 999999u) / 1000000u);

  // A raw first fragment that held only the header adds nothing to the datagram.
  EFI_IP4_FRAGMENT_DATA *Fragments = TxData->FragmentTable;
  UINT32 FragmentCount = TxData->FragmentCount;
  // A lone descriptor is kept even at length zero, so the fragment count passed on never reaches
  // 0.
  if (First->FragmentLength == 0 && FragmentCount > 1) {
    Fragments++;
    FragmentCount--;
  }
  // From here Ip4TxWrapFree is the buffer's release callback, and freeing Wrap directly would free
  // it twice. Only when this call fails does no packet own the wrap.
  Wrap->Packet = NetBufferFromFragments(reinterpret_cast<NET_EXTERNAL_FRAGMENT *>(Fragments), FragmentCount,
                                        IP4_MAX_HEADLEN, 0, Ip4TxWrapFree, Wrap);
  if (Wrap->Packet == nullptr) {
    FreePool(Wrap);
    return EFI_OUT_OF_RESOURCES;
  }
  Token->Status = EFI_NOT_READY;

  // The token must be in the map before output begins, because the datagram may complete inside
  // that call and its release looks the token up.
  Status = NetItemMapAppend(&Instance->TxTokens, Token, Wrap);
  if (EFI_ERROR(Status)) {
    NetBufferRelease(Wrap->Packet);
    return EFI_OUT_OF_RESOURCES;
  }

  // Set before the call for the same reason: a completion inside Ip4OutputDatagram has to signal
  // the event.
  Wrap->Sent = TRUE;
  Status = Ip4OutputDatagram(IpSb, Instance, Wrap->Packet, &Head, Option, OptLen, Gateway, Ip4TxPacketDone, Wrap);
  if (EFI_ERROR(Status)) {
    // On an error the packet is still owned here. Clearing Sent first makes the release take the
    // token off the map without signalling it.
    Wrap->Sent = FALSE;
    NetBufferRelease(Wrap->Packet);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Receive(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  Ip4CallbackTpl Tpl;

  // Only the state is checked, not the mapping, so tokens can be queued while the default address
  // is still awaited.
  if (Instance->State != Ip4InstanceConfigured) {
    return EFI_NOT_STARTED;
  }
  if (EFI_ERROR(NetItemMapForEach(&Instance->RxTokens, Ip4TokenAlreadyQueued, Token))) {
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status = NetItemMapAppend(&Instance->RxTokens, Token, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A datagram may already be waiting in Received, so delivery is tried immediately, and the DPC
  // queue then runs completions before the call returns.
  Status = Ip4InstanceDeliver(Instance);
  NetDispatchDpc();
  return Status;
}

EFI_STATUS EFIAPI Ip4CancelTxEntry(IN NET_ITEM_MAP *Map, IN NET_ITEM *Item, IN VOID *Context OPTIONAL) {
  (void)Map;
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  if (Token != nullptr && Item->Key != Token) {
    return EFI_SUCCESS;
  }
  IP4_TX_WRAP *Wrap = Ip4WrapOfItem(Item);
  // The cancel may free both the wrap and the item, so the return below looks at the caller's
  // Token alone.
  Ip4LinkCancelPacketFrames(Wrap->Instance->Interface, Wrap->Packet, EFI_ABORTED);
  // The error status stops the iteration once the wanted token is found and tells
  // Ip4InstanceCancel so. With a null Token, success lets each entry be visited.
  return Token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4CancelRxEntry(IN NET_ITEM_MAP *Map, IN NET_ITEM *Item, IN VOID *Context OPTIONAL) {
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  if (Token != nullptr && Item->Key != Token) {
    return EFI_SUCCESS;
  }
  // Taken off the map before the signal, so the caller may queue the token again at once. RxData
  // is cleared so that no stale datagram pointer is read.
  auto *Pending = static_cast<EFI_IP4_COMPLETION_TOKEN *>(NetItemMapRemove(Map, Item, nullptr));
  Pending->Status = EFI_ABORTED;
  Pending->Packet.RxData = nullptr;
  gBS->SignalEvent(Pending->Event);
  return Token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

// Cancels one token, searched among the transmits and then the receives, or all of them when Token
// is null. EFI_ABORTED from the iteration means found and becomes success.
EFI_STATUS Ip4InstanceCancel(IN IP4_CHILD_INSTANCE *IpInstance, IN EFI_IP4_COMPLETION_TOKEN *Token OPTIONAL) {
  ASSERT(IpInstance != nullptr);
  EFI_STATUS Status;
  if (Token == nullptr) {
    // Cancelling everything goes through the holding walk, because one completion may remove other
    // entries. A single token can use the plain iteration, which ends at the match.
    Ip4TxTokensWalk(IpInstance, Ip4CancelTxEntry, nullptr);
  } else {
    Status = NetItemMapForEach(&IpInstance->TxTokens, Ip4CancelTxEntry, Token);
    if (EFI_ERROR(Status)) {
      if (Status != EFI_ABORTED) {
        return Status;
      }
      // Found. MNP and ARP complete what they are asked to cancel before returning, and a frame waiting for ARP
      // completes at once; the DPC queue is left alone, so no one else's completion runs inside this Cancel.
      return EFI_SUCCESS;
    }
  }

  Status = NetItemMapForEach(&IpInstance->RxTokens, Ip4CancelRxEntry, Token);
  NetDispatchDpc();
  if (EFI_ERROR(Status)) {
    return (Token != nullptr && Status == EFI_ABORTED) ? EFI_SUCCESS : Status;
  }
  if (Token != nullptr) {
    return EFI_NOT_FOUND;
  }
  // Cancelling everything succeeds only if both maps ended up empty. Ip4InstanceClean depends on
  // this before it releases the interface.
  return (NetItemMapIsEmpty(&IpInstance->TxTokens) && NetItemMapIsEmpty(&IpInstance->RxTokens)) ? EFI_SUCCESS
                                                                                              : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI Ip4Cancel(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token OPTIONAL) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  Ip4CallbackTpl Tpl;
  const EFI_STATUS Ready = Ip4InstanceReady(Instance);
  if (EFI_ERROR(Ready)) {
    return Ready;
  }
  return Ip4InstanceCancel(Instance, Token);
}

EFI_STATUS EFIAPI Ip4Poll(IN EFI_IP4_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  // A child that still waits for its default address may poll, since the mapping is not checked
  // here.
  if (Instance->State == Ip4InstanceUnconfigured) {
    return EFI_NOT_STARTED;
  }
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Instance->Service->ManagedNetwork;
  return Mnp->Poll(Mnp);
}

//
// Groups and routes.
//

EFI_STATUS Ip4InstanceJoinLeave(IN OUT IP4_CHILD_INSTANCE *IpInstance, IN BOOLEAN JoinFlag,
                                IN EFI_IPv4_ADDRESS *GroupAddress OPTIONAL) {
  ASSERT(IpInstance != nullptr);
  if (JoinFlag) {
    ASSERT(GroupAddress != nullptr);
    // Kept in network order, as the group array is; the IGMP calls below take host order, hence
    // the conversions.
    const IP4_ADDR Group = EFI_IP4(*GroupAddress);
    for (UINT32 Index = 0; Index < IpInstance->GroupCount; Index++) {
      if (IpInstance->Groups[Index] == Group) {
        return EFI_ALREADY_STARTED;
      }
    }
    // The longer array is allocated before the join, so nothing can fail once the group is joined.
    // If the join fails, the old array is still in place.
    IP4_ADDR *Groups = Ip4GroupListAppend(IpInstance->Groups, IpInstance->GroupCount, Group);
    if (Groups == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (EFI_ERROR(Ip4IgmpJoin(IpInstance, NTOHL(Group)))) {
      FreePool(Groups);
      return EFI_DEVICE_ERROR;
    }
    if (IpInstance->Groups != nullptr) {
      FreePool(IpInstance->Groups);
    }
    IpInstance->Groups = Groups;
    IpInstance->GroupCount++;
    return EFI_SUCCESS;
  }

  const IP4_ADDR Wanted = GroupAddress != nullptr ? EFI_IP4(*GroupAddress) : 0;
  // Walks from the end, because a removal moves later entries down: with three groups, indices 2,
  // 1 and 0 are visited and none is skipped.
  for (UINT32 Index = IpInstance->GroupCount; Index > 0; Index--) {
    const IP4_ADDR Group = IpInstance->Groups[Index - 1];
    if (GroupAddress != nullptr && Group != Wanted) {
      continue;
    }
    // A failure stops here with this group still listed and those already left removed.
    if (EFI_ERROR(Ip4IgmpLeave(IpInstance, NTOHL(Group)))) {
      return EFI_DEVICE_ERROR;
    }
    IpInstance->GroupCount = Ip4GroupListRemove(IpInstance->Groups, IpInstance->GroupCount, Group);
    if (IpInstance->GroupCount == 0) {
      FreePool(IpInstance->Groups);
      IpInstance->Groups = nullptr;
    }
    if (GroupAddress != nullptr) {
      return EFI_SUCCESS;
    }
  }
  // Leaving all groups succeeds even when there are none, which lets Ip4InstanceClean run on a
  // child without groups.
  return GroupAddress != nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Groups(IN EFI_IP4_PROTOCOL *This, IN BOOLEAN JoinFlag,
                            IN EFI_IPv4_ADDRESS *GroupAddress OPTIONAL) {
  // Joining needs an address; leaving without one means leaving all groups.
  if (This == nullptr || (JoinFlag && GroupAddress == nullptr) ||
      (GroupAddress != nullptr && !Ip4IsMulticast(EFI_NTOHL(*GroupAddress)))) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  Ip4CallbackTpl Tpl;
  const EFI_STATUS Ready = Ip4InstanceReady(Instance);
  if (EFI_ERROR(Ready)) {
    return Ready;
  }
  return Ip4InstanceJoinLeave(Instance, JoinFlag, GroupAddress);
}

EFI_STATUS EFIAPI Ip4Routes(IN EFI_IP4_PROTOCOL *This, IN BOOLEAN DeleteRoute, IN EFI_IPv4_ADDRESS *SubnetAddress,
                            IN EFI_IPv4_ADDRESS *SubnetMask, IN EFI_IPv4_ADDRESS *GatewayAddress) {
  if (This == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr || GatewayAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_CHILD_INSTANCE *Instance = Ip4InstanceFromProtocol(This);
  Ip4CallbackTpl Tpl;
  const EFI_STATUS Ready = Ip4InstanceReady(Instance);
  if (EFI_ERROR(Ready)) {
    return Ready;
  }
  const IP4_ADDR Dest = EFI_NTOHL(*SubnetAddress);
  const IP4_ADDR Mask = EFI_NTOHL(*SubnetMask);
  const IP4_ADDR Gateway = EFI_NTOHL(*GatewayAddress);
  if (NetPrefixLength(Mask) == IP4_MASK_NUM) {
    return EFI_INVALID_PARAMETER;
  }
  // A zero gateway stands for a direct route. Any other must be on the interface's subnet, and the
  // same check applies to deletions.
  if (Gateway != 0 && !Ip4IsGatewayOnInterface(Gateway, Instance->Interface)) {
    return EFI_INVALID_PARAMETER;
  }
  return DeleteRoute ? Ip4RouteDelete(Instance->RouteTable, Dest, Mask, Gateway)
                     : Ip4RouteAdd(Instance->RouteTable, Dest, Mask, Gateway);
}
