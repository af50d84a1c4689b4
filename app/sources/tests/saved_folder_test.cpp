/*
 * Checks the saved list of locations as a file format and each record's own rules. Lists are
 * written by SavedFolder and read by Python's plistlib, or the other way round, so that an error
 * made alike in the encoder and the decoder does not go unnoticed. The later tests cover
 * containment, favourites, device names, cache sizes and resolving a record to its path. Data and
 * configuration homes lie in a temporary folder that is new for each test.
 */
#include "sources/saved_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "python.h"
#include "test_support.h"

namespace pw::sources {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using testing::runPython;

const QUuid kFirst = QUuid::fromString(QStringLiteral("0E0B5A8C-1111-4222-8333-444455556666"));
const QUuid kSecond = QUuid::fromString(QStringLiteral("9A7B1C2D-AAAA-4BBB-8CCC-DDDDEEEEFFFF"));

class SavedFolderTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv data{"XDG_DATA_HOME", tmp / "data"};
  ScopedEnv config{"XDG_CONFIG_HOME", tmp / "config"};

  // Not done for all tests up front, because some need the folder to be missing: read() then gives
  // an empty list, while save() fails.
  void makeDataFolder() { std::filesystem::create_directories(SavedFolder::directory()); }
  // Writes "folder.plist" with python3's plistlib from a Python literal.
  void writeWithPython(const std::string& literal) {
    makeDataFolder();
    std::string out = runPython("import plistlib\nvalue = " + literal + "\nopen(" + "'" +
                                SavedFolder::settings() + "'" +
                                ", 'wb').write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY))\n"
                                "print('ok')\n");
    // runPython returns only what was printed, so a script that fails shows up as the missing
    // "ok". The assertion ends this helper, not the test that called it.
    ASSERT_EQ(out, "ok\n");
  }
};

TEST_F(SavedFolderTest, ReadHandlesNoFileTheSingleDictionaryFormAndDuplicateIds) {
  auto none = SavedFolder::read();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  writeWithPython("[]");
  ASSERT_TRUE(SavedFolder::read().has_value());
  EXPECT_TRUE(SavedFolder::read()->empty());

  // A lone dictionary instead of an array is read as a list of one. The unknown key is ignored,
  // and the optional keys that are missing stay empty.
  writeWithPython(
      "{'id': '0E0B5A8C-1111-4222-8333-444455556666', 'path': '/home/u/文档', "
      "'bookmark': b'', 'inode': 42, 'extra': 'ignored'}");
  auto one = SavedFolder::read();
  ASSERT_TRUE(one.has_value()) << one.error().description;
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(
      (*one)[0],
      (SavedFolder{kFirst, "/home/u/文档", {}, std::nullopt, 42, std::nullopt, std::nullopt}));
  // With no location stored, the device counts as external.
  EXPECT_EQ((*one)[0].device().kind, StorageKind::external);

  // The paths and inodes differ, so the shared id alone makes the list invalid, and the whole list
  // is refused rather than one entry dropped.
  writeWithPython(
      "[{'id': '0E0B5A8C-1111-4222-8333-444455556666', 'path': '/a', 'bookmark': b'', 'inode': 1},"
      " {'id': '0E0B5A8C-1111-4222-8333-444455556666', 'path': '/b', 'bookmark': b'', 'inode': "
      "2}]");
  auto duplicate = SavedFolder::read();
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().code, 259);

  struct Bad {
    const char* literal;
  };
  // One fault each: an id that is not a UUID, no path, a location name that is not known in this
  // spelling, a bookmark of text instead of bytes, an array item that is not a dictionary, and a
  // number as the root.
  const Bad bad[] = {
      {"[{'id': 'not-a-uuid', 'path': '/a', 'bookmark': b'', 'inode': 1}]"},
      {"[{'id': '0E0B5A8C-1111-4222-8333-444455556666', 'bookmark': b'', 'inode': 1}]"},
      {"[{'id': '0E0B5A8C-1111-4222-8333-444455556666', 'path': '/a', 'bookmark': b'', "
       "'inode': 1, 'location': 'Mac'}]"},
      {"[{'id': '0E0B5A8C-1111-4222-8333-444455556666', 'path': '/a', 'bookmark': 'text', "
       "'inode': 1}]"},
      {"['just a string']"},
      {"42"},
  };
  for (const auto& b : bad) {
    writeWithPython(b.literal);
    auto result = SavedFolder::read();
    ASSERT_FALSE(result.has_value()) << b.literal;
    EXPECT_EQ(result.error().code, 259) << b.literal;
  }
}

TEST_F(SavedFolderTest, SavedListIsABinaryPlistThatPlistlibReads) {
  makeDataFolder();
  // The first record fills the optional volume, location and automatic fields and the second
  // leaves them empty. The first inode is 2^63 - 1, the largest a signed 64-bit integer can hold.
  std::vector<SavedFolder> folders = {
      {kFirst,
       "/home/u/文档",
       {1, 2, 3},
       "7F3A-19C2",
       9223372036854775807ull,
       StorageKind::external,
       true},
      {kSecond, "/", {}, std::nullopt, 2, std::nullopt, std::nullopt},
  };
  ASSERT_TRUE(SavedFolder::save(folders));
  std::ifstream in(SavedFolder::settings(), std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  // A binary property list begins with these eight bytes, the format's name and its version.
  EXPECT_EQ(head, "bplist00");

  // The items are sorted so that the order of keys in the file does not matter, and bytes are
  // printed as lists of numbers.
  std::string printed = runPython(
      "import plistlib\n"
      "for d in plistlib.load(open('" +
      SavedFolder::settings() +
      "', 'rb')):\n"
      "    print(sorted((k, v if not isinstance(v, bytes) else list(v)) for k, v in d.items()))\n");
  // The second record prints only four keys: empty optional fields are left out of the file, while
  // an empty bookmark is still written.
  EXPECT_EQ(printed,
            "[('automatic', True), ('bookmark', [1, 2, 3]), "
            "('id', '0E0B5A8C-1111-4222-8333-444455556666'), ('inode', 9223372036854775807), "
            "('location', 'external'), ('path', '/home/u/文档'), ('volume', '7F3A-19C2')]\n"
            "[('bookmark', []), ('id', '9A7B1C2D-AAAA-4BBB-8CCC-DDDDEEEEFFFF'), ('inode', 2), "
            "('path', '/')]\n");
  auto back = SavedFolder::read();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, folders);

  // An inode above 2^63 is kept as its 64-bit pattern (other readers see a
  // negative number) and comes back exactly.
  folders[0].inode = 18446744073709551615ull;
  ASSERT_TRUE(SavedFolder::save(folders));
  // 2^64 - 1 has all 64 bits set, which as a signed integer is -1; reading turns the same bits
  // back into the unsigned value.
  EXPECT_EQ(SavedFolder::read()->at(0).inode, 18446744073709551615ull);
}

TEST_F(SavedFolderTest, BirthTimesAreKeptBesideTheInodeAndOldListsStillRead) {
  // A list as written before birth times were kept: read without one.
  writeWithPython(
      "[{'id': '0E0B5A8C-1111-4222-8333-444455556666', 'path': '/a', 'bookmark': b'', "
      "'inode': 7, 'automatic': True}]");
  auto old = SavedFolder::read();
  ASSERT_TRUE(old.has_value()) << old.error().description;
  EXPECT_EQ(old->at(0).birth, std::nullopt);

  // Saved again with one, it holds the nanoseconds plistlib reads.
  std::vector<SavedFolder> folders = *old;
  // Far above 2^53, so the last digits survive only if the value is kept as an integer and does
  // not pass through a double.
  folders[0].birth = 1700000000123456789;
  ASSERT_TRUE(SavedFolder::save(folders));
  EXPECT_EQ(runPython("import plistlib\nprint(plistlib.load(open('" + SavedFolder::settings() +
                      "', 'rb'))[0]['birth'])\n"),
            "1700000000123456789\n");
  EXPECT_EQ(*SavedFolder::read(), folders);

  writeWithPython(
      "[{'id': '0E0B5A8C-1111-4222-8333-444455556666', 'path': '/a', 'bookmark': b'', "
      "'inode': 7, 'birth': 'soon'}]");
  // A missing birth time is fine, but one that is present with the wrong type makes the list
  // invalid.
  EXPECT_EQ(SavedFolder::read().error().code, 259) << "a birth time of the wrong type";
}

TEST_F(SavedFolderTest, SaveNeedsTheDataFolderAndLeavesTheOldListOnFailure) {
  // The data folder does not exist yet; save() reports that instead of making it.
  auto missing = SavedFolder::save({});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, 4);
  makeDataFolder();
  SavedFolder f{kFirst, "/a", {}, std::nullopt, 1, std::nullopt, std::nullopt};
  ASSERT_TRUE(SavedFolder::save({f}));
  SavedFolder bad = f;
  // The length of 4 is needed: without it the string would end at the zero byte and become "/a", a
  // valid path that saves without error.
  bad.path = std::string("/a\0b", 4);
  ASSERT_FALSE(SavedFolder::save({bad}).has_value());
  // The refused save left the file as the earlier one wrote it.
  EXPECT_EQ(*SavedFolder::read(), std::vector<SavedFolder>{f});
}

// A save killed midway leaves its temporary beside the list: the next read
// removes it, and nothing else there.
TEST_F(SavedFolderTest, AReadRemovesWhatASaveEndedMidwayLeft) {
  makeDataFolder();
  SavedFolder f{kFirst, "/a", {}, std::nullopt, 1, std::nullopt, std::nullopt};
  ASSERT_TRUE(SavedFolder::save({f}));
  const std::string list = SavedFolder::settings();
  // The list's own name followed by ".tmp-" and a suffix marks a leftover; the ".keep" file beside
  // it shares only the list's name and must stay.
  std::ofstream(list + ".tmp-Q9w8e7") << "bplist00";
  std::ofstream(list + ".keep") << "mine";
  // This read does the cleaning up, so it has to come before the two checks for the files.
  EXPECT_EQ(*SavedFolder::read(), std::vector<SavedFolder>{f});
  EXPECT_FALSE(std::filesystem::exists(list + ".tmp-Q9w8e7"));
  EXPECT_TRUE(std::filesystem::exists(list + ".keep"));
}

TEST_F(SavedFolderTest, DamagedListsGiveErrorsNeverACrash) {
  std::vector<SavedFolder> folders;
  for (int i = 0; i < 3; ++i) {
    folders.push_back({QUuid::createUuid(), "/media/u/Disk/" + std::to_string(i),
                       std::vector<uint8_t>(20, uint8_t(i)), "7F3A-19C2", uint64_t(1000 + i),
                       StorageKind::external, i % 2 == 0});
  }
  auto good = SavedFolder::encode(folders);
  ASSERT_TRUE(good.has_value());
  ASSERT_EQ(*SavedFolder::decode(*good), folders);
  size_t decoded = 0;
  // Tries each shorter length from 0 up to one byte less than the whole, so the empty input is
  // covered as well.
  for (size_t n = 0; n < good->size(); ++n) {
    auto result = SavedFolder::decode(std::span(good->data(), n));
    if (result)
      ++decoded;
    else
      EXPECT_EQ(result.error().code, 259);
  }
  EXPECT_EQ(decoded, 0u) << "a truncated list never decodes";
  // A fixed seed: mt19937 gives the same sequence everywhere, so the seed and round in a failure
  // message are enough to repeat it.
  const unsigned seed = 20261218;
  std::mt19937 rng(seed);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes = *good;
    // One to four flips, which may hit the same bit twice and so cancel out.
    int flips = 1 + int(rng() % 4);
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= uint8_t(1u << (rng() % 8));
    auto result = SavedFolder::decode(bytes);
    // Success is allowed here, since a flipped bit inside a path or a number can still leave a
    // well-formed list. What is checked is that a refusal has code 259.
    if (!result) {
      ASSERT_EQ(result.error().code, 259) << "seed " << seed << " round " << round;
    }
  }
}

TEST_F(SavedFolderTest, PrefixesContainmentAndFavourites) {
  SavedFolder root{kFirst, "/", {}, std::nullopt, 2, StorageKind::mac, std::nullopt};
  SavedFolder users{kSecond, "/Users", {}, std::nullopt, 3, StorageKind::mac, std::nullopt};
  // The root already ends in a slash, so none is added; "/Users" gets one.
  EXPECT_EQ(root.prefix(), "/");
  EXPECT_EQ(users.prefix(), "/Users/");
  EXPECT_TRUE(users.contains("/Users"));
  EXPECT_TRUE(users.contains("/Users/a"));
  // "/Use" is a textual prefix of "/Users/a" but not a folder above it, so containment must
  // compare whole path components.
  SavedFolder use = users;
  use.path = "/Use";
  EXPECT_FALSE(use.contains("/Users/a"));

  platform::SettingsStore settings(tmp / "defaults.json");
  const std::string id = idText(kFirst);
  // Three forms: a plain path gets this location's id in front, one that already has it stays as
  // it is, and one with another location's id is dropped.
  ASSERT_TRUE(settings.set(
      root.favoritesKey(),
      std::vector<std::string>{"/etc/hosts", id + "/home/u/a.txt", idText(kSecond) + "/x"}));
  EXPECT_EQ(root.favorites(settings),
            (std::set<std::string>{id + "/etc/hosts", id + "/home/u/a.txt"}));

  // Below "/Users" the stored path loses that prefix: "/Users/a/b" becomes the id followed by
  // "/a/b". The folder itself and "/Usersx/c" are not below it and are dropped.
  ASSERT_TRUE(settings.set(users.favoritesKey(),
                           std::vector<std::string>{"/Users", "/Users/a/b", "/Usersx/c"}));
  EXPECT_EQ(users.favorites(settings), std::set<std::string>{idText(kSecond) + "/a/b"});
  // A value of the wrong type counts as no favourites.
  ASSERT_TRUE(settings.set(users.favoritesKey(), std::string("not a list")));
  EXPECT_TRUE(users.favorites(settings).empty());
  EXPECT_EQ(users.favoritesKey(), "favorites.9A7B1C2D-AAAA-4BBB-8CCC-DDDDEEEEFFFF");
  EXPECT_EQ(users.checkpointKey(), "checkpoint.9A7B1C2D-AAAA-4BBB-8CCC-DDDDEEEEFFFF");
}

TEST_F(SavedFolderTest, DeviceNamesTheHomeFolderAndOthersByLastComponent) {
  std::filesystem::create_directories(tmp / "home/u/Projects");
  ScopedEnv home("HOME", tmp / "home/u");
  // The record holds the resolved path, which can differ from the spelling in HOME if the
  // temporary folder is reached through a link.
  const std::string canonicalHome = std::filesystem::canonical(tmp / "home/u").string();
  SavedFolder atHome{kFirst, canonicalHome, {}, std::nullopt, 1, StorageKind::mac, std::nullopt};
  EXPECT_EQ(atHome.device().rawValue, "个人主目录");
  SavedFolder projects = atHome;
  // A folder below the home folder is not the home folder, so it is named by its last component.
  projects.path = canonicalHome + "/Projects";
  projects.location = std::nullopt;
  Device d = projects.device();
  EXPECT_EQ(d.rawValue, "Projects");
  EXPECT_EQ(d.kind, StorageKind::external);
  EXPECT_EQ(d.root, projects.path);
  EXPECT_EQ(d.sourceID, kFirst);
}

TEST_F(SavedFolderTest, CachesAreMeasuredAndRemovedWithTheirKeys) {
  makeDataFolder();
  SavedFolder f{kFirst, "/a", {}, std::nullopt, 1, std::nullopt, std::nullopt};
  platform::Cancellation cancel;
  EXPECT_EQ(f.cacheBytes(cancel), 0);
  // The hidden folder is there to show that measuring does not skip such names.
  std::filesystem::create_directories(f.store() + "/text/.hidden");
  std::ofstream(f.store() + "/catalog.velk") << std::string(1000, 'x');
  std::ofstream(f.store() + "/text/.hidden/seg") << std::string(24, 'x');
  std::filesystem::create_directories(f.previews());
  std::ofstream(f.previews() + "/p") << std::string(300, 'x');
  // 1000 bytes of catalogue, 24 in the hidden folder and 300 of previews.
  EXPECT_EQ(f.cacheBytes(cancel), 1324);
  std::ofstream(f.snapshot()) << std::string(7, 'x');
  // The snapshot adds its 7 bytes to the 1324.
  EXPECT_EQ(f.cacheBytes(cancel), 1331);

  platform::SettingsStore settings(tmp / "defaults.json");
  ASSERT_TRUE(settings.set(f.favoritesKey(), std::vector<std::string>{"/a/b"}));
  ASSERT_TRUE(settings.set(f.checkpointKey(), platform::Bytes{1}));
  ASSERT_TRUE(settings.set("other", true));
  // Takes the store, snapshot and previews together with the location's favourites and checkpoint
  // keys; the unrelated setting must survive.
  ASSERT_TRUE(f.removeCache(settings));
  EXPECT_FALSE(std::filesystem::exists(f.store()));
  EXPECT_FALSE(std::filesystem::exists(f.snapshot()));
  EXPECT_FALSE(std::filesystem::exists(f.previews()));
  EXPECT_FALSE(settings.value(f.favoritesKey()));
  EXPECT_FALSE(settings.value(f.checkpointKey()));
  EXPECT_TRUE(settings.value("other"));
  EXPECT_EQ(f.cacheBytes(cancel), 0);
}

TEST_F(SavedFolderTest, ResolveOfAutomaticAndUserRecordsWithoutBookmarks) {
  // An automatic record needs no bookmark and resolves to its stored path.
  SavedFolder automatic{kFirst, "/media/u/Disk", {}, std::nullopt, 1, StorageKind::external, true};
  EXPECT_EQ(automatic.resolve(), "/media/u/Disk");
  SavedFolder user = automatic;
  // Without the automatic flag the record counts as chosen by the user, and its empty bookmark is
  // then an error although the path is the same.
  user.automatic = std::nullopt;
  auto refused = user.resolve();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, 260);
}

}  // namespace
}  // namespace pw::sources
