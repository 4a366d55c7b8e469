// Reading Xim images.
//
// An Xim file is a 1024-byte header followed by the image as planes of bytes.
//
// The header, by offset from the start of the file:
//
//   0    file version        decimal number, must be 3
//   8    header size         decimal number, must be 1024
//   16   width               decimal number
//   24   height              decimal number
//   32   number of colours   decimal number (16 bits)
//   40   number of channels  decimal number (16 bits)
//   43   bytes per line      decimal number (16 bits)
//   52   bits per channel    decimal number (16 bits)
//   56   alpha flag          decimal number, lowest bit
//   64   author              text
//   112  date                text
//   144  program             text
//   256  colour map          256 entries of red, green, blue bytes
//
// A decimal number is parsed like C's atoi from its offset on: white space,
// an optional sign, digits. It is not confined to its field: white space or
// digits run on into the next field (the channel and bytes-per-line fields
// are only three bytes apart), and a field of blanks takes the value of the
// one after it. Parsing never passes the end of the header. A number keeps
// its low 32 bits; a 16-bit field keeps the low 16 bits, read as signed.
//
// A text runs from its offset to its first zero byte, wherever that lies
// within the header; a field whose first byte is zero holds no text.
//
// A depth of 0 means 8; a depth of 24 means three channels of 8 bits. A
// bytes-per-line of 0 means (width + 7) / 8 for a one-bit single-channel
// image and width for any other.
//
// The planes start at offset 1024 and follow each other without gaps, each
// of height rows of bytes-per-line bytes, row 0 first:
//
//   plane 0   colour indices (one channel) or red samples
//   green     three channels or more
//   blue      three channels or more
//   alpha     four channels or more
//
// A file may end early. What a short plane lacks, and every plane after it,
// is reported and left out; the record says how many bytes of each plane
// were really read.
//
// From a source that can be read at any place (a regular file), the planes
// are left where they lie: the shortfalls are worked out from the source's
// size, as a reading from start to end would meet them, and the rows are
// read later, a band at a time (see bands.h).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

inline constexpr int kXimHeaderSize = 1024;
inline constexpr int kXimVersion = 3;
inline constexpr int kXimColormapEntries = 256;

// Where each header field starts, as in the table above.
namespace xim_field {
inline constexpr int kVersion = 0;
inline constexpr int kHeaderSize = 8;
inline constexpr int kWidth = 16;
inline constexpr int kHeight = 24;
inline constexpr int kColors = 32;
inline constexpr int kChannels = 40;
inline constexpr int kBytesPerLine = 43;
inline constexpr int kBitsPerChannel = 52;
inline constexpr int kAlphaFlag = 56;
inline constexpr int kAuthor = 64;
inline constexpr int kDate = 112;
inline constexpr int kProgram = 144;
inline constexpr int kColormap = 256;
}  // namespace xim_field

// How one read allocates: every buffer of a record comes from here and goes
// back here, so that the reader itself holds no state and a caller can
// limit or fail its allocations. `allocate` returns `size` bytes (a request
// for none still gets a real allocation), zero-filled when `zeroed`, or
// nullptr; for a plane it may map memory, and then sets `*mapped` to the
// size `release` must be told.
struct XimAllocator {
  void* (*allocate)(void* context, std::size_t size, bool zeroed, bool plane, std::size_t* mapped);
  void (*release)(void* context, void* memory, std::size_t mapped);
  void* context;
};

// Where one read takes its bytes from, forward only: `size` bytes into
// `buffer`, or fewer only where the input ends or fails; the count read,
// with `*error` 0 at the end of the input and the system's error number at
// an error. `name` names it in messages.
//
// A source that can also be read at any place (a regular file) gives
// `read_at`, which reads like `read` but at `offset` bytes into the source
// and leaves the forward position alone, `position`, where the next forward
// read would start, and its size, `end`.
struct XimSource {
  std::size_t (*read)(void* context, void* buffer, std::size_t size, int* error);
  void* context;
  const char* name;
  std::size_t (*read_at)(void* context, void* buffer, std::size_t size, std::uint64_t offset,
                         int* error) = nullptr;
  std::uint64_t (*position)(void* context) = nullptr;
  std::uint64_t end = 0;
  // The whole source, when it is in memory already: its planes are then
  // used where they lie, with no copy.
  const std::uint8_t* bytes = nullptr;
};

// Bytes in memory, read forward: the source for a file held in memory,
// with XimReadBytes as its read function and the XimBytes as its context.
struct XimBytes {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
};
std::size_t XimReadBytes(void* context, void* buffer, std::size_t size, int* error);

// Where one read's diagnostic lines go, one call a line, without a line
// feed; and, when `damage` is set, the XIM_DAMAGE_* bit of each warning
// line is added to it, so that a caller can act on what was lost without
// reading the lines.
struct XimReport {
  void (*line)(void* context, const char* text);
  void* context;
  std::uint32_t* damage = nullptr;
};

// Adds the kind of a warning line just given, for a caller that asked.
inline void AddDamage(const XimReport& report, std::uint32_t bit) {
  if (report.damage != nullptr) *report.damage |= bit;
}

// Formats one diagnostic line and hands it to `report`: on the stack, so
// that a line needs no memory, unless it is longer than that holds.
[[gnu::format(printf, 2, 3)]] void XimSay(const XimReport& report, const char* format, ...);

// What made a read fail, for callers that act on it rather than on the
// lines alone.
enum class XimReadFailure { kNone, kNotXim, kBadPlaneSize, kMemory, kReadError };

// Everything one read works with. `failure`, when set, receives what made
// the read fail.
struct XimReader {
  XimSource source;
  XimReport report;
  const XimAllocator* allocator;
  XimReadFailure* failure = nullptr;
};

// The C heap, which maps nothing.
extern const XimAllocator kXimHeap;

// Gives back what an XimAllocator gave, or without one what the C heap
// gave.
struct XimDeleter {
  const XimAllocator* allocator = nullptr;
  std::size_t mapped = 0;
  void operator()(void* memory) const;
};
template <class T>
using HeapArray = std::unique_ptr<T[], XimDeleter>;

// One colour of the colour map.
struct ColorEntry {
  std::uint8_t unused;
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};

using PlaneBuffer = HeapArray<std::uint8_t>;

// `count` objects' worth of bytes from `allocator`, zero-filled when
// `zeroed`, that go back to it when dropped; empty where memory runs out or
// the size passes what size_t holds. Only a plane (`plane`) may be mapped.
template <class T>
HeapArray<T> AllocateArray(const XimAllocator& allocator, std::size_t count, bool zeroed,
                           bool plane = false) {
  if (count > SIZE_MAX / sizeof(T)) return HeapArray<T>(nullptr, XimDeleter{&allocator, 0});
  std::size_t mapped = 0;
  void* memory = allocator.allocate(allocator.context, count * sizeof(T), zeroed, plane, &mapped);
  return HeapArray<T>(static_cast<T*>(memory), XimDeleter{&allocator, mapped});
}
inline PlaneBuffer AllocatePlane(const XimAllocator& allocator, std::size_t size, bool zeroed) {
  return AllocateArray<std::uint8_t>(allocator, size, zeroed, true);
}

// One plane: in memory, its buffer, and how many of its leading bytes the
// file delivered (bytes past `filled` were never read and must not be used);
// or, left where it lies, no buffer, the bytes the file holds of it, and
// where they start in the source.
//
// From a source read forward, a program that writes its rows as the planes
// come may leave the last plane its outputs need in the stream: that plane
// is `streamed`, with `filled` what it is declared to hold until the stream
// shows otherwise, and the planes after it are still to be read.
struct XimPlane {
  PlaneBuffer data;
  std::uint32_t filled = 0;
  bool in_source = false;
  bool streamed = false;
  // Read from a stream and dropped, as no output needed it: there are no
  // rows to take from it, and `filled` is only what the file held of it.
  bool dropped = false;
  std::uint64_t offset = 0;

  explicit operator bool() const { return data != nullptr || in_source || streamed; }
};

// One Xim image in memory.
struct XimRecord {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Bytes in one plane; lowered when a plane comes up short, so that later
  // planes of the same image are read and allocated at the shorter size.
  std::uint32_t data_size = 0;
  std::int16_t nchannels = 0;
  std::int16_t bits_channel = 0;
  std::int16_t bytes_per_line = 0;
  XimPlane pixmap_data;
  XimPlane green_data;
  XimPlane blue_data;
  XimPlane alpha_data;
  // For a colour-mapped image, the number of entries of `colors` in use;
  // `colors` holds all the header's kXimColormapEntries, as the file has
  // them.
  std::int16_t ncolors = 0;
  HeapArray<ColorEntry> colors;
  HeapArray<char> author;
  HeapArray<char> date;
  HeapArray<char> program;
  // Where planes left in place are read from; valid while the source is.
  XimSource source{};
};

// The record's planes in the file's order: plane 0, green, blue, alpha.
inline std::array<const XimPlane*, 4> PlanesOf(const XimRecord& xim) {
  return {&xim.pixmap_data, &xim.green_data, &xim.blue_data, &xim.alpha_data};
}
inline std::array<XimPlane*, 4> PlanesOf(XimRecord& xim) {
  return {&xim.pixmap_data, &xim.green_data, &xim.blue_data, &xim.alpha_data};
}

// What the channels and depth make of an image, once the header's depth is
// normalised: one plane of colour indices into the colour map, three or four
// planes of samples, or something the converter refuses; the public
// interface's xim_kind tells the last two apart by the alpha plane.
enum class XimKind { kColormapped, kDirect, kUnsupported };

inline XimKind XimKindOf(std::int32_t nchannels, std::int32_t bits_channel) {
  if (nchannels == 1 && bits_channel == 8) return XimKind::kColormapped;
  if (nchannels == 3 || nchannels == 4) return XimKind::kDirect;
  return XimKind::kUnsupported;
}

// Whether the image has a fourth plane, of alpha samples.
inline bool HasAlphaPlane(std::int32_t nchannels) { return nchannels > 3; }

// How many planes the file holds for the image: plane 0, then green and
// blue for three channels or more, then alpha for four or more.
inline int XimPlaneCount(const XimRecord& xim) {
  return xim.nchannels >= 3 ? (HasAlphaPlane(xim.nchannels) ? 4 : 3) : 1;
}

// How many colours of the header's map a colour count can name: the map
// holds 256, and a negative count names none.
inline int UsableColorCount(int ncolors) {
  return ncolors < 0 ? 0 : (ncolors > kXimColormapEntries ? kXimColormapEntries : ncolors);
}

// What a conversion writes, for a reader that reads only what it needs.
struct XimOutputs {
  bool ppm = true;
  bool pgm = true;
};

// The reader, on what `reader` gives it. Each returns 1 on success, 0 after
// reporting what failed, the last line saying which part of the file it
// was ("can't read xim header", "can't read xim data").
//
// The header, checked, with its texts copied and its colour map expanded.
int ReadXimHeaderWith(const XimReader& reader, XimRecord* xim);
int ParseXimHeaderWith(const XimReader& reader, const std::uint8_t* header, XimRecord* xim);

// What the first bytes of a file say about its header.
enum class XimHeaderVerdict { kValid, kInvalid, kUndecided };

// The checks ParseXimHeaderWith makes, on the first `size` bytes of a file:
// kValid when they hold a whole header that passes (and then its numbers,
// normalised as the reader normalises them, in `xim`, with no texts and no
// colour map, and with nothing said or allocated); kUndecided while fewer
// than kXimHeaderSize bytes are given and some header could still begin
// with them; kInvalid otherwise.
XimHeaderVerdict ProbeXimHeader(const std::uint8_t* bytes, std::size_t size, XimRecord* xim);
// The planes the header calls for. For a conversion that writes
// `outputs`, from a source read forward, and for an image whose rows can
// give no warning of their own (one of 8 to 16 bits, or colour-mapped), the
// planes before the last one the outputs need are held only where they
// need them, and that last one is left in the stream (see bands.h), so
// that every line comes as a reading of every plane gives it; an image of
// no columns needs none of them. Anything else, and every image without
// `outputs`, is read whole, or left where it lies in a source that can be
// read at any place.
int ReadXimImageWith(const XimReader& reader, XimRecord* xim, const XimOutputs* outputs = nullptr);
// Reads up to `*length` bytes of a plane into `buffer`, says a shortfall
// and sets `*length` to what was read; 0 after a read error, said too.
int ReadImageChannelWith(const XimReader& reader, std::uint8_t* buffer, std::uint32_t* length);
// Reads and drops `size` bytes of `source`, `capacity` at a time into
// `scratch`; the count read, short only at the end or at an error, which
// `*error` holds.
std::uint64_t XimDropBytes(const XimSource& source, std::uint8_t* scratch, std::size_t capacity,
                           std::uint64_t size, int* error);
// As ReadImageChannelWith, but the bytes are read and dropped.
int DropImageChannelWith(const XimReader& reader, std::uint32_t* length);
// The line of a plane that came up short: `got` of `wanted` bytes.
void ReportShortChannel(const XimReader& reader, std::uint64_t got, std::uint64_t wanted);

// Whether the planes the reader reads next from `source` are left where
// they lie rather than held in memory: the source can be read at any place,
// and its size is no less than what has been read of it.
bool XimPlanesStayInSource(const XimSource& source);

// The span of one row of one plane that holds bytes the file delivered:
// column c, for `first` <= c < `last`, is bytes[c - first]. Every column
// outside it lies before the plane, past it, or past what was read.
struct RowSpan {
  const std::uint8_t* bytes;
  std::int32_t first;
  std::int32_t last;
};

// The one place where an image position is turned into an index into a
// plane: row `row` of a plane of which `bytes` holds the bytes from `start`
// to `end`. Works in 64 bits, so no row, column or line length can wrap.
RowSpan SpanInBytes(const std::uint8_t* bytes, std::int64_t start, std::int64_t end,
                    std::int32_t bytes_per_line, std::int32_t row, std::int32_t width);

// The byte at column `column` of a row's span, or 0 where the plane has
// none.
inline std::uint8_t SpanByte(const RowSpan& row, std::int32_t column) {
  return column >= row.first && column < row.last ? row.bytes[column - row.first] : 0;
}
