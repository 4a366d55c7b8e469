/* xim: reading Xim images and converting them to PPM and PGM.
 *
 * An Xim file is a 1024-byte header followed by the image as planes of
 * bytes. The header holds, by offset: 0 the version (3), 8 the header size
 * (1024), 16 the width, 24 the height, 32 the number of colours, 40 the
 * number of channels, 43 the bytes per line, 52 the bits per channel and 56
 * the alpha flag, each a decimal number read as C's atoi reads it, kept to
 * its low 32 bits, that may run on into the next field; 64 the author, 112
 * the date and 144 the program, each a text up to its first zero byte; and
 * 256 a colour map of 256 red, green, blue bytes. A header is an Xim header
 * when its version reads 3 and its header size 1024. The planes follow the
 * header without gaps, each of `height` rows of `bytes per line` bytes:
 * colour indices for a one-channel image of 8 bits, otherwise red, green,
 * blue and, with four channels, alpha. A file may end early: what it lacks
 * reads as zeros, and is reported.
 *
 * The library keeps no state outside its decoders and none across threads:
 * two threads converting different files never affect each other. A decoder
 * belongs to one thread at a time: calls on the same decoder from two
 * threads at once must be serialised by the caller (xim_messages and
 * xim_get_info too, since they read what other calls write). No call
 * exits, prints, installs a handler or throws. Every call that can fail
 * returns a status, XIM_OK (0) or one of the others below, which
 * xim_strerror names.
 *
 * Records the library fills (xim_info) begin with their own size, which
 * the caller sets, so that they can grow in later releases: members are
 * only ever appended, and libxim.so.1 stays binary-compatible.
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
#elif defined(__GNUC__) && defined(XIM_BUILDING_ARCHIVE)
/* The static library's own copy: a program or plugin that links libxim.a
   keeps its xim_ names to itself, so that two plugins each with their own
   copy never call into each other's. */
#define XIM_API __attribute__((visibility("hidden")))
#elif defined(__GNUC__)
#define XIM_API __attribute__((visibility("default")))
#else
#define XIM_API
#endif

#define XIM_VERSION_MAJOR 1
#define XIM_VERSION_MINOR 1
#define XIM_VERSION_PATCH 0
#define XIM_VERSION_NUMBER (XIM_VERSION_MAJOR * 10000 + XIM_VERSION_MINOR * 100 + XIM_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

typedef enum xim_status {
  XIM_OK = 0,
  XIM_NOT_XIM = 1,      /* no Xim header: too short, wrong size or version */
  XIM_UNSUPPORTED = 2,  /* an Xim image of a kind, depth or size PPM cannot hold */
  XIM_TOO_LARGE = 3,    /* past the caller's limits */
  XIM_NO_MEMORY = 4,    /* an allocation failed */
  XIM_READ_ERROR = 5,   /* the source failed (not its end: a short file is no error) */
  XIM_WRITE_ERROR = 6,  /* an output failed */
  XIM_BAD_ARGUMENT = 7, /* a null pointer, an unknown value, or a call out of order */
  XIM_NEED_MORE = 8     /* more bytes are needed before this can be answered */
} xim_status;

/* Limits on what one decoder, or one xim_convert_memory, may take. A field
   of 0 means its default, XIM_NO_LIMIT none; NULL limits mean the defaults.
   Past one, XIM_TOO_LARGE comes from xim_read_header (and so from
   xim_convert_memory) before anything is allocated for the image, with the
   reason as the last line of the messages. Whatever the limits,
   xim_decode_rows and xim_write_png also return it for a row too long to
   address on this machine, and xim_decode_scaled for an image too large
   for its sums. No other call returns XIM_TOO_LARGE first; once a decoder
   has failed with it, the calls that give the decoder's status
   (xim_read_image, xim_get_info and the row calls among them) return it
   again. */
typedef struct xim_limits {
  uint64_t max_pixels; /* width times height */
  /* What the call allocates for the image: the planes it holds in memory
     (none for a file in memory or a regular file, whose planes are read
     where they lie) and, for xim_convert_memory, the image it makes. */
  uint64_t max_bytes;
} xim_limits;

#define XIM_NO_LIMIT UINT64_MAX
#define XIM_DEFAULT_MAX_PIXELS (UINT64_C(1) << 28)
#define XIM_DEFAULT_MAX_BYTES (UINT64_C(1) << 32)

/* The enumerations a caller passes in end in a member of the largest int,
   so that any int value is one of theirs: an unknown one then gets
   XIM_BAD_ARGUMENT, where C++, which the library is written in, would
   otherwise take a value past the named ones as undefined. */
typedef enum xim_image_kind {
  XIM_PPM = 1,
  XIM_PGM = 2,
  XIM_PNG = 3,
  XIM_IMAGE_KIND_MAX = 0x7fffffff
} xim_image_kind;

/* Converts a whole Xim file held in memory: XIM_PPM gives the colour image
   exactly as `ximconv FILE` writes it, XIM_PGM the alpha image exactly as
   `ximconv -alphaout=- FILE` writes it, XIM_PNG the PNG image exactly as
   `ximconv -png FILE` writes it (xim_write_png with its defaults). Returns XIM_OK (0) with the
   image in *out and *out_size (release with xim_free) whenever the command line would exit 0,
   damaged files included; otherwise a non-zero status and *out == NULL. When `messages` is not
   NULL, *messages receives every line the command line would print to standard error for that run,
   without the "ximconv: " prefix, each ending in '\n' (release with xim_free; NULL only when even
   that could not be allocated). `limits` may be NULL, for the defaults. Past a limit, the reason is
   the last line of *messages. */
XIM_API int xim_convert_memory(const void* file, size_t size, xim_image_kind what,
                               const xim_limits* limits, unsigned char** out, size_t* out_size,
                               char** messages);

/* ---- The decoder: one image from one source, rows into the caller's
   buffers, in the layout the caller picks. */

typedef struct xim_decoder xim_decoder;

/* How a decoder allocates: `allocate` returns `size` bytes (zero-filled when
   `zeroed` is non-zero) or NULL, `release` takes back what it gave. What it
   returns must be aligned as malloc's memory is (for any object, as
   alignof(max_align_t)): the decoder keeps its own record in the first
   allocation. The record is copied: the pointers must stay valid, and
   `user` live, until xim_decoder_free. */
typedef struct xim_allocator {
  void* (*allocate)(void* user, size_t size, int zeroed);
  void (*release)(void* user, void* memory);
  void* user;
} xim_allocator;

/* A new decoder, allocating through `allocator` (NULL: the C heap), whose
   functions and `user` must outlive it. NULL when memory runs out. Release with
   xim_decoder_free, which also releases everything the decoder holds. */
XIM_API xim_decoder* xim_decoder_new(const xim_allocator* allocator);
XIM_API void xim_decoder_free(xim_decoder* decoder);

/* The caller's limits (see xim_limits); NULL means the defaults. Before
   xim_read_header only (for a push source, before the header's 1024 bytes
   are fed): after it, XIM_BAD_ARGUMENT and the limits stay as they were. */
XIM_API int xim_set_limits(xim_decoder* decoder, const xim_limits* limits);

/* Where the file comes from; one of these, before xim_read_header:
   - bytes in memory, whose planes are used where they lie: they must stay
     valid until xim_decoder_free;
   - a file descriptor, read with positioned reads from its current offset
     where it is a regular file, whose planes are then read a band at a
     time as rows are decoded (a few hundred kilobytes, whatever the
     image's size), and read forward otherwise, holding the planes; the
     caller closes it, after xim_decoder_free. A non-blocking descriptor
     is waited on (poll) whenever it has nothing yet, so the calls that read
     block as they would on a blocking one; a loader that must not block
     feeds the bytes itself;
   - a callback that reads up to `size` bytes into `buffer` and returns how
     many it read: 0 at the end, or with `*error` set to a non-zero errno
     value at an error. It may return fewer than asked at any time; a count
     above `size` is a read error (XIM_READ_ERROR). */
typedef size_t (*xim_read_fn)(void* user, void* buffer, size_t size, int* error);
XIM_API int xim_set_source_memory(xim_decoder* decoder, const void* bytes, size_t size);
XIM_API int xim_set_source_fd(xim_decoder* decoder, int fd);
XIM_API int xim_set_source_callback(xim_decoder* decoder, xim_read_fn read, void* user);

/* A source the caller feeds, for loaders that are handed a file in pieces.
   xim_feed takes the next `size` bytes (NULL with a size of 0 is none) and
   copies, through the decoder's allocator, what the image needs of them: at
   most the header and the planes it declares, and the header alone where
   those are past the limits. The limits are therefore set before the
   header's 1024 bytes are fed; after that xim_set_limits is
   XIM_BAD_ARGUMENT. Bytes past the last plane are dropped. xim_feed returns
   XIM_OK, or XIM_NO_MEMORY having taken none of the bytes, which may be fed
   again. xim_feed_end says there are no more. Either is XIM_BAD_ARGUMENT
   after xim_feed_end or on a decoder with another source.
   - Until the header is whole, xim_read_header returns XIM_NEED_MORE, and
     may be called again.
   - After it, xim_rows_ready tells how many rows from the top can already
     be decoded in `layout` from the bytes fed, and xim_decode_rows may be
     called for them, before xim_read_image. Before the header, for a bad
     argument, an image the decoder cannot convert or after a failure it
     gives 0; after xim_read_image, every row, from any source.
   - xim_read_image returns XIM_NEED_MORE until every plane is whole or
     xim_feed_end has been called, and may be called again. After the end,
     a file cut short reads as zeros with the usual lines: the statuses and
     lines are those the same bytes give from memory, but that a line rows
     give, as of clamping, comes when they are decoded. */
XIM_API int xim_set_source_push(xim_decoder* decoder);
XIM_API int xim_feed(xim_decoder* decoder, const void* bytes, size_t size);
XIM_API int xim_feed_end(xim_decoder* decoder);

/* What the header says, and after xim_read_image what the planes hold. */
typedef enum xim_kind {
  XIM_UNCONVERTED = 0,
  XIM_COLORMAPPED = 1,
  XIM_RGB = 3,
  XIM_RGBA = 4
} xim_kind;
typedef struct xim_info {
  uint32_t struct_size; /* set by the caller: sizeof(xim_info) */
  int32_t width;
  int32_t height;
  xim_kind kind;   /* XIM_UNCONVERTED for channels and depths PPM cannot hold */
  int channels;    /* after a depth of 24 is read as three channels of 8 bits */
  int bits;        /* per channel, 0 read as 8 */
  uint32_t maxval; /* of the PPM and PGM images; 0 when unconverted */
  int colors;      /* colour-map entries of a colour-mapped image; 0 for others */
  int bytes_per_line;
  /* The header's texts: the file's bytes up to the first zero byte, in no
     promised encoding (not necessarily UTF-8); NULL when absent, and valid
     until xim_decoder_free. */
  const char* author;
  const char* date;
  const char* program;
  uint64_t plane_bytes; /* bytes each plane declares */
  uint64_t held[4];     /* bytes plane 0, green, blue and alpha really hold */
  uint32_t damage;      /* XIM_DAMAGE_* bits, as far as the decoder has read and decoded */
} xim_info;

/* What the image has lost or had mended, each kind with the warning line
   that says it. */
#define XIM_DAMAGE_SHORT 1u   /* a plane holds fewer bytes than it declares (zeros stand in) */
#define XIM_DAMAGE_CLAMPED 2u /* samples above maxval were written as maxval */
#define XIM_DAMAGE_COLORS 4u  /* the colour count was outside 0..256 and was cut to it */
#define XIM_DAMAGE_SHRUNK 8u  /* the file became shorter while it was read (zeros stand in) */

/* Every call that takes an xim_info checks its struct_size first: below
   sizeof(xim_info) of this release is XIM_BAD_ARGUMENT, with nothing done;
   the library writes no more than its own record, so a caller built
   against a later release, whose record is larger, keeps its tail. The
   library leaves struct_size as the caller set it. */

/* From the first `size` bytes of a file:
   - XIM_OK once they hold a whole, valid Xim header (and, when `info` is
     not NULL, its facts, as xim_read_header gives them, with texts NULL);
   - XIM_NEED_MORE while nothing in them rules an Xim header out and fewer
     than 1024 are given;
   - XIM_NOT_XIM otherwise.
   It allocates nothing, and checks what xim_read_header checks: given a
   file's first 1024 bytes, it says XIM_NOT_XIM exactly where
   xim_read_header would. */
XIM_API int xim_probe(const void* bytes, size_t size, xim_info* info);

/* Reads and checks the header, once, after the source is set. XIM_NOT_XIM
   for a file that is none, XIM_TOO_LARGE past a limit, XIM_NO_MEMORY,
   XIM_READ_ERROR; from a push source XIM_NEED_MORE until its 1024 bytes
   are fed; XIM_BAD_ARGUMENT with no source, a record too small or a
   second call. `info` may be NULL. */
XIM_API int xim_read_header(xim_decoder* decoder, xim_info* info);

/* Reads the planes, after the header: XIM_OK for a file cut short too (its
   shortfalls are in xim_messages), XIM_UNSUPPORTED for a kind or size PPM
   cannot hold, XIM_NO_MEMORY, XIM_READ_ERROR; from a push source
   XIM_NEED_MORE (see xim_set_source_push); after a header that failed, its
   status. Fills `info` again when not NULL. */
XIM_API int xim_read_image(xim_decoder* decoder, xim_info* info);

/* The facts now, after xim_read_header: as xim_read_header and
   xim_read_image give them, with the damage found so far, rows decoded
   included. Returns the decoder's status (XIM_OK, or the failure every
   later call returns, with the facts known); XIM_BAD_ARGUMENT before the
   header or for a NULL or too small record. */
XIM_API int xim_get_info(const xim_decoder* decoder, xim_info* info);

/* The colour map as the file holds it, all 256 entries in the file's
   order (unused ones included), and in *count the entries in use, as
   xim_info's colors. After xim_read_header; returns as xim_get_info does,
   and XIM_BAD_ARGUMENT for an image that is not colour-mapped. */
XIM_API int xim_get_colormap(const xim_decoder* decoder, unsigned char rgb[256][3], int* count);

/* The layouts rows come in:
   - XIM_ROWS_PPM: the PPM image's samples, three a pixel, of one byte, or
     of two (most significant first) above maxval 255;
   - XIM_ROWS_PGM: the PGM alpha image's samples, likewise, one a pixel;
   - XIM_ROWS_RGBA8: four bytes a pixel for viewers, each sample scaled
     from 0..maxval to 0..255; opaque where the image has no alpha plane.
     Its colour samples are warned about as the PPM image's are;
   - XIM_ROWS_INDEX8: one byte a pixel, a colour-mapped image's index into
     its colour map, as the file holds it (0 where the file has no byte);
     XIM_BAD_ARGUMENT for a direct image;
   - XIM_ROWS_RGB8: three bytes a pixel, the colour of XIM_ROWS_RGBA8;
   - XIM_ROWS_RGBA16: four uint16_t a pixel in the machine's byte order
     (stored byte by byte, so `out` and `stride` need no alignment), each
     sample v scaled from 0..maxval to 0..65535 as
     (v * 65535 + maxval / 2) / maxval; alpha 65535 where the image has no
     alpha plane. A colour map's entries become v * 257.
   In XIM_ROWS_RGBA8, XIM_ROWS_RGB8 and XIM_ROWS_RGBA16 a colour sample
   above maxval is taken as maxval and warned about as the PPM image's is;
   an alpha sample above it is taken as maxval without a line. */
typedef enum xim_layout {
  XIM_ROWS_PPM = 1,
  XIM_ROWS_PGM = 2,
  XIM_ROWS_RGBA8 = 3,
  XIM_ROWS_INDEX8 = 4,
  XIM_ROWS_RGB8 = 5,
  XIM_ROWS_RGBA16 = 6,
  XIM_LAYOUT_MAX = 0x7fffffff /* not a layout: see xim_image_kind */
} xim_layout;

/* The bytes one row takes in `layout`, after xim_read_image (from a push
   source, once its header is read); 0 on a bad argument (XIM_ROWS_INDEX8
   for a direct image among them). */
XIM_API size_t xim_row_bytes(const xim_decoder* decoder, xim_layout layout);

/* How many rows from the top can be decoded in `layout` now (see
   xim_set_source_push). */
XIM_API int32_t xim_rows_ready(const xim_decoder* decoder, xim_layout layout);

/* Fills rows `first` to `first + count - 1` into `out`, `stride` bytes
   apart (at least xim_row_bytes), straight from the planes. XIM_OK,
   XIM_BAD_ARGUMENT for rows outside the image or a short stride, or
   before xim_read_image for rows past xim_rows_ready,
   XIM_READ_ERROR or XIM_NO_MEMORY where a file's band could not be read
   (every later call then returns the same). A file that has become shorter
   since its header was read gives zeros past its new end, with a warning
   line. A sample above maxval is written as maxval; the first such one of
   the decoder adds a warning line, as the command line gives. XIM_TOO_LARGE
   for a row longer than this machine can address. */
XIM_API int xim_decode_rows(xim_decoder* decoder, xim_layout layout, int32_t first, int32_t count,
                            void* out, size_t stride);

/* ---- Scaled pictures: the whole image as a `width` x `height` picture,
   for thumbnails and previews, in XIM_ROWS_RGBA8 or XIM_ROWS_RGB8, rows
   `stride` bytes apart (at least `width` times 4 or 3), after
   xim_read_image.

   For an image of w x h pixels, the picture's pixel (X, Y) covers the part
   [X * w / width, (X + 1) * w / width) x [Y * h / height, (Y + 1) * h / height)
   of the image, with exact fractions, where the image's pixel (x, y) is the
   square [x, x + 1) x [y, y + 1). Each image pixel under it weighs the area
   the two share, and its samples are those of its XIM_ROWS_RGBA8 or
   XIM_ROWS_RGB8 row (an RGB8 picture of an image with alpha ignores the
   alpha). Over the pixels under (X, Y):
   - in XIM_ROWS_RGB8, each sample is sum(weight * v) / sum(weight);
   - in XIM_ROWS_RGBA8, alpha is sum(weight * a) / sum(weight), and each
     colour sample sum(weight * a * v) / sum(weight * a), or 0 where every
     pixel under it has alpha 0.
   Each quotient is rounded to the nearest integer, halves up. The picture
   may be no larger than the image in either dimension.

   The rows are decoded one at a time, as xim_decode_rows gives them and
   with its lines; what is held besides is a few rows of the picture (about
   100 bytes for each of its columns) and one row of the image.

   XIM_OK; XIM_BAD_ARGUMENT for a NULL, another layout, a width or height
   below 1 or above the image's, a short stride, or a call before the
   planes; XIM_TOO_LARGE for an image of 2^48 pixels or more, whose sums
   would not fit in 64 bits, or whose row is too long to address;
   XIM_NO_MEMORY; and what xim_decode_rows
   returns for a row. */
XIM_API int xim_decode_scaled(xim_decoder* decoder, xim_layout layout, int32_t width,
                              int32_t height, void* out, size_t stride);

/* ---- PNG: the picture as one PNG image, written through the caller's
   writer.

   - A colour-mapped image becomes a palette image of 8 bits an index, its
     palette the file's colour map in its order: always 256 entries, the
     map's colours in use and then black, so that every index byte, one past
     the map's count too, decodes as the PPM image shows it.
   - A direct image becomes RGB, or RGBA where it has an alpha plane (the
     alpha from the file). Up to maxval 255 its samples are 8 bits, above it
     16; each sample v is written as v * (2^depth - 1) / maxval, rounded, so
     that maxval 255 gives the PPM image's bytes. An sBIT chunk gives the
     file's bits per channel, and a sample s read back gives v exactly as
     s >> (depth - bits).
   - Samples are those of the PPM and PGM images: a file cut short gives
     zeros, a sample above maxval is written as maxval, with the lines
     xim_decode_rows gives.
   - The header's author, date and program go in tEXt chunks with the
     keywords "Author", "Creation Time" and "Software", then the caller's
     texts, each before the image data. A tEXt chunk holds Latin-1: each
     byte of a text that is a control character (0x00 to 0x1F) or 0x7F to
     0x9F is written as '?', and each byte of a keyword outside 0x20 to 0x7E
     and 0xA1 to 0xFF likewise. A keyword of fewer than 1 or more than 79
     bytes, or with a space at its start or end or two together, is
     XIM_BAD_ARGUMENT.
   - The image data is deflated on `threads` threads at once in bands of a
     fixed size, each primed with the end of the one before it and joined
     into one zlib stream: the bytes do not depend on the thread count. The
     memory taken is a few bands a thread, whatever the image's height. */

/* Writes `size` bytes from `bytes` and returns how many it wrote; it may
   write fewer, and is given the rest again. 0, or `*error` set to a
   non-zero errno value, is a failure. */
typedef size_t (*xim_write_fn)(void* user, const void* bytes, size_t size, int* error);

/* One text for a tEXt chunk, for example a thumbnailer's "Thumb::URI" and
   "Thumb::MTime". */
typedef struct xim_png_text {
  const char* keyword;
  const char* text;
} xim_png_text;

/* How xim_write_png writes. The caller sets struct_size to
   sizeof(xim_png_options) as it was compiled; a size below this release's
   record is XIM_BAD_ARGUMENT, but for the size of release 1.1.0's (which
   ends after ignore_alpha), taken as asking for no scaled picture. A
   record of zeros but its size asks for the defaults, as NULL options do. */
typedef struct xim_png_options {
  uint32_t struct_size;
  /* 1 (fastest) to 9 (smallest), zlib's levels; 0: the default, zlib's 6
     searching fewer strings, about as small on photographs, and faster */
  int compression_level;
  int threads;               /* threads that deflate, at most 256; 0: one a processor */
  const xim_png_text* texts; /* text_count texts, written after the header's */
  size_t text_count;
  /* non-zero: an image with an alpha plane is written as RGB, its alpha
     plane left unread, for files whose alpha plane is empty or damaged;
     XIM_ROWS_PGM then need not be among the layouts */
  int ignore_alpha;
  /* Both non-zero: the PNG image is the scaled picture xim_decode_scaled
     gives at scaled_width x scaled_height (each from 1 to the image's, or
     XIM_BAD_ARGUMENT), a thumbnail: 8 bits a sample, RGBA where the image
     has an alpha plane and ignore_alpha is 0, otherwise RGB, without sBIT
     or palette. Alpha the file did not deliver (its plane cut short) counts
     as opaque there, as viewers show it, where xim_decode_scaled reads it
     as 0. Its rows are decoded in XIM_ROWS_RGBA8, or XIM_ROWS_RGB8 without
     alpha (after xim_set_layouts, that layout must be among them), and
     the picture is held whole while it is written: about 4 bytes a pixel
     of it. Both 0: the image itself. */
  int32_t scaled_width;
  int32_t scaled_height;
} xim_png_options;

/* Writes the picture of a decoder as a PNG image, after xim_read_image:
   XIM_OK, XIM_BAD_ARGUMENT for a NULL decoder or writer, before
   xim_read_image or for options it cannot use, XIM_UNSUPPORTED for an image
   with no pixels (PNG holds none) and from a build of the library without
   zlib (the page's deflates with pako), XIM_WRITE_ERROR where the writer failed,
   XIM_NO_MEMORY, XIM_TOO_LARGE for a row too long to address here, or the
   status a failed read of the planes returned. What was written before a
   failure is no whole image. Its rows are decoded as
   xim_decode_rows decodes them, in XIM_ROWS_INDEX8 for a colour-mapped
   image, otherwise XIM_ROWS_PPM and, with alpha, XIM_ROWS_PGM, top down,
   each once: after xim_set_layouts those must be among the layouts, and
   xim_finish follows as after rows. The clamping warning is given once for
   the PNG image, under XIM_ROWS_PPM's name. */
XIM_API int xim_write_png(xim_decoder* decoder, xim_write_fn write, void* user,
                          const xim_png_options* options);

/* Every line the decoder has reported, each ending in '\n' (the command
   line's, without "ximconv: "); never NULL; valid until the next call on the
   decoder. */
XIM_API const char* xim_messages(const xim_decoder* decoder);

/* ---- For programs that stream: what a converter that writes its outputs
   as it reads needs, to hold only what those outputs are made of, from a
   pipe too, and to give every line as it is made. The program ximconv is
   such a client; its allocator, given to xim_decoder_new, maps large
   planes straight from the system. Each setting is made before
   xim_read_header, and returns XIM_OK, XIM_BAD_ARGUMENT for a NULL decoder,
   an unknown layout or a call after xim_read_header, or XIM_NO_MEMORY where
   a name could not be copied. */

/* Receives each line the decoder reports, as it is made, without a line
   feed; the line is also kept for xim_messages. NULL stops it. */
typedef void (*xim_report_fn)(void* user, const char* line);
XIM_API int xim_set_report(xim_decoder* decoder, xim_report_fn report, void* user);

/* The name messages give the source ("error reading NAME: ..."), copied;
   NULL gives back the source's own ("the file descriptor", ...). */
XIM_API int xim_set_source_name(xim_decoder* decoder, const char* name);

/* The bit of a layout in a set of them, for xim_set_layouts. */
#define XIM_LAYOUT_BIT(layout) (1u << (unsigned)(layout))

/* Which layouts rows will be asked for, as XIM_LAYOUT_BIT()s; 0, as
   before the call, means any. From a source read forward (a pipe, a
   callback) the planes no named layout needs are then read and dropped,
   and the last plane one needs is left in the source and read as its rows
   are decoded, so that only the planes before it are held. Its rows must
   then be decoded once each, top down and left to right, and xim_finish
   called after them. A layout not named gets XIM_BAD_ARGUMENT. */
XIM_API int xim_set_layouts(xim_decoder* decoder, unsigned layouts);

/* The name the clamping warning gives the output of `layout` ("... were
   written as 15 in NAME"), copied; every layout but XIM_ROWS_PGM shares
   XIM_ROWS_PPM's, as their rows show its colours. NULL gives back "the
   image". */
XIM_API int xim_set_output_name(xim_decoder* decoder, xim_layout layout, const char* name);

/* The PPM (XIM_PPM) or PGM (XIM_PGM) header the image's rows follow, as
   the command line writes it, after xim_read_image: its bytes into `out`,
   which holds `size` of them (32 are always enough), and their count in
   *length. XIM_UNSUPPORTED for an image of negative width or height, with
   its line; XIM_BAD_ARGUMENT where `out` is too small. */
XIM_API int xim_image_header(xim_decoder* decoder, xim_image_kind what, void* out, size_t size,
                             size_t* length);

/* Columns `first` to `first + count - 1` of row `row` in `layout`, into
   `out`: for rows too wide to hold whole, a piece at a time. Statuses and
   lines as xim_decode_rows gives them, except that the clamping warning
   comes once the piece that ends the row is decoded. */
XIM_API int xim_decode_row_piece(xim_decoder* decoder, xim_layout layout, int32_t row,
                                 int32_t first, int32_t count, void* out);

/* After the rows: reads the rest of a plane left in the source to be read
   as its rows were decoded, and the planes after it, with the lines a
   reading of them gives (a plane that comes up short). XIM_OK at once
   where there is none; XIM_READ_ERROR or XIM_NO_MEMORY. */
XIM_API int xim_finish(xim_decoder* decoder);

/* After a call has failed: non-zero where reading the file failed (its
   header, its planes or the source itself), after which the command line
   closes with "can't read Xim file"; 0 where the image was read but is of
   a kind or size that cannot be converted, or past a limit. */
XIM_API int xim_read_failed(const xim_decoder* decoder);

/* Releases memory the library returned; NULL is ignored. */
XIM_API void xim_free(void* p);

/* A short description of a status, never NULL; an unknown value gets
   "unknown status". The text is static. */
XIM_API const char* xim_strerror(int status);

/* "MAJOR.MINOR.PATCH", as the program's --version prints it. Static. */
XIM_API const char* xim_version(void);

/* The XIM_VERSION_NUMBER of the library that runs, which may be later
   than the header a caller was built with. */
XIM_API unsigned xim_version_number(void);

#ifdef __cplusplus
}
#endif

#endif /* XIM_H */
