/* A program outside the tree that hosts the library: converts the Xim file
   it is given to PPM on standard output, as `ximconv FILE` does. */
#include <stdio.h>
#include <stdlib.h>
#include <xim.h>

int main(int argc, char** argv) {
  FILE* in = argc == 2 ? fopen(argv[1], "rb") : NULL;
  static unsigned char file[1 << 22];
  size_t size = in != NULL ? fread(file, 1, sizeof file, in) : 0;
  unsigned char* ppm = NULL;
  size_t ppm_size = 0;
  char* messages = NULL;
  int status = xim_convert_memory(file, size, XIM_PPM, NULL, &ppm, &ppm_size, &messages);
  if (in != NULL) fclose(in);
  if (messages != NULL) fputs(messages, stderr);
  if (status != XIM_OK) {
    fprintf(stderr, "consumer (xim %s): %s\n", xim_version(), xim_strerror(status));
    return 1;
  }
  fwrite(ppm, 1, ppm_size, stdout);
  xim_free(ppm);
  xim_free(messages);
  return 0;
}
