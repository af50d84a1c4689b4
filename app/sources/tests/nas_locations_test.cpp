/*
 * Runs NASLocations against a settings file in a scratch folder, in-memory tokens and a check
 * function that the test controls. Connecting passes through the busy state, the check on a worker
 * thread, the token store and the saved list, and the tests read each of these back afterwards.
 * The fixture's `hold` and `failure` decide whether a check waits or throws, and `checks` records
 * what it was given. The identity test at the end needs none of this: it parses made-up mount
 * lines and asks which network address a folder has.
 */
#include "sources/nas_locations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fake_block_devices.h"
#include "memory_secrets.h"
#include "sources/saved_folder.h"
#include "test_support.h"

namespace pw::sources {
namespace {

using platform::FileError;
using platform::foundationError;
using platform::testing::runUntil;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

using testing::MemorySecrets;

class NASLocationsTest : public ::testing::Test {
 protected:
  // First member, so the application object exists before the members below are built.
  QCoreApplication& app = platform::testing::coreApplication();
  TempDir tmp;
  ScopedEnv data{"XDG_DATA_HOME", tmp / "data"};
  platform::SettingsStore settings{tmp / "defaults.json"};
  // A QDBusConnection under a name nobody opened is simply not connected, so the machine's real
  // power state stays out of the tests.
  platform::PowerState power{QDBusConnection(QStringLiteral("no bus"))};
  platform::ManualClock clock;
  platform::WorkerQueue indexQueue{1};
  platform::WorkerQueue plainQueue{2};
  // Takes the settings, power state, clock and queues declared above; keep it below them, so that
  // it is built after them and destroyed before them.
  BackgroundRunner runner{settings, power, clock, indexQueue, plainQueue};
  MemorySecrets secrets;
  std::mutex mutex;  // guards the two below
  // Token and sync flag of each check that got past `hold`, in order. A count that has not grown
  // shows that a call was refused before its check.
  std::vector<std::pair<std::string, bool>> checks;
  std::optional<std::string> failure;
  // Atomic because the test thread changes it while a worker thread spins on it.
  std::atomic<bool> hold{false};  // keeps a check running

  // Each call builds a new list over the same settings and tokens, so a test can store a list
  // first and then call this to see it loaded.
  std::unique_ptr<NASLocations> make() {
    std::filesystem::create_directories(SavedFolder::directory());
    return std::make_unique<NASLocations>(NasEnvironment{
        settings, runner, secrets,
        [this](const bindings::NasAccount& account, bool sync, bindings::Cancellation&) {
          while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          // Locked only after the wait, so a held check does not keep others from the mutex.
          std::lock_guard lock(mutex);
          checks.emplace_back(account.token, sync);
          // Thrown on the worker as the core's own error type; the tests expect its text to come
          // back unchanged in the result or in syncErrors().
          if (failure) throw bindings::IndexError(*failure);
          return uint64_t{42};
        },
        [] { return false; }});
  }

  // Runs the coroutine to its end by turning the event loop, so a test can treat connecting as an
  // ordinary call. No token means a re-check with the stored one.
  platform::Result<uint64_t> connect(NASLocations& list, NASLocation l,
                                     std::optional<std::string> token) {
    std::optional<platform::Result<uint64_t>> result;
    // The lambda must stay a named local: a coroutine made from a lambda reaches its captures
    // through the lambda object, which therefore has to live until the task is done.
    auto body = [&]() -> platform::Task<void> {
      result = co_await list.connect(std::move(l), std::move(token));
    };
    auto handle = platform::spawn(body());
    EXPECT_TRUE(runUntil([&] { return handle.isDone(); }));
    // On a timeout `result` is still empty; the caller then gets a cancellation error instead of
    // reading an empty optional.
    return result.value_or(std::unexpected(platform::cancelledError()));
  }

  // Makes a fresh id on each call, so two locations with the same endpoint and share count as
  // duplicates by those values and not by id.
  static NASLocation location(std::string endpoint, std::string share,
                              std::optional<std::string> mapping = std::nullopt) {
    return NASLocation{QUuid::createUuid(), "NAS", std::move(endpoint), std::move(share),
                       std::move(mapping),  false, std::nullopt};
  }
};

TEST_F(NASLocationsTest, ConnectingChecksStoresTheTokenAndRefusesDuplicates) {
  auto list = make();
  const QUuid before = list->revision();
  NASLocation first = location("https://nas:5000", "photos");
  ASSERT_EQ(connect(*list, first, "t1"), 42u);
  EXPECT_EQ(list->locations(), std::vector<NASLocation>{first});
  EXPECT_NE(list->revision(), before);
  EXPECT_EQ(secrets.read(NASLocation::tokenService(), idText(first.id), false), "t1");
  // The list is written to the settings as part of connecting, not only kept in memory.
  EXPECT_EQ(NASLocation::decodeList(*settings.bytes("nasLocations")).value(), list->locations());
  EXPECT_FALSE(list->busy());

  // Same endpoint and share, or the same mapping: 516 before any check.
  const auto exists = std::unexpected(foundationError(FileError::fileWriteFileExists));
  size_t checked = checks.size();
  EXPECT_EQ(connect(*list, location("https://nas:5000", "photos"), "t2"), exists);
  NASLocation mapped = location("https://other", "a", "/mnt/x");
  // Empties the list, so that the later check for an empty list shows that a refused token added
  // nothing.
  list->remove(first).value();
  ASSERT_TRUE(list->locations().empty());
  // A mapping that is not a mounted share fails the binding.
  EXPECT_EQ(connect(*list, mapped, "t3"),
            std::unexpected(foundationError(FileError::fileReadNoSuchFile)));
  // Covers both refusals above: neither the duplicate nor the unusable mapping reached the check.
  EXPECT_EQ(checks.size(), checked);

  // A token already in the keyring: 513, and the list stays as it was.
  NASLocation second = location("https://nas2", "docs");
  // Puts a token under the very key that connecting will use, so the check passes but saving the
  // new token fails.
  ASSERT_TRUE(secrets.save(NASLocation::tokenService(), idText(second.id), "", "old"));
  EXPECT_EQ(connect(*list, second, "new"),
            std::unexpected(foundationError(FileError::fileWriteNoPermission)));
  EXPECT_TRUE(list->locations().empty());

  // A re-check reads the stored token; the core's failure keeps its message.
  NASLocation third = location("https://nas3", "x");
  ASSERT_EQ(connect(*list, third, "t4"), 42u);
  failure = "无法连接";
  auto again = connect(*list, third, std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), platform::coreError("无法连接"));
  EXPECT_EQ(checks.back().first, "t4");
}

TEST_F(NASLocationsTest, BusyConnectsRechecksAndRemovals) {
  auto list = make();
  NASLocation first = location("https://nas", "a");
  ASSERT_EQ(connect(*list, first, "t1"), 42u);

  // While a check runs, another connect fails at once.
  hold = true;
  std::optional<platform::Result<uint64_t>> held;
  auto body = [&]() -> platform::Task<void> {
    held = co_await list->connect(location("https://nas", "b"), "t2");
  };
  auto handle = platform::spawn(body());
  // The second connect must not start before the first is known to be running, or it could be the
  // one that is accepted.
  ASSERT_TRUE(runUntil([&] { return list->busy(); }));
  // `hold` is still set, so this call can only return if it is turned away without a check. The
  // helper also gives a cancellation on a timeout, but then its own expectation fails too.
  auto refused = connect(*list, location("https://nas", "c"), "t3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(platform::isCancellation(refused.error()));
  // Has to come before the wait below, as the held check cannot end until then.
  hold = false;
  ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(held, 42u);
  ASSERT_EQ(list->locations().size(), 2u);

  // A re-check of a location that is not offline changes only the revision.
  const auto locations = list->locations();
  const QUuid revision = list->revision();
  ASSERT_EQ(connect(*list, first, std::nullopt), 42u);
  EXPECT_EQ(list->locations(), locations);
  EXPECT_NE(list->revision(), revision);

  // A location without token or offline file is removed without complaint;
  // one listed twice goes with both entries.
  NASLocation bare = location("https://bare", "s");
  // Written by hand because location() gives each entry its own id. The two entries share the id
  // and differ in name, endpoint and share, so removing the first can take both only by matching
  // on the id.
  const std::string twice = R"([{"id":")" + idText(bare.id) +
                            R"(","name":"n","endpoint":"e","share":"s","offline":false},)" +
                            R"({"id":")" + idText(bare.id) +
                            R"(","name":"m","endpoint":"f","share":"t","offline":false}])";
  ASSERT_TRUE(settings.set("nasLocations", platform::Bytes(twice.begin(), twice.end())));
  auto doubled = make();
  ASSERT_EQ(doubled->locations().size(), 2u);
  EXPECT_TRUE(doubled->remove(doubled->locations().front()).has_value());
  EXPECT_TRUE(doubled->locations().empty());
}

TEST_F(NASLocationsTest, StoredListsDecodeOnlyWithTheRequiredKeys) {
  const std::string id = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
  struct Case {
    std::string json;
    size_t expected;
  };
  // The second case lacks only "offline" and loses its entry, so that key is required. The third
  // shows that the mapping keys are optional extras and that an unknown key does no harm. Text
  // that is not JSON gives an empty list, not a failure.
  for (
      const Case& c : std::vector<Case>{
          {R"([{"id":")" + id + R"(","name":"n","endpoint":"e","share":"s","offline":true}])", 1},
          {R"([{"id":")" + id + R"(","name":"n","endpoint":"e","share":"s"}])", 0},
          {R"([{"id":")" + id +
               R"(","name":"n","endpoint":"e","share":"s","offline":false,"mapping":"/m","mappingIdentity":"smb://h/s","x":1}])",
           1},
          {"not json", 0},
      }) {
    ASSERT_TRUE(settings.set("nasLocations", platform::Bytes(c.json.begin(), c.json.end())));
    auto list = make();
    EXPECT_EQ(list->locations().size(), c.expected) << c.json;
  }
  const std::string full =
      R"([{"id":")" + id +
      R"(","name":"n","endpoint":"e","share":"s","offline":false,"mapping":"/m","mappingIdentity":"smb://h/s"}])";
  ASSERT_TRUE(settings.set("nasLocations", platform::Bytes(full.begin(), full.end())));
  auto list = make();
  ASSERT_EQ(list->locations().size(), 1u);
  EXPECT_EQ(list->locations().at(0).mapping, "/m");
  EXPECT_EQ(list->locations().at(0).mappingIdentity, "smb://h/s");
  // The id comes back in the upper-case form it was stored in, although QUuid's own toString()
  // writes lower case.
  EXPECT_EQ(idText(list->locations().at(0).id), id);
}

TEST_F(NASLocationsTest, OfflineSynchronisationRecordsSuccessAndFailure) {
  auto list = make();
  NASLocation offline = location("https://nas", "s");
  offline.offline = true;
  ASSERT_EQ(connect(*list, offline, "tok"), 42u);
  // Connecting an offline location already counts as its first synchronisation.
  ASSERT_TRUE(list->lastSync().contains(offline.id));

  // A failed ASSERT_TRUE in here leaves only the lambda; the test body goes on after it.
  auto sync = [&] {
    auto handle = platform::spawn(list->synchronizeOffline());
    ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
  };
  ASSERT_TRUE(settings.set("searchPaused", true));
  size_t before = checks.size();
  sync();
  EXPECT_EQ(checks.size(), before) << "nothing while paused";
  ASSERT_TRUE(settings.set("searchPaused", false));

  // A failure with the offline file still there keeps the last sync; once
  // the file is gone it loses it (the revision stays, as no file existed
  // before that attempt).
  std::ofstream(offline.cache()) << "catalogue";
  failure = "服务不可用";
  sync();
  // Synchronising uses the token stored when connecting, and passes true as the sync flag.
  EXPECT_EQ(checks.back(), (std::pair<std::string, bool>{"tok", true}));
  EXPECT_EQ(list->syncErrors().at(offline.id), "服务不可用");
  EXPECT_TRUE(list->lastSync().contains(offline.id));

  // Taken after the first failed attempt, so the comparison below concerns the next attempt alone.
  const QUuid revision = list->revision();
  {
    // The check reads `failure` on a worker thread, so changes to it go under the mutex.
    std::lock_guard lock(mutex);
    failure = "服务不可用";
  }
  std::filesystem::remove(offline.cache());
  sync();
  EXPECT_FALSE(list->lastSync().contains(offline.id));
  EXPECT_EQ(list->revision(), revision) << "no file existed before this attempt";

  {
    std::lock_guard lock(mutex);
    failure.reset();
  }
  before = checks.size();
  sync();
  // One offline location means exactly one check per run.
  EXPECT_EQ(checks.size(), before + 1);
  EXPECT_TRUE(list->lastSync().contains(offline.id)) << list->syncErrors().begin()->second;
  // A success clears the error that the earlier attempts left behind.
  EXPECT_FALSE(list->syncErrors().contains(offline.id));
}

TEST(NASIdentityTest, NetworkVolumesAreKnownByTheirAddressWithoutCredentials) {
  TempDir tmp;
  struct stat st {};
  ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
  // The made-up mount lines carry the real device number of the temporary folder, so they agree
  // with what stat reports for it.
  const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  struct Case {
    const char* type;
    const char* source;
    std::optional<std::string> identity;
  };
  // The file system type picks the scheme: cifs and smb3 give smb, nfs4 gives nfs, fuse.sshfs
  // gives sftp. User names and passwords are dropped, and the colon between an NFS or SSH host and
  // its path disappears. A local disk such as ext4 has no network identity.
  for (const Case& c : std::vector<Case>{
           {"cifs", "//nas.local/share", "smb://nas.local/share"},
           {"cifs", "//bob:pw@nas.local/share", "smb://nas.local/share"},
           {"nfs4", "server:/export/media", "nfs://server/export/media"},
           {"fuse.sshfs", "me@host:/data", "sftp://host/data"},
           {"smb3", "//nas/share/sub", "smb://nas/share/sub"},
           {"ext4", "/dev/sda1", std::nullopt},
       }) {
    // One line in the kernel's mountinfo format: mount id, parent id, device, root, mount point
    // and options, then after the dash the type, the source and the file system's own options.
    const std::string line =
        "40 1 " + dev + " / " + tmp.path() + " rw - " + c.type + " " + c.source + " rw\n";
    platform::testing::FakeBlockDevices devices;
    auto table = platform::MountTable::parse(line, devices, "/home/u");
    auto identity = NASLocation::identity(tmp.path(), table);
    if (c.identity) {
      EXPECT_EQ(identity, *c.identity) << c.source;
    } else {
      EXPECT_EQ(identity, std::unexpected(foundationError(FileError::fileReadNoSuchFile)));
    }
  }
  // A mapped share: files inside it, by their own canonical paths, are its
  // originals; the mapping itself, links and another volume are not.
  const std::string line = "40 1 " + dev + " / " + tmp.path() + " rw - cifs //u@nas/share rw\n";
  platform::testing::FakeBlockDevices devices;
  auto table = platform::MountTable::parse(line, devices, "/home/u");
  std::filesystem::create_directories(tmp / "docs");
  std::ofstream(tmp / "docs/a.txt") << "a";
  // Leads to a folder inside the share, so link/a.txt opens the same file as docs/a.txt but is not
  // that file's canonical path.
  std::filesystem::create_symlink(tmp / "docs", tmp / "link");
  NASLocation mapped{QUuid::createUuid(), "Share", "e", "s", tmp.path(), false, std::nullopt};
  // Binding looks up the mounted volume and returns a location that carries its identity, which
  // original() later compares with the mount table.
  auto bound = mapped.bindingMapping(&table);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->mappingIdentity, "smb://nas/share");
  const auto none = std::unexpected(foundationError(FileError::fileReadNoSuchFile));
  EXPECT_EQ(bound->original(tmp / "docs/a.txt", &table), tmp / "docs/a.txt");
  EXPECT_EQ(bound->original(tmp.path(), &table), none);
  EXPECT_EQ(bound->original(tmp / "link/a.txt", &table), none);
  NASLocation moved = *bound;
  // Same path, other identity: this is the case where a different share has been mounted at the
  // mapping since it was bound.
  moved.mappingIdentity = "smb://other/share";
  EXPECT_EQ(moved.original(tmp / "docs/a.txt", &table), none);
  NASLocation viaLink = mapped;
  viaLink.mapping = tmp / "link";
  // A mapping that is itself a link is refused when binding, even though its target lies inside
  // the mounted share.
  EXPECT_EQ(viaLink.bindingMapping(&table), none);

  NASLocation plain{QUuid::createUuid(), "Photos", "e", "s", std::nullopt, false, std::nullopt};
  EXPECT_EQ(plain.device().root, "/Photos");
  // Without a mapping there is no local original, whatever the path.
  EXPECT_FALSE(plain.original(tmp.path() + "/x").has_value());
}

}  // namespace
}  // namespace pw::sources
