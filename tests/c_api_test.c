/* The library's interface from C: whole conversions of the examples, a
   damaged file and a file that is no Xim image, the decoder from a callback
   and fed in pieces, and the statuses' names.
   Prints one line per failed check and a summary; exits non-zero on any. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xim.h"

static int passed = 0;
static int failed = 0;

static void check(int ok, const char* what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    printf("FAILED: %s\n", what);
  }
}

static unsigned char* read_file(const char* path, size_t* size) {
  FILE* in = fopen(path, "rb");
  unsigned char* bytes = NULL;
  long length;
  if (in == NULL) return NULL;
  if (fseek(in, 0, SEEK_END) == 0 && (length = ftell(in)) >= 0 && fseek(in, 0, SEEK_SET) == 0) {
    bytes = malloc((size_t)length + 1);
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
  if (file == NULL) return;
  check(xim_convert_memory(file, size, XIM_PPM, NULL, &out, &out_size, &messages) == XIM_OK, name);
  check(out != NULL && out_size == strlen(ppm_header) + 3 * pixels &&
            memcmp(out, ppm_header, strlen(ppm_header)) == 0,
        "the PPM image's header and size");
  check(messages != NULL && messages[0] == '\0', "no messages for a whole file");
  xim_free(out);
  xim_free(messages);
  check(xim_convert_memory(file, size, XIM_PGM, NULL, &out, &out_size, NULL) == XIM_OK, name);
  check(out != NULL && out_size == strlen(pgm_header) + pixels &&
            memcmp(out, pgm_header, strlen(pgm_header)) == 0,
        "the PGM image's header and size");
  xim_free(out);

  /* Cut short inside the first plane: converted, and the shortfall said. */
  check(xim_convert_memory(file, 1024 + pixels / 2, XIM_PPM, NULL, &out, &out_size, &messages) ==
            XIM_OK,
        "a damaged file converts");
  check(messages != NULL && strncmp(messages, "unable to complete channel: ", 28) == 0,
        "a damaged file's shortfall");
  xim_free(out);
  xim_free(messages);
  free(file);
}

/* A source that gives the file 100 bytes at a time. */
struct pieces {
  const unsigned char* bytes;
  size_t size;
  size_t at;
};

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
  if (file == NULL) return;
  check(xim_convert_memory(file, size, XIM_PPM, NULL, &whole, &whole_size, NULL) == XIM_OK, name);
  decoder = xim_decoder_new(NULL);
  pieces.bytes = file;
  pieces.size = size;
  pieces.at = 0;
  check(decoder != NULL && xim_set_source_callback(decoder, read_pieces, &pieces) == XIM_OK,
        "a decoder on a callback");
  check(xim_read_header(decoder, &info) == XIM_OK && info.maxval == 255, "the header's facts");
  check(xim_read_image(decoder, &info) == XIM_OK && info.held[0] == info.plane_bytes,
        "the planes, whole");
  row_bytes = xim_row_bytes(decoder, XIM_ROWS_PPM);
  rows = malloc(row_bytes * (size_t)info.height);
  check(rows != NULL &&
            xim_decode_rows(decoder, XIM_ROWS_PPM, 0, info.height, rows, row_bytes) == XIM_OK,
        "every row");
  check(rows != NULL && whole != NULL && whole_size >= row_bytes * (size_t)info.height &&
            memcmp(rows, whole + whole_size - row_bytes * (size_t)info.height,
                   row_bytes * (size_t)info.height) == 0,
        "the decoder's rows are the image's");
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
  int header = XIM_NEED_MORE;
  int ready = 0;
  snprintf(path, sizeof path, "%s/examples/%s", XIMCONV_SOURCE_DIR, name);
  file = read_file(path, &size);
  if (file == NULL) return;
  check(xim_convert_memory(file, size, XIM_PGM, NULL, &whole, &whole_size, NULL) == XIM_OK, name);
  decoder = xim_decoder_new(NULL);
  check(xim_feed(decoder, file, 10) == XIM_BAD_ARGUMENT, "feeding before the push source is set");
  check(xim_feed_end(decoder) == XIM_BAD_ARGUMENT, "ending before the push source is set");
  check(xim_set_source_push(NULL) == XIM_BAD_ARGUMENT, "a push source for no decoder");
  check(xim_set_source_push(decoder) == XIM_OK, "a push source");
  check(xim_feed(NULL, file, 10) == XIM_BAD_ARGUMENT, "feeding no decoder");
  check(xim_feed(decoder, NULL, 10) == XIM_BAD_ARGUMENT, "feeding ten bytes from NULL");
  check(xim_feed(decoder, NULL, 0) == XIM_OK, "feeding nothing from NULL");
  check(xim_read_image(decoder, &info) == XIM_BAD_ARGUMENT, "the planes before the header");
  check(xim_rows_ready(decoder, XIM_ROWS_PGM) == 0 && xim_rows_ready(NULL, XIM_ROWS_PGM) == 0,
        "no rows before the header");
  check(xim_read_header(decoder, &info) == XIM_NEED_MORE, "no header in no bytes");
  check(xim_decode_rows(decoder, XIM_ROWS_PGM, 0, 1, row, sizeof row) == XIM_BAD_ARGUMENT,
        "no rows before the header");
  for (at = 0; at < size; at += 997) {
    check(xim_feed(decoder, file + at, size - at < 997 ? size - at : 997) == XIM_OK, "a piece");
    if (header == XIM_NEED_MORE) header = xim_read_header(decoder, &info);
    if (header == XIM_OK && xim_rows_ready(decoder, XIM_ROWS_PGM) > ready) {
      ready = xim_rows_ready(decoder, XIM_ROWS_PGM);
    }
  }
  check(header == XIM_OK && ready == info.height, "the header, and every row ready");
  check(xim_set_source_push(decoder) == XIM_BAD_ARGUMENT, "a new source after the header");
  check(xim_rows_ready(decoder, (xim_layout)99) == 0, "no rows in an unknown layout");
  check(xim_feed_end(decoder) == XIM_OK, "the end");
  check(xim_feed(decoder, file, 1) == XIM_BAD_ARGUMENT, "feeding after the end");
  check(xim_feed_end(decoder) == XIM_BAD_ARGUMENT, "ending twice");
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

int main(void) {
  const char text[] = "plain text, not an image";
  unsigned char* out = (unsigned char*)1;
  size_t out_size = 1;
  char* messages = NULL;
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

  check(xim_convert_memory(text, sizeof text - 1, XIM_PPM, NULL, &out, &out_size, &messages) ==
            XIM_NOT_XIM,
        "a text file is not an Xim file");
  check(out == NULL && out_size == 0, "no image after a failure");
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
  check(messages != NULL && strstr(messages, "more than the limit of 100\n") != NULL,
        "the limit's line");
  xim_free(messages);
  free(rgb);

  check(strcmp(xim_strerror(XIM_NOT_XIM), "not an Xim file") == 0, "xim_strerror");
  check(strcmp(xim_strerror(XIM_NEED_MORE), "more bytes are needed") == 0, "XIM_NEED_MORE's name");
  check(strcmp(xim_version(), XIMCONV_VERSION) == 0, "xim_version");
  xim_free(NULL);

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
