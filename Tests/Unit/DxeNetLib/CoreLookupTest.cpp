// The network library against the real firmware core: the link identity of service handles (a controller with
// an SNP and a MAC node, a child below it, one behind a VLAN node, one without a device path), the NIC and
// service-child helpers, and the DPC wrapper over the core's DPC protocol started from an image entry.
#include "CoreFixture.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiImageEntry.h>
#include <Uefi/Pe.h>
#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/ManagedNetwork.h>
#include <Uefi/Protocol/SimpleNetwork.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

#pragma pack(push, 1)
// Sets up four handles on the real core: a NIC with an SNP, a child and a VLAN handle whose device
// paths begin with the same PCI and MAC nodes, and one with only a fake MNP service binding. The
// lookup tests ask the library about these handles and change the shared structures in place to
// provoke other answers. The fake MNP reaches its state through gFakeMnp and counts its children,
// so that TearDown can find leaks. The DPC part runs separately inside a started image, where
// events queue procedures and explicit dispatches run them.
struct NIC_PATH {
  PCI_DEVICE_PATH Pci;
  MAC_ADDR_DEVICE_PATH Mac;
  EFI_DEVICE_PATH_PROTOCOL End;
};
// The VLAN node sits between the MAC node and the end. The packing matters in all three
// structures: a reader steps from node to node by the length in each header, so padding between
// nodes would break the walk.
struct VLAN_PATH {
  PCI_DEVICE_PATH Pci;
  MAC_ADDR_DEVICE_PATH Mac;
  VLAN_DEVICE_PATH Vlan;
  EFI_DEVICE_PATH_PROTOCOL End;
};
// Ends in a controller node below the MAC, so the NIC's path without its end node is a true prefix
// of this one.
struct CHILD_PATH {
  PCI_DEVICE_PATH Pci;
  MAC_ADDR_DEVICE_PATH Mac;
  CONTROLLER_DEVICE_PATH Controller;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// Works for a node structure that starts with Header and has its final size. The length is stored
// low byte first and covers header and data: a MAC node of 4 + 32 + 1 bytes gets 37, 0.
template <typename NODE> void SetHeader(NODE &Node, UINT8 Type, UINT8 SubType) {
  Node.Header.Type = Type;
  Node.Header.SubType = SubType;
  Node.Header.Length[0] = static_cast<UINT8>(sizeof(NODE));
  Node.Header.Length[1] = static_cast<UINT8>(sizeof(NODE) >> 8);
}

// Fills the PCI, MAC and end nodes only; a node in between is left to the caller. The MAC is taken
// as a reference to an array, so sizeof(Mac) is 6 and not the size of a pointer.
template <typename PATH> void SetNicNodes(PATH &Path, const UINT8 (&Mac)[6]) {
  SetHeader(Path.Pci, HARDWARE_DEVICE_PATH, HW_PCI_DP);
  Path.Pci.Device = 3;
  SetHeader(Path.Mac, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP);
  CopyMem(&Path.Mac.MacAddress, Mac, sizeof(Mac));
  Path.Mac.IfType = 1;
  Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};
}

// A protocol nobody else uses, to make a handle that has nothing of the network.
EFI_GUID gUnrelatedProtocolGuid = {0x6e4b8c3a, 0x51d2, 0x4f0e, {0x9a, 0x17, 0x3c, 0x88, 0x02, 0xd5, 0x6b, 0x41}};

constexpr UINT8 kMac[6] = {0x00, 0x0C, 0x29, 0xAB, 0x12, 0xCD};
// Differs from kMac so that a result shows whether the address came from the SNP or from an MNP
// child.
constexpr UINT8 kMnpMac[6] = {0x52, 0x54, 0x00, 0x0A, 0x0B, 0xFF};

// An MNP service binding whose children report a mode without being configured, as an MNP child does.
struct FAKE_MNP {
  EFI_SERVICE_BINDING_PROTOCOL Binding;
  EFI_MANAGED_NETWORK_PROTOCOL Mnp;
  // The default is the answer of a child that was never configured; the failure test replaces it.
  EFI_STATUS ModeStatus = EFI_NOT_STARTED;
  // Goes up with each created child and down with each destroyed one, and must be back at 0 when a
  // test ends.
  UINTN Children = 0;
};
// The callbacks receive only protocol pointers, so they find the running test's fake here. It is
// set in SetUp before the binding is installed and cleared after the binding is gone.
FAKE_MNP *gFakeMnp;

EFI_STATUS EFIAPI FakeMnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *Config,
                                     EFI_SIMPLE_NETWORK_MODE *Mode) {
  EXPECT_EQ(Config, nullptr);
  if (Mode != nullptr) {
    // The mode is filled in even when the returned status is an error, because the library has to
    // accept an address that comes with EFI_NOT_STARTED.
    ZeroMem(Mode, sizeof(*Mode));
    Mode->HwAddressSize = 6;
    CopyMem(&Mode->CurrentAddress, kMnpMac, sizeof(kMnpMac));
  }
  return gFakeMnp->ModeStatus;
}

// When *ChildHandle is null the install creates a new handle and stores it there. All children
// share one MNP interface, and only a successful install is counted.
EFI_STATUS EFIAPI FakeMnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiManagedNetworkProtocolGuid, &gFakeMnp->Mnp, nullptr);
  if (!EFI_ERROR(Status)) {
    gFakeMnp->Children++;
  }
  return Status;
}

EFI_STATUS EFIAPI FakeMnpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  EFI_STATUS Status =
      gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiManagedNetworkProtocolGuid, &gFakeMnp->Mnp, nullptr);
  if (!EFI_ERROR(Status)) {
    gFakeMnp->Children--;
  }
  return Status;
}

class NetCoreLookupTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(gBS, Bs) << "the library reaches the core through the image globals";

    SnpMode.HwAddressSize = 6;
    CopyMem(&SnpMode.CurrentAddress, kMac, sizeof(kMac));
    Snp.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
    Snp.Mode = &SnpMode;
    // All three paths get identical PCI and MAC nodes, which is what leads a lookup from the child
    // or the VLAN handle to the NIC.
    SetNicNodes(NicPath, kMac);
    SetNicNodes(VlanPath, kMac);
    SetHeader(VlanPath.Vlan, MESSAGING_DEVICE_PATH, MSG_VLAN_DP);
    VlanPath.Vlan.VlanId = 100;
    SetNicNodes(ChildPath, kMac);
    SetHeader(ChildPath.Controller, HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP);

    Mnp.Binding = {FakeMnpCreateChild, FakeMnpDestroyChild};
    Mnp.Mnp.GetModeData = FakeMnpGetModeData;
    gFakeMnp = &Mnp;

    // The core keeps pointers to these members and no copies, so the tests can change a mode or a
    // VLAN id later and the library sees the new value at once.
    ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Nic, &gEfiDevicePathProtocolGuid, &NicPath,
                                                    &gEfiSimpleNetworkProtocolGuid, &Snp, nullptr),
              EFI_SUCCESS);
    ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Child, &gEfiDevicePathProtocolGuid, &ChildPath, nullptr),
              EFI_SUCCESS);
    ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Vlan, &gEfiDevicePathProtocolGuid, &VlanPath, nullptr),
              EFI_SUCCESS);
    ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Bare, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                                    &Mnp.Binding, nullptr),
              EFI_SUCCESS);
  }

  void TearDown() override {
    EXPECT_EQ(Mnp.Children, 0u) << "an MNP child was left behind";
    // A failed assertion in SetUp ends it early but TearDown still runs, so only handles that were
    // really created are taken apart.
    if (Nic != nullptr) {
      // Each uninstall names the same interface pointers as the install. They are members of the
      // fixture and must leave the core before the fixture is destroyed.
      EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Nic, &gEfiDevicePathProtocolGuid, &NicPath,
                                                        &gEfiSimpleNetworkProtocolGuid, &Snp, nullptr),
                EFI_SUCCESS);
    }
    if (Child != nullptr) {
      EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Child, &gEfiDevicePathProtocolGuid, &ChildPath, nullptr),
                EFI_SUCCESS);
    }
    if (Vlan != nullptr) {
      EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Vlan, &gEfiDevicePathProtocolGuid, &VlanPath, nullptr),
                EFI_SUCCESS);
    }
    if (Bare != nullptr) {
      EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Bare, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                                        &Mnp.Binding, nullptr),
                EFI_SUCCESS);
    }
    gFakeMnp = nullptr;
    CoreFixture::TearDown();
  }

  std::u16string MacString(EFI_HANDLE Handle, EFI_STATUS Expected = EFI_SUCCESS) {
    // Starts as a pointer that is not null, so a failing call passes only if it sets the result to
    // null itself.
    CHAR16 *String = reinterpret_cast<CHAR16 *>(1);
    EXPECT_EQ(NetMacStringOf(Handle, &String), Expected);
    if (EFI_ERROR(Expected)) {
      EXPECT_EQ(String, nullptr);
      return {};
    }
    std::u16string Text = String == nullptr ? u"" : String;
    // The string belongs to the caller and is released once its text has been copied.
    FreePool(String);
    return Text;
  }

  EFI_SIMPLE_NETWORK_MODE SnpMode = {};
  EFI_SIMPLE_NETWORK_PROTOCOL Snp = {};
  NIC_PATH NicPath = {};
  VLAN_PATH VlanPath = {};
  CHILD_PATH ChildPath = {};
  FAKE_MNP Mnp = {};
  EFI_HANDLE Nic = nullptr;   // SNP and the NIC's path
  EFI_HANDLE Child = nullptr; // a service handle below the NIC
  EFI_HANDLE Vlan = nullptr;  // a service handle behind VLAN 100
  EFI_HANDLE Bare = nullptr;  // no device path, an MNP service binding only
};

TEST_F(NetCoreLookupTest, SnpHandleIsFoundAlongTheDevicePath) {
  struct {
    const char *Name;
    EFI_HANDLE Handle;
    bool Found;
  } const Cases[] = {
      {"controller", Nic, true},
      {"child", Child, true},
      {"vlan", Vlan, true},
      {"no device path", Bare, false},
  };
  for (const auto &Case : Cases) {
    EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
    // Child and VLAN handles have no SNP of their own, so the answer is the NIC's handle and not
    // the one asked about.
    EXPECT_EQ(NetSnpHandleOf(Case.Handle, &Found), Case.Found ? Nic : nullptr) << Case.Name;
    EXPECT_EQ(Found, Case.Found ? &Snp : nullptr) << Case.Name;
    // The interface is optional: with null the handle must still be found.
    EXPECT_EQ(NetSnpHandleOf(Case.Handle, nullptr), Case.Found ? Nic : nullptr) << Case.Name;
  }
}

TEST_F(NetCoreLookupTest, VlanIdComesFromTheFirstVlanNode) {
  EXPECT_EQ(NetVlanIdOf(Vlan), 100);
  // 0 means untagged, so a path without a VLAN node and a handle without a path give the same
  // answer.
  EXPECT_EQ(NetVlanIdOf(Nic), 0);
  EXPECT_EQ(NetVlanIdOf(Child), 0);
  EXPECT_EQ(NetVlanIdOf(Bare), 0) << "no device path";
}

TEST_F(NetCoreLookupTest, MacStrings) {
  EXPECT_EQ(MacString(Nic), u"000C29AB12CD");
  EXPECT_EQ(MacString(Child), u"000C29AB12CD");
  // The suffix is a backslash and the VLAN id as four hexadecimal digits: 100 is 0x64 and becomes
  // 0064.
  EXPECT_EQ(MacString(Vlan), u"000C29AB12CD\\0064");
  // Without an SNP below, a short-lived MNP child reports the mode.
  EXPECT_EQ(MacString(Bare), u"5254000A0BFF");

  VlanPath.Vlan.VlanId = 0xABC;
  EXPECT_EQ(MacString(Vlan), u"000C29AB12CD\\0ABC");
  SnpMode.HwAddressSize = 4;
  // The reported address size sets the length, two digits for each byte: 4 bytes give 8 digits.
  EXPECT_EQ(MacString(Nic), u"000C29AB");
  SnpMode.HwAddressSize = 0;
  // An address of no bytes is not an error; only the VLAN suffix is left.
  EXPECT_EQ(MacString(Vlan), u"\\0ABC");
}

TEST_F(NetCoreLookupTest, MacAddressFailures) {
  EFI_MAC_ADDRESS Address;
  UINTN Size = 0;
  ASSERT_EQ(NetMacAddressOf(Nic, &Address, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 6u);
  EXPECT_EQ(CompareMem(&Address, kMac, 6), 0);

  // Any GetModeData failure but "not started" is the caller's answer; the child goes either way.
  Mnp.ModeStatus = EFI_DEVICE_ERROR;
  // The error comes from GetModeData, after a child was made. TearDown's count shows that the
  // child was destroyed on this way out too.
  EXPECT_EQ(NetMacAddressOf(Bare, &Address, &Size), EFI_DEVICE_ERROR);
  EXPECT_EQ(MacString(Bare, EFI_DEVICE_ERROR), u"");
  Mnp.ModeStatus = EFI_SUCCESS;
  // Full success is accepted just like EFI_NOT_STARTED, with the same address.
  EXPECT_EQ(MacString(Bare), u"5254000A0BFF");

  // A handle with neither an SNP below nor an MNP service.
  EFI_HANDLE Nothing = nullptr;
  UINT32 Dummy = 0;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Nothing, &gUnrelatedProtocolGuid, &Dummy, nullptr), EFI_SUCCESS);
  EXPECT_EQ(NetMacAddressOf(Nothing, &Address, &Size), EFI_UNSUPPORTED);
  // Uninstalled inside the test, because the interface points at a local variable that is gone
  // when the test returns.
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Nothing, &gUnrelatedProtocolGuid, &Dummy, nullptr), EFI_SUCCESS);

  // A mode claiming more than an address field holds is refused rather than copied from.
  SnpMode.HwAddressSize = 33;
  // EFI_MAC_ADDRESS holds 32 bytes, so 33 is the first size that does not fit.
  EXPECT_EQ(NetMacAddressOf(Nic, &Address, &Size), EFI_DEVICE_ERROR);
  EXPECT_EQ(NetMacAddressOf(Nic, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NetMacStringOf(Nic, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(NetCoreLookupTest, NicHandleIsTheControllerOfTheDriverOpen) {
  EXPECT_EQ(NetNicHandleOf(Child, &gEfiDevicePathProtocolGuid), nullptr) << "opened by nobody";
  EXPECT_EQ(NetNicHandleOf(Child, &gEfiSimpleNetworkProtocolGuid), nullptr) << "not there";
  VOID *Interface = nullptr;
  ASSERT_EQ(Bs->OpenProtocol(Nic, &gEfiSimpleNetworkProtocolGuid, &Interface, FirmwareImage, Child,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  // The SNP is open for the child at this point, but with GET_PROTOCOL, which creates no driver
  // relationship.
  EXPECT_EQ(NetNicHandleOf(Nic, &gEfiSimpleNetworkProtocolGuid), nullptr) << "only opens by driver count";
  ASSERT_EQ(Bs->OpenProtocol(Nic, &gEfiSimpleNetworkProtocolGuid, &Interface, FirmwareImage, Vlan,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // The answer is the controller given in the BY_DRIVER open, here the VLAN handle, and the
  // earlier open for the child does not get in its way.
  EXPECT_EQ(NetNicHandleOf(Nic, &gEfiSimpleNetworkProtocolGuid), Vlan);
  // Both opens are closed before TearDown, since a leftover driver open can keep the SNP from
  // being uninstalled.
  EXPECT_EQ(Bs->CloseProtocol(Nic, &gEfiSimpleNetworkProtocolGuid, FirmwareImage, Vlan), EFI_SUCCESS);
  EXPECT_EQ(Bs->CloseProtocol(Nic, &gEfiSimpleNetworkProtocolGuid, FirmwareImage, Child), EFI_SUCCESS);
}

TEST_F(NetCoreLookupTest, ServiceChildrenThroughTheBinding) {
  EFI_HANDLE ChildHandle = nullptr;
  ASSERT_EQ(NetServiceChildCreate(Bare, FirmwareImage, &gEfiManagedNetworkServiceBindingProtocolGuid, &ChildHandle),
            EFI_SUCCESS);
  ASSERT_NE(ChildHandle, nullptr);
  // The count shows that the call went through the fake's own CreateChild and did not just find an
  // existing handle.
  EXPECT_EQ(Mnp.Children, 1u);
  EXPECT_EQ(NetServiceChildDestroy(Bare, FirmwareImage, &gEfiManagedNetworkServiceBindingProtocolGuid, ChildHandle),
            EFI_SUCCESS);
  EXPECT_EQ(Mnp.Children, 0u);
  // No such service on the controller: the open's status.
  ChildHandle = nullptr;
  EXPECT_EQ(NetServiceChildCreate(Nic, FirmwareImage, &gEfiManagedNetworkServiceBindingProtocolGuid, &ChildHandle),
            EFI_UNSUPPORTED);
  // A failed create leaves the caller's handle null, so there is nothing to destroy afterwards.
  EXPECT_EQ(ChildHandle, nullptr);
  EXPECT_EQ(NetServiceChildDestroy(Nic, FirmwareImage, &gEfiManagedNetworkServiceBindingProtocolGuid, Bare),
            EFI_UNSUPPORTED);
}

//
// Deferred procedure calls over the core's protocol, from an image whose entry names the DPC constructor.
//
struct COMPLETION {
  // One list shared by all completions, so the order between different procedures and
  // notifications can be checked and not just their number.
  std::vector<std::string> *Trace;
  std::string Name;
  UINTN Runs = 0;
  // The TPL seen while the procedure ran, to compare with the level it was queued for.
  EFI_TPL RanAt = 0;
  EFI_EVENT SignalWhenRun = nullptr; // signalled from inside the procedure, which then dispatches itself
};

// RaiseTPL is the boot services' only way to learn the current level, as it returns the old one.
// TPL_HIGH_LEVEL is the highest, so raising to it is allowed from anywhere, and the level is
// restored at once.
EFI_TPL CurrentTpl() {
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

VOID EFIAPI CompletionProcedure(VOID *Context) {
  auto *Completion = static_cast<COMPLETION *>(Context);
  Completion->Runs++;
  Completion->RanAt = CurrentTpl();
  // The name is recorded before the nested dispatch and the "dispatched" entry after it, so
  // whatever ran inside shows up between the two.
  Completion->Trace->push_back(Completion->Name);
  if (Completion->SignalWhenRun != nullptr) {
    EXPECT_EQ(gBS->SignalEvent(Completion->SignalWhenRun), EFI_SUCCESS);
    // Signalling has already queued the other completion by now, because the notify function runs
    // at TPL_NOTIFY, above this procedure's level. The inner dispatch therefore finds it.
    NetDispatchDpc();
    Completion->Trace->push_back(Completion->Name + " dispatched");
  }
}

// As the stack's notify functions: queue the completion for TPL_CALLBACK, nothing else.
VOID EFIAPI QueueFromNotify(EFI_EVENT Event, VOID *Context) {
  auto *Completion = static_cast<COMPLETION *>(Context);
  Completion->Trace->push_back("notify " + Completion->Name);
  EXPECT_EQ(NetQueueDpc(TPL_CALLBACK, CompletionProcedure, Completion), EFI_SUCCESS);
}

// Set by the image's main function, so the test can tell that the client really ran and StartImage
// did not just report success.
bool gDpcClientRan;

// Runs as the main function of a started image. It returns a status, so it uses EXPECT checks,
// which record a failure and carry on to the closing of the events.
EFI_STATUS EFIAPI DpcClientMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gDpcClientRan = true;
  std::vector<std::string> Trace;
  COMPLETION First{&Trace, "first"};
  COMPLETION Second{&Trace, "second"};
  COMPLETION Nested{&Trace, "nested"};
  EFI_EVENT Events[3] = {};
  COMPLETION *Contexts[3] = {&First, &Second, &Nested};
  for (int I = 0; I < 3; I++) {
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, QueueFromNotify, Contexts[I], &Events[I]), EFI_SUCCESS);
  }
  // Only Second triggers the third event, so "nested" can enter the trace only from inside
  // Second's procedure.
  Second.SignalWhenRun = Events[2];

  // At TPL_CALLBACK the notifications can still interrupt, while the completions stay queued until
  // the explicit dispatch.
  const EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(gBS->SignalEvent(Events[0]), EFI_SUCCESS);
  EXPECT_EQ(gBS->SignalEvent(Events[1]), EFI_SUCCESS);
  // Both notifications ran (TPL_NOTIFY is above us), neither completion did.
  EXPECT_EQ(Trace, (std::vector<std::string>{"notify first", "notify second"}));
  EXPECT_EQ(First.Runs + Second.Runs, 0u);

  // Everything queued before the dispatch has run when it returns, including what a procedure queued and
  // dispatched from inside.
  EXPECT_EQ(NetDispatchDpc(), EFI_SUCCESS);
  // First and second run in the order they were queued. Second then signals the third event, its
  // notification queues nested, and the inner dispatch runs it before second goes on, so "second
  // dispatched" comes last.
  EXPECT_EQ(Trace, (std::vector<std::string>{"notify first", "notify second", "first", "second", "notify nested",
                                             "nested", "second dispatched"}));
  EXPECT_EQ(First.Runs, 1u);
  EXPECT_EQ(Second.Runs, 1u);
  EXPECT_EQ(Nested.Runs, 1u);
  EXPECT_EQ(First.RanAt, TPL_CALLBACK);
  EXPECT_EQ(Nested.RanAt, TPL_CALLBACK);
  // Each ran once: a second dispatch finds nothing.
  EXPECT_EQ(NetDispatchDpc(), EFI_NOT_FOUND);
  EXPECT_EQ(First.Runs + Second.Runs + Nested.Runs, 3u);
  gBS->RestoreTPL(Old);

  // Queued for TPL_CALLBACK but dispatched from a higher level: it waits.
  EXPECT_EQ(NetQueueDpc(TPL_CALLBACK, CompletionProcedure, &First), EFI_SUCCESS);
  const EFI_TPL Raised = gBS->RaiseTPL(TPL_NOTIFY);
  // TPL_NOTIFY is above TPL_CALLBACK, and running the procedure now would mean lowering the level
  // under the caller. It stays queued and Runs remains 1.
  NetDispatchDpc();
  EXPECT_EQ(First.Runs, 1u);
  gBS->RestoreTPL(Raised);
  // Back at the lower level the same entry is found and run, which shows that the early dispatch
  // had not dropped it.
  EXPECT_EQ(NetDispatchDpc(), EFI_SUCCESS);
  EXPECT_EQ(First.Runs, 2u);
  EXPECT_EQ(First.RanAt, TPL_CALLBACK) << "raised to the level it was queued for";

  // The events hold pointers to completions on this stack frame, so they are closed before the
  // function returns.
  for (EFI_EVENT Event : Events) {
    EXPECT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);
  }
  return EFI_SUCCESS;
}

} // namespace

// Stands outside the unnamed namespace and ties DpcClientMain and the DPC constructor into
// _ModuleEntryPoint, which the test below calls.
UEFI_IMAGE_ENTRY(DpcClientMain, DpcLibConstructor)

namespace {

using NetCoreDpcTest = CoreFixture;

TEST_F(NetCoreDpcTest, CompletionsRunThroughTheCoresDpcProtocol) {
  // The global image handle is saved here and put back at the end, so that later code again sees
  // the firmware's handle and not the client image's.
  const EFI_HANDLE Firmware = gImageHandle;
  EFI_HANDLE Image = LoadImageOf(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, [](EFI_HANDLE Self, EFI_SYSTEM_TABLE *Table) {
    return _ModuleEntryPoint(Self, Table);
  });
  ASSERT_NE(Image, nullptr);
  // Cleared just before the start, so that a true value can only come from this run.
  gDpcClientRan = false;
  // The status is what DpcClientMain returns, which is success even if one of its checks failed;
  // those failures are recorded on their own.
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(gDpcClientRan);
  gImageHandle = Firmware;
}

} // namespace
