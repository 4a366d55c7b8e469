// Names from the command line, made safe to show in a diagnostic line.
#pragma once

#include <string>
#include <string_view>

// `text` with every control character escaped (\n, \t, \r, \xHH), so that a
// file name holding a line feed or an escape sequence still gives one
// diagnostic line and leaves the terminal alone.
inline std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}
