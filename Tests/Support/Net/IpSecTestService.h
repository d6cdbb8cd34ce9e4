// A small IPsec service for the platform tests: an EFI_IPSEC2_PROTOCOL whose ProcessExt passes a datagram, drops it,
// replaces its data (every byte XORed with a key, the outer bytes kept) or, inbound, takes a tunnel off (the
// XORed data is an inner datagram and the outer header is cleared). Replacement data and fragment tables are
// boot-services pool, handed out with a RecycleSignal that gives them back, so a missed recycle shows as a leak.
#pragma once
#include <Uefi.h>
#include <Uefi/Protocol/IpSec2.h>

#include <cstdint>
#include <vector>

namespace IpSecTest {

enum class MODE { Pass, Drop, Replace, Tunnel };

struct CALL {
  EFI_HANDLE NicHandle;
  UINT8 IpVer;
  std::vector<std::uint8_t> Header; // the 20 bytes as ProcessExt saw them (network order)
  std::ptrdiff_t LastHeadOffset;    // of LastHead within the header
  std::vector<std::uint8_t> Options;
  std::vector<std::uint8_t> Data; // the fragments, gathered
  UINT32 FragmentCount;
  EFI_IPSEC_TRAFFIC_DIR Direction;
};

struct IPSEC_SERVICE {
  EFI_IPSEC2_PROTOCOL Protocol;
  MODE Mode = MODE::Pass;
  EFI_STATUS DropStatus = EFI_ACCESS_DENIED;
  std::uint8_t Key = 0x5A;
  UINT32 SplitAt = 0;          // replacement data in two fragments at this offset (0: one fragment)
  int NextHeader = -1;         // written through LastHead when not -1
  bool WithRecycleSignal = true;
  std::vector<CALL> Calls;
  UINTN Outstanding = 0; // replacement buffers not recycled yet
};

// The process-wide service: the driver keeps the protocol pointer it found, so the record outlives every core.
IPSEC_SERVICE &Service();
// Back to passing, no calls, DisabledFlag clear.
void Reset();
// Installs the protocol on a new handle of the running core; Uninstall takes it off again.
EFI_STATUS Install(EFI_HANDLE *Handle);
EFI_STATUS Uninstall(EFI_HANDLE Handle);
// Whether Install ever ran in this process (the driver may then hold the protocol already).
bool EverInstalled();

} // namespace IpSecTest
