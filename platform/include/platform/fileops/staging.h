// The hidden staging folders of copies in progress (".parrowind-<UUID>",
// beside the copy's destination), and the clean-up of those whose copy was
// killed with its process. Each folder holds a small marker, "owner", that
// names the process that made it; a record of each folder is kept in a
// folder of the application's data home while the copy runs. A staging
// folder is removed by someone else only when its marker is ours and its
// owner has ended; a folder without our marker is never touched.
//
// The marker, a text file of four lines:
//   parrowind staging 1
//   pid <decimal process id>
//   boot <the boot id of /proc/sys/kernel/random/boot_id>
//   start <the process's start time in clock ticks since boot, from /proc/<pid>/stat>
// A process is the owner while it runs in the same boot with that id and that
// start time (so a recycled process id is not mistaken for the owner).
//
// A record is a file named by the staging folder's UUID holding the folder's
// absolute path (bytes, nothing else).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fileops/system_calls.h"

namespace pw::platform {

// The process a staging folder belongs to.
struct StagingOwner {
  pid_t pid = 0;
  std::string boot;    // boot id
  uint64_t start = 0;  // start time in clock ticks since boot

  // This process (read once per process).
  static StagingOwner self();
  // The marker's text, and back (none for anything else: the whole text must
  // be the four lines, numbers in plain decimal, a boot id of 36 characters).
  std::string encode() const;
  static std::optional<StagingOwner> decode(std::string_view text);
  // True while the owner runs. When this cannot be told (no /proc), true.
  bool running() const;

  friend bool operator==(const StagingOwner&, const StagingOwner&) = default;
};

// True for names of the form ".parrowind-" followed by an upper-case UUID.
bool isStagingName(std::string_view name);
// A new such name.
std::string stagingName();

class StagingArea {
 public:
  // `records` is the folder of records (made, 0700, on first use); empty
  // keeps no records. `owner` is the owner written into new markers.
  explicit StagingArea(std::string records, SystemCalls& sys = real_system_calls(),
                       StagingOwner owner = StagingOwner::self());

  // Makes a staging folder in the existing folder `parent`: recorded first,
  // then made (0700), then marked. Returns its path. A record that cannot be
  // written does not stop the copy (the folder check before copies still
  // finds the folder).
  Result<std::string> make(const std::string& parent);
  // Removes a folder made by make(), with everything in it (read-only
  // folders of our own included), then its record. False when some of it
  // stayed: the record stays too, for the next start's sweepRecorded().
  bool discard(const std::string& staging);

  // Removes the staging folders directly inside `folder` whose marker is ours
  // and whose owner has ended, each with its record. Returns how many went.
  size_t sweep(const std::string& folder);
  // The same for every recorded folder, wherever it lies. A record is dropped
  // only once its folder is gone (removed now, or gone before), and records
  // that are not of staging folders are dropped. A recorded folder without a
  // marker is removed only while it is empty (a copy killed between making
  // and marking it). Returns how many folders went.
  size_t sweepRecorded();

  const std::string& records() const { return records_; }

 private:
  enum class Verdict { orphan, alive, foreign };
  // What the staging folder `name` in the open folder `dirfd` is.
  Verdict judge(int dirfd, const std::string& name);
  void forget(const std::string& staging);

  std::string records_;
  SystemCalls& sys_;
  StagingOwner owner_;
};

}  // namespace pw::platform
