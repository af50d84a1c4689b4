// `Content` on the full-text engine: opening with the payload check, text
// batches through the index writer, content searches and excerpts.
#include "core/content/content.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "base/os_error.h"
#include "base/private_folder.h"
#include "base/utf8.h"
#include "catalogue/store_result.h"
#include "content/engine_index.h"
#include "core/catalogue/pending_view.h"
#include "core/extract/extract.h"
#include "core/scan/update.h"
#include "core/text/normalize.h"
#include "extract/fd.h"
#include "tessivo/index/index.h"
#include "tessivo/query/boolean_query.h"
#include "tessivo/query/phrase_query.h"
#include "tessivo/query/term_query.h"
#include "tessivo/reader/index_reader.h"
#include "tessivo/reader/searcher.h"
#include "tessivo/writer/index_writer.h"

namespace pw::core {

namespace {

using extract::Fd;

constexpr std::string_view kRelativeField = "relative";
constexpr std::string_view kBodyField = "body";
constexpr std::string_view kExcerptField = "excerpt";
// The writer of a batch: one indexing thread within this memory budget.
constexpr size_t kWriterThreads = 1;
constexpr size_t kWriterBudget = 20'000'000;
// A file is read in steps of this many bytes, with a cancellation check
// before each.
constexpr size_t kReadStep = 65'536;
// An excerpt starts this many bytes before the term and holds at most this
// many characters.
constexpr size_t kExcerptLead = 96;
constexpr size_t kExcerptChars = 160;
constexpr std::string_view kMissingPathColumnMessage = "缺少正文路径";
// The most matches a search thread's list of them keeps room for between
// searches (1 MiB); a search that needed more gives its room back.
constexpr size_t kKeptMatches = 87'381;
// Decompressed stored blocks each segment keeps for excerpts: with blocks
// of about 16 KiB (one more document at most over), under 1 MiB a segment.
constexpr size_t kExcerptCacheBlocks = 32;

CatalogError engine_error(const tessivo::TessivoError& error) {
  return CatalogError::other(error.to_string());
}
SearchError search_error(const tessivo::TessivoError& error) {
  return SearchError{SearchErrorKind::Failed, error.to_string()};
}
CatalogError mismatch() { return CatalogError::other(std::string(kContentMismatchMessage)); }

bool is_han(UChar32 c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x323AF); }

// Which characters are Unicode white space, without asking the property
// tables for ASCII or for characters above the last white space character
// (Han text, among others).
class WhiteSpace {
 public:
  static const WhiteSpace& get() {
    static const WhiteSpace table;
    return table;
  }
  bool ascii(uint8_t b) const { return ascii_[b]; }
  bool operator()(UChar32 c) const {
    if (c >= 0 && c < 128) return ascii_[size_t(c)];
    return c <= last_ && u_isUWhiteSpace(c);
  }

 private:
  WhiteSpace() {
    for (UChar32 a = 0; a < 128; ++a) ascii_[size_t(a)] = u_isUWhiteSpace(a);
    UErrorCode status = U_ZERO_ERROR;
    const USet* set = u_getBinaryPropertySet(UCHAR_WHITE_SPACE, &status);
    const int32_t ranges = U_SUCCESS(status) ? uset_getRangeCount(set) : 0;
    UChar32 first = 0, end = UCHAR_MAX_VALUE;
    if (ranges > 0) uset_getItem(set, ranges - 1, &first, &end, nullptr, 0, &status);
    last_ = U_SUCCESS(status) ? end : UCHAR_MAX_VALUE;  // all of Unicode when unknown
  }
  std::array<bool, 128> ascii_{};
  UChar32 last_ = UCHAR_MAX_VALUE;  // the highest white space character
};

// Appends at most `limit` characters of `text` from byte `start` to `out`,
// each run of white space as one space and none before the first other
// character; false when one of these characters is not UTF-8. The
// characters between two white space runs go out at once.
bool collapse_spaces(std::string_view text, size_t start, size_t limit, std::string& out) {
  const WhiteSpace& white = WhiteSpace::get();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = int32_t(std::min<size_t>(text.size(), INT32_MAX));
  int32_t i = int32_t(std::min<size_t>(start, size_t(length)));
  int32_t run = i;  // where the characters not yet written begin
  bool gap = false;
  for (size_t characters = 0; i < length && characters < limit; ++characters) {
    const int32_t at = i;
    UChar32 c = s[i];
    bool space;
    if (c < 0x80) {
      ++i;
      space = white.ascii(uint8_t(c));
    } else {
      U8_NEXT(s, i, length, c);
      if (c < 0) return false;
      space = white(c);
    }
    if (!space) continue;
    if (at > run) {
      if (gap) out += ' ';
      out.append(text.substr(size_t(run), size_t(at - run)));
    }
    gap = !out.empty();
    run = i;
  }
  if (i > run) {
    if (gap) out += ' ';
    out.append(text.substr(size_t(run), size_t(i - run)));
  }
  return true;
}

// Whether `text` is empty or only Unicode white space.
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

// ---- reading a row's file ------------------------------------------------

// What a failure is, for the issue it becomes.
enum class Fault : uint8_t { Permission, NotFound, Other };

Fault fault_of(int err) {
  if (err == EACCES || err == EPERM) return Fault::Permission;
  if (err == ENOENT) return Fault::NotFound;
  return Fault::Other;
}

// The root's failures carry the system's text for system errors; its own
// refusals (invalid, hidden, excluded paths, mount points) are of no kind.
Fault fault_of(const CatalogError& error) {
  for (int err : {EACCES, EPERM, ENOENT})
    if (error.message == os_error_text(err)) return fault_of(err);
  return Fault::Other;
}

Fault fault_of(const extract::ExtractError& error) {
  switch (error.kind) {
    case extract::ErrorKind::NotFound:
      return Fault::NotFound;
    case extract::ErrorKind::PermissionDenied:
      return Fault::Permission;
    case extract::ErrorKind::Interrupted:
    case extract::ErrorKind::Other:
      break;
  }
  return Fault::Other;
}

std::string_view issue_text(Fault fault) {
  switch (fault) {
    case Fault::Permission:
      return kNoReadPermissionMessage;
    case Fault::NotFound:
      return kFileUnavailableMessage;
    case Fault::Other:
      break;
  }
  return kReadFailedMessage;
}

// A regular file on the root's device with the queued size and time.
bool same_stamp(const FileStatus& status, const PendingRow& row, uint64_t device) {
  return status.type == FileType::File && status.device == device && status.size == row.size &&
         status.modified == FileTime{row.seconds, row.nanos};
}

// `relative` opened read-only beneath the root folder: no symbolic link on
// the way, no mount crossed, a final link refused. Where the system cannot
// resolve that way, only a final link is refused (the root's inspection
// checked the folders on the way).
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

// A row's extracted text, or the issue that says why there is none.
struct RowText {
  std::optional<std::string> text;
  std::string_view issue;
};

// Fails only when the batch is cancelled.
std::expected<RowText, CatalogError> row_text(const Root& root, int root_fd, const PendingRow& row,
                                              const extract::Decoder& decode,
                                              const std::atomic<bool>& cancel) {
  auto fault = [](Fault f) { return RowText{std::nullopt, issue_text(f)}; };
  const RowText changed{std::nullopt, kFileChangedMessage};
  auto inspected = root.inspect(row.relative);
  if (!inspected) return fault(fault_of(inspected.error()));
  if (!*inspected || !same_stamp(**inspected, row, root.device())) return changed;
  if (root_fd < 0) return fault(Fault::Other);
  auto file = open_beneath(root_fd, std::string(root.folder()), row.relative);
  if (!file) return fault(fault_of(file.error()));
  auto opened = read_status(file->get(), "");
  if (!opened) return fault(fault_of(opened.error()));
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
      if (got < 0) return fault(fault_of(errno));
      if (got == 0) return fault(Fault::Other);  // shorter than its size
      filled += size_t(got);
    }
  }
  char extra;
  ssize_t more;
  do {
    more = ::read(file->get(), &extra, 1);
  } while (more < 0 && errno == EINTR);
  if (more < 0) return fault(fault_of(errno));
  if (more > 0) return changed;  // it grew while it was read
  auto after = read_status(file->get(), "");
  if (!after) return fault(fault_of(after.error()));
  if (!same_stamp(*after, row, root.device())) return changed;
  *file = Fd();

  auto text =
      decode ? decode(row.relative, bytes, cancel) : extract::decode(row.relative, bytes, cancel);
  std::string().swap(bytes);
  if (!text) return fault(fault_of(text.error()));
  if (blank(*text) || text->find('\0') != std::string::npos) return changed;
  return RowText{std::move(*text), {}};
}

// ---- the index -------------------------------------------------------------

std::expected<std::shared_ptr<const tessivo::IndexReader>, CatalogError> manual_reader(
    const tessivo::Index& index) {
  // Excerpts read through each segment's own store reader and its cache
  // (`SegmentTable`), so the searchers' store readers keep no blocks.
  auto reader = index.reader_builder()
                    .reload_policy(tessivo::ReloadPolicy::Manual)
                    .doc_store_cache_num_blocks(0)
                    .try_into();
  if (!reader) return std::unexpected(engine_error(reader.error()));
  return std::make_shared<const tessivo::IndexReader>(std::move(*reader));
}

tessivo::Field field(const tessivo::Schema& schema, std::string_view name) {
  return schema.get_field(name).value();
}

}  // namespace

namespace content {

std::string separate_han(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = int32_t(std::min<size_t>(text.size(), INT32_MAX));
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    const std::string_view character = text.substr(size_t(start), size_t(i - start));
    if (c >= 0 && is_han(c)) {
      out += ' ';
      out += character;
      out += ' ';
    } else {
      out += character;
    }
  }
  out += text.substr(size_t(i));
  return out;
}

tessivo::Schema schema(bool extended) {
  tessivo::SchemaBuilder builder = tessivo::Schema::builder();
  builder.add_text_field(kRelativeField, tessivo::RAW_TEXT | tessivo::FAST_FLAG);
  builder.add_text_field(kBodyField, tessivo::TOKENIZED_TEXT);
  if (extended) builder.add_text_field(kExcerptField, tessivo::STORED_FLAG);
  return builder.build();
}

}  // namespace content

namespace {

// What a search and an excerpt need of one segment, made once and shared by
// every handle that holds the segment (segments never change, so handles
// made after later commits share the tables of the segments they still
// hold).
//
// Paths: the `relative` text of every document, laid out in document order
// (hits arrive in that order, so naming them reads memory front to back).
// They are read from the column's dictionary in sorted batches the first
// time a search needs them; a document without a text, or whose text is not
// UTF-8, names nothing.
//
// Excerpts: the segment's own stored-document reader, whose cache keeps the
// last decompressed blocks, so the excerpts of one page of hits decompress
// each block once.
//
// A segment file whose mapping faulted (cut short underneath, or a page the
// disk could not give) reads zeros from then on: paths read after that fail
// with the mapped read's error, and a later handle does not take the table.
class SegmentTable {
 public:
  SegmentTable(tessivo::SegmentReader segment, std::optional<tessivo::columnar::StrColumn> column,
               std::optional<tessivo::StoreReader> store)
      : segment_(std::move(segment)), column_(std::move(column)), store_(std::move(store)) {}

  const tessivo::SegmentId& segment() const { return segment_.segment_id(); }
  // Whether a read of the segment's files faulted (see above).
  bool faulted() const { return segment_.faulted(); }
  // Whether the segment has the `relative` column at all.
  bool has_paths() const { return column_.has_value(); }
  // Reads the paths at the first call, from any thread; what reading failed
  // with, at every call. Requires has_paths().
  const std::optional<SearchError>& load() const {
    std::call_once(once_, [this] { failure_ = read(); });
    return failure_;
  }
  // The path of `doc`; nothing for a document that names none. Requires a
  // load() without failure.
  std::optional<std::string_view> path(uint32_t doc) const {
    if (doc >= ends_.size() || (ends_[doc] & kNoPath)) return std::nullopt;
    const uint64_t start = doc == 0 ? 0 : ends_[doc - 1] & ~kNoPath;
    return std::string_view(bytes_).substr(start, ends_[doc] - start);
  }
  // The stored-document reader; null for an index without excerpts.
  const tessivo::StoreReader* store() const { return store_ ? &*store_ : nullptr; }

 private:
  // Ordinals asked of the dictionary at once: a damaged term count makes
  // the table no larger than the dictionary's real keys.
  static constexpr uint64_t kBatch = 4096;
  // Marks the end of a document without a path.
  static constexpr uint64_t kNoPath = uint64_t{1} << 63;

  std::optional<SearchError> read() const {
    auto failure = read_paths();
    if (auto sound = segment_.check_mapped_reads(); !sound) return search_error(sound.error());
    return failure;
  }
  std::optional<SearchError> read_paths() const {
    const auto& dictionary = column_->dictionary();
    // The dictionary's texts by ordinal, one after the other.
    std::string texts;
    std::vector<size_t> text_ends;
    std::vector<uint64_t> ords;
    for (uint64_t first = 0; first < dictionary.num_terms(); first += kBatch) {
      ords.clear();
      for (uint64_t ord = first; ord < std::min(dictionary.num_terms(), first + kBatch); ++ord)
        ords.push_back(ord);
      auto named = dictionary.sorted_ords_to_term_cb(ords, [&](std::span<const uint8_t> key) {
        texts.append(reinterpret_cast<const char*>(key.data()), key.size());
        text_ends.push_back(texts.size());
      });
      if (!named) return search_error(tessivo::TessivoError(named.error()));
      if (!*named) break;  // the keys end early: later ordinals name nothing
    }
    std::vector<bool> valid(text_ends.size());
    for (size_t ord = 0; ord < text_ends.size(); ++ord)
      valid[ord] = is_utf8(text_of(texts, text_ends, ord));
    // Then each document's text in document order.
    bytes_.reserve(texts.size());
    ends_.reserve(column_->num_rows());
    for (uint32_t doc = 0; doc < column_->num_rows(); ++doc) {
      auto doc_ords = column_->term_ords(doc);
      const auto ord = doc_ords.next();
      if (ord && *ord < text_ends.size() && valid[*ord]) {
        bytes_.append(text_of(texts, text_ends, *ord));
        ends_.push_back(bytes_.size());
      } else {
        ends_.push_back(bytes_.size() | kNoPath);
      }
    }
    return std::nullopt;
  }

  static std::string_view text_of(const std::string& texts, const std::vector<size_t>& ends,
                                  uint64_t ord) {
    const size_t start = ord == 0 ? 0 : ends[ord - 1];
    return std::string_view(texts).substr(start, ends[ord] - start);
  }

  const tessivo::SegmentReader segment_;
  const std::optional<tessivo::columnar::StrColumn> column_;
  const std::optional<tessivo::StoreReader> store_;
  mutable std::once_flag once_;
  mutable std::optional<SearchError> failure_;
  mutable std::string bytes_;           // the paths one after the other
  mutable std::vector<uint64_t> ends_;  // where the path of each document ends
};

}  // namespace

// What a handle reads: a searcher fixed at one commit, and the reader of the
// folder, shared by its handles, that reloads only after this index's own
// commits. The body's analyzer and each segment's table are made once per
// handle, not at every search; a table's paths are read once per segment.
class Content::State {
 public:
  // `previous`, the handle this one follows, lends its tables of the
  // segments both hold.
  State(std::shared_ptr<const tessivo::IndexReader> reader, tessivo::Searcher searcher,
        std::string payload, const State* previous)
      : reader(std::move(reader)),
        searcher(std::move(searcher)),
        body(field(this->searcher.schema(), kBodyField)),
        payload(std::move(payload)) {
    if (auto f = this->searcher.schema().get_field(kExcerptField)) excerpt = *f;
    if (auto made = this->searcher.index().tokenizer_for_field(body))
      analyzer = std::move(*made);
    else
      failure = search_error(made.error());
    const auto& segments = this->searcher.segment_readers();
    tables.reserve(segments.size());
    for (const tessivo::SegmentReader& segment : segments) {
      if (const auto* kept = previous ? previous->table_of(segment.segment_id()) : nullptr;
          kept && !(*kept)->faulted()) {
        tables.push_back(*kept);
        continue;
      }
      std::optional<tessivo::columnar::StrColumn> paths;
      // Without the column, searches that hit the segment fail.
      if (auto column = segment.fast_fields().str(kRelativeField); !column) {
        if (!failure) failure = search_error(column.error());
      } else if (*column) {
        paths = std::move(**column);
      }
      // A store that does not open gives the segment no excerpts.
      std::optional<tessivo::StoreReader> store;
      if (excerpt)
        if (auto opened = segment.get_store_reader(kExcerptCacheBlocks)) store = std::move(*opened);
      if (auto sound = segment.check_mapped_reads(); !sound && !failure)
        failure = search_error(sound.error());
      tables.push_back(
          std::make_shared<const SegmentTable>(segment, std::move(paths), std::move(store)));
    }
  }

  // The table of a segment of this handle; null when it holds none.
  const std::shared_ptr<const SegmentTable>* table_of(const tessivo::SegmentId& segment) const {
    for (const auto& table : tables)
      if (table->segment() == segment) return &table;
    return nullptr;
  }

  const std::shared_ptr<const tessivo::IndexReader> reader;
  const tessivo::Searcher searcher;
  const tessivo::Field body;
  std::optional<tessivo::Field> excerpt;  // extended schema only
  const std::string payload;
  // Copied for each search: an analyzer runs one stream at a time.
  std::optional<tessivo::TextAnalyzer> analyzer;
  // By segment ordinal.
  std::vector<std::shared_ptr<const SegmentTable>> tables;
  // What opening the analyzer or a column failed with: every search fails so.
  std::optional<SearchError> failure;
};

namespace {

std::shared_ptr<const Content> handle(std::shared_ptr<const tessivo::IndexReader> reader,
                                      tessivo::Searcher searcher, std::string payload,
                                      const Content::State* previous = nullptr) {
  return std::make_shared<const Content>(std::make_unique<const Content::State>(
      std::move(reader), std::move(searcher), std::move(payload), previous));
}

}  // namespace

Content::Content(std::unique_ptr<const State> state) : state_(std::move(state)) {}
Content::~Content() = default;

uint64_t Content::num_docs() const { return state_->searcher.num_docs(); }

bool Content::extended_schema() const { return state_->excerpt.has_value(); }

const std::string& Content::committed_payload() const { return state_->payload; }

std::expected<std::shared_ptr<const Content>, CatalogError> Content::open(std::string_view dir,
                                                                          std::string_view id,
                                                                          uint64_t generation,
                                                                          bool rows_queued) {
  auto index = tessivo::Index::open_in_dir(std::string(dir));
  if (!index) return std::unexpected(engine_error(index.error()));
  auto metas = index->load_metas();
  if (!metas) return std::unexpected(engine_error(metas.error()));
  if (!(metas->schema == content::schema(true)) && !(metas->schema == content::schema(false)))
    return std::unexpected(mismatch());
  if (!metas->payload) return std::unexpected(mismatch());
  bool accepted = *metas->payload == content::payload(id, generation);
  if (!accepted && rows_queued && generation != std::numeric_limits<uint64_t>::max())
    accepted = *metas->payload == content::payload(id, generation + 1);
  if (!accepted) return std::unexpected(mismatch());
  auto reader = manual_reader(*index);
  if (!reader) return std::unexpected(reader.error());
  tessivo::Searcher searcher = (*reader)->searcher();
  return handle(std::move(*reader), std::move(searcher), std::move(*metas->payload));
}

std::expected<AppliedBatch, CatalogError> Content::apply(const Content* current,
                                                         std::string_view dir, const Root& root,
                                                         std::span<const PendingRow> rows,
                                                         std::string_view payload, bool extended,
                                                         const std::atomic<bool>& cancel,
                                                         const BatchBounds& bounds) {
  std::optional<tessivo::Index> fresh;
  if (!current) {
    // Whatever the folder held goes; a new index takes its place.
    const std::string folder(dir);
    if (auto removed = remove_folder(folder); !removed) return std::unexpected(removed.error());
    // The excerpts of private documents live here: the owner's alone.
    if (auto made = make_private_folder(folder); !made)
      return std::unexpected(CatalogError::other(os_error_text(made.error())));
    auto created = tessivo::Index::create_in_dir(folder, content::schema(extended));
    if (!created) return std::unexpected(engine_error(created.error()));
    fresh.emplace(std::move(*created));
  }
  const tessivo::Index& index = current ? current->state_->searcher.index() : *fresh;
  const tessivo::Schema& own = index.schema();
  const tessivo::Field relative = field(own, kRelativeField);
  const tessivo::Field body = field(own, kBodyField);
  std::optional<tessivo::Field> excerpt;
  if (extended)
    if (auto f = own.get_field(kExcerptField)) excerpt = *f;

  auto writer = index.writer_with_num_threads(kWriterThreads, kWriterBudget);
  if (!writer) return std::unexpected(engine_error(writer.error()));

  std::vector<TextIssue> issues;
  auto record = [&](const PendingRow& row,
                    std::string_view message) -> std::expected<void, CatalogError> {
    if (auto c = check_cancelled(cancel); !c) return c;
    issues.push_back({row.relative, std::string(message)});
    return {};
  };
  const std::string folder(root.folder());
  const Fd root_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  size_t applied = 0;
  for (; applied < rows.size(); ++applied) {
    const PendingRow& row = rows[applied];
    if (applied > 0 && std::chrono::steady_clock::now() >= bounds.deadline) break;
    if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());
    if (current) {
      auto deleted = writer->delete_term(tessivo::Term::from_field_text(relative, row.relative));
      if (!deleted) return std::unexpected(engine_error(deleted.error()));
    }
    if (row.size == 0 || row.size > kMaxTextFileBytes) {
      if (row.removal()) continue;
      auto r = record(row, row.size == 0 ? kFileEmptyMessage : kFileTooLargeMessage);
      if (!r) return std::unexpected(r.error());
      continue;
    }
    auto text = row_text(root, root_fd.get(), row, bounds.decode, cancel);
    if (!text) return std::unexpected(text.error());
    if (!text->text) {
      if (auto r = record(row, text->issue); !r) return std::unexpected(r.error());
      continue;
    }
    tessivo::CompactDoc doc;
    doc.add_text(relative, row.relative);
    doc.add_text(body, content::separate_han(normalize(*text->text)));
    if (excerpt) doc.add_text(*excerpt, cut(*text->text, kMaxExcerptBytes));
    text->text.reset();
    if (auto added = writer->add_document(std::move(doc)); !added)
      return std::unexpected(engine_error(added.error()));
  }

  auto prepared = writer->prepare_commit();
  if (!prepared) return std::unexpected(engine_error(prepared.error()));
  // Nothing is committed for a root that is no longer this folder.
  if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());
  if (auto valid = root.validate(); !valid) return std::unexpected(valid.error());
  prepared->set_payload(payload);
  if (auto done = std::move(*prepared).commit_future().wait(); !done)
    return std::unexpected(engine_error(done.error()));
  if (auto merged = std::move(*writer).wait_merging_threads(); !merged)
    return std::unexpected(engine_error(merged.error()));

  std::shared_ptr<const tessivo::IndexReader> reader;
  if (current) {
    // The shared reader follows this commit; handles made before keep their
    // own searchers.
    reader = current->state_->reader;
    if (auto reloaded = reader->reload(); !reloaded)
      return std::unexpected(engine_error(reloaded.error()));
  } else {
    auto made = manual_reader(index);
    if (!made) return std::unexpected(made.error());
    reader = std::move(*made);
  }
  tessivo::Searcher searcher = reader->searcher();
  return AppliedBatch{handle(std::move(reader), std::move(searcher), std::string(payload),
                             current ? current->state_.get() : nullptr),
                      applied, std::move(issues)};
}

std::expected<ContentHits, SearchError> Content::matches(std::span<const std::string> terms,
                                                         const PendingView* pending) const {
  ContentHits out;
  const State& state = *state_;
  if (state.failure) return std::unexpected(*state.failure);
  tessivo::TextAnalyzer analyzer = *state.analyzer;
  std::vector<std::unique_ptr<tessivo::Query>> clauses;
  // A lone term of one word, the most asked: its own query, made in place.
  std::optional<tessivo::TermQuery> lone;
  for (const std::string& term : terms) {
    const std::string separated = content::separate_han(term);
    auto stream = analyzer.token_stream(separated);
    std::vector<tessivo::Term> words;
    while (stream.advance())
      words.push_back(tessivo::Term::from_field_text(state.body, stream.token().text));
    if (words.empty()) return out;
    if (words.size() == 1 && terms.size() == 1)
      lone.emplace(std::move(words[0]), tessivo::IndexRecordOption::WithFreqs);
    else if (words.size() == 1)
      clauses.push_back(std::make_unique<tessivo::TermQuery>(
          std::move(words[0]), tessivo::IndexRecordOption::WithFreqs));
    else
      clauses.push_back(std::make_unique<tessivo::PhraseQuery>(std::move(words)));
  }
  if (clauses.empty() && !lone) return out;
  // One term is its own query: the intersection of one clause is that
  // clause, without the boolean query's weight around it.
  std::optional<tessivo::BooleanQuery> joined;
  if (clauses.size() > 1) joined.emplace(tessivo::BooleanQuery::intersection(std::move(clauses)));
  const tessivo::Query& query = lone ? *lone : joined ? *joined : *clauses[0];
  auto weight = query.weight(tessivo::EnableScoring::enabled_from_searcher(state.searcher));
  if (!weight) {
    if (auto sound = state.searcher.check_mapped_reads(); !sound)
      return std::unexpected(search_error(sound.error()));
    return std::unexpected(search_error(weight.error()));
  }

  // Every live match of each segment in turn, in document order, into the
  // search thread's own list (no list per segment, none made anew for
  // each search): the map is made afterwards with room for all of them.
  // The content search needs no ranking, so nothing is selected or sorted
  // by score.
  struct Match {
    uint32_t segment, doc;
    float score;
  };
  thread_local std::vector<Match> found;
  found.clear();
  struct Release {
    ~Release() {
      if (found.capacity() > kKeptMatches) std::vector<Match>().swap(found);
    }
  } release;
  const auto& segments = state.searcher.segment_readers();
  for (uint32_t segment = 0; segment < segments.size(); ++segment) {
    const auto& alive = segments[segment].alive_bitset();
    auto done = (*weight)->for_each(segments[segment], [&](uint32_t doc, float score) {
      if (alive && (doc >= alive->max_value() || alive->is_deleted(doc))) return;
      found.push_back({segment, doc, score});
    });
    // Matches read over the zeros of a failed mapping are not the index's.
    if (auto sound = segments[segment].check_mapped_reads(); !sound)
      return std::unexpected(search_error(sound.error()));
    if (!done) return std::unexpected(search_error(done.error()));
  }

  // Paths through each segment's table, by document.
  out.reserve(found.size());
  const SegmentTable* table = nullptr;
  uint32_t table_segment = UINT32_MAX;
  for (const Match& match : found) {
    if (match.segment != table_segment) {
      if (match.segment >= state.tables.size() || !state.tables[match.segment]->has_paths())
        return std::unexpected(
            SearchError{SearchErrorKind::Failed, std::string(kMissingPathColumnMessage)});
      table = state.tables[match.segment].get();
      table_segment = match.segment;
      if (const auto& failed = table->load()) return std::unexpected(*failed);
    }
    const auto text = table->path(match.doc);
    if (!text) continue;
    const uint64_t document = uint64_t(match.segment) << 32 | match.doc;
    out.insert_or_assign(std::string(*text), ContentHit{match.score, document});
  }
  if (pending) {
    for (auto it = out.begin(); it != out.end();) {
      auto queued = is_pending(pending, it->first);
      if (!queued)
        return std::unexpected(SearchError{SearchErrorKind::Failed, queued.error().message});
      it = *queued ? out.erase(it) : std::next(it);
    }
  }
  return out;
}

std::optional<std::string> Content::excerpt(uint64_t document, std::string_view term) const {
  const State& state = *state_;
  if (!state.excerpt) return std::nullopt;
  const uint32_t segment = uint32_t(document >> 32);
  if (segment >= state.tables.size()) return std::nullopt;
  const tessivo::StoreReader* store = state.tables[segment]->store();
  if (!store) return std::nullopt;
  auto stored = store->get_first_text(uint32_t(document), *state.excerpt);
  if (!stored || !*stored) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->len());

  // The first occurrence through the C library's substring search, quicker
  // than a scan for the first byte and a compare at each candidate.
  const void* at = ::memmem(text.data(), text.size(), term.data(), term.size());
  const size_t found = at ? size_t(static_cast<const char*>(at) - text.data()) : text.size();
  size_t start = at && found >= kExcerptLead ? found - kExcerptLead : 0;
  while (start > 0 && (uint8_t(text[start]) & 0xC0) == 0x80) --start;
  // At most 160 characters from there, white space runs as single spaces.
  // Only these characters are read; one that is not UTF-8 means a damaged
  // store, and the document cannot be read.
  std::string out;
  out.reserve(std::min(text.size() - start, kExcerptChars * 4));
  if (!collapse_spaces(text, start, kExcerptChars, out)) return std::nullopt;
  return out;
}

}  // namespace pw::core
