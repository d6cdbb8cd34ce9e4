// The network library: packet buffers over shared, reference-counted data, the Internet checksum, the item map
// that keeps pending tokens, list helpers, service children, the identity of the link below a service handle,
// the IPv4 address rules and the random seed.
//
// Byte order: every IP4_ADDR below is host order unless its comment says otherwise.
#pragma once
#include <Library/BaseLib.h>
#include <Uefi.h>
#include <Uefi/Protocol/Ip4.h>

//
// Byte order. The platform is little-endian; wire and protocol fields are big-endian.
//
using IP4_ADDR = UINT32;

constexpr UINT16 NTOHS(UINT16 Value) { return static_cast<UINT16>((Value >> 8) | (Value << 8)); }
constexpr UINT16 HTONS(UINT16 Value) { return NTOHS(Value); }
constexpr UINT32 NTOHL(UINT32 Value) {
  return (Value >> 24) | ((Value >> 8) & 0x0000FF00u) | ((Value << 8) & 0x00FF0000u) | (Value << 24);
}
constexpr UINT32 HTONL(UINT32 Value) { return NTOHL(Value); }

// The four address bytes as one UINT32 without reordering them (network order in memory).
inline IP4_ADDR EFI_IP4(const EFI_IPv4_ADDRESS &Address) {
  return static_cast<IP4_ADDR>(Address.Addr[0]) | (static_cast<IP4_ADDR>(Address.Addr[1]) << 8) |
         (static_cast<IP4_ADDR>(Address.Addr[2]) << 16) | (static_cast<IP4_ADDR>(Address.Addr[3]) << 24);
}
// The address as a host-order value.
inline IP4_ADDR EFI_NTOHL(const EFI_IPv4_ADDRESS &Address) { return NTOHL(EFI_IP4(Address)); }

//
// List walks. The _SAFE form allows the current entry to be unlinked (and freed) inside the body.
//
#define NET_LIST_FOR_EACH(Entry, ListHead) BASE_LIST_FOR_EACH(Entry, ListHead)
#define NET_LIST_FOR_EACH_SAFE(Entry, NextEntry, ListHead) BASE_LIST_FOR_EACH_SAFE(Entry, NextEntry, ListHead)
#define NET_LIST_USER_STRUCT(Entry, TYPE, Field) BASE_CR(Entry, TYPE, Field)
#define NET_LIST_USER_STRUCT_S(Entry, TYPE, Field, TestSignature) CR(Entry, TYPE, Field, TestSignature)
#define NET_LIST_HEAD(ListHead, TYPE, Field) NET_LIST_USER_STRUCT((ListHead)->ForwardLink, TYPE, Field)
#define NET_LIST_TAIL(ListHead, TYPE, Field) NET_LIST_USER_STRUCT((ListHead)->BackLink, TYPE, Field)

//
// Packet buffers.
//
inline constexpr UINT32 NET_BUF_SIGNATURE = SIGNATURE_32('n', 'b', 'u', 'f');
inline constexpr UINT32 NET_VECTOR_SIGNATURE = SIGNATURE_32('n', 'v', 'e', 'c');
static_assert(NET_BUF_SIGNATURE == 0x6675626E && NET_VECTOR_SIGNATURE == 0x6365766E);

inline constexpr UINT32 NET_PROTO_DATA_SIZE = 64;

// Vector flag: block 0 was allocated by this library (head room and gathered header).
inline constexpr UINT32 NetVectorOwnsFirstBlock = BIT0;

typedef struct {
  UINT32 Len;
  UINT8 *Data;
} NET_DATA_BLOCK;
UEFI_LAYOUT(NET_DATA_BLOCK, 16);
UEFI_OFFSET(NET_DATA_BLOCK, Data, 8);

// A caller's piece of data. Its layout is that of EFI_IP4_FRAGMENT_DATA, so a transmit token's fragment table
// is passed in as it is.
typedef struct {
  UINT32 Len;
  UINT8 *Data;
} NET_EXTERNAL_FRAGMENT;
UEFI_LAYOUT(NET_EXTERNAL_FRAGMENT, 16);
UEFI_OFFSET(NET_EXTERNAL_FRAGMENT, Data, 8);
static_assert(sizeof(NET_EXTERNAL_FRAGMENT) == sizeof(EFI_IP4_FRAGMENT_DATA) &&
              offsetof(NET_EXTERNAL_FRAGMENT, Len) == offsetof(EFI_IP4_FRAGMENT_DATA, FragmentLength) &&
              offsetof(NET_EXTERNAL_FRAGMENT, Data) == offsetof(EFI_IP4_FRAGMENT_DATA, FragmentBuffer));
static_assert(sizeof(NET_EXTERNAL_FRAGMENT) == sizeof(NET_DATA_BLOCK) &&
              offsetof(NET_EXTERNAL_FRAGMENT, Data) == offsetof(NET_DATA_BLOCK, Data));

// Called once when a vector whose blocks are borrowed dies.
typedef VOID(EFIAPI *NET_VECTOR_FREE)(IN VOID *Arg);

// Allocated with room for exactly BlockCount blocks.
typedef struct {
  UINT32 Signature;
  INTN RefCnt;
  NET_VECTOR_FREE Free; // NULL: the vector owns every block
  VOID *FreeArg;
  UINT32 Flags;
  UINT32 Len; // capacity of all blocks, head room included
  UINT32 BlockCount;
  NET_DATA_BLOCK Blocks[1];
} NET_BLOCK_VECTOR;
UEFI_OFFSET(NET_BLOCK_VECTOR, RefCnt, 8);
UEFI_OFFSET(NET_BLOCK_VECTOR, Free, 16);
UEFI_OFFSET(NET_BLOCK_VECTOR, FreeArg, 24);
UEFI_OFFSET(NET_BLOCK_VECTOR, Flags, 32);
UEFI_OFFSET(NET_BLOCK_VECTOR, Len, 36);
UEFI_OFFSET(NET_BLOCK_VECTOR, BlockCount, 40);
UEFI_OFFSET(NET_BLOCK_VECTOR, Blocks, 48);

// One range of a buffer: BlockHead <= Head <= Tail <= BlockTail.
typedef struct {
  UINT8 *BlockHead;
  UINT8 *BlockTail;
  UINT8 *Head;
  UINT8 *Tail;
  UINT32 Size;
} NET_BLOCK_VIEW;
UEFI_LAYOUT(NET_BLOCK_VIEW, 40);
UEFI_OFFSET(NET_BLOCK_VIEW, Head, 16);
UEFI_OFFSET(NET_BLOCK_VIEW, Size, 32);

typedef union {
  UINT8 *RawData;
  EFI_IP4_HEADER *Ip4;
} NET_IP_HEADER_POINTER;

// Allocated with room for exactly BlockOpNum views.
typedef struct {
  UINT32 Signature;
  INTN RefCnt;
  LIST_ENTRY ListLink; // free for the current holder
  NET_IP_HEADER_POINTER Ip;
  UINT8 ProtocolData[NET_PROTO_DATA_SIZE];
  NET_BLOCK_VECTOR *Vector;
  UINT32 BlockOpNum;
  UINT32 TotalSize;
  NET_BLOCK_VIEW BlockOp[1];
} NET_BUFFER;
UEFI_OFFSET(NET_BUFFER, RefCnt, 8);
UEFI_OFFSET(NET_BUFFER, ListLink, 16);
UEFI_OFFSET(NET_BUFFER, Ip, 32);
UEFI_OFFSET(NET_BUFFER, ProtocolData, 40);
UEFI_OFFSET(NET_BUFFER, Vector, 104);
UEFI_OFFSET(NET_BUFFER, BlockOpNum, 112);
UEFI_OFFSET(NET_BUFFER, TotalSize, 116);
UEFI_OFFSET(NET_BUFFER, BlockOp, 120);

// Buffer life. NetBufferAllocate(0) is refused (NULL).
NET_BUFFER *NetBufferAllocate(IN UINT32 Len);
VOID NetBufferRelease(IN NET_BUFFER *Nbuf);
// Drops one reference; a dying vector frees only the block it allocated itself and never calls its Free
// routine: the caller has handed the borrowed data and the routine on to another buffer.
VOID NetBufferReleaseKeepExternal(IN NET_BUFFER *Nbuf);
NET_BUFFER *NetBufferClone(IN NET_BUFFER *Nbuf);
NET_BUFFER *NetBufferDuplicate(IN NET_BUFFER *Nbuf, IN OUT NET_BUFFER *Duplicate OPTIONAL, IN UINT32 HeadSpace);

// Navigation and export.
UINT8 *NetBufferByteAt(IN NET_BUFFER *Nbuf, IN UINT32 Offset, OUT UINT32 *Index OPTIONAL);
UINT32 NetBufferCopyOut(IN NET_BUFFER *Nbuf, IN UINT32 Offset, IN UINT32 Len, OUT UINT8 *Dest);
EFI_STATUS NetBufferToFragments(IN NET_BUFFER *Nbuf, OUT NET_EXTERNAL_FRAGMENT *ExtFragment, IN OUT UINT32 *ExtNum);

// Building from other data. The fragment table is the caller's; a descriptor the header gather shortens is
// put back before the call returns. Free(FreeArg) runs once when the new packet's data is no longer viewed; a
// NULL Free hands the fragments over instead (they are pool and are freed with the packet).
NET_BUFFER *NetBufferFragment(IN NET_BUFFER *Nbuf, IN UINT32 Offset, IN UINT32 Len, IN UINT32 HeadSpace);
NET_BUFFER *NetBufferFromFragments(IN NET_EXTERNAL_FRAGMENT *ExtFragment, IN UINT32 ExtNum, IN UINT32 HeadSpace,
                                   IN UINT32 HeadLen, IN NET_VECTOR_FREE Free, IN VOID *FreeArg OPTIONAL);
NET_BUFFER *NetBufferFromList(IN LIST_ENTRY *BufList, IN UINT32 HeadSpace, IN UINT32 HeadLen, IN NET_VECTOR_FREE Free,
                              IN VOID *FreeArg OPTIONAL);

// Editing.
VOID NetBufferReserve(IN OUT NET_BUFFER *Nbuf, IN UINT32 Len);
UINT8 *NetBufferAllocateSpace(IN OUT NET_BUFFER *Nbuf, IN UINT32 Len, IN BOOLEAN FromHead);
UINT32 NetBufferTrim(IN OUT NET_BUFFER *Nbuf, IN UINT32 Len, IN BOOLEAN FromHead);

// RFC 1071 sums (not complemented). Storing the complement with a native 16-bit store gives the wire bytes.
UINT16 NetBlockChecksum(IN CONST UINT8 *Bulk, IN UINT32 Len);
UINT16 NetChecksumAdd(IN UINT16 Checksum1, IN UINT16 Checksum2);
UINT16 NetBufferChecksum(IN NET_BUFFER *Nbuf);
// The sum of the 12-byte pseudo-header of UDP and TCP: Src and Dst as they stand in the IPv4 header (network
// order), Len (the transport length) in host order.
UINT16 NetPseudoHeadChecksum(IN IP4_ADDR Src, IN IP4_ADDR Dst, IN UINT8 Proto, IN UINT16 Len);

//
// The item map: key/value pairs in insertion order over entries that are recycled, never freed before Clean.
//
typedef struct {
  LIST_ENTRY Used;     // live entries, oldest first
  LIST_ENTRY Recycled; // spare entries, most recently freed first
  UINTN Count;         // entries on Used
} NET_ITEM_MAP;

typedef struct {
  LIST_ENTRY ListLink;
  VOID *Key;
  VOID *Value;
} NET_ITEM;

// Entries allocated at once when the map runs out of spare ones.
inline constexpr UINTN NET_ITEM_MAP_REFILL = 64;

typedef EFI_STATUS(EFIAPI *NET_ITEM_MAP_CALLBACK)(IN NET_ITEM_MAP *Map, IN NET_ITEM *Item, IN VOID *Arg);

VOID NetItemMapInit(IN OUT NET_ITEM_MAP *Map);
VOID NetItemMapClean(IN OUT NET_ITEM_MAP *Map);
BOOLEAN NetItemMapIsEmpty(IN NET_ITEM_MAP *Map);
EFI_STATUS NetItemMapAppend(IN OUT NET_ITEM_MAP *Map, IN VOID *Key, IN VOID *Value OPTIONAL);
NET_ITEM *NetItemMapFind(IN NET_ITEM_MAP *Map, IN VOID *Key);
BOOLEAN NetItemInMap(IN NET_ITEM_MAP *Map, IN NET_ITEM *Item);
// Item must be in the map; returns its key.
VOID *NetItemMapRemove(IN OUT NET_ITEM_MAP *Map, IN NET_ITEM *Item, OUT VOID **Value OPTIONAL);
// The map must not be empty; removes the oldest entry and returns its key.
VOID *NetItemMapTakeFirst(IN OUT NET_ITEM_MAP *Map, OUT VOID **Value OPTIONAL);
// The callback may remove the entry it is called for, and no other.
EFI_STATUS NetItemMapForEach(IN NET_ITEM_MAP *Map, IN NET_ITEM_MAP_CALLBACK Callback, IN VOID *Arg OPTIONAL);

//
// Lists.
//
typedef EFI_STATUS(EFIAPI *NET_LIST_DESTROY_CALLBACK)(IN LIST_ENTRY *Entry, IN VOID *Context OPTIONAL);

LIST_ENTRY *NetListTakeFirst(IN LIST_ENTRY *Head);
VOID NetListInsertBefore(IN OUT LIST_ENTRY *Existing, IN OUT LIST_ENTRY *New);
// Applies Callback to the entries, pass after pass, until a whole pass leaves the length unchanged. The callback
// may unlink any entries (it owns them).
EFI_STATUS NetListDestroyEntries(IN LIST_ENTRY *List, IN NET_LIST_DESTROY_CALLBACK Callback,
                                 IN VOID *Context OPTIONAL, OUT UINTN *Remaining OPTIONAL);

//
// Handles and service children.
//
BOOLEAN NetHandleInBuffer(IN EFI_HANDLE Handle, IN UINTN Count, IN EFI_HANDLE *Buffer OPTIONAL);
EFI_HANDLE NetNicHandleOf(IN EFI_HANDLE Handle, IN EFI_GUID *ProtocolGuid);
EFI_STATUS NetServiceChildCreate(IN EFI_HANDLE Controller, IN EFI_HANDLE Image, IN EFI_GUID *ServiceBindingGuid,
                                 IN OUT EFI_HANDLE *ChildHandle);
EFI_STATUS NetServiceChildDestroy(IN EFI_HANDLE Controller, IN EFI_HANDLE Image, IN EFI_GUID *ServiceBindingGuid,
                                  IN EFI_HANDLE ChildHandle);

//
// Link identity.
//
EFI_HANDLE NetSnpHandleOf(IN EFI_HANDLE ServiceHandle, OUT EFI_SIMPLE_NETWORK_PROTOCOL **Snp OPTIONAL);
UINT16 NetVlanIdOf(IN EFI_HANDLE ServiceHandle);
EFI_STATUS NetMacAddressOf(IN EFI_HANDLE ServiceHandle, OUT EFI_MAC_ADDRESS *MacAddress, OUT UINTN *AddressSize);
// Pool string (the caller frees it): the MAC in upper-case hexadecimal, then "\" and the VLAN as four digits
// when there is one.
EFI_STATUS NetMacStringOf(IN EFI_HANDLE ServiceHandle, OUT CHAR16 **MacString);

//
// IPv4 addresses (host order) and randomness.
//
inline constexpr UINTN IP4_MASK_MAX = 32;
inline constexpr UINTN IP4_MASK_NUM = 33;

// Indexed by prefix length.
extern const IP4_ADDR Ip4PrefixMasks[IP4_MASK_NUM];

enum : INTN {
  NetAddressClassA = 1,
  NetAddressClassB = 2,
  NetAddressClassC = 3,
  NetAddressClassD = 4,
  NetAddressClassE = 5,
};

// IP4_MASK_NUM when Mask is not a prefix mask.
UINTN NetPrefixLength(IN IP4_ADDR Mask);
INTN NetAddressClass(IN IP4_ADDR Address);
// A Mask of 0 stands for the address's classful mask.
BOOLEAN NetIsUnicastAddress(IN IP4_ADDR Ip, IN IP4_ADDR Mask);
UINT32 NetRandomSeed(VOID);
