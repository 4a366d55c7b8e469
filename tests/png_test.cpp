// The library's PNG images: decoded by libpng and by Pillow, every sample
// is the PPM's and the PGM's, in the colour type, depth, sBIT and texts the
// file calls for; the bytes do not depend on the thread count; misuse gets a
// status.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "png_reading.h"
#include "support.h"
#include "xim.h"
#include "xim_builder.h"

namespace {

// The default arguments stand in this declaration alone, since C++ lets the definition in the same
// scope repeat none of them.
std::string PngOf(const std::string& file, const xim_png_options* options = nullptr,
                  int* status = nullptr, std::string* messages = nullptr);

// Declared ahead because PngOf hands it to xim_write_png before its definition, which comes
// further down.
std::size_t Append(void* user, const void* bytes, std::size_t n, int*);

// Without options the PNG comes from the one-call xim_convert_memory; with them it comes from a
// decoder that writes through Append. A test that compares a call with options to one without
// therefore also checks the two routes against each other. The string returned holds whatever was
// written, so a refused conversion is told by `status` and an empty string. `status` and
// `messages` may both be null.
std::string PngOf(const std::string& file, const xim_png_options* options, int* status,
                  std::string* messages) {
  unsigned char* out = nullptr;
  std::size_t size = 0;
  std::string png;
  if (options == nullptr) {
    char* lines = nullptr;
    const int result =
        xim_convert_memory(file.data(), file.size(), XIM_PNG, nullptr, &out, &size, &lines);
    if (status != nullptr) *status = result;
    // With no lines from the library the caller's string keeps what it held, so callers pass in an
    // empty one.
    if (messages != nullptr && lines != nullptr) *messages = lines;
    xim_free(lines);
    if (out != nullptr) png.assign(reinterpret_cast<char*>(out), size);
    xim_free(out);
    return png;
  }
  xim_decoder* d = xim_decoder_new(nullptr);
  xim_set_source_memory(d, file.data(), file.size());
  int result = xim_read_header(d, nullptr);
  // Each step runs only if the one before gave XIM_OK, so `result` ends as the first failure, and
  // nothing reaches `png` unless the planes were read.
  if (result == XIM_OK) result = xim_read_image(d, nullptr);
  if (result == XIM_OK) {
    result = xim_write_png(d, Append, &png, options);
  }
  if (status != nullptr) *status = result;
  // Copied out before xim_decoder_free, and on failure too, so that a test can look at the lines
  // of a refused call.
  if (messages != nullptr) *messages = xim_messages(d);
  xim_decoder_free(d);
  return png;
}

// What Pattern puts in each case's header, under the PNG keywords. The vectors are compared whole,
// so the order of the texts counts as well as their content.
const std::vector<std::pair<std::string, std::string>> kHeaderTexts = {
    {"Author", "Ada"}, {"Creation Time", "Mon Jan  2 15:04:05 2006"}, {"Software", "ximgen"}};

TEST(Png, LibpngReadsThePpmAndPgmSamples) {
  if (!kHaveLibpng) GTEST_SKIP() << "built without libpng";
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = c.xim.Bytes();
    const Decoded png = ReadWithLibpng(PngOf(file));
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.width, std::uint32_t(c.xim.width));
    EXPECT_EQ(png.height, std::uint32_t(c.xim.height));
    EXPECT_EQ(png.color_type, c.color_type);
    EXPECT_EQ(png.depth, c.depth);
    const std::size_t channels = c.color_type == PNG_COLOR_TYPE_RGBA ? 4 : 3;
    // One entry for each channel, all equal: "4-bit with alpha" expects {4, 4, 4, 4} and "12-bit"
    // expects {12, 12, 12}. A case with bits 0 expects no sBIT at all.
    EXPECT_EQ(png.sbit, c.bits == 0 ? std::vector<int>{} : std::vector<int>(channels, c.bits));
    EXPECT_EQ(png.palette.size(), c.palette);
    EXPECT_EQ(png.texts, kHeaderTexts);
    // ExpectSamples looks at the PGM only for an RGBA case, so an empty one will do for the
    // others.
    ExpectSamples(c, png, Converted(file, XIM_PPM),
                  c.color_type == PNG_COLOR_TYPE_RGBA ? Converted(file, XIM_PGM) : PpmOrPgm{});
  }
}

// A second decoder, run as a separate program: it prints the mode, the size and the texts, and
// leaves the samples in a file. The samples of palette images are checked against the PPM, those
// of the others against what libpng read from the same bytes.
TEST(Png, PillowReadsThePpmAndPgmSamples) {
#if defined(_WIN32)
  GTEST_SKIP() << "it runs Python from the Linux side";
#endif
  if (!kHaveLibpng) GTEST_SKIP() << "built without libpng";
  const char* python = "/usr/bin/python3";
  // A missing interpreter skips the test, but fails it where XIMCONV_REQUIRE_TOOLS is set, so that
  // a build meant to have the tools can't pass by skipping.
  if (!std::filesystem::exists(python)) SKIP_WITHOUT_TOOL(std::string("no ") + python);
  ScratchDir dir;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = c.xim.Bytes();
    const std::string png = PngOf(file);
    const Decoded libpng = ReadWithLibpng(png);
    ASSERT_TRUE(libpng.ok) << libpng.error;
    const std::string path = (dir / "image.png").string();
    const std::string samples = (dir / "samples").string();
    WriteFile(path, png);
    const RunResult run =
        RunProgram(python, {XIMCONV_SOURCE_DIR "/tests/png_pillow.py", path, samples});
    // The script's status 77 means a skip, with its output as the reason. It has to be looked at
    // before the assertion below, which takes any status but 0 as a failure.
    if (run.status == 77) SKIP_WITHOUT_TOOL(run.out);
    ASSERT_EQ(run.status, 0) << run.err;
    // Pillow gives 8 bits a sample: the top byte of a 16-bit one.
    const char* mode = c.color_type == PNG_COLOR_TYPE_PALETTE ? "P"
                       : c.color_type == PNG_COLOR_TYPE_RGBA  ? "RGBA"
                                                              : "RGB";
    const std::string lines = run.out;
    EXPECT_EQ(
        lines.substr(0, lines.find('\n')),
        std::string(mode) + " " + std::to_string(c.xim.width) + " " + std::to_string(c.xim.height));
    std::string texts;
    // Builds the lines the script should print, a keyword, a tab and the text's bytes in hex:
    // "Ada" under "Author" gives "Author", a tab and "416461". In hex a text stays on one line
    // whatever bytes it holds.
    for (const auto& [keyword, text] : kHeaderTexts) {
      static const char* hex = "0123456789abcdef";
      texts += keyword + "\t";
      // The bytes are taken as unsigned char so that b >> 4 stays within 0 to 15; a negative char
      // would index before the digits.
      for (unsigned char b : text) texts += std::string{hex[b >> 4], hex[b & 15]};
      texts += "\n";
    }
    EXPECT_EQ(lines.substr(lines.find('\n') + 1), texts);
    const std::string bytes = ReadFile(samples);
    // Starts as a copy of libpng's result to keep the width and height that ExpectSamples reads;
    // only the samples, and the palette where there is one, become Pillow's.
    Decoded pillow = libpng;
    pillow.samples.clear();
    for (unsigned char b : bytes) pillow.samples.push_back(b);
    if (c.color_type == PNG_COLOR_TYPE_PALETTE) {
      const std::string palette = ReadFile(samples + ".palette");
      pillow.palette.clear();
      // Three bytes make an entry, red, green and blue; the bound keeps the loop from reading past
      // the end if the file's size is not a multiple of three.
      for (std::size_t i = 0; i + 3 <= palette.size(); i += 3) {
        pillow.palette.push_back({static_cast<std::uint8_t>(palette[i]),
                                  static_cast<std::uint8_t>(palette[i + 1]),
                                  static_cast<std::uint8_t>(palette[i + 2])});
      }
      ExpectSamples(c, pillow, Converted(file, XIM_PPM), {});
      continue;
    }
    // The sizes must agree first, because the loop indexes both vectors by libpng's count.
    ASSERT_EQ(pillow.samples.size(), libpng.samples.size());
    for (std::size_t i = 0; i < libpng.samples.size(); ++i) {
      // A 16-bit sample 0xABCD is compared as 0xAB; samples of 8 bits are compared as they are.
      ASSERT_EQ(pillow.samples[i], c.depth == 16 ? libpng.samples[i] >> 8 : libpng.samples[i])
          << "sample " << i;
    }
  }
}

// Every field not set here is zero: no texts, alpha kept, no scaling. `struct_size` has to be
// filled in, as xim_write_png refuses a record that gives it as 0. Level 0 gives the same bytes as
// passing no options, which the next test relies on.
xim_png_options Options(int threads, int level = 0) {
  xim_png_options options{};
  options.struct_size = sizeof options;
  options.threads = threads;
  options.compression_level = level;
  return options;
}

TEST(Png, TheSameBytesOnAnyNumberOfThreads) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = c.xim.Bytes();
    // Written without options, so the loop below also holds the decoder route to the bytes of
    // xim_convert_memory.
    const std::string defaults = PngOf(file);
    for (int threads : {1, 2, 16}) {
      const xim_png_options options = Options(threads);
      EXPECT_TRUE(PngOf(file, &options) == defaults) << threads << " threads";
    }
    // Another level may deflate to other bytes, so each level is compared with itself on one
    // thread, and only its decoded samples with those of the default.
    for (int level : {1, 9}) {
      const xim_png_options one = Options(1, level);
      const xim_png_options many = Options(16, level);
      const std::string png = PngOf(file, &one);
      EXPECT_TRUE(PngOf(file, &many) == png) << "level " << level;
      if (!kHaveLibpng) continue;
      const Decoded decoded = ReadWithLibpng(png);
      ASSERT_TRUE(decoded.ok) << decoded.error;
      EXPECT_EQ(decoded.samples, ReadWithLibpng(defaults).samples) << "level " << level;
    }
  }
}

// `user` is the std::string that collects the image. Returning n says that all the bytes were
// taken; a smaller count would be a short write.
std::size_t Append(void* user, const void* bytes, std::size_t n, int*) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(bytes), n);
  return n;
}

// A source read forward in pieces of 997 bytes, as a pipe is.
struct Pieces {
  const std::string* bytes;
  std::size_t at = 0;
};

// Gives the least of what is asked for, 997 bytes and what is left. With a large buffer a file of
// 2000 bytes comes as 997, 997 and 6, and then 0, which marks the end.
std::size_t ReadPieces(void* user, void* buffer, std::size_t size, int*) {
  auto& p = *static_cast<Pieces*>(user);
  const std::size_t n = std::min({size, std::size_t{997}, p.bytes->size() - p.at});
  std::memcpy(buffer, p.bytes->data() + p.at, n);
  p.at += n;
  return n;
}

// With ignore_alpha, an image with an alpha plane is written exactly as the
// same file without that plane: RGB, its texts and samples unchanged, from
// a source read forward that never asks for the alpha rows too.
TEST(Png, IgnoringAlphaWritesTheColourPlanesAlone) {
  for (const Case& c : Cases()) {
    if (c.color_type != PNG_COLOR_TYPE_RGBA) continue;
    SCOPED_TRACE(c.name);
    XimBuilder colour = c.xim;
    colour.nchannels = 3;
    // Drops the alpha plane; the std::min keeps resize from adding empty planes to a case that has
    // fewer than three.
    colour.planes.resize(std::min<std::size_t>(colour.planes.size(), 3));
    const std::string expected = PngOf(colour.Bytes());
    // Without this, two conversions that both failed would compare equal as empty strings.
    ASSERT_FALSE(expected.empty());
    const std::string file = c.xim.Bytes();
    xim_png_options options = Options(3);
    options.ignore_alpha = 1;
    EXPECT_TRUE(PngOf(file, &options) == expected);

    Pieces pieces{&file};
    xim_decoder* d = xim_decoder_new(nullptr);
    ASSERT_EQ(xim_set_source_callback(d, ReadPieces, &pieces), XIM_OK);
    // Only the colour rows are declared, before the header is read. The write below must then
    // succeed without the PGM rows, which it would need if alpha were not ignored.
    ASSERT_EQ(xim_set_layouts(d, XIM_LAYOUT_BIT(XIM_ROWS_PPM)), XIM_OK);
    ASSERT_EQ(xim_read_header(d, nullptr), XIM_OK);
    ASSERT_EQ(xim_read_image(d, nullptr), XIM_OK);
    std::string png;
    EXPECT_EQ(xim_write_png(d, Append, &png, &options), XIM_OK);
    EXPECT_EQ(xim_finish(d), XIM_OK);
    EXPECT_TRUE(png == expected);
    xim_decoder_free(d);
    if (!kHaveLibpng) continue;
    const Decoded decoded = ReadWithLibpng(png);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.color_type, PNG_COLOR_TYPE_RGB);
  }
}

// From a file read where it lies, and from a source read forward whose
// last plane stays in it until its rows are decoded, the bytes the file in
// memory gives, and the same lines.
TEST(Png, EverySourceGivesTheSameBytes) {
  ScratchDir dir;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = c.xim.Bytes();
    std::string lines;
    // The reference for both the bytes and the messages. It goes through xim_convert_memory, whose
    // warnings name the output "standard output".
    const std::string expected = PngOf(file, nullptr, nullptr, &lines);
    const std::string path = (dir / "image.xim").string();
    WriteFile(path, file);
    FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // Made anew for each case, and read only in the forward pass, so it starts at the first byte
    // there.
    Pieces pieces{&file};
    for (const bool forward : {false, true}) {
      SCOPED_TRACE(forward ? "read forward" : "a file");
      xim_decoder* d = xim_decoder_new(nullptr);
      // The warnings include the output's name, so the decoder is given the one the reference
      // lines carry; otherwise the comparison of messages would fail for the clamped cases.
      xim_set_output_name(d, XIM_ROWS_PPM, "standard output");
      xim_set_output_name(d, XIM_ROWS_PGM, "standard output");
      if (forward) {
        ASSERT_EQ(xim_set_source_callback(d, ReadPieces, &pieces), XIM_OK);
        // A palette image is written from its index rows, the others from colour and alpha rows.
        // The source can't go back for rows it was not asked to keep, so the layouts are set
        // before reading starts.
        const unsigned layouts = c.color_type == PNG_COLOR_TYPE_PALETTE
                                     ? XIM_LAYOUT_BIT(XIM_ROWS_INDEX8)
                                     : XIM_LAYOUT_BIT(XIM_ROWS_PPM) | XIM_LAYOUT_BIT(XIM_ROWS_PGM);
        ASSERT_EQ(xim_set_layouts(d, layouts), XIM_OK);
      } else {
        // The descriptor still belongs to `in`, which is closed only after the decoder that uses
        // it has been freed.
        ASSERT_EQ(xim_set_source_fd(d, fileno(in)), XIM_OK);
      }
      ASSERT_EQ(xim_read_header(d, nullptr), XIM_OK);
      ASSERT_EQ(xim_read_image(d, nullptr), XIM_OK);
      std::string png;
      const xim_png_options options = Options(4);
      EXPECT_EQ(xim_write_png(d, Append, &png, &options), XIM_OK);
      EXPECT_EQ(xim_finish(d), XIM_OK);
      EXPECT_TRUE(png == expected);
      EXPECT_EQ(xim_messages(d), lines);
      xim_decoder_free(d);
    }
    std::fclose(in);
  }
}

TEST(Png, TextsAsLatin1AllowsThem) {
  if (!kHaveLibpng) GTEST_SKIP() << "built without libpng";
  XimBuilder b = Pattern(3, 4, 3, 8);
  // Byte 0xe9 is a Latin-1 letter and stays; the control bytes 0x01 and 0x1f each become '?'.
  b.author = "Ren\xe9\x01\x1f";
  // The tab, 0x7f, 0x85 and 0x9f each become '?', while 0xa0 and 0xff, the two ends of Latin-1's
  // upper printable range, stay.
  b.program = "tab\there\x7f\x85\x9f\xa0\xff";
  // An empty field gives no text at all: "Creation Time" is absent from the expected list.
  b.date = "";
  // The caller's texts follow the header's in the order given. Keywords are cleaned as the texts
  // are, and a line break in a text becomes '?' too.
  const xim_png_text extra[] = {{"Thumb::URI", "file:///tmp/a%20b.xim"},
                                {"Thumb::MTime", "1700000000"},
                                {"Odd\x85key", "line\nbreak"}};
  xim_png_options options = Options(1);
  options.texts = extra;
  options.text_count = 3;
  int status = -1;
  const Decoded png = ReadWithLibpng(PngOf(b.Bytes(), &options, &status));
  ASSERT_EQ(status, XIM_OK);
  ASSERT_TRUE(png.ok) << png.error;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Author", "Ren\xe9??"},
      {"Software", "tab?here???\xa0\xff"},
      {"Thumb::URI", "file:///tmp/a%20b.xim"},
      {"Thumb::MTime", "1700000000"},
      {"Odd?key", "line?break"}};
  EXPECT_EQ(png.texts, expected);

  // Keywords PNG cannot hold.
  for (const char* keyword : {"", " lead", "trail ", "two  spaces",
                              "a keyword longer than seventy-nine bytes, which is the most that "
                              "PNG lets one be"}) {
    SCOPED_TRACE(keyword);
    const xim_png_text bad[] = {{keyword, "x"}};
    options.texts = bad;
    options.text_count = 1;
    int refused = -1;
    EXPECT_TRUE(PngOf(b.Bytes(), &options, &refused).empty());
    EXPECT_EQ(refused, XIM_BAD_ARGUMENT);
  }
  const xim_png_text missing[] = {{"Title", nullptr}};
  options.texts = missing;
  PngOf(b.Bytes(), &options, &status);
  EXPECT_EQ(status, XIM_BAD_ARGUMENT);
  // `text_count` is still 1 here, so this is a count with no array behind it, which is refused
  // like the null text above.
  options.texts = nullptr;
  PngOf(b.Bytes(), &options, &status);
  EXPECT_EQ(status, XIM_BAD_ARGUMENT);
}

struct Failing {
  std::size_t room;  // bytes it takes before it fails
  std::size_t calls = 0;
};

// Takes what fits, then reports a full device. With room for 100000 and a first write of 65536, it
// takes them all, takes at most 34464 of the next, and after that returns 0 with ENOSPC.
std::size_t WriteUntilFull(void* user, const void*, std::size_t size, int* error) {
  auto& f = *static_cast<Failing*>(user);
  ++f.calls;
  if (f.room == 0) {
    *error = ENOSPC;
    return 0;
  }
  const std::size_t n = std::min(size, f.room);
  f.room -= n;
  return n;
}

// Claims to have taken everything and keeps nothing, for calls where only the status matters.
std::size_t Discard(void*, const void*, std::size_t size, int*) { return size; }

TEST(Png, MisuseGetsAStatus) {
  // The pixels come to 301 * 700 * 4 = 842800 bytes, enough that the writer below with room for
  // 100000 fails partway through the image data.
  const std::string file = Pattern(4, 301, 700, 8).Bytes();
  xim_decoder* d = xim_decoder_new(nullptr);
  ASSERT_EQ(xim_write_png(nullptr, Discard, nullptr, nullptr), XIM_BAD_ARGUMENT);
  ASSERT_EQ(xim_set_source_memory(d, file.data(), file.size()), XIM_OK);
  // The calls must come in the order source, header, image, write. The same decoder goes on after
  // each refusal, so a refused write must leave it able to carry on.
  EXPECT_EQ(xim_write_png(d, Discard, nullptr, nullptr), XIM_BAD_ARGUMENT);  // no header
  ASSERT_EQ(xim_read_header(d, nullptr), XIM_OK);
  EXPECT_EQ(xim_write_png(d, Discard, nullptr, nullptr), XIM_BAD_ARGUMENT);  // no planes
  ASSERT_EQ(xim_read_image(d, nullptr), XIM_OK);
  EXPECT_EQ(xim_write_png(d, nullptr, nullptr, nullptr), XIM_BAD_ARGUMENT);
  xim_png_options options = Options(2);
  // One byte short of the full record is refused, although the shorter record of an older release
  // is accepted in a later test: the size has to be one that a release really had.
  options.struct_size = sizeof options - 1;
  EXPECT_EQ(xim_write_png(d, Discard, nullptr, &options), XIM_BAD_ARGUMENT);
  options.struct_size = 0;
  EXPECT_EQ(xim_write_png(d, Discard, nullptr, &options), XIM_BAD_ARGUMENT);
  // The values just outside the levels 0 to 9.
  for (int level : {-1, 10}) {
    options = Options(2, level);
    EXPECT_EQ(xim_write_png(d, Discard, nullptr, &options), XIM_BAD_ARGUMENT) << level;
  }
  options = Options(-1);
  EXPECT_EQ(xim_write_png(d, Discard, nullptr, &options), XIM_BAD_ARGUMENT);

  // A writer that fails at once, in the middle of the image data, or that
  // takes a byte at a time and then fails: the threads end, the status says.
  for (int threads : {1, 8}) {
    options = Options(threads);
    // Room 0 fails on the very first write; 100000 fails once image data is under way, when other
    // threads may still be deflating.
    for (std::size_t room : {std::size_t{0}, std::size_t{100000}}) {
      Failing full{room};
      EXPECT_EQ(xim_write_png(d, WriteUntilFull, &full, &options), XIM_WRITE_ERROR)
          << threads << " threads, room " << room;
    }
  }
  // After all that, the decoder still writes the whole image.
  options = Options(3);
  EXPECT_EQ(xim_write_png(d, Discard, nullptr, &options), XIM_OK);
  xim_decoder_free(d);

  // PNG holds no image without pixels.
  for (const auto& [width, height] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{-3, 5}}) {
    // Built with no pixels, and given its size afterwards, so that PatternImage is never asked for
    // planes of a negative width.
    XimBuilder empty = Pattern(3, 0, 0, 8);
    empty.width = width;
    empty.height = height;
    empty.bytes_per_line = 1;
    int status = -1;
    std::string messages;
    EXPECT_TRUE(PngOf(empty.Bytes(), nullptr, &status, &messages).empty());
    EXPECT_EQ(status, XIM_UNSUPPORTED) << width << " x " << height;
    // The message gives the size as the header has it, sign included: "-3 x 5".
    EXPECT_NE(messages.find("can't write a PNG image of " + std::to_string(width) + " x " +
                            std::to_string(height) + " pixels\n"),
              std::string::npos)
        << messages;
  }
}

// Both sizes at zero, as Options leaves them, ask for the image itself. Zero in only one of them
// is refused, as a later test shows.
xim_png_options Scaled(int width, int height, int threads = 1) {
  xim_png_options options = Options(threads);
  options.scaled_width = width;
  options.scaled_height = height;
  return options;
}

// The same image with every alpha byte it lacks as 255, its lines as long
// as its width: a row's pixels are its plane's bytes from row * bytes per
// line on, into the next line's where the lines are shorter.
XimBuilder WithOpaqueAlpha(XimBuilder b) {
  const auto width = static_cast<std::size_t>(b.width);
  const auto line = static_cast<std::size_t>(b.bytes_per_line);
  const auto height = static_cast<std::size_t>(b.height);
  // A missing plane becomes an empty one, which the loop then turns wholly into fill.
  b.planes.resize(4);
  for (std::size_t p = 0; p < 4; ++p) {
    std::string plane(width * height, p == 3 ? '\xff' : '\0');
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        if (y * line + x < b.planes[p].size()) plane[y * width + x] = b.planes[p][y * line + x];
      }
    }
    b.planes[p] = plane;
  }
  // Set only once all the planes are laid out anew, since the offsets above use the old line
  // length.
  b.bytes_per_line = b.width;
  return b;
}

// A thumbnail: the scaled picture, 8 bits a sample, RGBA where the file has
// alpha, RGB otherwise (colour-mapped and deep images too), without sBIT,
// with the header's and the caller's texts; alpha the file lacks is opaque.
TEST(Png, AScaledPictureIsWrittenAsXimDecodeScaledGivesIt) {
  if (!kHaveLibpng) GTEST_SKIP() << "built without libpng";
  std::vector<Case> cases = Cases();
  {
    XimBuilder b = Pattern(4, 13, 11, 8);
    b.bytes_per_line = 9;  // columns 9 to 12 show the next line's bytes, none in the last
    for (int p = 0; p < 4; ++p) b.planes[p] = PatternPlane(9, 11, p);
    cases.push_back({"lines shorter than the width, with alpha", b, PNG_COLOR_TYPE_RGBA, 8, 8, 0});
  }
  const xim_png_text thumb[] = {{"Thumb::URI", "file:///tmp/a.xim"}};
  for (const Case& c : cases) {
    const std::string file = c.xim.Bytes();
    const bool alpha = c.color_type == PNG_COLOR_TYPE_RGBA;
    // xim_decode_scaled works on the file as given, so for RGBA the expected picture comes from a
    // copy whose missing alpha is filled in as opaque. Without alpha the file is its own
    // reference.
    const std::string reference = alpha ? WithOpaqueAlpha(c.xim).Bytes() : file;
    const int w = int(c.xim.width);
    const int h = int(c.xim.height);
    // For a 13 x 11 image these are 13 x 11, 7 x 4, 1 x 11 and 1 x 1. None is larger than the
    // image, as a larger size is refused.
    for (const auto& [width, height] :
         {std::pair{w, h}, std::pair{(w + 1) / 2, (h + 2) / 3}, std::pair{1, h}, std::pair{1, 1}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(width) + " x " +
                   std::to_string(height));
      xim_png_options options = Scaled(width, height);
      options.texts = thumb;
      options.text_count = 1;
      int status = -1;
      const std::string png = PngOf(file, &options, &status);
      ASSERT_EQ(status, XIM_OK);
      const Decoded decoded = ReadWithLibpng(png);
      ASSERT_TRUE(decoded.ok) << decoded.error;
      EXPECT_EQ(decoded.width, std::uint32_t(width));
      EXPECT_EQ(decoded.height, std::uint32_t(height));
      EXPECT_EQ(decoded.color_type, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB);
      EXPECT_EQ(decoded.depth, 8);
      EXPECT_TRUE(decoded.sbit.empty());
      EXPECT_TRUE(decoded.palette.empty());
      // A copy, because the caller's text is added after the header's for this comparison only.
      auto texts = kHeaderTexts;
      texts.emplace_back("Thumb::URI", "file:///tmp/a.xim");
      EXPECT_EQ(decoded.texts, texts);
      EXPECT_EQ(decoded.samples, ScaledPicture(reference, alpha, width, height));
      // Bands deflated on threads join as they do for the image itself.
      xim_png_options many = Scaled(width, height, 8);
      many.texts = thumb;
      many.text_count = 1;
      EXPECT_TRUE(PngOf(file, &many) == png);
    }
    if (alpha) {
      SCOPED_TRACE(c.name);
      xim_png_options options = Scaled((w + 1) / 2, h);
      options.ignore_alpha = 1;
      const Decoded rgb = ReadWithLibpng(PngOf(file, &options));
      ASSERT_TRUE(rgb.ok) << rgb.error;
      EXPECT_EQ(rgb.color_type, PNG_COLOR_TYPE_RGB);
      // The colour planes alone are compared, so the file itself serves as the reference, with no
      // need to fill in its alpha.
      EXPECT_EQ(rgb.samples, ScaledPicture(file, false, (w + 1) / 2, h));
    }
  }
}

TEST(Png, AScaledPictureOfABadSizeOrAnOlderRecord) {
  const std::string file = Pattern(3, 13, 11, 8).Bytes();
  for (const auto& [width, height] :
       {std::pair{5, 0}, std::pair{0, 5}, std::pair{-1, 5}, std::pair{14, 11}, std::pair{13, 12}}) {
    const xim_png_options options = Scaled(width, height);
    int status = -1;
    EXPECT_TRUE(PngOf(file, &options, &status).empty());
    EXPECT_EQ(status, XIM_BAD_ARGUMENT) << width << " x " << height;
  }
  // Release 1.1.0's record, which ends after ignore_alpha, still asks for
  // the image itself, whatever lies past it.
  xim_png_options older = Scaled(5, 5);
  // The end of ignore_alpha rounded up to the record's alignment, as sizeof would round it for a
  // struct that ended there. With an alignment of 8, an end at 44 would give 48, and an end at 48
  // would stay 48.
  older.struct_size = static_cast<std::uint32_t>(
      (offsetof(xim_png_options, ignore_alpha) + sizeof(int) + alignof(xim_png_options) - 1) /
      alignof(xim_png_options) * alignof(xim_png_options));
  int status = -1;
  EXPECT_TRUE(PngOf(file, &older, &status) == PngOf(file));
  EXPECT_EQ(status, XIM_OK);
}

TEST(Png, ClampedSamplesAreWarnedOnceAsThePpmWarns) {
  int status = -1;
  std::string messages;
  // Five bits make the maxval 2^5 - 1 = 31, and Pattern, unlike Held, leaves bytes above that in
  // the planes, so both colour and alpha samples are clamped.
  PngOf(Pattern(4, 11, 5, 5).Bytes(), nullptr, &status, &messages);
  EXPECT_EQ(status, XIM_OK);
  // One image, one line, though its colour and its alpha were both clamped.
  EXPECT_EQ(messages, "warning: samples above maxval 31 were written as 31 in standard output\n");
}

}  // namespace
