// What the browser page asks of the converter, compiled to WebAssembly: a
// client of the xim library's decoder, like the command line.
//
// The page's worker hands a file's bytes to these functions and reads the
// answer back as a small JSON text: numbers, and [address, length] pairs for
// everything made of bytes (images, messages, the header's texts), which it
// copies out of this module's memory before the next call, because each call
// releases what the one before it made.
//
// ximweb_describe reads the header from the file's first bytes alone;
// ximweb_convert then converts the whole file once, its planes used where
// they lie in memory: into the command line's own bytes (its PPM, PGM or
// PNG image), through the library's whole conversion, or straight into the
// RGBA pixels the page draws, through a decoder's rows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "xim.h"

namespace {

// The page converts what the command line converts: whatever its size, as
// far as the page's memory goes.
constexpr xim_limits kNoLimit{XIM_NO_LIMIT, XIM_NO_LIMIT};

struct DecoderDeleter {
  void operator()(xim_decoder* decoder) const { xim_decoder_free(decoder); }
};

// What the last call made, kept for the page to copy out, and the task's
// decoder, from the header on.
struct Answer {
  std::unique_ptr<xim_decoder, DecoderDeleter> decoder;
  int header_status = XIM_BAD_ARGUMENT;
  xim_info info{};
  unsigned char* image = nullptr;  // from the library, released with xim_free
  std::size_t image_size = 0;
  std::vector<std::uint8_t> rgba;
  std::string messages;
  std::string json;
};
Answer answer;

void Forget() {
  xim_free(answer.image);
  answer.image = nullptr;
  answer.image_size = 0;
  answer.rgba = {};
  answer.messages = {};
  answer.json = {};
}

// A fresh decoder for a task, its header read from `bytes`: the file's
// first bytes for ximweb_describe, or the whole file for ximweb_convert.
void StartTask(const std::uint8_t* bytes, std::size_t size) {
  Forget();
  answer.decoder.reset(xim_decoder_new(nullptr));
  answer.info = {};
  answer.info.struct_size = sizeof(xim_info);
  answer.header_status = XIM_NO_MEMORY;
  if (answer.decoder == nullptr) return;
  // The page has no standard output: its warnings name the image it saves.
  xim_set_output_name(answer.decoder.get(), XIM_ROWS_PPM, "the PPM image");
  xim_set_output_name(answer.decoder.get(), XIM_ROWS_PGM, "the PGM image");
  xim_set_limits(answer.decoder.get(), &kNoLimit);
  xim_set_source_memory(answer.decoder.get(), bytes, size);
  answer.header_status = xim_read_header(answer.decoder.get(), &answer.info);
}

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

// The decoder's lines as the command line prints them, after its name.
std::string AsTheProgramSaysThem(const char* lines) {
  std::string out;
  for (const char* at = lines; *at != '\0';) {
    const char* end = std::strchr(at, '\n');
    const std::size_t length = end != nullptr ? std::size_t(end - at + 1) : std::strlen(at);
    out += "ximconv: ";
    out.append(at, length);
    at += length;
  }
  return out;
}

// A deep image's samples are the file's bytes, 0 to 255, under a maxval of
// 2^bits - 1: scaled from 0..maxval they would all be nearly black, so they
// are shown as the bytes they are, 0..255 taken as the full range.
int DrawDeepRgba(xim_decoder* d, std::size_t width) {
  const xim_info& info = answer.info;
  std::vector<std::uint8_t> row(xim_row_bytes(d, XIM_ROWS_RGBA16));
  const std::uint64_t maxval = info.maxval;
  for (std::int32_t r = 0; r < info.height; ++r) {
    if (const int status = xim_decode_rows(d, XIM_ROWS_RGBA16, r, 1, row.data(), row.size());
        status != XIM_OK) {
      return status;
    }
    std::uint8_t* out = answer.rgba.data() + static_cast<std::size_t>(r) * width * 4;
    for (std::size_t i = 0; i < width * 4; ++i) {
      std::uint16_t wide;
      std::memcpy(&wide, row.data() + 2 * i, sizeof wide);
      out[i] =
          static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (wide * maxval + 32767) / 65535));
    }
  }
  return XIM_OK;
}

// Draws the task's rows into RGBA pixels: the colour image through the
// decoder's own RGBA rows, or the alpha image in grey, each sample scaled
// from 0..maxval to 0..255 to the nearest value, or for a deep image as
// DrawDeepRgba shows it.
int DrawRgba(xim_decoder* d, bool alpha_alone) {
  const xim_info& info = answer.info;
  const std::size_t width = static_cast<std::size_t>(std::max(info.width, 0));
  const std::size_t height = static_cast<std::size_t>(std::max(info.height, 0));
  if (height != 0 && width > SIZE_MAX / 4 / height) return XIM_TOO_LARGE;
  answer.rgba.assign(width * height * 4, 255);
  if (width == 0 || height == 0) return XIM_OK;
  const bool wide = info.maxval > 255;
  if (!alpha_alone) {
    if (wide) return DrawDeepRgba(d, width);
    return xim_decode_rows(d, XIM_ROWS_RGBA8, 0, info.height, answer.rgba.data(), width * 4);
  }
  const std::size_t row_bytes = xim_row_bytes(d, XIM_ROWS_PGM);
  std::vector<std::uint8_t> row(row_bytes);
  const std::uint32_t maxval = info.maxval;
  for (std::int32_t r = 0; r < info.height; ++r) {
    if (const int status = xim_decode_rows(d, XIM_ROWS_PGM, r, 1, row.data(), row.size());
        status != XIM_OK) {
      return status;
    }
    std::uint8_t* out = answer.rgba.data() + static_cast<std::size_t>(r) * width * 4;
    for (std::size_t c = 0; c < width; ++c, out += 4) {
      const std::uint32_t v = wide ? (std::uint32_t{row[2 * c]} << 8) | row[2 * c + 1] : row[c];
      out[0] = out[1] = out[2] = static_cast<std::uint8_t>(wide ? std::min<std::uint32_t>(v, 255)
                                                                : (v * 255 + maxval / 2) / maxval);
    }
  }
  return XIM_OK;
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
  // The bytes are the page's to release after this call: the decoder reads
  // no more of them, and goes on in the whole file ximweb_convert is given.
  StartTask(bytes, size);
  std::string* json = &answer.json;
  *json = "{";
  const bool parsed = answer.header_status == XIM_OK;
  AppendNumber(json, "header", parsed ? 1 : 0);
  if (!parsed) return Finish(json);

  const xim_info& xim = answer.info;
  const bool mapped = xim.channels == 1 && xim.bits == 8;
  const bool direct = xim.channels == 3 || xim.channels == 4;
  const bool alpha = direct && xim.channels == 4;
  const char* kind = mapped ? "colormapped" : direct ? (alpha ? "rgba" : "rgb") : "unsupported";
  const double planes = mapped ? 1 : (alpha ? 4 : 3);
  const double plane = static_cast<double>(xim.bytes_per_line) * xim.height;
  const double pixels = static_cast<double>(xim.width) * xim.height;
  const double sample_bytes = xim.maxval > 255 ? 2 : 1;
  const double images = pixels * sample_bytes * (alpha ? 4 : 3);
  *json += "\"kind\":\"";
  *json += kind;
  *json += "\",";
  AppendNumber(json, "width", xim.width);
  AppendNumber(json, "height", xim.height);
  AppendNumber(json, "channels", xim.channels);
  AppendNumber(json, "bits", xim.bits);
  AppendNumber(json, "bytesPerLine", xim.bytes_per_line);
  AppendNumber(json, "colors", std::clamp(xim.colors, 0, 256));
  AppendNumber(json, "maxval", xim.maxval);
  AppendNumber(json, "fullSize", 1024 + (plane > 0 ? plane * planes : 0));
  AppendNumber(json, "needed", file_size + plane * planes + 2 * images + pixels * 4);
  // Reading alone: the file and its planes, of which all but the first are
  // no larger than what the file holds past it, since a plane that comes up
  // short lowers the size of those after it.
  const double held = std::max(0.0, file_size - 1024);
  AppendNumber(json, "neededToRead", file_size + plane + (planes - 1) * std::min(plane, held));
  AppendText(json, "author", xim.author);
  AppendText(json, "date", xim.date);
  AppendText(json, "program", xim.program);
  return Finish(json);
}

// What the page asks of one file.
enum WebTask {
  kShow = 0,       // the RGBA pixels, and the messages of `ximconv FILE`
  kShowAlpha = 1,  // the alpha image in grey
  kPpm = 2,        // the bytes `ximconv FILE` writes
  kPgm = 3,        // the bytes `ximconv -alphaout=- FILE` writes
  kReadOnly = 4,   // reading alone, for its messages, when the images would not fit
  kPng = 5,        // the bytes `ximconv -png FILE` writes
};

// Converts a whole file for one task, going on from the header
// ximweb_describe read, or reading it first. "converted" is 0 after a
// failure, whose reason ends "messages"; "data" is the task's bytes.
const char* ximweb_convert(const std::uint8_t* bytes, std::size_t size, int task) {
  int status = XIM_OK;
  if (task == kPpm || task == kPgm || task == kPng) {
    Forget();
    answer.decoder.reset();
    char* messages = nullptr;
    const xim_image_kind kind = task == kPpm ? XIM_PPM : task == kPgm ? XIM_PGM : XIM_PNG;
    status = xim_convert_memory(bytes, size, kind, &kNoLimit, &answer.image, &answer.image_size,
                                &messages);
    answer.messages =
        messages != nullptr ? AsTheProgramSaysThem(messages) : "ximconv: out of memory\n";
    xim_free(messages);
  } else {
    StartTask(bytes, size);
    // Every task starts afresh.
    std::unique_ptr<xim_decoder, DecoderDeleter> owned = std::move(answer.decoder);
    xim_decoder* d = owned.get();
    status = answer.header_status;
    if (d != nullptr) {
      if (status == XIM_OK) status = xim_read_image(d, &answer.info);
      if (status == XIM_OK && task != kReadOnly) status = DrawRgba(d, task == kShowAlpha);
      answer.messages = AsTheProgramSaysThem(xim_messages(d));
      // The command line's last line after a file it could not read.
      if (status != XIM_OK && status != XIM_TOO_LARGE && xim_read_failed(d) != 0) {
        answer.messages += "ximconv: can't read Xim file\n";
      }
    } else {
      answer.messages = "ximconv: out of memory\n";
    }
  }
  if (status != XIM_OK) answer.rgba = {};
  std::string* json = &answer.json;
  *json = "{";
  AppendNumber(json, "converted", status == XIM_OK ? 1 : 0);
  AppendBytes(json, "messages", answer.messages.data(), answer.messages.size());
  if (answer.image != nullptr) {
    AppendBytes(json, "data", answer.image, answer.image_size);
  } else {
    AppendBytes(json, "data", answer.rgba.data(), answer.rgba.size());
  }
  return Finish(json);
}

}  // extern "C"
