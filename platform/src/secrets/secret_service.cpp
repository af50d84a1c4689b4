/*
 * Stores, reads and deletes secret strings in the desktop's secret service through libsecret, each
 * found by its service and account pair. The three operations share one schema, and saving and
 * reading both look items up through the same search, whose result list the caller must free.
 * Calls block until the service answers. libsecret's own errors are freed here, and callers get a
 * plain read or write permission error instead.
 */
#include <libsecret/secret.h>

#include "platform/secrets.h"

namespace pw::platform {

namespace {

const SecretSchema* schema() {
  // Matching goes by the two attributes alone, not by the schema name. The entry with a null name
  // ends the attribute list.
  static const SecretSchema value = {"org.parrowind.Parrowind.Token",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

// The table borrows the strings' characters and frees none of them, so both strings must outlive
// it.
struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& account)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// The items of (service, account); secrets loaded when unlocked.
GList* search(const std::string& service, const std::string& account, bool unlock, GError** error) {
  Attributes attributes(service, account);
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS;
  // Without this flag locked items are still listed, but their secrets are not loaded.
  if (unlock) flags |= SECRET_SEARCH_UNLOCK;
  return secret_service_search_sync(nullptr, schema(), attributes.table,
                                    static_cast<SecretSearchFlags>(flags), nullptr, error);
}

void freeItems(GList* items) { g_list_free_full(items, g_object_unref); }

}  // namespace

KeyringSecrets& KeyringSecrets::shared() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static KeyringSecrets* service = new KeyringSecrets();
  return *service;
}

Result<void> KeyringSecrets::save(const std::string& service, const std::string& account,
                                  const std::string& label, const std::string& secret) {
  const Error refused = foundationError(FileError::fileWriteNoPermission);
  GError* error = nullptr;
  // Searching without unlocking asks the user nothing, and a locked item still counts as existing.
  GList* existing = search(service, account, false, &error);
  if (error) {
    g_error_free(error);
    return std::unexpected(refused);
  }
  const bool exists = existing != nullptr;
  freeItems(existing);
  // Storing would replace an item with the same attributes, so a second save for one pair is
  // refused and the first secret stays.
  if (exists) return std::unexpected(refused);
  gboolean stored = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
      "service", service.c_str(), "account", account.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!stored) return std::unexpected(refused);
  return {};
}

Result<std::string> KeyringSecrets::read(const std::string& service, const std::string& account,
                                         bool interactive) {
  const Error missing = foundationError(FileError::fileReadNoPermission);
  GError* error = nullptr;
  GList* items = search(service, account, interactive, &error);
  if (error) {
    g_error_free(error);
    freeItems(items);
    return std::unexpected(missing);
  }
  // The first usable item wins: given a locked one, one that is not UTF-8 and then "abc", the
  // result is "abc".
  Result<std::string> result = std::unexpected(missing);
  for (GList* it = items; it != nullptr; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    if (secret_item_get_locked(item)) continue;
    SecretValue* value = secret_item_get_secret(item);
    if (!value) continue;
    const gchar* text = secret_value_get_text(value);  // none when not UTF-8
    // Copied before the unref below, because the text belongs to the value.
    if (text) result = std::string(text);
    secret_value_unref(value);
    if (result) break;
  }
  freeItems(items);
  return result;
}

Result<void> KeyringSecrets::remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  // Only an error counts as failure, so removing a pair that has no item succeeds.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  if (error) {
    g_error_free(error);
    return std::unexpected(foundationError(FileError::fileWriteNoPermission));
  }
  return {};
}

}  // namespace pw::platform
