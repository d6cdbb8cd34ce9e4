// ping: ICMP echo requests through an IPv4 child (protocol 1) of the interface whose address is the source, one
// request at a time, each answered or timed out before the next.
//
// Time comes from a periodic timer of our own at a millisecond: it counts on a real clock and on the hosted
// board's hand-driven one alike, since waiting here (Stall) is what moves the latter.
#include "ShellInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/Ip4.h>
#include <Uefi/Protocol/Ip4Config2.h>

#include <new>

namespace {

constexpr UINTN PING_DEFAULT_COUNT = 10;
constexpr UINTN PING_MAX_COUNT = 10000;
constexpr UINTN PING_DEFAULT_SIZE = 16;
constexpr UINTN PING_MIN_SIZE = 16;
constexpr UINTN PING_MAX_SIZE = 32768;
// A request waits this long for its reply; the next leaves no sooner than an interval after it.
constexpr UINT64 PING_TIMEOUT_MS = 2000;
constexpr UINT64 PING_INTERVAL_MS = 1000;
// How long a cancelled transmit may take to come back before we give up on the child.
constexpr UINT64 PING_DRAIN_MS = 2000;
constexpr UINTN PING_POLL_US = 1000;
constexpr UINT64 PING_CLOCK_PERIOD = 10000; // 1 ms in 100 ns units

constexpr UINT8 IP_PROTOCOL_ICMP = 1;
constexpr UINT8 ICMP_ECHO_REPLY = 0;
constexpr UINT8 ICMP_ECHO_REQUEST = 8;

#pragma pack(push, 1)
struct PING_ICMP_ECHO {
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;
  UINT16 Identifier; // network order, as the sequence
  UINT16 Sequence;
};
#pragma pack(pop)
static_assert(sizeof(PING_ICMP_ECHO) == 8);
static_assert(offsetof(PING_ICMP_ECHO, Identifier) == 4 && offsetof(PING_ICMP_ECHO, Sequence) == 6);

UINT16 mPingRuns = 0;

struct PING_ARGUMENTS {
  UINTN Count = PING_DEFAULT_COUNT;
  UINTN Size = PING_DEFAULT_SIZE;
  EFI_IPv4_ADDRESS Target = {};
  BOOLEAN HaveSource = FALSE;
  EFI_IPv4_ADDRESS Source = {};
};

struct PING_CONTEXT {
  PING_ARGUMENTS Arguments;
  volatile UINT64 Milliseconds = 0;
  EFI_EVENT Clock = nullptr;

  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;

  UINT8 *Request = nullptr; // the echo request, header and data, 8 + Size bytes
  UINT8 *Reply = nullptr;   // a received message gathered into one piece, as long as the request
  UINT32 MessageLength = 0;
  UINT16 Identifier = 0;

  EFI_IP4_COMPLETION_TOKEN TxToken = {};
  EFI_IP4_TRANSMIT_DATA TxData = {};
  BOOLEAN TxPending = FALSE;
  volatile BOOLEAN TxSignalled = FALSE;

  EFI_IP4_COMPLETION_TOKEN RxToken = {};
  BOOLEAN RxPending = FALSE;
  volatile BOOLEAN RxSignalled = FALSE;

  // The request in flight: its sequence number and when it left.
  BOOLEAN Awaiting = FALSE;
  UINT16 Sequence = 0;
  UINT64 SentAt = 0;

  UINTN Transmitted = 0;
  UINTN Received = 0;
  UINT64 RttMin = 0;
  UINT64 RttMax = 0;
  UINT64 RttSum = 0;
};

VOID EFIAPI PingClockTick(IN EFI_EVENT Event, IN VOID *Context) {
  PING_CONTEXT *Ping = static_cast<PING_CONTEXT *>(Context);
  Ping->Milliseconds = Ping->Milliseconds + 1;
}

VOID EFIAPI PingTxSignalled(IN EFI_EVENT Event, IN VOID *Context) {
  static_cast<PING_CONTEXT *>(Context)->TxSignalled = TRUE;
}

VOID EFIAPI PingRxSignalled(IN EFI_EVENT Event, IN VOID *Context) {
  static_cast<PING_CONTEXT *>(Context)->RxSignalled = TRUE;
}

VOID PrintUsage() { ErrorPrint(u"ping: usage: ping [-n COUNT] [-l SIZE] [-s SOURCE] TARGET\r\n"); }

// Decimal digits only, within [Min, Max].
BOOLEAN ParseNumber(CONST CHAR16 *Text, UINTN Min, UINTN Max, UINTN *Value) {
  CHAR16 *End = nullptr;
  if (Text[0] < u'0' || Text[0] > u'9' || RETURN_ERROR(StrDecimalToUintnS(Text, &End, Value)) || End == nullptr ||
      *End != 0) {
    return FALSE;
  }
  return *Value >= Min && *Value <= Max;
}

// A dotted address with nothing after it (no prefix length).
BOOLEAN ParseAddress(CONST CHAR16 *Text, EFI_IPv4_ADDRESS *Address) {
  CHAR16 *End = nullptr;
  UINT8 Prefix = 0;
  return !RETURN_ERROR(StrToIpv4Address(Text, &End, Address, &Prefix)) && End != nullptr && *End == 0 &&
         Prefix == MAX_UINT8;
}

BOOLEAN IsZero(CONST EFI_IPv4_ADDRESS &Address) { return EFI_IP4(Address) == 0; }

EFI_STATUS ParseArguments(UINTN Argc, CHAR16 **Argv, PING_ARGUMENTS *Arguments) {
  CONST CHAR16 *Target = nullptr;
  for (UINTN Index = 1; Index < Argc; Index++) {
    CONST CHAR16 *Argument = Argv[Index];
    if (Argument[0] != u'-') {
      if (Target != nullptr) {
        ErrorPrint(u"ping: one target only ('%s' is one too many)\r\n", Argument);
        PrintUsage();
        return EFI_INVALID_PARAMETER;
      }
      Target = Argument;
      continue;
    }
    BOOLEAN IsCount = StriCmp(Argument, u"-n") == 0;
    BOOLEAN IsSize = StriCmp(Argument, u"-l") == 0;
    BOOLEAN IsSource = StriCmp(Argument, u"-s") == 0 || StriCmp(Argument, u"-_s") == 0;
    if (!IsCount && !IsSize && !IsSource) {
      ErrorPrint(u"ping: unknown option '%s'\r\n", Argument);
      PrintUsage();
      return EFI_INVALID_PARAMETER;
    }
    if (Index + 1 >= Argc) {
      ErrorPrint(u"ping: %s needs a value\r\n", Argument);
      PrintUsage();
      return EFI_INVALID_PARAMETER;
    }
    CONST CHAR16 *Value = Argv[++Index];
    if (IsCount && !ParseNumber(Value, 1, PING_MAX_COUNT, &Arguments->Count)) {
      ErrorPrint(u"ping: the count must be 1 to %d, not '%s'\r\n", static_cast<UINT32>(PING_MAX_COUNT), Value);
      return EFI_INVALID_PARAMETER;
    }
    if (IsSize && !ParseNumber(Value, PING_MIN_SIZE, PING_MAX_SIZE, &Arguments->Size)) {
      ErrorPrint(u"ping: the size must be %d to %d bytes, not '%s'\r\n", static_cast<UINT32>(PING_MIN_SIZE),
                 static_cast<UINT32>(PING_MAX_SIZE), Value);
      return EFI_INVALID_PARAMETER;
    }
    if (IsSource) {
      if (!ParseAddress(Value, &Arguments->Source) || IsZero(Arguments->Source)) {
        ErrorPrint(u"ping: '%s' is not a source address\r\n", Value);
        return EFI_INVALID_PARAMETER;
      }
      Arguments->HaveSource = TRUE;
    }
  }
  if (Target == nullptr) {
    PrintUsage();
    return EFI_INVALID_PARAMETER;
  }
  if (!ParseAddress(Target, &Arguments->Target) || IsZero(Arguments->Target)) {
    ErrorPrint(u"ping: '%s' is not a target address\r\n", Target);
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// The IPv4 service to send from: the one whose address is the source; without a source the first (by name) on
// the target's subnet, else the first with an address at all.
EFI_STATUS FindService(PING_CONTEXT *Ping) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiIp4ServiceBindingProtocolGuid, nullptr, &Count, &Handles);
  if (Status == EFI_NOT_FOUND) {
    Count = 0;
    Handles = nullptr;
  } else if (EFI_ERROR(Status)) {
    ErrorPrint(u"ping: cannot look for interfaces: %r\r\n", Status);
    return Status;
  }
  // An interface we could not read may be the one: its error beats "not found".
  EFI_STATUS Unread = EFI_SUCCESS;
  CONST PING_ARGUMENTS &Arguments = Ping->Arguments;
  EFI_HANDLE Chosen = nullptr;
  CHAR16 ChosenName[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE] = {};
  BOOLEAN ChosenOnLink = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
    EFI_IP4_CONFIG2_INTERFACE_INFO *Info = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config)))) {
      continue;
    }
    Status = ShellReadInterfaceInfo(Config, &Info);
    if (EFI_ERROR(Status)) {
      Unread = Status;
      continue;
    }
    IP4_ADDR Station = EFI_IP4(Info->StationAddress);
    IP4_ADDR Mask = EFI_IP4(Info->SubnetMask);
    Info->Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE - 1] = 0;
    BOOLEAN OnLink = ((Station ^ EFI_IP4(Arguments.Target)) & Mask) == 0;
    BOOLEAN Take;
    if (Station == 0) {
      Take = FALSE;
    } else if (Arguments.HaveSource) {
      Take = Chosen == nullptr && Station == EFI_IP4(Arguments.Source);
    } else if (Chosen == nullptr) {
      Take = TRUE;
    } else if (OnLink != ChosenOnLink) {
      Take = OnLink;
    } else {
      Take = StrCmp(Info->Name, ChosenName) < 0;
    }
    if (Take) {
      Chosen = Handles[Index];
      ChosenOnLink = OnLink;
      StrCpyS(ChosenName, EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE, Info->Name);
    }
    FreePool(Info);
  }
  if (Handles != nullptr) {
    FreePool(Handles);
  }
  if (Chosen == nullptr && EFI_ERROR(Unread)) {
    ErrorPrint(u"ping: cannot read an interface: %r\r\n", Unread);
    return Unread;
  }
  if (Chosen == nullptr) {
    if (Arguments.HaveSource) {
      ErrorPrint(u"ping: no interface has the address %d.%d.%d.%d\r\n", Arguments.Source.Addr[0],
                 Arguments.Source.Addr[1], Arguments.Source.Addr[2], Arguments.Source.Addr[3]);
    } else {
      ErrorPrint(u"ping: no IPv4 interface has an address\r\n");
    }
    return EFI_NOT_FOUND;
  }
  Status = gBS->HandleProtocol(Chosen, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Ping->Binding));
  if (EFI_ERROR(Status)) {
    ErrorPrint(u"ping: cannot open the interface: %r\r\n", Status);
  }
  return Status;
}

// Polls the child and lets time pass a little.
VOID PingWait(PING_CONTEXT *Ping) {
  Ping->Ip4->Poll(Ping->Ip4);
  gBS->Stall(PING_POLL_US);
}

EFI_STATUS PingPostReceive(PING_CONTEXT *Ping) {
  Ping->RxToken.Status = EFI_NOT_READY;
  Ping->RxToken.Packet.RxData = nullptr;
  Ping->RxSignalled = FALSE;
  EFI_STATUS Status = Ping->Ip4->Receive(Ping->Ip4, &Ping->RxToken);
  Ping->RxPending = !EFI_ERROR(Status);
  return Status;
}

// A reply to the request in flight, checked through and through; anything else is not ours and is ignored.
VOID PingCheckReply(PING_CONTEXT *Ping, CONST EFI_IP4_RECEIVE_DATA *RxData) {
  if (!Ping->Awaiting || RxData->Header == nullptr || RxData->DataLength != Ping->MessageLength ||
      EFI_IP4(RxData->Header->SourceAddress) != EFI_IP4(Ping->Arguments.Target)) {
    return;
  }
  UINT32 Gathered = 0;
  for (UINT32 Index = 0; Index < RxData->FragmentCount && Gathered < Ping->MessageLength; Index++) {
    CONST EFI_IP4_FRAGMENT_DATA &Fragment = RxData->FragmentTable[Index];
    UINT32 Take = MIN(Fragment.FragmentLength, Ping->MessageLength - Gathered);
    CopyMem(Ping->Reply + Gathered, Fragment.FragmentBuffer, Take);
    Gathered += Take;
  }
  PING_ICMP_ECHO Echo;
  CopyMem(&Echo, Ping->Reply, sizeof(Echo));
  if (Gathered != Ping->MessageLength || Echo.Type != ICMP_ECHO_REPLY || Echo.Code != 0 ||
      NTOHS(Echo.Identifier) != Ping->Identifier || NTOHS(Echo.Sequence) != Ping->Sequence ||
      NetBlockChecksum(Ping->Reply, Ping->MessageLength) != 0xFFFF ||
      CompareMem(Ping->Reply + sizeof(Echo), Ping->Request + sizeof(Echo), Ping->MessageLength - sizeof(Echo)) != 0) {
    return;
  }
  UINT64 Rtt = Ping->Milliseconds - Ping->SentAt;
  Ping->Awaiting = FALSE;
  Ping->RttMin = Ping->Received == 0 ? Rtt : MIN(Ping->RttMin, Rtt);
  Ping->RttMax = Ping->Received == 0 ? Rtt : MAX(Ping->RttMax, Rtt);
  Ping->RttSum += Rtt;
  Ping->Received++;
  CONST EFI_IPv4_ADDRESS &From = RxData->Header->SourceAddress;
  Print(u"%d bytes from %d.%d.%d.%d : icmp_seq=%d ttl=%d time=%ldms\r\n",
        static_cast<UINT32>(Ping->MessageLength - sizeof(Echo)), From.Addr[0], From.Addr[1], From.Addr[2],
        From.Addr[3], Ping->Sequence, RxData->Header->TimeToLive, Rtt);
}

// Takes what the child completed: a sent request, a received datagram (given back at once, then another receive
// posted while Repost says so).
EFI_STATUS PingService(PING_CONTEXT *Ping, BOOLEAN Repost) {
  if (Ping->TxPending && Ping->TxSignalled) {
    Ping->TxPending = FALSE;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  while (Ping->RxPending && Ping->RxSignalled) {
    Ping->RxPending = FALSE;
    EFI_IP4_RECEIVE_DATA *RxData = Ping->RxToken.Packet.RxData;
    if (RxData != nullptr) {
      if (Ping->RxToken.Status == EFI_SUCCESS) {
        PingCheckReply(Ping, RxData);
      }
      gBS->SignalEvent(RxData->RecycleSignal);
    }
    if (!Repost) {
      break;
    }
    Status = PingPostReceive(Ping);
  }
  return Status;
}

// Waits, bounded, for a cancelled transmit to come back. FALSE when it still has not.
BOOLEAN PingDrainTransmit(PING_CONTEXT *Ping) {
  if (!Ping->TxPending) {
    return TRUE;
  }
  Ping->Ip4->Cancel(Ping->Ip4, &Ping->TxToken);
  UINT64 Start = Ping->Milliseconds;
  for (;;) {
    PingService(Ping, FALSE);
    if (!Ping->TxPending || Ping->Milliseconds - Start >= PING_DRAIN_MS) {
      return !Ping->TxPending;
    }
    PingWait(Ping);
  }
}

// Everything the run took, on every path. A child that will not let go of our tokens keeps them (and their
// events and buffers): freeing them would leave the driver writing into freed memory.
VOID PingRelease(PING_CONTEXT *Ping) {
  if (Ping->Child != nullptr) {
    if (Ping->Ip4 != nullptr) {
      BOOLEAN Held = !PingDrainTransmit(Ping);
      if (Ping->RxPending) {
        Ping->Ip4->Cancel(Ping->Ip4, &Ping->RxToken);
        PingService(Ping, FALSE);
      }
      if (Held || Ping->RxPending) {
        ErrorPrint(u"ping: the IPv4 child does not let go of its requests\r\n");
        return;
      }
    }
    // Destroying can fail for want of memory for a moment; the child holds nothing of ours any more, so after a
    // few tries it is left to its driver.
    EFI_STATUS Status = EFI_SUCCESS;
    UINT64 Start = Ping->Milliseconds;
    while (EFI_ERROR(Status = Ping->Binding->DestroyChild(Ping->Binding, Ping->Child)) &&
           Ping->Milliseconds - Start < PING_DRAIN_MS) {
      gBS->Stall(PING_POLL_US);
    }
    if (EFI_ERROR(Status)) {
      ErrorPrint(u"ping: cannot destroy the IPv4 child: %r\r\n", Status);
    }
    Ping->Child = nullptr;
    Ping->Ip4 = nullptr;
  }
  if (Ping->TxToken.Event != nullptr) {
    gBS->CloseEvent(Ping->TxToken.Event);
  }
  if (Ping->RxToken.Event != nullptr) {
    gBS->CloseEvent(Ping->RxToken.Event);
  }
  if (Ping->Clock != nullptr) {
    gBS->CloseEvent(Ping->Clock);
  }
  if (Ping->Request != nullptr) {
    FreePool(Ping->Request);
  }
  if (Ping->Reply != nullptr) {
    FreePool(Ping->Reply);
  }
  FreePool(Ping);
}

// The child, its tokens and buffers, and the clock.
EFI_STATUS PingSetUp(PING_CONTEXT *Ping) {
  Ping->MessageLength = static_cast<UINT32>(sizeof(PING_ICMP_ECHO) + Ping->Arguments.Size);
  Ping->Request = static_cast<UINT8 *>(AllocateZeroPool(Ping->MessageLength));
  Ping->Reply = static_cast<UINT8 *>(AllocateZeroPool(Ping->MessageLength));
  if (Ping->Request == nullptr || Ping->Reply == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINT32 Index = 0; Index < Ping->Arguments.Size; Index++) {
    Ping->Request[sizeof(PING_ICMP_ECHO) + Index] = static_cast<UINT8>(Index);
  }
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PingTxSignalled, Ping, &Ping->TxToken.Event);
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PingRxSignalled, Ping, &Ping->RxToken.Event);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, PingClockTick, Ping, &Ping->Clock);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->SetTimer(Ping->Clock, TimerPeriodic, PING_CLOCK_PERIOD);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Ping->Binding->CreateChild(Ping->Binding, &Ping->Child);
  if (EFI_ERROR(Status)) {
    Ping->Child = nullptr;
    return Status;
  }
  Status = gBS->HandleProtocol(Ping->Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ping->Ip4));
  if (EFI_ERROR(Status)) {
    Ping->Ip4 = nullptr;
    return Status;
  }
  EFI_IP4_CONFIG_DATA Config = {};
  Config.DefaultProtocol = IP_PROTOCOL_ICMP;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 64;
  Status = Ping->Ip4->Configure(Ping->Ip4, &Config);
  if (Status == EFI_NO_MAPPING) {
    // The address went away between the look and the configure.
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Ping->Identifier = static_cast<UINT16>((reinterpret_cast<UINTN>(Ping->Child) >> 4) ^ (++mPingRuns << 8));
  Ping->TxData.DestinationAddress = Ping->Arguments.Target;
  Ping->TxData.TotalDataLength = Ping->MessageLength;
  Ping->TxData.FragmentCount = 1;
  Ping->TxData.FragmentTable[0].FragmentLength = Ping->MessageLength;
  Ping->TxData.FragmentTable[0].FragmentBuffer = Ping->Request;
  Ping->TxToken.Packet.TxData = &Ping->TxData;
  return PingPostReceive(Ping);
}

EFI_STATUS PingSend(PING_CONTEXT *Ping, UINT16 Sequence) {
  PING_ICMP_ECHO Echo = {ICMP_ECHO_REQUEST, 0, 0, HTONS(Ping->Identifier), HTONS(Sequence)};
  CopyMem(Ping->Request, &Echo, sizeof(Echo));
  Echo.Checksum = static_cast<UINT16>(~NetBlockChecksum(Ping->Request, Ping->MessageLength));
  CopyMem(Ping->Request, &Echo, sizeof(Echo));
  Ping->TxToken.Status = EFI_NOT_READY;
  Ping->TxSignalled = FALSE;
  EFI_STATUS Status = Ping->Ip4->Transmit(Ping->Ip4, &Ping->TxToken);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Ping->TxPending = TRUE;
  Ping->Transmitted++;
  Ping->Sequence = Sequence;
  Ping->SentAt = Ping->Milliseconds;
  Ping->Awaiting = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS PingRun(PING_CONTEXT *Ping) {
  CONST EFI_IPv4_ADDRESS &Target = Ping->Arguments.Target;
  Print(u"Ping %d.%d.%d.%d %d data bytes.\r\n", Target.Addr[0], Target.Addr[1], Target.Addr[2], Target.Addr[3],
        static_cast<UINT32>(Ping->Arguments.Size));
  EFI_STATUS Failure = EFI_SUCCESS;
  for (UINTN Sequence = 1; Sequence <= Ping->Arguments.Count && !EFI_ERROR(Failure); Sequence++) {
    if (Sequence > 1) {
      while (Ping->Milliseconds - Ping->SentAt < PING_INTERVAL_MS && !EFI_ERROR(Failure)) {
        PingWait(Ping);
        Failure = PingService(Ping, TRUE);
      }
    }
    // The request buffer is the driver's until the previous transmit is back.
    if (EFI_ERROR(Failure) || !PingDrainTransmit(Ping)) {
      Failure = EFI_ERROR(Failure) ? Failure : EFI_DEVICE_ERROR;
      ErrorPrint(u"ping: cannot send echo request %d: %r\r\n", static_cast<UINT32>(Sequence), Failure);
      break;
    }
    Failure = PingSend(Ping, static_cast<UINT16>(Sequence));
    if (EFI_ERROR(Failure)) {
      ErrorPrint(u"ping: cannot send echo request %d: %r\r\n", static_cast<UINT32>(Sequence), Failure);
      break;
    }
    while (Ping->Awaiting && Ping->Milliseconds - Ping->SentAt < PING_TIMEOUT_MS && !EFI_ERROR(Failure)) {
      PingWait(Ping);
      Failure = PingService(Ping, TRUE);
    }
    if (Ping->Awaiting) {
      Ping->Awaiting = FALSE;
      Print(u"Echo request sequence %d timeout.\r\n", static_cast<UINT32>(Sequence));
    }
    if (EFI_ERROR(Failure)) {
      ErrorPrint(u"ping: cannot receive: %r\r\n", Failure);
    }
  }
  if (Ping->Transmitted != 0) {
    Print(u"\r\n%d packets transmitted, %d received, %d%% packet loss\r\n", static_cast<UINT32>(Ping->Transmitted),
          static_cast<UINT32>(Ping->Received),
          static_cast<UINT32>((Ping->Transmitted - Ping->Received) * 100 / Ping->Transmitted));
  }
  if (Ping->Received != 0) {
    Print(u"round-trip min/max/avg = %ld/%ld/%ld ms\r\n", Ping->RttMin, Ping->RttMax,
          Ping->RttSum / Ping->Received);
    return EFI_SUCCESS;
  }
  return EFI_ERROR(Failure) ? Failure : EFI_TIMEOUT;
}

} // namespace

EFI_STATUS ShellCommandPing(IN UINTN Argc, IN CHAR16 **Argv) {
  PING_ARGUMENTS Arguments;
  EFI_STATUS Status = ParseArguments(Argc, Argv, &Arguments);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  PING_CONTEXT *Ping = static_cast<PING_CONTEXT *>(AllocateZeroPool(sizeof(PING_CONTEXT)));
  if (Ping == nullptr) {
    ErrorPrint(u"ping: %r\r\n", EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  new (Ping) PING_CONTEXT();
  Ping->Arguments = Arguments;
  Status = FindService(Ping);
  if (!EFI_ERROR(Status)) {
    Status = PingSetUp(Ping);
    if (EFI_ERROR(Status)) {
      ErrorPrint(u"ping: cannot open an IPv4 child: %r\r\n", Status);
    }
  }
  if (!EFI_ERROR(Status)) {
    Status = PingRun(Ping);
  }
  PingRelease(Ping);
  return Status;
}
