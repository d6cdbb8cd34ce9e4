// The handle database on the real core: the open rules drivers rely on, removal and replacement of interfaces
// in use, notification, the searches and the argument checks of every protocol handler service.
#include "CoreFixture.h"
#include "CoreInternal.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/DriverBinding.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// The four GUIDs differ only in their last byte. The tests install kGuidA, kGuidB and kGuidC,
// while kGuidNever is put on no handle, so a search for it has to come back with EFI_NOT_FOUND.
EFI_GUID kGuidA = {0x3c1e4f0a, 0x5d2b, 0x4e7a, {0x9b, 0x11, 0x20, 0x6d, 0x4a, 0x8e, 0x51, 0x01}};
EFI_GUID kGuidB = {0x3c1e4f0a, 0x5d2b, 0x4e7a, {0x9b, 0x11, 0x20, 0x6d, 0x4a, 0x8e, 0x51, 0x02}};
EFI_GUID kGuidC = {0x3c1e4f0a, 0x5d2b, 0x4e7a, {0x9b, 0x11, 0x20, 0x6d, 0x4a, 0x8e, 0x51, 0x03}};
EFI_GUID kGuidNever = {0x3c1e4f0a, 0x5d2b, 0x4e7a, {0x9b, 0x11, 0x20, 0x6d, 0x4a, 0x8e, 0x51, 0x04}};
// The tests use these bytes for their addresses: a check compares the pointer it gets back with
// one of them. gIfaceA2 stands for a second interface of protocol A, so that an old interface can
// be told from its replacement.
UINT8 gIfaceA, gIfaceA2, gIfaceB, gIfaceC;
// An address that is no handle and no event.
UINT64 gNotAHandle[4];

// The last constant sets two bits and is still one legal open mode. Combining bits is not legal in
// general: the argument test expects kGet | kTest to be refused.
constexpr UINT32 kByHandle = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, kGet = EFI_OPEN_PROTOCOL_GET_PROTOCOL,
                 kTest = EFI_OPEN_PROTOCOL_TEST_PROTOCOL, kChild = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER,
                 kDriver = EFI_OPEN_PROTOCOL_BY_DRIVER, kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE,
                 kDriverExclusive = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;

// A driver that holds kGuidA on a handle BY_DRIVER (the test makes the open) and lets go in Stop, unless it is
// told to refuse. ConnectController never starts it.
struct HOLDER {
  EFI_DRIVER_BINDING_PROTOCOL Binding; // first: This is the record
  // The agent handle of the holder's opens. HolderStop passes it back to CloseProtocol, so an open
  // made under another agent would not be found there.
  EFI_HANDLE Handle;
  // Counts the calls to HolderStop, refused ones included.
  UINTN Stops;
  // An error here makes HolderStop return it and keep the open. EFI_SUCCESS makes it close the
  // open.
  EFI_STATUS StopStatus;
};
// A reinstall connects the drivers of the handle again, as UEFI asks. Refusing here keeps the
// holder from taking a fresh open then, which would upset the open counts the tests check.
EFI_STATUS EFIAPI HolderSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
// Refuses as well, so the BY_DRIVER opens in these tests are exactly those a test makes by hand
// with the holder's handle as agent.
EFI_STATUS EFIAPI HolderStart(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
// The core calls this when it wants the holder off a controller. It counts the call, then either
// refuses with StopStatus or closes the open on kGuidA. The child list is ignored because the
// holder creates no children.
EFI_STATUS EFIAPI HolderStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  HOLDER *Holder = reinterpret_cast<HOLDER *>(This);
  // Counted before the refusal check, so the table rows with a refusing driver still expect one
  // stop.
  Holder->Stops++;
  // Returning here leaves the open in the database. That surviving open is what turns the caller's
  // request into EFI_ACCESS_DENIED.
  if (EFI_ERROR(Holder->StopStatus)) {
    return Holder->StopStatus;
  }
  // A close must name the same agent and controller as the open. The tests open BY_DRIVER with the
  // handle itself as controller, which is why Controller is passed twice.
  return gBS->CloseProtocol(Controller, &kGuidA, Holder->Handle, Controller);
}

// The helpers check with EXPECT, which records a failure and carries on. A test that cannot go on
// without a result has to add its own ASSERT.
class HandleTest : public CoreFixture {
protected:
  // Handle is a by-value copy whose address goes to the service: null asks for a new handle,
  // another value adds the protocol to that handle. Returning it lets calls be nested, as in
  // Install(&kGuidA, &gIfaceA, Install(&kGuidB, &gIfaceB)), which puts both protocols on one new
  // handle.
  static EFI_HANDLE Install(EFI_GUID *Guid, VOID *Interface, EFI_HANDLE Handle = nullptr) {
    EXPECT_EQ(gBS->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return Handle;
  }
  // Resets the record, publishes its binding on a new handle and makes that handle the agent. The
  // database keeps the address of Binding, so the record has to stay where it is while drivers are
  // being looked up.
  static VOID InstallHolder(HOLDER *Holder) {
    *Holder = {};
    // Both handles in the binding start as null because the handle does not exist until the
    // install on the next line has returned.
    Holder->Binding = {HolderSupported, HolderStart, HolderStop, 0x10, nullptr, nullptr};
    Holder->Handle = Install(&gEfiDriverBindingProtocolGuid, &Holder->Binding);
    // Filled in through the record after the install. This works because the installed interface
    // is the address of this same structure. One handle serves as both image and driver binding
    // handle.
    Holder->Binding.ImageHandle = Holder->Handle;
    Holder->Binding.DriverBindingHandle = Holder->Handle;
  }
  // Returns the number of entries in the open list, not the sum of their OpenCount fields. Two
  // equal HandleProtocol calls therefore add one to the result, not two.
  static UINTN OpenCount(EFI_HANDLE Handle, EFI_GUID *Guid) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    EXPECT_EQ(gBS->OpenProtocolInformation(Handle, Guid, &Entries, &Count), EFI_SUCCESS);
    // The service allocates the list and hands it to the caller, who must free it.
    FreePool(Entries);
    return Count;
  }
  // Returns the handles in the order the core reports them. An error of any kind gives an empty
  // vector, so an empty result stands for "none found" but does not show which status was
  // returned.
  static std::vector<EFI_HANDLE> HandlesWith(EFI_GUID *Guid) {
    UINTN Count = 0;
    EFI_HANDLE *Buffer = nullptr;
    std::vector<EFI_HANDLE> Result;
    if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Guid, nullptr, &Count, &Buffer))) {
      // Copied into the vector so that the pool buffer can be freed here and callers have nothing
      // to release.
      Result.assign(Buffer, Buffer + Count);
      FreePool(Buffer);
    }
    return Result;
  }

};

// Walks one handle through its life: created by the first install, kept while one protocol is
// left, invalid after the last is removed. The statuses tell a handle that lacks a protocol from a
// handle that is gone.
TEST_F(HandleTest, HandleLivesFromFirstInstallToLastUninstall) {
  EFI_HANDLE Handle = Install(&kGuidA, &gIfaceA);
  ASSERT_NE(Handle, nullptr);
  EXPECT_TRUE(CoreIsValidHandle(Handle));
  // Passing an existing handle adds to it and gives back the same value instead of creating
  // another.
  EXPECT_EQ(Install(&kGuidB, &gIfaceB, Handle), Handle);
  // A copy goes to the call because the parameter is in and out. Whatever the refused call does to
  // it, Handle keeps its value for the rest of the test.
  EFI_HANDLE Same = Handle;
  // A handle holds a GUID at most once. A different interface pointer, gIfaceA2 instead of
  // gIfaceA, does not make the second install acceptable.
  EXPECT_EQ(gBS->InstallProtocolInterface(&Same, &kGuidA, EFI_NATIVE_INTERFACE, &gIfaceA2), EFI_INVALID_PARAMETER);

  EFI_GUID **Guids = nullptr;
  UINTN GuidCount = 0;
  ASSERT_EQ(gBS->ProtocolsPerHandle(Handle, &Guids, &GuidCount), EFI_SUCCESS);
  ASSERT_EQ(GuidCount, 2u);
  // The list follows the order of installation, kGuidA and then kGuidB.
  EXPECT_TRUE(CompareGuid(Guids[0], &kGuidA));
  EXPECT_TRUE(CompareGuid(Guids[1], &kGuidB));
  FreePool(Guids);

  // An interface may be NULL (a tag protocol).
  EFI_HANDLE Tagged = Install(&kGuidC, nullptr);
  // Starts as a non-null value, so the null seen afterwards must have been written by
  // HandleProtocol.
  VOID *Interface = &gIfaceC;
  EXPECT_EQ(gBS->HandleProtocol(Tagged, &kGuidC, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, nullptr);

  // Removal needs both the GUID and the interface to match. kGuidA is on the handle, but with
  // gIfaceA, so gIfaceA2 is not found and nothing is removed.
  EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &kGuidA, &gIfaceA2), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &kGuidA, &gIfaceA), EFI_SUCCESS);
  // kGuidB is still installed and keeps the handle alive.
  EXPECT_TRUE(CoreIsValidHandle(Handle));
  // The handle is valid but lacks the protocol, hence EFI_UNSUPPORTED. After the last uninstall
  // the same kind of call gives EFI_INVALID_PARAMETER, because the handle itself has gone.
  EXPECT_EQ(gBS->HandleProtocol(Handle, &kGuidA, &Interface), EFI_UNSUPPORTED);
  EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &kGuidB, &gIfaceB), EFI_SUCCESS);
  EXPECT_FALSE(CoreIsValidHandle(Handle));
  EXPECT_EQ(gBS->HandleProtocol(Handle, &kGuidB, &Interface), EFI_INVALID_PARAMETER);
  // Only a null handle asks for a new one. The old value of a destroyed handle is refused, not
  // brought back to life.
  EFI_HANDLE Gone = Handle;
  EXPECT_EQ(gBS->InstallProtocolInterface(&Gone, &kGuidB, EFI_NATIVE_INTERFACE, &gIfaceB), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->UninstallProtocolInterface(Tagged, &kGuidC, nullptr), EFI_SUCCESS);
}

// First open, then a second one of the same interface: what the second gets, whether the first holder was asked
// to stop, and the interface returned.
TEST_F(HandleTest, OpenProtocolExclusivityTable) {
  // Driver1 and Driver2 are used as indexes into Holders, so they must stay 0 and 1. Plain is a
  // handle without a driver binding, which leaves the core nobody to ask to stop.
  enum AGENT { Driver1, Driver2, Plain };
  struct CASE {
    UINT32 First;
    AGENT FirstAgent;
    UINT32 Second;
    AGENT SecondAgent;
    EFI_STATUS Expected;
    UINTN Stops;       // Stop calls the first driver got
    BOOLEAN StopFails; // the first driver refuses to stop
  };
  // In case 2 Driver1 holds BY_DRIVER and Driver2 asks for BY_DRIVER with EXCLUSIVE: the core
  // stops Driver1 once, the open goes and Driver2 gets in. In case 4 Driver1 refuses, so one stop
  // still ends in a denial. In case 5 the holder has no binding, so the denial comes with no stop.
  // An exclusive holder is not asked to leave at all, and case 15 denies even the same agent a
  // second exclusive open.
  const CASE Cases[] = {
      {kDriver, Driver1, kDriver, Driver1, EFI_ALREADY_STARTED, 0, FALSE},
      {kDriver, Driver1, kDriver, Driver2, EFI_ACCESS_DENIED, 0, FALSE},
      {kDriver, Driver1, kDriverExclusive, Driver2, EFI_SUCCESS, 1, FALSE},
      {kDriver, Driver1, kExclusive, Driver2, EFI_SUCCESS, 1, FALSE},
      {kDriver, Driver1, kExclusive, Driver2, EFI_ACCESS_DENIED, 1, TRUE},
      {kDriver, Plain, kExclusive, Driver2, EFI_ACCESS_DENIED, 0, FALSE},
      {kDriver, Driver1, kGet, Driver2, EFI_SUCCESS, 0, FALSE},
      {kDriver, Driver1, kChild, Driver2, EFI_SUCCESS, 0, FALSE},
      {kDriverExclusive, Driver1, kDriverExclusive, Driver1, EFI_ALREADY_STARTED, 0, FALSE},
      {kDriverExclusive, Driver1, kDriverExclusive, Driver2, EFI_ACCESS_DENIED, 0, FALSE},
      {kDriverExclusive, Driver1, kDriver, Driver1, EFI_ACCESS_DENIED, 0, FALSE},
      {kDriverExclusive, Driver1, kDriver, Driver2, EFI_ACCESS_DENIED, 0, FALSE},
      {kDriverExclusive, Driver1, kExclusive, Driver2, EFI_ACCESS_DENIED, 0, FALSE},
      {kExclusive, Driver1, kDriver, Driver2, EFI_ACCESS_DENIED, 0, FALSE},
      {kExclusive, Driver1, kDriverExclusive, Driver2, EFI_ACCESS_DENIED, 0, FALSE},
      {kExclusive, Driver1, kExclusive, Driver1, EFI_ACCESS_DENIED, 0, FALSE},
      {kExclusive, Driver1, kGet, Driver2, EFI_SUCCESS, 0, FALSE},
      {kGet, Driver1, kExclusive, Driver2, EFI_SUCCESS, 0, FALSE},
      {kByHandle, Driver1, kDriverExclusive, Driver2, EFI_SUCCESS, 0, FALSE},
      {kChild, Driver1, kDriverExclusive, Driver2, EFI_SUCCESS, 0, FALSE},
  };
  // Installed once and reused by all cases; the loop resets the fields that a case changes.
  HOLDER Holders[2];
  InstallHolder(&Holders[0]);
  InstallHolder(&Holders[1]);
  // A valid handle that carries only kGuidC, which is enough to be an agent but gives it no Stop
  // function.
  EFI_HANDLE PlainAgent = Install(&kGuidC, &gIfaceC);
  // The controller for BY_CHILD_CONTROLLER opens. Such an open is refused when the controller is
  // the handle being opened, so a separate handle is needed.
  EFI_HANDLE Child = Install(&kGuidB, &gIfaceB);
  auto AgentOf = [&](AGENT Agent) { return Agent == Plain ? PlainAgent : Holders[Agent].Handle; };

  for (UINTN Index = 0; Index < ARRAY_SIZE(Cases); Index++) {
    const CASE &Case = Cases[Index];
    SCOPED_TRACE(testing::Message() << "case " << Index);
    // Reset for the case at hand. Only the first holder needs it, because no row makes Driver2 the
    // first opener.
    Holders[0].Stops = 0;
    Holders[0].StopStatus = Case.StopFails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    // A new handle for each case, so no open left by an earlier case can decide the outcome.
    EFI_HANDLE Handle = Install(&kGuidA, &gIfaceA);
    auto ControllerFor = [&](UINT32 Attributes) { return Attributes == kChild ? Child : Handle; };

    VOID *Interface = nullptr;
    // An ASSERT, because the second open would test nothing if the first had not been recorded.
    ASSERT_EQ(gBS->OpenProtocol(Handle, &kGuidA, &Interface, AgentOf(Case.FirstAgent), ControllerFor(Case.First),
                                Case.First),
              EFI_SUCCESS);
    // A wrong but non-null value, so a denied open passes the check below only if the service
    // itself clears the pointer.
    Interface = &gIfaceC;
    EXPECT_EQ(gBS->OpenProtocol(Handle, &kGuidA, &Interface, AgentOf(Case.SecondAgent), ControllerFor(Case.Second),
                                Case.Second),
              Case.Expected);
    // EFI_ALREADY_STARTED still hands out the interface, although it is an error status: case 0
    // expects &gIfaceA. A denied open must give null.
    BOOLEAN Returned = Case.Expected == EFI_SUCCESS || Case.Expected == EFI_ALREADY_STARTED;
    EXPECT_EQ(Interface, Returned ? static_cast<VOID *>(&gIfaceA) : nullptr);
    EXPECT_EQ(Holders[0].Stops, Case.Stops);

    // Tries all six pairs of agent and controller instead of working out which opens the case
    // left. Pairs without an open fail, so the status is ignored. A driver, exclusive or child
    // open left behind could make the uninstall below fail.
    for (EFI_HANDLE Agent : {Holders[0].Handle, Holders[1].Handle, PlainAgent}) {
      for (EFI_HANDLE Controller : {Handle, Child}) {
        gBS->CloseProtocol(Handle, &kGuidA, Agent, Controller);
      }
    }
    EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &kGuidA, &gIfaceA), EFI_SUCCESS);
  }
}

// Which opens an uninstall (or reinstall) clears by itself, which it asks drivers to give up, and which make
// it fail with the interface left as it was.
TEST_F(HandleTest, UninstallAndReinstallOfAnInterfaceInUse) {
  // Driver can be asked to stop through its binding; Plain cannot, so a blocking open it holds
  // stays.
  enum AGENT { Driver, Plain };
  struct CASE {
    UINT32 Attributes;
    AGENT Agent;
    BOOLEAN StopFails;
    EFI_STATUS Expected;
    UINTN Stops;
  };
  // The GET and BY_HANDLE opens are cleared without asking anyone, and TEST records none.
  // BY_DRIVER opens go through Stop: one stop and success when the driver agrees, one stop and a
  // denial when it refuses, no stop and a denial when the agent has no binding. Exclusive and
  // child opens of a plain agent block the removal.
  const CASE Cases[] = {
      {kGet, Plain, FALSE, EFI_SUCCESS, 0},
      {kByHandle, Plain, FALSE, EFI_SUCCESS, 0},
      {kTest, Plain, FALSE, EFI_SUCCESS, 0},
      {kDriver, Driver, FALSE, EFI_SUCCESS, 1},
      {kDriverExclusive, Driver, FALSE, EFI_SUCCESS, 1},
      {kDriver, Driver, TRUE, EFI_ACCESS_DENIED, 1},
      {kDriver, Plain, FALSE, EFI_ACCESS_DENIED, 0},
      {kExclusive, Plain, FALSE, EFI_ACCESS_DENIED, 0},
      {kChild, Plain, FALSE, EFI_ACCESS_DENIED, 0},
  };
  HOLDER Holder;
  InstallHolder(&Holder);
  EFI_HANDLE PlainAgent = Install(&kGuidC, &gIfaceC);
  EFI_HANDLE Child = Install(&kGuidB, &gIfaceB);

  // Both services run through the same table, since each must first free the old interface of its
  // opens and so reaches the same verdict.
  for (BOOLEAN Reinstall : {FALSE, TRUE}) {
    for (UINTN Index = 0; Index < ARRAY_SIZE(Cases); Index++) {
      const CASE &Case = Cases[Index];
      SCOPED_TRACE(testing::Message() << (Reinstall ? "reinstall" : "uninstall") << " case " << Index);
      Holder.Stops = 0;
      // An error set here makes HolderStop keep its open, which is the case that must leave the
      // interface untouched.
      Holder.StopStatus = Case.StopFails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
      EFI_HANDLE Handle = Install(&kGuidA, &gIfaceA);
      // Without it a successful uninstall would destroy the handle, and the lookup below would
      // report a bad handle instead of a missing protocol.
      Install(&kGuidC, &gIfaceC, Handle); // keeps the handle when kGuidA goes
      EFI_HANDLE Agent = Case.Agent == Driver ? Holder.Handle : PlainAgent;
      EFI_HANDLE Controller = Case.Attributes == kChild ? Child : Handle;
      VOID *Interface = nullptr;
      ASSERT_EQ(gBS->OpenProtocol(Handle, &kGuidA, &Interface, Agent, Controller, Case.Attributes), EFI_SUCCESS);

      // The reinstall swaps gIfaceA for gIfaceA2, so the pointer found afterwards shows which of
      // the two is in place.
      EFI_STATUS Status = Reinstall ? gBS->ReinstallProtocolInterface(Handle, &kGuidA, &gIfaceA, &gIfaceA2)
                                    : gBS->UninstallProtocolInterface(Handle, &kGuidA, &gIfaceA);
      EXPECT_EQ(Status, Case.Expected);
      EXPECT_EQ(Holder.Stops, Case.Stops);
      // Looks at the result from outside. On success this GET is itself recorded as an open, and
      // the counts below include it.
      EFI_STATUS Found = gBS->OpenProtocol(Handle, &kGuidA, &Interface, nullptr, nullptr, kGet);
      if (EFI_ERROR(Case.Expected)) {
        // Nothing changed: the interface and the open that holds it are still there.
        EXPECT_EQ(Found, EFI_SUCCESS);
        EXPECT_EQ(Interface, &gIfaceA);
        // Two entries: the open that blocked the change and the GET just made.
        EXPECT_EQ(OpenCount(Handle, &kGuidA), 2u);
      } else if (Reinstall) {
        EXPECT_EQ(Found, EFI_SUCCESS);
        EXPECT_EQ(Interface, &gIfaceA2);
        EXPECT_EQ(OpenCount(Handle, &kGuidA), 1u); // only the GET just made
      } else {
        // The handle lives on through kGuidC, so the answer is EFI_UNSUPPORTED.
        EXPECT_EQ(Found, EFI_UNSUPPORTED);
      }
      // Removes the open that a refusing or plain agent still holds, with the controller used to
      // make it. The GET from the lookup has no agent and is not closed here; it belongs to the
      // kinds an uninstall clears by itself.
      for (EFI_HANDLE Anyone : {Holder.Handle, PlainAgent}) {
        gBS->CloseProtocol(Handle, &kGuidA, Anyone, Controller);
      }
      // An error means that kGuidA has already gone. Otherwise Interface holds what is installed
      // now, gIfaceA after a refusal or gIfaceA2 after a reinstall, which is the pointer the
      // uninstall has to name.
      if (!EFI_ERROR(Found)) {
        EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &kGuidA, Interface), EFI_SUCCESS);
      }
      // Takes off the last protocol and so ends the handle of this case.
      EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &kGuidC, &gIfaceC), EFI_SUCCESS);
    }
  }
}

// Follows the open list: equal opens share one entry with a count, a close must match agent and
// controller, and all opens of an agent can be dropped in one call.
TEST_F(HandleTest, OpensAreRecordedCountedAndClosed) {
  EFI_HANDLE Handle = Install(&kGuidA, &gIfaceA);
  EFI_HANDLE Agent = Install(&kGuidC, &gIfaceC);
  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Handle, &kGuidA, &Interface), EFI_SUCCESS);
  // Repeats the call above on purpose. It raises the count of the first entry to 2 instead of
  // adding another.
  ASSERT_EQ(gBS->HandleProtocol(Handle, &kGuidA, &Interface), EFI_SUCCESS);
  ASSERT_EQ(gBS->OpenProtocol(Handle, &kGuidA, &Interface, Agent, Handle, kGet), EFI_SUCCESS);
  // A test open records nothing, and needs no interface pointer.
  ASSERT_EQ(gBS->OpenProtocol(Handle, &kGuidA, nullptr, Agent, Handle, kTest), EFI_SUCCESS);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(gBS->OpenProtocolInformation(Handle, &kGuidA, &Entries, &Count), EFI_SUCCESS);
  // Four calls leave two entries: the two HandleProtocol calls share one, the GET has its own and
  // the TEST has none.
  ASSERT_EQ(Count, 2u);
  // HandleProtocol takes no agent, so the core records the open under its own firmware image
  // handle, with no controller and the BY_HANDLE attribute.
  EXPECT_EQ(Entries[0].AgentHandle, CoreFirmwareImageHandle());
  EXPECT_EQ(Entries[0].ControllerHandle, nullptr);
  EXPECT_EQ(Entries[0].Attributes, kByHandle);
  EXPECT_EQ(Entries[0].OpenCount, 2u);
  EXPECT_EQ(Entries[1].AgentHandle, Agent);
  EXPECT_EQ(Entries[1].ControllerHandle, Handle);
  EXPECT_EQ(Entries[1].Attributes, kGet);
  EXPECT_EQ(Entries[1].OpenCount, 1u);
  FreePool(Entries);

  // The agent matches, but the open was made with Handle as controller, so a null controller finds
  // nothing.
  EXPECT_EQ(gBS->CloseProtocol(Handle, &kGuidA, Agent, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->CloseProtocol(Handle, &kGuidA, Agent, Handle), EFI_SUCCESS);
  EXPECT_EQ(gBS->CloseProtocol(Handle, &kGuidA, Agent, Handle), EFI_NOT_FOUND);
  // What remains is the entry made by HandleProtocol under the firmware's own agent handle.
  EXPECT_EQ(OpenCount(Handle, &kGuidA), 1u);

  // Gives the agent an open on each of two handles, the second being the agent's own handle, so
  // the next call has to search beyond a single handle.
  ASSERT_EQ(gBS->OpenProtocol(Handle, &kGuidA, &Interface, Agent, Handle, kGet), EFI_SUCCESS);
  ASSERT_EQ(gBS->OpenProtocol(Agent, &kGuidC, &Interface, Agent, nullptr, kGet), EFI_SUCCESS);
  // Returns how many opens it removed, here one on each handle. The firmware's entry on Handle has
  // another agent and stays.
  EXPECT_EQ(CoreCloseOpensByAgent(Agent), 2u);
  EXPECT_EQ(OpenCount(Handle, &kGuidA), 1u);
  EXPECT_EQ(OpenCount(Agent, &kGuidC), 0u);
}

// Context must point to a UINTN that outlives the event, because each run adds one to it.
VOID EFIAPI CountRuns(EFI_EVENT, VOID *Context) { ++*static_cast<UINTN *>(Context); }

// A registration works as a queue of handles that gained the protocol after it was made. The test
// reads this queue through LocateHandle and LocateProtocol and counts the runs of the notify
// function separately, since reading the queue and being signalled are independent.
TEST_F(HandleTest, RegisterNotifyReportsEachNewHandleOnce) {
  UINTN Runs = 0;
  EFI_EVENT Event = nullptr;
  // The checks read Runs straight after an install, so they need the notify function to have run
  // by the time the install returns.
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountRuns, &Runs, &Event), EFI_SUCCESS);
  EFI_HANDLE Before = Install(&kGuidA, &gIfaceA);
  VOID *Registration = nullptr;
  ASSERT_EQ(gBS->RegisterProtocolNotify(&kGuidA, Event, &Registration), EFI_SUCCESS);
  // A registration may come before the first installation of its protocol.
  VOID *RegistrationB = nullptr;
  ASSERT_EQ(gBS->RegisterProtocolNotify(&kGuidNever, Event, &RegistrationB), EFI_SUCCESS);

  // Takes one handle from the registration per call. Size is set afresh each time because the
  // service writes to it, and the handle is cleared so that an old result cannot pass for a new
  // one.
  auto Next = [&](EFI_HANDLE *Handle) {
    UINTN Size = sizeof(EFI_HANDLE);
    *Handle = nullptr;
    return gBS->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, Handle);
  };
  EFI_HANDLE Found = nullptr;
  EXPECT_EQ(Next(&Found), EFI_NOT_FOUND); // what was there before is no news
  EXPECT_EQ(Runs, 0u);

  EFI_HANDLE First = Install(&kGuidA, &gIfaceA);
  EFI_HANDLE Second = Install(&kGuidA, &gIfaceA2);
  // One run for each of the two installs.
  EXPECT_EQ(Runs, 2u);
  // A size of zero asks how much room is needed. The answer is one handle although two are
  // waiting, because a search by registration reports them one at a time.
  UINTN Size = 0;
  EXPECT_EQ(gBS->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  ASSERT_EQ(Next(&Found), EFI_SUCCESS); // the refused call above consumed nothing
  // The handles come out in the order they were installed.
  EXPECT_EQ(Found, First);
  ASSERT_EQ(Next(&Found), EFI_SUCCESS);
  EXPECT_EQ(Found, Second);
  EXPECT_EQ(Next(&Found), EFI_NOT_FOUND);

  // A reinstall is news again; an interface removed before it was seen is not reported.
  ASSERT_EQ(gBS->ReinstallProtocolInterface(Before, &kGuidA, &gIfaceA, &gIfaceB), EFI_SUCCESS);
  EFI_HANDLE Removed = Install(&kGuidA, &gIfaceC);
  ASSERT_EQ(gBS->UninstallProtocolInterface(Removed, &kGuidA, &gIfaceC), EFI_SUCCESS);
  // The two earlier runs plus one for the reinstall and one for the install of Removed. The
  // uninstall signals nothing, and reading the queue does not change the count.
  EXPECT_EQ(Runs, 4u);
  ASSERT_EQ(Next(&Found), EFI_SUCCESS);
  // Removed was taken away before being read, so Before, with its replaced interface, is the only
  // news.
  EXPECT_EQ(Found, Before);
  EXPECT_EQ(Next(&Found), EFI_NOT_FOUND);

  // LocateProtocol with a registration walks the same news.
  EFI_HANDLE Third = Install(&kGuidA, &gIfaceC);
  VOID *Interface = nullptr;
  // The refusal must not use up the news either, since the next call still has to find the
  // interface.
  EXPECT_EQ(gBS->LocateProtocol(&kGuidB, Registration, &Interface), EFI_NOT_FOUND); // another protocol's key
  ASSERT_EQ(gBS->LocateProtocol(&kGuidA, Registration, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &gIfaceC);
  // The call before took the last entry. A failed search also clears the interface pointer.
  EXPECT_EQ(gBS->LocateProtocol(&kGuidA, Registration, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Interface, nullptr);

  // Closing the event ends its registrations.
  ASSERT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);
  // The inner install makes a handle with kGuidB and the outer one adds kGuidA to it. With the
  // event still open this would have been news.
  Install(&kGuidA, &gIfaceC, Install(&kGuidB, &gIfaceB));
  // The key died with the event, so it is a bad argument now and no longer an empty queue.
  EXPECT_EQ(Next(&Found), EFI_INVALID_PARAMETER);
  // The four from before and the one for Third; the install after the close added none.
  EXPECT_EQ(Runs, 5u);
  (void)Third;
}

TEST_F(HandleTest, SearchesByProtocolAndAll) {
  EFI_HANDLE H1 = Install(&kGuidA, &gIfaceA);
  EFI_HANDLE H2 = Install(&kGuidB, &gIfaceB);
  EFI_HANDLE H3 = Install(&kGuidA, &gIfaceA2);
  // H1 and H3 in order of creation; H2 lies between them but lacks the protocol.
  EXPECT_EQ(HandlesWith(&kGuidA), (std::vector<EFI_HANDLE>{H1, H3}));

  EFI_HANDLE Buffer[8] = {};
  // Room for one handle where two match, so the call must fail and write the size it needs.
  UINTN Size = sizeof(EFI_HANDLE);
  EXPECT_EQ(gBS->LocateHandle(ByProtocol, &kGuidA, nullptr, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  // Reuses Size as the refused call left it, which is the usual way to call this service twice.
  ASSERT_EQ(gBS->LocateHandle(ByProtocol, &kGuidA, nullptr, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], H1);
  EXPECT_EQ(Buffer[1], H3);
  Size = sizeof(Buffer);
  EXPECT_EQ(gBS->LocateHandle(ByProtocol, &kGuidNever, nullptr, &Size, Buffer), EFI_NOT_FOUND);

  // Every handle, in creation order (the core's own handles come first).
  UINTN Count = 0;
  EFI_HANDLE *All = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &All), EFI_SUCCESS);
  // A lower bound, as the core has handles of its own. For the same reason the three handles are
  // looked for at the end of the list.
  ASSERT_GE(Count, 3u);
  EXPECT_EQ(All[Count - 3], H1);
  EXPECT_EQ(All[Count - 2], H2);
  EXPECT_EQ(All[Count - 1], H3);
  FreePool(All);

  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kGuidA, nullptr, &Interface), EFI_SUCCESS);
  // Without a registration the first handle in the database that has the protocol wins, which is
  // H1 and not H3.
  EXPECT_EQ(Interface, &gIfaceA);
  EXPECT_EQ(gBS->LocateProtocol(&kGuidNever, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Interface, nullptr);
}

// The service looks for the handle whose path matches the most leading nodes of the source and
// which also has the protocol asked for. It then moves the caller's pointer past the matched part.
TEST_F(HandleTest, LocateDevicePathFindsTheLongestPrefix) {
  struct NODE_HANDLE {
    const CHAR16 *Path;
    // Whether the handle also gets kGuidA. The Ctrl(0x2) device goes without it, so a search for
    // kGuidA has to settle for its parent.
    BOOLEAN HasA;
  };
  const NODE_HANDLE Devices[] = {
      {u"PciRoot(0x0)", TRUE},
      {u"PciRoot(0x0)/Pci(0x1,0x0)", TRUE},
      {u"PciRoot(0x0)/Pci(0x1,0x0)/Ctrl(0x2)", FALSE},
      {u"PciRoot(0x0)/Pci(0x2,0x0)", TRUE},
  };
  // Keeps the installed pointers, which are needed again to uninstall and free the paths. Paths
  // and Handles have the same order as Devices, so one index fits all three.
  std::vector<EFI_DEVICE_PATH_PROTOCOL *> Paths;
  std::vector<EFI_HANDLE> Handles;
  for (const NODE_HANDLE &Device : Devices) {
    EFI_DEVICE_PATH_PROTOCOL *Path = ConvertTextToDevicePath(Device.Path);
    ASSERT_NE(Path, nullptr);
    Paths.push_back(Path);
    EFI_HANDLE Handle = Install(&gEfiDevicePathProtocolGuid, Path);
    if (Device.HasA) {
      Install(&kGuidA, &gIfaceA, Handle);
    }
    Handles.push_back(Handle);
  }

  struct CASE {
    EFI_GUID *Protocol;
    const CHAR16 *Source;
    EFI_STATUS Expected;
    INTN Device;              // index in Devices
    const CHAR16 *Remaining; // text of what is left
  };
  // In case 0 the source also matches the path of device 2, but that handle lacks kGuidA, so
  // device 1 wins and Ctrl(0x2)/Ctrl(0x3) is left. Case 1 asks for the device path protocol itself
  // and gets device 2. In case 3 no device has Pci(0x3,0x0), so just the root matches.
  const CASE Cases[] = {
      {&kGuidA, u"PciRoot(0x0)/Pci(0x1,0x0)/Ctrl(0x2)/Ctrl(0x3)", EFI_SUCCESS, 1, u"Ctrl(0x2)/Ctrl(0x3)"},
      {&gEfiDevicePathProtocolGuid, u"PciRoot(0x0)/Pci(0x1,0x0)/Ctrl(0x2)/Ctrl(0x3)", EFI_SUCCESS, 2, u"Ctrl(0x3)"},
      {&kGuidA, u"PciRoot(0x0)/Pci(0x1,0x0)", EFI_SUCCESS, 1, u""},
      {&kGuidA, u"PciRoot(0x0)/Pci(0x3,0x0)", EFI_SUCCESS, 0, u"Pci(0x3,0x0)"},
      // A multi-instance path: the first instance is matched, the rest stays.
      {&kGuidA, u"PciRoot(0x0)/Pci(0x2,0x0),PciRoot(0x0)/Pci(0x1,0x0)", EFI_SUCCESS, 3, u",PciRoot(0x0)/Pci(0x1,0x0)"},
      {&kGuidA, u"PciRoot(0x1)/Pci(0x1,0x0)", EFI_NOT_FOUND, -1, nullptr},
      {&kGuidNever, u"PciRoot(0x0)", EFI_NOT_FOUND, -1, nullptr},
  };
  for (UINTN Index = 0; Index < ARRAY_SIZE(Cases); Index++) {
    const CASE &Case = Cases[Index];
    SCOPED_TRACE(testing::Message() << "case " << Index);
    EFI_DEVICE_PATH_PROTOCOL *Source = ConvertTextToDevicePath(Case.Source);
    ASSERT_NE(Source, nullptr);
    // The service moves this pointer inside the path. Source stays at the start, because that
    // address must be freed and shows whether a failed search moved the cursor.
    EFI_DEVICE_PATH_PROTOCOL *Cursor = Source;
    EFI_HANDLE Device = nullptr;
    EXPECT_EQ(gBS->LocateDevicePath(Case.Protocol, &Cursor, &Device), Case.Expected);
    if (Case.Expected == EFI_SUCCESS) {
      // Read only after a success; the failing rows carry -1, which is no valid index.
      EXPECT_EQ(Device, Handles[Case.Device]);
      // Turning the rest into text allows a plain comparison. When the whole path matched, the
      // cursor stands at the end node and the text is empty, as case 2 expects.
      CHAR16 *Text = ConvertDevicePathToText(Cursor, FALSE, FALSE);
      ASSERT_NE(Text, nullptr);
      EXPECT_EQ(std::u16string(Text), std::u16string(Case.Remaining));
      FreePool(Text);
    } else {
      // A failed search leaves the caller's pointer at the start of the path.
      EXPECT_EQ(Cursor, Source);
    }
    FreePool(Source);
  }

  // A match with nowhere to put the handle, and a path that is no path.
  EFI_DEVICE_PATH_PROTOCOL *Cursor = Paths[1];
  // Paths[1] belongs to a handle with kGuidA, so the search does match and the missing output
  // pointer is the one thing wrong.
  EXPECT_EQ(gBS->LocateDevicePath(&kGuidA, &Cursor, nullptr), EFI_INVALID_PARAMETER);
  // The first node states a length of 2, less than the 4 bytes of a device path header, so no walk
  // over the path could trust it to reach the next node.
  UINT8 Broken[] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Broken);
  EFI_HANDLE Device = nullptr;
  EXPECT_EQ(gBS->LocateDevicePath(&kGuidA, &Cursor, &Device), EFI_INVALID_PARAMETER);

  // Uninstalls before freeing, because the database refers to the path memory for as long as the
  // protocol is installed.
  for (UINTN Index = 0; Index < Handles.size(); Index++) {
    if (Devices[Index].HasA) {
      EXPECT_EQ(gBS->UninstallProtocolInterface(Handles[Index], &kGuidA, &gIfaceA), EFI_SUCCESS);
    }
    EXPECT_EQ(gBS->UninstallProtocolInterface(Handles[Index], &gEfiDevicePathProtocolGuid, Paths[Index]), EFI_SUCCESS);
    FreePool(Paths[Index]);
  }
}

// What a notify function found when it ran.
struct MULTI_PROBE {
  // Written by RegisterProtocolNotify straight into the probe, where the notify function finds it
  // as its search key.
  VOID *Registration;
  UINTN Runs;
  // Counts newly reported handles that already had kGuidB when the notify function looked.
  UINTN HandlesWithB;
};
// Reads the whole queue of its registration and tests each new handle for kGuidB. The result tells
// whether the notification came before or after the second interface was in place.
VOID EFIAPI CheckCompanion(EFI_EVENT, VOID *Context) {
  MULTI_PROBE *Probe = static_cast<MULTI_PROBE *>(Context);
  Probe->Runs++;
  EFI_HANDLE Handle = nullptr;
  UINTN Size = sizeof(Handle);
  // Runs until the search fails, so one run covers all waiting handles and leaves no old news for
  // the next.
  while (!EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, Probe->Registration, &Size, &Handle))) {
    VOID *Interface = nullptr;
    // A test open records nothing, so looking does not change the open list of the handle.
    if (!EFI_ERROR(gBS->OpenProtocol(Handle, &kGuidB, &Interface, nullptr, nullptr, kTest))) {
      Probe->HandlesWithB++;
    }
  }
}

// Checks that a list of protocols goes in as a whole or not at all, on new and existing handles,
// and that a second handle with the same device path is refused.
TEST_F(HandleTest, InstallMultipleIsAllOrNothing) {
  MULTI_PROBE Probe = {};
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CheckCompanion, &Probe, &Event), EFI_SUCCESS);
  ASSERT_EQ(gBS->RegisterProtocolNotify(&kGuidA, Event, &Probe.Registration), EFI_SUCCESS);

  // The duplicate GUID at the end undoes the two before it, and the new handle is not kept.
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &gIfaceA, &kGuidB, &gIfaceB, &kGuidA,
                                                   &gIfaceA2, nullptr),
            EFI_INVALID_PARAMETER);
  // The caller's variable is still null, so the same variable can be used for the next attempt.
  EXPECT_EQ(Handle, nullptr);
  EXPECT_TRUE(HandlesWith(&kGuidA).empty());
  EXPECT_TRUE(HandlesWith(&kGuidB).empty());
  EXPECT_EQ(Probe.HandlesWithB, 0u);

  // The notify function runs once everything is in: it sees the second interface next to the first.
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &gIfaceA, &kGuidB, &gIfaceB, nullptr),
            EFI_SUCCESS);
  ASSERT_NE(Handle, nullptr);
  // If the notification ran as soon as kGuidA was in, kGuidB would be missing at that moment and
  // the count would stay 0.
  EXPECT_EQ(Probe.HandlesWithB, 1u);

  // On an existing handle a failure leaves what was there before.
  EFI_HANDLE Same = Handle;
  // kGuidC goes in first, then kGuidB fails because the handle already has it. The undo must take
  // kGuidC off again but spare the kGuidB of the earlier install.
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&Same, &kGuidC, &gIfaceC, &kGuidB, &gIfaceB, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Same, Handle);
  EXPECT_TRUE(HandlesWith(&kGuidC).empty());
  EXPECT_EQ(HandlesWith(&kGuidB), std::vector<EFI_HANDLE>{Handle});

  // A device path that a handle already has exactly is a device that exists; a longer one is a new device.
  EFI_DEVICE_PATH_PROTOCOL *Path = ConvertTextToDevicePath(u"PciRoot(0x0)/Pci(0x1,0x0)");
  // The same path at another address, so the duplicate is found only if the contents are compared
  // and not the pointers.
  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(Path);
  EFI_DEVICE_PATH_PROTOCOL *Longer = ConvertTextToDevicePath(u"PciRoot(0x0)/Pci(0x1,0x0)/Ctrl(0x0)");
  ASSERT_TRUE(Path != nullptr && Copy != nullptr && Longer != nullptr);
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Device, &gEfiDevicePathProtocolGuid, Path, nullptr), EFI_SUCCESS);
  EFI_HANDLE Twin = nullptr;
  // kGuidC stands before the path to show that it does not stay behind. The status differs from
  // the EFI_INVALID_PARAMETER for a repeated GUID, so a caller can tell that the device exists.
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&Twin, &kGuidC, &gIfaceC, &gEfiDevicePathProtocolGuid, Copy,
                                                   nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(Twin, nullptr);
  EXPECT_TRUE(HandlesWith(&kGuidC).empty());
  EFI_HANDLE Child = nullptr;
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&Child, &gEfiDevicePathProtocolGuid, Longer, nullptr),
            EFI_SUCCESS);

  // The database still refers to the path memory, so both uninstalls come before the calls to
  // FreePool.
  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(Child, &gEfiDevicePathProtocolGuid, Longer, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(Device, &gEfiDevicePathProtocolGuid, Path, nullptr),
            EFI_SUCCESS);
  FreePool(Path);
  FreePool(Copy);
  FreePool(Longer);
  // Probe is a local variable and the event's context, so the event must not outlive this
  // function.
  EXPECT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);
}

// A list that fails part of the way must leave the handle as it was, with the same value and the
// same interfaces.
TEST_F(HandleTest, UninstallMultipleIsAllOrNothing) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &gIfaceA, &kGuidB, &gIfaceB, nullptr),
            EFI_SUCCESS);
  // A wrong interface, and a protocol that is not there after every real one was removed: everything comes back
  // on the same handle.
  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(Handle, &kGuidA, &gIfaceA, &kGuidB, &gIfaceA2, nullptr),
            EFI_INVALID_PARAMETER);
  // Both real protocols are gone by the time kGuidC fails, so the handle is empty for a moment. It
  // must still not be replaced, since callers hold its value.
  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(Handle, &kGuidA, &gIfaceA, &kGuidB, &gIfaceB, &kGuidC,
                                                     &gIfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(CoreIsValidHandle(Handle));
  EXPECT_EQ(HandlesWith(&kGuidA), std::vector<EFI_HANDLE>{Handle});
  EXPECT_EQ(HandlesWith(&kGuidB), std::vector<EFI_HANDLE>{Handle});

  // This succeeds only if the undo put back the original interface pointers, because an uninstall
  // compares them.
  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(Handle, &kGuidA, &gIfaceA, &kGuidB, &gIfaceB, nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(CoreIsValidHandle(Handle));
}

// Every service with a missing or bad argument.
TEST_F(HandleTest, ArgumentChecksOfEveryService) {
  // Sets the scene for the table: kGuidA is on Handle, kGuidC on Agent and kGuidB nowhere, so rows
  // about a missing protocol use kGuidB.
  EFI_HANDLE Handle = Install(&kGuidA, &gIfaceA);
  EFI_HANDLE Agent = Install(&kGuidC, &gIfaceC);
  // Points to real storage, so a check that reads the start of the supposed handle reads valid
  // memory and finds no handle there.
  EFI_HANDLE Bad = gNotAHandle;
  EFI_EVENT Event = nullptr;
  // CountRuns needs a counter to add to, and a spare element of the array serves. Every row of the
  // table expects an error, so none should install kGuidA and signal the event.
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountRuns, &gNotAHandle[1], &Event), EFI_SUCCESS);
  VOID *Registration = nullptr;
  // Made after kGuidA was installed, so the registration has no news. The LocateHandleBuffer row
  // that expects EFI_NOT_FOUND depends on this order.
  ASSERT_EQ(gBS->RegisterProtocolNotify(&kGuidA, Event, &Registration), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *Path = ConvertTextToDevicePath(u"PciRoot(0x0)");
  ASSERT_NE(Path, nullptr);

  VOID *Interface = nullptr;
  EFI_HANDLE Out = nullptr;
  EFI_HANDLE Buffer[4];
  UINTN Size = sizeof(Buffer);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_GUID **Guids = nullptr;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  // Gives a valid pointer to a null path, a different mistake from passing no pointer at all; the
  // table has a row for each.
  EFI_DEVICE_PATH_PROTOCOL *NoPath = nullptr;
  // A node shorter than its own header.
  UINT8 Broken[] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  struct CASE {
    const char *What;
    // The calls are stored and run later in the loop. They capture the locals by reference, so
    // they see what earlier rows left in them and set again what they depend on.
    std::function<EFI_STATUS()> Call;
    EFI_STATUS Expected;
  };
  // Each row is meant to have one fault, with the other arguments usable, so the status can be
  // traced to it. Similar faults differ by service: a protocol that is not there gives
  // EFI_UNSUPPORTED from HandleProtocol and OpenProtocol but EFI_NOT_FOUND from CloseProtocol, and
  // a bad handle gives EFI_NOT_FOUND from OpenProtocolInformation.
  const CASE Cases[] = {
      {"Install: no handle pointer",
       [&] { return gBS->InstallProtocolInterface(nullptr, &kGuidB, EFI_NATIVE_INTERFACE, &gIfaceB); },
       EFI_INVALID_PARAMETER},
      {"Install: no protocol",
       [&] { Out = nullptr; return gBS->InstallProtocolInterface(&Out, nullptr, EFI_NATIVE_INTERFACE, &gIfaceB); },
       EFI_INVALID_PARAMETER},
      {"Install: bad interface type",
       [&] {
         // Null asks for a new handle, which is legal, so the interface type is the one fault.
         // EFI_NATIVE_INTERFACE is 0, which makes 1 an unknown type.
         Out = nullptr;
         return gBS->InstallProtocolInterface(&Out, &kGuidB, static_cast<EFI_INTERFACE_TYPE>(1), &gIfaceB);
       },
       EFI_INVALID_PARAMETER},
      {"Install: bad handle",
       [&] { Out = Bad; return gBS->InstallProtocolInterface(&Out, &kGuidB, EFI_NATIVE_INTERFACE, &gIfaceB); },
       EFI_INVALID_PARAMETER},
      {"Reinstall: bad handle", [&] { return gBS->ReinstallProtocolInterface(Bad, &kGuidA, &gIfaceA, &gIfaceA2); },
       EFI_INVALID_PARAMETER},
      {"Reinstall: NULL handle",
       [&] { return gBS->ReinstallProtocolInterface(nullptr, &kGuidA, &gIfaceA, &gIfaceA2); },
       EFI_INVALID_PARAMETER},
      {"Reinstall: no protocol", [&] { return gBS->ReinstallProtocolInterface(Handle, nullptr, &gIfaceA, &gIfaceA2); },
       EFI_INVALID_PARAMETER},
      {"Reinstall: other old interface",
       [&] { return gBS->ReinstallProtocolInterface(Handle, &kGuidA, &gIfaceB, &gIfaceA2); }, EFI_NOT_FOUND},
      {"Uninstall: bad handle", [&] { return gBS->UninstallProtocolInterface(Bad, &kGuidA, &gIfaceA); },
       EFI_INVALID_PARAMETER},
      {"Uninstall: no protocol", [&] { return gBS->UninstallProtocolInterface(Handle, nullptr, &gIfaceA); },
       EFI_INVALID_PARAMETER},
      {"Uninstall: protocol not there", [&] { return gBS->UninstallProtocolInterface(Handle, &kGuidB, &gIfaceB); },
       EFI_NOT_FOUND},
      {"HandleProtocol: bad handle", [&] { return gBS->HandleProtocol(Bad, &kGuidA, &Interface); },
       EFI_INVALID_PARAMETER},
      {"HandleProtocol: NULL handle", [&] { return gBS->HandleProtocol(nullptr, &kGuidA, &Interface); },
       EFI_INVALID_PARAMETER},
      {"HandleProtocol: no interface pointer", [&] { return gBS->HandleProtocol(Handle, &kGuidA, nullptr); },
       EFI_INVALID_PARAMETER},
      {"HandleProtocol: no protocol", [&] { return gBS->HandleProtocol(Handle, nullptr, &Interface); },
       EFI_INVALID_PARAMETER},
      {"HandleProtocol: protocol not there", [&] { return gBS->HandleProtocol(Handle, &kGuidB, &Interface); },
       EFI_UNSUPPORTED},
      {"Open: no protocol", [&] { return gBS->OpenProtocol(Handle, nullptr, &Interface, Agent, Handle, kGet); },
       EFI_INVALID_PARAMETER},
      {"Open: no interface pointer", [&] { return gBS->OpenProtocol(Handle, &kGuidA, nullptr, Agent, Handle, kGet); },
       EFI_INVALID_PARAMETER},
      {"Open: bad handle", [&] { return gBS->OpenProtocol(Bad, &kGuidA, &Interface, Agent, Handle, kGet); },
       EFI_INVALID_PARAMETER},
      {"Open: no attributes", [&] { return gBS->OpenProtocol(Handle, &kGuidA, &Interface, Agent, Handle, 0); },
       EFI_INVALID_PARAMETER},
      {"Open: two attributes",
       [&] { return gBS->OpenProtocol(Handle, &kGuidA, &Interface, Agent, Handle, kGet | kTest); },
       EFI_INVALID_PARAMETER},
      {"Open: unknown attribute",
       [&] { return gBS->OpenProtocol(Handle, &kGuidA, &Interface, Agent, Handle, 0x40); }, EFI_INVALID_PARAMETER},
      {"Open by driver: no agent",
       [&] { return gBS->OpenProtocol(Handle, &kGuidA, &Interface, nullptr, Handle, kDriver); },
       EFI_INVALID_PARAMETER},
      {"Open by driver: bad agent",
       [&] { return gBS->OpenProtocol(Handle, &kGuidA, &Interface, Bad, Handle, kDriver); }, EFI_INVALID_PARAMETER},
      {"Open by driver: no controller",
       [&] { return gBS->OpenProtocol(Handle, &kGuidA, &Interface, Agent, nullptr, kDriver); },
       EFI_INVALID_PARAMETER},
      {"Open by driver exclusive: bad controller",
       [&] { return gBS->OpenProtocol(Handle, &kGuidA, &Interface, Agent, Bad, kDriverExclusive); },
       EFI_INVALID_PARAMETER},
      {"Open exclusive: no agent",
       [&] { return gBS->OpenProtocol(Handle, &kGuidA, &Interface, nullptr, Handle, kExclusive); },
       EFI_INVALID_PARAMETER},
      {"Open by child: controller is the handle",
       [&] { return gBS->OpenProtocol(Handle, &kGuidA, &Interface, Agent, Handle, kChild); },
       EFI_INVALID_PARAMETER},
      {"Open by child: no controller",
       [&] { return gBS->OpenProtocol(Handle, &kGuidA, &Interface, Agent, nullptr, kChild); },
       EFI_INVALID_PARAMETER},
      {"Open: protocol not there",
       [&] { return gBS->OpenProtocol(Handle, &kGuidB, &Interface, Agent, Handle, kGet); }, EFI_UNSUPPORTED},
      {"Test: protocol not there", [&] { return gBS->OpenProtocol(Handle, &kGuidB, nullptr, Agent, Handle, kTest); },
       EFI_UNSUPPORTED},
      {"Close: no protocol", [&] { return gBS->CloseProtocol(Handle, nullptr, Agent, Handle); },
       EFI_INVALID_PARAMETER},
      {"Close: bad handle", [&] { return gBS->CloseProtocol(Bad, &kGuidA, Agent, Handle); }, EFI_INVALID_PARAMETER},
      {"Close: no agent", [&] { return gBS->CloseProtocol(Handle, &kGuidA, nullptr, Handle); },
       EFI_INVALID_PARAMETER},
      {"Close: bad controller", [&] { return gBS->CloseProtocol(Handle, &kGuidA, Agent, Bad); },
       EFI_INVALID_PARAMETER},
      {"Close: protocol not there", [&] { return gBS->CloseProtocol(Handle, &kGuidB, Agent, Handle); },
       EFI_NOT_FOUND},
      {"Close: never opened", [&] { return gBS->CloseProtocol(Handle, &kGuidA, Agent, Handle); }, EFI_NOT_FOUND},
      {"OpenInformation: bad handle", [&] { return gBS->OpenProtocolInformation(Bad, &kGuidA, &Entries, &Count); },
       EFI_NOT_FOUND},
      {"OpenInformation: protocol not there",
       [&] { return gBS->OpenProtocolInformation(Handle, &kGuidB, &Entries, &Count); }, EFI_NOT_FOUND},
      {"OpenInformation: no buffer pointer",
       [&] { return gBS->OpenProtocolInformation(Handle, &kGuidA, nullptr, &Count); }, EFI_INVALID_PARAMETER},
      {"OpenInformation: no count pointer",
       [&] { return gBS->OpenProtocolInformation(Handle, &kGuidA, &Entries, nullptr); }, EFI_INVALID_PARAMETER},
      {"ProtocolsPerHandle: bad handle", [&] { return gBS->ProtocolsPerHandle(Bad, &Guids, &Count); },
       EFI_INVALID_PARAMETER},
      {"ProtocolsPerHandle: no buffer pointer", [&] { return gBS->ProtocolsPerHandle(Handle, nullptr, &Count); },
       EFI_INVALID_PARAMETER},
      {"ProtocolsPerHandle: no count pointer", [&] { return gBS->ProtocolsPerHandle(Handle, &Guids, nullptr); },
       EFI_INVALID_PARAMETER},
      {"RegisterNotify: no protocol", [&] { return gBS->RegisterProtocolNotify(nullptr, Event, &Interface); },
       EFI_INVALID_PARAMETER},
      {"RegisterNotify: bad event", [&] { return gBS->RegisterProtocolNotify(&kGuidA, Bad, &Interface); },
       EFI_INVALID_PARAMETER},
      {"RegisterNotify: no registration pointer",
       [&] { return gBS->RegisterProtocolNotify(&kGuidA, Event, nullptr); }, EFI_INVALID_PARAMETER},
      {"LocateHandle: bad search type",
       [&] { return gBS->LocateHandle(static_cast<EFI_LOCATE_SEARCH_TYPE>(3), &kGuidA, nullptr, &Size, Buffer); },
       EFI_INVALID_PARAMETER},
      {"LocateHandle: by protocol without one",
       [&] { return gBS->LocateHandle(ByProtocol, nullptr, nullptr, &Size, Buffer); }, EFI_INVALID_PARAMETER},
      {"LocateHandle: by registration without one",
       [&] { return gBS->LocateHandle(ByRegisterNotify, nullptr, nullptr, &Size, Buffer); }, EFI_INVALID_PARAMETER},
      {"LocateHandle: a key that is no registration",
       [&] { return gBS->LocateHandle(ByRegisterNotify, nullptr, Bad, &Size, Buffer); }, EFI_INVALID_PARAMETER},
      {"LocateHandle: matches and no size pointer",
       [&] { return gBS->LocateHandle(ByProtocol, &kGuidA, nullptr, nullptr, Buffer); }, EFI_INVALID_PARAMETER},
      {"LocateHandle: room but no buffer",
       [&] {
         // Earlier rows share Size and the service may have changed it. Setting it again makes
         // sure that there is enough room and just the buffer is missing.
         Size = sizeof(Buffer);
         return gBS->LocateHandle(ByProtocol, &kGuidA, nullptr, &Size, nullptr);
       },
       EFI_INVALID_PARAMETER},
      {"LocateHandle: nothing there",
       [&] { return gBS->LocateHandle(ByProtocol, &kGuidNever, nullptr, &Size, Buffer); }, EFI_NOT_FOUND},
      {"LocateHandleBuffer: no count pointer",
       [&] { return gBS->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, nullptr, &Handles); },
       EFI_INVALID_PARAMETER},
      {"LocateHandleBuffer: no buffer pointer",
       [&] { return gBS->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &Count, nullptr); },
       EFI_INVALID_PARAMETER},
      {"LocateHandleBuffer: bad search type",
       [&] {
         // The search types of UEFI run from 0 to 2, so 3 is the first value outside them.
         return gBS->LocateHandleBuffer(static_cast<EFI_LOCATE_SEARCH_TYPE>(3), &kGuidA, nullptr, &Count, &Handles);
       },
       EFI_INVALID_PARAMETER},
      {"LocateHandleBuffer: nothing new for the registration",
       [&] { return gBS->LocateHandleBuffer(ByRegisterNotify, nullptr, Registration, &Count, &Handles); },
       EFI_NOT_FOUND},
      {"LocateProtocol: no interface pointer", [&] { return gBS->LocateProtocol(&kGuidA, nullptr, nullptr); },
       EFI_INVALID_PARAMETER},
      {"LocateProtocol: no protocol", [&] { return gBS->LocateProtocol(nullptr, nullptr, &Interface); },
       EFI_INVALID_PARAMETER},
      {"LocateProtocol: a key that is no registration", [&] { return gBS->LocateProtocol(&kGuidA, Bad, &Interface); },
       EFI_NOT_FOUND},
      {"LocateDevicePath: no path pointer", [&] { return gBS->LocateDevicePath(&kGuidA, nullptr, &Out); },
       EFI_INVALID_PARAMETER},
      {"LocateDevicePath: no path", [&] { return gBS->LocateDevicePath(&kGuidA, &NoPath, &Out); },
       EFI_INVALID_PARAMETER},
      {"LocateDevicePath: no protocol", [&] { return gBS->LocateDevicePath(nullptr, &Path, &Out); },
       EFI_INVALID_PARAMETER},
      {"InstallMultiple: no handle pointer",
       [&] { return gBS->InstallMultipleProtocolInterfaces(nullptr, &kGuidB, &gIfaceB, nullptr); },
       EFI_INVALID_PARAMETER},
      {"InstallMultiple: bad handle",
       [&] {
         // A non-null value is taken as an existing handle to add to, so it must be checked and
         // not overwritten with a new one.
         Out = Bad;
         return gBS->InstallMultipleProtocolInterfaces(&Out, &kGuidB, &gIfaceB, nullptr);
       },
       EFI_INVALID_PARAMETER},
      {"UninstallMultiple: bad handle",
       [&] { return gBS->UninstallMultipleProtocolInterfaces(Bad, &kGuidA, &gIfaceA, nullptr); },
       EFI_INVALID_PARAMETER},
      {"UninstallMultiple: NULL handle",
       [&] { return gBS->UninstallMultipleProtocolInterfaces(nullptr, &kGuidA, &gIfaceA, nullptr); },
       EFI_INVALID_PARAMETER},
      {"Connect: NULL handle", [&] { return gBS->ConnectController(nullptr, nullptr, nullptr, FALSE); },
       EFI_INVALID_PARAMETER},
      {"Connect: bad handle", [&] { return gBS->ConnectController(Bad, nullptr, nullptr, TRUE); },
       EFI_INVALID_PARAMETER},
      {"Connect: broken remaining path",
       [&] {
         // Handle is valid here, so the refusal has to come from checking the remaining path.
         return gBS->ConnectController(Handle, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Broken), FALSE);
       },
       EFI_INVALID_PARAMETER},
      {"Disconnect: NULL handle", [&] { return gBS->DisconnectController(nullptr, nullptr, nullptr); },
       EFI_INVALID_PARAMETER},
      {"Disconnect: bad handle", [&] { return gBS->DisconnectController(Bad, nullptr, nullptr); },
       EFI_INVALID_PARAMETER},
      {"Disconnect: bad driver", [&] { return gBS->DisconnectController(Handle, Bad, nullptr); },
       EFI_INVALID_PARAMETER},
      {"Disconnect: bad child", [&] { return gBS->DisconnectController(Handle, nullptr, Bad); },
       EFI_INVALID_PARAMETER},
  };
  // Runs the rows in table order and prints the text of a row that fails, because the line number
  // is the same for all of them.
  for (const CASE &Case : Cases) {
    EXPECT_EQ(Case.Call(), Case.Expected) << Case.What;
  }
  // None of it changed the database.
  EXPECT_EQ(HandlesWith(&kGuidA), std::vector<EFI_HANDLE>{Handle});
  // The install rows all used kGuidB, so a handle found here would come from an install that
  // reported an error but still took effect.
  EXPECT_TRUE(HandlesWith(&kGuidB).empty());
  // Many rows tried to open kGuidA on this handle. A refused open must leave no entry behind.
  EXPECT_EQ(OpenCount(Handle, &kGuidA), 0u);

  // This path was passed to searches but never installed, so it can be freed without an uninstall.
  FreePool(Path);
  EXPECT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);
}

} // namespace
