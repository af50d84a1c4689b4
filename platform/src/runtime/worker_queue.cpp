#include "platform/runtime/worker_queue.h"

#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QThreadPool>
#include <algorithm>

namespace pw::platform {

struct WorkerQueue::Pool {
  QThreadPool threads;
  std::function<void()> threadSetup;
};

WorkerQueue::WorkerQueue(int maxConcurrent, std::function<void()> threadSetup)
    : pool_(std::make_unique<Pool>()) {
  pool_->threadSetup = std::move(threadSetup);
  pool_->threads.setMaxThreadCount(std::max(1, maxConcurrent));
  // Idle threads are kept a while, then released.
  pool_->threads.setExpiryTimeout(30000);
}

WorkerQueue::~WorkerQueue() { pool_->threads.waitForDone(); }

void WorkerQueue::submit(std::function<void()> job) {
  Pool* pool = pool_.get();
  pool->threads.start([pool, job = std::move(job)] {
    // Pools are per queue, so a flag per thread and queue is enough.
    thread_local const Pool* prepared = nullptr;
    if (prepared != pool) {
      if (pool->threadSetup) pool->threadSetup();
      prepared = pool;
    }
    job();
  });
}

void WorkerQueue::setMaxConcurrent(int n) { pool_->threads.setMaxThreadCount(std::max(1, n)); }

int WorkerQueue::maxConcurrent() const { return pool_->threads.maxThreadCount(); }

void lowerThreadPriority() {
  pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 10);
  ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7));
}

}  // namespace pw::platform
