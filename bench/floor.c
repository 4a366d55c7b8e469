/* The floor for bench/run.py: the least a program must do to turn an Xim
   file into ximconv's bytes, done as fast as plain C does it. No checks
   beyond what its own images need, no messages, no care for short files or
   odd headers; but its loops are written for the compiler to vectorise
   (`restrict` pointers, one plain loop a job) and it is built for the
   machine it runs on (-O3 -march=native), so that it does not flatter the
   program it is measured against.

     floor [-alphaout=FILE|-] XIMFILE > OUT
     floor [-alphaout=FILE|-] < XIMFILE > OUT      (or from a pipe)

   From a regular file it reads the planes each output needs in bands of
   256 KiB with pread(2), as a copy with `dd bs=256K` would, and writes each
   output in blocks of 256 KiB with write(2). From a pipe it must hold what
   a program reading forward must hold: every plane an output needs before
   the last one it needs (red and green for the PPM of an RGB image), in
   memory taken in huge pages where the system gives them, while the last
   one is read a band at a time as its rows are written; what no output
   needs is read and dropped.

   It takes the well-formed 8-bit and 16-bit images bench/run.py makes
   (ximgen's), whose samples never need clamping. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBlock = 1 << 18, kBand = 1 << 18, kHeader = 1024, kLargePage = 1 << 21 };

typedef struct {
  int fd;
  unsigned char* bytes; /* kBlock, and room for the largest row past it */
  size_t used;
} Output;

static void Flush(Output* out) {
  for (size_t done = 0; done < out->used;) {
    const ssize_t n = write(out->fd, out->bytes + done, out->used - done);
    if (n <= 0) exit(1);
    done += (size_t)n;
  }
  out->used = 0;
}

/* Room for `size` bytes. A row is never split: the buffer has a row's room
   past its block, and a full block is written whole, so that every write
   but the last starts and ends on a page boundary of the output. */
static unsigned char* Room(Output* out, size_t size) {
  if (out->used >= kBlock) {
    const size_t rest = out->used - kBlock;
    out->used = kBlock;
    Flush(out);
    memmove(out->bytes, out->bytes + kBlock, rest);
    out->used = rest;
  }
  unsigned char* at = out->bytes + out->used;
  out->used += size;
  return at;
}

static void Header(Output* out, const char* magic, long width, long height, unsigned maxval) {
  char text[64];
  const int n = snprintf(text, sizeof text, "%s\n%ld %ld\n%u\n", magic, width, height, maxval);
  memcpy(Room(out, (size_t)n), text, (size_t)n);
}

static void Interleave(unsigned char* restrict o, const unsigned char* restrict r,
                       const unsigned char* restrict g, const unsigned char* restrict b, long n) {
  for (long c = 0; c < n; ++c) {
    o[3 * c] = r[c];
    o[3 * c + 1] = g[c];
    o[3 * c + 2] = b[c];
  }
}

/* Two-byte samples as 16-bit stores: the high byte 0, the low byte the
   plane's, in the output's big-endian order. The stores may fall on odd
   addresses (the header's length decides), hence the unaligned type. */
typedef uint16_t Sample16 __attribute__((aligned(1), may_alias));

static uint16_t BigEndian(unsigned char v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return (uint16_t)(v << 8);
#else
  return v;
#endif
}

static void InterleaveWide(Sample16* restrict o, const unsigned char* restrict r,
                           const unsigned char* restrict g, const unsigned char* restrict b,
                           long n) {
  for (long c = 0; c < n; ++c) {
    o[3 * c] = BigEndian(r[c]);
    o[3 * c + 1] = BigEndian(g[c]);
    o[3 * c + 2] = BigEndian(b[c]);
  }
}

static void Widen(Sample16* restrict o, const unsigned char* restrict a, long n) {
  for (long c = 0; c < n; ++c) o[c] = BigEndian(a[c]);
}

/* Four bytes a pixel from a table padded to four, each store overlapping
   the next pixel's; the row's room in the output has a byte to spare. */
static void Lookup(unsigned char* restrict o, const uint32_t* restrict table,
                   const unsigned char* restrict index, long n) {
  for (long c = 0; c < n; ++c) memcpy(o + 3 * c, &table[index[c]], 4);
}

/* Reads `size` bytes from the stream, all of them or exits. */
static void ReadAll(int fd, unsigned char* at, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, at, size);
    if (n <= 0) exit(1);
    at += n;
    size -= (size_t)n;
  }
}

static void ReadAt(int fd, unsigned char* at, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = pread(fd, at, size, offset);
    if (n <= 0) exit(1);
    at += n;
    size -= (size_t)n;
    offset += n;
  }
}

/* Memory for a held plane, on 2 MiB boundaries in whole 2 MiB pages. */
static unsigned char* HeldPlane(size_t size) {
  const size_t rounded = (size + kLargePage - 1) / kLargePage * kLargePage;
  void* memory = NULL;
  if (posix_memalign(&memory, kLargePage, rounded) != 0) exit(1);
  madvise(memory, rounded, MADV_HUGEPAGE);
  return memory;
}

int main(int argc, char** argv) {
  const char* alpha_name = NULL;
  int arg = 1;
  if (argc > 1 && strncmp(argv[1], "-alphaout=", 10) == 0) alpha_name = argv[arg++] + 10;
  const int in = arg < argc ? open(argv[arg], O_RDONLY) : 0;
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) return 1;
  const int from_file = S_ISREG(st.st_mode);
  if (!from_file) fcntl(in, F_SETPIPE_SZ, 1 << 20);
  unsigned char header[kHeader];
  if (from_file) {
    ReadAt(in, header, kHeader, 0);
  } else {
    ReadAll(in, header, kHeader);
  }
  const long width = atol((const char*)header + 16);
  const long height = atol((const char*)header + 24);
  const int channels = atoi((const char*)header + 40);
  const long bpl = atol((const char*)header + 43) != 0 ? atol((const char*)header + 43) : width;
  const int bits = atoi((const char*)header + 52) != 0 ? atoi((const char*)header + 52) : 8;
  const unsigned maxval = channels == 1 ? 255 : (1U << bits) - 1;
  const int wide = maxval > 255;
  const size_t plane = (size_t)bpl * (size_t)height;
  uint32_t table[256];
  for (int i = 0; i < 256; ++i) memcpy(&table[i], header + 256 + 3 * i, 3);

  const int alpha_only = alpha_name != NULL && strcmp(alpha_name, "-") == 0;
  const int image = !alpha_only;
  const int alpha = alpha_name != NULL;
  /* The planes the outputs are made of, by bit. */
  unsigned needed = 0;
  if (image) needed |= channels == 1 ? 1u : 7u;
  if (alpha && channels == 4) needed |= 8u;
  int last = -1;
  for (int p = 0; p < channels; ++p) {
    if (needed & (1u << p)) last = p;
  }

  const long band_rows = bpl > 0 && bpl < kBand ? kBand / bpl : 1;
  const size_t pixel = (size_t)3 * (wide ? 2 : 1);
  Output outputs[2] = {{1, NULL, 0}, {1, NULL, 0}};
  Output* ppm = &outputs[0];
  Output* pgm = &outputs[1];
  if (image) ppm->bytes = malloc(kBlock + pixel * (size_t)width + 64);
  if (alpha) {
    pgm->fd = alpha_only ? 1 : open(alpha_name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    pgm->bytes = malloc(kBlock + 2 * (size_t)width + 64);
    if (pgm->fd < 0) return 1;
  }
  if ((image && ppm->bytes == NULL) || (alpha && pgm->bytes == NULL)) return 1;
  if (image) Header(ppm, "P6", width, height, maxval);
  if (alpha) Header(pgm, "P5", width, height, maxval);

  /* Row r of plane p is at rows[p] + (r - first[p]) * bpl. */
  const unsigned char* rows[4] = {NULL, NULL, NULL, NULL};
  long first[4] = {0, 0, 0, 0};
  unsigned char* bands[4] = {NULL, NULL, NULL, NULL};
  const size_t band_bytes = (size_t)band_rows * (size_t)bpl;
  for (int p = 0; p < channels; ++p) {
    if (!(needed & (1u << p))) continue;
    if (!from_file && p < last) {
      unsigned char* held = HeldPlane(plane);
      ReadAll(in, held, plane);
      rows[p] = held;
    } else {
      bands[p] = malloc(band_bytes);
      if (bands[p] == NULL) return 1;
      rows[p] = bands[p];
    }
  }
  if (!from_file) {
    /* The planes before the last one needed that no output needs. */
    unsigned char* scratch = malloc(kBand);
    if (scratch == NULL) return 1;
    for (int p = 0; p < last; ++p) {
      if (needed & (1u << p)) continue;
      for (size_t done = 0; done < plane; done += kBand) {
        ReadAll(in, scratch, plane - done < kBand ? plane - done : kBand);
      }
    }
    free(scratch);
  }

  for (long r0 = 0; r0 < height; r0 += band_rows) {
    const long count = height - r0 < band_rows ? height - r0 : band_rows;
    for (int p = 0; p < channels; ++p) {
      if (bands[p] == NULL) continue;
      if (from_file) {
        ReadAt(in, bands[p], (size_t)count * (size_t)bpl,
               (off_t)(kHeader + (size_t)p * plane + (size_t)r0 * (size_t)bpl));
      } else {
        ReadAll(in, bands[p], (size_t)count * (size_t)bpl);
      }
      first[p] = r0;
    }
    for (long r = r0; r < r0 + count; ++r) {
      const unsigned char* row[4];
      for (int p = 0; p < 4; ++p) {
        row[p] = rows[p] != NULL ? rows[p] + (size_t)(r - first[p]) * (size_t)bpl : NULL;
      }
      if (image) {
        unsigned char* o = Room(ppm, pixel * (size_t)width);
        if (channels == 1) {
          Lookup(o, table, row[0], width);
        } else if (wide) {
          InterleaveWide((Sample16*)o, row[0], row[1], row[2], width);
        } else {
          Interleave(o, row[0], row[1], row[2], width);
        }
      }
      if (alpha) {
        unsigned char* o = Room(pgm, (size_t)width * (wide ? 2 : 1));
        if (channels < 4) {
          memset(o, 0, (size_t)width * (wide ? 2 : 1));
        } else if (wide) {
          Widen((Sample16*)o, row[3], width);
        } else {
          memcpy(o, row[3], (size_t)width);
        }
      }
    }
  }
  if (image) Flush(ppm);
  if (alpha) Flush(pgm);
  if (!from_file) {
    /* What is left of the input, as the program reads it. */
    unsigned char* scratch = malloc(kBand);
    if (scratch == NULL) return 1;
    while (read(in, scratch, kBand) > 0) {
    }
  }
  return 0;
}
