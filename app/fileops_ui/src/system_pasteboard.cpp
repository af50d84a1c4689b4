#include "fileops_ui/system_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace pw::fileops::ui {

SystemPasteboard::SystemPasteboard(QObject* parent) : Pasteboard(parent) {
  connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
    if (mode == QClipboard::Clipboard) emit changed();
  });
}

const QMimeData* SystemPasteboard::contents() const {
  return QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
}

void SystemPasteboard::setContents(std::unique_ptr<QMimeData> data) {
  QGuiApplication::clipboard()->setMimeData(data.release(), QClipboard::Clipboard);
}

bool SystemPasteboard::ownsContents() const {
  return QGuiApplication::clipboard()->ownsClipboard();
}

}  // namespace pw::fileops::ui
