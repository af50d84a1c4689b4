// What the catalogue database tests reach inside a `Source`: its commit (to
// cancel inside the block loop), its database (to read what is committed
// while it is open), the observer of its publications and the interval of its
// durable commits.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <utility>

#include "core/catalogue/source.h"
#include "core/scan/update.h"
#include "velk/database.h"

namespace pw::core {

struct SourceTestAccess {
  static std::expected<void, CatalogError> commit(Source& source, Changes changes,
                                                  const std::atomic<bool>& cancel,
                                                  bool reset_text = false) {
    return source.commit(std::move(changes), reset_text, nullptr, cancel);
  }
  static velk::api::Database& database(Source& source) { return *source.db_; }
  // Requires: no writer runs on `source`.
  static void on_publish(Source& source, std::function<void(const Index&)> observer) {
    source.on_publish_ = std::move(observer);
  }
  // Requires: no writer runs on `source`, or the caller is its observer.
  static void set_durable_interval(Source& source, std::chrono::steady_clock::duration interval) {
    source.durable_interval_ = interval;
  }
};

}  // namespace pw::core
