// The image entry with library constructors, and the DPC wrapper over a recording DPC protocol: what it passes
// through, and what happens when the protocol is missing at start-up.
#include <Library/DpcLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiImageEntry.h>

#include "TestFirmware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives an image entry point and the DPC queue and dispatch wrappers against fakes. The fixture
// swaps FakeLocateProtocol into the boot services table, and gDpcInstalled decides whether it
// hands out gRecordingDpc, whose two functions fill and drain gQueue. The test's own constructors
// and entry function note their order in gCalls, while gLocates counts protocol look-ups. These
// globals outlive a test, so SetUp has to reset them.
std::vector<std::string> gCalls;

// Tells by its string whether the global table and handle already match the arguments when
// constructors run, and returns an error so that the test can see the later steps still run.
EFI_STATUS EFIAPI FirstConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gCalls.push_back(gBS == SystemTable->BootServices && gImageHandle == ImageHandle ? "first" : "first too early");
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI SecondConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gCalls.push_back("second");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gCalls.push_back("entry");
  // A warning that nothing else here returns, so the test can tell that the entry point passes on
  // this very status.
  return EFI_WARN_STALE_DATA;
}

// A DPC protocol that records what it is asked and runs the queue on dispatch.
struct QUEUED {
  EFI_TPL Tpl;
  EFI_DPC_PROCEDURE Procedure;
  VOID *Context;
};
std::vector<QUEUED> gQueue;
UINTN gDispatches;

EFI_STATUS EFIAPI RecordQueueDpc(EFI_DPC_PROTOCOL *This, EFI_TPL Tpl, EFI_DPC_PROCEDURE Procedure, VOID *Context) {
  if (Procedure == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gQueue.push_back({Tpl, Procedure, Context});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecordDispatchDpc(EFI_DPC_PROTOCOL *This) {
  gDispatches++;
  std::vector<QUEUED> Due;
  // Swapping empties the queue before any procedure runs: a procedure that queues another DPC adds
  // to gQueue without disturbing this loop, and that call waits for the next dispatch.
  Due.swap(gQueue);
  for (const QUEUED &Call : Due) {
    Call.Procedure(Call.Context);
  }
  return Due.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_DPC_PROTOCOL gRecordingDpc = {RecordQueueDpc, RecordDispatchDpc};
bool gDpcInstalled;
UINTN gLocates;

EFI_STATUS EFIAPI FakeLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  gLocates++;
  if (!gDpcInstalled || !(*Protocol == gEfiDpcProtocolGuid)) {
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }
  *Interface = &gRecordingDpc;
  return EFI_SUCCESS;
}

class DpcLibTest : public ::testing::Test {
protected:
  void SetUp() override {
    Saved = gBS->LocateProtocol;
    gBS->LocateProtocol = FakeLocateProtocol;
    gCalls.clear();
    gQueue.clear();
    gDispatches = 0;
    gLocates = 0;
    gDpcInstalled = true;
  }
  // The boot services table is shared by the whole test program, so the fake must not stay in it.
  void TearDown() override { gBS->LocateProtocol = Saved; }
  EFI_LOCATE_PROTOCOL Saved = nullptr;
};

} // namespace

UEFI_IMAGE_ENTRY(TestImageMain, FirstConstructor, DpcLibConstructor, SecondConstructor)

namespace {

TEST_F(DpcLibTest, EntryRunsTheConstructorsInOrderAndIgnoresTheirStatus) {
  // Kept so that the last two checks can show that the rejected call left both globals as they
  // were.
  EFI_SYSTEM_TABLE *SystemTable = gST;
  EFI_HANDLE Image = gImageHandle;
  EXPECT_EQ(_ModuleEntryPoint(Image, SystemTable), EFI_WARN_STALE_DATA);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"first", "second", "entry"}));
  EXPECT_EQ(gLocates, 1u) << "the DPC constructor ran between them";

  // Without the tables nothing runs.
  gCalls.clear();
  EXPECT_EQ(_ModuleEntryPoint(nullptr, SystemTable), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(gST, SystemTable);
  EXPECT_EQ(gImageHandle, Image);
}

int gRuns;
VOID EFIAPI CountRun(VOID *Context) { (*static_cast<int *>(Context))++; }

TEST_F(DpcLibTest, QueueAndDispatchGoThroughTheProtocolFoundAtStartUp) {
  ASSERT_EQ(DpcLibConstructor(gImageHandle, gST), EFI_SUCCESS);
  gRuns = 0;
  EXPECT_EQ(NetQueueDpc(TPL_CALLBACK, CountRun, &gRuns), EFI_SUCCESS);
  ASSERT_EQ(gQueue.size(), 1u);
  EXPECT_EQ(gQueue[0].Tpl, TPL_CALLBACK);
  EXPECT_EQ(gQueue[0].Context, &gRuns);
  // Queuing only stores the call; the count moves when dispatch runs it.
  EXPECT_EQ(gRuns, 0);
  EXPECT_EQ(NetDispatchDpc(), EFI_SUCCESS);
  EXPECT_EQ(gRuns, 1);
  // The protocol's own statuses come back as they are.
  EXPECT_EQ(NetDispatchDpc(), EFI_NOT_FOUND);
  EXPECT_EQ(NetQueueDpc(TPL_CALLBACK, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gLocates, 1u) << "located once";
}

TEST_F(DpcLibTest, AProtocolMissingAtStartUpIsLookedForAgain) {
  gDpcInstalled = false;
  EXPECT_EQ(DpcLibConstructor(gImageHandle, gST), EFI_NOT_FOUND);
  gRuns = 0;
  EXPECT_EQ(NetQueueDpc(TPL_CALLBACK, CountRun, &gRuns), EFI_NOT_FOUND);
  EXPECT_EQ(NetDispatchDpc(), EFI_NOT_FOUND);
  EXPECT_TRUE(gQueue.empty());

  gDpcInstalled = true;
  // No second constructor call is needed: the wrapper looks the protocol up itself while it has
  // none.
  EXPECT_EQ(NetQueueDpc(TPL_CALLBACK, CountRun, &gRuns), EFI_SUCCESS);
  EXPECT_EQ(NetDispatchDpc(), EFI_SUCCESS);
  EXPECT_EQ(gRuns, 1);
}

} // namespace
