// The interface's records on the core side, with the core's (snake_case) field
// names, expanded from the one declaration in bridge/interface_decl.h.
#pragma once

#include "bridge/interface_decl.h"

namespace pw::bridge {

using namespace ::pw::ffi_decl;  // Text, List, Opt, U64, ... and Arg

#define PW_FFI_CORE_MEMBER(core, front, ...) __VA_ARGS__ core{};
#define PW_FFI_CORE_VISIT(core, front, ...) v(self.core);
#define PW_FFI_CORE_RECORD(Name, FIELDS) \
  PW_FFI_DEFINE_RECORD(Name, FIELDS, PW_FFI_CORE_MEMBER, PW_FFI_CORE_VISIT)
PW_FFI_RECORDS(PW_FFI_CORE_RECORD)
#undef PW_FFI_CORE_RECORD

// The one declared error of the interface: case `Failed` with its message.
struct IndexError {
  std::string message;
  friend bool operator==(const IndexError&, const IndexError&) = default;
};

}  // namespace pw::bridge
