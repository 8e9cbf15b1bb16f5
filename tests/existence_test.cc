// The existence test's years: a file last written, in local time, from the
// start of 1980 to the end of 2107 is there; any other counts as missing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <tuple>

#include "support.h"
#include "system.h"

namespace trimtool::testing {
namespace {

struct TStampCase {
  const char* Name;
  int Year, Month, Day, Hour, Minute, Second;
  bool Exists;
};

// Time zones far from universal time on either side, where the local year
// and the universal year differ at both ends of the range: a test that used
// universal time would fail there. (Under Wine the system's own zone holds.)
#ifdef _WIN32
const char* const kZones[] = {""};
#else
const char* const kZones[] = {"Pacific/Kiritimati", "Etc/GMT+12", "UTC"};
#endif

// The time zone set for the test and put back after it.
class TZoneInUse {
 public:
  explicit TZoneInUse(const char* zone) {
    if (*zone == '\0') return;
    if (const char* saved = std::getenv("TZ")) FSaved = saved;
    FSet = true;
    Use(zone);
  }
  ~TZoneInUse() {
    if (FSet) Use(FSaved.empty() ? nullptr : FSaved.c_str());
  }

 private:
  static void Use([[maybe_unused]] const char* zone) {
#ifndef _WIN32
    if (zone != nullptr)
      setenv("TZ", zone, 1);
    else
      unsetenv("TZ");
    tzset();
#endif
  }
  bool FSet = false;
  std::string FSaved;
};

class ExistenceStampTest
    : public TFolderTest,
      public ::testing::WithParamInterface<std::tuple<const char*, TStampCase>> {
};

TEST_P(ExistenceStampTest, HoldsOnlyFor1980To2107LocalTime) {
  const TZoneInUse zone(std::get<0>(GetParam()));
  const TStampCase& c = std::get<1>(GetParam());
  const std::string path = WriteFile("stamped.bin", ContentWithField(10, 0, 0));
  SetLocalLastWriteTime(path, c.Year, c.Month, c.Day, c.Hour, c.Minute,
                        c.Second);
  EXPECT_EQ(FileExists(path), c.Exists);
}

// Two-second steps at the ends: the file system's own date format counts
// seconds in twos.
INSTANTIATE_TEST_SUITE_P(
    Stamps, ExistenceStampTest,
    ::testing::Combine(::testing::ValuesIn(kZones), ::testing::Values(
        TStampCase{"Before1980", 1979, 12, 31, 23, 59, 58, false},
        TStampCase{"Start1980", 1980, 1, 1, 0, 0, 0, true},
        TStampCase{"Inside1980", 1980, 6, 1, 12, 0, 0, true},
        TStampCase{"Start1981", 1981, 1, 1, 0, 0, 0, true},
        TStampCase{"End2106", 2106, 12, 31, 23, 59, 58, true},
        TStampCase{"Start2107", 2107, 1, 1, 0, 0, 0, true},
        TStampCase{"Today", 2026, 12, 15, 12, 0, 0, true},
        TStampCase{"Inside2107", 2107, 6, 1, 12, 0, 0, true},
        TStampCase{"End2107", 2107, 12, 31, 23, 59, 58, true},
        TStampCase{"After2107", 2108, 1, 1, 0, 0, 0, false},
        TStampCase{"Far2500", 2500, 6, 1, 0, 0, 0, false})),
    [](const auto& c) {
      std::string zone = std::get<0>(c.param);
      for (char& letter : zone)
        if (!std::isalnum(static_cast<unsigned char>(letter))) letter = '_';
      return (zone.empty() ? "" : zone + "_") + std::get<1>(c.param).Name;
    });

}  // namespace
}  // namespace trimtool::testing
