#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "test_support.h"

namespace pw::platform {
namespace {

using testing::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The contents of the damaged copies of `path` ("<path>.damaged-<UTC time>",
// "-2" and on for more in one second), in no particular order.
std::vector<std::string> damagedCopies(const std::string& path) {
  static const std::regex kName("\\.damaged-\\d{8}T\\d{6}Z(-\\d+)?");
  std::vector<std::string> found;
  const std::filesystem::path p(path);
  for (auto& e : std::filesystem::directory_iterator(p.parent_path())) {
    std::string name = e.path().filename().string();
    std::string base = p.filename().string();
    if (name.starts_with(base) && std::regex_match(name.substr(base.size()), kName))
      found.push_back(readFile(e.path().string()));
  }
  return found;
}

TEST(SettingsStoreTest, EveryTypeSurvivesAReopenAndOtherTypesReadAsAbsent) {
  TempDir tmp;
  const std::string path = tmp / "cfg/app/defaults.json";
  const std::string notUtf8 = "caf\xe9";
  {
    SettingsStore store(path);
    ASSERT_TRUE(store.set("flag", true));
    ASSERT_TRUE(store.set("count", int64_t{-9007199254740993}));  // beyond a double's 53 bits
    ASSERT_TRUE(store.set("name", std::string("帕翎")));
    ASSERT_TRUE(store.set("raw", notUtf8));
    ASSERT_TRUE(store.set("list", std::vector<std::string>{"a", notUtf8, ""}));
    ASSERT_TRUE(store.set("empty", std::vector<std::string>{}));
    ASSERT_TRUE(store.set("blob", Bytes{0, 1, 2, 255}));
  }
  SettingsStore store(path);
  EXPECT_EQ(store.boolValue("flag"), true);
  EXPECT_EQ(store.integer("count"), int64_t{-9007199254740993});
  EXPECT_EQ(store.string("name"), "帕翎");
  EXPECT_EQ(store.string("raw"), notUtf8);
  EXPECT_EQ(store.stringList("list"), (std::vector<std::string>{"a", notUtf8, ""}));
  EXPECT_EQ(store.stringList("empty"), std::vector<std::string>{});
  EXPECT_EQ(store.bytes("blob"), (Bytes{0, 1, 2, 255}));

  EXPECT_FALSE(store.integer("flag"));
  EXPECT_FALSE(store.boolValue("count"));
  EXPECT_FALSE(store.bytes("name"));
  EXPECT_FALSE(store.string("list"));
  EXPECT_FALSE(store.stringList("blob"));
  EXPECT_FALSE(store.value("missing"));

  struct stat st {};
  ASSERT_EQ(::stat((tmp / "cfg/app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the file itself and its backup is left in the folder.
  std::set<std::string> entries;
  for (auto& e : std::filesystem::directory_iterator(tmp / "cfg/app"))
    entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"defaults.json", "defaults.json.bak"}));
  EXPECT_EQ(readFile(path + ".bak"), readFile(path));
}

TEST(SettingsStoreTest, FileHoldsPlainJsonOfTheDocumentedShape) {
  TempDir tmp;
  const std::string path = tmp / "defaults.json";
  SettingsStore store(path);
  ASSERT_TRUE(store.set("flag", false));
  ASSERT_TRUE(store.set("n", int64_t{42}));
  ASSERT_TRUE(store.set("s", std::string("文本")));
  ASSERT_TRUE(store.set("l", std::vector<std::string>{"x", "\xff"}));
  ASSERT_TRUE(store.set("b", Bytes{0, 1, 2}));
  // Base64 of 00 01 02 is "AAEC", of ff "/w==".
  auto expected = nlohmann::json::parse(R"({
    "flag": false, "n": 42, "s": "文本",
    "l": ["x", {"s": "/w=="}],
    "b": {"b": "AAEC"}
  })");
  EXPECT_EQ(nlohmann::json::parse(readFile(path)), expected);
}

TEST(SettingsStoreTest, ValuesOfNoKnownTypeAreSkippedAndADamagedFileIsMovedAside) {
  TempDir tmp;
  const std::string path = tmp / "defaults.json";
  std::ofstream(path) << R"({"real": 1.5, "obj": {"z": 1}, "big": 18446744073709551615,
                            "mixed": ["a", 2], "ok": 3, "b64": {"b": "!!"}})";
  {
    SettingsStore store(path);
    EXPECT_FALSE(store.value("real"));
    EXPECT_FALSE(store.value("obj"));
    EXPECT_FALSE(store.value("big"));
    EXPECT_FALSE(store.value("mixed"));
    EXPECT_FALSE(store.value("b64"));
    EXPECT_EQ(store.integer("ok"), 3);
  }
  // Damaged, and so is the backup the reading above left: nothing is read,
  // and both are kept aside.
  std::ofstream(path, std::ios::trunc) << "{\"cut\": ";
  std::ofstream(path + ".bak", std::ios::trunc) << "[";
  SettingsStore store(path);
  EXPECT_FALSE(store.value("cut"));
  EXPECT_FALSE(store.value("ok"));
  EXPECT_EQ(damagedCopies(path), std::vector<std::string>{"{\"cut\": "});
  EXPECT_EQ(damagedCopies(path + ".bak"), std::vector<std::string>{"["});
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
}

TEST(SettingsStoreTest, ADamagedByteLosesNothingAndEveryDamageIsKept) {
  TempDir tmp;
  const std::string path = tmp / "cfg/defaults.json";
  {
    SettingsStore store(path);
    ASSERT_TRUE(store.set("networkInterval", int64_t{300}));
    ASSERT_TRUE(store.set("nasLocations", Bytes{1, 2, 3}));
    ASSERT_TRUE(store.set("searchPaused", true));
  }
  const std::string good = readFile(path);
  auto damage = [&](char byte) {
    std::string text = good;
    text[text.find('"')] = byte;  // one byte of the first key's quote
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return text;
  };
  const std::string first = damage('\xff');
  {
    SettingsStore store(path);
    EXPECT_EQ(store.integer("networkInterval"), 300);
    EXPECT_EQ(store.bytes("nasLocations"), (Bytes{1, 2, 3}));
    EXPECT_EQ(store.boolValue("searchPaused"), true);
  }
  EXPECT_EQ(readFile(path), good) << "the file is whole again";
  const std::string second = damage('{');
  SettingsStore store(path);
  EXPECT_EQ(store.integer("networkInterval"), 300);
  EXPECT_EQ(store.bytes("nasLocations"), (Bytes{1, 2, 3}));
  EXPECT_EQ(store.boolValue("searchPaused"), true);
  auto copies = damagedCopies(path);
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> both{first, second};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(copies, both) << "two damages, two copies";
  // Changes go on being backed up.
  ASSERT_TRUE(store.set("networkInterval", int64_t{60}));
  EXPECT_EQ(readFile(path + ".bak"), readFile(path));
  EXPECT_EQ(SettingsStore(path).integer("networkInterval"), 60);
}

TEST(SettingsStoreTest, ChangedIsSignalledOncePerRealChange) {
  TempDir tmp;
  SettingsStore store(tmp / "defaults.json");
  std::vector<QString> keys;
  QObject::connect(&store, &SettingsStore::changed,
                   [&](const QString& key) { keys.push_back(key); });
  ASSERT_TRUE(store.set("a", int64_t{1}));
  ASSERT_TRUE(store.set("a", int64_t{1}));        // same value: nothing
  ASSERT_TRUE(store.set("a", std::string("1")));  // another type is a change
  ASSERT_TRUE(store.remove("a"));
  ASSERT_TRUE(store.remove("a"));  // already gone: nothing
  EXPECT_EQ(keys, (std::vector<QString>{"a", "a", "a"}));
}

TEST(SettingsStoreTest, AStoreWithoutAPathKeepsValuesInMemory) {
  SettingsStore store("");
  int notified = 0;
  QObject::connect(&store, &SettingsStore::changed, [&] { ++notified; });
  ASSERT_TRUE(store.set("k", std::vector<std::string>{"a"}));
  EXPECT_EQ(store.stringList("k"), std::vector<std::string>{"a"});
  ASSERT_TRUE(store.remove("k"));
  EXPECT_FALSE(store.value("k"));
  EXPECT_EQ(notified, 2);
}

TEST(SettingsStoreTest, AFailedWriteKeepsThePreviousValue) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  SettingsStore store(tmp / "file/defaults.json");  // its folder is a file
  int notified = 0;
  QObject::connect(&store, &SettingsStore::changed, [&] { ++notified; });
  auto result = store.set("k", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().domain, "Foundation");
  EXPECT_EQ(result.error().code, 4);
  EXPECT_FALSE(store.value("k"));
  EXPECT_EQ(notified, 0);
}

TEST(SettingsStoreTest, ConcurrentWritersLoseNothing) {
  TempDir tmp;
  const std::string path = tmp / "defaults.json";
  {
    SettingsStore store(path);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&store, t] {
        for (int i = 0; i < 25; ++i) {
          ASSERT_TRUE(store.set("k" + std::to_string(t) + "." + std::to_string(i), int64_t{i}));
          EXPECT_EQ(store.integer("k" + std::to_string(t) + "." + std::to_string(i)), i);
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  SettingsStore reopened(path);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(reopened.integer("k" + std::to_string(t) + "." + std::to_string(i)), i);
    }
  }
}

}  // namespace
}  // namespace pw::platform
