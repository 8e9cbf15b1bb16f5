// What a file carries besides its content, carried over on Windows to the
// new file that replaces it. The owner, group and DACL are set only where
// they differ, and read back wherever anything was set; the storage is set
// before anything is written; each named stream is copied whole.
//
// Divisions: storage (encryption and compression); owner, group and DACL
// (the descriptor, the weighing of two DACLs, the carrying over); named
// streams.
#include "protection-win32.h"

#include <aclapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "file-failure.h"
#include "system-win32.h"

namespace trimtool {

// ---- Storage -------------------------------------------------------------------

void KeepStorage(const TOldFile& old, HANDLE file,
                 const TPath& targetPath) {
  if ((old.Attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0) {
    BY_HANDLE_FILE_INFORMATION made{};
    if (!Win32Calls().GetFileInformationByHandle(file, &made))
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                      ::GetLastError());
    if ((made.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) == 0)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                      ERROR_ENCRYPTION_FAILED);
  }
  if ((old.Attributes & FILE_ATTRIBUTE_COMPRESSED) != 0 &&
      !Win32Calls().CompressFile(file))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
}

// ---- Owner, group and DACL ------------------------------------------------------

namespace {

// The owner, group and DACL of an open file, as the system gives them.
// EFCreateError where it won't.
class TSecurity {
 public:
  TSecurity(HANDLE file, const TPath& targetPath) {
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

}  // namespace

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
void CarryProtectionOver(const TOldFile& target, HANDLE file,
                         const TPath& targetPath) {
  const TSecurity old(target.File, targetPath);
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

// ---- Named streams --------------------------------------------------------------

namespace {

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

[[noreturn]] void RaiseStreamFailure(const TPath& targetPath,
                                     DWORD error) {
  RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
}

// Copies the stream `stream` (":name") of the file `from` whole to the same
// stream of the file `to`, flushed.
void CopyStream(const TPath& from, const TPath& to, const TPath& stream,
                const TPath& targetPath) {
  TStreamHandle source(Win32Calls().CreateFileW((from + stream).c_str(),
                                                GENERIC_READ, FILE_SHARE_READ,
                                                OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL));
  if (source.Get() == INVALID_HANDLE_VALUE)
    RaiseStreamFailure(targetPath, ::GetLastError());
  TStreamHandle copy(Win32Calls().CreateFileW((to + stream).c_str(),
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

}  // namespace

// The target's named data streams (the mark of the web, Zone.Identifier,
// among them), each copied to the new file: a file must not come back
// without them, and a stream that can't be copied refuses the run
// (EFCreateError). A file with no named stream, or a file system without
// streams, answers ERROR_HANDLE_EOF at once.
void CopyStreams(const TOldFile& old, const TPath& newName,
                 const TPath& targetPath) {
  const TPath& from = old.Name;
  WIN32_FIND_STREAM_DATA found{};
  const HANDLE search = Win32Calls().FindFirstStreamW(from.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return;
    RaiseStreamFailure(targetPath, error);
  }
  std::vector<TPath> streams;
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    // ":name:$DATA"; "::$DATA" is the file's own content.
    std::wstring name = found.cStreamName;
    const std::wstring data = L":$DATA";
    if (name.size() > data.size() &&
        name.compare(name.size() - data.size(), data.size(), data) == 0)
      name.resize(name.size() - data.size());
    if (name != L":") streams.push_back(name);
    if (!Win32Calls().FindNextStreamW(search, &found)) {
      error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) error = ERROR_SUCCESS;
      break;
    }
  }
  Win32Calls().FindClose(search);
  if (error != ERROR_SUCCESS) RaiseStreamFailure(targetPath, error);
  for (const TPath& stream : streams)
    CopyStream(from, newName, stream, targetPath);
}

}  // namespace trimtool
