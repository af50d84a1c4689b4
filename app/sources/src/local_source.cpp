/*
 * Joins a saved folder, its access and its open catalogue into one source.
 */
#include "sources/local_source.h"

namespace pw::sources {

// The parameter has been moved from by the time stats_ is set, so stats_ reads the member;
// catalog_ must be declared before it and must not be null.
LocalSource::LocalSource(SavedFolder saved, std::shared_ptr<const FolderAccess> access,
                         std::shared_ptr<bindings::Catalog> catalog, QUuid metadataID)
    : id_(QUuid::createUuid()),
      metadataID_(metadataID),
      saved_(std::move(saved)),
      access_(std::move(access)),
      catalog_(std::move(catalog)),
      stats_(catalog_->stats()) {}

// Opens the catalogue without any folder access, and turns an IndexError into an error result.
platform::Result<std::shared_ptr<const LocalSource>> LocalSource::restore(
    const SavedFolder& saved, WorkCancellation& cancel) {
  try {
    auto catalog = bindings::Catalog::open(idText(saved.id), saved.path, saved.store(),
                                           saved.snapshot(), cancel.core());
    return std::make_shared<const LocalSource>(saved, nullptr, std::move(catalog));
  } catch (const bindings::IndexError& e) {
    return std::unexpected(platform::coreError(e.message()));
  }
}

}  // namespace pw::sources
