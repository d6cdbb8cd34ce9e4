// ReadFile through Petrel against the scripted server: plain RFC 1350 reads, options accepted and refused, the
// buffer rules, strangers, repeats, losses and timeouts, the 16-bit block number wrapping, event mode and
// cancelling, CheckPacket.
#include "Mtftp4Fixture.h"

#include <gtest/gtest.h>

#include <set>

using namespace NetTest;
using namespace PetrelTest;

namespace {

// Both helpers return what was seen in order of arrival, repeats included, so that a test can
// compare the whole sequence.
class Mtftp4ReadTest : public Mtftp4Fixture {
protected:
  // The block numbers the client acknowledged, in order.
  std::vector<UINT16> Acks() const {
    std::vector<UINT16> Numbers;
    for (const TFTP_HEARD &Ack : Server.Of(TFTP_ACK)) {
      Numbers.push_back(Ack.Packet.Number);
    }
    return Numbers;
  }
  // The data of the DATA packets CheckPacket saw, in order.
  static std::vector<UINT8> CheckedData(const MTFTP4_READ &Read) {
    std::vector<UINT8> Data;
    for (const auto &Packet : Read.Checked) {
      TFTP_VIEW View = ParseTftp(Packet);
      // An OACK or ERROR is also shown to CheckPacket but carries no file data.
      if (View.Opcode == TFTP_DATA) {
        Data.insert(Data.end(), View.Data.begin(), View.Data.end());
      }
    }
    return Data;
  }
};

TEST_F(Mtftp4ReadTest, PlainReadsTakeEveryBlockOnce) {
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  // The sizes cover an empty file, a single short block and exact multiples. 512 bytes take two
  // blocks and 1024 take three, the last one empty; 1500 also take three, the last with 476 bytes.
  for (size_t Size : {0, 100, 512, 1024, 1500}) {
    SCOPED_TRACE(Size);
    Server.File = TftpPattern(Size, static_cast<UINT32>(Size + 1));
    // Only the log is cleared, so the counts below belong to this read alone.
    Server.Heard.clear();
    MTFTP4_READ *Read = NewRead();
    EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
    EXPECT_EQ(Read->Token.Status, EFI_SUCCESS);
    EXPECT_EQ(Read->Got(), Server.File);
    std::vector<TFTP_HEARD> Requests = Server.Of(TFTP_RRQ);
    ASSERT_EQ(Requests.size(), 1u);
    EXPECT_EQ(Requests[0].Packet.File, "boot.img");
    EXPECT_EQ(Requests[0].Packet.Mode, "octet");
    EXPECT_TRUE(Requests[0].Packet.Options.empty());
    EXPECT_EQ(Requests[0].ToPort, 69);
    std::vector<UINT16> Expected;
    for (UINT16 Block = 1; Block <= Server.LastBlock(); Block++) {
      Expected.push_back(Block);
    }
    EXPECT_EQ(Acks(), Expected);
    for (const TFTP_HEARD &Ack : Server.Of(TFTP_ACK)) {
      // The request goes to port 69, but the server answers from its transfer port and the client
      // has to follow it there while keeping its own port.
      EXPECT_EQ(Ack.ToPort, Server.Port);
      EXPECT_EQ(Ack.FromPort, Requests[0].FromPort);
    }
  }
}

TEST_F(Mtftp4ReadTest, AcceptedOptionsShapeTheTransfer) {
  // The first pair of numbers limits what the server grants, the second is what has to be in force
  // afterwards.
  struct CASE {
    const char *Name;
    TFTP_OPTIONS Asked;
    UINT32 MaxBlockSize, MaxWindow;
    UINT32 BlockSize, Window;
  };
  // In the second case the client asks for windows of 8 and gets 4, and in the last it asks for
  // blocks of 2000 bytes and gets 1000. The third needs IPv4 reassembly, because a block of 8192
  // bytes does not fit one Ethernet frame.
  const CASE Cases[] = {
      {"block size, size and timeout", {{"blksize", "1024"}, {"tsize", "0"}, {"timeout", "2"}}, 65464, 64, 1024, 1},
      {"a window the server lowers", {{"blksize", "1468"}, {"windowsize", "8"}}, 65464, 4, 1468, 4},
      {"blocks in IPv4 fragments", {{"blksize", "8192"}, {"windowsize", "2"}}, 65464, 64, 8192, 2},
      {"a block size the server lowers", {{"blksize", "2000"}}, 1000, 64, 1000, 1},
  };
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Server.File = TftpPattern(40000, 7);
    Server.MaxBlockSize = Case.MaxBlockSize;
    Server.MaxWindow = Case.MaxWindow;
    Server.Heard.clear();
    MTFTP4_READ *Read = NewRead(Case.Asked, 1 << 20, false, true);
    EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
    EXPECT_EQ(Read->Token.Status, EFI_SUCCESS);
    EXPECT_EQ(Read->Got(), Server.File);
    EXPECT_EQ(Server.BlockSize, Case.BlockSize);
    EXPECT_EQ(Server.Window, Case.Window);
    EXPECT_EQ(Server.Of(TFTP_RRQ).at(0).Packet.Options, Case.Asked);
    ASSERT_FALSE(Read->Checked.empty());
    EXPECT_EQ(ParseTftp(Read->Checked[0]).Opcode, TFTP_OACK);
    // CheckPacket sees the OACK and then each block once.
    EXPECT_EQ(Read->Checked.size(), 1 + Server.LastBlock());
    // The OACK, every full window, and the last block.
    std::vector<UINT16> Expected = {0};
    // The loop stops short of the last block, which is added separately, so it is not listed twice
    // when it also ends a window. With 1468 bytes and windows of 4, the 40000 bytes take 28
    // blocks, and the list is 0, 4, 8 and so on to 24, then 28.
    for (UINT64 Block = Case.Window; Block < Server.LastBlock(); Block += Case.Window) {
      Expected.push_back(static_cast<UINT16>(Block));
    }
    Expected.push_back(static_cast<UINT16>(Server.LastBlock()));
    EXPECT_EQ(Acks(), Expected);
  }
}

TEST_F(Mtftp4ReadTest, AServerThatIgnoresOptionsSendsPlainBlocks) {
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  Server.File = TftpPattern(3000, 2);
  Server.AcceptOptions = false;
  MTFTP4_READ *Read = NewRead({{"blksize", "1024"}, {"windowsize", "4"}, {"tsize", "0"}}, 1 << 20, false, true);
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  EXPECT_EQ(Read->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Read->Got(), Server.File);
  // Without an OACK the client has to fall back to 512 bytes and one block per window: 3000 bytes
  // make six blocks, each acknowledged.
  EXPECT_EQ(Acks(), (std::vector<UINT16>{1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(Read->Checked.size(), 6u);
  for (const auto &Packet : Read->Checked) {
    EXPECT_EQ(ParseTftp(Packet).Opcode, TFTP_DATA);
  }
}

TEST_F(Mtftp4ReadTest, TheBufferSizeSaysWhatTheFileNeeds) {
  // BufferSize is the value expected in the token afterwards: the size needed when the buffer is
  // too small, otherwise the bytes received.
  struct CASE {
    const char *Name;
    bool AskSize;
    size_t Buffer;
    bool NoBuffer;
    EFI_STATUS Status;
    UINT64 BufferSize;
    std::vector<UINT16> Acks;
  };
  // An announced size of 5000 is refused at the OACK, before anything is acknowledged. Without the
  // announcement, eight blocks fill the 4096 bytes exactly and the ninth shows the lack of room.
  // When the file fits, the tenth block brings the last 392 bytes.
  const CASE Cases[] = {
      {"the size announced is too large", true, 4096, false, EFI_BUFFER_TOO_SMALL, 5000, {}},
      // Block 9 would end at 4608.
      {"the file outgrows the buffer", false, 4096, false, EFI_BUFFER_TOO_SMALL, 4608, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"the file just fits", true, 5000, false, EFI_SUCCESS, 5000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"no buffer, only CheckPacket", false, 0, true, EFI_SUCCESS, 5000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  Server.File = TftpPattern(5000, 4);
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Server.Heard.clear();
    // CheckPacket is asked for only in the case without a buffer, where it is the only way to get
    // at the data.
    MTFTP4_READ *Read =
        NewRead(Case.AskSize ? TFTP_OPTIONS{{"tsize", "0"}} : TFTP_OPTIONS{}, Case.Buffer, false, Case.NoBuffer);
    EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), Case.Status);
    EXPECT_EQ(Read->Token.Status, Case.Status);
    EXPECT_EQ(Read->Token.BufferSize, Case.BufferSize);
    EXPECT_EQ(Acks(), Case.Acks);
    if (Case.Status == EFI_BUFFER_TOO_SMALL) {
      std::vector<TFTP_HEARD> Errors = Server.Of(TFTP_ERROR);
      ASSERT_EQ(Errors.size(), 1u);
      // TFTP error 3 tells the server that there is no room, so it can stop sending.
      EXPECT_EQ(Errors[0].Packet.Number, 3);
      EXPECT_EQ(Errors[0].ToPort, Server.Port);
      // What fitted is in place.
      size_t Kept = std::min(Case.Buffer, Case.Acks.size() * 512);
      EXPECT_TRUE(std::equal(Server.File.begin(), Server.File.begin() + static_cast<long>(Kept), Read->Buffer.begin()));
    } else if (Case.NoBuffer) {
      EXPECT_EQ(CheckedData(*Read), Server.File);
    } else {
      EXPECT_EQ(Read->Got(), Server.File);
    }
  }
}

TEST_F(Mtftp4ReadTest, AServerErrorEndsTheReadWithThePacketShown) {
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  Server.OnRequest = [](const TFTP_VIEW &) { return std::vector<std::vector<UINT8>>{TftpError(1, "File not found")}; };
  MTFTP4_READ *Read = NewRead({}, 4096, false, true);
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_TFTP_ERROR);
  ASSERT_EQ(Read->Checked.size(), 1u);
  EXPECT_EQ(Read->Checked[0], TftpError(1, "File not found"));
  EXPECT_EQ(Read->Token.BufferSize, 0u);
  // An ERROR ends the transfer and is not answered with another one.
  EXPECT_EQ(Server.Count(TFTP_ERROR), 0u);

  // In the middle of a transfer, and in event mode.
  Server.OnRequest = nullptr;
  Server.File = TftpPattern(5000, 1);
  Server.StopAfter = 2;
  Read = NewRead({}, 8192, true, true);
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  // Half a second is less than the one second timeout, so the read is still quietly waiting for
  // block 3.
  Run(ONE_SECOND / 2);
  EXPECT_EQ(Read->Signals, 0u);
  SendUdp(PEER_IP, Server.Port, Server.ClientPort, TftpError(3, "Disk failure"));
  Run(MNP_TICK * 2);
  EXPECT_EQ(Read->Signals, 1u);
  EXPECT_EQ(Read->Token.Status, EFI_TFTP_ERROR);
  // The two blocks that arrived before the error, 2 * 512 bytes.
  EXPECT_EQ(Read->Token.BufferSize, 1024u);
  EXPECT_EQ(Read->Checked.back(), TftpError(3, "Disk failure"));
  // Longer than the three tries of a second each, so a timer left running would show up as a
  // second signal.
  Run(5 * ONE_SECOND);
  EXPECT_EQ(Read->Signals, 1u);
}

TEST_F(Mtftp4ReadTest, StrangersAreTurnedAwayAndIgnored) {
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  Server.File = TftpPattern(2000, 5);
  // Holding back block 2 keeps the read open and makes the forged block 2 the very one the client
  // is waiting for.
  Server.StopAfter = 1;
  MTFTP4_READ *Read = NewRead({}, 4096, true);
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  Run(MNP_TICK * 5);
  ASSERT_EQ(Acks(), (std::vector<UINT16>{1}));
  // Block 2 from another port, then from another host, then an error from another port.
  Peer->AddAddress(Ip(192, 168, 7, 77));
  std::vector<UINT8> Forged = TftpData(2, std::vector<UINT8>(512, 0x66));
  SendUdp(PEER_IP, Server.Port + 1, Server.ClientPort, Forged);
  SendUdp(Ip(192, 168, 7, 77), Server.Port, Server.ClientPort, Forged);
  SendUdp(PEER_IP, Server.Port + 2, Server.ClientPort, TftpError(0, "noise"));
  Run(MNP_TICK * 5);
  std::vector<TFTP_HEARD> Errors = Server.Of(TFTP_ERROR);
  // Three strangers but one ERROR in the server's log. The answer to the other host is not
  // addressed to Server.Address and so is not recorded there, and the stray ERROR gets no answer
  // at all.
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Packet.Number, 5);
  EXPECT_EQ(Errors[0].Packet.Message, "Unknown transfer ID");
  EXPECT_EQ(Errors[0].ToPort, Server.Port + 1);
  // The one to the other host went to it, not to the server.
  size_t ToOther = 0;
  // Looks at all UDP the peer heard, since the server's log cannot show the answer to the other
  // host.
  for (const IPV4_VIEW &Ip4 : HeardIpv4(IP_PROTOCOL_UDP)) {
    ToOther += Ip4.Header.Destination == Ip(192, 168, 7, 77) ? 1 : 0;
  }
  EXPECT_EQ(ToOther, 1u);
  EXPECT_EQ(Read->Signals, 0u);
  // The server's own block 2 after the timeout's acknowledgement.
  Server.StopAfter.reset();
  // Time for the one second timeout to repeat the acknowledgement of block 1, upon which the
  // server goes on with block 2.
  Run(2 * ONE_SECOND);
  EXPECT_EQ(Read->Signals, 1u);
  EXPECT_EQ(Read->Token.Status, EFI_SUCCESS);
  // Also shows that none of the forged 0x66 bytes got into the buffer.
  EXPECT_EQ(Read->Got(), Server.File);
}

TEST_F(Mtftp4ReadTest, RepeatedBlocksAreTakenOnceAndNotAcknowledgedAgain) {
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  Server.File = TftpPattern(2100, 6);
  Server.Repeat = true;
  MTFTP4_READ *Read = NewRead({}, 4096, false, true);
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  EXPECT_EQ(Read->Got(), Server.File);
  // A second acknowledgement of the same block would make the server send the following one again,
  // and the doubling would carry on to the end of the file.
  EXPECT_EQ(Acks(), (std::vector<UINT16>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Read->Checked.size(), 5u);
  // The repeat of the last block finds the transfer over.
  Run(3 * ONE_SECOND);
  // The last block's repeat arrives when the read is over and must bring neither an
  // acknowledgement nor an error.
  EXPECT_EQ(Server.Count(TFTP_ACK), 5u);
  EXPECT_EQ(Server.Count(TFTP_ERROR), 0u);
}

TEST_F(Mtftp4ReadTest, LostPacketsComeAgainAfterATimeout) {
  // Lose sets up the loss on a fresh server. Timeouts counts the calls of the timeout callback,
  // and Requests the read requests sent.
  struct CASE {
    const char *Name;
    TFTP_OPTIONS Asked;
    std::function<void(SCRIPTED_TFTP &)> Lose;
    UINTN Timeouts;
    std::vector<UINT16> Acks;
    size_t Requests;
  };
  // With single blocks, a lost block and a lost acknowledgement look the same to the client: it
  // waits a second and acknowledges block 2 again. In a window of two, block 4 arriving without
  // block 3 shows the gap at once, so block 2 is acknowledged again with no timeout. If block 4
  // itself is lost, nothing follows to show it; the timeout then acknowledges block 3, and the
  // server's next window is 4 and 5.
  const CASE Cases[] = {
      {"the answer to the request", {}, [](SCRIPTED_TFTP &S) { S.IgnoreRequests = 1; }, 1, {1, 2, 3, 4, 5}, 2},
      {"a block", {}, [](SCRIPTED_TFTP &S) { S.DropData[3] = 1; }, 1, {1, 2, 2, 3, 4, 5}, 1},
      {"an acknowledgement", {}, [](SCRIPTED_TFTP &S) { S.IgnoreAck[2] = 1; }, 1, {1, 2, 2, 3, 4, 5}, 1},
      {"the acknowledgement of the OACK",
       {{"blksize", "1024"}},
       [](SCRIPTED_TFTP &S) { S.IgnoreAck[0] = 1; },
       1,
       {0, 0, 1, 2, 3},
       1},
      {"a block inside a window",
       {{"windowsize", "2"}},
       [](SCRIPTED_TFTP &S) { S.DropData[3] = 1; },
       0,
       {0, 2, 2, 4, 5},
       1},
      {"the last block of a window",
       {{"windowsize", "2"}},
       [](SCRIPTED_TFTP &S) { S.DropData[4] = 1; },
       1,
       {0, 2, 3, 5},
       1},
  };
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Replaces the whole script, so losses, agreed sizes and the log of the previous case do not
    // carry over.
    Server = SCRIPTED_TFTP{};
    Server.File = TftpPattern(2100, 8);
    Case.Lose(Server);
    MTFTP4_READ *Read = NewRead(Case.Asked, 4096, false, false, true);
    EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
    EXPECT_EQ(Read->Got(), Server.File);
    EXPECT_EQ(Read->TimeoutCalls, Case.Timeouts);
    EXPECT_EQ(Acks(), Case.Acks);
    EXPECT_EQ(Server.Count(TFTP_RRQ), Case.Requests);
  }
}

TEST_F(Mtftp4ReadTest, TheTriesRunOut) {
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  Server.File = TftpPattern(5000, 3);
  Server.IgnoreRequests = 1000;
  MTFTP4_READ *Read = NewRead({}, 8192, false, false, true);
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_TIMEOUT);
  // The first sending counts as a try, so three tries mean three requests and three timeouts, not
  // four.
  EXPECT_EQ(Server.Count(TFTP_RRQ), 3u);
  EXPECT_EQ(Read->TimeoutCalls, 3u);

  // A caller's own count, and a server that stops half way.
  Server = SCRIPTED_TFTP{};
  Server.File = TftpPattern(5000, 3);
  Server.StopAfter = 2;
  EFI_MTFTP4_OVERRIDE_DATA Override = {};
  Override.TryCount = 5;
  Read = NewRead({}, 8192, false, false, true);
  Read->Token.OverrideData = &Override;
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_TIMEOUT);
  // Block 2 is acknowledged once on arrival and four times more, which makes the five tries set in
  // the override.
  EXPECT_EQ(Acks(), (std::vector<UINT16>{1, 2, 2, 2, 2, 2}));
  EXPECT_EQ(Read->TimeoutCalls, 5u);
  EXPECT_EQ(Read->Token.BufferSize, 1024u);
}

TEST_F(Mtftp4ReadTest, BlockNumbersRollOverToZero) {
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  // 65539 blocks of 16 bytes and a short one, in windows of 64.
  Server.File = TftpPattern(65539 * 16 + 5, 12);
  // The file has 65539 * 16 + 5 = 1048629 bytes, just over the default buffer of 1 << 20, so the
  // read gets twice that.
  MTFTP4_READ *Read = NewRead({{"blksize", "16"}, {"windowsize", "64"}}, 2 << 20);
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  EXPECT_EQ(Read->Got(), Server.File);
  std::vector<UINT16> Numbers = Acks();
  ASSERT_GE(Numbers.size(), 3u);
  EXPECT_EQ(Numbers.back(), static_cast<UINT16>(65540));
  // The window that ends at block 65536 is acknowledged as block 0.
  EXPECT_NE(std::find(Numbers.begin() + 1, Numbers.end(), 0), Numbers.end());
  // One for the OACK, 65540 / 64 = 1024 full windows and one for the four blocks left over: 1026.
  // That is also why the search for 0 above starts at the second entry, past the OACK's.
  EXPECT_EQ(Numbers.size(), 1 + 65540 / 64 + 1);
}

TEST_F(Mtftp4ReadTest, EventModeReturnsAtOnceAndConfigureNullCancels) {
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  Server.File = TftpPattern(3000, 10);
  MTFTP4_READ *Read = NewRead({}, 4096, true);
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  EXPECT_EQ(Read->Signals, 0u);
  // The token reads as not ready for as long as the transfer runs.
  EXPECT_EQ(Read->Token.Status, EFI_NOT_READY);
  Run(ONE_SECOND);
  EXPECT_EQ(Read->Signals, 1u);
  EXPECT_EQ(Read->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Read->Got(), Server.File);

  Server = SCRIPTED_TFTP{};
  Server.File = TftpPattern(3000, 10);
  Server.StopAfter = 2;
  Read = NewRead({}, 4096, true);
  ASSERT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  Run(ONE_SECOND / 2);
  ASSERT_EQ(Acks(), (std::vector<UINT16>{1, 2}));
  ASSERT_EQ(Mtftp->Configure(Mtftp, nullptr), EFI_SUCCESS);
  // The signal and the status are there as soon as Configure returns, with no time run in between.
  EXPECT_EQ(Read->Signals, 1u);
  EXPECT_EQ(Read->Token.Status, EFI_ABORTED);
  // One tick lets the ERROR that tells the server about the cancelled read reach the peer.
  Run(MNP_TICK);
  ASSERT_EQ(Server.Count(TFTP_ERROR), 1u);
  EXPECT_EQ(Server.Of(TFTP_ERROR)[0].ToPort, Server.Port);
  size_t Heard = Server.Heard.size();
  // Well past the tries the read had left, so a timer that outlived the cancelling would be heard.
  Run(5 * ONE_SECOND);
  EXPECT_EQ(Read->Signals, 1u);
  EXPECT_EQ(Server.Heard.size(), Heard);
}

TEST_F(Mtftp4ReadTest, CheckPacketSeesEveryPacketAndMayStopTheRead) {
  ASSERT_EQ(Configure(DefaultConfig()), EFI_SUCCESS);
  Server.File = TftpPattern(2000, 13);
  MTFTP4_READ *Read = NewRead({{"tsize", "0"}}, 4096, false, true);
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  // The OACK and four blocks, the last of 2000 - 3 * 512 = 464 bytes.
  ASSERT_EQ(Read->Checked.size(), 5u);
  EXPECT_EQ(Read->Checked[0], TftpOack({{"tsize", "2000"}}));
  EXPECT_EQ(CheckedData(*Read), Server.File);

  Server.Heard.clear();
  Read = NewRead({}, 4096, false, true);
  Read->OnCheck = [](EFI_MTFTP4_PROTOCOL *, const std::vector<UINT8> &Packet) {
    // Refuses block 3; the status given here becomes the result of ReadFile.
    return ParseTftp(Packet).Number == 3 ? EFI_ACCESS_DENIED : EFI_SUCCESS;
  };
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_ACCESS_DENIED);
  // The refused block is not acknowledged. The client sends an ERROR instead, so the server does
  // not wait for more.
  EXPECT_EQ(Acks(), (std::vector<UINT16>{1, 2}));
  EXPECT_EQ(Read->Token.BufferSize, 1024u);
  // The refused block is not stored.
  EXPECT_EQ(Read->Buffer[1024], 0xEE);
  ASSERT_EQ(Server.Count(TFTP_ERROR), 1u);
  EXPECT_EQ(Server.Of(TFTP_ERROR)[0].ToPort, Server.Port);
}

TEST_F(Mtftp4ReadTest, AStaticStationReachesAServerThroughItsGateway) {
  EFI_MTFTP4_CONFIG_DATA Config = {};
  Config.StationIp = EfiIpOf(NIC_IP);
  Config.SubnetMask = EfiIpOf(SUBNET_MASK);
  Config.GatewayIp = EfiIpOf(PEER_IP);
  // Outside the station's subnet, so the datagrams have to go by way of the gateway, which is the
  // peer.
  Config.ServerIp = EfiIpOf(Ip(10, 9, 8, 7));
  Config.LocalPort = 1234;
  Config.TryCount = 2;
  Config.TimeoutValue = 1;
  ASSERT_EQ(Configure(Config), EFI_SUCCESS);
  // The scripted server has to take on the same address, as it ignores datagrams for any other and
  // sends its replies from this one.
  Server.Address = Ip(10, 9, 8, 7);
  Server.File = TftpPattern(1000, 14);
  MTFTP4_READ *Read = NewRead();
  EXPECT_EQ(Mtftp->ReadFile(Mtftp, &Read->Token), EFI_SUCCESS);
  EXPECT_EQ(Read->Got(), Server.File);
  std::vector<TFTP_HEARD> Requests = Server.Of(TFTP_RRQ);
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(Requests[0].FromPort, 1234);
  // Every datagram to the server went through the peer's MAC.
  for (const ETHERNET_VIEW &Frame : Peer->HeardOfType(ETHER_TYPE_IP4)) {
    EXPECT_EQ(Frame.Destination, PEER_MAC);
  }
}

} // namespace
