// Opening, reading and closing streams, and the names they are reported by.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

#include "imagelib.h"
#include "output_buffer.h"
#include "platform.h"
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

constexpr int kStdin = 0;
constexpr int kStdout = 1;
constexpr int kStderr = 2;

// Names what writing to `opened` would disturb that the program also uses,
// or returns nullptr: a file, pipe, FIFO, socket or disk that is also
// standard input, standard output or the input file. Character devices
// (/dev/null, /dev/zero) are safe to share.
const char* ClashWith(const ObjectIdentity& opened) {
  if (opened.kind == ObjectKind::kCharacterDevice) return nullptr;
  ObjectIdentity other;
  if (IdentifyDescriptor(kStdin, &other) && SameObject(other, opened)) return "standard input";
  if (IdentifyDescriptor(kStdout, &other) && SameObject(other, opened)) return "standard output";
  for (const StreamInfo& info : Streams()) {
    if (info.input && IdentifyDescriptor(DescriptorOf(info.stream), &other) &&
        SameObject(other, opened)) {
      return "the input file";
    }
  }
  return nullptr;
}

bool IsDirectoryStream(int fd) {
  ObjectIdentity identity;
  return IdentifyDescriptor(fd, &identity) && identity.kind == ObjectKind::kDirectory;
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

void TruncateBeforeWriting(StreamInfo& info) {
  if (!info.truncate_pending) return;
  info.truncate_pending = false;
  if (!TruncateToEmpty(DescriptorOf(info.stream))) {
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
  for (int fd = kStdin; fd <= kStderr; ++fd) {
    if (DescriptorIsOpen(fd)) continue;
    closed_at_start[fd] = true;
    if (!OpenNullDeviceOn(fd)) {
      // Without even the null device nothing can be reported; standard
      // error may be the very descriptor that is missing.
      if (fd != kStderr && !closed_at_start[kStderr]) {
        pm_error("can't open the null device: %s", std::strerror(errno));
      }
      std::_Exit(1);
    }
  }
}

bool ClosedAtStart(int fd) { return fd >= 0 && fd <= 2 && closed_at_start[fd]; }

const char* pm_streamname(FILE* stream) { return StreamInfoFor(stream).name.c_str(); }

std::size_t pm_read(FILE* stream, void* buffer, std::size_t size, int* error) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t total = 0;
  *error = 0;
  // A pipe's read faults in each fresh page of the buffer while it holds the
  // pipe's lock, and the writer at the other end waits for it; faulting in
  // each stretch first lets the writer refill the pipe meanwhile.
  ObjectIdentity input;
  const bool from_pipe =
      IdentifyDescriptor(DescriptorOf(stream), &input) && input.kind == ObjectKind::kPipe;
  constexpr std::size_t kStretch = std::size_t{2} << 20;
  while (total < size) {
    const std::size_t want = from_pipe ? std::min(size - total, kStretch) : size - total;
    if (from_pipe) FaultIn(bytes + total, want);
    errno = 0;
    const std::size_t got = std::fread(bytes + total, 1, want, stream);
    total += got;
    if (got == want) continue;
    if (std::feof(stream) != 0) break;
    const int reason = errno;
    if (reason == EAGAIN || reason == EWOULDBLOCK || reason == EINTR) {
      // Data that has not come yet is not the end of the file.
      std::clearerr(stream);
      if (reason != EINTR) WaitForInput(DescriptorOf(stream));
      continue;
    }
    *error = reason != 0 ? reason : EIO;
    break;
  }
  return total;
}

FILE* pm_openr(const char* name) {
  if (std::strcmp(name, "-") == 0) {
    if (closed_at_start[kStdin]) pm_error("standard input is closed");
    if (IsTerminal(kStdin)) {
      pm_error(
          "won't read an image from a terminal: name the Xim file, or redirect standard input "
          "from it");
    }
    if (IsDirectoryStream(kStdin)) pm_error("can't read standard input: %s", std::strerror(EISDIR));
    EnlargePipe(kStdin);
    return stdin;
  }
  // A directory opens for reading on most systems and only fails at the
  // first read, and on others fails to open with a vaguer reason; saying so
  // gives a clearer message.
  FILE* stream = std::fopen(name, "rb");
  if ((stream != nullptr && IsDirectoryStream(DescriptorOf(stream))) ||
      (stream == nullptr && IsDirectory(name))) {
    pm_error("can't read %s: %s", Quoted(name).c_str(), std::strerror(EISDIR));
  }
  if (stream == nullptr) pm_error("can't open %s: %s", Quoted(name).c_str(), std::strerror(errno));
  EnlargePipe(DescriptorOf(stream));
  StreamInfo& info = StreamInfoFor(stream);
  info.name = Quoted(name);
  info.input = true;
  return stream;
}

FILE* pm_openw(const char* name) {
  if (std::strcmp(name, "-") == 0) {
    if (closed_at_start[kStdout]) pm_error("standard output is closed");
    if (IsTerminal(kStdout)) {
      pm_error("won't write an image to a terminal: redirect standard output to a file or a pipe");
    }
    return stdout;
  }
  // Open without truncating: a refused file, or one the run never gets to
  // write, keeps every byte.
  const int fd = OpenForWriting(name);
  if (fd < 0) {
    const int reason = IsDirectory(name) ? EISDIR : errno;
    pm_error("can't open %s for writing: %s", Quoted(name).c_str(), std::strerror(reason));
  }
  ObjectIdentity opened;
  if (!IdentifyDescriptor(fd, &opened)) {
    pm_error("can't open %s for writing: %s", Quoted(name).c_str(), std::strerror(errno));
  }
  if (IsTerminal(fd)) pm_error("won't write to %s: it is a terminal", Quoted(name).c_str());
  if (const char* clash = ClashWith(opened)) {
    pm_error("won't write to %s: it is %s", Quoted(name).c_str(), clash);
  }
  FILE* stream = OutputStreamOn(fd);
  if (stream == nullptr) {
    pm_error("can't open %s for writing: %s", Quoted(name).c_str(), std::strerror(errno));
  }
  StreamInfo& info = StreamInfoFor(stream);
  info.name = Quoted(name);
  info.truncate_pending = opened.kind == ObjectKind::kRegular;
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
