/*
 * Installs a capturing sink and checks which log records the directories emit, and that without a
 * sink nothing is even formatted. Capture puts its sink in place when constructed and restores the
 * earlier one when destroyed, so each test leaves the global state as it found it.
 */
#include "tessivo/common/log.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/byte_io.h"
#include "tessivo/directory/managed_directory.h"
#include "tessivo/directory/ram_directory.h"

namespace tessivo {
namespace {

struct Record {
  LogLevel level;
  std::string target;
  std::string message;
};

// Captures the records emitted while it lives.
class Capture {
 public:
  Capture() {
    // The sink holds this, so it must be gone before the members are. Restoring the previous sink
    // also means that nested captures have to end in reverse order.
    previous_ = set_log_sink([this](LogLevel l, std::string_view t, std::string_view m) {
      std::lock_guard lock(mutex_);
      // The sink receives string views, so the text is copied into the record to outlast the call.
      records_.push_back({l, std::string(t), std::string(m)});
    });
  }
  ~Capture() { set_log_sink(previous_); }
  // Returns a copy made under the lock, so callers can inspect it while logging goes on.
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  LogSink previous_;
  std::mutex mutex_;
  std::vector<Record> records_;
};

TEST(Log, NothingIsEmittedWithoutASink) {
  EXPECT_FALSE(log_enabled());
  int formatted = 0;
  auto count = [&] {
    ++formatted;
    return 1;
  };
  // count() would raise the counter if the macro evaluated its arguments; with logging off it must
  // not.
  TESSIVO_LOG(Info, "t", "{}", count());
  EXPECT_EQ(formatted, 0);
}

TEST(Log, DirectoriesReportTheirFixedTexts) {
  Capture capture;
  RamDirectory ram = RamDirectory::create();
  {
    // The writer leaves its scope without a flush, which produces the warning expected as the
    // first record.
    auto w = ram.open_write("seg.idx").value();
    ASSERT_TRUE(w->write_all(std::string_view("x")));
  }
  auto managed = ManagedDirectory::wrap(ram.box_clone()).value();
  ASSERT_TRUE(managed.atomic_write("meta.json", pw::as_bytes("{}")));
  // No file is declared living, so the managed meta.json is deleted. seg.idx was written to the
  // RAM directory directly, and the count of three records shows that no deletion is logged for
  // it.
  ASSERT_TRUE(managed.garbage_collect([] { return std::set<std::string>{}; }).has_value());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, LogLevel::Warning);
  EXPECT_EQ(records[0].target, "tessivo::directory::ram_directory");
  EXPECT_EQ(records[0].message,
            "You forgot to flush \"seg.idx\" before its writer got Drop. Do not rely on drop. This "
            "also occurs when the indexer crashed, so you may want to check the logs for the root "
            "cause.");
  EXPECT_EQ(records[1].message, "Garbage collect");
  EXPECT_EQ(records[1].target, "tessivo::directory::managed_directory");
  EXPECT_EQ(records[2].message, "Deleted \"meta.json\"");
}

}  // namespace
}  // namespace tessivo
