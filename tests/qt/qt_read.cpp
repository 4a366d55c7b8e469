// Reads one image through QImageReader, as any Qt program would, and says
// what it got: qt5_read and qt6_read, for the tests and for checking an
// installed plugin.
//
//   qt5_read [--plugin-path DIR] [--scaled WxH] [--ppm OUT] [--pgm OUT] FILE
//
// FILE "-" is standard input, a sequential device. It prints
//   FORMAT QIMAGE-FORMAT WIDTHxHEIGHT fnv1a64=HEX plugin=PATH
// where the checksum is over the pixels as 16-bit RGBA, and PATH is the
// libqxim.so the process loaded ("none" where it loaded none). --ppm writes
// the colour as a binary PPM image, --pgm the alpha as a PGM image: of 8
// bits for 8-bit formats, so that they equal ximconv's for 8-bit files, of
// 16 otherwise. Without --plugin-path, Qt looks where it always does
// (QT_PLUGIN_PATH, then its own plugins directory); with it, only in DIR.
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QStringList>
#include <QtGlobal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "loaded_plugins.h"
#include "qt5_offscreen_leak.h"

namespace {

const char* FormatName(QImage::Format format) {
  switch (format) {
    case QImage::Format_Indexed8:
      return "Indexed8";
    case QImage::Format_RGB888:
      return "RGB888";
    case QImage::Format_RGBA8888:
      return "RGBA8888";
    case QImage::Format_RGBX8888:
      return "RGBX8888";
    case QImage::Format_RGB32:
      return "RGB32";
    case QImage::Format_ARGB32:
      return "ARGB32";
    case QImage::Format_RGBX64:
      return "RGBX64";
    case QImage::Format_RGBA64:
      return "RGBA64";
    default:
      return "other";
  }
}

bool WritePpmOrPgm(const char* path, const QImage& rgba64, bool deep, bool alpha) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return false;
  std::fprintf(out, "P%d\n%d %d\n%d\n", alpha ? 5 : 6, rgba64.width(), rgba64.height(),
               deep ? 65535 : 255);
  std::string row;
  for (int y = 0; y < rgba64.height(); ++y) {
    row.clear();
    const uchar* line = rgba64.constScanLine(y);
    for (int x = 0; x < rgba64.width(); ++x) {
      quint16 s[4];
      std::memcpy(s, line + 8 * static_cast<std::size_t>(x), sizeof s);
      for (int k = alpha ? 3 : 0; k < (alpha ? 4 : 3); ++k) {
        if (deep) row += static_cast<char>(s[k] >> 8);
        row += static_cast<char>(deep ? s[k] & 0xff : s[k] >> 8);
      }
    }
    std::fwrite(row.data(), 1, row.size(), out);
  }
  return std::fclose(out) == 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qt_read [--plugin-path DIR] [--scaled WxH] [--ppm OUT] [--pgm OUT] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QString plugin_path;
  QSize scaled;
  const char* ppm = nullptr;
  const char* pgm = nullptr;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--plugin-path" && has_value) {
      plugin_path = QString::fromLocal8Bit(argv[++i]);
    } else if (arg == "--scaled" && has_value) {
      int w = 0, h = 0;
      if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2) return Usage();
      scaled = QSize(w, h);
    } else if (arg == "--ppm" && has_value) {
      ppm = argv[++i];
    } else if (arg == "--pgm" && has_value) {
      pgm = argv[++i];
    } else if (file == nullptr && (arg == "-" || arg.rfind("-", 0) != 0)) {
      file = argv[i];
    } else {
      return Usage();
    }
  }
  if (file == nullptr) return Usage();
  // Headless by default: a viewer's reading needs no display.
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (!plugin_path.isEmpty()) QCoreApplication::setLibraryPaths(QStringList{plugin_path});

  QFile input;
  if (std::string(file) == "-") {
    input.open(stdin, QIODevice::ReadOnly);
  } else {
    input.setFileName(QString::fromLocal8Bit(file));
  }
  QImageReader reader(&input);
  if (scaled.isValid()) reader.setScaledSize(scaled);
  QImage image;
  const QByteArray format = reader.format();
  if (!reader.read(&image)) {
    std::fprintf(stderr, "qt_read: %s: %s\n", file, reader.errorString().toLocal8Bit().constData());
    return 1;
  }
  const bool deep = image.depth() == 64;
  const QImage rgba64 = image.convertToFormat(QImage::Format_RGBA64);
  std::uint64_t hash = 14695981039346656037u;
  for (int y = 0; y < rgba64.height(); ++y) {
    const uchar* line = rgba64.constScanLine(y);
    for (std::size_t i = 0; i < 8 * static_cast<std::size_t>(rgba64.width()); ++i)
      hash = (hash ^ line[i]) * 1099511628211u;
  }
  std::string plugins;
  for (const std::string& path : LoadedXimPlugins()) plugins += (plugins.empty() ? "" : ",") + path;
  std::printf("%s %s %dx%d fnv1a64=%016llx plugin=%s\n", format.constData(),
              FormatName(image.format()), image.width(), image.height(),
              static_cast<unsigned long long>(hash), plugins.empty() ? "none" : plugins.c_str());
  if ((ppm != nullptr && !WritePpmOrPgm(ppm, rgba64, deep, false)) ||
      (pgm != nullptr && !WritePpmOrPgm(pgm, rgba64, deep, true))) {
    std::perror("qt_read");
    return 1;
  }
  return 0;
}
