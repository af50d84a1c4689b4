/*
 * Runs inspect() on real files in a temporary folder and compares the facts it returns, then
 * checks the keyword highlight made by excerpt(). The fixture builds a mount table by hand that
 * declares parts of that folder to be an SMB share and a FUSE mount, so remote places are tested
 * without mounting anything. A test writes its files first, then takes a row, which records the
 * facts of that moment, and passes it to inspectRow together with the shared mount table and
 * cancellation. Pictures, sound and PDF files are generated in the tests, so the expected sizes,
 * dates and page counts are known exactly.
 */
#include "inspector/inspection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <filesystem>
#include <fstream>
#include <random>

#include "browser/media_facts.h"
#include "fake_block_devices.h"
#include "test_support.h"

namespace pw::inspector {

QApplication& application();

namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

const browser::Device kLocal{
    "计算机", sources::StorageKind::mac, "/", std::nullopt, std::nullopt, std::nullopt};
// Has the same root as kLocal and differs in name and storage kind, so a row that gives nothing
// here does so because of its device and not its path.
const browser::Device kNetwork{
    "NAS", sources::StorageKind::network, "/", std::nullopt, std::nullopt, std::nullopt};

// Bytes of a little-endian value.
void put16(std::string& out, uint16_t v) {
  // The low byte goes first: 0x0110 is written as 10 01.
  out += char(v & 0xff);
  out += char(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
// One IFD entry is 2 + 2 + 4 + 4 = 12 bytes, the size exifBlock counts on for its offsets. The
// last field holds the value itself if it fits in four bytes, otherwise the offset where the data
// lies.
void entry(std::string& out, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  put16(out, tag);
  put16(out, type);
  put32(out, count);
  put32(out, value);
}

// An Exif block written by hand: IFD0 with the camera model and a pointer
// to the Exif IFD, which holds the capture date. `broken` points the model
// far past the end of the block.
std::string exifBlock(const std::string& model, const std::string& date, bool broken) {
  // Offsets count from the "II" that starts the TIFF data, not from the "Exif" prefix. An IFD is a
  // 2-byte count, its 12-byte entries and a 4-byte link to the next one, so the Exif IFD starts at
  // 8 + 2 + 24 + 4 = 38 and the model at 38 + 2 + 12 + 4 = 56. For "Canon EOS R5", 12 characters
  // and a NUL, the date follows at 69. Changing the number of entries means changing these sums.
  const uint32_t ifd0 = 8, exifIfd = ifd0 + 2 + 2 * 12 + 4;
  const uint32_t modelAt = exifIfd + 2 + 12 + 4;
  const uint32_t dateAt = modelAt + uint32_t(model.size()) + 1;
  std::string tiff = "II";
  put16(tiff, 42);
  put32(tiff, ifd0);
  put16(tiff, 2);
  // Type 2 is text, whose count includes the closing NUL; type 4 below is a 32-bit number. The
  // texts used here are longer than four bytes, so their entries hold offsets.
  entry(tiff, 0x0110, 2, uint32_t(model.size()) + 1, broken ? 0x7fffff00 : modelAt);
  entry(tiff, 0x8769, 4, 1, exifIfd);
  put32(tiff, 0);
  put16(tiff, 1);
  entry(tiff, 0x9003, 2, uint32_t(date.size()) + 1, dateAt);
  put32(tiff, 0);
  tiff += model + '\0' + date + '\0';
  // The explicit length keeps the two NULs of the prefix; without it the string would end at the
  // first one.
  return std::string("Exif\0\0", 6) + tiff;
}

// A JPEG from Qt with `exif` as an APP1 segment right after its start.
std::string jpegWith(const QSize& size, const std::string& exif) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG");
  std::string jpeg = bytes.toStdString();
  if (exif.empty()) return jpeg;
  // The segment length counts its own two bytes but not the marker, and is big-endian, unlike the
  // TIFF data inside. The 95-byte block of "photo.jpg" gives 97, written as 00 61.
  const size_t length = exif.size() + 2;
  std::string app1 = "\xff\xe1";
  app1 += char(length >> 8);
  app1 += char(length & 0xff);
  // The first two bytes are the start-of-image marker, which has to stay in front of the inserted
  // segment.
  return jpeg.substr(0, 2) + app1 + exif + jpeg.substr(2);
}

class InspectionTest : public ::testing::Test {
 protected:
  InspectionTest() {
    application();
    // The mount table is matched by path, so its text needs the folder's real path even if the
    // temporary folder is reached through a link.
    root_ = fs::canonical(dir_.path()).string();
    for (const char* sub : {"/share", "/fuse"}) fs::create_directories(root_ + sub);
    struct stat st {};
    ::stat(root_.c_str(), &st);
    // The number comes from stat, so that the table's entry agrees with the device the test files
    // really lie on. The share and the FUSE mount are plain folders on that same device and carry
    // the same number; their paths and file system types set them apart.
    const std::string dev =
        std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    // The folder as a local disk with an SMB share and a FUSE mount inside.
    const std::string text = "20 1 " + dev + " / " + root_ + " rw - ext4 /dev/sda1 rw\n" +
                             "21 20 " + dev + " / " + root_ + "/share rw - cifs //nas/s rw\n" +
                             "22 20 " + dev + " / " + root_ + "/fuse rw - fuse.rclone r: rw\n";
    mounts_ = platform::MountTable::parse(text, devices_, "/home/u");
  }

  std::string path(const std::string& name) const { return root_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) {
    fs::create_directories(fs::path(path(name)).parent_path());
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  BrowserFile row(const std::string& name, const browser::Device& device = kLocal) const {
    // Folder rows end in a slash. symlink_status does not follow links, so a link to a folder gets
    // none.
    std::string p = path(name);
    if (fs::is_directory(fs::symlink_status(p))) p += "/";
    return BrowserFile::listing(p, browser::FileFacts::read(path(name)), device, root_);
  }
  FileDetails inspectRow(const BrowserFile& file, const std::string& keyword = "") {
    return inspect(file, keyword, mounts_, cancel_);
  }
  static std::vector<std::string> lines(const FileDetails& d) { return d.lines; }

  TempDir dir_;
  std::string root_;
  platform::testing::FakeBlockDevices devices_;
  // Initialised from devices_, so devices_ has to be declared above it. The constructor then
  // replaces this empty table with the one for root_.
  platform::MountTable mounts_ = platform::MountTable::parse("", devices_, "/home/u");
  platform::Cancellation cancel_;
};

TEST_F(InspectionTest, FoldersCountTheirVisibleItemsOnly) {
  fs::create_directories(path("empty"));
  for (const char* n : {"a", "b", "c", ".hidden", ".DS_Store"})
    write(std::string("mixed/") + n, "x");
  // Files in a subfolder are not counted: sub adds one to a, b and c, which makes the expected 4,
  // and the two dot files add nothing.
  for (int i = 0; i < 50; ++i) write("mixed/sub/f" + std::to_string(i), "x");
  fs::create_directories(path("full"));
  for (int i = 0; i < kMaxCountedItems; ++i) write("full/" + std::to_string(i), "");
  struct Case {
    std::string folder;
    std::string line;
  };
  const Case cases[] = {
      {"empty", "本层 0 个可见项目"},
      {"mixed", "本层 4 个可见项目"},
      {"full", "本层 10000 个可见项目"},
  };
  for (const auto& c : cases) {
    BrowserFile folder = row(c.folder);
    ASSERT_TRUE(folder.isDirectory) << c.folder;
    EXPECT_EQ(lines(inspectRow(folder)), std::vector<std::string>{c.line}) << c.folder;
  }
  // A folder with exactly kMaxCountedItems items still gets an exact count; one more turns it into
  // the "more than" line.
  write("full/one more", "");
  EXPECT_EQ(lines(inspectRow(row("full"))), std::vector<std::string>{"超过 10,000 个可见项目"});

  // A cancelled count stops before its first item.
  cancel_.cancel();
  EXPECT_EQ(lines(inspectRow(row("mixed"))), std::vector<std::string>{"本层 0 个可见项目"});
}

TEST_F(InspectionTest, RowsThatAreNotPlainLocalItemsGiveNothing) {
  write("docs/a.txt", "a");
  write("share/docs/b.txt", "b");
  write("fuse/docs/c.txt", "c");
  write("share/song.wav", "RIFF");
  fs::create_symlink(path("docs"), path("docs link"));
  fs::create_directories(path("Tool.app"));
  BrowserFile package = row("Tool.app");
  package.isPackage = true;
  // A row that still says folder, but the folder has become a link.
  BrowserFile stale = row("docs");
  // The stale row was taken while docs was a real folder. The rows in the table are built after
  // this swap, so they see the link.
  fs::rename(path("docs"), path("moved"));
  fs::create_symlink(path("moved"), path("docs"));
  struct Case {
    std::string what;
    BrowserFile file;
  };
  const Case cases[] = {
      {"a network device's row", row("moved", kNetwork)},
      {"a link to a folder", row("docs link")},
      {"a package", package},
      {"a folder replaced by a link", stale},
      {"a folder on an SMB share", row("share/docs")},
      {"a folder on a FUSE mount", row("fuse/docs")},
      {"a file on an SMB share", row("share/song.wav")},
      {"a missing folder", row("nowhere/")},
  };
  for (const auto& c : cases) EXPECT_EQ(inspectRow(c.file), FileDetails{}) << c.what;
  // The same folder as a plain local row does give its count, so the empty answers above come from
  // the device, the mount or the link.
  EXPECT_EQ(lines(inspectRow(row("moved"))), std::vector<std::string>{"本层 1 个可见项目"});
}

TEST_F(InspectionTest, PicturesTellTheirSizeAndCameraWithoutDecoding) {
  const std::string model = "Canon EOS R5", date = "2024:05:01 10:20:30";
  write("photo.jpg", jpegWith({64, 48}, exifBlock(model, date, false)));
  write("broken exif.jpg", jpegWith({30, 20}, exifBlock(model, date, true)));
  write("plain.jpg", jpegWith({16, 9}, ""));
  {
    QImage png(7, 5, QImage::Format_ARGB32);
    png.fill(Qt::transparent);
    ASSERT_TRUE(png.save(QString::fromStdString(path("clear.png"))));
  }
  write("not a picture.jpg", "just some text");
  struct Case {
    std::string name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"photo.jpg", {"64 × 48 像素", model, date}},
      {"broken exif.jpg", {"30 × 20 像素", date}},
      {"plain.jpg", {"16 × 9 像素"}},
      {"clear.png", {"7 × 5 像素"}},
      // Handed on to the document readers, which know nothing of it.
      {"not a picture.jpg", {}},
  };
  for (const auto& c : cases) {
    BrowserFile file = row(c.name);
    // The text file named .jpg counts as an image too, so its empty result comes from reading the
    // content and not from its kind.
    ASSERT_EQ(file.kind, browser::FileKind::Image) << c.name;
    FileDetails details = inspectRow(file);
    EXPECT_EQ(details.lines, c.lines) << c.name;
    EXPECT_TRUE(details.peaks.empty() && details.members.empty() && !details.page) << c.name;
  }
}

TEST_F(InspectionTest, DamagedPicturesNeverCrash) {
  // A photograph with camera data, cut short at every few bytes of its
  // Exif block and with bytes changed from a fixed seed: whatever is left
  // reads as a picture with fewer facts, or as no picture.
  const std::string good = jpegWith({40, 30}, exifBlock("Model X", "2024:01:02 03:04:05", false));
  std::mt19937 rng(20241219);
  int pictures = 0;
  for (int i = 0; i < 300; ++i) {
    std::string bytes = good;
    if (i % 2 == 0) {
      // The lengths run from 4 to 162: i = 2 gives 4 + 14 = 18, and i = 24 wraps round to 4 + 8 =
      // 12.
      bytes.resize(4 + (i * 7) % 160);  // inside the header and the Exif block
    } else {
      // Offsets start at 4, which spares the start marker and the APP1 marker; the segment's
      // length field is the first thing that can change.
      for (int n = 0; n < 4; ++n) bytes[4 + rng() % 150] = char(rng());
    }
    write("damaged.jpg", bytes);
    FileDetails details = inspectRow(row("damaged.jpg"));
    if (!details.lines.empty() && details.lines[0] == "40 × 30 像素") ++pictures;
  }
  EXPECT_GT(pictures, 0) << "some changes leave the picture readable";
}

TEST_F(InspectionTest, MediaAndDocumentsGoToTheirReaders) {
  // One second of 8 kHz mono silence as a WAV file.
  std::string wav = "RIFF";
  const uint32_t samples = 8000;
  // The RIFF size leaves out its own first 8 bytes: 36 bytes of remaining header and 8000 samples
  // of 2 bytes make 16036.
  put32(wav, 36 + samples * 2);
  wav += "WAVEfmt ";
  put32(wav, 16);
  // The two ones mean different things: uncompressed PCM, then a single channel. The byte rate
  // below follows from 8000 samples × 1 channel × 2 bytes = 16000.
  put16(wav, 1);
  put16(wav, 1);
  put32(wav, 8000);
  put32(wav, 16000);
  put16(wav, 2);
  put16(wav, 16);
  wav += "data";
  put32(wav, samples * 2);
  wav += std::string(samples * 2, '\0');
  write("tone.wav", wav);
  write("fuse/tone.wav", wav);
  {
    // The inner scope ends the drawing before the file is read. The painter is declared last and
    // so destroyed first, while its writer still exists.
    QPdfWriter writer(QString::fromStdString(path("notes.pdf")));
    QPainter painter(&writer);
    painter.drawText(QPointF(400, 800), "first page");
    writer.newPage();
    painter.drawText(QPointF(400, 800), "the Keyword is here");
  }

  BrowserFile audio = row("tone.wav");
  ASSERT_EQ(audio.kind, browser::FileKind::Audio);
  FileDetails media = inspectRow(audio);
  EXPECT_FALSE(media.lines.empty());
  EXPECT_EQ(media, browser::mediaDetails(audio, cancel_));
  // The same bytes that gave facts above give none from the FUSE folder, so the mount makes the
  // difference.
  EXPECT_EQ(inspectRow(row("fuse/tone.wav")), FileDetails{});

  FileDetails pdf = inspectRow(row("notes.pdf"), "keyword");
  ASSERT_FALSE(pdf.lines.empty());
  EXPECT_EQ(pdf.lines[0], "共 2 页");
  // Pages count from 0, so 1 is the second page. The search ignores letter case: "keyword" finds
  // "Keyword".
  EXPECT_EQ(pdf.page, 1);
}

TEST_F(InspectionTest, InBackgroundForTheTaskThatAwaitsIt) {
  write("folder/a", "a");
  write("folder/b", "b");
  std::optional<FileDetails> got;
  // The row is a parameter and lives in the coroutine's frame across the wait. The result is
  // written through a pointer to got, which has to stay alive until runUntil has seen it.
  auto task = [](BrowserFile file, std::optional<FileDetails>* out) -> platform::Task<void> {
    *out = co_await inspectInBackground(std::move(file), "");
  };
  platform::spawn(task(row("folder"), &got));
  ASSERT_TRUE(platform::testing::runUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got->lines, std::vector<std::string>{"本层 2 个可见项目"});
}

TEST(ExcerptTest, HighlightsTheFirstOccurrenceOnly) {
  struct Case {
    QString text, keyword;
    qsizetype start, length;
  };
  // No match, or no keyword, is start -1 with length 0. Letter case is ignored, and a text with
  // several matches reports the first.
  const Case cases[] = {
      {"the report and the report again", "REPORT", 4, 6},
      {"no keyword given", "", -1, 0},
      {"nothing matches here", "absent", -1, 0},
      {"Café au lait", "CAFÉ", 0, 4},
      {"Cafe au lait", "café", -1, 0},  // accents still count
      {"报告：季度报告", "报告", 0, 2},
  };
  for (const auto& c : cases) {
    StyledText styled = excerpt(c.text, c.keyword);
    EXPECT_EQ(styled.text, c.text);
    EXPECT_EQ(styled.start, c.start) << c.text.toStdString();
    EXPECT_EQ(styled.length, c.length) << c.text.toStdString();
  }
  StyledText styled = excerpt("a <b> and B", "b");
  EXPECT_EQ(styled.background, QColor::fromRgbF(1, 1, 0, 0.4f));
  // Positions refer to the plain text, where b is at index 3; escaping must not shift the
  // highlight. The later B matches as well but stays unmarked.
  EXPECT_EQ(styled.html(),
            "a &lt;<span style=\"background-color: rgba(255, 255, 0, 0.4)\">b</span>&gt; and B");
  EXPECT_EQ(excerpt("line one\nline <two>", "").html(), "line one<br>line &lt;two&gt;");
}

}  // namespace
}  // namespace pw::inspector
