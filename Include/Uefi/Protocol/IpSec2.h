// IPsec protocol (version 2): the IP layers show every datagram to it, in and out, before it goes further.
#pragma once
#include <Uefi/Base.h>

#define EFI_IPSEC2_PROTOCOL_GUID                                                                                       \
  { 0xa3979e64, 0xace8, 0x4ddc, { 0xbc, 0x07, 0x4d, 0x66, 0xb8, 0xfd, 0x09, 0x77 } }
inline EFI_GUID gEfiIpSec2ProtocolGuid = EFI_IPSEC2_PROTOCOL_GUID;

typedef struct _EFI_IPSEC2_PROTOCOL EFI_IPSEC2_PROTOCOL;

// Values of the IpVer argument.
inline constexpr UINT8 IP_VERSION_4 = 4, IP_VERSION_6 = 6;

typedef enum : UINT32 { EfiIPsecInBound, EfiIPsecOutBound } EFI_IPSEC_TRAFFIC_DIR;
static_assert(sizeof(EFI_IPSEC_TRAFFIC_DIR) == 4);

typedef struct {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
} EFI_IPSEC_FRAGMENT_DATA;
UEFI_LAYOUT(EFI_IPSEC_FRAGMENT_DATA, 16);
UEFI_OFFSET(EFI_IPSEC_FRAGMENT_DATA, FragmentBuffer, 8);

// IpHead is the EFI_IP4_HEADER (or IPv6 header) in network byte order; LastHead points at its last next-protocol
// field. The options and the fragment table may be replaced; the replacements belong to the IPsec driver until the
// caller signals RecycleSignal.
typedef EFI_STATUS(EFIAPI *EFI_IPSEC_PROCESSEXT)(IN EFI_IPSEC2_PROTOCOL *This, IN EFI_HANDLE NicHandle,
                                                 IN UINT8 IpVer, IN OUT VOID *IpHead, IN OUT UINT8 *LastHead,
                                                 IN OUT VOID **OptionsBuffer, IN OUT UINT32 *OptionsLength,
                                                 IN OUT EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                                 IN OUT UINT32 *FragmentCount,
                                                 IN EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                                 OUT EFI_EVENT *RecycleSignal);
// The form without option processing: the options are only read.
typedef EFI_STATUS(EFIAPI *EFI_IPSEC_PROCESS)(IN EFI_IPSEC2_PROTOCOL *This, IN EFI_HANDLE NicHandle, IN UINT8 IpVer,
                                              IN OUT VOID *IpHead, IN UINT8 *LastHead, IN VOID *OptionsBuffer,
                                              IN UINT32 OptionsLength,
                                              IN OUT EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                              IN UINT32 *FragmentCount, IN EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                              OUT EFI_EVENT *RecycleSignal);

struct _EFI_IPSEC2_PROTOCOL {
  EFI_IPSEC_PROCESSEXT ProcessExt;
  EFI_IPSEC_PROCESS Process;
  EFI_EVENT DisabledEvent;
  BOOLEAN DisabledFlag;
};
UEFI_LAYOUT(EFI_IPSEC2_PROTOCOL, 32);
UEFI_OFFSET(EFI_IPSEC2_PROTOCOL, Process, 8);
UEFI_OFFSET(EFI_IPSEC2_PROTOCOL, DisabledEvent, 16);
UEFI_OFFSET(EFI_IPSEC2_PROTOCOL, DisabledFlag, 24);
