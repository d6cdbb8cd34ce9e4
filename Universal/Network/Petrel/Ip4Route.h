// Route tables and their next-hop caches. A table holds routes by prefix length and may chain to a Next table
// (an instance's table to the service's default one); its cache remembers the next hop of each (destination,
// source) pair that has been resolved through it.
//
// Byte order: every address and mask here is host order; only the exported EFI_IP4_ROUTE_TABLE entries are
// network order.
#pragma once
#include <Library/NetLib.h>
#include <Uefi.h>
#include <Uefi/Protocol/Ip4.h>

inline constexpr UINTN IP4_ROUTE_CACHE_BUCKETS = 31;
// A bucket keeps fewer lines than this: the line that would be the IP4_ROUTE_CACHE_MAX-th goes.
inline constexpr UINTN IP4_ROUTE_CACHE_MAX = 64;

// IP4_ROUTE Flags: the route is directly connected (its gateway is 0).
inline constexpr UINT32 IP4_DIRECT_ROUTE = 0x00000001;

// Unsigned 32-bit arithmetic: the high address bits must not turn the bucket index negative.
constexpr UINTN Ip4RouteCacheHash(IP4_ADDR Destination, IP4_ADDR Source) {
  return static_cast<UINTN>(static_cast<UINT32>(Destination ^ Source) % IP4_ROUTE_CACHE_BUCKETS);
}

typedef struct _IP4_ROUTING_TABLE IP4_ROUTING_TABLE;

typedef struct {
  LIST_ENTRY ListLink; // in the PrefixLists entry of its prefix length
  INTN RefCnt;
  IP4_ADDR SubnetAddress; // as added, host bits kept; matching always masks
  IP4_ADDR SubnetMask;
  IP4_ADDR GatewayAddress; // 0 for a directly connected subnet
  UINT32 Flags;
} IP4_ROUTE;
UEFI_LAYOUT(IP4_ROUTE, 40);
UEFI_OFFSET(IP4_ROUTE, RefCnt, 16);
UEFI_OFFSET(IP4_ROUTE, SubnetAddress, 24);
UEFI_OFFSET(IP4_ROUTE, SubnetMask, 28);
UEFI_OFFSET(IP4_ROUTE, GatewayAddress, 32);
UEFI_OFFSET(IP4_ROUTE, Flags, 36);

typedef struct {
  LIST_ENTRY ListLink; // in CacheBuckets[Ip4RouteCacheHash(Destination, Source)]
  INTN RefCnt;         // one for the cache while the line is in it, one per holder
  IP4_ADDR Destination;
  IP4_ADDR Source; // 0 allowed
  IP4_ADDR NextHopAddress;
  UINTN RouteTag; // the IP4_ROUTE that produced the line: compared, never followed
} IP4_ROUTE_CACHE_LINE;
UEFI_LAYOUT(IP4_ROUTE_CACHE_LINE, 48);
UEFI_OFFSET(IP4_ROUTE_CACHE_LINE, RefCnt, 16);
UEFI_OFFSET(IP4_ROUTE_CACHE_LINE, Destination, 24);
UEFI_OFFSET(IP4_ROUTE_CACHE_LINE, Source, 28);
UEFI_OFFSET(IP4_ROUTE_CACHE_LINE, NextHopAddress, 32);
UEFI_OFFSET(IP4_ROUTE_CACHE_LINE, RouteTag, 40);

struct _IP4_ROUTING_TABLE {
  INTN RefCnt;                                      // 1 at creation, +1 for each table whose Next this is
  UINT32 RouteCount;                                // routes in this table's own lists
  LIST_ENTRY PrefixLists[IP4_MASK_NUM];             // list n: the routes of prefix length n, newest first
  IP4_ROUTING_TABLE *Next;                          // searched after this table; set and released by the owner
  LIST_ENTRY CacheBuckets[IP4_ROUTE_CACHE_BUCKETS]; // each most recently used first
};
UEFI_LAYOUT(IP4_ROUTING_TABLE, 1048);
UEFI_OFFSET(IP4_ROUTING_TABLE, RouteCount, 8);
UEFI_OFFSET(IP4_ROUTING_TABLE, PrefixLists, 16);
UEFI_OFFSET(IP4_ROUTING_TABLE, Next, 544);
UEFI_OFFSET(IP4_ROUTING_TABLE, CacheBuckets, 552);

// RefCnt 1, no routes, an empty cache, Next NULL; NULL when memory is short.
IP4_ROUTING_TABLE *Ip4RouteTableCreate(VOID);
// Drops one reference; the last frees the routes, the cache lines and the table. Next is left alone: its
// reference belongs to the owner.
VOID Ip4RouteTableRelease(IN IP4_ROUTING_TABLE *RouteTable);

// EFI_ACCESS_DENIED when a route with the same masked subnet, mask and gateway exists; EFI_INVALID_PARAMETER
// for a mask that is not a prefix mask. A new route is preferred over older ones of the same prefix length.
EFI_STATUS Ip4RouteAdd(IN OUT IP4_ROUTING_TABLE *RouteTable, IN IP4_ADDR Dest, IN IP4_ADDR Netmask,
                       IN IP4_ADDR Gateway);
// Also drops this table's cache lines that came from the route. EFI_NOT_FOUND when there is no such route.
EFI_STATUS Ip4RouteDelete(IN OUT IP4_ROUTING_TABLE *RouteTable, IN IP4_ADDR Dest, IN IP4_ADDR Netmask,
                          IN IP4_ADDR Gateway);

// The best route for Dest along the chain, with a reference for the caller; NULL when none matches.
IP4_ROUTE *Ip4RouteFindLongest(IN IP4_ROUTING_TABLE *RouteTable, IN IP4_ADDR Dest);

// The next hop for (Dest, Src), from this table's cache or resolved and cached. The line carries a reference
// for the caller (Ip4RouteCacheLineRelease). NULL when no route matches or memory is short.
IP4_ROUTE_CACHE_LINE *Ip4RouteLookup(IN IP4_ROUTING_TABLE *RouteTable, IN IP4_ADDR Dest, IN IP4_ADDR Src);
// The line of this table's own cache for (Dest, Src), with a reference taken, or NULL. Nothing is resolved;
// ICMP redirects rewrite the NextHopAddress of the line found.
IP4_ROUTE_CACHE_LINE *Ip4RouteCacheFind(IN IP4_ROUTING_TABLE *RouteTable, IN IP4_ADDR Dest, IN IP4_ADDR Src);

VOID Ip4RouteCacheLineRelease(IN IP4_ROUTE_CACHE_LINE *CacheLine);
VOID Ip4RouteRelease(IN IP4_ROUTE *Route);

// Routes of RouteTable and, with FollowNext, of its Next table, in the order lookups try them: prefix length
// 32 down to 0, at each length the table before its Next, each list newest first.
UINT32 Ip4RouteExportCount(IN IP4_ROUTING_TABLE *RouteTable OPTIONAL, IN BOOLEAN FollowNext);
// Entries must have room for Ip4RouteExportCount entries. SubnetAddress is the subnet AND the mask; all three
// addresses network order.
VOID Ip4RouteExportFill(IN IP4_ROUTING_TABLE *RouteTable OPTIONAL, IN BOOLEAN FollowNext,
                        OUT EFI_IP4_ROUTE_TABLE *Entries);
// The same into a new pool array (the caller frees it) for a child's mode data, following Next. No routes:
// *Entries NULL, *RouteCount 0, EFI_SUCCESS.
EFI_STATUS Ip4RouteTableExport(IN IP4_ROUTING_TABLE *RouteTable OPTIONAL, OUT EFI_IP4_ROUTE_TABLE **Entries,
                               OUT UINT32 *RouteCount);
