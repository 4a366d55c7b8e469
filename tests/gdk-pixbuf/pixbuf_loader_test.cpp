// The gdk-pixbuf loader as GTK viewers use it, through gdk-pixbuf itself:
// GDK_PIXBUF_MODULE_FILE names a loaders.cache made in the build directory
// with this build's loader alone, and XDG_DATA_DIRS a MIME database built
// there, by which gdk-pixbuf picks a loader for a file on Linux. Pixels are
// compared with the PPM and PGM images the library converts the same file
// to, which are the program's bytes.
// The backend's records, for the loader's signature.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ppm_samples.h"
#include "xim.h"
#include "xim_builder.h"

namespace {

#define SKIP_WITHOUT_TOOL(reason)                                            \
  do {                                                                       \
    if (std::getenv("XIMCONV_REQUIRE_TOOLS") != nullptr) FAIL() << (reason); \
    GTEST_SKIP() << (reason);                                                \
  } while (false)

std::uint8_t To8(std::uint32_t v, std::uint32_t maxval) {
  return static_cast<std::uint8_t>((v * 255 + maxval / 2) / maxval);
}

// What a viewer must show: the program's samples scaled to 8 bits, and
// its alpha, but opaque where the file lacks the alpha byte.
struct Expected {
  int width = 0, height = 0, channels = 3;
  std::vector<std::uint8_t> pixels;  // width * channels bytes a row
};

Expected ExpectedPixels(const XimBuilder& b, const std::string& file) {
  Expected e;
  e.width = static_cast<int>(b.width);
  e.height = static_cast<int>(b.height);
  const bool alpha = b.nchannels == 4 && b.planes.size() == 4;
  e.channels = alpha ? 4 : 3;
  const PpmOrPgm ppm = Converted(file, XIM_PPM);
  const PpmOrPgm pgm = alpha ? Converted(file, XIM_PGM) : PpmOrPgm{};
  const std::size_t plane = static_cast<std::size_t>(b.bytes_per_line * b.height);
  const std::size_t alpha_start = 1024 + 3 * plane;
  const std::size_t alpha_held = file.size() > alpha_start ? file.size() - alpha_start : 0;
  for (int y = 0; y < e.height; ++y) {
    for (int x = 0; x < e.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * e.width + x;
      for (int k = 0; k < 3; ++k) e.pixels.push_back(To8(ppm.samples.at(3 * i + k), ppm.maxval));
      if (!alpha) continue;
      const std::size_t at = static_cast<std::size_t>(y * b.bytes_per_line + x);
      e.pixels.push_back(
          x < b.bytes_per_line && at >= alpha_held ? 255 : To8(pgm.samples.at(i), pgm.maxval));
    }
  }
  return e;
}

// The pixbuf's pixels without the padding at the end of its rows.
std::vector<std::uint8_t> PixelsOf(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guchar* p = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> out;
  for (int y = 0; y < height; ++y) {
    out.insert(out.end(), p + y * stride,
               p + y * stride + static_cast<std::size_t>(width) * channels);
  }
  return out;
}

void ExpectShows(GdkPixbuf* pixbuf, const Expected& e, const std::string& name) {
  ASSERT_NE(pixbuf, nullptr) << name;
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), e.width) << name;
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), e.height) << name;
  EXPECT_EQ(gdk_pixbuf_get_n_channels(pixbuf), e.channels) << name;
  EXPECT_EQ(gdk_pixbuf_get_has_alpha(pixbuf), e.channels == 4) << name;
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf), 8) << name;
  const std::vector<std::uint8_t> got = PixelsOf(pixbuf);
  ASSERT_EQ(got.size(), e.pixels.size()) << name;
  const auto wrong = std::mismatch(got.begin(), got.end(), e.pixels.begin());
  if (wrong.first != got.end()) {
    const std::size_t at = static_cast<std::size_t>(wrong.first - got.begin());
    const std::size_t pixel = at / e.channels;
    ADD_FAILURE() << name << ": pixel (" << pixel % e.width << ", " << pixel / e.width
                  << ") sample " << at % e.channels << " is " << int(*wrong.first) << ", not "
                  << int(*wrong.second);
  }
}

// What a loader fed in pieces reported, and when.
struct Progress {
  int prepared = 0;
  int width = 0, height = 0;                 // asked for at size-prepared, 0 for none
  std::vector<std::pair<int, int>> updates;  // first row, rows
};

void OnSizePrepared(GdkPixbufLoader* loader, int, int, gpointer user) {
  const auto* p = static_cast<Progress*>(user);
  if (p->width > 0) gdk_pixbuf_loader_set_size(loader, p->width, p->height);
}

void OnPrepared(GdkPixbufLoader*, gpointer user) { ++static_cast<Progress*>(user)->prepared; }

void OnUpdated(GdkPixbufLoader*, int x, int y, int width, int height, gpointer user) {
  EXPECT_EQ(x, 0);
  (void)width;
  static_cast<Progress*>(user)->updates.push_back({y, height});
}

// A loader of type "xim", with its signals recorded in `progress`.
GdkPixbufLoader* XimLoader(Progress* progress) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("xim", &error);
  EXPECT_NE(loader, nullptr) << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  if (loader == nullptr) return nullptr;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), progress);
  g_signal_connect(loader, "area-prepared", G_CALLBACK(OnPrepared), progress);
  g_signal_connect(loader, "area-updated", G_CALLBACK(OnUpdated), progress);
  return loader;
}

// What a loader gave: its pixbuf (a reference of ours) or its error.
struct Loaded {
  Loaded() = default;
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  GdkPixbuf* pixbuf = nullptr;
  std::string message;
  int code = -1;
  // Rows reported before the last piece was written.
  int rows_before_end = 0;
  ~Loaded() {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }
};

// Feeds `file` in pieces of 1 to `largest` bytes, seeded, and closes the
// loader.
void LoadInPieces(const std::string& file, std::uint32_t seed, std::size_t largest,
                  Progress* progress, Loaded* result) {
  GdkPixbufLoader* loader = XimLoader(progress);
  ASSERT_NE(loader, nullptr);
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> piece(1, std::max<std::size_t>(largest, 1));
  GError* error = nullptr;
  bool ok = true;
  for (std::size_t at = 0; ok && at < file.size();) {
    const std::size_t n = std::min(piece(random), file.size() - at);
    if (at + n == file.size()) {
      for (const auto& [first, rows] : progress->updates) result->rows_before_end += rows;
    }
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file.data()) + at, n,
                                 &error);
    at += n;
  }
  if (ok)
    ok = gdk_pixbuf_loader_close(loader, &error);
  else
    gdk_pixbuf_loader_close(loader, nullptr);
  if (ok) {
    result->pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (result->pixbuf != nullptr) g_object_ref(result->pixbuf);
  }
  if (error != nullptr) {
    result->message = error->message;
    result->code = error->code;
    g_error_free(error);
  }
  g_object_unref(loader);
}

std::string Option(GdkPixbuf* pixbuf, const char* key) {
  const char* value = gdk_pixbuf_get_option(pixbuf, key);
  return value != nullptr ? value : "(none)";
}

// The files the from-file tests load, in a folder of this process's own
// (the installed loader's test runs these tests too, at the same time),
// removed when it ends.
struct TempFolder {
  std::filesystem::path path =
      std::filesystem::path(testing::TempDir()) / ("gdk_pixbuf_test." + std::to_string(getpid()));
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::string WriteTemp(const std::string& name, const std::string& bytes) {
  static const TempFolder folder;
  std::filesystem::create_directories(folder.path);
  const std::string path = (folder.path / name).string();
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The cases: each kind of image a viewer meets, with patterns that show a
// swapped channel or a shifted column, odd sides and padded rows.
struct Case {
  const char* name;
  XimBuilder image;
  std::size_t cut = 0;  // bytes the file is cut to; 0 for whole
  const char* damage = "(none)";
};

XimBuilder WithTexts(XimBuilder b) {
  b.author = "A. N. Author";
  b.date = "Sat Dec 19 2026";
  b.program = "xim_builder";
  return b;
}

XimBuilder Colormapped() {
  XimBuilder b = PatternImage(1, 37, 23, 40);
  AddPatternColormap(&b);
  return b;
}

XimBuilder Deep() {
  XimBuilder b = PatternImage(3, 29, 17, 29);
  b.bits_channel = 12;
  return b;
}

XimBuilder Clamped() {
  XimBuilder b = PatternImage(4, 19, 13, 19);
  b.bits_channel = 7;
  return b;
}

std::vector<Case> Cases() {
  const XimBuilder rgba = PatternImage(4, 31, 21, 33);
  const std::size_t rgba_plane = 33 * 21;
  return {
      {"rgb", WithTexts(PatternImage(3, 41, 27, 43))},
      {"rgba", rgba},
      {"colormapped", Colormapped()},
      {"deep", Deep()},
      {"clamped", Clamped(), 0, "clamped"},
      {"rgb cut in green", PatternImage(3, 41, 27, 43), 1024 + 43 * 27 + 500, "short"},
      {"rgba cut in alpha", rgba, 1024 + 3 * rgba_plane + 5 * 33 + 7, "short"},
      {"rgba without alpha", rgba, 1024 + 3 * rgba_plane, "short"},
      {"colormapped cut", Colormapped(), 1024 + 300, "short"},
  };
}

std::string FileOf(const Case& c) {
  std::string file = c.image.Bytes();
  if (c.cut != 0) file.resize(c.cut);
  return file;
}

TEST(GdkPixbufLoader, ShowsTheProgramsPixelsFedInPieces) {
  std::uint32_t seed = 1;
  for (const Case& c : Cases()) {
    const std::string file = FileOf(c);
    const Expected expected = ExpectedPixels(c.image, file);
    for (const std::size_t largest : {1, 97, 4096, 1 << 20}) {
      const std::string name = std::string(c.name) + ", pieces up to " + std::to_string(largest);
      Progress progress;
      Loaded loaded;
      LoadInPieces(file, seed++, largest, &progress, &loaded);
      ExpectShows(loaded.pixbuf, expected, name);
      if (loaded.pixbuf == nullptr) {
        ADD_FAILURE() << name << ": " << loaded.message;
        continue;
      }
      EXPECT_EQ(progress.prepared, 1) << name;
      EXPECT_EQ(Option(loaded.pixbuf, "xim::damage"), c.damage) << name;
      // Every row reported, each once, top down.
      int next = 0;
      for (const auto& [first, rows] : progress.updates) {
        EXPECT_EQ(first, next) << name;
        next = first + rows;
      }
      EXPECT_EQ(next, expected.height) << name;
    }
  }
}

TEST(GdkPixbufLoader, ReportsRowsBeforeTheEnd) {
  // Planes are row after row, so a file fed slowly has its first rows
  // whole long before its last byte comes.
  const XimBuilder b = PatternImage(3, 64, 48, 64);
  const std::string file = b.Bytes();
  Progress progress;
  Loaded loaded;
  LoadInPieces(file, 7, 64, &progress, &loaded);
  ASSERT_NE(loaded.pixbuf, nullptr) << loaded.message;
  EXPECT_GT(loaded.rows_before_end, 0);
  EXPECT_LT(loaded.rows_before_end, 48);
  EXPECT_GT(progress.updates.size(), 2u);

  // The rows reported early are already the image's, before the rest comes.
  GdkPixbufLoader* loader = XimLoader(&progress);
  ASSERT_NE(loader, nullptr);
  const std::size_t half = 1024 + 2 * 64 * 48 + 64 * 20 + 10;
  ASSERT_TRUE(
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file.data()), half, nullptr));
  GdkPixbuf* partial = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(partial, nullptr);
  const Expected expected = ExpectedPixels(b, file);
  const std::vector<std::uint8_t> got = PixelsOf(partial);
  const std::size_t row = 64 * 3;
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 20 * row, expected.pixels.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + 21 * row, got.end(), [](std::uint8_t v) { return v == 0; }))
      << "rows not yet come show blank";
  gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
}

TEST(GdkPixbufLoader, HeaderTextsAreTextOptions) {
  XimBuilder b = WithTexts(PatternImage(3, 5, 4, 5));
  b.program = "caf\xe9";  // Latin-1, not UTF-8
  Progress progress;
  Loaded loaded;
  LoadInPieces(b.Bytes(), 3, 300, &progress, &loaded);
  ASSERT_NE(loaded.pixbuf, nullptr) << loaded.message;
  EXPECT_EQ(Option(loaded.pixbuf, "tEXt::Author"), "A. N. Author");
  EXPECT_EQ(Option(loaded.pixbuf, "tEXt::Creation Time"), "Sat Dec 19 2026");
  EXPECT_EQ(Option(loaded.pixbuf, "tEXt::Software"), "caf\xc3\xa9");
  Loaded bare;
  LoadInPieces(PatternImage(3, 5, 4, 5).Bytes(), 3, 300, &progress, &bare);
  ASSERT_NE(bare.pixbuf, nullptr) << bare.message;
  EXPECT_EQ(Option(bare.pixbuf, "tEXt::Author"), "(none)");
}

// The library's scaled picture of the whole file, in `layout`.
std::vector<std::uint8_t> Scaled(const std::string& file, xim_layout layout, int width,
                                 int height) {
  xim_decoder* decoder = xim_decoder_new(nullptr);
  const int channels = layout == XIM_ROWS_RGBA8 ? 4 : 3;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * channels);
  EXPECT_EQ(xim_set_source_memory(decoder, file.data(), file.size()), XIM_OK);
  EXPECT_EQ(xim_read_header(decoder, nullptr), XIM_OK);
  EXPECT_EQ(xim_read_image(decoder, nullptr), XIM_OK);
  EXPECT_EQ(xim_decode_scaled(decoder, layout, width, height, out.data(),
                              static_cast<std::size_t>(width) * channels),
            XIM_OK);
  xim_decoder_free(decoder);
  return out;
}

TEST(GdkPixbufLoader, SmallerSizeIsTheLibrarysScaledPicture) {
  struct Size {
    int width, height;
  };
  for (const Case& c : Cases()) {
    const std::string file = FileOf(c);
    const bool alpha = c.image.nchannels == 4;
    for (const Size size :
         {Size{7, 5}, Size{int(c.image.width) / 2, int(c.image.height)}, Size{1, 1}}) {
      const std::string name = std::string(c.name) + " at " + std::to_string(size.width) + "x" +
                               std::to_string(size.height);
      Progress progress;
      progress.width = size.width;
      progress.height = size.height;
      Loaded loaded;
      LoadInPieces(file, 11, 500, &progress, &loaded);
      ASSERT_NE(loaded.pixbuf, nullptr) << name << ": " << loaded.message;
      ASSERT_EQ(gdk_pixbuf_get_width(loaded.pixbuf), size.width) << name;
      ASSERT_EQ(gdk_pixbuf_get_height(loaded.pixbuf), size.height) << name;
      const std::vector<std::uint8_t> got = PixelsOf(loaded.pixbuf);
      const std::vector<std::uint8_t> rgba =
          Scaled(file, alpha ? XIM_ROWS_RGBA8 : XIM_ROWS_RGB8, size.width, size.height);
      if (c.cut == 0 || !alpha) {
        EXPECT_TRUE(got == rgba) << name;
        continue;
      }
      // Cut short in the alpha plane: the picture's rows wholly above the
      // cut are the library's RGBA picture, those wholly below it its RGB
      // picture made opaque.
      const std::vector<std::uint8_t> rgb = Scaled(file, XIM_ROWS_RGB8, size.width, size.height);
      const std::size_t alpha_start =
          1024 + 3 * std::size_t(c.image.bytes_per_line * c.image.height);
      const std::size_t held = c.cut - std::min(c.cut, alpha_start);
      const std::int64_t line = c.image.bytes_per_line, h = c.image.height;
      const std::int64_t whole_rows = std::int64_t(held) / line;
      const std::int64_t touched_rows = (std::int64_t(held) + line - 1) / line;
      for (int y = 0; y < size.height; ++y) {
        const bool delivered = (y + 1) * h <= whole_rows * size.height;
        const bool missing = y * h >= touched_rows * size.height;
        for (int x = 0; x < size.width; ++x) {
          const std::size_t i = std::size_t(y) * size.width + x;
          if (delivered) {
            for (int k = 0; k < 4; ++k) EXPECT_EQ(got[4 * i + k], rgba[4 * i + k]) << name;
          } else if (missing) {
            for (int k = 0; k < 3; ++k) EXPECT_EQ(got[4 * i + k], rgb[3 * i + k]) << name;
            EXPECT_EQ(got[4 * i + 3], 255) << name << " at " << x << ", " << y;
          }
        }
      }
    }
  }
}

TEST(GdkPixbufLoader, LargerSizeIsTheImageScaledByGdkPixbuf) {
  const XimBuilder b = WithTexts(PatternImage(3, 10, 8, 10));
  Progress progress;
  progress.width = 20;
  progress.height = 16;
  Loaded loaded;
  LoadInPieces(b.Bytes(), 5, 300, &progress, &loaded);
  ASSERT_NE(loaded.pixbuf, nullptr) << loaded.message;
  EXPECT_EQ(gdk_pixbuf_get_width(loaded.pixbuf), 20);
  EXPECT_EQ(gdk_pixbuf_get_height(loaded.pixbuf), 16);
  EXPECT_EQ(Option(loaded.pixbuf, "tEXt::Author"), "A. N. Author");
}

TEST(GdkPixbufLoader, RefusesWithAReason) {
  XimBuilder huge = PatternImage(3, 1, 1, 1);
  huge.width = 20000;
  huge.height = 20000;  // 4 * 10^8 pixels, past the library's default of 2^28
  huge.bytes_per_line = 20000;
  XimBuilder two = PatternImage(2, 4, 4, 4);
  XimBuilder empty = PatternImage(3, 0, 5, 0);
  XimBuilder version = PatternImage(3, 4, 4, 4);
  version.version = 2;
  const struct {
    const char* name;
    std::string file;
    GdkPixbufError code;
    const char* says;
  } cases[] = {
      {"too large", huge.Header(), GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "too large"},
      {"two channels", two.Bytes(), GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "2 channel(s) of 8 bits"},
      {"no pixels", empty.Bytes(), GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "0 x 5"},
      {"version 2", version.Bytes(), GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Not an Xim image"},
      {"short header", PatternImage(3, 4, 4, 4).Bytes().substr(0, 600),
       GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Not an Xim image"},
  };
  for (const auto& c : cases) {
    Progress progress;
    Loaded loaded;
    LoadInPieces(c.file, 2, 700, &progress, &loaded);
    EXPECT_EQ(loaded.pixbuf, nullptr) << c.name;
    EXPECT_EQ(loaded.code, c.code) << c.name << ": " << loaded.message;
    EXPECT_NE(loaded.message.find(c.says), std::string::npos) << c.name << ": " << loaded.message;
    EXPECT_EQ(progress.prepared, 0) << c.name;
  }
}

// From a file, as a viewer opens one: gdk-pixbuf picks the loader by the
// MIME type GIO gives the file, from the database built for the tests,
// which replaces the system's before GIO first reads one.
#if defined(XIMCONV_TEST_MIME_DIR)
const bool kMimeDatabase = [] {
  setenv("XDG_DATA_HOME", XIMCONV_TEST_MIME_DIR, 1);
  setenv("XDG_DATA_DIRS", XIMCONV_TEST_MIME_DIR, 1);
  return true;
}();
#else
const bool kMimeDatabase = false;
#endif
bool HaveMimeDatabase() { return kMimeDatabase; }

TEST(GdkPixbufFromFile, OpensAsTheProgramConvertsIt) {
  if (!HaveMimeDatabase()) SKIP_WITHOUT_TOOL("no MIME database was built (update-mime-database)");
  for (const Case& c : Cases()) {
    const std::string file = FileOf(c);
    const std::string path = WriteTemp(std::string(c.name) + ".xim", file);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (pixbuf == nullptr) {
      ADD_FAILURE() << c.name << ": " << (error != nullptr ? error->message : "no error");
      if (error != nullptr) g_error_free(error);
      continue;
    }
    ExpectShows(pixbuf, ExpectedPixels(c.image, file), c.name);
    EXPECT_EQ(Option(pixbuf, "xim::damage"), c.damage) << c.name;
    g_object_unref(pixbuf);
  }
}

TEST(GdkPixbufFromFile, AtSizeAndFileInfo) {
  if (!HaveMimeDatabase()) SKIP_WITHOUT_TOOL("no MIME database was built (update-mime-database)");
  const XimBuilder b = WithTexts(PatternImage(4, 40, 30, 41));
  const std::string file = b.Bytes();
  const std::string path = WriteTemp("at size.xim", file);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(path.c_str(), 20, 20, &error);
  ASSERT_NE(pixbuf, nullptr) << error->message;
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 20);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 15);
  EXPECT_TRUE(PixelsOf(pixbuf) == Scaled(file, XIM_ROWS_RGBA8, 20, 15));
  EXPECT_EQ(Option(pixbuf, "tEXt::Author"), "A. N. Author");
  g_object_unref(pixbuf);

  int width = 0, height = 0;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
  ASSERT_NE(format, nullptr);
  gchar* format_name = gdk_pixbuf_format_get_name(format);
  EXPECT_STREQ(format_name, "xim");
  g_free(format_name);
  EXPECT_EQ(width, 40);
  EXPECT_EQ(height, 30);
}

// GNOME's thumbnailer of gdk-pixbuf's formats, as a file manager starts it
// (without its sandbox): its PNG is the library's scaled picture.
TEST(GdkPixbufFromFile, GdkPixbufThumbnailerMakesTheScaledPicture) {
#if !defined(XIMCONV_GDK_PIXBUF_THUMBNAILER)
  GTEST_SKIP() << "gdk-pixbuf-thumbnailer is not run in an instrumented build (see CMakeLists.txt)";
#else
  if (!HaveMimeDatabase()) SKIP_WITHOUT_TOOL("no MIME database was built (update-mime-database)");
  if (!std::filesystem::exists(XIMCONV_GDK_PIXBUF_THUMBNAILER))
    SKIP_WITHOUT_TOOL("no gdk-pixbuf-thumbnailer (libgdk-pixbuf2.0-bin)");
  const XimBuilder b = PatternImage(4, 90, 60, 91);
  const std::string file = b.Bytes();
  const std::string in = WriteTemp("thumbnail.xim", file);
  const std::string out = WriteTemp("thumbnail.png", "");
  const std::string command =
      std::string("'" XIMCONV_GDK_PIXBUF_THUMBNAILER "' -s 45 '") + in + "' '" + out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // Read back by gdk-pixbuf's own PNG loader, by type: the tests' MIME
  // database knows Xim alone.
  std::ifstream written(out, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(written)),
                          std::istreambuf_iterator<char>());
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_NE(loader, nullptr);
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                            bytes.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* png = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  ASSERT_NE(png, nullptr) << "no PNG image in " << out;
  g_object_ref(png);
  g_object_unref(loader);
  EXPECT_EQ(gdk_pixbuf_get_width(png), 45);
  EXPECT_EQ(gdk_pixbuf_get_height(png), 30);
  EXPECT_TRUE(PixelsOf(png) == Scaled(file, XIM_ROWS_RGBA8, 45, 30));
  g_object_unref(png);
#endif
}

TEST(GdkPixbufLoader, KnowsTheTypeAndTheSignature) {
  GdkPixbufFormat* found = nullptr;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f != nullptr; f = f->next) {
    gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
    if (std::strcmp(name, "xim") == 0) found = static_cast<GdkPixbufFormat*>(f->data);
    g_free(name);
  }
  g_slist_free(formats);
  ASSERT_NE(found, nullptr);
  gchar** types = gdk_pixbuf_format_get_mime_types(found);
  ASSERT_NE(types[0], nullptr);
  EXPECT_STREQ(types[0], "image/x-xim");
  g_strfreev(types);
  gchar** extensions = gdk_pixbuf_format_get_extensions(found);
  ASSERT_NE(extensions[0], nullptr);
  EXPECT_STREQ(extensions[0], "xim");
  g_strfreev(extensions);

  // The signature, as gdk-pixbuf matches it where it does not go by GIO's
  // type: each mask byte says how its prefix byte is matched.
  const auto matches = [found](const std::string& bytes) {
    for (const GdkPixbufModulePattern* p = found->signature; p->prefix != nullptr; ++p) {
      bool all = true;
      for (std::size_t i = 0; all && p->prefix[i] != '\0'; ++i) {
        const char m = p->mask != nullptr ? p->mask[i] : ' ';
        const char b = i < bytes.size() ? bytes[i] : '\0';
        all = m == 'x' || (m == ' ' && b == p->prefix[i]) || (m == '!' && b != p->prefix[i]) ||
              (m == 'z' && b == '\0') || (m == 'n' && b != '\0');
      }
      if (all && p->relevance > 0) return true;
    }
    return false;
  };
  for (const Case& c : Cases()) EXPECT_TRUE(matches(c.image.Header())) << c.name;
  XimBuilder version = PatternImage(3, 4, 4, 4);
  version.version = 30;
  EXPECT_FALSE(matches(version.Header()));
  XimBuilder size = PatternImage(3, 4, 4, 4);
  size.header_size = 10240;
  EXPECT_FALSE(matches(size.Header()));
  EXPECT_FALSE(matches("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"));

  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/x-xim", &error);
  ASSERT_NE(loader, nullptr) << error->message;
  gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
}

// Every fuzzer input kept in the tree, fed in random pieces, seeded so that
// a failure comes back, each whole and at a smaller size: no crash, and
// either a pixbuf or an error.
TEST(GdkPixbufLoader, CorpusInRandomPieces) {
  std::uint32_t seed = 2026;
  int files = 0;
  for (const char* dir :
       {XIMCONV_SOURCE_DIR "/fuzz/corpus", XIMCONV_SOURCE_DIR "/fuzz/decoder_corpus"}) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      std::ifstream in(path, std::ios::binary);
      const std::string file((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      for (const int size : {0, 3}) {
        Progress progress;
        progress.width = size;
        progress.height = size;
        Loaded loaded;
        LoadInPieces(file, seed++, 1 + file.size() / 3, &progress, &loaded);
        EXPECT_TRUE((loaded.pixbuf != nullptr) != (loaded.code != -1)) << path;
      }
      ++files;
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
