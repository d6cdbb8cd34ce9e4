// The Internet checksum: known sums, a plain reference over random data at every alignment, the odd-offset rule
// over random view splits, and the sums the IPv4 and UDP headers rely on.
#include "NetBufferFixture.h"

#include <Library/NetLib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace NetTest;

namespace {

// The sum as RFC 1071 states it: little-endian 16-bit words, an odd byte as a low byte, carries folded.
UINT16 ReferenceSum(const UINT8 *Data, std::size_t Len) {
  UINT64 Sum = 0;
  for (std::size_t I = 0; I + 1 < Len; I += 2) {
    Sum += static_cast<UINT64>(Data[I]) | (static_cast<UINT64>(Data[I + 1]) << 8);
  }
  if (Len % 2 != 0) {
    Sum += Data[Len - 1];
  }
  while (Sum > 0xFFFF) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return static_cast<UINT16>(Sum);
}

std::vector<UINT8> RandomBytes(std::mt19937 &Random, std::size_t Len) {
  std::vector<UINT8> Bytes(Len);
  for (UINT8 &Byte : Bytes) {
    Byte = static_cast<UINT8>(Random());
  }
  return Bytes;
}

TEST(NetChecksumTest, KnownSums) {
  // The example of RFC 1071, section 3: the big-endian sum ddf2 reads as f2dd in little-endian words.
  const UINT8 Rfc[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  EXPECT_EQ(NetBlockChecksum(Rfc, sizeof(Rfc)), 0xF2DD);
  const UINT8 One = 0x01;
  EXPECT_EQ(NetBlockChecksum(&One, 1), 0x0001);
  EXPECT_EQ(NetBlockChecksum(&One, 0), 0x0000);
  const std::vector<UINT8> Zeros(100, 0);
  EXPECT_EQ(NetBlockChecksum(Zeros.data(), 100), 0x0000);
  const std::vector<UINT8> Ones(101, 0xFF);
  EXPECT_EQ(NetBlockChecksum(Ones.data(), 100), 0xFFFF);
  EXPECT_EQ(NetBlockChecksum(Ones.data(), 101), 0x00FF) << "the odd byte is a low byte";

  EXPECT_EQ(NetChecksumAdd(0xFFFF, 0x0001), 0x0001);
  EXPECT_EQ(NetChecksumAdd(0x8000, 0x8000), 0x0001);
  EXPECT_EQ(NetChecksumAdd(0x1234, 0x0000), 0x1234);
  EXPECT_EQ(NetChecksumAdd(0xFFFF, 0xFFFF), 0xFFFF);
}

TEST(NetChecksumTest, MatchesTheReferenceAtEveryAlignment) {
  std::mt19937 Random(1071);
  const std::size_t Lens[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 127, 1499, 1500, 4097, 65537};
  for (std::size_t Len : Lens) {
    for (std::size_t Shift = 0; Shift < 8; Shift++) {
      // A separate allocation of exactly the bytes summed, so that a wide read past either end is caught.
      std::vector<UINT8> Source = RandomBytes(Random, Len);
      auto Exact = std::make_unique<UINT8[]>(Len + Shift);
      std::memcpy(Exact.get() + Shift, Source.data(), Len);
      EXPECT_EQ(NetBlockChecksum(Exact.get() + Shift, static_cast<UINT32>(Len)), ReferenceSum(Source.data(), Len))
          << Len << " bytes at offset " << Shift;
    }
  }
  for (int Round = 0; Round < 2000; Round++) {
    const std::size_t Len = Random() % 300;
    const std::size_t Shift = Random() % 8;
    std::vector<UINT8> Bytes = RandomBytes(Random, Len + Shift);
    EXPECT_EQ(NetBlockChecksum(Bytes.data() + Shift, static_cast<UINT32>(Len)),
              ReferenceSum(Bytes.data() + Shift, Len))
        << Len << " bytes at offset " << Shift;
  }
}

TEST(NetChecksumTest, EveryLengthAtEveryAlignment) {
  // Every length through a full Ethernet payload and past it, at each of the eight offsets from an 8-byte
  // boundary, so that every head, tail and wide-loop split is taken; random bytes, and all ones, where every
  // word carries.
  std::mt19937 Random(1500);
  for (int Pattern = 0; Pattern < 2; Pattern++) {
    for (std::size_t Len = 0; Len <= 1501; Len++) {
      std::vector<UINT8> Source = Pattern == 0 ? RandomBytes(Random, Len) : std::vector<UINT8>(Len, 0xFF);
      for (std::size_t Shift = 0; Shift < 8; Shift++) {
        // The allocator aligns to at least 8 and the allocation ends with the block, so that a wide read past
        // it is caught.
        auto Exact = std::make_unique<UINT8[]>(Len + Shift);
        UINT8 *Start = Exact.get() + Shift;
        ASSERT_EQ(reinterpret_cast<UINTN>(Start) % 8, Shift);
        if (Len != 0) {
          std::memcpy(Start, Source.data(), Len);
        }
        ASSERT_EQ(NetBlockChecksum(Start, static_cast<UINT32>(Len)), ReferenceSum(Source.data(), Len))
            << Len << " bytes at offset " << Shift << (Pattern == 0 ? " (random)" : " (all ones)");
      }
    }
  }
}

TEST(NetChecksumTest, LargeBlocksKeepEveryCarry) {
  // Over 128 KiB of 0xFF words a 32-bit running sum would overflow; the result must still be the true sum.
  std::vector<UINT8> Ones(300 * 1024 + 4, 0xFF);
  EXPECT_EQ(NetBlockChecksum(Ones.data(), static_cast<UINT32>(Ones.size())), 0xFFFF);
  EXPECT_EQ(NetBlockChecksum(Ones.data() + 1, static_cast<UINT32>(Ones.size() - 1)), 0x00FF);
  std::mt19937 Random(7);
  std::vector<UINT8> Bytes = RandomBytes(Random, 600 * 1024 + 1);
  for (UINT8 &Byte : Bytes) {
    Byte |= 0xF0;
  }
  EXPECT_EQ(NetBlockChecksum(Bytes.data(), static_cast<UINT32>(Bytes.size())),
            ReferenceSum(Bytes.data(), Bytes.size()));
  EXPECT_EQ(NetBlockChecksum(Bytes.data() + 3, static_cast<UINT32>(Bytes.size() - 3)),
            ReferenceSum(Bytes.data() + 3, Bytes.size() - 3));
}

TEST(NetChecksumTest, BufferSumSwapsViewsAtOddOffsets) {
  PacketBuilder Builder;
  NET_BUFFER *Nbuf = Builder.Build({3, 5});
  const std::vector<UINT8> Flat = Pattern(8);
  EXPECT_EQ(NetBufferChecksum(Nbuf), NetBlockChecksum(Flat.data(), 8));
  NetBufferRelease(Nbuf);
}

TEST(NetChecksumTest, BufferSumOfRandomSplitsEqualsTheFlatSum) {
  std::mt19937 Random(1624);
  for (int Round = 0; Round < 500; Round++) {
    const std::size_t Len = Random() % 200;
    std::vector<UINT8> Flat = RandomBytes(Random, Len);
    // Cut the data into pieces (empty ones included), each in an allocation of its own at a random alignment.
    std::vector<std::unique_ptr<UINT8[]>> Pieces;
    std::vector<NET_EXTERNAL_FRAGMENT> Table;
    std::size_t Done = 0;
    do {
      const std::size_t Piece = (Random() % 4 == 0) ? 0 : std::min<std::size_t>(Len - Done, Random() % 40);
      const std::size_t Shift = Random() % 4;
      Pieces.push_back(std::make_unique<UINT8[]>(Piece + Shift + 1));
      std::copy(Flat.begin() + Done, Flat.begin() + Done + Piece, Pieces.back().get() + Shift);
      Table.push_back({static_cast<UINT32>(Piece), Pieces.back().get() + Shift});
      Done += Piece;
    } while (Done < Len || Table.size() < 2);
    FREE_RECORD Freed;
    NET_BUFFER *Nbuf =
        NetBufferFromFragments(Table.data(), static_cast<UINT32>(Table.size()), 0, 0, CountFree, &Freed);
    ASSERT_NE(Nbuf, nullptr);
    EXPECT_EQ(NetBufferChecksum(Nbuf), ReferenceSum(Flat.data(), Len)) << "round " << Round;
    // Trimming at the front moves every later view to the other parity.
    if (Len > 1) {
      NetBufferTrim(Nbuf, 1, TRUE);
      EXPECT_EQ(NetBufferChecksum(Nbuf), ReferenceSum(Flat.data() + 1, Len - 1)) << "round " << Round;
    }
    NetBufferRelease(Nbuf);
    EXPECT_EQ(Freed.Calls, 1u);
  }
}

TEST(NetChecksumTest, Ipv4HeaderChecksumRoundTrip) {
  // A real header (UDP, 192.168.0.1 to 192.168.0.199) whose checksum field holds b8 61.
  UINT8 Header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                      0xB8, 0x61, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  EXPECT_EQ(NetBlockChecksum(Header, 20), 0xFFFF) << "an intact header sums to all ones";
  // The complement stored with a native store gives the wire bytes, without a swap.
  Header[10] = Header[11] = 0;
  const UINT16 Checksum = static_cast<UINT16>(~NetBlockChecksum(Header, 20));
  std::memcpy(&Header[10], &Checksum, sizeof(Checksum));
  EXPECT_EQ(Header[10], 0xB8);
  EXPECT_EQ(Header[11], 0x61);
}

TEST(NetChecksumTest, PseudoHeaderSum) {
  // 192.168.0.1 to 192.168.0.199, UDP, 95 bytes: big-endian word sum 8289, so 8982 in native words.
  const UINT8 Src[4] = {192, 168, 0, 1};
  const UINT8 Dst[4] = {192, 168, 0, 199};
  IP4_ADDR Source;
  IP4_ADDR Destination;
  std::memcpy(&Source, Src, 4);
  std::memcpy(&Destination, Dst, 4);
  EXPECT_EQ(NetPseudoHeadChecksum(Source, Destination, 17, 95), 0x8982);

  // A whole UDP datagram: the pseudo-header and the message sum to all ones once the checksum is in place.
  UINT8 Udp[12] = {0x04, 0xD2, 0x00, 0x35, 0x00, 0x0C, 0x00, 0x00, 'p', 'i', 'n', 'g'};
  const UINT16 Sum = NetChecksumAdd(NetPseudoHeadChecksum(Source, Destination, 17, sizeof(Udp)),
                                    NetBlockChecksum(Udp, sizeof(Udp)));
  const UINT16 Checksum = static_cast<UINT16>(~Sum);
  std::memcpy(&Udp[6], &Checksum, sizeof(Checksum));
  EXPECT_EQ(NetChecksumAdd(NetPseudoHeadChecksum(Source, Destination, 17, sizeof(Udp)),
                           NetBlockChecksum(Udp, sizeof(Udp))),
            0xFFFF);
}

} // namespace
