// End to end: the real binary on Xim files built in memory, comparing whole
// outputs, diagnostics and exit status in every output mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "convert.h"
#include "expected_images.h"
#include "support.h"
#include "xim_builder.h"

namespace {

const std::string kBinary = XIMCONV_BINARY;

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
  cases.push_back({"Colormapped", cmap,
                   Ppm(5, 3, 255,
                       [&](int c, int r) -> Rgb {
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
                   Ppm(5, 3, 255,
                       [&](int c, int r) -> Rgb {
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
  cases.push_back(
      {"FourBitsClampToMaxval15", four,
       Ppm(3, 2, 15,
           [](int c, int r) -> Rgb {
             const Rgb p = PatternRgb(c, r);
             return {std::min(p[0], 15), std::min(p[1], 15), std::min(p[2], 15)};
           }),
       Pgm(3, 2, 15, [](int c, int r) { return std::min<int>(PatternByte(c, r, 3), 15); }), "",
       15});

  cases.push_back({"LongLinesSkipTheirTail", Direct(4, 3, 3, 5), Ppm(3, 3, 255, PatternRgb),
                   Pgm(3, 3, 255, [](int c, int r) { return PatternByte(c, r, 3); }), ""});

  // With 3 bytes per line and 4 columns, column 3 of a row is column 0 of the
  // next, and the last row's column 3 lies past the plane.
  const auto wrapped = [](int c, int r, int plane) {
    const int at = r * 3 + c;
    return at < 9 ? PatternByte(at % 3, at / 3, plane) : 0;
  };
  cases.push_back({"ShortLinesRunIntoTheNextRow", Direct(4, 4, 3, 3),
                   Ppm(4, 3, 255,
                       [&](int c, int r) -> Rgb {
                         return {wrapped(c, r, 0), wrapped(c, r, 1), wrapped(c, r, 2)};
                       }),
                   Pgm(4, 3, 255, [&](int c, int r) { return wrapped(c, r, 3); }), ""});

  // The file ends 7 bytes into the green plane: the blue plane is then read
  // at 7 bytes and finds none, and the alpha plane is read at 0 bytes.
  XimBuilder truncated = Direct(4, 4, 3);
  truncated.planes = {truncated.planes[0], truncated.planes[1].substr(0, 7)};
  const auto first7 = [](int c, int r) { return r * 4 + c < 7 ? PatternByte(c, r, 1) : 0; };
  cases.push_back({"ShortPlanesLeaveZeros", truncated,
                   Ppm(4, 3, 255,
                       [&](int c, int r) -> Rgb {
                         return {PatternByte(c, r, 0), first7(c, r), 0};
                       }),
                   Pgm(4, 3, 255, Zero),
                   "ximconv: unable to complete channel: 7 / 12 (58%)\n"
                   "ximconv: unable to complete channel: 0 / 7 (0%)\n"});

  XimBuilder header_only = Direct(4, 3, 2);
  header_only.planes.clear();
  cases.push_back({"HeaderOnly", header_only,
                   Ppm(3, 2, 255,
                       [](int, int) {
                         return Rgb{0, 0, 0};
                       }),
                   Pgm(3, 2, 255, Zero), "ximconv: unable to complete channel: 0 / 6 (0%)\n"});

  // Bytes that a text-mode stream would change: a line feed becoming CR LF,
  // CR LF becoming a line feed, and 0x1A ending the input.
  XimBuilder text_bytes = Direct(4, 6, 2);
  text_bytes.planes = {std::string("\n\r\n\x1a\n\n\r\r\n\x1a\x1a\n\x01", 12),
                       std::string("\x1a\n\r\n\n\x1a\r\r\n\n\x1a\x02", 12),
                       std::string("\r\n\x1a\n\r\n\n\x1a\x1a\r\n\x03", 12),
                       std::string("\n\x1a\r\n\x1a\n\r\n\n\x1a\r\x04", 12)};
  const auto text_byte = [planes = text_bytes.planes](int c, int r, int p) {
    return static_cast<int>(static_cast<unsigned char>(planes[p][r * 6 + c]));
  };
  cases.push_back({"BytesATextModeStreamWouldChange", text_bytes,
                   Ppm(6, 2, 255,
                       [&](int c, int r) -> Rgb {
                         return {text_byte(c, r, 0), text_byte(c, r, 1), text_byte(c, r, 2)};
                       }),
                   Pgm(6, 2, 255, [&](int c, int r) { return text_byte(c, r, 3); }), ""});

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
                   Ppm(65535, 1, 255,
                       [](int c, int) {
                         return Rgb{c == 0 ? 7 : 0, 0, 0};
                       }),
                   Pgm(65535, 1, 255, Zero), "ximconv: unable to complete channel: 0 / 1 (0%)\n"});
  return cases;
}

struct Mode {
  const char* name;
  bool from_stdin;
  enum { kNoAlpha, kAlphaFile, kAlphaStdout } alpha;
  bool dash_operand = false;  // name the input "-" rather than leave it out
};

constexpr Mode kModes[] = {
    {"FileNoAlpha", false, Mode::kNoAlpha},
    {"StdinNoAlpha", true, Mode::kNoAlpha},
    {"FileAlphaFile", false, Mode::kAlphaFile},
    {"StdinAlphaFile", true, Mode::kAlphaFile},
    {"FileAlphaStdout", false, Mode::kAlphaStdout},
    {"DashAlphaStdout", true, Mode::kAlphaStdout, true},
};

struct Outcome {
  RunResult run;
  std::string alpha_path;
  std::string alpha;  // the alpha file, when one was asked for
  bool alpha_exists = false;
  std::string left_beside;  // what the run left beside the alpha file
};

// Where a run's outputs go, when not to the defaults (standard output to a
// file that is read back, the alpha file to a fresh name).
struct Placement {
  std::string stdout_path;
  std::string alpha_path;
  const std::string* alpha_before = nullptr;  // the alpha file's bytes before the run
};

// Runs the binary on `xim` in `mode`.
Outcome RunMode(const std::string& xim, const Mode& mode, const Placement& place = {}) {
  ScratchDir dir;
  const std::string input = (dir / "in.xim").string();
  const std::string alpha =
      place.alpha_path.empty() ? (dir / "alpha.pgm").string() : place.alpha_path;
  WriteFile(input, xim);
  if (place.alpha_before != nullptr) WriteFile(alpha, *place.alpha_before);
  std::vector<std::string> args;
  if (mode.alpha == Mode::kAlphaFile) args.push_back("-alphaout=" + alpha);
  if (mode.alpha == Mode::kAlphaStdout) args.insert(args.end(), {"--alphaout", "-"});
  RunStreams streams;
  streams.stdout_path = place.stdout_path;
  if (mode.from_stdin) {
    streams.stdin_path = input;
    if (mode.dash_operand) args.push_back("-");
  } else {
    args.push_back(input);
  }
  Outcome outcome;
  outcome.run = RunProgram(kBinary, args, streams);
  outcome.alpha_path = alpha;
  outcome.alpha_exists = std::filesystem::exists(alpha);
  outcome.left_beside = LeftBeside(alpha);
  if (std::filesystem::is_regular_file(alpha)) outcome.alpha = ReadFile(alpha);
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
        if (c.maxval_clamped)
          expected_err += ClampWarning(c.maxval_clamped, "'" + o.alpha_path + "'");
      } else {
        EXPECT_FALSE(o.alpha_exists);
      }
      EXPECT_EQ(o.run.err, expected_err);
    }
  }
}

}  // namespace

namespace {

// A failed run: the whole diagnostic text, exit status 1, and no image.
struct Failure {
  const char* name;
  std::string xim;
  std::vector<std::string> args;  // the input file's name goes where "IN" is, or last
  std::string err;
};

std::vector<Failure> FailureCases() {
  const std::string reader_header =
      "ximconv: can't read xim header\nximconv: can't read Xim file\n";
  const std::string reader_data = "ximconv: can't read xim data\nximconv: can't read Xim file\n";
  XimBuilder size_version;
  size_version.header_size = 512;
  size_version.version = 2;
  XimBuilder version;
  version.version = 2;
  XimBuilder one_bit = Direct(1, 8, 2);
  one_bit.bits_channel = 1;
  XimBuilder two_channels = Direct(2, 8, 2);
  XimBuilder five_channels = Direct(5, 8, 2);
  XimBuilder seventeen = Direct(3, 2, 2);
  seventeen.bits_channel = 17;
  XimBuilder negative_bits = Direct(3, 2, 2);
  negative_bits.bits_channel = -8;
  XimBuilder negative_width = Direct(3, 2, 0);
  negative_width.width = -3;
  negative_width.bytes_per_line = 4;
  XimBuilder negative_height = Direct(3, 2, 0);
  negative_height.height = -2;
  negative_height.bytes_per_line = -4;
  XimBuilder huge_plane = Direct(3, 2, 0);
  huge_plane.bytes_per_line = 65535;  // -1 as a 16-bit field
  huge_plane.height = 5;
  XimBuilder near_4gib = Direct(3, 32767, 0);
  near_4gib.height = 131075;  // 32767 x 131075 is 4294934525
  XimBuilder wraps_small = Direct(3, 2, 0);
  wraps_small.bytes_per_line = 32767;
  wraps_small.height = 131077;  // 4295032859, whose low 32 bits are 32763
  wraps_small.planes = {std::string(32763 * 3, 'x')};
  XimBuilder wraps_to_zero = Direct(3, 2, 0);
  wraps_to_zero.bytes_per_line = -32768;
  wraps_to_zero.height = 131072;  // -2^32
  XimBuilder two_to_31 = Direct(3, 2, 0);
  two_to_31.bytes_per_line = -32768;
  two_to_31.height = -65536;  // a positive 2^31
  return {
      {"TooManyArguments",
       Direct(3, 2, 2).Bytes(),
       {"extra.xim"},
       "ximconv: Too many arguments.  The only argument accepted\nis the input file "
       "specificaton\n"},
      {"UnknownOption",
       Direct(3, 2, 2).Bytes(),
       {"-beta=1"},
       "ximconv: unknown option '-beta=1' (try 'ximconv --help')\n"},
      {"ControlCharactersInAnOptionAreEscaped",
       Direct(3, 2, 2).Bytes(),
       {"-be\nta\x1b=1"},
       "ximconv: unknown option '-be\\nta\\x1b=1' (try 'ximconv --help')\n"},
      {"AlphaoutWithoutValue",
       "",
       {"IN", "-alphaout"},
       "ximconv: option '-alphaout' needs a value (try 'ximconv --help')\n"},
      {"ShortHeader",
       std::string(1000, ' '),
       {},
       "ximconv: ReadXimHeader: unable to read file header\n" + reader_header},
      {"HeaderSizeBeforeVersion",
       size_version.Bytes(),
       {},
       "ximconv: ReadXimHeader: header size mismatch\n" + reader_header},
      {"Version",
       version.Bytes(),
       {},
       "ximconv: ReadXimHeader: incorrect Image_file version\n" + reader_header},
      {"NegativePlaneSize",
       huge_plane.Bytes(),
       {},
       "ximconv: ReadXimImage: -1 bytes per line by 5 lines is not a valid plane size\n" +
           reader_data},
      {"PlaneOf4GiB",
       near_4gib.Bytes(),
       {},
       "ximconv: ReadXimImage: 32767 bytes per line by 131075 lines is not a valid plane size\n" +
           reader_data},
      {"PlaneSizeWrapsToASmallOne",
       wraps_small.Bytes(),
       {},
       "ximconv: ReadXimImage: 32767 bytes per line by 131077 lines is not a valid plane size\n" +
           reader_data},
      {"PlaneSizeWrapsToZero",
       wraps_to_zero.Bytes(),
       {},
       "ximconv: ReadXimImage: -32768 bytes per line by 131072 lines is not a valid plane size\n" +
           reader_data},
      {"TwoNegativesMakingAPlaneOf2GiB",
       two_to_31.Bytes(),
       {},
       "ximconv: ReadXimImage: -32768 bytes per line by -65536 lines is not a valid plane size\n" +
           reader_data},
      {"OneBitImage",
       one_bit.Bytes(),
       {},
       "ximconv: unknown Xim file type, nchannels == 1, bits_channel == 1\n"},
      {"TwoChannels",
       two_channels.Bytes(),
       {},
       "ximconv: unknown Xim file type, nchannels == 2, bits_channel == 8\n"},
      {"FiveChannels",
       five_channels.Bytes(),
       {},
       "ximconv: unknown Xim file type, nchannels == 5, bits_channel == 8\n"},
      {"SeventeenBits",
       seventeen.Bytes(),
       {},
       "ximconv: can't handle 17 bits per sample: only 1 to 16 bits are supported\n"},
      {"NegativeBits",
       negative_bits.Bytes(),
       {},
       "ximconv: can't handle -8 bits per sample: only 1 to 16 bits are supported\n"},
      {"NegativeWidth",
       negative_width.Bytes(),
       {},
       "ximconv: can't write a PPM image of negative size -3 x 0\n"},
      {"NegativeHeight",
       negative_height.Bytes(),
       {},
       "ximconv: unable to complete channel: 0 / 8 (0%)\n"
       "ximconv: can't write a PPM image of negative size 2 x -2\n"},
      {"NegativeWidthAlphaToStdout",
       negative_width.Bytes(),
       {"-alphaout=-"},
       "ximconv: can't write a PGM image of negative size -3 x 0\n"},
  };
}

// What a failing run writes on standard error in `mode`: with the PGM image
// on standard output, its header is the one refused.
std::string ErrorInMode(std::string err, const Mode& mode) {
  if (mode.alpha != Mode::kAlphaStdout) return err;
  for (std::size_t at = err.find("PPM image"); at != std::string::npos; at = err.find("PPM", at)) {
    err.replace(at, 3, "PGM");
  }
  return err;
}

TEST(EndToEnd, FailuresSayWhyAndWriteNoImage) {
  const std::string earlier = "an earlier image, kept";
  for (const Failure& c : FailureCases()) {
    if (!c.args.empty()) {
      // Command-line errors: the input file's place is fixed by the case.
      SCOPED_TRACE(c.name);
      ScratchDir dir;
      const std::string input = (dir / "in.xim").string();
      WriteFile(input, c.xim);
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
// program gives: the same images, the same lines, the same failures.
TEST(EndToEnd, TheConversionInMemoryMatchesTheProgram) {
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const Success& c : SuccessCases()) inputs.emplace_back(c.name, c.xim.Bytes());
  for (const Failure& c : FailureCases()) {
    if (c.args.empty()) inputs.emplace_back(c.name, c.xim);
  }
  for (const char* example : {"colormap.xim", "rgb.xim", "rgba.xim"}) {
    inputs.emplace_back(example, ReadFile(std::string(XIMCONV_SOURCE_DIR "/examples/") + example));
  }
  ScratchDir dir;
  const std::string input = (dir / "in.xim").string();
  for (const auto& [name, xim] : inputs) {
    SCOPED_TRACE(name);
    WriteFile(input, xim);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(xim.data());
    const RunResult ppm_run = RunProgram(kBinary, {input});
    const MemoryConversion ppm = ConvertXimBytes(bytes, xim.size(), true, false);
    EXPECT_EQ(ppm.converted, ppm_run.status == 0);
    EXPECT_TRUE(ppm.ppm == ppm_run.out);
    EXPECT_EQ(ppm.messages, ppm_run.err);
    const RunResult pgm_run = RunProgram(kBinary, {"-alphaout=-", input});
    const MemoryConversion pgm = ConvertXimBytes(bytes, xim.size(), false, true);
    EXPECT_EQ(pgm.converted, pgm_run.status == 0);
    EXPECT_TRUE(pgm.pgm == pgm_run.out);
    EXPECT_EQ(pgm.messages, pgm_run.err);
  }
}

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

TEST(EndToEnd, MessagesCarryTheNameAsInvoked) {
  SKIP_ON_WINDOWS("it runs the program through a symbolic link");
#if !defined(_WIN32)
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
#endif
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
  const std::string input = (dir / "in.xim").string();
  const std::string xim = Direct(4, 3, 2).Bytes();
  WriteFile(input, xim);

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
  const std::string input = (dir / "in.xim").string();
  WriteFile(input, Direct(4, 3, 2).Bytes());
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
#if !defined(_WIN32)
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

// A write error ends the run with its one line and status 1, never a
// signal, wherever the input comes from.
TEST(EndToEnd, FullOutputsFailLoudly) {
  SKIP_ON_WINDOWS("Windows has no /dev/full");
#if !defined(_WIN32)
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
#endif
}

TEST(EndToEnd, AClosedPipeWithSigpipeIgnoredIsAWriteError) {
  SKIP_ON_WINDOWS("it runs a POSIX shell pipeline");
#if !defined(_WIN32)
  ScratchDir dir;
  const std::string input = (dir / "in.xim").string();
  const std::string err = (dir / "err").string();
  const std::string status = (dir / "status").string();
  WriteFile(input, Direct(3, 2000, 2000).Bytes());
  // SIGPIPE stays ignored in the program; the reader takes one byte and goes.
  const char* script =
      "trap '' PIPE; (\"$0\" < \"$1\" 2> \"$2\"; echo $? > \"$3\") | head -c 1 > /dev/null";
  const RunResult run = RunProgram("/bin/sh", {"-c", script, kBinary, input, err, status});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(status), "1\n");
  EXPECT_EQ(ReadFile(err), "ximconv: error writing standard output: Broken pipe\n");
#endif
}

TEST(EndToEnd, ARowThatDoesNotFitInMemoryFailsCleanly) {
  SKIP_ON_WINDOWS("it limits memory with the POSIX shell");
#if !defined(_WIN32)
#ifdef XIMCONV_SANITIZED
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
#ifdef XIMCONV_EMULATED
  GTEST_SKIP() << "the emulator needs more address space than the limit leaves";
#endif
  // A pixel row of 1.2 GB, from a file of a few bytes, under a 256 MB limit.
  const XimBuilder wide = WideRow(100000000);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    ScratchDir dir;
    const std::string input = (dir / "in.xim").string();
    const std::string alpha = (dir / "alpha.pgm").string();
    WriteFile(input, wide.Bytes());
    std::string command = "ulimit -v 262144; exec \"$0\"";
    if (mode.alpha == Mode::kAlphaFile) command += " -alphaout=\"$2\"";
    if (mode.alpha == Mode::kAlphaStdout) command += " -alphaout=-";
    command += mode.from_stdin ? " < \"$1\"" : " \"$1\"";
    const RunResult run = RunProgram("/bin/sh", {"-c", command, kBinary, input, alpha});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "ximconv: out of memory allocating a row of 100000000 elements\n");
  }
#endif
}

#if !defined(_WIN32)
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
#endif

TEST(EndToEnd, NoImageIsReadFromATerminalOrWrittenToOne) {
  SKIP_ON_WINDOWS("it needs a POSIX pseudo-terminal");
#if !defined(_WIN32)
  PseudoTerminal tty;
  ASSERT_FALSE(tty.slave.empty()) << "no pseudo-terminal";
  ScratchDir dir;
  const std::string input = (dir / "in.xim").string();
  const std::string alpha = (dir / "alpha.pgm").string();
  WriteFile(input, Direct(4, 3, 2).Bytes());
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
#endif
}

TEST(EndToEnd, ClosedStandardStreams) {
  SKIP_ON_WINDOWS("it closes descriptors with the POSIX shell");
#if !defined(_WIN32)
  ScratchDir dir;
  const std::string input = (dir / "in.xim").string();
  const std::string alpha = (dir / "alpha.pgm").string();
  // Short, so that the reader has a line to report.
  XimBuilder b = Direct(4, 3, 2);
  b.planes.resize(3);
  WriteFile(input, b.Bytes());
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
#endif
}

// The alpha image may not go into a pipe, FIFO or file that is also an input
// or standard output: it would hang, or mix two images in one stream.
TEST(EndToEnd, TheAlphaOutputSharesNoObjectWithTheOtherStreams) {
  SKIP_ON_WINDOWS("it needs POSIX pipes, FIFOs and /dev/stdout");
#if !defined(_WIN32)
  ScratchDir dir;
  const std::string input = (dir / "in.xim").string();
  const std::string fifo = (dir / "fifo").string();
  const std::string out = (dir / "out").string();
  WriteFile(input, Direct(4, 3, 2).Bytes());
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
#endif
}

TEST(EndToEnd, ReadErrorsAreNotShortFiles) {
  SKIP_ON_WINDOWS("Windows opens no directory as standard input");
#if !defined(_WIN32)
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
#endif
}

// A non-blocking pipe whose data comes late converts exactly as a file.
TEST(EndToEnd, ASlowNonBlockingPipeIsWaitedFor) {
  SKIP_ON_WINDOWS("Windows has no non-blocking pipes");
#if !defined(_WIN32)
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
#endif
}

// Planes larger than one stretch of a pipe read convert from a pipe as from
// a file, whole or cut off inside a plane's second stretch.
TEST(EndToEnd, LargePlanesThroughAPipe) {
  SKIP_ON_WINDOWS("it needs a POSIX shell");
#if !defined(_WIN32)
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
    const std::string input = (dir / "in.xim").string();
    const std::string alpha = (dir / "alpha.pgm").string();
    WriteFile(input, c.xim.Bytes());
    const RunResult run = RunProgram(
        "/bin/sh", {"-c", "cat \"$1\" | \"$0\" -alphaout=\"$2\"", kBinary, input, alpha});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(run.out == c.ppm);
    EXPECT_TRUE(ReadFile(alpha) == c.pgm);
  }
#endif
}

// Whole blocks of zeros may be left as holes in a regular file; wherever the
// output goes, they must read back as zeros and leave the rest in place.
TEST(EndToEnd, RunsOfZerosReadBackAsZerosWhereverTheOutputGoes) {
  SKIP_ON_WINDOWS("it places the output with the POSIX shell");
#if !defined(_WIN32)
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
    const std::string input = (dir / "in.xim").string();
    const std::string alpha = (dir / "alpha.pgm").string();
    const std::string output = (dir / "out").string();
    WriteFile(input, b.Bytes());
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
#endif
}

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
    const std::string input = (dir / "in.xim").string();
    WriteFile(input, xim.Bytes());
    const RunResult run = RunProgram(kBinary, {input}, {"", kNullDevice});
    EXPECT_EQ(run.status, 0) << run.err;
#ifndef XIMCONV_SANITIZED  // the sanitizers' own bookkeeping grows with the planes
    if (run.peak_kib >= 0) {
      EXPECT_LT(run.peak_kib, 64 * 1024) << "planes of " << xim.bytes_per_line * xim.height;
    }
#endif
  }
}

}  // namespace

namespace {

bool Exists(const char* path) { return std::filesystem::exists(path); }

// Skips a test whose tool is missing, except where XIMCONV_REQUIRE_TOOLS is
// set (CI sets it), where a missing tool fails it instead.
#define SKIP_WITHOUT_TOOL(reason)                                            \
  do {                                                                       \
    if (std::getenv("XIMCONV_REQUIRE_TOOLS") != nullptr) FAIL() << (reason); \
    GTEST_SKIP() << (reason);                                                \
  } while (false)

// Every successful output, decoded by an independent reader (Pillow) and
// compared with the expected image.
TEST(Conformance, AnIndependentDecoderReadsEveryOutput) {
  SKIP_ON_WINDOWS("it runs Python from the Linux side");
  const char* python = "/usr/bin/python3";
  if (!Exists(python)) SKIP_WITHOUT_TOOL(std::string("no ") + python);
  int checked = 0;
  for (const Success& c : SuccessCases()) {
    ScratchDir dir;
    const std::string input = (dir / "in.xim").string();
    const std::string alpha = (dir / "alpha.pgm").string();
    WriteFile(input, c.xim.Bytes());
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
    const std::string input = (dir / "in.xim").string();
    const std::string alpha = (dir / "alpha.pgm").string();
    WriteFile(input, xim.Bytes());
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
