/*
 * Serves scripted DHCP4 children over real boot services handles. CreateChild allocates a CHILD,
 * installs its protocol and stores it in Records; protocol calls find their way back to it by
 * casting the interface pointer. Configure, Start and Stop move the child's State, while
 * AnswerRun, reached from Start, a timer or Answer(), applies the script's outcome and signals the
 * caller's event. Bind turns the scripted lease into a reply packet that GetModeData hands out and
 * Parse can read. DestroyChild only marks a record dead, so the accessors at the end keep working
 * on it until the ScriptedDhcp4 itself goes.
 */
#include "ScriptedDhcp4.h"

#include <HostedBoard.h>
#include <NetworkInternal.h>

#include <Uefi/Protocol/SimpleNetwork.h>

#include <cstddef>
#include <cstring>

namespace NetTest {

namespace {

constexpr UINT8 DHCP4_MAGIC[4] = {99, 130, 83, 99};
constexpr UINT8 DHCP4_PAD = 0, DHCP4_END = 255;
// Bytes of a DHCP message before its options: a 236-byte header and the 4-byte cookie, 240 in all.
// Bind adds it to the option size and Parse subtracts it again.
constexpr size_t DHCP4_FIXED = sizeof(EFI_DHCP4_HEADER) + sizeof(DHCP4_MAGIC);

} // namespace

// An option with code 53 and data {5} becomes 53, 1, 5, and the closing 255 follows. The length is
// a single byte, so Data may hold at most 255 bytes.
BYTES Dhcp4OptionBytes(const std::vector<DHCP4_OPTION> &Options) {
  BYTES Bytes;
  for (const DHCP4_OPTION &Option : Options) {
    Bytes.push_back(Option.Code);
    if (Option.Code != DHCP4_PAD && Option.Code != DHCP4_END) {
      Bytes.push_back(static_cast<UINT8>(Option.Data.size()));
      Bytes.insert(Bytes.end(), Option.Data.begin(), Option.Data.end());
    }
  }
  Bytes.push_back(DHCP4_END);
  return Bytes;
}

// What the user reaches through a child's protocol pointer.
struct DHCP4_CHILD_FACE {
  // Must stay the first member: ChildOf casts the protocol pointer straight to the face.
  EFI_DHCP4_PROTOCOL Protocol;
  ScriptedDhcp4::CHILD *Child;
};

// One child's record. The face, the timer context and the callers' protocol pointers refer to it
// by address, so it lives behind a unique_ptr and does not move when Records grows.
struct ScriptedDhcp4::CHILD {
  DHCP4_CHILD_FACE Face;
  ScriptedDhcp4 *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  // True from a successful install until a successful uninstall. Handle keeps its value
  // afterwards, so a lookup by handle must test Live too.
  bool Live = false;
  bool Destroying = false;
  EFI_DHCP4_STATE State = Dhcp4Stopped;
  std::vector<DHCP4_CALL> Calls;

  DHCP4_CONFIG_COPY Defaults; // reported while unconfigured
  DHCP4_CONFIG_COPY Active;   // reported by GetModeData
  // Points into the buffers of Active.Options, so it has to be rebuilt whenever Active changes;
  // SetActive does both.
  std::vector<EFI_DHCP4_PACKET_OPTION *> ActiveOptions;
  DHCP4_CONFIG_COPY Given;

  // The caller's event, borrowed: it is signalled here but not closed, and it stays recorded after
  // the run ends.
  EFI_EVENT Completion = nullptr;
  // EFI_NOT_STARTED until the completion event of the latest Start has been signalled.
  EFI_STATUS SignalStatus = EFI_NOT_STARTED;
  EFI_EVENT Timer = nullptr;

  DHCP4_LEASE Lease;  // valid while Bound
  BYTES ReplyStorage; // the EFI_DHCP4_PACKET of the lease
};

struct ScriptedDhcp4Calls {
  using CHILD = ScriptedDhcp4::CHILD;

  static CHILD *ChildOf(EFI_DHCP4_PROTOCOL *This) { return reinterpret_cast<DHCP4_CHILD_FACE *>(This)->Child; }
  // Works like ChildOf: Protocol is the first member of BINDING, so both share one address.
  static ScriptedDhcp4 *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
    return reinterpret_cast<ScriptedDhcp4::BINDING *>(This)->Owner;
  }

  // The pointers are collected from the child's own copy, not from Config, which may be a local of
  // the caller.
  static void SetActive(CHILD *Child, const DHCP4_CONFIG_COPY &Config) {
    Child->Active = Config;
    Child->ActiveOptions.clear();
    for (BYTES &Option : Child->Active.Options) {
      Child->ActiveOptions.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Option.data()));
    }
  }

  // Lays out the reply as a caller of GetModeData will see it. With the default options, a lone
  // end byte, Length is 240 + 1 = 241 and Size is 8 more for the two leading counters, 249.
  static void Bind(CHILD *Child, const DHCP4_LEASE &Lease) {
    Child->State = Dhcp4Bound;
    Child->Lease = Lease;
    const size_t Length = DHCP4_FIXED + Lease.Options.size();
    // Zero-fills the header fields that are not set below. It also replaces the old buffer, so a
    // ReplyPacket pointer handed out earlier must not be used after a new Bind.
    Child->ReplyStorage.assign(offsetof(EFI_DHCP4_PACKET, Dhcp4) + Length, 0);
    auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(Child->ReplyStorage.data());
    Packet->Size = static_cast<UINT32>(Child->ReplyStorage.size());
    Packet->Length = static_cast<UINT32>(Length);
    EFI_DHCP4_HEADER &Header = Packet->Dhcp4.Header;
    Header.OpCode = 2; // BOOTREPLY
    Header.HwType = 1;
    Header.HwAddrLen = 6;
    Header.Xid = 0x12345678;
    Header.YourAddr = EfiIpOf(Lease.ClientAddress);
    Header.ServerAddr = EfiIpOf(Lease.ServerAddress);
    std::memcpy(Header.ClientHwAddr, &Child->Owner->Mac, 6);
    // Copied as bytes, which keeps the cookie in wire order whatever the host's byte order.
    std::memcpy(&Packet->Dhcp4.Magik, DHCP4_MAGIC, sizeof(DHCP4_MAGIC));
    if (!Lease.Options.empty()) {
      std::memcpy(Packet->Dhcp4.Option, Lease.Options.data(), Lease.Options.size());
    }
  }

  static void ForgetLease(CHILD *Child) {
    Child->Lease = DHCP4_LEASE{};
    Child->ReplyStorage.clear();
  }

  // May be called with no timer pending; clearing the pointer keeps a second call from closing the
  // event twice.
  static void StopTimer(CHILD *Child) {
    if (Child->Timer != nullptr) {
      Child->Owner->Bs->CloseEvent(Child->Timer);
      Child->Timer = nullptr;
    }
  }

  // The server's answer to a started run, at the level a driver's own network callbacks run.
  static void AnswerRun(CHILD *Child) {
    // A run answered early through Answer() must not be answered again when its timer fires. On
    // the timer's own path this closes the event that is being notified.
    StopTimer(Child);
    ScriptedDhcp4 *Owner = Child->Owner;
    // Only NeverBound fails a run. BoundAtOnce binds here as well, which matters for a child that
    // was stopped, configured and started again.
    if (Owner->Script.Answer == DHCP4_ANSWER::NeverBound) {
      Child->State = Dhcp4Init;
      ForgetLease(Child);
    } else {
      Bind(Child, Owner->Script.Lease);
    }
    // State and lease are settled before the signal, so a notify function that calls GetModeData
    // sees the outcome. At TPL_CALLBACK, a notify function of that same level waits until
    // RestoreTPL lowers the level.
    if (Child->Completion != nullptr) {
      EFI_TPL OldTpl = Owner->Bs->RaiseTPL(TPL_CALLBACK);
      Child->SignalStatus = Owner->Bs->SignalEvent(Child->Completion);
      Owner->Bs->RestoreTPL(OldTpl);
    }
  }

  static VOID EFIAPI OnTimer(IN EFI_EVENT, IN VOID *Context) { AnswerRun(static_cast<CHILD *>(Context)); }

  // A run or a renewal in progress (Selecting, Renewing, Rebinding and the like) blocks both forms
  // of Configure.
  static bool MayConfigure(EFI_DHCP4_STATE State) {
    return State == Dhcp4Stopped || State == Dhcp4Init || State == Dhcp4InitReboot || State == Dhcp4Bound;
  }

  //
  // EFI_DHCP4_PROTOCOL.
  //
  static EFI_STATUS EFIAPI GetModeData(IN EFI_DHCP4_PROTOCOL *This, OUT EFI_DHCP4_MODE_DATA *Mode) {
    if (This == nullptr || Mode == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    CHILD *Child = ChildOf(This);
    Child->Calls.push_back(DHCP4_CALL::GetModeData);
    *Mode = {};
    Mode->State = Child->State;
    // The lists are lent, not copied: they point into the child's Active configuration and go
    // stale at the next successful Configure.
    EFI_DHCP4_CONFIG_DATA &Config = Mode->ConfigData;
    DHCP4_CONFIG_COPY &Active = Child->Active;
    Config.DiscoverTryCount = static_cast<UINT32>(Active.DiscoverTimeouts.size());
    Config.DiscoverTimeout = Active.DiscoverTimeouts.empty() ? nullptr : Active.DiscoverTimeouts.data();
    Config.RequestTryCount = static_cast<UINT32>(Active.RequestTimeouts.size());
    Config.RequestTimeout = Active.RequestTimeouts.empty() ? nullptr : Active.RequestTimeouts.data();
    Config.ClientAddress = Active.ClientAddress;
    Config.Dhcp4Callback = Active.Callback;
    Config.CallbackContext = Active.CallbackContext;
    Config.OptionCount = static_cast<UINT32>(Child->ActiveOptions.size());
    Config.OptionList = Child->ActiveOptions.empty() ? nullptr : Child->ActiveOptions.data();
    std::memcpy(&Mode->ClientMacAddress, &Child->Owner->Mac, sizeof(Mode->ClientMacAddress));
    // A lease under renewal is still the lease.
    if (Child->State == Dhcp4Bound || Child->State == Dhcp4Renewing || Child->State == Dhcp4Rebinding) {
      // In other states these fields keep the zeros and null pointer from the reset above.
      Mode->ClientAddress = EfiIpOf(Child->Lease.ClientAddress);
      Mode->ServerAddress = EfiIpOf(Child->Lease.ServerAddress);
      Mode->RouterAddress = EfiIpOf(Child->Lease.Router);
      Mode->SubnetMask = EfiIpOf(Child->Lease.SubnetMask);
      Mode->LeaseTime = Child->Lease.LeaseTime;
      Mode->ReplyPacket = reinterpret_cast<EFI_DHCP4_PACKET *>(Child->ReplyStorage.data());
    }
    return EFI_SUCCESS;
  }

  // With data, the order is: check the pointers, copy, record in Given, apply the scripted
  // failure, check the state, and only then change the child. A refused call therefore leaves
  // State and Active as they were.
  static EFI_STATUS EFIAPI Configure(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_CONFIG_DATA *Data OPTIONAL) {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    CHILD *Child = ChildOf(This);
    // Recorded before any check on Data or State, so refused calls show up in Calls() too.
    Child->Calls.push_back(Data == nullptr ? DHCP4_CALL::ConfigureNull : DHCP4_CALL::Configure);
    if (Data == nullptr) {
      if (!MayConfigure(Child->State)) {
        return EFI_ACCESS_DENIED;
      }
      StopTimer(Child);
      Child->State = Dhcp4Stopped;
      ForgetLease(Child);
      // Drops the caller's configuration, so GetModeData reports the defaults taken from the
      // script when the child was made.
      SetActive(Child, Child->Defaults);
      return EFI_SUCCESS;
    }
    // A count of zero may come with a null list; the copies below then take an empty range.
    if ((Data->DiscoverTryCount != 0 && Data->DiscoverTimeout == nullptr) ||
        (Data->RequestTryCount != 0 && Data->RequestTimeout == nullptr) ||
        (Data->OptionCount != 0 && Data->OptionList == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    DHCP4_CONFIG_COPY Copy;
    Copy.DiscoverTimeouts.assign(Data->DiscoverTimeout, Data->DiscoverTimeout + Data->DiscoverTryCount);
    Copy.RequestTimeouts.assign(Data->RequestTimeout, Data->RequestTimeout + Data->RequestTryCount);
    Copy.ClientAddress = Data->ClientAddress;
    Copy.Callback = Data->Dhcp4Callback;
    Copy.CallbackContext = Data->CallbackContext;
    for (UINT32 Index = 0; Index < Data->OptionCount; Index++) {
      const EFI_DHCP4_PACKET_OPTION *Option = Data->OptionList[Index];
      // Pad and end are framing, not options a client may ask to send.
      if (Option == nullptr || Option->OpCode == DHCP4_PAD || Option->OpCode == DHCP4_END) {
        return EFI_INVALID_PARAMETER;
      }
      const auto *Bytes = reinterpret_cast<const UINT8 *>(Option);
      // The 2 covers the code and length bytes: an option with Length 4 is copied as 6 bytes.
      Copy.Options.emplace_back(Bytes, Bytes + 2 + Option->Length);
    }
    // Set ahead of the two refusals below, so a test can inspect what was asked for even when
    // Configure fails. Malformed data returns earlier and leaves the previous copy in place.
    Child->Given = Copy;
    if (EFI_ERROR(Child->Owner->Script.ConfigureStatus)) {
      return Child->Owner->Script.ConfigureStatus;
    }
    if (!MayConfigure(Child->State)) {
      return EFI_ACCESS_DENIED;
    }
    SetActive(Child, Copy);
    if (Child->State == Dhcp4Stopped) {
      const EFI_IPv4_ADDRESS Zero = {};
      Child->State = std::memcmp(&Copy.ClientAddress, &Zero, sizeof(Zero)) == 0 ? Dhcp4Init : Dhcp4InitReboot;
    }
    return EFI_SUCCESS;
  }

  // Needs a configured child that is neither running nor bound. A BoundAtOnce child therefore gets
  // EFI_ALREADY_STARTED until it is stopped and configured again.
  static EFI_STATUS EFIAPI Start(IN EFI_DHCP4_PROTOCOL *This, IN EFI_EVENT CompletionEvent OPTIONAL) {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    CHILD *Child = ChildOf(This);
    Child->Calls.push_back(DHCP4_CALL::Start);
    if (Child->State == Dhcp4Stopped) {
      return EFI_NOT_STARTED;
    }
    if (Child->State != Dhcp4Init && Child->State != Dhcp4InitReboot) {
      return EFI_ALREADY_STARTED;
    }
    ScriptedDhcp4 *Owner = Child->Owner;
    // Stored before the scripted failure, so CompletionEventOf reports the event of a refused
    // Start as well.
    Child->Completion = CompletionEvent;
    Child->SignalStatus = EFI_NOT_STARTED;
    if (EFI_ERROR(Owner->Script.StartStatus)) {
      return Owner->Script.StartStatus;
    }
    // Dhcp4Selecting is the mark of an unanswered run, which Answer() and Running() look for. A
    // start from Dhcp4InitReboot uses it too.
    Child->State = Dhcp4Selecting;
    if (CompletionEvent == nullptr) {
      // Without an event the caller waits for the outcome.
      AnswerRun(Child);
      // AnswerRun has already finished, so State holds the result. AnswerAfter plays no part
      // without an event.
      return Child->State == Dhcp4Bound ? EFI_SUCCESS : EFI_NO_RESPONSE;
    }
    // For example, 10,000,000 units answer after one second. With 0 no timer is made and the child
    // stays in Dhcp4Selecting until Answer() or Stop.
    if (Owner->Script.AnswerAfter != 0) {
      EFI_STATUS Status =
          Owner->Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTimer, Child, &Child->Timer);
      if (!EFI_ERROR(Status)) {
        Status = Owner->Bs->SetTimer(Child->Timer, TimerRelative, Owner->Script.AnswerAfter);
      }
      if (EFI_ERROR(Status)) {
        // Covers a timer that was created but could not be set. Leaving Dhcp4Selecting keeps
        // Answer() from completing a run whose Start failed.
        StopTimer(Child);
        Child->State = Dhcp4Init;
        return Status;
      }
    }
    return EFI_SUCCESS;
  }

  // Accepted in every state. A run cut short this way is dropped without signalling its completion
  // event.
  static EFI_STATUS EFIAPI Stop(IN EFI_DHCP4_PROTOCOL *This) {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    CHILD *Child = ChildOf(This);
    Child->Calls.push_back(DHCP4_CALL::Stop);
    StopTimer(Child);
    Child->State = Dhcp4Stopped;
    ForgetLease(Child);
    return EFI_SUCCESS;
  }

  // Meant to be called twice: first with a count of 0 to learn the number of options, then with a
  // list of that size. Packet->Size is tested before the header offset is subtracted from it,
  // since the unsigned subtraction would wrap on a smaller value.
  static EFI_STATUS EFIAPI Parse(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_PACKET *Packet, IN OUT UINT32 *OptionCount,
                                 OUT EFI_DHCP4_PACKET_OPTION *PacketOptionList[] OPTIONAL) {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    ChildOf(This)->Calls.push_back(DHCP4_CALL::Parse);
    // Size is the whole buffer's, Length counts from the header on.
    if (Packet == nullptr || OptionCount == nullptr || Packet->Size < offsetof(EFI_DHCP4_PACKET, Dhcp4) ||
        Packet->Length > Packet->Size - offsetof(EFI_DHCP4_PACKET, Dhcp4) || Packet->Length < DHCP4_FIXED ||
        std::memcmp(&Packet->Dhcp4.Magik, DHCP4_MAGIC, sizeof(DHCP4_MAGIC)) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    UINT8 *Options = Packet->Dhcp4.Option;
    // Cannot wrap, as Length was checked against DHCP4_FIXED. For options 53, 1, 5, 255 Length is
    // 244 and End is 4: the option at 0 is taken, At moves to 3, and the end byte stops the loop.
    // A packet without an end option simply runs out at End.
    const size_t End = Packet->Length - DHCP4_FIXED;
    std::vector<EFI_DHCP4_PACKET_OPTION *> Found;
    size_t At = 0;
    while (At < End && Options[At] != DHCP4_END) {
      if (Options[At] == DHCP4_PAD) {
        At++;
        continue;
      }
      // The length byte and the data must lie inside the packet.
      if (At + 1 >= End || At + 2 + Options[At + 1] > End) {
        return EFI_INVALID_PARAMETER;
      }
      // Points into the caller's packet, so the list is good only as long as that packet is.
      Found.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(&Options[At]));
      At += 2 + Options[At + 1];
    }
    // The needed count is written but no pointers are. A packet without options succeeds even with
    // a null list.
    if (*OptionCount < Found.size() || (PacketOptionList == nullptr && !Found.empty())) {
      *OptionCount = static_cast<UINT32>(Found.size());
      return EFI_BUFFER_TOO_SMALL;
    }
    *OptionCount = static_cast<UINT32>(Found.size());
    for (size_t Index = 0; Index < Found.size(); Index++) {
      PacketOptionList[Index] = Found[Index];
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI RenewRebind(IN EFI_DHCP4_PROTOCOL *This, IN BOOLEAN, IN EFI_EVENT) {
    return Unsupported(This);
  }
  static EFI_STATUS EFIAPI Release(IN EFI_DHCP4_PROTOCOL *This) { return Unsupported(This); }
  static EFI_STATUS EFIAPI Build(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_PACKET *, IN UINT32, IN UINT8 *, IN UINT32,
                                 IN EFI_DHCP4_PACKET_OPTION *[], OUT EFI_DHCP4_PACKET **) {
    return Unsupported(This);
  }
  static EFI_STATUS EFIAPI TransmitReceive(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *) {
    return Unsupported(This);
  }
  // Shared by the calls that are not scripted; they all appear in Calls() as the same value.
  static EFI_STATUS Unsupported(EFI_DHCP4_PROTOCOL *This) {
    if (This != nullptr) {
      ChildOf(This)->Calls.push_back(DHCP4_CALL::Unsupported);
    }
    return EFI_UNSUPPORTED;
  }

  //
  // The service binding.
  //
  static EFI_STATUS EFIAPI CreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle) {
    if (This == nullptr || ChildHandle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    ScriptedDhcp4 *Owner = ServiceOf(This);
    // Owned locally until the install succeeds, so a failed install frees the child and leaves no
    // record.
    auto Child = std::make_unique<CHILD>();
    // Positional: the order must match the members of EFI_DHCP4_PROTOCOL.
    Child->Face.Protocol = {GetModeData, Configure, Start, RenewRebind, Release, Stop, Build, TransmitReceive, Parse};
    Child->Face.Child = Child.get();
    Child->Owner = Owner;
    Child->Defaults.DiscoverTimeouts = Owner->Script.DiscoverTimeouts;
    Child->Defaults.RequestTimeouts = Owner->Script.RequestTimeouts;
    SetActive(Child.get(), Child->Defaults);
    // Such a child has a lease without any Configure or Start.
    if (Owner->Script.Answer == DHCP4_ANSWER::BoundAtOnce) {
      Bind(Child.get(), Owner->Script.Lease);
    }
    // A null handle asks for a new one; an existing handle gets the protocol added. Working on a
    // copy leaves the caller's value alone if the install fails.
    EFI_HANDLE Handle = *ChildHandle;
    EFI_STATUS Status = Owner->Bs->InstallProtocolInterface(&Handle, &gEfiDhcp4ProtocolGuid, EFI_NATIVE_INTERFACE,
                                                            &Child->Face.Protocol);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Child->Handle = Handle;
    Child->Live = true;
    *ChildHandle = Handle;
    Owner->Records.push_back(std::move(Child));
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI DestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle) {
    if (This == nullptr || ChildHandle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    ScriptedDhcp4 *Owner = ServiceOf(This);
    CHILD *Child = nullptr;
    for (const std::unique_ptr<CHILD> &Record : Owner->Records) {
      // Dead records keep their old handle value, which must not match here.
      if (Record->Live && Record->Handle == ChildHandle) {
        Child = Record.get();
      }
    }
    if (Child == nullptr) {
      // Another service's child, or not a DHCP4 child at all.
      VOID *Other = nullptr;
      // EFI_UNSUPPORTED if the handle carries no DHCP4 protocol, EFI_INVALID_PARAMETER if it
      // carries one that is not a live child of this service.
      return EFI_ERROR(Owner->Bs->HandleProtocol(ChildHandle, &gEfiDhcp4ProtocolGuid, &Other)) ? EFI_UNSUPPORTED
                                                                                               : EFI_INVALID_PARAMETER;
    }
    // The uninstall below disconnects the child's user, whose Stop may destroy the child again.
    if (Child->Destroying) {
      return EFI_SUCCESS;
    }
    Child->Destroying = true;
    // Comes before any cleanup: if a user refuses to let go, the child stays live with its state,
    // lease and timer intact.
    EFI_STATUS Status =
        Owner->Bs->UninstallProtocolInterface(ChildHandle, &gEfiDhcp4ProtocolGuid, &Child->Face.Protocol);
    Child->Destroying = false;
    if (EFI_ERROR(Status)) {
      return Status;
    }
    StopTimer(Child);
    // The record itself stays in Records, which keeps the indexes of later children stable.
    Child->Live = false;
    Child->State = Dhcp4Stopped;
    ForgetLease(Child);
    return EFI_SUCCESS;
  }
};

// Installs nothing; that is left to InstallBinding. Without a usable Simple Network protocol on
// the controller, Mac stays all zeros.
ScriptedDhcp4::ScriptedDhcp4(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE OnController)
    : Bs(BootServices),
      Controller(OnController), ServiceBinding{{ScriptedDhcp4Calls::CreateChild, ScriptedDhcp4Calls::DestroyChild},
                                               this} {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (!EFI_ERROR(Bs->HandleProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp))) &&
      Snp->Mode != nullptr) {
    Mac = Snp->Mode->CurrentAddress;
  }
}

ScriptedDhcp4::~ScriptedDhcp4() {
  // Everything below goes through boot services, so it is skipped once the hosted board is not
  // running.
  if (!HostedIsRunning()) {
    return;
  }
  WithdrawChildren();
  // A child whose uninstall failed may still have a timer with the record as its context. It must
  // be closed before Records frees that record.
  for (const std::unique_ptr<CHILD> &Child : Records) {
    ScriptedDhcp4Calls::StopTimer(Child.get());
  }
  if (Installed) {
    UninstallBinding();
  }
}

VOID TakePlatformDhcp4Off(EFI_BOOT_SERVICES *Bs) {
  // Without a binding handle there is no agent to disconnect. A null agent would make
  // DisconnectController remove every driver from the handle.
  if (gDhcp4DriverBinding.DriverBindingHandle == nullptr) {
    return;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    // Tried on all handles without asking which ones the driver manages; the status is ignored so
    // one failure does not end the sweep.
    Bs->DisconnectController(Handles[Index], gDhcp4DriverBinding.DriverBindingHandle, nullptr);
  }
  Bs->FreePool(Handles);
}

EFI_STATUS ScriptedDhcp4::InstallBinding() {
  TakePlatformDhcp4Off(Bs);
  EFI_STATUS Status = Bs->InstallProtocolInterface(&Controller, &gEfiDhcp4ServiceBindingProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, &ServiceBinding.Protocol);
  // A second install that fails must not clear the flag, because the first binding is still on the
  // controller and the destructor has to remove it.
  Installed = !EFI_ERROR(Status) || Installed;
  return Status;
}

EFI_STATUS ScriptedDhcp4::UninstallBinding() {
  EFI_STATUS Status =
      Bs->UninstallProtocolInterface(Controller, &gEfiDhcp4ServiceBindingProtocolGuid, &ServiceBinding.Protocol);
  // After a refusal the flag stays set, so the destructor tries once more.
  if (!EFI_ERROR(Status)) {
    Installed = false;
  }
  return Status;
}

size_t ScriptedDhcp4::Answer() {
  size_t Answered = 0;
  // Walks by index and rereads the size, because a signalled event may run code that creates
  // children and grows Records, which would invalidate iterators.
  for (size_t Index = 0; Index < Records.size(); Index++) {
    CHILD *Child = Records[Index].get();
    if (Child->Live && Child->State == Dhcp4Selecting) {
      ScriptedDhcp4Calls::AnswerRun(Child);
      Answered++;
    }
  }
  return Answered;
}

// Changes only State; lease and timer are untouched. Moving a bound child to Dhcp4Renewing keeps
// its lease visible in GetModeData but makes Configure answer EFI_ACCESS_DENIED. An index out of
// range throws.
void ScriptedDhcp4::SetState(size_t Index, EFI_DHCP4_STATE State) { Records.at(Index)->State = State; }

// Continues past a failure so the remaining children still get their turn. Indexing copes with a
// disconnected user that makes or destroys children meanwhile.
EFI_STATUS ScriptedDhcp4::WithdrawChildren() {
  EFI_STATUS First = EFI_SUCCESS;
  for (size_t Index = 0; Index < Records.size(); Index++) {
    if (Records[Index]->Live) {
      EFI_STATUS Status = ScriptedDhcp4Calls::DestroyChild(&ServiceBinding.Protocol, Records[Index]->Handle);
      if (EFI_ERROR(Status) && !EFI_ERROR(First)) {
        First = Status;
      }
    }
  }
  return First;
}

size_t ScriptedDhcp4::Live() const {
  size_t Count = 0;
  for (const std::unique_ptr<CHILD> &Child : Records) {
    Count += Child->Live ? 1 : 0;
  }
  return Count;
}

size_t ScriptedDhcp4::Running() const {
  size_t Count = 0;
  for (const std::unique_ptr<CHILD> &Child : Records) {
    // Live is tested as well, since SetState can put a dead record into any state.
    Count += Child->Live && Child->State == Dhcp4Selecting ? 1 : 0;
  }
  return Count;
}

// This and the accessors below also serve destroyed children; an index never created throws
// std::out_of_range.
const std::vector<DHCP4_CALL> &ScriptedDhcp4::Calls(size_t Index) const { return Records.at(Index)->Calls; }
const DHCP4_CONFIG_COPY &ScriptedDhcp4::ConfigGiven(size_t Index) const { return Records.at(Index)->Given; }
EFI_HANDLE ScriptedDhcp4::HandleOf(size_t Index) const { return Records.at(Index)->Handle; }
EFI_EVENT ScriptedDhcp4::CompletionEventOf(size_t Index) const { return Records.at(Index)->Completion; }
EFI_STATUS ScriptedDhcp4::SignalStatusOf(size_t Index) const { return Records.at(Index)->SignalStatus; }

} // namespace NetTest
