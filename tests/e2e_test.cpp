// End to end: the real binary on Xim files built in memory, comparing whole
// outputs, diagnostics and exit status in every output mode.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "tests/support.h"
#include "tests/xim_builder.h"

namespace {

const std::string kBinary = XIMCONV_BINARY;

using Rgb = std::array<int, 3>;

std::string Sample(int value, int maxval) {
  if (maxval <= 255) return std::string(1, static_cast<char>(value));
  return {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
}

std::string Ppm(int width, int height, int maxval, const std::function<Rgb(int, int)>& pixel) {
  std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                    std::to_string(maxval) + "\n";
  for (int r = 0; width > 0 && r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      for (int v : pixel(c, r)) out += Sample(v, maxval);
    }
  }
  return out;
}

std::string Pgm(int width, int height, int maxval, const std::function<int(int, int)>& value) {
  std::string out = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                    std::to_string(maxval) + "\n";
  for (int r = 0; width > 0 && r < height; ++r) {
    for (int c = 0; c < width; ++c) out += Sample(value(c, r), maxval);
  }
  return out;
}

int Zero(int, int) { return 0; }

XimBuilder Direct(int channels, int width, int height, int bytes_per_line = -1) {
  XimBuilder b;
  b.nchannels = channels;
  b.width = width;
  b.height = height;
  b.bytes_per_line = bytes_per_line < 0 ? width : bytes_per_line;
  for (int p = 0; p < channels; ++p) {
    b.planes.push_back(PatternPlane(static_cast<int>(b.bytes_per_line), height, p));
  }
  return b;
}

Rgb PatternRgb(int c, int r) { return {PatternByte(c, r, 0), PatternByte(c, r, 1), PatternByte(c, r, 2)}; }

// A successful conversion: the outputs, the reader's reports, and whether
// samples above maxval are clamped (which adds a warning for each output).
struct Success {
  const char* name;
  XimBuilder xim;
  std::string ppm;
  std::string pgm;
  std::string report;
  int maxval_clamped = 0;
};

std::string ClampWarning(int maxval, const std::string& output) {
  return "ximconv: warning: samples above maxval " + std::to_string(maxval) + " were written as " +
         std::to_string(maxval) + " in " + output + "\n";
}

std::vector<Success> SuccessCases() {
  std::vector<Success> cases;

  XimBuilder cmap;
  cmap.width = 5;
  cmap.height = 3;
  cmap.bytes_per_line = 5;
  cmap.ncolors = 4;
  cmap.colormap = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {100, 110, 120}, {1, 1, 1}};
  // Indices 4 to 7 lie beyond the declared colours.
  cmap.planes = {std::string("\0\1\2\3\4\3\2\1\0\5\7\6\1\2\3", 15)};
  const std::string index = cmap.planes[0];
  cases.push_back({"Colormapped", cmap, Ppm(5, 3, 255, [&](int c, int r) -> Rgb {
                     const int i = index[r * 5 + c];
                     if (i >= 4) return {0, 0, 0};
                     return {10 + 30 * i, 20 + 30 * i, 30 + 30 * i};
                   }),
                   Pgm(5, 3, 255, Zero), ""});

  XimBuilder depth0 = cmap;
  depth0.bits_channel = 0;
  cases.push_back({"ColormappedDepth0", depth0, cases.back().ppm, cases.back().pgm, ""});

  XimBuilder short_index = cmap;
  short_index.planes[0].resize(7);
  cases.push_back({"ColormappedShortPlaneUsesColourZero", short_index,
                   Ppm(5, 3, 255, [&](int c, int r) -> Rgb {
                     const int at = r * 5 + c;
                     const int i = at < 7 ? index[at] : 0;
                     if (i >= 4) return {0, 0, 0};
                     return {10 + 30 * i, 20 + 30 * i, 30 + 30 * i};
                   }),
                   Pgm(5, 3, 255, Zero), "ximconv: unable to complete channel: 7 / 15 (46%)\n"});

  cases.push_back({"Rgb", Direct(3, 6, 4), Ppm(6, 4, 255, PatternRgb), Pgm(6, 4, 255, Zero), ""});
  cases.push_back({"Rgba", Direct(4, 6, 4), Ppm(6, 4, 255, PatternRgb),
                   Pgm(6, 4, 255, [](int c, int r) { return PatternByte(c, r, 3); }), ""});

  XimBuilder depth24 = Direct(3, 4, 2);
  depth24.nchannels = 2;
  depth24.bits_channel = 24;
  cases.push_back({"Depth24", depth24, Ppm(4, 2, 255, PatternRgb), Pgm(4, 2, 255, Zero), ""});

  XimBuilder sixteen = Direct(4, 3, 2);
  sixteen.bits_channel = 16;
  cases.push_back({"SixteenBitsAnnounceMaxval65535", sixteen, Ppm(3, 2, 65535, PatternRgb),
                   Pgm(3, 2, 65535, [](int c, int r) { return PatternByte(c, r, 3); }), ""});

  XimBuilder four = Direct(4, 3, 2);
  four.bits_channel = 4;
  cases.push_back({"FourBitsClampToMaxval15", four,
                   Ppm(3, 2, 15,
                       [](int c, int r) -> Rgb {
                         const Rgb p = PatternRgb(c, r);
                         return {std::min(p[0], 15), std::min(p[1], 15), std::min(p[2], 15)};
                       }),
                   Pgm(3, 2, 15, [](int c, int r) { return std::min<int>(PatternByte(c, r, 3), 15); }),
                   "", 15});

  cases.push_back({"LongLinesSkipTheirTail", Direct(4, 3, 3, 5), Ppm(3, 3, 255, PatternRgb),
                   Pgm(3, 3, 255, [](int c, int r) { return PatternByte(c, r, 3); }), ""});

  // With 3 bytes per line and 4 columns, column 3 of a row is column 0 of the
  // next, and the last row's column 3 lies past the plane.
  const auto wrapped = [](int c, int r, int plane) {
    const int at = r * 3 + c;
    return at < 9 ? PatternByte(at % 3, at / 3, plane) : 0;
  };
  cases.push_back(
      {"ShortLinesRunIntoTheNextRow", Direct(4, 4, 3, 3),
       Ppm(4, 3, 255, [&](int c, int r) -> Rgb { return {wrapped(c, r, 0), wrapped(c, r, 1), wrapped(c, r, 2)}; }),
       Pgm(4, 3, 255, [&](int c, int r) { return wrapped(c, r, 3); }), ""});

  // The file ends 7 bytes into the green plane: the blue plane is then read
  // at 7 bytes and finds none, and the alpha plane is read at 0 bytes.
  XimBuilder truncated = Direct(4, 4, 3);
  truncated.planes = {truncated.planes[0], truncated.planes[1].substr(0, 7)};
  const auto first7 = [](int c, int r) { return r * 4 + c < 7 ? PatternByte(c, r, 1) : 0; };
  cases.push_back({"ShortPlanesLeaveZeros", truncated,
                   Ppm(4, 3, 255, [&](int c, int r) -> Rgb { return {PatternByte(c, r, 0), first7(c, r), 0}; }),
                   Pgm(4, 3, 255, Zero),
                   "ximconv: unable to complete channel: 7 / 12 (58%)\n"
                   "ximconv: unable to complete channel: 0 / 7 (0%)\n"});

  XimBuilder header_only = Direct(4, 3, 2);
  header_only.planes.clear();
  cases.push_back({"HeaderOnly", header_only, Ppm(3, 2, 255, [](int, int) { return Rgb{0, 0, 0}; }),
                   Pgm(3, 2, 255, Zero), "ximconv: unable to complete channel: 0 / 6 (0%)\n"});

  cases.push_back({"NoRows", Direct(3, 4, 0), "P6\n4 0\n255\n", "P5\n4 0\n255\n", ""});
  XimBuilder no_columns = Direct(3, 0, 2147483647);
  no_columns.bytes_per_line = 1;
  no_columns.planes = {"ab"};
  cases.push_back({"NoColumnsManyRows", no_columns, "P6\n0 2147483647\n255\n",
                   "P5\n0 2147483647\n255\n",
                   "ximconv: unable to complete channel: 2 / 2147483647 (0%)\n"
                   "ximconv: unable to complete channel: 0 / 2 (0%)\n"});
  XimBuilder wide = Direct(3, 65535, 1, 1);
  wide.planes = {"\x07"};
  cases.push_back({"WideImageOneByteBody", wide,
                   Ppm(65535, 1, 255, [](int c, int) { return Rgb{c == 0 ? 7 : 0, 0, 0}; }),
                   Pgm(65535, 1, 255, Zero), "ximconv: unable to complete channel: 0 / 1 (0%)\n"});
  return cases;
}

struct Mode {
  const char* name;
  bool from_stdin;
  enum { kNoAlpha, kAlphaFile, kAlphaStdout } alpha;
};

constexpr Mode kModes[] = {
    {"FileNoAlpha", false, Mode::kNoAlpha},
    {"StdinNoAlpha", true, Mode::kNoAlpha},
    {"FileAlphaFile", false, Mode::kAlphaFile},
    {"StdinAlphaFile", true, Mode::kAlphaFile},
    {"FileAlphaStdout", false, Mode::kAlphaStdout},
    {"DashAlphaStdout", true, Mode::kAlphaStdout},
};

struct Outcome {
  RunResult run;
  std::string alpha_path;
  std::string alpha;  // the alpha file, when one was asked for
  bool alpha_exists = false;
};

// Runs the binary on `xim` in `mode`; a "DashAlphaStdout" run names the input
// as "-" and feeds it on standard input.
Outcome RunMode(const std::string& xim, const Mode& mode, std::vector<std::string> extra = {}) {
  ScratchDir dir;
  const std::string input = (dir / "in.xim").string();
  const std::string alpha = (dir / "alpha.pgm").string();
  WriteFile(input, xim);
  std::vector<std::string> args = extra;
  if (mode.alpha == Mode::kAlphaFile) args.push_back("-alphaout=" + alpha);
  if (mode.alpha == Mode::kAlphaStdout) args.insert(args.end(), {"--alphaout", "-"});
  RunStreams streams;
  if (mode.from_stdin) {
    streams.stdin_path = input;
    if (std::string(mode.name) == "DashAlphaStdout") args.push_back("-");
  } else {
    args.push_back(input);
  }
  Outcome outcome;
  outcome.run = Run(kBinary, args, streams);
  outcome.alpha_path = alpha;
  outcome.alpha_exists = std::filesystem::exists(alpha);
  outcome.alpha = ReadFile(alpha);
  return outcome;
}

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
        if (c.maxval_clamped) expected_err += ClampWarning(c.maxval_clamped, "'" + o.alpha_path + "'");
      } else {
        EXPECT_FALSE(o.alpha_exists);
      }
      EXPECT_EQ(o.run.err, expected_err);
    }
  }
}

}  // namespace
