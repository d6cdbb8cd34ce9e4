// Image services on the real core: what StartImage, Exit and UnloadImage answer and undo, how LoadImage finds a
// file behind a device path, and what an image sees in its loaded image protocol. The images here are functions
// of this program (CoreFixture::MakeImage) running through the board's real entry and exit path; images built
// as shared objects are exercised by the integration tests.
#include "CoreFixture.h"
#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Guid/FileInfo.h>
#include <Uefi/Pe.h>
#include <Uefi/Protocol/LoadFile.h>
#include <Uefi/Protocol/LoadedImage.h>
#include <Uefi/Protocol/SimpleFileSystem.h>

#include <cstring>
#include <string>

namespace {

// The subsystem decides what StartImage does with an image that has returned: an application is
// unloaded whatever its status, a driver stays resident unless that status is an error.
constexpr UINT16 kApplication = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;
constexpr UINT16 kDriver = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;

EFI_GUID kTestProtocol = {0x7f3a9c10, 0x2b4d, 0x4e61, {0x8c, 0x0f, 0x51, 0x6a, 0x2e, 0x90, 0x11, 0x01}};
EFI_GUID kDeviceGuid = {0x7f3a9c10, 0x2b4d, 0x4e61, {0x8c, 0x0f, 0x51, 0x6a, 0x2e, 0x90, 0x11, 0x02}};
// Only the address matters: it serves as the interface pointer for kTestProtocol, and no test
// reads or writes the byte.
UINT8 gTestInterface;

// A CHAR16 string in pool, as Exit wants its data.
CHAR16 *PoolText(const std::u16string &Text, UINTN *Size) {
  *Size = (Text.size() + 1) * sizeof(CHAR16);
  // The size counts the terminator: the 24 characters of "stopped three calls down" give (24 + 1)
  // * 2 = 50 bytes. The copy lives in pool, so it outlasts the string passed in.
  return static_cast<CHAR16 *>(AllocateCopyPool(*Size, Text.c_str()));
}

// Returns the live interface rather than a snapshot, so a test or an image can set Unload or
// LoadOptions through it and have the core or the image see the change. A handle without the
// protocol gives null.
EFI_LOADED_IMAGE_PROTOCOL *LoadedImageOf(EFI_HANDLE Image) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  return EFI_ERROR(gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)))
             ? nullptr
             : Loaded;
}

// A vendor hardware node (GUID kDeviceGuid with its last byte set to Tag) and an end node.
EFI_DEVICE_PATH_PROTOCOL *DevicePathOf(UINT8 Tag) {
  // A node's length is stored as two bytes, low byte first. The 4-byte header and the 16-byte GUID
  // make 20, which fits the low byte, so the high byte is 0.
  VENDOR_DEVICE_PATH Node = {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, kDeviceGuid};
  // The tag keeps devices apart: paths made with 1 and 2 differ in this byte alone, which is
  // enough for the loader to match each to its own handle.
  Node.Guid.Data4[7] = Tag;
  // Node is on the stack, so the caller gets a pool copy with the end node added, and must free
  // it.
  return AppendDevicePathNode(nullptr, &Node.Header);
}

// Device followed by one file path node per name.
EFI_DEVICE_PATH_PROTOCOL *FilePathOf(EFI_DEVICE_PATH_PROTOCOL *Device, std::initializer_list<const char16_t *> Names) {
  // Both branches yield a fresh pool path, the second holding just an end node. That lets the loop
  // free Path on its first pass without touching the caller's Device.
  EFI_DEVICE_PATH_PROTOCOL *Path = Device != nullptr ? DuplicateDevicePath(Device) : AppendDevicePath(nullptr, nullptr);
  for (const char16_t *Name : Names) {
    EFI_DEVICE_PATH_PROTOCOL *File = FileDevicePath(nullptr, Name);
    // Appending allocates a new path and leaves both inputs alone, so the node and the shorter
    // path have to be freed on every pass. With two names, the result is the device nodes, two
    // file nodes and one end node.
    EFI_DEVICE_PATH_PROTOCOL *Longer = AppendDevicePath(Path, File);
    FreePool(File);
    FreePool(Path);
    Path = Longer;
  }
  return Path;
}

class ImageTest : public CoreFixture {
protected:
  // Starts an image and takes care of its exit data, which is freed here whether or not the test
  // asks for the text. The image's own status is handed back for the test to judge.
  EFI_STATUS Start(EFI_HANDLE Image, std::u16string *ExitText = nullptr) {
    UINTN Size = 0;
    CHAR16 *Data = nullptr;
    EFI_STATUS Status = Bs->StartImage(Image, &Size, &Data);
    if (Data != nullptr) {
      // Size covers the terminator, so 50 bytes make a 25-character string. Going through c_str()
      // cuts it at the first null and leaves the 24 characters a test compares against.
      if (ExitText != nullptr) {
        *ExitText = std::u16string(Data, Size / sizeof(CHAR16)).c_str();
      }
      EXPECT_EQ(Bs->FreePool(Data), EFI_SUCCESS) << "exit data is pool the caller frees";
    }
    return Status;
  }
};

//
// Start and exit.
//

// Exit unwinds through every frame the image has on the stack, returns its status and a copy of its data to
// StartImage's caller, and brings the TPL back to the caller's level.
EFI_STATUS ExitFromDepth(EFI_HANDLE Image, UINTN Depth, BOOLEAN *PastExit) {
  // A depth of 3 puts four frames of this function on the stack, for depths 3, 2, 1 and 0, and the
  // last one calls Exit.
  if (Depth > 0) {
    return ExitFromDepth(Image, Depth - 1, PastExit);
  }
  UINTN Size = 0;
  // The temporary string is destroyed at the end of this statement, so when Exit abandons these
  // frames none of them holds an object that still needs its destructor.
  CHAR16 *Data = PoolText(u"stopped three calls down", &Size);
  // The level is raised and deliberately not restored, so that the test can see StartImage return
  // at TPL_APPLICATION.
  gBS->RaiseTPL(TPL_CALLBACK);
  // An accepted Exit does not come back. The statements after it run only if the call was refused,
  // and PastExit then gives that away.
  gBS->Exit(Image, EFI_ABORTED, Size, Data);
  *PastExit = TRUE;
  return EFI_SUCCESS;
}

TEST_F(ImageTest, ExitFromANestedCallReturnsItsStatusAndDataToTheCaller) {
  BOOLEAN PastExit = FALSE;
  EFI_HANDLE Image = LoadImageOf(kApplication, [&](EFI_HANDLE Self, EFI_SYSTEM_TABLE *) {
    ExitFromDepth(Self, 3, &PastExit);
    // This second marker catches an Exit that ended the nested calls but came back into the
    // image's entry function.
    PastExit = TRUE;
    return EFI_SUCCESS;
  });
  std::u16string ExitText;
  EXPECT_EQ(Start(Image, &ExitText), EFI_ABORTED);
  EXPECT_FALSE(PastExit);
  EXPECT_EQ(ExitText, u"stopped three calls down");
  EXPECT_EQ(CoreCurrentTpl(), TPL_APPLICATION);
  EXPECT_FALSE(CoreIsImageHandle(Image)) << "an application is unloaded when it returns";
}

TEST_F(ImageTest, WhatStaysLoadedAfterStartImage) {
  struct CASE {
    const char *Name;
    UINT16 Subsystem;
    EFI_STATUS Returned;
    BOOLEAN Stays;
  };
  // A warning is not an error to EFI_ERROR, so the driver that warns stays just like the one that
  // succeeds. For applications both outcomes end in an unload.
  const CASE Cases[] = {
      {"driver that succeeds", kDriver, EFI_SUCCESS, TRUE},
      {"driver that warns", kDriver, EFI_WARN_STALE_DATA, TRUE},
      {"driver that fails", kDriver, EFI_DEVICE_ERROR, FALSE},
      {"application that succeeds", kApplication, EFI_SUCCESS, FALSE},
      {"application that fails", kApplication, EFI_NOT_FOUND, FALSE},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EFI_STATUS Returned = Case.Returned;
    EFI_HANDLE Image = LoadImageOf(Case.Subsystem, [=](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return Returned; });
    // Both outputs start with values that are neither zero nor null, so the checks below prove
    // that StartImage cleared them for an image that returned without exit data.
    UINTN Size = 1;
    CHAR16 *Data = reinterpret_cast<CHAR16 *>(&Size);
    EXPECT_EQ(Bs->StartImage(Image, &Size, &Data), Case.Returned);
    EXPECT_EQ(Data, nullptr);
    EXPECT_EQ(Size, 0u);
    EXPECT_EQ(CoreIsImageHandle(Image), Case.Stays);
    // Only a resident driver still has a handle to try again. Its entry point has already run, so
    // a second start is refused.
    if (Case.Stays) {
      EXPECT_EQ(Bs->StartImage(Image, &Size, nullptr), EFI_INVALID_PARAMETER) << "started twice";
    }
  }
}

// A driver that fails after installing a protocol on its own handle is unloaded, and the interface, which points
// into code that is gone, goes with it.
TEST_F(ImageTest, AFailedDriverLeavesNothingOnItsHandle) {
  EFI_HANDLE Image = LoadImageOf(kDriver, [](EFI_HANDLE Self, EFI_SYSTEM_TABLE *) {
    // Self already names a handle, so the protocol is added to the image's own handle instead of
    // creating a new one.
    EFI_STATUS Status = gBS->InstallProtocolInterface(&Self, &kTestProtocol, EFI_NATIVE_INTERFACE, &gTestInterface);
    // A failed install returns its own status, so the test cannot pass by mistaking a broken setup
    // for the intended device error.
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  });
  EXPECT_EQ(Start(Image), EFI_DEVICE_ERROR);
  VOID *Interface = nullptr;
  // LocateProtocol searches all handles, so this answer means the interface is gone from the whole
  // database and not just from the image's handle.
  EXPECT_EQ(Bs->LocateProtocol(&kTestProtocol, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(LogCount("left on the image handle"), 1u);
}

TEST_F(ImageTest, StartImageRefusesWhatIsNoImageToStart) {
  EFI_HANDLE Image = LoadImageOf(kApplication, [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; });
  UINTN Size = 0;
  CHAR16 *Data = nullptr;
  EXPECT_EQ(Bs->StartImage(nullptr, &Size, &Data), EFI_INVALID_PARAMETER);
  // The console handle is valid but carries no image, while the firmware's handle below is an
  // image that cannot be started. They are separate reasons for the same status.
  EXPECT_EQ(Bs->StartImage(St->ConsoleOutHandle, &Size, &Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->StartImage(FirmwareImage, &Size, &Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->StartImage(Image, nullptr, &Data), EFI_INVALID_PARAMETER) << "exit data without a size";
  EXPECT_TRUE(CoreIsImageHandle(Image)) << "a refused start leaves the image as it was";
  // The same image still starts after the refused call, and passing null for both outputs is
  // allowed when the caller wants no exit data.
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(ImageTest, ExitIsOnlyForTheInnermostRunningImage) {
  // Resident has returned from its entry point but is still loaded. It stands for an image that
  // has been started yet is not running when Outer tries to exit for it.
  EFI_HANDLE Resident = LoadImageOf(kDriver, [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; });
  ASSERT_EQ(Start(Resident), EFI_SUCCESS);
  EFI_HANDLE NeverStarted = LoadImageOf(kDriver, [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; });
  // Starts as success, a value the test does not expect, so the final check also fails if the
  // nested image never ran.
  EFI_STATUS InnerRefused = EFI_SUCCESS;
  EFI_STATUS InnerStart = EFI_SUCCESS;
  std::vector<EFI_STATUS> Answers;
  EFI_HANDLE Outer = LoadImageOf(kApplication, [&](EFI_HANDLE Self, EFI_SYSTEM_TABLE *) {
    // Answers are collected in call order and compared as a whole at the end: resident driver,
    // firmware, null handle, stack data, then the image that was never started.
    Answers.push_back(gBS->Exit(Resident, EFI_ABORTED, 0, nullptr));
    Answers.push_back(gBS->Exit(FirmwareImage, EFI_ABORTED, 0, nullptr));
    Answers.push_back(gBS->Exit(nullptr, EFI_ABORTED, 0, nullptr));
    CHAR16 NotPool[] = u"on the stack";
    // The handle is right here and only the data is wrong: Exit wants pool, and this array is on
    // the stack. The refusal must leave Outer running so that the remaining calls can be made.
    Answers.push_back(gBS->Exit(Self, EFI_ABORTED, sizeof(NotPool), NotPool));
    // A nested image may not exit on behalf of the one that started it, but may exit itself.
    EFI_HANDLE Inner = LoadImageOf(kApplication, [&](EFI_HANDLE InnerSelf, EFI_SYSTEM_TABLE *) {
      // Outer is still on the stack at this point, but Inner is the innermost image, so Outer's
      // handle is refused.
      InnerRefused = gBS->Exit(Self, EFI_ABORTED, 0, nullptr);
      // This one succeeds and does not return. InnerStart then receives EFI_NOT_READY, which tells
      // it apart from the EFI_SUCCESS on the next line.
      gBS->Exit(InnerSelf, EFI_NOT_READY, 0, nullptr);
      return EFI_SUCCESS;
    });
    InnerStart = gBS->StartImage(Inner, nullptr, nullptr);
    // An image that was loaded but never started is simply unloaded.
    Answers.push_back(gBS->Exit(NeverStarted, EFI_ABORTED, 0, nullptr));
    // A status used nowhere else in this test, so seeing it at StartImage shows that Outer ended
    // by returning and not through one of its Exit calls.
    return EFI_WARN_DELETE_FAILURE;
  });
  EXPECT_EQ(Start(Outer), EFI_WARN_DELETE_FAILURE);
  EXPECT_EQ(InnerRefused, EFI_INVALID_PARAMETER);
  EXPECT_EQ(InnerStart, EFI_NOT_READY);
  std::vector<EFI_STATUS> Expected = {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER,
                                      EFI_INVALID_PARAMETER, EFI_SUCCESS};
  EXPECT_EQ(Answers, Expected);
  EXPECT_FALSE(CoreIsImageHandle(NeverStarted));
  EXPECT_TRUE(CoreIsImageHandle(Resident));
}

//
// Unload.
//

struct UNLOADABLE {
  // Counts calls across an entire test, so each test that uses CountingUnload resets the structure
  // first.
  UINTN Calls;
  // What CountingUnload returns next. A test can change it between two unload attempts.
  EFI_STATUS Answer;
};
// Global because an Unload function receives nothing but the image handle and has no context
// pointer through which to reach a test's locals.
UNLOADABLE gUnloadable;

EFI_STATUS EFIAPI CountingUnload(EFI_HANDLE) {
  gUnloadable.Calls++;
  return gUnloadable.Answer;
}

TEST_F(ImageTest, UnloadRules) {
  EXPECT_EQ(Bs->UnloadImage(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->UnloadImage(St->ConsoleOutHandle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->UnloadImage(FirmwareImage), EFI_INVALID_PARAMETER);

  EFI_HANDLE NotStarted = LoadImageOf(kDriver, [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; });
  // An image that never ran has nothing to undo, so it can be unloaded without an Unload function.
  EXPECT_EQ(Bs->UnloadImage(NotStarted), EFI_SUCCESS);
  EXPECT_FALSE(CoreIsImageHandle(NotStarted));

  EFI_HANDLE NoUnload = LoadImageOf(kDriver, [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; });
  ASSERT_EQ(Start(NoUnload), EFI_SUCCESS);
  // Once started, a driver may have left pointers to itself elsewhere. Without an Unload function
  // to clean up, the core refuses and keeps it loaded.
  EXPECT_EQ(Bs->UnloadImage(NoUnload), EFI_UNSUPPORTED);
  EXPECT_TRUE(CoreIsImageHandle(NoUnload));

  // A driver that holds a protocol on a controller and has an Unload, which first refuses, then agrees.
  EFI_HANDLE Controller = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Controller, &kTestProtocol, EFI_NATIVE_INTERFACE, &gTestInterface),
            EFI_SUCCESS);
  gUnloadable = {0, EFI_ACCESS_DENIED};
  EFI_HANDLE Driver = LoadImageOf(kDriver, [&](EFI_HANDLE Self, EFI_SYSTEM_TABLE *) {
    LoadedImageOf(Self)->Unload = CountingUnload;
    VOID *Interface = nullptr;
    // Self is the agent of this open, which ties the entry on Controller to the driver and lets
    // the core find it at unload. The open's status is also the driver's, so a failed open makes
    // the start fail.
    return gBS->OpenProtocol(Controller, &kTestProtocol, &Interface, Self, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  });
  ASSERT_EQ(Start(Driver), EFI_SUCCESS);
  EXPECT_EQ(Bs->UnloadImage(Driver), EFI_ACCESS_DENIED) << "the Unload function's own answer";
  EXPECT_TRUE(CoreIsImageHandle(Driver));
  gUnloadable.Answer = EFI_SUCCESS;
  EXPECT_EQ(Bs->UnloadImage(Driver), EFI_SUCCESS);
  // One call was refused and one agreed. The refusal did not use up the driver's Unload function.
  EXPECT_EQ(gUnloadable.Calls, 2u);
  EXPECT_FALSE(CoreIsImageHandle(Driver));
  VOID *Gone = nullptr;
  EXPECT_NE(Bs->HandleProtocol(Driver, &gEfiLoadedImageProtocolGuid, &Gone), EFI_SUCCESS);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Opens = nullptr;
  UINTN Count = 0;
  // CountingUnload closes nothing itself, so an empty list here shows that the core removed the
  // driver's open during the unload.
  ASSERT_EQ(Bs->OpenProtocolInformation(Controller, &kTestProtocol, &Opens, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 0u) << "the unloaded driver's open was closed";
  if (Opens != nullptr) {
    FreePool(Opens);
  }
  EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &kTestProtocol, &gTestInterface), EFI_SUCCESS);
}

TEST_F(ImageTest, UnloadCannotTakeARunningImage) {
  EFI_STATUS WhileRunning = EFI_SUCCESS;
  // The function would agree if asked, so the EFI_UNSUPPORTED below can only be the core's own
  // decision.
  gUnloadable = {0, EFI_SUCCESS};
  EFI_HANDLE Image = LoadImageOf(kDriver, [&](EFI_HANDLE Self, EFI_SYSTEM_TABLE *) {
    LoadedImageOf(Self)->Unload = CountingUnload;
    WhileRunning = gBS->UnloadImage(Self);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(Start(Image), EFI_SUCCESS);
  EXPECT_EQ(WhileRunning, EFI_UNSUPPORTED);
  EXPECT_EQ(gUnloadable.Calls, 0u);
  // The earlier refusal was due to the image running. Now that its entry point has returned, the
  // same request goes through.
  EXPECT_EQ(Bs->UnloadImage(Image), EFI_SUCCESS);
}

TEST_F(ImageTest, ShutdownUnloadsResidentDriversThroughTheirUnload) {
  gUnloadable = {0, EFI_SUCCESS};
  EFI_HANDLE Image = LoadImageOf(kDriver, [](EFI_HANDLE Self, EFI_SYSTEM_TABLE *) {
    LoadedImageOf(Self)->Unload = CountingUnload;
    return EFI_SUCCESS;
  });
  ASSERT_EQ(Start(Image), EFI_SUCCESS);
  // A second image that is loaded but never started has to be dealt with at shutdown too. It has
  // no Unload function, so it adds nothing to the count.
  LoadImageOf(kApplication, [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; });
  Restart();
  EXPECT_EQ(gUnloadable.Calls, 1u);
}

//
// Load.
//

TEST_F(ImageTest, LoadImageStatuses) {
  std::vector<UINT8> File = MakeImage(kApplication, [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; });
  CHAR8 Junk[] = "this is not an image at all";
  EFI_DEVICE_PATH_PROTOCOL *Nowhere = DevicePathOf(0xEE);
  EFI_DEVICE_PATH_PROTOCOL *NowhereFile = FilePathOf(Nowhere, {u"missing.efi"});
  UINT8 Broken[] = {0x01, 0x01, 0x02, 0x00}; // a node shorter than its header, no end
  EFI_HANDLE Image = nullptr;
  // Each row spoils one thing about the call and keeps the rest usable, so the expected status can
  // be traced to that one argument.
  struct CASE {
    const char *Name;
    EFI_HANDLE Parent;
    EFI_DEVICE_PATH_PROTOCOL *Path;
    VOID *Buffer;
    UINTN Size;
    // Where LoadImage is to store the handle. It is null only in the row that tests a missing
    // handle pointer.
    EFI_HANDLE *Result;
    EFI_STATUS Expected;
  };
  // The last row and the "neither buffer nor path" row both have size 0 but differ in the pointer.
  // A null buffer means looking for a file, so the answer is EFI_NOT_FOUND; a non-null one is
  // taken as the image itself and is EFI_UNSUPPORTED.
  const CASE Cases[] = {
      {"no handle pointer", FirmwareImage, nullptr, File.data(), File.size(), nullptr, EFI_INVALID_PARAMETER},
      {"no parent", nullptr, nullptr, File.data(), File.size(), &Image, EFI_INVALID_PARAMETER},
      {"parent is no image", St->ConsoleOutHandle, nullptr, File.data(), File.size(), &Image, EFI_INVALID_PARAMETER},
      {"neither buffer nor path", FirmwareImage, nullptr, nullptr, 0, &Image, EFI_NOT_FOUND},
      {"malformed path", FirmwareImage, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Broken), nullptr, 0, &Image,
       EFI_INVALID_PARAMETER},
      {"no device can read the path", FirmwareImage, NowhereFile, nullptr, 0, &Image, EFI_NOT_FOUND},
      {"not an image", FirmwareImage, nullptr, Junk, sizeof(Junk), &Image, EFI_UNSUPPORTED},
      {"empty buffer", FirmwareImage, nullptr, Junk, 0, &Image, EFI_UNSUPPORTED},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Reset for each row, so a handle found afterwards was written by a call that should have
    // failed.
    Image = nullptr;
    EXPECT_EQ(Bs->LoadImage(FALSE, Case.Parent, Case.Path, Case.Buffer, Case.Size, Case.Result), Case.Expected);
    EXPECT_EQ(Image, nullptr);
  }
  FreePool(Nowhere);
  FreePool(NowhereFile);
}

// A read-only file system holding one file, and a load file producer serving the same bytes.
struct TEST_FILE : EFI_FILE_PROTOCOL {
  // Borrowed from gVolume, not owned, so the volume's bytes must not be replaced while a file is
  // open.
  const std::vector<UINT8> *Bytes;
  BOOLEAN IsRoot;
  // Offset of the next byte to read. Only Read moves it, and it never passes the end of Bytes.
  UINTN Position;
};

struct TEST_VOLUME {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
  std::vector<UINT8> Bytes;
  // The full name from the root, with its leading backslash. TestFileOpen compares it exactly,
  // including case.
  std::u16string Name;
  // Goes up in NewTestFile and down in TestFileClose, the root included, so zero after a load
  // means every handle was closed.
  UINTN OpenFiles;
};
TEST_VOLUME gVolume;

EFI_STATUS EFIAPI TestFileClose(EFI_FILE_PROTOCOL *This) {
  gVolume.OpenFiles--;
  // The cast back to TEST_FILE is required before deleting: the object was allocated as that type
  // and the protocol structure has no virtual destructor.
  delete static_cast<TEST_FILE *>(This);
  return EFI_SUCCESS;
}

// Declared ahead because NewTestFile stores this function in each file, while the function itself
// calls NewTestFile.
EFI_STATUS EFIAPI TestFileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 Mode,
                               UINT64);

EFI_FILE_PROTOCOL *NewTestFile(BOOLEAN IsRoot) {
  // Value initialization sets Position to 0 and leaves the protocol functions not assigned below
  // null. A loader that starts using another one, such as SetPosition, needs it added here.
  TEST_FILE *File = new TEST_FILE{};
  File->Revision = EFI_FILE_PROTOCOL_REVISION;
  File->Open = TestFileOpen;
  File->Close = TestFileClose;
  File->Read = [](EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) -> EFI_STATUS {
    TEST_FILE *Self = static_cast<TEST_FILE *>(This);
    // A read near the end is cut short: with 1000 bytes, position 900 and a request for 512, it
    // delivers 100. The next read delivers 0 with success, which is how end of file is reported.
    UINTN Count = MIN(*Size, Self->Bytes->size() - Self->Position);
    std::memcpy(Buffer, Self->Bytes->data() + Self->Position, Count);
    Self->Position += Count;
    *Size = Count;
    return EFI_SUCCESS;
  };
  File->GetInfo = [](EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *Size, VOID *Buffer) -> EFI_STATUS {
    TEST_FILE *Self = static_cast<TEST_FILE *>(This);
    if (!CompareGuid(Type, &gEfiFileInfoGuid)) {
      return EFI_UNSUPPORTED;
    }
    // The fixed part of the structure is followed by a file name, which is left empty here, so one
    // CHAR16 for its terminator is all that is added.
    UINTN Needed = SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16);
    if (*Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    EFI_FILE_INFO *Info = static_cast<EFI_FILE_INFO *>(Buffer);
    // Zeroing supplies the empty name's terminator and leaves the times and the physical size at
    // 0. Only the fields set below carry information.
    std::memset(Info, 0, Needed);
    Info->Size = Needed;
    Info->FileSize = Self->IsRoot ? 0 : Self->Bytes->size();
    Info->Attribute = Self->IsRoot ? EFI_FILE_DIRECTORY : EFI_FILE_READ_ONLY;
    return EFI_SUCCESS;
  };
  File->Bytes = &gVolume.Bytes;
  File->IsRoot = IsRoot;
  gVolume.OpenFiles++;
  return File;
}

EFI_STATUS EFIAPI TestFileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 Mode,
                               UINT64) {
  // Files open from the root alone and only with the plain read mode, so a loader that asked for
  // write access would fail here.
  if (!static_cast<TEST_FILE *>(This)->IsRoot || Mode != EFI_FILE_MODE_READ) {
    return EFI_ACCESS_DENIED;
  }
  // The string's comparison operator compares characters, not pointers. The loader must therefore
  // pass the joined name "\EFI\Boot\test.efi" in a single open.
  if (FileName != gVolume.Name) {
    return EFI_NOT_FOUND;
  }
  *NewHandle = NewTestFile(FALSE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **Root) {
  *Root = NewTestFile(TRUE);
  return EFI_SUCCESS;
}

struct TEST_LOAD_FILE {
  EFI_LOAD_FILE_PROTOCOL Protocol;
  std::vector<UINT8> Bytes;
  // One entry per call to TestLoadFile, including calls that only ask for the size.
  std::vector<BOOLEAN> Policies;
};
TEST_LOAD_FILE gLoadFile;

EFI_STATUS EFIAPI TestLoadFile(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN BootPolicy, UINTN *Size,
                               VOID *Buffer) {
  // Recorded before the size check, so the sizing call leaves its entry as well.
  gLoadFile.Policies.push_back(BootPolicy);
  // The usual two-step exchange: a call with no buffer, or one too small, learns the size, and the
  // next call with enough room gets the bytes.
  if (Buffer == nullptr || *Size < gLoadFile.Bytes.size()) {
    *Size = gLoadFile.Bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, gLoadFile.Bytes.data(), gLoadFile.Bytes.size());
  *Size = gLoadFile.Bytes.size();
  return EFI_SUCCESS;
}

TEST_F(ImageTest, LoadImageReadsTheFileBehindADevicePath) {
  BOOLEAN Ran = FALSE;
  gVolume.Protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, TestOpenVolume};
  gVolume.Bytes = MakeImage(kApplication, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    Ran = TRUE;
    return EFI_SUCCESS;
  });
  gVolume.Name = u"\\EFI\\Boot\\test.efi";
  gVolume.OpenFiles = 0;
  EFI_DEVICE_PATH_PROTOCOL *VolumePath = DevicePathOf(1);
  EFI_HANDLE Volume = nullptr;
  // The handle holds the pointer to VolumePath, so that path must stay allocated until the
  // protocols are uninstalled at the end of the test.
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Volume, &gEfiSimpleFileSystemProtocolGuid, &gVolume.Protocol,
                                                  &gEfiDevicePathProtocolGuid, VolumePath, nullptr),
            EFI_SUCCESS);

  // The name is spread over two file path nodes; the loader joins them.
  EFI_DEVICE_PATH_PROTOCOL *Path = FilePathOf(VolumePath, {u"\\EFI\\Boot", u"test.efi"});
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, FirmwareImage, Path, nullptr, 0, &Image), EFI_SUCCESS);
  EXPECT_EQ(gVolume.OpenFiles, 0u) << "the loader closes what it opened";
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = LoadedImageOf(Image);
  ASSERT_NE(Loaded, nullptr);
  EXPECT_EQ(Loaded->DeviceHandle, Volume);
  EXPECT_EQ(Loaded->ParentHandle, FirmwareImage);
  EXPECT_EQ(Loaded->SystemTable, St);
  EXPECT_EQ(Loaded->ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(Loaded->ImageDataType, EfiLoaderData);
  // With no device the path is just the two file nodes and an end node, which is what remains of
  // Path once the volume's own node is taken off.
  EFI_DEVICE_PATH_PROTOCOL *FilePart = FilePathOf(nullptr, {u"\\EFI\\Boot", u"test.efi"});
  EXPECT_TRUE(CompareDevicePath(Loaded->FilePath, FilePart)) << "FilePath is what follows the device";
  EFI_DEVICE_PATH_PROTOCOL *Whole = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Image, &gEfiLoadedImageDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Whole)),
            EFI_SUCCESS);
  // The loaded image device path protocol keeps the full path, device node included, unlike
  // FilePath above.
  EXPECT_TRUE(CompareDevicePath(Whole, Path));
  EXPECT_EQ(Start(Image), EFI_SUCCESS);
  EXPECT_TRUE(Ran);

  EFI_DEVICE_PATH_PROTOCOL *Missing = FilePathOf(VolumePath, {u"\\EFI\\Boot\\other.efi"});
  // The device matches but the name does not. The root was still opened on the way, so the count
  // below shows that it is closed on failure too.
  EXPECT_EQ(Bs->LoadImage(FALSE, FirmwareImage, Missing, nullptr, 0, &Image), EFI_NOT_FOUND);
  EXPECT_EQ(gVolume.OpenFiles, 0u);

  // A load file producer on another device, asked as a boot option.
  gLoadFile.Protocol = {TestLoadFile};
  gLoadFile.Bytes = gVolume.Bytes;
  gLoadFile.Policies.clear();
  EFI_DEVICE_PATH_PROTOCOL *ServerPath = DevicePathOf(2);
  EFI_HANDLE Server = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Server, &gEfiLoadFileProtocolGuid, &gLoadFile.Protocol,
                                                  &gEfiDevicePathProtocolGuid, ServerPath, nullptr),
            EFI_SUCCESS);
  // The path ends at the device and names no file, so the bytes come from the load file protocol
  // on that handle.
  ASSERT_EQ(Bs->LoadImage(TRUE, FirmwareImage, ServerPath, nullptr, 0, &Image), EFI_SUCCESS);
  EXPECT_EQ(LoadedImageOf(Image)->DeviceHandle, Server);
  // One call for the size and one for the data, both with the boot policy given to LoadImage.
  EXPECT_EQ(gLoadFile.Policies, (std::vector<BOOLEAN>{TRUE, TRUE}));
  EXPECT_EQ(Bs->UnloadImage(Image), EFI_SUCCESS);

  // With the image in memory the path only says where it came from.
  std::vector<UINT8> Copy = gVolume.Bytes;
  ASSERT_EQ(Bs->LoadImage(FALSE, FirmwareImage, Path, Copy.data(), Copy.size(), &Image), EFI_SUCCESS);
  // Although the bytes came from memory, the path is still matched against the installed devices,
  // so the image is tied to the volume.
  EXPECT_EQ(LoadedImageOf(Image)->DeviceHandle, Volume);
  EXPECT_TRUE(CompareDevicePath(LoadedImageOf(Image)->FilePath, FilePart));
  EXPECT_EQ(Bs->UnloadImage(Image), EFI_SUCCESS);

  // Uninstalling comes before freeing because the handles refer to VolumePath and ServerPath until
  // then.
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Volume, &gEfiSimpleFileSystemProtocolGuid, &gVolume.Protocol,
                                                    &gEfiDevicePathProtocolGuid, VolumePath, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Server, &gEfiLoadFileProtocolGuid, &gLoadFile.Protocol,
                                                    &gEfiDevicePathProtocolGuid, ServerPath, nullptr),
            EFI_SUCCESS);
  for (EFI_DEVICE_PATH_PROTOCOL *Each : {VolumePath, Path, FilePart, Missing, ServerPath}) {
    FreePool(Each);
  }
}

TEST_F(ImageTest, AnImageSeesItsLoadOptionsAndItsOwnRange) {
  std::u16string Seen;
  EFI_HANDLE FoundFromBase = nullptr;
  EFI_HANDLE Image = LoadImageOf(kApplication, [&](EFI_HANDLE Self, EFI_SYSTEM_TABLE *) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = LoadedImageOf(Self);
    // The length comes from LoadOptionsSize and not from a terminator: "-v kernel.img" is 13
    // characters plus a null, 28 bytes, so Seen holds 14 characters.
    Seen.assign(static_cast<const CHAR16 *>(Loaded->LoadOptions), Loaded->LoadOptionsSize / sizeof(CHAR16));
    // ImageBase + ImageSize - 1 is the image's last byte and must still belong to it. The check
    // outside takes the address one further, which must not.
    FoundFromBase = CoreImageFromAddress(static_cast<UINT8 *>(Loaded->ImageBase) + Loaded->ImageSize - 1);
    return EFI_SUCCESS;
  });
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = LoadedImageOf(Image);
  ASSERT_NE(Loaded, nullptr);
  EXPECT_EQ(Loaded->LoadOptions, nullptr);
  EXPECT_EQ(Loaded->LoadOptionsSize, 0u);
  // An address that lies in no loaded image is attributed to the firmware image rather than
  // answered with null.
  EXPECT_EQ(CoreImageFromAddress(static_cast<UINT8 *>(Loaded->ImageBase) + Loaded->ImageSize), FirmwareImage);
  CHAR16 Options[] = u"-v kernel.img";
  // Options are set between load and start, and the protocol keeps only the pointer, so the array
  // has to live until the image has returned.
  Loaded->LoadOptions = Options;
  Loaded->LoadOptionsSize = sizeof(Options);
  EXPECT_EQ(Start(Image), EFI_SUCCESS);
  // Built with ARRAY_SIZE so that the expected string also has 14 characters, null included.
  // Comparing with the bare literal would fail on the length.
  EXPECT_EQ(Seen, std::u16string(Options, ARRAY_SIZE(Options)));
  EXPECT_EQ(FoundFromBase, Image);
  EXPECT_EQ(CoreImageFromAddress(&Seen), FirmwareImage);
}

} // namespace
