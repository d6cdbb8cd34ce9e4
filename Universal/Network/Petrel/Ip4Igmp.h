// IGMPv2 (RFC 2236) with the IGMPv1 fallback (RFC 1112): the service's one list of joined groups, counted per
// join, the MNP multicast filter behind it, reports, delayed answers to queries and leave messages.
//
// Byte order: group addresses are host order, except in the instance group arrays (network order there).
#pragma once
#include <Library/NetLib.h>
#include <Uefi.h>
#include <Uefi/Protocol/Ip4.h>

typedef struct _IP4_SERVICE_CONTEXT IP4_SERVICE_CONTEXT;
typedef struct _IP4_CHILD_INSTANCE IP4_CHILD_INSTANCE;

inline constexpr IP4_ADDR IP4_ALLSYSTEM_ADDRESS = 0xE0000001; // 224.0.0.1
inline constexpr IP4_ADDR IP4_ALLROUTER_ADDRESS = 0xE0000002; // 224.0.0.2, where leaves go

inline constexpr UINT8 IGMP_MEMBERSHIP_QUERY = 0x11;
inline constexpr UINT8 IGMP_V1_MEMBERSHIP_REPORT = 0x12;
inline constexpr UINT8 IGMP_V2_MEMBERSHIP_REPORT = 0x16;
inline constexpr UINT8 IGMP_LEAVE_GROUP = 0x17;

inline constexpr INTN IGMP_UNSOLICIATED_REPORT = 10;    // seconds
inline constexpr INTN IGMP_V1ROUTER_PRESENT = 400;      // seconds
inline constexpr UINT8 IGMP_DEFAULT_MAX_RESPONSE = 100; // tenths of a second, for an IGMPv1 query

// The message on the wire; multi-byte fields network order.
typedef struct {
  UINT8 Type;
  UINT8 MaxRespTime; // tenths of a second; 0 in what this host sends
  UINT16 Checksum;
  IP4_ADDR Group;
} IGMP_HEAD;
UEFI_LAYOUT(IGMP_HEAD, 8);
UEFI_OFFSET(IGMP_HEAD, Checksum, 2);
UEFI_OFFSET(IGMP_HEAD, Group, 4);

typedef struct {
  LIST_ENTRY ListLink; // in GroupList
  INTN RefCnt;         // joins; the all-systems group holds the service's one
  IP4_ADDR MulticastAddress;
  INTN DelayTime; // seconds to this host's report, 0 = none pending; never negative
  BOOLEAN ReportedByThisHost;
  EFI_MAC_ADDRESS MulticastMac;
} IP4_IGMP_GROUP;
UEFI_LAYOUT(IP4_IGMP_GROUP, 80);
UEFI_OFFSET(IP4_IGMP_GROUP, RefCnt, 16);
UEFI_OFFSET(IP4_IGMP_GROUP, MulticastAddress, 24);
UEFI_OFFSET(IP4_IGMP_GROUP, DelayTime, 32);
UEFI_OFFSET(IP4_IGMP_GROUP, ReportedByThisHost, 40);
UEFI_OFFSET(IP4_IGMP_GROUP, MulticastMac, 41);

// The service's IgmpState.
typedef struct {
  INTN V1RouterPresentTicks; // seconds an IGMPv1 router is still assumed present; 0 = none
  LIST_ENTRY GroupList;      // IP4_IGMP_GROUP, newest first
} IGMP_SERVICE_DATA;
UEFI_LAYOUT(IGMP_SERVICE_DATA, 24);
UEFI_OFFSET(IGMP_SERVICE_DATA, GroupList, 8);

// Joins the all-systems group on the link (no report for it).
EFI_STATUS Ip4IgmpStart(IN OUT IP4_SERVICE_CONTEXT *IpSb);
EFI_STATUS Ip4IgmpJoin(IN IP4_CHILD_INSTANCE *IpInstance, IN IP4_ADDR Address);
EFI_STATUS Ip4IgmpLeave(IN IP4_CHILD_INSTANCE *IpInstance, IN IP4_ADDR Address);
// Takes the packet.
EFI_STATUS Ip4IgmpInput(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet);
VOID Ip4IgmpTick(IN IP4_SERVICE_CONTEXT *IpSb);

// A new pool array: the Count addresses of Source, then Addr; NULL when memory is short. The caller frees Source.
IP4_ADDR *Ip4GroupListAppend(IN IP4_ADDR *Source OPTIONAL, IN UINT32 Count, IN IP4_ADDR Addr);
// Removes the first Addr in place, moving the later entries down; the new count.
UINT32 Ip4GroupListRemove(IN OUT IP4_ADDR *Groups OPTIONAL, IN UINT32 Count, IN IP4_ADDR Addr);

// The first group with that address, or NULL. Inline: the address rules classify through it.
inline IP4_IGMP_GROUP *Ip4IgmpFindGroup(IN IGMP_SERVICE_DATA *IgmpCtrl, IN IP4_ADDR Address) {
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &IgmpCtrl->GroupList) {
    IP4_IGMP_GROUP *Group = NET_LIST_USER_STRUCT(Entry, IP4_IGMP_GROUP, ListLink);
    if (Group->MulticastAddress == Address) {
      return Group;
    }
  }
  return nullptr;
}
