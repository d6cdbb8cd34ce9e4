// Images built with fw_add_efi_image, loaded from their files by the hosted core: a driver-binding driver that
// binds a controller and makes a child, an application that runs and exits from deep inside, and a driver that
// leaks. Everything goes through the boot services, as it would for an image on the target.
#include "CoreFixture.h"
#include "CoreInternal.h"
#include "TestProtocol.h"

#include <Library/MemoryAllocationLib.h>
#include <Uefi/Protocol/DriverBinding.h>
#include <Uefi/Protocol/LoadedImage.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

// Loads image files into the core, takes them through start, binding, exit and unload, and checks
// after each stage what the core still holds for them: handles, protocol opens, pool buffers,
// events and log messages about leaks. The fixture's helpers copy the arrays the boot services
// allocate into vectors and free them at once, so a test can compare them without owning pool
// memory. This function serves the loader test, which alters file contents in memory before
// loading them. It opens the file at its end to learn the size; a failed open reports -1, which is
// clamped to 0 and gives an empty vector.
std::vector<char> ReadFile(const char *Path) {
  std::ifstream Stream(Path, std::ios::binary | std::ios::ate);
  EXPECT_TRUE(Stream.good()) << Path;
  std::vector<char> Bytes(static_cast<size_t>(std::max<std::streamoff>(Stream.tellg(), 0)));
  Stream.seekg(0);
  Stream.read(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  return Bytes;
}

class ImageIntegrationTest : public CoreFixture {
protected:
  // A failed load is recorded but does not stop the test, so a caller that cannot go on without
  // the image checks the handle.
  EFI_HANDLE Load(const char *Path) {
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(HostedLoadImageFile(Path, &Image), EFI_SUCCESS) << Path;
    return Image;
  }

  // Finding no handle is reported as an error by the service and becomes an empty vector here. On
  // success the buffer belongs to the caller, who has to free it.
  std::vector<EFI_HANDLE> HandlesWith(EFI_GUID *Guid) {
    UINTN Count = 0;
    EFI_HANDLE *Buffer = nullptr;
    std::vector<EFI_HANDLE> Result;
    if (!EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, Guid, nullptr, &Count, &Buffer))) {
      Result.assign(Buffer, Buffer + Count);
      FreePool(Buffer);
    }
    return Result;
  }

  // The order of the entries is kept, and the binding test relies on it. An error, such as the
  // protocol being absent from the handle, gives an empty vector.
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens(EFI_HANDLE Handle, EFI_GUID *Guid) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Result;
    if (!EFI_ERROR(Bs->OpenProtocolInformation(Handle, Guid, &Entries, &Count))) {
      Result.assign(Entries, Entries + Count);
      FreePool(Entries);
    }
    return Result;
  }
};

// Goes through the whole life of a driver: load, start, connect, disconnect, unload. Each step is
// checked for what it adds, and each later one for having removed it again.
TEST_F(ImageIntegrationTest, DriverBindsAControllerMakesAChildAndGoesAwayCleanly) {
  // The interface is this local variable, so it must be uninstalled before the test returns. The 7
  // is found again in the child, which shows that the driver read it through the protocol.
  TEST_CONTROLLER_PROTOCOL Device = {7};
  EFI_HANDLE Controller = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Controller, &gTestControllerProtocolGuid, EFI_NATIVE_INTERFACE, &Device),
            EFI_SUCCESS);

  EFI_HANDLE Driver = Load(TEST_DRIVER_IMAGE);
  ASSERT_NE(Driver, nullptr);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Driver, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)), EFI_SUCCESS);
  EXPECT_EQ(Loaded->ImageCodeType, EfiBootServicesCode);
  EXPECT_NE(Loaded->ImageSize, 0u);
  ASSERT_EQ(Bs->StartImage(Driver, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_NE(Loaded->Unload, nullptr);
  // The handler the driver registered during its start must point into the driver's own image.
  EXPECT_EQ(CoreImageFromAddress(reinterpret_cast<VOID *>(Loaded->Unload)), Driver);
  EXPECT_EQ(HandlesWith(&gEfiDriverBindingProtocolGuid), std::vector<EFI_HANDLE>{Driver});

  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Children = HandlesWith(&gTestChildProtocolGuid);
  ASSERT_EQ(Children.size(), 1u);
  TEST_CHILD_PROTOCOL *Child = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Children[0], &gTestChildProtocolGuid, reinterpret_cast<VOID **>(&Child)), EFI_SUCCESS);
  EXPECT_EQ(Child->ControllerId, 7u);
  EXPECT_EQ(Child->Controller, Controller);
  // Two opens are expected on the controller: the driver's own, and one on behalf of the child,
  // which ties the child to its parent.
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Held = Opens(Controller, &gTestControllerProtocolGuid);
  ASSERT_EQ(Held.size(), 2u);
  EXPECT_EQ(Held[0].AgentHandle, Driver);
  EXPECT_EQ(Held[0].ControllerHandle, Controller);
  EXPECT_EQ(Held[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(Held[1].AgentHandle, Driver);
  EXPECT_EQ(Held[1].ControllerHandle, Children[0]);
  EXPECT_EQ(Held[1].Attributes, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  EXPECT_EQ(CoreImagePoolCount(Driver), 1u) << "the child's record";

  // Disconnecting must destroy the child, close both opens and free the child's record, while the
  // driver itself stays loaded.
  ASSERT_EQ(Bs->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(HandlesWith(&gTestChildProtocolGuid).empty());
  EXPECT_TRUE(Opens(Controller, &gTestControllerProtocolGuid).empty());
  EXPECT_EQ(CoreImagePoolCount(Driver), 0u);

  // From here on Loaded no longer refers to a living image and is not used again.
  ASSERT_EQ(Bs->UnloadImage(Driver), EFI_SUCCESS);
  EXPECT_FALSE(CoreIsImageHandle(Driver));
  EXPECT_TRUE(HandlesWith(&gEfiDriverBindingProtocolGuid).empty());
  EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &gTestControllerProtocolGuid, &Device), EFI_SUCCESS);
  EXPECT_EQ(LogCount("leaked"), 0u);
}

TEST_F(ImageIntegrationTest, UnloadOfAManagingDriverDisconnectsItFirst) {
  TEST_CONTROLLER_PROTOCOL Device = {9};
  EFI_HANDLE Controller = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Controller, &gTestControllerProtocolGuid, EFI_NATIVE_INTERFACE, &Device),
            EFI_SUCCESS);
  EFI_HANDLE Driver = Load(TEST_DRIVER_IMAGE);
  ASSERT_EQ(Bs->StartImage(Driver, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(HandlesWith(&gTestChildProtocolGuid).size(), 1u);
  // There is no DisconnectController before this call: unloading itself has to release the
  // controller. Otherwise the child and the opens would refer to code that is gone.
  ASSERT_EQ(Bs->UnloadImage(Driver), EFI_SUCCESS);
  EXPECT_TRUE(HandlesWith(&gTestChildProtocolGuid).empty());
  EXPECT_TRUE(Opens(Controller, &gTestControllerProtocolGuid).empty());
  // Succeeds once the driver has let go of the interface, and has to happen before Device goes out
  // of scope.
  EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &gTestControllerProtocolGuid, &Device), EFI_SUCCESS);
}

TEST_F(ImageIntegrationTest, ApplicationPrintsItsOptionsAndExitsWithData) {
  EFI_STATUS StartStatus = EFI_SUCCESS;
  std::u16string ExitData;
  // Two results are kept apart: the return value says whether the image could be loaded and run,
  // StartStatus what the image itself ended with.
  ASSERT_EQ(HostedRunImageFile(TEST_APP_IMAGE, u"abort, said the test", &StartStatus, &ExitData), EFI_SUCCESS);
  EXPECT_EQ(StartStatus, EFI_ABORTED);
  EXPECT_EQ(ExitData, u"TestApp: aborted on request");
  EXPECT_EQ(ConsoleText(), "TestApp: options \"abort, said the test\"\r\n");

  // The console is emptied because the text is compared as a whole. The second run must also
  // replace the exit data of the first with an empty string.
  ClearConsole();
  ASSERT_EQ(HostedRunImageFile(TEST_APP_IMAGE, u"", &StartStatus, &ExitData), EFI_SUCCESS);
  EXPECT_EQ(StartStatus, EFI_SUCCESS);
  EXPECT_TRUE(ExitData.empty());
  EXPECT_EQ(ConsoleText(), "TestApp: options \"\"\r\n");
  EXPECT_EQ(LogCount("leaked"), 0u);
}

// Buffers a service made for the image count as the image's: LocateHandleBuffer's result is one of the two.
TEST_F(ImageIntegrationTest, LeakedBuffersAreReportedOnceAtUnloadAndTheEventClosed) {
  EFI_HANDLE Leaky = Load(LEAKY_DRIVER_IMAGE);
  ASSERT_EQ(Bs->StartImage(Leaky, nullptr, nullptr), EFI_SUCCESS);
  TEST_LEAKY_PROTOCOL *Leftovers = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&gTestLeakyProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Leftovers)), EFI_SUCCESS);
  // The event is copied while the image is loaded, since the interface it comes from is the
  // image's and is not touched after the unload.
  EFI_EVENT Event = Leftovers->Event;
  EXPECT_TRUE(CoreIsValidEvent(Event));
  EXPECT_EQ(CoreImagePoolCount(Leaky), 2u);

  ASSERT_EQ(Bs->UnloadImage(Leaky), EFI_SUCCESS);
  // Both counts are 1, so the two buffers are reported in one message and not in one each.
  EXPECT_EQ(LogCount("leaked"), 1u);
  EXPECT_EQ(LogCount("leaked 2 pool buffers"), 1u);
  EXPECT_FALSE(CoreIsValidEvent(Event)) << "the image's events go with it";
  ClearLog();
}

// Every load is a copy of its own, with its own globals, even of the same file, whatever was loaded before.
TEST_F(ImageIntegrationTest, EachLoadIsACopyOfItsOwn) {
  // The same application is loaded on both sides of a driver, so a loader that reused an earlier
  // copy would give the first and last image the same base.
  EFI_HANDLE Images[] = {Load(TEST_APP_IMAGE), Load(TEST_DRIVER_IMAGE), Load(TEST_APP_IMAGE)};
  std::vector<VOID *> Bases;
  for (EFI_HANDLE Image : Images) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    ASSERT_EQ(Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)), EFI_SUCCESS);
    // Compares against the images before this one; its own base is added only afterwards.
    EXPECT_EQ(std::count(Bases.begin(), Bases.end(), Loaded->ImageBase), 0);
    Bases.push_back(Loaded->ImageBase);
  }
  ASSERT_EQ(Bs->StartImage(Images[1], nullptr, nullptr), EFI_SUCCESS);
  // The application ends by returning, and the core unloads an application when it ends, so this
  // handle is missing from the unloads below.
  EXPECT_EQ(Bs->StartImage(Images[2], nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ConsoleText(), "TestApp: options \"\"\r\n");
  // This copy was never started, and unloading it has to work all the same.
  EXPECT_EQ(Bs->UnloadImage(Images[0]), EFI_SUCCESS);
  EXPECT_EQ(Bs->UnloadImage(Images[1]), EFI_SUCCESS);
}

TEST_F(ImageIntegrationTest, TheLoaderRefusesWhatIsNoImageOfOurs) {
  std::vector<char> Foreign = ReadFile(NOT_AN_IMAGE);
  std::vector<char> Truncated = ReadFile(TEST_APP_IMAGE);
  // Half of more than 4096 bytes still contains the whole ELF header, so the cut image is refused
  // for its missing contents and not for an unreadable header.
  ASSERT_GT(Truncated.size(), 4096u);
  Truncated.resize(Truncated.size() / 2);
  std::vector<char> WrongMachine = ReadFile(TEST_APP_IMAGE);
  // Only the low byte of the two-byte field changes. The rest stays a valid image, which leaves
  // the machine as the one reason to refuse it.
  WrongMachine[18] = 0x28; // e_machine: EM_ARM
  struct CASE {
    const char *Name;
    std::vector<char> *Bytes;
    EFI_STATUS Expected;
  };
  // The statuses tell two kinds of refusal apart: EFI_UNSUPPORTED for an intact file that is not
  // meant for this core, EFI_LOAD_ERROR for a damaged one.
  const CASE Cases[] = {
      {"shared object without the image note", &Foreign, EFI_UNSUPPORTED},
      {"image for another machine", &WrongMachine, EFI_UNSUPPORTED},
      {"image cut in half", &Truncated, EFI_LOAD_ERROR},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EFI_HANDLE Image = nullptr;
    // Loads from the bytes in memory, with no device path, so that the altered copies need no
    // files of their own.
    EXPECT_EQ(Bs->LoadImage(FALSE, FirmwareImage, nullptr, Case.Bytes->data(), Case.Bytes->size(), &Image),
              Case.Expected);
  }
  ClearLog();
}

} // namespace
