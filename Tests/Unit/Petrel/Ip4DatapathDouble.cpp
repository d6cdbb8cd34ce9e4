/*
 * Records datagrams passed to output or delivery, so that tests can inspect them later. A send
 * that succeeds also puts its packet in OnTheLink, where it waits until CompleteSent passes it to
 * its callback; a failed send leaves the packet with the caller. Delivery copies what it needs and
 * releases the packet at once. Reset clears the records and results but leaves waiting packets
 * alone.
 */
#include "Ip4DatapathDouble.h"

#include "Ip4Input.h"
#include "Ip4Output.h"

#include <utility>

namespace Ip4Double {

std::vector<SentDatagram> Sent;
std::vector<DeliveredDatagram> Delivered;
EFI_STATUS OutputResult = EFI_SUCCESS;
EFI_STATUS DeliveryResult = EFI_SUCCESS;

namespace {
struct Pending {
  NET_BUFFER *Packet;
  IP4_FRAME_DONE Callback;
  VOID *Context;
};
std::vector<Pending> OnTheLink;
} // namespace

std::vector<std::uint8_t> Bytes(NET_BUFFER *Packet) {
  std::vector<std::uint8_t> Out(Packet->TotalSize);
  // An empty packet gives an empty vector without a copy call.
  if (!Out.empty()) {
    NetBufferCopyOut(Packet, 0, Packet->TotalSize, Out.data());
  }
  return Out;
}

void Reset() {
  Sent.clear();
  Delivered.clear();
  OutputResult = EFI_SUCCESS;
  DeliveryResult = EFI_SUCCESS;
}

void CompleteSent(EFI_STATUS IoStatus) {
  // The list is taken over before the callbacks run, so a callback that sends again adds to the
  // new list and not to the one being walked.
  std::vector<Pending> Now = std::move(OnTheLink);
  OnTheLink.clear();
  for (const Pending &Frame : Now) {
    Frame.Callback(nullptr, Frame.Packet, IoStatus, 0, Frame.Context);
  }
}

std::size_t PendingSends() { return OnTheLink.size(); }

} // namespace Ip4Double

// Their program links none of the modules these stand in for, so they are the only definitions.
EFI_STATUS Ip4OutputDatagram(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_CHILD_INSTANCE *IpInstance OPTIONAL,
                             IN NET_BUFFER *Packet, IN EFI_IP4_HEADER *Head, IN UINT8 *Option OPTIONAL,
                             IN UINT32 OptLen, IN IP4_ADDR GateWay, IN IP4_FRAME_DONE Callback,
                             IN VOID *Context OPTIONAL) {
  Ip4Double::SentDatagram Record{};
  Record.Service = IpSb;
  Record.Instance = IpInstance;
  Record.Head = *Head;
  if (Option != nullptr) {
    Record.Options.assign(Option, Option + OptLen);
  }
  Record.Gateway = GateWay;
  Record.Callback = Callback;
  Record.Context = Context;
  Record.Payload = Ip4Double::Bytes(Packet);
  // Measured in the first block, from its start to the start of its data.
  Record.HeadRoom = Packet->BlockOp[0].Head - Packet->BlockOp[0].BlockHead;
  // Recorded ahead of the result check, so failed sends appear in Sent too.
  Ip4Double::Sent.push_back(std::move(Record));
  if (EFI_ERROR(Ip4Double::OutputResult)) {
    return Ip4Double::OutputResult;
  }
  Ip4Double::OnTheLink.push_back({Packet, Callback, Context});
  return EFI_SUCCESS;
}

EFI_STATUS Ip4DeliverToInterfaces(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet,
                                  IN UINT8 *Option OPTIONAL, IN UINT32 OptionLen) {
  // The delivery status and the payload live in the packet, so both are read before the release.
  Ip4Double::Delivered.push_back({IpSb, *Head, Ip4FragmentInfoOf(Packet)->DeliveryStatus, Ip4Double::Bytes(Packet),
                                  Option != nullptr || OptionLen != 0});
  NetBufferRelease(Packet);
  return Ip4Double::DeliveryResult;
}

VOID Ip4LinkFreePacketOnSent(IN IP4_CHILD_INSTANCE *Instance OPTIONAL, IN NET_BUFFER *Packet OPTIONAL,
                             IN EFI_STATUS IoStatus, IN UINT32 LinkFlag, IN VOID *Context OPTIONAL) {
  (VOID) Instance;
  (VOID) IoStatus;
  (VOID) LinkFlag;
  (VOID) Context;
  NetBufferRelease(Packet);
}
