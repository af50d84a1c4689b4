// A temporary world for file edits: a folder to work in, a data folder and a
// Trash of its own, and a transfer control on a fixed clock.
#pragma once

#include <unistd.h>

#include <dirent.h>

#include <set>
#include <string>

#include <QFile>
#include <QString>
#include <QUrl>

#include <gtest/gtest.h>

#include "fileops/file_edit.h"
#include "fileops/file_operations.h"
#include "fileops_support.h"
#include "test_support.h"

namespace pw::fileops::testing {

using platform::testing::exists;
using platform::testing::lstatOf;
using platform::testing::readFile;
using platform::testing::run;
using platform::testing::TempDir;
using platform::testing::writeFile;

inline std::string realOf(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : p;
}

// The names in `folder`, as the file system holds them.
inline std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") names.insert(n);
    ::closedir(d);
  }
  return names;
}

// Names in a folder that start with ".parrowind-".
inline int stagingLeft(const std::string& folder) {
  int n = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).starts_with(".parrowind-")) ++n;
    ::closedir(d);
  }
  return n;
}

class EditFixture : public ::testing::Test {
 protected:
  EditFixture() : root_(realOf(dir_.path())) {
    env_.dataFolder = root_ + "/data/org.parrowind.Parrowind";
    env_.trash = platform::TrashSettings{root_ + "/xdg", ::getuid()};
    env_.mounts = [] { return platform::MountPoints::current().value_or(platform::MountPoints()); };
    env_.sys = &sys_;
  }

  std::string path(const std::string& name) const { return root_ + "/" + name; }
  QUrl url(const std::string& name) const {
    return QUrl::fromLocalFile(QString::fromStdString(path(name)));
  }
  static std::string pathOf(const QUrl& u) { return localPath(u); }
  FileItem item(const std::string& name) const {
    struct stat st;
    ::lstat(path(name).c_str(), &st);
    return FileItem(url(name), st.st_ino);
  }
  EditResult<FileChange> perform(const FileEdit& e, bool skip = false) {
    return e.perform(control_, skip, env_);
  }
  // Performs the change's undo edit.
  EditResult<FileChange> undo(const EditResult<FileChange>& change) {
    EXPECT_TRUE(change.has_value());
    EXPECT_TRUE(change && change->undo.has_value());
    if (!change || !change->undo) return fail(platform::posixError(EINVAL));
    return perform(*change->undo);
  }

  // Carries out edits in this world (for a queue under test).
  FileOperations::Perform performHere() {
    return [this](const FileEdit& e, TransferControl& control, bool skip) {
      return e.perform(control, skip, env_);
    };
  }

  TempDir dir_;
  std::string root_;
  platform::FaultySystemCalls sys_;
  EditEnvironment env_;
  double now_ = 100;
  TransferControl control_{[this] { return now_; }, sys_};
};

// Submits a normal batch and runs the event loop until its report arrives.
inline FileReport runBatch(FileOperations& ops, Batch edits) {
  std::optional<FileReport> report;
  ops.submit(std::move(edits), false, false, false, [&](const FileReport& r) { report = r; });
  EXPECT_TRUE(platform::testing::runUntil([&] { return report.has_value(); }));
  return report.value_or(FileReport{});
}

// The description of a failed result, or "ok".
template <typename T>
std::string outcome(const EditResult<T>& r) {
  if (r) return "ok";
  if (isSkipped(r.error())) return "skipped";
  return r.error().description;
}

}  // namespace pw::fileops::testing
