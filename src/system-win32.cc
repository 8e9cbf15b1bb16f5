#include "system-win32.h"

#include <aclapi.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
  return ::GetSecurityInfo(file, SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION |
                               GROUP_SECURITY_INFORMATION |
                               DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, nullptr, nullptr, descriptor);
}
DWORD TWin32Calls::SetSecurityInfo(HANDLE file, SECURITY_INFORMATION what,
                                   PSID owner, PSID group, PACL dacl) {
  return ::SetSecurityInfo(file, SE_FILE_OBJECT, what, owner, group, dacl,
                           nullptr);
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
BOOL TWin32Calls::MoveFileExA(const char* from, const char* to, DWORD flags) {
  return ::MoveFileExA(from, to, flags);
}
BOOL TWin32Calls::DeleteFileA(const char* name) { return ::DeleteFileA(name); }
DWORD TWin32Calls::GetFileAttributesA(const char* name) {
  return ::GetFileAttributesA(name);
}
HANDLE TWin32Calls::FindFirstFileA(const char* name, WIN32_FIND_DATAA* found) {
  return ::FindFirstFileA(name, found);
}
HANDLE TWin32Calls::FindFirstStreamW(const wchar_t* name,
                                     WIN32_FIND_STREAM_DATA* found) {
  return ::FindFirstStreamW(name, FindStreamInfoStandard, found, 0);
}
BOOL TWin32Calls::FindNextStreamW(HANDLE search,
                                  WIN32_FIND_STREAM_DATA* found) {
  return ::FindNextStreamW(search, found);
}
BOOL TWin32Calls::FindClose(HANDLE search) { return ::FindClose(search); }
void* TWin32Calls::Malloc(std::size_t size) { return std::malloc(size); }

namespace {

TWin32Calls gSystemCalls;
TWin32Calls* gCallsInUse = &gSystemCalls;

// A virus scanner may hold the new file for a moment, and another program
// the target; the move waits that long and no longer.
constexpr int kMoveAttempts = 10;
constexpr DWORD kMoveRetryPause = 50;  // milliseconds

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

// The new file, for the console handler to remove when the console ends the
// run (Ctrl-C, Ctrl-Break, the window closed): the run's handle to it while
// the run writes it, and its name until it takes the target's place. The
// handler runs on a thread of its own while the run goes on; the lock is held
// by the run while it makes, closes or removes the new file, and by the
// handler while it removes it, so that neither finds the other half way.
struct TNewFileWatch {
  std::mutex Lock;
  HANDLE Handle = INVALID_HANDLE_VALUE;
  std::string Name;
};
TNewFileWatch gNewFile;
bool gConsoleWatched = false;  // the handler is in place for this run

BOOL WINAPI RemoveNewFileAndEnd(DWORD) {
  // No handle of the run's is closed here: the run may be writing through it,
  // and its write would fail, or a handle of the same number, opened since,
  // be taken for it. A file the run holds open is marked to be removed when
  // its last handle closes, which the process's end does; one the run has
  // closed is removed by its name. The run waits for the lock to make, close
  // or remove the file, and so to end: the process does not end until this
  // is done.
  const std::lock_guard<std::mutex> watched(gNewFile.Lock);
  if (gNewFile.Handle != INVALID_HANDLE_VALUE)
    Win32Calls().MarkForDeletion(gNewFile.Handle);
  else if (!gNewFile.Name.empty())
    Win32Calls().DeleteFileA(gNewFile.Name.c_str());
  gNewFile.Name.clear();
  return FALSE;  // the next handler, the system's own, ends the process
}

// Puts the handler in place before the new file is made, so that no moment
// of the new file's life is left unwatched.
void WatchConsole(const std::string& targetPath) {
  if (!Win32Calls().SetConsoleCtrlHandler(RemoveNewFileAndEnd,
                                          TConsoleHandling::Add))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  gConsoleWatched = true;
}

// The new file took the target's place, or is gone: nothing is left for the
// handler to remove. Waits for a handler at work.
void ForgetNewFile() noexcept {
  {
    const std::lock_guard<std::mutex> watched(gNewFile.Lock);
    gNewFile.Handle = INVALID_HANDLE_VALUE;
    gNewFile.Name.clear();
  }
  if (gConsoleWatched)
    Win32Calls().SetConsoleCtrlHandler(RemoveNewFileAndEnd,
                                       TConsoleHandling::Remove);
  gConsoleWatched = false;
}

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

const char kNameTakenByAnotherFile[] =
    "Another file has taken its name during the run";

// The open target that the caller may read but not write, and the error that
// its open for writing met: the run is refused when the new file is asked
// for, after the length field has been read, as on POSIX.
struct TUnwritableTarget {
  HANDLE File = INVALID_HANDLE_VALUE;
  DWORD Error = ERROR_SUCCESS;
};
TUnwritableTarget gUnwritableTarget;

// What tells one file apart from every other: its volume and its index there.
struct TFileIdentity {
  DWORD Volume = 0;
  DWORD IndexHigh = 0;
  DWORD IndexLow = 0;
  bool operator==(const TFileIdentity& other) const {
    return Volume == other.Volume && IndexHigh == other.IndexHigh &&
           IndexLow == other.IndexLow;
  }
};

TFileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The identity of the open `file`; EFCreateError where the system won't
// tell it.
TFileIdentity IdentityOf(HANDLE file, const std::string& targetPath) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Win32Calls().GetFileInformationByHandle(file, &info))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  return IdentityOf(info);
}

[[noreturn]] void RaiseNameTaken(const std::string& targetPath) {
  Raise(EFCreateError(FileFailureMessage(
      kCannotCreateFile, targetPath, std::string(kNameTakenByAnotherFile))));
}

// The target's hold has ended, for a held file can't be replaced: before
// its name is given to the new file, the name must still lead to the file
// that was read. It is opened for its attributes alone, which no other
// program's share mode shuts out. EFCreateError where it leads elsewhere or
// nowhere.
void ExpectNameStillNames(const std::string& name, const TFileIdentity& held,
                          const std::string& targetPath) {
  const HANDLE named = Win32Calls().CreateFileA(
      name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL);
  if (named == INVALID_HANDLE_VALUE)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = Win32Calls().GetFileInformationByHandle(named, &info);
  const DWORD error = ::GetLastError();
  Win32Calls().CloseHandle(named);
  if (!known)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  if (!(IdentityOf(info) == held)) RaiseNameTaken(targetPath);
}

// Why a move over the target was denied.
enum class TMoveDenial {
  HeldElsewhere,  // another program has it open: it lets go soon
  Refused,        // the caller may not remove it: it never will be replaced
};

// Asks the target itself, by an open for its removal that shares everything:
// a share mode of another program's shuts that out, or lets it through (an
// open that shares removal still stops a move); only the caller's own lack
// of the right to remove it refuses it.
TMoveDenial WhyTheMoveWasDenied(const std::string& name) {
  const HANDLE probe = Win32Calls().CreateFileA(
      name.c_str(), DELETE, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (probe != INVALID_HANDLE_VALUE) {
    Win32Calls().CloseHandle(probe);
    return TMoveDenial::HeldElsewhere;
  }
  return ::GetLastError() == ERROR_ACCESS_DENIED ? TMoveDenial::Refused
                                                 : TMoveDenial::HeldElsewhere;
}

void ReleaseFolder(TReplacementFile& replacement) noexcept {
  // Nothing was written through it: a failed close loses nothing.
  if (replacement.Folder != kNoFileHandle)
    Win32Calls().CloseHandle(AsHandle(replacement.Folder));
  replacement.Folder = kNoFileHandle;
}

// The folder part of the final path `name`, whose name starts at
// `nameStart`: without its last separator, but a drive's root keeps it.
std::string FolderOf(const std::string& name, std::size_t nameStart) {
  std::string folder = name.substr(0, nameStart);
  if (folder.empty()) return ".";
  if (folder.size() > 1 && folder[folder.size() - 2] != ':') folder.pop_back();
  return folder;
}

void ReleaseTarget(TReplacementFile& replacement) noexcept {
  if (replacement.Target != kNoFileHandle)
    Win32Calls().CloseHandle(AsHandle(replacement.Target));
  replacement.Target = kNoFileHandle;
}

// Opens the target again, for writing, once its hold has ended: by its
// name, which must still lead to the file that was read.
void HoldTargetAgain(TReplacementFile& replacement, const TFileIdentity& held,
                     const std::string& targetPath) {
  const HANDLE file = Win32Calls().CreateFileA(
      replacement.ReplacedName.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (file == INVALID_HANDLE_VALUE)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  replacement.Target = reinterpret_cast<TFileHandle>(file);
  if (!(IdentityOf(file, targetPath) == held)) RaiseNameTaken(targetPath);
}

// Sets the end of the held target, open for writing, at the kept length,
// flushes it, and gives it the attributes a new file would have. Only the end
// moves, so a crash leaves the old length or the new one.
void CutInPlace(TReplacementFile& replacement, const std::string& targetPath) {
  const HANDLE file = AsHandle(replacement.Target);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(replacement.KeptLength);
  if (!Win32Calls().SetFilePointerEx(file, end) ||
      !Win32Calls().SetEndOfFile(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  if (!Win32Calls().FlushFileBuffers(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  // A new file would have no attribute but the archive bit, which the file
  // system sets on every file written; so has the cut file, and backups that
  // go by that bit take it as changed. Times of 0 are left as they are.
  FILE_BASIC_INFO asNew{};
  asNew.FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
  Win32Calls().SetFileBasicInfo(file, &asNew);
  replacement.Target = kNoFileHandle;
  if (!Win32Calls().CloseHandle(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
}

// Gives the new file, before anything is written to it, the storage of a
// target with the attributes `target`: encrypted (asked at its creation, and
// read back here, as a file system without encryption may make the file
// plain) or compressed. EFCreateError where it can't have it: the kept part
// is never stored in the clear, nor a compressed file made whole.
void KeepStorage(const TReplacementFile& replacement, DWORD target,
                 const std::string& targetPath) {
  const HANDLE file = AsHandle(replacement.Handle);
  if ((target & FILE_ATTRIBUTE_ENCRYPTED) != 0) {
    BY_HANDLE_FILE_INFORMATION made{};
    if (!Win32Calls().GetFileInformationByHandle(file, &made))
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                      ::GetLastError());
    if ((made.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) == 0)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                      ERROR_ENCRYPTION_FAILED);
  }
  if ((target & FILE_ATTRIBUTE_COMPRESSED) != 0 &&
      !Win32Calls().CompressFile(file))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
}

// The owner, group and DACL of an open file, as the system gives them.
// EFCreateError where it won't.
class TSecurity {
 public:
  TSecurity(HANDLE file, const std::string& targetPath) {
    const DWORD error = Win32Calls().GetSecurityInfo(file, &FDescriptor);
    if (error != ERROR_SUCCESS)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  }
  ~TSecurity() { ::LocalFree(FDescriptor); }
  TSecurity(const TSecurity&) = delete;
  TSecurity& operator=(const TSecurity&) = delete;

  PSID Owner() const {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorOwner(FDescriptor, &owner, &defaulted);
    return owner;
  }
  PSID Group() const {
    PSID group = nullptr;
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorGroup(FDescriptor, &group, &defaulted);
    return group;
  }
  // nullptr where the file has no DACL: everyone may do everything.
  PACL Dacl() const {
    BOOL present = FALSE;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorDacl(FDescriptor, &present, &dacl, &defaulted);
    return present ? dacl : nullptr;
  }
  // The DACL takes no entries from the folder.
  bool Protected() const {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(FDescriptor, &control, &revision);
    return (control & SE_DACL_PROTECTED) != 0;
  }

 private:
  PSECURITY_DESCRIPTOR FDescriptor = nullptr;
};

bool SameSid(PSID a, PSID b) {
  if (a == nullptr || b == nullptr) return a == b;
  return ::EqualSid(a, b) != 0;
}

// The entries of `dacl`, each as its header.
std::vector<const ACE_HEADER*> EntriesOf(PACL dacl) {
  std::vector<const ACE_HEADER*> entries;
  if (dacl == nullptr) return entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (::GetAce(dacl, i, &entry))
      entries.push_back(static_cast<ACE_HEADER*>(entry));
  }
  return entries;
}

// Every entry came from the folder: the new file, made in the same folder,
// takes the same, and keeps taking the folder's.
bool AllInherited(PACL dacl) {
  const std::vector<const ACE_HEADER*> entries = EntriesOf(dacl);
  return !entries.empty() &&
         std::all_of(entries.begin(), entries.end(), [](const ACE_HEADER* e) {
           return (e->AceFlags & INHERITED_ACE) != 0;
         });
}

bool SameDacl(PACL a, PACL b) {
  const std::vector<const ACE_HEADER*> first = EntriesOf(a);
  const std::vector<const ACE_HEADER*> second = EntriesOf(b);
  if ((a == nullptr) != (b == nullptr) || first.size() != second.size())
    return false;
  for (std::size_t i = 0; i < first.size(); ++i)
    if (first[i]->AceSize != second[i]->AceSize ||
        std::memcmp(first[i], second[i], first[i]->AceSize) != 0)
      return false;
  return true;
}

// What the entries of `type` of `dacl` give `sid`, generic rights spelt
// out; the entries that only pass on to files made in a folder count not.
ACCESS_MASK GivenTo(PACL dacl, PSID sid, BYTE type) {
  GENERIC_MAPPING files = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                           FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  ACCESS_MASK given = 0;
  for (const ACE_HEADER* entry : EntriesOf(dacl)) {
    if (entry->AceType != type || (entry->AceFlags & INHERIT_ONLY_ACE) != 0)
      continue;
    // Allowed and denied entries share their layout.
    const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if (!SameSid(const_cast<DWORD*>(&allowed->SidStart), sid)) continue;
    ACCESS_MASK mask = allowed->Mask;
    ::MapGenericMask(&mask, &files);
    given |= mask;
  }
  return given;
}

// Whether the DACL of a file is weighed, or left to what the folder gives.
enum class TDaclWeighing { Weighed, FromTheFolder };

// Whether `made` grants no one anything that `old` did not: no right
// allowed to anyone whom `old` did not allow it, no right that `old` denied
// left undenied, no entry of a kind not weighed here; and another owner,
// who may always read and change the DACL, only where `old` let them.
bool GrantsNoMore(const TSecurity& made, const TSecurity& old,
                  TDaclWeighing weighing) {
  const PACL was = old.Dacl();
  const PACL is = made.Dacl();
  if (weighing == TDaclWeighing::Weighed && was != nullptr) {
    if (is == nullptr) return false;
    for (const ACE_HEADER* entry : EntriesOf(is)) {
      if ((entry->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
      if (entry->AceType == ACCESS_DENIED_ACE_TYPE) continue;
      if (entry->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
      const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(entry);
      const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
      if ((GivenTo(is, sid, ACCESS_ALLOWED_ACE_TYPE) &
           ~GivenTo(was, sid, ACCESS_ALLOWED_ACE_TYPE)) != 0)
        return false;
    }
    for (const ACE_HEADER* entry : EntriesOf(was)) {
      if (entry->AceType != ACCESS_DENIED_ACE_TYPE) continue;
      const auto* denied = reinterpret_cast<const ACCESS_DENIED_ACE*>(entry);
      const PSID sid = const_cast<DWORD*>(&denied->SidStart);
      if ((GivenTo(was, sid, ACCESS_DENIED_ACE_TYPE) &
           ~GivenTo(is, sid, ACCESS_DENIED_ACE_TYPE)) != 0)
        return false;
    }
  }
  const ACCESS_MASK owners = READ_CONTROL | WRITE_DAC;
  return SameSid(made.Owner(), old.Owner()) || was == nullptr ||
         (owners & ~GivenTo(was, made.Owner(), ACCESS_ALLOWED_ACE_TYPE)) == 0;
}

// Gives the new file the target's owner, group and DACL, as the target has
// them now, before the new file takes its place: a DACL with entries of its
// own, protected from the folder's or not, is set as it is; one whose entries
// all came from the folder is left to the folder, which gives the new file
// the same, so that the file keeps following the folder. What needs no
// change is not set (Wine, which keeps a Unix mode, stores a DACL handed to
// it as a wider mode). Where anything was set, the new file is read back, as
// a file system may store less than it was given or refuse part of it: the
// run goes on only if the new file grants no one anything the target did not,
// else EFCreateError, with the error of the refused setting, if any.
void CarrySecurityOver(const TReplacementFile& replacement,
                       const std::string& targetPath) {
  const HANDLE file = AsHandle(replacement.Handle);
  const TSecurity old(AsHandle(replacement.Target), targetPath);
  const bool fromTheFolder = !old.Protected() && AllInherited(old.Dacl());
  DWORD refusal = ERROR_SUCCESS;
  bool changed = false;
  {
    const TSecurity made(file, targetPath);
    if (!SameSid(made.Owner(), old.Owner()) ||
        !SameSid(made.Group(), old.Group())) {
      refusal = Win32Calls().SetSecurityInfo(
          file, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
          old.Owner(), old.Group(), nullptr);
      changed = true;
    }
    if (!fromTheFolder && (made.Protected() != old.Protected() ||
                           !SameDacl(made.Dacl(), old.Dacl()))) {
      const DWORD error = Win32Calls().SetSecurityInfo(
          file,
          DACL_SECURITY_INFORMATION |
              (old.Protected() ? PROTECTED_DACL_SECURITY_INFORMATION
                               : UNPROTECTED_DACL_SECURITY_INFORMATION),
          nullptr, nullptr, old.Dacl());
      if (refusal == ERROR_SUCCESS) refusal = error;
      changed = true;
    }
  }
  if (!changed) return;
  const TSecurity readBack(file, targetPath);
  if (!GrantsNoMore(readBack, old,
                    fromTheFolder ? TDaclWeighing::FromTheFolder
                                  : TDaclWeighing::Weighed))
    RaiseFileFailure<EFCreateError>(
        kCannotCreateFile, targetPath,
        refusal != ERROR_SUCCESS ? refusal : ERROR_ACCESS_DENIED);
}

// A handle of the copy of a stream, closed when the copy ends whatever
// happened; Close() closes it first and tells whether that worked.
class TStreamHandle {
 public:
  explicit TStreamHandle(HANDLE handle) : FHandle(handle) {}
  ~TStreamHandle() { Close(); }
  TStreamHandle(const TStreamHandle&) = delete;
  TStreamHandle& operator=(const TStreamHandle&) = delete;
  HANDLE Get() const { return FHandle; }
  bool Close() {
    if (FHandle == INVALID_HANDLE_VALUE) return true;
    const HANDLE handle = FHandle;
    FHandle = INVALID_HANDLE_VALUE;
    return Win32Calls().CloseHandle(handle) != 0;
  }

 private:
  HANDLE FHandle;
};

[[noreturn]] void RaiseStreamFailure(const std::string& targetPath,
                                     DWORD error) {
  RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
}

// Copies the stream `stream` (":name") of the file `from` whole to the same
// stream of the file `to`, flushed.
void CopyStream(const std::string& from, const std::string& to,
                const std::string& stream, const std::string& targetPath) {
  TStreamHandle source(Win32Calls().CreateFileA((from + stream).c_str(),
                                                GENERIC_READ, FILE_SHARE_READ,
                                                OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL));
  if (source.Get() == INVALID_HANDLE_VALUE)
    RaiseStreamFailure(targetPath, ::GetLastError());
  TStreamHandle copy(Win32Calls().CreateFileA((to + stream).c_str(),
                                              GENERIC_WRITE, 0, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL));
  if (copy.Get() == INVALID_HANDLE_VALUE)
    RaiseStreamFailure(targetPath, ::GetLastError());
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    DWORD read = 0;
    if (!Win32Calls().ReadFile(source.Get(), buffer.data(),
                               static_cast<DWORD>(buffer.size()), &read))
      RaiseStreamFailure(targetPath, ::GetLastError());
    if (read == 0) break;
    for (DWORD written = 0; written < read;) {
      DWORD done = 0;
      if (!Win32Calls().WriteFile(copy.Get(), buffer.data() + written,
                                  read - written, &done))
        RaiseStreamFailure(targetPath, ::GetLastError());
      if (done == 0) RaiseStreamFailure(targetPath, ERROR_DISK_FULL);
      written += done;
    }
  }
  if (!Win32Calls().FlushFileBuffers(copy.Get()))
    RaiseStreamFailure(targetPath, ::GetLastError());
  if (!copy.Close()) RaiseStreamFailure(targetPath, ::GetLastError());
}

// The target's named data streams (the mark of the web, Zone.Identifier,
// among them), each copied to the new file: a file must not come back
// without them, and a stream that can't be copied refuses the run
// (EFCreateError). A file with no named stream, or a file system without
// streams, answers ERROR_HANDLE_EOF at once.
void CopyStreams(const TReplacementFile& replacement,
                 const std::string& targetPath) {
  const std::string& from = replacement.ReplacedName;
  std::wstring wideFrom(from.size() + 1, L'\0');
  const int length = ::MultiByteToWideChar(
      CP_ACP, MB_ERR_INVALID_CHARS, from.c_str(), -1, &wideFrom[0],
      static_cast<int>(wideFrom.size()));
  if (length <= 0) RaiseStreamFailure(targetPath, ::GetLastError());
  WIN32_FIND_STREAM_DATA found{};
  const HANDLE search = Win32Calls().FindFirstStreamW(wideFrom.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return;
    RaiseStreamFailure(targetPath, error);
  }
  std::vector<std::string> streams;
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    // ":name:$DATA"; "::$DATA" is the file's own content.
    std::wstring name = found.cStreamName;
    const std::wstring data = L":$DATA";
    if (name.size() > data.size() &&
        name.compare(name.size() - data.size(), data.size(), data) == 0)
      name.resize(name.size() - data.size());
    if (name != L":") {
      std::string converted;
      if (!ConvertExactly(name, CP_ACP, converted)) {
        error = ERROR_NO_UNICODE_TRANSLATION;
        break;
      }
      streams.push_back(converted);
    }
    if (!Win32Calls().FindNextStreamW(search, &found)) {
      error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) error = ERROR_SUCCESS;
      break;
    }
  }
  Win32Calls().FindClose(search);
  if (error != ERROR_SUCCESS) RaiseStreamFailure(targetPath, error);
  for (const std::string& stream : streams)
    CopyStream(from, replacement.NewName, stream, targetPath);
}

// A path that GetFinalPathNameByHandle gives, without the "\\?\" that it
// starts with, as the ANSI calls take a path.
std::wstring WithoutLongPathPrefix(const std::wstring& path) {
  const std::wstring unc = L"\\\\?\\UNC\\";
  const std::wstring local = L"\\\\?\\";
  if (path.compare(0, unc.size(), unc) == 0)
    return L"\\\\" + path.substr(unc.size());
  if (path.compare(0, local.size(), local) == 0)
    return path.substr(local.size());
  return path;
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

std::string TargetPathFromCommandLine(int, char**) {
  // The command line as the process was given it, split by the tool's own
  // rules rather than the C run-time's. It is taken in UTF-16, as the system
  // keeps it: its ANSI copy is made by best fit, where a character that the
  // code page lacks becomes a look-alike ("ｄａｔａ" becomes "data"), and
  // would name another file. A path that the code page can't hold exactly
  // is refused, never guessed.
  const std::wstring wide = TargetPathFromCommandLineText(::GetCommandLineW());
  std::string path;
  if (!ConvertExactly(wide, CP_ACP, path))
    RaiseFileFailure<EFOpenError>(kCannotOpenFile, path,
                                  ERROR_NO_UNICODE_TRANSLATION);
  return path;
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  WIN32_FIND_DATAA found{};
  const HANDLE search = Win32Calls().FindFirstFileA(path.c_str(), &found);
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

bool IsSystemHelpSwitch(const std::string& argument) {
  return argument == "/?";
}

bool NameIsTaken(const std::string& path) {
  // Not a search: "/?" would find a one-letter name in the drive's root.
  if (Win32Calls().GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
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
    if (!Win32Calls().WriteFile(output, next, ClampedCount(left), &done) ||
        done == 0)
      return;  // a reader that went away wants no more of it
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
  // Opened for writing too, where the caller may write it: the open asks the
  // file itself (its DACL, its read-only attribute) whether it may be
  // written, and a cut in place then needs no second open. A file that may
  // only be read is opened for reading, and the run refused when the new
  // file is asked for.
  HANDLE file = Win32Calls().CreateFileA(path.c_str(),
                                         GENERIC_READ | GENERIC_WRITE, 0,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  DWORD writeError = ERROR_SUCCESS;
  if (file == INVALID_HANDLE_VALUE) {
    writeError = ::GetLastError();
    if (writeError != ERROR_ACCESS_DENIED && writeError != ERROR_WRITE_PROTECT)
      RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, writeError);
    file = Win32Calls().CreateFileA(path.c_str(), GENERIC_READ, 0,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
      RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, ::GetLastError());
  }
  // From here on the open file says where it lies: its own path, with links
  // and junctions resolved, names it in every later step, so that a link
  // changed during the run can't lead any step to another folder, and a
  // link to a file stays a link while the file it names is cut.
  std::wstring final(MAX_PATH, L'\0');
  DWORD length = 0;
  for (;;) {
    length = Win32Calls().GetFinalPathNameByHandleW(
        file, &final[0], static_cast<DWORD>(final.size()));
    if (length < final.size()) break;
    final.resize(length + 1);  // the length asked for, with its zero
  }
  if (length == 0) {
    const DWORD error = ::GetLastError();
    Win32Calls().CloseHandle(file);
    RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, error);
  }
  final.resize(length);
  if (!ConvertExactly(WithoutLongPathPrefix(final), CP_ACP, openedName)) {
    Win32Calls().CloseHandle(file);
    RaiseFileFailure<EFOpenError>(kCannotOpenFile, path,
                                  ERROR_NO_UNICODE_TRANSLATION);
  }
  if (writeError != ERROR_SUCCESS) gUnwritableTarget = {file, writeError};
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
  if (file == kNoFileHandle) return;
  if (AsHandle(file) == gUnwritableTarget.File) gUnwritableTarget = {};
  Win32Calls().CloseHandle(AsHandle(file));
}

TReplacementFile CreateReplacementFile(const std::string& targetPath,
                                       const std::string& openedName,
                                       TFileHandle target,
                                       std::uint64_t keptLength) {
  TReplacementFile replacement;
  replacement.ReplacedName = openedName;
  replacement.KeptLength = keptLength;
  const HANDLE held = AsHandle(target);
  // A move would get past a file that may not be written; the tool must not.
  if (held == gUnwritableTarget.File)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    gUnwritableTarget.Error);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Win32Calls().GetFileInformationByHandle(held, &info))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  // Windows refuses to replace a read-only file; the check is made here so
  // that no system that lets it through (Wine run by root) can change that.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ERROR_ACCESS_DENIED);
  // A hold of our own on the target, which the caller's close of its handle
  // leaves in place: no other program may open the file until the new one
  // is complete.
  HANDLE hold = INVALID_HANDLE_VALUE;
  if (!Win32Calls().DuplicateHandle(held, &hold))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  replacement.Target = reinterpret_cast<TFileHandle>(hold);
  TDiscardOnFailure discard(replacement);

  // The new name stays within MAX_PATH, as the target's own does: the
  // target's part of it is shortened where the suffix would not fit.
  const std::size_t separator = openedName.find_last_of("\\/:");
  const std::size_t nameStart =
      separator == std::string::npos ? 0 : separator + 1;
  const std::size_t folderLength =
      FullPathOf(openedName).size() - (openedName.size() - nameStart);
  const std::size_t longestName =
      folderLength < MAX_PATH - 1 ? MAX_PATH - 1 - folderLength : 0;
  // A move lasts a crash only once the folder is flushed: the documentation
  // of MOVEFILE_WRITE_THROUGH promises a flush only of a move made as a copy
  // and a removal, not of a rename within the folder. The folder is opened
  // for its flush before the new file is made (a folder handle needs backup
  // semantics; the flush, the right to add a file, which the new file needs
  // anyway). A folder that denies it is one where no new file may be made:
  // the file is cut in place, which needs no flush of the folder.
  const HANDLE folder = Win32Calls().CreateFileA(
      FolderOf(openedName, nameStart).c_str(), FILE_ADD_FILE, kShareAll,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (folder == INVALID_HANDLE_VALUE) {
    const DWORD folderError = ::GetLastError();
    if (folderError != ERROR_ACCESS_DENIED)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                      folderError);
    replacement.InPlace = true;
    discard.Release();
    return replacement;
  }
  replacement.Folder = reinterpret_cast<TFileHandle>(folder);
  // An encrypted file's kept part is written only to a file encrypted from
  // its creation: a new file is encrypted only where it is made with the
  // flag (or in an encrypted folder), and its content must never be on the
  // disk in the clear.
  const bool encrypted =
      (info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
  WatchConsole(targetPath);
  std::string newName;
  const DWORD error = TryFreshNames(
      openedName, nameStart, longestName, DWORD{ERROR_FILE_EXISTS},
      [&](const std::string& name) -> DWORD {
        // Made and noted for the console handler in one step, which the
        // handler waits for. DELETE access lets the handler mark it for
        // removal through the run's own handle; READ_CONTROL, WRITE_DAC and
        // WRITE_OWNER let the target's protection be given to it and read
        // back.
        const std::lock_guard<std::mutex> watched(gNewFile.Lock);
        const HANDLE file = Win32Calls().CreateFileA(
            name.c_str(),
            GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC |
                WRITE_OWNER,
            0,
            CREATE_NEW,
            encrypted ? FILE_ATTRIBUTE_ENCRYPTED : FILE_ATTRIBUTE_NORMAL);
        if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
        gNewFile.Handle = file;
        gNewFile.Name = name;
        replacement.Handle = reinterpret_cast<TFileHandle>(file);
        return ERROR_SUCCESS;
      },
      newName);
  if (error == ERROR_SUCCESS) {
    replacement.NewName = newName;
    KeepStorage(replacement, info.dwFileAttributes, targetPath);
    CopyStreams(replacement, targetPath);
    discard.Release();
    return replacement;
  }
  // No new file may be made in the folder, but the target may be written.
  if (error == ERROR_ACCESS_DENIED) {
    ForgetNewFile();
    ReleaseFolder(replacement);
    replacement.InPlace = true;
    discard.Release();
    return replacement;
  }
  RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
}

void CommitReplacementFile(TReplacementFile& replacement,
                           const std::string& targetPath) {
  if (replacement.InPlace) return CutInPlace(replacement, targetPath);
  CarrySecurityOver(replacement, targetPath);
  const HANDLE file = AsHandle(replacement.Handle);
  if (!Win32Calls().FlushFileBuffers(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  replacement.Handle = kNoFileHandle;
  BOOL closed = FALSE;
  DWORD closeError = ERROR_SUCCESS;
  {
    // Closed here, whatever the answer; from now on the console handler
    // removes the new file by its name.
    const std::lock_guard<std::mutex> watched(gNewFile.Lock);
    gNewFile.Handle = INVALID_HANDLE_VALUE;
    closed = Win32Calls().CloseHandle(file);
    closeError = ::GetLastError();
  }
  if (!closed)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, closeError);
  // The target was held until now, so that no other program's save could
  // fall between the copy and the move and be lost; a held file can't be
  // replaced, so the hold ends here, right before the move.
  const TFileIdentity held =
      IdentityOf(AsHandle(replacement.Target), targetPath);
  ReleaseTarget(replacement);
  for (int attempt = 1;; ++attempt) {
    ExpectNameStillNames(replacement.ReplacedName, held, targetPath);
    // MOVEFILE_WRITE_THROUGH matters only where the system makes the move as
    // a copy and a removal; the folder's flush below makes a rename last.
    if (Win32Calls().MoveFileExA(
            replacement.NewName.c_str(), replacement.ReplacedName.c_str(),
            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      break;
    const DWORD error = ::GetLastError();
    // A virus scanner that holds the new file gives a sharing violation;
    // another program that holds the target, a denial. Both let go soon.
    bool heldElsewhere = error == ERROR_SHARING_VIOLATION;
    if (error == ERROR_ACCESS_DENIED) {
      if (WhyTheMoveWasDenied(replacement.ReplacedName) ==
          TMoveDenial::Refused) {
        // The new file may be made but not take the target's place.
        DiscardReplacementFile(replacement);
        HoldTargetAgain(replacement, held, targetPath);
        return CutInPlace(replacement, targetPath);
      }
      heldElsewhere = true;
    }
    if (!heldElsewhere || attempt == kMoveAttempts)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
    ::Sleep(kMoveRetryPause);
  }
  ForgetNewFile();
  replacement.NewName.clear();  // it is the target now
  // The move survives a crash only once the folder is flushed (above); a
  // file system that can't flush a folder says so, and keeps the move as
  // its own journal does.
  const BOOL flushed =
      Win32Calls().FlushFileBuffers(AsHandle(replacement.Folder));
  const DWORD error = ::GetLastError();
  ReleaseFolder(replacement);
  if (!flushed && error != ERROR_INVALID_FUNCTION &&
      error != ERROR_NOT_SUPPORTED)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, error);
}

void DiscardReplacementFile(TReplacementFile& replacement) noexcept {
  {
    // Closed and removed while the console handler waits, so that the
    // process can't end between the two.
    const std::lock_guard<std::mutex> watched(gNewFile.Lock);
    gNewFile.Handle = INVALID_HANDLE_VALUE;
    if (replacement.Handle != kNoFileHandle)
      Win32Calls().CloseHandle(AsHandle(replacement.Handle));
    replacement.Handle = kNoFileHandle;
    if (!replacement.NewName.empty())
      Win32Calls().DeleteFileA(replacement.NewName.c_str());
    replacement.NewName.clear();
  }
  ForgetNewFile();
  ReleaseTarget(replacement);
  ReleaseFolder(replacement);
}

}  // namespace trimtool
