// The whole conversion in memory.
#include <algorithm>
#include <csetjmp>
#include <exception>

#include "convert.h"
#include "imagelib.h"
#include "reader.h"

namespace {

// A fatal error jumps back here instead of ending the program. Nothing
// between the jump and its target has a destructor to skip: the record and
// the outputs live outside it, and ConvertXim holds its rows by plain
// pointers.
std::jmp_buf fatal_return;

[[noreturn]] void ReturnFromFatal() { std::longjmp(fatal_return, 1); }

// Room for the images the record makes, so that they are written once
// rather than copied at every doubling: samples of two bytes above 8 bits,
// and a header of at most 32 bytes. Only the pixels `max_pixels` lets
// through are reserved, and nothing where the sizes do not fit in memory
// anyway, which the writing then reports.
void ReserveImages(const XimRecord& xim, bool want_ppm, bool want_pgm, std::int64_t max_pixels,
                   MemoryConversion* result) {
  // Width and height are each below 2^31, so the product fits; the caps
  // keep every size below, in a width that cannot overflow.
  const std::int64_t pixels =
      std::min(std::int64_t{std::max(xim.width, 0)} * std::max(xim.height, 0), max_pixels);
  const std::int64_t sample_bytes = xim.bits_channel > 8 ? 2 : 1;
  const auto limit = static_cast<std::int64_t>(result->ppm.max_size() / 8);
  if (pixels > limit / 8) return;
  const std::int64_t pgm = pixels * sample_bytes + 32;
  const std::int64_t ppm = 3 * pixels * sample_bytes + 32;
  // Only room asked for ahead: where memory cannot give it, the writing
  // reports what it could not have.
  try {
    if (want_ppm) result->ppm.reserve(static_cast<std::size_t>(ppm));
    if (want_pgm) result->pgm.reserve(static_cast<std::size_t>(pgm));
  } catch (const std::exception&) {
  }
}

}  // namespace

MemoryConversion ConvertXimBytes(const std::uint8_t* bytes, std::size_t size, bool want_ppm,
                                 bool want_pgm, std::int64_t max_pixels) {
  MemoryConversion result;
  std::string* const saved_text = pm_setdiagnostictext(&result.messages);
  const FatalHandler saved_handler = pm_setfatalhandler(ReturnFromFatal);
  // Set inside the jump's reach, as opening a stream may itself fail (with
  // no descriptor left); volatile, so that they hold after a jump.
  FILE* volatile image_out = nullptr;
  FILE* volatile alpha_out = nullptr;
  XimRecord xim;
  if (setjmp(fatal_return) == 0) {
    // An image that outgrows memory throws from its string; the program,
    // which writes to descriptors, says "out of memory" where this does.
    try {
      // Named as the command line names an image on standard output.
      if (want_ppm) image_out = pm_openmemory(&result.ppm, "standard output");
      if (want_pgm) alpha_out = pm_openmemory(&result.pgm, "standard output");
      if (ReadXimBytes(bytes, size, &xim) == 0) pm_error("can't read Xim file");
      ReserveImages(xim, want_ppm, want_pgm, max_pixels, &result);
      ConvertXim(xim, image_out, alpha_out, max_pixels);
      if (image_out != nullptr) pm_flush(image_out);
      if (alpha_out != nullptr) pm_flush(alpha_out);
      result.converted = true;
    } catch (const std::exception&) {
      result.ppm.clear();
      result.ppm.shrink_to_fit();
      result.pgm.clear();
      result.pgm.shrink_to_fit();
      pm_message("out of memory");
    }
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
