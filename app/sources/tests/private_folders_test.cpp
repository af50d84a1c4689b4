// Every folder the application makes under its data and configuration homes
// is its owner's alone, whatever the umask: the catalogues, the text of the
// documents in the content indexes, the settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/paths.h"
#include "platform/settings_store.h"
#include "sources/folder_access.h"
#include "sources/local_source.h"
#include "test_support.h"

namespace pw::sources {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(PrivateFoldersTest, AFreshHomesFoldersAreTheOwnersAloneUnderUmask022) {
  TempDir tmp;
  // A fresh account: not even the homes exist yet.
  ScopedEnv data{"XDG_DATA_HOME", tmp / "home/.local/share"};
  ScopedEnv config{"XDG_CONFIG_HOME", tmp / "home/.config"};
  const mode_t old = ::umask(022);
  std::filesystem::create_directories(tmp / "docs");
  std::ofstream(tmp / "docs/notes.txt") << "private words";

  // A location: its access makes the data folder, its catalogue the store
  // folder, and indexing its text the content index's folder.
  auto access = FolderAccess::open(tmp / "docs", nullptr, std::nullopt, false);
  ASSERT_TRUE(access.has_value()) << access.error().description;
  const SavedFolder saved = (*access)->saved();
  WorkCancellation cancel{platform::Cancellation()};
  auto source = LocalSource::restore(saved, cancel);
  ASSERT_TRUE(source.has_value()) << source.error().description;
  struct stat root {};
  ASSERT_EQ(::stat(saved.path.c_str(), &root), 0);
  bindings::ScanRoot scan{{}, {}, root.st_dev, saved.inode};
  bindings::Cancellation core;
  (*source)->catalog()->refresh(true, {}, scan, core);
  (*source)->catalog()->processBatch(scan, core);
  ASSERT_EQ((*source)->catalog()->stats().textFiles, 1u) << "the text was indexed";

  // The settings.
  platform::SettingsStore settings(platform::configDirectory() + "/defaults.json");
  ASSERT_TRUE(settings.set("searchPaused", false));

  const std::string folders[] = {
      tmp / "home",  tmp / "home/.local",     SavedFolder::directory(),
      saved.store(), saved.store() + "/text", platform::configDirectory(),
  };
  for (const auto& folder : folders) EXPECT_EQ(modeOf(folder), 0700u) << folder;
  ::umask(old);
}

}  // namespace
}  // namespace pw::sources
