// The one seam through which the Win32 half calls the system, so that tests
// can make any call fail with a chosen error or a short count.
#ifndef TRIMTOOL_SYSTEM_WIN32_H_
#define TRIMTOOL_SYSTEM_WIN32_H_

#include <windows.h>

#include <cstddef>

namespace trimtool {

class TWin32Calls {
 public:
  virtual ~TWin32Calls() = default;

  virtual HANDLE CreateFileA(const char* name, DWORD access, DWORD shareMode,
                             DWORD disposition, DWORD attributes);
  virtual BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done);
  virtual BOOL WriteFile(HANDLE file, const void* buffer, DWORD count,
                         DWORD* done);
  virtual BOOL CloseHandle(HANDLE handle);
  virtual BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
  virtual DWORD GetFileAttributesA(const char* name);
  virtual BOOL FlushFileBuffers(HANDLE file);
  virtual BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER position);
  virtual BOOL SetEndOfFile(HANDLE file);
  virtual BOOL SetFileAttributesA(const char* name, DWORD attributes);
  virtual BOOL MoveFileExA(const char* from, const char* to, DWORD flags);
  virtual BOOL DeleteFileA(const char* name);
  virtual HANDLE FindFirstFileA(const char* name, WIN32_FIND_DATAA* found);
  virtual void* Malloc(std::size_t size);
};

// The calls in use: the system's own unless a test put others in place.
TWin32Calls& Win32Calls();

// Puts `calls` in place of the system's own; nullptr restores them.
void UseWin32Calls(TWin32Calls* calls);

}  // namespace trimtool

#endif  // TRIMTOOL_SYSTEM_WIN32_H_
