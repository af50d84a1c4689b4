// The content index of one location on the full-text engine: one engine
// index per text folder with one document per text-indexed file.
//
// Fields, always in this order (so their numbers are 0, 1 and 2):
//   relative  the path relative to the root, one raw term, documents only,
//             field norms, a fast string column; not stored
//   body      the extracted text after `normalize` and `separate_han`,
//             tokenized with "default", frequencies and positions
//   excerpt   the first at most 8192 bytes of the extracted text, stored
//             only; extended schema only
// Every commit carries the payload "<id>/<generation>"; an index opens only
// for the location and generation its payload names.
#pragma once

#include "tessivo/schema/schema.h"

namespace pw::core::content {

// The schema of a content index: `relative` and `body`, and `excerpt` when
// `extended`.
tessivo::Schema schema(bool extended);

}  // namespace pw::core::content
