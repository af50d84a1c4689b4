#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "platform/mounts.h"

namespace pw::platform {

namespace {

// Reads the file to its end: the kernel raises POLLPRI again only after the
// changed table has been read.
void drain(int fd) {
  char buffer[8192];
  ::lseek(fd, 0, SEEK_SET);
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

MountMonitor::MountMonitor(const std::string& path, QObject* parent) : QObject(parent) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  drain(fd_);
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Exception, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    drain(fd_);
    ++revision_;
    emit changed();
  });
}

MountMonitor::~MountMonitor() {
  delete notifier_;
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pw::platform
