// The per-call scaffolding of every export, made from the operation's
// declaration: take over every argument (buffers are owned and freed, handles
// adopted as references) before anything can fail, decode the arguments in C
// order, run the operation, encode its result or its IndexError, and catch
// every fault so that no exception crosses the seam.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/utf8.h"
#include "bridge/c_signature.h"
#include "core_side/messages.h"
#include "core_side/operations.h"
#include "core_side/wire.h"

namespace pw::bridge {

// Writes a failure message as status code 2. If even that fails, the error
// buffer stays empty.
void report_fault(CallStatus* status, std::string_view message) noexcept;
// Writes an IndexError as status code 1.
void report_error(CallStatus* status, const IndexError& error);

// One C argument, taken over at once.
template <typename T>
struct Held {
  explicit Held(ByteBuffer b) : valid(OwnedBuffer::valid(b)) {
    if (valid) buffer = OwnedBuffer(b);
  }
  OwnedBuffer buffer;
  bool valid;
};
template <>
struct Held<bool> {
  explicit Held(int8_t v) : value(v) {}
  int8_t value;
};
template <>
struct Held<uint64_t> {
  explicit Held(uint64_t v) : value(v) {}
  uint64_t value;
};
template <typename X>
struct Held<Ref<X>> {
  explicit Held(void* handle) : ref(Ref<X>::adopt(handle)) {}
  Ref<X> ref;
};

// Decodes one held argument into its core value; false with the reason.
template <typename T>
bool lift_arg(Held<T>& held, std::optional<T>& out, std::string& reason) {
  if constexpr (std::is_same_v<T, bool>) {
    if (held.value != 0 && held.value != 1) {
      reason = kMsgBadBool;
      return false;
    }
    out = held.value == 1;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    out = held.value;
  } else if constexpr (IsRef<T>::value) {
    PW_ASSERT(held.ref);
    out = std::move(held.ref);
  } else {
    PW_ASSERT_MSG(held.valid, "invalid argument buffer (capacity below length, or null data)");
    auto bytes = held.buffer.bytes();
    if constexpr (std::is_same_v<T, Text>) {
      // Top-level text is the bare UTF-8 bytes.
      if (auto bad = validate_utf8(bytes)) {
        reason = bad->to_string();
        return false;
      }
      out.emplace(as_chars(bytes));
    } else {
      auto value = decode_value<T>(bytes);
      if (!value) {
        reason = std::move(value.error());
        return false;
      }
      out = std::move(*value);
    }
  }
  return true;
}

template <typename R>
R zero_value() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, ByteBuffer>) {
    return ByteBuffer{0, 0, nullptr};
  } else {
    return R{};
  }
}

// The C form of a successful result.
template <typename Result, typename V>
CType<Result> lower_result(V&& value) {
  if constexpr (IsRef<Result>::value) {
    return value.into_handle();
  } else if constexpr (std::is_same_v<Result, uint64_t>) {
    return value;
  } else {
    return encode_value(value).release();
  }
}

template <typename Op, typename Body, typename... A, size_t... I, typename... C>
CType<typename Op::Result> run_decoded(ffi_decl::ArgList<A...>, std::index_sequence<I...>,
                                       CallStatus* status, Body& body, C... c_args) {
  using Result = typename Op::Result;
  // Every argument is taken over before the first can fail to decode.
  std::tuple<Held<typename A::Type>...> held{Held<typename A::Type>(c_args)...};
  std::tuple<std::optional<typename A::Type>...> values;
  std::string reason;
  std::string_view failed_arg;
  bool ok = ([&] {
    if (lift_arg(std::get<I>(held), std::get<I>(values), reason)) return true;
    failed_arg = A::kName;
    return false;
  }() && ...);
  if (!ok) {
    report_fault(status, "Failed to convert arg '" + std::string(failed_arg) + "': " + reason);
    return zero_value<CType<Result>>();
  }
  if constexpr (std::is_same_v<Result, Unit>) {
    if constexpr (Op::kFails) {
      auto outcome = body(std::move(*std::get<I>(values))...);
      if (!outcome) report_error(status, outcome.error());
    } else {
      body(std::move(*std::get<I>(values))...);
    }
  } else if constexpr (Op::kFails) {
    auto outcome = body(std::move(*std::get<I>(values))...);
    if (!outcome) {
      report_error(status, outcome.error());
      return zero_value<CType<Result>>();
    }
    return lower_result<Result>(std::move(*outcome));
  } else {
    return lower_result<Result>(body(std::move(*std::get<I>(values))...));
  }
}

// Runs one export of operation Op. For a method the first C argument is the
// receiver, which `body` gets first as a reference to the core object.
template <typename Op, typename Body, typename... C>
CType<typename Op::Result> run_export(CallStatus* status, Body body, C... c_args) {
  using Args = typename Op::Args;
  using Indexes = std::make_index_sequence<Args::kSize>;
  try {
    if constexpr (std::is_same_v<typename Op::Self, NoSelf>) {
      return run_decoded<Op>(Args{}, Indexes{}, status, body, c_args...);
    } else {
      return [&](void* self_handle, auto... rest) {
        auto self = Op::Self::adopt(self_handle);
        auto with_self = [&](auto&&... args) {
          PW_ASSERT(self);
          return body(*self, std::forward<decltype(args)>(args)...);
        };
        return run_decoded<Op>(Args{}, Indexes{}, status, with_self, rest...);
      }(c_args...);
    }
  } catch (const std::exception& e) {
    report_fault(status, e.what());
  } catch (...) {
    report_fault(status, kMsgUnknownFault);
  }
  return zero_value<CType<typename Op::Result>>();
}

}  // namespace pw::bridge
