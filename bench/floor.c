/* The floor for bench/run.py: the least a program must do to turn an Xim
   file into ximconv's bytes. It maps the input, converts it in one plain
   loop a row at a time into a buffer, and writes that with write(2): no
   checks beyond what its own images need, no messages, no care for short
   files or odd headers.

     floor [-alphaout=FILE|-] XIMFILE > OUT

   It takes the well-formed 8-bit and 16-bit images bench/run.py makes
   (ximgen's), whose samples never need clamping. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBuffer = 1 << 18 };

static unsigned char out_buffer[kBuffer];
static size_t out_used;

static void Flush(int fd) {
  for (size_t done = 0; done < out_used;) {
    const ssize_t n = write(fd, out_buffer + done, out_used - done);
    if (n <= 0) exit(1);
    done += (size_t)n;
  }
  out_used = 0;
}

static unsigned char* Room(int fd, size_t size) {
  if (out_used + size > kBuffer) Flush(fd);
  unsigned char* at = out_buffer + out_used;
  out_used += size;
  return at;
}

static void Header(int fd, const char* magic, long width, long height, unsigned maxval) {
  char text[64];
  const int n = snprintf(text, sizeof text, "%s\n%ld %ld\n%u\n", magic, width, height, maxval);
  memcpy(Room(fd, (size_t)n), text, (size_t)n);
}

int main(int argc, char** argv) {
  const char* alpha_name = NULL;
  int arg = 1;
  if (argc > 2 && strncmp(argv[1], "-alphaout=", 10) == 0) alpha_name = argv[arg++] + 10;
  const int in = open(argv[arg], O_RDONLY);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) return 1;
  const unsigned char* file = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, in, 0);
  if (file == MAP_FAILED) return 1;
  const long width = atol((const char*)file + 16);
  const long height = atol((const char*)file + 24);
  const int channels = atoi((const char*)file + 40);
  const long bpl = atol((const char*)file + 43) != 0 ? atol((const char*)file + 43) : width;
  const int bits = atoi((const char*)file + 52) != 0 ? atoi((const char*)file + 52) : 8;
  const unsigned maxval = channels == 1 ? 255 : (1U << bits) - 1;
  const size_t plane = (size_t)bpl * (size_t)height;
  const unsigned char* p0 = file + 1024;
  const unsigned char* map = file + 256;
  const int wide = maxval > 255;

  const int alpha_only = alpha_name != NULL && strcmp(alpha_name, "-") == 0;
  if (!alpha_only) {
    Header(1, "P6", width, height, maxval);
    for (long r = 0; r < height; ++r) {
      const unsigned char* red = p0 + (size_t)r * bpl;
      unsigned char* o = Room(1, (size_t)width * 3 * (wide ? 2 : 1));
      if (channels == 1) {
        for (long c = 0; c < width; ++c, o += 3) memcpy(o, map + 3 * red[c], 3);
      } else if (wide) {
        for (long c = 0; c < width; ++c, o += 6) {
          o[0] = 0, o[1] = red[c], o[2] = 0, o[3] = red[plane + c], o[4] = 0;
          o[5] = red[2 * plane + c];
        }
      } else {
        for (long c = 0; c < width; ++c, o += 3) {
          o[0] = red[c], o[1] = red[plane + c], o[2] = red[2 * plane + c];
        }
      }
    }
    Flush(1);
  }
  if (alpha_name != NULL) {
    const int fd = alpha_only ? 1 : open(alpha_name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return 1;
    Header(fd, "P5", width, height, maxval);
    for (long r = 0; r < height; ++r) {
      const unsigned char* a = p0 + 3 * plane + (size_t)r * bpl;
      unsigned char* o = Room(fd, (size_t)width * (wide ? 2 : 1));
      if (channels < 4) {
        memset(o, 0, (size_t)width * (wide ? 2 : 1));
      } else if (wide) {
        for (long c = 0; c < width; ++c) o[2 * c] = 0, o[2 * c + 1] = a[c];
      } else {
        memcpy(o, a, (size_t)width);
      }
    }
    Flush(fd);
  }
  return 0;
}
