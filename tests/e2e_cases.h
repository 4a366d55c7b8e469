// What the end-to-end tests share: the program under test, the table of
// successful conversions and of failures, the output modes, and a run of the
// program in a mode.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "expected_images.h"
#include "support.h"
#include "xim_builder.h"

inline const std::string kBinary = XIMCONV_BINARY;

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

inline std::string ClampWarning(int maxval, const std::string& output) {
  return "ximconv: warning: samples above maxval " + std::to_string(maxval) + " were written as " +
         std::to_string(maxval) + " in " + output + "\n";
}

inline std::vector<Success> SuccessCases() {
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
  // Standard input a pipe (from cat), which is read forward only, rather
  // than the file, which is read where its planes lie.
  bool piped = false;
};

inline constexpr Mode kModes[] = {
    {"FileNoAlpha", false, Mode::kNoAlpha},
    {"StdinNoAlpha", true, Mode::kNoAlpha},
    {"FileAlphaFile", false, Mode::kAlphaFile},
    {"StdinAlphaFile", true, Mode::kAlphaFile},
    {"FileAlphaStdout", false, Mode::kAlphaStdout},
    {"DashAlphaStdout", true, Mode::kAlphaStdout, true},
#if !defined(_WIN32)
    {"PipeNoAlpha", true, Mode::kNoAlpha, false, true},
    {"PipeAlphaFile", true, Mode::kAlphaFile, false, true},
    {"PipeAlphaStdout", true, Mode::kAlphaStdout, true, true},
#endif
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
inline Outcome RunMode(const std::string& xim, const Mode& mode, const Placement& place = {}) {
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
  if (mode.piped) {
    if (mode.dash_operand) args.push_back("-");
    args.insert(args.begin(),
                {"-c", "f=$1; shift; cat \"$f\" | exec \"$0\" \"$@\"", kBinary, input});
  } else if (mode.from_stdin) {
    streams.stdin_path = input;
    if (mode.dash_operand) args.push_back("-");
  } else {
    args.push_back(input);
  }
  Outcome outcome;
  outcome.run = RunProgram(mode.piped ? "/bin/sh" : kBinary, args, streams);
  outcome.alpha_path = alpha;
  outcome.alpha_exists = std::filesystem::exists(alpha);
  outcome.left_beside = LeftBeside(alpha);
  if (std::filesystem::is_regular_file(alpha)) outcome.alpha = ReadFile(alpha);
  return outcome;
}

// A failed run: the whole diagnostic text, exit status 1, and no image.
struct Failure {
  const char* name;
  std::string xim;
  std::vector<std::string> args;  // the input file's name goes where "IN" is, or last
  std::string err;
};

inline std::vector<Failure> FailureCases() {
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
  // Planes the file holds only part of, under a header no image can be
  // written for: their shortfall is said before the header is refused, from
  // a pipe too.
  XimBuilder negative_width_short = Direct(1, 0, 5, 1);
  negative_width_short.width = -3;
  negative_width_short.planes = {"ab"};
  XimBuilder negative_sizes_short = Direct(1, 0, 0);
  negative_sizes_short.width = -3;
  negative_sizes_short.height = -4;
  negative_sizes_short.bytes_per_line = -3;  // -3 x -4, a plane of 12 bytes
  negative_sizes_short.planes = {"abcde"};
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
      {"NegativeWidthPlaneCutShort",
       negative_width_short.Bytes(),
       {},
       "ximconv: unable to complete channel: 2 / 5 (40%)\n"
       "ximconv: can't write a PPM image of negative size -3 x 5\n"},
      {"NegativeSizesPlaneCutShort",
       negative_sizes_short.Bytes(),
       {},
       "ximconv: unable to complete channel: 5 / 12 (41%)\n"
       "ximconv: can't write a PPM image of negative size -3 x -4\n"},
      {"NegativeWidthAlphaToStdout",
       negative_width.Bytes(),
       {"-alphaout=-"},
       "ximconv: can't write a PGM image of negative size -3 x 0\n"},
  };
}

// What a failing run writes on standard error in `mode`: with the PGM image
// on standard output, its header is the one refused.
inline std::string ErrorInMode(std::string err, const Mode& mode) {
  if (mode.alpha != Mode::kAlphaStdout) return err;
  for (std::size_t at = err.find("PPM image"); at != std::string::npos; at = err.find("PPM", at)) {
    err.replace(at, 3, "PGM");
  }
  return err;
}
