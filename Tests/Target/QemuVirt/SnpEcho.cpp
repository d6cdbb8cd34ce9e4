// Frames both ways through the firmware's SNP on a virtio-net device, against QEMU's user network: ARP finds the
// gateway (10.0.2.2), then lock-step ICMP echoes, small and full-size, each reply checked byte for byte. The
// application polls SNP itself and never stalls, so the board's poll point does not take the replies first.
#include <Library/UefiImageEntry.h>
#include <Uefi.h>
#include <Uefi/Protocol/SimpleNetwork.h>

namespace {

constexpr UINT8 STATION_IP[4] = {10, 0, 2, 15};
constexpr UINT8 GATEWAY_IP[4] = {10, 0, 2, 2};
constexpr UINTN ECHOES = 100;
constexpr UINTN PAYLOADS[] = {56, 1472}; // the smallest ping and a full 1514-byte frame
constexpr UINTN FRAME_SIZE = 1514;

EFI_SYSTEM_TABLE *mSt;
EFI_SIMPLE_NETWORK_PROTOCOL *mSnp;
UINT8 mOut[FRAME_SIZE];
UINT8 mIn[FRAME_SIZE + 4];

VOID Say(CONST CHAR16 *Text) { mSt->ConOut->OutputString(mSt->ConOut, const_cast<CHAR16 *>(Text)); }

VOID SayNumber(UINTN Value) {
  CHAR16 Digits[24];
  UINTN At = 23;
  Digits[At] = 0;
  do {
    Digits[--At] = static_cast<CHAR16>(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  Say(&Digits[At]);
}

// The generic timer bounds each wait; boot services would idle the board, and its poll would take the frames.
UINT64 Counter() {
  UINT64 Value;
  __asm__ volatile("isb; mrs %0, cntpct_el0" : "=r"(Value)::"memory");
  return Value;
}

UINT64 CounterFrequency() {
  UINT64 Value;
  __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(Value));
  return Value;
}

VOID Copy(UINT8 *To, CONST UINT8 *From, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
}

BOOLEAN Same(CONST UINT8 *A, CONST UINT8 *B, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

VOID PutBe16(UINT8 *At, UINTN Value) {
  At[0] = static_cast<UINT8>(Value >> 8);
  At[1] = static_cast<UINT8>(Value);
}

UINT16 InternetChecksum(CONST UINT8 *Data, UINTN Length) {
  UINT32 Sum = 0;
  for (UINTN Index = 0; Index + 1 < Length; Index += 2) {
    Sum += static_cast<UINT32>((Data[Index] << 8) | Data[Index + 1]);
  }
  if ((Length & 1) != 0) {
    Sum += static_cast<UINT32>(Data[Length - 1] << 8);
  }
  while ((Sum >> 16) != 0) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return static_cast<UINT16>(~Sum);
}

// Sends mOut and waits until SNP hands the buffer back.
BOOLEAN Send(UINTN Length) {
  if (mSnp->Transmit(mSnp, 0, Length, mOut, nullptr, nullptr, nullptr) != EFI_SUCCESS) {
    return FALSE;
  }
  VOID *Done = nullptr;
  while (Done == nullptr) {
    if (mSnp->GetStatus(mSnp, nullptr, &Done) != EFI_SUCCESS) {
      return FALSE;
    }
  }
  return Done == mOut;
}

// The next frame for which Match holds, within a second; the others are passed over.
template <typename MATCH> BOOLEAN Await(MATCH Match) {
  UINT64 End = Counter() + CounterFrequency();
  while (Counter() < End) {
    UINTN Size = sizeof(mIn);
    if (mSnp->Receive(mSnp, nullptr, &Size, mIn, nullptr, nullptr, nullptr) == EFI_SUCCESS && Match(Size)) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN ResolveGateway(UINT8 *GatewayMac) {
  CONST UINT8 *Station = mSnp->Mode->CurrentAddress.Addr;
  CONST UINT8 ArpRequest[8] = {0, 1, 8, 0, 6, 4, 0, 1};
  for (UINTN Index = 0; Index < 60; Index++) {
    mOut[Index] = Index < 6 ? 0xFF : 0;
  }
  Copy(mOut + 6, Station, 6);
  PutBe16(mOut + 12, 0x0806);
  Copy(mOut + 14, ArpRequest, sizeof(ArpRequest));
  Copy(mOut + 22, Station, 6);
  Copy(mOut + 28, STATION_IP, 4);
  Copy(mOut + 38, GATEWAY_IP, 4);
  for (UINTN Attempt = 0; Attempt < 3; Attempt++) {
    if (!Send(60)) {
      return FALSE;
    }
    if (Await([](UINTN Size) {
          return Size >= 42 && mIn[12] == 0x08 && mIn[13] == 0x06 && mIn[21] == 2 && Same(mIn + 28, GATEWAY_IP, 4);
        })) {
      Copy(GatewayMac, mIn + 22, 6);
      return TRUE;
    }
  }
  return FALSE;
}

// One echo of Payload bytes; TRUE when its reply came back whole.
BOOLEAN Echo(CONST UINT8 *GatewayMac, UINTN Payload, UINTN Sequence) {
  UINTN IpLength = 20 + 8 + Payload;
  Copy(mOut, GatewayMac, 6);
  Copy(mOut + 6, mSnp->Mode->CurrentAddress.Addr, 6);
  PutBe16(mOut + 12, 0x0800);
  UINT8 *Ip = mOut + 14;
  CONST UINT8 IpHead[10] = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 1};
  Copy(Ip, IpHead, sizeof(IpHead));
  PutBe16(Ip + 2, IpLength);
  PutBe16(Ip + 4, Sequence);
  PutBe16(Ip + 10, 0);
  Copy(Ip + 12, STATION_IP, 4);
  Copy(Ip + 16, GATEWAY_IP, 4);
  PutBe16(Ip + 10, InternetChecksum(Ip, 20));
  UINT8 *Icmp = Ip + 20;
  CONST UINT8 EchoHead[6] = {8, 0, 0, 0, 0x5E, 0xC0};
  Copy(Icmp, EchoHead, sizeof(EchoHead));
  PutBe16(Icmp + 6, Sequence);
  for (UINTN Index = 0; Index < Payload; Index++) {
    Icmp[8 + Index] = static_cast<UINT8>(Index * 7 + Sequence);
  }
  PutBe16(Icmp + 2, InternetChecksum(Icmp, 8 + Payload));
  if (!Send(14 + IpLength)) {
    return FALSE;
  }
  return Await([&](UINTN Size) {
    return Size == 14 + IpLength && mIn[12] == 0x08 && mIn[13] == 0x00 && mIn[23] == 1 && mIn[34] == 0 &&
           Same(mIn + 38, Icmp + 4, 4) && Same(mIn + 42, Icmp + 8, Payload);
  });
}

EFI_STATUS EFIAPI SnpEchoMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  mSt = SystemTable;
  EFI_GUID SnpGuid = EFI_SIMPLE_NETWORK_PROTOCOL_GUID;
  if (SystemTable->BootServices->LocateProtocol(&SnpGuid, nullptr, reinterpret_cast<VOID **>(&mSnp)) != EFI_SUCCESS) {
    Say(u"SnpEcho: no network interface\r\n");
    return EFI_NOT_FOUND;
  }
  if (mSnp->Mode->State == EfiSimpleNetworkStopped) {
    mSnp->Start(mSnp);
  }
  if (mSnp->Mode->State == EfiSimpleNetworkStarted) {
    mSnp->Initialize(mSnp, 0, 0);
  }
  mSnp->ReceiveFilters(mSnp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, 0, FALSE, 0,
                       nullptr);
  UINT8 GatewayMac[6];
  if (!ResolveGateway(GatewayMac)) {
    Say(u"SnpEcho: the gateway did not answer ARP\r\n");
    return EFI_TIMEOUT;
  }
  Say(u"SnpEcho: the gateway answered ARP\r\n");
  BOOLEAN All = TRUE;
  for (UINTN Payload : PAYLOADS) {
    UINTN Replies = 0;
    for (UINTN Sequence = 0; Sequence < ECHOES; Sequence++) {
      Replies += Echo(GatewayMac, Payload, Sequence) ? 1 : 0;
    }
    Say(u"SnpEcho: ");
    SayNumber(Replies);
    Say(u" of ");
    SayNumber(ECHOES);
    Say(u" echoes of ");
    SayNumber(Payload);
    Say(u" bytes\r\n");
    All = All && Replies == ECHOES;
  }
  return All ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

} // namespace

UEFI_IMAGE_ENTRY(SnpEchoMain)
