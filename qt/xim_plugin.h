// Qt's image-format plugin for Xim files: the plugin object that Qt's
// factory loader finds through the metadata, and the handler it makes for
// each image. Everything else is free functions in xim_qimage.cpp.
#pragma once

#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QSize>
#include <optional>

#include "xim_qimage.h"

class XimHandler : public QImageIOHandler {
 public:
  bool canRead() const override;
  bool read(QImage* image) override;
  bool supportsOption(ImageOption option) const override;
  QVariant option(ImageOption option) const override;
  void setOption(ImageOption option, const QVariant& value) override;

 private:
  // The header's facts, once looked at, so that Size and ImageFormat are
  // answered after the device has been read too.
  mutable std::optional<XimHeader> header_;
  QSize scaled_size_;
};

class XimPlugin : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "xim.json")

 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
  QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override;
};
