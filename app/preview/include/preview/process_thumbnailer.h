// The generator of the application: each thumbnail is made by a child
// process running the thumbnailer program, which writes a PNG to its
// standard output. A child that runs past its time limit, or whose request
// is cancelled, is killed and gives no image.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <map>
#include <memory>

#include "preview/thumbnails.h"

namespace pw::preview {

class ProcessThumbnailer final : public ThumbnailGenerator {
 public:
  // Runs `program` with `arguments` followed by the file's path, the box's
  // width and its height.
  explicit ProcessThumbnailer(QString program, QStringList arguments = {},
                              std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~ProcessThumbnailer() override;

  // The thumbnailer installed beside the running program.
  static QString installedProgram();

  uint64_t generate(const std::string& path, QSize box, std::function<void(QImage)> done) override;
  void cancel(uint64_t id) override;

  // Children now running.
  size_t running() const { return jobs_.size(); }
  // Children killed at the time limit so far.
  int killed() const { return killed_; }

 private:
  struct Job {
    std::unique_ptr<QProcess> process;
    std::unique_ptr<QTimer> timer;
    std::function<void(QImage)> done;
  };
  void finish(uint64_t id, bool success);

  QString program_;
  QStringList arguments_;
  std::chrono::milliseconds limit_;
  std::map<uint64_t, Job> jobs_;
  uint64_t nextId_ = 1;
  int killed_ = 0;
};

}  // namespace pw::preview
