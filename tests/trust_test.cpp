// What a run that fails late, is interrupted, races another or runs short of
// memory leaves behind: the alpha file is only ever replaced by a whole
// image, no output is the input, and memory that runs out gives a message,
// never an abort. These need a POSIX shell, signals and pipes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "expected_images.h"
#include "support.h"
#include "xim_builder.h"

namespace {

const std::string kBinary = XIMCONV_BINARY;
// The program itself, which kBinary starts under an emulator.
const std::string kTargetBinary = XIMCONV_TARGET_BINARY;
const std::string kOldAlpha = "P5\n1 1\n255\nthe alpha image of an earlier run";

// Large enough that each output takes several of the writers' blocks, so
// that a run can fail or be stopped with part of each written.
const XimBuilder& Big() {
  static const XimBuilder big = Direct(4, 1000, 1000);
  return big;
}

// File operations on paths of any length, longer than the system's path
// limit too: the directory is opened a component at a time.
int OpenDirectoryOf(const std::string& path, std::string* name) {
  const std::size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // The first 4,000 characters or so in one call (an emulator maps absolute
  // names to its own root only as a whole), the rest a component at a time.
  std::size_t first = dir.size() < 4000 ? dir.size() : dir.rfind('/', 4000);
  int fd = open(dir.substr(0, first).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::stringstream parts(dir.substr(first));
  for (std::string part; fd >= 0 && std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

std::optional<std::string> ReadAt(const std::string& path) {
  std::string name;
  const int dir = OpenDirectoryOf(path, &name);
  const int fd = dir >= 0 ? openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (dir >= 0) close(dir);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[1 << 16];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  close(fd);
  return bytes;
}

void WriteAt(const std::string& path, const std::string& bytes) {
  std::string name;
  const int dir = OpenDirectoryOf(path, &name);
  const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path.size() << " " << std::strerror(errno);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  close(dir);
}

void RemoveAt(const std::string& path) {
  std::string name;
  const int dir = OpenDirectoryOf(path, &name);
  if (dir < 0) return;
  unlinkat(dir, name.c_str(), 0);
  close(dir);
}

// What a run left beside `path`: the names of its temporaries, one a line.
std::string LeftAt(const std::string& path) {
  std::string name;
  const int dir = OpenDirectoryOf(path, &name);
  DIR* entries = dir >= 0 ? fdopendir(dir) : nullptr;
  if (entries == nullptr) return dir >= 0 ? (close(dir), "unreadable") : "no directory";
  std::string left;
  while (const dirent* entry = readdir(entries)) {
    if (IsTemporaryFor(entry->d_name, name)) left += std::string(entry->d_name) + "\n";
  }
  closedir(entries);
  return left;
}

// The alpha file names every table tries: an ordinary one; names at and near
// the longest a directory takes, whose temporaries must be shortened; and a
// path of more than 4,096 characters, past the system's path limit.
struct AlphaName {
  std::string label;
  std::string path;
};

std::vector<AlphaName> AlphaNames(const ScratchDir& dir) {
  std::vector<AlphaName> names = {{"ordinary name", (dir / "alpha.pgm").string()}};
  for (const std::size_t length : {240, 250, 255}) {
    names.push_back({std::to_string(length) + "-byte name",
                     (dir / (std::string(length - 4, 'k') + ".pgm")).string()});
  }
  // Made a directory at a time, each name within the limit.
  std::string deep = dir.path.string();
  int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string component(200, 'd');
  while (deep.size() < 4200 && fd >= 0) {
    mkdirat(fd, component.c_str(), 0755);
    const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    deep += "/" + component;
  }
  if (fd >= 0) close(fd);
  names.push_back(
      {"path of " + std::to_string(deep.size() + 10) + " characters", deep + "/alpha.pgm"});
  return names;
}

// Removes a tree that may be deeper than the system's path limit, which
// std::filesystem::remove_all cannot.
void RemoveTree(const std::filesystem::path& top) {
  const std::string command = "rm -rf '" + top.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// Puts the old alpha file in place, or makes sure there is none.
void SetUpOldAlpha(const std::string& alpha, bool existed) {
  RemoveAt(alpha);
  if (existed) WriteAt(alpha, kOldAlpha);
}

// The alpha file is as it was before the run: there, byte for byte, or not.
void ExpectOldAlpha(const std::string& alpha, bool existed) {
  const std::optional<std::string> now = ReadAt(alpha);
  EXPECT_EQ(now.has_value(), existed);
  if (existed && now) {
    EXPECT_EQ(*now, kOldAlpha);
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(AlphaFile, ALateFailureLeavesTheOldFileAsItWas) {
  ScratchDir dir;
  const std::string alpha = (dir / "alpha.pgm").string();
  const std::string output = (dir / "out.ppm").string();
  const std::string input = WriteInput(dir, Big().Bytes());
  const struct {
    const char* name;
    const char* script;  // $0 ximconv, $1 the input, $2 the alpha file, $3 an output file
    int status;
    std::string err;
  } cases[] = {
      {"ReaderOfStandardOutputStops",
       "\"$0\" -alphaout=\"$2\" \"$1\" | head -c 2000000 > /dev/null; exit ${PIPESTATUS[0]}", 141,
       ""},
      {"ReaderStopsWithSigpipeIgnored",
       "trap '' PIPE; \"$0\" -alphaout=\"$2\" \"$1\" | head -c 2000000 > /dev/null; "
       "exit ${PIPESTATUS[0]}",
       1, "ximconv: error writing standard output: Broken pipe\n"},
      {"StandardOutputFull", "exec \"$0\" -alphaout=\"$2\" \"$1\" > /dev/full", 1,
       "ximconv: error writing standard output: No space left on device\n"},
      {"StandardOutputPastTheFileSizeLimit",
       "ulimit -f 512; exec \"$0\" -alphaout=\"$2\" \"$1\" > \"$3\"", 1,
       "ximconv: error writing standard output: File too large\n"},
      {"AlphaFilePastTheFileSizeLimit",
       "ulimit -f 512; exec \"$0\" -alphaout=\"$2\" \"$1\" > /dev/null", 1,
       "ximconv: error writing '" + alpha + "': File too large\n"},
      {"StandardOutputClosed", "exec \"$0\" -alphaout=\"$2\" \"$1\" >&-", 1,
       "ximconv: standard output is closed\n"},
  };
  for (const AlphaName& name : AlphaNames(dir)) {
    for (const auto& c : cases) {
      for (const bool existed : {true, false}) {
        SCOPED_TRACE(name.label + ": " + c.name + (existed ? " over an old file" : " with none"));
        SetUpOldAlpha(name.path, existed);
        const RunResult run =
            RunProgram("/bin/bash", {"-c", c.script, kBinary, input, name.path, output});
        EXPECT_EQ(run.status, c.status);
        std::string err = c.err;
        if (const std::size_t at = err.find(alpha); at != std::string::npos) {
          err.replace(at, alpha.size(), name.path);
        }
        EXPECT_EQ(run.err, err);
        ExpectOldAlpha(name.path, existed);
        EXPECT_EQ(LeftAt(name.path), "");
      }
    }
  }
  RemoveTree(dir / std::string(200, 'd'));
}

// Short of descriptors, the look at what the alpha file is fails before
// the file is opened: the run must then end with the old file untouched,
// not write the new image over it in place. Limits from too few to start
// to enough to finish: each run either puts the whole image in place or
// fails in one line, leaving the old file as it was.
TEST(AlphaFile, ShortOfDescriptorsTheOldFileIsNeverWrittenInPlace) {
#if defined(XIMCONV_EMULATED)
  GTEST_SKIP() << "the emulator needs descriptors of its own";
#endif
  ScratchDir dir;
  const std::string alpha = (dir / "alpha.pgm").string();
  const std::string input = WriteInput(dir, Big().Bytes());
  const std::string pgm = Pgm(1000, 1000, 255, [](int c, int r) { return PatternByte(c, r, 3); });
  // Longer than the new image, so that an image written over it in place
  // would leave its tail.
  std::string old(3000000, '\0');
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('a' + i % 23);
  const std::string no_descriptor =
      "ximconv: can't open '" + alpha + "' for writing: Too many open files\n";
  // Descriptors the test inherited are closed first.
  std::string closed = "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ";
#if defined(XIMCONV_SANITIZED)
  // The leak check at the exit needs descriptors of its own.
  closed += "export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0; ";
#endif
  const struct {
    const char* name;
    std::string script;  // $0 ximconv, $1 the input, $2 the alpha file, $3 the limit
    int look_fails_at;   // the limit at which the look at the alpha file fails
  } cases[] = {
      {"InputFile", closed + "ulimit -n $3; exec \"$0\" -alphaout=\"$2\" \"$1\"", 5},
      {"StandardInput", closed + "exec < \"$1\"; ulimit -n $3; exec \"$0\" -alphaout=\"$2\"", 4},
  };
  for (const auto& c : cases) {
    bool converted = false;
    for (int limit = 4; limit <= 12 && !converted; ++limit) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(limit) + " descriptors");
      WriteAt(alpha, old);
      const RunResult run =
          RunProgram("/bin/bash", {"-c", c.script, kBinary, input, alpha, std::to_string(limit)},
                     {"", kNullDevice});
      converted = run.status == 0;
      if (limit == c.look_fails_at) {
        EXPECT_EQ(run.err, no_descriptor);
      }
      if (converted) {
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(ReadFile(alpha) == pgm);
      } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.rfind("ximconv: ", 0), 0U) << run.err;
        EXPECT_TRUE(ReadFile(alpha) == old);
      }
      EXPECT_EQ(LeftBeside(alpha), "");
    }
    EXPECT_TRUE(converted);
  }
}

// Every signal whose default action ends the process, and SIGKILL, which
// no program can catch.
std::vector<int> EndingSignals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2,
                              SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM,
                              SIGPROF, SIGIO,   SIGPWR,  SIGSYS,    SIGKILL};
  // The signals of faults: an emulator takes them for faults of its own, and
  // the sanitizers handle three of them themselves, to report a fault.
#if !defined(XIMCONV_EMULATED)
  signals.insert(signals.end(), {SIGILL, SIGTRAP});
#if !defined(XIMCONV_SANITIZED)
  signals.insert(signals.end(), {SIGBUS, SIGFPE, SIGSEGV});
#endif
#endif
  return signals;
}

// Runs ximconv writing the alpha file with standard output a pipe nobody
// reads, waits as `wait` says, sends the signal and returns how the run
// ended.
int SignalledRun(const std::string& alpha, const std::string& input, int signal_number,
                 const std::function<void()>& wait) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  RunStreams streams;
  streams.stdout_fd = ends[1];
  const pid_t pid =
      StartProgram(kBinary, {"-alphaout=" + alpha, input}, streams, kNullDevice, "", kNullDevice);
  close(ends[1]);
  int wstatus = -1;
  if (pid > 0) {
    wait();
    kill(pid, signal_number);
    waitpid(pid, &wstatus, 0);
  }
  close(ends[0]);
  return wstatus;
}

// Stopped by a signal while standard output, a pipe nobody reads, holds it
// up in the middle of the image.
TEST(AlphaFile, ASignalLeavesTheOldFileAsItWas) {
  ScratchDir dir;
  const std::string alpha = (dir / "alpha.pgm").string();
  const std::string input = WriteInput(dir, Big().Bytes());
  for (const int signal_number : EndingSignals()) {
    for (const bool existed : {true, false}) {
      SCOPED_TRACE(std::string(strsignal(signal_number)) + (existed ? " over an old file" : ""));
      SetUpOldAlpha(alpha, existed);
      const int wstatus = SignalledRun(alpha, input, signal_number, [&] {
        // Once the new file exists the run is past its start; the pipe
        // fills at the first block of the image.
        for (int waited = 0; LeftBeside(alpha).empty() && waited < 300; ++waited) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      });
      EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal_number) << wstatus;
      ExpectOldAlpha(alpha, existed);
      if (signal_number == SIGKILL) {
        // Nothing can clean up after SIGKILL; what is left says what it is.
        const std::string left = LeftBeside(alpha);
        EXPECT_EQ(left.size(), sizeof ".ximconv-XXXXXX-alpha.pgm\n" - 1) << left;
        std::filesystem::remove(dir / left.substr(0, left.size() - 1));
      } else {
        EXPECT_EQ(LeftBeside(alpha), "");
      }
    }
  }
}

// Sent within the first moments of the run, before, while and after the
// temporary is made: whichever it meets, the run leaves the old file and no
// temporary.
TEST(AlphaFile, ASignalAtTheStartLeavesNothing) {
  ScratchDir dir;
  const std::string alpha = (dir / "alpha.pgm").string();
  const std::string input = WriteInput(dir, Big().Bytes());
  std::vector<int> signals = EndingSignals();
  // SIGKILL may leave a temporary; the test above shows what it leaves.
  std::erase(signals, SIGKILL);
  std::mt19937 random(12345);
  constexpr int kRounds = 1200;
  int ended_by_signal = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int signal_number = signals[static_cast<std::size_t>(round) % signals.size()];
    const bool existed = round % 2 == 0;
    SCOPED_TRACE(std::string(strsignal(signal_number)) + " round " + std::to_string(round));
    SetUpOldAlpha(alpha, existed);
    const int wstatus = SignalledRun(alpha, input, signal_number, [&] {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    });
    if (WIFSIGNALED(wstatus)) ++ended_by_signal;
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal_number) << wstatus;
    ExpectOldAlpha(alpha, existed);
    const std::string left = LeftBeside(alpha);
    EXPECT_EQ(left, "");
    if (!left.empty() || HasFailure()) break;
  }
  EXPECT_EQ(ended_by_signal, kRounds);
}

// Sent near the end of the run, around the moment the new alpha file takes
// the old one's place, renamed over it or copied in: a run ended by the
// signal has left the old file as it was, and a run that has put the new
// file in place exits with success. Standard output is a pipe the test
// drains, which ends just before the alpha file is put in place; the signal
// goes in the last blocks of the image there, or a moment after its end.
TEST(AlphaFile, ASignalAtTheEndEitherEndsTheRunOrComesTooLate) {
  std::vector<int> signals = EndingSignals();
  // SIGKILL can end a run at any moment, after the new file is in place too.
  std::erase(signals, SIGKILL);
  const XimBuilder xim = Direct(4, 600, 500);
  const std::size_t ppm_size = Ppm(600, 500, 255, PatternRgb).size();
  const std::string pgm = Pgm(600, 500, 255, [](int c, int r) { return PatternByte(c, r, 3); });
  std::mt19937 random(2718);
  for (const bool copy_in : {false, true}) {
    const char* const how = copy_in ? "copied in" : "renamed";
    ScratchDir dir;
    const std::string input = WriteInput(dir, xim.Bytes());
    const std::string alpha = (dir / "alpha.pgm").string();
    const std::string other_name = (dir / "other-name.pgm").string();
    constexpr int kRounds = 100;
    int ended_by_signal = 0;
    std::string wrong;  // the first round that went wrong, and how
    for (int round = 0; round < kRounds && wrong.empty(); ++round) {
      const int signal_number = signals[static_cast<std::size_t>(round) % signals.size()];
      SetUpOldAlpha(alpha, true);
      // A second name makes the image be copied into the old file.
      std::filesystem::remove(other_name);
      if (copy_in) std::filesystem::create_hard_link(alpha, other_name);
      // Half the rounds once so many bytes of the image have come, half a
      // moment after its end.
      const bool before_the_end = round % 2 == 0;
      const std::size_t read_first = before_the_end ? ppm_size - random() % 300000 : ppm_size;
      const auto delay = std::chrono::microseconds(before_the_end ? 0 : random() % 300);
      int ends[2];
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      RunStreams streams;
      streams.stdout_fd = ends[1];
      const pid_t pid = StartProgram(kBinary, {"-alphaout=" + alpha, input}, streams, kNullDevice,
                                     "", kNullDevice);
      close(ends[1]);
      ASSERT_GT(pid, 0);
      char buffer[1 << 16];
      std::size_t got = 0;
      for (ssize_t n = 1; got < read_first && n > 0; got += static_cast<std::size_t>(n)) {
        n = std::max<ssize_t>(read(ends[0], buffer, sizeof buffer), 0);
      }
      if (!before_the_end) {
        while (read(ends[0], buffer, sizeof buffer) > 0) {
        }
      }
      std::this_thread::sleep_for(delay);
      kill(pid, signal_number);
      // Drained, so that a run the signal came too late for can finish.
      while (read(ends[0], buffer, sizeof buffer) > 0) {
      }
      close(ends[0]);
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      const std::string now = ReadFile(alpha);
      const bool old_file = now == kOldAlpha;
      const bool new_file = now == pgm;
      const std::string what = new_file ? "the new file" : old_file ? "the old file" : "neither";
      const std::string at = std::string(strsignal(signal_number)) + " after " +
                             std::to_string(got) + " bytes and " + std::to_string(delay.count()) +
                             " us, round " + std::to_string(round) + ": ";
      if (WIFSIGNALED(wstatus)) {
        ++ended_by_signal;
        if (WTERMSIG(wstatus) != signal_number || !old_file) {
          wrong = at + "ended by signal " + std::to_string(WTERMSIG(wstatus)) + " with " + what;
        }
      } else if (!(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 && new_file)) {
        wrong = at + "status " + std::to_string(wstatus) + " with " + what;
      }
      if (copy_in && ReadFile(other_name) != now) wrong += at + "the other name is another file";
      if (const std::string left = LeftBeside(alpha); !left.empty()) wrong += at + "left " + left;
    }
    EXPECT_EQ(wrong, "") << how;
    std::printf("%s: %d of %d rounds ended by the signal\n", how, ended_by_signal, kRounds);
  }
}

// ximconv as another user (nobody): a script that changes to that user and
// starts copies, in `dir`, of the program and, under an emulator, of the
// script that runs it there. The build may lie in a directory only its owner
// may enter (a home directory, one made by mktemp -d). setpriv still holds
// root's capabilities when it starts a program, so a binary there would
// start; but an emulator's script, which the shell opens as that user, and
// the binary the emulator then opens would not. Empty, with the reason in
// `*why`, where this process cannot run anything as another user.
std::string ProgramAsAnotherUser(const ScratchDir& dir, std::string* why) {
  if (geteuid() != 0) {
    *why = "only root may run a program as another user";
    return "";
  }
  if (std::system("command -v setpriv > /dev/null") != 0) {
    *why = "no setpriv here";
    return "";
  }
  const std::filesystem::path copies = dir / "other-user";
  std::filesystem::create_directory(copies);
  chmod(copies.c_str(), 0755);
  std::filesystem::permissions(
      dir.path, std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
      std::filesystem::perm_options::add);
  struct statvfs fs {};
  if (statvfs(copies.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
    *why = "the file system of " + dir.path.string() + " is mounted noexec";
    return "";
  }
  const std::string program = (copies / "ximconv").string();
  const std::string binary = kBinary == kTargetBinary ? program : program + "-target";
  std::filesystem::copy_file(kTargetBinary, binary);
  chmod(binary.c_str(), 0755);
  if (binary != program) {
    // The emulator's script, naming the copy.
    std::string script = ReadFile(kBinary);
    const std::size_t at = script.find(kTargetBinary);
    if (at == std::string::npos) {
      ADD_FAILURE() << kBinary << " does not start " << kTargetBinary;
      return "";
    }
    script.replace(at, kTargetBinary.size(), binary);
    WriteFile(program, script);
    chmod(program.c_str(), 0755);
  }
  const std::string run_as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  // Through a shell as that user, which has none of root's capabilities.
  if (std::system((run_as + "/bin/sh -c 'test -x \"$0\"' '" + program + "'").c_str()) != 0) {
    *why = "another user cannot reach " + program + ": a directory above it is closed to others";
    return "";
  }
  const std::string launcher = (copies / "as-nobody").string();
  WriteFile(launcher, "#!/bin/sh\nexec " + run_as + "'" + program + "' \"$@\"\n");
  chmod(launcher.c_str(), 0755);
  return launcher;
}

// Lets another user reach the scratch directory and read the input.
void OpenToOthers(const ScratchDir& dir) {
  chmod(dir.path.c_str(), 0755);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    if (entry.is_regular_file()) chmod(entry.path().c_str(), 0644);
  }
}

// A small image written while a large one is being written to the same
// name: in place, the file would end up the small header, then the large
// one's tail. Whether the image is renamed into place (a plain name, a
// symbolic link, another's file given back to its owner) or copied in (a
// hard link, another user's file written through its ACL), one run's whole
// image is what is left.
TEST(AlphaFile, RunsAtOnceEachLeaveOneWholeImage) {
  const std::string large_pgm =
      Pgm(2000, 2000, 255, [](int c, int r) { return PatternByte(c, r, 3); });
  const std::string small_pgm = Pgm(4, 3, 255, [](int c, int r) { return PatternByte(c, r, 3); });
  struct Case {
    const char* name;
    bool existing;  // whether there is an old file; a new name otherwise
    // Makes the alpha file's name in `dir`; false to skip, saying why.
    std::function<bool(const ScratchDir& dir, std::string* why)> setup;
    bool as_another_user = false;  // both runs as nobody
  };
  const Case cases[] = {
      {"PlainName", false, [](const ScratchDir&, std::string*) { return true; }},
      {"PlainNameOverAnOldFile", true,
       [](const ScratchDir& d, std::string*) {
         WriteFile(d / "alpha.pgm", kOldAlpha);
         return true;
       }},
      {"DanglingSymbolicLink", false,
       [](const ScratchDir& d, std::string*) {
         std::filesystem::create_symlink("target.pgm", d / "alpha.pgm");
         return true;
       }},
      {"SymbolicLink", true,
       [](const ScratchDir& d, std::string*) {
         WriteFile(d / "target.pgm", kOldAlpha);
         std::filesystem::create_symlink("target.pgm", d / "alpha.pgm");
         return true;
       }},
      {"HardLink", true,
       [](const ScratchDir& d, std::string*) {
         WriteFile(d / "other-name.pgm", kOldAlpha);
         std::filesystem::create_hard_link(d / "other-name.pgm", d / "alpha.pgm");
         return true;
       }},
      {"AnotherUsersFile", true,
       [](const ScratchDir& d, std::string* why) {
         WriteFile(d / "alpha.pgm", kOldAlpha);
         *why = "only root can give a file to another user";
         return geteuid() == 0 && chown((d / "alpha.pgm").c_str(), 65534, 65534) == 0;
       }},
      {"AnotherUsersFileThroughItsAcl", true,
       [](const ScratchDir& d, std::string* why) {
         const std::string alpha = (d / "alpha.pgm").string();
         WriteFile(alpha, kOldAlpha);
         chmod(alpha.c_str(), 0600);
         OpenToOthers(d);
         chmod(d.path.c_str(), 0777);
         chmod(alpha.c_str(), 0600);
         *why = "no setfacl or ACLs here";
         return std::system(("setfacl -m u:65534:rw '" + alpha + "' 2>/dev/null").c_str()) == 0;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string large = (dir / "large.xim").string();
    const std::string small = (dir / "small.xim").string();
    const std::string alpha = (dir / "alpha.pgm").string();
    WriteFile(large, Direct(4, 2000, 2000).Bytes());
    WriteFile(small, Direct(4, 4, 3).Bytes());
    std::string why;
    const std::string program = c.as_another_user ? ProgramAsAnotherUser(dir, &why) : kBinary;
    if (program.empty() || !c.setup(dir, &why)) {
      std::printf("%s: not tried: %s\n", c.name, why.c_str());
      EXPECT_TRUE(std::getenv("XIMCONV_REQUIRE_TOOLS") == nullptr) << c.name << ": " << why;
      continue;
    }
    const std::string script =
        "\"$0\" -alphaout=\"$3\" \"$1\" > /dev/null & a=$!; sleep \"$4\"; "
        "\"$0\" -alphaout=\"$3\" \"$2\" > /dev/null & b=$!; wait $a && wait $b";
    for (const char* delay : {"0", "0.005", "0.01", "0.02", "0.04", "0.08"}) {
      SCOPED_TRACE(delay);
      if (c.existing) {
        WriteFile(std::filesystem::canonical(alpha), kOldAlpha);
      } else {
        std::filesystem::remove(std::filesystem::weakly_canonical(alpha));
      }
      const RunResult run =
          RunProgram("/bin/sh", {"-c", script, program, large, small, alpha, delay});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      const std::string written = ReadFile(alpha);
      EXPECT_TRUE(written == large_pgm || written == small_pgm) << written.size();
      EXPECT_EQ(LeftBeside(alpha), "");
      EXPECT_EQ(LeftBeside(std::filesystem::weakly_canonical(alpha)), "");
    }
  }
}

// Whether a directory's entries can be changed by this process, found by
// trying: root ignores permission bits.
bool CanCreateIn(const std::filesystem::path& dir) {
  const std::filesystem::path probe = dir / "probe";
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  close(fd);
  std::filesystem::remove(probe);
  return true;
}

// Makes `dir` a directory in which no file can be made or renamed, while the
// files already there stay writable; false where this process cannot.
bool LockDirectory(const std::filesystem::path& dir) {
  chmod(dir.c_str(), 0555);
  if (!CanCreateIn(dir)) return true;
  const std::string command = "chattr +i '" + dir.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0 && !CanCreateIn(dir);
}

void UnlockDirectory(const std::filesystem::path& dir) {
  const std::string command = "chattr -i '" + dir.string() + "' 2>/dev/null";
  [[maybe_unused]] const int ignored = std::system(command.c_str());
  chmod(dir.c_str(), 0755);
}

ino_t InodeOf(const std::filesystem::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

uid_t OwnerOf(const std::filesystem::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// An extended attribute's value; empty when the file has none by that name.
std::string AttributeOf(const std::filesystem::path& path, const char* name) {
  char value[4096];
  const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
  return size > 0 ? std::string(value, static_cast<std::size_t>(size)) : "";
}

// Gives another user (nobody) read and write access to `path` through its
// ACL; false where setfacl or ACLs are missing.
bool GrantThroughAcl(const std::filesystem::path& path) {
  const std::string command = "setfacl -m u:65534:rw '" + path.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0 && !AttributeOf(path, "system.posix_acl_access").empty();
}

// What a file was before the run, for the cases that must keep it: the same
// file, with the same owner, mode and access ACL.
struct Before {
  ino_t inode = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  std::string acl;
  void Take(const std::filesystem::path& path) {
    inode = InodeOf(path);
    owner = OwnerOf(path);
    mode = ModeOf(path.string());
    acl = AttributeOf(path, "system.posix_acl_access");
  }
  void ExpectKept(const std::filesystem::path& path) const {
    EXPECT_EQ(InodeOf(path), inode);
    EXPECT_EQ(OwnerOf(path), owner);
    EXPECT_EQ(ModeOf(path.string()), mode);
    EXPECT_EQ(AttributeOf(path, "system.posix_acl_access"), acl);
  }
};

// A successful run puts the new image where the old one was, as the old one
// was: behind its links, with its permissions, and written in place where it
// cannot be replaced.
TEST(AlphaFile, ReplacedWhereItLiesAndAsItWas) {
  const XimBuilder xim = Direct(4, 5, 3);
  const std::string pgm = Pgm(5, 3, 255, [](int c, int r) { return PatternByte(c, r, 3); });
  struct Case {
    const char* name;
    // Makes what the alpha file's name is and returns where the image must
    // land; false to skip, saying why in `*why`.
    std::function<bool(const ScratchDir&, std::string* lands, std::string* why)> setup;
    std::function<void(const ScratchDir&)> check;
    std::string script = "exec \"$0\" -alphaout=\"$2\" \"$1\" > /dev/null";
    std::string alpha_name = "alpha.pgm";  // in the scratch directory
    bool as_another_user = false;          // the run as nobody
  };
  const std::string kDefaultScript = Case{}.script;
  const std::string longest(251, 'k');
  Before before;
  const Case cases[] = {
      {"NewFileTakesTheUmask",
       [](const ScratchDir& d, std::string* lands, std::string*) {
         *lands = (d / "alpha.pgm").string();
         return true;
       },
       [](const ScratchDir& d) { EXPECT_EQ(ModeOf((d / "alpha.pgm").string()), 0640U); },
       "umask 027; exec \"$0\" -alphaout=\"$2\" \"$1\" > /dev/null"},
      {"ExistingFileKeepsItsModeAndOwner",
       [](const ScratchDir& d, std::string* lands, std::string*) {
         *lands = (d / "alpha.pgm").string();
         WriteFile(*lands, kOldAlpha);
         chmod(lands->c_str(), 0604);
         if (geteuid() == 0) {
           EXPECT_EQ(chown(lands->c_str(), 65534, 65534), 0);
         }
         return true;
       },
       [](const ScratchDir& d) {
         const std::string path = (d / "alpha.pgm").string();
         EXPECT_EQ(ModeOf(path), 0604U);
         struct stat st {};
         stat(path.c_str(), &st);
         if (geteuid() == 0) {
           EXPECT_EQ(st.st_uid, 65534U);
           EXPECT_EQ(st.st_gid, 65534U);
         }
       }},
      {"SymbolicLinkStaysALink",
       [](const ScratchDir& d, std::string* lands, std::string*) {
         std::filesystem::create_directory(d / "real");
         *lands = (d / "real/target.pgm").string();
         WriteFile(*lands, kOldAlpha);
         std::filesystem::create_symlink("real/target.pgm", d / "alpha.pgm");
         return true;
       },
       [](const ScratchDir& d) {
         EXPECT_TRUE(std::filesystem::is_symlink(d / "alpha.pgm"));
         EXPECT_EQ(LeftBeside(d / "real/target.pgm"), "");
       }},
      {"DanglingSymbolicLinkGetsItsTarget",
       [](const ScratchDir& d, std::string* lands, std::string*) {
         *lands = (d / "target.pgm").string();
         std::filesystem::create_symlink("target.pgm", d / "alpha.pgm");
         return true;
       },
       [](const ScratchDir& d) { EXPECT_TRUE(std::filesystem::is_symlink(d / "alpha.pgm")); }},
      {"LongestNameIsReplaced",
       [&](const ScratchDir& d, std::string* lands, std::string*) {
         *lands = (d / (longest + ".pgm")).string();
         WriteFile(*lands, kOldAlpha);
         return true;
       },
       [](const ScratchDir&) {}, kDefaultScript, longest + ".pgm"},
      {"AclAndExtendedAttributesGoWithTheImage",
       [&](const ScratchDir& d, std::string* lands, std::string* why) {
         *lands = (d / "alpha.pgm").string();
         WriteFile(*lands, kOldAlpha);
         chmod(lands->c_str(), 0640);
         *why = "no ACLs or user extended attributes here";
         if (!GrantThroughAcl(*lands) ||
             setxattr(lands->c_str(), "user.origin", "archive", 7, 0) != 0) {
           return false;
         }
         before.Take(*lands);
         return true;
       },
       [&](const ScratchDir& d) {
         const std::filesystem::path path = d / "alpha.pgm";
         EXPECT_EQ(AttributeOf(path, "user.origin"), "archive");
         EXPECT_EQ(AttributeOf(path, "system.posix_acl_access"), before.acl);
         EXPECT_EQ(ModeOf(path.string()), before.mode);
       }},
      {"HardLinkedFileIsCopiedIn",
       [&](const ScratchDir& d, std::string* lands, std::string*) {
         *lands = (d / "other-name.pgm").string();
         WriteFile(*lands, kOldAlpha);
         std::filesystem::create_hard_link(*lands, d / "alpha.pgm");
         before.Take(*lands);
         return true;
       },
       [&](const ScratchDir& d) {
         EXPECT_EQ(std::filesystem::hard_link_count(d / "alpha.pgm"), 2U);
         before.ExpectKept(d / "alpha.pgm");
       }},
      {"UnwritableDirectoryIsCopiedIn",
       [&](const ScratchDir& d, std::string* lands, std::string* why) {
         *lands = (d / "locked/alpha.pgm").string();
         std::filesystem::create_directory(d / "locked");
         WriteFile(*lands, kOldAlpha);
         before.Take(*lands);
         *why = "no way to lock a directory against this process";
         return LockDirectory(d / "locked");
       },
       [&](const ScratchDir& d) {
         UnlockDirectory(d / "locked");
         before.ExpectKept(d / "locked/alpha.pgm");
       },
       kDefaultScript, "locked/alpha.pgm"},
      {"AnotherUsersFileThroughItsAclIsCopiedIn",
       [&](const ScratchDir& d, std::string* lands, std::string* why) {
         *lands = (d / "alpha.pgm").string();
         WriteFile(*lands, kOldAlpha);
         OpenToOthers(d);
         // A directory the other user may make files in, so that a rename
         // would be possible and lose the owner.
         chmod(d.path.c_str(), 0777);
         chmod(lands->c_str(), 0600);
         *why = "no setfacl or ACLs here";
         if (!GrantThroughAcl(*lands)) return false;
         before.Take(*lands);
         return true;
       },
       [&](const ScratchDir& d) { before.ExpectKept(d / "alpha.pgm"); }, kDefaultScript,
       "alpha.pgm", true},
      {"AnotherUsersFileInAStickyDirectoryIsCopiedIn",
       [&](const ScratchDir& d, std::string* lands, std::string*) {
         std::filesystem::create_directory(d / "shared");
         *lands = (d / "shared/alpha.pgm").string();
         WriteFile(*lands, kOldAlpha);
         OpenToOthers(d);
         chmod((d / "shared").c_str(), 01777);
         chmod(lands->c_str(), 0666);
         before.Take(*lands);
         return true;
       },
       [&](const ScratchDir& d) {
         before.ExpectKept(d / "shared/alpha.pgm");
         EXPECT_EQ(LeftBeside(d / "shared/alpha.pgm"), "");
       },
       kDefaultScript, "shared/alpha.pgm", true},
      {"BindMountedFileIsCopiedIn",
       [&](const ScratchDir& d, std::string* lands, std::string* why) {
         *lands = (d / "source.pgm").string();
         WriteFile(*lands, kOldAlpha);
         WriteFile(d / "alpha.pgm", "");
         before.Take(*lands);
         *why = "this process may not mount";
         return mount(lands->c_str(), (d / "alpha.pgm").c_str(), nullptr, MS_BIND, nullptr) == 0;
       },
       [&](const ScratchDir& d) {
         before.ExpectKept(d / "alpha.pgm");
         EXPECT_EQ(umount((d / "alpha.pgm").c_str()), 0);
       }},
      {"FileOnAFileSystemWithNoFreeInodesIsCopiedIn",
       [&](const ScratchDir& d, std::string* lands, std::string* why) {
         std::filesystem::create_directory(d / "full");
         *why = "this process may not mount";
         if (mount("tmpfs", (d / "full").c_str(), "tmpfs", 0, "size=4m,nr_inodes=8") != 0) {
           return false;
         }
         *lands = (d / "full/alpha.pgm").string();
         WriteFile(*lands, kOldAlpha);
         before.Take(*lands);
         for (int i = 0; i < 16; ++i) {
           const std::string filler = (d / ("full/filler" + std::to_string(i))).string();
           const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
           if (fd < 0) break;
           close(fd);
         }
         return true;
       },
       [&](const ScratchDir& d) {
         before.ExpectKept(d / "full/alpha.pgm");
         EXPECT_EQ(umount((d / "full").c_str()), 0);
       },
       kDefaultScript, "full/alpha.pgm"},
      {"FifoIsWrittenDirectly",
       [](const ScratchDir& d, std::string* lands, std::string*) {
         *lands = (d / "from-fifo").string();
         return mkfifo((d / "alpha.pgm").c_str(), 0600) == 0;
       },
       [](const ScratchDir&) {},
       "cat \"$2\" > \"$3\" & \"$0\" -alphaout=\"$2\" \"$1\" > /dev/null; s=$?; wait; exit $s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string input = WriteInput(dir, xim.Bytes());
    std::string lands;
    std::string why;
    const std::string program = c.as_another_user ? ProgramAsAnotherUser(dir, &why) : kBinary;
    if (program.empty() || !c.setup(dir, &lands, &why)) {
      UnlockDirectory(dir.path);
      std::printf("%s: not tried: %s\n", c.name, why.c_str());
      EXPECT_TRUE(std::getenv("XIMCONV_REQUIRE_TOOLS") == nullptr) << c.name << ": " << why;
      continue;
    }
    const std::string name = (dir / c.alpha_name).string();
    const RunResult run = RunProgram("/bin/sh", {"-c", c.script, program, input, name, lands});
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(lands), pgm);
    EXPECT_EQ(LeftBeside(name), "");
    c.check(dir);
  }
}

// An image copied into an old file that is longer and full of data: the
// new image's holes (an alpha image of zeros) read as zeros there, and the
// file ends where the image does.
TEST(AlphaFile, ACopiedInImageOverwritesEveryOldByte) {
  ScratchDir dir;
  const std::string input = WriteInput(dir, Direct(3, 1000, 1000).Bytes());
  const std::string alpha = (dir / "alpha.pgm").string();
  WriteFile(alpha, std::string(3000000, 'x'));
  std::filesystem::create_hard_link(alpha, dir / "other-name.pgm");
  const RunResult run = RunProgram(kBinary, {"-alphaout=" + alpha, input});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(ReadFile(dir / "other-name.pgm") == Pgm(1000, 1000, 255, Zero));
  EXPECT_EQ(LeftBeside(alpha), "");
}

// A copy in that fails part way (no room left for the new image's larger
// size, on a file system where the temporary could not be made either) says
// so, and keeps the whole image in the temporary, which it names.
TEST(AlphaFile, ACopyInThatFailsKeepsTheWholeImage) {
  ScratchDir dir;
  const std::string input = WriteInput(dir, Direct(4, 200, 200).Bytes());
  std::filesystem::create_directory(dir / "full");
  if (mount("tmpfs", (dir / "full").c_str(), "tmpfs", 0, "size=64k,nr_inodes=3") != 0) {
    EXPECT_TRUE(std::getenv("XIMCONV_REQUIRE_TOOLS") == nullptr) << "this process may not mount";
    GTEST_SKIP() << "this process may not mount";
  }
  const std::string name = "copy-fails-" + std::to_string(getpid()) + ".pgm";
  const std::string alpha = (dir / "full" / name).string();
  WriteFile(alpha, kOldAlpha);
  {
    // Every block and inode taken.
    std::ofstream filler(dir / "full/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  const RunResult run = RunProgram(kBinary, {"-alphaout=" + alpha, input});
  const std::string kept = LeftIn("/tmp", name);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ximconv: error copying the new image into '" + alpha +
                         "': No space left on device; the whole image is kept in '/tmp/" +
                         kept.substr(0, kept.size() - 1) + "'\n");
  ASSERT_FALSE(kept.empty());
  const std::filesystem::path temporary = "/tmp/" + kept.substr(0, kept.size() - 1);
  EXPECT_TRUE(ReadFile(temporary) ==
              Pgm(200, 200, 255, [](int c, int r) { return PatternByte(c, r, 3); }));
  std::filesystem::remove(temporary);
  EXPECT_EQ(umount((dir / "full").c_str()), 0);
}

// A new name where no file can be made fails at once and stays missing; an
// old file there is copied in from a temporary in /tmp (above).
TEST(AlphaFile, ANewNameWithNoFreeInodesStaysMissing) {
  ScratchDir dir;
  const std::string input = WriteInput(dir, Direct(4, 5, 3).Bytes());
  std::filesystem::create_directory(dir / "full");
  if (mount("tmpfs", (dir / "full").c_str(), "tmpfs", 0, "size=4m,nr_inodes=2") != 0) {
    EXPECT_TRUE(std::getenv("XIMCONV_REQUIRE_TOOLS") == nullptr) << "this process may not mount";
    GTEST_SKIP() << "this process may not mount";
  }
  for (int i = 0; i < 16; ++i) {
    const int fd = open((dir / ("full/filler" + std::to_string(i))).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) break;
    close(fd);
  }
  const std::string alpha = (dir / "full/alpha.pgm").string();
  const RunResult run = RunProgram(kBinary, {"-alphaout=" + alpha, input});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ximconv: can't open '" + alpha + "' for writing: No space left on device\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(alpha));
  EXPECT_EQ(umount((dir / "full").c_str()), 0);
}

TEST(SameObject, StandardOutputIsNeverTheInput) {
  ScratchDir dir;
  const std::string input = (dir / "in.xim").string();
  const std::string link = (dir / "link.xim").string();
  const std::string err = (dir / "err").string();
  const std::string xim = Direct(4, 3, 2).Bytes();
  const std::string is_input = "ximconv: won't write to standard output: it is the input file\n";
  const struct {
    const char* name;
    const char* script;  // $0 ximconv, $1 the input, $2 another name for it, $3 a file
    std::string err;
  } cases[] = {
      {"InputFileOpenForReadingAndWriting", "exec \"$0\" \"$1\" 1<>\"$1\"", is_input},
      {"InputFileWithAlphaToStandardOutput", "exec \"$0\" -alphaout=- \"$1\" 1<>\"$1\"", is_input},
      {"InputFileUnderAnotherName", "exec \"$0\" \"$1\" 1<>\"$2\"", is_input},
      {"StandardInputAppendedTo", "exec \"$0\" -alphaout=- < \"$1\" >> \"$1\"",
       "ximconv: won't write to standard output: it is standard input\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(input, xim);
    std::filesystem::remove(link);
    std::filesystem::create_hard_link(input, link);
    const RunResult run = RunProgram("/bin/sh", {"-c", c.script, kBinary, input, link, err});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(ReadFile(input) == xim);
  }
  // The alpha image over the program's own diagnostics.
  const RunResult run = RunProgram(
      "/bin/sh",
      {"-c", "exec \"$0\" -alphaout=/dev/stderr \"$1\" 2>\"$3\"", kBinary, input, link, err});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(err), "ximconv: won't write to '/dev/stderr': it is standard error\n");
  // A socket that is both, as a network service has it, is no file.
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  RunStreams streams;
  streams.stdin_fd = sockets[1];
  const RunResult served =
      RunProgram("/bin/sh", {"-c", "exec \"$0\" \"$1\" >&0", kBinary, input}, streams);
  close(sockets[1]);
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = read(sockets[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  close(sockets[0]);
  EXPECT_EQ(served.status, 0);
  EXPECT_EQ(served.err, "");
  EXPECT_EQ(received, Ppm(3, 2, 255, PatternRgb));
}

// A non-blocking standard output whose reader is slow gets the whole image.
TEST(Outputs, ASlowNonBlockingOutputIsWaitedFor) {
  const XimBuilder b = Direct(3, 300, 300);
  ScratchDir dir;
  const std::string input = WriteInput(dir, b.Bytes());
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  std::string received;
  std::thread reader([&] {
    char buffer[8192];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, n);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  RunStreams streams;
  streams.stdout_fd = ends[1];
  const RunResult run = RunProgram(kBinary, {input}, streams);
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(received == Ppm(300, 300, 255, PatternRgb));
}

// Under a memory limit a run either converts exactly or says in one line
// what it could not allocate, in every output mode; it never aborts. The
// limits sweep from too little for the two rows to more than enough.
TEST(Memory, RunningOutGivesTheMessageNeverAnAbort) {
#ifdef XIMCONV_SANITIZED
  GTEST_SKIP() << "the sanitizers need more address space than the limits leave";
#endif
#ifdef XIMCONV_EMULATED
  GTEST_SKIP() << "the emulator needs more address space than the limits leave";
#endif
  // A row of 3 million pixels from a file of a few bytes, which goes out in
  // pieces and fits every limit of the sweep, and an image whose planes are
  // most of its memory: from a file, whose planes are read where they lie
  // and fit every limit too, and from a pipe, which holds those before the
  // last one an output needs.
  const XimBuilder wide = WideRow(2999999);
  const auto wide_pixel = [](int c, int) { return c == 0 ? Rgb{'a', 'b', 'c'} : Rgb{0, 0, 0}; };
  const XimBuilder planes = Direct(4, 1024, 1024);
  const struct {
    const char* name;
    const XimBuilder& xim;
    std::string ppm;
    std::string pgm;
    long lowest_kib;  // the sweep, in KiB of address space
    long highest_kib;
    long step_kib;
    bool fits_every_limit;
    bool piped = false;
  } images[] = {
      {"WideRows", wide, Ppm(2999999, 1, 255, wide_pixel), Pgm(2999999, 1, 255, Zero), 8000, 64000,
       4000, true},
      {"LargePlanes", planes, Ppm(1024, 1024, 255, PatternRgb),
       Pgm(1024, 1024, 255, [](int c, int r) { return PatternByte(c, r, 3); }), 8000, 32000, 2000,
       true},
      {"LargePlanesFromAPipe", planes, Ppm(1024, 1024, 255, PatternRgb),
       Pgm(1024, 1024, 255, [](int c, int r) { return PatternByte(c, r, 3); }), 8000, 32000, 2000,
       false, true},
  };
  const struct {
    const char* name;
    const char* options;
  } modes[] = {
      {"PpmOnly", ""}, {"PpmAndAlphaFile", " -alphaout=\"$2\""}, {"AlphaToStdout", " -alphaout=-"}};
  // Every line the run gives says what memory could not be had, or is one
  // of the reader's lines that follow such a failure.
  const auto about_memory = [](const std::string& line) {
    for (const char* start : {"ximconv: out of memory", "ximconv: ReadXimImage: can't malloc",
                              "ximconv: ReadXimHeader: can't calloc"}) {
      if (line.rfind(start, 0) == 0) return true;
    }
    return line == "ximconv: can't read xim header" || line == "ximconv: can't read xim data" ||
           line == "ximconv: can't read Xim file";
  };
  for (const auto& image : images) {
    ScratchDir dir;
    const std::string alpha = (dir / "alpha.pgm").string();
    const std::string output = (dir / "out").string();
    const std::string input = WriteInput(dir, image.xim.Bytes());
    for (const auto& mode : modes) {
      int converted = 0;
      int refused = 0;
      for (long limit = image.lowest_kib; limit <= image.highest_kib; limit += image.step_kib) {
        SCOPED_TRACE(std::string(image.name) + " " + mode.name + " " + std::to_string(limit));
        std::filesystem::remove(alpha);
        const std::string run_it = "ulimit -v " + std::to_string(limit) + "; exec \"$0\"" +
                                   mode.options + (image.piped ? "" : " \"$1\"") + " > \"$3\"";
        const std::string script = image.piped ? "cat \"$1\" | (" + run_it + ")" : run_it;
        const RunResult run = RunProgram("/bin/sh", {"-c", script, kBinary, input, alpha, output});
        if (run.status == 0) {
          ++converted;
          EXPECT_EQ(run.err, "");
          const bool pgm_out = std::string(mode.options) == " -alphaout=-";
          EXPECT_TRUE(ReadFile(output) == (pgm_out ? image.pgm : image.ppm));
          if (std::string(mode.options).find("$2") != std::string::npos) {
            EXPECT_TRUE(ReadFile(alpha) == image.pgm);
          }
          continue;
        }
        ++refused;
        EXPECT_EQ(run.status, 1);
        std::istringstream lines(run.err);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
          EXPECT_TRUE(about_memory(line)) << line;
        }
        EXPECT_GE(count, 1);
        EXPECT_FALSE(std::filesystem::exists(alpha));
      }
      EXPECT_GT(converted, 0) << image.name << " " << mode.name;
      // From a pipe, the alpha image alone needs no plane held.
      const bool alpha_alone = std::string(mode.options) == " -alphaout=-";
      if (image.fits_every_limit || (image.piped && alpha_alone)) {
        EXPECT_EQ(refused, 0) << image.name << " " << mode.name;
      } else {
        EXPECT_GT(refused, 0) << image.name << " " << mode.name;
      }
    }
  }
}

}  // namespace

namespace {

// Reads 64 MB of what a run writes to standard output, looks at its peak
// resident memory, then goes away, as `head` would: the run must end by
// SIGPIPE, having said nothing of memory. `args` may name the alpha file as
// $2.
void ExpectBoundedRun(std::int64_t width, std::string args, const std::string& input,
                      const std::string& alpha, const ScratchDir& dir) {
  if (const std::size_t at = args.find("$2"); at != std::string::npos) args.replace(at, 2, alpha);
  std::vector<std::string> argv;
  if (!args.empty()) argv.push_back(args);
  argv.push_back(input);
  const std::string err = (dir / "err").string();
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  RunStreams streams;
  streams.stdout_fd = ends[1];
  const pid_t pid = StartProgram(kBinary, argv, streams, kNullDevice, "", err);
  close(ends[1]);
  ASSERT_GT(pid, 0);
  std::vector<char> buffer(1 << 20);
  std::size_t received = 0;
  for (ssize_t n; received < 64000000 && (n = read(ends[0], buffer.data(), buffer.size())) > 0;) {
    received += static_cast<std::size_t>(n);
  }
  // Peak resident memory of the run itself; the resource usage wait4 gives
  // would count this process's own, from before the program started.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long peak_kib = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::stol(line.substr(6));
  }
  close(ends[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  EXPECT_GE(received, 64000000U) << width;
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGPIPE) << wstatus;
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 32 * 1024);
  EXPECT_EQ(ReadFile(err).find("memory"), std::string::npos) << ReadFile(err);
}

// A file's planes are read where they lie, a band at a time: a 64 MiB
// image converts under a 16 MB limit on the address space, in every output
// mode, to the bytes a run from a pipe gives with no limit.
TEST(Memory, AFileOfAnySizeIsReadInBands) {
#ifdef XIMCONV_SANITIZED
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
#ifdef XIMCONV_EMULATED
  GTEST_SKIP() << "the emulator needs more address space than the limit leaves";
#endif
  ScratchDir dir;
  const std::string input = WriteInput(dir, Direct(4, 4096, 4096).Bytes());
  const std::string alpha = (dir / "alpha.pgm").string();
  const std::string piped = (dir / "piped").string();
  const std::string banded = (dir / "banded").string();
  for (const char* options : {"", " -alphaout=\"$2\"", " -alphaout=-"}) {
    SCOPED_TRACE(options);
    std::filesystem::remove(alpha);
    const std::string pipe_run = std::string("cat \"$1\" | \"$0\"") + options + " > \"$3\"";
    ASSERT_EQ(RunProgram("/bin/sh", {"-c", pipe_run, kBinary, input, alpha, piped}).status, 0);
    const std::string piped_alpha = ReadFile(alpha);
    std::filesystem::remove(alpha);
    const std::string file_run =
        std::string("ulimit -v 16000; exec \"$0\"") + options + " \"$1\" > \"$3\"";
    const RunResult run = RunProgram("/bin/sh", {"-c", file_run, kBinary, input, alpha, banded});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ReadFile(banded) == ReadFile(piped));
    EXPECT_TRUE(ReadFile(alpha) == piped_alpha);
  }
}

// A file of about 1 KB may declare any width and height: the rows go out in
// pieces, so that beyond the planes the file holds, memory stays a few
// megabytes. Each run either converts under a 64 MB limit (rows of the whole
// width would take 160 MB), or writes until its reader has had 64 MB and
// goes away.
TEST(Memory, DeclaredSizesNeedNoMemory) {
#ifdef XIMCONV_SANITIZED
  GTEST_SKIP() << "the sanitizers need more address space than the limits leave";
#endif
#ifdef XIMCONV_EMULATED
  GTEST_SKIP() << "the emulator needs more address space than the limits leave";
#endif
  const auto declared = [](int channels, std::int64_t width, std::int64_t height) {
    XimBuilder b = Direct(channels, 0, 0);
    b.width = width;
    b.height = height;
    b.bytes_per_line = 1;
    b.planes = {"a", "b", "c", "d"};
    b.planes.resize(static_cast<std::size_t>(channels));
    return b;
  };
  const struct {
    const char* name;
    XimBuilder xim;
    bool whole;  // small enough to convert whole; otherwise the reader stops
  } images[] = {
      {"RowOf9999999Pixels", WideRow(9999999), true},
      // The width's ten digits run on into the height's field, which then
      // reads 47.
      {"WidestRows", declared(4, 2147483647, 47), false},
      {"WidestRowsColourMapped", declared(1, 2147483647, 47), false},
      // Eight nines in the width and the height fields: the width runs on
      // into the height, and the planes of 100 MB declared are held only
      // where the file fills them.
      {"EveryFieldFull", declared(4, 99999999, 99999999), false},
  };
  const struct {
    const char* name;
    std::string args;
  } modes[] = {
      {"PpmOnly", ""}, {"PpmAndAlphaFile", "-alphaout=$2"}, {"AlphaToStdout", "-alphaout=-"}};
  for (const auto& image : images) {
    ScratchDir dir;
    const std::string alpha = (dir / "alpha.pgm").string();
    const std::string output = (dir / "out").string();
    const std::string input = WriteInput(dir, image.xim.Bytes());
    for (const auto& mode : modes) {
      for (const bool existed : {true, false}) {
        SCOPED_TRACE(std::string(image.name) + " " + mode.name +
                     (existed ? " over an old file" : ""));
        SetUpOldAlpha(alpha, existed);
        std::filesystem::remove(output);
        if (!image.whole) {
          ExpectBoundedRun(image.xim.width, mode.args, input, alpha, dir);
          ExpectOldAlpha(alpha, existed);
          EXPECT_EQ(LeftBeside(alpha), "");
          continue;
        }
        const std::string script = "ulimit -v 65536; exec \"$0\" " + mode.args + " \"$1\" > \"$3\"";
        const RunResult run = RunProgram("/bin/sh", {"-c", script, kBinary, input, alpha, output});
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(LeftBeside(alpha), "");
        EXPECT_EQ(run.status, 0);
        const bool alpha_out = mode.args == "-alphaout=-";
        const std::string header = alpha_out ? "P5\n9999999 1\n255\n" : "P6\n9999999 1\n255\n";
        const std::size_t samples = alpha_out ? 9999999 : 29999997;
        const std::string out = ReadFile(output);
        ASSERT_EQ(out.size(), header.size() + samples);
        EXPECT_EQ(out.substr(0, header.size() + 3),
                  header + (alpha_out ? std::string(3, '\0') : "abc"));
        EXPECT_EQ(out.find_first_not_of('\0', header.size() + 3), std::string::npos);
      }
    }
  }
}

}  // namespace
