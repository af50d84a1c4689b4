/*
 * Adapts the core's catalogue database to the service interfaces by translating arguments, results
 * and failures at the boundary. CoreCatalogue opens a core source and wraps it in
 * CoreSourceAdapter, whose writers run as background work and whose snapshots come out as
 * CoreIndex objects. Core failures pass through from_catalog_error, so callers see one failure
 * type.
 */
#include "services/core_catalogue.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/internal_fault.h"
#include "base/os_error.h"
#include "core/location/source.h"
#include "core/scan/update.h"

namespace pw::bridge::services {
namespace {

// Moves a core result into the interface's Result, translating the error on the way; a void result
// has no value to move and succeeds empty.
template <typename T>
Result<T> lift(std::expected<T, core::CatalogError> r) {
  if (!r) return std::unexpected(from_catalog_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// `write()` as catalogue background work (core::run_as_background).
template <typename Write>
Result<void> background(Write write) {
  // The result travels out through this optional because the callable passed to the core returns
  // nothing. The code relies on write() having run by the time run_as_background returns: the
  // lambda captures locals by reference and the optional is read without a check.
  std::optional<std::expected<void, core::CatalogError>> result;
  core::run_as_background([&] { result.emplace(write()); });
  return lift(std::move(*result));
}

// The arguments are positional, so they must follow the parameter order of the core's constructor.
core::Root core_root(const Root& root) {
  return core::Root(root.path, root.exclude, root.delegated, root.device, root.inode);
}

Index::Facts facts_of(const core::Index& index) {
  return Index::Facts{.crawl_cursor = index.crawl_cursor,
                      .skipped = index.skipped,
                      .text_candidates = index.text_candidates,
                      .queued = index.queued,
                      .revision = index.revision,
                      .with_text = index.with_text,
                      .extended_text = index.extended};
}

class CoreSourceAdapter final : public Source {
 public:
  explicit CoreSourceAdapter(std::unique_ptr<core::Source> source) : source_(std::move(source)) {}

  // Each call wraps the core snapshot in a new CoreIndex, so two results can differ in address
  // while showing the same core index.
  IndexPtr snapshot() const override { return std::make_shared<CoreIndex>(source_->snapshot()); }

  // The catalogue's writers are background work: they yield the thread
  // pool to searches.
  Result<void> refresh(const Root& root, std::span<const std::string> files, bool with_text,
                       const CancelFlag& cancel) override {
    return background([&] { return source_->refresh(core_root(root), files, with_text, cancel); });
  }

  Result<void> rebuild(const Root& root, const CancelFlag& cancel) override {
    return background([&] { return source_->rebuild(core_root(root), cancel); });
  }

  Result<void> process_batch(const Root& root, const CancelFlag& cancel) override {
    return background([&] { return source_->process_batch(core_root(root), cancel); });
  }

  Result<void> disable_text(const CancelFlag& cancel) override {
    return background([&] { return source_->disable_text(cancel); });
  }

  // Runs without the background wrapper, unlike the four writers above.
  Result<std::vector<std::string>> text_issues(size_t limit) override {
    return lift(source_->text_issues(limit));
  }

 private:
  const std::unique_ptr<core::Source> source_;
};

}  // namespace

// Requires a non-null index. The facts and the count read index_, not the moved-from parameter, so
// index_ must stay declared before them in the class.
CoreIndex::CoreIndex(std::shared_ptr<const core::Index> index)
    : index_(std::move(index)), facts_(facts_of(*index_)), count_(index_->count()) {}

// The returned reference points into `index` and is valid only while that object lives; copy the
// shared pointer to keep the snapshot longer.
const std::shared_ptr<const core::Index>& core_snapshot(const Index& index) {
  const auto* core = dynamic_cast<const CoreIndex*>(&index);
  PW_ASSERT(core != nullptr);
  return core->core();
}

Failure from_catalog_error(const core::CatalogError& error) {
  Failure::Kind kind = error.kind == core::CatalogErrorKind::Interrupted ? Failure::Kind::Cancelled
                                                                         : Failure::Kind::Other;
  return Failure{kind, error.message};
}

Result<std::unique_ptr<Source>> CoreCatalogue::open(const std::string& directory,
                                                    const std::string& id, const std::string& root,
                                                    IndexPtr seed, const CancelFlag& cancel) {
  std::optional<core::Index> imported;
  // A snapshot is shared and const, so the core gets its own clone to take over. With a null seed
  // `imported` stays empty.
  if (seed) imported = core_snapshot(*seed)->clone();
  auto source = core::Source::open(directory, id, root, std::move(imported), cancel);
  if (!source) return std::unexpected(from_catalog_error(source.error()));
  return std::make_unique<CoreSourceAdapter>(std::move(*source));
}

Result<IndexPtr> CoreCatalogue::load_legacy(const std::string& root, const std::string& path,
                                            const CancelFlag& cancel) {
  struct stat st {};
  // Only ENOENT is answered here, as kind Missing. Other stat failures, such as a denied
  // directory, go on to the loader, which reports them with its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return std::unexpected(Failure{Failure::Kind::Missing, os_error_text(ENOENT)});
  auto loaded = core::Index::load_legacy(root, path, cancel);
  if (!loaded) return std::unexpected(from_catalog_error(loaded.error()));
  return std::make_shared<CoreIndex>(std::make_shared<const core::Index>(std::move(*loaded)));
}

}  // namespace pw::bridge::services
