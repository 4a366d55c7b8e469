// Writes Xim images for the examples, the tests and the benchmarks.
//
//   ximgen KIND WIDTH HEIGHT > FILE.xim
//
// KIND is one of: colormap, rgb, rgba, rgb16 (an RGB image declaring 16
// bits per channel). The picture is a sky over hills with a sun in the upper
// left and a house on the right, so a flipped, mirrored or channel-swapped
// conversion is plain to see.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"
#include "xim_builder.h"

namespace {

struct Rgba {
  int r, g, b, a;
};

// The picture, as colour at (x, y) in an image of w by h pixels. Integer
// arithmetic only, with u = x / w and v = y / h written out as fractions,
// so that every machine and compiler makes the same bytes (a fused
// multiply-add changes floating-point results in the last place).
Rgba Scene(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  // The sun: (u - 0.22)^2 + ((v - 0.25) h / w)^2 < 0.01, times (100 w)^2.
  const std::int64_t sun_dx = 100 * x - 22 * w;
  const std::int64_t sun_dy = 100 * y - 25 * h;
  if (sun_dx * sun_dx + sun_dy * sun_dy < 100 * w * w) return {255, 214, 40, 255};
  // low < 100 value / size < high.
  const auto between = [](std::int64_t value, std::int64_t size, int low, int high) {
    return 100 * value > low * size && 100 * value < high * size;
  };
  // The door: 0.70 < u < 0.76, 0.62 < v < 0.78; the house: 0.62 < u < 0.86,
  // 0.48 < v < 0.78; the roof: 0.30 < v <= 0.48 and
  // |u - 0.74| <= (v - 0.30) / 0.18 * 0.16.
  if (between(x, w, 70, 76) && between(y, h, 62, 78)) return {90, 50, 20, 255};
  if (between(x, w, 62, 86) && between(y, h, 48, 78)) return {230, 225, 210, 255};
  const std::int64_t roof_dx = 100 * x - 74 * w;
  if (100 * y > 30 * h && 100 * y <= 48 * h &&
      18 * h * (roof_dx < 0 ? -roof_dx : roof_dx) <= 16 * w * (100 * y - 30 * h)) {
    return {170, 30, 30, 255};
  }
  // The hills: v > 0.70 - 0.08 u (1.3 - u), times 1000 h w^2.
  if (1000 * y * w * w > 700 * h * w * w - 8 * h * x * (13 * w - 10 * x)) {
    return {40, static_cast<int>(120 + 100 * x / w), 50, 255};
  }
  // Sky: darker towards the top; the alpha fades from left to right.
  return {static_cast<int>(80 + 100 * y / h), static_cast<int>(140 + 80 * y / h), 240,
          static_cast<int>((255 * w - 200 * x) / w)};
}

int Usage() {
  std::fputs("usage: ximgen colormap|rgb|rgba|rgb16 WIDTH HEIGHT > FILE.xim\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // As ximconv: the image goes out byte for byte, and never to a terminal.
  UseBinaryStandardStreams();
  if (argc != 4) return Usage();
  if (IsTerminal(1)) {
    std::fputs("ximgen: won't write an image to a terminal: redirect standard output to a file\n",
               stderr);
    return 1;
  }
  const std::string kind = argv[1];
  const int w = std::atoi(argv[2]);
  const int h = std::atoi(argv[3]);
  // The scene's products fit 64 bits for images up to 32767 by 65535.
  if (w <= 0 || h <= 0 || w > 32767 || h > 65535) return Usage();

  XimBuilder xim;
  xim.width = w;
  xim.height = h;
  xim.bytes_per_line = w;
  xim.author = "ximgen";
  xim.date = "2026-12-18";
  xim.program = "ximgen " + kind;
  const auto size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);

  if (kind == "colormap") {
    // A palette of the scene's colours, quantised to 6 x 6 x 6 levels.
    xim.nchannels = 1;
    xim.ncolors = 216;
    for (int i = 0; i < 216; ++i) {
      xim.colormap.push_back({static_cast<std::uint8_t>(i / 36 * 51),
                              static_cast<std::uint8_t>(i / 6 % 6 * 51),
                              static_cast<std::uint8_t>(i % 6 * 51)});
    }
    std::string index(size, '\0');
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const Rgba c = Scene(x, y, w, h);
        const auto level = [](int value) { return (value * 5 + 127) / 255; };
        index[static_cast<std::size_t>(y) * w + x] =
            static_cast<char>(level(c.r) * 36 + level(c.g) * 6 + level(c.b));
      }
    }
    xim.planes = {index};
  } else if (kind == "rgb" || kind == "rgba" || kind == "rgb16") {
    const int channels = kind == "rgba" ? 4 : 3;
    xim.nchannels = channels;
    if (kind == "rgb16") xim.bits_channel = 16;
    xim.planes.assign(channels, std::string(size, '\0'));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const Rgba c = Scene(x, y, w, h);
        const int values[4] = {c.r, c.g, c.b, c.a};
        for (int p = 0; p < channels; ++p) {
          xim.planes[p][static_cast<std::size_t>(y) * w + x] = static_cast<char>(values[p]);
        }
      }
    }
  } else {
    return Usage();
  }
  const std::string bytes = xim.Bytes();
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
      std::fflush(stdout) != 0) {
    std::perror("ximgen");
    return 1;
  }
  return 0;
}
