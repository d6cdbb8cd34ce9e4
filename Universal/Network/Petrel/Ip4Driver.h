// The driver and its services: entry and unload, the driver binding that attaches the stack to a controller
// with both the MNP and the ARP service bindings, the per-controller IP4_SERVICE_CONTEXT and its lifecycle, the
// one-second tick, the restart of automatic configuration when the medium returns, and the service binding
// that creates and destroys children.
#pragma once
#include "Ip4Config2Impl.h"
#include "Ip4If.h"
#include "Ip4Igmp.h"
#include "Ip4Input.h"
#include "Ip4Route.h"

#include <Library/NetLib.h>
#include <Uefi.h>
#include <Uefi/Protocol/ComponentName.h>
#include <Uefi/Protocol/ComponentName2.h>
#include <Uefi/Protocol/DriverBinding.h>
#include <Uefi/Protocol/Ip4.h>
#include <Uefi/Protocol/Ip4Config2.h>
#include <Uefi/Protocol/ManagedNetwork.h>
#include <Uefi/Protocol/SimpleNetwork.h>

inline constexpr UINT32 IP4_SERVICE_SIGNATURE = SIGNATURE_32('I', 'P', '4', 'S');
static_assert(IP4_SERVICE_SIGNATURE == 0x53345049);

inline constexpr UINT32 IP4_DRIVER_VERSION = 0x0A;
inline constexpr UINT64 IP4_TICK_PERIOD = 10000000; // one second in 100 ns units

// Service states, in the order a service goes through them.
enum : INTN {
  Ip4ServiceUnstarted = 0,
  Ip4ServiceStarted = 1,    // DHCP begun
  Ip4ServiceConfigured = 2, // an address applied to the default interface
  Ip4ServiceDestroying = 3,
};

// One per controller; allocated zero-filled, freed by the final Stop or a failed Start.
struct _IP4_SERVICE_CONTEXT {
  UINT32 Signature;
  EFI_IP4_SERVICE_BINDING_PROTOCOL ServiceBinding;
  INTN State;
  UINTN ChildCount;
  LIST_ENTRY Children;   // IP4_CHILD_INSTANCE, in creation order
  LIST_ENTRY Interfaces; // IP4_LINK_INTERFACE: the default one at the head
  IP4_LINK_INTERFACE *DefaultInterface;
  IP4_ROUTING_TABLE *DefaultRouteTable;
  IP4_REASSEMBLY_TABLE ReassemblyTable;
  IGMP_SERVICE_DATA IgmpState;
  EFI_HANDLE ImageHandle; // the driver binding handle: the agent of every open
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE MnpChild;
  EFI_MANAGED_NETWORK_PROTOCOL *ManagedNetwork;
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig;
  EFI_SIMPLE_NETWORK_MODE SnpMode; // read once at creation
  EFI_EVENT TickTimer;
  EFI_EVENT ReconfigEvent; // created on demand, signalled when the medium returns
  BOOLEAN Reconfiguring;   // the next default-address change rebuilds the default interface first
  BOOLEAN MediaPresent;
  IP4_CONFIG2_CONTEXT Config2;
  CHAR16 *MacString;
  UINT32 MaxPacketSize; // largest payload in one frame, IPsec room taken off while it is active
  UINT32 BaseMaxPacketSize;
};
UEFI_OFFSET(IP4_SERVICE_CONTEXT, ServiceBinding, 8);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, State, 24);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, ChildCount, 32);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, Children, 40);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, Interfaces, 56);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, DefaultInterface, 72);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, DefaultRouteTable, 80);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, ReassemblyTable, 88);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, IgmpState, 632);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, ImageHandle, 656);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, ControllerHandle, 664);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, MnpChild, 672);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, ManagedNetwork, 680);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, MnpConfig, 688);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, SnpMode, 708);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, TickTimer, 1368);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, ReconfigEvent, 1376);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, Reconfiguring, 1384);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, MediaPresent, 1385);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, Config2, 1392);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, MacString, 2184);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, MaxPacketSize, 2192);
UEFI_OFFSET(IP4_SERVICE_CONTEXT, BaseMaxPacketSize, 2196);
UEFI_LAYOUT(IP4_SERVICE_CONTEXT, 2200);

inline IP4_SERVICE_CONTEXT *Ip4ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding) {
  return CR(ServiceBinding, IP4_SERVICE_CONTEXT, ServiceBinding, IP4_SERVICE_SIGNATURE);
}
inline IP4_SERVICE_CONTEXT *Ip4ServiceFromConfig2(IP4_CONFIG2_CONTEXT *Config2) {
  return CR(Config2, IP4_SERVICE_CONTEXT, Config2, IP4_SERVICE_SIGNATURE);
}

// Context of Ip4DestroyListedChild: the children Stop was asked to destroy.
typedef struct {
  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding;
  UINTN NumberOfChildren;
  EFI_HANDLE *ChildHandleBuffer;
} IP4_DESTROY_CHILD_CONTEXT;

// Module-wide state, shared by every service.
extern EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding;
extern BOOLEAN Ip4IpSecAvailable;
extern UINT16 Ip4Identification; // the next datagram identification, seeded by every successful Start

EFI_STATUS EFIAPI Ip4DriverEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI Ip4DriverUnload(IN EFI_HANDLE ImageHandle);
VOID EFIAPI Ip4IpSecArrived(IN EFI_EVENT Event, IN VOID *Context);

EFI_STATUS EFIAPI Ip4DriverBindingSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                            IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
EFI_STATUS EFIAPI Ip4DriverBindingStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                        IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
EFI_STATUS EFIAPI Ip4DriverBindingStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                       IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL);

// On failure nothing is left allocated and *Service is NULL.
EFI_STATUS Ip4ServiceCreate(IN EFI_HANDLE Controller, IN EFI_HANDLE ImageHandle, OUT IP4_SERVICE_CONTEXT **Service);
// Everything but the record itself; safe on a partly built record.
EFI_STATUS Ip4ServiceTeardown(IN IP4_SERVICE_CONTEXT *IpSb);
// Force FALSE recomputes the promiscuous setting from the instances and skips MNP when nothing changed.
EFI_STATUS Ip4ServiceConfigureLink(IN IP4_SERVICE_CONTEXT *IpSb, IN BOOLEAN Force);
VOID EFIAPI Ip4ServiceTick(IN EFI_EVENT Event, IN VOID *Context);
// The notify of ReconfigEvent only queues the restart; the restart runs at TPL_CALLBACK.
VOID EFIAPI Ip4ServiceReconfigureNotify(IN EFI_EVENT Event, IN VOID *Context);
EFI_STATUS Ip4ServiceReconfigure(IN IP4_SERVICE_CONTEXT *IpSb);
EFI_STATUS EFIAPI Ip4DestroyListedChild(IN LIST_ENTRY *Entry, IN VOID *Context OPTIONAL);

// The service binding.
EFI_STATUS EFIAPI Ip4ServiceBindingCreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI Ip4ServiceBindingDestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle);

// Component names. The functions are always built; whether the entry installs each protocol next to the driver
// binding is a build switch, off in this configuration.
#ifndef PETREL_COMPONENT_NAME
#define PETREL_COMPONENT_NAME 0
#endif
#ifndef PETREL_COMPONENT_NAME2
#define PETREL_COMPONENT_NAME2 0
#endif
inline constexpr BOOLEAN Ip4InstallComponentName = PETREL_COMPONENT_NAME != 0;
inline constexpr BOOLEAN Ip4InstallComponentName2 = PETREL_COMPONENT_NAME2 != 0;
extern EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName;   // SupportedLanguages "eng"
extern EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2; // SupportedLanguages "en"
EFI_STATUS EFIAPI Ip4ComponentNameGetDriverName(IN EFI_COMPONENT_NAME2_PROTOCOL *This, IN CHAR8 *Language,
                                                OUT CHAR16 **DriverName);
EFI_STATUS EFIAPI Ip4ComponentNameGetControllerName(IN EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                    IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE ChildHandle OPTIONAL,
                                                    IN CHAR8 *Language, OUT CHAR16 **ControllerName);
// Rebuilds the module-wide controller-name table from the child's mode data.
EFI_STATUS Ip4RefreshControllerName(IN EFI_IP4_PROTOCOL *Ip4);
// Releases the controller-name table; the final Stop of any service calls it.
VOID Ip4FreeControllerNames(VOID);
