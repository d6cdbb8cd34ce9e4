// A TAP device: the firmware is the far end of the Linux interface, with a station address of its own.
#include "HostedLink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

struct FD_LINK {
  NETWORK_LINK Link; // first: the firmware's pointer is the record's
  int Fd;
};

FD_LINK *FdOf(NETWORK_LINK *Link) { return reinterpret_cast<FD_LINK *>(Link); }

EFI_STATUS FdTransmit(NETWORK_LINK *Link, CONST VOID *Frame, UINTN Length) {
  ssize_t Written = write(FdOf(Link)->Fd, Frame, Length);
  return Written == static_cast<ssize_t>(Length) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS FdReceive(NETWORK_LINK *Link, VOID *Buffer, UINTN Size, UINTN *Length) {
  // A frame larger than the caller's buffer must still be consumed and reported with its real length.
  UINT8 Frame[65536];
  ssize_t Read = read(FdOf(Link)->Fd, Frame, sizeof(Frame));
  if (Read <= 0) {
    return EFI_NOT_READY;
  }
  std::memcpy(Buffer, Frame, std::min<size_t>(Size, static_cast<size_t>(Read)));
  *Length = static_cast<UINTN>(Read);
  return EFI_SUCCESS;
}

BOOLEAN FdPending(NETWORK_LINK *Link) {
  pollfd Poll = {FdOf(Link)->Fd, POLLIN, 0};
  return poll(&Poll, 1, 0) > 0 && (Poll.revents & POLLIN) != 0;
}

// The TAP device hands us everything the kernel sends; the controller filters.
VOID FdSetReceiveFilter(NETWORK_LINK *, BOOLEAN, BOOLEAN, UINTN, CONST EFI_MAC_ADDRESS *) {}

BOOLEAN FdMediaPresent(NETWORK_LINK *) { return TRUE; }

VOID FdClose(NETWORK_LINK *Link) {
  close(FdOf(Link)->Fd);
  delete FdOf(Link);
}

} // namespace

NETWORK_LINK *HostedLinkTapCreate(const std::string &Name, const EFI_MAC_ADDRESS &Mac, std::string *Error) {
  if (Name.empty() || Name.size() >= IFNAMSIZ) {
    *Error = "tap: the interface name must have 1 to " + std::to_string(IFNAMSIZ - 1) + " characters";
    return nullptr;
  }
  int Fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) {
    *Error = std::string("tap: cannot open /dev/net/tun: ") + std::strerror(errno);
    return nullptr;
  }
  ifreq Request = {};
  Request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(Request.ifr_name, Name.c_str(), IFNAMSIZ - 1);
  if (ioctl(Fd, TUNSETIFF, &Request) < 0) {
    *Error = "tap: cannot create or attach " + Name + ": " + std::strerror(errno);
    close(Fd);
    return nullptr;
  }
  auto *Tap = new FD_LINK{};
  // The kernel keeps the device's queue bounded and its drops to itself.
  Tap->Link = {FdTransmit, FdReceive, FdPending, FdSetReceiveFilter, FdMediaPresent, FdClose, Mac, nullptr};
  Tap->Fd = Fd;
  return &Tap->Link;
}
