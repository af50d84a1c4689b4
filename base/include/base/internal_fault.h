// Internal faults: broken invariants of our own code (a failed assertion, an
// index past the end of a page, a poisoned lock). They are not errors a caller
// handles: they throw `InternalFault`, which only the core interface catches
// (turning it into status code 2 with the message). Everything the outside
// world can make fail is returned as std::expected instead.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace pw {

class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// True while the calling thread unwinds from an exception. Destructors use it
// to skip consistency checks that would only report a second fault.
inline bool panicking() noexcept { return std::uncaught_exceptions() > 0; }

// Prints the message to stderr and aborts the process. For places where
// throwing is unsafe: destructors, noexcept functions, and faults raised while
// another exception unwinds.
[[noreturn]] void abort_with_fault(std::string_view message) noexcept;

// Raises an internal fault with the exact message. While another exception is
// unwinding, throwing would terminate without a word, so it aborts instead.
[[noreturn]] void internal_fault(std::string message);

template <typename... Args>
[[noreturn]] void internal_fault(fmt::format_string<Args...> format, Args&&... args) {
  internal_fault(fmt::format(format, std::forward<Args>(args)...));
}

// "file:line:column" of a place in the program, as carried by lock-poisoning
// errors.
std::string describe_location(const std::source_location& where);

}  // namespace pw

// PW_ASSERT(cond): the internal fault "assertion failed: <cond>".
// PW_ASSERT_MSG(cond, format, args...): the internal fault with that message.
#define PW_ASSERT(cond)                                              \
  do {                                                               \
    if (!(cond)) [[unlikely]]                                        \
      ::pw::internal_fault(std::string("assertion failed: " #cond)); \
  } while (false)

#define PW_ASSERT_MSG(cond, ...)         \
  do {                                   \
    if (!(cond)) [[unlikely]]            \
      ::pw::internal_fault(__VA_ARGS__); \
  } while (false)
