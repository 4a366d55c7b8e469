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

  // 0 before the header, 1 after it, 2 after the planes; `status` is the
  // first failure, which every later step returns.
  int state = 0;
  int status = XIM_OK;
  XimReadFailure failure = XimReadFailure::kNone;
  XimRecord xim;
  xim_internal::RowPlan plan;
  xim_internal::BandReader bands;
  std::string messages;
  // The XIM_DAMAGE_* bits of the warning lines so far.
  std::uint32_t damage = 0;

  // For the whole-buffer helper: the image it makes (0 for none), counted
  // against the byte limit with the planes, and the name clamping warnings
  // give.
  int output_image = 0;
  const char* output_name = "the image";
  bool ppm_clamp_warned = false;
  bool pgm_clamp_warned = false;
};

namespace xim_internal {

// The whole PPM or PGM image of a decoder whose image is read, in memory
// from malloc, exactly as the command line writes it; or a status, with its
// line added.
int WriteImage(xim_decoder& d, xim_image_kind what, unsigned char** out, std::size_t* out_size);

// The bytes WriteImage allocates for an image of `xim`'s size at `maxval`:
// its header and rows, UINT64_MAX past what 64 bits hold, and 0 for an image
// of negative size, which it refuses.
std::uint64_t ImageBytes(const XimRecord& xim, std::uint32_t maxval, xim_image_kind what);

// For a decoder whose header was read from bytes in memory holding the
// file's first bytes only: the whole file, from which it goes on where the
// header ended, its planes used where they lie.
void ContinueInMemory(xim_decoder& d, const void* bytes, std::size_t size);

// The line the command line ends a failed read with, added after `status`
// from reading where the program would give it; past a limit, the reason
// stays the last line.
void EndFailedRead(xim_decoder& d, int status);

}  // namespace xim_internal
