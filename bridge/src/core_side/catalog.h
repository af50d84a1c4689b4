// The core object behind a `Catalog` handle: one location's open catalogue.
// A thin adapter over the catalogue service's `Source`: it turns interface
// records into the catalogue's terms and every failure into `IndexError`.
// Lives while any reference does (the front end, a running call, a search
// session); dropping the last one closes the catalogue.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core_side/cancellation.h"
#include "core_side/records.h"
#include "core_side/shared_ref.h"
#include "services/services.h"

namespace pw::bridge {

// The IndexError carrying a layer's failure text unchanged.
inline IndexError index_error(const services::Failure& f) { return IndexError{f.message}; }

class Catalog {
 public:
  static constexpr std::string_view kHandleName = "Catalog";

  Catalog(std::string id, std::string root, std::unique_ptr<services::Source> source)
      : id_(std::move(id)), root_(std::move(root)), source_(std::move(source)) {}
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Opens or creates the catalogue `id` of folder `root` with its database in
  // `directory`. When "catalog.velk" does not exist there yet and `legacy` is
  // given, the legacy snapshot seeds the new catalogue; a failed import (a
  // missing, unreadable or damaged file) is discarded and the catalogue
  // starts empty, to be filled by its first build.
  static std::expected<Ref<Catalog>, IndexError> open(const services::Services& services,
                                                      const std::string& id,
                                                      const std::string& root,
                                                      const std::string& directory,
                                                      const std::optional<std::string>& legacy,
                                                      const services::CancelFlag& cancel);

  std::expected<void, IndexError> refresh(bool with_text, const std::vector<std::string>& files,
                                          const ScanRoot& root, const services::CancelFlag& cancel);
  std::expected<void, IndexError> rebuild(const ScanRoot& root, const services::CancelFlag& cancel);
  std::expected<void, IndexError> process_batch(const ScanRoot& root,
                                                const services::CancelFlag& cancel);
  std::expected<void, IndexError> disable_text(const services::CancelFlag& cancel);
  // Up to 100 lines "<relative key> · <message>".
  std::expected<std::vector<std::string>, IndexError> text_issues();
  // The statistics of the published snapshot; never fails or waits for a scan.
  ScanStats stats() const;

  const std::string& id() const { return id_; }
  const std::string& root() const { return root_; }
  services::IndexPtr snapshot() const { return source_->snapshot(); }

 private:
  services::Root scan_root(const ScanRoot& root) const;

  const std::string id_;
  const std::string root_;
  const std::unique_ptr<services::Source> source_;
};

// The statistics of one snapshot; skipped_text never wraps below 0.
ScanStats stats_of(const services::Index& index);

}  // namespace pw::bridge
