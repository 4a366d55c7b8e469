// The plugin's two objects, which only hand over to the free functions of
// xim_qimage.cpp.
#include "xim_plugin.h"

#include <QVariant>

bool XimHandler::canRead() const {
  if (!ximCanRead(device())) return false;
  // Qt asks the handler it picked by the file's name too; the format it
  // then reports is the content's.
  setFormat("xim");
  return true;
}

bool XimHandler::read(QImage* image) {
  if (!header_) header_ = ximPeekHeader(device());
  return ximRead(device(), scaled_size_, image);
}

bool XimHandler::supportsOption(ImageOption option) const {
  return option == Size || option == ScaledSize || option == ImageFormat;
}

QVariant XimHandler::option(ImageOption option) const {
  if (option == ScaledSize) return scaled_size_;
  if (option != Size && option != ImageFormat) return {};
  if (!header_) header_ = ximPeekHeader(device());
  if (!header_) return {};
  if (option == Size) return header_->size;
  return static_cast<int>(ximFormat(*header_, scaled_size_));
}

void XimHandler::setOption(ImageOption option, const QVariant& value) {
  if (option == ScaledSize) scaled_size_ = value.toSize();
}

QImageIOPlugin::Capabilities XimPlugin::capabilities(QIODevice* device,
                                                     const QByteArray& format) const {
  if (format == "xim") return CanRead;
  if (!format.isEmpty() || device == nullptr) return {};
  return ximCanRead(device) ? Capabilities(CanRead) : Capabilities();
}

QImageIOHandler* XimPlugin::create(QIODevice* device, const QByteArray& format) const {
  auto* handler = new XimHandler;
  handler->setDevice(device);
  handler->setFormat(format.isEmpty() ? QByteArray("xim") : format);
  return handler;
}
