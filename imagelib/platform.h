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
};

// False when the descriptor is not open.
bool IdentifyDescriptor(int fd, ObjectIdentity* identity);

bool SameObject(const ObjectIdentity& a, const ObjectIdentity& b);

// Whether `name` names a directory.
bool IsDirectory(const char* name);

// Puts standard input, output and error in binary mode, where the system
// tells text and binary streams apart.
void UseBinaryStandardStreams();

bool DescriptorIsOpen(int fd);

// Opens the null device on descriptor `fd` (0 to 2), the lowest closed one;
// false when that fails.
bool OpenNullDeviceOn(int fd);

// The descriptor under a stream.
int DescriptorOf(FILE* stream);

// Opens `name` for writing in binary mode, creating it if missing and
// truncating nothing; the descriptor is not inherited by child processes.
// Returns -1 with errno set on failure.
int OpenForWriting(const char* name);

// A binary output stream on `fd`, or nullptr with errno set.
FILE* OutputStreamOn(int fd);

// Truncates the file to no bytes; false with errno set on failure.
bool TruncateToEmpty(int fd);

// Whether the descriptor is an interactive terminal (not merely a character
// device, as the null device is on Windows).
bool IsTerminal(int fd);

// Blocks until a non-blocking input has data or has reached its end.
void WaitForInput(int fd);

// Makes a pipe's buffer as large as the system allows without privileges;
// anything else, or a refusal, is left as it is.
void EnlargePipe(int fd);

// Whether bytes skipped over on `stream` read back as zeros and take no
// disk space: a regular file that is not opened for appending, written at
// or past its end, on a system with sparse files.
bool MayLeaveHoles(FILE* stream);

// Moves the stream `bytes` forward without writing; false on failure.
bool SkipForward(FILE* stream, std::uint64_t bytes);

// A zero-filled mapping of at least `size` bytes straight from the system,
// untouched until used and backed by huge pages where the system offers
// them, with its mapped size in `*mapped`; nullptr where the system has no
// such thing or refuses. Released with ReleaseMapping.
void* MapZeroedMemory(std::size_t size, std::size_t* mapped);
void ReleaseMapping(void* memory, std::size_t mapped);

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
