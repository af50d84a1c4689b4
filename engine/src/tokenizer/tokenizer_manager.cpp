/*
 * Keeps named text analyzers in a registry behind a reader-writer lock. A new manager starts with
 * three of them, while empty() starts with none.
 */
#include "tessivo/tokenizer/tokenizer_manager.h"

#include "schema/messages.h"
#include "tessivo/tokenizer/char_run_tokenizer.h"
#include "tessivo/tokenizer/lower_caser.h"
#include "tessivo/tokenizer/raw_tokenizer.h"
#include "tessivo/tokenizer/remove_long_filter.h"

namespace tessivo {

TextAnalyzer default_text_analyzer() {
  // The innermost stage runs first: tokens are split, long ones are dropped by the limit of 40,
  // and only the rest are lowercased. The limit therefore applies to the text before lowercasing,
  // which can change its byte length.
  return TextAnalyzer(LowerCaserFilter(RemoveLongFilterWrapper(SimpleTokenizer{}, 40)));
}

TokenizerManager::TokenizerManager() : registry_(std::make_shared<Registry>()) {
  register_analyzer("raw", TextAnalyzer(RawTokenizer{}));
  register_analyzer("default", default_text_analyzer());
  register_analyzer("whitespace", TextAnalyzer(WhitespaceTokenizer{}));
}

TokenizerManager TokenizerManager::empty() {
  return TokenizerManager(std::make_shared<Registry>());
}

// Registering a name again replaces its analyzer; copies already handed out by get stay as they
// were.
void TokenizerManager::register_analyzer(std::string_view name, TextAnalyzer analyzer) {
  auto guard = registry_->analyzers.write_or_fault(messages::kLockNeverFails);
  (*guard)[std::string(name)] = std::move(analyzer);
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  auto guard = registry_->analyzers.read_or_fault(messages::kLockNeverFails);
  auto it = guard->find(std::string(name));
  if (it == guard->end()) return std::nullopt;
  // The copy is made while the read lock is held, so the caller can use it after the entry is
  // replaced.
  return it->second;
}

}  // namespace tessivo
