// The form browser over form packages from outside: the parser and the evaluator on the opcodes alone, then the
// whole browser on them (registered as a package list with a few strings) driven by a short key script, the
// input ending after it. Whatever the bytes, nothing is read past them and every buffer comes back.
//
// Input: [key count K][K key bytes][the form package's opcodes].
#include "FuzzCore.h"

#include <HiiBrowser.h>
#include <HiiBrowserIfr.h>
#include <HiiDatabase.h>

#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/FormBrowser2.h>
#include <Uefi/Protocol/HiiDatabase.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

struct SERVICES {
  EFI_HII_DATABASE_PROTOCOL *Database;
  EFI_FORM_BROWSER2_PROTOCOL *Browser;
};

SERVICES &Services() {
  static SERVICES Found = [] {
    FuzzCore::Start();
    if (EFI_ERROR(HiiDatabaseInstall()) || EFI_ERROR(HiiBrowserInstall())) {
      Fail("no HII database or form browser");
    }
    SERVICES Services = {nullptr, nullptr};
    gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Services.Database));
    gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Services.Browser));
    if (Services.Database == nullptr || Services.Browser == nullptr) {
      Fail("the protocols are not there");
    }
    return Services;
  }();
  return Found;
}

void Put(std::vector<UINT8> &Bytes, UINT64 Value, size_t Width) {
  for (size_t Index = 0; Index < Width; Index++) {
    Bytes.push_back(Index < 8 ? static_cast<UINT8>(Value >> (8 * Index)) : 0);
  }
}

// A string package whose ids 1 to 8 exist, so prompts and titles resolve.
std::vector<UINT8> Strings() {
  std::vector<UINT8> Body;
  const char Language[] = "en-US";
  UINT32 HeaderSize = static_cast<UINT32>(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + sizeof(Language));
  Put(Body, HeaderSize, 4);
  Put(Body, HeaderSize, 4);
  Put(Body, 0, 34);
  Body.insert(Body.end(), Language, Language + sizeof(Language));
  for (int Index = 1; Index <= 8; Index++) {
    Body.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char C : std::string("Text ") + static_cast<char>('0' + Index)) {
      Put(Body, static_cast<UINT8>(C), 2);
    }
    Put(Body, 0, 2);
  }
  Body.push_back(EFI_HII_SIBT_END);
  std::vector<UINT8> Package;
  Put(Package, (Body.size() + 4) | (static_cast<UINT32>(EFI_HII_PACKAGE_STRINGS) << 24), 4);
  Package.insert(Package.end(), Body.begin(), Body.end());
  return Package;
}

// The keys a script is made of; no 'y', so nothing is ever written to the variable store.
constexpr EFI_INPUT_KEY Keys[] = {
    {SCAN_UP, 0},   {SCAN_DOWN, 0}, {SCAN_NULL, CHAR_CARRIAGE_RETURN}, {SCAN_NULL, u' '}, {SCAN_ESC, 0},
    {SCAN_NULL, u'n'}, {SCAN_NULL, u'7'}, {SCAN_NULL, CHAR_BACKSPACE}, {SCAN_LEFT, 0}, {SCAN_DELETE, 0}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  SERVICES &S = Services();
  FuzzCore::READER Reader = {Data, Size};
  size_t KeyCount = Reader.Byte() % 24;
  size_t Taken = KeyCount;
  const UINT8 *KeyBytes = Reader.Take(Taken);
  size_t IfrSize = Reader.Left();
  const UINT8 *Ifr = Reader.Take(IfrSize);

  FuzzCore::BALANCE Balance;
  {
    // The opcodes alone, in a buffer of exactly their size.
    std::vector<UINT8> Exact(Ifr, Ifr + IfrSize);
    BROWSER_FORMSET *FormSet = nullptr;
    EFI_STATUS Status = BrowserParseFormSet(Exact.data(), Exact.size(), nullptr, &FormSet);
    if (!EFI_ERROR(Status)) {
      for (UINT32 Index = 0; Index < FormSet->StatementCount; Index++) {
        BrowserEvaluateConditions(FormSet, FormSet->Statements[Index].Condition);
      }
      BrowserFreeFormSet(FormSet);
    } else if (FormSet != nullptr) {
      Fail("a refused form set was handed out");
    }
  }
  Balance.Check("parsing");

  // A package list larger than the form package header allows is no package list.
  if (IfrSize + 4 > 0xFFFFFF) {
    return 0;
  }
  std::vector<UINT8> List(16, 0x5A);
  std::vector<UINT8> Packages = Strings();
  Put(Packages, (IfrSize + 4) | (static_cast<UINT32>(EFI_HII_PACKAGE_FORMS) << 24), 4);
  Packages.insert(Packages.end(), Ifr, Ifr + IfrSize);
  Put(Packages, 4 | (static_cast<UINT32>(EFI_HII_PACKAGE_END) << 24), 4);
  Put(List, Packages.size() + 20, 4);
  List.insert(List.end(), Packages.begin(), Packages.end());

  FuzzCore::BALANCE Shown;
  EFI_HII_HANDLE Handle = nullptr;
  if (EFI_ERROR(S.Database->NewPackageList(S.Database, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()),
                                           nullptr, &Handle))) {
    Fail("the package list was refused");
  }
  for (size_t Index = 0; Index < Taken; Index++) {
    const EFI_INPUT_KEY &Key = Keys[KeyBytes[Index] % (sizeof(Keys) / sizeof(Keys[0]))];
    HostedConsolePushKey(Key.ScanCode, Key.UnicodeChar);
  }
  HostedConsoleEndInput(TRUE);
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  S.Browser->SendForm(S.Browser, &Handle, 1, nullptr, 0, nullptr, &Request);
  // Keys the browser left (it may close early) must not reach the next input.
  EFI_INPUT_KEY Left;
  while (gST->ConIn->ReadKeyStroke(gST->ConIn, &Left) == EFI_SUCCESS) {
  }
  HostedConsoleEndInput(FALSE);
  S.Database->RemovePackageList(S.Database, Handle);
  Shown.Check("the browser");
  return 0;
}
