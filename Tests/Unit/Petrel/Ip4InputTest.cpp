// The input path's header checks and reassembly, on packets built here byte by byte: each malformed header is
// dropped with the packet left to the caller, whole datagrams come out host order with the header stripped,
// fragments reassemble in every arrival order, overlaps are clipped so the earlier bytes win except where a
// fragment covers others whole, incomplete datagrams age out after 120 ticks. Every test ends with the pool as
// it found it. The service is a plain record with one configured interface; no MNP or ARP is involved.
#include "Ip4AddressRules.h"
#include "Ip4Driver.h"
#include "Ip4Icmp.h"
#include "Ip4Igmp.h"
#include "Ip4Impl.h"
#include "Ip4Input.h"
#include "Ip4ServiceRecords.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <NetFrames.h>
#include <TestFirmware.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

// The input path's neighbours, for the link only: the checks and the reassembly never reach them. Weak, so a
// real module linked into the same program takes their place.
__attribute__((weak)) EFI_STATUS Ip4IcmpInput(IP4_SERVICE_CONTEXT *, EFI_IP4_HEADER *, NET_BUFFER *Packet) {
  // A packet handed to this handler is the handler's to free; kept here, it would show up in
  // TearDown as a pool leak.
  NetBufferRelease(Packet);
  return EFI_SUCCESS;
}
__attribute__((weak)) EFI_STATUS Ip4IgmpInput(IP4_SERVICE_CONTEXT *, EFI_IP4_HEADER *, NET_BUFFER *Packet) {
  NetBufferRelease(Packet);
  return EFI_SUCCESS;
}
__attribute__((weak)) EFI_STATUS Ip4LinkStartReceive(IP4_LINK_INTERFACE *, IP4_CHILD_INSTANCE *, IP4_FRAME_DONE,
                                                     VOID *) {
  // ADD_FAILURE marks the running test as failed without leaving the function, so the caller still
  // gets its status. The frame arrival test at the end relies on this: a dropped frame that
  // re-arms the receive lands here.
  ADD_FAILURE() << "the receive is re-armed";
  return EFI_SUCCESS;
}
__attribute__((weak)) EFI_STATUS EFIAPI Ip4TxLifeTick(NET_ITEM_MAP *, NET_ITEM *, VOID *) { return EFI_SUCCESS; }

namespace {

using Bytes = std::vector<UINT8>;

using NetTest::Ip;

// Both hosts lie in the /24 that SetUp configures. The values are in host order, and Put32 turns
// them into wire order.
constexpr IP4_ADDR kStation = Ip(192, 168, 1, 10);
constexpr IP4_ADDR kPeer = Ip(192, 168, 1, 20);

// One datagram or fragment as the wire carries it.
struct Datagram {
  // Left alone, the fields describe a well-formed, unfragmented UDP datagram from the peer to this
  // station, so a test names just what it changes. The tests use designated initializers, which
  // have to follow the declaration order: moving a field breaks them.
  IP4_ADDR Source = kPeer;
  IP4_ADDR Destination = kStation;
  UINT16 Identification = 0x1234;
  UINT8 Protocol = 17;
  UINT32 Offset = 0; // bytes, a multiple of 8
  bool MoreFragments = false;
  bool DontFragment = false;
  Bytes Options{};
  Bytes Payload{};
  // Faults.
  UINT8 Version = 4;
  // A negative value stands for "not forced", which leaves 0 free as a length a test can ask for.
  // Wire keeps the low four bits.
  int HeaderLength = -1; // in 32-bit words; -1: from the options
  int TotalLength = -1;  // -1: the real one
  bool ZeroChecksum = false;
  bool BadChecksum = false;
  UINT32 Filler = 0; // bytes the link appends
};

// High byte first, as the wire wants it: 0x1234 becomes 0x12, 0x34. The vector must already reach
// to At + 1, as nothing here grows it.
void Put16(Bytes &Out, size_t At, UINT16 Value) {
  Out[At] = static_cast<UINT8>(Value >> 8);
  Out[At + 1] = static_cast<UINT8>(Value);
}

void Put32(Bytes &Out, size_t At, UINT32 Value) {
  Put16(Out, At, static_cast<UINT16>(Value >> 16));
  Put16(Out, At + 2, static_cast<UINT16>(Value));
}

// RFC 1071, written out here rather than borrowed from the library under test.
UINT16 HeaderChecksum(const Bytes &Frame, size_t Len) {
  UINT32 Sum = 0;
  // Sums big-endian 16-bit words. An odd last byte would be left out, so the length has to be
  // even; the headers built here are multiples of 4.
  for (size_t Index = 0; Index + 1 < Len; Index += 2) {
    Sum += (static_cast<UINT32>(Frame[Index]) << 8) | Frame[Index + 1];
  }
  // One fold can carry again, hence the loop: 0x2FFFE folds to 0xFFFE + 2 = 0x10000, and that
  // folds to 1.
  while ((Sum >> 16) != 0) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return static_cast<UINT16>(~Sum);
}

// Builds the frame from its true sizes and then writes the forced fields over it, so a header can
// lie about its lengths while the bytes stay where they are. The checksum goes in last because it
// covers the other header fields, the faulty ones included: a case with a wrong version still has
// a matching checksum and is refused for the version.
Bytes Wire(const Datagram &D) {
  const size_t HeadLen = 20 + D.Options.size();
  Bytes Out(HeadLen + D.Payload.size() + D.Filler, 0);
  const int Words = D.HeaderLength >= 0 ? D.HeaderLength : static_cast<int>(HeadLen / 4);
  Out[0] = static_cast<UINT8>((D.Version << 4) | (Words & 0xF));
  // Filler is not counted, just as a link's padding is unknown to the IP header; the input path
  // has to trim it by this length.
  Put16(Out, 2, static_cast<UINT16>(D.TotalLength >= 0 ? D.TotalLength : HeadLen + D.Payload.size()));
  Put16(Out, 4, D.Identification);
  // The offset travels in units of 8 bytes below the three flag bits: a piece at byte 16 with more
  // to follow gives 2 | 0x2000 = 0x2002. An offset that is no multiple of 8 would be rounded down
  // silently.
  Put16(Out, 6,
        static_cast<UINT16>((D.Offset / 8) | (D.MoreFragments ? 0x2000 : 0) | (D.DontFragment ? 0x4000 : 0)));
  Out[8] = 64;
  Out[9] = D.Protocol;
  Put32(Out, 12, D.Source);
  Put32(Out, 16, D.Destination);
  std::copy(D.Options.begin(), D.Options.end(), Out.begin() + 20);
  std::copy(D.Payload.begin(), D.Payload.end(), Out.begin() + static_cast<ptrdiff_t>(HeadLen));
  // The field is still 0 while the sum is taken, as the algorithm requires. The sum covers the
  // real header even when HeaderLength claims another size. BadChecksum flips one bit of the
  // result; ZeroChecksum leaves the field 0 and takes precedence over it.
  if (!D.ZeroChecksum) {
    Put16(Out, 10, static_cast<UINT16>(HeaderChecksum(Out, HeadLen) ^ (D.BadChecksum ? 0x0100 : 0)));
  }
  return Out;
}

// One contiguous block, like a received frame.
NET_BUFFER *PacketOf(const Bytes &Frame) {
  // The caller owns the packet and releases it unless the input path takes it. Pool failures have
  // to be armed after this call, or they hit this allocation instead of one in the code under
  // test.
  NET_BUFFER *Packet = NetBufferAllocate(static_cast<UINT32>(Frame.size()));
  if (Packet == nullptr) {
    return nullptr;
  }
  UINT8 *Space = NetBufferAllocateSpace(Packet, static_cast<UINT32>(Frame.size()), FALSE);
  CopyMem(Space, Frame.data(), Frame.size());
  return Packet;
}

Bytes Contents(NET_BUFFER *Packet) {
  Bytes Out(Packet->TotalSize);
  // An empty datagram is a valid result, and an empty vector may have no storage to hand out as a
  // destination.
  if (!Out.empty()) {
    NetBufferCopyOut(Packet, 0, Packet->TotalSize, Out.data());
  }
  return Out;
}

// Bytes step by 7 and wrap at 256, so Pattern(3, 11) is 11, 18, 25. As 7 is odd, a value returns
// only after 256 bytes, and pieces put together in the wrong order or shifted by a few bytes
// compare unequal.
Bytes Pattern(size_t Len, UINT8 Seed) {
  Bytes Out(Len);
  for (size_t Index = 0; Index < Len; Index++) {
    Out[Index] = static_cast<UINT8>(Seed + Index * 7);
  }
  return Out;
}

class Ip4InputTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Taken before anything is set up, so that whatever the records or the table allocate counts
    // against the test too.
    PoolAtStart = TestFirmware::OutstandingPool();
    Ip4InitServiceRecord(Service);
    Ip4ReassemblyTableInit(&Service.ReassemblyTable);
    // The interface is linked into the service's list, so the service record has to be initialized
    // before it.
    Ip4InitInterfaceRecord(Service, Interface, kStation, Ip(255, 255, 255, 0));
    Service.DefaultInterface = &Interface;
  }

  void TearDown() override {
    // A test may end with incomplete datagrams still in the table; they are freed here before the
    // pool is compared. Packets a test got back from the input path are not in the table, and the
    // test has to release those itself.
    Ip4ReassemblyTableFlush(&Service.ReassemblyTable);
    EXPECT_EQ(EntryCount(), 0u);
    EXPECT_EQ(TestFirmware::OutstandingPool(), PoolAtStart) << "pool leaked";
  }

  // Ip4InputCheck as the frame arrival calls it: the header at the first byte, the options after it.
  EFI_STATUS Check(NET_BUFFER **Packet, UINT32 LinkFlag = 0) {
    // The header is read before anything has checked it, as on the receive path, so its length is
    // just what the frame claims.
    auto *Head = reinterpret_cast<EFI_IP4_HEADER *>(NetBufferByteAt(*Packet, 0, nullptr));
    const UINT32 HeadLen = static_cast<UINT32>(Head->HeaderLength) * 4;
    // A claimed length of 4 words is 16 bytes, and 16 - 20 would wrap to a huge unsigned number;
    // such headers pass no options. A claim of 15 words passes 40 option bytes even on a 28-byte
    // frame, and it is for Ip4InputCheck to refuse that before reading them.
    const UINT32 OptionLen = HeadLen > 20 ? HeadLen - 20 : 0;
    UINT8 *Option = OptionLen != 0 ? reinterpret_cast<UINT8 *>(Head) + 20 : nullptr;
    // Packet goes by address because the call can change it: a stored fragment leaves it NULL, and
    // a completing one leaves the assembled datagram there.
    return Ip4InputCheck(&Service, Packet, Head, Option, OptionLen, LinkFlag);
  }

  // Feeds one wire datagram; the whole datagram when it completes one, else NULL (the fragment kept or dropped).
  NET_BUFFER *Feed(const Datagram &D) {
    NET_BUFFER *Packet = PacketOf(Wire(D));
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_NE(Packet, nullptr);
    EFI_STATUS Status = Check(&Packet);
    // A refused header and a stored fragment give the same status; the pointer tells them apart.
    // Still set, the packet was refused and remains with the caller; NULL, the reassembly took it.
    // Feed expects the second, so a test of a refused header calls Check directly.
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
      EXPECT_EQ(Packet, nullptr) << "a fragment passes to the reassembly";
      // Reached after the expectation above has failed. Releasing the packet keeps TearDown from
      // reporting a leak on top of it.
      if (Packet != nullptr) {
        NetBufferRelease(Packet);
      }
      return nullptr;
    }
    return Packet;
  }

  // Counts by walking the buckets instead of reading the table's own EntryCount, so that the flood
  // test can hold one against the other.
  size_t EntryCount() {
    size_t Count = 0;
    for (auto &Bucket : Service.ReassemblyTable.Bucket) {
      LIST_ENTRY *Entry;
      NET_LIST_FOR_EACH(Entry, &Bucket) { Count++; }
    }
    return Count;
  }

  IP4_SERVICE_CONTEXT Service{};
  IP4_LINK_INTERFACE Interface{};
  size_t PoolAtStart = 0;
};

//
// Header checks.
//
TEST_F(Ip4InputTest, MalformedHeadersAreDroppedAndTheCallerKeepsThePacket) {
  const Bytes Payload = Pattern(32, 1);
  // Each case breaks one rule. The lengths sit just over the edge: a 52-byte frame claims 53, and
  // 65472 + 64 ends at 65536. 1001 is no multiple of 8, so no following fragment could start where
  // that one ends. Among the options, length 1 is less than the type and length bytes themselves,
  // 0x94 at the third of four bytes claims 8, and the source route's pointer 4 is within its
  // length 7, so a hop is still to be visited.
  const struct {
    const char *Name;
    Datagram D;
    size_t Truncate; // bytes taken off the frame's end, 0 for none
  } Cases[] = {
      {"shorter than a header", {.Payload = {}}, 1},
      {"wrong checksum", {.Payload = Payload, .BadChecksum = true}, 0},
      {"total length beyond the frame", {.Payload = Payload, .TotalLength = 20 + 33}, 0},
      {"total length below the header", {.Payload = Payload, .TotalLength = 16}, 0},
      {"header length 4", {.Payload = Payload, .HeaderLength = 4}, 0},
      {"header length beyond the total", {.Payload = Bytes(8), .HeaderLength = 15}, 0},
      {"version 6", {.Payload = Payload, .Version = 6}, 0},
      {"not for this host", {.Destination = Ip(192, 168, 2, 1), .Payload = Payload}, 0},
      {"from the subnet broadcast", {.Source = Ip(192, 168, 1, 255), .Payload = Payload}, 0},
      {"fragment with do-not-fragment", {.MoreFragments = true, .DontFragment = true, .Payload = Payload}, 0},
      {"later fragment with do-not-fragment", {.Offset = 64, .DontFragment = true, .Payload = Payload}, 0},
      {"non-last fragment of 1001 bytes", {.MoreFragments = true, .Payload = Pattern(1001, 3)}, 0},
      {"fragment ending past 65535", {.Offset = 65472, .Payload = Pattern(64, 5)}, 0},
      {"option with length 1", {.Options = {0x94, 0x01, 0x00, 0x00}, .Payload = Payload}, 0},
      {"option past the header", {.Options = {0x01, 0x01, 0x94, 0x08}, .Payload = Payload}, 0},
      {"unfinished source route", {.Options = {0x83, 0x07, 0x04, 10, 0, 0, 1, 0}, .Payload = Payload}, 0},
      {"empty first fragment", {.MoreFragments = true, .Payload = {}}, 0},
      {"empty later fragment", {.Offset = 64, .MoreFragments = true, .Payload = {}}, 0},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Bytes Frame = Wire(Case.D);
    // Cutting after Wire leaves the header fields as they were: the first case is a good 20-byte
    // header with its last byte gone.
    Frame.resize(Frame.size() - Case.Truncate);
    NET_BUFFER *Packet = PacketOf(Frame);
    ASSERT_NE(Packet, nullptr);
    NET_BUFFER *Given = Packet;
    EXPECT_EQ(Check(&Packet), EFI_INVALID_PARAMETER);
    // The same pointer back means it was neither released nor replaced, which is what makes the
    // release below correct.
    EXPECT_EQ(Packet, Given);
    // Several cases are fragments; a refused one must not leave an empty entry behind.
    EXPECT_EQ(EntryCount(), 0u);
    NetBufferRelease(Packet);
  }
}

TEST_F(Ip4InputTest, MartianSourcesAreDroppedAndAnUnsetSourceIsNot) {
  const Bytes Payload = Pattern(16, 4);
  const struct {
    const char *Name;
    IP4_ADDR Source;
    IP4_ADDR Destination;
    bool Taken;
  } Cases[] = {
      {"limited broadcast", 0xFFFFFFFF, kStation, false},
      {"all-hosts group", Ip(224, 0, 0, 1), kStation, false},
      {"administrative group", Ip(239, 255, 255, 250), kStation, false},
      {"reserved", Ip(240, 0, 0, 1), kStation, false},
      {"top of the reserved range", Ip(255, 255, 255, 254), kStation, false},
      {"loopback", Ip(127, 0, 0, 1), kStation, false},
      {"loopback network", Ip(127, 200, 1, 2), kStation, false},
      {"loopback, to the subnet broadcast", Ip(127, 0, 0, 1), Ip(192, 168, 1, 255), false},
      // What DHCP lives on: a station without an address yet is known as 0.0.0.0.
      {"unset, to this station", 0, kStation, true},
      {"a neighbour", kPeer, kStation, true},
      {"a host elsewhere", Ip(10, 1, 2, 3), kStation, true},
      {"just below the groups", Ip(223, 255, 255, 254), kStation, true},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NET_BUFFER *Packet = PacketOf(Wire({.Source = Case.Source, .Destination = Case.Destination, .Payload = Payload}));
    ASSERT_NE(Packet, nullptr);
    EXPECT_EQ(Check(&Packet), Case.Taken ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    // Holds for both outcomes: a refused packet stays with the caller, and an accepted whole
    // datagram comes back as the same packet.
    ASSERT_NE(Packet, nullptr);
    NetBufferRelease(Packet);
  }

  // A fragment from a martian never reaches the table.
  NET_BUFFER *Fragment = PacketOf(Wire({.Source = Ip(127, 0, 0, 1), .MoreFragments = true, .Payload = Pattern(8, 1)}));
  ASSERT_NE(Fragment, nullptr);
  // The status would be the same had the fragment been stored, so the packet still being set is
  // what shows the refusal. With a good source this fragment, 8 bytes at offset 0, would be taken.
  EXPECT_EQ(Check(&Fragment), EFI_INVALID_PARAMETER);
  ASSERT_NE(Fragment, nullptr);
  NetBufferRelease(Fragment);
  EXPECT_EQ(EntryCount(), 0u);

  // An interface still without an address (DHCP running) takes a broadcast from an unset source.
  Ip4ReassemblyTableFlush(&Service.ReassemblyTable);
  // The configured interface leaves the list so that the one without an address is alone in
  // deciding whether the packet is accepted.
  RemoveEntryList(&Interface.ListLink);
  IP4_LINK_INTERFACE Unset{};
  Ip4InitInterfaceRecord(Service, Unset, 0, 0);
  NET_BUFFER *Packet = PacketOf(Wire({.Source = 0, .Destination = 0xFFFFFFFF, .Payload = Payload}));
  ASSERT_NE(Packet, nullptr);
  EXPECT_EQ(Check(&Packet), EFI_SUCCESS);
  EXPECT_EQ(Ip4FragmentInfoOf(Packet)->CastClass, Ip4CastLimitedBroadcast);
  NetBufferRelease(Packet);
  // Unset lives on this function's stack and must leave the list before it goes out of scope. The
  // fixture's interface goes back in its place.
  RemoveEntryList(&Unset.ListLink);
  InsertTailList(&Service.Interfaces, &Interface.ListLink);
}

TEST_F(Ip4InputTest, HeaderSplitAcrossBlocksIsDropped) {
  // A packet rebuilt over someone else's fragments need not hold its header in one piece; it is read in place.
  Bytes Frame = Wire({.Payload = Pattern(16, 9)});
  // 36 bytes in blocks of 10 and 26, so the split falls inside the 20-byte header.
  NET_EXTERNAL_FRAGMENT Parts[] = {{10, Frame.data()}, {static_cast<UINT32>(Frame.size() - 10), Frame.data() + 10}};
  // The packet refers to Frame's own memory: the release callback has nothing to free, and Frame
  // has to outlive the packet.
  NET_BUFFER *Packet = NetBufferFromFragments(Parts, 2, 0, 0, [](VOID *) {}, nullptr);
  ASSERT_NE(Packet, nullptr);
  // Guards the premise. Had the blocks been merged, the case below would no longer be about a
  // split header.
  ASSERT_EQ(Packet->BlockOpNum, 2u);
  // Points into the contiguous Frame, where the header is intact and its checksum right. The
  // refusal therefore comes from the packet's block layout and not from a field.
  auto *Head = reinterpret_cast<EFI_IP4_HEADER *>(Frame.data());
  EXPECT_EQ(Ip4InputCheck(&Service, &Packet, Head, nullptr, 0, 0), EFI_INVALID_PARAMETER);
  ASSERT_NE(Packet, nullptr);
  NetBufferRelease(Packet);
}

TEST_F(Ip4InputTest, WholeDatagramsComeOutHostOrderWithoutHeaderOrFiller) {
  const struct {
    const char *Name;
    Datagram D;
    INTN CastClass;
  } Cases[] = {
      // 60-byte frame around a 46-byte datagram: the link's 14 filler bytes go.
      {"short frame with filler", {.Payload = Pattern(26, 2), .Filler = 14}, 2},
      {"checksum 0 is not verified", {.Payload = Pattern(40, 4), .ZeroChecksum = true}, 2},
      {"valid options", {.Options = {0x94, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00}, .Payload = Pattern(8, 6)}, 2},
      {"limited broadcast from the subnet", {.Destination = 0xFFFFFFFF, .Payload = Pattern(12, 8)}, 4},
      {"subnet broadcast", {.Destination = Ip(192, 168, 1, 255), .Payload = Pattern(12, 8)}, 5},
      {"empty payload", {.Payload = {}}, 2},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const Bytes Frame = Wire(Case.D);
    NET_BUFFER *Packet = PacketOf(Frame);
    ASSERT_NE(Packet, nullptr);
    NET_BUFFER *Given = Packet;
    // Sent with a link flag even to the station's own address: the flag must come back in
    // LinkFlags unchanged, and CastClass must come from the IP destination and not from the flag.
    ASSERT_EQ(Check(&Packet, Ip4LinkBroadcast), EFI_SUCCESS);
    EXPECT_EQ(Packet, Given) << "not fragmented: the same packet";
    EXPECT_EQ(Contents(Packet), Case.D.Payload);

    // The header is cut from the packet's contents but stays readable through this pointer, now in
    // host order. It has to be read before the packet is released.
    EFI_IP4_HEADER *Head = Packet->Ip.Ip4;
    ASSERT_NE(Head, nullptr);
    // The header keeps describing the datagram as sent, header included: the case with 8 option
    // bytes and 8 of payload gives 36 although the packet now holds 8.
    EXPECT_EQ(Head->TotalLength, 20 + Case.D.Options.size() + Case.D.Payload.size());
    EXPECT_EQ(Head->Identification, Case.D.Identification);
    EXPECT_EQ(Ip4HeaderSource(Head), Case.D.Source);
    EXPECT_EQ(Ip4HeaderDestination(Head), Case.D.Destination);
    EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(Head) + 20, reinterpret_cast<UINT8 *>(Head) + Head->HeaderLength * 4),
              Case.D.Options);

    IP4_FRAGMENT_INFO *Info = Ip4FragmentInfoOf(Packet);
    EXPECT_EQ(Info->LinkFlags, Ip4LinkBroadcast);
    EXPECT_EQ(Info->CastClass, Case.CastClass);
    // Start and End bound the payload, without the header, and End is the byte after the last. The
    // 26-byte payload gives 0, 26 and 26 for Start, Length and End.
    EXPECT_EQ(Info->Start, 0);
    EXPECT_EQ(Info->Length, static_cast<INTN>(Case.D.Payload.size()));
    EXPECT_EQ(Info->End, Info->Length);
    EXPECT_EQ(Info->DeliveryStatus, EFI_SUCCESS);
    NetBufferRelease(Packet);
  }
}

//
// Reassembly.
//

// Fragments of one datagram: Offset and length in bytes.
struct Piece {
  UINT32 Offset;
  UINT32 Len;
  bool Last;
};

// Cuts one piece out of the full payload, which must reach to Offset + Len. A piece that is not
// the last needs a length that is a multiple of 8, or the header checks refuse it before the
// reassembly sees it.
Datagram FragmentOf(const Bytes &Payload, const Piece &P, UINT16 Id = 0x1234) {
  Datagram D;
  D.Identification = Id;
  D.Offset = P.Offset;
  D.MoreFragments = !P.Last;
  D.Payload.assign(Payload.begin() + P.Offset, Payload.begin() + P.Offset + P.Len);
  return D;
}

// Leaves the datagram with the caller. ASSERT returns from this helper alone, so the calling test
// goes on after a failure and has to test for NULL before it releases.
void ExpectWhole(NET_BUFFER *Whole, const Bytes &Payload, UINT16 Id) {
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(Contents(Whole), Payload);
  ASSERT_NE(Whole->Ip.Ip4, nullptr);
  EXPECT_EQ(Whole->Ip.Ip4->Identification, Id);
  // Holds whichever fragment arrived first, since the one at offset 0 lends its header. The mask
  // leaves the flags out, so a more-fragments bit left from that fragment does not matter.
  EXPECT_EQ(Whole->Ip.Ip4->Fragmentation & IP4_HEAD_OFFSET_MASK, 0) << "the header of the first fragment";
  IP4_FRAGMENT_INFO *Info = Ip4FragmentInfoOf(Whole);
  EXPECT_EQ(Info->CastClass, 2);
  EXPECT_EQ(Info->Start, 0);
  EXPECT_EQ(Info->Length, static_cast<INTN>(Payload.size()));
  EXPECT_EQ(Info->End, static_cast<INTN>(Payload.size()));
}

TEST_F(Ip4InputTest, FragmentsCompleteInEveryArrivalOrder) {
  const std::vector<std::vector<Piece>> Layouts = {
      {{0, 16, false}, {16, 8, false}, {24, 5, true}},
      {{0, 8, false}, {8, 24, false}, {32, 16, false}, {48, 3, true}},
  };
  for (const auto &Layout : Layouts) {
    // The last piece ends the datagram: 24 + 5 = 29 bytes in the first layout, 48 + 3 = 51 in the
    // second. A last piece need not be a multiple of 8.
    UINT32 Size = Layout.back().Offset + Layout.back().Len;
    const Bytes Payload = Pattern(Size, 11);
    std::vector<size_t> Order(Layout.size());
    for (size_t Index = 0; Index < Order.size(); Index++) {
      // next_permutation visits every order only when it starts from the sorted one, and the
      // do-while runs that one as well: 6 orders for three pieces, 24 for four.
      Order[Index] = Index;
    }
    do {
      SCOPED_TRACE(::testing::PrintToString(Order));
      NET_BUFFER *Whole = nullptr;
      for (size_t Step = 0; Step < Order.size(); Step++) {
        Whole = Feed(FragmentOf(Payload, Layout[Order[Step]]));
        // Until the final arrival there is a hole somewhere, so nothing may come out, and the
        // pieces must gather in one entry even when the first or the last is not there yet.
        if (Step + 1 < Order.size()) {
          EXPECT_EQ(Whole, nullptr);
          EXPECT_EQ(EntryCount(), 1u);
        }
      }
      ExpectWhole(Whole, Payload, 0x1234);
      EXPECT_EQ(EntryCount(), 0u) << "a completed entry leaves its bucket";
      if (Whole != nullptr) {
        NetBufferRelease(Whole);
      }
      // Compared in each round and not just in TearDown, so that a leak is reported with the order
      // that causes it.
      EXPECT_EQ(TestFirmware::OutstandingPool(), PoolAtStart) << "releasing the datagram frees every fragment";
    } while (std::next_permutation(Order.begin(), Order.end()));
  }
}

TEST_F(Ip4InputTest, OverlapsAreClippedSoNoByteIsHeldTwice) {
  // Each fragment's bytes carry its tag, so the result shows which fragment supplied every byte.
  struct Tagged {
    UINT32 Offset;
    UINT32 Len;
    bool Last;
    char Tag;
  };
  // In "clipped by the previous, covering the following", A holds 0-8 and C 16-24 when B brings
  // 0-24. A cuts B's head to 8-24; what remains covers C whole, so C is dropped and the result is
  // ABB, then D. In "clipped into the following one", X at 8-24 loses its head to A, and the
  // remaining 16-24 lies inside C, so nothing of X is kept. A case without a result has an end
  // that contradicts the data: the last fragment says 16 while bytes up to 32 are held.
  const struct {
    const char *Name;
    std::vector<Tagged> Arrivals;
    std::string Expected; // one tag per 8 bytes; empty: never completes
  } Cases[] = {
      {"duplicate", {{0, 16, false, 'A'}, {0, 16, false, 'X'}, {16, 8, true, 'B'}}, "AAB"},
      {"inside an earlier one", {{0, 24, false, 'A'}, {8, 8, false, 'X'}, {24, 8, true, 'C'}}, "AAAC"},
      {"covering earlier ones", {{8, 8, false, 'B'}, {16, 8, false, 'C'}, {0, 24, false, 'A'}, {24, 8, true, 'D'}},
       "AAAD"},
      {"tail over the previous one", {{0, 16, false, 'A'}, {8, 16, false, 'B'}, {24, 8, true, 'C'}}, "AABC"},
      {"head over the following one", {{8, 16, false, 'B'}, {0, 16, false, 'A'}, {24, 8, true, 'C'}}, "ABBC"},
      {"clipped into the following one",
       {{0, 16, false, 'A'}, {16, 16, false, 'C'}, {8, 16, false, 'X'}, {32, 8, true, 'D'}},
       "AACCD"},
      {"clipped by the previous, covering the following",
       {{0, 8, false, 'A'}, {16, 8, false, 'C'}, {0, 24, false, 'B'}, {24, 8, true, 'D'}},
       "ABBD"},
      {"last fragment twice", {{8, 8, true, 'B'}, {8, 8, true, 'X'}, {0, 8, false, 'A'}}, "AB"},
      {"bytes past the last fragment", {{24, 8, false, 'X'}, {0, 8, false, 'A'}, {8, 8, true, 'B'}}, ""},
      // A last fragment that brings nothing new still says where the datagram ends.
      {"last fragment inside the data held", {{0, 24, false, 'A'}, {16, 8, true, 'X'}}, "AAA"},
      {"last fragment the same as the tail", {{8, 16, false, 'B'}, {0, 8, false, 'A'}, {8, 16, true, 'X'}}, "ABB"},
      {"last fragment inside a later one", {{0, 8, false, 'A'}, {8, 24, false, 'B'}, {8, 8, true, 'X'}}, ""},
      {"last fragments that disagree", {{16, 8, true, 'C'}, {0, 8, false, 'A'}, {8, 8, true, 'X'}}, ""},
      {"data past a known end", {{8, 8, true, 'B'}, {16, 8, false, 'X'}}, ""},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NET_BUFFER *Whole = nullptr;
    for (size_t Step = 0; Step < Case.Arrivals.size(); Step++) {
      const Tagged &T = Case.Arrivals[Step];
      Datagram D;
      D.Offset = T.Offset;
      D.MoreFragments = !T.Last;
      D.Payload.assign(T.Len, static_cast<UINT8>(T.Tag));
      Whole = Feed(D);
      if (Step + 1 < Case.Arrivals.size()) {
        // A whole datagram before the last arrival would mean that overlapping bytes were counted
        // towards a hole they do not fill.
        ASSERT_EQ(Whole, nullptr) << "completed early at arrival " << Step;
      }
    }
    if (Case.Expected.empty()) {
      EXPECT_EQ(Whole, nullptr);
      EXPECT_EQ(EntryCount(), 0u) << "an inconsistent datagram is discarded";
      continue;
    }
    Bytes Expected;
    // Widens each tag to the 8 bytes it stands for: "AAB" becomes 24 bytes, 16 of A and 8 of B.
    for (char Tag : Case.Expected) {
      Expected.insert(Expected.end(), 8, static_cast<UINT8>(Tag));
    }
    ASSERT_NE(Whole, nullptr);
    EXPECT_EQ(Contents(Whole), Expected);
    // The recorded length must be that of the clipped pieces: the duplicate case receives 40 bytes
    // and yields 24.
    EXPECT_EQ(Ip4FragmentInfoOf(Whole)->Length, static_cast<INTN>(Expected.size()));
    NetBufferRelease(Whole);
    EXPECT_EQ(EntryCount(), 0u);
    EXPECT_EQ(TestFirmware::OutstandingPool(), PoolAtStart);
  }
}

TEST_F(Ip4InputTest, ReassemblyStopsAt65535Bytes) {
  // The last byte a datagram may have is 65534: a fragment reaching there is kept, one past it is refused.
  EXPECT_EQ(Feed({.Offset = 65472, .Payload = Pattern(63, 1)}), nullptr);
  EXPECT_EQ(EntryCount(), 1u);

  NET_BUFFER *Packet = PacketOf(Wire({.Offset = 65472, .Payload = Pattern(64, 1)}));
  ASSERT_NE(Packet, nullptr);
  EXPECT_EQ(Check(&Packet), EFI_INVALID_PARAMETER);
  ASSERT_NE(Packet, nullptr) << "refused, not stored";
  NetBufferRelease(Packet);
  // The refusal comes from the header checks, before the table is touched, so the fragment held
  // from before is not disturbed.
  EXPECT_EQ(EntryCount(), 1u);
}

TEST_F(Ip4InputTest, InterleavedDatagramsInOneBucketCompleteSeparately) {
  // 65536 is 2 mod 31: identifications 31 apart share a bucket.
  constexpr UINT16 First = 7;
  constexpr UINT16 Second = First + 31;
  // The case is about two datagrams in one bucket; should the hash change so that they part, this
  // stops the test instead of letting it pass for nothing.
  ASSERT_EQ(Ip4ReassemblyBucket(kStation, kPeer, First, 17), Ip4ReassemblyBucket(kStation, kPeer, Second, 17));
  const Bytes One = Pattern(40, 3);
  const Bytes Two = Pattern(40, 200);
  const Piece Layout[] = {{0, 16, false}, {16, 16, false}, {32, 8, true}};

  EXPECT_EQ(Feed(FragmentOf(One, Layout[2], First)), nullptr);
  EXPECT_EQ(Feed(FragmentOf(Two, Layout[0], Second)), nullptr);
  EXPECT_EQ(Feed(FragmentOf(One, Layout[0], First)), nullptr);
  EXPECT_EQ(Feed(FragmentOf(Two, Layout[2], Second)), nullptr);
  // Same identification, another protocol: a third datagram.
  Datagram Other = FragmentOf(One, Layout[1], First);
  // This is the very piece that datagram One lacks: 0-16 and 32-40 are held, and this brings
  // 16-32. If the protocol were not compared, One would complete here.
  Other.Protocol = 6;
  EXPECT_EQ(Feed(Other), nullptr);
  EXPECT_EQ(EntryCount(), 3u);

  NET_BUFFER *WholeTwo = Feed(FragmentOf(Two, Layout[1], Second));
  ExpectWhole(WholeTwo, Two, Second);
  NET_BUFFER *WholeOne = Feed(FragmentOf(One, Layout[1], First));
  ExpectWhole(WholeOne, One, First);
  // What is left is the protocol 6 fragment, which never completes; TearDown's flush frees it.
  EXPECT_EQ(EntryCount(), 1u);
  if (WholeOne != nullptr) {
    NetBufferRelease(WholeOne);
  }
  if (WholeTwo != nullptr) {
    NetBufferRelease(WholeTwo);
  }
}

TEST_F(Ip4InputTest, IncompleteDatagramIsDiscardedAfter120Ticks) {
  const Bytes Payload = Pattern(24, 5);
  EXPECT_EQ(Feed(FragmentOf(Payload, {0, 16, false})), nullptr);
  const size_t PoolHeld = TestFirmware::OutstandingPool();
  // Runs 119 times, one tick short of the limit.
  for (int Tick = 1; Tick < 120; Tick++) {
    Ip4InputTick(&Service);
  }
  EXPECT_EQ(EntryCount(), 1u) << "still there after 119 ticks";
  EXPECT_EQ(TestFirmware::OutstandingPool(), PoolHeld);
  Ip4InputTick(&Service);
  EXPECT_EQ(EntryCount(), 0u);
  EXPECT_EQ(TestFirmware::OutstandingPool(), PoolAtStart) << "the entry and its fragment are freed";

  // The missing piece after that starts a new datagram; it does not complete the old one.
  EXPECT_EQ(Feed(FragmentOf(Payload, {16, 8, true})), nullptr);
  // One entry and no result show that this piece had no earlier data to join.
  EXPECT_EQ(EntryCount(), 1u);
}

TEST_F(Ip4InputTest, TickDropsExpiredReceivedPacketsOfChildren) {
  IP4_CHILD_INSTANCE Child{};
  Child.Signature = IP4_PROTOCOL_SIGNATURE;
  InitializeListHead(&Child.Received);
  NetItemMapInit(&Child.TxTokens);
  // The child is a local linked into the service, so it is unlinked at the end of the test, before
  // TearDown runs.
  InsertTailList(&Service.Children, &Child.ListLink);

  // Each tick takes one from a life that is not 0: the packet with 1 goes at the first tick and
  // the one with 2 at the second, while 0 stands for no limit.
  const UINT32 Lives[] = {0, 1, 2};
  NET_BUFFER *Queued[3];
  for (size_t Index = 0; Index < 3; Index++) {
    Queued[Index] = PacketOf(Pattern(8, static_cast<UINT8>(Index)));
    ASSERT_NE(Queued[Index], nullptr);
    Ip4FragmentInfoOf(Queued[Index])->RemainingTicks = Lives[Index];
    InsertTailList(&Child.Received, &Queued[Index]->ListLink);
  }
  auto QueueLength = [&] {
    size_t Count = 0;
    LIST_ENTRY *Entry;
    NET_LIST_FOR_EACH(Entry, &Child.Received) { Count++; }
    return Count;
  };

  // The packets were linked by hand, so the count is set by hand too. The tick has to lower it
  // along with the list; it is compared once two packets have gone.
  Child.ReceivedCount = 3;

  Ip4InputTick(&Service);
  EXPECT_EQ(QueueLength(), 2u);
  Ip4InputTick(&Service);
  EXPECT_EQ(QueueLength(), 1u);
  EXPECT_EQ(Child.ReceivedCount, 1u);
  for (int Tick = 0; Tick < 10; Tick++) {
    Ip4InputTick(&Service);
  }
  ASSERT_EQ(QueueLength(), 1u) << "a life of 0 never ends";
  // Shows that the packet left is the one with life 0. The other two must have been released by
  // the tick, or TearDown finds them in the pool.
  EXPECT_EQ(Child.Received.ForwardLink, &Queued[0]->ListLink);

  // The list link is part of the packet, so it is taken out before the packet's memory is freed.
  RemoveEntryList(&Queued[0]->ListLink);
  NetBufferRelease(Queued[0]);
  NetItemMapClean(&Child.TxTokens);
  RemoveEntryList(&Child.ListLink);
}

TEST_F(Ip4InputTest, FlushFreesEveryPendingEntry) {
  // Every datagram gets its second half alone and stays incomplete. Identifications 31 apart share
  // a bucket, so with 40 of them the flush also has to empty buckets with more than one entry.
  for (UINT16 Id = 1; Id <= 40; Id++) {
    EXPECT_EQ(Feed(FragmentOf(Pattern(16, 0), {8, 8, true}, Id)), nullptr);
  }
  EXPECT_EQ(EntryCount(), 40u);
  Ip4ReassemblyTableFlush(&Service.ReassemblyTable);
  EXPECT_EQ(EntryCount(), 0u);
  // Checked before TearDown flushes again, so the memory is known to be freed by the first flush;
  // the second finds an empty table.
  EXPECT_EQ(TestFirmware::OutstandingPool(), PoolAtStart);
}

TEST_F(Ip4InputTest, ShortMemoryDropsTheFragment) {
  NET_BUFFER *Packet = PacketOf(Wire(FragmentOf(Pattern(16, 0), {0, 8, false})));
  ASSERT_NE(Packet, nullptr);
  // Armed once the packet exists. No entry is there for this datagram yet, so the allocation that
  // fails is one for storing its first fragment.
  TestFirmware::FailNextPoolAllocations(1);
  EXPECT_EQ(Check(&Packet), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Packet, nullptr) << "the reassembly took it and released it";
  EXPECT_EQ(EntryCount(), 0u);

  // The assembled packet cannot be built: the entry goes with its fragments.
  const Bytes Payload = Pattern(16, 0);
  EXPECT_EQ(Feed(FragmentOf(Payload, {0, 8, false})), nullptr);
  Packet = PacketOf(Wire(FragmentOf(Payload, {8, 8, true})));
  ASSERT_NE(Packet, nullptr);
  // This time the entry exists and the arriving piece completes the datagram, so the failure hits
  // the building of the result. Both fragments must be freed with the entry, which TearDown's pool
  // comparison confirms.
  TestFirmware::FailNextPoolAllocations(1);
  EXPECT_EQ(Check(&Packet), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Packet, nullptr);
  EXPECT_EQ(EntryCount(), 0u);
}

//
// Bounds on what incomplete datagrams hold.
//
// Datagrams of one fragment of up to a frame each.
constexpr size_t kMostEntries =
    IP4_REASSEMBLY_MAX_BYTES / (sizeof(IP4_REASSEMBLY) + IP4_FRAGMENT_LINK_BUFFER + IP4_FRAGMENT_OVERHEAD);

TEST_F(Ip4InputTest, AFloodOfIncompleteDatagramsStaysUnderTheCapAndTheOldestGoFirst) {
  // What one held datagram of one fragment costs in pool buffers.
  const Bytes Payload = Pattern(1400, 3);
  EXPECT_EQ(Feed({.Identification = 0, .MoreFragments = true, .Payload = Payload}), nullptr);
  // Measured instead of computed, so that the comparison after the flood does not depend on how
  // packets and entries are laid out. 1400 is 175 * 8, a length a fragment with more to follow may
  // have.
  const size_t PerDatagram = TestFirmware::OutstandingPool() - PoolAtStart;
  Ip4ReassemblyTableFlush(&Service.ReassemblyTable);

  constexpr UINT16 Flood = 5000;
  for (UINT16 Id = 1; Id <= Flood; Id++) {
    EXPECT_EQ(Feed({.Identification = Id, .MoreFragments = true, .Payload = Payload}), nullptr);
    // Checked after each fragment, since a cap exceeded for a while and then restored would not
    // show at the end.
    ASSERT_LE(Service.ReassemblyTable.HeldBytes, IP4_REASSEMBLY_MAX_BYTES);
  }
  // Once the table is full, each new datagram pushes out one old one, so the count settles at the
  // most the cap allows and the rest of the 5000 were evicted. The one measured above left by a
  // flush, which does not count as an eviction.
  EXPECT_EQ(EntryCount(), kMostEntries);
  EXPECT_EQ(Service.ReassemblyTable.EntryCount, kMostEntries);
  EXPECT_EQ(Service.ReassemblyTable.Evicted, Flood - kMostEntries);
  EXPECT_EQ(TestFirmware::OutstandingPool() - PoolAtStart, kMostEntries * PerDatagram) << "nothing else is kept";

  // The newest stayed: the last piece completes the last datagram, and finds nothing left of the first.
  NET_BUFFER *Whole = Feed({.Identification = Flood, .Offset = 1400, .Payload = Pattern(8, 9)});
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(Whole->TotalSize, 1408u);
  NetBufferRelease(Whole);
  // The flood leaves the identifications from Flood - kMostEntries + 1 to Flood. The oldest of
  // these had to make room for the last piece fed above, so its own last piece finds no beginning
  // and nothing completes; nor does identification 1, evicted during the flood.
  EXPECT_EQ(Feed({.Identification = Flood - kMostEntries + 1, .Offset = 1400, .Payload = Pattern(8, 9)}), nullptr);
  EXPECT_EQ(Feed({.Identification = 1, .Offset = 1400, .Payload = Pattern(8, 9)}), nullptr);
  EXPECT_LE(Service.ReassemblyTable.HeldBytes, IP4_REASSEMBLY_MAX_BYTES);

  // All of it goes with the flush.
  Ip4ReassemblyTableFlush(&Service.ReassemblyTable);
  EXPECT_EQ(Service.ReassemblyTable.HeldBytes, 0u);
  EXPECT_EQ(TestFirmware::OutstandingPool(), PoolAtStart);
}

TEST_F(Ip4InputTest, ADatagramStillHeardFromOutlivesOlderSilentOnes) {
  // Datagram 1 lacks its middle and its end, datagram 2 its first 16 bytes. Datagram 1 is the
  // older by arrival, so evicting by age alone would take it first.
  const Bytes Payload = Pattern(24, 1);
  const Bytes Filler = Pattern(1400, 3);
  EXPECT_EQ(Feed(FragmentOf(Payload, {0, 8, false}, 1)), nullptr);
  EXPECT_EQ(Feed(FragmentOf(Payload, {16, 8, true}, 2)), nullptr);
  // Starts clear of the identifications 1 and 2 under test.
  UINT16 Id = 10;
  for (size_t Count = 0; Count < kMostEntries / 2; Count++) {
    EXPECT_EQ(Feed({.Identification = Id++, .MoreFragments = true, .Payload = Filler}), nullptr);
  }
  // Datagram 1 goes on; 2 stays silent.
  EXPECT_EQ(Feed(FragmentOf(Payload, {8, 8, false}, 1)), nullptr);
  // Together with the first half this overfills the table, and the silent ones go: datagram 2,
  // then fillers from the first half. Datagram 1 now stands behind those. Stopping 10 short of a
  // full table leaves room for its own fragments, so that its turn does not come.
  for (size_t Count = 0; Count < kMostEntries - 10; Count++) {
    EXPECT_EQ(Feed({.Identification = Id++, .MoreFragments = true, .Payload = Filler}), nullptr);
  }
  NET_BUFFER *Whole = Feed(FragmentOf(Payload, {16, 8, true}, 1));
  ExpectWhole(Whole, Payload, 1);
  if (Whole != nullptr) {
    NetBufferRelease(Whole);
  }
  // This piece brings exactly the bytes datagram 2 lacked, so a whole datagram here would mean it
  // had been kept.
  EXPECT_EQ(Feed(FragmentOf(Payload, {0, 16, false}, 2)), nullptr) << "datagram 2 was dropped for room";
}

TEST_F(Ip4InputTest, ADatagramInMoreThanTheMostFragmentsIsDropped) {
  // One round at the limit and one just past it, which pins the boundary from both sides.
  for (UINT32 Pieces : {IP4_REASSEMBLY_MAX_FRAGMENTS, IP4_REASSEMBLY_MAX_FRAGMENTS + 1}) {
    SCOPED_TRACE(Pieces);
    const UINT16 Id = static_cast<UINT16>(Pieces);
    const Bytes Payload = Pattern(Pieces * 8, 5);
    // The counter runs on for the life of the table, so the second round compares against its
    // value from before.
    const size_t RefusedBefore = Service.ReassemblyTable.Refused;
    NET_BUFFER *Whole = nullptr;
    // Last first, so that nothing completes before every piece is there.
    for (UINT32 Piece = Pieces; Piece-- > 0;) {
      // Pieces of 8 bytes, the shortest a fragment with more to follow can have without being
      // empty. The one at the end of the payload is sent first and carries the last mark.
      Whole = Feed(FragmentOf(Payload, {Piece * 8, 8, Piece + 1 == Pieces}, Id));
      if (Piece != 0) {
        ASSERT_EQ(Whole, nullptr);
      }
    }
    if (Pieces <= IP4_REASSEMBLY_MAX_FRAGMENTS) {
      ExpectWhole(Whole, Payload, Id);
      if (Whole != nullptr) {
        NetBufferRelease(Whole);
      }
    } else {
      // The piece past the limit is the one at offset 0, which would have completed the datagram.
      // It takes the fragments already held with it and counts as a refusal, not as an eviction.
      EXPECT_EQ(Whole, nullptr);
      EXPECT_EQ(Service.ReassemblyTable.Refused, RefusedBefore + 1);
      EXPECT_EQ(EntryCount(), 0u) << "dropped with the piece past the most";
    }
    EXPECT_EQ(TestFirmware::OutstandingPool(), PoolAtStart);
  }
}

TEST_F(Ip4InputTest, EmptyFragmentsAreRefusedExceptAsTheEnd) {
  for (UINT32 Index = 0; Index < 5000; Index++) {
    // One identification at ever new offsets: were empty pieces stored, each would cost memory
    // without bringing the datagram nearer to completion, and none would overlap another.
    NET_BUFFER *Packet =
        PacketOf(Wire({.Identification = 0x77, .Offset = (Index % 8000) * 8, .MoreFragments = true, .Payload = {}}));
    ASSERT_NE(Packet, nullptr);
    ASSERT_EQ(Check(&Packet), EFI_INVALID_PARAMETER);
    ASSERT_NE(Packet, nullptr) << "refused, not stored";
    NetBufferRelease(Packet);
  }
  EXPECT_EQ(EntryCount(), 0u);

  // An empty last fragment says where the datagram ends, and completes it.
  const Bytes Payload = Pattern(16, 2);
  EXPECT_EQ(Feed(FragmentOf(Payload, {0, 16, false}, 0x78)), nullptr);
  // Offset 16 with no payload and no more-fragments mark: it starts and ends at 16, right where
  // the held data stops, so the length becomes known and no hole is left.
  NET_BUFFER *Whole = Feed({.Identification = 0x78, .Offset = 16, .Payload = {}});
  ExpectWhole(Whole, Payload, 0x78);
  if (Whole != nullptr) {
    NetBufferRelease(Whole);
  }
}

TEST_F(Ip4InputTest, ThousandsOfDatagramsInOneBucketEachMeetTheirOwnFragments) {
  // As many as the cap lets in with room for one more fragment, all in one bucket: the identifications a sender
  // would pick to make one long.
  constexpr size_t Count = kMostEntries - 1;
  std::vector<UINT16> Ids;
  // Id is wider than an identification so that the loop can end: a 16-bit counter would wrap from
  // 0xFFFF to 0 and never exceed it.
  for (UINT32 Id = 0; Id <= 0xFFFF && Ids.size() < Count; Id++) {
    if (Ip4ReassemblyBucket(kStation, kPeer, static_cast<UINT16>(Id), 17) == 7) {
      Ids.push_back(static_cast<UINT16>(Id));
    }
  }
  // With 31 buckets about 65536 / 31 = 2114 identifications fall into one. A cap that lets in more
  // datagrams than that fails here for want of identifications.
  ASSERT_EQ(Ids.size(), Count);
  auto IdOf = [&](size_t Index) { return Ids[Index]; };
  // Neighbouring datagrams get different seeds, so a fragment joined to the one beside it in the
  // bucket shows in the contents.
  auto PayloadOf = [](size_t Index) { return Pattern(16, static_cast<UINT8>(Index * 3)); };
  for (size_t Index = 0; Index < Count; Index++) {
    EXPECT_EQ(Feed(FragmentOf(PayloadOf(Index), {0, 8, false}, IdOf(Index))), nullptr);
  }
  // The bucket alone holds as many entries as were sent, so the lookups below really do have to
  // tell them apart within one list.
  EXPECT_EQ(ListLength(&Service.ReassemblyTable.Bucket[7]), Count);
  EXPECT_EQ(EntryCount(), Count);
  EXPECT_EQ(Service.ReassemblyTable.Evicted, 0u);
  // Completes them newest first. Each last piece needs room while the table is nearly full, which
  // is the one place left free in Count; without it an older datagram would be evicted and miss
  // its turn.
  for (size_t Index = Count; Index-- > 0;) {
    NET_BUFFER *Whole = Feed(FragmentOf(PayloadOf(Index), {8, 8, true}, IdOf(Index)));
    ASSERT_NE(Whole, nullptr) << Index;
    ASSERT_EQ(Contents(Whole), PayloadOf(Index));
    NetBufferRelease(Whole);
  }
  EXPECT_EQ(EntryCount(), 0u);
  // A completed datagram must give back what it was charged for, or the cap would shrink with
  // every success.
  EXPECT_EQ(Service.ReassemblyTable.HeldBytes, 0u);
}

//
// Frame arrival, for what needs none of its neighbours.
//
TEST_F(Ip4InputTest, ReceiveErrorOrDestroyingServiceDropsWithoutRearming) {
  NET_BUFFER *Packet = PacketOf(Wire({.Payload = Pattern(8, 0)}));
  ASSERT_NE(Packet, nullptr);
  // The packet is not released here: Ip4InputFrame takes it over even on an error, and TearDown's
  // pool comparison shows that it was freed.
  Ip4InputFrame(nullptr, Packet, EFI_DEVICE_ERROR, 0, &Service);
  // An aborted receive brings no packet, so NULL has to be accepted.
  Ip4InputFrame(nullptr, nullptr, EFI_ABORTED, 0, &Service);

  // The frame now arrives with a good status, so the drop is due to the state of the service
  // alone.
  Service.State = Ip4ServiceDestroying;
  Packet = PacketOf(Wire({.Payload = Pattern(8, 0)}));
  ASSERT_NE(Packet, nullptr);
  Ip4InputFrame(nullptr, Packet, EFI_SUCCESS, 0, &Service);
}

} // namespace
