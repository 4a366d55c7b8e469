// ximconv --info: each file's header, what its planes hold and whether it
// converts, found out through the library's decoder without converting
// anything.
#include "info.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decoder_io.h"
#include "imagelib.h"
#include "platform.h"
#include "printable.h"
#include "startup.h"
#include "streams.h"

namespace {

// An Xim header's size: the planes follow it.
constexpr std::size_t kXimHeaderBytes = 1024;

enum class Verdict { kComplete, kDamaged, kRefused };

// One plane the image has: its name and the bytes it holds.
struct PlaneFacts {
  const char* name;
  std::uint64_t held;
};

// Everything told about one file.
struct FileFacts {
  std::string name;     // as given on the command line
  bool header = false;  // the header was read and is an Xim header
  xim_info info{};      // with its texts copied below: they live in the decoder
  std::optional<std::string> author;
  std::optional<std::string> date;
  std::optional<std::string> program;
  std::vector<std::array<unsigned char, 3>> colormap;  // the entries in use
  std::vector<PlaneFacts> planes;
  std::vector<std::string> lines;  // the library's, in order
  Verdict verdict = Verdict::kRefused;
  std::string reason;      // the verdict's explanation: what is damaged, or why refused
  std::string hint;        // the library's "the file looks like ..." line, if any
  std::string clamped_in;  // the outputs that hold samples clamped to maxval
};

constexpr const char* kKindNames[] = {"unsupported", "colour-mapped", "", "RGB", "RGBA"};
constexpr const char* kKindTokens[] = {"unsupported", "colormapped", "", "rgb", "rgba"};

const char* KindName(const xim_info& info, bool json) {
  const auto k = static_cast<int>(info.kind);
  if (k < 0 || k > 4 || k == 2) return json ? kKindTokens[0] : kKindNames[0];
  return json ? kKindTokens[k] : kKindNames[k];
}

std::vector<std::string> SplitLines(const char* text) {
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return lines;
}

// Opens a file to describe, as the program opens its input, except that a
// file that cannot be read is one refused file among the others rather
// than the end of the run. Sets `*reason` and returns nullptr on failure.
FILE* OpenToDescribe(const char* name, std::string* reason) {
  if (std::strcmp(name, "-") == 0) {
    if (ClosedAtStart(0)) {
      *reason = "it is closed";
      return nullptr;
    }
    if (IsTerminal(0)) {
      *reason = "won't read an image from a terminal: redirect standard input from the Xim file";
      return nullptr;
    }
    return stdin;
  }
  errno = 0;
  FILE* stream = std::fopen(name, "rb");
  const int error = errno;
  ObjectIdentity identity;
  if ((stream != nullptr && IdentifyDescriptor(DescriptorOf(stream), &identity) &&
       identity.kind == ObjectKind::kDirectory) ||
      (stream == nullptr && IsDirectory(name))) {
    if (stream != nullptr) std::fclose(stream);
    *reason = std::string("can't read it: ") + std::strerror(EISDIR);
    return nullptr;
  }
  if (stream == nullptr) {
    *reason = std::string("can't open it: ") + std::strerror(error != 0 ? error : EIO);
    return nullptr;
  }
  if (IsTerminal(DescriptorOf(stream))) {
    std::fclose(stream);
    *reason = "won't read an image from a terminal";
    return nullptr;
  }
  return stream;
}

// A source read forward, whose first bytes are read ahead, to tell from the
// header which rows the verdict needs before the decoder is told.
struct ReadAheadStream {
  FILE* stream;
  std::array<unsigned char, kXimHeaderBytes> start{};
  std::size_t start_size = 0;
  std::size_t start_at = 0;
  int start_error = 0;
};

std::size_t ReadAhead(void* user, void* buffer, std::size_t size, int* error) {
  auto& in = *static_cast<ReadAheadStream*>(user);
  std::size_t got = 0;
  *error = 0;
  if (in.start_at < in.start_size || in.start_error != 0) {
    got = std::min(size, in.start_size - in.start_at);
    std::copy_n(in.start.data() + in.start_at, got, static_cast<unsigned char*>(buffer));
    in.start_at += got;
    if (got == 0) *error = std::exchange(in.start_error, 0);
  } else {
    got = pm_read(in.stream, buffer, size, error);
  }
  return got;
}

// Whether the header's image may hold samples above its maxval, which
// only its rows can tell: direct images of fewer than 8 bits.
bool MayClamp(const xim_info& info) {
  return (info.kind == XIM_RGB || info.kind == XIM_RGBA) && info.maxval < 255;
}

// Decodes, and drops, every byte the planes hold, in the layouts of the
// outputs, so that the decoder finds any sample above maxval: each byte of
// a plane is column (i mod bytes per line) of row (i / bytes per line),
// wherever else a row with shorter lines shows it too.
int FindClamping(xim_decoder* d, const xim_info& info, std::string* clamped_in) {
  if (info.width <= 0 || info.height <= 0 || info.bytes_per_line <= 0) return XIM_OK;
  const auto line = static_cast<std::uint64_t>(info.bytes_per_line);
  const std::uint64_t held = *std::max_element(std::begin(info.held), std::end(info.held));
  const auto rows = static_cast<std::int32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(info.height), (held + line - 1) / line));
  // Only the bytes the planes hold can clamp: zeros stand in for the rest.
  const auto columns_of = [&](std::int32_t row) {
    const std::uint64_t from = static_cast<std::uint64_t>(row) * line;
    return static_cast<std::int32_t>(std::min<std::uint64_t>(
        std::min(info.width, info.bytes_per_line), held > from ? held - from : 0));
  };
  std::vector<std::uint8_t> piece(kRowBytesPiece);
  const auto per_piece = static_cast<std::int32_t>(kRowBytesPiece / 3);
  // One output after the other, to say which holds the clamped samples.
  struct Output {
    xim_layout layout;
    const char* name;
  };
  const Output outputs[] = {{XIM_ROWS_PPM, "the PPM image"}, {XIM_ROWS_PGM, "the alpha PGM image"}};
  for (const Output& output : outputs) {
    if (output.layout == XIM_ROWS_PGM && info.kind != XIM_RGBA) break;
    for (std::int32_t row = 0; row < rows; ++row) {
      const std::int32_t columns = columns_of(row);
      for (std::int32_t first = 0; first < columns; first += per_piece) {
        const std::int32_t count = std::min(per_piece, columns - first);
        const int status = xim_decode_row_piece(d, output.layout, row, first, count, piece.data());
        if (status != XIM_OK) return status;
      }
    }
    // The damage, once found, stays: after it, only the warning line tells
    // the alpha image's clamping apart.
    xim_info now{};
    now.struct_size = sizeof now;
    xim_get_info(d, &now);
    const bool clamped = (now.damage & XIM_DAMAGE_CLAMPED) != 0;
    if (clamped && (clamped_in->empty() ||
                    std::strstr(xim_messages(d), "in the alpha PGM image") != nullptr)) {
      *clamped_in += (clamped_in->empty() ? "" : " and ") + std::string(output.name);
    }
  }
  return XIM_OK;
}

int PlaneCount(const xim_info& info) { return info.channels >= 3 ? std::min(info.channels, 4) : 1; }

bool IsGenericFailure(std::string_view line) {
  return line == "can't read xim header" || line == "can't read xim data";
}

// "3 of 48 rows complete" for a plane that ends early, in whole rows.
std::string RowsComplete(const xim_info& info, std::uint64_t held) {
  const std::uint64_t rows =
      info.bytes_per_line > 0 ? held / static_cast<std::uint64_t>(info.bytes_per_line) : 0;
  return std::to_string(rows) + " of " + std::to_string(info.height) + " rows complete";
}

// What the damage means for the outputs, in words that hold for the PPM
// image and the alpha PGM image the program writes.
std::string DescribeDamage(const FileFacts& f) {
  const xim_info& info = f.info;
  std::vector<std::string> parts;
  bool colour_short = false;
  bool alpha_short = false;
  bool alpha_empty = false;
  for (std::size_t p = 0; p < f.planes.size(); ++p) {
    const PlaneFacts& plane = f.planes[p];
    if (plane.held >= info.plane_bytes) continue;
    const bool alpha = p == 3;
    (alpha ? alpha_short : colour_short) = true;
    if (alpha) alpha_empty = plane.held == 0;
    if (plane.held == 0) {
      parts.push_back(std::string(plane.name) + " plane empty");
    } else {
      parts.push_back(std::string(plane.name) + " plane ends early, " +
                      RowsComplete(info, plane.held));
    }
  }
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : "; ") + part;
  if (colour_short && info.kind == XIM_COLORMAPPED) {
    out += ": the PPM image shows colour-map entry 0 where the plane has no byte";
  } else if (colour_short && alpha_short) {
    out += std::string(": the PPM image and the alpha PGM image hold 0 where a plane has no byte") +
           (alpha_empty ? "; the alpha PGM image is all 0, fully transparent as RGBA" : "");
  } else if (colour_short) {
    out += ": the PPM image holds 0 where a plane has no byte";
  } else if (alpha_empty) {
    out +=
        ": fully transparent as RGBA; the PPM image's colour is complete, the alpha PGM image is "
        "all 0";
  } else if (alpha_short) {
    out +=
        ": transparent from there on as RGBA; the PPM image's colour is complete, the alpha PGM "
        "image holds 0 where the plane has no byte";
  }
  const auto add = [&out](const char* what) {
    out += (out.empty() ? "" : "; ") + std::string(what);
  };
  if ((info.damage & XIM_DAMAGE_SHRUNK) != 0) {
    add("the file became shorter while it was read: zeros stand in for what it lost");
  }
  if ((info.damage & XIM_DAMAGE_COLORS) != 0) {
    // The header's line has the count it declares, which the facts no
    // longer do.
    constexpr std::string_view kReader = "ReadXimHeader: ";
    std::string colours = "the colour count does not fit the colour map";
    for (const std::string& line : f.lines) {
      if (line.rfind(kReader, 0) == 0 && line.find("colours") != std::string::npos) {
        colours = line.substr(kReader.size());
      }
    }
    add(colours.c_str());
  }
  if ((info.damage & XIM_DAMAGE_CLAMPED) != 0) {
    add(("samples above maxval " + std::to_string(info.maxval) + " are written as " +
         std::to_string(info.maxval) + (f.clamped_in.empty() ? "" : " in " + f.clamped_in))
            .c_str());
  }
  return out;
}

// Why the library refused the file: its first line that says more than
// that the file could not be read.
std::string RefusalReason(const FileFacts& f, int status) {
  for (const std::string& line : f.lines) {
    if (!IsGenericFailure(line) && line.rfind("the file looks like ", 0) != 0) return line;
  }
  return status == XIM_NO_MEMORY ? "out of memory" : xim_strerror(status);
}

FileFacts Describe(const char* name) {
  FileFacts f;
  f.name = name;
  std::string reason;
  FILE* in = OpenToDescribe(name, &reason);
  if (in == nullptr) {
    f.reason = reason;
    return f;
  }
  int status = XIM_OK;
  {
    const ProgramDecoder decoder = DecoderOn(in);
    xim_decoder* d = decoder.decoder.get();
    // The lines are told as facts of the file, not as they come.
    xim_set_report(d, nullptr, nullptr);
    const std::string source = std::strcmp(name, "-") == 0 ? "standard input" : Printable(name);
    if (xim_set_source_name(d, source.c_str()) != XIM_OK) pm_error("out of memory");
    // From a pipe, no rows are wanted but where they may clamp: the alpha
    // image's is the smallest set of layouts there is, and the planes are
    // then read and dropped rather than held. A regular file's planes are
    // read where they lie whatever is asked.
    std::uint64_t at = 0;
    std::uint64_t end = 0;
    ReadAheadStream ahead{in};
    const bool forward = !RegularFile(in, &at, &end);
    bool rows = !forward;
    if (forward) {
      ahead.start_size = pm_read(in, ahead.start.data(), ahead.start.size(), &ahead.start_error);
      xim_info probe{};
      probe.struct_size = sizeof probe;
      rows = xim_probe(ahead.start.data(), ahead.start_size, &probe) == XIM_OK && MayClamp(probe);
      xim_set_source_callback(d, ReadAhead, &ahead);
    }
    xim_set_layouts(d, XIM_LAYOUT_BIT(XIM_ROWS_PGM) | (rows ? XIM_LAYOUT_BIT(XIM_ROWS_PPM) : 0U));
    if (xim_set_output_name(d, XIM_ROWS_PPM, "the PPM image") != XIM_OK ||
        xim_set_output_name(d, XIM_ROWS_PGM, "the alpha PGM image") != XIM_OK) {
      pm_error("out of memory");
    }
    f.info.struct_size = sizeof f.info;
    status = xim_read_header(d, &f.info);
    f.header = status == XIM_OK || status == XIM_TOO_LARGE;
    if (status == XIM_OK) status = xim_read_image(d, &f.info);
    // The image must also fit the PPM image's header, as a conversion
    // writes it first.
    char header[32];
    std::size_t length = 0;
    if (status == XIM_OK) status = xim_image_header(d, XIM_PPM, header, sizeof header, &length);
    if (status == XIM_OK && rows && MayClamp(f.info))
      status = FindClamping(d, f.info, &f.clamped_in);
    if (status == XIM_OK) status = xim_finish(d);
    if (f.header) {
      xim_get_info(d, &f.info);
      const auto copy = [](const char* text) {
        return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
      };
      f.author = copy(f.info.author);
      f.date = copy(f.info.date);
      f.program = copy(f.info.program);
      f.info.author = f.info.date = f.info.program = nullptr;
    }
    if (f.header && f.info.kind == XIM_COLORMAPPED) {
      unsigned char rgb[256][3];
      int count = 0;
      if (xim_get_colormap(d, rgb, &count) == XIM_OK) {
        for (int i = 0; i < count && i < 256; ++i)
          f.colormap.push_back({rgb[i][0], rgb[i][1], rgb[i][2]});
      }
    }
    f.lines = SplitLines(xim_messages(d));
  }
  if (in != stdin) {
    ForgetStream(in);
    std::fclose(in);
  }

  if (f.header) {
    static constexpr const char* kDirect[] = {"red", "green", "blue", "alpha"};
    const int planes = PlaneCount(f.info);
    for (int p = 0; p < planes; ++p) {
      const char* plane_name = f.info.channels >= 3             ? kDirect[p]
                               : f.info.kind == XIM_COLORMAPPED ? "index"
                                                                : "single";
      f.planes.push_back({plane_name, f.info.held[p]});
    }
  }
  for (const std::string& line : f.lines) {
    if (line.rfind("the file looks like ", 0) == 0) f.hint = line;
  }
  if (status != XIM_OK) {
    f.verdict = Verdict::kRefused;
    f.reason = RefusalReason(f, status);
  } else if (f.info.damage != 0) {
    f.verdict = Verdict::kDamaged;
    f.reason = DescribeDamage(f);
  } else {
    f.verdict = Verdict::kComplete;
  }
  return f;
}

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kComplete:
      return "complete";
    case Verdict::kDamaged:
      return "damaged";
    default:
      return "refused";
  }
}

// ---- Text: one "key: value" line each, values in one column.

void Line(std::string* out, std::string_view key, const std::string& value) {
  constexpr std::size_t kColumn = 16;
  std::string line(key);
  line += ':';
  line.resize(std::max(kColumn, line.size() + 1), ' ');
  *out += line + value + '\n';
}

std::string TextOf(const std::optional<std::string>& text) {
  if (!text) return "(none)";
  // Appended piece by piece: GCC 12 at -O3 takes "\"" + string for an
  // overlapping copy (its bug 105329).
  std::string quoted(1, '"');
  quoted += Printable(*text);
  quoted += '"';
  return quoted;
}

std::string FormatText(const FileFacts& f) {
  std::string out;
  Line(&out, "file", f.name == "-" ? "standard input" : Printable(f.name));
  if (f.header) {
    const xim_info& i = f.info;
    Line(&out, "size", std::to_string(i.width) + " x " + std::to_string(i.height));
    Line(&out, "kind", KindName(i, false));
    Line(&out, "channels", std::to_string(i.channels));
    Line(&out, "bits",
         std::to_string(i.bits) + " per channel" +
             (i.maxval != 0 ? " (maxval " + std::to_string(i.maxval) + ")" : ""));
    Line(&out, "colours", std::to_string(i.colors));
    Line(&out, "bytes per line", std::to_string(i.bytes_per_line));
    Line(&out, "author", TextOf(f.author));
    Line(&out, "date", TextOf(f.date));
    Line(&out, "program", TextOf(f.program));
    for (const PlaneFacts& p : f.planes) {
      Line(&out, std::string(p.name) + " plane",
           std::to_string(p.held) + " of " + std::to_string(i.plane_bytes) + " bytes");
    }
  }
  std::string verdict = VerdictName(f.verdict);
  if (!f.reason.empty()) verdict += ": " + Printable(f.reason);
  Line(&out, "verdict", verdict);
  if (!f.hint.empty()) Line(&out, "hint", Printable(f.hint));
  return out;
}

// ---- JSON: one object a line.

// A JSON string of raw bytes: UTF-8 passes as it is; control characters
// (C1 ones too) and bytes that are not UTF-8 become \u00XX, the latter of
// their Latin-1 value.
std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto escape = [&out](unsigned value) {
    out += "\\u00";
    out += kHex[(value >> 4) & 0xf];
    out += kHex[value & 0xf];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t code = 0;
      const std::size_t length = printable_detail::Utf8Sequence(text.substr(i), &code);
      if (length == 0) {
        escape(c);
        ++i;
      } else {
        if (code <= 0x9f) {
          escape(static_cast<unsigned>(code));
        } else {
          out.append(text.substr(i, length));
        }
        i += length;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      escape(c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

std::string JsonText(const std::optional<std::string>& text) {
  return text ? JsonString(*text) : "null";
}

std::string FormatJson(const FileFacts& f) {
  std::string out = "{\"file\":" + JsonString(f.name);
  out += ",\"verdict\":\"" + std::string(VerdictName(f.verdict)) + "\"";
  out += ",\"reason\":" + (f.reason.empty() ? std::string("null") : JsonString(f.reason));
  out += ",\"hint\":" + (f.hint.empty() ? std::string("null") : JsonString(f.hint));
  if (f.header) {
    const xim_info& i = f.info;
    out += ",\"width\":" + std::to_string(i.width) + ",\"height\":" + std::to_string(i.height);
    out += ",\"kind\":\"" + std::string(KindName(i, true)) + "\"";
    out += ",\"channels\":" + std::to_string(i.channels) + ",\"bits\":" + std::to_string(i.bits);
    out += ",\"maxval\":" + std::to_string(i.maxval) + ",\"colors\":" + std::to_string(i.colors);
    out += ",\"bytes_per_line\":" + std::to_string(i.bytes_per_line);
    out += ",\"author\":" + JsonText(f.author) + ",\"date\":" + JsonText(f.date) +
           ",\"program\":" + JsonText(f.program);
    out += ",\"plane_bytes\":" + std::to_string(i.plane_bytes) + ",\"planes\":[";
    for (std::size_t p = 0; p < f.planes.size(); ++p) {
      out += (p > 0 ? ",{\"name\":" : "{\"name\":") + JsonString(f.planes[p].name) +
             ",\"held\":" + std::to_string(f.planes[p].held) + "}";
    }
    out += "]";
    if (i.kind == XIM_COLORMAPPED) {
      out += ",\"colormap\":[";
      char entry[16];
      for (std::size_t e = 0; e < f.colormap.size(); ++e) {
        std::snprintf(entry, sizeof entry, "%s\"#%02x%02x%02x\"", e > 0 ? "," : "",
                      f.colormap[e][0], f.colormap[e][1], f.colormap[e][2]);
        out += entry;
      }
      out += "]";
    }
  }
  out += ",\"messages\":[";
  for (std::size_t l = 0; l < f.lines.size(); ++l) {
    if (l > 0) out += ',';
    out += JsonString(f.lines[l]);
  }
  return out + "]}\n";
}

}  // namespace

int DescribeXimFiles(std::span<char* const> names, InfoFormat format) {
  // What a run prints would be lost, as a conversion's image would.
  if (ClosedAtStart(1)) pm_error("standard output is closed");
  int status = 0;
  bool first = true;
  for (const char* name : names) {
    const FileFacts f = Describe(name);
    std::string out = format == InfoFormat::kText && !first ? "\n" : "";
    out += format == InfoFormat::kJson ? FormatJson(f) : FormatText(f);
    first = false;
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) break;
    if (f.verdict == Verdict::kRefused) {
      // Standard output may hold many files; the reason a run failed also
      // goes where a person at the terminal sees it.
      std::fflush(stdout);
      pm_message("%s: %s", f.name == "-" ? "standard input" : Printable(f.name).c_str(),
                 Printable(f.reason).c_str());
      status = 1;
    }
  }
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    pm_error("error writing standard output: %s",
             errno != 0 ? std::strerror(errno) : "write failed");
  }
  return status;
}
