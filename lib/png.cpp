// PNG images of a decoder's picture. The rows come from the planes as the
// PPM and PGM images' rows do; they are filtered and deflated in bands of a
// fixed number of rows, each band on a thread of its own, primed with the
// last 32 KiB of the band before it and ended with a sync flush, so that the
// bands join into one zlib stream whatever the number of threads. A window
// of bands is in flight at a time: memory follows the threads and the
// width, never the height.
#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoder.h"
#include "png_deflate.h"
#include "scaled.h"

namespace {

// Filtered bytes a band aims at: large enough that priming and flushing
// cost next to nothing, small enough that a 4096-wide image gives a few
// hundred bands to share among the threads.
constexpr std::uint64_t kBandTarget = std::uint64_t{1} << 18;
constexpr std::size_t kWindow = 32768;  // deflate's window: a band's primer
// The most an IDAT chunk holds of a band's bytes, so that its CRC is joined
// from the band's within the counts a 32-bit z_off_t holds.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// What the PNG image is made of.
struct Shape {
  bool palette = false;
  bool alpha = false;
  int depth = 8;  // bits a sample
  int bits = 8;   // the file's bits a sample
  std::uint32_t maxval = 255;
  int channels = 3;         // samples a pixel in the PNG image
  std::size_t pixel = 3;    // bytes a pixel, for the filters
  std::size_t row = 0;      // bytes a PNG row, without its filter byte
  std::size_t ppm_row = 0;  // bytes of the PPM row in a source row (or the indices)
  std::size_t source_row = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t band_rows = 1;
  std::uint8_t eight[256] = {};  // 8-bit samples from the PPM's, by value
  std::uint16_t wide[256] = {};  // 16-bit samples from the PPM's values up to 255
  // A thumbnail's scaled picture, whose rows are the PNG rows, held whole;
  // null for the image itself.
  const std::uint8_t* picture = nullptr;
};

std::uint32_t Scale(std::uint32_t v, std::uint32_t maxval, std::uint32_t top) {
  return static_cast<std::uint32_t>((std::uint64_t{v} * top + maxval / 2) / maxval);
}

// One band: its source rows, its filtered rows and what they deflate to.
struct Slot {
  std::int64_t band = -1;
  std::int32_t first = 0;
  std::int32_t count = 0;
  // count + 1 source rows: the last of the band before, then the band's.
  std::vector<std::uint8_t> source;
  std::vector<std::uint8_t> filtered;
  std::vector<std::uint8_t> compressed;
  std::size_t compressed_size = 0;
  xim_png::BandSums sums;
  bool filtered_ready = false;
  bool done = false;
  int status = XIM_OK;
};

// What each thread reuses from band to band.
struct Scratch {
  std::vector<std::uint8_t> previous;  // the PNG row above, zeros above the first
  std::vector<std::uint8_t> current;
  std::vector<std::uint8_t> candidates;  // the row under each filter but none
  xim_png::DeflaterPtr deflater;
};

// A source row (the PPM row, then the PGM row where there is alpha; or the
// index bytes) as a PNG row.
void ToPngRow(const Shape& s, const std::uint8_t* in, std::uint8_t* out) {
  const auto width = static_cast<std::size_t>(s.width);
  if (s.palette || s.picture != nullptr || (s.depth == 8 && s.maxval == 255 && !s.alpha)) {
    std::memcpy(out, in, s.row);
    return;
  }
  const std::uint8_t* alpha = in + s.ppm_row;
  if (s.depth == 8) {
    const std::uint8_t* table = s.eight;
    if (!s.alpha) {
      for (std::size_t i = 0; i < s.row; ++i) out[i] = table[in[i]];
      return;
    }
    for (std::size_t i = 0; i < width; ++i) {
      out[4 * i] = table[in[3 * i]];
      out[4 * i + 1] = table[in[3 * i + 1]];
      out[4 * i + 2] = table[in[3 * i + 2]];
      out[4 * i + 3] = table[alpha[i]];
    }
    return;
  }
  // Two bytes a sample, most significant first, in and out.
  const auto put = [&s](const std::uint8_t* from, std::uint8_t* to) {
    const std::uint32_t v = std::uint32_t{from[0]} << 8 | from[1];
    const std::uint32_t w = v < 256 ? s.wide[v] : Scale(v, s.maxval, 65535);
    to[0] = static_cast<std::uint8_t>(w >> 8);
    to[1] = static_cast<std::uint8_t>(w);
  };
  const std::size_t channels = static_cast<std::size_t>(s.channels);
  for (std::size_t i = 0; i < width; ++i) {
    for (std::size_t k = 0; k < 3; ++k) put(in + 6 * i + 2 * k, out + 2 * (channels * i + k));
    if (s.alpha) put(alpha + 2 * i, out + 2 * (channels * i + 3));
  }
}

inline unsigned Magnitude(std::uint8_t byte) { return byte < 128 ? byte : 256u - byte; }

std::uint64_t SumOf(const std::uint8_t* row, std::size_t n) {
  std::uint64_t total = 0;
  // In pieces whose sum fits in 32 bits, which vectorise better.
  for (std::size_t at = 0; at < n;) {
    const std::size_t end = std::min(n, at + (std::size_t{1} << 20));
    std::uint32_t part = 0;
    for (std::size_t i = at; i < end; ++i) part += Magnitude(row[i]);
    total += part;
    at = end;
  }
  return total;
}

inline std::uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : (pb <= pc ? b : c));
}

// Filters row `cur` under `up` into out[0] (the filter's byte) and out[1..]:
// none for a palette image, otherwise the filter whose bytes, read as signed,
// have the smallest sum of magnitudes, the first of them on a tie.
void FilterRow(const Shape& s, const std::uint8_t* up, const std::uint8_t* cur,
               std::uint8_t* candidates, std::uint8_t* out) {
  const std::size_t n = s.row;
  if (s.palette) {
    out[0] = 0;
    std::memcpy(out + 1, cur, n);
    return;
  }
  const std::size_t bpp = std::min(s.pixel, n);
  std::uint8_t* sub = candidates;
  std::uint8_t* above = candidates + n;
  std::uint8_t* average = candidates + 2 * n;
  std::uint8_t* paeth = candidates + 3 * n;
  for (std::size_t i = 0; i < bpp; ++i) {
    sub[i] = cur[i];
    above[i] = static_cast<std::uint8_t>(cur[i] - up[i]);
    average[i] = static_cast<std::uint8_t>(cur[i] - (up[i] >> 1));
    paeth[i] = static_cast<std::uint8_t>(cur[i] - up[i]);
  }
  for (std::size_t i = bpp; i < n; ++i) {
    sub[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
    above[i] = static_cast<std::uint8_t>(cur[i] - up[i]);
    average[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - bpp] + up[i]) >> 1));
    paeth[i] = static_cast<std::uint8_t>(cur[i] - Paeth(cur[i - bpp], up[i], up[i - bpp]));
  }
  const std::uint8_t* rows[5] = {cur, sub, above, average, paeth};
  int best = 0;
  std::uint64_t least = SumOf(cur, n);
  for (int f = 1; f < 5; ++f) {
    const std::uint64_t sum = SumOf(rows[f], n);
    if (sum < least) {
      least = sum;
      best = f;
    }
  }
  out[0] = static_cast<std::uint8_t>(best);
  std::memcpy(out + 1, rows[best], n);
}

// The shared state of the threads and the bands in flight.
struct Pool {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::int64_t> queue;
  bool stop = false;
  std::vector<Slot> slots;
  std::vector<std::thread> threads;
};

// Filters band `slot` and deflates it, primed with the band before it
// (`before`, whose filtered rows must be ready), into its own buffers.
int FilterBand(const Shape& s, Slot& slot, Scratch& scratch) {
  const std::size_t line = s.row + 1;
  scratch.previous.assign(s.row, 0);
  scratch.current.resize(s.row);
  scratch.candidates.resize(4 * s.row);
  slot.filtered.resize(static_cast<std::size_t>(slot.count) * line);
  if (slot.band > 0) ToPngRow(s, slot.source.data(), scratch.previous.data());
  for (std::int32_t r = 0; r < slot.count; ++r) {
    ToPngRow(s, slot.source.data() + (static_cast<std::size_t>(r) + 1) * s.source_row,
             scratch.current.data());
    FilterRow(s, scratch.previous.data(), scratch.current.data(), scratch.candidates.data(),
              slot.filtered.data() + static_cast<std::size_t>(r) * line);
    scratch.previous.swap(scratch.current);
  }
  return XIM_OK;
}

int DeflateBand(Slot& slot, const Slot* before, bool last, int level, Scratch& scratch) {
  const std::uint8_t* dictionary = nullptr;
  std::size_t dictionary_size = 0;
  if (before != nullptr && !before->filtered.empty()) {
    dictionary_size = std::min(kWindow, before->filtered.size());
    dictionary = before->filtered.data() + before->filtered.size() - dictionary_size;
  }
  const int status = xim_png::DeflateBand(scratch.deflater, level, dictionary, dictionary_size,
                                          slot.filtered.data(), slot.filtered.size(), last,
                                          slot.compressed, &slot.compressed_size);
  if (status != XIM_OK) return status;
  xim_png::SumBand(slot.filtered.data(), slot.filtered.size(), slot.compressed.data(),
                   slot.compressed_size, slot.sums);
  return XIM_OK;
}

struct Settings {
  int level = 0;  // 0: the default
  unsigned threads = 1;
  bool scaled = false;  // the options have the fields of a scaled picture
};

// Processes band `band` of the pool: filters it, waits for the band before
// to be filtered, deflates.
void RunBand(const Shape& s, const Settings& settings, std::int64_t bands, Pool& pool,
             std::int64_t band, Scratch& scratch) {
  const std::size_t window = pool.slots.size();
  Slot& slot = pool.slots[static_cast<std::size_t>(band) % window];
  int status = XIM_OK;
  try {
    status = FilterBand(s, slot, scratch);
  } catch (...) {
    status = XIM_NO_MEMORY;
  }
  const Slot* before = nullptr;
  {
    std::unique_lock lock(pool.mutex);
    slot.filtered_ready = true;
    if (status != XIM_OK) slot.status = status;
    pool.changed.notify_all();
    if (band > 0) {
      before = &pool.slots[static_cast<std::size_t>(band - 1) % window];
      pool.changed.wait(lock, [&] { return before->filtered_ready; });
      if (before->status != XIM_OK && status == XIM_OK) status = before->status;
    }
  }
  if (status == XIM_OK) {
    try {
      status = DeflateBand(slot, before, band + 1 == bands, settings.level, scratch);
    } catch (...) {
      status = XIM_NO_MEMORY;
    }
  }
  std::lock_guard lock(pool.mutex);
  slot.status = status;
  slot.done = true;
  pool.changed.notify_all();
}

void Worker(const Shape* s, const Settings* settings, std::int64_t bands, Pool* pool) {
  Scratch scratch;
  for (;;) {
    std::int64_t band = 0;
    {
      std::unique_lock lock(pool->mutex);
      pool->changed.wait(lock, [&] { return pool->stop || !pool->queue.empty(); });
      if (pool->queue.empty()) return;
      band = pool->queue.front();
      pool->queue.pop_front();
    }
    RunBand(*s, *settings, bands, *pool, band, scratch);
  }
}

// Ends the threads, after the bands they have begun.
struct Joiner {
  Pool& pool;
  ~Joiner() {
    {
      std::lock_guard lock(pool.mutex);
      pool.stop = true;
      pool.queue.clear();
    }
    pool.changed.notify_all();
    for (std::thread& t : pool.threads) t.join();
  }
};

// Writes through the caller's writer, keeping the first failure.
struct Output {
  xim_write_fn write;
  void* user;
  int status = XIM_OK;

  void Put(const void* bytes, std::size_t size) {
    const auto* at = static_cast<const std::uint8_t*>(bytes);
    while (status == XIM_OK && size > 0) {
      int error = 0;
      const std::size_t wrote = write(user, at, size, &error);
      if (error != 0 || wrote == 0 || wrote > size) {
        status = XIM_WRITE_ERROR;
        return;
      }
      at += wrote;
      size -= wrote;
    }
  }
};

void Big32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

// A chunk whose data is in memory at once.
void PutChunk(Output& out, const char type[5], const std::uint8_t* data, std::size_t size) {
  std::uint8_t head[8];
  Big32(head, static_cast<std::uint32_t>(size));
  std::memcpy(head + 4, type, 4);
  std::uint8_t tail[4];
  Big32(tail, xim_png::Crc32(xim_png::Crc32(0, head + 4, 4), data, size));
  out.Put(head, 8);
  out.Put(data, size);
  out.Put(tail, 4);
}

// A Latin-1 text as a tEXt chunk holds it.
std::string TextBytes(const char* text) {
  std::string bytes(text);
  for (char& c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || (b >= 0x7F && b <= 0x9F)) c = '?';
  }
  return bytes;
}

// A keyword as a tEXt chunk holds it, or false for one it cannot.
bool KeywordBytes(const char* keyword, std::string* out) {
  if (keyword == nullptr) return false;
  std::string bytes(keyword);
  if (bytes.empty() || bytes.size() > 79 || bytes.front() == ' ' || bytes.back() == ' ' ||
      bytes.find("  ") != std::string::npos) {
    return false;
  }
  for (char& c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || (b >= 0x7F && b <= 0xA0)) c = '?';
  }
  *out = std::move(bytes);
  return true;
}

void PutText(Output& out, const std::string& keyword, const std::string& text) {
  std::string data = keyword;
  data += '\0';
  data += text;
  PutChunk(out, "tEXt", reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

[[gnu::format(printf, 2, 3)]] void Say(xim_decoder& d, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // Given as it is made too, as the decoder's own lines are.
  if (d.report != nullptr) d.report(d.report_user, line);
  d.messages += line;
  d.messages += '\n';
}

// The source rows of band `slot` from the decoder, after the last row of the
// band before.
int DecodeBand(xim_decoder& d, const Shape& s, Slot& slot, const Slot* before) {
  slot.source.resize((static_cast<std::size_t>(slot.count) + 1) * s.source_row);
  if (before != nullptr) {
    std::memcpy(slot.source.data(),
                before->source.data() + static_cast<std::size_t>(before->count) * s.source_row,
                s.source_row);
  }
  std::uint8_t* rows = slot.source.data() + s.source_row;
  if (s.picture != nullptr) {
    std::memcpy(rows, s.picture + static_cast<std::size_t>(slot.first) * s.source_row,
                static_cast<std::size_t>(slot.count) * s.source_row);
    return XIM_OK;
  }
  if (s.palette) {
    return xim_decode_rows(&d, XIM_ROWS_INDEX8, slot.first, slot.count, rows, s.source_row);
  }
  bool& colour_warned = d.outputs[0].clamp_warned;
  bool& alpha_warned = d.outputs[1].clamp_warned;
  int status = xim_decode_rows(&d, XIM_ROWS_PPM, slot.first, slot.count, rows, s.source_row);
  // One line for the image's clamped samples, colour or alpha.
  alpha_warned = alpha_warned || colour_warned;
  if (status == XIM_OK && s.alpha) {
    status =
        xim_decode_rows(&d, XIM_ROWS_PGM, slot.first, slot.count, rows + s.ppm_row, s.source_row);
    colour_warned = colour_warned || alpha_warned;
  }
  return status;
}

// The shape of the image, or of its scaled picture where its size is not 0.
Shape ShapeOf(const xim_decoder& d, bool ignore_alpha, std::int32_t scaled_width,
              std::int32_t scaled_height) {
  Shape s;
  const bool scaled = scaled_width != 0;
  s.width = scaled ? scaled_width : d.xim.width;
  s.height = scaled ? scaled_height : d.xim.height;
  s.palette = d.plan.colormapped && !scaled;
  s.alpha = d.plan.has_alpha && !ignore_alpha;
  s.maxval = scaled ? 255 : d.plan.maxval;
  s.depth = s.maxval > 255 ? 16 : 8;
  // The reader has made a depth of 0 into 8, and the plan refused any
  // outside 1 to 16.
  s.bits = s.palette || scaled ? 8 : int{d.xim.bits_channel};
  s.channels = s.palette ? 1 : (s.alpha ? 4 : 3);
  s.pixel = static_cast<std::size_t>(s.channels) * static_cast<std::size_t>(s.depth / 8);
  const auto width = static_cast<std::size_t>(s.width);
  s.row = width * s.pixel;
  const std::size_t sample = s.depth / 8;
  s.ppm_row = s.palette ? width : 3 * width * sample;
  s.source_row = s.ppm_row + (s.alpha ? width * sample : 0);
  const std::uint64_t line = std::uint64_t{s.row} + 1;
  s.band_rows = static_cast<std::int32_t>(
      std::clamp<std::uint64_t>((kBandTarget + line - 1) / line, 1, std::uint64_t(s.height)));
  for (std::uint32_t v = 0; v < 256; ++v) {
    const std::uint32_t held = std::min(v, s.maxval);
    s.eight[v] = static_cast<std::uint8_t>(Scale(held, s.maxval, 255));
    s.wide[v] = static_cast<std::uint16_t>(Scale(held, s.maxval, 65535));
  }
  return s;
}

// The PNG image is one image: one line for its clamped samples, whether
// colour or alpha, however many the decoder gave for other images before.
struct ClampLines {
  xim_decoder& d;
  bool colour = d.outputs[0].clamp_warned;
  bool alpha = d.outputs[1].clamp_warned;
  explicit ClampLines(xim_decoder& decoder) : d(decoder) {
    d.outputs[0].clamp_warned = d.outputs[1].clamp_warned = false;
  }
  ~ClampLines() {
    d.outputs[0].clamp_warned = colour;
    d.outputs[1].clamp_warned = alpha;
  }
};

int WritePng(xim_decoder& d, Output& out, const Settings& settings,
             const xim_png_options* options) {
  if (d.xim.width <= 0 || d.xim.height <= 0) {
    Say(d, "can't write a PNG image of %d x %d pixels", d.xim.width, d.xim.height);
    return XIM_UNSUPPORTED;
  }
  const std::int32_t scaled_width = settings.scaled ? options->scaled_width : 0;
  const std::int32_t scaled_height = settings.scaled ? options->scaled_height : 0;
  if ((scaled_width == 0) != (scaled_height == 0) || scaled_width < 0 || scaled_height < 0 ||
      scaled_width > d.xim.width || scaled_height > d.xim.height) {
    return XIM_BAD_ARGUMENT;
  }
  // The caller's texts are checked before anything is written.
  std::vector<std::pair<std::string, std::string>> texts;
  const auto add = [&texts](const char* keyword, const char* text) {
    texts.emplace_back(keyword, TextBytes(text));
  };
  if (d.xim.author) add("Author", d.xim.author.get());
  if (d.xim.date) add("Creation Time", d.xim.date.get());
  if (d.xim.program) add("Software", d.xim.program.get());
  if (options != nullptr) {
    if (options->text_count > 0 && options->texts == nullptr) return XIM_BAD_ARGUMENT;
    for (std::size_t i = 0; i < options->text_count; ++i) {
      std::string keyword;
      if (!KeywordBytes(options->texts[i].keyword, &keyword) || options->texts[i].text == nullptr) {
        return XIM_BAD_ARGUMENT;
      }
      texts.emplace_back(std::move(keyword), TextBytes(options->texts[i].text));
    }
  }
  // A row, under each filter, must be addressable here, as xim_decode_rows
  // would refuse it.
  if (std::uint64_t{static_cast<std::uint32_t>(d.xim.width)} * 8 * 8 > SIZE_MAX) {
    return XIM_TOO_LARGE;
  }
  Shape s =
      ShapeOf(d, options != nullptr && options->ignore_alpha != 0, scaled_width, scaled_height);
  int status = XIM_OK;
  std::vector<std::uint8_t> picture;
  if (scaled_width != 0) {
    picture.resize(std::size_t{s.row} * static_cast<std::size_t>(s.height));
    status = xim_internal::DecodeScaled(&d, s.alpha ? XIM_ROWS_RGBA8 : XIM_ROWS_RGB8, s.width,
                                        s.height, picture.data(), s.row, true);
    if (status != XIM_OK) return status;
    s.picture = picture.data();
  }

  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.Put(kSignature, 8);
  std::uint8_t header[13];
  Big32(header, static_cast<std::uint32_t>(s.width));
  Big32(header + 4, static_cast<std::uint32_t>(s.height));
  header[8] = static_cast<std::uint8_t>(s.depth);
  header[9] = s.palette ? 3 : (s.alpha ? 6 : 2);
  header[10] = header[11] = header[12] = 0;
  PutChunk(out, "IHDR", header, sizeof header);
  if (s.picture != nullptr) {
    // A scaled sample is an average: no fewer bits hold it.
  } else if (!s.palette) {
    const std::uint8_t bits[4] = {
        static_cast<std::uint8_t>(s.bits), static_cast<std::uint8_t>(s.bits),
        static_cast<std::uint8_t>(s.bits), static_cast<std::uint8_t>(s.bits)};
    PutChunk(out, "sBIT", bits, s.alpha ? 4 : 3);
  } else {
    // Every index byte has an entry, black past the colours the file
    // gives, so that each decodes as the PPM image shows it, however the
    // planes are read.
    std::uint8_t palette[256 * 3];
    for (int i = 0; i < 256; ++i) std::memcpy(palette + 3 * i, d.plan.colors[i], 3);
    PutChunk(out, "PLTE", palette, sizeof palette);
  }
  for (const auto& [keyword, text] : texts) PutText(out, keyword, text);
  if (out.status != XIM_OK) return out.status;

  const std::int64_t bands = (std::int64_t{s.height} + s.band_rows - 1) / s.band_rows;
  const unsigned threads = static_cast<unsigned>(std::min<std::int64_t>(settings.threads, bands));
  Pool pool;
  pool.slots.resize(threads > 1 ? 2 * std::size_t{threads} + 2 : 2);
  Joiner joiner{pool};
  for (unsigned i = 0; threads > 1 && i < threads; ++i) {
    try {
      pool.threads.emplace_back(Worker, &s, &settings, bands, &pool);
    } catch (...) {
      break;  // as many as the system gives
    }
  }
  const bool inline_bands = pool.threads.empty();
  Scratch scratch;  // for bands run here
  const std::size_t window = pool.slots.size();

  // The zlib stream's header: deflate with a 32 KiB window, and the level.
  const int level = settings.level == 0 ? 6 : settings.level;
  const int level_bits = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  std::uint8_t zlib_head[2] = {0x78, static_cast<std::uint8_t>(level_bits << 6)};
  zlib_head[1] =
      static_cast<std::uint8_t>(zlib_head[1] + (31 - (0x78 * 256 + zlib_head[1]) % 31) % 31);
  std::uint32_t adler = 1;
  static constexpr std::uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
  const std::uint32_t idat_crc = xim_png::Crc32(0, kIdat, 4);

  // Writes band n, which is done, as IDAT chunks.
  const auto put_band = [&](std::int64_t n) {
    Slot& slot = pool.slots[static_cast<std::size_t>(n) % window];
    adler = xim_png::AppendAdler(adler, slot.sums, slot.filtered.data(), slot.filtered.size());
    std::uint8_t trailer[4];
    Big32(trailer, static_cast<std::uint32_t>(adler));
    const bool first = n == 0;
    const bool last = n + 1 == bands;
    const std::size_t size = slot.compressed_size;
    const std::size_t total = size + (first ? 2 : 0) + (last ? 4 : 0);
    std::uint8_t head[8];
    std::uint8_t tail[4];
    if (total <= kPiece) {
      std::uint32_t crc = idat_crc;
      if (first) crc = xim_png::Crc32(crc, zlib_head, 2);
      crc = xim_png::AppendCrc(crc, slot.sums, slot.compressed.data(), size);
      if (last) crc = xim_png::Crc32(crc, trailer, 4);
      Big32(head, static_cast<std::uint32_t>(total));
      std::memcpy(head + 4, "IDAT", 4);
      Big32(tail, crc);
      out.Put(head, 8);
      if (first) out.Put(zlib_head, 2);
      out.Put(slot.compressed.data(), size);
      if (last) out.Put(trailer, 4);
      out.Put(tail, 4);
      return;
    }
    if (first) PutChunk(out, "IDAT", zlib_head, 2);
    for (std::size_t at = 0; at < size; at += kPiece) {
      PutChunk(out, "IDAT", slot.compressed.data() + at, std::min(kPiece, size - at));
    }
    if (last) PutChunk(out, "IDAT", trailer, 4);
  };
  // Waits for band n and writes it; false where it failed.
  const auto finish = [&](std::int64_t n) {
    Slot& slot = pool.slots[static_cast<std::size_t>(n) % window];
    {
      std::unique_lock lock(pool.mutex);
      pool.changed.wait(lock, [&] { return slot.done; });
    }
    if (slot.status != XIM_OK) {
      status = slot.status;
      return false;
    }
    put_band(n);
    return out.status == XIM_OK;
  };

  ClampLines clamp_lines(d);
  std::int64_t written = 0;
  for (std::int64_t n = 0; n < bands; ++n) {
    while (n - written >= static_cast<std::int64_t>(window) - 1) {
      if (!finish(written)) return status != XIM_OK ? status : out.status;
      ++written;
    }
    Slot& slot = pool.slots[static_cast<std::size_t>(n) % window];
    const Slot* before = n > 0 ? &pool.slots[static_cast<std::size_t>(n - 1) % window] : nullptr;
    {
      std::lock_guard lock(pool.mutex);
      slot.band = n;
      slot.first = static_cast<std::int32_t>(n * s.band_rows);
      slot.count = static_cast<std::int32_t>(
          std::min<std::int64_t>(s.band_rows, std::int64_t{s.height} - slot.first));
      slot.filtered_ready = slot.done = false;
      slot.status = XIM_OK;
    }
    try {
      status = DecodeBand(d, s, slot, before);
    } catch (...) {
      status = XIM_NO_MEMORY;
    }
    if (status != XIM_OK) return status;
    if (inline_bands) {
      RunBand(s, settings, bands, pool, n, scratch);
      if (!finish(n)) return status != XIM_OK ? status : out.status;
      written = n + 1;
    } else {
      std::lock_guard lock(pool.mutex);
      pool.queue.push_back(n);
      pool.changed.notify_all();
    }
  }
  for (; written < bands; ++written) {
    if (!finish(written)) return status != XIM_OK ? status : out.status;
  }
  PutChunk(out, "IEND", nullptr, 0);
  return out.status;
}

}  // namespace

extern "C" int xim_write_png(xim_decoder* decoder, xim_write_fn write, void* user,
                             const xim_png_options* options) {
  if (decoder == nullptr || write == nullptr || decoder->state != 2) return XIM_BAD_ARGUMENT;
  if (decoder->status != XIM_OK) return decoder->status;
  Settings settings;
  int threads = 0;
  if (options != nullptr) {
    // Release 1.1.0's record ended after ignore_alpha, with its padding.
    constexpr std::size_t kFirstSize =
        (offsetof(xim_png_options, ignore_alpha) + sizeof(int) + alignof(xim_png_options) - 1) /
        alignof(xim_png_options) * alignof(xim_png_options);
    settings.scaled = options->struct_size >= sizeof(xim_png_options);
    if ((!settings.scaled && options->struct_size != kFirstSize) ||
        options->compression_level < 0 || options->compression_level > 9 || options->threads < 0) {
      return XIM_BAD_ARGUMENT;
    }
    settings.level = options->compression_level;
    threads = options->threads;
  }
  // More threads than a few hundred would only hold more bands in memory.
  settings.threads =
      !xim_png::kBandThreads
          ? 1u
          : std::min(256u, threads > 0 ? static_cast<unsigned>(threads)
                                       : std::max(1u, std::thread::hardware_concurrency()));
  Output out{write, user};
  try {
    return WritePng(*decoder, out, settings, options);
  } catch (...) {
    return XIM_NO_MEMORY;
  }
}
