// Cast classes, interface lookups by address, the multicast MAC of a group and the header byte-order swap.
#include "Ip4AddressRules.h"

#include "Ip4Driver.h"
#include "Ip4If.h"
#include "Ip4Igmp.h"

#include <Library/NetLib.h>

namespace {

// The value's bytes reversed in the address as it stands in memory.
VOID Ip4SwapAddress(EFI_IPv4_ADDRESS &Address) {
  // Exchanges the outer pair, then the inner one: C0 A8 01 02 becomes 02 01 A8 C0. A second call
  // restores the address.
  UINT8 Byte = Address.Addr[0];
  Address.Addr[0] = Address.Addr[3];
  Address.Addr[3] = Byte;
  Byte = Address.Addr[1];
  Address.Addr[1] = Address.Addr[2];
  Address.Addr[2] = Byte;
}

} // namespace

// The order decides when addresses coincide: if both broadcast addresses are the same, the answer
// is the subnet class. Multicast and limited broadcast are not tested here.
INTN Ip4ClassifyOnInterface(IN IP4_ADDR Address, IN IP4_LINK_INTERFACE *Interface) {
  ASSERT(Interface != nullptr && Interface->Signature == IP4_INTERFACE_SIGNATURE);
  if (Address == Interface->StationAddress) {
    return Ip4CastStation;
  }
  if (Address == Interface->SubnetBroadcast) {
    return Ip4CastSubnetBroadcast;
  }
  if (Address == Interface->ClassBroadcast) {
    return Ip4CastClassBroadcast;
  }
  return 0;
}

INTN Ip4ClassifyForHost(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR Dst, IN IP4_ADDR Src) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  INTN Class = IpSb->MnpConfig.EnablePromiscuousReceive ? INTN{Ip4CastPromiscuous} : 0;

  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &IpSb->Interfaces) {
    IP4_LINK_INTERFACE *Interface = NET_LIST_USER_STRUCT(Entry, IP4_LINK_INTERFACE, ListLink);
    if (!Interface->Configured) {
      continue;
    }
    // A datagram sent from one of this interface's broadcast addresses is not for this interface.
    if (Ip4ClassifyOnInterface(Src, Interface) > Ip4CastMulticast) {
      continue;
    }
    INTN InterfaceClass = Ip4ClassifyOnInterface(Dst, Interface);
    // A match here is 2, 5 or 6 and so beats the starting value of 0 or 1. The first matching
    // interface in list order therefore decides.
    if (InterfaceClass > Class) {
      return InterfaceClass;
    }
  }

  if (Dst == IP4_ALLONE_ADDRESS) {
    IP4_LINK_INTERFACE *Interface = Ip4InterfaceBySubnet(IpSb, Src);
    if (Interface != nullptr && Ip4ClassifyOnInterface(Src, Interface) <= Ip4CastMulticast) {
      Class = Ip4CastLimitedBroadcast;
    }
  } else if (Ip4IsMulticast(Dst) && Ip4IgmpFindGroup(&IpSb->IgmpState, Dst) != nullptr) {
    Class = Ip4CastMulticast;
  }
  return Class;
}

BOOLEAN Ip4IsUnicastPeer(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR Address) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  if (Address == 0 || Ip4IsMartianSource(Address)) {
    return FALSE;
  }
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &IpSb->Interfaces) {
    IP4_LINK_INTERFACE *Interface = NET_LIST_USER_STRUCT(Entry, IP4_LINK_INTERFACE, ListLink);
    if (Interface->Configured && Interface->StationAddress != 0 && Ip4ClassifyOnInterface(Address, Interface) != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

IP4_LINK_INTERFACE *Ip4InterfaceByAddress(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR Address) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &IpSb->Interfaces) {
    IP4_LINK_INTERFACE *Interface = NET_LIST_USER_STRUCT(Entry, IP4_LINK_INTERFACE, ListLink);
    if (Interface->Configured && Interface->StationAddress == Address) {
      return Interface;
    }
  }
  return nullptr;
}

IP4_LINK_INTERFACE *Ip4InterfaceBySubnet(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR Address) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &IpSb->Interfaces) {
    IP4_LINK_INTERFACE *Interface = NET_LIST_USER_STRUCT(Entry, IP4_LINK_INTERFACE, ListLink);
    if (Interface->Configured && ((Address ^ Interface->StationAddress) & Interface->SubnetMask) == 0) {
      return Interface;
    }
  }
  return nullptr;
}

// An interface with the same address but another mask does not count as a match.
IP4_LINK_INTERFACE *Ip4InterfaceByAddressAndMask(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR Address,
                                                 IN IP4_ADDR Netmask) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &IpSb->Interfaces) {
    IP4_LINK_INTERFACE *Interface = NET_LIST_USER_STRUCT(Entry, IP4_LINK_INTERFACE, ListLink);
    if (Interface->Configured && Interface->StationAddress == Address && Interface->SubnetMask == Netmask) {
      return Interface;
    }
  }
  return nullptr;
}

EFI_STATUS Ip4MulticastToMac(IN EFI_MANAGED_NETWORK_PROTOCOL *Mnp, IN IP4_ADDR Multicast, OUT EFI_MAC_ADDRESS *Mac) {
  ASSERT(Mnp != nullptr && Mac != nullptr);
  EFI_IP_ADDRESS EfiIp = {};
  EfiIp.v4.Addr[0] = static_cast<UINT8>(Multicast >> 24);
  EfiIp.v4.Addr[1] = static_cast<UINT8>(Multicast >> 16);
  EfiIp.v4.Addr[2] = static_cast<UINT8>(Multicast >> 8);
  EfiIp.v4.Addr[3] = static_cast<UINT8>(Multicast);
  return Mnp->McastIpToMac(Mnp, FALSE, &EfiIp, Mac);
}

// Nothing in the header records its current order, so callers must keep track of it; one swap too
// many turns the fields back.
EFI_IP4_HEADER *Ip4HeaderSwapOrder(IN OUT EFI_IP4_HEADER *Head) {
  ASSERT(Head != nullptr);
  Head->TotalLength = NTOHS(Head->TotalLength);
  Head->Identification = NTOHS(Head->Identification);
  Head->Fragmentation = NTOHS(Head->Fragmentation);
  Ip4SwapAddress(Head->SourceAddress);
  Ip4SwapAddress(Head->DestinationAddress);
  return Head;
}
