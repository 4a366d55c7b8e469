// What the PNG writer asks of a deflate: a band of filtered rows as raw
// deflate primed with the window before it, the CRC of a chunk, and the
// Adler-32 of the zlib stream's data, band by band. The library's own builds
// have zlib (png_deflate_zlib.cpp); the page's WebAssembly has none that
// builds offline, and calls the page's JavaScript deflate, a port of zlib's
// (png_deflate_web.cpp). pako 2.1.0 gives the bytes of Debian's zlib
// (1.2.13) at every level with these settings, so the page's PNG images are
// the command line's byte for byte; the page's tests check that they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace xim_png {

// Whether bands are deflated on threads of their own. JavaScript runs on
// the page module's one thread, so there every band is deflated in turn.
#if defined(__EMSCRIPTEN__)
inline constexpr bool kBandThreads = false;
#else
inline constexpr bool kBandThreads = true;
#endif

// A thread's deflate, made on its first band and reused for the others.
struct Deflater;
struct DeflaterFree {
  void operator()(Deflater* deflater) const;
};
using DeflaterPtr = std::unique_ptr<Deflater, DeflaterFree>;

// Deflates `size` bytes at `input` as raw deflate, primed with
// `dictionary_size` bytes at `dictionary` (the end of the band before), at
// `level` (0: the writer's default), ending with a sync flush so that the
// next band follows on, or for the last band with the end of the stream.
// The bytes go into `out`, from its start, resized as needed; `*out_size`
// is how many. XIM_OK or XIM_NO_MEMORY.
int DeflateBand(DeflaterPtr& deflater, int level, const std::uint8_t* dictionary,
                std::size_t dictionary_size, const std::uint8_t* input, std::size_t size, bool last,
                std::vector<std::uint8_t>& out, std::size_t* out_size);

// A chunk's CRC, continued from `crc` (0 to begin).
std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// A band's checksums, taken on its own thread where they can be joined to
// those of the bands before it afterwards; left empty where they cannot, to
// be taken in turn as the bands are written.
struct BandSums {
  std::vector<std::pair<std::uint32_t, std::size_t>> adlers;  // by pieces
  std::uint32_t crc = 0;                                      // of the deflated bytes
};
void SumBand(const std::uint8_t* filtered, std::size_t filtered_size, const std::uint8_t* deflated,
             std::size_t deflated_size, BandSums& sums);

// The Adler-32 of the stream's data after band `sums` (whose filtered rows
// are `filtered`), from `adler`, that of the data before it.
std::uint32_t AppendAdler(std::uint32_t adler, const BandSums& sums, const std::uint8_t* filtered,
                          std::size_t filtered_size);

// The CRC of a chunk after the band's deflated bytes, at most 1 GiB, from
// `crc`, that of the chunk's bytes before them.
std::uint32_t AppendCrc(std::uint32_t crc, const BandSums& sums, const std::uint8_t* deflated,
                        std::size_t deflated_size);

}  // namespace xim_png
