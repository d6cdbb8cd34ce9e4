/*
 * Gives each test its own named segment, puts controllers and protocol children on it, and removes
 * the controllers before the core goes down. SetUp has to run first, because AddNic builds its
 * text from SegmentName.
 */
#include "NetworkFixture.h"

namespace {
UINTN gSegmentSerial = 0;

VOID EFIAPI CountSignal(IN EFI_EVENT Event, IN VOID *Context) { static_cast<SIGNAL_COUNTER *>(Context)->Count++; }
} // namespace

void NetworkFixture::SetUp() {
  CoreFixture::SetUp();
  // The serial is raised before use, so the first test gets "unit-1" and no two tests of one
  // process share a segment.
  SegmentName = "unit-" + std::to_string(++gSegmentSerial);
  Segment = HostedSegment::Get(SegmentName);
}

void NetworkFixture::TearDown() {
  if (HostedIsRunning()) {
    HostedNicRemoveAll();
  }
  CoreFixture::TearDown();
}

EFI_HANDLE NetworkFixture::AddNic(const std::string &Options) {
  EFI_HANDLE Nic = nullptr;
  std::string Error;
  // A failure is recorded without ending the test, so callers must check the handle for null.
  EXPECT_EQ(HostedNicAdd("virtual:" + SegmentName + Options, &Nic, &Error), EFI_SUCCESS) << Error;
  return Nic;
}

void NetworkFixture::MakeCounter(SIGNAL_COUNTER *Counter) {
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, Counter, &Counter->Event), EFI_SUCCESS);
}

EFI_STATUS NetworkFixture::DestroyChild(EFI_HANDLE Nic, EFI_GUID *BindingGuid, EFI_HANDLE Child) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(Nic, BindingGuid, reinterpret_cast<VOID **>(&Binding));
  return EFI_ERROR(Status) ? Status : Binding->DestroyChild(Binding, Child);
}

EFI_MANAGED_NETWORK_CONFIG_DATA NetworkFixture::Ip4Config() {
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = {};
  Config.ProtocolTypeFilter = NetTest::ETHER_TYPE_IP4;
  Config.EnableUnicastReceive = TRUE;
  Config.EnableMulticastReceive = TRUE;
  Config.EnableBroadcastReceive = TRUE;
  Config.FlushQueuesOnReset = TRUE;
  return Config;
}
