/*
 * Checks what pdfDetails() and the DocumentLocation view make of real PDF files: page count, first
 * text, the keyword's page and its selection, and the answers for encrypted or broken files. The
 * fixture makes a scratch folder for each test; write() draws a PDF there and wraps it as a local
 * BrowserFile for the code under test. The last test captures file descriptor 2, then runs itself
 * again in a child process to compare quiet and verbose output.
 */
#include "inspector/pdf_facts.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

namespace pw::inspector {
namespace {

namespace fs = std::filesystem;

const browser::Device kLocal{
    "计算机", sources::StorageKind::mac, "/", std::nullopt, std::nullopt, std::nullopt};

}  // namespace

// Creates the application on the first call and returns the same one afterwards, since Qt allows
// one per process. argc and argv are static because QApplication keeps referring to them. The
// function stands outside the unnamed namespace so that quick_look_test.cpp can declare and share
// it.
QApplication& application() {
  static int argc = 1;
  static char name[] = "pw_app_inspector_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

namespace {

class PdfFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    // The process id gives the child run of the last test a folder of its own, so its TearDown()
    // does not delete the parent's files.
    dir = fs::temp_directory_path() / ("pw_pdf_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A PDF with one line of text per page.
  BrowserFile write(const std::string& name, const std::vector<QString>& pages) {
    const std::string path = (dir / name).string();
    {
      // The inner scope ends the painter and then the writer, which completes the file before
      // FileFacts reads it below.
      QPdfWriter writer(QString::fromStdString(path));
      QPainter painter(&writer);
      painter.setFont(QFont("Noto Sans", 14));
      for (size_t i = 0; i < pages.size(); ++i) {
        // The writer starts with a page open, so three texts need two calls.
        if (i > 0) writer.newPage();
        painter.drawText(QPointF(400, 800), pages[i]);
      }
    }
    return BrowserFile::listing(path, browser::FileFacts::read(path), kLocal, dir.string());
  }

  fs::path dir;
  platform::Cancellation cancel;
};

TEST_F(PdfFactsTest, PageCountFirstTextAndTheKeywordsPage) {
  auto pdf = write("three.pdf", {"Introduction", "Methods", "Annual Budget"});
  struct Case {
    std::string keyword;
    std::optional<int64_t> page;
  };
  // Pages count from zero: "Annual Budget" is the third text, so its page is 2, in either letter
  // case. An empty keyword and one that occurs nowhere both give no page.
  for (auto c : {Case{"budget", 2}, Case{"BUDGET", 2}, Case{"", std::nullopt},
                 Case{"missing", std::nullopt}}) {
    auto details = pdfDetails(pdf, c.keyword, cancel);
    ASSERT_EQ(details.lines.size(), 2u) << c.keyword;
    EXPECT_EQ(details.lines[0], "共 3 页");
    EXPECT_NE(details.lines[1].find("Introduction"), std::string::npos);
    EXPECT_EQ(details.page, c.page) << c.keyword;
  }
  // A row that already has an excerpt gets the page count alone, without the first text.
  pdf.excerpt = "…";
  EXPECT_EQ(pdfDetails(pdf, "budget", cancel).lines, std::vector<std::string>{"共 3 页"});

  const std::string fake = (dir / "fake.pdf").string();
  std::ofstream(fake) << "%PDF-1.4 not really";
  EXPECT_TRUE(
      pdfDetails(BrowserFile::listing(fake, browser::FileFacts::read(fake), kLocal, dir.string()),
                 "", cancel)
          .lines.empty());
}

TEST_F(PdfFactsTest, ALockedDocumentSaysSo) {
  auto plain = write("plain.pdf", {"secret"});
  const std::string locked = (dir / "locked.pdf").string();
  // Needs the qpdf tool on the PATH; without it the command returns non-zero and the test stops at
  // the assertion.
  const std::string command =
      "qpdf --encrypt user owner 256 -- '" + plain.path() + "' '" + locked + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto details = pdfDetails(
      BrowserFile::listing(locked, browser::FileFacts::read(locked), kLocal, dir.string()),
      "secret", cancel);
  EXPECT_EQ(details.lines, std::vector<std::string>{"文档已加密"});
  // The keyword is in the document, but its text cannot be searched without the password.
  EXPECT_EQ(details.page, std::nullopt);
}

TEST_F(PdfFactsTest, TheLocationViewSelectsTheKeywordOnItsPage) {
  auto pdf = write("three.pdf", {"Introduction", "Methods", "Annual Budget"});
  const QString path = QString::fromStdString(pdf.path());
  DocumentLocation view(path, 2, QStringLiteral("budget"));
  view.resize(800, 600);
  EXPECT_TRUE(view.showsPage());
  ASSERT_TRUE(view.selection().has_value());
  EXPECT_GT(view.selection()->width(), 0);
  view.grab().save(QStringLiteral(PW_SCREENS_DIR "/pdf-location.png"));

  // Page 1 holds "Methods", so nothing is selected there; page 3 is one past the last of three.
  EXPECT_FALSE(DocumentLocation(path, 1, QStringLiteral("budget")).selection().has_value());
  EXPECT_FALSE(DocumentLocation(path, 3, QStringLiteral("budget")).showsPage());
  EXPECT_FALSE(DocumentLocation(path + ".none", 0, QString()).showsPage());
}

// What the calls of `body` write to standard error, fd 2 itself.
std::string stderrOf(const std::function<void()>& body) {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(capture), 2);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // The duplicated descriptor shares its file position with the capture, which therefore stands at
  // the end of what was written.
  std::rewind(capture);
  std::string out;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, capture)) out.append(buffer, n);
  std::fclose(capture);
  return out;
}

// A file named .pdf that is none: the library's complaints stay off the
// terminal, unless PARROWIND_VERBOSE=1 (checked in a child process, where
// the library is set up anew).
TEST_F(PdfFactsTest, TheLibrarysMessagesStayOffTheTerminal) {
  const std::string path = (dir / "not-a.pdf").string();
  std::ofstream(path) << "plain text, no PDF at all\n";
  const auto file =
      BrowserFile::listing(path, browser::FileFacts::read(path), kLocal, dir.string());
  // The child stops here: it makes the one call whose messages the parent reads, and does not
  // start a further child.
  if (std::getenv("PW_PDF_CHILD")) {
    (void)pdfDetails(file, "", cancel);
    std::fflush(stderr);
    return;
  }
  std::string written = stderrOf([&] {
    auto details = pdfDetails(file, "", cancel);
    EXPECT_TRUE(details.lines.empty());
    DocumentLocation view(QString::fromStdString(path), 0, QString());
    EXPECT_FALSE(view.showsPage());
  });
  EXPECT_EQ(written, "");

  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("PW_PDF_CHILD", "1");
  env.insert("PARROWIND_VERBOSE", "1");
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=PdfFactsTest.TheLibrarysMessagesStayOffTheTerminal"});
  ASSERT_TRUE(child.waitForFinished(120000));
  EXPECT_EQ(child.exitCode(), 0);
  const std::string errors = child.readAllStandardError().toStdString();
  EXPECT_NE(errors.find("poppler: "), std::string::npos) << errors;
}

}  // namespace
}  // namespace pw::inspector
