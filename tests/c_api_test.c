/* The library's interface from C: whole conversions of the examples, a
   damaged file and a file that is no Xim image, the decoder from a callback
   and fed in pieces, and the statuses' names.
   Prints one line per failed check and a summary; exits non-zero on any. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xim.h"

/* Drives the library through its public calls and counts what holds. Each example function reads a
   file from the examples folder, takes an image from xim_convert_memory as the reference, and
   compares it with what a decoder gives by another route: a callback, a push source, other
   layouts, row pieces or a PNG writer. Misuse is tested between the proper calls, so a refused
   call must also leave the decoder fit for the next one. The results meet in two counters that
   check() raises and main() turns into the exit status. main() runs convert_example on the three
   examples first, because several later functions return quietly when their file can't be read. */
static int passed = 0;
static int failed = 0;

/* Counts the result and goes on, failed or not. A caller therefore still has to test a pointer
   itself before using it, as the conditions that begin with `rows != NULL &&` do. */
static void check(int ok, const char* what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    printf("FAILED: %s\n", what);
  }
}

/* Returns the whole file in a buffer the caller releases with free(), or NULL. `*size` is set only
   where a buffer was obtained, so callers start it at 0. */
static unsigned char* read_file(const char* path, size_t* size) {
  FILE* in = fopen(path, "rb");
  unsigned char* bytes = NULL;
  long length;
  if (in == NULL) return NULL;
  /* The length comes from seeking to the end. `length` is assigned inside the chain and is read
     only when each step of it worked, the seek back to the start included. */
  if (fseek(in, 0, SEEK_END) == 0 && (length = ftell(in)) >= 0 && fseek(in, 0, SEEK_SET) == 0) {
    /* The extra byte keeps the request above zero for an empty file, where malloc(0) may return
       NULL and look like a failure. */
    bytes = malloc((size_t)length + 1);
    /* The size is what fread delivered, not what ftell promised, so a short read never leaves
       uninitialised bytes counted as file. */
    if (bytes != NULL) *size = fread(bytes, 1, (size_t)length, in);
  }
  fclose(in);
  return bytes;
}

/* The example's PPM and PGM: headers of its size and every byte there. */
static void convert_example(const char* name, const char* ppm_header, const char* pgm_header,
                            size_t pixels) {
  char path[4096];
  size_t size = 0;
  unsigned char* file;
  unsigned char* out = NULL;
  size_t out_size = 0;
  char* messages = NULL;
  snprintf(path, sizeof path, "%s/examples/%s", XIMCONV_SOURCE_DIR, name);
  file = read_file(path, &size);
  check(file != NULL, path);
  /* The failure is already counted, and the rest would hand the library a NULL file. */
  if (file == NULL) return;
  check(xim_convert_memory(file, size, XIM_PPM, NULL, &out, &out_size, &messages) == XIM_OK, name);
  /* The size must match exactly. For rgb.xim the header takes 15 bytes and 160 * 120 pixels take 3
     bytes each, so 15 + 57600 = 57615. The comparison with NULL and the size come before memcmp,
     which then stays inside the image. */
  check(out != NULL && out_size == strlen(ppm_header) + 3 * pixels &&
            memcmp(out, ppm_header, strlen(ppm_header)) == 0,
        "the PPM image's header and size");
  /* Asked for messages on a clean conversion, the library gives an empty string and not NULL, and
     that string has to be freed too. */
  check(messages != NULL && messages[0] == '\0', "no messages for a whole file");
  /* Both buffers came from the library, so they go back through xim_free. They must go before the
     next call, which overwrites the pointers. */
  xim_free(out);
  xim_free(messages);
  /* One byte a pixel this time: 15 + 19200 = 19215 for rgb.xim. The last argument shows that a
     caller may do without the messages. */
  check(xim_convert_memory(file, size, XIM_PGM, NULL, &out, &out_size, NULL) == XIM_OK, name);
  check(out != NULL && out_size == strlen(pgm_header) + pixels &&
            memcmp(out, pgm_header, strlen(pgm_header)) == 0,
        "the PGM image's header and size");
  xim_free(out);

  /* Cut short inside the first plane: converted, and the shortfall said. */
  check(xim_convert_memory(file, 1024 + pixels / 2, XIM_PPM, NULL, &out, &out_size, &messages) ==
            XIM_OK,
        "a damaged file converts");
  /* 28 is the length of the prefix with its trailing space. What follows it depends on the counts
     and is not compared. */
  check(messages != NULL && strncmp(messages, "unable to complete channel: ", 28) == 0,
        "a damaged file's shortfall");
  xim_free(out);
  xim_free(messages);
  free(file);
}

/* A source that gives the file 100 bytes at a time. */
struct pieces {
  /* Borrowed from the caller, who keeps it until the decoder has done reading. */
  const unsigned char* bytes;
  size_t size;
  /* Offset of the next byte to give; it never passes `size`, so the subtraction in read_pieces
     can't wrap. */
  size_t at;
};

/* Gives the least of what is left, what was asked for and 100 bytes. A source of 250 bytes answers
   large requests with 100, 100, 50 and then 0. That 0 comes with no error set, which is how the
   end of the input differs from a failed read. */
static size_t read_pieces(void* user, void* buffer, size_t size, int* error) {
  struct pieces* p = user;
  size_t take = p->size - p->at;
  if (take > size) take = size;
  if (take > 100) take = 100;
  memcpy(buffer, p->bytes + p->at, take);
  p->at += take;
  *error = 0;
  return take;
}

/* The decoder from a callback gives the rows xim_convert_memory gives. */
static void decode_example(const char* name) {
  char path[4096];
  size_t size = 0;
  unsigned char* file;
  unsigned char* whole = NULL;
  size_t whole_size = 0;
  xim_decoder* decoder;
  xim_info info;
  struct pieces pieces;
  unsigned char* rows;
  size_t row_bytes;
  snprintf(path, sizeof path, "%s/examples/%s", XIMCONV_SOURCE_DIR, name);
  file = read_file(path, &size);
  /* Nothing is counted here: convert_example has already reported a missing example. */
  if (file == NULL) return;
  check(xim_convert_memory(file, size, XIM_PPM, NULL, &whole, &whole_size, NULL) == XIM_OK, name);
  decoder = xim_decoder_new(NULL);
  memset(&info, 0, sizeof info);
  /* The record must state its own size before the first call that fills it; a size of 0 is
     refused, as record_sizes shows. */
  info.struct_size = sizeof info;
  pieces.bytes = file;
  pieces.size = size;
  /* The decoder is handed the address of `pieces` and moves `at` through read_pieces, so the
     struct has to live as long as the decoder reads. */
  pieces.at = 0;
  check(decoder != NULL && xim_set_source_callback(decoder, read_pieces, &pieces) == XIM_OK,
        "a decoder on a callback");
  check(xim_read_header(decoder, &info) == XIM_OK && info.maxval == 255, "the header's facts");
  /* `held` counts the bytes obtained of a plane, so equality with plane_bytes means that the first
     plane came in complete even though it arrived in pieces of 100 bytes. */
  check(xim_read_image(decoder, &info) == XIM_OK && info.held[0] == info.plane_bytes,
        "the planes, whole");
  /* Asked for after the header, since the length of a row depends on the image's width. */
  row_bytes = xim_row_bytes(decoder, XIM_ROWS_PPM);
  rows = malloc(row_bytes * (size_t)info.height);
  check(rows != NULL &&
            xim_decode_rows(decoder, XIM_ROWS_PPM, 0, info.height, rows, row_bytes) == XIM_OK,
        "every row");
  /* The rows are the last bytes of the PPM image, so counting back from its end skips the text
     header without parsing it. For rgba.xim, 14 + 36864 bytes less 36864 leaves offset 14. The
     size is compared first so that this subtraction can't wrap. */
  check(rows != NULL && whole != NULL && whole_size >= row_bytes * (size_t)info.height &&
            memcmp(rows, whole + whole_size - row_bytes * (size_t)info.height,
                   row_bytes * (size_t)info.height) == 0,
        "the decoder's rows are the image's");
  /* Looked at after the rows, when reading them has had its chance to add a line, and before the
     decoder is freed, as the text is the decoder's own. */
  check(xim_messages(decoder)[0] == '\0', "no messages for a whole file");
  free(rows);
  xim_decoder_free(decoder);
  xim_free(whole);
  free(file);
}

/* The push source, fed 997 bytes at a time, gives the rows memory gives;
   and each call out of its order, or without its arguments, is refused. */
static void push_example(const char* name) {
  char path[4096];
  size_t size = 0;
  size_t at;
  unsigned char* file;
  unsigned char* whole = NULL;
  size_t whole_size = 0;
  xim_decoder* decoder;
  xim_info info;
  unsigned char* rows;
  size_t row_bytes;
  unsigned char row[8];
  /* Starting from XIM_NEED_MORE makes the loop below try the header after the first piece and stop
     trying once the answer is anything else. */
  int header = XIM_NEED_MORE;
  int ready = 0;
  snprintf(path, sizeof path, "%s/examples/%s", XIMCONV_SOURCE_DIR, name);
  file = read_file(path, &size);
  if (file == NULL) return;
  check(xim_convert_memory(file, size, XIM_PGM, NULL, &whole, &whole_size, NULL) == XIM_OK, name);
  memset(&info, 0, sizeof info);
  info.struct_size = sizeof info;
  decoder = xim_decoder_new(NULL);
  /* The refused feeds from here on must not count as input: the file is later fed from its first
     byte, and the rows have to match. */
  check(xim_feed(decoder, file, 10) == XIM_BAD_ARGUMENT, "feeding before the push source is set");
  check(xim_feed_end(decoder) == XIM_BAD_ARGUMENT, "ending before the push source is set");
  check(xim_set_source_push(NULL) == XIM_BAD_ARGUMENT, "a push source for no decoder");
  check(xim_set_source_push(decoder) == XIM_OK, "a push source");
  check(xim_feed(NULL, file, 10) == XIM_BAD_ARGUMENT, "feeding no decoder");
  check(xim_feed(decoder, NULL, 10) == XIM_BAD_ARGUMENT, "feeding ten bytes from NULL");
  /* NULL is a fault only together with a size above 0. */
  check(xim_feed(decoder, NULL, 0) == XIM_OK, "feeding nothing from NULL");
  check(xim_read_image(decoder, &info) == XIM_BAD_ARGUMENT, "the planes before the header");
  check(xim_rows_ready(decoder, XIM_ROWS_PGM) == 0 && xim_rows_ready(NULL, XIM_ROWS_PGM) == 0,
        "no rows before the header");
  /* XIM_NEED_MORE is no failure: the same call is made again in the loop and succeeds once enough
     has been fed. */
  check(xim_read_header(decoder, &info) == XIM_NEED_MORE, "no header in no bytes");
  /* Eight bytes are far less than a row of this image, which is enough here because the call has
     to refuse before it writes. */
  check(xim_decode_rows(decoder, XIM_ROWS_PGM, 0, 1, row, sizeof row) == XIM_BAD_ARGUMENT,
        "no rows before the header");
  /* The header spans 1024 bytes, so the first piece of 997 can't complete it and the second, at
     1994, is the earliest that can. The last piece is whatever remains. */
  for (at = 0; at < size; at += 997) {
    check(xim_feed(decoder, file + at, size - at < 997 ? size - at : 997) == XIM_OK, "a piece");
    if (header == XIM_NEED_MORE) header = xim_read_header(decoder, &info);
    if (header == XIM_OK && xim_rows_ready(decoder, XIM_ROWS_PGM) > ready) {
      /* Keeps the highest count of rows reported so far, so it rises as the planes come in. */
      ready = xim_rows_ready(decoder, XIM_ROWS_PGM);
    }
  }
  /* Tested before xim_feed_end: the rows must be ready on the strength of the bytes fed, without
     being told that no more will come. */
  check(header == XIM_OK && ready == info.height, "the header, and every row ready");
  check(xim_set_source_push(decoder) == XIM_BAD_ARGUMENT, "a new source after the header");
  check(xim_rows_ready(decoder, (xim_layout)99) == 0, "no rows in an unknown layout");
  check(xim_feed_end(decoder) == XIM_OK, "the end");
  check(xim_feed(decoder, file, 1) == XIM_BAD_ARGUMENT, "feeding after the end");
  check(xim_feed_end(decoder) == XIM_BAD_ARGUMENT, "ending twice");
  /* After the end has been declared and with the refused calls behind it, the decoder still has to
     read its planes normally. */
  check(xim_read_image(decoder, &info) == XIM_OK, "the planes");
  row_bytes = xim_row_bytes(decoder, XIM_ROWS_PGM);
  rows = malloc(row_bytes * (size_t)info.height);
  check(rows != NULL &&
            xim_decode_rows(decoder, XIM_ROWS_PGM, 0, info.height, rows, row_bytes) == XIM_OK,
        "every row");
  check(rows != NULL && whole != NULL && whole_size >= row_bytes * (size_t)info.height &&
            memcmp(rows, whole + whole_size - row_bytes * (size_t)info.height,
                   row_bytes * (size_t)info.height) == 0,
        "the pushed rows are the image's");
  free(rows);
  xim_decoder_free(decoder);
  xim_free(whole);
  free(file);
}

/* A record as a caller built against a later release has it: this
   release's, then members this one does not know, which it leaves alone. */
struct later_info {
  /* First in the struct, so the address passed to the library is also the start of the larger
     record. */
  xim_info info;
  /* Filled with 0xA5 before a call, so that a write past the library's own xim_info shows. */
  unsigned char tail[40];
};

/* Returns 1 while each byte of the tail still has the 0xA5 that record_sizes put there. */
static int tail_untouched(const struct later_info* later) {
  size_t i;
  for (i = 0; i < sizeof later->tail; ++i) {
    if (later->tail[i] != 0xA5) return 0;
  }
  return 1;
}

/* Clears the whole record whatever `size` says, then claims `size`. The claim may be smaller than
   the real record, which is how a caller with an older header is imitated. */
static void set_size(xim_info* info, size_t size) {
  memset(info, 0, sizeof *info);
  info->struct_size = (uint32_t)size;
}

/* Each call that takes an xim_info checks its size: an older caller's record
   (without this release's last member) or none is refused with nothing
   done; a later caller's keeps its tail. */
static void record_sizes(const unsigned char* file, size_t size) {
  xim_info info;
  struct later_info later;
  xim_decoder* decoder = xim_decoder_new(NULL);
  /* The offset of `damage` is the size of a record that ends just before it. If a member is ever
     added after `damage`, this has to name the new last one. */
  const size_t older = offsetof(xim_info, damage);
  memset(&later, 0xA5, sizeof later);
  /* The claimed size takes in the tail, so the library is told there is more room than it knows
     how to fill. */
  later.info.struct_size = sizeof later;

  set_size(&info, older);
  check(xim_probe(file, size, &info) == XIM_BAD_ARGUMENT, "probe: an older record");
  set_size(&info, 0);
  check(xim_probe(file, size, &info) == XIM_BAD_ARGUMENT, "probe: a record of no size");
  /* The width of 160 ties this function to rgb.xim. struct_size must also come back as the caller
     set it, not cut down to the library's own size. */
  check(xim_probe(file, size, &later.info) == XIM_OK && later.info.width == 160 &&
            later.info.struct_size == sizeof later && tail_untouched(&later),
        "probe: a later record keeps its tail");

  check(xim_set_source_memory(decoder, file, size) == XIM_OK, "a decoder in memory");
  set_size(&info, older);
  check(xim_get_info(decoder, &info) == XIM_BAD_ARGUMENT, "get_info: before the header");
  check(xim_read_header(decoder, &info) == XIM_BAD_ARGUMENT, "read_header: an older record");
  /* The refusal just before must have consumed nothing, or the header could not be read now. */
  check(xim_read_header(decoder, &later.info) == XIM_OK && later.info.height == 120 &&
            tail_untouched(&later),
        "read_header after a refused record, into a later record");
  check(xim_read_image(decoder, &info) == XIM_BAD_ARGUMENT, "read_image: an older record");
  /* Filled afresh, so that the facts checked next come from xim_read_image and not from the header
     call before it. */
  memset(&later, 0xA5, sizeof later);
  later.info.struct_size = sizeof later;
  /* held[2] is the third plane, the last of an RGB image, so all the colour planes have been gone
     through by then. */
  check(xim_read_image(decoder, &later.info) == XIM_OK &&
            later.info.held[2] == later.info.plane_bytes && tail_untouched(&later),
        "read_image: a later record");
  check(xim_get_info(decoder, &info) == XIM_BAD_ARGUMENT, "get_info: an older record");
  check(xim_get_info(decoder, NULL) == XIM_BAD_ARGUMENT, "get_info: no record");
  check(xim_get_info(NULL, &later.info) == XIM_BAD_ARGUMENT, "get_info: no decoder");
  set_size(&info, sizeof info);
  check(xim_get_info(decoder, &info) == XIM_OK && info.width == 160 && info.damage == 0 &&
            info.colors == 0 && info.kind == XIM_RGB,
        "get_info: the facts");
  xim_decoder_free(decoder);
}

/* The calls 1.1 adds, in order and out of it. */
static void new_calls(void) {
  char path[4096];
  char version[32];
  size_t size = 0;
  unsigned char* rgb;
  unsigned char* mapped;
  size_t mapped_size = 0;
  unsigned char map[256][3];
  /* No count a map could have, so the 216 expected later must have been written by the call. */
  int count = -1;
  xim_info info;
  xim_decoder* decoder;
  /* So low that the example would be refused if these limits ever took effect. */
  const xim_limits few = {1, 1};

  snprintf(version, sizeof version, "%d.%d.%d", XIM_VERSION_MAJOR, XIM_VERSION_MINOR,
           XIM_VERSION_PATCH);
  /* The macros are fixed when this program is compiled and xim_version() answers from the library
     it runs with, so a header and a library that don't belong together fail here. */
  check(strcmp(version, xim_version()) == 0, "the version macros are the library's");
  /* The number is written out, so a change of version has to be made here as well. */
  check(xim_version_number() == XIM_VERSION_NUMBER && XIM_VERSION_NUMBER == 10100,
        "xim_version_number");
  check(strcmp(xim_strerror(XIM_NEED_MORE), "unknown status") != 0, "XIM_NEED_MORE's name");

  snprintf(path, sizeof path, "%s/examples/rgb.xim", XIMCONV_SOURCE_DIR);
  rgb = read_file(path, &size);
  snprintf(path, sizeof path, "%s/examples/colormap.xim", XIMCONV_SOURCE_DIR);
  mapped = read_file(path, &mapped_size);
  check(rgb != NULL && mapped != NULL, "the examples");
  if (rgb == NULL || mapped == NULL) return;

  /* The probe: more needed, then the header's facts; other bytes are none. */
  check(xim_probe(NULL, 0, NULL) == XIM_NEED_MORE, "probe: nothing yet");
  check(xim_probe(NULL, 5, NULL) == XIM_BAD_ARGUMENT, "probe: no bytes");
  check(xim_probe(rgb, 16, NULL) == XIM_NEED_MORE, "probe: 16 bytes of a header");
  check(xim_probe(rgb, 1023, NULL) == XIM_NEED_MORE, "probe: all but a byte of it");
  set_size(&info, sizeof info);
  /* Byte 1024 is the one that turns XIM_NEED_MORE into an answer. The probe gives no author
     string, so the caller has nothing to free after it. */
  check(xim_probe(rgb, 1024, &info) == XIM_OK && info.width == 160 && info.height == 120 &&
            info.kind == XIM_RGB && info.maxval == 255 && info.author == NULL,
        "probe: a whole header's facts");
  /* Eight bytes are too few for a header, yet the answer is a plain no and not XIM_NEED_MORE: a
     start that can't be an Xim file is turned down at once. */
  check(xim_probe("\x89PNG\r\n\x1a\n", 8, NULL) == XIM_NOT_XIM, "probe: a PNG signature");
  record_sizes(rgb, size);

  /* Limits before the header only. */
  decoder = xim_decoder_new(NULL);
  xim_set_source_memory(decoder, mapped, mapped_size);
  check(xim_get_colormap(decoder, map, &count) == XIM_BAD_ARGUMENT, "colormap: before the header");
  check(xim_set_limits(decoder, NULL) == XIM_OK, "limits: the defaults");
  set_size(&info, sizeof info);
  check(xim_read_header(decoder, &info) == XIM_OK && info.kind == XIM_COLORMAPPED,
        "a colour-mapped header");
  check(xim_set_limits(decoder, &few) == XIM_BAD_ARGUMENT, "limits: after the header");
  /* The map lies at bytes 256 to 1023 of the file, 256 entries of 3 bytes. All 768 bytes are
     compared, so the entries past the 216 in use must be copied too. */
  check(xim_get_colormap(decoder, map, &count) == XIM_OK && count == info.colors && count == 216 &&
            memcmp(map, mapped + 256, sizeof map) == 0,
        "colormap: as the file holds it");
  check(xim_get_colormap(decoder, NULL, &count) == XIM_BAD_ARGUMENT, "colormap: no map");
  check(xim_get_colormap(NULL, map, &count) == XIM_BAD_ARGUMENT, "colormap: no decoder");
  /* With limits of 1 this image would be too large, so success shows that the refused call changed
     nothing. */
  check(xim_read_image(decoder, &info) == XIM_OK, "past the refused limits");
  xim_decoder_free(decoder);

  /* A direct image has no map; a cut-short one is damaged. */
  decoder = xim_decoder_new(NULL);
  xim_set_source_memory(decoder, rgb, size / 2);
  /* Both reading calls accept NULL for the record; the facts are fetched afterwards with
     xim_get_info. */
  check(xim_read_header(decoder, NULL) == XIM_OK, "a direct header");
  check(xim_get_colormap(decoder, map, &count) == XIM_BAD_ARGUMENT, "colormap: a direct image");
  check(xim_read_image(decoder, NULL) == XIM_OK, "a cut-short image");
  set_size(&info, sizeof info);
  /* Compared with ==, so a file that merely ends early must not be given any other kind of damage
     as well. */
  check(xim_get_info(decoder, &info) == XIM_OK && info.damage == XIM_DAMAGE_SHORT,
        "get_info: a cut-short file's damage");
  xim_decoder_free(decoder);
  free(rgb);
  free(mapped);
}

/* The rows of one layout, all at once; NULL when the decoder refuses them. */
static unsigned char* rows_of(xim_decoder* decoder, xim_layout layout, int height) {
  const size_t row_bytes = xim_row_bytes(decoder, layout);
  /* The extra byte keeps the request above zero even if row_bytes is 0. NULL from this function
     then means a refused layout or no memory. The caller frees the rows. */
  unsigned char* rows = malloc(row_bytes * (size_t)height + 1);
  if (rows != NULL && xim_decode_rows(decoder, layout, 0, height, rows, row_bytes) != XIM_OK) {
    free(rows);
    rows = NULL;
  }
  return rows;
}

/* The layouts for clients and a scaled picture, against the PPM and PGM
   images of an example of 8 bits. */
static void layouts_example(const char* name) {
  char path[4096];
  size_t size = 0;
  unsigned char* file;
  unsigned char* ppm = NULL;
  unsigned char* pgm = NULL;
  size_t ppm_size = 0;
  size_t pgm_size = 0;
  xim_decoder* decoder;
  xim_info info;
  unsigned char* index;
  unsigned char* rgb;
  unsigned char* rgba16;
  unsigned char* scaled;
  size_t pixels;
  size_t i;
  int k;
  int same = 1;
  snprintf(path, sizeof path, "%s/examples/%s", XIMCONV_SOURCE_DIR, name);
  file = read_file(path, &size);
  if (file == NULL) return;
  check(xim_convert_memory(file, size, XIM_PPM, NULL, &ppm, &ppm_size, NULL) == XIM_OK, name);
  check(xim_convert_memory(file, size, XIM_PGM, NULL, &pgm, &pgm_size, NULL) == XIM_OK, name);
  decoder = xim_decoder_new(NULL);
  memset(&info, 0, sizeof info);
  info.struct_size = sizeof info;
  check(decoder != NULL && xim_set_source_memory(decoder, file, size) == XIM_OK &&
            xim_read_header(decoder, &info) == XIM_OK && xim_read_image(decoder, &info) == XIM_OK,
        "a decoder on the file in memory");
  pixels = (size_t)info.width * (size_t)info.height;
  /* Past each image's header: the last bytes are its samples. */
  if (ppm == NULL || pgm == NULL || ppm_size < 3 * pixels || pgm_size < pixels) same = 0;
  /* One decoder serves three layouts in turn from its first row each time, which a source in
     memory allows and a callback source doesn't: streaming() has a passed row refused. */
  index = rows_of(decoder, XIM_ROWS_INDEX8, info.height);
  rgb = rows_of(decoder, XIM_ROWS_RGB8, info.height);
  rgba16 = rows_of(decoder, XIM_ROWS_RGBA16, info.height);
  check((index != NULL) == (info.kind == XIM_COLORMAPPED), "index rows for a colour map alone");
  check(rgb != NULL && rgba16 != NULL, "RGB and 16-bit RGBA rows");
  /* Stops at the first pixel that differs, since `same` is part of the condition, and the result
     is counted as one check. */
  for (i = 0; same && rgb != NULL && rgba16 != NULL && i < pixels; ++i) {
    const unsigned char* colour = ppm + ppm_size - 3 * pixels + 3 * i;
    /* A pixel of this layout is four samples of 2 bytes in the machine's own byte order, hence 8
       bytes a step and the reading as unsigned short. */
    const unsigned short* wide = (const unsigned short*)(rgba16 + 8 * i);
    /* Multiplying by 257 spreads 8 bits over 16 so that both ends meet: 0 stays 0, 128 becomes
       32896 and 255 becomes 65535. */
    for (k = 0; k < 3; ++k) same &= rgb[3 * i + k] == colour[k] && wide[k] == colour[k] * 257;
    /* The PGM image stands for alpha only where the file has an alpha plane; for the other kinds
       each pixel must be fully opaque. */
    same &= wide[3] == (info.kind == XIM_RGBA ? pgm[pgm_size - pixels + i] * 257 : 65535);
    if (index != NULL) {
      /* Through the header's colour map, black past the colours in use. */
      const unsigned char* entry = file + 256 + 3 * index[i];
      /* With 216 colours in use, index 215 is looked up in the map, while 216 and above must come
         out as 0, 0, 0. */
      for (k = 0; k < 3; ++k) same &= colour[k] == (index[i] < info.colors ? entry[k] : 0);
    }
  }
  check(same, "the layouts' samples are the PPM's and PGM's");
  /* A picture of the image's own size, of RGB rows, is the image. */
  scaled = malloc(3 * pixels);
  check(scaled != NULL &&
            xim_decode_scaled(decoder, XIM_ROWS_RGB8, info.width, info.height, scaled,
                              3 * (size_t)info.width) == XIM_OK &&
            rgb != NULL && memcmp(scaled, rgb, 3 * pixels) == 0,
        "a picture of the image's size");
  check(scaled != NULL && xim_decode_scaled(decoder, XIM_ROWS_RGBA8, 1, 1, scaled, 4) == XIM_OK,
        "a picture of one pixel");
  /* One pixel too wide, with a stride that fits that width, so the size of the picture is what
     gets refused. */
  check(scaled != NULL && xim_decode_scaled(decoder, XIM_ROWS_RGBA8, info.width + 1, 1, scaled,
                                            4 * (size_t)info.width + 4) == XIM_BAD_ARGUMENT,
        "a picture larger than the image");
  /* The stride of 8 is right for one 16-bit RGBA pixel, which leaves the layout as the reason for
     the refusal. */
  check(xim_decode_scaled(decoder, XIM_ROWS_RGBA16, 1, 1, scaled, 8) == XIM_BAD_ARGUMENT,
        "a picture in 16 bits");
  free(scaled);
  free(index);
  free(rgb);
  free(rgba16);
  xim_decoder_free(decoder);
  xim_free(ppm);
  xim_free(pgm);
  free(file);
}

/* Lines a report callback received, each ending in a line feed. */
struct received {
  /* Has to hold an empty string before the first line arrives, because receive() finds its place
     by strlen. */
  char text[4096];
};

/* Appends one line. It arrives without its line feed, which is added here so that the text can be
   compared with xim_messages() as a whole. snprintf cuts off what would not fit and keeps the
   terminating zero. */
static void receive(void* user, const char* line) {
  struct received* got = user;
  size_t length = strlen(got->text);
  snprintf(got->text + length, sizeof got->text - length, "%s\n", line);
}

/* The calls for programs that stream, as a program runs them on a pipe: a
   callback source in pieces, both images named, rows in pieces, the rest
   of the planes read after them; the same bytes as the whole conversion,
   every line to the callback as it is made, and each call's misuse. */
static void streaming(const char* name) {
  char path[4096];
  size_t size = 0;
  unsigned char* file;
  unsigned char* ppm = NULL;
  unsigned char* pgm = NULL;
  size_t ppm_size = 0;
  size_t pgm_size = 0;
  struct pieces pieces;
  struct received got;
  xim_decoder* decoder;
  xim_info info;
  char header[32];
  size_t length = 0;
  /* Room for seven PPM pixels, the largest piece taken below; seven PGM samples need a third of
     it. */
  unsigned char piece[3 * 7];
  int row;
  int same = 1;
  size_t at_ppm = 0;
  size_t at_pgm = 0;
  snprintf(path, sizeof path, "%s/examples/%s", XIMCONV_SOURCE_DIR, name);
  file = read_file(path, &size);
  check(file != NULL, path);
  if (file == NULL) return;
  /* Cut short inside the last plane, whose shortfall is said after the rows. */
  size -= 500;
  /* The references are made from the same shortened file, so the samples filled in for the missing
     bytes are compared as well. */
  check(xim_convert_memory(file, size, XIM_PPM, NULL, &ppm, &ppm_size, NULL) == XIM_OK &&
            xim_convert_memory(file, size, XIM_PGM, NULL, &pgm, &pgm_size, NULL) == XIM_OK,
        "the whole conversions");

  check(xim_set_report(NULL, receive, &got) == XIM_BAD_ARGUMENT, "report: no decoder");
  check(xim_set_source_name(NULL, "x") == XIM_BAD_ARGUMENT, "source name: no decoder");
  check(xim_set_layouts(NULL, 0) == XIM_BAD_ARGUMENT, "layouts: no decoder");
  check(xim_set_output_name(NULL, XIM_ROWS_PPM, "x") == XIM_BAD_ARGUMENT,
        "output name: no decoder");
  check(xim_finish(NULL) == XIM_BAD_ARGUMENT, "finish: no decoder");
  /* This call answers with a flag and not a status, so 0 here means no. */
  check(xim_read_failed(NULL) == 0, "read_failed: no decoder");
  decoder = xim_decoder_new(NULL);
  got.text[0] = '\0';
  pieces.bytes = file;
  pieces.size = size;
  pieces.at = 0;
  check(xim_set_report(decoder, receive, &got) == XIM_OK, "report");
  check(xim_set_source_callback(decoder, read_pieces, &pieces) == XIM_OK, "a callback source");
  check(xim_set_source_name(decoder, "'the pipe'") == XIM_OK, "source name");
  check(xim_set_layouts(decoder, 1u << 30) == XIM_BAD_ARGUMENT, "layouts: an unknown one");
  /* Must come before the header. With both images asked for, all four planes of rgba.xim are
     needed, and the last of them is left to be read while its rows are decoded. */
  check(xim_set_layouts(decoder, XIM_LAYOUT_BIT(XIM_ROWS_PPM) | XIM_LAYOUT_BIT(XIM_ROWS_PGM)) ==
            XIM_OK,
        "layouts");
  check(xim_set_output_name(decoder, (xim_layout)0, "x") == XIM_BAD_ARGUMENT,
        "output name: an unknown layout");
  check(xim_set_output_name(decoder, XIM_ROWS_PGM, "'a.pgm'") == XIM_OK, "output name");
  check(xim_finish(decoder) == XIM_BAD_ARGUMENT, "finish: before the planes");
  memset(&info, 0, sizeof info);
  info.struct_size = sizeof info;
  check(xim_read_header(decoder, &info) == XIM_OK, "the header");
  check(xim_set_layouts(decoder, 0) == XIM_BAD_ARGUMENT, "layouts: after the header");
  check(xim_set_source_name(decoder, "x") == XIM_BAD_ARGUMENT, "source name: after the header");
  /* Refused until xim_read_image has succeeded, although the size of the image is already known. */
  check(xim_image_header(decoder, XIM_PPM, header, sizeof header, &length) == XIM_BAD_ARGUMENT,
        "image header: before the planes");
  check(xim_read_image(decoder, &info) == XIM_OK, "the planes");
  /* The shortened plane has not been reached yet, so its shortfall can't have been reported. A
     line here would mean the plane was read ahead of its rows. */
  check(got.text[0] == '\0', "the last plane is read as its rows are");
  check(xim_image_header(decoder, XIM_PPM, header, 5, &length) == XIM_BAD_ARGUMENT,
        "image header: too little room");
  /* `length` is the header's byte count, and it becomes the offset where the samples begin in the
     reference image. */
  check(xim_image_header(decoder, XIM_PPM, header, sizeof header, &length) == XIM_OK &&
            length < ppm_size && memcmp(header, ppm, length) == 0,
        "the PPM header");
  at_ppm = length;
  check(xim_image_header(decoder, XIM_PGM, header, sizeof header, &length) == XIM_OK &&
            length < pgm_size && memcmp(header, pgm, length) == 0,
        "the PGM header");
  at_pgm = length;
  /* The image has everything these rows would need, but the layout wasn't among those given to
     xim_set_layouts. */
  check(xim_decode_row_piece(decoder, XIM_ROWS_RGBA8, 0, 0, 1, piece) == XIM_BAD_ARGUMENT,
        "row piece: a layout not asked for");
  /* For a width of 128 this asks for pixels 125 to 131, of which the last four don't exist. */
  check(
      xim_decode_row_piece(decoder, XIM_ROWS_PPM, 0, info.width - 3, 7, piece) == XIM_BAD_ARGUMENT,
      "row piece: past the row's end");
  check(xim_decode_row_piece(decoder, XIM_ROWS_PPM, info.height, 0, 1, piece) == XIM_BAD_ARGUMENT,
        "row piece: past the last row");
  /* Rows must go in order, and both images take their piece of a row before the next row begins,
     because the last plane comes from the callback and can't be read again. */
  for (row = 0; row < info.height; ++row) {
    int first;
    for (first = 0; first < info.width; first += 7) {
      /* The width need not be a multiple of seven: 128 pixels make 18 pieces of 7 and one of 2. */
      const int count = info.width - first < 7 ? info.width - first : 7;
      /* `&=` still makes the call after an earlier mismatch, so the stream keeps moving and the
         later rows are decoded in their turn. memcmp is skipped where the decoding failed. */
      same &= xim_decode_row_piece(decoder, XIM_ROWS_PPM, row, first, count, piece) == XIM_OK &&
              memcmp(piece, ppm + at_ppm, 3 * (size_t)count) == 0;
      at_ppm += 3 * (size_t)count;
      same &= xim_decode_row_piece(decoder, XIM_ROWS_PGM, row, first, count, piece) == XIM_OK &&
              memcmp(piece, pgm + at_pgm, (size_t)count) == 0;
      at_pgm += (size_t)count;
    }
  }
  /* Both offsets must also end exactly at the size of their image, so no sample is missing or left
     over. */
  check(same && at_ppm == ppm_size && at_pgm == pgm_size, "the rows in pieces");
  check(xim_decode_row_piece(decoder, XIM_ROWS_PGM, 0, 0, 1, piece) == XIM_BAD_ARGUMENT,
        "row piece: a row the stream has passed");
  check(xim_finish(decoder) == XIM_OK, "finish");
  /* Lines passed to the callback are kept by the decoder as well, and both records must be the
     same text. */
  check(strncmp(got.text, "unable to complete channel: ", 28) == 0 &&
            strcmp(got.text, xim_messages(decoder)) == 0,
        "the shortfall, to the callback as it is made");
  check(xim_read_failed(decoder) == 0, "a short file is no failed read");
  xim_decoder_free(decoder);

  /* A read failure, and a decoder whose image is refused after it was read. */
  decoder = xim_decoder_new(NULL);
  /* The 12 bytes leave out the string's terminating zero. Being unable to read a header does count
     as a failed read, unlike the short plane above. */
  check(xim_set_source_memory(decoder, "not an image", 12) == XIM_OK &&
            xim_read_header(decoder, NULL) == XIM_NOT_XIM && xim_read_failed(decoder) != 0,
        "read_failed: no header");
  xim_decoder_free(decoder);
  xim_free(ppm);
  xim_free(pgm);
  free(file);
}

/* PNG from C: the memory conversion is xim_write_png with its defaults; the
   options record, a writer that fails and a call before the planes. */
struct grown {
  unsigned char bytes[1 << 16];
  size_t size;
  /* Never more than sizeof bytes. It must not be below `size` either, or the subtraction in
     append() would wrap; png_example therefore sets `size` back to 0 before each write. */
  size_t room; /* what it takes before it fails */
};

/* Takes a block whole or not at all. A refusal returns 0 with an error number set, and the bytes
   already held stay as they were. */
static size_t append(void* user, const void* bytes, size_t size, int* error) {
  struct grown* g = user;
  if (size > g->room - g->size) {
    *error = 28; /* ENOSPC */
    return 0;
  }
  memcpy(g->bytes + g->size, bytes, size);
  g->size += size;
  return size;
}

#if defined(XIMCONV_WITH_PNG)
/* Whether `bytes` hold `text`, its terminating zero left out, and a zero
   inside it taken as one. */
static int holds_n(const unsigned char* bytes, size_t size, const char* text, size_t n) {
  size_t i;
  /* Written as i + n <= size so that a text longer than the bytes gives no match instead of a
     wrapped bound. memcmp is used because PNG data holds zeros, where a string search would stop. */
  for (i = 0; i + n <= size; ++i) {
    if (memcmp(bytes + i, text, n) == 0) return 1;
  }
  return 0;
}
/* sizeof counts the zeros inside the text, so the argument has to be a string literal; a pointer
   would give the pointer's own size. */
#define holds(bytes, size, text) holds_n((bytes), (size), (text), sizeof(text) - 1)
#endif

static void png_example(const char* name) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  /* Static because its buffer is 64 KiB, and so it starts out zeroed: with `room` at 0, the two
     early calls below have nowhere to write. */
  static struct grown written;
  char path[4096];
  size_t size = 0;
  unsigned char* file;
  unsigned char* out = NULL;
  size_t out_size = 0;
  xim_decoder* decoder;
  xim_png_options options;
  const xim_png_text texts[2] = {{"Thumb::URI", "file:///a.xim"}, {"Thumb::MTime", "1"}};
  snprintf(path, sizeof path, "%s/examples/%s", XIMCONV_SOURCE_DIR, name);
  file = read_file(path, &size);
  check(file != NULL, path);
  if (file == NULL) return;
  decoder = xim_decoder_new(NULL);
  xim_set_source_memory(decoder, file, size);
  check(xim_write_png(decoder, append, &written, NULL) == XIM_BAD_ARGUMENT,
        "PNG before the header");
  xim_read_header(decoder, NULL);
  check(xim_write_png(decoder, append, &written, NULL) == XIM_BAD_ARGUMENT,
        "PNG before the planes");
  check(xim_read_image(decoder, NULL) == XIM_OK, name);
#if defined(XIMCONV_WITH_PNG)
  check(xim_convert_memory(file, size, XIM_PNG, NULL, &out, &out_size, NULL) == XIM_OK, name);
  check(out != NULL && out_size > 8 && memcmp(out, signature, 8) == 0, "a PNG signature");
  written.size = 0;
  /* The whole PNG has to fit in the 64 KiB buffer; a larger example would make append() fail here. */
  written.room = sizeof written.bytes;
  /* The planes are read once and written out several times, so a finished PNG must leave the
     decoder ready for another. */
  check(xim_write_png(decoder, append, &written, NULL) == XIM_OK && written.size == out_size &&
            memcmp(written.bytes, out, out_size) == 0,
        "xim_write_png's defaults give xim_convert_memory's PNG");
  /* Members left at zero ask for the defaults, and struct_size has to be set before the record is
     used. */
  memset(&options, 0, sizeof options);
  options.struct_size = sizeof options;
  options.threads = 3;
  options.compression_level = 9;
  options.texts = texts;
  options.text_count = 2;
  written.size = 0;
  /* In a tEXt chunk the keyword, a zero and the text follow the chunk's type directly, so one
     search covers them all. The second text is split into two literals because \01 would be read
     as a single octal escape. */
  check(xim_write_png(decoder, append, &written, &options) == XIM_OK &&
            holds(written.bytes, written.size, "tEXtThumb::URI\0file:///a.xim") &&
            holds(written.bytes, written.size,
                  "tEXtThumb::MTime\0"
                  "1"),
        "xim_write_png with texts");
  /* Without its alpha plane, an RGBA image's IHDR says RGB (colour type 2);
     any other keeps its own. */
  options.ignore_alpha = 1;
  written.size = 0;
  /* Byte 25 is the colour type: 8 bytes of signature, 4 of length, 4 of chunk type, 4 of width, 4
     of height and 1 of bit depth come before it. */
  check(xim_write_png(decoder, append, &written, &options) == XIM_OK && written.size > 25 &&
            written.bytes[25] == (out[25] == 6 ? 2 : out[25]),
        "xim_write_png ignoring alpha");
  options.ignore_alpha = 0;
  written.size = 0;
  /* Half the size of the default PNG, so that the writer gives up partway through the image. */
  written.room = out_size / 2;
  check(xim_write_png(decoder, append, &written, &options) == XIM_WRITE_ERROR,
        "a writer that fails");
  options.struct_size = sizeof options - 1;
  check(xim_write_png(decoder, append, &written, &options) == XIM_BAD_ARGUMENT,
        "an options record too small");
  /* The options are NULL here, as in the successful call above, so the missing writer is what is
     refused. */
  check(xim_write_png(decoder, NULL, &written, NULL) == XIM_BAD_ARGUMENT, "no writer");
#else
  (void)signature;
  (void)options;
  (void)texts;
  check(xim_write_png(decoder, append, &written, NULL) == XIM_UNSUPPORTED, "a build without PNG");
  check(xim_convert_memory(file, size, XIM_PNG, NULL, &out, &out_size, NULL) == XIM_UNSUPPORTED,
        "a build without PNG");
#endif
  xim_free(out);
  xim_decoder_free(decoder);
  free(file);
}

int main(void) {
  const char text[] = "plain text, not an image";
  /* A value that is never followed as a pointer. Together with out_size at 1 it shows that a
     failed conversion overwrites both results and doesn't just leave them alone. */
  unsigned char* out = (unsigned char*)1;
  size_t out_size = 1;
  char* messages = NULL;
  /* The first member is the limit on pixels: 100, against the 160 * 120 = 19200 of rgb.xim. */
  xim_limits limits = {100, 0};
  size_t size = 0;
  char path[4096];
  unsigned char* rgb;

  convert_example("rgb.xim", "P6\n160 120\n255\n", "P5\n160 120\n255\n", 160 * 120);
  convert_example("rgba.xim", "P6\n128 96\n255\n", "P5\n128 96\n255\n", 128 * 96);
  convert_example("colormap.xim", "P6\n160 120\n255\n", "P5\n160 120\n255\n", 160 * 120);
  decode_example("rgba.xim");
  decode_example("colormap.xim");
  push_example("rgba.xim");
  new_calls();
  layouts_example("rgba.xim");
  layouts_example("rgb.xim");
  layouts_example("colormap.xim");
  streaming("rgba.xim");
  png_example("rgba.xim");
  png_example("colormap.xim");

  /* sizeof text - 1 leaves the terminating zero out of the 24 bytes given as the file. */
  check(xim_convert_memory(text, sizeof text - 1, XIM_PPM, NULL, &out, &out_size, &messages) ==
            XIM_NOT_XIM,
        "a text file is not an Xim file");
  check(out == NULL && out_size == 0, "no image after a failure");
  /* The messages are there after a failure as well, and must be freed. They are compared in full,
     so the wording, the order and the line feeds are all fixed here. */
  check(messages != NULL && strcmp(messages,
                                   "ReadXimHeader: unable to read file header\n"
                                   "can't read xim header\n"
                                   "can't read Xim file\n") == 0,
        "the reader's lines, then the program's");
  xim_free(messages);

  snprintf(path, sizeof path, "%s/examples/rgb.xim", XIMCONV_SOURCE_DIR);
  rgb = read_file(path, &size);
  check(rgb != NULL && xim_convert_memory(rgb, size, XIM_PPM, &limits, &out, &out_size,
                                          &messages) == XIM_TOO_LARGE,
        "past the pixel limit");
  /* Only the end of the line is compared, with the limit as the caller set it. */
  check(messages != NULL && strstr(messages, "more than the limit of 100\n") != NULL,
        "the limit's line");
  xim_free(messages);
  free(rgb);

  check(strcmp(xim_strerror(XIM_NOT_XIM), "not an Xim file") == 0, "xim_strerror");
  check(strcmp(xim_strerror(XIM_NEED_MORE), "more bytes are needed") == 0, "XIM_NEED_MORE's name");
  check(strcmp(xim_version(), XIMCONV_VERSION) == 0, "xim_version");
  /* Nothing is counted: the call has to return without doing anything, as free(NULL) does. */
  xim_free(NULL);

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
