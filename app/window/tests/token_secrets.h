// Tokens kept in memory by account, a stand-in for the keyring in window
// and application tests.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/secrets.h"

namespace pw::window::testing {

// Tokens by account; every other account is unreadable (257).
class TokenSecrets final : public platform::Secrets {
 public:
  platform::Result<void> save(const std::string&, const std::string& account, const std::string&,
                              const std::string& secret) override {
    std::lock_guard lock(mutex);
    tokens[account] = secret;
    return {};
  }
  platform::Result<std::string> read(const std::string&, const std::string& account,
                                     bool) override {
    std::lock_guard lock(mutex);
    auto it = tokens.find(account);
    if (it == tokens.end()) {
      return std::unexpected(platform::foundationError(platform::FileError::fileReadNoPermission));
    }
    return it->second;
  }
  platform::Result<void> remove(const std::string&, const std::string& account) override {
    std::lock_guard lock(mutex);
    tokens.erase(account);
    return {};
  }
  std::mutex mutex;  // guards tokens
  std::map<std::string, std::string> tokens;
};

}  // namespace pw::window::testing
