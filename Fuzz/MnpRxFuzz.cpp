// Frames from the wire through the platform's SNP into the MNP service and its children, on an untagged or a
// VLAN controller: the tag checks and stripping, the filters of up to four children (protocol type, unicast,
// broadcast, multicast groups, promiscuous), the queues with their cap and ageing, tokens posted, cancelled and
// completed, frames recycled in any order, polls, reconfiguration and transmits on the side. Every completed
// token must describe its frame consistently and be one the child's filter takes, no token may complete twice,
// every frame sent on a VLAN controller carries its tag, the pool may grow only as far as the queues' caps allow,
// and after the controller goes nothing may be left.
//
// Input: VLAN id (2 bytes LE, modulo 4095: 0 is untagged), number of children less one (1 byte, low two bits),
// then two configuration bytes per child, then records [control][length, 2 bytes LE][bytes]. Control bits 0-2
// choose the record: 0 a frame (bit 3: our VLAN tag is put in after the addresses, bit 4: 200 copies of it), 1 a
// receive token for child bits 4-5, 2 child bits 4-5 gives back its oldest frame, 3 Poll, 4 a transmit (bit 3:
// the bytes are the whole frame), 5 a group joined (bit 3: left), 6 a new configuration from the bytes (none:
// Configure(NULL)), 7 a cancel (bit 3: of every token). Bits 6-7: 0, 10 ms, 100 ms or 1 s pass after it.
// Configuration bytes: bit 0 unicast, 1 multicast, 2 broadcast, 3 promiscuous, 4 flush on reset, 5 no background
// polling, 6-7 the protocol filter (none, IPv4, ARP, IPv6); second byte: bits 0-1 the queue time-out (none,
// 30 ms, 500 ms, 5 s), bit 2 time stamps.
#include "FuzzLink.h"

#include <HostedBoard.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/ManagedNetwork.h>
#include <Uefi/Protocol/ServiceBinding.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr size_t kMaxRecords = 64;
constexpr size_t kMaxTokens = 8;
constexpr size_t kFloodCopies = 200;
constexpr UINT8 kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
constexpr UINT16 kFilters[4] = {0, NET_ETHER_TYPE_IP4, NET_ETHER_TYPE_ARP, 0x86DD};
constexpr UINT32 kTimeouts[4] = {0, 30000, 500000, 5000000};
constexpr UINT64 kAdvance[4] = {0, 100000, 1000000, 10000000};

using FuzzLink::Fail;

struct CHILD;

struct TOKEN {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = {};
  CHILD *Owner = nullptr;
  bool Posted = false;
  bool Transmit = false;
};

struct CHILD {
  EFI_HANDLE Handle = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = {};
  // Configurations since the queue was last flushed: frames queued under them may still come.
  std::vector<EFI_MANAGED_NETWORK_CONFIG_DATA> Earlier;
  bool Configured = false;
  std::vector<TOKEN *> Tokens;
  std::deque<EFI_MANAGED_NETWORK_RECEIVE_DATA *> Held;
};

UINT16 gVlan = 0;

EFI_MANAGED_NETWORK_CONFIG_DATA ConfigOf(UINT8 First, UINT8 Second) {
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = {};
  Config.EnableUnicastReceive = (First & 0x01) != 0;
  Config.EnableMulticastReceive = (First & 0x02) != 0;
  Config.EnableBroadcastReceive = (First & 0x04) != 0;
  Config.EnablePromiscuousReceive = (First & 0x08) != 0;
  Config.FlushQueuesOnReset = (First & 0x10) != 0;
  Config.DisableBackgroundPolling = (First & 0x20) != 0;
  Config.ProtocolTypeFilter = kFilters[First >> 6];
  Config.ReceivedQueueTimeoutValue = kTimeouts[Second & 3];
  Config.EnableReceiveTimestamps = (Second & 0x04) != 0;
  return Config;
}

// Whether a configuration's filters take the frame with this header.
bool Takes(const EFI_MANAGED_NETWORK_CONFIG_DATA &Config, const EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx,
           const UINT8 *Header) {
  if (Config.ProtocolTypeFilter != 0 && Config.ProtocolTypeFilter != Rx->ProtocolType) {
    return false;
  }
  if (Config.EnablePromiscuousReceive) {
    return true;
  }
  if (Rx->BroadcastFlag) {
    return Config.EnableBroadcastReceive;
  }
  if (Rx->MulticastFlag) {
    return Config.EnableMulticastReceive;
  }
  return Config.EnableUnicastReceive && std::memcmp(Header, kMac, 6) == 0;
}

// A completed receive must describe its frame, and the frame must be one the child asked for (under its
// configuration, or under one it had while that frame may have been queued).
void CheckReceived(CHILD &Child, EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx) {
  if (Rx == nullptr || Rx->RecycleEvent == nullptr) {
    Fail("a completed receive without its data");
  }
  const UINT8 *Header = static_cast<const UINT8 *>(Rx->MediaHeader);
  if (Rx->HeaderLength != NET_ETHER_HEADER_SIZE || Rx->AddressLength != NET_ETHER_ADDR_LEN ||
      Rx->PacketLength != Rx->HeaderLength + Rx->DataLength ||
      Rx->PacketLength > NET_ETHER_HEADER_SIZE + NET_ETHER_MTU ||
      Rx->DestinationAddress != Header || Rx->SourceAddress != Header + 6 ||
      Rx->PacketData != Header + NET_ETHER_HEADER_SIZE || Rx->ProtocolType != NetReadBe16(Header + 12)) {
    Fail("a receive that does not describe its frame");
  }
  if (Rx->BroadcastFlag != NetMacIsBroadcast(Header) || Rx->MulticastFlag != NetMacIsMulticast(Header)) {
    Fail("broadcast or multicast flags that do not match the address");
  }
  bool Taken = Takes(Child.Config, Rx, Header);
  for (const EFI_MANAGED_NETWORK_CONFIG_DATA &Earlier : Child.Earlier) {
    Taken = Taken || Takes(Earlier, Rx, Header);
  }
  if (!Taken) {
    Fail("a frame the child's filters do not take");
  }
}

VOID EFIAPI TokenDone(IN EFI_EVENT Event, IN VOID *Context) {
  TOKEN *Token = static_cast<TOKEN *>(Context);
  if (!Token->Posted) {
    Fail("a token completed that was not posted");
  }
  Token->Posted = false;
  if (Token->Transmit) {
    return;
  }
  if (Token->Token.Status == EFI_SUCCESS) {
    CheckReceived(*Token->Owner, Token->Token.Packet.RxData);
    Token->Owner->Held.push_back(Token->Token.Packet.RxData);
  } else if (Token->Token.Status != EFI_ABORTED) {
    Fail("a receive completed with neither data nor an abort");
  }
}

TOKEN *NewToken(CHILD *Owner, bool Transmit) {
  TOKEN *Token = new TOKEN;
  Token->Owner = Owner;
  Token->Transmit = Transmit;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TokenDone, Token, &Token->Token.Event))) {
    Fail("no event");
  }
  return Token;
}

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

void RecycleOldest(CHILD &Child) {
  if (!Child.Held.empty()) {
    EFI_EVENT Recycle = Child.Held.front()->RecycleEvent;
    Child.Held.pop_front();
    if (EFI_ERROR(gBS->SignalEvent(Recycle))) {
      Fail("a delivered frame's recycle event is gone");
    }
  }
}

void Transmit(CHILD &Child, bool WholeFrame, const UINT8 *Bytes, size_t Length) {
  // Room for three fragments after the record's own one.
  std::vector<UINT8> Room(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) + 2 * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA));
  auto *TxData = reinterpret_cast<EFI_MANAGED_NETWORK_TRANSMIT_DATA *>(Room.data());
  EFI_MAC_ADDRESS Destination = {};
  if (Length >= 6) {
    std::memcpy(Destination.Addr, Bytes, 6);
  }
  if (WholeFrame) {
    TxData->HeaderLength = NET_ETHER_HEADER_SIZE;
    TxData->DataLength = Length >= NET_ETHER_HEADER_SIZE ? static_cast<UINT32>(Length - NET_ETHER_HEADER_SIZE) : 0;
  } else {
    TxData->DestinationAddress = &Destination;
    TxData->ProtocolType = Length >= 8 ? NetReadBe16(Bytes + 6) : NET_ETHER_TYPE_IP4;
    TxData->DataLength = static_cast<UINT32>(Length);
  }
  // One fragment for short data, else three cut at the thirds.
  size_t Cut1 = Length / 3, Cut2 = 2 * Length / 3;
  UINT8 *Base = const_cast<UINT8 *>(Bytes);
  if (Length < 3) {
    TxData->FragmentCount = Length == 0 ? 0 : 1;
    TxData->FragmentTable[0] = {static_cast<UINT32>(Length), Base};
  } else {
    TxData->FragmentCount = 3;
    TxData->FragmentTable[0] = {static_cast<UINT32>(Cut1), Base};
    TxData->FragmentTable[1] = {static_cast<UINT32>(Cut2 - Cut1), Base + Cut1};
    TxData->FragmentTable[2] = {static_cast<UINT32>(Length - Cut2), Base + Cut2};
  }
  TOKEN *Token = NewToken(&Child, true);
  Token->Token.Packet.TxData = TxData;
  Token->Posted = true;
  if (EFI_ERROR(Child.Mnp->Transmit(Child.Mnp, &Token->Token))) {
    Token->Posted = false;
  }
  if (Token->Posted) {
    Fail("a transmit that did not complete at once");
  }
  gBS->CloseEvent(Token->Token.Event);
  delete Token;
}

void CheckSent(FuzzLink::LINK &Link) {
  for (const FuzzLink::FRAME &Frame : Link.Sent) {
    if (gVlan != 0 && (NetReadBe16(Frame.data() + 12) != NET_ETHER_TYPE_VLAN ||
                       Frame.size() < NET_ETHER_HEADER_SIZE + NET_VLAN_TAG_LEN ||
                       (NetReadBe16(Frame.data() + 14) & 0x0FFF) != gVlan)) {
      Fail("a frame from a VLAN controller without its tag");
    }
  }
  Link.Sent.clear();
}

void Run(const uint8_t *Data, size_t Size) {
  FuzzCore::READER In{Data, Size};
  gVlan = In.U16() % 4095;
  size_t ChildCount = 1 + (In.Byte() & 3);
  std::vector<CHILD> Children(ChildCount);
  for (CHILD &Child : Children) {
    UINT8 First = In.Byte();
    Child.Config = ConfigOf(First, In.Byte());
  }
  const UINTN PoolAtStart = HostedPoolOutstanding();
  FuzzLink::LINK Link{};
  FuzzLink::Init(Link, kMac);
  EFI_HANDLE Controller = FuzzLink::Controller(Link, gVlan);
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                    reinterpret_cast<VOID **>(&Binding)))) {
    Fail("no MNP service on the controller");
  }
  for (CHILD &Child : Children) {
    if (EFI_ERROR(Binding->CreateChild(Binding, &Child.Handle)) ||
        EFI_ERROR(gBS->HandleProtocol(Child.Handle, &gEfiManagedNetworkProtocolGuid,
                                      reinterpret_cast<VOID **>(&Child.Mnp)))) {
      Fail("no MNP child");
    }
    Child.Configured = !EFI_ERROR(Child.Mnp->Configure(Child.Mnp, &Child.Config));
  }

  for (size_t Record = 0; Record < kMaxRecords && In.Left() >= 3; Record++) {
    const UINT8 Control = In.Byte();
    size_t Length = In.U16() % 1600;
    const UINT8 *Bytes = In.Take(Length);
    CHILD &Child = Children[((Control >> 4) & 3) % ChildCount];
    switch (Control & 7) {
    case 0: {
      FuzzLink::FRAME Frame(Bytes, Bytes + Length);
      if ((Control & 0x08) != 0 && Frame.size() >= 12) {
        UINT8 Tag[4] = {0x81, 0x00, static_cast<UINT8>(gVlan >> 8), static_cast<UINT8>(gVlan)};
        Frame.insert(Frame.begin() + 12, Tag, Tag + 4);
      }
      size_t Copies = (Control & 0x10) != 0 ? kFloodCopies : 1;
      for (size_t Copy = 0; Copy < Copies; Copy++) {
        Arrive(Link, Controller, Frame);
      }
      break;
    }
    case 1: {
      TOKEN *Token = nullptr;
      for (TOKEN *Candidate : Child.Tokens) {
        if (!Candidate->Posted) {
          Token = Candidate;
          break;
        }
      }
      if (Token == nullptr && Child.Tokens.size() < kMaxTokens) {
        Token = NewToken(&Child, false);
        Child.Tokens.push_back(Token);
      }
      if (Token != nullptr) {
        Token->Token.Status = EFI_NOT_READY;
        Token->Token.Packet.RxData = nullptr;
        Token->Posted = true;
        if (EFI_ERROR(Child.Mnp->Receive(Child.Mnp, &Token->Token))) {
          Token->Posted = false;
        }
      }
      break;
    }
    case 2:
      RecycleOldest(Child);
      break;
    case 3:
      Child.Mnp->Poll(Child.Mnp);
      break;
    case 4:
      Transmit(Child, (Control & 0x08) != 0, Bytes, Length);
      break;
    case 5: {
      EFI_MAC_ADDRESS Group = {};
      if (Length != 0) {
        std::memcpy(Group.Addr, Bytes, Length < 6 ? Length : 6);
      }
      Child.Mnp->Groups(Child.Mnp, (Control & 0x08) == 0, Length == 0 ? nullptr : &Group);
      break;
    }
    case 6:
      if (Length >= 2) {
        EFI_MANAGED_NETWORK_CONFIG_DATA Config = ConfigOf(Bytes[0], Bytes[1]);
        if (!EFI_ERROR(Child.Mnp->Configure(Child.Mnp, &Config))) {
          if (!Child.Configured || Child.Config.FlushQueuesOnReset) {
            Child.Earlier.clear();
          } else {
            Child.Earlier.push_back(Child.Config);
          }
          Child.Config = Config;
          Child.Configured = true;
        }
      } else if (!EFI_ERROR(Child.Mnp->Configure(Child.Mnp, nullptr))) {
        Child.Configured = false;
        Child.Earlier.clear();
      }
      break;
    default:
      if ((Control & 0x08) != 0 || Child.Tokens.empty()) {
        Child.Mnp->Cancel(Child.Mnp, nullptr);
      } else {
        Child.Mnp->Cancel(Child.Mnp, &Child.Tokens[Length % Child.Tokens.size()]->Token);
      }
      break;
    }
    Drain(Controller);
    if (kAdvance[Control >> 6] != 0) {
      HostedClockAdvance(kAdvance[Control >> 6]);
    }
    CheckSent(Link);
    // Whatever came in, the queues hold at most their cap per child, and users hold what they kept.
    size_t Held = 0;
    for (CHILD &Each : Children) {
      Held += Each.Held.size() + Each.Tokens.size();
    }
    if (HostedPoolOutstanding() > PoolAtStart + 3 * (ChildCount + 1) * MNP_MAX_RECEIVED_QUEUE + 4 * Held + 256) {
      Fail("the pool grew past what the queues' caps allow");
    }
  }

  for (CHILD &Child : Children) {
    while (!Child.Held.empty()) {
      RecycleOldest(Child);
    }
    if (EFI_ERROR(Binding->DestroyChild(Binding, Child.Handle))) {
      Fail("an MNP child did not go");
    }
    for (TOKEN *Token : Child.Tokens) {
      if (Token->Posted) {
        Fail("a destroyed child left a token pending");
      }
      gBS->CloseEvent(Token->Token.Event);
      delete Token;
    }
  }
  CheckSent(Link);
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
  if (Size > 32768) {
    return 0;
  }
  FuzzCore::RunBalanced(Run, Data, Size, "the MNP service");
  return 0;
}
