/*
 * Reads folders through getdents64 into snapshots of rows, and sorts and filters those snapshots.
 * readDirectory re-reads just the named entries of an earlier snapshot when update can do so, and
 * otherwise enumerates the whole folder. A freshly enumerated snapshot carries an empty order,
 * which marks it as unsorted until sorted returns an ordered one; sorted and filtered leave their
 * own snapshot as it is. Large folders are shared among a few threads that write to separate
 * slots, and the long loops poll the cancellation and give up with an error instead of a partial
 * result.
 */
#include "browser/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unicode/coll.h>
#include <unicode/stsearch.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "platform/collation.h"

namespace pw::browser {
namespace {

using platform::FileError;
using platform::foundationError;

bool isHiddenName(const std::string& name) { return !name.empty() && name.front() == '.'; }

// The root already ends in a slash: "/" and "etc" give "/etc", not "//etc".
std::string childPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// An open folder read with getdents64; closes itself.
class FolderStream {
 public:
  explicit FolderStream(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        openError_(fd_ < 0 ? errno : 0) {}
  ~FolderStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderStream(const FolderStream&) = delete;
  FolderStream& operator=(const FolderStream&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // The errno of the failed open; 0 when open.
  int openError() const { return openError_; }
  int descriptor() const { return fd_; }

  struct Entry {
    std::string name;
    bool directory = false;  // as the folder says; facts may tell otherwise
  };
  // The next entry other than "." and ".."; none at the end; the errno when
  // reading fails.
  std::expected<std::optional<Entry>, int> next() {
    // The kernel fills the buffer with whole records, so a record never spans two reads. offset_
    // walks through them, and a new read happens once it reaches filled_.
    for (;;) {
      if (offset_ >= filled_) {
        long n = ::syscall(SYS_getdents64, fd_, buffer_.get(), kBufferSize);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(errno);
        }
        if (n == 0) return std::optional<Entry>{};
        filled_ = size_t(n);
        offset_ = 0;
      }
      // linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
      const char* record = buffer_.get() + offset_;
      uint16_t length = 0;
      std::memcpy(&length, record + 16, sizeof length);
      // 19 header bytes and at least one byte of name make 20 the shortest record. One that is
      // shorter or runs past the bytes read ends the listing with EIO rather than a read outside
      // the buffer.
      if (length < 20 || offset_ + length > filled_) return std::unexpected(EIO);
      offset_ += length;
      const char* name = record + 19;
      // The name ends at a zero byte, with padding after it: "a.txt" needs 19 + 5 + 1 = 25 bytes,
      // is stored in a record of 32, and strnlen finds 5 within the remaining 13.
      size_t nameLength = strnlen(name, length - 19);
      std::string_view view(name, nameLength);
      if (view == "." || view == "..") continue;
      // A symbolic link to a folder, or a file system that reports no type, leaves directory
      // false.
      return std::optional<Entry>{Entry{std::string(view), uint8_t(record[18]) == DT_DIR}};
    }
  }

 private:
  static constexpr size_t kBufferSize = 64 * 1024;
  int fd_ = -1;
  // Must stay declared after fd_: members are initialised in declaration order, and this one reads
  // the errno that the open has just set.
  int openError_ = 0;  // errno of a failed open
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kBufferSize);
  size_t filled_ = 0;
  size_t offset_ = 0;
};

bool sameFolder(const DirectoryRequest& a, const DirectoryRequest& b) { return a.matches(b); }

// Re-reads the named entries of `previous` in place. None when the update
// must give way to a full read.
std::optional<Result<DirectorySnapshot>> update(const DirectoryRequest& request,
                                                const DirectorySnapshot& previous,
                                                const std::vector<std::string>& changes,
                                                const Cancellation& cancellation) {
  // Whatever is left in this set at the end is a change that no old entry accounts for, such as a
  // new file, and calls for a full read.
  std::unordered_set<std::string> names;
  for (const auto& name : changes) names.insert(normalizedText(name));
  std::vector<BrowserFile> entries = previous.entries;
  bool changed = false;
  const std::string folder = request.folder();
  for (auto& old : entries) {
    if (names.empty()) break;
    auto it = names.find(normalizedText(old.name));
    if (it == names.end()) continue;
    // A cancellation is returned as a result of its own, not as the empty optional, so
    // readDirectory passes on the error instead of starting a full read.
    if (cancellation.isCancelled())
      return Result<DirectorySnapshot>(std::unexpected(platform::cancelledError()));
    const bool directoryURL = !old.url.empty() && old.url.back() == '/';
    const std::string url = directoryURL ? old.id + "/" : old.id;
    auto facts = FileFacts::read(old.id);
    if (!facts) return std::nullopt;
    if (!request.showHidden && isHiddenName(old.name)) return std::nullopt;
    BrowserFile row = BrowserFile::listing(url, facts, request.volume, folder);
    if (row.typeName() != old.typeName()) return std::nullopt;
    if (row != old) {
      old = std::move(row);
      changed = true;
    }
    names.erase(it);
  }
  if (!names.empty()) return std::nullopt;
  // Handing back the previous snapshot keeps its id, whereas the constructor draws a new one.
  if (!changed) return Result<DirectorySnapshot>(previous);
  // A name order survives, since the entries keep their names and places. By date or size a
  // changed row may belong elsewhere, so the order is cleared and a later call of sorted does its
  // work instead of returning at once.
  const bool byName =
      std::all_of(previous.order.begin(), previous.order.end(),
                  [](const SortDescriptor& d) { return d.field == RowField::name; });
  return Result<DirectorySnapshot>(DirectorySnapshot(
      request, std::move(entries), byName ? previous.order : std::vector<SortDescriptor>{}));
}

// Compares a fresh read with the previous snapshot by id, as the new rows come in enumeration
// order and the old ones are sorted. A match lets enumerate return the previous snapshot with its
// id and order intact. Volumes that are not local, too many entries, an unsorted snapshot, another
// folder or a different count answer false before the table is built.
bool unchanged(const DirectoryRequest& request, const DirectorySnapshot& previous,
               const std::vector<BrowserFile>& rows) {
  if (!previous.request.volume.isLocal() ||
      previous.entries.size() > DirectorySnapshot::kMaxCacheable || previous.order.empty() ||
      !sameFolder(previous.request, request) || previous.entries.size() != rows.size()) {
    return false;
  }
  std::unordered_map<std::string, const BrowserFile*> byID;
  byID.reserve(previous.entries.size());
  for (const auto& entry : previous.entries) byID.emplace(normalizedText(entry.id), &entry);
  // Two ids that normalize to the same text would hide one entry behind the other, so such a
  // snapshot counts as changed.
  if (byID.size() != previous.entries.size()) return false;
  for (const auto& row : rows) {
    auto it = byID.find(normalizedText(row.id));
    if (it == byID.end() || !(*it->second == row)) return false;
  }
  return true;
}

// Folders larger than this have the facts of their items after the first
// batch read by several threads.
constexpr size_t kParallelFrom = 8192;
constexpr unsigned kMaxReaders = 4;

Result<DirectorySnapshot> enumerate(const DirectoryRequest& request,
                                    const DirectorySnapshot* previous, const FirstBatch& firstBatch,
                                    const Cancellation& cancellation) {
  const std::string folder = request.folder();
  FolderStream stream(folder);
  if (!stream.isOpen()) {
    // A folder the user may not enter says so; any other folder that will
    // not open cannot be read.
    const int err = stream.openError();
    if (err == EACCES || err == EPERM) return std::unexpected(platform::posixError(EACCES));
    return std::unexpected(foundationError(FileError::fileReadUnknown));
  }
  std::vector<BrowserFile> rows;
  std::vector<FolderStream::Entry> pending;  // names read ahead, facts not yet
  // Facts are read relative to the open folder's descriptor, so the stream must outlive every use
  // of this lambda, helper threads included.
  auto row = [&](const FolderStream::Entry& entry) {
    const std::string path = childPath(folder, entry.name);
    return BrowserFile::listing(entry.directory ? path + "/" : path,
                                FileFacts::readAt(stream.descriptor(), entry.name, path),
                                request.volume, folder);
  };
  for (;;) {
    auto entry = stream.next();
    if (!entry) {
      return std::unexpected(platform::fileError(entry.error(), platform::FileAccess::read));
    }
    if (!*entry) break;
    if (!request.showHidden && isHiddenName((*entry)->name)) continue;
    if (cancellation.isCancelled()) return std::unexpected(platform::cancelledError());
    if (rows.size() < DirectorySnapshot::kFirstBatch) {
      rows.push_back(row(**entry));
      // Reached at most once, since later entries go to pending. A folder with fewer visible
      // entries never calls firstBatch, and neither does a read with a previous snapshot.
      if (rows.size() == DirectorySnapshot::kFirstBatch && !previous && firstBatch) {
        firstBatch(rows);
      }
    } else {
      pending.push_back(std::move(**entry));
    }
  }
  // The rest in enumeration order; a large folder's by a few threads, each
  // taking every n-th item, all stopping at a cancellation.
  const size_t first = rows.size();
  // Sized before any thread starts: each reader then assigns to its own elements, and the vector
  // does not reallocate under the others.
  rows.resize(first + pending.size());
  const unsigned readers = pending.size() < kParallelFrom
                               ? 1
                               : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxReaders);
  std::atomic<bool> cancelled = false;
  auto read = [&](unsigned reader) {
    // With 4 readers, reader 1 takes items 1, 5, 9 and so on; the calling thread is reader 0.
    for (size_t i = reader; i < pending.size(); i += readers) {
      if (cancellation.isCancelled()) {
        cancelled = true;
        return;
      }
      rows[first + i] = row(pending[i]);
    }
  };
  std::vector<std::jthread> helpers;
  for (unsigned reader = 1; reader < readers; ++reader) helpers.emplace_back(read, reader);
  read(0);
  // The writes to rows are finished only after the join, so the result must not be used earlier.
  helpers.clear();  // joins
  if (cancelled) return std::unexpected(platform::cancelledError());
  if (previous && unchanged(request, *previous, rows)) return *previous;
  return DirectorySnapshot(request, std::move(rows), {});
}

// A name as the collator reads it; invalid bytes as U+FFFD (such names are
// compared by bytes anyway).
QString collationText(const std::string& name) { return QString::fromUtf8(name); }

// An entry's place in a sort: its position among the entries and, for a
// UTF-8 name, its collation key with the key's first eight bytes as a
// big-endian number, which settles most comparisons without the key.
struct SortItem {
  uint64_t head = 0;
  std::string_view key;
  size_t position = 0;
  bool utf8 = false;
  bool directory = false;
};

}  // namespace

// refresh takes no part: requests that differ only in it read the same folder.
bool DirectoryRequest::matches(const DirectoryRequest& other) const {
  return url == other.url && volume == other.volume && showHidden == other.showHidden;
}

std::string DirectoryRequest::folder() const {
  std::string path = url;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Every construction draws a fresh id, while a copy keeps the id of its source.
DirectorySnapshot::DirectorySnapshot(DirectoryRequest request, std::vector<BrowserFile> entries,
                                     std::vector<SortDescriptor> order)
    : id(QUuid::createUuid()),
      request(std::move(request)),
      entries(std::move(entries)),
      order(std::move(order)) {}

bool DirectorySnapshot::cacheable() const {
  return request.volume.isLocal() && entries.size() <= kMaxCacheable;
}

int compareNames(const std::string& a, const std::string& b) {
  if (!is_utf8(a) || !is_utf8(b)) return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  return platform::localizedStandardCompare(collationText(a), collationText(b));
}

Result<DirectorySnapshot> DirectorySnapshot::sorted(const std::vector<SortDescriptor>& newOrder,
                                                    const Cancellation& cancellation) const {
  if (newOrder == order) return *this;
  const bool nameOnly = newOrder.size() == 1 && newOrder.front().field == RowField::name;
  // The value nameOrder must return for a to come before b: -1 ascending, 1 descending. Equal
  // names give 0 and match neither, as std::stable_sort needs of its comparison.
  const int direction = !newOrder.empty() && !newOrder.front().ascending ? 1 : -1;
  // Every UTF-8 name gets its collation key once (a large folder's by a few
  // threads); comparing keys is a byte comparison, where the collator itself
  // would be asked again at each of a sort's n log n comparisons. Other
  // names compare by their bytes.
  std::vector<std::string> keys(entries.size());
  std::vector<SortItem> items(entries.size());
  const unsigned makers = entries.size() < kParallelFrom
                              ? 1
                              : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxReaders);
  std::atomic<bool> stopped = false;
  auto make = [&](unsigned maker) {
    for (size_t i = maker; i < entries.size(); i += makers) {
      // Polled on a maker's first item and then at intervals: a lone maker looks at items 0, 1024,
      // 2048 and so on.
      if ((i & 1023) == maker && cancellation.isCancelled()) {
        stopped = true;
        return;
      }
      SortItem& item = items[i];
      item.position = i;
      item.directory = entries[i].isDirectory;
      item.utf8 = is_utf8(entries[i].name);
      if (!item.utf8) continue;
      keys[i] = platform::localizedSortKey(collationText(entries[i].name));
      // A view into keys[i], so keys must keep its size and outlive items. A short string may hold
      // its characters inside itself, and moving it would leave the view dangling.
      item.key = keys[i];
      for (size_t b = 0; b < 8; ++b) {
        // A key of the two bytes 2A 41 gives 0x2A41000000000000; a short key is padded with zeros.
        item.head = item.head << 8 | (b < item.key.size() ? uint8_t(item.key[b]) : 0);
      }
    }
  };
  {
    // The end of this block joins the helpers before stopped is read and the items are sorted.
    std::vector<std::jthread> helpers;
    for (unsigned maker = 1; maker < makers; ++maker) helpers.emplace_back(make, maker);
    make(0);
  }
  if (stopped) return std::unexpected(platform::cancelledError());
  auto nameOrder = [&](const SortItem& a, const SortItem& b) {
    if (!a.utf8 || !b.utf8) {
      int c = entries[a.position].name.compare(entries[b.position].name);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    // Keys hold no zero byte, so the zero-padded heads order as the keys do
    // as far as they reach.
    if (a.head != b.head) return a.head < b.head ? -1 : 1;
    int c = a.key.compare(b.key);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  };
  // Once cancelled every pair compares equal, which ends the sort quickly
  // and keeps it well defined.
  bool cancelled = false;
  size_t comparisons = 0;
  std::stable_sort(items.begin(), items.end(), [&](const SortItem& a, const SortItem& b) {
    if (cancelled || ((++comparisons & 4095) == 0 && (cancelled = cancellation.isCancelled()))) {
      return false;
    }
    if (nameOnly) {
      // Folders lead in both directions; direction applies to the names within each part.
      if (a.directory != b.directory) return a.directory;
      return nameOrder(a, b) == direction;
    }
    int c = compareRows(entries[a.position], entries[b.position], newOrder);
    // Ties in the chosen fields fall back to the ascending name order, even in a descending sort.
    if (c == 0) c = nameOrder(a, b);
    return c < 0;
  });
  // After a cancellation the items may be in no useful order and must not be stored under
  // newOrder.
  if (cancelled || cancellation.isCancelled()) return std::unexpected(platform::cancelledError());
  std::vector<BrowserFile> sortedEntries;
  sortedEntries.reserve(entries.size());
  for (const SortItem& item : items) sortedEntries.push_back(entries[item.position]);
  return DirectorySnapshot(request, std::move(sortedEntries), newOrder);
}

Result<std::vector<BrowserFile>> DirectorySnapshot::filtered(
    const std::string& query, const Cancellation& cancellation) const {
  // All pieces must match: "ext:jpg,png beach" keeps names containing "beach" whose extension is
  // jpg or png. Lower-casing comes first, so "EXT:" is recognised too.
  const QStringList pieces = QString::fromUtf8(query).toLower().split(
      QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  if (pieces.isEmpty()) return entries;
  struct Piece {
    std::optional<std::vector<std::string>> extensions;  // an "ext:" piece
    icu::UnicodeString text;
  };
  std::vector<Piece> tests;
  for (const QString& piece : pieces) {
    Piece test;
    if (piece.startsWith(QStringLiteral("ext:"))) {
      std::vector<std::string> list;
      for (const QString& ext : piece.mid(4).split(u',', Qt::SkipEmptyParts)) {
        list.push_back(ext.toStdString());
      }
      // A bare "ext:" gives an empty list, which still marks the piece as an extension test and so
      // matches no entry.
      test.extensions = std::move(list);
    } else {
      test.text = icu::UnicodeString(reinterpret_cast<const UChar*>(piece.utf16()), piece.size());
    }
    tests.push_back(std::move(test));
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(
      icu::Collator::createInstance(icu::Locale("zh", "CN"), status));
  if (U_FAILURE(status)) throw std::runtime_error("no collator for zh_CN");
  // Primary strength ignores case and accents, so "resume" finds "Résumé".
  collator->setStrength(icu::Collator::PRIMARY);
  auto contains = [&](const icu::UnicodeString& name, const icu::UnicodeString& piece) {
    UErrorCode error = U_ZERO_ERROR;
    icu::StringSearch search(piece, name, static_cast<icu::RuleBasedCollator*>(collator.get()),
                             nullptr, error);
    if (U_FAILURE(error)) return false;
    return search.first(error) != USEARCH_DONE && U_SUCCESS(error);
  };
  std::vector<BrowserFile> kept;
  for (const auto& entry : entries) {
    if (cancellation.isCancelled()) return std::unexpected(platform::cancelledError());
    const QString display = collationText(entry.name);
    const icu::UnicodeString name(reinterpret_cast<const UChar*>(display.utf16()), display.size());
    bool all = true;
    for (const auto& test : tests) {
      bool match = test.extensions ? std::find(test.extensions->begin(), test.extensions->end(),
                                               entry.ext) != test.extensions->end()
                                   : contains(name, test.text);
      if (!match) {
        all = false;
        break;
      }
    }
    if (all) kept.push_back(entry);
  }
  return kept;
}

Result<DirectorySnapshot> readDirectory(const DirectoryRequest& request,
                                        const DirectorySnapshot* previous,
                                        const std::vector<std::string>& changes,
                                        const FirstBatch& firstBatch,
                                        const Cancellation& cancellation) {
  // An update needs an earlier snapshot of the same folder that is sorted and not empty. What
  // update returns may also be an error, which is passed on as it is.
  if (!changes.empty() && previous && sameFolder(previous->request, request) &&
      !previous->order.empty() && !previous->entries.empty()) {
    if (auto updated = update(request, *previous, changes, cancellation)) return *updated;
  }
  return enumerate(request, previous, firstBatch, cancellation);
}

}  // namespace pw::browser
