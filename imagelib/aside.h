// A file written aside: how an output file that is a regular file, or a
// name that does not exist yet, is written so that a run that fails or is
// interrupted leaves it exactly as it was, and a missing one missing.
//
// The image goes to a new temporary file until it is complete. Its name is a
// fixed prefix, six random characters and as much of the file's own name as
// the directory's name limit leaves room for: ".ximconv-Ab3xYz-alpha.pgm".
// Once the image is complete it takes the old file's place in one of two
// ways:
//
// - renamed over it, where a rename keeps everything the old file had: one
//   name (no other hard links), an owner and group the new file can be
//   given, and a mode, ACL and extended attributes that can be copied to it,
//   in a directory and on a mount that allow the rename;
// - otherwise copied over the old file's bytes, under an exclusive lock, and
//   the file then cut to its new length, so that the file keeps its identity,
//   its names and everything else about it. The temporary is then beside the
//   file where a file can be made there, and in the temporary directory
//   where not.
//
// A fatal error (through exit) and every signal whose default action ends
// the process remove the temporary; only SIGKILL, which no program can
// catch, leaves one behind. Those signals are blocked while the temporary is
// made, so that it is never left unlisted, and from the moment it is put in
// place to the exit, so that a run either ends by the signal with the old
// file as it was or puts the new one in place and exits with success.
#pragma once

#include <string>

struct AsideFile;

// What stopped a file written aside, for the message that names it.
struct AsideFailure {
  enum class Step {
    kNone,
    kOpen,       // the file or its directory could not be opened for writing
    kTemporary,  // no temporary could be made beside it or in the temporary directory
    kRename,     // a new file could not be renamed into place
    kCopy,       // copying the complete image into the old file failed part way
  } step = Step::kNone;
  int error = 0;
  // The temporary directory tried (kTemporary), or where the complete image
  // is kept (kCopy): the old file may by then hold part of it.
  std::string where;
};

// Starts writing `name`, which names a regular file (through any symbolic
// links, which stay links) or nothing yet; a path of any length the system
// allows works. Returns nullptr, having changed nothing, with `*failure`
// set.
AsideFile* OpenAside(const char* name, AsideFailure* failure);

// A new descriptor on the temporary, open for writing, that the caller owns.
int AsideDescriptor(const AsideFile* file);

// Puts the complete image in place and releases the file. False with
// `*failure` set; the temporary has then been removed, except after a kCopy
// failure, where it is kept as `failure->where`. Either way the signals that
// end a process stay held (blocked; on Windows, ignored) until the exit, which
// the caller is to reach soon after.
bool PutAsideInPlace(AsideFile* file, AsideFailure* failure);
