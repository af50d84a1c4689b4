// The declared operations with the core's types: handles are `Ref`s to the
// core objects, records are the core's records.
#pragma once

#include "bridge/c_signature.h"
#include "bridge/interface_decl.h"
#include "core_side/cancellation.h"
#include "core_side/catalog.h"
#include "core_side/records.h"
#include "core_side/search_session.h"
#include "core_side/shared_ref.h"

namespace pw::bridge::ops {

using CatalogRef = Ref<Catalog>;
using SearchSessionRef = Ref<SearchSession>;
using CancellationRef = Ref<Cancellation>;

PW_FFI_OPERATIONS(PW_FFI_DEFINE_OPERATION)

}  // namespace pw::bridge::ops
