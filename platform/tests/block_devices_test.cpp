#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/mounts.h"
#include "test_support.h"

namespace pw::platform {
namespace {

using testing::TempDir;

// An ext4 image of 8 MiB with the given UUID and label; false when it could
// not be made.
bool makeImage(const std::string& path, const std::string& uuid, const std::string& label) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  std::filesystem::resize_file(path, 8 << 20);
  const std::string command =
      "mkfs.ext4 -q -F -U " + uuid + " -L " + label + " " + path + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A loop device of this test, read-only so that its medium may be swapped,
// that detaches itself when the test closes it.
class LoopDevice {
 public:
  // Attaches `image`; check attached() and why().
  explicit LoopDevice(const std::string& image) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
      why_ = std::string("/dev/loop-control: ") + std::strerror(errno);
      return;
    }
    const int backing = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    // Other processes take loop devices too: a free one may be gone again.
    for (int attempt = 0; attempt < 20 && fd_ < 0 && backing >= 0; ++attempt) {
      const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) {
        why_ = std::string("no free loop device: ") + std::strerror(errno);
        break;
      }
      path_ = "/dev/loop" + std::to_string(number);
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        why_ = path_ + ": " + std::strerror(errno);
        break;
      }
      loop_config config{};
      config.fd = static_cast<__u32>(backing);
      config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
      if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
        fd_ = fd;
        break;
      }
      why_ = "attaching " + path_ + ": " + std::strerror(errno);
      ::close(fd);
      if (errno != EBUSY) break;
    }
    if (backing >= 0) ::close(backing);
    ::close(control);
  }
  ~LoopDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool attached() const { return fd_ >= 0; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

  // Puts `image` (of the same size) in place of the medium attached now.
  bool swap(const std::string& image) {
    const int backing = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (backing < 0) return false;
    const bool swapped = ::ioctl(fd_, LOOP_CHANGE_FD, backing) == 0;
    ::close(backing);
    return swapped;
  }

 private:
  int fd_ = -1;
  std::string path_;
  std::string why_;
};

// The UUID and label of a volume are read from the medium in the drive, not
// from what was seen of the device before: right after one medium is swapped
// for another on the same device node, the second one's come back.
TEST(SystemBlockDevicesTest, ASwappedMediumGivesItsOwnUuidAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices can only be made by root";
  TempDir tmp;
  const std::string first = tmp / "first.img";
  const std::string second = tmp / "second.img";
  const std::string firstUuid = "0d5f3c1e-7a2b-4c8d-9e6f-112233445566";
  const std::string secondUuid = "9a8b7c6d-5e4f-4a3b-8c2d-665544332211";
  ASSERT_TRUE(makeImage(first, firstUuid, "FIRST"));
  ASSERT_TRUE(makeImage(second, secondUuid, "SECOND"));

  LoopDevice loop(first);
  if (!loop.attached()) GTEST_SKIP() << "no loop device could be made here: " << loop.why();
  SystemBlockDevices disks;
  EXPECT_EQ(disks.uuid(loop.path()), firstUuid);
  EXPECT_EQ(disks.label(loop.path()), "FIRST");
  ASSERT_TRUE(loop.swap(second)) << std::strerror(errno);
  EXPECT_EQ(disks.uuid(loop.path()), secondUuid);
  EXPECT_EQ(disks.label(loop.path()), "SECOND");
  // A fresh reader agrees, and so does the first one again.
  SystemBlockDevices other;
  EXPECT_EQ(other.uuid(loop.path()), secondUuid);
  ASSERT_TRUE(loop.swap(first));
  EXPECT_EQ(disks.uuid(loop.path()), firstUuid);
}

}  // namespace
}  // namespace pw::platform
