// The MTFTP4 service on a controller with Petrel: GetInfo and ParseOptions against the scripted server, the
// default address, and the service following the controller when its drivers stop.
#include "Mtftp4Fixture.h"

#include <gtest/gtest.h>

using namespace NetTest;
using namespace PetrelTest;

namespace {

class Mtftp4ServiceTest : public Mtftp4Fixture {
protected:
  // GetInfo for "boot.img" with Asked; the packet's bytes in Packet (empty: none).
  EFI_STATUS GetInfo(const TFTP_OPTIONS &Asked, std::vector<UINT8> *Packet) {
    MTFTP4_OPTIONS Options(Asked);
    UINT8 File[] = "boot.img";
    UINT32 Length = 0;
    EFI_MTFTP4_PACKET *Answer = nullptr;
    EFI_STATUS Status = Mtftp->GetInfo(Mtftp, nullptr, File, nullptr, static_cast<UINT8>(Options.Count()),
                                       Options.Data(), &Length, &Answer);
    Packet->clear();
    if (Answer != nullptr) {
      Packet->assign(reinterpret_cast<UINT8 *>(Answer), reinterpret_cast<UINT8 *>(Answer) + Length);
      Bs->FreePool(Answer);
    }
    return Status;
  }
};

TEST_F(Mtftp4ServiceTest, GetInfoBringsTheFirstAnswerAndCallsTheTransferOff) {
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  Server.File = TftpPattern(123456, 1);
  std::vector<UINT8> Packet;
  ASSERT_EQ(GetInfo({{"tsize", "0"}, {"blksize", "1024"}}, &Packet), EFI_SUCCESS);
  EXPECT_EQ(Packet, TftpOack({{"tsize", "123456"}, {"blksize", "1024"}}));
  UINT32 Count = 0;
  EFI_MTFTP4_OPTION *Options = nullptr;
  ASSERT_EQ(Mtftp->ParseOptions(Mtftp, static_cast<UINT32>(Packet.size()),
                                reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet.data()), &Count, &Options),
            EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_STREQ(reinterpret_cast<char *>(Options[0].OptionStr), "tsize");
  EXPECT_STREQ(reinterpret_cast<char *>(Options[0].ValueStr), "123456");
  EXPECT_STREQ(reinterpret_cast<char *>(Options[1].ValueStr), "1024");
  Bs->FreePool(Options);
  // No acknowledgement: an error tells the server the transfer is off.
  Run(MNP_TICK);
  EXPECT_EQ(Server.Count(TFTP_ACK), 0u);
  std::vector<TFTP_HEARD> Errors = Server.Of(TFTP_ERROR);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Packet.Number, 0);
  EXPECT_EQ(Errors[0].ToPort, Server.Port);

  // A server without options answers with its first block.
  Server.AcceptOptions = false;
  ASSERT_EQ(GetInfo({{"tsize", "0"}}, &Packet), EFI_SUCCESS);
  EXPECT_EQ(Packet, TftpData(1, std::vector<UINT8>(Server.File.begin(), Server.File.begin() + 512)));
  Count = 9;
  EXPECT_EQ(Mtftp->ParseOptions(Mtftp, static_cast<UINT32>(Packet.size()),
                                reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet.data()), &Count, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Count, 0u);

  // The server's error, and silence.
  Server.OnRequest = [](const TFTP_VIEW &) {
    return std::vector<std::vector<UINT8>>{TftpError(2, "Access violation")};
  };
  EXPECT_EQ(GetInfo({{"tsize", "0"}}, &Packet), EFI_TFTP_ERROR);
  EXPECT_EQ(Packet, TftpError(2, "Access violation"));
  Server.OnRequest = nullptr;
  Server.IgnoreRequests = 100;
  size_t Requests = Server.Count(TFTP_RRQ);
  EXPECT_EQ(GetInfo({{"tsize", "0"}}, &Packet), EFI_TIMEOUT);
  EXPECT_TRUE(Packet.empty());
  EXPECT_EQ(Server.Count(TFTP_RRQ), Requests + 3);
}

TEST_F(Mtftp4ServiceTest, TheDefaultAddressIsPetrels) {
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  Server.File = TftpPattern(700, 2);
  MTFTP4_READ *Read = NewRead();
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  EXPECT_EQ(Read->Got(), Server.File);
  for (const IPV4_VIEW &Datagram : HeardIpv4(IP_PROTOCOL_UDP)) {
    EXPECT_EQ(Datagram.Header.Source, NIC_IP);
  }
  EFI_MTFTP4_MODE_DATA Mode = {};
  ASSERT_EQ(Mtftp->GetModeData(Mtftp, &Mode), EFI_SUCCESS);
  EXPECT_TRUE(Mode.ConfigData.UseDefaultSetting);
  EXPECT_EQ(Mode.SupportedOptionCount, 4);
}

TEST_F(Mtftp4ServiceTest, TheServiceGoesWithTheControllersDriversAndComesBack) {
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  Server.File = TftpPattern(5000, 3);
  Server.StopAfter = 1;
  MTFTP4_READ *Read = NewRead({}, 8192, true);
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  Run(MNP_TICK * 5);
  ASSERT_EQ(Server.AcksOf(1), 1u);

  ASSERT_EQ(Bs->DisconnectController(Nic, nullptr, nullptr), EFI_SUCCESS);
  // The child went with the service.
  Child = nullptr;
  MtftpBinding = nullptr;
  EXPECT_EQ(Read->Signals, 1u);
  EXPECT_EQ(Read->Token.Status, EFI_ABORTED);
  EXPECT_EQ(Protocol<EFI_SERVICE_BINDING_PROTOCOL>(Nic, &gEfiMtftp4ServiceBindingProtocolGuid), nullptr);
  EXPECT_TRUE(HandlesWith(&gEfiMtftp4ProtocolGuid).empty());
  Run(5 * ONE_SECOND);
  EXPECT_EQ(Read->Signals, 1u);

  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  MtftpBinding = Protocol<EFI_SERVICE_BINDING_PROTOCOL>(Nic, &gEfiMtftp4ServiceBindingProtocolGuid);
  ASSERT_NE(MtftpBinding, nullptr);
  ASSERT_EQ(MtftpBinding->CreateChild(MtftpBinding, &Child), EFI_SUCCESS);
  Mtftp = Protocol<EFI_MTFTP4_PROTOCOL>(Child, &gEfiMtftp4ProtocolGuid);
  ASSERT_NE(Mtftp, nullptr);
}

} // namespace
