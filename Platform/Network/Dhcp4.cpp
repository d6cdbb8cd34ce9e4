// The DHCPv4 client (RFC 2131, options from RFC 2132 and RFC 3396) behind EFI_DHCP4_PROTOCOL. One service per
// controller runs the state machine over a UDP4 child on port 68; children share it: one configured child owns
// the process and every child sees its state and lease. TransmitReceive exchanges run on UDP4 children of their
// own, one per listen point.
//
// Times count in ticks of the service's 100 ms timer. All state is touched at TPL_CALLBACK under DHCP_LOCK, which
// also parks completions that arrive meanwhile (UDP4 may dispatch DPCs from inside its own calls), so that a reply
// is never taken in the middle of a transition. A blocking Start, RenewRebind or TransmitReceive drives the same
// tick by hand between polls of the UDP child, so it also works when the caller sits at TPL_CALLBACK.
#include "NetworkInternal.h"

#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Protocol/Dhcp4.h>
#include <Uefi/Protocol/Udp4.h>

namespace {

constexpr UINT32 DHCP_SERVICE_SIGNATURE = SIGNATURE_32('D', 'H', 'C', 'S');
constexpr UINT32 DHCP_INSTANCE_SIGNATURE = SIGNATURE_32('D', 'H', 'C', 'I');

constexpr UINT64 DHCP_TICK = 1000000; // 100 ms in 100 ns units
constexpr UINT32 DHCP_TICKS_PER_SECOND = 10;
constexpr UINTN DHCP_POLL_US = 10000; // a blocking call's step between polls
constexpr UINT32 DHCP_POLLS_PER_TICK = 10;

constexpr UINT16 DHCP_SERVER_PORT = 67;
constexpr UINT16 DHCP_CLIENT_PORT = 68;
constexpr UINT8 BOOTP_REQUEST = 1, BOOTP_REPLY = 2;
constexpr UINT32 DHCP_PACKET_HEAD = offsetof(EFI_DHCP4_PACKET, Dhcp4);
constexpr UINT32 DHCP_FIXED = sizeof(EFI_DHCP4_HEADER) + 4; // the header and the magic cookie
constexpr UINT32 DHCP_OFFSET_XID = offsetof(EFI_DHCP4_HEADER, Xid);
constexpr UINT32 DHCP_OFFSET_SECONDS = offsetof(EFI_DHCP4_HEADER, Seconds);
constexpr UINT32 DHCP_OFFSET_FLAGS = offsetof(EFI_DHCP4_HEADER, Reserved);
constexpr UINT32 DHCP_OFFSET_CIADDR = offsetof(EFI_DHCP4_HEADER, ClientAddr);
constexpr UINT32 DHCP_OFFSET_YIADDR = offsetof(EFI_DHCP4_HEADER, YourAddr);
constexpr UINT32 DHCP_OFFSET_CHADDR = offsetof(EFI_DHCP4_HEADER, ClientHwAddr);
constexpr UINT32 DHCP_OFFSET_SNAME = offsetof(EFI_DHCP4_HEADER, ServerName);
constexpr UINT32 DHCP_OFFSET_FILE = offsetof(EFI_DHCP4_HEADER, BootFileName);
constexpr UINT32 DHCP_SNAME_SIZE = sizeof(EFI_DHCP4_HEADER::ServerName);
constexpr UINT32 DHCP_FILE_SIZE = sizeof(EFI_DHCP4_HEADER::BootFileName);
constexpr UINT32 DHCP_CHADDR_SIZE = sizeof(EFI_DHCP4_HEADER::ClientHwAddr);
constexpr UINT8 DHCP_MAGIC[4] = {99, 130, 83, 99};
// RFC 1542: relays may drop BOOTP messages shorter than this.
constexpr UINT32 DHCP_MIN_MESSAGE = 300;
// RFC 2132: the smallest maximum message size a client may announce.
constexpr UINT32 DHCP_MIN_MAX_MESSAGE = 576;
constexpr UINT32 DHCP_MAX_DATAGRAM = 65535;
// Room for the caller's options in a datagram, beside the fixed header and our own options.
constexpr UINTN DHCP_MAX_CALLER_OPTIONS = DHCP_MAX_DATAGRAM - 28 - 512;
constexpr UINT16 DHCP_FLAG_BROADCAST = 0x8000;

constexpr UINT8 DHCP_OPT_PAD = 0, DHCP_OPT_SUBNET_MASK = 1, DHCP_OPT_ROUTER = 3, DHCP_OPT_REQUESTED_IP = 50,
                DHCP_OPT_LEASE_TIME = 51, DHCP_OPT_OVERLOAD = 52, DHCP_OPT_MESSAGE_TYPE = 53, DHCP_OPT_SERVER_ID = 54,
                DHCP_OPT_PARAMETER_LIST = 55, DHCP_OPT_MAX_MESSAGE = 57, DHCP_OPT_T1 = 58, DHCP_OPT_T2 = 59,
                DHCP_OPT_CLIENT_ID = 61, DHCP_OPT_END = 255;
constexpr UINT8 DHCP_OVERLOAD_FILE = 1, DHCP_OVERLOAD_SNAME = 2;

constexpr UINT8 DHCP_DISCOVER = 1, DHCP_OFFER = 2, DHCP_REQUEST = 3, DHCP_DECLINE = 4, DHCP_ACK = 5, DHCP_NAK = 6,
                DHCP_RELEASE = 7;

// What a caller gets when it leaves the try counts at zero: 4 tries, waiting 4, 8, 16 and 32 s (RFC 2131 4.1).
constexpr UINT32 DHCP_DEFAULT_TIMEOUTS[] = {4, 8, 16, 32};
// Asked for when the caller brings no parameter request list of its own: the network set-up, the lease timers
// and what a network boot needs.
constexpr UINT8 DHCP_DEFAULT_PARAMETERS[] = {1, 3, 6, 15, 28, 51, 54, 58, 59, 66, 67};
constexpr UINT32 DHCP_MAX_OFFERS = 8;
// A run that keeps being refused (NAK) gives up after this many fresh starts.
constexpr UINT32 DHCP_MAX_RESTARTS = 3;
constexpr UINT32 DHCP_MAX_RESPONSES = 16;
// RFC 2131 4.4.5: the shortest wait between renewal or rebinding requests.
constexpr UINT32 DHCP_RENEW_MIN_WAIT = 60;
constexpr UINT32 DHCP_INFINITE = 0xFFFFFFFF;

struct DHCP_SERVICE;
struct DHCP_EXCHANGE;
struct DHCP_LISTENER;

enum DHCP_IO_KIND : UINT8 { DhcpIoReceive, DhcpIoTransmit };

// A token lent to a UDP child: in Service->Pending while the child holds it, in Service->Done once it
// completed, until DhcpSettle takes it.
struct DHCP_IO {
  LIST_ENTRY Link;
  DHCP_SERVICE *Service;
  DHCP_IO_KIND Kind;
  BOOLEAN Main;            // on the service's own UDP child
  BOOLEAN Cancelled;       // the service asked for it back
  EFI_UDP4_PROTOCOL *Udp;  // NULL once its child is gone
  DHCP_LISTENER *Listener; // receive of a TransmitReceive listener
  DHCP_EXCHANGE *Exchange; // transmit of a TransmitReceive
  EFI_UDP4_COMPLETION_TOKEN Token;
  EFI_UDP4_TRANSMIT_DATA TxData;
  EFI_UDP4_SESSION_DATA Session;
  EFI_IPv4_ADDRESS Gateway;
  UINT32 Length;
  UINT8 Data[1]; // transmit: the datagram
};

struct DHCP_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;
  DHCP_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_DHCP4_PROTOCOL Protocol;
  BOOLEAN Destroyed;
  UINTN Waiting; // blocking calls under way on this child
  DHCP_EXCHANGE *Exchange;
};

struct DHCP_LISTENER {
  DHCP_EXCHANGE *Exchange;
  EFI_HANDLE Child;
  EFI_UDP4_PROTOCOL *Udp;
  DHCP_IO *Rx;
};

struct DHCP_EXCHANGE {
  LIST_ENTRY Link;
  DHCP_INSTANCE *Instance;
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token;
  UINT32 Xid;
  UINT8 HwLength;
  UINT8 ClientHw[DHCP_CHADDR_SIZE];
  UINT32 TicksLeft;
  DHCP_IO *Tx;
  UINT32 ResponseCount;
  EFI_DHCP4_PACKET *Responses[DHCP_MAX_RESPONSES];
  UINT32 ListenerCount;
  DHCP_LISTENER Listeners[1]; // ListenerCount of them
};

struct DHCP_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE Controller;
  EFI_HANDLE Agent;
  EFI_SERVICE_BINDING_PROTOCOL *UdpBinding;
  EFI_HANDLE UdpChild;
  EFI_UDP4_PROTOCOL *Udp;
  BOOLEAN UdpConfigured;
  UINT32 UdpStation; // host order, as configured
  UINT32 UdpMask;
  DHCP_IO *Rx; // the receive posted on the service's child
  UINTN TxOut; // transmits on the service's child not completed yet
  BOOLEAN UnconfigureWhenIdle;
  LIST_ENTRY Pending;
  LIST_ENTRY Done;
  LIST_ENTRY Exchanges;
  LIST_ENTRY Children;
  UINTN ChildCount;
  EFI_EVENT Timer;
  UINTN Busy;     // DHCP_LOCK depth
  UINTN Blocking; // blocking calls driving the tick by hand
  UINTN InCallback;
  BOOLEAN InTick;
  // In the driver's Stop: UDP children are handed back closed, for the UDP4 driver to destroy (see DhcpDriverStop).
  BOOLEAN InDriverStop;
  BOOLEAN Stopping;

  // The link, from the UDP child's SNP mode data.
  BOOLEAN HaveLink;
  EFI_MAC_ADDRESS Mac;
  UINT8 HwType;
  UINT8 HwLength;
  UINT16 MaxMessage;
  UINT32 Random;

  // The configured child and a copy of its configuration that the service owns.
  DHCP_INSTANCE *Owner;
  EFI_DHCP4_CONFIG_DATA Config;
  VOID *ConfigStorage;

  // The exchange in progress.
  EFI_DHCP4_STATE State;
  UINT32 Xid;
  UINT32 Sends;         // transmissions of the current message
  UINT32 WaitTicks;     // until it goes again or the wait ends; 0: nothing is waited for
  UINT32 ExchangeTicks; // since the acquisition or renewal began (the secs field)
  UINT32 RequestTicks;  // since the exchange's REQUEST first went out: a lease counts from there
  EFI_DHCP4_PACKET *Message;
  EFI_DHCP4_PACKET *Offers[DHCP_MAX_OFFERS];
  UINT32 OfferCount;
  EFI_DHCP4_PACKET *Selected;
  UINT32 Restarts;
  BOOLEAN ManualRenew; // RenewRebind: the request try count applies, and running out of it keeps the lease

  // The lease (host-order addresses) and the last ACK or NAK.
  EFI_DHCP4_PACKET *Reply;
  UINT32 ClientAddress;
  UINT32 ServerAddress;
  UINT32 Router;
  UINT32 SubnetMask;
  UINT32 LeaseTime; // seconds, DHCP_INFINITE
  UINT64 T1Ticks;
  UINT64 T2Ticks;
  UINT64 LeaseTicks;

  // The run a Start or RenewRebind caller waits for.
  BOOLEAN RunActive;
  UINTN RunId;
  EFI_EVENT RunEvent;
  EFI_STATUS RunStatus;
};

VOID DhcpSettle(DHCP_SERVICE *Service);

// TPL_CALLBACK for a scope; the outermost lock takes the completions that arrived meanwhile on its way out.
class DHCP_LOCK {
public:
  explicit DHCP_LOCK(DHCP_SERVICE *Service) : Tpl(TPL_CALLBACK), Service(Service) { Service->Busy++; }
  ~DHCP_LOCK() {
    if (Service->Busy == 1) {
      DhcpSettle(Service);
    }
    Service->Busy--;
  }
  DHCP_LOCK(const DHCP_LOCK &) = delete;
  DHCP_LOCK &operator=(const DHCP_LOCK &) = delete;

private:
  NET_TPL_GUARD Tpl;
  DHCP_SERVICE *Service;
};

//
// Addresses and bytes.
//
UINT32 DhcpReadBe32(CONST UINT8 *Bytes) {
  return (static_cast<UINT32>(Bytes[0]) << 24) | (static_cast<UINT32>(Bytes[1]) << 16) |
         (static_cast<UINT32>(Bytes[2]) << 8) | Bytes[3];
}
VOID DhcpWriteBe32(UINT8 *Bytes, UINT32 Value) {
  Bytes[0] = static_cast<UINT8>(Value >> 24);
  Bytes[1] = static_cast<UINT8>(Value >> 16);
  Bytes[2] = static_cast<UINT8>(Value >> 8);
  Bytes[3] = static_cast<UINT8>(Value);
}
UINT32 DhcpIpOf(CONST EFI_IPv4_ADDRESS &Address) { return DhcpReadBe32(Address.Addr); }
EFI_IPv4_ADDRESS DhcpEfiIp(UINT32 Address) {
  EFI_IPv4_ADDRESS Result;
  DhcpWriteBe32(Result.Addr, Address);
  return Result;
}

// An address a station may hold: class A, B or C, neither network 0 nor loopback.
BOOLEAN DhcpIsStationAddress(UINT32 Address) {
  UINT32 Network = Address >> 24;
  return Network != 0 && Network != 127 && Network < 224;
}
UINT32 DhcpClassMask(UINT32 Address) {
  if ((Address >> 31) == 0) {
    return 0xFF000000;
  }
  return (Address >> 30) == 2 ? 0xFFFF0000 : 0xFFFFFF00;
}
BOOLEAN DhcpIsContiguousMask(UINT32 Mask) { return Mask != 0 && (~Mask & (~Mask + 1)) == 0; }

UINT8 *DhcpBytes(EFI_DHCP4_PACKET *Packet) { return reinterpret_cast<UINT8 *>(&Packet->Dhcp4); }
CONST UINT8 *DhcpBytes(CONST EFI_DHCP4_PACKET *Packet) { return reinterpret_cast<CONST UINT8 *>(&Packet->Dhcp4); }

EFI_DHCP4_PACKET *DhcpAllocatePacket(UINT32 Length) {
  EFI_DHCP4_PACKET *Packet = static_cast<EFI_DHCP4_PACKET *>(AllocateZeroPool(DHCP_PACKET_HEAD + Length));
  if (Packet != nullptr) {
    Packet->Size = DHCP_PACKET_HEAD + Length;
    Packet->Length = Length;
  }
  return Packet;
}

VOID DhcpFreePacket(EFI_DHCP4_PACKET *&Packet) {
  if (Packet != nullptr) {
    FreePool(Packet);
    Packet = nullptr;
  }
}

//
// Options. The options field is read first, then file and sname when option 52 lends them (RFC 2131 4.1); an
// option that runs past its area makes the whole packet malformed. A missing end option just ends the area.
//
template <typename VISIT> BOOLEAN DhcpWalkArea(CONST UINT8 *Area, UINT32 Length, VISIT &Visit) {
  UINT32 Offset = 0;
  while (Offset < Length) {
    UINT8 Code = Area[Offset];
    if (Code == DHCP_OPT_PAD) {
      Offset++;
      continue;
    }
    if (Code == DHCP_OPT_END) {
      return TRUE;
    }
    if (Length - Offset < 2 || Area[Offset + 1] > Length - Offset - 2) {
      return FALSE;
    }
    Visit(reinterpret_cast<CONST EFI_DHCP4_PACKET_OPTION *>(Area + Offset));
    Offset += 2 + Area[Offset + 1];
  }
  return TRUE;
}

// Visits every option but pads and ends. The packet is known to hold at least the fixed header and the cookie.
template <typename VISIT> BOOLEAN DhcpWalkOptions(CONST EFI_DHCP4_PACKET *Packet, VISIT &&Visit) {
  CONST UINT8 *Bytes = DhcpBytes(Packet);
  UINT32 OverloadLength = 0;
  UINT8 Overload = 0;
  auto First = [&](CONST EFI_DHCP4_PACKET_OPTION *Option) {
    if (Option->OpCode == DHCP_OPT_OVERLOAD) {
      if (OverloadLength == 0 && Option->Length != 0) {
        Overload = Option->Data[0];
      }
      OverloadLength += Option->Length;
    }
    Visit(Option);
  };
  if (!DhcpWalkArea(Bytes + DHCP_FIXED, Packet->Length - DHCP_FIXED, First)) {
    return FALSE;
  }
  if (OverloadLength != 1 || Overload > (DHCP_OVERLOAD_FILE | DHCP_OVERLOAD_SNAME)) {
    return TRUE;
  }
  if ((Overload & DHCP_OVERLOAD_FILE) != 0 && !DhcpWalkArea(Bytes + DHCP_OFFSET_FILE, DHCP_FILE_SIZE, Visit)) {
    return FALSE;
  }
  if ((Overload & DHCP_OVERLOAD_SNAME) != 0 && !DhcpWalkArea(Bytes + DHCP_OFFSET_SNAME, DHCP_SNAME_SIZE, Visit)) {
    return FALSE;
  }
  return TRUE;
}

// Room for the fixed header and the cookie, lengths that agree, and options that stay in their areas.
BOOLEAN DhcpPacketWellFormed(CONST EFI_DHCP4_PACKET *Packet) {
  if (Packet == nullptr || Packet->Size < DHCP_PACKET_HEAD || Packet->Length > Packet->Size - DHCP_PACKET_HEAD ||
      Packet->Length < DHCP_FIXED || CompareMem(DhcpBytes(Packet) + DHCP_FIXED - 4, DHCP_MAGIC, 4) != 0) {
    return FALSE;
  }
  return DhcpWalkOptions(Packet, [](CONST EFI_DHCP4_PACKET_OPTION *) {});
}

// An option's value with all its instances joined (RFC 3396): the whole length, the first bytes kept.
struct DHCP_VALUE {
  UINT32 Length;
  UINT8 Data[4];
};

// What the client needs of a reply, host order; zeros for what is absent or unusable.
struct DHCP_REPLY {
  UINT8 Type;
  UINT32 ServerId;
  UINT32 YourAddress;
  BOOLEAN HasLease;
  UINT32 Lease;
  UINT32 T1;
  UINT32 T2;
  UINT32 SubnetMask;
  UINT32 Router;
};

// FALSE for a reply the client cannot use: no message type or no server identifier of the right size.
BOOLEAN DhcpReadReply(CONST EFI_DHCP4_PACKET *Packet, DHCP_REPLY *Reply) {
  DHCP_VALUE Type = {}, Server = {}, Lease = {}, T1 = {}, T2 = {}, Mask = {}, Router = {};
  BOOLEAN WellFormed = DhcpWalkOptions(Packet, [&](CONST EFI_DHCP4_PACKET_OPTION *Option) {
    DHCP_VALUE *Value = nullptr;
    switch (Option->OpCode) {
    case DHCP_OPT_MESSAGE_TYPE:
      Value = &Type;
      break;
    case DHCP_OPT_SERVER_ID:
      Value = &Server;
      break;
    case DHCP_OPT_LEASE_TIME:
      Value = &Lease;
      break;
    case DHCP_OPT_T1:
      Value = &T1;
      break;
    case DHCP_OPT_T2:
      Value = &T2;
      break;
    case DHCP_OPT_SUBNET_MASK:
      Value = &Mask;
      break;
    case DHCP_OPT_ROUTER:
      Value = &Router;
      break;
    default:
      return;
    }
    for (UINT32 Index = 0; Index < Option->Length; Index++, Value->Length++) {
      if (Value->Length < sizeof(Value->Data)) {
        Value->Data[Value->Length] = Option->Data[Index];
      }
    }
  });
  if (!WellFormed || Type.Length != 1 || Server.Length != 4) {
    return FALSE;
  }
  ZeroMem(Reply, sizeof(*Reply));
  Reply->Type = Type.Data[0];
  Reply->ServerId = DhcpReadBe32(Server.Data);
  Reply->YourAddress = DhcpReadBe32(DhcpBytes(Packet) + DHCP_OFFSET_YIADDR);
  if (Lease.Length == 4) {
    Reply->HasLease = TRUE;
    Reply->Lease = DhcpReadBe32(Lease.Data);
  }
  Reply->T1 = T1.Length == 4 ? DhcpReadBe32(T1.Data) : 0;
  Reply->T2 = T2.Length == 4 ? DhcpReadBe32(T2.Data) : 0;
  if (Mask.Length == 4 && DhcpIsContiguousMask(DhcpReadBe32(Mask.Data))) {
    Reply->SubnetMask = DhcpReadBe32(Mask.Data);
  }
  if (Router.Length >= 4 && Router.Length % 4 == 0) {
    Reply->Router = DhcpReadBe32(Router.Data);
  }
  return TRUE;
}

//
// The configuration copy: the option table, the timeouts and the option bytes in one allocation.
//
EFI_STATUS DhcpCheckConfig(CONST EFI_DHCP4_CONFIG_DATA *Config) {
  if ((Config->DiscoverTryCount != 0 && Config->DiscoverTimeout == nullptr) ||
      (Config->RequestTryCount != 0 && Config->RequestTimeout == nullptr) ||
      (Config->OptionCount != 0 && Config->OptionList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Client = DhcpIpOf(Config->ClientAddress);
  if (Client != 0 && !DhcpIsStationAddress(Client)) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINT32 Index = 0; Index < Config->DiscoverTryCount; Index++) {
    if (Config->DiscoverTimeout[Index] == 0) {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (UINT32 Index = 0; Index < Config->RequestTryCount; Index++) {
    if (Config->RequestTimeout[Index] == 0) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // The options go into every message, and a message is one UDP datagram.
  UINTN OptionBytes = 0;
  for (UINT32 Index = 0; Index < Config->OptionCount; Index++) {
    CONST EFI_DHCP4_PACKET_OPTION *Option = Config->OptionList[Index];
    if (Option == nullptr || Option->OpCode == DHCP_OPT_PAD || Option->OpCode == DHCP_OPT_END) {
      return EFI_INVALID_PARAMETER;
    }
    OptionBytes += 2 + static_cast<UINTN>(Option->Length);
    if (OptionBytes > DHCP_MAX_CALLER_OPTIONS) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

// Copies Source into Copy; Source may point into the storage being replaced, so nothing is freed here.
EFI_STATUS DhcpCopyConfig(CONST EFI_DHCP4_CONFIG_DATA *Source, EFI_DHCP4_CONFIG_DATA *Copy, VOID **Storage) {
  UINTN TableSize = static_cast<UINTN>(Source->OptionCount) * sizeof(EFI_DHCP4_PACKET_OPTION *);
  UINTN TimeoutSize =
      (static_cast<UINTN>(Source->DiscoverTryCount) + static_cast<UINTN>(Source->RequestTryCount)) * sizeof(UINT32);
  UINTN OptionSize = 0;
  for (UINT32 Index = 0; Index < Source->OptionCount; Index++) {
    OptionSize += 2 + static_cast<UINTN>(Source->OptionList[Index]->Length);
  }
  *Copy = *Source;
  *Storage = nullptr;
  UINTN Total = TableSize + TimeoutSize + OptionSize;
  if (Total == 0) {
    Copy->DiscoverTimeout = nullptr;
    Copy->RequestTimeout = nullptr;
    Copy->OptionList = nullptr;
    return EFI_SUCCESS;
  }
  UINT8 *Blob = static_cast<UINT8 *>(AllocatePool(Total));
  if (Blob == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Table = reinterpret_cast<EFI_DHCP4_PACKET_OPTION **>(Blob);
  auto *Timeouts = reinterpret_cast<UINT32 *>(Blob + TableSize);
  UINT8 *Bytes = Blob + TableSize + TimeoutSize;
  CopyMem(Timeouts, Source->DiscoverTimeout, Source->DiscoverTryCount * sizeof(UINT32));
  CopyMem(Timeouts + Source->DiscoverTryCount, Source->RequestTimeout, Source->RequestTryCount * sizeof(UINT32));
  for (UINT32 Index = 0; Index < Source->OptionCount; Index++) {
    CONST EFI_DHCP4_PACKET_OPTION *Option = Source->OptionList[Index];
    Table[Index] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Bytes);
    Bytes[0] = Option->OpCode;
    Bytes[1] = Option->Length;
    CopyMem(Bytes + 2, Option->Data, Option->Length);
    Bytes += 2 + Option->Length;
  }
  Copy->DiscoverTimeout = Source->DiscoverTryCount != 0 ? Timeouts : nullptr;
  Copy->RequestTimeout = Source->RequestTryCount != 0 ? Timeouts + Source->DiscoverTryCount : nullptr;
  Copy->OptionList = Source->OptionCount != 0 ? Table : nullptr;
  *Storage = Blob;
  return EFI_SUCCESS;
}

VOID DhcpFreeConfig(DHCP_SERVICE *Service) {
  if (Service->ConfigStorage != nullptr) {
    FreePool(Service->ConfigStorage);
    Service->ConfigStorage = nullptr;
  }
  ZeroMem(&Service->Config, sizeof(Service->Config));
}

UINT32 DhcpTries(UINT32 Count) { return Count != 0 ? Count : ARRAY_SIZE(DHCP_DEFAULT_TIMEOUTS); }

// The wait, in ticks, after the Index-th transmission (from 0) of a DISCOVER or of a REQUEST.
UINT32 DhcpTimeoutTicks(DHCP_SERVICE *Service, BOOLEAN Discover, UINT32 Index) {
  UINT32 Count = Discover ? Service->Config.DiscoverTryCount : Service->Config.RequestTryCount;
  CONST UINT32 *Table = Discover ? Service->Config.DiscoverTimeout : Service->Config.RequestTimeout;
  UINT32 Seconds = Count != 0 ? Table[MIN(Index, Count - 1)]
                              : DHCP_DEFAULT_TIMEOUTS[MIN<UINT32>(Index, ARRAY_SIZE(DHCP_DEFAULT_TIMEOUTS) - 1)];
  // A wait that starts between ticks has only a fraction of the next one: one more keeps it from ending early.
  UINT64 Ticks = static_cast<UINT64>(Seconds) * DHCP_TICKS_PER_SECOND + (Service->InTick ? 0 : 1);
  return Ticks > MAX_UINT32 ? MAX_UINT32 : static_cast<UINT32>(Ticks);
}

CONST EFI_DHCP4_PACKET_OPTION *DhcpCallerOption(DHCP_SERVICE *Service, UINT8 Code) {
  for (UINT32 Index = 0; Index < Service->Config.OptionCount; Index++) {
    if (Service->Config.OptionList[Index]->OpCode == Code) {
      return Service->Config.OptionList[Index];
    }
  }
  return nullptr;
}

//
// Messages.
//
struct DHCP_MESSAGE_FIELDS {
  UINT8 Type;
  BOOLEAN Broadcast;
  UINT32 ClientAddress; // ciaddr
  UINT32 Requested;     // option 50, 0: none
  UINT32 Server;        // option 54, 0: none
};

// DISCOVER and REQUEST carry the caller's options; DECLINE and RELEASE only what RFC 2131 table 5 lets them
// (the caller's client identifier among it).
BOOLEAN DhcpFullMessage(UINT8 Type) { return Type == DHCP_DISCOVER || Type == DHCP_REQUEST; }

// Whether the caller's option goes into the message: never the ones the protocol itself fills in.
BOOLEAN DhcpCallerOptionGoes(CONST DHCP_MESSAGE_FIELDS &Fields, UINT8 Code) {
  // The client identifier has its place beside the message type, in every message.
  if (Code == DHCP_OPT_MESSAGE_TYPE || Code == DHCP_OPT_SERVER_ID || Code == DHCP_OPT_OVERLOAD ||
      Code == DHCP_OPT_CLIENT_ID) {
    return FALSE;
  }
  if (Code == DHCP_OPT_REQUESTED_IP) {
    return Fields.Type == DHCP_DISCOVER && Fields.Requested == 0;
  }
  return DhcpFullMessage(Fields.Type);
}

UINT8 *DhcpPutOption(UINT8 *Cursor, UINT8 Code, UINT8 Length, CONST VOID *Data) {
  Cursor[0] = Code;
  Cursor[1] = Length;
  CopyMem(Cursor + 2, Data, Length);
  return Cursor + 2 + Length;
}

UINT8 *DhcpPutAddress(UINT8 *Cursor, UINT8 Code, UINT32 Address) {
  UINT8 Bytes[4];
  DhcpWriteBe32(Bytes, Address);
  return DhcpPutOption(Cursor, Code, 4, Bytes);
}

EFI_DHCP4_PACKET *DhcpBuildMessage(DHCP_SERVICE *Service, CONST DHCP_MESSAGE_FIELDS &Fields) {
  BOOLEAN Full = DhcpFullMessage(Fields.Type);
  BOOLEAN OwnMaxMessage = Full && DhcpCallerOption(Service, DHCP_OPT_MAX_MESSAGE) == nullptr;
  BOOLEAN OwnParameters = Full && DhcpCallerOption(Service, DHCP_OPT_PARAMETER_LIST) == nullptr;
  UINT32 Length = DHCP_FIXED + 3;
  Length += Fields.Requested != 0 ? 6 : 0;
  Length += Fields.Server != 0 ? 6 : 0;
  CONST EFI_DHCP4_PACKET_OPTION *CallerClientId = DhcpCallerOption(Service, DHCP_OPT_CLIENT_ID);
  BOOLEAN OwnClientId = CallerClientId == nullptr;
  Length += OwnClientId ? 3 + Service->HwLength : 2 + CallerClientId->Length;
  Length += OwnMaxMessage ? 4 : 0;
  Length += OwnParameters ? 2 + sizeof(DHCP_DEFAULT_PARAMETERS) : 0;
  for (UINT32 Index = 0; Index < Service->Config.OptionCount; Index++) {
    CONST EFI_DHCP4_PACKET_OPTION *Option = Service->Config.OptionList[Index];
    if (DhcpCallerOptionGoes(Fields, Option->OpCode)) {
      Length += 2 + Option->Length;
    }
  }
  Length += 1;
  EFI_DHCP4_PACKET *Packet = DhcpAllocatePacket(MAX(Length, DHCP_MIN_MESSAGE));
  if (Packet == nullptr) {
    return nullptr;
  }
  UINT8 *Bytes = DhcpBytes(Packet);
  Bytes[0] = BOOTP_REQUEST;
  Bytes[1] = Service->HwType;
  Bytes[2] = Service->HwLength;
  DhcpWriteBe32(Bytes + DHCP_OFFSET_XID, Service->Xid);
  NetWriteBe16(Bytes + DHCP_OFFSET_FLAGS, Fields.Broadcast ? DHCP_FLAG_BROADCAST : 0);
  DhcpWriteBe32(Bytes + DHCP_OFFSET_CIADDR, Fields.ClientAddress);
  CopyMem(Bytes + DHCP_OFFSET_CHADDR, Service->Mac.Addr, Service->HwLength);
  CopyMem(Bytes + DHCP_FIXED - 4, DHCP_MAGIC, 4);

  UINT8 *Cursor = Bytes + DHCP_FIXED;
  Cursor = DhcpPutOption(Cursor, DHCP_OPT_MESSAGE_TYPE, 1, &Fields.Type);
  if (!OwnClientId) {
    Cursor = DhcpPutOption(Cursor, DHCP_OPT_CLIENT_ID, CallerClientId->Length, CallerClientId->Data);
  } else {
    UINT8 ClientId[1 + DHCP_CHADDR_SIZE];
    ClientId[0] = Service->HwType;
    CopyMem(ClientId + 1, Service->Mac.Addr, Service->HwLength);
    Cursor = DhcpPutOption(Cursor, DHCP_OPT_CLIENT_ID, static_cast<UINT8>(1 + Service->HwLength), ClientId);
  }
  if (Fields.Requested != 0) {
    Cursor = DhcpPutAddress(Cursor, DHCP_OPT_REQUESTED_IP, Fields.Requested);
  }
  if (Fields.Server != 0) {
    Cursor = DhcpPutAddress(Cursor, DHCP_OPT_SERVER_ID, Fields.Server);
  }
  if (OwnMaxMessage) {
    UINT8 Size[2];
    NetWriteBe16(Size, Service->MaxMessage);
    Cursor = DhcpPutOption(Cursor, DHCP_OPT_MAX_MESSAGE, 2, Size);
  }
  if (OwnParameters) {
    Cursor = DhcpPutOption(Cursor, DHCP_OPT_PARAMETER_LIST, sizeof(DHCP_DEFAULT_PARAMETERS), DHCP_DEFAULT_PARAMETERS);
  }
  for (UINT32 Index = 0; Index < Service->Config.OptionCount; Index++) {
    CONST EFI_DHCP4_PACKET_OPTION *Option = Service->Config.OptionList[Index];
    if (DhcpCallerOptionGoes(Fields, Option->OpCode)) {
      Cursor = DhcpPutOption(Cursor, Option->OpCode, Option->Length, Option->Data);
    }
  }
  *Cursor = DHCP_OPT_END;
  return Packet;
}

//
// The UDP side: tokens lent out, their completions, and the service's child.
//
VOID EFIAPI DhcpIoDpc(IN VOID *Context) {
  DHCP_IO *Io = static_cast<DHCP_IO *>(Context);
  DHCP_SERVICE *Service = Io->Service;
  RemoveEntryList(&Io->Link);
  InsertTailList(&Service->Done, &Io->Link);
  if (Service->Busy == 0) {
    DHCP_LOCK Lock(Service);
  }
}

VOID EFIAPI DhcpIoNotify(IN EFI_EVENT Event, IN VOID *Context) {
  if (gNetworkDpc != nullptr) {
    gNetworkDpc->QueueDpc(gNetworkDpc, TPL_CALLBACK, DhcpIoDpc, Context);
  }
}

DHCP_IO *DhcpNewIo(DHCP_SERVICE *Service, DHCP_IO_KIND Kind, EFI_UDP4_PROTOCOL *Udp, UINT32 Length) {
  DHCP_IO *Io = static_cast<DHCP_IO *>(AllocateZeroPool(sizeof(DHCP_IO) + Length));
  if (Io == nullptr) {
    return nullptr;
  }
  Io->Service = Service;
  Io->Kind = Kind;
  Io->Udp = Udp;
  Io->Main = Udp == Service->Udp;
  Io->Length = Length;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, DhcpIoNotify, Io, &Io->Token.Event))) {
    FreePool(Io);
    return nullptr;
  }
  return Io;
}

VOID DhcpFreeIo(DHCP_IO *Io) {
  gBS->CloseEvent(Io->Token.Event);
  FreePool(Io);
}

EFI_STATUS DhcpPostReceive(DHCP_SERVICE *Service, EFI_UDP4_PROTOCOL *Udp, DHCP_LISTENER *Listener) {
  DHCP_IO *Io = DhcpNewIo(Service, DhcpIoReceive, Udp, 0);
  if (Io == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Io->Listener = Listener;
  InsertTailList(&Service->Pending, &Io->Link);
  EFI_STATUS Status = Udp->Receive(Udp, &Io->Token);
  if (EFI_ERROR(Status)) {
    RemoveEntryList(&Io->Link);
    DhcpFreeIo(Io);
    return Status;
  }
  if (Listener != nullptr) {
    Listener->Rx = Io;
  } else {
    Service->Rx = Io;
  }
  return EFI_SUCCESS;
}

// Sends Length bytes of Data to Destination:Port (host order); a failure is a lost datagram to the caller.
EFI_STATUS DhcpTransmit(DHCP_SERVICE *Service, EFI_UDP4_PROTOCOL *Udp, CONST UINT8 *Data, UINT32 Length,
                        UINT32 Destination, UINT16 Port, UINT32 Gateway, DHCP_EXCHANGE *Exchange) {
  DHCP_IO *Io = DhcpNewIo(Service, DhcpIoTransmit, Udp, Length);
  if (Io == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Io->Data, Data, Length);
  Io->Exchange = Exchange;
  Io->Session.DestinationAddress = DhcpEfiIp(Destination);
  Io->Session.DestinationPort = Port;
  Io->Gateway = DhcpEfiIp(Gateway);
  Io->TxData.UdpSessionData = &Io->Session;
  Io->TxData.GatewayAddress = Gateway != 0 ? &Io->Gateway : nullptr;
  Io->TxData.DataLength = Length;
  Io->TxData.FragmentCount = 1;
  Io->TxData.FragmentTable[0].FragmentLength = Length;
  Io->TxData.FragmentTable[0].FragmentBuffer = Io->Data;
  Io->Token.Packet.TxData = &Io->TxData;
  InsertTailList(&Service->Pending, &Io->Link);
  EFI_STATUS Status = Udp->Transmit(Udp, &Io->Token);
  if (EFI_ERROR(Status)) {
    RemoveEntryList(&Io->Link);
    DhcpFreeIo(Io);
    return Status;
  }
  if (Io->Main) {
    Service->TxOut++;
  }
  if (Exchange != nullptr) {
    Exchange->Tx = Io;
  }
  return EFI_SUCCESS;
}

EFI_UDP4_CONFIG_DATA DhcpUdpConfig(UINT32 Station, UINT32 Mask, UINT16 Port) {
  EFI_UDP4_CONFIG_DATA Config = {};
  Config.AcceptBroadcast = TRUE;
  // TransmitReceive listeners share port 68 with the service's child.
  Config.AllowDuplicatePort = TRUE;
  Config.TimeToLive = 64;
  Config.StationAddress = DhcpEfiIp(Station);
  Config.SubnetMask = DhcpEfiIp(Mask);
  Config.StationPort = Port;
  return Config;
}

VOID DhcpUdpStop(DHCP_SERVICE *Service) {
  Service->UnconfigureWhenIdle = FALSE;
  if (!Service->UdpConfigured) {
    return;
  }
  Service->UdpConfigured = FALSE;
  // What was posted completes as cancelled and is dropped when it is settled.
  Service->Rx = nullptr;
  Service->Udp->Configure(Service->Udp, nullptr);
}

// The service's child on Station/Mask (host order), with a receive posted.
EFI_STATUS DhcpUdpUse(DHCP_SERVICE *Service, UINT32 Station, UINT32 Mask) {
  Service->UnconfigureWhenIdle = FALSE;
  if (Service->UdpConfigured && (Service->UdpStation != Station || Service->UdpMask != Mask)) {
    DhcpUdpStop(Service);
  }
  if (!Service->UdpConfigured) {
    EFI_UDP4_CONFIG_DATA Config = DhcpUdpConfig(Station, Mask, DHCP_CLIENT_PORT);
    EFI_STATUS Status = Service->Udp->Configure(Service->Udp, &Config);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Service->UdpConfigured = TRUE;
    Service->UdpStation = Station;
    Service->UdpMask = Mask;
  }
  if (Service->Rx == nullptr) {
    return DhcpPostReceive(Service, Service->Udp, nullptr);
  }
  return EFI_SUCCESS;
}

// Nothing needs the child while no exchange runs: it lets go of its address once what it sends has left.
VOID DhcpUdpIdle(DHCP_SERVICE *Service) {
  if (Service->UdpConfigured) {
    Service->UnconfigureWhenIdle = TRUE;
  }
}

// The receive's bytes as a packet of ours; NULL when it cannot be one.
EFI_DHCP4_PACKET *DhcpPacketFromReceive(CONST EFI_UDP4_RECEIVE_DATA *RxData) {
  if (RxData->DataLength > DHCP_MAX_DATAGRAM) {
    return nullptr;
  }
  EFI_DHCP4_PACKET *Packet = DhcpAllocatePacket(RxData->DataLength);
  if (Packet == nullptr) {
    return nullptr;
  }
  UINT32 Copied = 0;
  for (UINT32 Index = 0; Index < RxData->FragmentCount && Copied < RxData->DataLength; Index++) {
    CONST EFI_UDP4_FRAGMENT_DATA &Fragment = RxData->FragmentTable[Index];
    UINT32 Piece = MIN(Fragment.FragmentLength, RxData->DataLength - Copied);
    if (Piece != 0 && Fragment.FragmentBuffer == nullptr) {
      break;
    }
    CopyMem(DhcpBytes(Packet) + Copied, Fragment.FragmentBuffer, Piece);
    Copied += Piece;
  }
  Packet->Length = Copied;
  return Packet;
}

//
// The run a caller waits for.
//
// The process ends by itself: bound, failed, or given up by the callback. Its event is signalled then; a run the
// owner ends (Stop, Release, a new configuration) is not signalled, since the owner knows, and its event's
// notification may be what is calling in.
VOID DhcpRunEnd(DHCP_SERVICE *Service, EFI_STATUS Status, BOOLEAN Signal = TRUE) {
  if (!Service->RunActive) {
    return;
  }
  Service->RunActive = FALSE;
  Service->RunStatus = Status;
  if (!Signal) {
    Service->RunEvent = nullptr;
  }
  if (Service->RunEvent != nullptr) {
    EFI_EVENT Event = Service->RunEvent;
    Service->RunEvent = nullptr;
    gBS->SignalEvent(Event);
  }
}

EFI_STATUS DhcpNotifyUser(DHCP_SERVICE *Service, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet,
                          EFI_DHCP4_PACKET **NewPacket) {
  if (NewPacket != nullptr) {
    *NewPacket = nullptr;
  }
  EFI_DHCP4_CALLBACK Callback = Service->Config.Dhcp4Callback;
  if (Callback == nullptr || Service->Owner == nullptr) {
    return EFI_SUCCESS;
  }
  Service->InCallback++;
  EFI_STATUS Status =
      Callback(&Service->Owner->Protocol, Service->Config.CallbackContext, Service->State, Event, Packet, NewPacket);
  Service->InCallback--;
  if (NewPacket != nullptr && *NewPacket == Packet) {
    *NewPacket = nullptr;
  }
  return Status;
}

UINT32 DhcpNextXid(DHCP_SERVICE *Service) {
  // xorshift32: cheap, and never stuck at zero once seeded non-zero.
  UINT32 X = Service->Random;
  X ^= X << 13;
  X ^= X >> 17;
  X ^= X << 5;
  Service->Random = X;
  return X;
}

VOID DhcpSeedRandom(DHCP_SERVICE *Service) {
  EFI_TIME Time = {};
  UINT32 Seed = Service->Random ^ 0x9E3779B9u ^ static_cast<UINT32>(reinterpret_cast<UINTN>(Service) >> 4);
  if (gRT != nullptr && !EFI_ERROR(gRT->GetTime(&Time, nullptr))) {
    Seed ^= Time.Nanosecond ^ (static_cast<UINT32>(Time.Second) << 8) ^ (static_cast<UINT32>(Time.Minute) << 16) ^
            (static_cast<UINT32>(Time.Hour) << 24);
  }
  for (UINT32 Index = 0; Index < Service->HwLength; Index++) {
    Seed = (Seed << 5) ^ (Seed >> 27) ^ Service->Mac.Addr[Index];
  }
  Service->Random = Seed != 0 ? Seed : 0x2545F491u;
  DhcpNextXid(Service);
}

// What the client is: its hardware address and the largest message it can take, from the child's SNP data.
BOOLEAN DhcpLearnLink(DHCP_SERVICE *Service, BOOLEAN *MediaPresent) {
  EFI_SIMPLE_NETWORK_MODE Snp = {};
  EFI_STATUS Status = Service->Udp->GetModeData(Service->Udp, nullptr, nullptr, nullptr, &Snp);
  if ((EFI_ERROR(Status) && Status != EFI_NOT_STARTED) || Snp.HwAddressSize == 0 ||
      Snp.HwAddressSize > DHCP_CHADDR_SIZE) {
    return Service->HaveLink;
  }
  if (MediaPresent != nullptr) {
    *MediaPresent = !Snp.MediaPresentSupported || Snp.MediaPresent;
  }
  if (!Service->HaveLink) {
    Service->Mac = Snp.CurrentAddress;
    Service->HwLength = static_cast<UINT8>(Snp.HwAddressSize);
    Service->HwType = Snp.IfType != 0 ? Snp.IfType : NET_IFTYPE_ETHERNET;
    // The IPv4 and UDP headers come out of the link's packet.
    UINT32 Room = Snp.MaxPacketSize > 28 ? Snp.MaxPacketSize - 28 : 0;
    Service->MaxMessage = static_cast<UINT16>(MIN<UINT32>(MAX(Room, DHCP_MIN_MAX_MESSAGE), 0xFFFF));
    Service->HaveLink = TRUE;
    DhcpSeedRandom(Service);
  }
  return TRUE;
}

//
// The state machine.
//
BOOLEAN DhcpHoldsLease(CONST DHCP_SERVICE *Service) {
  return Service->State == Dhcp4Bound || Service->State == Dhcp4Renewing || Service->State == Dhcp4Rebinding;
}

EFI_DHCP4_STATE DhcpInitialState(CONST DHCP_SERVICE *Service) {
  return DhcpIpOf(Service->Config.ClientAddress) != 0 ? Dhcp4InitReboot : Dhcp4Init;
}

VOID DhcpFreeOffers(DHCP_SERVICE *Service) {
  for (UINT32 Index = 0; Index < Service->OfferCount; Index++) {
    DhcpFreePacket(Service->Offers[Index]);
  }
  Service->OfferCount = 0;
}

// Forgets the exchange in progress: its message, offers and timer.
VOID DhcpClearExchange(DHCP_SERVICE *Service) {
  DhcpFreePacket(Service->Message);
  DhcpFreeOffers(Service);
  DhcpFreePacket(Service->Selected);
  Service->Sends = 0;
  Service->WaitTicks = 0;
  Service->ManualRenew = FALSE;
}

VOID DhcpClearLease(DHCP_SERVICE *Service) {
  DhcpFreePacket(Service->Reply);
  Service->ClientAddress = 0;
  Service->ServerAddress = 0;
  Service->Router = 0;
  Service->SubnetMask = 0;
  Service->LeaseTime = 0;
  Service->T1Ticks = 0;
  Service->T2Ticks = 0;
  Service->LeaseTicks = 0;
}

// Sends the current message (again). Where it goes follows the state: from the lease's address while the lease
// is kept, unicast to the server while renewing, broadcast otherwise.
EFI_STATUS DhcpSendMessage(DHCP_SERVICE *Service) {
  BOOLEAN Leased = Service->State == Dhcp4Renewing || Service->State == Dhcp4Rebinding;
  UINT32 Destination = Service->State == Dhcp4Renewing ? Service->ServerAddress : 0xFFFFFFFF;
  Service->Sends++;
  NetWriteBe16(DhcpBytes(Service->Message) + DHCP_OFFSET_SECONDS,
               static_cast<UINT16>(MIN<UINT32>(Service->ExchangeTicks / DHCP_TICKS_PER_SECOND, 0xFFFF)));
  EFI_STATUS Status = DhcpUdpUse(Service, Leased ? Service->ClientAddress : 0, Leased ? Service->SubnetMask : 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return DhcpTransmit(Service, Service->Udp, DhcpBytes(Service->Message), Service->Message->Length, Destination,
                      DHCP_SERVER_PORT, 0, nullptr);
}

// Builds the message, shows it to the callback (which may swap it for its own) and sends it. EFI_ABORTED: the
// callback said so; EFI_OUT_OF_RESOURCES: there was no message to send. A lost datagram is not an error: the
// retransmission covers it.
EFI_STATUS DhcpBeginMessage(DHCP_SERVICE *Service, CONST DHCP_MESSAGE_FIELDS &Fields, EFI_DHCP4_EVENT Event) {
  DhcpFreePacket(Service->Message);
  Service->Sends = 0;
  Service->Message = DhcpBuildMessage(Service, Fields);
  if (Service->Message == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_DHCP4_PACKET *NewPacket = nullptr;
  EFI_STATUS Status = DhcpNotifyUser(Service, Event, Service->Message, &NewPacket);
  if (NewPacket != nullptr) {
    if (DhcpPacketWellFormed(NewPacket)) {
      DhcpFreePacket(Service->Message);
      Service->Message = NewPacket;
      // Replies answer the transaction that really went out.
      Service->Xid = DhcpReadBe32(DhcpBytes(NewPacket) + DHCP_OFFSET_XID);
    } else {
      FreePool(NewPacket);
    }
  }
  if (Status == EFI_ABORTED) {
    DhcpFreePacket(Service->Message);
    return EFI_ABORTED;
  }
  DhcpSendMessage(Service);
  return EFI_SUCCESS;
}

// The run fails: back to the configured initial state, the callback told.
VOID DhcpFail(DHCP_SERVICE *Service, EFI_STATUS Status) {
  DhcpClearExchange(Service);
  Service->State = DhcpInitialState(Service);
  DhcpNotifyUser(Service, Dhcp4Fail, nullptr, nullptr);
  DhcpUdpIdle(Service);
  DhcpRunEnd(Service, Status);
}

// The callback aborted the acquisition.
VOID DhcpAbort(DHCP_SERVICE *Service) {
  DhcpClearExchange(Service);
  Service->State = DhcpInitialState(Service);
  DhcpUdpIdle(Service);
  DhcpRunEnd(Service, EFI_ABORTED);
}

// The lease is gone without a word to the server.
VOID DhcpDropLease(DHCP_SERVICE *Service) {
  DhcpClearExchange(Service);
  DhcpClearLease(Service);
  Service->State = Dhcp4Init;
  DhcpUdpIdle(Service);
}

// The lease ran out or the server took it back: the address goes and the callback hears of it.
VOID DhcpLoseLease(DHCP_SERVICE *Service, EFI_STATUS Status, EFI_DHCP4_PACKET *Nak) {
  DhcpDropLease(Service);
  Service->Reply = Nak;
  DhcpNotifyUser(Service, Dhcp4AddressLost, nullptr, nullptr);
  DhcpRunEnd(Service, Status);
}

VOID DhcpEnterSelecting(DHCP_SERVICE *Service) {
  DhcpClearExchange(Service);
  Service->Xid = DhcpNextXid(Service);
  Service->ExchangeTicks = 0;
  Service->State = Dhcp4Selecting;
  DHCP_MESSAGE_FIELDS Fields = {DHCP_DISCOVER, TRUE, 0, DhcpIpOf(Service->Config.ClientAddress), 0};
  EFI_STATUS Status = DhcpBeginMessage(Service, Fields, Dhcp4SendDiscover);
  if (Status == EFI_ABORTED) {
    DhcpAbort(Service);
  } else if (EFI_ERROR(Status)) {
    DhcpFail(Service, Status);
  } else {
    Service->WaitTicks = DhcpTimeoutTicks(Service, TRUE, 0);
  }
}

VOID DhcpEnterRebooting(DHCP_SERVICE *Service) {
  DhcpClearExchange(Service);
  Service->Xid = DhcpNextXid(Service);
  Service->ExchangeTicks = 0;
  Service->RequestTicks = 0;
  Service->State = Dhcp4Rebooting;
  DHCP_MESSAGE_FIELDS Fields = {DHCP_REQUEST, TRUE, 0, DhcpIpOf(Service->Config.ClientAddress), 0};
  EFI_STATUS Status = DhcpBeginMessage(Service, Fields, Dhcp4SendRequest);
  if (Status == EFI_ABORTED) {
    DhcpAbort(Service);
  } else if (EFI_ERROR(Status)) {
    DhcpFail(Service, Status);
  } else {
    Service->WaitTicks = DhcpTimeoutTicks(Service, FALSE, 0);
  }
}

// An offer the client can request: well formed, with the fields it needs and an address a station may hold.
BOOLEAN DhcpUsableOffer(CONST EFI_DHCP4_PACKET *Packet, DHCP_REPLY *Reply) {
  return DhcpPacketWellFormed(Packet) && DhcpReadReply(Packet, Reply) && Reply->Type == DHCP_OFFER &&
         DhcpIsStationAddress(Reply->YourAddress);
}

VOID DhcpEnterRequesting(DHCP_SERVICE *Service) {
  DHCP_REPLY Offer;
  DhcpReadReply(Service->Selected, &Offer);
  Service->State = Dhcp4Requesting;
  // The tick under way counts whole: the lease's deadlines come a little early rather than late.
  Service->RequestTicks = 0;
  // The same transaction as the DISCOVER (RFC 2131 3.1).
  DHCP_MESSAGE_FIELDS Fields = {DHCP_REQUEST, TRUE, 0, Offer.YourAddress, Offer.ServerId};
  EFI_STATUS Status = DhcpBeginMessage(Service, Fields, Dhcp4SendRequest);
  if (Status == EFI_ABORTED) {
    DhcpAbort(Service);
  } else if (EFI_ERROR(Status)) {
    DhcpFail(Service, Status);
  } else {
    Service->WaitTicks = DhcpTimeoutTicks(Service, FALSE, 0);
  }
}

VOID DhcpSelectOffer(DHCP_SERVICE *Service) {
  EFI_DHCP4_PACKET *Chosen = Service->Offers[0];
  EFI_DHCP4_PACKET *NewPacket = nullptr;
  EFI_STATUS Status = DhcpNotifyUser(Service, Dhcp4SelectOffer, Chosen, &NewPacket);
  if (NewPacket != nullptr) {
    // The callback may point at one of the offers it was shown, or hand over one of its own.
    UINT32 Index = 0;
    while (Index < Service->OfferCount && Service->Offers[Index] != NewPacket) {
      Index++;
    }
    DHCP_REPLY Reply;
    if (Index < Service->OfferCount) {
      Chosen = NewPacket;
    } else if (Status != EFI_ABORTED && DhcpUsableOffer(NewPacket, &Reply)) {
      Chosen = NewPacket;
    } else {
      FreePool(NewPacket);
    }
  }
  if (Status == EFI_ABORTED) {
    DhcpAbort(Service);
    return;
  }
  for (UINT32 Index = 0; Index < Service->OfferCount; Index++) {
    if (Service->Offers[Index] == Chosen) {
      Service->Offers[Index] = nullptr;
    }
  }
  DhcpFreeOffers(Service);
  DhcpFreePacket(Service->Selected);
  Service->Selected = Chosen;
  DhcpEnterRequesting(Service);
}

VOID DhcpOnOffer(DHCP_SERVICE *Service, EFI_DHCP4_PACKET *Packet, CONST DHCP_REPLY &Reply) {
  if (!DhcpIsStationAddress(Reply.YourAddress) || Service->OfferCount == DHCP_MAX_OFFERS) {
    FreePool(Packet);
    return;
  }
  Service->Offers[Service->OfferCount++] = Packet;
  EFI_STATUS Status = DhcpNotifyUser(Service, Dhcp4RcvdOffer, Packet, nullptr);
  if (Status == EFI_ABORTED) {
    DhcpAbort(Service);
  } else if (Status != EFI_NOT_READY) {
    DhcpSelectOffer(Service);
  }
}

UINT64 DhcpSecondsToTicks(UINT32 Seconds) { return static_cast<UINT64>(Seconds) * DHCP_TICKS_PER_SECOND; }

// Lease timers from the ACK: options 58 and 59 when they make sense, else half and seven eighths of the lease
// (RFC 2131 4.4.5); a T1 that would come after T2 falls back to half of T2.
VOID DhcpBind(DHCP_SERVICE *Service, EFI_DHCP4_PACKET *Ack, CONST DHCP_REPLY &Reply) {
  UINT64 RequestTicks = Service->RequestTicks;
  DhcpClearExchange(Service);
  DhcpClearLease(Service);
  Service->Reply = Ack;
  Service->ClientAddress = Reply.YourAddress;
  Service->ServerAddress = Reply.ServerId;
  Service->Router = Reply.Router;
  Service->SubnetMask = Reply.SubnetMask != 0 ? Reply.SubnetMask : DhcpClassMask(Reply.YourAddress);
  Service->LeaseTime = Reply.Lease;
  if (Reply.Lease != DHCP_INFINITE) {
    UINT64 Lease = DhcpSecondsToTicks(Reply.Lease);
    UINT64 T2 = Reply.T2 != 0 && Reply.T2 < Reply.Lease ? DhcpSecondsToTicks(Reply.T2) : Lease * 7 / 8;
    UINT64 T1 = Reply.T1 != 0 && DhcpSecondsToTicks(Reply.T1) < T2 ? DhcpSecondsToTicks(Reply.T1) : Lease / 2;
    Service->T1Ticks = T1 < T2 ? T1 : T2 / 2;
    Service->T2Ticks = T2;
  }
  Service->LeaseTicks = RequestTicks;
  Service->State = Dhcp4Bound;
  DhcpNotifyUser(Service, Dhcp4BoundCompleted, Service->Reply, nullptr);
  DhcpRunEnd(Service, EFI_SUCCESS);
}

VOID DhcpDecline(DHCP_SERVICE *Service, CONST DHCP_REPLY &Reply) {
  DhcpClearExchange(Service);
  Service->State = DhcpInitialState(Service);
  DHCP_MESSAGE_FIELDS Fields = {DHCP_DECLINE, TRUE, 0, Reply.YourAddress, Reply.ServerId};
  if (DhcpBeginMessage(Service, Fields, Dhcp4SendDecline) == EFI_SUCCESS) {
    DhcpFreePacket(Service->Message);
  }
  DhcpAbort(Service);
}

// RFC 2131 4.4.5: half of what is left until T2 (renewing) or the end of the lease (rebinding), at least 60 s;
// 0 when that would reach past the deadline, which takes over then.
UINT32 DhcpRenewWait(DHCP_SERVICE *Service) {
  UINT64 Deadline = Service->State == Dhcp4Renewing ? Service->T2Ticks : DhcpSecondsToTicks(Service->LeaseTime);
  UINT64 Left = Deadline > Service->LeaseTicks ? Deadline - Service->LeaseTicks : 0;
  UINT64 Wait = MAX<UINT64>(Left / 2, DhcpSecondsToTicks(DHCP_RENEW_MIN_WAIT));
  return Wait < Left ? static_cast<UINT32>(MIN<UINT64>(Wait, MAX_UINT32)) : 0;
}

// A REQUEST for the lease we hold: ciaddr filled, no server identifier or requested address (RFC 2131 4.3.2).
VOID DhcpBeginRenewal(DHCP_SERVICE *Service) {
  BOOLEAN Manual = Service->ManualRenew;
  DhcpClearExchange(Service);
  Service->ManualRenew = Manual;
  Service->Xid = DhcpNextXid(Service);
  Service->ExchangeTicks = 0;
  Service->RequestTicks = 0;
  DHCP_MESSAGE_FIELDS Fields = {DHCP_REQUEST, FALSE, Service->ClientAddress, 0, 0};
  EFI_STATUS Status = DhcpBeginMessage(Service, Fields, Dhcp4SendRequest);
  if (Status == EFI_ABORTED) {
    DhcpDropLease(Service);
    DhcpRunEnd(Service, EFI_ABORTED);
  } else if (EFI_ERROR(Status)) {
    // Nothing to send: the lease stays and the next deadline tries again.
    Service->WaitTicks = 0;
  } else {
    Service->WaitTicks = Manual ? DhcpTimeoutTicks(Service, FALSE, 0) : DhcpRenewWait(Service);
  }
}

VOID DhcpEnterRenewing(DHCP_SERVICE *Service, BOOLEAN Manual) {
  Service->State = Dhcp4Renewing;
  Service->ManualRenew = Manual;
  DhcpNotifyUser(Service, Dhcp4EnterRenewing, nullptr, nullptr);
  DhcpBeginRenewal(Service);
}

VOID DhcpEnterRebinding(DHCP_SERVICE *Service, BOOLEAN Manual) {
  Service->State = Dhcp4Rebinding;
  Service->ManualRenew = Manual;
  DhcpNotifyUser(Service, Dhcp4EnterRebinding, nullptr, nullptr);
  DhcpBeginRenewal(Service);
}

VOID DhcpOnAck(DHCP_SERVICE *Service, EFI_DHCP4_PACKET *Packet, CONST DHCP_REPLY &Reply) {
  if (!DhcpIsStationAddress(Reply.YourAddress) || !Reply.HasLease || Reply.Lease == 0) {
    FreePool(Packet);
    return;
  }
  EFI_STATUS Status = DhcpNotifyUser(Service, Dhcp4RcvdAck, Packet, nullptr);
  if (Status != EFI_ABORTED) {
    DhcpBind(Service, Packet, Reply);
    return;
  }
  FreePool(Packet);
  if (Service->State == Dhcp4Requesting || Service->State == Dhcp4Rebooting) {
    DhcpDecline(Service, Reply);
  } else {
    // An address in use is for the acquisition to refuse; here the callback gives the lease up.
    DhcpDropLease(Service);
    DhcpRunEnd(Service, EFI_ABORTED);
  }
}

VOID DhcpOnNak(DHCP_SERVICE *Service, EFI_DHCP4_PACKET *Packet) {
  EFI_STATUS Status = DhcpNotifyUser(Service, Dhcp4RcvdNak, Packet, nullptr);
  if (Service->State == Dhcp4Renewing || Service->State == Dhcp4Rebinding) {
    DhcpLoseLease(Service, EFI_ACCESS_DENIED, Packet);
    return;
  }
  DhcpFreePacket(Service->Reply);
  Service->Reply = Packet;
  if (Status == EFI_ABORTED) {
    DhcpAbort(Service);
  } else if (Service->Restarts < DHCP_MAX_RESTARTS) {
    // RFC 2131 3.1: start over.
    Service->Restarts++;
    DhcpEnterSelecting(Service);
  } else {
    DhcpFail(Service, EFI_ACCESS_DENIED);
  }
}

// A datagram on port 68, well formed. Only replies to our transaction and our hardware address count.
VOID DhcpOnReply(DHCP_SERVICE *Service, EFI_DHCP4_PACKET *Packet) {
  CONST UINT8 *Bytes = DhcpBytes(Packet);
  DHCP_REPLY Reply;
  BOOLEAN Ours = Service->Owner != nullptr && Bytes[0] == BOOTP_REPLY &&
                 DhcpReadBe32(Bytes + DHCP_OFFSET_XID) == Service->Xid && Bytes[2] == Service->HwLength &&
                 CompareMem(Bytes + DHCP_OFFSET_CHADDR, Service->Mac.Addr, Service->HwLength) == 0 &&
                 DhcpReadReply(Packet, &Reply);
  if (!Ours) {
    FreePool(Packet);
    return;
  }
  switch (Service->State) {
  case Dhcp4Selecting:
    if (Reply.Type == DHCP_OFFER) {
      DhcpOnOffer(Service, Packet, Reply);
      return;
    }
    break;
  case Dhcp4Requesting:
  case Dhcp4Renewing: {
    // From the server that made the offer, or that holds the lease.
    UINT32 Server = Service->ServerAddress;
    DHCP_REPLY Offer;
    if (Service->State == Dhcp4Requesting && DhcpReadReply(Service->Selected, &Offer)) {
      Server = Offer.ServerId;
    }
    if (Reply.ServerId != Server) {
      break;
    }
  }
    [[fallthrough]];
  case Dhcp4Rebooting:
  case Dhcp4Rebinding:
    if (Reply.Type == DHCP_ACK) {
      DhcpOnAck(Service, Packet, Reply);
      return;
    }
    if (Reply.Type == DHCP_NAK) {
      DhcpOnNak(Service, Packet);
      return;
    }
    break;
  default:
    break;
  }
  FreePool(Packet);
}

VOID DhcpSendRelease(DHCP_SERVICE *Service) {
  if (EFI_ERROR(DhcpUdpUse(Service, Service->ClientAddress, Service->SubnetMask))) {
    return;
  }
  DHCP_MESSAGE_FIELDS Fields = {DHCP_RELEASE, FALSE, Service->ClientAddress, 0, Service->ServerAddress};
  Service->Xid = DhcpNextXid(Service);
  EFI_DHCP4_PACKET *Message = DhcpBuildMessage(Service, Fields);
  if (Message != nullptr) {
    DhcpTransmit(Service, Service->Udp, DhcpBytes(Message), Message->Length, Service->ServerAddress, DHCP_SERVER_PORT,
                 0, nullptr);
    FreePool(Message);
  }
}

//
// TransmitReceive exchanges.
//
// Completes the exchange's token and lets go of its children. One that never got listed (its start failed)
// signals nobody: its caller hears the status from TransmitReceive.
VOID DhcpExchangeFinish(DHCP_EXCHANGE *Exchange, EFI_STATUS Status) {
  DHCP_SERVICE *Service = Exchange->Instance->Service;
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token = Exchange->Token;
  BOOLEAN Listed = Exchange->Link.ForwardLink != nullptr;
  Token->ResponseCount = 0;
  Token->ResponseList = nullptr;
  if (Status == EFI_SUCCESS || Status == EFI_TIMEOUT) {
    Status = Exchange->ResponseCount != 0 ? EFI_SUCCESS : EFI_TIMEOUT;
    // Each packet of the list starts aligned, so that its fields can be read in place: Size takes the padding.
    UINTN Total = 0;
    for (UINT32 Index = 0; Index < Exchange->ResponseCount; Index++) {
      Total += ALIGN_VALUE(Exchange->Responses[Index]->Size, 8);
    }
    if (Total != 0) {
      UINT8 *List = static_cast<UINT8 *>(AllocateZeroPool(Total));
      if (List == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        UINT8 *Cursor = List;
        for (UINT32 Index = 0; Index < Exchange->ResponseCount; Index++) {
          EFI_DHCP4_PACKET *Response = Exchange->Responses[Index];
          UINT32 Size = static_cast<UINT32>(ALIGN_VALUE(Response->Size, 8));
          CopyMem(Cursor, Response, Response->Size);
          reinterpret_cast<EFI_DHCP4_PACKET *>(Cursor)->Size = Size;
          Cursor += Size;
        }
        Token->ResponseList = reinterpret_cast<EFI_DHCP4_PACKET *>(List);
        Token->ResponseCount = Exchange->ResponseCount;
      }
    }
  }
  for (UINT32 Index = 0; Index < Exchange->ResponseCount; Index++) {
    DhcpFreePacket(Exchange->Responses[Index]);
  }
  // Tokens still lent out outlive the exchange: they are dropped when they come back.
  LIST_ENTRY *Lists[] = {&Service->Pending, &Service->Done};
  for (LIST_ENTRY *List : Lists) {
    for (LIST_ENTRY *Link = GetFirstNode(List); Link != List; Link = GetNextNode(List, Link)) {
      DHCP_IO *Io = BASE_CR(Link, DHCP_IO, Link);
      if (Io->Exchange == Exchange || (Io->Listener != nullptr && Io->Listener->Exchange == Exchange)) {
        Io->Exchange = nullptr;
        Io->Listener = nullptr;
        Io->Udp = nullptr;
      }
    }
  }
  for (UINT32 Index = 0; Index < Exchange->ListenerCount; Index++) {
    DHCP_LISTENER *Listener = &Exchange->Listeners[Index];
    if (Listener->Child == nullptr) {
      continue;
    }
    if (Listener->Udp != nullptr) {
      Listener->Udp->Configure(Listener->Udp, nullptr);
      gBS->CloseProtocol(Listener->Child, &gEfiUdp4ProtocolGuid, Service->Agent, Service->Controller);
    }
    if (!Service->InDriverStop) {
      Service->UdpBinding->DestroyChild(Service->UdpBinding, Listener->Child);
    }
  }
  if (Listed) {
    RemoveEntryList(&Exchange->Link);
    Exchange->Instance->Exchange = nullptr;
  }
  FreePool(Exchange);
  if (Listed) {
    Token->Status = Status;
    if (Token->CompletionEvent != nullptr) {
      gBS->SignalEvent(Token->CompletionEvent);
    }
  }
}

VOID DhcpExchangeTake(DHCP_EXCHANGE *Exchange, EFI_DHCP4_PACKET *Packet) {
  CONST UINT8 *Bytes = DhcpBytes(Packet);
  if (Bytes[0] != BOOTP_REPLY || DhcpReadBe32(Bytes + DHCP_OFFSET_XID) != Exchange->Xid ||
      Bytes[2] != Exchange->HwLength ||
      CompareMem(Bytes + DHCP_OFFSET_CHADDR, Exchange->ClientHw, Exchange->HwLength) != 0 ||
      Exchange->ResponseCount == DHCP_MAX_RESPONSES) {
    FreePool(Packet);
    return;
  }
  Packet->Size = DHCP_PACKET_HEAD + Packet->Length;
  Exchange->Responses[Exchange->ResponseCount++] = Packet;
}

//
// Completions, taken at the outermost lock.
//
VOID DhcpReceiveDone(DHCP_SERVICE *Service, DHCP_IO *Io) {
  DHCP_LISTENER *Listener = Io->Listener;
  BOOLEAN Current = Listener != nullptr ? Listener->Rx == Io : (Io->Main && Service->Rx == Io);
  if (Current) {
    if (Listener != nullptr) {
      Listener->Rx = nullptr;
    } else {
      Service->Rx = nullptr;
    }
  }
  EFI_STATUS Status = Io->Token.Status;
  EFI_UDP4_RECEIVE_DATA *RxData = Status == EFI_SUCCESS ? Io->Token.Packet.RxData : nullptr;
  EFI_DHCP4_PACKET *Packet = nullptr;
  if (RxData != nullptr) {
    Packet = DhcpPacketFromReceive(RxData);
    gBS->SignalEvent(RxData->RecycleSignal);
  }
  DhcpFreeIo(Io);
  if (!Current || Service->Stopping) {
    DhcpFreePacket(Packet);
    return;
  }
  if (Packet != nullptr && !DhcpPacketWellFormed(Packet)) {
    DhcpFreePacket(Packet);
  }
  if (Packet != nullptr) {
    if (Listener != nullptr) {
      DhcpExchangeTake(Listener->Exchange, Packet);
    } else {
      DhcpOnReply(Service, Packet);
    }
  }
  // A child that fails receives outright is left alone until the next use posts again.
  if (Status != EFI_SUCCESS && Status != EFI_ICMP_ERROR) {
    return;
  }
  if (Listener != nullptr) {
    if (Listener->Rx == nullptr && Listener->Udp != nullptr) {
      DhcpPostReceive(Service, Listener->Udp, Listener);
    }
  } else if (Service->UdpConfigured && Service->Rx == nullptr) {
    DhcpPostReceive(Service, Service->Udp, nullptr);
  }
}

VOID DhcpTransmitDone(DHCP_SERVICE *Service, DHCP_IO *Io) {
  if (Io->Main) {
    Service->TxOut--;
  }
  DHCP_EXCHANGE *Exchange = Io->Exchange;
  EFI_STATUS Status = Io->Token.Status;
  BOOLEAN Current = Exchange != nullptr && Exchange->Tx == Io;
  DhcpFreeIo(Io);
  if (Current) {
    Exchange->Tx = nullptr;
    // The packet never left: nothing can answer it.
    if (EFI_ERROR(Status) && !Service->Stopping) {
      DhcpExchangeFinish(Exchange, Status);
    }
  }
}

VOID DhcpSettle(DHCP_SERVICE *Service) {
  for (;;) {
    while (!IsListEmpty(&Service->Done)) {
      DHCP_IO *Io = BASE_CR(GetFirstNode(&Service->Done), DHCP_IO, Link);
      RemoveEntryList(&Io->Link);
      if (Io->Kind == DhcpIoReceive) {
        DhcpReceiveDone(Service, Io);
      } else {
        DhcpTransmitDone(Service, Io);
      }
    }
    if (!Service->UnconfigureWhenIdle || Service->TxOut != 0 || Service->Stopping) {
      return;
    }
    DhcpUdpStop(Service);
  }
}

//
// The tick.
//
VOID DhcpLeaseTick(DHCP_SERVICE *Service) {
  if (Service->LeaseTime != DHCP_INFINITE) {
    Service->LeaseTicks++;
    if (Service->LeaseTicks >= DhcpSecondsToTicks(Service->LeaseTime)) {
      DhcpLoseLease(Service, EFI_TIMEOUT, nullptr);
      return;
    }
    if (Service->State != Dhcp4Rebinding && Service->LeaseTicks >= Service->T2Ticks) {
      DhcpEnterRebinding(Service, FALSE);
      return;
    }
    if (Service->State == Dhcp4Bound && Service->LeaseTicks >= Service->T1Ticks) {
      DhcpEnterRenewing(Service, FALSE);
      return;
    }
  }
  if (Service->State == Dhcp4Bound) {
    return;
  }
  Service->ExchangeTicks++;
  Service->RequestTicks++;
  if (Service->WaitTicks == 0 || --Service->WaitTicks != 0) {
    return;
  }
  if (!Service->ManualRenew) {
    DhcpSendMessage(Service);
    Service->WaitTicks = DhcpRenewWait(Service);
  } else if (Service->Sends < DhcpTries(Service->Config.RequestTryCount)) {
    DhcpSendMessage(Service);
    Service->WaitTicks = DhcpTimeoutTicks(Service, FALSE, Service->Sends - 1);
  } else {
    // RenewRebind ran out of tries: the lease is still good until its own deadlines.
    DhcpClearExchange(Service);
    Service->State = Dhcp4Bound;
    DhcpRunEnd(Service, EFI_TIMEOUT);
  }
}

VOID DhcpTickWork(DHCP_SERVICE *Service);

// Waits begun from here start on a tick, and need no extra one.
VOID DhcpTick(DHCP_SERVICE *Service) {
  if (Service->Stopping) {
    return;
  }
  Service->InTick = TRUE;
  DhcpTickWork(Service);
  Service->InTick = FALSE;
}

VOID DhcpTickWork(DHCP_SERVICE *Service) {
  LIST_ENTRY *Link = GetFirstNode(&Service->Exchanges);
  while (Link != &Service->Exchanges) {
    DHCP_EXCHANGE *Exchange = BASE_CR(Link, DHCP_EXCHANGE, Link);
    Link = GetNextNode(&Service->Exchanges, Link);
    if (Exchange->TicksLeft != 0 && --Exchange->TicksLeft == 0) {
      DhcpExchangeFinish(Exchange, EFI_TIMEOUT);
    }
  }
  switch (Service->State) {
  case Dhcp4Selecting:
    Service->ExchangeTicks++;
    if (Service->WaitTicks == 0 || --Service->WaitTicks != 0) {
      return;
    }
    if (Service->OfferCount != 0) {
      DhcpSelectOffer(Service);
    } else if (Service->Sends < DhcpTries(Service->Config.DiscoverTryCount)) {
      DhcpSendMessage(Service);
      Service->WaitTicks = DhcpTimeoutTicks(Service, TRUE, Service->Sends - 1);
    } else {
      DhcpFail(Service, EFI_TIMEOUT);
    }
    return;
  case Dhcp4Requesting:
  case Dhcp4Rebooting:
    Service->ExchangeTicks++;
    Service->RequestTicks++;
    if (Service->WaitTicks == 0 || --Service->WaitTicks != 0) {
      return;
    }
    if (Service->Sends < DhcpTries(Service->Config.RequestTryCount)) {
      DhcpSendMessage(Service);
      Service->WaitTicks = DhcpTimeoutTicks(Service, FALSE, Service->Sends - 1);
    } else if (Service->State == Dhcp4Rebooting) {
      // Nobody vouched for the old address: look for a new one.
      DhcpEnterSelecting(Service);
    } else {
      DhcpFail(Service, EFI_TIMEOUT);
    }
    return;
  case Dhcp4Bound:
  case Dhcp4Renewing:
  case Dhcp4Rebinding:
    DhcpLeaseTick(Service);
    return;
  default:
    return;
  }
}

VOID EFIAPI DhcpTimerNotify(IN EFI_EVENT Event, IN VOID *Context) {
  DHCP_SERVICE *Service = static_cast<DHCP_SERVICE *>(Context);
  // A blocking call drives the tick itself.
  if (Service->Blocking != 0 || Service->Busy != 0) {
    return;
  }
  DHCP_LOCK Lock(Service);
  DhcpTick(Service);
}

// Polls and lets time pass until Done says so; the tick goes on by hand meanwhile.
template <typename DONE> VOID DhcpWait(DHCP_INSTANCE *Instance, DONE &&Done) {
  DHCP_SERVICE *Service = Instance->Service;
  Service->Blocking++;
  Instance->Waiting++;
  UINT32 Polls = 0;
  for (;;) {
    Service->Udp->Poll(Service->Udp);
    NetworkDispatchDpc();
    if (Done()) {
      break;
    }
    gBS->Stall(DHCP_POLL_US);
    if (++Polls == DHCP_POLLS_PER_TICK) {
      Polls = 0;
      DHCP_LOCK Lock(Service);
      DhcpTick(Service);
    }
  }
  Instance->Waiting--;
  Service->Blocking--;
}

//
// EFI_DHCP4_PROTOCOL
//
DHCP_INSTANCE *DhcpInstanceFromProtocol(EFI_DHCP4_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  DHCP_INSTANCE *Instance = BASE_CR(This, DHCP_INSTANCE, Protocol);
  return Instance->Signature == DHCP_INSTANCE_SIGNATURE ? Instance : nullptr;
}

EFI_STATUS EFIAPI DhcpGetModeData(IN EFI_DHCP4_PROTOCOL *This, OUT EFI_DHCP4_MODE_DATA *Dhcp4ModeData) {
  DHCP_INSTANCE *Instance = DhcpInstanceFromProtocol(This);
  if (Instance == nullptr || Dhcp4ModeData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP_SERVICE *Service = Instance->Service;
  DHCP_LOCK Lock(Service);
  ZeroMem(Dhcp4ModeData, sizeof(*Dhcp4ModeData));
  Dhcp4ModeData->State = Service->State;
  if (Service->Owner == Instance) {
    Dhcp4ModeData->ConfigData = Service->Config;
  }
  Dhcp4ModeData->ClientMacAddress = Service->Mac;
  if (DhcpHoldsLease(Service)) {
    Dhcp4ModeData->ClientAddress = DhcpEfiIp(Service->ClientAddress);
    Dhcp4ModeData->ServerAddress = DhcpEfiIp(Service->ServerAddress);
    Dhcp4ModeData->RouterAddress = DhcpEfiIp(Service->Router);
    Dhcp4ModeData->SubnetMask = DhcpEfiIp(Service->SubnetMask);
    Dhcp4ModeData->LeaseTime = Service->LeaseTime;
  }
  Dhcp4ModeData->ReplyPacket = Service->Reply;
  return EFI_SUCCESS;
}

// Stop's work, also for a child that goes away: the lease is given back, the configuration dropped.
VOID DhcpStopOwner(DHCP_SERVICE *Service) {
  if (DhcpHoldsLease(Service)) {
    DhcpSendRelease(Service);
  }
  DhcpClearExchange(Service);
  DhcpClearLease(Service);
  DhcpFreeConfig(Service);
  Service->Owner = nullptr;
  Service->State = Dhcp4Stopped;
  DhcpUdpIdle(Service);
  DhcpRunEnd(Service, EFI_ABORTED, FALSE);
}

EFI_STATUS EFIAPI DhcpConfigure(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_CONFIG_DATA *Dhcp4CfgData OPTIONAL) {
  DHCP_INSTANCE *Instance = DhcpInstanceFromProtocol(This);
  if (Instance == nullptr || (Dhcp4CfgData != nullptr && EFI_ERROR(DhcpCheckConfig(Dhcp4CfgData)))) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP_SERVICE *Service = Instance->Service;
  DHCP_LOCK Lock(Service);
  if (Service->InCallback != 0) {
    return EFI_ACCESS_DENIED;
  }
  if (Service->Owner != nullptr && Service->Owner != Instance) {
    return EFI_ACCESS_DENIED;
  }
  if (Service->Owner == Instance && Service->State != Dhcp4Init && Service->State != Dhcp4InitReboot &&
      Service->State != Dhcp4Bound) {
    return EFI_ACCESS_DENIED;
  }
  if (Dhcp4CfgData == nullptr) {
    if (Service->Owner == Instance) {
      DhcpClearExchange(Service);
      DhcpClearLease(Service);
      DhcpFreeConfig(Service);
      Service->Owner = nullptr;
      Service->State = Dhcp4Stopped;
      DhcpUdpIdle(Service);
    }
    return EFI_SUCCESS;
  }
  EFI_DHCP4_CONFIG_DATA Copy;
  VOID *Storage = nullptr;
  EFI_STATUS Status = DhcpCopyConfig(Dhcp4CfgData, &Copy, &Storage);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A new configuration starts afresh: a lease held so far is left behind.
  DhcpClearExchange(Service);
  DhcpClearLease(Service);
  DhcpFreeConfig(Service);
  Service->Config = Copy;
  Service->ConfigStorage = Storage;
  Service->Owner = Instance;
  Service->State = DhcpInitialState(Service);
  DhcpUdpIdle(Service);
  return EFI_SUCCESS;
}

// Whether the child may drive the process; the status to answer otherwise.
EFI_STATUS DhcpCheckOwner(DHCP_SERVICE *Service, DHCP_INSTANCE *Instance) {
  if (Service->Owner != Instance) {
    return Service->Owner != nullptr ? EFI_ALREADY_STARTED : EFI_NOT_STARTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DhcpStart(IN EFI_DHCP4_PROTOCOL *This, IN EFI_EVENT CompletionEvent OPTIONAL) {
  DHCP_INSTANCE *Instance = DhcpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP_SERVICE *Service = Instance->Service;
  UINTN RunId;
  {
    DHCP_LOCK Lock(Service);
    EFI_STATUS Status = DhcpCheckOwner(Service, Instance);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Service->State != Dhcp4Init && Service->State != Dhcp4InitReboot) {
      return EFI_ALREADY_STARTED;
    }
    if (Service->InCallback != 0 || (CompletionEvent == nullptr && Service->Busy > 1)) {
      return EFI_ACCESS_DENIED;
    }
    BOOLEAN MediaPresent = TRUE;
    if (!DhcpLearnLink(Service, &MediaPresent)) {
      return EFI_DEVICE_ERROR;
    }
    if (!MediaPresent) {
      return EFI_NO_MEDIA;
    }
    Status = DhcpUdpUse(Service, 0, 0);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Service->RunActive = TRUE;
    Service->RunEvent = nullptr;
    Service->RunStatus = EFI_NOT_READY;
    RunId = ++Service->RunId;
    Service->Restarts = 0;
    if (Service->State == Dhcp4InitReboot) {
      DhcpEnterRebooting(Service);
    } else {
      DhcpEnterSelecting(Service);
    }
    if (!Service->RunActive) {
      // Over before it left: the caller hears it here, and the event is not signalled.
      return Service->RunStatus;
    }
    if (CompletionEvent != nullptr) {
      Service->RunEvent = CompletionEvent;
      return EFI_SUCCESS;
    }
  }
  DhcpWait(Instance, [&]() { return !Service->RunActive || Service->RunId != RunId; });
  DHCP_LOCK Lock(Service);
  return Service->RunId == RunId ? Service->RunStatus : EFI_ABORTED;
}

EFI_STATUS EFIAPI DhcpRenewRebind(IN EFI_DHCP4_PROTOCOL *This, IN BOOLEAN RebindRequest,
                                  IN EFI_EVENT CompletionEvent OPTIONAL) {
  DHCP_INSTANCE *Instance = DhcpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP_SERVICE *Service = Instance->Service;
  UINTN RunId;
  {
    DHCP_LOCK Lock(Service);
    if (Service->Owner != Instance) {
      return Service->Owner != nullptr ? EFI_ACCESS_DENIED : EFI_NOT_STARTED;
    }
    if (Service->State != Dhcp4Bound || Service->InCallback != 0 || (CompletionEvent == nullptr && Service->Busy > 1)) {
      return EFI_ACCESS_DENIED;
    }
    EFI_STATUS Status = DhcpUdpUse(Service, Service->ClientAddress, Service->SubnetMask);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Service->RunActive = TRUE;
    Service->RunEvent = nullptr;
    Service->RunStatus = EFI_NOT_READY;
    RunId = ++Service->RunId;
    if (RebindRequest) {
      DhcpEnterRebinding(Service, TRUE);
    } else {
      DhcpEnterRenewing(Service, TRUE);
    }
    if (!Service->RunActive) {
      return Service->RunStatus;
    }
    if (CompletionEvent != nullptr) {
      Service->RunEvent = CompletionEvent;
      return EFI_SUCCESS;
    }
  }
  DhcpWait(Instance, [&]() { return !Service->RunActive || Service->RunId != RunId; });
  DHCP_LOCK Lock(Service);
  return Service->RunId == RunId ? Service->RunStatus : EFI_ABORTED;
}

EFI_STATUS EFIAPI DhcpRelease(IN EFI_DHCP4_PROTOCOL *This) {
  DHCP_INSTANCE *Instance = DhcpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP_SERVICE *Service = Instance->Service;
  DHCP_LOCK Lock(Service);
  if (Service->Owner != Instance || Service->InCallback != 0) {
    return EFI_ACCESS_DENIED;
  }
  if (Service->State == Dhcp4InitReboot) {
    Service->State = Dhcp4Init;
    return EFI_SUCCESS;
  }
  if (!DhcpHoldsLease(Service)) {
    return EFI_ACCESS_DENIED;
  }
  DhcpSendRelease(Service);
  DhcpDropLease(Service);
  DhcpRunEnd(Service, EFI_ABORTED, FALSE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DhcpStop(IN EFI_DHCP4_PROTOCOL *This) {
  DHCP_INSTANCE *Instance = DhcpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP_SERVICE *Service = Instance->Service;
  DHCP_LOCK Lock(Service);
  if (Service->Owner != Instance) {
    return EFI_SUCCESS;
  }
  if (Service->InCallback != 0) {
    return EFI_ACCESS_DENIED;
  }
  DhcpStopOwner(Service);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DhcpBuild(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_PACKET *SeedPacket, IN UINT32 DeleteCount,
                            IN UINT8 *DeleteList OPTIONAL, IN UINT32 AppendCount,
                            IN EFI_DHCP4_PACKET_OPTION *AppendList[] OPTIONAL, OUT EFI_DHCP4_PACKET **NewPacket) {
  if (DhcpInstanceFromProtocol(This) == nullptr || NewPacket == nullptr || !DhcpPacketWellFormed(SeedPacket) ||
      (DeleteCount != 0 && DeleteList == nullptr) || (AppendCount != 0 && AppendList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINT32 Index = 0; Index < AppendCount; Index++) {
    if (AppendList[Index] == nullptr || AppendList[Index]->OpCode == DHCP_OPT_PAD ||
        AppendList[Index]->OpCode == DHCP_OPT_END) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // What the seed keeps: its options but the deleted ones, those the append list brings anew, and the overload
  // (everything moves into the options field).
  auto Kept = [&](UINT8 Code) {
    if (Code == DHCP_OPT_OVERLOAD) {
      return FALSE;
    }
    for (UINT32 Index = 0; Index < DeleteCount; Index++) {
      if (DeleteList[Index] == Code) {
        return FALSE;
      }
    }
    for (UINT32 Index = 0; Index < AppendCount; Index++) {
      if (AppendList[Index]->OpCode == Code) {
        return FALSE;
      }
    }
    return TRUE;
  };
  UINT64 Length = DHCP_FIXED + 1;
  BOOLEAN Overloaded = FALSE;
  DhcpWalkOptions(SeedPacket, [&](CONST EFI_DHCP4_PACKET_OPTION *Option) {
    Overloaded = Overloaded || Option->OpCode == DHCP_OPT_OVERLOAD;
    if (Kept(Option->OpCode)) {
      Length += 2 + Option->Length;
    }
  });
  for (UINT32 Index = 0; Index < AppendCount; Index++) {
    Length += 2 + AppendList[Index]->Length;
  }
  if (Length > MAX_UINT32 - DHCP_PACKET_HEAD) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_DHCP4_PACKET *Packet = DhcpAllocatePacket(static_cast<UINT32>(Length));
  if (Packet == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Bytes = DhcpBytes(Packet);
  CopyMem(Bytes, DhcpBytes(SeedPacket), DHCP_FIXED);
  if (Overloaded) {
    ZeroMem(Bytes + DHCP_OFFSET_SNAME, DHCP_SNAME_SIZE + DHCP_FILE_SIZE);
  }
  UINT8 *Cursor = Bytes + DHCP_FIXED;
  DhcpWalkOptions(SeedPacket, [&](CONST EFI_DHCP4_PACKET_OPTION *Option) {
    if (Kept(Option->OpCode)) {
      Cursor = DhcpPutOption(Cursor, Option->OpCode, Option->Length, Option->Data);
    }
  });
  for (UINT32 Index = 0; Index < AppendCount; Index++) {
    Cursor = DhcpPutOption(Cursor, AppendList[Index]->OpCode, AppendList[Index]->Length, AppendList[Index]->Data);
  }
  *Cursor = DHCP_OPT_END;
  *NewPacket = Packet;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DhcpParse(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_PACKET *Packet, IN OUT UINT32 *OptionCount,
                            OUT EFI_DHCP4_PACKET_OPTION *PacketOptionList[] OPTIONAL) {
  if (DhcpInstanceFromProtocol(This) == nullptr || OptionCount == nullptr || !DhcpPacketWellFormed(Packet)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Count = 0;
  DhcpWalkOptions(Packet, [&](CONST EFI_DHCP4_PACKET_OPTION *) { Count++; });
  if (Count == 0) {
    *OptionCount = 0;
    return EFI_SUCCESS;
  }
  if (PacketOptionList == nullptr || *OptionCount < Count) {
    *OptionCount = Count;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT32 Index = 0;
  DhcpWalkOptions(Packet, [&](CONST EFI_DHCP4_PACKET_OPTION *Option) {
    PacketOptionList[Index++] = const_cast<EFI_DHCP4_PACKET_OPTION *>(Option);
  });
  *OptionCount = Count;
  return EFI_SUCCESS;
}

BOOLEAN DhcpXidInUse(DHCP_SERVICE *Service, UINT32 Xid) {
  if (Service->State != Dhcp4Stopped && Service->State != Dhcp4Init && Service->State != Dhcp4InitReboot &&
      Service->State != Dhcp4Bound && Service->Xid == Xid) {
    return TRUE;
  }
  for (LIST_ENTRY *Link = GetFirstNode(&Service->Exchanges); Link != &Service->Exchanges;
       Link = GetNextNode(&Service->Exchanges, Link)) {
    if (BASE_CR(Link, DHCP_EXCHANGE, Link)->Xid == Xid) {
      return TRUE;
    }
  }
  return FALSE;
}

// An exchange's listen points on UDP children of their own, and its packet sent from the first.
EFI_STATUS DhcpExchangeOpen(DHCP_SERVICE *Service, DHCP_EXCHANGE *Exchange,
                            CONST EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token) {
  for (UINT32 Index = 0; Index < Exchange->ListenerCount; Index++) {
    DHCP_LISTENER *Listener = &Exchange->Listeners[Index];
    Listener->Exchange = Exchange;
    UINT32 Station = 0, Mask = 0;
    UINT16 Port = DHCP_CLIENT_PORT;
    if (Token->ListenPointCount != 0) {
      Station = DhcpIpOf(Token->ListenPoints[Index].ListenAddress);
      Mask = DhcpIpOf(Token->ListenPoints[Index].SubnetMask);
      if (Token->ListenPoints[Index].ListenPort != 0) {
        Port = Token->ListenPoints[Index].ListenPort;
      }
    }
    EFI_STATUS Status = Service->UdpBinding->CreateChild(Service->UdpBinding, &Listener->Child);
    if (EFI_ERROR(Status)) {
      Listener->Child = nullptr;
      return Status;
    }
    Status = gBS->OpenProtocol(Listener->Child, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Listener->Udp),
                               Service->Agent, Service->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) {
      Listener->Udp = nullptr;
      return Status;
    }
    EFI_UDP4_CONFIG_DATA Config = DhcpUdpConfig(Station, Mask, Port);
    Status = Listener->Udp->Configure(Listener->Udp, &Config);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = DhcpPostReceive(Service, Listener->Udp, Listener);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  UINT16 Port = Token->RemotePort != 0 ? Token->RemotePort : DHCP_SERVER_PORT;
  return DhcpTransmit(Service, Exchange->Listeners[0].Udp, DhcpBytes(Token->Packet), Token->Packet->Length,
                      DhcpIpOf(Token->RemoteAddress), Port, DhcpIpOf(Token->GatewayAddress), Exchange);
}

EFI_STATUS EFIAPI DhcpTransmitReceive(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token) {
  DHCP_INSTANCE *Instance = DhcpInstanceFromProtocol(This);
  if (Instance == nullptr || Token == nullptr || !DhcpPacketWellFormed(Token->Packet) ||
      DhcpIpOf(Token->RemoteAddress) == 0 || Token->TimeoutValue == 0 ||
      (Token->ListenPointCount != 0 && Token->ListenPoints == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP_SERVICE *Service = Instance->Service;
  {
    DHCP_LOCK Lock(Service);
    CONST UINT8 *Bytes = DhcpBytes(Token->Packet);
    UINT32 Xid = DhcpReadBe32(Bytes + DHCP_OFFSET_XID);
    if (DhcpXidInUse(Service, Xid)) {
      return EFI_INVALID_PARAMETER;
    }
    if (Instance->Exchange != nullptr) {
      return EFI_NOT_READY;
    }
    if (Token->CompletionEvent == nullptr && (Service->InCallback != 0 || Service->Busy > 1)) {
      return EFI_ACCESS_DENIED;
    }
    UINT32 Count = Token->ListenPointCount != 0 ? Token->ListenPointCount : 1;
    DHCP_EXCHANGE *Exchange = static_cast<DHCP_EXCHANGE *>(
        AllocateZeroPool(sizeof(DHCP_EXCHANGE) + (static_cast<UINTN>(Count) - 1) * sizeof(DHCP_LISTENER)));
    if (Exchange == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Exchange->Instance = Instance;
    Exchange->Token = Token;
    Exchange->Xid = Xid;
    Exchange->HwLength = MIN<UINT8>(Bytes[2], DHCP_CHADDR_SIZE);
    CopyMem(Exchange->ClientHw, Bytes + DHCP_OFFSET_CHADDR, Exchange->HwLength);
    Exchange->ListenerCount = Count;
    Exchange->TicksLeft = static_cast<UINT32>(MIN<UINT64>(DhcpSecondsToTicks(Token->TimeoutValue) + 1, MAX_UINT32));
    EFI_STATUS Status = DhcpExchangeOpen(Service, Exchange, Token);
    if (EFI_ERROR(Status)) {
      // Never listed: finishing it signals nobody and the caller hears the status here.
      DhcpExchangeFinish(Exchange, Status);
      return Status;
    }
    Token->Status = EFI_NOT_READY;
    Token->ResponseCount = 0;
    Token->ResponseList = nullptr;
    InsertTailList(&Service->Exchanges, &Exchange->Link);
    Instance->Exchange = Exchange;
    if (Token->CompletionEvent != nullptr) {
      return EFI_SUCCESS;
    }
  }
  DhcpWait(Instance, [&]() { return Token->Status != EFI_NOT_READY; });
  return Token->Status;
}

//
// The service binding.
//
DHCP_SERVICE *DhcpServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *This);

DHCP_INSTANCE *DhcpFindChild(DHCP_SERVICE *Service, EFI_HANDLE ChildHandle) {
  for (LIST_ENTRY *Link = GetFirstNode(&Service->Children); Link != &Service->Children;
       Link = GetNextNode(&Service->Children, Link)) {
    DHCP_INSTANCE *Instance = BASE_CR(Link, DHCP_INSTANCE, Link);
    if (Instance->Handle == ChildHandle) {
      return Instance;
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI DhcpCreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle) {
  DHCP_SERVICE *Service = DhcpServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP_INSTANCE *Instance = static_cast<DHCP_INSTANCE *>(AllocateZeroPool(sizeof(DHCP_INSTANCE)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Instance->Signature = DHCP_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  Instance->Protocol = {DhcpGetModeData, DhcpConfigure, DhcpStart,           DhcpRenewRebind, DhcpRelease,
                        DhcpStop,        DhcpBuild,     DhcpTransmitReceive, DhcpParse};
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(ChildHandle, &gEfiDhcp4ProtocolGuid, EFI_NATIVE_INTERFACE, &Instance->Protocol);
  if (EFI_ERROR(Status)) {
    FreePool(Instance);
    return Status;
  }
  Instance->Handle = *ChildHandle;
  // Ties the child to the service's UDP child in the database, so that the driver model sees the hierarchy.
  VOID *Udp = nullptr;
  Status = gBS->OpenProtocol(Service->UdpChild, &gEfiUdp4ProtocolGuid, &Udp, Service->Agent, Instance->Handle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallProtocolInterface(Instance->Handle, &gEfiDhcp4ProtocolGuid, &Instance->Protocol);
    FreePool(Instance);
    return Status;
  }
  DHCP_LOCK Lock(Service);
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DhcpDestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle) {
  DHCP_SERVICE *Service = DhcpServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP_INSTANCE *Instance = DhcpFindChild(Service, ChildHandle);
  if (Instance == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Instance->Destroyed) {
    return EFI_SUCCESS;
  }
  if (Instance->Waiting != 0 || (Service->Owner == Instance && Service->InCallback != 0)) {
    return EFI_ACCESS_DENIED;
  }
  Instance->Destroyed = TRUE;
  gBS->CloseProtocol(Service->UdpChild, &gEfiUdp4ProtocolGuid, Service->Agent, ChildHandle);
  // Drivers that opened the child by driver are stopped here, and may still call it while they stop.
  EFI_STATUS Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiDhcp4ProtocolGuid, &Instance->Protocol);
  if (EFI_ERROR(Status)) {
    VOID *Udp = nullptr;
    gBS->OpenProtocol(Service->UdpChild, &gEfiUdp4ProtocolGuid, &Udp, Service->Agent, ChildHandle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->Destroyed = FALSE;
    return Status;
  }
  {
    DHCP_LOCK Lock(Service);
    if (Service->Owner == Instance) {
      DhcpStopOwner(Service);
    }
    if (Instance->Exchange != nullptr) {
      DhcpExchangeFinish(Instance->Exchange, EFI_ABORTED);
    }
    RemoveEntryList(&Instance->Link);
    Service->ChildCount--;
  }
  NetworkDispatchDpc();
  Instance->Signature = 0;
  FreePool(Instance);
  return EFI_SUCCESS;
}

DHCP_SERVICE *DhcpServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  // Another DHCP4 service binding may sit on a controller: only our own records are looked into.
  if (This == nullptr || This->CreateChild != DhcpCreateChild) {
    return nullptr;
  }
  DHCP_SERVICE *Service = BASE_CR(This, DHCP_SERVICE, ServiceBinding);
  return Service->Signature == DHCP_SERVICE_SIGNATURE ? Service : nullptr;
}

//
// The driver binding: controllers with the UDP4 service binding.
//
EFI_STATUS EFIAPI DhcpDriverSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                      IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiDhcp4ServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }
  return gBS->OpenProtocol(ControllerHandle, &gEfiUdp4ServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                           ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Undoes DhcpDriverStart from whatever point it reached; the children are gone already. The UDP child is
// destroyed here only outside the driver's Stop.
VOID DhcpServiceFree(DHCP_SERVICE *Service) {
  Service->Stopping = TRUE;
  // Cancelled tokens complete through DPCs, maybe inside the UDP calls themselves: they wait in Done meanwhile.
  Service->Busy++;
  if (Service->Timer != nullptr) {
    gBS->CloseEvent(Service->Timer);
  }
  while (!IsListEmpty(&Service->Exchanges)) {
    DhcpExchangeFinish(BASE_CR(GetFirstNode(&Service->Exchanges), DHCP_EXCHANGE, Link), EFI_ABORTED);
  }
  // Each cancel starts the walk again, since the list changes under it.
  for (BOOLEAN Again = TRUE; Again;) {
    Again = FALSE;
    for (LIST_ENTRY *Link = GetFirstNode(&Service->Pending); Link != &Service->Pending;
         Link = GetNextNode(&Service->Pending, Link)) {
      DHCP_IO *Io = BASE_CR(Link, DHCP_IO, Link);
      if (Io->Udp != nullptr && !Io->Cancelled) {
        Io->Cancelled = TRUE;
        Io->Udp->Cancel(Io->Udp, &Io->Token);
        Again = TRUE;
        break;
      }
    }
  }
  if (Service->Udp != nullptr) {
    Service->Udp->Configure(Service->Udp, nullptr);
  }
  NetworkDispatchDpc();
  Service->Busy--;
  DhcpSettle(Service);
  // What a child never gave back goes with the service.
  while (!IsListEmpty(&Service->Pending)) {
    DHCP_IO *Io = BASE_CR(GetFirstNode(&Service->Pending), DHCP_IO, Link);
    RemoveEntryList(&Io->Link);
    DhcpFreeIo(Io);
  }
  DhcpClearExchange(Service);
  DhcpClearLease(Service);
  DhcpFreeConfig(Service);
  if (Service->UdpChild != nullptr) {
    if (Service->Udp != nullptr) {
      gBS->CloseProtocol(Service->UdpChild, &gEfiUdp4ProtocolGuid, Service->Agent, Service->Controller);
    }
    if (!Service->InDriverStop) {
      Service->UdpBinding->DestroyChild(Service->UdpBinding, Service->UdpChild);
    }
  }
  Service->Signature = 0;
  FreePool(Service);
}

EFI_STATUS EFIAPI DhcpDriverStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                  IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  EFI_SERVICE_BINDING_PROTOCOL *UdpBinding = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ControllerHandle, &gEfiUdp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&UdpBinding),
                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DHCP_SERVICE *Service = static_cast<DHCP_SERVICE *>(AllocateZeroPool(sizeof(DHCP_SERVICE)));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = DHCP_SERVICE_SIGNATURE;
  Service->ServiceBinding = {DhcpCreateChild, DhcpDestroyChild};
  Service->Controller = ControllerHandle;
  Service->Agent = This->DriverBindingHandle;
  Service->UdpBinding = UdpBinding;
  Service->State = Dhcp4Stopped;
  InitializeListHead(&Service->Pending);
  InitializeListHead(&Service->Done);
  InitializeListHead(&Service->Exchanges);
  InitializeListHead(&Service->Children);
  Status = UdpBinding->CreateChild(UdpBinding, &Service->UdpChild);
  if (EFI_ERROR(Status)) {
    Service->UdpChild = nullptr;
    goto Fail;
  }
  Status = gBS->OpenProtocol(Service->UdpChild, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Service->Udp),
                             Service->Agent, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Service->Udp = nullptr;
    goto Fail;
  }
  // The address may only be known once the link is up; Start asks again then.
  DhcpLearnLink(Service, nullptr);
  DhcpSeedRandom(Service);
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DhcpTimerNotify, Service, &Service->Timer);
  if (EFI_ERROR(Status)) {
    Service->Timer = nullptr;
    goto Fail;
  }
  Status = gBS->SetTimer(Service->Timer, TimerPeriodic, DHCP_TICK);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Status = gBS->InstallProtocolInterface(&ControllerHandle, &gEfiDhcp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  return EFI_SUCCESS;

Fail:
  DhcpServiceFree(Service);
  return Status;
}

DHCP_EXCHANGE *DhcpExchangeOfChild(DHCP_SERVICE *Service, EFI_HANDLE UdpChild) {
  for (LIST_ENTRY *Link = GetFirstNode(&Service->Exchanges); Link != &Service->Exchanges;
       Link = GetNextNode(&Service->Exchanges, Link)) {
    DHCP_EXCHANGE *Exchange = BASE_CR(Link, DHCP_EXCHANGE, Link);
    for (UINT32 Index = 0; Index < Exchange->ListenerCount; Index++) {
      if (Exchange->Listeners[Index].Child == UdpChild) {
        return Exchange;
      }
    }
  }
  return nullptr;
}

// Nothing is opened by driver on the controller itself, so Stop comes for one of our UDP children: when UDP4
// takes it away, or when the firmware disconnects it (then on the way to disconnecting the IPv4 child under
// it). Either way the UDP4 driver destroys that child right after, and destroying UDP children from here would
// pull IPv4 children away under a disconnect that is still walking them: so they are only closed here.
EFI_STATUS DhcpDriverStopService(DHCP_SERVICE *Service, EFI_HANDLE Controller, EFI_HANDLE ControllerHandle,
                                 UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      if (DhcpFindChild(Service, ChildHandleBuffer[Index]) == nullptr) {
        continue;
      }
      EFI_STATUS Status = DhcpDestroyChild(&Service->ServiceBinding, ChildHandleBuffer[Index]);
      if (EFI_ERROR(Status) && !EFI_ERROR(Result)) {
        Result = Status;
      }
    }
    return Result;
  }
  if (ControllerHandle != Service->UdpChild && ControllerHandle != Controller) {
    // One exchange's child: that exchange ends, the service stays.
    DHCP_EXCHANGE *Exchange = DhcpExchangeOfChild(Service, ControllerHandle);
    if (Exchange != nullptr) {
      DHCP_LOCK Lock(Service);
      DhcpExchangeFinish(Exchange, EFI_ABORTED);
    }
    return EFI_SUCCESS;
  }
  while (!IsListEmpty(&Service->Children)) {
    DHCP_INSTANCE *Instance = BASE_CR(GetFirstNode(&Service->Children), DHCP_INSTANCE, Link);
    if (EFI_ERROR(DhcpDestroyChild(&Service->ServiceBinding, Instance->Handle))) {
      return EFI_DEVICE_ERROR;
    }
  }
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(Controller, &gEfiDhcp4ServiceBindingProtocolGuid, &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DhcpServiceFree(Service);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DhcpDriverStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                 IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  EFI_HANDLE Controller = ControllerHandle;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(
          gBS->HandleProtocol(Controller, &gEfiDhcp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding)))) {
    Controller = NetControllerOfOpen(ControllerHandle, &gEfiUdp4ProtocolGuid, This->DriverBindingHandle);
    if (Controller == nullptr || EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiDhcp4ServiceBindingProtocolGuid,
                                                               reinterpret_cast<VOID **>(&Binding)))) {
      // Not one of ours (any more): nothing to stop.
      return EFI_SUCCESS;
    }
  }
  DHCP_SERVICE *Service = DhcpServiceFromBinding(Binding);
  if (Service == nullptr) {
    return EFI_SUCCESS;
  }
  if (Service->Blocking != 0 || Service->InCallback != 0 || Service->Busy != 0) {
    return EFI_ACCESS_DENIED;
  }
  // Only a Stop for the service's own child (or the controller) with no children named takes the service away.
  BOOLEAN Whole = NumberOfChildren == 0 && (ControllerHandle == Service->UdpChild || ControllerHandle == Controller);
  BOOLEAN Nested = Service->InDriverStop;
  Service->InDriverStop = TRUE;
  EFI_STATUS Status = DhcpDriverStopService(Service, Controller, ControllerHandle, NumberOfChildren, ChildHandleBuffer);
  if (!Whole || EFI_ERROR(Status)) {
    Service->InDriverStop = Nested;
  }
  return Status;
}

} // namespace

EFI_DRIVER_BINDING_PROTOCOL gDhcp4DriverBinding = {
    DhcpDriverSupported, DhcpDriverStart, DhcpDriverStop, 0x10, nullptr, nullptr};
