// The one object a running batch of file edits shares with the main thread:
// pause and stop flags, the progress of the current copy, and the staged copy
// itself. The queue makes one per batch; the running edit waits on it at its
// gates and copies through it.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>

#include "fileops/edit_error.h"
#include "platform/fileops/copy_engine.h"
#include "platform/fileops/staging.h"
#include "platform/fileops/system_calls.h"

namespace pw::fileops {

class TransferControl {
 public:
  // Seconds on a steady clock; tests give their own.
  using Clock = std::function<double()>;

  explicit TransferControl(Clock clock = {},
                           platform::SystemCalls& sys = platform::real_system_calls());
  TransferControl(const TransferControl&) = delete;
  TransferControl& operator=(const TransferControl&) = delete;

  // Pauses or resumes; `cancel` stops the batch for good. Wakes every waiter.
  void setPaused(bool paused, bool cancel);
  // Stores `copied` when given, waits while paused and not stopped, and
  // returns false once stopped.
  bool checkpoint(std::optional<int64_t> copied = std::nullopt);
  bool paused() const;
  bool stopped() const;

  // The progress line of the current copy ("42%  12.5 MB/秒  约 3 秒"), or
  // empty when nothing with a size is being copied.
  QString detail() const;

  // Copies `source` to `destination` through a hidden staging folder of
  // `staging` (".parrowind-<UUID>", 0700, marked with its owner) beside the
  // destination, checks that the source did not change (its lstat record
  // `info` as the identity check took it) and publishes the copy by an
  // exclusive rename. The staging folder is removed however it ends. The
  // first copy of a batch into a folder first removes the staging folders
  // that copies killed with their process left there. `entries`, when given,
  // receives what was copied. Blocking: it waits while paused.
  EditResult<void> copy(const std::string& source, const std::string& destination,
                        const struct stat& info, platform::StagingArea& staging,
                        std::vector<platform::CopiedEntry>* entries = nullptr);

 private:
  class Observer;

  Clock clock_;
  platform::SystemCalls& sys_;
  mutable std::mutex mutex_;  // guards every field below; no other lock is taken under it
  mutable std::condition_variable changed_;
  bool paused_ = false;
  bool stopped_ = false;
  int64_t copied_ = 0;
  int64_t total_ = 0;
  double start_ = 0;
  std::set<std::string> swept_;  // folders this batch's copies checked for orphans
};

}  // namespace pw::fileops
