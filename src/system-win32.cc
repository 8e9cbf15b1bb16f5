// The Win32 half of the system layer.
//
// Divisions: the seam (every system call, one method each, and the
// conversions the half shares); the run (the command line, the existence
// test, the beep, the report's texts and place, memory, the random bits of
// a new name); files (what a look at an open file tells, the exclusive
// open, reads and writes). The replacement itself is in
// replacement-win32.cc, what the file carries over to it in
// protection-win32.cc.
#include "system-win32.h"

#include <aclapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <random>
#include <vector>

#include "command_line.h"
#include "file-failure.h"
#include "system.h"

namespace trimtool {

// ---- The seam ------------------------------------------------------------------

namespace {

// The file system redirector off for one call that names a file, on the
// calling thread alone, where the process runs under WOW64: a 32-bit
// program's path under System32 would otherwise reach SysWOW64's file of
// the same name. Off for no longer than the call, as the documentation of
// Wow64DisableWow64FsRedirection asks: a DLL that the system loads meanwhile
// (the security calls load one on their first use) would be looked for in
// the 64-bit System32. Done() is false, with the system's error set, where
// the redirector could not be turned off or the process not asked.
class TRedirectorOff {
 public:
  explicit TRedirectorOff(TWin32Calls& calls) : FCalls(calls) {
    BOOL wow64 = FALSE;
    if (!FCalls.IsWow64Process(&wow64)) return;
    if (!wow64) {
      FDone = true;
      return;
    }
    FOff = FCalls.DisableFsRedirection(&FOld) != FALSE;
    FDone = FOff;
  }
  ~TRedirectorOff() {
    if (!FOff) return;
    // The call's own error is what its caller asks for; the redirector's
    // return fails only for a value it did not give, so nothing is lost.
    const DWORD error = ::GetLastError();
    FCalls.RevertFsRedirection(FOld);
    ::SetLastError(error);
  }
  TRedirectorOff(const TRedirectorOff&) = delete;
  TRedirectorOff& operator=(const TRedirectorOff&) = delete;
  bool Done() const { return FDone; }

 private:
  TWin32Calls& FCalls;
  void* FOld = nullptr;
  bool FOff = false;
  bool FDone = false;
};

}  // namespace

HANDLE TWin32Calls::CreateFileW(const wchar_t* name, DWORD access,
                                DWORD shareMode, DWORD disposition,
                                DWORD attributes) {
  const TRedirectorOff off(*this);
  if (!off.Done()) return INVALID_HANDLE_VALUE;
  return ::CreateFileW(name, access, shareMode, nullptr, disposition,
                       attributes, nullptr);
}
HANDLE TWin32Calls::CreateFileWithSecurityW(const wchar_t* name, DWORD access,
                                            DWORD shareMode, DWORD disposition,
                                            DWORD attributes,
                                            PSECURITY_DESCRIPTOR security) {
  const TRedirectorOff off(*this);
  if (!off.Done()) return INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES given{sizeof given, security, FALSE};
  return ::CreateFileW(name, access, shareMode, &given, disposition,
                       attributes, nullptr);
}
BOOL TWin32Calls::ReadFile(HANDLE file, void* buffer, DWORD count,
                           DWORD* done) {
  return ::ReadFile(file, buffer, count, done, nullptr);
}
BOOL TWin32Calls::WriteFile(HANDLE file, const void* buffer, DWORD count,
                            DWORD* done) {
  return ::WriteFile(file, buffer, count, done, nullptr);
}
BOOL TWin32Calls::CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
BOOL TWin32Calls::DuplicateHandle(HANDLE file, HANDLE* duplicate) {
  const HANDLE process = ::GetCurrentProcess();
  return ::DuplicateHandle(process, file, process, duplicate, 0, FALSE,
                           DUPLICATE_SAME_ACCESS);
}
BOOL TWin32Calls::GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  return ::GetFileSizeEx(file, size);
}
BOOL TWin32Calls::GetFileInformationByHandle(HANDLE file,
                                             BY_HANDLE_FILE_INFORMATION* info) {
  return ::GetFileInformationByHandle(file, info);
}
BOOL TWin32Calls::GetFileIdInfo(HANDLE file, FILE_ID_INFO* info) {
  return ::GetFileInformationByHandleEx(file, FileIdInfo, info, sizeof *info);
}
DWORD TWin32Calls::GetFinalPathNameByHandleW(HANDLE file, wchar_t* path,
                                             DWORD length) {
  return ::GetFinalPathNameByHandleW(file, path, length,
                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
}
BOOL TWin32Calls::FlushFileBuffers(HANDLE file) {
  return ::FlushFileBuffers(file);
}
BOOL TWin32Calls::SetFilePointerEx(HANDLE file, LARGE_INTEGER position) {
  return ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
}
BOOL TWin32Calls::SetEndOfFile(HANDLE file) { return ::SetEndOfFile(file); }
BOOL TWin32Calls::SetFileBasicInfo(HANDLE file, FILE_BASIC_INFO* info) {
  return ::SetFileInformationByHandle(file, FileBasicInfo, info, sizeof *info);
}
DWORD TWin32Calls::GetSecurityInfo(HANDLE file,
                                   PSECURITY_DESCRIPTOR* descriptor) {
  // The label, resource attributes and scoped policy are read with
  // READ_CONTROL, as the owner, group and DACL are: a file that carries any
  // is not replaced by one without them.
  return ::GetSecurityInfo(file, SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION |
                               GROUP_SECURITY_INFORMATION |
                               DACL_SECURITY_INFORMATION |
                               LABEL_SECURITY_INFORMATION |
                               ATTRIBUTE_SECURITY_INFORMATION |
                               SCOPE_SECURITY_INFORMATION,
                           nullptr, nullptr, nullptr, nullptr, descriptor);
}
DWORD TWin32Calls::SetSecurityInfo(HANDLE file, SECURITY_INFORMATION what,
                                   PSID owner, PSID group, PACL dacl) {
  return ::SetSecurityInfo(file, SE_FILE_OBJECT, what, owner, group, dacl,
                           nullptr);
}
DWORD TWin32Calls::AdjustTokenPrivileges(const wchar_t* privilege,
                                         TPrivilegeState state) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES,
                          &token))
    return ::GetLastError();
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes =
      state == TPrivilegeState::Enabled ? SE_PRIVILEGE_ENABLED : 0;
  // A success sets the last error too: ERROR_NOT_ALL_ASSIGNED where the
  // token does not hold the privilege.
  if (::LookupPrivilegeValueW(nullptr, privilege,
                              &privileges.Privileges[0].Luid))
    ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  const DWORD error = ::GetLastError();
  ::CloseHandle(token);
  return error;
}
DWORD TWin32Calls::DuplicateEncryptionInfoFile(const wchar_t* from,
                                               const wchar_t* to,
                                               PSECURITY_DESCRIPTOR security) {
  // Found as the run needs it: a system without it (Wine) still starts the
  // program, and an encrypted file is then cut where it lies.
  using TDuplicate = DWORD(WINAPI*)(LPCWSTR, LPCWSTR, DWORD, DWORD,
                                    LPSECURITY_ATTRIBUTES);
  const HMODULE advapi = ::GetModuleHandleW(L"advapi32.dll");
  const auto duplicate = reinterpret_cast<TDuplicate>(reinterpret_cast<void*>(
      advapi == nullptr
          ? nullptr
          : ::GetProcAddress(advapi, "DuplicateEncryptionInfoFile")));
  if (duplicate == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  // Where a DLL that it loads can't be found with the redirector off, it
  // fails, and the file is cut where it lies: never the file of the same
  // name in SysWOW64.
  const TRedirectorOff off(*this);
  if (!off.Done()) return ::GetLastError();
  SECURITY_ATTRIBUTES given{sizeof given, security, FALSE};
  return duplicate(from, to, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, &given);
}
BOOL TWin32Calls::CompressFile(HANDLE file) {
  USHORT format = COMPRESSION_FORMAT_DEFAULT;
  DWORD returned = 0;
  return ::DeviceIoControl(file, FSCTL_SET_COMPRESSION, &format, sizeof format,
                           nullptr, 0, &returned, nullptr);
}
BOOL TWin32Calls::MarkForDeletion(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition);
}
BOOL TWin32Calls::SetConsoleCtrlHandler(PHANDLER_ROUTINE handler,
                                        TConsoleHandling handling) {
  return ::SetConsoleCtrlHandler(handler, handling == TConsoleHandling::Add);
}
BOOL TWin32Calls::MoveFileExW(const wchar_t* from, const wchar_t* to,
                              DWORD flags) {
  const TRedirectorOff off(*this);
  return off.Done() && ::MoveFileExW(from, to, flags);
}
BOOL TWin32Calls::RenameByHandle(HANDLE file, const wchar_t* to, DWORD flags) {
  // FILE_RENAME_INFO as FileRenameInfoEx takes it, with its flags where
  // FileRenameInfo has a BOOLEAN; the headers give both only to programs
  // for Windows 10 version 1607 and later. It ends in the name, which takes
  // the room it needs.
  struct TRenameInfoEx {
    DWORD Flags;
    HANDLE RootDirectory;
    DWORD FileNameLength;
    WCHAR FileName[1];
  };
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  const std::size_t nameBytes = std::wcslen(to) * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(TRenameInfoEx, FileName) +
                                    nameBytes + sizeof(wchar_t));
  auto* rename = reinterpret_cast<TRenameInfoEx*>(buffer.data());
  rename->Flags = flags;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(rename->FileName, to, nameBytes + sizeof(wchar_t));
  const TRedirectorOff off(*this);
  return off.Done() &&
         ::SetFileInformationByHandle(file, kFileRenameInfoEx, rename,
                                      static_cast<DWORD>(buffer.size()));
}
BOOL TWin32Calls::DeleteFileW(const wchar_t* name) {
  const TRedirectorOff off(*this);
  return off.Done() && ::DeleteFileW(name);
}
DWORD TWin32Calls::GetFileAttributesW(const wchar_t* name) {
  const TRedirectorOff off(*this);
  return off.Done() ? ::GetFileAttributesW(name) : INVALID_FILE_ATTRIBUTES;
}
HANDLE TWin32Calls::FindFirstFileW(const wchar_t* name,
                                   WIN32_FIND_DATAW* found) {
  const TRedirectorOff off(*this);
  return off.Done() ? ::FindFirstFileW(name, found) : INVALID_HANDLE_VALUE;
}
BOOL TWin32Calls::GetVolumeInformationByHandleW(HANDLE file,
                                                DWORD* longestName,
                                                DWORD* fileSystemFlags) {
  return ::GetVolumeInformationByHandleW(file, nullptr, 0, nullptr,
                                         longestName, fileSystemFlags, nullptr,
                                         0);
}
HANDLE TWin32Calls::FindFirstStreamW(const wchar_t* name,
                                     WIN32_FIND_STREAM_DATA* found) {
  const TRedirectorOff off(*this);
  return off.Done() ? ::FindFirstStreamW(name, FindStreamInfoStandard, found, 0)
                    : INVALID_HANDLE_VALUE;
}
BOOL TWin32Calls::FindNextStreamW(HANDLE search,
                                  WIN32_FIND_STREAM_DATA* found) {
  return ::FindNextStreamW(search, found);
}
BOOL TWin32Calls::FindClose(HANDLE search) { return ::FindClose(search); }
void* TWin32Calls::Malloc(std::size_t size) { return std::malloc(size); }
BOOL TWin32Calls::IsWow64Process(BOOL* wow64) {
  return ::IsWow64Process(::GetCurrentProcess(), wow64);
}
BOOL TWin32Calls::DisableFsRedirection(void** old) {
  return ::Wow64DisableWow64FsRedirection(old);
}
BOOL TWin32Calls::RevertFsRedirection(void* old) {
  return ::Wow64RevertWow64FsRedirection(old);
}

namespace {

TWin32Calls gSystemCalls;
TWin32Calls* gCallsInUse = &gSystemCalls;

// The largest count that one ReadFile or WriteFile takes.
DWORD ClampedCount(std::size_t count) {
  return static_cast<DWORD>(std::min<std::size_t>(count, 0x7FFFF000u));
}

}  // namespace

TWin32Calls& Win32Calls() { return *gCallsInUse; }

void UseWin32Calls(TWin32Calls* calls) {
  gCallsInUse = calls != nullptr ? calls : &gSystemCalls;
}

namespace {

// `path` made absolute against the working folder by Win32's rules, or
// `path` itself where the system can't.
std::wstring FullWidePathOf(const std::wstring& path) {
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  const DWORD length =
      ::GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
  if (length == 0 || length >= needed) return path;
  full.resize(length);
  return full;
}

}  // namespace

namespace {

const wchar_t kExtendedPrefix[] = L"\\\\?\\";
const wchar_t kDevicePrefix[] = L"\\\\.\\";

bool StartsWith(const std::wstring& text, const wchar_t* start) {
  return text.compare(0, std::wcslen(start), start) == 0;
}

// The extended form of `path` whatever its length, where it has one.
std::wstring AlwaysExtended(const std::wstring& path) {
  if (StartsWith(path, kExtendedPrefix) || StartsWith(path, kDevicePrefix))
    return path;
  const std::wstring full = FullWidePathOf(path);
  // "\\server\share\..." and "C:\...": a device name that the full path
  // maps to ("\\.\nul") is left to Win32's rules.
  if (StartsWith(full, kDevicePrefix)) return path;
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return kExtendedPrefix + full;
}

}  // namespace

std::wstring ExtendedPath(const std::wstring& path) {
  if (StartsWith(path, kExtendedPrefix) || StartsWith(path, kDevicePrefix) ||
      FullWidePathOf(path).size() < MAX_PATH)
    return path;
  return AlwaysExtended(path);
}

bool ConvertExactly(const std::wstring& text, UINT codePage,
                    std::string& converted) {
  converted.clear();
  if (text.empty()) return true;
  const UINT page = codePage == CP_ACP ? ::GetACP() : codePage;
  // UTF-8 holds every character but a lone surrogate; it takes no default
  // character, and no flag but the one that refuses that.
  const bool utf8 = page == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* const replaced = utf8 ? nullptr : &usedDefault;
  const int wideLength = static_cast<int>(text.size());
  int length = ::WideCharToMultiByte(page, flags, text.data(), wideLength,
                                     nullptr, 0, nullptr, replaced);
  if (length > 0) {
    converted.resize(static_cast<std::size_t>(length));
    length = ::WideCharToMultiByte(page, flags, text.data(), wideLength,
                                   &converted[0], length, nullptr, replaced);
    converted.resize(static_cast<std::size_t>(std::max(length, 0)));
    return length > 0 && !usedDefault;
  }
  // Refused whole: as far as it goes, for the report.
  length = ::WideCharToMultiByte(page, 0, text.data(), wideLength, nullptr, 0,
                                 nullptr, nullptr);
  if (length <= 0) return false;
  converted.resize(static_cast<std::size_t>(length));
  length = ::WideCharToMultiByte(page, 0, text.data(), wideLength,
                                 &converted[0], length, nullptr, nullptr);
  converted.resize(static_cast<std::size_t>(std::max(length, 0)));
  return false;
}

// ---- The run -------------------------------------------------------------------

namespace {

// The system's own OEM code page, as its locale gives it. Under the manifest
// that makes UTF-8 the process's code page, the process's OEM code page is
// UTF-8 too, and a console in code page 437 or 850 would show a report in
// it garbled.
UINT SystemOemCodePage() {
  char digits[8] = {};
  if (::GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTCODEPAGE, digits,
                       sizeof digits) > 0) {
    const auto page = static_cast<UINT>(std::strtoul(digits, nullptr, 10));
    if (page != 0) return page;
  }
  return CP_OEMCP;
}

}  // namespace

TPath TargetPathFromCommandLine(int, char**) {
  // The command line as the process was given it, split by the tool's own
  // rules rather than the C run-time's. It is taken in UTF-16, as the system
  // keeps it, and stays so to the last file call: its ANSI copy is made by
  // best fit, where a character that the code page lacks becomes a
  // look-alike ("ｄａｔａ" becomes "data") that names another file.
  return TargetPathFromCommandLineText(::GetCommandLineW());
}

bool FileExists(const TPath& path) {
  if (path.empty()) return false;
  // Wildcards in the last part match as the search defines, in the
  // extended form too.
  WIN32_FIND_DATAW found{};
  const HANDLE search =
      Win32Calls().FindFirstFileW(ExtendedPath(path).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // Only a path that names nothing counts as missing. One that can't be
    // looked at (a folder the caller may not list, a name too long, a link
    // that leads nowhere) is reported, as the POSIX half reports it.
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return false;
    RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, error);
  }
  ::FindClose(search);
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  FILETIME local{};
  WORD dosDate = 0;
  WORD dosTime = 0;
  SYSTEMTIME parts{};
  // Some implementations of FileTimeToDosDateTime accept years past 2107; the
  // year is checked here as well.
  return ::FileTimeToLocalFileTime(&found.ftLastWriteTime, &local) &&
         ::FileTimeToDosDateTime(&local, &dosDate, &dosTime) &&
         ::FileTimeToSystemTime(&local, &parts) &&
         parts.wYear >= kEarliestFileYear && parts.wYear <= kLatestFileYear;
}

void SignalMissingFile() { ::MessageBeep(MB_OK); }

bool IsSystemHelpSwitch(const TPath& argument) { return argument == L"/?"; }

bool NameIsTaken(const TPath& path) {
  // Not a search: "/?" would find a one-letter name in the drive's root.
  if (Win32Calls().GetFileAttributesW(ExtendedPath(path).c_str()) !=
      INVALID_FILE_ATTRIBUTES)
    return true;
  const DWORD error = ::GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
         error != ERROR_INVALID_NAME;
}

void WriteToStandardOutput(const std::string& text) {
  std::string lines;
  for (const char c : text) {
    if (c == '\n') lines += '\r';
    lines += c;
  }
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const char* next = lines.data();
  std::size_t left = lines.size();
  while (left > 0) {
    DWORD done = 0;
    // Text that was asked for and is lost is a failure, as for the standard
    // tools: a script learns that its --help or --version went nowhere.
    if (!Win32Calls().WriteFile(output, next, ClampedCount(left), &done))
      RaiseOutputFailure(::GetLastError());
    if (done == 0) RaiseOutputFailure(ERROR_DISK_FULL);
    next += done;
    left -= done;
  }
}

void WriteToStandardError(const char* text, std::size_t length) {
  // A report is at most 1026 bytes; converted in buffers of fixed size, it
  // takes nothing from the heap. Where a conversion fails the text goes out
  // as it is.
  constexpr int kLongest = 2048;
  wchar_t wide[kLongest];
  char console[2 * kLongest];
  const int wideLength = ::MultiByteToWideChar(
      CP_ACP, 0, text, static_cast<int>(std::min<std::size_t>(length, kLongest)),
      wide, kLongest);
  const int consoleLength =
      wideLength == 0 ? 0
                      : ::WideCharToMultiByte(SystemOemCodePage(), 0, wide,
                                              wideLength, console,
                                              sizeof console, nullptr, nullptr);
  const char* next = consoleLength > 0 ? console : text;
  std::size_t left = consoleLength > 0 ? static_cast<std::size_t>(consoleLength)
                                       : length;
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  while (left > 0) {
    DWORD done = 0;
    if (!::WriteFile(error, next, ClampedCount(left), &done, nullptr) ||
        done == 0)
      return;  // nowhere else to tell it
    next += done;
    left -= done;
  }
}

std::string ShownName(const TPath& name) {
  std::string shown;
  ConvertExactly(name, CP_ACP, shown);
  return shown;
}

std::string FullPathOf(const TPath& path) {
  // Only the report's text passes through the code page, never a file call.
  // A path in the extended form is not parsed, so it is shown as it is.
  std::string shown;
  ConvertExactly(StartsWith(path, kExtendedPrefix) ? path : FullWidePathOf(path),
                 CP_ACP, shown);
  return shown;
}

std::string SystemErrorText(TErrorCode errorCode) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, errorCode, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<char*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr)
    return "System error " + std::to_string(errorCode);
  std::string result(text, length);
  ::LocalFree(text);
  return result;
}

TCodeSite CodeSiteOf(const void* address) {
  HMODULE module = nullptr;
  if (address == nullptr ||
      !::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<const char*>(address), &module))
    module = ::GetModuleHandleA(nullptr);
  TCodeSite site;
  char fileName[MAX_PATH + 1] = {};
  const DWORD length = ::GetModuleFileNameA(module, fileName, MAX_PATH);
  fileName[std::min<DWORD>(length, MAX_PATH)] = '\0';
  const char* slash = std::strrchr(fileName, '\\');
  const char* base = slash != nullptr ? slash + 1 : fileName;
  std::memcpy(site.ModuleName, base,
              std::min(std::strlen(base), kLongestModuleName));
  if (address != nullptr)
    site.Offset = reinterpret_cast<std::uintptr_t>(address) -
                  reinterpret_cast<std::uintptr_t>(module);
  return site;
}

void* AllocateBlock(std::size_t size) {
  void* block = Win32Calls().Malloc(size);
  if (block == nullptr) Raise(EOutOfMemory());
  return block;
}

void ReleaseBlock(void* block) { std::free(block); }

std::uint64_t UnforeseeableBits() {
  // The C++ library's source: the processor's (RDSEED, RDRAND) where it has
  // one, else the system's (rand_s, which asks RtlGenRandom).
  std::random_device source;
  return (std::uint64_t{source()} << 32) | source();
}

// ---- Files ---------------------------------------------------------------------

bool TFileFacts::IsSameFileAs(const TFileFacts& other) const {
  return Volume == other.Volume && IndexHigh == other.IndexHigh &&
         IndexLow == other.IndexLow && LongVolume == other.LongVolume &&
         std::memcmp(LongIndex.Identifier, other.LongIndex.Identifier,
                     sizeof LongIndex.Identifier) == 0;
}

bool LookAtFile(HANDLE file, TFileFacts& facts) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Win32Calls().GetFileInformationByHandle(file, &info)) return false;
  FILE_ID_INFO id{};
  // Windows 7 knows no FileIdInfo, and some file systems (another vendor's,
  // a redirected volume) answer that they can't give it: the 64-bit index
  // is all there is.
  if (!Win32Calls().GetFileIdInfo(file, &id)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_INVALID_FUNCTION &&
        error != ERROR_NOT_SUPPORTED)
      return false;
  }
  facts.Volume = info.dwVolumeSerialNumber;
  facts.IndexHigh = info.nFileIndexHigh;
  facts.IndexLow = info.nFileIndexLow;
  facts.LongVolume = id.VolumeSerialNumber;
  facts.LongIndex = id.FileId;
  facts.Attributes = info.dwFileAttributes;
  facts.Size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // FILETIME counts 100 ns from 1601.
  constexpr std::uint64_t k1970 = 116444736000000000u;
  const std::uint64_t ticks =
      (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
      info.ftLastWriteTime.dwLowDateTime;
  facts.Modified = static_cast<std::int64_t>((ticks - k1970) * 100u);
  return true;
}

namespace {

// The longest path, in UTF-16 units, that the extended form takes.
constexpr std::size_t kLongestPath = 32767;

// The last part of `path`: the name without its folder.
std::wstring LastPartOf(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

// Whether `name`, opened without following a link at its end, is the open
// `file`; else false, with `error` set.
bool NamesTheOpenFile(const std::wstring& name, HANDLE file, DWORD& error) {
  const HANDLE named = Win32Calls().CreateFileW(
      name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT);
  if (named == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    return false;
  }
  TFileFacts opened;
  TFileFacts found;
  const bool known = LookAtFile(file, opened) && LookAtFile(named, found);
  error = known ? ERROR_CANT_RESOLVE_FILENAME : ::GetLastError();
  Win32Calls().CloseHandle(named);
  return known && opened.IsSameFileAs(found);
}

}  // namespace

TOpenedFile OpenForExclusiveReading(const TPath& path) {
  // Opened for writing too, where the caller may write it: the open asks the
  // file itself (its DACL, its read-only attribute) whether it may be
  // written, and a cut in place then needs no second open. A file that may
  // only be read is opened for reading, and the run refused when the new
  // file is asked for. No other program may read or write the file while
  // the run holds it; its removal alone is shared, so that the new file can
  // take its place while it is still held, where the file system can
  // (kShareRemovalOnly). A save by rename meanwhile is found by the checks
  // of the name.
  const std::wstring name = ExtendedPath(path);
  HANDLE file = Win32Calls().CreateFileW(name.c_str(),
                                         GENERIC_READ | GENERIC_WRITE,
                                         kShareRemovalOnly, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL);
  DWORD writeError = ERROR_SUCCESS;
  if (file == INVALID_HANDLE_VALUE) {
    writeError = ::GetLastError();
    if (writeError != ERROR_ACCESS_DENIED && writeError != ERROR_WRITE_PROTECT)
      RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, writeError);
    file = Win32Calls().CreateFileW(name.c_str(), GENERIC_READ,
                                    kShareRemovalOnly, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
      RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, ::GetLastError());
  }
  // From here on the open file says where it lies: its own path, with links
  // and junctions resolved, names it in every later step, so that a link
  // changed during the run can't lead any step to another folder, and a
  // link to a file stays a link while the file it names is cut. It keeps
  // the extended form the system gives it ("\\?\C:\..."): a name that
  // Win32's rules would change (a last dot or blank, "nul.bin") reaches
  // the file it names, and a path of any length is taken.
  // Room for the longest path that Windows has; Wine answers a shorter
  // buffer with ERROR_MORE_DATA instead of the length it needs.
  std::wstring final(kLongestPath + 1, L'\0');
  DWORD length = 0;
  for (;;) {
    length = Win32Calls().GetFinalPathNameByHandleW(
        file, &final[0], static_cast<DWORD>(final.size()));
    if (length < final.size()) break;
    final.resize(length + 1);  // the length asked for, with its zero
  }
  DWORD error = ::GetLastError();
  final.resize(length);
  // The answer must name the file opened, and Wine's does not always: it
  // gives none for a path past MAX_PATH (ERROR_MORE_DATA, however long the
  // buffer), and drops a last dot or blank of a name. The path as given
  // then names it, in the extended form, where that form, opened without
  // following a link at its end, is the very file opened: a link there
  // would be replaced, not followed, and is refused. Where the answer ends
  // in the name given, it is taken as it is.
  if (length == 0 ? error == ERROR_MORE_DATA
                  : LastPartOf(final) != LastPartOf(path) &&
                        !NamesTheOpenFile(final, file, error)) {
    final = AlwaysExtended(path);
    if (!NamesTheOpenFile(final, file, error)) final.clear();
  }
  // The content as the run will read it: nothing can write the file from
  // here on until its hold ends.
  TFileFacts facts;
  if (!final.empty() && !LookAtFile(file, facts)) {
    error = ::GetLastError();
    final.clear();
  }
  if (final.empty()) {
    Win32Calls().CloseHandle(file);
    RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, error);
  }
  TOpenedFile opened;
  opened.Handle = AsFileHandle(file);
  opened.Name = final;
  opened.WriteRefusal = writeError;
  opened.SizeWhenOpened = facts.Size;
  opened.ModifiedWhenOpened = facts.Modified;
  return opened;
}

std::uint64_t SizeOfFile(TFileHandle file, const TPath& path) {
  LARGE_INTEGER size{};
  if (!Win32Calls().GetFileSizeEx(AsHandle(file), &size))
    RaiseFileFailure<EReadError>(kCannotReadFile, path, ::GetLastError());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t ReadFromFile(TFileHandle file, void* buffer, std::size_t count,
                         const TPath& path) {
  DWORD done = 0;
  if (!Win32Calls().ReadFile(AsHandle(file), buffer, ClampedCount(count),
                             &done))
    RaiseFileFailure<EReadError>(kCannotReadFile, path, ::GetLastError());
  return done;
}

std::size_t WriteToFile(TFileHandle file, const void* buffer, std::size_t count,
                        const TPath& path) {
  DWORD done = 0;
  if (!Win32Calls().WriteFile(AsHandle(file), buffer, ClampedCount(count),
                              &done))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, path, ::GetLastError());
  // A write that makes no progress would be asked again forever; the disk
  // has no room for it.
  if (done == 0)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, path, ERROR_DISK_FULL);
  return done;
}

bool CopyLeadingPart(TFileHandle, TFileHandle, std::uint64_t, const TPath&) {
  // Windows has no call that copies part of one file into another.
  return false;
}

void CloseFile(TFileHandle file) {
  if (file == kNoFileHandle) return;
  Win32Calls().CloseHandle(AsHandle(file));
}


}  // namespace trimtool
