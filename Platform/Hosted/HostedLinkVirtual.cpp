// The in-process Ethernet segment. Single-threaded like the firmware: frames move only when somebody sends or
// the controller polls.
#include "HostedLink.h"

#include <algorithm>
#include <map>

namespace {

// The map holds strong references, so a named segment lives until the process ends even when no
// link is attached to it. As a function-local static, it is constructed on first use.
std::map<std::string, std::shared_ptr<HostedSegment>> &Segments() {
  static std::map<std::string, std::shared_ptr<HostedSegment>> Map;
  return Map;
}

struct VIRTUAL_LINK {
  NETWORK_LINK Link; // first: the firmware's pointer is the record's
  std::shared_ptr<HostedSegment> Segment;
  std::shared_ptr<HostedSegmentEndpoint> Endpoint;
};

VIRTUAL_LINK *VirtualOf(NETWORK_LINK *Link) { return reinterpret_cast<VIRTUAL_LINK *>(Link); }

// Reports success even when nobody receives the frame: with media absent the endpoint only logs
// it, and a detached endpoint drops it.
EFI_STATUS VirtualTransmit(NETWORK_LINK *Link, CONST VOID *Frame, UINTN Length) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Frame);
  VirtualOf(Link)->Endpoint->Send(HOSTED_FRAME(Bytes, Bytes + Length));
  return EFI_SUCCESS;
}

EFI_STATUS VirtualReceive(NETWORK_LINK *Link, VOID *Buffer, UINTN Size, UINTN *Length) {
  HOSTED_FRAME Frame;
  if (!VirtualOf(Link)->Endpoint->Take(&Frame)) {
    return EFI_NOT_READY;
  }
  // Copies no more than the caller's buffer holds but reports the full frame length, so a
  // 1514-byte frame read into 1000 bytes fills those 1000 and returns 1514. Take has already
  // removed the frame, so the rest cannot be read later.
  std::copy_n(Frame.begin(), std::min<size_t>(Size, Frame.size()), static_cast<UINT8 *>(Buffer));
  *Length = Frame.size();
  return EFI_SUCCESS;
}

BOOLEAN VirtualPending(NETWORK_LINK *Link) { return VirtualOf(Link)->Endpoint->Pending() != 0; }

VOID VirtualSetReceiveFilter(NETWORK_LINK *Link, BOOLEAN Promiscuous, BOOLEAN AllMulticast, UINTN Count,
                             CONST EFI_MAC_ADDRESS *Addresses) {
  // Only stores the filter on the endpoint. Deliver does not consult it, so unwanted frames still
  // arrive in the inbox.
  HostedSegmentEndpoint &Endpoint = *VirtualOf(Link)->Endpoint;
  Endpoint.Promiscuous = Promiscuous;
  Endpoint.AllMulticast = AllMulticast;
  // A null list is treated as empty whatever Count says, which keeps the pointer arithmetic at
  // null plus zero.
  Endpoint.Multicast.assign(Addresses, Addresses + (Addresses == nullptr ? 0 : Count));
}

BOOLEAN VirtualMediaPresent(NETWORK_LINK *Link) { return VirtualOf(Link)->Endpoint->MediaPresent(); }

UINTN VirtualTakeDropped(NETWORK_LINK *Link) { return VirtualOf(Link)->Endpoint->TakeDropped(); }

VOID VirtualClose(NETWORK_LINK *Link) {
  VIRTUAL_LINK *Virtual = VirtualOf(Link);
  // Detaching comes first because the endpoint may outlive this record through a pointer handed
  // out at creation. From then on its Send does nothing.
  Virtual->Segment->Detach(Virtual->Endpoint);
  delete Virtual;
}

} // namespace

void HostedSegmentEndpoint::Send(const HOSTED_FRAME &Frame) {
  std::shared_ptr<HostedSegment> Owner = Segment.lock();
  if (Owner == nullptr) {
    return;
  }
  // The log records attempts, not deliveries: a frame sent while media is absent is kept here
  // though it goes nowhere.
  SentFrames.push_back(Frame);
  if (Media) {
    Owner->Deliver(this, Frame);
  }
}

bool HostedSegmentEndpoint::Take(HOSTED_FRAME *Frame) {
  if (Inbox.empty()) {
    return false;
  }
  *Frame = std::move(Inbox.front());
  Inbox.pop_front();
  return true;
}

size_t HostedSegmentEndpoint::Pending() const { return Inbox.size(); }

size_t HostedSegmentEndpoint::TakeDropped() {
  size_t Count = Dropped;
  Dropped = 0;
  return Count;
}

void HostedSegmentEndpoint::SetHandler(std::function<void(const HOSTED_FRAME &)> NewHandler) {
  Handler = std::move(NewHandler);
}

void HostedSegmentEndpoint::SetMediaPresent(bool Present) {
  Media = Present;
  if (!Present) {
    // Losing media also discards frames received but not yet taken, so Pending drops to 0 at once.
    Inbox.clear();
  }
}

bool HostedSegmentEndpoint::MediaPresent() const { return Media; }

std::vector<HOSTED_FRAME> HostedSegmentEndpoint::Sent() const { return SentFrames; }

void HostedSegmentEndpoint::ClearSent() { SentFrames.clear(); }

std::shared_ptr<HostedSegment> HostedSegment::Get(const std::string &Name) {
  std::shared_ptr<HostedSegment> &Slot = Segments()[Name];
  if (Slot == nullptr) {
    Slot = Create();
  }
  return Slot;
}

std::shared_ptr<HostedSegment> HostedSegment::Create() { return std::make_shared<HostedSegment>(); }

std::shared_ptr<HostedSegmentEndpoint> HostedSegment::Attach() {
  auto Endpoint = std::make_shared<HostedSegmentEndpoint>();
  // The segment owns its endpoints, so the way back must be weak. A shared pointer here would form
  // a cycle and keep both alive.
  Endpoint->Segment = weak_from_this();
  Endpoints.push_back(Endpoint);
  return Endpoint;
}

void HostedSegment::Detach(const std::shared_ptr<HostedSegmentEndpoint> &Endpoint) {
  Endpoints.erase(std::remove(Endpoints.begin(), Endpoints.end(), Endpoint), Endpoints.end());
  Endpoint->Segment.reset();
  // Frames this endpoint queued are still delivered. Their sender is cleared because a later
  // endpoint could be allocated at the same address and would then be skipped as the sender.
  for (auto &Entry : Backlog) {
    if (Entry.first == Endpoint.get()) {
      Entry.first = nullptr;
    }
  }
}

void HostedSegment::Deliver(HostedSegmentEndpoint *From, const HOSTED_FRAME &Frame) {
  Backlog.emplace_back(From, Frame);
  if (Delivering) {
    return;
  }
  Delivering = true;
  // Keeps the segment alive while handlers run (a handler may drop the last outside reference).
  std::shared_ptr<HostedSegment> Self = shared_from_this();
  while (!Backlog.empty()) {
    auto [Sender, Bytes] = std::move(Backlog.front());
    Backlog.pop_front();
    std::vector<std::shared_ptr<HostedSegmentEndpoint>> Targets = Endpoints;
    for (const auto &Target : Targets) {
      if (Target.get() == Sender || !Target->Media || Target->Segment.expired()) {
        continue;
      }
      if (Target->Handler) {
        Target->Handler(Bytes);
      } else if (Target->Inbox.size() < HostedSegmentEndpoint::INBOX_LIMIT) {
        Target->Inbox.push_back(Bytes);
      } else {
        Target->Dropped++;
      }
    }
  }
  Delivering = false;
}

NETWORK_LINK *HostedLinkVirtualCreate(const std::shared_ptr<HostedSegment> &Segment, const EFI_MAC_ADDRESS &Mac,
                                      std::shared_ptr<HostedSegmentEndpoint> *Endpoint) {
  auto *Virtual = new VIRTUAL_LINK{};
  Virtual->Link.Transmit = VirtualTransmit;
  Virtual->Link.Receive = VirtualReceive;
  Virtual->Link.Pending = VirtualPending;
  Virtual->Link.SetReceiveFilter = VirtualSetReceiveFilter;
  Virtual->Link.MediaPresent = VirtualMediaPresent;
  Virtual->Link.Close = VirtualClose;
  Virtual->Link.TakeDropped = VirtualTakeDropped;
  Virtual->Link.PermanentAddress = Mac;
  Virtual->Segment = Segment;
  Virtual->Endpoint = Segment->Attach();
  if (Endpoint != nullptr) {
    *Endpoint = Virtual->Endpoint;
  }
  return &Virtual->Link;
}
