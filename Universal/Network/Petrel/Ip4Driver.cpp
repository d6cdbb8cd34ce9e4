// The driver: entry and unload, the driver binding over controllers that offer both the MNP and the ARP service
// bindings, the per-controller service with its fixed build and teardown orders, the one-second tick, the restart
// of automatic configuration when the medium returns, and the service binding that makes and removes children.
#include "Ip4Driver.h"

#include "Ip4Config2Impl.h"
#include "Ip4Impl.h"
#include "Ip4Input.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/Arp.h>
#include <Uefi/Protocol/Dhcp4.h>
#include <Uefi/Protocol/IpSec2.h>
#include <Uefi/Protocol/LoadedImage.h>

// Connects the IPv4 driver to network controllers and manages one service context per controller.
// Start builds the context through Ip4ServiceCreate, publishes the service binding and Config2
// protocols that live inside it, arms the first receive and starts the periodic tick. From then on
// the tick ages the input and IGMP state, re-arms a lost receive and, when the medium comes back,
// signals the event that leads through a DPC to a new DHCP start. Child creation and removal run
// at the caller's request, raising to TPL_CALLBACK around changes to the shared child list. Stop
// works out from the handle it is given which lower layer or which children are going away, and
// frees the context once no children remain.
EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding = {
    Ip4DriverBindingSupported, Ip4DriverBindingStart, Ip4DriverBindingStop, IP4_DRIVER_VERSION, nullptr, nullptr};

BOOLEAN Ip4IpSecAvailable = FALSE;
UINT16 Ip4Identification = 0;

namespace {

// The registration of the IPsec watch; the event closes itself on its first run.
VOID *mIpSec2Registration = nullptr;

// The driver binding handle of this image's binding, the agent of every open.
EFI_HANDLE AgentOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return This->DriverBindingHandle; }

// The deferred half of ReconfigEvent: a DPC procedure has no result to give.
VOID EFIAPI Ip4ServiceReconfigureDpc(IN VOID *Context) {
  static_cast<VOID>(Ip4ServiceReconfigure(static_cast<IP4_SERVICE_CONTEXT *>(Context)));
}

// IGMP keeps the all-systems group (and any group a child left behind) as pool records; the MNP child that held
// their memberships is gone by the time these are freed.
VOID Ip4FreeIgmpGroups(IN IP4_SERVICE_CONTEXT *IpSb) {
  LIST_ENTRY *GroupList = &IpSb->IgmpState.GroupList;
  // A null forward link means the list head was never initialized, as in a context that is still
  // zero-filled; walking it would dereference null.
  if (GroupList->ForwardLink == nullptr) {
    return;
  }
  while (!IsListEmpty(GroupList)) {
    // The entry is unlinked before its record is freed, so the loop condition never reads a link
    // in freed memory.
    LIST_ENTRY *Entry = NetListTakeFirst(GroupList);
    FreePool(NET_LIST_USER_STRUCT(Entry, IP4_IGMP_GROUP, ListLink));
  }
}

// Gives up a service whose start did not complete. The service binding and Config2 protocol
// structures are embedded in IpSb, so the caller must have uninstalled them first; otherwise the
// handle database would point into freed pool.
VOID Ip4ServiceRelease(IN IP4_SERVICE_CONTEXT *IpSb) {
  static_cast<VOID>(Ip4ServiceTeardown(IpSb));
  FreePool(IpSb);
}

// A service whose default interface could not be rebuilt (by the stored configuration's replay, for one) works
// on without it: there is nothing to receive on until a policy switch makes a new one.
VOID Ip4ArmDefaultReceive(IN IP4_SERVICE_CONTEXT *IpSb, OUT EFI_STATUS *Status) {
  // No interface counts as success, so Start goes on and the tick simply finds nothing to do.
  if (IpSb->DefaultInterface == nullptr) {
    *Status = EFI_SUCCESS;
    return;
  }
  // EFI_ALREADY_STARTED means a receive is still outstanding, which is the wanted state. Mapping
  // it to success is what lets the tick call this every time without first asking whether the
  // receive was lost.
  EFI_STATUS Result = Ip4LinkStartReceive(IpSb->DefaultInterface, nullptr, Ip4InputFrame, IpSb);
  *Status = Result == EFI_ALREADY_STARTED ? EFI_SUCCESS : Result;
}

} // namespace

//
// Entry and unload.
//
VOID EFIAPI Ip4IpSecArrived(IN EFI_EVENT Event, IN VOID *Context) {
  static_cast<VOID>(Context);
  gBS->CloseEvent(Event);
  Ip4IpSecAvailable = TRUE;
}

EFI_STATUS EFIAPI Ip4DriverEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  static_cast<VOID>(SystemTable);
  // The tables, the DPC protocol and the HII protocols were taken by the image's library constructors.
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  // The loaded image protocol is needed only to hook in the unload entry; without it the driver
  // could not be unloaded, so the failure ends the entry before anything is installed.
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  LoadedImage->Unload = Ip4DriverUnload;

  // Signalled once at once, so an IPsec protocol installed before this driver is not missed.
  EFI_EVENT IpSecEvent = nullptr;
  if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ip4IpSecArrived, nullptr, &IpSecEvent))) {
    // Neither a failed event nor a failed registration fails the entry. When only the registration
    // fails, the event is closed here because its callback, which would otherwise close it, will
    // not run.
    if (EFI_ERROR(gBS->RegisterProtocolNotify(&gEfiIpSec2ProtocolGuid, IpSecEvent, &mIpSec2Registration))) {
      gBS->CloseEvent(IpSecEvent);
    } else {
      gBS->SignalEvent(IpSecEvent);
    }
  }

  // Both handles must be set before the binding is installed: the binding handle is the agent of
  // the opens made in Start, Stop and the child functions, and ImageHandle is what Ip4DriverUnload
  // compares to find this image's binding.
  gIp4DriverBinding.ImageHandle = ImageHandle;
  gIp4DriverBinding.DriverBindingHandle = ImageHandle;
  // Passing an existing handle puts the protocols on the image handle itself; a null handle would
  // make a new one that no longer matches DriverBindingHandle.
  EFI_HANDLE Handle = ImageHandle;
  // The choice is made at compile time, and each branch installs its whole set in one call, so a
  // failure leaves none of the protocols behind.
  if constexpr (Ip4InstallComponentName && Ip4InstallComponentName2) {
    return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &gIp4DriverBinding,
                                                  &gEfiComponentNameProtocolGuid, &gIp4ComponentName,
                                                  &gEfiComponentName2ProtocolGuid, &gIp4ComponentName2, nullptr);
  } else if constexpr (Ip4InstallComponentName) {
    return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &gIp4DriverBinding,
                                                  &gEfiComponentNameProtocolGuid, &gIp4ComponentName, nullptr);
  } else if constexpr (Ip4InstallComponentName2) {
    return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &gIp4DriverBinding,
                                                  &gEfiComponentName2ProtocolGuid, &gIp4ComponentName2, nullptr);
  } else {
    return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &gIp4DriverBinding,
                                                  nullptr);
  }
}

EFI_STATUS EFIAPI Ip4DriverUnload(IN EFI_HANDLE ImageHandle) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // This is a snapshot of all handles, used both to find the bindings of this image and as the
  // list of controllers to disconnect.
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    // Handles without a driver binding and bindings of other images are passed over; GET_PROTOCOL
    // opens need no matching close.
    if (EFI_ERROR(gBS->OpenProtocol(Handles[Index], &gEfiDriverBindingProtocolGuid,
                                    reinterpret_cast<VOID **>(&Binding), ImageHandle, nullptr,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
        Binding->ImageHandle != ImageHandle) {
      continue;
    }
    for (UINTN Controller = 0; Controller < Count; Controller++) {
      // The driver does not keep a list of its controllers, so the disconnect is tried on each
      // handle of the snapshot. With no child named, it covers the whole controller and reaches
      // Ip4DriverBindingStop where this driver is in use.
      gBS->DisconnectController(Handles[Controller], Binding->DriverBindingHandle, nullptr);
    }
    // The handle is copied out because the name protocols are looked up on it after the binding
    // itself has been removed.
    EFI_HANDLE BindingHandle = Binding->DriverBindingHandle;
    gBS->UninstallProtocolInterface(BindingHandle, &gEfiDriverBindingProtocolGuid, Binding);
    VOID *Name = nullptr;
    // Either name protocol may have been left out at build time, so each is looked up and removed
    // only if it is present.
    if (!EFI_ERROR(gBS->HandleProtocol(BindingHandle, &gEfiComponentNameProtocolGuid, &Name))) {
      gBS->UninstallProtocolInterface(BindingHandle, &gEfiComponentNameProtocolGuid, Name);
    }
    if (!EFI_ERROR(gBS->HandleProtocol(BindingHandle, &gEfiComponentName2ProtocolGuid, &Name))) {
      gBS->UninstallProtocolInterface(BindingHandle, &gEfiComponentName2ProtocolGuid, Name);
    }
  }
  // LocateHandleBuffer allocates the buffer from boot services pool and leaves the caller to free
  // it.
  gBS->FreePool(Handles);
  return EFI_SUCCESS;
}

//
// Driver binding.
//
EFI_STATUS EFIAPI Ip4DriverBindingSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                            IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  static_cast<VOID>(RemainingDevicePath);
  // TEST_PROTOCOL only asks whether the protocol is there: it returns no interface and leaves no
  // open to close, so this check can be repeated without side effects.
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                                        AgentOf(This), ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The result of the second test is the answer as it stands, so a controller with MNP but no ARP
  // service binding is refused.
  return gBS->OpenProtocol(ControllerHandle, &gEfiArpServiceBindingProtocolGuid, nullptr, AgentOf(This),
                           ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI Ip4DriverBindingStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                        IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  static_cast<VOID>(RemainingDevicePath);
  // The service binding that Start itself installs serves as the mark of a running controller,
  // which keeps a second context from being built on the same handle.
  if (!EFI_ERROR(gBS->OpenProtocol(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid, nullptr, AgentOf(This),
                                   ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }

  IP4_SERVICE_CONTEXT *IpSb = nullptr;
  EFI_STATUS Status = Ip4ServiceCreate(ControllerHandle, AgentOf(This), &IpSb);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EFI_HANDLE Controller = ControllerHandle;
  // Both protocols point into IpSb and go on in one call, which either installs both or neither.
  // The failure path therefore has only the context to release.
  Status = gBS->InstallMultipleProtocolInterfaces(&Controller, &gEfiIp4ServiceBindingProtocolGuid,
                                                  &IpSb->ServiceBinding, &gEfiIp4Config2ProtocolGuid,
                                                  &IpSb->Config2.ConfigProtocol, nullptr);
  if (EFI_ERROR(Status)) {
    Ip4ServiceRelease(IpSb);
    return Status;
  }

  // Receiving and ticking begin only once the protocols are published. If either fails, the
  // protocols come off first and the context is released after, since they are part of it.
  Ip4ArmDefaultReceive(IpSb, &Status);
  if (!EFI_ERROR(Status)) {
    Status = gBS->SetTimer(IpSb->TickTimer, TimerPeriodic, IP4_TICK_PERIOD);
  }
  if (EFI_ERROR(Status)) {
    gBS->UninstallMultipleProtocolInterfaces(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
                                             &IpSb->ServiceBinding, &gEfiIp4Config2ProtocolGuid,
                                             &IpSb->Config2.ConfigProtocol, nullptr);
    Ip4ServiceRelease(IpSb);
    return Status;
  }

  // The classic ANSI C generator step, with the all-ones result kept out.
  UINT32 Random = NetRandomSeed() * 1103515245U + 12345U;
  if (Random == 0xFFFFFFFFU) {
    Random = 0;
  }
  // Only the low 16 bits are kept, as the IPv4 identification field is that wide. A seed of 1
  // gives 1103515245 + 12345 = 1103527590, or 0x41C67EA6, and so an identification of 0x7EA6. The
  // variable is shared by all controllers, so each successful start sets it anew.
  Ip4Identification = static_cast<UINT16>(Random);
  return EFI_SUCCESS;
}

// Visitor for the walk over the service's children in Stop. A child that is not in the caller's
// buffer is reported as success so that it is left alone; a listed one is destroyed through the
// service binding, so it takes the same path as a destroy asked for by a consumer.
EFI_STATUS EFIAPI Ip4DestroyListedChild(IN LIST_ENTRY *Entry, IN VOID *Context OPTIONAL) {
  IP4_CHILD_INSTANCE *IpInstance = NET_LIST_USER_STRUCT(Entry, IP4_CHILD_INSTANCE, ListLink);
  auto *Listed = static_cast<IP4_DESTROY_CHILD_CONTEXT *>(Context);
  ASSERT(Listed != nullptr);
  if (!NetHandleInBuffer(IpInstance->ChildHandle, Listed->NumberOfChildren, Listed->ChildHandleBuffer)) {
    return EFI_SUCCESS;
  }
  return Listed->ServiceBinding->DestroyChild(Listed->ServiceBinding, IpInstance->ChildHandle);
}

// Decides what is being stopped from the kind of handle passed in. A handle that leads to the NIC
// through MNP or ARP continues to the children, the default interface or the whole service; one
// that does so only through DHCP4 drops the DHCP child alone. The tests run in that order, so DHCP
// is considered only after the other two have failed.
EFI_STATUS EFIAPI Ip4DriverBindingStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                       IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  BOOLEAN IsDhcp4 = FALSE;
  EFI_HANDLE Nic = NetNicHandleOf(ControllerHandle, &gEfiManagedNetworkProtocolGuid);
  if (Nic == nullptr) {
    Nic = NetNicHandleOf(ControllerHandle, &gEfiArpProtocolGuid);
  }
  if (Nic == nullptr) {
    Nic = NetNicHandleOf(ControllerHandle, &gEfiDhcp4ProtocolGuid);
    IsDhcp4 = Nic != nullptr;
  }
  // The handle leads to no NIC through any of the three protocols, so there is no service to act
  // on.
  if (Nic == nullptr) {
    return EFI_SUCCESS;
  }

  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Nic, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&ServiceBinding),
                                  AgentOf(This), Nic, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_DEVICE_ERROR;
  }
  IP4_SERVICE_CONTEXT *IpSb = Ip4ServiceFromBinding(ServiceBinding);

  if (IsDhcp4) {
    // Losing DHCP does not end the service. The done event is closed whatever the drop returned
    // and its pointer cleared, so a later teardown does not close it twice.
    EFI_STATUS Status = Ip4Config2DropDhcp(&IpSb->Config2);
    if (IpSb->Config2.DhcpDoneEvent != nullptr) {
      gBS->CloseEvent(IpSb->Config2.DhcpDoneEvent);
      IpSb->Config2.DhcpDoneEvent = nullptr;
    }
    return Status;
  }

  if (NumberOfChildren != 0) {
    // The initializer follows the field order of the context: binding, count, buffer. The
    // structure lives on this stack frame, which is enough because the walk finishes before the
    // return.
    IP4_DESTROY_CHILD_CONTEXT Listed = {ServiceBinding, NumberOfChildren, ChildHandleBuffer};
    return NetListDestroyEntries(&IpSb->Children, Ip4DestroyListedChild, &Listed, nullptr);
  }

  // This test comes before the one for an empty child list because losing ARP must leave the
  // service running rather than tear it down.
  if (IpSb->DefaultInterface != nullptr && ControllerHandle == IpSb->DefaultInterface->ArpChild) {
    // ARP is taking the default interface's child away: start over on a fresh, unconfigured interface.
    Ip4LinkStopReceive(IpSb->DefaultInterface);
    Ip4LinkRelease(IpSb->DefaultInterface, nullptr);
    // The pointers are cleared before the replacements are made. If either allocation fails, the
    // service is left with no default interface, a state that Ip4ArmDefaultReceive accepts.
    IpSb->DefaultInterface = nullptr;
    if (IpSb->DefaultRouteTable != nullptr) {
      Ip4RouteTableRelease(IpSb->DefaultRouteTable);
      IpSb->DefaultRouteTable = nullptr;
    }
    IP4_LINK_INTERFACE *Interface = Ip4LinkCreate(IpSb->ManagedNetwork, IpSb->ControllerHandle, IpSb->ImageHandle);
    if (Interface == nullptr) {
      return EFI_SUCCESS;
    }
    IP4_ROUTING_TABLE *RouteTable = Ip4RouteTableCreate();
    if (RouteTable == nullptr) {
      Ip4LinkRelease(Interface, nullptr);
      return EFI_SUCCESS;
    }
    // The service takes the new interface and route table only when both exist, so it does not end
    // up with one and not the other.
    IpSb->DefaultInterface = Interface;
    InsertHeadList(&IpSb->Interfaces, &Interface->ListLink);
    IpSb->DefaultRouteTable = RouteTable;
    EFI_STATUS Ignored;
    // The result can be dropped because the tick tries to arm the receive again.
    Ip4ArmDefaultReceive(IpSb, &Ignored);
    // A replaced interface has no address, so the service goes back to unstarted, the state in
    // which Ip4Config2BeginDhcp is willing to start again.
    IpSb->State = Ip4ServiceUnstarted;
    return EFI_SUCCESS;
  }

  if (IsListEmpty(&IpSb->Children)) {
    const INTN State = IpSb->State;
    // The destroying state keeps the tick from arming a new receive on an interface that is being
    // released.
    IpSb->State = Ip4ServiceDestroying;
    EFI_STATUS Status = Ip4ServiceTeardown(IpSb);
    if (EFI_ERROR(Status)) {
      // Teardown can fail only at its first step, releasing the default interface, before it has
      // taken down anything else. The old state is put back so the service carries on and Stop can
      // be tried again.
      IpSb->State = State;
      return Status;
    }
    gBS->UninstallMultipleProtocolInterfaces(Nic, &gEfiIp4ServiceBindingProtocolGuid, ServiceBinding,
                                             &gEfiIp4Config2ProtocolGuid, &IpSb->Config2.ConfigProtocol, nullptr);
    Ip4FreeControllerNames();
    // The context goes last, since the uninstall above still passes addresses inside it.
    FreePool(IpSb);
  }
  return EFI_SUCCESS;
}

//
// The service.
//
EFI_STATUS Ip4ServiceCreate(IN EFI_HANDLE Controller, IN EFI_HANDLE ImageHandle, OUT IP4_SERVICE_CONTEXT **Service) {
  ASSERT(Service != nullptr);
  *Service = nullptr;
  // The pool must be zeroed: teardown tells built parts from missing ones by null pointers, and
  // Config2 by its Ready flag.
  auto *IpSb = static_cast<IP4_SERVICE_CONTEXT *>(AllocateZeroPool(sizeof(IP4_SERVICE_CONTEXT)));
  if (IpSb == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  IpSb->Signature = IP4_SERVICE_SIGNATURE;
  IpSb->ServiceBinding.CreateChild = Ip4ServiceBindingCreateChild;
  IpSb->ServiceBinding.DestroyChild = Ip4ServiceBindingDestroyChild;
  IpSb->State = Ip4ServiceUnstarted;
  InitializeListHead(&IpSb->Children);
  InitializeListHead(&IpSb->Interfaces);
  Ip4ReassemblyTableInit(&IpSb->ReassemblyTable);
  IpSb->IgmpState.V1RouterPresentTicks = 0;
  InitializeListHead(&IpSb->IgmpState.GroupList);
  IpSb->ImageHandle = ImageHandle;
  IpSb->ControllerHandle = Controller;
  IpSb->MnpConfig.ReceivedQueueTimeoutValue = 0;
  IpSb->MnpConfig.TransmitQueueTimeoutValue = 0;
  IpSb->MnpConfig.ProtocolTypeFilter = IP4_ETHER_PROTO;
  IpSb->MnpConfig.EnableUnicastReceive = TRUE;
  IpSb->MnpConfig.EnableMulticastReceive = TRUE;
  IpSb->MnpConfig.EnableBroadcastReceive = TRUE;
  IpSb->MnpConfig.EnablePromiscuousReceive = FALSE;
  IpSb->MnpConfig.FlushQueuesOnReset = TRUE;
  IpSb->MnpConfig.EnableReceiveTimestamps = FALSE;
  IpSb->MnpConfig.DisableBackgroundPolling = FALSE;
  IpSb->Reconfiguring = FALSE;
  // The medium is assumed present at first, so the first tick that finds a link does not take it
  // for a returning one and restart DHCP.
  IpSb->MediaPresent = TRUE;

  // This is the result for the route table failure just below, which has no status of its own.
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  IpSb->DefaultRouteTable = Ip4RouteTableCreate();
  if (IpSb->DefaultRouteTable == nullptr) {
    goto Failed;
  }
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ip4ServiceTick, IpSb, &IpSb->TickTimer);
  if (EFI_ERROR(Status)) {
    goto Failed;
  }
  Status = NetServiceChildCreate(Controller, ImageHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                 &IpSb->MnpChild);
  if (EFI_ERROR(Status)) {
    goto Failed;
  }
  Status = gBS->OpenProtocol(IpSb->MnpChild, &gEfiManagedNetworkProtocolGuid,
                             reinterpret_cast<VOID **>(&IpSb->ManagedNetwork), ImageHandle, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    // Teardown closes the MNP protocol whenever this pointer is set, so it must be null when the
    // open did not succeed.
    IpSb->ManagedNetwork = nullptr;
    goto Failed;
  }
  // Force sends the settings above as they are; MNP has not been configured yet and there are no
  // interfaces to examine.
  Status = Ip4ServiceConfigureLink(IpSb, TRUE);
  if (EFI_ERROR(Status)) {
    goto Failed;
  }
  Status = IpSb->ManagedNetwork->GetModeData(IpSb->ManagedNetwork, nullptr, &IpSb->SnpMode);
  if (EFI_ERROR(Status)) {
    goto Failed;
  }
  Status = Ip4IgmpStart(IpSb);
  if (EFI_ERROR(Status)) {
    goto Failed;
  }
  // This has to come before the Config2 setup, because the persisted configuration is stored under
  // the MAC string.
  Status = NetMacStringOf(Controller, &IpSb->MacString);
  if (EFI_ERROR(Status)) {
    goto Failed;
  }
  IpSb->DefaultInterface = Ip4LinkCreate(IpSb->ManagedNetwork, Controller, ImageHandle);
  if (IpSb->DefaultInterface == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Failed;
  }
  InsertHeadList(&IpSb->Interfaces, &IpSb->DefaultInterface->ListLink);

  ZeroMem(&IpSb->Config2, sizeof(IpSb->Config2));
  Status = Ip4Config2Setup(&IpSb->Config2);
  if (EFI_ERROR(Status)) {
    goto Failed;
  }

  // The limit is the payload left after a minimal IPv4 header. With a 20-byte header, a link
  // maximum of 1500 gives 1480, and 1476 on a VLAN.
  IpSb->MaxPacketSize = IpSb->SnpMode.MaxPacketSize - IP4_MIN_HEADLEN;
  if (NetVlanIdOf(Controller) != 0) {
    IpSb->MaxPacketSize -= 4; // the 802.1Q tag
  }
  IpSb->BaseMaxPacketSize = IpSb->MaxPacketSize;
  *Service = IpSb;
  return EFI_SUCCESS;

Failed:
  Ip4ServiceRelease(IpSb);
  return Status;
}

// Takes the service down in a fixed order and clears each pointer as it goes, which lets it run on
// a partly built context and skip what is already gone. The default interface comes first because
// its release is the one step whose failure is returned; at that point everything else is still in
// place. The context itself is left for the caller to free.
EFI_STATUS Ip4ServiceTeardown(IN IP4_SERVICE_CONTEXT *IpSb) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  if (IpSb->DefaultInterface != nullptr) {
    EFI_STATUS Status = Ip4LinkRelease(IpSb->DefaultInterface, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    IpSb->DefaultInterface = nullptr;
  }
  if (IpSb->DefaultRouteTable != nullptr) {
    Ip4RouteTableRelease(IpSb->DefaultRouteTable);
    IpSb->DefaultRouteTable = nullptr;
  }
  Ip4ReassemblyTableFlush(&IpSb->ReassemblyTable);

  if (IpSb->MnpChild != nullptr) {
    if (IpSb->ManagedNetwork != nullptr) {
      // The BY_DRIVER open from Ip4ServiceCreate is closed with the same agent and controller
      // before the child is destroyed; an open left behind would stand in the way of removing the
      // child's protocol.
      gBS->CloseProtocol(IpSb->MnpChild, &gEfiManagedNetworkProtocolGuid, IpSb->ImageHandle, IpSb->ControllerHandle);
      IpSb->ManagedNetwork = nullptr;
    }
    NetServiceChildDestroy(IpSb->ControllerHandle, IpSb->ImageHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                           IpSb->MnpChild);
    IpSb->MnpChild = nullptr;
  }
  Ip4FreeIgmpGroups(IpSb);

  if (IpSb->TickTimer != nullptr) {
    // The timer is cancelled before the event is closed so that no further tick is scheduled for
    // this context.
    gBS->SetTimer(IpSb->TickTimer, TimerCancel, 0);
    gBS->CloseEvent(IpSb->TickTimer);
    IpSb->TickTimer = nullptr;
  }
  if (IpSb->ReconfigEvent != nullptr) {
    gBS->CloseEvent(IpSb->ReconfigEvent);
    IpSb->ReconfigEvent = nullptr;
  }
  IpSb->Reconfiguring = FALSE;
  if (IpSb->MacString != nullptr) {
    FreePool(IpSb->MacString);
    IpSb->MacString = nullptr;
  }
  Ip4Config2Teardown(&IpSb->Config2);
  return EFI_SUCCESS;
}

// Sends MnpConfig to MNP. With Force it goes out unconditionally; without it, the promiscuous
// setting is first worked out from the children and MNP is reconfigured only if that setting
// changes. One child with AcceptPromiscuous is enough to turn it on, and it goes off when the last
// such child has gone.
EFI_STATUS Ip4ServiceConfigureLink(IN IP4_SERVICE_CONTEXT *IpSb, IN BOOLEAN Force) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  const BOOLEAN Previous = IpSb->MnpConfig.EnablePromiscuousReceive;
  BOOLEAN Changed = FALSE;
  if (!Force) {
    BOOLEAN Promiscuous = FALSE;
    LIST_ENTRY *Entry;
    NET_LIST_FOR_EACH(Entry, &IpSb->Interfaces) {
      IP4_LINK_INTERFACE *Interface = NET_LIST_USER_STRUCT(Entry, IP4_LINK_INTERFACE, ListLink);
      // The flag of each interface is recomputed even when the link setting turns out the same, so
      // it stays right when promiscuous reception moves from one interface to another.
      Interface->PromiscuousReceive = FALSE;
      LIST_ENTRY *Child;
      NET_LIST_FOR_EACH(Child, &Interface->IpInstances) {
        IP4_CHILD_INSTANCE *IpInstance = NET_LIST_USER_STRUCT(Child, IP4_CHILD_INSTANCE, AddressLink);
        if (IpInstance->ConfigData.AcceptPromiscuous) {
          Interface->PromiscuousReceive = TRUE;
          Promiscuous = TRUE;
        }
      }
    }
    if (Promiscuous == Previous) {
      return EFI_SUCCESS;
    }
    IpSb->MnpConfig.EnablePromiscuousReceive = Promiscuous;
    Changed = TRUE;
  }

  EFI_STATUS Status = IpSb->ManagedNetwork->Configure(IpSb->ManagedNetwork, &IpSb->MnpConfig);
  if (EFI_ERROR(Status) && Changed) {
    // The recorded setting must match what MNP really uses. If the new value stayed after a
    // failure, the next call would see no change and never retry.
    IpSb->MnpConfig.EnablePromiscuousReceive = Previous;
  }
  return Status;
}

VOID EFIAPI Ip4ServiceTick(IN EFI_EVENT Event, IN VOID *Context) {
  static_cast<VOID>(Event);
  auto *IpSb = static_cast<IP4_SERVICE_CONTEXT *>(Context);
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  const BOOLEAN OldMediaPresent = IpSb->MediaPresent;

  Ip4InputTick(IpSb);
  Ip4IgmpTick(IpSb);
  if (IpSb->State != Ip4ServiceDestroying) {
    Ip4Config2LeaseTick(&IpSb->Config2);
  }

  // A receive lost for want of memory (a frame that could not be wrapped, a re-arm that could not be allocated)
  // is armed again here, or the service would stay deaf for good.
  if (IpSb->State != Ip4ServiceDestroying) {
    EFI_STATUS Ignored;
    Ip4ArmDefaultReceive(IpSb, &Ignored);
  }

  EFI_SIMPLE_NETWORK_MODE SnpModeData;
  ZeroMem(&SnpModeData, sizeof(SnpModeData));
  EFI_STATUS Status = IpSb->ManagedNetwork->GetModeData(IpSb->ManagedNetwork, nullptr, &SnpModeData);
  if (!EFI_ERROR(Status) || Status == EFI_NOT_STARTED) {
    IpSb->MediaPresent = SnpModeData.MediaPresent;
    if (!OldMediaPresent && IpSb->MediaPresent && IpSb->ReconfigEvent != nullptr) {
      gBS->SignalEvent(IpSb->ReconfigEvent);
      NetDispatchDpc();
    }
  }
}

VOID EFIAPI Ip4ServiceReconfigureNotify(IN EFI_EVENT Event, IN VOID *Context) {
  static_cast<VOID>(Event);
  // The work is queued as a DPC instead of being done in the notification, so DHCP is started from
  // the DPC dispatcher and not from inside whatever signalled the event.
  NetQueueDpc(TPL_CALLBACK, Ip4ServiceReconfigureDpc, Context);
}

EFI_STATUS Ip4ServiceReconfigure(IN IP4_SERVICE_CONTEXT *IpSb) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  if (IpSb->State > Ip4ServiceUnstarted) {
    IpSb->State = Ip4ServiceUnstarted;
  }
  IpSb->Reconfiguring = TRUE;
  // A lease held across the outage may belong to another network now: ask again.
  if (Ip4Config2HoldsLease(&IpSb->Config2)) {
    Ip4Config2ReleaseDhcp(&IpSb->Config2);
  }
  return Ip4Config2BeginDhcp(&IpSb->Config2);
}

//
// The service binding.
//
EFI_STATUS EFIAPI Ip4ServiceBindingCreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This,
                                               IN OUT EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_SERVICE_CONTEXT *IpSb = Ip4ServiceFromBinding(This);
  // This pool is not zeroed, so Ip4InstanceInit has to run before anything else reads the
  // instance, including the failure path.
  auto *IpInstance = static_cast<IP4_CHILD_INSTANCE *>(AllocatePool(sizeof(IP4_CHILD_INSTANCE)));
  if (IpInstance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Ip4InstanceInit(IpSb, IpInstance);

  // With a null *ChildHandle the firmware creates a new handle and returns it there; otherwise the
  // protocol is added to the caller's handle. The final handle is recorded afterwards for that
  // reason.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiIp4ProtocolGuid,
                                                             &IpInstance->Ip4Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    goto Failed;
  }
  IpInstance->ChildHandle = *ChildHandle;

  VOID *Mnp;
  // This open records the new handle as a child of the MNP child. That relation is how the
  // firmware knows which child handles to pass to Stop when the lower layer goes away.
  Status = gBS->OpenProtocol(IpSb->MnpChild, &gEfiManagedNetworkProtocolGuid, &Mnp,
                             gIp4DriverBinding.DriverBindingHandle, IpInstance->ChildHandle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallMultipleProtocolInterfaces(IpInstance->ChildHandle, &gEfiIp4ProtocolGuid, &IpInstance->Ip4Protocol,
                                             nullptr);
    goto Failed;
  }

  {
    // The raised TPL keeps callbacks such as the tick from running between the insertion and the
    // count. The braces limit the scope of OldTpl, because C++ does not let the jumps to Failed
    // pass over an initialized variable.
    EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
    InsertTailList(&IpSb->Children, &IpInstance->ListLink);
    IpSb->ChildCount++;
    gBS->RestoreTPL(OldTpl);
  }
  return EFI_SUCCESS;

Failed:
  Ip4InstanceClean(IpInstance);
  FreePool(IpInstance);
  return Status;
}

// Removes one child, marking it as destroying for the duration because the uninstall can lead back
// here through an upper driver's Stop. The saved state is put back if the uninstall or the cleanup
// fails, so the child remains on the list and in the count.
EFI_STATUS EFIAPI Ip4ServiceBindingDestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_SERVICE_CONTEXT *IpSb = Ip4ServiceFromBinding(This);
  const EFI_HANDLE Agent = gIp4DriverBinding.DriverBindingHandle;

  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4), Agent,
                                  ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  IP4_CHILD_INSTANCE *IpInstance = Ip4InstanceFromProtocol(Ip4);
  // A valid IP4 child of another controller's service is refused, because removing it here would
  // lower the wrong ChildCount.
  if (IpInstance->Service != IpSb) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (IpInstance->State == Ip4InstanceDestroying) {
    // A destroy further up the stack is already taking this child away.
    gBS->RestoreTPL(OldTpl);
    return EFI_SUCCESS;
  }
  const INTN State = IpInstance->State;
  IpInstance->State = Ip4InstanceDestroying;

  gBS->CloseProtocol(IpSb->MnpChild, &gEfiManagedNetworkProtocolGuid, Agent, ChildHandle);
  // A child without an interface, or whose interface has no ARP protocol, has no ARP open to
  // close.
  if (IpInstance->Interface != nullptr && IpInstance->Interface->ArpProtocol != nullptr) {
    gBS->CloseProtocol(IpInstance->Interface->ArpChild, &gEfiArpProtocolGuid, Agent, ChildHandle);
  }

  // The upper driver's Stop may run inside the uninstall and still use this child.
  gBS->RestoreTPL(OldTpl);
  EFI_STATUS Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiIp4ProtocolGuid, Ip4);
  OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (EFI_ERROR(Status)) {
    IpInstance->State = State;
    gBS->RestoreTPL(OldTpl);
    return Status;
  }

  Status = Ip4InstanceClean(IpInstance);
  if (EFI_ERROR(Status)) {
    // The protocol was already removed above, so it is installed again to keep the surviving child
    // reachable by its consumer.
    gBS->InstallMultipleProtocolInterfaces(&ChildHandle, &gEfiIp4ProtocolGuid, Ip4, nullptr);
    IpInstance->State = State;
    gBS->RestoreTPL(OldTpl);
    return Status;
  }

  RemoveEntryList(&IpInstance->ListLink);
  IpSb->ChildCount--;
  // This runs after the child is off the list, but while its memory is still valid and callbacks
  // are held off. FreePool can then follow once the TPL is restored, since nothing finds the
  // instance through the list.
  Ip4InstanceHandOffDelivered(IpInstance);
  gBS->RestoreTPL(OldTpl);
  FreePool(IpInstance);
  return EFI_SUCCESS;
}
