// Android boot images on a partition: the boot option that must name the path, the placement of kernel, RAM disk
// and appended tree, headers from a hostile disk, and allocations that fail half way.
#include "BdsFileFixture.h"
#include "BdsFilePathInternal.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Guid/Fdt.h>
#include <Uefi/Guid/GlobalVariable.h>
#include <Uefi/Protocol/BlockIo.h>

#include <libfdt.h>

#include <cstring>

namespace {

// Builds Android boot images in memory and gives them to BdsFileBootImageLoad directly, or puts
// them behind a Block I/O partition and a Boot0000-style variable and loads them by path with
// BdsFileLoad. An IMAGE_PLAN holds the sizes and addresses, and MakeBootImage returns the image
// together with its separate parts, so what lands in memory can be compared byte for byte. A
// kernel address is looked up before the image is built, because the header carries it. The
// loading tests count free pages before the call and again after it, so pages and tables that a
// case leaves behind have to be given back before the next case. Separate tests check the parser
// for load options and the search through the boot variables.
constexpr UINT32 BLOCK_SIZE = 512;
// Left open after the start block: AddPartition appends the partition's size in blocks and the
// closing bracket.
constexpr const char16_t *PARTITION_PATH =
    u"VenHw(6B0F2A14-73C5-4E38-A1D2-5F7C90E3B611)/HD(1,GPT,1C9B5E02-4F6A-4D3B-8E71-2A0D6C4F9B35,0x800,";

// Index * 13 alone repeats every 256 bytes, so equal sectors would look alike. Index >> 9 adds one
// per 512-byte sector: with seed 0x21, byte 0 is 0x21 and byte 512 is 0x22, and a sector read from
// the wrong place shows.
BYTES Pattern(UINTN Size, UINT8 Seed) {
  BYTES Data(Size);
  for (UINTN Index = 0; Index < Size; Index++) {
    Data[Index] = static_cast<UINT8>(Seed + Index * 13 + (Index >> 9));
  }
  return Data;
}

// A small tree with a property no firmware tree has, so that its use can be told.
BYTES Tree() {
  // Room to spare, since setting a property needs free space inside the tree.
  BYTES Blob(512);
  EXPECT_EQ(fdt_create_empty_tree(Blob.data(), static_cast<int>(Blob.size())), 0);
  EXPECT_EQ(fdt_setprop_string(Blob.data(), 0, "model", "appended-to-kernel"), 0);
  // Packing comes before the resize: until then the total size in the header is the whole 512-byte
  // buffer, and the resize would cut nothing.
  EXPECT_EQ(fdt_pack(Blob.data()), 0);
  Blob.resize(fdt_totalsize(Blob.data()));
  return Blob;
}

// Writes in host byte order, which suits the image header and the section words; device tree
// fields are big-endian and are swapped by the caller. Nothing checks that Offset + 4 lies inside
// Data.
void Put32(BYTES &Data, UINTN Offset, UINT32 Value) { std::memcpy(Data.data() + Offset, &Value, sizeof(Value)); }
UINT32 Get32(const BYTES &Data, UINTN Offset) {
  UINT32 Value;
  std::memcpy(&Value, Data.data() + Offset, sizeof(Value));
  return Value;
}

// The defaults give a small valid image, and a test changes only the fields it is about.
struct IMAGE_PLAN {
  UINT32 PageSize = 2048;
  UINT32 KernelSize = 0x4000;
  // Zero is just a start value: a test that expects a load puts an address from FreeAddress here.
  UINT32 KernelAddress = 0;
  UINT32 RamdiskSize = 0x1234;
  // Must be at least 0x100, which MakeBootImage subtracts from it, and must leave room for the
  // whole tree before the kernel's end.
  UINT32 TreeOffset = 0x3000; // inside the kernel
};

// The image as an Android tool lays it out; the bytes between the parts are filled with a marker, so that a part
// read from the wrong offset shows.
struct BOOT_IMAGE {
  BYTES Image;
  BYTES Kernel;
  BYTES Ramdisk;
  BYTES Tree;
  // Counted from the start of the image, not from the end of the kernel.
  UINT64 RamdiskOffset;
};

// Lays out header page, kernel and RAM disk, each part starting on a page boundary. With the
// default plan the kernel is at 0x800, the RAM disk at 0x800 + 0x4000 = 0x4800, and its 0x1234
// bytes round up to three pages of 2048, so the image ends at 0x6000.
BOOT_IMAGE MakeBootImage(const IMAGE_PLAN &Plan) {
  BOOT_IMAGE Result;
  Result.Tree = Tree();
  Result.Kernel = Pattern(Plan.KernelSize, 0x21);
  // The two section words sum to the tree's offset.
  Put32(Result.Kernel, ANDROID_KERNEL_DTB_ADDRESS_OFFSET, Plan.TreeOffset - 0x100);
  // For the default offset 0x3000 the words are 0x2F00 and 0x100. Both are non-zero, so a loader
  // that read only one of them would miss the tree.
  Put32(Result.Kernel, ANDROID_KERNEL_DTB_SIZE_OFFSET, 0x100);
  // The tree goes into Result.Kernel before that is copied to the image, so later comparisons with
  // Kernel cover the tree as well.
  std::memcpy(Result.Kernel.data() + Plan.TreeOffset, Result.Tree.data(), Result.Tree.size());
  Result.Ramdisk = Pattern(Plan.RamdiskSize, 0x77);
  UINT64 Page = Plan.PageSize;
  Result.RamdiskOffset = Page + (Plan.KernelSize + Page - 1) / Page * Page;
  UINT64 End = Result.RamdiskOffset + (Plan.RamdiskSize + Page - 1) / Page * Page;
  // Changes nothing for pages of 2048 or 4096. It keeps the image a whole number of sectors if a
  // plan uses a smaller page, as AddPartition counts in sectors.
  End = (End + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
  Result.Image.assign(End, 0xEE);
  ANDROID_BOOTIMG_HEADER Header = {};
  std::memcpy(Header.Magic, ANDROID_BOOTIMG_MAGIC, sizeof(Header.Magic));
  Header.KernelSize = Plan.KernelSize;
  Header.KernelAddress = Plan.KernelAddress;
  Header.RamdiskSize = Plan.RamdiskSize;
  Header.RamdiskAddress = 0x11000000;
  Header.PageSize = Plan.PageSize;
  std::memcpy(Result.Image.data(), &Header, sizeof(Header));
  std::memcpy(Result.Image.data() + Page, Result.Kernel.data(), Result.Kernel.size());
  // Without a RAM disk its offset is the end of the image and there is nothing to copy.
  if (!Result.Ramdisk.empty()) {
    std::memcpy(Result.Image.data() + Result.RamdiskOffset, Result.Ramdisk.data(), Result.Ramdisk.size());
  }
  return Result;
}

// BlockIo has to stay the first member, because BlockRead casts the protocol pointer back to this
// struct. BlockIo.Media points at Media in the same object, so a filled-in device must not be
// copied or moved.
struct TEST_BLOCK_IO {
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO_MEDIA Media;
  BYTES Data;
  // An error here is returned by each read before its arguments are looked at.
  EFI_STATUS ReadStatus;
};

EFI_STATUS EFIAPI BlockRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                            VOID *Buffer) {
  TEST_BLOCK_IO *Device = reinterpret_cast<TEST_BLOCK_IO *>(This);
  if (EFI_ERROR(Device->ReadStatus)) {
    return Device->ReadStatus;
  }
  if (MediaId != Device->Media.MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (BufferSize % Device->Media.BlockSize != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT64 Offset = Lba * Device->Media.BlockSize;
  // The offset is compared first so that the subtraction cannot go below zero. On a 0x6000-byte
  // partition, a read of 1024 bytes at block 47 starts at 24064 with only 512 bytes left, and is
  // refused.
  if (Offset > Device->Data.size() || BufferSize > Device->Data.size() - Offset) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Buffer, Device->Data.data() + Offset, BufferSize);
  return EFI_SUCCESS;
}

// A template so that one name serves Reset, WriteBlocks and FlushBlocks: the type of the member it
// is assigned to picks the arguments.
template <typename... ARGS> EFI_STATUS EFIAPI Refuse(ARGS...) { return EFI_UNSUPPORTED; }

// A load option record: attributes, list length, description, the list, then optional data.
BYTES LoadOption(const BYTES &FilePathList, const BYTES &OptionalData = {}, const std::u16string &Description = u"x") {
  // Four bytes of attributes and two of list length. With the default description, "x" and its
  // terminator take four more, so the list starts at offset 10.
  BYTES Data(6);
  Put32(Data, 0, LOAD_OPTION_ACTIVE);
  // The length field has 16 bits, so a list has to stay below 64 KiB.
  UINT16 Length = static_cast<UINT16>(FilePathList.size());
  std::memcpy(Data.data() + 4, &Length, 2);
  const UINT8 *Text = reinterpret_cast<const UINT8 *>(Description.c_str());
  // The + 1 takes in the terminating zero, which marks where the list begins.
  Data.insert(Data.end(), Text, Text + (Description.size() + 1) * 2);
  Data.insert(Data.end(), FilePathList.begin(), FilePathList.end());
  Data.insert(Data.end(), OptionalData.begin(), OptionalData.end());
  return Data;
}

// Fails chosen boot services for one call of the code under test.
struct FAILING_SERVICES {
  // gBS points at this copy while the object lives, so the services that are not replaced keep
  // working.
  EFI_BOOT_SERVICES Copy;
  EFI_BOOT_SERVICES *Saved;
  // Static, as the hooks are plain functions that get no object. Two instances alive at once would
  // share these values.
  static inline UINTN AllocationsLeft = 0; // page allocations that still succeed
  static inline BOOLEAN FailTable = FALSE;
  static inline EFI_BOOT_SERVICES *Real = nullptr;

  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                         EFI_PHYSICAL_ADDRESS *Memory) {
    if (AllocationsLeft == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    // Counts calls that are let through, not ones that succeed: the real service may still refuse
    // the request.
    AllocationsLeft--;
    return Real->AllocatePages(Type, MemoryType, Pages, Memory);
  }
  static EFI_STATUS EFIAPI InstallTable(EFI_GUID *Guid, VOID *Table) {
    return FailTable ? EFI_OUT_OF_RESOURCES : Real->InstallConfigurationTable(Guid, Table);
  }

  FAILING_SERVICES(UINTN Allocations, BOOLEAN Table) {
    Saved = gBS;
    Real = gBS;
    // The table is copied first and the hooks are put in afterwards, or the copy would overwrite
    // them. gBS is switched last, once the counters are set.
    Copy = *gBS;
    Copy.AllocatePages = AllocatePages;
    Copy.InstallConfigurationTable = InstallTable;
    AllocationsLeft = Allocations;
    FailTable = Table;
    gBS = &Copy;
  }
  ~FAILING_SERVICES() { gBS = Saved; }
};

class BdsFileBootImageTest : public BdsFileFixture {
protected:
  void SetUp() override {
    BdsFileFixture::SetUp();
    // Set after the fixture's own SetUp, from the runtime table the fixture holds then.
    gRT = Rt;
    // Lets error messages through to the log, where the unreadable-partition test looks for one.
    gDebugPrintErrorLevel = DEBUG_ERROR;
  }
  void TearDown() override {
    gDebugPrintErrorLevel = 0;
    BdsFileFixture::TearDown();
  }

  // A free, page-aligned address for a kernel of Size bytes, low in the hosted RAM, away from where the pages
  // allocated anywhere (the partition copy, the RAM disk) go first.
  EFI_PHYSICAL_ADDRESS FreeAddress(UINTN Size) {
    // The limit is 0x417FFFFF, so the result fits the header's 32-bit kernel address.
    EFI_PHYSICAL_ADDRESS Address =
        TestPages(EFI_SIZE_TO_PAGES(Size), AllocateMaxAddress, 0x40000000ull + 24 * SIZE_1MB - 1);
    // The pages are given back at once and nothing reserves them: the address is good only while
    // no other allocation lands there.
    EXPECT_EQ(Bs->FreePages(Address, EFI_SIZE_TO_PAGES(Size)), EFI_SUCCESS);
    return Address;
  }

  // Adds up the conventional memory in the map. Tests compare two results, so a difference is the
  // number of pages taken or returned in between.
  UINT64 FreePages() {
    UINTN MapSize = 0, MapKey = 0, DescriptorSize = 0;
    UINT32 Version = 0;
    // Called with no buffer just to learn the map's size and the descriptor size; its status is
    // expected to be an error and is not looked at.
    Bs->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &Version);
    // Sixteen spare descriptors cover a map that grows between the two calls.
    BYTES Map(MapSize + 16 * DescriptorSize);
    MapSize = Map.size();
    EXPECT_EQ(Bs->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &MapKey,
                               &DescriptorSize, &Version),
              EFI_SUCCESS);
    UINT64 Free = 0;
    // Steps by the size the firmware reports, which may be larger than
    // sizeof(EFI_MEMORY_DESCRIPTOR).
    for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
      EFI_MEMORY_DESCRIPTOR Descriptor;
      std::memcpy(&Descriptor, Map.data() + Offset, sizeof(Descriptor));
      if (Descriptor.Type == EfiConventionalMemory) {
        Free += Descriptor.NumberOfPages;
      }
    }
    return Free;
  }

  // Gives the pointer installed under the device tree GUID, or null when there is none. Comparing
  // it before and after a call shows whether the loader touched the table.
  VOID *TreeTable() {
    for (UINTN Index = 0; Index < St->NumberOfTableEntries; Index++) {
      if (CompareGuid(&St->ConfigurationTable[Index].VendorGuid, &gFdtTableGuid)) {
        return St->ConfigurationTable[Index].VendorTable;
      }
    }
    return nullptr;
  }

  // The partition's Block I/O on a handle with the partition's path; returns the full path to the image.
  BYTES AddPartition(const BYTES &Image, TEST_BLOCK_IO **Device = nullptr) {
    auto Block = std::make_unique<TEST_BLOCK_IO>();
    Block->Media = {};
    Block->Media.MediaId = 7;
    Block->Media.MediaPresent = TRUE;
    Block->Media.LogicalPartition = TRUE;
    Block->Media.BlockSize = BLOCK_SIZE;
    // The last block is an index, so a 0x6000-byte image has 48 blocks and a last block of 47. The
    // image must not be empty and must be a multiple of 512 bytes.
    Block->Media.LastBlock = Image.size() / BLOCK_SIZE - 1;
    Block->BlockIo = {};
    Block->BlockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
    Block->BlockIo.Media = &Block->Media;
    Block->BlockIo.Reset = Refuse;
    Block->BlockIo.ReadBlocks = BlockRead;
    Block->BlockIo.WriteBlocks = Refuse;
    Block->BlockIo.FlushBlocks = Refuse;
    Block->Data = Image;
    Block->ReadStatus = EFI_SUCCESS;
    char Blocks[32];
    // The same 48 blocks become "0x30)", which completes PARTITION_PATH.
    std::snprintf(Blocks, sizeof(Blocks), "0x%zX)", Image.size() / BLOCK_SIZE);
    std::u16string Partition = std::u16string(PARTITION_PATH) + HostedUtf8ToUcs2(Blocks);
    AddHandle(Partition, {{&gEfiBlockIoProtocolGuid, &Block->BlockIo}});
    if (Device != nullptr) {
      *Device = Block.get();
    }
    // Only the owning pointer moves; the device stays at its heap address, so the installed
    // protocol and the pointer handed to the caller remain valid as long as Devices holds it.
    Devices.push_back(std::move(Block));
    // One node longer than the path on the handle: that extra range node is what is left over once
    // the partition has been located.
    return PathBytes(Partition + u"/Offset(0x0,0x0)");
  }

  // Writes one boot variable, or deletes it when Data is empty. The ASSERT at the end leaves only
  // this helper, so the calling test goes on after a failed write.
  void SetBootOption(UINT16 Index, const BYTES &Data) {
    // "Boot", four digits and the terminator are nine characters, which fit.
    char16_t Name[16];
    std::u16string Text = HostedUtf8ToUcs2(std::string("Boot") + HexIndex(Index));
    std::memcpy(Name, Text.c_str(), (Text.size() + 1) * 2);
    if (Data.empty()) {
      // Deleted; it may not have been there.
      EFI_STATUS Status = Rt->SetVariable(reinterpret_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, 0, 0, nullptr);
      EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND);
      return;
    }
    ASSERT_EQ(Rt->SetVariable(reinterpret_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid,
                              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                  EFI_VARIABLE_RUNTIME_ACCESS,
                              Data.size(), const_cast<UINT8 *>(Data.data())),
              EFI_SUCCESS);
  }
  static std::string HexIndex(UINT16 Index) {
    char Text[8];
    // Four upper-case hexadecimal digits with leading zeros: index 10 gives Boot000A.
    std::snprintf(Text, sizeof(Text), "%04X", Index);
    return Text;
  }

  // Places the image's kernel, RAM disk and tree and checks each against the image.
  void CheckPlaced(const BOOT_IMAGE &Made, EFI_PHYSICAL_ADDRESS Base, UINTN Size,
                   EFI_PHYSICAL_ADDRESS Wanted) {
    // Reads the loaded memory directly, so it must run after a successful load and before the
    // pages are freed.
    EXPECT_EQ(Base, Wanted);
    EXPECT_EQ(Size, Made.Kernel.size());
    const UINT8 *Kernel = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Base));
    EXPECT_EQ(BYTES(Kernel, Kernel + Size), Made.Kernel);
    EXPECT_EQ(MemoryTypeAt(Base), static_cast<UINT32>(EfiBootServicesCode));
    const UINT8 *Tree = static_cast<const UINT8 *>(TreeTable());
    // Worked out from the kernel's own words, as the loader has to do it, rather than taken from
    // the plan.
    UINTN TreeOffset = Get32(Made.Kernel, ANDROID_KERNEL_DTB_ADDRESS_OFFSET) +
                       Get32(Made.Kernel, ANDROID_KERNEL_DTB_SIZE_OFFSET);
    // The installed table must point into the placed kernel, not at a copy of the tree or at the
    // caller's image.
    EXPECT_EQ(Tree, Kernel + TreeOffset);
    // The comparison above does not stop the test, so a missing table has to be kept away from
    // libfdt.
    if (Tree != nullptr) {
      EXPECT_STREQ(static_cast<const char *>(fdt_getprop(Tree, 0, "model", nullptr)), "appended-to-kernel");
    }
  }

  std::vector<std::unique_ptr<TEST_BLOCK_IO>> Devices;
};

// The expected offset checks the image builder itself, so that a rounding mistake there cannot
// hide one in the loader. It is not compared when there is no RAM disk.
struct LAYOUT_CASE {
  const char *Name;
  UINT32 PageSize;
  UINT32 KernelSize;
  UINT32 RamdiskSize;
  UINT64 RamdiskOffset; // where the RAM disk must be read from
};

// The RAM disk starts at the page after the kernel, whatever the kernel's size; without one nothing is taken for
// it and the header stays as it was.
TEST_F(BdsFileBootImageTest, PartsArePlacedFromTheirOffsets) {
  // In the second case 0x5A0001 rounds up to 0x5A1000, and the header page moves the RAM disk to
  // 0x5A2000. In the first the kernel already ends on a page and nothing is added.
  const LAYOUT_CASE Cases[] = {
      {"kernel ends on a page", 2048, 0x5A0000, 0x3001, 2048 + 0x5A0000},
      {"kernel one byte past a page", 4096, 0x5A0001, 0x2000, 4096 + 0x5A1000},
      {"no RAM disk", 4096, 0x5A0001, 0, 0},
  };
  for (const LAYOUT_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    IMAGE_PLAN Plan;
    Plan.PageSize = Case.PageSize;
    Plan.KernelSize = Case.KernelSize;
    Plan.RamdiskSize = Case.RamdiskSize;
    Plan.TreeOffset = 0x200000;
    Plan.KernelAddress = static_cast<UINT32>(FreeAddress(Case.KernelSize));
    BOOT_IMAGE Made = MakeBootImage(Plan);
    if (Case.RamdiskSize != 0) {
      EXPECT_EQ(Made.RamdiskOffset, Case.RamdiskOffset);
    }
    // The loader writes into the image it is given, so it gets a copy and Made.Image stays as the
    // reference.
    BYTES Copy = Made.Image;
    UINT64 Before = FreePages();
    EFI_PHYSICAL_ADDRESS Base = 0;
    UINTN Size = 0;
    ASSERT_EQ(BdsFileBootImageLoad(Copy.data(), Copy.size(), &Base, &Size), EFI_SUCCESS);
    CheckPlaced(Made, Base, Size, Plan.KernelAddress);
    // Each part is rounded to 4 KiB pages on its own: the first case takes 1440 pages for the
    // kernel and 4 for the 0x3001-byte RAM disk.
    UINT64 Taken = EFI_SIZE_TO_PAGES(Case.KernelSize) + EFI_SIZE_TO_PAGES(Case.RamdiskSize);
    EXPECT_EQ(Before - FreePages(), Taken);
    if (Case.RamdiskSize == 0) {
      EXPECT_EQ(Copy, Made.Image) << "an image without RAM disk keeps its header";
    } else {
      // The copy's header now names the RAM disk's pages.
      EFI_PHYSICAL_ADDRESS Ramdisk = Get32(Copy, offsetof(ANDROID_BOOTIMG_HEADER, RamdiskAddress));
      const UINT8 *Placed = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Ramdisk));
      EXPECT_EQ(BYTES(Placed, Placed + Case.RamdiskSize), Made.Ramdisk);
      EXPECT_EQ(MemoryTypeAt(Ramdisk), static_cast<UINT32>(EfiBootServicesCode));
      // After a successful load the pages belong to the caller, and the next case needs them free.
      EXPECT_EQ(Bs->FreePages(Ramdisk, EFI_SIZE_TO_PAGES(Case.RamdiskSize)), EFI_SUCCESS);
      BYTES Rest = Copy;
      // Puts the builder's address back, so that one comparison proves the other bytes of the
      // image are unchanged.
      Put32(Rest, offsetof(ANDROID_BOOTIMG_HEADER, RamdiskAddress), 0x11000000);
      EXPECT_EQ(Rest, Made.Image) << "only the RAM disk's address changes";
    }
    EXPECT_EQ(Bs->FreePages(Base, EFI_SIZE_TO_PAGES(Size)), EFI_SUCCESS);
    // The table points into the kernel pages just freed, so it is removed before the next case can
    // find it.
    EXPECT_EQ(Bs->InstallConfigurationTable(&gFdtTableGuid, nullptr), EFI_SUCCESS);
  }
  EXPECT_EQ(TrackedPool(), 0u);
}

// Spoil damages a fresh copy of a valid image, so the refusal comes from that change alone.
struct HOSTILE_CASE {
  const char *Name;
  std::function<void(BYTES &Image)> Spoil;
  EFI_STATUS Expected;
};

// Every field comes from the disk; none of them makes the loader read outside the copy or take memory.
TEST_F(BdsFileBootImageTest, HostileHeadersAreRefusedBeforeAnythingIsTaken) {
  IMAGE_PLAN Plan;
  Plan.KernelAddress = static_cast<UINT32>(FreeAddress(Plan.KernelSize));
  const BOOT_IMAGE Made = MakeBootImage(Plan);
  const UINT32 Kernel = Plan.PageSize;
  // Returns the edit to be run later. The values are captured by copy, since the parameters are
  // gone by then.
  auto Header = [](UINTN Field, UINT32 Value) {
    return [Field, Value](BYTES &Image) { Put32(Image, Field, Value); };
  };
  auto InKernel = [Kernel](UINTN Offset, UINT32 Value) {
    return [Kernel, Offset, Value](BYTES &Image) { Put32(Image, Kernel + Offset, Value); };
  };
  // Puts the whole offset into the first word and zero into the second, so the sum is exactly the
  // offset asked for.
  auto TreeAt = [Kernel](UINT32 TreeOffset) {
    return [Kernel, TreeOffset](BYTES &Image) {
      Put32(Image, Kernel + ANDROID_KERNEL_DTB_ADDRESS_OFFSET, TreeOffset);
      Put32(Image, Kernel + ANDROID_KERNEL_DTB_SIZE_OFFSET, 0);
    };
  };
  // Where the tree lies in the image: 0x800 + 0x3000 = 0x3800.
  const UINTN Tree = Kernel + Plan.TreeOffset;
  const HOSTILE_CASE Cases[] = {
      {"wrong magic", [](BYTES &Image) { Image[7] = '?'; }, EFI_INVALID_PARAMETER},
      {"no kernel", Header(offsetof(ANDROID_BOOTIMG_HEADER, KernelSize), 0), EFI_NOT_FOUND},
      {"shorter than its header", [](BYTES &Image) { Image.resize(sizeof(ANDROID_BOOTIMG_HEADER) - 1); },
       EFI_INVALID_PARAMETER},
      {"page size 0", Header(offsetof(ANDROID_BOOTIMG_HEADER, PageSize), 0), EFI_INVALID_PARAMETER},
      {"page size not a power of two", Header(offsetof(ANDROID_BOOTIMG_HEADER, PageSize), 3072),
       EFI_INVALID_PARAMETER},
      {"page size below the header", Header(offsetof(ANDROID_BOOTIMG_HEADER, PageSize), 256), EFI_INVALID_PARAMETER},
      {"page size 2^31", Header(offsetof(ANDROID_BOOTIMG_HEADER, PageSize), 0x80000000u), EFI_INVALID_PARAMETER},
      {"kernel past the copy", Header(offsetof(ANDROID_BOOTIMG_HEADER, KernelSize), 0x100000),
       EFI_INVALID_PARAMETER},
      {"kernel size 2^32-1", Header(offsetof(ANDROID_BOOTIMG_HEADER, KernelSize), 0xFFFFFFFFu),
       EFI_INVALID_PARAMETER},
      {"kernel address inside a page", Header(offsetof(ANDROID_BOOTIMG_HEADER, KernelAddress), Plan.KernelAddress + 8),
       EFI_INVALID_PARAMETER},
      {"RAM disk past the copy", Header(offsetof(ANDROID_BOOTIMG_HEADER, RamdiskSize), 0x100000),
       EFI_INVALID_PARAMETER},
      {"RAM disk size 2^32-1", Header(offsetof(ANDROID_BOOTIMG_HEADER, RamdiskSize), 0xFFFFFFFFu),
       EFI_INVALID_PARAMETER},
      {"kernel too short for the section words", Header(offsetof(ANDROID_BOOTIMG_HEADER, KernelSize), 307),
       EFI_INVALID_PARAMETER},
      {"tree words that overflow 32 bits",
       [Kernel](BYTES &Image) {
         // Added in 32 bits, 0xFFFFFFFF + 0x3001 wraps to 0x3000, where the valid tree is. Only a
         // wider sum or an overflow check notices these words.
         Put32(Image, Kernel + ANDROID_KERNEL_DTB_ADDRESS_OFFSET, 0xFFFFFFFFu);
         Put32(Image, Kernel + ANDROID_KERNEL_DTB_SIZE_OFFSET, 0x3001);
       },
       EFI_INVALID_PARAMETER},
      {"tree past the kernel", TreeAt(Plan.KernelSize), EFI_INVALID_PARAMETER},
      {"tree header cut by the kernel's end", TreeAt(Plan.KernelSize - 20), EFI_INVALID_PARAMETER},
      {"tree with a wrong magic", InKernel(Plan.TreeOffset, 0), EFI_INVALID_PARAMETER},
      // libfdt takes no tree off an 8-byte boundary, and the kernel would not either.
      {"tree off an 8-byte boundary",
       [Tree, Kernel, &Made, &Plan](BYTES &Image) {
         // A complete tree is written four bytes further on and the words point to it, so its
         // alignment is the only thing wrong.
         std::memcpy(Image.data() + Tree + 4, Made.Tree.data(), Made.Tree.size());
         Put32(Image, Kernel + ANDROID_KERNEL_DTB_ADDRESS_OFFSET, Plan.TreeOffset + 4);
         Put32(Image, Kernel + ANDROID_KERNEL_DTB_SIZE_OFFSET, 0);
       },
       EFI_INVALID_PARAMETER},
      {"tree larger than the kernel holds",
       [Tree](BYTES &Image) {
         // Bytes 4 to 7 of a device tree hold its total size, big-endian. The kernel has 0x1000
         // bytes left after offset 0x3000, so 0x2000 runs past it, yet it still ends at 0x5800
         // inside the image: a check against the image size alone would accept it.
         UINT32 Big = __builtin_bswap32(0x2000);
         std::memcpy(Image.data() + Tree + 4, &Big, 4);
       },
       EFI_INVALID_PARAMETER},
      {"tree whose blocks lie outside it",
       [Tree](BYTES &Image) {
         // Bytes 8 to 11 hold the offset of the structure block, which now lies far beyond the
         // tree's total size.
         UINT32 Far = __builtin_bswap32(0x10000);
         std::memcpy(Image.data() + Tree + 8, &Far, 4);
       },
       EFI_INVALID_PARAMETER},
  };
  VOID *TableBefore = TreeTable();
  for (const HOSTILE_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    BYTES Copy = Made.Image;
    Case.Spoil(Copy);
    // Taken after the damage, to show that a refused image is not written to.
    const BYTES Spoiled = Copy;
    UINT64 Before = FreePages();
    // A marker that no load would return: Base must still hold it after a refusal.
    EFI_PHYSICAL_ADDRESS Base = 0x5A5A;
    UINTN Size = 0x5A5A;
    EXPECT_EQ(BdsFileBootImageLoad(Copy.data(), Copy.size(), &Base, &Size), Case.Expected);
    EXPECT_EQ(FreePages(), Before);
    EXPECT_EQ(TrackedPool(), 0u);
    EXPECT_EQ(TreeTable(), TableBefore);
    EXPECT_EQ(Copy, Spoiled);
    EXPECT_EQ(Base, 0x5A5Au);
  }
}

// The allowance tells which step fails: with 0 page allocations the kernel gets none, with 1 the
// RAM disk gets none, and with 2 both succeed and the table is next.
struct FAILURE_CASE {
  const char *Name;
  UINTN Allocations; // page allocations that succeed
  BOOLEAN TableFails;
  BOOLEAN KernelTaken;
  EFI_STATUS Expected;
};

// Each of the three steps may fail; whatever the earlier ones took goes back, the header keeps its address.
TEST_F(BdsFileBootImageTest, FailedPlacementReleasesWhatWasTaken) {
  const FAILURE_CASE Cases[] = {
      {"kernel address taken", 2, FALSE, TRUE, EFI_NOT_FOUND},
      {"no memory for the kernel", 0, FALSE, FALSE, EFI_OUT_OF_RESOURCES},
      {"no memory for the RAM disk", 1, FALSE, FALSE, EFI_OUT_OF_RESOURCES},
      {"table not installed", 2, TRUE, FALSE, EFI_OUT_OF_RESOURCES},
  };
  IMAGE_PLAN Plan;
  Plan.KernelAddress = static_cast<UINT32>(FreeAddress(Plan.KernelSize));
  const BOOT_IMAGE Made = MakeBootImage(Plan);
  VOID *TableBefore = TreeTable();
  for (const FAILURE_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EFI_PHYSICAL_ADDRESS Held = 0;
    if (Case.KernelTaken) {
      // Takes only the second page of the kernel's range. The first page is still free, so the
      // whole range has to be claimed for the conflict to show, and the real allocator then
      // answers EFI_NOT_FOUND.
      Held = TestPages(1, AllocateAddress, Plan.KernelAddress + EFI_PAGE_SIZE);
    }
    BYTES Copy = Made.Image;
    // Counted after the held page is taken, so that page does not disturb the comparison.
    UINT64 Before = FreePages();
    EFI_PHYSICAL_ADDRESS Base = 0;
    {
      // Lives in its own block, so the real services are back before the checks that follow.
      FAILING_SERVICES Failing(Case.Allocations, Case.TableFails);
      // The size is passed as null, and none of the expected results is a parameter error: a
      // caller may leave it out.
      EXPECT_EQ(BdsFileBootImageLoad(Copy.data(), Copy.size(), &Base, nullptr), Case.Expected);
    }
    EXPECT_EQ(FreePages(), Before);
    EXPECT_EQ(TreeTable(), TableBefore);
    EXPECT_EQ(Copy, Made.Image);
    if (Held != 0) {
      // The later cases load to the same range and need this page free.
      EXPECT_EQ(Bs->FreePages(Held, 1), EFI_SUCCESS);
    }
  }
  EXPECT_EQ(TrackedPool(), 0u);
}

// Through the file loader: the range node after the partition reaches the boot image once Boot0000 names the path.
TEST_F(BdsFileBootImageTest, RangePathLoadsTheKernelWhenABootOptionNamesIt) {
  IMAGE_PLAN Plan;
  Plan.KernelAddress = static_cast<UINT32>(FreeAddress(Plan.KernelSize));
  const BOOT_IMAGE Made = MakeBootImage(Plan);
  BYTES Path = AddPartition(Made.Image);
  // Optional data behind the list does not stop the match.
  SetBootOption(0, LoadOption(Path, Bytes("console=ttyAMA0")));
  // The load is expected to keep 12 pages: 4 for the 0x4000-byte kernel, 2 for the RAM disk and 6
  // for the 0x6000-byte copy of the partition.
  UINT64 Before = FreePages();
  EFI_PHYSICAL_ADDRESS Base = 0;
  UINTN Size = 0;
  // Although AllocateAnyPages is passed, the kernel has to end up at the address in its header.
  ASSERT_EQ(BdsFileLoad(AsPath(Path), AllocateAnyPages, &Base, &Size), EFI_SUCCESS);
  CheckPlaced(Made, Base, Size, Plan.KernelAddress);
  // The partition's Block I/O is not left open.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = AsPath(Path);
  EFI_HANDLE Handle = nullptr;
  // Moves Remaining past the part of the path that matched, which is why it is a separate pointer
  // and Path is left alone.
  ASSERT_EQ(Bs->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Handle), EFI_SUCCESS);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Opens = nullptr;
  UINTN OpenCount = 0;
  ASSERT_EQ(Bs->OpenProtocolInformation(Handle, &gEfiBlockIoProtocolGuid, &Opens, &OpenCount), EFI_SUCCESS);
  EXPECT_EQ(OpenCount, 0u);
  if (Opens != nullptr) {
    // The list is pool memory that the caller owns; left in place, it would show in the pool check
    // at the end.
    Bs->FreePool(Opens);
  }
  // Kernel, RAM disk and the partition copy, which stays.
  EXPECT_EQ(Before - FreePages(), EFI_SIZE_TO_PAGES(Plan.KernelSize) + EFI_SIZE_TO_PAGES(Plan.RamdiskSize) +
                                      EFI_SIZE_TO_PAGES(Made.Image.size()));
  EXPECT_EQ(TrackedPool(), 0u);
}

// Expected holds for both the load by path and the direct search, so the loader must pass the
// search's status on unchanged.
struct SEARCH_CASE {
  const char *Name;
  std::vector<std::pair<UINT16, int>> Options; // index, 0: another path, 1: this path, 2: too short
  EFI_STATUS Expected;
};

// The search walks Boot0000 on and stops at the first index without a variable.
TEST_F(BdsFileBootImageTest, BootOptionSearchStopsAtTheFirstGap) {
  // In the first case Boot0002 is missing, so the match in Boot0003 is never reached. In the
  // fourth, the broken Boot0000 ends the search with an error although Boot0001 matches.
  const SEARCH_CASE Cases[] = {
      {"match after a gap is not seen", {{0, 0}, {1, 0}, {3, 1}}, EFI_NOT_FOUND},
      {"match after two others", {{0, 0}, {1, 0}, {2, 1}}, EFI_SUCCESS},
      {"no options at all", {}, EFI_NOT_FOUND},
      {"a variable too short ends the search", {{0, 2}, {1, 1}}, EFI_BAD_BUFFER_SIZE},
      {"a longer path that starts with this one", {{0, 3}}, EFI_NOT_FOUND},
  };
  IMAGE_PLAN Plan;
  Plan.KernelAddress = static_cast<UINT32>(FreeAddress(Plan.KernelSize));
  const BOOT_IMAGE Made = MakeBootImage(Plan);
  for (const SEARCH_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Each case starts on a restarted firmware, so gRT has to be set again from the new state.
    Reset();
    gRT = Rt;
    // The variable store outlives the restart.
    for (UINT16 Index = 0; Index < 4; Index++) {
      // Clears the four indexes the cases use, or an option from the case before would fill a gap.
      SetBootOption(Index, {});
    }
    BYTES Path = AddPartition(Made.Image);
    BYTES Other = PathBytes(u"VenHw(0D4A7C35-2B9E-4F16-8A03-6E51C2B7D940)/\\EFI\\BOOT\\BOOTAA64.EFI");
    // This path with one more node, to show that the whole path is compared and not just its
    // beginning.
    BYTES Longer = PathBytes(HostedUtf8ToUcs2(PathText(AsPath(Path))) + u"/\\x");
    for (const auto &[Index, Kind] : Case.Options) {
      switch (Kind) {
      case 0: SetBootOption(Index, LoadOption(Other)); break;
      case 1: SetBootOption(Index, LoadOption(Path)); break;
      // One byte less than the smallest record: 4 for attributes, 2 for the length, 2 for an empty
      // description and 4 for an end node make 12.
      case 2: SetBootOption(Index, BYTES(11, 0)); break;
      // Kind 3 ends up here.
      default: SetBootOption(Index, LoadOption(Longer)); break;
      }
    }
    UINT64 Before = FreePages();
    EFI_PHYSICAL_ADDRESS Base = 0;
    UINTN Size = 0;
    EXPECT_EQ(BdsFileLoad(AsPath(Path), AllocateAnyPages, &Base, &Size), Case.Expected);
    // A successful load keeps its pages, so the count is compared only for failures.
    if (EFI_ERROR(Case.Expected)) {
      EXPECT_EQ(FreePages(), Before);
    }
    BOOT_OPTION_ENTRY *Option = nullptr;
    EFI_STATUS Found = BdsFileFindBootOption(AsPath(Path), &Option);
    EXPECT_EQ(Found, Case.Expected);
    if (!EFI_ERROR(Found)) {
      // The only case that succeeds has its match at index 2; another successful case would need
      // its own expected index.
      EXPECT_EQ(Option->LoadOptionIndex, 2);
      // The caller owns the entry it was given, and it must be gone before the pool check below.
      BdsFileFreeBootOption(Option);
    }
    EXPECT_EQ(TrackedPool(), 0u);
  }
}

// Block I/O failures and partitions the loader cannot read.
TEST_F(BdsFileBootImageTest, UnreadablePartitionsReportTheirStatus) {
  IMAGE_PLAN Plan;
  Plan.KernelAddress = static_cast<UINT32>(FreeAddress(Plan.KernelSize));
  const BOOT_IMAGE Made = MakeBootImage(Plan);
  TEST_BLOCK_IO *Device = nullptr;
  BYTES Path = AddPartition(Made.Image, &Device);
  SetBootOption(0, LoadOption(Path));
  UINT64 Before = FreePages();
  EFI_PHYSICAL_ADDRESS Base = 0;
  UINTN Size = 0;
  Device->ReadStatus = EFI_DEVICE_ERROR;
  // Drops earlier output, so that the message found below comes from this load.
  ClearConsole();
  // The read error has to reach the caller as it is, not turned into a general load failure.
  EXPECT_EQ(BdsFileLoad(AsPath(Path), AllocateAnyPages, &Base, &Size), EFI_DEVICE_ERROR);
  // The debug log goes to the standard error console.
  EXPECT_NE(HostedUcs2ToUtf8(HostedErrorText()).find("Failed to read blocks: Device Error\n"), std::string::npos);
  EXPECT_EQ(FreePages(), Before);
  // The partition is read at its own size: an image that is not one is refused after the read.
  Device->ReadStatus = EFI_SUCCESS;
  // Changes the first letter of the magic in the device's own data; Made.Image is not affected.
  Device->Data[0] = 'a';
  EXPECT_EQ(BdsFileLoad(AsPath(Path), AllocateAnyPages, &Base, &Size), EFI_INVALID_PARAMETER);
  // The copy of the partition had been read by then, so this shows that it is released on refusal.
  EXPECT_EQ(FreePages(), Before);
  EXPECT_EQ(TrackedPool(), 0u);
}

struct PARSE_CASE {
  const char *Name;
  BYTES Data;
  EFI_STATUS Expected;
  // Zero also means that the entry's optional data pointer must be null.
  UINTN OptionalDataSize;
};

TEST_F(BdsFileBootImageTest, LoadOptionsParseWithAndWithoutOptionalData) {
  BYTES List = PathBytes(u"VenHw(0D4A7C35-2B9E-4F16-8A03-6E51C2B7D940)");
  BYTES Unterminated = LoadOption(List);
  // Keeps the six fixed bytes and adds eight letters: 14 bytes, so the record is not refused for
  // being under 12. The description is four characters with no zero after them.
  Unterminated.resize(6);
  Unterminated.insert(Unterminated.end(), 8, 'a');
  BYTES ListTooLong = LoadOption(List);
  // Raises the low byte of the list length, so the list claims at least 255 bytes, more than this
  // short record holds.
  ListTooLong[4] = 0xFF;
  const PARSE_CASE Cases[] = {
      {"list ends the variable", LoadOption(List), EFI_SUCCESS, 0},
      {"optional data", LoadOption(List, Bytes("abc")), EFI_SUCCESS, 3},
      {"11 bytes", BYTES(11, 1), EFI_BAD_BUFFER_SIZE, 0},
      {"description without its end", Unterminated, EFI_BAD_BUFFER_SIZE, 0},
      {"list longer than the variable", ListTooLong, EFI_BAD_BUFFER_SIZE, 0},
  };
  for (const PARSE_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The parser gets pool memory because a successful parse takes it over.
    VOID *Data = AllocateCopyPool(Case.Data.size(), Case.Data.data());
    BOOT_OPTION_ENTRY *Option = nullptr;
    ASSERT_EQ(BdsFileParseLoadOption(Data, Case.Data.size(), &Option), Case.Expected);
    if (EFI_ERROR(Case.Expected)) {
      EXPECT_EQ(Option, nullptr);
      // After a failed parse the buffer still belongs to the caller.
      FreePool(Data);
      continue;
    }
    // The entry refers to the buffer itself and its list points inside it, so Data must live as
    // long as the entry.
    EXPECT_EQ(Option->LoadOption, Data);
    EXPECT_EQ(Option->Attributes, LOAD_OPTION_ACTIVE);
    EXPECT_EQ(Option->FilePathListLength, List.size());
    EXPECT_EQ(static_cast<UINT8 *>(static_cast<VOID *>(Option->FilePathList)), static_cast<UINT8 *>(Data) + 10);
    EXPECT_EQ(Option->OptionalDataSize, Case.OptionalDataSize);
    if (Case.OptionalDataSize == 0) {
      EXPECT_EQ(Option->OptionalData, nullptr);
    } else {
      EXPECT_EQ(BYTES(static_cast<UINT8 *>(Option->OptionalData),
                      static_cast<UINT8 *>(Option->OptionalData) + Option->OptionalDataSize),
                Bytes("abc"));
    }
    // Releases the entry together with Data, which is why Data is not freed separately here; the
    // pool check at the end would show either one left over.
    BdsFileFreeBootOption(Option);
  }
  EXPECT_EQ(BdsFileParseLoadOption(nullptr, 20, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TrackedPool(), 0u);
}

} // namespace
