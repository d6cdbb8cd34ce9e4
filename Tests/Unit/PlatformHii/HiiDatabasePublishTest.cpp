// What the HII database does for forms: it keeps forms packages, gives a list published for a driver handle that
// handle's device path as its device path package and answers the handle back, tells one GUID published for two
// devices apart while refusing it twice for one, and tells registered listeners of packages as lists come and go.
#include "CoreFixture.h"
#include "HiiDatabase.h"

#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/HiiDatabase.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using BYTES = std::vector<UINT8>;

// The two GUIDs name package lists; kVendorGuid also serves as the identity of a GUID package and
// as the base of the vendor device path nodes. Two different values let a test add a second list
// without running into the rule about duplicate GUIDs.
constexpr EFI_GUID kListGuid = {0xa1b2c3d4, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00}};
constexpr EFI_GUID kVendorGuid = {0x5a5a5a5a, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};

// Puts the four byte package header before Body: a 24-bit length, low byte first, then the type.
// The length counts the header itself, so a six byte body gives 10 and starts with 0A 00 00, and
// an empty body gives 4. Body has to stay small enough for the sum to fit in 24 bits.
BYTES Package(UINT8 Type, const BYTES &Body) {
  UINT32 Length = static_cast<UINT32>(4 + Body.size());
  BYTES Out = {static_cast<UINT8>(Length), static_cast<UINT8>(Length >> 8), static_cast<UINT8>(Length >> 16), Type};
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

// A string package of one language with one string.
BYTES Strings(const char *Language, const std::u16string &Text) {
  // Zeroed room for the fixed fields after the package header: header size, string offset, the 32
  // byte language window and the language name id, 42 bytes together.
  BYTES Body(4 + 4 + 32 + 2);
  // 46 is the 4 byte package header plus those 42 bytes; the language and its NUL follow. "en-US"
  // gives 46 + 5 + 1 = 52. The same number goes into both size fields because the string blocks
  // start right where the header ends.
  UINT32 HdrSize = static_cast<UINT32>(46 + std::strlen(Language) + 1);
  std::memcpy(Body.data(), &HdrSize, 4);
  std::memcpy(Body.data() + 4, &HdrSize, 4);
  Body.insert(Body.end(), Language, Language + std::strlen(Language) + 1);
  Body.push_back(EFI_HII_SIBT_STRING_UCS2);
  for (char16_t Char : Text) {
    Body.push_back(static_cast<UINT8>(Char));
    Body.push_back(static_cast<UINT8>(Char >> 8));
  }
  // Two zero bytes end the UCS-2 text, and the END block then closes the string blocks. A parser
  // would run on past the package without either of them.
  Body.insert(Body.end(), {0, 0, EFI_HII_SIBT_END});
  return Package(EFI_HII_PACKAGE_STRINGS, Body);
}

// A forms package with a form set opcode of nothing but its header and an END.
BYTES Forms(UINT8 Marker) {
  // The second byte of an opcode holds its length in the low seven bits and the scope flag in the
  // top one, so 0x80 | 2 is a two byte opcode that opens a scope, and END closes it. The marker
  // bytes lie after END and serve to make two forms packages compare unequal.
  return Package(EFI_HII_PACKAGE_FORMS, {EFI_IFR_FORM_SET_OP, 0x80 | 2, EFI_IFR_END_OP, 2, Marker, Marker});
}

// The GUID comes directly after the package header, followed by one byte of payload, which makes 4
// + 16 + 1 = 21 bytes. A listener registered for a GUID is matched against this field.
BYTES GuidPackage(const EFI_GUID &Guid) {
  BYTES Body(sizeof(Guid));
  std::memcpy(Body.data(), &Guid, sizeof(Guid));
  Body.push_back(0x42);
  return Package(EFI_HII_PACKAGE_TYPE_GUID, Body);
}

// Joins the packages into a complete list and adds the END package itself, so callers must not
// pass one. With no packages the result is the 20 byte list header and a 4 byte END, 24 bytes in
// all.
BYTES List(const EFI_GUID &Guid, const std::vector<BYTES> &Packages) {
  BYTES Out(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  for (const BYTES &One : Packages) {
    Out.insert(Out.end(), One.begin(), One.end());
  }
  BYTES End = Package(EFI_HII_PACKAGE_END, {});
  Out.insert(Out.end(), End.begin(), End.end());
  // The header is written last because its length covers the whole list, END included, and is
  // known only now. The constructor of Out reserved its place at the front.
  EFI_HII_PACKAGE_LIST_HEADER Header = {Guid, static_cast<UINT32>(Out.size())};
  std::memcpy(Out.data(), &Header, sizeof(Header));
  return Out;
}

// Builds a vendor node of 20 bytes, 4 of header and 16 of GUID, and a 4 byte end node. Tag
// replaces one byte of the GUID, so Device(1) and Device(2) get paths of equal length that differ
// in that byte alone.
BYTES DevicePath(UINT8 Tag) {
  BYTES Path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  EFI_GUID Guid = kVendorGuid;
  Guid.Data4[0] = Tag;
  Path.resize(20);
  std::memcpy(Path.data() + 4, &Guid, sizeof(Guid));
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

// The packages of an exported list, by type, in order.
std::vector<BYTES> PackagesOf(const BYTES &Exported) {
  std::vector<BYTES> Result;
  // Each step needs four readable bytes for the next package header, hence the Offset + 4 bound.
  // END is not put in the result, so the sizes the tests compare count real packages only.
  for (size_t Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER); Offset + 4 <= Exported.size();) {
    UINT32 Length = Exported[Offset] | (Exported[Offset + 1] << 8) | (Exported[Offset + 2] << 16);
    // A length under 4 cannot even cover its own header; with 0 the offset would stand still and
    // the loop would not end.
    if (Length < 4 || Exported[Offset + 3] == EFI_HII_PACKAGE_END) {
      break;
    }
    Result.emplace_back(Exported.begin() + Offset, Exported.begin() + Offset + Length);
    Offset += Length;
  }
  return Result;
}

// One notification as Listen saw it. The package bytes are copied, so a test can still compare
// them after the list they came from has been removed.
struct HEARD {
  UINT8 Type;
  BYTES Package;
  EFI_HII_HANDLE Handle;
  EFI_HII_DATABASE_NOTIFY_TYPE NotifyType;
  bool HadGuid;
};
// The notify functions get no context argument, so what they record and what they need in order to
// unregister has to live in globals. SetUp empties the record, because it outlives a single test.
std::vector<HEARD> gHeard;
EFI_HII_DATABASE_PROTOCOL *gDatabase = nullptr;
// Filled by RegisterPackageNotify in the test that uses ListenOnce; it must hold that registration
// before a list is added, since ListenOnce passes it back to the database.
EFI_HANDLE gSelfRemoving = nullptr;

EFI_STATUS EFIAPI Listen(IN UINT8 PackageType, IN CONST EFI_GUID *PackageGuid, IN CONST EFI_HII_PACKAGE_HEADER *Package,
                         IN EFI_HII_HANDLE Handle, IN EFI_HII_DATABASE_NOTIFY_TYPE NotifyType) {
  // The length is taken from the package's own header, low byte first, and that many bytes are
  // kept. Of the GUID only its presence is noted.
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Package);
  UINT32 Length = Bytes[0] | (Bytes[1] << 8) | (Bytes[2] << 16);
  gHeard.push_back({PackageType, BYTES(Bytes, Bytes + Length), Handle, NotifyType, PackageGuid != nullptr});
  return EFI_SUCCESS;
}

// Unregisters itself at its first call.
EFI_STATUS EFIAPI ListenOnce(IN UINT8 PackageType, IN CONST EFI_GUID *PackageGuid,
                             IN CONST EFI_HII_PACKAGE_HEADER *Package, IN EFI_HII_HANDLE Handle,
                             IN EFI_HII_DATABASE_NOTIFY_TYPE NotifyType) {
  // The call is recorded before the registration goes, so the test can count it. The unregistering
  // happens while the database is still delivering notifications, so its walk over the listeners
  // has to survive losing the current one.
  Listen(PackageType, PackageGuid, Package, Handle, NotifyType);
  EXPECT_EQ(gDatabase->UnregisterPackageNotify(gDatabase, gSelfRemoving), EFI_SUCCESS);
  return EFI_SUCCESS;
}

class HiiDatabasePublishTest : public CoreFixture {
protected:
  // The database has to be installed before its protocol can be located. The pointer is also
  // copied to gDatabase for ListenOnce, which cannot reach the fixture.
  void SetUp() override {
    CoreFixture::SetUp();
    gHeard.clear();
    ASSERT_EQ(HiiDatabaseInstall(), EFI_SUCCESS);
    ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database)),
              EFI_SUCCESS);
    gDatabase = Database;
  }
  void TearDown() override {
    // Lists go first, while the database and the device handles they were published for still
    // exist. Added is only read here; Remove has already taken out the handles a test removed
    // itself.
    for (EFI_HII_HANDLE Hii : Added) {
      Database->RemovePackageList(Database, Hii);
    }
    // Devices and Paths run in parallel, because Device appends one element to each. The protocol
    // is uninstalled with the same data pointer it was installed with.
    for (size_t Index = 0; Index < Devices.size(); Index++) {
      Bs->UninstallProtocolInterface(Devices[Index], &gEfiDevicePathProtocolGuid, Paths[Index].data());
    }
    HiiDatabaseUninstall();
    gHeard.clear();
    CoreFixture::TearDown();
  }

  // The installed interface is the buffer inside the new element of Paths. When Paths grows, its
  // elements are moved and keep their heap buffers, so pointers installed earlier stay good;
  // changing the size of a stored path would break them.
  EFI_HANDLE Device(UINT8 Tag) {
    Paths.push_back(DevicePath(Tag));
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(
        Bs->InstallProtocolInterface(&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Paths.back().data()),
        EFI_SUCCESS);
    Devices.push_back(Handle);
    return Handle;
  }
  // A handle is noted for TearDown only when the call succeeded, so an expected refusal leaves
  // nothing to clean up.
  EFI_STATUS Add(const BYTES &Bytes, EFI_HANDLE Driver, EFI_HII_HANDLE *Hii) {
    EFI_STATUS Status = Database->NewPackageList(
        Database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(Bytes.data()), Driver, Hii);
    if (!EFI_ERROR(Status)) {
      Added.push_back(*Hii);
    }
    return Status;
  }
  void Remove(EFI_HII_HANDLE Hii) {
    EXPECT_EQ(Database->RemovePackageList(Database, Hii), EFI_SUCCESS);
    std::erase(Added, Hii);
  }
  // Asks twice: a size of zero without a buffer has to fail with EFI_BUFFER_TOO_SMALL and report
  // the bytes needed, and the second call fills a buffer of just that size.
  BYTES Export(EFI_HII_HANDLE Hii) {
    UINTN Size = 0;
    EXPECT_EQ(Database->ExportPackageLists(Database, Hii, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    BYTES Out(Size);
    EXPECT_EQ(
        Database->ExportPackageLists(Database, Hii, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Out.data())),
        EFI_SUCCESS);
    return Out;
  }
  std::vector<EFI_HII_HANDLE> Listed(UINT8 Type) {
    UINTN Size = 0;
    std::vector<EFI_HII_HANDLE> Handles;
    // Any answer but "too small" is taken as no matching list and gives an empty vector. Otherwise
    // the size is in bytes: 16 bytes are two handles where a handle takes 8.
    if (Database->ListPackageLists(Database, Type, nullptr, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      return Handles;
    }
    Handles.resize(Size / sizeof(EFI_HII_HANDLE));
    EXPECT_EQ(Database->ListPackageLists(Database, Type, nullptr, &Size, Handles.data()), EFI_SUCCESS);
    return Handles;
  }

  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  std::vector<EFI_HII_HANDLE> Added;
  std::vector<EFI_HANDLE> Devices;
  std::vector<BYTES> Paths;
};

TEST_F(HiiDatabasePublishTest, AListForADeviceKeepsItsFormsAndCarriesTheDevicePath) {
  EFI_HANDLE Driver = Device(1);
  EFI_HII_HANDLE WithDevice = nullptr;
  ASSERT_EQ(Add(List(kListGuid, {Strings("en-US", u"Hello"), Forms(1)}), Driver, &WithDevice), EFI_SUCCESS);
  EFI_HII_HANDLE Plain = nullptr;
  ASSERT_EQ(Add(List(kVendorGuid, {Strings("en-US", u"Plain")}), nullptr, &Plain), EFI_SUCCESS);

  std::vector<BYTES> Packages = PackagesOf(Export(WithDevice));
  // Two packages were passed in and the database added a third. It comes after the list's own
  // packages, which keep their order, and holds the whole device path with its end node.
  ASSERT_EQ(Packages.size(), 3u);
  EXPECT_EQ(Packages[0][3], EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(Packages[1], Forms(1));
  EXPECT_EQ(Packages[2], Package(EFI_HII_PACKAGE_DEVICE_PATH, DevicePath(1)));
  EXPECT_EQ(PackagesOf(Export(Plain)).size(), 1u) << "no device, no device path package";

  EFI_HANDLE Back = nullptr;
  EXPECT_EQ(Database->GetPackageListHandle(Database, WithDevice, &Back), EFI_SUCCESS);
  EXPECT_EQ(Back, Driver);
  EXPECT_EQ(Database->GetPackageListHandle(Database, Plain, &Back), EFI_NOT_FOUND);
  EXPECT_EQ(Listed(EFI_HII_PACKAGE_FORMS), std::vector<EFI_HII_HANDLE>{WithDevice});
  EXPECT_EQ(Listed(EFI_HII_PACKAGE_DEVICE_PATH), std::vector<EFI_HII_HANDLE>{WithDevice});
}

TEST_F(HiiDatabasePublishTest, AListsOwnDevicePathPackageStandsWhenItsHandleHasNone) {
  EFI_HII_HANDLE Hii = nullptr;
  BYTES Path = DevicePath(4);
  ASSERT_EQ(Add(List(kListGuid, {Forms(2), Package(EFI_HII_PACKAGE_DEVICE_PATH, Path)}), nullptr, &Hii), EFI_SUCCESS);
  std::vector<BYTES> Packages = PackagesOf(Export(Hii));
  ASSERT_EQ(Packages.size(), 2u);
  EXPECT_EQ(Packages[1], Package(EFI_HII_PACKAGE_DEVICE_PATH, Path));

  // Losing its last four bytes leaves the path with the vendor node alone. The list uses the other
  // GUID, so the refusal cannot be put down to kListGuid being published already.
  BYTES Cut(Path.begin(), Path.end() - 4); // no end node
  EXPECT_EQ(Add(List(kVendorGuid, {Package(EFI_HII_PACKAGE_DEVICE_PATH, Cut)}), nullptr, &Hii), EFI_INVALID_PARAMETER);
}

TEST_F(HiiDatabasePublishTest, OneGuidIsPublishedOncePerDevice) {
  EFI_HANDLE First = Device(1);
  EFI_HANDLE Second = Device(2);
  EFI_HII_HANDLE Hii = nullptr;
  ASSERT_EQ(Add(List(kListGuid, {Forms(1)}), First, &Hii), EFI_SUCCESS);
  // The GUID is the same, but the second handle has a different device path, which is enough to
  // tell the two lists apart.
  EXPECT_EQ(Add(List(kListGuid, {Forms(2)}), Second, &Hii), EFI_SUCCESS);
  EXPECT_EQ(Add(List(kListGuid, {Forms(3)}), First, &Hii), EFI_INVALID_PARAMETER) << "the same device twice";
  EXPECT_EQ(Add(List(kListGuid, {Forms(4)}), nullptr, &Hii), EFI_INVALID_PARAMETER) << "no device to tell it by";
  // The two refused lists must have left nothing behind, so only those of First and Second are
  // counted.
  EXPECT_EQ(Listed(EFI_HII_PACKAGE_FORMS).size(), 2u);

  // The reverse order: once a GUID is published without a device, a later list with a device is
  // refused as well. Empty lists are enough, since the GUID alone decides.
  EFI_HII_HANDLE Lone = nullptr;
  ASSERT_EQ(Add(List(kVendorGuid, {}), nullptr, &Lone), EFI_SUCCESS);
  EXPECT_EQ(Add(List(kVendorGuid, {}), First, &Hii), EFI_INVALID_PARAMETER) << "the GUID went without a device";
}

TEST_F(HiiDatabasePublishTest, ListenersHearOfThePackagesOfTheirTypeAsListsComeAndGo) {
  EFI_HANDLE Forms1 = nullptr;
  EFI_HANDLE NewStrings = nullptr;
  EFI_HANDLE Guided = nullptr;
  // Three registrations differ in type and in event: forms for both events, strings for additions,
  // and GUID packages of kVendorGuid for removals. The counts below follow from that split.
  ASSERT_EQ(Database->RegisterPackageNotify(Database, EFI_HII_PACKAGE_FORMS, nullptr, Listen,
                                            EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_REMOVE_PACK,
                                            &Forms1),
            EFI_SUCCESS);
  ASSERT_EQ(Database->RegisterPackageNotify(Database, EFI_HII_PACKAGE_STRINGS, nullptr, Listen,
                                            EFI_HII_DATABASE_NOTIFY_NEW_PACK, &NewStrings),
            EFI_SUCCESS);
  ASSERT_EQ(Database->RegisterPackageNotify(Database, EFI_HII_PACKAGE_TYPE_GUID, &kVendorGuid, Listen,
                                            EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, &Guided),
            EFI_SUCCESS);

  EFI_HII_HANDLE Hii = nullptr;
  BYTES Str = Strings("en-US", u"Hi");
  ASSERT_EQ(Add(List(kListGuid, {Str, Forms(7), GuidPackage(kVendorGuid), GuidPackage(kListGuid)}), Device(1), &Hii),
            EFI_SUCCESS);
  // Four packages and the device's path package are added, yet two calls are expected: the GUID
  // listener waits for removals, and nobody listens for device paths.
  ASSERT_EQ(gHeard.size(), 2u);
  EXPECT_EQ(gHeard[0].Type, EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(gHeard[0].Package, Str);
  EXPECT_EQ(gHeard[0].NotifyType, EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  EXPECT_EQ(gHeard[1].Type, EFI_HII_PACKAGE_FORMS);
  EXPECT_EQ(gHeard[1].Package, Forms(7));
  EXPECT_EQ(gHeard[1].Handle, Hii);
  EXPECT_FALSE(gHeard[1].HadGuid);

  gHeard.clear();
  Remove(Hii);
  ASSERT_EQ(gHeard.size(), 2u) << "strings were registered for additions only";
  EXPECT_EQ(gHeard[0].Type, EFI_HII_PACKAGE_FORMS);
  EXPECT_EQ(gHeard[0].NotifyType, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  EXPECT_EQ(gHeard[0].Handle, Hii);
  EXPECT_EQ(gHeard[1].Type, EFI_HII_PACKAGE_TYPE_GUID);
  EXPECT_EQ(gHeard[1].Package, GuidPackage(kVendorGuid)) << "only the GUID package of the registered GUID";
  EXPECT_TRUE(gHeard[1].HadGuid);

  EXPECT_EQ(Database->UnregisterPackageNotify(Database, Forms1), EFI_SUCCESS);
  EXPECT_EQ(Database->UnregisterPackageNotify(Database, Forms1), EFI_NOT_FOUND);
  gHeard.clear();
  // This list has forms only, and their listener is gone. The strings listener is still registered
  // but finds no package of its type.
  ASSERT_EQ(Add(List(kListGuid, {Forms(8)}), nullptr, &Hii), EFI_SUCCESS);
  EXPECT_TRUE(gHeard.empty());
  EXPECT_EQ(Database->UnregisterPackageNotify(Database, NewStrings), EFI_SUCCESS);
  EXPECT_EQ(Database->UnregisterPackageNotify(Database, Guided), EFI_SUCCESS);
}

TEST_F(HiiDatabasePublishTest, RegistrationsAreCheckedAndAListenerMayLeaveDuringItsCall) {
  EFI_HANDLE Handle = nullptr;
  // A GUID goes with the GUID package type and with no other: leaving it out there is refused, and
  // so is giving one for forms. A missing notify function is refused too.
  EXPECT_EQ(Database->RegisterPackageNotify(Database, EFI_HII_PACKAGE_TYPE_GUID, nullptr, Listen,
                                            EFI_HII_DATABASE_NOTIFY_NEW_PACK, &Handle),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Database->RegisterPackageNotify(Database, EFI_HII_PACKAGE_FORMS, &kVendorGuid, Listen,
                                            EFI_HII_DATABASE_NOTIFY_NEW_PACK, &Handle),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Database->RegisterPackageNotify(Database, EFI_HII_PACKAGE_FORMS, nullptr, nullptr,
                                            EFI_HII_DATABASE_NOTIFY_NEW_PACK, &Handle),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Database->UnregisterPackageNotify(Database, reinterpret_cast<EFI_HANDLE>(&Handle)), EFI_NOT_FOUND);

  ASSERT_EQ(Database->RegisterPackageNotify(Database, EFI_HII_PACKAGE_FORMS, nullptr, ListenOnce,
                                            EFI_HII_DATABASE_NOTIFY_NEW_PACK, &gSelfRemoving),
            EFI_SUCCESS);
  EFI_HII_HANDLE Hii = nullptr;
  // Two forms packages would mean two calls for a listener that stayed, so a count of one shows
  // that the registration ended between them.
  ASSERT_EQ(Add(List(kListGuid, {Forms(1), Forms(2)}), nullptr, &Hii), EFI_SUCCESS);
  EXPECT_EQ(gHeard.size(), 1u) << "gone after its first call";
}

} // namespace
