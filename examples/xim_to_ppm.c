/* Converts the Xim file named on the command line to a PPM image on
   standard output, through the library's decoder: the header, then the
   planes, then one row at a time in the PPM's own layout. A file is read a
   band at a time, so a large image takes no more memory than a small one.

     cc -o xim_to_ppm xim_to_ppm.c $(pkg-config --cflags --libs xim)
     ./xim_to_ppm image.xim > image.ppm
*/
#include <stdio.h>
#include <stdlib.h>
#include <xim.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE.xim > FILE.ppm\n", argv[0]);
    return 2;
  }
  FILE* file = fopen(argv[1], "rb");
  if (file == NULL) {
    perror(argv[1]);
    return 1;
  }
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY); /* a PPM is bytes, not text */
#endif

  xim_decoder* decoder = xim_decoder_new(NULL); /* NULL: the C heap */
  xim_info info = {0};
#if defined(XIM_VERSION_NUMBER) && XIM_VERSION_NUMBER >= 10100
  info.struct_size = sizeof info; /* the record as this program knows it */
#endif
  unsigned char* row = NULL;
  int status = decoder != NULL ? XIM_OK : XIM_NO_MEMORY;
  if (status == XIM_OK) status = xim_set_source_fd(decoder, fileno(file));
  if (status == XIM_OK) status = xim_read_header(decoder, &info);
  if (status == XIM_OK) status = xim_read_image(decoder, &info);
  size_t row_bytes = 0;
  if (status == XIM_OK) {
    row_bytes = xim_row_bytes(decoder, XIM_ROWS_PPM);
    row = malloc(row_bytes > 0 ? row_bytes : 1);
    if (row == NULL) status = XIM_NO_MEMORY;
  }
  if (status == XIM_OK) {
    printf("P6\n%d %d\n%u\n", (int)info.width, (int)info.height, (unsigned)info.maxval);
    /* Rows of no columns have no bytes to write, however many there are. */
    for (int32_t y = 0; row_bytes > 0 && y < info.height && status == XIM_OK; y++) {
      status = xim_decode_rows(decoder, XIM_ROWS_PPM, y, 1, row, row_bytes);
      if (status == XIM_OK && fwrite(row, 1, row_bytes, stdout) != row_bytes)
        status = XIM_WRITE_ERROR;
    }
    if (status == XIM_OK && fflush(stdout) != 0) status = XIM_WRITE_ERROR;
  }

  /* What the decoder reported: a file cut short, samples clamped. */
  if (decoder != NULL) fputs(xim_messages(decoder), stderr);
  if (status != XIM_OK) fprintf(stderr, "%s: %s\n", argv[1], xim_strerror(status));
  free(row);
  xim_decoder_free(decoder);
  fclose(file);
  return status == XIM_OK ? 0 : 1;
}
