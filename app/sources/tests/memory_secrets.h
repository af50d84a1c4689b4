// Tokens kept in memory the way the keyring keeps them: one item per service
// and account, never replaced.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/secrets.h"

namespace pw::sources::testing {

// Stands in for the keyring in tests; a lock around each operation lets worker threads and the
// test thread share one object.
class MemorySecrets final : public platform::Secrets {
 public:
  platform::Result<void> save(const std::string& service, const std::string& account,
                              const std::string&, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    // emplace leaves an existing entry untouched and reports false, so a second save under the
    // same key fails and the first token stays.
    if (!items_.emplace(service + "/" + account, secret).second) {
      return std::unexpected(platform::foundationError(platform::FileError::fileWriteNoPermission));
    }
    return {};
  }
  platform::Result<std::string> read(const std::string& service, const std::string& account,
                                     bool) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(service + "/" + account);
    // A missing token is an error, not an empty string.
    if (it == items_.end()) {
      return std::unexpected(platform::foundationError(platform::FileError::fileReadNoPermission));
    }
    return it->second;
  }
  platform::Result<void> remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    // Erasing an absent key does nothing, so removing twice succeeds both times.
    items_.erase(service + "/" + account);
    return {};
  }

 private:
  std::mutex mutex_;  // guards items_
  std::map<std::string, std::string> items_;
};

}  // namespace pw::sources::testing
