// The C signature of each declared operation, derived from the declaration:
// booleans travel as int8_t, u64 values as uint64_t, handles as void*, and
// every other value (text, records, optionals, lists, byte strings) as a
// ByteBuffer; the CallStatus pointer comes last. Both sides check their
// exports and calls against these types, so a C argument order that differs
// from the declaration does not compile.
#pragma once

#include <cstdint>
#include <type_traits>

#include "bridge/ffi_abi.h"
#include "bridge/interface_decl.h"

namespace pw::ffi_decl {

template <typename T>
struct CTypeOf {
  using type = ByteBuffer;
};
template <>
struct CTypeOf<bool> {
  using type = int8_t;
};
template <>
struct CTypeOf<uint64_t> {
  using type = uint64_t;
};
template <Handle T>
struct CTypeOf<T> {
  using type = void*;
};
template <>
struct CTypeOf<Unit> {
  using type = void;
};
template <typename T>
using CType = typename CTypeOf<T>::type;

template <typename Self, typename Result, typename Args>
struct CFunctionOf;
template <typename Result, typename... A>
struct CFunctionOf<NoSelf, Result, ArgList<A...>> {
  using type = CType<Result> (*)(CType<typename A::Type>..., CallStatus*);
};
template <Handle Self, typename Result, typename... A>
struct CFunctionOf<Self, Result, ArgList<A...>> {
  using type = CType<Result> (*)(void*, CType<typename A::Type>..., CallStatus*);
};

// The pointer type of the export of operation Op.
template <typename Op>
using CFunction =
    typename CFunctionOf<typename Op::Self, typename Op::Result, typename Op::Args>::type;

}  // namespace pw::ffi_decl
