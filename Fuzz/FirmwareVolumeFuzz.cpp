// Our firmware-volume image format over arbitrary bytes: the check alone and the publication must agree, and a
// published volume is read back through its protocol, every file and the sections of every type we know. All
// of it goes again when the volumes are taken down.
#include "FuzzCore.h"

#include "StorageFirmwareVolume.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/FirmwareVolume2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr UINTN kMaxFiles = 256;

void ReadVolume(EFI_HANDLE Handle) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID **>(&Fv)))) {
    std::fprintf(stderr, "fuzz: a published volume has no protocol\n");
    std::abort();
  }
  std::vector<UINT8> Key(Fv->KeySize, 0);
  for (UINTN Index = 0; Index < kMaxFiles; Index++) {
    EFI_FV_FILETYPE Type = 0; // any type
    EFI_GUID Name;
    EFI_FV_FILE_ATTRIBUTES Attributes = 0;
    UINTN Size = 0;
    if (Fv->GetNextFile(Fv, Key.data(), &Type, &Name, &Attributes, &Size) != EFI_SUCCESS) {
      break;
    }
    VOID *Buffer = nullptr;
    UINTN BufferSize = 0;
    EFI_FV_FILETYPE Found = 0;
    UINT32 Authentication = 0;
    if (Fv->ReadFile(Fv, &Name, &Buffer, &BufferSize, &Found, &Attributes, &Authentication) == EFI_SUCCESS) {
      if (BufferSize != Size || Found != Type) {
        std::fprintf(stderr, "fuzz: a file reads back other than it was listed\n");
        std::abort();
      }
      FreePool(Buffer);
    }
    const EFI_SECTION_TYPE Sections[] = {EFI_SECTION_PE32, EFI_SECTION_USER_INTERFACE, EFI_SECTION_RAW};
    for (EFI_SECTION_TYPE Section : Sections) {
      for (UINTN Instance = 0; Instance < 3; Instance++) {
        VOID *Data = nullptr;
        UINTN DataSize = 0;
        if (Fv->ReadSection(Fv, &Name, Section, Instance, &Data, &DataSize, &Authentication) != EFI_SUCCESS) {
          break;
        }
        FreePool(Data);
      }
    }
  }
}

void Publish(const uint8_t *Data, size_t Size) {
  const EFI_STATUS Checked = StorageCheckFirmwareVolume(Data, Size);
  EFI_HANDLE Handle = nullptr;
  const EFI_STATUS Added = StorageAddFirmwareVolume(Data, Size, &Handle);
  if (Checked != EFI_SUCCESS && Checked != EFI_VOLUME_CORRUPTED) {
    std::fprintf(stderr, "fuzz: the check answered %llx\n", static_cast<unsigned long long>(Checked));
    std::abort();
  }
  if ((Checked == EFI_SUCCESS) != (Added == EFI_SUCCESS) && Added != EFI_OUT_OF_RESOURCES) {
    std::fprintf(stderr, "fuzz: the check (%llx) and the publication (%llx) disagree\n",
                 static_cast<unsigned long long>(Checked), static_cast<unsigned long long>(Added));
    std::abort();
  }
  if (Added == EFI_SUCCESS) {
    ReadVolume(Handle);
  }
  StorageRemoveAllFirmwareVolumes();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // The core keeps a record per protocol GUID until shutdown: only the second pass must give back everything.
  Publish(Data, Size);
  const FuzzCore::BALANCE Balance;
  Publish(Data, Size);
  Balance.Check("the firmware volume");
  return 0;
}
