// ifconfig: the IPv4 configuration of every interface that publishes EFI_IP4_CONFIG2_PROTOCOL, read and changed
// through that protocol only.
#include "ShellInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/Ip4Config2.h>
#include <Uefi/Protocol/SimpleNetwork.h>

namespace {

// How long "-s NAME static" waits for the manual address to take, and how often it looks.
constexpr UINTN IFCONFIG_APPLY_TIMEOUT_US = 3000000;
// With these values a wait makes at most 300 pauses of 10 ms, and so 301 reads, before it gives up
// at 3 s.
constexpr UINTN IFCONFIG_APPLY_POLL_US = 10000;

// One interface as it stood when the command started. Info is a snapshot that is not refreshed
// after a change, whereas calls through Config reach the live settings.
struct IFCONFIG_INTERFACE {
  EFI_HANDLE Handle;
  EFI_IP4_CONFIG2_PROTOCOL *Config;
  // Pool: the record and the route table the protocol put after it.
  EFI_IP4_CONFIG2_INTERFACE_INFO *Info;
};

// Owns the array and the Info record of each of its first Count entries. References and pointers
// into Entries, such as the ones SetCommand and FindInterface hand on, are good only while this
// object lives.
struct IFCONFIG_INTERFACES {
  IFCONFIG_INTERFACE *Entries = nullptr;
  UINTN Count = 0;

  IFCONFIG_INTERFACES() = default;
  // A copy would share the pool pointers, and the two destructors would free them twice.
  IFCONFIG_INTERFACES(const IFCONFIG_INTERFACES &) = delete;
  IFCONFIG_INTERFACES &operator=(const IFCONFIG_INTERFACES &) = delete;
  ~IFCONFIG_INTERFACES() {
    // Only entries below Count are known to have a record. A slot that failed half way lies past
    // Count and has no Info to free.
    for (UINTN Index = 0; Index < Count; Index++) {
      FreePool(Entries[Index].Info);
    }
    if (Entries != nullptr) {
      FreePool(Entries);
    }
  }
};

VOID PrintUsage() {
  ErrorPrint(u"ifconfig: usage: ifconfig -l [NAME] | -s NAME dhcp | -s NAME static IP MASK GATEWAY |\r\n"
             u"                 -s NAME dns IP... | -r [NAME]\r\n");
}

BOOLEAN IsWord(CONST CHAR16 *Argument, CONST CHAR16 *Word) { return StriCmp(Argument, Word) == 0; }


// Every interface, in the order of their names.
EFI_STATUS CollectInterfaces(IFCONFIG_INTERFACES *Interfaces) {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiIp4Config2ProtocolGuid, nullptr, &HandleCount, &Handles);
  // No handle with the protocol is an empty list, not an error. SelectInterfaces decides what that
  // means for the command.
  if (Status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Room for every handle, though Count starts at zero and moves only when an entry is complete.
  Interfaces->Entries = static_cast<IFCONFIG_INTERFACE *>(AllocateZeroPool(HandleCount * sizeof(IFCONFIG_INTERFACE)));
  if (Interfaces->Entries == nullptr) {
    FreePool(Handles);
    return EFI_OUT_OF_RESOURCES;
  }
  // Status is a success on entry, and the first interface that cannot be read ends the loop, so
  // the caller gets either the full list or an error.
  for (UINTN Index = 0; Index < HandleCount && !EFI_ERROR(Status); Index++) {
    IFCONFIG_INTERFACE *Entry = &Interfaces->Entries[Interfaces->Count];
    Entry->Handle = Handles[Index];
    Status =
        gBS->HandleProtocol(Handles[Index], &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Entry->Config));
    if (!EFI_ERROR(Status)) {
      Status = ShellReadInterfaceInfo(Entry->Config, &Entry->Info);
    }
    // Counting comes last because the destructor frees Info for every counted entry. After a
    // failure the slot stays uncounted and ShellReadInterfaceInfo has left its Info null.
    if (!EFI_ERROR(Status)) {
      Interfaces->Count++;
    }
  }
  FreePool(Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Insertion sort by neighbour swaps. With eth0, eth2, eth1 the pass for Sorted = 2 swaps eth1
  // with eth2, then stops because eth0 is not greater than eth1. Moving whole entries keeps
  // handle, protocol and record together.
  for (UINTN Sorted = 1; Sorted < Interfaces->Count; Sorted++) {
    for (UINTN Index = Sorted; Index > 0 && StrCmp(Interfaces->Entries[Index - 1].Info->Name,
                                                   Interfaces->Entries[Index].Info->Name) > 0;
         Index--) {
      IFCONFIG_INTERFACE Swap = Interfaces->Entries[Index];
      Interfaces->Entries[Index] = Interfaces->Entries[Index - 1];
      Interfaces->Entries[Index - 1] = Swap;
    }
  }
  return EFI_SUCCESS;
}

// Returns a pointer into the array, or null when no name matches. With several matches the first
// in sorted order wins.
IFCONFIG_INTERFACE *FindInterface(IFCONFIG_INTERFACES *Interfaces, CONST CHAR16 *Name) {
  for (UINTN Index = 0; Index < Interfaces->Count; Index++) {
    if (StriCmp(Interfaces->Entries[Index].Info->Name, Name) == 0) {
      return &Interfaces->Entries[Index];
    }
  }
  return nullptr;
}

// The interfaces a command works on: the one named (NULL: all of them). *First and *Count select them.
EFI_STATUS SelectInterfaces(IFCONFIG_INTERFACES *Interfaces, CONST CHAR16 *Name, UINTN *First, UINTN *Count) {
  // Failures are reported here, so callers just pass the status on. *First and *Count are written
  // only on success, which is why callers start them at zero.
  EFI_STATUS Status = CollectInterfaces(Interfaces);
  if (EFI_ERROR(Status)) {
    ErrorPrint(u"ifconfig: cannot read the interfaces: %r\r\n", Status);
    return Status;
  }
  if (Name == nullptr) {
    if (Interfaces->Count == 0) {
      ErrorPrint(u"ifconfig: there is no network interface\r\n");
      return EFI_NOT_FOUND;
    }
    *First = 0;
    *Count = Interfaces->Count;
    return EFI_SUCCESS;
  }
  // The match is turned into an index, so a named interface and the whole list look the same to
  // the caller: a range of Count entries from First.
  IFCONFIG_INTERFACE *Found = FindInterface(Interfaces, Name);
  if (Found == nullptr) {
    ErrorPrint(u"ifconfig: no interface '%s'\r\n", Name);
    return EFI_NOT_FOUND;
  }
  *First = static_cast<UINTN>(Found - Interfaces->Entries);
  *Count = 1;
  return EFI_SUCCESS;
}

// Addresses are kept in network byte order, so Addr[0] is the leftmost number and no conversion is
// needed.
VOID PrintAddress(CONST EFI_IPv4_ADDRESS &Address) {
  Print(u"%d.%d.%d.%d", Address.Addr[0], Address.Addr[1], Address.Addr[2], Address.Addr[3]);
}

BOOLEAN IsZero(CONST EFI_IPv4_ADDRESS &Address) { return EFI_IP4(Address) == 0; }

// A whole argument of the form a.b.c.d.
BOOLEAN ParseAddress(CONST CHAR16 *Text, EFI_IPv4_ADDRESS *Address) {
  CHAR16 *End = nullptr;
  UINT8 Prefix = 0;
  if (RETURN_ERROR(StrToIpv4Address(Text, &End, Address, &Prefix)) || End == nullptr || *End != 0 ||
      Prefix != MAX_UINT8) {
    ErrorPrint(u"ifconfig: '%s' is not an IPv4 address\r\n", Text);
    return FALSE;
  }
  return TRUE;
}

// A data item of variable size, in pool; EFI_NOT_FOUND when the item holds nothing.
EFI_STATUS ReadItem(EFI_IP4_CONFIG2_PROTOCOL *Config, EFI_IP4_CONFIG2_DATA_TYPE Type, VOID **Data, UINTN *Size) {
  *Data = nullptr;
  *Size = 0;
  // A query with size zero: EFI_BUFFER_TOO_SMALL is the expected answer when there is data, and it
  // leaves the needed size in *Size. Any other answer ends here with *Data null, even a success,
  // so callers check the size as well as the status.
  EFI_STATUS Status = Config->GetData(Config, Type, Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
  }
  *Data = AllocateZeroPool(*Size);
  if (*Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // If the item grew since the query, this read fails and its error is returned. There is no
  // second attempt, unlike in ShellReadInterfaceInfo.
  Status = Config->GetData(Config, Type, Size, *Data);
  // On failure the buffer is released and both outputs cleared, so the caller frees *Data only
  // when it is not null.
  if (EFI_ERROR(Status)) {
    FreePool(*Data);
    *Data = nullptr;
    *Size = 0;
  }
  return Status;
}

VOID ListInterface(CONST IFCONFIG_INTERFACE &Interface) {
  CONST EFI_IP4_CONFIG2_INTERFACE_INFO *Info = Interface.Info;
  EFI_IP4_CONFIG2_PROTOCOL *Config = Interface.Config;
  Print(u"name            : %s\r\n", Info->Name);

  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  // The result is not checked: Snp stays null when nothing is found, and the media line then says
  // unknown.
  NetSnpHandleOf(Interface.Handle, &Snp);
  CONST CHAR16 *Media = u"Media state unknown";
  // MediaPresent means something only when the driver says it can detect media, so without that
  // support the state stays unknown.
  if (Snp != nullptr && Snp->Mode != nullptr && Snp->Mode->MediaPresentSupported) {
    Media = Snp->Mode->MediaPresent ? u"Media present" : u"Media disconnected";
  }
  Print(u"media state     : %s\r\n", Media);

  // Starts at a value that is neither static nor dhcp, so only what GetData stores can select one
  // of those two words.
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyMax;
  UINTN Size = sizeof(Policy);
  EFI_STATUS Status = Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, &Policy);
  if (EFI_ERROR(Status)) {
    Print(u"policy          : (%r)\r\n", Status);
  } else {
    Print(u"policy          : %s\r\n", Policy == Ip4Config2PolicyStatic ? u"static"
                                       : Policy == Ip4Config2PolicyDhcp  ? u"dhcp"
                                                                         : u"unknown");
  }

  Print(u"mac address     : ");
  // The size comes from the record, so it is capped at the array it indexes.
  UINTN MacSize = MIN(static_cast<UINTN>(Info->HwAddressSize), sizeof(Info->HwAddress.Addr));
  for (UINTN Index = 0; Index < MacSize; Index++) {
    Print(Index == 0 ? u"%02X" : u":%02X", Info->HwAddress.Addr[Index]);
  }
  Print(u"\r\n");

  // The controller's path is what a network boot path starts with.
  CHAR16 *PathText = nullptr;
  // The path still belongs to the handle and is not freed here; the text made from it is ours and
  // is freed after printing.
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Interface.Handle);
  if (Path != nullptr) {
    PathText = ConvertDevicePathToText(Path, FALSE, FALSE);
  }
  Print(u"device path     : %s\r\n", PathText != nullptr ? PathText : u"none");
  if (PathText != nullptr) {
    FreePool(PathText);
  }

  Print(u"ipv4 address    : ");
  PrintAddress(Info->StationAddress);
  Print(u"\r\nsubnet mask     : ");
  PrintAddress(Info->SubnetMask);

  // The gateways in effect are the default routes, whether set by hand or learnt from a lease.
  Print(u"\r\ndefault gateway :");
  UINTN Gateways = 0;
  for (UINT32 Index = 0; Info->RouteTable != nullptr && Index < Info->RouteTableSize; Index++) {
    CONST EFI_IP4_ROUTE_TABLE &Route = Info->RouteTable[Index];
    if (IsZero(Route.SubnetAddress) && IsZero(Route.SubnetMask)) {
      Print(u" ");
      PrintAddress(Route.GatewayAddress);
      Gateways++;
    }
  }
  Print(Gateways == 0 ? u" none\r\n" : u"\r\n");

  VOID *Data = nullptr;
  Status = ReadItem(Config, Ip4Config2DataTypeDnsServer, &Data, &Size);
  Print(u"dns servers     :");
  // An item that is missing and one too short for a single address both count as no servers.
  if (Status == EFI_NOT_FOUND || (!EFI_ERROR(Status) && Size < sizeof(EFI_IPv4_ADDRESS))) {
    Print(u" none");
  } else if (EFI_ERROR(Status)) {
    Print(u" (%r)", Status);
  } else {
    // The item is a bare array of 4-byte addresses, so a size of 8 gives two servers.
    for (UINTN Index = 0; Index < Size / sizeof(EFI_IPv4_ADDRESS); Index++) {
      Print(u" ");
      PrintAddress(static_cast<EFI_IPv4_ADDRESS *>(Data)[Index]);
    }
  }
  Print(u"\r\n");
  if (Data != nullptr) {
    FreePool(Data);
  }

  Print(u"routes          : %d\r\n", Info->RouteTable != nullptr ? Info->RouteTableSize : 0);
  for (UINT32 Index = 0; Info->RouteTable != nullptr && Index < Info->RouteTableSize; Index++) {
    CONST EFI_IP4_ROUTE_TABLE &Route = Info->RouteTable[Index];
    Print(u"  ");
    PrintAddress(Route.SubnetAddress);
    Print(u"/");
    PrintAddress(Route.SubnetMask);
    Print(u" gateway ");
    PrintAddress(Route.GatewayAddress);
    Print(u"\r\n");
  }
}

EFI_STATUS SetItem(CONST IFCONFIG_INTERFACE &Interface, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size, VOID *Data,
                   CONST CHAR16 *What) {
  // The one place where ifconfig writes a setting. What is used only to name the item in the error
  // message, so callers need not print a failure again.
  EFI_STATUS Status = Interface.Config->SetData(Interface.Config, Type, Size, Data);
  // A manual address may take a while (the protocol says so with EFI_NOT_READY); the caller waits for it.
  if (EFI_ERROR(Status) && !(Type == Ip4Config2DataTypeManualAddress && Status == EFI_NOT_READY)) {
    ErrorPrint(u"ifconfig: %s: cannot set the %s: %r\r\n", Interface.Info->Name, What, Status);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetPolicy(CONST IFCONFIG_INTERFACE &Interface, EFI_IP4_CONFIG2_POLICY Policy) {
  return SetItem(Interface, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy, u"policy");
}

// Runs the platform until the manual address can be read back, so that what follows the command already has it.
EFI_STATUS WaitForManualAddress(CONST IFCONFIG_INTERFACE &Interface) {
  // Needed after SetItem, which returns success for a manual address that is still pending. Only
  // EFI_NOT_READY keeps the loop going; any other status ends it at once.
  EFI_STATUS Status = EFI_NOT_READY;
  for (UINTN Waited = 0;; Waited += IFCONFIG_APPLY_POLL_US) {
    EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual;
    UINTN Size = sizeof(Manual);
    Status = Interface.Config->GetData(Interface.Config, Ip4Config2DataTypeManualAddress, &Size, &Manual);
    // More than one entry is there when someone else stored them; the first is the one in use.
    if (Status == EFI_BUFFER_TOO_SMALL) {
      Status = EFI_SUCCESS;
    }
    // The limit is tested after a read, so there is a last look at the full 3 s. Waited adds up
    // the pauses only, not the time spent in GetData. On a timeout Status is still EFI_NOT_READY
    // and is returned as the error.
    if (Status != EFI_NOT_READY || Waited >= IFCONFIG_APPLY_TIMEOUT_US) {
      break;
    }
    gBS->Stall(IFCONFIG_APPLY_POLL_US);
  }
  if (EFI_ERROR(Status)) {
    ErrorPrint(u"ifconfig: %s: the manual address did not take: %r\r\n", Interface.Info->Name, Status);
  }
  return Status;
}

// Argv[0] to Argv[2] are the address, the mask and the gateway; SetCommand has already checked
// that there are exactly three.
EFI_STATUS SetStatic(CONST IFCONFIG_INTERFACE &Interface, CHAR16 **Argv) {
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual;
  EFI_IPv4_ADDRESS Gateway;
  if (!ParseAddress(Argv[0], &Manual.Address) || !ParseAddress(Argv[1], &Manual.SubnetMask) ||
      !ParseAddress(Argv[2], &Gateway)) {
    return EFI_INVALID_PARAMETER;
  }
  // Nothing changes unless all three make sense together.
  IP4_ADDR Mask = EFI_NTOHL(Manual.SubnetMask);
  if (Mask == 0 || NetPrefixLength(Mask) == IP4_MASK_NUM) {
    ErrorPrint(u"ifconfig: '%s' is not a subnet mask\r\n", Argv[1]);
    return EFI_INVALID_PARAMETER;
  }
  if (!NetIsUnicastAddress(EFI_NTOHL(Manual.Address), Mask)) {
    ErrorPrint(u"ifconfig: '%s' is not a host address in a subnet of mask %s\r\n", Argv[0], Argv[1]);
    return EFI_INVALID_PARAMETER;
  }
  if (!IsZero(Gateway) && !NetIsUnicastAddress(EFI_NTOHL(Gateway), Mask)) {
    ErrorPrint(u"ifconfig: '%s' cannot be a gateway\r\n", Argv[2]);
    return EFI_INVALID_PARAMETER;
  }
  // The policy must be static first, since the protocol does not accept a manual address under
  // DHCP. Each later step runs only if the one before succeeded, and the steps already done are
  // not undone on a failure.
  EFI_STATUS Status = SetPolicy(Interface, Ip4Config2PolicyStatic);
  if (!EFI_ERROR(Status)) {
    Status = SetItem(Interface, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual, u"manual address");
  }
  if (!EFI_ERROR(Status)) {
    Status = WaitForManualAddress(Interface);
  }
  // 0.0.0.0 is no gateway.
  if (!EFI_ERROR(Status) && !IsZero(Gateway)) {
    Status = SetItem(Interface, Ip4Config2DataTypeGateway, sizeof(Gateway), &Gateway, u"gateway");
  }
  return Status;
}

// Count is at least 1, because SetCommand takes the dns form only with three or more arguments.
EFI_STATUS SetDns(CONST IFCONFIG_INTERFACE &Interface, CHAR16 **Argv, UINTN Count) {
  EFI_IPv4_ADDRESS *Servers = static_cast<EFI_IPv4_ADDRESS *>(AllocateZeroPool(Count * sizeof(EFI_IPv4_ADDRESS)));
  if (Servers == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  // Every address is parsed before anything is set, so one bad argument leaves the present servers
  // as they are.
  for (UINTN Index = 0; Index < Count && !EFI_ERROR(Status); Index++) {
    if (!ParseAddress(Argv[Index], &Servers[Index])) {
      Status = EFI_INVALID_PARAMETER;
    }
  }
  if (!EFI_ERROR(Status)) {
    // The list goes over in one call and replaces the old one rather than adding to it. The policy
    // is not touched here.
    Status = SetItem(Interface, Ip4Config2DataTypeDnsServer, Count * sizeof(EFI_IPv4_ADDRESS), Servers,
                     u"DNS servers");
  }
  FreePool(Servers);
  return Status;
}

EFI_STATUS Renew(CONST IFCONFIG_INTERFACE &Interface);

// "-s NAME dhcp | static IP MASK GATEWAY | dns IP...": Argv[0] is NAME.
EFI_STATUS SetCommand(CHAR16 **Argv, UINTN Argc) {
  BOOLEAN Dhcp = Argc == 2 && IsWord(Argv[1], u"dhcp");
  BOOLEAN Static = Argc == 5 && IsWord(Argv[1], u"static");
  BOOLEAN Dns = Argc >= 3 && IsWord(Argv[1], u"dns");
  if (!Dhcp && !Static && !Dns) {
    PrintUsage();
    return EFI_INVALID_PARAMETER;
  }
  IFCONFIG_INTERFACES Interfaces;
  UINTN First = 0;
  UINTN Count = 0;
  EFI_STATUS Status = SelectInterfaces(&Interfaces, Argv[0], &First, &Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A name was given, so the selection is exactly one entry. The reference points into Interfaces,
  // which must outlive the calls below.
  CONST IFCONFIG_INTERFACE &Interface = Interfaces.Entries[First];
  if (Dhcp) {
    // Under the DHCP policy already but without an address, nothing would ask a server: the command does.
    EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyMax;
    UINTN Size = sizeof(Policy);
    // The address comes from the snapshot taken a moment ago. If the policy cannot be read, the
    // test fails and the command simply sets DHCP.
    if (!EFI_ERROR(Interface.Config->GetData(Interface.Config, Ip4Config2DataTypePolicy, &Size, &Policy)) &&
        Policy == Ip4Config2PolicyDhcp && IsZero(Interface.Info->StationAddress)) {
      return Renew(Interface);
    }
    return SetPolicy(Interface, Ip4Config2PolicyDhcp);
  }
  if (Static) {
    return SetStatic(Interface, Argv + 2);
  }
  // Skips NAME and the word dns, leaving only the addresses.
  return SetDns(Interface, Argv + 2, Argc - 2);
}

// Renew: DHCP from now on, and a fresh DHCP run where DHCP was the policy already (going through static is the
// protocol's only way to restart it).
EFI_STATUS Renew(CONST IFCONFIG_INTERFACE &Interface) {
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyMax;
  UINTN Size = sizeof(Policy);
  EFI_STATUS Status = Interface.Config->GetData(Interface.Config, Ip4Config2DataTypePolicy, &Size, &Policy);
  // Without knowing the policy it cannot be decided whether the detour through static is needed,
  // so nothing is changed.
  if (EFI_ERROR(Status)) {
    ErrorPrint(u"ifconfig: %s: cannot read the policy: %r\r\n", Interface.Info->Name, Status);
    return Status;
  }
  if (Policy == Ip4Config2PolicyDhcp) {
    Status = SetPolicy(Interface, Ip4Config2PolicyStatic);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // Returns once the policy is set, without waiting for a lease. If this call fails after the
  // switch above, the interface is left on the static policy.
  return SetPolicy(Interface, Ip4Config2PolicyDhcp);
}

} // namespace

// The route table can grow between the size query and the read; then we ask again.
EFI_STATUS ShellReadInterfaceInfo(EFI_IP4_CONFIG2_PROTOCOL *Config, EFI_IP4_CONFIG2_INTERFACE_INFO **Info) {
  *Info = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr);
  // Each failed read updates Size, and the next round allocates that much. Four rounds bound the
  // loop; if the table outgrows all of them, EFI_BUFFER_TOO_SMALL is returned. *Info is null on
  // every failure, and on success the caller frees it.
  for (UINTN Attempt = 0; Attempt < 4 && Status == EFI_BUFFER_TOO_SMALL; Attempt++) {
    // Never less than the fixed record, so that writing the last character of Name stays inside
    // the buffer whatever size was reported.
    UINTN Allocated = MAX(Size, static_cast<UINTN>(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)));
    *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(AllocateZeroPool(Allocated));
    if (*Info == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Status = Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, *Info);
    if (!EFI_ERROR(Status)) {
      // The name is compared and printed as a string.
      (*Info)->Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE - 1] = 0;
      return EFI_SUCCESS;
    }
    FreePool(*Info);
    *Info = nullptr;
  }
  // A success here means the size query succeeded without a buffer, so there is no record to give,
  // and that must not look like a success to the caller.
  return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
}

EFI_STATUS ShellCommandIfconfig(IN UINTN Argc, IN CHAR16 **Argv) {
  if (Argc < 2) {
    PrintUsage();
    return EFI_INVALID_PARAMETER;
  }
  CONST CHAR16 *Option = Argv[1];
  BOOLEAN List = IsWord(Option, u"-l");
  BOOLEAN Renewal = IsWord(Option, u"-r");
  // At most one name may follow -l or -r. With more arguments the code falls through both tests to
  // the usage text.
  if ((List || Renewal) && Argc <= 3) {
    IFCONFIG_INTERFACES Interfaces;
    UINTN First = 0;
    UINTN Count = 0;
    EFI_STATUS Status = SelectInterfaces(&Interfaces, Argc == 3 ? Argv[2] : nullptr, &First, &Count);
    // A failed selection skips the loop. When renewing all interfaces, the first failure stops the
    // run, and the ones already renewed stay so.
    for (UINTN Index = First; Index < First + Count && !EFI_ERROR(Status); Index++) {
      if (List) {
        if (Index != First) {
          Print(u"\r\n");
        }
        ListInterface(Interfaces.Entries[Index]);
      } else {
        Status = Renew(Interfaces.Entries[Index]);
      }
    }
    return Status;
  }
  // The least that can be valid is "ifconfig -s NAME dhcp", four arguments. SetCommand gets the
  // rest starting at NAME and checks the count for each form.
  if (IsWord(Option, u"-s") && Argc >= 4) {
    return SetCommand(Argv + 2, Argc - 2);
  }
  PrintUsage();
  return EFI_INVALID_PARAMETER;
}
