/*
 * Writes files to an in-memory pasteboard and reads them back, both after the clipboard's own
 * write and after another program has put data there. A read gives back the full items while the
 * board still holds the clipboard's write; otherwise it builds bare items from the file URLs it
 * finds.
 */
#include "fileops/file_clipboard.h"

#include <gtest/gtest.h>

namespace pw::fileops {
namespace {

std::unique_ptr<QMimeData> mime(const char* format, const QByteArray& bytes) {
  auto data = std::make_unique<QMimeData>();
  data->setData(format, bytes);
  return data;
}

// The inode and a fresh random history id are what a URL does not carry, so they mark an item as
// more than its path.
FileItem identified(const QString& path, uint64_t inode) {
  FileItem item(QUrl::fromLocalFile(path), inode);
  item.historyID = QUuid::createUuid();
  return item;
}

TEST(FileClipboardTest, WrittenItemsKeepTheirIdentityWhileTheBoardIsOurs) {
  MemoryPasteboard board;
  FileClipboard clipboard(board);
  // Foreign text goes in first so that the refused empty write can be seen to leave it alone.
  board.otherProgram(mime("text/plain", "before"));
  EXPECT_FALSE(clipboard.write({}));
  EXPECT_EQ(board.contents()->text(), "before");

  std::vector<FileItem> items = {identified("/home/u/报告 1.txt", 11), identified("/home/u/b", 12)};
  ASSERT_TRUE(clipboard.write(items));
  const QMimeData* data = board.contents();
  EXPECT_EQ(data->urls(), QList<QUrl>({items[0].url, items[1].url}));
  EXPECT_EQ(data->data(FileClipboard::kGnomeFormat),
            "copy\nfile:///home/u/%E6%8A%A5%E5%91%8A%201.txt\nfile:///home/u/b");
  EXPECT_EQ(clipboard.read(), items);
  EXPECT_EQ(clipboard.read(), items);

  // Another program's URLs: files only, in order, without identity.
  auto other = std::make_unique<QMimeData>();
  other->setUrls({QUrl("file:///tmp/z"), QUrl("https://example.org/a"), QUrl("file:///tmp/a")});
  board.otherProgram(std::move(other));
  std::vector<FileItem> read = clipboard.read();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], FileItem(QUrl("file:///tmp/z")));
  EXPECT_EQ(read[1], FileItem(QUrl("file:///tmp/a")));
}

TEST(FileClipboardTest, ReadsWhatOtherProgramsLeave) {
  struct Case {
    const char* what;
    std::unique_ptr<QMimeData> data;
    QStringList paths;
  };
  Case cases[] = {
      {"a file manager's copied files",
       mime(FileClipboard::kGnomeFormat, "cut\nfile:///a/x\nfile:///a/%C3%A9\n"),
       {"/a/x", "/a/é"}},
      {"plain text", mime("text/plain", "/a/x"), {}},
      {"nothing", nullptr, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryPasteboard board;
    FileClipboard clipboard(board);
    // The case gives up its data here, which is why the loop takes the cases by non-const
    // reference.
    board.otherProgram(std::move(c.data));
    QStringList got;
    for (const auto& item : clipboard.read()) {
      EXPECT_EQ(item, FileItem(item.url));
      got.append(item.url.toLocalFile());
    }
    // The first line of the copied-files format is no path, "cut" does not stop the read, and the
    // final line break adds no empty entry.
    EXPECT_EQ(got, c.paths);
  }
}

TEST(FileClipboardTest, PathsReplaceTheItemsWithText) {
  MemoryPasteboard board;
  FileClipboard clipboard(board);
  ASSERT_TRUE(clipboard.write({identified("/a/x", 1)}));
  clipboard.paths({});
  EXPECT_EQ(clipboard.read().size(), 1u) << "an empty list leaves the board alone";
  uint64_t before = clipboard.changeCount();
  clipboard.paths({"/a/x", "/a/y"});
  EXPECT_GT(clipboard.changeCount(), before);
  EXPECT_EQ(board.contents()->text(), "/a/x\n/a/y");
  EXPECT_FALSE(board.contents()->hasUrls());
  // The paths are now text alone, and text is not taken for files, as in the plain-text case
  // above.
  EXPECT_TRUE(clipboard.read().empty());
}

}  // namespace
}  // namespace pw::fileops
