// The committed text queue as a snapshot holds it, and the one question asked
// of it. The catalogue database (core/location/source.h) loads it; the
// content index reads it without knowing the database.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "core/catalogue/catalog_error.h"
#include "velk/database.h"

namespace pw::core {

// The committed text queue as a snapshot holds it: the read-only "pending"
// table of the read transaction that loaded it, kept alive with the snapshot.
class PendingView {
 public:
  using Table = velk::api::ReadOnlyTable<std::string_view, velk::api::StampValue>;
  explicit PendingView(Table table) : table_(std::move(table)) {}
  const Table& table() const { return table_; }

 private:
  Table table_;
};

// Whether `relative` is queued in `view`; false without a view.
std::expected<bool, CatalogError> is_pending(const PendingView* view, std::string_view relative);

}  // namespace pw::core
