// Route tables: routes kept by prefix length, longest-prefix match along the Next chain, and the per-table
// next-hop cache in front of it.
#include "Ip4Route.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>

namespace {

// The route starts unlinked, with a single reference. Ip4RouteAdd hands that reference to the
// prefix list, and Ip4RouteDelete or the table's teardown gives it back.
IP4_ROUTE *Ip4RouteCreate(IP4_ADDR Dest, IP4_ADDR Netmask, IP4_ADDR Gateway) {
  auto *Route = static_cast<IP4_ROUTE *>(AllocatePool(sizeof(IP4_ROUTE)));
  if (Route == nullptr) {
    return nullptr;
  }
  InitializeListHead(&Route->ListLink);
  Route->RefCnt = 1;
  Route->SubnetAddress = Dest;
  Route->SubnetMask = Netmask;
  Route->GatewayAddress = Gateway;
  // A zero gateway marks a directly connected subnet. Ip4RouteLookup tests this flag, not the
  // gateway, when it chooses the next hop.
  Route->Flags = (Gateway == 0) ? IP4_DIRECT_ROUTE : 0;
  return Route;
}

// The initial reference stands for the cache's own hold on the line, so whoever hands the line to
// a caller must add another.
IP4_ROUTE_CACHE_LINE *Ip4RouteCacheLineCreate(IP4_ADDR Dest, IP4_ADDR Src, IP4_ADDR NextHop, UINTN RouteTag) {
  auto *CacheLine = static_cast<IP4_ROUTE_CACHE_LINE *>(AllocatePool(sizeof(IP4_ROUTE_CACHE_LINE)));
  if (CacheLine == nullptr) {
    return nullptr;
  }
  InitializeListHead(&CacheLine->ListLink);
  CacheLine->RefCnt = 1;
  CacheLine->Destination = Dest;
  CacheLine->Source = Src;
  CacheLine->NextHopAddress = NextHop;
  CacheLine->RouteTag = RouteTag;
  return CacheLine;
}

// The route of list Length that add and delete consider the same: same subnet under its mask, same gateway.
IP4_ROUTE *Ip4RouteFindSame(IP4_ROUTING_TABLE *RouteTable, UINTN Length, IP4_ADDR Dest, IP4_ADDR Netmask,
                            IP4_ADDR Gateway) {
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &RouteTable->PrefixLists[Length]) {
    IP4_ROUTE *Route = NET_LIST_USER_STRUCT(Entry, IP4_ROUTE, ListLink);
    if (((Dest ^ Route->SubnetAddress) & Netmask) == 0 && Route->GatewayAddress == Gateway) {
      return Route;
    }
  }
  return nullptr;
}

// Every bucket has to be walked: lines are hashed by destination and source, so those made from
// one route can sit anywhere.
VOID Ip4RouteCachePurgeTag(IP4_ROUTING_TABLE *RouteTable, UINTN RouteTag) {
  for (UINTN Index = 0; Index < IP4_ROUTE_CACHE_BUCKETS; Index++) {
    LIST_ENTRY *Entry;
    LIST_ENTRY *Next;
    NET_LIST_FOR_EACH_SAFE(Entry, Next, &RouteTable->CacheBuckets[Index]) {
      IP4_ROUTE_CACHE_LINE *CacheLine = NET_LIST_USER_STRUCT(Entry, IP4_ROUTE_CACHE_LINE, ListLink);
      if (CacheLine->RouteTag == RouteTag) {
        // Unlinking comes before the release, which may free the line. A line still held by a
        // caller survives, but lookups no longer find it.
        RemoveEntryList(Entry);
        Ip4RouteCacheLineRelease(CacheLine);
      }
    }
  }
}

// Takes no reference and leaves the bucket order alone; Ip4RouteLookup and Ip4RouteCacheFind each
// add what they need to the result.
IP4_ROUTE_CACHE_LINE *Ip4RouteCacheSearch(IP4_ROUTING_TABLE *RouteTable, IP4_ADDR Dest, IP4_ADDR Src) {
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &RouteTable->CacheBuckets[Ip4RouteCacheHash(Dest, Src)]) {
    IP4_ROUTE_CACHE_LINE *CacheLine = NET_LIST_USER_STRUCT(Entry, IP4_ROUTE_CACHE_LINE, ListLink);
    if (CacheLine->Destination == Dest && CacheLine->Source == Src) {
      return CacheLine;
    }
  }
  return nullptr;
}

// Network order in memory, whatever the host's byte order.
EFI_IPv4_ADDRESS Ip4ToEfiAddress(IP4_ADDR Address) {
  EFI_IPv4_ADDRESS Result;
  // Shifting takes the most significant byte first: 0xC0A80001 is stored as 192, 168, 0, 1.
  Result.Addr[0] = static_cast<UINT8>(Address >> 24);
  Result.Addr[1] = static_cast<UINT8>(Address >> 16);
  Result.Addr[2] = static_cast<UINT8>(Address >> 8);
  Result.Addr[3] = static_cast<UINT8>(Address);
  return Result;
}

} // namespace

IP4_ROUTING_TABLE *Ip4RouteTableCreate(VOID) {
  auto *RouteTable = static_cast<IP4_ROUTING_TABLE *>(AllocatePool(sizeof(IP4_ROUTING_TABLE)));
  if (RouteTable == nullptr) {
    return nullptr;
  }
  RouteTable->RefCnt = 1;
  RouteTable->RouteCount = 0;
  // AllocatePool does not clear memory, so each list head must be linked to itself before any
  // insert, walk or emptiness test.
  for (UINTN Index = 0; Index < IP4_MASK_NUM; Index++) {
    InitializeListHead(&RouteTable->PrefixLists[Index]);
  }
  RouteTable->Next = nullptr;
  for (UINTN Index = 0; Index < IP4_ROUTE_CACHE_BUCKETS; Index++) {
    InitializeListHead(&RouteTable->CacheBuckets[Index]);
  }
  return RouteTable;
}

VOID Ip4RouteTableRelease(IN IP4_ROUTING_TABLE *RouteTable) {
  ASSERT(RouteTable != nullptr && RouteTable->RefCnt > 0);
  // The lists are torn down only with the last reference; until then another holder may still be
  // searching this table.
  if (--RouteTable->RefCnt > 0) {
    return;
  }
  for (UINTN Index = 0; Index < IP4_MASK_NUM; Index++) {
    while (!IsListEmpty(&RouteTable->PrefixLists[Index])) {
      LIST_ENTRY *Entry = RouteTable->PrefixLists[Index].ForwardLink;
      RemoveEntryList(Entry);
      // This drops just the table's reference. A route obtained through Ip4RouteFindLongest stays
      // allocated until its holder releases it.
      Ip4RouteRelease(NET_LIST_USER_STRUCT(Entry, IP4_ROUTE, ListLink));
    }
  }
  for (UINTN Index = 0; Index < IP4_ROUTE_CACHE_BUCKETS; Index++) {
    while (!IsListEmpty(&RouteTable->CacheBuckets[Index])) {
      LIST_ENTRY *Entry = RouteTable->CacheBuckets[Index].ForwardLink;
      RemoveEntryList(Entry);
      Ip4RouteCacheLineRelease(NET_LIST_USER_STRUCT(Entry, IP4_ROUTE_CACHE_LINE, ListLink));
    }
  }
  FreePool(RouteTable);
}

EFI_STATUS Ip4RouteAdd(IN OUT IP4_ROUTING_TABLE *RouteTable, IN IP4_ADDR Dest, IN IP4_ADDR Netmask,
                       IN IP4_ADDR Gateway) {
  ASSERT(RouteTable != nullptr);
  // The mask picks the list: a mask that is no prefix has no list, and would index past the last.
  UINTN Length = NetPrefixLength(Netmask);
  if (Length > IP4_MASK_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  // Only this table is checked, so the same route may also exist in its Next table.
  if (Ip4RouteFindSame(RouteTable, Length, Dest, Netmask, Gateway) != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  IP4_ROUTE *Route = Ip4RouteCreate(Dest, Netmask, Gateway);
  if (Route == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Lines cached before keep their next hop: a new route only affects destinations resolved from now on.
  InsertHeadList(&RouteTable->PrefixLists[Length], &Route->ListLink);
  // The count must move in step with the lists, because Ip4RouteExportCount sizes the export array
  // from it.
  RouteTable->RouteCount++;
  return EFI_SUCCESS;
}

EFI_STATUS Ip4RouteDelete(IN OUT IP4_ROUTING_TABLE *RouteTable, IN IP4_ADDR Dest, IN IP4_ADDR Netmask,
                          IN IP4_ADDR Gateway) {
  ASSERT(RouteTable != nullptr);
  UINTN Length = NetPrefixLength(Netmask);
  if (Length > IP4_MASK_MAX) {
    // Ip4RouteAdd refuses such a mask, so no stored route can match it.
    return EFI_NOT_FOUND;
  }
  IP4_ROUTE *Route = Ip4RouteFindSame(RouteTable, Length, Dest, Netmask, Gateway);
  if (Route == nullptr) {
    return EFI_NOT_FOUND;
  }
  // No line of this table may outlive the route its tag names.
  Ip4RouteCachePurgeTag(RouteTable, reinterpret_cast<UINTN>(Route));
  RemoveEntryList(&Route->ListLink);
  // Releasing comes last, since it may free the memory that holds the list link and whose address
  // serves as the cache tag.
  Ip4RouteRelease(Route);
  ASSERT(RouteTable->RouteCount > 0);
  RouteTable->RouteCount--;
  return EFI_SUCCESS;
}

IP4_ROUTE *Ip4RouteFindLongest(IN IP4_ROUTING_TABLE *RouteTable, IN IP4_ADDR Dest) {
  // Length first, then the chain: a longer prefix in the Next table beats a shorter one here.
  for (INTN Length = IP4_MASK_MAX; Length >= 0; Length--) {
    for (IP4_ROUTING_TABLE *Table = RouteTable; Table != nullptr; Table = Table->Next) {
      LIST_ENTRY *Entry;
      NET_LIST_FOR_EACH(Entry, &Table->PrefixLists[Length]) {
        IP4_ROUTE *Route = NET_LIST_USER_STRUCT(Entry, IP4_ROUTE, ListLink);
        // The route's own mask decides the match. A mask of 0 clears every differing bit, so a
        // route in list 0 matches any destination and is reached only after all longer prefixes
        // fail.
        if (((Dest ^ Route->SubnetAddress) & Route->SubnetMask) == 0) {
          Route->RefCnt++;
          return Route;
        }
      }
    }
  }
  return nullptr;
}

// A result is cached in RouteTable even when the matching route came from a table further along
// the chain, so the next lookup of the same pair skips the whole search.
IP4_ROUTE_CACHE_LINE *Ip4RouteLookup(IN IP4_ROUTING_TABLE *RouteTable, IN IP4_ADDR Dest, IN IP4_ADDR Src) {
  // The service may be left without a default table after a failed rebuild: nothing routes through it.
  if (RouteTable == nullptr) {
    return nullptr;
  }
  LIST_ENTRY *Bucket = &RouteTable->CacheBuckets[Ip4RouteCacheHash(Dest, Src)];
  IP4_ROUTE_CACHE_LINE *CacheLine = Ip4RouteCacheSearch(RouteTable, Dest, Src);
  if (CacheLine != nullptr) {
    // Moving a hit to the front keeps the bucket in order of use, which the eviction below relies
    // on.
    RemoveEntryList(&CacheLine->ListLink);
    InsertHeadList(Bucket, &CacheLine->ListLink);
    CacheLine->RefCnt++;
    return CacheLine;
  }

  IP4_ROUTE *Route = Ip4RouteFindLongest(RouteTable, Dest);
  if (Route == nullptr) {
    return nullptr;
  }
  IP4_ADDR NextHop = ((Route->Flags & IP4_DIRECT_ROUTE) != 0) ? Dest : Route->GatewayAddress;
  UINTN RouteTag = reinterpret_cast<UINTN>(Route);
  // The line keeps the next hop and the route's address as a plain number, so the reference from
  // the search can go before the line exists.
  Ip4RouteRelease(Route);

  CacheLine = Ip4RouteCacheLineCreate(Dest, Src, NextHop, RouteTag);
  if (CacheLine == nullptr) {
    return nullptr;
  }
  InsertHeadList(Bucket, &CacheLine->ListLink);
  // The line now has two references, the cache's and the caller's, so a later eviction or purge
  // cannot free it while the caller uses it.
  CacheLine->RefCnt++;

  // The bucket is most recently used first, so the lines past the limit are the least recently used.
  UINTN Count = 0;
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  NET_LIST_FOR_EACH_SAFE(Entry, Next, Bucket) {
    // With 63 lines already present, the new one makes 64; the last reaches Count 64 and is
    // dropped, leaving 63. The new line is at the head with Count 1, so it is not the one evicted.
    if (++Count >= IP4_ROUTE_CACHE_MAX) {
      RemoveEntryList(Entry);
      Ip4RouteCacheLineRelease(NET_LIST_USER_STRUCT(Entry, IP4_ROUTE_CACHE_LINE, ListLink));
    }
  }
  return CacheLine;
}

// Unlike Ip4RouteLookup, a hit here does not move the line to the front, so it does not delay its
// eviction.
IP4_ROUTE_CACHE_LINE *Ip4RouteCacheFind(IN IP4_ROUTING_TABLE *RouteTable, IN IP4_ADDR Dest, IN IP4_ADDR Src) {
  if (RouteTable == nullptr) {
    return nullptr;
  }
  IP4_ROUTE_CACHE_LINE *CacheLine = Ip4RouteCacheSearch(RouteTable, Dest, Src);
  if (CacheLine != nullptr) {
    CacheLine->RefCnt++;
  }
  return CacheLine;
}

VOID Ip4RouteCacheLineRelease(IN IP4_ROUTE_CACHE_LINE *CacheLine) {
  ASSERT(CacheLine != nullptr && CacheLine->RefCnt > 0);
  // No unlinking is needed here: the cache holds a reference while the line is in a bucket, so
  // callers must remove it from the bucket before dropping that one.
  if (--CacheLine->RefCnt == 0) {
    FreePool(CacheLine);
  }
}

VOID Ip4RouteRelease(IN IP4_ROUTE *Route) {
  ASSERT(Route != nullptr && Route->RefCnt > 0);
  if (--Route->RefCnt == 0) {
    FreePool(Route);
  }
}

// At most two tables are counted, RouteTable and its direct Next. Ip4RouteExportFill must visit
// exactly the same ones, or it would write past an array sized from this count.
UINT32 Ip4RouteExportCount(IN IP4_ROUTING_TABLE *RouteTable OPTIONAL, IN BOOLEAN FollowNext) {
  if (RouteTable == nullptr) {
    return 0;
  }
  UINT32 Count = RouteTable->RouteCount;
  if (FollowNext && RouteTable->Next != nullptr) {
    Count += RouteTable->Next->RouteCount;
  }
  return Count;
}

VOID Ip4RouteExportFill(IN IP4_ROUTING_TABLE *RouteTable OPTIONAL, IN BOOLEAN FollowNext,
                        OUT EFI_IP4_ROUTE_TABLE *Entries) {
  if (RouteTable == nullptr) {
    return;
  }
  IP4_ROUTING_TABLE *Tables[2] = {RouteTable, FollowNext ? RouteTable->Next : nullptr};
  UINTN Filled = 0;
  // Length is signed so that the loop can end: after list 0 it becomes -1, where an unsigned index
  // would wrap round.
  for (INTN Length = IP4_MASK_MAX; Length >= 0; Length--) {
    for (IP4_ROUTING_TABLE *Table : Tables) {
      if (Table == nullptr) {
        continue;
      }
      LIST_ENTRY *Entry;
      NET_LIST_FOR_EACH(Entry, &Table->PrefixLists[Length]) {
        IP4_ROUTE *Route = NET_LIST_USER_STRUCT(Entry, IP4_ROUTE, ListLink);
        Entries[Filled].SubnetAddress = Ip4ToEfiAddress(Route->SubnetAddress & Route->SubnetMask);
        Entries[Filled].SubnetMask = Ip4ToEfiAddress(Route->SubnetMask);
        Entries[Filled].GatewayAddress = Ip4ToEfiAddress(Route->GatewayAddress);
        Filled++;
      }
    }
  }
  ASSERT(Filled == Ip4RouteExportCount(RouteTable, FollowNext));
}

EFI_STATUS Ip4RouteTableExport(IN IP4_ROUTING_TABLE *RouteTable OPTIONAL, OUT EFI_IP4_ROUTE_TABLE **Entries,
                               OUT UINT32 *RouteCount) {
  ASSERT(Entries != nullptr && RouteCount != nullptr);
  *Entries = nullptr;
  *RouteCount = 0;
  UINT32 Count = Ip4RouteExportCount(RouteTable, TRUE);
  if (Count == 0) {
    return EFI_SUCCESS;
  }
  auto *Array =
      static_cast<EFI_IP4_ROUTE_TABLE *>(AllocatePool(static_cast<UINTN>(Count) * sizeof(EFI_IP4_ROUTE_TABLE)));
  // The outputs were reset on entry and are set only after the fill, so a failed allocation leaves
  // the caller with NULL and 0.
  if (Array == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Ip4RouteExportFill(RouteTable, TRUE, Array);
  *Entries = Array;
  *RouteCount = Count;
  return EFI_SUCCESS;
}
