// Xim files as QImages, through the xim library: the free functions behind
// the plugin's handler.
#pragma once

#include <QIODevice>
#include <QImage>
#include <QSize>
#include <optional>

// What the header says, as the handler answers it before reading.
struct XimHeader {
  QSize size;
  QImage::Format format = QImage::Format_Invalid;  // of the full-size image
  bool alpha = false;
};

// Whether the device's first bytes are an Xim header, without consuming
// them.
bool ximCanRead(QIODevice* device);

// The header of the file on the device, without consuming it; nothing
// where it is no Xim header, or not yet whole.
std::optional<XimHeader> ximPeekHeader(QIODevice* device);

// The format of a picture of `header`'s image at `size`, which may differ
// from the image's.
QImage::Format ximFormat(const XimHeader& header, QSize size);

// Reads the image from the device's current position; at `scaled` when it
// is valid and differs from the image's size. False, with a Qt warning,
// where the file could not be read or was past the limits; a damaged file
// is read as far as it goes.
bool ximRead(QIODevice* device, QSize scaled, QImage* image);
