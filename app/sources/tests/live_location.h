// A watched location of its own, for the end-to-end tests and benchmarks of
// the live catalogue: the real source registry over the real inotify journal
// and the real core library, its settings, data and location list in a
// scratch folder. What the catalogue holds is read back through a search and
// compared with an independent walk of the folder (std::filesystem and
// lstat, not the core's reader). Main thread.
#pragma once

#include <sys/stat.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QTest>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "memory_secrets.h"
#include "platform/power.h"
#include "sources/source_manager.h"
#include "test_support.h"

namespace pw::sources::testing {

// One item as the catalogue holds it.
struct Item {
  bool folder = false;
  uint64_t size = 0;  // of a file
  int64_t secs = 0;
  uint32_t nanos = 0;
  friend bool operator==(const Item&, const Item&) = default;
};
// Relative path → item.
using Items = std::map<std::string, Item>;

// Every regular file and folder below `root` that a catalogue holds: hidden
// items and what lies below them, names that are not UTF-8, links, special
// files and other file systems are left out. Items that go while it walks
// are left out too.
inline Items walk(const std::string& root) {
  namespace fs = std::filesystem;
  Items out;
  struct stat top {};
  if (::lstat(root.c_str(), &top) != 0) return out;
  std::error_code error;
  auto it =
      fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    const std::string relative = path.substr(root.size() + 1);
    struct stat st {};
    const bool hidden = it->path().filename().string().starts_with('.');
    if (hidden || !is_utf8(relative) || ::lstat(path.c_str(), &st) != 0 ||
        st.st_dev != top.st_dev) {
      it.disable_recursion_pending();
      continue;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    out[relative] = Item{S_ISDIR(st.st_mode), S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size),
                         st.st_mtim.tv_sec, uint32_t(st.st_mtim.tv_nsec)};
  }
  return out;
}

// The paths on which two listings differ, one line each and at most `limit`
// lines; empty when they agree.
inline std::string difference(const Items& got, const Items& want, size_t limit = 20) {
  std::string out;
  size_t lines = 0;
  auto show = [](const Item& i) {
    return (i.folder ? std::string("folder") : std::to_string(i.size)) + "@" +
           std::to_string(i.secs) + "." + std::to_string(i.nanos);
  };
  auto line = [&](const std::string& text) {
    if (lines++ < limit) out += text + "\n";
  };
  for (const auto& [path, item] : got) {
    auto it = want.find(path);
    if (it == want.end()) {
      line("extra " + path);
    } else if (!(it->second == item)) {
      line("differs " + path + " " + show(item) + ", on disk " + show(it->second));
    }
  }
  for (const auto& [path, item] : want) {
    if (!got.contains(path)) line("missing " + path);
  }
  if (lines > limit) out += "… " + std::to_string(lines - limit) + " more\n";
  return out;
}

class LiveLocation {
 public:
  // Keeps the settings, the data folder and the home folder under `scratch`
  // (made when missing) for the life of the object.
  explicit LiveLocation(const std::string& scratch)
      : scratch_(scratch),
        data_("XDG_DATA_HOME", scratch + "/data"),
        config_("XDG_CONFIG_HOME", scratch + "/config"),
        home_("HOME", scratch + "/home"),
        settings_(scratch + "/config/defaults.json"),
        power_(QDBusConnection(QStringLiteral("no bus"))),
        journal_(platform::systemClock()),
        runner_(settings_, power_, platform::systemClock(), indexQueue_, plainQueue_) {
    std::filesystem::create_directories(scratch + "/home");
    (void)settings_.set("searchExclusions", std::vector<std::string>{});
    SourceEnvironment env{
        settings_,
        runner_,
        platform::systemClock(),
        journal_,
        [](const SavedFolder&, const platform::Cancellation&) -> std::optional<std::string> {
          return std::nullopt;
        },
        [] { return false; },
        secrets_,
        [](const bindings::NasAccount&, bool, bindings::Cancellation&) { return uint64_t{0}; }};
    manager_ = std::make_unique<SourceManager>(env);
  }
  ~LiveLocation() { manager_.reset(); }
  LiveLocation(const LiveLocation&) = delete;
  LiveLocation& operator=(const LiveLocation&) = delete;

  // Adds `folder` as a location and waits for its first build to end.
  bool add(const std::string& folder) {
    std::optional<bool> added;
    auto body = [&]() -> platform::Task<void> { added = co_await manager_->add(folder, false); };
    auto handle = platform::spawn(body());
    if (!QTest::qWaitFor([&] { return handle.isDone(); }, 120000) || !added.value_or(false))
      return false;
    for (const auto& f : manager_->folders()) {
      if (f.path == folder) folder_ = f;
    }
    return folder_.has_value() &&
           QTest::qWaitFor([&] { return manager_->runningCount() == 0; }, 120000);
  }

  SourceManager& manager() { return *manager_; }
  const SavedFolder& folder() const { return *folder_; }

  // What the catalogue holds now.
  Items catalogue() const {
    Items out;
    auto it = manager_->sources().find(folder_->id);
    if (it == manager_->sources().end()) return out;
    const std::vector<std::shared_ptr<bindings::Catalog>> catalogs{it->second->catalog()};
    bindings::SearchOptions options{};
    options.query = "";
    options.sort = bindings::SortField::Name;
    constexpr uint32_t kPage = 20000;
    for (uint64_t offset = 0;; offset += kPage) {
      options.offset = offset;
      options.limit = kPage;
      bindings::Cancellation cancel;
      const bindings::SearchPage page = bindings::searchCatalogs(catalogs, options, cancel);
      for (const bindings::SearchHit& hit : page.hits) {
        const bool folder = hit.kind == bindings::FileKind::Folder;
        out[hit.relative] = Item{folder, folder ? 0 : hit.bytes, hit.modified, hit.nanos};
      }
      if (page.hits.size() < kPage || offset + kPage >= page.total) break;
    }
    return out;
  }

  // Runs the event loop until the catalogue agrees with a walk of the folder
  // (both read after every turn), or until `deadline` has passed: the time
  // it took, none when it did not come. `left` gets the last difference and
  // the location's status text.
  std::optional<std::chrono::duration<double>> converge(std::chrono::seconds deadline,
                                                        std::string* left = nullptr) {
    using Steady = std::chrono::steady_clock;
    const auto start = Steady::now();
    std::string last;
    while (Steady::now() - start < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      last = difference(catalogue(), walk(folder_->path));
      if (last.empty()) return Steady::now() - start;
      QTest::qWait(20);
    }
    if (left) {
      *left = last;
      if (auto it = manager_->errors().find(folder_->id); it != manager_->errors().end())
        *left += "status: " + it->second + "\n";
    }
    return std::nullopt;
  }

 private:
  std::string scratch_;
  platform::testing::ScopedEnv data_;
  platform::testing::ScopedEnv config_;
  platform::testing::ScopedEnv home_;
  platform::SettingsStore settings_;
  platform::PowerState power_;
  platform::ChangeJournal journal_;
  platform::WorkerQueue indexQueue_{2, platform::lowerThreadPriority};
  platform::WorkerQueue plainQueue_{4};
  BackgroundRunner runner_;
  MemorySecrets secrets_;
  std::unique_ptr<SourceManager> manager_;
  std::optional<SavedFolder> folder_;
};

}  // namespace pw::sources::testing
