// The virtio-blk driver on the hosted core against a device model in host memory: the register window of a
// virtio-mmio transport (legacy or version 2) whose queue notify runs the split virtqueue the driver built, over a
// disk held in a byte vector. The model can be told to misbehave the ways a device might.
#include <CoreFixture.h>
#include <QemuVirtVirtio.h>
#include <VirtioMmioModel.h>
#include <VolumePack.h>

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Uefi/Protocol/BlockIo.h>
#include <Uefi/Protocol/SimpleFileSystem.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr UINT64 FAKE_BASE = 0x0A003E00;

// Stands in for the device side of the ring. The base model owns the registers and queue state,
// while this type fills in its Config and Notify hooks. Both hooks capture this, so an instance
// has to stay at one address for as long as a driver may touch it.
struct FAKE_VIRTIO_BLK : VIRTIO_MMIO_MODEL {
  // Read by the driver through Config at creation, so a test must change it before calling create.
  UINT32 BlkSize = 512;
  UINT64 CapacityOverride = 0; // sectors; 0: the disk's size
  std::vector<UINT8> Disk;
  std::string Serial = "FAKE0";
  // Misbehaviour.
  UINT8 StatusToReturn = VIRTIO_BLK_S_OK;
  // Reports the chain under its head index plus one, so a chain with head 0 is completed as 1.
  BOOLEAN WrongId = FALSE;
  BOOLEAN LongLength = FALSE;
  // Publishes two used entries for one request, which moves the used index on by two.
  BOOLEAN DoubleCompletion = FALSE;
  BOOLEAN Silent = FALSE; // takes requests and never completes them
  // What the device saw.
  std::vector<std::pair<UINT32, UINT32>> Requests; // type, data length

  // The body reads Version, which the base constructor has already set from TransportVersion.
  // Changing Version afterwards does not alter Offered.
  explicit FAKE_VIRTIO_BLK(std::vector<UINT8> Content, UINT32 TransportVersion = 1)
      : VIRTIO_MMIO_MODEL(TransportVersion, VIRTIO_DEVICE_ID_BLOCK, FAKE_BASE), Disk(std::move(Content)) {
    // Bit 1 is offered as a feature the driver is expected to leave alone.
    // MediaDevicePathAndNegotiation compares the accepted mask exactly and would fail if it were
    // taken.
    Offered = VIRTIO_BLK_F_BLK_SIZE | VIRTIO_BLK_F_FLUSH | (1ull << 1) | (Version == 2 ? VIRTIO_F_VERSION_1 : 0);
    QueueNumMax[0] = 128;
    // The 64-bit capacity sits in two 32-bit registers, low half at 0 and high half at 4. Offsets
    // not listed read as zero.
    Config = [this](UINT32 Offset) -> UINT32 {
      switch (Offset) {
      case 0: return static_cast<UINT32>(Capacity());
      case 4: return static_cast<UINT32>(Capacity() >> 32);
      case 20: return BlkSize;
      default: return 0;
      }
    };
    Notify = [this](UINT32) { Process(); };
  }

  // Counts 512-byte sectors whatever BlkSize is, and drops a partial one. A disk of 64 * 4096 +
  // 512 bytes gives 513.
  UINT64 Capacity() const { return CapacityOverride != 0 ? CapacityOverride : Disk.size() / 512; }

  // Runs inside the driver's notify write, so a well-behaved request is complete before that write
  // returns. A failed ASSERT returns from here with the chain uncompleted, and the driver then
  // sees a device that never answers.
  void Process() {
    // Leaves before the available ring is read, so a silent device adds nothing to Requests
    // either.
    if (Silent) {
      return;
    }
    ASSERT_NE(Status & VIRTIO_STATUS_DRIVER_OK, 0u);
    // On the legacy transport the queue address is given as a page number, which means nothing
    // until the driver has set the guest page size.
    ASSERT_TRUE(QueueLive(0) && (Version == 2 || GuestPageSize == 4096));
    UINT32 QueueNum = Queues[0].Num;
    // Split ring slots are found by the index modulo the size, and the indices wrap at 65536, so
    // the size must be a power of two: 128 & 127 is 0.
    ASSERT_TRUE(QueueNum != 0 && QueueNum <= QueueNumMax[0] && (QueueNum & (QueueNum - 1)) == 0);
    UINT16 AvailIdx = AvailIndex(0);
    // Compared for inequality because both are free-running 16-bit counters. With LastAvail at
    // 65535 and AvailIdx at 0, one request is still pending, which a less-than test would miss.
    while (Queues[0].LastAvail != AvailIdx) {
      UINT16 Head = TakeAvail(0);
      std::vector<VIRTQ_DESC> Chain;
      for (UINT16 Index = Head;;) {
        ASSERT_LT(Index, QueueNum);
        // Bounds the walk: descriptors linked in a circle would otherwise keep this loop going
        // forever.
        ASSERT_LT(Chain.size(), QueueNum);
        VIRTQ_DESC D = Descriptor(0, Index);
        Chain.push_back(D);
        if ((D.Flags & VIRTQ_DESC_F_NEXT) == 0) {
          break;
        }
        Index = D.Next;
      }
      // The layout is a header the device reads, an optional data buffer, then one status byte the
      // device writes. A flush has no data and so uses two descriptors.
      ASSERT_GE(Chain.size(), 2u);
      ASSERT_EQ(Chain.front().Length, sizeof(VIRTIO_BLK_REQ_HEADER));
      ASSERT_EQ(Chain.front().Flags & VIRTQ_DESC_F_WRITE, 0);
      ASSERT_EQ(Chain.back().Length, 1u);
      ASSERT_NE(Chain.back().Flags & VIRTQ_DESC_F_WRITE, 0);
      VIRTIO_BLK_REQ_HEADER Header;
      std::memcpy(&Header, reinterpret_cast<VOID *>(Chain.front().Address), sizeof(Header));
      UINT32 DataLength = Chain.size() == 3 ? Chain[1].Length : 0;
      UINT8 *Data = Chain.size() == 3 ? reinterpret_cast<UINT8 *>(Chain[1].Address) : nullptr;
      // Recorded before the outcome is decided, so requests answered with an error status are
      // counted as well.
      Requests.push_back({Header.Type, DataLength});
      UINT8 Result = StatusToReturn;
      // Bytes the device wrote, status byte included: a 512-byte read reports 513 and a write of
      // any size reports 1. With LongLength that read reports 1025.
      UINT32 Written = 1;
      switch (Header.Type) {
      case VIRTIO_BLK_T_IN:
        ASSERT_NE(Chain[1].Flags & VIRTQ_DESC_F_WRITE, 0);
        // Sector is in units of 512 bytes even when BlkSize is larger, so the driver has to scale
        // block numbers before they get here.
        ASSERT_LE(Header.Sector * 512 + DataLength, Disk.size());
        std::memcpy(Data, Disk.data() + Header.Sector * 512, DataLength);
        Written += DataLength;
        break;
      case VIRTIO_BLK_T_OUT:
        ASSERT_EQ(Chain[1].Flags & VIRTQ_DESC_F_WRITE, 0);
        ASSERT_LE(Header.Sector * 512 + DataLength, Disk.size());
        // A write that is to fail leaves the disk as it was.
        if (Result == VIRTIO_BLK_S_OK) {
          std::memcpy(Disk.data() + Header.Sector * 512, Data, DataLength);
        }
        break;
      case VIRTIO_BLK_T_GET_ID:
        ASSERT_EQ(DataLength, VIRTIO_BLK_ID_BYTES);
        std::memset(Data, 0, DataLength);
        // A short serial is padded with the zeros set above. One that fills the field has no
        // terminator, so the reader has to supply its own.
        std::memcpy(Data, Serial.data(), std::min<size_t>(Serial.size(), DataLength));
        Written += DataLength;
        // StatusToReturn does not apply to the identity request, so it affects reads, writes and
        // flushes.
        Result = VIRTIO_BLK_S_OK;
        break;
      case VIRTIO_BLK_T_FLUSH: break;
      default: Result = 2; break;
      }
      *reinterpret_cast<UINT8 *>(Chain.back().Address) = Result;
      // The status byte is stored by now. The order matters, since a used entry hands the chain
      // back to the driver.
      for (int Copy = 0; Copy < (DoubleCompletion ? 2 : 1); Copy++) {
        PutUsed(0, WrongId ? static_cast<UINT32>(Head + 1) : Head, LongLength ? Written + 512 : Written);
      }
    }
  }
};

// The term Index * 7 repeats after 256 bytes, which alone would make all sectors equal. Adding the
// sector number (Index >> 9) tells neighbours apart: sector 0 starts with Seed, sector 1 with Seed
// + 1. It comes round again after 256 sectors.
std::vector<UINT8> Pattern(size_t Size, UINT8 Seed) {
  std::vector<UINT8> Bytes(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Bytes[Index] = static_cast<UINT8>(Seed + Index * 7 + (Index >> 9));
  }
  return Bytes;
}

// The parameter is the transport version, so each TEST_P body runs once for legacy and once for
// version 2.
class VirtioBlkTest : public CoreFixture, public ::testing::WithParamInterface<UINT32> {
protected:
  EFI_BLOCK_IO_PROTOCOL *BlockIoOf(EFI_HANDLE Handle) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo)), EFI_SUCCESS);
    return BlockIo;
  }
  // Handles go first because destroying one needs the core that CoreFixture::TearDown takes down.
  // The fakes are members and outlive both steps.
  void TearDown() override {
    for (EFI_HANDLE Handle : Created) {
      EXPECT_EQ(QemuVirtioBlkDestroy(Handle), EFI_SUCCESS);
    }
    CoreFixture::TearDown();
  }
  // Remembers the handle so that TearDown destroys it. The check here does not stop the test, so
  // callers assert that the result is not null.
  EFI_HANDLE Create(FAKE_VIRTIO_BLK &Fake, CHAR8 *Serial = nullptr) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(QemuVirtioBlkCreate(&Fake.Mmio, &Handle, Serial), EFI_SUCCESS);
    if (Handle != nullptr) {
      Created.push_back(Handle);
    }
    return Handle;
  }
  // Devices live as long as the test's core: their disks are destroyed in TearDown, before them.
  FAKE_VIRTIO_BLK &NewFake(std::vector<UINT8> Content, UINT32 Version) {
    // Held by pointer so that a growing vector does not move a fake whose Mmio the driver and
    // whose hooks still refer to.
    Fakes.push_back(std::make_unique<FAKE_VIRTIO_BLK>(std::move(Content), Version));
    return *Fakes.back();
  }
  std::vector<std::unique_ptr<FAKE_VIRTIO_BLK>> Fakes;
  std::vector<EFI_HANDLE> Created;
};

TEST_P(VirtioBlkTest, MediaDevicePathAndNegotiation) {
  FAKE_VIRTIO_BLK &Fake = NewFake(Pattern(64 * 512, 1), GetParam());
  // Set before Create, since features are negotiated during creation.
  Fake.Offered |= VIRTIO_BLK_F_RO;
  // One byte more than the device's field, leaving room for a terminator after a full-length
  // serial.
  CHAR8 Serial[VIRTIO_BLK_ID_BYTES + 1];
  EFI_HANDLE Handle = Create(Fake, Serial);
  ASSERT_NE(Handle, nullptr);
  EXPECT_STREQ(Serial, "FAKE0");
  // Only what the driver knows is taken; VERSION_1 exactly on the version 2 transport.
  UINT64 Expected =
      VIRTIO_BLK_F_RO | VIRTIO_BLK_F_BLK_SIZE | VIRTIO_BLK_F_FLUSH | (GetParam() == 2 ? VIRTIO_F_VERSION_1 : 0);
  EXPECT_EQ(Fake.Accepted, Expected);
  EXPECT_NE(Fake.Status & VIRTIO_STATUS_DRIVER_OK, 0u);
  // FEATURES_OK is a handshake of the version 2 transport; legacy devices have no such step.
  EXPECT_EQ((Fake.Status & VIRTIO_STATUS_FEATURES_OK) != 0, GetParam() == 2);
  EXPECT_EQ(Fake.Queues[0].Num, VIRTIO_QUEUE_SIZE);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(Handle);
  ASSERT_NE(BlockIo, nullptr);
  EXPECT_EQ(BlockIo->Revision, EFI_BLOCK_IO_PROTOCOL_REVISION3);
  EXPECT_EQ(BlockIo->Media->BlockSize, 512u);
  EXPECT_EQ(BlockIo->Media->LastBlock, 63u);
  EXPECT_TRUE(BlockIo->Media->ReadOnly);
  EXPECT_TRUE(BlockIo->Media->MediaPresent);
  EXPECT_FALSE(BlockIo->Media->LogicalPartition);
  EXPECT_FALSE(BlockIo->Media->RemovableMedia);
  EXPECT_LE(BlockIo->Media->IoAlign, 1u);
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handle);
  ASSERT_NE(Path, nullptr);
  ASSERT_EQ(DevicePathType(Path), HARDWARE_DEVICE_PATH);
  ASSERT_EQ(DevicePathSubType(Path), HW_VENDOR_DP);
  ASSERT_EQ(DevicePathNodeLength(Path), sizeof(VENDOR_DEVICE_PATH) + 8);
  EXPECT_TRUE(CompareGuid(&reinterpret_cast<VENDOR_DEVICE_PATH *>(Path)->Guid, &gQemuVirtioMmioDevicePathGuid));
  UINT64 Base;
  // Copied rather than read through a pointer: the vendor node header is 20 bytes, so the value
  // after it need not be aligned for a UINT64.
  std::memcpy(&Base, reinterpret_cast<UINT8 *>(Path) + sizeof(VENDOR_DEVICE_PATH), 8);
  EXPECT_EQ(Base, FAKE_BASE);
  EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(Path)));
  std::vector<UINT8> Block(512);
  EXPECT_EQ(BlockIo->WriteBlocks(BlockIo, BlockIo->Media->MediaId, 0, Block.size(), Block.data()), EFI_WRITE_PROTECTED);
}

TEST_P(VirtioBlkTest, ReadsWritesAndFlushes) {
  FAKE_VIRTIO_BLK &Fake = NewFake(Pattern(4096 * 512, 3), GetParam());
  EFI_HANDLE Handle = Create(Fake);
  ASSERT_NE(Handle, nullptr);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(Handle);
  UINT32 MediaId = BlockIo->Media->MediaId;
  std::vector<UINT8> Buffer(8 * 512);
  ASSERT_EQ(BlockIo->ReadBlocks(BlockIo, MediaId, 10, Buffer.size(), Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(Buffer.data(), Fake.Disk.data() + 10 * 512, Buffer.size()));
  // Past the ring's size in requests, so that the indices wrap.
  for (int Round = 0; Round < 3 * VIRTIO_QUEUE_SIZE; Round++) {
    // The seed changes with the round, so data left over from an earlier request would not match.
    std::vector<UINT8> Data = Pattern(512, static_cast<UINT8>(Round));
    ASSERT_EQ(BlockIo->WriteBlocks(BlockIo, MediaId, 100 + Round, Data.size(), Data.data()), EFI_SUCCESS);
    EXPECT_EQ(0, std::memcmp(Fake.Disk.data() + (100 + Round) * 512, Data.data(), 512));
  }
  // The last block, and a transfer larger than one request may carry.
  ASSERT_EQ(BlockIo->ReadBlocks(BlockIo, MediaId, 4095, 512, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(Buffer.data(), Fake.Disk.data() + 4095 * 512, 512));
  // One and a half times the limit, so it must be split into a full request and one of half that
  // size. The memcmp below shows that the second part continues at the right sector and buffer
  // offset.
  std::vector<UINT8> Large(3 * VIRTIO_BLK_MAX_TRANSFER / 2);
  // Drops the earlier traffic so that the count below covers this one transfer.
  Fake.Requests.clear();
  ASSERT_EQ(BlockIo->ReadBlocks(BlockIo, MediaId, 1, Large.size(), Large.data()), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(Large.data(), Fake.Disk.data() + 512, Large.size()));
  ASSERT_EQ(Fake.Requests.size(), 2u);
  EXPECT_EQ(Fake.Requests[0].second, VIRTIO_BLK_MAX_TRANSFER);
  Fake.Requests.clear();
  EXPECT_EQ(BlockIo->FlushBlocks(BlockIo), EFI_SUCCESS);
  ASSERT_EQ(Fake.Requests.size(), 1u);
  EXPECT_EQ(Fake.Requests[0].first, VIRTIO_BLK_T_FLUSH);
  EXPECT_EQ(BlockIo->Reset(BlockIo, FALSE), EFI_SUCCESS);
}

TEST_P(VirtioBlkTest, LargerBlocksMapToSectors) {
  FAKE_VIRTIO_BLK &Fake = NewFake(Pattern(64 * 4096 + 512, 5), GetParam()); // the odd sector is no whole block
  Fake.BlkSize = 4096;
  EFI_HANDLE Handle = Create(Fake);
  ASSERT_NE(Handle, nullptr);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(Handle);
  EXPECT_EQ(BlockIo->Media->BlockSize, 4096u);
  // 513 sectors at 8 to a block make 64 whole blocks with one sector over, so the last block is
  // 63.
  EXPECT_EQ(BlockIo->Media->LastBlock, 63u);
  std::vector<UINT8> Buffer(4096);
  ASSERT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 63, Buffer.size(), Buffer.data()), EFI_SUCCESS);
  // Block 63 must reach the device as sector 504, since 504 * 512 equals 63 * 4096.
  EXPECT_EQ(0, std::memcmp(Buffer.data(), Fake.Disk.data() + 63 * 4096, 4096));
  // A whole sector, but not a multiple of the 4096-byte block.
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, 512, Buffer.data()), EFI_BAD_BUFFER_SIZE);
}

TEST_P(VirtioBlkTest, CallerErrors) {
  FAKE_VIRTIO_BLK &Fake = NewFake(Pattern(16 * 512, 7), GetParam());
  EFI_HANDLE Handle = Create(Fake);
  ASSERT_NE(Handle, nullptr);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(Handle);
  UINT32 MediaId = BlockIo->Media->MediaId;
  std::vector<UINT8> Buffer(4 * 512);
  // Creation itself sends a request, so the list is emptied before checking that the cases below
  // send none.
  Fake.Requests.clear();
  // The disk has blocks 0 to 15. Block 16 is just past the end, and three blocks from 14 overrun
  // by one. An LBA of ~0 would wrap to 0 if the end were computed by adding the count, hiding the
  // error. A size of zero is valid and succeeds.
  struct {
    UINT32 MediaId;
    EFI_LBA Lba;
    UINTN Size;
    VOID *Buffer;
    EFI_STATUS Expected;
  } Cases[] = {
      {MediaId, 0, 511, Buffer.data(), EFI_BAD_BUFFER_SIZE},
      {MediaId, 16, 512, Buffer.data(), EFI_INVALID_PARAMETER},
      {MediaId, 14, 3 * 512, Buffer.data(), EFI_INVALID_PARAMETER},
      {MediaId, ~0ull, 512, Buffer.data(), EFI_INVALID_PARAMETER},
      {MediaId, 0, 512, nullptr, EFI_INVALID_PARAMETER},
      {MediaId + 1, 0, 512, Buffer.data(), EFI_MEDIA_CHANGED},
      {MediaId, 3, 0, Buffer.data(), EFI_SUCCESS},
  };
  for (auto &Case : Cases) {
    EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, Case.MediaId, Case.Lba, Case.Size, Case.Buffer), Case.Expected)
        << "LBA " << Case.Lba << " size " << Case.Size;
    EXPECT_EQ(BlockIo->WriteBlocks(BlockIo, Case.MediaId, Case.Lba, Case.Size, Case.Buffer), Case.Expected)
        << "LBA " << Case.Lba << " size " << Case.Size;
  }
  // Both the bad arguments and the empty transfers were settled in the driver, without a notify
  // that reached the device.
  EXPECT_TRUE(Fake.Requests.empty());
  Fake.StatusToReturn = 1; // VIRTIO_BLK_S_IOERR
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, MediaId, 0, 512, Buffer.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(BlockIo->WriteBlocks(BlockIo, MediaId, 0, 512, Buffer.data()), EFI_DEVICE_ERROR);
  // A failed request leaves the device usable.
  Fake.StatusToReturn = VIRTIO_BLK_S_OK;
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, MediaId, 0, 512, Buffer.data()), EFI_SUCCESS);
}

// A used-ring entry that names another chain, claims more bytes than were offered, or comes twice: the device
// is stopped and every later request fails.
TEST_P(VirtioBlkTest, UsedRingLiesStopTheDevice) {
  for (int Lie = 0; Lie < 3; Lie++) {
    // A new device for each lie, because the driver does not bring a stopped one back.
    FAKE_VIRTIO_BLK &Fake = NewFake(Pattern(16 * 512, 9), GetParam());
    EFI_HANDLE Handle = Create(Fake);
    ASSERT_NE(Handle, nullptr);
    EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(Handle);
    std::vector<UINT8> Buffer(512);
    // Set after Create, which sends a request of its own and would already fail on a lie.
    Fake.WrongId = Lie == 0, Fake.LongLength = Lie == 1, Fake.DoubleCompletion = Lie == 2;
    // Sampled here so that resets made during creation do not count.
    UINT32 Resets = Fake.Resets;
    EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, 512, Buffer.data()), EFI_DEVICE_ERROR) << Lie;
    EXPECT_GT(Fake.Resets, Resets) << Lie;
    // The device behaves again, so the second failure can come from nothing but the driver's own
    // stopped state. The unchanged request count confirms that it was not asked.
    Fake.WrongId = Fake.LongLength = Fake.DoubleCompletion = FALSE;
    size_t Seen = Fake.Requests.size();
    EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, 512, Buffer.data()), EFI_DEVICE_ERROR) << Lie;
    EXPECT_EQ(Fake.Requests.size(), Seen) << Lie;
    EXPECT_EQ(QemuVirtioBlkDestroy(Handle), EFI_SUCCESS);
    // The handle is already destroyed, and TearDown would otherwise destroy it a second time.
    Created.clear();
  }
}

// A device that never completes is given up on (on the hand-driven clock the wait costs no real time) and reset
// before its buffer goes back to the caller.
TEST_P(VirtioBlkTest, SilentDeviceTimesOut) {
  FAKE_VIRTIO_BLK &Fake = NewFake(Pattern(16 * 512, 15), GetParam());
  EFI_HANDLE Handle = Create(Fake);
  ASSERT_NE(Handle, nullptr);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = BlockIoOf(Handle);
  std::vector<UINT8> Buffer(512);
  Fake.Silent = TRUE;
  UINT32 Resets = Fake.Resets;
  UINT64 Start = Now();
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, 512, Buffer.data()), EFI_DEVICE_ERROR);
  // Keeps the driver from giving up too early; a slow device is allowed at least this long.
  EXPECT_GE(Now() - Start, 10ull * 10000000);
  EXPECT_EQ(Fake.Resets, Resets + 1);
  // The device would answer now, yet reads and even an extended Reset must go on failing.
  Fake.Silent = FALSE;
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, 512, Buffer.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(BlockIo->Reset(BlockIo, TRUE), EFI_DEVICE_ERROR);
}

// Devices the driver must not take, each with what it answers; nothing is left allocated (the fixture checks).
TEST_P(VirtioBlkTest, RefusedDevices) {
  // Set runs on a finished fake, before the driver sees it. In the case with less than a block, 7
  // sectors are 3584 bytes, short of the 4096-byte block. The last case passes all configuration
  // checks and fails on the request that creation sends, even though no serial is asked for.
  struct {
    const char *What;
    void (*Set)(FAKE_VIRTIO_BLK &);
    EFI_STATUS Expected;
  } Cases[] = {
      {"empty transport", [](FAKE_VIRTIO_BLK &F) { F.DeviceId = 0; }, EFI_UNSUPPORTED},
      {"network device", [](FAKE_VIRTIO_BLK &F) { F.DeviceId = 1; }, EFI_UNSUPPORTED},
      {"unknown version", [](FAKE_VIRTIO_BLK &F) { F.Version = 3; }, EFI_UNSUPPORTED},
      {"small queue", [](FAKE_VIRTIO_BLK &F) { F.QueueNumMax[0] = VIRTIO_QUEUE_SIZE - 1; }, EFI_UNSUPPORTED},
      {"block size not a power of two", [](FAKE_VIRTIO_BLK &F) { F.BlkSize = 3000; }, EFI_UNSUPPORTED},
      {"block size below a sector", [](FAKE_VIRTIO_BLK &F) { F.BlkSize = 256; }, EFI_UNSUPPORTED},
      {"block size too large", [](FAKE_VIRTIO_BLK &F) { F.BlkSize = 1u << 20; }, EFI_UNSUPPORTED},
      {"less than a block", [](FAKE_VIRTIO_BLK &F) { F.BlkSize = 4096, F.CapacityOverride = 7; }, EFI_NO_MEDIA},
      {"lies on its first request", [](FAKE_VIRTIO_BLK &F) { F.WrongId = TRUE; }, EFI_DEVICE_ERROR},
  };
  for (auto &Case : Cases) {
    FAKE_VIRTIO_BLK &Fake = NewFake(Pattern(16 * 512, 11), GetParam());
    Case.Set(Fake);
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(QemuVirtioBlkCreate(&Fake.Mmio, &Handle, nullptr), Case.Expected) << Case.What;
    EXPECT_EQ(Handle, nullptr) << Case.What;
    // In the last case the device had been started, as Process insists on DRIVER_OK, so the driver
    // must have taken that status back.
    EXPECT_EQ(Fake.Status & VIRTIO_STATUS_DRIVER_OK, 0u) << Case.What;
  }
}

// The name generator makes a failing run show its transport by name instead of by parameter index.
INSTANTIATE_TEST_SUITE_P(Transports, VirtioBlkTest, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<UINT32> &Info) {
                           return Info.param == 1 ? std::string("Legacy") : std::string("Version2");
                         });

// For tests tied to the version 2 transport. It keeps no list of handles, so a test that creates a
// disk destroys it itself.
class VirtioBlkModernTest : public CoreFixture {};

// Two ways for negotiation to fail on version 2: the device does not offer VERSION_1, or it does
// not accept the chosen features. Neither may end with the driver running.
TEST_F(VirtioBlkModernTest, RefusesWithoutVersion1OrFeaturesOk) {
  for (int Case = 0; Case < 2; Case++) {
    FAKE_VIRTIO_BLK Fake(Pattern(16 * 512, 13), 2);
    if (Case == 0) {
      Fake.Offered &= ~VIRTIO_F_VERSION_1;
    } else {
      Fake.RefuseFeatures = TRUE;
    }
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(QemuVirtioBlkCreate(&Fake.Mmio, &Handle, nullptr), EFI_UNSUPPORTED) << Case;
    EXPECT_EQ(Fake.Status & VIRTIO_STATUS_DRIVER_OK, 0u) << Case;
  }
}

// The platform's storage drivers on top: a GPT disk whose partition holds our volume gets a file system whose
// path is the transport's node, then the partition's.
TEST_F(VirtioBlkModernTest, StorageDriversBindOnTop) {
  std::vector<UINT8> Volume;
  std::string Error;
  VOLUME_PACK_ENTRY Entry;
  Entry.Path = "hello.txt";
  Entry.Data = {'h', 'i'};
  ASSERT_TRUE(VolumePackBuild({Entry}, u"DISK", &Volume, &Error)) << Error;
  VOLUME_PACK_PARTITION Partition;
  Partition.Content = Volume;
  std::vector<UINT8> Disk;
  ASSERT_TRUE(VolumePackDisk(VolumePackGpt, {Partition}, 0x1D15C0DE, &Disk, &Error)) << Error;
  FAKE_VIRTIO_BLK Fake(Disk, 2);
  EFI_HANDLE Handle = nullptr;
  // No connect call follows, so the partition and file system must already be bound when creation
  // returns.
  ASSERT_EQ(QemuVirtioBlkCreate(&Fake.Mmio, &Handle, nullptr), EFI_SUCCESS);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles),
            EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handles[0]);
  // The handle array belongs to the caller and is freed here; the path was taken from the handle,
  // not from this array.
  Bs->FreePool(Handles);
  ASSERT_NE(Path, nullptr);
  EXPECT_EQ(DevicePathSubType(Path), HW_VENDOR_DP);
  EFI_DEVICE_PATH_PROTOCOL *Next = NextDevicePathNode(Path);
  EXPECT_EQ(DevicePathType(Next), MEDIA_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(Next), MEDIA_HARDDRIVE_DP);
  EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(Next)));
  // Has to come before Fake leaves scope, because the driver still holds a pointer to its Mmio.
  EXPECT_EQ(QemuVirtioBlkDestroy(Handle), EFI_SUCCESS);
  EXPECT_NE(Fake.Resets, 0u);
  // Zero is the reset state, so the device is no longer using the queue memory once the disk is
  // gone.
  EXPECT_EQ(Fake.Status, 0u);
}

} // namespace
