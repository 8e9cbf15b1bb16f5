/*
 * Gives the tests their files, their captured error output and their checks of report text. A
 * folder test gets a directory with a random name, and its helpers turn plain names into paths
 * inside it before reading or writing bytes. Captured error output goes through a temporary file:
 * descriptor 2 points there until the text is asked for or the capture is destroyed, so only one
 * capture should be active at a time. The report checks first find the address in the heading and
 * measure everything else from there.
 */
#include "support.h"

#include <cstdlib>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <algorithm>
#include <cctype>

#include "file-failure.h"
#include "system.h"
#include "trim.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>
// These are macros, so on Windows they rewrite every later use of the names, members included: a
// stream's close() would turn into _close(). They stand after the includes so that the headers are
// not affected.
#define dup _dup
#define dup2 _dup2
#define close _close
#define fileno _fileno
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#endif

namespace trimtool::testing {

namespace fs = std::filesystem;

namespace {
fs::path UniqueTemporaryPath(const std::string& stem) {
  // Seeded once per process; later calls draw on from the same generator. The path is only made up
  // here, neither created nor looked up.
  static std::mt19937_64 random{std::random_device{}()};
#ifdef _WIN32
  // Under Wine the temporary folder lies inside the prefix; the working
  // folder is a path of the real file system, as users have theirs.
  const fs::path base = fs::current_path();
#else
  const fs::path base = fs::temp_directory_path();
#endif
  return base /
         (stem + "-" + std::to_string(random() % 1000000000000u));
}
}  // namespace

TBytes ContentWithField(std::size_t size, unsigned char first,
                        unsigned char second) {
  TBytes content(size);
  // Byte 0 is 7, byte 1 is 38, and byte 256 is 8: i / 256 makes each block of 256 differ from the
  // one before, which i * 31 alone would not. The pattern repeats after 65536 bytes.
  for (std::size_t i = 0; i < size; ++i)
    content[i] = static_cast<unsigned char>((i * 31 + i / 256 + 7) & 0xFF);
  if (size > kFirstLengthByteOffset) content[kFirstLengthByteOffset] = first;
  if (size > kSecondLengthByteOffset) content[kSecondLengthByteOffset] = second;
  return content;
}

void TFolderTest::SetUp() {
  Folder = UniqueTemporaryPath("trimtool-test");
  fs::create_directory(Folder);
}

void TFolderTest::TearDown() {
  // gtest calls TearDown even when a derived SetUp skipped before this class's SetUp ran, leaving
  // Folder empty. With an error code these calls report a failure instead of throwing.
  std::error_code ignored;
  // Lets the folder be emptied after a test took rights away from it. Only the folder itself is
  // changed, so a test that shuts a subfolder has to open it again.
  fs::permissions(Folder, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(Folder, ignored);
}

TPath AsPath(const std::string& path) {
#ifdef _WIN32
  // The first call only counts the wide characters. The size is passed explicitly, so no
  // terminating null is counted; an empty path gives 0 and skips the second call.
  const int length = ::MultiByteToWideChar(
      CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (length > 0)
    ::MultiByteToWideChar(CP_ACP, 0, path.data(),
                          static_cast<int>(path.size()), &wide[0], length);
  return wide;
#else
  return path;
#endif
}

#ifdef _WIN32
TBytes ReadWholeFile(const std::wstring& path) {
  // The extended prefix switches off path normalisation, so the path must be absolute and use
  // backslashes. Share mode 0 makes the open fail, and the result empty, while another handle has
  // the file open for reading or writing.
  const HANDLE file =
      ::CreateFileW((L"\\\\?\\" + path).c_str(), GENERIC_READ, 0, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  TBytes content;
  if (file == INVALID_HANDLE_VALUE) return content;
  LARGE_INTEGER size{};
  ::GetFileSizeEx(file, &size);
  content.resize(static_cast<std::size_t>(size.QuadPart));
  DWORD done = 0;
  ::ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &done,
             nullptr);
  ::CloseHandle(file);
  // Keeps only the bytes that were really read, so a failed read does not leave zeros that look
  // like content.
  content.resize(done);
  return content;
}

bool WriteWholeFile(const std::wstring& path, const TBytes& content) {
  const HANDLE file =
      ::CreateFileW((L"\\\\?\\" + path).c_str(), GENERIC_WRITE, 0, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool written =
      ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()),
                  &done, nullptr) &&
      done == content.size();
  // CloseHandle comes first so that the handle is closed even when the write failed; the other
  // order would skip it.
  return ::CloseHandle(file) && written;
}

std::vector<std::wstring> NamesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  const HANDLE search =
      ::FindFirstFileW((L"\\\\?\\" + folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  // FindFirstFileW has already filled in the first entry, so the body runs before the next one is
  // asked for.
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return names;
}
#endif

// Reverses AsPath, but a character that the ANSI code page lacks is replaced, so such a path does
// not survive the round trip.
std::string NarrowPath(const TPath& path) {
#ifdef _WIN32
  const int length =
      ::WideCharToMultiByte(CP_ACP, 0, path.data(), static_cast<int>(path.size()),
                            nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  if (length > 0)
    ::WideCharToMultiByte(CP_ACP, 0, path.data(), static_cast<int>(path.size()),
                          &narrow[0], length, nullptr, nullptr);
  return narrow;
#else
  return path;
#endif
}

// The name may lead into a subfolder, as in "data/real.bin"; the subfolder must already exist
// before a file is written there.
std::string TFolderTest::PathOf(const std::string& name) const {
  // Joined as bytes: a name in the ANSI code page stays as it is, where a
  // path object would convert it.
  return Folder.string() + static_cast<char>(fs::path::preferred_separator) +
         name;
}

TBytes ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(file),
                std::istreambuf_iterator<char>());
}

bool WriteWholeFile(const std::string& path, const TBytes& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(content.data()),
             static_cast<std::streamsize>(content.size()));
  return file.good();
}

std::string TFolderTest::WriteFile(const std::string& name,
                                   const TBytes& content) const {
  const std::string path = PathOf(name);
  // EXPECT and not ASSERT, since gtest's fatal checks need a function returning void. The path is
  // returned even after a failure.
  EXPECT_TRUE(WriteWholeFile(path, content)) << path;
  return path;
}

TBytes TFolderTest::ReadFile(const std::string& name) const {
  // Checked separately because ReadWholeFile returns no bytes both for an empty file and for one
  // it can't open.
  EXPECT_TRUE(std::ifstream(PathOf(name), std::ios::binary).good())
      << PathOf(name);
  return ReadWholeFile(PathOf(name));
}

std::vector<std::string> TFolderTest::Names() const {
  std::vector<std::string> names;
  // Lists one level only: a subfolder appears by name, its content does not. The iterator's order
  // is unspecified, hence the sort.
  for (const auto& entry : fs::directory_iterator(Folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TStandardErrorCapture::TStandardErrorCapture()
    : FFile(UniqueTemporaryPath("trimtool-stderr")) {
  // Text still buffered belongs to the old target and must go out before descriptor 2 is switched.
  std::fflush(stderr);
  FSaved = dup(2);
  std::FILE* file = std::fopen(FFile.string().c_str(), "wb");
  dup2(fileno(file), 2);
  // Descriptor 2 now refers to the open file itself, so closing the stream does not end the
  // redirection.
  std::fclose(file);
}

TStandardErrorCapture::~TStandardErrorCapture() {
  // FSaved is -1 once Text has restored standard error, so it is not restored or closed twice.
  if (FSaved >= 0) {
    dup2(FSaved, 2);
    close(FSaved);
  }
  std::error_code ignored;
  fs::remove(FFile, ignored);
}

// Ends the capture: whatever is written afterwards goes to the original standard error. A second
// call reads the same file again and returns the same text.
std::string TStandardErrorCapture::Text() {
  std::fflush(stderr);
  if (FSaved >= 0) {
    dup2(FSaved, 2);
    close(FSaved);
    FSaved = -1;
  }
  std::ifstream file(FFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file),
                     std::istreambuf_iterator<char>());
}

// A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
// failure.
void SetLocalLastWriteTime(const std::string& path, int year, int month,
                           int day, int hour, int minute, int second) {
#ifdef _WIN32
  SYSTEMTIME parts{};
  parts.wYear = static_cast<WORD>(year);
  parts.wMonth = static_cast<WORD>(month);
  parts.wDay = static_cast<WORD>(day);
  parts.wHour = static_cast<WORD>(hour);
  parts.wMinute = static_cast<WORD>(minute);
  parts.wSecond = static_cast<WORD>(second);
  FILETIME local{}, utc{};
  ASSERT_TRUE(SystemTimeToFileTime(&parts, &local));
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
  const HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, 0,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &utc));
  CloseHandle(file);
#else
  struct tm local {};
  // struct tm counts years from 1900 and months from 0, so February 2001 becomes 101 and 1.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value lets mktime work out whether summer time held on that date; 0 would shift
  // summer dates by an hour.
  local.tm_isdst = -1;
  const time_t when = mktime(&local);
  // The first entry is the access time, which is set to the same moment.
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
#endif
}

std::string SystemText(TErrorCode error) {
  return TrimmedSystemText(SystemErrorText(error));
}

namespace {
constexpr std::size_t kAddressDigits = 8;

// Where the address digits of `report`'s heading start, or npos.
std::size_t AddressIn(const std::string& report) {
  const std::size_t lineEnd = report.find("\r\n");
  // Thirteen characters are the least that " at ", eight digits and a period take up; with fewer,
  // the subtractions below would wrap around.
  if (lineEnd == std::string::npos || lineEnd < kAddressDigits + 5) return std::string::npos;
  // In "Exception E in module m at 0040A1B2." the line ends at 36, so the digits start at 36 - 1 -
  // 8 = 27.
  const std::size_t digits = lineEnd - 1 - kAddressDigits;
  if (report.compare(digits - 4, 4, " at ") != 0 || report[lineEnd - 1] != '.')
    return std::string::npos;
  // Only upper-case hexadecimal digits count. The cast is needed because these functions are
  // undefined for negative char values.
  for (std::size_t i = digits; i < digits + kAddressDigits; ++i)
    if (std::isxdigit(static_cast<unsigned char>(report[i])) == 0 ||
        std::islower(static_cast<unsigned char>(report[i])) != 0)
      return std::string::npos;
  return digits;
}
}  // namespace

std::string WithoutAddress(const std::string& report) {
  const std::size_t digits = AddressIn(report);
  if (digits == std::string::npos) return report;
  // Eight characters replace eight, so the length of the report and all other positions stay the
  // same.
  return report.substr(0, digits) + std::string(kAddressDigits, 'X') +
         report.substr(digits + kAddressDigits);
}

bool UnderCi() {
  const char* ci = std::getenv("CI");
  // Compares the text, not the pointers; only the exact value "true" counts, not "1" or "TRUE".
  return ci != nullptr && ci == std::string("true");
}

bool HasReportShape(const std::string& report, const std::string& className) {
  const std::string start = "Exception " + className + " in module ";
  const std::size_t digits = AddressIn(report);
  if (report.compare(0, start.size(), start) != 0 || digits == std::string::npos)
    return false;
  // If the module is missing, the space before "at" is also the last one of `start`, and the
  // length wraps to npos. The rest of the report is then taken, and the spaces in it make the
  // check below refuse it.
  const std::string module = report.substr(start.size(), digits - 4 - start.size());
  // Skips the digits, the period and the line break: with digits at 27, the message starts at 38.
  const std::size_t messageStart = digits + kAddressDigits + 3;
  const std::string tail = ".\r\n\r\n";
  // The size test must precede the comparison with the tail: it demands at least one character of
  // message, here 38 + 1 + 5 = 44 in all, and keeps the later subtractions from wrapping.
  if (module.empty() || module.find(' ') != std::string::npos ||
      report.size() < messageStart + 1 + tail.size() ||
      report.compare(report.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string message =
      report.substr(messageStart, report.size() - tail.size() - messageStart);
  return message.find_first_of("\r\n") == std::string::npos;
}

}  // namespace trimtool::testing
