#include "platform/change_journal.h"

#include "platform/mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace pw::platform {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                           IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                           IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr int kCounterBits = 40;
// The folders in a layer root's folder that get watches of their own at most,
// so that a listed folder of many folders does not use up the watches the
// search locations need.
constexpr size_t kLayerFolderWatches = 1024;

bool within(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

bool ignoredBy(const std::string& path, const std::vector<std::string>& ignored) {
  return std::any_of(ignored.begin(), ignored.end(),
                     [&](const std::string& i) { return within(path, i); });
}

std::string child(const std::string& folder, const char* name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

uint32_t flagsOf(uint32_t mask) {
  uint32_t flags = 0;
  if (mask & IN_CREATE) flags |= journalCreated;
  if (mask & IN_DELETE) flags |= journalRemoved;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) flags |= journalRenamed;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) flags |= journalModified;
  if (mask & IN_ATTRIB) flags |= journalAttributes;
  if (mask & IN_ISDIR) flags |= journalIsDir;
  return flags;
}

}  // namespace

struct ChangeJournal::Root {
  std::string path;
  bool tree = false;
  std::vector<std::string> ignored;
  dev_t device = 0;
  std::set<int> wds;       // watchMutex_
  bool exhausted = false;  // watchMutex_
  std::map<uint64_t, Listener> listeners;
  uint64_t nextListener = 1;
  std::deque<JournalEvent> ring;
  uint64_t floor = 0;  // events after this id are all in the ring
  std::optional<uint64_t> lingerTimer;
  // The set-up that watches the folders below the root, while it runs.
  std::shared_ptr<SetUp> setUp;
  // Told once the root has settled, by subscription.
  std::map<uint64_t, std::vector<std::function<void()>>> whenSettled;
};

// What a set-up needs of its root, copied so that it reads the folders
// without the lock; the root itself is only touched under it.
struct ChangeJournal::SetUp {
  Root* root = nullptr;    // valid while not cancelled
  bool cancelled = false;  // watchMutex_
  dev_t device = 0;
  std::vector<std::string> ignored;
  std::set<std::string> mounts;
  std::vector<std::string> stack;  // folders still to watch; the running piece's
};

namespace {

// The sub-folders of `folder` a tree watches, pushed onto `stack`: not
// hidden, on `device`, no mount point, not ignored.
void pushSubfolders(const std::string& folder, dev_t device,
                    const std::vector<std::string>& ignored, const std::set<std::string>& mounts,
                    std::vector<std::string>& stack) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (dirent* entry = ::readdir(d)) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;  // ".", ".." and hidden folders
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode) || st.st_dev != device) continue;
    } else if (entry->d_type != DT_DIR) {
      continue;
    }
    std::string sub = child(folder, name);
    if (mounts.contains(sub)) continue;
    if (ignoredBy(sub, ignored)) continue;
    stack.push_back(std::move(sub));
  }
  ::closedir(d);
}

// The mount points now: a folder that is one lies on another file system (or
// is bound from elsewhere), and gets no watch from a tree above it.
std::set<std::string> mountPoints() {
  std::set<std::string> points;
  int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return points;
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  ::close(fd);
  for (const MountEntry& m : parseMountInfo(text)) points.insert(m.mountPoint);
  return points;
}

}  // namespace

ChangeJournal::ChangeJournal(Clock& clock, std::chrono::seconds linger, size_t ring,
                             JobQueue* setUp)
    : clock_(clock), linger_(linger), ring_(std::max<size_t>(ring, 1)), setUpQueue_(setUp) {
  uint32_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random) {
    random = static_cast<uint32_t>(::getpid()) ^ static_cast<uint32_t>(clock.now().count());
  }
  // 1 to 2^23 - 1: no id is 0, and every id fits a signed 64-bit integer
  // (so stored checkpoints keep the plain integer form).
  epoch_ = random % 0x7FFFFFu + 1;
  last_ = epoch_ << kCounterBits;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0) {
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
  }
}

ChangeJournal::~ChangeJournal() {
  {
    std::unique_lock lock(watchMutex_);
    for (auto& root : roots_) {
      if (root->setUp) root->setUp->cancelled = true;
    }
    setUpsIdle_.wait(lock, [this] { return setUpsRunning_ == 0; });
  }
  for (auto& root : roots_) {
    if (root->lingerTimer) clock_.unschedule(*root->lingerTimer);
  }
  delete notifier_;
  if (fd_ >= 0) ::close(fd_);
}

ChangeJournal& ChangeJournal::shared() {
  static ChangeJournal* journal = new ChangeJournal(systemClock());
  return *journal;
}

size_t ChangeJournal::watchCount() const {
  std::lock_guard lock(watchMutex_);
  return dirs_.size();
}

uint64_t ChangeJournal::nextId() {
  ++last_;
  if ((last_ >> kCounterBits) != epoch_) last_ = (epoch_ << kCounterBits) + 1;  // wrapped
  return last_;
}

int ChangeJournal::addWatch(Root* root, const std::string& path) {
  int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
  if (wd < 0) return -errno;
  Dir& dir = dirs_[wd];
  if (dir.roots.empty()) dir.path = path;
  dir.roots.insert(root);
  root->wds.insert(wd);
  return wd;
}

bool ChangeJournal::visit(Root* root, const std::string& folder,
                          const std::set<std::string>& mounts, std::vector<std::string>& stack,
                          std::unique_lock<std::mutex>* lock) {
  int wd = addWatch(root, folder);
  if (wd == -ENOSPC) return false;
  if (wd < 0) return true;  // gone meanwhile, or unreadable
  if (!lock) {
    pushSubfolders(folder, root->device, root->ignored, mounts, stack);
    return true;
  }
  const std::shared_ptr<SetUp> setUp = root->setUp;
  lock->unlock();
  pushSubfolders(folder, setUp->device, setUp->ignored, mounts, stack);
  lock->lock();
  return true;
}

void ChangeJournal::addTree(Root* root, const std::string& path,
                            const std::set<std::string>& mounts) {
  std::vector<std::string> stack{path};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    if (!visit(root, folder, mounts, stack, nullptr)) {
      root->exhausted = true;
      return;
    }
  }
}

bool ChangeJournal::addLayerFolder(Root* root, const std::string& folder) {
  if (root->wds.size() > kLayerFolderWatches) return false;
  // A layer root does without the watches of its sub-folders when they run
  // out: it is not exhausted.
  return addWatch(root, folder) != -ENOSPC;
}

void ChangeJournal::runPiece(const std::shared_ptr<SetUp>& setUp) {
  std::unique_lock lock(watchMutex_);
  size_t done = 0;
  while (!setUp->cancelled && !setUp->stack.empty() && done < kSetUpPiece) {
    std::string folder = std::move(setUp->stack.back());
    setUp->stack.pop_back();
    ++done;
    if (!visit(setUp->root, folder, setUp->mounts, setUp->stack, &lock)) {
      if (!setUp->cancelled) setUp->root->exhausted = true;
      setUp->stack.clear();
    }
  }
  if (!setUp->cancelled && !setUp->stack.empty()) {
    // The next piece goes behind whatever else waits on the queue.
    lock.unlock();
    setUpQueue_->submit([this, setUp] { runPiece(setUp); });
    return;
  }
  if (!setUp->cancelled) {
    // The journal lives until this piece is counted out below.
    QMetaObject::invokeMethod(
        this,
        [this, setUp] {
          if (!setUp->cancelled) settle(setUp->root);
        },
        Qt::QueuedConnection);
  }
  --setUpsRunning_;
  setUpsIdle_.notify_all();
}

void ChangeJournal::settle(Root* root) {
  root->setUp.reset();
  bool exhausted;
  {
    std::lock_guard lock(watchMutex_);
    exhausted = root->exhausted;
  }
  if (exhausted) {
    std::map<Root*, Batch> batches;
    record(root, root->path, journalDropped, batches);
    dispatch(batches);
  }
  // A waiter may end subscriptions of this root.
  auto waiting = std::move(root->whenSettled);
  root->whenSettled.clear();
  for (auto& [id, calls] : waiting) {
    for (auto& call : calls) call();
  }
}

void ChangeJournal::unwatch(int wd, Root* root) {
  auto it = dirs_.find(wd);
  root->wds.erase(wd);
  if (it == dirs_.end()) return;
  it->second.roots.erase(root);
  if (it->second.roots.empty()) {
    ::inotify_rm_watch(fd_, wd);
    dirs_.erase(it);
  }
}

void ChangeJournal::removeUnder(Root* root, const std::string& path) {
  std::vector<int> gone;
  for (int wd : root->wds) {
    auto it = dirs_.find(wd);
    if (it != dirs_.end() && within(it->second.path, path)) gone.push_back(wd);
  }
  for (int wd : gone) unwatch(wd, root);
}

ChangeJournal::Root* ChangeJournal::findOrMakeRoot(const std::string& path, bool tree,
                                                   const std::vector<std::string>& ignored) {
  for (auto& root : roots_) {
    if (root->path == path && root->tree == tree && root->ignored == ignored) return root.get();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  auto root = std::make_unique<Root>();
  root->path = path;
  root->tree = tree;
  root->ignored = ignored;
  root->device = st.st_dev;
  root->floor = last_;
  Root* raw = root.get();
  roots_.push_back(std::move(root));
  std::unique_lock lock(watchMutex_);
  const int wd = addWatch(raw, path);
  if (wd == -ENOSPC) raw->exhausted = true;
  if (wd < 0 && !raw->exhausted) {
    lock.unlock();
    dropRoot(raw);
    return nullptr;
  }
  if (wd < 0) return raw;
  std::set<std::string> mounts = mountPoints();
  if (!tree) {
    // A layer root also watches the folders directly in its folder, so
    // that an entry coming or going in one names that folder.
    std::vector<std::string> folders;
    pushSubfolders(path, raw->device, ignored, mounts, folders);
    for (const std::string& folder : folders)
      if (!addLayerFolder(raw, folder)) break;
    return raw;
  }
  if (!setUpQueue_) {
    addTree(raw, path, mounts);
    return raw;
  }
  auto setUp = std::make_shared<SetUp>();
  setUp->root = raw;
  setUp->device = raw->device;
  setUp->ignored = ignored;
  pushSubfolders(path, raw->device, ignored, mounts, setUp->stack);
  setUp->mounts = std::move(mounts);
  raw->setUp = setUp;
  ++setUpsRunning_;
  lock.unlock();
  setUpQueue_->submit([this, setUp] { runPiece(setUp); });
  return raw;
}

std::unique_ptr<ChangeJournal::Subscription> ChangeJournal::subscribe(
    const std::string& path, bool tree, const std::vector<std::string>& ignored,
    std::optional<uint64_t> since, Listener listener) {
  if (!valid()) return nullptr;
  drain();  // events so far belong before this subscriber's start
  Root* root = findOrMakeRoot(path, tree, ignored);
  if (!root) return nullptr;
  if (root->lingerTimer) {
    clock_.unschedule(*root->lingerTimer);
    root->lingerTimer.reset();
  }
  Batch first;
  if (since) {
    bool replayable =
        (*since >> kCounterBits) == epoch_ && *since >= root->floor && *since <= last_;
    if (replayable) {
      for (const JournalEvent& e : root->ring) {
        if (e.id > *since) first.push_back(e);
      }
    } else {
      first.push_back({last_, root->path, journalDropped});
    }
  }
  // A root still being set up reports its exhaustion when it settles.
  bool exhausted;
  {
    std::lock_guard lock(watchMutex_);
    exhausted = root->exhausted;
  }
  if (exhausted && !root->setUp) first.push_back({last_, root->path, journalDropped});
  uint64_t id = root->nextListener++;
  root->listeners.emplace(id, std::move(listener));
  auto subscription = std::unique_ptr<Subscription>(new Subscription(*this, root, id));
  if (!first.empty()) root->listeners[id](first);
  return subscription;
}

void ChangeJournal::release(Root* root) {
  if (!root->listeners.empty()) return;
  root->lingerTimer = clock_.schedule(clock_.now() + linger_, [this, root] {
    root->lingerTimer.reset();
    if (root->listeners.empty()) dropRoot(root);
  });
}

void ChangeJournal::dropRoot(Root* root) {
  // An id from before the drop can never be replayed by a later root of the
  // same folder, which will not have seen what happened in between.
  nextId();
  {
    std::lock_guard lock(watchMutex_);
    if (root->setUp) root->setUp->cancelled = true;
    for (int wd : std::vector<int>(root->wds.begin(), root->wds.end())) unwatch(wd, root);
  }
  std::erase_if(roots_, [root](const auto& r) { return r.get() == root; });
}

void ChangeJournal::record(Root* root, const std::string& path, uint32_t flags,
                           std::map<Root*, Batch>& batches) {
  JournalEvent event{nextId(), path, flags};
  root->ring.push_back(event);
  if (root->ring.size() > ring_) {
    root->floor = std::max(root->floor, root->ring.front().id);
    root->ring.pop_front();
  }
  batches[root].push_back(std::move(event));
}

void ChangeJournal::drain() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buffer[64 * 1024];
  std::map<Root*, Batch> batches;
  {
    std::lock_guard lock(watchMutex_);
    std::optional<std::set<std::string>> mounts;  // read once per drain, when needed
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          for (auto& root : roots_) record(root.get(), root->path, journalDropped, batches);
          continue;
        }
        auto it = dirs_.find(ev->wd);
        if (it == dirs_.end()) continue;
        if (ev->mask & IN_IGNORED) {
          for (Root* root : it->second.roots) root->wds.erase(ev->wd);
          dirs_.erase(it);
          continue;
        }
        const std::string folder = it->second.path;
        const bool named = ev->len > 0 && ev->name[0] != '\0';
        const std::string path = named ? child(folder, ev->name) : folder;
        const std::set<Root*> roots = it->second.roots;
        for (Root* root : roots) {
          if (ev->mask & IN_UNMOUNT) {
            record(root, path, journalUnmount, batches);
            continue;
          }
          if (!named) {
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
              // A folder below the root is reported by its parent.
              if (folder == root->path) record(root, path, journalRootChanged, batches);
            } else {
              record(root, path, flagsOf(ev->mask) | journalIsDir, batches);
            }
            continue;
          }
          uint32_t flags = flagsOf(ev->mask);
          if ((flags & journalIsDir) && (root->tree || folder == root->path)) {
            if (ev->mask & (IN_MOVED_FROM | IN_DELETE)) removeUnder(root, path);
            if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->name[0] != '.' &&
                !ignoredBy(path, root->ignored)) {
              if (!root->tree) {
                addLayerFolder(root, path);
              } else {
                if (!mounts) mounts = mountPoints();
                addTree(root, path, *mounts);
              }
              if (root->exhausted) {
                record(root, root->path, journalDropped, batches);
                continue;
              }
            }
          }
          record(root, path, flags, batches);
        }
      }
    }
  }
  dispatch(batches);
}

void ChangeJournal::dispatch(std::map<Root*, Batch>& batches) {
  for (auto& [root, batch] : batches) {
    // A listener may end its subscription while others are told.
    std::vector<uint64_t> ids;
    for (auto& [id, listener] : root->listeners) ids.push_back(id);
    for (uint64_t id : ids) {
      auto it = root->listeners.find(id);
      if (it == root->listeners.end()) continue;
      Listener listener = it->second;
      listener(batch);
    }
  }
}

ChangeJournal::Subscription::~Subscription() {
  root_->listeners.erase(id_);
  root_->whenSettled.erase(id_);
  journal_.release(root_);
}

bool ChangeJournal::Subscription::exhausted() const {
  std::lock_guard lock(journal_.watchMutex_);
  return root_->exhausted;
}

bool ChangeJournal::Subscription::settled() const { return !root_->setUp; }

void ChangeJournal::Subscription::whenSettled(std::function<void()> done) {
  if (!root_->setUp) {
    done();
    return;
  }
  root_->whenSettled[id_].push_back(std::move(done));
}

}  // namespace pw::platform
