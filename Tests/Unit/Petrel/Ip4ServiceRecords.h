// Hand-made service and interface records for the tests that drive the datapath modules without the driver: what
// the driver's start and an interface's station address would leave in them, and nothing more.
#pragma once
#include "Ip4Driver.h"
#include "Ip4If.h"

#include <Library/BaseLib.h>
#include <Library/NetLib.h>

// A service with no children and no interfaces, its group list empty.
inline void Ip4InitServiceRecord(IP4_SERVICE_CONTEXT &Service) {
  Service.Signature = IP4_SERVICE_SIGNATURE;
  InitializeListHead(&Service.Children);
  InitializeListHead(&Service.Interfaces);
  InitializeListHead(&Service.IgmpState.GroupList);
}

// Interface with Address/Mask and the broadcasts they give, added to Service's list. Address 0 gives an
// interface without broadcasts, which takes every datagram.
inline void Ip4InitInterfaceRecord(IP4_SERVICE_CONTEXT &Service, IP4_LINK_INTERFACE &Interface, IP4_ADDR Address,
                                   IP4_ADDR Mask, bool Configured = true) {
  Interface.Signature = IP4_INTERFACE_SIGNATURE;
  Interface.RefCnt = 1;
  Interface.StationAddress = Address;
  Interface.SubnetMask = Mask;
  Interface.SubnetBroadcast = Address == 0 ? 0 : (Address | ~Mask);
  const IP4_ADDR ClassMask = NetAddressClass(Address) == NetAddressClassA   ? 0xFF000000u
                             : NetAddressClass(Address) == NetAddressClassB ? 0xFFFF0000u
                                                                            : 0xFFFFFF00u;
  Interface.ClassBroadcast = Address == 0 ? 0 : (Address | ~ClassMask);
  Interface.Configured = Configured ? TRUE : FALSE;
  InitializeListHead(&Interface.ArpQues);
  InitializeListHead(&Interface.SentFrames);
  InitializeListHead(&Interface.IpInstances);
  InsertTailList(&Service.Interfaces, &Interface.ListLink);
}
