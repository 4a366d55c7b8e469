// Writes Xim images for the examples, the tests and the benchmarks.
//
//   ximgen KIND WIDTH HEIGHT > FILE.xim
//
// KIND is one of: colormap, rgb, rgba, rgb16 (an RGB image declaring 16
// bits per channel). The picture is a sky over hills with a sun in the upper
// left and a house on the right, so a flipped, mirrored or channel-swapped
// conversion is plain to see.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xim_builder.h"

namespace {

struct Rgba {
  int r, g, b, a;
};

// The picture, as colour at (x, y) in an image of w by h pixels.
Rgba Scene(int x, int y, int w, int h) {
  const double u = static_cast<double>(x) / w;
  const double v = static_cast<double>(y) / h;
  const double sun_dx = u - 0.22;
  const double sun_dy = (v - 0.25) * h / w;
  if (sun_dx * sun_dx + sun_dy * sun_dy < 0.01) return {255, 214, 40, 255};
  const bool house = u > 0.62 && u < 0.86 && v > 0.48 && v < 0.78;
  const bool roof = v > 0.30 && v <= 0.48 && std::abs(u - 0.74) <= (v - 0.30) / 0.18 * 0.16;
  const bool door = u > 0.70 && u < 0.76 && v > 0.62 && v < 0.78;
  if (door) return {90, 50, 20, 255};
  if (house) return {230, 225, 210, 255};
  if (roof) return {170, 30, 30, 255};
  const double hill = 0.70 - 0.08 * (u * (1.3 - u));
  if (v > hill) return {40, static_cast<int>(120 + 100 * u), 50, 255};
  // Sky: darker towards the top; the alpha fades from left to right.
  return {static_cast<int>(80 + 100 * v), static_cast<int>(140 + 80 * v), 240,
          static_cast<int>(255 - 200 * u)};
}

int Usage() {
  std::fputs("usage: ximgen colormap|rgb|rgba|rgb16 WIDTH HEIGHT > FILE.xim\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Usage();
  const std::string kind = argv[1];
  const int w = std::atoi(argv[2]);
  const int h = std::atoi(argv[3]);
  if (w <= 0 || h <= 0 || w > 32767) return Usage();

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
