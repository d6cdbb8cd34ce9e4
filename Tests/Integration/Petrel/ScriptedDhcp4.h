// A DHCP4 service that tests install on a controller. Towards its user it behaves as a DHCP4 driver does: a
// service binding that makes and destroys children on real handles, and on each child an EFI_DHCP4_PROTOCOL with
// the state machine's rules (Configure, Start, Stop, GetModeData) and a real option parser. What the "server"
// answers is scripted: a lease at once, a lease later (when the test says, or after a time on the hand-driven
// clock), or never a lease; Configure or Start may be told to fail. Every child is recorded with the calls made on
// it and a copy of the configuration it was given, and the records outlive the children.
#pragma once
#include <NetFrames.h>

#include <Uefi.h>
#include <Uefi/Protocol/Dhcp4.h>

#include <memory>
#include <vector>

namespace NetTest {

struct DHCP4_OPTION {
  UINT8 Code;
  BYTES Data; // ignored for pad (0) and end (255), which are one byte
};
// The option bytes that follow the magic cookie, an end option appended.
BYTES Dhcp4OptionBytes(const std::vector<DHCP4_OPTION> &Options);

// Takes the platform's own DHCP4 driver off every controller, for a test that wants no DHCP4 service, or one of
// its own in the platform's place.
VOID TakePlatformDhcp4Off(EFI_BOOT_SERVICES *Bs);

enum class DHCP4_ANSWER {
  BoundAtOnce, // a child is Dhcp4Bound as soon as it is made
  BoundLater,  // Start runs until the answer, then the child is Dhcp4Bound
  NeverBound,  // Start runs until the answer, then the child is back in Dhcp4Init
};

// Host-order addresses. Options: the bytes after the cookie in the reply packet, as given (see Dhcp4OptionBytes).
struct DHCP4_LEASE {
  IPV4 ClientAddress = 0;
  IPV4 SubnetMask = 0;
  IPV4 Router = 0;
  IPV4 ServerAddress = 0;
  UINT32 LeaseTime = 3600;
  BYTES Options = Dhcp4OptionBytes({});
};

struct DHCP4_SCRIPT {
  DHCP4_ANSWER Answer = DHCP4_ANSWER::BoundLater;
  UINT64 AnswerAfter = 0; // 100 ns units after Start; 0: only when the test calls Answer()
  DHCP4_LEASE Lease;
  EFI_STATUS ConfigureStatus = EFI_SUCCESS; // what Configure with data answers (the state stays)
  EFI_STATUS StartStatus = EFI_SUCCESS;
  // The configuration a new child reports, as a driver's own defaults would be.
  std::vector<UINT32> DiscoverTimeouts; // one per try
  std::vector<UINT32> RequestTimeouts;
};

enum class DHCP4_CALL { GetModeData, Configure, ConfigureNull, Start, Stop, Parse, Unsupported };

// A deep copy of an EFI_DHCP4_CONFIG_DATA.
struct DHCP4_CONFIG_COPY {
  std::vector<UINT32> DiscoverTimeouts;
  std::vector<UINT32> RequestTimeouts;
  EFI_IPv4_ADDRESS ClientAddress = {};
  EFI_DHCP4_CALLBACK Callback = nullptr;
  VOID *CallbackContext = nullptr;
  std::vector<BYTES> Options; // each option as code, length, data
};

class ScriptedDhcp4 {
public:
  struct CHILD;

  // Bs: the core's boot services; Controller: the handle the binding goes on.
  ScriptedDhcp4(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Controller);
  // Children still alive are destroyed; the binding is taken off.
  ~ScriptedDhcp4();
  ScriptedDhcp4(const ScriptedDhcp4 &) = delete;
  ScriptedDhcp4 &operator=(const ScriptedDhcp4 &) = delete;

  // The platform's own DHCP4 driver leaves the controller first (TakePlatformDhcp4Off): one service binding fits.
  EFI_STATUS InstallBinding();
  EFI_STATUS UninstallBinding();
  EFI_SERVICE_BINDING_PROTOCOL *Binding() { return &ServiceBinding.Protocol; }

  // Read when a child is made (BoundAtOnce, the defaults) and when a run is answered; change it between runs.
  DHCP4_SCRIPT Script;

  // Answers every started run now, as the script says. The number of runs answered.
  size_t Answer();
  // Moves a live child to State as the driver's own timers would (a renewal under way, a lease run out).
  void SetState(size_t Index, EFI_DHCP4_STATE State);
  // Takes every live child away as a driver being stopped does: its protocol is uninstalled, so whoever opened
  // it by driver is disconnected first. The status of the first failure.
  EFI_STATUS WithdrawChildren();

  size_t Created() const { return Records.size(); }
  size_t Live() const;
  size_t Running() const; // started, not yet answered
  // The children in creation order; index 0 is the first ever made.
  const std::vector<DHCP4_CALL> &Calls(size_t Index) const;
  const DHCP4_CONFIG_COPY &ConfigGiven(size_t Index) const; // the last non-NULL Configure
  EFI_HANDLE HandleOf(size_t Index) const;
  EFI_EVENT CompletionEventOf(size_t Index) const; // the event the last Start was given
  EFI_STATUS SignalStatusOf(size_t Index) const;   // what signalling it answered

private:
  friend struct ScriptedDhcp4Calls;
  struct BINDING {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    ScriptedDhcp4 *Owner;
  };
  EFI_BOOT_SERVICES *Bs;
  EFI_HANDLE Controller;
  BINDING ServiceBinding;
  bool Installed = false;
  EFI_MAC_ADDRESS Mac = {};
  std::vector<std::unique_ptr<CHILD>> Records;
};

} // namespace NetTest
