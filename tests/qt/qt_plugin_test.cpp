// Qt's image-format plugin, as a Qt program uses it: through QImageReader,
// with the plugin found on QT_PLUGIN_PATH (the build tree's, and only that:
// the program's library paths are cut down to it). Built once for each Qt.
// Pixels are checked against the program's own PPM and PGM images, from
// xim_convert_memory, and scaled pictures against xim_decode_scaled.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xim.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>
#include <QtGlobal>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loaded_plugins.h"
#include "qt5_offscreen_leak.h"
#include "xim_builder.h"

namespace {

// The samples of a PPM or PGM image as ximconv writes it.
struct PpmImage {
  int width = 0;
  int height = 0;
  int maxval = 0;
  int channels = 0;
  std::string samples;

  unsigned Sample(int x, int y, int channel) const {
    const std::size_t bytes = maxval > 255 ? 2 : 1;
    const std::size_t at = ((static_cast<std::size_t>(y) * width + x) * channels + channel) * bytes;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(samples[i]); };
    return bytes == 2 ? byte(at) * 256u + byte(at + 1) : byte(at);
  }
};

PpmImage Converted(const std::string& file, xim_image_kind what) {
  unsigned char* out = nullptr;
  size_t size = 0;
  PpmImage image;
  if (xim_convert_memory(file.data(), file.size(), what, nullptr, &out, &size, nullptr) != XIM_OK)
    return image;
  const std::string bytes(reinterpret_cast<const char*>(out), size);
  xim_free(out);
  char magic[3] = {};
  int consumed = 0;
  if (std::sscanf(bytes.c_str(), "%2s %d %d %d%n", magic, &image.width, &image.height,
                  &image.maxval, &consumed) != 4)
    return {};
  image.channels = std::string(magic) == "P6" ? 3 : 1;
  image.samples = bytes.substr(static_cast<std::size_t>(consumed) + 1);
  return image;
}

// A sequential device that gives its bytes in pieces of seeded random sizes
// up to `largest`, as a pipe or a socket may: a peek sees one piece more than
// it has already.
class PieceDevice : public QIODevice {
 public:
  PieceDevice(QByteArray bytes, std::uint32_t seed, int largest)
      : bytes_(std::move(bytes)), random_(seed), piece_(1, std::max(1, largest)) {
    open(QIODevice::ReadOnly);
  }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override {
    return bytes_.size() - at_ + QIODevice::bytesAvailable();
  }

 protected:
  qint64 readData(char* data, qint64 size) override {
    const qint64 n = std::min<qint64>({size, piece_(random_), bytes_.size() - at_});
    if (n <= 0) return 0;
    std::memcpy(data, bytes_.constData() + at_, static_cast<std::size_t>(n));
    at_ += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray bytes_;
  qint64 at_ = 0;
  std::mt19937 random_;
  std::uniform_int_distribution<int> piece_;
};

QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<int>(s.size())); }

// The Qt warnings the plugin gave during a read.
std::vector<std::string>* g_warnings = nullptr;
void KeepWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (g_warnings != nullptr && type == QtWarningMsg)
    g_warnings->push_back(message.toStdString());
  else
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

struct Case {
  const char* name;
  std::string file;
  QImage::Format format;
  bool damaged;
};

XimBuilder Texts(XimBuilder b) {
  b.author = "J\xc3\xb6rg Kr\xc3\xa4mer";  // UTF-8
  b.date = "19 Dec 2026";
  b.program = "the tests";
  return b;
}

std::string CutShort(XimBuilder b, std::size_t keep_of_last_plane) {
  b.planes.back().resize(keep_of_last_plane);
  return b.Bytes();
}

XimBuilder Deep(int channels, int width, int height, int bits) {
  XimBuilder b = PatternImage(channels, width, height, 2 * width);
  b.bits_channel = bits;
  return b;
}

std::vector<Case> Cases() {
  XimBuilder mapped = PatternImage(1, 21, 11, 23);
  AddPatternColormap(&mapped);
  mapped.ncolors = 200;  // the pattern's indices past 199 show black
  XimBuilder rgba = PatternImage(4, 19, 13, 19);
  for (int r = 0; r < 13; ++r) rgba.planes[3][static_cast<std::size_t>(r) * 19] = 0;
  XimBuilder four_bits = PatternImage(3, 9, 5, 9);  // maxval 15, samples clamped
  four_bits.bits_channel = 4;
  return {
      {"Rgb", Texts(PatternImage(3, 23, 17, 25)).Bytes(), QImage::Format_RGB888, false},
      {"Rgba", rgba.Bytes(), QImage::Format_RGBA8888, false},
      // More than a pipe holds: a sequential device gives it in many reads.
      {"RgbLarge", PatternImage(3, 311, 293, 311).Bytes(), QImage::Format_RGB888, false},
      {"ColourMapped", mapped.Bytes(), QImage::Format_Indexed8, false},
      {"FourBits", four_bits.Bytes(), QImage::Format_RGB888, true},
      {"DeepRgb", Deep(3, 7, 5, 16).Bytes(), QImage::Format_RGBX64, false},
      {"DeepRgba", Deep(4, 7, 5, 12).Bytes(), QImage::Format_RGBA64, false},  // maxval 4095
      {"RgbCutShort", CutShort(PatternImage(3, 23, 17, 23), 100), QImage::Format_RGB888, true},
      {"ColourMappedCutShort", CutShort(mapped, 30), QImage::Format_Indexed8, true},
      // The alpha plane ends mid-row, then not at all.
      {"AlphaCutShort", CutShort(PatternImage(4, 19, 13, 19), 19 * 6 + 7), QImage::Format_RGBA8888,
       true},
      {"AlphaMissing", CutShort(PatternImage(4, 19, 13, 19), 0), QImage::Format_RGBA8888, true},
      {"DeepAlphaCutShort", CutShort(Deep(4, 7, 5, 16), 14 * 2 + 5), QImage::Format_RGBA64, true},
  };
}

// Whether the file delivered the whole alpha sample of pixel (x, y), in an
// image whose lines have no padding, as the cases with alpha have none.
bool AlphaDelivered(const std::string& file, const PpmImage& colour, int x, int y) {
  const std::uint64_t sample = colour.maxval > 255 ? 2 : 1;
  const std::uint64_t line = static_cast<std::uint64_t>(colour.width) * sample;
  const std::uint64_t plane = line * static_cast<std::uint64_t>(colour.height);
  return 1024 + 3 * plane + y * line + (x + 1) * sample <= file.size();
}

// Checks the image's pixels against the program's PPM and PGM images, each
// sample scaled from maxval to the format's 8 or 16 bits as the library's
// viewer layouts scale them (maxval 255 in 8 bits: byte for byte).
void ExpectProgramsPixels(const Case& c, const QImage& image) {
  const PpmImage colour = Converted(c.file, XIM_PPM);
  ASSERT_GT(colour.width, 0) << c.name;
  const bool alpha = c.format == QImage::Format_RGBA8888 || c.format == QImage::Format_RGBA64;
  const PpmImage alpha_image = alpha ? Converted(c.file, XIM_PGM) : PpmImage{};
  ASSERT_EQ(image.format(), c.format) << c.name;
  ASSERT_EQ(image.size(), QSize(colour.width, colour.height)) << c.name;
  const bool deep = image.depth() == 64;
  const unsigned top = deep ? 65535 : 255;
  // As the library scales its viewer layouts.
  const auto scale = [&](unsigned v, unsigned maxval) { return (v * top + maxval / 2) / maxval; };
  int wrong = 0;
  for (int y = 0; y < colour.height && wrong < 5; ++y) {
    for (int x = 0; x < colour.width && wrong < 5; ++x) {
      unsigned want[4] = {};
      for (int k = 0; k < 3; ++k) want[k] = scale(colour.Sample(x, y, k), colour.maxval);
      want[3] = top;
      if (alpha && AlphaDelivered(c.file, colour, x, y))
        want[3] = scale(alpha_image.Sample(x, y, 0), alpha_image.maxval);
      unsigned got[4] = {};
      if (deep) {
        quint16 samples[4];
        std::memcpy(samples, image.constScanLine(y) + 8 * static_cast<std::size_t>(x), 8);
        std::copy(samples, samples + 4, got);
      } else {
        const QRgb p = image.pixel(x, y);
        got[0] = qRed(p), got[1] = qGreen(p), got[2] = qBlue(p), got[3] = qAlpha(p);
      }
      if (!std::equal(want, want + 4, got)) {
        ++wrong;
        ADD_FAILURE() << c.name << " at (" << x << ", " << y << "): " << got[0] << " " << got[1]
                      << " " << got[2] << " " << got[3] << ", the program's " << want[0] << " "
                      << want[1] << " " << want[2] << " " << want[3];
      }
    }
  }
}

class QtPlugin : public ::testing::Test {
 protected:
  QString Write(const QString& name, const std::string& bytes) {
    const QString path = dir_.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(Bytes(bytes));
    return path;
  }
  QTemporaryDir dir_;
};

// How a program hands the file over: by name, right or wrong, or on a
// sequential device that has only part of it at a time.
enum class Source { kNamed, kWrongExtension, kNoExtension, kPieces, kPipe, kProcess };

QImage ReadFrom(Source source, const QString& path, const std::string& bytes, QByteArray* format) {
  QImage image;
  if (source == Source::kPieces) {
    PieceDevice device(Bytes(bytes), 7, 13);
    QImageReader reader(&device);
    *format = reader.format();
    reader.read(&image);
    return image;
  }
  if (source == Source::kPipe) {
    int fds[2];
    if (pipe(fds) != 0) return image;
    std::thread writer([&] {
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n =
            write(fds[1], bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 333));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      close(fds[1]);
    });
    {
      QFile pipe_end;
      pipe_end.open(fds[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
      QImageReader reader(&pipe_end);
      *format = reader.format();
      reader.read(&image);
    }
    writer.join();
    return image;
  }
  if (source == Source::kProcess) {
    // A device that reads without blocking, and has nothing at first.
    QProcess cat;
    cat.start(QStringLiteral("cat"), {path}, QIODevice::ReadOnly);
    if (!cat.waitForStarted()) return image;
    QImageReader reader(&cat);
    *format = reader.format();
    reader.read(&image);
    cat.waitForFinished();
    return image;
  }
  QImageReader reader(path);
  *format = reader.format();
  reader.read(&image);
  return image;
}

TEST_F(QtPlugin, PixelsAreTheProgramsFromEverySource) {
  const struct {
    Source source;
    const char* name;
  } sources[] = {{Source::kNamed, "a.xim"},   {Source::kWrongExtension, "a.png"},
                 {Source::kNoExtension, "a"}, {Source::kPieces, "pieces"},
                 {Source::kPipe, "pipe"},     {Source::kProcess, "process"}};
  for (const Case& c : Cases()) {
    for (const auto& s : sources) {
      SCOPED_TRACE(std::string(c.name) + " from " + s.name);
      const QString path =
          Write(QString::fromLatin1(c.name) + "-" + QString::fromLatin1(s.name), c.file);
      std::vector<std::string> warnings;
      g_warnings = &warnings;
      QByteArray format;
      const QImage image = ReadFrom(s.source, path, c.file, &format);
      g_warnings = nullptr;
      EXPECT_EQ(format, QByteArray("xim"));
      ExpectProgramsPixels(c, image);
      // The damage is reported, in the image and as a warning.
      EXPECT_EQ(!image.text(QStringLiteral("Xim Damage")).isEmpty(), c.damaged);
      EXPECT_EQ(!warnings.empty(), c.damaged);
    }
  }
}

TEST_F(QtPlugin, AnotherFormatNamedXimIsLeftToItsHandler) {
  QImage ppm(5, 3, QImage::Format_RGB888);
  ppm.fill(qRgb(10, 200, 30));
  const QString path = dir_.filePath(QStringLiteral("not.xim"));
  ASSERT_TRUE(ppm.save(path, "PPM"));
  QImageReader reader(path);
  EXPECT_EQ(reader.format(), QByteArray("ppm"));
  const QImage image = reader.read();
  EXPECT_EQ(image.size(), QSize(5, 3));
  EXPECT_EQ(image.pixel(4, 2), qRgb(10, 200, 30));
}

TEST_F(QtPlugin, TextsAndFormatFromTheHeader) {
  const Case rgb = Cases().front();
  const QString path = Write(QStringLiteral("texts"), rgb.file);
  QImageReader reader(path);
  EXPECT_EQ(reader.size(), QSize(23, 17));
  EXPECT_EQ(reader.imageFormat(), QImage::Format_RGB888);
  const QImage image = reader.read();
  EXPECT_EQ(image.text(QStringLiteral("Author")), QString::fromUtf8("J\xc3\xb6rg Kr\xc3\xa4mer"));
  EXPECT_EQ(image.text(QStringLiteral("Creation Time")), QStringLiteral("19 Dec 2026"));
  EXPECT_EQ(image.text(QStringLiteral("Software")), QStringLiteral("the tests"));
  // Bytes that are no UTF-8 are taken as Latin-1.
  XimBuilder latin1 = PatternImage(3, 4, 3, 4);
  latin1.author = "J\xf6rg";
  const QImage latin1_image = QImageReader(Write(QStringLiteral("latin1"), latin1.Bytes())).read();
  EXPECT_EQ(latin1_image.text(QStringLiteral("Author")), QString::fromUtf8("J\xc3\xb6rg"));
}

TEST_F(QtPlugin, LoadsTheBuildTreesPluginOnly) {
  const QString path = Write(QStringLiteral("which"), Cases().front().file);
  EXPECT_FALSE(QImageReader(path).read().isNull());
  EXPECT_EQ(LoadedXimPlugins(), std::set<std::string>{XIM_QT_PLUGIN});
  EXPECT_TRUE(QImageReader::supportedImageFormats().contains("xim"));
  EXPECT_TRUE(QImageReader::supportedMimeTypes().contains("image/x-xim"));
}

TEST_F(QtPlugin, CanReadByContentOnASequentialDevice) {
  const std::string xim = PatternImage(3, 23, 17, 23).Bytes();
  const PpmImage program = Converted(xim, XIM_PPM);
  const QRgb corner =
      qRgb(static_cast<int>(program.Sample(22, 16, 0)), static_cast<int>(program.Sample(22, 16, 1)),
           static_cast<int>(program.Sample(22, 16, 2)));
  // Pieces smaller than the header, down to a byte at a time.
  for (const int largest : {1, 5, 12, 300, 1024, 5000}) {
    PieceDevice device(Bytes(xim), static_cast<std::uint32_t>(largest), largest);
    QImageReader reader(&device);
    EXPECT_TRUE(reader.canRead()) << largest;
    EXPECT_EQ(reader.format(), QByteArray("xim")) << largest;
    EXPECT_EQ(reader.size(), QSize(23, 17)) << largest;
    const QImage image = reader.read();
    EXPECT_EQ(image.size(), QSize(23, 17)) << largest;
    EXPECT_EQ(image.pixel(22, 16), corner) << largest;
  }
  // What is no Xim header, or rules one out before it is whole, is not
  // taken; nor are a few bytes that say nothing yet.
  XimBuilder version4 = PatternImage(3, 4, 3, 4);
  version4.version = 4;
  XimBuilder header_size = PatternImage(3, 4, 3, 4);
  header_size.header_size = 1025;
  const std::string not_xim[] = {version4.Bytes(), header_size.Bytes(),
                                 std::string("P6\n4 3\n255\n") + std::string(36, 'x'),
                                 xim.substr(0, 8), xim.substr(0, 3)};
  for (const std::string& bytes : not_xim) {
    PieceDevice device(Bytes(bytes), 1, 7);
    QImageReader reader(&device);
    EXPECT_NE(reader.format(), QByteArray("xim")) << bytes.substr(0, 16);
  }
  // A sequential device that ends inside a header whose beginning is Xim's
  // is taken, then fails to read, as no file is at hand to say more.
  PieceDevice cut(Bytes(xim.substr(0, 600)), 3, 100);
  QImageReader reader(&cut);
  EXPECT_EQ(reader.format(), QByteArray("xim"));
  EXPECT_TRUE(reader.read().isNull());
}

// The picture a QImageReader's ScaledSize gives, as xim_decode_scaled makes
// it from the same bytes.
std::vector<std::string> LibraryPicture(const std::string& file, int width, int height,
                                        bool alpha) {
  xim_decoder* d = xim_decoder_new(nullptr);
  xim_set_source_memory(d, file.data(), file.size());
  xim_info info{};
  info.struct_size = sizeof info;
  std::vector<std::string> rows;
  const std::size_t stride = static_cast<std::size_t>(width) * (alpha ? 4 : 3);
  std::string picture(stride * static_cast<std::size_t>(height), '\0');
  if (xim_read_header(d, &info) == XIM_OK && xim_read_image(d, &info) == XIM_OK &&
      xim_decode_scaled(d, alpha ? XIM_ROWS_RGBA8 : XIM_ROWS_RGB8, width, height, picture.data(),
                        stride) == XIM_OK) {
    for (int y = 0; y < height; ++y) rows.push_back(picture.substr(y * stride, stride));
  }
  xim_decoder_free(d);
  return rows;
}

TEST_F(QtPlugin, ScaledSizeIsTheLibrarysPicture) {
  const std::vector<Case> cases = Cases();
  const auto find = [&](const char* name) {
    return *std::find_if(cases.begin(), cases.end(),
                         [&](const Case& c) { return std::string(c.name) == name; });
  };
  const struct {
    const char* image;
    QSize size;
    bool alpha;
  } pictures[] = {{"Rgb", {10, 7}, false},    {"Rgb", {1, 1}, false},
                  {"Rgb", {23, 5}, false},    {"Rgba", {8, 13}, true},
                  {"Rgba", {3, 2}, true},     {"ColourMapped", {20, 3}, false},
                  {"DeepRgba", {3, 4}, true}, {"RgbCutShort", {11, 8}, false}};
  for (const auto& p : pictures) {
    SCOPED_TRACE(std::string(p.image) + " at " + std::to_string(p.size.width()) + "x" +
                 std::to_string(p.size.height()));
    const std::string file = find(p.image).file;
    QBuffer buffer;
    buffer.setData(Bytes(file));
    QImageReader reader(&buffer);
    reader.setScaledSize(p.size);
    const PpmImage full = Converted(file, XIM_PPM);
    EXPECT_EQ(reader.size(), QSize(full.width, full.height));
    const QImage image = reader.read();
    ASSERT_EQ(image.size(), p.size);
    ASSERT_EQ(image.format(), p.alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    const std::vector<std::string> want =
        LibraryPicture(file, p.size.width(), p.size.height(), p.alpha);
    ASSERT_EQ(want.size(), static_cast<std::size_t>(p.size.height()));
    for (int y = 0; y < p.size.height(); ++y) {
      const std::string got(reinterpret_cast<const char*>(image.constScanLine(y)), want[y].size());
      EXPECT_EQ(got, want[y]) << "row " << y;
    }
  }
  // Larger than the image, or from an alpha plane that came up short, the
  // picture is Qt's scaling of what the image shows: of the size asked,
  // opaque where the alpha was not delivered.
  for (const QSize size : {QSize(40, 30), QSize(30, 5)}) {
    QBuffer buffer;
    buffer.setData(Bytes(find("Rgb").file));
    QImageReader reader(&buffer);
    reader.setScaledSize(size);
    EXPECT_EQ(reader.read().size(), size);
  }
  QBuffer buffer;
  buffer.setData(Bytes(find("AlphaMissing").file));
  QImageReader reader(&buffer);
  reader.setScaledSize(QSize(9, 6));
  const QImage picture = reader.read();
  ASSERT_EQ(picture.size(), QSize(9, 6));
  EXPECT_EQ(qAlpha(picture.pixel(4, 3)), 255);
}

TEST_F(QtPlugin, RefusedPastThePixelCapOrOfNoKindAQImageHolds) {
  // 2^28 pixels and one more, with no planes: past the library's default
  // cap, refused before anything is allocated for them.
  XimBuilder vast;
  vast.nchannels = 3;
  vast.width = 16385;
  vast.height = 16384;
  vast.bytes_per_line = vast.width;
  XimBuilder no_pixels = PatternImage(3, 0, 5, 4);
  XimBuilder two_channels = PatternImage(2, 5, 4, 5);
  const struct {
    const char* name;
    std::string file;
    QSize size;
  } refused[] = {{"Vast", vast.Bytes(), {16385, 16384}},
                 {"NoPixels", no_pixels.Bytes(), {0, 5}},
                 {"TwoChannels", two_channels.Bytes(), {5, 4}}};
  for (const auto& r : refused) {
    QBuffer buffer;
    buffer.setData(Bytes(r.file));
    QImageReader reader(&buffer);
    EXPECT_EQ(reader.format(), QByteArray("xim")) << r.name;
    EXPECT_EQ(reader.size(), r.size) << r.name;
    EXPECT_TRUE(reader.read().isNull()) << r.name;
  }
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  // Qt 6's own cap, in megabytes, below the library's.
  const int before = QImageReader::allocationLimit();
  const std::string four_megabytes = PatternImage(4, 1024, 1024, 1024).Bytes();
  for (const int limit : {3, 5}) {
    QImageReader::setAllocationLimit(limit);
    QBuffer b;
    b.setData(Bytes(four_megabytes));
    EXPECT_EQ(QImageReader(&b).read().isNull(), limit == 3) << limit;
  }
  QImageReader::setAllocationLimit(before);
#endif
}

TEST_F(QtPlugin, CorpusInRandomPiecesDoesNotCrash) {
  std::mt19937 random(20261219);
  for (const char* dir :
       {XIMCONV_SOURCE_DIR "/fuzz/corpus", XIMCONV_SOURCE_DIR "/fuzz/decoder_corpus"}) {
    QDir corpus(QString::fromUtf8(dir));
    const QStringList names = corpus.entryList(QDir::Files, QDir::Name);
    EXPECT_FALSE(names.isEmpty()) << dir;
    for (const QString& name : names) {
      QFile f(corpus.filePath(name));
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      const QByteArray bytes = f.readAll();
      // By content, named, and at a random size, each in random pieces.
      for (int round = 0; round < 3; ++round) {
        PieceDevice device(bytes, static_cast<std::uint32_t>(random()),
                           std::uniform_int_distribution<int>(1, 4096)(random));
        QImageReader reader(&device);
        if (round > 0) reader.setFormat("xim");
        const QSize scaled(std::uniform_int_distribution<int>(1, 64)(random),
                           std::uniform_int_distribution<int>(1, 64)(random));
        if (round == 2) reader.setScaledSize(scaled);
        const QImage image = reader.read();
        if (!image.isNull() && round == 2) {
          EXPECT_EQ(image.size(), scaled) << name.toStdString();
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // A reader that leaves before the pipe's writer has written everything
  // would otherwise end the run.
  std::signal(SIGPIPE, SIG_IGN);
  const QByteArray plugins = qgetenv("QT_PLUGIN_PATH");
  if (plugins.isEmpty() || qgetenv("QT_QPA_PLATFORM").isEmpty()) {
    std::fprintf(
        stderr,
        "set QT_PLUGIN_PATH to the build tree's plugins and QT_QPA_PLATFORM to offscreen\n");
    return 1;
  }
  QGuiApplication app(argc, argv);
  // Only the build tree's plugins: an installed libqxim.so, which Qt would
  // also find in its own directory, must not answer for the one under test.
  QCoreApplication::setLibraryPaths(QString::fromLocal8Bit(plugins).split(QLatin1Char(':')));
  qInstallMessageHandler(KeepWarnings);
  return RUN_ALL_TESTS();
}
