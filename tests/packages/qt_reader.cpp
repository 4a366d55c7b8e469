// Reads an image as any Qt program does, through QImageReader and whatever
// image-format plugins Qt finds where it was installed, and writes what it
// read for the packages' test to compare with the program's conversion:
//
//   qt_reader IMAGE RGBA
//
// prints "FORMAT WIDTH HEIGHT ALPHA" (the plugin's format key, the size, and
// "alpha" or "opaque") and writes the pixels to RGBA, 8 bits a sample.
// Built against the system's Qt 5 or Qt 6 alone.
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: qt_reader IMAGE RGBA\n");
    return 2;
  }
  if (!QImageReader::supportedImageFormats().contains("xim") ||
      !QImageReader::supportedMimeTypes().contains("image/x-xim")) {
    std::fprintf(stderr, "Qt knows no xim format or image/x-xim type: no plugin found\n");
    return 1;
  }
  // By content: a file named without its extension is read too.
  QImageReader reader(QString::fromLocal8Bit(argv[1]));
  reader.setDecideFormatFromContent(true);
  // Asked before the read, which leaves the device at its end.
  const QByteArray format = reader.format();
  const QImage image = reader.read();
  if (image.isNull()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], reader.errorString().toLocal8Bit().constData());
    return 1;
  }
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  const size_t row_bytes = static_cast<size_t>(rgba.width()) * 4;
  for (int y = 0; y < rgba.height(); ++y) {
    if (std::fwrite(rgba.constScanLine(y), 1, row_bytes, out) != row_bytes) {
      std::perror(argv[2]);
      return 1;
    }
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  std::printf("%s %d %d %s\n", format.constData(), image.width(), image.height(),
              image.hasAlphaChannel() ? "alpha" : "opaque");
  return 0;
}
