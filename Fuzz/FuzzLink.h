// A network link for the fuzzers of the platform's network drivers: the harness puts frames into its receive
// ring and reads what the controller sent. The ring is bounded like a NIC's (frames past it are dropped and
// reported through TakeDropped), a received frame larger than the reader's buffer is consumed and cut, as the
// NETWORK_LINK contract says, and the link checks the controller's side: no frame sent that is shorter than an
// Ethernet header or longer than a tagged maximum frame.
#pragma once
#include "FuzzCore.h"

#include "NetworkInternal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace FuzzLink {

using FRAME = std::vector<UINT8>;

struct LINK {
  NETWORK_LINK Link; // first: the firmware's pointer is the record's
  static constexpr size_t RING = 64;
  std::deque<FRAME> Ring;
  std::vector<FRAME> Sent;
  size_t Dropped = 0;
  bool Media = true;
  bool Closed = false;
  BOOLEAN Promiscuous = FALSE;
  BOOLEAN AllMulticast = FALSE;
  UINTN MulticastCount = 0;

  // A frame arrives from the wire; FALSE when the ring was full.
  bool Arrive(const UINT8 *Bytes, size_t Length) {
    if (!Media) {
      return true;
    }
    if (Ring.size() == RING) {
      Dropped++;
      return false;
    }
    Ring.emplace_back(Bytes, Bytes + Length);
    return true;
  }
};

inline LINK *Of(NETWORK_LINK *Link) { return reinterpret_cast<LINK *>(Link); }

[[noreturn]] inline void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

inline EFI_STATUS Transmit(NETWORK_LINK *Link, CONST VOID *Frame, UINTN Length) {
  if (Of(Link)->Closed) {
    Fail("a transmit on a closed link");
  }
  if (Length < NET_ETHER_HEADER_SIZE || Length > NET_ETHER_MAX_FRAME) {
    Fail("a frame sent that no wire carries");
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Frame);
  Of(Link)->Sent.emplace_back(Bytes, Bytes + Length);
  return EFI_SUCCESS;
}

inline EFI_STATUS Receive(NETWORK_LINK *Link, VOID *Buffer, UINTN Size, UINTN *Length) {
  LINK *Self = Of(Link);
  if (Self->Ring.empty()) {
    return EFI_NOT_READY;
  }
  FRAME Frame = std::move(Self->Ring.front());
  Self->Ring.pop_front();
  if (!Frame.empty() && Size != 0) {
    std::memcpy(Buffer, Frame.data(), Frame.size() < Size ? Frame.size() : Size);
  }
  *Length = Frame.size();
  return EFI_SUCCESS;
}

inline BOOLEAN Pending(NETWORK_LINK *Link) { return !Of(Link)->Ring.empty(); }

inline VOID SetReceiveFilter(NETWORK_LINK *Link, BOOLEAN Promiscuous, BOOLEAN AllMulticast, UINTN Count,
                             CONST EFI_MAC_ADDRESS *Addresses) {
  if (Count != 0 && Addresses == nullptr) {
    Fail("a multicast list without addresses");
  }
  Of(Link)->Promiscuous = Promiscuous;
  Of(Link)->AllMulticast = AllMulticast;
  Of(Link)->MulticastCount = Count;
}

inline BOOLEAN MediaPresent(NETWORK_LINK *Link) { return Of(Link)->Media; }

// The harness owns the record: the controller only marks it closed.
inline VOID Close(NETWORK_LINK *Link) { Of(Link)->Closed = true; }

inline UINTN TakeDropped(NETWORK_LINK *Link) {
  UINTN Count = Of(Link)->Dropped;
  Of(Link)->Dropped = 0;
  return Count;
}

inline void Init(LINK &Self, const UINT8 (&Mac)[6]) {
  Self.Link = {Transmit, Receive, Pending, SetReceiveFilter, MediaPresent, Close, {}, TakeDropped};
  std::memcpy(Self.Link.PermanentAddress.Addr, Mac, sizeof(Mac));
}

// A controller over Link (VLAN 0: untagged), failing the run when the platform cannot make one.
inline EFI_HANDLE Controller(LINK &Link, UINT16 VlanId) {
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(NetworkControllerCreate(&Link.Link, VlanId, &Handle))) {
    Fail("no controller over the link");
  }
  return Handle;
}

inline void Destroy(LINK &Link, EFI_HANDLE Controller) {
  if (EFI_ERROR(NetworkControllerDestroy(Controller)) || !Link.Closed) {
    Fail("the controller did not go");
  }
}

// Ethernet framing of a payload.
inline FRAME Ethernet(const UINT8 *Destination, const UINT8 *Source, UINT16 EtherType, const UINT8 *Payload,
                      size_t Length) {
  FRAME Frame(NET_ETHER_HEADER_SIZE + Length);
  std::memcpy(Frame.data(), Destination, NET_ETHER_ADDR_LEN);
  std::memcpy(Frame.data() + 6, Source, NET_ETHER_ADDR_LEN);
  NetWriteBe16(Frame.data() + 12, EtherType);
  if (Length != 0) {
    std::memcpy(Frame.data() + NET_ETHER_HEADER_SIZE, Payload, Length);
  }
  return Frame;
}

} // namespace FuzzLink
