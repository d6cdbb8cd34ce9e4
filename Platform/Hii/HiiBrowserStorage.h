// How the form browser reaches a form set's storage: buffer varstores through the HII configuration routing
// protocol (extract: ExtractConfig then ConfigToBlock; submit: BlockToConfig then RouteConfig), EFI varstores
// through the variable services. Configuration strings always carry their header (GUID=...&NAME=...&PATH=...),
// the path being the device path of the driver handle the package list was registered for.
#pragma once
#include "HiiBrowserIfr.h"

// The <ConfigHdr> of Store, in pool. EFI_NOT_FOUND when the form set's driver handle has no device path.
EFI_STATUS BrowserConfigHeader(IN BROWSER_FORMSET *FormSet, IN CONST BROWSER_VARSTORE *Store, OUT CHAR16 **Header);
// Fills Store's copy (and what it counts as saved) from storage and marks it loaded. On failure the copy is left
// as it was.
EFI_STATUS BrowserExtractVarstore(IN BROWSER_FORMSET *FormSet, IN BROWSER_VARSTORE *Store);
// Writes Block (Store->Size bytes) to storage.
EFI_STATUS BrowserSubmitVarstore(IN BROWSER_FORMSET *FormSet, IN BROWSER_VARSTORE *Store, IN CONST UINT8 *Block);
// Block (Store->Size bytes) as a <ConfigResp> for the whole varstore, in pool.
EFI_STATUS BrowserBlockToConfig(IN BROWSER_FORMSET *FormSet, IN CONST BROWSER_VARSTORE *Store, IN CONST UINT8 *Block,
                                OUT CHAR16 **Config);
// Writes the values of Config (with or without its header) into Block (Store->Size bytes); Block is only
// changed when all of Config was taken.
EFI_STATUS BrowserConfigToBlock(IN BROWSER_FORMSET *FormSet, IN CONST BROWSER_VARSTORE *Store, IN CONST CHAR16 *Config,
                                IN OUT UINT8 *Block);
