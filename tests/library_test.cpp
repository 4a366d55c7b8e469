// The library's interface: the whole conversion in memory gives exactly what
// the program gives, for every kept fuzz input and every example, from any
// number of threads at once; limits and bad arguments give statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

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
       "ximconv: the image needs 57615 bytes, more than the limit of 1000\n"},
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
  EXPECT_EQ(xim_convert_memory(rgb.data(), rgb.size(), static_cast<xim_image_kind>(4), nullptr,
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
std::string FetchRowOfPlanes(const std::string& file, xim_image_kind what) {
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
  info.struct_size = sizeof info;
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
      const std::string ppm = FetchRowOfPlanes(*bytes, XIM_PPM);
      const std::string pgm = FetchRowOfPlanes(*bytes, XIM_PGM);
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
    const std::string ppm = FetchRowOfPlanes(c.file, XIM_PPM);
    const std::string pgm = FetchRowOfPlanes(c.file, XIM_PGM);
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
    const std::string expected = FetchRowOfPlanes(file, XIM_PPM);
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
  info.struct_size = sizeof info;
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

// The byte limit counts what the decoder allocates for the image: the
// planes a callback's file must be held in, and none for a file in memory,
// whose planes are used where they lie.
TEST(Decoder, LimitsAtAndPastTheEdge) {
  const std::string rgb = ReadFile(XIMCONV_SOURCE_DIR "/examples/rgb.xim");
  const std::uint64_t pixels = 160 * 120;
  const std::uint64_t planes = std::uint64_t{3} * 160 * 120;
  const struct {
    xim_limits limits;
    bool held;
    int status;
  } cases[] = {
      {{pixels, 0}, false, XIM_OK},
      {{pixels - 1, 0}, false, XIM_TOO_LARGE},
      {{0, planes}, true, XIM_OK},
      {{0, planes - 1}, true, XIM_TOO_LARGE},
      {{0, 1}, false, XIM_OK},
      {{0, 0}, true, XIM_OK},
      {{XIM_NO_LIMIT, XIM_NO_LIMIT}, true, XIM_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limits.max_pixels) + " " + std::to_string(c.limits.max_bytes) +
                 (c.held ? " held" : " in memory"));
    xim_decoder* d = xim_decoder_new(nullptr);
    EXPECT_EQ(xim_set_limits(d, &c.limits), XIM_OK);
    Pieces pieces{&rgb, 4096};
    if (c.held) {
      xim_set_source_callback(d, ReadPieces, &pieces);
    } else {
      xim_set_source_memory(d, rgb.data(), rgb.size());
    }
    xim_info info{};
    info.struct_size = sizeof info;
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
  info.struct_size = sizeof info;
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

namespace {

// A record as a caller sets it up: its size, and nothing else.
xim_info NewInfo() {
  xim_info info{};
  info.struct_size = sizeof info;
  return info;
}

// A decoder on `file` in memory, its header read.
xim_decoder* HeaderRead(const std::string& file, int* status, xim_info* info) {
  xim_decoder* d = xim_decoder_new(nullptr);
  xim_set_source_memory(d, file.data(), file.size());
  *status = xim_read_header(d, info);
  return d;
}

// The whole-buffer helper's byte limit is the image it makes, exactly: the
// header and rows of the PPM or PGM image, at one or two bytes a sample.
TEST(Limits, TheByteLimitIsTheImageMade) {
  XimBuilder wide = Direct(3, 5, 4);
  wide.bits_channel = 16;
  const struct {
    const char* name;
    std::string file;
    xim_image_kind what;
    std::uint64_t need;
  } cases[] = {
      {"RgbaPpm", Direct(4, 5, 4).Bytes(), XIM_PPM, 11 + 5 * 4 * 3},
      {"RgbaPgm", Direct(4, 5, 4).Bytes(), XIM_PGM, 11 + 5 * 4},
      {"SixteenBitPpm", wide.Bytes(), XIM_PPM, 13 + 5 * 4 * 6},
      {"ColourMappedPpm", Direct(1, 5, 4).Bytes(), XIM_PPM, 11 + 5 * 4 * 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const xim_limits at{0, c.need};
    const Result whole = Convert(c.file, c.what, &at);
    EXPECT_EQ(whole.status, XIM_OK);
    EXPECT_EQ(whole.image.size(), c.need);
    const xim_limits below{0, c.need - 1};
    const Result refused = Convert(c.file, c.what, &below);
    EXPECT_EQ(refused.status, XIM_TOO_LARGE);
    EXPECT_EQ(refused.messages, "ximconv: the image needs " + std::to_string(c.need) +
                                    " bytes, more than the limit of " + std::to_string(c.need - 1) +
                                    "\n");
  }
}

// A header of a few bytes declaring 32767 x 16384 16-bit RGB: with no
// limits given, the defaults refuse it before anything is allocated for it,
// even in a process that may have 64 MB.
XimBuilder VastDeclared() {
  XimBuilder vast = Direct(3, 0, 0);
  vast.width = 32767;
  vast.height = 16384;
  vast.bits_channel = 16;
  vast.bytes_per_line = 1;
  vast.planes = {"a", "b", "c"};
  return vast;
}

TEST(Limits, TheDefaultsRefuseAVastDeclaredImage) {
  const std::string file = VastDeclared().Bytes();
  for (const xim_image_kind what : {XIM_PPM, XIM_PGM}) {
    const Result result = Convert(file, what);
    EXPECT_EQ(result.status, XIM_TOO_LARGE);
    EXPECT_EQ(result.messages,
              "ximconv: the image is 32767 x 16384 pixels, more than the limit of 268435456\n");
  }
  // A field of 0 is its default too; only XIM_NO_LIMIT lifts it.
  const xim_limits zero{0, 0};
  EXPECT_EQ(Convert(file, XIM_PPM, &zero).status, XIM_TOO_LARGE);
  const xim_limits few_bytes{XIM_NO_LIMIT, 1000};
  const Result bytes = Convert(file, XIM_PPM, &few_bytes);
  EXPECT_EQ(bytes.status, XIM_TOO_LARGE);
  EXPECT_EQ(bytes.messages,
            "ximconv: the image needs 3221127189 bytes, more than the limit of 1000\n");
}

#if !defined(_WIN32) && !defined(XIMCONV_SANITIZED) && !defined(XIMCONV_EMULATED)
[[noreturn]] void ConvertVastInLittleMemory() {
  const rlimit limit{rlim_t{64} << 20, rlim_t{64} << 20};
  setrlimit(RLIMIT_AS, &limit);
  const Result result = Convert(VastDeclared().Bytes(), XIM_PPM);
  std::exit(result.status == XIM_TOO_LARGE ? 0 : 1);
}

TEST(LimitsDeathTest, AVastDeclaredImageNeedsLittleMemory) {
  EXPECT_EXIT(ConvertVastInLittleMemory(), testing::ExitedWithCode(0), "");
}
#endif

// Limits apply to the header they are checked against: set after it, they
// are refused and the ones before stay.
TEST(Limits, SetAfterTheHeaderIsRefused) {
  const std::string rgb = ReadFile(XIMCONV_SOURCE_DIR "/examples/rgb.xim");
  xim_info info = NewInfo();
  int status = -1;
  xim_decoder* d = HeaderRead(rgb, &status, &info);
  ASSERT_EQ(status, XIM_OK);
  const xim_limits tiny{1, 1};
  EXPECT_EQ(xim_set_limits(d, &tiny), XIM_BAD_ARGUMENT);
  EXPECT_EQ(xim_set_limits(d, nullptr), XIM_BAD_ARGUMENT);
  EXPECT_EQ(xim_read_image(d, &info), XIM_OK);
  EXPECT_EQ(xim_set_limits(d, &tiny), XIM_BAD_ARGUMENT);
  xim_decoder_free(d);
  EXPECT_EQ(xim_set_limits(nullptr, &tiny), XIM_BAD_ARGUMENT);
}

// A callback that claims more bytes than it was given room for: the claim
// is a read error wherever it comes, never bytes of the file.
struct Liar {
  const std::string* file;
  std::size_t lie_at;  // the offset of the read that claims one byte too many
  std::size_t at = 0;
};

std::size_t ReadLying(void* user, void* buffer, std::size_t size, int* error) {
  auto& l = *static_cast<Liar*>(user);
  *error = 0;
  const std::size_t take = std::min({size, std::size_t{512}, l.file->size() - l.at});
  std::memcpy(buffer, l.file->data() + l.at, take);
  const bool lie = l.at <= l.lie_at && l.lie_at < l.at + std::max<std::size_t>(take, 1);
  l.at += take;
  return lie ? size + 1 : take;
}

TEST(Decoder, ACallbackCountAboveTheSizeIsAReadError) {
  const std::string file = Direct(4, 30, 20).Bytes();
  const struct {
    const char* name;
    std::size_t lie_at;
    int header_status;
    const char* line;
  } cases[] = {
      {"InTheHeader", 0, XIM_READ_ERROR,
       "ReadXimHeader: error reading the source: Input/output error\n"},
      {"InAPlane", 1024 + 600 * 2 + 5, XIM_OK,
       "ReadImageChannel: error reading the source: Input/output error\n"},
      {"InTheLastRead", file.size() - 1, XIM_OK,
       "ReadImageChannel: error reading the source: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Liar liar{&file, c.lie_at};
    xim_decoder* d = xim_decoder_new(nullptr);
    xim_set_source_callback(d, ReadLying, &liar);
    xim_info info = NewInfo();
    EXPECT_EQ(xim_read_header(d, &info), c.header_status);
    if (c.header_status == XIM_OK) {
      EXPECT_EQ(xim_read_image(d, &info), XIM_READ_ERROR);
      for (const std::uint64_t held : info.held) EXPECT_LT(held, info.plane_bytes + 1);
    }
    EXPECT_NE(std::string(xim_messages(d)).find(c.line), std::string::npos) << xim_messages(d);
    xim_decoder_free(d);
  }
}

// Every kind of warning line has its damage bit, set as far as the decoder
// has read and decoded, and `colors` counts a colour map's entries only.
TEST(Decoder, DamageBitsAndColours) {
  XimBuilder clamped = Direct(3, 6, 4);
  clamped.bits_channel = 4;  // pattern bytes above 15
  XimBuilder many = Direct(1, 6, 4);
  many.ncolors = 300;
  XimBuilder negative = Direct(1, 6, 4);
  negative.ncolors = -5;
  XimBuilder direct_count = Direct(4, 6, 4);
  direct_count.ncolors = 30000;
  XimBuilder mapped = Direct(1, 6, 4);
  mapped.ncolors = 7;
  const std::string whole = Direct(4, 6, 4).Bytes();
  const struct {
    const char* name;
    std::string file;
    std::uint32_t header;  // damage after the header
    std::uint32_t image;   // after the planes
    std::uint32_t rows;    // after the colour rows
    int colors;
  } cases[] = {
      {"Whole", whole, 0, 0, 0, 0},
      {"CutShort", whole.substr(0, 1024 + 30), 0, XIM_DAMAGE_SHORT, XIM_DAMAGE_SHORT, 0},
      {"Clamped", clamped.Bytes(), 0, 0, XIM_DAMAGE_CLAMPED, 0},
      {"TooManyColours", many.Bytes(), XIM_DAMAGE_COLORS, XIM_DAMAGE_COLORS, XIM_DAMAGE_COLORS,
       256},
      {"NegativeColours", negative.Bytes(), XIM_DAMAGE_COLORS, XIM_DAMAGE_COLORS, XIM_DAMAGE_COLORS,
       0},
      {"DirectWithACount", direct_count.Bytes(), 0, 0, 0, 0},
      {"ColourMapped", mapped.Bytes(), 0, 0, 0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xim_info info = NewInfo();
    int status = -1;
    xim_decoder* d = HeaderRead(c.file, &status, &info);
    ASSERT_EQ(status, XIM_OK);
    EXPECT_EQ(info.damage, c.header);
    EXPECT_EQ(info.colors, c.colors);
    ASSERT_EQ(xim_read_image(d, &info), XIM_OK);
    EXPECT_EQ(info.damage, c.image);
    std::string rows(xim_row_bytes(d, XIM_ROWS_RGBA8) * 4, '\0');
    ASSERT_EQ(xim_decode_rows(d, XIM_ROWS_RGBA8, 0, 4, rows.data(), rows.size() / 4), XIM_OK);
    xim_info now = NewInfo();
    EXPECT_EQ(xim_get_info(d, &now), XIM_OK);
    EXPECT_EQ(now.damage, c.rows);
    EXPECT_EQ(now.colors, c.colors);
    EXPECT_EQ(now.width, 6);
    xim_decoder_free(d);
  }
}

// What each plane held is the same from a stream that holds only what its
// layouts need (planes dropped, the last one read as its rows go) as from
// memory: a loader tells a cut-short plane from `held` alone.
TEST(Decoder, WhatThePlanesHeldFromAStreamAsFromMemory) {
  const std::string whole = Direct(4, 6, 4).Bytes();
  const std::size_t plane = 6 * 4;
  const struct {
    const char* name;
    std::string file;
  } files[] = {
      {"Whole", whole},
      {"CutInGreen", whole.substr(0, 1024 + plane + 5)},
      {"CutInAlpha", whole.substr(0, 1024 + 3 * plane + 7)},
      {"AlphaEmpty", whole.substr(0, 1024 + 3 * plane)},
  };
  const unsigned layout_sets[] = {XIM_LAYOUT_BIT(XIM_ROWS_PPM), XIM_LAYOUT_BIT(XIM_ROWS_PGM),
                                  XIM_LAYOUT_BIT(XIM_ROWS_PPM) | XIM_LAYOUT_BIT(XIM_ROWS_PGM)};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    xim_info expected = NewInfo();
    int status = -1;
    xim_decoder* memory = HeaderRead(f.file, &status, &expected);
    ASSERT_EQ(xim_read_image(memory, &expected), XIM_OK);
    xim_decoder_free(memory);
    for (const unsigned layouts : layout_sets) {
      SCOPED_TRACE(layouts);
      Pieces pieces{&f.file, 5};
      xim_decoder* d = xim_decoder_new(nullptr);
      ASSERT_EQ(xim_set_source_callback(d, ReadPieces, &pieces), XIM_OK);
      ASSERT_EQ(xim_set_layouts(d, layouts), XIM_OK);
      xim_info info = NewInfo();
      ASSERT_EQ(xim_read_header(d, &info), XIM_OK);
      ASSERT_EQ(xim_read_image(d, &info), XIM_OK);
      for (const xim_layout layout : {XIM_ROWS_PPM, XIM_ROWS_PGM}) {
        if ((layouts & XIM_LAYOUT_BIT(layout)) == 0) continue;
        std::string rows(xim_row_bytes(d, layout) * 4, '\0');
        ASSERT_EQ(xim_decode_rows(d, layout, 0, 4, rows.data(), rows.size() / 4), XIM_OK);
      }
      ASSERT_EQ(xim_finish(d), XIM_OK);
      ASSERT_EQ(xim_get_info(d, &info), XIM_OK);
      for (int p = 0; p < 4; ++p) EXPECT_EQ(info.held[p], expected.held[p]) << "plane " << p;
      EXPECT_EQ(info.damage, expected.damage);
      xim_decoder_free(d);
    }
  }
}

TEST(Decoder, AShrunkFileIsDamage) {
  const std::string file = Direct(3, 400, 400).Bytes();
  ScratchDir dir;
  const std::string path = WriteInput(dir, file);
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  xim_decoder* d = xim_decoder_new(nullptr);
  xim_set_source_fd(d, fd);
  xim_info info = NewInfo();
  ASSERT_EQ(xim_read_header(d, &info), XIM_OK);
  ASSERT_EQ(xim_read_image(d, &info), XIM_OK);
  EXPECT_EQ(info.damage, 0U);
  ASSERT_EQ(ftruncate(fd, 1024 + 160000), 0);
  std::string rows(xim_row_bytes(d, XIM_ROWS_PPM) * 400, '\0');
  EXPECT_EQ(xim_decode_rows(d, XIM_ROWS_PPM, 0, 400, rows.data(), 1200), XIM_OK);
  EXPECT_EQ(xim_get_info(d, &info), XIM_OK);
  EXPECT_EQ(info.damage, XIM_DAMAGE_SHRUNK);
  xim_decoder_free(d);
  close(fd);
}

// The colour map as the file holds it: all 256 entries in its order, those
// past the count too; none for a direct image.
TEST(Decoder, TheColourMapAsTheFileHoldsIt) {
  XimBuilder mapped = Direct(1, 6, 4);
  AddPatternColormap(&mapped);
  mapped.ncolors = 3;
  unsigned char rgb[256][3];
  int count = -1;
  xim_decoder* fresh = xim_decoder_new(nullptr);
  EXPECT_EQ(xim_get_colormap(fresh, rgb, &count), XIM_BAD_ARGUMENT);  // before the header
  xim_decoder_free(fresh);

  xim_info info = NewInfo();
  int status = -1;
  const std::string file = mapped.Bytes();
  xim_decoder* d = HeaderRead(file, &status, &info);
  ASSERT_EQ(status, XIM_OK);
  ASSERT_EQ(xim_get_colormap(d, rgb, &count), XIM_OK);
  EXPECT_EQ(count, 3);
  for (int i = 0; i < 256; ++i) {
    for (int k = 0; k < 3; ++k) ASSERT_EQ(rgb[i][k], mapped.colormap[i][k]) << i << " " << k;
  }
  EXPECT_EQ(xim_get_colormap(d, nullptr, &count), XIM_BAD_ARGUMENT);
  EXPECT_EQ(xim_get_colormap(d, rgb, nullptr), XIM_BAD_ARGUMENT);
  // The rows use the entries in use, and index 3 and above are black.
  ASSERT_EQ(xim_read_image(d, &info), XIM_OK);
  std::string row(xim_row_bytes(d, XIM_ROWS_PPM), '\0');
  ASSERT_EQ(xim_decode_rows(d, XIM_ROWS_PPM, 0, 1, row.data(), row.size()), XIM_OK);
  for (int c = 0; c < 6; ++c) {
    const int index = PatternByte(c, 0, 0);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(static_cast<unsigned char>(row[3 * c + k]), index < 3 ? rgb[index][k] : 0);
    }
  }
  xim_decoder_free(d);

  d = HeaderRead(Direct(3, 6, 4).Bytes(), &status, &info);
  EXPECT_EQ(xim_get_colormap(d, rgb, &count), XIM_BAD_ARGUMENT);
  xim_decoder_free(d);
}

// A valid header: each of its prefixes could still begin one, and the whole
// of it is one.
std::vector<std::string> ValidHeaders() {
  XimBuilder texts = Direct(4, 5, 3);
  texts.author = "someone";
  XimBuilder mapped = Direct(1, 6, 4);
  AddPatternColormap(&mapped);
  XimBuilder padded = Direct(3, 2, 2);
  // Numbers written as people write them: blanks, a sign, leading zeros.
  padded.raw = {{0, "  +3   "}, {8, "001024"}};
  // 2^32 + 1024 and -(2^32 - 1024), running on over the width: the low 32
  // bits are what count.
  XimBuilder wrapped = Direct(3, 2, 2);
  wrapped.raw = {{8, "4294968320"}, {18, std::string(1, '\0')}};
  XimBuilder negative = Direct(3, 2, 2);
  negative.raw = {{8, "-4294966272"}, {19, std::string(1, '\0')}};
  return {texts.Header(),   mapped.Header(),   padded.Header(),
          wrapped.Header(), negative.Header(), Direct(3, 160, 120).Header()};
}

TEST(Probe, EveryPrefixOfAValidHeaderNeedsMore) {
  for (const std::string& header : ValidHeaders()) {
    SCOPED_TRACE(header.substr(0, 24));
    for (std::size_t n = 0; n < xim_file::kHeaderSize; ++n) {
      ASSERT_EQ(xim_probe(header.data(), n, nullptr), XIM_NEED_MORE) << n;
    }
    xim_info info = NewInfo();
    EXPECT_EQ(xim_probe(header.data(), header.size(), &info), XIM_OK);
    const std::string longer = header + "and its planes";
    EXPECT_EQ(xim_probe(longer.data(), longer.size(), nullptr), XIM_OK);
  }
}

// The first bytes of other files: more is needed until they decide, and
// from there on every longer prefix is no Xim header.
TEST(Probe, OtherFilesAreRuledOutAsSoonAsTheyDecide) {
  std::string random(1100, '\0');
  std::uint32_t state = 12345;
  for (char& c : random) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  XimBuilder version_two = Direct(3, 2, 2);
  version_two.version = 2;
  XimBuilder small_header = Direct(3, 2, 2);
  small_header.header_size = 512;
  const struct {
    const char* name;
    std::string bytes;
    std::size_t decided;  // the shortest prefix that is no header's
  } cases[] = {
      {"Png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1100, 'x'), 1},
      {"Text", "plain text, not an image" + std::string(1100, ' '), 1},
      {"Random", random, 1},
      {"VersionTwo", version_two.Header(), 1},
      {"SmallHeader", small_header.Header(), 12},
      // A minus sign then fewer than ten digits before the next field: no
      // number of seven digits is 3 modulo 2^32 when negated.
      {"NegativeVersion", std::string("-") + std::string(1100, '\0'), 1},
      // Blanks up to the second field: both numbers would be the same one.
      {"BlankVersion", std::string(1100, ' '), 8},
      // Digits up to the header size's field: the version would run on
      // into it.
      {"LongVersion", std::string(8, '0') + "3" + std::string(1100, '\0'), 8},
      // Blanks where the header size is, up to the last bytes: no room for
      // 1024 after them.
      {"NoRoom", "3" + std::string(7, '\0') + std::string(1016, ' ') + std::string(10, '\0'), 1021},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
      ASSERT_EQ(xim_probe(c.bytes.data(), n, nullptr), n < c.decided ? XIM_NEED_MORE : XIM_NOT_XIM)
          << n;
    }
  }
}

// The probe and the reader agree on every kept fuzz input and example: the
// same answer on its first 1024 bytes, the same facts but the texts, and
// every shorter prefix of a header the reader takes needs more.
TEST(Probe, AgreesWithTheReader) {
  int compared = 0;
  for (const char* dir : {"/fuzz/corpus", "/examples"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(XIMCONV_SOURCE_DIR + std::string(dir))) {
      SCOPED_TRACE(entry.path().filename().string());
      const std::string file = ReadFile(entry.path());
      xim_decoder* d = xim_decoder_new(nullptr);
      const xim_limits none{XIM_NO_LIMIT, XIM_NO_LIMIT};
      xim_set_limits(d, &none);
      xim_set_source_memory(d, file.data(), file.size());
      xim_info read = NewInfo();
      const int reader = xim_read_header(d, &read);
      xim_info probed = NewInfo();
      const int probe = xim_probe(file.data(), file.size(), &probed);
      if (file.size() < xim_file::kHeaderSize) {
        EXPECT_EQ(reader, XIM_NOT_XIM);
        EXPECT_NE(probe, XIM_OK);
      } else {
        EXPECT_EQ(probe, reader);
      }
      if (reader == XIM_OK) {
        EXPECT_EQ(probed.width, read.width);
        EXPECT_EQ(probed.height, read.height);
        EXPECT_EQ(probed.kind, read.kind);
        EXPECT_EQ(probed.channels, read.channels);
        EXPECT_EQ(probed.bits, read.bits);
        EXPECT_EQ(probed.maxval, read.maxval);
        EXPECT_EQ(probed.colors, read.colors);
        EXPECT_EQ(probed.bytes_per_line, read.bytes_per_line);
        EXPECT_EQ(probed.plane_bytes, read.plane_bytes);
        EXPECT_EQ(probed.damage, read.damage);
        EXPECT_EQ(probed.author, nullptr);
        EXPECT_EQ(probed.date, nullptr);
        EXPECT_EQ(probed.program, nullptr);
      }
      bool ruled_out = false;
      for (std::size_t n = 0; n < std::min<std::size_t>(file.size(), xim_file::kHeaderSize); ++n) {
        const int status = xim_probe(file.data(), n, nullptr);
        ASSERT_EQ(status, ruled_out ? XIM_NOT_XIM : status) << n;
        ruled_out = status == XIM_NOT_XIM;
        if (reader == XIM_OK) {
          ASSERT_EQ(status, XIM_NEED_MORE) << n;
        }
        ASSERT_TRUE(status == XIM_NEED_MORE || status == XIM_NOT_XIM) << n;
      }
      xim_decoder_free(d);
      ++compared;
    }
  }
  EXPECT_GT(compared, 100);
}

}  // namespace
