// Files written aside on POSIX systems. Everything is done relative to open
// directories (openat, renameat, unlinkat), so that a path longer than the
// system's path limit works, and so that the directory checked is the one
// the file is made in.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "aside.h"
#include "platform.h"

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#define XIMCONV_LINUX_FILES 1
#include <sys/xattr.h>
#endif

struct AsideFile {
  int fd = -1;        // the temporary, open for reading and writing
  int temp_dir = -1;  // the directory that holds it
  std::string temp_name;
  std::string temp_path;  // for messages: where it is, as the user named it
  int target_dir = -1;    // the directory the file's own name is in, past its links
  std::string target_name;
  int target_fd = -1;  // the old file, open for writing; -1 for a new name
  bool copy_in = false;
};

namespace {

#if defined(O_PATH) && !defined(__EMSCRIPTEN__)
// Enough to make, rename and remove files in it, even without read
// permission.
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Opens a file to look at it, following its links: without access at all
// where the system allows it, and never waiting for a FIFO's other end.
#if defined(O_PATH) && !defined(__EMSCRIPTEN__)
constexpr int kLookFlags = O_PATH | O_CLOEXEC;
#else
constexpr int kLookFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#endif

constexpr const char* kTemporaryDirectory = "/tmp";

void CloseIfOpen(int fd) {
  if (fd >= 0) close(fd);
}

// Keeps errno across the cleanup of a failed step.
struct SavedErrno {
  int saved = errno;
  ~SavedErrno() { errno = saved; }
};

// Opens the directory `path` (relative to `at`, or absolute), in pieces of
// whole components where the path is too long for one call.
int OpenDirectory(int at, const std::string& path) {
  const int fd = openat(at, path.empty() ? "." : path.c_str(), kDirectoryFlags);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;
  int current = at;
  for (std::size_t start = 0; start < path.size();) {
    // The longest run of whole components from `start` that one call takes.
    std::size_t end = path.size();
    if (end - start >= PATH_MAX) {
      end = path.rfind('/', start + PATH_MAX - 1);
      if (end == std::string::npos || end <= start) end = path.find('/', start + 1);
      if (end == std::string::npos) end = path.size();
    }
    // The root itself, where an absolute path's first piece is too long.
    const std::string piece = end > start ? path.substr(start, end - start) : "/";
    const int next = openat(current, piece.c_str(), kDirectoryFlags);
    if (current != at) {
      const SavedErrno keep;
      close(current);
    }
    if (next < 0) return -1;
    current = next;
    start = end + 1;
  }
  return current == at ? openat(at, ".", kDirectoryFlags) : current;
}

// A path split into its directory (with its final slash, or empty) and its
// last component.
struct PathParts {
  std::string directory;
  std::string name;
};

PathParts Split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The longest file name the directory takes; never more than fits the
// fixed buffers of the signal handler's list.
std::size_t NameLimit(int dir) {
  const long limit = fpathconf(dir, _PC_NAME_MAX);
  return limit > 0 && limit < NAME_MAX ? static_cast<std::size_t>(limit) : NAME_MAX;
}

std::uint64_t NextRandom() {
  static std::uint64_t state = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<std::uint64_t>(now.tv_sec) * 1000000007U) ^
           static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(getpid()) << 40);
  }();
  // splitmix64: any seed gives well-spread names; O_EXCL settles clashes.
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// ".ximconv-XXXXXX-" and as much of `base` as `limit` leaves room for, cut
// where no UTF-8 sequence is split.
std::string TemporaryName(const std::string& base, std::size_t limit) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".ximconv-";
  std::uint64_t random = NextRandom();
  for (int i = 0; i < 6; ++i, random /= 62) name += kLetters[random % 62];
  name += '-';
  std::size_t keep = limit > name.size() ? std::min(base.size(), limit - name.size()) : 0;
  while (keep > 0 && keep < base.size() &&
         (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return name + base.substr(0, keep);
}

// Makes a new, empty file in `dir` with `mode` (which the umask and any
// default ACL then narrow, as for any new file); -1 with errno set.
int CreateTemporary(int dir, const std::string& base, mode_t mode, std::string* name) {
  const std::size_t limit = NameLimit(dir);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = TemporaryName(base, limit);
    const int fd =
        openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      *name = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// ---- The temporaries to remove when the run ends early.

// A run writes one file aside; the list has room for a few more.
std::array<std::atomic<AsideFile*>, 8> live_files{};

// Safe in a signal handler: it only reads what was complete before it was
// listed, and calls unlinkat.
void RemoveLiveTemporaries() {
  for (std::atomic<AsideFile*>& slot : live_files) {
    if (const AsideFile* file = slot.load()) unlinkat(file->temp_dir, file->temp_name.c_str(), 0);
  }
}

void Release(AsideFile* file) {
  CloseIfOpen(file->fd);
  CloseIfOpen(file->target_fd);
  if (file->target_dir != file->temp_dir) CloseIfOpen(file->target_dir);
  CloseIfOpen(file->temp_dir);
  delete file;
}

void Unlist(AsideFile* file) {
  for (std::atomic<AsideFile*>& slot : live_files) {
    AsideFile* held = file;
    slot.compare_exchange_strong(held, nullptr);
  }
}

void RemoveAndReleaseAll() {
  for (std::atomic<AsideFile*>& slot : live_files) {
    if (AsideFile* file = slot.exchange(nullptr)) {
      unlinkat(file->temp_dir, file->temp_name.c_str(), 0);
      Release(file);
    }
  }
}

// Every signal whose default action ends the process. SIGKILL and SIGSTOP
// cannot be caught; SIGXFSZ is ignored by the program, so that a file-size
// limit is a write error.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGIO)
    SIGIO,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
};

sigset_t EndingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kEndingSignals) sigaddset(&set, signal_number);
  return set;
}

void EndBySignal(int signal_number) {
  RemoveLiveTemporaries();
  // Every ending signal is blocked while this runs, so the signal raised
  // again ends the program as soon as the handler returns, as it would have
  // without one (a fault comes back at once on its own).
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// While it lives, no ending signal is delivered; one that arrives waits
// until the temporary is listed for removal.
struct EndingSignalsHeld {
  sigset_t before;
  EndingSignalsHeld() {
    const sigset_t set = EndingSignalSet();
    sigprocmask(SIG_BLOCK, &set, &before);
  }
  ~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &before, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
};

// Once, with the signals held: a signal ignored at start stays ignored, and
// one that already has a handler (a sanitizer's) keeps it.
void HandleEndingSignals() {
  static const bool installed = [] {
    std::atexit(RemoveAndReleaseAll);
    for (const int signal_number : kEndingSignals) {
      struct sigaction action {};
      if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler != SIG_DFL ||
          (action.sa_flags & SA_SIGINFO) != 0) {
        continue;
      }
      action = {};
      action.sa_handler = EndBySignal;
      action.sa_mask = EndingSignalSet();
      sigaction(signal_number, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

bool List(AsideFile* file) {
  for (std::atomic<AsideFile*>& slot : live_files) {
    AsideFile* empty = nullptr;
    if (slot.compare_exchange_strong(empty, file)) return true;
  }
  return false;
}

// ---- Whether a rename keeps everything the old file had.

#if defined(XIMCONV_LINUX_FILES)
// The names of a file's extended attributes, each ending in a zero byte;
// none where the file system has none.
bool AttributeNames(int fd, std::vector<char>* names) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    names->resize(static_cast<std::size_t>(size));
    const ssize_t got = flistxattr(fd, names->data(), names->size());
    if (got >= 0) {
      names->resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

bool HasName(const std::vector<char>& names, const char* name) {
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    if (std::strcmp(names.data() + at, name) == 0) return true;
  }
  return false;
}

// Gives `to` exactly the extended attributes of `from`, the access ACL
// (system.posix_acl_access) among them: those `to` got as a new file (a
// default ACL's, a security label) and `from` lacks are removed.
bool CopyAttributes(int from, int to) {
  std::vector<char> names;
  std::vector<char> own;
  if (!AttributeNames(from, &names) || !AttributeNames(to, &own)) return false;
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    const ssize_t size = fgetxattr(from, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = fgetxattr(from, name, value.data(), value.size());
    if (got < 0 || fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0) {
      return false;
    }
  }
  for (std::size_t at = 0; at < own.size(); at += std::strlen(own.data() + at) + 1) {
    const char* name = own.data() + at;
    if (!HasName(names, name) && fremovexattr(to, name) != 0 && errno != ENODATA) return false;
  }
  return true;
}

// Whether the file is a mount point of its own (a bind-mounted file, as a
// container's volume makes), which no rename can replace.
bool IsMountedOn(int file, int dir) {
#if defined(STATX_MNT_ID)
  struct statx x {};
  struct statx y {};
  if (statx(file, "", AT_EMPTY_PATH, STATX_MNT_ID, &x) == 0 &&
      statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &y) == 0 && (x.stx_mask & STATX_MNT_ID) != 0 &&
      (y.stx_mask & STATX_MNT_ID) != 0) {
    return x.stx_mnt_id != y.stx_mnt_id;
  }
#endif
  struct stat a {};
  struct stat b {};
  return fstat(file, &a) == 0 && fstat(dir, &b) == 0 && a.st_dev != b.st_dev;
}
#else
bool CopyAttributes(int /*from*/, int /*to*/) { return true; }

bool IsMountedOn(int file, int dir) {
  struct stat a {};
  struct stat b {};
  return fstat(file, &a) == 0 && fstat(dir, &b) == 0 && a.st_dev != b.st_dev;
}
#endif

// Gives the new file the old one's owner, group, attributes and mode; false
// where any of them cannot be given, and the image must then be copied in.
bool GiveWhatItHad(int temp, const struct stat& old, int old_fd) {
  struct stat now {};
  if (fstat(temp, &now) != 0) return false;
  // Only the superuser may give a file away; anyone may pass it to another
  // of their own groups.
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    if (fchown(temp, now.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1),
               now.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1)) != 0) {
      return false;
    }
  }
  if (!CopyAttributes(old_fd, temp)) return false;
  // Last: changing the owner clears the set-ID bits, and an ACL sets the
  // group bits; the mode must end up exactly the old one, which the kernel
  // may refuse in part (a set-group-ID bit for a group not one's own).
  if (fchmod(temp, old.st_mode & 07777) != 0 || fstat(temp, &now) != 0) return false;
  return (now.st_mode & 07777) == (old.st_mode & 07777);
}

// Whether the old file's directory would refuse this user a rename over it:
// in a sticky directory only the file's or the directory's owner may.
bool StickyForOthers(int dir, const struct stat& old) {
  struct stat st {};
  const uid_t me = geteuid();
  return fstat(dir, &st) == 0 && (st.st_mode & S_ISVTX) != 0 && me != 0 && old.st_uid != me &&
         st.st_uid != me;
}

// Follows the symbolic links that `*parts` names, opening each directory
// they lead to, so that a new file put in the place of the last one leaves
// the links as they are. `*dir` is `parts->directory` opened. False with
// errno set where a link leads nowhere a file can be (a missing directory,
// a loop).
bool FollowLinks(int* dir, PathParts* parts) {
  // As many links as the system itself follows before giving up.
  for (int hops = 0; hops < 40; ++hops) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlinkat(*dir, parts->name.c_str(), target.data(), target.size());
    if (length < 0) return errno == EINVAL || errno == ENOENT;
    errno = ENAMETOOLONG;
    if (length == 0 || static_cast<std::size_t>(length) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(length));
    PathParts next = Split(target);
    errno = EISDIR;
    if (next.name.empty()) return false;
    const int next_dir = target[0] == '/' ? OpenDirectory(AT_FDCWD, next.directory)
                                          : OpenDirectory(*dir, next.directory);
    if (next_dir < 0) return false;
    close(*dir);
    *dir = next_dir;
    if (target[0] != '/') next.directory = parts->directory + next.directory;
    *parts = std::move(next);
  }
  errno = ELOOP;
  return false;
}

bool Fail(AsideFailure* failure, AsideFailure::Step step, int error, std::string where = {}) {
  *failure = {step, error, std::move(where)};
  return false;
}

// ---- Copying the complete image in.

int ZeroRange(int fd, off_t from, off_t to) {
  if (from >= to) return 0;
#if defined(XIMCONV_LINUX_FILES)
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0) return 0;
#endif
  static const char kZeros[65536] = {};
  while (from < to) {
    const auto piece = static_cast<std::size_t>(std::min<off_t>(to - from, sizeof kZeros));
    const ssize_t written = pwrite(fd, kZeros, piece, from);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? errno : EIO;
    from += written;
  }
  return 0;
}

int CopyRange(int from, int to, off_t start, off_t end, char* buffer, std::size_t size) {
  while (start < end) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(end - start, size));
    const ssize_t got = pread(from, buffer, want, start);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got < 0 ? errno : EIO;
    for (ssize_t done = 0; done < got;) {
      const ssize_t written = pwrite(to, buffer + done, got - done, start + done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return written < 0 ? errno : EIO;
      done += written;
    }
    start += got;
  }
  return 0;
}

// Copies the temporary over the old file's bytes, its holes as holes, and
// cuts the file to the new length. Returns 0 or the system's error number.
int CopyIn(const AsideFile& file) {
  // Another run copying into the same file waits for this one; without
  // lock support the copy goes ahead all the same.
  while (flock(file.target_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat source {};
  struct stat target {};
  if (fstat(file.fd, &source) != 0 || fstat(file.target_fd, &target) != 0) return errno;
  constexpr std::size_t kBuffer = std::size_t{1} << 18;
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBuffer]);
  if (buffer == nullptr) return ENOMEM;
  const off_t size = source.st_size;
  for (off_t at = 0; at < size;) {
#if defined(SEEK_DATA)
    off_t data = lseek(file.fd, at, SEEK_DATA);
    if (data < 0) data = errno == ENXIO ? size : at;  // the rest is a hole; or no holes known
#else
    off_t data = at;
#endif
    // The old file's bytes where the new one has a hole become zeros; past
    // its end the cut below leaves a hole.
    if (const int error = ZeroRange(file.target_fd, at, std::min(data, target.st_size))) {
      return error;
    }
    if (data >= size) break;
#if defined(SEEK_HOLE)
    off_t hole = lseek(file.fd, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
#else
    const off_t hole = size;
#endif
    if (const int error = CopyRange(file.fd, file.target_fd, data, hole, buffer.get(), kBuffer)) {
      return error;
    }
    at = hole;
  }
  if (ftruncate(file.target_fd, size) != 0) return errno;
  return 0;
}

}  // namespace

bool IdentifyPath(const char* name, ObjectIdentity* identity, std::uint64_t* links) {
  // As the system's own calls have it: an empty name names nothing.
  if (name[0] == '\0') {
    errno = ENOENT;
    return false;
  }
  const PathParts parts = Split(name);
  const int dir = OpenDirectory(AT_FDCWD, parts.directory);
  if (dir < 0) return false;
  const int fd = openat(dir, parts.name.empty() ? "." : parts.name.c_str(), kLookFlags);
  struct stat st {};
  const bool found = fd >= 0 && fstat(fd, &st) == 0 && IdentifyDescriptor(fd, identity);
  const SavedErrno keep;
  CloseIfOpen(fd);
  close(dir);
  if (found) *links = st.st_nlink;
  return found;
}

AsideFile* OpenAside(const char* name, AsideFailure* failure) {
  auto file = std::make_unique<AsideFile>();
  PathParts parts = Split(name);
  if (parts.name.empty()) {
    Fail(failure, AsideFailure::Step::kOpen, EISDIR);
    return nullptr;
  }
  file->target_dir = OpenDirectory(AT_FDCWD, parts.directory);
  if (file->target_dir < 0) {
    Fail(failure, AsideFailure::Step::kOpen, errno);
    Release(file.release());
    return nullptr;
  }
  // The old file itself, opened through its name as given: this is the
  // file a copy goes into, whatever its links lead to, and opening it is
  // the test that it may be written.
  file->target_fd = openat(file->target_dir, parts.name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (file->target_fd < 0 && errno != ENOENT) {
    Fail(failure, AsideFailure::Step::kOpen, errno);
    Release(file.release());
    return nullptr;
  }
  struct stat old {};
  if (file->target_fd >= 0 && fstat(file->target_fd, &old) != 0) {
    Fail(failure, AsideFailure::Step::kOpen, errno);
    Release(file.release());
    return nullptr;
  }
  // Where a new file would take the name's place: past its links.
  PathParts reached = parts;
  bool renamable = FollowLinks(&file->target_dir, &reached);
  const int unreachable = renamable ? 0 : errno;
  file->target_name = reached.name;
  if (file->target_fd >= 0) {
    struct stat at_name {};
    // A name whose links do not lead back to the file (a deleted file seen
    // through /proc) cannot be renamed over.
    renamable =
        renamable &&
        fstatat(file->target_dir, reached.name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
        at_name.st_dev == old.st_dev && at_name.st_ino == old.st_ino;
    file->copy_in = !renamable || old.st_nlink > 1 ||
                    IsMountedOn(file->target_fd, file->target_dir) ||
                    StickyForOthers(file->target_dir, old);
  } else if (!renamable) {
    Fail(failure, AsideFailure::Step::kOpen, unreachable);
    Release(file.release());
    return nullptr;
  }

  {
    const EndingSignalsHeld held;
    HandleEndingSignals();
    // A new file gets what any new file there would get; a replacement is
    // private until it has been given the old file's mode.
    const mode_t mode = file->target_fd >= 0 ? 0600 : 0666;
    int temp_dir = renamable ? file->target_dir : -1;
    file->fd = temp_dir >= 0 ? CreateTemporary(temp_dir, reached.name, mode, &file->temp_name) : -1;
    if (file->fd >= 0) {
      file->temp_dir = temp_dir;
      file->temp_path = reached.directory + file->temp_name;
    } else if (file->target_fd < 0) {
      // A name no file can be made beside would not take the new file
      // either.
      Fail(failure, AsideFailure::Step::kOpen, errno);
      Release(file.release());
      return nullptr;
    } else {
      const int beside_error = temp_dir >= 0 ? errno : 0;
      file->copy_in = true;
      file->temp_dir = OpenDirectory(AT_FDCWD, kTemporaryDirectory);
      file->fd = file->temp_dir >= 0
                     ? CreateTemporary(file->temp_dir, reached.name, 0600, &file->temp_name)
                     : -1;
      if (file->fd < 0) {
        Fail(failure, AsideFailure::Step::kTemporary, beside_error != 0 ? beside_error : errno,
             kTemporaryDirectory);
        Release(file.release());
        return nullptr;
      }
      file->temp_path = std::string(kTemporaryDirectory) + "/" + file->temp_name;
    }
    if (!List(file.get())) {
      unlinkat(file->temp_dir, file->temp_name.c_str(), 0);
      Fail(failure, AsideFailure::Step::kTemporary, EMFILE, kTemporaryDirectory);
      Release(file.release());
      return nullptr;
    }
  }
  if (file->target_fd >= 0 && !file->copy_in) {
    file->copy_in = !GiveWhatItHad(file->fd, old, file->target_fd);
  }
  return file.release();
}

int AsideDescriptor(const AsideFile* file) { return fcntl(file->fd, F_DUPFD_CLOEXEC, 3); }

bool PutAsideInPlace(AsideFile* file, AsideFailure* failure) {
  // Held from here to the exit: once the old file may have changed, a signal
  // must neither make a run that has put its image in place end as a
  // failure, nor cut short the line that says a copy in failed part way. A
  // signal that comes from now on is dropped when the process exits.
  const sigset_t ending = EndingSignalSet();
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  bool done = false;
  if (!file->copy_in) {
    if (renameat(file->temp_dir, file->temp_name.c_str(), file->target_dir,
                 file->target_name.c_str()) == 0) {
      done = true;
    } else if (file->target_fd < 0) {
      Fail(failure, AsideFailure::Step::kRename, errno);
    } else {
      // Refused where it could not be foreseen (a mount, a sticky
      // directory, a file system without renames): copied in instead.
      file->copy_in = true;
    }
  }
  if (file->copy_in) {
    if (const int error = CopyIn(*file); error != 0) {
      // The old file may hold part of the image now: the whole of it stays
      // where it was written.
      Fail(failure, AsideFailure::Step::kCopy, error, file->temp_path);
      Unlist(file);
      Release(file);
      return false;
    }
    done = true;
  }
  if (!(done && !file->copy_in)) unlinkat(file->temp_dir, file->temp_name.c_str(), 0);
  Unlist(file);
  Release(file);
  return done;
}
