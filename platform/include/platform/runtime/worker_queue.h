// A queue of background jobs on a pool of threads of its own, with a limit on
// how many run at once that may change between submissions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/task.h"

namespace pw::platform {

class WorkerQueue final : public JobQueue {
 public:
  // `threadSetup` runs once on each of the pool's threads before its first
  // job (for example to lower the thread's priorities).
  explicit WorkerQueue(int maxConcurrent, std::function<void()> threadSetup = {});
  ~WorkerQueue() override;  // waits for running and queued jobs
  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  void submit(std::function<void()> job) override;
  // At most `n` (at least 1) jobs run at once from now on; queued jobs wait.
  void setMaxConcurrent(int n);
  int maxConcurrent() const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// Lowers the calling thread to nice 10 and best-effort I/O priority 7 (the
// threads of indexing work). Failures are ignored.
void lowerThreadPriority();

}  // namespace pw::platform
