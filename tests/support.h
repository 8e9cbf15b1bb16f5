// Fixtures shared by the tests: a fresh folder per test, target files with a
// chosen length field, and the standard error of the process captured.
#ifndef TRIMTOOL_TESTS_SUPPORT_H_
#define TRIMTOOL_TESTS_SUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <typeinfo>
#include <vector>

#include "exceptions.h"
#include "system.h"
#include "trim.h"

namespace trimtool::testing {

using TBytes = std::vector<unsigned char>;

// `size` bytes of a pattern that shows any shift or loss, with the length
// field set to `first` and `second` where the file is long enough for them.
TBytes ContentWithField(std::size_t size, unsigned char first,
                        unsigned char second);

// A file's bytes by its path (none where it can't be read), and a file
// written whole.
TBytes ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const TBytes& content);
#ifdef _WIN32
// The same through the wide calls, for a file of any name whose path is of
// any length; `path` is made into the extended form ("\\?\") here.
TBytes ReadWholeFile(const std::wstring& path);
bool WriteWholeFile(const std::wstring& path, const TBytes& content);
// Every name in the folder `folder`, in the order the system lists them.
std::vector<std::wstring> NamesIn(const std::wstring& folder);
#endif

// Names each case of a parameterised test by the Name member of its case.
struct TCaseName {
  template <typename TCase>
  std::string operator()(const ::testing::TestParamInfo<TCase>& c) const {
    return c.param.Name;
  }
};

// `path` as the system names files by it: on Windows converted from the
// ANSI code page, in which the tests write their paths; on POSIX as it is.
TPath AsPath(const std::string& path);
std::string NarrowPath(const TPath& path);

// A test in its own new folder, removed afterwards.
class TFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string PathOf(const std::string& name) const;
  std::string WriteFile(const std::string& name, const TBytes& content) const;
  TBytes ReadFile(const std::string& name) const;
  // Every name in the folder, sorted: shows a stray file at once.
  std::vector<std::string> Names() const;

  std::filesystem::path Folder;
};

// Standard error of this process, as written between construction and Text.
class TStandardErrorCapture {
 public:
  TStandardErrorCapture();
  ~TStandardErrorCapture();
  std::string Text();

 private:
  int FSaved = -1;
  std::filesystem::path FFile;
};

// The message of the failure of class TFailure that trimming `path` raises;
// fails the test when none comes.
template <typename TFailure>
std::string FailureMessageOfTrimming(const std::string& path) {
  try {
    TrimToDeclaredLength(AsPath(path));
  } catch (const TFailure& failure) {
    return failure.Message;
  }
  ADD_FAILURE() << "no " << typeid(TFailure).name() << " raised";
  return std::string();
}

// Sets the last-write time of `path` to a date and time in local time.
void SetLocalLastWriteTime(const std::string& path, int year, int month,
                           int day, int hour, int minute, int second);

// The system's text for a native error as a report carries it.
std::string SystemText(TErrorCode error);

// The report with its eight address digits replaced by "XXXXXXXX", so that it
// can be compared byte for byte; left as it is when it has no such address.
std::string WithoutAddress(const std::string& report);

// Once set, every new of this process fails, however much has been freed:
// for a child process whose heap is to be gone for good.
extern std::atomic<bool> HeapIsGone;

// True when `report` is a whole failure report of `className`: the heading
// with a module and an address, one message line ended by a period, and the
// empty line.
bool HasReportShape(const std::string& report, const std::string& className);

// Whether the tests run under CI=true, where every test must run.
bool UnderCi();

// Skips a test that this machine or file system can't run (`why` says what
// is missing), except under CI=true, where that fails it: a skip there would
// pass unseen.
#define TRIMTOOL_SKIP_UNLESS_UNDER_CI(why)                  \
  do {                                                      \
    if (::trimtool::testing::UnderCi()) FAIL() << (why);    \
    GTEST_SKIP() << (why);                                  \
  } while (false)

}  // namespace trimtool::testing

#endif  // TRIMTOOL_TESTS_SUPPORT_H_
