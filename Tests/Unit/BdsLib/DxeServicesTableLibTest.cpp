// Finding the DXE services table among the system table's configuration tables.
#include "CoreFixture.h"

#include <Library/DxeServicesTableLib.h>

#include <vector>

namespace {

// Runs the library constructor on copies of the system table with different configuration tables
// and checks what it leaves in the global gDS, which is cleared after each test so that no pointer
// to a local table survives.
class DxeServicesTableLibTest : public CoreFixture {
protected:
  void TearDown() override {
    gDS = nullptr;
    CoreFixture::TearDown();
  }
};

TEST_F(DxeServicesTableLibTest, TableIsTakenOnlyWhenItSaysWhatItIs) {
  EFI_DXE_SERVICES Forged = {};
  // Flipping the lowest bit makes the signature wrong while the rest of the header stays
  // plausible, so only a signature check can refuse it.
  Forged.Hdr.Signature = DXE_SERVICES_SIGNATURE ^ 1;
  Forged.Hdr.HeaderSize = sizeof(Forged);
  EFI_CONFIGURATION_TABLE Other = {{0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}}, &Forged};
  EFI_CONFIGURATION_TABLE Wrong = {gEfiDxeServicesTableGuid, &Forged};
  struct CASE {
    const char *What;
    std::vector<EFI_CONFIGURATION_TABLE> Tables; // empty: the core's own list
    EFI_STATUS Status;
  } Cases[] = {
      {"the core's tables", {}, EFI_SUCCESS},
      {"no table with the GUID", {Other}, EFI_NOT_FOUND},
      {"the GUID on a table with another signature", {Other, Wrong}, EFI_NOT_FOUND},
  };
  for (CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    // A copy lets each case swap the table list without touching the core's own system table.
    EFI_SYSTEM_TABLE Copy = *St;
    if (!Case.Tables.empty()) {
      Copy.NumberOfTableEntries = Case.Tables.size();
      Copy.ConfigurationTable = Case.Tables.data();
    }
    // The global starts out pointing at the forged table, so a failing call that leaves it alone
    // is noticed.
    gDS = &Forged;
    EXPECT_EQ(DxeServicesTableLibConstructor(FirmwareImage, &Copy), Case.Status);
    if (Case.Status == EFI_SUCCESS) {
      ASSERT_NE(gDS, nullptr);
      EXPECT_EQ(gDS->Hdr.Signature, DXE_SERVICES_SIGNATURE);
      EXPECT_NE(gDS->Dispatch, nullptr);
    } else {
      EXPECT_EQ(gDS, nullptr) << "a failed lookup keeps no stale table";
    }
  }
  EXPECT_EQ(DxeServicesTableLibConstructor(FirmwareImage, nullptr), EFI_INVALID_PARAMETER);
}

} // namespace
