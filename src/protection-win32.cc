// What a file carries besides its content, given on Windows to the new file
// that replaces it. The new file is made with the target's owner, group and
// DACL, read back before anything is written to it, and looked at again
// against the target right before it takes the target's place; where the
// exact protection can't be given, the target is cut where it lies instead.
// The storage is set before anything is written; each named stream is
// copied whole.
//
// Divisions: storage (encryption and compression); the descriptor (a file's
// owner, group and DACL as read); the weighing (what a DACL grants, walked
// as Windows walks it); the new file's protection (made with it, read back,
// looked at last); named streams.
#include "protection-win32.h"

#include <aclapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "file-failure.h"
#include "system-win32.h"

namespace trimtool {

// ---- Storage -------------------------------------------------------------------

TCarryOver KeepStorage(const TOldFile& old, HANDLE file,
                       const TPath& targetPath) {
  BY_HANDLE_FILE_INFORMATION made{};
  if (!Win32Calls().GetFileInformationByHandle(file, &made))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  // An encrypted file's new file was made encrypted for the same users,
  // where the file system could; a plain file's comes out encrypted in a
  // folder that encrypts what is made in it. Either way the kept part must
  // not be written to it.
  if (((old.Attributes ^ made.dwFileAttributes) & FILE_ATTRIBUTE_ENCRYPTED) !=
      0)
    return TCarryOver::CutInPlaceInstead;
  // A plain file's new file comes out compressed in a folder that compresses
  // what is made in it: the file would come back stored otherwise.
  if ((old.Attributes & FILE_ATTRIBUTE_COMPRESSED) == 0 &&
      (made.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0)
    return TCarryOver::CutInPlaceInstead;
  if ((old.Attributes & FILE_ATTRIBUTE_COMPRESSED) != 0 &&
      !Win32Calls().CompressFile(file))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  return TCarryOver::Exact;
}

// ---- The descriptor ------------------------------------------------------------

namespace {

// The owner, group and DACL of an open file, as the system gives them.
// EFCreateError where it won't.
class TSecurity {
 public:
  TSecurity(HANDLE file, const TPath& targetPath) {
    const DWORD error = Win32Calls().GetSecurityInfo(file, &FDescriptor);
    if (error != ERROR_SUCCESS)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
    FOwned = true;
  }
  // One that the caller keeps.
  explicit TSecurity(PSECURITY_DESCRIPTOR descriptor)
      : FDescriptor(descriptor) {}
  ~TSecurity() {
    if (FOwned) ::LocalFree(FDescriptor);
  }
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
  // The SACL as READ_CONTROL shows it: the integrity label, resource
  // attributes and scoped policy (audit entries need more); nullptr where
  // there is none.
  PACL Sacl() const {
    BOOL present = FALSE;
    PACL sacl = nullptr;
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorSacl(FDescriptor, &present, &sacl, &defaulted);
    return present ? sacl : nullptr;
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
  bool FOwned = false;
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

// Whether `security` carries a label, resource attributes or a scoped
// policy: the parts of a descriptor besides its owner, group and DACL that
// decide who may do what (a High label keeps processes of medium integrity
// from writing the file).
bool CarriesOtherParts(const TSecurity& security) {
  return !EntriesOf(security.Sacl()).empty();
}

// Whether a folder of the descriptor `folder` passes any such part on to a
// file made in it.
bool PassesOnOtherParts(const TSecurity& folder) {
  for (const ACE_HEADER* entry : EntriesOf(folder.Sacl()))
    if ((entry->AceFlags & OBJECT_INHERIT_ACE) != 0) return true;
  return false;
}

// Allowed and denied entries share their layout.
bool IsAllowedOrDenied(const ACE_HEADER* entry) {
  return entry->AceType == ACCESS_ALLOWED_ACE_TYPE ||
         entry->AceType == ACCESS_DENIED_ACE_TYPE;
}
PSID SidOf(const ACE_HEADER* entry) {
  return const_cast<DWORD*>(
      &reinterpret_cast<const ACCESS_ALLOWED_ACE*>(entry)->SidStart);
}
ACCESS_MASK MaskOf(const ACE_HEADER* entry) {
  return reinterpret_cast<const ACCESS_ALLOWED_ACE*>(entry)->Mask;
}

// A file's rights in `mask`, generic ones spelt out as a file's.
ACCESS_MASK FileRightsOf(ACCESS_MASK mask) {
  GENERIC_MAPPING files = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                           FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  ::MapGenericMask(&mask, &files);
  return mask & FILE_ALL_ACCESS;
}

// SECURITY_CREATOR_SID_AUTHORITY's last byte: S-1-3-...
constexpr BYTE kCreatorAuthority = 3;

// A well-known SID made from its authority and one sub-authority.
struct TWellKnownSid {
  SID Sid;
  TWellKnownSid(BYTE authority, DWORD rid) : Sid{} {
    Sid.Revision = SID_REVISION;
    Sid.SubAuthorityCount = 1;
    Sid.IdentifierAuthority.Value[5] = authority;
    Sid.SubAuthority[0] = rid;
  }
  PSID Get() { return &Sid; }
};

}  // namespace

// ---- The weighing --------------------------------------------------------------

namespace {

// Every token is weighed by which of these SIDs it holds, a bit for each,
// and which of those a denial names it holds for denial only (as UAC's
// filtered token holds Administrators); more would take too long to try in
// every combination.
constexpr std::size_t kMostSidsWeighed = 16;
constexpr std::uint64_t kMostTokensWeighed = std::uint64_t{1} << 20;

// The SIDs that two DACLs and their owners name.
class TSidTable {
 public:
  // The SID's bit, added where it is new; -1 for none.
  int IndexOf(PSID sid) {
    if (sid == nullptr) return -1;
    for (std::size_t i = 0; i < FSids.size(); ++i)
      if (::EqualSid(FSids[i], sid)) return static_cast<int>(i);
    FSids.push_back(sid);
    return static_cast<int>(FSids.size() - 1);
  }
  std::size_t Size() const { return FSids.size(); }

 private:
  std::vector<PSID> FSids;
};

// An entry that is given for the owner, whoever owns the file: the OWNER
// RIGHTS SID (S-1-3-4), whose entries replace the owner's implicit rights.
constexpr int kOwnerRights = -2;

struct TWeighedEntry {
  bool Denies = false;
  ACCESS_MASK Rights = 0;
  int Sid = -1;  // its bit, or kOwnerRights
};

// A DACL as AccessCheck walks it: Weighable false where it holds an entry
// of a kind not weighed here (an object or callback entry).
struct TWeighedDacl {
  bool Present = false;  // else no DACL: everyone may do everything
  bool Weighable = true;
  bool OwnerRights = false;  // an OWNER RIGHTS entry is in it
  int Owner = -1;
  std::vector<TWeighedEntry> Entries;
};

TWeighedDacl Weighed(const TSecurity& security, TSidTable& sids) {
  TWeighedDacl weighed;
  weighed.Owner = sids.IndexOf(security.Owner());
  const PACL dacl = security.Dacl();
  weighed.Present = dacl != nullptr;
  TWellKnownSid ownerRights(kCreatorAuthority,
                            SECURITY_CREATOR_OWNER_RIGHTS_RID);
  for (const ACE_HEADER* entry : EntriesOf(dacl)) {
    // An entry that only passes on to files made in a folder grants nothing.
    if ((entry->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (!IsAllowedOrDenied(entry)) {
      weighed.Weighable = false;
      continue;
    }
    TWeighedEntry weighedEntry;
    weighedEntry.Denies = entry->AceType == ACCESS_DENIED_ACE_TYPE;
    weighedEntry.Rights = FileRightsOf(MaskOf(entry));
    if (::EqualSid(SidOf(entry), ownerRights.Get())) {
      weighedEntry.Sid = kOwnerRights;
      weighed.OwnerRights = true;
    } else {
      weighedEntry.Sid = sids.IndexOf(SidOf(entry));
    }
    weighed.Entries.push_back(weighedEntry);
  }
  return weighed;
}

// What `dacl` grants a token that holds the SIDs whose bits are set in
// `held`, and those in `denyOnly` for denial only, as AccessCheck decides:
// the owner's implicit READ_CONTROL and WRITE_DAC first, where no OWNER
// RIGHTS entry replaces them; then each entry in order, a right once denied
// never granted and once granted never denied. A SID held for denial only
// meets the denials that name it and nothing else.
ACCESS_MASK GrantedTo(const TWeighedDacl& dacl, std::uint32_t held,
                      std::uint32_t denyOnly) {
  if (!dacl.Present) return FILE_ALL_ACCESS;
  const auto in = [](std::uint32_t sids, int sid) {
    return sid >= 0 && ((sids >> sid) & 1u) != 0;
  };
  const bool owns = in(held, dacl.Owner);
  const bool ownsForDenial = owns || in(denyOnly, dacl.Owner);
  ACCESS_MASK granted = owns && !dacl.OwnerRights ? READ_CONTROL | WRITE_DAC : 0;
  ACCESS_MASK denied = 0;
  for (const TWeighedEntry& entry : dacl.Entries) {
    if (entry.Denies) {
      if (entry.Sid == kOwnerRights ? ownsForDenial
                                    : in(held | denyOnly, entry.Sid))
        denied |= entry.Rights & ~granted;
    } else if (entry.Sid == kOwnerRights ? owns : in(held, entry.Sid)) {
      granted |= entry.Rights & ~denied;
    }
  }
  return granted;
}

// The SIDs that a denial of `dacl` names, a bit for each.
std::uint32_t DeniedSids(const TWeighedDacl& dacl) {
  std::uint32_t sids = 0;
  for (const TWeighedEntry& entry : dacl.Entries) {
    if (entry.Denies && entry.Sid >= 0) sids |= std::uint32_t{1} << entry.Sid;
    if (entry.Denies && entry.Sid == kOwnerRights && dacl.Owner >= 0)
      sids |= std::uint32_t{1} << dacl.Owner;
  }
  return sids;
}

bool GrantsNoMore(const TSecurity& made, const TSecurity& old) {
  TSidTable sids;
  const TWeighedDacl is = Weighed(made, sids);
  const TWeighedDacl was = Weighed(old, sids);
  const std::uint32_t deniable = DeniedSids(is) | DeniedSids(was);
  // Each SID absent or held; each that a denial names also held for
  // denial only: 3 to the power of those, times 2 to the power of the rest.
  std::uint64_t tokens = 1;
  for (std::size_t sid = 0; sid < sids.Size() && tokens <= kMostTokensWeighed;
       ++sid)
    tokens *= ((deniable >> sid) & 1u) != 0 ? 3 : 2;
  if (!is.Weighable || !was.Weighable || sids.Size() > kMostSidsWeighed ||
      tokens > kMostTokensWeighed)
    return SameSid(made.Owner(), old.Owner()) &&
           SameDacl(made.Dacl(), old.Dacl());
  const std::uint32_t everyHold = std::uint32_t{1} << sids.Size();
  for (std::uint32_t held = 0; held < everyHold; ++held) {
    // Every set of the SIDs not held that a denial names, the empty one
    // last.
    const std::uint32_t open = deniable & ~held;
    for (std::uint32_t denyOnly = open;; denyOnly = (denyOnly - 1) & open) {
      if ((GrantedTo(is, held, denyOnly) & ~GrantedTo(was, held, denyOnly)) != 0)
        return false;
      if (denyOnly == 0) break;
    }
  }
  return true;
}

// Neither carries a label, resource attributes or a scoped policy, or both
// the same entries (an empty SACL and none are alike).
bool SameOtherParts(const TSecurity& made, const TSecurity& old) {
  if (!CarriesOtherParts(made) && !CarriesOtherParts(old)) return true;
  return SameDacl(made.Sacl(), old.Sacl());
}

// The new file has the old one's protection exactly: the same owner and
// group, protected from the folder's entries or following them as the old
// one is, and granting everyone the same.
bool HasTheProtectionOf(const TSecurity& made, const TSecurity& old) {
  return SameSid(made.Owner(), old.Owner()) &&
         SameSid(made.Group(), old.Group()) &&
         made.Protected() == old.Protected() &&
         SameOtherParts(made, old) && GrantsNoMore(made, old) &&
         GrantsNoMore(old, made);
}

}  // namespace

bool GrantsNoMore(PSECURITY_DESCRIPTOR made, PSECURITY_DESCRIPTOR old) {
  return GrantsNoMore(TSecurity(made), TSecurity(old));
}

// ---- The new file's protection -------------------------------------------------

namespace {

// An ACL with room for `size` bytes of entries.
class TBuiltAcl {
 public:
  explicit TBuiltAcl(DWORD size) : FBytes(sizeof(ACL) + size) {
    ::InitializeAcl(Get(), static_cast<DWORD>(FBytes.size()), ACL_REVISION);
  }
  PACL Get() { return reinterpret_cast<PACL>(FBytes.data()); }
  // Adds `entry` as it is, or with `flags` and `sid` in place of its own.
  bool Add(const ACE_HEADER* entry, BYTE flags, PSID sid) {
    const ACCESS_MASK mask = MaskOf(entry);
    return entry->AceType == ACCESS_ALLOWED_ACE_TYPE
               ? ::AddAccessAllowedAceEx(Get(), ACL_REVISION, flags, mask, sid)
               : ::AddAccessDeniedAceEx(Get(), ACL_REVISION, flags, mask, sid);
  }

 private:
  std::vector<BYTE> FBytes;
};

DWORD SizeOfEntries(PACL dacl) {
  DWORD size = 0;
  for (const ACE_HEADER* entry : EntriesOf(dacl)) size += entry->AceSize;
  return size;
}

// A descriptor of `owner`, `group` and `dacl`, protected or not.
void Describe(SECURITY_DESCRIPTOR& descriptor, PSID owner, PSID group,
              PACL dacl, bool isProtected) {
  ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorOwner(&descriptor, owner, FALSE);
  ::SetSecurityDescriptorGroup(&descriptor, group, FALSE);
  ::SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE);
  ::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED,
                                 isProtected ? SE_DACL_PROTECTED : 0);
}

}  // namespace

struct TNewFileProtection::TState {
  // The old file's descriptor, into which Whole's owner and group point.
  std::unique_ptr<TSecurity> Old;
  // Where the new file can be given it without being wider at any moment:
  // the old DACL, or the old one's own entries for the folder to add its
  // own to.
  bool Exact = false;
  std::unique_ptr<TBuiltAcl> OwnDacl;
  SECURITY_DESCRIPTOR Whole{};
};

TNewFileProtection::TNewFileProtection(const TOldFile& old,
                                       const TPath& targetPath)
    : FState(new TState) {
  TState& state = *FState;
  state.Old.reset(new TSecurity(old.File, targetPath));
  const TSecurity& was = *state.Old;
  // Another owner is given only with this privilege (or where the caller's
  // token holds the owner as a group it may give). Where it isn't held the
  // new file can't be made with the owner, and the target is cut in place.
  Win32Calls().AdjustTokenPrivileges(L"SeRestorePrivilege",
                                     TPrivilegeState::Enabled);
  // A label, resource attributes or a scoped policy, the old file's or
  // those its folder passes on to a new file, are not given to the new
  // file: the target is cut where it lies, which keeps its own.
  if (CarriesOtherParts(was)) return;
  TSecurity folder(old.Folder, targetPath);
  if (PassesOnOtherParts(folder)) return;
  const PACL dacl = was.Dacl();
  if (dacl == nullptr || was.Protected()) {
    Describe(state.Whole, was.Owner(), was.Group(), dacl, was.Protected());
    state.Exact = true;
    return;
  }
  // A DACL that follows the folder: the new file is given its own entries,
  // and the folder adds the entries it passes on to a file now (CREATOR
  // OWNER and CREATOR GROUP taken as the file's owner and group). Given
  // only where what the folder would make of it grants no more than the old
  // file; read back, it must then grant the same.
  state.OwnDacl.reset(new TBuiltAcl(SizeOfEntries(dacl)));
  TBuiltAcl predicted(SizeOfEntries(dacl) + SizeOfEntries(folder.Dacl()) +
                      static_cast<DWORD>(2 * SECURITY_MAX_SID_SIZE *
                                         EntriesOf(folder.Dacl()).size()));
  for (const ACE_HEADER* entry : EntriesOf(dacl)) {
    if ((entry->AceFlags & INHERITED_ACE) != 0) continue;
    if (!IsAllowedOrDenied(entry) ||
        !state.OwnDacl->Add(entry, entry->AceFlags, SidOf(entry)) ||
        !predicted.Add(entry, entry->AceFlags, SidOf(entry)))
      return;
  }
  TWellKnownSid creatorOwner(kCreatorAuthority, SECURITY_CREATOR_OWNER_RID);
  TWellKnownSid creatorGroup(kCreatorAuthority, SECURITY_CREATOR_GROUP_RID);
  for (const ACE_HEADER* entry : EntriesOf(folder.Dacl())) {
    if ((entry->AceFlags & OBJECT_INHERIT_ACE) == 0) continue;
    if (!IsAllowedOrDenied(entry)) return;
    PSID sid = SidOf(entry);
    if (::EqualSid(sid, creatorOwner.Get())) sid = was.Owner();
    if (::EqualSid(sid, creatorGroup.Get())) sid = was.Group();
    if (sid == nullptr || !predicted.Add(entry, INHERITED_ACE, sid)) return;
  }
  SECURITY_DESCRIPTOR made{};
  Describe(made, was.Owner(), was.Group(), predicted.Get(), false);
  if (!GrantsNoMore(TSecurity(&made), was)) return;
  Describe(state.Whole, was.Owner(), was.Group(), state.OwnDacl->Get(), false);
  state.Exact = true;
}

TNewFileProtection::~TNewFileProtection() = default;

bool TNewFileProtection::Exact() const { return FState->Exact; }

PSECURITY_DESCRIPTOR TNewFileProtection::Whole() const {
  return &FState->Whole;
}

HANDLE CreateProtectedFile(const TOldFile& old,
                           const TNewFileProtection& protection,
                           const TPath& name, DWORD access,
                           const TPath& targetPath) {
  if ((old.Attributes & FILE_ATTRIBUTE_ENCRYPTED) == 0)
    return Win32Calls().CreateFileWithSecurityW(
        name.c_str(), access, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
        protection.Whole());
  // Encrypted for the old file's keys and users, not the caller's alone.
  // Made by name and opened after, with nothing written to it in between.
  const DWORD error = Win32Calls().DuplicateEncryptionInfoFile(
      old.Name.c_str(), name.c_str(), protection.Whole());
  if (error == ERROR_FILE_EXISTS) {
    // Another file had the name before: not ours to remove.
    ::SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  if (error != ERROR_SUCCESS) {
    // The call makes the file itself, and may fail after it did (where it
    // can't have the file to itself): whatever it left under the fresh name
    // is removed, or named, before the target is cut in place.
    if (!Win32Calls().DeleteFileW(name.c_str())) {
      const DWORD removalError = ::GetLastError();
      if (removalError != ERROR_FILE_NOT_FOUND &&
          removalError != ERROR_PATH_NOT_FOUND)
        Raise(EFCreateError(WithNewFileLeftBeside(
            FileFailureMessage(kCannotCreateFile, targetPath, error), name)));
    }
    ::SetLastError(ERROR_ENCRYPTION_FAILED);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE file = Win32Calls().CreateFileW(name.c_str(), access, 0,
                                               OPEN_EXISTING,
                                               FILE_ATTRIBUTE_NORMAL);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD openError = ::GetLastError();
    // Never a cut in place beside a new file left unsaid.
    if (!Win32Calls().DeleteFileW(name.c_str()))
      Raise(EFCreateError(WithNewFileLeftBeside(
          FileFailureMessage(kCannotCreateFile, targetPath, openError), name)));
    ::SetLastError(openError);
  }
  return file;
}

namespace {

// Whether the open `file` has exactly the protection of `old`.
bool HasTheProtectionOf(HANDLE file, const TSecurity& old,
                        const TPath& targetPath) {
  const TSecurity made(file, targetPath);
  return HasTheProtectionOf(made, old);
}

}  // namespace

TCarryOver ExpectProtectionKept(const TOldFile& old, HANDLE newFile,
                                const TPath& targetPath) {
  const TSecurity was(old.File, targetPath);
  return HasTheProtectionOf(newFile, was, targetPath)
             ? TCarryOver::Exact
             : TCarryOver::CutInPlaceInstead;
}

namespace {

// A handle closed when the scope ends, however it ends.
class TClosedAtEnd {
 public:
  explicit TClosedAtEnd(HANDLE handle) : FHandle(handle) {}
  ~TClosedAtEnd() {
    if (FHandle != INVALID_HANDLE_VALUE) Win32Calls().CloseHandle(FHandle);
  }
  TClosedAtEnd(const TClosedAtEnd&) = delete;
  TClosedAtEnd& operator=(const TClosedAtEnd&) = delete;

 private:
  const HANDLE FHandle;
};

}  // namespace

namespace {

// Gives the file `name`, whose protection is `current`, the protection of
// the old file `now` (whose protection now is `was`) whole, in one step, so
// that it is at no moment wider than the old file was or is, and reads it
// back. Where `sameAs` is given, the file under `name` must be that file: a
// save by rename that took the name since leaves nothing of it there to
// protect (Exact). A caller that may not change the file's protection, or a
// file system that won't store it, gives CutInPlaceInstead. The owner and
// group are given only where the file doesn't have them already: the owner
// of a file may change its DACL by that alone (READ_CONTROL and WRITE_DAC),
// but its owner only where its DACL grants WRITE_OWNER, and a narrowing of
// the DACL is the usual change.
TCarryOver GiveProtectionWhole(const TOldFile& now, const TSecurity& was,
                               const TSecurity& current, const TPath& name,
                               const TFileFacts* sameAs,
                               const TPath& targetPath) {
  const TNewFileProtection protection(now, targetPath);
  if (!protection.Exact()) return TCarryOver::CutInPlaceInstead;
  const TSecurity whole(protection.Whole());
  SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      (whole.Protected() ? PROTECTED_DACL_SECURITY_INFORMATION
                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
  DWORD access = READ_CONTROL | WRITE_DAC;
  if (!SameSid(current.Owner(), whole.Owner()) ||
      !SameSid(current.Group(), whole.Group())) {
    what |= OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
    access |= WRITE_OWNER;
  }
  const HANDLE made = Win32Calls().CreateFileW(
      name.c_str(), access, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (made == INVALID_HANDLE_VALUE) return TCarryOver::CutInPlaceInstead;
  const TClosedAtEnd madeClosed(made);
  if (sameAs != nullptr) {
    TFileFacts found;
    if (!LookAtFile(made, found))
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                      ::GetLastError());
    if (!found.IsSameFileAs(*sameAs)) return TCarryOver::Exact;
  }
  // An owner changed since `current` was read reads back different below.
  const DWORD error = Win32Calls().SetSecurityInfo(
      made, what, whole.Owner(), whole.Group(), whole.Dacl());
  if (error != ERROR_SUCCESS) return TCarryOver::CutInPlaceInstead;
  return HasTheProtectionOf(made, was, targetPath)
             ? TCarryOver::Exact
             : TCarryOver::CutInPlaceInstead;
}

}  // namespace

TCarryOver KeepProtectionChangedMeanwhile(const TOldFile& old,
                                          const TPath& newName,
                                          const TPath& targetPath) {
  // Share modes hold off no change of a DACL: the target's protection, as
  // it is now, decides what the new file may grant once it has the name.
  const TSecurity was(old.File, targetPath);
  const HANDLE made = Win32Calls().CreateFileW(
      newName.c_str(), READ_CONTROL, kShareAll, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL);
  if (made == INVALID_HANDLE_VALUE)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  const TClosedAtEnd madeClosed(made);
  if (HasTheProtectionOf(made, was, targetPath)) return TCarryOver::Exact;
  // Changed: given to the new file whole, in one step.
  return GiveProtectionWhole(old, was, TSecurity(made, targetPath), newName,
                             nullptr, targetPath);
}

TCarryOver KeepProtectionChangedUpToTheMove(const TOldFile& old,
                                            HANDLE moved,
                                            const TFileFacts& movedFacts,
                                            const TPath& targetPath) {
  const TSecurity was(old.File, targetPath);
  if (HasTheProtectionOf(moved, was, targetPath)) return TCarryOver::Exact;
  return GiveProtectionWhole(old, was, TSecurity(moved, targetPath), old.Name,
                             &movedFacts, targetPath);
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
// stream of the file `to`, made with `protection`, flushed.
void CopyStream(const TPath& from, const TPath& to, const TPath& stream,
                const TNewFileProtection& protection,
                const TPath& targetPath) {
  TStreamHandle source(Win32Calls().CreateFileW((from + stream).c_str(),
                                                GENERIC_READ, FILE_SHARE_READ,
                                                OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL));
  if (source.Get() == INVALID_HANDLE_VALUE)
    RaiseStreamFailure(targetPath, ::GetLastError());
  TStreamHandle copy(Win32Calls().CreateFileWithSecurityW(
      (to + stream).c_str(), GENERIC_WRITE, 0, CREATE_NEW,
      FILE_ATTRIBUTE_NORMAL, protection.Whole()));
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

// The named data streams of the file `from` (":name"), the file's own
// content ("::$DATA") left out. A file with no named stream, or a file
// system without streams, answers ERROR_HANDLE_EOF at once. EFCreateError
// where they can't be listed.
std::vector<TPath> NamedStreamsOf(const TPath& from, const TPath& targetPath) {
  std::vector<TPath> streams;
  WIN32_FIND_STREAM_DATA found{};
  const HANDLE search = Win32Calls().FindFirstStreamW(from.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return streams;
    RaiseStreamFailure(targetPath, error);
  }
  DWORD error = ERROR_SUCCESS;
  try {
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
  } catch (...) {
    // Memory ran out for a name: the search is let go all the same.
    Win32Calls().FindClose(search);
    throw;
  }
  Win32Calls().FindClose(search);
  if (error != ERROR_SUCCESS) RaiseStreamFailure(targetPath, error);
  return streams;
}

// Reads up to `count` bytes of `stream` into `buffer`, as many as there
// are; EFCreateError where it can't.
DWORD ReadSome(HANDLE stream, char* buffer, DWORD count,
               const TPath& targetPath) {
  DWORD done = 0;
  while (done < count) {
    DWORD read = 0;
    if (!Win32Calls().ReadFile(stream, buffer + done, count - done, &read))
      RaiseStreamFailure(targetPath, ::GetLastError());
    if (read == 0) break;
    done += read;
  }
  return done;
}

// Whether the stream `stream` of the file `from` holds the same bytes as
// the same stream of the file `to`. Both are opened sharing everything, so
// that no other program's share mode shuts the look out.
bool SameStream(const TPath& from, const TPath& to, const TPath& stream,
                const TPath& targetPath) {
  TStreamHandle source(Win32Calls().CreateFileW((from + stream).c_str(),
                                                GENERIC_READ, kShareAll,
                                                OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL));
  if (source.Get() == INVALID_HANDLE_VALUE)
    RaiseStreamFailure(targetPath, ::GetLastError());
  TStreamHandle copy(Win32Calls().CreateFileW((to + stream).c_str(),
                                              GENERIC_READ, kShareAll,
                                              OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL));
  if (copy.Get() == INVALID_HANDLE_VALUE)
    RaiseStreamFailure(targetPath, ::GetLastError());
  constexpr DWORD kChunk = 64 * 1024;
  std::vector<char> was(kChunk);
  std::vector<char> is(kChunk);
  for (;;) {
    const DWORD fromRead = ReadSome(source.Get(), was.data(), kChunk, targetPath);
    const DWORD toRead = ReadSome(copy.Get(), is.data(), kChunk, targetPath);
    if (fromRead != toRead ||
        std::memcmp(was.data(), is.data(), fromRead) != 0)
      return false;
    if (fromRead < kChunk) return true;
  }
}

}  // namespace

// The target's named data streams (the mark of the web, Zone.Identifier,
// among them), each copied to the new file: a file must not come back
// without them, and a stream that can't be copied refuses the run
// (EFCreateError).
void CopyStreams(const TOldFile& old, const TPath& newName,
                 const TNewFileProtection& protection,
                 const TPath& targetPath) {
  for (const TPath& stream : NamedStreamsOf(old.Name, targetPath))
    CopyStream(old.Name, newName, stream, protection, targetPath);
}

bool StreamsAsCopied(const TOldFile& old, const TPath& newName,
                     const TPath& targetPath) {
  std::vector<TPath> was = NamedStreamsOf(old.Name, targetPath);
  std::vector<TPath> is = NamedStreamsOf(newName, targetPath);
  std::sort(was.begin(), was.end());
  std::sort(is.begin(), is.end());
  if (was != is) return false;
  for (const TPath& stream : was)
    if (!SameStream(old.Name, newName, stream, targetPath)) return false;
  return true;
}

}  // namespace trimtool
