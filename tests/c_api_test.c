/* The library's interface from C: whole conversions of the examples, a
   damaged file and a file that is no Xim image, and the statuses' names.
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
  check(strcmp(xim_version(), XIMCONV_VERSION) == 0, "xim_version");
  xim_free(NULL);

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
