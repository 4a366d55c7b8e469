// The push source: a file handed to the decoder in pieces. What is fed is
// kept in one buffer from the file's first byte on, and read as a file in
// memory is read, so that the same bytes give the same rows, statuses and
// lines; rows can be decoded from it before the last piece has come.
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "decoder.h"

namespace {

using xim_internal::PushBytes;

// The header's size, so that a header whose planes are refused takes no
// more.
constexpr std::size_t kFirstCapacity = kXimHeaderSize;

void Ignore(void* /*context*/, const char* /*line*/) {}

// Plane bytes in one plane, or -1 for a plane size no image is read with.
std::int64_t PlaneSize(const XimRecord& xim) {
  const std::int64_t size = std::int64_t{xim.bytes_per_line} * xim.height;
  return size >= 0 && size <= std::numeric_limits<std::int32_t>::max() ? size : -1;
}

// Appends `size` bytes to what is kept, growing the buffer to twice its
// size, as far as the bytes to be kept reach; false when memory runs out.
bool Append(xim_decoder& d, const std::uint8_t* bytes, std::size_t size) {
  PushBytes& p = d.push;
  if (size == 0) return true;
  if (size > SIZE_MAX - p.size) return false;
  const std::size_t needed = p.size + size;
  if (needed > p.capacity) {
    std::uint64_t grown = std::max<std::uint64_t>(std::uint64_t{p.capacity} * 2, kFirstCapacity);
    grown = std::min<std::uint64_t>({grown, p.keep, SIZE_MAX});
    const std::size_t capacity = std::max<std::size_t>(needed, static_cast<std::size_t>(grown));
    // It holds the planes, so it may be mapped as they are.
    PlaneBuffer grown_bytes = AllocatePlane(d.reader_allocator, capacity, false);
    if (grown_bytes == nullptr) return false;
    if (p.size > 0) std::memcpy(grown_bytes.get(), p.bytes.get(), p.size);
    p.bytes = std::move(grown_bytes);
    p.capacity = capacity;
  }
  std::memcpy(p.bytes.get() + p.size, bytes, size);
  p.size = needed;
  return true;
}

// Once the header is whole: how much of the file to keep. The header is
// parsed as xim_read_header will parse it, with no lines, and checked
// against the limits as it will be: past them, or for a header that is
// none or declares no plane an image is read with, the header alone is
// kept, for the lines xim_read_header gives about it.
int DecideKeep(xim_decoder& d) {
  PushBytes& p = d.push;
  XimReadFailure failure = XimReadFailure::kNone;
  XimReader reader{XimSource{}, {Ignore, nullptr}, &d.reader_allocator};
  reader.failure = &failure;
  XimRecord header;
  p.keep = kXimHeaderSize;
  if (ParseXimHeaderWith(reader, p.bytes.get(), &header) == 0) {
    return failure == XimReadFailure::kMemory ? XIM_NO_MEMORY : XIM_OK;
  }
  const std::int64_t plane_size = PlaneSize(header);
  if (plane_size < 0) return XIM_OK;
  // The limits' own check, on the decoder's record before the header is
  // read into it, its lines taken back and kept from the caller's report.
  struct Unsaid {
    xim_decoder& d;
    const std::size_t said = d.messages.size();
    const xim_report_fn report = d.report;
    const std::uint32_t damage = d.damage;
    explicit Unsaid(xim_decoder& decoder) : d(decoder) { d.report = nullptr; }
    Unsaid(const Unsaid&) = delete;
    Unsaid& operator=(const Unsaid&) = delete;
    ~Unsaid() {
      d.messages.resize(said);
      d.report = report;
      d.damage = damage;
      d.xim = XimRecord{};
    }
  };
  const Unsaid unsaid(d);
  d.xim = std::move(header);
  const bool fits = xim_internal::HeaderWithinLimits(d);
  const int planes = XimPlaneCount(d.xim);
  if (fits) p.keep = kXimHeaderSize + std::uint64_t(planes) * std::uint64_t(plane_size);
  return XIM_OK;
}

// Takes the bytes, or none of them where memory runs out.
int Feed(xim_decoder& d, const std::uint8_t* bytes, std::size_t size) {
  PushBytes& p = d.push;
  const std::size_t before = p.size;
  const auto undo = [&](int status) {
    p.size = before;
    if (before < std::size_t{kXimHeaderSize}) p.keep = UINT64_MAX;
    return status;
  };
  if (d.state == 0 && p.size < std::size_t{kXimHeaderSize}) {
    const std::size_t take = std::min(size, std::size_t{kXimHeaderSize} - p.size);
    if (!Append(d, bytes, take)) return undo(XIM_NO_MEMORY);
    bytes += take;
    size -= take;
    if (p.size == std::size_t{kXimHeaderSize}) {
      int status = XIM_NO_MEMORY;
      try {
        status = DecideKeep(d);
      } catch (...) {
      }
      if (status != XIM_OK) return undo(status);
    }
  }
  const std::uint64_t room = p.keep > p.size ? p.keep - p.size : 0;
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
  if (!Append(d, bytes, take)) return undo(XIM_NO_MEMORY);
  return XIM_OK;
}

// The rows from the top that rows of planes `which` can be decoded in from
// the bytes fed: a row needs the bytes of its columns, as far as its plane
// declares them, in each of those planes. After the end every row can be,
// what is missing reading as zeros.
std::int32_t ReadyRows(const xim_decoder& d, unsigned which) {
  const XimRecord& xim = d.xim;
  if (xim.height <= 0) return 0;
  if (d.push.ended || xim.width <= 0) return xim.height;
  const std::int64_t plane_size = PlaneSize(xim);
  const auto fed = static_cast<std::int64_t>(d.push.size);
  std::int64_t ready = xim.height;
  for (int plane = 0; plane < XimPlaneCount(xim); ++plane) {
    if ((which & (1U << plane)) == 0) continue;
    const std::int64_t start = kXimHeaderSize + plane * plane_size;
    const std::int64_t held = std::clamp<std::int64_t>(fed - start, 0, plane_size);
    if (held == plane_size) continue;
    // A plane not yet whole holds bytes, so its lines have bytes too.
    const std::int64_t rows = held >= xim.width ? (held - xim.width) / xim.bytes_per_line + 1 : 0;
    ready = std::min(ready, rows);
  }
  return static_cast<std::int32_t>(ready);
}

}  // namespace

void xim_internal::PushedMemory(xim_decoder& d) {
  d.memory.bytes = d.push.bytes.get();
  d.memory.size = d.push.size;
  d.memory.at = std::min(d.memory.at, d.memory.size);
}

int xim_internal::PushHeaderStatus(const xim_decoder& d) {
  return d.push.ended || d.push.size >= std::size_t{kXimHeaderSize} ? XIM_OK : XIM_NEED_MORE;
}

int xim_internal::PushImageStatus(const xim_decoder& d) {
  return d.push.ended || d.push.size >= d.push.keep ? XIM_OK : XIM_NEED_MORE;
}

void xim_internal::AfterPushHeader(xim_decoder& d) {
  PushBytes& p = d.push;
  if (d.status != XIM_OK) {
    // Nothing more is read: what was fed, and what is still to come, goes.
    p.bytes.reset();
    p.size = p.capacity = 0;
    p.keep = 0;
    d.memory = {};
    return;
  }
  // Planned now for the rows that come before the image is read; the plan
  // is made again, with its line where it fails, when the image is read.
  char why[160];
  p.early_rows = PlaneSize(d.xim) >= 0 && ChooseRowEncoding(d.xim, &d.plan, why, sizeof why);
}

bool xim_internal::EarlyRows(const xim_decoder& d) {
  return d.source == xim_decoder::Source::kPush && d.state == 1 && d.push.early_rows;
}

int xim_internal::PrepareEarlyRows(xim_decoder& d, unsigned which, std::int32_t first,
                                   std::int32_t count) {
  if (std::int64_t{first} + count > ReadyRows(d, which)) return XIM_BAD_ARGUMENT;
  // The planes as far as they are fed, where the buffer is now; a plane
  // with no byte yet is none.
  XimRecord& planes = d.push.planes;
  planes.width = d.xim.width;
  planes.height = d.xim.height;
  planes.bytes_per_line = d.xim.bytes_per_line;
  planes.nchannels = d.xim.nchannels;
  planes.bits_channel = d.xim.bits_channel;
  planes.data_size = d.xim.data_size;
  planes.source = XimSource{};
  planes.source.name = xim_internal::SourceName(d);
  planes.source.bytes = d.push.bytes.get();
  const std::int64_t plane_size = PlaneSize(d.xim);
  const auto fed = static_cast<std::int64_t>(d.push.size);
  const auto each = PlanesOf(planes);
  for (int plane = 0; plane < 4; ++plane) {
    XimPlane& view = *each[plane];
    view = XimPlane{};
    const std::int64_t start = kXimHeaderSize + plane * plane_size;
    const std::int64_t held = std::clamp<std::int64_t>(fed - start, 0, plane_size);
    if (plane >= XimPlaneCount(d.xim) || held == 0) continue;
    view.in_source = true;
    view.offset = static_cast<std::uint64_t>(start);
    view.filled = static_cast<std::uint32_t>(held);
  }
  d.bands.xim = &planes;
  d.bands.allocator = &d.reader_allocator;
  d.bands.report = {Ignore, nullptr};
  return XIM_OK;
}

extern "C" {

int xim_set_source_push(xim_decoder* decoder) {
  if (decoder == nullptr || decoder->state != 0) return XIM_BAD_ARGUMENT;
  decoder->source = xim_decoder::Source::kPush;
  decoder->push = PushBytes{};
  decoder->memory = {};
  return XIM_OK;
}

int xim_feed(xim_decoder* decoder, const void* bytes, std::size_t size) {
  if (decoder == nullptr || decoder->source != xim_decoder::Source::kPush || decoder->push.ended ||
      (bytes == nullptr && size > 0)) {
    return XIM_BAD_ARGUMENT;
  }
  return Feed(*decoder, static_cast<const std::uint8_t*>(bytes), size);
}

int xim_feed_end(xim_decoder* decoder) {
  if (decoder == nullptr || decoder->source != xim_decoder::Source::kPush || decoder->push.ended) {
    return XIM_BAD_ARGUMENT;
  }
  decoder->push.ended = true;
  return XIM_OK;
}

std::int32_t xim_rows_ready(const xim_decoder* decoder, xim_layout layout) {
  unsigned which = 0;
  if (decoder == nullptr || decoder->status != XIM_OK ||
      !xim_internal::LayoutPlanes(*decoder, layout, &which)) {
    return 0;
  }
  if (decoder->state == 2) return std::max(decoder->xim.height, 0);
  return xim_internal::EarlyRows(*decoder) ? ReadyRows(*decoder, which) : 0;
}

}  // extern "C"
