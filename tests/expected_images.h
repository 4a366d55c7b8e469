// The images a conversion should give, built sample by sample, and the
// pattern images they are made from.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "xim_builder.h"

using Rgb = std::array<int, 3>;

inline std::string EncodedSample(int value, int maxval) {
  if (maxval <= 255) return std::string(1, static_cast<char>(value));
  return {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
}

inline std::string Ppm(int width, int height, int maxval,
                       const std::function<Rgb(int, int)>& pixel) {
  std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                    std::to_string(maxval) + "\n";
  for (int r = 0; width > 0 && r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      for (int v : pixel(c, r)) out += EncodedSample(v, maxval);
    }
  }
  return out;
}

inline std::string Pgm(int width, int height, int maxval,
                       const std::function<int(int, int)>& value) {
  std::string out = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                    std::to_string(maxval) + "\n";
  for (int r = 0; width > 0 && r < height; ++r) {
    for (int c = 0; c < width; ++c) out += EncodedSample(value(c, r), maxval);
  }
  return out;
}

inline int Zero(int, int) { return 0; }

inline XimBuilder Direct(int channels, int width, int height, int bytes_per_line = -1) {
  return PatternImage(channels, width, height, bytes_per_line < 0 ? width : bytes_per_line);
}

inline Rgb PatternRgb(int c, int r) {
  return {PatternByte(c, r, 0), PatternByte(c, r, 1), PatternByte(c, r, 2)};
}

// One row of `width` pixels from a file of a few bytes: the row buffers
// follow the declared width, the planes the file.
inline XimBuilder WideRow(int width) {
  XimBuilder wide = Direct(3, 0, 0);
  wide.width = width;
  wide.height = 1;
  wide.bytes_per_line = 1;
  wide.planes = {"a", "b", "c"};
  return wide;
}
