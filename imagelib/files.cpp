// Opening, reading and closing streams, and the names they are reported by.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

#include "imagelib.h"
#include "output_buffer.h"
#include "printable.h"
#include "streams.h"

namespace {

// A list, so that an entry stays where it is while others come and go.
std::list<StreamInfo>& Streams() {
  static std::list<StreamInfo> streams;
  return streams;
}

std::string Quoted(const char* name) {
  // Appended piece by piece: GCC 12 at -O3 takes "'" + string for an
  // overlapping copy (its bug 105329).
  std::string quoted(1, '\'');
  quoted += Printable(name);
  quoted += '\'';
  return quoted;
}

// Which of the standard descriptors were closed when the program started;
// they now hold /dev/null, so that no file the program opens lands on them.
bool closed_at_start[3] = {false, false, false};

bool SameObject(const struct stat& a, const struct stat& b) {
  // Two device nodes for one disk are two inodes but one object.
  if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev) return true;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Names what writing to `opened` would disturb that the program also uses,
// or returns nullptr: a file, pipe, FIFO, socket or disk that is also
// standard input, standard output or the input file. Character devices
// (/dev/null, /dev/zero) are safe to share.
const char* ClashWith(const struct stat& opened) {
  if (S_ISCHR(opened.st_mode)) return nullptr;
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) == 0 && SameObject(st, opened)) return "standard input";
  if (fstat(STDOUT_FILENO, &st) == 0 && SameObject(st, opened)) return "standard output";
  for (const StreamInfo& info : Streams()) {
    if (info.input && fstat(fileno(info.stream), &st) == 0 && SameObject(st, opened)) {
      return "the input file";
    }
  }
  return nullptr;
}

// A pipe's default 64 KiB buffer makes each plane read hundreds of sleeps
// and wake-ups; the largest buffer the system allows without privileges
// lets the writer run ahead. Where that is refused, the pipe stays as it was.
void EnlargePipe(int fd) {
#if defined(F_SETPIPE_SZ)
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  for (int size = 1 << 20; size > (1 << 16); size /= 2) {
    if (fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
  }
#else
  (void)fd;
#endif
}

// Blocks until a non-blocking input has data or reaches its end.
void WaitForInput(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  while (poll(&waiting, 1, -1) < 0 && errno == EINTR) {
  }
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
    info.name = "the stream";
  }
  Streams().push_back(std::move(info));
  return Streams().back();
}

namespace {}  // namespace

void TruncateBeforeWriting(StreamInfo& info) {
  if (!info.truncate_pending) return;
  info.truncate_pending = false;
  if (ftruncate(fileno(info.stream), 0) != 0) {
    pm_error("can't truncate %s: %s", info.name.c_str(), std::strerror(errno));
  }
}

void ForgetStream(FILE* stream) {
  Streams().remove_if([stream](const StreamInfo& info) { return info.stream == stream; });
}

void WriteFailed(const std::string& name, int error) {
  pm_error("error writing %s: %s", name.c_str(),
           error != 0 ? std::strerror(error) : "write failed");
}

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    closed_at_start[fd] = true;
    // The lowest free descriptor is this one, as the ones below are open.
    const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null != fd) {
      // Without even /dev/null nothing can be reported; standard error may
      // be the very descriptor that is missing.
      if (fd != STDERR_FILENO && !closed_at_start[STDERR_FILENO]) {
        pm_error("can't open /dev/null: %s", std::strerror(errno));
      }
      _exit(1);
    }
  }
}

bool ClosedAtStart(int fd) { return fd >= 0 && fd <= 2 && closed_at_start[fd]; }

const char* pm_streamname(FILE* stream) { return StreamInfoFor(stream).name.c_str(); }

std::size_t pm_read(FILE* stream, void* buffer, std::size_t size, int* error) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t total = 0;
  *error = 0;
  while (total < size) {
    errno = 0;
    total += std::fread(bytes + total, 1, size - total, stream);
    if (total == size || std::feof(stream) != 0) break;
    const int reason = errno;
    if (reason == EAGAIN || reason == EWOULDBLOCK || reason == EINTR) {
      // Data that has not come yet is not the end of the file.
      std::clearerr(stream);
      if (reason != EINTR) WaitForInput(fileno(stream));
      continue;
    }
    *error = reason != 0 ? reason : EIO;
    break;
  }
  return total;
}

FILE* pm_openr(const char* name) {
  if (std::strcmp(name, "-") == 0) {
    if (closed_at_start[STDIN_FILENO]) pm_error("standard input is closed");
    if (isatty(STDIN_FILENO) != 0) {
      pm_error(
          "won't read an image from a terminal: name the Xim file, or redirect standard input "
          "from it");
    }
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISDIR(st.st_mode)) {
      pm_error("can't read standard input: %s", std::strerror(EISDIR));
    }
    EnlargePipe(STDIN_FILENO);
    StreamInfoFor(stdin);
    return stdin;
  }
  FILE* stream = std::fopen(name, "rb");
  if (stream == nullptr) pm_error("can't open %s: %s", Quoted(name).c_str(), std::strerror(errno));
  // A directory opens for reading on most systems and only fails at the first
  // read; saying so now gives a clearer message.
  struct stat st {};
  if (fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode)) {
    pm_error("can't read %s: %s", Quoted(name).c_str(), std::strerror(EISDIR));
  }
  EnlargePipe(fileno(stream));
  StreamInfo& info = StreamInfoFor(stream);
  info.name = Quoted(name);
  info.input = true;
  return stream;
}

FILE* pm_openw(const char* name) {
  if (std::strcmp(name, "-") == 0) {
    if (closed_at_start[STDOUT_FILENO]) pm_error("standard output is closed");
    if (isatty(STDOUT_FILENO) != 0) {
      pm_error("won't write an image to a terminal: redirect standard output to a file or a pipe");
    }
    StreamInfoFor(stdout);
    return stdout;
  }
  // Open without truncating: a refused file, or one the run never gets to
  // write, keeps every byte.
  const int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) pm_error("can't open %s for writing: %s", Quoted(name).c_str(), std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    pm_error("can't open %s for writing: %s", Quoted(name).c_str(), std::strerror(errno));
  }
  if (isatty(fd) != 0) pm_error("won't write to %s: it is a terminal", Quoted(name).c_str());
  if (const char* clash = ClashWith(st)) {
    pm_error("won't write to %s: it is %s", Quoted(name).c_str(), clash);
  }
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    pm_error("can't open %s for writing: %s", Quoted(name).c_str(), std::strerror(errno));
  }
  StreamInfo& info = StreamInfoFor(stream);
  info.name = Quoted(name);
  info.truncate_pending = S_ISREG(st.st_mode);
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
