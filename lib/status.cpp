// Statuses, the version and the release of what the library returns.
#include <cstdlib>

#include "xim.h"

#ifndef XIM_VERSION
// Taken only when nothing has defined the macro before this point; a definition must be a string,
// since xim_version returns it as one.
#define XIM_VERSION "unknown"
#endif

// Every answer is a string literal, so callers must not free it, and an unlisted number still gets
// text, never null.
extern "C" const char* xim_strerror(int status) {
  switch (status) {
    case XIM_OK:
      return "success";
    case XIM_NOT_XIM:
      return "not an Xim file";
    case XIM_UNSUPPORTED:
      return "an Xim image of a kind this library does not convert";
    case XIM_TOO_LARGE:
      return "too large for the caller's limits";
    case XIM_NO_MEMORY:
      return "out of memory";
    case XIM_READ_ERROR:
      return "read error";
    case XIM_WRITE_ERROR:
      return "write error";
    case XIM_BAD_ARGUMENT:
      return "bad argument";
    case XIM_NEED_MORE:
      return "more bytes are needed";
    default:
      return "unknown status";
  }
}

extern "C" const char* xim_version(void) { return XIM_VERSION; }

extern "C" unsigned xim_version_number(void) { return XIM_VERSION_NUMBER; }

// Null is accepted and does nothing, as std::free defines.
extern "C" void xim_free(void* p) { std::free(p); }
