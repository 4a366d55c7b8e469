// End to end: ximconv -d over folders of good, damaged, bad and colliding
// files, each output checked against the bytes a run on the file alone
// writes, and each file's lines kept together.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_cases.h"
#include "xim.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#endif

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

bool HasAlphaPlane(const std::string& xim) {
  xim_info info{};
  info.struct_size = sizeof info;
  return xim_probe(xim.data(), xim.size(), &info) == XIM_OK && info.kind == XIM_RGBA;
}

// What a file alone gives: its image, its alpha image, its lines and its
// status, with the clamping warning naming the batch's output.
struct Alone {
  int status = -1;
  std::string ppm;
  std::string pgm;
  std::vector<std::string> lines;  // as the batch prints them
};

Alone RunAlone(const std::string& input, const std::string& output, const std::string& alpha,
               bool with_alpha, bool png) {
  Alone alone;
  ScratchDir scratch;
  const std::string pgm = (scratch / "alpha.pgm").string();
  std::vector<std::string> args = {input};
  if (with_alpha) args.insert(args.begin(), "-alphaout=" + pgm);
  if (png) args.insert(args.begin(), "-png");
  const RunResult run = RunProgram(kBinary, args);
  alone.status = run.status;
  alone.ppm = run.out;
  if (with_alpha && run.status == 0) alone.pgm = ReadFile(pgm);
  for (std::string line : Lines(run.err)) {
    const std::string prefix = "ximconv: ";
    EXPECT_EQ(line.rfind(prefix, 0), 0U) << line;
    for (const auto& [from, to] :
         {std::pair{std::string("standard output"), output}, std::pair{"'" + pgm + "'", alpha}}) {
      const std::size_t at = line.find(" in " + from);
      if (at != std::string::npos) line.replace(at + 4, std::string::npos, "'" + to + "'");
    }
    alone.lines.push_back(prefix + input + ": " + line.substr(prefix.size()));
  }
  return alone;
}

// One file of a batch folder.
struct Entry {
  std::string input;   // as given to the batch
  std::string output;  // the PPM image the batch writes, or would write
  std::string alpha;   // beside it
  std::string xim;
  bool collides = false;
};

// Good, damaged and bad files, each case in every folder of `folders`.
std::vector<Entry> FillFolders(const ScratchDir& dir, const std::vector<std::string>& folders,
                               const std::string& suffix = ".ppm") {
  std::vector<Entry> entries;
  const auto add = [&](const std::string& name, const std::string& xim) {
    for (const std::string& folder : folders) {
      const fs::path input = dir / "tree" / fs::path(folder).make_preferred() / name;
      fs::create_directories(input.parent_path());
      WriteFile(input, xim);
      const fs::path stem =
          dir / "out" / fs::path(folder).make_preferred() / name.substr(0, name.size() - 4);
      entries.push_back({input.string(), stem.string() + suffix, stem.string() + ".a.pgm", xim});
    }
  };
  for (const Success& c : SuccessCases()) add(std::string(c.name) + ".xim", c.xim.Bytes());
  int i = 0;
  for (const Failure& c : FailureCases()) {
    if (c.args.empty()) add("bad" + std::to_string(i++) + "_" + c.name + ".XIM", c.xim);
  }
  return entries;
}

void CheckBatch(const ScratchDir& dir, const std::vector<Entry>& entries, const RunResult& run,
                bool png = false) {
  const fs::path out = dir / "out";
  std::vector<std::string> lines = Lines(run.err);
  ASSERT_FALSE(lines.empty());
  const std::string summary = lines.back();
  lines.pop_back();
  int converted = 0;
  int damaged = 0;
  int failed = 0;
  std::size_t lines_seen = 0;
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.input);
    const bool with_alpha = HasAlphaPlane(e.xim);
    const Alone alone = RunAlone(e.input, e.output, e.alpha, with_alpha, png);
    if (alone.status != 0 || e.collides) {
      ++failed;
      EXPECT_FALSE(fs::exists(e.output));
      EXPECT_FALSE(fs::exists(e.alpha));
      if (e.collides) continue;
    } else {
      ++(alone.lines.empty() ? converted : damaged);
      EXPECT_EQ(ReadFile(e.output), alone.ppm);
      if (with_alpha) {
        EXPECT_EQ(ReadFile(e.alpha), alone.pgm);
      } else {
        EXPECT_FALSE(fs::exists(e.alpha));
      }
    }
    // The file's lines, together and in their order.
    if (alone.lines.empty()) continue;
    const auto at = std::search(lines.begin(), lines.end(), alone.lines.begin(), alone.lines.end());
    EXPECT_NE(at, lines.end()) << run.err;
    lines_seen += alone.lines.size();
  }
  EXPECT_EQ(lines_seen, lines.size()) << run.err;
  EXPECT_EQ(summary, "ximconv: " + std::to_string(converted) + " converted, " +
                         std::to_string(damaged) + " damaged, " + std::to_string(failed) +
                         " failed");
  EXPECT_EQ(run.status, failed != 0 ? 1 : 0);
  // Nothing is left aside.
  for (const auto& file : fs::recursive_directory_iterator(out)) {
    EXPECT_NE(file.path().filename().string().rfind(".ximconv-", 0), 0U) << file.path();
  }
}

TEST(Batch, ATreeOfGoodDamagedAndBadFilesOnEightThreads) {
  ScratchDir dir;
  std::vector<Entry> entries = FillFolders(dir, {"", "a", "b/c", "b/d"});
  const RunResult run = RunProgram(kBinary, {"-j", "8", "-alphaout=.a.pgm", "-r", "-d",
                                             (dir / "out").string(), (dir / "tree").string()});
  CheckBatch(dir, entries, run);
}

// The workers start together behind a gate. One that can miss its wake-up
// (std::latch on MinGW's C++ library did) hangs a batch now and then, so
// many short batches, each of which must end whole.
TEST(Batch, EveryBatchStartsItsWorkersAndEnds) {
  ScratchDir dir;
  std::vector<Entry> entries = FillFolders(dir, {""});
  for (int round = 0; round < 12; ++round) {
    fs::remove_all(dir / "out");
    std::vector<std::string> args = {"-j", "4", "-alphaout=.a.pgm", "-d", (dir / "out").string()};
    for (const Entry& e : entries) args.push_back(e.input);
    CheckBatch(dir, entries, RunProgram(kBinary, args));
  }
}

// PNG images, as -png writes each file alone, the alpha plane in them and
// in the PGM images beside them.
TEST(Batch, PngImagesOfATree) {
  ScratchDir dir;
  std::vector<Entry> entries = FillFolders(dir, {"", "a/b"}, ".png");
  const RunResult run = RunProgram(kBinary, {"-png", "-alphaout=.a.pgm", "-r", "-d",
                                             (dir / "out").string(), (dir / "tree").string()});
  CheckBatch(dir, entries, run, true);
}

TEST(Batch, FilesGivenOneByOneOnOneThread) {
  ScratchDir dir;
  std::vector<Entry> entries = FillFolders(dir, {""});
  std::vector<std::string> args = {"-d", (dir / "out").string(), "--jobs=1", "-alphaout", ".a.pgm"};
  for (const Entry& e : entries) args.push_back(e.input);
  CheckBatch(dir, entries, RunProgram(kBinary, args));
}

// Names that differ only in case, and names that are the same, are refused
// on both sides, while the others are converted; nothing is overwritten.
TEST(Batch, OutputsThatWouldShareANameAreRefused) {
  ScratchDir dir;
  const std::string xim = PatternImage(4, 5, 3, 5).Bytes();
  std::vector<Entry> entries;
  fs::create_directories(dir / "tree" / "sub");
  fs::create_directories(dir / "out");
  const auto add = [&](const std::string& name, const std::string& output, bool collides) {
    const fs::path input = dir / "tree" / fs::path(name).make_preferred();
    WriteFile(input, xim);
    entries.push_back({input.string(), (dir / "out" / output).string(),
                       (dir / "out" / output.substr(0, output.size() - 4)).string() + ".a.pgm", xim,
                       collides});
  };
  add("Scan 1991.XIM", "Scan 1991.ppm", true);
  add("scan 1991.xim", "scan 1991.ppm", true);
  add("sub/x.xim", "x.ppm", true);  // given as a file: its output is at the top
  add("x.Xim", "x.ppm", true);
  add("only.xim", "only.ppm", false);
  WriteFile(dir / "out" / "x.ppm", "kept");
  // An output that is another file of the batch.
  WriteFile(dir / "out" / "in.ppm", "an input");
  WriteFile(dir / "tree" / "in.xim", xim);
  entries.push_back({(dir / "tree" / "in.xim").string(), (dir / "out" / "in.ppm").string(),
                     (dir / "out" / "in.a.pgm").string(), xim, true});
  entries.push_back({(dir / "out" / "in.ppm").string(), (dir / "out" / "in.ppm.ppm").string(),
                     (dir / "out" / "in.ppm.a.pgm").string(), "an input", true});
  std::rotate(entries.rbegin(), entries.rbegin() + 2, entries.rend());
  std::vector<std::string> args = {"-d", (dir / "out").string(), "-alphaout=.a.pgm"};
  for (const Entry& e : entries) args.push_back(e.input);
  const RunResult run = RunProgram(kBinary, args);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(dir / "out" / "x.ppm"), "kept");
  EXPECT_EQ(ReadFile(dir / "out" / "in.ppm"), "an input");
  EXPECT_EQ(ReadFile(dir / "out" / "only.ppm"), RunProgram(kBinary, {entries.back().input}).out);
  for (const Entry& e : entries) {
    if (e.collides && e.output != (dir / "out" / "x.ppm").string() &&
        e.output != (dir / "out" / "in.ppm").string()) {
      EXPECT_FALSE(fs::exists(e.output)) << e.output;
    }
  }
  const auto in = [&](const char* name) {
    return (dir / "tree" / fs::path(name).make_preferred()).string();
  };
  const auto out = [&](const char* name) { return (dir / "out" / name).string(); };
  EXPECT_NE(
      run.err.find("ximconv: " + in("scan 1991.xim") + ": not converted: its output '" +
                   out("scan 1991.ppm") + "' would also be the output of '" + in("Scan 1991.XIM") +
                   "' (names that differ only in case are one name here)\n"),
      std::string::npos)
      << run.err;
  EXPECT_NE(
      run.err.find("ximconv: " + in("x.Xim") + ": not converted: its output '" + out("x.ppm") +
                   "' would also be the output of '" + in("sub/x.xim") + "'\n"),
      std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("ximconv: " + in("in.xim") + ": not converted: its output '" +
                         out("in.ppm") + "' is the input '" + out("in.ppm") + "'\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("ximconv: " + out("in.ppm") + ": ReadXimHeader"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("ximconv: 1 converted, 0 damaged, 6 failed\n"), std::string::npos);
}

// What a batch refuses before it converts anything, and what it refuses of
// one file only.
TEST(Batch, RefusedCommandLinesAndOperands) {
  ScratchDir dir;
  WriteFile(dir / "a.xim", PatternImage(3, 4, 2, 4).Bytes());
  const std::string out = (dir / "out").string();
  const std::string a = (dir / "a.xim").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-d", out}, "ximconv: -d needs the files to convert (try 'ximconv --help')\n"},
      {{"-r", a}, "ximconv: -r goes with -d (try 'ximconv --help')\n"},
      {{"-d", out, "-o", "x", a},
       "ximconv: -o has no place beside -d: each output is named after its file (try 'ximconv "
       "--help')\n"},
      {{"-d", out, "-j", "0", a},
       "ximconv: -j takes a whole number from 1 to 1024, not '0' (try 'ximconv --help')\n"},
      {{"-d", out, "-alphaout=-", a},
       "ximconv: with -d, -alphaout names the suffix of each PGM image, such as .alpha.pgm, "
       "with no '/' (try 'ximconv --help')\n"},
      {{"--info", "-d", out, a},
       "ximconv: --info converts nothing: -d has no place beside it (try 'ximconv --help')\n"},
      {{"-j", "1", "-d", out, dir.path.string(), "-", (dir / "none.xim").string(), a},
       "ximconv: " + dir.path.string() +
           ": is a directory (-r converts the .xim files under it)\n"
           "ximconv: -: standard input has no name to give its outputs\n"
           "ximconv: " +
           (dir / "none.xim").string() + ": can't open: No such file or directory\n" +
           "ximconv: 1 converted, 0 damaged, 3 failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult run = RunProgram(kBinary, c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(ReadFile(dir / "out" / "a.ppm"), RunProgram(kBinary, {a}).out);
}

#if !defined(_WIN32)
// Names relative to the working directory, with "." and ".." parts or
// without, and absolute ones, are one name where they reach one file:
// each way of spelling the batch's directory finds the same collisions.
TEST(Batch, CollisionsAreFoundHoweverTheNamesAreSpelt) {
  // The directory as given, and absolute where empty here.
  for (const std::string spelt : {"./out/../out", "out", ""}) {
    ScratchDir dir;
    const std::string directory = spelt.empty() ? (dir / "out").string() : spelt;
    const std::string xim = PatternImage(3, 4, 5, 5).Bytes();
    fs::create_directories(dir / "tree" / "sub");
    fs::create_directories(dir / "out");
    for (const char* name : {"in.xim", "b.xim", "B.Xim", "abs.xim"}) {
      WriteFile(dir / "tree" / name, xim);
    }
    WriteFile(dir / "out" / "in.ppm", "an input");
    WriteFile(dir / "out" / "abs.ppm", "another");
    const std::string absolute = (dir / "out" / "abs.ppm").string();
    const RunResult run = RunProgram(
        "/bin/sh", {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.path.string(), kBinary,
                    "-j", "1", "-d", directory, "-alphaout=.a.pgm", "tree/in.xim", "out/./in.ppm",
                    "tree/sub/../b.xim", "./tree/B.Xim", "tree/abs.xim", absolute});
    EXPECT_EQ(run.status, 1);
    const std::string out = directory + "/";
    EXPECT_EQ(run.err,
              "ximconv: tree/in.xim: not converted: its output '" + out +
                  "in.ppm' is the input 'out/./in.ppm'\n"
                  "ximconv: out/./in.ppm: ReadXimHeader: unable to read file header\n"
                  "ximconv: out/./in.ppm: can't read xim header\n"
                  "ximconv: out/./in.ppm: can't read Xim file\n"
                  "ximconv: tree/sub/../b.xim: not converted: its output '" +
                  out +
                  "b.ppm' would also be the output of './tree/B.Xim' (names that differ only in "
                  "case are one name here)\n"
                  "ximconv: ./tree/B.Xim: not converted: its output '" +
                  out +
                  "B.ppm' would also be the output of 'tree/sub/../b.xim' (names that differ "
                  "only in case are one name here)\n"
                  "ximconv: tree/abs.xim: not converted: its output '" +
                  out + "abs.ppm' is the input '" + absolute +
                  "'\n"
                  "ximconv: " +
                  absolute + ": ReadXimHeader: unable to read file header\n" +
                  "ximconv: " + absolute + ": can't read xim header\n" + "ximconv: " + absolute +
                  ": can't read Xim file\n"
                  "ximconv: 0 converted, 0 damaged, 6 failed\n")
        << spelt;
    EXPECT_EQ(ReadFile(dir / "out" / "in.ppm"), "an input");
    EXPECT_EQ(ReadFile(dir / "out" / "abs.ppm"), "another");
  }
}

// A FIFO among the files is refused, not waited on.
TEST(Batch, AFifoIsRefused) {
  ScratchDir dir;
  const std::string fifo = (dir / "f.xim").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const RunResult run = RunProgram(kBinary, {"-d", (dir / "out").string(), fifo});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ximconv: " + fifo +
                         ": not a regular file\n"
                         "ximconv: 0 converted, 0 damaged, 1 failed\n");
  EXPECT_FALSE(fs::exists(dir / "out" / "f.ppm"));
}

// What a run shows on a terminal: its standard error on a new
// pseudo-terminal in raw mode (so that what the program wrote is what is
// read back), its standard output to `out_path`.
struct TerminalRun {
  int status = -1;
  std::string shown;
};

TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::string& out_path) {
  TerminalRun run;
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    if (terminal >= 0) close(terminal);
    return run;
  }
  const std::string name = ptsname(terminal);
  // Held open until the program has ended, so that the terminal is never
  // without a user while its output is read.
  const int held = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios mode{};
  if (held < 0 || tcgetattr(held, &mode) != 0) {
    ADD_FAILURE() << "can't open " << name << ": " << std::strerror(errno);
  } else {
    cfmakeraw(&mode);
    tcsetattr(held, TCSANOW, &mode);
    const pid_t pid = StartProgram(kBinary, args, {}, kNullDevice, out_path, name);
    EXPECT_GT(pid, 0);
    bool ended = pid <= 0;
    int wstatus = 0;
    for (;;) {
      pollfd ready{terminal, POLLIN, 0};
      // Once the program has ended, what it wrote is all there to read.
      if (poll(&ready, 1, ended ? 0 : 50) > 0 && (ready.revents & POLLIN) != 0) {
        char bytes[4096];
        const ssize_t got = read(terminal, bytes, sizeof bytes);
        if (got > 0) {
          run.shown.append(bytes, static_cast<std::size_t>(got));
          continue;
        }
      }
      if (ended) break;
      ended = waitpid(pid, &wstatus, WNOHANG) == pid;
    }
    if (pid > 0) run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  if (held >= 0) close(held);
  close(terminal);
  return run;
}

// "DONE / TOTAL done, RATE files/s", each number in decimal digits, and
// nothing else; false otherwise.
bool ParseProgress(const std::string& text, std::size_t* done, std::size_t* total) {
  std::size_t at = 0;
  const auto number = [&](std::size_t* value) {
    const std::size_t start = at;
    *value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      *value = *value * 10 + static_cast<std::size_t>(text[at++] - '0');
    }
    return at > start;
  };
  const auto literal = [&](const std::string& word) {
    if (text.compare(at, word.size(), word) != 0) return false;
    at += word.size();
    return true;
  };
  std::size_t rate = 0;
  return number(done) && literal(" / ") && number(total) && literal(" done, ") && number(&rate) &&
         literal(" files/s") && at == text.size();
}

// The progress line on a terminal: each drawing clears the line, gives the
// files' lines that came since, whole, and then "DONE / TOTAL done, RATE
// files/s", DONE rising to TOTAL; the counts at the end clear it and end
// the line. Take away the drawings and the lines are the ones a run to a
// file gives, which shows no progress at all; nor does a single file.
TEST(Batch, TheProgressLineOnATerminalOnly) {
  ScratchDir dir;
  const std::vector<Entry> entries = FillFolders(dir, {""});
  const std::string out = (dir / "stdout").string();
  const std::string clear = "\r\033[K";
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    fs::remove_all(dir / "out");
    std::vector<std::string> args = {"-j", jobs, "-alphaout=.a.pgm", "-d", (dir / "out").string()};
    for (const Entry& e : entries) args.push_back(e.input);
    const RunResult piped = RunProgram(kBinary, args);
    fs::remove_all(dir / "out");
    const TerminalRun run = RunOnTerminal(args, out);
    EXPECT_EQ(run.status, piped.status);
    EXPECT_EQ(ReadFile(out), "");
    for (const char* part : {"\r", "\033", " done, "}) {
      EXPECT_EQ(piped.err.find(part), std::string::npos) << part;
    }
    const std::string summary = Lines(piped.err).back() + "\n";
    ASSERT_EQ(run.shown.rfind(clear + summary), run.shown.size() - clear.size() - summary.size())
        << run.shown;
    ASSERT_EQ(run.shown.rfind(clear, 0), 0U) << run.shown;

    std::string lines;  // the files' lines, the drawings taken away
    std::size_t last_done = 0;
    const std::string drawings = run.shown.substr(0, run.shown.size() - summary.size());
    for (std::size_t at = clear.size(); at < drawings.size();) {
      std::size_t end = drawings.find(clear, at);
      if (end == std::string::npos) end = drawings.size();
      const std::string drawing = drawings.substr(at, end - at);
      const std::size_t line_end = drawing.rfind('\n') + 1;  // 0 without lines
      lines += drawing.substr(0, line_end);
      std::size_t done = 0;
      std::size_t total = 0;
      ASSERT_TRUE(ParseProgress(drawing.substr(line_end), &done, &total)) << "'" << drawing << "'";
      EXPECT_GT(done, last_done) << drawing;
      EXPECT_EQ(total, entries.size());
      last_done = done;
      at = end + clear.size();
    }
    EXPECT_EQ(last_done, entries.size());
    std::string piped_lines = piped.err.substr(0, piped.err.size() - summary.size());
    if (std::string(jobs) == "1") {
      EXPECT_EQ(lines, piped_lines);
    } else {
      std::vector<std::string> shown_lines = Lines(lines);
      std::vector<std::string> expected = Lines(piped_lines);
      std::sort(shown_lines.begin(), shown_lines.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(shown_lines, expected);
    }
  }

  const auto damaged = std::find_if(entries.begin(), entries.end(), [](const Entry& e) {
    return fs::path(e.input).filename().string().rfind("bad", 0) != 0 &&
           !RunProgram(kBinary, {e.input}).err.empty();
  });
  ASSERT_NE(damaged, entries.end());
  const TerminalRun alone = RunOnTerminal({damaged->input}, out);
  const RunResult piped = RunProgram(kBinary, {damaged->input});
  EXPECT_EQ(alone.status, piped.status);
  EXPECT_EQ(alone.shown, piped.err);
}

// An ending signal while outputs are being written: the temporaries in
// flight go, and every output already in place is whole. The signal comes
// once a temporary is seen, and the run is tried again with larger images
// where the batch was done before one was.
TEST(Batch, AnEndingSignalLeavesWholeOutputsAndNoTemporaries) {
  for (int size = 512; size <= 4096; size *= 2) {
    ScratchDir dir;
    const std::string xim = PatternImage(4, size, size, size).Bytes();
    const fs::path out = dir / "out";
    fs::create_directories(out);
    std::vector<std::string> args = {"-j", "2", "-d", out.string(), "-alphaout=.a.pgm"};
    for (int i = 0; i < 12; ++i) {
      const std::string input = (dir / ("f" + std::to_string(i) + ".xim")).string();
      WriteFile(input, xim);
      args.push_back(input);
    }
    const std::string ppm = RunProgram(kBinary, {args.back()}).out;
    const std::string pgm = RunProgram(kBinary, {"-alphaout=-", args.back()}).out;
    const pid_t pid = StartProgram(kBinary, args, {}, kNullDevice, (dir / "stdout").string(),
                                   (dir / "stderr").string());
    ASSERT_GT(pid, 0);
    bool signalled = false;
    int wstatus = 0;
    for (;;) {
      if (waitpid(pid, &wstatus, WNOHANG) == pid) break;
      std::error_code error;
      for (const auto& file : fs::directory_iterator(out, error)) {
        if (!signalled && file.path().filename().string().rfind(".ximconv-", 0) == 0) {
          kill(pid, SIGTERM);
          signalled = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (const auto& file : fs::directory_iterator(out)) {
      const std::string name = file.path().filename().string();
      SCOPED_TRACE(name);
      EXPECT_NE(name.rfind(".ximconv-", 0), 0U);
      const bool alpha = name.size() > 6 && name.substr(name.size() - 6) == ".a.pgm";
      EXPECT_TRUE(ReadFile(file.path()) == (alpha ? pgm : ppm));
    }
    if (!signalled) continue;
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << wstatus;
    return;
  }
}
#endif

}  // namespace
