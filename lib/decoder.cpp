// The decoder: one image from one source, its header's facts, and rows in
// the caller's layout straight from the planes. Everything it holds is its
// own; nothing is shared between decoders.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#if defined(_WIN32)
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include "decoder.h"
#include "read_at.h"
#include "rows.h"

using xim_internal::RowEncoding;

namespace {

void* HeapAllocate(void* /*user*/, std::size_t size, int zeroed) {
  const std::size_t bytes = size > 0 ? size : 1;
  return zeroed != 0 ? std::calloc(bytes, 1) : std::malloc(bytes);
}

void HeapRelease(void* /*user*/, void* memory) { std::free(memory); }

constexpr xim_allocator kHeap{HeapAllocate, HeapRelease, nullptr};

// The reader allocates through the caller's allocator.
void* ReaderAllocate(void* context, std::size_t size, bool zeroed, bool /*plane*/,
                     std::size_t* mapped) {
  const auto* allocator = static_cast<const xim_allocator*>(context);
  *mapped = 0;
  return allocator->allocate(allocator->user, size > 0 ? size : 1, zeroed ? 1 : 0);
}

void ReaderRelease(void* context, void* memory, std::size_t /*mapped*/) {
  const auto* allocator = static_cast<const xim_allocator*>(context);
  allocator->release(allocator->user, memory);
}

void AddLine(void* context, const char* text) {
  auto& d = *static_cast<xim_decoder*>(context);
  if (d.report != nullptr) d.report(d.report_user, text);
  d.messages += text;
  d.messages += '\n';
}

// Reads up to `size` bytes from a callback or descriptor source: all of them
// unless it ends or fails.
std::size_t ReadSource(void* context, void* buffer, std::size_t size, int* error) {
  auto& d = *static_cast<xim_decoder*>(context);
  auto* bytes = static_cast<unsigned char*>(buffer);
  *error = 0;
  std::size_t total = 0;
  while (total < size) {
    std::size_t got = 0;
    switch (d.source) {
      case xim_decoder::Source::kCallback: {
        got = d.read(d.user, bytes + total, size - total, error);
        if (got > size - total) {
          // More than it was given room for: what it claims was never
          // written here, and must not be taken for the file's bytes.
          *error = EIO;
          return total;
        }
        if (*error != 0) return total + got;
        break;
      }
      case xim_decoder::Source::kFd: {
        if (d.seekable) {
          got = xim_internal::ReadAt(d.fd, bytes + total, size - total,
                                     static_cast<std::uint64_t>(d.offset), error);
          if (*error != 0) return total;
          d.offset += static_cast<std::int64_t>(got);
          break;
        }
        const std::size_t want = std::min<std::size_t>(size - total, std::size_t{1} << 30);
#if defined(_WIN32)
        const int n = _read(d.fd, bytes + total, static_cast<unsigned>(want));
#else
        const ssize_t n = read(d.fd, bytes + total, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // A non-blocking descriptor: its data has not come yet.
          pollfd waiting{d.fd, POLLIN, 0};
          poll(&waiting, 1, -1);
          continue;
        }
#endif
        if (n < 0) {
          *error = errno != 0 ? errno : EIO;
          return total;
        }
        got = static_cast<std::size_t>(n);
        break;
      }
      default:
        *error = EINVAL;
        return total;
    }
    if (got == 0) break;
    total += got;
  }
  return total;
}

// Where the decoder's own lines go: as the reader's do.
XimReport ReportOf(xim_decoder& d) { return {AddLine, &d, &d.damage}; }

std::uint64_t MemoryPosition(void* context) { return static_cast<XimBytes*>(context)->at; }

std::uint64_t FdPosition(void* context) {
  return static_cast<std::uint64_t>(static_cast<xim_decoder*>(context)->offset);
}

std::size_t ReadFdAt(void* context, void* buffer, std::size_t size, std::uint64_t offset,
                     int* error) {
  return xim_internal::ReadAt(static_cast<xim_decoder*>(context)->fd, buffer, size, offset, error);
}

// Planes are left where they lie in memory and in a file that can be read
// at any place; only a pipe's or a callback's are held. The header is read
// forward alone, and needs no size (`sized` false).
XimReader ReaderFor(xim_decoder& d, bool sized = true) {
  const char* const name = xim_internal::SourceName(d);
  XimSource source{ReadSource, &d, name};
  // What has been fed is read as a file in memory.
  if (d.source == xim_decoder::Source::kPush) xim_internal::PushedMemory(d);
  if (d.source == xim_decoder::Source::kMemory || d.source == xim_decoder::Source::kPush) {
    source = {XimReadBytes, &d.memory, name};
    source.position = MemoryPosition;
    source.end = d.memory.size;
    source.bytes = d.memory.bytes;
    source.read_at = [](void* context, void* buffer, std::size_t size, std::uint64_t offset,
                        int* error) -> std::size_t {
      const auto& in = *static_cast<XimBytes*>(context);
      *error = 0;
      const std::size_t take = offset < in.size ? std::min<std::size_t>(size, in.size - offset) : 0;
      if (take > 0) std::memcpy(buffer, in.bytes + offset, take);
      return take;
    };
  }
  // The size is asked again for each read, so that a file that has shrunk
  // since is read as it is now; the position is the decoder's own.
  if (sized && d.source == xim_decoder::Source::kFd && d.seekable &&
      xim_internal::RegularFileSize(d.fd, &source.end)) {
    // Where the forward reads have come to is the decoder's own offset.
    source.read_at = ReadFdAt;
    source.position = FdPosition;
  }
  XimReader reader{source, ReportOf(d), &d.reader_allocator};
  reader.failure = &d.failure;
  return reader;
}

int StatusOf(XimReadFailure failure) {
  switch (failure) {
    case XimReadFailure::kNotXim:
      return XIM_NOT_XIM;
    case XimReadFailure::kBadPlaneSize:
      return XIM_UNSUPPORTED;
    case XimReadFailure::kMemory:
      return XIM_NO_MEMORY;
    default:
      return XIM_READ_ERROR;
  }
}

std::uint64_t Positive(std::int64_t value) { return value > 0 ? std::uint64_t(value) : 0; }

std::uint64_t Times(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

std::uint64_t Plus(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// A limit as the caller set it, with 0 for its default.
std::uint64_t LimitOr(std::uint64_t limit, std::uint64_t fallback) {
  return limit != 0 ? limit : fallback;
}

}  // namespace

// The bytes are those the decoder will allocate for the image: the planes
// it must hold (none where they are read where they lie) and the image the
// whole-buffer helper makes.
bool xim_internal::HeaderWithinLimits(xim_decoder& d) {
  const XimRecord& xim = d.xim;
  const std::uint64_t max_pixels = LimitOr(d.limits.max_pixels, XIM_DEFAULT_MAX_PIXELS);
  const std::uint64_t max_bytes = LimitOr(d.limits.max_bytes, XIM_DEFAULT_MAX_BYTES);
  const std::uint64_t pixels = Times(Positive(xim.width), Positive(xim.height));
  if (pixels > max_pixels) {
    XimSay(ReportOf(d), "the image is %d x %d pixels, more than the limit of %llu", xim.width,
           xim.height, static_cast<unsigned long long>(max_pixels));
    return false;
  }
  // A push source holds what it is fed, the planes among it.
  const bool held =
      d.source == xim_decoder::Source::kPush || !XimPlanesStayInSource(ReaderFor(d).source);
  const std::uint64_t planes = held ? Times(xim.data_size, XimPlaneCount(xim)) : 0;
  const std::uint32_t maxval = xim_internal::RowMaxval(xim);
  const std::uint64_t image =
      d.output_image != 0 && maxval != 0
          ? xim_internal::ImageBytes(xim, maxval, static_cast<xim_image_kind>(d.output_image))
          : 0;
  const std::uint64_t bytes = Plus(planes, image);
  if (bytes > max_bytes) {
    XimSay(ReportOf(d), "the image needs %llu bytes, more than the limit of %llu",
           static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(max_bytes));
    return false;
  }
  return true;
}

namespace {

// The rows' plan, as the command line chooses it; false, having said why,
// for a kind or depth PPM cannot hold.
bool Plan(xim_decoder& d) {
  char why[160];
  if (xim_internal::ChooseRowEncoding(d.xim, &d.plan, why, sizeof why)) return true;
  AddLine(&d, why);
  return false;
}

// Whether `info` may be written: none asked for, or a record no smaller
// than this release's. Every call taking one checks it here first.
bool InfoFits(const xim_info* info) {
  return info == nullptr || info->struct_size >= sizeof(xim_info);
}

// Fills this release's part of a record that fits, leaving its size as the
// caller set it and anything past this release's members alone.
void Describe(const XimRecord& xim, std::uint32_t damage, xim_info* info) {
  if (info == nullptr) return;
  const std::uint32_t struct_size = info->struct_size;
  *info = xim_info{};
  info->struct_size = struct_size;
  info->width = xim.width;
  info->height = xim.height;
  info->channels = xim.nchannels;
  info->bits = xim.bits_channel;
  info->bytes_per_line = xim.bytes_per_line;
  info->maxval = xim_internal::RowMaxval(xim);
  const XimKind layout = XimKindOf(xim.nchannels, xim.bits_channel);
  if (layout == XimKind::kColormapped) {
    info->kind = XIM_COLORMAPPED;
    info->colors = UsableColorCount(xim.ncolors);
  } else if (info->maxval != 0) {
    info->kind = HasAlphaPlane(xim.nchannels) ? XIM_RGBA : XIM_RGB;
  }
  info->damage = damage;
  info->author = xim.author.get();
  info->date = xim.date.get();
  info->program = xim.program.get();
  info->plane_bytes = Positive(std::int64_t{xim.bytes_per_line} * xim.height);
  const auto planes = PlanesOf(xim);
  for (int i = 0; i < 4; ++i) {
    info->held[i] = *planes[i] || planes[i]->dropped ? planes[i]->filled : 0;
  }
}

// The record's facts, and for planes a stream is still being read into
// what has come of them so far: a plane read as its rows are decoded, and
// the planes after it, which xim_finish reads.
void Describe(const xim_decoder& d, xim_info* info) {
  Describe(d.xim, d.damage, info);
  if (info == nullptr) return;
  const auto planes = PlanesOf(d.xim);
  bool after = false;
  for (int i = 0; i < XimPlaneCount(d.xim); ++i) {
    if (planes[i]->streamed) {
      info->held[i] = d.bands.streamed_read;
      after = true;
    } else if (after) {
      info->held[i] = d.bands.held_after_stream[i];
    }
  }
}

// Whether rows can be decoded: after the planes, or before them from a push
// source, from what has been fed.
bool CanDecode(const xim_decoder& d) {
  return d.status == XIM_OK && (d.state == 2 || xim_internal::EarlyRows(d));
}

// The bytes one row takes in `layout`, in a width that cannot overflow; 0
// before the planes, after a failure, or for an unknown layout.
std::uint64_t RowBytes(const xim_decoder* decoder, xim_layout layout) {
  if (decoder == nullptr || !CanDecode(*decoder)) return 0;
  const std::uint64_t width = Positive(decoder->xim.width);
  const std::uint64_t sample = xim_internal::SampleBytes(decoder->plan.maxval);
  switch (layout) {
    case XIM_ROWS_PPM:
      return width * 3 * sample;
    case XIM_ROWS_PGM:
      return width * sample;
    case XIM_ROWS_RGBA8:
      return width * 4;
    case XIM_ROWS_INDEX8:
      return decoder->plan.colormapped ? width : 0;
    case XIM_ROWS_RGB8:
      return width * 3;
    case XIM_ROWS_RGBA16:
      return width * 8;
    default:
      return 0;
  }
}

xim_decoder::Output& OutputOf(xim_decoder& d, xim_layout layout) {
  return d.outputs[layout == XIM_ROWS_PGM ? 1 : 0];
}

// Whether rows in `layout` may be asked for.
bool Asked(const xim_decoder& d, xim_layout layout) {
  if (layout < XIM_ROWS_PPM || layout > XIM_ROWS_RGBA16) return false;
  if (layout == XIM_ROWS_INDEX8 && !d.plan.colormapped) return false;
  return d.layouts == 0 || (d.layouts & XIM_LAYOUT_BIT(layout)) != 0;
}

// What the band reader met, as a status, which every later call returns.
int StatusOf(xim_decoder& d, xim_internal::BandResult result) {
  switch (result) {
    case xim_internal::BandResult::kRead:
      return XIM_OK;
    case xim_internal::BandResult::kNoMemory:
      return d.status = XIM_NO_MEMORY;
    case xim_internal::BandResult::kReadError:
      d.failure = XimReadFailure::kReadError;
      return d.status = XIM_READ_ERROR;
  }
  return d.status = XIM_READ_ERROR;
}

// Says once a decoder, for the output of `layout`, that samples above the
// maxval were written as the maxval.
int WarnClamped(xim_decoder& d, xim_layout layout) {
  xim_decoder::Output& output = OutputOf(d, layout);
  if (output.clamp_warned) return XIM_OK;
  output.clamp_warned = true;
  try {
    XimSay(ReportOf(d), "warning: samples above maxval %u were written as %u in %s", d.plan.maxval,
           d.plan.maxval, output.name.c_str());
  } catch (...) {
    return XIM_NO_MEMORY;
  }
  return XIM_OK;
}

// Columns [first, first + count) of row `row` in `layout` into `out`,
// straight from the planes; `*clamped` is set where a sample was above the
// maxval. The caller has checked the arguments.
int DecodePiece(xim_decoder& d, xim_layout layout, std::int32_t row, std::int32_t first,
                std::int32_t count, std::uint8_t* out, bool* clamped) {
  using namespace xim_internal;
  unsigned which = 0;
  LayoutPlanes(d, layout, &which);
  if ((which & d.streamed) != 0) {
    const std::int64_t at = std::int64_t{row} * d.xim.width + first;
    if (at < d.stream_next) return XIM_BAD_ARGUMENT;
    d.stream_next = at + count;
  }
  // An alpha row of single bytes that need no clamping is its plane's
  // bytes: copied from a file's band straight into `out`.
  BandResult direct = BandResult::kRead;
  if (layout == XIM_ROWS_PGM && which == kAlpha && d.plan.maxval == 255 &&
      ReadRowInto(d.bands, 3, row, first, count, out, &direct)) {
    return StatusOf(d, direct);
  }
  RowOfPlanes planes;
  const BandResult result = FetchRowOfPlanes(d.bands, row, first, count, which, &planes);
  if (result != BandResult::kRead) return StatusOf(d, result);
  bool piece_clamped = false;
  switch (layout) {
    case XIM_ROWS_PPM:
      piece_clamped = EncodePpmRow(planes, d.plan, first, count, out);
      break;
    case XIM_ROWS_PGM:
      piece_clamped = EncodePgmRow(planes, d.plan, first, count, out);
      break;
    case XIM_ROWS_INDEX8:
      EncodeIndexRow(planes, first, count, out);
      break;
    case XIM_ROWS_RGB8:
      piece_clamped = EncodeRgbRow(planes, d.plan, first, count, out);
      break;
    case XIM_ROWS_RGBA16:
      piece_clamped = EncodeRgba16Row(planes, d.plan, first, count, out);
      break;
    default:
      piece_clamped = EncodeRgbaRow(planes, d.plan, first, count, out);
  }
  // The damage shows as soon as it is decoded; the warning once the row ends.
  if (piece_clamped) d.damage |= XIM_DAMAGE_CLAMPED;
  *clamped |= piece_clamped;
  return XIM_OK;
}

// The outputs whose planes rows in `layouts` are made of: any layout but
// the PGM image's needs the colour planes, and the PGM and the RGBA layouts
// the alpha plane.
XimOutputs OutputsFor(unsigned layouts) {
  constexpr unsigned kWithAlpha = XIM_LAYOUT_BIT(XIM_ROWS_PGM) | XIM_LAYOUT_BIT(XIM_ROWS_RGBA8) |
                                  XIM_LAYOUT_BIT(XIM_ROWS_RGBA16);
  return {(layouts & ~XIM_LAYOUT_BIT(XIM_ROWS_PGM)) != 0, (layouts & kWithAlpha) != 0};
}

}  // namespace

const char* xim_internal::SourceName(const xim_decoder& d) {
  if (d.source_named) return d.named_source.c_str();
  switch (d.source) {
    case xim_decoder::Source::kMemory:
      return "the file in memory";
    case xim_decoder::Source::kFd:
      return "the file descriptor";
    case xim_decoder::Source::kPush:
      return "the file fed";
    default:
      return "the source";
  }
}

bool xim_internal::LayoutPlanes(const xim_decoder& d, xim_layout layout, unsigned* which) {
  if (!Asked(d, layout)) return false;
  const unsigned colour = d.plan.colormapped ? unsigned{kRed} : kColour;
  const unsigned alpha = d.plan.has_alpha ? unsigned{kAlpha} : 0;
  *which = layout == XIM_ROWS_PPM || layout == XIM_ROWS_RGB8 ? colour
           : layout == XIM_ROWS_INDEX8                       ? unsigned{kRed}
           : layout == XIM_ROWS_PGM                          ? alpha
                                                             : colour | alpha;
  return true;
}

extern "C" {

xim_decoder* xim_decoder_new(const xim_allocator* allocator) {
  const xim_allocator& use = allocator != nullptr ? *allocator : kHeap;
  if (use.allocate == nullptr || use.release == nullptr) return nullptr;
  void* memory = use.allocate(use.user, sizeof(xim_decoder), 0);
  if (memory == nullptr) return nullptr;
  try {
    auto* d = new (memory) xim_decoder;
    d->allocator = use;
    d->reader_allocator = {ReaderAllocate, ReaderRelease, &d->allocator};
    return d;
  } catch (...) {
    use.release(use.user, memory);
    return nullptr;
  }
}

void xim_decoder_free(xim_decoder* decoder) {
  if (decoder == nullptr) return;
  const xim_allocator allocator = decoder->allocator;
  decoder->~xim_decoder();
  allocator.release(allocator.user, decoder);
}

int xim_set_limits(xim_decoder* decoder, const xim_limits* limits) {
  // Past the header they were checked against already; from a push source,
  // fed bytes are kept or dropped by them once the header is whole.
  if (decoder == nullptr || decoder->state != 0 ||
      (decoder->source == xim_decoder::Source::kPush && decoder->push.keep != UINT64_MAX)) {
    return XIM_BAD_ARGUMENT;
  }
  decoder->limits = limits != nullptr ? *limits : xim_limits{};
  return XIM_OK;
}

int xim_set_source_memory(xim_decoder* decoder, const void* bytes, std::size_t size) {
  if (decoder == nullptr || (bytes == nullptr && size > 0) || decoder->state != 0) {
    return XIM_BAD_ARGUMENT;
  }
  decoder->source = xim_decoder::Source::kMemory;
  decoder->memory = {static_cast<const std::uint8_t*>(bytes), size, 0};
  return XIM_OK;
}

int xim_set_source_fd(xim_decoder* decoder, int fd) {
  if (decoder == nullptr || fd < 0 || decoder->state != 0) return XIM_BAD_ARGUMENT;
  decoder->source = xim_decoder::Source::kFd;
  decoder->fd = fd;
  std::uint64_t at = 0;
  std::uint64_t size = 0;
  decoder->seekable = xim_internal::RegularFileAt(fd, &at, &size);
  decoder->offset = decoder->seekable ? static_cast<std::int64_t>(at) : 0;
  return XIM_OK;
}

int xim_set_source_callback(xim_decoder* decoder, xim_read_fn read, void* user) {
  if (decoder == nullptr || read == nullptr || decoder->state != 0) return XIM_BAD_ARGUMENT;
  decoder->source = xim_decoder::Source::kCallback;
  decoder->read = read;
  decoder->user = user;
  return XIM_OK;
}

int xim_read_header(xim_decoder* decoder, xim_info* info) {
  if (decoder == nullptr || decoder->state != 0 || decoder->source == xim_decoder::Source::kNone ||
      !InfoFits(info)) {
    return XIM_BAD_ARGUMENT;
  }
  xim_decoder& d = *decoder;
  if (d.source == xim_decoder::Source::kPush && xim_internal::PushHeaderStatus(d) != XIM_OK) {
    return XIM_NEED_MORE;
  }
  try {
    d.state = 1;
    if (ReadXimHeaderWith(ReaderFor(d, false), &d.xim) == 0) {
      d.status = StatusOf(d.failure);
    } else if (!xim_internal::HeaderWithinLimits(d)) {
      d.status = XIM_TOO_LARGE;
    }
    if (d.source == xim_decoder::Source::kPush) xim_internal::AfterPushHeader(d);
    Describe(d, info);
    return d.status;
  } catch (...) {
    return d.status = XIM_NO_MEMORY;
  }
}

int xim_read_image(xim_decoder* decoder, xim_info* info) {
  if (decoder == nullptr || decoder->state != 1 || !InfoFits(info)) return XIM_BAD_ARGUMENT;
  xim_decoder& d = *decoder;
  if (d.status != XIM_OK) return d.status;
  if (d.source == xim_decoder::Source::kPush && xim_internal::PushImageStatus(d) != XIM_OK) {
    return XIM_NEED_MORE;
  }
  try {
    d.state = 2;
    const XimOutputs outputs = OutputsFor(d.layouts);
    if (ReadXimImageWith(ReaderFor(d), &d.xim, d.layouts != 0 ? &outputs : nullptr) == 0) {
      d.status = StatusOf(d.failure);
    } else if (!Plan(d)) {
      d.status = XIM_UNSUPPORTED;
    }
    d.bands.xim = &d.xim;
    d.bands.allocator = &d.reader_allocator;
    d.bands.report = ReportOf(d);
    const auto planes = PlanesOf(d.xim);
    for (unsigned p = 0; p < 4; ++p) d.streamed |= planes[p]->streamed ? 1U << p : 0U;
    Describe(d, info);
    return d.status;
  } catch (...) {
    return d.status = XIM_NO_MEMORY;
  }
}

std::size_t xim_row_bytes(const xim_decoder* decoder, xim_layout layout) {
  const std::uint64_t bytes = RowBytes(decoder, layout);
  // A row too long to address here is no row a caller can hold.
  return bytes <= SIZE_MAX ? static_cast<std::size_t>(bytes) : 0;
}

int xim_decode_rows(xim_decoder* decoder, xim_layout layout, std::int32_t first, std::int32_t count,
                    void* out, std::size_t stride) {
  if (decoder == nullptr || !CanDecode(*decoder)) {
    return decoder != nullptr && decoder->status != XIM_OK ? decoder->status : XIM_BAD_ARGUMENT;
  }
  xim_decoder& d = *decoder;
  const std::uint64_t row_bytes = RowBytes(decoder, layout);
  if (row_bytes > SIZE_MAX) return XIM_TOO_LARGE;
  if (!Asked(d, layout) || first < 0 || count < 0 || std::int64_t{first} + count > d.xim.height ||
      (out == nullptr && count > 0) || stride < row_bytes) {
    return XIM_BAD_ARGUMENT;
  }
  auto* row_out = static_cast<std::uint8_t*>(out);
  bool clamped = false;
  if (d.state == 1) {
    unsigned which = 0;
    xim_internal::LayoutPlanes(d, layout, &which);
    const int status = xim_internal::PrepareEarlyRows(d, which, first, count);
    if (status != XIM_OK) return status;
  }
  for (std::int32_t row = first; d.xim.width > 0 && row < first + count; ++row, row_out += stride) {
    const int status = DecodePiece(d, layout, row, 0, d.xim.width, row_out, &clamped);
    if (status != XIM_OK) return status;
  }
  return clamped ? WarnClamped(d, layout) : XIM_OK;
}

int xim_decode_row_piece(xim_decoder* decoder, xim_layout layout, std::int32_t row,
                         std::int32_t first, std::int32_t count, void* out) {
  if (decoder == nullptr || decoder->state != 2 || decoder->status != XIM_OK) {
    return decoder != nullptr && decoder->status != XIM_OK ? decoder->status : XIM_BAD_ARGUMENT;
  }
  xim_decoder& d = *decoder;
  if (!Asked(d, layout) || row < 0 || row >= d.xim.height || first < 0 || count < 0 ||
      std::int64_t{first} + count > d.xim.width || (out == nullptr && count > 0)) {
    return XIM_BAD_ARGUMENT;
  }
  bool& clamped = OutputOf(d, layout).row_clamped;
  if (count > 0) {
    const int status =
        DecodePiece(d, layout, row, first, count, static_cast<std::uint8_t*>(out), &clamped);
    if (status != XIM_OK) return status;
  }
  if (std::int64_t{first} + count < d.xim.width || !clamped) return XIM_OK;
  clamped = false;
  return WarnClamped(d, layout);
}

int xim_finish(xim_decoder* decoder) {
  if (decoder == nullptr || decoder->state != 2 || decoder->status != XIM_OK) {
    return decoder != nullptr && decoder->status != XIM_OK ? decoder->status : XIM_BAD_ARGUMENT;
  }
  xim_decoder& d = *decoder;
  // What is read now can no longer serve rows.
  d.stream_next = INT64_MAX;
  try {
    return d.status = StatusOf(d, xim_internal::FinishStream(d.bands));
  } catch (...) {
    return d.status = XIM_NO_MEMORY;
  }
}

int xim_image_header(xim_decoder* decoder, xim_image_kind what, void* out, std::size_t size,
                     std::size_t* length) {
  if (decoder == nullptr || decoder->state != 2 || decoder->status != XIM_OK ||
      (what != XIM_PPM && what != XIM_PGM) || out == nullptr || length == nullptr) {
    return decoder != nullptr && decoder->status != XIM_OK ? decoder->status : XIM_BAD_ARGUMENT;
  }
  xim_decoder& d = *decoder;
  const bool ppm = what == XIM_PPM;
  if (d.xim.width < 0 || d.xim.height < 0) {
    try {
      XimSay(ReportOf(d), "can't write a %s image of negative size %d x %d", ppm ? "PPM" : "PGM",
             d.xim.width, d.xim.height);
    } catch (...) {
      return XIM_NO_MEMORY;
    }
    return XIM_UNSUPPORTED;
  }
  char header[64];
  const int bytes = xim_internal::ImageHeader(d.xim, d.plan.maxval, what, header, sizeof header);
  if (bytes < 0 || static_cast<std::size_t>(bytes) > size) return XIM_BAD_ARGUMENT;
  std::memcpy(out, header, static_cast<std::size_t>(bytes));
  *length = static_cast<std::size_t>(bytes);
  return XIM_OK;
}

int xim_set_report(xim_decoder* decoder, xim_report_fn report, void* user) {
  if (decoder == nullptr || decoder->state != 0) return XIM_BAD_ARGUMENT;
  decoder->report = report;
  decoder->report_user = user;
  return XIM_OK;
}

int xim_set_source_name(xim_decoder* decoder, const char* name) {
  if (decoder == nullptr || decoder->state != 0) return XIM_BAD_ARGUMENT;
  try {
    decoder->named_source = name != nullptr ? name : "";
  } catch (...) {
    return XIM_NO_MEMORY;
  }
  decoder->source_named = name != nullptr;
  return XIM_OK;
}

int xim_set_layouts(xim_decoder* decoder, unsigned layouts) {
  // Every layout there is, from XIM_ROWS_PPM on.
  constexpr unsigned kKnown = XIM_LAYOUT_BIT(XIM_ROWS_RGBA16 + 1) - XIM_LAYOUT_BIT(XIM_ROWS_PPM);
  if (decoder == nullptr || decoder->state != 0 || (layouts & ~kKnown) != 0) {
    return XIM_BAD_ARGUMENT;
  }
  decoder->layouts = layouts;
  return XIM_OK;
}

int xim_set_output_name(xim_decoder* decoder, xim_layout layout, const char* name) {
  if (decoder == nullptr || decoder->state != 0 || layout < XIM_ROWS_PPM ||
      layout > XIM_ROWS_RGBA16) {
    return XIM_BAD_ARGUMENT;
  }
  try {
    OutputOf(*decoder, layout).name = name != nullptr ? name : "the image";
  } catch (...) {
    return XIM_NO_MEMORY;
  }
  return XIM_OK;
}

int xim_read_failed(const xim_decoder* decoder) {
  return decoder != nullptr && decoder->failure != XimReadFailure::kNone ? 1 : 0;
}

int xim_get_info(const xim_decoder* decoder, xim_info* info) {
  if (decoder == nullptr || info == nullptr || !InfoFits(info) || decoder->state == 0) {
    return XIM_BAD_ARGUMENT;
  }
  Describe(*decoder, info);
  return decoder->status;
}

int xim_get_colormap(const xim_decoder* decoder, unsigned char rgb[256][3], int* count) {
  if (decoder == nullptr || rgb == nullptr || count == nullptr || decoder->state == 0) {
    return XIM_BAD_ARGUMENT;
  }
  const XimRecord& xim = decoder->xim;
  if (xim.colors == nullptr) {
    // A header that failed before its map says why; any other has none.
    const bool mapped = XimKindOf(xim.nchannels, xim.bits_channel) == XimKind::kColormapped;
    return mapped && decoder->status != XIM_OK ? decoder->status : XIM_BAD_ARGUMENT;
  }
  for (int i = 0; i < kXimColormapEntries; ++i) {
    rgb[i][0] = xim.colors[i].red;
    rgb[i][1] = xim.colors[i].green;
    rgb[i][2] = xim.colors[i].blue;
  }
  *count = xim.ncolors;
  return decoder->status;
}

int xim_probe(const void* bytes, std::size_t size, xim_info* info) {
  if ((bytes == nullptr && size > 0) || !InfoFits(info)) return XIM_BAD_ARGUMENT;
  XimRecord xim;
  switch (ProbeXimHeader(static_cast<const std::uint8_t*>(bytes), size, &xim)) {
    case XimHeaderVerdict::kValid:
      break;
    case XimHeaderVerdict::kUndecided:
      return XIM_NEED_MORE;
    default:
      return XIM_NOT_XIM;
  }
  // The reader cuts a colour-mapped image's count to its map, and says so.
  const bool cut = XimKindOf(xim.nchannels, xim.bits_channel) == XimKind::kColormapped &&
                   UsableColorCount(xim.ncolors) != xim.ncolors;
  Describe(xim, cut ? XIM_DAMAGE_COLORS : 0, info);
  return XIM_OK;
}

const char* xim_messages(const xim_decoder* decoder) {
  return decoder != nullptr ? decoder->messages.c_str() : "";
}

}  // extern "C"
