// The library's interface: the whole conversion in memory gives exactly what
// the program gives, for every kept fuzz input and every example, from any
// number of threads at once; limits and bad arguments give statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "expected_images.h"
#include "library_run.h"
#include "support.h"
#include "xim.h"
#include "xim_builder.h"

namespace {

TEST(Library, StatusesSayWhatFailed) {
  const std::string rgb = ReadFile(XIMCONV_SOURCE_DIR "/examples/rgb.xim");
  XimBuilder unknown = Direct(3, 2, 2);
  unknown.nchannels = 2;
  XimBuilder deep = Direct(3, 2, 2);
  deep.bits_channel = 17;
  XimBuilder negative = Direct(3, 0, 0);
  negative.width = -2;
  negative.height = 0;
  negative.bytes_per_line = 3;
  const xim_limits few_pixels{100, 0};
  const xim_limits few_bytes{0, 1000};
  const struct {
    const char* name;
    std::string file;
    const xim_limits* limits;
    int status;
    std::string last_line;
  } cases[] = {
      {"Converted", rgb, nullptr, XIM_OK, ""},
      {"Damaged", rgb.substr(0, 5000), nullptr, XIM_OK,
       "ximconv: unable to complete channel: 0 / 3976 (0%)\n"},
      {"Empty", "", nullptr, XIM_NOT_XIM, "ximconv: can't read Xim file\n"},
      {"Text", "not an image at all", nullptr, XIM_NOT_XIM, "ximconv: can't read Xim file\n"},
      {"UnknownKind", unknown.Bytes(), nullptr, XIM_UNSUPPORTED,
       "ximconv: unknown Xim file type, nchannels == 2, bits_channel == 8\n"},
      {"TooDeep", deep.Bytes(), nullptr, XIM_UNSUPPORTED,
       "ximconv: can't handle 17 bits per sample: only 1 to 16 bits are supported\n"},
      {"NegativeWidth", negative.Bytes(), nullptr, XIM_UNSUPPORTED,
       "ximconv: can't write a PPM image of negative size -2 x 0\n"},
      {"PastThePixelLimit", rgb, &few_pixels, XIM_TOO_LARGE,
       "ximconv: the image is 160 x 120 pixels, more than the limit of 100\n"},
      {"PastTheByteLimit", rgb, &few_bytes, XIM_TOO_LARGE,
       "ximconv: the image needs 172832 bytes, more than the limit of 1000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = Convert(c.file, XIM_PPM, c.limits);
    EXPECT_EQ(result.status, c.status) << xim_strerror(result.status);
    EXPECT_EQ(result.image.empty(), c.status != XIM_OK);
    const std::size_t start = result.messages.rfind('\n', result.messages.size() - 2);
    EXPECT_EQ(result.messages.substr(start == std::string::npos ? 0 : start + 1), c.last_line);
  }
  unsigned char* out = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(xim_convert_memory(nullptr, 5, XIM_PPM, nullptr, &out, &size, nullptr),
            XIM_BAD_ARGUMENT);
  EXPECT_EQ(xim_convert_memory(rgb.data(), rgb.size(), static_cast<xim_image_kind>(3), nullptr,
                               &out, &size, nullptr),
            XIM_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(xim_strerror(XIM_TOO_LARGE), "too large for the caller's limits");
  EXPECT_STREQ(xim_strerror(99), "unknown status");
  EXPECT_STREQ(xim_version(), XIMCONV_VERSION);
}

// Eight threads converting good, damaged and bad files at once, many
// rounds: every result and every report is the one a single thread gets.
TEST(Library, ThreadsNeverAffectEachOther) {
  const std::string rgba = ReadFile(XIMCONV_SOURCE_DIR "/examples/rgba.xim");
  XimBuilder clamped = Direct(3, 40, 30);
  clamped.bits_channel = 4;
  const std::vector<std::string> files = {rgba, rgba.substr(0, 20000), "a text file, not an image",
                                          clamped.Bytes(),
                                          ReadFile(XIMCONV_SOURCE_DIR "/examples/colormap.xim")};
  std::vector<Result> expected;
  for (const std::string& file : files) {
    expected.push_back(Convert(file, XIM_PPM));
    expected.push_back(Convert(file, XIM_PGM));
  }
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        const std::size_t i = static_cast<std::size_t>(t + round) % files.size();
        if (!(Convert(files[i], XIM_PPM) == expected[2 * i])) ++mismatches[t];
        if (!(Convert(files[i], XIM_PGM) == expected[2 * i + 1])) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace

namespace {

// The image's rows as the whole-buffer helper gives them: its bytes past
// the header.
std::string RowsOf(const std::string& file, xim_image_kind what) {
  const Result whole = Convert(file, what);
  std::size_t at = 0;
  for (int lines = 0; lines < 3; ++lines) at = whole.image.find('\n', at) + 1;
  return whole.image.substr(at);
}

// Decodes every row of `layout` from a decoder set up by `source`.
std::string DecodeRows(const std::function<void(xim_decoder*)>& source, xim_layout layout,
                       int* status, const xim_allocator* allocator = nullptr) {
  xim_decoder* d = xim_decoder_new(allocator);
  if (d == nullptr) {
    *status = XIM_NO_MEMORY;
    return "";
  }
  source(d);
  xim_info info{};
  std::string rows;
  *status = xim_read_header(d, &info);
  if (*status == XIM_OK) *status = xim_read_image(d, &info);
  if (*status == XIM_OK) {
    const std::size_t row_bytes = xim_row_bytes(d, layout);
    rows.resize(row_bytes * static_cast<std::size_t>(std::max(info.height, 0)));
    *status = xim_decode_rows(d, layout, 0, std::max(info.height, 0), rows.data(), row_bytes);
  }
  xim_decoder_free(d);
  return rows;
}

// A callback source that hands out the file in pieces of `piece` bytes.
struct Pieces {
  const std::string* file;
  std::size_t piece;
  std::size_t at = 0;
};

std::size_t ReadPieces(void* user, void* buffer, std::size_t size, int* error) {
  auto& p = *static_cast<Pieces*>(user);
  *error = 0;
  const std::size_t take = std::min({size, p.piece, p.file->size() - p.at});
  std::memcpy(buffer, p.file->data() + p.at, take);
  p.at += take;
  return take;
}

TEST(Decoder, EverySourceGivesTheSameRows) {
  ScratchDir dir;
  for (const char* example : {"colormap.xim", "rgb.xim", "rgba.xim"}) {
    SCOPED_TRACE(example);
    const std::string file = ReadFile(std::string(XIMCONV_SOURCE_DIR "/examples/") + example);
    const std::string cut = file.substr(0, file.size() / 2);
    for (const std::string* bytes : {&file, &cut}) {
      const std::string ppm = RowsOf(*bytes, XIM_PPM);
      const std::string pgm = RowsOf(*bytes, XIM_PGM);
      const std::string path = WriteInput(dir, *bytes);
      int status = -1;
      EXPECT_TRUE(
          DecodeRows(
              [&](xim_decoder* d) { xim_set_source_memory(d, bytes->data(), bytes->size()); },
              XIM_ROWS_PPM, &status) == ppm);
      EXPECT_EQ(status, XIM_OK);
      const int fd = open(path.c_str(), O_RDONLY);
      EXPECT_TRUE(DecodeRows([&](xim_decoder* d) { xim_set_source_fd(d, fd); }, XIM_ROWS_PGM,
                             &status) == pgm);
      EXPECT_EQ(status, XIM_OK);
      close(fd);
#if !defined(_WIN32)
      // A pipe, which is read forward in whatever pieces it delivers.
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      std::thread writer([&] {
        for (std::size_t at = 0; at < bytes->size();) {
          const ssize_t n =
              write(ends[1], bytes->data() + at, std::min<std::size_t>(1000, bytes->size() - at));
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
        close(ends[1]);
      });
      EXPECT_TRUE(DecodeRows([&](xim_decoder* d) { xim_set_source_fd(d, ends[0]); }, XIM_ROWS_PPM,
                             &status) == ppm);
      EXPECT_EQ(status, XIM_OK);
      writer.join();
      close(ends[0]);
#endif
      for (const std::size_t piece : {1, 7, 4096}) {
        Pieces pieces{bytes, piece};
        EXPECT_TRUE(
            DecodeRows([&](xim_decoder* d) { xim_set_source_callback(d, ReadPieces, &pieces); },
                       XIM_ROWS_PPM, &status) == ppm)
            << piece;
        EXPECT_EQ(status, XIM_OK);
      }
    }
  }
}

// 8-bit RGBA for viewers: the PPM's and PGM's samples where the maxval is
// 255, scaled to it elsewhere, and opaque without an alpha plane.
TEST(Decoder, RgbaRowsForViewers) {
  XimBuilder four_bits = Direct(4, 3, 2);
  four_bits.bits_channel = 4;
  const struct {
    const char* name;
    std::string file;
    std::uint32_t maxval;
    bool alpha;
  } cases[] = {
      {"Rgba", ReadFile(XIMCONV_SOURCE_DIR "/examples/rgba.xim"), 255, true},
      {"Rgb", ReadFile(XIMCONV_SOURCE_DIR "/examples/rgb.xim"), 255, false},
      {"ColourMapped", ReadFile(XIMCONV_SOURCE_DIR "/examples/colormap.xim"), 255, false},
      {"FourBits", four_bits.Bytes(), 15, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const std::string rgba =
        DecodeRows([&](xim_decoder* d) { xim_set_source_memory(d, c.file.data(), c.file.size()); },
                   XIM_ROWS_RGBA8, &status);
    ASSERT_EQ(status, XIM_OK);
    const std::string ppm = RowsOf(c.file, XIM_PPM);
    const std::string pgm = RowsOf(c.file, XIM_PGM);
    ASSERT_EQ(rgba.size(), pgm.size() * 4);
    const auto scaled = [&](unsigned char v) {
      return static_cast<unsigned char>(
          (std::min<std::uint32_t>(v, c.maxval) * 255 + c.maxval / 2) / c.maxval);
    };
    for (std::size_t p = 0; p < pgm.size(); ++p) {
      for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(static_cast<unsigned char>(rgba[4 * p + k]),
                  scaled(static_cast<unsigned char>(ppm[3 * p + k])))
            << p;
      }
      ASSERT_EQ(static_cast<unsigned char>(rgba[4 * p + 3]),
                c.alpha ? scaled(static_cast<unsigned char>(pgm[p])) : 255)
          << p;
    }
  }
}

// An allocator that fails its Nth allocation and counts what it gave and
// took back.
struct Counting {
  int fail_at = 0;
  int allocations = 0;
  int outstanding = 0;
};

void* CountingAllocate(void* user, std::size_t size, int zeroed) {
  auto& c = *static_cast<Counting*>(user);
  if (++c.allocations == c.fail_at) return nullptr;
  void* memory = zeroed != 0 ? std::calloc(size, 1) : std::malloc(size);
  if (memory != nullptr) ++c.outstanding;
  return memory;
}

void CountingRelease(void* user, void* memory) {
  --static_cast<Counting*>(user)->outstanding;
  std::free(memory);
}

// Every allocation failing in turn, on each kind of image and from each
// kind of source (planes used in memory, read in bands from a file, held
// from a callback): a status, never a crash, everything given back, and the
// next decoder works.
TEST(Decoder, EachAllocationFailingInTurn) {
  XimBuilder texts = Direct(4, 5, 3);
  texts.author = "a";
  texts.date = "d";
  texts.program = "p";
  XimBuilder mapped = Direct(1, 4, 2);
  mapped.ncolors = 3;
  ScratchDir dir;
  for (const std::string& file : {texts.Bytes(), mapped.Bytes()}) {
    const std::string expected = RowsOf(file, XIM_PPM);
    const std::string path = WriteInput(dir, file);
    for (const char* source : {"memory", "file", "callback"}) {
      SCOPED_TRACE(source);
      int failures = 0;
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        Counting counting{nth};
        const xim_allocator allocator{CountingAllocate, CountingRelease, &counting};
        const int fd = open(path.c_str(), O_RDONLY);
        Pieces pieces{&file, 100};
        int status = -1;
        const std::string rows = DecodeRows(
            [&](xim_decoder* d) {
              if (std::string(source) == "memory")
                xim_set_source_memory(d, file.data(), file.size());
              if (std::string(source) == "file") xim_set_source_fd(d, fd);
              if (std::string(source) == "callback")
                xim_set_source_callback(d, ReadPieces, &pieces);
            },
            XIM_ROWS_PPM, &status, &allocator);
        close(fd);
        EXPECT_EQ(counting.outstanding, 0);
        if (status == XIM_OK) {
          EXPECT_TRUE(rows == expected);
          break;
        }
        EXPECT_EQ(status, XIM_NO_MEMORY);
        ++failures;
        ASSERT_LT(nth, 20);
      }
      // The decoder itself, and the texts or the colour map, and then the
      // planes or the bands.
      EXPECT_GE(failures, std::string(source) == "memory" ? 2 : 3);
    }
  }
}

// A file read in bands that is cut short after its header: zeros past the
// cut, one warning, and no failure.
TEST(Decoder, AFileThatShrinksGivesZerosAndAWarning) {
  const std::string file = Direct(3, 400, 400).Bytes();  // planes of 160,000 bytes
  ScratchDir dir;
  const std::string path = WriteInput(dir, file);
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  xim_decoder* d = xim_decoder_new(nullptr);
  xim_set_source_fd(d, fd);
  xim_info info{};
  ASSERT_EQ(xim_read_header(d, &info), XIM_OK);
  ASSERT_EQ(xim_read_image(d, &info), XIM_OK);
  const std::size_t cut = 1024 + 2 * 160000 + 500;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(cut)), 0);
  std::string rows(xim_row_bytes(d, XIM_ROWS_PPM) * 400, '\1');
  EXPECT_EQ(xim_decode_rows(d, XIM_ROWS_PPM, 0, 400, rows.data(), 1200), XIM_OK);
  std::string want;
  for (std::size_t i = 0; i < 160000; ++i) {
    for (std::size_t p = 0; p < 3; ++p) {
      const std::size_t at = 1024 + p * 160000 + i;
      want += at < cut ? file[at] : '\0';
    }
  }
  EXPECT_TRUE(rows == want);
  EXPECT_STREQ(xim_messages(d),
               "warning: the file descriptor became shorter while it was read; what it no "
               "longer holds reads as zeros\n");
  xim_decoder_free(d);
  close(fd);
}

TEST(Decoder, LimitsAtAndPastTheEdge) {
  const std::string rgb = ReadFile(XIMCONV_SOURCE_DIR "/examples/rgb.xim");
  const std::uint64_t pixels = 160 * 120;
  const std::uint64_t planes = std::uint64_t{3} * 160 * 120;
  const struct {
    xim_limits limits;
    int status;
  } cases[] = {
      {{pixels, 0}, XIM_OK}, {{pixels - 1, 0}, XIM_TOO_LARGE},
      {{0, planes}, XIM_OK}, {{0, planes - 1}, XIM_TOO_LARGE},
      {{0, 0}, XIM_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limits.max_pixels) + " " + std::to_string(c.limits.max_bytes));
    xim_decoder* d = xim_decoder_new(nullptr);
    xim_set_limits(d, &c.limits);
    xim_set_source_memory(d, rgb.data(), rgb.size());
    xim_info info{};
    EXPECT_EQ(xim_read_header(d, &info), c.status);
    EXPECT_EQ(info.width, 160);
    // Past a limit nothing more is read.
    EXPECT_EQ(xim_read_image(d, &info), c.status);
    EXPECT_EQ(info.held[0], c.status == XIM_OK ? pixels : 0);
    xim_decoder_free(d);
  }
}

TEST(Decoder, HeaderFacts) {
  XimBuilder b = Direct(4, 5, 3, 8);
  b.author = "someone";
  b.bits_channel = 16;
  const std::string file = b.Bytes().substr(0, 1024 + 8 * 3 * 2 + 4);
  xim_decoder* d = xim_decoder_new(nullptr);
  xim_set_source_memory(d, file.data(), file.size());
  xim_info info{};
  ASSERT_EQ(xim_read_header(d, &info), XIM_OK);
  EXPECT_EQ(info.kind, XIM_RGBA);
  EXPECT_EQ(info.maxval, 65535U);
  EXPECT_EQ(info.bytes_per_line, 8);
  EXPECT_STREQ(info.author, "someone");
  EXPECT_EQ(info.date, nullptr);
  EXPECT_EQ(info.plane_bytes, 24U);
  ASSERT_EQ(xim_read_image(d, &info), XIM_OK);
  EXPECT_EQ(info.held[0], 24U);
  EXPECT_EQ(info.held[2], 4U);
  EXPECT_EQ(info.held[3], 0U);
  EXPECT_EQ(xim_row_bytes(d, XIM_ROWS_PPM), 30U);
  EXPECT_STREQ(
      xim_messages(d),
      "unable to complete channel: 4 / 24 (16%)\nunable to complete channel: 0 / 4 (0%)\n");
  std::string row(30, '\0');
  EXPECT_EQ(xim_decode_rows(d, XIM_ROWS_PPM, 3, 1, row.data(), 30), XIM_BAD_ARGUMENT);
  EXPECT_EQ(xim_decode_rows(d, XIM_ROWS_PPM, 0, 1, row.data(), 29), XIM_BAD_ARGUMENT);
  EXPECT_EQ(xim_decode_rows(d, XIM_ROWS_PPM, 2, 1, row.data(), 30), XIM_OK);
  xim_decoder_free(d);
}

}  // namespace
