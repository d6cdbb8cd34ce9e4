// The MTFTPv4 protocol as a TFTP client: RFC 1350 reads, with the options of RFC 2347 (blksize, timeout and tsize
// of RFC 2348 and 2349) and RFC 7440's windowsize, over a UDP4 child per instance. Writes, directory reads and
// multicast are not offered.
//
// A transfer locks onto the port its server first answers from; anything from elsewhere gets "unknown transfer
// ID" and is dropped. Old and repeated blocks are dropped silently: the last acknowledgement goes again only
// when a timeout passes without progress, so that a lost packet never doubles the traffic from then on.
//
// State is touched at TPL_CALLBACK. Receive completions notify at TPL_NOTIFY and queue a DPC; the tick of an
// event-mode transfer is a TPL_CALLBACK timer; blocking calls poll the UDP child and tick from their own loop.
#include "Mtftp4Internal.h"

namespace {

// The option names are writable arrays because Mtftp4GetModeData hands out the tables below
// through plain UINT8 pointers.
UINT8 mNameBlksize[] = "blksize";
UINT8 mNameTimeout[] = "timeout";
UINT8 mNameTsize[] = "tsize";
UINT8 mNameWindowsize[] = "windowsize";
UINT8 mNameMulticast[] = "multicast";
UINT8 mModeOctet[] = "octet";
// A name's index here is its option kind. The same number indexes mOptionMin, mOptionMax and
// MTFTP4_OPTIONS::Value and picks the bit in Present, so the order must agree with the
// Mtftp4Option constants.
UINT8 *mSupportedOptions[Mtftp4OptionKinds] = {mNameBlksize, mNameTimeout, mNameTsize, mNameWindowsize};
UINT8 *mUnsupportedOptions[] = {mNameMulticast};
// Bounds are inclusive and apply to our own requests as well as to the server's OACK. A timeout or
// windowsize of 0 is refused, while a tsize of 0 is fine: a reader sends it to ask for the size.
constexpr UINT64 mOptionMin[Mtftp4OptionKinds] = {MTFTP4_MIN_BLOCK_SIZE, 1, 0, 1};
constexpr UINT64 mOptionMax[Mtftp4OptionKinds] = {MTFTP4_MAX_BLOCK_SIZE, MTFTP4_MAX_TIMEOUT, MAX_UINT64,
                                                  MTFTP4_MAX_WINDOW_SIZE};
// Both are negative, so a caller that needs no distinction tests Kind < 0 before it uses the kind
// as an index or a shift count.
constexpr INT32 MTFTP4_OPTION_UNSUPPORTED = -2, MTFTP4_OPTION_UNKNOWN = -1;

//
// Addresses.
//
UINT32 Mtftp4Ip(CONST EFI_IPv4_ADDRESS &Address) {
  return (static_cast<UINT32>(Address.Addr[0]) << 24) | (static_cast<UINT32>(Address.Addr[1]) << 16) |
         (static_cast<UINT32>(Address.Addr[2]) << 8) | Address.Addr[3];
}

// The first octet decides: 0 and 127 are out, and so is everything from 224 up, which covers
// multicast, the reserved range and 255.255.255.255.
BOOLEAN Mtftp4IsUnicast(UINT32 Ip) {
  UINT8 First = static_cast<UINT8>(Ip >> 24);
  return First != 0 && First != 127 && First < 224;
}

BOOLEAN Mtftp4IsMask(UINT32 Mask) {
  UINT32 Host = ~Mask;
  return Mask != 0 && (Host & (Host + 1)) == 0;
}

// A station or server address on the subnet: unicast, and neither the subnet's number nor its broadcast where
// the subnet has room for both.
BOOLEAN Mtftp4IsHostOf(UINT32 Ip, UINT32 Mask) {
  if (!Mtftp4IsUnicast(Ip)) {
    return FALSE;
  }
  UINT32 Host = Ip & ~Mask;
  return ~Mask <= 1 || (Host != 0 && Host != ~Mask);
}

BOOLEAN Mtftp4SameIp(CONST EFI_IPv4_ADDRESS &A, CONST EFI_IPv4_ADDRESS &B) { return Mtftp4Ip(A) == Mtftp4Ip(B); }

BOOLEAN Mtftp4IsIcmpStatus(EFI_STATUS Status) {
  // EFI_NETWORK_UNREACHABLE to EFI_PORT_UNREACHABLE, and the rest of ICMP.
  return Status == EFI_ICMP_ERROR || (Status >= EFIERR(100) && Status <= EFIERR(103));
}

//
// Options.
//
BOOLEAN Mtftp4NameIs(CONST UINT8 *Name, UINTN Length, CONST UINT8 *Known) {
  // Name is counted and needs no terminator, Known is terminated. The loop stops at whichever ends
  // first, and the names match when both end there: "blk" stops at index 3, where Known still has
  // an 's', so it is not "blksize". Case is ignored.
  UINTN Index = 0;
  for (; Index < Length && Known[Index] != 0; Index++) {
    if (AsciiCharToUpper(static_cast<CHAR8>(Name[Index])) != AsciiCharToUpper(static_cast<CHAR8>(Known[Index]))) {
      return FALSE;
    }
  }
  return Index == Length && Known[Index] == 0;
}

// The option's kind; MTFTP4_OPTION_UNSUPPORTED for one we know and do not offer, MTFTP4_OPTION_UNKNOWN else.
INT32 Mtftp4OptionKind(CONST UINT8 *Name, UINTN Length) {
  for (UINT32 Kind = 0; Kind < Mtftp4OptionKinds; Kind++) {
    if (Mtftp4NameIs(Name, Length, mSupportedOptions[Kind])) {
      return static_cast<INT32>(Kind);
    }
  }
  return Mtftp4NameIs(Name, Length, mNameMulticast) ? MTFTP4_OPTION_UNSUPPORTED : MTFTP4_OPTION_UNKNOWN;
}

// Plain decimal digits, nothing else, no overflow.
BOOLEAN Mtftp4ParseDecimal(CONST UINT8 *Text, UINTN Length, UINT64 *Value) {
  // MAX_UINT64 has 20 digits, so a longer text is refused unread, even one padded with leading
  // zeros. *Value is written on success alone.
  if (Length == 0 || Length > 20) {
    return FALSE;
  }
  UINT64 Result = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Text[Index] < '0' || Text[Index] > '9') {
      return FALSE;
    }
    UINT64 Digit = Text[Index] - '0';
    // Tested before the multiplication, since afterwards the wrap could not be seen. With
    // 1844674407370955161 read so far, a 5 still fits and gives MAX_UINT64; for a 6 the limit
    // drops to 1844674407370955160 and the text is refused.
    if (Result > (MAX_UINT64 - Digit) / 10) {
      return FALSE;
    }
    Result = Result * 10 + Digit;
  }
  *Value = Result;
  return TRUE;
}

// The caller's options: each known, offered, well formed and given once.
EFI_STATUS Mtftp4CheckRequestOptions(UINT32 Count, CONST EFI_MTFTP4_OPTION *List, MTFTP4_OPTIONS *Requested) {
  // Present starts empty because it doubles as the record of options already seen in the loop
  // below.
  ZeroMem(Requested, sizeof(*Requested));
  if (Count != 0 && List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // An option we do not offer is remembered instead of returned at once, so a malformed one later
  // in the list still wins: "multicast" followed by a blksize of "abc" gives
  // EFI_INVALID_PARAMETER, not EFI_UNSUPPORTED.
  EFI_STATUS Unsupported = EFI_SUCCESS;
  for (UINT32 Index = 0; Index < Count; Index++) {
    CONST EFI_MTFTP4_OPTION &Option = List[Index];
    if (Option.OptionStr == nullptr || Option.ValueStr == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    CONST UINTN NameLength = AsciiStrnLenS(reinterpret_cast<CONST CHAR8 *>(Option.OptionStr), MTFTP4_MAX_REQUEST);
    CONST UINTN ValueLength = AsciiStrnLenS(reinterpret_cast<CONST CHAR8 *>(Option.ValueStr), MTFTP4_MAX_REQUEST);
    // The bounded length equals MTFTP4_MAX_REQUEST when no terminator was found in that many
    // bytes; such a string could not fit in the request anyway.
    if (NameLength == 0 || NameLength >= MTFTP4_MAX_REQUEST || ValueLength >= MTFTP4_MAX_REQUEST) {
      return EFI_INVALID_PARAMETER;
    }
    INT32 Kind = Mtftp4OptionKind(Option.OptionStr, NameLength);
    if (Kind < 0) {
      Unsupported = EFI_UNSUPPORTED;
      continue;
    }
    UINT64 Value = 0;
    // An empty value fails in the parser. The last test catches an option given twice, whatever
    // its second value is.
    if (!Mtftp4ParseDecimal(Option.ValueStr, ValueLength, &Value) || Value < mOptionMin[Kind] ||
        Value > mOptionMax[Kind] || (Requested->Present & (1u << Kind)) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    Requested->Present |= 1u << Kind;
    Requested->Value[Kind] = Value;
  }
  return Unsupported;
}

// Walks the name/value pairs of an OACK (Packet starts at the opcode). Visit sees each well-formed pair; FALSE
// when the packet has a broken pair (no terminator, an empty name), after visiting the good ones before it.
template <typename VISIT> BOOLEAN Mtftp4WalkOptions(CONST UINT8 *Packet, UINT32 Length, VISIT &&Visit) {
  // Options begin after the two opcode bytes. With "blksize" at 2, its terminator is at 9 and
  // ValueAt is 10; a value of "1024" ends at 14, so At becomes 15. A packet of just 15 bytes then
  // ends the loop cleanly.
  UINT32 At = 2;
  while (At < Length) {
    CONST UINT8 *Name = Packet + At;
    CONST UINT8 *NameEnd = static_cast<CONST UINT8 *>(ScanMem8(Name, Length - At, 0));
    if (NameEnd == nullptr || NameEnd == Name) {
      return FALSE;
    }
    UINT32 ValueAt = At + static_cast<UINT32>(NameEnd - Name) + 1;
    // A name whose terminator is the packet's last byte has no value. Leaving here also keeps the
    // length of the next scan above zero.
    if (ValueAt >= Length) {
      return FALSE;
    }
    CONST UINT8 *Value = Packet + ValueAt;
    CONST UINT8 *ValueEnd = static_cast<CONST UINT8 *>(ScanMem8(Value, Length - ValueAt, 0));
    if (ValueEnd == nullptr) {
      return FALSE;
    }
    // The lengths leave out the terminators, but both strings are terminated inside the packet, so
    // a visitor may keep the pointers as C strings for as long as the packet lives. A visitor can
    // stop the walk by returning FALSE.
    if (!Visit(Name, static_cast<UINTN>(NameEnd - Name), Value, static_cast<UINTN>(ValueEnd - Value))) {
      return FALSE;
    }
    At = ValueAt + static_cast<UINT32>(ValueEnd - Value) + 1;
  }
  return TRUE;
}

// An OACK for our request: only options we asked for, each once, with values the server may choose.
BOOLEAN Mtftp4ParseOack(CONST UINT8 *Packet, UINT32 Length, CONST MTFTP4_OPTIONS &Requested, MTFTP4_OPTIONS *Accepted) {
  // The visitor fills this in pair by pair, so after a FALSE result it may hold the first few
  // options and must not be used.
  ZeroMem(Accepted, sizeof(*Accepted));
  return Mtftp4WalkOptions(
      Packet, Length, [&](CONST UINT8 *Name, UINTN NameLength, CONST UINT8 *Text, UINTN TextLength) -> BOOLEAN {
        INT32 Kind = Mtftp4OptionKind(Name, NameLength);
        UINT64 Value = 0;
        // The kind is tested first because the shifts and table lookups after it are not defined
        // for a negative one.
        if (Kind < 0 || (Requested.Present & (1u << Kind)) == 0 || (Accepted->Present & (1u << Kind)) != 0 ||
            !Mtftp4ParseDecimal(Text, TextLength, &Value) || Value < mOptionMin[Kind] || Value > mOptionMax[Kind]) {
          return FALSE;
        }
        // A server may lower the block and window sizes, never raise them.
        if ((Kind == Mtftp4OptionBlksize || Kind == Mtftp4OptionWindowsize) && Value > Requested.Value[Kind]) {
          return FALSE;
        }
        Accepted->Present |= 1u << Kind;
        Accepted->Value[Kind] = Value;
        return TRUE;
      });
}

//
// Received datagrams.
//
UINT32 Mtftp4RxLength(CONST EFI_UDP4_RECEIVE_DATA *RxData) {
  // The sum is 64 bits wide so that fragment lengths cannot wrap it. The smaller of the sum and
  // DataLength is returned, so Mtftp4Gather finds each byte counted here: a DataLength of 516 over
  // fragments of 4 and 100 bytes gives 104.
  UINT64 Total = 0;
  for (UINT32 Index = 0; Index < RxData->FragmentCount; Index++) {
    if (RxData->FragmentTable[Index].FragmentBuffer == nullptr) {
      break;
    }
    Total += RxData->FragmentTable[Index].FragmentLength;
  }
  return Total < RxData->DataLength ? static_cast<UINT32>(Total) : RxData->DataLength;
}

// Copies Count bytes from Offset of the datagram (the caller knows they are there).
VOID Mtftp4Gather(CONST EFI_UDP4_RECEIVE_DATA *RxData, UINT32 Offset, UINT8 *Destination, UINT32 Count) {
  for (UINT32 Index = 0; Index < RxData->FragmentCount && Count != 0; Index++) {
    CONST EFI_UDP4_FRAGMENT_DATA &Fragment = RxData->FragmentTable[Index];
    if (Fragment.FragmentBuffer == nullptr) {
      break;
    }
    // Whole fragments in front of Offset are skipped. With fragments of 4 and 512 bytes and an
    // Offset of 4, the first is passed over, Offset drops to 0 and copying starts with the second.
    if (Offset >= Fragment.FragmentLength) {
      Offset -= Fragment.FragmentLength;
      continue;
    }
    UINT32 Take = MIN(Fragment.FragmentLength - Offset, Count);
    CopyMem(Destination, static_cast<CONST UINT8 *>(Fragment.FragmentBuffer) + Offset, Take);
    Destination += Take;
    Count -= Take;
    // Offset matters in the first fragment copied from; later ones are read from their start.
    Offset = 0;
  }
}

// The datagram's first Length bytes in one piece: its own first fragment when that holds them, else the
// instance's scratch copy. NULL when no scratch could be had.
CONST UINT8 *Mtftp4Contiguous(MTFTP4_INSTANCE *Instance, CONST EFI_UDP4_RECEIVE_DATA *RxData, UINT32 Length) {
  // The pointer returned is good until the datagram is released or the scratch buffer is filled
  // again, so callers finish with it before they call Mtftp4RxRelease.
  if (RxData->FragmentCount >= 1 && RxData->FragmentTable[0].FragmentBuffer != nullptr &&
      RxData->FragmentTable[0].FragmentLength >= Length) {
    return static_cast<CONST UINT8 *>(RxData->FragmentTable[0].FragmentBuffer);
  }
  // The scratch buffer grows and is kept for later packets. The larger one is allocated before the
  // old one is freed, so a failure leaves the instance with what it had; the old contents are not
  // needed.
  if (Instance->ScratchSize < Length) {
    UINT8 *Larger = static_cast<UINT8 *>(AllocatePool(Length));
    if (Larger == nullptr) {
      return nullptr;
    }
    if (Instance->Scratch != nullptr) {
      FreePool(Instance->Scratch);
    }
    Instance->Scratch = Larger;
    Instance->ScratchSize = Length;
  }
  Mtftp4Gather(RxData, 0, Instance->Scratch, Length);
  return Instance->Scratch;
}

EFI_STATUS Mtftp4PostRx(MTFTP4_INSTANCE *Instance, MTFTP4_RX *Rx) {
  // A slot goes from idle to posted here, to queued in Mtftp4RxNotify and back to idle in
  // Mtftp4RxRelease. One that UDP or a DPC still holds must not be posted again, and a closing
  // instance takes no new receives.
  if (Instance->Destroyed || !Instance->UdpConfigured || Rx->State != Mtftp4RxIdle) {
    return EFI_NOT_STARTED;
  }
  Rx->Token.Status = EFI_NOT_READY;
  Rx->Token.Packet.RxData = nullptr;
  // Set before Receive, whose completion may run Mtftp4RxNotify before the call returns; setting
  // it afterwards would overwrite the queued state.
  Rx->State = Mtftp4RxPosted;
  EFI_STATUS Status = Instance->Udp->Receive(Instance->Udp, &Rx->Token);
  if (EFI_ERROR(Status)) {
    Rx->State = Mtftp4RxIdle;
  }
  return Status;
}

// Gives the datagram back to UDP and, with Repost, hands the token back for the next one. Safe to repeat.
VOID Mtftp4RxRelease(MTFTP4_INSTANCE *Instance, MTFTP4_RX *Rx, BOOLEAN Repost) {
  if (Rx->State != Mtftp4RxQueued) {
    return;
  }
  if (Rx->Token.Packet.RxData != nullptr) {
    // This signal tells UDP it may reuse the buffers, so pointers into the datagram, including
    // those from Mtftp4Contiguous, are dead from here on. A failed receive has no datagram to
    // return.
    gBS->SignalEvent(Rx->Token.Packet.RxData->RecycleSignal);
    Rx->Token.Packet.RxData = nullptr;
  }
  // Idle has to come before the repost, because Mtftp4PostRx refuses a slot in another state.
  Rx->State = Mtftp4RxIdle;
  if (Repost) {
    Mtftp4PostRx(Instance, Rx);
  }
}

//
// Sending.
//
VOID EFIAPI Mtftp4TxDone(IN EFI_EVENT Event, IN VOID *Context) { static_cast<MTFTP4_TX *>(Context)->Busy = FALSE; }

// Sends Length bytes of Packet to To:Port. EFI_NOT_READY when every slot is in flight: the caller's timeout
// covers a datagram that did not go.
EFI_STATUS Mtftp4Send(MTFTP4_INSTANCE *Instance, CONST EFI_IPv4_ADDRESS &To, UINT16 Port, CONST UINT8 *Packet,
                      UINT32 Length) {
  if (!Instance->UdpConfigured || Length > MTFTP4_MAX_REQUEST) {
    return EFI_NOT_STARTED;
  }
  MTFTP4_TX *Tx = nullptr;
  for (MTFTP4_TX &Slot : Instance->Tx) {
    if (!Slot.Busy) {
      Tx = &Slot;
      break;
    }
  }
  if (Tx == nullptr) {
    return EFI_NOT_READY;
  }
  // The packet is copied because Transmit may complete after we return, while Mtftp4SendAck and
  // Mtftp4SendError build theirs on the stack.
  CopyMem(Tx->Packet, Packet, Length);
  // The source address and port stay zero, which leaves them to UDP's own configuration.
  ZeroMem(&Tx->Session, sizeof(Tx->Session));
  Tx->Session.DestinationAddress = To;
  Tx->Session.DestinationPort = Port;
  Tx->TxData.UdpSessionData = &Tx->Session;
  Tx->TxData.GatewayAddress = nullptr;
  Tx->TxData.DataLength = Length;
  Tx->TxData.FragmentCount = 1;
  Tx->TxData.FragmentTable[0].FragmentLength = Length;
  Tx->TxData.FragmentTable[0].FragmentBuffer = Tx->Packet;
  Tx->Token.Status = EFI_NOT_READY;
  Tx->Token.Packet.TxData = &Tx->TxData;
  // Marked busy before Transmit so that the completion, which clears the mark, cannot come first.
  // A refused datagram has no completion, so the slot is freed by hand below.
  Tx->Busy = TRUE;
  EFI_STATUS Status = Instance->Udp->Transmit(Instance->Udp, &Tx->Token);
  if (EFI_ERROR(Status)) {
    Tx->Busy = FALSE;
  }
  return Status;
}

VOID Mtftp4SendAck(MTFTP4_INSTANCE *Instance, UINT16 Block) {
  // The acknowledgement goes to the locked port, not to the one the request was sent to, so the
  // transfer must be locked by now. The send status is dropped because a timeout sends it again.
  UINT8 Ack[MTFTP4_HEADER_SIZE];
  NetWriteBe16(Ack, EFI_MTFTP4_OPCODE_ACK);
  NetWriteBe16(Ack + 2, Block);
  Mtftp4Send(Instance, Instance->Op.ServerIp, Instance->Op.LockedPort, Ack, sizeof(Ack));
}

VOID Mtftp4SendError(MTFTP4_INSTANCE *Instance, CONST EFI_IPv4_ADDRESS &To, UINT16 Port, UINT16 Code,
                     CONST CHAR8 *Message) {
  UINT8 Packet[64];
  NetWriteBe16(Packet, EFI_MTFTP4_OPCODE_ERROR);
  NetWriteBe16(Packet + 2, Code);
  // The text is cut to what the buffer holds besides header and terminator: with a 4-byte header,
  // 59 characters.
  UINTN Length = AsciiStrnLenS(Message, sizeof(Packet) - MTFTP4_HEADER_SIZE - 1);
  CopyMem(Packet + MTFTP4_HEADER_SIZE, Message, Length);
  Packet[MTFTP4_HEADER_SIZE + Length] = 0;
  Mtftp4Send(Instance, To, Port, Packet, static_cast<UINT32>(MTFTP4_HEADER_SIZE + Length + 1));
}

//
// The transfer.
//
// Ends the transfer with Status and signals the caller; nothing of the transfer is touched after this.
VOID Mtftp4Finish(MTFTP4_INSTANCE *Instance, EFI_STATUS Status) {
  MTFTP4_TRANSFER &Op = Instance->Op;
  if (!Op.Active) {
    return;
  }
  // Cleared first, so a second call for the same transfer finds nothing to do and the token is
  // signalled once.
  Op.Active = FALSE;
  if (!Op.Blocking) {
    gBS->SetTimer(Instance->Timer, TimerCancel, 0);
  }
  EFI_MTFTP4_TOKEN *Token = Op.Token;
  // A successful read reports the bytes received. A failed one reports the server's tsize if it
  // gave one: 5000 for a 5000-byte file that broke off after 1024, and 1024 without tsize. For
  // EFI_BUFFER_TOO_SMALL the caller has already stored the size needed, which must stay.
  if (!Op.Info && Status != EFI_BUFFER_TOO_SMALL) {
    Token->BufferSize = Status == EFI_SUCCESS || !Op.HaveTsize ? Op.Received : Op.Tsize;
  }
  // The status must be in place before the signal, because the notification may run at once, read
  // it and start another transfer on this instance.
  Token->Status = Status;
  if (Token->Event != nullptr) {
    gBS->SignalEvent(Token->Event);
  }
}

// Tells the server (when we know its port) and ends the transfer.
VOID Mtftp4Abort(MTFTP4_INSTANCE *Instance, UINT16 Code, CONST CHAR8 *Message, EFI_STATUS Status) {
  MTFTP4_TRANSFER &Op = Instance->Op;
  // The error packet goes out before Mtftp4Finish, while Op surely still describes this transfer;
  // the signal there may let a new one take its place.
  if (Op.Active && Op.Locked) {
    Mtftp4SendError(Instance, Op.ServerIp, Op.LockedPort, Code, Message);
  }
  Mtftp4Finish(Instance, Status);
}

// What the server gets after a timeout: the request until it answered, then the acknowledgement of the last
// block in order (which restarts its window there).
VOID Mtftp4Retransmit(MTFTP4_INSTANCE *Instance) {
  MTFTP4_TRANSFER &Op = Instance->Op;
  // The server starts a new window after the block we acknowledge, so the count of blocks in it
  // and the note that a gap was reported start over too.
  Op.InWindow = 0;
  Op.GapAcked = FALSE;
  if (!Op.Locked) {
    Mtftp4Send(Instance, Op.ServerIp, Op.ServerPort, Op.Request, Op.RequestLength);
  } else {
    // Block numbers on the wire are 16 bits: after 65537 blocks this acknowledges 1. With an OACK
    // accepted and no data yet it is 0, which is also the right answer to a repeated OACK.
    Mtftp4SendAck(Instance, static_cast<UINT16>(Op.Blocks));
  }
}

VOID Mtftp4Progressed(MTFTP4_INSTANCE *Instance) {
  MTFTP4_TRANSFER &Op = Instance->Op;
  // One of the tries is the packet already sent, so a TryCount of 5 leaves 4 repeats. This count
  // and the timer start afresh with each step forward; Progress is what Mtftp4Wait watches to see
  // that packets are moving.
  Op.TriesLeft = static_cast<UINT16>(Op.TryCount - 1);
  Op.TicksLeft = Op.TicksPerTimeout;
  Instance->Progress++;
}

VOID Mtftp4Tick(MTFTP4_INSTANCE *Instance) {
  MTFTP4_TRANSFER &Op = Instance->Op;
  // A tick that comes while a packet is being handled, because a callback polled, is dropped: the
  // packet may be about to restart the timer or end the transfer.
  if (!Op.Active || Instance->InInput) {
    return;
  }
  // With 10 ticks per timeout, nine calls count down from 10 to 1 and the tenth is the timeout.
  if (Op.TicksLeft > 1) {
    Op.TicksLeft--;
    return;
  }
  EFI_MTFTP4_TOKEN *Token = Op.Token;
  if (Token->TimeoutCallback != nullptr) {
    // The callback may poll, and a packet handled then can end this transfer. Active and
    // Generation are compared afterwards, before Op is used again.
    UINTN Generation = Op.Generation;
    Instance->InCallback++;
    EFI_STATUS Status = Token->TimeoutCallback(&Instance->Protocol, Token);
    Instance->InCallback--;
    if (!Op.Active || Op.Generation != Generation) {
      return;
    }
    // Anything but EFI_SUCCESS stops the transfer, warnings included, and becomes the token's
    // status.
    if (Status != EFI_SUCCESS) {
      Mtftp4Abort(Instance, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Transfer aborted", Status);
      return;
    }
  }
  // With a TryCount of 3, the request goes out at the start and again after the first and second
  // timeouts; the third ends the transfer. Mtftp4Progressed resets the count, so this limits
  // silence and not the length of a transfer.
  if (Op.TriesLeft == 0) {
    Mtftp4Finish(Instance, EFI_TIMEOUT);
    return;
  }
  Op.TriesLeft--;
  Op.TicksLeft = Op.TicksPerTimeout;
  Mtftp4Retransmit(Instance);
}

VOID EFIAPI Mtftp4TimerNotify(IN EFI_EVENT Event, IN VOID *Context) {
  Mtftp4Tick(static_cast<MTFTP4_INSTANCE *>(Context));
  NetworkDispatchDpc();
}

// GetInfo keeps the server's answer for its caller.
VOID Mtftp4Capture(MTFTP4_INSTANCE *Instance, CONST UINT8 *Packet, UINT32 Length) {
  MTFTP4_TRANSFER &Op = Instance->Op;
  // The first answer is kept and later ones are ignored. Callers may pass a NULL packet when no
  // contiguous copy could be had.
  if (!Op.Info || Op.Answer != nullptr || Packet == nullptr || Length == 0) {
    return;
  }
  // A copy is needed because the datagram goes back to UDP. It passes to the caller in
  // Mtftp4GetInfo; if that does not take it, the next start or Mtftp4InstanceFree frees it.
  Op.Answer = static_cast<EFI_MTFTP4_PACKET *>(AllocateCopyPool(Length, Packet));
  Op.AnswerLength = Op.Answer != nullptr ? Length : 0;
}

// A packet we cannot use from the server ends the transfer: ReadFile calls that a TFTP failure, GetInfo an
// unexpected packet, which its caller gets to see.
VOID Mtftp4Refuse(MTFTP4_INSTANCE *Instance, MTFTP4_RX *Rx, CONST UINT8 *Packet, UINT32 Length, UINT16 Code,
                  CONST CHAR8 *Message) {
  // Capture comes before the release because Packet may point into the datagram. The callers have
  // locked the transfer first, so Mtftp4Abort knows where to send the error.
  Mtftp4Capture(Instance, Packet, Length);
  Mtftp4RxRelease(Instance, Rx, TRUE);
  Mtftp4Abort(Instance, Code, Message, Instance->Op.Info ? EFI_PROTOCOL_ERROR : EFI_TFTP_ERROR);
}

// Calls the token's CheckPacket (if any); FALSE when it ended the transfer.
BOOLEAN Mtftp4Check(MTFTP4_INSTANCE *Instance, MTFTP4_RX *Rx, CONST UINT8 *Packet, UINT32 Length) {
  EFI_MTFTP4_TOKEN *Token = Instance->Op.Token;
  if (Token->CheckPacket == nullptr) {
    return TRUE;
  }
  // While this is raised, starting, configuring and destroying the instance are refused. Packets
  // that a poll from the callback brings in are deferred and ticks are dropped, so the transfer is
  // still the same one when the callback returns.
  Instance->InCallback++;
  EFI_STATUS Status = Token->CheckPacket(&Instance->Protocol, Token, static_cast<UINT16>(Length),
                                         reinterpret_cast<EFI_MTFTP4_PACKET *>(const_cast<UINT8 *>(Packet)));
  Instance->InCallback--;
  if (Status == EFI_SUCCESS) {
    return TRUE;
  }
  // The callback is finished with Packet by now, so the datagram can go back before the caller is
  // signalled.
  Mtftp4RxRelease(Instance, Rx, TRUE);
  Mtftp4Abort(Instance, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Transfer aborted", Status);
  return FALSE;
}

VOID Mtftp4InputOack(MTFTP4_INSTANCE *Instance, MTFTP4_RX *Rx, UINT16 FromPort, UINT32 Length) {
  MTFTP4_TRANSFER &Op = Instance->Op;
  if (Op.Locked) {
    // The server repeats it while our acknowledgement is lost: our timeout answers that.
    return;
  }
  CONST UINT8 *Packet = Mtftp4Contiguous(Instance, Rx->Token.Packet.RxData, Length);
  if (Packet == nullptr) {
    Mtftp4RxRelease(Instance, Rx, TRUE);
    // The transfer is not locked yet, so there is no port to send an error to and it simply ends.
    Mtftp4Finish(Instance, EFI_OUT_OF_RESOURCES);
    return;
  }
  // Locked before the options are examined, so that a refusal can be sent to the port this came
  // from.
  Op.Locked = TRUE;
  Op.LockedPort = FromPort;
  MTFTP4_OPTIONS Accepted;
  // An OACK is refused outright when the request carried no options, since there is nothing it
  // could be accepting.
  if (Op.Requested.Present == 0 || !Mtftp4ParseOack(Packet, Length, Op.Requested, &Accepted)) {
    Mtftp4Refuse(Instance, Rx, Packet, Length, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "Options not acceptable");
    return;
  }
  if (Op.Info) {
    Mtftp4Capture(Instance, Packet, Length);
    Mtftp4RxRelease(Instance, Rx, TRUE);
    // GetInfo has what it came for. The server gets an error packet so that it does not wait for
    // an acknowledgement, while our caller gets EFI_SUCCESS.
    Mtftp4Abort(Instance, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Transfer aborted", EFI_SUCCESS);
    return;
  }
  if (!Mtftp4Check(Instance, Rx, Packet, Length)) {
    return;
  }
  // Accepted holds numbers and no pointers into the packet, so the datagram can go back before
  // they are applied.
  Mtftp4RxRelease(Instance, Rx, TRUE);
  // An option the server left out keeps what Mtftp4Start set: the default block size, a window of
  // one block and the configured timeout, even if the caller had asked for something else.
  if ((Accepted.Present & (1u << Mtftp4OptionBlksize)) != 0) {
    Op.BlockSize = static_cast<UINT32>(Accepted.Value[Mtftp4OptionBlksize]);
  }
  if ((Accepted.Present & (1u << Mtftp4OptionWindowsize)) != 0) {
    Op.WindowSize = static_cast<UINT32>(Accepted.Value[Mtftp4OptionWindowsize]);
  }
  if ((Accepted.Present & (1u << Mtftp4OptionTimeout)) != 0) {
    Op.TicksPerTimeout = static_cast<UINT32>(Accepted.Value[Mtftp4OptionTimeout]) * MTFTP4_TICKS_PER_SECOND;
  }
  if ((Accepted.Present & (1u << Mtftp4OptionTsize)) != 0) {
    Op.HaveTsize = TRUE;
    Op.Tsize = Accepted.Value[Mtftp4OptionTsize];
  }
  EFI_MTFTP4_TOKEN *Token = Op.Token;
  // With tsize a file that cannot fit is turned down before its data is sent, and BufferSize tells
  // the caller what to allocate. Without tsize the same is found out in Mtftp4InputData, at the
  // first block past the end.
  if (Token->Buffer != nullptr && Op.HaveTsize && Op.Tsize > Token->BufferSize) {
    Token->BufferSize = Op.Tsize;
    Mtftp4Abort(Instance, EFI_MTFTP4_ERRORCODE_DISK_FULL, "File too large", EFI_BUFFER_TOO_SMALL);
    return;
  }
  Mtftp4Progressed(Instance);
  // Acknowledging block 0 accepts the options and makes the server send block 1.
  Mtftp4SendAck(Instance, 0);
}

VOID Mtftp4InputData(MTFTP4_INSTANCE *Instance, MTFTP4_RX *Rx, UINT16 Block, UINT32 Length) {
  MTFTP4_TRANSFER &Op = Instance->Op;
  EFI_UDP4_RECEIVE_DATA *RxData = Rx->Token.Packet.RxData;
  // Mtftp4Input has checked that the header is there, so this cannot wrap. A length of 0 is valid
  // and means an empty last block.
  UINT32 DataLength = Length - MTFTP4_HEADER_SIZE;
  if (DataLength > Op.BlockSize) {
    Mtftp4Refuse(Instance, Rx, nullptr, 0, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "Block too large");
    return;
  }
  UINT16 Expected = static_cast<UINT16>(Op.Blocks + 1);
  // Subtraction in 16 bits tells ahead from behind across the wrap. If block 5 is expected, block
  // 7 gives 2 and the repeated block 4 gives 65535. After block 65535 the expected number is 0.
  UINT16 Ahead = static_cast<UINT16>(Block - Expected);
  if (Ahead != 0) {
    Mtftp4RxRelease(Instance, Rx, TRUE);
    // A block past a gap in the window: the server goes back to the one after our last in-order block, once.
    if (Op.WindowSize > 1 && Ahead < Op.WindowSize && Ahead < 0x8000 && !Op.GapAcked) {
      // With a window of 8 and block 5 lost, block 6 draws one acknowledgement of block 4; blocks
      // 7 and 8 then find GapAcked set and stay unanswered. A block in order or a timeout clears
      // it. Old blocks lie in the upper half of the 16-bit range and do not get here.
      Op.GapAcked = TRUE;
      Op.InWindow = 0;
      Mtftp4SendAck(Instance, static_cast<UINT16>(Expected - 1));
    }
    return;
  }
  EFI_MTFTP4_TOKEN *Token = Op.Token;
  // The position comes from our own count of blocks and not from the wrapping number in the
  // packet. After two blocks of 512 bytes the third goes to 1024. This relies on each earlier
  // block being full, which holds because a short one ends the transfer.
  UINT64 Offset = Op.Blocks * Op.BlockSize;
  CONST UINT8 *Packet = nullptr;
  // A packet in one piece is needed for the callback alone. Without one the data is gathered from
  // the fragments straight into the caller's buffer.
  if (Token->CheckPacket != nullptr) {
    Packet = Mtftp4Contiguous(Instance, RxData, Length);
    if (Packet == nullptr) {
      Mtftp4RxRelease(Instance, Rx, TRUE);
      Mtftp4Abort(Instance, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Transfer aborted", EFI_OUT_OF_RESOURCES);
      return;
    }
    // CheckPacket sees a data block when it is the next in order and before it is stored or
    // acknowledged, so a refusal leaves the buffer without it.
    if (!Mtftp4Check(Instance, Rx, Packet, Length)) {
      return;
    }
  }
  if (Token->Buffer != nullptr) {
    if (Offset + DataLength > Token->BufferSize) {
      // At least the end of this block is reported, and tsize if that is larger. With a 1000-byte
      // buffer and blocks of 512, the second block needs 1024, and without tsize that is the
      // answer; the file may be longer still.
      Token->BufferSize = Op.HaveTsize ? MAX(Op.Tsize, Offset + DataLength) : Offset + DataLength;
      Mtftp4RxRelease(Instance, Rx, TRUE);
      Mtftp4Abort(Instance, EFI_MTFTP4_ERRORCODE_DISK_FULL, "Disk full or allocation exceeded", EFI_BUFFER_TOO_SMALL);
      return;
    }
    UINT8 *Destination = static_cast<UINT8 *>(Token->Buffer) + static_cast<UINTN>(Offset);
    if (Packet != nullptr) {
      CopyMem(Destination, Packet + MTFTP4_HEADER_SIZE, DataLength);
    } else {
      Mtftp4Gather(RxData, MTFTP4_HEADER_SIZE, Destination, DataLength);
    }
  }
  // The data has been copied or shown to the callback, so the datagram is no longer needed.
  Mtftp4RxRelease(Instance, Rx, TRUE);
  Op.Blocks++;
  Op.Received = Offset + DataLength;
  // InWindow counts the blocks taken in order since the last acknowledgement. With a window of 4,
  // the fourth is acknowledged and the count starts over.
  Op.InWindow++;
  Op.GapAcked = FALSE;
  Mtftp4Progressed(Instance);
  // A block shorter than the block size, even an empty one, is the last: a file of 1024 bytes
  // comes as 512, 512 and 0. It is acknowledged at once, however full the window is, and before
  // Mtftp4Finish lets go of the transfer.
  if (DataLength < Op.BlockSize) {
    Mtftp4SendAck(Instance, Block);
    Mtftp4Finish(Instance, EFI_SUCCESS);
  } else if (Op.InWindow >= Op.WindowSize) {
    Op.InWindow = 0;
    Mtftp4SendAck(Instance, Block);
  }
}

VOID Mtftp4Input(MTFTP4_INSTANCE *Instance, MTFTP4_RX *Rx) {
  MTFTP4_TRANSFER &Op = Instance->Op;
  EFI_UDP4_RECEIVE_DATA *RxData = Rx->Token.Packet.RxData;
  // With no transfer running the datagram gets no reply; Mtftp4RxProcess releases it.
  if (!Op.Active) {
    return;
  }
  UINT32 Length = Mtftp4RxLength(RxData);
  // Address and port are copied because the reply to a stranger is sent after the datagram has
  // been given back.
  EFI_IPv4_ADDRESS From = RxData->UdpSession.SourceAddress;
  UINT16 FromPort = RxData->UdpSession.SourcePort;
  UINT8 Head[MTFTP4_HEADER_SIZE] = {};
  // The header may be spread over fragments, so it is gathered into a zeroed copy. Under two bytes
  // the opcode counts as 0, which falls through to the refusal at the end.
  Mtftp4Gather(RxData, 0, Head, MIN(Length, MTFTP4_HEADER_SIZE));
  UINT16 Opcode = Length >= 2 ? NetReadBe16(Head) : 0;
  // Until the transfer is locked a source port other than the one asked is expected, since a TFTP
  // server answers from a port of its own choice; the address must match from the start.
  if (!Mtftp4SameIp(From, Op.ServerIp) || (Op.Locked && FromPort != Op.LockedPort)) {
    Mtftp4RxRelease(Instance, Rx, TRUE);
    // Never an error for an error, or two strangers could keep each other busy.
    if (Opcode != EFI_MTFTP4_OPCODE_ERROR) {
      Mtftp4SendError(Instance, From, FromPort, EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID, "Unknown transfer ID");
    }
    return;
  }
  if (Opcode == EFI_MTFTP4_OPCODE_DATA && Length >= MTFTP4_HEADER_SIZE) {
    UINT16 Block = NetReadBe16(Head + 2);
    if (!Op.Locked) {
      if (Block != 1) {
        return; // a stray: the first block is 1
      }
      // Data without an OACK means the server passed over our options. A later OACK is then
      // ignored, and the read goes on with the default block size and a window of one.
      Op.Locked = TRUE;
      Op.LockedPort = FromPort;
      if (Op.Info) {
        // The server ignores options; its first block is the answer.
        CONST UINT8 *Packet = Mtftp4Contiguous(Instance, RxData, Length);
        // The contiguous copy may have failed; capture takes a NULL packet, and the status below
        // then reports the lack of memory.
        Mtftp4Capture(Instance, Packet, Length);
        Mtftp4RxRelease(Instance, Rx, TRUE);
        Mtftp4Abort(Instance, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Transfer aborted",
                    Packet != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
        return;
      }
    }
    Mtftp4InputData(Instance, Rx, Block, Length);
    return;
  }
  if (Opcode == EFI_MTFTP4_OPCODE_OACK) {
    Mtftp4InputOack(Instance, Rx, FromPort, Length);
    return;
  }
  // This may be NULL. The error path then skips the capture and the callback but still ends the
  // transfer.
  CONST UINT8 *Packet = Mtftp4Contiguous(Instance, RxData, Length);
  if (Opcode == EFI_MTFTP4_OPCODE_ERROR) {
    if (Packet != nullptr) {
      Mtftp4Capture(Instance, Packet, Length);
      // Whatever CheckPacket answers, the server's error ends it.
      EFI_MTFTP4_TOKEN *Token = Op.Token;
      if (Token->CheckPacket != nullptr) {
        Instance->InCallback++;
        Token->CheckPacket(&Instance->Protocol, Token, static_cast<UINT16>(Length),
                           reinterpret_cast<EFI_MTFTP4_PACKET *>(const_cast<UINT8 *>(Packet)));
        Instance->InCallback--;
      }
    }
    Mtftp4RxRelease(Instance, Rx, TRUE);
    // Finished without Mtftp4Abort, because an error packet is not answered with another one.
    Mtftp4Finish(Instance, EFI_TFTP_ERROR);
    return;
  }
  // Too short for its header, an unknown opcode, or one a reading client never gets.
  if (!Op.Locked) {
    // Locking gives the refusal a port to go to, even if this is the first packet from the server.
    Op.Locked = TRUE;
    Op.LockedPort = FromPort;
  }
  Mtftp4Refuse(Instance, Rx, Packet, Length, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "Illegal TFTP operation");
}

VOID Mtftp4RxProcess(MTFTP4_INSTANCE *Instance, MTFTP4_RX *Rx) {
  EFI_STATUS Status = Rx->Token.Status;
  // UDP aborts its receives when its configuration is dropped, so the token is left idle;
  // Mtftp4Start posts it again.
  if (Status == EFI_ABORTED || Instance->Destroyed) {
    Mtftp4RxRelease(Instance, Rx, FALSE);
    return;
  }
  if (EFI_ERROR(Status) || Rx->Token.Packet.RxData == nullptr) {
    Mtftp4RxRelease(Instance, Rx, FALSE);
    MTFTP4_TRANSFER &Op = Instance->Op;
    // Before the server answered, an ICMP error says it cannot; later ones may be about strangers we answered.
    if (Op.Active && !Op.Locked && Mtftp4IsIcmpStatus(Status)) {
      Mtftp4PostRx(Instance, Rx);
      Mtftp4Finish(Instance, Status);
      return;
    }
    // An error that came back at once for each new receive would keep us busy for good. After this
    // many in a row the slot stays idle, until Mtftp4Start clears the count and posts it again.
    if (++Rx->ErrorStreak < MTFTP4_RX_ERROR_STREAK) {
      Mtftp4PostRx(Instance, Rx);
    }
    return;
  }
  Rx->ErrorStreak = 0;
  Mtftp4Input(Instance, Rx);
  // Handlers that ignore a packet, such as a repeated OACK or a stray block, return without
  // releasing it; this gives those back.
  Mtftp4RxRelease(Instance, Rx, TRUE);
}

VOID EFIAPI Mtftp4RxDpc(IN VOID *Context) {
  MTFTP4_RX *Rx = static_cast<MTFTP4_RX *>(Context);
  MTFTP4_INSTANCE *Instance = Rx->Instance;
  // Packets are handled one at a time per instance, because a handler may be in the middle of Op
  // or the scratch buffer when its callback polls. A waiting slot is not posted again before its
  // turn, so it cannot be in the ring twice.
  if (Instance->InInput) {
    // A callback polled: this one waits until the packet before it is done.
    Instance->Deferred[(Instance->DeferredHead + Instance->DeferredCount) % MTFTP4_RX_SLOTS] = Rx;
    Instance->DeferredCount++;
    return;
  }
  Instance->InInput = TRUE;
  Mtftp4RxProcess(Instance, Rx);
  while (Instance->DeferredCount != 0) {
    MTFTP4_RX *Next = Instance->Deferred[Instance->DeferredHead];
    // The entry is taken off the ring before it is processed, since its own callbacks may poll and
    // append more. Packets are handled in the order their DPCs ran.
    Instance->DeferredHead = (Instance->DeferredHead + 1) % MTFTP4_RX_SLOTS;
    Instance->DeferredCount--;
    Mtftp4RxProcess(Instance, Next);
  }
  Instance->InInput = FALSE;
}

VOID EFIAPI Mtftp4RxNotify(IN EFI_EVENT Event, IN VOID *Context) {
  MTFTP4_RX *Rx = static_cast<MTFTP4_RX *>(Context);
  // At TPL_NOTIFY just the state and the queue are touched; the rest waits for the DPC at
  // TPL_CALLBACK. If that cannot be queued, the slot is marked for Mtftp4CollectOrphans and
  // receives nothing until then.
  Rx->State = Mtftp4RxQueued;
  if (gNetworkDpc == nullptr || EFI_ERROR(gNetworkDpc->QueueDpc(gNetworkDpc, TPL_CALLBACK, Mtftp4RxDpc, Context))) {
    Rx->State = Mtftp4RxOrphaned;
  }
}

// Completions whose DPC could not be queued: their datagrams go back.
VOID Mtftp4CollectOrphans(MTFTP4_INSTANCE *Instance) {
  for (MTFTP4_RX &Rx : Instance->Rx) {
    if (Rx.State == Mtftp4RxOrphaned) {
      // Mtftp4RxRelease accepts queued slots alone, so the state is changed first. There is no
      // repost because UDP is not configured at the points where this is called.
      Rx.State = Mtftp4RxQueued;
      Mtftp4RxRelease(Instance, &Rx, FALSE);
    }
  }
}

EFI_STATUS Mtftp4ConfigureUdp(MTFTP4_INSTANCE *Instance, CONST EFI_IPv4_ADDRESS *Gateway) {
  if (Instance->UdpConfigured) {
    Instance->Udp->Configure(Instance->Udp, nullptr);
    // Cleared before the dispatch, so that the aborted receives end up idle instead of being
    // posted again.
    Instance->UdpConfigured = FALSE;
    // The aborted receives come back now, before their tokens are used again.
    NetworkDispatchDpc();
  }
  Mtftp4CollectOrphans(Instance);
  EFI_STATUS Status = Instance->Udp->Configure(Instance->Udp, &Instance->UdpConfig);
  if (EFI_ERROR(Status)) {
    // With the default address pending, UDP may keep the configuration: drop it, so that a later call starts
    // clean.
    Instance->Udp->Configure(Instance->Udp, nullptr);
    return Status;
  }
  Instance->UdpConfigured = TRUE;
  if (Gateway != nullptr && Mtftp4Ip(*Gateway) != 0) {
    EFI_IPv4_ADDRESS Any = {};
    Status = Instance->Udp->Routes(Instance->Udp, FALSE, &Any, &Any, const_cast<EFI_IPv4_ADDRESS *>(Gateway));
    if (EFI_ERROR(Status)) {
      Instance->Udp->Configure(Instance->Udp, nullptr);
      Instance->UdpConfigured = FALSE;
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// A gateway of the configuration's or the caller's: unicast, and on the station's subnet when we know it.
BOOLEAN Mtftp4GatewayValid(CONST EFI_MTFTP4_CONFIG_DATA &Config, CONST EFI_IPv4_ADDRESS &Gateway) {
  UINT32 Ip = Mtftp4Ip(Gateway);
  // Zero is valid and means that no gateway is given.
  if (Ip == 0) {
    return TRUE;
  }
  if (!Mtftp4IsUnicast(Ip)) {
    return FALSE;
  }
  // With the default address the subnet is not in the configuration, so there is nothing to
  // compare with.
  if (Config.UseDefaultSetting) {
    return TRUE;
  }
  UINT32 Mask = Mtftp4Ip(Config.SubnetMask);
  return (Ip & Mask) == (Mtftp4Ip(Config.StationIp) & Mask) && Mtftp4IsHostOf(Ip, Mask);
}

BOOLEAN Mtftp4ServerValid(CONST EFI_MTFTP4_CONFIG_DATA &Config, CONST EFI_IPv4_ADDRESS &Server) {
  UINT32 Ip = Mtftp4Ip(Server);
  if (!Mtftp4IsUnicast(Ip)) {
    return FALSE;
  }
  if (Config.UseDefaultSetting) {
    return TRUE;
  }
  // Off the subnet any unicast will do; on it, not the subnet's own addresses.
  UINT32 Mask = Mtftp4Ip(Config.SubnetMask);
  return (Ip & Mask) != (Mtftp4Ip(Config.StationIp) & Mask) || Mtftp4IsHostOf(Ip, Mask);
}

BOOLEAN Mtftp4TokenInUse(MTFTP4_SERVICE *Service, EFI_MTFTP4_TOKEN *Token) {
  // The search covers the service's other children too, since Mtftp4Finish writes status and size
  // into the token and two transfers sharing one would overwrite each other. Called at
  // TPL_CALLBACK, so the list and the transfers hold still.
  for (LIST_ENTRY *Link = GetFirstNode(&Service->Children); Link != &Service->Children;
       Link = GetNextNode(&Service->Children, Link)) {
    MTFTP4_INSTANCE *Other = BASE_CR(Link, MTFTP4_INSTANCE, Link);
    if (Other->Op.Active && Other->Op.Token == Token) {
      return TRUE;
    }
  }
  return FALSE;
}

// Starts a read of Filename (GetInfo's with Info). At TPL_CALLBACK.
EFI_STATUS Mtftp4Start(MTFTP4_INSTANCE *Instance, EFI_MTFTP4_TOKEN *Token, BOOLEAN Info,
                       CONST EFI_MTFTP4_OVERRIDE_DATA *Override, CONST UINT8 *Filename, CONST UINT8 *ModeStr,
                       UINT32 OptionCount, CONST EFI_MTFTP4_OPTION *OptionList) {
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  // A callback may not start a transfer, even if its own has just ended: the code that called it
  // still has Op in use.
  if (Instance->Op.Active || Instance->InCallback != 0) {
    return EFI_ACCESS_DENIED;
  }
  CONST EFI_MTFTP4_CONFIG_DATA &Config = Instance->Config;
  EFI_IPv4_ADDRESS ServerIp = Config.ServerIp;
  // NULL or a zero address makes Mtftp4ConfigureUdp add no route.
  CONST EFI_IPv4_ADDRESS *Gateway = Config.UseDefaultSetting ? nullptr : &Config.GatewayIp;
  UINT16 Port = Config.InitialServerPort;
  UINT16 TryCount = Config.TryCount;
  UINT16 Timeout = Config.TimeoutValue;
  if (Override != nullptr) {
    // A zero field in the override keeps the configured value. Both addresses are checked before
    // either is applied.
    if ((Mtftp4Ip(Override->ServerIp) != 0 && !Mtftp4ServerValid(Config, Override->ServerIp)) ||
        !Mtftp4GatewayValid(Config, Override->GatewayIp)) {
      return EFI_INVALID_PARAMETER;
    }
    if (Mtftp4Ip(Override->ServerIp) != 0) {
      ServerIp = Override->ServerIp;
    }
    if (Mtftp4Ip(Override->GatewayIp) != 0) {
      Gateway = &Override->GatewayIp;
    }
    Port = Override->ServerPort != 0 ? Override->ServerPort : Port;
    TryCount = Override->TryCount != 0 ? Override->TryCount : TryCount;
    Timeout = Override->TimeoutValue != 0 ? Override->TimeoutValue : Timeout;
  }
  MTFTP4_OPTIONS Requested;
  EFI_STATUS Status = Mtftp4CheckRequestOptions(OptionCount, OptionList, &Requested);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The request: opcode, file name, mode, then the options as the caller spelt them.
  MTFTP4_TRANSFER &Op = Instance->Op;
  UINT8 *Request = Op.Request;
  UINT32 Length = 2;
  auto Append = [&](CONST UINT8 *Text) -> BOOLEAN {
    // Size counts the terminator. After the opcode Length is 2; "boot.efi" adds 9 and "octet" 6,
    // which makes 17. Length stays within MTFTP4_MAX_REQUEST, so the subtraction cannot wrap, and
    // a text with no terminator in range comes out too large.
    UINTN Size = AsciiStrnLenS(reinterpret_cast<CONST CHAR8 *>(Text), MTFTP4_MAX_REQUEST) + 1;
    if (Size > MTFTP4_MAX_REQUEST - Length) {
      return FALSE;
    }
    CopyMem(Request + Length, Text, Size - 1);
    Request[Length + Size - 1] = 0;
    Length += static_cast<UINT32>(Size);
    return TRUE;
  };
  NetWriteBe16(Request, EFI_MTFTP4_OPCODE_RRQ);
  // An empty file name is refused, and a missing or empty mode becomes "octet". The request is
  // built in place in Op, which is free because no transfer is active.
  if (Filename[0] == 0 || !Append(Filename) || !Append(ModeStr != nullptr && ModeStr[0] != 0 ? ModeStr : mModeOctet)) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINT32 Index = 0; Index < OptionCount; Index++) {
    if (!Append(OptionList[Index].OptionStr) || !Append(OptionList[Index].ValueStr)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  Status = Mtftp4ConfigureUdp(Instance, Gateway);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Receives are posted before the request goes out, so that a quick answer finds a token waiting.
  // Slots that gave up after repeated errors come back here as well.
  for (MTFTP4_RX &Rx : Instance->Rx) {
    Rx.ErrorStreak = 0;
    if (Rx.State == Mtftp4RxIdle) {
      Status = Mtftp4PostRx(Instance, &Rx);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }
  if (Op.Answer != nullptr) {
    FreePool(Op.Answer);
  }
  // The generation outlives the clearing below. Waiting code compares it to tell its own transfer
  // from a later one in the same Op.
  UINTN Generation = Op.Generation + 1;
  UINT32 RequestLength = Length;
  // The clearing stops in front of Request so that the packet just built survives. The order of
  // the structure's members therefore matters: whatever has to start at zero belongs before
  // Request or must be set by hand below.
  ZeroMem(&Op, OFFSET_OF(MTFTP4_TRANSFER, Request));
  Op.Generation = Generation;
  Op.Info = Info;
  // A token without an event makes the transfer blocking: Mtftp4Wait drives it and the instance's
  // timer stays off.
  Op.Blocking = Token->Event == nullptr;
  Op.Token = Token;
  Op.ServerIp = ServerIp;
  Op.ServerPort = Port != 0 ? Port : MTFTP4_DEFAULT_SERVER_PORT;
  Op.TryCount = TryCount != 0 ? TryCount : MTFTP4_DEFAULT_TRY_COUNT;
  Op.TicksPerTimeout = (Timeout != 0 ? Timeout : MTFTP4_DEFAULT_TIMEOUT) * MTFTP4_TICKS_PER_SECOND;
  Op.Requested = Requested;
  // These values hold unless an OACK changes them.
  Op.BlockSize = MTFTP4_DEFAULT_BLOCK_SIZE;
  Op.WindowSize = 1;
  Op.RequestLength = RequestLength;
  Op.Answer = nullptr;
  Op.AnswerLength = 0;
  // Active is not set yet, so a failure is reported by the return value alone and the token's
  // event is not signalled.
  Status = Mtftp4Send(Instance, Op.ServerIp, Op.ServerPort, Op.Request, Op.RequestLength);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!Op.Blocking) {
    Status = gBS->SetTimer(Instance->Timer, TimerPeriodic, MTFTP4_TICK);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  Token->Status = EFI_NOT_READY;
  // Raised once nothing more can fail. We are at TPL_CALLBACK, so the timer's notification cannot
  // see Op half set up.
  Op.Active = TRUE;
  Op.TriesLeft = static_cast<UINT16>(Op.TryCount - 1);
  Op.TicksLeft = Op.TicksPerTimeout;
  return EFI_SUCCESS;
}

// Runs the transfer Generation to its end: polls while packets come, lets time pass while none do.
VOID Mtftp4Wait(MTFTP4_INSTANCE *Instance, UINTN Generation) {
  EFI_EVENT Tick = nullptr;
  // A timer without a notify works at the caller's TPL, whatever it is.
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Tick)) ||
      EFI_ERROR(gBS->SetTimer(Tick, TimerPeriodic, MTFTP4_TICK))) {
    if (Tick != nullptr) {
      gBS->CloseEvent(Tick);
    }
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    // Without a timer the timeouts would not pass and the loop might not end, so the transfer is
    // given up at once.
    Mtftp4Abort(Instance, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Transfer aborted", EFI_OUT_OF_RESOURCES);
    return;
  }
  // Mtftp4DestroyInstance refuses while this is raised, since the loop keeps using the instance.
  Instance->Blocking++;
  MTFTP4_TRANSFER &Op = Instance->Op;
  UINTN Spin = MTFTP4_SPIN_POLLS;
  // Active alone is not enough: once our transfer has ended, another may be started in the same
  // Op, and its generation differs.
  while (Op.Active && Op.Generation == Generation) {
    UINTN Before = Instance->Progress;
    Instance->Udp->Poll(Instance->Udp);
    NetworkDispatchDpc();
    // Progress has just restarted the timeout, so ticks can wait while packets flow. After
    // MTFTP4_SPIN_POLLS polls without progress the loop begins to stall between polls.
    if (Instance->Progress != Before) {
      Spin = MTFTP4_SPIN_POLLS;
      continue;
    }
    if (Spin != 0) {
      Spin--;
      continue;
    }
    gBS->Stall(MTFTP4_STALL_US);
    // CheckEvent clears the event, so a period is counted once. The guard ends before the
    // dispatch, which lets DPCs run at the caller's TPL level and not inside the tick.
    while (gBS->CheckEvent(Tick) == EFI_SUCCESS) {
      {
        NET_TPL_GUARD Tpl(TPL_CALLBACK);
        Mtftp4Tick(Instance);
      }
      NetworkDispatchDpc();
    }
    if (Instance->Progress != Before) {
      Spin = MTFTP4_SPIN_POLLS;
    }
  }
  Instance->Blocking--;
  gBS->CloseEvent(Tick);
}

//
// EFI_MTFTP4_PROTOCOL
//
MTFTP4_INSTANCE *Mtftp4InstanceFromProtocol(EFI_MTFTP4_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  // The signature tells our instances from a foreign protocol pointer; Mtftp4InstanceFree zeroes
  // it before the memory goes.
  MTFTP4_INSTANCE *Instance = BASE_CR(This, MTFTP4_INSTANCE, Protocol);
  return Instance->Signature == MTFTP4_INSTANCE_SIGNATURE ? Instance : nullptr;
}

EFI_STATUS EFIAPI Mtftp4GetModeData(IN EFI_MTFTP4_PROTOCOL *This, OUT EFI_MTFTP4_MODE_DATA *ModeData) {
  MTFTP4_INSTANCE *Instance = Mtftp4InstanceFromProtocol(This);
  if (Instance == nullptr || ModeData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  // Before a successful Configure and after a reset this is all zeros. The option tables are the
  // driver's own static arrays, so the caller must not free them.
  ModeData->ConfigData = Instance->Config;
  ModeData->SupportedOptionCount = static_cast<UINT8>(ARRAY_SIZE(mSupportedOptions));
  ModeData->SupportedOptoins = mSupportedOptions;
  ModeData->UnsupportedOptionCount = static_cast<UINT8>(ARRAY_SIZE(mUnsupportedOptions));
  ModeData->UnsupportedOptoins = mUnsupportedOptions;
  return EFI_SUCCESS;
}

// Ends any transfer with EFI_ABORTED and lets go of the UDP configuration. At TPL_CALLBACK.
VOID Mtftp4Reset(MTFTP4_INSTANCE *Instance) {
  // The transfer is ended first, because the error packet to the server can be sent only while UDP
  // is still configured.
  Mtftp4Abort(Instance, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Transfer cancelled", EFI_ABORTED);
  if (Instance->UdpConfigured) {
    Instance->Udp->Configure(Instance->Udp, nullptr);
    Instance->UdpConfigured = FALSE;
  }
  Instance->Configured = FALSE;
  ZeroMem(&Instance->Config, sizeof(Instance->Config));
}

EFI_STATUS EFIAPI Mtftp4Configure(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_CONFIG_DATA *MtftpConfigData OPTIONAL) {
  MTFTP4_INSTANCE *Instance = Mtftp4InstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    // A reset or a new configuration from inside a callback would pull Op and the UDP state out
    // from under the code that called it.
    if (Instance->InCallback != 0) {
      return EFI_ACCESS_DENIED;
    }
    // NULL cancels a running transfer, whereas new data is refused with EFI_ACCESS_DENIED while
    // one runs. Bad data is reported before that test.
    if (MtftpConfigData == nullptr) {
      Mtftp4Reset(Instance);
    } else {
      CONST EFI_MTFTP4_CONFIG_DATA &Config = *MtftpConfigData;
      if (!Config.UseDefaultSetting && (!Mtftp4IsMask(Mtftp4Ip(Config.SubnetMask)) ||
                                        !Mtftp4IsHostOf(Mtftp4Ip(Config.StationIp), Mtftp4Ip(Config.SubnetMask)))) {
        return EFI_INVALID_PARAMETER;
      }
      if (!Mtftp4ServerValid(Config, Config.ServerIp) || !Mtftp4GatewayValid(Config, Config.GatewayIp)) {
        return EFI_INVALID_PARAMETER;
      }
      if (Instance->Op.Active) {
        return EFI_ACCESS_DENIED;
      }
      // The remote address and port stay zero, so UDP filters no sender. The server's answering
      // port is not known in advance, and Mtftp4Input does the checking.
      EFI_UDP4_CONFIG_DATA Udp = {};
      Udp.TimeToLive = 64;
      Udp.UseDefaultAddress = Config.UseDefaultSetting;
      if (!Config.UseDefaultSetting) {
        Udp.StationAddress = Config.StationIp;
        Udp.SubnetMask = Config.SubnetMask;
      }
      Udp.StationPort = Config.LocalPort;
      // Mtftp4ConfigureUdp reads the instance's copy, so the new one has to be stored first. On
      // failure the old copy returns, but the instance still ends up unconfigured.
      EFI_UDP4_CONFIG_DATA Previous = Instance->UdpConfig;
      Instance->UdpConfig = Udp;
      // Tried now so that a missing address is reported here; each transfer configures afresh for a new port.
      Status = Mtftp4ConfigureUdp(Instance, Config.UseDefaultSetting ? nullptr : &Config.GatewayIp);
      if (EFI_ERROR(Status)) {
        Instance->UdpConfig = Previous;
        Instance->Configured = FALSE;
        ZeroMem(&Instance->Config, sizeof(Instance->Config));
      } else {
        Instance->Config = Config;
        Instance->Configured = TRUE;
      }
    }
  }
  // Run after the guard has dropped the TPL, for receives completed by the reconfiguration.
  NetworkDispatchDpc();
  return Status;
}

EFI_STATUS EFIAPI Mtftp4GetInfo(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_OVERRIDE_DATA *OverrideData OPTIONAL,
                                IN UINT8 *Filename, IN UINT8 *ModeStr OPTIONAL, IN UINT8 OptionCount,
                                IN EFI_MTFTP4_OPTION *OptionList OPTIONAL, OUT UINT32 *PacketLength,
                                OUT EFI_MTFTP4_PACKET **Packet OPTIONAL) {
  MTFTP4_INSTANCE *Instance = Mtftp4InstanceFromProtocol(This);
  if (Instance == nullptr || Filename == nullptr || PacketLength == nullptr ||
      (OptionCount != 0 && OptionList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *PacketLength = 0;
  if (Packet != nullptr) {
    *Packet = nullptr;
  }
  UINTN Generation;
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    EFI_MTFTP4_TOKEN *Token = &Instance->InfoToken;
    // Tested before the token is cleared, since a GetInfo still running depends on it. Another
    // transfer on the instance is turned away by Mtftp4Start.
    if (Instance->Op.Active && Instance->Op.Token == Token) {
      return EFI_ACCESS_DENIED;
    }
    // The cleared token has no event, buffer or callbacks, which makes the transfer a blocking one
    // that just captures the first answer.
    ZeroMem(Token, sizeof(*Token));
    EFI_STATUS Status = Mtftp4Start(Instance, Token, TRUE, OverrideData, Filename, ModeStr, OptionCount, OptionList);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Generation = Instance->Op.Generation;
  }
  NetworkDispatchDpc();
  Mtftp4Wait(Instance, Generation);
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  MTFTP4_TRANSFER &Op = Instance->Op;
  EFI_STATUS Status = Instance->InfoToken.Status;
  // If a new transfer has started since ours ended, Op belongs to that one and its answer is left
  // alone. The answer is also given with a failure, so a server's error packet reaches the caller.
  if (Op.Generation == Generation && Op.Answer != nullptr) {
    *PacketLength = Op.AnswerLength;
    if (Packet != nullptr) {
      *Packet = Op.Answer;
    } else {
      FreePool(Op.Answer);
    }
    // The buffer is now the caller's to free, or freed already; clearing the pointer keeps the
    // next start and the teardown from freeing it again.
    Op.Answer = nullptr;
    Op.AnswerLength = 0;
  }
  return Status;
}

EFI_STATUS EFIAPI Mtftp4ParseOptions(IN EFI_MTFTP4_PROTOCOL *This, IN UINT32 PacketLen, IN EFI_MTFTP4_PACKET *Packet,
                                     OUT UINT32 *OptionCount, OUT EFI_MTFTP4_OPTION **OptionList OPTIONAL) {
  if (OptionCount != nullptr) {
    *OptionCount = 0;
  }
  if (OptionList != nullptr) {
    *OptionList = nullptr;
  }
  if (Mtftp4InstanceFromProtocol(This) == nullptr || PacketLen < 2 || Packet == nullptr || OptionCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Packet);
  if (NetReadBe16(Bytes) != EFI_MTFTP4_OPCODE_OACK) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Count = 0;
  // The packet is walked twice, once to count and once to fill a list of just that size. It must
  // not change in between, or the second walk could store more pairs than the first counted.
  BOOLEAN Good = Mtftp4WalkOptions(Bytes, PacketLen, [&](CONST UINT8 *, UINTN, CONST UINT8 *, UINTN) -> BOOLEAN {
    Count++;
    return TRUE;
  });
  if (Count == 0) {
    // An OACK with nothing after its opcode gives EFI_NOT_FOUND; one whose very first pair is
    // broken gives EFI_PROTOCOL_ERROR.
    return Good ? EFI_NOT_FOUND : EFI_PROTOCOL_ERROR;
  }
  if (OptionList != nullptr) {
    // The list is one allocation for the caller to free. Its strings point into Packet, which has
    // to outlive it.
    EFI_MTFTP4_OPTION *List = static_cast<EFI_MTFTP4_OPTION *>(AllocatePool(Count * sizeof(EFI_MTFTP4_OPTION)));
    if (List == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    UINT32 Index = 0;
    Mtftp4WalkOptions(Bytes, PacketLen, [&](CONST UINT8 *Name, UINTN, CONST UINT8 *Value, UINTN) -> BOOLEAN {
      List[Index].OptionStr = const_cast<UINT8 *>(Name);
      List[Index].ValueStr = const_cast<UINT8 *>(Value);
      Index++;
      return TRUE;
    });
    *OptionList = List;
  }
  *OptionCount = Count;
  // A broken pair: the good ones before it are still given.
  return Good ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;
}

EFI_STATUS EFIAPI Mtftp4ReadFile(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token) {
  MTFTP4_INSTANCE *Instance = Mtftp4InstanceFromProtocol(This);
  // Without a buffer there must be a CheckPacket, or the data would have nowhere to go.
  if (Instance == nullptr || Token == nullptr || Token->Filename == nullptr ||
      (Token->OptionCount != 0 && Token->OptionList == nullptr) ||
      (Token->Buffer == nullptr && Token->CheckPacket == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Generation;
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    // Checked before Mtftp4Start, which writes to the token and would disturb the transfer that
    // already uses it.
    if (Mtftp4TokenInUse(Instance->Service, Token)) {
      return EFI_ALREADY_STARTED;
    }
    EFI_STATUS Status = Mtftp4Start(Instance, Token, FALSE, Token->OverrideData, Token->Filename, Token->ModeStr,
                                    Token->OptionCount, Token->OptionList);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Generation = Instance->Op.Generation;
  }
  NetworkDispatchDpc();
  if (Token->Event != nullptr) {
    return EFI_SUCCESS;
  }
  Mtftp4Wait(Instance, Generation);
  // For a blocking read this is the status that Mtftp4Finish stored.
  return Token->Status;
}

EFI_STATUS EFIAPI Mtftp4WriteFile(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token) {
  return Mtftp4InstanceFromProtocol(This) == nullptr || Token == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Mtftp4ReadDirectory(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token) {
  return Mtftp4InstanceFromProtocol(This) == nullptr || Token == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Mtftp4Poll(IN EFI_MTFTP4_PROTOCOL *This) {
  MTFTP4_INSTANCE *Instance = Mtftp4InstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Instance->Configured || !Instance->UdpConfigured) {
    return EFI_NOT_STARTED;
  }
  // Polling lets UDP complete receives, which queues DPCs; the dispatch then handles the packets
  // before we return. From inside a callback they are deferred until the current packet is done.
  EFI_STATUS Status = Instance->Udp->Poll(Instance->Udp);
  NetworkDispatchDpc();
  return Status;
}

//
// The service binding.
//
MTFTP4_SERVICE *Mtftp4ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  MTFTP4_SERVICE *Service = BASE_CR(This, MTFTP4_SERVICE, ServiceBinding);
  return Service->Signature == MTFTP4_SERVICE_SIGNATURE ? Service : nullptr;
}

MTFTP4_INSTANCE *Mtftp4FindChild(MTFTP4_SERVICE *Service, EFI_HANDLE ChildHandle) {
  for (LIST_ENTRY *Link = GetFirstNode(&Service->Children); Link != &Service->Children;
       Link = GetNextNode(&Service->Children, Link)) {
    MTFTP4_INSTANCE *Instance = BASE_CR(Link, MTFTP4_INSTANCE, Link);
    if (Instance->Handle == ChildHandle) {
      return Instance;
    }
  }
  return nullptr;
}

// Undoes CreateChild from whatever point it reached (the protocol is off the child handle by now). Leave: a UDP
// child that is being taken away from below, which its remover destroys.
VOID Mtftp4InstanceFree(MTFTP4_INSTANCE *Instance, EFI_HANDLE Leave) {
  MTFTP4_SERVICE *Service = Instance->Service;
  // From here on Mtftp4PostRx refuses, and DPCs still to run just give their datagrams back.
  Instance->Destroyed = TRUE;
  if (Instance->Udp != nullptr && Instance->UdpConfigured) {
    Instance->Udp->Configure(Instance->Udp, nullptr);
    Instance->UdpConfigured = FALSE;
  }
  // Queued DPCs point at slots inside the instance, so they have to run before it is freed. The
  // second dispatch below catches completions from destroying the UDP child.
  NetworkDispatchDpc();
  // Our open is closed before DestroyChild, which would otherwise find the child still in use by
  // this driver.
  if (Instance->UdpOpened) {
    gBS->CloseProtocol(Instance->UdpChild, &gEfiUdp4ProtocolGuid, Service->Agent, Service->Controller);
    Instance->UdpOpened = FALSE;
  }
  if (Instance->UdpChild != nullptr && Instance->UdpChild != Leave) {
    Service->UdpBinding->DestroyChild(Service->UdpBinding, Instance->UdpChild);
  }
  Instance->UdpChild = nullptr;
  NetworkDispatchDpc();
  Mtftp4CollectOrphans(Instance);
  // The events are closed after UDP has let go of the tokens that carry them. The NULL tests cover
  // a creation that stopped halfway.
  if (Instance->Timer != nullptr) {
    gBS->CloseEvent(Instance->Timer);
  }
  for (MTFTP4_RX &Rx : Instance->Rx) {
    if (Rx.Token.Event != nullptr) {
      gBS->CloseEvent(Rx.Token.Event);
    }
  }
  for (MTFTP4_TX &Tx : Instance->Tx) {
    if (Tx.Token.Event != nullptr) {
      gBS->CloseEvent(Tx.Token.Event);
    }
  }
  if (Instance->Op.Answer != nullptr) {
    FreePool(Instance->Op.Answer);
  }
  if (Instance->Scratch != nullptr) {
    FreePool(Instance->Scratch);
  }
  Instance->Signature = 0;
  FreePool(Instance);
}

EFI_STATUS EFIAPI Mtftp4CreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle) {
  MTFTP4_SERVICE *Service = Mtftp4ServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MTFTP4_INSTANCE *Instance = static_cast<MTFTP4_INSTANCE *>(AllocateZeroPool(sizeof(MTFTP4_INSTANCE)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Instance->Signature = MTFTP4_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  // The functions are matched to the protocol's members by position, so the order here must follow
  // the structure.
  Instance->Protocol = {Mtftp4GetModeData, Mtftp4Configure, Mtftp4GetInfo,       Mtftp4ParseOptions,
                        Mtftp4ReadFile,    Mtftp4WriteFile, Mtftp4ReadDirectory, Mtftp4Poll};
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Mtftp4TimerNotify, Instance, &Instance->Timer);
  for (MTFTP4_RX &Rx : Instance->Rx) {
    // The back pointer is set even after an error, while the event is created only as long as
    // nothing has failed. Status carries the first failure past the later steps to the cleanup
    // below.
    Rx.Instance = Instance;
    if (!EFI_ERROR(Status)) {
      Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Mtftp4RxNotify, &Rx, &Rx.Token.Event);
    }
  }
  for (MTFTP4_TX &Tx : Instance->Tx) {
    Tx.Instance = Instance;
    if (!EFI_ERROR(Status)) {
      Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Mtftp4TxDone, &Tx, &Tx.Token.Event);
    }
  }
  if (!EFI_ERROR(Status)) {
    Status = Service->UdpBinding->CreateChild(Service->UdpBinding, &Instance->UdpChild);
    if (EFI_ERROR(Status)) {
      // Makes sure the cleanup does not destroy a child that was not created.
      Instance->UdpChild = nullptr;
    }
  }
  if (!EFI_ERROR(Status)) {
    // Opening BY_DRIVER for the controller makes the removal of this UDP child call
    // Mtftp4DriverStop first.
    Status = gBS->OpenProtocol(Instance->UdpChild, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Instance->Udp),
                               Service->Agent, Service->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    Instance->UdpOpened = !EFI_ERROR(Status);
  }
  if (EFI_ERROR(Status)) {
    Instance->Udp = nullptr;
    Mtftp4InstanceFree(Instance, nullptr);
    return Status;
  }
  // A NULL handle on entry gets a new handle; otherwise the protocol is added to the one given.
  Status =
      gBS->InstallProtocolInterface(ChildHandle, &gEfiMtftp4ProtocolGuid, EFI_NATIVE_INTERFACE, &Instance->Protocol);
  if (EFI_ERROR(Status)) {
    Mtftp4InstanceFree(Instance, nullptr);
    return Status;
  }
  Instance->Handle = *ChildHandle;
  // The child under both UDP children in the database: either one going takes it along.
  VOID *Interface = nullptr;
  Status = gBS->OpenProtocol(Service->UdpAnchor, &gEfiUdp4ProtocolGuid, &Interface, Service->Agent, Instance->Handle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (!EFI_ERROR(Status)) {
    Status = gBS->OpenProtocol(Instance->UdpChild, &gEfiUdp4ProtocolGuid, &Interface, Service->Agent, Instance->Handle,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
      gBS->CloseProtocol(Service->UdpAnchor, &gEfiUdp4ProtocolGuid, Service->Agent, Instance->Handle);
    }
  }
  if (EFI_ERROR(Status)) {
    // The interface lies inside the instance, so it is taken off the handle before the memory is
    // freed.
    gBS->UninstallProtocolInterface(Instance->Handle, &gEfiMtftp4ProtocolGuid, &Instance->Protocol);
    Mtftp4InstanceFree(Instance, nullptr);
    return Status;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  // The instance is listed once it is complete, so Mtftp4FindChild and Mtftp4TokenInUse do not
  // meet one under construction.
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  return EFI_SUCCESS;
}

EFI_STATUS Mtftp4DestroyInstance(MTFTP4_SERVICE *Service, EFI_HANDLE ChildHandle, EFI_HANDLE Leave) {
  MTFTP4_INSTANCE *Instance = Mtftp4FindChild(Service, ChildHandle);
  if (Instance == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // From inside its own callback or blocking call the instance is still in use further up the stack.
  if (Instance->InCallback != 0 || Instance->Blocking != 0 || Instance->InInput) {
    return EFI_ACCESS_DENIED;
  }
  // Uninstalling the protocol disconnects its users, and one of them may ask for this child to be
  // destroyed again. The outer call is already at it.
  if (Instance->Destroyed) {
    return EFI_SUCCESS;
  }
  Instance->Destroyed = TRUE;
  gBS->CloseProtocol(Service->UdpAnchor, &gEfiUdp4ProtocolGuid, Service->Agent, ChildHandle);
  gBS->CloseProtocol(Instance->UdpChild, &gEfiUdp4ProtocolGuid, Service->Agent, ChildHandle);
  EFI_STATUS Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiMtftp4ProtocolGuid, &Instance->Protocol);
  // Someone still holds the protocol, so the child stays: the two open records are restored and
  // the mark is taken back.
  if (EFI_ERROR(Status)) {
    VOID *Interface = nullptr;
    gBS->OpenProtocol(Service->UdpAnchor, &gEfiUdp4ProtocolGuid, &Interface, Service->Agent, ChildHandle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    gBS->OpenProtocol(Instance->UdpChild, &gEfiUdp4ProtocolGuid, &Interface, Service->Agent, ChildHandle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->Destroyed = FALSE;
    return Status;
  }
  {
    // The transfer is cancelled once the uninstall has succeeded and while UDP is still
    // configured, so the server can be told. The list changes at TPL_CALLBACK, where it is also
    // walked for tokens.
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    Mtftp4Abort(Instance, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Transfer cancelled", EFI_ABORTED);
    RemoveEntryList(&Instance->Link);
    Service->ChildCount--;
  }
  Mtftp4InstanceFree(Instance, Leave);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Mtftp4DestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle) {
  MTFTP4_SERVICE *Service = Mtftp4ServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Mtftp4DestroyInstance(Service, ChildHandle, nullptr);
}

//
// The driver binding: controllers with the UDP4 service binding.
//
EFI_STATUS EFIAPI Mtftp4DriverSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                        IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  // TEST_PROTOCOL opens leave no record and need no close. Finding our own service binding means
  // that the controller is already managed.
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiMtftp4ServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }
  return gBS->OpenProtocol(ControllerHandle, &gEfiUdp4ServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                           ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

VOID Mtftp4ServiceFree(MTFTP4_SERVICE *Service, EFI_HANDLE Leave) {
  if (Service->AnchorOpened) {
    gBS->CloseProtocol(Service->UdpAnchor, &gEfiUdp4ProtocolGuid, Service->Agent, Service->Controller);
  }
  // The close above comes first so that UDP does not find its child in use. An anchor equal to
  // Leave is not destroyed here.
  if (Service->UdpAnchor != nullptr && Service->UdpAnchor != Leave) {
    Service->UdpBinding->DestroyChild(Service->UdpBinding, Service->UdpAnchor);
  }
  Service->Signature = 0;
  FreePool(Service);
}

EFI_STATUS EFIAPI Mtftp4DriverStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                    IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  EFI_SERVICE_BINDING_PROTOCOL *UdpBinding = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ControllerHandle, &gEfiUdp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&UdpBinding),
                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MTFTP4_SERVICE *Service = static_cast<MTFTP4_SERVICE *>(AllocateZeroPool(sizeof(MTFTP4_SERVICE)));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = MTFTP4_SERVICE_SIGNATURE;
  Service->ServiceBinding = {Mtftp4CreateChild, Mtftp4DestroyChild};
  Service->Controller = ControllerHandle;
  Service->Agent = This->DriverBindingHandle;
  Service->UdpBinding = UdpBinding;
  InitializeListHead(&Service->Children);
  // The anchor carries no traffic. Held open BY_DRIVER for as long as the service lives, it
  // records our use of UDP even when there are no children, so that UDP's removal reaches
  // Mtftp4DriverStop.
  Status = UdpBinding->CreateChild(UdpBinding, &Service->UdpAnchor);
  if (EFI_ERROR(Status)) {
    Service->UdpAnchor = nullptr;
  } else {
    VOID *Udp = nullptr;
    Status = gBS->OpenProtocol(Service->UdpAnchor, &gEfiUdp4ProtocolGuid, &Udp, Service->Agent, ControllerHandle,
                               EFI_OPEN_PROTOCOL_BY_DRIVER);
    Service->AnchorOpened = !EFI_ERROR(Status);
  }
  if (!EFI_ERROR(Status)) {
    // Installed last, because CreateChild can be called as soon as the binding is visible. Its
    // interface is part of Service, which must stay allocated until it is uninstalled.
    Status = gBS->InstallProtocolInterface(&ControllerHandle, &gEfiMtftp4ServiceBindingProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &Service->ServiceBinding);
  }
  if (EFI_ERROR(Status)) {
    Mtftp4ServiceFree(Service, nullptr);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Mtftp4DriverStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                   IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  // Called for the controller or, when UDP takes one of our UDP children away, for that child. Such a child is
  // left to whoever takes it away: UDP destroys it itself, and may still need it to find its own controller.
  EFI_HANDLE Controller = ControllerHandle;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiMtftp4ServiceBindingProtocolGuid,
                                    reinterpret_cast<VOID **>(&Binding)))) {
    // The handle is not a controller of ours, so it is taken for a UDP child, and the controller
    // is looked up from the open this driver made on it.
    Controller = NetControllerOfOpen(ControllerHandle, &gEfiUdp4ProtocolGuid, This->DriverBindingHandle);
    if (Controller == nullptr || EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiMtftp4ServiceBindingProtocolGuid,
                                                               reinterpret_cast<VOID **>(&Binding)))) {
      return EFI_DEVICE_ERROR;
    }
  }
  MTFTP4_SERVICE *Service = Mtftp4ServiceFromBinding(Binding);
  if (Service == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  // Equal handles mean an ordinary stop, in which our UDP children are destroyed as well.
  // Otherwise the handle we were called for is the one to leave.
  EFI_HANDLE Leave = ControllerHandle != Controller ? ControllerHandle : nullptr;
  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      // A handle that is not, or no longer, one of our children is skipped without an error.
      if (Mtftp4FindChild(Service, ChildHandleBuffer[Index]) == nullptr) {
        continue;
      }
      EFI_STATUS Status = Mtftp4DestroyInstance(Service, ChildHandleBuffer[Index], Leave);
      // The first failure is reported, but the remaining children are still tried. The service
      // itself stays until a call with no children.
      if (EFI_ERROR(Status) && !EFI_ERROR(Result)) {
        Result = Status;
      }
    }
    return Result;
  }
  while (!IsListEmpty(&Service->Children)) {
    MTFTP4_INSTANCE *Instance = BASE_CR(GetFirstNode(&Service->Children), MTFTP4_INSTANCE, Link);
    // A child still in use stops the teardown here, with the service binding still installed.
    if (EFI_ERROR(Mtftp4DestroyInstance(Service, Instance->Handle, Leave))) {
      return EFI_DEVICE_ERROR;
    }
  }
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(Controller, &gEfiMtftp4ServiceBindingProtocolGuid, &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    // The binding is still on the handle, so the service must not be freed, though its children
    // are gone by now.
    return Status;
  }
  Mtftp4ServiceFree(Service, Leave);
  return EFI_SUCCESS;
}

} // namespace

// The two NULL members are the image and driver binding handles. The functions above pass
// DriverBindingHandle as the agent in their opens, so it must be filled in when the binding is
// installed.
EFI_DRIVER_BINDING_PROTOCOL gMtftp4DriverBinding = {
    Mtftp4DriverSupported, Mtftp4DriverStart, Mtftp4DriverStop, 0x10, nullptr, nullptr};
