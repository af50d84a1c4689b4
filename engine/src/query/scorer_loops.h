// The loops of a weight over a scorer already opened on a segment: the
// defaults of `Weight`, and what weights whose loops walk another scorer
// than their `scorer` gives (the boolean weight) run.
#pragma once

#include "tessivo/query/query.h"

namespace tessivo {

// Every document with its score, in document order.
Result<void> for_each_scored(Scorer& scorer, const SegmentReader& reader,
                             const Weight::ScoredCallback& callback);
// Every document in blocks of 64 ids, then one shorter (possibly empty).
Result<void> for_each_block(Scorer& scorer, const SegmentReader& reader,
                            const Weight::BlockCallback& callback);
// Every document scored, those strictly above the running threshold
// reported; the callback's answer becomes the threshold.
Result<void> for_each_above(Scorer& scorer, float threshold, const SegmentReader& reader,
                            const Weight::PruningCallback& callback);

}  // namespace tessivo
