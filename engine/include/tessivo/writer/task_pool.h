// Named threads for the index writer. `NamedThread` runs one function on a
// thread carrying a logical name (kept in full and listed by
// `live_thread_names`; the system name is cut to the 15 bytes Linux keeps).
// `TaskPool` is a fixed set of such threads taking jobs first in, first out;
// with one thread its jobs run one at a time in the order they were spawned.
// An exception escaping a job is the job's panic: the pool hands it to its
// panic handler and its thread goes on with the next job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessivo/common/error.h"

namespace tessivo {

// The logical names of the threads started through `start_named_thread`
// that are still running, in no particular order.
std::vector<std::string> live_thread_names();
// The logical name of the calling thread; empty for threads not started
// here.
const std::string& current_thread_logical_name();

// Starts a thread named `name` running `body`; IoError when the system
// refuses a thread.
Result<std::thread> start_named_thread(std::string name, std::move_only_function<void()> body);

// The text of a panic: the message of a standard exception, the text of a
// thrown string, else "UNKNOWN".
std::string panic_message(const std::exception_ptr& panic);

class TaskPool {
 public:
  using Job = std::move_only_function<void()>;
  using PanicHandler = std::function<void(const std::exception_ptr&)>;

  // `num_threads` threads named name_prefix + index, from 0. Fails with
  // SystemError `failure_text` when a thread cannot be started (those
  // already started are stopped).
  static Result<std::unique_ptr<TaskPool>> create(const std::string& name_prefix,
                                                  size_t num_threads, PanicHandler handler,
                                                  const std::string& failure_text);
  // Same, with the single thread named exactly `name`.
  static Result<std::unique_ptr<TaskPool>> create_single(const std::string& name,
                                                         const std::string& failure_text);

  // Lets the queued jobs finish, then stops the threads. When the last job
  // drops the pool from one of its own threads, that thread is left to end
  // by itself.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(Job job);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    PanicHandler handler;
  };
  TaskPool() : state_(std::make_shared<State>()) {}
  static Result<std::unique_ptr<TaskPool>> start(std::vector<std::string> names,
                                                 PanicHandler handler,
                                                 const std::string& failure_text);
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace tessivo
