// The platform's simple network protocol as its only user sees it (the MNP service is taken off the controller
// first): frames from the wire staged into receive buffers of any size, with the interface's state changes,
// filters, station address, statistics, transmits and their recycling in between. A receive writes only within
// the caller's buffer; a frame refused for a short buffer is the one a buffer of the size reported then gets;
// what is received is, in order, a part of what arrived, and (when no filter changed while it waited) a frame
// the filters take; the counters add up; GetStatus hands back only buffers it was given, each once.
//
// Input: records [control][length, 2 bytes LE][bytes]. Control bits 0-3 choose the call: 0 a frame arrives (bit
// 4: 100 copies of it, beyond the link's ring), 1 Receive into a buffer of bytes[0..1] bytes (bits 4-6: which of
// the optional outputs are asked for; bit 7: a frame refused for the short buffer is left waiting), 2 GetStatus
// (bits 4-5: which outputs), 3 ReceiveFilters (bytes: enable, disable, count, then MACs; bit 4: reset the list),
// 4 StationAddress (bit 4: reset), 5 Statistics (bytes[0]: the table size in eight-byte steps; bit 4: reset),
// 6 Reset, 7 Shutdown, 8 Initialize, 9 Stop, 10 Start, 11 Transmit of the bytes (bit 4: the SNP builds the
// header), 12 the cable is pulled or put back, 13 MCastIpToMac, 14 NvData, 15 a look at WaitForPacket.
#include "FuzzLink.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/SimpleNetwork.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

constexpr size_t kMaxRecords = 96;
constexpr size_t kFloodCopies = 100;
constexpr UINT8 kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0C};

using FuzzLink::Fail;

struct MODEL {
  std::vector<FuzzLink::FRAME> Arrived; // in the ring or taken by the SNP, in order
  size_t Matched = 0;                   // frames before this one can no longer be received
  bool Staged = false; // a frame waits for a larger buffer
  bool FilterChangedWhileStaged = false;
  std::set<VOID *> Outstanding; // transmitted buffers not handed back yet
  std::vector<std::vector<UINT8> *> Buffers;
};

bool Accepted(EFI_SIMPLE_NETWORK_MODE *Mode, const UINT8 *Destination) {
  UINT32 Setting = Mode->ReceiveFilterSetting;
  if ((Setting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) != 0) {
    return true;
  }
  if (NetMacIsBroadcast(Destination)) {
    return (Setting & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) != 0;
  }
  if (NetMacIsMulticast(Destination)) {
    if ((Setting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) != 0) {
      return true;
    }
    for (UINT32 Index = 0; (Setting & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0 && Index < Mode->MCastFilterCount;
         Index++) {
      if (std::memcmp(Mode->MCastFilter[Index].Addr, Destination, 6) == 0) {
        return true;
      }
    }
    return false;
  }
  return (Setting & EFI_SIMPLE_NETWORK_RECEIVE_UNICAST) != 0 &&
         std::memcmp(Mode->CurrentAddress.Addr, Destination, 6) == 0;
}

void CheckReceived(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, MODEL &Model, const UINT8 *Frame, UINTN Length) {
  size_t At = Model.Matched;
  while (At < Model.Arrived.size() &&
         (Model.Arrived[At].size() != Length || std::memcmp(Model.Arrived[At].data(), Frame, Length) != 0)) {
    At++;
  }
  if (At == Model.Arrived.size()) {
    Fail("a frame received that did not arrive, or out of order");
  }
  Model.Matched = At + 1;
  if (Length < NET_ETHER_HEADER_SIZE || Length > NET_ETHER_MAX_FRAME) {
    Fail("a runt or an oversize frame received");
  }
  if (!Model.FilterChangedWhileStaged && !Accepted(Snp->Mode, Frame)) {
    Fail("a frame the receive filters do not take");
  }
}

void Receive(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, MODEL &Model, UINT8 Control, const UINT8 *Bytes, size_t Length) {
  UINTN Size = Length >= 2 ? (Bytes[0] | (Bytes[1] << 8)) % 2048 : 1514;
  // Exactly the size given, so that a write past it is caught.
  std::vector<UINT8> Buffer(Size == 0 ? 1 : Size, 0xA5);
  UINTN HeaderSize = 0;
  EFI_MAC_ADDRESS Source = {}, Destination = {};
  UINT16 Protocol = 0;
  UINTN Given = Size;
  const bool Addresses = (Control & 0x20) != 0;
  EFI_STATUS Status = Snp->Receive(Snp, (Control & 0x10) != 0 ? &HeaderSize : nullptr, &Size, Buffer.data(),
                                   Addresses ? &Source : nullptr, Addresses ? &Destination : nullptr,
                                   (Control & 0x40) != 0 ? &Protocol : nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    if (Size <= Given) {
      Fail("a short buffer refused with no larger size asked for");
    }
    Model.Staged = true;
    if ((Control & 0x80) != 0) {
      return; // the caller walks away and the frame waits
    }
    // The size asked for takes that same frame.
    std::vector<UINT8> Larger(Size);
    UINTN Asked = Size;
    Status = Snp->Receive(Snp, nullptr, &Size, Larger.data(), nullptr, nullptr, nullptr);
    if (Status != EFI_SUCCESS || Size != Asked) {
      Fail("the size asked for does not take the frame");
    }
    CheckReceived(Snp, Model, Larger.data(), Size);
  } else if (Status == EFI_SUCCESS) {
    if (Size > Given) {
      Fail("a frame received larger than its buffer");
    }
    CheckReceived(Snp, Model, Buffer.data(), Size);
    if (((Control & 0x10) != 0 && HeaderSize != NET_ETHER_HEADER_SIZE) ||
        ((Control & 0x20) != 0 && (std::memcmp(Destination.Addr, Buffer.data(), 6) != 0 ||
                                   std::memcmp(Source.Addr, Buffer.data() + 6, 6) != 0)) ||
        ((Control & 0x40) != 0 && Protocol != NetReadBe16(Buffer.data() + 12))) {
      Fail("receive outputs that do not match the frame");
    }
  } else if (Status != EFI_NOT_READY && Status != EFI_NOT_STARTED && Status != EFI_DEVICE_ERROR &&
             Status != EFI_INVALID_PARAMETER) {
    Fail("a receive status outside the protocol's");
  } else if (Status == EFI_NOT_READY && Model.Staged) {
    Fail("a frame that waited for a larger buffer is gone");
  }
  if (Status == EFI_SUCCESS) {
    Model.Staged = false;
    Model.FilterChangedWhileStaged = false;
  }
}

// Frames waiting for a larger buffer are gone after these.
void Forget(MODEL &Model) {
  Model.Staged = false;
  Model.FilterChangedWhileStaged = false;
}

void CheckStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *Snp) {
  EFI_NETWORK_STATISTICS S = {};
  UINTN Size = sizeof(S);
  if (Snp->Statistics(Snp, FALSE, &Size, &S) != EFI_SUCCESS) {
    return;
  }
  if (S.RxTotalFrames != S.RxGoodFrames + S.RxDroppedFrames + S.RxUndersizeFrames + S.RxOversizeFrames ||
      S.RxGoodFrames != S.RxUnicastFrames + S.RxMulticastFrames + S.RxBroadcastFrames ||
      S.TxTotalFrames != S.TxGoodFrames + S.TxErrorFrames + S.TxDroppedFrames ||
      S.TxGoodFrames != S.TxUnicastFrames + S.TxMulticastFrames + S.TxBroadcastFrames) {
    Fail("counters that do not add up");
  }
}

void Transmit(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, MODEL &Model, UINT8 Control, const UINT8 *Bytes, size_t Length) {
  auto *Buffer = new std::vector<UINT8>(Bytes, Bytes + Length);
  if (Buffer->empty()) {
    Buffer->push_back(0);
  }
  Model.Buffers.push_back(Buffer);
  EFI_MAC_ADDRESS Destination = {}, Source = {};
  UINT16 Protocol = Length >= 2 ? NetReadBe16(Bytes) : 0x0800;
  if (Length >= 12) {
    std::memcpy(Destination.Addr, Bytes, 6);
    std::memcpy(Source.Addr, Bytes + 6, 6);
  }
  bool Build = (Control & 0x10) != 0;
  EFI_STATUS Status = Snp->Transmit(Snp, Build ? NET_ETHER_HEADER_SIZE : 0, Length, Buffer->data(),
                                    Build && (Control & 0x20) != 0 ? &Source : nullptr, Build ? &Destination : nullptr,
                                    Build ? &Protocol : nullptr);
  if (Status == EFI_SUCCESS) {
    Model.Outstanding.insert(Buffer->data());
  }
}

void GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, MODEL &Model, UINT8 Control) {
  UINT32 Interrupts = 0;
  VOID *TxBuf = nullptr;
  EFI_STATUS Status = Snp->GetStatus(Snp, (Control & 0x10) != 0 ? &Interrupts : nullptr,
                                     (Control & 0x20) != 0 ? &TxBuf : nullptr);
  if (Status == EFI_SUCCESS && TxBuf != nullptr && Model.Outstanding.erase(TxBuf) == 0) {
    Fail("a transmit buffer handed back that the SNP does not hold");
  }
}

void Run(const uint8_t *Data, size_t Size) {
  FuzzCore::READER In{Data, Size};
  FuzzLink::LINK Link{};
  FuzzLink::Init(Link, kMac);
  EFI_HANDLE Controller = FuzzLink::Controller(Link, 0);
  // The SNP alone: MNP (and ARP over it) leave, and stop the interface as they go.
  if (EFI_ERROR(gBS->DisconnectController(Controller, gMnpDriverBinding.DriverBindingHandle, nullptr))) {
    Fail("the MNP service did not leave the controller");
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp))) ||
      Snp->Mode->State != EfiSimpleNetworkStopped) {
    Fail("no stopped SNP on the controller");
  }
  if (EFI_ERROR(Snp->Start(Snp)) || EFI_ERROR(Snp->Initialize(Snp, 0, 0))) {
    Fail("the SNP did not start");
  }
  MODEL Model;
  for (size_t Record = 0; Record < kMaxRecords && In.Left() >= 3; Record++) {
    const UINT8 Control = In.Byte();
    size_t Length = In.U16() % 2048;
    const UINT8 *Bytes = In.Take(Length);
    switch (Control & 0x0F) {
    case 0: {
      size_t Copies = (Control & 0x10) != 0 ? kFloodCopies : 1;
      for (size_t Copy = 0; Copy < Copies; Copy++) {
        if (Link.Arrive(Bytes, Length) && Link.Media) {
          Model.Arrived.emplace_back(Bytes, Bytes + Length);
        }
      }
      break;
    }
    case 1:
      Receive(Snp, Model, Control, Bytes, Length);
      break;
    case 2:
      GetStatus(Snp, Model, Control);
      break;
    case 3: {
      UINT32 Enable = Length > 0 ? Bytes[0] : 0, Disable = Length > 1 ? Bytes[1] : 0;
      UINTN Count = Length > 2 ? Bytes[2] % 20 : 0;
      std::vector<EFI_MAC_ADDRESS> List(Count);
      for (UINTN Index = 0; Index < Count; Index++) {
        for (UINTN Byte = 0; Byte < 6 && 3 + Index * 6 + Byte < Length; Byte++) {
          List[Index].Addr[Byte] = Bytes[3 + Index * 6 + Byte];
        }
      }
      if (Snp->ReceiveFilters(Snp, Enable, Disable, (Control & 0x10) != 0, Count,
                              Count == 0 ? nullptr : List.data()) == EFI_SUCCESS) {
        Model.FilterChangedWhileStaged = Model.Staged;
      }
      break;
    }
    case 4: {
      EFI_MAC_ADDRESS Mac = {};
      if (Length != 0) {
        std::memcpy(Mac.Addr, Bytes, Length < 6 ? Length : 6);
      }
      if (Snp->StationAddress(Snp, (Control & 0x10) != 0, &Mac) == EFI_SUCCESS) {
        Model.FilterChangedWhileStaged = Model.Staged;
      }
      break;
    }
    case 5: {
      std::vector<UINT8> Table(Length > 0 ? Bytes[0] * 8 : sizeof(EFI_NETWORK_STATISTICS));
      UINTN TableSize = Table.size();
      const bool NoTable = (Control & 0x20) != 0 || Table.empty();
      Snp->Statistics(Snp, (Control & 0x10) != 0, (Control & 0x20) != 0 ? nullptr : &TableSize,
                      NoTable ? nullptr : reinterpret_cast<EFI_NETWORK_STATISTICS *>(Table.data()));
      break;
    }
    case 6:
      if (Snp->Reset(Snp, FALSE) == EFI_SUCCESS) {
        Forget(Model);
      }
      break;
    case 7:
      if (Snp->Shutdown(Snp) == EFI_SUCCESS) {
        Model.Outstanding.clear();
        Forget(Model);
      }
      break;
    case 8:
      if (Snp->Initialize(Snp, 0, 0) == EFI_SUCCESS) {
        Model.Outstanding.clear();
        Forget(Model);
      }
      break;
    case 9:
      Snp->Stop(Snp);
      break;
    case 10:
      Snp->Start(Snp);
      break;
    case 11:
      Transmit(Snp, Model, Control, Bytes, Length);
      break;
    case 12:
      Link.Media = !Link.Media;
      break;
    case 13: {
      EFI_IP_ADDRESS Ip = {};
      EFI_MAC_ADDRESS Mac = {};
      if (Length != 0) {
        std::memcpy(&Ip, Bytes, Length < sizeof(Ip) ? Length : sizeof(Ip));
      }
      if (Snp->MCastIpToMac(Snp, (Control & 0x10) != 0, &Ip, &Mac) == EFI_SUCCESS && (Mac.Addr[0] & 1) == 0) {
        Fail("a group address mapped to a unicast MAC");
      }
      break;
    }
    case 14: {
      UINT8 Scratch[16] = {};
      Snp->NvData(Snp, (Control & 0x10) != 0, Length, sizeof(Scratch), Scratch);
      break;
    }
    default:
      gBS->CheckEvent(Snp->WaitForPacket);
      break;
    }
    CheckStatistics(Snp);
    if (Snp->Mode->MCastFilterCount > Snp->Mode->MaxMCastFilterCount) {
      Fail("more multicast filters than the interface has");
    }
  }
  FuzzLink::Destroy(Link, Controller);
  for (std::vector<UINT8> *Buffer : Model.Buffers) {
    delete Buffer;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  if (EFI_ERROR(NetworkDriversInstall())) {
    Fail("the network drivers did not install");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > 32768) {
    return 0;
  }
  FuzzCore::RunBalanced(Run, Data, Size, "the SNP");
  return 0;
}
