// The one seam through which the Win32 half calls the system, so that tests
// can make any call fail with a chosen error or a short count; and the few
// helpers that the half's files share.
#ifndef TRIMTOOL_SYSTEM_WIN32_H_
#define TRIMTOOL_SYSTEM_WIN32_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "system.h"

namespace trimtool {

// Whether a console handler is added to the process's or taken off.
enum class TConsoleHandling { Add, Remove };

// Whether a privilege of the process's token is turned on or off.
enum class TPrivilegeState { Enabled, Disabled };

class TWin32Calls {
 public:
  virtual ~TWin32Calls() = default;

  // Every call that names a file takes its name as UTF-16 text: a path past
  // MAX_PATH in the \\?\ form (ExtendedPath), the final path of an open
  // file as the system gave it.
  virtual HANDLE CreateFileW(const wchar_t* name, DWORD access,
                             DWORD shareMode, DWORD disposition,
                             DWORD attributes);
  // The same, a file made by it getting the owner, group and DACL of
  // `security` from its first moment (a stream takes its file's).
  virtual HANDLE CreateFileWithSecurityW(const wchar_t* name, DWORD access,
                                         DWORD shareMode, DWORD disposition,
                                         DWORD attributes,
                                         PSECURITY_DESCRIPTOR security);
  virtual BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done);
  virtual BOOL WriteFile(HANDLE file, const void* buffer, DWORD count,
                         DWORD* done);
  virtual BOOL CloseHandle(HANDLE handle);
  // A second handle of this process to the same open file, with the same
  // access: the file stays open, and held, until both are closed.
  virtual BOOL DuplicateHandle(HANDLE file, HANDLE* duplicate);
  virtual BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
  virtual BOOL GetFileInformationByHandle(HANDLE file,
                                          BY_HANDLE_FILE_INFORMATION* info);
  // The open `file`'s volume and its 128-bit index there
  // (GetFileInformationByHandleEx with FileIdInfo): Windows 8 and later.
  virtual BOOL GetFileIdInfo(HANDLE file, FILE_ID_INFO* info);
  // The open file's own path with links and junctions resolved
  // (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS).
  virtual DWORD GetFinalPathNameByHandleW(HANDLE file, wchar_t* path,
                                          DWORD length);
  virtual BOOL FlushFileBuffers(HANDLE file);
  virtual BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER position);
  virtual BOOL SetEndOfFile(HANDLE file);
  virtual BOOL SetFileBasicInfo(HANDLE file, FILE_BASIC_INFO* info);
  // The owner, group and DACL of the open `file`, and the part of its SACL
  // that READ_CONTROL shows (its integrity label, resource attributes and
  // scoped policy), in a self-relative descriptor that the caller frees
  // with LocalFree; a Win32 error.
  virtual DWORD GetSecurityInfo(HANDLE file, PSECURITY_DESCRIPTOR* descriptor);
  // Gives the open `file` what `what` names of `owner`, `group` and `dacl`
  // (with PROTECTED_ or UNPROTECTED_DACL_SECURITY_INFORMATION for a DACL);
  // a Win32 error.
  virtual DWORD SetSecurityInfo(HANDLE file, SECURITY_INFORMATION what,
                                PSID owner, PSID group, PACL dacl);
  // Turns the privilege `privilege` (SE_RESTORE_NAME, ...) of the process's
  // token on or off (AdjustTokenPrivileges): ERROR_NOT_ALL_ASSIGNED where
  // the token does not hold it; a Win32 error.
  virtual DWORD AdjustTokenPrivileges(const wchar_t* privilege,
                                      TPrivilegeState state);
  // Makes the file `to` (CREATE_NEW) encrypted for the same keys and users
  // as the encrypted file `from`, with the owner, group and DACL of
  // `security`, and closes it; a Win32 error.
  virtual DWORD DuplicateEncryptionInfoFile(const wchar_t* from,
                                            const wchar_t* to,
                                            PSECURITY_DESCRIPTOR security);
  // Has the file system compress the open `file` from now on, in its
  // default format (FSCTL_SET_COMPRESSION).
  virtual BOOL CompressFile(HANDLE file);
  // Marks the open `file` to be removed once its last handle is closed
  // (FileDispositionInfo); the handle needs DELETE access.
  virtual BOOL MarkForDeletion(HANDLE file);
  virtual BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler,
                                     TConsoleHandling handling);
  virtual BOOL MoveFileExW(const wchar_t* from, const wchar_t* to,
                           DWORD flags);
  // Gives the open `file` the name `to`, a full path, with `flags`
  // (kRename...: SetFileInformationByHandle with FileRenameInfoEx); the
  // handle needs DELETE access.
  virtual BOOL RenameByHandle(HANDLE file, const wchar_t* to, DWORD flags);
  virtual BOOL DeleteFileW(const wchar_t* name);
  virtual HANDLE FindFirstFileW(const wchar_t* name, WIN32_FIND_DATAW* found);
  // The longest name, in UTF-16 units, that the file system of the open
  // `file` takes, and that file system's FILE_* flags.
  virtual BOOL GetVolumeInformationByHandleW(HANDLE file, DWORD* longestName,
                                             DWORD* fileSystemFlags);
  // What is at `name`, wildcards taken as they are.
  virtual DWORD GetFileAttributesW(const wchar_t* name);
  // The data streams of the file `name` (FindStreamInfoStandard), and the
  // end of their search.
  virtual HANDLE FindFirstStreamW(const wchar_t* name,
                                  WIN32_FIND_STREAM_DATA* found);
  virtual BOOL FindNextStreamW(HANDLE search, WIN32_FIND_STREAM_DATA* found);
  virtual BOOL FindClose(HANDLE search);
  virtual void* Malloc(std::size_t size);

  // The file system redirector of 64-bit Windows, which sends a 32-bit
  // program's paths under System32 to SysWOW64: whether this process runs
  // under WOW64 (IsWow64Process), and the redirector turned off and back on
  // for the calling thread (Wow64DisableWow64FsRedirection and
  // Wow64RevertWow64FsRedirection). Every call above that names a file turns
  // it off for itself alone, and fails with the error where it can't.
  virtual BOOL IsWow64Process(BOOL* wow64);
  virtual BOOL DisableFsRedirection(void** old);
  virtual BOOL RevertFsRedirection(void* old);
};

// The calls in use: the system's own unless a test put others in place.
TWin32Calls& Win32Calls();

// Puts `calls` in place of the system's own; nullptr restores them.
void UseWin32Calls(TWin32Calls* calls);

// `text` in the code page `codePage` (CP_ACP: the process's ANSI code page)
// into `converted`, never by best fit: false when some character has no
// exact equivalent there, `converted` then holding what could be converted,
// with the default character (`?`) for each character that has none.
bool ConvertExactly(const std::wstring& text, UINT codePage,
                    std::string& converted);

// The form of `path` that the file calls are given: where its full path is
// MAX_PATH long or longer, that full path in the extended form ("\\?\C:\...",
// "\\?\UNC\server\share\..."), which every supported Windows takes
// whatever its registry says; else `path` as it is, under Win32's rules. A
// path in the extended or device form already is never changed.
std::wstring ExtendedPath(const std::wstring& path);

inline HANDLE AsHandle(TFileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}
inline TFileHandle AsFileHandle(HANDLE file) {
  return reinterpret_cast<TFileHandle>(file);
}

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The flags of a rename by handle (FILE_RENAME_FLAG_REPLACE_IF_EXISTS and
// FILE_RENAME_FLAG_POSIX_SEMANTICS), which the headers give only to
// programs for Windows 10 version 1607 and later.
constexpr DWORD kRenameReplacingAFile = 0x00000001;
constexpr DWORD kRenameWithPosixSemantics = 0x00000002;

// The target's share mode while the run holds it: no reader or writer, but
// a rename over it, which a file held so lets through where the file system
// takes a rename with POSIX semantics.
constexpr DWORD kShareRemovalOnly = FILE_SHARE_DELETE;

// What the system's looks at an open file tell of it: which file it is, and
// its content as far as its size and time of last write show it.
struct TFileFacts {
  // Its volume and index there, in both forms that Windows gives: the
  // 32-bit serial and 64-bit index, and (Windows 8 and later; zero before)
  // the 64-bit serial and 128-bit index, which alone is unique on ReFS.
  DWORD Volume = 0;
  DWORD IndexHigh = 0;
  DWORD IndexLow = 0;
  ULONGLONG LongVolume = 0;
  FILE_ID_128 LongIndex{};
  DWORD Attributes = 0;
  std::uint64_t Size = 0;
  // The time of last write in nanoseconds since 1970.
  std::int64_t Modified = 0;

  bool IsSameFileAs(const TFileFacts& other) const;
  bool HasSameContentAs(const TFileFacts& other) const {
    return Size == other.Size && Modified == other.Modified;
  }
};

// Looks at the open `file`; false with the system's error where it won't
// tell. A system without the 128-bit index (Windows 7) leaves it zero.
bool LookAtFile(HANDLE file, TFileFacts& facts);

}  // namespace trimtool

#endif  // TRIMTOOL_SYSTEM_WIN32_H_
