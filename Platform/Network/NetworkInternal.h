// What the platform's network drivers share among themselves.
#pragma once
#include "Network.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/Arp.h>
#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/Dpc.h>
#include <Uefi/Protocol/DriverBinding.h>
#include <Uefi/Protocol/ManagedNetwork.h>
#include <Uefi/Protocol/SimpleNetwork.h>

inline constexpr UINT32 NET_ETHER_ADDR_LEN = 6;
inline constexpr UINT32 NET_ETHER_HEADER_SIZE = 14;
inline constexpr UINT32 NET_VLAN_TAG_LEN = 4;
inline constexpr UINT32 NET_ETHER_MTU = 1500;
inline constexpr UINT32 NET_ETHER_MAX_FRAME = NET_ETHER_HEADER_SIZE + NET_VLAN_TAG_LEN + NET_ETHER_MTU;
inline constexpr UINT16 NET_ETHER_TYPE_VLAN = 0x8100;
inline constexpr UINT16 NET_ETHER_TYPE_ARP = 0x0806;
inline constexpr UINT16 NET_ETHER_TYPE_IP4 = 0x0800;
inline constexpr UINT8 NET_IFTYPE_ETHERNET = 1;

// The Ethernet header as it lies on the wire (multi-byte fields in network order).
#pragma pack(push, 1)
typedef struct {
  UINT8 DstMac[NET_ETHER_ADDR_LEN];
  UINT8 SrcMac[NET_ETHER_ADDR_LEN];
  UINT16 EtherType;
} ETHER_HEAD;
#pragma pack(pop)
UEFI_LAYOUT(ETHER_HEAD, 14);
UEFI_OFFSET(ETHER_HEAD, EtherType, 12);

inline UINT16 NetReadBe16(CONST UINT8 *Bytes) { return static_cast<UINT16>((Bytes[0] << 8) | Bytes[1]); }
inline VOID NetWriteBe16(UINT8 *Bytes, UINT16 Value) {
  Bytes[0] = static_cast<UINT8>(Value >> 8);
  Bytes[1] = static_cast<UINT8>(Value);
}
inline BOOLEAN NetMacIsBroadcast(CONST UINT8 *Mac) {
  for (UINT32 Index = 0; Index < NET_ETHER_ADDR_LEN; Index++) {
    if (Mac[Index] != 0xFF) {
      return FALSE;
    }
  }
  return TRUE;
}
inline BOOLEAN NetMacIsMulticast(CONST UINT8 *Mac) { return (Mac[0] & 1) != 0 && !NetMacIsBroadcast(Mac); }

// The multicast MAC of an IPv4 group (RFC 1112) or an IPv6 group (RFC 2464); EFI_INVALID_PARAMETER when the
// address is not multicast.
EFI_STATUS NetMulticastIpToMac(IN BOOLEAN Ipv6, IN CONST EFI_IP_ADDRESS *Ip, OUT EFI_MAC_ADDRESS *Mac);

//
// How much a peer can make the drivers hold. Every queue that grows with what arrives from the wire has a cap.
//
// Frames an MNP child may have waiting for receive tokens (per child): a child that posts none, or posts them
// slower than frames come, loses its oldest frame to each new one, counted in the SNP's RxDroppedFrames. Two
// full poll budgets, so that a burst between two token postings of a busy child still gets through.
inline constexpr UINTN MNP_MAX_RECEIVED_QUEUE = 128;
// Resolved ARP entries a service keeps, static ones included. A learnt (dynamic) entry that does not fit pushes
// out the dynamic entry used least recently; static entries never go, and when only they fill the cache a new
// address is not learnt (ArpAdd answers EFI_OUT_OF_RESOURCES). Far more neighbours than a boot talks to.
inline constexpr UINTN ARP_MAX_CACHE_ENTRIES = 256;
// Resolutions in flight per service: a request for one more address ends the oldest one, whose waiters are
// signalled as if its retries had run out. A peer that makes the upper layers answer many addresses (pings
// from a whole subnet) thus costs a bounded number of entries and request frames.
inline constexpr UINTN ARP_MAX_PENDING = 64;

// Raises the TPL for a scope.
class NET_TPL_GUARD {
public:
  explicit NET_TPL_GUARD(EFI_TPL Tpl) : OldTpl(gBS->RaiseTPL(Tpl)) {}
  ~NET_TPL_GUARD() { gBS->RestoreTPL(OldTpl); }
  NET_TPL_GUARD(const NET_TPL_GUARD &) = delete;
  NET_TPL_GUARD &operator=(const NET_TPL_GUARD &) = delete;
  EFI_TPL Old() const { return OldTpl; }

private:
  EFI_TPL OldTpl;
};

// The TPL the caller runs at.
inline EFI_TPL NetCurrentTpl() {
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

// The firmware's DPC protocol, found when the drivers are installed.
extern EFI_DPC_PROTOCOL *gNetworkDpc;
inline VOID NetworkDispatchDpc() {
  if (gNetworkDpc != nullptr) {
    gNetworkDpc->DispatchDpc(gNetworkDpc);
  }
}

// The handle that carries ServiceGuid among the BY_DRIVER opens of Protocol on Handle made by Agent: how a Stop
// given a child handle finds its controller. NULL when there is none.
EFI_HANDLE NetControllerOfOpen(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN EFI_HANDLE Agent);
// The VLAN identifier of a handle's device path (0: none).
UINT16 NetDevicePathVlan(IN EFI_HANDLE Handle);

//
// Each driver: its binding (for NetworkDrivers.cpp) and what the others need of it.
//
extern EFI_DRIVER_BINDING_PROTOCOL gSnpDriverBinding;
extern EFI_DRIVER_BINDING_PROTOCOL gMnpDriverBinding;
extern EFI_DRIVER_BINDING_PROTOCOL gArpDriverBinding;
// Over the IPv4 service binding that an IPv4 driver installs on the controller: UDP4, and DHCP4 and MTFTP4 over it.
extern EFI_DRIVER_BINDING_PROTOCOL gUdp4DriverBinding;
extern EFI_DRIVER_BINDING_PROTOCOL gDhcp4DriverBinding;
extern EFI_DRIVER_BINDING_PROTOCOL gMtftp4DriverBinding;

// Snp.cpp: frames a driver above the SNP received and then had to throw away because its receive queue was full
// count as dropped in the interface's statistics (nothing happens for an SNP that is not the platform's).
VOID SnpCountDroppedFrames(IN EFI_SIMPLE_NETWORK_PROTOCOL *Snp, IN UINTN Count);

// Mnp.cpp: receives what waits on the controller's SNP into the MNP children; TRUE when a frame was taken.
// FALSE (and nothing done) when no MNP service runs on the controller.
BOOLEAN MnpPollController(IN EFI_HANDLE Controller, OUT BOOLEAN *Served);
