// TFTP packets into a running transfer: the real MTFTP4 driver over an in-memory UDP4 service on the hosted
// core, an event-mode ReadFile with the options, callbacks and buffer the input picks, then the input's packets in
// order, some from the server's port, some from other ports or addresses, some in two fragments, with time
// passing between them when the input says so. Then the UDP service goes away, as when its driver stops; the
// token must have completed exactly once, and every pool buffer and page must be back.
//
// Input: a flags byte (1: ask blksize, 2: ask windowsize, 4: ask tsize, 8: CheckPacket, 0x10: a timeout callback
// that gives up, 0x20: no buffer, only CheckPacket), the buffer size in 256-byte units, the asked block size (two
// bytes) and window (one byte); then packets, each a control byte (1: another port, 2: another address, 4: in two
// fragments, 8: a second passes first), a length (two bytes) and that many bytes.
#include "FuzzCore.h"

#include "NetworkInternal.h"

#include <FakeUdp4Service.h>

#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/Mtftp4.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr EFI_IPv4_ADDRESS kServer = {{10, 0, 0, 1}};
constexpr EFI_IPv4_ADDRESS kStranger = {{10, 0, 0, 9}};
constexpr UINT16 kServerPort = 40000;
constexpr size_t kMaxPackets = 96;
constexpr size_t kMaxPacketBytes = 4096;
constexpr UINT64 kTick = 1000000; // 100 ms

EFI_DPC_PROTOCOL *gDpc = nullptr;

struct RUN {
  UINTN Signals = 0;
  UINTN Timeouts = 0;
  bool GiveUp = false;
};

VOID EFIAPI CountSignal(IN EFI_EVENT, IN VOID *Context) { static_cast<RUN *>(Context)->Signals++; }

EFI_STATUS EFIAPI CheckPacket(IN EFI_MTFTP4_PROTOCOL *, IN EFI_MTFTP4_TOKEN *, IN UINT16 PacketLen,
                              IN EFI_MTFTP4_PACKET *Packet) {
  // Every byte the driver says is there must be readable, in one piece.
  const volatile UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Packet);
  UINT8 Sum = 0;
  for (UINT16 Index = 0; Index < PacketLen; Index++) {
    Sum = static_cast<UINT8>(Sum + Bytes[Index]);
  }
  // A packet whose bytes add up to 0xA5 is refused, so that refusals happen too.
  return Sum == 0xA5 ? EFI_ABORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI TimeoutCallback(IN EFI_MTFTP4_PROTOCOL *, IN EFI_MTFTP4_TOKEN *Token) {
  RUN *Run = static_cast<RUN *>(Token->Context);
  return ++Run->Timeouts >= 2 && Run->GiveUp ? EFI_TIMEOUT : EFI_SUCCESS;
}

void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

void Dispatch() { gDpc->DispatchDpc(gDpc); }

void RunOne(FuzzCore::READER &In) {
  NetTest::FakeUdp4Service Udp;
  if (EFI_ERROR(gMtftp4DriverBinding.Start(&gMtftp4DriverBinding, Udp.Handle(), nullptr))) {
    Fail("the driver did not start on the UDP service");
  }
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  gBS->HandleProtocol(Udp.Handle(), &gEfiMtftp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding));
  EFI_HANDLE Child = nullptr;
  EFI_MTFTP4_PROTOCOL *Mtftp = nullptr;
  if (Binding == nullptr || EFI_ERROR(Binding->CreateChild(Binding, &Child)) ||
      EFI_ERROR(gBS->HandleProtocol(Child, &gEfiMtftp4ProtocolGuid, reinterpret_cast<VOID **>(&Mtftp)))) {
    Fail("no MTFTP4 child");
  }
  EFI_MTFTP4_CONFIG_DATA Config = {};
  Config.StationIp = {{10, 0, 0, 2}};
  Config.SubnetMask = {{255, 255, 255, 0}};
  Config.ServerIp = kServer;
  Config.TryCount = 2;
  Config.TimeoutValue = 1;
  if (EFI_ERROR(Mtftp->Configure(Mtftp, &Config))) {
    Fail("the child refused a good configuration");
  }

  UINT8 Flags = In.Byte();
  size_t BufferSize = static_cast<size_t>(In.Byte()) * 256;
  UINT16 BlockSize = In.U16();
  UINT8 Window = In.Byte();
  std::string Blksize = std::to_string(BlockSize < 8 ? 8 : BlockSize > 65464 ? 65464 : BlockSize);
  std::string Windowsize = std::to_string(Window == 0 ? 1 : Window);
  std::string Zero = "0";
  char BlksizeName[] = "blksize", WindowName[] = "windowsize", TsizeName[] = "tsize";
  std::vector<EFI_MTFTP4_OPTION> Options;
  if ((Flags & 1) != 0) {
    Options.push_back({reinterpret_cast<UINT8 *>(BlksizeName), reinterpret_cast<UINT8 *>(Blksize.data())});
  }
  if ((Flags & 2) != 0) {
    Options.push_back({reinterpret_cast<UINT8 *>(WindowName), reinterpret_cast<UINT8 *>(Windowsize.data())});
  }
  if ((Flags & 4) != 0) {
    Options.push_back({reinterpret_cast<UINT8 *>(TsizeName), reinterpret_cast<UINT8 *>(Zero.data())});
  }
  std::vector<UINT8> Buffer(BufferSize);
  char File[] = "fuzz.bin";
  RUN Run;
  Run.GiveUp = (Flags & 0x10) != 0;
  EFI_MTFTP4_TOKEN Token = {};
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, &Run, &Token.Event))) {
    Fail("no event");
  }
  Token.Filename = reinterpret_cast<UINT8 *>(File);
  Token.OptionCount = static_cast<UINT32>(Options.size());
  Token.OptionList = Options.empty() ? nullptr : Options.data();
  Token.CheckPacket = (Flags & 8) != 0 ? CheckPacket : nullptr;
  Token.TimeoutCallback = TimeoutCallback;
  Token.Context = &Run;
  bool NoBuffer = (Flags & 0x20) != 0 && Token.CheckPacket != nullptr;
  Token.Buffer = NoBuffer || Buffer.empty() ? nullptr : Buffer.data();
  Token.BufferSize = Buffer.size();
  if (Token.Buffer == nullptr && Token.CheckPacket == nullptr) {
    Token.CheckPacket = CheckPacket;
  }
  if (EFI_ERROR(Mtftp->ReadFile(Mtftp, &Token))) {
    Fail("the read did not start");
  }

  for (size_t Count = 0; Count < kMaxPackets && In.Left() != 0; Count++) {
    UINT8 Control = In.Byte();
    size_t Length = In.U16() % (kMaxPacketBytes + 1);
    const UINT8 *Bytes = In.Take(Length);
    std::vector<UINT8> Packet(Bytes, Bytes + Length);
    if ((Control & 8) != 0) {
      for (int Step = 0; Step < 10; Step++) {
        HostedClockAdvance(kTick);
      }
      Dispatch();
    }
    auto Wires = Udp.ConfiguredChildren();
    if (Wires.empty()) {
      break; // the child let go of its UDP configuration
    }
    UINT16 Port = (Control & 1) != 0 ? static_cast<UINT16>(kServerPort + 1 + (Control >> 4)) : kServerPort;
    Udp.Deliver(Wires.back(), (Control & 2) != 0 ? kStranger : kServer, Port, Packet,
                (Control & 4) != 0 ? Length / 2 : 0);
    Dispatch();
    if (Run.Signals > 1) {
      Fail("the token completed twice");
    }
    if (Run.Signals == 1 && Token.Status == EFI_SUCCESS && Token.Buffer != nullptr &&
        Token.BufferSize > Buffer.size()) {
      Fail("a transfer that fitted claims more than its buffer");
    }
  }

  // The UDP driver stops: the transfer, if it still runs, is aborted; the service goes with its children.
  Udp.Remove();
  if (Run.Signals != 1 || Token.Status == EFI_NOT_READY) {
    Fail("the token did not complete exactly once");
  }
  if (Udp.Outstanding != 0) {
    Fail("a received datagram was never given back");
  }
  gBS->CloseEvent(Token.Event);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  EFI_STATUS Status = NetworkDriversInstall();
  if ((EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) ||
      EFI_ERROR(gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gDpc)))) {
    Fail("the network drivers did not install");
  }
  // One run before the first balance: the core keeps the records it makes for a protocol or a DPC block once.
  const UINT8 WarmUp[] = {0x0F, 4, 0x00, 0x02, 4,   0, 14, 0, 0, 6, 'b', 'l', 'k', 's', 'i', 'z',
                          'e',  0, '5',  '1',  '2', 0, 0,  6, 0, 0, 3,   0,   1,   1,   2,   3};
  FuzzCore::READER In{WarmUp, sizeof(WarmUp)};
  RunOne(In);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzCore::READER In{Data, Size};
  const FuzzCore::BALANCE Balance;
  RunOne(In);
  Balance.Check("the MTFTP4 transfer");
  return 0;
}
