// Runs the library's whole conversion in memory and its decoder the way
// the program runs it, keeping what each gave with the command line's
// prefix on every line, so that it compares with the program's standard
// error.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support.h"
#include "xim.h"

// The largest limits there are, which the program passes: none.
inline constexpr xim_limits kNoLimit{XIM_NO_LIMIT, XIM_NO_LIMIT};

// What one call gave.
struct Result {
  int status = -1;
  std::string image;
  std::string messages;
  bool operator==(const Result&) const = default;
};

// The lines of `messages`, each with the command line's prefix.
inline std::string Prefixed(const char* messages) {
  std::string prefixed;
  for (const char* line = messages; line != nullptr && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    prefixed += "ximconv: " + std::string(line, end + 1);
    line = end + 1;
  }
  return prefixed;
}

inline Result Convert(const std::string& file, xim_image_kind what,
                      const xim_limits* limits = nullptr) {
  Result result;
  unsigned char* out = nullptr;
  std::size_t size = 0;
  char* messages = nullptr;
  result.status =
      xim_convert_memory(file.data(), file.size(), what, limits, &out, &size, &messages);
  if (out != nullptr) result.image.assign(reinterpret_cast<char*>(out), size);
  result.messages = Prefixed(messages);
  xim_free(out);
  xim_free(messages);
  return result;
}

// A source that hands the file over `piece` bytes at a time, as a pipe
// may: read forward only.
struct PieceSource {
  const std::string* bytes;
  std::size_t piece;
  std::size_t at = 0;
};

inline std::size_t ReadPieces(void* user, void* buffer, std::size_t size, int* error) {
  auto& in = *static_cast<PieceSource*>(user);
  *error = 0;
  const std::size_t take = std::min({size, in.piece, in.bytes->size() - in.at});
  std::memcpy(buffer, in.bytes->data() + in.at, take);
  in.at += take;
  return take;
}

// Both images of a decoder as the program writes them: both headers, then
// each row of the PPM image before the same row of the PGM image, in
// pieces of `columns`, then the rest of the planes. The status is the
// first failure's, and the images hold what came before it.
struct ProgramImages {
  int status = XIM_OK;
  std::string ppm;
  std::string pgm;
  std::string messages;
};

inline ProgramImages WriteLikeTheProgram(xim_decoder* d, int columns) {
  ProgramImages out;
  xim_info info{};
  info.struct_size = sizeof info;
  out.status = xim_read_header(d, &info);
  if (out.status == XIM_OK) out.status = xim_read_image(d, &info);
  for (const auto& [what, image] : {std::pair{XIM_PPM, &out.ppm}, std::pair{XIM_PGM, &out.pgm}}) {
    char header[32];
    std::size_t length = 0;
    if (out.status == XIM_OK)
      out.status = xim_image_header(d, what, header, sizeof header, &length);
    if (out.status == XIM_OK) image->assign(header, length);
  }
  const std::size_t sample = info.maxval > 255 ? 2 : 1;
  std::vector<char> piece(static_cast<std::size_t>(columns) * 3 * sample);
  for (int row = 0; out.status == XIM_OK && info.width > 0 && row < info.height; ++row) {
    for (const auto& [layout, image, pixel] : {std::tuple{XIM_ROWS_PPM, &out.ppm, 3 * sample},
                                               std::tuple{XIM_ROWS_PGM, &out.pgm, sample}}) {
      for (int first = 0; out.status == XIM_OK && first < info.width; first += columns) {
        const int count = std::min(columns, info.width - first);
        out.status = xim_decode_row_piece(d, layout, row, first, count, piece.data());
        if (out.status == XIM_OK)
          image->append(piece.data(), pixel * static_cast<std::size_t>(count));
      }
    }
  }
  if (out.status == XIM_OK) out.status = xim_finish(d);
  out.messages = Prefixed(xim_messages(d));
  return out;
}

// The kept fuzz inputs and the examples, without those whose images would
// take more than a few megabytes.
inline std::vector<std::pair<std::string, std::string>> KeptInputs() {
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const char* dir : {"/fuzz/corpus", "/examples"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(XIMCONV_SOURCE_DIR + std::string(dir))) {
      std::string bytes = ReadFile(entry.path());
      xim_decoder* d = xim_decoder_new(nullptr);
      xim_set_limits(d, &kNoLimit);
      xim_set_source_memory(d, bytes.data(), bytes.size());
      xim_info info{};
      info.struct_size = sizeof info;
      const bool large =
          xim_read_header(d, &info) == XIM_OK &&
          std::int64_t{std::max(info.width, 0)} * std::max(info.height, 0) > (1 << 21);
      xim_decoder_free(d);
      if (!large) inputs.emplace_back(entry.path().filename().string(), std::move(bytes));
    }
  }
  return inputs;
}
