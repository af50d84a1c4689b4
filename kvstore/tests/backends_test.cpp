/*
 * Checks the storage backends on their own and the wrapper that stands between them and the rest
 * of the store. The wrapper tests hand it a backend whose failures can be switched on from
 * outside, then look at both the error returned and whether the call got through at all. One test
 * closes the wrapper while several threads are reading through it. The file tests run on a
 * temporary file and on a descriptor that is not open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/internal_fault.h"
#include "test_util.h"
#include "tree_store/page_store/backends.h"
#include "tree_store/page_store/checked_backend.h"
#include "tree_store/page_store/file_backend.h"

namespace velk {
namespace {

// A backend that forwards to memory and fails the calls it is told to fail;
// it counts every call that reaches it.
class FaultyBackend final : public StorageBackend {
 public:
  // The close counter is shared so that a test can still read it after the backend has been
  // destroyed; without an argument the backend makes its own.
  explicit FaultyBackend(
      std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0))
      : closes(std::move(closes)) {}

  // Raised by hit() and lock() before they look at the failure flags, so failed calls count too.
  // Closing has its own counter.
  std::atomic<int> calls{0};
  std::shared_ptr<std::atomic<int>> closes;
  // Separate from fail_locks, so that a test can make locks fail while I/O still works.
  std::atomic<bool> fail_io{false};
  std::atomic<bool> fail_locks{false};

  std::string debug_string() const override { return "FaultyBackend"; }
  std::expected<uint64_t, IoError> len() override {
    // The check comes before the memory is touched, so a failed call changes nothing there.
    if (auto f = hit()) return std::unexpected(*f);
    return mem_.len();
  }
  std::expected<void, IoError> read(uint64_t o, std::span<uint8_t> out) override {
    if (auto f = hit()) return std::unexpected(*f);
    return mem_.read(o, out);
  }
  std::expected<void, IoError> set_len(uint64_t n) override {
    if (auto f = hit()) return std::unexpected(*f);
    return mem_.set_len(n);
  }
  std::expected<void, IoError> sync_data() override {
    if (auto f = hit()) return std::unexpected(*f);
    return {};
  }
  std::expected<void, IoError> write(uint64_t o, std::span<const uint8_t> d) override {
    if (auto f = hit()) return std::unexpected(*f);
    return mem_.write(o, d);
  }
  // Succeeds whatever the flags say, which lets a test close a wrapper that has already seen a
  // failure.
  std::expected<void, IoError> close() override {
    ++*closes;
    return {};
  }
  std::expected<bool, BackendError> try_lock_range(const LockRange&) override { return lock(); }
  std::expected<bool, BackendError> try_lock_shared_range(const LockRange&) override {
    return lock();
  }
  std::expected<void, BackendError> lock_range(const LockRange&) override {
    // lock() yields either true or an error, so the bool carries nothing more and is dropped.
    auto r = lock();
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::expected<void, BackendError> lock_shared_range(const LockRange& r) override {
    return lock_range(r);
  }
  std::expected<void, BackendError> unlock_range(const LockRange& r) override {
    return lock_range(r);
  }
  std::expected<bool, BackendError> query_lock_range(const LockRange&) override { return lock(); }

 private:
  std::optional<IoError> hit() {
    ++calls;
    if (fail_io) return IoError::from_os(EIO);
    return std::nullopt;
  }
  // Stands in for all the lock calls. It reports ENOLCK through BackendError and ignores fail_io.
  std::expected<bool, BackendError> lock() {
    ++calls;
    if (fail_locks) return std::unexpected(BackendError::io(IoError::from_os(ENOLCK)));
    return true;
  }
  InMemoryBackend mem_;
};

TEST(InMemoryBackend, ReadsAndWritesInsideTheLength) {
  InMemoryBackend b;
  EXPECT_EQ(*b.len(), 0u);
  uint8_t one = 7;
  // A write never extends the memory, so the same write succeeds only after set_len(1) below.
  auto bad = b.write(0, {&one, 1});  // offset = length
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Index out-of-range.");
  EXPECT_EQ(bad.error().kind(), IoErrorKind::InvalidInput);
  ASSERT_TRUE(b.set_len(1));
  ASSERT_TRUE(b.write(0, {&one, 1}));
  uint8_t back = 0;
  ASSERT_TRUE(b.read(0, {&back, 1}));
  EXPECT_EQ(back, 7);
  EXPECT_FALSE(b.read(1, {&back, 1}));
  EXPECT_FALSE(b.read(UINT64_MAX, {&back, 1}));  // offset + length overflows
  EXPECT_EQ(b.debug_string(), "InMemoryBackend { len: 1 }");
  ASSERT_TRUE(b.set_len(0));
  EXPECT_EQ(*b.len(), 0u);
}

TEST(ReadOnlyBackend, ForwardsReadsAndRefusesWrites) {
  auto inner = std::make_unique<InMemoryBackend>();
  ASSERT_TRUE(inner->set_len(4));
  ReadOnlyBackend b(std::move(inner));
  EXPECT_EQ(*b.len(), 4u);
  uint8_t buf[4];
  EXPECT_TRUE(b.read(0, buf));
  EXPECT_TRUE(b.try_lock_range(LockRange::whole_file()).value());
  EXPECT_EQ(b.debug_string(), "ReadOnlyBackend { inner: InMemoryBackend { len: 4 } }");
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  std::vector<Case> cases = {
      {"write", [&] { (void)b.write(0, buf); }},
      {"set_len", [&] { (void)b.set_len(1); }},
      {"sync_data", [&] { (void)b.sync_data(); }},
  };
  // Writing through a read-only backend is a fault in the program, so it throws instead of
  // returning an error. ADD_FAILURE is reached only when a call comes back normally.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name;
    } catch (const pw::InternalFault& f) {
      EXPECT_EQ(f.message(), "internal error: entered unreachable code") << c.name;
    }
  }
}

TEST(CheckedBackend, FirstFailureLatches) {
  auto inner = std::make_unique<FaultyBackend>();
  // The pointer has to be taken before the move. The wrapper owns the backend from then on, and
  // the test uses the pointer up to its last line, after the close.
  FaultyBackend* faulty = inner.get();
  CheckedBackend checked(std::move(inner));
  ASSERT_TRUE(checked.set_len(16));
  uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_TRUE(checked.write(0, data));

  faulty->fail_io = true;
  auto failed = checked.write(0, data);
  ASSERT_FALSE(failed.has_value());
  // The call that fails reports the I/O error itself; only later calls get PreviousIo.
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::Io);
  EXPECT_TRUE(checked.io_failed());

  // The backend recovers, but the checked backend does not look again.
  faulty->fail_io = false;
  int calls_before = faulty->calls;
  auto len = checked.len();
  ASSERT_FALSE(len.has_value());
  EXPECT_EQ(len.error().kind(), StorageError::Kind::PreviousIo);
  EXPECT_EQ(len.error().to_string(),
            "Previous I/O error occurred. Please close and re-open the database.");
  EXPECT_FALSE(checked.read(0, data));
  EXPECT_FALSE(checked.sync_data());
  EXPECT_EQ(checked.lock_range(LockRange::half_open(0, 1)).error().kind(),
            StorageError::Kind::PreviousIo);
  // An unchanged count shows that the refused calls, the lock among them, were answered by the
  // wrapper without asking the backend.
  EXPECT_EQ(faulty->calls, calls_before);

  ASSERT_TRUE(checked.close());
  // Once closed, the wrapper reports that rather than the earlier failure.
  EXPECT_EQ(checked.read(0, data).error().kind(), StorageError::Kind::DatabaseClosed);
  EXPECT_EQ(*faulty->closes, 1);
}

TEST(CheckedBackend, LockFailuresDoNotLatch) {
  auto inner = std::make_unique<FaultyBackend>();
  FaultyBackend* faulty = inner.get();
  CheckedBackend checked(std::move(inner));
  faulty->fail_locks = true;
  auto r = checked.try_lock_range(LockRange::whole_file());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
  // The error has the same kind as a failed read or write, yet the latch stays open and len() on
  // the next line still reaches the backend.
  EXPECT_FALSE(checked.io_failed());
  EXPECT_TRUE(checked.len().has_value());
}

TEST(CheckedBackend, DestructionWithoutCloseClosesTheBackend) {
  auto closes = std::make_shared<std::atomic<int>>(0);
  {
    // The counter is held by the test as well, so it can be read after the block has destroyed the
    // wrapper.
    CheckedBackend checked(std::make_unique<FaultyBackend>(closes));
    EXPECT_EQ(*closes, 0);
  }
  EXPECT_EQ(*closes, 1);
  {
    CheckedBackend checked(std::make_unique<FaultyBackend>(closes));
    ASSERT_TRUE(checked.close());
  }
  EXPECT_EQ(*closes, 2);  // closed once, not again when destroyed
}

// Each reader loops until it is refused, so the joins return only if the close really stops new
// reads.
TEST(CheckedBackend, CloseWaitsForCallsInside) {
  auto inner = std::make_unique<InMemoryBackend>();
  ASSERT_TRUE(inner->set_len(4096));
  CheckedBackend checked(std::move(inner));
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      uint8_t buf[64];
      // Read until the close turns us away.
      for (;;) {
        auto r = checked.read(0, buf);
        if (r) {
          ++ok;
        } else {
          EXPECT_EQ(r.error().kind(), StorageError::Kind::DatabaseClosed);
          ++refused;
          return;
        }
      }
    });
  while (ok < 100) std::this_thread::yield();
  // By now at least 100 reads have succeeded, so the close meets threads that are busy reading.
  ASSERT_TRUE(checked.close());
  for (auto& r : readers) r.join();
  // Each of the four threads is refused exactly once, since it returns right after counting.
  EXPECT_EQ(refused, 4);
}

// ---- FileBackend (positional I/O)

TEST(FileBackend, PositionalIo) {
  testing::TempFile file;
  auto b = FileBackend::from_file(file.open());
  EXPECT_EQ(*b->len(), 0u);
  ASSERT_TRUE(b->set_len(8192));
  EXPECT_EQ(*b->len(), 8192u);
  std::vector<uint8_t> data(5000, 0x5A);
  // Covers bytes 3000 to 7999, across the 4096 boundary and within the length set above.
  ASSERT_TRUE(b->write(3000, data));
  std::vector<uint8_t> back(5000);
  ASSERT_TRUE(b->read(3000, back));
  EXPECT_EQ(back, data);
  ASSERT_TRUE(b->sync_data());
  std::vector<uint8_t> past(10);
  // Only 2 of the 10 bytes exist. The backend must report this as an error and not as a short
  // read.
  auto eof = b->read(8190, past);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(eof.error().to_string(), "failed to fill whole buffer");
  ASSERT_TRUE(b->set_len(100));
  EXPECT_EQ(*b->len(), 100u);
  // Only the start of the text is compared, so what follows the lock state may vary.
  EXPECT_NE(b->debug_string().find("FileBackend { whole_file_locked: false, locked_ranges: {}"),
            std::string::npos);
}

TEST(FileBackend, ErrorsOfAClosedDescriptorAreReported) {
  // Creating the backend does not check the descriptor; the system's EBADF comes out of the first
  // call that uses it.
  auto b = FileBackend::from_file(-1);  // a descriptor that is not open
  auto len = b->len();
  ASSERT_FALSE(len.has_value());
  EXPECT_EQ(len.error().os_code(), EBADF);
  uint8_t byte = 0;
  EXPECT_EQ(b->write(0, {&byte, 1}).error().os_code(), EBADF);
}

}  // namespace
}  // namespace velk
