// IPv4 options (RFC 791): checking an option list and choosing the options that go into one fragment. The
// stack only checks and carries options; it records no route and follows no source route.
#pragma once
#include <Uefi.h>

inline constexpr UINT32 IP4_OPTION_MAX_LEN = 40;

inline constexpr UINT8 IP4_OPTION_EOP = 0;    // end of the list
inline constexpr UINT8 IP4_OPTION_NOP = 1;    // no operation, one byte
inline constexpr UINT8 IP4_OPTION_RR = 7;     // record route
inline constexpr UINT8 IP4_OPTION_LSRR = 131; // loose source route
inline constexpr UINT8 IP4_OPTION_SSRR = 137; // strict source route
// Set in the type byte of an option that belongs in every fragment, clear for one that goes in the first only.
inline constexpr UINT8 IP4_OPTION_COPY_MASK = 0x80;

// TRUE when the list is acceptable: Rcvd for the options of a received datagram, FALSE for options an instance
// asks to send. A list longer than 40 bytes, or one whose option runs past its end, is refused.
BOOLEAN Ip4OptionsValidate(IN CONST UINT8 *Option OPTIONAL, IN UINT32 OptionLen, IN BOOLEAN Rcvd);

// The options for one fragment's header, padded with end-of-list bytes to a multiple of 4: all of them for the
// first fragment, the copied ones otherwise (no-operation bytes are always kept). *BufLen is the size of Buf on
// entry and the size of the result on return; nothing to carry gives 0 with Buf untouched. EFI_BUFFER_TOO_SMALL
// when Buf is NULL or short; EFI_INVALID_PARAMETER without BufLen, or for a list longer than 40 bytes or
// whose option lengths do not fit it.
EFI_STATUS Ip4OptionsForFragment(IN CONST UINT8 *Option OPTIONAL, IN UINT32 OptionLen, IN BOOLEAN FirstFragment,
                                 IN OUT UINT8 *Buf OPTIONAL, IN OUT UINT32 *BufLen);
