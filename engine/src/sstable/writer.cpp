/*
 * Builds a sorted table by streaming keys and values into delta-coded blocks and noting each
 * block's last key, range and first ordinal for the index. insert must get strictly increasing
 * keys and closes a block once it passes the threshold. finish must come last: it writes the
 * remaining block, an end marker, the index and the footer.
 */
#include "tessivo/sstable/writer.h"

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "base/utf8.h"

namespace tessivo::sstable {

template <typename VW>
IoResult<void> Writer<VW>::insert(std::span<const uint8_t> key, const typename VW::Value& value) {
  // Equal counters mean this key opens a new block, so the finished block's index key can now be
  // shortened against it.
  if (block_first_ordinal_ == num_keys_) index_.shorten_last_block_key_given_next_key(key);
  const size_t keep = common_prefix_len(previous_, key);
  if (!previous_.empty() && !(keep == previous_.size() && key.size() > keep) &&
      !(keep < previous_.size() && keep < key.size() && key[keep] > previous_[keep])) {
    pw::internal_fault("Keys should be increasing. ({:?} > {:?})", pw::utf8_lossy(previous_),
                       pw::utf8_lossy(key));
  }
  previous_.resize(key.size());
  std::copy(key.begin() + keep, key.end(), previous_.begin() + keep);
  delta_.write_suffix(keep, key.subspan(keep));
  delta_.write_value(value);
  ++num_keys_;
  if (delta_.block_len() > kBlockThreshold) return flush_block();
  return {};
}

template <typename VW>
IoResult<void> Writer<VW>::flush_block() {
  auto range = delta_.flush_block();
  if (!range) return std::unexpected(range.error());
  if (*range) {
    // Clearing previous_ makes the next block's first key be stored whole, so blocks decode
    // independently. The index needs that key first.
    index_.add_block(previous_, **range, block_first_ordinal_);
    block_first_ordinal_ = num_keys_;
    previous_.clear();
  }
  return {};
}

template <typename VW>
IoResult<void> Writer<VW>::finish() {
  if (auto r = flush_block(); !r) return r;
  // Four zero bytes read as a block length of 0, which ends BlockReader; the index starts right
  // after them.
  std::vector<uint8_t> marker(4, 0);
  if (auto r = out_.write_all(marker); !r) return r;
  const uint64_t index_offset = delta_.written() + 4;
  CountingWriter<Write> counting(out_);
  auto fst_len = index_.serialize(counting);
  if (!fst_len) return std::unexpected(fst_len.error());
  std::vector<uint8_t> footer;
  pw::ByteWriter w(footer);
  w.le<uint64_t>(*fst_len);
  w.le<uint64_t>(index_offset);
  w.le<uint64_t>(num_keys_);
  w.le<uint32_t>(kSSTableVersion);
  if (auto r = out_.write_all(footer); !r) return r;
  return out_.flush();
}

template class Writer<VoidValueWriter>;
template class Writer<RangeValueWriter>;

}  // namespace tessivo::sstable
