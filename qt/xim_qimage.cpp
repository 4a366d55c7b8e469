// Xim files as QImages. The library does all the reading: the header
// through xim_probe (peeked) or xim_read_header, the pixels through the
// decoder's rows or its scaled picture. What is done here is choosing the
// QImage format, and showing pixels whose alpha byte the file never
// delivered as opaque.
#include "xim_qimage.h"

#include <xim.h>

#include <QByteArray>
#include <QImageIOHandler>
#include <QImageReader>
#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

constexpr int kHeaderBytes = 1024;
// The version's "3" at offset 0 and the header size's "1024" at offset 8:
// what the MIME type's magic looks at, and so the least a sequential device
// must have given before its file is taken for Xim on a header not yet
// whole.
constexpr int kMagicBytes = 12;

struct DecoderFree {
  void operator()(xim_decoder* decoder) const { xim_decoder_free(decoder); }
};
using Decoder = std::unique_ptr<xim_decoder, DecoderFree>;

xim_info NewInfo() {
  xim_info info;
  std::memset(&info, 0, sizeof info);
  info.struct_size = sizeof info;
  return info;
}

// Up to the header's bytes, left in the device. A sequential device's peek
// gives what it holds and one read more, which from a pipe or a socket may
// be a piece of the header: it is asked again while it gives more. One that
// reads without blocking (a QProcess, a socket) and has nothing more yet is
// given a moment for each piece, within a bound, since a peer may stall.
QByteArray PeekHeader(QIODevice* device) {
  if (device == nullptr || !device->isOpen() || !device->isReadable()) return {};
  constexpr int kWaitMilliseconds = 1000;
  constexpr int kMostWaits = 64;
  QByteArray bytes = device->peek(kHeaderBytes);
  for (int waits = 0; device->isSequential() && bytes.size() < kHeaderBytes;) {
    QByteArray more = device->peek(kHeaderBytes);
    if (more.size() > bytes.size()) {
      bytes = std::move(more);
    } else if (++waits > kMostWaits || !device->waitForReadyRead(kWaitMilliseconds)) {
      break;
    }
  }
  return bytes;
}

XimHeader HeaderOf(const xim_info& info) {
  XimHeader header;
  header.size = QSize(info.width, info.height);
  header.alpha = info.kind == XIM_RGBA;
  const bool deep = info.maxval > 255;
  switch (info.kind) {
    case XIM_COLORMAPPED:
      header.format = QImage::Format_Indexed8;
      break;
    case XIM_RGB:
      header.format = deep ? QImage::Format_RGBX64 : QImage::Format_RGB888;
      break;
    case XIM_RGBA:
      header.format = deep ? QImage::Format_RGBA64 : QImage::Format_RGBA8888;
      break;
    default:
      header.format = QImage::Format_Invalid;
      break;
  }
  return header;
}

xim_layout LayoutOf(QImage::Format format) {
  switch (format) {
    case QImage::Format_Indexed8:
      return XIM_ROWS_INDEX8;
    case QImage::Format_RGB888:
      return XIM_ROWS_RGB8;
    case QImage::Format_RGBA8888:
      return XIM_ROWS_RGBA8;
    default:
      return XIM_ROWS_RGBA16;
  }
}

// The library's texts are the file's bytes in no promised encoding: UTF-8
// where they are valid UTF-8, otherwise Latin-1, as the PNG writer takes
// them.
QString TextOf(const char* text) {
  const QByteArray bytes(text);
  const QString utf8 = QString::fromUtf8(bytes);
  return utf8.toUtf8() == bytes ? utf8 : QString::fromLatin1(bytes);
}

// Reads the device forward. A device that reads without blocking (a
// QProcess, a socket) gives 0 while nothing has arrived, which is no end:
// it is waited on, as a blocking read would.
size_t ReadDevice(void* user, void* buffer, size_t size, int* error) {
  auto* device = static_cast<QIODevice*>(user);
  const qint64 want = static_cast<qint64>(std::min<size_t>(size, size_t{1} << 30));
  for (;;) {
    const qint64 got = device->read(static_cast<char*>(buffer), want);
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0) {
      // A sequential device past its end says -1 too.
      if (device->isSequential() && device->atEnd()) return 0;
      *error = EIO;
      return 0;
    }
    if (!device->isSequential() || !device->waitForReadyRead(-1)) return 0;
  }
}

void Warn(xim_decoder* decoder, const char* what, int status) {
  // The reason is the messages' last line where the library gave one.
  QByteArray messages(xim_messages(decoder));
  while (messages.endsWith('\n')) messages.chop(1);
  const int newline = messages.lastIndexOf('\n');
  const QByteArray reason =
      messages.isEmpty() ? QByteArray(xim_strerror(status)) : messages.mid(newline + 1);
  qWarning("xim: %s: %s", what, reason.constData());
}

std::uint64_t ImageBytes(QSize size, QImage::Format format) {
  std::uint64_t pixel = 8;
  if (format == QImage::Format_Indexed8) pixel = 1;
  if (format == QImage::Format_RGB888) pixel = 3;
  if (format == QImage::Format_RGBA8888) pixel = 4;
  return static_cast<std::uint64_t>(size.width()) * static_cast<std::uint64_t>(size.height()) *
         pixel;
}

// Qt 6's QImageReader::allocationLimit (in megabytes, 0 for none), which
// Qt 5 has not: the library's own limits hold there.
bool WithinQtLimit(std::uint64_t bytes) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  const int megabytes = QImageReader::allocationLimit();
  return megabytes <= 0 || bytes <= (static_cast<std::uint64_t>(megabytes) << 20);
#else
  Q_UNUSED(bytes);
  return true;
#endif
}

bool Allocate(QSize size, QImage::Format format, QImage* image) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  return QImageIOHandler::allocateImage(size, format, image);
#else
  *image = QImage(size, format);
  return !image->isNull();
#endif
}

// Pixels whose alpha byte lies past what the file delivered of its alpha
// plane read as 0 from the library, which would hide the colours the file
// did deliver: they are shown opaque instead.
void MendAlpha(const xim_info& info, QImage* image) {
  const std::uint64_t held = info.held[3];
  const std::uint64_t line = static_cast<std::uint64_t>(info.bytes_per_line);
  const bool deep = image->format() == QImage::Format_RGBA64;
  // A sample of two bytes with only its first delivered is not delivered.
  const std::uint64_t sample = deep ? 2 : 1;
  for (int y = 0; y < image->height(); ++y) {
    const std::uint64_t start = static_cast<std::uint64_t>(y) * line;
    const std::uint64_t delivered = held > start ? (held - start) / sample : 0;
    if (delivered >= static_cast<std::uint64_t>(image->width())) continue;
    uchar* row = image->scanLine(y);
    for (int x = static_cast<int>(delivered); x < image->width(); ++x) {
      if (deep) {
        const quint16 opaque = 0xffff;
        std::memcpy(row + 8 * static_cast<std::size_t>(x) + 6, &opaque, sizeof opaque);
      } else {
        row[4 * static_cast<std::size_t>(x) + 3] = 0xff;
      }
    }
  }
}

// A colour-mapped image's table: the map's entries in use, then black, as
// the PPM image shows an index past them.
QVector<QRgb> ColorTable(const xim_decoder* decoder) {
  unsigned char rgb[256][3] = {};
  int count = 0;
  QVector<QRgb> table(256, qRgb(0, 0, 0));
  if (xim_get_colormap(decoder, rgb, &count) != XIM_OK) return table;
  for (int i = 0; i < std::clamp(count, 0, 256); ++i)
    table[i] = qRgb(rgb[i][0], rgb[i][1], rgb[i][2]);
  return table;
}

}  // namespace

bool ximCanRead(QIODevice* device) {
  const QByteArray bytes = PeekHeader(device);
  if (bytes.isEmpty()) return false;
  const int status = xim_probe(bytes.constData(), static_cast<size_t>(bytes.size()), nullptr);
  if (status == XIM_OK) return true;
  // A file shorter than its header is no image; a sequential device may
  // just not have given the rest yet, and nothing in what it gave rules
  // Xim out.
  return status == XIM_NEED_MORE && device->isSequential() && bytes.size() >= kMagicBytes;
}

std::optional<XimHeader> ximPeekHeader(QIODevice* device) {
  const QByteArray bytes = PeekHeader(device);
  xim_info info = NewInfo();
  if (xim_probe(bytes.constData(), static_cast<size_t>(bytes.size()), &info) != XIM_OK) return {};
  return HeaderOf(info);
}

QImage::Format ximFormat(const XimHeader& header, QSize size) {
  if (!size.isValid() || size == header.size || header.format == QImage::Format_Invalid)
    return header.format;
  // The scaled picture has 8-bit samples only.
  return header.alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
}

bool ximRead(QIODevice* device, QSize scaled, QImage* image) {
  Decoder decoder(xim_decoder_new(nullptr));
  if (!decoder) {
    qWarning("xim: %s", xim_strerror(XIM_NO_MEMORY));
    return false;
  }
  xim_decoder* d = decoder.get();
  xim_info info = NewInfo();
  int status = xim_set_source_callback(d, ReadDevice, device);
  if (status == XIM_OK) status = xim_read_header(d, &info);
  if (status != XIM_OK) {
    if (status != XIM_NOT_XIM) Warn(d, "can't read the header", status);
    return false;
  }
  const XimHeader header = HeaderOf(info);
  if (header.format == QImage::Format_Invalid) {
    qWarning("xim: an image of %d channels of %d bits is none a QImage holds", info.channels,
             info.bits);
    return false;
  }
  if (header.size.isEmpty()) {
    qWarning("xim: an image of %d x %d pixels has none to show", info.width, info.height);
    return false;
  }
  const QSize full = header.size;
  const QSize target = scaled.isValid() && !scaled.isEmpty() ? scaled : full;
  const bool resized = target != full;
  const bool by_library =
      resized && target.width() <= full.width() && target.height() <= full.height();
  // Refused before the planes are read or anything allocated for them.
  std::uint64_t bytes = ImageBytes(target, ximFormat(header, target));
  if (!by_library) bytes += resized ? ImageBytes(full, header.format) : 0;
  if (!WithinQtLimit(bytes)) {
    qWarning("xim: an image of %d x %d pixels is past QImageReader's allocation limit", info.width,
             info.height);
    return false;
  }
  status = xim_read_image(d, &info);
  if (status != XIM_OK) {
    Warn(d, "can't read the image", status);
    return false;
  }
  const bool alpha_short = header.alpha && info.held[3] < info.plane_bytes;
  QImage result;
  if (by_library && !alpha_short) {
    const QImage::Format format = ximFormat(header, target);
    if (!Allocate(target, format, &result)) {
      qWarning("xim: no memory for a picture of %d x %d pixels", target.width(), target.height());
      return false;
    }
    status = xim_decode_scaled(d, header.alpha ? XIM_ROWS_RGBA8 : XIM_ROWS_RGB8, target.width(),
                               target.height(), result.bits(),
                               static_cast<size_t>(result.bytesPerLine()));
  } else {
    if (!Allocate(full, header.format, &result)) {
      qWarning("xim: no memory for an image of %d x %d pixels", full.width(), full.height());
      return false;
    }
    if (header.format == QImage::Format_Indexed8) result.setColorTable(ColorTable(d));
    status = xim_decode_rows(d, LayoutOf(header.format), 0, full.height(), result.bits(),
                             static_cast<size_t>(result.bytesPerLine()));
    if (status == XIM_OK && alpha_short) MendAlpha(info, &result);
  }
  if (status != XIM_OK) {
    Warn(d, "can't decode the image", status);
    return false;
  }
  // A picture the library does not make (larger than the image in a
  // dimension, or of an alpha plane that came up short) is scaled as
  // QImageReader scales for handlers without the option.
  if (resized && !(by_library && !alpha_short))
    result = result.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

  xim_get_info(d, &info);
  if (info.author != nullptr) result.setText(QStringLiteral("Author"), TextOf(info.author));
  if (info.date != nullptr) result.setText(QStringLiteral("Creation Time"), TextOf(info.date));
  if (info.program != nullptr) result.setText(QStringLiteral("Software"), TextOf(info.program));
  QByteArray messages(xim_messages(d));
  while (messages.endsWith('\n')) messages.chop(1);
  if (info.damage != 0 || !messages.isEmpty()) {
    result.setText(QStringLiteral("Xim Damage"), QString::fromUtf8(messages));
    for (const QByteArray& line : messages.split('\n')) qWarning("xim: %s", line.constData());
  }
  *image = std::move(result);
  return true;
}
