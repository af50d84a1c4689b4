/*
 * Creates and opens indexes and hands out the segments, writer and tokenizers that belong to one.
 * The creating paths end in create_avoid_checks, which saves a first meta file before a handle
 * exists, while the opening path reads that file back through load_metas. The meta file is the
 * shared state: the segment listings of a handle read it again on each call, so they follow what
 * was last saved and not what was there when the handle was opened. Failures travel up as
 * TessivoError values inside a Result.
 */
#include "tessivo/index/index.h"

#include <thread>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/utf8.h"
#include "index/messages.h"
#include "tessivo/common/log.h"
#include "tessivo/directory/mmap_directory.h"
#include "tessivo/directory/ram_directory.h"
#include "tessivo/schema/json_writer.h"
#include "tessivo/writer/index_writer.h"

namespace tessivo {

namespace {

// FieldEntry { name: "body", type: "text", options: {...} }.
std::string field_entry_debug(const FieldEntry& entry) {
  // Doubled braces are fmt's escape for single ones. Name and type are quoted, while the options
  // go in as plain JSON text.
  return fmt::format("FieldEntry {{ name: {}, type: {}, options: {} }}",
                     pw::json::debug_quote(entry.name()),
                     pw::json::debug_quote(entry.field_type().json_type_name()),
                     jsonw::to_text(entry.field_type().options_to_json()));
}

}  // namespace

// Replaces the meta file. If the first sync fails, the previous meta file has not been touched. If
// the last one fails, the new file has already been written, so a caller must not take an error to
// mean that the old state is still in force.
Result<void> save_metas(const IndexMeta& metas, const Directory& directory) {
  TESSIVO_LOG(Info, messages::kSegmentUpdaterTarget, "save metas");
  std::string text = metas.to_pretty_text();
  // The segment files the new meta names must be durable before it is.
  if (auto r = directory.sync_directory(); !r) return std::unexpected(TessivoError(r.error()));
  // The span only borrows the text, so the string has to stay alive until the write has returned.
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto r = directory.atomic_write(kMetaFilepath, bytes); !r)
    return std::unexpected(TessivoError(r.error()));
  // And the rename itself before the commit is reported done.
  if (auto r = directory.sync_directory(); !r) return std::unexpected(TessivoError(r.error()));
  TESSIVO_LOG(Debug, messages::kSegmentUpdaterTarget, "Saved metas {}",
              pw::json::debug_quote(text));
  return {};
}

// Read errors keep their own kind, while bytes that are not UTF-8 or do not parse are reported as
// corruption of the meta file. Segments in the result are tracked in the inventory passed in, so
// successive loads for one index should share the same inventory.
Result<IndexMeta> load_metas(const Directory& directory, const SegmentMetaInventory& inventory) {
  auto bytes = directory.atomic_read(kMetaFilepath);
  if (!bytes) return std::unexpected(TessivoError(std::move(bytes.error())));
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Checked before parsing, so that wrong encoding gets its own message and not a parser error.
  if (!pw::is_utf8(text)) {
    TESSIVO_LOG(Error, messages::kIndexTarget, "{}", messages::kMetaNotUtf8Log);
    return std::unexpected(
        TessivoError(DataCorruption::in_file(kMetaFilepath, messages::kMetaNotUtf8)));
  }
  auto meta = IndexMeta::deserialize(text, inventory);
  if (!meta)
    return std::unexpected(TessivoError(DataCorruption::in_file(
        kMetaFilepath, fmt::format("{}{}. Content: {}", messages::kMetaCannotDeserialize,
                                   meta.error().debug_string(), pw::json::debug_quote(text)))));
  // Dereferencing gives an lvalue; without the move the schema and the segment list would be
  // copied.
  return std::move(*meta);
}

// ---- Index ----------------------------------------------------------------

Index::Index(std::shared_ptr<const ManagedDirectory> directory, Schema schema,
             IndexSettings settings, SegmentMetaInventory inventory)
    : directory_(std::move(directory)),
      schema_(std::move(schema)),
      inventory_(std::move(inventory)),
      settings_(settings) {}

// Builds a handle without reading storage. Schema and settings are copied from metas, but its
// segment list is left aside, because the handle loads segments from the directory on demand. The
// directory sits behind a shared pointer to const, so copies of that pointer all refer to one
// directory.
Index Index::open_from_metas(ManagedDirectory directory, const IndexMeta& metas,
                             SegmentMetaInventory inventory) {
  return Index(std::make_shared<const ManagedDirectory>(std::move(directory)), metas.schema,
               metas.index_settings, std::move(inventory));
}

// Only the presence of the meta file counts. Its content is not looked at, so true does not
// promise that open will succeed.
std::expected<bool, OpenReadError> Index::exists(const Directory& directory) {
  return directory.exists(kMetaFilepath);
}

// Goes through a builder that was given nothing but the schema, so the builder's default settings
// apply, and a directory that already holds an index is refused.
Result<Index> Index::create_in_dir(const std::string& path, Schema schema) {
  return IndexBuilder().schema(std::move(schema)).create_in_dir(path);
}

Result<Index> Index::create_from_tempdir(Schema schema) {
  return IndexBuilder().schema(std::move(schema)).create_from_tempdir();
}

// The return type has no room for an error, so a failure ends in internal_fault.
Index Index::create_in_ram(Schema schema) {
  auto index = IndexBuilder().schema(std::move(schema)).create_in_ram();
  // Nothing of a fresh in-memory directory can fail.
  if (!index)
    pw::internal_fault("creating an index in memory failed: " + index.error().to_string());
  return std::move(*index);
}

Result<Index> Index::open_in_dir(const std::string& path) {
  auto dir = MmapDirectory::open(path);
  if (!dir) return std::unexpected(TessivoError(std::move(dir.error())));
  return open(std::make_unique<MmapDirectory>(std::move(*dir)));
}

// The directory is wrapped first because the metas are read through the managed one. The local
// inventory is filled by load_metas and then moved into the handle, so later loads on that handle
// track segments in the same inventory.
Result<Index> Index::open(std::unique_ptr<Directory> directory) {
  auto managed = ManagedDirectory::wrap(std::move(directory));
  if (!managed) return std::unexpected(std::move(managed.error()));
  SegmentMetaInventory inventory;
  auto metas = tessivo::load_metas(*managed, inventory);
  if (!metas) return std::unexpected(std::move(metas.error()));
  return open_from_metas(std::move(*managed), *metas, std::move(inventory));
}

// The old executor is replaced only once the new one exists, so a failure leaves the handle with
// the one it had. The thread count is not checked here but left to Executor::multi_thread.
Result<void> Index::set_multithread_executor(size_t num_threads) {
  auto executor = Executor::multi_thread(num_threads, "tessivo-search-");
  if (!executor) return std::unexpected(std::move(executor.error()));
  executor_ = std::move(*executor);
  return {};
}

Result<void> Index::set_default_multithread_executor() {
  unsigned n = std::thread::hardware_concurrency();
  // The standard lets hardware_concurrency return 0 when the count cannot be determined. Passing
  // that on would request a pool of no threads, so it becomes an Unsupported error.
  if (n == 0)
    return std::unexpected(TessivoError(
        IoError::custom(IoErrorKind::Unsupported, "the number of hardware threads is not known")));
  return set_multithread_executor(n);
}

// Nothing is cached: each call reads and parses the file again. The tessivo:: qualifier is
// required, since the bare name would find this member and not the free function.
Result<IndexMeta> Index::load_metas() const { return tessivo::load_metas(*directory_, inventory_); }

Result<std::vector<SegmentMeta>> Index::searchable_segment_metas() const {
  auto metas = load_metas();
  if (!metas) return std::unexpected(std::move(metas.error()));
  // Only the segment list is kept; the schema and payload read along with it are dropped.
  return std::move(metas->segments);
}

Result<std::vector<SegmentId>> Index::searchable_segment_ids() const {
  auto metas = searchable_segment_metas();
  if (!metas) return std::unexpected(std::move(metas.error()));
  std::vector<SegmentId> ids;
  for (const SegmentMeta& m : *metas) ids.push_back(m.id());
  return ids;
}

Result<std::vector<Segment>> Index::searchable_segments() const {
  auto metas = searchable_segment_metas();
  if (!metas) return std::unexpected(std::move(metas.error()));
  std::vector<Segment> segments;
  // The loop takes a non-const reference so that each meta can be moved into its segment. The list
  // is not used afterwards.
  for (SegmentMeta& m : *metas) segments.push_back(segment(std::move(m)));
  return segments;
}

// The count starts at 0 because SegmentMeta::with_max_doc, which later supplies the real one,
// asserts that it is still 0. No meta file is written here, so searchable_segments does not list
// the segment until a meta naming it is saved.
Segment Index::new_segment() const {
  return segment(new_segment_meta(SegmentId::generate_random(), 0));
}

Segment Index::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

// Returns the paths whose checksum does not match; an empty set means that no mismatch was found.
// An error while checking ends the whole run, and the mismatches collected up to then are not
// returned.
Result<std::set<std::string>> Index::validate_checksum() const {
  std::set<std::string> managed = directory_->list_managed_files();
  auto metas = searchable_segment_metas();
  if (!metas) return std::unexpected(std::move(metas.error()));
  std::set<std::string> damaged;
  for (const SegmentMeta& meta : *metas) {
    for (const std::string& path : meta.list_files()) {
      // list_files names one file per component whether it exists or not, such as a .del file for
      // a segment without deletes. Names the directory does not manage are therefore skipped.
      if (!managed.contains(path)) continue;
      // The result has two layers: an error means the check could not be carried out, while a
      // false value means it ran and the file is damaged.
      auto ok = directory_->validate_checksum(path);
      if (!ok) return std::unexpected(TessivoError(std::move(ok.error())));
      if (!*ok) damaged.insert(path);
    }
  }
  return damaged;
}

// The budget covers all threads together and is split by integer division: 100 bytes over 3
// threads give 33 each, and 1 byte stays unused. Zero threads must be refused before that
// division.
Result<IndexWriter> Index::writer_with_num_threads(size_t num_threads,
                                                   size_t overall_memory_budget_in_bytes) const {
  if (num_threads == 0)
    return std::unexpected(TessivoError::invalid_argument(messages::kNoWorkerThread));
  IndexWriterOptions options{overall_memory_budget_in_bytes / num_threads, num_threads, 4};
  // The lock is taken before the writer is built and then moved into it, so a second writer fails
  // here before anything is set up.
  auto lock = directory_->acquire_lock(INDEX_WRITER_LOCK());
  if (!lock)
    return std::unexpected(
        TessivoError::lock_failure(std::move(lock.error()), messages::kWriterLockFailed));
  return IndexWriter::create(*this, options, std::move(*lock));
}

// Finds the analyzer in three stages, each with its own error: the field must be text or JSON, its
// options must include indexing, and the tokenizer they name must be registered on this handle.
Result<TextAnalyzer> Index::tokenizer_for_field(Field field) const {
  const FieldEntry& entry = schema_.field_entry(field);
  const FieldType& type = entry.field_type();
  // Points into the schema held by this handle. If it is still null after the branches, the field
  // type was right but indexing is off, which is reported differently from a wrong type.
  const TextFieldIndexing* indexing = nullptr;
  if (const TextOptions* text = type.text_options()) {
    if (text->indexing) indexing = &*text->indexing;
  } else if (const JsonObjectOptions* json = type.json_object_options()) {
    if (json->indexing) indexing = &*json->indexing;
  } else {
    return std::unexpected(
        TessivoError::schema_error(pw::json::debug_quote(entry.name()) + messages::kNotATextField));
  }
  if (indexing == nullptr)
    return std::unexpected(
        TessivoError::invalid_argument(messages::kNoIndexingOptions + field_entry_debug(entry)));
  // The schema holds just the tokenizer's name. Index::open registers no tokenizers itself, so a
  // custom one has to be set again on a handle opened from storage.
  auto analyzer = tokenizers_.get(indexing->tokenizer);
  if (!analyzer)
    return std::unexpected(
        TessivoError::invalid_argument(messages::kNoTokenizer + field_entry_debug(entry)));
  return std::move(*analyzer);
}

std::string Index::debug_string() const { return "Index(" + directory_->debug_string() + ")"; }

// ---- Segment ---------------------------------------------------------------

std::expected<FileSlice, OpenReadError> Segment::open_read(SegmentComponent component) const {
  // The file name comes from this segment's own meta, so for the Delete component it depends on
  // the delete opstamp held there.
  return index_.directory().open_read(relative_path(component));
}

std::expected<WritePtr, OpenWriteError> Segment::open_write(SegmentComponent component) const {
  return index_.directory().open_write(relative_path(component));
}

std::string Segment::debug_string() const {
  return "Segment(" + pw::json::debug_quote(meta_.id().uuid_string()) + ")";
}

// ---- IndexBuilder -----------------------------------------------------------

Result<void> IndexBuilder::validate() const {
  if (!schema_) return std::unexpected(TessivoError::invalid_argument(messages::kNoSchemaPassed));
  return {};
}

// Hands out a copy, so the builder keeps its schema and can be used again.
Result<Schema> IndexBuilder::get_expect_schema() const {
  if (!schema_) return std::unexpected(TessivoError::index_builder_missing_argument("schema"));
  return *schema_;
}

Result<Index> IndexBuilder::create_in_dir(const std::string& path) const {
  auto dir = MmapDirectory::open(path);
  if (!dir) return std::unexpected(TessivoError(std::move(dir.error())));
  return create(std::make_unique<MmapDirectory>(std::move(*dir)));
}

// The existence check runs on the bare directory, before wrapping or writing, so an index found
// there is left as it is.
Result<Index> IndexBuilder::create(std::unique_ptr<Directory> directory) const {
  auto exists = Index::exists(*directory);
  if (!exists) return std::unexpected(TessivoError(std::move(exists.error())));
  if (*exists) return std::unexpected(TessivoError::index_already_exists());
  return create_avoid_checks(std::move(directory));
}

Result<Index> IndexBuilder::create_from_tempdir() const {
  auto dir = MmapDirectory::create_from_tempdir();
  if (!dir) return std::unexpected(TessivoError(std::move(dir.error())));
  // A directory created just now holds no index yet, so the existence check is left out.
  return create_avoid_checks(std::make_unique<MmapDirectory>(std::move(*dir)));
}

Result<Index> IndexBuilder::create_in_ram() const {
  return create_avoid_checks(std::make_unique<RamDirectory>(RamDirectory::create()));
}

// The common end of the creating paths. Callers must make sure that the directory holds no index:
// none is looked for here, and save_metas would replace its meta file. validate has to come first
// because schema_ is dereferenced below.
Result<Index> IndexBuilder::create_avoid_checks(std::unique_ptr<Directory> directory) const {
  if (auto r = validate(); !r) return std::unexpected(std::move(r.error()));
  auto managed = ManagedDirectory::wrap(std::move(directory));
  if (!managed) return std::unexpected(std::move(managed.error()));
  IndexMeta metas = IndexMeta::for_new_index(*schema_, settings_);
  if (auto r = save_metas(metas, *managed); !r) return std::unexpected(std::move(r.error()));
  // Saving must come before this line, since the managed directory is moved into the handle.
  Index index = Index::open_from_metas(std::move(*managed), metas, SegmentMetaInventory());
  // Tokenizers are not part of the meta file, so they are carried over from the builder by hand.
  index.set_tokenizers(tokenizers_);
  index.set_fast_field_tokenizers(fast_field_tokenizers_);
  return index;
}

}  // namespace tessivo
