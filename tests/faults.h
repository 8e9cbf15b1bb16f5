// What the fault-injection tests of both halves share: a run of the tool on a
// target in a fresh folder, and the check that the target ended either whole
// or exactly cut, with a report where one is due and no file left behind.
#ifndef TRIMTOOL_TESTS_FAULTS_H_
#define TRIMTOOL_TESTS_FAULTS_H_

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "driver.h"
#include "exceptions.h"
#include "support.h"

namespace trimtool::testing {

// How a run ends for the target.
enum class TEnd {
  Missing,             // counted as no file: status 0, untouched
  Refused,             // status 1 and a report, untouched
  Trimmed,             // status 0, exactly cut
  TrimmedAndReported,  // status 1 and a report, exactly cut
};

// The Occurrence-th call named Call fails with Error; the run must end so.
template <typename TError>
struct TClassCase {
  const char* Name;
  const char* Call;
  int Occurrence;
  TError Error;
  TEnd End;
  const char* ClassName;
};

// Which call of a run a seam fails, the way SQLite tests its own: the call
// numbered FailAt (from 1), and with Persistent every call after it too; or
// the Occurrence-th call of the role FailCall. Every call's role is kept in
// Names, in order.
struct TFaultPlan {
  std::vector<std::string> Names;
  std::size_t FailAt = 0;
  bool Persistent = false;
  std::string FailCall;
  int Occurrence = 1;

  // Notes the call of `role` that is about to be made; true where the plan
  // fails it.
  bool FailsNext(const std::string& role) {
    Names.push_back(role);
    const std::size_t number = Names.size();
    if (FailAt != 0 && (number == FailAt || (Persistent && number > FailAt)))
      return true;
    return !FailCall.empty() && FailCall == role &&
           std::count(Names.begin(), Names.end(), FailCall) == Occurrence;
  }
};

// What a power cut would leave of a folder, as SQLite's crash test models
// it: a file's content as it was at its last flush, and the folder's names
// as of its last flush, with any first few in order of the creations,
// renames and removals made since. Every state it may leave must hold the
// target whole or exactly cut. `TFileId` tells files apart.
template <typename TFileId>
class TDiskModel {
 public:
  TDiskModel(std::string target, TBytes whole, TBytes cut)
      : FTarget(std::move(target)), FWhole(std::move(whole)), FCut(std::move(cut)) {}

  // A file that is on the disk already, under `name`.
  void Know(const std::string& name, TFileId file, TBytes content) {
    FNames[name] = file;
    FContents[file] = std::move(content);
  }
  void Created(const std::string& name, TFileId file) {
    FPending.push_back({TStep::Create, name, "", file});
  }
  void Renamed(const std::string& from, const std::string& to) {
    FPending.push_back({TStep::Rename, from, to, TFileId{}});
  }
  void Removed(const std::string& name) {
    FPending.push_back({TStep::Remove, name, "", TFileId{}});
  }
  void NamesFlushed() {
    FNames = NamesAfter(FPending.size());
    FPending.clear();
  }
  void ContentFlushed(TFileId file, TBytes content) {
    FContents[file] = std::move(content);
  }
  const TBytes& ContentOf(TFileId file) { return FContents[file]; }

  // Checks every state that a cut now, after `callsMade` calls of a run,
  // would leave.
  void CheckEveryStateLeft(std::size_t callsMade) {
    for (std::size_t kept = 0; kept <= FPending.size(); ++kept) {
      const auto names = NamesAfter(kept);
      const auto named = names.find(FTarget);
      const std::string state =
          "a cut before call " + std::to_string(callsMade + 1) + ", " +
          std::to_string(kept) + " of " + std::to_string(FPending.size()) +
          " pending steps kept";
      if (named == names.end()) {
        ADD_FAILURE() << state << ": no file under the target's name";
        continue;
      }
      const auto content = FContents.find(named->second);
      const TBytes left = content == FContents.end() ? TBytes() : content->second;
      EXPECT_TRUE(left == FWhole || left == FCut)
          << state << ": the target holds " << left.size() << " bytes";
      ++FStates;
    }
  }

  // Checks the states that a cut after the run's last call would leave, and
  // that states were checked before each of the run's `callsMade` calls.
  // A run that ended with `status` 0 promised the cut: what is on the disk
  // for good by then (each file as of its last flush, under the names as of
  // the folder's last flush) must hold exactly the cut.
  void CheckTheEnd(std::size_t callsMade, int status) {
    CheckEveryStateLeft(callsMade);
    EXPECT_GT(FStates, static_cast<int>(callsMade));
    if (status != 0) return;
    const auto names = NamesAfter(0);
    const auto named = names.find(FTarget);
    if (named == names.end()) {
      ADD_FAILURE() << "after a success, no file under the target's name on the disk";
      return;
    }
    const auto content = FContents.find(named->second);
    const TBytes left = content == FContents.end() ? TBytes() : content->second;
    EXPECT_TRUE(left == FCut)
        << "after a success, the disk holds " << left.size()
        << " bytes under the target's name";
  }

 private:
  enum class TStep { Create, Rename, Remove };
  struct TNameStep {
    TStep Kind;
    std::string Name, To;
    TFileId File;
  };

  std::map<std::string, TFileId> NamesAfter(std::size_t kept) const {
    std::map<std::string, TFileId> names = FNames;
    for (std::size_t i = 0; i < kept; ++i) {
      const TNameStep& step = FPending[i];
      if (step.Kind == TStep::Create) {
        names[step.Name] = step.File;
      } else if (step.Kind == TStep::Remove) {
        names.erase(step.Name);
      } else if (names.count(step.Name) != 0) {
        names[step.To] = names[step.Name];
        names.erase(step.Name);
      }
    }
    return names;
  }

  const std::string FTarget;
  const TBytes FWhole, FCut;
  std::map<std::string, TFileId> FNames;
  std::map<TFileId, TBytes> FContents;
  std::vector<TNameStep> FPending;
  int FStates = 0;  // how many states were checked
};

class TFaultTest : public TFolderTest {
 protected:
  struct TOutcome {
    int Status = -1;
    std::string Report;
  };

  void SetUp() override;

  // Runs the tool on `name` with `use` putting `calls` in place meanwhile.
  template <typename TCalls>
  TOutcome RunWith(TCalls& calls, void (*use)(TCalls*),
                   const std::string& name = "target.bin") {
    return RunOnPath(calls, use, AsPath(PathOf(name)));
  }
  // The same on `path`, as the system would give it.
  template <typename TCalls>
  TOutcome RunOnPath(TCalls& calls, void (*use)(TCalls*), const TPath& path) {
    TStandardErrorCapture capture;
    use(&calls);
    TOutcome outcome;
    outcome.Status = RunTrimToolOn(path);
    use(nullptr);
    outcome.Report = capture.Text();
    return outcome;
  }

  // Fails the calls of a run the way SQLite tests its own: for N = 1, 2, ...
  // until a run no longer reaches call N, call N fails once, and then call N
  // and every call after it. Every run must end sound (ExpectSoundEnd).
  // `makeCalls` makes the seam for one run, with FailAt, Persistent, Names,
  // FailedRemovals, Committed and ExistenceTestFailed as the halves' faulty
  // calls have them.
  template <typename TCalls, typename TMakeCalls>
  void ExpectEveryCallFailingEndsSound(TMakeCalls makeCalls,
                                       void (*use)(TCalls*)) {
    auto clean = makeCalls();
    const TOutcome cleanRun = RunWith<TCalls>(clean, use);
    ASSERT_EQ(cleanRun.Status, 0) << cleanRun.Report;
    ASSERT_EQ(ReadFile("target.bin").size(), kKept);
    for (const bool persistent : {false, true}) {
      for (std::size_t n = 1;; ++n) {
        SCOPED_TRACE((persistent ? "calls from " : "call ") + std::to_string(n));
        WriteFile("target.bin", Original);
        auto calls = makeCalls();
        calls.FailAt = n;
        calls.Persistent = persistent;
        const TOutcome outcome = RunWith<TCalls>(calls, use);
        if (calls.Names.size() < n) break;  // the run no longer gets this far
        SCOPED_TRACE("failed: " + calls.Names[n - 1]);
        ExpectSoundEnd(outcome, {calls.FailedRemovals > 0, calls.Committed,
                                 calls.ExistenceTestFailed});
      }
    }
  }

  // The disk as the power-cut seams model it for the target: whole before
  // the run, and to be exactly cut.
  template <typename TFileId>
  TDiskModel<TFileId> TargetsDisk() const {
    return {"target.bin", Original,
            TBytes(Original.begin(),
                   Original.begin() + static_cast<std::ptrdiff_t>(kKept))};
  }

  // Runs the tool under `calls`, a seam that keeps in its Disk what a power
  // cut would leave before each call: no call fails, so the run must end 0,
  // every state that a cut could leave must hold the target whole or
  // exactly cut, and the disk after the run the cut.
  template <typename TCalls, typename TPowerCutCalls>
  void ExpectEveryPowerCutSound(TPowerCutCalls& calls, void (*use)(TCalls*)) {
    const TOutcome outcome = RunWith<TCalls>(calls, use);
    EXPECT_EQ(outcome.Status, 0) << outcome.Report;
    calls.Disk.CheckTheEnd(calls.Names.size(), outcome.Status);
  }

  // Runs the tool under `calls` (a seam in its setting) with the call that
  // `c` names failing, and checks the end it names: the class reported, with
  // the system's text for the error. The run must come to that call.
  template <typename TCalls, typename TFaultyCalls, typename TError>
  void ExpectTheCaseEnds(TFaultyCalls calls, const TClassCase<TError>& c,
                         void (*use)(TCalls*)) {
    calls.FailCall = c.Call;
    calls.Occurrence = c.Occurrence;
    calls.Error = c.Error;
    const TOutcome outcome = RunWith<TCalls>(calls, use);
    EXPECT_GE(std::count(calls.Names.begin(), calls.Names.end(),
                         std::string(c.Call)),
              c.Occurrence)
        << "the run never came to call " << c.Occurrence << " of the role \""
        << c.Call << "\"";
    const bool reported = c.End == TEnd::Refused || c.End == TEnd::TrimmedAndReported;
    ExpectEnd(outcome, c.End, c.ClassName,
              reported ? static_cast<TErrorCode>(c.Error) : 0);
  }

  // What the seam saw of a run that a failure ended.
  struct TRunSeen {
    bool RemovalFailed = false;  // the new file's removal was made to fail
    bool Committed = false;      // the rename, or the cut in place, was done
    bool ExistenceTestFailed = false;  // a call of the existence test failed
  };

  // Whatever failed: a report exactly when the status is 1; status 0 with
  // the target exactly cut (or untouched, where a call of the existence
  // test failed and the file counted as missing); status 1 with the target
  // whole, or exactly cut where the rename or the cut in place was already
  // done; and nothing else in the folder but, where the new file's removal
  // failed, a new file of the tool's. Restores the target.
  void ExpectSoundEnd(const TOutcome& outcome, const TRunSeen& seen);

  // Checks status, report and target against `end`; a report names the
  // target and carries the system's text for `error` where that isn't 0.
  void ExpectEnd(const TOutcome& outcome, TEnd end, const char* className,
                 TErrorCode error) const;

  // The target exactly cut, or whole, and nothing else in the folder.
  void ExpectTarget(bool cut) const;

  // Whether the half under test names, in its report, a new file that it
  // could not remove (the POSIX half does).
  bool LeftBehindIsReported = false;

  // 64 KiB that declare (16 + 16 x 1) x 256 bytes.
  const TBytes Original = ContentWithField(65536, 0x10, 0x01);
  static constexpr std::size_t kKept = 8192;
};

}  // namespace trimtool::testing

#endif  // TRIMTOOL_TESTS_FAULTS_H_
