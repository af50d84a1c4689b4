// The sheet that lists the members of an archive or document and previews
// the text of the selected member, read again from disk on every choice.
// Window-modal; closing it is the owner's business (finished()).
#pragma once

#include <QDialog>

#include "browser/file_details.h"
#include "platform/runtime/task.h"

class QListWidget;
class QPlainTextEdit;

namespace pw::inspector {

class ArchiveContents : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kPrompt = "选择文本文件以预览前 16 KiB";
  static constexpr const char* kUnsupported = "仅支持 4 MiB 以内的 UTF-8 文本文件";

  // `preview` is the core's document preview (FileDetails::corePreview() in
  // the application).
  ArchiveContents(browser::BrowserFile file, std::vector<std::string> members,
                  browser::FileDetails::Preview preview, QWidget* parent = nullptr);
  ~ArchiveContents() override;

  // Selects member `index` (none: clears the selection) as a click would.
  void select(std::optional<int> index);
  QString text() const;
  QListWidget& memberList() { return *list_; }

 private:
  void showPreview();
  platform::Task<void> preview(std::optional<int> selected);

  browser::BrowserFile file_;
  browser::FileDetails::Preview preview_;
  QListWidget* list_;
  QPlainTextEdit* text_;
  platform::TaskHandle running_;
};

}  // namespace pw::inspector
