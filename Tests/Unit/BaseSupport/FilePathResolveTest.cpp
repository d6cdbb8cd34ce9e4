/*
 * Runs FilePathResolve over a table of base and name pairs and compares the joined, folded path
 * with the expected text. Rooted selects the form with a leading backslash. Both slashes separate,
 * a rooted name replaces the base, and ".." stops at the root.
 */
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct RESOLVE_CASE {
  const CHAR16 *Base;
  const CHAR16 *Name;
  BOOLEAN Rooted;
  const CHAR16 *Expected;
};

// Shell paths keep their leading '\' (and the root is "\"); volume paths are relative to the volume's root.
TEST(FilePathResolve, JoinsAndFoldsDotsInBothForms) {
  // In the third row ".." removes "efi", "/" counts as "\" and "." disappears, leaving
  // "\boot\x\y".
  const RESOLVE_CASE Cases[] = {
      {u"\\boot", u"..", TRUE, u"\\"},
      {u"\\boot", u"Image", TRUE, u"\\boot\\Image"},
      {u"\\boot\\efi", u"..\\x/./y", TRUE, u"\\boot\\x\\y"},
      {u"\\boot", u"\\abs", TRUE, u"\\abs"},
      {u"\\", u"..\\..", TRUE, u"\\"},
      {u"", u"", TRUE, u"\\"},
      {u"boot", u"..", FALSE, u""},
      {u"boot", u"Image", FALSE, u"boot\\Image"},
      {u"a\\b", u"..\\c", FALSE, u"a\\c"},
      {u"a", u"/b//c\\", FALSE, u"b\\c"},
  };
  for (const RESOLVE_CASE &Case : Cases) {
    CHAR16 *Path = FilePathResolve(Case.Base, Case.Name, Case.Rooted);
    ASSERT_NE(Path, nullptr);
    // Wrapped in std::u16string to compare characters; the bare pointers would compare addresses.
    EXPECT_EQ(std::u16string(Path), std::u16string(Case.Expected))
        << std::string(Case.Base, Case.Base + StrLen(Case.Base)) << " + "
        << std::string(Case.Name, Case.Name + StrLen(Case.Name));
    // The result is a pool allocation that the caller must free.
    FreePool(Path);
  }
}

} // namespace
