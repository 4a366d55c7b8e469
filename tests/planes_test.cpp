// Reading the planes: sizes, order, short planes and their reports, and the
// mapping of image positions to plane bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "bands.h"
#include "library_run.h"
#include "reader_run.h"
#include "reader_streams.h"
#include "support.h"
#include "xim.h"
#include "xim_builder.h"

namespace {

ReaderRun ReadXim(const std::string& bytes) { return RunReader(ReadXimFile, bytes); }

XimBuilder Image(int channels, int width, int height) {
  return PatternImage(channels, width, height, width);
}

TEST(Planes, FourChannelsComeInOrder) {
  const XimBuilder b = Image(4, 5, 3);
  const ReaderRun read = ReadXim(b.Bytes());
  ASSERT_EQ(read.result, 1) << read.messages;
  EXPECT_EQ(read.messages, "");
  EXPECT_EQ(PlaneBytes(read.xim, read.xim.pixmap_data), b.planes[0]);
  EXPECT_EQ(PlaneBytes(read.xim, read.xim.green_data), b.planes[1]);
  EXPECT_EQ(PlaneBytes(read.xim, read.xim.blue_data), b.planes[2]);
  EXPECT_EQ(PlaneBytes(read.xim, read.xim.alpha_data), b.planes[3]);
}

TEST(Planes, ThreeChannelsHaveNoAlphaAndOneHasOnePlane) {
  ReaderRun read = ReadXim(Image(3, 4, 2).Bytes());
  ASSERT_EQ(read.result, 1);
  EXPECT_TRUE(read.xim.blue_data);
  EXPECT_FALSE(read.xim.alpha_data);

  read = ReadXim(Image(1, 4, 2).Bytes());
  ASSERT_EQ(read.result, 1);
  EXPECT_EQ(read.xim.pixmap_data.filled, 8U);
  EXPECT_FALSE(read.xim.green_data);
}

TEST(Planes, AShortPlaneLowersEveryLaterRead) {
  XimBuilder b = Image(3, 40, 20);  // planes of 800 bytes
  b.planes = {b.planes[0].substr(0, 200)};
  const ReaderRun read = ReadXim(b.Bytes());
  ASSERT_EQ(read.result, 1);
  EXPECT_EQ(read.messages,
            "ximconv: unable to complete channel: 200 / 800 (25%)\n"
            "ximconv: unable to complete channel: 0 / 200 (0%)\n");
  EXPECT_EQ(read.xim.data_size, 0U);
  EXPECT_EQ(read.xim.pixmap_data.filled, 200U);
  EXPECT_EQ(read.xim.green_data.filled, 0U);
  EXPECT_EQ(read.xim.blue_data.filled, 0U);
}

TEST(Planes, ShortfallPercentages) {
  const struct {
    int have, want;
    const char* report;
  } cases[] = {
      {1, 3, "ximconv: unable to complete channel: 1 / 3 (33%)\n"},
      {0, 3, "ximconv: unable to complete channel: 0 / 3 (0%)\n"},
      {2, 3, "ximconv: unable to complete channel: 2 / 3 (66%)\n"},
      {3, 3, ""},
  };
  for (const auto& c : cases) {
    XimBuilder b = Image(1, c.want, 1);
    b.planes[0].resize(static_cast<std::size_t>(c.have));
    EXPECT_EQ(ReadXim(b.Bytes()).messages, c.report) << c.have << " of " << c.want;
  }
}

#if defined(__GLIBC__)
// A stream of `size` zero bytes that holds no memory for them.
FILE* ZeroStream(std::uint64_t size) {
  static std::uint64_t remaining;
  remaining = size;
  cookie_io_functions_t io{};
  io.read = [](void*, char* buf, std::size_t n) -> ssize_t {
    const std::size_t take = n < remaining ? n : static_cast<std::size_t>(remaining);
    std::memset(buf, 0, take);
    remaining -= take;
    return static_cast<ssize_t>(take);
  };
  return fopencookie(nullptr, "rb", io);
}
#endif

TEST(Planes, ShortfallPercentageDoesNotWrap) {
  SKIP_WITHOUT_GLIBC("it makes a stream of zeros with glibc's fopencookie");
#if defined(__GLIBC__)
  std::vector<std::uint8_t> buffer(60'000'000);
  std::uint32_t length = 60'000'000;
  CapturedDiagnostics diagnostics;
  FILE* in = ZeroStream(50'000'000);
  EXPECT_EQ(ReadImageChannel(in, buffer.data(), &length), 1);
  std::fclose(in);
  EXPECT_EQ(length, 50'000'000U);
  EXPECT_EQ(diagnostics.Text(), "ximconv: unable to complete channel: 50000000 / 60000000 (83%)\n");
#endif
}

TEST(Planes, FileEndingAfterTheHeaderReportsOnce) {
  XimBuilder b = Image(4, 10, 10);
  b.planes.clear();
  const ReaderRun read = ReadXim(b.Bytes());
  EXPECT_EQ(read.result, 1);
  EXPECT_EQ(read.messages, "ximconv: unable to complete channel: 0 / 100 (0%)\n");
  EXPECT_TRUE(read.xim.alpha_data);
}

TEST(Planes, EmptyPlanesReadNothingAndReportNothing) {
  for (const auto& [width, height] : {std::pair{0, 5}, std::pair{5, 0}}) {
    XimBuilder b = Image(4, width, height);
    b.bytes_per_line = 0;
    const ReaderRun read = ReadXim(b.Bytes());
    EXPECT_EQ(read.result, 1);
    EXPECT_EQ(read.messages, "");
    EXPECT_EQ(read.xim.data_size, 0U);
  }
}

TEST(Planes, NegativeOrHugePlaneSizesAreRefusedBeforeAllocating) {
  const struct {
    std::int64_t bytes_per_line, height;
    const char* line;
  } cases[] = {
      {-5, 2, "ximconv: ReadXimImage: -5 bytes per line by 2 lines is not a valid plane size\n"},
      {4, -2, "ximconv: ReadXimImage: 4 bytes per line by -2 lines is not a valid plane size\n"},
      {32767, 65540,
       "ximconv: ReadXimImage: 32767 bytes per line by 65540 lines is not a valid plane size\n"},
  };
  for (const auto& c : cases) {
    XimBuilder b = Image(1, 4, 2);
    b.bytes_per_line = c.bytes_per_line;
    b.height = c.height;
    const ReaderRun read = ReadXim(b.Bytes());
    EXPECT_EQ(read.result, 0);
    EXPECT_EQ(read.messages, std::string(c.line) + "ximconv: can't read xim data\n");
    EXPECT_FALSE(read.xim.pixmap_data);
  }
}

TEST(Planes, ReadingAgainReplacesThePlanesAtTheCurrentSize) {
  XimBuilder b = Image(3, 4, 2);
  b.planes[2].resize(5);  // the file ends 3 bytes into the blue plane
  MemoryInput first(b.Bytes());
  XimRecord xim;
  CapturedDiagnostics diagnostics;
  ASSERT_EQ(ReadXimFile(first.stream, &xim), 1);
  ASSERT_EQ(xim.data_size, 5U);
  const std::string more = PatternPlane(5, 3, 9);
  MemoryInput second(more);
  ASSERT_EQ(ReadXimImage(second.stream, &xim), 1);
  EXPECT_EQ(PlaneBytes(xim, xim.pixmap_data), more.substr(0, 5));
  EXPECT_EQ(PlaneBytes(xim, xim.green_data), more.substr(5, 5));
  EXPECT_EQ(PlaneBytes(xim, xim.blue_data), more.substr(10, 5));
  EXPECT_EQ(diagnostics.Text(), "ximconv: unable to complete channel: 5 / 8 (62%)\n");
}

#if defined(__GLIBC__)
// A stream that delivers the first `good` bytes of `bytes` and then fails
// with `error`, as a failing disk does.
struct FailingInput {
  std::string bytes;
  std::size_t good;
  int error;
  std::size_t at = 0;
  FILE* stream;

  FailingInput(std::string data, std::size_t good_bytes, int error_number)
      : bytes(std::move(data)), good(good_bytes), error(error_number) {
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
      auto* self = static_cast<FailingInput*>(cookie);
      if (self->at >= self->good) {
        errno = self->error;
        return -1;
      }
      const std::size_t n = std::min(size, self->good - self->at);
      std::memcpy(buffer, self->bytes.data() + self->at, n);
      self->at += n;
      return static_cast<ssize_t>(n);
    };
    stream = fopencookie(this, "rb", io);
  }
  ~FailingInput() { std::fclose(stream); }
  FailingInput(const FailingInput&) = delete;
  FailingInput& operator=(const FailingInput&) = delete;
};

#endif

TEST(Planes, AReadErrorFailsInsteadOfEndingThePlane) {
  SKIP_WITHOUT_GLIBC("it makes a failing stream with glibc's fopencookie");
#if defined(__GLIBC__)
  const std::string xim = Image(4, 4, 2).Bytes();  // planes of 8 bytes
  const struct {
    std::size_t good;
    int error;
    std::string messages;
  } cases[] = {
      // In the header: which error, not a short file.
      {500, EIO,
       "ximconv: ReadXimHeader: error reading the stream: Input/output error\n"
       "ximconv: can't read xim header\n"},
      // Three bytes into the green plane.
      {1024 + 8 + 3, EIO,
       "ximconv: unable to complete channel: 3 / 8 (37%)\n"
       "ximconv: ReadImageChannel: error reading the stream: Input/output error\n"
       "ximconv: can't read xim data\n"},
      // Right at the start of the alpha plane.
      {1024 + 24, EISDIR,
       "ximconv: unable to complete channel: 0 / 8 (0%)\n"
       "ximconv: ReadImageChannel: error reading the stream: Is a directory\n"
       "ximconv: can't read xim data\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.good);
    FailingInput in(xim, c.good, c.error);
    XimRecord record;
    CapturedDiagnostics diagnostics;
    EXPECT_EQ(ReadXimFile(in.stream, &record), 0);
    EXPECT_EQ(diagnostics.Text(), c.messages);
  }
  // Failing only after the last plane is no failure.
  FailingInput in(xim, xim.size(), EIO);
  XimRecord record;
  CapturedDiagnostics diagnostics;
  EXPECT_EQ(ReadXimFile(in.stream, &record), 1);
  EXPECT_EQ(diagnostics.Text(), "");
#endif
}

TEST(Planes, HeaderFailuresAddTheFileLine) {
  const ReaderRun read = ReadXim(std::string(1000, '3'));
  EXPECT_EQ(read.result, 0);
  EXPECT_EQ(read.messages,
            "ximconv: ReadXimHeader: unable to read file header\n"
            "ximconv: can't read xim header\n");
}

TEST(PlaneRows, OnlyColumnsThatWereReadAreHandedOut) {
  const struct {
    std::uint32_t filled;
    std::int32_t bytes_per_line, row, width;
    std::int32_t first, last;
  } cases[] = {
      {12, 4, 0, 4, 0, 4},   // an ordinary row
      {12, 4, 2, 4, 0, 4},   // the last row
      {12, 4, 3, 4, 0, 0},   // past the plane
      {10, 4, 2, 4, 0, 2},   // a short read ends inside the row
      {12, 3, 3, 4, 0, 3},   // line length below width: the last row runs past the end
      {12, 6, 1, 4, 0, 4},   // line length above width: the rest of the line is skipped
      {12, -4, 1, 6, 4, 6},  // negative line length: row 1 starts before the plane
      {12, -4, 0, 6, 0, 6},
      {12, 4, 0, -3, 0, 0},               // negative width
      {0, 4, 0, 4, 0, 0},                 // nothing read
      {100, 32767, 2147483647, 4, 0, 0},  // far past the end, without wrapping
  };
  std::vector<std::uint8_t> storage(100);
  for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<std::uint8_t>(i);
  for (const auto& c : cases) {
    XimPlane plane;
    plane.data.reset(static_cast<std::uint8_t*>(std::malloc(100)));
    std::memcpy(plane.data.get(), storage.data(), 100);
    plane.filled = c.filled;
    const RowSpan row =
        SpanInBytes(plane.data.get(), 0, plane.filled, c.bytes_per_line, c.row, c.width);
    const std::string where = "filled " + std::to_string(c.filled) + " bpl " +
                              std::to_string(c.bytes_per_line) + " row " + std::to_string(c.row) +
                              " width " + std::to_string(c.width);
    EXPECT_EQ(row.first, c.first) << where;
    EXPECT_EQ(row.last, c.last) << where;
    for (std::int32_t col = row.first; col < row.last; ++col) {
      EXPECT_EQ(SpanByte(row, col), std::int64_t{c.row} * c.bytes_per_line + col) << where;
    }
    EXPECT_EQ(SpanByte(row, row.first - 1), 0) << where;
    EXPECT_EQ(SpanByte(row, std::max(row.last, c.width)), 0) << where;
  }
}

}  // namespace

namespace {

// A file cut short after its planes were measured: the rows past its new
// end are zeros, a warning says so once, and the conversion still ends
// well. Planes read before the cut keep what they read.
TEST(Planes, AFileThatShrinksWhileItIsReadGivesZerosAndAWarning) {
  const XimBuilder b = Image(4, 300, 300);  // planes of 90,000 bytes
  const std::string file = b.Bytes();
  const MemoryInput in(file);
  xim_decoder* d = xim_decoder_new(nullptr);
  xim_set_source_fd(d, fileno(in.stream));
  xim_info info{};
  info.struct_size = sizeof info;
  ASSERT_EQ(xim_read_header(d, &info), XIM_OK);
  ASSERT_EQ(xim_read_image(d, &info), XIM_OK);
  // Inside the green plane: the rest of green, blue and alpha are gone.
  const std::size_t cut = 1024 + 90000 + 1000;
#if defined(_WIN32)
  ASSERT_EQ(_chsize_s(_fileno(in.stream), static_cast<__int64>(cut)), 0);
#else
  ASSERT_EQ(ftruncate(fileno(in.stream), static_cast<off_t>(cut)), 0);
#endif
  std::string ppm(3 * 90000, 'x');
  std::string pgm(90000, 'x');
  EXPECT_EQ(xim_decode_rows(d, XIM_ROWS_PPM, 0, 300, ppm.data(), 900), XIM_OK);
  EXPECT_EQ(xim_decode_rows(d, XIM_ROWS_PGM, 0, 300, pgm.data(), 300), XIM_OK);
  EXPECT_EQ(xim_finish(d), XIM_OK);
  const std::string now_read = file.substr(0, cut) + std::string(file.size() - cut, '\0');
  std::string want_ppm;
  std::string want_pgm;
  for (std::size_t i = 0; i < 90000; ++i) {
    for (int p = 0; p < 3; ++p) want_ppm += now_read[1024 + p * 90000 + i];
    want_pgm += now_read[1024 + 3 * 90000 + i];
  }
  EXPECT_TRUE(ppm == want_ppm);
  EXPECT_TRUE(pgm == want_pgm);
  EXPECT_STREQ(xim_messages(d),
               "warning: the file descriptor became shorter while it was read; what it no "
               "longer holds reads as zeros\n");
  xim_decoder_free(d);
}

// The alpha image alone, from a file: rows copied out of bands of the alpha
// plane, with band edges inside a row and inside a row's piece, and the
// plane ending inside a band, whether the file was short from the start or
// became short after its size was taken.
TEST(Planes, TheAlphaImageAloneFromAFileAcrossBandEdges) {
  constexpr std::int64_t kBand = xim_internal::kBandBytes;
  const struct {
    const char* what;
    int width, bytes_per_line, height;
    std::int64_t short_at;  // plane bytes the file holds; -1: all of them
    bool shrinks;           // cut after its size was taken, not before
  } cases[] = {
      {"band edges inside rows", 997, 1000, 700, -1, false},
      {"short inside the second band", 997, 1000, 700, kBand + 38'500, false},
      {"short at a band edge", 997, 1000, 700, kBand, false},
      {"shrinks inside the second band", 997, 1000, 700, kBand + 38'500, true},
      // Lines are at most 32,767 bytes: rows this wide overlap the next lines.
      {"band edges inside a row's pieces", 70'001, 32'749, 20, -1, false},
      {"wide rows, short inside the second band", 70'001, 32'749, 20, kBand + 70'000, false},
      {"wide rows, shrinks inside the second band", 70'001, 32'749, 20, kBand + 70'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lines of another length than their rows, so that a row copied from
    // the wrong place in a band shows.
    const std::string full = PatternImage(4, c.width, c.height, c.bytes_per_line).Bytes();
    const std::size_t alpha_at =
        xim_file::kHeaderSize + 3 * std::size_t(c.bytes_per_line) * std::size_t(c.height);
    const std::size_t kept = c.short_at < 0 ? full.size() : alpha_at + std::size_t(c.short_at);
    const MemoryInput in(c.shrinks ? full : full.substr(0, kept));
    xim_decoder* d = xim_decoder_new(nullptr);
    xim_set_source_fd(d, fileno(in.stream));
    xim_set_layouts(d, XIM_LAYOUT_BIT(XIM_ROWS_PGM));
    xim_info info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(xim_read_header(d, &info), XIM_OK);
    ASSERT_EQ(xim_read_image(d, &info), XIM_OK);
    ASSERT_EQ(info.bytes_per_line, c.bytes_per_line);
    // The lines of the rows, after the reader's.
    const std::size_t read_lines = std::strlen(xim_messages(d));
    if (c.shrinks) {
#if defined(_WIN32)
      ASSERT_EQ(_chsize_s(_fileno(in.stream), static_cast<__int64>(kept)), 0);
#else
      ASSERT_EQ(ftruncate(fileno(in.stream), static_cast<off_t>(kept)), 0);
#endif
    }
    // As the program writes it: the header, then each row in pieces of as
    // many columns as its output buffer takes at once.
    std::string pgm(32, '\0');
    std::size_t length = 0;
    ASSERT_EQ(xim_image_header(d, XIM_PGM, pgm.data(), pgm.size(), &length), XIM_OK);
    pgm.resize(length);
    constexpr int kPiece = 1 << 16;
    std::vector<char> piece(kPiece);
    for (int r = 0; r < c.height; ++r) {
      for (int first = 0; first < c.width; first += kPiece) {
        const int count = std::min(kPiece, c.width - first);
        ASSERT_EQ(xim_decode_row_piece(d, XIM_ROWS_PGM, r, first, count, piece.data()), XIM_OK);
        pgm.append(piece.data(), static_cast<std::size_t>(count));
      }
    }
    EXPECT_EQ(xim_finish(d), XIM_OK);
    const std::string messages = Prefixed(xim_messages(d) + read_lines);
    xim_decoder_free(d);
    std::string want =
        "P5\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n255\n";
    for (std::size_t r = 0; r < std::size_t(c.height); ++r) {
      for (std::size_t col = 0; col < std::size_t(c.width); ++col) {
        const std::size_t at = alpha_at + r * std::size_t(c.bytes_per_line) + col;
        want += at < kept ? full[at] : '\0';
      }
    }
    ASSERT_EQ(pgm.size(), want.size());
    EXPECT_TRUE(pgm == want) << "first difference at byte "
                             << std::mismatch(pgm.begin(), pgm.end(), want.begin()).first -
                                    pgm.begin();
    EXPECT_EQ(messages,
              c.shrinks
                  ? "ximconv: warning: the file descriptor became shorter while it was read; what "
                    "it no longer holds reads as zeros\n"
                  : "");
  }
}

}  // namespace

namespace {

// A file whose planes are left where they lie and whose reads then fail:
// the band reader says so as the reader does, and the rows stop.
struct FailingFile {
  std::string bytes;
  std::size_t at = 0;
  int fail_at_offset;  // positioned reads from here on fail with EIO
};

std::size_t ReadForwardFrom(void* context, void* buffer, std::size_t size, int* error) {
  auto& f = *static_cast<FailingFile*>(context);
  *error = 0;
  const std::size_t take = std::min(size, f.bytes.size() - f.at);
  std::memcpy(buffer, f.bytes.data() + f.at, take);
  f.at += take;
  return take;
}

std::size_t ReadFileAt(void* context, void* buffer, std::size_t size, std::uint64_t offset,
                       int* error) {
  auto& f = *static_cast<FailingFile*>(context);
  *error = 0;
  if (offset + size > static_cast<std::uint64_t>(f.fail_at_offset)) {
    *error = EIO;
    return 0;
  }
  std::memcpy(buffer, f.bytes.data() + offset, size);
  return size;
}

std::uint64_t PositionOf(void* context) { return static_cast<FailingFile*>(context)->at; }

void Collect(void* context, const char* line) {
  *static_cast<std::string*>(context) += std::string(line) + "\n";
}

TEST(Planes, AReadErrorInABandFailsTheRows) {
  const XimBuilder b = Image(3, 100, 100);
  FailingFile file{b.Bytes(), 0, 1024 + 10000 + 5000};  // inside the green plane
  std::string lines;
  XimSource source{ReadForwardFrom, &file, "'f.xim'"};
  source.read_at = ReadFileAt;
  source.position = PositionOf;
  source.end = file.bytes.size();
  XimRecord xim;
  const XimAllocator heap{[](void*, std::size_t size, bool, bool, std::size_t* mapped) -> void* {
                            *mapped = 0;
                            return std::malloc(size > 0 ? size : 1);
                          },
                          [](void*, void* memory, std::size_t) { std::free(memory); }, nullptr};
  ASSERT_EQ(ReadXimFileWith({source, {Collect, &lines}, &heap}, &xim), 1);
  ASSERT_TRUE(xim.green_data.in_source);
  xim_internal::BandReader bands;
  bands.xim = &xim;
  bands.report = {Collect, &lines};
  xim_internal::RowOfPlanes rows;
  EXPECT_EQ(xim_internal::FetchRowOfPlanes(bands, 0, 0, 100, xim_internal::kColour, &rows),
            xim_internal::BandResult::kReadError);
  EXPECT_EQ(lines, "ReadImageChannel: error reading 'f.xim': " + std::string(std::strerror(EIO)) +
                       "\ncan't read xim data\n");
}

}  // namespace
