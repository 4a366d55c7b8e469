/* The floor for a batch (bench/batch_bench.py): the file operations a
   batch must make, on N threads, with no conversion. Each file is opened,
   checked with fstat(2) and read whole with pread(2); its image, and for a
   file named a*.xim its alpha image, are written aside (created with
   O_EXCL beside their final names, written in one write(2) each of the
   sizes ximconv writes for a 160 x 120 image) and renamed into place. What
   it takes is what the kernel (the page cache, the directory's lock) costs
   a batch; what ximconv takes beyond it is the program's.

     batch_floor THREADS OUTDIR FILE...  */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kInput = 1 << 17, kImage = 57615, kAlpha = 19215 };

static char** files;
static int file_count;
static const char* out_dir;
static atomic_int next_file;

static void WriteAside(const char* name, const char* suffix, const unsigned char* bytes,
                       size_t size) {
  char temporary[4096];
  char final_name[4096];
  snprintf(temporary, sizeof temporary, "%s/.floor-%s%s", out_dir, name, suffix);
  snprintf(final_name, sizeof final_name, "%s/%s%s", out_dir, name, suffix);
  const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 || write(fd, bytes, size) != (ssize_t)size || close(fd) != 0) exit(1);
  if (rename(temporary, final_name) != 0) exit(1);
}

static void* Work(void* unused) {
  (void)unused;
  unsigned char* input = malloc(kInput);
  unsigned char* output = calloc(kImage, 1);
  if (input == NULL || output == NULL) exit(1);
  for (int i = atomic_fetch_add(&next_file, 1); i < file_count;
       i = atomic_fetch_add(&next_file, 1)) {
    const int fd = open(files[i], O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) exit(1);
    if (pread(fd, input, kInput, 0) < 0) exit(1);
    close(fd);
    char name[4096];
    const char* base = strrchr(files[i], '/');
    base = base != NULL ? base + 1 : files[i];
    snprintf(name, sizeof name, "%s", base);
    char* dot = strrchr(name, '.');
    if (dot != NULL) *dot = '\0';
    WriteAside(name, ".ppm", output, kImage);
    if (name[0] == 'a') WriteAside(name, ".alpha.pgm", output, kAlpha);
  }
  free(input);
  free(output);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int threads = atoi(argv[1]);
  out_dir = argv[2];
  files = argv + 3;
  file_count = argc - 3;
  pthread_t ids[256];
  const int count = threads < 1 ? 1 : threads > 256 ? 256 : threads;
  for (int t = 1; t < count; ++t) pthread_create(&ids[t], NULL, Work, NULL);
  Work(NULL);
  for (int t = 1; t < count; ++t) pthread_join(ids[t], NULL);
  return 0;
}
