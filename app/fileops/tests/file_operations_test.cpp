#include "fileops/file_operations.h"

#include <atomic>
#include <thread>

#include "edit_fixture.h"

namespace pw::fileops {
namespace {

using platform::testing::runUntil;
using testing::EditFixture;
using testing::exists;
using testing::writeFile;

// Runs every job at once, on the thread that submits it.
struct InlineQueue final : platform::JobQueue {
  void submit(std::function<void()> job) override { job(); }
};

FileEdit named(const QString& name) { return FileEdit::CreateFolder{QUrl(), name}; }
QString inverseName(const QString& name) {
  return name.startsWith('~') ? name.mid(1) : QStringLiteral("~") + name;
}
QStringList names(const Batch& batch) {
  QStringList out;
  for (const auto& e : batch) out.append(e.name());
  return out;
}
QStringList names(const std::vector<Batch>& stack) {
  QStringList out;
  for (const auto& b : stack) out.append(names(b).join(','));
  return out;
}

// A queue over scripted edits: a name starting with "!" fails, one starting
// with "?" is skipped, any other succeeds with the inverse "~name" (and
// "~name" with "name"), unless `script` answers first.
class QueueTest : public ::testing::Test {
 protected:
  QueueTest() { platform::testing::coreApplication(); }

  EditResult<FileChange> fake(const FileEdit& edit) {
    ++performed_;
    if (script_)
      if (auto r = script_(edit)) return *r;
    QString name = edit.name();
    if (name.startsWith('!')) return fail(editError(QStringLiteral("坏了")));
    if (name.startsWith('?')) return fail(skippedError());
    return FileChange{std::nullopt, std::nullopt, false, named(inverseName(name)), std::nullopt};
  }

  // Submits a batch and runs the event loop until its report arrives.
  FileReport runBatch(Batch edits, bool undoing = false, bool redoing = false) {
    std::optional<FileReport> report;
    ops_.submit(std::move(edits), undoing, redoing, false,
                [&](const FileReport& r) { report = r; });
    EXPECT_TRUE(runUntil([&] { return report.has_value(); }));
    return report.value_or(FileReport{});
  }
  Batch batchOf(std::initializer_list<const char*> list) {
    Batch b;
    for (const char* n : list) b.push_back(named(QString::fromUtf8(n)));
    return b;
  }

  int performed_ = 0;
  std::function<std::optional<EditResult<FileChange>>(const FileEdit&)> script_;
  InlineQueue jobs_;
  MemoryPasteboard board_;
  FileOperations ops_{std::make_unique<FileClipboard>(board_),
                      [this](const FileEdit& e, TransferControl&, bool) { return fake(e); }, jobs_};
};

TEST_F(QueueTest, HistoryFollowsNormalUndoAndRedoBatches) {
  // A batch whose edits all succeed: inverses in reverse order, no message.
  FileReport all = runBatch(batchOf({"a", "b", "c"}));
  EXPECT_EQ(all.changes.size(), 3u);
  EXPECT_EQ(all.message(), std::nullopt);
  EXPECT_TRUE(ops_.retry().empty());
  EXPECT_EQ(names(ops_.undo()), QStringList({"~c", "~b", "~a"}));

  // Undo, then redo: the batch moves between the stacks.
  runBatch(ops_.undo(), true, false);
  EXPECT_TRUE(ops_.past().empty());
  EXPECT_EQ(names(ops_.redo()), QStringList({"a", "b", "c"}));
  runBatch(ops_.redo(), false, true);
  EXPECT_TRUE(ops_.future().empty());
  EXPECT_EQ(names(ops_.undo()), QStringList({"~c", "~b", "~a"}));

  // An undo with a failing edit puts the failed inverse back on the undo
  // stack in place of the undone batch, and what it undid on the redo stack.
  script_ = [](const FileEdit& e) -> std::optional<EditResult<FileChange>> {
    if (e.name() == "~b") return fail(editError(QStringLiteral("不行")));
    return std::nullopt;
  };
  FileReport partial = runBatch(ops_.undo(), true, false);
  EXPECT_EQ(partial.failures, QStringList({"“~b” 不行"}));
  EXPECT_EQ(names(ops_.past()), QStringList({"~b"}));
  EXPECT_EQ(names(ops_.future()), QStringList({"a,c"}));
  script_ = nullptr;

  // A normal batch that changes nothing leaves both stacks alone and keeps
  // its failures for retry; one that changes something empties the redo stack.
  FileReport nothing = runBatch(batchOf({"!x", "?y", "!z"}));
  EXPECT_EQ(names(ops_.retry()), QStringList({"!x", "!z"}));
  EXPECT_EQ(names(ops_.past()), QStringList({"~b"}));
  EXPECT_EQ(names(ops_.future()), QStringList({"a,c"}));
  EXPECT_EQ(nothing.message(),
            QStringLiteral("完成 0 项，失败 2 项，跳过 1 项，未执行 0 项。\n“!x” 坏了\n“!z” 坏了"));
  runBatch(batchOf({"d"}));
  EXPECT_TRUE(ops_.future().empty());
  EXPECT_TRUE(ops_.retry().empty());
  EXPECT_EQ(names(ops_.past()), QStringList({"~b", "~d"}));
}

TEST_F(QueueTest, UndoHistoryHoldsFiftyBatches) {
  for (int i = 0; i < 52; ++i) runBatch({named(QStringLiteral("n%1").arg(i))});
  ASSERT_EQ(ops_.past().size(), FileOperations::kHistoryLimit);
  EXPECT_EQ(names(ops_.past().front()), QStringList({"~n2"}));
  EXPECT_EQ(names(ops_.undo()), QStringList({"~n51"}));
}

TEST_F(QueueTest, MessageShowsCountsAndTheFirstThreeFailures) {
  struct Case {
    FileReport report;
    std::optional<QString> message;
  };
  std::vector<FileChange> two(2);
  const Case cases[] = {
      {FileReport{two, {}, 0, 0}, std::nullopt},
      {FileReport{{}, {}, 7, 0}, QStringLiteral("完成 0 项，失败 0 项，跳过 0 项，未执行 7 项。")},
      {FileReport{two, {}, 0, 1}, QStringLiteral("完成 2 项，失败 0 项，跳过 1 项，未执行 0 项。")},
      {FileReport{{}, {"“a” x", "“b” y", "“c” z", "“d” w"}, 0, 0},
       QStringLiteral("完成 0 项，失败 4 项，跳过 0 项，未执行 0 项。\n“a” x\n“b” y\n“c” z")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.report.message(), c.message);
}

TEST_F(QueueTest, BusyQueueDropsUndoAndRedoAndQueuesNormalBatches) {
  QStringList order;
  bool firstDone = false;
  ops_.submit(batchOf({"a"}), false, false, false, [&](const FileReport&) {
    order.append("a");
    firstDone = true;
    EXPECT_FALSE(ops_.running());
    // Submitted from inside a completion: starts at once, ahead of "b".
    ops_.submit(batchOf({"c"}), false, false, false, [&](const FileReport&) { order.append("c"); });
    EXPECT_TRUE(ops_.running());
  });
  ASSERT_TRUE(ops_.running());
  bool dropped = false;
  ops_.submit(batchOf({"u"}), true, false, false, [&](const FileReport&) { dropped = true; });
  ops_.submit(batchOf({"r"}), false, true, false, [&](const FileReport&) { dropped = true; });
  EXPECT_EQ(ops_.queued(), 0);
  ops_.submit(batchOf({"b"}), false, false, false, [&](const FileReport&) { order.append("b"); });
  EXPECT_EQ(ops_.queued(), 1);
  ASSERT_TRUE(runUntil([&] { return firstDone; }));
  EXPECT_EQ(ops_.queued(), 1) << "the waiting batch queued itself again behind the new one";
  ASSERT_TRUE(runUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, QStringList({"a", "c", "b"}));
  EXPECT_FALSE(dropped);
  EXPECT_EQ(performed_, 3);

  // An empty batch does nothing at all.
  ops_.submit({}, false, false, false, [&](const FileReport&) { dropped = true; });
  EXPECT_FALSE(ops_.running());
  EXPECT_EQ(ops_.queued(), 0);
  ops_.stopAfterCurrentItem();  // idle: nothing changes
  EXPECT_FALSE(ops_.stopping());
  platform::testing::runUntil([] { return true; });
  EXPECT_FALSE(dropped);
}

// Items in the Trash as the history records them.
FileItem inTrash(const QString& name, const QUuid& history) {
  FileItem item(QUrl::fromLocalFile("/t/files/" + name), 7);
  item.fromTrash = true;
  item.trashDevice = 1;
  item.historyID = history;
  return item;
}

TEST_F(QueueTest, RestoringPrunesOlderWaysOutOfTheTrashAndRecordsPreferTheRedoStack) {
  QUuid x = QUuid::createUuid(), y = QUuid::createUuid(), z = QUuid::createUuid();
  FileEdit outX = FileEdit::Move{inTrash("x", x), QUrl::fromLocalFile("/home/x")};
  FileEdit outY = FileEdit::Move{inTrash("y", y), QUrl::fromLocalFile("/home/y")};
  FileEdit outZb = FileEdit::Move{inTrash("z", z), QUrl::fromLocalFile("/b/z")};
  // Named edits whose changes carry the given inverse and history id.
  std::map<QString, FileChange> changes = {
      {"trash-x", {std::nullopt, std::nullopt, false, outX, x}},
      {"trash-y", {std::nullopt, std::nullopt, false, outY, y}},
      {"restore-x", {std::nullopt, std::nullopt, false, named("~restore-x"), x}},
      {"trash-z", {std::nullopt, std::nullopt, false, outZb, z}},
      {"restore-z", {std::nullopt, std::nullopt, false, named("retrash-z"), std::nullopt}},
      {"retrash-z",
       {std::nullopt, std::nullopt, false,
        FileEdit::Move{inTrash("z", z), QUrl::fromLocalFile("/a/z")}, std::nullopt}},
  };
  script_ = [&](const FileEdit& e) -> std::optional<EditResult<FileChange>> {
    if (auto it = changes.find(e.name()); it != changes.end()) return it->second;
    return std::nullopt;
  };
  runBatch(batchOf({"trash-x"}));
  runBatch(batchOf({"trash-y", "other"}));
  EXPECT_EQ(ops_.trashRecords().size(), 2u);
  EXPECT_EQ(ops_.trashRecords().at("/t/files/x").original, QUrl::fromLocalFile("/home/x"));

  // Restoring x drops the batch that only took x out of the Trash.
  runBatch(batchOf({"restore-x"}));
  EXPECT_EQ(names(ops_.past()), QStringList({"~other,y", "~restore-x"}));
  EXPECT_FALSE(ops_.trashRecords().contains("/t/files/x"));

  // z: taken out to /b/z by the undo stack, to /a/z by the redo stack.
  runBatch(batchOf({"trash-z"}));
  runBatch(batchOf({"restore-z"}));
  EXPECT_EQ(ops_.trashRecords().at("/t/files/z").original, QUrl::fromLocalFile("/b/z"));
  runBatch(ops_.undo(), true, false);
  EXPECT_EQ(ops_.trashRecords().at("/t/files/z").original, QUrl::fromLocalFile("/a/z"));
  EXPECT_EQ(ops_.trashRecords().at("/t/files/z").item, inTrash("z", z));
}

// Real renames in a temporary folder, performed on the background pool.
class RealQueueTest : public EditFixture {
 protected:
  RealQueueTest() { platform::testing::coreApplication(); }

  FileReport runBatch(Batch edits) { return testing::runBatch(ops_, std::move(edits)); }
  Batch renames(int n) {
    Batch batch;
    for (int i = 1; i <= n; ++i) {
      writeFile(path("f" + std::to_string(i)), "x");
      batch.push_back(
          FileEdit::Rename{item("f" + std::to_string(i)), QStringLiteral("g%1").arg(i)});
    }
    return batch;
  }

  // Called on a worker with each edit before it is performed.
  std::function<void(const FileEdit&, TransferControl&, int)> before_;
  std::function<void(const FileEdit&, TransferControl&, int)> after_;
  std::atomic<int> count_ = 0;
  MemoryPasteboard board_;
  FileOperations ops_{std::make_unique<FileClipboard>(board_),
                      [this](const FileEdit& e, TransferControl& control, bool skip) {
                        int n = ++count_;
                        if (before_) before_(e, control, n);
                        auto r = e.perform(control, skip, env_);
                        if (after_) after_(e, control, n);
                        return r;
                      },
                      platform::backgroundQueue(), [this] { return now_; }};
};

TEST_F(RealQueueTest, StopDuringTheThirdOfTenRenames) {
  Batch batch = renames(10);
  // The stop arrives while the third rename is in progress.
  after_ = [this](const FileEdit&, TransferControl& control, int n) {
    if (n != 3) return;
    platform::postToMain([this] { ops_.stopAfterCurrentItem(); });
    while (!control.stopped()) std::this_thread::yield();
  };
  bool sawStopping = false;
  QObject::connect(&ops_, &FileOperations::stoppingChanged, [&] {
    if (ops_.stopping()) sawStopping = true;
  });
  FileReport report = runBatch(batch);
  EXPECT_TRUE(sawStopping);
  EXPECT_EQ(report.changes.size(), 3u);
  EXPECT_EQ(report.remaining, 7);
  EXPECT_EQ(report.message()->split('\n').front(),
            QStringLiteral("完成 3 项，失败 0 项，跳过 0 项，未执行 7 项。"));
  EXPECT_EQ(ops_.retry(), Batch(batch.begin() + 3, batch.end()));
  EXPECT_TRUE(exists(path("g3")));
  EXPECT_TRUE(exists(path("f4")));
  EXPECT_FALSE(ops_.stopping());
  EXPECT_FALSE(ops_.running());
  EXPECT_TRUE(ops_.progress().isEmpty());
  // Undo takes the three renames back.
  std::optional<FileReport> undone;
  ops_.submit(ops_.undo(), true, false, false, [&](const FileReport& r) { undone = r; });
  ASSERT_TRUE(runUntil([&] { return undone.has_value(); }));
  EXPECT_EQ(undone->changes.size(), 3u);
  EXPECT_TRUE(exists(path("f1")) && exists(path("f3")));
  EXPECT_EQ(ops_.redo().size(), 3u);
}

TEST_F(RealQueueTest, FailuresAreListedAndTheBatchGoesOn) {
  Batch batch = renames(6);
  for (int i : {1, 2, 4, 5}) ::unlink(path("f" + std::to_string(i)).c_str());
  std::vector<QString> progress;
  QObject::connect(&ops_, &FileOperations::progressChanged,
                   [&] { progress.push_back(ops_.progress()); });
  FileReport report = runBatch(batch);
  EXPECT_EQ(report.changes.size(), 2u);
  QString missing = describe(systemError(ENOENT));
  EXPECT_EQ(report.message(),
            QStringLiteral("完成 2 项，失败 4 项，跳过 0 项，未执行 0 项。\n") +
                QStringList({"“f1” " + missing, "“f2” " + missing, "“f4” " + missing}).join('\n'));
  EXPECT_EQ(ops_.retry(), Batch({batch[0], batch[1], batch[3], batch[4]}));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), QStringLiteral("1 / 6  f1"));
}

TEST_F(RealQueueTest, StopWhilePausedGivesUpTheWaitingEdit) {
  Batch batch = renames(2);
  std::atomic<bool> waiting = false;
  before_ = [&](const FileEdit&, TransferControl& control, int) {
    if (control.paused()) waiting = true;
  };
  std::optional<FileReport> report;
  ops_.submit(batch, false, false, false, [&](const FileReport& r) { report = r; });
  ops_.pause();
  EXPECT_TRUE(ops_.paused());
  ASSERT_TRUE(runUntil([&] { return waiting.load(); }));
  ops_.stopAfterCurrentItem();
  ASSERT_TRUE(runUntil([&] { return report.has_value(); }));
  EXPECT_TRUE(report->changes.empty());
  EXPECT_EQ(report->remaining, 2);
  EXPECT_EQ(ops_.retry(), batch);
  EXPECT_FALSE(ops_.paused());
  EXPECT_TRUE(exists(path("f1")));
}

}  // namespace
}  // namespace pw::fileops
