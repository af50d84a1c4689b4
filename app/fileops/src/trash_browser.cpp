#include "fileops/trash_browser.h"

#include <sys/stat.h>

#include <QFile>
#include <algorithm>

#include "platform/fileops/trash.h"

namespace pw::fileops {

TrashBrowser::TrashBrowser(std::vector<sources::Device> volumes, FileOperations& operations,
                           Restore restore, Locate locate, QObject* parent)
    : QObject(parent),
      volumes_(std::move(volumes)),
      operations_(operations),
      restore_(std::move(restore)),
      locate_(std::move(locate)),
      loader_(
          [this](const int& revision) { return load(QPointer<TrashBrowser>(this), revision); }) {
  connect(&operations_, &FileOperations::runningChanged, this, &TrashBrowser::changed);
}

void TrashBrowser::start() {
  // Shown again after a load of this revision: load afresh.
  if (loader_.key() == revision_) ++revision_;
  loading_ = true;
  emit changed();
  loader_.update(revision_);
}

void TrashBrowser::refresh() {
  if (!loading_) start();
}

platform::Task<void> TrashBrowser::load(QPointer<TrashBrowser> self, int revision) {
  (void)revision;
  if (!self) co_return;
  self->loading_ = true;
  emit self->changed();
  std::vector<std::string> roots;
  for (const auto& device : self->volumes_)
    if (device.isLocal()) roots.push_back(device.root);
  auto work = [roots, known = self->operations_.trashRecords(), locate = self->locate_](
                  const platform::Cancellation&) -> platform::Result<TrashEntry::Listing> {
    return TrashEntry::read(locate(roots), known);
  };
  auto listing = co_await platform::runInBackground(work);
  if (!self || !listing) co_return;
  self->entries_ = std::move(listing->entries);
  self->selected_.clear();
  self->unavailable_ = listing->unavailable;
  self->loading_ = false;
  emit self->changed();
}

void TrashBrowser::setSelected(std::set<QString> ids) {
  std::erase_if(ids, [&](const QString& id) {
    return std::none_of(entries_.begin(), entries_.end(),
                        [&](const TrashEntry& e) { return e.id() == id; });
  });
  if (ids == selected_) return;
  selected_ = std::move(ids);
  emit changed();
}

std::vector<TrashEntry> TrashBrowser::selection() const {
  std::vector<TrashEntry> out;
  for (const auto& e : entries_)
    if (selected_.contains(e.id())) out.push_back(e);
  return out;
}

bool TrashBrowser::canRestoreInto() const {
  return !selected_.empty() && !loading_ && !operations_.running();
}

bool TrashBrowser::canRestoreToOriginal() const {
  if (!canRestoreInto()) return false;
  for (const auto& e : selection())
    if (!e.original) return false;
  return true;
}

QString TrashBrowser::footer() const {
  return QStringLiteral("已选 %1 / %2").arg(selection().size()).arg(entries_.size());
}

void TrashBrowser::restoreToOriginal() {
  Batch edits;
  for (const auto& e : selection())
    if (auto edit = e.restore()) edits.push_back(*edit);
  emit finished();
  if (restore_) restore_(std::move(edits), true);
}

void TrashBrowser::restoreInto(const QUrl& folder) {
  Batch edits;
  for (const auto& e : selection())
    if (auto edit = e.restore(folder)) edits.push_back(*edit);
  emit finished();
  if (restore_) restore_(std::move(edits), false);
}

namespace {

QString folderOf(const QUrl& url) {
  QString p = url.toLocalFile();
  while (p.size() > 1 && p.endsWith('/')) p.chop(1);
  qsizetype slash = p.lastIndexOf('/');
  return slash <= 0 ? QStringLiteral("/") : p.left(slash);
}

}  // namespace

QString TrashBrowser::originalFolder(const TrashEntry& entry) {
  return entry.original ? folderOf(*entry.original) : QStringLiteral("未知");
}

QString TrashBrowser::trashFolder(const TrashEntry& entry) { return folderOf(entry.item.url); }

std::vector<QUrl> TrashBrowser::standardTrashFolders(const std::vector<std::string>& roots) {
  platform::Trash trash(platform::TrashSettings::from_environment(),
                        platform::MountPoints::current().value_or(platform::MountPoints()));
  std::vector<std::string> folders = trash.file_folders();
  std::vector<QUrl> found;
  for (const auto& root : roots) {
    struct stat r;
    if (::stat(root.c_str(), &r) != 0) continue;
    for (const auto& f : folders) {
      struct stat st;
      QUrl url = QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(f)));
      if (::stat(f.c_str(), &st) == 0 && st.st_dev == r.st_dev &&
          std::find(found.begin(), found.end(), url) == found.end())
        found.push_back(url);
    }
  }
  return found;
}

}  // namespace pw::fileops
