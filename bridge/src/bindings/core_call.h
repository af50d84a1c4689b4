// The call wrapper of the bindings: runs one export with a fresh CallStatus and
// turns its outcome into a result or a thrown error; and the lowering and
// lifting of arguments and results around it, made from the one declaration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bindings/wire_io.h"
#include "bridge/bindings.h"
#include "bridge/c_signature.h"
#include "bridge/ffi_abi.h"

namespace pw::bindings {

// Fixed texts of the bindings.
inline constexpr std::string_view kMsgCoreInternalFailure = "internal failure in the core";
inline constexpr std::string_view kMsgCancellationUnsupported = "Cancellation not supported yet";

// Lifts the IndexError in an error buffer and throws it (the buffer is freed).
[[noreturn]] void throwIndexError(ByteBuffer errorBuf);
using ErrorHandler = void (*)(ByteBuffer);

// Gives a buffer back to the core; a failure there is fatal.
void freeCoreBuffer(ByteBuffer buf);

// Throws the error status code 1 to 4+ stands for; code 0 returns.
void checkCallStatus(CallStatus& status, ErrorHandler errorHandler);

// Runs `call` (which receives the CallStatus and calls one export) after the
// start-up gate, then checks the status: 0 returns the result, 1 lifts the
// IndexError through `errorHandler` (or throws unexpectedCallError without
// one), 2 throws coreFailure with the core's message, 3 stops the process,
// anything else throws unexpectedCallStatusCode.
template <typename F>
auto makeCoreCall(F&& call, ErrorHandler errorHandler) {
  ensureCoreInitialized();
  CallStatus status{};
  if constexpr (std::is_void_v<decltype(call(&status))>) {
    call(&status);
    checkCallStatus(status, errorHandler);
  } else {
    auto result = call(&status);
    checkCallStatus(status, errorHandler);
    return result;
  }
}

// A new core buffer holding a copy of `bytes`; may not fail.
ByteBuffer bufferFromBytes(std::span<const uint8_t> bytes);

// Reads one value of type T from a returned buffer, which must hold exactly
// that value; the buffer is freed whether or not the read succeeds.
template <typename T>
T liftBuffer(ByteBuffer buf) {
  struct Freer {
    ByteBuffer buf;
    ~Freer() { freeCoreBuffer(buf); }
  } freer{buf};
  if (buf.data == nullptr && buf.len != 0) fatal("core returned a buffer without data");
  WireReader reader({buf.data, static_cast<size_t>(buf.data ? buf.len : 0)});
  T value = reader.read<T>();
  if (!reader.atEnd()) throw BridgeInternalError(BridgeInternalError::Kind::incompleteData);
  return value;
}

template <typename T>
struct IsHandleList : std::false_type {};
template <typename T>
struct IsHandleList<std::vector<T>> : IsHandleClass<T> {};

// The C form of one argument of declared type T.
template <typename T, typename V>
CType<T> lowerArg(const V& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return static_cast<int8_t>(value ? 1 : 0);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return value;
  } else if constexpr (IsHandleClass<T>::value) {
    return value.clonePointer();
  } else if constexpr (std::is_same_v<T, Text>) {
    // Top-level text goes as its bare UTF-8 bytes.
    return bufferFromBytes({reinterpret_cast<const uint8_t*>(value.data()), value.size()});
  } else if constexpr (IsHandleList<T>::value) {
    // A list of handles: the objects are held by shared_ptr.
    static_assert(std::is_same_v<V, std::vector<std::shared_ptr<typename T::value_type>>>);
    WireWriter writer;
    writer.write(value);
    return bufferFromBytes(writer.bytes());
  } else {
    WireWriter writer;
    writer.write(static_cast<const T&>(value));
    return bufferFromBytes(writer.bytes());
  }
}

// The front-end form of a result of declared type T.
template <typename T, typename C>
auto liftResult(C raw) {
  if constexpr (std::is_same_v<T, Unit>) {
    return;
  } else if constexpr (IsHandleClass<T>::value) {
    return std::make_shared<T>(UnsafeFromRawPointer{}, raw);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return raw;
  } else {
    return liftBuffer<T>(raw);
  }
}

}  // namespace pw::bindings
