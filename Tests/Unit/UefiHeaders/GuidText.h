// The registry text form of a GUID, which the GUID tests of this directory compare against.
#pragma once
#include <Uefi.h>

#include <cstdio>
#include <string>

inline std::string GuidText(const EFI_GUID &Guid) {
  char Text[37];
  std::snprintf(Text, sizeof(Text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return Text;
}
