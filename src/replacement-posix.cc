// The replacement of a target on POSIX: a new file in the target's folder,
// given the target's protection and flushed while the target is held, then
// renamed over it in one step; or, where no new file may take its place, the
// target cut where it lies. The folder is found once, from the opened file,
// and every step names files in it: no step looks a path up again.
//
// Divisions: where the target lies; the new file's name and the signals that
// must not leave it behind; the cut in place; the replacement's life
// (create, commit, discard).
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "file-failure.h"
#include "protection-posix.h"
#include "replacement-name.h"
#include "system-posix.h"
#include "system.h"

namespace trimtool {

namespace {

// ---- Where the target lies -------------------------------------------------

// As many links as the kernel itself follows in one path.
constexpr int kMostLinksFollowed = 40;

// The folder that holds the opened target, opened once, and the target's
// name in it.
struct TPlace {
  int Folder = -1;
  std::string Name;
  // The folder could be opened only to name files in it, not to be read: it
  // can't be flushed, so a rename in it might not survive a crash.
  bool Flushable = true;
};

void SplitPath(const std::string& path, std::string& folder,
               std::string& name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
    return;
  }
  folder = slash == 0 ? "/" : path.substr(0, slash);
  name = path.substr(slash + 1);
}

// Opens `folder`, relative to `base`, to be read and flushed where the caller
// may read it, else only to name files in it (a folder of mode 0300).
int OpenFolder(int base, const std::string& folder, bool& flushable) {
  const int fd =
      OpenWithRetry(base, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  flushable = false;
  return OpenWithRetry(base, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Finds the folder and name of the file that `path` reached when the kernel
// opened it as `opened`: the path's folder, and where its last part is a
// link, the link's own target in turn, each relative to the folder the link
// lies in. The name found must name the opened file itself, else the path
// was changed under the run and it is refused. EFCreateError.
TPlace PlaceOf(const std::string& path, const struct stat& opened,
               const std::string& targetPath) {
  std::string rest = path;
  int base = AT_FDCWD;
  for (int followed = 0;; ++followed) {
    std::string folder;
    std::string name;
    SplitPath(rest, folder, name);
    TPlace place;
    place.Folder = OpenFolder(base, folder, place.Flushable);
    const int openError = errno;
    if (base != AT_FDCWD) PosixCalls().Close(base);
    if (place.Folder < 0)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, openError);
    struct stat info {};
    int error = 0;
    if (PosixCalls().StatAt(place.Folder, name.c_str(), &info,
                            AT_SYMLINK_NOFOLLOW) != 0) {
      error = errno;
    } else if (S_ISLNK(info.st_mode)) {
      char linked[PATH_MAX];
      const ssize_t length = PosixCalls().ReadLinkAt(
          place.Folder, name.c_str(), linked, sizeof linked);
      if (length < 0) {
        error = errno;
      } else if (static_cast<std::size_t>(length) >= sizeof linked) {
        error = ENAMETOOLONG;
      } else if (followed == kMostLinksFollowed) {
        error = ELOOP;
      } else {
        rest.assign(linked, static_cast<std::size_t>(length));
        base = place.Folder;
        continue;
      }
    } else if (!IsSameFile(info, opened)) {
      error = kNamesAnotherFile;
    }
    if (error != 0) {
      PosixCalls().Close(place.Folder);
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
    }
    place.Name = name;
    return place;
  }
}

// Raises EFCreateError, as for a newer file saved under the name, where the
// target, as `now` shows it, no longer holds the content that was opened: a
// save that wrote it where it lies changed its size or its time of last
// modification, and that newer content stays as it is. (A change of its
// protection alone is carried over instead.)
void ExpectContentAsOpened(const TReplacementFile& replacement,
                           const struct stat& now,
                           const std::string& targetPath) {
  if (static_cast<std::uint64_t>(now.st_size) != replacement.TargetSize ||
      NanosecondsOf(now.st_mtim) != replacement.TargetModified)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    kNamesAnotherFile);
}

// What a look at the target found of its time of last change.
enum class TProtectionSeen { AsBefore, Changed };

// Looks at the target's time of last change, as `now` shows it, against
// the last look's. A write moves it whatever times the writer puts back (a
// save of the same size, its time of last modification restored, as sync
// tools do), and so does a change of protection: where it moved and the
// protection, read from the open target `fd`, is as last seen, the content
// may have changed, and the newer content wins (EFCreateError, as for a
// newer save). Else the protection has changed, and is noted as seen.
TProtectionSeen LookAtTheTimeOfChange(TReplacementFile& replacement,
                                      const struct stat& now, int fd,
                                      const std::string& targetPath) {
  if (NanosecondsOf(now.st_ctim) == replacement.TargetChanged)
    return TProtectionSeen::AsBefore;
  std::string protection;
  if (const int error = ReadProtection(fd, now, protection))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  if (protection == replacement.TargetProtection)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    kNamesAnotherFile);
  replacement.TargetChanged = NanosecondsOf(now.st_ctim);
  replacement.TargetProtection = std::move(protection);
  return TProtectionSeen::Changed;
}

// Both looks in one: the content as opened, and the time of change.
TProtectionSeen ExpectContentAsSeen(TReplacementFile& replacement,
                                    const struct stat& now, int fd,
                                    const std::string& targetPath) {
  ExpectContentAsOpened(replacement, now, targetPath);
  return LookAtTheTimeOfChange(replacement, now, fd, targetPath);
}

// Raises EFCreateError unless the target's name still names the opened
// target, with the content that was opened: a file saved under the name
// meanwhile, or written where it lies, stays as it is. Returns what the name
// shows of the target now.
struct stat ExpectNameStillNamesTarget(const TReplacementFile& replacement,
                                       const std::string& targetPath) {
  struct stat info {};
  if (PosixCalls().StatAt(static_cast<int>(replacement.Folder),
                          replacement.ReplacedName.c_str(), &info,
                          AT_SYMLINK_NOFOLLOW) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  if (static_cast<std::uint64_t>(info.st_dev) != replacement.TargetDevice ||
      static_cast<std::uint64_t>(info.st_ino) != replacement.TargetInode)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    kNamesAnotherFile);
  ExpectContentAsOpened(replacement, info, targetPath);
  return info;
}

// Raises EFCreateError, as for a newer save, where a writer has opened the
// held target since the run took its lease (the lease is being broken): what
// it writes would go to the file that the cut replaces, or be cut away.
void ExpectNoWriterCame(const TReplacementFile& replacement,
                        const std::string& targetPath) {
  if (!replacement.TargetLeased || replacement.Target == kNoFileHandle) return;
  const int lease = PosixCalls().GetLease(static_cast<int>(replacement.Target));
  if (lease < 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  if (lease != F_RDLCK)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    kNamesAnotherFile);
}

// Lets the target's lease go, once no writer has come, before the run opens
// the target for writing itself, which would break it (and, without
// blocking, be refused). The looks that follow that open see a writer that
// comes after.
void LetTheLeaseGo(TReplacementFile& replacement,
                   const std::string& targetPath) {
  if (!replacement.TargetLeased || replacement.Target == kNoFileHandle) return;
  ExpectNoWriterCame(replacement, targetPath);
  if (PosixCalls().SetLease(static_cast<int>(replacement.Target), F_UNLCK) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  replacement.TargetLeased = false;
}

void ReleaseTarget(TReplacementFile& replacement) noexcept {
  if (replacement.Target != kNoFileHandle)
    PosixCalls().Close(static_cast<int>(replacement.Target));
  replacement.Target = kNoFileHandle;
}

void ReleaseFolder(TReplacementFile& replacement) noexcept {
  if (replacement.Folder != kNoFileHandle)
    PosixCalls().Close(static_cast<int>(replacement.Folder));
  replacement.Folder = kNoFileHandle;
}

TOwnership OwnershipOf(const struct stat& info) {
  return {static_cast<mode_t>(info.st_mode & 07777), info.st_uid, info.st_gid};
}

// How often a target whose protection keeps changing during the last steps
// is given the new protection, or looked at again before a cut in place,
// before the run gives up.
constexpr int kMostProtectionChanges = 4;

// ---- The new file's name, and signals --------------------------------------

// What a signal that ends the run may leave: the named new file is removed
// by a handler; every signal that would end the run is held back while it
// can't be.
enum class TNewFileWatch { Unwatched, RemovedOnSignals };
enum class TSignalHold { LetThrough, HoldBack };

// The signals whose default action ends the process, whoever sends them (a
// SIGQUIT from the terminal, a SIGUSR1 or SIGPIPE nobody expected, a
// real-time signal), save SIGKILL, which nothing can catch or hold, and
// SIGXFSZ and SIGIO (the lease's), which the run ignores: the standard ones
// here, the real-time ones from SIGRTMIN to SIGRTMAX, which the C library
// decides as it starts.
constexpr int kEndingStandardSignals[] = {
    SIGHUP,  SIGINT,    SIGQUIT,  SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,
    SIGFPE,  SIGUSR1,   SIGSEGV,  SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM,
    SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR,  SIGSYS};

template <typename TEach>
void ForEachEndingSignal(TEach each) {
  for (const int signal : kEndingStandardSignals) each(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) each(signal);
}

// The named new file, for removal when a signal ends the run: a killed run
// leaves nothing that a handled one could have removed.
std::atomic<int> gNamedNewFileFolder{AT_FDCWD};
std::atomic<char*> gNamedNewFile{nullptr};

void RemoveNamedNewFileAndEnd(int signal) {
  if (char* name = gNamedNewFile.exchange(nullptr))
    ::unlinkat(gNamedNewFileFolder.load(), name, 0);
  // The handler was reset on entry: the signal, raised again, ends the
  // process as the caller expects once this handler returns.
  ::raise(signal);
}

void RemoveNamedNewFileOnSignals() {
  ForEachEndingSignal([](int signal) {
    struct sigaction current {};
    // A signal that the caller ignores (nohup) stays ignored.
    if (::sigaction(signal, nullptr, &current) != 0 ||
        current.sa_handler == SIG_IGN)
      return;
    struct sigaction removal {};
    removal.sa_handler = RemoveNamedNewFileAndEnd;
    removal.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&removal.sa_mask);
    ::sigaction(signal, &removal, nullptr);
  });
}

void WatchNewFileName(int folder, const std::string& name) {
  gNamedNewFileFolder.store(folder);
  std::free(gNamedNewFile.exchange(::strdup(name.c_str())));
}

void ForgetNewFileName() { std::free(gNamedNewFile.exchange(nullptr)); }

// A new file that can't be removed keeps its name in NewName, for the
// report; it is not tried again once the folder is let go of.
void RemoveNewFile(TReplacementFile& replacement) noexcept {
  if (replacement.NewName.empty() || replacement.Folder == kNoFileHandle) return;
  // Removed before it is forgotten: a signal in between finds it gone.
  if (PosixCalls().Unlink(static_cast<int>(replacement.Folder),
                          replacement.NewName.c_str()) != 0 &&
      errno != ENOENT)
    return;
  ForgetNewFileName();
  replacement.NewName.clear();
}

// Holds back every signal that would end the run, where `hold` asks, while
// it could leave a new file that no handler knows of: from its naming to its
// rename, or its creation to its watch. A failure meanwhile removes the new
// file before they may end the run. (Cheaper than handlers for the few
// microseconds of a run that need them.)
class TSignalsHeldBack {
 public:
  TSignalsHeldBack(TReplacementFile& replacement, TSignalHold hold)
      : FReplacement(replacement),
        FHolds(hold == TSignalHold::HoldBack),
        FFailures(std::uncaught_exceptions()) {
    if (!FHolds) return;
    sigset_t held;
    sigemptyset(&held);
    ForEachEndingSignal([&](int signal) { sigaddset(&held, signal); });
    ::pthread_sigmask(SIG_BLOCK, &held, &FBefore);
  }
  ~TSignalsHeldBack() {
    if (!FHolds) return;
    if (std::uncaught_exceptions() > FFailures) RemoveNewFile(FReplacement);
    ::pthread_sigmask(SIG_SETMASK, &FBefore, nullptr);
  }
  TSignalsHeldBack(const TSignalsHeldBack&) = delete;
  TSignalsHeldBack& operator=(const TSignalsHeldBack&) = delete;

 private:
  TReplacementFile& FReplacement;
  const bool FHolds;
  const int FFailures;
  sigset_t FBefore{};
};

// Finds a name for the new file beside the target that `nameIt` makes (0,
// or the error), and keeps it, watched where `watch` asks for removal on a
// signal. Names are random, so a taken one is tried again; one too long for
// the folder is shortened to its limit.
template <typename TNameIt>
int WithFreshName(TReplacementFile& replacement, TNewFileWatch watch,
                  TNameIt nameIt) {
  const int folder = static_cast<int>(replacement.Folder);
  const bool watched = watch == TNewFileWatch::RemovedOnSignals;
  if (watched) {
    // Ready before any name exists, so that no signal finds it unwatched.
    static const bool handling = (RemoveNamedNewFileOnSignals(), true);
    static_cast<void>(handling);
  }
  const auto make = [&](const std::string& name) {
    // The name is watched in the same moment as it is made.
    const TSignalsHeldBack heldBack(
        replacement, watched ? TSignalHold::HoldBack : TSignalHold::LetThrough);
    const int error = nameIt(name);
    if (error == 0 && watched) WatchNewFileName(folder, name);
    return error;
  };
  const std::string& replaced = replacement.ReplacedName;
  std::string name;
  int error = TryFreshNames(replaced, 0, std::string::npos, EEXIST, make, name);
  if (error == ENAMETOOLONG) {
    const long limit = PosixCalls().NameMax(folder);
    if (limit <= 0) return error;
    error = TryFreshNames(replaced, 0, static_cast<std::size_t>(limit), EEXIST,
                          make, name);
  }
  if (error == 0) replacement.NewName = name;
  return error;
}

// ---- The cut in place --------------------------------------------------------

// Whether a file opened again by its name must take the lock again: not
// while the run's own hold on the target keeps it.
enum class TLock { HeldAlready, TakeAgain };

// Opens the target by its name in its folder, with one look deciding what
// it is (a FIFO or a device put under the name is not opened). It must still
// be the file that was read, and, where `lock` asks, no other run may hold it.
int OpenTargetByName(const TReplacementFile& replacement, int flags, TLock lock,
                     const std::string& targetPath) {
  struct stat info {};
  const int fd = OpenRegularFile(static_cast<int>(replacement.Folder),
                                 replacement.ReplacedName.c_str(),
                                 flags | O_NOFOLLOW, info);
  if (fd < 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    errno != 0 ? errno : kNamesAnotherFile);
  int error = 0;
  if (static_cast<std::uint64_t>(info.st_dev) != replacement.TargetDevice ||
      static_cast<std::uint64_t>(info.st_ino) != replacement.TargetInode)
    error = kNamesAnotherFile;
  else if (lock == TLock::TakeAgain && RetryOnInterrupt([&] {
             return PosixCalls().Flock(fd, LOCK_EX | LOCK_NB);
           }) != 0)
    error = errno;
  if (error != 0) {
    PosixCalls().Close(fd);
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  }
  return fd;
}

// Raise EFCreateError where the target may no longer be written: no write
// bit at all, as `info` shows it now (which protects a file even from root),
// or no write access for the caller. A chmod made during the run holds.
void ExpectNoWriteBitLost(const struct stat& info,
                          const std::string& targetPath) {
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, EACCES);
}
void ExpectWriteAccessKept(const TReplacementFile& replacement,
                           const std::string& targetPath) {
  if (PosixCalls().Access(static_cast<int>(replacement.Folder),
                          replacement.ReplacedName.c_str(), W_OK,
                          AT_SYMLINK_NOFOLLOW) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
}
// The same, asked of the open file itself, which needs neither its name nor
// /proc: the file's protection as it is now, not as it was when opened.
void ExpectWriteAccessKept(int fd, const std::string& targetPath) {
  if (PosixCalls().Access(fd, "", W_OK, AT_EMPTY_PATH) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
}

// Sets the target's end at the kept length, where it lies, and flushes it.
// Only the end moves, so a crash leaves the old length or the new one, and
// no folder needs flushing. A FIFO or a device put under the name is
// refused as another file, unopened (without /proc: opened without blocking,
// then refused).
void CutInPlace(TReplacementFile& replacement, const std::string& targetPath) {
  constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  LetTheLeaseGo(replacement, targetPath);
  int fd = -1;
  bool throughProc = false;
  if (replacement.Target == kNoFileHandle) {
    fd = OpenTargetByName(replacement, kFlags, TLock::TakeAgain, targetPath);
  } else {
    fd = OpenWithRetry(AT_FDCWD,
                       OpenFilePath(static_cast<int>(replacement.Target)).c_str(),
                       kFlags);
    throughProc = fd >= 0;
    if (fd < 0 && errno == ENOENT) {
      fd = OpenTargetByName(replacement, kFlags, TLock::HeldAlready, targetPath);
    } else if (fd < 0) {
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
    }
  }
  replacement.Handle = fd;  // closed by a discard, should a check fail
  if (throughProc) ExpectNameStillNamesTarget(replacement, targetPath);
  // The file itself looked at last, right before its end moves: its
  // content, its write bits (which bind even root) and the caller's own
  // right to write it, asked after them; and looked at once more, to be sure
  // that its protection or content did not change while that was asked.
  struct stat info {};
  if (PosixCalls().Fstat(fd, &info) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  if (static_cast<std::uint64_t>(info.st_dev) != replacement.TargetDevice ||
      static_cast<std::uint64_t>(info.st_ino) != replacement.TargetInode)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    kNamesAnotherFile);
  for (int checks = 1;; ++checks) {
    ExpectContentAsSeen(replacement, info, fd, targetPath);
    ExpectNoWriteBitLost(info, targetPath);
    ExpectWriteAccessKept(fd, targetPath);
    struct stat after {};
    if (PosixCalls().Fstat(fd, &after) != 0)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
    // A write or a change of protection moves the time of change.
    if (NanosecondsOf(after.st_ctim) == replacement.TargetChanged) break;
    if (checks == kMostProtectionChanges)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, EAGAIN);
    info = after;
  }
  if (RetryOnInterrupt([&] {
        return PosixCalls().Ftruncate(
            fd, static_cast<off_t>(replacement.KeptLength));
      }) != 0)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, errno);
  if (RetryOnInterrupt([&] { return PosixCalls().Fsync(fd); }) != 0)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, errno);
  replacement.Handle = kNoFileHandle;
  if (PosixCalls().Close(fd) != 0 && errno != EINTR)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, errno);
  ReleaseTarget(replacement);
  ReleaseFolder(replacement);
}

// ---- The replacement's life --------------------------------------------------

// A descriptor closed when the scope ends, however it ends.
class TClosedAtEnd {
 public:
  explicit TClosedAtEnd(int fd) : FFd(fd) {}
  ~TClosedAtEnd() {
    if (FFd >= 0) PosixCalls().Close(FFd);
  }
  TClosedAtEnd(const TClosedAtEnd&) = delete;
  TClosedAtEnd& operator=(const TClosedAtEnd&) = delete;

 private:
  const int FFd;
};

// Gives the new file, closed and named by now, the target's protection
// again, after a change of it in the last moments of the run: both are
// opened again by their names, each checked to be the file it was, and the
// target's time of change looked at once more.
TCarried CarryProtectionOverAgain(TReplacementFile& replacement,
                                  const struct stat& made,
                                  const std::string& targetPath) {
  const int folder = static_cast<int>(replacement.Folder);
  const int old = OpenTargetByName(
      replacement, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
      TLock::HeldAlready, targetPath);
  const TClosedAtEnd oldClosed(old);
  const int fd = OpenWithRetry(
      folder, replacement.NewName.c_str(),
      O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  const TClosedAtEnd closed(fd);
  struct stat now {};
  struct stat again {};
  if (fd < 0 || PosixCalls().Fstat(fd, &again) != 0 ||
      PosixCalls().Fstat(old, &now) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  if (!IsSameFile(again, made))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    kNamesAnotherFile);
  ExpectContentAsSeen(replacement, now, old, targetPath);
  if (CarryProtectionOver({old, folder, replacement.ReplacedName, OwnershipOf(now),
                           replacement.TargetProtection},
                          fd, TCarry::Again, targetPath) == TCarried::NotExactly)
    return TCarried::NotExactly;
  if (RetryOnInterrupt([&] { return PosixCalls().Fsync(fd); }) != 0)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, errno);
  return TCarried::Exactly;
}

// The new file can't take the target's protection exactly (an owner, a
// group or an ACL that can't be given, a mode that the file system won't
// keep): it goes, and the target is cut where it lies, which keeps all of
// its protection. The caller's right to write it was asked before.
void CutInPlaceInstead(TReplacementFile& replacement,
                       const std::string& targetPath) {
  PosixCalls().Close(static_cast<int>(replacement.Handle));
  replacement.Handle = kNoFileHandle;
  // No cut in place beside a new file that can't be removed.
  RemoveNewFile(replacement);
  if (!replacement.NewName.empty())
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, EPERM);
  CutInPlace(replacement, targetPath);
}

// The system makes no unnamed files here (or not at all): the new file is
// named from the start.
bool TmpfileIsUnsupported(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// No new file may be made in the folder, or put in the target's place.
bool MayCutInPlace(int error) { return error == EACCES || error == EPERM; }

// The rename is refused, but the target may still be cut where it lies: the
// folder shuts the new file out of the target's place, or the target is a
// mount point (a single file bound over another, as containers have), which
// no rename may replace and a cut in place keeps whole.
bool RenameGivesWayToACutInPlace(int error) {
  return MayCutInPlace(error) || error == EBUSY;
}

// A folder that keeps every name made in it (append-only) or takes none
// (immutable) would refuse the rename, and then the new file's removal too.
// Where its flags can't be read, a new file is made all the same; should it
// be left behind, the report names it.
bool FolderKeepsItsNames(int folder) {
  int flags = 0;
  return PosixCalls().FileFlags(folder, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// A write past the caller's file-size limit fails with EFBIG, reported like
// any failed write, instead of ending the run with SIGXFSZ and no report.
void LetOversizedWritesFail() {
  static const bool ignored = IgnoreSignal(SIGXFSZ);
  static_cast<void>(ignored);
}

// Looks at the held target again, and gives the open new file its
// protection again, flushed, as long as a look finds it changed since the
// last (up to a few times): a change made during the run holds, and the new
// file is never more open than the target is. NotExactly where the new
// file can't take it exactly.
TCarried CarryProtectionOverUntilItHolds(TReplacementFile& replacement, int fd,
                                         const std::string& targetPath) {
  const int target = static_cast<int>(replacement.Target);
  for (int checks = 1;; ++checks) {
    struct stat now {};
    if (PosixCalls().Fstat(target, &now) != 0)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
    if (ExpectContentAsSeen(replacement, now, target, targetPath) ==
        TProtectionSeen::AsBefore)
      return TCarried::Exactly;
    if (checks == kMostProtectionChanges)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, EAGAIN);
    if (CarryProtectionOver({target, static_cast<int>(replacement.Folder),
                             replacement.ReplacedName, OwnershipOf(now),
                             replacement.TargetProtection},
                            fd, TCarry::Again, targetPath) == TCarried::NotExactly)
      return TCarried::NotExactly;
    if (RetryOnInterrupt([&] { return PosixCalls().Fsync(fd); }) != 0)
      RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, errno);
  }
}

// Names an unnamed new file, closes it, lets go of the target, checks the
// name once more and renames the new file over it; false, with the new file
// removed, where the folder refuses the rename but a cut in place may be
// made, or where the new file can't take the target's protection exactly.
// Every signal that would end the run is held back from the naming of an
// unnamed new file to its rename, and no longer.
bool PutInTheTargetsPlace(TReplacementFile& replacement, int fd,
                          const struct stat& made,
                          const std::string& targetPath) {
  const int folder = static_cast<int>(replacement.Folder);
  const bool unnamed = replacement.NewName.empty();
  const TSignalsHeldBack heldBack(
      replacement, unnamed ? TSignalHold::HoldBack : TSignalHold::LetThrough);
  if (unnamed) {
    const std::string self = OpenFilePath(fd);
    TCarried carried = TCarried::Exactly;
    const int error = WithFreshName(
        replacement, TNewFileWatch::Unwatched, [&](const std::string& name) {
          // The target is looked at last right before the naming, its name's
          // random part drawn: a change of its protection until then is
          // given to the new file while no one can open it.
          carried = CarryProtectionOverUntilItHolds(replacement, fd, targetPath);
          if (carried == TCarried::NotExactly) return EPERM;
          return PosixCalls().Link(AT_FDCWD, self.c_str(), folder, name.c_str(),
                                   AT_SYMLINK_FOLLOW) == 0
                     ? 0
                     : errno;
        });
    if (carried == TCarried::NotExactly) {
      // Never named: closed, it is gone.
      replacement.Handle = kNoFileHandle;
      PosixCalls().Close(fd);
      return false;
    }
    if (error != 0)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  }
  replacement.Handle = kNoFileHandle;
  // Some file systems report a failed write only when the file is closed.
  if (PosixCalls().Close(fd) != 0 && errno != EINTR)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, errno);
  // A FUSE file system (bindfs, sshfs, ntfs-3g, exfat-fuse, ...) won't
  // replace a file that is still open in one step: it first hides the open
  // file under a .fuse_hidden name, and a crash between the two steps leaves
  // no file under the target's name. So nothing of the run holds the target
  // at the rename, and the lock and the lease end here, with the new file
  // complete; a writer that opened the target before is seen first.
  ExpectNoWriterCame(replacement, targetPath);
  ReleaseTarget(replacement);
  // A newer file saved under the name meanwhile wins over the cut of the
  // older one; a change of the target's protection meanwhile holds, and a
  // target that may no longer be written is left as it is.
  for (int checks = 1;; ++checks) {
    // The look at the name comes last, right before the rename.
    ExpectWriteAccessKept(replacement, targetPath);
    const struct stat named = ExpectNameStillNamesTarget(replacement, targetPath);
    ExpectNoWriteBitLost(named, targetPath);
    // Whether the time moved for a change of protection or of content is
    // told once the target is open again.
    if (NanosecondsOf(named.st_ctim) == replacement.TargetChanged) break;
    if (checks == kMostProtectionChanges)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, EAGAIN);
    if (CarryProtectionOverAgain(replacement, made, targetPath) ==
        TCarried::NotExactly) {
      // No cut in place beside a new file that can't be removed.
      RemoveNewFile(replacement);
      if (!replacement.NewName.empty())
        RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, EPERM);
      return false;
    }
  }
  if (PosixCalls().Rename(folder, replacement.NewName.c_str(), folder,
                          replacement.ReplacedName.c_str()) != 0) {
    const int error = errno;
    if (!RenameGivesWayToACutInPlace(error))
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
    // No cut in place beside a new file that can't be removed.
    RemoveNewFile(replacement);
    if (!replacement.NewName.empty())
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
    return false;
  }
  ForgetNewFileName();
  replacement.NewName.clear();  // it is the target now
  return true;
}

}  // namespace

TReplacementFile CreateReplacementFile(const std::string& targetPath,
                                       const TOpenedFile& target,
                                       std::uint64_t keptLength) {
  LetOversizedWritesFail();
  TReplacementFile replacement;
  replacement.KeptLength = keptLength;
  const int targetFd = static_cast<int>(target.Handle);
  struct stat info {};
  if (PosixCalls().Fstat(targetFd, &info) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  replacement.TargetDevice = static_cast<std::uint64_t>(info.st_dev);
  replacement.TargetInode = static_cast<std::uint64_t>(info.st_ino);
  replacement.TargetSize = target.SizeWhenOpened;
  replacement.TargetModified = target.ModifiedWhenOpened;
  replacement.TargetChanged = target.ChangedWhenOpened;
  replacement.TargetProtection = target.ProtectionWhenOpened;
  replacement.TargetLeased = target.WritersHeldOff;
  ExpectContentAsSeen(replacement, info, targetFd, targetPath);
  // A rename would get past a file that may not be written; the tool must
  // not. No write bit at all protects the file even from root.
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, EACCES);

  const TPlace place = PlaceOf(target.Name, info, targetPath);
  replacement.Folder = place.Folder;
  replacement.ReplacedName = place.Name;
  TDiscardOnFailure discard(replacement);
  TProcFs procFs = TProcFs::Present;
  if (AccessOpenFile(targetFd, place.Folder, place.Name, W_OK, procFs) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);

  // A hold of our own on the target, and on its lock, until the new file is
  // complete.
  const int held = PosixCalls().Dup(targetFd);
  if (held < 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  replacement.Target = held;

  // A rename in a folder that can't be flushed might not survive a crash;
  // a cut in place needs no flush of the folder. Nor is a new file made
  // where it could be neither renamed nor removed.
  if (!place.Flushable || FolderKeepsItsNames(place.Folder)) {
    replacement.InPlace = true;
    discard.Release();
    return replacement;
  }

  // The owner alone may see the new file until it is complete. Where the
  // system can, the file has no name until it takes the target's place; it
  // is named later through /proc, so without /proc it is named at once.
  int error = EOPNOTSUPP;
  if (procFs == TProcFs::Present) {
    const int unnamed = OpenWithRetry(place.Folder, ".",
                                      O_TMPFILE | O_WRONLY | O_CLOEXEC,
                                      S_IRUSR | S_IWUSR);
    error = unnamed < 0 ? errno : 0;
    if (unnamed >= 0) replacement.Handle = unnamed;
  }
  if (error != 0 && TmpfileIsUnsupported(error)) {
    error = WithFreshName(
        replacement, TNewFileWatch::RemovedOnSignals,
        [&](const std::string& name) {
          const int fd = OpenWithRetry(
              place.Folder, name.c_str(),
              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
              S_IRUSR | S_IWUSR);
          if (fd < 0) return errno;
          replacement.Handle = fd;
          return 0;
        });
  }
  if (error != 0 && MayCutInPlace(error)) {
    replacement.InPlace = true;
    error = 0;
  }
  if (error != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  discard.Release();
  // A named new file that can't be removed is named in the report.
  if (!replacement.InPlace)
    DiscardingOnFailure(replacement, [&] {
      CarryFlagsOver(held, static_cast<int>(replacement.Handle), targetPath);
    });
  return replacement;
}

void CommitReplacementFile(TReplacementFile& replacement,
                           const std::string& targetPath) {
  if (replacement.InPlace) return CutInPlace(replacement, targetPath);
  const int fd = static_cast<int>(replacement.Handle);
  const int target = static_cast<int>(replacement.Target);
  const int folder = static_cast<int>(replacement.Folder);
  // The protection as it is now, and again once the new file is flushed:
  // a change made during the run holds, and the new file is never more open
  // than the target is. An unnamed new file is looked at again right before
  // its naming instead.
  struct stat now {};
  if (PosixCalls().Fstat(target, &now) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  ExpectContentAsSeen(replacement, now, target, targetPath);
  if (CarryProtectionOver({target, folder, replacement.ReplacedName,
                           OwnershipOf(now), replacement.TargetProtection},
                          fd, TCarry::OntoAFreshFile,
                          targetPath) == TCarried::NotExactly)
    return CutInPlaceInstead(replacement, targetPath);
  struct stat made {};
  if (PosixCalls().Fstat(fd, &made) != 0 ||
      RetryOnInterrupt([&] { return PosixCalls().Fsync(fd); }) != 0)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, errno);
  if (!replacement.NewName.empty() &&
      CarryProtectionOverUntilItHolds(replacement, fd, targetPath) ==
          TCarried::NotExactly)
    return CutInPlaceInstead(replacement, targetPath);
  if (!PutInTheTargetsPlace(replacement, fd, made, targetPath)) {
    // The folder lets the new file be made but not take the target's place
    // (a sticky folder, a file of another owner, a mount point), or the new
    // file can't take the target's protection exactly: the target is cut
    // instead, which keeps all of it.
    return CutInPlace(replacement, targetPath);
  }
  // The rename survives a crash only once the folder is flushed; a file
  // system that can't flush folders says so with EINVAL.
  const int flushed = RetryOnInterrupt([&] { return PosixCalls().Fsync(folder); });
  const int error = errno;
  ReleaseFolder(replacement);
  if (flushed != 0 && error != EINVAL)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, error);
}

void DiscardReplacementFile(TReplacementFile& replacement) noexcept {
  if (replacement.Handle != kNoFileHandle)
    PosixCalls().Close(static_cast<int>(replacement.Handle));
  replacement.Handle = kNoFileHandle;
  RemoveNewFile(replacement);
  ReleaseTarget(replacement);
  ReleaseFolder(replacement);
}

}  // namespace trimtool
