// The system clipboard (QClipboard's Clipboard mode) as a Pasteboard.
#pragma once

#include "fileops/file_clipboard.h"

namespace pw::fileops::ui {

class SystemPasteboard final : public Pasteboard {
  Q_OBJECT

 public:
  // Needs the QGuiApplication.
  explicit SystemPasteboard(QObject* parent = nullptr);
  const QMimeData* contents() const override;
  void setContents(std::unique_ptr<QMimeData> data) override;
  bool ownsContents() const override;
};

}  // namespace pw::fileops::ui
