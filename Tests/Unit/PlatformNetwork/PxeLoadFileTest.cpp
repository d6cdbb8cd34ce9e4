// The network boot pair on a controller: the load file protocol serving the controller's boot file and the PXE
// base code whose Start/Stop state it shares.
#include "NetworkFixture.h"

#include <Library/DevicePathLib.h>
#include <NetworkPxe.h>
#include <Uefi/Protocol/LoadFile.h>
#include <Uefi/Protocol/PxeBaseCode.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace {

class PxeLoadFileTest : public NetworkFixture {
protected:
  void SetUp() override {
    NetworkFixture::SetUp();
    char Name[] = "/tmp/pxe-boot-XXXXXX";
    int Fd = mkstemp(Name);
    ASSERT_GE(Fd, 0);
    close(Fd);
    BootPath = Name;
    for (UINTN Index = 0; Index < 5000; Index++) {
      Boot.push_back(UINT8(Index * 13 + (Index >> 8)));
    }
    WriteBoot(Boot);
    Nic = AddNic(",mac=02:00:00:00:00:01,pxe=" + BootPath);
    ASSERT_NE(Nic, nullptr);
    ASSERT_EQ(Bs->HandleProtocol(Nic, &gEfiLoadFileProtocolGuid, reinterpret_cast<VOID **>(&LoadFile)), EFI_SUCCESS);
    ASSERT_EQ(Bs->HandleProtocol(Nic, &gEfiPxeBaseCodeProtocolGuid, reinterpret_cast<VOID **>(&PxeBc)), EFI_SUCCESS);
    End.Type = END_DEVICE_PATH_TYPE;
    End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    SetDevicePathNodeLength(&End, sizeof(End));
  }
  void TearDown() override {
    std::remove(BootPath.c_str());
    NetworkFixture::TearDown();
  }
  void WriteBoot(const std::vector<UINT8> &Bytes) {
    std::ofstream(BootPath, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
  }

  std::string BootPath;
  std::vector<UINT8> Boot;
  EFI_HANDLE Nic = nullptr;
  EFI_LOAD_FILE_PROTOCOL *LoadFile = nullptr;
  EFI_PXE_BASE_CODE_PROTOCOL *PxeBc = nullptr;
  EFI_DEVICE_PATH_PROTOCOL End = {};
};

TEST_F(PxeLoadFileTest, SizingCallThenLoadServesTheBootFile) {
  UINTN Size = 0;
  EXPECT_FALSE(PxeBc->Mode->Started);
  ASSERT_EQ(LoadFile->LoadFile(LoadFile, &End, TRUE, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Boot.size());
  // The sizing call started the base code for the load that follows, and the load goes on with it.
  EXPECT_TRUE(PxeBc->Mode->Started);

  std::vector<UINT8> Small(Boot.size() - 1, 0xEE);
  UINTN SmallSize = Small.size();
  EXPECT_EQ(LoadFile->LoadFile(LoadFile, &End, TRUE, &SmallSize, Small.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(SmallSize, Boot.size());
  EXPECT_EQ(Small, std::vector<UINT8>(Boot.size() - 1, 0xEE));

  std::vector<UINT8> Buffer(Boot.size() + 100, 0);
  Size = Buffer.size();
  ASSERT_EQ(LoadFile->LoadFile(LoadFile, &End, TRUE, &Size, Buffer.data()), EFI_SUCCESS);
  ASSERT_EQ(Size, Boot.size());
  Buffer.resize(Size);
  EXPECT_EQ(Buffer, Boot);

  // The file is read at every load: a new boot file is served without restarting anything.
  std::vector<UINT8> Other(10, 0x5A);
  WriteBoot(Other);
  Size = Buffer.size();
  ASSERT_EQ(LoadFile->LoadFile(LoadFile, &End, TRUE, &Size, Buffer.data()), EFI_SUCCESS);
  ASSERT_EQ(Size, Other.size());
  EXPECT_TRUE(std::equal(Other.begin(), Other.end(), Buffer.begin()));
}

TEST_F(PxeLoadFileTest, BaseCodeStartedElsewhereAnswersAlreadyStartedUntilStopped) {
  ASSERT_EQ(PxeBc->Start(PxeBc, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(PxeBc->Mode->Started);
  EXPECT_EQ(PxeBc->Start(PxeBc, FALSE), EFI_ALREADY_STARTED);
  UINTN Size = 0;
  EXPECT_EQ(LoadFile->LoadFile(LoadFile, &End, TRUE, &Size, nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(Size, 0u);

  // What a boot manager does on that answer: stop the base code and try again.
  ASSERT_EQ(PxeBc->Stop(PxeBc), EFI_SUCCESS);
  EXPECT_FALSE(PxeBc->Mode->Started);
  EXPECT_EQ(PxeBc->Stop(PxeBc), EFI_NOT_STARTED);
  ASSERT_EQ(LoadFile->LoadFile(LoadFile, &End, TRUE, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Boot.size());

  // Stopped between the sizing call and the load, then started by someone else: the load is refused again.
  ASSERT_EQ(PxeBc->Stop(PxeBc), EFI_SUCCESS);
  ASSERT_EQ(PxeBc->Start(PxeBc, FALSE), EFI_SUCCESS);
  std::vector<UINT8> Buffer(Size);
  EXPECT_EQ(LoadFile->LoadFile(LoadFile, &End, TRUE, &Size, Buffer.data()), EFI_ALREADY_STARTED);
  EXPECT_EQ(PxeBc->Stop(PxeBc), EFI_SUCCESS);
}

TEST_F(PxeLoadFileTest, BaseCodeMembersBeforeAndAfterStart) {
  EXPECT_EQ(PxeBc->Revision, EFI_PXE_BASE_CODE_PROTOCOL_REVISION);
  EXPECT_EQ(PxeBc->Start(PxeBc, TRUE), EFI_UNSUPPORTED); // no IPv6 in this base code
  EXPECT_FALSE(PxeBc->Mode->Started);
  EXPECT_EQ(PxeBc->Dhcp(PxeBc, FALSE), EFI_NOT_STARTED);
  EXPECT_EQ(PxeBc->SetIpFilter(PxeBc, nullptr), EFI_NOT_STARTED);
  ASSERT_EQ(PxeBc->Start(PxeBc, FALSE), EFI_SUCCESS);
  EXPECT_FALSE(PxeBc->Mode->UsingIpv6);
  EXPECT_TRUE(PxeBc->Mode->AutoArp);
  EXPECT_EQ(PxeBc->Mode->TTL, DEFAULT_TTL);
  EXPECT_EQ(PxeBc->Dhcp(PxeBc, FALSE), EFI_UNSUPPORTED);
  UINT64 Size = 0;
  EFI_IP_ADDRESS Server = {};
  EXPECT_EQ(PxeBc->Mtftp(PxeBc, EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, nullptr, FALSE, &Size, nullptr, &Server,
                         nullptr, nullptr, FALSE),
            EFI_UNSUPPORTED);
  EXPECT_EQ(PxeBc->Stop(PxeBc), EFI_SUCCESS);
}

TEST_F(PxeLoadFileTest, BadRequestsAreRefusedAndLeaveTheBaseCodeStopped) {
  // A file path that names something below the controller: this device only serves its boot file.
  EFI_DEVICE_PATH_PROTOCOL *FilePath = FileDevicePath(nullptr, u"\\boot.efi");
  ASSERT_NE(FilePath, nullptr);
  std::vector<UINT8> Buffer(Boot.size());
  struct CASE {
    const char *Name;
    EFI_DEVICE_PATH_PROTOCOL *Path;
    BOOLEAN BootPolicy;
    bool NullSize;
    EFI_STATUS Expected;
  } Cases[] = {
      {"no file path", nullptr, TRUE, false, EFI_INVALID_PARAMETER},
      {"no buffer size", &End, TRUE, true, EFI_INVALID_PARAMETER},
      {"not a boot", &End, FALSE, false, EFI_UNSUPPORTED},
      {"file below the controller", FilePath, TRUE, false, EFI_NOT_FOUND},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    UINTN Size = Buffer.size();
    EXPECT_EQ(LoadFile->LoadFile(LoadFile, Case.Path, Case.BootPolicy, Case.NullSize ? nullptr : &Size,
                                 Buffer.data()),
              Case.Expected);
    EXPECT_EQ(Size, Buffer.size());
    EXPECT_FALSE(PxeBc->Mode->Started);
  }
  Bs->FreePool(FilePath);

  // The boot file vanished: nothing to serve, and the base code the call started is stopped again.
  std::remove(BootPath.c_str());
  UINTN Size = 0;
  EXPECT_EQ(LoadFile->LoadFile(LoadFile, &End, TRUE, &Size, nullptr), EFI_NOT_FOUND);
  EXPECT_FALSE(PxeBc->Mode->Started);
}

TEST_F(PxeLoadFileTest, ControllersWithoutBootFileOrWithAMissingOneHaveNoLoadFile) {
  EFI_HANDLE Plain = AddNic(",mac=02:00:00:00:00:02");
  ASSERT_NE(Plain, nullptr);
  VOID *Interface = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Plain, &gEfiLoadFileProtocolGuid, &Interface), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->HandleProtocol(Plain, &gEfiPxeBaseCodeProtocolGuid, &Interface), EFI_UNSUPPORTED);

  EFI_HANDLE Missing = nullptr;
  std::string Error;
  EXPECT_EQ(HostedNicAdd("virtual:" + SegmentName + ",pxe=/nonexistent/boot.efi", &Missing, &Error), EFI_NOT_FOUND);
  EXPECT_NE(Error.find("pxe="), std::string::npos);

  // The controller goes away with its network boot protocols.
  EXPECT_EQ(HostedNicRemove(Nic), EFI_SUCCESS);
  EXPECT_EQ(NetworkPxeUninstall(Nic), EFI_NOT_FOUND);
}

TEST(PxeNicSpecTest, PxeFileTakesTheRestOfTheText) {
  struct CASE {
    const char *Text;
    bool Valid;
    const char *File;
    UINT16 Vlan;
  } Cases[] = {
      {"virtual,pxe=/srv/boot.efi", true, "/srv/boot.efi", 0},
      {"virtual,vlan=7,pxe=/srv/a,b.efi", true, "/srv/a,b.efi", 7},
      {"virtual,pxe=/srv/x,vlan=7", true, "/srv/x,vlan=7", 0},
      {"virtual,pxe=", false, "", 0},
      {"virtual", true, "", 0},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Text);
    HOSTED_NIC_SPEC Spec;
    std::string Error;
    ASSERT_EQ(HostedNicParse(Case.Text, &Spec, &Error), Case.Valid);
    if (Case.Valid) {
      EXPECT_EQ(Spec.PxeFile, Case.File);
      EXPECT_EQ(Spec.Vlan, Case.Vlan);
    }
  }
}

} // namespace
