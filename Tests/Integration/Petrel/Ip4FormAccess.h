// How a test reaches the configuration form of a running Petrel service, as a setup browser would: the package
// list published for the form handle below the controller, the config access protocol on that handle, and the
// NV record in and out of configuration strings (built here by hand, not by the code under test).
#pragma once
#include "Ip4Config2Nv.h"

#include <Library/DevicePathLib.h>
#include <Uefi.h>
#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/HiiConfigAccess.h>
#include <Uefi/Protocol/HiiConfigRouting.h>
#include <Uefi/Protocol/HiiDatabase.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace FormTest {

inline constexpr EFI_GUID FORM_SET_GUID = {
    0x9b942747, 0x154e, 0x4d29, {0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b}};
inline constexpr EFI_GUID FORM_VENDOR_GUID = {
    0x9fb1a1f3, 0x3b71, 0x4324, {0xb3, 0x9a, 0x74, 0x5c, 0xbb, 0x01, 0x5f, 0xff}};
inline const std::u16string VARSTORE_NAME = u"IP4_CONFIG2_IFR_NVDATA";

struct FORM {
  EFI_HII_HANDLE Hii = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
};

inline std::vector<UINT8> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  return std::vector<UINT8>(Bytes, Bytes + GetDevicePathSize(Path));
}

// The controller's path and the form's vendor node.
inline std::vector<UINT8> FormPathOf(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Controller) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)))) {
    return {};
  }
  std::vector<UINT8> Bytes = PathBytes(Path);
  Bytes.resize(Bytes.size() - 4);
  std::vector<UINT8> Node = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  Node.resize(20);
  std::memcpy(Node.data() + 4, &FORM_VENDOR_GUID, sizeof(EFI_GUID));
  Bytes.insert(Bytes.end(), Node.begin(), Node.end());
  Bytes.insert(Bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Bytes;
}

// The form published for Controller; Handle NULL when there is none.
inline FORM FindForm(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Controller) {
  FORM Found;
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  if (EFI_ERROR(Bs->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database)))) {
    return Found;
  }
  UINTN Size = 0;
  if (Database->ListPackageLists(Database, EFI_HII_PACKAGE_FORMS, nullptr, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return Found;
  }
  std::vector<EFI_HII_HANDLE> Lists(Size / sizeof(EFI_HII_HANDLE));
  Database->ListPackageLists(Database, EFI_HII_PACKAGE_FORMS, nullptr, &Size, Lists.data());
  const std::vector<UINT8> Wanted = FormPathOf(Bs, Controller);
  for (EFI_HII_HANDLE List : Lists) {
    EFI_HANDLE Driver = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (EFI_ERROR(Database->GetPackageListHandle(Database, List, &Driver)) ||
        EFI_ERROR(Bs->HandleProtocol(Driver, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path))) ||
        PathBytes(Path) != Wanted) {
      continue;
    }
    Found.Hii = List;
    Found.Handle = Driver;
    Bs->HandleProtocol(Driver, &gEfiHiiConfigAccessProtocolGuid, reinterpret_cast<VOID **>(&Found.Access));
  }
  return Found;
}

inline std::u16string Hex(const UINT8 *Bytes, size_t Count) {
  static const char16_t Digits[] = u"0123456789abcdef";
  std::u16string Out;
  for (size_t Index = 0; Index < Count; Index++) {
    Out += Digits[Bytes[Index] >> 4];
    Out += Digits[Bytes[Index] & 0xF];
  }
  return Out;
}

// GUID=, NAME= and PATH= of a varstore on the form handle.
inline std::u16string Header(EFI_BOOT_SERVICES *Bs, EFI_HANDLE FormHandle, const EFI_GUID &Guid = FORM_SET_GUID,
                             const std::u16string &Name = VARSTORE_NAME) {
  std::u16string Out = u"GUID=" + Hex(reinterpret_cast<const UINT8 *>(&Guid), sizeof(Guid)) + u"&NAME=";
  for (char16_t Char : Name) {
    UINT8 Pair[2] = {static_cast<UINT8>(Char >> 8), static_cast<UINT8>(Char)};
    Out += Hex(Pair, 2);
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  Bs->HandleProtocol(FormHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path));
  std::vector<UINT8> Bytes = Path != nullptr ? PathBytes(Path) : std::vector<UINT8>{};
  return Out + u"&PATH=" + Hex(Bytes.data(), Bytes.size());
}

// The whole record as one block: "&OFFSET=0&WIDTH=260&VALUE=" and its bytes, the last first.
inline std::u16string Body(const IP4_CONFIG2_IFR_NVDATA &Record) {
  std::vector<UINT8> Reversed(sizeof(Record));
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Record);
  for (size_t Index = 0; Index < sizeof(Record); Index++) {
    Reversed[Index] = Bytes[sizeof(Record) - 1 - Index];
  }
  return u"&OFFSET=0&WIDTH=260&VALUE=" + Hex(Reversed.data(), Reversed.size());
}

// The record a configuration string holds (through the platform's ConfigToBlock); FALSE when it does not parse.
inline bool RecordOf(EFI_BOOT_SERVICES *Bs, const CHAR16 *Config, IP4_CONFIG2_IFR_NVDATA *Record) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  if (EFI_ERROR(Bs->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Routing)))) {
    return false;
  }
  std::memset(Record, 0xEE, sizeof(*Record));
  UINTN Size = sizeof(*Record);
  EFI_STRING Progress = nullptr;
  return !EFI_ERROR(Routing->ConfigToBlock(Routing, const_cast<CHAR16 *>(Config), reinterpret_cast<UINT8 *>(Record),
                                           &Size, &Progress)) &&
         Size == sizeof(*Record) - 1;
}

// ExtractConfig with no request, read back into a record.
inline bool Extract(EFI_BOOT_SERVICES *Bs, const FORM &Form, IP4_CONFIG2_IFR_NVDATA *Record) {
  EFI_STRING Progress = reinterpret_cast<EFI_STRING>(0x1);
  EFI_STRING Results = nullptr;
  if (Form.Access == nullptr || EFI_ERROR(Form.Access->ExtractConfig(Form.Access, nullptr, &Progress, &Results))) {
    return false;
  }
  EXPECT_EQ(Progress, nullptr);
  bool Parsed = RecordOf(Bs, Results, Record);
  Bs->FreePool(Results);
  return Parsed;
}

inline std::u16string Field(const CHAR16 *Chars, size_t Size) {
  std::u16string Out;
  for (size_t Index = 0; Index < Size && Chars[Index] != 0; Index++) {
    Out += Chars[Index];
  }
  return Out;
}

template <size_t N> void SetField(CHAR16 (&Field)[N], const std::u16string &Text) {
  std::memset(Field, 0, sizeof(Field));
  std::memcpy(Field, Text.data(), std::min(Text.size(), N) * sizeof(CHAR16));
}

inline IP4_CONFIG2_IFR_NVDATA MakeRecord(UINT8 Configured, UINT8 Dhcp, const std::u16string &Address,
                                         const std::u16string &Mask, const std::u16string &Gateway,
                                         const std::u16string &Dns) {
  IP4_CONFIG2_IFR_NVDATA Record = {};
  Record.NetworkConfigured = Configured;
  Record.UseDhcp = Dhcp;
  SetField(Record.AddressText, Address);
  SetField(Record.MaskText, Mask);
  SetField(Record.GatewayText, Gateway);
  SetField(Record.DnsText, Dns);
  return Record;
}

} // namespace FormTest
