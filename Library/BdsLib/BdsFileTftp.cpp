// Files fetched from a TFTP server: the station's address comes from the IPv4 node or from a DHCP exchange run for
// the download, and a progress bar is drawn while the data arrives.
#include "BdsFilePathInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/Dhcp4.h>
#include <Uefi/Protocol/SimpleTextIn.h>

namespace {

constexpr UINT64 TFTP_BAR_CELLS = 40;
constexpr UINT64 TFTP_UNSIZED_STEP = 51200; // bytes between two updates of a plain count
constexpr UINT16 TFTP_DATA_HEADER_SIZE = 4;
constexpr UINT16 TFTP_TRY_COUNT = 6;
constexpr UINT16 TFTP_TIMEOUT_SECONDS = 4;

constexpr CHAR16 TFTP_EMPTY_BAR[] = u"[                                        ]";
static_assert(sizeof(TFTP_EMPTY_BAR) / sizeof(CHAR16) == TFTP_BAR_CELLS + 3);

// The cursor goes back over the whole previous update: bar and size field, or the count alone.
template <UINTN COUNT> struct BACKSPACES {
  CHAR16 Text[COUNT + 1];
  constexpr BACKSPACES() : Text{} {
    for (UINTN Index = 0; Index < COUNT; Index++) {
      Text[Index] = CHAR_BACKSPACE;
    }
  }
};
constexpr BACKSPACES<53> TFTP_BAR_BACKSPACES;
constexpr BACKSPACES<10> TFTP_COUNT_BACKSPACES;

// A child of one of the controller's services, with the protocol it carries opened for this load.
struct TFTP_CHILD {
  EFI_SERVICE_BINDING_PROTOCOL *Binding;
  EFI_HANDLE Handle;
  EFI_GUID *Protocol;
  VOID *Interface;
};

EFI_STATUS OpenChild(IN EFI_HANDLE Controller, IN EFI_GUID *BindingGuid, IN EFI_GUID *ProtocolGuid,
                     OUT TFTP_CHILD *Child) {
  *Child = {};
  Child->Protocol = ProtocolGuid;
  EFI_STATUS Status = gBS->HandleProtocol(Controller, BindingGuid, reinterpret_cast<VOID **>(&Child->Binding));
  if (EFI_ERROR(Status)) {
    Child->Binding = nullptr;
    return Status;
  }
  if (Child->Binding == nullptr) {
    return EFI_UNSUPPORTED;
  }
  Status = Child->Binding->CreateChild(Child->Binding, &Child->Handle);
  if (EFI_ERROR(Status)) {
    Child->Handle = nullptr;
    return Status;
  }
  VOID *Interface = nullptr;
  Status =
      gBS->OpenProtocol(Child->Handle, ProtocolGuid, &Interface, gImageHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status) && Interface == nullptr) {
    gBS->CloseProtocol(Child->Handle, ProtocolGuid, gImageHandle, Controller);
    Status = EFI_UNSUPPORTED;
  }
  if (EFI_ERROR(Status)) {
    // A child that was made but cannot be used goes again at once.
    Child->Binding->DestroyChild(Child->Binding, Child->Handle);
    Child->Handle = nullptr;
    return Status;
  }
  Child->Interface = Interface;
  return EFI_SUCCESS;
}

VOID CloseChild(IN EFI_HANDLE Controller, IN OUT TFTP_CHILD *Child) {
  if (Child->Interface != nullptr) {
    gBS->CloseProtocol(Child->Handle, Child->Protocol, gImageHandle, Controller);
    Child->Interface = nullptr;
  }
  if (Child->Handle != nullptr) {
    Child->Binding->DestroyChild(Child->Binding, Child->Handle);
    Child->Handle = nullptr;
  }
}

struct TFTP_DOWNLOAD {
  EFI_HANDLE Controller;
  EFI_DEVICE_PATH_PROTOCOL *Node; // the IPv4 node
  EFI_ALLOCATE_TYPE Type;
  EFI_PHYSICAL_ADDRESS Wanted; // the caller's base address
  TFTP_CHILD Dhcp;
  TFTP_CHILD Mtftp;
  BOOLEAN StopDhcp;
  CHAR8 *FileName;
  BDS_TFTP_PROGRESS *Progress;
  EFI_PHYSICAL_ADDRESS Base;
  UINTN Size;
};

template <typename T> T NodeField(IN CONST EFI_DEVICE_PATH_PROTOCOL *Node, IN UINTN Offset) {
  T Value;
  CopyMem(&Value, reinterpret_cast<CONST UINT8 *>(Node) + Offset, sizeof(Value));
  return Value;
}

// Only the full IPv4 node is read, and only when a file name follows it.
EFI_STATUS CheckNode(IN EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr || !IsDevicePathValid(Node, 0) || IsDevicePathEnd(Node) ||
      DevicePathType(Node) != MESSAGING_DEVICE_PATH) {
    return EFI_INVALID_PARAMETER;
  }
  if (DevicePathSubType(Node) == MSG_IPv6_DP) {
    return EFI_UNSUPPORTED;
  }
  if (DevicePathSubType(Node) != MSG_IPv4_DP || DevicePathNodeLength(Node) < sizeof(IPv4_DEVICE_PATH) ||
      IsDevicePathEnd(NextDevicePathNode(Node))) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

BOOLEAN IsStatic(IN CONST TFTP_DOWNLOAD *Download) {
  return NodeField<UINT8>(Download->Node, offsetof(IPv4_DEVICE_PATH, StaticIpAddress)) != 0;
}

// The text of the nodes after the IPv4 node, in 8-bit characters.
EFI_STATUS MakeFileName(IN TFTP_DOWNLOAD *Download) {
  CHAR16 *Text = ConvertDevicePathToText(NextDevicePathNode(Download->Node), FALSE, FALSE);
  if (Text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Length = StrLen(Text);
  Download->FileName = static_cast<CHAR8 *>(AllocatePool(Length + 1));
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Download->FileName != nullptr) {
    Status = UnicodeStrToAsciiStrS(Text, Download->FileName, Length + 1) == RETURN_SUCCESS ? EFI_SUCCESS
                                                                                           : EFI_INVALID_PARAMETER;
  }
  FreePool(Text);
  return Status;
}

// The size the server announces through "tsize"; 0 when it announces none.
UINT64 AnnouncedSize(IN EFI_MTFTP4_PROTOCOL *Mtftp4, IN CHAR8 *FileName) {
  UINT8 Name[] = "tsize";
  UINT8 Value[] = "0";
  EFI_MTFTP4_OPTION Request = {Name, Value};
  UINT32 PacketLength = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  EFI_STATUS Status = Mtftp4->GetInfo(Mtftp4, nullptr, reinterpret_cast<UINT8 *>(FileName), nullptr, 1, &Request,
                                      &PacketLength, &Packet);
  if (EFI_ERROR(Status) || Packet == nullptr) {
    return 0;
  }
  UINT64 Size = 0;
  UINT32 OptionCount = 0;
  EFI_MTFTP4_OPTION *Options = nullptr;
  Status = Mtftp4->ParseOptions(Mtftp4, PacketLength, Packet, &OptionCount, &Options);
  if (!EFI_ERROR(Status) && Options != nullptr) {
    for (UINT32 Index = 0; Index < OptionCount; Index++) {
      CONST CHAR8 *OptionName = reinterpret_cast<CONST CHAR8 *>(Options[Index].OptionStr);
      if (OptionName != nullptr && AsciiStrnCmp(OptionName, "tsize", 5) == 0) {
        if (Options[Index].ValueStr != nullptr) {
          Size = AsciiStrDecimalToUint64(reinterpret_cast<CONST CHAR8 *>(Options[Index].ValueStr));
        }
        break;
      }
    }
  }
  // The reply and its option list are ours to release.
  if (Options != nullptr) {
    FreePool(Options);
  }
  FreePool(Packet);
  return Size;
}

EFI_STATUS StartDhcp(IN TFTP_DOWNLOAD *Download, OUT EFI_DHCP4_MODE_DATA *Mode) {
  auto *Dhcp4 = static_cast<EFI_DHCP4_PROTOCOL *>(Download->Dhcp.Interface);
  // Subnet mask and router are all the station needs to reach the server.
  UINT8 RequestList[] = {55, 2, 1, 3};
  EFI_DHCP4_PACKET_OPTION *Options[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(RequestList)};
  EFI_DHCP4_CONFIG_DATA Config = {};
  Config.OptionCount = 1;
  Config.OptionList = Options;
  EFI_STATUS Status = Dhcp4->Configure(Dhcp4, &Config);
  // Denied: the service is configured already, through another child.
  if (EFI_ERROR(Status) && Status != EFI_ACCESS_DENIED) {
    Print(u"Error while configuring the DHCP4 protocol\n");
    return Status;
  }
  Status = Dhcp4->Start(Dhcp4, nullptr);
  // Whoever started it keeps it running.
  Download->StopDhcp = Status != EFI_ALREADY_STARTED;
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    Print(u"DHCP configuration failed\n");
    return Status;
  }
  Status = Dhcp4->GetModeData(Dhcp4, Mode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Mode->State != Dhcp4Bound) {
    Print(u"DHCP configuration failed\n");
    return EFI_TIMEOUT;
  }
  return EFI_SUCCESS;
}

// The transfers into fresh pages: at the announced size first, then once more at the largest buffer.
EFI_STATUS Transfer(IN TFTP_DOWNLOAD *Download, IN UINT64 BufferSize) {
  auto *Mtftp4 = static_cast<EFI_MTFTP4_PROTOCOL *>(Download->Mtftp.Interface);
  for (;;) {
    if (BufferSize > TftpMaxBufferSize) {
      return EFI_BUFFER_TOO_SMALL;
    }
    UINTN Pages = EFI_SIZE_TO_PAGES(static_cast<UINTN>(BufferSize));
    EFI_PHYSICAL_ADDRESS Buffer = Download->Wanted;
    EFI_STATUS Status = gBS->AllocatePages(Download->Type, EfiBootServicesCode, Pages, &Buffer);
    if (EFI_ERROR(Status)) {
      Print(u"Failed to allocate space for image\n");
      return Status;
    }
    Download->Progress->DownloadedNbOfBytes = 0;
    Download->Progress->LastReportedNbOfBytes = 0;
    EFI_MTFTP4_TOKEN Token = {};
    Token.Filename = reinterpret_cast<UINT8 *>(Download->FileName);
    Token.BufferSize = BufferSize;
    Token.Buffer = reinterpret_cast<VOID *>(static_cast<UINTN>(Buffer));
    Token.Context = Download->Progress;
    Token.CheckPacket = BdsFileTftpProgress;
    Print(u"Downloading the file <%a> from the TFTP server\n", Download->FileName);
    Status = Mtftp4->ReadFile(Mtftp4, &Token);
    Print(u"\n");
    if (!EFI_ERROR(Status)) {
      if (Token.BufferSize > BufferSize) {
        // More than the pages hold: the caller would read beyond them.
        Status = EFI_DEVICE_ERROR;
      } else if (Token.BufferSize == 0) {
        // Nothing to place in pages, and no pages the caller could give back.
        Status = EFI_INVALID_PARAMETER;
      } else {
        // The caller gives back the pages the file takes; the rest of the buffer goes now.
        UINTN Used = EFI_SIZE_TO_PAGES(static_cast<UINTN>(Token.BufferSize));
        if (Used < Pages) {
          gBS->FreePages(Buffer + EFI_PAGES_TO_SIZE(Used), Pages - Used);
        }
        Download->Base = Buffer;
        Download->Size = static_cast<UINTN>(Token.BufferSize);
        return EFI_SUCCESS;
      }
    }
    gBS->FreePages(Buffer, Pages);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    Print(u"Downloading failed, file larger than expected.\n");
    BufferSize = (BufferSize / TftpMaxBufferSize + 1) * TftpMaxBufferSize;
  }
}

EFI_STATUS Download(IN TFTP_DOWNLOAD *Download) {
  EFI_STATUS Status;
  BOOLEAN Static = IsStatic(Download);
  if (!Static) {
    Status =
        OpenChild(Download->Controller, &gEfiDhcp4ServiceBindingProtocolGuid, &gEfiDhcp4ProtocolGuid, &Download->Dhcp);
    if (EFI_ERROR(Status)) {
      Print(u"Unable to open DHCP4 protocol\n");
      return Status;
    }
  }
  Status =
      OpenChild(Download->Controller, &gEfiMtftp4ServiceBindingProtocolGuid, &gEfiMtftp4ProtocolGuid, &Download->Mtftp);
  if (EFI_ERROR(Status)) {
    Print(u"Unable to open MTFTP4 protocol\n");
    return Status;
  }

  EFI_MTFTP4_CONFIG_DATA Config = {};
  Config.UseDefaultSetting = FALSE;
  if (Static) {
    Config.StationIp = NodeField<EFI_IPv4_ADDRESS>(Download->Node, offsetof(IPv4_DEVICE_PATH, LocalIpAddress));
    Config.SubnetMask = NodeField<EFI_IPv4_ADDRESS>(Download->Node, offsetof(IPv4_DEVICE_PATH, SubnetMask));
    Config.GatewayIp = NodeField<EFI_IPv4_ADDRESS>(Download->Node, offsetof(IPv4_DEVICE_PATH, GatewayIpAddress));
  } else {
    EFI_DHCP4_MODE_DATA Mode = {};
    Status = StartDhcp(Download, &Mode);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Config.StationIp = Mode.ClientAddress;
    Config.SubnetMask = Mode.SubnetMask;
    Config.GatewayIp = Mode.RouterAddress;
  }
  Config.ServerIp = NodeField<EFI_IPv4_ADDRESS>(Download->Node, offsetof(IPv4_DEVICE_PATH, RemoteIpAddress));
  Config.LocalPort = 0;
  Config.InitialServerPort = 0;
  Config.TryCount = TFTP_TRY_COUNT;
  Config.TimeoutValue = TFTP_TIMEOUT_SECONDS;
  auto *Mtftp4 = static_cast<EFI_MTFTP4_PROTOCOL *>(Download->Mtftp.Interface);
  Status = Mtftp4->Configure(Mtftp4, &Config);
  if (EFI_ERROR(Status)) {
    Print(u"Error while configuring the MTFTP4 protocol\n");
    return Status;
  }

  Status = MakeFileName(Download);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 FileSize = AnnouncedSize(Mtftp4, Download->FileName);
  // A size of 0 is no size: the bar is measured against it.
  UINT64 BufferSize = FileSize != 0 ? FileSize : TftpMaxBufferSize;
  Download->Progress = static_cast<BDS_TFTP_PROGRESS *>(AllocateZeroPool(sizeof(BDS_TFTP_PROGRESS)));
  if (Download->Progress == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Download->Progress->FileSize = FileSize;
  return Transfer(Download, BufferSize);
}

} // namespace

EFI_STATUS BdsFileTftpLoad(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_HANDLE Handle,
                           IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, IN EFI_ALLOCATE_TYPE Type,
                           IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize OPTIONAL) {
  if (BaseAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TFTP_DOWNLOAD State = {};
  State.Controller = Handle;
  State.Node = RemainingDevicePath;
  State.Type = Type;
  State.Wanted = *BaseAddress;
  EFI_STATUS Status = CheckNode(RemainingDevicePath);
  if (!EFI_ERROR(Status)) {
    Status = Download(&State);
  }

  if (State.Dhcp.Interface != nullptr && State.StopDhcp) {
    auto *Dhcp4 = static_cast<EFI_DHCP4_PROTOCOL *>(State.Dhcp.Interface);
    Dhcp4->Stop(Dhcp4);
  }
  CloseChild(Handle, &State.Dhcp);
  if (State.FileName != nullptr) {
    FreePool(State.FileName);
  }
  if (State.Progress != nullptr) {
    FreePool(State.Progress);
  }
  CloseChild(Handle, &State.Mtftp);

  if (EFI_ERROR(Status)) {
    *BaseAddress = 0;
    Print(u"Failed to download the file - Error=%r\n", Status);
    return Status;
  }
  *BaseAddress = State.Base;
  if (FileSize != nullptr) {
    *FileSize = State.Size;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BdsFileTftpProgress(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token, IN UINT16 PacketLen,
                                      IN EFI_MTFTP4_PACKET *Packet) {
  // A DATA packet shorter than its header carries nothing to count.
  if (Token == nullptr || Token->Context == nullptr || Packet == nullptr || PacketLen < TFTP_DATA_HEADER_SIZE) {
    return EFI_SUCCESS;
  }
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Packet);
  if ((static_cast<UINT16>(Bytes[0]) << 8 | Bytes[1]) != EFI_MTFTP4_OPCODE_DATA) {
    return EFI_SUCCESS;
  }
  auto *Progress = static_cast<BDS_TFTP_PROGRESS *>(Token->Context);
  if (Progress->DownloadedNbOfBytes == 0) {
    if (Progress->FileSize != 0) {
      Print(u"%s       0 Kb", TFTP_EMPTY_BAR);
    } else {
      Print(u"    0 Kb");
    }
  }
  Progress->DownloadedNbOfBytes += PacketLen - TFTP_DATA_HEADER_SIZE;
  UINT32 Kilobytes = static_cast<UINT32>(Progress->DownloadedNbOfBytes / 1024);

  if (Progress->FileSize != 0) {
    UINT64 Position = MIN(Progress->DownloadedNbOfBytes * TFTP_BAR_CELLS / Progress->FileSize, TFTP_BAR_CELLS);
    if (Progress->LastReportedNbOfBytes * TFTP_BAR_CELLS / Progress->FileSize < Position) {
      CHAR16 Bar[sizeof(TFTP_EMPTY_BAR) / sizeof(CHAR16)];
      CopyMem(Bar, TFTP_EMPTY_BAR, sizeof(Bar));
      for (UINT64 Cell = 1; Cell < Position; Cell++) {
        Bar[Cell] = u'=';
      }
      Bar[Position] = u'>';
      Print(u"%s%s %7d Kb", TFTP_BAR_BACKSPACES.Text, Bar, Kilobytes);
      Progress->LastReportedNbOfBytes = Progress->DownloadedNbOfBytes;
    }
  } else if (Progress->LastReportedNbOfBytes / TFTP_UNSIZED_STEP < Progress->DownloadedNbOfBytes / TFTP_UNSIZED_STEP) {
    Print(u"%s%7d Kb", TFTP_COUNT_BACKSPACES.Text, Kilobytes);
    Progress->LastReportedNbOfBytes = Progress->DownloadedNbOfBytes;
  }
  return EFI_SUCCESS;
}
