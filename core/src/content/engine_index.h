// The content index of one location on the full-text engine: one engine
// index per text folder with one document per text-indexed file.
//
// Fields, always in this order (so their numbers are 0, 1 and 2):
//   relative  the path relative to the root, one raw term, documents only,
//             field norms, a fast string column; not stored
//   body      the extracted text after `normalize` and `separate_han`,
//             tokenized with "default", frequencies and positions
//   excerpt   the first at most 8192 bytes of the extracted text, stored
//             only; extended schema only
// Every commit carries the payload "<id>/<generation>"; an index opens only
// for the location and generation its payload names.
//
// A handle is immutable: it holds one searcher taken after a commit. The
// handles of one folder share a reader that reloads only when asked
// (after this index's own commits), so no thread watches the folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog_error.h"
#include "core/content.h"
#include "core/query.h"
#include "core/search_error.h"
#include "tessivo/reader/index_reader.h"
#include "tessivo/reader/searcher.h"
#include "tessivo/schema/schema.h"

namespace pw::core::content {

// `text` with one space before and one after every Han character (U+3400 to
// U+9FFF and U+20000 to U+323AF), so that each becomes a token of its own.
std::string separate_han(std::string_view text);

// The schema of a content index: `relative` and `body`, and `excerpt` when
// `extended`.
tessivo::Schema schema(bool extended);

class EngineIndex;

struct EngineBatch {
  std::shared_ptr<const EngineIndex> index;
  std::vector<TextIssue> issues;  // in row order
};

class EngineIndex {
 public:
  // The index in `dir`, accepted when its schema is the basic or the extended
  // one and its payload names `id` with `generation`, or with `generation` + 1
  // when `rows_queued`; else "正文索引与来源版本不匹配". Changes nothing.
  static std::expected<std::shared_ptr<const EngineIndex>, CatalogError> open(std::string_view dir,
                                                                              std::string_view id,
                                                                              uint64_t generation,
                                                                              bool rows_queued);

  // One text batch, as `Content::apply` describes it: every row's old
  // document goes first, then the file is read again under `root` and its
  // text added, or the row gets an issue. One commit with `payload`; on any
  // failure nothing of the batch is committed.
  static std::expected<EngineBatch, CatalogError> apply(const EngineIndex* current,
                                                        std::string_view dir, const Root& root,
                                                        std::span<const PendingRow> rows,
                                                        std::string_view payload, bool extended,
                                                        const std::atomic<bool>& cancel);

  // The files whose body holds every term (a term of several tokens as a
  // phrase), with their BM25 scores; queued files left out.
  std::expected<ContentHits, SearchError> matches(std::span<const std::string> terms,
                                                  const PendingView* pending) const;

  // At most 160 characters of the stored excerpt from shortly before the
  // first occurrence of `term`, white space runs made single spaces.
  std::optional<std::string> excerpt(uint64_t document, std::string_view term) const;

  uint64_t num_docs() const { return searcher_.num_docs(); }
  bool extended_schema() const { return excerpt_.has_value(); }
  const std::string& committed_payload() const { return payload_; }

  EngineIndex(std::shared_ptr<const tessivo::IndexReader> reader, tessivo::Searcher searcher,
              std::string payload);

 private:
  std::shared_ptr<const tessivo::IndexReader> reader_;  // shared by the handles of one folder
  tessivo::Searcher searcher_;
  tessivo::Field body_;
  std::optional<tessivo::Field> excerpt_;
  std::string payload_;
};

}  // namespace pw::core::content
