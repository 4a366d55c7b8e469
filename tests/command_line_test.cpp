// End to end: the command line, the files it names and the guards that keep
// the outputs off the inputs, on every platform.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "e2e_cases.h"

namespace {

// Forgetting the alpha file's name makes the input its value; the input,
// then read from standard input, must survive the failed run.
TEST(EndToEnd, AForgottenAlphaFileNameDestroysNothing) {
  ScratchDir dir;
  const std::string logo = (dir / "logo.xim").string();
  const std::string xim = Direct(4, 3, 2).Bytes();
  WriteFile(logo, xim);
  const RunResult run = RunProgram(kBinary, {"-alphaout", logo});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "ximconv: ReadXimHeader: unable to read file header\n"
            "ximconv: can't read xim header\nximconv: can't read Xim file\n");
  EXPECT_EQ(ReadFile(logo), xim);
}

TEST(EndToEnd, HelpAndVersion) {
  for (const char* help : {"--help", "-help", "-h", "--he"}) {
    const RunResult run = RunProgram(kBinary, {help});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("usage: ximconv [-alphaout=FILE] [XIMFILE]\n", 0), 0U) << run.out;
    EXPECT_EQ(run.err, "");
  }
  for (const char* spelling : {"--version", "--vers", "-V"}) {
    const RunResult version = RunProgram(kBinary, {spelling});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "ximconv " XIMCONV_VERSION "\n");
  }
}

TEST(EndToEnd, BadInputFilesAreNamed) {
  ScratchDir dir;
  const std::string missing = (dir / "missing.xim").string();
  RunResult run = RunProgram(kBinary, {missing});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ximconv: can't open '" + missing + "': No such file or directory\n");
  run = RunProgram(kBinary, {dir.path.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ximconv: can't read '" + dir.path.string() + "': Is a directory\n");
  // One diagnostic, one line, whatever the name holds.
  run = RunProgram(kBinary, {dir.path.string() + "/two\nlines\x1b[2J.xim"});
#if defined(_WIN32)
  const std::string reason = "Invalid argument";  // no Windows file name holds those
#else
  const std::string reason = "No such file or directory";
#endif
  EXPECT_EQ(run.err, "ximconv: can't open '" + dir.path.string() +
                         "/two\\nlines\\x1b[2J.xim': " + reason + "\n");
#if !defined(_WIN32)
  if (geteuid() != 0) {
    const std::string locked = (dir / "locked.xim").string();
    WriteFile(locked, Direct(3, 2, 2).Bytes());
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    run = RunProgram(kBinary, {locked});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ximconv: can't open '" + locked + "': Permission denied\n");
  }
#endif
}

TEST(EndToEnd, TheAlphaFileNeverOverwritesTheImages) {
  ScratchDir dir;
  const std::string xim = Direct(4, 3, 2).Bytes();
  const std::string input = WriteInput(dir, xim);

  RunResult run = RunProgram(kBinary, {"-alphaout=" + input, input});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ximconv: won't write to '" + input + "': it is the input file\n");
  EXPECT_EQ(ReadFile(input), xim);

  // The input reached through another name, or given on standard input.
  const std::string link = (dir / "link.xim").string();
  std::filesystem::create_hard_link(input, link);
  run = RunProgram(kBinary, {"-alphaout=" + link}, {input, ""});
  EXPECT_EQ(run.err, "ximconv: won't write to '" + link + "': it is standard input\n");
  EXPECT_EQ(ReadFile(input), xim);

  const std::string image = (dir / "out.ppm").string();
  WriteFile(image, "earlier output");
  run = RunProgram(kBinary, {"-alphaout=" + image, input}, {"", image});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ximconv: won't write to '" + image + "': it is standard output\n");
  EXPECT_EQ(ReadFile(image), "earlier output");

  // Devices are not files the program could destroy.
  run = RunProgram(kBinary, {std::string("-alphaout=") + kNullDevice, input}, {"", kNullDevice});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

TEST(EndToEnd, AlphaFilesThatCannotBeOpened) {
  ScratchDir dir;
  const std::string input = WriteInput(dir, Direct(4, 3, 2).Bytes());
  RunResult run = RunProgram(kBinary, {"-alphaout=" + dir.path.string(), input});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "ximconv: can't open '" + dir.path.string() + "' for writing: Is a directory\n");
  const std::string nowhere = (dir / "none/alpha.pgm").string();
  run = RunProgram(kBinary, {"-alphaout=" + nowhere, input});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "ximconv: can't open '" + nowhere + "' for writing: No such file or directory\n");
  run = RunProgram(kBinary, {"-alphaout=", input});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ximconv: can't open '' for writing: No such file or directory\n");
#if !defined(_WIN32)
  // Links that lead nowhere a file can be made.
  std::filesystem::create_symlink("none/alpha.pgm", dir / "dangling");
  std::filesystem::create_symlink("loop-b", dir / "loop-a");
  std::filesystem::create_symlink("loop-a", dir / "loop-b");
  for (const auto& [name, reason] :
       {std::pair<std::string, std::string>{"dangling", "No such file or directory"},
        {"loop-a", "Too many levels of symbolic links"}}) {
    const std::string link = (dir / name).string();
    run = RunProgram(kBinary, {"-alphaout=" + link, input});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ximconv: can't open '" + link + "' for writing: " + reason + "\n");
  }
  // A directory no file can be made in says why, whatever it is that
  // forbids it.
  const std::filesystem::path locked = dir / "locked";
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(
      locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const std::string chattr = "chattr +i '" + locked.string() + "' 2>/dev/null";
  if (geteuid() == 0 && std::system(chattr.c_str()) != 0) {
    std::printf("no way to lock a directory against this process: not tried\n");
  } else {
    const std::string inside = (locked / "alpha.pgm").string();
    const int probe = open(inside.c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string reason = std::strerror(errno);
    EXPECT_LT(probe, 0);
    run = RunProgram(kBinary, {"-alphaout=" + inside, input});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ximconv: can't open '" + inside + "' for writing: " + reason + "\n");
  }
  const std::string unlock = "chattr -i '" + locked.string() + "' 2>/dev/null";
  [[maybe_unused]] const int ignored = std::system(unlock.c_str());
#endif
}

#if defined(_WIN32)
// On Windows a file another process holds open cannot be renamed over, and
// a file with another hard link would lose it: the complete image is copied
// in, and the file keeps its identity and its other name.
TEST(EndToEnd, AnAlphaFileThatCannotBeReplacedIsCopiedIn) {
  ScratchDir dir;
  const std::string input = WriteInput(dir, Direct(4, 5, 3).Bytes());
  const std::string pgm = Pgm(5, 3, 255, [](int c, int r) { return PatternByte(c, r, 3); });
  const std::string alpha = (dir / "alpha.pgm").string();
  for (const char* way : {"HeldOpen", "HardLinked"}) {
    SCOPED_TRACE(way);
    std::filesystem::remove(alpha);
    std::filesystem::remove(dir / "other.pgm");
    WriteFile(alpha, std::string(5000, 'x'));
    HANDLE held = INVALID_HANDLE_VALUE;
    if (std::string(way) == "HeldOpen") {
      // Shared for reading and writing, not for deletion or renaming.
      held = CreateFileA(alpha.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    } else {
      ASSERT_TRUE(CreateHardLinkA((dir / "other.pgm").string().c_str(), alpha.c_str(), nullptr));
    }
    const RunResult run = RunProgram(kBinary, {"-alphaout=" + alpha, input});
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(alpha), pgm);
    if (std::string(way) == "HardLinked") {
      EXPECT_EQ(ReadFile(dir / "other.pgm"), pgm);
    }
    EXPECT_EQ(LeftBeside(alpha), "");
  }
}
#endif

}  // namespace
