// What a run that fails late, is interrupted, races another or runs short of
// memory leaves behind: the alpha file is only ever replaced by a whole
// image, no output is the input, and memory that runs out gives a message,
// never an abort. These need a POSIX shell, signals and pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "expected_images.h"
#include "support.h"
#include "xim_builder.h"

namespace {

const std::string kBinary = XIMCONV_BINARY;
const std::string kOldAlpha = "P5\n1 1\n255\nthe alpha image of an earlier run";

// Large enough that each output takes several of the writers' blocks, so
// that a run can fail or be stopped with part of each written.
const XimBuilder& Big() {
  static const XimBuilder big = Direct(4, 1000, 1000);
  return big;
}

// Puts the old alpha file in place, or makes sure there is none.
void SetUpOldAlpha(const std::string& alpha, bool existed) {
  std::filesystem::remove(alpha);
  if (existed) WriteFile(alpha, kOldAlpha);
}

// The alpha file is as it was before the run: there, byte for byte, or not.
void ExpectOldAlpha(const std::string& alpha, bool existed) {
  EXPECT_EQ(std::filesystem::exists(alpha), existed);
  EXPECT_EQ(ReadFile(alpha), existed ? kOldAlpha : "");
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
  for (const auto& c : cases) {
    for (const bool existed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (existed ? " over an old file" : " with none"));
      SetUpOldAlpha(alpha, existed);
      const RunResult run =
          RunProgram("/bin/bash", {"-c", c.script, kBinary, input, alpha, output});
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.err, c.err);
      ExpectOldAlpha(alpha, existed);
      EXPECT_EQ(LeftBeside(alpha), "");
    }
  }
}

// Stopped by a signal while standard output, a pipe nobody reads, holds it
// up in the middle of the image.
TEST(AlphaFile, ASignalLeavesTheOldFileAsItWas) {
  ScratchDir dir;
  const std::string alpha = (dir / "alpha.pgm").string();
  const std::string err = (dir / "err").string();
  const std::string input = WriteInput(dir, Big().Bytes());
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    for (const bool existed : {true, false}) {
      SCOPED_TRACE(std::string(strsignal(signal_number)) + (existed ? " over an old file" : ""));
      SetUpOldAlpha(alpha, existed);
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      RunStreams streams;
      streams.stdout_fd = ends[1];
      const pid_t pid =
          StartProgram(kBinary, {"-alphaout=" + alpha, input}, streams, kNullDevice, "", err);
      close(ends[1]);
      ASSERT_GT(pid, 0);
      // Once the new file exists the run is past its start; the pipe fills
      // at the first block of the image.
      for (int waited = 0; LeftBeside(alpha).empty() && waited < 300; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(pid, signal_number);
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      close(ends[0]);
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

// A small image written while a large one is being written to the same
// name: in place, the file would end up the small header, then the large
// one's tail.
TEST(AlphaFile, RunsAtOnceEachLeaveOneWholeImage) {
  ScratchDir dir;
  const std::string large = (dir / "large.xim").string();
  const std::string small = (dir / "small.xim").string();
  const std::string alpha = (dir / "alpha.pgm").string();
  WriteFile(large, Direct(4, 2000, 2000).Bytes());
  WriteFile(small, Direct(4, 4, 3).Bytes());
  const std::string large_pgm =
      Pgm(2000, 2000, 255, [](int c, int r) { return PatternByte(c, r, 3); });
  const std::string small_pgm = Pgm(4, 3, 255, [](int c, int r) { return PatternByte(c, r, 3); });
  const char* script =
      "\"$0\" -alphaout=\"$3\" \"$1\" > /dev/null & a=$!; sleep \"$4\"; "
      "\"$0\" -alphaout=\"$3\" \"$2\" > /dev/null & b=$!; wait $a && wait $b";
  for (const char* delay : {"0", "0.01", "0.02", "0.04", "0.08"}) {
    SCOPED_TRACE(delay);
    const RunResult run =
        RunProgram("/bin/sh", {"-c", script, kBinary, large, small, alpha, delay});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string written = ReadFile(alpha);
    EXPECT_TRUE(written == large_pgm || written == small_pgm) << written.size();
    EXPECT_EQ(LeftBeside(alpha), "");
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
    const char* script = "exec \"$0\" -alphaout=\"$2\" \"$1\" > /dev/null";
    const char* alpha_name = "alpha.pgm";  // in the scratch directory
  };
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
      {"HardLinkedFileIsWrittenInPlace",
       [](const ScratchDir& d, std::string* lands, std::string*) {
         *lands = (d / "other-name.pgm").string();
         WriteFile(*lands, kOldAlpha);
         std::filesystem::create_hard_link(*lands, d / "alpha.pgm");
         return true;
       },
       [](const ScratchDir& d) {
         EXPECT_EQ(std::filesystem::hard_link_count(d / "alpha.pgm"), 2U);
       }},
      {"UnwritableDirectoryIsWrittenInPlace",
       [](const ScratchDir& d, std::string* lands, std::string* why) {
         *lands = (d / "locked/alpha.pgm").string();
         std::filesystem::create_directory(d / "locked");
         WriteFile(*lands, kOldAlpha);
         *why = "no way to lock a directory against this process";
         return LockDirectory(d / "locked");
       },
       [](const ScratchDir& d) { UnlockDirectory(d / "locked"); },
       "exec \"$0\" -alphaout=\"$2\" \"$1\" > /dev/null", "locked/alpha.pgm"},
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
    if (!c.setup(dir, &lands, &why)) {
      UnlockDirectory(dir.path);
      std::printf("%s: not tried: %s\n", c.name, why.c_str());
      continue;
    }
    const std::string name = (dir / c.alpha_name).string();
    const RunResult run = RunProgram("/bin/sh", {"-c", c.script, kBinary, input, name, lands});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(lands), pgm);
    EXPECT_EQ(LeftBeside(name), "");
    c.check(dir);
  }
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
  // most of its memory.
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
  } images[] = {
      {"WideRows", wide, Ppm(2999999, 1, 255, wide_pixel), Pgm(2999999, 1, 255, Zero), 8000, 64000,
       4000, true},
      {"LargePlanes", planes, Ppm(1024, 1024, 255, PatternRgb),
       Pgm(1024, 1024, 255, [](int c, int r) { return PatternByte(c, r, 3); }), 8000, 32000, 2000,
       false},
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
        const std::string script = "ulimit -v " + std::to_string(limit) + "; exec \"$0\"" +
                                   mode.options + " \"$1\" > \"$3\"";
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
      if (image.fits_every_limit) {
        EXPECT_EQ(refused, 0) << image.name << " " << mode.name;
      } else {
        EXPECT_GT(refused, 0) << image.name << " " << mode.name;
      }
    }
  }
}

}  // namespace
