// Opening, reading and closing files and the standard streams, and the
// checks that keep the outputs off the inputs.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "aside.h"
#include "imagelib.h"
#include "platform.h"
#include "printable.h"
#include "startup.h"
#include "streams.h"

namespace {

std::string Quoted(const char* name) {
  // Appended piece by piece: GCC 12 at -O3 takes "'" + string for an
  // overlapping copy (its bug 105329).
  std::string quoted(1, '\'');
  quoted += Printable(name);
  quoted += '\'';
  return quoted;
}

constexpr int kStdin = 0;
constexpr int kStdout = 1;
constexpr int kStderr = 2;

constexpr const char* kTerminalInput =
    "won't read an image from a terminal: name the Xim file, or redirect standard input from it";

// Names the input that `output` is, or returns nullptr: standard input or
// an input file, under any of its names.
const char* InputClash(const ObjectIdentity& output) {
  const StreamInfo* input = InputThatIs(output);
  if (input == nullptr) return nullptr;
  return input->stream == stdin ? "standard input" : "the input file";
}

// Names what writing to `opened` would disturb that the program also uses,
// or returns nullptr: a file, pipe, FIFO, socket or disk that is also
// standard input, output or error, or the input file. Character devices
// (/dev/null, /dev/zero, a terminal's diagnostics) are safe to share.
const char* ClashWith(const ObjectIdentity& opened) {
  if (opened.kind == ObjectKind::kCharacterDevice) return nullptr;
  ObjectIdentity other;
  if (IdentifyDescriptor(kStdin, &other) && SameObject(other, opened)) return "standard input";
  if (IdentifyDescriptor(kStdout, &other) && SameObject(other, opened)) return "standard output";
  if (IdentifyDescriptor(kStderr, &other) && SameObject(other, opened)) return "standard error";
  return InputClash(opened);
}

// Ends the program with the reason a file written aside could not be
// started or put in place.
[[noreturn]] void AsideFailed(const std::string& quoted, const AsideFailure& failure) {
  const char* reason = std::strerror(failure.error);
  switch (failure.step) {
    case AsideFailure::Step::kTemporary:
      pm_error("can't write %s: no temporary file can be made beside it or in %s: %s",
               quoted.c_str(), failure.where.c_str(), reason);
    case AsideFailure::Step::kRename:
      pm_error("can't rename the new image to %s: %s", quoted.c_str(), reason);
    case AsideFailure::Step::kCopy:
      pm_error("error copying the new image into %s: %s; the whole image is kept in %s",
               quoted.c_str(), reason, Quoted(failure.where.c_str()).c_str());
    default:
      pm_error("can't open %s for writing: %s", quoted.c_str(), reason);
  }
}

// Opens a regular file, or a name that does not exist yet, to be written
// aside and put in place by pm_close.
FILE* OpenAsideStream(const char* name, const std::string& quoted) {
  AsideFailure failure;
  AsideFile* aside = OpenAside(name, &failure);
  if (aside == nullptr) AsideFailed(quoted, failure);
  const int fd = AsideDescriptor(aside);
  FILE* stream = fd >= 0 ? OutputStreamOn(fd) : nullptr;
  // The temporary is removed at exit.
  if (stream == nullptr) {
    pm_error("can't open %s for writing: %s", quoted.c_str(), std::strerror(errno));
  }
  StreamInfo& info = StreamInfoFor(stream);
  info.name = quoted;
  info.aside = aside;
  return stream;
}

bool IsDirectoryStream(int fd) {
  ObjectIdentity identity;
  return IdentifyDescriptor(fd, &identity) && identity.kind == ObjectKind::kDirectory;
}

}  // namespace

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
  constexpr std::size_t kStretch = kLargePage;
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
    if (ClosedAtStart(kStdin)) pm_error("standard input is closed");
    if (IsTerminal(kStdin)) pm_error("%s", kTerminalInput);
    if (IsDirectoryStream(kStdin)) pm_error("can't read standard input: %s", std::strerror(EISDIR));
    EnlargePipe(kStdin);
    // Known as an input from now on, so that no output may be it.
    StreamInfoFor(stdin);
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
  // Standard input under another name (/dev/stdin, /proc/self/fd/0) is
  // refused as it would be under its own.
  ObjectIdentity opened;
  ObjectIdentity standard_input;
  if (ClosedAtStart(kStdin) && IdentifyDescriptor(DescriptorOf(stream), &opened) &&
      IdentifyDescriptor(kStdin, &standard_input) && SameObject(opened, standard_input)) {
    pm_error("standard input is closed");
  }
  if (IsTerminal(DescriptorOf(stream))) pm_error("%s", kTerminalInput);
  EnlargePipe(DescriptorOf(stream));
  StreamInfo& info = StreamInfoFor(stream);
  info.name = Quoted(name);
  info.input = true;
  return stream;
}

FILE* pm_openw(const char* name) {
  if (std::strcmp(name, "-") == 0) {
    if (ClosedAtStart(kStdout)) pm_error("standard output is closed");
    if (IsTerminal(kStdout)) {
      pm_error("won't write an image to a terminal: redirect standard output to a file or a pipe");
    }
    // A socket may be standard input and output at once, as a network
    // service has it; a file or disk that is also the input would be
    // overwritten as it is read.
    ObjectIdentity out;
    if (IdentifyDescriptor(kStdout, &out) &&
        (out.kind == ObjectKind::kRegular || out.kind == ObjectKind::kBlockDevice)) {
      if (const char* clash = InputClash(out)) {
        pm_error("won't write to standard output: it is %s", clash);
      }
    }
    return stdout;
  }
  const std::string quoted = Quoted(name);
  ObjectIdentity existing;
  std::uint64_t links = 0;
  errno = 0;
  const bool exists = IdentifyPath(name, &existing, &links);
  const int look_error = errno;
  const bool missing = !exists && look_error == ENOENT && name[0] != '\0';
  // What the name is could not be found out (no descriptor left to look
  // with, a directory that may not be searched): it may be an old image,
  // which must not be written over in place.
  if (!exists && !missing) {
    pm_error("can't open %s for writing: %s", quoted.c_str(), std::strerror(look_error));
  }
  if (exists && existing.kind == ObjectKind::kDirectory) {
    pm_error("can't open %s for writing: %s", quoted.c_str(), std::strerror(EISDIR));
  }
  if (exists && existing.kind == ObjectKind::kRegular) {
    if (const char* clash = ClashWith(existing)) {
      pm_error("won't write to %s: it is %s", quoted.c_str(), clash);
    }
  }
  if (missing || (exists && existing.kind == ObjectKind::kRegular)) {
    return OpenAsideStream(name, quoted);
  }
  // FIFOs and devices are written directly: they hold no earlier image to
  // keep.
  const int fd = OpenForWriting(name);
  // A directory was named as such above.
  if (fd < 0) pm_error("can't open %s for writing: %s", quoted.c_str(), std::strerror(errno));
  ObjectIdentity opened;
  if (!IdentifyDescriptor(fd, &opened)) {
    pm_error("can't open %s for writing: %s", quoted.c_str(), std::strerror(errno));
  }
  if (IsTerminal(fd)) pm_error("won't write to %s: it is a terminal", quoted.c_str());
  if (const char* clash = ClashWith(opened)) {
    pm_error("won't write to %s: it is %s", quoted.c_str(), clash);
  }
  FILE* stream = OutputStreamOn(fd);
  if (stream == nullptr) {
    pm_error("can't open %s for writing: %s", quoted.c_str(), std::strerror(errno));
  }
  StreamInfoFor(stream).name = quoted;
  return stream;
}

FILE* pm_openmemory(std::string* bytes, const char* name) {
  // The null device stands behind it, so that it is a stream like any
  // other, down to pm_close.
  FILE* stream = std::fopen(kNullDeviceName, "wb");
  if (stream == nullptr) pm_error("can't open the null device: %s", std::strerror(errno));
  StreamInfo& info = StreamInfoFor(stream);
  info.name = name;
  info.output.memory = bytes;
  return stream;
}

void pm_flush(FILE* stream) {
  StreamInfo& info = StreamInfoFor(stream);
  FlushStream(info);
  errno = 0;
  if (std::fflush(stream) != 0 || std::ferror(stream) != 0) WriteFailed(info.name, errno);
}

void pm_close(FILE* stream) {
  const StreamInfo& info = StreamInfoFor(stream);
  const bool input = info.input;
  const std::string name = info.name;
  AsideFile* aside = info.aside;
  if (!input) pm_flush(stream);
  ForgetStream(stream);
  errno = 0;
  // Closing is where some file systems (NFS, quotas) first report that a
  // write failed.
  if (std::fclose(stream) != 0 && !input) WriteFailed(name, errno);
  if (aside == nullptr) return;
  // Complete: now, and only now, it takes the place of the old file.
  AsideFailure failure;
  if (!PutAsideInPlace(aside, &failure)) AsideFailed(name, failure);
}
