#include "tessivo/postings/block_segment_postings.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/internal_fault.h"
#include "tessivo/common/binary_serializable.h"
#include "tessivo/postings/postings_serializer.h"

namespace tessivo::postings {
namespace {

TessivoError damaged(std::string what) {
  return TessivoError(DataCorruption::comment_only("Damaged postings: " + std::move(what)));
}

// Checks that every block the skip entries name, and the VInt tail (unless
// check_tail is false: the caller decodes it at once and checks that), lie
// within the term's bytes, so that the cursor never has to check again.
Result<void> check_layout(const OwnedBytes& skip, const OwnedBytes& data, uint32_t doc_freq,
                          IndexRecordOption option, bool check_tail) {
  const uint64_t full_blocks = doc_freq / kBlockLen;
  const size_t entry_len = skip_entry_len(option);
  if (skip.len() != full_blocks * entry_len)
    return std::unexpected(
        damaged(fmt::format("{} bytes of skip data for {} blocks", skip.len(), full_blocks)));
  uint64_t blocks_end = 0;
  for (uint64_t b = 0; b < full_blocks; ++b) {
    uint32_t last_doc = 0;
    const SkipBlockInfo info = decode_skip_entry(skip.data() + b * entry_len, option, last_doc);
    if (info.freq_width > 32)
      return std::unexpected(damaged(fmt::format("frequency width {}", info.freq_width)));
    const uint32_t freq_width = option == IndexRecordOption::Basic ? 0 : info.freq_width;
    blocks_end += (uint64_t{info.doc_width} + freq_width) * 16;
  }
  if (blocks_end > data.len())
    return std::unexpected(
        damaged(fmt::format("blocks need {} bytes, the term has {}", blocks_end, data.len())));
  if (!check_tail) return {};
  std::span<const uint8_t> tail = data.as_slice().subspan(blocks_end);
  const size_t tail_docs = doc_freq % kBlockLen;
  auto docs_len = vint_run_len(tail, tail_docs);
  if (!docs_len) return std::unexpected(damaged("the documents of the tail are cut off"));
  tail = tail.subspan(*docs_len);
  if (option != IndexRecordOption::Basic && !tail.empty() && !vint_run_len(tail, tail_docs))
    return std::unexpected(damaged("the frequencies of the tail are cut off"));
  return {};
}

}  // namespace

Result<std::pair<OwnedBytes, OwnedBytes>> split_into_skips_and_postings(uint32_t doc_freq,
                                                                        OwnedBytes bytes) {
  if (doc_freq < kBlockLen) return std::pair{OwnedBytes(), std::move(bytes)};
  auto skip_len = vint_deserialize(bytes);
  if (!skip_len) return std::unexpected(TessivoError(std::move(skip_len.error())));
  if (*skip_len > bytes.len())
    return std::unexpected(
        damaged(fmt::format("skip data of {} bytes in {} bytes", *skip_len, bytes.len())));
  auto [skip, rest] = bytes.split(static_cast<size_t>(*skip_len));
  return std::pair{std::move(skip), std::move(rest)};
}

Result<BlockSegmentPostings> BlockSegmentPostings::open(uint32_t doc_freq, const FileSlice& slice,
                                                        IndexRecordOption field_option,
                                                        IndexRecordOption requested) {
  BlockSegmentPostings p;
  if (auto ok = p.open_in_place(doc_freq, slice, field_option, requested); !ok)
    return std::unexpected(std::move(ok.error()));
  return p;
}

Result<void> BlockSegmentPostings::open_in_place(uint32_t doc_freq, const FileSlice& slice,
                                                 IndexRecordOption field_option,
                                                 IndexRecordOption requested) {
  auto bytes = slice.read_bytes();
  if (!bytes) {
    clear_to_empty();
    return std::unexpected(TessivoError(std::move(bytes.error())));
  }
  return open_in_place(doc_freq, std::move(*bytes), field_option, requested);
}

Result<void> BlockSegmentPostings::open_in_place(uint32_t doc_freq, OwnedBytes bytes,
                                                 IndexRecordOption field_option,
                                                 IndexRecordOption requested) {
  auto split = split_into_skips_and_postings(doc_freq, std::move(bytes));
  if (!split) {
    clear_to_empty();
    return std::unexpected(std::move(split.error()));
  }
  field_option_ = field_option;
  requested_ = requested;
  return start_term(doc_freq, std::move(split->first), std::move(split->second));
}

FrequencyHandling BlockSegmentPostings::handling_of(IndexRecordOption option,
                                                    IndexRecordOption requested) {
  return option == IndexRecordOption::Basic      ? FrequencyHandling::Absent
         : requested != IndexRecordOption::Basic ? FrequencyHandling::Decoded
                                                 : FrequencyHandling::Skipped;
}

Result<void> BlockSegmentPostings::start_term(uint32_t doc_freq, OwnedBytes skip, OwnedBytes data) {
  // Short skip entries in a field with frequencies: the term was written
  // without them. Decided afresh for every term, as terms of one field differ.
  IndexRecordOption option = field_option_;
  if (!skip.is_empty() && skip.len() < 8 * uint64_t{doc_freq / kBlockLen})
    option = IndexRecordOption::Basic;
  const FrequencyHandling handling = handling_of(option, requested_);
  // A term of fewer than 128 documents is all tail, decoded right below:
  // that decoding checks its VInts instead of a count beforehand (skipped
  // frequencies are not decoded, so they are counted).
  const bool tail_only = doc_freq < kBlockLen && handling != FrequencyHandling::Skipped;
  if (auto ok = check_layout(skip, data, doc_freq, option, !tail_only); !ok) {
    clear_to_empty();
    return std::unexpected(std::move(ok.error()));
  }
  skip_ = SkipReader(std::move(skip), doc_freq, option);
  data_ = std::move(data);
  doc_freq_ = doc_freq;
  freq_handling_ = handling;
  // Frequencies not decoded read as 1; decoded ones overwrite every slot.
  if (handling != FrequencyHandling::Decoded) freqs_.fill(1);
  loaded_ = true;
  ++blocks_loaded_;
  if (auto ok = decoded_or_damaged(decode_block()); !ok) {
    clear_to_empty();
    return ok;
  }
  return {};
}

Result<void> BlockSegmentPostings::decoded_or_damaged(Decoded decoded) {
  switch (decoded) {
    case Decoded::Whole:
      return {};
    case Decoded::DocsCut:
      return std::unexpected(damaged("the documents of the tail are cut off"));
    case Decoded::FreqsCut:
      return std::unexpected(damaged("the frequencies of the tail are cut off"));
  }
  return {};
}

Result<void> BlockSegmentPostings::decode_short_term(uint32_t doc_freq,
                                                     std::span<const uint8_t> bytes,
                                                     IndexRecordOption field_option,
                                                     IndexRecordOption requested,
                                                     BlockDecoder& docs, BlockDecoder& freqs) {
  PW_ASSERT(doc_freq < kBlockLen);
  // As start_term with no skip data (a term below 128 documents has none).
  const FrequencyHandling handling = handling_of(field_option, requested);
  const bool skipped = handling == FrequencyHandling::Skipped;
  // A view without an owner: the caller keeps the bytes alive.
  if (auto ok = check_layout(OwnedBytes(), OwnedBytes::from_static(bytes), doc_freq, field_option,
                             skipped);
      !ok)
    return ok;
  if (handling != FrequencyHandling::Decoded) freqs.fill(1);
  SkipBlockInfo tail;
  tail.tail_docs = doc_freq;
  return decoded_or_damaged(decode_into(tail, 0, bytes, handling, docs, freqs));
}

BlockSegmentPostings BlockSegmentPostings::empty() { return BlockSegmentPostings(); }

void BlockSegmentPostings::clear_to_empty() {
  docs_.fill(kTerminated);
  freqs_.fill(1);
  loaded_ = true;
  freq_handling_ = FrequencyHandling::Absent;
  doc_freq_ = 0;
  data_ = OwnedBytes();
  skip_ = SkipReader();
}

Result<void> BlockSegmentPostings::reset(uint32_t doc_freq, OwnedBytes bytes) {
  auto split = split_into_skips_and_postings(doc_freq, std::move(bytes));
  if (!split) {
    clear_to_empty();
    return std::unexpected(std::move(split.error()));
  }
  return start_term(doc_freq, std::move(split->first), std::move(split->second));
}

void BlockSegmentPostings::load_block() {
  if (loaded_) return;
  // The layout check (or the first decoding, for a term of one tail)
  // guarantees the tail's VInts.
  (void)decode_block();
  loaded_ = true;
  ++blocks_loaded_;
}

BlockSegmentPostings::Decoded BlockSegmentPostings::decode_block() {
  std::span<const uint8_t> bytes;
  if (skip_.byte_offset() <= data_.len()) bytes = data_.as_slice().subspan(skip_.byte_offset());
  const SkipBlockInfo& info = skip_.block_info();
  const uint32_t initial = skip_.last_doc_in_previous_block();
  const Decoded decoded = decode_into(info, initial, bytes, freq_handling_, docs_, freqs_);
  if (info.packed && !packed_block_sound(info, initial)) [[unlikely]]
    docs_.overwrite(kDamagedDoc);
  return decoded;
}

bool BlockSegmentPostings::packed_block_sound(const SkipBlockInfo& info, uint32_t initial) const {
  const std::array<uint32_t, kBlockLen>& d = docs_.full_output();
  if (d[kBlockLen - 1] != skip_.last_doc_in_block()) return false;
  // 128 deltas (each plus one, for strict ones) of 24 bits add at most 2^31
  // to a start below 2^31: their running sums cannot wrap, so they ascend
  // by themselves. Wider ones (gaps of 2^24 documents and more) are
  // checked one by one.
  constexpr uint32_t kWidestUnwrapped = 24;
  if (info.doc_width <= kWidestUnwrapped && initial <= uint32_t{INT32_MAX}) return true;
  if (initial != 0 && d[0] < initial) return false;
  for (size_t i = 1; i < kBlockLen; ++i)
    if (d[i] < d[i - 1]) return false;
  return true;
}

BlockSegmentPostings::Decoded BlockSegmentPostings::decode_into(
    const SkipBlockInfo& info, uint32_t initial, std::span<const uint8_t> bytes,
    FrequencyHandling handling, BlockDecoder& docs, BlockDecoder& freqs) {
  if (info.packed) {
    const size_t used = docs.uncompress_block_sorted(bytes, initial, info.doc_width, info.strict);
    if (handling == FrequencyHandling::Decoded)
      freqs.uncompress_block_unsorted(bytes.subspan(used), info.freq_width, info.strict);
    return Decoded::Whole;
  }
  auto used = docs.uncompress_vint_sorted(bytes, initial, info.tail_docs, kTerminated);
  if (!used) return Decoded::DocsCut;
  if (handling == FrequencyHandling::Decoded) {
    if (*used >= bytes.size())
      freqs.fill(1);  // a term written without frequencies
    else if (!freqs.uncompress_vint_unsorted(bytes.subspan(*used), info.tail_docs, kTerminated))
      return Decoded::FreqsCut;
  }
  return Decoded::Whole;
}

void BlockSegmentPostings::advance() {
  skip_.advance();
  loaded_ = false;
  load_block();
}

void BlockSegmentPostings::shallow_seek(uint32_t target) {
  if (skip_.seek(target)) loaded_ = false;
}

size_t BlockSegmentPostings::seek(uint32_t target) {
  shallow_seek(target);
  load_block();
  // Only damaged blocks end below their skip entry's last document.
  return rank_in_block(docs_.full_output(), target);
}

}  // namespace tessivo::postings
