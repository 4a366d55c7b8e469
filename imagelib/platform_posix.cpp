// The platform layer on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

ObjectKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return ObjectKind::kRegular;
  if (S_ISDIR(mode)) return ObjectKind::kDirectory;
  if (S_ISCHR(mode)) return ObjectKind::kCharacterDevice;
  if (S_ISBLK(mode)) return ObjectKind::kBlockDevice;
  if (S_ISFIFO(mode) || S_ISSOCK(mode)) return ObjectKind::kPipe;
  return ObjectKind::kOther;
}

void Identify(const struct stat& st, ObjectIdentity* identity) {
  identity->kind = KindOf(st.st_mode);
  identity->known = true;
  // Two device nodes for one disk are two inodes but one object.
  if (identity->kind == ObjectKind::kBlockDevice) {
    identity->volume = 0;
    identity->file[0] = st.st_rdev;
  } else {
    identity->volume = st.st_dev;
    identity->file[0] = st.st_ino;
  }
  identity->file[1] = 0;
}

}  // namespace

bool IdentifyDescriptor(int fd, ObjectIdentity* identity) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  Identify(st, identity);
  return true;
}

bool SameObject(const ObjectIdentity& a, const ObjectIdentity& b) {
  return a.known && b.known && a.kind == b.kind && a.volume == b.volume && a.file[0] == b.file[0] &&
         a.file[1] == b.file[1];
}

bool IsDirectory(const char* name) {
  struct stat st {};
  return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

void ReportFileSizeLimit() { signal(SIGXFSZ, SIG_IGN); }

void UseBinaryStandardStreams() {}

bool DescriptorIsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

bool OpenPlaceholderOn(int fd) {
  // The lowest free descriptor is this one, as the ones below are open.
  if (fd != 0) return open("/dev/null", O_WRONLY) == fd;
  // A pipe whose writing end is closed reads as an empty file; the writing
  // end may land on another closed standard descriptor, which is then free
  // again for its own placeholder.
  int ends[2];
  if (pipe(ends) != 0) return false;
  close(ends[1]);
  return ends[0] == 0;
}

int DescriptorOf(FILE* stream) { return fileno(stream); }

bool RegularFile(FILE* stream, std::uint64_t* position, std::uint64_t* size) {
  struct stat st {};
  if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const off_t at = ftello(stream);
  if (at < 0) return false;
  *position = static_cast<std::uint64_t>(at);
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

int OpenForWriting(const char* name) { return open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666); }

FILE* OutputStreamOn(int fd) {
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    const int reason = errno;
    close(fd);
    errno = reason;
  }
  return stream;
}

bool IsTerminal(int fd) { return isatty(fd) != 0; }

void WaitForInput(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  while (poll(&waiting, 1, -1) < 0 && errno == EINTR) {
  }
}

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

int WriteAll(int fd, const void* bytes, std::size_t size) {
  const auto* next = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t written = write(fd, next, size);
    if (written > 0) {
      next += written;
      size -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking output: the reader is slower, not gone.
      pollfd waiting{fd, POLLOUT, 0};
      while (poll(&waiting, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    return written < 0 ? errno : EIO;
  }
  return 0;
}

bool MayLeaveHoles(int fd) {
  struct stat st {};
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  // Bytes already in the file past this point would stay as they are.
  const off_t here = lseek(fd, 0, SEEK_CUR);
  return here >= 0 && here >= st.st_size;
}

bool SkipForward(int fd, std::uint64_t bytes) {
  return lseek(fd, static_cast<off_t>(bytes), SEEK_CUR) >= 0;
}

namespace {

// AddressSanitizer guards heap buffers only; under it every plane comes
// from the heap, so that a read past a plane's end is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLargePlanes = false;
#elif defined(__has_feature)
constexpr bool kMapLargePlanes = !__has_feature(address_sanitizer);
#else
constexpr bool kMapLargePlanes = true;
#endif

void* MapZeroedMemory(std::size_t size, std::size_t* mapped) {
  // On 2 MiB boundaries and in whole 2 MiB pages, so that all of it, its
  // ends included, can be backed by huge pages: one page fault for every
  // 2 MiB instead of one for every 4 KiB.
  const std::size_t rounded = (size + kLargePage - 1) / kLargePage * kLargePage;
  const std::size_t span = rounded + kLargePage;
  void* region = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  const std::size_t past = reinterpret_cast<std::uintptr_t>(region) % kLargePage;
  const std::size_t lead = past == 0 ? 0 : kLargePage - past;
  char* memory = static_cast<char*>(region) + lead;
  if (lead > 0) munmap(region, lead);
  if (span - lead > rounded) munmap(memory + rounded, span - lead - rounded);
#if defined(MADV_HUGEPAGE)
  madvise(memory, rounded, MADV_HUGEPAGE);
#endif
  *mapped = rounded;
  return memory;
}

}  // namespace

void* AllocatePlaneMemory(std::size_t size, bool zeroed, std::size_t* mapped) {
  *mapped = 0;
  if (kMapLargePlanes && size >= 2 * kLargePage) {
    if (void* memory = MapZeroedMemory(size, mapped)) return memory;
  }
  // calloc too leaves fresh pages untouched.
  const std::size_t bytes = size > 0 ? size : 1;
  return zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
}

void ReleasePlaneMemory(void* memory, std::size_t mapped) {
  if (mapped > 0) {
    munmap(memory, mapped);
  } else {
    std::free(memory);
  }
}

void FaultIn(void* memory, std::size_t size) {
#if defined(MADV_POPULATE_WRITE)
  // From the start of the page that holds `memory`; kernels before Linux
  // 5.14 refuse, and the pages are then faulted in as they are written.
  static const auto page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::size_t into_page = reinterpret_cast<std::uintptr_t>(memory) % page_size;
  madvise(static_cast<char*>(memory) - into_page, size + into_page, MADV_POPULATE_WRITE);
#else
  (void)memory;
  (void)size;
#endif
}

void* AllocateZeroedAligned(std::size_t alignment, std::size_t size) {
  // From calloc, which hands out fresh pages for a large block without
  // touching them (an image may declare a row of gigabytes and no rows at
  // all), with room to move the start to the boundary and to keep calloc's
  // own pointer just below it.
  if (size > SIZE_MAX - alignment - sizeof(void*)) return nullptr;
  void* block = std::calloc(size + alignment + sizeof(void*), 1);
  if (block == nullptr) return nullptr;
  const std::uintptr_t after = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
  const std::size_t lead = (alignment - after % alignment) % alignment;
  void** memory = reinterpret_cast<void**>(static_cast<char*>(block) + sizeof(void*) + lead);
  memory[-1] = block;
  return memory;
}

void ReleaseAligned(void* memory) {
  if (memory != nullptr) std::free(static_cast<void**>(memory)[-1]);
}

std::string ProgramName(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  return slash != nullptr ? slash + 1 : argv0;
}
