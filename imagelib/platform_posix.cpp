// The platform layer on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

ObjectKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return ObjectKind::kRegular;
  if (S_ISDIR(mode)) return ObjectKind::kDirectory;
  if (S_ISCHR(mode)) return ObjectKind::kCharacterDevice;
  if (S_ISBLK(mode)) return ObjectKind::kBlockDevice;
  if (S_ISFIFO(mode) || S_ISSOCK(mode)) return ObjectKind::kPipe;
  return ObjectKind::kOther;
}

}  // namespace

bool IdentifyDescriptor(int fd, ObjectIdentity* identity) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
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

void UseBinaryStandardStreams() {}

bool DescriptorIsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

bool OpenNullDeviceOn(int fd) {
  // The lowest free descriptor is this one, as the ones below are open.
  return open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) == fd;
}

int DescriptorOf(FILE* stream) { return fileno(stream); }

int OpenForWriting(const char* name) { return open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666); }

FILE* OutputStreamOn(int fd) { return fdopen(fd, "wb"); }

bool TruncateToEmpty(int fd) { return ftruncate(fd, 0) == 0; }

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

bool MayLeaveHoles(FILE* stream) {
  if (std::fflush(stream) != 0) return false;
  const int fd = fileno(stream);
  struct stat st {};
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  // Bytes already in the file past this point would stay as they are.
  const off_t here = ftello(stream);
  return here >= 0 && here >= st.st_size;
}

bool SkipForward(FILE* stream, std::uint64_t bytes) {
  return fseeko(stream, static_cast<off_t>(bytes), SEEK_CUR) == 0;
}

void* MapZeroedMemory(std::size_t size, std::size_t* mapped) {
  // On 2 MiB boundaries and in whole 2 MiB pages, so that all of it, its
  // ends included, can be backed by huge pages: one page fault for every
  // 2 MiB instead of one for every 4 KiB.
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t span = rounded + kHugePage;
  void* region = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  const std::size_t past = reinterpret_cast<std::uintptr_t>(region) % kHugePage;
  const std::size_t lead = past == 0 ? 0 : kHugePage - past;
  char* memory = static_cast<char*>(region) + lead;
  if (lead > 0) munmap(region, lead);
  if (span - lead > rounded) munmap(memory + rounded, span - lead - rounded);
  madvise(memory, rounded, MADV_HUGEPAGE);
  *mapped = rounded;
  return memory;
}

void ReleaseMapping(void* memory, std::size_t mapped) { munmap(memory, mapped); }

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
  // Large rows come from calloc, which hands out fresh pages (page-aligned,
  // so aligned enough) without touching them: an image may declare a row of
  // gigabytes and no rows at all.
  constexpr std::size_t kLargest = std::size_t{64} << 20;
  if (size > kLargest) return std::calloc(size, 1);
  const std::size_t bytes = (size + alignment - 1) / alignment * alignment;
  void* memory = std::aligned_alloc(alignment, bytes > 0 ? bytes : alignment);
  if (memory != nullptr) std::memset(memory, 0, bytes);
  return memory;
}

void ReleaseAligned(void* memory) { std::free(memory); }

std::string ProgramName(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  return slash != nullptr ? slash + 1 : argv0;
}
