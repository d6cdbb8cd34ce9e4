/*
 * Attaches a station to a hosted segment for the object's lifetime and passes what it receives
 * through Hear, which records, parses, answers ARP and then runs the rules. The query methods
 * parse the recorded frames again on each call, so Clear resets their results too.
 */
#include "ScriptedPeer.h"

#include <algorithm>

namespace NetTest {

ScriptedPeer::ScriptedPeer(const std::shared_ptr<HostedSegment> &OnSegment, const MAC &Mac)
    : Segment(OnSegment), Station(OnSegment->Attach()), StationMac(Mac) {
  Station->SetHandler([this](const HOSTED_FRAME &Frame) { Hear(Frame); });
}

// The handler captured this, so the station leaves the segment before the members that Hear uses
// are destroyed.
ScriptedPeer::~ScriptedPeer() { Segment->Detach(Station); }

void ScriptedPeer::SendArpRequest(IPV4 Target) {
  IPV4 Sender = Addresses.empty() ? 0 : Addresses.front();
  SendEthernet(BROADCAST_MAC, ETHER_TYPE_ARP, ArpPacket(ARP_REQUEST, StationMac, Sender, MAC{}, Target));
}

std::vector<ETHERNET_VIEW> ScriptedPeer::HeardOfType(UINT16 EtherType) const {
  std::vector<ETHERNET_VIEW> Result;
  for (const BYTES &Frame : Frames) {
    ETHERNET_VIEW View;
    if (ParseEthernet(Frame, &View) && View.EtherType == EtherType) {
      Result.push_back(View);
    }
  }
  return Result;
}

std::vector<ARP_VIEW> ScriptedPeer::ArpHeard(UINT16 Operation) const {
  std::vector<ARP_VIEW> Result;
  for (const ETHERNET_VIEW &Frame : HeardOfType(ETHER_TYPE_ARP)) {
    ARP_VIEW Arp;
    if (ParseArp(Frame.Payload, &Arp) && Arp.Operation == Operation) {
      Result.push_back(Arp);
    }
  }
  return Result;
}

void ScriptedPeer::Hear(const BYTES &Frame) {
  // Recorded before parsing, so Heard() also keeps frames that fail to parse and never reach the
  // rules.
  Frames.push_back(Frame);
  ETHERNET_VIEW View;
  if (!ParseEthernet(Frame, &View)) {
    return;
  }
  ARP_VIEW Arp;
  if (AnswerArp && View.EtherType == ETHER_TYPE_ARP && ParseArp(View.Payload, &Arp) && Arp.Operation == ARP_REQUEST &&
      std::find(Addresses.begin(), Addresses.end(), Arp.TargetIp) != Addresses.end()) {
    Answered++;
    // The reply claims the address asked for, not necessarily the first one, and stays on the
    // request's VLAN.
    Send(EthernetFrame(Arp.SenderMac, StationMac, ETHER_TYPE_ARP,
                       ArpPacket(ARP_REPLY, StationMac, Arp.TargetIp, Arp.SenderMac, Arp.SenderIp), View.VlanId));
  }
  for (const RULE &Rule : Rules) {
    for (const BYTES &Reply : Rule(View)) {
      Send(Reply);
    }
  }
}

} // namespace NetTest
