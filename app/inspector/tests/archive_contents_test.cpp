/*
 * Tests the ArchiveContents sheet with a canned preview function in place of a real archive
 * reader. The fixture writes a small file and builds its row; each test hands the row, the member
 * names and a preview function to a sheet, calls select and watches text(). Answers arrive after
 * select has returned, so the tests poll with qWaitFor, which keeps the event loop running
 * meanwhile.
 */
#include "inspector/archive_contents.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

namespace pw::inspector {

QApplication& application();  // in pdf_facts_test.cpp

namespace {

namespace fs = std::filesystem;

const browser::Device kComputer{
    "计算机", sources::StorageKind::mac, "/", std::nullopt, std::nullopt, std::nullopt};

class ArchiveContentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    path = (fs::temp_directory_path() / ("pw_archive_" + std::to_string(::getpid()) + ".zip"))
               .string();
    // The preview functions used here do not look at the bytes they are handed, so two characters
    // are enough for a file that exists.
    std::ofstream(path) << "PK";
    file = browser::BrowserFile::listing(path, browser::FileFacts::read(path), kComputer,
                                         fs::path(path).parent_path().string());
  }
  void TearDown() override { fs::remove(path); }

  std::string path;
  browser::BrowserFile file;
  std::atomic<int> calls = 0;
  // Member 0 reads as text, member 1 has none, member 2 is refused.
  browser::FileDetails::Preview preview =
      [this](const std::string&, std::span<const uint8_t>,
             std::optional<uint32_t> entry) -> platform::Result<std::vector<std::string>> {
    ++calls;
    if (entry == 0u) return std::vector<std::string>{"第一行\n第二行"};
    if (entry == 1u) return std::vector<std::string>{};
    return std::unexpected(platform::coreError("不是文本"));
  };
};

TEST_F(ArchiveContentsTest, PreviewsTheSelectedMember) {
  ArchiveContents sheet(file, {"a.txt", "empty.bin", "b.bin"}, preview);
  EXPECT_EQ(sheet.size(), QSize(780, 480));
  EXPECT_EQ(sheet.memberList().count(), 3);
  EXPECT_EQ(sheet.text(), QString::fromUtf8(ArchiveContents::kPrompt));

  struct Case {
    int member;
    QString text;
  };
  for (const auto& c : {Case{0, QStringLiteral("第一行\n第二行")},
                        Case{1, QString::fromUtf8(ArchiveContents::kUnsupported)},
                        Case{2, QString::fromUtf8(ArchiveContents::kUnsupported)}}) {
    sheet.select(c.member);
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.text() == c.text; }, 60000)) << c.member;
  }
  // Clearing the choice takes effect at once: the prompt is expected back without a turn of the
  // event loop.
  sheet.select(std::nullopt);
  EXPECT_EQ(sheet.text(), QString::fromUtf8(ArchiveContents::kPrompt));
}

TEST_F(ArchiveContentsTest, OnlyTheLatestChoiceIsShown) {
  // The read of member 1 is held until member 0 has been shown.
  std::promise<void> gate;
  // held uses the gate and both flags by reference, so they are declared before the sheet and
  // destroyed after it.
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> entered = false, left = false;
  auto held = [&](const std::string& ext, std::span<const uint8_t> bytes,
                  std::optional<uint32_t> entry) -> platform::Result<std::vector<std::string>> {
    if (entry == 1u) {
      entered = true;
      open.wait();
      left = true;
      return std::vector<std::string>{"不该出现"};
    }
    return preview(ext, bytes, entry);
  };
  ArchiveContents sheet(file, {"a.txt", "slow.txt"}, held);
  sheet.select(1);
  // Member 0 may be chosen only once the read of member 1 is under way; otherwise the slow read
  // might not start and nothing would be superseded.
  ASSERT_TRUE(QTest::qWaitFor([&] { return entered.load(); }, 60000));
  sheet.select(0);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return sheet.text() == QStringLiteral("第一行\n第二行"); }, 60000));
  gate.set_value();
  ASSERT_TRUE(QTest::qWaitFor([&] { return left.load(); }, 60000));
  // left turns true just before the held read returns, so a few turns of the event loop let a late
  // answer reach the sheet before the text is checked.
  for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
  EXPECT_EQ(sheet.text(), QStringLiteral("第一行\n第二行")) << "the superseded read is dropped";
}

}  // namespace
}  // namespace pw::inspector
