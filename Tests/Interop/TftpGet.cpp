// A shell application that downloads a file with MTFTP4 ReadFile into a buffer and reports it:
//
//   run TftpGet.so SERVER FILE [blksize N] [windowsize N] [tsize]
//
// It prints "TftpGet: size N crc32 XXXXXXXX time T us rate R.RR MiB/s" (the time runs from the first to the last
// data packet, as CheckPacket sees them), and returns the transfer's status. With tsize the size is asked first
// with GetInfo, and the buffer is exactly that large; without it the buffer starts at 96 MiB and doubles when the
// file outgrows it. The controller is the first with an MTFTP4 service; its IPv4 default address is used.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiImageEntry.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Protocol/Mtftp4.h>
#include <Uefi/Protocol/ShellParameters.h>

namespace {

constexpr UINT64 TFTP_GET_FIRST_BUFFER = 96 * SIZE_1MB;
constexpr UINTN TFTP_GET_MAX_OPTIONS = 3;

struct TFTP_GET {
  UINT64 FirstData; // nanoseconds of the day's count below, 0: no data yet
  UINT64 LastData;
  UINT64 Packets;
};

// Nanoseconds since 1970 from the wall clock (its resolution is what the board gives).
UINT64 TftpGetNow() {
  EFI_TIME Time = {};
  if (EFI_ERROR(gRT->GetTime(&Time, nullptr))) {
    return 0;
  }
  // Days from the civil date (the proleptic Gregorian calendar).
  INT64 Year = Time.Year - (Time.Month <= 2 ? 1 : 0);
  INT64 Era = (Year >= 0 ? Year : Year - 399) / 400;
  INT64 YearOfEra = Year - Era * 400;
  INT64 Month = Time.Month;
  INT64 DayOfYear = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Time.Day - 1;
  INT64 DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  INT64 Days = Era * 146097 + DayOfEra - 719468;
  UINT64 Seconds = static_cast<UINT64>(Days) * 86400 + Time.Hour * 3600u + Time.Minute * 60u + Time.Second;
  return Seconds * 1000000000ull + Time.Nanosecond;
}

EFI_STATUS EFIAPI TftpGetCheck(IN EFI_MTFTP4_PROTOCOL *, IN EFI_MTFTP4_TOKEN *Token, IN UINT16 PacketLen,
                               IN EFI_MTFTP4_PACKET *Packet) {
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Packet);
  if (PacketLen >= 2 && ((Bytes[0] << 8) | Bytes[1]) == EFI_MTFTP4_OPCODE_DATA) {
    TFTP_GET *Get = static_cast<TFTP_GET *>(Token->Context);
    UINT64 Now = TftpGetNow();
    if (Get->Packets++ == 0) {
      Get->FirstData = Now;
    }
    Get->LastData = Now;
  }
  return EFI_SUCCESS;
}

EFI_STATUS TftpGetChild(EFI_SERVICE_BINDING_PROTOCOL **Binding, EFI_HANDLE *Child, EFI_MTFTP4_PROTOCOL **Mtftp) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      gBS->LocateHandleBuffer(ByProtocol, &gEfiMtftp4ServiceBindingProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    Print(u"TftpGet: no MTFTP4 service: %r\r\n", Status);
    return Status;
  }
  Status = gBS->HandleProtocol(Handles[0], &gEfiMtftp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(Binding));
  FreePool(Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Child = nullptr;
  Status = (*Binding)->CreateChild(*Binding, Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->HandleProtocol(*Child, &gEfiMtftp4ProtocolGuid, reinterpret_cast<VOID **>(Mtftp));
  if (EFI_ERROR(Status)) {
    (*Binding)->DestroyChild(*Binding, *Child);
  }
  return Status;
}

// The file's size from the server's tsize: GetInfo, then ParseOptions on its answer.
EFI_STATUS TftpGetSize(EFI_MTFTP4_PROTOCOL *Mtftp, UINT8 *File, UINT8 Count, EFI_MTFTP4_OPTION *Options, UINT64 *Size) {
  UINT32 Length = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  EFI_STATUS Status = Mtftp->GetInfo(Mtftp, nullptr, File, nullptr, Count, Options, &Length, &Packet);
  if (EFI_ERROR(Status)) {
    Print(u"TftpGet: GetInfo: %r\r\n", Status);
    if (Packet != nullptr) {
      FreePool(Packet);
    }
    return Status;
  }
  UINT32 Found = 0;
  EFI_MTFTP4_OPTION *List = nullptr;
  Status = Mtftp->ParseOptions(Mtftp, Length, Packet, &Found, &List);
  BOOLEAN Known = FALSE;
  for (UINT32 Index = 0; !EFI_ERROR(Status) && Index < Found; Index++) {
    if (AsciiStriCmp(reinterpret_cast<CHAR8 *>(List[Index].OptionStr), "tsize") == 0) {
      *Size = AsciiStrDecimalToUint64(reinterpret_cast<CHAR8 *>(List[Index].ValueStr));
      Known = TRUE;
    }
  }
  if (List != nullptr) {
    FreePool(List);
  }
  FreePool(Packet);
  if (!Known) {
    Print(u"TftpGet: the server did not tell the size (%r)\r\n", Status);
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS TftpGetRun(EFI_MTFTP4_PROTOCOL *Mtftp, UINTN Argc, CHAR16 **Argv) {
  EFI_MTFTP4_CONFIG_DATA Config = {};
  Config.UseDefaultSetting = TRUE;
  if (StrToIpv4Address(Argv[1], nullptr, &Config.ServerIp, nullptr) != RETURN_SUCCESS) {
    Print(u"TftpGet: '%s' is no IPv4 address\r\n", Argv[1]);
    return EFI_INVALID_PARAMETER;
  }
  Config.TryCount = 4;
  Config.TimeoutValue = 2;
  EFI_STATUS Status = Mtftp->Configure(Mtftp, &Config);
  if (EFI_ERROR(Status)) {
    Print(u"TftpGet: Configure: %r\r\n", Status);
    return Status;
  }
  CHAR8 File[256];
  if (UnicodeStrToAsciiStrS(Argv[2], File, sizeof(File)) != RETURN_SUCCESS) {
    return EFI_INVALID_PARAMETER;
  }
  // Option names and values live here for the whole transfer.
  CHAR8 Names[TFTP_GET_MAX_OPTIONS][12];
  CHAR8 Values[TFTP_GET_MAX_OPTIONS][24];
  EFI_MTFTP4_OPTION Options[TFTP_GET_MAX_OPTIONS];
  UINT8 Count = 0;
  BOOLEAN AskSize = FALSE;
  for (UINTN Index = 3; Index < Argc; Index++) {
    BOOLEAN Valued = StriCmp(Argv[Index], u"blksize") == 0 || StriCmp(Argv[Index], u"windowsize") == 0;
    BOOLEAN Size = StriCmp(Argv[Index], u"tsize") == 0;
    if ((!Valued && !Size) || (Valued && Index + 1 >= Argc) || Count == TFTP_GET_MAX_OPTIONS) {
      Print(u"TftpGet: usage: TftpGet SERVER FILE [blksize N] [windowsize N] [tsize]\r\n");
      return EFI_INVALID_PARAMETER;
    }
    UnicodeStrToAsciiStrS(Argv[Index], Names[Count], sizeof(Names[Count]));
    if (Valued) {
      UnicodeStrToAsciiStrS(Argv[++Index], Values[Count], sizeof(Values[Count]));
    } else {
      AsciiStrCpyS(Values[Count], sizeof(Values[Count]), "0");
      AskSize = TRUE;
    }
    Options[Count] = {reinterpret_cast<UINT8 *>(Names[Count]), reinterpret_cast<UINT8 *>(Values[Count])};
    Count++;
  }
  UINT64 Capacity = TFTP_GET_FIRST_BUFFER;
  if (AskSize) {
    Status = TftpGetSize(Mtftp, reinterpret_cast<UINT8 *>(File), Count, Options, &Capacity);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  for (UINTN Try = 0; Try < 4; Try++) {
    UINTN Pages = EFI_SIZE_TO_PAGES(static_cast<UINTN>(Capacity == 0 ? 1 : Capacity));
    EFI_PHYSICAL_ADDRESS Buffer = 0;
    Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Buffer);
    if (EFI_ERROR(Status)) {
      Print(u"TftpGet: no room for %lu bytes: %r\r\n", Capacity, Status);
      return Status;
    }
    TFTP_GET Get = {};
    EFI_MTFTP4_TOKEN Token = {};
    Token.Filename = reinterpret_cast<UINT8 *>(File);
    Token.OptionCount = Count;
    Token.OptionList = Count != 0 ? Options : nullptr;
    Token.BufferSize = Capacity;
    Token.Buffer = reinterpret_cast<VOID *>(static_cast<UINTN>(Buffer));
    Token.Context = &Get;
    Token.CheckPacket = TftpGetCheck;
    Status = Mtftp->ReadFile(Mtftp, &Token);
    if (!EFI_ERROR(Status)) {
      UINT32 Crc = CalculateCrc32(Token.Buffer, static_cast<UINTN>(Token.BufferSize));
      UINT64 Micro = (Get.LastData - Get.FirstData) / 1000;
      // Hundredths of MiB/s.
      UINT64 Rate = Micro == 0 ? 0 : Token.BufferSize * 100 * 1000000 / (Micro * SIZE_1MB);
      Print(u"TftpGet: size %lu crc32 %08X time %lu us rate %lu.%02lu MiB/s\r\n", Token.BufferSize, Crc, Micro,
            Rate / 100, Rate % 100);
    }
    gBS->FreePages(Buffer, Pages);
    if (Status != EFI_BUFFER_TOO_SMALL || AskSize) {
      if (EFI_ERROR(Status)) {
        Print(u"TftpGet: ReadFile: %r\r\n", Status);
      }
      return Status;
    }
    Capacity *= 2;
  }
  return EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS EFIAPI TftpGetEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, reinterpret_cast<VOID **>(&Parameters));
  if (EFI_ERROR(Status) || Parameters->Argc < 3) {
    Print(u"TftpGet: usage: TftpGet SERVER FILE [blksize N] [windowsize N] [tsize]\r\n");
    return EFI_INVALID_PARAMETER;
  }
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_MTFTP4_PROTOCOL *Mtftp = nullptr;
  Status = TftpGetChild(&Binding, &Child, &Mtftp);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = TftpGetRun(Mtftp, Parameters->Argc, Parameters->Argv);
  Binding->DestroyChild(Binding, Child);
  return Status;
}

} // namespace

UEFI_IMAGE_ENTRY(TftpGetEntry)
