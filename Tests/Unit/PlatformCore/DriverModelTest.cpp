// ConnectController and DisconnectController on the real core, with drivers that are plain driver-binding
// records in this program: a bus driver that makes children and device drivers that manage handles.
#include "CoreFixture.h"
#include "CoreInternal.h"

#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/DriverBinding.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// These GUIDs differ in their last byte alone, so a new one needs a last byte that is not taken
// yet. With a duplicate, two protocols would be one to the core and drivers would match handles
// meant for others.
EFI_GUID kBusGuid = {0x7d4b2e61, 0x0c3a, 0x4f5e, {0x8a, 0x90, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x01}};
EFI_GUID kChildGuid = {0x7d4b2e61, 0x0c3a, 0x4f5e, {0x8a, 0x90, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x02}};
EFI_GUID kProducedGuid = {0x7d4b2e61, 0x0c3a, 0x4f5e, {0x8a, 0x90, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x03}};
EFI_GUID kGuid1 = {0x7d4b2e61, 0x0c3a, 0x4f5e, {0x8a, 0x90, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x11}};
EFI_GUID kGuid2 = {0x7d4b2e61, 0x0c3a, 0x4f5e, {0x8a, 0x90, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x12}};
EFI_GUID kGuid3 = {0x7d4b2e61, 0x0c3a, 0x4f5e, {0x8a, 0x90, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x13}};
EFI_GUID kGuid4 = {0x7d4b2e61, 0x0c3a, 0x4f5e, {0x8a, 0x90, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x14}};
// Interfaces here serve as addresses; no driver reads the bytes behind them. Two separate bus
// interfaces exist so that a test can tell by pointer which one a driver was given.
UINT8 gBusIface, gBusIface2, gChildIface, gIface[4];

using LOG = std::vector<std::string>;

// The starts and stops of a log, without the Supported calls around them.
LOG StartsAndStops(const LOG &Log) {
  LOG Result;
  for (const std::string &Entry : Log) {
    // The match is by substring, so a driver name must not itself contain ".Supported", or its
    // starts and stops would vanish from the result.
    if (Entry.find(".Supported") == std::string::npos) {
      Result.push_back(Entry);
    }
  }
  return Result;
}

struct TEST_DRIVER;
// What the core sees: the binding, and the driver it belongs to right after it.
struct BINDING_RECORD {
  // Binding has to stay the first member: OwnerOf turns the protocol pointer the core passes in
  // straight into a BINDING_RECORD pointer.
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  TEST_DRIVER *Owner;
};

// A UEFI driver in the usual shape: Supported tests by opening BY_DRIVER and closing again, Start opens
// BY_DRIVER and, as a bus driver, makes children that each open the bus protocol BY_CHILD_CONTROLLER, Stop
// undoes either part.
struct TEST_DRIVER {
  BINDING_RECORD Record = {};
  std::string Name;
  EFI_GUID *Consumes = &kBusGuid;
  EFI_GUID *Requires = nullptr; // also needed on the controller
  EFI_GUID *Produces = nullptr; // put on the controller by Start
  UINTN ChildrenToMake = 0;
  EFI_STATUS StopStatus = EFI_SUCCESS;
  LOG *Log = nullptr;
  EFI_HANDLE Handle = nullptr;
  UINTN Starts = 0;
  VOID *Consumed = nullptr; // the interface Start got
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  std::vector<EFI_HANDLE> Children;
  std::vector<std::vector<EFI_HANDLE>> StopCalls;
  // Runs at the top of Stop: what a driver that owns more than one child of a bus may do there.
  std::function<void()> OnStop;
};

// The cast relies on a standard-layout struct having the same address as its first member.
TEST_DRIVER *OwnerOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<BINDING_RECORD *>(This)->Owner; }

// Logs first, so that a refusal shows up as well. A missing Requires gives EFI_UNSUPPORTED;
// otherwise the status of the BY_DRIVER open is the answer, which is an error while this driver or
// an exclusive opener holds the protocol. That is what keeps a second connect from starting a
// driver twice.
EFI_STATUS EFIAPI DriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  TEST_DRIVER *Driver = OwnerOf(This);
  Driver->Log->push_back(Driver->Name + ".Supported");
  // A TEST_PROTOCOL open asks whether the protocol is present. It returns no interface and needs
  // no close, hence the null output and no CloseProtocol.
  if (Driver->Requires != nullptr &&
      EFI_ERROR(gBS->OpenProtocol(Controller, Driver->Requires, nullptr, Driver->Handle, Controller,
                                  EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, Driver->Consumes, &Interface, Driver->Handle, Controller,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Without this close the driver would already count as managing the controller, and the
  // BY_DRIVER open in DriverStart would fail.
  gBS->CloseProtocol(Controller, Driver->Consumes, Driver->Handle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  TEST_DRIVER *Driver = OwnerOf(This);
  Driver->Log->push_back(Driver->Name + ".Start");
  Driver->Starts++;
  Driver->Remaining = Remaining;
  // This open stays in place until DriverStop is called with no children. It is what marks the
  // driver as managing the controller.
  EFI_STATUS Status = gBS->OpenProtocol(Controller, Driver->Consumes, &Driver->Consumed, Driver->Handle, Controller,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Driver->Produces != nullptr) {
    // InstallProtocolInterface takes the handle by address: a handle that is not null gets one
    // more protocol, a null one is replaced by a new handle.
    EFI_HANDLE Target = Controller;
    // DriverStop has to name the same interface pointer, the driver's Record, to take this
    // protocol off again.
    EXPECT_EQ(gBS->InstallProtocolInterface(&Target, Driver->Produces, EFI_NATIVE_INTERFACE, &Driver->Record),
              EFI_SUCCESS);
  }
  // An end node asks for the controller alone.
  UINTN Make = Remaining != nullptr && IsDevicePathEnd(Remaining) ? 0 : Driver->ChildrenToMake;
  // The condition covers the whole test before the question mark: a null path or a path with a
  // real node makes all ChildrenToMake children, two for Bus, and an end node makes none.
  for (UINTN Index = 0; Index < Make; Index++) {
    // Null on every pass, so each install creates a fresh handle.
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(gBS->InstallProtocolInterface(&Child, &kChildGuid, EFI_NATIVE_INTERFACE, &gChildIface), EFI_SUCCESS);
    VOID *Interface = nullptr;
    // The open names the child as the controller handle. These records are how the core knows
    // which children to pass to Stop, so a child without one would be left behind by a disconnect.
    EXPECT_EQ(gBS->OpenProtocol(Controller, Driver->Consumes, &Interface, Driver->Handle, Child,
                                EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
    Driver->Children.push_back(Child);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                             EFI_HANDLE *ChildHandleBuffer) {
  TEST_DRIVER *Driver = OwnerOf(This);
  Driver->Log->push_back(Driver->Name + ".Stop(" + std::to_string(NumberOfChildren) + ")");
  Driver->StopCalls.emplace_back(ChildHandleBuffer, ChildHandleBuffer + NumberOfChildren);
  if (Driver->OnStop) {
    std::function<void()> Once = std::move(Driver->OnStop);
    Driver->OnStop = nullptr;
    Once();
  }
  if (EFI_ERROR(Driver->StopStatus)) {
    return Driver->StopStatus;
  }
  if (NumberOfChildren == 0) {
    if (Driver->Produces != nullptr) {
      EXPECT_EQ(gBS->UninstallProtocolInterface(Controller, Driver->Produces, &Driver->Record), EFI_SUCCESS);
    }
    return gBS->CloseProtocol(Controller, Driver->Consumes, Driver->Handle, Controller);
  }
  for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
    EFI_HANDLE Child = ChildHandleBuffer[Index];
    EXPECT_EQ(gBS->CloseProtocol(Controller, Driver->Consumes, Driver->Handle, Child), EFI_SUCCESS);
    EXPECT_EQ(gBS->UninstallProtocolInterface(Child, &kChildGuid, &gChildIface), EFI_SUCCESS);
    Driver->Children.erase(std::remove(Driver->Children.begin(), Driver->Children.end(), Child),
                           Driver->Children.end());
  }
  return EFI_SUCCESS;
}

// All drivers of a test write to one log, so it shows their order relative to each other. Tests
// clear it before a step to see that step alone.
class DriverModelTest : public CoreFixture {
protected:
  // Installs the driver's binding on a handle of its own, which is also its image handle.
  VOID AddDriver(TEST_DRIVER *Driver, const char *Name, UINT32 Version) {
    Driver->Name = Name;
    Driver->Log = &Log;
    // The last two fields are the image handle and the driver binding handle. They stay null for
    // now because the driver's handle does not exist until the install below creates it.
    Driver->Record.Binding = {DriverSupported, DriverStart, DriverStop, Version, nullptr, nullptr};
    Driver->Record.Owner = Driver;
    // A failed assertion leaves AddDriver alone, not the calling test, which would then run on
    // with a null driver handle.
    ASSERT_EQ(gBS->InstallProtocolInterface(&Driver->Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &Driver->Record.Binding),
              EFI_SUCCESS);
    // The core has the address of this record, not a copy made here, so filling in the handles
    // after the install is enough as long as it is done before the first connect.
    Driver->Record.Binding.ImageHandle = Driver->Handle;
    Driver->Record.Binding.DriverBindingHandle = Driver->Handle;
  }
  static EFI_HANDLE Controller(EFI_GUID *Guid, VOID *Interface) {
    // Null asks for a new handle, so each call makes a separate controller with one protocol on
    // it.
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(gBS->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return Handle;
  }

  LOG Log;
};

TEST_F(DriverModelTest, ConnectTriesDriversByVersionAndStartsOverAfterEachOne) {
  // Four drivers, each on a protocol of its own on one controller. Late only fits once Low has put
  // kProducedGuid there, and Low comes last by Version.
  EFI_HANDLE Handle = Controller(&kGuid1, &gIface[0]);
  for (EFI_GUID *Guid : {&kGuid2, &kGuid3, &kGuid4}) {
    // Passing a handle that is already set puts the protocol on that same controller instead of
    // making another one.
    EFI_HANDLE Same = Handle;
    ASSERT_EQ(gBS->InstallProtocolInterface(&Same, Guid, EFI_NATIVE_INTERFACE, &gIface[2]), EFI_SUCCESS);
  }
  TEST_DRIVER Low, High, Mid, Late;
  Low.Consumes = &kGuid1;
  Low.Produces = &kProducedGuid;
  High.Consumes = &kGuid2;
  Mid.Consumes = &kGuid3;
  Late.Consumes = &kGuid4;
  Late.Requires = &kProducedGuid;
  AddDriver(&Low, "Low", 0x10);
  AddDriver(&High, "High", 0x30);
  AddDriver(&Mid, "Mid", 0x20);
  AddDriver(&Late, "Late", 0x40);

  ASSERT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // After each start the scan goes back to the highest Version not yet started. Late (0x40) is
  // asked first each time and refused three times, after which High (0x30), Mid (0x20) and Low
  // (0x10) start in turn. Low installs kProducedGuid, and Late's fourth try succeeds.
  EXPECT_EQ(Log, (LOG{"Late.Supported", "High.Supported", "High.Start", "Late.Supported", "Mid.Supported", "Mid.Start",
                      "Late.Supported", "Low.Supported", "Low.Start", "Late.Supported", "Late.Start"}));

  // Connected again, nobody starts twice, and the controller counts as connected.
  Log.clear();
  EXPECT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Each Supported fails on its own driver's open, so nothing starts, the scan never begins again,
  // and one pass in order of Version is all there is.
  EXPECT_EQ(Log, (LOG{"Late.Supported", "High.Supported", "Mid.Supported", "Low.Supported"}));
  for (TEST_DRIVER *Driver : {&Low, &High, &Mid, &Late}) {
    EXPECT_EQ(Driver->Starts, 1u) << Driver->Name;
  }

  // The caller's list comes before every Version.
  ASSERT_EQ(gBS->DisconnectController(Handle, nullptr, nullptr), EFI_SUCCESS);
  // None of the four makes children, so each gets a single Stop with a count of 0.
  for (TEST_DRIVER *Driver : {&Low, &High, &Mid, &Late}) {
    EXPECT_EQ(Driver->StopCalls.size(), 1u) << Driver->Name;
  }
  Log.clear();
  // The list ends with a null handle; it carries no count.
  EFI_HANDLE First[] = {Mid.Handle, Low.Handle, nullptr};
  ASSERT_EQ(gBS->ConnectController(Handle, First, nullptr, FALSE), EFI_SUCCESS);
  // The listed drivers come first, in list order, then the rest by Version: Late (0x40) before
  // High (0x30). Late fits at its first try this time because Low has already run.
  EXPECT_EQ(Log, (LOG{"Mid.Supported", "Mid.Start", "Low.Supported", "Low.Start", "Late.Supported", "Late.Start",
                      "High.Supported", "High.Start"}));
  ASSERT_EQ(gBS->DisconnectController(Handle, nullptr, nullptr), EFI_SUCCESS);
}

// A driver that consumes what another driver put on the same controller is stopped by the uninstall in that
// driver's Stop; the disconnect must not stop it a second time.
TEST_F(DriverModelTest, DisconnectStopsOnlyDriversThatStillHoldTheController) {
  EFI_HANDLE Handle = Controller(&kGuid1, &gIface[0]);
  TEST_DRIVER Producer, Consumer;
  Producer.Consumes = &kGuid1;
  Producer.Produces = &kProducedGuid;
  Consumer.Consumes = &kProducedGuid;
  // Producer has the higher Version and starts first; Consumer then finds kProducedGuid on the
  // same controller within the same connect.
  AddDriver(&Producer, "Producer", 0x20);
  AddDriver(&Consumer, "Consumer", 0x10);
  ASSERT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Consumer.Starts, 1u);

  Log.clear();
  EXPECT_EQ(gBS->DisconnectController(Handle, nullptr, nullptr), EFI_SUCCESS);
  // Consumer's stop is nested in Producer's: Producer logs itself, uninstalls kProducedGuid, and
  // that uninstall stops Consumer.
  EXPECT_EQ(StartsAndStops(Log), (LOG{"Producer.Stop(0)", "Consumer.Stop(0)"}));
  EXPECT_EQ(Consumer.StopCalls.size(), 1u);
  EXPECT_EQ(Producer.StopCalls.size(), 1u);
}

// Walks through the connect results in order: no driver fits, an end node, a driver starts, a
// driver is already there. The later steps build on the state the earlier ones leave.
TEST_F(DriverModelTest, ConnectReportsWhetherTheControllerHasADriver) {
  TEST_DRIVER Device;
  AddDriver(&Device, "Device", 0x10);
  // Device consumes kBusGuid by default, so a handle with kGuid1 alone does not suit it.
  EFI_HANDLE Foreign = Controller(&kGuid1, &gIface[0]); // no driver for it
  EFI_HANDLE Handle = Controller(&kBusGuid, &gBusIface);
  EFI_DEVICE_PATH_PROTOCOL EndNode;
  SetDevicePathEndNode(&EndNode);
  EFI_DEVICE_PATH_PROTOCOL *End = &EndNode;
  EFI_DEVICE_PATH_PROTOCOL *Path = ConvertTextToDevicePath(u"Ctrl(0x1)");
  ASSERT_NE(Path, nullptr);

  EXPECT_EQ(gBS->ConnectController(Foreign, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  // The same handle that just gave EFI_NOT_FOUND succeeds with an end node, which asks for the
  // controller alone and so does not need a driver to start.
  EXPECT_EQ(gBS->ConnectController(Foreign, nullptr, End, FALSE), EFI_SUCCESS);
  EXPECT_EQ(gBS->ConnectController(Handle, nullptr, Path, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Device.Remaining, Path); // handed through as it came
  // Device refuses in Supported because it already holds the controller; being managed is enough
  // for success, and Starts stays at 1.
  EXPECT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Device.Starts, 1u);
  ASSERT_EQ(gBS->DisconnectController(Handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gBS->DisconnectController(Handle, nullptr, nullptr), EFI_SUCCESS); // nobody manages it now
  EXPECT_EQ(Device.StopCalls.size(), 1u);
  // ConvertTextToDevicePath allocated the path. Device.Remaining still points to it, so it must
  // not be used after this.
  FreePool(Path);
}

// Sets up a small tree: Bus manages Handle and makes two children with kChildGuid, and Device
// manages such children. A plain connect stops at Bus, a recursive one also starts Device once on
// each child.
class BusTest : public DriverModelTest {
protected:
  void SetUp() override {
    // The base setup goes first, since AddDriver and Controller below already call boot services.
    DriverModelTest::SetUp();
    Bus.ChildrenToMake = 2;
    Device.Consumes = &kChildGuid;
    AddDriver(&Bus, "Bus", 0x20);
    AddDriver(&Device, "Device", 0x10);
    Handle = Controller(&kBusGuid, &gBusIface);
  }
  TEST_DRIVER Bus;
  TEST_DRIVER Device;
  EFI_HANDLE Handle = nullptr;
};

TEST_F(BusTest, RecursiveConnectReachesTheChildren) {
  // Not recursive: Bus makes its two children, but nobody looks for drivers for them.
  ASSERT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Bus.Children.size(), 2u);
  EXPECT_EQ(Device.Starts, 0u);
  // The bus is connected already; its children still get their drivers.
  Log.clear();
  EXPECT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Bus.Starts, 1u);
  // One start for each child. Bus refuses in Supported, yet the recursion still goes down to the
  // children it made earlier.
  EXPECT_EQ(Device.Starts, 2u);
  EXPECT_EQ(Bus.Children.size(), 2u);
  ASSERT_EQ(gBS->DisconnectController(Handle, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(BusTest, DisconnectStopsExactlyTheRecordedChildrenAfterTheirOwnDrivers) {
  // Someone else's child open on the bus is not the bus driver's child.
  EFI_HANDLE Outsider = Controller(&kGuid1, &gIface[0]);
  EFI_HANDLE Stranger = Controller(&kGuid2, &gIface[1]);
  VOID *Interface = nullptr;
  // Outsider is the agent and Stranger the child. The record sits on the same protocol as those of
  // Bus, so the agent handle is all that tells them apart.
  ASSERT_EQ(gBS->OpenProtocol(Handle, &kBusGuid, &Interface, Outsider, Stranger, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_EQ(Bus.Children.size(), 2u);
  // Copied now, because DriverStop empties Bus.Children during the disconnect.
  std::vector<EFI_HANDLE> Children = Bus.Children;

  Log.clear();
  ASSERT_EQ(gBS->DisconnectController(Handle, nullptr, nullptr), EFI_SUCCESS);
  // Bottom up: Device leaves both children, Bus removes the two children in one call, and then Bus
  // gives up the controller.
  EXPECT_EQ(Log, (LOG{"Device.Stop(0)", "Device.Stop(0)", "Bus.Stop(2)", "Bus.Stop(0)"}));
  ASSERT_EQ(Bus.StopCalls.size(), 2u);
  std::vector<EFI_HANDLE> Passed = Bus.StopCalls[0];
  // Both lists are sorted because the order in which the core passes the children is not part of
  // what is tested.
  std::sort(Passed.begin(), Passed.end());
  std::sort(Children.begin(), Children.end());
  EXPECT_EQ(Passed, Children);
  for (EFI_HANDLE Child : Children) {
    EXPECT_FALSE(CoreIsValidHandle(Child));
  }
  // That this close succeeds shows the disconnect left the outsider's open in place.
  EXPECT_EQ(gBS->CloseProtocol(Handle, &kBusGuid, Outsider, Stranger), EFI_SUCCESS);
}

TEST_F(BusTest, AChildThatASiblingsStopTookAwayIsNoFailure) {
  ASSERT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Children = Bus.Children;
  ASSERT_EQ(Children.size(), 2u);
  // Stopping the device on the first child destroys the second, as the bus would for a driver that held both.
  Device.OnStop = [&] {
    EFI_HANDLE Second = Children[1];
    EXPECT_EQ(gBS->CloseProtocol(Handle, &kBusGuid, Bus.Handle, Second), EFI_SUCCESS);
    EXPECT_EQ(gBS->UninstallProtocolInterface(Second, &kChildGuid, &gChildIface), EFI_SUCCESS);
    std::erase(Bus.Children, Second);
  };
  EXPECT_EQ(gBS->DisconnectController(Handle, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_GE(Bus.StopCalls.size(), 1u);
  EXPECT_EQ(Bus.StopCalls[0], std::vector<EFI_HANDLE>{Children[0]});
  EXPECT_FALSE(CoreIsValidHandle(Children[0]));
  EXPECT_FALSE(CoreIsValidHandle(Children[1]));
  EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &kBusGuid, &gBusIface), EFI_SUCCESS); // nobody holds it
}

TEST_F(BusTest, DisconnectOfOneChildKeepsTheBusUntilTheLastOne) {
  ASSERT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Children = Bus.Children;
  ASSERT_EQ(Children.size(), 2u);
  // A driver that does not manage the controller has nothing to give up.
  Log.clear();
  // Device manages the children, not Handle itself, so naming it here selects nothing, and that
  // still counts as success.
  EXPECT_EQ(gBS->DisconnectController(Handle, Device.Handle, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Log.empty());

  EXPECT_EQ(gBS->DisconnectController(Handle, nullptr, Children[0]), EFI_SUCCESS);
  // Device's stop is on the child. Bus gets just that child and no Stop(0), because its other
  // child is still there.
  EXPECT_EQ(Log, (LOG{"Device.Stop(0)", "Bus.Stop(1)"}));
  EXPECT_EQ(Bus.StopCalls.back(), std::vector<EFI_HANDLE>{Children[0]});
  EXPECT_FALSE(CoreIsValidHandle(Children[0]));
  EXPECT_TRUE(CoreIsValidHandle(Children[1]));

  Log.clear();
  EXPECT_EQ(gBS->DisconnectController(Handle, Bus.Handle, Children[1]), EFI_SUCCESS);
  // With the last child gone Bus has none left, so Stop(0) follows and the controller is free.
  EXPECT_EQ(Log, (LOG{"Device.Stop(0)", "Bus.Stop(1)", "Bus.Stop(0)"}));
  EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &kBusGuid, &gBusIface), EFI_SUCCESS); // nobody holds it
}

TEST_F(BusTest, UninstallDisconnectsTheDriversFirst) {
  ASSERT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  Log.clear();
  // The uninstall disconnects by itself, in the same order as DisconnectController: children's
  // drivers, children, then the bus.
  EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &kBusGuid, &gBusIface), EFI_SUCCESS);
  EXPECT_EQ(Log, (LOG{"Device.Stop(0)", "Device.Stop(0)", "Bus.Stop(2)", "Bus.Stop(0)"}));
  // kBusGuid was the one protocol on Handle, so the handle ends with it.
  EXPECT_FALSE(CoreIsValidHandle(Handle));
}

TEST_F(BusTest, UninstallRefusedByADriverConnectsEverythingAgain) {
  ASSERT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Set after the connect, so that it takes effect when the uninstall tries to stop Bus.
  Bus.StopStatus = EFI_DEVICE_ERROR;
  Log.clear();
  // The caller gets EFI_ACCESS_DENIED and not the driver's EFI_DEVICE_ERROR, unlike the disconnect
  // further down.
  EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &kBusGuid, &gBusIface), EFI_ACCESS_DENIED);
  // The children's drivers had let go before the bus refused; the reconnect gives them back their children.
  EXPECT_EQ(StartsAndStops(Log),
            (LOG{"Device.Stop(0)", "Device.Stop(0)", "Bus.Stop(2)", "Device.Start", "Device.Start"}));
  // Two starts from the first connect and two from the reconnect. Bus does not start again because
  // it never let go of the controller.
  EXPECT_EQ(Device.Starts, 4u);
  VOID *Interface = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Handle, &kBusGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &gBusIface);

  // Disconnect gives the driver's own answer.
  EXPECT_EQ(gBS->DisconnectController(Handle, nullptr, nullptr), EFI_DEVICE_ERROR);
  Bus.StopStatus = EFI_SUCCESS;
  // Bus still held the controller and both children up to here, as a refused stop undoes nothing;
  // this time they are given up.
  EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &kBusGuid, &gBusIface), EFI_SUCCESS);
  EXPECT_TRUE(Bus.Children.empty());
}

TEST_F(BusTest, ReinstallStopsAndStartsTheDriverOnTheNewInterface) {
  // Not recursive, so Device is not on the children yet. That is why no Device.Stop appears below.
  ASSERT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Bus.Consumed, &gBusIface);
  Log.clear();
  ASSERT_EQ(gBS->ReinstallProtocolInterface(Handle, &kBusGuid, &gBusIface, &gBusIface2), EFI_SUCCESS);
  // The reconnect after the exchange is recursive: Bus makes two new children and Device starts on
  // both, although it had not been started before.
  EXPECT_EQ(StartsAndStops(Log), (LOG{"Bus.Stop(2)", "Bus.Stop(0)", "Bus.Start", "Device.Start", "Device.Start"}));
  EXPECT_EQ(Bus.Consumed, &gBusIface2);
  ASSERT_EQ(gBS->DisconnectController(Handle, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(BusTest, ExclusiveOpenTakesTheControllerFromItsDriver) {
  ASSERT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE Application = Controller(&kGuid1, &gIface[0]);
  VOID *Interface = nullptr;
  Log.clear();
  // The application opens with no controller handle. The core stops the driver that holds the
  // protocol BY_DRIVER before it grants the exclusive open.
  ASSERT_EQ(gBS->OpenProtocol(Handle, &kBusGuid, &Interface, Application, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  EXPECT_EQ(Interface, &gBusIface);
  EXPECT_EQ(Log, (LOG{"Bus.Stop(2)", "Bus.Stop(0)"}));
  // While the application has it, the driver cannot come back.
  EXPECT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // The close repeats the agent and the null controller of the open, since those identify it.
  ASSERT_EQ(gBS->CloseProtocol(Handle, &kBusGuid, Application, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gBS->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The first connect and this last one. The refused connect in between got no further than
  // Supported.
  EXPECT_EQ(Bus.Starts, 2u);
  ASSERT_EQ(gBS->DisconnectController(Handle, nullptr, nullptr), EFI_SUCCESS);
}

} // namespace
