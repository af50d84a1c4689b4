/*
 * Saves, reads and removes secrets against a keyring daemon on a private bus, then reads from a
 * collection that has been locked. The fixture makes a keyring object for each test on a shared
 * bus, and the secrets object is shared by the whole process. The lock is set through libsecret
 * directly, not through the class under test.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "keyring.h"
#include "platform/secrets.h"

namespace pw::platform {
namespace {

constexpr const char* kService = "org.parrowind.Parrowind.nas";

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::PrivateBus::supported()) GTEST_SKIP() << "no private bus in this build";
    keyring.emplace(testing::KeyringBus::shared());
    ASSERT_TRUE(keyring->ready()) << "the keyring daemon did not start";
  }

  // Optional because it can only be built in SetUp, once the build is known to support a private
  // bus.
  std::optional<testing::Keyring> keyring;
  KeyringSecrets& secrets = KeyringSecrets::shared();
};

TEST_F(SecretServiceTest, SavesOnceReadsAndRemoves) {
  const Error refused = foundationError(FileError::fileWriteNoPermission);
  // A locked collection gives this same error, so it does not tell a caller which of the two
  // happened.
  const Error missing = foundationError(FileError::fileReadNoPermission);
  EXPECT_EQ(secrets.read(kService, "A", true), std::unexpected(missing));
  ASSERT_TRUE(secrets.save(kService, "A", "Parrowind NAS", "tök€n"));
  ASSERT_TRUE(secrets.save(kService, "B", "Parrowind NAS", "other"));
  EXPECT_EQ(secrets.read(kService, "A", true), "tök€n");
  EXPECT_EQ(secrets.read(kService, "A", false), "tök€n");
  EXPECT_EQ(secrets.read("another.service", "A", false), std::unexpected(missing));

  // An existing item is never replaced.
  EXPECT_EQ(secrets.save(kService, "A", "Parrowind NAS", "new"), std::unexpected(refused));
  EXPECT_EQ(secrets.read(kService, "A", false), "tök€n");

  ASSERT_TRUE(secrets.remove(kService, "A"));
  EXPECT_TRUE(secrets.remove(kService, "A")) << "no item is success";
  EXPECT_EQ(secrets.read(kService, "A", false), std::unexpected(missing));
  // Removal goes by account as well as service: "B" under the same service stays.
  EXPECT_EQ(secrets.read(kService, "B", false), "other");
}

TEST_F(SecretServiceTest, ANonInteractiveReadOfALockedCollectionFailsWithoutAPrompt) {
  auto saved = secrets.save(kService, "A", "Parrowind NAS", "secret");
  ASSERT_TRUE(saved) << saved.error().description;
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  // The call returns how many objects were locked, so at least 1 means the collection was. The
  // list only borrows the collection: g_list_free frees the list's cells, and the reference is
  // dropped at the end.
  ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);
  EXPECT_TRUE(secret_collection_get_locked(collection));

  // The item was saved above, so this error comes from the lock and not from a missing item.
  EXPECT_EQ(secrets.read(kService, "A", false),
            std::unexpected(foundationError(FileError::fileReadNoPermission)));
  g_object_unref(collection);
  g_object_unref(service);
}

}  // namespace
}  // namespace pw::platform
