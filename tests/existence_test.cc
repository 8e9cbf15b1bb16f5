// The existence test's years: a file last written, in local time, from the
// start of 1980 to the end of 2107 is there; any other counts as missing.
#include <gtest/gtest.h>

#include "support.h"
#include "system.h"

namespace trimtool::testing {
namespace {

struct TStampCase {
  const char* Name;
  int Year, Month, Day, Hour, Minute, Second;
  bool Exists;
};

class ExistenceStampTest : public TFolderTest,
                           public ::testing::WithParamInterface<TStampCase> {};

TEST_P(ExistenceStampTest, HoldsOnlyFor1980To2107LocalTime) {
  const TStampCase& c = GetParam();
  const std::string path = WriteFile("stamped.bin", ContentWithField(10, 0, 0));
  SetLocalLastWriteTime(path, c.Year, c.Month, c.Day, c.Hour, c.Minute,
                        c.Second);
  EXPECT_EQ(FileExists(path), c.Exists);
}

// Two-second steps at the ends: the file system's own date format counts
// seconds in twos.
INSTANTIATE_TEST_SUITE_P(
    Stamps, ExistenceStampTest,
    ::testing::Values(
        TStampCase{"Before1980", 1979, 12, 31, 23, 59, 58, false},
        TStampCase{"Start1980", 1980, 1, 1, 0, 0, 0, true},
        TStampCase{"Inside1980", 1980, 6, 1, 12, 0, 0, true},
        TStampCase{"Today", 2026, 12, 15, 12, 0, 0, true},
        TStampCase{"Inside2107", 2107, 6, 1, 12, 0, 0, true},
        TStampCase{"End2107", 2107, 12, 31, 23, 59, 58, true},
        TStampCase{"After2107", 2108, 1, 1, 0, 0, 0, false},
        TStampCase{"Far2500", 2500, 6, 1, 0, 0, 0, false}),
    TCaseName());

}  // namespace
}  // namespace trimtool::testing
