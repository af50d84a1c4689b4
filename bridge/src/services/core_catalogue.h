// The catalogue service over the core's catalogue database: every `Catalog`
// handle holds one `pw::core::Source` (its "catalog.velk", its published
// snapshot and its writer lock), and every snapshot the interface hands out
// is the core's own `Index`, seen through `CoreIndex`. Failures of the core
// keep their message unchanged; its interrupted failures become kind
// Cancelled.
#pragma once

#include <memory>
#include <string>

#include "core/catalogue/catalog_error.h"
#include "core/catalogue/snapshot.h"
#include "services/services.h"

namespace pw::bridge::services {

// One published core snapshot. The facts and the record count are read once
// when it is made: a snapshot never changes after publication.
class CoreIndex final : public Index {
 public:
  explicit CoreIndex(std::shared_ptr<const core::Index> index);
  const Facts& facts() const override { return facts_; }
  uint64_t count() const override { return count_; }
  uint64_t text_files() const override { return index_->text_files(); }
  // The core snapshot itself, for the local search.
  const std::shared_ptr<const core::Index>& core() const { return index_; }

 private:
  std::shared_ptr<const core::Index> index_;
  Facts facts_;
  uint64_t count_;
};

// The core snapshot behind `index`. An index another service made is an
// internal fault: services are installed as one set.
const std::shared_ptr<const core::Index>& core_snapshot(const Index& index);

// A catalogue failure as the interface's layers report it: the message
// unchanged, the interrupted failure as kind Cancelled.
Failure from_catalog_error(const core::CatalogError& error);

class CoreCatalogue final : public CatalogueService {
 public:
  // Opens or creates the catalogue with `core::Source::open`; `seed` must be
  // a CoreIndex (from `load_legacy`) and is used only for a new database.
  Result<std::unique_ptr<Source>> open(const std::string& directory, const std::string& id,
                                       const std::string& root, IndexPtr seed,
                                       const CancelFlag& cancel) override;
  // `core::Index::load_legacy`; a file that does not exist fails with kind
  // Missing (with the system's message).
  Result<IndexPtr> load_legacy(const std::string& root, const std::string& path,
                               const CancelFlag& cancel) override;
};

}  // namespace pw::bridge::services
