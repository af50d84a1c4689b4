/*
 * Copies a file or folder tree into place while other threads may pause it, stop it or ask for its
 * progress. copy fills a staging folder first and renames the result to the destination once it is
 * complete and the source is unchanged. The copy engine reports through Observer to checkpoint,
 * which stores the byte count, blocks during a pause and returns false after a stop. mutex_ guards
 * the flags and counters, and changed_ wakes a blocked copy.
 */
#include "fileops/transfer_control.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "browser/browser_file.h"
#include "fileops/file_item.h"
#include "platform/fileops/rename.h"

namespace pw::fileops {
namespace {

// A steady clock doesn't jump when the system time is set, which would upset the rate in detail.
double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// "/a/b" gives "/a", "/a" gives "/" and "b" gives ".". A trailing slash isn't stripped: "/a/b/"
// would give "/a/b".
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Hands the copy engine's reports to the control: progress is stored, pauses
// hold the copy right there, and a stop ends it.
class TransferControl::Observer : public platform::CopyObserver {
 public:
  explicit Observer(TransferControl& control) : control_(control) {}
  bool progress(int64_t copied) override { return control_.checkpoint(copied); }
  bool proceed() override { return control_.checkpoint(); }

 private:
  TransferControl& control_;
};

// start_ calls clock_, so clock_ has to be declared first. An empty clock is replaced by the
// steady one.
TransferControl::TransferControl(Clock clock, platform::SystemCalls& sys)
    : clock_(clock ? std::move(clock) : Clock(steady_seconds)), sys_(sys), start_(clock_()) {}

void TransferControl::setPaused(bool paused, bool cancel) {
  {
    std::lock_guard lock(mutex_);
    paused_ = paused;
    // A stop sticks: later calls can change the pause but not clear this flag.
    stopped_ = stopped_ || cancel;
  }
  changed_.notify_all();
}

// A stop outranks a pause, so a stopped control doesn't block. Without a count the last known
// progress is kept.
bool TransferControl::checkpoint(std::optional<int64_t> copied) {
  std::unique_lock lock(mutex_);
  if (copied) copied_ = *copied;
  changed_.wait(lock, [&] { return !paused_ || stopped_; });
  return !stopped_;
}

bool TransferControl::paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

bool TransferControl::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

QString TransferControl::detail() const {
  std::lock_guard lock(mutex_);
  // Folders have a total of 0, so they show no text, and neither does a file before its first
  // reported byte.
  if (copied_ < 1 || total_ < 1) return {};
  double elapsed = clock_() - start_;
  // The floor of 0.01 seconds prevents a division by zero right after the start. With 50 MB of 200
  // MB copied in 5 seconds, the text shows 25%, 10 MB per second and 15 seconds left. Time spent
  // paused counts as elapsed and lowers the rate.
  double rate = static_cast<double>(copied_) / std::max(elapsed, 0.01);
  // The cap keeps the rate within the range of uint64_t; converting a larger double would be
  // undefined.
  QString rateText =
      QString::fromStdString(browser::formatSize(static_cast<uint64_t>(std::min(rate, 1e18))));
  double percent =
      std::min(static_cast<double>(copied_) * 100 / static_cast<double>(total_), 100.0);
  double remaining = std::max(static_cast<double>(total_ - copied_) / rate, 0.0);
  return QStringLiteral("%1%  %2/秒  约 %3 秒")
      .arg(QString::number(percent, 'f', 0), rateText, QString::number(remaining, 'f', 0));
}

// info is the source's status from before the copy and serves as the reference for the change
// check. entries is filled only on success.
EditResult<void> TransferControl::copy(const std::string& source, const std::string& destination,
                                       const struct stat& info, platform::StagingArea& staging,
                                       std::vector<platform::CopiedEntry>* entries) {
  const std::string folder = parent_of(destination);
  bool first;
  {
    std::lock_guard lock(mutex_);
    start_ = clock_();
    copied_ = 0;
    total_ = S_ISREG(info.st_mode) ? info.st_size : 0;
    // insert tells whether the folder is new to this control, so leftovers are swept once per
    // folder and not for each copy.
    first = swept_.insert(folder).second;
  }
  // Done after the lock is released, so detail and setPaused don't wait for disk work.
  if (first) staging.sweep(folder);
  auto made = staging.make(folder);
  if (!made) return fail(systemError(static_cast<int>(made.error().code)));
  std::string item = *made + "/item";

  // Wrapped in a lambda so that each way out, success or error, still reaches the discard below.
  auto result = [&]() -> EditResult<void> {
    Observer observer(*this);
    auto copied = platform::copy_tree(source, item, &observer, sys_);
    // A stop wins over a failure of the copy.
    if (!checkpoint()) return fail(platform::cancelledError());
    if (!copied) return fail(systemError(copied.error().code));
    struct stat now;
    // A different device, inode, size or date means the source was replaced or written to
    // meanwhile, and the copy may mix old and new content.
    if (::lstat(source.c_str(), &now) != 0 || now.st_dev != info.st_dev ||
        now.st_ino != info.st_ino || now.st_size != info.st_size ||
        now.st_mtim.tv_sec != info.st_mtim.tv_sec || now.st_mtim.tv_nsec != info.st_mtim.tv_nsec)
      return fail(editError(QStringLiteral("复制期间源项目发生了变化。")));
    // The last step that can fail; an error before it leaves the destination untouched.
    if (auto renamed = platform::rename_exclusive(item, destination, sys_); !renamed)
      return fail(systemError(renamed.error().code));
    if (entries) *entries = std::move(*copied);
    return {};
  }();
  staging.discard(*made);
  return result;
}

}  // namespace pw::fileops
