// Builds Xim files in memory, for the tests, the example generator, the
// fuzzer's seeds and the benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The Xim file's layout as the builder writes it: the header's size, where
// each of its fields starts, and the colour map's entries.
namespace xim_file {
inline constexpr int kHeaderSize = 1024;
inline constexpr int kColormapEntries = 256;
inline constexpr int kVersion = 0;
inline constexpr int kHeaderSizeField = 8;
inline constexpr int kWidth = 16;
inline constexpr int kHeight = 24;
inline constexpr int kColors = 32;
inline constexpr int kChannels = 40;
inline constexpr int kBytesPerLine = 43;
inline constexpr int kBitsPerChannel = 52;
inline constexpr int kAlphaFlag = 56;
inline constexpr int kAuthor = 64;
inline constexpr int kDate = 112;
inline constexpr int kProgram = 144;
inline constexpr int kColormap = 256;
}  // namespace xim_file

struct XimBuilder {
  // Header numbers, written as decimal text at their offsets. Fields set to
  // a text in `raw` instead are written byte for byte.
  std::int64_t version = 3;
  std::int64_t header_size = 1024;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t ncolors = 0;
  std::int64_t nchannels = 1;
  std::int64_t bytes_per_line = 0;
  std::int64_t bits_channel = 8;
  std::int64_t alpha_flag = 0;
  std::string author;
  std::string date;
  std::string program;
  std::vector<std::array<std::uint8_t, 3>> colormap;
  // Bytes placed at an offset after everything else, to write odd headers.
  std::vector<std::pair<int, std::string>> raw;
  // The planes, one after the other, as they follow the header.
  std::vector<std::string> planes;

  std::string Header() const {
    std::string h(xim_file::kHeaderSize, '\0');
    const auto put = [&h](int offset, const std::string& text) {
      for (std::size_t i = 0; i < text.size() && offset + i < h.size(); ++i)
        h[offset + i] = text[i];
    };
    // Last field first: a number too long for its field then runs on over
    // the start of the next, as it would in a file written by hand.
    namespace f = xim_file;
    put(f::kProgram, program);
    put(f::kDate, date);
    put(f::kAuthor, author);
    put(f::kAlphaFlag, std::to_string(alpha_flag));
    put(f::kBitsPerChannel, std::to_string(bits_channel));
    put(f::kBytesPerLine, std::to_string(bytes_per_line));
    put(f::kChannels, std::to_string(nchannels));
    put(f::kColors, std::to_string(ncolors));
    put(f::kHeight, std::to_string(height));
    put(f::kWidth, std::to_string(width));
    put(f::kHeaderSizeField, std::to_string(header_size));
    put(f::kVersion, std::to_string(version));
    for (std::size_t i = 0; i < colormap.size() && i < f::kColormapEntries; ++i) {
      for (int k = 0; k < 3; ++k) h[f::kColormap + 3 * i + k] = static_cast<char>(colormap[i][k]);
    }
    for (const auto& [offset, text] : raw) put(offset, text);
    return h;
  }

  std::string Bytes() const {
    std::string bytes = Header();
    for (const std::string& plane : planes) bytes += plane;
    return bytes;
  }
};

// A byte pattern that differs in every direction: swapping channels,
// flipping rows or shifting a column changes it.
inline std::uint8_t PatternByte(int column, int row, int plane) {
  return static_cast<std::uint8_t>(column * 7 + row * 31 + plane * 67 + column * row / 3 + 1);
}

// A plane of `rows` rows of `bytes_per_line` bytes with the pattern above.
inline std::string PatternPlane(int bytes_per_line, int rows, int plane) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(bytes_per_line) * static_cast<std::size_t>(rows));
  for (int r = 0; bytes_per_line > 0 && r < rows; ++r) {
    for (int c = 0; c < bytes_per_line; ++c) bytes += static_cast<char>(PatternByte(c, r, plane));
  }
  return bytes;
}

// An image of `channels` full pattern planes, `height` rows of
// `bytes_per_line` bytes each.
inline XimBuilder PatternImage(int channels, int width, int height, int bytes_per_line) {
  XimBuilder b;
  b.nchannels = channels;
  b.width = width;
  b.height = height;
  b.bytes_per_line = bytes_per_line;
  for (int p = 0; p < channels; ++p) b.planes.push_back(PatternPlane(bytes_per_line, height, p));
  return b;
}

// A full colour map whose channels differ, so that a swapped channel shows.
inline void AddPatternColormap(XimBuilder* b) {
  b->ncolors = 256;
  for (int i = 0; i < 256; ++i) {
    b->colormap.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 5 + 3),
                           static_cast<std::uint8_t>(255 - i)});
  }
}
