// A UEFI application for the UDP4 interop test: "Udp4Echo PEER-IP PEER-PORT LOCAL-PORT". On the first controller
// with the UDP4 service it makes a child on the default address and LOCAL-PORT, sends a short datagram and an
// 8000-byte one (a running pattern) to the peer, then echoes the next two datagrams it receives back to their
// senders, from the receive data itself. Every wait is bounded; it prints what it did and returns the first
// failure.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiImageEntry.h>
#include <Uefi/Protocol/LoadedImage.h>
#include <Uefi/Protocol/Udp4.h>

namespace {

// Well above one Ethernet frame: with the 8-byte UDP header it is 8008 bytes, which at an MTU of
// 1500 (1480 bytes of payload per packet) makes five full IPv4 fragments and a last one of 608
// bytes.
constexpr UINTN UDP4_ECHO_LARGE = 8000;
// Counts the 1 ms stalls of one wait, so each send or receive gets at least 20 seconds of its own;
// time spent inside Poll comes on top.
constexpr UINTN UDP4_ECHO_WAIT_MS = 20000;
constexpr UINTN UDP4_ECHO_COUNT = 2;
CONST CHAR8 mGreeting[] = "hello from firmware";

// Context is a flag on the waiting function's stack, so the event has to be closed before that
// function returns.
VOID EFIAPI Udp4EchoDone(IN EFI_EVENT Event, IN VOID *Context) { *static_cast<BOOLEAN *>(Context) = TRUE; }

// Polls the child until the token's event has fired or the wait runs out.
EFI_STATUS Udp4EchoWait(EFI_UDP4_PROTOCOL *Udp, CONST BOOLEAN *Done) {
  for (UINTN Elapsed = 0; Elapsed < UDP4_ECHO_WAIT_MS; Elapsed++) {
    if (*Done) {
      return EFI_SUCCESS;
    }
    Udp->Poll(Udp);
    gBS->Stall(1000);
  }
  // The last Poll or Stall may have completed the token after the loop's final check, so the flag
  // is read once more.
  return *Done ? EFI_SUCCESS : EFI_TIMEOUT;
}

EFI_STATUS Udp4EchoSend(EFI_UDP4_PROTOCOL *Udp, EFI_UDP4_SESSION_DATA *Session, UINT32 FragmentCount,
                        CONST EFI_UDP4_FRAGMENT_DATA *Fragments, UINT32 Length) {
  // The structure already ends in a one-entry fragment table, so this leaves one entry more than
  // is used: one fragment gets room for two.
  UINTN Size = sizeof(EFI_UDP4_TRANSMIT_DATA) + FragmentCount * sizeof(EFI_UDP4_FRAGMENT_DATA);
  EFI_UDP4_TRANSMIT_DATA *TxData = static_cast<EFI_UDP4_TRANSMIT_DATA *>(AllocateZeroPool(Size));
  if (TxData == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  TxData->UdpSessionData = Session;
  TxData->DataLength = Length;
  TxData->FragmentCount = FragmentCount;
  // Only the descriptors are copied. The payload stays in the caller's memory and must remain
  // valid until this function returns, by when the token has completed or been cancelled.
  CopyMem(TxData->FragmentTable, Fragments, FragmentCount * sizeof(EFI_UDP4_FRAGMENT_DATA));
  BOOLEAN Done = FALSE;
  EFI_UDP4_COMPLETION_TOKEN Token = {};
  Token.Packet.TxData = TxData;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Udp4EchoDone, &Done, &Token.Event);
  if (!EFI_ERROR(Status)) {
    Status = Udp->Transmit(Udp, &Token);
    if (!EFI_ERROR(Status)) {
      Status = Udp4EchoWait(Udp, &Done);
      if (EFI_ERROR(Status)) {
        // The token, its flag and TxData all vanish on return, so the child must let go of them
        // first.
        Udp->Cancel(Udp, &Token);
      } else {
        // The event firing only says that the request ended; whether it succeeded is in the token.
        Status = Token.Status;
      }
    }
    gBS->CloseEvent(Token.Event);
  }
  FreePool(TxData);
  return Status;
}

// Receives one datagram and sends its data back where it came from.
EFI_STATUS Udp4EchoOne(EFI_UDP4_PROTOCOL *Udp) {
  BOOLEAN Done = FALSE;
  EFI_UDP4_COMPLETION_TOKEN Token = {};
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Udp4EchoDone, &Done, &Token.Event);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Udp->Receive(Udp, &Token);
  if (!EFI_ERROR(Status)) {
    Status = Udp4EchoWait(Udp, &Done);
    if (EFI_ERROR(Status)) {
      Udp->Cancel(Udp, &Token);
    } else {
      Status = Token.Status;
    }
  }
  if (!EFI_ERROR(Status)) {
    EFI_UDP4_RECEIVE_DATA *RxData = Token.Packet.RxData;
    EFI_UDP4_SESSION_DATA *From = &RxData->UdpSession;
    Print(u"Udp4Echo: received %d bytes in %d fragments from %d.%d.%d.%d:%d\r\n", RxData->DataLength,
          RxData->FragmentCount, From->SourceAddress.Addr[0], From->SourceAddress.Addr[1],
          From->SourceAddress.Addr[2], From->SourceAddress.Addr[3], From->SourcePort);
    // The source fields stay zero, so the reply leaves from the child's own configured address and
    // port.
    EFI_UDP4_SESSION_DATA Back = {};
    Back.DestinationAddress = From->SourceAddress;
    Back.DestinationPort = From->SourcePort;
    // The receive fragment table has the same element type as the transmit one, so it is passed on
    // without copying the data. A datagram with no fragments is not echoed and ends the run with
    // an error.
    Status = RxData->FragmentCount == 0
                 ? EFI_INVALID_PARAMETER
                 : Udp4EchoSend(Udp, &Back, RxData->FragmentCount, RxData->FragmentTable, RxData->DataLength);
    Print(u"Udp4Echo: echoed %d bytes: %r\r\n", RxData->DataLength, Status);
    // Hands the receive buffers back to the driver. It comes after the echo and the print because
    // both still read RxData, and it is done even when the echo failed.
    gBS->SignalEvent(RxData->RecycleSignal);
  }
  gBS->CloseEvent(Token.Event);
  return Status;
}

EFI_STATUS Udp4EchoRun(EFI_UDP4_PROTOCOL *Udp, EFI_IPv4_ADDRESS Peer, UINT16 PeerPort, UINT16 LocalPort) {
  // Zeroed fields matter here: no remote address is fixed, so each send names its destination and
  // datagrams from any sender are accepted, and the driver's own timeouts are off, which leaves
  // Udp4EchoWait as the bound.
  EFI_UDP4_CONFIG_DATA Config = {};
  Config.UseDefaultAddress = TRUE;
  Config.StationPort = LocalPort;
  Config.TimeToLive = 64;
  EFI_STATUS Status = Udp->Configure(Udp, &Config);
  Print(u"Udp4Echo: configured: %r\r\n", Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_UDP4_SESSION_DATA To = {};
  To.DestinationAddress = Peer;
  To.DestinationPort = PeerPort;
  // The length leaves out the terminating zero: 19 bytes go out.
  EFI_UDP4_FRAGMENT_DATA Small = {static_cast<UINT32>(AsciiStrLen(mGreeting)), const_cast<CHAR8 *>(mGreeting)};
  Status = Udp4EchoSend(Udp, &To, 1, &Small, Small.FragmentLength);
  Print(u"Udp4Echo: sent %d bytes: %r\r\n", Small.FragmentLength, Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 *Large = static_cast<UINT8 *>(AllocatePool(UDP4_ECHO_LARGE));
  if (Large == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < UDP4_ECHO_LARGE; Index++) {
    // The pattern runs 3, 10, 17 and so on, wraps from 255 at index 36 to 6 at index 37, and
    // repeats only every 256 bytes. A piece shifted by 1480 bytes would therefore show up as wrong
    // data.
    Large[Index] = static_cast<UINT8>(Index * 7 + 3);
  }
  // Two pieces, so that IPv4 gets the header and more than one of the caller's fragments.
  EFI_UDP4_FRAGMENT_DATA Pieces[2] = {{1000, Large}, {UDP4_ECHO_LARGE - 1000, Large + 1000}};
  Status = Udp4EchoSend(Udp, &To, 2, Pieces, UDP4_ECHO_LARGE);
  FreePool(Large);
  Print(u"Udp4Echo: sent %d bytes: %r\r\n", UDP4_ECHO_LARGE, Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Count = 0; Count < UDP4_ECHO_COUNT && !EFI_ERROR(Status); Count++) {
    Status = Udp4EchoOne(Udp);
  }
  Udp->Configure(Udp, nullptr);
  return Status;
}

// The next blank-separated word of Options at *Position, copied into Word (up to Size characters).
BOOLEAN Udp4EchoWord(CONST CHAR16 *Options, UINTN *Position, CHAR16 *Word, UINTN Size) {
  while (Options[*Position] == u' ') {
    (*Position)++;
  }
  UINTN Length = 0;
  while (Options[*Position] != 0 && Options[*Position] != u' ') {
    // One place is kept for the terminator. Characters beyond the room are dropped but still
    // stepped over, so the next call starts at the following word and not in the middle of this
    // one.
    if (Length + 1 < Size) {
      Word[Length++] = Options[*Position];
    }
    (*Position)++;
  }
  Word[Length] = 0;
  return Length != 0;
}

EFI_STATUS EFIAPI Udp4EchoEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The size is in bytes and the options need not end in a zero, so the copy gets one extra zeroed
  // character, on which Udp4EchoWord relies to stop. Missing options become an empty string and
  // lead to the usage message.
  UINTN Characters = Loaded->LoadOptions == nullptr ? 0 : Loaded->LoadOptionsSize / sizeof(CHAR16);
  CHAR16 *Options = static_cast<CHAR16 *>(AllocateZeroPool((Characters + 1) * sizeof(CHAR16)));
  if (Options == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Characters > 0) {
    CopyMem(Options, Loaded->LoadOptions, Characters * sizeof(CHAR16));
  }
  CHAR16 PeerText[32], PeerPortText[8], LocalPortText[8];
  UINTN Position = 0;
  EFI_IPv4_ADDRESS Peer = {};
  // The first word is taken as the peer address, so the options must not begin with the program's
  // name. The chain stops at the first missing word.
  BOOLEAN Parsed = Udp4EchoWord(Options, &Position, PeerText, ARRAY_SIZE(PeerText)) &&
                   Udp4EchoWord(Options, &Position, PeerPortText, ARRAY_SIZE(PeerPortText)) &&
                   Udp4EchoWord(Options, &Position, LocalPortText, ARRAY_SIZE(LocalPortText)) &&
                   !EFI_ERROR(StrToIpv4Address(PeerText, nullptr, &Peer, nullptr));
  FreePool(Options);
  UINTN PeerPort = Parsed ? StrDecimalToUintn(PeerPortText) : 0;
  UINTN LocalPort = Parsed ? StrDecimalToUintn(LocalPortText) : 0;
  // Failed parsing arrives here as port 0. The upper limit is checked before the casts to UINT16
  // below, where 65536 would turn into 0.
  if (PeerPort == 0 || PeerPort > 0xFFFF || LocalPort == 0 || LocalPort > 0xFFFF) {
    Print(u"Udp4Echo: usage: Udp4Echo PEER-IP PEER-PORT LOCAL-PORT\r\n");
    return EFI_INVALID_PARAMETER;
  }

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiUdp4ServiceBindingProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    Print(u"Udp4Echo: no UDP4 service: %r\r\n", Status);
    return Status;
  }
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  Status = gBS->HandleProtocol(Handles[0], &gEfiUdp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding));
  FreePool(Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A null handle asks CreateChild to make a new one for the child.
  EFI_HANDLE Child = nullptr;
  Status = Binding->CreateChild(Binding, &Child);
  if (EFI_ERROR(Status)) {
    Print(u"Udp4Echo: no child: %r\r\n", Status);
    return Status;
  }
  EFI_UDP4_PROTOCOL *Udp = nullptr;
  Status = gBS->HandleProtocol(Child, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Udp));
  if (!EFI_ERROR(Status)) {
    Status = Udp4EchoRun(Udp, Peer, static_cast<UINT16>(PeerPort), static_cast<UINT16>(LocalPort));
  }
  // Reached whether or not the run succeeded, so the child does not outlive the application's
  // work.
  Binding->DestroyChild(Binding, Child);
  Print(u"Udp4Echo: done: %r\r\n", Status);
  return Status;
}

} // namespace

UEFI_IMAGE_ENTRY(Udp4EchoEntry)
