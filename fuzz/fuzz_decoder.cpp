// Fuzz target for the library's decoder, through include/xim.h alone, as a
// client sees it. Each input is decoded from memory in every layout and as
// scaled pictures, and the results are held against each other and against
// what the header's facts say they must be:
// - xim_probe on every prefix agrees with xim_read_header on the whole;
// - each layout's rows are the PPM and PGM rows, scaled as xim.h says, and
//   index rows through the colour map are the PPM rows;
// - rows asked for in pieces, at strides wider than a row, are the same
//   rows, and nothing is written between them;
// - the PPM and PGM rows are xim_convert_memory's images, which convert
//   under a byte limit of exactly their size and not one byte less;
// - every scaled picture is the box filter of the full rows, computed here
//   pixel by pixel;
// - each damage bit is set exactly when its line is given;
// - a callback source handing the input out in short pieces, a regular
//   file read in bands, a pipe, and the push source fed in pieces (its rows
//   decoded as they become ready, or after the planes), yield the same
//   statuses, facts, rows and lines;
// - an allocator that fails part way gives XIM_NO_MEMORY and nothing else
//   different, and everything it gave is given back.
// A broken invariant aborts, naming it, so that the input is kept.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xim.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Images past this many pixels are refused by the limits, so that one
// input, whatever size its header declares, takes milliseconds; the checks
// are the same for small images.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 14;
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 24;

constexpr xim_layout kLayouts[] = {XIM_ROWS_PPM,    XIM_ROWS_PGM,  XIM_ROWS_RGBA8,
                                   XIM_ROWS_INDEX8, XIM_ROWS_RGB8, XIM_ROWS_RGBA16};
constexpr int kLayoutCount = sizeof kLayouts / sizeof kLayouts[0];

// MinGW's C++ library prints through its own stdio, which knows %zu; the
// check of the format must then be GNU's, not the system printf's.
#if defined(__MINGW32__)
#define FUZZ_PRINTF gnu_printf
#else
#define FUZZ_PRINTF printf
#endif

[[noreturn, gnu::format(FUZZ_PRINTF, 1, 2)]] void Broken(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("fuzz_decoder: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

void Expect(bool holds, const char* what) {
  if (!holds) Broken("%s", what);
}

// The input, read as a stream of choices: piece sizes, picture sizes, which
// allocation fails. Past its end it repeats.
struct Choices {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  std::uint32_t Next() {
    if (size == 0) return 0;
    // A stride prime to most sizes, so that the choices are not just the
    // header's first bytes.
    at = (at + 7919) % size;
    return data[at];
  }
};

struct Rows {
  int status = -1;
  std::size_t row_bytes = 0;
  std::vector<std::uint8_t> bytes;
};

struct Picture {
  xim_layout layout;
  std::int32_t width;
  std::int32_t height;
  int status = -1;
  std::vector<std::uint8_t> bytes;
};

xim_info NewInfo() {
  xim_info info{};
  info.struct_size = sizeof info;
  return info;
}

// The facts of two records, all but the texts.
bool SameFacts(const xim_info& x, const xim_info& y) {
  return x.struct_size == y.struct_size && x.width == y.width && x.height == y.height &&
         x.kind == y.kind && x.channels == y.channels && x.bits == y.bits && x.maxval == y.maxval &&
         x.colors == y.colors && x.bytes_per_line == y.bytes_per_line &&
         x.plane_bytes == y.plane_bytes &&
         std::equal(std::begin(x.held), std::end(x.held), std::begin(y.held)) &&
         x.damage == y.damage;
}

// Everything one decoder gave for one input.
struct Run {
  int header = -1;
  int image = -1;
  xim_info header_info = NewInfo();
  xim_info info = NewInfo();
  std::string texts[3];
  bool has_text[3] = {};
  Rows rows[kLayoutCount];
  std::vector<Picture> pictures;
  // After everything: xim_get_info's status and facts, damage included, and
  // the colour map.
  int last = -1;
  xim_info last_info = NewInfo();
  int colormap = -1;
  unsigned char rgb[256][3] = {};
  int count = -1;
  std::string messages;
};

bool Decodable(const Run& run) { return run.header == XIM_OK && run.image == XIM_OK; }

// The rows checked. The pixel limit bounds an image's rows only where it
// has columns: one of no columns may claim two thousand million empty
// rows, which the library gives at once but checking one by one would take
// minutes, so only its first few are asked for.
std::size_t RowCount(const xim_info& info) {
  const auto rows = static_cast<std::size_t>(std::max(info.height, 0));
  return info.width < 1 ? std::min<std::size_t>(rows, 64) : rows;
}

// The picture sizes tried: the least, half, one row, and one the input
// picks, each in a layout the input picks.
std::vector<Picture> PicturesFor(const xim_info& info, Choices choices) {
  std::vector<Picture> pictures;
  if (info.width < 1 || info.height < 1) return pictures;
  const std::int32_t w = info.width;
  const std::int32_t h = info.height;
  // Two choices each, taken in turn.
  std::uint32_t wide = choices.Next() << 8;
  wide |= choices.Next();
  std::uint32_t high = choices.Next() << 8;
  high |= choices.Next();
  const std::int32_t pick_w = 1 + static_cast<std::int32_t>(wide % std::uint32_t(w));
  const std::int32_t pick_h = 1 + static_cast<std::int32_t>(high % std::uint32_t(h));
  const std::int32_t sizes[][2] = {
      {1, 1}, {std::max(1, w / 2), std::max(1, h / 2)}, {w, 1}, {pick_w, pick_h}};
  for (const auto& size : sizes) {
    const xim_layout layout = (choices.Next() & 1) != 0 ? XIM_ROWS_RGBA8 : XIM_ROWS_RGB8;
    pictures.push_back({layout, size[0], size[1], -1, {}});
  }
  return pictures;
}

void CopyInfo(const xim_info& info, Run* run) {
  run->info = info;
  const char* texts[] = {info.author, info.date, info.program};
  for (int i = 0; i < 3; ++i) {
    run->has_text[i] = texts[i] != nullptr;
    run->texts[i] = texts[i] != nullptr ? texts[i] : "";
  }
  run->info.author = run->info.date = run->info.program = nullptr;
}

// After the header and the planes: every layout and every picture, and
// what the decoder says of itself then.
void Finish(xim_decoder* d, Choices choices, Run* run) {
  if (Decodable(*run)) {
    for (int i = 0; i < kLayoutCount; ++i) {
      Rows& rows = run->rows[i];
      rows.row_bytes = xim_row_bytes(d, kLayouts[i]);
      rows.bytes.resize(rows.row_bytes * RowCount(run->info) + 1);
      rows.status =
          xim_decode_rows(d, kLayouts[i], 0, static_cast<std::int32_t>(RowCount(run->info)),
                          rows.bytes.data(), rows.row_bytes);
      rows.bytes.pop_back();
    }
    run->pictures = PicturesFor(run->info, choices);
    for (Picture& p : run->pictures) {
      const std::size_t pixel = p.layout == XIM_ROWS_RGBA8 ? 4 : 3;
      const std::size_t stride = pixel * static_cast<std::size_t>(p.width);
      p.bytes.resize(stride * static_cast<std::size_t>(p.height));
      p.status = xim_decode_scaled(d, p.layout, p.width, p.height, p.bytes.data(), stride);
    }
  }
  run->last = xim_get_info(d, &run->last_info);
  run->last_info.author = run->last_info.date = run->last_info.program = nullptr;
  run->colormap = xim_get_colormap(d, run->rgb, &run->count);
  run->messages = xim_messages(d);
}

// Reads the header and the planes from the decoder's source, then finishes.
void Decode(xim_decoder* d, Choices choices, Run* run) {
  xim_info info = NewInfo();
  run->header = xim_read_header(d, &info);
  CopyInfo(info, run);
  run->header_info = run->info;
  if (run->header == XIM_OK) {
    run->image = xim_read_image(d, &info);
    CopyInfo(info, run);
  }
  Finish(d, choices, run);
}

void SetLimits(xim_decoder* d) {
  const xim_limits limits{kMaxPixels, kMaxBytes};
  Expect(xim_set_limits(d, &limits) == XIM_OK, "xim_set_limits refuses limits before the header");
}

// A record of an older release is refused; one of a later release gets
// this release's members, its tail left as it was.
void CheckRecordSizes(const xim_decoder* d, const Run& run) {
  struct Later {
    xim_info info;
    unsigned char tail[16];
  } later;
  std::memset(&later, 0xa5, sizeof later);
  later.info.struct_size = sizeof later;
  Expect(xim_get_info(d, &later.info) == run.last, "xim_get_info into a later record");
  Expect(later.info.struct_size == sizeof later, "the record's size stays the caller's");
  for (const unsigned char byte : later.tail) Expect(byte == 0xa5, "a later record's tail is kept");
  later.info.struct_size = sizeof(xim_info);
  later.info.author = later.info.date = later.info.program = nullptr;
  Expect(SameFacts(later.info, run.last_info), "the same facts in a later record");
  xim_info older = NewInfo();
  older.struct_size = offsetof(xim_info, damage);
  Expect(xim_get_info(d, &older) == XIM_BAD_ARGUMENT, "an older record is refused");
}

// Rows in pieces the input picks, each `stride` bytes apart past its row,
// and pictures likewise: the same bytes as the whole, and nothing written
// between the rows.
void CheckStrided(xim_decoder* d, Choices choices, const Run& run) {
  constexpr std::uint8_t kUntouched = 0x5a;
  const std::size_t height = RowCount(run.info);
  const std::size_t gap = 1 + choices.Next() % 7;
  for (int i = 0; i < kLayoutCount; ++i) {
    const Rows& whole = run.rows[i];
    if (whole.status != XIM_OK) continue;
    const std::size_t stride = whole.row_bytes + gap;
    std::vector<std::uint8_t> out(stride * height, kUntouched);
    for (std::size_t first = 0; first < height;) {
      const std::size_t count = std::min(height - first, std::size_t{1} + choices.Next() % 5);
      const int status = xim_decode_rows(d, kLayouts[i], std::int32_t(first), std::int32_t(count),
                                         out.data() + first * stride, stride);
      if (status != XIM_OK)
        Broken("rows %zu to %zu in layout %d: %d", first, first + count - 1, int(kLayouts[i]),
               status);
      first += count;
    }
    for (std::size_t y = 0; y < height; ++y) {
      const std::uint8_t* row = out.data() + y * stride;
      if (std::memcmp(row, whole.bytes.data() + y * whole.row_bytes, whole.row_bytes) != 0) {
        Broken("row %zu in layout %d differs in pieces", y, int(kLayouts[i]));
      }
      for (std::size_t k = whole.row_bytes; k < stride; ++k) {
        if (row[k] != kUntouched)
          Broken("row %zu in layout %d writes past its end", y, int(kLayouts[i]));
      }
    }
  }
  for (const Picture& p : run.pictures) {
    if (p.status != XIM_OK) continue;
    const std::size_t pixel = p.layout == XIM_ROWS_RGBA8 ? 4 : 3;
    const std::size_t row_bytes = pixel * std::size_t(p.width);
    const std::size_t stride = row_bytes + gap;
    std::vector<std::uint8_t> out(stride * std::size_t(p.height), kUntouched);
    Expect(xim_decode_scaled(d, p.layout, p.width, p.height, out.data(), stride) == XIM_OK,
           "a picture again");
    for (std::size_t y = 0; y < std::size_t(p.height); ++y) {
      const std::uint8_t* row = out.data() + y * stride;
      if (std::memcmp(row, p.bytes.data() + y * row_bytes, row_bytes) != 0) {
        Broken("a picture's row %zu differs at a wider stride", y);
      }
      for (std::size_t k = row_bytes; k < stride; ++k) {
        if (row[k] != kUntouched) Broken("a picture's row %zu writes past its end", y);
      }
    }
  }
}

Run FromMemory(const std::uint8_t* data, std::size_t size, Choices choices) {
  Run run;
  xim_decoder* d = xim_decoder_new(nullptr);
  if (d == nullptr) std::abort();
  SetLimits(d);
  Expect(xim_set_source_memory(d, data, size) == XIM_OK, "xim_set_source_memory refuses");
  Decode(d, choices, &run);
  const xim_limits limits{kMaxPixels, kMaxBytes};
  Expect(xim_set_limits(d, &limits) == XIM_BAD_ARGUMENT, "no limits are set after the header");
  CheckRecordSizes(d, run);
  if (Decodable(run)) CheckStrided(d, choices, run);
  xim_decoder_free(d);
  return run;
}

// An allocator that fails from its `fail_at`-th allocation on, or at that
// one alone, and counts what is still out.
struct Failing {
  int calls = 0;
  int fail_at = 0;
  bool once = false;
  int outstanding = 0;
};

void* FailingAllocate(void* user, std::size_t size, int zeroed) {
  auto& f = *static_cast<Failing*>(user);
  ++f.calls;
  if (f.once ? f.calls == f.fail_at : f.calls >= f.fail_at) return nullptr;
  void* memory =
      zeroed != 0 ? std::calloc(size > 0 ? size : 1, 1) : std::malloc(size > 0 ? size : 1);
  if (memory != nullptr) ++f.outstanding;
  return memory;
}

void FailingRelease(void* user, void* memory) {
  if (memory == nullptr) return;
  --static_cast<Failing*>(user)->outstanding;
  std::free(memory);
}

// A callback source that hands the input out in pieces of 1 byte to 4 KiB,
// never more than asked; or that, at its `fault_at`-th call, fails with
// EIO or claims a byte more than it was asked for.
struct Pieces {
  const std::uint8_t* data;
  std::size_t size;
  Choices choices;
  std::size_t at = 0;
  int calls = 0;
  int fault_at = 0;
  bool fails = false;
  bool faulted = false;
};

std::size_t ReadPieces(void* user, void* buffer, std::size_t want, int* error) {
  auto& p = *static_cast<Pieces*>(user);
  *error = 0;
  if (++p.calls == p.fault_at && want > 0) {
    p.faulted = true;
    if (p.fails) {
      *error = EIO;
      return 0;
    }
    std::memset(buffer, 0, want);
    return want + 1;
  }
  const std::uint32_t pick = p.choices.Next();
  const std::size_t piece = std::size_t{1} << (pick % 13);
  const std::size_t take = std::min({want, piece, p.size - p.at});
  if (take > 0) std::memcpy(buffer, p.data + p.at, take);
  p.at += take;
  return take;
}

// The input through a callback in pieces: as it is, or with a fault that
// `faulty` sets up and learns of; and through `allocator`, which may fail.
Run FromCallback(const std::uint8_t* data, std::size_t size, Choices choices,
                 const xim_allocator* allocator = nullptr, Pieces* faulty = nullptr) {
  Run run;
  xim_decoder* d = xim_decoder_new(allocator);
  if (d == nullptr) {
    Expect(allocator != nullptr, "a decoder from the C heap");
    run.header = XIM_NO_MEMORY;
    return run;
  }
  SetLimits(d);
  Pieces plain{data, size, choices};
  Pieces& pieces = faulty != nullptr ? *faulty : plain;
  pieces.choices.Next();  // other choices than the pictures'
  Expect(xim_set_source_callback(d, ReadPieces, &pieces) == XIM_OK,
         "xim_set_source_callback refuses");
  Decode(d, choices, &run);
  xim_decoder_free(d);
  return run;
}

// What a push source gave besides a run: the rows of one layout decoded as
// they became ready, before the planes were whole.
struct Early {
  xim_layout layout = XIM_ROWS_PPM;
  std::int32_t rows = 0;
  std::vector<std::uint8_t> bytes;
};

// The input fed in pieces of 1 byte to 4 KiB, with empty ones between. With `early`, the header
// and planes are asked for after every piece, and the rows of a layout the
// input picks are decoded as soon as they are ready.
// Through `allocator`, a piece xim_feed had no memory for is fed again,
// and `refed` is set.
Run FromPush(const std::uint8_t* data, std::size_t size, Choices choices, Early* early,
             const xim_allocator* allocator = nullptr, bool* refed = nullptr) {
  Run run;
  xim_decoder* d = xim_decoder_new(allocator);
  if (d == nullptr) std::abort();
  SetLimits(d);
  Expect(xim_set_source_push(d) == XIM_OK, "xim_set_source_push refuses");
  Expect(xim_rows_ready(d, XIM_ROWS_PPM) == 0, "no rows are ready before the header");
  Choices pieces = choices;
  pieces.Next();
  pieces.Next();  // other choices than the callback's
  if (early != nullptr) early->layout = kLayouts[pieces.Next() % kLayoutCount];
  xim_info info = NewInfo();
  run.header = run.image = XIM_NEED_MORE;
  std::size_t fed = 0;
  const auto ask = [&] {
    if (run.header == XIM_NEED_MORE) {
      run.header = xim_read_header(d, &info);
      if (run.header == XIM_NEED_MORE) {
        if (fed >= 1024) Broken("xim_read_header needs more after %zu bytes", fed);
        return;
      }
      CopyInfo(info, &run);
      run.header_info = run.info;
    }
    if (run.header != XIM_OK) return;
    if (run.image == XIM_NEED_MORE) {
      run.image = xim_read_image(d, &info);
      if (run.image != XIM_NEED_MORE) CopyInfo(info, &run);
    }
    if (early == nullptr || (run.image != XIM_OK && run.image != XIM_NEED_MORE)) return;
    const std::int32_t ready = xim_rows_ready(d, early->layout);
    if (ready < early->rows || ready > std::max(run.info.height, 0)) {
      Broken("xim_rows_ready gives %d after %d, of %d rows", ready, early->rows, run.info.height);
    }
    if (ready == early->rows) return;
    const std::size_t row_bytes = xim_row_bytes(d, early->layout);
    // A byte more, so that rows of no bytes still have somewhere to go.
    early->bytes.resize(row_bytes * static_cast<std::size_t>(ready) + 1);
    const int status =
        xim_decode_rows(d, early->layout, early->rows, ready - early->rows,
                        early->bytes.data() + row_bytes * std::size_t(early->rows), row_bytes);
    if (status != XIM_OK) Broken("ready rows decode with %d", status);
    early->rows = ready;
  };
  while (fed < size) {
    const std::uint32_t pick = pieces.Next();
    if (pick % 17 == 0) Expect(xim_feed(d, nullptr, 0) == XIM_OK, "xim_feed takes no bytes");
    const std::size_t piece = std::min(size - fed, std::size_t{1} << (pick % 13));
    int fed_status = xim_feed(d, data + fed, piece);
    if (fed_status == XIM_NO_MEMORY && refed != nullptr) {
      *refed = true;
      fed_status = xim_feed(d, data + fed, piece);
    }
    Expect(fed_status == XIM_OK, "xim_feed takes bytes");
    fed += piece;
    if (early != nullptr) ask();
  }
  Expect(xim_feed_end(d) == XIM_OK, "xim_feed_end");
  Expect(xim_feed(d, data, 0) == XIM_BAD_ARGUMENT, "no bytes are fed after the end");
  ask();
  if (run.header != XIM_OK) run.image = -1;
  Expect(run.header != XIM_NEED_MORE && run.image != XIM_NEED_MORE,
         "the header and the planes are answered after the end");
  if (Decodable(run)) {
    for (const xim_layout layout : kLayouts) {
      const std::int32_t ready = xim_rows_ready(d, layout);
      const bool none = layout == XIM_ROWS_INDEX8 && run.info.kind != XIM_COLORMAPPED;
      if (ready != (none ? 0 : std::max(run.info.height, 0))) {
        Broken("xim_rows_ready in layout %d gives %d of %d rows after the planes", int(layout),
               ready, run.info.height);
      }
    }
  }
  Finish(d, choices, &run);
  xim_decoder_free(d);
  return run;
}

#if !defined(_WIN32)
// A regular file, whose planes are read where they lie, a band at a time,
// from a descriptor whose offset is where the image starts, past a few
// other bytes. (POSIX's tmpfile; Windows makes its temporary files in the
// root directory.)
Run FromFile(const std::uint8_t* data, std::size_t size, Choices choices) {
  Run run;
  std::FILE* file = std::tmpfile();
  if (file == nullptr) std::abort();
  Choices pick = choices;
  const std::size_t before = pick.Next() % 5;
  const std::uint8_t junk[4] = {'3', '\0', ' ', '\n'};
  if (std::fwrite(junk, 1, before, file) != before || std::fwrite(data, 1, size, file) != size ||
      std::fflush(file) != 0 || lseek(fileno(file), off_t(before), SEEK_SET) < 0) {
    std::abort();
  }
  xim_decoder* d = xim_decoder_new(nullptr);
  if (d == nullptr) std::abort();
  SetLimits(d);
  Expect(xim_set_source_fd(d, fileno(file)) == XIM_OK, "xim_set_source_fd refuses");
  Decode(d, choices, &run);
  xim_decoder_free(d);
  std::fclose(file);
  return run;
}

// A pipe, read forward, its planes held: the input written to it whole
// before the decoder starts, where the pipe takes it without waiting.
bool FromPipe(const std::uint8_t* data, std::size_t size, Choices choices, Run* run) {
  int ends[2];
  if (pipe(ends) != 0) std::abort();
  bool whole = fcntl(ends[1], F_SETFL, O_NONBLOCK) == 0;
  for (std::size_t at = 0; whole && at < size;) {
    const ssize_t put = write(ends[1], data + at, size - at);
    whole = put > 0;
    if (whole) at += std::size_t(put);
  }
  close(ends[1]);
  if (whole) {
    xim_decoder* d = xim_decoder_new(nullptr);
    if (d == nullptr) std::abort();
    SetLimits(d);
    Expect(xim_set_source_fd(d, ends[0]) == XIM_OK, "xim_set_source_fd refuses a pipe");
    Decode(d, choices, run);
    xim_decoder_free(d);
  }
  close(ends[0]);
  return whole;
}
#endif

// Planes past a few kilobytes are where bands begin and end, which inputs
// of a fuzzer's size never reach. So for some inputs whose header declares
// more than they hold, the planes they have are repeated, up to what the
// header declares or two bands.
std::vector<std::uint8_t> Expanded(const std::uint8_t* data, std::size_t size, Choices choices) {
  std::vector<std::uint8_t> file(data, data + size);
  xim_info info = NewInfo();
  if (size <= 1024 || choices.Next() % 4 != 0 || xim_probe(data, size, &info) != XIM_OK) {
    return file;
  }
  const std::uint64_t planes = info.kind == XIM_COLORMAPPED ? 1
                               : info.kind == XIM_RGB       ? 3
                               : info.kind == XIM_RGBA      ? 4
                                                            : 0;
  const std::uint64_t declared = 1024 + planes * info.plane_bytes;
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(declared, std::uint64_t{1} << 18));
  for (std::size_t at = 1024; file.size() < want; ++at) {
    file.push_back(data[1024 + (at - 1024) % (size - 1024)]);
  }
  return file;
}

// -------- Comparisons

void SameInfo(const Run& a, const Run& b, const char* how, bool early) {
  xim_info facts = b.info;
  // Rows decoded before the planes were whole may have clamped already.
  if (early) {
    facts.damage = (facts.damage & ~XIM_DAMAGE_CLAMPED) | (a.info.damage & XIM_DAMAGE_CLAMPED);
  }
  if (!SameFacts(a.info, facts)) Broken("%s: the facts differ from memory's", how);
  if (a.last != b.last || !SameFacts(a.last_info, b.last_info)) {
    Broken("%s: xim_get_info differs from memory's", how);
  }
  if (a.colormap != b.colormap || a.count != b.count ||
      std::memcmp(a.rgb, b.rgb, sizeof a.rgb) != 0) {
    Broken("%s: the colour map differs from memory's", how);
  }
  for (int i = 0; i < 3; ++i) {
    if (a.has_text[i] != b.has_text[i] || a.texts[i] != b.texts[i]) {
      Broken("%s: header text %d differs from memory's", how, i);
    }
  }
}

bool SamePicture(const Picture& a, const Picture& b) {
  return a.layout == b.layout && a.width == b.width && a.height == b.height &&
         a.status == b.status && a.bytes == b.bytes;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Two runs over the same bytes: the same statuses, facts, rows, pictures
// and lines, but where `early` rows were decoded before the planes were
// whole, which gives their lines and damage sooner.
void SameRun(const Run& a, const Run& b, const char* how, bool early = false) {
  // The byte limit counts the planes a source holds, which memory's are not.
  if (b.header == XIM_TOO_LARGE && a.header != XIM_TOO_LARGE &&
      b.messages.find("bytes, more than the limit of") != std::string::npos) {
    return;
  }
  if (a.header != b.header || a.image != b.image) {
    Broken("%s: statuses %d %d, from memory %d %d", how, b.header, b.image, a.header, a.image);
  }
  SameInfo(a, b, how, early);
  for (int i = 0; i < kLayoutCount; ++i) {
    if (a.rows[i].status != b.rows[i].status || a.rows[i].row_bytes != b.rows[i].row_bytes ||
        a.rows[i].bytes != b.rows[i].bytes) {
      Broken("%s: rows in layout %d differ from memory's", how, int(kLayouts[i]));
    }
  }
  Expect(a.pictures.size() == b.pictures.size(), "the same pictures are asked for");
  for (std::size_t i = 0; i < a.pictures.size(); ++i) {
    if (!SamePicture(a.pictures[i], b.pictures[i])) {
      Broken("%s: picture %zu differs from memory's", how, i);
    }
  }
  if (early ? Lines(a.messages) != Lines(b.messages) : a.messages != b.messages) {
    Broken("%s: lines differ from memory's:\n%s---- memory:\n%s", how, b.messages.c_str(),
           a.messages.c_str());
  }
}

// -------- What the layouts must be, from the PPM and PGM rows

std::uint32_t Sample(const std::uint8_t* row, std::size_t i, bool wide) {
  return wide ? std::uint32_t(row[2 * i]) << 8 | row[2 * i + 1] : row[i];
}

std::uint32_t Scaled(std::uint32_t v, std::uint32_t maxval, std::uint32_t full) {
  return static_cast<std::uint32_t>((std::uint64_t{v} * full + maxval / 2) / maxval);
}

void CheckLayouts(const Run& run) {
  const xim_info& info = run.info;
  const Rows& ppm = run.rows[0];
  const Rows& pgm = run.rows[1];
  const Rows& rgba8 = run.rows[2];
  const Rows& index8 = run.rows[3];
  const Rows& rgb8 = run.rows[4];
  const Rows& rgba16 = run.rows[5];
  const bool mapped = info.kind == XIM_COLORMAPPED;
  Expect(info.kind == XIM_COLORMAPPED || info.kind == XIM_RGB || info.kind == XIM_RGBA,
         "a decodable image is of a kind rows are made of");
  Expect(info.maxval >= 1 && info.maxval <= 65535, "the maxval is that of a PPM image");
  Expect(!mapped || info.maxval == 255, "a colour-mapped image's maxval is 255");
  const std::size_t width = static_cast<std::size_t>(std::max(info.width, 0));
  const bool wide = info.maxval > 255;
  const std::size_t sample = wide ? 2 : 1;
  Expect(ppm.row_bytes == width * 3 * sample, "a PPM row's bytes");
  Expect(pgm.row_bytes == width * sample, "a PGM row's bytes");
  Expect(rgba8.row_bytes == width * 4, "an RGBA8 row's bytes");
  Expect(index8.row_bytes == (mapped ? width : 0), "an INDEX8 row's bytes");
  Expect(rgb8.row_bytes == width * 3, "an RGB8 row's bytes");
  Expect(rgba16.row_bytes == width * 8, "an RGBA16 row's bytes");
  // An image of negative height has no rows to ask for: even none from row
  // 0 lies outside it.
  if (info.height < 0) return;
  Expect(ppm.status == XIM_OK && pgm.status == XIM_OK && rgba8.status == XIM_OK &&
             rgb8.status == XIM_OK && rgba16.status == XIM_OK,
         "every direct layout decodes");
  Expect(index8.status == (mapped ? XIM_OK : XIM_BAD_ARGUMENT),
         "index rows exactly for a colour-mapped image");

  const bool alpha = info.kind == XIM_RGBA;
  const std::uint32_t maxval = info.maxval;
  for (std::size_t y = 0; y < RowCount(info); ++y) {
    const std::uint8_t* p = ppm.bytes.data() + y * ppm.row_bytes;
    const std::uint8_t* g = pgm.bytes.data() + y * pgm.row_bytes;
    const std::uint8_t* r8 = rgba8.bytes.data() + y * rgba8.row_bytes;
    const std::uint8_t* r3 = rgb8.bytes.data() + y * rgb8.row_bytes;
    const std::uint8_t* r16 = rgba16.bytes.data() + y * rgba16.row_bytes;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint32_t a = Sample(g, x, wide);
      Expect(alpha || a == 0, "the PGM image of an image without alpha is black");
      Expect(a <= maxval, "a PGM sample is within its maxval");
      std::uint16_t sixteen[4];
      std::memcpy(sixteen, r16 + 8 * x, sizeof sixteen);
      for (int k = 0; k < 4; ++k) {
        const std::uint32_t v = k < 3 ? Sample(p, 3 * x + std::size_t(k), wide) : a;
        if (v > maxval) Broken("a PPM sample above maxval at (%zu, %zu)", x, y);
        const std::uint32_t want8 = k < 3 || alpha ? Scaled(v, maxval, 255) : 255;
        const std::uint32_t want16 = k < 3 || alpha ? Scaled(v, maxval, 65535) : 65535;
        if (r8[4 * x + std::size_t(k)] != want8) {
          Broken("RGBA8 sample %d at (%zu, %zu) is %u, not %u", k, x, y, r8[4 * x + k], want8);
        }
        if (sixteen[k] != want16) {
          Broken("RGBA16 sample %d at (%zu, %zu) is %u, not %u", k, x, y, sixteen[k], want16);
        }
        // Both round the same v / maxval: apart by no more than the two
        // roundings, half a step of 8 bits and half of 16.
        const int apart = int(sixteen[k]) - 257 * int(r8[4 * x + std::size_t(k)]);
        if (apart < -129 || apart > 129) {
          Broken("RGBA16 and RGBA8 sample %d at (%zu, %zu) disagree", k, x, y);
        }
        if (k < 3 && r3[3 * x + std::size_t(k)] != r8[4 * x + std::size_t(k)]) {
          Broken("RGB8 sample %d at (%zu, %zu) is not RGBA8's", k, x, y);
        }
      }
    }
  }
}

// -------- The header's facts

// xim_probe on every prefix agrees with xim_read_header on the whole file.
void CheckProbe(const std::uint8_t* data, std::size_t size, const Run& run) {
  bool ruled_out = false;
  const std::size_t longest = std::min<std::size_t>(size, 1100);
  for (std::size_t n = 0; n <= longest; ++n) {
    const int status = xim_probe(data, n, nullptr);
    if (n < 1024) {
      if (status != XIM_NEED_MORE && status != XIM_NOT_XIM) {
        Broken("xim_probe of %zu bytes: %d", n, status);
      }
      if (ruled_out && status != XIM_NOT_XIM) {
        Broken("xim_probe of %zu bytes undecided, though fewer ruled an Xim header out", n);
      }
      ruled_out = status == XIM_NOT_XIM;
    } else {
      if (status != XIM_OK && status != XIM_NOT_XIM)
        Broken("xim_probe of %zu bytes: %d", n, status);
      if (ruled_out && status == XIM_OK) {
        Broken("xim_probe of %zu bytes finds a header that fewer ruled out", n);
      }
    }
  }
  xim_info info = NewInfo();
  const int status = xim_probe(data, size, &info);
  Expect(status == xim_probe(data, size, nullptr), "xim_probe says the same without a record");
  if (size < 1024) {
    Expect(run.header == XIM_NOT_XIM, "xim_read_header refuses a file shorter than a header");
    return;
  }
  // xim_probe knows no limits; only an allocation may fail besides.
  const bool read = run.header == XIM_OK || run.header == XIM_TOO_LARGE;
  if ((status == XIM_OK) != read || (status == XIM_NOT_XIM) != (run.header == XIM_NOT_XIM)) {
    Broken("xim_probe says %d of the header, xim_read_header %d", status, run.header);
  }
  if (status != XIM_OK) return;
  Expect(info.author == nullptr && info.date == nullptr && info.program == nullptr,
         "xim_probe gives no texts");
  xim_info header = run.header_info;
  header.author = header.date = header.program = nullptr;
  if (!SameFacts(info, header)) Broken("xim_probe's facts are not xim_read_header's");
}

// Each kind of damage is set exactly when its line was given; a short plane
// is one that holds less than it declares.
void CheckDamage(const Run& run) {
  Expect(run.last == XIM_OK, "xim_get_info of a decodable image");
  const xim_info& info = run.last_info;
  const auto said = [&](const char* line) { return run.messages.find(line) != std::string::npos; };
  const struct {
    std::uint32_t bit;
    bool said;
  } kinds[] = {
      {XIM_DAMAGE_SHORT, said("unable to complete channel")},
      {XIM_DAMAGE_CLAMPED, said("samples above maxval")},
      {XIM_DAMAGE_COLORS, said("colours declared, but") || said("negative number of colours")},
      {XIM_DAMAGE_SHRUNK, said("became shorter while it was read")},
  };
  for (const auto& kind : kinds) {
    if (((info.damage & kind.bit) != 0) != kind.said) {
      Broken("damage bit %u is %s, but the lines:\n%s", kind.bit,
             (info.damage & kind.bit) != 0 ? "set" : "clear", run.messages.c_str());
    }
  }
  const int planes = info.kind == XIM_COLORMAPPED ? 1 : info.kind == XIM_RGB ? 3 : 4;
  bool short_plane = false;
  for (int i = 0; i < planes; ++i) short_plane |= info.held[i] < info.plane_bytes;
  for (int i = planes; i < 4; ++i)
    Expect(info.held[i] == 0, "no bytes held of a plane the kind has not");
  if (short_plane != ((info.damage & XIM_DAMAGE_SHORT) != 0)) {
    Broken("a plane is%s short, but damage is %u", short_plane ? "" : " not", info.damage);
  }
}

// The colour map is the header's, and index rows through it are the PPM
// image: an index past the entries in use is black there.
void CheckColormap(const std::uint8_t* data, const Run& run) {
  const Rows& ppm = run.rows[0];
  const Rows& index8 = run.rows[3];
  if (run.info.kind != XIM_COLORMAPPED) {
    Expect(run.colormap == XIM_BAD_ARGUMENT, "no colour map for a direct image");
    return;
  }
  Expect(run.colormap == XIM_OK, "the colour map of a colour-mapped image");
  Expect(run.count == run.info.colors && run.count >= 0 && run.count <= 256,
         "the colour map's entries in use are the image's colours");
  if (std::memcmp(run.rgb, data + 256, sizeof run.rgb) != 0) {
    Broken("the colour map is not the header's");
  }
  const std::size_t width = static_cast<std::size_t>(std::max(run.info.width, 0));
  for (std::size_t y = 0; y < RowCount(run.info); ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t i = index8.bytes[y * index8.row_bytes + x];
      const std::uint8_t* colour = ppm.bytes.data() + y * ppm.row_bytes + 3 * x;
      static constexpr std::uint8_t kBlack[3] = {};
      const std::uint8_t* want = i < run.count ? run.rgb[i] : kBlack;
      if (std::memcmp(colour, want, 3) != 0) {
        Broken("index %u at (%zu, %zu) is not the PPM image's colour", i, x, y);
      }
    }
  }
}

// -------- The box filter, pixel by pixel

// Along one axis of n image pixels and m picture pixels, counted in m-ths
// of an image pixel: how much of image pixel i lies under picture pixel j.
std::uint64_t Overlap(std::uint64_t i, std::uint64_t j, std::uint64_t n, std::uint64_t m) {
  const std::uint64_t lo = std::max(i * m, j * n);
  const std::uint64_t hi = std::min((i + 1) * m, (j + 1) * n);
  return hi > lo ? hi - lo : 0;
}

std::uint64_t Nearest(std::uint64_t num, std::uint64_t den) { return (num + den / 2) / den; }

void CheckPicture(const Run& run, const Picture& p, std::size_t index) {
  if (p.status != XIM_OK) Broken("picture %zu: status %d", index, p.status);
  const Rows& full = p.layout == XIM_ROWS_RGBA8 ? run.rows[2] : run.rows[4];
  const bool rgba = p.layout == XIM_ROWS_RGBA8;
  const std::size_t pixel = rgba ? 4 : 3;
  const std::uint64_t w = std::uint64_t(run.info.width);
  const std::uint64_t h = std::uint64_t(run.info.height);
  const std::uint64_t pw = std::uint64_t(p.width);
  const std::uint64_t ph = std::uint64_t(p.height);
  for (std::uint64_t py = 0; py < ph; ++py) {
    // The image rows and columns under this picture pixel.
    const std::uint64_t y0 = py * h / ph;
    const std::uint64_t y1 = std::min(h, ((py + 1) * h + ph - 1) / ph);
    for (std::uint64_t px = 0; px < pw; ++px) {
      const std::uint64_t x0 = px * w / pw;
      const std::uint64_t x1 = std::min(w, ((px + 1) * w + pw - 1) / pw);
      std::uint64_t weights = 0;
      std::uint64_t sums[4] = {};
      std::uint64_t alpha_weights = 0;
      for (std::uint64_t y = y0; y < y1; ++y) {
        const std::uint64_t wy = Overlap(y, py, h, ph);
        const std::uint8_t* row = full.bytes.data() + y * full.row_bytes;
        for (std::uint64_t x = x0; x < x1; ++x) {
          const std::uint64_t weight = wy * Overlap(x, px, w, pw);
          const std::uint8_t* at = row + pixel * x;
          weights += weight;
          if (rgba) {
            for (int k = 0; k < 3; ++k) sums[k] += weight * at[3] * at[k];
            alpha_weights += weight * at[3];
          } else {
            for (int k = 0; k < 3; ++k) sums[k] += weight * at[k];
          }
        }
      }
      if (weights != w * h)
        Broken("picture %zu: weights of (%llu, %llu) add up wrong", index, (unsigned long long)px,
               (unsigned long long)py);
      std::uint64_t want[4];
      for (int k = 0; k < 3; ++k) {
        want[k] = rgba ? (alpha_weights > 0 ? Nearest(sums[k], alpha_weights) : 0)
                       : Nearest(sums[k], weights);
      }
      want[3] = Nearest(alpha_weights, weights);
      const std::uint8_t* got = p.bytes.data() + (py * pw + px) * pixel;
      for (std::size_t k = 0; k < pixel; ++k) {
        if (got[k] != want[k]) {
          Broken("picture %zu (%d x %d, layout %d): sample %zu of (%llu, %llu) is %u, not %llu",
                 index, p.width, p.height, int(p.layout), k, (unsigned long long)px,
                 (unsigned long long)py, got[k], (unsigned long long)want[k]);
        }
      }
    }
  }
}

// -------- The whole conversion

// The rows of a PPM or PGM image xim_convert_memory made: the bytes after
// its header, which ends at its third line feed (a negative size is a line
// of its own before it only on standard error).
void CheckWholeImage(const std::uint8_t* data, std::size_t size, const Run& run,
                     xim_image_kind what) {
  const xim_limits limits{kMaxPixels, kMaxBytes};
  unsigned char* out = nullptr;
  std::size_t out_size = 0;
  char* messages = nullptr;
  const int status = xim_convert_memory(data, size, what, &limits, &out, &out_size, &messages);
  const Rows& rows = run.rows[what == XIM_PPM ? 0 : 1];
  const int decoder = run.header != XIM_OK ? run.header : run.image;
  if (decoder != XIM_OK) {
    if (status != decoder) Broken("xim_convert_memory: %d, the decoder %d", status, decoder);
  } else if (run.info.width < 0 || run.info.height < 0) {
    Expect(status == XIM_UNSUPPORTED, "no image of a negative size");
  } else {
    // Its byte limit counts the image it makes too.
    Expect(status == XIM_OK || status == XIM_TOO_LARGE, "xim_convert_memory converts");
  }
  if (status == XIM_OK) {
    Expect(out != nullptr, "xim_convert_memory's image");
    // Planes in memory are used where they lie: what the call allocates is
    // the image, and an image of exactly the limit converts.
    for (const std::size_t limit : {out_size, out_size - 1}) {
      const xim_limits tight{kMaxPixels, limit};
      unsigned char* again = nullptr;
      std::size_t again_size = 0;
      const int got = xim_convert_memory(data, size, what, &tight, &again, &again_size, nullptr);
      if (got != (limit == out_size ? XIM_OK : XIM_TOO_LARGE)) {
        Broken("xim_convert_memory of a %zu-byte image under a limit of %zu: %d", out_size, limit,
               got);
      }
      Expect(got != XIM_OK || (again_size == out_size && std::memcmp(again, out, out_size) == 0),
             "the same image under a limit");
      xim_free(again);
    }
    std::size_t at = 0;
    for (int feeds = 0; at < out_size && feeds < 3; ++at) feeds += out[at] == '\n';
    const std::size_t body = rows.row_bytes * RowCount(run.info);
    if (out_size - at != body || std::memcmp(out + at, rows.bytes.data(), body) != 0) {
      Broken("the decoder's %s rows are not xim_convert_memory's", what == XIM_PPM ? "PPM" : "PGM");
    }
  } else {
    Expect(out == nullptr, "no image from a failed xim_convert_memory");
  }
  xim_free(out);
  xim_free(messages);
}

// From memory or a callback, which holds the planes, as the input picks.
void CheckFailingAllocations(const std::uint8_t* data, std::size_t size, const Run& memory,
                             const Run& callback, Choices choices) {
  Failing failing;
  Choices pick = choices;
  failing.fail_at = 1 + static_cast<int>(pick.Next() % 24);
  const bool from_callback = (pick.Next() & 1) != 0;
  const xim_allocator allocator{FailingAllocate, FailingRelease, &failing};
  const Run& want = from_callback ? callback : memory;
  {
    Run run;
    if (from_callback) {
      run = FromCallback(data, size, choices, &allocator);
    } else if (xim_decoder* d = xim_decoder_new(&allocator)) {
      SetLimits(d);
      xim_set_source_memory(d, data, size);
      Decode(d, choices, &run);
      xim_decoder_free(d);
    } else {
      run.header = XIM_NO_MEMORY;
    }
    const auto same_or_no_memory = [](int got, int want) {
      return got == want || got == XIM_NO_MEMORY;
    };
    Expect(same_or_no_memory(run.header, want.header), "the header's status, short of memory");
    if (run.header == XIM_OK) {
      Expect(same_or_no_memory(run.image, want.image), "the planes' status, short of memory");
    }
    if (Decodable(run)) {
      bool failed = false;
      for (int i = 0; i < kLayoutCount; ++i) {
        const Rows& got = run.rows[i];
        if (failed) Expect(got.status == XIM_NO_MEMORY, "every call after a failure fails");
        if (got.status == XIM_NO_MEMORY) {
          failed = true;
          continue;
        }
        if (got.status != want.rows[i].status || got.bytes != want.rows[i].bytes) {
          Broken("rows in layout %d differ, short of memory", int(kLayouts[i]));
        }
      }
      for (std::size_t i = 0; i < run.pictures.size(); ++i) {
        const Picture& got = run.pictures[i];
        if (got.status == XIM_NO_MEMORY) continue;
        if (!SamePicture(got, want.pictures[i])) {
          Broken("picture %zu differs, short of memory", i);
        }
      }
    }
  }
  Expect(failing.outstanding == 0, "the decoder gives back all it allocated");
}

// One allocation that fails, where it is xim_feed's, takes none of the
// bytes: fed again, they give what they give from memory.
void CheckFeedingAgain(const std::uint8_t* data, std::size_t size, const Run& memory,
                       Choices choices) {
  Failing failing;
  Choices pick = choices;
  failing.fail_at = 2 + static_cast<int>(pick.Next() % 32);
  failing.once = true;
  const xim_allocator allocator{FailingAllocate, FailingRelease, &failing};
  bool refed = false;
  const Run run = FromPush(data, size, choices, nullptr, &allocator, &refed);
  if (refed) SameRun(memory, run, "the push source, a piece fed again");
  Expect(failing.outstanding == 0, "the decoder gives back all it allocated");
}

// A callback that fails, or claims more than it was given room for, ends
// the read with XIM_READ_ERROR and says so; where the call never came, the
// run is as without the fault.
void CheckFaultyCallback(const std::uint8_t* data, std::size_t size, const Run& memory,
                         Choices choices) {
  Choices pick = choices;
  Pieces faulty{data, size, choices};
  faulty.fault_at = 1 + static_cast<int>(pick.Next() % 32);
  faulty.fails = (pick.Next() & 1) != 0;
  const Run run = FromCallback(data, size, choices, nullptr, &faulty);
  if (!faulty.faulted) {
    SameRun(memory, run, "a callback that never came to its fault");
    return;
  }
  const bool read_error =
      run.header == XIM_READ_ERROR || (run.header == XIM_OK && run.image == XIM_READ_ERROR);
  if (!read_error || run.messages.find("error reading the source") == std::string::npos) {
    Broken("a callback that %s: statuses %d %d, lines:\n%s",
           faulty.fails ? "fails" : "claims too much", run.header, run.image, run.messages.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  const Choices choices{input, input_size};
  const std::vector<std::uint8_t> file = Expanded(input, input_size, choices);
  const std::uint8_t* data = file.data();
  const std::size_t size = file.size();
  const Run memory = FromMemory(data, size, choices);
  CheckProbe(data, size, memory);
  if (Decodable(memory)) {
    CheckLayouts(memory);
    CheckDamage(memory);
    CheckColormap(data, memory);
    for (std::size_t i = 0; i < memory.pictures.size(); ++i) {
      CheckPicture(memory, memory.pictures[i], i);
    }
  }
  CheckWholeImage(data, size, memory, XIM_PPM);
  CheckWholeImage(data, size, memory, XIM_PGM);
  const Run callback = FromCallback(data, size, choices);
  SameRun(memory, callback, "a callback in short pieces");
  CheckFaultyCallback(data, size, memory, choices);
  SameRun(memory, FromPush(data, size, choices, nullptr), "the push source");
  Early early;
  const Run pushed = FromPush(data, size, choices, &early);
  SameRun(memory, pushed, "the push source, rows decoded early", true);
  if (early.rows > 0) {
    const Rows& rows =
        memory.rows[std::find(std::begin(kLayouts), std::end(kLayouts), early.layout) -
                    std::begin(kLayouts)];
    if (rows.status != XIM_OK ||
        std::memcmp(early.bytes.data(), rows.bytes.data(), early.bytes.size() - 1) != 0) {
      Broken("rows in layout %d decoded early differ from memory's", int(early.layout));
    }
  }
  CheckFailingAllocations(data, size, memory, callback, choices);
  CheckFeedingAgain(data, size, memory, choices);
#if !defined(_WIN32)
  SameRun(memory, FromFile(data, size, choices), "a file read in bands");
  Run piped;
  if (FromPipe(data, size, choices, &piped)) SameRun(memory, piped, "a pipe");
#endif
  return 0;
}
