// The configuration protocol of the Petrel image on the hosted core: every check and status of its four members,
// who is told of a set, the record in the variable store (its bytes, when it is written and when not, what a
// damaged or foreign record does at the next start), the static address and gateways on the wire, interface
// numbers, a restart of the platform through the variable file, and a service that lost its default interface.
#include "PetrelFixture.h"

#include "Ip4If.h"
#include "Ip4Route.h"

#include <HostedBoard.h>
#include <HostedNic.h>
#include <Uefi/Protocol/ManagedNetwork.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <unistd.h>

using namespace NetTest;
using namespace PetrelTest;

namespace {

// Store writes hand-made records with exactly these attributes, and two tests compare the
// attributes of the service's own record with them. Runtime access is left out, so a record that
// gained it would fail those comparisons.
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// The variable of the controller with NIC_MAC.
constexpr const char16_t *NIC_VARIABLE = u"020000000001";
// The item types run from 0 to 4 in the order interface info, policy, manual address, gateway, DNS
// servers. Watch and the expected counts of the watcher test are indexed in that order, and 5 is
// the first type the argument test uses as an unknown one.
constexpr UINTN ITEMS = 5;

// Shifts rather than a copy of the integer fix the order as little-endian whatever the host:
// PolicyBytes(1) gives 01 00 00 00. The addresses built below go the other way round.
BYTES PolicyBytes(UINT32 Policy) {
  return {UINT8(Policy), UINT8(Policy >> 8), UINT8(Policy >> 16), UINT8(Policy >> 24)};
}
BYTES Addresses(std::initializer_list<IPV4> List) {
  BYTES Out;
  for (IPV4 Address : List) {
    Out.insert(Out.end(), {UINT8(Address >> 24), UINT8(Address >> 16), UINT8(Address >> 8), UINT8(Address)});
  }
  return Out;
}
// Turns the four bytes of a protocol structure back into the integer form that Ip() builds, so
// tests can compare it with NIC_IP or mask it with SUBNET_MASK.
IPV4 HostOrder(const EFI_IPv4_ADDRESS &Address) {
  return Ip(Address.Addr[0], Address.Addr[1], Address.Addr[2], Address.Addr[3]);
}

// The rule the record is checked by, written out here on its own: 16-bit little-endian words, a last odd byte as
// a low-order byte, carries folded back.
UINT16 RecordSum(const BYTES &Record) {
  // The accumulator is wider than the words so that carries gather above bit 15 until the end. Run
  // over a record including its checksum field, the result must be 0xFFFF; the two bytes FF FF
  // alone already meet that, which one of the foreign records makes use of.
  UINT32 Sum = 0;
  for (size_t Index = 0; Index + 1 < Record.size(); Index += 2) {
    Sum += Record[Index] | (Record[Index + 1] << 8);
  }
  if (Record.size() % 2 != 0) {
    Sum += Record.back();
  }
  // One fold can produce a new carry, hence a loop: 0x1FFFF folds to 0x10000 and only the second
  // round gives 1.
  while (Sum > 0xFFFF) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return static_cast<UINT16>(Sum);
}
// The field is zeroed first so that an old checksum does not enter the sum, then it takes the
// complement of the sum of the rest. For 00 00 01 00 the sum is 1, the complement 0xFFFE, and the
// record becomes FE FF 01 00, which adds up to 0xFFFF. Record needs at least two bytes.
void SealRecord(BYTES &Record) {
  Record[0] = Record[1] = 0;
  const UINT16 Checksum = static_cast<UINT16>(~RecordSum(Record));
  Record[0] = UINT8(Checksum);
  Record[1] = UINT8(Checksum >> 8);
}
// Bytes with the checksum made to fit, whatever they hold.
BYTES Sealed(BYTES Record) {
  SealRecord(Record);
  return Record;
}
// Writes into bytes that already exist and checks no bounds, so the record must have its final
// size before this or Put32 is called.
void Put16(BYTES &Record, size_t At, UINT16 Value) {
  Record[At] = UINT8(Value);
  Record[At + 1] = UINT8(Value >> 8);
}
void Put32(BYTES &Record, size_t At, UINT32 Value) {
  for (size_t Index = 0; Index < 4; Index++) {
    Record[At + Index] = UINT8(Value >> (8 * Index));
  }
}

// One entry of a hand-made record: its data is placed as a save places it, then Offset and DataSize may be
// overridden to make a record no save would write.
struct ENTRY_SPEC {
  // A plain number rather than the protocol's enum, so that a record can also carry a type the
  // protocol does not know, such as 7.
  UINT32 Type;
  BYTES Data;
  // Overriding Offset or DataSize changes only the number written into the entry. The data itself
  // stays where the layout puts it, and the size of the record does not change.
  std::optional<UINT16> Offset = std::nullopt;
  std::optional<UINT32> DataSize = std::nullopt;
};
BYTES RecordOf(const std::vector<ENTRY_SPEC> &Entries) {
  // A record is a 4-byte header (checksum, then entry count), 12 bytes for each entry, and the
  // data of the entries behind that table. The size has to be known up front because the data is
  // filled in from the end.
  size_t Size = 4;
  for (const ENTRY_SPEC &Entry : Entries) {
    Size += 12 + Entry.Data.size();
  }
  BYTES Record(Size, 0);
  Put16(Record, 2, static_cast<UINT16>(Entries.size()));
  // DataEnd walks down from the end of the record, so the first entry's data lies last. With a
  // policy of 4 bytes and a manual address of 8, the record has 4 + 24 + 12 = 40 bytes, the policy
  // sits at 36 and the address at 28, right behind the table.
  size_t DataEnd = Size;
  for (size_t Index = 0; Index < Entries.size(); Index++) {
    const ENTRY_SPEC &Entry = Entries[Index];
    DataEnd -= Entry.Data.size();
    std::copy(Entry.Data.begin(), Entry.Data.end(), Record.begin() + DataEnd);
    const size_t At = 4 + 12 * Index;
    // Within an entry the offset is at 0, the size at 4 and the type at 8. Bytes 2 and 3 keep the
    // zero the buffer was filled with; they are the Reserved half that LikeRecord leaves out of
    // its comparison.
    Put16(Record, At, Entry.Offset.value_or(static_cast<UINT16>(DataEnd)));
    Put32(Record, At + 4, Entry.DataSize.value_or(static_cast<UINT32>(Entry.Data.size())));
    Put32(Record, At + 8, Entry.Type);
  }
  // Sealing has to come last, since the checksum covers the count, the table and the data.
  SealRecord(Record);
  return Record;
}

// Record against the expected one in every byte but the checksum and the entries' Reserved halves (whatever the
// writer's buffer held), with the checksum checked by the rule instead.
::testing::AssertionResult LikeRecord(const std::optional<BYTES> &Record, const BYTES &Expected) {
  if (!Record.has_value()) {
    return ::testing::AssertionFailure() << "no record";
  }
  // Equal sizes are settled first because the loop below indexes both records with the same Index.
  // Expected needs at least the 4-byte header, as its own count tells where the table ends.
  if (Record->size() != Expected.size()) {
    return ::testing::AssertionFailure() << Record->size() << " bytes, not " << Expected.size();
  }
  const size_t EntriesEnd = 4 + 12 * (Expected[2] | (Expected[3] << 8));
  for (size_t Index = 2; Index < Expected.size(); Index++) {
    // Inside the table an entry's bytes 2 and 3 are skipped: with one entry the table ends at 16
    // and the skipped bytes are 6 and 7, with two also 18 and 19. The test for Index >= 4 comes
    // first so that Index - 4 does not wrap.
    const bool Reserved = Index >= 4 && Index < EntriesEnd && (Index - 4) % 12 >= 2 && (Index - 4) % 12 < 4;
    if (!Reserved && (*Record)[Index] != Expected[Index]) {
      return ::testing::AssertionFailure() << "byte " << Index << " is " << int((*Record)[Index]) << ", not "
                                           << int(Expected[Index]);
    }
  }
  // Unknown Reserved bytes enter the checksum, so its value cannot be foretold, only checked for
  // consistency. This is also why an expected record may carry zeros in its own checksum field.
  if (RecordSum(*Record) != 0xFFFF) {
    return ::testing::AssertionFailure() << "the checksum does not hold";
  }
  return ::testing::AssertionSuccess();
}

// Counts the signals of one event.
struct WATCHER {
  // The address of this object is the context of its event, so it must stay in place for as long
  // as the event can be signalled.
  EFI_EVENT Event = nullptr;
  UINTN Count = 0;
};
VOID EFIAPI CountSignal(IN EFI_EVENT, IN VOID *Context) { static_cast<WATCHER *>(Context)->Count++; }

// Fails the Nth pool allocation of one size, through the boot services table every image calls.
class SIZED_POOL_FAILURE {
public:
  // The hook is a plain function without a context argument, so its state is static and one
  // instance at a time is the rule: a second would save Hook as the original and the hook would
  // then call itself without end. Occurrence counts from 1, and Saved is set before the table
  // points at the hook.
  SIZED_POOL_FAILURE(EFI_BOOT_SERVICES *Bs, UINTN Size, UINTN Occurrence) : Table(Bs) {
    FailSize = Size;
    Remaining = Occurrence;
    Saved = Bs->AllocatePool;
    Bs->AllocatePool = Hook;
  }
  ~SIZED_POOL_FAILURE() { Table->AllocatePool = Saved; }
  SIZED_POOL_FAILURE(const SIZED_POOL_FAILURE &) = delete;
  SIZED_POOL_FAILURE &operator=(const SIZED_POOL_FAILURE &) = delete;
  // The count is static and outlives the object. Tests assert on this because a size that nobody
  // allocated would leave the case passing or failing for the wrong reason.
  static bool Fired() { return Remaining == 0; }

private:
  static EFI_STATUS EFIAPI Hook(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    // Only allocations of the chosen size are counted. With an Occurrence of 2 the first brings
    // Remaining to 1 and passes, the second brings it to 0 and fails, and from then on the test
    // for Remaining > 0 lets everything through.
    if (Size == FailSize && Remaining > 0 && --Remaining == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    return Saved(Type, Size, Buffer);
  }
  EFI_BOOT_SERVICES *Table;
  static inline UINTN FailSize;
  static inline UINTN Remaining;
  static inline EFI_ALLOCATE_POOL Saved;
};

class Ip4Config2Test : public PetrelFixture {
protected:
  void TearDown() override {
    for (WATCHER &Watcher : Watchers) {
      // Events belong to the hosted core, so they are closed only while it runs, and before the
      // base class does its own part of the teardown.
      if (Watcher.Event != nullptr && HostedIsRunning()) {
        Bs->CloseEvent(Watcher.Event);
      }
    }
    PetrelFixture::TearDown();
  }

  // Here the controller exists before the image is loaded, so an explicit Connect starts the
  // service. With the image loaded first, AddNic by itself is enough, as the interface numbering
  // test relies on.
  void StartService() {
    Nic = AddNic();
    LoadPetrel();
    ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
    ASSERT_NE(Config(), nullptr);
  }
  // Looks the protocol up anew on every call, so tests get the current instance after a reconnect.
  // A null result is used as proof that a start left nothing installed.
  EFI_IP4_CONFIG2_PROTOCOL *Config(EFI_HANDLE Controller = nullptr) {
    return Protocol<EFI_IP4_CONFIG2_PROTOCOL>(Controller != nullptr ? Controller : Nic, &gEfiIp4Config2ProtocolGuid);
  }
  // Data is taken by value because SetData wants a pointer to non-const bytes. An empty vector may
  // hand over a null pointer, which is a different error; the case of 0 bytes therefore calls
  // SetData directly with a real buffer.
  EFI_STATUS Set(EFI_IP4_CONFIG2_DATA_TYPE Type, BYTES Data) {
    return Config()->SetData(Config(), Type, Data.size(), Data.data());
  }
  // Asks twice: a size of 0 with no buffer must yield EFI_BUFFER_TOO_SMALL and the size needed,
  // then the second call fetches the bytes. A different first status, such as EFI_NOT_FOUND or
  // EFI_NOT_READY, is returned as it is and Data stays untouched.
  EFI_STATUS Get(EFI_IP4_CONFIG2_DATA_TYPE Type, BYTES *Data, EFI_HANDLE Controller = nullptr) {
    EFI_IP4_CONFIG2_PROTOCOL *Protocol = Config(Controller);
    UINTN Size = 0;
    EFI_STATUS Status = Protocol->GetData(Protocol, Type, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    Data->assign(Size, 0);
    return Protocol->GetData(Protocol, Type, &Size, Data->data());
  }
  // The item's bytes, or nothing when GetData refuses.
  std::optional<BYTES> Item(EFI_IP4_CONFIG2_DATA_TYPE Type) {
    // The reason of a refusal is lost here; where it matters whether the status was EFI_NOT_FOUND
    // or EFI_NOT_READY, the tests call Get themselves.
    BYTES Data;
    return EFI_ERROR(Get(Type, &Data)) ? std::nullopt : std::optional<BYTES>(Data);
  }
  EFI_IP4_CONFIG2_INTERFACE_INFO Info(std::vector<EFI_IP4_ROUTE_TABLE> *Routes = nullptr,
                                      EFI_HANDLE Controller = nullptr) {
    BYTES Data;
    EFI_IP4_CONFIG2_INTERFACE_INFO Info = {};
    EXPECT_EQ(Get(Ip4Config2DataTypeInterfaceInfo, &Data, Controller), EFI_SUCCESS);
    // The item is the fixed structure followed directly by RouteTableSize routes, and the routes
    // are read from those bytes, not through a pointer in the structure. With one route that is
    // 128 + 12 bytes. On a size that does not add up, Routes keeps what it had and the expectation
    // above reports it.
    if (Data.size() >= sizeof(Info)) {
      std::memcpy(&Info, Data.data(), sizeof(Info));
      EXPECT_EQ(Data.size(), sizeof(Info) + Info.RouteTableSize * sizeof(EFI_IP4_ROUTE_TABLE));
      if (Routes != nullptr && Data.size() == sizeof(Info) + Info.RouteTableSize * sizeof(EFI_IP4_ROUTE_TABLE)) {
        Routes->resize(Info.RouteTableSize);
        std::memcpy(Routes->data(), Data.data() + sizeof(Info), Routes->size() * sizeof(EFI_IP4_ROUTE_TABLE));
      }
    }
    return Info;
  }
  std::u16string NameOf(EFI_HANDLE Controller) { return std::u16string(Info(nullptr, Controller).Name); }

  std::optional<BYTES> Stored(UINT32 *Attributes = nullptr) {
    UINTN Size = 0;
    CHAR16 *Name = const_cast<CHAR16 *>(NIC_VARIABLE);
    // A size of 0 makes an existing record answer EFI_BUFFER_TOO_SMALL, and whatever else comes
    // back counts as no record. The variable's name is fixed, so this sees only the controller
    // with NIC_MAC; without a record Attributes is not written.
    if (Rt->GetVariable(Name, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      return std::nullopt;
    }
    BYTES Data(Size);
    EXPECT_EQ(Rt->GetVariable(Name, &gEfiIp4Config2ProtocolGuid, Attributes, &Size, Data.data()), EFI_SUCCESS);
    return Data;
  }
  void Store(const BYTES &Record) {
    // Writes behind the back of a running service, which reads the record when it starts; tests
    // therefore follow this with a connect or reconnect. Record must not be empty, because
    // SetVariable with a size of 0 deletes the variable.
    ASSERT_EQ(Rt->SetVariable(const_cast<CHAR16 *>(NIC_VARIABLE), &gEfiIp4Config2ProtocolGuid, NV_BS, Record.size(),
                              const_cast<UINT8 *>(Record.data())),
              EFI_SUCCESS);
  }
  // The record a first start writes: the DHCP policy alone.
  static BYTES DefaultRecord() { return RecordOf({{Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyDhcp)}}); }

  // Takes the service off Controller as the firmware does: Petrel manages the MNP child it opened there.
  void Disconnect(EFI_HANDLE Controller) {
    EFI_HANDLE MnpChild = nullptr;
    // The child is found from its openings: the handle whose MNP protocol was opened by the Petrel
    // image, for this Controller, as a driver. With several controllers running, the controller
    // comparison is what keeps the others out of it.
    for (EFI_HANDLE Handle : HandlesWith(&gEfiManagedNetworkProtocolGuid)) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Opens = nullptr;
      UINTN Count = 0;
      ASSERT_EQ(Bs->OpenProtocolInformation(Handle, &gEfiManagedNetworkProtocolGuid, &Opens, &Count), EFI_SUCCESS);
      for (UINTN Index = 0; Index < Count; Index++) {
        if (Opens[Index].AgentHandle == PetrelImage && Opens[Index].ControllerHandle == Controller &&
            (Opens[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
          MnpChild = Handle;
        }
      }
      // OpenProtocolInformation allocates the list from pool and leaves it to the caller to free.
      Bs->FreePool(Opens);
    }
    ASSERT_NE(MnpChild, nullptr);
    // The handle disconnected is the MNP child, not Controller, because that child is what the
    // driver is bound to. The check after it makes sure the service binding has gone from
    // Controller.
    ASSERT_EQ(Bs->DisconnectController(MnpChild, PetrelImage, nullptr), EFI_SUCCESS);
    ASSERT_EQ(Ip4Binding(Controller), nullptr);
  }
  // A stop and a start of the service with the core still running, which makes it read its record
  // again. What a test stored beforehand must survive the stop, so these tests also depend on a
  // stopping service not writing its record.
  void Reconnect() {
    ASSERT_NO_FATAL_FAILURE(Disconnect(Nic));
    ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  }

  // A watcher on every item, Watchers[Type].
  void Watch() {
    // The watchers are appended in the order of the types, so Watchers[Type] is right only if no
    // watcher was made before this call.
    for (UINTN Type = 0; Type < ITEMS; Type++) {
      ASSERT_EQ(Config()->RegisterDataNotify(Config(), static_cast<EFI_IP4_CONFIG2_DATA_TYPE>(Type),
                                             NewWatcher().Event),
                EFI_SUCCESS);
    }
  }
  // Reading also resets the counts, so each result covers the time since the last call. A bare
  // call whose result is dropped just clears them.
  std::vector<UINTN> Signalled() {
    std::vector<UINTN> Counts;
    for (WATCHER &Watcher : Watchers) {
      Counts.push_back(Watcher.Count);
      Watcher.Count = 0;
    }
    return Counts;
  }

  bool ArpAnswered(IPV4 Target) {
    // Older replies are dropped first, otherwise an answer from before an address change would
    // still count. False means that no reply with both this address and NIC_MAC came within five
    // ticks.
    Peer->Clear();
    Peer->SendArpRequest(Target);
    Run(5 * MNP_TICK);
    for (const ARP_VIEW &Reply : Peer->ArpHeard(ARP_REPLY)) {
      if (Reply.SenderIp == Target && Reply.SenderMac == NIC_MAC) {
        return true;
      }
    }
    return false;
  }
  bool PingAnswered(IPV4 Target) {
    Peer->Clear();
    const BYTES Data(24, 0x5A);
    IPV4_HEADER_SPEC Header;
    Header.Source = PEER_IP;
    Header.Destination = Target;
    Header.Protocol = IP_PROTOCOL_ICMP;
    // The echo request goes straight to NIC_MAC, so no ARP exchange has to come before it. A reply
    // counts only with source and destination swapped and with the same identifier, sequence
    // number and data.
    Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, Ipv4Packet(Header, IcmpEcho(true, 7, 3, Data)));
    Run(5 * MNP_TICK);
    for (const IPV4_VIEW &Reply : HeardIpv4(IP_PROTOCOL_ICMP)) {
      if (Reply.Header.Source == Target && Reply.Header.Destination == PEER_IP &&
          Reply.Payload == IcmpEcho(false, 7, 3, Data)) {
        return true;
      }
    }
    return false;
  }

  static EFI_IP4_CONFIG_DATA DefaultAddressConfig() {
    // With UseDefaultAddress set, the station address and mask stay zero here and come from the
    // service's default interface, which ties the outcome of Configure to that interface's state.
    EFI_IP4_CONFIG_DATA ChildConfig = {};
    ChildConfig.DefaultProtocol = IP_PROTOCOL_UDP;
    ChildConfig.UseDefaultAddress = TRUE;
    ChildConfig.TimeToLive = 64;
    return ChildConfig;
  }
  // A new child configured for the default address; the status of its Configure.
  EFI_STATUS ConfigureDefaultChild(EFI_HANDLE *Child, EFI_IP4_PROTOCOL **Ip4) {
    // The child exists even when Configure fails, and it stays with the caller, who may configure
    // it again later or destroy it. The last test does both with one child.
    EFI_SERVICE_BINDING_PROTOCOL *Sb = Ip4Binding(Nic);
    *Child = nullptr;
    EXPECT_EQ(Sb->CreateChild(Sb, Child), EFI_SUCCESS);
    *Ip4 = Protocol<EFI_IP4_PROTOCOL>(*Child, &gEfiIp4ProtocolGuid);
    EFI_IP4_CONFIG_DATA ChildConfig = DefaultAddressConfig();
    return (*Ip4)->Configure(*Ip4, &ChildConfig);
  }

  WATCHER &NewWatcher() {
    // The element is put in its place before CreateEvent, because both its address and the address
    // of its Event member are passed to that call.
    WATCHER &Watcher = Watchers.emplace_back();
    EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Watcher, &Watcher.Event), EFI_SUCCESS);
    return Watcher;
  }

  // A deque keeps its elements where they are when one is added at the end. A vector would move
  // them and leave earlier events with a stale context and callers with stale references.
  std::deque<WATCHER> Watchers;
};

// The cases run in order against one service and build on each other: the first table works under
// DHCP and ends with the switch to static, without which the second table would get
// EFI_WRITE_PROTECTED. A case moved elsewhere can need another status.
TEST_F(Ip4Config2Test, EveryMemberChecksItsArgumentsAndTheItemsRules) {
  StartService();
  EFI_IP4_CONFIG2_PROTOCOL *C = Config();
  WATCHER &Watcher = NewWatcher();
  EFI_EVENT Event = Watcher.Event;
  UINT8 Buffer[16] = {};
  // The cast lets the table pass 5, which the enum has no item for. The answer depends on the
  // member: EFI_UNSUPPORTED from SetData and RegisterDataNotify, EFI_NOT_FOUND from GetData and
  // UnregisterDataNotify.
  const auto Type = [](UINT32 Value) { return static_cast<EFI_IP4_CONFIG2_DATA_TYPE>(Value); };
  const auto SetBytes = [&](UINT32 DataType, const BYTES &Data) {
    return C->SetData(C, Type(DataType), Data.size(), const_cast<UINT8 *>(Data.data()));
  };
  struct CASE {
    const char *What;
    std::function<EFI_STATUS()> Call;
    EFI_STATUS Expected;
  };
  const IPV4 Station = Ip(192, 168, 7, 2);
  const BYTES Manual = Addresses({Station, SUBNET_MASK});
  // For the manual address and the gateway the size is judged before the policy: 7 bytes give
  // EFI_BAD_BUFFER_SIZE, a well-formed 8 give EFI_WRITE_PROTECTED. The registration cases are one
  // sequence, in which an event is refused a second time for the same item but accepted for
  // another, and leaving one item keeps it on the other.
  const CASE UnderDhcp[] = {
      {"SetData without This", [&] { return C->SetData(nullptr, Ip4Config2DataTypePolicy, 4, Buffer); },
       EFI_INVALID_PARAMETER},
      {"SetData without Data", [&] { return C->SetData(C, Ip4Config2DataTypePolicy, 4, nullptr); },
       EFI_INVALID_PARAMETER},
      {"SetData of type 5", [&] { return SetBytes(5, PolicyBytes(0)); }, EFI_UNSUPPORTED},
      {"SetData of the interface info", [&] { return SetBytes(0, BYTES(128)); }, EFI_WRITE_PROTECTED},
      {"policy of 3 bytes", [&] { return SetBytes(1, BYTES(3)); }, EFI_BAD_BUFFER_SIZE},
      {"policy 2", [&] { return SetBytes(1, PolicyBytes(2)); }, EFI_INVALID_PARAMETER},
      {"the current policy again", [&] { return SetBytes(1, PolicyBytes(Ip4Config2PolicyDhcp)); }, EFI_SUCCESS},
      {"manual address under DHCP", [&] { return SetBytes(2, Manual); }, EFI_WRITE_PROTECTED},
      {"manual address of 7 bytes", [&] { return SetBytes(2, BYTES(7)); }, EFI_BAD_BUFFER_SIZE},
      {"manual address of 0 bytes", [&] { return C->SetData(C, Ip4Config2DataTypeManualAddress, 0, Buffer); },
       EFI_BAD_BUFFER_SIZE},
      {"gateway under DHCP", [&] { return SetBytes(3, Addresses({PEER_IP})); }, EFI_WRITE_PROTECTED},
      {"gateway of 6 bytes", [&] { return SetBytes(3, BYTES(6)); }, EFI_BAD_BUFFER_SIZE},
      // The DNS handler asks for the static policy before it looks at the size.
      {"DNS servers of 6 bytes under DHCP", [&] { return SetBytes(4, BYTES(6)); }, EFI_WRITE_PROTECTED},
      {"GetData without This", [&] { UINTN S = 4; return C->GetData(nullptr, Ip4Config2DataTypePolicy, &S, Buffer); },
       EFI_INVALID_PARAMETER},
      {"GetData without a size", [&] { return C->GetData(C, Ip4Config2DataTypePolicy, nullptr, Buffer); },
       EFI_INVALID_PARAMETER},
      {"GetData with a size and no buffer",
       [&] { UINTN S = 4; return C->GetData(C, Ip4Config2DataTypePolicy, &S, nullptr); }, EFI_INVALID_PARAMETER},
      {"GetData of type 5", [&] { UINTN S = 16; return C->GetData(C, Type(5), &S, Buffer); }, EFI_NOT_FOUND},
      {"manual address before a set",
       [&] { UINTN S = 16; return C->GetData(C, Ip4Config2DataTypeManualAddress, &S, Buffer); }, EFI_NOT_FOUND},
      {"gateway before a set", [&] { UINTN S = 16; return C->GetData(C, Ip4Config2DataTypeGateway, &S, Buffer); },
       EFI_NOT_FOUND},
      {"DNS servers before a set",
       [&] { UINTN S = 16; return C->GetData(C, Ip4Config2DataTypeDnsServer, &S, Buffer); }, EFI_NOT_FOUND},
      {"register without This", [&] { return C->RegisterDataNotify(nullptr, Ip4Config2DataTypePolicy, Event); },
       EFI_INVALID_PARAMETER},
      {"register without an event", [&] { return C->RegisterDataNotify(C, Ip4Config2DataTypePolicy, nullptr); },
       EFI_INVALID_PARAMETER},
      {"register for type 5", [&] { return C->RegisterDataNotify(C, Type(5), Event); }, EFI_UNSUPPORTED},
      {"register", [&] { return C->RegisterDataNotify(C, Ip4Config2DataTypeGateway, Event); }, EFI_SUCCESS},
      {"register the same event again", [&] { return C->RegisterDataNotify(C, Ip4Config2DataTypeGateway, Event); },
       EFI_ACCESS_DENIED},
      {"the same event for another item", [&] { return C->RegisterDataNotify(C, Ip4Config2DataTypeDnsServer, Event); },
       EFI_SUCCESS},
      {"unregister without an event", [&] { return C->UnregisterDataNotify(C, Ip4Config2DataTypeGateway, nullptr); },
       EFI_INVALID_PARAMETER},
      {"unregister for type 5", [&] { return C->UnregisterDataNotify(C, Type(5), Event); }, EFI_NOT_FOUND},
      {"unregister what was never registered",
       [&] { return C->UnregisterDataNotify(C, Ip4Config2DataTypePolicy, Event); }, EFI_NOT_FOUND},
      {"unregister", [&] { return C->UnregisterDataNotify(C, Ip4Config2DataTypeGateway, Event); }, EFI_SUCCESS},
      {"unregister again", [&] { return C->UnregisterDataNotify(C, Ip4Config2DataTypeGateway, Event); },
       EFI_NOT_FOUND},
      {"to the static policy", [&] { return SetBytes(1, PolicyBytes(Ip4Config2PolicyStatic)); }, EFI_SUCCESS},
  };
  for (const CASE &Case : UnderDhcp) {
    EXPECT_EQ(Case.Call(), Case.Expected) << Case.What;
  }

  const CASE UnderStatic[] = {
      {"gateway 192.168.1.255, a broadcast", [&] { return SetBytes(3, Addresses({Ip(192, 168, 1, 255)})); },
       EFI_INVALID_PARAMETER},
      {"gateway 224.0.0.1, a group", [&] { return SetBytes(3, Addresses({Ip(224, 0, 0, 1)})); },
       EFI_INVALID_PARAMETER},
      {"gateway 0.0.0.0", [&] { return SetBytes(3, Addresses({0})); }, EFI_INVALID_PARAMETER},
      {"a gateway twice", [&] { return SetBytes(3, Addresses({PEER_IP, Ip(10, 0, 0, 1), PEER_IP})); },
       EFI_INVALID_PARAMETER},
      {"a gateway off the subnet, no address set", [&] { return SetBytes(3, Addresses({Ip(10, 0, 0, 1)})); },
       EFI_SUCCESS},
      {"DNS servers of 6 bytes", [&] { return SetBytes(4, BYTES(6)); }, EFI_BAD_BUFFER_SIZE},
      {"a DNS server twice", [&] { return SetBytes(4, Addresses({Ip(10, 0, 0, 53), Ip(10, 0, 0, 53)})); },
       EFI_INVALID_PARAMETER},
      {"DNS server 10.255.255.255", [&] { return SetBytes(4, Addresses({Ip(10, 255, 255, 255)})); },
       EFI_INVALID_PARAMETER},
      {"DNS servers", [&] { return SetBytes(4, Addresses({Ip(10, 0, 0, 53), Ip(10, 0, 0, 54)})); }, EFI_SUCCESS},
  };
  for (const CASE &Case : UnderStatic) {
    EXPECT_EQ(Case.Call(), Case.Expected) << Case.What;
  }

  // Sizes handed back.
  UINTN Size = 0;
  // A null buffer is fine as long as the size is 0; the same call with a size of 4 was an invalid
  // parameter in the table above.
  EXPECT_EQ(C->GetData(C, Ip4Config2DataTypePolicy, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4U);
  Size = 3;
  EXPECT_EQ(C->GetData(C, Ip4Config2DataTypeDnsServer, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 8U);
  // One route, the default one through 10.0.0.1.
  Size = 128;
  // The given size covers the structure exactly but not the route behind it, so the call is
  // refused and asks for 12 bytes more.
  EXPECT_EQ(C->GetData(C, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 128U + 12);
  EXPECT_EQ(Item(Ip4Config2DataTypeGateway), Addresses({Ip(10, 0, 0, 1)}));
  EXPECT_EQ(Item(Ip4Config2DataTypeDnsServer), Addresses({Ip(10, 0, 0, 53), Ip(10, 0, 0, 54)}));
  EXPECT_EQ(Item(Ip4Config2DataTypePolicy), PolicyBytes(Ip4Config2PolicyStatic));
  // Of all these sets, the event (left registered on the DNS servers only) heard of the one that succeeded there.
  EXPECT_EQ(Watcher.Count, 1U);
}

TEST_F(Ip4Config2Test, WatchersHearOfEverySetOfTheirItemAndOfNothingElse) {
  StartService();
  Watch();
  const BYTES Manual = Addresses({NIC_IP, SUBNET_MASK});
  const BYTES Dns = Addresses({Ip(10, 0, 0, 53), Ip(10, 0, 0, 54)});
  struct STEP {
    const char *What;
    EFI_IP4_CONFIG2_DATA_TYPE Type;
    BYTES Data;
    EFI_STATUS Expected;
    std::vector<UINTN> Told; // per item: info, policy, manual, gateway, DNS
  };
  // A successful set is told even when it changes nothing, as with the repeated policy and
  // gateway, and a refused one is not. The switch to static concerns the policy's watcher alone,
  // while the one back to DHCP also tells the three items it clears. The interface info watcher
  // hears nothing in the whole run.
  const STEP Steps[] = {
      {"DHCP again", Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyDhcp), EFI_SUCCESS, {0, 1, 0, 0, 0}},
      {"refused manual address", Ip4Config2DataTypeManualAddress, Manual, EFI_WRITE_PROTECTED, {0, 0, 0, 0, 0}},
      {"to static", Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic), EFI_SUCCESS, {0, 1, 0, 0, 0}},
      {"bad policy", Ip4Config2DataTypePolicy, PolicyBytes(7), EFI_INVALID_PARAMETER, {0, 0, 0, 0, 0}},
      {"manual address", Ip4Config2DataTypeManualAddress, Manual, EFI_SUCCESS, {0, 0, 1, 0, 0}},
      {"gateway", Ip4Config2DataTypeGateway, Addresses({PEER_IP}), EFI_SUCCESS, {0, 0, 0, 1, 0}},
      {"the same gateway", Ip4Config2DataTypeGateway, Addresses({PEER_IP}), EFI_SUCCESS, {0, 0, 0, 1, 0}},
      {"bad gateway", Ip4Config2DataTypeGateway, Addresses({Ip(224, 0, 0, 1)}), EFI_INVALID_PARAMETER,
       {0, 0, 0, 0, 0}},
      {"DNS servers", Ip4Config2DataTypeDnsServer, Dns, EFI_SUCCESS, {0, 0, 0, 0, 1}},
      {"the same servers reordered", Ip4Config2DataTypeDnsServer, Addresses({Ip(10, 0, 0, 54), Ip(10, 0, 0, 53)}),
       EFI_SUCCESS, {0, 0, 0, 0, 1}},
      {"interface info", Ip4Config2DataTypeInterfaceInfo, BYTES(128), EFI_WRITE_PROTECTED, {0, 0, 0, 0, 0}},
      {"back to DHCP", Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyDhcp), EFI_SUCCESS, {0, 1, 1, 1, 1}},
  };
  for (const STEP &Step : Steps) {
    EXPECT_EQ(Set(Step.Type, Step.Data), Step.Expected) << Step.What;
    EXPECT_EQ(Signalled(), Step.Told) << Step.What;
    // This step is picked out by its text, so rewording the entry in the table would silently drop
    // the check. The set succeeds and is told, yet the item keeps the order of the first set.
    if (std::string(Step.What) == "the same servers reordered") {
      EXPECT_EQ(Item(Ip4Config2DataTypeDnsServer), Dns) << "the stored order stays";
    }
  }
  // The switch to DHCP cleared what only the static policy may hold.
  BYTES Data;
  for (EFI_IP4_CONFIG2_DATA_TYPE Type :
       {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer}) {
    EXPECT_EQ(Get(Type, &Data), EFI_NOT_FOUND) << Type;
  }
  EXPECT_EQ(HostOrder(Info().StationAddress), 0U);
  EXPECT_FALSE(ArpAnswered(NIC_IP));

  // An unregistered watcher hears nothing more; the others still do.
  ASSERT_EQ(Config()->UnregisterDataNotify(Config(), Ip4Config2DataTypePolicy, Watchers[1].Event), EFI_SUCCESS);
  EXPECT_EQ(Set(Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic)), EFI_SUCCESS);
  EXPECT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({PEER_IP})), EFI_SUCCESS);
  // The policy did change to static, which the gateway set needs, but its watcher had been taken
  // off. Only the gateway's count moves.
  EXPECT_EQ(Signalled(), (std::vector<UINTN>{0, 0, 0, 1, 0}));

  // The service going away, with watchers still registered and items holding data, tells nobody.
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, Dns), EFI_SUCCESS);
  // Drops the count from the DNS set just made, so that what follows measures the disconnect
  // alone.
  Signalled();
  ASSERT_NO_FATAL_FAILURE(Disconnect(Nic));
  EXPECT_EQ(Signalled(), (std::vector<UINTN>{0, 0, 0, 0, 0}));
}

TEST_F(Ip4Config2Test, TheRecordIsWrittenOnlyWhenASetChangedSomething) {
  StartService();
  // These 13 bytes are put into the store before each case, so an unchanged marker proves that
  // nothing was written. The cases can still build on each other because the running service works
  // from the configuration it holds and does not read the variable back.
  const BYTES Marker = {'n', 'o', 't', ' ', 'r', 'e', 'w', 'r', 'i', 't', 't', 'e', 'n'};
  struct CASE {
    const char *What;
    EFI_IP4_CONFIG2_DATA_TYPE Type;
    BYTES Data;
    EFI_STATUS Expected;
    bool Rewritten;
    bool FailWrites = false;
  };
  const BYTES Dns = Addresses({Ip(10, 0, 0, 53), Ip(10, 0, 0, 54)});
  // Being told and being saved are different things: the reordered servers signal their watcher
  // but leave the record alone, while the same gateway is written again. The cut to one server
  // also prepares the last case, since setting both is a real change again that would be written
  // if writes did not fail.
  const CASE Cases[] = {
      {"the current policy", Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyDhcp), EFI_SUCCESS, false},
      {"a refused gateway", Ip4Config2DataTypeGateway, Addresses({PEER_IP}), EFI_WRITE_PROTECTED, false},
      {"a new policy", Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic), EFI_SUCCESS, true},
      {"a manual address", Ip4Config2DataTypeManualAddress, Addresses({NIC_IP, SUBNET_MASK}), EFI_SUCCESS, true},
      {"DNS servers", Ip4Config2DataTypeDnsServer, Dns, EFI_SUCCESS, true},
      {"the same servers reordered", Ip4Config2DataTypeDnsServer, Addresses({Ip(10, 0, 0, 54), Ip(10, 0, 0, 53)}),
       EFI_SUCCESS, false},
      {"fewer servers", Ip4Config2DataTypeDnsServer, Addresses({Ip(10, 0, 0, 54)}), EFI_SUCCESS, true},
      {"a gateway", Ip4Config2DataTypeGateway, Addresses({PEER_IP}), EFI_SUCCESS, true},
      {"the same gateway, applied again", Ip4Config2DataTypeGateway, Addresses({PEER_IP}), EFI_SUCCESS, true},
      {"an invalid gateway", Ip4Config2DataTypeGateway, Addresses({Ip(192, 168, 7, 255)}), EFI_INVALID_PARAMETER,
       false},
      {"a set whose record cannot be written", Ip4Config2DataTypeDnsServer, Dns, EFI_SUCCESS, false, true},
  };
  for (const CASE &Case : Cases) {
    Store(Marker);
    // The marker has to be stored before writes are made to fail, as Store itself needs a working
    // write. The switch goes back directly after the set so that the next round can store again.
    HostedFailVariableWrites(Case.FailWrites);
    EXPECT_EQ(Set(Case.Type, Case.Data), Case.Expected) << Case.What;
    HostedFailVariableWrites(FALSE);
    std::optional<BYTES> Record = Stored();
    ASSERT_TRUE(Record.has_value()) << Case.What;
    EXPECT_EQ(*Record != Marker, Case.Rewritten) << Case.What;
  }
  // The set that could not be saved still took effect.
  EXPECT_EQ(Item(Ip4Config2DataTypeDnsServer), Dns);
}

TEST_F(Ip4Config2Test, TheRecordOfTheExampleConfigurationComesOutByteForByte) {
  StartService();
  ASSERT_EQ(Set(Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic)), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, Addresses({Ip(192, 168, 1, 10), Ip(255, 255, 255, 0)})),
            EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({Ip(192, 168, 1, 1)})), EFI_SUCCESS);
  // The words behind the checksum add up to 0x25E21, which folds to 0x5E21 + 2 = 0x5E23. The
  // complement is 0xA1DC, stored as DC A1. The data starts at 40 (0x28) with the gateway, then the
  // manual address at 44 (0x2C) and the policy at 52 (0x34), last to first.
  const BYTES Expected = {0xDC, 0xA1, 0x03, 0x00,                                           //
                          0x34, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, //
                          0x2C, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, //
                          0x28, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, //
                          0xC0, 0xA8, 0x01, 0x01, 0xC0, 0xA8, 0x01, 0x0A, 0xFF, 0xFF, 0xFF, 0x00, //
                          0x00, 0x00, 0x00, 0x00};
  UINT32 Attributes = 0;
  EXPECT_TRUE(LikeRecord(Stored(&Attributes), Expected));
  EXPECT_EQ(Attributes, NV_BS);
  EXPECT_EQ(RecordSum(Expected), 0xFFFF) << "the example itself";
  // Here the comparison is exact, checksum included, which works because RecordOf leaves the
  // Reserved halves at zero just as the example does.
  EXPECT_EQ(RecordOf({{1, PolicyBytes(Ip4Config2PolicyStatic)},
                      {2, Addresses({Ip(192, 168, 1, 10), Ip(255, 255, 255, 0)})},
                      {3, Addresses({Ip(192, 168, 1, 1)})}}),
            Expected)
      << "the records this test makes are laid out the same way";
}

TEST_F(Ip4Config2Test, AFirstStartWritesThePolicyAloneInTwentyBytes) {
  StartService();
  UINT32 Attributes = 0;
  // One entry makes 4 + 12 + 4 = 20 bytes, with the policy's data at 16 (0x10) and the value 1 for
  // DHCP. The zero checksum is a placeholder that LikeRecord does not compare.
  const BYTES Expected = {0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x00,
                          0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  EXPECT_TRUE(LikeRecord(Stored(&Attributes), Expected));
  EXPECT_EQ(Attributes, NV_BS);
}

// A start that cannot write the default record fails with the write's status and leaves nothing behind: no
// protocols, no record, and its interface number is free for the next start.
TEST_F(Ip4Config2Test, AStartThatCannotWriteTheDefaultRecordFailsAndLeavesNothing) {
  struct CASE {
    const char *What;
    std::optional<BYTES> Before; // in the store when the start begins
  };
  BYTES Damaged = DefaultRecord();
  // Turns the entry's offset from 0x10 into 0x11 without sealing the record again, so the checksum
  // no longer holds.
  Damaged[4] ^= 0x01;
  // In this order: the first start finds the store empty.
  const CASE Cases[] = {
      {"no record", std::nullopt},
      {"a damaged record, which cannot be deleted either", Damaged},
  };
  Nic = AddNic();
  LoadPetrel();
  for (const CASE &Case : Cases) {
    // The round before ended with a running service, which has to go before a new start can be
    // tried on the same controller.
    if (Ip4Binding(Nic) != nullptr) {
      ASSERT_NO_FATAL_FAILURE(Disconnect(Nic)) << Case.What;
    }
    if (Case.Before.has_value()) {
      ASSERT_NO_FATAL_FAILURE(Store(*Case.Before)) << Case.What;
    }
    ASSERT_EQ(Stored(), Case.Before) << Case.What;
    HostedFailVariableWrites(TRUE);
    // Start is called on the binding itself so that the status checked is the driver's own. The
    // failing writes cover the deletion of the old record as well, which is why the store must
    // still hold Before afterwards.
    EXPECT_EQ(Binding->Start(Binding, Nic, nullptr), EFI_DEVICE_ERROR) << Case.What;
    HostedFailVariableWrites(FALSE);
    EXPECT_EQ(Ip4Binding(Nic), nullptr) << Case.What;
    EXPECT_EQ(Config(), nullptr) << Case.What;
    EXPECT_EQ(Stored(), Case.Before) << Case.What;

    ASSERT_EQ(Connect(Nic), EFI_SUCCESS) << Case.What;
    ASSERT_NE(Config(), nullptr) << Case.What;
    // The failed start had a number in hand for this controller; the name eth0 shows that it was
    // given back, since otherwise the next start would come out as eth1.
    EXPECT_EQ(NameOf(Nic), u"eth0") << Case.What;
    EXPECT_TRUE(LikeRecord(Stored(), DefaultRecord())) << Case.What;
  }
}

// Memory running out while the record is read: without room for the record the start fails and the record stays
// for the next one; without room for one entry's data only that entry is lost.
TEST_F(Ip4Config2Test, AStartShortOfMemoryForTheRecordFailsAndForAnEntryLosesOnlyThatEntry) {
  BYTES Dns;
  // 29 servers of 4 bytes give 116 bytes, and the record has 4 + 3 * 12 + 4 + 8 + 116 = 168. The
  // failure is aimed by size alone, so a change to this configuration needs two sizes that are
  // again peculiar to it.
  for (UINT8 Host = 1; Host <= 29; Host++) {
    const BYTES One = Addresses({Ip(10, 0, 0, Host)});
    Dns.insert(Dns.end(), One.begin(), One.end());
  }
  const BYTES Manual = Addresses({NIC_IP, SUBNET_MASK});
  const BYTES Record = RecordOf({{1, PolicyBytes(Ip4Config2PolicyStatic)}, {2, Manual}, {4, Dns}});
  // Sizes nothing else asks for at a start.
  ASSERT_EQ(Record.size(), 168U);
  ASSERT_EQ(Dns.size(), 116U);
  Nic = AddNic();
  LoadPetrel();
  ASSERT_NO_FATAL_FAILURE(Store(Record));
  {
    SIZED_POOL_FAILURE Failure(Bs, Record.size(), 1);
    EXPECT_EQ(Binding->Start(Binding, Nic, nullptr), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(SIZED_POOL_FAILURE::Fired());
  }
  EXPECT_EQ(Ip4Binding(Nic), nullptr);
  EXPECT_EQ(Stored(), Record);

  {
    // The record's own buffer is now granted and the 116 bytes for the DNS servers are not. The
    // policy and the address still load and are applied, and since nothing is written back, the
    // stored record keeps the servers that this start could not hold.
    SIZED_POOL_FAILURE Failure(Bs, Dns.size(), 1);
    ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
    EXPECT_TRUE(SIZED_POOL_FAILURE::Fired());
  }
  ASSERT_NE(Config(), nullptr);
  EXPECT_EQ(Item(Ip4Config2DataTypePolicy), PolicyBytes(Ip4Config2PolicyStatic));
  EXPECT_EQ(Item(Ip4Config2DataTypeManualAddress), Manual);
  EXPECT_EQ(Item(Ip4Config2DataTypeDnsServer), std::nullopt);
  EXPECT_EQ(HostOrder(Info().StationAddress), NIC_IP);
  EXPECT_EQ(Stored(), Record) << "a record that loads is not written again";
}

TEST_F(Ip4Config2Test, AFlippedByteAnywhereInTheRecordBringsBackTheDefault) {
  StartService();
  ASSERT_EQ(Set(Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic)), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, Addresses({NIC_IP, SUBNET_MASK})), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({PEER_IP})), EFI_SUCCESS);
  const std::optional<BYTES> Good = Stored();
  ASSERT_TRUE(Good.has_value());
  ASSERT_EQ(Good->size(), 56U);
  // Each round changes one bit, which moves the sum by 1 or by 256 and so can never bring it back
  // to 0xFFFF. The loop also covers the checksum itself and the Reserved bytes, which carry no
  // setting but are part of the sum.
  for (size_t Index = 0; Index < Good->size(); Index++) {
    BYTES Flipped = *Good;
    Flipped[Index] ^= 0x01;
    ASSERT_NO_FATAL_FAILURE(Store(Flipped));
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    EXPECT_TRUE(LikeRecord(Stored(), DefaultRecord())) << "byte " << Index;
    EXPECT_EQ(Item(Ip4Config2DataTypePolicy), PolicyBytes(Ip4Config2PolicyDhcp)) << "byte " << Index;
    EXPECT_EQ(Item(Ip4Config2DataTypeManualAddress), std::nullopt) << "byte " << Index;
  }
  // The record unharmed brings the configuration back.
  ASSERT_NO_FATAL_FAILURE(Store(*Good));
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  EXPECT_EQ(Item(Ip4Config2DataTypePolicy), PolicyBytes(Ip4Config2PolicyStatic));
  // An exact comparison, Reserved bytes included: a record that loads stays as it was, byte for
  // byte.
  EXPECT_EQ(Stored(), Good);
}

TEST_F(Ip4Config2Test, ARecordNotWrittenHereIsUsedOnlyForWhatASaveCouldHaveWritten) {
  const BYTES Static = PolicyBytes(Ip4Config2PolicyStatic);
  const BYTES Manual = Addresses({NIC_IP, SUBNET_MASK});
  const BYTES Dns = Addresses({Ip(10, 0, 0, 53)});
  const BYTES Gateway = Addresses({PEER_IP});
  struct CASE {
    const char *What;
    BYTES Record;
    // Two degrees are told apart. A record whose checksum, size or entry count does not hold is
    // thrown away and the default written in its place; a sound record with a bad entry loses just
    // that entry and stays in the store unchanged.
    bool Damaged; // replaced by the default record
    UINT32 Policy;
    std::optional<BYTES> Manual, Gateway, Dns;
    // Zero where there is no address to apply, as in the case with the servers twice, or where the
    // policy fell back to DHCP and the loaded address is kept but not used.
    IPV4 Station; // on the interface after the start
  };
  // In the cases with 56 bytes the table ends at 40. An offset of 54 with 4 bytes reaches 58, past
  // the end. 40 + 0xFFFFFFFC wraps in 32 bits to 36, which would look as if it fitted. Offset 4
  // points into the table. Of the last three, two bytes are less than a header, two entries would
  // need 28 bytes where there are 20, and one entry needs 16 where there are 4.
  const CASE Cases[] = {
      {"a whole record", RecordOf({{1, Static}, {2, Manual}, {3, Gateway}, {4, Dns}}), false,
       Ip4Config2PolicyStatic, Manual, Gateway, Dns, NIC_IP},
      {"an entry of type 7", RecordOf({{1, Static}, {7, Dns}, {2, Manual}}), false, Ip4Config2PolicyStatic, Manual,
       std::nullopt, std::nullopt, NIC_IP},
      {"data reaching past the end", RecordOf({{1, Static}, {2, Manual}, {4, Dns, 54, 4}}), false,
       Ip4Config2PolicyStatic, Manual, std::nullopt, std::nullopt, NIC_IP},
      {"data past the end by a wrapping size", RecordOf({{1, Static}, {2, Manual}, {4, Dns, 40, 0xFFFFFFFC}}), false,
       Ip4Config2PolicyStatic, Manual, std::nullopt, std::nullopt, NIC_IP},
      {"data inside the entry table", RecordOf({{1, Static}, {2, Manual}, {3, Gateway, 4}}), false,
       Ip4Config2PolicyStatic, Manual, std::nullopt, std::nullopt, NIC_IP},
      {"an interface info entry", RecordOf({{1, Static}, {0, BYTES(128, 0x41)}, {2, Manual}}), false,
       Ip4Config2PolicyStatic, Manual, std::nullopt, std::nullopt, NIC_IP},
      {"an empty entry", RecordOf({{1, Static}, {4, {}}, {2, Manual}}), false, Ip4Config2PolicyStatic, Manual,
       std::nullopt, std::nullopt, NIC_IP},
      {"the DNS servers twice: the later counts",
       RecordOf({{1, Static}, {4, Addresses({Ip(10, 0, 0, 99)})}, {4, Dns}}), false, Ip4Config2PolicyStatic,
       std::nullopt, std::nullopt, Dns, 0},
      // The other entries load, though under DHCP nothing applies them.
      {"a policy of two bytes", RecordOf({{1, BYTES(2)}, {2, Manual}, {4, Dns}}), false, Ip4Config2PolicyDhcp,
       Manual, std::nullopt, Dns, 0},
      {"a policy that is none", RecordOf({{1, PolicyBytes(5)}, {2, Manual}}), false, Ip4Config2PolicyDhcp, Manual,
       std::nullopt, std::nullopt, 0},
      {"a checksum alone", {0xFF, 0xFF}, true, Ip4Config2PolicyDhcp, std::nullopt, std::nullopt, std::nullopt, 0},
      {"more entries than the record holds", Sealed({0, 0, 2, 0, 16, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}),
       true, Ip4Config2PolicyDhcp, std::nullopt, std::nullopt, std::nullopt, 0},
      {"a header without its entry", Sealed({0, 0, 1, 0}), true, Ip4Config2PolicyDhcp, std::nullopt, std::nullopt,
       std::nullopt, 0},
  };
  Nic = AddNic();
  LoadPetrel();
  for (const CASE &Case : Cases) {
    ASSERT_NO_FATAL_FAILURE(Store(Case.Record)) << Case.What;
    if (Ip4Binding(Nic) != nullptr) {
      ASSERT_NO_FATAL_FAILURE(Disconnect(Nic)) << Case.What;
    }
    ASSERT_EQ(Connect(Nic), EFI_SUCCESS) << Case.What;
    if (Case.Damaged) {
      EXPECT_TRUE(LikeRecord(Stored(), DefaultRecord())) << Case.What;
    } else {
      EXPECT_EQ(Stored(), Case.Record) << Case.What << ": a record that loads is not written again";
    }
    EXPECT_EQ(Item(Ip4Config2DataTypePolicy), PolicyBytes(Case.Policy)) << Case.What;
    EXPECT_EQ(Item(Ip4Config2DataTypeManualAddress), Case.Manual) << Case.What;
    EXPECT_EQ(Item(Ip4Config2DataTypeGateway), Case.Gateway) << Case.What;
    EXPECT_EQ(Item(Ip4Config2DataTypeDnsServer), Case.Dns) << Case.What;
    const EFI_IP4_CONFIG2_INTERFACE_INFO Identity = Info();
    // Every round starts the same controller again after a disconnect, so the number 0 must have
    // been freed each time.
    EXPECT_EQ(std::u16string(Identity.Name), u"eth0") << Case.What;
    EXPECT_EQ(MacOf(Identity.HwAddress), NIC_MAC) << Case.What;
    EXPECT_EQ(HostOrder(Identity.StationAddress), Case.Station) << Case.What;
  }
}

TEST_F(Ip4Config2Test, OnlyTheFirstManualAddressGoesOnTheInterface) {
  StartService();
  ASSERT_EQ(Set(Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic)), EFI_SUCCESS);
  const IPV4 Second = Ip(192, 168, 7, 3);
  // Two pairs of address and mask make an item of 16 bytes. GetData returns both, although the
  // interface takes the first; the differing masks would show in the route if the second were
  // used.
  const BYTES Both = Addresses({NIC_IP, SUBNET_MASK, Second, Ip(255, 255, 0, 0)});
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, Both), EFI_SUCCESS);
  EXPECT_EQ(Item(Ip4Config2DataTypeManualAddress), Both);
  std::vector<EFI_IP4_ROUTE_TABLE> Routes;
  const EFI_IP4_CONFIG2_INTERFACE_INFO Current = Info(&Routes);
  EXPECT_EQ(HostOrder(Current.StationAddress), NIC_IP);
  EXPECT_EQ(HostOrder(Current.SubnetMask), SUBNET_MASK);
  ASSERT_EQ(Routes.size(), 1U);
  EXPECT_EQ(HostOrder(Routes[0].SubnetAddress), NIC_IP & SUBNET_MASK);
  EXPECT_TRUE(ArpAnswered(NIC_IP));
  EXPECT_FALSE(ArpAnswered(Second));
}

TEST_F(Ip4Config2Test, AGatewayCarriesDatagramsForOtherSubnets) {
  StartService();
  ASSERT_EQ(Set(Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic)), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, Addresses({NIC_IP, SUBNET_MASK})), EFI_SUCCESS);
  EFI_HANDLE Child = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  // The child is configured before a gateway exists and is not configured again later, so the
  // Transmit that succeeds below shows that a new gateway reaches children already using the
  // default interface.
  ASSERT_EQ(ConfigureDefaultChild(&Child, &Ip4), EFI_SUCCESS);

  const IPV4 Far = Ip(10, 1, 2, 3);
  WATCHER &Sent = NewWatcher();
  BYTES Payload = UdpDatagram(NIC_IP, Far, 4000, 5000, BYTES(16, 0x33));
  EFI_IP4_TRANSMIT_DATA TxData = {};
  TxData.DestinationAddress = EfiIpOf(Far);
  TxData.TotalDataLength = static_cast<UINT32>(Payload.size());
  TxData.FragmentCount = 1;
  TxData.FragmentTable[0] = {static_cast<UINT32>(Payload.size()), Payload.data()};
  EFI_IP4_COMPLETION_TOKEN Token = {};
  Token.Event = Sent.Event;
  Token.Packet.TxData = &TxData;
  const auto FramesToFar = [&] {
    size_t Count = 0;
    for (const ETHERNET_VIEW &Frame : Peer->HeardOfType(ETHER_TYPE_IP4)) {
      IPV4_VIEW View;
      if (ParseIpv4(Frame.Payload, &View) && View.Header.Destination == Far) {
        // The datagram is addressed to Far but the frame must go to the gateway's hardware
        // address, which is what makes it a routed datagram and not an attempt to reach Far
        // directly on the link.
        EXPECT_EQ(Frame.Destination, PEER_MAC);
        Count++;
      }
    }
    return Count;
  };

  // No route yet.
  Peer->Clear();
  EXPECT_NE(Ip4->Transmit(Ip4, &Token), EFI_SUCCESS);
  Run(5 * MNP_TICK);
  EXPECT_EQ(FramesToFar(), 0U);

  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({PEER_IP})), EFI_SUCCESS);
  std::vector<EFI_IP4_ROUTE_TABLE> Routes;
  Info(&Routes);
  // The first route is the direct one of the interface's subnet, the second the default route with
  // subnet and mask zero, which matches Far because no other route does.
  ASSERT_EQ(Routes.size(), 2U);
  EXPECT_EQ(HostOrder(Routes[1].SubnetAddress), 0U);
  EXPECT_EQ(HostOrder(Routes[1].SubnetMask), 0U);
  EXPECT_EQ(HostOrder(Routes[1].GatewayAddress), PEER_IP);
  Peer->Clear();
  ASSERT_EQ(Ip4->Transmit(Ip4, &Token), EFI_SUCCESS);
  Run(5 * MNP_TICK);
  EXPECT_EQ(FramesToFar(), 1U);
  // The token was used for the refused Transmit too, so a count of 1 also shows that the refusal
  // did not signal its event.
  EXPECT_EQ(Sent.Count, 1U);
  EXPECT_EQ(Token.Status, EFI_SUCCESS);

  // A gateway list without it takes the route away again.
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({Ip(192, 168, 7, 254)})), EFI_SUCCESS);
  Info(&Routes);
  // Still two routes and not three: a gateway set replaces the earlier list together with its
  // routes.
  ASSERT_EQ(Routes.size(), 2U);
  EXPECT_EQ(HostOrder(Routes[1].GatewayAddress), Ip(192, 168, 7, 254));
}

// A new manual address rebuilds the default interface and its route table; the gateways already set keep their
// default routes, before and after the address.
TEST_F(Ip4Config2Test, GatewaysKeepTheirRoutesWhenTheManualAddressChanges) {
  StartService();
  ASSERT_EQ(Set(Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic)), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({PEER_IP})), EFI_SUCCESS);
  // The gateway goes in before the first address, so the first round covers routes that wait for
  // an interface. The third address repeats the second, so that setting the address already in use
  // is covered as well.
  const IPV4 Addresses_[] = {NIC_IP, Ip(192, 168, 7, 3), Ip(192, 168, 7, 3)};
  for (IPV4 Address : Addresses_) {
    ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, Addresses({Address, SUBNET_MASK})), EFI_SUCCESS);
    std::vector<EFI_IP4_ROUTE_TABLE> Routes;
    EXPECT_EQ(HostOrder(Info(&Routes).StationAddress), Address);
    ASSERT_EQ(Routes.size(), 2U) << "after the address " << Address;
    EXPECT_EQ(HostOrder(Routes[0].SubnetAddress), Address & SUBNET_MASK);
    EXPECT_EQ(HostOrder(Routes[1].SubnetAddress), 0U);
    EXPECT_EQ(HostOrder(Routes[1].GatewayAddress), PEER_IP);
  }
}

TEST_F(Ip4Config2Test, InterfacesAreNumberedFromZeroAndAFreedNumberIsTakenAgain) {
  LoadPetrel();
  std::vector<EFI_HANDLE> Nics;
  for (const char *Mac : {",mac=02:00:00:00:00:11", ",mac=02:00:00:00:00:12", ",mac=02:00:00:00:00:13"}) {
    Nics.push_back(AddNic(Mac));
    ASSERT_NE(Ip4Binding(Nics.back()), nullptr) << Mac;
  }
  EXPECT_EQ(NameOf(Nics[0]), u"eth0");
  EXPECT_EQ(NameOf(Nics[1]), u"eth1");
  EXPECT_EQ(NameOf(Nics[2]), u"eth2");
  ASSERT_NO_FATAL_FAILURE(Disconnect(Nics[0]));
  // With 0 freed and 1 and 2 in use, the newcomer gets 0. When the first controller returns, 0 to
  // 2 are taken and it becomes eth3: a number belongs to a running service, not to a controller.
  EFI_HANDLE Fourth = AddNic(",mac=02:00:00:00:00:14");
  ASSERT_NE(Ip4Binding(Fourth), nullptr);
  EXPECT_EQ(NameOf(Fourth), u"eth0");
  EXPECT_EQ(NameOf(Nics[2]), u"eth2");
  ASSERT_EQ(Connect(Nics[0]), EFI_SUCCESS);
  EXPECT_EQ(NameOf(Nics[0]), u"eth3");
}

// The platform keeps its variables in a file of this test's own.
class Ip4Config2RestartTest : public Ip4Config2Test {
protected:
  // Options is filled in the constructor because that runs before the fixture's SetUp. mkdtemp
  // writes the final name into Template, which must therefore be a writable array. If it fails,
  // Directory stays empty and the test stops on that.
  Ip4Config2RestartTest() {
    char Template[] = "/tmp/petrel-vars-XXXXXX";
    if (mkdtemp(Template) != nullptr) {
      Directory = Template;
      Options.VariableFile = Directory + "/vars";
    }
  }
  // Runs after TearDown. The file has to go first, as rmdir removes only an empty directory.
  ~Ip4Config2RestartTest() override {
    if (!Directory.empty()) {
      std::remove(Options.VariableFile.c_str());
      rmdir(Directory.c_str());
    }
  }
  std::string Directory;
};

TEST_F(Ip4Config2RestartTest, AStaticAddressAnswersOnTheLinkAndComesBackAfterARestart) {
  ASSERT_FALSE(Directory.empty());
  StartService();
  EXPECT_FALSE(ArpAnswered(NIC_IP));
  ASSERT_EQ(Set(Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic)), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, Addresses({NIC_IP, SUBNET_MASK})), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, Addresses({Ip(10, 0, 0, 53)})), EFI_SUCCESS);
  EXPECT_TRUE(ArpAnswered(NIC_IP));
  EXPECT_TRUE(PingAnswered(NIC_IP));
  const std::optional<BYTES> Record = Stored();
  ASSERT_TRUE(Record.has_value());

  // Everything goes: the images, the controllers, the core; only the variable file stays.
  HostedNicRemoveAll();
  ASSERT_EQ(Bs->UnloadImage(PetrelImage), EFI_SUCCESS);
  // The handle is of no use once the image is unloaded and the core restarted; LoadPetrel below
  // loads the image into the new core.
  PetrelImage = nullptr;
  Restart();
  ASSERT_EQ(access(Options.VariableFile.c_str(), F_OK), 0);
  // Read before a controller is added or the image loaded, so the record can only have come from
  // the file and not from a service that wrote it anew.
  EXPECT_EQ(Stored(), Record);

  Nic = AddNic();
  LoadPetrel();
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  EXPECT_TRUE(ArpAnswered(NIC_IP));
  EXPECT_TRUE(PingAnswered(NIC_IP));
  EXPECT_EQ(Item(Ip4Config2DataTypePolicy), PolicyBytes(Ip4Config2PolicyStatic));
  EXPECT_EQ(Item(Ip4Config2DataTypeManualAddress), Addresses({NIC_IP, SUBNET_MASK}));
  EXPECT_EQ(Item(Ip4Config2DataTypeDnsServer), Addresses({Ip(10, 0, 0, 53)}));
  EXPECT_EQ(Stored(), Record) << "the replay saves nothing";
}

TEST_F(Ip4Config2Test, AServiceThatLostItsDefaultInterfaceRefusesWhatNeedsItUntilAPolicySwitch) {
  struct CASE {
    const char *What;
    // The size comes from the driver's own structure, so the failure keeps its aim when that
    // structure grows, unless another allocation then has the same size.
    UINTN FailSize;
    UINTN Occurrence;
    bool AtStart; // the replay of a stored static configuration, rather than a SetData
  };
  const CASE Cases[] = {
      {"no route table for the new interface", sizeof(IP4_ROUTING_TABLE), 1, false},
      {"no new interface", sizeof(IP4_LINK_INTERFACE), 1, false},
      // The first table of that size is the one the service starts with.
      {"no route table in the replay at start", sizeof(IP4_ROUTING_TABLE), 2, true},
  };
  const BYTES Manual = Addresses({NIC_IP, SUBNET_MASK});
  Nic = AddNic();
  LoadPetrel();
  for (const CASE &Case : Cases) {
    if (Ip4Binding(Nic) != nullptr) {
      ASSERT_NO_FATAL_FAILURE(Disconnect(Nic)) << Case.What;
    }
    if (Case.AtStart) {
      ASSERT_NO_FATAL_FAILURE(Store(RecordOf({{1, PolicyBytes(Ip4Config2PolicyStatic)}, {2, Manual}})));
      // The hook lives to the end of this branch and is gone before the checks below, whose own
      // allocations must succeed.
      SIZED_POOL_FAILURE Failure(Bs, Case.FailSize, Case.Occurrence);
      ASSERT_EQ(Connect(Nic), EFI_SUCCESS) << Case.What;
      ASSERT_TRUE(SIZED_POOL_FAILURE::Fired()) << Case.What;
    } else {
      // The case before may have left a static configuration in the store. Starting from the
      // default record gives each SetData case a service that begins under DHCP.
      ASSERT_NO_FATAL_FAILURE(Store(DefaultRecord()));
      ASSERT_EQ(Connect(Nic), EFI_SUCCESS) << Case.What;
      ASSERT_EQ(Set(Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic)), EFI_SUCCESS) << Case.What;
      SIZED_POOL_FAILURE Failure(Bs, Case.FailSize, Case.Occurrence);
      // SetData reports success although the interface could not be built. The failure shows
      // afterwards, in the item's EFI_NOT_READY and in the record, which holds just the policy.
      EXPECT_EQ(Set(Ip4Config2DataTypeManualAddress, Manual), EFI_SUCCESS) << Case.What;
      ASSERT_TRUE(SIZED_POOL_FAILURE::Fired()) << Case.What;
      // The failed address is not kept.
      EXPECT_TRUE(LikeRecord(Stored(), RecordOf({{1, PolicyBytes(Ip4Config2PolicyStatic)}}))) << Case.What;
    }

    BYTES Data;
    // Get and not Item is used here because the status counts: EFI_NOT_READY means an address was
    // tried and failed, EFI_NOT_FOUND that none was set. In this state another address and a
    // gateway are refused as well, each with a status of its own.
    EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress, &Data), EFI_NOT_READY) << Case.What;
    EXPECT_EQ(Set(Ip4Config2DataTypeManualAddress, Manual), EFI_ACCESS_DENIED) << Case.What;
    EXPECT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({PEER_IP})), EFI_NOT_STARTED) << Case.What;
    EFI_IP4_CONFIG2_INTERFACE_INFO Current = Info();
    EXPECT_EQ(HostOrder(Current.StationAddress), 0U) << Case.What;
    EXPECT_EQ(Current.RouteTableSize, 0U) << Case.What;
    EFI_HANDLE Child = nullptr;
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    // Creating the child works; only its Configure fails, for want of a default interface. The
    // child is kept on purpose and configured again below once the service has recovered.
    EXPECT_EQ(ConfigureDefaultChild(&Child, &Ip4), EFI_OUT_OF_RESOURCES) << Case.What;
    EXPECT_FALSE(ArpAnswered(NIC_IP)) << Case.What;
    EXPECT_FALSE(PingAnswered(NIC_IP)) << Case.What;

    // Through DHCP and back the service has a default interface again.
    ASSERT_EQ(Set(Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyDhcp)), EFI_SUCCESS) << Case.What;
    ASSERT_EQ(Set(Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic)), EFI_SUCCESS) << Case.What;
    ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, Manual), EFI_SUCCESS) << Case.What;
    EXPECT_EQ(Item(Ip4Config2DataTypeManualAddress), Manual) << Case.What;
    EXPECT_EQ(Set(Ip4Config2DataTypeGateway, Addresses({PEER_IP})), EFI_SUCCESS) << Case.What;
    EFI_IP4_CONFIG_DATA ChildConfig = DefaultAddressConfig();
    EXPECT_EQ(Ip4->Configure(Ip4, &ChildConfig), EFI_SUCCESS) << Case.What;
    EXPECT_TRUE(ArpAnswered(NIC_IP)) << Case.What;
    EXPECT_TRUE(PingAnswered(NIC_IP)) << Case.What;
    EFI_SERVICE_BINDING_PROTOCOL *Sb = Ip4Binding(Nic);
    // The child must be given back here, since the next round takes the service off this
    // controller.
    EXPECT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS) << Case.What;
  }
}

} // namespace
