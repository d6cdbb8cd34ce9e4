// A station on a virtual segment that tests script: it answers ARP requests for its addresses, records every
// frame it hears, and replies to frames as the test's rules say. Frames it sends reach the controllers' queues
// at once; the controllers take them when the platform polls.
#pragma once
#include "NetFrames.h"

#include <HostedLink.h>

#include <functional>
#include <memory>

namespace NetTest {

class ScriptedPeer {
public:
  ScriptedPeer(const std::shared_ptr<HostedSegment> &Segment, const MAC &Mac);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer &) = delete;
  ScriptedPeer &operator=(const ScriptedPeer &) = delete;

  const MAC &Mac() const { return StationMac; }
  void AddAddress(IPV4 Address) { Addresses.push_back(Address); }
  void SetAnswerArp(bool Answer) { AnswerArp = Answer; }
  // Rules see every frame after the ARP answer; the frames they return are sent in order.
  using RULE = std::function<std::vector<BYTES>(const ETHERNET_VIEW &Frame)>;
  void OnFrame(RULE Rule) { Rules.push_back(std::move(Rule)); }

  void Send(const BYTES &Frame) { Station->Send(Frame); }
  // The segment keeps every frame sent for tests that watch it; a flood forgets them as it goes.
  void ForgetSent() { Station->ClearSent(); }
  // An Ethernet frame from this peer.
  void SendEthernet(const MAC &Destination, UINT16 EtherType, const BYTES &Payload) {
    Send(EthernetFrame(Destination, StationMac, EtherType, Payload));
  }
  // A broadcast ARP request for Target from the peer's first address.
  void SendArpRequest(IPV4 Target);

  const std::vector<BYTES> &Heard() const { return Frames; }
  std::vector<ETHERNET_VIEW> HeardOfType(UINT16 EtherType) const;
  std::vector<ARP_VIEW> ArpHeard(UINT16 Operation) const;
  void Clear() { Frames.clear(); }
  size_t ArpRequestsAnswered() const { return Answered; }

private:
  void Hear(const BYTES &Frame);
  std::shared_ptr<HostedSegment> Segment;
  std::shared_ptr<HostedSegmentEndpoint> Station;
  MAC StationMac;
  std::vector<IPV4> Addresses;
  bool AnswerArp = true;
  std::vector<RULE> Rules;
  std::vector<BYTES> Frames;
  size_t Answered = 0;
};

} // namespace NetTest
