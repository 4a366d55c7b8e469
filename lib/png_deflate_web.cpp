// The PNG writer's deflate and checksums in the page: its WebAssembly has no
// zlib that builds offline, so they come from pako, the npm port of zlib's
// deflate, which web/build_deflate.js puts before the module's own script
// as `ximconvDeflate`. pako is zlib's deflate step for step, so a band comes
// out as the command line's zlib makes it at the same level and settings.
//
// JavaScript runs on the module's one thread: bands are deflated in turn
// (kBandThreads), and their checksums are taken as they are written, from
// the checksum of what came before, where zlib would join them.
#include <emscripten.h>

#include "png_deflate.h"
#include "xim.h"

// The script's functions are C functions of the module, outside any
// namespace.

// Deflates a band into a buffer of the script's, and returns its size, or
// -1 where pako failed (it throws when memory runs out). The settings are
// png_deflate_zlib.cpp's: raw deflate, a window of 32 KiB, memLevel 9,
// filtered data; the default level is 6 searching chains of 8 strings,
// which pako, having no deflateTune, is given in its state as zlib's
// deflateTune would.
// clang-format off
EM_JS(double, ximweb_deflate_band, (int level, const std::uint8_t* dictionary,
      std::size_t dictionary_size, const std::uint8_t* input, std::size_t size, int last), {
  const z = ximconvDeflate;
  z.deflated = null;
  try {
    const heap = (at, length) => HEAPU8.subarray(at >>> 0, (at >>> 0) + (length >>> 0));
    const strm = new z.ZStream();
    const { Z_OK, Z_STREAM_END, Z_DEFLATED, Z_FILTERED, Z_SYNC_FLUSH, Z_FINISH } = z.constants;
    if (z.deflate.deflateInit2(strm, level === 0 ? 6 : level, Z_DEFLATED, -15, 9, Z_FILTERED) !== Z_OK) {
      return -1;
    }
    if (level === 0) {
      const s = strm.state;
      s.good_match = 8;
      s.max_lazy_match = 16;
      s.nice_match = 128;
      s.max_chain_length = 8;
    }
    if (dictionary_size > 0 && z.deflate.deflateSetDictionary(strm, heap(dictionary, dictionary_size)) !== Z_OK) {
      return -1;
    }
    strm.input = heap(input, size);
    strm.next_in = 0;
    strm.avail_in = size >>> 0;
    const pieces = [];
    let total = 0;
    const flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      const room = Math.max(65536, (strm.avail_in >>> 1) + 1024);
      strm.output = new Uint8Array(room);
      strm.next_out = 0;
      strm.avail_out = room;
      const status = z.deflate.deflate(strm, flush);
      if (status !== Z_OK && status !== Z_STREAM_END) return -1;
      pieces.push(strm.output.subarray(0, strm.next_out));
      total += strm.next_out;
      // Done once deflate has room left over, as zlib's callers tell it.
      if (strm.avail_out !== 0 && strm.avail_in === 0) break;
    }
    z.deflate.deflateEnd(strm);
    const out = new Uint8Array(total);
    let at = 0;
    for (const piece of pieces) {
      out.set(piece, at);
      at += piece.length;
    }
    z.deflated = out;
    return total;
  } catch (error) {
    return -1;
  }
});

// Copies the band ximweb_deflate_band made to `out`, and lets it go.
EM_JS(void, ximweb_take_deflated, (std::uint8_t* out), {
  HEAPU8.set(ximconvDeflate.deflated, out >>> 0);
  ximconvDeflate.deflated = null;
});

EM_JS(std::uint32_t, ximweb_crc32, (std::uint32_t crc, const std::uint8_t* data, std::size_t size), {
  return ximconvDeflate.crc32(crc, HEAPU8, size >>> 0, data >>> 0) >>> 0;
});

EM_JS(std::uint32_t, ximweb_adler32, (std::uint32_t adler, const std::uint8_t* data, std::size_t size), {
  return ximconvDeflate.adler32(adler, HEAPU8, size >>> 0, data >>> 0) >>> 0;
});
// clang-format on

namespace xim_png {

// pako keeps no state between bands that would be worth reusing here.
struct Deflater {};

void DeflaterFree::operator()(Deflater* deflater) const { delete deflater; }

int DeflateBand(DeflaterPtr&, int level, const std::uint8_t* dictionary,
                std::size_t dictionary_size, const std::uint8_t* input, std::size_t size, bool last,
                std::vector<std::uint8_t>& out, std::size_t* out_size) {
  const double made =
      ximweb_deflate_band(level, dictionary, dictionary_size, input, size, last ? 1 : 0);
  if (made < 0) return XIM_NO_MEMORY;
  // Sized before the copy, which then sees the memory as it is after any
  // growth.
  out.resize(static_cast<std::size_t>(made));
  if (!out.empty()) ximweb_take_deflated(out.data());
  *out_size = out.size();
  return XIM_OK;
}

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  return size > 0 ? ximweb_crc32(crc, data, size) : crc;
}

void SumBand(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t, BandSums& sums) {
  sums = {};
}

std::uint32_t AppendAdler(std::uint32_t adler, const BandSums&, const std::uint8_t* filtered,
                          std::size_t filtered_size) {
  return filtered_size > 0 ? ximweb_adler32(adler, filtered, filtered_size) : adler;
}

std::uint32_t AppendCrc(std::uint32_t crc, const BandSums&, const std::uint8_t* deflated,
                        std::size_t deflated_size) {
  return Crc32(crc, deflated, deflated_size);
}

}  // namespace xim_png
