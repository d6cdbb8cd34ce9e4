// Installing the platform's network drivers and making controllers for the board.
#include "NetworkInternal.h"

#include <Core.h>
#include <Library/DevicePathLib.h>
#include <Library/UefiLib.h>

// Registers the three driver bindings and gives the board controller handles to create, poll and
// destroy. Creation allocates one pool block holding a private record followed directly by its
// device path, then publishes the path and the link on a new handle. Later calls take only that
// handle and recover the record by stepping back from the installed path, so the two must stay
// adjacent in memory. Polling offers waiting frames to MNP first and drains the link itself when
// no MNP service answers. The DPC pointer below is shared with the drivers and stays null until
// installation has located the protocol.
EFI_DPC_PROTOCOL *gNetworkDpc = nullptr;

namespace {

constexpr UINT32 NETWORK_CONTROLLER_SIGNATURE = 0x4C54434E; // "NCTL"

EFI_DRIVER_BINDING_PROTOCOL *const mBindings[] = {&gSnpDriverBinding,  &gMnpDriverBinding,  &gArpDriverBinding,
                                                  &gUdp4DriverBinding, &gDhcp4DriverBinding, &gMtftp4DriverBinding};

// What a controller handle carries besides its link: found again through the link protocol.
struct NETWORK_CONTROLLER {
  UINT32 Signature;
  EFI_HANDLE Handle;
  // Owned by the record: closed on destruction, or by the creation call when that fails.
  NETWORK_LINK *Link;
  // Points just past this record into the same allocation, so it is never freed separately.
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
};

// Controllers are counted so that each device path is different.
UINT32 mNextControllerNumber = 0;

#pragma pack(push, 1)
struct NETWORK_VENDOR_NODE {
  VENDOR_DEVICE_PATH Vendor;
  UINT32 ControllerNumber;
};
#pragma pack(pop)
UEFI_LAYOUT(NETWORK_VENDOR_NODE, 24);

// Must match what NetworkWriteDevicePath writes: 24 + 37 + 4 = 65 bytes untagged, or 71 with the
// 6-byte VLAN node.
UINTN NetworkDevicePathSize(UINT16 VlanId) {
  return sizeof(NETWORK_VENDOR_NODE) + sizeof(MAC_ADDR_DEVICE_PATH) + (VlanId != 0 ? sizeof(VLAN_DEVICE_PATH) : 0) +
         END_DEVICE_PATH_LENGTH;
}

// Writes the controller's device path into Path (NetworkDevicePathSize(VlanId) bytes).
VOID NetworkWriteDevicePath(UINT8 *Path, CONST EFI_MAC_ADDRESS *Mac, UINT16 VlanId, UINT32 Number) {
  UINT8 *Node = Path;
  // Each node is built in an aligned local and copied over, because packed nodes can land on odd
  // offsets: the VLAN node starts at 24 + 37 = 61.
  NETWORK_VENDOR_NODE Vendor = {};
  Vendor.Vendor.Header.Type = HARDWARE_DEVICE_PATH;
  Vendor.Vendor.Header.SubType = HW_VENDOR_DP;
  Vendor.Vendor.Guid = gPlatformNetworkDevicePathGuid;
  Vendor.ControllerNumber = Number;
  CopyMem(Node, &Vendor, sizeof(Vendor));
  // The length is set after the copy; set earlier in Path, it would be overwritten by the local's
  // zero length.
  SetDevicePathNodeLength(Node, sizeof(Vendor));
  Node += sizeof(Vendor);
  MAC_ADDR_DEVICE_PATH MacNode = {};
  MacNode.Header.Type = MESSAGING_DEVICE_PATH;
  MacNode.Header.SubType = MSG_MAC_ADDR_DP;
  // Only six bytes of the larger address field are used; the rest stay zero from the initializer.
  CopyMem(MacNode.MacAddress.Addr, Mac->Addr, NET_ETHER_ADDR_LEN);
  MacNode.IfType = NET_IFTYPE_ETHERNET;
  CopyMem(Node, &MacNode, sizeof(MacNode));
  SetDevicePathNodeLength(Node, sizeof(MacNode));
  Node += sizeof(MacNode);
  if (VlanId != 0) {
    VLAN_DEVICE_PATH VlanNode = {};
    VlanNode.Header.Type = MESSAGING_DEVICE_PATH;
    VlanNode.Header.SubType = MSG_VLAN_DP;
    VlanNode.VlanId = VlanId;
    CopyMem(Node, &VlanNode, sizeof(VlanNode));
    SetDevicePathNodeLength(Node, sizeof(VlanNode));
    Node += sizeof(VlanNode);
  }
  SetDevicePathEndNode(Node);
}

// Maps a handle back to its record, or returns null when the handle has no device path or its
// first node is not this platform's vendor node.
NETWORK_CONTROLLER *NetworkControllerOf(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  // Type, subtype and length are tested before the copy below, so a shorter first node is never
  // read as a NETWORK_VENDOR_NODE.
  if (Handle == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path))) ||
      DevicePathType(Path) != HARDWARE_DEVICE_PATH || DevicePathSubType(Path) != HW_VENDOR_DP ||
      DevicePathNodeLength(Path) != sizeof(NETWORK_VENDOR_NODE)) {
    return nullptr;
  }
  NETWORK_VENDOR_NODE Vendor;
  CopyMem(&Vendor, Path, sizeof(Vendor));
  if (!(Vendor.Vendor.Guid == gPlatformNetworkDevicePathGuid)) {
    return nullptr;
  }
  // The record sits in front of its device path.
  NETWORK_CONTROLLER *Controller =
      reinterpret_cast<NETWORK_CONTROLLER *>(reinterpret_cast<UINT8 *>(Path) - sizeof(NETWORK_CONTROLLER));
  return Controller->Signature == NETWORK_CONTROLLER_SIGNATURE && Controller->Handle == Handle ? Controller : nullptr;
}

} // namespace

// Searches the open records of Protocol on Handle and returns the controller of the first
// BY_DRIVER open by Agent.
EFI_HANDLE NetControllerOfOpen(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN EFI_HANDLE Agent) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Handle, Protocol, &Entries, &Count))) {
    return nullptr;
  }
  EFI_HANDLE Controller = nullptr;
  for (UINTN Index = 0; Index < Count; Index++) {
    // A bit test rather than equality, so an open made BY_DRIVER and EXCLUSIVE together also
    // matches.
    if ((Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && Entries[Index].AgentHandle == Agent) {
      Controller = Entries[Index].ControllerHandle;
      break;
    }
  }
  // The entry array is pool memory that the caller of OpenProtocolInformation must free; the
  // handle was already copied out of it.
  if (Entries != nullptr) {
    FreePool(Entries);
  }
  return Controller;
}

// Walks the path node by node and returns the first VLAN node's identifier; a handle without a
// path yields 0, like an untagged one.
UINT16 NetDevicePathVlan(IN EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Node = DevicePathFromHandle(Handle);
  while (Node != nullptr && !IsDevicePathEnd(Node)) {
    if (DevicePathType(Node) == MESSAGING_DEVICE_PATH && DevicePathSubType(Node) == MSG_VLAN_DP &&
        DevicePathNodeLength(Node) >= sizeof(VLAN_DEVICE_PATH)) {
      VLAN_DEVICE_PATH Vlan;
      CopyMem(&Vlan, Node, sizeof(Vlan));
      return Vlan.VlanId;
    }
    Node = NextDevicePathNode(Node);
  }
  return 0;
}

EFI_STATUS NetworkDriversInstall(VOID) {
  if (gBS == nullptr) {
    return EFI_NOT_READY;
  }
  // The first binding's handle serves as the installed mark for the whole set.
  if (mBindings[0]->DriverBindingHandle != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  // DPC is located before any binding is published, so a missing protocol fails the call with
  // nothing to undo.
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gNetworkDpc));
  if (EFI_ERROR(Status)) {
    gNetworkDpc = nullptr;
    return Status;
  }
  Status = EfiLibInstallDriverBindings(CoreFirmwareImageHandle(), mBindings, ARRAY_SIZE(mBindings));
  if (EFI_ERROR(Status)) {
    // Cleans up after a partial installation; its own result is dropped so that the caller sees
    // the original error.
    NetworkDriversUninstall();
  }
  return Status;
}

EFI_STATUS NetworkDriversUninstall(VOID) {
  // Upper layers first: MTFTP4, DHCP4, UDP4, ARP, MNP, then SNP.
  EFI_STATUS Result = EfiLibUninstallDriverBindings(mBindings, ARRAY_SIZE(mBindings));
  // On failure some drivers may still be bound and dispatching DPCs, so the pointer is kept.
  if (!EFI_ERROR(Result)) {
    gNetworkDpc = nullptr;
  }
  return Result;
}

EFI_STATUS NetworkControllerCreate(IN NETWORK_LINK *Link, IN UINT16 VlanId, OUT EFI_HANDLE *Controller) {
  // The one failure that closes nothing, since there is no link to close.
  if (Link == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Bit 0 of the first octet marks a group address: 01:00:5E:... is refused as a station address,
  // 02:00:00:... passes. VLAN 4095 is refused too.
  if (Controller == nullptr || VlanId > 4094 || (Link->PermanentAddress.Addr[0] & 1) != 0) {
    Link->Close(Link);
    return EFI_INVALID_PARAMETER;
  }
  NETWORK_CONTROLLER *Record = static_cast<NETWORK_CONTROLLER *>(
      AllocateZeroPool(sizeof(NETWORK_CONTROLLER) + NetworkDevicePathSize(VlanId)));
  if (Record == nullptr) {
    Link->Close(Link);
    return EFI_OUT_OF_RESOURCES;
  }
  Record->Signature = NETWORK_CONTROLLER_SIGNATURE;
  Record->Link = Link;
  // The number keeps paths distinct even for equal MAC and VLAN; the firmware refuses to install a
  // device path that already exists on another handle.
  NetworkWriteDevicePath(reinterpret_cast<UINT8 *>(Record + 1), &Link->PermanentAddress, VlanId,
                         mNextControllerNumber);
  Record->DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Record + 1);
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Record->DevicePath,
                                                             &gPlatformNetworkLinkProtocolGuid, Link, nullptr);
  if (EFI_ERROR(Status)) {
    FreePool(Record);
    Link->Close(Link);
    return Status;
  }
  // Set before the drivers are connected, because NetworkControllerOf rejects a record whose
  // Handle does not match.
  Record->Handle = Handle;
  // Advances only on success, so a failed creation leaves its number for the next attempt.
  mNextControllerNumber++;
  // A controller that no driver takes still exists: upper drivers may connect it later.
  gBS->ConnectController(Handle, nullptr, nullptr, TRUE);
  *Controller = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS NetworkControllerDestroy(IN EFI_HANDLE Controller) {
  NETWORK_CONTROLLER *Record = NetworkControllerOf(Controller);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The result is not checked here; the uninstall below decides whether the controller can go.
  gBS->DisconnectController(Controller, nullptr, nullptr);
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(Controller, &gEfiDevicePathProtocolGuid,
                                                               Record->DevicePath, &gPlatformNetworkLinkProtocolGuid,
                                                               Record->Link, nullptr);
  // If an interface is still in use, the record and link stay alive, and the caller may try again
  // with the same handle.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Closed only once the protocol is off the handle, so no new lookup can find a closed link.
  Record->Link->Close(Record->Link);
  Record->Signature = 0;
  FreePool(Record);
  return EFI_SUCCESS;
}

BOOLEAN NetworkControllerPoll(IN EFI_HANDLE Controller) {
  NETWORK_CONTROLLER *Record = NetworkControllerOf(Controller);
  // An idle link returns here without entering MNP.
  if (Record == nullptr || !Record->Link->Pending(Record->Link)) {
    return FALSE;
  }
  // Served separates two FALSE results: MNP is running but took nothing, or no MNP service exists
  // and the frames are handled below.
  BOOLEAN Served = FALSE;
  BOOLEAN Taken = MnpPollController(Controller, &Served);
  if (Served) {
    return Taken;
  }
  // Nobody listens: the frames fall on the floor, as on a controller that is not started.
  UINT8 Discard[64];
  // Receive consumes a frame even when it exceeds the buffer, so 64 bytes suffice: a 1514-byte
  // frame is cut and gone in one call. The loop ends at the first error, normally EFI_NOT_READY.
  UINTN Length = 0;
  BOOLEAN Dropped = FALSE;
  while (!EFI_ERROR(Record->Link->Receive(Record->Link, Discard, sizeof(Discard), &Length))) {
    Dropped = TRUE;
  }
  return Dropped;
}
