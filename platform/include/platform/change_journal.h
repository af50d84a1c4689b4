// The process's journal of file-system changes: one inotify instance whose
// events get 64-bit ids and are handed, in batches, to the subscribers of the
// watched roots they fall in.
//
// A root is a folder watched either alone (its direct children) or with its
// whole tree. A tree root puts a watch on every folder below it except hidden
// ones (their names begin with "."), the ignored subtrees and folders of other
// file systems; a folder created or moved in gets its watches at once and is
// reported by its own path, so the reader walks it.
//
// Ids are unique to the process, never 0 and below 2^63 (so never all ones):
// a random nonzero epoch in the 23 bits above a 40-bit counter. now() is the last id given.
// A root keeps a bounded ring of its events, and lingers for a while after
// its last subscriber has gone, so that a subscriber that comes back in the
// same process can replay the events after an id it was given. Main thread.
#pragma once

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"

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

  // `clock` times how long an unused root lingers; `ring` is how many events
  // a root keeps for replay.
  explicit ChangeJournal(Clock& clock, std::chrono::seconds linger = std::chrono::minutes(5),
                         size_t ring = 16384);
  ~ChangeJournal() override;

  // The application's journal, on the system clock; made on first use.
  static ChangeJournal& shared();

  // False when the inotify instance could not be made.
  bool valid() const { return fd_ >= 0; }
  uint64_t now() const { return last_; }

  class Subscription;

  // Subscribes to the root at `path` (its whole tree when `tree`), made when
  // no root with this path, mode and ignored list is kept. With `since`, the
  // kept events after it are handed to `listener` at once when the root can
  // replay from there; when it cannot, `listener` gets one dropped event
  // first. None when the root folder cannot be watched (it does not exist or
  // is no folder); a root that could not get all its watches reports a
  // dropped event and stays exhausted().
  std::unique_ptr<Subscription> subscribe(const std::string& path, bool tree,
                                          const std::vector<std::string>& ignored,
                                          std::optional<uint64_t> since, Listener listener);

  // Reads and dispatches whatever the kernel has queued (the event loop calls
  // it when the descriptor is readable).
  void drain();

  size_t watchCount() const { return dirs_.size(); }
  size_t rootCount() const { return roots_.size(); }

 private:
  struct Root;
  struct Dir {
    std::string path;
    std::set<Root*> roots;
  };

  Root* findOrMakeRoot(const std::string& path, bool tree, const std::vector<std::string>& ignored);
  void release(Root* root);
  void dropRoot(Root* root);
  // Watches `path` for `root` and, for a tree root, every folder below it.
  void addTree(Root* root, const std::string& path, bool top);
  int addWatch(Root* root, const std::string& path);
  void removeUnder(Root* root, const std::string& path);
  void unwatch(int wd, Root* root);
  void record(Root* root, const std::string& path, uint32_t flags, std::map<Root*, Batch>& batches);
  uint64_t nextId();

  Clock& clock_;
  std::chrono::seconds linger_;
  size_t ring_;
  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  uint64_t epoch_ = 0;
  uint64_t last_ = 0;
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

 private:
  friend class ChangeJournal;
  Subscription(ChangeJournal& journal, Root* root, uint64_t id)
      : journal_(journal), root_(root), id_(id) {}
  ChangeJournal& journal_;
  Root* root_;
  uint64_t id_;
};

}  // namespace pw::platform
