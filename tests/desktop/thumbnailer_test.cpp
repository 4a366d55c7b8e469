// ximconv-thumbnailer run as a file manager runs it: its PNG image read
// back by libpng (and once by Pillow) is the library's scaled picture of
// the file at the size asked for, with the Thumb:: texts; a file it cannot
// make a thumbnail of gets a line, a non-zero status and no output file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "png_reading.h"
#include "support.h"
#include "xim.h"
#include "xim_builder.h"

namespace {

// The scaled picture of `file` as the library gives it, alpha the file
// lacks taken as opaque: the picture of the same image with its alpha
// plane filled up with 255 after the bytes it holds.
std::vector<std::uint32_t> Expected(XimBuilder b, bool alpha, int width, int height) {
  if (alpha) {
    const std::size_t plane =
        static_cast<std::size_t>(b.bytes_per_line) * static_cast<std::size_t>(b.height);
    b.planes.resize(4);
    for (std::size_t p = 0; p < 3; ++p) b.planes[p].resize(plane, '\0');
    b.planes[3].resize(plane, '\xff');
  }
  return ScaledPicture(b.Bytes(), alpha, width, height);
}

struct Thumbnail {
  const char* name;
  XimBuilder xim;
  int size;   // -s
  int width;  // of the thumbnail
  int height;
  bool alpha;  // RGBA, not RGB
};

XimBuilder Colormapped(int width, int height) {
  XimBuilder b = Pattern(1, width, height, 8);
  AddPatternColormap(&b);
  return b;
}

std::vector<Thumbnail> Thumbnails() {
  std::vector<Thumbnail> cases;
  // Wider than tall, taller than wide, each rounded to the nearest.
  cases.push_back({"rgb", Pattern(3, 300, 200, 8), 128, 128, 85, false});
  cases.push_back({"rgb, taller", Pattern(3, 70, 301, 8), 64, 15, 64, false});
  cases.push_back({"rgba", Pattern(4, 257, 190, 8), 100, 100, 74, true});
  cases.push_back({"colour-mapped", Colormapped(180, 120), 128, 128, 85, false});
  cases.push_back({"12-bit", Pattern(3, 140, 90, 12), 64, 64, 41, false});
  cases.push_back({"16-bit with alpha", Pattern(4, 90, 140, 16), 64, 41, 64, true});
  // Never larger than the image.
  cases.push_back({"smaller than the size", Pattern(4, 31, 17, 8), 256, 31, 17, true});
  cases.push_back({"one row", Pattern(3, 500, 1, 8), 128, 128, 1, false});
  {
    // Cut short in the alpha plane: what it lacks is opaque.
    XimBuilder b = Pattern(4, 200, 150, 8);
    b.planes[3].resize(200 * 40 + 77);
    cases.push_back({"cut short in its alpha", b, 128, 128, 96, true});
  }
  {
    // Cut short in the red plane: no colour after, all of it opaque.
    XimBuilder b = Pattern(4, 120, 80, 8);
    b.planes[0].resize(120 * 30);
    b.planes.resize(1);
    cases.push_back({"cut short in its colour", b, 64, 64, 43, true});
  }
  return cases;
}

const std::string kThumbnailer = XIMCONV_THUMBNAILER;

TEST(Thumbnailer, ThePngIsTheScaledPictureWithTheThumbTexts) {
  if (!kHaveLibpng) GTEST_SKIP() << "built without libpng";
  ScratchDir dir;
  for (const Thumbnail& c : Thumbnails()) {
    SCOPED_TRACE(c.name);
    const std::string input = (dir / "in put.xim").string();
    const std::string output = (dir / "thumbnail.png").string();
    WriteFile(input, c.xim.Bytes());
    std::filesystem::remove(output);
    // A path, as %i gives it, and a file:// URI, as %u does.
    for (const bool uri : {false, true}) {
      SCOPED_TRACE(uri ? "a URI" : "a path");
      const std::string encoded = "file://" + dir.path.string() + "/in%20put.xim";
      const RunResult run =
          RunProgram(kThumbnailer, {"-s", std::to_string(c.size), uri ? encoded : input, output});
      ASSERT_EQ(run.status, 0) << run.err;
      const Decoded png = ReadWithLibpng(ReadFile(output));
      ASSERT_TRUE(png.ok) << png.error;
      EXPECT_EQ(png.width, std::uint32_t(c.width));
      EXPECT_EQ(png.height, std::uint32_t(c.height));
      EXPECT_EQ(png.depth, 8);
      EXPECT_EQ(png.color_type, c.alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB);
      EXPECT_EQ(png.samples, Expected(c.xim, c.alpha, c.width, c.height));
      struct stat facts {};
      ASSERT_EQ(stat(input.c_str(), &facts), 0);
      const std::vector<std::pair<std::string, std::string>> texts = {
          {"Author", "Ada"},
          {"Creation Time", "Mon Jan  2 15:04:05 2006"},
          {"Software", "ximgen"},
          {"Thumb::URI", encoded},
          {"Thumb::MTime", std::to_string(static_cast<long long>(facts.st_mtime))},
          {"Thumb::Size", std::to_string(static_cast<long long>(facts.st_size))},
          {"Thumb::Mimetype", "image/x-xim"},
          {"Thumb::Image::Width", std::to_string(c.xim.width)},
          {"Thumb::Image::Height", std::to_string(c.xim.height)}};
      EXPECT_EQ(png.texts, texts);
    }
  }
}

// Pillow, as a Python file manager's would, reads the same pixels.
TEST(Thumbnailer, PillowReadsTheThumbnail) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) SKIP_WITHOUT_TOOL(std::string("no ") + python);
  ScratchDir dir;
  const XimBuilder b = Pattern(4, 257, 190, 8);
  WriteFile(dir / "in.xim", b.Bytes());
  const std::string output = (dir / "thumbnail.png").string();
  const RunResult run = RunProgram(kThumbnailer, {"-s", "100", (dir / "in.xim").string(), output});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string samples = (dir / "samples").string();
  const RunResult pillow =
      RunProgram(python, {XIMCONV_SOURCE_DIR "/tests/png_pillow.py", output, samples});
  if (pillow.status == 77) SKIP_WITHOUT_TOOL(pillow.out);
  ASSERT_EQ(pillow.status, 0) << pillow.err;
  EXPECT_EQ(pillow.out.substr(0, pillow.out.find('\n')), "RGBA 100 74");
  const std::string bytes = ReadFile(samples);
  EXPECT_EQ(std::vector<std::uint32_t>(bytes.begin(), bytes.end()).size(), 100u * 74 * 4);
  std::vector<std::uint32_t> read;
  for (unsigned char c : bytes) read.push_back(c);
  EXPECT_EQ(read, Expected(b, true, 100, 74));
}

TEST(Thumbnailer, RefusesWithALineAndLeavesNoFile) {
  ScratchDir dir;
  XimBuilder huge = Pattern(3, 0, 0, 8);
  huge.width = 100000;
  huge.height = 100000;  // 10^10 pixels, past the library's limit; no planes
  huge.bytes_per_line = 100;
  XimBuilder empty = Pattern(3, 0, 7, 8);
  empty.bytes_per_line = 1;
  XimBuilder deep = Pattern(3, 5, 5, 8);
  deep.nchannels = 2;  // no kind the library converts
  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> options;
    std::string line;
  } cases[] = {
      {"not Xim", "P6\n3 2\n255\n" + std::string(1100, 'x'), {}, "not an Xim file"},
      {"a header cut short", Pattern(3, 4, 4, 8).Header().substr(0, 600), {}, "not an Xim file"},
      {"past the library's limit", huge.Bytes(), {}, "too large"},
      {"past the caller's cap", Pattern(3, 40, 30, 8).Bytes(), {"-m", "1199"}, "too large"},
      {"no pixels", empty.Bytes(), {}, "has no thumbnail"},
      {"an unconverted kind", deep.Bytes(), {}, "does not convert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = (dir / "in.xim").string();
    WriteFile(input, c.file);
    std::vector<std::string> args = c.options;
    for (const std::string& arg :
         {std::string("-s"), std::string("128"), input, (dir / "out.png").string()}) {
      args.push_back(arg);
    }
    const RunResult run = RunProgram(kThumbnailer, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
  }
  // A cap the image is within is no refusal.
  WriteFile(dir / "in.xim", Pattern(3, 40, 30, 8).Bytes());
  EXPECT_EQ(RunProgram(kThumbnailer, {"-m", "1200", "-s", "16", (dir / "in.xim").string(),
                                      (dir / "out.png").string()})
                .status,
            0);

  // Command lines it cannot use, and URIs of nothing local.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"in.xim", "out.png"},
                                             {"-s", "0", "in.xim", "out.png"},
                                             {"-s", "12x", "in.xim", "out.png"},
                                             {"-s", "64", "in.xim"},
                                             {"-q", "64", "in.xim", "out.png"}}) {
    EXPECT_EQ(RunProgram(kThumbnailer, args).status, 2) << args[0];
  }
  for (const std::string uri : {"http://example.org/a.xim", "file://elsewhere/a.xim",
                                "file:///tmp/a%00.xim", "file:///tmp/a%2.xim"}) {
    const RunResult run = RunProgram(kThumbnailer, {"-s", "64", uri, (dir / "uri.png").string()});
    EXPECT_EQ(run.status, 1) << uri;
    EXPECT_NE(run.err.find("not a local file:// URI"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "uri.png"));
  }
}

// A file cut short is thumbnailed, its damage reported.
TEST(Thumbnailer, SaysWhatAFileCutShortLacks) {
  ScratchDir dir;
  XimBuilder b = Pattern(4, 50, 40, 8);
  b.planes[3].resize(10);
  WriteFile(dir / "in.xim", b.Bytes());
  const RunResult run =
      RunProgram(kThumbnailer, {"-s", "32", (dir / "in.xim").string(), (dir / "out.png").string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("unable to complete channel"), std::string::npos) << run.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "out.png"));
}

// Every input the fuzzers keep: fed to the library in seeded pieces of
// random sizes and written as a scaled picture, and given to the
// thumbnailer as a file. Whatever the input, a status, never a crash; a
// PNG image that decodes, or no output at all.
TEST(Thumbnailer, TheFuzzCorporaInRandomPieces) {
  std::mt19937 random(20261219);
  ScratchDir dir;
  int files = 0;
  for (const char* corpus : {"fuzz/corpus", "fuzz/decoder_corpus"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(XIMCONV_SOURCE_DIR "/") + corpus)) {
      SCOPED_TRACE(entry.path().string());
      ++files;
      const std::string file = ReadFile(entry.path());
      xim_decoder* d = xim_decoder_new(nullptr);
      xim_limits limits{};
      limits.max_pixels = 1 << 22;  // a large declared image is refused, not averaged for long
      ASSERT_EQ(xim_set_limits(d, &limits), XIM_OK);
      ASSERT_EQ(xim_set_source_push(d), XIM_OK);
      for (std::size_t at = 0; at < file.size();) {
        const std::size_t piece = std::min<std::size_t>(
            file.size() - at, std::uniform_int_distribution<>(0, 3000)(random));
        ASSERT_EQ(xim_feed(d, file.data() + at, piece), XIM_OK);
        at += piece;
      }
      ASSERT_EQ(xim_feed_end(d), XIM_OK);
      xim_info info{};
      info.struct_size = sizeof info;
      int status = xim_read_header(d, &info);
      if (status == XIM_OK) status = xim_read_image(d, &info);
      if (status == XIM_OK && info.width > 0 && info.height > 0) {
        xim_png_options options{};
        options.struct_size = sizeof options;
        options.threads = 1;
        options.scaled_width = std::max(1, info.width / 3);
        options.scaled_height = std::max(1, info.height / 2);
        std::string png;
        if (xim_write_png(
                d,
                [](void* user, const void* bytes, std::size_t n, int*) {
                  static_cast<std::string*>(user)->append(static_cast<const char*>(bytes), n);
                  return n;
                },
                &png, &options) == XIM_OK &&
            kHaveLibpng) {
          const Decoded decoded = ReadWithLibpng(png);
          EXPECT_TRUE(decoded.ok) << decoded.error;
        }
      }
      xim_decoder_free(d);

      const std::string input = (dir / "in.xim").string();
      const std::string output = (dir / "out.png").string();
      WriteFile(input, file);
      const RunResult run = RunProgram(kThumbnailer, {"-m", "4194304", "-s", "64", input, output});
      ASSERT_TRUE(run.status == 0 || run.status == 1) << run.status << run.err;
      EXPECT_EQ(std::filesystem::exists(output), run.status == 0);
      if (run.status == 0 && kHaveLibpng) {
        const Decoded decoded = ReadWithLibpng(ReadFile(output));
        EXPECT_TRUE(decoded.ok) << decoded.error;
      }
      std::filesystem::remove(output);
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
