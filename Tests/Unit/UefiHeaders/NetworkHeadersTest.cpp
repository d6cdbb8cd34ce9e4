// Run-time checks of the network and HII definitions: the bit fields that must line up with wire bytes, and the
// GUIDs against their published text form. Sizes and offsets are checked where the records are declared.
#include <Uefi/Hii/HiiPackage.h>
#include <Uefi/Protocol/Arp.h>
#include <Uefi/Protocol/Dhcp4.h>
#include <Uefi/Protocol/FormBrowser2.h>
#include <Uefi/Protocol/HiiConfigAccess.h>
#include <Uefi/Protocol/HiiConfigRouting.h>
#include <Uefi/Protocol/HiiDatabase.h>
#include <Uefi/Protocol/HiiString.h>
#include <Uefi/Protocol/Ip4.h>
#include <Uefi/Protocol/Ip4Config2.h>
#include <Uefi/Protocol/IpSec2.h>
#include <Uefi/Protocol/ManagedNetwork.h>
#include <Uefi/Protocol/Mtftp4.h>
#include <Uefi/Protocol/PxeBaseCode.h>
#include <Uefi/Protocol/SimpleNetwork.h>
#include <Uefi/Protocol/Udp4.h>

#include "GuidText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

template <typename T, std::size_t N> T FromBytes(const UINT8 (&Bytes)[N]) {
  static_assert(sizeof(T) == N);
  T Value;
  std::memcpy(&Value, Bytes, N);
  return Value;
}

template <typename T> std::vector<UINT8> ToBytes(const T &Value) {
  std::vector<UINT8> Bytes(sizeof(T));
  std::memcpy(Bytes.data(), &Value, sizeof(T));
  return Bytes;
}

TEST(UefiHeadersNetwork, Ip4HeaderFirstByteIsLengthThenVersion) {
  const UINT8 Wire[20] = {0x45, 0x10, 0x00, 0x54, 0x12, 0x34, 0x40, 0x00, 64,   1,
                          0xAB, 0xCD, 10,   0,    0,    1,    10,   0,    0,    2};
  auto Header = FromBytes<EFI_IP4_HEADER>(Wire);
  EXPECT_EQ(Header.HeaderLength, 5);
  EXPECT_EQ(Header.Version, 4);
  EXPECT_EQ(Header.TypeOfService, 0x10);
  EXPECT_EQ(Header.TimeToLive, 64);
  EXPECT_EQ(Header.Protocol, 1);
  EXPECT_EQ(Header.SourceAddress.Addr[3], 1);
  EXPECT_EQ(Header.DestinationAddress.Addr[3], 2);

  // Writing the fields must give the wire byte back, for a header with options too.
  Header.HeaderLength = 15;
  EXPECT_EQ(ToBytes(Header)[0], 0x4F);
  Header.Version = 6;
  Header.HeaderLength = 0;
  EXPECT_EQ(ToBytes(Header)[0], 0x60);
}

TEST(UefiHeadersNetwork, PackedBitFieldsMatchTheirBytes) {
  // Package header: 24-bit length in the low three bytes, type in the top byte.
  const UINT8 Package[4] = {0x56, 0x34, 0x12, EFI_HII_PACKAGE_STRINGS};
  auto PackageHeader = FromBytes<EFI_HII_PACKAGE_HEADER>(Package);
  EXPECT_EQ(PackageHeader.Length, 0x123456u);
  EXPECT_EQ(PackageHeader.Type, EFI_HII_PACKAGE_STRINGS);
  PackageHeader.Length = 0xFFFFFF;
  PackageHeader.Type = EFI_HII_PACKAGE_END;
  EXPECT_EQ(ToBytes(PackageHeader), (std::vector<UINT8>{0xFF, 0xFF, 0xFF, 0xDF}));

  // IFR opcode header: 7-bit length, scope in the top bit of the second byte.
  const UINT8 Op[2] = {EFI_IFR_FORM_SET_OP, 0x80 | sizeof(EFI_IFR_FORM_SET)};
  auto OpHeader = FromBytes<EFI_IFR_OP_HEADER>(Op);
  EXPECT_EQ(OpHeader.OpCode, EFI_IFR_FORM_SET_OP);
  EXPECT_EQ(OpHeader.Length, sizeof(EFI_IFR_FORM_SET));
  EXPECT_EQ(OpHeader.Scope, 1);
  OpHeader.Length = 0x7F;
  OpHeader.Scope = 0;
  EXPECT_EQ(ToBytes(OpHeader)[1], 0x7F);

  // A DHCPv6 message starts with its type byte.
  EFI_PXE_BASE_CODE_DHCPV6_PACKET Dhcpv6{};
  const UINT8 Start[4] = {0x01, 0xAA, 0xBB, 0xCC};
  std::memcpy(&Dhcpv6, Start, sizeof(Start));
  EXPECT_EQ(Dhcpv6.MessageType, 1u);
  EXPECT_EQ(Dhcpv6.TransactionId, 0xCCBBAAu);
}

// The registry form in which each GUID was published: a second transcription, so a slip in either shows.
TEST(UefiHeadersNetwork, GuidsMatchTheirPublishedTextAndAreDistinct) {
  const struct {
    const EFI_GUID &Guid;
    const char *Text;
  } Cases[] = {
      {gEfiSimpleNetworkProtocolGuid, "a19832b9-ac25-11d3-9a2d-0090273fc14d"},
      {gEfiManagedNetworkServiceBindingProtocolGuid, "f36ff770-a7e1-42cf-9ed2-56f0f271f44c"},
      {gEfiManagedNetworkProtocolGuid, "7ab33a91-ace5-4326-b572-e7ee33d39f16"},
      {gEfiArpServiceBindingProtocolGuid, "f44c00ee-1f2c-4a00-aa09-1c9f3e0800a3"},
      {gEfiArpProtocolGuid, "f4b427bb-ba21-4f16-bc4e-43e416ab619c"},
      {gEfiIp4ServiceBindingProtocolGuid, "c51711e7-b4bf-404a-bfb8-0a048ef1ffe4"},
      {gEfiIp4ProtocolGuid, "41d94cd2-35b6-455a-8258-d4e51334aadd"},
      {gEfiIp4Config2ProtocolGuid, "5b446ed1-e30b-4faa-871a-3654eca36080"},
      {gEfiDhcp4ServiceBindingProtocolGuid, "9d9a39d8-bd42-4a73-a4d5-8ee94be11380"},
      {gEfiDhcp4ProtocolGuid, "8a219718-4ef5-4761-91c8-c0f04bda9e56"},
      {gEfiUdp4ServiceBindingProtocolGuid, "83f01464-99bd-45e5-b383-af6305d8e9e6"},
      {gEfiUdp4ProtocolGuid, "3ad9df29-4501-478d-b1f8-7f7fe70e50f3"},
      {gEfiMtftp4ServiceBindingProtocolGuid, "2fe800be-8f01-4aa6-946b-d71388e1833f"},
      {gEfiMtftp4ProtocolGuid, "78247c57-63db-4708-99c2-a8b4a9a61f6b"},
      {gEfiIpSec2ProtocolGuid, "a3979e64-ace8-4ddc-bc07-4d66b8fd0977"},
      {gEfiPxeBaseCodeProtocolGuid, "03c4e603-ac28-11d3-9a2d-0090273fc14d"},
      {gEfiHiiPlatformSetupFormsetGuid, "93039971-8545-4b04-b45e-32eb8326040e"},
      {gEfiHiiDatabaseProtocolGuid, "ef9fc172-a1b2-4693-b327-6d32fc416042"},
      {gEfiHiiPackageListProtocolGuid, "6a1ee763-d47a-43b4-aabe-ef1de2ab56fc"},
      {gEfiHiiStringProtocolGuid, "0fd96974-23aa-4cdc-b9cb-98d17750322a"},
      {gEfiHiiConfigRoutingProtocolGuid, "587e72d7-cc50-4f79-8209-ca291fc1a10f"},
      {gEfiHiiConfigAccessProtocolGuid, "330d4706-f2a0-4e4f-a369-b66fa8d54385"},
      {gEfiFormBrowser2ProtocolGuid, "b9d4c360-bcfb-4f9b-9298-53c136982258"},
  };
  for (std::size_t Index = 0; Index < std::size(Cases); Index++) {
    EXPECT_EQ(GuidText(Cases[Index].Guid), Cases[Index].Text);
    for (std::size_t Other = Index + 1; Other < std::size(Cases); Other++) {
      EXPECT_FALSE(Cases[Index].Guid == Cases[Other].Guid) << Cases[Index].Text << " twice";
    }
  }
}

} // namespace
