// The TFTP download's tests: a network controller (a device path ending in a MAC node) with a DHCPv4 and an
// MTFTPv4 service binding whose children answer as the test scripts them, and a record of what the download
// asked of them and of boot services, in order.
#pragma once
#include "BdsFileFixture.h"
#include "BdsFilePathInternal.h"

#include <Uefi/Protocol/Dhcp4.h>
#include <Uefi/Protocol/Mtftp4.h>

#include <string>
#include <utility>
#include <vector>

enum class TSIZE_ANSWER {
  Announced,    // the reply carries "tsize"
  NotInReply,   // the reply carries other options only
  GetInfoFails, // the server does not answer the request for information
  ParseFails,   // the reply cannot be parsed
};

struct TFTP_SCRIPT {
  EFI_STATUS DhcpCreateChild = EFI_SUCCESS;
  BOOLEAN DhcpChildWithoutProtocol = FALSE; // the child handle comes without EFI_DHCP4_PROTOCOL
  EFI_STATUS DhcpConfigure = EFI_SUCCESS;
  EFI_STATUS DhcpStart = EFI_SUCCESS;
  EFI_STATUS DhcpGetModeData = EFI_SUCCESS;
  EFI_DHCP4_STATE DhcpState = Dhcp4Bound;
  EFI_STATUS MtftpCreateChild = EFI_SUCCESS;
  BOOLEAN MtftpChildWithoutProtocol = FALSE;
  EFI_STATUS MtftpConfigure = EFI_SUCCESS;
  TSIZE_ANSWER Tsize = TSIZE_ANSWER::Announced;
  std::string TsizeValue;            // empty: the size of File
  BOOLEAN OptionBeforeTsize = FALSE; // the reply names "blksize" before "tsize"
  BYTES File;
  UINT16 BlockSize = 512;
  // A failure ends the transfer before any data arrives.
  EFI_STATUS ReadFileStatus = EFI_SUCCESS;
  BOOLEAN LeadingOack = FALSE; // CheckPacket sees the OACK (and a runt DATA packet) before the data
  BOOLEAN ReportsMore = FALSE; // the transfer claims one byte more than the buffer holds
};

// The addresses the DHCPv4 mode data reports.
inline constexpr EFI_IPv4_ADDRESS DHCP_CLIENT = {{192, 168, 10, 20}};
inline constexpr EFI_IPv4_ADDRESS DHCP_MASK = {{255, 255, 255, 0}};
inline constexpr EFI_IPv4_ADDRESS DHCP_ROUTER = {{192, 168, 10, 1}};

struct TFTP_TOKEN_RECORD {
  std::string FileName;
  UINT64 BufferSize;
  BOOLEAN Plain; // no event, override data, mode or options; the context and BdsFileTftpProgress given
};

struct TFTP_RECORD {
  // Service calls, opens and closes of the children's protocols and the library's page allocations, in order.
  std::vector<std::string> Calls;
  BOOLEAN DhcpDefaults = FALSE;   // the DHCPv4 configuration is all zero but its option list
  std::vector<BYTES> DhcpOptions; // each option as code, length, data
  BOOLEAN DhcpStartWithoutEvent = FALSE;
  EFI_MTFTP4_CONFIG_DATA MtftpConfig = {};
  std::string InfoName;
  std::vector<std::pair<std::string, std::string>> InfoOptions;
  BOOLEAN InfoPlain = FALSE; // no override data, no mode
  std::vector<TFTP_TOKEN_RECORD> Tokens;
  UINTN RefusedPackets = 0; // CheckPacket answers other than EFI_SUCCESS
  UINTN LiveChildren = 0;
};

class BdsTftpFixture : public BdsFileFixture {
protected:
  void SetUp() override;
  void TearDown() override;

  // A controller with the MTFTPv4 service binding and, when WithDhcp, the DHCPv4 one.
  EFI_HANDLE AddTftpNic(const std::u16string &Path, bool WithDhcp = true);
  // Forgets the calls of earlier cases.
  void ClearRecord();
  // Pages of EfiBootServicesCode in the memory map.
  UINT64 CodePages();

  TFTP_SCRIPT Script;
  TFTP_RECORD Record;
};
