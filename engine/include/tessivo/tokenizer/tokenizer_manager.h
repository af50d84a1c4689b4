// The registry that turns tokenizer names of a schema ("raw", "default",
// "whitespace") into analyzers. Copies of a manager share one registry, so a
// registration through one copy is seen by all.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/poison_mutex.h"
#include "tessivo/tokenizer/token_stream.h"

namespace tessivo {

// The analyzer behind "default": words of letters and digits, tokens of 40
// bytes or more dropped, the rest lower-cased.
TextAnalyzer default_text_analyzer();

class TokenizerManager {
 public:
  // A registry with "raw", "default" and "whitespace".
  TokenizerManager();
  // A registry with nothing in it.
  static TokenizerManager empty();

  // Registers `analyzer` under `name` (byte-exact, case-sensitive), replacing
  // any analyzer registered under it before.
  void register_analyzer(std::string_view name, TextAnalyzer analyzer);

  // A private copy of the analyzer registered under `name`, or nothing.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct Registry {
    // Analyzers by name. Guarded by `analyzers`' own reader-writer lock, the
    // only lock of the registry (no other lock is taken while it is held).
    pw::RwLock<std::unordered_map<std::string, TextAnalyzer>> analyzers;
  };
  explicit TokenizerManager(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

  std::shared_ptr<Registry> registry_;
};

}  // namespace tessivo
