// Secrets kept in the desktop's Secret Service (the keyring), one item per
// service and account, the secret a UTF-8 text.
#pragma once

#include <string>

#include "platform/error.h"

namespace pw::platform {

class Secrets {
 public:
  virtual ~Secrets() = default;
  // Adds the item; 513 when it cannot be stored or one already exists (no
  // item is ever replaced).
  virtual Result<void> save(const std::string& service, const std::string& account,
                            const std::string& label, const std::string& secret) = 0;
  // The item's text; 257 when there is none, it is locked (and `interactive`
  // is false, or unlocking failed) or it is not UTF-8. Only an interactive
  // read may ask the user to unlock.
  virtual Result<std::string> read(const std::string& service, const std::string& account,
                                   bool interactive) = 0;
  // Deletes the item; no item is success; 513 when the service refuses.
  virtual Result<void> remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service on the session bus, through libsecret. Blocking calls;
// any thread.
class KeyringSecrets final : public Secrets {
 public:
  static KeyringSecrets& shared();
  Result<void> save(const std::string& service, const std::string& account,
                    const std::string& label, const std::string& secret) override;
  Result<std::string> read(const std::string& service, const std::string& account,
                           bool interactive) override;
  Result<void> remove(const std::string& service, const std::string& account) override;
};

}  // namespace pw::platform
