/*
 * Starts coroutines as tasks and carries work to the main thread. spawn and startNow both go
 * through startTask, which links the coroutine's promise to a state shared with the TaskHandle.
 * That state has no lock: done and waiters belong to the main thread. Work from other threads gets
 * there through postToMain.
 */
#include "platform/runtime/task.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <vector>

#include "platform/runtime/worker_queue.h"

namespace pw::platform {

void postToMain(std::function<void()> job) {
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application the process is ending (background work finishing
  // after the event loop has gone): nothing waits for the job any more.
  if (app == nullptr) return;
  // Qt's hand-over between threads is invisible to ThreadSanitizer; this
  // release and acquire pair states the order it already guarantees.
  auto handover = std::make_shared<std::atomic<bool>>(false);
  handover->store(true, std::memory_order_release);
  QMetaObject::invokeMethod(
      app,
      [handover, job = std::move(job)] {
        (void)handover->load(std::memory_order_acquire);
        // Queued even when posted from the main thread, so the job never runs inside the call to
        // postToMain.
        job();
      },
      Qt::QueuedConnection);
}

bool onMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

namespace detail {

void uncaughtInTask(std::exception_ptr exception) {
  // Rethrowing is the way to reach the message inside an exception_ptr.
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task runtime: a task ended with an exception: %s\n", e.what());
  } catch (...) {
    std::fputs("task runtime: a task ended with an unknown exception\n", stderr);
  }
  std::abort();
}

}  // namespace detail

struct TaskHandle::State {
  Cancellation cancellation;
  bool done = false;  // main thread
  std::vector<std::function<void()>> waiters;
};

void TaskHandle::cancel() const {
  if (state_) state_->cancellation.cancel();
}

bool TaskHandle::isCancelled() const { return state_ && state_->cancellation.isCancelled(); }

bool TaskHandle::isDone() const { return state_ && state_->done; }

// Runs the callback at once if the task is done, otherwise when it ends. An empty handle drops it.
void TaskHandle::onDone(std::function<void()> callback) const {
  if (!state_) return;
  if (state_->done) {
    callback();
  } else {
    state_->waiters.push_back(std::move(callback));
  }
}

const Cancellation* TaskHandle::cancellation() const {
  return state_ ? &state_->cancellation : nullptr;
}

TaskHandle spawn(Task<void> task, Cancellation cancellation) {
  return detail::startTask(std::move(task), std::move(cancellation), /*now=*/false);
}

TaskHandle startNow(Task<void> task, Cancellation cancellation) {
  return detail::startTask(std::move(task), std::move(cancellation), /*now=*/true);
}

TaskHandle detail::startTask(Task<void> task, Cancellation cancellation, bool now) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  handle.state_->cancellation = cancellation;
  auto coroutine = task.release();
  coroutine.promise().cancellation = std::move(cancellation);
  coroutine.promise().detached = true;
  // The promise is filled in before the first resume, because the coroutine may finish during it.
  // The captured state outlives the handles, which the caller may drop.
  coroutine.promise().onDone = [state = handle.state_] {
    state->done = true;
    // done is already set and the list moved out, so a waiter that calls onDone runs its callback
    // at once and does not change the list being walked.
    auto waiters = std::move(state->waiters);
    for (auto& waiter : waiters) waiter();
  };
  if (now) {
    // The task may run to its end here, so startNow can return a handle that is already done.
    coroutine.resume();
  } else {
    postToMain([coroutine] { coroutine.resume(); });
  }
  return handle;
}

JobQueue& backgroundQueue() {
  // Created on first use, with two threads even where idealThreadCount returns 1.
  static WorkerQueue queue(std::max(2, QThread::idealThreadCount()));
  return queue;
}

}  // namespace pw::platform
