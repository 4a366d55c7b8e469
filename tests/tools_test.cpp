// The tools around the program: the image generator, an independent
// decoder of every output (Pillow), and valgrind's memcheck.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e_cases.h"

namespace {

bool Exists(const char* path) { return std::filesystem::exists(path); }

// Skips a test whose tool is missing, except where XIMCONV_REQUIRE_TOOLS is
// set (CI sets it), where a missing tool fails it instead.
#define SKIP_WITHOUT_TOOL(reason)                                            \
  do {                                                                       \
    if (std::getenv("XIMCONV_REQUIRE_TOOLS") != nullptr) FAIL() << (reason); \
    GTEST_SKIP() << (reason);                                                \
  } while (false)

// The generator makes the same bytes everywhere, so that the examples and
// the benchmark images can be remade on any machine.
TEST(Generator, MakesTheSameBytesOnEveryMachine) {
  const std::pair<const char*, std::vector<std::string>> examples[] = {
      {"colormap.xim", {"colormap", "160", "120"}},
      {"rgb.xim", {"rgb", "160", "120"}},
      {"rgba.xim", {"rgba", "128", "96"}},
  };
  for (const auto& [file, args] : examples) {
    const RunResult run = RunProgram(XIMGEN_BINARY, args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == ReadFile(std::string(XIMCONV_SOURCE_DIR "/examples/") + file)) << file;
  }
  // A larger image with odd sides, pinned by an FNV-1a hash of the file.
  const RunResult large = RunProgram(XIMGEN_BINARY, {"rgba", "1001", "751"});
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : large.out) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  EXPECT_EQ(large.out.size(), 3008028U);
  EXPECT_EQ(hash, 0xef7287eacaa49e5aULL);
}

// Every successful output, decoded by an independent reader (Pillow) and
// compared with the expected image.
TEST(Conformance, AnIndependentDecoderReadsEveryOutput) {
  SKIP_ON_WINDOWS("it runs Python from the Linux side");
  const char* python = "/usr/bin/python3";
  if (!Exists(python)) SKIP_WITHOUT_TOOL(std::string("no ") + python);
  int checked = 0;
  for (const Success& c : SuccessCases()) {
    ScratchDir dir;
    const std::string alpha = (dir / "alpha.pgm").string();
    const std::string input = WriteInput(dir, c.xim.Bytes());
    const std::string output = (dir / "out.ppm").string();
    const RunResult run = RunProgram(kBinary, {"-alphaout=" + alpha, input}, {"", output});
    ASSERT_EQ(run.status, 0) << c.name;
    const std::pair<std::string, std::string> images[] = {{output, c.ppm}, {alpha, c.pgm}};
    for (const auto& [path, expected] : images) {
      // Pillow reads no image without pixels.
      if (c.xim.width == 0 || c.xim.height == 0) continue;
      const std::string expected_path = path + ".expected";
      WriteFile(expected_path, expected);
      const RunResult check =
          RunProgram(python, {XIMCONV_SOURCE_DIR "/tests/conformance.py", path, expected_path});
      if (check.status == 77) SKIP_WITHOUT_TOOL(check.out);
      EXPECT_EQ(check.status, 0) << c.name << ": " << check.out << check.err;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

// The cases where a plane has no byte for some position, under valgrind's
// memcheck: no uninitialised byte may reach an output.
TEST(Memcheck, NoUninitialisedByteReachesAnOutput) {
  SKIP_ON_WINDOWS("valgrind runs on Linux only");
#ifdef XIMCONV_SANITIZED
  GTEST_SKIP() << "valgrind does not run sanitized binaries";
#endif
#ifdef XIMCONV_EMULATED
  GTEST_SKIP() << "valgrind runs this machine's programs, not the emulated machine's";
#endif
  const char* valgrind = "/usr/bin/valgrind";
  if (!Exists(valgrind)) SKIP_WITHOUT_TOOL(std::string("no ") + valgrind);

  XimBuilder truncated = Direct(4, 7, 5);
  truncated.planes.resize(2);
  truncated.planes[1].resize(9);
  XimBuilder header_only = Direct(4, 7, 5);
  header_only.planes.clear();
  XimBuilder short_lines = Direct(4, 9, 4, 6);
  XimBuilder short_lines_truncated = Direct(3, 9, 4, 6);
  short_lines_truncated.planes[2].resize(5);
  XimBuilder negative_lines = Direct(4, 5, 0);
  negative_lines.bytes_per_line = -5;
  negative_lines.height = -3;
  negative_lines.planes = {std::string(15, 'r'), std::string(15, 'g'), std::string(15, 'b')};
  XimBuilder indices;
  indices.width = 6;
  indices.height = 2;
  indices.bytes_per_line = 6;
  indices.ncolors = 2;
  indices.colormap = {{9, 8, 7}, {6, 5, 4}};
  indices.planes = {std::string("\0\1\2\3\377\1\0\200\7", 9)};
  const std::pair<const char*, XimBuilder> cases[] = {
      {"short planes", truncated},
      {"header only", header_only},
      {"bytes_per_line below width", short_lines},
      {"short lines and a short plane", short_lines_truncated},
      {"negative bytes_per_line", negative_lines},
      {"indices beyond ncolors", indices},
  };
  for (const auto& [name, xim] : cases) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    const std::string alpha = (dir / "alpha.pgm").string();
    const std::string input = WriteInput(dir, xim.Bytes());
    const RunResult plain = RunProgram(kBinary, {"-alphaout=" + alpha, input});
    const std::string plain_alpha = ReadFile(alpha);
    const RunResult checked =
        RunProgram(valgrind, {"--quiet", "--error-exitcode=99", "--track-origins=yes", kBinary,
                              "-alphaout=" + alpha, input});
    EXPECT_EQ(checked.status, plain.status) << checked.err;
    EXPECT_EQ(checked.out, plain.out);
    EXPECT_EQ(ReadFile(alpha), plain_alpha);
    EXPECT_EQ(checked.err, plain.err);
  }
}

}  // namespace
