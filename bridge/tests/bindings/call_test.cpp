// The call wrapper's handling of every status code, with statuses set by
// stand-in calls; buffers come from the real core library.
#include <gtest/gtest.h>

#include "bindings/core_call.h"

namespace pw::bindings {
namespace {

using Kind = BridgeInternalError::Kind;

ByteBuffer core_bytes(std::string_view s) {
  return bufferFromBytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// What a call with this status throws: the error's kind and text, or "ok".
std::string outcome(int8_t code, ByteBuffer errorBuf, ErrorHandler handler) {
  try {
    int result = makeCoreCall(
        [&](CallStatus* status) {
          status->code = code;
          status->errorBuf = errorBuf;
          return 7;
        },
        handler);
    return "ok " + std::to_string(result);
  } catch (const IndexError& e) {
    return std::string("IndexError: ") + e.what();
  } catch (const BridgeInternalError& e) {
    // The kind is printed as its number, so a row of the table can state kind and text in one
    // string.
    return "Bridge " + std::to_string(static_cast<int>(e.kind())) + ": " + e.what();
  }
}

TEST(MakeCoreCall, StatusCodes) {
  // An encoded IndexError: struct.pack('>ii', 1, 3) + b"bad".
  const uint8_t index_error[] = {0, 0, 0, 1, 0, 0, 0, 3, 'b', 'a', 'd'};
  // Variant 2 in four big-endian bytes, then a zero length. The handler knows no such variant, so
  // a bridge error is expected, not an `IndexError`.
  const uint8_t unknown_variant[] = {0, 0, 0, 2, 0, 0, 0, 0};
  const std::string fixed_text = "internal failure in the core";
  struct Case {
    const char* name;
    int8_t code;
    // A function, so that a buffer is made only when its own case runs.
    std::function<ByteBuffer()> buf;
    ErrorHandler handler;
    std::string expected;
  };
  // The handler counts only for code 1: code 2 with a handler set still ends in kind 7, and takes
  // the fixed text when its buffer is empty.
  const Case cases[] = {
      {"success", 0, [] { return ByteBuffer{}; }, nullptr, "ok 7"},
      {"declared error", 1, [&] { return bufferFromBytes(index_error); }, &throwIndexError,
       "IndexError: bad"},
      {"error variant 2", 1, [&] { return bufferFromBytes(unknown_variant); }, &throwIndexError,
       "Bridge 3: Raw enum value doesn't match any cases"},
      {"error without a declared error type", 1, [&] { return bufferFromBytes(index_error); },
       nullptr, "Bridge 6: CALL_ERROR but no errorClass specified"},
      {"internal failure with a message", 2, [] { return core_bytes("poisoned"); }, nullptr,
       "Bridge 7: poisoned"},
      {"internal failure, empty buffer", 2, [] { return ByteBuffer{}; }, &throwIndexError,
       "Bridge 7: " + fixed_text},
      {"unknown code 4", 4, [] { return ByteBuffer{}; }, nullptr,
       "Bridge 5: Unexpected call status code: the core set a code that is not a known one"},
      {"unknown code -1", -1, [] { return ByteBuffer{}; }, nullptr,
       "Bridge 5: Unexpected call status code: the core set a code that is not a known one"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.code, c.buf(), c.handler), c.expected) << c.name;
}

// Code 3 ends the process instead of throwing, so it cannot be a row of the table above.
TEST(MakeCoreCallDeathTest, CodeThreeStopsTheProcess) {
  // This style runs the test binary afresh for the child instead of going on from a fork, which
  // matters if the process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(outcome(3, ByteBuffer{}, nullptr), "Cancellation not supported yet");
}

}  // namespace
}  // namespace pw::bindings
