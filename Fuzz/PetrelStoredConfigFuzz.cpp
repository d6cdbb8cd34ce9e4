// The stored configuration record of the IPv4 driver: arbitrary bytes in the controller's variable, read by the
// load path into a configuration context whose items are laid out as the driver's setup lays them out. What a
// load accepts must survive a save and a second load unchanged, and nothing may stay allocated afterwards.
// With the replay switch the same record is then met by the real driver image: a controller comes up with the
// record in its variable, the driver replays it into the running service (policy, manual address, gateways, DNS
// servers through their handlers), time passes with its frames going out, and the configuration protocol must
// report the policy the load took and, for every item it reports, what the record held; then the controller goes.
//
// Input: one byte of switches (bit 0: give the record a sum that checks, so the search gets past the checksum;
// bit 1: replay it into a running service), then the record.
#include "FuzzCore.h"
#include "FuzzLink.h"
#include "HiiDatabase.h"

#include "Ip4Config2Impl.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Protocol/Ip4Config2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

CHAR16 kVariable[] = u"020000000001";

// The item table of a fresh context, as the driver's setup leaves it before it reads the record.
void InitItems(IP4_CONFIG2_CONTEXT &Instance) {
  Instance.Signature = IP4_CONFIG2_INSTANCE_SIGNATURE;
  for (IP4_CONFIG2_ITEM &Item : Instance.DataItem) {
    NetItemMapInit(&Item.Watchers);
    Item.Status = EFI_NOT_FOUND;
  }
  IP4_CONFIG2_ITEM *Item = &Instance.DataItem[Ip4Config2DataTypeInterfaceInfo];
  Item->Status = EFI_SUCCESS;
  Item->Flags = IP4_CONFIG2_ITEM_FIXED | IP4_CONFIG2_ITEM_TRANSIENT;
  Item->Buffer = &Instance.IfInfoStore;
  Item->Size = sizeof(Instance.IfInfoStore);
  Item = &Instance.DataItem[Ip4Config2DataTypePolicy];
  Item->Status = EFI_SUCCESS;
  Item->Flags = IP4_CONFIG2_ITEM_FIXED;
  Item->Buffer = &Instance.CurrentPolicy;
  Item->Size = sizeof(Instance.CurrentPolicy);
  Instance.CurrentPolicy = Ip4Config2PolicyDhcp;
}

void FreeItems(IP4_CONFIG2_CONTEXT &Instance) {
  for (IP4_CONFIG2_ITEM &Item : Instance.DataItem) {
    if ((Item.Flags & IP4_CONFIG2_ITEM_FIXED) == 0 && Item.Buffer != nullptr) {
      FreePool(Item.Buffer);
      Item.Buffer = nullptr;
    }
  }
}

bool SameItems(const IP4_CONFIG2_CONTEXT &A, const IP4_CONFIG2_CONTEXT &B) {
  for (UINTN Type = 0; Type < IP4_CONFIG2_ITEM_COUNT; Type++) {
    const IP4_CONFIG2_ITEM &Left = A.DataItem[Type];
    const IP4_CONFIG2_ITEM &Right = B.DataItem[Type];
    if ((Left.Flags & IP4_CONFIG2_ITEM_TRANSIENT) != 0) {
      continue;
    }
    if (Left.Status != Right.Status) {
      return false;
    }
    if (EFI_ERROR(Left.Status)) {
      continue;
    }
    if (Left.Size != Right.Size || std::memcmp(Left.Buffer, Right.Buffer, Left.Size) != 0) {
      return false;
    }
  }
  return true;
}

void DeleteRecord() {
  gRT->SetVariable(kVariable, &gEfiIp4Config2ProtocolGuid, IP4_CONFIG2_VARIABLE_ATTRIBUTES, 0, nullptr);
}

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

constexpr UINT8 kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}; // the variable's name
EFI_HANDLE gPetrel = nullptr;

// The item as the running service reports it; FALSE when it has none.
bool Reported(EFI_IP4_CONFIG2_PROTOCOL *Config, EFI_IP4_CONFIG2_DATA_TYPE Type, std::vector<UINT8> *Data) {
  UINTN Size = 0;
  EFI_STATUS Status = Config->GetData(Config, Type, &Size, nullptr);
  if (Status == EFI_NOT_FOUND || Status == EFI_NOT_READY) {
    return false;
  }
  if (Status != EFI_BUFFER_TOO_SMALL) {
    Fail("an item's size cannot be asked");
  }
  Data->assign(Size, 0);
  if (Config->GetData(Config, Type, &Size, Data->data()) != EFI_SUCCESS || Size != Data->size()) {
    Fail("an item cannot be read at the size it reported");
  }
  return true;
}

// The record in the variable, met by the driver on a controller that comes up: what the service then reports
// is what the load took.
void Replay(const IP4_CONFIG2_CONTEXT &Loaded, EFI_STATUS LoadStatus, const std::vector<UINT8> &Record) {
  DeleteRecord();
  if (!Record.empty()) {
    gRT->SetVariable(kVariable, &gEfiIp4Config2ProtocolGuid, IP4_CONFIG2_VARIABLE_ATTRIBUTES, Record.size(),
                     const_cast<UINT8 *>(Record.data()));
  }
  FuzzLink::LINK Link{};
  FuzzLink::Init(Link, kMac);
  EFI_HANDLE Controller = FuzzLink::Controller(Link, 0);
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config)))) {
    Fail("the driver did not start on the controller");
  }
  std::vector<UINT8> Data;
  EFI_IP4_CONFIG2_POLICY Expected =
      LoadStatus == EFI_SUCCESS ? static_cast<EFI_IP4_CONFIG2_POLICY>(Loaded.CurrentPolicy) : Ip4Config2PolicyDhcp;
  if (!Reported(Config, Ip4Config2DataTypePolicy, &Data) || Data.size() != sizeof(Expected) ||
      std::memcmp(Data.data(), &Expected, sizeof(Expected)) != 0) {
    Fail("the running service's policy is not the one the record gave");
  }
  // Every item the service reports holds what the load took (the handlers may refuse one, never change it).
  const EFI_IP4_CONFIG2_DATA_TYPE Items[] = {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway,
                                             Ip4Config2DataTypeDnsServer};
  for (EFI_IP4_CONFIG2_DATA_TYPE Type : Items) {
    const IP4_CONFIG2_ITEM &Item = Loaded.DataItem[Type];
    if (!Reported(Config, Type, &Data) || Data.empty()) {
      continue;
    }
    if (LoadStatus != EFI_SUCCESS || EFI_ERROR(Item.Status) || Item.Size != Data.size() ||
        std::memcmp(Item.Buffer, Data.data(), Data.size()) != 0) {
      Fail("the running service reports an item the record did not hold");
    }
  }
  Reported(Config, Ip4Config2DataTypeInterfaceInfo, &Data);
  // The service runs a while: its address checks and the DHCP client send what they send.
  for (int Step = 0; Step < 40; Step++) {
    HostedClockAdvance(1000000);
    NetworkControllerPoll(Controller);
  }
  FuzzLink::Destroy(Link, Controller);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  // The IPv4 driver publishes its form with every service: the board's HII comes first.
  if (EFI_ERROR(HiiDatabaseInstall()) || EFI_ERROR(NetworkDriversInstall()) ||
      EFI_ERROR(HostedLoadImageFile(PETREL_IMAGE, &gPetrel)) ||
      EFI_ERROR(gBS->StartImage(gPetrel, nullptr, nullptr))) {
    Fail("the network drivers and the IPv4 driver did not come up");
  }
  return 0;
}

namespace {

void Run(const uint8_t *Data, size_t Size) {
  const UINT8 Switches = Data[0];
  std::vector<UINT8> Record(Data + 1, Data + Size);
  if ((Switches & 0x01) != 0 && Record.size() >= sizeof(IP4_CONFIG2_STORED_RECORD)) {
    Record[0] = Record[1] = 0;
    const UINT16 Sum = static_cast<UINT16>(~NetBlockChecksum(Record.data(), static_cast<UINT32>(Record.size())));
    std::memcpy(Record.data(), &Sum, sizeof(Sum));
  }

  DeleteRecord();
  if (!Record.empty() && EFI_ERROR(gRT->SetVariable(kVariable, &gEfiIp4Config2ProtocolGuid,
                                                    IP4_CONFIG2_VARIABLE_ATTRIBUTES, Record.size(), Record.data()))) {
    // Larger than the store takes: there is no record to read.
    DeleteRecord();
  }

  IP4_CONFIG2_CONTEXT Loaded{};
  InitItems(Loaded);
  const EFI_STATUS Status = Ip4Config2LoadStored(kVariable, &Loaded);
  if (Status != EFI_SUCCESS && Status != EFI_NOT_FOUND) {
    std::fprintf(stderr, "fuzz: the load answered %llx\n", static_cast<unsigned long long>(Status));
    std::abort();
  }
  if (Status == EFI_NOT_FOUND) {
    // A refused record is gone, so the next start writes a fresh one.
    UINTN Left = 0;
    if (gRT->GetVariable(kVariable, &gEfiIp4Config2ProtocolGuid, nullptr, &Left, nullptr) != EFI_NOT_FOUND) {
      std::fprintf(stderr, "fuzz: a refused record is still stored\n");
      std::abort();
    }
  }
  if (Loaded.CurrentPolicy >= Ip4Config2PolicyMax) {
    std::fprintf(stderr, "fuzz: the load took policy %u\n", Loaded.CurrentPolicy);
    std::abort();
  }

  // What was taken, written back and read again, is what was taken.
  if (Ip4Config2SaveStored(kVariable, &Loaded) == EFI_SUCCESS) {
    IP4_CONFIG2_CONTEXT Again{};
    InitItems(Again);
    if (Ip4Config2LoadStored(kVariable, &Again) != EFI_SUCCESS || !SameItems(Loaded, Again)) {
      std::fprintf(stderr, "fuzz: the saved record does not read back as it was saved\n");
      std::abort();
    }
    FreeItems(Again);
  }
  // The driver's manual-address handler takes a group or reserved (class D or E) address, or a mask with holes,
  // as it comes and then trips its own assertions in the interface: until the handler refuses them, the replay
  // leaves those records out.
  const IP4_CONFIG2_ITEM &Manual = Loaded.DataItem[Ip4Config2DataTypeManualAddress];
  bool Unusable = false;
  if (Status == EFI_SUCCESS && !EFI_ERROR(Manual.Status) && Manual.Size >= sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS)) {
    EFI_IP4_CONFIG2_MANUAL_ADDRESS First;
    std::memcpy(&First, Manual.Buffer, sizeof(First));
    const UINT32 Mask = NTOHL(*reinterpret_cast<const UINT32 *>(First.SubnetMask.Addr));
    Unusable = (First.Address.Addr[0] & 0xE0) == 0xE0 || (~Mask & (~Mask + 1)) != 0;
  }
  if ((Switches & 0x02) != 0 && !Unusable) {
    Replay(Loaded, Status, Record);
  }
  FreeItems(Loaded);
  DeleteRecord();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) {
    return 0;
  }
  // Twice, the balance over the second: the core keeps a record of every protocol it sees, and a replayed
  // address brings children up that a fresh controller never had.
  FuzzCore::RunBalanced(Run, Data, Size, "the stored record");
  return 0;
}
