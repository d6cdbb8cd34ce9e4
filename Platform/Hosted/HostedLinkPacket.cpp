// A raw AF_PACKET socket on an existing interface (a veth end, a bridge port). The interface is put in
// promiscuous mode, since the firmware's station address is not the interface's own.
#include "HostedLink.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct PACKET_LINK {
  NETWORK_LINK Link; // first: the firmware's pointer is the record's
  int Fd;
  int IfIndex;
};

PACKET_LINK *PacketOf(NETWORK_LINK *Link) { return reinterpret_cast<PACKET_LINK *>(Link); }

EFI_STATUS PacketTransmit(NETWORK_LINK *Link, CONST VOID *Frame, UINTN Length) {
  ssize_t Sent = send(PacketOf(Link)->Fd, Frame, Length, 0);
  return Sent == static_cast<ssize_t>(Length) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS PacketReceive(NETWORK_LINK *Link, VOID *Buffer, UINTN Size, UINTN *Length) {
  UINT8 Frame[65536];
  for (;;) {
    sockaddr_ll From = {};
    socklen_t FromLength = sizeof(From);
    // MSG_TRUNC: the real length even when the frame is cut.
    ssize_t Read = recvfrom(PacketOf(Link)->Fd, Frame, sizeof(Frame), MSG_TRUNC,
                            reinterpret_cast<sockaddr *>(&From), &FromLength);
    if (Read <= 0) {
      return EFI_NOT_READY;
    }
    // Our own transmissions come back on the socket; the wire would not show them to us.
    if (From.sll_pkttype == PACKET_OUTGOING) {
      continue;
    }
    std::memcpy(Buffer, Frame, std::min<size_t>({Size, static_cast<size_t>(Read), sizeof(Frame)}));
    *Length = static_cast<UINTN>(Read);
    return EFI_SUCCESS;
  }
}

BOOLEAN PacketPending(NETWORK_LINK *Link) {
  pollfd Poll = {PacketOf(Link)->Fd, POLLIN, 0};
  return poll(&Poll, 1, 0) > 0 && (Poll.revents & POLLIN) != 0;
}

VOID PacketSetReceiveFilter(NETWORK_LINK *, BOOLEAN, BOOLEAN, UINTN, CONST EFI_MAC_ADDRESS *) {}

// The carrier of the host interface.
BOOLEAN PacketMediaPresent(NETWORK_LINK *Link) {
  char Name[IF_NAMESIZE] = {};
  if (if_indextoname(static_cast<unsigned>(PacketOf(Link)->IfIndex), Name) == nullptr) {
    return FALSE;
  }
  std::string Path = std::string("/sys/class/net/") + Name + "/carrier";
  FILE *File = std::fopen(Path.c_str(), "r");
  if (File == nullptr) {
    return TRUE;
  }
  int Carrier = std::fgetc(File);
  std::fclose(File);
  return Carrier != '0';
}

VOID PacketClose(NETWORK_LINK *Link) {
  close(PacketOf(Link)->Fd);
  delete PacketOf(Link);
}

} // namespace

NETWORK_LINK *HostedLinkPacketCreate(const std::string &Name, const EFI_MAC_ADDRESS &Mac, std::string *Error) {
  unsigned Index = if_nametoindex(Name.c_str());
  if (Name.empty() || Index == 0) {
    *Error = "packet: no interface named '" + Name + "'";
    return nullptr;
  }
  int Fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (Fd < 0) {
    *Error = std::string("packet: cannot open a raw socket: ") + std::strerror(errno);
    return nullptr;
  }
  sockaddr_ll Address = {};
  Address.sll_family = AF_PACKET;
  Address.sll_protocol = htons(ETH_P_ALL);
  Address.sll_ifindex = static_cast<int>(Index);
  packet_mreq Membership = {};
  Membership.mr_ifindex = static_cast<int>(Index);
  Membership.mr_type = PACKET_MR_PROMISC;
  if (bind(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) < 0 ||
      setsockopt(Fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &Membership, sizeof(Membership)) < 0) {
    *Error = "packet: cannot bind to " + Name + ": " + std::strerror(errno);
    close(Fd);
    return nullptr;
  }
  auto *Packet = new PACKET_LINK{};
  Packet->Link = {PacketTransmit, PacketReceive, PacketPending, PacketSetReceiveFilter, PacketMediaPresent,
                  PacketClose, Mac};
  Packet->Fd = Fd;
  Packet->IfIndex = static_cast<int>(Index);
  return &Packet->Link;
}
