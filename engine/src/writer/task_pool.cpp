/*
 * Runs queued jobs on named threads and keeps a process-wide list of the names in use. A pool's
 * threads share a State with it and take jobs from one queue in order, handing exceptions to an
 * optional handler. Destroying the pool lets the queued jobs finish before its threads end.
 */
#include "tessivo/writer/task_pool.h"

#include <algorithm>
#include <system_error>

#include "common/thread_name.h"

namespace tessivo {
namespace {

struct NameRegistry {
  std::mutex mutex;
  std::vector<std::string> names;
};

NameRegistry& registry() {
  static NameRegistry* r = new NameRegistry();  // outlives threads ending at exit
  return *r;
}

// The full name, kept because the platform may limit its own (15 characters on Linux). Empty on
// threads not started here.
thread_local std::string t_logical_name;

void add_name(const std::string& name) {
  std::lock_guard lock(registry().mutex);
  registry().names.push_back(name);
}

void remove_name(const std::string& name) {
  std::lock_guard lock(registry().mutex);
  auto& names = registry().names;
  auto it = std::find(names.begin(), names.end(), name);
  // Erases one match only, so a second thread of the same name stays listed.
  if (it != names.end()) names.erase(it);
}

// Takes the thread's name off the list when the thread ends.
class NameScope {
 public:
  explicit NameScope(std::string name) {
    set_current_thread_name(name);
    t_logical_name = std::move(name);
  }
  ~NameScope() { remove_name(t_logical_name); }
  NameScope(const NameScope&) = delete;
  NameScope& operator=(const NameScope&) = delete;
};

}  // namespace

std::vector<std::string> live_thread_names() {
  std::lock_guard lock(registry().mutex);
  return registry().names;
}

const std::string& current_thread_logical_name() { return t_logical_name; }

// An exception leaving `body` ends the process, as with any std::thread.
Result<std::thread> start_named_thread(std::string name, std::move_only_function<void()> body) {
  // Listed from now on, so that the caller sees the thread it started.
  add_name(name);
  try {
    // `name` is copied, since the handler below still needs it.
    return std::thread([name, body = std::move(body)]() mutable {
      NameScope scope(std::move(name));
      body();
    });
  } catch (const std::system_error& e) {
    // No thread started, so no NameScope will remove the name.
    remove_name(name);
    return std::unexpected(TessivoError(IoError::from_errno(e.code().value())));
  }
}

// `panic` must hold an exception. Throwing "x" gives x; throwing 7 gives UNKNOWN.
std::string panic_message(const std::exception_ptr& panic) {
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "UNKNOWN";
  }
}

Result<std::unique_ptr<TaskPool>> TaskPool::create(const std::string& name_prefix,
                                                   size_t num_threads, PanicHandler handler,
                                                   const std::string& failure_text) {
  std::vector<std::string> names;
  // "merge_thread_" with two threads gives merge_thread_0 and merge_thread_1.
  for (size_t i = 0; i < num_threads; ++i) names.push_back(name_prefix + std::to_string(i));
  return start(std::move(names), std::move(handler), failure_text);
}

Result<std::unique_ptr<TaskPool>> TaskPool::create_single(const std::string& name,
                                                          const std::string& failure_text) {
  // One thread means that jobs run one at a time, in order. Without a handler, what they throw is
  // dropped.
  return start({name}, nullptr, failure_text);
}

Result<std::unique_ptr<TaskPool>> TaskPool::start(std::vector<std::string> names,
                                                  PanicHandler handler,
                                                  const std::string& failure_text) {
  std::unique_ptr<TaskPool> pool(new TaskPool());
  // Set before any thread starts, because run() reads it without the lock.
  pool->state_->handler = std::move(handler);
  for (std::string& name : names) {
    // Captures the state and not the pool, so a thread may outlive the pool.
    auto thread = start_named_thread(std::move(name), [state = pool->state_] { run(state); });
    // Returning destroys `pool`, which joins the threads started so far.
    if (!thread) return std::unexpected(TessivoError::system_error(failure_text));
    pool->threads_.push_back(std::move(*thread));
  }
  return pool;
}

void TaskPool::run(const std::shared_ptr<State>& state) {
  for (;;) {
    // Local to the round, so a job's captures are released before the next wait.
    Job job;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
      // Reached with an empty queue only when stopping, so jobs still queued are run first.
      if (state->jobs.empty()) return;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    // Runs without the lock, so other threads can take jobs meanwhile.
    try {
      job();
    } catch (...) {
      if (state->handler) state->handler(std::current_exception());
    }
  }
}

void TaskPool::spawn(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (std::thread& t : threads_) {
    // A job may hold the last owner of the pool, so this can run on a pool thread, which cannot
    // join itself.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // the thread holds the state and ends after its job
    else if (t.joinable())
      t.join();
  }
}

}  // namespace tessivo
