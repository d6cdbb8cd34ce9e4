// Configuration strings, as a setup browser or any other caller hands them to the platform's routing protocol:
// ConfigToBlock into a block of the input's size, BlockToConfig with the input as the request, and the input
// routed (RouteConfig, ExtractConfig) into the configuration form of the real Petrel image on a virtual NIC. On
// every answer Progress stays inside the string; a BlockToConfig answer reads back through ConfigToBlock to the
// bytes it was made from; a block is never written past its size; nothing stays allocated, and a commit into the
// form, undone and made again, ends with what the first one left.
//
// Input: byte 0 [bits 0-1: 0 ConfigToBlock, 1 BlockToConfig, 2 RouteConfig to the form, 3 ExtractConfig from the
// form][bit 2: no routing header is put in front][bit 3: the text is UCS-2, else one character per byte][bit 4:
// ConfigToBlock gets no block], byte 1 the block's size for ConfigToBlock, then the text.
#include "FuzzCore.h"

#include "Ip4Config2Nv.h"

#include <HiiDatabase.h>
#include <HostedNic.h>
#include <NetworkInternal.h>

#include <Library/HiiLib.h>
#include <Uefi/Protocol/HiiConfigAccess.h>
#include <Uefi/Protocol/HiiConfigRouting.h>
#include <Uefi/Protocol/Ip4Config2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef PETREL_IMAGE
#error "the harness loads the Petrel image from PETREL_IMAGE"
#endif

namespace {

void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

constexpr EFI_GUID kFormSetGuid = {0x9b942747, 0x154e, 0x4d29, {0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b}};
constexpr UINT64 kTick = 100000; // 10 ms
constexpr UINT64 kSecond = 10000000;

struct WORLD {
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  std::u16string FormHeader; // the routing header of the form's varstore
};

// One NIC with Petrel on it and the form published, for the whole run.
WORLD &World() {
  static WORLD Built = [] {
    WORLD W;
    FuzzCore::Start();
    W.Bs = CoreSystemTable()->BootServices;
    if (EFI_ERROR(HiiDatabaseInstall())) {
      Fail("no HII database");
    }
    EFI_HANDLE Nic = nullptr;
    std::string Error;
    if (EFI_ERROR(HostedNicAdd("virtual:fuzz-form,mac=02:00:00:00:00:01", &Nic, &Error))) {
      Fail("no NIC");
    }
    EFI_HANDLE Image = nullptr;
    if (EFI_ERROR(HostedLoadImageFile(PETREL_IMAGE, &Image)) || EFI_ERROR(W.Bs->StartImage(Image, nullptr, nullptr)) ||
        EFI_ERROR(W.Bs->ConnectController(Nic, nullptr, nullptr, TRUE))) {
      Fail("Petrel did not start on the NIC");
    }
    // A policy switch to DHCP would start a run that outlives the input: no DHCP service is left to run one.
    if (gDhcp4DriverBinding.DriverBindingHandle != nullptr) {
      W.Bs->DisconnectController(Nic, gDhcp4DriverBinding.DriverBindingHandle, nullptr);
    }
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (EFI_ERROR(
            W.Bs->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&W.Routing))) ||
        EFI_ERROR(W.Bs->HandleProtocol(Nic, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&W.Config)))) {
      Fail("no routing or configuration protocol");
    }
    // The form's handle: the one config access protocol there is.
    if (EFI_ERROR(W.Bs->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count, &Handles)) ||
        Count != 1) {
      Fail("the form is not published");
    }
    CHAR16 Name[] = u"IP4_CONFIG2_IFR_NVDATA";
    EFI_STRING Header = HiiConstructConfigHdr(&kFormSetGuid, Name, Handles[0]);
    W.Bs->FreePool(Handles);
    if (Header == nullptr) {
      Fail("no header for the form");
    }
    W.FormHeader = Header;
    W.Bs->FreePool(Header);
    // HandleProtocol records its first open of each protocol for good: the routing's first look at the form's
    // handle is made here, not inside the first input.
    std::u16string Warm = W.FormHeader;
    EFI_STRING Progress = nullptr;
    EFI_STRING Results = nullptr;
    if (EFI_ERROR(W.Routing->ExtractConfig(W.Routing, Warm.data(), &Progress, &Results))) {
      Fail("the form answers no request");
    }
    W.Bs->FreePool(Results);
    return W;
  }();
  return Built;
}

// Set once something was routed to the form: what a commit set going (frames sent, ARP retries, the service's
// one-second tick) runs out before the next balance.
bool gCommitted = false;

// Back to the configuration of a fresh service: the DHCP policy (which drops a static address and its items).
void ResetConfiguration(WORLD &W) {
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
  W.Config->SetData(W.Config, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
  for (int Step = 0; Step < 3; Step++) {
    HostedClockAdvance(kTick);
  }
  if (gCommitted) {
    HostedClockAdvance(10 * kSecond);
    gCommitted = false;
  }
}

void CheckProgress(const std::u16string &Text, EFI_STRING Progress, const CHAR16 *Base, const char *What) {
  if (Progress == nullptr || Progress < Base || Progress > Base + Text.size()) {
    std::fprintf(stderr, "fuzz: %s left Progress outside the string\n", What);
    std::abort();
  }
}

std::u16string Decode(const uint8_t *Data, size_t Size, bool Wide) {
  std::u16string Text;
  if (Wide) {
    for (size_t Index = 0; Index + 1 < Size; Index += 2) {
      Text += static_cast<char16_t>(Data[Index] | (Data[Index + 1] << 8));
    }
  } else {
    for (size_t Index = 0; Index < Size; Index++) {
      Text += static_cast<char16_t>(Data[Index]);
    }
  }
  // The string ends at its first null, as every reader of it sees it.
  size_t Null = Text.find(u'\0');
  return Null == std::u16string::npos ? Text : Text.substr(0, Null);
}

UINT8 Pattern(size_t Index) { return static_cast<UINT8>(Index * 37 + 11); }

void ConfigToBlock(WORLD &W, std::u16string Text, UINTN Capacity, bool NoBlock) {
  std::vector<UINT8> Block(Capacity + 16, 0x5A);
  UINTN Size = Capacity;
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status =
      W.Routing->ConfigToBlock(W.Routing, Text.data(), NoBlock ? nullptr : Block.data(), &Size, &Progress);
  CheckProgress(Text, Progress, Text.data(), "ConfigToBlock");
  for (size_t Index = Capacity; Index < Block.size(); Index++) {
    if (Block[Index] != 0x5A) {
      Fail("ConfigToBlock wrote past the block");
    }
  }
  if (Status == EFI_BUFFER_TOO_SMALL && Size <= (NoBlock ? 0 : Capacity)) {
    Fail("ConfigToBlock asked for a block it had");
  }
  if (Status == EFI_SUCCESS && Size >= Capacity && Capacity != 0) {
    Fail("ConfigToBlock wrote an index beyond the block");
  }
}

void BlockToConfig(WORLD &W, std::u16string Text) {
  std::vector<UINT8> Block(608);
  for (size_t Index = 0; Index < Block.size(); Index++) {
    Block[Index] = Pattern(Index);
  }
  EFI_STRING Config = nullptr;
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status = W.Routing->BlockToConfig(W.Routing, Text.data(), Block.data(), Block.size(), &Config, &Progress);
  CheckProgress(Text, Progress, Text.data(), "BlockToConfig");
  if (EFI_ERROR(Status)) {
    if (Config != nullptr) {
      Fail("BlockToConfig answered a string with its failure");
    }
    return;
  }
  // Read back, every byte the answer names is the block's.
  std::vector<UINT8> Back(Block.size());
  for (size_t Index = 0; Index < Back.size(); Index++) {
    Back[Index] = static_cast<UINT8>(~Pattern(Index));
  }
  UINTN Size = Back.size();
  std::u16string Answer = Config;
  W.Bs->FreePool(Config);
  Status = W.Routing->ConfigToBlock(W.Routing, Answer.data(), Back.data(), &Size, &Progress);
  if (EFI_ERROR(Status)) {
    Fail("a BlockToConfig answer does not read back");
  }
  for (size_t Index = 0; Index < Back.size(); Index++) {
    if (Back[Index] != Pattern(Index) && Back[Index] != static_cast<UINT8>(~Pattern(Index))) {
      Fail("a BlockToConfig answer reads back to other bytes");
    }
  }
}

void RouteToForm(WORLD &W, std::u16string Text) {
  // A commit that finds a bad text shows it and waits for a key: one is there.
  HostedConsolePushKey(0, u'\r');
  EFI_STRING Progress = nullptr;
  gCommitted = true;
  W.Routing->RouteConfig(W.Routing, Text.data(), &Progress);
  CheckProgress(Text, Progress, Text.data(), "RouteConfig");
  while (HostedConsolePendingKeys() != 0) {
    EFI_INPUT_KEY Key;
    CoreSystemTable()->ConIn->ReadKeyStroke(CoreSystemTable()->ConIn, &Key);
  }
}

void ExtractFromForm(WORLD &W, std::u16string Text) {
  EFI_STRING Progress = nullptr;
  EFI_STRING Results = nullptr;
  EFI_STATUS Status = W.Routing->ExtractConfig(W.Routing, Text.data(), &Progress, &Results);
  CheckProgress(Text, Progress, Text.data(), "ExtractConfig");
  if (!EFI_ERROR(Status)) {
    if (Results == nullptr) {
      Fail("ExtractConfig succeeded without results");
    }
    W.Bs->FreePool(Results);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  World();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2) {
    return 0;
  }
  WORLD &W = World();
  const UINT8 Mode = Data[0];
  const UINTN Capacity = Data[1];
  std::u16string Body = Decode(Data + 2, Size - 2, (Mode & 0x08) != 0);
  std::u16string Text = (Mode & 0x04) != 0 ? Body : W.FormHeader + Body;

  ResetConfiguration(W);
  const FuzzCore::BALANCE Balance;
  switch (Mode & 0x03) {
  case 0:
    ConfigToBlock(W, Text, Capacity, (Mode & 0x10) != 0);
    break;
  case 1:
    BlockToConfig(W, Text);
    break;
  case 2: {
    // A commit keeps what it set (the form's copies of the values, the interface it rebuilt) until the next one:
    // a second commit of the same input, after the same reset, must end where the first ended.
    RouteToForm(W, Text);
    ResetConfiguration(W);
    const FuzzCore::BALANCE Steady;
    RouteToForm(W, Text);
    ResetConfiguration(W);
    Steady.Check("a second commit of the same configuration");
    return 0;
  }
  default:
    ExtractFromForm(W, Text);
    break;
  }
  Balance.Check("the configuration string");
  return 0;
}
