// The stored configuration record of the IPv4 driver: arbitrary bytes in the controller's variable, read by the
// load path into a configuration context whose items are laid out as the driver's setup lays them out. What a
// load accepts must survive a save and a second load unchanged, and nothing may stay allocated afterwards.
//
// Input: one byte of switches (bit 0: give the record a sum that checks, so the search gets past the checksum),
// then the record.
#include "FuzzCore.h"

#include "Ip4Config2Impl.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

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

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) {
    return 0;
  }
  const UINT8 Switches = Data[0];
  std::vector<UINT8> Record(Data + 1, Data + Size);
  if ((Switches & 0x01) != 0 && Record.size() >= sizeof(IP4_CONFIG2_STORED_RECORD)) {
    Record[0] = Record[1] = 0;
    const UINT16 Sum = static_cast<UINT16>(~NetBlockChecksum(Record.data(), static_cast<UINT32>(Record.size())));
    std::memcpy(Record.data(), &Sum, sizeof(Sum));
  }

  const FuzzCore::BALANCE Balance;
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
  FreeItems(Loaded);
  DeleteRecord();
  Balance.Check("the stored record");
  return 0;
}
