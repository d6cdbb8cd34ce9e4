// HOB lists for the loader's tests: what the firmware's HOB-list configuration table would point at.
#pragma once
#include <Uefi.h>
#include <Uefi/Pi/Hob.h>

#include <cstring>
#include <utility>
#include <vector>

namespace KestrelTest {

struct HOB_SPEC {
  UINT16 Type;
  UINT32 ResourceType;
  UINT64 Start;
  UINT64 Length;
  UINT16 HobLength = 0; // 0: the record's own size
};

// A HOB list in 8-byte aligned memory, ended by the end-of-list HOB.
inline std::vector<UINT64> MakeHobList(const std::vector<HOB_SPEC> &Hobs) {
  std::vector<UINT8> Bytes;
  for (const HOB_SPEC &Spec : Hobs) {
    EFI_HOB_RESOURCE_DESCRIPTOR Hob = {};
    UINTN Size = Spec.Type == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR ? sizeof(Hob) : sizeof(EFI_HOB_CPU);
    Hob.Header.HobType = Spec.Type;
    Hob.Header.HobLength = Spec.HobLength != 0 ? Spec.HobLength : static_cast<UINT16>(Size);
    Hob.ResourceType = Spec.ResourceType;
    Hob.PhysicalStart = Spec.Start;
    Hob.ResourceLength = Spec.Length;
    const UINT8 *Raw = reinterpret_cast<const UINT8 *>(&Hob);
    Bytes.insert(Bytes.end(), Raw, Raw + Size);
    if (Spec.HobLength == 1) {
      break; // a broken HOB ends what can be read
    }
  }
  EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(End), 0};
  const UINT8 *Raw = reinterpret_cast<const UINT8 *>(&End);
  Bytes.insert(Bytes.end(), Raw, Raw + sizeof(End));
  std::vector<UINT64> List((Bytes.size() + 7) / 8);
  std::memcpy(List.data(), Bytes.data(), Bytes.size());
  return List;
}

// One system-memory resource descriptor per (start, length) of Ram.
inline std::vector<UINT64> SystemMemoryHobList(const std::vector<std::pair<UINT64, UINT64>> &Ram) {
  std::vector<HOB_SPEC> Hobs;
  for (const auto &[Start, Length] : Ram) {
    Hobs.push_back({EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, EFI_RESOURCE_SYSTEM_MEMORY, Start, Length});
  }
  return MakeHobList(Hobs);
}

} // namespace KestrelTest
