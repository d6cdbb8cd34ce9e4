// The firmware volume driver: the image format it accepts and refuses, and EFI_FIRMWARE_VOLUME2_PROTOCOL over it.
#include <CoreFixture.h>
#include <FvPackImage.h>
#include <StorageFirmwareVolume.h>

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Uefi/Guid/FileInfo.h>
#include <Uefi/Pe.h>
#include <Uefi/Pi/DxeServices.h>
#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/LoadedImage.h>

#include <algorithm>
#include <cstring>

namespace {

// Packs volume images, publishes them with StorageAddFirmwareVolume and examines them through the
// protocol on the resulting handle. Files are identified by one number, which NameOf and GuidOf
// put into the last byte of a fixed GUID, so a test can ask for a file and recognise it in a
// result. SampleVolume serves the protocol tests, while SmallVolume has an exact layout that the
// damage table indexes by offset. The last test schedules drivers out of a volume and lets the
// dispatcher run them.
std::array<uint8_t, 16> NameOf(uint8_t Last) {
  std::array<uint8_t, 16> Name{};
  EXPECT_TRUE(FvPackParseGuid("9a3c8e51-0f2b-4d6e-8a17-c4b2e06d5f00", &Name));
  Name[15] = Last;
  return Name;
}

// A plain copy is enough because the packer's names already have the memory layout of EFI_GUID,
// with Data1 to Data3 little-endian. Last therefore ends up in Data4[7].
EFI_GUID GuidOf(uint8_t Last) {
  EFI_GUID Guid;
  std::array<uint8_t, 16> Name = NameOf(Last);
  std::memcpy(&Guid, Name.data(), sizeof(Guid));
  return Guid;
}

// The text without a terminating NUL, so "image" becomes 5 bytes.
std::vector<uint8_t> Bytes(const std::string &Text) { return std::vector<uint8_t>(Text.begin(), Text.end()); }

FV_PACK_FILE SectionFile(uint8_t Last, uint8_t Type, std::vector<FV_PACK_SECTION> Sections) {
  FV_PACK_FILE File;
  File.Name = NameOf(Last);
  File.Type = Type;
  File.Sections = std::move(Sections);
  return File;
}

// A raw file keeps its content in Data and leaves Sections empty; the packer refuses a raw file
// that has any.
FV_PACK_FILE RawFile(uint8_t Last, const std::string &Data) {
  FV_PACK_FILE File;
  File.Name = NameOf(Last);
  File.Type = FV_PACK_FILE_RAW;
  File.Data = Bytes(Data);
  return File;
}

// An empty image is the packer's sign of failure, and its message is then shown. A volume without
// files still has its header, so Build({}) passes this check as well.
std::vector<uint8_t> Build(const std::vector<FV_PACK_FILE> &Files) {
  std::string Error;
  std::vector<uint8_t> Image = FvPackBuild(Files, &Error);
  EXPECT_FALSE(Image.empty()) << Error;
  return Image;
}

// Four files, one of each type: 1 free-form (raw "first", UI "One", raw "second"), 2 driver (PE32 "image"),
// 3 application (PE32 "app"), 4 raw ("opaque").
std::vector<uint8_t> SampleVolume() {
  // Receives the name as UTF-16 with its NUL: three characters and the terminator make 8 bytes.
  std::vector<uint8_t> Ui;
  EXPECT_TRUE(FvPackUserInterface("One", &Ui));
  return Build({SectionFile(1, FV_PACK_FILE_FREEFORM,
                            {{FV_PACK_SECTION_RAW, Bytes("first")},
                             {FV_PACK_SECTION_USER_INTERFACE, Ui},
                             {FV_PACK_SECTION_RAW, Bytes("second")}}),
                SectionFile(2, FV_PACK_FILE_DRIVER, {{FV_PACK_SECTION_PE32, Bytes("image")}}),
                SectionFile(3, FV_PACK_FILE_APPLICATION, {{FV_PACK_SECTION_PE32, Bytes("app")}}),
                RawFile(4, "opaque")});
}

class FvVolumeTest : public CoreFixture {
protected:
  // The volumes are removed before the base fixture takes down the core they were published in, so
  // none is carried into the next test.
  void TearDown() override {
    StorageRemoveAllFirmwareVolumes();
    CoreFixture::TearDown();
  }

  // Fetches the protocol through the handle, as a client of the volume would. Failures here are
  // only recorded and do not stop the test, so the result can be null and callers assert on it
  // before use. Handle is filled in only if the caller passes one.
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Publish(const std::vector<uint8_t> &Image, EFI_HANDLE *Handle = nullptr) {
    EFI_HANDLE Published = nullptr;
    EXPECT_EQ(StorageAddFirmwareVolume(Image.data(), Image.size(), &Published), EFI_SUCCESS);
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Published, &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID **>(&Fv)),
              EFI_SUCCESS);
    if (Handle != nullptr) {
      *Handle = Published;
    }
    return Fv;
  }

  // When no handle has the protocol the lookup fails, there is no buffer to free and the count is
  // 0. On success the buffer belongs to the caller and goes back to the pool.
  UINTN VolumeHandles() {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (Bs->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Handles) ==
        EFI_SUCCESS) {
      Bs->FreePool(Handles);
    }
    return Count;
  }
};

TEST_F(FvVolumeTest, GetNextFileWalksTheFilesInOrderAndFiltersByType) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = Publish(SampleVolume());
  ASSERT_NE(Fv, nullptr);
  // The caller provides the storage for the search key, and the tests pass a UINT64. A larger
  // KeySize would let the driver write beyond that variable.
  ASSERT_EQ(Fv->KeySize, sizeof(UINT64));
  struct {
    EFI_FV_FILETYPE Filter;
    std::vector<std::pair<uint8_t, EFI_FV_FILETYPE>> Expected; // name's last byte, type
  } Cases[] = {
      {EFI_FV_FILETYPE_ALL,
       {{1, EFI_FV_FILETYPE_FREEFORM},
        {2, EFI_FV_FILETYPE_DRIVER},
        {3, EFI_FV_FILETYPE_APPLICATION},
        {4, EFI_FV_FILETYPE_RAW}}},
      {EFI_FV_FILETYPE_DRIVER, {{2, EFI_FV_FILETYPE_DRIVER}}},
      {EFI_FV_FILETYPE_RAW, {{4, EFI_FV_FILETYPE_RAW}}},
      {EFI_FV_FILETYPE_PEIM, {}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(testing::Message() << "filter " << int(Case.Filter));
    // A zero key starts the walk at the first file; from then on the driver advances it.
    UINT64 Key = 0;
    std::vector<std::pair<uint8_t, EFI_FV_FILETYPE>> Found;
    for (;;) {
      // Type goes in as the filter and comes back as the type of the file found, so it is set
      // again for each call. Otherwise the filter for all types would turn into free-form after
      // file 1, and files 2 to 4 would never be seen.
      EFI_FV_FILETYPE Type = Case.Filter;
      EFI_GUID Name = {};
      EFI_FV_FILE_ATTRIBUTES Attributes = 0;
      UINTN Size = 0;
      EFI_STATUS Status = Fv->GetNextFile(Fv, &Key, &Type, &Name, &Attributes, &Size);
      if (Status == EFI_NOT_FOUND) {
        break;
      }
      ASSERT_EQ(Status, EFI_SUCCESS);
      // Ends the test instead of looping forever if the key does not advance.
      ASSERT_LE(Found.size(), 4u);
      // Rebuilds the full name from its last byte, so the comparison covers the other 15 bytes
      // too.
      EFI_GUID Expected = GuidOf(reinterpret_cast<uint8_t *>(&Name)[15]);
      EXPECT_TRUE(CompareGuid(&Name, &Expected));
      EXPECT_NE(Attributes & EFI_FV_FILE_ATTRIB_MEMORY_MAPPED, 0u);
      // The size of a raw file is that of its data, without the file header.
      if (Type == EFI_FV_FILETYPE_RAW) {
        EXPECT_EQ(Size, 6u); // "opaque"
      }
      Found.emplace_back(reinterpret_cast<uint8_t *>(&Name)[15], Type);
    }
    EXPECT_EQ(Found, Case.Expected);
    // The end stays the end.
    EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_ALL;
    EFI_GUID Name;
    EFI_FV_FILE_ATTRIBUTES Attributes;
    UINTN Size;
    // A search that finds nothing must also leave the key at the end. After the PEIM filter, whose
    // first call already fails, a key still at 0 would let this call for all types return file 1.
    EXPECT_EQ(Fv->GetNextFile(Fv, &Key, &Type, &Name, &Attributes, &Size), EFI_NOT_FOUND);
  }
}

TEST_F(FvVolumeTest, ReadFileAnswersSizeAllocatesCopiesAndTruncates) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = Publish(SampleVolume());
  ASSERT_NE(Fv, nullptr);
  EFI_GUID Raw = GuidOf(4);
  EFI_GUID Driver = GuidOf(2);
  EFI_GUID Missing = GuidOf(9);
  EFI_FV_FILETYPE Type = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  // Starts at a value other than 0, so the 0 expected below shows that the driver wrote it.
  UINT32 Authentication = 7;

  // No buffer at all: size, type and attributes only.
  UINTN Size = 0;
  ASSERT_EQ(Fv->ReadFile(Fv, &Raw, nullptr, &Size, &Type, &Attributes, &Authentication), EFI_SUCCESS);
  EXPECT_EQ(Size, 6u);
  EXPECT_EQ(Type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(Authentication, 0u);

  // The volume allocates: a section file's data is its sections, headers included (8 + "image").
  VOID *Buffer = nullptr;
  // Size still holds 6 from the call before, yet all 13 bytes must come back: with a null buffer
  // pointer the driver allocates what it needs and does not treat Size as a capacity.
  ASSERT_EQ(Fv->ReadFile(Fv, &Driver, &Buffer, &Size, &Type, &Attributes, &Authentication), EFI_SUCCESS);
  ASSERT_EQ(Size, 13u);
  EXPECT_EQ(Type, EFI_FV_FILETYPE_DRIVER);
  EXPECT_EQ(std::memcmp(static_cast<UINT8 *>(Buffer) + 8, "image", 5), 0);
  // The section's type byte is at offset 4 of its header, behind the size.
  EXPECT_EQ(static_cast<UINT8 *>(Buffer)[4], EFI_SECTION_PE32);
  Bs->FreePool(Buffer);

  // Size goes in as the capacity and comes back as the number of bytes delivered, not as the size
  // of the file. With a capacity of 4 the caller gets "opaq", a Size of 4 and a warning instead of
  // an error.
  struct {
    UINTN Capacity;
    EFI_STATUS Status;
    UINTN Size;
    std::string Data;
  } Cases[] = {
      {6, EFI_SUCCESS, 6, "opaque"},
      {16, EFI_SUCCESS, 6, "opaque"},
      {4, EFI_WARN_BUFFER_TOO_SMALL, 4, "opaq"},
      {0, EFI_WARN_BUFFER_TOO_SMALL, 0, ""},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << Case.Capacity);
    // The 4 extra bytes hold the guard value. They also keep the address non-null for a capacity
    // of 0, which would otherwise look like a request to allocate.
    std::vector<UINT8> Storage(Case.Capacity + 4, 0xEE);
    VOID *Caller = Storage.data();
    Size = Case.Capacity;
    EXPECT_EQ(Fv->ReadFile(Fv, &Raw, &Caller, &Size, &Type, &Attributes, &Authentication), Case.Status);
    EXPECT_EQ(Caller, Storage.data());
    EXPECT_EQ(Size, Case.Size);
    EXPECT_EQ(std::string(Storage.begin(), Storage.begin() + Case.Data.size()), Case.Data);
    // Nothing is written past what the caller offered.
    EXPECT_EQ(Storage[Case.Capacity], 0xEE);
  }

  // Reset because the old pointer was freed, and so that the failed lookup can be seen to leave it
  // null.
  Buffer = nullptr;
  EXPECT_EQ(Fv->ReadFile(Fv, &Missing, &Buffer, &Size, &Type, &Attributes, &Authentication), EFI_NOT_FOUND);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(Fv->ReadFile(Fv, &Raw, &Buffer, nullptr, &Type, &Attributes, &Authentication), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fv->ReadFile(Fv, nullptr, &Buffer, &Size, &Type, &Attributes, &Authentication), EFI_INVALID_PARAMETER);
}

TEST_F(FvVolumeTest, ReadSectionFindsEachInstanceByType) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = Publish(SampleVolume());
  ASSERT_NE(Fv, nullptr);
  // The stored form of the name: UTF-16, little-endian, with its terminator.
  std::vector<UINT8> One = {'O', 0, 'n', 0, 'e', 0, 0, 0};
  // Instance counts from 0 among the sections that match Type. In file 1 "second" is therefore
  // instance 1 of the raw sections, but instance 2 when all types match, because the user
  // interface section lies between. A missing file and a missing section give the same status.
  struct {
    uint8_t File;
    EFI_SECTION_TYPE Type;
    UINTN Instance;
    EFI_STATUS Status;
    std::vector<UINT8> Data;
  } Cases[] = {
      {1, EFI_SECTION_RAW, 0, EFI_SUCCESS, Bytes("first")},
      {1, EFI_SECTION_RAW, 1, EFI_SUCCESS, Bytes("second")},
      {1, EFI_SECTION_RAW, 2, EFI_NOT_FOUND, {}},
      {1, EFI_SECTION_USER_INTERFACE, 0, EFI_SUCCESS, One},
      {1, EFI_SECTION_ALL, 1, EFI_SUCCESS, One},
      {1, EFI_SECTION_ALL, 2, EFI_SUCCESS, Bytes("second")},
      {1, EFI_SECTION_PE32, 0, EFI_NOT_FOUND, {}},
      {2, EFI_SECTION_PE32, 0, EFI_SUCCESS, Bytes("image")},
      {3, EFI_SECTION_PE32, 0, EFI_SUCCESS, Bytes("app")},
      {4, EFI_SECTION_ALL, 0, EFI_NOT_FOUND, {}}, // raw files have no sections
      {9, EFI_SECTION_PE32, 0, EFI_NOT_FOUND, {}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(testing::Message() << "file " << int(Case.File) << " type " << int(Case.Type) << " instance "
                                    << Case.Instance);
    EFI_GUID Name = GuidOf(Case.File);
    VOID *Buffer = nullptr;
    UINTN Size = 0;
    UINT32 Authentication = 0;
    ASSERT_EQ(Fv->ReadSection(Fv, &Name, Case.Type, Case.Instance, &Buffer, &Size, &Authentication), Case.Status);
    if (Case.Status == EFI_SUCCESS) {
      ASSERT_NE(Buffer, nullptr);
      // The data comes without the 8-byte section header, whereas ReadFile returns a file's
      // sections with their headers.
      EXPECT_EQ(std::vector<UINT8>(static_cast<UINT8 *>(Buffer), static_cast<UINT8 *>(Buffer) + Size), Case.Data);
      Bs->FreePool(Buffer);
    } else {
      EXPECT_EQ(Buffer, nullptr);
    }
  }
  // A caller's buffer that is too small gets the start of the section.
  EFI_GUID Name = GuidOf(1);
  // The section asked for is "second", 6 bytes, so half of it fits.
  char Small[3] = {};
  VOID *Buffer = Small;
  UINTN Size = sizeof(Small);
  UINT32 Authentication = 0;
  EXPECT_EQ(Fv->ReadSection(Fv, &Name, EFI_SECTION_RAW, 1, &Buffer, &Size, &Authentication), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(Small, 3), "sec");
  // ReadFile takes a null Buffer argument as a question about the size; ReadSection refuses it.
  EXPECT_EQ(Fv->ReadSection(Fv, &Name, EFI_SECTION_RAW, 0, nullptr, &Size, &Authentication), EFI_INVALID_PARAMETER);
}

TEST_F(FvVolumeTest, PublishesAReadOnlyVolumeAtAMemoryMappedPath) {
  std::vector<uint8_t> Image = SampleVolume();
  EFI_HANDLE Handle = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = Publish(Image, &Handle);
  ASSERT_NE(Fv, nullptr);
  // The caller's buffer is not needed any more.
  std::vector<uint8_t> Original = Image;
  // If the volume still pointed at this memory, the comparison with Original through the mapped
  // address below would fail.
  std::fill(Image.begin(), Image.end(), 0);

  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)), EFI_SUCCESS);
  ASSERT_EQ(DevicePathType(Path), HARDWARE_DEVICE_PATH);
  ASSERT_EQ(DevicePathSubType(Path), HW_MEMMAP_DP);
  MEMMAP_DEVICE_PATH Node;
  // Device path nodes carry no alignment guarantee, so the node is copied out before its 64-bit
  // fields are read.
  std::memcpy(&Node, Path, sizeof(Node));
  EXPECT_EQ(Node.MemoryType, UINT32(EfiMemoryMappedIO));
  // EndingAddress is one past the last byte here, so the difference is the size itself, with no 1
  // to add.
  EXPECT_EQ(Node.EndingAddress - Node.StartingAddress, Original.size());
  EXPECT_GE(Node.StartingAddress, HOSTED_RAM_BASE);
  EXPECT_EQ(std::memcmp(reinterpret_cast<VOID *>(Node.StartingAddress), Original.data(), Original.size()), 0);
  // The path is this single node followed by the end node, which the dispatch test relies on when
  // it works out the prefix.
  EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(Path)));

  EFI_FV_ATTRIBUTES Attributes = 0;
  ASSERT_EQ(Fv->GetVolumeAttributes(Fv, &Attributes), EFI_SUCCESS);
  EXPECT_NE(Attributes & EFI_FV2_READ_STATUS, 0u);
  EXPECT_EQ(Attributes & EFI_FV2_WRITE_STATUS, 0u);
  EFI_FV_ATTRIBUTES Wanted = Attributes | EFI_FV2_WRITE_STATUS;
  // The argument works in both directions: the request for write status is denied, and Wanted is
  // overwritten with the attributes still in force.
  EXPECT_EQ(Fv->SetVolumeAttributes(Fv, &Wanted), EFI_ACCESS_DENIED);
  EXPECT_EQ(Wanted, Attributes);
  EXPECT_EQ(Fv->WriteFile(Fv, 0, EFI_FV_RELIABLE_WRITE, nullptr), EFI_WRITE_PROTECTED);

  UINTN Size = 0;
  // A size of 0 with no buffer is how the required size is asked for; the driver stores it in Size
  // for the next call.
  EXPECT_EQ(Fv->GetInfo(Fv, &gEfiFileSystemInfoGuid, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  // Room for the whole record type; the volume fills only the Size bytes it asked for.
  std::vector<UINT8> Info(std::max<UINTN>(Size, sizeof(EFI_FILE_SYSTEM_INFO)));
  ASSERT_EQ(Fv->GetInfo(Fv, &gEfiFileSystemInfoGuid, &Size, Info.data()), EFI_SUCCESS);
  // The fixed part plus one CHAR16, which is the room a volume label takes when it is nothing but
  // its terminator.
  EXPECT_EQ(Size, SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16));
  EFI_FILE_SYSTEM_INFO Record;
  std::memcpy(&Record, Info.data(), sizeof(Record));
  EXPECT_TRUE(Record.ReadOnly);
  EXPECT_EQ(Record.VolumeSize, Original.size());
  EXPECT_EQ(Fv->GetInfo(Fv, &gEfiFileInfoGuid, &Size, Info.data()), EFI_UNSUPPORTED);
  // The one kind of information the volume has is read-only; others it does not know.
  EXPECT_EQ(Fv->SetInfo(Fv, &gEfiFileSystemInfoGuid, Size, Info.data()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Fv->SetInfo(Fv, &gEfiFileInfoGuid, Size, Info.data()), EFI_UNSUPPORTED);

  // Removal has to take the protocol off the handles, not just forget the images, so a lookup by
  // protocol finds none.
  StorageRemoveAllFirmwareVolumes();
  EXPECT_EQ(VolumeHandles(), 0u);
}

// The sample below, byte by byte: header 0-23; file 1 (free-form) 24-75: header 24-47, raw section "abc" 48-58,
// padding 59-63, UI section "x" 64-75; padding 76-79; file 2 (raw, "hello") 80-108; padding 109-111.
std::vector<uint8_t> SmallVolume() {
  std::vector<uint8_t> Ui;
  EXPECT_TRUE(FvPackUserInterface("x", &Ui));
  std::vector<uint8_t> Image =
      Build({SectionFile(1, FV_PACK_FILE_FREEFORM,
                         {{FV_PACK_SECTION_RAW, Bytes("abc")}, {FV_PACK_SECTION_USER_INTERFACE, Ui}}),
             RawFile(2, "hello")});
  // The damage table relies on fixed offsets, so a change of layout should show here first. The
  // sum is 24 for the volume header, 52 + 4 padding for file 1 and 29 + 3 for file 2, which makes
  // 112.
  EXPECT_EQ(Image.size(), 112u);
  return Image;
}

// Each case patches a few bytes of an otherwise sound volume. The sizes are little-endian, so one
// byte changes the low part: 120 at offset 8 claims 8 bytes more than the 112 present, and 40 at
// offset 48 ends the raw section at 88, past its file's end at 76. Offset 95 is the last byte of
// file 2's name, and writing 1 there repeats the name of file 1. Shrinking the last section to 8
// ends it at 72, leaving 4 bytes of the file unaccounted for.
TEST_F(FvVolumeTest, RefusesEveryDamagedVolume) {
  struct {
    const char *What;
    size_t Offset;
    std::vector<uint8_t> Bytes;
  } Cases[] = {
      {"magic", 0, {'X'}},
      {"version", 4, {2, 0}},
      {"header size", 6, {32, 0}},
      {"header reserved", 20, {1}},
      {"length past the image", 8, {120}},
      {"length not a multiple of 8", 8, {108}},
      {"length shorter than the header", 8, {16}},
      {"more files than there are", 16, {3}},
      {"fewer files than there are", 16, {1}},
      {"file shorter than its header", 44, {23}},
      {"file past the volume", 44, {200}},
      {"file of unknown type", 40, {0x05}},
      {"file reserved", 41, {1}},
      {"file name used twice", 95, {1}},
      {"section shorter than its header", 48, {7}},
      {"section past its file", 48, {40}},
      {"section of unknown type", 52, {EFI_SECTION_COMPRESSION}},
      {"section reserved", 53, {1}},
      {"padding between sections", 60, {1}},
      {"padding between files", 77, {1}},
      {"padding after the last file", 110, {1}},
      {"last section short of its file", 64, {8}},
      {"user interface name without its NUL", 74, {'y'}},
      {"raw file past the volume", 100, {40}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.What);
    // Built anew for each case, so the damage does not add up.
    std::vector<uint8_t> Image = SmallVolume();
    // Keeps a mistaken offset in the table from making the copy below write past the image.
    ASSERT_LE(Case.Offset + Case.Bytes.size(), Image.size());
    std::copy(Case.Bytes.begin(), Case.Bytes.end(), Image.begin() + Case.Offset);
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(StorageAddFirmwareVolume(Image.data(), Image.size(), &Handle), EFI_VOLUME_CORRUPTED);
    // A refusal must leave the caller's handle as it was.
    EXPECT_EQ(Handle, nullptr);
  }
  // Every image cut short of its length; the heap copy ends exactly there, so a read past it is caught.
  std::vector<uint8_t> Whole = SmallVolume();
  // Starts at 1 because an empty vector may have a null data pointer, and null data counts as an
  // invalid parameter, not as a corrupted volume.
  for (size_t Length = 1; Length < Whole.size(); Length++) {
    std::vector<uint8_t> Cut(Whole.begin(), Whole.begin() + Length);
    EXPECT_EQ(StorageAddFirmwareVolume(Cut.data(), Cut.size(), nullptr), EFI_VOLUME_CORRUPTED) << Length;
  }
  // Counted before the empty volume is added below, since that one is accepted and would show up
  // here.
  EXPECT_EQ(VolumeHandles(), 0u);
  // The undamaged sample goes through, and so does an empty volume.
  EXPECT_EQ(StorageCheckFirmwareVolume(Whole.data(), Whole.size()), EFI_SUCCESS);
  std::vector<uint8_t> Empty = Build({});
  // Also shows that the returned handle is optional for a volume that is accepted.
  EXPECT_EQ(StorageAddFirmwareVolume(Empty.data(), Empty.size(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(StorageAddFirmwareVolume(nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(FvVolumeTest, DriverFilesAreDispatchedFromTheirVolume) {
  // Filled in by the driver's entry point during Dispatch and examined afterwards. The entry point
  // captures it by reference, so it has to outlive the dispatching.
  struct {
    int Runs = 0;
    EFI_HANDLE DeviceHandle = nullptr;
    std::vector<UINT8> FilePath;   // below the device: FvFile(name)
    std::vector<UINT8> DevicePath; // the whole path it was loaded from
  } Seen;
  std::vector<UINT8> Driver = MakeImage(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, [&](EFI_HANDLE Image,
                                                                                         EFI_SYSTEM_TABLE *) {
    Seen.Runs++;
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)), EFI_SUCCESS);
    Seen.DeviceHandle = Loaded->DeviceHandle;
    auto *Path = reinterpret_cast<UINT8 *>(Loaded->FilePath);
    // The bytes are copied because the path belongs to the loaded image and is examined only after
    // the entry point has returned.
    Seen.FilePath.assign(Path, Path + GetDevicePathSize(Loaded->FilePath));
    EFI_DEVICE_PATH_PROTOCOL *Whole = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Image, &gEfiLoadedImageDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Whole)),
              EFI_SUCCESS);
    // A failed EXPECT does not stop the entry point, so a missing path must not be dereferenced.
    if (Whole != nullptr) {
      Seen.DevicePath.assign(reinterpret_cast<UINT8 *>(Whole),
                             reinterpret_cast<UINT8 *>(Whole) + GetDevicePathSize(Whole));
    }
    return EFI_SUCCESS;
  });
  // Stays false if the dispatcher leaves application files alone, although file 1 comes first in
  // the volume and has a valid PE32 section.
  bool ApplicationRan = false;
  std::vector<UINT8> Application = MakeImage(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    ApplicationRan = true;
    return EFI_SUCCESS;
  });
  std::vector<uint8_t> Image = Build({SectionFile(1, FV_PACK_FILE_APPLICATION, {{FV_PACK_SECTION_PE32, Application}}),
                                      SectionFile(2, FV_PACK_FILE_DRIVER, {{FV_PACK_SECTION_PE32, Driver}}),
                                      // A driver file without an image is skipped and reported.
                                      SectionFile(3, FV_PACK_FILE_DRIVER, {{FV_PACK_SECTION_RAW, Bytes("none")}})});
  EFI_HANDLE Handle = nullptr;
  ASSERT_NE(Publish(Image, &Handle), nullptr);
  UINTN Scheduled = 0;
  // One bad file does not hold up the others: file 3 has no PE32 section and causes the load
  // error, while file 2 is still scheduled and counted. The application in file 1 is neither an
  // error nor part of the count.
  EXPECT_EQ(StorageScheduleFirmwareVolumeDrivers(Handle, FirmwareImage, CoreScheduleDriver, &Scheduled),
            EFI_LOAD_ERROR);
  EXPECT_EQ(Scheduled, 1u);
  // Scheduling only queues the driver; its entry point waits for Dispatch.
  EXPECT_EQ(Seen.Runs, 0);

  DXE_SERVICES *Ds = nullptr;
  // The DXE services are not part of the boot services table and are found by GUID among the
  // system table's configuration tables.
  for (UINTN Index = 0; Index < St->NumberOfTableEntries; Index++) {
    if (CompareGuid(&St->ConfigurationTable[Index].VendorGuid, &gEfiDxeServicesTableGuid)) {
      Ds = static_cast<DXE_SERVICES *>(St->ConfigurationTable[Index].VendorTable);
    }
  }
  ASSERT_NE(Ds, nullptr);
  EXPECT_EQ(Ds->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Seen.Runs, 1);
  EXPECT_FALSE(ApplicationRan);
  // A driver runs once. With nothing left in the queue, a second Dispatch reports that it found no
  // work.
  EXPECT_EQ(Ds->Dispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(Seen.Runs, 1);

  // The volume is its device, FvFile(name) its file path, and the whole path the volume's followed by that node.
  EXPECT_EQ(Seen.DeviceHandle, Handle);
  EFI_DEVICE_PATH_PROTOCOL *VolumePath = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&VolumePath)),
            EFI_SUCCESS);
  // The end node of the volume's path is left out, because in the full path the file node takes
  // its place. The volume's path is a 24-byte memory-mapped node and a 4-byte end node, so Prefix
  // is 24.
  UINTN Prefix = GetDevicePathSize(VolumePath) - END_DEVICE_PATH_LENGTH;
  ASSERT_EQ(Seen.FilePath.size(), sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) + END_DEVICE_PATH_LENGTH);
  ASSERT_EQ(Seen.DevicePath.size(), Prefix + Seen.FilePath.size());
  EXPECT_EQ(std::memcmp(Seen.DevicePath.data(), VolumePath, Prefix), 0);
  // FilePath includes its own end node, so this comparison also proves that the full path is
  // properly terminated.
  EXPECT_EQ(std::memcmp(Seen.DevicePath.data() + Prefix, Seen.FilePath.data(), Seen.FilePath.size()), 0);
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH FileNode;
  std::memcpy(&FileNode, Seen.FilePath.data(), sizeof(FileNode));
  EXPECT_EQ(FileNode.Header.Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(FileNode.Header.SubType, MEDIA_PIWG_FW_FILE_DP);
  // File 2 is the only driver with an image, so its name must be in the node.
  EFI_GUID Expected = GuidOf(2);
  EXPECT_TRUE(CompareGuid(&FileNode.FvFileName, &Expected));

  // Without a volume handle there is nothing to search, and the call is refused before the missing
  // counter matters.
  EXPECT_EQ(StorageScheduleFirmwareVolumeDrivers(nullptr, FirmwareImage, CoreScheduleDriver, nullptr),
            EFI_INVALID_PARAMETER);
}

} // namespace
