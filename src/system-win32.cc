#include "system-win32.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "driver.h"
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

void WriteToStandardError(const std::string& text) {
  std::string console = text;
  ::CharToOemA(console.c_str(), &console[0]);
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  const char* next = console.data();
  std::size_t left = console.size();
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
  const std::string name(fileName, std::min<DWORD>(length, MAX_PATH));
  site.ModuleName = name.substr(name.find_last_of('\\') + 1);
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

TFileHandle OpenForExclusiveReading(const std::string& path) {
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

TReplacementFile CreateReplacementFile(const std::string& targetPath) {
  TReplacementFile replacement;
  replacement.ReplacedName = targetPath;
  const DWORD attributes = Win32Calls().GetFileAttributesA(targetPath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  // Windows refuses to replace a read-only file; the check is made here so
  // that no system that lets it through can change that.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ERROR_ACCESS_DENIED);

  constexpr int kAttempts = 100;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kAttempts && error == ERROR_FILE_EXISTS;
       ++attempt) {
    const std::string newName = NextReplacementName(targetPath);
    const HANDLE file = Win32Calls().CreateFileA(
        newName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL);
    if (file != INVALID_HANDLE_VALUE) {
      replacement.Handle = reinterpret_cast<TFileHandle>(file);
      replacement.NewName = newName;
      return replacement;
    }
    error = ::GetLastError();
  }
  RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
}

void CommitReplacementFile(TReplacementFile& replacement,
                           const std::string& targetPath) {
  const HANDLE file = AsHandle(replacement.Handle);
  if (!Win32Calls().FlushFileBuffers(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  replacement.Handle = kNoFileHandle;
  if (!Win32Calls().CloseHandle(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  for (int attempt = 1;; ++attempt) {
    if (Win32Calls().MoveFileExA(
            replacement.NewName.c_str(), replacement.ReplacedName.c_str(),
            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      break;
    const DWORD error = ::GetLastError();
    if (error != ERROR_SHARING_VIOLATION || attempt == kMoveAttempts)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
    ::Sleep(kMoveRetryPause);
  }
  replacement.NewName.clear();  // it is the target now
}

void DiscardReplacementFile(TReplacementFile& replacement) noexcept {
  if (replacement.Handle != kNoFileHandle)
    Win32Calls().CloseHandle(AsHandle(replacement.Handle));
  replacement.Handle = kNoFileHandle;
  if (!replacement.NewName.empty())
    Win32Calls().DeleteFileA(replacement.NewName.c_str());
  replacement.NewName.clear();
}

}  // namespace trimtool
