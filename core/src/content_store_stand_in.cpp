// The stand-in content index: the documents of a location's text-indexed
// files kept in one key-value store database in the text folder, until the
// full-text engine's index takes its place behind the same `Content`
// interface. It keeps what the catalogue relies on: one document per file,
// batches committed atomically with their payload, the payload check at open,
// a fixed committed state per handle, and the per-file issues of a batch.
// Searching is a phrase search over each document's stored word sequence.
//
// Tables of "documents.velk" in the text folder (the store's own encodings):
//   "meta"      text → text   "schema": "basic" or "extended";
//                             "payload": the payload of the last commit
//   "counters"  u8 → u64      key 0: the next document address
//   "paths"     text → (u64, i64, u32)  relative path → (address, 0, 0)
//   "names"     u64 → bytes   address → relative path
//   "bodies"    u64 → bytes   address → the words of the text: normalised,
//                             every Han character a word of its own, each
//                             word followed by one space and the whole led
//                             by one space (" a b c "), so that a phrase is a
//                             substring of it
//   "excerpts"  u64 → bytes   address → the first at most 8192 bytes of the
//                             text, cut at a character boundary (extended
//                             schema only)
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/os_error.h"
#include "base/poison_mutex.h"
#include "base/utf8.h"
#include "core/content.h"
#include "core/normalize.h"
#include "core/source.h"
#include "core/update.h"
#include "store_result.h"
#include "velk/database.h"

namespace pw::core {

namespace {

using velk::api::Bytes;
using velk::api::StampValue;

constexpr std::string_view kStoreFileName = "documents.velk";
constexpr std::string_view kMetaTable = "meta";
constexpr std::string_view kCountersTable = "counters";
constexpr std::string_view kPathsTable = "paths";
constexpr std::string_view kNamesTable = "names";
constexpr std::string_view kBodiesTable = "bodies";
constexpr std::string_view kExcerptsTable = "excerpts";
constexpr std::string_view kSchemaKey = "schema";
constexpr std::string_view kPayloadKey = "payload";
constexpr std::string_view kBasicSchema = "basic";
constexpr std::string_view kExtendedSchema = "extended";
constexpr uint8_t kNextAddressKey = 0;
// A file is read in steps of this many bytes, with a cancellation check
// before each.
constexpr size_t kReadStep = 65'536;
// An excerpt piece starts at most this many bytes before the term and is at
// most this long.
constexpr size_t kExcerptLead = 40;
constexpr size_t kExcerptPiece = 240;

std::string store_path(std::string_view dir) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += kStoreFileName;
  return path;
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
Bytes as_bytes(std::string_view text) {
  return Bytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// ---- words -----------------------------------------------------------------

bool is_han(UChar32 c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x323AF); }

// The words of `text` after normalisation, in the stored form: a leading
// space and every word followed by one space; a text without words gives "".
// Word characters are letters, digits and marks; every Han character is a
// word of its own; everything else separates words.
std::string word_sequence(std::string_view text) {
  const std::string folded = normalize(text);
  std::string out;
  out.reserve(folded.size() + 2);
  out += ' ';
  bool in_word = false;
  const auto* s = reinterpret_cast<const uint8_t*>(folded.data());
  const int32_t length = int32_t(std::min<size_t>(folded.size(), INT32_MAX));
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {  // not UTF-8: a separator
      if (in_word) out += ' ';
      in_word = false;
      continue;
    }
    if (is_han(c)) {
      if (in_word) out += ' ';
      out.append(folded, size_t(start), size_t(i - start));
      out += ' ';
      in_word = false;
    } else if (u_isalnum(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK)) {
      out.append(folded, size_t(start), size_t(i - start));
      in_word = true;
    } else if (in_word) {
      out += ' ';
      in_word = false;
    }
  }
  if (in_word) out += ' ';
  if (out.size() == 1) out.clear();
  return out;
}

size_t count_words(std::string_view sequence) {
  size_t words = 0;
  for (char c : sequence) words += c == ' ';
  return words == 0 ? 0 : words - 1;
}

// Occurrences of `needle` in `haystack`; overlapping ones are not counted.
size_t occurrences(std::string_view haystack, std::string_view needle) {
  size_t count = 0;
  // A phrase shares its separating space with the next one.
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size() - 1))
    ++count;
  return count;
}

// Whether every code point of `text` is white space (an empty text is).
bool blank(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = int32_t(std::min<size_t>(text.size(), INT32_MAX));
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// `text` cut to at most `limit` bytes, the cut moved back to a character
// boundary.
std::string_view cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// ---- extraction ----------------------------------------------------------

// The kind of a per-file failure, which decides its issue message.
enum class FaultKind : uint8_t { Permission, NotFound, Other };

FaultKind kind_of(int err) {
  if (err == EACCES || err == EPERM) return FaultKind::Permission;
  if (err == ENOENT) return FaultKind::NotFound;
  return FaultKind::Other;
}

std::string_view issue_text(FaultKind kind) {
  switch (kind) {
    case FaultKind::Permission:
      return kNoReadPermissionMessage;
    case FaultKind::NotFound:
      return kFileUnavailableMessage;
    case FaultKind::Other:
      break;
  }
  return kReadFailedMessage;
}

// The kind of a failure the scan root reported: system failures carry the
// system's text, the root's own failures (invalid, hidden, excluded paths,
// mount points) are of no particular kind.
FaultKind kind_of(const CatalogError& error) {
  for (int err : {EACCES, EPERM, ENOENT})
    if (error.message == os_error_text(err)) return kind_of(err);
  return FaultKind::Other;
}

std::string lower_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

// The text nodes of an HTML or XML document, each followed by one space;
// the contents of "style" and "script" elements and every markup construct
// (tags, comments, declarations, references) left out.
std::expected<std::string, FaultKind> markup_text(std::string_view bytes) {
  std::string out;
  bool skip = false;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] == '<') {
      if (bytes.substr(at).starts_with("<!--")) {
        const size_t end = bytes.find("-->", at + 4);
        if (end == std::string_view::npos) return std::unexpected(FaultKind::Other);
        at = end + 3;
        continue;
      }
      const size_t end = bytes.find('>', at);
      if (end == std::string_view::npos) return std::unexpected(FaultKind::Other);
      std::string_view tag = bytes.substr(at + 1, end - at - 1);
      const bool closing = tag.starts_with('/');
      const bool empty_element = tag.ends_with('/');
      if (closing) tag.remove_prefix(1);
      const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
      if ((name == "style" || name == "script") && !empty_element) skip = !closing;
      at = end + 1;
      continue;
    }
    size_t end = std::min(bytes.find('<', at), bytes.size());
    std::string_view text = bytes.substr(at, end - at);
    at = end;
    if (skip) continue;
    // References contribute nothing; the text pieces around one are pieces
    // of their own.
    size_t from = 0;
    while (from <= text.size()) {
      const size_t amp = std::min(text.find('&', from), text.size());
      out.append(text.substr(from, amp - from));
      out += ' ';
      if (amp == text.size()) break;
      const size_t semi = text.find(';', amp);
      if (semi == std::string_view::npos) return std::unexpected(FaultKind::Other);
      from = semi + 1;
    }
    if (out.size() > kMaxExtractedBytes) return std::unexpected(FaultKind::Other);
  }
  return out;
}

// The text of a file from its bytes, chosen by the extension of `relative`.
// Types that need an external extraction program are not extracted here:
// their tool is unavailable.
std::expected<std::string, FaultKind> decode(std::string_view relative, std::string_view bytes) {
  static constexpr std::string_view kToolTypes[] = {"pdf", "zip", "docx", "xlsx", "pptx",
                                                    "png", "jpg", "jpeg", "tif",  "tiff"};
  const std::string ext = lower_extension(relative);
  for (std::string_view tool : kToolTypes)
    if (ext == tool) return std::unexpected(FaultKind::NotFound);
  if (!is_utf8(bytes)) return std::unexpected(FaultKind::Other);
  if (ext == "html" || ext == "htm" || ext == "xml") return markup_text(bytes);
  if (bytes.size() > kMaxExtractedBytes) return std::unexpected(FaultKind::Other);
  return std::string(bytes);
}

// ---- files ---------------------------------------------------------------

// Whether the file's status still is the queued stamp: a regular file on the
// root's device with the same size and modification time.
bool same_stamp(const FileStatus& status, const PendingRow& row, uint64_t device) {
  return status.type == FileType::File && status.device == device && status.size == row.size &&
         status.modified == FileTime{row.seconds, row.nanos};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `relative` read-only beneath the open root folder without following
// any symbolic link on the way and without leaving the root's mount; where
// the system cannot resolve that way, the path is opened refusing only a
// final link (the scan root's inspection checked the folders on the way).
std::expected<Fd, int> open_beneath(int root_fd, const std::string& folder,
                                    const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return Fd(int(fd));
  if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
  const std::string path = folder + "/" + relative;
  fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(int(fd));
}

// A row's file read and extracted, or the issue that says why not.
struct FileText {
  std::optional<std::string> text;
  std::string_view issue;
};

std::expected<FileText, CatalogError> read_text(const Root& root, int root_fd,
                                                const PendingRow& row,
                                                const std::atomic<bool>& cancel) {
  auto fault = [](FaultKind kind) { return FileText{std::nullopt, issue_text(kind)}; };
  auto changed = FileText{std::nullopt, kFileChangedMessage};
  auto inspected = root.inspect(row.relative);
  if (!inspected) return fault(kind_of(inspected.error()));
  if (!*inspected || (*inspected)->type != FileType::File ||
      !same_stamp(**inspected, row, root.device()))
    return changed;
  if (root_fd < 0) return fault(FaultKind::Other);
  auto file = open_beneath(root_fd, std::string(root.folder()), row.relative);
  if (!file) return fault(kind_of(file.error()));
  auto opened = read_status(file->get(), "");
  if (!opened) return fault(kind_of(opened.error()));
  if (!same_stamp(*opened, row, root.device())) return changed;

  std::string bytes;
  bytes.reserve(row.size);
  while (bytes.size() < row.size) {
    if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());
    const size_t have = bytes.size();
    const size_t step = std::min<uint64_t>(row.size - have, kReadStep);
    bytes.resize(have + step);
    size_t filled = 0;
    while (filled < step) {
      const ssize_t got = ::read(file->get(), bytes.data() + have + filled, step - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fault(kind_of(errno));
      if (got == 0) return fault(FaultKind::Other);  // shorter than its size
      filled += size_t(got);
    }
  }
  char extra;
  ssize_t more;
  do {
    more = ::read(file->get(), &extra, 1);
  } while (more < 0 && errno == EINTR);
  if (more < 0) return fault(kind_of(errno));
  if (more > 0) return changed;  // it grew while it was read
  auto after = read_status(file->get(), "");
  if (!after) return fault(kind_of(after.error()));
  if (!same_stamp(*after, row, root.device())) return changed;
  *file = Fd();

  auto text = decode(row.relative, bytes);
  std::string().swap(bytes);
  if (!text) return fault(text.error());
  if (blank(*text) || text->find('\0') != std::string::npos) return changed;
  return FileText{std::move(*text), {}};
}

}  // namespace

// ---- the handle ------------------------------------------------------------

// What a handle reads: the open database and one read transaction's tables.
class Content::State {
 public:
  using Paths = velk::api::ReadOnlyTable<std::string_view, StampValue>;
  using Column = velk::api::ReadOnlyTable<uint64_t, Bytes>;

  State(std::shared_ptr<velk::api::Database> db, Paths paths, Column names, Column bodies,
        std::optional<Column> excerpts, std::string payload)
      : db(std::move(db)),
        documents(paths.len()),
        extended(excerpts.has_value()),
        payload(std::move(payload)),
        tables(Tables{std::move(paths), std::move(names), std::move(bodies), std::move(excerpts)}) {
  }

  // Shared by every handle of one index folder; the one writer of a batch
  // goes through it.
  const std::shared_ptr<velk::api::Database> db;
  const uint64_t documents;  // live documents of the committed state
  const bool extended;       // created with the extended schema (stored excerpts)
  const std::string payload;

  struct Tables {
    Paths paths;
    Column names;
    Column bodies;
    std::optional<Column> excerpts;  // extended schema only
  };
  // Guards the table handles, which serve one reader at a time. Innermost
  // lock: nothing else is taken while it is held.
  mutable Mutex<Tables> tables;
};

namespace {

// Reads the committed state of `db` into a handle: the payload, the schema
// and the document tables. Fails with the mismatch text when the index has no
// known schema or no payload.
std::expected<std::shared_ptr<const Content>, CatalogError> load(
    std::shared_ptr<velk::api::Database> db) {
  auto read = db->begin_read();
  if (!read) return std::unexpected(store_error(read.error()));
  const CatalogError mismatch = CatalogError::other(std::string(kContentMismatchMessage));
  auto meta = (*read)->open_table<std::string_view, std::string_view>(kMetaTable);
  if (!meta) {
    if (meta.error().kind() == velk::TableError::Kind::TableDoesNotExist)
      return std::unexpected(mismatch);
    return std::unexpected(store_error(meta.error()));
  }
  auto schema = meta->get(kSchemaKey);
  if (!schema) return std::unexpected(store_error(schema.error()));
  auto payload = meta->get(kPayloadKey);
  if (!payload) return std::unexpected(store_error(payload.error()));
  if (!*schema || (**schema != kBasicSchema && **schema != kExtendedSchema) || !*payload)
    return std::unexpected(mismatch);
  const bool extended = **schema == kExtendedSchema;

  auto paths = (*read)->open_table<std::string_view, StampValue>(kPathsTable);
  if (!paths) return std::unexpected(store_error(paths.error()));
  auto names = (*read)->open_table<uint64_t, Bytes>(kNamesTable);
  if (!names) return std::unexpected(store_error(names.error()));
  auto bodies = (*read)->open_table<uint64_t, Bytes>(kBodiesTable);
  if (!bodies) return std::unexpected(store_error(bodies.error()));
  std::optional<Content::State::Column> excerpts;
  if (extended) {
    auto table = (*read)->open_table<uint64_t, Bytes>(kExcerptsTable);
    if (!table) return std::unexpected(store_error(table.error()));
    excerpts.emplace(std::move(*table));
  }
  auto state = std::make_unique<const Content::State>(std::move(db), std::move(*paths),
                                                      std::move(*names), std::move(*bodies),
                                                      std::move(excerpts), std::move(**payload));
  return std::make_shared<const Content>(std::move(state));
}

// The write transaction's tables of one batch.
struct BatchTables {
  velk::api::Table<std::string_view, StampValue> paths;
  velk::api::Table<uint64_t, Bytes> names;
  velk::api::Table<uint64_t, Bytes> bodies;
  std::optional<velk::api::Table<uint64_t, Bytes>> excerpts;
  uint64_t next_address = 0;
};

std::expected<void, CatalogError> remove_document(BatchTables& t, std::string_view relative) {
  auto gone = lift(t.paths.remove(relative));
  if (!gone) return std::unexpected(gone.error());
  if (!*gone) return {};
  const uint64_t address = std::get<0>(**gone);
  for (auto* column : {&t.names, &t.bodies}) {
    if (auto r = lift(column->remove(address)); !r) return std::unexpected(r.error());
  }
  if (t.excerpts) {
    if (auto r = lift(t.excerpts->remove(address)); !r) return std::unexpected(r.error());
  }
  return {};
}

std::expected<void, CatalogError> add_document(BatchTables& t, std::string_view relative,
                                               std::string_view text) {
  const uint64_t address = t.next_address++;
  if (auto r = lift(t.paths.insert(relative, StampValue{address, 0, 0})); !r)
    return std::unexpected(r.error());
  if (auto r = lift(t.names.insert(address, as_bytes(relative))); !r)
    return std::unexpected(r.error());
  const std::string words = word_sequence(text);
  if (auto r = lift(t.bodies.insert(address, as_bytes(words))); !r)
    return std::unexpected(r.error());
  if (t.excerpts) {
    if (auto r = lift(t.excerpts->insert(address, as_bytes(cut(text, kMaxExcerptBytes)))); !r)
      return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

Content::Content(std::unique_ptr<const State> state) : state_(std::move(state)) {}
Content::~Content() = default;

uint64_t Content::num_docs() const { return state_->documents; }

bool Content::extended_schema() const { return state_->extended; }

const std::string& Content::committed_payload() const { return state_->payload; }

std::expected<std::shared_ptr<const Content>, CatalogError> Content::open(std::string_view dir,
                                                                          std::string_view id,
                                                                          uint64_t generation,
                                                                          bool rows_queued) {
  const std::string path = store_path(dir);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(CatalogError::other(os_error_text(errno)));
  if (!S_ISREG(st.st_mode) || st.st_size == 0)
    return std::unexpected(CatalogError::other(std::string(kContentMismatchMessage)));
  velk::api::OpenOptions options;
  options.cache_size = size_t(4) << 20;
  auto db = velk::api::Database::open(path, options);
  if (!db) return std::unexpected(store_error(db.error()));
  auto content = load(std::shared_ptr<velk::api::Database>(std::move(*db)));
  if (!content) return content;
  const std::string& stored = (*content)->committed_payload();
  bool accepted = stored == content::payload(id, generation);
  if (!accepted && rows_queued && generation != UINT64_MAX)
    accepted = stored == content::payload(id, generation + 1);
  if (!accepted) return std::unexpected(CatalogError::other(std::string(kContentMismatchMessage)));
  return content;
}

std::expected<AppliedBatch, CatalogError> Content::apply(const Content* current,
                                                         std::string_view dir, const Root& root,
                                                         std::span<const PendingRow> rows,
                                                         std::string_view payload, bool extended,
                                                         const std::atomic<bool>& cancel) {
  std::shared_ptr<velk::api::Database> db;
  bool excerpts = extended;
  if (current) {
    db = current->state_->db;
    excerpts = extended && current->extended_schema();
  } else {
    // A fresh index: whatever the folder held before goes.
    const std::string folder(dir);
    if (auto removed = remove_folder(folder); !removed) return std::unexpected(removed.error());
    if (::mkdir(folder.c_str(), 0777) != 0)
      return std::unexpected(CatalogError::other(os_error_text(errno)));
    velk::api::OpenOptions options;
    options.cache_size = size_t(4) << 20;
    auto opened = velk::api::Database::open(store_path(dir), options);
    if (!opened) return std::unexpected(store_error(opened.error()));
    db = std::move(*opened);
  }

  auto txn = lift(db->begin_write());
  if (!txn) return std::unexpected(txn.error());
  std::vector<TextIssue> issues;
  {
    auto paths = lift((*txn)->open_table<std::string_view, StampValue>(kPathsTable));
    if (!paths) return std::unexpected(paths.error());
    auto names = lift((*txn)->open_table<uint64_t, Bytes>(kNamesTable));
    if (!names) return std::unexpected(names.error());
    auto bodies = lift((*txn)->open_table<uint64_t, Bytes>(kBodiesTable));
    if (!bodies) return std::unexpected(bodies.error());
    BatchTables t{std::move(*paths), std::move(*names), std::move(*bodies), std::nullopt, 0};
    if (excerpts) {
      auto table = lift((*txn)->open_table<uint64_t, Bytes>(kExcerptsTable));
      if (!table) return std::unexpected(table.error());
      t.excerpts.emplace(std::move(*table));
    }
    auto counters = lift((*txn)->open_table<uint8_t, uint64_t>(kCountersTable));
    if (!counters) return std::unexpected(counters.error());
    auto next = lift(counters->get(kNextAddressKey));
    if (!next) return std::unexpected(next.error());
    t.next_address = next->value_or(0);

    const std::string folder(root.folder());
    Fd root_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto record = [&](const PendingRow& row,
                      std::string_view message) -> std::expected<void, CatalogError> {
      if (auto c = check_cancelled(cancel); !c) return c;
      issues.push_back({row.relative, std::string(message)});
      return {};
    };
    for (const PendingRow& row : rows) {
      if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());
      if (auto r = remove_document(t, row.relative); !r) return std::unexpected(r.error());
      if (row.size == 0 || row.size > kMaxTextFileBytes) {
        if (row.removal()) continue;
        auto r = record(row, row.size == 0 ? kFileEmptyMessage : kFileTooLargeMessage);
        if (!r) return std::unexpected(r.error());
        continue;
      }
      auto text = read_text(root, root_fd.get(), row, cancel);
      if (!text) return std::unexpected(text.error());
      if (!text->text) {
        if (auto r = record(row, text->issue); !r) return std::unexpected(r.error());
        continue;
      }
      if (auto r = add_document(t, row.relative, *text->text); !r)
        return std::unexpected(r.error());
    }
    if (auto r = lift(counters->insert(kNextAddressKey, t.next_address)); !r)
      return std::unexpected(r.error());

    // Nothing is committed for a root that is no longer this folder.
    if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());
    if (auto valid = root.validate(); !valid) return std::unexpected(valid.error());
    auto meta = lift((*txn)->open_table<std::string_view, std::string_view>(kMetaTable));
    if (!meta) return std::unexpected(meta.error());
    auto schema = lift(meta->get(kSchemaKey));
    if (!schema) return std::unexpected(schema.error());
    if (!*schema) {
      auto r = lift(meta->insert(kSchemaKey, extended ? kExtendedSchema : kBasicSchema));
      if (!r) return std::unexpected(r.error());
    }
    if (auto r = lift(meta->insert(kPayloadKey, payload)); !r) return std::unexpected(r.error());
  }
  if (auto committed = lift((*txn)->commit()); !committed)
    return std::unexpected(committed.error());
  txn->reset();
  auto content = load(std::move(db));
  if (!content) return std::unexpected(content.error());
  return AppliedBatch{std::move(*content), std::move(issues)};
}

std::expected<ContentHits, SearchError> Content::matches(std::span<const std::string> terms,
                                                         const PendingView* pending) const {
  ContentHits hits;
  std::vector<std::string> phrases;
  for (const std::string& term : terms) {
    std::string phrase = word_sequence(term);
    if (phrase.empty()) return hits;
    phrases.push_back(std::move(phrase));
  }
  auto failed = [](const auto& e) { return SearchError{SearchErrorKind::Failed, e.to_string()}; };
  auto tables = state_->tables.lock_or_fault("content tables");
  auto range = tables->bodies.range();
  while (true) {
    auto row = range.next();
    if (!row) return std::unexpected(failed(row.error()));
    if (!*row) break;
    const auto& [address, bytes] = **row;
    const std::string_view body = as_text(bytes);
    size_t found = 0;
    for (const std::string& phrase : phrases) {
      const size_t n = occurrences(body, phrase);
      if (n == 0) {
        found = 0;
        break;
      }
      found += n;
    }
    if (found == 0) continue;
    auto name = tables->names.get(address);
    if (!name) return std::unexpected(failed(name.error()));
    if (!*name) continue;
    std::string relative(as_text(**name));
    auto queued = is_pending(pending, relative);
    if (!queued)
      return std::unexpected(SearchError{SearchErrorKind::Failed, queued.error().message});
    if (*queued) continue;
    const double words = double(std::max<size_t>(count_words(body), 1));
    hits.emplace(std::move(relative), ContentHit{float(double(found) / std::sqrt(words)), address});
  }
  return hits;
}

std::optional<std::string> Content::excerpt(uint64_t document, std::string_view term) const {
  auto tables = state_->tables.lock_or_fault("content tables");
  if (!tables->excerpts) return std::nullopt;
  auto stored = tables->excerpts->get(document);
  if (!stored || !*stored) return std::nullopt;
  const std::string_view text = as_text(**stored);
  // Find the term with ASCII letters folded on both sides.
  auto fold = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  };
  const std::string folded_text = fold(text);
  const std::string folded_term = fold(term);
  size_t at = folded_term.empty() ? 0 : folded_text.find(folded_term);
  if (at == std::string::npos) at = 0;
  size_t start = at > kExcerptLead ? at - kExcerptLead : 0;
  while (start > 0 && (uint8_t(text[start]) & 0xC0) == 0x80) --start;
  return std::string(cut(text.substr(start), kExcerptPiece));
}

}  // namespace pw::core
