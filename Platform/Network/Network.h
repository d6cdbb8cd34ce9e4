// The platform's network controllers and their drivers. A board describes each controller by a link (how frames
// reach a wire, a TAP device or an in-process segment) and calls NetworkControllerCreate; the SNP, MNP and ARP
// drivers then bind to it through the ordinary driver model, so that upper drivers see a standard UEFI network
// controller: SNP on the controller handle, the MNP and ARP service bindings beside it.
#pragma once
#include <Uefi.h>

// Backends implement this record; the firmware only ever calls through it. All calls are non-blocking.
typedef struct _NETWORK_LINK NETWORK_LINK;
struct _NETWORK_LINK {
  // Sends one complete Ethernet frame. Frames leave in call order.
  EFI_STATUS (*Transmit)(IN NETWORK_LINK *Link, IN CONST VOID *Frame, IN UINTN Length);
  // Takes the oldest frame that arrived: EFI_NOT_READY when there is none. *Length is the frame's own length; when
  // it exceeds Size the frame did not fit and was consumed all the same, cut to Size bytes.
  EFI_STATUS (*Receive)(IN NETWORK_LINK *Link, OUT VOID *Buffer, IN UINTN Size, OUT UINTN *Length);
  // Whether a frame is waiting.
  BOOLEAN (*Pending)(IN NETWORK_LINK *Link);
  // What the controller wants to hear. A backend may hear more (the controller filters again) but not less.
  VOID (*SetReceiveFilter)(IN NETWORK_LINK *Link, IN BOOLEAN Promiscuous, IN BOOLEAN AllMulticast, IN UINTN Count,
                           IN CONST EFI_MAC_ADDRESS *Addresses OPTIONAL);
  BOOLEAN (*MediaPresent)(IN NETWORK_LINK *Link);
  // Releases the backend; the record is not touched afterwards.
  VOID (*Close)(IN NETWORK_LINK *Link);
  // The controller's burnt-in station address.
  EFI_MAC_ADDRESS PermanentAddress;
  // Optional (NULL: the backend never drops): how many frames arrived at a full receive ring since the last call.
  // The backend keeps its ring bounded and drops the arriving frame, as a NIC does; SNP counts them.
  UINTN (*TakeDropped)(IN NETWORK_LINK *Link);
};

// The protocol a controller handle carries for the SNP driver: the NETWORK_LINK itself.
#define PLATFORM_NETWORK_LINK_PROTOCOL_GUID                                                                            \
  { 0x13b442ef, 0x63a7, 0x4b63, { 0xa2, 0x94, 0xe8, 0x03, 0xe0, 0x0c, 0x97, 0xec } }
inline EFI_GUID gPlatformNetworkLinkProtocolGuid = PLATFORM_NETWORK_LINK_PROTOCOL_GUID;

// The vendor node that starts a platform controller's device path (its data: the controller number, UINT32).
#define PLATFORM_NETWORK_DEVICE_PATH_GUID                                                                              \
  { 0x862f51bd, 0xcf14, 0x40e9, { 0x80, 0xf2, 0x4b, 0x70, 0xa3, 0x0a, 0x61, 0xc9 } }
inline EFI_GUID gPlatformNetworkDevicePathGuid = PLATFORM_NETWORK_DEVICE_PATH_GUID;

// Installs the SNP, MNP and ARP driver bindings (image: the firmware's own) once per core lifetime.
EFI_STATUS NetworkDriversInstall(VOID);
// Disconnects the drivers from every controller and removes their bindings.
EFI_STATUS NetworkDriversUninstall(VOID);

// A controller over Link: a handle with the device path VenHw(...)/MAC(...)[/Vlan(VlanId)] and the link protocol,
// connected recursively. VlanId 0 means untagged; 1 to 4094 tags every frame. Link is owned by the controller
// from here on (closed by NetworkControllerDestroy, or at once when the creation fails).
EFI_STATUS NetworkControllerCreate(IN NETWORK_LINK *Link, IN UINT16 VlanId, OUT EFI_HANDLE *Controller);
// Disconnects every driver from the controller, removes the handle and closes the link.
EFI_STATUS NetworkControllerDestroy(IN EFI_HANDLE Controller);
// Board poll point: moves frames waiting on the link into the MNP service (or drops them when nobody listens).
// TRUE when a frame was taken. Does nothing above TPL_CALLBACK.
BOOLEAN NetworkControllerPoll(IN EFI_HANDLE Controller);
