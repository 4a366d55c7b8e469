// What a decoder holds: its allocator, limits and source, the record it has
// read, its plan for the rows and its lines.
#pragma once

#include <cstdint>
#include <string>

#include "bands.h"
#include "reader.h"
#include "rows.h"
#include "xim.h"

namespace xim_internal {

// The bytes a push source has been fed, as far as they are kept: from the
// file's first byte on, growing through the decoder's allocator. The buffer
// moves as it grows, so nothing keeps a pointer into it across a feed: the
// memory source that reads it, and the planes of rows decoded before the
// image is read, are made from it anew at each use. It stops growing for
// good once every plane is whole or the feeding ends, which xim_read_image
// waits for, so that the planes it leaves in place stay put.
struct PushBytes {
  HeapArray<std::uint8_t> bytes;
  std::size_t size = 0;
  std::size_t capacity = 0;
  // How many of the file's first bytes are kept, once the header is whole:
  // the header and the planes it declares, the header alone where they are
  // past the limits or no planes at all, none after a failed header.
  std::uint64_t keep = UINT64_MAX;
  bool ended = false;
  // The header is read and its rows planned, so rows can be decoded as
  // their bytes arrive; `planes` is where they are, made anew for each call.
  bool early_rows = false;
  XimRecord planes;
};

}  // namespace xim_internal

struct xim_decoder {
  xim_allocator allocator{};
  XimAllocator reader_allocator{};
  xim_limits limits{};

  enum class Source { kNone, kMemory, kFd, kCallback, kPush } source = Source::kNone;
  XimBytes memory;  // kMemory
  int fd = -1;      // kFd: read at `offset` where seekable
  bool seekable = false;
  std::int64_t offset = 0;
  xim_read_fn read = nullptr;  // kCallback
  void* user = nullptr;
  xim_internal::PushBytes push;  // kPush
  // The caller's name for the source, where given (see SourceName).
  std::string named_source;
  bool source_named = false;

  // Where each line goes as it is made, besides `messages`.
  xim_report_fn report = nullptr;
  void* report_user = nullptr;
  // The layouts rows will be asked for, by bit; 0: any.
  unsigned layouts = 0;
  // The planes, by bit, left in a stream and read as their rows are
  // decoded, and how far into the image (row * width + column) those rows
  // have come: they can be read only forward.
  unsigned streamed = 0;
  std::int64_t stream_next = 0;

  // 0 before the header, 1 after it, 2 after the planes; `status` is the
  // first failure, which every later step returns.
  int state = 0;
  int status = XIM_OK;
  XimReadFailure failure = XimReadFailure::kNone;
  XimRecord xim;
  xim_internal::RowEncoding plan;
  xim_internal::BandReader bands;
  std::string messages;
  // The XIM_DAMAGE_* bits of the warning lines so far.
  std::uint32_t damage = 0;

  // For the whole-buffer helper: the image it makes (0 for none), counted
  // against the byte limit with the planes.
  int output_image = 0;
  // The PPM (and RGBA) image's output and the PGM image's: the name the
  // clamping warning gives each, whether it has been given, and whether the
  // row being decoded in pieces has clamped so far.
  struct Output {
    std::string name = "the image";
    bool clamp_warned = false;
    bool row_clamped = false;
  } outputs[2];
};

namespace xim_internal {

// The bytes the whole PPM or PGM image of `xim` at `maxval` takes: its
// header and rows (for a PNG image, the most it can take), UINT64_MAX past
// what 64 bits hold, and 0 for an image of negative size, which is refused.
std::uint64_t ImageBytes(const XimRecord& xim, std::uint32_t maxval, xim_image_kind what);
// The PPM or PGM header of an image of `xim`'s size at `maxval`, as the
// command line writes it, into `out` as snprintf writes (32 bytes always
// hold it); its length.
int ImageHeader(const XimRecord& xim, std::uint32_t maxval, xim_image_kind what, char* out,
                std::size_t size);

// The name messages give the decoder's source: the caller's, or the
// source's own.
const char* SourceName(const xim_decoder& d);

// Whether the image the decoder's header declares is within its limits;
// where it is past one, says which and returns false. xim_read_header
// checks it, and the push source before that, to know what to keep.
bool HeaderWithinLimits(xim_decoder& d);
// The planes rows in `layout` are made of (see PlaneMask); false for a
// layout the decoder's image has no rows in.
bool LayoutPlanes(const xim_decoder& d, xim_layout layout, unsigned* which);

// The push source's part in the decoder's steps (push.cpp). Pointing the
// decoder's memory source at what has been fed, where the buffer is now; XIM_NEED_MORE while the
// header, or the planes, are still to come; after the header, planning its rows and, after a
// failure, letting go of the bytes; whether rows can be decoded before the image is read; and
// before each such decode, whether the rows are there, and the planes that hold them.
void PushedMemory(xim_decoder& d);
int PushHeaderStatus(const xim_decoder& d);
int PushImageStatus(const xim_decoder& d);
void AfterPushHeader(xim_decoder& d);
bool EarlyRows(const xim_decoder& d);
int PrepareEarlyRows(xim_decoder& d, unsigned which, std::int32_t first, std::int32_t count);

}  // namespace xim_internal
