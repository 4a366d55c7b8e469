// The push source: a file fed in pieces gives what the same bytes give from
// memory (rows, facts, statuses and lines), rows become ready as their bytes
// arrive and decode then as they do at the end, and what the decoder holds
// stays within the file's planes and the caller's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "expected_images.h"
#include "support.h"
#include "xim.h"
#include "xim_builder.h"

namespace {

xim_info NewInfo() {
  xim_info info{};
  info.struct_size = sizeof info;
  return info;
}

constexpr xim_layout kLayouts[] = {XIM_ROWS_PPM,    XIM_ROWS_PGM,  XIM_ROWS_RGBA8,
                                   XIM_ROWS_INDEX8, XIM_ROWS_RGB8, XIM_ROWS_RGBA16};

// Everything xim_info says, as text, so that a difference shows which fact.
// Rows decoded early tell their damage early, so the damage is compared
// once every row is decoded.
std::string Facts(const xim_info& i, bool damage = false) {
  const auto text = [](const char* t) { return t != nullptr ? "'" + std::string(t) + "'" : "-"; };
  return std::to_string(i.width) + "x" + std::to_string(i.height) + " kind " +
         std::to_string(i.kind) + " channels " + std::to_string(i.channels) + " bits " +
         std::to_string(i.bits) + " maxval " + std::to_string(i.maxval) + " colors " +
         std::to_string(i.colors) + " line " + std::to_string(i.bytes_per_line) + " texts " +
         text(i.author) + text(i.date) + text(i.program) + " plane " +
         std::to_string(i.plane_bytes) + " held " + std::to_string(i.held[0]) + " " +
         std::to_string(i.held[1]) + " " + std::to_string(i.held[2]) + " " +
         std::to_string(i.held[3]) + (damage ? " damage " + std::to_string(i.damage) : "");
}

// What one decoder gave, step by step.
struct Decoded {
  std::int32_t width = 0;
  std::int32_t height = 0;
  int header = -1;
  std::string header_facts;
  int image = -1;
  std::string image_facts;
  int rows_status = -1;
  std::string rows;
  std::string final_facts;
  std::string messages;
};

void ExpectSame(const Decoded& got, const Decoded& want) {
  EXPECT_EQ(got.header, want.header);
  EXPECT_EQ(got.header_facts, want.header_facts);
  EXPECT_EQ(got.image, want.image);
  EXPECT_EQ(got.image_facts, want.image_facts);
  EXPECT_EQ(got.rows_status, want.rows_status);
  EXPECT_TRUE(got.rows == want.rows) << got.rows.size() << " bytes against " << want.rows.size();
  EXPECT_EQ(got.final_facts, want.final_facts);
  EXPECT_EQ(got.messages, want.messages);
}

// Every row in `layout`, after the image is read.
void DecodeAll(xim_decoder* d, xim_layout layout, Decoded* out) {
  const std::int32_t height = std::max(out->height, 0);
  const std::size_t row_bytes = xim_row_bytes(d, layout);
  out->rows.assign(row_bytes * static_cast<std::size_t>(height), '\0');
  out->rows_status = xim_decode_rows(d, layout, 0, height, out->rows.data(), row_bytes);
  xim_info info = NewInfo();
  xim_get_info(d, &info);
  out->final_facts = Facts(info, true);
}

Decoded FromMemory(const std::string& file, xim_layout layout) {
  Decoded out;
  xim_decoder* d = xim_decoder_new(nullptr);
  xim_set_source_memory(d, file.data(), file.size());
  xim_info info = NewInfo();
  out.header = xim_read_header(d, &info);
  out.header_facts = Facts(info);
  out.width = info.width;
  out.height = info.height;
  if (out.header == XIM_OK) {
    out.image = xim_read_image(d, &info);
    out.image_facts = Facts(info);
  }
  if (out.image == XIM_OK) DecodeAll(d, layout, &out);
  out.messages = xim_messages(d);
  xim_decoder_free(d);
  return out;
}

// Feeds the file `piece` bytes at a time, as a loader that is handed it
// would: after each piece it asks for the header until it has it, then
// decodes the rows that have become ready and asks for the image, which
// may be whole before the end. What rows_ready said after each piece is in
// `ready`; the rows decoded before the image was read must be the final
// ones. Without `early` it decodes no row before the image is read.
Decoded FromPush(const std::string& file, std::size_t piece, xim_layout layout,
                 std::vector<std::int32_t>* ready, bool early_rows = true) {
  Decoded out;
  out.header = out.image = XIM_NEED_MORE;
  xim_decoder* d = xim_decoder_new(nullptr);
  EXPECT_EQ(xim_set_source_push(d), XIM_OK);
  std::string early;
  std::int32_t decoded = 0;
  const auto step = [&] {
    xim_info info = NewInfo();
    if (out.header == XIM_NEED_MORE) {
      out.header = xim_read_header(d, &info);
      if (out.header == XIM_NEED_MORE) {
        EXPECT_EQ(xim_rows_ready(d, layout), 0);
        return;
      }
      out.header_facts = Facts(info);
      out.height = info.height;
    }
    if (out.header != XIM_OK || out.image != XIM_NEED_MORE) return;
    const std::int32_t now = xim_rows_ready(d, layout);
    EXPECT_GE(now, decoded);
    ready->push_back(now);
    const std::size_t row_bytes = xim_row_bytes(d, layout);
    if (early_rows && now > decoded) {
      early.resize(row_bytes * static_cast<std::size_t>(now));
      EXPECT_EQ(
          xim_decode_rows(d, layout, decoded, now - decoded,
                          early.data() + row_bytes * static_cast<std::size_t>(decoded), row_bytes),
          XIM_OK);
      decoded = now;
    }
    std::string row(std::max<std::size_t>(row_bytes, 1), '\0');
    if (early_rows && now < out.height) {
      // Rows whose bytes have not all come are refused, not guessed.
      EXPECT_EQ(xim_decode_rows(d, layout, now, 1, row.data(), row_bytes), XIM_BAD_ARGUMENT);
    }
    out.image = xim_read_image(d, &info);
    if (out.image != XIM_NEED_MORE) out.image_facts = Facts(info);
  };
  for (std::size_t at = 0; at < file.size(); at += piece) {
    EXPECT_EQ(xim_feed(d, file.data() + at, std::min(piece, file.size() - at)), XIM_OK);
    step();
  }
  EXPECT_EQ(xim_feed_end(d), XIM_OK);
  step();
  if (out.header != XIM_OK) out.image = -1;
  if (out.image == XIM_OK) {
    DecodeAll(d, layout, &out);
    EXPECT_TRUE(out.rows.substr(0, early.size()) == early) << "rows decoded early differ";
  }
  out.messages = xim_messages(d);
  xim_decoder_free(d);
  return out;
}

XimBuilder WithBits(XimBuilder b, int bits) {
  b.bits_channel = bits;
  return b;
}

XimBuilder Mapped(int width, int height) {
  XimBuilder b = Direct(1, width, height);
  AddPatternColormap(&b);
  return b;
}

struct Input {
  const char* name;
  std::string file;
  // Whether rows in the PPM layout must become ready one after another as
  // single bytes arrive.
  bool rows_grow;
};

std::vector<Input> Inputs() {
  const std::string rgb = Direct(3, 13, 9).Bytes();
  const std::string rgba = Direct(4, 11, 7).Bytes();
  XimBuilder unknown = Direct(3, 4, 3);
  unknown.nchannels = 2;
  XimBuilder negative = Direct(1, 0, 0);
  negative.width = -3;
  negative.height = 5;
  negative.bytes_per_line = 1;
  negative.planes = {"ab"};
  XimBuilder vast = Direct(3, 0, 0);
  vast.width = 30000;
  vast.height = 100000;
  vast.bytes_per_line = 30000;
  XimBuilder texts = Direct(4, 6, 5);
  texts.author = "someone";
  texts.program = "a painter";
  const std::string png = "\x89PNG\r\n\x1a\n";
  // Samples above maxval are warned about when rows are decoded, which from
  // a push source may be before the image is read: only a whole file then
  // gives its lines in the order memory gives them.
  return {
      {"Rgb", rgb, true},
      {"Rgba", rgba, true},
      {"ColourMapped", Mapped(12, 5).Bytes(), true},
      {"SixteenBits", WithBits(Direct(4, 6, 4, 12), 16).Bytes(), true},
      {"FourBitsClamped", WithBits(Direct(3, 7, 5), 4).Bytes(), true},
      {"Texts", texts.Bytes(), true},
      {"LinesShorterThanRows", Direct(3, 9, 6, 4).Bytes(), true},
      {"LinesLongerThanRows", Direct(4, 5, 6, 9).Bytes(), true},
      {"TheRgbaExample", ReadFile(XIMCONV_SOURCE_DIR "/examples/rgba.xim"), true},
      {"BytesPastTheLastPlane", rgb + std::string(3000, 'x'), true},
      {"CutInPlaneZero", rgb.substr(0, 1024 + 30), false},
      {"CutInBlue", rgb.substr(0, 1024 + 2 * 117 + 50), true},
      {"CutInAlpha", rgba.substr(0, 1024 + 3 * 77 + 20), true},
      {"CutInTheHeader", rgb.substr(0, 600), false},
      {"Empty", "", false},
      {"Text", "plain text, not an image at all", false},
      {"ShortPng", png + std::string(40, '\0'), false},
      {"LongPng", png + std::string(2000, '\0'), false},
      {"UnknownKind", unknown.Bytes(), false},
      {"NegativeWidth", negative.Bytes(), false},
      {"PlaneTooLarge", vast.Bytes() + std::string(5000, 'y'), false},
  };
}

TEST(Push, InPiecesAsFromMemory) {
  for (const Input& input : Inputs()) {
    for (const xim_layout layout : kLayouts) {
      const Decoded want = FromMemory(input.file, layout);
      for (const std::size_t piece : {std::size_t{1}, std::size_t{997}, input.file.size() + 1}) {
        SCOPED_TRACE(std::string(input.name) + " layout " + std::to_string(layout) + " piece " +
                     std::to_string(piece));
        std::vector<std::int32_t> ready;
        ExpectSame(FromPush(input.file, piece, layout, &ready), want);
        // Every row is ready once the planes are whole or the end is said.
        if (want.rows_status == XIM_OK && want.height > 0) {
          EXPECT_FALSE(ready.empty());
          EXPECT_EQ(ready.empty() ? -1 : ready.back(), want.height);
        }
        if (input.rows_grow && piece == 1 && layout == XIM_ROWS_PPM) {
          const bool between = std::any_of(
              ready.begin(), ready.end(), [&](std::int32_t r) { return r > 0 && r < want.height; });
          EXPECT_TRUE(between) << "rows were ready only at the start or the end";
        }
      }
    }
  }
}

// The lines of a run, in order of their text: rows decoded before the
// image is read give their clamping line before the planes' lines.
std::vector<std::string> SortedLines(const std::string& messages) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < messages.size();) {
    const std::size_t end = messages.find('\n', at);
    lines.push_back(messages.substr(at, end - at));
    at = end == std::string::npos ? messages.size() : end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Every kept fuzz input and example whose image is no more than a few
// megabytes, fed in pieces.
TEST(Push, EveryKeptInputAsFromMemory) {
  for (const char* dir : {"/fuzz/corpus", "/examples"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(XIMCONV_SOURCE_DIR + std::string(dir))) {
      const std::string file = ReadFile(entry.path());
      for (const xim_layout layout : kLayouts) {
        const Decoded want = FromMemory(file, layout);
        if (std::int64_t{std::max(want.height, 0)} * std::max(want.width, 0) > (1 << 21)) continue;
        for (const std::size_t piece : {std::size_t{1}, std::size_t{997}}) {
          SCOPED_TRACE(entry.path().filename().string() + " layout " + std::to_string(layout) +
                       " piece " + std::to_string(piece));
          std::vector<std::int32_t> ready;
          ExpectSame(FromPush(file, piece, layout, &ready, false), want);
          const Decoded early = FromPush(file, piece, layout, &ready);
          EXPECT_EQ(early.image, want.image);
          EXPECT_TRUE(early.rows == want.rows);
          EXPECT_EQ(SortedLines(early.messages), SortedLines(want.messages));
        }
      }
    }
  }
}

// An allocator that keeps count of the bytes it has given out, at most and
// now, and can fail its Nth allocation.
struct Tally {
  int fail_at = 0;
  int allocations = 0;
  std::map<void*, std::size_t> given;
  std::size_t now = 0;
  std::size_t peak = 0;
};

void* TallyAllocate(void* user, std::size_t size, int zeroed) {
  auto& t = *static_cast<Tally*>(user);
  if (++t.allocations == t.fail_at) return nullptr;
  void* memory = zeroed != 0 ? std::calloc(size, 1) : std::malloc(size);
  if (memory == nullptr) return nullptr;
  t.given[memory] = size;
  t.now += size;
  t.peak = std::max(t.peak, t.now);
  return memory;
}

void TallyRelease(void* user, void* memory) {
  auto& t = *static_cast<Tally*>(user);
  t.now -= t.given[memory];
  t.given.erase(memory);
  std::free(memory);
}

// Feeds all of `file` in pieces, with no call but the feeding: the most a
// decoder can be made to hold.
std::size_t PeakWhileFed(const std::string& file, const xim_limits* limits, int* header) {
  Tally tally;
  const xim_allocator allocator{TallyAllocate, TallyRelease, &tally};
  xim_decoder* d = xim_decoder_new(&allocator);
  xim_set_limits(d, limits);
  xim_set_source_push(d);
  const std::size_t empty = tally.now;
  for (std::size_t at = 0; at < file.size(); at += 997) {
    EXPECT_EQ(xim_feed(d, file.data() + at, std::min<std::size_t>(997, file.size() - at)), XIM_OK);
  }
  xim_info info = NewInfo();
  *header = xim_read_header(d, &info);
  const std::size_t peak = tally.peak - empty;
  xim_decoder_free(d);
  EXPECT_EQ(tally.now, 0U);
  return peak;
}

TEST(Push, HoldsNoMoreThanThePlanesAndTheLimitsAllow) {
  // Three planes of 40,000 bytes, then a megabyte that is no part of them.
  const std::string planes = Direct(3, 200, 200).Bytes();
  int header = -1;
  const std::size_t whole = planes.size();
  EXPECT_LE(PeakWhileFed(planes + std::string(1 << 20, 'z'), nullptr, &header), 2 * whole);
  EXPECT_EQ(header, XIM_OK);

  // A header that declares planes of 2 GB, and 256 KB fed: held as it comes,
  // not as declared; past a byte limit, only the header is kept.
  XimBuilder vast = Direct(3, 0, 0);
  vast.width = 30000;
  vast.height = 70000;
  vast.bytes_per_line = 30000;
  const std::string fed = vast.Bytes() + std::string(1 << 18, 'w');
  const xim_limits none{XIM_NO_LIMIT, XIM_NO_LIMIT};
  EXPECT_LE(PeakWhileFed(fed, &none, &header), 3 * fed.size());
  EXPECT_EQ(header, XIM_OK);
  const xim_limits small{XIM_NO_LIMIT, 1 << 20};
  EXPECT_LE(PeakWhileFed(fed, &small, &header), std::size_t{2048});
  EXPECT_EQ(header, XIM_TOO_LARGE);
}

struct Reading {
  const std::string* file;
  std::size_t at = 0;
};

std::size_t ReadOn(void* user, void* buffer, std::size_t size, int* error) {
  auto& r = *static_cast<Reading*>(user);
  *error = 0;
  const std::size_t take = std::min(size, r.file->size() - r.at);
  std::memcpy(buffer, r.file->data() + r.at, take);
  r.at += take;
  return take;
}

// The limits apply as to a callback source, which holds its planes too,
// with the same lines, at and past each edge. They are those in force when
// the header's bytes are whole, which decide what is kept.
TEST(Push, LimitsAsForACallback) {
  const std::string rgb = Direct(3, 40, 30).Bytes();
  const std::uint64_t pixels = 40 * 30;
  const std::uint64_t planes = 3 * pixels;
  const xim_limits cases[] = {
      {pixels, XIM_NO_LIMIT},
      {pixels - 1, XIM_NO_LIMIT},
      {XIM_NO_LIMIT, planes},
      {XIM_NO_LIMIT, planes - 1},
      {0, 0},
  };
  for (const xim_limits& limits : cases) {
    SCOPED_TRACE(std::to_string(limits.max_pixels) + " " + std::to_string(limits.max_bytes));
    xim_decoder* callback = xim_decoder_new(nullptr);
    xim_set_limits(callback, &limits);
    Reading reading{&rgb};
    xim_set_source_callback(callback, ReadOn, &reading);
    xim_info info = NewInfo();
    const int want = xim_read_header(callback, &info);

    xim_decoder* d = xim_decoder_new(nullptr);
    xim_set_source_push(d);
    // The lines as they are made: only those xim_messages keeps.
    std::string reported;
    xim_set_report(
        d,
        [](void* user, const char* line) {
          *static_cast<std::string*>(user) += line + std::string("\n");
        },
        &reported);
    EXPECT_EQ(xim_feed(d, rgb.data(), 1000), XIM_OK);
    EXPECT_EQ(xim_set_limits(d, &limits), XIM_OK);
    EXPECT_EQ(xim_feed(d, rgb.data() + 1000, rgb.size() - 1000), XIM_OK);
    EXPECT_EQ(xim_set_limits(d, nullptr), XIM_BAD_ARGUMENT);
    EXPECT_EQ(xim_read_header(d, &info), want);
    EXPECT_EQ(xim_read_image(d, &info), want == XIM_OK ? xim_read_image(callback, &info) : want);
    EXPECT_EQ(xim_rows_ready(d, XIM_ROWS_PPM), want == XIM_OK ? 30 : 0);
    EXPECT_EQ(xim_feed(d, "more", 4), XIM_OK);
    EXPECT_STREQ(xim_messages(d), xim_messages(callback));
    EXPECT_EQ(reported, xim_messages(d));
    xim_decoder_free(d);
    xim_decoder_free(callback);
  }
}

// Every allocation failing in turn, while the file is fed and read: a
// status, never a crash, the bytes of a failed feed not taken, everything
// given back; and feeding the refused piece again goes on as if it had not
// failed.
TEST(Push, EachAllocationFailingInTurn) {
  XimBuilder texts = Direct(4, 60, 40);
  texts.author = "a";
  const std::string file = texts.Bytes();
  const std::string want = FromMemory(file, XIM_ROWS_RGBA8).rows;
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "fed again" : "given up");
    int failures = 0;
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(nth);
      Tally tally;
      tally.fail_at = nth;
      const xim_allocator allocator{TallyAllocate, TallyRelease, &tally};
      xim_decoder* d = xim_decoder_new(&allocator);
      int status = d != nullptr ? xim_set_source_push(d) : XIM_NO_MEMORY;
      for (std::size_t at = 0; status == XIM_OK && at < file.size(); at += 997) {
        const std::size_t size = std::min<std::size_t>(997, file.size() - at);
        status = xim_feed(d, file.data() + at, size);
        if (status == XIM_NO_MEMORY && retry) status = xim_feed(d, file.data() + at, size);
      }
      xim_info info = NewInfo();
      if (status == XIM_OK) status = xim_read_header(d, &info);
      if (status == XIM_OK) status = xim_read_image(d, &info);
      std::string rows;
      if (status == XIM_OK) {
        rows.resize(std::size_t{60} * 40 * 4);
        status = xim_decode_rows(d, XIM_ROWS_RGBA8, 0, 40, rows.data(), 240);
      }
      xim_decoder_free(d);
      EXPECT_EQ(tally.now, 0U);
      if (status == XIM_OK) {
        EXPECT_TRUE(rows == want);
        // Past the last allocation, nothing failed.
        if (tally.allocations < nth) break;
        ASSERT_LT(nth, 40);
        continue;
      }
      EXPECT_EQ(status, XIM_NO_MEMORY);
      ++failures;
      ASSERT_LT(nth, 40);
    }
    // The decoder, the texts, the buffer as it grows.
    if (!retry) {
      EXPECT_GE(failures, 3);
    }
  }
}

}  // namespace
