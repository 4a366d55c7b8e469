// The whole conversion in memory.
#include <csetjmp>

#include "convert.h"
#include "imagelib.h"
#include "xim.h"

namespace {

// A fatal error jumps back here instead of ending the program. Nothing
// between the jump and its target has a destructor to skip: the record and
// the outputs live outside it, and ConvertXim holds its rows by plain
// pointers.
std::jmp_buf fatal_return;

[[noreturn]] void ReturnFromFatal() { std::longjmp(fatal_return, 1); }

}  // namespace

MemoryConversion ConvertXimBytes(const std::uint8_t* bytes, std::size_t size, bool want_ppm,
                                 bool want_pgm, std::int64_t max_pixels) {
  MemoryConversion result;
  std::string* const saved_text = pm_setdiagnostictext(&result.messages);
  const FatalHandler saved_handler = pm_setfatalhandler(ReturnFromFatal);
  // Named as the command line names an image on standard output.
  FILE* const image_out = want_ppm ? pm_openmemory(&result.ppm, "standard output") : nullptr;
  FILE* const alpha_out = want_pgm ? pm_openmemory(&result.pgm, "standard output") : nullptr;
  XimRecord xim;
  if (setjmp(fatal_return) == 0) {
    if (ReadXimBytes(bytes, size, &xim) == 0) pm_error("can't read Xim file");
    ConvertXim(xim, image_out, alpha_out, max_pixels);
    if (image_out != nullptr) pm_flush(image_out);
    if (alpha_out != nullptr) pm_flush(alpha_out);
    result.converted = true;
  }
  pm_setfatalhandler(saved_handler);
  // Closing flushes nothing more after a failure: the command line's output
  // would have stopped there too, and an image cut short is no image.
  if (image_out != nullptr) pm_close(image_out);
  if (alpha_out != nullptr) pm_close(alpha_out);
  pm_setdiagnostictext(saved_text);
  if (!result.converted) {
    result.ppm.clear();
    result.pgm.clear();
  }
  return result;
}
