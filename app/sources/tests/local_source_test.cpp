/*
 * Checks LocalSource against a real scratch folder and a catalogue kept in a temporary data home.
 * The fixture turns a folder on disk into a SavedFolder record, restore() opens a source from that
 * record, and further sources are then built over the same catalogue to see which values they
 * share and which belong to one object. The second test blocks the store folder to see how a
 * failure comes back.
 */
#include "sources/local_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace pw::sources {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;

class LocalSourceTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp's path, so it has to stay declared after tmp.
  ScopedEnv data{"XDG_DATA_HOME", tmp / "data"};

  // `path` must exist before the call, since the record takes its inode from stat.
  SavedFolder folderOf(const std::string& path) {
    std::filesystem::create_directories(SavedFolder::directory());
    struct stat st {};
    ::stat(path.c_str(), &st);
    return SavedFolder{QUuid::createUuid(), path, {}, std::nullopt, st.st_ino,
                       StorageKind::mac,    false};
  }
};

TEST_F(LocalSourceTest, RestoreOpensTheCatalogueInTheLocationsStoreFolder) {
  std::filesystem::create_directories(tmp / "root/docs");
  std::ofstream(tmp / "root/docs/a.txt") << "hello";
  SavedFolder saved = folderOf(tmp / "root");
  WorkCancellation cancel{platform::Cancellation()};
  auto source = LocalSource::restore(saved, cancel);
  ASSERT_TRUE(source.has_value()) << source.error().description;
  EXPECT_TRUE(std::filesystem::is_directory(saved.store()));
  EXPECT_EQ((*source)->saved(), saved);
  EXPECT_EQ((*source)->access(), nullptr);
  EXPECT_TRUE((*source)->stats().building) << "a new catalogue has its first crawl ahead";
  EXPECT_FALSE((*source)->withText());
  EXPECT_EQ((*source)->device().sourceID, saved.id);

  // A new object for the same location has a new id; the metadata id carries
  // over only when passed on.
  LocalSource next(saved, nullptr, (*source)->catalog());
  LocalSource carried(saved, nullptr, (*source)->catalog(), (*source)->metadataID());
  EXPECT_NE(next.id(), (*source)->id());
  EXPECT_NE(next.metadataID(), (*source)->metadataID());
  EXPECT_EQ(carried.metadataID(), (*source)->metadataID());

  // Statistics are those of the moment an object is made.
  struct stat st {};
  // The scan root needs the folder's device as well as its inode; the record holds just the inode,
  // so the device is read here.
  ASSERT_EQ(::stat(saved.path.c_str(), &st), 0);
  bindings::Cancellation core;
  (*source)->catalog()->refresh(true, {}, bindings::ScanRoot{{}, {}, st.st_dev, saved.inode}, core);
  EXPECT_FALSE((*source)->withText());
  EXPECT_TRUE(LocalSource(saved, nullptr, (*source)->catalog()).withText());
}

TEST_F(LocalSourceTest, CoreFailuresKeepTheirMessage) {
  SavedFolder saved = folderOf(tmp.path());
  // The catalogue folder cannot be made where a file stands.
  std::ofstream(saved.store()) << "in the way";
  WorkCancellation cancel{platform::Cancellation()};
  auto source = LocalSource::restore(saved, cancel);
  ASSERT_FALSE(source.has_value());
  // A failure in the core arrives as a plain platform error: fixed domain, code 1, and the text as
  // the part that tells what happened.
  EXPECT_EQ(source.error().domain, "Parrowind");
  EXPECT_EQ(source.error().code, 1);
  EXPECT_FALSE(source.error().description.empty());
}

}  // namespace
}  // namespace pw::sources
