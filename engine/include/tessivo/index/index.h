// The handle of one full-text index: a folder (or an in-memory directory)
// holding "meta.json", the segment files and the lock files. It creates or
// opens an index and is then the entry point for everything else: the one
// writer, the readers that give searchers, the tokenizer of a text field and
// the segments "meta.json" names. An `Index` is cheap to copy: every member is
// a shared handle, so all copies see the same directory, schema, inventory
// and registries (replacing a registry or the executor affects only the copy
// it is done on). `IndexBuilder` gathers what a new index needs.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tessivo/common/error.h"
#include "tessivo/common/executor.h"
#include "tessivo/directory/managed_directory.h"
#include "tessivo/index/index_meta.h"
#include "tessivo/index/segment_meta.h"
#include "tessivo/schema/schema.h"
#include "tessivo/tokenizer/tokenizer_manager.h"

namespace tessivo {

class Segment;
class IndexWriter;
class IndexReader;
class IndexReaderBuilder;
struct FieldMetadata;

// Writes the meta as "meta.json": pretty JSON and a newline, replaced
// atomically. The folder is synced before (so that the segment files the meta
// names are durable) and after the replacement (so that a commit reported
// done survives a power cut). An I/O error of any step is IoError.
Result<void> save_metas(const IndexMeta& metas, const Directory& directory);

// Reads and parses "meta.json", registering its segments in the inventory.
// A missing or unreadable file is OpenReadError; text that is not UTF-8 or
// not a meta is DataCorruption on "meta.json".
Result<IndexMeta> load_metas(const Directory& directory, const SegmentMetaInventory& inventory);

class Index {
 public:
  // A new index in an existing, empty folder, with default settings.
  static Result<Index> create_in_dir(const std::string& path, Schema schema);
  // Opens the index of a folder. Checks nothing beyond "meta.json": the
  // caller compares schema and payload if it needs to.
  static Result<Index> open_in_dir(const std::string& path);
  // Opens the index of any directory (wrapped in a ManagedDirectory).
  static Result<Index> open(std::unique_ptr<Directory> directory);
  // A new index in a fresh temporary folder, removed with the last handle.
  static Result<Index> create_from_tempdir(Schema schema);
  // A new index in a new in-memory directory; it cannot fail.
  static Index create_in_ram(Schema schema);
  // The handle over an opened directory and its metas: single-threaded
  // executor, default tokenizer registries.
  static Index open_from_metas(ManagedDirectory directory, const IndexMeta& metas,
                               SegmentMetaInventory inventory);
  // Whether the directory holds "meta.json".
  static std::expected<bool, OpenReadError> exists(const Directory& directory);

  const Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  const ManagedDirectory& directory() const { return *directory_; }
  const SegmentMetaInventory& inventory() const { return inventory_; }
  const TokenizerManager& tokenizers() const { return tokenizers_; }
  const TokenizerManager& fast_field_tokenizers() const { return fast_field_tokenizers_; }
  const Executor& search_executor() const { return executor_; }

  void set_tokenizers(TokenizerManager manager) { tokenizers_ = std::move(manager); }
  void set_fast_field_tokenizers(TokenizerManager manager) {
    fast_field_tokenizers_ = std::move(manager);
  }
  void set_executor(Executor executor) { executor_ = std::move(executor); }
  // A pool of that many "tessivo-search-" threads.
  Result<void> set_multithread_executor(size_t num_threads);
  // The same with the machine's parallelism.
  Result<void> set_default_multithread_executor();

  // "meta.json" as it is now; its segments are registered in this index's
  // inventory.
  Result<IndexMeta> load_metas() const;
  // The segments "meta.json" names now, read afresh on every call, in its
  // order.
  Result<std::vector<SegmentMeta>> searchable_segment_metas() const;
  Result<std::vector<SegmentId>> searchable_segment_ids() const;
  Result<std::vector<Segment>> searchable_segments() const;
  // Every segment meta alive in the process, including segments being
  // written or merged that no commit names yet.
  std::vector<SegmentMeta> list_all_segment_metas() const { return inventory_.all(); }
  // A fresh random id with max doc 0, registered.
  Segment new_segment() const;
  SegmentMeta new_segment_meta(SegmentId id, uint32_t max_doc) const {
    return inventory_.new_segment_meta(id, max_doc);
  }
  Segment segment(SegmentMeta meta) const;
  // The files of the searchable segments whose footer checksum does not
  // match their content. Files of segments "meta.json" does not name are not
  // examined.
  Result<std::set<std::string>> validate_checksum() const;

  // The index writer: takes ".tessivo-writer.lock" (LockFailure when another
  // writer holds it) and hands it to the writer, which checks its options.
  // The budget is shared evenly among the threads.
  Result<IndexWriter> writer_with_num_threads(size_t num_threads,
                                              size_t overall_memory_budget_in_bytes) const;
  // A reader with the defaults: reload on commit, no warmer.
  Result<IndexReader> reader() const;
  IndexReaderBuilder reader_builder() const;

  // The analyzer of a text or JSON field, from `tokenizers()`.
  Result<TextAnalyzer> tokenizer_for_field(Field field) const;

  // The fields the searchable segments really hold, merged over segments.
  Result<std::vector<FieldMetadata>> fields_metadata() const;

  // Index(<directory's debug form>).
  std::string debug_string() const;

 private:
  Index(std::shared_ptr<const ManagedDirectory> directory, Schema schema, IndexSettings settings,
        SegmentMetaInventory inventory);

  Executor executor_ = Executor::single_thread();
  std::shared_ptr<const ManagedDirectory> directory_;
  Schema schema_;
  TokenizerManager tokenizers_;
  TokenizerManager fast_field_tokenizers_;
  SegmentMetaInventory inventory_;
  IndexSettings settings_;
};

// One segment of an index, through which its files are opened.
class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  const Index& index() const { return index_; }
  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& id() const { return meta_.id(); }
  const Schema& schema() const { return index_.schema(); }
  std::string relative_path(SegmentComponent component) const {
    return meta_.relative_path(component);
  }
  Segment with_max_doc(uint32_t max_doc) const { return {index_, meta_.with_max_doc(max_doc)}; }
  Segment with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) const {
    return {index_, meta_.with_delete_meta(num_deleted_docs, opstamp)};
  }
  // The component's file without its footer.
  std::expected<FileSlice, OpenReadError> open_read(SegmentComponent component) const;
  // Creates the component's file; an existing file is refused.
  std::expected<WritePtr, OpenWriteError> open_write(SegmentComponent component) const;
  // Segment("<32 hex digits>").
  std::string debug_string() const;

 private:
  Index index_;
  SegmentMeta meta_;
};

class IndexBuilder {
 public:
  IndexBuilder() = default;

  IndexBuilder schema(Schema schema) && {
    schema_ = std::move(schema);
    return std::move(*this);
  }
  IndexBuilder settings(IndexSettings settings) && {
    settings_ = settings;
    return std::move(*this);
  }
  IndexBuilder tokenizers(TokenizerManager manager) && {
    tokenizers_ = std::move(manager);
    return std::move(*this);
  }
  IndexBuilder fast_field_tokenizers(TokenizerManager manager) && {
    fast_field_tokenizers_ = std::move(manager);
    return std::move(*this);
  }

  // InvalidArgument "no schema passed" without a schema.
  Result<void> validate() const;
  // IndexBuilderMissingArgument "schema" without a schema.
  Result<Schema> get_expect_schema() const;

  // A new index in an existing folder: OpenDirectoryError when the folder
  // cannot be opened, IndexAlreadyExists when it holds "meta.json" (nothing
  // is written then).
  Result<Index> create_in_dir(const std::string& path) const;
  // A new index in any directory that holds no "meta.json".
  Result<Index> create(std::unique_ptr<Directory> directory) const;
  Result<Index> create_from_tempdir() const;
  Result<Index> create_in_ram() const;

 private:
  // Validates, wraps the directory, saves the first meta and builds the
  // handle.
  Result<Index> create_avoid_checks(std::unique_ptr<Directory> directory) const;

  std::optional<Schema> schema_;
  IndexSettings settings_;
  TokenizerManager tokenizers_;
  TokenizerManager fast_field_tokenizers_;
};

}  // namespace tessivo
