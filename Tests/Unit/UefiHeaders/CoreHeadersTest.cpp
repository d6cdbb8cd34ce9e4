// The core UEFI, PI, shell and PE definition headers: every header compiles on its own terms here, the GUIDs
// match their registered text forms, and the HOB walkers stop at the end of a list and at malformed HOBs.
#include <Uefi.h>
#include <Uefi/Guid/Fdt.h>
#include <Uefi/Guid/FileInfo.h>
#include <Uefi/Guid/GlobalVariable.h>
#include <Uefi/Guid/HobList.h>
#include <Uefi/Pe.h>
#include <Uefi/Pi/DxeServices.h>
#include <Uefi/Pi/Hob.h>
#include <Uefi/Protocol/BlockIo.h>
#include <Uefi/Protocol/ComponentName.h>
#include <Uefi/Protocol/ComponentName2.h>
#include <Uefi/Protocol/DiskIo.h>
#include <Uefi/Protocol/Dpc.h>
#include <Uefi/Protocol/DriverBinding.h>
#include <Uefi/Protocol/FirmwareVolume2.h>
#include <Uefi/Protocol/LoadFile.h>
#include <Uefi/Protocol/LoadFile2.h>
#include <Uefi/Protocol/LoadedImage.h>
#include <Uefi/Protocol/ServiceBinding.h>
#include <Uefi/Protocol/Shell.h>
#include <Uefi/Protocol/ShellParameters.h>
#include <Uefi/Protocol/SimpleFileSystem.h>
#include <Uefi/Protocol/SimpleTextInEx.h>
#include <Uefi/Protocol/UsbIo.h>

#include "GuidText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Pairs a GUID constant with the text it must print as; Name only labels a failure.
struct GuidCase {
  const char *Name;
  const EFI_GUID *Guid;
  const char *Text;
};

// Both loops of the test below run over this table, so a GUID added here is checked against its
// text and against all the others.
const GuidCase kGuids[] = {
    {"HobList", &gEfiHobListGuid, "7739f24c-93d7-11d4-9a3a-0090273fc14d"},
    {"HobMemoryAllocStack", &gEfiHobMemoryAllocStackGuid, "4ed4bf27-4092-42e9-807d-527b1d00c9bd"},
    {"HobMemoryAllocBspStore", &gEfiHobMemoryAllocBspStoreGuid, "564b33cd-c92a-4593-90bf-2473e43c6322"},
    {"HobMemoryAllocModule", &gEfiHobMemoryAllocModuleGuid, "f8e21975-0899-4f58-a4be-5525a9c6d77a"},
    {"DxeServicesTable", &gEfiDxeServicesTableGuid, "05ad34ba-6f02-4214-952e-4da0398e2bb9"},
    {"FirmwareFileSystem2", &gEfiFirmwareFileSystem2Guid, "8c8ce578-8a3d-4f1c-9935-896185c32dd3"},
    {"FirmwareFileSystem3", &gEfiFirmwareFileSystem3Guid, "5473c07a-3dcb-4dca-bd6f-1e9689e7349a"},
    {"FirmwareVolume2", &gEfiFirmwareVolume2ProtocolGuid, "220e73b6-6bdb-4413-8405-b974b108619a"},
    {"LoadedImage", &gEfiLoadedImageProtocolGuid, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
    {"LoadedImageDevicePath", &gEfiLoadedImageDevicePathProtocolGuid, "bc62157e-3e33-4fec-9920-2d3b36d750df"},
    {"DriverBinding", &gEfiDriverBindingProtocolGuid, "18a031ab-b443-4d1a-a5c0-0c09261e9f71"},
    {"ComponentName", &gEfiComponentNameProtocolGuid, "107a772c-d5e1-11d4-9a46-0090273fc14d"},
    {"ComponentName2", &gEfiComponentName2ProtocolGuid, "6a7a5cff-e8d9-4f70-bada-75ab3025ce14"},
    {"Dpc", &gEfiDpcProtocolGuid, "480f8ae9-0c46-4aa9-bc89-db9fba619806"},
    {"SimpleTextInputEx", &gEfiSimpleTextInputExProtocolGuid, "dd9e7534-7762-4698-8c14-f58517a625aa"},
    {"LoadFile", &gEfiLoadFileProtocolGuid, "56ec3091-954c-11d2-8e3f-00a0c969723b"},
    {"LoadFile2", &gEfiLoadFile2ProtocolGuid, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"},
    {"SimpleFileSystem", &gEfiSimpleFileSystemProtocolGuid, "964e5b22-6459-11d2-8e39-00a0c969723b"},
    {"FileInfo", &gEfiFileInfoGuid, "09576e92-6d3f-11d2-8e39-00a0c969723b"},
    {"FileSystemInfo", &gEfiFileSystemInfoGuid, "09576e93-6d3f-11d2-8e39-00a0c969723b"},
    {"FileSystemVolumeLabel", &gEfiFileSystemVolumeLabelInfoIdGuid, "db47d7d3-fe81-11d3-9a35-0090273fc14d"},
    {"BlockIo", &gEfiBlockIoProtocolGuid, "964e5b21-6459-11d2-8e39-00a0c969723b"},
    {"DiskIo", &gEfiDiskIoProtocolGuid, "ce345171-ba0b-11d2-8e4f-00a0c969723b"},
    {"UsbIo", &gEfiUsbIoProtocolGuid, "2b2f68d6-0cd2-44cf-8e8b-bba20b1b5b75"},
    {"ShellParameters", &gEfiShellParametersProtocolGuid, "752f3136-4e16-4fdc-a22a-e5f46812f4ca"},
    {"Shell", &gEfiShellProtocolGuid, "6302d008-7f9b-4f30-87ac-60c9fef5da4e"},
    {"Fdt", &gFdtTableGuid, "b1b621d5-f19c-41a5-830b-d9152c69aae0"},
    {"GlobalVariable", &gEfiGlobalVariableGuid, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
};

TEST(UefiHeadersCore, GuidsMatchTheirRegisteredText) {
  for (const GuidCase &Case : kGuids) {
    EXPECT_EQ(GuidText(*Case.Guid), Case.Text) << Case.Name;
  }
  // Two GUIDs sharing a value would make one protocol answer for another.
  for (const GuidCase &A : kGuids) {
    for (const GuidCase &B : kGuids) {
      // Compares addresses, not values, to skip only the entry itself. Comparing values would skip
      // the very duplicates the loop is looking for.
      if (&A != &B) {
        EXPECT_FALSE(*A.Guid == *B.Guid) << A.Name << " and " << B.Name;
      }
    }
  }
}

// Builds HOBs into an 8-byte-aligned buffer the way the pre-memory phase lays them out.
class HobListBuilder {
public:
  // Length defaults to the size of the record but can be set to a wrong value to build a malformed
  // HOB. The returned pointer points into Buffer, so it is good only while the builder lives.
  // There is no check against the end of Buffer; a test has to keep its list below 1024 bytes.
  template <typename T> T *Add(UINT16 Type, UINT16 Length = sizeof(T)) {
    auto *Hob = reinterpret_cast<T *>(Buffer + Used);
    auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hob);
    Header->HobType = Type;
    Header->HobLength = Length;
    Header->Reserved = 0;
    // Moves on by the length rounded up to 8, and by at least one header, whatever HobLength
    // claims. A length of 12 takes 16 bytes and a length of 0 takes 8, so the record added after a
    // malformed one does not overwrite its header.
    Used += ALIGN_VALUE(Length < sizeof(EFI_HOB_GENERIC_HEADER) ? sizeof(EFI_HOB_GENERIC_HEADER) : Length, 8);
    return Hob;
  }
  // The length covers the 24 bytes of header and name plus the data, rounded up to 8. Five data
  // bytes give 29, so the HOB is 32 bytes long and reports 8 bytes of data; the last three are
  // zeros from the cleared buffer.
  EFI_HOB_GUID_TYPE *AddGuid(const EFI_GUID &Name, const void *Data, UINT16 DataSize) {
    auto *Hob = Add<EFI_HOB_GUID_TYPE>(EFI_HOB_TYPE_GUID_EXTENSION,
                                       static_cast<UINT16>(ALIGN_VALUE(sizeof(EFI_HOB_GUID_TYPE) + DataSize, 8)));
    Hob->Name = Name;
    std::memcpy(GET_GUID_HOB_DATA(Hob), Data, DataSize);
    return Hob;
  }
  void End() { Add<EFI_HOB_GENERIC_HEADER>(EFI_HOB_TYPE_END_OF_HOB_LIST); }
  VOID *Start() { return Buffer; }
  // The first byte after the last HOB added so far, so its value depends on when it is called.
  VOID *Limit() { return Buffer + Used; }

private:
  // The 8-byte alignment is a condition of the walk: HobWalkStaysInsideTheLimit expects a
  // misaligned start to be refused.
  alignas(8) UINT8 Buffer[1024] = {};
  UINTN Used = 0;
};

constexpr EFI_GUID kFirstGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kSecondGuid = {0xaaaaaaaa, 0xbbbb, 0xcccc, {0xdd, 0xdd, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}};

// The list holds a handoff HOB, a memory resource, the first GUID HOB, an MMIO resource, the
// second GUID HOB and the end HOB. Having two resources and two GUID HOBs shows that a search can
// be continued and that names are compared, not just types.
TEST(UefiHeadersCore, HobWalkFindsEachRecordInOrder) {
  HobListBuilder List;
  auto *Phit = List.Add<EFI_HOB_HANDOFF_INFO_TABLE>(EFI_HOB_TYPE_HANDOFF);
  Phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  auto *Memory = List.Add<EFI_HOB_RESOURCE_DESCRIPTOR>(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
  Memory->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
  Memory->PhysicalStart = 0x40000000;
  const UINT8 FirstData[5] = {1, 2, 3, 4, 5};
  auto *First = List.AddGuid(kFirstGuid, FirstData, sizeof(FirstData));
  auto *Mmio = List.Add<EFI_HOB_RESOURCE_DESCRIPTOR>(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
  Mmio->ResourceType = EFI_RESOURCE_MEMORY_MAPPED_IO;
  const UINT64 SecondData = 0x1122334455667788ull;
  auto *Second = List.AddGuid(kSecondGuid, &SecondData, sizeof(SecondData));
  List.End();

  EXPECT_EQ(Uefi::GetNextHob(EFI_HOB_TYPE_HANDOFF, List.Start()), Phit);
  EXPECT_EQ(Uefi::GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, List.Start()), Memory);
  // The search includes the HOB it starts at, so to continue it must begin at the next one;
  // starting at Memory would return Memory again.
  EXPECT_EQ(Uefi::GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Memory)), Mmio);
  // Only the second GUID HOB and the end HOB follow Mmio, so the search must stop at the end and
  // return null.
  EXPECT_EQ(Uefi::GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Mmio)), nullptr);
  EXPECT_EQ(Uefi::GetNextHob(EFI_HOB_TYPE_FV, List.Start()), nullptr);
  // The end HOB stops a search for other types but can itself be found by its type.
  EXPECT_TRUE(END_OF_HOB_LIST(Uefi::GetNextHob(EFI_HOB_TYPE_END_OF_HOB_LIST, List.Start(), List.Limit())));

  EXPECT_EQ(Uefi::GetNextGuidHob(&kSecondGuid, List.Start()), Second);
  ASSERT_EQ(Uefi::GetNextGuidHob(&kFirstGuid, List.Start(), List.Limit()), First);
  // The start is already past the only match, so the walk must not report the second GUID HOB
  // instead.
  EXPECT_EQ(Uefi::GetNextGuidHob(&kFirstGuid, GET_NEXT_HOB(First)), nullptr);
  EXPECT_EQ(Uefi::GetNextGuidHob(nullptr, List.Start()), nullptr);
  // The data size is the padded length: a producer pads its data to the HOB's 8-byte multiple.
  EXPECT_EQ(GET_GUID_HOB_DATA_SIZE(First), 8u);
  EXPECT_EQ(std::memcmp(GET_GUID_HOB_DATA(First), FirstData, sizeof(FirstData)), 0);
  UINT64 Read;
  std::memcpy(&Read, GET_GUID_HOB_DATA(Second), sizeof(Read));
  EXPECT_EQ(Read, SecondData);

  // The union form walks the same list.
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = static_cast<UINT8 *>(List.Start());
  int Count = 0;
  for (; !END_OF_HOB_LIST(Hob); Hob = GET_NEXT_HOB(Hob)) {
    Count++;
  }
  // The five records before the end HOB. The loop stops on the end HOB without counting it, which
  // is why the next check finds a bare header's length there.
  EXPECT_EQ(Count, 5);
  EXPECT_EQ(GET_HOB_LENGTH(Hob), sizeof(EFI_HOB_GENERIC_HEADER));
}

// Each list has a good HOB, a malformed one and then two good ones. The walk must find the first
// and neither of the last two, since a wrong length gives no reliable place for the next HOB. A
// length of zero would even keep a careless walk on the same HOB for ever.
TEST(UefiHeadersCore, HobWalkStopsAtMalformedHobs) {
  struct Case {
    const char *Name;
    UINT16 BadType;
    UINT16 BadLength;
  };
  // The first three lengths break rules common to all HOBs: at least the 8-byte header and a
  // multiple of 8. The last two pass those rules and are too short only for their type: 24 bytes
  // where a resource descriptor needs 48, and 16 where a GUID HOB needs 24.
  const Case Cases[] = {
      {"zero length", EFI_HOB_TYPE_MEMORY_POOL, 0},
      {"shorter than a header", EFI_HOB_TYPE_MEMORY_POOL, 4},
      {"not a multiple of 8", EFI_HOB_TYPE_MEMORY_POOL, 12},
      {"shorter than its record", EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 24},
      {"GUID HOB without its name", EFI_HOB_TYPE_GUID_EXTENSION, 16},
  };
  for (const Case &C : Cases) {
    HobListBuilder List;
    List.Add<EFI_HOB_HANDOFF_INFO_TABLE>(EFI_HOB_TYPE_HANDOFF);
    // Only a generic header is written, but with the type and length of the case, so the record
    // claims a kind whose fields were never filled in.
    List.Add<EFI_HOB_GENERIC_HEADER>(C.BadType, C.BadLength);
    // This HOB and the FV HOB after it are well formed, so finding either would prove that the
    // walk went past the malformed one.
    List.AddGuid(kFirstGuid, "x", 1);
    List.Add<EFI_HOB_FIRMWARE_VOLUME>(EFI_HOB_TYPE_FV);
    List.End();
    EXPECT_NE(Uefi::GetNextHob(EFI_HOB_TYPE_HANDOFF, List.Start()), nullptr) << C.Name;
    EXPECT_EQ(Uefi::GetNextHob(EFI_HOB_TYPE_FV, List.Start()), nullptr) << C.Name;
    EXPECT_EQ(Uefi::GetNextGuidHob(&kFirstGuid, List.Start()), nullptr) << C.Name;
  }
}

TEST(UefiHeadersCore, HobWalkStaysInsideTheLimit) {
  HobListBuilder List;
  List.Add<EFI_HOB_HANDOFF_INFO_TABLE>(EFI_HOB_TYPE_HANDOFF);
  auto *Fv = List.Add<EFI_HOB_FIRMWARE_VOLUME>(EFI_HOB_TYPE_FV);
  List.End();
  auto *Base = static_cast<UINT8 *>(List.Start());
  // A list cut off inside the FV HOB, or without an end HOB, is not followed past its memory.
  EXPECT_EQ(Uefi::GetNextHob(EFI_HOB_TYPE_FV, Base, reinterpret_cast<UINT8 *>(Fv) + 16), nullptr);
  // The limit is where the end HOB begins. That HOB is really there in the buffer, so a walk that
  // read past the limit would find it and fail this check.
  EXPECT_EQ(Uefi::GetNextHob(EFI_HOB_TYPE_END_OF_HOB_LIST, Base, GET_NEXT_HOB(Fv)), nullptr);
  // A HOB that ends exactly at the limit is still inside it.
  EXPECT_EQ(Uefi::GetNextHob(EFI_HOB_TYPE_FV, Base, GET_NEXT_HOB(Fv)), Fv);
  // A misaligned start is refused rather than read.
  EXPECT_EQ(Uefi::GetNextHob(EFI_HOB_TYPE_HANDOFF, Base + 4), nullptr);
  EXPECT_EQ(Uefi::GetNextHob(EFI_HOB_TYPE_HANDOFF, nullptr), nullptr);
}

// The three size bytes have the lowest first: 0x56, 0x34, 0x12 give 0x123456. The large forms are
// recognised differently: a file by its attribute bit, a section by a size field with all bits
// set.
TEST(UefiHeadersCore, FirmwareFileAndSectionSizesAreLittleEndian24Bit) {
  EFI_FFS_FILE_HEADER File = {};
  File.Size[0] = 0x56;
  File.Size[1] = 0x34;
  File.Size[2] = 0x12;
  EXPECT_EQ(FFS_FILE_SIZE(&File), 0x123456u);
  EXPECT_FALSE(IS_FFS_FILE2(&File));
  File.Attributes = FFS_ATTRIB_LARGE_FILE;
  EXPECT_TRUE(IS_FFS_FILE2(&File));

  // The size 0x0D is 13, more than the nine bytes given here, because it also counts the
  // compressed data that would follow the header. The length 0x1000 starts right after the 4-byte
  // common header.
  const UINT8 Bytes[] = {0x0D, 0x00, 0x00, EFI_SECTION_COMPRESSION, 0x00, 0x10, 0x00, 0x00, EFI_STANDARD_COMPRESSION};
  EFI_COMPRESSION_SECTION Section;
  std::memcpy(&Section, Bytes, sizeof(Section));
  EXPECT_EQ(SECTION_SIZE(&Section.CommonHeader), 13u);
  EXPECT_EQ(Section.CommonHeader.Type, EFI_SECTION_COMPRESSION);
  EXPECT_EQ(Section.UncompressedLength, 0x1000u);
  EXPECT_EQ(Section.CompressionType, EFI_STANDARD_COMPRESSION);
  EXPECT_FALSE(IS_SECTION2(&Section.CommonHeader));
  const EFI_COMMON_SECTION_HEADER Large = {{0xFF, 0xFF, 0xFF}, EFI_SECTION_RAW};
  EXPECT_TRUE(IS_SECTION2(&Large));
}

static_assert(EFI_FVH_SIGNATURE == 0x4856465F);
// A relocation entry keeps its type in the top 4 bits and its page offset in the low 12, so 0xA123
// splits into type 0xA and offset 0x123.
static_assert(EFI_IMAGE_REL_TYPE(0xA123) == IMAGE_REL_BASED_DIR64 && EFI_IMAGE_REL_OFFSET(0xA123) == 0x123);
static_assert(EFI_BLOCK_IO_PROTOCOL_REVISION3 == 0x0002001F);

} // namespace
