// ARP packets from the wire into the platform's ARP service, on a controller of its own: the header checks, the
// merge into the cache and the learning of askers, the answers for the station addresses, the resolutions in
// flight with their retries and time-outs, and the caps on both (floods of askers and of addresses to resolve).
// The users' side runs between the frames: resolutions, cache entries added, found, deleted and flushed, and
// cancels. Every ARP frame the service sends must be a well-formed request or reply from one of its station
// addresses, the cache may never hold more than its cap, and after the controller goes nothing may be left.
//
// Input: one byte of switches (bit 0: a second child with a 16-byte address type, bit 1: a short entry time-out,
// bit 2: one retry only), then records [control][length, 2 bytes LE][bytes]. Control bits 0-1: what the record
// is: 0 an ARP packet in a frame (bit 2: unicast to the controller, else broadcast), 1 a flood of it (400 copies,
// the sender's addresses counted up), 2 a resolution of the address in the bytes (bit 2: with an event; bit 3:
// 400 of them, the address counted up), 3 a
// cache operation (bytes[0] picks it, then the address and the MAC); bits 4-6: that many 700 ms pass after it;
// bit 7: the second child acts, if there is one.
#include "FuzzLink.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/Arp.h>
#include <Uefi/Protocol/ServiceBinding.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxRecords = 48;
constexpr size_t kFloodCopies = 400;
constexpr UINT8 kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
constexpr UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr UINT8 kStation4[4] = {192, 168, 1, 10};
constexpr UINT8 kStation16[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A};
constexpr UINT16 kType16 = 0x86DD;

using FuzzLink::Fail;

struct CHILD {
  EFI_HANDLE Handle = nullptr;
  EFI_ARP_PROTOCOL *Arp = nullptr;
  UINT16 Type = 0;
  UINT8 Length = 0;
  const UINT8 *Station = nullptr;
};

struct WAITER {
  EFI_EVENT Event = nullptr;
  UINT8 Answer[16] = {};
};

// Every frame the service sent since the last look: ARP only, from a station address, requests broadcast and
// replies to the asker.
void CheckSent(FuzzLink::LINK &Link, const CHILD *Children, size_t Count) {
  for (const FuzzLink::FRAME &Frame : Link.Sent) {
    if (NetReadBe16(Frame.data() + 12) != NET_ETHER_TYPE_ARP) {
      Fail("a frame of another type from the ARP service");
    }
    const UINT8 *Arp = Frame.data() + NET_ETHER_HEADER_SIZE;
    size_t Length = Frame.size() - NET_ETHER_HEADER_SIZE;
    if (Length < 8 || NetReadBe16(Arp) != 1 || Arp[4] != 6) {
      Fail("an ARP header that is not Ethernet's");
    }
    const CHILD *Owner = nullptr;
    for (size_t Index = 0; Index < Count; Index++) {
      if (NetReadBe16(Arp + 2) == Children[Index].Type && Arp[5] == Children[Index].Length) {
        Owner = &Children[Index];
      }
    }
    if (Owner == nullptr || Length != 8 + 2 * (6 + Owner->Length)) {
      Fail("an ARP packet of no configured address type, or of the wrong size");
    }
    UINT16 Operation = NetReadBe16(Arp + 6);
    if (std::memcmp(Arp + 8, kMac, 6) != 0 || std::memcmp(Arp + 14, Owner->Station, Owner->Length) != 0 ||
        std::memcmp(Frame.data() + 6, kMac, 6) != 0) {
      Fail("an ARP packet not from the station");
    }
    const UINT8 *TargetMac = Arp + 14 + Owner->Length;
    if (Operation == 1) {
      if (std::memcmp(Frame.data(), kBroadcast, 6) != 0) {
        Fail("a request that is not broadcast");
      }
    } else if (Operation == 2) {
      if (std::memcmp(Frame.data(), TargetMac, 6) != 0 || (TargetMac[0] & 1) != 0) {
        Fail("a reply that does not go to the asker alone");
      }
    } else {
      Fail("an ARP operation of neither kind");
    }
  }
  Link.Sent.clear();
}

// Moves what waits on the link into the service, as the board's idle poll would.
void Drain(EFI_HANDLE Controller) {
  for (int Round = 0; Round < 64 && NetworkControllerPoll(Controller); Round++) {
  }
}

void Arrive(FuzzLink::LINK &Link, EFI_HANDLE Controller, const FuzzLink::FRAME &Frame) {
  if (!Link.Arrive(Frame.data(), Frame.size())) {
    Drain(Controller);
    Link.Arrive(Frame.data(), Frame.size());
  }
}

void CheckCache(const CHILD &Child) {
  UINT32 EntryLength = 0, Count = 0;
  EFI_ARP_FIND_DATA *Entries = nullptr;
  EFI_STATUS Status = Child.Arp->Find(Child.Arp, TRUE, nullptr, &EntryLength, &Count, &Entries, FALSE);
  if (Status == EFI_NOT_FOUND) {
    return;
  }
  if (EFI_ERROR(Status)) {
    Fail("the cache cannot be listed");
  }
  UINT32 Resolved = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    EFI_ARP_FIND_DATA Entry;
    std::memcpy(&Entry, reinterpret_cast<UINT8 *>(Entries) + Index * EntryLength, sizeof(Entry));
    if (Entry.Size != EntryLength || Entry.SwAddressType != Child.Type || Entry.SwAddressLength != Child.Length ||
        Entry.HwAddressLength != 6) {
      Fail("a cache entry that does not describe itself");
    }
    Resolved += Entry.DenyFlag ? 0 : 1;
  }
  gBS->FreePool(Entries);
  if (Resolved > ARP_MAX_CACHE_ENTRIES) {
    Fail("more resolved entries than the cache holds");
  }
}

void CacheOperation(const CHILD &Child, const UINT8 *Bytes, size_t Length, std::vector<WAITER *> &Waiters) {
  UINT8 Address[16] = {}, Mac[6] = {};
  UINT8 Op = Length > 0 ? Bytes[0] : 0;
  if (Length > 1) {
    std::memcpy(Address, Bytes + 1, Length - 1 < Child.Length ? Length - 1 : Child.Length);
  }
  if (Length > 1U + Child.Length) {
    size_t Left = Length - 1 - Child.Length;
    std::memcpy(Mac, Bytes + 1 + Child.Length, Left < 6 ? Left : 6);
  }
  EFI_ARP_PROTOCOL *Arp = Child.Arp;
  UINT32 EntryLength = 0, Count = 0;
  switch (Op % 8) {
  case 0:
    Arp->Add(Arp, FALSE, Address, Mac, 0, (Op & 0x80) != 0);
    break;
  case 1:
    Arp->Add(Arp, FALSE, Address, Mac, 5000000 * ((Op >> 3) & 7), (Op & 0x80) != 0);
    break;
  case 2:
    Arp->Add(Arp, TRUE, (Op & 0x40) != 0 ? nullptr : Address, (Op & 0x40) != 0 ? Mac : nullptr, 0,
             (Op & 0x80) != 0);
    break;
  case 3:
    Arp->Find(Arp, (Op & 0x40) == 0, (Op & 0x40) == 0 ? static_cast<VOID *>(Address) : Mac, &EntryLength, &Count,
              nullptr, (Op & 0x80) != 0);
    break;
  case 4:
    Arp->Delete(Arp, (Op & 0x40) == 0,
                (Op & 0x20) != 0 ? nullptr : ((Op & 0x40) == 0 ? static_cast<VOID *>(Address) : Mac));
    break;
  case 5:
    Arp->Flush(Arp);
    break;
  case 6:
    if (!Waiters.empty()) {
      WAITER *Waiter = Waiters[Op % Waiters.size()];
      Arp->Cancel(Arp, (Op & 0x40) != 0 ? nullptr : Address, (Op & 0x40) != 0 ? nullptr : Waiter->Event);
    }
    break;
  default:
    Arp->Cancel(Arp, nullptr, nullptr);
    break;
  }
}

void Run(const uint8_t *Data, size_t Size) {
  FuzzCore::READER In{Data, Size};
  const UINT8 Switches = In.Byte();
  FuzzLink::LINK Link{};
  FuzzLink::Init(Link, kMac);
  EFI_HANDLE Controller = FuzzLink::Controller(Link, 0);
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiArpServiceBindingProtocolGuid,
                                    reinterpret_cast<VOID **>(&Binding)))) {
    Fail("no ARP service on the controller");
  }
  CHILD Children[2];
  size_t ChildCount = (Switches & 0x01) != 0 ? 2 : 1;
  for (size_t Index = 0; Index < ChildCount; Index++) {
    CHILD &Child = Children[Index];
    if (EFI_ERROR(Binding->CreateChild(Binding, &Child.Handle)) ||
        EFI_ERROR(gBS->HandleProtocol(Child.Handle, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Child.Arp)))) {
      Fail("no ARP child");
    }
    Child.Type = Index == 0 ? NET_ETHER_TYPE_IP4 : kType16;
    Child.Length = Index == 0 ? 4 : 16;
    Child.Station = Index == 0 ? kStation4 : kStation16;
    EFI_ARP_CONFIG_DATA Config = {Child.Type, Child.Length, const_cast<UINT8 *>(Child.Station),
                                  (Switches & 0x02) != 0 ? 10000000u : 0u, (Switches & 0x04) != 0 ? 1u : 0u, 0};
    if (EFI_ERROR(Child.Arp->Configure(Child.Arp, &Config))) {
      Fail("an ARP child refused its configuration");
    }
  }

  std::vector<WAITER *> Waiters;
  for (size_t Record = 0; Record < kMaxRecords && In.Left() >= 3; Record++) {
    const UINT8 Control = In.Byte();
    size_t Length = In.U16() % 512;
    const UINT8 *Bytes = In.Take(Length);
    const CHILD &Child = Children[(Control & 0x80) != 0 ? ChildCount - 1 : 0];
    const UINT8 *Destination = (Control & 0x04) != 0 ? kMac : kBroadcast;
    static const UINT8 kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x20};
    switch (Control & 0x03) {
    case 0:
      Arrive(Link, Controller, FuzzLink::Ethernet(Destination, kPeer, NET_ETHER_TYPE_ARP, Bytes, Length));
      break;
    case 1: {
      // The sender's hardware and protocol addresses count up in their last two bytes.
      FuzzLink::FRAME Frame = FuzzLink::Ethernet(Destination, kPeer, NET_ETHER_TYPE_ARP, Bytes, Length);
      UINT8 *Arp = Frame.data() + NET_ETHER_HEADER_SIZE;
      size_t SwLength = Length > 5 ? Arp[5] : 0;
      for (size_t Copy = 0; Copy < kFloodCopies; Copy++) {
        if (Length >= 14) {
          Arp[12] = static_cast<UINT8>(Copy >> 8);
          Arp[13] = static_cast<UINT8>(Copy);
        }
        if (SwLength >= 2 && Length >= 14 + SwLength) {
          Arp[14 + SwLength - 2] = static_cast<UINT8>(Copy >> 8);
          Arp[14 + SwLength - 1] = static_cast<UINT8>(Copy);
        }
        Arrive(Link, Controller, Frame);
      }
      break;
    }
    case 2: {
      UINT8 Target[16] = {};
      if (Length != 0) {
        std::memcpy(Target, Bytes, Length < Child.Length ? Length : Child.Length);
      }
      // One resolution, or many of addresses counted up in the last two bytes.
      size_t Count = (Control & 0x08) != 0 ? kFloodCopies : 1;
      for (size_t Copy = 0; Copy < Count; Copy++) {
        if (Count != 1) {
          Target[Child.Length - 2] = static_cast<UINT8>(Copy >> 8);
          Target[Child.Length - 1] = static_cast<UINT8>(Copy);
        }
        WAITER *Waiter = nullptr;
        if ((Control & 0x04) != 0) {
          Waiter = new WAITER;
          if (EFI_ERROR(gBS->CreateEvent(0, 0, nullptr, nullptr, &Waiter->Event))) {
            Fail("no event");
          }
          Waiters.push_back(Waiter);
        }
        UINT8 Scratch[16] = {};
        Child.Arp->Request(Child.Arp, Length == 0 ? nullptr : Target, Waiter != nullptr ? Waiter->Event : nullptr,
                           Waiter != nullptr ? Waiter->Answer : Scratch);
      }
      break;
    }
    default:
      CacheOperation(Child, Bytes, Length, Waiters);
      break;
    }
    Drain(Controller);
    UINTN Steps = (Control >> 4) & 7;
    if (Steps != 0) {
      HostedClockAdvance(Steps * 7000000ull);
    }
    CheckSent(Link, Children, ChildCount);
    CheckCache(Children[0]);
  }

  // The users go first, their resolutions ended with them, then the controller.
  for (size_t Index = 0; Index < ChildCount; Index++) {
    if (EFI_ERROR(Binding->DestroyChild(Binding, Children[Index].Handle))) {
      Fail("an ARP child did not go");
    }
  }
  for (WAITER *Waiter : Waiters) {
    gBS->CloseEvent(Waiter->Event);
    delete Waiter;
  }
  CheckSent(Link, Children, ChildCount);
  FuzzLink::Destroy(Link, Controller);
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
  if (Size > 16384) {
    return 0;
  }
  FuzzCore::RunBalanced(Run, Data, Size, "the ARP service");
  return 0;
}
