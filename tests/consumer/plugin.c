/* A plugin that carries its own copy of the library: a host that loads it
   finds plugin_convert alone. Were the xim_ names exported too, two such
   plugins loaded into one host would call into each other's copies. */
#include <stddef.h>
#include <xim.h>

__attribute__((visibility("default"))) int plugin_convert(const void* file, size_t size,
                                                          unsigned char** ppm, size_t* ppm_size) {
  return xim_convert_memory(file, size, XIM_PPM, NULL, ppm, ppm_size, NULL);
}
