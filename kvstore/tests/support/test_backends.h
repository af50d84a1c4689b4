// Storage backends for the store's tests: one that fails chosen calls, and
// one that models a disk losing power, keeping only what was synced.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tree_store/page_store/backends.h"

namespace velk::testing {

// The calls a FaultInjectingBackend can fail.
enum class BackendOp { Read, Write, Sync, SetLen, Lock, Unlock };

// Forwards to an inner backend (memory by default) and fails the k-th call
// of an operation, counted from when the fault was armed (k = 1 fails the
// next one). Lock covers every locking call (try, blocking, shared, query);
// Unlock the releases.
// Counts every call of every kind. Thread-safe.
class FaultInjectingBackend final : public StorageBackend {
 public:
  struct Counters {
    std::atomic<uint64_t> reads{0}, writes{0}, syncs{0}, set_lens{0}, locks{0};
  };

  explicit FaultInjectingBackend(
      std::unique_ptr<StorageBackend> inner = std::make_unique<InMemoryBackend>(),
      std::shared_ptr<Counters> counters = std::make_shared<Counters>())
      : inner_(std::move(inner)), counters_(std::move(counters)) {}

  // Fails the k-th call of `op` from now on (and only that one; with
  // `sticky` every call from then on).
  void fail_nth(BackendOp op, uint64_t k, bool sticky = false) {
    std::lock_guard lock(mu_);
    Arm& a = arms_[op];
    a.remaining = k;
    a.sticky = sticky;
    a.armed = true;
  }
  // Fails every call of `op` that follows the next successful sync (a
  // durable write that completes, then the work after it fails).
  void fail_after_next_sync(BackendOp op) {
    std::lock_guard lock(mu_);
    after_sync_ = op;
  }
  // Runs `hook` after each sync that reached the inner backend, on the
  // syncing thread with no lock held (an empty hook: nothing).
  void on_sync(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_sync_ = std::move(hook);
  }
  // Answers Unsupported to every lock call.
  void locks_unsupported(bool on) { locks_unsupported_.store(on); }
  const std::shared_ptr<Counters>& counters() const { return counters_; }

  std::string debug_string() const override { return "FaultInjectingBackend"; }
  std::expected<uint64_t, IoError> len() override { return inner_->len(); }
  std::expected<void, IoError> read(uint64_t offset, std::span<uint8_t> out) override {
    counters_->reads++;
    if (hit(BackendOp::Read)) return std::unexpected(injected());
    return inner_->read(offset, out);
  }
  // One read call however many parts it fills, as the system's scattered
  // read is one call.
  std::expected<void, IoError> read_vectored(uint64_t offset,
                                             std::span<const std::span<uint8_t>> parts) override {
    counters_->reads++;
    if (hit(BackendOp::Read)) return std::unexpected(injected());
    return inner_->read_vectored(offset, parts);
  }
  std::expected<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    counters_->writes++;
    if (hit(BackendOp::Write)) return std::unexpected(injected());
    return inner_->write(offset, data);
  }
  // Records the call, then writes the parts one by one through `write`, so
  // that counts and faults apply to each part as to a plain write.
  std::expected<void, IoError> write_vectored(
      uint64_t offset, std::span<const std::span<const uint8_t>> parts) override {
    uint64_t total = 0;
    for (auto part : parts) total += part.size();
    {
      std::lock_guard lock(mu_);
      vectored_.push_back(VectoredWrite{offset, total});
    }
    return StorageBackend::write_vectored(offset, parts);
  }
  // One vectored write: where it started and how many bytes it covered.
  struct VectoredWrite {
    uint64_t offset;
    uint64_t bytes;
  };
  // The vectored writes so far, in call order; the list is emptied.
  std::vector<VectoredWrite> take_vectored_writes() {
    std::lock_guard lock(mu_);
    return std::exchange(vectored_, {});
  }
  std::expected<void, IoError> sync_data() override {
    counters_->syncs++;
    if (hit(BackendOp::Sync)) return std::unexpected(injected());
    auto synced = inner_->sync_data();
    if (synced) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        if (after_sync_) arms_[*std::exchange(after_sync_, std::nullopt)] = Arm{1, true, true};
        hook = on_sync_;
      }
      if (hook) hook();
    }
    return synced;
  }
  std::expected<void, IoError> set_len(uint64_t len) override {
    counters_->set_lens++;
    if (hit(BackendOp::SetLen)) return std::unexpected(injected());
    return inner_->set_len(len);
  }
  std::expected<void, IoError> close() override { return inner_->close(); }
  std::expected<bool, BackendError> try_lock_range(const LockRange& r) override {
    if (auto e = lock_fault()) return std::unexpected(*e);
    return inner_->try_lock_range(r);
  }
  std::expected<bool, BackendError> try_lock_shared_range(const LockRange& r) override {
    if (auto e = lock_fault()) return std::unexpected(*e);
    return inner_->try_lock_shared_range(r);
  }
  std::expected<void, BackendError> lock_range(const LockRange& r) override {
    if (auto e = lock_fault()) return std::unexpected(*e);
    return inner_->lock_range(r);
  }
  std::expected<void, BackendError> lock_shared_range(const LockRange& r) override {
    if (auto e = lock_fault()) return std::unexpected(*e);
    return inner_->lock_shared_range(r);
  }
  std::expected<void, BackendError> unlock_range(const LockRange& r) override {
    if (hit(BackendOp::Unlock)) return std::unexpected(BackendError::io(injected()));
    return inner_->unlock_range(r);
  }
  std::expected<bool, BackendError> query_lock_range(const LockRange& r) override {
    if (auto e = lock_fault()) return std::unexpected(*e);
    return inner_->query_lock_range(r);
  }

  static constexpr char kInjected[] = "injected fault";

 private:
  struct Arm {
    uint64_t remaining = 0;
    bool sticky = false;
    bool armed = false;
  };
  static IoError injected() { return IoError::with_message(IoErrorKind::Other, kInjected); }
  bool hit(BackendOp op) {
    std::lock_guard lock(mu_);
    auto it = arms_.find(op);
    if (it == arms_.end() || !it->second.armed) return false;
    Arm& a = it->second;
    if (a.remaining > 1) {
      --a.remaining;
      return false;
    }
    if (!a.sticky) a.armed = false;
    return true;
  }
  std::optional<BackendError> lock_fault() {
    counters_->locks++;
    if (locks_unsupported_.load()) return BackendError::unsupported();
    if (hit(BackendOp::Lock)) return BackendError::io(injected());
    return std::nullopt;
  }

  std::unique_ptr<StorageBackend> inner_;
  std::shared_ptr<Counters> counters_;
  std::atomic<bool> locks_unsupported_{false};
  // Guards arms_, after_sync_, on_sync_ and vectored_. Taken alone.
  std::mutex mu_;
  std::map<BackendOp, Arm> arms_;
  std::optional<BackendOp> after_sync_;
  std::function<void()> on_sync_;
  std::vector<VectoredWrite> vectored_;
};

// One write-side event a CrashBackend saw.
struct DiskEvent {
  enum class Kind { Write, SetLen, Sync } kind;
  uint64_t offset = 0;  // Write: where; SetLen: the new length
  std::vector<uint8_t> bytes;
};

// What survives a power cut of the unsynced events after the last sync.
enum class CrashMode {
  KeepAll,   // every unsynced event reached the disk
  DropAll,   // none did
  TearLast,  // all but the last, which reached it only half (writes)
  DropOne,   // all but one chosen event (see `victim`)
};

// A disk in memory that records the write-side events since `start_trace`,
// so that a test can rebuild the image a power cut at any point would leave.
// Locks always succeed. Thread-safe.
class CrashBackend final : public StorageBackend {
 public:
  explicit CrashBackend(std::vector<uint8_t> image = {}) : image_(std::move(image)) {}

  // Begins recording; the image at this point is the base of replays. Call
  // it when everything written so far has been synced.
  void start_trace() {
    std::lock_guard lock(mu_);
    base_ = image_;
    trace_.clear();
  }
  std::vector<DiskEvent> trace() const {
    std::lock_guard lock(mu_);
    return trace_;
  }
  std::vector<uint8_t> image() const {
    std::lock_guard lock(mu_);
    return image_;
  }
  // The disk image after the first `prefix` traced events and a power cut,
  // with the unsynced ones treated per `mode` (`victim` counts unsynced
  // events from 0 for DropOne).
  std::vector<uint8_t> crash_image(size_t prefix, CrashMode mode, size_t victim = 0) const {
    std::lock_guard lock(mu_);
    std::vector<uint8_t> synced = base_;
    std::vector<const DiskEvent*> pending;
    for (size_t i = 0; i < prefix && i < trace_.size(); ++i) {
      const DiskEvent& e = trace_[i];
      if (e.kind == DiskEvent::Kind::Sync) {
        for (const DiskEvent* p : pending) apply(synced, *p, p->bytes.size());
        pending.clear();
      } else {
        pending.push_back(&e);
      }
    }
    for (size_t i = 0; i < pending.size(); ++i) {
      const DiskEvent& e = *pending[i];
      bool last = i + 1 == pending.size();
      switch (mode) {
        case CrashMode::KeepAll:
          apply(synced, e, e.bytes.size());
          break;
        case CrashMode::DropAll:
          break;
        case CrashMode::TearLast:
          apply(synced, e, last ? e.bytes.size() / 2 : e.bytes.size());
          break;
        case CrashMode::DropOne:
          if (i != victim) apply(synced, e, e.bytes.size());
          break;
      }
    }
    return synced;
  }
  // Unsynced events among the first `prefix` traced ones.
  size_t unsynced_in_prefix(size_t prefix) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t i = 0; i < prefix && i < trace_.size(); ++i)
      n = trace_[i].kind == DiskEvent::Kind::Sync ? 0 : n + 1;
    return n;
  }

  std::string debug_string() const override { return "CrashBackend"; }
  std::expected<uint64_t, IoError> len() override {
    std::lock_guard lock(mu_);
    return image_.size();
  }
  std::expected<void, IoError> read(uint64_t offset, std::span<uint8_t> out) override {
    std::lock_guard lock(mu_);
    if (offset > image_.size() || out.size() > image_.size() - offset)
      return std::unexpected(IoError::with_message(IoErrorKind::UnexpectedEof, "short read"));
    std::copy_n(image_.begin() + offset, out.size(), out.begin());
    return {};
  }
  std::expected<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    DiskEvent e{DiskEvent::Kind::Write, offset, {data.begin(), data.end()}};
    apply(image_, e, data.size());
    trace_.push_back(std::move(e));
    return {};
  }
  std::expected<void, IoError> set_len(uint64_t len) override {
    std::lock_guard lock(mu_);
    DiskEvent e{DiskEvent::Kind::SetLen, len, {}};
    apply(image_, e, 0);
    trace_.push_back(std::move(e));
    return {};
  }
  std::expected<void, IoError> sync_data() override {
    std::lock_guard lock(mu_);
    trace_.push_back({DiskEvent::Kind::Sync, 0, {}});
    return {};
  }
  std::expected<void, IoError> close() override { return {}; }
  std::expected<bool, BackendError> try_lock_range(const LockRange&) override { return true; }
  std::expected<bool, BackendError> try_lock_shared_range(const LockRange&) override {
    return true;
  }
  std::expected<void, BackendError> lock_range(const LockRange&) override { return {}; }
  std::expected<void, BackendError> lock_shared_range(const LockRange&) override { return {}; }
  std::expected<void, BackendError> unlock_range(const LockRange&) override { return {}; }
  std::expected<bool, BackendError> query_lock_range(const LockRange&) override { return false; }

 private:
  static void apply(std::vector<uint8_t>& image, const DiskEvent& e, size_t write_len) {
    if (e.kind == DiskEvent::Kind::SetLen) {
      image.resize(e.offset, 0);
      return;
    }
    if (e.kind != DiskEvent::Kind::Write) return;
    if (image.size() < e.offset + e.bytes.size()) image.resize(e.offset + e.bytes.size(), 0);
    std::copy_n(e.bytes.begin(), write_len, image.begin() + e.offset);
  }

  // Guards every field. Taken alone.
  mutable std::mutex mu_;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> base_;
  std::vector<DiskEvent> trace_;
};

}  // namespace velk::testing
