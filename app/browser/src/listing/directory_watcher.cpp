/*
 * Signals a stream of events when something in a folder changes. For a local path make prefers
 * platform::FolderWatcher; otherwise, or if that fails, it uses inotify, whose events reach drain
 * through a Qt notifier. In the inotify case takeChanges returns an empty list, so the signal
 * alone carries the news.
 */
#include "browser/directory_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace pw::browser {

std::unique_ptr<DirectoryWatcher> DirectoryWatcher::make(const std::string& path, bool local) {
  std::unique_ptr<DirectoryWatcher> watcher(new DirectoryWatcher);
  if (local) {
    watcher->files_ = platform::FolderWatcher::make(path, true, std::nullopt, {});
    if (watcher->files_) {
      watcher->events_ = watcher->files_->events();
      return watcher;
    }
  }
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  constexpr uint32_t kMask = IN_ONLYDIR | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                             IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                             IN_MOVE_SELF;
  if (::inotify_add_watch(fd, path.c_str(), kMask) < 0) {
    ::close(fd);
    return nullptr;
  }
  watcher->descriptor_ = fd;
  watcher->notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  DirectoryWatcher* self = watcher.get();
  // The bare pointer holds because the watcher owns the notifier, and destroying the notifier ends
  // the connection.
  QObject::connect(watcher->notifier_.get(), &QSocketNotifier::activated,
                   [self] { self->drain(); });
  return watcher;
}

DirectoryWatcher::~DirectoryWatcher() { cancel(); }

void DirectoryWatcher::drain() {
  // The events say no more than "something changed": read them all away.
  alignas(inotify_event) char buffer[16 * 1024];
  bool any = false;
  // The descriptor is non-blocking, so reading an empty queue fails and ends the loop. A burst of
  // events gives one signal.
  for (;;) {
    ssize_t n = ::read(descriptor_, buffer, sizeof buffer);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (any) events_.signal();
}

std::optional<std::vector<std::string>> DirectoryWatcher::takeChanges() {
  if (!files_) return std::vector<std::string>{};
  return files_->takeChanges();
}

// Can run again from the destructor, since each branch clears what it released.
void DirectoryWatcher::cancel() {
  if (files_) {
    files_.reset();  // finishes its stream, which events_ shares
    events_.finish();
  }
  // The notifier must go before the descriptor is closed, or Qt would still be watching a number
  // that may be reused.
  if (notifier_) {
    notifier_->setEnabled(false);
    notifier_.reset();
  }
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
    events_.finish();
  }
}

}  // namespace pw::browser
