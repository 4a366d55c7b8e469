// LeakSanitizer's suppressions for the Qt programs here, defined once in
// each program's main file.
#pragma once

#include <QtGlobal>

// Qt 5's offscreen platform never frees its screen, which LeakSanitizer
// reports at exit from every run: those allocations, and only those, are
// let pass. Qt's libraries have no frame pointers, so their stacks end a
// frame or two into Qt.
extern "C" const char* __lsan_default_suppressions() {
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
  return "leak:libqoffscreen.so\n"
         "leak:QScreen::QScreen\n"
         "leak:QPlatformScreen::QPlatformScreen\n"
         "leak:QWindowSystemInterface::handleScreenAdded\n"
         "leak:^QObject::QObject(QObject*)$\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n";
#else
  return "";
#endif
}
