#include "BdsTftpFixture.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

template <typename... ARGS> EFI_STATUS EFIAPI Refuse(ARGS...) { return EFI_UNSUPPORTED; }

struct TEST_TFTP_NIC {
  EFI_SERVICE_BINDING_PROTOCOL DhcpBinding;
  EFI_SERVICE_BINDING_PROTOCOL MtftpBinding;
  EFI_HANDLE Handle;
};

struct TEST_CHILD {
  EFI_DHCP4_PROTOCOL Dhcp;
  EFI_MTFTP4_PROTOCOL Mtftp;
  TEST_MEDIA Marker; // what a child without its protocol carries instead
  BOOLEAN IsDhcp;
  BOOLEAN WithProtocol;
  EFI_HANDLE Handle;
  TEST_TFTP_NIC *Nic;
};

// The fixture of the running test: the services' functions have no context of their own.
struct TFTP_WORLD {
  TFTP_SCRIPT *Script = nullptr;
  TFTP_RECORD *Record = nullptr;
  EFI_BOOT_SERVICES *Core = nullptr;  // the core's own services, for the test's work
  EFI_BOOT_SERVICES *Inner = nullptr; // what the library used before the record was put in between
  EFI_BOOT_SERVICES Recording = {};
  std::vector<std::unique_ptr<TEST_TFTP_NIC>> Nics;
  std::vector<std::unique_ptr<TEST_CHILD>> Children;
};
TFTP_WORLD gWorld;

void Log(const std::string &Call) { gWorld.Record->Calls.push_back(Call); }

TEST_CHILD *ChildOf(EFI_HANDLE Handle) {
  for (auto &Child : gWorld.Children) {
    if (Child->Handle == Handle) {
      return Child.get();
    }
  }
  return nullptr;
}

// The protocol a child carries and its interface.
EFI_GUID *ChildGuid(TEST_CHILD *Child) {
  return !Child->WithProtocol ? &gTestMediaGuid : Child->IsDhcp ? &gEfiDhcp4ProtocolGuid : &gEfiMtftp4ProtocolGuid;
}
VOID *ChildInterface(TEST_CHILD *Child) {
  return !Child->WithProtocol ? static_cast<VOID *>(&Child->Marker)
         : Child->IsDhcp      ? static_cast<VOID *>(&Child->Dhcp)
                              : static_cast<VOID *>(&Child->Mtftp);
}

std::string Text(CONST UINT8 *String) {
  return String == nullptr ? std::string("<null>") : std::string(reinterpret_cast<CONST char *>(String));
}

//
// DHCPv4.
//
EFI_STATUS EFIAPI DhcpConfigure(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *Config) {
  Log("dhcp.Configure");
  TFTP_RECORD &Record = *gWorld.Record;
  Record.DhcpOptions.clear();
  Record.DhcpDefaults = Config != nullptr && Config->DiscoverTryCount == 0 && Config->DiscoverTimeout == nullptr &&
                        Config->RequestTryCount == 0 && Config->RequestTimeout == nullptr &&
                        std::memcmp(&Config->ClientAddress, "\0\0\0\0", 4) == 0 && Config->Dhcp4Callback == nullptr &&
                        Config->CallbackContext == nullptr;
  if (Config != nullptr && Config->OptionList != nullptr) {
    for (UINT32 Index = 0; Index < Config->OptionCount; Index++) {
      const UINT8 *Option = reinterpret_cast<const UINT8 *>(Config->OptionList[Index]);
      Record.DhcpOptions.emplace_back(Option, Option + 2 + Option[1]);
    }
  }
  return gWorld.Script->DhcpConfigure;
}

EFI_STATUS EFIAPI DhcpStart(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent) {
  Log("dhcp.Start");
  gWorld.Record->DhcpStartWithoutEvent = CompletionEvent == nullptr;
  return gWorld.Script->DhcpStart;
}

EFI_STATUS EFIAPI DhcpGetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode) {
  Log("dhcp.GetModeData");
  if (EFI_ERROR(gWorld.Script->DhcpGetModeData)) {
    return gWorld.Script->DhcpGetModeData;
  }
  *Mode = {};
  Mode->State = gWorld.Script->DhcpState;
  Mode->ClientAddress = DHCP_CLIENT;
  Mode->SubnetMask = DHCP_MASK;
  Mode->RouterAddress = DHCP_ROUTER;
  Mode->ServerAddress = {{192, 168, 10, 2}};
  Mode->LeaseTime = 3600;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DhcpStop(EFI_DHCP4_PROTOCOL *This) {
  Log("dhcp.Stop");
  return EFI_SUCCESS;
}

//
// MTFTPv4.
//
EFI_STATUS EFIAPI MtftpConfigure(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_CONFIG_DATA *Config) {
  Log("mtftp.Configure");
  gWorld.Record->MtftpConfig = Config != nullptr ? *Config : EFI_MTFTP4_CONFIG_DATA{};
  return gWorld.Script->MtftpConfigure;
}

// An OACK packet with the options given, in pool the caller releases.
EFI_MTFTP4_PACKET *Oack(const std::vector<std::pair<std::string, std::string>> &Options, UINT32 *Length) {
  BYTES Bytes = {0, EFI_MTFTP4_OPCODE_OACK};
  for (const auto &[Name, Value] : Options) {
    Bytes.insert(Bytes.end(), Name.begin(), Name.end());
    Bytes.push_back(0);
    Bytes.insert(Bytes.end(), Value.begin(), Value.end());
    Bytes.push_back(0);
  }
  *Length = static_cast<UINT32>(Bytes.size());
  return static_cast<EFI_MTFTP4_PACKET *>(AllocateCopyPool(Bytes.size(), Bytes.data()));
}

std::string TsizeText() {
  const TFTP_SCRIPT &Script = *gWorld.Script;
  return Script.TsizeValue.empty() ? std::to_string(Script.File.size()) : Script.TsizeValue;
}

EFI_STATUS EFIAPI MtftpGetInfo(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_OVERRIDE_DATA *OverrideData, UINT8 *Filename,
                               UINT8 *ModeStr, UINT8 OptionCount, EFI_MTFTP4_OPTION *OptionList, UINT32 *PacketLength,
                               EFI_MTFTP4_PACKET **Packet) {
  Log("mtftp.GetInfo");
  TFTP_RECORD &Record = *gWorld.Record;
  const TFTP_SCRIPT &Script = *gWorld.Script;
  Record.InfoName = Text(Filename);
  Record.InfoPlain = OverrideData == nullptr && ModeStr == nullptr;
  Record.InfoOptions.clear();
  for (UINT8 Index = 0; OptionList != nullptr && Index < OptionCount; Index++) {
    Record.InfoOptions.emplace_back(Text(OptionList[Index].OptionStr), Text(OptionList[Index].ValueStr));
  }
  if (Script.Tsize == TSIZE_ANSWER::GetInfoFails) {
    return EFI_TFTP_ERROR;
  }
  std::vector<std::pair<std::string, std::string>> Options;
  if (Script.OptionBeforeTsize || Script.Tsize == TSIZE_ANSWER::NotInReply) {
    Options.emplace_back("blksize", std::to_string(Script.BlockSize));
  }
  if (Script.Tsize != TSIZE_ANSWER::NotInReply) {
    Options.emplace_back("tsize", TsizeText());
  }
  *Packet = Oack(Options, PacketLength);
  return *Packet == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// The options of an OACK, pointing into the packet, in an option list of pool.
EFI_STATUS EFIAPI MtftpParseOptions(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLen, EFI_MTFTP4_PACKET *Packet,
                                    UINT32 *OptionCount, EFI_MTFTP4_OPTION **OptionList) {
  Log("mtftp.ParseOptions");
  if (gWorld.Script->Tsize == TSIZE_ANSWER::ParseFails) {
    return EFI_PROTOCOL_ERROR;
  }
  UINT8 *Bytes = reinterpret_cast<UINT8 *>(Packet);
  std::vector<EFI_MTFTP4_OPTION> Options;
  for (UINT32 Offset = 2; Offset < PacketLen;) {
    UINT8 *Name = Bytes + Offset;
    Offset += static_cast<UINT32>(std::strlen(reinterpret_cast<char *>(Name))) + 1;
    UINT8 *Value = Bytes + Offset;
    Offset += static_cast<UINT32>(std::strlen(reinterpret_cast<char *>(Value))) + 1;
    Options.push_back({Name, Value});
  }
  *OptionCount = static_cast<UINT32>(Options.size());
  *OptionList =
      static_cast<EFI_MTFTP4_OPTION *>(AllocateCopyPool(Options.size() * sizeof(EFI_MTFTP4_OPTION), Options.data()));
  return *OptionList == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Hands Packet to the token's CheckPacket; FALSE when it asks to stop.
BOOLEAN Deliver(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token, BYTES Packet) {
  EFI_STATUS Status = Token->CheckPacket(This, Token, static_cast<UINT16>(Packet.size()),
                                         reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet.data()));
  if (Status != EFI_SUCCESS) {
    gWorld.Record->RefusedPackets++;
    return FALSE;
  }
  return TRUE;
}

// The whole file goes past CheckPacket, as a driver that keeps counting after the buffer is full; the buffer
// takes what fits.
EFI_STATUS EFIAPI MtftpReadFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  const TFTP_SCRIPT &Script = *gWorld.Script;
  Log("mtftp.ReadFile(" + std::to_string(Token->BufferSize) + ")");
  gWorld.Record->Tokens.push_back({Text(Token->Filename), Token->BufferSize,
                                   Token->Event == nullptr && Token->OverrideData == nullptr &&
                                       Token->ModeStr == nullptr && Token->OptionCount == 0 &&
                                       Token->OptionList == nullptr && Token->Context != nullptr &&
                                       Token->CheckPacket == BdsFileTftpProgress && Token->TimeoutCallback == nullptr &&
                                       Token->PacketNeeded == nullptr});
  if (EFI_ERROR(Script.ReadFileStatus)) {
    Token->Status = Script.ReadFileStatus;
    return Script.ReadFileStatus;
  }
  if (Script.LeadingOack) {
    BYTES Oack = {0, EFI_MTFTP4_OPCODE_OACK, 't', 's', 'i', 'z', 'e', 0, '9', '9', 0};
    BYTES Runt = {0, EFI_MTFTP4_OPCODE_DATA, 0};
    BYTES Error = {0, EFI_MTFTP4_OPCODE_ERROR, 0, 0, 'x', 0};
    if (!Deliver(This, Token, Oack) || !Deliver(This, Token, Runt) || !Deliver(This, Token, Error)) {
      return EFI_ABORTED;
    }
  }
  UINT8 *Buffer = static_cast<UINT8 *>(Token->Buffer);
  UINT16 Block = 1;
  for (UINTN Offset = 0;; Offset += Script.BlockSize, Block++) {
    UINTN Count = std::min<UINTN>(Script.BlockSize, Script.File.size() - Offset);
    BYTES Packet = {0, EFI_MTFTP4_OPCODE_DATA, static_cast<UINT8>(Block >> 8), static_cast<UINT8>(Block)};
    Packet.insert(Packet.end(), Script.File.begin() + static_cast<std::ptrdiff_t>(Offset),
                  Script.File.begin() + static_cast<std::ptrdiff_t>(Offset + Count));
    if (!Deliver(This, Token, Packet)) {
      return EFI_ABORTED;
    }
    if (Offset < Token->BufferSize) {
      std::memcpy(Buffer + Offset, Packet.data() + 4, std::min<UINT64>(Count, Token->BufferSize - Offset));
    }
    if (Count < Script.BlockSize) {
      break;
    }
  }
  if (Script.File.size() > Token->BufferSize) {
    Token->Status = EFI_BUFFER_TOO_SMALL;
    return EFI_BUFFER_TOO_SMALL;
  }
  Token->BufferSize = Script.ReportsMore ? Token->BufferSize + 1 : Script.File.size();
  Token->Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

//
// The service bindings.
//
EFI_STATUS CreateChild(TEST_TFTP_NIC *Nic, BOOLEAN IsDhcp, EFI_HANDLE *ChildHandle) {
  const TFTP_SCRIPT &Script = *gWorld.Script;
  std::string Name = IsDhcp ? "dhcp" : "mtftp";
  EFI_STATUS Scripted = IsDhcp ? Script.DhcpCreateChild : Script.MtftpCreateChild;
  if (EFI_ERROR(Scripted)) {
    Log(Name + ".CreateChild(failed)");
    return Scripted;
  }
  auto Child = std::make_unique<TEST_CHILD>();
  Child->Dhcp = {};
  Child->Dhcp.GetModeData = DhcpGetModeData;
  Child->Dhcp.Configure = DhcpConfigure;
  Child->Dhcp.Start = DhcpStart;
  Child->Dhcp.RenewRebind = Refuse;
  Child->Dhcp.Release = Refuse;
  Child->Dhcp.Stop = DhcpStop;
  Child->Dhcp.Build = Refuse;
  Child->Dhcp.TransmitReceive = Refuse;
  Child->Dhcp.Parse = Refuse;
  Child->Mtftp = {};
  Child->Mtftp.GetModeData = Refuse;
  Child->Mtftp.Configure = MtftpConfigure;
  Child->Mtftp.GetInfo = MtftpGetInfo;
  Child->Mtftp.ParseOptions = MtftpParseOptions;
  Child->Mtftp.ReadFile = MtftpReadFile;
  Child->Mtftp.WriteFile = Refuse;
  Child->Mtftp.ReadDirectory = Refuse;
  Child->Mtftp.Poll = Refuse;
  Child->Marker = {1};
  Child->IsDhcp = IsDhcp;
  Child->WithProtocol = !(IsDhcp ? Script.DhcpChildWithoutProtocol : Script.MtftpChildWithoutProtocol);
  Child->Nic = Nic;
  Child->Handle = nullptr;
  EFI_GUID *Guid = ChildGuid(Child.get());
  VOID *Interface = ChildInterface(Child.get());
  EFI_STATUS Status = gWorld.Core->InstallProtocolInterface(&Child->Handle, Guid, EFI_NATIVE_INTERFACE, Interface);
  if (EFI_ERROR(Status)) {
    Log(Name + ".CreateChild(failed)");
    return Status;
  }
  Log(Name + ".CreateChild");
  *ChildHandle = Child->Handle;
  gWorld.Record->LiveChildren++;
  gWorld.Children.push_back(std::move(Child));
  return EFI_SUCCESS;
}

EFI_STATUS DestroyChild(BOOLEAN IsDhcp, EFI_HANDLE ChildHandle) {
  std::string Name = IsDhcp ? "dhcp" : "mtftp";
  TEST_CHILD *Child = ChildOf(ChildHandle);
  if (Child == nullptr || Child->IsDhcp != IsDhcp) {
    Log(Name + ".DestroyChild(not a child)");
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID *Guid = ChildGuid(Child);
  VOID *Interface = ChildInterface(Child);
  // A child still open by driver is a child its user forgot to close.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  BOOLEAN StillOpen = FALSE;
  if (!EFI_ERROR(gWorld.Core->OpenProtocolInformation(ChildHandle, Guid, &Entries, &Count))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      StillOpen |= (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    }
    gWorld.Core->FreePool(Entries);
  }
  if (StillOpen) {
    Log(Name + ".DestroyChild(still open)");
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status = gWorld.Core->UninstallProtocolInterface(ChildHandle, Guid, Interface);
  Log(Name + ".DestroyChild" + (EFI_ERROR(Status) ? "(refused)" : ""));
  if (!EFI_ERROR(Status)) {
    Child->Handle = nullptr;
    gWorld.Record->LiveChildren--;
  }
  return Status;
}

TEST_TFTP_NIC *NicOfDhcpBinding(EFI_SERVICE_BINDING_PROTOCOL *This) { return reinterpret_cast<TEST_TFTP_NIC *>(This); }
TEST_TFTP_NIC *NicOfMtftpBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  return reinterpret_cast<TEST_TFTP_NIC *>(reinterpret_cast<UINT8 *>(This) - offsetof(TEST_TFTP_NIC, MtftpBinding));
}
EFI_STATUS EFIAPI DhcpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  return CreateChild(NicOfDhcpBinding(This), TRUE, ChildHandle);
}
EFI_STATUS EFIAPI DhcpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  return DestroyChild(TRUE, ChildHandle);
}
EFI_STATUS EFIAPI MtftpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  return CreateChild(NicOfMtftpBinding(This), FALSE, ChildHandle);
}
EFI_STATUS EFIAPI MtftpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  return DestroyChild(FALSE, ChildHandle);
}

//
// The library's boot services, recorded.
//
std::string ChildProtocolName(EFI_GUID *Protocol) {
  if (CompareGuid(Protocol, &gEfiDhcp4ProtocolGuid)) {
    return "dhcp";
  }
  if (CompareGuid(Protocol, &gEfiMtftp4ProtocolGuid)) {
    return "mtftp";
  }
  return "";
}

EFI_STATUS EFIAPI RecordOpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                                     EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  EFI_STATUS Status =
      gWorld.Inner->OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
  std::string Name = ChildProtocolName(Protocol);
  TEST_CHILD *Child = ChildOf(Handle);
  if (!Name.empty() && !EFI_ERROR(Status)) {
    BOOLEAN Proper = Child != nullptr && Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER && AgentHandle == gImageHandle &&
                     ControllerHandle == Child->Nic->Handle;
    Log(Name + ".Open" + (Proper ? "" : "(not by driver for the controller)"));
  }
  return Status;
}

EFI_STATUS EFIAPI RecordCloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                      EFI_HANDLE ControllerHandle) {
  EFI_STATUS Status = gWorld.Inner->CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle);
  std::string Name = ChildProtocolName(Protocol);
  if (!Name.empty()) {
    Log(Name + ".Close" + (EFI_ERROR(Status) ? "(refused)" : ""));
  }
  return Status;
}

EFI_STATUS EFIAPI RecordAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                      EFI_PHYSICAL_ADDRESS *Memory) {
  EFI_STATUS Status = gWorld.Inner->AllocatePages(Type, MemoryType, Pages, Memory);
  Log("AllocatePages(" + std::to_string(Pages) + (MemoryType == EfiBootServicesCode ? "" : ", not code") +
      (EFI_ERROR(Status) ? ", failed" : "") + ")");
  return Status;
}

EFI_STATUS EFIAPI RecordFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  EFI_STATUS Status = gWorld.Inner->FreePages(Memory, Pages);
  Log("FreePages(" + std::to_string(Pages) + (EFI_ERROR(Status) ? ", failed" : "") + ")");
  return Status;
}

} // namespace

void BdsTftpFixture::SetUp() {
  BdsFileFixture::SetUp();
  gWorld.Script = &Script;
  gWorld.Record = &Record;
  gWorld.Core = Bs;
  gWorld.Inner = gBS;
  gWorld.Recording = *gBS;
  gWorld.Recording.OpenProtocol = RecordOpenProtocol;
  gWorld.Recording.CloseProtocol = RecordCloseProtocol;
  gWorld.Recording.AllocatePages = RecordAllocatePages;
  gWorld.Recording.FreePages = RecordFreePages;
  gBS = &gWorld.Recording;
}

void BdsTftpFixture::TearDown() {
  EXPECT_EQ(Record.LiveChildren, 0u) << "children outlived the test";
  // Children the library left behind go before the core does.
  for (auto &Child : gWorld.Children) {
    if (Child->Handle != nullptr) {
      gWorld.Core->UninstallProtocolInterface(Child->Handle, ChildGuid(Child.get()), ChildInterface(Child.get()));
    }
  }
  gBS = gWorld.Inner;
  BdsFileFixture::TearDown();
  gWorld.Children.clear();
  gWorld.Nics.clear();
  gWorld.Script = nullptr;
  gWorld.Record = nullptr;
}

EFI_HANDLE BdsTftpFixture::AddTftpNic(const std::u16string &Path, bool WithDhcp) {
  auto Nic = std::make_unique<TEST_TFTP_NIC>();
  Nic->DhcpBinding = {DhcpCreateChild, DhcpDestroyChild};
  Nic->MtftpBinding = {MtftpCreateChild, MtftpDestroyChild};
  std::vector<std::pair<EFI_GUID *, VOID *>> Interfaces = {{&gEfiMtftp4ServiceBindingProtocolGuid, &Nic->MtftpBinding}};
  if (WithDhcp) {
    Interfaces.emplace_back(&gEfiDhcp4ServiceBindingProtocolGuid, &Nic->DhcpBinding);
  }
  Nic->Handle = AddHandle(Path, Interfaces);
  gWorld.Nics.push_back(std::move(Nic));
  return gWorld.Nics.back()->Handle;
}

void BdsTftpFixture::ClearRecord() {
  UINTN Live = Record.LiveChildren;
  Record = {};
  Record.LiveChildren = Live;
}

UINT64 BdsTftpFixture::CodePages() {
  UINTN MapSize = 0, MapKey = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EXPECT_EQ(Bs->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> Map(MapSize + 16 * DescriptorSize);
  MapSize = Map.size();
  EXPECT_EQ(Bs->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &MapKey, &DescriptorSize,
                             &Version),
            EFI_SUCCESS);
  UINT64 Pages = 0;
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR Descriptor;
    std::memcpy(&Descriptor, Map.data() + Offset, sizeof(Descriptor));
    if (Descriptor.Type == EfiBootServicesCode) {
      Pages += Descriptor.NumberOfPages;
    }
  }
  return Pages;
}
