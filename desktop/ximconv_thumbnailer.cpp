// ximconv-thumbnailer: a thumbnail of an Xim image as a PNG image, for file
// managers, through the freedesktop thumbnailer interface.
//
//   ximconv-thumbnailer [-m MAXPIXELS] -s SIZE INPUT OUTPUT
//
// INPUT is a path or a file:// URI. The thumbnail is the library's scaled
// picture, no larger than SIZE on its longer side and never larger than
// the image, its aspect kept, with the Thumb:: texts of the freedesktop
// thumbnail standard. An image of more than MAXPIXELS pixels (the library's
// default limit when not given) is refused before anything is allocated
// for it. OUTPUT appears only whole: nothing is left behind on failure.
//
// GNOME runs thumbnailers in a sandbox that holds /usr alone, with no
// network and a seccomp filter; the program is therefore linked statically,
// deflates on its own thread and opens nothing but INPUT and OUTPUT's
// directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "xim.h"

namespace {

constexpr const char* kName = "ximconv-thumbnailer";

void Say(const std::string& subject, const std::string& what) {
  std::fprintf(stderr, "%s: %s%s%s\n", kName, subject.c_str(), subject.empty() ? "" : ": ",
               what.c_str());
}

int Usage() {
  std::fprintf(stderr, "usage: %s [-m MAXPIXELS] -s SIZE INPUT OUTPUT\n", kName);
  return 2;
}

// A whole decimal number from 1 to `most`, or 0.
std::uint64_t Number(std::string_view text, std::uint64_t most) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > most) {
    return 0;
  }
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path a file:// URI names ("file:///p" or "file://localhost/p",
// its bytes percent-escaped), or false for any other URI.
bool PathOfUri(std::string_view uri, std::string* path) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if ((uri[i] | (i < 4 ? 0x20 : 0)) != kScheme[i]) return false;
  }
  uri.remove_prefix(kScheme.size());
  if (uri.starts_with("localhost/")) uri.remove_prefix(9);
  if (!uri.starts_with('/')) return false;
  path->clear();
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '?' || uri[i] == '#') return false;
    if (uri[i] != '%') {
      *path += uri[i];
      continue;
    }
    const int high = i + 2 < uri.size() ? HexDigit(uri[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(uri[i + 2]) : -1;
    if (low < 0 || (high == 0 && low == 0)) return false;
    *path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// The file:// URI of a path, made absolute, with every byte but the
// unreserved ones and '/' percent-escaped.
std::string UriOfPath(const std::string& path) {
  std::string absolute = path;
  if (!path.starts_with('/')) {
    std::string here(4096, '\0');
    while (getcwd(here.data(), here.size()) == nullptr && errno == ERANGE) {
      here.resize(here.size() * 2);
    }
    here.resize(std::strlen(here.c_str()));
    absolute = here + (here.ends_with('/') ? "" : "/") + path;
  }
  std::string uri = "file://";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : absolute) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        std::strchr("-._~/", c) != nullptr) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[b >> 4];
      uri += kHex[b & 15];
    }
  }
  return uri;
}

// The thumbnail's size for an image of w x h: its longer side `size`, the
// other in proportion, rounded to the nearest, at least 1; the image's own
// where it is no larger.
void ThumbnailSize(std::int32_t w, std::int32_t h, std::uint64_t size, std::int32_t* tw,
                   std::int32_t* th) {
  const auto width = static_cast<std::uint64_t>(w);
  const auto height = static_cast<std::uint64_t>(h);
  if (width <= size && height <= size) {
    *tw = w;
    *th = h;
    return;
  }
  const std::uint64_t longer = width >= height ? width : height;
  const std::uint64_t shorter = width >= height ? height : width;
  std::uint64_t other = (2 * shorter * size + longer) / (2 * longer);
  if (other < 1) other = 1;
  const auto side = static_cast<std::int32_t>(size);
  *tw = width >= height ? side : static_cast<std::int32_t>(other);
  *th = width >= height ? static_cast<std::int32_t>(other) : side;
}

std::size_t Append(void* user, const void* bytes, std::size_t size, int*) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(bytes), size);
  return size;
}

// Writes `bytes` to `path` whole or not at all: into a new file beside it,
// then renamed over it.
bool WriteWhole(const std::string& path, const std::string& bytes, std::string* error) {
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  bool ok = fchmod(fd, 0644) == 0;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    const ssize_t wrote = write(fd, bytes.data() + at, bytes.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) at += static_cast<std::size_t>(wrote);
  }
  if (!ok) *error = std::strerror(errno != 0 ? errno : EIO);
  if (close(fd) != 0 && ok) {
    ok = false;
    *error = std::strerror(errno);
  }
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    *error = std::strerror(errno);
  }
  if (!ok) unlink(temporary.c_str());
  return ok;
}

// Gives the decoder's lines, each under the program's name and the file's.
void SayLines(const std::string& subject, const char* lines) {
  for (const char* line = lines; *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const std::size_t length = end != nullptr ? std::size_t(end - line) : std::strlen(line);
    Say(subject, std::string(line, length));
    line += length + (end != nullptr ? 1 : 0);
  }
}

struct Decoder {
  xim_decoder* d = xim_decoder_new(nullptr);
  ~Decoder() { xim_decoder_free(d); }
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 0;
  std::uint64_t max_pixels = 0;  // the library's default
  int at = 1;
  for (; at < argc && argv[at][0] == '-' && argv[at][1] != '\0'; at += 2) {
    const std::string_view option = argv[at];
    if (option == "--") {
      ++at;
      break;
    }
    if (at + 1 >= argc) return Usage();
    if (option == "-s") {
      size = Number(argv[at + 1], INT32_MAX);
      if (size == 0) return Usage();
    } else if (option == "-m") {
      max_pixels = Number(argv[at + 1], UINT64_MAX - 1);
      if (max_pixels == 0) return Usage();
    } else {
      return Usage();
    }
  }
  if (size == 0 || argc - at != 2) return Usage();
  const std::string input = argv[at];
  const std::string output = argv[at + 1];

  // A file:// URI, as %u gives it, or a path, as %i does.
  std::string path = input;
  std::string uri;
  if (input.find("://") != std::string::npos) {
    if (!PathOfUri(input, &path)) {
      Say(input, "not a local file:// URI");
      return 1;
    }
    uri = input;
  } else {
    uri = UriOfPath(path);
  }

  const Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat facts {};
  if (file.fd < 0 || fstat(file.fd, &facts) != 0) {
    Say(path, std::strerror(errno));
    return 1;
  }
  const Decoder decoder;
  if (decoder.d == nullptr) {
    Say(path, xim_strerror(XIM_NO_MEMORY));
    return 1;
  }
  xim_limits limits{};
  limits.max_pixels = max_pixels;
  xim_info info{};
  info.struct_size = sizeof info;
  int status = xim_set_limits(decoder.d, &limits);
  if (status == XIM_OK) status = xim_set_source_fd(decoder.d, file.fd);
  if (status == XIM_OK) status = xim_set_source_name(decoder.d, path.c_str());
  if (status == XIM_OK) status = xim_read_header(decoder.d, &info);
  if (status == XIM_OK && (info.width < 1 || info.height < 1)) {
    Say(path, "an image of " + std::to_string(info.width) + " x " + std::to_string(info.height) +
                  " pixels has no thumbnail");
    return 1;
  }
  if (status == XIM_OK) status = xim_read_image(decoder.d, &info);

  std::string png;
  if (status == XIM_OK) {
    xim_png_options options{};
    options.struct_size = sizeof options;
    options.threads = 1;  // thumbnailers run side by side
    ThumbnailSize(info.width, info.height, size, &options.scaled_width, &options.scaled_height);
    const std::string mtime = std::to_string(static_cast<long long>(facts.st_mtime));
    const std::string bytes = std::to_string(static_cast<long long>(facts.st_size));
    const std::string width = std::to_string(info.width);
    const std::string height = std::to_string(info.height);
    const xim_png_text texts[] = {{"Thumb::URI", uri.c_str()},
                                  {"Thumb::MTime", mtime.c_str()},
                                  {"Thumb::Size", bytes.c_str()},
                                  {"Thumb::Mimetype", "image/x-xim"},
                                  {"Thumb::Image::Width", width.c_str()},
                                  {"Thumb::Image::Height", height.c_str()}};
    options.texts = texts;
    options.text_count = sizeof texts / sizeof texts[0];
    status = xim_write_png(decoder.d, Append, &png, &options);
  }
  if (status != XIM_OK) {
    // One line: the status, and the decoder's first reason for it.
    const std::string lines = xim_messages(decoder.d);
    const std::string reason = lines.substr(0, lines.find('\n'));
    Say(path, std::string(xim_strerror(status)) + (reason.empty() ? "" : " (" + reason + ")"));
    return 1;
  }
  // What the decoder found and mended: a file cut short, samples clamped.
  SayLines(path, xim_messages(decoder.d));
  std::string error;
  if (!WriteWhole(output, png, &error)) {
    Say(output, error);
    return 1;
  }
  return 0;
}
