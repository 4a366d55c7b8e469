// Opening and closing streams, and the names they are reported by.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

#include "imagelib.h"
#include "streams.h"

namespace {

constexpr std::size_t kOutputBlock = std::size_t{1} << 18;

// A list, so that an entry stays where it is while others come and go.
std::list<StreamInfo>& Streams() {
  static std::list<StreamInfo> streams;
  return streams;
}

// At exit, after a fatal error, output that was encoded reaches its stream
// as it would have through the stream's own buffer; errors no longer matter.
void FlushAllAtExit() {
  for (StreamInfo& info : Streams()) {
    if (info.pending_size > 0) std::fwrite(info.pending.get(), 1, info.pending_size, info.stream);
    info.pending_size = 0;
    info.pending_zeros = 0;
  }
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
  Streams().push_back(std::move(info));
  return Streams().back();
}

std::uint8_t* OutputSpace(FILE* stream, std::size_t size) {
  static const bool registered = std::atexit(FlushAllAtExit) == 0;
  (void)registered;
  StreamInfo& info = StreamInfoFor(stream);
  const std::size_t needed = info.pending_size + size;
  if (needed > info.pending_capacity) {
    if (info.pending_capacity < kOutputBlock) {
      // Grow towards a full block, so that a small image costs a small buffer.
      const std::size_t capacity = std::max({needed, std::min(2 * needed, kOutputBlock)});
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (info.pending_size > 0) std::memcpy(grown.get(), info.pending.get(), info.pending_size);
      info.pending = std::move(grown);
      info.pending_capacity = capacity;
    } else {
      FlushOutput(info);
      if (size > info.pending_capacity) {
        info.pending = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        info.pending_capacity = size;
      }
    }
  }
  std::uint8_t* space = info.pending.get() + info.pending_size;
  info.pending_size += size;
  return space;
}

void OutputIsZeros(FILE* stream, std::size_t size) { StreamInfoFor(stream).pending_zeros += size; }

namespace {

// Moves the stream `size` bytes on without writing them, when that leaves
// zeros there: over the end of a regular file that is not opened for
// appending. The block's last byte is written, so that the file always has
// its full length. Returns false, having changed nothing, where it would
// not work; the caller then writes the zeros.
bool SkipZeros(StreamInfo& info, std::size_t size) {
  if (size < kOutputBlock / 2 || std::fflush(info.stream) != 0) return false;
  const int fd = fileno(info.stream);
  struct stat st {};
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  // Bytes already in the file would stay as they are.
  const off_t here = ftello(info.stream);
  if (here < 0 || here < st.st_size) return false;
  if (fseeko(info.stream, static_cast<off_t>(size - 1), SEEK_CUR) != 0) return false;
  errno = 0;
  if (std::fputc(0, info.stream) == EOF || std::fflush(info.stream) != 0) {
    WriteFailed(info.name, errno);
  }
  return true;
}

}  // namespace

void FlushOutput(StreamInfo& info) {
  const std::size_t size = info.pending_size;
  const bool zeros = info.pending_zeros == size;
  info.pending_size = 0;
  info.pending_zeros = 0;
  if (size == 0 || (zeros && SkipZeros(info, size))) return;
  errno = 0;
  if (std::fwrite(info.pending.get(), 1, size, info.stream) != size) WriteFailed(info.name, errno);
}

void ForgetStream(FILE* stream) {
  Streams().remove_if([stream](const StreamInfo& info) { return info.stream == stream; });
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
  StreamInfo& info = StreamInfoFor(stream);
  info.name = Quoted(name);
  return stream;
}

void pm_flush(FILE* stream) {
  StreamInfo& info = StreamInfoFor(stream);
  FlushOutput(info);
  errno = 0;
  if (std::fflush(stream) != 0 || std::ferror(stream) != 0) WriteFailed(info.name, errno);
}

void pm_close(FILE* stream) {
  const StreamInfo& info = StreamInfoFor(stream);
  const bool input = info.input;
  const std::string name = info.name;
  if (!input) pm_flush(stream);
  ForgetStream(stream);
  errno = 0;
  // Closing is where some file systems (NFS, quotas) first report that a
  // write failed.
  if (std::fclose(stream) != 0 && !input) WriteFailed(name, errno);
}
