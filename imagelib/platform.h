// Everything that differs between POSIX systems and Windows, in one place:
// platform_posix.cpp and platform_windows.cpp implement it, and the rest of
// the program calls it instead of the systems' own interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// What a descriptor refers to, and which one it is.
enum class ObjectKind { kRegular, kDirectory, kCharacterDevice, kBlockDevice, kPipe, kOther };

struct ObjectIdentity {
  ObjectKind kind = ObjectKind::kOther;
  // Whether `volume` and `file` tell this object from every other; where
  // the system cannot say (a pipe on Windows), no two objects are the same.
  bool known = false;
  std::uint64_t volume = 0;
  std::uint64_t file[2] = {0, 0};
  // Windows only: when the file was made, which tells files apart along
  // with `file` where the volume is not known (0).
  std::uint64_t created = 0;
};

// False when the descriptor is not open.
bool IdentifyDescriptor(int fd, ObjectIdentity* identity);

bool SameObject(const ObjectIdentity& a, const ObjectIdentity& b);

#if defined(_WIN32)
// The errno value closest to a Windows error code.
int ErrnoFromSystemError(unsigned long error);
#endif

// The null device's name.
#if defined(_WIN32)
inline constexpr const char* kNullDeviceName = "NUL";
#else
inline constexpr const char* kNullDeviceName = "/dev/null";
#endif

// Whether `name` names a directory.
bool IsDirectory(const char* name);

// What `name` refers to, following symbolic links, and how many names
// (hard links) the object has, without opening it; a path of any length the
// system allows works. False with errno set where that cannot be found out,
// a missing file among them.
bool IdentifyPath(const char* name, ObjectIdentity* identity, std::uint64_t* links);

// Makes a write past the file-size limit fail with EFBIG rather than end
// the program by a signal.
void ReportFileSizeLimit();

// Puts standard input, output and error in binary mode, where the system
// tells text and binary streams apart.
void UseBinaryStandardStreams();

bool DescriptorIsOpen(int fd);

// Puts an empty source or a sink on descriptor `fd` (0 to 2), the lowest
// closed one: for standard input something that reads as an empty file and
// that no name but its own descriptor reaches (/dev/stdin then leads back to
// it, not to the null device), for the others the null device. False when
// that fails.
bool OpenPlaceholderOn(int fd);

// The descriptor under a stream.
int DescriptorOf(FILE* stream);

// For a stream on a regular file: where the stream stands, the file's size,
// and true. False for anything else, which is read forward only.
bool RegularFile(FILE* stream, std::uint64_t* position, std::uint64_t* size);

// Opens `name` for writing in binary mode, creating it if missing and
// truncating nothing; the descriptor is not inherited by child processes.
// Returns -1 with errno set on failure.
int OpenForWriting(const char* name);

// A binary output stream on `fd`, or nullptr with errno set and `fd`
// closed.
FILE* OutputStreamOn(int fd);

// Whether the descriptor is an interactive terminal (not merely a character
// device, as the null device is on Windows).
bool IsTerminal(int fd);

// Blocks until a non-blocking input has data or has reached its end.
void WaitForInput(int fd);

// Makes a pipe's buffer as large as the system allows without privileges;
// anything else, or a refusal, is left as it is.
void EnlargePipe(int fd);

// Writes all `size` bytes to `fd`, waiting while a non-blocking output is
// full. Returns 0, or the system's error number.
int WriteAll(int fd, const void* bytes, std::size_t size);

// Whether bytes skipped over on `fd` read back as zeros and take no disk
// space: a regular file that is not opened for appending, written at or
// past its end, on a system with sparse files.
bool MayLeaveHoles(int fd);

// Moves the descriptor `bytes` forward without writing; false on failure.
bool SkipForward(int fd, std::uint64_t bytes);

// The large pages the system may back memory with: the unit in which large
// planes are mapped and pipes are read.
inline constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Memory for one plane of `size` bytes (a request for none still gets a
// real allocation), zero-filled when `zeroed`, or nullptr. A large plane
// comes straight from the system in whole large pages where it offers them,
// untouched until used, so that a plane the file fills only in part costs
// memory only for that part; `*mapped` then holds the mapped size, and is
// 0 for memory from the heap. Under AddressSanitizer every plane comes from
// the heap, whose bounds it guards. Released with ReleasePlaneMemory.
void* AllocatePlaneMemory(std::size_t size, bool zeroed, std::size_t* mapped);
void ReleasePlaneMemory(void* memory, std::size_t mapped);

// Faults in the pages under `size` bytes at `memory` for writing, where the
// system can do that ahead of use; their contents stay as they are.
void FaultIn(void* memory, std::size_t size);

// `size` zero-filled bytes starting on a multiple of `alignment` (a power of
// two, at most a page), or nullptr. Released with ReleaseAligned.
void* AllocateZeroedAligned(std::size_t alignment, std::size_t size);
void ReleaseAligned(void* memory);

// The program's name from argv[0]: without its folder, and on Windows
// without ".exe".
std::string ProgramName(const char* argv0);
