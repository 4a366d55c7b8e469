// End to end: the real program on Xim files built in memory, comparing whole
// outputs, diagnostics and exit status in every output mode, and the
// conversion in memory against it.
#include <gtest/gtest.h>

#include "e2e_cases.h"
#include "library_run.h"

namespace {

TEST(EndToEnd, SuccessfulConversionsInEveryMode) {
  for (const Success& c : SuccessCases()) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(c.name) + " " + mode.name);
      const Outcome o = RunMode(c.xim.Bytes(), mode);
      EXPECT_EQ(o.run.status, 0);
      std::string expected_err = c.report;
      EXPECT_EQ(o.run.out, mode.alpha == Mode::kAlphaStdout ? c.pgm : c.ppm);
      if (c.maxval_clamped) expected_err += ClampWarning(c.maxval_clamped, "standard output");
      if (mode.alpha == Mode::kAlphaFile) {
        EXPECT_EQ(o.alpha, c.pgm);
        if (c.maxval_clamped)
          expected_err += ClampWarning(c.maxval_clamped, "'" + o.alpha_path + "'");
      } else {
        EXPECT_FALSE(o.alpha_exists);
      }
      EXPECT_EQ(o.run.err, expected_err);
    }
  }
}

TEST(EndToEnd, FailuresSayWhyAndWriteNoImage) {
  const std::string earlier = "an earlier image, kept";
  for (const Failure& c : FailureCases()) {
    if (!c.args.empty()) {
      // Command-line errors: the input file's place is fixed by the case.
      SCOPED_TRACE(c.name);
      ScratchDir dir;
      const std::string input = WriteInput(dir, c.xim);
      std::vector<std::string> args = c.args;
      const auto in = std::find(args.begin(), args.end(), "IN");
      if (in != args.end()) {
        *in = input;
      } else {
        args.push_back(input);
      }
      const RunResult run = RunProgram(kBinary, args);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.err);
      continue;
    }
    // Bad images fail alike whether they come from a file or standard input
    // and wherever the images were to go. A missing alpha file stays
    // missing; an existing one keeps every byte.
    for (const Mode& mode : kModes) {
      for (const std::string* before : {static_cast<const std::string*>(nullptr), &earlier}) {
        if (before != nullptr && mode.alpha != Mode::kAlphaFile) continue;
        SCOPED_TRACE(std::string(c.name) + " " + mode.name + (before ? " over a file" : ""));
        Placement place;
        place.alpha_before = before;
        const Outcome o = RunMode(c.xim, mode, place);
        EXPECT_EQ(o.run.status, 1);
        EXPECT_EQ(o.run.out, "");
        EXPECT_EQ(o.run.err, ErrorInMode(c.err, mode));
        EXPECT_EQ(o.alpha_exists, before != nullptr);
        EXPECT_EQ(o.alpha, before != nullptr ? *before : "");
        EXPECT_EQ(o.left_beside, "");
      }
    }
  }
}

// A longer file of the alpha file's name is replaced whole, from a file or
// standard input, and nothing is left beside it.
TEST(EndToEnd, ASuccessfulRunReplacesAnOldAlphaFileWhole) {
  const std::string old(5000, 'x');
  for (const Mode& mode : kModes) {
    if (mode.alpha != Mode::kAlphaFile) continue;
    SCOPED_TRACE(mode.name);
    Placement place;
    place.alpha_before = &old;
    const Outcome o = RunMode(Direct(4, 6, 4).Bytes(), mode, place);
    EXPECT_EQ(o.run.status, 0);
    EXPECT_EQ(o.alpha, Pgm(6, 4, 255, [](int c, int r) { return PatternByte(c, r, 3); }));
    EXPECT_EQ(o.left_beside, "");
  }
}

// The conversion in memory, which the browser page runs, gives what the
// program gives from a file: the same images, the same lines, the same
// failures, for every case, kept fuzz input and example.
TEST(EndToEnd, TheConversionInMemoryMatchesTheProgram) {
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const Success& c : SuccessCases()) inputs.emplace_back(c.name, c.xim.Bytes());
  for (const Failure& c : FailureCases()) {
    if (c.args.empty()) inputs.emplace_back(c.name, c.xim);
  }
  for (auto& kept : KeptInputs()) inputs.push_back(std::move(kept));
  ScratchDir dir;
  const std::string input = (dir / "in.xim").string();
  for (const auto& [name, xim] : inputs) {
    SCOPED_TRACE(name);
    WriteFile(input, xim);
    const RunResult ppm_run = RunProgram(kBinary, {input});
    const Result ppm = Convert(xim, XIM_PPM, &kNoLimit);
    EXPECT_EQ(ppm.status == XIM_OK, ppm_run.status == 0);
    EXPECT_TRUE(ppm.image == ppm_run.out);
    EXPECT_EQ(ppm.messages, ppm_run.err);
    const RunResult pgm_run = RunProgram(kBinary, {"-alphaout=-", input});
    const Result pgm = Convert(xim, XIM_PGM, &kNoLimit);
    EXPECT_EQ(pgm.status == XIM_OK, pgm_run.status == 0);
    EXPECT_TRUE(pgm.image == pgm_run.out);
    EXPECT_EQ(pgm.messages, pgm_run.err);
  }
}

TEST(EndToEnd, HugeDeclaredSizesCostOnlyWhatTheFileHolds) {
  // 2^31 - 1 rows of one byte, of which the file holds three.
  XimBuilder tall = Direct(4, 0, 0);
  tall.height = 2147483647;
  tall.bytes_per_line = 1;
  tall.planes = {"abc"};
  // Planes of 32767 x 65535 bytes, of which the file holds one line.
  XimBuilder wide = Direct(3, 0, 0);
  wide.width = 2;
  wide.height = 65535;
  wide.bytes_per_line = 32767;
  wide.planes = {std::string(32767, 'x')};
  for (const XimBuilder& xim : {tall, wide}) {
    ScratchDir dir;
    const std::string input = WriteInput(dir, xim.Bytes());
    const RunResult run = RunProgram(kBinary, {input}, {"", kNullDevice});
    EXPECT_EQ(run.status, 0) << run.err;
#ifndef XIMCONV_SANITIZED  // the sanitizers' own bookkeeping grows with the planes
    if (run.peak_kib >= 0) {
      EXPECT_LT(run.peak_kib, 64 * 1024) << "planes of " << xim.bytes_per_line * xim.height;
    }
#endif
  }
}

// Rows are written in pieces; the piece after the last one of a row nearly
// 2^31 pixels wide starts past what 32 bits hold. The alpha row is read
// straight from the file into the output, and its plane's byte must land in
// column 0 and the row end exactly at its width. (The PPM row goes through
// the same pieces, but its 6 GB take minutes in a debug build.)
TEST(EndToEnd, TheWidestRowsAreWrittenWhole) {
#if defined(XIMCONV_EMULATED)
  GTEST_SKIP() << "a row of 2 GB takes minutes under an emulator";
#endif
  // A width of ten digits runs on into the height's field: this one leaves
  // "01" there, one row.
  constexpr std::int64_t kWidth = 2147483601;
  XimBuilder wide = Direct(4, 0, 0);
  wide.width = kWidth;
  wide.bytes_per_line = 1;
  wide.planes = {"r", "g", "b", "a"};
  ScratchDir dir;
  const std::string input = WriteInput(dir, wide.Bytes());
  const std::string header = "P5\n" + std::to_string(kWidth) + " 1\n255\n";
  // To a regular file, which takes the row's zeros as a hole.
  const std::string out = (dir / "alpha.pgm").string();
  const RunResult run = RunProgram(kBinary, {"-alphaout=-", input}, {"", out});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(std::filesystem::file_size(out), header.size() + kWidth);
  std::ifstream written(out, std::ios::binary);
  std::string start(header.size() + 2, '\0');
  written.read(start.data(), static_cast<std::streamsize>(start.size()));
  EXPECT_EQ(start, header + "a" + std::string(1, '\0'));
  written.seekg(-1, std::ios::end);
  EXPECT_EQ(written.get(), 0);
}

}  // namespace
