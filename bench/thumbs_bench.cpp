// Thumbnails of large photographs and short videos from a cold thumbnail
// cache: ours (the thumbnailer child processes, four at a time, through the
// desktop's cache as the application loads them) against `vipsthumbnail`
// for the pictures and `ffmpegthumbnailer` for the videos, each also run four
// at a time, in one run. Prints thumbnails per second and the time to the
// first thumbnail of each.
//
//   bench_thumbs [--pictures N] [--videos N] [--rounds N] [--dir PATH]
//
// The defaults are the full sizes (2,000 12-megapixel JPEGs, 200 five-second
// 720p videos, one round) in the current folder. "Cold" means an empty
// thumbnail cache and new processes; the files themselves may be in the page
// cache after they are written.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "platform/runtime/task.h"
#include "preview/process_thumbnailer.h"
#include "preview/thumbnails.h"
#include "run_command.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  int pictures = 2000;
  int videos = 200;
  int rounds = 1;
  std::string dir = ".";
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// What one tool did over one set of files.
struct Outcome {
  int made = 0;
  double first = 0;  // seconds to the first thumbnail
  double total = 0;  // seconds to the last
  double rate() const { return total > 0 ? made / total : 0; }
};

// `count` 4000 × 3000 JPEGs, each with its own number drawn on a gradient.
std::vector<std::string> make_pictures(const std::string& dir, int count) {
  fs::create_directories(dir);
  QImage base(4000, 3000, QImage::Format_RGB32);
  {
    QPainter p(&base);
    QLinearGradient g(0, 0, 4000, 3000);
    g.setColorAt(0, QColor(0x20, 0x60, 0xa0));
    g.setColorAt(1, QColor(0xe0, 0xa0, 0x30));
    p.fillRect(base.rect(), g);
    for (int i = 0; i < 400; ++i)
      p.fillRect((i * 7919) % 3900, (i * 104729) % 2900, 100, 100,
                 QColor::fromHsv(i % 360, 200, 200));
  }
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    std::string path = dir + "/photo-" + std::to_string(i) + ".jpg";
    if (!fs::exists(path)) {
      QImage image = base;
      QPainter p(&image);
      p.setFont(QFont("Sans", 200));
      p.drawText(200, 400, QString::number(i));
      p.end();
      image.save(QString::fromStdString(path), "JPEG", 85);
    }
    paths.push_back(path);
  }
  return paths;
}

// One five-second 720p test video, copied `count` times.
std::vector<std::string> make_videos(const std::string& dir, int count) {
  fs::create_directories(dir);
  const std::string first = dir + "/clip-0.mp4";
  if (!fs::exists(first)) {
    pw::bench::run_command(
        {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc=duration=5:size=1280x720:rate=25", "-pix_fmt", "yuv420p", "-y", first},
        {true, true});
  }
  std::vector<std::string> paths{first};
  for (int i = 1; i < count; ++i) {
    std::string path = dir + "/clip-" + std::to_string(i) + ".mp4";
    if (!fs::exists(path)) fs::copy_file(first, path);
    paths.push_back(path);
  }
  return paths;
}

pw::platform::Task<void> load_one(pw::preview::Thumbnails* thumbnails, std::string path,
                                  Clock::time_point start, Outcome* out, int* pending) {
  std::optional<QImage> image = co_await thumbnails->load(path, "bench-" + path, false);
  if (image) {
    if (out->made++ == 0) out->first = seconds_since(start);
    out->total = seconds_since(start);
  }
  --*pending;
}

// Ours: every load started at once, as a view full of icons does; the
// thumbnails take four slots.
Outcome ours(const std::vector<std::string>& files, const std::string& cache) {
  fs::remove_all(cache);
  fs::create_directories(cache);
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  pw::preview::ProcessThumbnailer generator(pw::preview::ProcessThumbnailer::installedProgram());
  pw::preview::Thumbnails thumbnails(generator);
  Outcome out;
  int pending = static_cast<int>(files.size());
  const Clock::time_point start = Clock::now();
  for (const auto& f : files) pw::platform::spawn(load_one(&thumbnails, f, start, &out, &pending));
  while (pending > 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return out;
}

// A peer tool, one process per file, four at a time.
template <typename Command>
Outcome peer(const std::vector<std::string>& files, const std::string& outDir, Command command) {
  fs::remove_all(outDir);
  fs::create_directories(outDir);
  Outcome out;
  std::mutex mutex;
  std::atomic<size_t> next = 0;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) {
        const std::string target = outDir + "/" + std::to_string(i) + ".png";
        if (pw::bench::run_command(command(files[i], target), {true, true}) != 0) continue;
        std::lock_guard lock(mutex);
        if (out.made++ == 0) out.first = seconds_since(start);
        out.total = seconds_since(start);
      }
    });
  }
  for (auto& t : workers) t.join();
  return out;
}

void report(const char* what, const char* tool, const Outcome& o, const Outcome& ref) {
  std::printf("%-9s %-18s %6d made  %8.1f /s  first %7.1f ms  total %7.2f s", what, tool, o.made,
              o.rate(), o.first * 1000, o.total);
  if (&o != &ref && o.rate() > 0) std::printf("  (ours %.2fx its time)", o.rate() / ref.rate());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--pictures") o.pictures = std::atoi(argv[i + 1]);
    if (a == "--videos") o.videos = std::atoi(argv[i + 1]);
    if (a == "--rounds") o.rounds = std::atoi(argv[i + 1]);
    if (a == "--dir") o.dir = argv[i + 1];
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  const std::string root = (fs::absolute(o.dir) / "bench_thumbs").lexically_normal().string();
  std::printf("making %d pictures and %d videos in %s\n", o.pictures, o.videos, root.c_str());
  const auto pictures = make_pictures(root + "/pictures", o.pictures);
  const auto videos = make_videos(root + "/videos", o.videos);

  for (int round = 0; round < o.rounds; ++round) {
    std::printf("round %d\n", round + 1);
    // Each round alternates which side goes first.
    Outcome mine, vips, mineVideo, ffmpeg;
    auto runPictures = [&] {
      mine = ours(pictures, root + "/cache");
      vips = peer(pictures, root + "/out", [](const std::string& in, const std::string& out) {
        return std::vector<std::string>{"vipsthumbnail", in, "-s", "256", "-o", out};
      });
    };
    auto runVideos = [&] {
      mineVideo = ours(videos, root + "/cache");
      ffmpeg = peer(videos, root + "/out", [](const std::string& in, const std::string& out) {
        return std::vector<std::string>{"ffmpegthumbnailer", "-i", in, "-o", out, "-s", "256"};
      });
    };
    if (round % 2 == 0) {
      runPictures();
      runVideos();
    } else {
      runVideos();
      runPictures();
    }
    report("pictures", "ours", mine, mine);
    report("pictures", "vipsthumbnail", vips, mine);
    report("videos", "ours", mineVideo, mineVideo);
    report("videos", "ffmpegthumbnailer", ffmpeg, mineVideo);
    std::fflush(stdout);
  }
  fs::remove_all(root + "/cache");
  fs::remove_all(root + "/out");
  return 0;
}
