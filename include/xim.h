/* xim: reading Xim images and converting them to PPM and PGM.
 *
 * An Xim file is a 1024-byte header followed by the image as planes of
 * bytes. The header holds, by offset: 0 the version (3), 8 the header size
 * (1024), 16 the width, 24 the height, 32 the number of colours, 40 the
 * number of channels, 43 the bytes per line, 52 the bits per channel and 56
 * the alpha flag, each a decimal number that may run on into the next
 * field; 64 the author, 112 the date and 144 the program, each a text up to
 * its first zero byte; and 256 a colour map of 256 red, green, blue bytes.
 * The planes follow the header without gaps, each of `height` rows of
 * `bytes per line` bytes: colour indices for a one-channel image of 8 bits,
 * otherwise red, green, blue and, with four channels, alpha. A file may end
 * early: what it lacks reads as zeros, and is reported.
 *
 * The library keeps no state between calls and none across threads: two
 * threads converting different files never affect each other. No call
 * exits, prints, installs a handler or throws. Every call that can fail
 * returns a status, XIM_OK (0) or one of the others below, which
 * xim_strerror names.
 */
#ifndef XIM_H
#define XIM_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(XIM_SHARED)
#if defined(XIM_BUILDING)
#define XIM_API __declspec(dllexport)
#else
#define XIM_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define XIM_API __attribute__((visibility("default")))
#else
#define XIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum xim_status {
  XIM_OK = 0,
  XIM_NOT_XIM = 1,       /* no Xim header: too short, wrong size or version */
  XIM_UNSUPPORTED = 2,   /* an Xim image of a kind, depth or size PPM cannot hold */
  XIM_TOO_LARGE = 3,     /* past the caller's limits */
  XIM_NO_MEMORY = 4,     /* an allocation failed */
  XIM_READ_ERROR = 5,    /* the source failed (not its end: a short file is no error) */
  XIM_WRITE_ERROR = 6,   /* an output failed */
  XIM_BAD_ARGUMENT = 7   /* a null pointer or an unknown value where one is needed */
} xim_status;

/* Limits a caller sets on what one call may take; 0 means no limit. Past
   one, the call returns XIM_TOO_LARGE before allocating for the image. */
typedef struct xim_limits {
  uint64_t max_pixels; /* width times height */
  uint64_t max_bytes;  /* the planes held and the image made */
} xim_limits;

typedef enum xim_image_kind { XIM_PPM = 1, XIM_PGM = 2 } xim_image_kind;

/* Converts a whole Xim file held in memory: XIM_PPM gives the colour image
   exactly as `ximconv FILE` writes it, XIM_PGM the alpha image exactly as
   `ximconv -alphaout=- FILE` writes it. Returns XIM_OK (0) with the image in
   *out and *out_size (release with xim_free) whenever the command line would
   exit 0, damaged files included; otherwise a non-zero status and
   *out == NULL. When `messages` is not NULL, *messages receives every line
   the command line would print to standard error for that run, without the
   "ximconv: " prefix, each ending in '\n' (release with xim_free; NULL only
   when even that could not be allocated). `limits` may be NULL. Past a
   limit, the reason is the last line of *messages. */
XIM_API int xim_convert_memory(const void *file, size_t size, xim_image_kind what,
                               const xim_limits *limits, unsigned char **out, size_t *out_size,
                               char **messages);

/* Releases memory the library returned; NULL is ignored. */
XIM_API void xim_free(void *p);

/* A short description of a status, never NULL; an unknown value gets
   "unknown status". The text is static. */
XIM_API const char *xim_strerror(int status);

/* "MAJOR.MINOR.PATCH", as the program's --version prints it. Static. */
XIM_API const char *xim_version(void);

#ifdef __cplusplus
}
#endif

#endif /* XIM_H */
