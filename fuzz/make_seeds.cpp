// Writes the fuzzer's seed inputs into a directory: small images of every
// kind the converter handles, and the odd headers the reader must survive.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "xim_builder.h"

namespace {

// Builds each seed from a patterned image, then alters single fields so that header and planes
// disagree. The builders are collected by name first and turned into bytes only in the last loop,
// one file each.
XimBuilder Image(int channels, int width, int height, int bytes_per_line) {
  XimBuilder b = PatternImage(channels, width, height, bytes_per_line);
  b.author = "seed";
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_seeds DIRECTORY\n", stderr);
    return 2;
  }
  // The first of each pair becomes the file name, so a repeated name would overwrite the earlier
  // seed.
  std::vector<std::pair<std::string, XimBuilder>> seeds;
  XimBuilder cmap = Image(1, 6, 4, 6);
  cmap.ncolors = 5;
  cmap.colormap = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}};
  seeds.emplace_back("colormap", cmap);
  XimBuilder many_colours = cmap;
  many_colours.ncolors = 300;
  seeds.emplace_back("colormap-300", many_colours);
  seeds.emplace_back("rgb", Image(3, 5, 3, 5));
  seeds.emplace_back("rgba", Image(4, 5, 3, 5));
  seeds.emplace_back("rgba-long-lines", Image(4, 3, 3, 5));
  // Rows of 5 pixels but 3 bytes: column 3 of row 0 lands on the first byte of row 1.
  seeds.emplace_back("rgba-short-lines", Image(4, 5, 3, 3));
  XimBuilder truncated = Image(4, 6, 4, 6);
  truncated.planes.resize(2);
  // The header still asks for four planes of 6 * 4 = 24 bytes; the second stops after 7.
  truncated.planes[1].resize(7);
  seeds.emplace_back("rgba-truncated", truncated);
  XimBuilder sixteen = Image(3, 3, 2, 3);
  sixteen.bits_channel = 16;
  seeds.emplace_back("rgb-16", sixteen);
  XimBuilder four = Image(4, 3, 2, 3);
  four.bits_channel = 4;
  seeds.emplace_back("rgba-4", four);
  XimBuilder depth24 = Image(3, 3, 2, 3);
  depth24.nchannels = 1;
  depth24.bits_channel = 24;
  seeds.emplace_back("depth-24", depth24);
  XimBuilder one_bit = Image(1, 13, 2, 2);
  one_bit.bits_channel = 1;
  // With zero here a reader must work the length out: (13 + 7) / 8 = 2.
  one_bit.bytes_per_line = 0;
  seeds.emplace_back("one-bit", one_bit);
  XimBuilder negative = Image(3, 3, 2, 3);
  // The two negatives multiply to a plane size of 6, so a check of the product alone would not
  // refuse them.
  negative.bytes_per_line = -3;
  negative.height = -2;
  seeds.emplace_back("negative-lines", negative);
  XimBuilder run_on = Image(3, 4, 2, 4);
  // The 32 straddles the fields at 40 and 43, read as 32 and 2; the blank width at 16 runs on into
  // the height at 24.
  run_on.raw = {{40, "  32 "}, {16, std::string(8, ' ')}};
  seeds.emplace_back("run-on-fields", run_on);
  XimBuilder texts = Image(3, 2, 2, 2);
  texts.author = std::string(60, 'a');
  texts.program = std::string(200, 'p');
  seeds.emplace_back("long-texts", texts);

  for (const auto& [name, xim] : seeds) {
    const std::string path = std::string(argv[1]) + "/" + name + ".xim";
    // The directory must already exist; the first file that cannot be opened ends the run, leaving
    // earlier seeds in place.
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
      std::perror(path.c_str());
      return 1;
    }
    const std::string bytes = xim.Bytes();
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  return 0;
}
