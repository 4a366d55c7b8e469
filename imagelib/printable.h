// Names from the command line, made safe to show in a diagnostic line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace printable_detail {

// The length of the well-formed UTF-8 sequence that starts `text`, and its
// code point in `*code`; 0 when the bytes there are no such sequence.
inline std::size_t Utf8Sequence(std::string_view text, char32_t* code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, value = lead & 0x1fU, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0fU, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07U, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0U) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3fU);
  }
  if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *code = value;
  return length;
}

}  // namespace printable_detail

// `text` with every control character escaped (\n, \t, \r, \xHH), so that a
// file name holding a line feed or an escape sequence still gives one
// diagnostic line and leaves the terminal alone. The C1 controls count too,
// both as UTF-8 (U+0080 to U+009F, each of their bytes escaped) and as the
// single bytes 0x80 to 0x9F that some terminals obey; other bytes that are
// not UTF-8 pass as they are, since they may be another encoding's letters.
inline std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t code = 0;
      const std::size_t length = printable_detail::Utf8Sequence(text.substr(i), &code);
      if (length == 0) {
        if (c <= 0x9f) {
          escape(c);
        } else {
          out += text[i];
        }
        ++i;
      } else {
        for (std::size_t k = 0; k < length; ++k) {
          if (code <= 0x9f) {
            escape(static_cast<unsigned char>(text[i + k]));
          } else {
            out += text[i + k];
          }
        }
        i += length;
      }
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      escape(c);
    } else {
      out += text[i];
    }
    ++i;
  }
  return out;
}
