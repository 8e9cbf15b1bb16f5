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

#ifdef _WIN32
#include <windows.h>

#include "process-win32.h"
#endif

namespace trimtool::testing {
namespace {

struct TStampCase {
  const char* Name;
  int Year, Month, Day, Hour, Minute, Second;
  bool Exists;
};

// Time zones far from universal time on either side, where the local year
// and the universal year differ at both ends of the range: a test that used
// universal time would fail there. Each with its distance from universal
// time, which the test checks first: a zone that did not take would pass
// the table unseen.
struct TZone {
  const char* Name;
  int MinutesAhead;  // of universal time
};

const TZone kZones[] = {
    {"Pacific/Kiritimati", 14 * 60}, {"Etc/GMT+12", -12 * 60}, {"UTC", 0}};

// How far this process's local time is ahead of universal time now.
int MinutesAheadOfUniversalTime() {
#ifdef _WIN32
  TIME_ZONE_INFORMATION zone{};
  const DWORD kind = GetTimeZoneInformation(&zone);
  const LONG bias =
      zone.Bias + (kind == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : 0);
  return -static_cast<int>(bias);
#else
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return static_cast<int>(local.tm_gmtoff / 60);
#endif
}

#ifdef _WIN32
// Wine takes a process's zone from TZ as the process starts, and keeps it:
// neither a change of its own environment nor one of a child's started
// through CreateProcess moves it. So each case runs in a new process of the
// tests' program, started for its zone by the shell with TZ set, through
// the build's wine-run; TRIMTOOL_TEST_ZONE tells that process which zone it
// was started for, and it checks that the zone took.
bool StartedFor(const TZone& zone) {
  char name[128] = {};
  const DWORD length =
      GetEnvironmentVariableA("TRIMTOOL_TEST_ZONE", name, sizeof name);
  return length > 0 && length < sizeof name && std::string(name) == zone.Name;
}

void RunTheCaseIn(const TZone& zone, const std::string& folder) {
  const ::testing::TestInfo& test =
      *::testing::UnitTest::GetInstance()->current_test_info();
  char program[MAX_PATH + 1] = {};
  ASSERT_GT(GetModuleFileNameA(nullptr, program, MAX_PATH), 0u);
  std::string wineRun = UnixPathOf(TRIMTOOL_PROGRAM);
  wineRun = wineRun.substr(0, wineRun.rfind('/')) + "/wine-run";
  const int ended = RunShellScript(
      std::string("TRIMTOOL_TEST_ZONE='") + zone.Name + "' TZ='" +
          zone.Name + "' '" + wineRun + "' '" +
          UnixPathOf(program) + "' --gtest_filter='" +
          test.test_suite_name() + "." + test.name() +
          "' </dev/null >in-zone 2>&1",
      folder, 120);
  const TBytes bytes = ReadWholeFile(folder + "\\in-zone");
  const std::string output(bytes.begin(), bytes.end());
  EXPECT_EQ(ended, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}
#endif

// The time zone set for the test and put back after it.
class TZoneInUse {
 public:
  explicit TZoneInUse(const char* zone) {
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
      public ::testing::WithParamInterface<std::tuple<TZone, TStampCase>> {
};

TEST_P(ExistenceStampTest, HoldsOnlyFor1980To2107LocalTime) {
  const TZone& zone = std::get<0>(GetParam());
#ifdef _WIN32
  if (!StartedFor(zone)) return RunTheCaseIn(zone, Folder.string());
#endif
  const TZoneInUse inUse(zone.Name);
  ASSERT_EQ(MinutesAheadOfUniversalTime(), zone.MinutesAhead)
      << "the zone " << zone.Name << " is not in use";
  const TStampCase& c = std::get<1>(GetParam());
  const std::string path = WriteFile("stamped.bin", ContentWithField(10, 0, 0));
  SetLocalLastWriteTime(path, c.Year, c.Month, c.Day, c.Hour, c.Minute,
                        c.Second);
  EXPECT_EQ(FileExists(AsPath(path)), c.Exists);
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
      std::string zone = std::get<0>(c.param).Name;
      for (char& letter : zone)
        if (!std::isalnum(static_cast<unsigned char>(letter))) letter = '_';
      return zone + "_" + std::get<1>(c.param).Name;
    });

}  // namespace
}  // namespace trimtool::testing
