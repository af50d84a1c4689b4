#include "fileops_ui/system_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include "ui_test_support.h"

namespace pw::fileops::ui {
namespace {

// Runs xclip with `args`, feeding it `input`; its standard output.
QByteArray xclip(const QStringList& args, const QByteArray& input = {}) {
  QProcess p;
  p.start(QStringLiteral("xclip"), args);
  if (!input.isNull()) {
    p.write(input);
    p.closeWriteChannel();
  }
  // xclip -i stays in the background to serve the selection.
  p.waitForFinished(60000);
  return p.readAllStandardOutput();
}

TEST(ApplicationQueueTest, ItsClipboardIsTheSystemOne) {
  testing::widgetApplication();
  auto ops = applicationFileOperations();
  std::vector<FileItem> items = {FileItem(QUrl::fromLocalFile("/tmp/a"), 3)};
  ASSERT_TRUE(ops->clipboard().write(items));
  EXPECT_EQ(ops->clipboard().read(), items);
  EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->urls(), QList<QUrl>({items[0].url}));
  EXPECT_FALSE(ops->running());
}

class SystemClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::widgetApplication();
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
      GTEST_SKIP() << "needs an X server (run under xvfb-run with PW_X11_TESTS=1)";
  }
};

TEST_F(SystemClipboardTest, OtherProgramsSeeOurFilesAndWeSeeTheirs) {
  SystemPasteboard board;
  FileClipboard clipboard(board);
  std::vector<FileItem> items = {FileItem(QUrl::fromLocalFile("/tmp/报告 1.txt"), 5),
                                 FileItem(QUrl::fromLocalFile("/tmp/b"), 6)};
  ASSERT_TRUE(clipboard.write(items));
  EXPECT_EQ(clipboard.read(), items);

  QByteArray gnome;
  // The clipboard is served from this event loop while xclip reads it.
  QProcess reader;
  reader.start("xclip", {"-o", "-selection", "clipboard", "-t", "x-special/gnome-copied-files"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 60000));
  gnome = reader.readAllStandardOutput();
  EXPECT_EQ(gnome, "copy\nfile:///tmp/%E6%8A%A5%E5%91%8A%201.txt\nfile:///tmp/b");

  // Another program takes the clipboard with two files and a web address.
  xclip({"-i", "-selection", "clipboard", "-t", "text/uri-list"},
        "file:///tmp/z\r\nhttps://example.org/a\r\nfile:///tmp/a\r\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !board.ownsContents(); }, 60000));
  std::vector<FileItem> read;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        read = clipboard.read();
        return !read.empty();
      },
      60000));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], FileItem(QUrl("file:///tmp/z")));
  EXPECT_EQ(read[1], FileItem(QUrl("file:///tmp/a")));
  clipboard.paths({"/tmp/z"});  // the background xclip ends once it loses the clipboard
}

}  // namespace
}  // namespace pw::fileops::ui
