// A saved folder whose catalogue is open in the core: the record, the live
// folder access if one is held, the core's catalogue handle and the statistics
// read when the object was made. Immutable: every change of a location makes
// a new object; releasing the last reference closes the catalogue.
#pragma once

#include <QUuid>
#include <memory>

#include "bridge/bindings.h"
#include "platform/error.h"
#include "sources/background_runner.h"
#include "sources/folder_access.h"
#include "sources/saved_folder.h"

namespace pw::sources {

class LocalSource {
 public:
  // A new object with a new id; reads the catalogue's statistics once.
  LocalSource(SavedFolder saved, std::shared_ptr<const FolderAccess> access,
              std::shared_ptr<bindings::Catalog> catalog, QUuid metadataID = QUuid::createUuid());

  // Opens the location's catalogue (its ".store" folder, with its ".index"
  // legacy snapshot offered for import) and makes a source without folder
  // access. Blocking: run it as indexing work. The core's failure arrives as
  // "Parrowind"/1 with its message.
  static platform::Result<std::shared_ptr<const LocalSource>> restore(const SavedFolder& saved,
                                                                      WorkCancellation& cancel);

  const QUuid& id() const { return id_; }
  // Kept across objects of one location when the creator passes it on, so
  // that name-only searches need not start again.
  const QUuid& metadataID() const { return metadataID_; }
  const SavedFolder& saved() const { return saved_; }
  const std::shared_ptr<const FolderAccess>& access() const { return access_; }
  const std::shared_ptr<bindings::Catalog>& catalog() const { return catalog_; }
  const bindings::ScanStats& stats() const { return stats_; }
  Device device() const { return saved_.device(); }
  // The catalogue kept a full-text index when this object was made.
  bool withText() const { return stats_.withText; }

 private:
  QUuid id_;
  QUuid metadataID_;
  SavedFolder saved_;
  std::shared_ptr<const FolderAccess> access_;
  std::shared_ptr<bindings::Catalog> catalog_;
  bindings::ScanStats stats_;
};

}  // namespace pw::sources
