/*
 * Puts file items on a pasteboard and reads them back. While the board still holds what write()
 * put there, read() returns the original items with their identities; otherwise it builds new ones
 * from the board's URLs. A count of the board's change signals tells the two cases apart.
 */
#include "fileops/file_clipboard.h"

#include <QUrl>

namespace pw::fileops {

void MemoryPasteboard::setContents(std::unique_ptr<QMimeData> data) {
  data_ = std::move(data);
  // Set before the signal, so that a listener asking for the owner gets the new answer.
  owned_ = true;
  emit changed();
}

void MemoryPasteboard::otherProgram(std::unique_ptr<QMimeData> data) {
  data_ = std::move(data);
  owned_ = false;
  emit changed();
}

FileClipboard::FileClipboard(Pasteboard& board, QObject* parent) : QObject(parent), board_(board) {
  connect(&board_, &Pasteboard::changed, this, [this] { ++changes_; });
}

bool FileClipboard::write(const std::vector<FileItem>& items) {
  if (items.empty()) return false;
  QList<QUrl> urls;
  QByteArray gnome("copy");
  for (const auto& item : items) {
    urls.append(item.url);
    gnome += '\n' + item.url.toEncoded();
  }
  auto data = std::make_unique<QMimeData>();
  data->setUrls(urls);
  data->setData(kGnomeFormat, gnome);
  board_.setContents(std::move(data));
  // The board is read back, and the items are remembered only if it is owned and shows the same
  // URLs.
  const QMimeData* now = board_.contents();
  if (!board_.ownsContents() || !now || now->urls() != urls) return false;
  items_ = items;
  // Must follow setContents(): a board that signals during that call has already raised the count,
  // and an earlier value would make read() drop these items.
  written_ = changes_;
  return true;
}

std::vector<FileItem> FileClipboard::read() {
  if (written_ && *written_ == changes_ && board_.ownsContents()) return items_;
  items_.clear();
  std::vector<FileItem> found;
  const QMimeData* data = board_.contents();
  if (!data) return found;
  QList<QUrl> urls;
  if (data->hasUrls()) {
    urls = data->urls();
  } else if (data->hasFormat(kGnomeFormat)) {
    QList<QByteArray> lines = data->data(kGnomeFormat).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i)
      if (QByteArray line = lines[i].trimmed(); !line.isEmpty())
        urls.append(QUrl::fromEncoded(line));
  }
  for (const auto& url : urls)
    if (url.isValid() && url.isLocalFile()) found.emplace_back(url);
  return found;
}

void FileClipboard::paths(const QStringList& paths) {
  if (paths.isEmpty()) return;
  auto data = std::make_unique<QMimeData>();
  data->setText(paths.join('\n'));
  board_.setContents(std::move(data));
}

}  // namespace pw::fileops
