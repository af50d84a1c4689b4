/*
 * Holds what a view of the trash shows: the entries, the selection and whether restoring is
 * possible. start gives loader_ a revision, and the resulting load lists the trash in the
 * background and then replaces entries, reachable ids and selection together. The restore methods
 * turn the selection into a batch and hand it to the restore_ callback. Restoring is barred during
 * a load or while file operations run, so a change in their running state is passed on as changed.
 */
#include "fileops/trash_browser.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/fileops/trash.h"

namespace pw::fileops {

// operations is kept by reference and has to outlive the browser.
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
  // Set here as well as in load, so a refresh that comes before the load begins doesn't start
  // another.
  loading_ = true;
  emit changed();
  loader_.update(revision_);
}

// A refresh during a load is dropped, not queued.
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
  // The worker returns its findings in this one value; members are written after the coroutine
  // resumes, not from the job.
  struct Loaded {
    TrashEntry::Listing listing;
    std::set<std::string> reachable;
  };
  // The roots, records and locate function are copied into the job, so it doesn't touch this
  // object, which may be destroyed while the job runs.
  auto work = [roots, known = self->operations_.trashRecords(),
               locate = self->locate_](const platform::Cancellation&) -> platform::Result<Loaded> {
    Loaded loaded{TrashEntry::read(locate(roots), known), {}};
    for (const auto& e : loaded.listing.entries) {
      struct stat st;
      std::string folder = e.original ? plainPath(*e.original) : std::string();
      // "/home/a.txt" leaves "/home", while "/a.txt" leaves an empty string, which the check below
      // reads as "/".
      folder = folder.substr(0, folder.rfind('/'));
      // stat follows links, so a link to an existing folder also counts as reachable.
      if (e.original && ::stat(folder.empty() ? "/" : folder.c_str(), &st) == 0 &&
          S_ISDIR(st.st_mode))
        loaded.reachable.insert(e.id());
    }
    return loaded;
  };
  auto loaded = co_await platform::runInBackground(work);
  if (!self || !loaded) co_return;
  self->entries_ = std::move(loaded->listing.entries);
  self->reachable_ = std::move(loaded->reachable);
  // The old ids may name items that are no longer listed.
  self->selected_.clear();
  self->unavailable_ = loaded->listing.unavailable;
  self->loading_ = false;
  emit self->changed();
}

// Drops ids that no entry has: with only a listed, {a, x} becomes {a}. The comparison comes after
// this, so a set that differs just by unknown ids emits nothing.
void TrashBrowser::setSelected(std::set<std::string> ids) {
  std::erase_if(ids, [&](const std::string& id) {
    return std::none_of(entries_.begin(), entries_.end(),
                        [&](const TrashEntry& e) { return e.id() == id; });
  });
  if (ids == selected_) return;
  selected_ = std::move(ids);
  emit changed();
}

// Returned in the order of the list, not of the id set, so batches follow what is displayed.
std::vector<TrashEntry> TrashBrowser::selection() const {
  std::vector<TrashEntry> out;
  for (const auto& e : entries_)
    if (selected_.contains(e.id())) out.push_back(e);
  return out;
}

bool TrashBrowser::canRestoreInto() const {
  return !selected_.empty() && !loading_ && !operations_.running();
}

// One selected entry with an unknown origin or a missing original folder is enough to rule this
// out for the whole selection.
bool TrashBrowser::canRestoreToOriginal() const {
  if (!canRestoreInto()) return false;
  for (const auto& e : selection())
    if (!e.original || !reachable_.contains(e.id())) return false;
  return true;
}

QString TrashBrowser::footer() const {
  return QStringLiteral("已选 %1 / %2").arg(selection().size()).arg(entries_.size());
}

// The edits are gathered before finished is emitted, as its receivers may change the selection.
// Entries with no known origin yield no edit. The flag tells the callback whether items return to
// their original places.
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

// "/a/b" gives "/a"; both "/a" and a path without a slash give "/".
QString folderOf(const QUrl& url) {
  std::string p = plainPath(url);
  size_t slash = p.rfind('/');
  return platform::displayPath(slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash));
}

}  // namespace

QString TrashBrowser::originalFolder(const TrashEntry& entry) {
  return entry.original ? folderOf(*entry.original) : QStringLiteral("未知");
}

QString TrashBrowser::trashFolder(const TrashEntry& entry) { return folderOf(entry.item.url); }

// Keeps the trash folders that lie on the same device as one of the roots. Roots or folders that
// can't be read are passed over, and two roots on one disk still yield a folder once.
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
      QUrl url = fileUrl(f);
      if (::stat(f.c_str(), &st) == 0 && st.st_dev == r.st_dev &&
          std::find(found.begin(), found.end(), url) == found.end())
        found.push_back(url);
    }
  }
  return found;
}

}  // namespace pw::fileops
