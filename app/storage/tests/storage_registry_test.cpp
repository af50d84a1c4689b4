// The registry's bookkeeping and what it stores: servers, aliases,
// automatic flags and the list of locations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage_test_support.h"

namespace pw::storage {
namespace {

using testing::address;
using testing::networkDevice;
using testing::Rig;

// The JSON object stored as bytes under `key`, read without the registry.
nlohmann::json storedJson(const platform::SettingsStore& settings, const char* key) {
  auto bytes = settings.bytes(key);
  // A key that was not written gives JSON null, which differs from an empty object, so a test can
  // tell "nothing stored" from "an empty map stored".
  if (!bytes) return nullptr;
  return nlohmann::json::parse(bytes->begin(), bytes->end());
}

void storeJson(platform::SettingsStore& settings, const char* key, const std::string& text) {
  // An ASSERT leaves just the function it stands in, which must return void; if this write fails,
  // the calling test is marked as failed but carries on.
  ASSERT_TRUE(settings.set(key, platform::Bytes(text.begin(), text.end())));
}

TEST(StorageRegistryTest, SaveKeepingTwiceHoldsOneEntryFirst) {
  Rig rig;
  auto registry = rig.make();
  registry->save(address("smb://a/x"), true);
  registry->save(address("smb://b/y"), true);
  registry->save(address("SMB://A/x/"), true);
  ASSERT_EQ(registry->servers().size(), 2u);
  EXPECT_EQ(registry->servers()[0].key(), "smb://a/x");
  EXPECT_EQ(rig.settings.stringList("storageServers"),
            (std::vector<std::string>{"smb://a/x", "smb://b/y"}));
  // A new registry reads the same list back.
  auto again = rig.make();
  EXPECT_EQ(again->servers(), registry->servers());
}

TEST(StorageRegistryTest, ForgettingDropsBothListsAndKeepsMounts) {
  Rig rig;
  auto registry = rig.make();
  auto a = address("smb://a/x");
  registry->save(a, true);
  registry->reconnect(a, true);
  // Stands for a mount made earlier. Forgetting the server must leave this record alone; it is
  // read back below under its literal key, which also pins down the key's form.
  ASSERT_TRUE(rig.settings.set(mountsKey(a), std::vector<std::string>{"/run/gvfs/x"}));
  EXPECT_TRUE(registry->automaticConnection(address("smb://A/x/")));
  // Saving with false forgets the server. It has to leave the automatic list as well, or a server
  // no longer shown would go on being reconnected.
  registry->save(a, false);
  EXPECT_TRUE(registry->servers().empty());
  EXPECT_FALSE(registry->automaticConnection(a));
  EXPECT_EQ(rig.settings.stringList("storageServers"), std::vector<std::string>{});
  EXPECT_EQ(rig.settings.stringList("automaticServers"), std::vector<std::string>{});
  EXPECT_EQ(rig.settings.stringList("mounts:smb://a/x"), std::vector<std::string>{"/run/gvfs/x"});
  EXPECT_FALSE(registry->reconnecting());  // no automatic server left: no loop
}

TEST(StorageRegistryTest, StoredServersThatNoLongerParseAreSkipped) {
  Rig rig;
  ASSERT_TRUE(rig.settings.set("storageServers",
                               std::vector<std::string>{"smb://a/x", "ftp://b", "smb://u@c/y"}));
  // A value of the wrong type under the key reads as no automatic servers, so the server above is
  // listed but not reconnected.
  ASSERT_TRUE(rig.settings.set("automaticServers", std::string("not a list")));
  auto registry = rig.make();
  ASSERT_EQ(registry->servers().size(), 1u);
  EXPECT_EQ(registry->servers()[0].key(), "smb://a/x");
  EXPECT_FALSE(registry->automaticConnection(address("smb://a/x")));
}

TEST(StorageRegistryTest, RenameTrimsAndBlankRemoves) {
  Rig rig;
  auto registry = rig.make();
  std::vector<sources::Device> devices{networkDevice("photos", "/g/photos")};
  struct Step {
    std::string name;
    std::string shown;
  };
  // Names and blanks alternate, so each blank step has a name to remove: the shown name falls back
  // to the volume's own, "photos". The first step loses its spaces and line break but keeps the
  // text.
  const Step steps[] = {
      {"  家庭照片 \n", "家庭照片"}, {"  ", "photos"}, {"NAS", "NAS"}, {"", "photos"}};
  for (const auto& step : steps) {
    registry->rename("/g/photos", step.name);
    auto list = registry->locations(devices);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, step.shown) << step.name;
  }
  // The last step was blank, and the map is stored as an empty object: a removed name leaves no
  // entry with an empty text behind.
  EXPECT_EQ(storedJson(rig.settings, "storageAliases"), nlohmann::json::object());
  registry->rename("/g/photos", "Team");
  EXPECT_EQ(storedJson(rig.settings, "storageAliases"), (nlohmann::json{{"/g/photos", "Team"}}));
  // A mount whose path is not UTF-8 takes its name for this run; the stored
  // names stay as they were.
  const std::string odd = "/g/\xd7\xca\xc1\xcf";
  registry->rename(odd, "资料");
  auto list = registry->locations({networkDevice("odd", odd)});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "资料");
  EXPECT_EQ(storedJson(rig.settings, "storageAliases"), (nlohmann::json{{"/g/photos", "Team"}}));
}

TEST(StorageRegistryTest, LocationsListNetworkVolumesThenPinnedFolders) {
  Rig rig;
  platform::testing::TempDir dir;
  std::filesystem::create_directory(dir / "b");
  std::filesystem::create_directory(dir / "a");
  auto registry = rig.make();
  // Pinned in reverse order; listed by path.
  for (const char* name : {"b", "a"}) {
    bool done = false;
    // This coroutine captures by reference, and its captures live in the lambda object. The lambda
    // and the flag therefore have to outlive the task, which the wait at the end of the loop body
    // ensures.
    auto pin = [&, name]() -> platform::Task<void> {
      auto r = co_await registry->pin(QUrl::fromLocalFile(QString::fromStdString(dir / name)));
      EXPECT_TRUE(r) << (r ? "" : r.error().description);
      done = true;
    };
    auto task = pin();
    platform::spawn(std::move(task));
    ASSERT_TRUE(platform::testing::runUntil([&] { return done; }));
  }
  sources::Device disk = sources::Device::startup();
  sources::Device usb;
  usb.rawValue = "USB";
  usb.kind = sources::StorageKind::external;
  usb.root = "/media/usb";
  // Covers the three filters at once: the startup disk and the USB volume are left out, and the
  // network device at the pinned folder "a" must not appear a second time beside the pin.
  std::vector<sources::Device> devices{disk, networkDevice("Media", "/g/media"), usb,
                                       networkDevice("a", dir / "a"),
                                       networkDevice("Docs", "/g/docs")};
  auto list = registry->locations(devices);
  // Volumes keep the order of the device list, Media before Docs, and are not sorted; the pinned
  // folders follow, sorted by path although "b" was pinned first.
  std::vector<StorageLocation> expected{{"Media", "/g/media", false},
                                        {"Docs", "/g/docs", false},
                                        {"a", dir / "a", true},
                                        {"b", dir / "b", true}};
  EXPECT_EQ(list, expected);
  EXPECT_STREQ(list[0].symbol(), "server.rack");
  EXPECT_STREQ(list[2].symbol(), "icloud");
  EXPECT_TRUE(rig.make()->locations({disk, usb}).size() == 2u);  // pins survive a restart
  Rig empty;
  EXPECT_TRUE(empty.make()->locations({disk, usb}).empty());
}

TEST(StorageRegistryTest, AMalformedEntryDropsOnlyItself) {
  Rig rig;
  platform::testing::TempDir dir;
  std::filesystem::create_directory(dir / "keep");
  // A bookmark written by hand: magic, version, reserved, no volume, inode,
  // device, the path's length and the path.
  std::string path = dir / "keep";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The length is given because the header holds zero bytes, at which a plain C string would end.
  QByteArray raw("PWBM\x01\x00\x00\x00", 8);
  auto put64 = [&](uint64_t v) {
    // Lowest byte first: 0x0102 is written as 02 01 and then six zero bytes. The path's length
    // below follows the same order in four bytes.
    for (int i = 0; i < 8; ++i) raw.append(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put64(st.st_ino);
  put64(st.st_dev);
  uint32_t len = static_cast<uint32_t>(path.size());
  for (int i = 0; i < 4; ++i) raw.append(static_cast<char>((len >> (8 * i)) & 0xff));
  raw.append(path.data(), static_cast<qsizetype>(path.size()));
  std::string good = raw.toBase64().toStdString();
  // One good entry between two kinds of bad one: a value that is not a string, and a string that
  // is not Base64. The aliases below have a list where a name belongs.
  storeJson(rig.settings, "storageShortcuts",
            "{\"" + path + "\": \"" + good + "\", \"/bad/number\": 7, \"/bad/base64\": \"!!\"}");
  storeJson(rig.settings, "storageAliases",
            "{\"/g/media\": \"Media\", \"/g/bad\": [1], \"" + path + "\": \"Keep\"}");
  auto registry = rig.make();
  EXPECT_EQ(registry->pinnedPaths(), std::vector<std::string>{path});
  auto list = registry->locations({});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Keep");
  // The pinned folder still resolves from the hand-made bookmark.
  bool done = false;
  auto resolve = [&]() -> platform::Task<void> {
    // Reading the entry is not enough; resolving shows that the inode and device taken from stat()
    // above are accepted for the folder on disk.
    auto r = co_await registry->resolve(list[0]);
    EXPECT_TRUE(r) << (r ? "" : r.error().description);
    done = true;
  };
  auto task = resolve();
  platform::spawn(std::move(task));
  ASSERT_TRUE(platform::testing::runUntil([&] { return done; }));
  // The next writes keep every good entry and drop only the bad ones.
  registry->rename("/g/docs", "Docs");
  EXPECT_EQ(storedJson(rig.settings, "storageAliases"),
            (nlohmann::json{{"/g/media", "Media"}, {"/g/docs", "Docs"}, {path, "Keep"}}));
  // The path is not pinned, yet the call still writes the map out. The good bookmark must come
  // back with the same text it had, not encoded anew in another form.
  registry->unpin("/nothing");
  EXPECT_EQ(storedJson(rig.settings, "storageShortcuts"), (nlohmann::json{{path, good}}));
}

TEST(StorageRegistryTest, StoredMapsThatAreNoObjectsReadAsEmpty) {
  // A JSON list, text that is not JSON, and a JSON string: two parse without being objects and one
  // does not parse. A new rig for each value keeps the settings apart.
  const std::string values[] = {"[1,2]", "not json", "\"text\""};
  for (const auto& text : values) {
    Rig rig;
    storeJson(rig.settings, "storageAliases", text);
    storeJson(rig.settings, "storageShortcuts", text);
    auto registry = rig.make();
    EXPECT_TRUE(registry->aliases().empty()) << text;
    EXPECT_TRUE(registry->pinnedPaths().empty()) << text;
  }
}

}  // namespace
}  // namespace pw::storage
