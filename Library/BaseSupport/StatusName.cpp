// The names %r prints. The spelling, capitals included, is what every firmware log of this family shows;
// codes 29 and 30 were never assigned but keep their place in the table.
#include <Library/PrintLib.h>

namespace {

constexpr const CHAR8 *mWarningNames[] = {
    "Success",                  // 0
    "Warning Unknown Glyph",    // 1
    "Warning Delete Failure",   // 2
    "Warning Write Failure",    // 3
    "Warning Buffer Too Small", // 4
    "Warning Stale Data",       // 5
};
static_assert(ARRAY_SIZE(mWarningNames) == 6);

// Indexed by the error code less one.
constexpr const CHAR8 *mErrorNames[] = {
    "Load Error",           // 1
    "Invalid Parameter",    // 2
    "Unsupported",          // 3
    "Bad Buffer Size",      // 4
    "Buffer Too Small",     // 5
    "Not Ready",            // 6
    "Device Error",         // 7
    "Write Protected",      // 8
    "Out of Resources",     // 9
    "Volume Corrupt",       // 10
    "Volume Full",          // 11
    "No Media",             // 12
    "Media changed",        // 13
    "Not Found",            // 14
    "Access Denied",        // 15
    "No Response",          // 16
    "No mapping",           // 17
    "Time out",             // 18
    "Not started",          // 19
    "Already started",      // 20
    "Aborted",              // 21
    "ICMP Error",           // 22
    "TFTP Error",           // 23
    "Protocol Error",       // 24
    "Incompatible Version", // 25
    "Security Violation",   // 26
    "CRC Error",            // 27
    "End of Media",         // 28
    "Reserved (29)",        // 29
    "Reserved (30)",        // 30
    "End of File",          // 31
    "Invalid Language",     // 32
    "Compromised Data",     // 33
};
static_assert(ARRAY_SIZE(mErrorNames) == 33);

} // namespace

CONST CHAR8 *EfiStatusName(IN EFI_STATUS Status) {
  if (EFI_ERROR(Status)) {
    UINTN Code = Status & ~MAX_BIT;
    return Code >= 1 && Code <= ARRAY_SIZE(mErrorNames) ? mErrorNames[Code - 1] : NULL;
  }
  return Status < ARRAY_SIZE(mWarningNames) ? mWarningNames[Status] : NULL;
}
