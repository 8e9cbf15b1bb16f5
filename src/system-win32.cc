#include "system-win32.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "command_line.h"
#include "file-failure.h"
#include "replacement-name.h"
#include "system.h"

namespace trimtool {

HANDLE TWin32Calls::CreateFileA(const char* name, DWORD access, DWORD shareMode,
                                DWORD disposition, DWORD attributes) {
  return ::CreateFileA(name, access, shareMode, nullptr, disposition,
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
BOOL TWin32Calls::GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  return ::GetFileSizeEx(file, size);
}
DWORD TWin32Calls::GetFileAttributesA(const char* name) {
  return ::GetFileAttributesA(name);
}
BOOL TWin32Calls::FlushFileBuffers(HANDLE file) {
  return ::FlushFileBuffers(file);
}
BOOL TWin32Calls::SetFilePointerEx(HANDLE file, LARGE_INTEGER position) {
  return ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
}
BOOL TWin32Calls::SetEndOfFile(HANDLE file) { return ::SetEndOfFile(file); }
BOOL TWin32Calls::SetFileAttributesA(const char* name, DWORD attributes) {
  return ::SetFileAttributesA(name, attributes);
}
BOOL TWin32Calls::MoveFileExA(const char* from, const char* to, DWORD flags) {
  return ::MoveFileExA(from, to, flags);
}
BOOL TWin32Calls::DeleteFileA(const char* name) { return ::DeleteFileA(name); }
HANDLE TWin32Calls::FindFirstFileA(const char* name, WIN32_FIND_DATAA* found) {
  return ::FindFirstFileA(name, found);
}
void* TWin32Calls::Malloc(std::size_t size) { return std::malloc(size); }

namespace {

TWin32Calls gSystemCalls;
TWin32Calls* gCallsInUse = &gSystemCalls;

// A virus scanner may hold a new file for a moment; the move waits that long
// and no longer.
constexpr int kMoveAttempts = 10;
constexpr DWORD kMoveRetryPause = 50;  // milliseconds

const char* NextAnsiCharacter(const char* text) { return ::CharNextA(text); }

HANDLE AsHandle(TFileHandle file) { return reinterpret_cast<HANDLE>(file); }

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

// The new file, for removal when the console ends the run (Ctrl-C,
// Ctrl-Break, the window closed): its handle and name, set and read whole.
std::atomic<HANDLE> gNewFileHandle{INVALID_HANDLE_VALUE};
std::atomic<char*> gNewFileName{nullptr};

BOOL WINAPI RemoveNewFileAndEnd(DWORD) {
  // The handler runs on a thread of its own while the run stands still or
  // ends; the file is closed first, for a file held open can't be removed.
  const HANDLE file = gNewFileHandle.exchange(INVALID_HANDLE_VALUE);
  if (char* name = gNewFileName.exchange(nullptr)) {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    ::DeleteFileA(name);
  }
  return FALSE;  // the system's own handling ends the process
}

void WatchNewFile(const TReplacementFile& replacement) {
  static const bool watching =
      ::SetConsoleCtrlHandler(RemoveNewFileAndEnd, TRUE) != 0;
  static_cast<void>(watching);
  gNewFileHandle = AsHandle(replacement.Handle);
  std::free(gNewFileName.exchange(::_strdup(replacement.NewName.c_str())));
}

void ForgetNewFile() {
  gNewFileHandle = INVALID_HANDLE_VALUE;
  std::free(gNewFileName.exchange(nullptr));
}

// Sets the target's end at the kept length where it lies, flushes it, and
// gives it normal attributes, as a new file would have. Only the end moves,
// so a crash leaves the old length or the new one.
void CutInPlace(TReplacementFile& replacement, const std::string& targetPath) {
  const HANDLE file = Win32Calls().CreateFileA(
      replacement.ReplacedName.c_str(), GENERIC_WRITE, 0, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL);
  if (file == INVALID_HANDLE_VALUE)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  replacement.Handle = reinterpret_cast<TFileHandle>(file);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(replacement.KeptLength);
  if (!Win32Calls().SetFilePointerEx(file, end) ||
      !Win32Calls().SetEndOfFile(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  if (!Win32Calls().FlushFileBuffers(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  replacement.Handle = kNoFileHandle;
  if (!Win32Calls().CloseHandle(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  // A new file's attributes would be normal; so are the cut file's.
  Win32Calls().SetFileAttributesA(replacement.ReplacedName.c_str(),
                                  FILE_ATTRIBUTE_NORMAL);
}

// The largest count that one ReadFile or WriteFile takes.
DWORD ClampedCount(std::size_t count) {
  return static_cast<DWORD>(std::min<std::size_t>(count, 0x7FFFF000u));
}

}  // namespace

TWin32Calls& Win32Calls() { return *gCallsInUse; }

void UseWin32Calls(TWin32Calls* calls) {
  gCallsInUse = calls != nullptr ? calls : &gSystemCalls;
}

std::string TargetPathFromCommandLine(int, char**) {
  // The command line as the process was given it, split by the tool's own
  // rules rather than the C run-time's.
  return TargetPathFromCommandLineText(::GetCommandLineA(), NextAnsiCharacter);
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  WIN32_FIND_DATAA found{};
  const HANDLE search = Win32Calls().FindFirstFileA(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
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

std::string FullPathOf(const std::string& path) {
  const DWORD needed = ::GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::vector<char> full(needed);
  const DWORD length =
      ::GetFullPathNameA(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return path;
  return std::string(full.data(), length);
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

TFileHandle OpenForExclusiveReading(const std::string& path,
                                    std::string& openedName) {
  // A link is replaced itself, as a deletion and a new file would replace it.
  openedName = path;
  const HANDLE file = Win32Calls().CreateFileA(
      path.c_str(), GENERIC_READ, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (file == INVALID_HANDLE_VALUE)
    RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, ::GetLastError());
  return reinterpret_cast<TFileHandle>(file);
}

std::uint64_t SizeOfFile(TFileHandle file, const std::string& path) {
  LARGE_INTEGER size{};
  if (!Win32Calls().GetFileSizeEx(AsHandle(file), &size))
    RaiseFileFailure<EReadError>(kCannotReadFile, path, ::GetLastError());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t ReadFromFile(TFileHandle file, void* buffer, std::size_t count,
                         const std::string& path) {
  DWORD done = 0;
  if (!Win32Calls().ReadFile(AsHandle(file), buffer, ClampedCount(count),
                             &done))
    RaiseFileFailure<EReadError>(kCannotReadFile, path, ::GetLastError());
  return done;
}

std::size_t WriteToFile(TFileHandle file, const void* buffer, std::size_t count,
                        const std::string& path) {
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

bool CopyLeadingPart(TFileHandle, TFileHandle, std::uint64_t,
                     const std::string&) {
  // Windows has no call that copies part of one file into another.
  return false;
}

void CloseFile(TFileHandle file) {
  if (file != kNoFileHandle) Win32Calls().CloseHandle(AsHandle(file));
}

TReplacementFile CreateReplacementFile(const std::string& targetPath,
                                       const std::string& openedName,
                                       TFileHandle, std::uint64_t keptLength) {
  TReplacementFile replacement;
  replacement.ReplacedName = openedName;
  replacement.KeptLength = keptLength;
  const DWORD attributes = Win32Calls().GetFileAttributesA(openedName.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  // Windows refuses to replace a read-only file; the check is made here so
  // that no system that lets it through can change that.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ERROR_ACCESS_DENIED);

  // The new name stays within MAX_PATH, as the target's own does: the
  // target's part of it is shortened where the suffix would not fit.
  const std::size_t separator = openedName.find_last_of("\\/:");
  const std::size_t nameStart =
      separator == std::string::npos ? 0 : separator + 1;
  const std::size_t folderLength =
      FullPathOf(openedName).size() - (openedName.size() - nameStart);
  const std::size_t longestName =
      folderLength < MAX_PATH - 1 ? MAX_PATH - 1 - folderLength : 0;
  std::string newName;
  const DWORD error = TryFreshNames(
      openedName, nameStart, longestName, DWORD{ERROR_FILE_EXISTS},
      [&](const std::string& name) -> DWORD {
        const HANDLE file = Win32Calls().CreateFileA(
            name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW,
            FILE_ATTRIBUTE_NORMAL);
        if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
        replacement.Handle = reinterpret_cast<TFileHandle>(file);
        return ERROR_SUCCESS;
      },
      newName);
  if (error == ERROR_SUCCESS) {
    replacement.NewName = newName;
    WatchNewFile(replacement);
    return replacement;
  }
  // No new file may be made in the folder, but the target may be written.
  if (error == ERROR_ACCESS_DENIED) {
    replacement.InPlace = true;
    return replacement;
  }
  RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
}

void CommitReplacementFile(TReplacementFile& replacement,
                           const std::string& targetPath) {
  if (replacement.InPlace) return CutInPlace(replacement, targetPath);
  const HANDLE file = AsHandle(replacement.Handle);
  if (!Win32Calls().FlushFileBuffers(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  replacement.Handle = kNoFileHandle;
  gNewFileHandle = INVALID_HANDLE_VALUE;  // closed here, whatever the answer
  if (!Win32Calls().CloseHandle(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  for (int attempt = 1;; ++attempt) {
    if (Win32Calls().MoveFileExA(
            replacement.NewName.c_str(), replacement.ReplacedName.c_str(),
            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      break;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      // The new file may be made but not take the target's place.
      DiscardReplacementFile(replacement);
      return CutInPlace(replacement, targetPath);
    }
    if (error != ERROR_SHARING_VIOLATION || attempt == kMoveAttempts)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
    ::Sleep(kMoveRetryPause);
  }
  ForgetNewFile();
  replacement.NewName.clear();  // it is the target now
}

void DiscardReplacementFile(TReplacementFile& replacement) noexcept {
  ForgetNewFile();
  if (replacement.Handle != kNoFileHandle)
    Win32Calls().CloseHandle(AsHandle(replacement.Handle));
  replacement.Handle = kNoFileHandle;
  if (!replacement.NewName.empty())
    Win32Calls().DeleteFileA(replacement.NewName.c_str());
  replacement.NewName.clear();
}

}  // namespace trimtool
