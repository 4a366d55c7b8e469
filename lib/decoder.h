// What a decoder holds: its allocator, limits and source, the record it has
// read, its plan for the rows and its lines.
#pragma once

#include <cstdint>
#include <string>

#include "bands.h"
#include "reader.h"
#include "rows.h"
#include "xim.h"

struct xim_decoder {
  xim_allocator allocator{};
  XimAllocator reader_allocator{};
  xim_limits limits{};

  enum class Source { kNone, kMemory, kFd, kCallback } source = Source::kNone;
  XimBytes memory;  // kMemory
  int fd = -1;      // kFd: read at `offset` where seekable
  bool seekable = false;
  std::int64_t offset = 0;
  xim_read_fn read = nullptr;  // kCallback
  void* user = nullptr;
  const char* source_name = "the source";
  std::string named_source;  // the caller's name for it, where given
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
// header and rows, UINT64_MAX past what 64 bits hold, and 0 for an image of
// negative size, which is refused.
std::uint64_t ImageBytes(const XimRecord& xim, std::uint32_t maxval, xim_image_kind what);

}  // namespace xim_internal
