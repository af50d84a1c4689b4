// A record built without values: every number, flag and enumeration field
// holds its zero, whatever the memory held before.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <type_traits>

namespace pw::testing {

// Counts the scalar fields of a record default-built over bytes of 0xFF that
// are not zero.
template <typename R>
size_t unset_scalars() {
  alignas(R) unsigned char raw[sizeof(R)];
  std::memset(raw, 0xFF, sizeof raw);
  R* record = new (raw) R;
  size_t unset = 0;
  R::visit(*record, [&](auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_arithmetic_v<F> || std::is_enum_v<F>) {
      const F zero{};
      unset += std::memcmp(&field, &zero, sizeof(F)) != 0;
    }
  });
  record->~R();
  return unset;
}

}  // namespace pw::testing

// Expects unset_scalars of every record of the interface, as the including
// side declares them, to be 0.
#define PW_EXPECT_EVERY_RECORD_ZEROED()     \
  do {                                      \
    PW_FFI_RECORDS(PW_EXPECT_RECORD_ZEROED) \
  } while (false)
#define PW_EXPECT_RECORD_ZEROED(Name, FIELDS) \
  EXPECT_EQ(::pw::testing::unset_scalars<Name>(), 0u) << Name::kRecordName;
