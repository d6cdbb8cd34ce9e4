// Debug assertions and messages. Both are compiled in (so their expressions always type-check) but, in the
// shipped configuration, disabled: they never change what the code does.
#pragma once

// Gives code assertions and levelled debug messages through macros that test a switch before
// evaluating their arguments. ASSERT tests a compile-time constant, and a failed condition ends in
// DebugAssert, which does not return. DEBUG asks DebugPrintEnabled at run time and only then calls
// DebugPrint. Each level is a separate bit, so levels can be combined with OR.
inline constexpr unsigned long long DEBUG_INIT = 0x00000001, DEBUG_WARN = 0x00000002, DEBUG_LOAD = 0x00000004,
                                    DEBUG_FS = 0x00000008, DEBUG_POOL = 0x00000010, DEBUG_PAGE = 0x00000020,
                                    DEBUG_INFO = 0x00000040, DEBUG_DISPATCH = 0x00000080,
                                    DEBUG_VARIABLE = 0x00000100, DEBUG_BM = 0x00000400, DEBUG_BLKIO = 0x00001000,
                                    DEBUG_NET = 0x00004000, DEBUG_UNDI = 0x00010000, DEBUG_LOADFILE = 0x00020000,
                                    DEBUG_EVENT = 0x00080000, DEBUG_GCD = 0x00100000, DEBUG_CACHE = 0x00200000,
                                    DEBUG_VERBOSE = 0x00400000, DEBUG_ERROR = 0x80000000;

#ifndef FW_DEBUG_ASSERTS
// Applies only if the build has not defined the switch. Use one value for a whole program, since
// the inline DebugAssertEnabled must have the same body everywhere.
#define FW_DEBUG_ASSERTS 0
#endif

// Set by the board (or a test) to see debug messages; assertions follow the build switch only.
extern unsigned long long gDebugPrintErrorLevel;

constexpr bool DebugAssertEnabled() { return FW_DEBUG_ASSERTS != 0; }
bool DebugPrintEnabled();
bool DebugPrintLevelEnabled(unsigned long long ErrorLevel);
// An implementation must halt or loop: the compiler may treat code after the call as unreachable.
[[noreturn]] void DebugAssert(const char *FileName, unsigned long long LineNumber, const char *Description);
void DebugPrint(unsigned long long ErrorLevel, const char *Format, ...);

// With the switch at 0 Expression is compiled but never evaluated, so it must have no needed side
// effects. The do/while makes the macro one statement, usable in an unbraced if/else.
#define ASSERT(Expression)                                                                                             \
  do {                                                                                                                 \
    if (DebugAssertEnabled()) {                                                                                        \
      if (!(Expression)) {                                                                                             \
        DebugAssert(__FILE__, __LINE__, #Expression);                                                                  \
      }                                                                                                                \
    }                                                                                                                  \
  } while (false)

// For Status the reported text is "!EFI_ERROR(Status)", without the value.
#define ASSERT_EFI_ERROR(StatusParameter) ASSERT(!EFI_ERROR(StatusParameter))

// DEBUG((DEBUG_ERROR, "format %r\n", Status));
#define DEBUG(Expression)                                                                                              \
  do {                                                                                                                 \
    if (DebugPrintEnabled()) {                                                                                         \
      DebugPrint Expression;                                                                                           \
    }                                                                                                                  \
  } while (false)

// Opens a block that DEBUG_CODE_END must close in the same function; variables declared between
// them end there.
#define DEBUG_CODE_BEGIN() if (DebugAssertEnabled()) {
#define DEBUG_CODE_END() }
