// What the catalogue database tests reach inside a `Source`: its commit (to
// cancel inside the block loop), its database (to read what is committed
// while it is open), the observer of its publications, the interval of its
// durable commits, how many blocks a commit encodes before writing them, and
// the time bound and text reading of its text batches.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <utility>

#include "core/location/source.h"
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
  // Requires: no writer runs on `source`. `window` 0: the default.
  static void set_encode_window(Source& source, size_t window,
                                std::function<void(size_t)> observer = {}) {
    source.encode_window_ = window;
    source.on_window_ = std::move(observer);
  }
  // How many encode buffers `source` keeps between commits, and their bytes.
  static std::pair<size_t, size_t> kept_encode_buffers(const Source& source) {
    size_t bytes = 0;
    for (const EncodeBuffer& buffer : source.encode_buffers_)
      bytes += buffer.out.capacity() + buffer.payload.capacity();
    return {source.encode_buffers_.size(), bytes};
  }
  // How long `source`'s text batches may go on beginning files, and what
  // reads their text (empty: `extract::decode`). Requires: no writer runs
  // on `source`.
  static void set_text_batch(Source& source, std::chrono::steady_clock::duration time,
                             extract::Decoder decode) {
    source.batch_time_ = time;
    source.decode_ = std::move(decode);
  }
  // Requires: no writer runs on `source`, or the caller is its observer.
  static void set_durable_interval(Source& source, std::chrono::steady_clock::duration interval) {
    source.durable_interval_ = interval;
  }
};

}  // namespace pw::core
