// UDP (RFC 768) over the IPv4 service binding of a controller. The service holds the controller's IPv4 service
// binding by driver, so that it is stopped before that binding goes. Each UDP child has an IPv4 child of its
// own, configured for protocol 17 with the child's address choice and filters, on which one receive is kept
// posted: that IPv4 child brings every UDP datagram (and every ICMP error about one) that reaches the child's
// address, and the UDP child keeps what its ports and remote filter want.
//
// Both directions are zero-copy. A transmit hands IPv4 a fragment table made of the 8-byte header followed by
// the caller's fragments; a received datagram is described by a fragment table that points into the IPv4
// receive data past the header, which goes back to IPv4 when the user signals the record's RecycleSignal.
//
// Addresses are kept in host order inside (UINT32), network order in every protocol record. All state is touched
// at TPL_CALLBACK, except the lists of delivered records, which the user's recycle notify (TPL_NOTIFY) changes and
// everybody else changes at TPL_NOTIFY too.
#include "NetworkInternal.h"

#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Protocol/Ip4.h>
#include <Uefi/Protocol/Udp4.h>

namespace {

constexpr UINT32 UDP4_SERVICE_SIGNATURE = 0x53504455;  // "UDPS"
constexpr UINT32 UDP4_INSTANCE_SIGNATURE = 0x49504455; // "UDPI"
constexpr UINT8 UDP4_PROTOCOL = 17;
constexpr UINT32 UDP4_HEADER_SIZE = 8;
// 65535 less the smallest IPv4 header and the UDP header.
constexpr UINT32 UDP4_MAX_DATA = 65507;
// Ageing step of received datagrams and transmits: 100 ms, in 100 ns units and in microseconds.
constexpr UINT64 UDP4_TICK = 1000000;
constexpr UINT64 UDP4_TICK_US = 100000;
// Datagrams a child keeps for receive tokens to come; the oldest goes when one more arrives.
constexpr UINTN UDP4_MAX_RECEIVED = 64;
// The dynamic port range (RFC 6335), where unbound children get their port.
constexpr UINT32 UDP4_EPHEMERAL_FIRST = 49152;
constexpr UINT32 UDP4_EPHEMERAL_COUNT = 16384;
constexpr UINT8 ICMP_TYPE_UNREACHABLE = 3, ICMP_TYPE_TIME_EXCEEDED = 11, ICMP_TYPE_PARAMETER = 12;
constexpr UINT32 ICMP_ERROR_HEAD = 8;
constexpr UINT32 IP4_MIN_HEADER = 20;
constexpr UINT32 IP4_ALL_ONES = 0xFFFFFFFF;

// The header as it lies on the wire, every field in network order.
#pragma pack(push, 1)
struct UDP4_HEADER {
  UINT16 SourcePort;
  UINT16 DestinationPort;
  UINT16 Length;
  UINT16 Checksum;
};
#pragma pack(pop)
UEFI_LAYOUT(UDP4_HEADER, 8);
UEFI_OFFSET(UDP4_HEADER, DestinationPort, 2);
UEFI_OFFSET(UDP4_HEADER, Length, 4);
UEFI_OFFSET(UDP4_HEADER, Checksum, 6);

struct UDP4_SERVICE;

struct UDP4_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;
  UDP4_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_UDP4_PROTOCOL Protocol;
  EFI_HANDLE IpChild;
  EFI_IP4_PROTOCOL *Ip4;
  BOOLEAN Configured;
  BOOLEAN Destroyed;
  // What Configure accepted; StationPort is the port in use, RequestedPort what the caller asked for.
  EFI_UDP4_CONFIG_DATA Config;
  UINT16 RequestedPort;
  UINT32 Station; // for a default-address child, the address last learnt from IPv4 (0: not known)
  UINT32 Mask;
  UINT32 Remote;
  // The one receive kept posted on the IPv4 child.
  EFI_IP4_COMPLETION_TOKEN IpRxToken;
  BOOLEAN IpRxPosted;
  BOOLEAN RxBusy;  // its completion is being handled
  BOOLEAN RxAgain; // it completed again meanwhile
  LIST_ENTRY RxTokens;  // UDP4_TOKEN_ENTRY, oldest first
  LIST_ENTRY TxWraps;   // UDP4_TX_WRAP in flight
  LIST_ENTRY Received;  // UDP4_RX_RECORD waiting for a token, oldest first
  UINTN ReceivedCount;
  LIST_ENTRY Delivered; // UDP4_RX_RECORD the user holds (changed at TPL_NOTIFY)
  BOOLEAN IcmpErrorPending;
  UINT32 *Groups; // joined groups, host order
  UINT32 GroupCount;
};

struct UDP4_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE Controller;
  EFI_HANDLE Agent;
  EFI_SERVICE_BINDING_PROTOCOL *Ip4Binding;
  LIST_ENTRY Children;
  UINTN ChildCount;
  EFI_EVENT Timer;
  UINT32 NextEphemeral; // offset into the dynamic range
};

struct UDP4_TOKEN_ENTRY {
  LIST_ENTRY Link;
  EFI_UDP4_COMPLETION_TOKEN *Token;
};

// A transmit in flight: the IPv4 token and what its fragment table points at besides the caller's fragments.
struct UDP4_TX_WRAP {
  LIST_ENTRY Link;
  UDP4_INSTANCE *Instance; // NULL once its child is gone
  EFI_UDP4_COMPLETION_TOKEN *Token;
  EFI_IP4_COMPLETION_TOKEN IpToken;
  EFI_IP4_OVERRIDE_DATA Override;
  UDP4_HEADER Header;
  BOOLEAN HasLife;
  UINT64 LifeLeft; // microseconds
  BOOLEAN CancelAsked;
  BOOLEAN TimedOut;
  EFI_IP4_TRANSMIT_DATA IpTxData; // last: its fragment table goes on past the record
};

// A received datagram: queued on its child, then held by the user until it signals RxData.RecycleSignal.
struct UDP4_RX_RECORD {
  LIST_ENTRY Link; // in Received or Delivered; a lone node once the child is gone
  UDP4_INSTANCE *Instance;
  EFI_IP4_RECEIVE_DATA *IpRxData; // given back to IPv4 with the record
  BOOLEAN HasLife;
  UINT64 LifeLeft; // microseconds
  EFI_UDP4_RECEIVE_DATA RxData; // last: its fragment table goes on past the record
};

//
// Addresses and checksums.
//
UINT32 Udp4HostAddress(CONST EFI_IPv4_ADDRESS &Address) {
  return (static_cast<UINT32>(Address.Addr[0]) << 24) | (static_cast<UINT32>(Address.Addr[1]) << 16) |
         (static_cast<UINT32>(Address.Addr[2]) << 8) | Address.Addr[3];
}

EFI_IPv4_ADDRESS Udp4EfiAddress(UINT32 Address) {
  EFI_IPv4_ADDRESS Result;
  Result.Addr[0] = static_cast<UINT8>(Address >> 24);
  Result.Addr[1] = static_cast<UINT8>(Address >> 16);
  Result.Addr[2] = static_cast<UINT8>(Address >> 8);
  Result.Addr[3] = static_cast<UINT8>(Address);
  return Result;
}

UINT16 Udp4Be16(UINT16 Value) { return static_cast<UINT16>((Value << 8) | (Value >> 8)); }

BOOLEAN Udp4IsMulticast(UINT32 Address) { return (Address & 0xF0000000) == 0xE0000000; }
// Classes A, B and C.
BOOLEAN Udp4IsUnicastClass(UINT32 Address) { return Address < 0xE0000000; }

// The broadcast of the address's own class network (A, B or C).
UINT32 Udp4ClassBroadcast(UINT32 Address) {
  if (Address < 0x80000000) {
    return Address | 0x00FFFFFF;
  }
  return Address < 0xC0000000 ? (Address | 0x0000FFFF) : (Address | 0x000000FF);
}

BOOLEAN Udp4IsContiguousMask(UINT32 Mask) { return ((~Mask + 1) & ~Mask) == 0; }

// An address and mask a child may take as its own: 0.0.0.0/0.0.0.0 (no address yet), or a class A, B or C
// address under a contiguous mask whose host part is neither all zeros nor all ones.
BOOLEAN Udp4IsUsableStation(UINT32 Address, UINT32 Mask) {
  if (Mask == 0) {
    return Address == 0;
  }
  if (!Udp4IsContiguousMask(Mask) || !Udp4IsUnicastClass(Address)) {
    return FALSE;
  }
  UINT32 Host = Address & ~Mask;
  return Host != 0 && Host != ~Mask;
}

// RFC 1071 sum of big-endian 16-bit words over data that may come in pieces of any length.
struct UDP4_CHECKSUM {
  UINT64 Sum = 0;
  BOOLEAN Odd = FALSE; // the next byte is the low half of a word

  VOID Add(CONST UINT8 *Data, UINTN Length) {
    UINTN Index = 0;
    if (Odd && Length > 0) {
      Sum += Data[0];
      Index = 1;
      Odd = FALSE;
    }
    for (; Index + 1 < Length; Index += 2) {
      Sum += (static_cast<UINT32>(Data[Index]) << 8) | Data[Index + 1];
    }
    if (Index < Length) {
      Sum += static_cast<UINT32>(Data[Index]) << 8;
      Odd = TRUE;
    }
  }
  VOID AddPseudoHeader(UINT32 Source, UINT32 Destination, UINT16 UdpLength) {
    Sum += (Source >> 16) + (Source & 0xFFFF) + (Destination >> 16) + (Destination & 0xFFFF) + UDP4_PROTOCOL +
           UdpLength;
  }
  UINT16 Fold() const {
    UINT64 Value = Sum;
    while ((Value >> 16) != 0) {
      Value = (Value & 0xFFFF) + (Value >> 16);
    }
    return static_cast<UINT16>(Value);
  }
};

UDP4_INSTANCE *Udp4InstanceFromProtocol(EFI_UDP4_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  UDP4_INSTANCE *Instance = BASE_CR(This, UDP4_INSTANCE, Protocol);
  return Instance->Signature == UDP4_INSTANCE_SIGNATURE ? Instance : nullptr;
}

// The child's address as IPv4 has it now (a default-address child learns it here); FALSE while it has none.
BOOLEAN Udp4RefreshStation(UDP4_INSTANCE *Instance) {
  if (!Instance->Config.UseDefaultAddress) {
    return TRUE;
  }
  EFI_IP4_MODE_DATA Mode = {};
  if (EFI_ERROR(Instance->Ip4->GetModeData(Instance->Ip4, &Mode, nullptr, nullptr)) || !Mode.IsConfigured) {
    Instance->Station = 0;
    Instance->Mask = 0;
    return FALSE;
  }
  Instance->Station = Udp4HostAddress(Mode.ConfigData.StationAddress);
  Instance->Mask = Udp4HostAddress(Mode.ConfigData.SubnetMask);
  return TRUE;
}

// The mapping check of the members that need the address: EFI_NO_MAPPING while a default-address child waits.
EFI_STATUS Udp4CheckMapping(UDP4_INSTANCE *Instance) {
  if (!Instance->Config.UseDefaultAddress || Instance->Station != 0) {
    return EFI_SUCCESS;
  }
  return Udp4RefreshStation(Instance) ? EFI_SUCCESS : EFI_NO_MAPPING;
}

//
// Received datagrams.
//
VOID Udp4RecordFree(UDP4_RX_RECORD *Record) {
  gBS->SignalEvent(Record->IpRxData->RecycleSignal);
  gBS->CloseEvent(Record->RxData.RecycleSignal);
  FreePool(Record);
}

// The user gave the datagram back.
VOID EFIAPI Udp4RecycleNotify(IN EFI_EVENT Event, IN VOID *Context) {
  UDP4_RX_RECORD *Record = static_cast<UDP4_RX_RECORD *>(Context);
  RemoveEntryList(&Record->Link);
  Udp4RecordFree(Record);
}

VOID Udp4FlushReceived(UDP4_INSTANCE *Instance) {
  while (!IsListEmpty(&Instance->Received)) {
    UDP4_RX_RECORD *Record = BASE_CR(GetFirstNode(&Instance->Received), UDP4_RX_RECORD, Link);
    RemoveEntryList(&Record->Link);
    Udp4RecordFree(Record);
  }
  Instance->ReceivedCount = 0;
}

// Pairs what waits with the receive tokens, oldest with oldest; a pending ICMP error goes first.
VOID Udp4InstanceDeliver(UDP4_INSTANCE *Instance) {
  while (!IsListEmpty(&Instance->RxTokens) && (Instance->IcmpErrorPending || !IsListEmpty(&Instance->Received))) {
    UDP4_TOKEN_ENTRY *Pending = BASE_CR(GetFirstNode(&Instance->RxTokens), UDP4_TOKEN_ENTRY, Link);
    EFI_UDP4_COMPLETION_TOKEN *Token = Pending->Token;
    RemoveEntryList(&Pending->Link);
    FreePool(Pending);
    if (Instance->IcmpErrorPending) {
      Instance->IcmpErrorPending = FALSE;
      Token->Status = EFI_ICMP_ERROR;
      Token->Packet.RxData = nullptr;
    } else {
      UDP4_RX_RECORD *Record = BASE_CR(GetFirstNode(&Instance->Received), UDP4_RX_RECORD, Link);
      RemoveEntryList(&Record->Link);
      Instance->ReceivedCount--;
      {
        NET_TPL_GUARD Tpl(TPL_NOTIFY);
        InsertTailList(&Instance->Delivered, &Record->Link);
      }
      Token->Status = EFI_SUCCESS;
      Token->Packet.RxData = &Record->RxData;
    }
    gBS->SignalEvent(Token->Event);
  }
}

// Whether a datagram sent to Destination is for the child, after IPv4's own filter (which lets through more
// than the child asked for when another child of the same address turned promiscuous).
BOOLEAN Udp4AcceptsDestination(UDP4_INSTANCE *Instance, UINT32 Destination) {
  CONST EFI_UDP4_CONFIG_DATA &Config = Instance->Config;
  if (Config.AcceptPromiscuous) {
    return TRUE;
  }
  if (Destination == IP4_ALL_ONES) {
    return Config.AcceptBroadcast;
  }
  BOOLEAN Addressless = !Config.UseDefaultAddress && Instance->Station == 0;
  if (Udp4IsMulticast(Destination)) {
    if (Addressless) {
      return TRUE;
    }
    for (UINT32 Index = 0; Index < Instance->GroupCount; Index++) {
      if (Instance->Groups[Index] == Destination) {
        return TRUE;
      }
    }
    return FALSE;
  }
  if (Addressless) {
    // A child without an address takes whatever IPv4 gives it, as its IPv4 child does.
    return TRUE;
  }
  for (UINTN Try = 0; Try < 2; Try++) {
    if (Instance->Station != 0) {
      if (Destination == Instance->Station) {
        return TRUE;
      }
      if ((Instance->Mask != 0 && Destination == (Instance->Station | ~Instance->Mask)) ||
          Destination == Udp4ClassBroadcast(Instance->Station)) {
        return Config.AcceptBroadcast;
      }
    }
    // The default address may have come or changed since the child last looked.
    if (!Config.UseDefaultAddress || Try != 0) {
      break;
    }
    Udp4RefreshStation(Instance);
  }
  return FALSE;
}

BOOLEAN Udp4AcceptsPorts(UDP4_INSTANCE *Instance, UINT32 Source, UINT16 SourcePort, UINT16 DestinationPort) {
  CONST EFI_UDP4_CONFIG_DATA &Config = Instance->Config;
  if (!Config.AcceptAnyPort && DestinationPort != Config.StationPort) {
    return FALSE;
  }
  if (Instance->Remote != 0 && Source != Instance->Remote) {
    return FALSE;
  }
  return Config.RemotePort == 0 || SourcePort == Config.RemotePort;
}

// Copies up to Length bytes from Offset of the fragments into Buffer; the number copied.
UINT32 Udp4CopyFromFragments(CONST EFI_IP4_RECEIVE_DATA *IpRx, UINT32 Offset, UINT32 Length, UINT8 *Buffer) {
  UINT32 Copied = 0;
  for (UINT32 Index = 0; Index < IpRx->FragmentCount && Copied < Length; Index++) {
    CONST EFI_IP4_FRAGMENT_DATA &Fragment = IpRx->FragmentTable[Index];
    if (Offset >= Fragment.FragmentLength) {
      Offset -= Fragment.FragmentLength;
      continue;
    }
    UINT32 Take = Fragment.FragmentLength - Offset;
    if (Take > Length - Copied) {
      Take = Length - Copied;
    }
    CopyMem(Buffer + Copied, static_cast<CONST UINT8 *>(Fragment.FragmentBuffer) + Offset, Take);
    Copied += Take;
    Offset = 0;
  }
  return Copied;
}

// The fragments' lengths add up to DataLength (the receive data is IPv4's, but a short table would be read past).
BOOLEAN Udp4FragmentsMatch(CONST EFI_IP4_RECEIVE_DATA *IpRx) {
  UINT64 Total = 0;
  for (UINT32 Index = 0; Index < IpRx->FragmentCount; Index++) {
    if (IpRx->FragmentTable[Index].FragmentLength != 0 && IpRx->FragmentTable[Index].FragmentBuffer == nullptr) {
      return FALSE;
    }
    Total += IpRx->FragmentTable[Index].FragmentLength;
  }
  return Total == IpRx->DataLength;
}

// A datagram from the IPv4 child: kept for the child (the record owns IpRx from here) or given back at once.
VOID Udp4Input(UDP4_INSTANCE *Instance, EFI_IP4_RECEIVE_DATA *IpRx) {
  UDP4_HEADER Header;
  if (!Instance->Configured || IpRx->Header == nullptr || IpRx->HeaderLength < IP4_MIN_HEADER ||
      !Udp4FragmentsMatch(IpRx) || IpRx->DataLength < UDP4_HEADER_SIZE ||
      Udp4CopyFromFragments(IpRx, 0, UDP4_HEADER_SIZE, reinterpret_cast<UINT8 *>(&Header)) != UDP4_HEADER_SIZE ||
      Udp4Be16(Header.Length) != IpRx->DataLength) {
    gBS->SignalEvent(IpRx->RecycleSignal);
    return;
  }
  UINT32 Source = Udp4HostAddress(IpRx->Header->SourceAddress);
  UINT32 Destination = Udp4HostAddress(IpRx->Header->DestinationAddress);
  UINT16 SourcePort = Udp4Be16(Header.SourcePort);
  UINT16 DestinationPort = Udp4Be16(Header.DestinationPort);
  if (!Udp4AcceptsPorts(Instance, Source, SourcePort, DestinationPort) ||
      !Udp4AcceptsDestination(Instance, Destination)) {
    gBS->SignalEvent(IpRx->RecycleSignal);
    return;
  }
  // A zero checksum means the sender computed none.
  if (Header.Checksum != 0) {
    UDP4_CHECKSUM Sum;
    Sum.AddPseudoHeader(Source, Destination, static_cast<UINT16>(IpRx->DataLength));
    for (UINT32 Index = 0; Index < IpRx->FragmentCount; Index++) {
      Sum.Add(static_cast<CONST UINT8 *>(IpRx->FragmentTable[Index].FragmentBuffer),
              IpRx->FragmentTable[Index].FragmentLength);
    }
    if (Sum.Fold() != 0xFFFF) {
      gBS->SignalEvent(IpRx->RecycleSignal);
      return;
    }
  }

  // The user's table: IPv4's fragments past the header, empty pieces left out.
  UINT32 Count = 0;
  UINT32 Skip = UDP4_HEADER_SIZE;
  for (UINT32 Index = 0; Index < IpRx->FragmentCount; Index++) {
    UINT32 Length = IpRx->FragmentTable[Index].FragmentLength;
    if (Length <= Skip) {
      Skip -= Length;
      continue;
    }
    Skip = 0;
    Count++;
  }
  UINTN Size = OFFSET_OF(UDP4_RX_RECORD, RxData) + OFFSET_OF(EFI_UDP4_RECEIVE_DATA, FragmentTable) +
               (Count == 0 ? 1 : Count) * sizeof(EFI_UDP4_FRAGMENT_DATA);
  UDP4_RX_RECORD *Record = static_cast<UDP4_RX_RECORD *>(AllocateZeroPool(Size));
  if (Record == nullptr) {
    gBS->SignalEvent(IpRx->RecycleSignal);
    return;
  }
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Udp4RecycleNotify, Record,
                                 &Record->RxData.RecycleSignal))) {
    FreePool(Record);
    gBS->SignalEvent(IpRx->RecycleSignal);
    return;
  }
  Record->Instance = Instance;
  Record->IpRxData = IpRx;
  Record->HasLife = Instance->Config.ReceiveTimeout != 0;
  Record->LifeLeft = Instance->Config.ReceiveTimeout;
  EFI_UDP4_RECEIVE_DATA &RxData = Record->RxData;
  RxData.TimeStamp = IpRx->TimeStamp;
  RxData.UdpSession.SourceAddress = IpRx->Header->SourceAddress;
  RxData.UdpSession.SourcePort = SourcePort;
  RxData.UdpSession.DestinationAddress = IpRx->Header->DestinationAddress;
  RxData.UdpSession.DestinationPort = DestinationPort;
  RxData.DataLength = IpRx->DataLength - UDP4_HEADER_SIZE;
  RxData.FragmentCount = Count;
  Skip = UDP4_HEADER_SIZE;
  UINT32 Out = 0;
  for (UINT32 Index = 0; Index < IpRx->FragmentCount; Index++) {
    UINT32 Length = IpRx->FragmentTable[Index].FragmentLength;
    if (Length <= Skip) {
      Skip -= Length;
      continue;
    }
    RxData.FragmentTable[Out].FragmentLength = Length - Skip;
    RxData.FragmentTable[Out].FragmentBuffer = static_cast<UINT8 *>(IpRx->FragmentTable[Index].FragmentBuffer) + Skip;
    Skip = 0;
    Out++;
  }
  InsertTailList(&Instance->Received, &Record->Link);
  if (++Instance->ReceivedCount > UDP4_MAX_RECEIVED) {
    UDP4_RX_RECORD *Oldest = BASE_CR(GetFirstNode(&Instance->Received), UDP4_RX_RECORD, Link);
    RemoveEntryList(&Oldest->Link);
    Instance->ReceivedCount--;
    Udp4RecordFree(Oldest);
  }
}

// An ICMP error that IPv4 passed on (the whole message as data): kept for the child's next receive token when
// the datagram it quotes left from this child.
VOID Udp4IcmpInput(UDP4_INSTANCE *Instance, EFI_IP4_RECEIVE_DATA *IpRx) {
  // The error head, the quoted IPv4 header (up to 60 bytes) and the quoted UDP ports.
  UINT8 Message[ICMP_ERROR_HEAD + 60 + 4];
  UINT32 Length = 0;
  if (Instance->Configured && Udp4FragmentsMatch(IpRx)) {
    Length = Udp4CopyFromFragments(IpRx, 0, sizeof(Message), Message);
  }
  BOOLEAN Report = FALSE;
  if (Length >= ICMP_ERROR_HEAD + IP4_MIN_HEADER &&
      (Message[0] == ICMP_TYPE_UNREACHABLE || Message[0] == ICMP_TYPE_TIME_EXCEEDED ||
       Message[0] == ICMP_TYPE_PARAMETER)) {
    CONST UINT8 *Quoted = Message + ICMP_ERROR_HEAD;
    UINT32 QuotedHeader = (Quoted[0] & 0x0F) * 4U;
    if ((Quoted[0] >> 4) == 4 && QuotedHeader >= IP4_MIN_HEADER && Quoted[9] == UDP4_PROTOCOL &&
        Length >= ICMP_ERROR_HEAD + QuotedHeader + 4) {
      CONST UINT8 *Ports = Quoted + QuotedHeader;
      EFI_IPv4_ADDRESS Address;
      CopyMem(Address.Addr, Quoted + 12, 4);
      UINT32 From = Udp4HostAddress(Address);
      CopyMem(Address.Addr, Quoted + 16, 4);
      UINT32 To = Udp4HostAddress(Address);
      CONST EFI_UDP4_CONFIG_DATA &Config = Instance->Config;
      Report = NetReadBe16(Ports) == Config.StationPort && (Instance->Remote == 0 || To == Instance->Remote) &&
               (Config.RemotePort == 0 || NetReadBe16(Ports + 2) == Config.RemotePort);
      if (Report && (Config.UseDefaultAddress || Instance->Station != 0) && From != Instance->Station) {
        Report = Config.UseDefaultAddress && Udp4RefreshStation(Instance) && From == Instance->Station;
      }
    }
  }
  if (Report) {
    Instance->IcmpErrorPending = TRUE;
  }
  gBS->SignalEvent(IpRx->RecycleSignal);
}

VOID Udp4PostIpReceive(UDP4_INSTANCE *Instance) {
  Instance->IpRxToken.Status = EFI_NOT_READY;
  Instance->IpRxToken.Packet.RxData = nullptr;
  Instance->IpRxPosted = TRUE;
  if (EFI_ERROR(Instance->Ip4->Receive(Instance->Ip4, &Instance->IpRxToken))) {
    // The tick tries again.
    Instance->IpRxPosted = FALSE;
  }
}

// The IPv4 receive completed. Posting it again may complete it at once, with this DPC run from inside the post:
// that run only marks it, and the loop here takes the datagram, so that a burst does not nest.
VOID EFIAPI Udp4IpRxDpc(IN VOID *Context) {
  UDP4_INSTANCE *Instance = static_cast<UDP4_INSTANCE *>(Context);
  if (Instance->RxBusy) {
    Instance->RxAgain = TRUE;
    return;
  }
  Instance->RxBusy = TRUE;
  do {
    Instance->RxAgain = FALSE;
    Instance->IpRxPosted = FALSE;
    EFI_STATUS Status = Instance->IpRxToken.Status;
    EFI_IP4_RECEIVE_DATA *IpRx = Instance->IpRxToken.Packet.RxData;
    Instance->IpRxToken.Packet.RxData = nullptr;
    if (IpRx != nullptr) {
      if (Status == EFI_SUCCESS) {
        Udp4Input(Instance, IpRx);
      } else if (Status == EFI_ICMP_ERROR) {
        Udp4IcmpInput(Instance, IpRx);
      } else {
        gBS->SignalEvent(IpRx->RecycleSignal);
      }
    }
    if (Status == EFI_ABORTED || !Instance->Configured || Instance->Destroyed) {
      break;
    }
    Udp4PostIpReceive(Instance);
  } while (Instance->RxAgain);
  Instance->RxBusy = FALSE;
  if (Instance->Configured) {
    Udp4InstanceDeliver(Instance);
  }
}

VOID EFIAPI Udp4IpRxNotify(IN EFI_EVENT Event, IN VOID *Context) {
  if (gNetworkDpc != nullptr) {
    gNetworkDpc->QueueDpc(gNetworkDpc, TPL_CALLBACK, Udp4IpRxDpc, Context);
  }
}

//
// Transmits.
//
VOID EFIAPI Udp4TxDpc(IN VOID *Context) {
  UDP4_TX_WRAP *Wrap = static_cast<UDP4_TX_WRAP *>(Context);
  RemoveEntryList(&Wrap->Link);
  EFI_UDP4_COMPLETION_TOKEN *Token = Wrap->Token;
  Token->Status = Wrap->TimedOut ? EFI_TIMEOUT : Wrap->IpToken.Status;
  gBS->CloseEvent(Wrap->IpToken.Event);
  FreePool(Wrap);
  gBS->SignalEvent(Token->Event);
}

VOID EFIAPI Udp4TxNotify(IN EFI_EVENT Event, IN VOID *Context) {
  if (gNetworkDpc != nullptr) {
    gNetworkDpc->QueueDpc(gNetworkDpc, TPL_CALLBACK, Udp4TxDpc, Context);
  }
}

UDP4_TX_WRAP *Udp4FindTransmit(UDP4_INSTANCE *Instance, EFI_UDP4_COMPLETION_TOKEN *Token) {
  for (LIST_ENTRY *Entry = GetFirstNode(&Instance->TxWraps); Entry != &Instance->TxWraps;
       Entry = GetNextNode(&Instance->TxWraps, Entry)) {
    UDP4_TX_WRAP *Wrap = BASE_CR(Entry, UDP4_TX_WRAP, Link);
    if (Wrap->Token == Token || Wrap->Token->Event == Token->Event) {
      return Wrap;
    }
  }
  return nullptr;
}

// Asks IPv4 to give up the transmits (all when Token is NULL; TimedOut: only those whose life ran out). Each
// completes through its DPC, normally from inside the IPv4 cancel; a wrap is never asked twice, since the list
// changes under the walk. EFI_NOT_FOUND when Token is not in flight.
EFI_STATUS Udp4CancelTransmits(UDP4_INSTANCE *Instance, EFI_UDP4_COMPLETION_TOKEN *Token, BOOLEAN TimedOut) {
  BOOLEAN Found = FALSE;
  for (;;) {
    UDP4_TX_WRAP *Chosen = nullptr;
    for (LIST_ENTRY *Entry = GetFirstNode(&Instance->TxWraps); Entry != &Instance->TxWraps;
         Entry = GetNextNode(&Instance->TxWraps, Entry)) {
      UDP4_TX_WRAP *Wrap = BASE_CR(Entry, UDP4_TX_WRAP, Link);
      if (Wrap->CancelAsked || (Token != nullptr && Wrap->Token != Token) ||
          (TimedOut && (!Wrap->HasLife || Wrap->LifeLeft != 0))) {
        continue;
      }
      Chosen = Wrap;
      break;
    }
    if (Chosen == nullptr) {
      break;
    }
    Found = TRUE;
    Chosen->CancelAsked = TRUE;
    Chosen->TimedOut = TimedOut;
    Instance->Ip4->Cancel(Instance->Ip4, &Chosen->IpToken);
    if (Token != nullptr) {
      break;
    }
  }
  return Token != nullptr && !Found ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Completes the receive token (every one when Token is NULL) with EFI_ABORTED. EFI_NOT_FOUND when none matched.
EFI_STATUS Udp4CancelReceives(UDP4_INSTANCE *Instance, EFI_UDP4_COMPLETION_TOKEN *Token) {
  EFI_STATUS Status = Token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  LIST_ENTRY *Entry = GetFirstNode(&Instance->RxTokens);
  while (Entry != &Instance->RxTokens) {
    UDP4_TOKEN_ENTRY *Pending = BASE_CR(Entry, UDP4_TOKEN_ENTRY, Link);
    Entry = GetNextNode(&Instance->RxTokens, Entry);
    if (Token != nullptr && Pending->Token != Token) {
      continue;
    }
    EFI_UDP4_COMPLETION_TOKEN *Done = Pending->Token;
    RemoveEntryList(&Pending->Link);
    FreePool(Pending);
    Done->Status = EFI_ABORTED;
    Done->Packet.RxData = nullptr;
    gBS->SignalEvent(Done->Event);
    Status = EFI_SUCCESS;
    if (Token != nullptr) {
      break;
    }
    Entry = GetFirstNode(&Instance->RxTokens);
  }
  return Status;
}

BOOLEAN Udp4ReceiveQueued(UDP4_INSTANCE *Instance, EFI_UDP4_COMPLETION_TOKEN *Token) {
  for (LIST_ENTRY *Entry = GetFirstNode(&Instance->RxTokens); Entry != &Instance->RxTokens;
       Entry = GetNextNode(&Instance->RxTokens, Entry)) {
    EFI_UDP4_COMPLETION_TOKEN *Queued = BASE_CR(Entry, UDP4_TOKEN_ENTRY, Link)->Token;
    if (Queued == Token || Queued->Event == Token->Event) {
      return TRUE;
    }
  }
  return FALSE;
}

// Back to unconfigured: every token completes with EFI_ABORTED, what waits goes back to IPv4, and the IPv4 child
// is reset. Records the user holds stay valid until recycled. At TPL_CALLBACK.
VOID Udp4InstanceReset(UDP4_INSTANCE *Instance) {
  if (!Instance->Configured) {
    return;
  }
  Instance->Configured = FALSE;
  Udp4CancelTransmits(Instance, nullptr, FALSE);
  Udp4CancelReceives(Instance, nullptr);
  if (Instance->IpRxPosted) {
    Instance->Ip4->Cancel(Instance->Ip4, &Instance->IpRxToken);
  }
  Instance->Ip4->Configure(Instance->Ip4, nullptr);
  NetworkDispatchDpc();
  Udp4FlushReceived(Instance);
  Instance->IcmpErrorPending = FALSE;
  if (Instance->Groups != nullptr) {
    FreePool(Instance->Groups);
    Instance->Groups = nullptr;
  }
  Instance->GroupCount = 0;
  Instance->Station = 0;
  Instance->Mask = 0;
  Instance->Remote = 0;
}

//
// Ports.
//
// Whether two children's addresses can receive the same datagrams: the same address, or one of them without
// an address of its own. A default-address child counts with the address it has now.
BOOLEAN Udp4AddressesOverlap(UDP4_INSTANCE *Other, BOOLEAN UseDefault, UINT32 Station) {
  BOOLEAN OtherWild = !Other->Config.UseDefaultAddress && Other->Station == 0;
  BOOLEAN Wild = !UseDefault && Station == 0;
  if (OtherWild || Wild || (Other->Config.UseDefaultAddress && UseDefault)) {
    return TRUE;
  }
  return Other->Station != 0 && Other->Station == Station;
}

BOOLEAN Udp4PortTaken(UDP4_SERVICE *Service, UDP4_INSTANCE *Except, UINT16 Port, BOOLEAN UseDefault,
                      UINT32 Station) {
  for (LIST_ENTRY *Entry = GetFirstNode(&Service->Children); Entry != &Service->Children;
       Entry = GetNextNode(&Service->Children, Entry)) {
    UDP4_INSTANCE *Other = BASE_CR(Entry, UDP4_INSTANCE, Link);
    if (Other != Except && Other->Configured && Other->Config.StationPort == Port &&
        Udp4AddressesOverlap(Other, UseDefault, Station)) {
      return TRUE;
    }
  }
  return FALSE;
}

// A port of the dynamic range that no child of the service uses; 0 when all are taken.
UINT16 Udp4PickEphemeral(UDP4_SERVICE *Service, UDP4_INSTANCE *Instance) {
  for (UINT32 Try = 0; Try < UDP4_EPHEMERAL_COUNT; Try++) {
    UINT16 Port = static_cast<UINT16>(UDP4_EPHEMERAL_FIRST + Service->NextEphemeral);
    Service->NextEphemeral = (Service->NextEphemeral + 1) % UDP4_EPHEMERAL_COUNT;
    BOOLEAN Used = FALSE;
    for (LIST_ENTRY *Entry = GetFirstNode(&Service->Children); Entry != &Service->Children && !Used;
         Entry = GetNextNode(&Service->Children, Entry)) {
      UDP4_INSTANCE *Other = BASE_CR(Entry, UDP4_INSTANCE, Link);
      Used = Other != Instance && Other->Configured && Other->Config.StationPort == Port;
    }
    if (!Used) {
      return Port;
    }
  }
  return 0;
}

//
// EFI_UDP4_PROTOCOL
//
EFI_STATUS EFIAPI Udp4GetModeData(IN EFI_UDP4_PROTOCOL *This, OUT EFI_UDP4_CONFIG_DATA *Udp4ConfigData OPTIONAL,
                                  OUT EFI_IP4_MODE_DATA *Ip4ModeData OPTIONAL,
                                  OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
                                  OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL) {
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Udp4ConfigData != nullptr) {
    if (!Instance->Configured) {
      Status = EFI_NOT_STARTED;
    } else {
      *Udp4ConfigData = Instance->Config;
      // A default-address child shows the address it really uses.
      if (Instance->Config.UseDefaultAddress && Udp4RefreshStation(Instance)) {
        Udp4ConfigData->StationAddress = Udp4EfiAddress(Instance->Station);
        Udp4ConfigData->SubnetMask = Udp4EfiAddress(Instance->Mask);
      }
    }
  }
  if (Ip4ModeData != nullptr || MnpConfigData != nullptr || SnpModeData != nullptr) {
    EFI_STATUS IpStatus = Instance->Ip4->GetModeData(Instance->Ip4, Ip4ModeData, MnpConfigData, SnpModeData);
    if (EFI_ERROR(IpStatus) && !EFI_ERROR(Status)) {
      Status = IpStatus;
    }
  }
  return Status;
}

// The parameters that a configured child may change without a reset: the per-datagram ones.
BOOLEAN Udp4IsReconfigurable(UDP4_INSTANCE *Instance, CONST EFI_UDP4_CONFIG_DATA *New) {
  CONST EFI_UDP4_CONFIG_DATA &Old = Instance->Config;
  if (New->AcceptBroadcast != Old.AcceptBroadcast || New->AcceptPromiscuous != Old.AcceptPromiscuous ||
      New->AcceptAnyPort != Old.AcceptAnyPort || New->AllowDuplicatePort != Old.AllowDuplicatePort ||
      New->UseDefaultAddress != Old.UseDefaultAddress || New->RemotePort != Old.RemotePort ||
      Udp4HostAddress(New->RemoteAddress) != Instance->Remote) {
    return FALSE;
  }
  if (New->StationPort != Old.StationPort && !(New->StationPort == 0 && Instance->RequestedPort == 0)) {
    return FALSE;
  }
  return Old.UseDefaultAddress || (Udp4HostAddress(New->StationAddress) == Udp4HostAddress(Old.StationAddress) &&
                                   Udp4HostAddress(New->SubnetMask) == Udp4HostAddress(Old.SubnetMask));
}

EFI_STATUS EFIAPI Udp4Configure(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_CONFIG_DATA *UdpConfigData OPTIONAL) {
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Station = 0, Mask = 0, Remote = 0;
  if (UdpConfigData != nullptr) {
    if (!UdpConfigData->UseDefaultAddress) {
      Station = Udp4HostAddress(UdpConfigData->StationAddress);
      Mask = Udp4HostAddress(UdpConfigData->SubnetMask);
      if (!Udp4IsUsableStation(Station, Mask)) {
        return EFI_INVALID_PARAMETER;
      }
    }
    Remote = Udp4HostAddress(UdpConfigData->RemoteAddress);
    if (Remote != 0 && (!Udp4IsUnicastClass(Remote) || (Mask != 0 && Remote == (Station | ~Mask)))) {
      return EFI_INVALID_PARAMETER;
    }
  }

  EFI_STATUS Status = EFI_SUCCESS;
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    if (UdpConfigData == nullptr) {
      Udp4InstanceReset(Instance);
    } else if (Instance->Configured) {
      if (!Udp4IsReconfigurable(Instance, UdpConfigData)) {
        return EFI_ALREADY_STARTED;
      }
      Instance->Config.TypeOfService = UdpConfigData->TypeOfService;
      Instance->Config.TimeToLive = UdpConfigData->TimeToLive;
      Instance->Config.DoNotFragment = UdpConfigData->DoNotFragment;
      Instance->Config.ReceiveTimeout = UdpConfigData->ReceiveTimeout;
      Instance->Config.TransmitTimeout = UdpConfigData->TransmitTimeout;
    } else {
      UDP4_SERVICE *Service = Instance->Service;
      UINT16 Port = UdpConfigData->StationPort;
      if (Port == 0) {
        Port = Udp4PickEphemeral(Service, Instance);
        if (Port == 0) {
          return EFI_OUT_OF_RESOURCES;
        }
      } else if (!UdpConfigData->AllowDuplicatePort &&
                 Udp4PortTaken(Service, Instance, Port, UdpConfigData->UseDefaultAddress, Station)) {
        return EFI_ACCESS_DENIED;
      }
      // Every outgoing datagram carries its own type of service, time to live and fragment flag, and the timeouts
      // are kept here: so they can change while configured without resetting the IPv4 child, which would abort
      // what it has in flight. IPv4 hands every datagram over at once, to the receive kept posted.
      EFI_IP4_CONFIG_DATA IpConfig = {};
      IpConfig.DefaultProtocol = UDP4_PROTOCOL;
      IpConfig.AcceptIcmpErrors = TRUE;
      IpConfig.AcceptBroadcast = UdpConfigData->AcceptBroadcast;
      IpConfig.AcceptPromiscuous = UdpConfigData->AcceptPromiscuous;
      IpConfig.UseDefaultAddress = UdpConfigData->UseDefaultAddress;
      if (!UdpConfigData->UseDefaultAddress) {
        IpConfig.StationAddress = UdpConfigData->StationAddress;
        IpConfig.SubnetMask = UdpConfigData->SubnetMask;
      }
      IpConfig.TypeOfService = UdpConfigData->TypeOfService;
      IpConfig.TimeToLive = UdpConfigData->TimeToLive;
      IpConfig.DoNotFragment = UdpConfigData->DoNotFragment;
      Status = Instance->Ip4->Configure(Instance->Ip4, &IpConfig);
      // EFI_NO_MAPPING: a default-address child is configured and waits for its address.
      if (EFI_ERROR(Status) && Status != EFI_NO_MAPPING) {
        return Status;
      }
      Instance->Config = *UdpConfigData;
      Instance->Config.StationPort = Port;
      Instance->RequestedPort = UdpConfigData->StationPort;
      Instance->Station = Station;
      Instance->Mask = Mask;
      Instance->Remote = Remote;
      Instance->IcmpErrorPending = FALSE;
      Instance->Configured = TRUE;
      if (UdpConfigData->UseDefaultAddress) {
        Udp4RefreshStation(Instance);
      }
      Udp4PostIpReceive(Instance);
      if (!Instance->IpRxPosted) {
        Instance->Configured = FALSE;
        Instance->Ip4->Configure(Instance->Ip4, nullptr);
        return EFI_DEVICE_ERROR;
      }
    }
  }
  NetworkDispatchDpc();
  return Status;
}

EFI_STATUS EFIAPI Udp4Groups(IN EFI_UDP4_PROTOCOL *This, IN BOOLEAN JoinFlag,
                             IN EFI_IPv4_ADDRESS *MulticastAddress OPTIONAL) {
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (Instance == nullptr || (JoinFlag && MulticastAddress == nullptr) ||
      (MulticastAddress != nullptr && !Udp4IsMulticast(Udp4HostAddress(*MulticastAddress)))) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    UINT32 *Grown = nullptr;
    if (JoinFlag) {
      Grown = static_cast<UINT32 *>(AllocatePool((Instance->GroupCount + 1) * sizeof(UINT32)));
      if (Grown == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
    }
    Status = Instance->Ip4->Groups(Instance->Ip4, JoinFlag, MulticastAddress);
    if (EFI_ERROR(Status)) {
      if (Grown != nullptr) {
        FreePool(Grown);
      }
      return Status;
    }
    if (JoinFlag) {
      if (Instance->GroupCount != 0) {
        CopyMem(Grown, Instance->Groups, Instance->GroupCount * sizeof(UINT32));
        FreePool(Instance->Groups);
      }
      Grown[Instance->GroupCount++] = Udp4HostAddress(*MulticastAddress);
      Instance->Groups = Grown;
    } else if (MulticastAddress == nullptr) {
      if (Instance->Groups != nullptr) {
        FreePool(Instance->Groups);
      }
      Instance->Groups = nullptr;
      Instance->GroupCount = 0;
    } else {
      UINT32 Group = Udp4HostAddress(*MulticastAddress);
      for (UINT32 Index = 0; Index < Instance->GroupCount; Index++) {
        if (Instance->Groups[Index] == Group) {
          Instance->Groups[Index] = Instance->Groups[--Instance->GroupCount];
          break;
        }
      }
    }
  }
  NetworkDispatchDpc();
  return Status;
}

EFI_STATUS EFIAPI Udp4Routes(IN EFI_UDP4_PROTOCOL *This, IN BOOLEAN DeleteRoute, IN EFI_IPv4_ADDRESS *SubnetAddress,
                             IN EFI_IPv4_ADDRESS *SubnetMask, IN EFI_IPv4_ADDRESS *GatewayAddress) {
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (Instance == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr || GatewayAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  return Instance->Ip4->Routes(Instance->Ip4, DeleteRoute, SubnetAddress, SubnetMask, GatewayAddress);
}

EFI_STATUS EFIAPI Udp4Transmit(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token) {
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (Instance == nullptr || Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_UDP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  EFI_STATUS Status;
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    if (TxData->FragmentCount == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (TxData->DataLength > UDP4_MAX_DATA) {
      return EFI_BAD_BUFFER_SIZE;
    }
    // Every fragment holds something, and they add up to DataLength (which bounds the walk).
    UINT64 Total = 0;
    for (UINT32 Index = 0; Index < TxData->FragmentCount && Total <= TxData->DataLength; Index++) {
      if (TxData->FragmentTable[Index].FragmentLength == 0 || TxData->FragmentTable[Index].FragmentBuffer == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      Total += TxData->FragmentTable[Index].FragmentLength;
    }
    if (Total != TxData->DataLength) {
      return EFI_INVALID_PARAMETER;
    }
    UINT32 Gateway = 0;
    if (TxData->GatewayAddress != nullptr) {
      Gateway = Udp4HostAddress(*TxData->GatewayAddress);
      if (Gateway == 0 || !Udp4IsUnicastClass(Gateway)) {
        return EFI_INVALID_PARAMETER;
      }
    }
    EFI_UDP4_SESSION_DATA *Session = TxData->UdpSessionData;
    UINT32 Source = 0, Destination = Instance->Remote;
    UINT16 SourcePort = Instance->Config.StationPort, DestinationPort = Instance->Config.RemotePort;
    if (Session != nullptr) {
      Source = Udp4HostAddress(Session->SourceAddress);
      if (Source != 0 && !Udp4IsUnicastClass(Source)) {
        return EFI_INVALID_PARAMETER;
      }
      // A connected child sends to its remote end only.
      UINT32 Asked = Udp4HostAddress(Session->DestinationAddress);
      if (Asked != 0) {
        if (Instance->Remote != 0 && Asked != Instance->Remote) {
          return EFI_INVALID_PARAMETER;
        }
        Destination = Asked;
      }
      if (Session->DestinationPort != 0) {
        if (Instance->Config.RemotePort != 0 && Session->DestinationPort != Instance->Config.RemotePort) {
          return EFI_INVALID_PARAMETER;
        }
        DestinationPort = Session->DestinationPort;
      }
      if (Session->SourcePort != 0) {
        SourcePort = Session->SourcePort;
      }
    }
    // Unicast, multicast or the limited broadcast; nothing of class E.
    if (Destination == 0 || (Destination >= 0xF0000000 && Destination != IP4_ALL_ONES) || DestinationPort == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (Udp4FindTransmit(Instance, Token) != nullptr) {
      return EFI_ACCESS_DENIED;
    }
    if (Source == 0) {
      if (Instance->Config.UseDefaultAddress && !Udp4RefreshStation(Instance)) {
        return EFI_NO_MAPPING;
      }
      Source = Instance->Station;
    }

    UINTN Size = OFFSET_OF(UDP4_TX_WRAP, IpTxData) + OFFSET_OF(EFI_IP4_TRANSMIT_DATA, FragmentTable) +
                 (static_cast<UINTN>(TxData->FragmentCount) + 1) * sizeof(EFI_IP4_FRAGMENT_DATA);
    UDP4_TX_WRAP *Wrap = static_cast<UDP4_TX_WRAP *>(AllocateZeroPool(Size));
    if (Wrap == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Wrap->Instance = Instance;
    Wrap->Token = Token;
    Wrap->HasLife = Instance->Config.TransmitTimeout != 0;
    Wrap->LifeLeft = Instance->Config.TransmitTimeout;
    UINT16 UdpLength = static_cast<UINT16>(UDP4_HEADER_SIZE + TxData->DataLength);
    Wrap->Header.SourcePort = Udp4Be16(SourcePort);
    Wrap->Header.DestinationPort = Udp4Be16(DestinationPort);
    Wrap->Header.Length = Udp4Be16(UdpLength);
    UDP4_CHECKSUM Sum;
    Sum.AddPseudoHeader(Source, Destination, UdpLength);
    Sum.Add(reinterpret_cast<CONST UINT8 *>(&Wrap->Header), UDP4_HEADER_SIZE);
    for (UINT32 Index = 0; Index < TxData->FragmentCount; Index++) {
      Sum.Add(static_cast<CONST UINT8 *>(TxData->FragmentTable[Index].FragmentBuffer),
              TxData->FragmentTable[Index].FragmentLength);
    }
    // All ones stands for a computed zero: a zero field would mean "no checksum".
    UINT16 Checksum = static_cast<UINT16>(~Sum.Fold());
    Wrap->Header.Checksum = Udp4Be16(Checksum == 0 ? 0xFFFF : Checksum);

    Wrap->Override.SourceAddress = Udp4EfiAddress(Source);
    Wrap->Override.GatewayAddress = Udp4EfiAddress(Gateway);
    Wrap->Override.Protocol = UDP4_PROTOCOL;
    Wrap->Override.TypeOfService = Instance->Config.TypeOfService;
    Wrap->Override.TimeToLive = Instance->Config.TimeToLive;
    Wrap->Override.DoNotFragment = Instance->Config.DoNotFragment;
    EFI_IP4_TRANSMIT_DATA &IpTx = Wrap->IpTxData;
    IpTx.DestinationAddress = Udp4EfiAddress(Destination);
    IpTx.OverrideData = &Wrap->Override;
    IpTx.TotalDataLength = UdpLength;
    IpTx.FragmentCount = TxData->FragmentCount + 1;
    IpTx.FragmentTable[0].FragmentLength = UDP4_HEADER_SIZE;
    IpTx.FragmentTable[0].FragmentBuffer = &Wrap->Header;
    for (UINT32 Index = 0; Index < TxData->FragmentCount; Index++) {
      IpTx.FragmentTable[Index + 1].FragmentLength = TxData->FragmentTable[Index].FragmentLength;
      IpTx.FragmentTable[Index + 1].FragmentBuffer = TxData->FragmentTable[Index].FragmentBuffer;
    }
    Wrap->IpToken.Packet.TxData = &IpTx;
    if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Udp4TxNotify, Wrap, &Wrap->IpToken.Event))) {
      FreePool(Wrap);
      return EFI_OUT_OF_RESOURCES;
    }
    Token->Status = EFI_NOT_READY;
    InsertTailList(&Instance->TxWraps, &Wrap->Link);
    Status = Instance->Ip4->Transmit(Instance->Ip4, &Wrap->IpToken);
    if (EFI_ERROR(Status)) {
      RemoveEntryList(&Wrap->Link);
      gBS->CloseEvent(Wrap->IpToken.Event);
      FreePool(Wrap);
      return Status;
    }
  }
  NetworkDispatchDpc();
  return Status;
}

EFI_STATUS EFIAPI Udp4Receive(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token) {
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (Instance == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    EFI_STATUS Status = Udp4CheckMapping(Instance);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Udp4ReceiveQueued(Instance, Token)) {
      return EFI_ACCESS_DENIED;
    }
    UDP4_TOKEN_ENTRY *Pending = static_cast<UDP4_TOKEN_ENTRY *>(AllocatePool(sizeof(UDP4_TOKEN_ENTRY)));
    if (Pending == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Pending->Token = Token;
    Token->Status = EFI_NOT_READY;
    Token->Packet.RxData = nullptr;
    InsertTailList(&Instance->RxTokens, &Pending->Link);
    Udp4InstanceDeliver(Instance);
  }
  NetworkDispatchDpc();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Udp4Cancel(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token OPTIONAL) {
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    Status = Udp4CheckMapping(Instance);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Transmits that IPv4 has finished but whose completion still waits are not cancelled any more.
    NetworkDispatchDpc();
    if (Token == nullptr) {
      Udp4CancelTransmits(Instance, nullptr, FALSE);
      Udp4CancelReceives(Instance, nullptr);
      Status = EFI_SUCCESS;
    } else {
      Status = Udp4CancelReceives(Instance, Token);
      if (Status == EFI_NOT_FOUND) {
        Status = Udp4CancelTransmits(Instance, Token, FALSE);
      }
    }
  }
  NetworkDispatchDpc();
  return Status;
}

EFI_STATUS EFIAPI Udp4Poll(IN EFI_UDP4_PROTOCOL *This) {
  UDP4_INSTANCE *Instance = Udp4InstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status = Instance->Ip4->Poll(Instance->Ip4);
  NetworkDispatchDpc();
  return Status;
}

// Ages what waits and what is in flight; a receive that could not be posted is tried again.
VOID EFIAPI Udp4Tick(IN EFI_EVENT Event, IN VOID *Context) {
  UDP4_SERVICE *Service = static_cast<UDP4_SERVICE *>(Context);
  for (LIST_ENTRY *Entry = GetFirstNode(&Service->Children); Entry != &Service->Children;
       Entry = GetNextNode(&Service->Children, Entry)) {
    UDP4_INSTANCE *Instance = BASE_CR(Entry, UDP4_INSTANCE, Link);
    if (!Instance->Configured || Instance->Destroyed) {
      continue;
    }
    LIST_ENTRY *Link = GetFirstNode(&Instance->Received);
    while (Link != &Instance->Received) {
      UDP4_RX_RECORD *Record = BASE_CR(Link, UDP4_RX_RECORD, Link);
      Link = GetNextNode(&Instance->Received, Link);
      if (!Record->HasLife) {
        continue;
      }
      if (Record->LifeLeft <= UDP4_TICK_US) {
        RemoveEntryList(&Record->Link);
        Instance->ReceivedCount--;
        Udp4RecordFree(Record);
      } else {
        Record->LifeLeft -= UDP4_TICK_US;
      }
    }
    BOOLEAN Expired = FALSE;
    for (Link = GetFirstNode(&Instance->TxWraps); Link != &Instance->TxWraps;
         Link = GetNextNode(&Instance->TxWraps, Link)) {
      UDP4_TX_WRAP *Wrap = BASE_CR(Link, UDP4_TX_WRAP, Link);
      if (!Wrap->HasLife || Wrap->CancelAsked) {
        continue;
      }
      Wrap->LifeLeft = Wrap->LifeLeft <= UDP4_TICK_US ? 0 : Wrap->LifeLeft - UDP4_TICK_US;
      Expired = Expired || Wrap->LifeLeft == 0;
    }
    if (Expired) {
      Udp4CancelTransmits(Instance, nullptr, TRUE);
    }
    if (!Instance->IpRxPosted && !Instance->RxBusy) {
      Udp4PostIpReceive(Instance);
    }
  }
  NetworkDispatchDpc();
}

//
// The service binding.
//
UDP4_SERVICE *Udp4ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  UDP4_SERVICE *Service = BASE_CR(This, UDP4_SERVICE, ServiceBinding);
  return Service->Signature == UDP4_SERVICE_SIGNATURE ? Service : nullptr;
}

UDP4_INSTANCE *Udp4FindChild(UDP4_SERVICE *Service, EFI_HANDLE ChildHandle) {
  for (LIST_ENTRY *Entry = GetFirstNode(&Service->Children); Entry != &Service->Children;
       Entry = GetNextNode(&Service->Children, Entry)) {
    UDP4_INSTANCE *Instance = BASE_CR(Entry, UDP4_INSTANCE, Link);
    if (Instance->Handle == ChildHandle) {
      return Instance;
    }
  }
  return nullptr;
}

// Undoes the IPv4 side of a child: its receive event, the opens and the IPv4 child itself.
VOID Udp4ReleaseIpChild(UDP4_INSTANCE *Instance) {
  UDP4_SERVICE *Service = Instance->Service;
  if (Instance->IpRxToken.Event != nullptr) {
    gBS->CloseEvent(Instance->IpRxToken.Event);
    Instance->IpRxToken.Event = nullptr;
  }
  if (Instance->IpChild == nullptr) {
    return;
  }
  if (Instance->Ip4 != nullptr) {
    gBS->CloseProtocol(Instance->IpChild, &gEfiIp4ProtocolGuid, Service->Agent, Service->Controller);
    Instance->Ip4 = nullptr;
  }
  Service->Ip4Binding->DestroyChild(Service->Ip4Binding, Instance->IpChild);
  Instance->IpChild = nullptr;
}

EFI_STATUS EFIAPI Udp4CreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle) {
  UDP4_SERVICE *Service = Udp4ServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UDP4_INSTANCE *Instance = static_cast<UDP4_INSTANCE *>(AllocateZeroPool(sizeof(UDP4_INSTANCE)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Instance->Signature = UDP4_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  Instance->Protocol = {Udp4GetModeData, Udp4Configure, Udp4Groups, Udp4Routes,
                        Udp4Transmit,    Udp4Receive,   Udp4Cancel, Udp4Poll};
  InitializeListHead(&Instance->RxTokens);
  InitializeListHead(&Instance->TxWraps);
  InitializeListHead(&Instance->Received);
  InitializeListHead(&Instance->Delivered);

  VOID *ChildIp4 = nullptr;
  EFI_STATUS Status = Service->Ip4Binding->CreateChild(Service->Ip4Binding, &Instance->IpChild);
  if (EFI_ERROR(Status)) {
    Instance->IpChild = nullptr;
    goto Fail;
  }
  Status = gBS->OpenProtocol(Instance->IpChild, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Instance->Ip4),
                             Service->Agent, Service->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Instance->Ip4 = nullptr;
    goto Fail;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Udp4IpRxNotify, Instance, &Instance->IpRxToken.Event);
  if (EFI_ERROR(Status)) {
    Instance->IpRxToken.Event = nullptr;
    goto Fail;
  }
  Status =
      gBS->InstallProtocolInterface(ChildHandle, &gEfiUdp4ProtocolGuid, EFI_NATIVE_INTERFACE, &Instance->Protocol);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Instance->Handle = *ChildHandle;
  // The UDP child is the IPv4 child's child in the database, so that the driver model sees the layering.
  Status = gBS->OpenProtocol(Instance->IpChild, &gEfiIp4ProtocolGuid, &ChildIp4, Service->Agent, Instance->Handle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallProtocolInterface(Instance->Handle, &gEfiUdp4ProtocolGuid, &Instance->Protocol);
    goto Fail;
  }
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    InsertTailList(&Service->Children, &Instance->Link);
    Service->ChildCount++;
  }
  return EFI_SUCCESS;

Fail:
  Udp4ReleaseIpChild(Instance);
  FreePool(Instance);
  return Status;
}

EFI_STATUS EFIAPI Udp4DestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle) {
  UDP4_SERVICE *Service = Udp4ServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UDP4_INSTANCE *Instance = Udp4FindChild(Service, ChildHandle);
  if (Instance == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Instance->Destroyed) {
    // A destroy further up the stack is already taking this child away.
    return EFI_SUCCESS;
  }
  Instance->Destroyed = TRUE;
  gBS->CloseProtocol(Instance->IpChild, &gEfiIp4ProtocolGuid, Service->Agent, ChildHandle);
  // The drivers above let go of the child here (their Stop may still use it).
  EFI_STATUS Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiUdp4ProtocolGuid, &Instance->Protocol);
  if (EFI_ERROR(Status)) {
    VOID *ChildIp4 = nullptr;
    gBS->OpenProtocol(Instance->IpChild, &gEfiIp4ProtocolGuid, &ChildIp4, Service->Agent, ChildHandle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->Destroyed = FALSE;
    return Status;
  }
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    Udp4InstanceReset(Instance);
    {
      // What the user still holds outlives the child: its recycle touches only the record and IPv4's data.
      NET_TPL_GUARD Notify(TPL_NOTIFY);
      while (!IsListEmpty(&Instance->Delivered)) {
        UDP4_RX_RECORD *Record = BASE_CR(GetFirstNode(&Instance->Delivered), UDP4_RX_RECORD, Link);
        RemoveEntryList(&Record->Link);
        InitializeListHead(&Record->Link);
        Record->Instance = nullptr;
      }
    }
    // A transmit that a lower layer still holds completes later, without its child.
    while (!IsListEmpty(&Instance->TxWraps)) {
      UDP4_TX_WRAP *Wrap = BASE_CR(GetFirstNode(&Instance->TxWraps), UDP4_TX_WRAP, Link);
      RemoveEntryList(&Wrap->Link);
      InitializeListHead(&Wrap->Link);
      Wrap->Instance = nullptr;
    }
    RemoveEntryList(&Instance->Link);
    Service->ChildCount--;
  }
  NetworkDispatchDpc();
  Udp4ReleaseIpChild(Instance);
  Instance->Signature = 0;
  FreePool(Instance);
  return EFI_SUCCESS;
}

//
// The driver binding: controllers with the IPv4 service binding.
//
EFI_STATUS EFIAPI Udp4DriverSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                      IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiUdp4ServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }
  return gBS->OpenProtocol(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                           ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

VOID Udp4ServiceFree(UDP4_SERVICE *Service) {
  if (Service->Timer != nullptr) {
    gBS->CloseEvent(Service->Timer);
  }
  if (Service->Ip4Binding != nullptr) {
    gBS->CloseProtocol(Service->Controller, &gEfiIp4ServiceBindingProtocolGuid, Service->Agent, Service->Controller);
  }
  Service->Signature = 0;
  FreePool(Service);
}

EFI_STATUS EFIAPI Udp4DriverStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                  IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  UDP4_SERVICE *Service = static_cast<UDP4_SERVICE *>(AllocateZeroPool(sizeof(UDP4_SERVICE)));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = UDP4_SERVICE_SIGNATURE;
  Service->ServiceBinding = {Udp4CreateChild, Udp4DestroyChild};
  Service->Controller = ControllerHandle;
  Service->Agent = This->DriverBindingHandle;
  InitializeListHead(&Service->Children);
  // Held by driver, so that the IPv4 driver's uninstall of its binding stops this service first.
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
                                        reinterpret_cast<VOID **>(&Service->Ip4Binding), Service->Agent,
                                        ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Service->Ip4Binding = nullptr;
    Udp4ServiceFree(Service);
    return Status;
  }
  EFI_TIME Now = {};
  if (gRT != nullptr && !EFI_ERROR(gRT->GetTime(&Now, nullptr))) {
    Service->NextEphemeral = (Now.Nanosecond / 1000 + Now.Second * 977U + Now.Minute * 7919U) % UDP4_EPHEMERAL_COUNT;
  }
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Udp4Tick, Service, &Service->Timer);
  if (EFI_ERROR(Status)) {
    Service->Timer = nullptr;
    goto Fail;
  }
  Status = gBS->SetTimer(Service->Timer, TimerPeriodic, UDP4_TICK);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Status = gBS->InstallProtocolInterface(&ControllerHandle, &gEfiUdp4ServiceBindingProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  return EFI_SUCCESS;

Fail:
  Udp4ServiceFree(Service);
  return Status;
}

EFI_STATUS EFIAPI Udp4DriverStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                 IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  // Called for the controller or, when IPv4 takes a child's IPv4 child away, for that IPv4 child.
  EFI_HANDLE Controller = ControllerHandle;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid,
                                    reinterpret_cast<VOID **>(&Binding)))) {
    Controller = NetControllerOfOpen(ControllerHandle, &gEfiIp4ProtocolGuid, This->DriverBindingHandle);
    if (Controller == nullptr) {
      // An IPv4 child whose UDP child a driver above already destroyed: nothing of ours is left on it.
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid,
                                      reinterpret_cast<VOID **>(&Binding)))) {
      return EFI_DEVICE_ERROR;
    }
  }
  UDP4_SERVICE *Service = Udp4ServiceFromBinding(Binding);
  if (Service == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      if (Udp4FindChild(Service, ChildHandleBuffer[Index]) == nullptr) {
        continue;
      }
      EFI_STATUS Status = Udp4DestroyChild(&Service->ServiceBinding, ChildHandleBuffer[Index]);
      if (EFI_ERROR(Status) && !EFI_ERROR(Result)) {
        Result = Status;
      }
    }
    return Result;
  }
  if (ControllerHandle != Controller) {
    // One child's IPv4 child: that child goes, the service stays.
    for (LIST_ENTRY *Entry = GetFirstNode(&Service->Children); Entry != &Service->Children;
         Entry = GetNextNode(&Service->Children, Entry)) {
      UDP4_INSTANCE *Instance = BASE_CR(Entry, UDP4_INSTANCE, Link);
      if (Instance->IpChild == ControllerHandle) {
        return Udp4DestroyChild(&Service->ServiceBinding, Instance->Handle);
      }
    }
    return EFI_SUCCESS;
  }
  while (!IsListEmpty(&Service->Children)) {
    UDP4_INSTANCE *Instance = BASE_CR(GetFirstNode(&Service->Children), UDP4_INSTANCE, Link);
    if (EFI_ERROR(Udp4DestroyChild(&Service->ServiceBinding, Instance->Handle))) {
      return EFI_DEVICE_ERROR;
    }
  }
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(Controller, &gEfiUdp4ServiceBindingProtocolGuid, &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Udp4ServiceFree(Service);
  return EFI_SUCCESS;
}

} // namespace

EFI_DRIVER_BINDING_PROTOCOL gUdp4DriverBinding = {Udp4DriverSupported, Udp4DriverStart, Udp4DriverStop, 0x10, nullptr,
                                                  nullptr};
