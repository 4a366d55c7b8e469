// The PNG writer's deflate and checksums from zlib.
#include <zlib.h>

#include <algorithm>

#include "png_deflate.h"
#include "xim.h"

namespace xim_png {

namespace {

// The most a zlib call is handed at once, and the most a z_off_t of 32 bits
// counts.
constexpr std::size_t kPiece = std::size_t{1} << 30;

}  // namespace

struct Deflater {
  z_stream zs{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
};

void DeflaterFree::operator()(Deflater* deflater) const { delete deflater; }

int DeflateBand(DeflaterPtr& deflater, int level, const std::uint8_t* dictionary,
                std::size_t dictionary_size, const std::uint8_t* input, std::size_t size, bool last,
                std::vector<std::uint8_t>& out, std::size_t* out_size) {
  if (deflater == nullptr) deflater.reset(new Deflater);
  z_stream& zs = deflater->zs;
  if (!deflater->ready) {
    // Filtered rows are mostly small values that strings rarely repeat
    // exactly: Huffman codes serve them better than short matches do.
    if (deflateInit2(&zs, level == 0 ? 6 : level, Z_DEFLATED, -15, 9, Z_FILTERED) != Z_OK) {
      return XIM_NO_MEMORY;
    }
    deflater->ready = true;
  } else if (deflateReset(&zs) != Z_OK) {
    return XIM_NO_MEMORY;
  }
  // The default level is zlib's 6 searching chains of 8 strings, not 128:
  // filtered rows of a photograph or a render gain next to nothing from the
  // longer search, which takes most of the time.
  if (level == 0 && deflateTune(&zs, 8, 16, 128, 8) != Z_OK) return XIM_NO_MEMORY;
  if (dictionary_size > 0) {
    deflateSetDictionary(&zs, dictionary, static_cast<uInt>(dictionary_size));
  }
  const uLong bound = deflateBound(&zs, static_cast<uLong>(std::min(size, kPiece)));
  out.resize(static_cast<std::size_t>(bound) + 64);
  std::size_t in_at = 0;
  std::size_t out_at = 0;
  for (;;) {
    const std::size_t in = std::min(kPiece, size - in_at);
    const bool final_piece = in_at + in == size;
    // zlib reads through a pointer to non-const, but never writes there.
    zs.next_in = const_cast<std::uint8_t*>(input + in_at);
    zs.avail_in = static_cast<uInt>(in);
    int result = Z_OK;
    do {
      if (out.size() - out_at < 64) out.resize(out.size() + out.size() / 2 + 64);
      const std::size_t room = std::min(kPiece, out.size() - out_at);
      zs.next_out = out.data() + out_at;
      zs.avail_out = static_cast<uInt>(room);
      result = deflate(&zs, final_piece ? (last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH);
      out_at += room - zs.avail_out;
      if (result == Z_STREAM_ERROR) return XIM_NO_MEMORY;
    } while (zs.avail_out == 0 || zs.avail_in != 0);
    in_at += in;
    if (final_piece) break;
  }
  *out_size = out_at;
  return XIM_OK;
}

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  // zlib takes a null buffer, as an empty chunk's may be, as asking for its
  // initial value.
  return size > 0 ? static_cast<std::uint32_t>(crc32_z(crc, data, size)) : crc;
}

void SumBand(const std::uint8_t* filtered, std::size_t filtered_size, const std::uint8_t* deflated,
             std::size_t deflated_size, BandSums& sums) {
  sums.adlers.clear();
  for (std::size_t at = 0; at < filtered_size; at += kPiece) {
    const std::size_t n = std::min(kPiece, filtered_size - at);
    sums.adlers.emplace_back(static_cast<std::uint32_t>(adler32_z(1, filtered + at, n)), n);
  }
  sums.crc = Crc32(0, deflated, deflated_size);
}

std::uint32_t AppendAdler(std::uint32_t adler, const BandSums& sums, const std::uint8_t*,
                          std::size_t) {
  uLong joined = adler;
  for (const auto& [piece, size] : sums.adlers) {
    joined = adler32_combine(joined, piece, static_cast<z_off_t>(size));
  }
  return static_cast<std::uint32_t>(joined);
}

std::uint32_t AppendCrc(std::uint32_t crc, const BandSums& sums, const std::uint8_t*,
                        std::size_t deflated_size) {
  return static_cast<std::uint32_t>(
      crc32_combine(crc, sums.crc, static_cast<z_off_t>(deflated_size)));
}

}  // namespace xim_png
