// The Xim reader.
#include "xim.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "imagelib.h"
#include "platform.h"

namespace {

int allocations_until_failure = 0;

bool AllocationFails() { return allocations_until_failure > 0 && --allocations_until_failure == 0; }

// Every allocation of the reader comes through here or AllocatePlane, so
// that a test can make any one of them fail. A request for zero bytes is
// met with a real allocation, so that success always means a non-null
// buffer.
void* XimAllocate(std::size_t size, bool zeroed) {
  if (AllocationFails()) return nullptr;
  const std::size_t bytes = size > 0 ? size : 1;
  return zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
}

// Plane 0 is zero-filled and the others are not, as the format's readers
// have always done it: a file cut short inside plane 0 leaves zeros there,
// while the other planes' tails are never written. The converter reads no
// byte past what each plane got, so neither shows in an image.
PlaneBuffer AllocatePlane(std::size_t size, bool zeroed) {
  if (AllocationFails()) return PlaneBuffer();
  std::size_t mapped = 0;
  auto* plane = static_cast<std::uint8_t*>(AllocatePlaneMemory(size, zeroed, &mapped));
  return PlaneBuffer(plane, PlaneDeleter{mapped});
}

template <class T>
HeapArray<T> AllocateArray(std::size_t count, bool zeroed) {
  return HeapArray<T>(static_cast<T*>(XimAllocate(count * sizeof(T), zeroed)));
}

bool IsSpace(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Parses a decimal number from `offset`, running on past the field while
// white space or digits continue, but never past the header. The arithmetic
// is modulo 2^32, so the result is the low 32 bits of the number written.
std::uint32_t ParseNumber(const std::uint8_t* header, int offset) {
  int i = offset;
  while (i < kXimHeaderSize && IsSpace(header[i])) ++i;
  bool negative = false;
  if (i < kXimHeaderSize && (header[i] == '+' || header[i] == '-')) {
    negative = header[i] == '-';
    ++i;
  }
  std::uint32_t value = 0;
  for (; i < kXimHeaderSize && IsDigit(header[i]); ++i) value = value * 10 + (header[i] - '0');
  return negative ? 0U - value : value;
}

std::int32_t Low32(std::uint32_t value) { return static_cast<std::int32_t>(value); }
std::int16_t Low16(std::uint32_t value) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
}

// Copies the text at `offset` up to its first zero byte or the header's end.
// Returns false only when the copy could not be allocated.
bool CopyText(const std::uint8_t* header, int offset, HeapArray<char>* text) {
  if (header[offset] == 0) return true;
  const auto* start = reinterpret_cast<const char*>(header + offset);
  const std::size_t length = strnlen(start, static_cast<std::size_t>(kXimHeaderSize - offset));
  *text = AllocateArray<char>(length + 1, true);
  if (*text == nullptr) return false;
  std::memcpy(text->get(), start, length);
  return true;
}

// The number of colour entries a colour-mapped image really has, saying so
// where the header's count is cut to it.
int UsableColors(int ncolors) {
  if (ncolors > kXimColormapEntries) {
    pm_message("ReadXimHeader: %d colours declared, but the colour map holds %d; using %d", ncolors,
               kXimColormapEntries, kXimColormapEntries);
  } else if (ncolors < 0) {
    pm_message("ReadXimHeader: negative number of colours %d; using none", ncolors);
  }
  return UsableColorCount(ncolors);
}

// Files that people mistake for Xim files, by their first bytes: what each
// is, and for compressed data the command that restores what is inside.
struct Signature {
  std::string_view magic;
  const char* what;
  const char* decompress;  // nullptr for an image
};
constexpr Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n", "a PNG image", nullptr},
    {"GIF87a", "a GIF image", nullptr},
    {"GIF89a", "a GIF image", nullptr},
    {"\xff\xd8\xff", "a JPEG image", nullptr},
    {{"II*\0", 4}, "a TIFF image", nullptr},
    {{"MM\0*", 4}, "a TIFF image", nullptr},
    {"\x1f\x8b", "gzip-compressed data", "gunzip -c"},
    {"BZh", "bzip2-compressed data", "bunzip2 -c"},
    {{"\xfd"
      "7zXZ\0",
      6},
     "xz-compressed data",
     "unxz -c"},
    {"\x28\xb5\x2f\xfd", "zstd-compressed data", "unzstd -c"},
    {"PK\x03\x04", "a zip archive", "unzip -p"},
};

// After a header that is no Xim header, says what the file looks like when
// its first bytes are a well-known signature.
void ReportSignature(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view start(reinterpret_cast<const char*>(bytes), size);
  for (const Signature& s : kSignatures) {
    if (start.substr(0, s.magic.size()) != s.magic) continue;
    if (s.decompress != nullptr) {
      pm_message("the file looks like %s: decompress it first ('%s FILE | ximconv')", s.what,
                 s.decompress);
    } else {
      pm_message("the file looks like %s, not an Xim image", s.what);
    }
    return;
  }
  // P1 to P7 and a white-space byte: a PBM, PGM, PPM or PAM image.
  if (size >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7' && IsSpace(bytes[2])) {
    pm_message("the file looks like a PPM, PGM or PBM image already, not an Xim image");
  }
}

// Where the reader takes its bytes from, read forward only: a stream, or a
// file held in memory.
struct XimInput {
  FILE* stream = nullptr;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
};

// Reads up to `size` bytes, as pm_read does: the bytes read, with `*error`
// 0 at the end of the input and the system's error number at an error.
std::size_t ReadInput(XimInput& in, void* buffer, std::size_t size, int* error) {
  if (in.stream != nullptr) return pm_read(in.stream, buffer, size, error);
  *error = 0;
  const std::size_t take = std::min(size, in.size - in.at);
  if (take > 0) std::memcpy(buffer, in.bytes + in.at, take);
  in.at += take;
  return take;
}

const char* InputName(const XimInput& in) {
  return in.stream != nullptr ? pm_streamname(in.stream) : "the file in memory";
}

int ReadChannelFrom(XimInput& in, std::uint8_t* buffer, std::uint32_t* length) {
  const std::size_t wanted = *length;
  int error = 0;
  const std::size_t got = ReadInput(in, buffer, wanted, &error);
  if (got < wanted) {
    const auto percent = static_cast<int>(std::uint64_t{100} * got / wanted);
    pm_message("unable to complete channel: %u / %u (%d%%)", static_cast<unsigned>(got),
               static_cast<unsigned>(wanted), percent);
    *length = static_cast<std::uint32_t>(got);
  }
  // Only the end of the file makes a short plane; a failing disk or a
  // directory on standard input is an error, not an image of zeros.
  if (error != 0) {
    pm_message("ReadImageChannel: error reading %s: %s", InputName(in), std::strerror(error));
    return 0;
  }
  return 1;
}

// Reads one plane at the record's current data_size, which a short read
// lowers for every later plane. False after a read error.
bool ReadPlane(XimInput& in, XimRecord* xim, XimPlane* plane) {
  const int read = ReadChannelFrom(in, plane->data.get(), &xim->data_size);
  plane->filled = xim->data_size;
  return read != 0;
}

}  // namespace

void XimFailAllocation(int nth) { allocations_until_failure = nth; }

void PlaneDeleter::operator()(std::uint8_t* plane) const { ReleasePlaneMemory(plane, mapped); }

namespace {

int ReadHeaderFrom(XimInput& in, XimRecord* xim) {
  *xim = XimRecord{};
  std::uint8_t header[kXimHeaderSize];
  int error = 0;
  const std::size_t got = ReadInput(in, header, kXimHeaderSize, &error);
  if (got != kXimHeaderSize) {
    // A file that ends early is short; a failing read says why.
    if (error != 0) {
      pm_message("ReadXimHeader: error reading %s: %s", InputName(in), std::strerror(error));
    } else {
      pm_message("ReadXimHeader: unable to read file header");
      ReportSignature(header, got);
    }
    return 0;
  }
  if (ParseXimHeader(header, xim) == 0) {
    // A header whose version reads 3 starts with no other format's
    // signature, so only a file of another kind gets a line here.
    ReportSignature(header, kXimHeaderSize);
    return 0;
  }
  return 1;
}

}  // namespace

int ParseXimHeader(const std::uint8_t* header, XimRecord* xim) {
  namespace f = xim_field;
  if (Low32(ParseNumber(header, f::kHeaderSize)) != kXimHeaderSize) {
    pm_message("ReadXimHeader: header size mismatch");
    return 0;
  }
  if (Low32(ParseNumber(header, f::kVersion)) != kXimVersion) {
    pm_message("ReadXimHeader: incorrect Image_file version");
    return 0;
  }
  xim->width = Low32(ParseNumber(header, f::kWidth));
  xim->height = Low32(ParseNumber(header, f::kHeight));
  xim->ncolors = Low16(ParseNumber(header, f::kColors));
  xim->nchannels = Low16(ParseNumber(header, f::kChannels));
  xim->bytes_per_line = Low16(ParseNumber(header, f::kBytesPerLine));
  xim->bits_channel = Low16(ParseNumber(header, f::kBitsPerChannel));
  xim->alpha_flag = (ParseNumber(header, f::kAlphaFlag) & 1) != 0;

  if (!CopyText(header, f::kAuthor, &xim->author)) {
    pm_message("ReadXimHeader: can't calloc author string");
    return 0;
  }
  if (!CopyText(header, f::kDate, &xim->date)) {
    pm_message("ReadXimHeader: can't calloc date string");
    return 0;
  }
  if (!CopyText(header, f::kProgram, &xim->program)) {
    pm_message("ReadXimHeader: can't calloc program string");
    return 0;
  }
  xim->image_count = 1;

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

  if (xim->nchannels == 3 && xim->bits_channel == 8) {
    // A colour map means nothing to an image of samples.
    xim->ncolors = 0;
  } else if (LayoutOf(xim->nchannels, xim->bits_channel) == XimLayout::kColormapped) {
    xim->ncolors = static_cast<std::int16_t>(UsableColors(xim->ncolors));
    xim->colors = AllocateArray<ColorEntry>(static_cast<std::size_t>(xim->ncolors), true);
    if (xim->colors == nullptr) {
      pm_message("ReadXimHeader: can't calloc colors");
      return 0;
    }
    const std::uint8_t* rgb = header + f::kColormap;
    for (int i = 0; i < xim->ncolors; ++i, rgb += 3) xim->colors[i] = {0, rgb[0], rgb[1], rgb[2]};
  }
  return 1;
}

namespace {

int ReadImageFrom(XimInput& in, XimRecord* xim) {
  xim->pixmap_data = {};
  xim->green_data = {};
  xim->blue_data = {};
  xim->alpha_data = {};
  xim->image_count = 0;

  // The exact product, not data_size: 32767 x 131077 wraps to a small size
  // and would read the colour planes out of the red one. A negative product,
  // or a plane of 2 GB or more, is in no file this format was made for, and
  // the size would otherwise go unchecked to the allocator.
  const std::int64_t plane_size = std::int64_t{xim->bytes_per_line} * xim->height;
  if (plane_size < 0 || plane_size > std::numeric_limits<std::int32_t>::max()) {
    pm_message("ReadXimImage: %d bytes per line by %d lines is not a valid plane size",
               xim->bytes_per_line, xim->height);
    return 0;
  }

  xim->pixmap_data.data = AllocatePlane(xim->data_size, true);
  if (!xim->pixmap_data) {
    pm_message("ReadXimImage: can't malloc pixmap data");
    return 0;
  }
  if (!ReadPlane(in, xim, &xim->pixmap_data)) return 0;

  if (xim->nchannels >= 3) {
    // Both planes are sized before either is read, so a short green plane
    // shortens the blue read but not the blue buffer.
    xim->green_data.data = AllocatePlane(xim->data_size, false);
    xim->blue_data.data = AllocatePlane(xim->data_size, false);
    if (!xim->green_data || !xim->blue_data) {
      pm_message("ReadXimImage: can't malloc rgb channel data");
      xim->pixmap_data = {};
      xim->green_data = {};
      xim->blue_data = {};
      return 0;
    }
    if (!ReadPlane(in, xim, &xim->green_data) || !ReadPlane(in, xim, &xim->blue_data)) return 0;
  }
  if (HasAlphaPlane(xim->nchannels)) {
    xim->alpha_data.data = AllocatePlane(xim->data_size, false);
    if (!xim->alpha_data) {
      pm_message("ReadXimImage: can't malloc alpha data");
      return 0;
    }
    if (!ReadPlane(in, xim, &xim->alpha_data)) return 0;
  }
  xim->image_count = 1;
  return 1;
}

int ReadFileFrom(XimInput& in, XimRecord* xim) {
  if (ReadHeaderFrom(in, xim) == 0) {
    pm_message("can't read xim header");
    return 0;
  }
  if (ReadImageFrom(in, xim) == 0) {
    pm_message("can't read xim data");
    return 0;
  }
  return 1;
}

}  // namespace

int ReadXimHeader(FILE* in, XimRecord* xim) {
  XimInput input{in};
  return ReadHeaderFrom(input, xim);
}

int ReadXimImage(FILE* in, XimRecord* xim) {
  XimInput input{in};
  return ReadImageFrom(input, xim);
}

int ReadImageChannel(FILE* in, std::uint8_t* buffer, std::uint32_t* length) {
  XimInput input{in};
  return ReadChannelFrom(input, buffer, length);
}

int ReadXimFile(FILE* in, XimRecord* xim) {
  XimInput input{in};
  return ReadFileFrom(input, xim);
}

int ReadXimBytes(const std::uint8_t* bytes, std::size_t size, XimRecord* xim) {
  XimInput input{nullptr, bytes, size};
  return ReadFileFrom(input, xim);
}

PlaneRow XimPlaneRow(const XimPlane& plane, std::int32_t bytes_per_line, std::int32_t row,
                     std::int32_t width) {
  const std::int64_t start = std::int64_t{row} * bytes_per_line;
  const std::int64_t first = std::max<std::int64_t>(0, -start);
  const std::int64_t last = std::min<std::int64_t>(width, std::int64_t{plane.filled} - start);
  if (plane.data == nullptr || last <= first) return {nullptr, 0, 0};
  return {plane.data.get() + (start + first), static_cast<std::int32_t>(first),
          static_cast<std::int32_t>(last)};
}
