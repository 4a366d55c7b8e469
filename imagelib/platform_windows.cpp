// The platform layer on Windows.
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool Valid(HANDLE handle) { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }

// The volume and the file's index on it. The file-id query comes first:
// under Wine, GetFileInformationByHandle fails on standard handles inherited
// from a Linux parent, while this one answers.
bool FileIndex(HANDLE handle, ObjectIdentity* identity, bool* directory) {
  FILE_ID_INFO id{};
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) &&
      GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    identity->volume = id.VolumeSerialNumber;
    identity->created = static_cast<std::uint64_t>(basic.CreationTime.QuadPart);
    std::memcpy(identity->file, id.FileId.Identifier, sizeof identity->file);
    *directory = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(handle, &info)) {
    identity->volume = info.dwVolumeSerialNumber;
    identity->file[0] = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    identity->file[1] = 0;
    *directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
  }
  return false;
}

}  // namespace

bool IdentifyDescriptor(int fd, ObjectIdentity* identity) {
  const HANDLE handle = HandleOf(fd);
  if (!Valid(handle)) return false;
  *identity = ObjectIdentity{};
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      identity->kind = ObjectKind::kCharacterDevice;
      return true;
    case FILE_TYPE_PIPE:
      // Windows gives a pipe no identity to compare; nor can a file name
      // reach the program's own pipes, as /dev/stdout does elsewhere.
      identity->kind = ObjectKind::kPipe;
      return true;
    case FILE_TYPE_DISK: {
      bool directory = false;
      identity->known = FileIndex(handle, identity, &directory);
      identity->kind = directory ? ObjectKind::kDirectory : ObjectKind::kRegular;
      return true;
    }
    default:
      identity->kind = ObjectKind::kOther;
      return true;
  }
}

bool SameObject(const ObjectIdentity& a, const ObjectIdentity& b) {
  if (!a.known || !b.known || a.kind != b.kind) return false;
  const bool same_index = a.file[0] == b.file[0] && a.file[1] == b.file[1];
  // Handles that Wine passes down from a Linux parent report no volume: the
  // file's index and the moment it was made still tell it from every other.
  if (a.volume == 0 || b.volume == 0) return same_index && a.created != 0 && a.created == b.created;
  return a.volume == b.volume && same_index;
}

bool IsDirectory(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

int ErrnoFromSystemError(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

bool IdentifyPath(const char* name, ObjectIdentity* identity, std::uint64_t* links) {
  // Opened for no access at all: enough to ask what the object is.
  const HANDLE handle =
      CreateFileA(name, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (!Valid(handle)) {
    errno = ErrnoFromSystemError(GetLastError());
    return false;
  }
  *identity = ObjectIdentity{};
  *links = 1;
  if (GetFileType(handle) == FILE_TYPE_DISK) {
    bool directory = false;
    identity->known = FileIndex(handle, identity, &directory);
    identity->kind = directory ? ObjectKind::kDirectory : ObjectKind::kRegular;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info)) *links = info.nNumberOfLinks;
  } else {
    identity->kind =
        GetFileType(handle) == FILE_TYPE_CHAR ? ObjectKind::kCharacterDevice : ObjectKind::kOther;
  }
  CloseHandle(handle);
  return true;
}

// Windows has no file-size limit signal.
void ReportFileSizeLimit() {}

void UseBinaryStandardStreams() {
  // Text mode would turn every 0x0A byte of an image into 0x0D 0x0A, and
  // end the input at the first 0x1A.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool DescriptorIsOpen(int fd) { return Valid(HandleOf(fd)); }

bool OpenPlaceholderOn(int fd) {
  const int null = _open("NUL", (fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
  if (null < 0) return false;
  if (null == fd) return true;
  const bool moved = _dup2(null, fd) == 0;
  _close(null);
  if (moved) _setmode(fd, _O_BINARY);
  return moved;
}

int DescriptorOf(FILE* stream) { return _fileno(stream); }

bool RegularFile(FILE* stream, std::uint64_t* position, std::uint64_t* size) {
  struct _stat64 st {};
  if (_fstat64(_fileno(stream), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return false;
  const __int64 at = _ftelli64(stream);
  if (at < 0) return false;
  *position = static_cast<std::uint64_t>(at);
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

int OpenForWriting(const char* name) {
  return _open(name, _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

FILE* OutputStreamOn(int fd) {
  FILE* stream = _fdopen(fd, "wb");
  if (stream == nullptr) {
    const int reason = errno;
    _close(fd);
    errno = reason;
  }
  return stream;
}

bool IsTerminal(int fd) {
  // _isatty says yes for every character device, NUL included; only a
  // console has a console mode.
  DWORD mode = 0;
  return GetConsoleMode(HandleOf(fd), &mode) != 0;
}

// Windows has no non-blocking descriptors that a read would report.
void WaitForInput(int /*fd*/) { Sleep(1); }

void EnlargePipe(int /*fd*/) {}

namespace {

// Whether a write that just failed on `fd` met a pipe whose reader has gone,
// which the C library calls a bad descriptor or an invalid argument. Under
// Wine a pipe from a Linux parent whose reader exits even reports an
// invalid handle, though the handle is still a pipe.
bool ReaderHasGone(int fd) {
  switch (_doserrno) {
    case ERROR_NO_DATA:
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
      return true;
    case ERROR_INVALID_HANDLE:
      return GetFileType(HandleOf(fd)) == FILE_TYPE_PIPE;
    default:
      return false;
  }
}

}  // namespace

int WriteAll(int fd, const void* bytes, std::size_t size) {
  const auto* next = static_cast<const char*>(bytes);
  while (size > 0) {
    const unsigned piece = size > (1U << 30) ? (1U << 30) : static_cast<unsigned>(size);
    const int written = _write(fd, next, piece);
    if (written < 0 && ReaderHasGone(fd)) return EPIPE;
    if (written <= 0) return written < 0 ? errno : EIO;
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Skipping over the end of a file does not leave a sparse hole on Windows.
bool MayLeaveHoles(int /*fd*/) { return false; }

bool SkipForward(int fd, std::uint64_t bytes) {
  return _lseeki64(fd, static_cast<__int64>(bytes), SEEK_CUR) >= 0;
}

// Windows gets its planes from the heap, whose large blocks are fresh pages
// left untouched until used.
void* AllocatePlaneMemory(std::size_t size, bool zeroed, std::size_t* mapped) {
  *mapped = 0;
  const std::size_t bytes = size > 0 ? size : 1;
  return zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
}

void ReleasePlaneMemory(void* memory, std::size_t /*mapped*/) { std::free(memory); }

void FaultIn(void* /*memory*/, std::size_t /*size*/) {}

void* AllocateZeroedAligned(std::size_t alignment, std::size_t size) {
  void* memory = _aligned_malloc(size > 0 ? size : 1, alignment);
  if (memory != nullptr) std::memset(memory, 0, size);
  return memory;
}

void ReleaseAligned(void* memory) { _aligned_free(memory); }

std::string ProgramName(const char* argv0) {
  const char* base = argv0;
  for (const char* c = argv0; *c != '\0'; ++c) {
    if (*c == '/' || *c == '\\' || *c == ':') base = c + 1;
  }
  std::string name = base;
  if (name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0) {
    name.resize(name.size() - 4);
  }
  return name;
}
