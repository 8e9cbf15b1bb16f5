// What a file carries besides its content, kept on Windows: the weighing of
// two descriptors on its own (whether a file of one grants anyone anything
// that a file of the other did not, each DACL walked in order as Windows
// walks it, for pairs of SDDL texts); then, through the seam of the fault
// tests (faults-win32.h), the protection a new file is made with, read back
// and looked at last, under Wine and through the seam's security fake; its
// storage (encryption, compression); and its named streams.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "faults-win32.h"
#include "faults.h"
#include "process-win32.h"
#include "protection-win32.h"
#include "sddl-win32.h"
#include "support.h"
#include "system-win32.h"

namespace trimtool::testing {
namespace {

struct TWeighingCase {
  const char* Name;
  const char* Made;  // the new file's, as SDDL
  const char* Old;   // the target's
  bool GrantsNoMore;
};

class WeighingTest : public ::testing::TestWithParam<TWeighingCase> {};

TEST_P(WeighingTest, DecidesAsWindowsDecides) {
  const TWeighingCase& c = GetParam();
  const TSddl made(c.Made);
  const TSddl old(c.Old);
  EXPECT_EQ(GrantsNoMore(made.Get(), old.Get()), c.GrantsNoMore)
      << c.Made << " against " << c.Old;
}

// O owns the target, U is another user; BU (the local users) holds U too.
#define O "S-1-5-21-1-2-3-1001"
#define U "S-1-5-21-1-2-3-1002"
// The OWNER RIGHTS SID: its entries replace the owner's implicit rights.
#define OWNER_RIGHTS "S-1-3-4"
INSTANTIATE_TEST_SUITE_P(
    Pairs, WeighingTest,
    ::testing::Values(
        TWeighingCase{"TheSame", "O:" O "D:P(A;;FA;;;" O ")(A;;FR;;;" U ")",
                      "O:" O "D:P(A;;FA;;;" O ")(A;;FR;;;" U ")", true},
        // The first entry that decides a right decides it: a denial after
        // an allowance of the same right denies nothing.
        TWeighingCase{"DenialMovedAfterTheAllowance",
                      "O:" O "D:P(A;;FA;;;" U ")(D;;FW;;;" U ")",
                      "O:" O "D:P(D;;FW;;;" U ")(A;;FA;;;" U ")", false},
        TWeighingCase{"DenialMovedBeforeTheAllowance",
                      "O:" O "D:P(D;;FW;;;" U ")(A;;FA;;;" U ")",
                      "O:" O "D:P(A;;FA;;;" U ")(D;;FW;;;" U ")", true},
        // A token holds several SIDs: a denial for a group U is in, moved
        // after an allowance for everyone, lets U read.
        TWeighingCase{"GroupsDenialMovedAfterEveryonesAllowance",
                      "O:" O "D:P(A;;FR;;;WD)(D;;FR;;;BU)",
                      "O:" O "D:P(D;;FR;;;BU)(A;;FR;;;WD)", false},
        TWeighingCase{"RightsSplitOverTwoEntries",
                      "O:" O "D:P(A;;FR;;;" U ")(A;;FW;;;" U ")",
                      "O:" O "D:P(A;;0x12019f;;;" U ")", true},
        TWeighingCase{"EveryoneAllowedToRead",
                      "O:" O "D:P(A;;FA;;;" O ")(A;;FR;;;WD)",
                      "O:" O "D:P(A;;FA;;;" O ")", false},
        // GENERIC_ALL of the target's is all a file's rights.
        TWeighingCase{"GenericRightsSpeltOut", "O:" O "D:P(A;;FA;;;" U ")",
                      "O:" O "D:P(A;;GA;;;" U ")", true},
        // Another owner may always read and change the DACL.
        TWeighingCase{"AnotherOwner", "O:" U "D:P(A;;FR;;;" U ")",
                      "O:" O "D:P(A;;FR;;;" U ")", false},
        TWeighingCase{"OwnerRightsEntryTakenAway",
                      "O:" O "D:P(A;;FR;;;" O ")",
                      "O:" O "D:P(A;;FR;;;" OWNER_RIGHTS ")", false},
        TWeighingCase{"OwnerRightsEntryAdded",
                      "O:" O "D:P(A;;FR;;;" OWNER_RIGHTS ")",
                      "O:" O "D:P(A;;FR;;;" O ")", true},
        // An entry that only passes on to files made in a folder grants
        // the file itself nothing.
        TWeighingCase{"InheritOnlyEntry",
                      "O:" O "D:P(A;;FR;;;" U ")(A;OIIO;FA;;;WD)",
                      "O:" O "D:P(A;;FR;;;" U ")", true},
        // Entries taken from the folder grant as much as the file's own.
        TWeighingCase{"InheritedEntriesWeighed",
                      "O:" O "D:AI(A;;FA;;;" O ")(A;ID;FR;;;WD)",
                      "O:" O "D:P(A;;FA;;;" O ")", false},
        // No DACL at all lets everyone do everything.
        TWeighingCase{"NoDaclWhereTheTargetHadOne", "O:" O "D:NO_ACCESS_CONTROL",
                      "O:" O "D:P(A;;FA;;;" O ")", false},
        TWeighingCase{"ADaclWhereTheTargetHadNone", "O:" O "D:P(A;;FA;;;" O ")",
                      "O:" O "D:NO_ACCESS_CONTROL", true},
        // An entry of a kind not weighed: only the same owner and the very
        // same DACL will do, whatever else grants less.
        TWeighingCase{"CallbackEntryTheSame",
                      "callback:O:" O "D:P(A;;FR;;;" U ")(A;;FA;;;" O ")",
                      "callback:O:" O "D:P(A;;FR;;;" U ")(A;;FA;;;" O ")",
                      true},
        // A token that holds Administrators for denial only (an
        // administrator's token filtered by UAC) meets the denial, not the
        // allowance: without the denial it may read.
        TWeighingCase{"DenialOfAGroupHeldForDenialOnlyTakenAway",
                      "O:" O "D:P(A;;FR;;;BA)(A;;FR;;;WD)",
                      "O:" O "D:P(A;;FR;;;BA)(D;;FR;;;BA)(A;;FR;;;WD)", false},
        TWeighingCase{"DenialOfAGroupHeldForDenialOnlyKept",
                      "O:" O "D:P(A;;FR;;;BA)(D;;FR;;;BA)(A;;FR;;;WD)",
                      "O:" O "D:P(A;;FR;;;BA)(D;;FR;;;BA)(A;;FR;;;WD)", true},
        TWeighingCase{"CallbackEntryWithLessBeside",
                      "callback:O:" O "D:P(A;;FR;;;" U ")",
                      "callback:O:" O "D:P(A;;FR;;;" U ")(A;;FA;;;" O ")",
                      false}),
    TCaseName());
#undef OWNER_RIGHTS
#undef O
#undef U


// A file narrowed on the Unix side, which Wine shows as a DACL: the run may
// not leave it readable by anyone it was not. Wine shows its folder passing
// on the folder's mode as entries, everyone's read among them, which a new
// file there would take on Windows: the narrowed file is cut in place.
struct TModeCase {
  const char* Name;
  const char* Mode;
  bool Narrowed;  // no entry for everyone; else the file must be cut
};

class NarrowedFileTest : public FaultTest,
                         public ::testing::WithParamInterface<TModeCase> {
 protected:
  std::string SecurityOfTarget() const {
    const HANDLE file = ::CreateFileA(
        PathOf("target.bin").c_str(), READ_CONTROL,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    PSECURITY_DESCRIPTOR security = nullptr;
    const DWORD error = ::GetSecurityInfo(
        file, SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
            DACL_SECURITY_INFORMATION,
        nullptr, nullptr, nullptr, nullptr, &security);
    ::CloseHandle(file);
    if (error != ERROR_SUCCESS) return "unreadable";
    const std::string sddl = SddlOf(security);
    ::LocalFree(security);
    return sddl;
  }
};

TEST_P(NarrowedFileTest, ReadsBackAsBefore) {
  const TModeCase& c = GetParam();
  ASSERT_EQ(RunShellScript(std::string("chmod ") + c.Mode + " target.bin",
                           Folder.string(), 10),
            0);
  const std::string before = SecurityOfTarget();
  // Where the narrowed file showed an entry for everyone, a run that gave
  // one could not be told.
  ASSERT_EQ(before.find(";WD)") == std::string::npos, c.Narrowed) << before;
  TFaultyCalls calls;
  const TOutcome outcome = Run(calls);
  EXPECT_EQ(SecurityOfTarget(), before);
  ExpectEnd(outcome, TEnd::Trimmed, "", 0);
  // Wine's folder passes on an entry for everyone, which the narrowed file
  // lacks: it is cut where it lies, its own mode untouched.
  EXPECT_EQ(std::count(calls.Names.begin(), calls.Names.end(),
                       std::string("set the end in place")) > 0,
            c.Narrowed);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NarrowedFileTest,
    ::testing::Values(TModeCase{"ReadableByEveryone", "644", false},
                      TModeCase{"OwnerOnly", "600", true}),
    TCaseName());

// Under Wine, whose DACLs are Unix modes: the Unix mode of every new file of
// the run beside a 0600 target, looked at by a shell before each call of the
// run (and after its last), the run held until it answers. The shell is
// started before the run, as a Linux program that ends while the run's
// console handler is in place takes the run with it. No user but the
// file's owner may read a new file at any moment.
class TModeWatchingCalls : public TFaultyCalls {
 public:
  explicit TModeWatchingCalls(std::string folder) : Folder(std::move(folder)) {
    const std::string script =
        "cd '" + UnixPathOf(Folder) + "' || exit 1\n"
        "while [ ! -e stop ]; do\n"
        "  if [ -e ask ]; then\n"
        "    rm ask; stat -c '%a %n' sub/*.trimtool-* > answer.tmp 2>/dev/null\n"
        "    mv answer.tmp answer\n"
        "  fi\n"
        "  sleep 0.01\n"
        "done\n"
        "rm stop\n";
    EXPECT_TRUE(WriteWholeFile(Folder + "\\watch.sh",
                               TBytes(script.begin(), script.end())));
    EXPECT_TRUE(
        StartLinuxProgram("/bin/sh " + UnixPathOf(Folder + "\\watch.sh")));
  }
  // Ends the shell, once the run has ended.
  void Stop() {
    EXPECT_TRUE(WriteWholeFile(Folder + "\\stop", TBytes{}));
    for (int look = 0; look < 1000 && GetFileAttributesA(
                                          (Folder + "\\stop").c_str()) !=
                                          INVALID_FILE_ATTRIBUTES;
         ++look)
      Sleep(10);
    DeleteFileA((Folder + "\\watch.sh").c_str());
  }
  std::vector<std::string> Seen;  // "before call N: MODE NAME"
  int Looks = 0;

  void Look() {
    const std::string answer = Folder + "\\answer";
    DeleteFileA(answer.c_str());
    ASSERT_TRUE(WriteWholeFile(Folder + "\\ask", TBytes{}));
    int waited = 0;
    while (GetFileAttributesA(answer.c_str()) == INVALID_FILE_ATTRIBUTES) {
      ASSERT_LT(++waited, 3000) << "the shell does not answer";
      Sleep(10);
    }
    ++Looks;
    const TBytes modes = ReadWholeFile(answer);
    DeleteFileA(answer.c_str());
    std::string line;
    for (const unsigned char c : modes) {
      if (c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      Seen.push_back("before call " + std::to_string(Names.size() + 1) + ": " +
                     line);
      line.clear();
    }
  }

 protected:
  void BeforeCall() override { Look(); }

 private:
  const std::string Folder;
};

TEST_F(FaultTest, UnderWineANewFileBesideAnOwnersOnlyTargetIsReadByNoOneElse) {
  ASSERT_TRUE(CreateDirectoryA(PathOf("sub").c_str(), nullptr));
  WriteFile("sub\\target.bin", Original);
  ASSERT_EQ(RunShellScript("chmod 600 sub/target.bin", Folder.string(), 10), 0);
  TModeWatchingCalls calls(Folder.string());
  const TOutcome outcome =
      RunWith<TWin32Calls>(calls, UseWin32Calls, "sub\\target.bin");
  calls.Look();
  calls.Stop();
  EXPECT_GT(calls.Looks, static_cast<int>(calls.Names.size()));
  EXPECT_EQ(outcome.Status, 0) << outcome.Report;
  EXPECT_EQ(ReadFile("sub\\target.bin"),
            TBytes(Original.begin(), Original.begin() + kKept));
  for (const std::string& seen : calls.Seen) {
    const std::size_t colon = seen.find(": ");
    const std::string mode = seen.substr(colon + 2, seen.find(' ', colon + 2) -
                                                        colon - 2);
    EXPECT_EQ(std::stoi(mode, nullptr, 8) & 077, 0) << seen;
  }
  ASSERT_EQ(RunShellScript("stat -c %a sub/target.bin > mode.txt",
                           Folder.string(), 10),
            0);
  const TBytes mode = ReadWholeFile(PathOf("mode.txt"));
  EXPECT_EQ(std::string(mode.begin(), mode.end()), "600\n");
}

// The protection carried over, through the seam and its security fake, which
// acts as NTFS does: a file made with a descriptor gets its owner and group,
// and a protected DACL as it is; an unprotected one gets its own entries,
// and then those the folder (Folder, the folder's own DACL) passes on to a
// file, marked inherited, CREATOR OWNER taken as the file's owner. A file
// system that won't give a new file what the row's Refused names fails its
// creation and its setting with Refusal, or, for the group, keeps the
// caller's. Wine can show neither entries taken from a folder nor an owner
// other than the caller. Where the new file can't have the target's
// protection exactly, the target is cut where it lies, which keeps it all.
enum class TSecurityEnd {
  Replaced,  // cut into a new file that took the target's place
  InPlace,   // cut where it lies, its protection untouched
  Refused,   // refused with the row's Refusal, the target untouched
};

// When another program changes the target's protection (ChangedTo).
enum class TChangeMoment {
  AsTheHoldEnds,  // as the run's hold on it ends, right before the move
  AtAHeldUpMove,  // at the first move, which a virus scanner holds up
  AtTheHeldMove,  // right before the rename by handle, the target held
};

struct TSecurityCase {
  const char* Name;
  const char* Old;     // the target's, as SDDL
  const char* Folder;  // the folder's DACL, as SDDL
  SECURITY_INFORMATION Refused;  // what the file system won't give
  DWORD Refusal;
  TSecurityEnd End;
  // What the target is changed to by another program as the run's hold on
  // it ends, right before the move; nullptr: nothing.
  const char* ChangedTo = nullptr;
  // What the new file has in the target's place; nullptr: as the target.
  const char* After = nullptr;
  // A call (its role) that fails, with its realistic error; nullptr: none.
  const char* Failing = nullptr;
  TChangeMoment ChangedAt = TChangeMoment::AsTheHoldEnds;
  // Rights that an open by the caller is denied: WRITE_OWNER where the
  // caller owns the file, which grants its owner READ_CONTROL and WRITE_DAC
  // by that alone, and its DACL no more.
  DWORD RightsDenied = 0;
};

// O is the target's owner, U the caller, whom a new file gets as owner and
// group unless it is given another.
#define O "S-1-5-21-1-2-3-1001"
#define U "S-1-5-21-1-2-3-1002"

// The entries of `dacl`, each as its header.
std::vector<ACE_HEADER*> AcesOf(PACL dacl) {
  std::vector<ACE_HEADER*> aces;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(dacl, i, &ace)) aces.push_back(static_cast<ACE_HEADER*>(ace));
  }
  return aces;
}

PSID SidOfAce(ACE_HEADER* ace) {
  return &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
}

// What NTFS gives a file made, or set, with the owner `owner`, the group
// `group` and the DACL `dacl`, protected or not, in a folder whose DACL is
// `folder`: as SDDL.
std::string AsNtfsGives(PSID owner, PSID group, PACL dacl, bool isProtected,
                        const std::string& folder) {
  std::vector<BYTE> built(0x8000);
  const auto acl = reinterpret_cast<PACL>(built.data());
  EXPECT_TRUE(::InitializeAcl(acl, static_cast<DWORD>(built.size()),
                              ACL_REVISION));
  for (ACE_HEADER* ace : AcesOf(dacl)) {
    if (isProtected || (ace->AceFlags & INHERITED_ACE) == 0) {
      EXPECT_TRUE(::AddAce(acl, ACL_REVISION, MAXDWORD, ace, ace->AceSize));
    }
  }
  const TSddl passing(folder);
  const TSddl creator("O:S-1-3-0");  // CREATOR OWNER
  for (ACE_HEADER* ace : isProtected ? std::vector<ACE_HEADER*>{}
                                     : AcesOf(passing.Dacl())) {
    if ((ace->AceFlags & OBJECT_INHERIT_ACE) == 0) continue;
    PSID sid = SidOfAce(ace);
    if (::EqualSid(sid, creator.Owner())) sid = owner;
    const ACCESS_MASK mask = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask;
    EXPECT_TRUE(ace->AceType == ACCESS_ALLOWED_ACE_TYPE
                    ? ::AddAccessAllowedAceEx(acl, ACL_REVISION, INHERITED_ACE,
                                              mask, sid)
                    : ::AddAccessDeniedAceEx(acl, ACL_REVISION, INHERITED_ACE,
                                             mask, sid));
  }
  SECURITY_DESCRIPTOR made{};
  ::InitializeSecurityDescriptor(&made, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorOwner(&made, owner, FALSE);
  ::SetSecurityDescriptorGroup(&made, group, FALSE);
  ::SetSecurityDescriptorDacl(&made, TRUE, dacl == nullptr ? nullptr : acl,
                              FALSE);
  ::SetSecurityDescriptorControl(
      &made, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
      isProtected ? SE_DACL_PROTECTED : SE_DACL_AUTO_INHERITED);
  return SddlOf(&made);
}

// What a token holding the SIDs `held` may do with a file of the descriptor
// `sddl`: the entries walked in order, the first to decide a right deciding
// it, and the owner's READ_CONTROL and WRITE_DAC first. Written apart from
// the tool's own weighing, for the watcher.
ACCESS_MASK AccessOf(const std::string& sddl,
                     const std::vector<std::string>& held) {
  const TSddl descriptor(sddl);
  const auto holds = [&](PSID sid) {
    return std::any_of(held.begin(), held.end(), [&](const std::string& text) {
      const TSddl one("O:" + text);
      return ::EqualSid(one.Owner(), sid) != 0;
    });
  };
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor.Get(), &present, &dacl, &defaulted);
  if (!present || dacl == nullptr) return FILE_ALL_ACCESS;
  ACCESS_MASK granted = holds(descriptor.Owner()) ? READ_CONTROL | WRITE_DAC : 0;
  ACCESS_MASK denied = 0;
  for (ACE_HEADER* ace : AcesOf(dacl)) {
    if ((ace->AceFlags & INHERIT_ONLY_ACE) != 0 || !holds(SidOfAce(ace)))
      continue;
    const ACCESS_MASK mask = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask;
    if (ace->AceType == ACCESS_DENIED_ACE_TYPE)
      denied |= mask & ~granted;
    else
      granted |= mask & ~denied;
  }
  return granted;
}

class TSecurityCalls : public TFaultyCalls {
 public:
  explicit TSecurityCalls(const TSecurityCase& c) : Target(c.Old), Case(c) {
    if (c.ChangedAt == TChangeMoment::AtTheHeldMove) Setting = kMovedWhileHeld;
  }
  std::string Target;   // the target's descriptor, as SDDL
  std::string NewFile;  // the new file's, once made
  std::vector<SECURITY_INFORMATION> Set;  // each setting made
  // Each moment the new file (and so each stream of it, which has its
  // file's descriptor) let a token do what the target, as it was at the
  // start, let it not: "before call N: SDDL".
  std::vector<std::string> Wider;

  // Looks at the new file as it is now.
  void Watch() {
    if (NewFile.empty()) return;
    // Every token that holds some of these: the owners, the caller,
    // everyone and the system.
    const std::vector<std::string> sids = {O, U, "WD", "SY"};
    for (unsigned held = 0; held < (1u << sids.size()); ++held) {
      std::vector<std::string> token;
      for (std::size_t i = 0; i < sids.size(); ++i)
        if ((held >> i) & 1u) token.push_back(sids[i]);
      if ((AccessOf(NewFile, token) & ~AccessOf(Case.Old, token)) != 0) {
        Wider.push_back("before call " + std::to_string(Names.size() + 1) +
                        ": " + NewFile);
        return;
      }
    }
  }

 protected:
  void BeforeCall() override { Watch(); }

  HANDLE CreateFileWithSecurityW(const wchar_t* name, DWORD access,
                                 DWORD shareMode, DWORD disposition,
                                 DWORD attributes,
                                 PSECURITY_DESCRIPTOR security) override {
    // A stream takes its file's descriptor, whatever it is made with.
    if (disposition == CREATE_NEW && !NamesAStream(name)) {
      PSID owner = nullptr, group = nullptr;
      PACL dacl = nullptr;
      BOOL present = FALSE, defaulted = FALSE;
      ::GetSecurityDescriptorOwner(security, &owner, &defaulted);
      ::GetSecurityDescriptorGroup(security, &group, &defaulted);
      ::GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted);
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      ::GetSecurityDescriptorControl(security, &control, &revision);
      const TSddl caller("O:" U);
      const bool anotherOwner = !::EqualSid(owner, caller.Owner());
      // An owner refused with no error is not kept: the file system
      // stores the caller instead, as it may a group.
      const bool ownerNotKept =
          (Case.Refused & OWNER_SECURITY_INFORMATION) != 0 && Case.Refusal == 0;
      if (((Case.Refused & OWNER_SECURITY_INFORMATION) != 0 && anotherOwner &&
           !ownerNotKept) ||
          (Case.Refused & DACL_SECURITY_INFORMATION) != 0) {
        SetLastError(Case.Refusal);
        return INVALID_HANDLE_VALUE;
      }
      if (ownerNotKept) owner = caller.Owner();
      if ((Case.Refused & GROUP_SECURITY_INFORMATION) != 0)
        group = caller.Owner();
      const HANDLE file =
          CreateFileW(name, access, shareMode, disposition, attributes);
      if (file != INVALID_HANDLE_VALUE)
        NewFile = AsNtfsGives(owner, group, present ? dacl : nullptr,
                              (control & SE_DACL_PROTECTED) != 0, Case.Folder);
      return file;
    }
    return CreateFileW(name, access, shareMode, disposition, attributes);
  }
  HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    if ((access & Case.RightsDenied) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    return TFaultyCalls::CreateFileW(name, access, shareMode, disposition,
                                     attributes);
  }
  BOOL CloseHandle(HANDLE handle) override {
    // Another program changes the target as the run's hold on it ends.
    if (HeldBy(handle) == "held target" && Case.ChangedTo != nullptr &&
        Case.ChangedAt == TChangeMoment::AsTheHoldEnds)
      Target = Case.ChangedTo;
    return TFaultyCalls::CloseHandle(handle);
  }
  BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) override {
    if (Case.ChangedAt == TChangeMoment::AtAHeldUpMove && ++Moves == 1) {
      Target = Case.ChangedTo;
      SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
    return TFaultyCalls::MoveFileExW(from, to, flags);
  }
  BOOL RenameByHandle(HANDLE file, const wchar_t* to, DWORD flags) override {
    if (Case.ChangedAt == TChangeMoment::AtTheHeldMove) Target = Case.ChangedTo;
    return TFaultyCalls::RenameByHandle(file, to, flags);
  }
  DWORD GetSecurityInfo(HANDLE file,
                        PSECURITY_DESCRIPTOR* descriptor) override {
    const std::string held = HeldBy(file);
    // After the held move the hold still has the target, and the name the
    // new file.
    const std::map<std::string, std::string> shown = {
        {"held target", Target},
        {"target looked at last", Target},
        {"folder", Case.Folder},
        {"new file", NewFile},
        {"new file opened again", NewFile}};
    if (shown.count(held) == 0)
      return TFaultyCalls::GetSecurityInfo(file, descriptor);
    if (Fails("ask the " + held + "'s protection")) return ::GetLastError();
    return ::ConvertStringSecurityDescriptorToSecurityDescriptorA(
               shown.at(held).c_str(), SDDL_REVISION_1, descriptor, nullptr)
               ? ERROR_SUCCESS
               : ::GetLastError();
  }
  DWORD SetSecurityInfo(HANDLE file, SECURITY_INFORMATION what, PSID owner,
                        PSID group, PACL dacl) override {
    if (Fails("protect the " + HeldBy(file))) return ::GetLastError();
    Set.push_back(what);
    const TSddl caller("O:" U);
    if ((what & Case.Refused & DACL_SECURITY_INFORMATION) != 0 ||
        ((what & Case.Refused & OWNER_SECURITY_INFORMATION) != 0 &&
         !::EqualSid(owner, caller.Owner())))
      return Case.Refusal;
    const TSddl was(NewFile);
    PSID wasGroup = nullptr;
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorGroup(was.Get(), &wasGroup, &defaulted);
    NewFile = AsNtfsGives(
        (what & OWNER_SECURITY_INFORMATION) != 0 ? owner : was.Owner(),
        (what & GROUP_SECURITY_INFORMATION) != 0 ? group : wasGroup,
        (what & DACL_SECURITY_INFORMATION) != 0 ? dacl : was.Dacl(),
        (what & PROTECTED_DACL_SECURITY_INFORMATION) != 0, Case.Folder);
    return ERROR_SUCCESS;
  }

 private:
  const TSecurityCase Case;
  int Moves = 0;
};

class SecurityTest : public FaultTest,
                     public ::testing::WithParamInterface<TSecurityCase> {};

TEST_P(SecurityTest, IsKeptExactlyAndNeverWidened) {
  const TSecurityCase& c = GetParam();
  TSecurityCalls calls(c);
  if (c.Failing != nullptr) calls.FailCall = c.Failing;
  const TOutcome outcome = Run(calls);
  calls.Watch();
  EXPECT_EQ(calls.Wider, std::vector<std::string>{})
      << "the new file let someone do more than the target did";
  const bool inPlace = std::count(calls.Names.begin(), calls.Names.end(),
                                  std::string("set the end in place")) > 0;
  switch (c.End) {
    case TSecurityEnd::Refused:
      ExpectEnd(outcome, TEnd::Refused, "EFCreateError", c.Refusal);
      return;
    case TSecurityEnd::InPlace:
      ExpectEnd(outcome, TEnd::Trimmed, "", 0);
      EXPECT_TRUE(inPlace) << "the target was replaced, not cut in place";
      return;
    case TSecurityEnd::Replaced:
      ExpectEnd(outcome, TEnd::Trimmed, "", 0);
      EXPECT_FALSE(inPlace) << "cut in place, not replaced";
      EXPECT_EQ(calls.NewFile, c.After      ? c.After
                               : c.ChangedTo ? c.ChangedTo
                                             : c.Old);
      return;
  }
}

// The folder's DACL, passing on to files and folders the entries of the
// target's that are marked as taken from it.
#define FOLDER "D:(A;OICI;FA;;;" O ")(A;OICI;FA;;;SY)"
INSTANTIATE_TEST_SUITE_P(
    Protection, SecurityTest,
    ::testing::Values(
        TSecurityCase{"ProtectedDacl",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FA;;;SY)",
                      FOLDER "(A;OICI;0x1200a9;;;WD)", 0, 0,
                      TSecurityEnd::Replaced},
        TSecurityCase{"AllInheritedDacl",
                      "O:" O "G:" O "D:AI(A;ID;FA;;;" O ")(A;ID;FA;;;SY)",
                      FOLDER, 0, 0, TSecurityEnd::Replaced},
        TSecurityCase{"OwnAndInheritedEntries",
                      "O:" O "G:" O "D:AI(D;;FW;;;" U ")(A;;FR;;;" U
                      ")(A;ID;FA;;;" O ")(A;ID;FA;;;SY)",
                      FOLDER, 0, 0, TSecurityEnd::Replaced},
        TSecurityCase{"InheritedFromTheCreatorOwner",
                      "O:" O "G:" O "D:AI(A;ID;FA;;;" O ")",
                      "D:(A;OICIIO;FA;;;S-1-3-0)", 0, 0,
                      TSecurityEnd::Replaced},
        // A file moved in from a private folder keeps the entries it took
        // there; this folder would give everyone read.
        TSecurityCase{"AllInheritedDaclWhereTheFolderNowGivesMore",
                      "O:" O "G:" O "D:AI(A;ID;FA;;;" O ")(A;ID;FA;;;SY)",
                      FOLDER "(A;OICI;FR;;;WD)", 0, 0, TSecurityEnd::InPlace},
        TSecurityCase{"AllInheritedDaclWhereTheFolderNowGivesLess",
                      "O:" O "G:" O "D:AI(A;ID;FA;;;" O ")(A;ID;FA;;;SY)",
                      "D:(A;OICI;FA;;;" O ")", 0, 0, TSecurityEnd::InPlace},
        TSecurityCase{"OwnEntryAfterAnInheritedOne",
                      "O:" O "G:" O "D:AI(A;ID;FA;;;" O ")(D;;FR;;;WD)",
                      "D:(A;OICI;FA;;;" O ")", 0, 0, TSecurityEnd::InPlace},
        // The file system won't give a new file the DACL: a denial in it
        // must stay, so the target is cut where it lies where the caller
        // is refused, and the run refused where the file system is.
        TSecurityCase{"DenialWhereTheDaclIsDenied",
                      "O:" O "G:" O "D:P(D;;FR;;;" U ")(A;;FA;;;" O
                      ")(A;;FA;;;WD)",
                      FOLDER "(A;OICI;FA;;;WD)", DACL_SECURITY_INFORMATION,
                      ERROR_ACCESS_DENIED, TSecurityEnd::InPlace},
        TSecurityCase{"DenialWhereTheDaclIsNotSupported",
                      "O:" O "G:" O "D:P(D;;FR;;;" U ")(A;;FA;;;" O
                      ")(A;;FA;;;WD)",
                      FOLDER "(A;OICI;FA;;;WD)", DACL_SECURITY_INFORMATION,
                      ERROR_NOT_SUPPORTED, TSecurityEnd::Refused},
        // Without SeRestorePrivilege the caller may give no other owner:
        // the target keeps its owner, cut where it lies.
        TSecurityCase{"OwnerNotGiven",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FA;;;" U ")",
                      FOLDER, OWNER_SECURITY_INFORMATION, ERROR_INVALID_OWNER,
                      TSecurityEnd::InPlace},
        TSecurityCase{"OwnerGivenWhereItIsTheCaller",
                      "O:" U "G:" O "D:P(A;;FA;;;" O ")(A;;FA;;;" U ")",
                      FOLDER, OWNER_SECURITY_INFORMATION, ERROR_INVALID_OWNER,
                      TSecurityEnd::Replaced},
        // A High label keeps processes of medium integrity from writing
        // it; a new file would have none, or the folder's: cut in place.
        TSecurityCase{"LabelledTarget",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FA;;;SY)"
                      "S:(ML;;NW;;;HI)",
                      FOLDER, 0, 0, TSecurityEnd::InPlace},
        TSecurityCase{"LabelledFolder",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FA;;;SY)",
                      FOLDER "S:(ML;OICI;NW;;;HI)", 0, 0,
                      TSecurityEnd::InPlace},
        // Made with the owner asked for, but stored with the caller's: read
        // back, it is not the target's, though it grants no token more.
        TSecurityCase{"OwnerNotKept",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FA;;;" U ")",
                      FOLDER, OWNER_SECURITY_INFORMATION, 0,
                      TSecurityEnd::InPlace},
        TSecurityCase{"GroupNotKept",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FA;;;" U ")",
                      FOLDER, GROUP_SECURITY_INFORMATION, 0,
                      TSecurityEnd::InPlace},
        // Narrowed by its owner right before the move: the new file is
        // narrowed too before it takes the target's place.
        TSecurityCase{"NarrowedBeforeTheMove",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FR;;;WD)", FOLDER,
                      0, 0, TSecurityEnd::Replaced,
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")"},
        // So, at a move held up once: the try after it looks again.
        TSecurityCase{"NarrowedAtAHeldUpMove",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FR;;;WD)", FOLDER,
                      0, 0, TSecurityEnd::Replaced,
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")", nullptr, nullptr,
                      TChangeMoment::AtAHeldUpMove},
        // So, right before the rename by handle, after the last look: the
        // hold, which still has the target, is looked at once more after
        // the rename, and the moved file given the change.
        TSecurityCase{"NarrowedRightBeforeTheHeldMove",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FR;;;WD)", FOLDER,
                      0, 0, TSecurityEnd::Replaced,
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")", nullptr, nullptr,
                      TChangeMoment::AtTheHeldMove},
        // So, by an owner whom the DACL grants no WRITE_OWNER: the owner
        // and group are the file's already, and the DACL alone is given.
        TSecurityCase{"NarrowedBeforeTheMoveWithoutTheRightToGiveAnOwner",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FR;;;WD)", FOLDER,
                      0, 0, TSecurityEnd::Replaced,
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")", nullptr, nullptr,
                      TChangeMoment::AsTheHoldEnds, WRITE_OWNER},
        TSecurityCase{"NarrowedRightBeforeTheHeldMoveWithoutTheRightToGiveAnOwner",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FR;;;WD)", FOLDER,
                      0, 0, TSecurityEnd::Replaced,
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")", nullptr, nullptr,
                      TChangeMoment::AtTheHeldMove, WRITE_OWNER},
        TSecurityCase{"MadeToFollowTheFolderBeforeTheMove",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FA;;;SY)", FOLDER,
                      0, 0, TSecurityEnd::Replaced,
                      "O:" O "G:" O "D:AI(A;ID;FA;;;" O ")(A;ID;FA;;;SY)"},
        TSecurityCase{"NarrowedBeforeTheMoveWhereItCantBeGivenAgain",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FR;;;WD)", FOLDER,
                      0, 0, TSecurityEnd::InPlace,
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")", nullptr,
                      "open the new file to protect it"},
        // Administrators' filtered tokens (the group held for denial only)
        // may not read the target; this folder would let them.
        TSecurityCase{"AllInheritedDenialThatTheFolderNoLongerGives",
                      "O:" O "G:" O "D:AI(A;ID;FR;;;BA)(D;ID;FR;;;BA)(A;ID;FA;;;" O
                      ")(A;ID;FR;;;WD)",
                      "D:(A;OICI;FR;;;BA)(A;OICI;FA;;;" O ")(A;OICI;FR;;;WD)", 0, 0,
                      TSecurityEnd::InPlace},
        TSecurityCase{"WidenedBeforeTheMoveWhereTheFolderGivesMore",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")",
                      FOLDER "(A;OICI;FR;;;WD)", 0, 0, TSecurityEnd::InPlace,
                      "O:" O "G:" O "D:AI(A;ID;FA;;;" O ")(A;ID;FA;;;SY)"}),
    TCaseName());
#undef FOLDER
#undef O
#undef U

// A target stored encrypted or compressed, or plain: the new file must be
// stored so before anything is written to it. An encrypted target's new file
// is made encrypted for the same keys and users (DuplicateEncryptionInfoFile),
// never for the caller alone; where that can't be done, or the new file comes
// out stored otherwise (a plain target's new file encrypted by its folder),
// the target is cut where it lies, with nothing written to a new file. A
// compression refused refuses the run. Wine stores neither and has no
// DuplicateEncryptionInfoFile, so the seam shows the target with the
// attribute and the new file as the row says the file system made it.
struct TStorageCase {
  const char* Name;
  DWORD TargetAttribute;   // FILE_ATTRIBUTE_ENCRYPTED, _COMPRESSED, or 0
  DWORD NewFileAttribute;  // what the new file shows once made
  DWORD DuplicateError;    // DuplicateEncryptionInfoFile's answer
  TSecurityEnd End;
  DWORD Error;  // the refusal's error
  // DuplicateEncryptionInfoFile made the new file before it failed.
  bool MadeBeforeFailing = false;
};

class TStorageCalls : public TFaultyCalls {
 public:
  explicit TStorageCalls(const TStorageCase& c) : Case(c) {}
  int Duplicated = 0;  // new files made encrypted for the target's users
  int CompressedBeforeAnyWrite = 0;
  int Writes = 0;

 protected:
  HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    const HANDLE file = TFaultyCalls::CreateFileW(name, access, shareMode,
                                                  disposition, attributes);
    const bool newFile = !NamesAStream(name) &&
                         std::wstring(name).find(L".trimtool-") !=
                             std::wstring::npos;
    if (newFile && file != INVALID_HANDLE_VALUE) NewFile = file;
    return file;
  }
  DWORD DuplicateEncryptionInfoFile(const wchar_t* from, const wchar_t* to,
                                    PSECURITY_DESCRIPTOR security) override {
    if (Case.DuplicateError != 0) {
      if (Case.MadeBeforeFailing)
        TFaultyCalls::DuplicateEncryptionInfoFile(from, to, security);
      return Case.DuplicateError;
    }
    ++Duplicated;
    return TFaultyCalls::DuplicateEncryptionInfoFile(from, to, security);
  }
  BOOL GetFileInformationByHandle(HANDLE file,
                                  BY_HANDLE_FILE_INFORMATION* info) override {
    if (!TFaultyCalls::GetFileInformationByHandle(file, info)) return FALSE;
    info->dwFileAttributes |=
        file == NewFile ? Case.NewFileAttribute : Case.TargetAttribute;
    return TRUE;
  }
  BOOL CompressFile(HANDLE file) override {
    if (Writes == 0) ++CompressedBeforeAnyWrite;
    // Refused as Wine refuses it, or done as NTFS would do it.
    return (Case.NewFileAttribute & FILE_ATTRIBUTE_COMPRESSED) != 0 ||
           TFaultyCalls::CompressFile(file);
  }
  BOOL WriteFile(HANDLE file, const void* buffer, DWORD count,
                 DWORD* done) override {
    if (file == NewFile) ++Writes;
    return TFaultyCalls::WriteFile(file, buffer, count, done);
  }

 private:
  const TStorageCase Case;
  HANDLE NewFile = INVALID_HANDLE_VALUE;
};

class StorageTest : public FaultTest,
                    public ::testing::WithParamInterface<TStorageCase> {};

TEST_P(StorageTest, IsKeptOrTheFileCutWhereItLies) {
  const TStorageCase& c = GetParam();
  TStorageCalls calls(c);
  const TOutcome outcome = Run(calls);
  const bool inPlace = std::count(calls.Names.begin(), calls.Names.end(),
                                  std::string("set the end in place")) > 0;
  if (c.End == TSecurityEnd::Refused)
    ExpectEnd(outcome, TEnd::Refused, "EFCreateError", c.Error);
  else
    ExpectEnd(outcome, TEnd::Trimmed, "", 0);
  EXPECT_EQ(inPlace, c.End == TSecurityEnd::InPlace);
  const bool encrypted = c.TargetAttribute == FILE_ATTRIBUTE_ENCRYPTED;
  EXPECT_EQ(calls.Duplicated,
            encrypted && c.DuplicateError == 0 ? 1 : 0);
  EXPECT_EQ(calls.CompressedBeforeAnyWrite,
            c.TargetAttribute == FILE_ATTRIBUTE_COMPRESSED ? 1 : 0);
  if (c.End != TSecurityEnd::Replaced) {
    EXPECT_EQ(calls.Writes, 0) << "written to a file stored otherwise";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Storage, StorageTest,
    ::testing::Values(
        TStorageCase{"EncryptedForTheSameUsers", FILE_ATTRIBUTE_ENCRYPTED,
                     FILE_ATTRIBUTE_ENCRYPTED, 0, TSecurityEnd::Replaced, 0},
        // Wine has no DuplicateEncryptionInfoFile.
        TStorageCase{"UsersNotDuplicated", FILE_ATTRIBUTE_ENCRYPTED, 0,
                     ERROR_CALL_NOT_IMPLEMENTED, TSecurityEnd::InPlace, 0},
        // It makes the file, then can't have it to itself: what it made
        // goes before the cut in place.
        TStorageCase{"UsersNotDuplicatedOnceMade", FILE_ATTRIBUTE_ENCRYPTED, 0,
                     ERROR_SHARING_VIOLATION, TSecurityEnd::InPlace, 0, true},
        TStorageCase{"EncryptionNotHonoured", FILE_ATTRIBUTE_ENCRYPTED, 0, 0,
                     TSecurityEnd::InPlace, 0},
        TStorageCase{"PlainInAFolderThatEncrypts", 0, FILE_ATTRIBUTE_ENCRYPTED,
                     0, TSecurityEnd::InPlace, 0},
        TStorageCase{"PlainInAFolderThatCompresses", 0,
                     FILE_ATTRIBUTE_COMPRESSED, 0, TSecurityEnd::InPlace, 0},
        TStorageCase{"CompressedKept", FILE_ATTRIBUTE_COMPRESSED,
                     FILE_ATTRIBUTE_COMPRESSED, 0, TSecurityEnd::Replaced, 0},
        TStorageCase{"CompressionRefused", FILE_ATTRIBUTE_COMPRESSED, 0, 0,
                     TSecurityEnd::Refused, ERROR_NOT_SUPPORTED}),
    TCaseName());

// An encrypted target whose DACL lets the caller read and write it but not
// remove it: the new file, made for the same users and closed, can be
// neither opened again by the caller nor removed. The run must not cut the
// target in place beside it unsaid.
class TUnopenedEncryptedFileCalls : public TStorageCalls {
 public:
  using TStorageCalls::TStorageCalls;

 protected:
  HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    if (disposition == OPEN_EXISTING && (access & GENERIC_WRITE) != 0 &&
        IsNewFile(name)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    return TStorageCalls::CreateFileW(name, access, shareMode, disposition,
                                      attributes);
  }
  BOOL DeleteFileW(const wchar_t* name) override {
    if (IsNewFile(name)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    return TStorageCalls::DeleteFileW(name);
  }

 private:
  static bool IsNewFile(const wchar_t* name) {
    return std::wstring(name).find(L".trimtool-") != std::wstring::npos;
  }
};

TEST_F(FaultTest, AnEncryptedNewFileThatCanBeNeitherOpenedNorRemovedIsNamed) {
  TUnopenedEncryptedFileCalls calls(
      TStorageCase{"", FILE_ATTRIBUTE_ENCRYPTED, FILE_ATTRIBUTE_ENCRYPTED, 0,
                   TSecurityEnd::Replaced, 0});
  const TOutcome outcome = Run(calls);
  EXPECT_EQ(outcome.Status, 1);
  EXPECT_TRUE(HasReportShape(outcome.Report, "EFCreateError")) << outcome.Report;
  EXPECT_EQ(ReadFile("target.bin"), Original);
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(outcome.Report.find("\\" + names[1] + "\" is left beside it"),
            std::string::npos)
      << outcome.Report;
  std::filesystem::remove(PathOf(names[1]));
}

// A target with named streams besides its content: each is copied to the
// new file, or the run refused. Wine keeps no streams (it lists none, and
// takes "file:name" for a file of that name), so the seam lists them and
// keeps each as a file beside its own, "file~name".
struct TStreamCase {
  const char* Name;
  const char* Call;  // the role that fails, with its realistic error; ""
                     // for none
  int Occurrence;
  // Another program writes the target's Zone.Identifier after the copy,
  // as the new file is flushed: the run ends as for a newer save.
  bool WrittenAfterTheCopy = false;
  // The failing call's error; 0 for its realistic one. kNoMemory: memory
  // runs out in the steps around it.
  DWORD Error = 0;
};

class TStreamCalls : public TFaultyCalls {
 public:
  explicit TStreamCalls(std::vector<std::wstring> streams)
      : Streams(std::move(streams)) {}
  // Written with Rewritten at the new file's flush, where set.
  std::string Rewrite;
  TBytes Rewritten;
  int OpenSearches = 0;  // searches begun and not ended

 protected:
  BOOL FlushFileBuffers(HANDLE file) override {
    if (!Rewrite.empty() && HeldBy(file) == "new file") {
      EXPECT_TRUE(WriteWholeFile(Rewrite, Rewritten));
      Rewrite.clear();
    }
    return TFaultyCalls::FlushFileBuffers(file);
  }
  HANDLE FindFirstStreamW(const wchar_t* name,
                          WIN32_FIND_STREAM_DATA* found) override {
    SearchingNewFile = name == NewFileName;
    if (Fails("search the " + Searched() + "'s streams"))
      return INVALID_HANDLE_VALUE;
    Next = 0;
    if (!Found(found)) return INVALID_HANDLE_VALUE;
    ++OpenSearches;
    return kSearch;
  }
  BOOL FindNextStreamW(HANDLE search, WIN32_FIND_STREAM_DATA* found) override {
    EXPECT_EQ(search, kSearch);
    return !Fails("look for the " + Searched() + "'s next stream") &&
           Found(found);
  }
  BOOL FindClose(HANDLE search) override {
    EXPECT_EQ(search, kSearch);
    --OpenSearches;  // ended, whatever the answer
    return !Fails("end the search of the " + Searched() + "'s streams");
  }
  std::wstring Stored(const wchar_t* name) override {
    std::wstring stored = name;
    const std::size_t colon = stored.find(L':', DriveColonEnd(stored));
    if (colon != std::wstring::npos) stored[colon] = L'~';
    return stored;
  }

 private:
  bool Found(WIN32_FIND_STREAM_DATA* found) {
    if (Next == Streams.size()) {
      SetLastError(ERROR_HANDLE_EOF);
      return false;
    }
    *found = {};
    Streams[Next].copy(found->cStreamName, MAX_PATH + 35);
    ++Next;
    return true;
  }
  const HANDLE kSearch = reinterpret_cast<HANDLE>(0x5EA4C4);
  const std::vector<std::wstring> Streams;
  std::size_t Next = 0;
};

class StreamTest : public FaultTest,
                   public ::testing::WithParamInterface<TStreamCase> {};

TEST_P(StreamTest, EachIsCopiedOrTheRunRefused) {
  const TStreamCase& c = GetParam();
  // The mark of the web, and a stream longer than one read.
  const std::vector<std::pair<std::string, TBytes>> streams = {
      {"Zone.Identifier",
       TBytes{'[', 'Z', 'o', 'n', 'e', 'T', 'r', 'a', 'n', 's', 'f', 'e', 'r',
              ']', '\r', '\n', 'Z', 'o', 'n', 'e', 'I', 'd', '=', '3'}},
      {"extra", ContentWithField(100000, 0x01, 0x02)}};
  for (const auto& stream : streams)
    WriteFile("target.bin~" + stream.first, stream.second);
  TStreamCalls calls({L"::$DATA", L":Zone.Identifier:$DATA", L":extra:$DATA"});
  calls.FailCall = c.Call;
  calls.Occurrence = c.Occurrence;
  calls.Error = c.Error;
  TBytes zone4 = streams[0].second;
  zone4.back() = '4';
  if (c.WrittenAfterTheCopy) {
    calls.Rewrite = PathOf("target.bin~Zone.Identifier");
    calls.Rewritten = zone4;
  }
  const TOutcome outcome = Run(calls);
  EXPECT_EQ(calls.OpenSearches, 0) << "a search of streams was not ended";
  if (c.WrittenAfterTheCopy) {
    EXPECT_TRUE(calls.Rewrite.empty()) << "the run never flushed the new file";
    EXPECT_EQ(ReadFile("target.bin~Zone.Identifier"), zone4);
    EXPECT_NE(outcome.Report.find(kWritten), std::string::npos)
        << outcome.Report;
  }
  // The new file's streams, kept beside it under its name: checked after a
  // cut, then taken away with the target's own.
  const bool cut = *c.Call == '\0' && !c.WrittenAfterTheCopy;
  int copied = 0;
  for (const std::string& name : Names()) {
    const std::size_t mark = name.find('~');
    if (mark == std::string::npos) continue;
    if (cut && name.rfind("target.bin.trimtool-", 0) == 0) {
      for (const auto& stream : streams)
        if (name.substr(mark + 1) == stream.first) {
          EXPECT_EQ(ReadFile(name), stream.second) << name;
          ++copied;
        }
    }
    ASSERT_TRUE(::DeleteFileA(PathOf(name).c_str())) << name;
  }
  if (cut) {
    ExpectEnd(outcome, TEnd::Trimmed, "", 0);
    EXPECT_EQ(copied, 2);
    // A stream has its file's protection: none is made before the new file
    // has the target's whole, read back.
    const auto first = std::find(calls.Names.begin(), calls.Names.end(),
                                 std::string("create the new file's stream"));
    EXPECT_EQ(std::find(first, calls.Names.end(),
                        std::string("ask the new file's protection")),
              calls.Names.end())
        << "a stream made before the new file had the target's protection";
  } else if (c.WrittenAfterTheCopy) {
    ExpectEnd(outcome, TEnd::Refused, "EFCreateError", 0);
  } else {
    EXPECT_EQ(calls.PlannedFailures, 1) << "the run never came to " << c.Call;
    if (c.Error == kNoMemory)
      ExpectEnd(outcome, TEnd::Refused, "EOutOfMemory", 0);
    else
      ExpectEnd(outcome, TEnd::Refused, "EFCreateError",
                RealisticErrors().at(c.Call));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamTest,
    ::testing::Values(
        TStreamCase{"EachCopied", "", 1},
        TStreamCase{"NotListed", "search the target's streams", 1},
        TStreamCase{"NextNotListed", "look for the target's next stream", 1},
        TStreamCase{"NoMemoryForTheNextName",
                    "look for the target's next stream", 1, false, kNoMemory},
        TStreamCase{"NotOpened", "open the target's stream", 2},
        TStreamCase{"NotCreated", "create the new file's stream", 1},
        TStreamCase{"NotRead", "read the target's stream", 2},
        TStreamCase{"NotWritten", "write the new file's stream", 2},
        TStreamCase{"NotFlushed", "flush the new file's stream", 1},
        TStreamCase{"NotClosed", "close the new file's stream", 2},
        TStreamCase{"WrittenAfterTheCopy", "", 1, true},
        // At the last look, each stream of the target is read again
        // beside the new file's copy of it.
        TStreamCase{"NotOpenedAtTheLastLook", "open the new file's stream", 1},
        TStreamCase{"NotReadAtTheLastLook", "read the new file's stream", 1}),
    TCaseName());

// SeRestorePrivilege, where the caller holds it, lets the new file be made
// with the target's owner: it is enabled before the new file is made.
TEST_F(FaultTest, TheRestorePrivilegeIsEnabledBeforeTheNewFileIsMade) {
  TFaultyCalls calls;
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  const auto enabled = std::find(calls.Names.begin(), calls.Names.end(),
                                 std::string("enable the restore privilege"));
  EXPECT_NE(enabled, calls.Names.end());
  EXPECT_NE(std::find(enabled, calls.Names.end(),
                      std::string("create the new file")),
            calls.Names.end());
}

}  // namespace
}  // namespace trimtool::testing
