// The CAdES library loader against three stand-in libraries: one of another build (refused by
// name, and the next candidate tried), one that lacks an entry point (counts as missing, and is
// tried again on the next call) and one with all seven (loaded once).
#include <gtest/gtest.h>

#include <string>

#include "app/cades.h"

namespace {

TEST(CadesLoader, MissingEntryPointThenCompleteLibrary) {
  // Nothing installed beside the test program; a relative name is never tried.
  for (const std::string& path : CadesLibraryCandidates()) EXPECT_EQ(path.front(), '/') << path;
  EXPECT_FALSE(LoadCAdESLibrary());
  EXPECT_FALSE(LoadCAdESLibraryFrom({"liborvell.so", "/nonexistent/liborvell.so"}));
  EXPECT_EQ(CadesLibraryOpenCount(), 0);

  // Another build's library is refused, and said so once with its file's name.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(LoadCAdESLibraryFrom({ORVELL_STUB_OTHER_BUILD}));
  EXPECT_FALSE(LoadCAdESLibraryFrom({ORVELL_STUB_OTHER_BUILD}));
  std::string refused = "\nThe library '";
  refused += ORVELL_STUB_OTHER_BUILD;
  refused += "' is not of this build of the program and is not used: its stamp names another build.\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), refused);
  EXPECT_EQ(CadesLibraryOpenCount(), 2);

  EXPECT_FALSE(LoadCAdESLibraryFrom({ORVELL_STUB_SIX}));
  EXPECT_EQ(CadesLibraryOpenCount(), 3);
  EXPECT_FALSE(LoadCAdESLibraryFrom({ORVELL_STUB_SIX}));
  EXPECT_EQ(CadesLibraryOpenCount(), 4);
  EXPECT_EQ(CadesEntries().openToEncode, nullptr);

  ASSERT_TRUE(LoadCAdESLibraryFrom({"/nonexistent/liborvell.so", ORVELL_STUB_OTHER_BUILD, ORVELL_STUB_SEVEN}));
  EXPECT_EQ(CadesLibraryOpenCount(), 6);
  EnhancedEncodeInfo info;
  EXPECT_EQ(CadesEntries().openToEncode(0x10001, 0, &info, nullptr, nullptr), reinterpret_cast<HCRYPTMSG>(0x5D));
  EXPECT_NE(CadesEntries().freeBlobArray, nullptr);
  // Loaded once for the rest of the run.
  EXPECT_TRUE(LoadCAdESLibrary());
  EXPECT_TRUE(LoadCAdESLibraryFrom({ORVELL_STUB_SIX}));
  EXPECT_EQ(CadesLibraryOpenCount(), 6);
}

}  // namespace
