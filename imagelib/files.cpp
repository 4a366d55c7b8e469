// Opening and closing streams, and the names they are reported by.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "imagelib.h"
#include "streams.h"

namespace {

// Output goes through large buffers so that a row costs a copy, not a
// system call.
constexpr std::size_t kOutputBuffer = std::size_t{1} << 20;

std::vector<StreamInfo>& Streams() {
  static std::vector<StreamInfo> streams;
  return streams;
}

std::string Quoted(const char* name) { return std::string("'") + name + "'"; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Names what `opened` would overwrite that the program still needs, or
// returns nullptr. Only regular files count: writing to a terminal or
// /dev/null that is also an input harms nothing.
const char* ClashWith(const struct stat& opened) {
  if (!S_ISREG(opened.st_mode)) return nullptr;
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) == 0 && SameFile(st, opened)) return "standard input";
  if (fstat(STDOUT_FILENO, &st) == 0 && SameFile(st, opened)) return "standard output";
  for (const StreamInfo& info : Streams()) {
    if (info.input && fstat(fileno(info.stream), &st) == 0 && SameFile(st, opened)) {
      return "the input file";
    }
  }
  return nullptr;
}

}  // namespace

void UseLargeBuffer(FILE* stream) {
  // A buffer must outlive its stream, and streams live until the program ends,
  // so the buffers are kept for the whole run.
  static std::vector<std::unique_ptr<char[]>> buffers;
  buffers.push_back(std::make_unique_for_overwrite<char[]>(kOutputBuffer));
  std::setvbuf(stream, buffers.back().get(), _IOFBF, kOutputBuffer);
}

StreamInfo& StreamInfoFor(FILE* stream) {
  for (StreamInfo& info : Streams()) {
    if (info.stream == stream) return info;
  }
  StreamInfo info;
  info.stream = stream;
  if (stream == stdout) {
    info.name = "standard output";
  } else if (stream == stdin) {
    info.name = "standard input";
    info.input = true;
  } else {
    info.name = "output";
  }
  Streams().push_back(info);
  return Streams().back();
}

void ForgetStream(FILE* stream) {
  auto& streams = Streams();
  for (auto it = streams.begin(); it != streams.end(); ++it) {
    if (it->stream == stream) {
      streams.erase(it);
      return;
    }
  }
}

void WriteFailed(const std::string& name, int error) {
  pm_error("error writing %s: %s", name.c_str(),
           error != 0 ? std::strerror(error) : "write failed");
}

FILE* pm_openr(const char* name) {
  if (std::strcmp(name, "-") == 0) return stdin;
  FILE* stream = std::fopen(name, "rb");
  if (stream == nullptr) pm_error("can't open %s: %s", Quoted(name).c_str(), std::strerror(errno));
  // A directory opens for reading on most systems and only fails at the first
  // read; saying so now gives a clearer message.
  struct stat st {};
  if (fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode)) {
    pm_error("can't read %s: %s", Quoted(name).c_str(), std::strerror(EISDIR));
  }
  StreamInfo& info = StreamInfoFor(stream);
  info.name = Quoted(name);
  info.input = true;
  return stream;
}

FILE* pm_openw(const char* name) {
  // Open without truncating, look at what was opened, and only then truncate:
  // a refused file keeps every byte.
  const int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) pm_error("can't open %s for writing: %s", Quoted(name).c_str(), std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    pm_error("can't open %s for writing: %s", Quoted(name).c_str(), std::strerror(errno));
  }
  if (const char* clash = ClashWith(st)) {
    pm_error("won't write to %s: it is %s", Quoted(name).c_str(), clash);
  }
  if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    pm_error("can't truncate %s: %s", Quoted(name).c_str(), std::strerror(errno));
  }
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    pm_error("can't open %s for writing: %s", Quoted(name).c_str(), std::strerror(errno));
  }
  UseLargeBuffer(stream);
  StreamInfo& info = StreamInfoFor(stream);
  info.name = Quoted(name);
  return stream;
}

void pm_close(FILE* stream) {
  const StreamInfo info = StreamInfoFor(stream);
  ForgetStream(stream);
  if (info.input) {
    std::fclose(stream);
    return;
  }
  errno = 0;
  if (std::fflush(stream) != 0 || std::ferror(stream) != 0) WriteFailed(info.name, errno);
  // Closing is where some file systems (NFS, quotas) first report that a
  // write failed.
  if (std::fclose(stream) != 0) WriteFailed(info.name, errno);
}
