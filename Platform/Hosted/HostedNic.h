// Network controllers on the hosted board: the --nic option of uefi-host and what tests use to make controllers.
//
//   virtual[:SEGMENT] | tap:NAME | packet:IFNAME   [,mac=XX:XX:XX:XX:XX:XX] [,vlan=N] [,pxe=FILE]
//
// virtual joins the in-process segment SEGMENT ("default"), tap creates or attaches the TAP device NAME, packet
// opens a raw socket on the existing interface IFNAME. Without mac= the controller gets a locally administered
// address of its own; vlan=N (1 to 4094) tags its frames and puts a VLAN node in its device path. pxe=FILE puts
// the PXE base code and the load file protocol on the controller, serving the host file FILE (read at each
// load) as its network boot file (Platform/Network/NetworkPxe.h); FILE runs to the end of the text.
#pragma once
#include "HostedLink.h"

#include <string>

enum HOSTED_NIC_KIND { HostedNicVirtual, HostedNicTap, HostedNicPacket };

struct HOSTED_NIC_SPEC {
  HOSTED_NIC_KIND Kind = HostedNicVirtual;
  std::string Name = "default"; // the segment, the TAP device or the interface
  bool HasMac = false;
  EFI_MAC_ADDRESS Mac = {};
  UINT16 Vlan = 0;
  std::string PxeFile; // empty: no network boot on this controller
};

// FALSE, with a one-line reason in *Error, for malformed text.
bool HostedNicParse(const std::string &Text, HOSTED_NIC_SPEC *Spec, std::string *Error);

// Creates the controller on the running board and connects it, installing the network drivers on first use.
// Bad text gives EFI_INVALID_PARAMETER, a backend that cannot open EFI_DEVICE_ERROR (both with *Error set).
EFI_STATUS HostedNicAdd(const std::string &Text, EFI_HANDLE *Controller, std::string *Error);
EFI_STATUS HostedNicAdd(const HOSTED_NIC_SPEC &Spec, EFI_HANDLE *Controller, std::string *Error);
// The segment endpoint of a virtual controller (tests inject and capture frames there, or pull its cable);
// nullptr for other controllers.
std::shared_ptr<HostedSegmentEndpoint> HostedNicEndpoint(EFI_HANDLE Controller);
EFI_STATUS HostedNicRemove(EFI_HANDLE Controller);
// Removes every controller and the network drivers. Call before HostedStop: the drivers' records are pool.
VOID HostedNicRemoveAll();
