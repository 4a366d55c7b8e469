// The Xim reader. It keeps no state of its own: each read is given where
// its bytes come from, where its lines go and how it allocates.
#include "xim.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "reader.h"

void XimSay(const XimReport& report, const char* format, ...) {
  char small[1024];
  std::va_list args;
  va_start(args, format);
  std::va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length >= 0 && static_cast<std::size_t>(length) >= sizeof small) {
    if (auto* large = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1))) {
      std::vsnprintf(large, static_cast<std::size_t>(length) + 1, format, args);
      report.line(report.context, large);
      std::free(large);
      va_end(args);
      return;
    }
  }
  va_end(args);
  report.line(report.context, small);
}

namespace {

// Records what made the read fail, for a caller that asked.
void Failed(const XimReader& reader, XimReadFailure failure) {
  if (reader.failure != nullptr) *reader.failure = failure;
}

bool IsSpace(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// How far the parse of a number got in the bytes it was given: in the
// white space before it, just past its sign, or in its digits; and where it
// stopped. A parse that stopped at the end of the bytes given, short of the
// header's end, is open: more bytes could still change it.
struct NumberScan {
  enum Part { kBlank, kSign, kDigits } part = kBlank;
  bool negative = false;
  std::uint32_t magnitude = 0;  // the digits so far, modulo 2^32
  int end = 0;

  std::uint32_t Value() const { return negative ? 0U - magnitude : magnitude; }
};

// Parses a decimal number from `offset` in the first `size` bytes, running
// on past the field while white space or digits continue, but never past
// the header. The arithmetic is modulo 2^32, so the value is the low 32 bits
// of the number written.
NumberScan ScanNumber(const std::uint8_t* bytes, int offset, int size) {
  NumberScan scan;
  int i = offset;
  while (i < size && IsSpace(bytes[i])) ++i;
  if (i < size && (bytes[i] == '+' || bytes[i] == '-')) {
    scan.part = NumberScan::kSign;
    scan.negative = bytes[i] == '-';
    ++i;
  }
  for (; i < size && IsDigit(bytes[i]); ++i) {
    scan.part = NumberScan::kDigits;
    scan.magnitude = scan.magnitude * 10 + static_cast<std::uint32_t>(bytes[i] - '0');
  }
  scan.end = i;
  return scan;
}

std::uint32_t ParseNumber(const std::uint8_t* header, int offset) {
  return ScanNumber(header, offset, kXimHeaderSize).Value();
}

std::int32_t Low32(std::uint32_t value) { return static_cast<std::int32_t>(value); }
std::int16_t Low16(std::uint32_t value) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
}

// Copies the text at `offset` up to its first zero byte or the header's end.
// Returns false only when the copy could not be allocated.
bool CopyText(const XimReader& reader, const std::uint8_t* header, int offset,
              HeapArray<char>* text) {
  if (header[offset] == 0) return true;
  const auto* start = reinterpret_cast<const char*>(header + offset);
  const std::size_t length = strnlen(start, static_cast<std::size_t>(kXimHeaderSize - offset));
  *text = AllocateArray<char>(*reader.allocator, length + 1, true);
  if (*text == nullptr) return false;
  std::memcpy(text->get(), start, length);
  return true;
}

// The number of colour entries a colour-mapped image really has, saying so
// where the header's count is cut to it.
int UsableColors(const XimReader& reader, int ncolors) {
  if (ncolors > kXimColormapEntries) {
    XimSay(reader.report,
           "ReadXimHeader: %d colours declared, but the colour map holds %d; using %d", ncolors,
           kXimColormapEntries, kXimColormapEntries);
  } else if (ncolors < 0) {
    XimSay(reader.report, "ReadXimHeader: negative number of colours %d; using none", ncolors);
  }
  if (UsableColorCount(ncolors) != ncolors) AddDamage(reader.report, XIM_DAMAGE_COLORS);
  return UsableColorCount(ncolors);
}

// What makes a header an Xim header, in the order the reader checks it:
// each number and the value it must have, and the line a header gets that
// has another.
struct HeaderCheck {
  int offset;
  std::int32_t value;
  const char* complaint;
};
constexpr HeaderCheck kHeaderChecks[] = {
    {xim_field::kHeaderSize, kXimHeaderSize, "ReadXimHeader: header size mismatch"},
    {xim_field::kVersion, kXimVersion, "ReadXimHeader: incorrect Image_file version"},
};

// The first check a whole header fails, or nullptr.
const HeaderCheck* FailedCheck(const std::uint8_t* header) {
  for (const HeaderCheck& check : kHeaderChecks) {
    if (Low32(ParseNumber(header, check.offset)) != check.value) return &check;
  }
  return nullptr;
}

// Files that people mistake for Xim files, by their first bytes: what each
// is, and for compressed data the command that restores what is inside, and
// for compress's data, which old archives are full of, a second one for the
// many systems that have gzip but no uncompress.
struct Signature {
  std::string_view magic;
  const char* what;
  const char* decompress;  // nullptr for an image
  const char* or_decompress;
};
constexpr Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n", "a PNG image", nullptr, nullptr},
    {"GIF87a", "a GIF image", nullptr, nullptr},
    {"GIF89a", "a GIF image", nullptr, nullptr},
    {"\xff\xd8\xff", "a JPEG image", nullptr, nullptr},
    {{"II*\0", 4}, "a TIFF image", nullptr, nullptr},
    {{"MM\0*", 4}, "a TIFF image", nullptr, nullptr},
    {"\x1f\x8b", "gzip-compressed data", "gunzip -c", nullptr},
    {"\x1f\x9d", "compress'd data", "uncompress -c", "gzip -dc"},
    {"BZh", "bzip2-compressed data", "bunzip2 -c", nullptr},
    {{"\xfd"
      "7zXZ\0",
      6},
     "xz-compressed data",
     "unxz -c",
     nullptr},
    {"\x28\xb5\x2f\xfd", "zstd-compressed data", "unzstd -c", nullptr},
    {"PK\x03\x04", "a zip archive", "unzip -p", nullptr},
};

// After a header that is no Xim header, says what the file looks like when
// its first bytes are a well-known signature.
void ReportSignature(const XimReader& reader, const std::uint8_t* bytes, std::size_t size) {
  const std::string_view start(reinterpret_cast<const char*>(bytes), size);
  for (const Signature& s : kSignatures) {
    if (start.substr(0, s.magic.size()) != s.magic) continue;
    if (s.or_decompress != nullptr) {
      XimSay(reader.report,
             "the file looks like %s: decompress it first ('%s FILE | ximconv' or '%s FILE | "
             "ximconv')",
             s.what, s.decompress, s.or_decompress);
    } else if (s.decompress != nullptr) {
      XimSay(reader.report, "the file looks like %s: decompress it first ('%s FILE | ximconv')",
             s.what, s.decompress);
    } else {
      XimSay(reader.report, "the file looks like %s, not an Xim image", s.what);
    }
    return;
  }
  // P1 to P7 and a white-space byte: a PBM, PGM, PPM or PAM image.
  if (size >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7' && IsSpace(bytes[2])) {
    XimSay(reader.report, "the file looks like a PPM, PGM or PBM image already, not an Xim image");
  }
}

// Reads up to `size` bytes: all of them unless the input ends or fails.
std::size_t ReadInput(const XimReader& reader, void* buffer, std::size_t size, int* error) {
  return reader.source.read(reader.source.context, buffer, size, error);
}

}  // namespace

void ReportShortChannel(const XimReader& in, std::uint64_t got, std::uint64_t wanted) {
  const auto percent = static_cast<int>(std::uint64_t{100} * got / wanted);
  XimSay(in.report, "unable to complete channel: %u / %u (%d%%)", static_cast<unsigned>(got),
         static_cast<unsigned>(wanted), percent);
  AddDamage(in.report, XIM_DAMAGE_SHORT);
}

int ReadImageChannelWith(const XimReader& in, std::uint8_t* buffer, std::uint32_t* length) {
  const std::size_t wanted = *length;
  int error = 0;
  const std::size_t got = ReadInput(in, buffer, wanted, &error);
  if (got < wanted) {
    ReportShortChannel(in, got, wanted);
    *length = static_cast<std::uint32_t>(got);
  }
  // Only the end of the file makes a short plane; a failing disk or a
  // directory on standard input is an error, not an image of zeros.
  if (error != 0) {
    XimSay(in.report, "ReadImageChannel: error reading %s: %s", in.source.name,
           std::strerror(error));
    Failed(in, XimReadFailure::kReadError);
    return 0;
  }
  return 1;
}

namespace {

// Reads one plane at the record's current data_size, which a short read
// lowers for every later plane. False after a read error.
bool ReadPlane(const XimReader& in, XimRecord* xim, XimPlane* plane) {
  const int read = ReadImageChannelWith(in, plane->data.get(), &xim->data_size);
  plane->filled = xim->data_size;
  return read != 0;
}

}  // namespace

namespace {

void* HeapAllocate(void* /*context*/, std::size_t size, bool zeroed, bool /*plane*/,
                   std::size_t* mapped) {
  *mapped = 0;
  const std::size_t bytes = size > 0 ? size : 1;
  return zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
}

void HeapRelease(void* /*context*/, void* memory, std::size_t /*mapped*/) { std::free(memory); }

}  // namespace

const XimAllocator kXimHeap{HeapAllocate, HeapRelease, nullptr};

void XimDeleter::operator()(void* memory) const {
  if (memory == nullptr) return;
  if (allocator == nullptr) {
    std::free(memory);
  } else {
    allocator->release(allocator->context, memory, mapped);
  }
}

namespace {

int ReadHeaderFrom(const XimReader& in, XimRecord* xim) {
  *xim = XimRecord{};
  std::uint8_t header[kXimHeaderSize];
  int error = 0;
  const std::size_t got = ReadInput(in, header, kXimHeaderSize, &error);
  if (got != kXimHeaderSize) {
    // A file that ends early is short; a failing read says why.
    if (error != 0) {
      XimSay(in.report, "ReadXimHeader: error reading %s: %s", in.source.name,
             std::strerror(error));
      Failed(in, XimReadFailure::kReadError);
    } else {
      XimSay(in.report, "ReadXimHeader: unable to read file header");
      Failed(in, XimReadFailure::kNotXim);
      ReportSignature(in, header, got);
    }
    return 0;
  }
  if (ParseXimHeaderWith(in, header, xim) == 0) {
    // A header whose version reads 3 starts with no other format's
    // signature, so only a file of another kind gets a line here.
    ReportSignature(in, header, kXimHeaderSize);
    return 0;
  }
  return 1;
}

}  // namespace

namespace {

// The numbers of a whole header that passes the checks, normalised: the
// depth, the bytes per line and the plane size as the planes are read. The
// colour count is left as the header has it.
void ParseNumbers(const std::uint8_t* header, XimRecord* xim) {
  namespace f = xim_field;
  xim->width = Low32(ParseNumber(header, f::kWidth));
  xim->height = Low32(ParseNumber(header, f::kHeight));
  xim->ncolors = Low16(ParseNumber(header, f::kColors));
  xim->nchannels = Low16(ParseNumber(header, f::kChannels));
  xim->bytes_per_line = Low16(ParseNumber(header, f::kBytesPerLine));
  xim->bits_channel = Low16(ParseNumber(header, f::kBitsPerChannel));

  if (xim->bits_channel == 0) xim->bits_channel = 8;
  if (xim->bits_channel == 24) {
    xim->nchannels = 3;
    xim->bits_channel = 8;
  }
  if (xim->bytes_per_line == 0) {
    if (xim->nchannels == 1 && xim->bits_channel == 1) {
      // Eight pixels to a byte, in 32-bit arithmetic as the format's writers
      // did it; the sum wraps instead of overflowing.
      const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(xim->width) + 7U);
      xim->bytes_per_line = Low16(static_cast<std::uint32_t>(sum / 8));
    } else {
      xim->bytes_per_line = Low16(static_cast<std::uint32_t>(xim->width));
    }
  }
  xim->data_size = static_cast<std::uint32_t>(std::int64_t{xim->bytes_per_line} * xim->height);
  // A colour map means nothing to an image of samples.
  if (xim->nchannels == 3 && xim->bits_channel == 8) xim->ncolors = 0;
}

// Whether the first `size` bytes of `trial`, whose other bytes are zeros,
// can begin a header that passes every check in `pending` (a bit for each
// of kHeaderChecks). The numbers are taken in the order they lie: one that
// the bytes leave open, or that they have not reached, is finished in the
// shortest way each of its forms (no sign, '+', '-') allows that gives the
// value checked for, modulo 2^32 as the parse counts, and the rest is tried
// on what that makes. Ten digits reach any value, so a number that cannot
// be finished within the header cannot be finished at all; and a number's
// digits that run on into the next field make both right only where the
// whole header, checked at the end, says so.
bool CouldBegin(std::uint8_t* trial, int size, unsigned pending) {
  if (pending == 0) return FailedCheck(trial) == nullptr;
  int next = -1;
  for (int i = 0; i < static_cast<int>(std::size(kHeaderChecks)); ++i) {
    if ((pending & (1U << i)) != 0 &&
        (next < 0 || kHeaderChecks[i].offset < kHeaderChecks[next].offset)) {
      next = i;
    }
  }
  const HeaderCheck& check = kHeaderChecks[next];
  const unsigned rest = pending & ~(1U << next);
  const bool begun = check.offset < size;
  const NumberScan scan = ScanNumber(trial, check.offset, size);
  if (begun && scan.end < size) return CouldBegin(trial, size, rest);  // decided by the bytes
  const int at = begun ? size : check.offset;
  const auto want = static_cast<std::uint32_t>(check.value);
  // How the number may go on from where it stands: as it is, or, before it
  // has a sign or a digit, with either sign first.
  const struct {
    char sign;
    bool negative;
  } forms[] = {{0, scan.negative}, {'+', false}, {'-', true}};
  const bool can_sign = !begun || scan.part == NumberScan::kBlank;
  for (const auto& form : forms) {
    if (form.sign != 0 && !can_sign) continue;
    const std::uint32_t magnitude = scan.part == NumberScan::kDigits ? scan.magnitude : 0;
    const std::uint32_t target = form.negative ? 0U - want : want;
    // The digits d, of `digits` places, that make magnitude * 10^digits + d
    // what the value needs; with none, the number as it stands.
    std::uint64_t place = 1;  // 10^digits, held at 2^40 once past 2^32
    std::uint32_t scale = 1;  // 10^digits modulo 2^32
    for (int digits = 0; digits <= 10; ++digits,
             place = std::min<std::uint64_t>(place * 10, std::uint64_t{1} << 40), scale *= 10) {
      const std::uint32_t d = target - magnitude * scale;
      if (place <= UINT32_MAX && d >= place) continue;
      const int length = (form.sign != 0 ? 1 : 0) + digits;
      if (at + length > kXimHeaderSize) break;
      int i = at;
      if (form.sign != 0) trial[i++] = static_cast<std::uint8_t>(form.sign);
      std::uint32_t left = d;
      for (int k = digits - 1; k >= 0; --k, left /= 10) {
        trial[i + k] = static_cast<std::uint8_t>('0' + left % 10);
      }
      const bool could = CouldBegin(trial, std::max(size, at + length), rest);
      std::memset(trial + at, 0, static_cast<std::size_t>(length));
      if (could) return true;
      break;  // longer digits only take more room
    }
  }
  return false;
}

}  // namespace

XimHeaderVerdict ProbeXimHeader(const std::uint8_t* bytes, std::size_t size, XimRecord* xim) {
  std::uint8_t header[kXimHeaderSize] = {};
  const std::size_t given = std::min<std::size_t>(size, kXimHeaderSize);
  if (given > 0) std::memcpy(header, bytes, given);
  if (given < kXimHeaderSize) {
    return CouldBegin(header, static_cast<int>(given), (1U << std::size(kHeaderChecks)) - 1)
               ? XimHeaderVerdict::kUndecided
               : XimHeaderVerdict::kInvalid;
  }
  if (FailedCheck(header) != nullptr) return XimHeaderVerdict::kInvalid;
  *xim = XimRecord{};
  ParseNumbers(header, xim);
  return XimHeaderVerdict::kValid;
}

int ParseXimHeaderWith(const XimReader& reader, const std::uint8_t* header, XimRecord* xim) {
  namespace f = xim_field;
  if (const HeaderCheck* failed = FailedCheck(header)) {
    XimSay(reader.report, "%s", failed->complaint);
    Failed(reader, XimReadFailure::kNotXim);
    return 0;
  }
  ParseNumbers(header, xim);

  if (!CopyText(reader, header, f::kAuthor, &xim->author)) {
    XimSay(reader.report, "ReadXimHeader: can't calloc author string");
    Failed(reader, XimReadFailure::kMemory);
    return 0;
  }
  if (!CopyText(reader, header, f::kDate, &xim->date)) {
    XimSay(reader.report, "ReadXimHeader: can't calloc date string");
    Failed(reader, XimReadFailure::kMemory);
    return 0;
  }
  if (!CopyText(reader, header, f::kProgram, &xim->program)) {
    XimSay(reader.report, "ReadXimHeader: can't calloc program string");
    Failed(reader, XimReadFailure::kMemory);
    return 0;
  }

  if (XimKindOf(xim->nchannels, xim->bits_channel) == XimKind::kColormapped) {
    xim->ncolors = static_cast<std::int16_t>(UsableColors(reader, xim->ncolors));
    // The whole map, entries past the count too, for callers that want the
    // file's palette as it is.
    xim->colors = AllocateArray<ColorEntry>(*reader.allocator, kXimColormapEntries, true);
    if (xim->colors == nullptr) {
      XimSay(reader.report, "ReadXimHeader: can't calloc colors");
      Failed(reader, XimReadFailure::kMemory);
      return 0;
    }
    const std::uint8_t* rgb = header + f::kColormap;
    for (int i = 0; i < kXimColormapEntries; ++i, rgb += 3) {
      xim->colors[i] = {0, rgb[0], rgb[1], rgb[2]};
    }
  }
  return 1;
}

namespace {

// The planes of a source that can be read at any place, left there: each
// gets what a reading from start to end would have given it, from the
// source's size, with the same lines for those that come up short.
void LeavePlanesInSource(const XimReader& in, XimRecord* xim) {
  std::uint64_t at = in.source.position(in.source.context);
  const auto planes = PlanesOf(*xim);
  for (int p = 0; p < XimPlaneCount(*xim); ++p) {
    XimPlane* plane = planes[p];
    const std::uint32_t size = xim->data_size;
    const std::uint64_t left = in.source.end > at ? in.source.end - at : 0;
    const auto got = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, left));
    if (got < size) {
      ReportShortChannel(in, got, size);
      xim->data_size = got;
    }
    plane->in_source = true;
    plane->offset = at;
    plane->filled = got;
    at += got;
  }
  xim->source = in.source;
}

}  // namespace

std::uint64_t XimDropBytes(const XimSource& source, std::uint8_t* scratch, std::size_t capacity,
                           std::uint64_t size, int* error) {
  std::uint64_t got = 0;
  *error = 0;
  while (got < size) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size - got));
    const std::size_t n = source.read(source.context, scratch, piece, error);
    got += n;
    if (n < piece) break;
  }
  return got;
}

int DropImageChannelWith(const XimReader& in, std::uint32_t* length) {
  // Read in pieces of a megabyte where there is one, as a plane is read
  // whole, and in small ones on the stack where there is not.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::uint8_t small[1 << 12];
  const HeapArray<std::uint8_t> large =
      *length > sizeof small ? AllocateArray<std::uint8_t>(*in.allocator, kPiece, false) : nullptr;
  std::uint8_t* scratch = large != nullptr ? large.get() : small;
  const std::size_t piece = large != nullptr ? kPiece : sizeof small;
  int error = 0;
  const auto got =
      static_cast<std::uint32_t>(XimDropBytes(in.source, scratch, piece, *length, &error));
  if (got < *length) {
    ReportShortChannel(in, got, *length);
    *length = got;
  }
  if (error != 0) {
    XimSay(in.report, "ReadImageChannel: error reading %s: %s", in.source.name,
           std::strerror(error));
    Failed(in, XimReadFailure::kReadError);
    return 0;
  }
  return 1;
}

namespace {

// Which planes, by bit (1 for plane 0, 2 green, 4 blue, 8 alpha), the
// outputs are made of.
unsigned PlanesFor(const XimRecord& xim, XimOutputs outputs) {
  switch (XimKindOf(xim.nchannels, xim.bits_channel)) {
    case XimKind::kColormapped:
      return outputs.ppm ? 1U : 0U;
    case XimKind::kDirect:
      return (outputs.ppm ? 7U : 0U) | (outputs.pgm && HasAlphaPlane(xim.nchannels) ? 8U : 0U);
    default:
      return 0;
  }
}

// Only rows of 8 to 16 bits, or colour-mapped ones, never clamp, and only
// they give no line of their own that would otherwise come after every
// line of the reader.
bool RowsSayNothing(const XimRecord& xim) {
  const XimKind layout = XimKindOf(xim.nchannels, xim.bits_channel);
  return layout == XimKind::kColormapped ||
         (layout == XimKind::kDirect && xim.bits_channel >= 8 && xim.bits_channel <= 16);
}

// The planes `needed` for the rows, from a source read forward: those
// before the last one needed are read into memory, or read and dropped where
// no output needs them, and the last is left in the stream.
int ReadNeededFrom(const XimReader& in, XimRecord* xim, unsigned needed) {
  const auto planes = PlanesOf(*xim);
  const int count = XimPlaneCount(*xim);
  int last = -1;
  for (int p = 0; p < count; ++p) {
    if ((needed & (1U << p)) != 0) last = p;
  }
  for (int p = 0; p < count; ++p) {
    XimPlane& plane = *planes[p];
    if (p == last) {
      plane.streamed = true;
      plane.filled = xim->data_size;
      xim->source = in.source;
      break;
    }
    if ((needed & (1U << p)) == 0) {
      if (DropImageChannelWith(in, &xim->data_size) == 0) return 0;
      plane.dropped = true;
      plane.filled = xim->data_size;
      continue;
    }
    plane.data = AllocatePlane(*in.allocator, xim->data_size, p == 0);
    if (!plane) {
      XimSay(in.report, "ReadXimImage: can't malloc %s",
             p == 0 ? "pixmap data" : "rgb channel data");
      Failed(in, XimReadFailure::kMemory);
      return 0;
    }
    if (!ReadPlane(in, xim, &plane)) return 0;
  }
  return 1;
}

int ReadImageFrom(const XimReader& in, XimRecord* xim, const XimOutputs* outputs = nullptr) {
  xim->pixmap_data = {};
  xim->green_data = {};
  xim->blue_data = {};
  xim->alpha_data = {};

  // The exact product, not data_size: 32767 x 131077 wraps to a small size
  // and would read the colour planes out of the red one. A negative product,
  // or a plane of 2 GB or more, is in no file this format was made for, and
  // the size would otherwise go unchecked to the allocator.
  const std::int64_t plane_size = std::int64_t{xim->bytes_per_line} * xim->height;
  if (plane_size < 0 || plane_size > std::numeric_limits<std::int32_t>::max()) {
    XimSay(in.report, "ReadXimImage: %d bytes per line by %d lines is not a valid plane size",
           xim->bytes_per_line, xim->height);
    Failed(in, XimReadFailure::kBadPlaneSize);
    return 0;
  }

  // A size below what has been read already is no size to go by (a file in
  // /proc says 0): such a file is read forward like a pipe.
  if (XimPlanesStayInSource(in.source)) {
    LeavePlanesInSource(in, xim);
    return 1;
  }
  // Lines shorter than the rows share bytes between rows, which a stream
  // read once could not give twice.
  // Rows of no columns, or of a negative size, which no PPM or PGM header
  // takes, need no plane at all: every plane is read and dropped, with its
  // lines, before anything is written.
  if (outputs != nullptr && RowsSayNothing(*xim) && xim->bytes_per_line >= xim->width) {
    const bool rows = xim->width > 0 && xim->height >= 0;
    return ReadNeededFrom(in, xim, rows ? PlanesFor(*xim, *outputs) : 0U);
  }

  // Plane 0 is zero-filled and the others are not, as the format's readers
  // have always done it: a file cut short inside plane 0 leaves zeros there,
  // while the other planes' tails are never written. The converter reads no
  // byte past what each plane got, so neither shows in an image.
  xim->pixmap_data.data = AllocatePlane(*in.allocator, xim->data_size, true);
  if (!xim->pixmap_data) {
    XimSay(in.report, "ReadXimImage: can't malloc pixmap data");
    Failed(in, XimReadFailure::kMemory);
    return 0;
  }
  if (!ReadPlane(in, xim, &xim->pixmap_data)) return 0;

  if (xim->nchannels >= 3) {
    // Both planes are sized before either is read, so a short green plane
    // shortens the blue read but not the blue buffer.
    xim->green_data.data = AllocatePlane(*in.allocator, xim->data_size, false);
    xim->blue_data.data = AllocatePlane(*in.allocator, xim->data_size, false);
    if (!xim->green_data || !xim->blue_data) {
      XimSay(in.report, "ReadXimImage: can't malloc rgb channel data");
      Failed(in, XimReadFailure::kMemory);
      xim->pixmap_data = {};
      xim->green_data = {};
      xim->blue_data = {};
      return 0;
    }
    if (!ReadPlane(in, xim, &xim->green_data) || !ReadPlane(in, xim, &xim->blue_data)) return 0;
  }
  if (HasAlphaPlane(xim->nchannels)) {
    xim->alpha_data.data = AllocatePlane(*in.allocator, xim->data_size, false);
    if (!xim->alpha_data) {
      XimSay(in.report, "ReadXimImage: can't malloc alpha data");
      Failed(in, XimReadFailure::kMemory);
      return 0;
    }
    if (!ReadPlane(in, xim, &xim->alpha_data)) return 0;
  }
  return 1;
}

}  // namespace

bool XimPlanesStayInSource(const XimSource& source) {
  return source.read_at != nullptr && source.position != nullptr &&
         source.end >= source.position(source.context);
}

std::size_t XimReadBytes(void* context, void* buffer, std::size_t size, int* error) {
  auto& in = *static_cast<XimBytes*>(context);
  *error = 0;
  const std::size_t take = std::min(size, in.size - in.at);
  if (take > 0) std::memcpy(buffer, in.bytes + in.at, take);
  in.at += take;
  return take;
}

int ReadXimHeaderWith(const XimReader& reader, XimRecord* xim) {
  if (ReadHeaderFrom(reader, xim) != 0) return 1;
  XimSay(reader.report, "can't read xim header");
  return 0;
}

int ReadXimImageWith(const XimReader& reader, XimRecord* xim, const XimOutputs* outputs) {
  if (ReadImageFrom(reader, xim, outputs) != 0) return 1;
  XimSay(reader.report, "can't read xim data");
  return 0;
}

RowSpan SpanInBytes(const std::uint8_t* bytes, std::int64_t start, std::int64_t end,
                    std::int32_t bytes_per_line, std::int32_t row, std::int32_t width) {
  const std::int64_t row_start = std::int64_t{row} * bytes_per_line;
  const std::int64_t first = std::max<std::int64_t>(0, start - row_start);
  const std::int64_t last = std::min<std::int64_t>(width, end - row_start);
  if (bytes == nullptr || last <= first) return {nullptr, 0, 0};
  return {bytes + (row_start + first - start), static_cast<std::int32_t>(first),
          static_cast<std::int32_t>(last)};
}
