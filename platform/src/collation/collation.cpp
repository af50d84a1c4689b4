#include "platform/collation.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <memory>

#include "base/internal_fault.h"

namespace pw::platform {
namespace {

std::unique_ptr<icu::Collator> make_collator() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale("zh", "CN"), status));
  if (U_FAILURE(status) || !c) return nullptr;
  // Primary strength: base letters only, so case and accents do not decide.
  c->setStrength(icu::Collator::PRIMARY);
  c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  if (U_FAILURE(status)) return nullptr;
  return c;
}

// ICU collators may not be used by two threads at once; each thread keeps a clone.
const icu::Collator& collator() {
  static const std::unique_ptr<icu::Collator> shared = make_collator();
  thread_local const std::unique_ptr<icu::Collator> mine(shared ? shared->clone() : nullptr);
  if (!mine) internal_fault("the zh_CN collator of ICU is missing");
  return *mine;
}

}  // namespace

int localizedStandardCompare(QStringView a, QStringView b) {
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = collator().compare(
      reinterpret_cast<const UChar*>(a.utf16()), static_cast<int32_t>(a.size()),
      reinterpret_cast<const UChar*>(b.utf16()), static_cast<int32_t>(b.size()), status);
  if (U_FAILURE(status)) return a.compare(b);
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

std::string localizedSortKey(QStringView text) {
  const auto* chars = reinterpret_cast<const UChar*>(text.utf16());
  const auto length = static_cast<int32_t>(text.size());
  // Most names fit the first guess; the collator reports the size it needs
  // (with its closing zero byte, which the key leaves out).
  std::string key(64, '\0');
  for (;;) {
    int32_t needed = collator().getSortKey(chars, length, reinterpret_cast<uint8_t*>(key.data()),
                                           static_cast<int32_t>(key.size()));
    if (needed <= 0) return std::string();
    if (static_cast<size_t>(needed) <= key.size()) {
      key.resize(static_cast<size_t>(needed) - 1);
      return key;
    }
    key.assign(static_cast<size_t>(needed), '\0');
  }
}

}  // namespace pw::platform
