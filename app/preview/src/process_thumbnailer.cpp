/*
 * Runs one child process per request and keeps it in jobs_ under its id until it ends. Normal
 * exit, crash, kill and failed start all lead to finish(), which removes the job before anything
 * else, so a second signal for the same id finds nothing. The image is then posted to the main
 * thread.
 */
#include "preview/process_thumbnailer.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "platform/runtime/task.h"

namespace pw::preview {

ProcessThumbnailer::ProcessThumbnailer(QString program, QStringList arguments,
                                       std::chrono::milliseconds limit)
    : program_(std::move(program)), arguments_(std::move(arguments)), limit_(limit) {}

// Signals are cut first: otherwise a killed child would call finish(), which erases from jobs_
// while this loop walks it. Each child is waited for up to 5 seconds.
ProcessThumbnailer::~ProcessThumbnailer() {
  for (auto& [id, job] : jobs_) {
    job.process->disconnect();
    job.process->kill();
    job.process->waitForFinished(5000);
  }
}

// Falls back to the path set at build time, without checking that it exists.
QString ProcessThumbnailer::installedProgram() {
  QString beside = QCoreApplication::applicationDirPath() + "/parrowind-thumbnailer";
  if (QFileInfo(beside).isExecutable()) return beside;
  return QStringLiteral(PW_THUMBNAILER_BUILT);
}

uint64_t ProcessThumbnailer::generate(const std::string& path, QSize box,
                                      std::function<void(QImage)> done) {
  const uint64_t id = nextId_++;
  Job job;
  job.process = std::make_unique<QProcess>();
  job.timer = std::make_unique<QTimer>();
  job.done = std::move(done);
  job.process->setProgram(program_);
  // Passed as a list without a shell, so spaces or quotes in the path need no escaping.
  job.process->setArguments(arguments_ + QStringList{QString::fromStdString(path),
                                                     QString::number(box.width()),
                                                     QString::number(box.height())});
  job.process->setProcessChannelMode(QProcess::SeparateChannels);
  job.process->setStandardErrorFile(QProcess::nullDevice());
  job.timer->setSingleShot(true);
  QObject::connect(job.process.get(), &QProcess::finished,
                   [this, id](int code, QProcess::ExitStatus status) {
                     finish(id, status == QProcess::NormalExit && code == 0);
                   });
  // A child that never started emits no finished(), so it is ended here. Other errors are left
  // alone, since a crash is followed by finished().
  QObject::connect(job.process.get(), &QProcess::errorOccurred,
                   [this, id](QProcess::ProcessError e) {
                     if (e == QProcess::FailedToStart) finish(id, false);
                   });
  QObject::connect(job.timer.get(), &QTimer::timeout, [this, id] {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    ++killed_;
    it->second.process->kill();  // finished() follows
  });
  QProcess* process = job.process.get();
  QTimer* timer = job.timer.get();
  // The job must be in the map and its timer running before start(), because a failed start may
  // report at once and finish() has to find both.
  jobs_.emplace(id, std::move(job));
  timer->start(limit_);
  process->start();
  return id;
}

// Only kills the child: the job stays counted in running() until finished() arrives, which counts
// as a failure and delivers the null image.
void ProcessThumbnailer::cancel(uint64_t id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second.process->kill();
}

void ProcessThumbnailer::finish(uint64_t id, bool success) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  Job job = std::move(it->second);
  jobs_.erase(it);
  job.timer->stop();
  QImage image;
  // Output that does not decode as PNG also gives a null image, even after exit code 0.
  if (success) image = QImage::fromData(job.process->readAllStandardOutput(), "PNG");
  job.process->disconnect();
  // The process object may be inside its own signal: delete it later.
  job.process.release()->deleteLater();
  job.timer.release()->deleteLater();
  // Never from inside generate(): a failed start reports from its signal.
  auto done = std::move(job.done);
  platform::postToMain([done = std::move(done), image = std::move(image)] { done(image); });
}

}  // namespace pw::preview
