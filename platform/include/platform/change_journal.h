// The process's journal of file-system changes: one inotify instance whose
// events get 64-bit ids and are handed, in batches, to the subscribers of the
// watched roots they fall in.
//
// A root is a folder watched either as one layer or with its whole tree. A
// layer root watches the folder and (up to 1024 of) the folders directly in
// it, so that the changes of its children and the entries that come, go or
// are renamed in a child folder (which change that folder's time) are seen.
// A tree root puts a watch on every folder below it. Neither watches hidden
// folders (their names begin with "."), the ignored subtrees or the folders
// of other file systems; a folder created or moved in gets its watches at
// once and is reported by its own path, so the reader walks it.
//
// Ids are unique to the process, never 0 and below 2^63 (so never all ones):
// a random nonzero epoch in the 23 bits above a 40-bit counter. now() is the last id given.
// A root keeps a bounded ring of its events, and lingers for a while after
// its last subscriber has gone, so that a subscriber that comes back in the
// same process can replay the events after an id it was given. Main thread.
//
// Watching a tree of many folders takes a while: the root folder's own watch
// is made at once, the folders below it are watched by a set-up that runs on
// the journal's set-up queue, a piece of folders at a time. While it runs
// the root is not settled: events of the folders already watched are
// reported, but what happens in a folder before its watch exists is not, so
// the owner reads the tree again once it has settled. Without a set-up queue
// every watch is made before subscribe() returns.
#pragma once

#include <QObject>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

class QSocketNotifier;

namespace pw::platform {

// What happened, as bits of one event.
enum JournalFlag : uint32_t {
  journalDropped = 1u << 0,      // the kernel's queue overflowed, or watches ran out
  journalRootChanged = 1u << 1,  // the root itself was deleted or moved
  journalUnmount = 1u << 2,      // the file system under a watch went away
  journalCreated = 1u << 3,
  journalRemoved = 1u << 4,
  journalRenamed = 1u << 5,  // moved from or moved to
  journalModified = 1u << 6,
  journalAttributes = 1u << 7,
  journalIsDir = 1u << 8,
};

struct JournalEvent {
  uint64_t id = 0;
  std::string path;  // the root's path as given, then the names below it
  uint32_t flags = 0;
  friend bool operator==(const JournalEvent&, const JournalEvent&) = default;
};

class ChangeJournal : public QObject {
  Q_OBJECT

 public:
  using Batch = std::vector<JournalEvent>;
  using Listener = std::function<void(const Batch&)>;

  // Folders a set-up watches in one piece, between two looks at whether
  // its root is still wanted.
  static constexpr size_t kSetUpPiece = 256;

  // `clock` times how long an unused root lingers; `ring` is how many events
  // a root keeps for replay; `setUp`, when given, is where the watches below
  // a tree root are made (it must outlive the journal); without it they are
  // made by subscribe() itself.
  explicit ChangeJournal(Clock& clock, std::chrono::seconds linger = std::chrono::minutes(5),
                         size_t ring = 16384, JobQueue* setUp = nullptr);
  // Stops the set-ups that run and waits until none does.
  ~ChangeJournal() override;

  // The application's journal, on the system clock; made on first use.
  static ChangeJournal& shared();

  // False when the inotify instance could not be made.
  bool valid() const { return fd_ >= 0; }
  uint64_t now() const { return last_; }

  class Subscription;

  // Subscribes to the root at `path` (its whole tree when `tree`, else one
  // layer), made when no root with this path, mode and ignored list is kept.
  // With `since`, the kept events after it are handed to `listener` at once
  // when the root can replay from there; when it cannot, `listener` gets one
  // dropped event first. None when the root folder cannot be watched (it does not exist or
  // is no folder); a root that could not get all its watches reports a
  // dropped event (once it has settled) and stays exhausted().
  std::unique_ptr<Subscription> subscribe(const std::string& path, bool tree,
                                          const std::vector<std::string>& ignored,
                                          std::optional<uint64_t> since, Listener listener);

  // Reads and dispatches whatever the kernel has queued (the event loop calls
  // it when the descriptor is readable).
  void drain();

  size_t watchCount() const;
  size_t rootCount() const { return roots_.size(); }

 private:
  struct Root;
  struct SetUp;
  struct Dir {
    std::string path;
    std::set<Root*> roots;
  };

  Root* findOrMakeRoot(const std::string& path, bool tree, const std::vector<std::string>& ignored);
  void release(Root* root);
  void dropRoot(Root* root);
  // Watches every folder below `path` for the tree root `root`, here and now
  // (watchMutex_ held).
  void addTree(Root* root, const std::string& path, const std::set<std::string>& mounts);
  // Watches one folder of a walk for `root` and puts its sub-folders on
  // `stack`; false once the watches have run out. The listing is read
  // without the lock when `lock` is given, else watchMutex_ is held.
  bool visit(Root* root, const std::string& folder, const std::set<std::string>& mounts,
             std::vector<std::string>& stack, std::unique_lock<std::mutex>* lock);
  // Runs one piece of a set-up, on the set-up queue.
  void runPiece(const std::shared_ptr<SetUp>& setUp);
  // Main thread: the set-up of `root` has ended.
  void settle(Root* root);
  // Watches a folder directly in the layer root `root`'s folder, while the
  // root holds fewer than its most of such watches (watchMutex_ held);
  // false once no more are to be made.
  bool addLayerFolder(Root* root, const std::string& folder);
  int addWatch(Root* root, const std::string& path);
  void removeUnder(Root* root, const std::string& path);
  void unwatch(int wd, Root* root);
  void record(Root* root, const std::string& path, uint32_t flags, std::map<Root*, Batch>& batches);
  // Hands each root's batch to its listeners (watchMutex_ not held).
  void dispatch(std::map<Root*, Batch>& batches);
  uint64_t nextId();

  Clock& clock_;
  std::chrono::seconds linger_;
  size_t ring_;
  JobQueue* setUpQueue_;
  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  uint64_t epoch_ = 0;
  uint64_t last_ = 0;
  // Guards dirs_, every root's watch set and exhausted flag, and the set-ups'
  // cancelled flags; held by drain() while it dispatches and by a set-up
  // around each watch it adds. A leaf lock.
  mutable std::mutex watchMutex_;
  std::condition_variable setUpsIdle_;
  size_t setUpsRunning_ = 0;  // pieces on the set-up queue now; watchMutex_
  std::map<int, Dir> dirs_;
  std::vector<std::unique_ptr<Root>> roots_;
  friend class Subscription;
};

class ChangeJournal::Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  // The root could not get all the watches it needs.
  bool exhausted() const;
  // The root's set-up has ended: every folder of it has its watch (or the
  // watches ran out).
  bool settled() const;
  // Calls `done` on the main thread once the root has settled, at once when
  // it has; never after the subscription has gone.
  void whenSettled(std::function<void()> done);

 private:
  friend class ChangeJournal;
  Subscription(ChangeJournal& journal, Root* root, uint64_t id)
      : journal_(journal), root_(root), id_(id) {}
  ChangeJournal& journal_;
  Root* root_;
  uint64_t id_;
};

}  // namespace pw::platform
