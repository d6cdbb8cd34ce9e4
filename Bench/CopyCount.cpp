// The counter behind CopyCount.h: bytes and calls per source line of the counting copies of the libraries.
#include "BenchCopies.h"

#include <Library/BaseMemoryLib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Running totals for one source line since the last CopiesReset; CopiesReport divides them by the
// iteration count.
struct COPY_SITE {
  uint64_t Bytes = 0;
  uint64_t Calls = 0;
  uint64_t DataBytes = 0; // of Bytes, those out of the datagram's own buffers
};

struct WATCHED {
  const UINT8 *Start;
  size_t Length;
};
// Ranges are matched by address alone, so an entry stays in force until CopiesReset, whatever
// becomes of its buffer.
std::vector<WATCHED> gWatched;

bool FromDatagram(const void *Source) {
  const auto *Byte = static_cast<const UINT8 *>(Source);
  for (const WATCHED &Buffer : gWatched) {
    // Only the first source byte is tested, against a half-open range: 100 bytes watched at 0x1000
    // match 0x1063 but not 0x1064.
    if (Byte >= Buffer.Start && Byte < Buffer.Start + Buffer.Length) {
      return true;
    }
  }
  return false;
}

// Keyed by file and line; the file names are the compiler's string literals, so the pointer tells them apart.
std::map<std::pair<const char *, UINT32>, COPY_SITE> gSites;
// A depth rather than a flag, so that nested UNCOUNTED_COPIES scopes resume counting only when the
// outermost one ends.
int gPaused = 0;

const char *BaseName(const char *Path) {
  const char *Slash = std::strrchr(Path, '/');
  return Slash != nullptr ? Slash + 1 : Path;
}

} // namespace

VOID *BenchCountedCopyMem(OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length,
                          IN CONST CHAR8 *File, IN UINT32 Line) {
  // Empty copies and copies onto themselves move nothing, so they are left out of the figures but
  // still forwarded below.
  if (gPaused == 0 && Length != 0 && DestinationBuffer != SourceBuffer) {
    COPY_SITE &Site = gSites[{File, Line}];
    Site.Bytes += Length;
    Site.Calls++;
    Site.DataBytes += FromDatagram(SourceBuffer) ? Length : 0;
  }
  return CopyMem(DestinationBuffer, SourceBuffer, Length);
}

namespace Bench {

void CopiesReset() {
  // Watched ranges go too, so CopiesWatch has to be called again after a reset.
  gSites.clear();
  gWatched.clear();
}

void CopiesWatch(const void *Buffer, size_t Length) { gWatched.push_back({static_cast<const UINT8 *>(Buffer), Length}); }

void CopiesReport(benchmark::State &State) {
  // A run without iterations divides by one instead of zero.
  const double Iterations = State.iterations() > 0 ? static_cast<double>(State.iterations()) : 1.0;
  uint64_t Bytes = 0;
  uint64_t Calls = 0;
  uint64_t DataBytes = 0;
  std::string Label;
  for (const auto &[Where, Site] : gSites) {
    Bytes += Site.Bytes;
    Calls += Site.Calls;
    DataBytes += Site.DataBytes;
    char Item[200];
    // Per-iteration figures: 1500000 bytes in 2000 calls over 1000 iterations print as "1500 B in
    // 2"; snprintf cuts an item at 199 characters.
    std::snprintf(Item, sizeof(Item), "%s%s:%u %.6g B in %.6g%s", Label.empty() ? "" : ", ", BaseName(Where.first),
                  Where.second, static_cast<double>(Site.Bytes) / Iterations,
                  static_cast<double>(Site.Calls) / Iterations, Site.DataBytes != 0 ? " (datagram bytes)" : "");
    Label += Item;
  }
  State.counters["copied_bytes"] = static_cast<double>(Bytes) / Iterations;
  State.counters["copied_datagram_bytes"] = static_cast<double>(DataBytes) / Iterations;
  State.counters["copies"] = static_cast<double>(Calls) / Iterations;
  State.SetLabel(Label.empty() ? "no copies" : Label);
}

UNCOUNTED_COPIES::UNCOUNTED_COPIES() { gPaused++; }
UNCOUNTED_COPIES::~UNCOUNTED_COPIES() { gPaused--; }

} // namespace Bench
