// `Content`: the full-text index of one location, as the catalogue uses it.
// The catalogue decides which files are text-indexed (`content::eligible`),
// opens the index it finds in its text folder (`Content::open`, accepted only
// when its last commit names this location and text generation), and hands
// batches of queued files to `Content::apply`, which re-reads each file under
// the scan root, replaces its document and commits the index with the
// payload of the next generation. Searches ask a handle for the files whose
// text holds a set of terms (`Content::matches`) and for excerpts.
//
// The handle is immutable and shared by reference count between catalogue
// snapshots and running searches; it reads a fixed committed state of the
// index and never follows later commits.
//
// The text folder holds one full-text engine index (core/src/content/):
// one document per file, searched with BM25-scored term and phrase queries.
// A handle holds a searcher fixed at one commit; the handles of one folder
// share a reader that reloads only after their own batches' commits, so no
// thread watches the folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/catalog_error.h"
#include "core/catalogue/snapshot.h"
#include "core/extract/extract.h"
#include "core/search/query.h"
#include "core/search/search.h"
#include "core/search/search_error.h"

namespace pw::core {

class PendingView;
class Root;

// Exact texts of the content index: a refused index and the issues of files
// whose text is not indexed.
inline constexpr std::string_view kContentMismatchMessage = "正文索引与来源版本不匹配";
inline constexpr std::string_view kFileEmptyMessage = "文件为空";
inline constexpr std::string_view kFileTooLargeMessage = "文件超过 16 MiB";
inline constexpr std::string_view kFileChangedMessage = "未提取到文本、文件已变化或尚未下载";
inline constexpr std::string_view kNoReadPermissionMessage = "无读取权限";
inline constexpr std::string_view kFileUnavailableMessage = "文件或提取工具不可用";
inline constexpr std::string_view kReadFailedMessage =
    "读取或解析失败，请检查加密、损坏、编码及提取上限";
inline constexpr std::string_view kExtractLimitMessage = "格式无效或超出提取上限";

// The largest file whose text is extracted (16 MiB).
inline constexpr uint64_t kMaxTextFileBytes = 16'777'216;
// The most bytes of text (or of plain-text input) one file may give (4 MiB).
inline constexpr uint64_t kMaxExtractedBytes = 4'194'304;
// The longest stored excerpt of a document, in bytes.
inline constexpr size_t kMaxExcerptBytes = 8192;

// One row of a text batch: a queued file as the queue holds it. All three
// numbers 0: the file is gone, only its document is removed.
struct PendingRow {
  std::string relative;  // path relative to the root, "/"-separated
  uint64_t size = 0;
  int64_t seconds = 0;  // modification time, seconds since 1970 (floor)
  uint32_t nanos = 0;

  bool removal() const { return size == 0 && seconds == 0 && nanos == 0; }
  friend bool operator==(const PendingRow&, const PendingRow&) = default;
};

// A file of a batch whose text was not indexed, and why.
struct TextIssue {
  std::string relative;
  std::string message;
  friend bool operator==(const TextIssue&, const TextIssue&) = default;
};

class Content;

// What a successful batch hands back: the reopened index, how many of the
// batch's rows it applied (the leading ones; the others were not looked at
// and stay queued) and the issues of those rows in row order.
struct AppliedBatch {
  std::shared_ptr<const Content> content;
  size_t applied = 0;
  std::vector<TextIssue> issues;
};

// What ends a batch before its last row, and how its files are read.
struct BatchBounds {
  // No row after the first is begun once this instant has passed.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // `extract::decode` when empty.
  extract::Decoder decode;
};

namespace content {

// Whether a file is text-indexed under the basic (`extended` false) or the
// extended schema, by the extension of `relative`: the text after its last
// ".", ASCII letters folded to lower case. No ".", or nothing after it, or a
// "/" after it (a dot in a folder name) never qualifies.
bool eligible(std::string_view relative, bool extended);

// `text` with one space before and one after every Han character (U+3400 to
// U+9FFF and U+20000 to U+323AF), so that each is a word of its own in the
// index and in a query alike.
std::string separate_han(std::string_view text);

// The commit payload of generation `generation` of location `id`:
// "<id>/<generation>".
std::string payload(std::string_view id, uint64_t generation);

}  // namespace content

class Content final : public TextIndex {
 public:
  // Opens the index in folder `dir` and accepts it only when its schema is
  // the basic or the extended one and its last commit carries the payload of
  // `id` with `generation`, or with `generation` + 1 when `rows_queued` (a
  // batch whose index commit landed before the catalogue's). Fails with
  // "正文索引与来源版本不匹配" when it is another location's or generation's,
  // and with the store's or the system's message when there is no readable
  // index. Changes nothing on disk.
  static std::expected<std::shared_ptr<const Content>, CatalogError> open(std::string_view dir,
                                                                          std::string_view id,
                                                                          uint64_t generation,
                                                                          bool rows_queued);

  // Applies one batch, in row order: each row's old document is removed; a
  // removal row ends there; an empty file gets "文件为空", one over 16 MiB
  // "文件超过 16 MiB"; any other file is looked up again under `root` (no
  // link is followed, nothing outside the root's device is read), must still
  // have the queued size and time, and its text is extracted and added, or an
  // issue says why not. Then the index is committed with `payload` and
  // reopened. Rows after the first are not begun once `bounds.deadline` has
  // passed: the batch then applies only the rows before. Without `current`
  // the folder `dir` is emptied and a new index with the schema `extended`
  // asks for is created there first. Fails with "任务已取消" when `cancel`
  // is set, with the root's failure when the root is no longer this folder,
  // and with the store's or the system's message; on failure nothing of the
  // batch is committed.
  static std::expected<AppliedBatch, CatalogError> apply(const Content* current,
                                                         std::string_view dir, const Root& root,
                                                         std::span<const PendingRow> rows,
                                                         std::string_view payload, bool extended,
                                                         const std::atomic<bool>& cancel,
                                                         const BatchBounds& bounds = {});

  // The files whose text holds every term as a phrase (words compared in
  // their normalised form, every Han character a word of its own), by
  // relative path with its BM25 score and the document's address (segment
  // ordinal << 32 | document id). Files
  // still queued in `pending` are left out. A term without any word gives
  // no file at all.
  std::expected<ContentHits, SearchError> matches(std::span<const std::string> terms,
                                                  const PendingView* pending) const;

  // At most 160 characters of document `document`'s stored excerpt, from 96
  // bytes before the first exact occurrence of `term` (or from its start
  // when the term does not occur there), runs of white space made single
  // spaces; nothing without an excerpt (basic schema) or when the document
  // cannot be read.
  std::optional<std::string> excerpt(uint64_t document, std::string_view term) const;

  // The number of live documents: the files whose text is indexed.
  uint64_t num_docs() const override;
  // Whether the index was created with the extended schema (stored excerpts).
  bool extended_schema() const;
  // The payload of the commit this handle reads.
  const std::string& committed_payload() const;

  class State;
  explicit Content(std::unique_ptr<const State> state);
  ~Content() override;
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  const State& state() const { return *state_; }

 private:
  std::unique_ptr<const State> state_;
};

// The content index of a snapshot as the search asks it: `Content::matches`
// of a single term against the snapshot's own pending view, and excerpts.
// Keeps the snapshot alive. Nothing when the snapshot has no content index.
std::shared_ptr<const ContentSearch> content_search(std::shared_ptr<const Index> snapshot);

}  // namespace pw::core
