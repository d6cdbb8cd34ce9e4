// Option lists are at most 40 bytes; every length byte is checked against what is left before the bytes after
// it are read, so a truncated option is refused rather than read past the end of the header.
#include "Ip4Option.h"

#include <Library/BaseMemoryLib.h>

BOOLEAN Ip4OptionsValidate(IN CONST UINT8 *Option OPTIONAL, IN UINT32 OptionLen, IN BOOLEAN Rcvd) {
  if (OptionLen == 0) {
    return TRUE;
  }
  if (Option == nullptr || OptionLen > IP4_OPTION_MAX_LEN) {
    return FALSE;
  }

  UINT32 Cur = 0;
  while (Cur < OptionLen) {
    UINT8 Type = Option[Cur];
    UINT32 Remaining = OptionLen - Cur;

    if (Type == IP4_OPTION_EOP) {
      return TRUE;
    }
    if (Type == IP4_OPTION_NOP) {
      Cur++;
      continue;
    }
    // Every other kind has a length byte.
    if (Remaining < 2) {
      return FALSE;
    }
    UINT32 Len = Option[Cur + 1];

    if (Type == IP4_OPTION_RR || Type == IP4_OPTION_LSRR || Type == IP4_OPTION_SSRR) {
      if (Len > Remaining || Len <= 2) {
        return FALSE;
      }
      // Len >= 3 and within the list, so the pointer byte is there.
      UINT32 Point = Option[Cur + 2];
      if ((Len - 3) % 4 != 0 || Point > Len + 1 || Point % 4 != 0) {
        return FALSE;
      }
      if (Type != IP4_OPTION_RR) {
        // Source routes are not forwarded: a received one must be used up (this host is its end), and one
        // an instance sends must not have been started.
        if (Rcvd ? (Point != Len + 1) : (Point != 4)) {
          return FALSE;
        }
      }
      Cur += Len;
      continue;
    }

    if (Len > Remaining || Len <= 1) {
      return FALSE;
    }
    Cur += Len;
  }
  return TRUE;
}

EFI_STATUS Ip4OptionsForFragment(IN CONST UINT8 *Option OPTIONAL, IN UINT32 OptionLen, IN BOOLEAN FirstFragment,
                                 IN OUT UINT8 *Buf OPTIONAL, IN OUT UINT32 *BufLen) {
  // The work area is 40 bytes: a longer or malformed list would overrun it (or, with a zero length, never end).
  if (BufLen == nullptr || OptionLen > IP4_OPTION_MAX_LEN || (OptionLen != 0 && Option == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8 OptBuf[IP4_OPTION_MAX_LEN];
  UINT32 Len = 0;
  UINT32 Cur = 0;
  while (Cur < OptionLen) {
    UINT8 Type = Option[Cur];
    if (Type == IP4_OPTION_EOP) {
      break;
    }
    if (Type == IP4_OPTION_NOP) {
      OptBuf[Len++] = IP4_OPTION_NOP;
      Cur++;
      continue;
    }
    if (OptionLen - Cur < 2) {
      return EFI_INVALID_PARAMETER;
    }
    UINT32 Size = Option[Cur + 1];
    if (Size < 2 || Size > OptionLen - Cur) {
      return EFI_INVALID_PARAMETER;
    }
    if (FirstFragment || (Type & IP4_OPTION_COPY_MASK) != 0) {
      CopyMem(OptBuf + Len, Option + Cur, Size);
      Len += Size;
    }
    Cur += Size;
  }

  if (Len == 0) {
    *BufLen = 0;
    return EFI_SUCCESS;
  }
  // The pad starts with an end-of-list byte; the rest are zero too.
  UINT32 Padded = (Len + 3) & ~3u;
  if (Buf == nullptr || *BufLen < Padded) {
    *BufLen = Padded;
    return EFI_BUFFER_TOO_SMALL;
  }
  ZeroMem(Buf, Padded);
  CopyMem(Buf, OptBuf, Len);
  *BufLen = Padded;
  return EFI_SUCCESS;
}
