// The PPM and PGM samples xim_convert_memory gives for a file, which the
// tests of every reader of Xim files compare with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "xim.h"

// A PPM or PGM image from xim_convert_memory: its maxval and samples.
struct PpmOrPgm {
  std::uint32_t maxval = 0;
  std::vector<std::uint32_t> samples;
};

inline PpmOrPgm Converted(const std::string& file, xim_image_kind what) {
  unsigned char* out = nullptr;
  std::size_t size = 0;
  PpmOrPgm image;
  EXPECT_EQ(xim_convert_memory(file.data(), file.size(), what, nullptr, &out, &size, nullptr),
            XIM_OK);
  if (out == nullptr) return image;
  const std::string bytes(reinterpret_cast<char*>(out), size);
  xim_free(out);
  int width = 0, height = 0, offset = 0;
  char magic[3] = {};
  std::sscanf(bytes.c_str(), "%2s %d %d %u%n", magic, &width, &height, &image.maxval, &offset);
  const std::size_t sample = image.maxval > 255 ? 2 : 1;
  for (std::size_t at = static_cast<std::size_t>(offset) + 1; at + sample <= bytes.size();
       at += sample) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
    image.samples.push_back(sample == 2 ? std::uint32_t{p[0]} << 8 | p[1] : p[0]);
  }
  return image;
}
