// The hosted board's network links: an in-process Ethernet segment, TAP devices and AF_PACKET sockets, each
// behind the firmware's NETWORK_LINK.
#pragma once
#include <Network.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using HOSTED_FRAME = std::vector<UINT8>;

class HostedSegment;

// One station on a virtual segment: a controller's link or a test peer.
class HostedSegmentEndpoint {
public:
  // Puts a frame on the segment: every other endpoint with its cable in gets a copy, in sending order.
  void Send(const HOSTED_FRAME &Frame);
  // The oldest frame delivered here (not to the handler); FALSE when none.
  bool Take(HOSTED_FRAME *Frame);
  size_t Pending() const;
  // Frames waiting here at most: the receive ring of a NIC. A frame that finds it full is dropped and counted, so
  // that a peer that sends faster than the controller polls cannot grow the process without bound.
  static constexpr size_t INBOX_LIMIT = 1024;
  // Frames dropped at a full inbox since the last call.
  size_t TakeDropped();
  // Frames go to Handler instead of the queue. The handler may send (its frames are delivered after the current
  // one has reached everybody).
  void SetHandler(std::function<void(const HOSTED_FRAME &)> Handler);
  // A pulled cable: nothing goes out or comes in.
  void SetMediaPresent(bool Present);
  bool MediaPresent() const;
  // Every frame this endpoint sent (for tests that watch a controller).
  std::vector<HOSTED_FRAME> Sent() const;
  void ClearSent();
  // What the controller last asked to hear (informational).
  bool Promiscuous = false;
  bool AllMulticast = false;
  std::vector<EFI_MAC_ADDRESS> Multicast;

private:
  friend class HostedSegment;
  std::weak_ptr<HostedSegment> Segment;
  std::deque<HOSTED_FRAME> Inbox;
  size_t Dropped = 0;
  std::vector<HOSTED_FRAME> SentFrames;
  std::function<void(const HOSTED_FRAME &)> Handler;
  bool Media = true;
};

class HostedSegment : public std::enable_shared_from_this<HostedSegment> {
public:
  // The segment named Name, made on first use ("default" for plain --nic virtual).
  static std::shared_ptr<HostedSegment> Get(const std::string &Name);
  // A fresh segment of its own (tests).
  static std::shared_ptr<HostedSegment> Create();
  std::shared_ptr<HostedSegmentEndpoint> Attach();
  void Detach(const std::shared_ptr<HostedSegmentEndpoint> &Endpoint);

private:
  friend class HostedSegmentEndpoint;
  void Deliver(HostedSegmentEndpoint *From, const HOSTED_FRAME &Frame);
  std::vector<std::shared_ptr<HostedSegmentEndpoint>> Endpoints;
  // Frames sent while a delivery runs wait here, so that delivery order is sending order.
  std::deque<std::pair<HostedSegmentEndpoint *, HOSTED_FRAME>> Backlog;
  bool Delivering = false;
};

// Links. Each returns a NETWORK_LINK the firmware owns (Close releases it), or nullptr with *Error set.
NETWORK_LINK *HostedLinkVirtualCreate(const std::shared_ptr<HostedSegment> &Segment, const EFI_MAC_ADDRESS &Mac,
                                      std::shared_ptr<HostedSegmentEndpoint> *Endpoint);
// Creates (or attaches to) the TAP device Name in the process's network namespace.
NETWORK_LINK *HostedLinkTapCreate(const std::string &Name, const EFI_MAC_ADDRESS &Mac, std::string *Error);
// A raw socket on the existing interface Name, in promiscuous mode.
NETWORK_LINK *HostedLinkPacketCreate(const std::string &Name, const EFI_MAC_ADDRESS &Mac, std::string *Error);
