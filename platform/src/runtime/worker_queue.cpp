#include "platform/runtime/worker_queue.h"

#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace pw::platform {

// Threads are made on demand, up to the largest limit ever set, and live as
// long as the queue; a job starts only while fewer than the current limit run.
struct WorkerQueue::Pool {
  std::function<void()> threadSetup;
  std::mutex mutex;  // guards everything below; a leaf lock
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  int limit = 1;
  int running = 0;  // jobs running now
  bool stopping = false;

  // Adds threads while queued jobs outnumber the threads not running one,
  // up to the limit. Requires: mutex held.
  void growLocked() {
    while (int(threads.size()) < limit && jobs.size() > threads.size() - size_t(running)) {
      threads.emplace_back([this] { work(); });
    }
  }

  void work() {
    if (threadSetup) threadSetup();
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(
          lock, [&] { return (stopping && jobs.empty()) || (!jobs.empty() && running < limit); });
      if (jobs.empty()) return;  // stopping, and nothing left to run
      auto job = std::move(jobs.front());
      jobs.pop_front();
      ++running;
      lock.unlock();
      job();
      job = nullptr;  // whatever the job holds goes before the slot is freed
      lock.lock();
      --running;
      changed.notify_all();
    }
  }
};

WorkerQueue::WorkerQueue(int maxConcurrent, std::function<void()> threadSetup)
    : pool_(std::make_unique<Pool>()) {
  pool_->threadSetup = std::move(threadSetup);
  pool_->limit = std::max(1, maxConcurrent);
}

WorkerQueue::~WorkerQueue() {
  {
    std::lock_guard lock(pool_->mutex);
    // Queued jobs still run: callers wait for their results.
    pool_->stopping = true;
  }
  pool_->changed.notify_all();
  for (auto& thread : pool_->threads) thread.join();
}

void WorkerQueue::submit(std::function<void()> job) {
  {
    std::lock_guard lock(pool_->mutex);
    pool_->jobs.push_back(std::move(job));
    pool_->growLocked();
  }
  pool_->changed.notify_all();
}

void WorkerQueue::setMaxConcurrent(int n) {
  {
    std::lock_guard lock(pool_->mutex);
    pool_->limit = std::max(1, n);
    pool_->growLocked();
  }
  pool_->changed.notify_all();
}

int WorkerQueue::maxConcurrent() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->limit;
}

void lowerThreadPriority() {
  pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 10);
  ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7));
}

}  // namespace pw::platform
