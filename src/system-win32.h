// The one seam through which the Win32 half calls the system, so that tests
// can make any call fail with a chosen error or a short count; and the few
// helpers that the half's files share.
#ifndef TRIMTOOL_SYSTEM_WIN32_H_
#define TRIMTOOL_SYSTEM_WIN32_H_

#include <windows.h>

#include <cstddef>
#include <string>

#include "system.h"

namespace trimtool {

// Whether a console handler is added to the process's or taken off.
enum class TConsoleHandling { Add, Remove };

class TWin32Calls {
 public:
  virtual ~TWin32Calls() = default;

  virtual HANDLE CreateFileA(const char* name, DWORD access, DWORD shareMode,
                             DWORD disposition, DWORD attributes);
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
  // The open file's own path with links and junctions resolved
  // (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS).
  virtual DWORD GetFinalPathNameByHandleW(HANDLE file, wchar_t* path,
                                          DWORD length);
  virtual BOOL FlushFileBuffers(HANDLE file);
  virtual BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER position);
  virtual BOOL SetEndOfFile(HANDLE file);
  virtual BOOL SetFileBasicInfo(HANDLE file, FILE_BASIC_INFO* info);
  // The owner, group and DACL of the open `file`, in a self-relative
  // descriptor that the caller frees with LocalFree; a Win32 error.
  virtual DWORD GetSecurityInfo(HANDLE file, PSECURITY_DESCRIPTOR* descriptor);
  // Gives the open `file` what `what` names of `owner`, `group` and `dacl`
  // (with PROTECTED_ or UNPROTECTED_DACL_SECURITY_INFORMATION for a DACL);
  // a Win32 error.
  virtual DWORD SetSecurityInfo(HANDLE file, SECURITY_INFORMATION what,
                                PSID owner, PSID group, PACL dacl);
  // Has the file system compress the open `file` from now on, in its
  // default format (FSCTL_SET_COMPRESSION).
  virtual BOOL CompressFile(HANDLE file);
  // Marks the open `file` to be removed once its last handle is closed
  // (FileDispositionInfo); the handle needs DELETE access.
  virtual BOOL MarkForDeletion(HANDLE file);
  virtual BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler,
                                     TConsoleHandling handling);
  virtual BOOL MoveFileExA(const char* from, const char* to, DWORD flags);
  virtual BOOL DeleteFileA(const char* name);
  virtual HANDLE FindFirstFileA(const char* name, WIN32_FIND_DATAA* found);
  // The data streams of the file `name` (FindStreamInfoStandard), and the
  // end of their search.
  virtual HANDLE FindFirstStreamW(const wchar_t* name,
                                  WIN32_FIND_STREAM_DATA* found);
  virtual BOOL FindNextStreamW(HANDLE search, WIN32_FIND_STREAM_DATA* found);
  virtual BOOL FindClose(HANDLE search);
  virtual void* Malloc(std::size_t size);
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

inline HANDLE AsHandle(TFileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}
inline TFileHandle AsFileHandle(HANDLE file) {
  return reinterpret_cast<TFileHandle>(file);
}

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace trimtool

#endif  // TRIMTOOL_SYSTEM_WIN32_H_
