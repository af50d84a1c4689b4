#include "platform/settings_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

TEST(SettingsStoreTest, ValuesOfNoKnownTypeAreKeptAsideAndADamagedFileIsMovedAside) {
  TempDir tmp;
  const std::string path = tmp / "defaults.json";
  const std::string unknown = R"({"real": 1.5, "obj": {"z": 1}, "big": 18446744073709551615,
                            "mixed": ["a", 2], "ok": 3, "b64": {"b": "!!"}})";
  std::ofstream(path) << unknown;
  {
    SettingsStore store(path);
    EXPECT_FALSE(store.value("real"));
    EXPECT_FALSE(store.value("obj"));
    EXPECT_FALSE(store.value("big"));
    EXPECT_FALSE(store.value("mixed"));
    EXPECT_FALSE(store.value("b64"));
    EXPECT_EQ(store.integer("ok"), 3);
  }
  // The file that held them is kept whole, and written again with what
  // could be read: opening it again keeps no second copy.
  EXPECT_EQ(damagedCopies(path), std::vector<std::string>{unknown});
  EXPECT_EQ(nlohmann::json::parse(readFile(path)), nlohmann::json::parse(R"({"ok": 3})"));
  EXPECT_EQ(readFile(path + ".bak"), readFile(path));
  EXPECT_EQ(SettingsStore(path).integer("ok"), 3);
  EXPECT_EQ(damagedCopies(path).size(), 1u);

  // Damaged, and so is the backup: nothing is read, and both are kept aside.
  std::ofstream(path, std::ios::trunc) << "{\"cut\": ";
  std::ofstream(path + ".bak", std::ios::trunc) << "[";
  SettingsStore store(path);
  EXPECT_FALSE(store.value("cut"));
  EXPECT_FALSE(store.value("ok"));
  auto copies = damagedCopies(path);
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> both{unknown, "{\"cut\": "};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(copies, both);
  EXPECT_EQ(damagedCopies(path + ".bak"), std::vector<std::string>{"["});
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
}

// One damaged base64 byte in one value: the value comes from the backup
// when it is whole there, else its bytes stay in the damaged copy; either
// way no later write loses it.
TEST(SettingsStoreTest, AValueThatCannotBeDecodedIsKeptInTheDamagedCopy) {
  TempDir tmp;
  const std::string path = tmp / "defaults.json";
  {
    SettingsStore store(path);
    ASSERT_TRUE(store.set("windowFrame", Bytes{'f', 'r', 'a', 'm', 'e'}));  // "ZnJhbWU="
    ASSERT_TRUE(store.set("raw", std::string("caf\xe9")));                  // "Y2Fm6Q=="
    ASSERT_TRUE(store.set("networkInterval", int64_t{900}));
  }
  const std::string good = readFile(path);
  auto damaged = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string file, backup;    // the bytes on disk before the store opens
    std::optional<Bytes> frame;  // what "windowFrame" reads then
    std::string backupCopy;      // what ".bak.damaged-…" holds; "" none
  };
  const std::string broken = damaged("ZnJhbWU=", "ZnJ*bWU=");
  const std::string brokenRaw = damaged("Y2Fm6Q==", "Y2F!6Q==");
  const std::vector<Case> cases{
      {"the backup is whole", broken, good, Bytes{'f', 'r', 'a', 'm', 'e'}, ""},
      {"the backup has the same damage", broken, broken, std::nullopt, ""},
      {"the file itself is damaged, the backup lost a value", "{", brokenRaw,
       Bytes{'f', 'r', 'a', 'm', 'e'}, brokenRaw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& e : std::filesystem::directory_iterator(tmp.path())) std::filesystem::remove(e);
    std::ofstream(path, std::ios::binary) << c.file;
    std::ofstream(path + ".bak", std::ios::binary) << c.backup;
    {
      SettingsStore store(path);
      EXPECT_EQ(store.bytes("windowFrame"), c.frame);
      EXPECT_EQ(store.integer("networkInterval"), 900);
      // The next write, and the one after it, rewrite file and backup.
      ASSERT_TRUE(store.set("networkInterval", int64_t{3600}));
      ASSERT_TRUE(store.set("skipCopies", true));
    }
    EXPECT_EQ(damagedCopies(path), std::vector<std::string>{c.file});
    EXPECT_EQ(damagedCopies(path + ".bak"), c.backupCopy.empty()
                                                ? std::vector<std::string>{}
                                                : std::vector<std::string>{c.backupCopy});
    EXPECT_EQ(readFile(path + ".bak"), readFile(path));
    SettingsStore reopened(path);
    EXPECT_EQ(reopened.bytes("windowFrame"), c.frame);
    EXPECT_EQ(reopened.integer("networkInterval"), 3600);
    EXPECT_EQ(damagedCopies(path).size(), 1u) << "no second copy of the same damage";
  }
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

// What a write cut short by the end of the process leaves: its temporary,
// beside the file or beside the backup. Only those of this user with one
// link and no writer still at them go when the store opens.
TEST(SettingsStoreTest, LeftoverTemporariesGoWhenTheStoreOpensAndNothingElseDoes) {
  TempDir tmp;
  const std::string folder = tmp / "cfg";
  const std::string path = folder + "/defaults.json";
  {
    SettingsStore store(path);
    ASSERT_TRUE(store.set("networkInterval", int64_t{900}));
  }
  auto put = [&](const std::string& name) { std::ofstream(folder + "/" + name) << "{\"half"; };
  const std::vector<std::string> leftovers{
      "defaults.json.tmp-a1B2c3", "defaults.json.tmp-zzzzzz",     "defaults.json.Ab12Cd",
      "defaults.json.q7r2x9",     "defaults.json.bak.tmp-Zz9yY8", "defaults.json.bak.QWERTY"};
  const std::vector<std::string> others{"defaults.json.backup",  // a word: someone's copy
                                        "defaults.json.orig",
                                        "defaults.json.tmp-abc",
                                        "defaults.json.tmp-ab_123",
                                        "defaults.json.tmp-abc1234",
                                        "other.json.tmp-a1B2c3",
                                        "xdefaults.json.Ab12Cd",
                                        "defaults.json.damaged-20240305T101112Z"};
  for (const auto& name : leftovers) put(name);
  for (const auto& name : others) put(name);
  std::vector<std::string> kept = others;
  // A folder, a link and a file with a second name, all named as temporaries.
  ASSERT_EQ(::mkdir((folder + "/defaults.json.tmp-D1r2ec").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("defaults.json", (folder + "/defaults.json.tmp-L1nk2s").c_str()), 0);
  put("linked");
  ASSERT_EQ(::link((folder + "/linked").c_str(), (folder + "/defaults.json.tmp-H4rd11").c_str()),
            0);
  for (const auto& name : {"defaults.json.tmp-D1r2ec", "defaults.json.tmp-L1nk2s", "linked",
                           "defaults.json.tmp-H4rd11"})
    kept.push_back(name);
  // Another user's file (only root can make one).
  if (::geteuid() == 0) {
    put("defaults.json.tmp-N0b0dy");
    ASSERT_EQ(::chown((folder + "/defaults.json.tmp-N0b0dy").c_str(), 65534, 65534), 0);
    kept.push_back("defaults.json.tmp-N0b0dy");
  }
  // A writer still at work (another instance): its temporary is locked.
  put("defaults.json.tmp-Wr1ter");
  int writer = ::open((folder + "/defaults.json.tmp-Wr1ter").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  kept.push_back("defaults.json.tmp-Wr1ter");

  SettingsStore store(path);
  EXPECT_EQ(store.integer("networkInterval"), 900);
  std::set<std::string> entries;
  for (auto& e : std::filesystem::directory_iterator(folder))
    entries.insert(e.path().filename().string());
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert({"defaults.json", "defaults.json.bak"});
  EXPECT_EQ(entries, expected);
  ::close(writer);
}

// The process killed while it writes, again and again: whatever it left is
// gone once the store opens, and what it stored last is there.
TEST(SettingsStoreTest, WritesKilledMidwayLeaveNothingOnceTheStoreOpens) {
  TempDir tmp;
  const std::string path = tmp / "defaults.json";
  auto temporaries = [&] {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(tmp.path()))
      n += e.path().filename().string().starts_with("defaults.json.") &&
           e.path().filename() != "defaults.json.bak";
    return n;
  };
  size_t left = 0;
  for (int kill = 0; kill < 50 && left == 0; ++kill) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SettingsStore store(path);
      for (int64_t i = 0;; ++i) (void)store.set("count", i);
    }
    // Killed once it has written at least once (or as it is, should it end).
    int status = 0;
    while (!std::filesystem::exists(path + ".bak") && ::waitpid(child, &status, WNOHANG) == 0)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(kill % 7));
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    left = temporaries();
    SettingsStore store(path);
    EXPECT_TRUE(store.integer("count").has_value());
    EXPECT_EQ(temporaries(), 0u) << "after kill " << kill;
  }
  EXPECT_GT(left, 0u) << "no kill came in the middle of a write";
}

// A folder standing where the file should be: the settings come from the
// backup, the store says from the start that it cannot write, every write
// fails with the same error, and once the folder is gone writes succeed and
// the error goes, each change told once.
TEST(SettingsStoreTest, AFolderAtThePathIsAWriteErrorUntilItIsGone) {
  TempDir tmp;
  const std::string path = tmp / "defaults.json";
  {
    SettingsStore store(path);
    ASSERT_TRUE(store.set("networkInterval", int64_t{900}));
    EXPECT_FALSE(store.writeError());
  }
  std::filesystem::remove(path);
  std::filesystem::create_directories(path + "/inside");
  SettingsStore store(path);
  EXPECT_EQ(store.integer("networkInterval"), 900) << "read from the backup";
  ASSERT_TRUE(store.writeError());
  EXPECT_EQ(store.writeError()->description, "这是一个文件夹，不能当作文件使用。");
  int told = 0;
  QObject::connect(&store, &SettingsStore::writeErrorChanged, [&] { ++told; });
  auto failed = store.set("networkInterval", int64_t{60});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *store.writeError());
  EXPECT_EQ(store.integer("networkInterval"), 900);
  EXPECT_EQ(told, 0) << "the same error as before";
  EXPECT_TRUE(std::filesystem::exists(path + "/inside")) << "the folder is left alone";

  std::filesystem::remove_all(path);
  ASSERT_TRUE(store.set("networkInterval", int64_t{60}));
  EXPECT_FALSE(store.writeError());
  EXPECT_EQ(told, 1);
  EXPECT_EQ(SettingsStore(path).integer("networkInterval"), 60);

  // Something takes the path again while the store is open: the next write
  // fails and says so.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  ASSERT_FALSE(store.set("networkInterval", int64_t{300}));
  EXPECT_TRUE(store.writeError());
  EXPECT_EQ(told, 2);
}

// A folder its user cannot write (an ordinary user's; root writes anyway):
// the store says so from the start, and its writes fail with that error.
TEST(SettingsStoreTest, AFolderTheUserCannotWriteIsAWriteErrorFromTheStart) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  const std::string folder = tmp / "config";
  auto check = [&] {
    if (::mkdir(folder.c_str(), 0700) != 0) return false;
    {
      SettingsStore store(folder + "/defaults.json");
      if (!store.set("networkInterval", int64_t{900})) return false;
    }
    if (::chmod(folder.c_str(), 0500) != 0) return false;
    SettingsStore store(folder + "/defaults.json");
    const Error denied = foundationError(FileError::fileWriteNoPermission);
    auto failed = store.set("networkInterval", int64_t{60});
    return store.integer("networkInterval") == 900 && !failed && failed.error() == denied &&
           store.writeError() == denied;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as nobody: " << status;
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
  EXPECT_EQ(store.writeError(), result.error()) << "known from the start";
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
