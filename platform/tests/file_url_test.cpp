#include "platform/file_url.h"

#include <gtest/gtest.h>

namespace pw::platform {
namespace {

TEST(FileUrlTest, PathsKeepTheirBytesAndUtf8PathsReadAsQtMakesThem) {
  struct Case {
    std::string path;
    const char* encoded;  // the URL as text, worked out by hand
  };
  const Case cases[] = {
      {"/", "file:///"},
      {"/tmp/a b/名字.txt", "file:///tmp/a%20b/%E5%90%8D%E5%AD%97.txt"},
      {"/tmp/x/", "file:///tmp/x/"},
      {"/tmp/100%/#1?", "file:///tmp/100%25/%231%3F"},
      {"/tmp/bad\xff\xfe.txt", "file:///tmp/bad%FF%FE.txt"},  // Latin-1, not UTF-8
      {"/tmp/\xe4\xb8", "file:///tmp/%E4%B8"},                // a cut UTF-8 sequence
      {"/tmp/line\nbreak", "file:///tmp/line%0Abreak"},
  };
  for (const auto& c : cases) {
    QUrl url = fileUrl(c.path);
    EXPECT_TRUE(url.isLocalFile()) << c.path;
    EXPECT_EQ(url.toEncoded().toStdString(), c.encoded) << c.path;
    EXPECT_EQ(localPath(url), c.path);
    // The same through the text of a clipboard or a drag.
    EXPECT_EQ(localPath(QUrl::fromEncoded(url.toEncoded())), c.path);
    QString text = QString::fromUtf8(c.path.data(), static_cast<qsizetype>(c.path.size()));
    if (text.toStdString() == c.path) EXPECT_EQ(url, QUrl::fromLocalFile(text)) << c.path;
  }
  // Qt's own file URLs read back as their UTF-8 path.
  EXPECT_EQ(localPath(QUrl::fromLocalFile(QStringLiteral("/a/报告 %41.txt"))), "/a/报告 %41.txt");
  EXPECT_EQ(localPath(QUrl(QStringLiteral("https://example.org/a"))), "");
}

TEST(FileUrlTest, DisplayPathsShowBadBytesAsReplacementCharacters) {
  EXPECT_EQ(displayPath("/a/报告.txt"), QStringLiteral("/a/报告.txt"));
  EXPECT_EQ(displayPath("/a/bad\xff.txt"), QStringLiteral("/a/bad\uFFFD.txt"));
  EXPECT_EQ(fileUrl("/a/bad\xff.txt").toLocalFile(), QStringLiteral("/a/bad\uFFFD.txt"));
}

}  // namespace
}  // namespace pw::platform
