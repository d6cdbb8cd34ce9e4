// Address resolution protocol: maps protocol addresses to hardware addresses on one link.
#pragma once
#include <Uefi/Base.h>
#include <Uefi/Protocol/ServiceBinding.h>

// Binary interface through which a network driver keeps and queries an address cache for one
// station address. A child instance is made through the service binding protocol, and its seven
// calls are then reached through the ARP protocol on the child's handle. Configure comes first,
// since it supplies the address type and the timings that the other calls work with. Add, Delete
// and Flush edit the cache, Find reads it back as packed records, and Request starts a lookup that
// Cancel can end.
#define EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID                                                                          \
  { 0xf44c00ee, 0x1f2c, 0x4a00, { 0xaa, 0x09, 0x1c, 0x9f, 0x3e, 0x08, 0x00, 0xa3 } }
#define EFI_ARP_PROTOCOL_GUID                                                                                          \
  { 0xf4b427bb, 0xba21, 0x4f16, { 0xbc, 0x4e, 0x43, 0xe4, 0x16, 0xab, 0x61, 0x9c } }
// An inline variable has one address across all translation units that include this header. It is
// not const because UEFI services take a plain EFI_GUID pointer.
inline EFI_GUID gEfiArpServiceBindingProtocolGuid = EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiArpProtocolGuid = EFI_ARP_PROTOCOL_GUID;

// Has no members of its own, so only the GUID tells this service binding from that of another
// protocol.
typedef EFI_SERVICE_BINDING_PROTOCOL EFI_ARP_SERVICE_BINDING_PROTOCOL;
typedef struct _EFI_ARP_PROTOCOL EFI_ARP_PROTOCOL;

// Find returns entries of this header followed by the hardware and then the protocol address, packed back to back,
// so an entry may start at any byte.
#pragma pack(push, 1)
typedef struct {
  // An Ethernet and IPv4 entry takes 12 + 6 + 4 = 22 bytes, so a second entry would start at
  // offset 22, which is not a multiple of 4.
  UINT32 Size;
  BOOLEAN DenyFlag;
  BOOLEAN StaticFlag;
  UINT16 HwAddressType;
  UINT16 SwAddressType;
  UINT8 HwAddressLength;
  UINT8 SwAddressLength;
} EFI_ARP_FIND_DATA;
#pragma pack(pop)
// The fields fill 12 bytes without padding even when unpacked. Packing here changes no offset and
// only lowers the alignment to 1, which lets a pointer to an entry at an odd address be used.
UEFI_LAYOUT(EFI_ARP_FIND_DATA, 12);
UEFI_OFFSET(EFI_ARP_FIND_DATA, HwAddressType, 6);
UEFI_OFFSET(EFI_ARP_FIND_DATA, SwAddressType, 8);
UEFI_OFFSET(EFI_ARP_FIND_DATA, SwAddressLength, 11);

typedef struct {
  UINT16 SwAddressType;
  UINT8 SwAddressLength;
  // Untyped because the address family varies: SwAddressLength says how many bytes to read here, 4
  // for IPv4.
  VOID *StationAddress;
  UINT32 EntryTimeOut;
  UINT32 RetryCount;
  UINT32 RetryTimeOut;
} EFI_ARP_CONFIG_DATA;
// This record keeps natural alignment: 3 bytes of fields, 5 of padding, the pointer at 8, three
// UINT32 up to 28, then 4 bytes of tail padding.
UEFI_LAYOUT(EFI_ARP_CONFIG_DATA, 32);
UEFI_OFFSET(EFI_ARP_CONFIG_DATA, SwAddressLength, 2);
UEFI_OFFSET(EFI_ARP_CONFIG_DATA, StationAddress, 8);
UEFI_OFFSET(EFI_ARP_CONFIG_DATA, EntryTimeOut, 16);
UEFI_OFFSET(EFI_ARP_CONFIG_DATA, RetryTimeOut, 24);

// A null ConfigData resets the instance instead of configuring it.
typedef EFI_STATUS(EFIAPI *EFI_ARP_CONFIGURE)(IN EFI_ARP_PROTOCOL *This, IN EFI_ARP_CONFIG_DATA *ConfigData OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_ARP_ADD)(IN EFI_ARP_PROTOCOL *This, IN BOOLEAN DenyFlag,
                                        IN VOID *TargetSwAddress OPTIONAL, IN VOID *TargetHwAddress OPTIONAL,
                                        IN UINT32 TimeoutValue, IN BOOLEAN Overwrite);
// Step through Entries by EntryLength, not by sizeof(EFI_ARP_FIND_DATA), which leaves out the
// addresses.
typedef EFI_STATUS(EFIAPI *EFI_ARP_FIND)(IN EFI_ARP_PROTOCOL *This, IN BOOLEAN BySwAddress,
                                         IN VOID *AddressBuffer OPTIONAL, OUT UINT32 *EntryLength OPTIONAL,
                                         OUT UINT32 *EntryCount OPTIONAL, OUT EFI_ARP_FIND_DATA **Entries OPTIONAL,
                                         IN BOOLEAN Refresh);
typedef EFI_STATUS(EFIAPI *EFI_ARP_DELETE)(IN EFI_ARP_PROTOCOL *This, IN BOOLEAN BySwAddress,
                                           IN VOID *AddressBuffer OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_ARP_FLUSH)(IN EFI_ARP_PROTOCOL *This);
// With a ResolvedEvent the answer can arrive after the call returns, so TargetHwAddress must stay
// valid until the event is signaled or the request is cancelled.
typedef EFI_STATUS(EFIAPI *EFI_ARP_REQUEST)(IN EFI_ARP_PROTOCOL *This, IN VOID *TargetSwAddress OPTIONAL,
                                            IN EFI_EVENT ResolvedEvent OPTIONAL, OUT VOID *TargetHwAddress);
typedef EFI_STATUS(EFIAPI *EFI_ARP_CANCEL)(IN EFI_ARP_PROTOCOL *This, IN VOID *TargetSwAddress OPTIONAL,
                                           IN EFI_EVENT ResolvedEvent OPTIONAL);

struct _EFI_ARP_PROTOCOL {
  EFI_ARP_CONFIGURE Configure;
  EFI_ARP_ADD Add;
  EFI_ARP_FIND Find;
  EFI_ARP_DELETE Delete;
  EFI_ARP_FLUSH Flush;
  EFI_ARP_REQUEST Request;
  EFI_ARP_CANCEL Cancel;
};
// Callers reach a member by its offset alone, so the order is part of the interface: Request is
// the sixth pointer, at 5 * 8 = 40.
UEFI_LAYOUT(EFI_ARP_PROTOCOL, 7 * 8);
UEFI_OFFSET(EFI_ARP_PROTOCOL, Request, 5 * 8);
UEFI_OFFSET(EFI_ARP_PROTOCOL, Cancel, 6 * 8);
