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
  QClipboard* clipboard = QGuiApplication::clipboard();
  lastSet_ = data.get();
  clipboard->setMimeData(data.release(), QClipboard::Clipboard);
  ownershipReported_ = clipboard->ownsClipboard();
}

bool SystemPasteboard::ownsContents() const {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (ownershipReported_) return clipboard->ownsClipboard();
  return lastSet_ && clipboard->mimeData(QClipboard::Clipboard) == lastSet_;
}

std::unique_ptr<FileOperations> applicationFileOperations() {
  auto* board = new SystemPasteboard;
  auto ops = std::make_unique<FileOperations>(std::make_unique<FileClipboard>(*board));
  // Deleted with the queue's children, after its clipboard.
  board->setParent(ops.get());
  return ops;
}

}  // namespace pw::fileops::ui
