// Stand-ins for the output path, the delivery to instances and the link's send completion, for the tests of the
// modules that only hand datagrams on (ICMP, IGMP). They record what they are given, byte for byte, and keep the
// sent packets until the test completes them, as the link would.
#pragma once
#include "Ip4Driver.h"
#include "Ip4If.h"

#include <Library/NetLib.h>

#include <cstdint>
#include <vector>

namespace Ip4Double {

std::vector<std::uint8_t> Bytes(NET_BUFFER *Packet);

struct SentDatagram {
  IP4_SERVICE_CONTEXT *Service;
  IP4_CHILD_INSTANCE *Instance;
  EFI_IP4_HEADER Head; // the template, host order
  std::vector<std::uint8_t> Options;
  IP4_ADDR Gateway;
  IP4_FRAME_DONE Callback;
  VOID *Context;
  std::vector<std::uint8_t> Payload;
  UINT32 HeadRoom; // what the packet had in front of its data
  IP4_ADDR Source() const { return EFI_IP4(Head.SourceAddress); }
  IP4_ADDR Destination() const { return EFI_IP4(Head.DestinationAddress); }
};

struct DeliveredDatagram {
  IP4_SERVICE_CONTEXT *Service;
  EFI_IP4_HEADER Head;
  EFI_STATUS DeliveryStatus;
  std::vector<std::uint8_t> Payload;
  bool WithOptions;
};

// Everything handed over since the last Reset; Reset also sets the results back to EFI_SUCCESS.
extern std::vector<SentDatagram> Sent;
extern std::vector<DeliveredDatagram> Delivered;
extern EFI_STATUS OutputResult;   // an error: the packet stays the caller's, as the real path promises
extern EFI_STATUS DeliveryResult; // delivery takes the packet whatever it returns
void Reset();
// Runs the completions of the packets still "on the link", as a transmit completion would.
void CompleteSent(EFI_STATUS IoStatus = EFI_SUCCESS);
std::size_t PendingSends();

} // namespace Ip4Double
