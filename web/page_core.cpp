// What the browser page asks of the converter, compiled to WebAssembly.
//
// The page's worker hands a file's bytes to these functions and reads the
// answer back as a small JSON text: numbers, and [address, length] pairs for
// everything made of bytes (images, messages, the header's texts), which it
// copies out of this module's memory before the next call, because each call
// releases what the one before it made.
//
// The images are the command line's own, from the same conversion in memory
// the tests check against the program; the page draws them by turning the
// PPM and PGM bytes into 8-bit RGBA, the one step that is the page's alone.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "convert.h"
#include "messages.h"
#include "reader.h"

namespace {

// What the last call made, kept for the page to copy out.
struct Answer {
  XimRecord header;
  MemoryConversion conversion;
  std::vector<std::uint8_t> rgba;
  std::string json;
};
Answer answer;

void AppendBytes(std::string* json, const char* key, const void* data, std::size_t size) {
  char field[96];
  std::snprintf(field, sizeof field, "\"%s\":[%lu,%zu],", key,
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(data)), size);
  *json += field;
}

void AppendText(std::string* json, const char* key, const char* text) {
  const std::size_t size = text != nullptr ? std::char_traits<char>::length(text) : 0;
  AppendBytes(json, key, text, size);
}

void AppendNumber(std::string* json, const char* key, double value) {
  char field[96];
  std::snprintf(field, sizeof field, "\"%s\":%.17g,", key, value);
  *json += field;
}

// Ends the object, replacing the comma after its last member.
const char* Finish(std::string* json) {
  if (json->back() == ',') json->pop_back();
  *json += '}';
  return json->c_str();
}

// One image's header as the PPM and PGM writers put it: "P6", the width,
// height and maxval in decimal, each after white space, then one white-space
// byte. Returns the offset of the samples, or 0 when the bytes hold no such
// header.
std::size_t ParsePpmHeader(const std::string& image, std::int64_t fields[3]) {
  std::size_t at = 2;
  for (int i = 0; i < 3; ++i) {
    while (at < image.size() && (image[at] == ' ' || image[at] == '\n')) ++at;
    std::int64_t value = 0;
    const std::size_t digits = at;
    while (at < image.size() && image[at] >= '0' && image[at] <= '9' && value < (1 << 30)) {
      value = value * 10 + (image[at++] - '0');
    }
    if (at == digits) return 0;
    fields[i] = value;
  }
  return at < image.size() ? at + 1 : 0;
}

// Fills `rgba` from the colour image, and the alpha image when it is not
// empty, scaling samples of any other maxval to 0..255 to the nearest value.
// Without an alpha image every pixel is opaque. With `alpha_alone` the
// pixels are the alpha image in grey, opaque.
bool MakeRgba(const std::string& ppm, const std::string& pgm, bool alpha_alone,
              std::vector<std::uint8_t>* rgba) {
  std::int64_t fields[3] = {};
  const std::string& first = alpha_alone ? pgm : ppm;
  const std::size_t start = ParsePpmHeader(first, fields);
  if (start == 0 || fields[2] < 1 || fields[2] > 65535) return false;
  const std::int64_t pixels = fields[0] * fields[1];
  const auto maxval = static_cast<std::uint32_t>(fields[2]);
  const int sample_bytes = maxval > 255 ? 2 : 1;
  const int colour_samples = alpha_alone ? 1 : 3;
  std::size_t alpha_start = 0;
  if (!pgm.empty() && !alpha_alone) {
    std::int64_t alpha_fields[3] = {};
    alpha_start = ParsePpmHeader(pgm, alpha_fields);
    if (alpha_start == 0 || alpha_fields[2] != fields[2]) return false;
    if (pgm.size() - alpha_start < static_cast<std::uint64_t>(pixels * sample_bytes)) return false;
  }
  if (first.size() - start < static_cast<std::uint64_t>(pixels * colour_samples * sample_bytes)) {
    return false;
  }
  rgba->assign(static_cast<std::size_t>(pixels) * 4, 255);

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(first.data()) + start;
  const auto* alpha = reinterpret_cast<const std::uint8_t*>(pgm.data()) + alpha_start;
  // Every sample value to its 8-bit one, for samples of one byte; two-byte
  // samples are scaled one by one.
  std::uint8_t scaled[256];
  for (std::uint32_t v = 0; v < 256; ++v) {
    scaled[v] = static_cast<std::uint8_t>(v > maxval ? 255 : (v * 255 + maxval / 2) / maxval);
  }
  const auto sample = [&](const std::uint8_t* at) -> std::uint8_t {
    if (sample_bytes == 1) return scaled[at[0]];
    const std::uint32_t value = (std::uint32_t{at[0]} << 8) | at[1];
    return static_cast<std::uint8_t>((value * 255 + maxval / 2) / maxval);
  };
  std::uint8_t* out = rgba->data();
  const std::size_t step = static_cast<std::size_t>(colour_samples * sample_bytes);
  if (alpha_alone) {
    for (std::int64_t p = 0; p < pixels; ++p, out += 4, bytes += step) {
      out[0] = out[1] = out[2] = sample(bytes);
    }
  } else if (sample_bytes == 1 && maxval == 255) {
    // Nearly every image: bytes copied as they are.
    for (std::int64_t p = 0; p < pixels; ++p, out += 4, bytes += 3) {
      out[0] = bytes[0];
      out[1] = bytes[1];
      out[2] = bytes[2];
    }
    if (alpha_start != 0) {
      for (std::int64_t p = 0; p < pixels; ++p)
        (*rgba)[static_cast<std::size_t>(p) * 4 + 3] = alpha[p];
    }
  } else {
    for (std::int64_t p = 0; p < pixels; ++p, out += 4, bytes += step) {
      out[0] = sample(bytes);
      out[1] = sample(bytes + sample_bytes);
      out[2] = sample(bytes + 2 * sample_bytes);
      if (alpha_start != 0) out[3] = sample(alpha + p * sample_bytes);
    }
  }
  return true;
}

// Parses a header whose complaints the conversion itself reports, if it
// comes to that; here they would only be said twice.
bool ParseQuietly(const std::uint8_t* bytes, std::size_t size, XimRecord* xim) {
  std::string ignored;
  std::string* const saved = pm_setdiagnostictext(&ignored);
  const bool parsed = size >= kXimHeaderSize && ParseXimHeader(bytes, xim) != 0;
  pm_setdiagnostictext(saved);
  return parsed;
}

}  // namespace

extern "C" {

// Memory for the page to copy a file into.
std::uint8_t* ximweb_alloc(std::size_t size) {
  return static_cast<std::uint8_t*>(std::malloc(size));
}
void ximweb_free(std::uint8_t* bytes) { std::free(bytes); }

// What the header (the file's first bytes, up to 1024) says, and what
// converting a file of `file_size` bytes would hold in memory at most: the
// file, its planes, the images with room for their growth, and the RGBA
// pixels. "header" is 0 when the bytes are no Xim header; the conversion
// then says why.
const char* ximweb_describe(const std::uint8_t* bytes, std::size_t size, double file_size) {
  answer = {};
  std::string* json = &answer.json;
  *json = "{";
  const bool parsed = ParseQuietly(bytes, size, &answer.header);
  AppendNumber(json, "header", parsed ? 1 : 0);
  if (!parsed) return Finish(json);

  const XimRecord& xim = answer.header;
  const XimLayout layout = LayoutOf(xim.nchannels, xim.bits_channel);
  const bool alpha = layout == XimLayout::kDirect && HasAlphaPlane(xim.nchannels);
  std::int64_t maxval = 0;
  if (layout == XimLayout::kColormapped) maxval = 255;
  if (layout == XimLayout::kDirect && xim.bits_channel >= 1 && xim.bits_channel <= 16) {
    maxval = (std::int64_t{1} << xim.bits_channel) - 1;
  }
  const char* kind = layout == XimLayout::kColormapped ? "colormapped"
                     : layout == XimLayout::kDirect    ? (alpha ? "rgba" : "rgb")
                                                       : "unsupported";
  const double planes = layout == XimLayout::kColormapped ? 1 : (alpha ? 4 : 3);
  const double plane = static_cast<double>(xim.bytes_per_line) * xim.height;
  const double pixels = static_cast<double>(xim.width) * xim.height;
  const double sample_bytes = maxval > 255 ? 2 : 1;
  const double images = pixels * sample_bytes * (alpha ? 4 : 3);
  *json += "\"kind\":\"";
  *json += kind;
  *json += "\",";
  AppendNumber(json, "width", xim.width);
  AppendNumber(json, "height", xim.height);
  AppendNumber(json, "channels", xim.nchannels);
  AppendNumber(json, "bits", xim.bits_channel);
  AppendNumber(json, "bytesPerLine", xim.bytes_per_line);
  AppendNumber(json, "colors", UsableColorCount(xim.ncolors));
  AppendNumber(json, "maxval", static_cast<double>(maxval));
  AppendNumber(json, "fullSize", kXimHeaderSize + (plane > 0 ? plane * planes : 0));
  AppendNumber(json, "needed", file_size + plane * planes + 2 * images + pixels * 4);
  // Reading alone: the file and its planes, of which all but the first are
  // no larger than what the file holds past it, since a plane that comes up
  // short lowers the size of those after it.
  const double held = std::max(0.0, file_size - kXimHeaderSize);
  AppendNumber(json, "neededToRead", file_size + plane + (planes - 1) * std::min(plane, held));
  AppendText(json, "author", xim.author.get());
  AppendText(json, "date", xim.date.get());
  AppendText(json, "program", xim.program.get());
  return Finish(json);
}

// What the page asks of one file.
enum WebTask {
  kShow = 0,       // the RGBA pixels, and the messages of `ximconv FILE`
  kShowAlpha = 1,  // the alpha image in grey
  kPpm = 2,        // the bytes `ximconv FILE` writes
  kPgm = 3,        // the bytes `ximconv -alphaout=- FILE` writes
  kReadOnly = 4,   // reading alone, for its messages, when the images would not fit
};

// Converts a whole file for one task. "converted" is 0 after a failure,
// whose reason ends "messages"; "data" is the task's bytes.
const char* ximweb_convert(const std::uint8_t* bytes, std::size_t size, int task) {
  answer = {};
  const bool ppm = task == kShow || task == kPpm;
  const bool pgm = task == kShowAlpha || task == kPgm;
  answer.conversion = ConvertXimBytes(bytes, size, ppm, pgm, task == kReadOnly ? 0 : kEveryPixel);
  bool converted = answer.conversion.converted;
  const std::string* data = nullptr;
  if (converted && (task == kShow || task == kShowAlpha)) {
    std::string alpha;
    if (task == kShow) {
      // The alpha image comes from a conversion of its own, so that the
      // messages stay those of `ximconv FILE`, which writes no alpha image.
      XimRecord header;
      const bool has_alpha =
          ParseQuietly(bytes, size, &header) &&
          LayoutOf(header.nchannels, header.bits_channel) == XimLayout::kDirect &&
          HasAlphaPlane(header.nchannels);
      if (has_alpha) alpha = ConvertXimBytes(bytes, size, false, true).pgm;
    }
    converted = MakeRgba(answer.conversion.ppm, task == kShow ? alpha : answer.conversion.pgm,
                         task == kShowAlpha, &answer.rgba);
    answer.conversion.ppm.clear();
    answer.conversion.ppm.shrink_to_fit();
  } else if (converted) {
    data = task == kPpm ? &answer.conversion.ppm : &answer.conversion.pgm;
  }
  std::string* json = &answer.json;
  *json = "{";
  AppendNumber(json, "converted", converted ? 1 : 0);
  AppendBytes(json, "messages", answer.conversion.messages.data(),
              answer.conversion.messages.size());
  if (data != nullptr) {
    AppendBytes(json, "data", data->data(), data->size());
  } else {
    AppendBytes(json, "data", answer.rgba.data(), answer.rgba.size());
  }
  return Finish(json);
}

}  // extern "C"
