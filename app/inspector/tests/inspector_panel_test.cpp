/*
 * Drives InspectorPanel as a user would: builds it for a row, moves time, clicks its buttons and
 * reads back what it shows. Delays run on a manual clock, and most tests replace the inspection by
 * a function that records the keyword and returns answer_. The usual order is to set answer_,
 * build the panel, call turn() so its task reaches the delay, advance the clock, and poll until
 * the result shows. Skipping the turn would advance the clock before anything waits on it. The
 * offline preview test builds its panels itself because it needs thumbnails that deliver pictures,
 * and the last tests measure the layout and save screenshots.
 */
#include "inspector/inspector_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "inspector/archive_contents.h"
#include "inspector/pdf_facts.h"
#include "platform/file_io.h"
#include "preview/preview_keys.h"
#include "preview/thumbnails.h"
#include "sources/saved_folder.h"
#include "test_support.h"

namespace pw::inspector {

QApplication& application();

namespace {

using browser::BrowserFile;
using browser::FileDetails;
using browser::FileKind;
using namespace std::chrono_literals;

// Answers each request at once with a null image, so the panels of most tests have no picture to
// wait for. The callback runs before generate returns its number.
class NoGenerator final : public preview::ThumbnailGenerator {
 public:
  uint64_t generate(const std::string&, QSize, std::function<void(QImage)> done) override {
    done(QImage());
    return 1;
  }
  void cancel(uint64_t) override {}
};

// Builds a row from its path alone, without touching the disk, so most tests can name files that
// do not exist. A folder's path has to end in a slash.
BrowserFile row(const std::string& path, FileKind kind) {
  BrowserFile file;
  file.device = sources::Device::startup();
  file.url = path;
  // The search for the last slash starts one character before the end, to skip a folder's closing
  // slash. "/d/photos/" gives "photos/", and the slash is removed below; "/d/report.pdf" gives
  // "report.pdf" directly.
  file.name = path.substr(path.rfind('/', path.size() - 2) + 1);
  file.kind = kind;
  file.isDirectory = kind == FileKind::Folder;
  if (file.isDirectory) file.name.pop_back();
  auto dot = file.name.rfind('.');
  // The extension is kept without its dot, and is empty for folders and for names that have none.
  file.ext = file.isDirectory || dot == std::string::npos ? "" : file.name.substr(dot + 1);
  file.bytes = 2048;
  file.id = path;
  return file;
}

class InspectorPanelTest : public ::testing::Test {
 protected:
  InspectorPanelTest() { application(); }
  // A cancelled sleep lets go of its clock at the next turn: run it while
  // the clock is still there.
  ~InspectorPanelTest() override { turn(); }

  // A panel whose inspections are counted and answered with `answer_`.
  std::unique_ptr<InspectorPanel> panel(InspectorPanel::Inputs in) {
    // answer_ is read when the inspection runs, not when the panel is built, so a test can set it
    // at any time before the delay ends. The keyword is recorded first, which lets asked_ show
    // both how many inspections ran and with what.
    auto inspect = [this](BrowserFile, std::string keyword) -> platform::Task<FileDetails> {
      asked_.push_back(keyword);
      co_return answer_;
    };
    // The panel gets the fixture's clock and thumbnails and does not outlive them: the tests keep
    // their panels in local variables, which go before the fixture does.
    return std::make_unique<InspectorPanel>(std::move(in), nullptr, clock_, inspect, &thumbnails_);
  }
  // Lets the spawned tasks reach their next wait.
  static void turn() { QTest::qWait(5); }

  platform::ManualClock clock_;
  NoGenerator generator_;
  // Built from generator_, which therefore has to be declared above it and is destroyed after it.
  preview::Thumbnails thumbnails_{generator_, [](const std::string&) { return false; }};
  std::vector<std::string> asked_;
  FileDetails answer_;
};

TEST_F(InspectorPanelTest, KeywordChangesWithinTheDelayInspectOnce) {
  answer_.lines = {"共 3 页"};
  answer_.page = 2;
  // Each keyword restarts the delay of 220 ms. "gamma" is set at 200 ms, so its inspection is due
  // at 420 ms. At 419 ms nothing has been asked, although "alpha" on its own would have been due
  // at 220 ms.
  auto p = panel({row("/d/report.pdf", FileKind::Document), false, "alpha"});
  turn();
  clock_.advance(100ms);
  p->setKeyword("beta");
  turn();
  clock_.advance(100ms);
  p->setKeyword("gamma");
  turn();
  clock_.advance(219ms);
  turn();
  EXPECT_TRUE(asked_.empty()) << "nothing before the delay has passed";
  clock_.advance(1ms);
  ASSERT_TRUE(platform::testing::runUntil([&] { return !p->details().lines.empty(); }));
  EXPECT_EQ(asked_, std::vector<std::string>{"gamma"});
  ASSERT_NE(p->pageButton(), nullptr);
  // The page counts from 0 in the details and from 1 on the button: 2 reads as page 3.
  EXPECT_EQ(p->pageButton()->text(), QStringLiteral("定位到第 3 页"));
  EXPECT_EQ(p->archiveButton(), nullptr);

  // A new term empties the facts at once, then inspects again.
  p->setKeyword("delta");
  // Checked without a turn of the event loop: facts found for the old keyword must not stay on
  // show beside the new one.
  EXPECT_EQ(p->details(), FileDetails{});
  EXPECT_EQ(p->pageButton(), nullptr);
  turn();
  clock_.advance(220ms);
  ASSERT_TRUE(platform::testing::runUntil([&] { return asked_.size() == 2; }));
  EXPECT_EQ(asked_.back(), "delta");
}

// A panel made in turns is whole only after a few turns of the event loop,
// each a part: it tells so once, its inspection starts only then (with a
// keyword given meanwhile), and it ends as a panel made at once.
TEST_F(InspectorPanelTest, APanelMadeInTurnsEndsAsOneMadeAtOnce) {
  BrowserFile hit = row("/d/季度报告.pdf", FileKind::Document);
  hit.excerpt = "the report says: report early";
  InspectorPanel::Inputs in{hit, false, "alpha", true, false, [] {}};
  auto atOnce = panel(in);
  EXPECT_TRUE(atOnce->isBuilt());
  turn();
  clock_.advance(220ms);
  ASSERT_TRUE(platform::testing::runUntil([&] { return asked_.size() == 1; }));
  // This starts a second delay that is left waiting on purpose. The clock next moves after the
  // other panel is whole, so both panels inspect on that same advance.
  atOnce->setKeyword("beta");

  in.inTurns = true;
  auto inTurns = panel(in);
  int built = 0;
  // The signal can still be caught after construction, because the constructor makes just the
  // first part and the rest comes in later turns of the event loop.
  QObject::connect(inTurns.get(), &InspectorPanel::built, [&] { ++built; });
  EXPECT_FALSE(inTurns->isBuilt()) << "one part made in the constructor";
  EXPECT_EQ(inTurns->previewButton(), nullptr);
  // The inputs still say "alpha". The new keyword arrives before the panel is whole and has to
  // replace it for the parts still to be made and for the inspection.
  inTurns->setKeyword("beta");
  QCoreApplication::processEvents();
  EXPECT_FALSE(inTurns->isBuilt()) << "another part a turn later";
  ASSERT_TRUE(platform::testing::runUntil([&] { return built == 1; }));
  EXPECT_TRUE(inTurns->isBuilt());
  // Lets the inspection that starts on completion reach its delay, and would let a second built
  // signal show up before the count is checked.
  turn();
  EXPECT_EQ(built, 1);
  EXPECT_EQ(inTurns->keyword(), "beta");
  EXPECT_EQ(inTurns->title(), atOnce->title());
  EXPECT_EQ(inTurns->kindLine(), atOnce->kindLine());
  EXPECT_EQ(inTurns->excerptHtml(), atOnce->excerptHtml());
  EXPECT_EQ(inTurns->texts(), atOnce->texts());
  ASSERT_NE(inTurns->previewButton(), nullptr);
  EXPECT_EQ(inTurns->previewButton()->text(), atOnce->previewButton()->text());
  clock_.advance(220ms);
  // One inspection from before, one for the waiting keyword of atOnce and one for inTurns. A
  // second "alpha" would mean that inTurns had inspected with its first keyword.
  ASSERT_TRUE(platform::testing::runUntil([&] { return asked_.size() == 3; }));
  EXPECT_EQ(asked_, (std::vector<std::string>{"alpha", "beta", "beta"}))
      << "the panel made in turns inspects once, with the keyword given meanwhile";
}

TEST_F(InspectorPanelTest, OfflineRowsInspectNothing) {
  BrowserFile folder = row("/d/photos/", FileKind::Folder);
  auto p = panel({folder, true, ""});
  turn();
  // Far longer than the 220 ms delay, so an inspection that was merely postponed would have shown
  // up by now.
  clock_.advance(1s);
  turn();
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(p->deviceDot(), QColor(0x8e, 0x8e, 0x93));
  EXPECT_TRUE(p->texts().contains(QStringLiteral("设备离线，显示缓存记录")));
  // The row is a folder, which would otherwise offer its usage count; offline there is nothing to
  // walk through.
  EXPECT_EQ(p->usageButton(), nullptr);

  // The same folder online, checked straight after construction: the dot is green instead of grey
  // and the offline notice is absent.
  auto online = panel({folder, false, ""});
  EXPECT_EQ(online->deviceDot(), QColor(0x34, 0xc7, 0x59));
  EXPECT_FALSE(online->texts().contains(QStringLiteral("设备离线，显示缓存记录")));
}

TEST_F(InspectorPanelTest, WaveformBarsAreNeverFlat) {
  answer_.lines = {"时长 0:03"};
  answer_.peaks = {0.0f, 0.5f, 1.0f, 0.01f};
  auto p = panel({row("/d/a.mp3", FileKind::Audio), false, ""});
  turn();
  clock_.advance(220ms);
  ASSERT_TRUE(platform::testing::runUntil([&] { return p->waveform() != nullptr; }));
  // A bar is its peak times 50, but at least 2 high: 0.5 gives 25 and 1.0 gives 50, while 0.01
  // would give 0.5 and is raised to 2, as is silence.
  EXPECT_EQ(p->waveform()->barHeights(), (std::vector<double>{2, 25, 50, 2}));
  EXPECT_EQ(p->waveform()->height(), 52);
}

TEST_F(InspectorPanelTest, HeaderKindLineAndExcerpt) {
  BrowserFile hit = row("/d/季度报告.pdf", FileKind::Document);
  hit.excerpt = "the report says: report early";
  bool starred = false;
  auto p = panel({hit, false, "REPORT", true, false, [&] { starred = true; }});
  EXPECT_EQ(p->title(), QStringLiteral("文件信息"));
  // A file's line starts with its extension in capitals and ends with its size; the folder below
  // shows its type name alone.
  EXPECT_EQ(p->kindLine(), QString::fromStdString("PDF " + hit.typeName() + "  ·  " + hit.size()));
  // "REPORT" matches whatever the letter case, and of the two occurrences in the excerpt the first
  // alone is marked.
  EXPECT_EQ(p->excerptHtml().count(QStringLiteral("<span")), 1);
  EXPECT_TRUE(p->excerptHtml().startsWith(QStringLiteral("the <span")));
  ASSERT_NE(p->starButton(), nullptr);
  EXPECT_EQ(p->starButton()->toolTip(), QStringLiteral("取消收藏"));
  // click() runs the callback before it returns, so the flag can be checked on the next line.
  p->starButton()->click();
  EXPECT_TRUE(starred);

  BrowserFile folder = row("/d/photos/", FileKind::Folder);
  auto plain = panel({folder, false, ""});
  EXPECT_EQ(plain->title(), QStringLiteral("文件预览"));
  EXPECT_EQ(plain->kindLine(), QString::fromStdString(folder.typeName()));
  // This panel was given no callback for the star, and so has no button for it.
  EXPECT_EQ(plain->starButton(), nullptr);
  EXPECT_TRUE(plain->excerptHtml().isEmpty());
}

// A content hit's excerpt highlights the query's content term, at its first
// occurrence whatever its letter case, over the first plain term; a new
// query moves the highlight.
TEST_F(InspectorPanelTest, AContentHitsExcerptHighlightsTheContentTerm) {
  BrowserFile hit = row("/d/野外笔记.txt", FileKind::Document);
  hit.excerpt = "report: an OchreFalcon at dawn, the ochrefalcon again at noon";
  InspectorPanel::Inputs in{hit, false, "report"};
  // Both terms occur in the excerpt, and "report" comes first. The mark on OchreFalcon shows that
  // the content term is preferred and not simply the earliest match.
  in.contentTerm = "ochrefalcon";
  auto p = panel(std::move(in));
  const QString mark = QStringLiteral("<span style=\"background-color: rgba(255, 255, 0, 0.4)\">");
  EXPECT_EQ(p->excerptHtml(),
            "report: an " + mark + "OchreFalcon</span> at dawn, the ochrefalcon again at noon");
  // An empty content term hands the highlight back to the plain keyword, and the excerpt is
  // redrawn without waiting for the clock.
  p->setKeyword("report", "");
  EXPECT_EQ(p->excerptHtml(),
            mark + "report</span>: an OchreFalcon at dawn, the ochrefalcon again at noon");
}

TEST_F(InspectorPanelTest, FolderUsageRunsOnRequestAndCanBeCancelled) {
  // The folder has to exist, since the usage count is not replaced by a canned answer as the
  // inspection is.
  platform::testing::TempDir dir;
  std::string folder = dir.path() + "/";
  answer_.lines = {"本层 0 个可见项目"};
  auto p = panel({row(folder, FileKind::Folder), false, ""});
  turn();
  clock_.advance(220ms);
  ASSERT_TRUE(platform::testing::runUntil([&] { return p->usageButton() != nullptr; }));
  EXPECT_EQ(p->usageButton()->text(), QStringLiteral("统计所有子目录占用空间"));
  // One button both starts and cancels the count; its text tells which of the two the next click
  // does.
  p->usageButton()->click();
  EXPECT_TRUE(p->calculating());
  ASSERT_EQ(p->usageButton()->text(), QStringLiteral("取消统计"));
  // No event loop turn lies between the two clicks, so a result cannot be delivered in between and
  // the count is surely still running when it is cancelled.
  p->usageButton()->click();  // cancelled before it could answer
  EXPECT_FALSE(p->calculating());
  EXPECT_EQ(p->usage(), "");
  // Gives the cancelled count a chance to wind up before the next one starts. The second run must
  // then finish normally and put its result among the panel's texts.
  turn();
  p->usageButton()->click();
  ASSERT_TRUE(platform::testing::runUntil([&] { return !p->calculating(); }));
  EXPECT_FALSE(p->usage().empty());
  EXPECT_TRUE(p->texts().contains(QString::fromStdString(p->usage())));
}

TEST_F(InspectorPanelTest, PageAndArchiveButtonsOpenTheirSheets) {
  platform::testing::TempDir dir;
  const std::string pdf = dir / "two.pdf";
  {
    // The scope closes painter and writer, in that order, so the PDF is complete before the sheet
    // opens it.
    QPdfWriter writer(QString::fromStdString(pdf));
    QPainter painter(&writer);
    painter.drawText(QPointF(400, 800), "first");
    writer.newPage();
    painter.drawText(QPointF(400, 800), "second keyword");
  }
  answer_.lines = {"共 2 页"};
  answer_.page = 1;
  // This PDF is real because the sheet draws its page; the page number itself still comes from
  // answer_.
  auto p = panel({row(pdf, FileKind::Document), false, "keyword"});
  turn();
  clock_.advance(220ms);
  ASSERT_TRUE(platform::testing::runUntil([&] { return p->pageButton() != nullptr; }));
  EXPECT_EQ(p->pageButton()->text(), QStringLiteral("定位到第 2 页"));
  p->pageButton()->click();
  // The sheet is found among the panel's children, so the panel owns it and it goes away with the
  // panel.
  auto* sheet = p->findChild<QDialog*>();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->size(), QSize(720, 580));
  auto* location = sheet->findChild<DocumentLocation*>();
  ASSERT_NE(location, nullptr);
  EXPECT_TRUE(location->showsPage());
  sheet->findChild<QPushButton*>()->click();  // "完成"
  EXPECT_FALSE(sheet->isVisible());

  FileDetails archive;
  archive.lines = {"2 个项目"};
  archive.members = {"a.txt", "b/c.txt"};
  // The first panel already has its answer, so the new one reaches the archive's panel alone. It
  // has members but no page, and so brings the archive button and not the page button.
  answer_ = archive;
  auto zip = panel({row(dir / "box.zip", FileKind::Archive), false, ""});
  turn();
  clock_.advance(220ms);
  ASSERT_TRUE(platform::testing::runUntil([&] { return zip->archiveButton() != nullptr; }));
  EXPECT_EQ(zip->pageButton(), nullptr);
  // box.zip is not created in this test: the sheet opens from the member names in the details.
  zip->archiveButton()->click();
  auto* members = zip->findChild<ArchiveContents*>();
  ASSERT_NE(members, nullptr);
  EXPECT_TRUE(members->isVisible());
}

// Answers every request later with a picture, or with none.
class PictureGenerator final : public preview::ThumbnailGenerator {
 public:
  // The picture is made now and handed over in a later turn of the event loop, so generate returns
  // its number before done runs. Changing picture afterwards affects later requests, not one
  // already on its way.
  uint64_t generate(const std::string&, QSize, std::function<void(QImage)> done) override {
    QImage image;
    if (picture) {
      image = QImage(300, 200, QImage::Format_RGB32);
      image.fill(Qt::darkCyan);
    }
    QTimer::singleShot(0, [done = std::move(done), image] { done(image); });
    return ++requests;
  }
  void cancel(uint64_t) override {}
  bool picture = true;
  int requests = 0;
};

TEST_F(InspectorPanelTest, OfflinePreviewsAreSavedAndRemoved) {
  platform::testing::TempDir dir;
  // Both variables point into the temporary folder, so the test does not touch the user's own
  // saved folders or previews. They are set before the first use of SavedFolder and restored
  // before dir is removed.
  platform::testing::ScopedEnv data("XDG_DATA_HOME", dir / "data");
  platform::testing::ScopedEnv cache("XDG_CACHE_HOME", dir / "cache");
  ASSERT_TRUE(platform::makePrivateFolders(sources::SavedFolder::directory()));
  sources::SavedFolder location;
  location.id = QUuid("{5b0c1d2e-2222-4a2b-8c3d-0e1f2a3b4c5d}");
  location.path = dir.path();
  // The source is saved before the panel is made, so the photo belongs to a folder the program has
  // on record. The private directory has to exist first for the file to be written.
  ASSERT_TRUE(sources::SavedFolder::save({location}));
  std::ofstream(dir / "photo.jpg") << "x";
  BrowserFile photo =
      BrowserFile::listing(dir / "photo.jpg", browser::FileFacts::read(dir / "photo.jpg"),
                           location.device(), dir.path());
  photo.kind = FileKind::Image;
  photo.relative = "photo.jpg";
  // Where the preview of this row is to be stored. It is taken once, so that the checks below look
  // for the same file after saving and after removing.
  const std::string stored = *preview::savedPreview(photo);

  PictureGenerator generator;
  preview::Thumbnails thumbnails(generator, [](const std::string&) { return true; });
  // Made directly and not through panel(), whose thumbnails never deliver a picture.
  auto p = std::make_unique<InspectorPanel>(InspectorPanel::Inputs{photo, false, ""}, nullptr,
                                            clock_, nullptr, &thumbnails);
  ASSERT_NE(p->pinButton(), nullptr);
  EXPECT_EQ(p->pinButton()->text(), QStringLiteral("保存离线预览"));
  EXPECT_EQ(p->pinButton()->toolTip(), QStringLiteral("只把此版本的缩略图保存在本机，未加密"));

  // No picture to save: the one message, and the button as it was.
  generator.picture = false;
  p->pinButton()->click();
  ASSERT_TRUE(platform::testing::runUntil([&] { return !p->previewError().isEmpty(); }));
  EXPECT_EQ(p->previewError(),
            QStringLiteral("无法更新预览。单图上限 2 MiB，每个来源上限 64 MiB。"));
  EXPECT_FALSE(p->pinned());
  EXPECT_TRUE(p->pinButton()->isEnabled());

  generator.picture = true;
  p->pinButton()->click();
  // Waits for both conditions: the preview is recorded as stored and the work on it has ended.
  // After that the error of the failed attempt has to be gone.
  ASSERT_TRUE(platform::testing::runUntil([&] { return p->pinned() && !p->pinning(); }));
  EXPECT_TRUE(p->previewError().isEmpty());
  EXPECT_TRUE(std::filesystem::exists(stored));
  EXPECT_EQ(p->pinButton()->text(), QStringLiteral("移除离线预览"));

  // A new panel of the row, now offline, offers the removal only.
  auto offline = std::make_unique<InspectorPanel>(InspectorPanel::Inputs{photo, true, ""}, nullptr,
                                                  clock_, nullptr, &thumbnails);
  EXPECT_TRUE(offline->pinned());
  ASSERT_NE(offline->pinButton(), nullptr);
  offline->pinButton()->click();
  ASSERT_TRUE(
      platform::testing::runUntil([&] { return !offline->pinned() && !offline->pinning(); }));
  EXPECT_FALSE(std::filesystem::exists(stored));
  EXPECT_EQ(offline->pinButton(), nullptr) << "offline and nothing stored: no button";

  // Folders have no place for an offline preview.
  EXPECT_EQ(panel({row(dir.path() + "/", FileKind::Folder), false, ""})->pinButton(), nullptr);
}

TEST_F(InspectorPanelTest, FactsLayOutWithinTheViewport) {
  // Long words without a place to break, many facts (so the area scrolls),
  // and a long device name.
  BrowserFile hit =
      row("/home/u/archive_2024_quarterly_reports_final_version/"
          "a_very_long_file_name_without_any_spaces_at_all.pdf",
          FileKind::Document);
  // The device name is long but has spaces, so it can wrap, unlike the file name.
  hit.device.rawValue = "外接硬盘 Backup Drive Number Two";
  answer_.lines = {};
  for (int i = 0; i < 14; ++i) answer_.lines.push_back("第 " + std::to_string(i + 1) + " 项信息");
  struct Case {
    const char* what;
    int height;
  };
  // The fourteen facts overflow a panel 640 high and fit in one 1400 high. Both are needed,
  // because a vertical scroll bar takes room from the facts.
  for (Case c : {Case{"the area scrolls", 640}, Case{"everything fits", 1400}}) {
    SCOPED_TRACE(c.what);
    auto p = panel({hit, false, "", false, true, [] {}});
    p->resize(InspectorPanel::kWidth, c.height);
    p->show();
    turn();
    clock_.advance(220ms);
    // The inspection's rows have been added once there are more than ten texts. They still need
    // the turns below to be laid out before anything is measured.
    ASSERT_TRUE(platform::testing::runUntil([&] { return p->texts().size() > 10; }));
    for (int i = 0; i < 4; ++i) turn();  // the new rows show, then the scroll bar
    QScrollArea* scroll = p->factsArea();
    ASSERT_TRUE(scroll);
    QWidget* viewport = scroll->viewport();
    EXPECT_EQ(scroll->widget()->width(), viewport->width()) << "no sideways overflow";
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    const bool scrolls = scroll->verticalScrollBar()->isVisible();
    EXPECT_EQ(scrolls, c.height < 1000);
    // With a scroll bar showing, the parts also have to keep kScrollGap free at the right; without
    // one they may use the full width.
    const int right = viewport->width() - (scrolls ? InspectorPanel::kScrollGap : 0);
    for (QWidget* part : scroll->widget()->findChildren<QWidget*>()) {
      if (!part->isVisible() || part->parentWidget() == nullptr) continue;
      // Scroll bars and the inner widgets of a text edit are placed by their owners and not by the
      // panel's layout, so the limit does not apply to them.
      if (part->inherits("QScrollBar") || part->parentWidget()->inherits("QTextEdit")) continue;
      // The parts are nested at different depths, so their positions are converted to the
      // coordinates of the scrolled widget before they are compared.
      const QRect box(part->mapTo(scroll->widget(), QPoint(0, 0)), part->size());
      // QRect::right() is the last column inside the box: a part 100 wide at 0 ends at 99, hence
      // the limit of right - 1.
      EXPECT_LE(box.right(), right - 1) << part->metaObject()->className();
      if (auto* label = qobject_cast<QLabel*>(part); label && label->wordWrap()) {
        // A wrapped label that is lower than its text needs at this width would cut off its last
        // line.
        EXPECT_GE(label->height(), label->heightForWidth(label->width()))
            << label->text().toStdString() << ": every line shows";
      }
    }
    for (auto* text : p->findChildren<QTextEdit*>()) {
      // Document sizes are fractions while widgets have whole pixels, so half a pixel is allowed.
      EXPECT_LE(text->document()->size().width(), text->viewport()->width() + 0.5)
          << text->toPlainText().toStdString();
    }
    EXPECT_TRUE(p->texts().contains(QString::fromStdString(hit.directory())));
    EXPECT_TRUE(p->grab().save(
        QStringLiteral(PW_SCREENS_DIR "/inspector_panel_long_%1.png").arg(c.height)));
  }
}

TEST_F(InspectorPanelTest, ALongNameEndsItsSecondLineInAnEllipsis) {
  // The name's text: the whole name, or cut with the name as its tooltip.
  auto nameText = [](InspectorPanel& p, const QString& name) -> QTextEdit* {
    for (auto* text : p.findChildren<QTextEdit*>()) {
      if (text->toPlainText() == name || text->toolTip() == name) return text;
    }
    return nullptr;
  };
  auto lines = [](QTextEdit* text) {
    int n = 0;
    // Each line break in the name starts a new block, and a long block wraps into several lines.
    // Adding up the laid-out lines of all blocks counts both kinds; the number of blocks alone
    // would miss the wrapping.
    for (QTextBlock b = text->document()->begin(); b.isValid(); b = b.next()) {
      n += b.layout()->lineCount();
    }
    return n;
  };
  struct Case {
    const char* what;
    std::string name;
    bool cut;
    const char* screen;
  };
  // The cut names exceed two lines in different ways: by wrapping at spaces, by one word with no
  // place to break, and by line breaks of their own together with wrapping.
  const std::vector<Case> cases = {
      {"a short name shows whole", "季度报告.pdf", false, nullptr},
      {"words over four lines",
       "2024 年第三季度 各地区 销售 数据 汇总 与 分析 报告 最终 审定 版本 含 附录 与 图表 说明 "
       "以及 会议 纪要.pdf",
       true, "inspector_panel_name_cut"},
      {"one long word", std::string(120, 'x') + ".pdf", true, nullptr},
      {"line breaks and a long second line",
       "第一行\n第二行的内容很长很长很长很长很长很长很长很长很长很长很长很长很长很长\n第三行.txt",
       true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = panel({row("/home/u/" + c.name, FileKind::Document), false, ""});
    p->resize(InspectorPanel::kWidth, 640);
    p->show();
    turn();
    const QString full = QString::fromStdString(c.name);
    QTextEdit* text = nameText(*p, full);
    ASSERT_TRUE(text);
    EXPECT_LE(lines(text), 2) << text->toPlainText().toStdString();
    // Two lines are not enough if the widget is too low to show them, so the height of the text is
    // checked as well.
    EXPECT_LE(text->document()->size().height(), text->height() + 0.5) << "every line shows";
    if (c.cut) {
      EXPECT_TRUE(text->toPlainText().endsWith(QStringLiteral("…")))
          << text->toPlainText().toStdString();
      EXPECT_EQ(lines(text), 2);
      EXPECT_EQ(text->toolTip(), full);
      // What shows is the name's start, as far as the cut.
      QString shown = text->toPlainText();
      shown.chop(1);
      // Once the ellipsis is off, spaces and line breaks are made equal in both texts, because the
      // shown name may break its line where the full name has a space. What remains has to match
      // the name character by character.
      shown.replace(QLatin1Char(' '), QLatin1Char('\n'));
      QString start = full.left(shown.size());
      start.replace(QLatin1Char(' '), QLatin1Char('\n'));
      EXPECT_EQ(shown, start);
    } else {
      EXPECT_EQ(text->toPlainText(), full);
      // A name shown whole needs no tooltip; a cut one carries the full name there, which is also
      // how nameText finds it.
      EXPECT_TRUE(text->toolTip().isEmpty());
    }
    if (c.screen) {
      EXPECT_TRUE(p->grab().save(QStringLiteral(PW_SCREENS_DIR "/%1.png").arg(c.screen)));
    }
  }
}

TEST_F(InspectorPanelTest, Screenshot) {
  BrowserFile hit = row("/home/u/文档/季度报告.pdf", FileKind::Document);
  hit.excerpt = "本季度的报告显示，销售额增长。报告的附录列出各地区数据。";
  hit.tags = {"红", "工作"};
  answer_.lines = {"共 12 页"};
  // Counts from 0, so the button in the picture names page 5.
  answer_.page = 4;
  auto p = panel({hit, false, "报告", false, true, [] {}});
  p->resize(InspectorPanel::kWidth, 720);
  p->show();
  turn();
  clock_.advance(220ms);
  ASSERT_TRUE(platform::testing::runUntil([&] { return p->pageButton() != nullptr; }));
  // The page button exists as soon as the details arrive; the short wait lets the new rows be laid
  // out and painted before the picture is taken.
  QTest::qWait(20);
  EXPECT_TRUE(p->grab().save(PW_SCREENS_DIR "/inspector_panel.png"));
}

}  // namespace
}  // namespace pw::inspector
