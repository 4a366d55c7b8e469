// End to end, on POSIX systems only: the program under shells, pipes, FIFOs,
// terminals, closed and full streams, memory limits and holes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "e2e_cases.h"

namespace {

// A pseudo-terminal: the program sees its other end, the slave, as a
// terminal; what it writes there can be read from the master.
struct PseudoTerminal {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  std::string slave;
  PseudoTerminal() {
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
    if (master >= 0) fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~PseudoTerminal() {
    if (master >= 0) close(master);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  std::string Written() const {
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    return bytes;
  }
};

TEST(EndToEnd, MessagesCarryTheNameAsInvoked) {
  ScratchDir dir;
  const std::filesystem::path link = dir / "xim2ppm";
  std::filesystem::create_symlink(kBinary, link);
  const RunResult run = RunProgram(link.string(), {"a", "b"});
  EXPECT_EQ(
      run.err,
      "xim2ppm: Too many arguments.  The only argument accepted\nis the input file specificaton\n");
  // A name given by the caller is escaped like a file name.
#ifndef XIMCONV_EMULATED  // the emulator sets the name itself
  const RunResult named =
      RunProgram("/bin/bash", {"-c", "exec -a $'xim\\nconv\\x1b' \"$0\" a b", kBinary});
  EXPECT_EQ(named.err,
            "xim\\nconv\\x1b: Too many arguments.  The only argument accepted\n"
            "is the input file specificaton\n");
#endif
}

// A write error ends the run with its one line and status 1, never a
// signal, wherever the input comes from.
TEST(EndToEnd, FullOutputsFailLoudly) {
  const std::string out_full = "ximconv: error writing standard output: No space left on device\n";
  const std::string alpha_full = "ximconv: error writing '/dev/full': No space left on device\n";
  // The small image fails when the streams are closed, the large one while
  // its rows are written.
  const std::pair<const char*, std::string> images[] = {{"small", Direct(4, 3, 2).Bytes()},
                                                        {"large", Direct(4, 2000, 2000).Bytes()}};
  for (const auto& [size, xim] : images) {
    for (const Mode& mode : kModes) {
      struct Target {
        const char* name;
        Placement place;
        const std::string& err;
      };
      std::vector<Target> targets = {{"stdout", {"/dev/full", "", nullptr}, out_full}};
      if (mode.alpha == Mode::kAlphaFile) {
        targets.push_back({"alpha file", {"/dev/null", "/dev/full", nullptr}, alpha_full});
      }
      for (const Target& target : targets) {
        SCOPED_TRACE(std::string(size) + " " + mode.name + " full " + target.name);
        const Outcome o = RunMode(xim, mode, target.place);
        EXPECT_EQ(o.run.status, 1);
        EXPECT_EQ(o.run.err, target.err);
      }
    }
  }
}

TEST(EndToEnd, AClosedPipeWithSigpipeIgnoredIsAWriteError) {
  ScratchDir dir;
  const std::string err = (dir / "err").string();
  const std::string status = (dir / "status").string();
  const std::string input = WriteInput(dir, Direct(3, 2000, 2000).Bytes());
  // SIGPIPE stays ignored in the program; the reader takes one byte and goes.
  const char* script =
      "trap '' PIPE; (\"$0\" < \"$1\" 2> \"$2\"; echo $? > \"$3\") | head -c 1 > /dev/null";
  const RunResult run = RunProgram("/bin/sh", {"-c", script, kBinary, input, err, status});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(status), "1\n");
  EXPECT_EQ(ReadFile(err), "ximconv: error writing standard output: Broken pipe\n");
}

TEST(EndToEnd, NoImageIsReadFromATerminalOrWrittenToOne) {
  PseudoTerminal tty;
  ASSERT_FALSE(tty.slave.empty()) << "no pseudo-terminal";
  ScratchDir dir;
  const std::string alpha = (dir / "alpha.pgm").string();
  const std::string input = WriteInput(dir, Direct(4, 3, 2).Bytes());
  const std::string no_reading =
      "ximconv: won't read an image from a terminal: name the Xim file, or redirect standard "
      "input from it\n";
  const std::string no_writing =
      "ximconv: won't write an image to a terminal: redirect standard output to a file or a "
      "pipe\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    RunStreams streams;
    std::string err;
  } cases[] = {
      {"StdinNoOperand", {"-alphaout=" + alpha}, {tty.slave, ""}, no_reading},
      {"StdinDash", {"-alphaout=" + alpha, "-"}, {tty.slave, ""}, no_reading},
      {"ImageToStdout", {"-alphaout=" + alpha, input}, {"", tty.slave}, no_writing},
      {"AlphaToStdout", {"-alphaout=-", input}, {"", tty.slave}, no_writing},
      {"AlphaFile",
       {"-alphaout=" + tty.slave, input},
       {"", "/dev/null"},
       "ximconv: won't write to '" + tty.slave + "': it is a terminal\n"},
      // However the terminal is named.
      {"NamedInput", {"-alphaout=" + alpha, tty.slave}, {}, no_reading},
      {"StdinByName", {"-alphaout=" + alpha, "/dev/stdin"}, {tty.slave, ""}, no_reading},
      {"StdinByDescriptor", {"-alphaout=" + alpha, "/dev/fd/0"}, {tty.slave, ""}, no_reading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = RunProgram(kBinary, c.args, c.streams);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(tty.Written(), "");
    // Nothing is left of an alpha file the run was refused before writing.
    EXPECT_FALSE(std::filesystem::exists(alpha));
    EXPECT_EQ(LeftBeside(alpha), "");
  }
  // Nor does the generator write an image there.
  const RunResult generated = RunProgram(XIMGEN_BINARY, {"rgb", "2", "2"}, {"", tty.slave});
  EXPECT_EQ(generated.status, 1);
  EXPECT_EQ(generated.err,
            "ximgen: won't write an image to a terminal: redirect standard output to a file\n");
  EXPECT_EQ(tty.Written(), "");
  // Text is fine there.
  const RunResult help = RunProgram(kBinary, {"--help"}, {"", tty.slave});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(tty.Written().find("usage: ximconv"), std::string::npos);
}

TEST(EndToEnd, ClosedStandardStreams) {
  ScratchDir dir;
  const std::string alpha = (dir / "alpha.pgm").string();
  // Short, so that the reader has a line to report.
  XimBuilder b = Direct(4, 3, 2);
  b.planes.resize(3);
  const std::string input = WriteInput(dir, b.Bytes());
  const std::string ppm = Ppm(3, 2, 255, PatternRgb);
  const std::string pgm = Pgm(3, 2, 255, Zero);
  const struct {
    const char* name;
    const char* script;  // $0 ximconv, $1 the input, $2 the alpha file
    int status;
    std::string out;
    std::string err;
    std::string alpha;
  } cases[] = {
      // The diagnostics are lost, never written into the alpha image.
      {"StderrWithAlphaFile", "exec \"$0\" -alphaout=\"$2\" \"$1\" 2>&-", 0, ppm, "", pgm},
      {"Stdout", "exec \"$0\" \"$1\" >&-", 1, "", "ximconv: standard output is closed\n", ""},
      {"StdoutWithAlphaFile", "exec \"$0\" -alphaout=\"$2\" \"$1\" >&-", 1, "",
       "ximconv: standard output is closed\n", ""},
      {"StdoutWithAlphaToStdout", "exec \"$0\" -alphaout=- \"$1\" >&-", 1, "",
       "ximconv: standard output is closed\n", ""},
      {"StdoutWithHelp", "exec \"$0\" --help >&-", 1, "", "ximconv: standard output is closed\n",
       ""},
      {"Stdin", "exec \"$0\" <&-", 1, "", "ximconv: standard input is closed\n", ""},
      {"StdinNotNeeded", "exec \"$0\" -alphaout=\"$2\" \"$1\" <&-", 0, ppm,
       "ximconv: unable to complete channel: 0 / 6 (0%)\n", pgm},
      // Named, it is just as closed; the null device is not standard input.
      {"StdinByName", "exec \"$0\" /dev/stdin <&-", 1, "", "ximconv: standard input is closed\n",
       ""},
      {"StdinByDescriptor", "exec \"$0\" /dev/fd/0 <&-", 1, "",
       "ximconv: standard input is closed\n", ""},
      // --info tells of a closed standard input as of any file it cannot
      // read, and prints nothing without its standard output.
      {"InfoWithStdoutClosed", "exec \"$0\" --info \"$1\" >&-", 1, "",
       "ximconv: standard output is closed\n", ""},
      {"InfoWithStdinClosed", "exec \"$0\" --info - <&-", 1,
       "file:           standard input\nverdict:        refused: it is closed\n",
       "ximconv: standard input: it is closed\n", ""},
      {"NullDeviceWithStdinClosed", "exec \"$0\" /dev/null <&-", 1, "",
       "ximconv: ReadXimHeader: unable to read file header\nximconv: can't read xim header\n"
       "ximconv: can't read Xim file\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(alpha);
    const RunResult run = RunProgram("/bin/sh", {"-c", c.script, kBinary, input, alpha});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(ReadFile(alpha), c.alpha);
  }
}

// The alpha image may not go into a pipe, FIFO or file that is also an input
// or standard output: it would hang, or mix two images in one stream.
TEST(EndToEnd, TheAlphaOutputSharesNoObjectWithTheOtherStreams) {
  ScratchDir dir;
  const std::string fifo = (dir / "fifo").string();
  const std::string out = (dir / "out").string();
  const std::string input = WriteInput(dir, Direct(4, 3, 2).Bytes());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    const char* script;  // $0 ximconv, $1 the input, $2 a FIFO, $3 where standard output goes
    std::string err;
  } cases[] = {
      {"StdoutPipe", "set -o pipefail; \"$0\" -alphaout=/dev/stdout \"$1\" | cat > \"$3\"",
       "ximconv: won't write to '/dev/stdout': it is standard output\n"},
      {"StdinPipe", "set -o pipefail; cat \"$1\" | \"$0\" -alphaout=/dev/stdin > \"$3\"",
       "ximconv: won't write to '/dev/stdin': it is standard input\n"},
      {"InputFifo",
       "cat \"$1\" > \"$2\" & \"$0\" -alphaout=\"$2\" \"$2\" > \"$3\"; s=$?; wait; exit $s",
       "ximconv: won't write to 'FIFO': it is the input file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = RunProgram("/bin/bash", {"-c", c.script, kBinary, input, fifo, out});
    std::string err = c.err;
    if (const auto at = err.find("FIFO"); at != std::string::npos) err.replace(at, 4, fifo);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(ReadFile(out), "");
  }
}

TEST(EndToEnd, ReadErrorsAreNotShortFiles) {
  ScratchDir dir;
  const RunResult run = RunProgram(kBinary, {}, {dir.path.string(), ""});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "ximconv: can't read standard input: Is a directory\n");
  // Standard input open for writing only fails at the header's read.
  const RunResult unreadable = RunProgram("/bin/sh", {"-c", "exec \"$0\" 0>/dev/null", kBinary});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err,
            "ximconv: ReadXimHeader: error reading standard input: Bad file descriptor\n"
            "ximconv: can't read xim header\nximconv: can't read Xim file\n");
}

// A non-blocking pipe whose data comes late converts exactly as a file.
TEST(EndToEnd, ASlowNonBlockingPipeIsWaitedFor) {
  const XimBuilder b = Direct(4, 40, 30);
  const std::string xim = b.Bytes();
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  std::thread writer([&] {
    // In pieces with pauses: inside the header, and inside each plane.
    for (std::size_t at = 0; at < xim.size();) {
      const std::size_t piece = std::min<std::size_t>(xim.size() - at, 700);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (write(ends[1], xim.data() + at, piece) != static_cast<ssize_t>(piece)) break;
      at += piece;
    }
    close(ends[1]);
  });
  ScratchDir dir;
  const std::string alpha = (dir / "alpha.pgm").string();
  RunStreams streams;
  streams.stdin_fd = ends[0];
  const RunResult run = RunProgram(kBinary, {"-alphaout=" + alpha}, streams);
  writer.join();
  close(ends[0]);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out == Ppm(40, 30, 255, PatternRgb));
  EXPECT_TRUE(ReadFile(alpha) ==
              Pgm(40, 30, 255, [](int c, int r) { return PatternByte(c, r, 3); }));
}

// Planes larger than one stretch of a pipe read convert from a pipe as from
// a file, whole or cut off inside a plane's second stretch.
TEST(EndToEnd, LargePlanesThroughAPipe) {
  constexpr int kWidth = 1700;  // planes of 2,210,000 bytes, more than 2 MiB
  constexpr int kHeight = 1300;
  constexpr int kKept = 2150000;
  const XimBuilder whole = Direct(4, kWidth, kHeight);
  XimBuilder cut = whole;
  cut.planes = {cut.planes[0], cut.planes[1].substr(0, kKept)};
  const auto kept = [](int c, int r) { return r * kWidth + c < kKept ? PatternByte(c, r, 1) : 0; };
  const struct {
    const char* name;
    const XimBuilder& xim;
    std::string ppm;
    std::string pgm;
    std::string err;
  } cases[] = {
      {"Whole", whole, Ppm(kWidth, kHeight, 255, PatternRgb),
       Pgm(kWidth, kHeight, 255, [](int c, int r) { return PatternByte(c, r, 3); }), ""},
      {"CutInsideTheSecondStretch", cut,
       Ppm(kWidth, kHeight, 255,
           [&](int c, int r) -> Rgb {
             return {PatternByte(c, r, 0), kept(c, r), 0};
           }),
       Pgm(kWidth, kHeight, 255, Zero),
       "ximconv: unable to complete channel: 2150000 / 2210000 (97%)\n"
       "ximconv: unable to complete channel: 0 / 2150000 (0%)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string alpha = (dir / "alpha.pgm").string();
    const std::string input = WriteInput(dir, c.xim.Bytes());
    const RunResult run = RunProgram(
        "/bin/sh", {"-c", "cat \"$1\" | \"$0\" -alphaout=\"$2\"", kBinary, input, alpha});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(run.out == c.ppm);
    EXPECT_TRUE(ReadFile(alpha) == c.pgm);
  }
}

// Whole blocks of zeros may be left as holes in a regular file; wherever the
// output goes, they must read back as zeros and leave the rest in place.
TEST(EndToEnd, RunsOfZerosReadBackAsZerosWhereverTheOutputGoes) {
  // Rows 100 to 899 are black, several of the writers' blocks; the image has
  // no alpha, so its alpha file is all zeros.
  constexpr int kWidth = 512;
  constexpr int kHeight = 1000;
  XimBuilder b = Direct(3, kWidth, kHeight);
  const auto black = [](int r) { return r >= 100 && r < 900; };
  for (std::string& plane : b.planes) {
    std::fill(plane.begin() + 100 * kWidth, plane.begin() + 900 * kWidth, '\0');
  }
  const std::string ppm = Ppm(kWidth, kHeight, 255, [&](int c, int r) {
    return black(r) ? Rgb{0, 0, 0} : PatternRgb(c, r);
  });
  const std::string pgm = Pgm(kWidth, kHeight, 255, Zero);
  const std::string junk(ppm.size() + 5000, 'x');

  struct Place {
    const char* name;
    const char* script;  // $0 ximconv, $1 the input, $2 the alpha file, $3 the output
    std::string before;  // the output file before the run
    std::string after;
    bool writes_alpha = false;
  };
  const Place places[] = {
      {"Truncated", "exec \"$0\" -alphaout=\"$2\" \"$1\" > \"$3\"", junk, ppm, true},
      {"AfterAPrefix", "exec 3>\"$3\"; printf head >&3; exec \"$0\" \"$1\" >&3", "", "head" + ppm},
      {"OverALongerFile", "exec \"$0\" \"$1\" 1<>\"$3\"", junk, ppm + junk.substr(ppm.size())},
      {"Appended", "exec \"$0\" \"$1\" >> \"$3\"", "head", "head" + ppm},
      {"ThroughAPipe", "\"$0\" \"$1\" | cat > \"$3\"", "", ppm},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    ScratchDir dir;
    const std::string alpha = (dir / "alpha.pgm").string();
    const std::string output = (dir / "out").string();
    const std::string input = WriteInput(dir, b.Bytes());
    WriteFile(alpha, junk);
    WriteFile(output, place.before);
    const RunResult run =
        RunProgram("/bin/sh", {"-c", place.script, kBinary, input, alpha, output});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ReadFile(output) == place.after);
    if (place.writes_alpha) {
      EXPECT_TRUE(ReadFile(alpha) == pgm);
    }
  }
}

}  // namespace
