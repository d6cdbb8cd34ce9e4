// A raw AF_PACKET socket on an existing interface (a veth end, a bridge port). The interface is put in
// promiscuous mode, since the firmware's station address is not the interface's own.
#include "HostedLink.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t VLAN_TAG_SIZE = 4;
constexpr size_t MAC_PAIR_SIZE = 12; // destination and source, which the tag follows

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
  // Room in front for an 802.1Q tag: the kernel takes tags off before the socket sees the frame and hands them
  // over beside it, while the controller expects them on the wire.
  UINT8 Frame[VLAN_TAG_SIZE + 65536];
  for (;;) {
    sockaddr_ll From = {};
    iovec Data = {Frame + VLAN_TAG_SIZE, sizeof(Frame) - VLAN_TAG_SIZE};
    alignas(cmsghdr) UINT8 Control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr Message = {};
    Message.msg_name = &From;
    Message.msg_namelen = sizeof(From);
    Message.msg_iov = &Data;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = sizeof(Control);
    // MSG_TRUNC: the real length even when the frame is cut.
    ssize_t Read = recvmsg(PacketOf(Link)->Fd, &Message, MSG_TRUNC);
    if (Read <= 0) {
      return EFI_NOT_READY;
    }
    // Our own transmissions come back on the socket; the wire would not show them to us.
    if (From.sll_pkttype == PACKET_OUTGOING) {
      continue;
    }
    UINT8 *Start = Frame + VLAN_TAG_SIZE;
    size_t Held = std::min<size_t>(static_cast<size_t>(Read), sizeof(Frame) - VLAN_TAG_SIZE);
    size_t Real = static_cast<size_t>(Read);
    for (cmsghdr *Header = CMSG_FIRSTHDR(&Message); Header != nullptr; Header = CMSG_NXTHDR(&Message, Header)) {
      if (Header->cmsg_level != SOL_PACKET || Header->cmsg_type != PACKET_AUXDATA) {
        continue;
      }
      tpacket_auxdata Aux;
      std::memcpy(&Aux, CMSG_DATA(Header), sizeof(Aux));
      bool Tagged = (Aux.tp_status & TP_STATUS_VLAN_VALID) != 0 || Aux.tp_vlan_tci != 0;
      if (Tagged && Held >= MAC_PAIR_SIZE) {
        UINT16 Tpid = (Aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? Aux.tp_vlan_tpid : 0x8100;
        std::memmove(Frame, Start, MAC_PAIR_SIZE);
        Frame[12] = static_cast<UINT8>(Tpid >> 8);
        Frame[13] = static_cast<UINT8>(Tpid);
        Frame[14] = static_cast<UINT8>(Aux.tp_vlan_tci >> 8);
        Frame[15] = static_cast<UINT8>(Aux.tp_vlan_tci);
        Start = Frame;
        Held += VLAN_TAG_SIZE;
        Real += VLAN_TAG_SIZE;
      }
    }
    std::memcpy(Buffer, Start, std::min<size_t>(Size, Held));
    *Length = static_cast<UINTN>(Real);
    return EFI_SUCCESS;
  }
}

BOOLEAN PacketPending(NETWORK_LINK *Link) {
  pollfd Poll = {PacketOf(Link)->Fd, POLLIN, 0};
  return poll(&Poll, 1, 0) > 0 && (Poll.revents & POLLIN) != 0;
}

VOID PacketSetReceiveFilter(NETWORK_LINK *, BOOLEAN, BOOLEAN, UINTN, CONST EFI_MAC_ADDRESS *) {}

// Up with its carrier. Asked through the socket itself, so that the answer comes from the namespace the interface
// lives in, and a vanished interface is no link.
BOOLEAN PacketMediaPresent(NETWORK_LINK *Link) {
  ifreq Request = {};
  Request.ifr_ifindex = PacketOf(Link)->IfIndex;
  if (ioctl(PacketOf(Link)->Fd, SIOCGIFNAME, &Request) < 0 || ioctl(PacketOf(Link)->Fd, SIOCGIFFLAGS, &Request) < 0) {
    return FALSE;
  }
  return (Request.ifr_flags & IFF_UP) != 0 && (Request.ifr_flags & IFF_RUNNING) != 0;
}

// The socket's buffer is the ring: the kernel counts what did not fit and resets the count when asked.
UINTN PacketTakeDropped(NETWORK_LINK *Link) {
  tpacket_stats Statistics = {};
  socklen_t Size = sizeof(Statistics);
  if (getsockopt(PacketOf(Link)->Fd, SOL_PACKET, PACKET_STATISTICS, &Statistics, &Size) < 0) {
    return 0;
  }
  return Statistics.tp_drops;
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
  int On = 1;
  if (bind(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) < 0 ||
      setsockopt(Fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &Membership, sizeof(Membership)) < 0 ||
      setsockopt(Fd, SOL_PACKET, PACKET_AUXDATA, &On, sizeof(On)) < 0) {
    *Error = "packet: cannot bind to " + Name + ": " + std::strerror(errno);
    close(Fd);
    return nullptr;
  }
  auto *Packet = new PACKET_LINK{};
  Packet->Link = {PacketTransmit,     PacketReceive, PacketPending, PacketSetReceiveFilter,
                  PacketMediaPresent, PacketClose,   Mac,           PacketTakeDropped};
  Packet->Fd = Fd;
  Packet->IfIndex = static_cast<int>(Index);
  return &Packet->Link;
}
