#include "catalogue/lz4_pieces.h"

#include <libdeflate.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "base/byte_io.h"
#include "base/internal_fault.h"

namespace pw::core {
namespace {

// The literal length (or match length) code 15 says that length bytes
// follow: each adds its value, the first below 255 ends them.
constexpr size_t kLengthCode = 15;

// The last sequence of an LZ4 block: where its token lies, and how many
// literals follow it.
struct LastSequence {
  size_t token = 0;
  size_t literals = 0;
};

// The last sequence of `block`, the LZ4 block of `bytes`, when its end
// alone tells, instead of a walk over every sequence: its literals are the
// last bytes of both, after a token of match code 0 and the length bytes of
// their count. Each count the bytes the two end with could hold is tried;
// the true one always fits, so it is found when no other fits. Nothing when
// another one fits too, or when the two share a long end (a run of literals
// that did not compress, which the walk passes in one step).
std::optional<LastSequence> last_sequence(std::span<const uint8_t> block,
                                          std::span<const uint8_t> bytes) {
  constexpr size_t kMostShared = 512;
  const size_t n = block.size();
  const size_t m = bytes.size();
  const size_t most = std::min({n - 1, m, kMostShared});
  size_t shared = 0;
  while (shared < most && block[n - 1 - shared] == bytes[m - 1 - shared]) ++shared;
  if (shared == kMostShared) return std::nullopt;
  std::optional<LastSequence> found;
  for (size_t literals = 1; literals <= shared; ++literals) {
    // Length bytes after the token: 255 for each 255 past 15, then the rest.
    const size_t more = literals < kLengthCode ? 0 : (literals - kLengthCode) / 255 + 1;
    if (literals + more + 1 > n) break;
    const size_t token = n - literals - more - 1;
    if (block[token] != std::min(literals, kLengthCode) << 4) continue;
    if (more > 0) {
      if (block[token + more] != (literals - kLengthCode) % 255) continue;
      if (!std::all_of(block.begin() + static_cast<ptrdiff_t>(token + 1),
                       block.begin() + static_cast<ptrdiff_t>(token + more),
                       [](uint8_t byte) { return byte == 255; }))
        continue;
    }
    if (found) return std::nullopt;
    found = LastSequence{token, literals};
  }
  return found;
}

}  // namespace

Lz4Piece::Lz4Piece(std::span<const uint8_t> bytes, size_t prefix, int acceleration) {
  PW_ASSERT(!bytes.empty() && bytes.size() <= static_cast<size_t>(LZ4_MAX_INPUT_SIZE) &&
            prefix <= 65536);
  const int size = static_cast<int>(bytes.size());
  // Compressed into room for incompressible bytes, then kept at its length.
  thread_local std::vector<char> room;
  const int bound = LZ4_compressBound(size);
  if (room.size() < static_cast<size_t>(bound)) room.resize(static_cast<size_t>(bound));
  const auto* const source = reinterpret_cast<const char*>(bytes.data());
  int written = 0;
  if (prefix == 0) {
    written = LZ4_compress_fast(source, room.data(), size, bound, acceleration);
  } else {
    // The prefix read as a dictionary that the bytes follow where they lie
    // (loading it first resets the stream whole).
    thread_local LZ4_stream_t stream;
    LZ4_loadDict(&stream, source - prefix, static_cast<int>(prefix));
    written = LZ4_compress_fast_continue(&stream, source, room.data(), size, bound, acceleration);
  }
  take(room, written, bytes);
}

Lz4Piece::Lz4Piece(std::span<const uint8_t> bytes, LZ4_stream_t& stream, int acceleration) {
  PW_ASSERT(!bytes.empty() && bytes.size() <= static_cast<size_t>(LZ4_MAX_INPUT_SIZE));
  const int size = static_cast<int>(bytes.size());
  thread_local std::vector<char> room;
  const int bound = LZ4_compressBound(size);
  if (room.size() < static_cast<size_t>(bound)) room.resize(static_cast<size_t>(bound));
  const int written = LZ4_compress_fast_continue(
      &stream, reinterpret_cast<const char*>(bytes.data()), room.data(), size, bound, acceleration);
  take(room, written, bytes);
}

void Lz4Piece::take(std::span<const char> room, int written, std::span<const uint8_t> bytes) {
  PW_ASSERT(written > 0);
  compressed_.assign(room.begin(), room.begin() + written);
  length_ = static_cast<uint32_t>(bytes.size());
  crc_ = libdeflate_crc32(0, bytes.data(), bytes.size());
  const uint8_t* const begin = compressed_.data();
  const uint8_t* const end = begin + compressed_.size();
  const uint8_t* at = begin;
  const auto length_after = [&](size_t code) {
    size_t length = code;
    if (code == kLengthCode) {
      uint8_t more = 255;
      while (more == 255 && at < end) length += (more = *at++);
    }
    return length;
  };
  const uint8_t* token = at++;
  size_t literals = length_after(*token >> 4);
  head_at_ = static_cast<uint32_t>(at - begin);
  head_ = static_cast<uint32_t>(literals);
  if (const std::optional<LastSequence> last = last_sequence(compressed_, bytes)) {
    literals_only_ = last->token == 0;
    if (!literals_only_) {
      first_match_ = static_cast<uint8_t>(*token & 0x0F);
      body_at_ = static_cast<uint32_t>(at + literals - begin);
    }
    body_end_ = static_cast<uint32_t>(last->token);
    tail_at_ = static_cast<uint32_t>(compressed_.size() - last->literals);
    tail_ = static_cast<uint32_t>(last->literals);
    return;
  }

  // Otherwise a walk over every sequence, tight. The bytes are the
  // compressor's own, a valid block: only the end is checked.
  literals_only_ = static_cast<size_t>(end - at) <= literals;
  if (!literals_only_) {
    at += literals;
    first_match_ = static_cast<uint8_t>(*token & 0x0F);
    body_at_ = static_cast<uint32_t>(at - begin);
    for (;;) {
      at += 2;  // the offset
      length_after(*token & 0x0F);
      PW_ASSERT(at < end);
      token = at++;
      literals = length_after(*token >> 4);
      if (static_cast<size_t>(end - at) <= literals) break;
      at += literals;
    }
  }
  // The last sequence: literals alone, up to the end.
  PW_ASSERT(static_cast<size_t>(end - at) == literals && (*token & 0x0F) == 0);
  body_end_ = static_cast<uint32_t>(token - begin);
  tail_at_ = static_cast<uint32_t>(at - begin);
  tail_ = static_cast<uint32_t>(literals);
}

void Lz4Join::literals(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  pending_.push_back(bytes);
  pending_bytes_ += bytes.size();
}

void Lz4Join::piece(const Lz4Piece& piece) {
  const std::span<const uint8_t> c = piece.compressed_;
  if (piece.literals_only_) {
    literals(c.subspan(piece.tail_at_, piece.tail_));
    return;
  }
  literals(c.subspan(piece.head_at_, piece.head_));
  write_literals(piece.first_match_);
  const size_t body = piece.body_end_ - piece.body_at_;
  std::memcpy(at_, c.data() + piece.body_at_, body);
  at_ += body;
  literals(c.subspan(piece.tail_at_, piece.tail_));
}

void Lz4Join::write_literals(int match_code) {
  const size_t length = pending_bytes_;
  *at_++ =
      static_cast<uint8_t>((std::min(length, kLengthCode) << 4) | static_cast<size_t>(match_code));
  if (length >= kLengthCode) {
    size_t rest = length - kLengthCode;
    for (; rest >= 255; rest -= 255) *at_++ = 255;
    *at_++ = static_cast<uint8_t>(rest);
  }
  for (const std::span<const uint8_t> run : pending_) {
    std::memcpy(at_, run.data(), run.size());
    at_ += run.size();
  }
  pending_.clear();
  pending_bytes_ = 0;
}

size_t Lz4Join::finish() {
  write_literals(0);
  return static_cast<size_t>(at_ - begin_);
}

size_t Lz4Join::bound(size_t pieces, size_t compressed, size_t literal_runs, size_t literal_bytes) {
  // A joined piece writes a token of its own in place of its first one and
  // drops the token of the last sequence before it; merged literals take at
  // most one length byte more than they took apart.
  return compressed + literal_bytes + literal_bytes / 255 + 2 * (pieces + literal_runs) + 16;
}

void GrowingForm::Chain::extend(std::span<const uint8_t> region, size_t piece_bytes) {
  const size_t complete = region.size() / piece_bytes;
  if (region.data() != base) {
    base = region.data();
    pieces.clear();
    crc_through.clear();
  }
  // An encoding of fewer bytes than one before it takes the first pieces.
  if (pieces.size() >= complete) return;
  if (pieces.empty()) {
    if (!stream) stream = std::make_unique<LZ4_stream_t>();
    LZ4_initStream(stream.get(), sizeof(LZ4_stream_t));
  }
  pieces.reserve(complete);
  crc_through.reserve(complete);
  while (pieces.size() < complete) {
    const size_t j = pieces.size();
    auto piece = std::make_shared<const Lz4Piece>(region.subspan(j * piece_bytes, piece_bytes),
                                                  *stream, kAcceleration);
    const uint32_t before = j == 0 ? 0 : crc_through.back();
    crc_through.push_back(
        j == 0 ? piece->crc()
               : static_cast<uint32_t>(crc32_combine(before, piece->crc(), piece->length())));
    pieces.push_back(std::move(piece));
  }
}

size_t GrowingForm::encode(uint32_t head, std::span<const uint8_t> first,
                           std::span<const uint8_t> second, std::vector<uint8_t>& out, bool keep) {
  const std::array<std::span<const uint8_t>, 2> regions = {first, second};
  const uint64_t length = uint64_t{8} + first.size() + second.size();
  PW_ASSERT(length <= UINT32_MAX);

  // The complete pieces of each region and the CRC-32 of their bytes: from
  // the chains kept, extended by this thread where they fall short, or (once
  // the form keeps none) from chains of this encoding alone.
  std::array<std::vector<std::shared_ptr<const Lz4Piece>>, 2> pieces;
  std::array<uint32_t, 2> pieces_crc{};
  {
    std::array<Chain, 2> own;
    const std::lock_guard lock(mutex_);
    std::array<Chain, 2>& chains = retired_ ? own : chains_;
    for (size_t r = 0; r < 2; ++r) {
      Chain& chain = chains[r];
      try {
        chain.extend(regions[r], kPieceBytes[r]);
      } catch (...) {
        // A stream left between two pieces: the chain starts again.
        chain = Chain();
        throw;
      }
      const size_t complete = regions[r].size() / kPieceBytes[r];
      pieces[r].assign(chain.pieces.begin(),
                       chain.pieces.begin() + static_cast<ptrdiff_t>(complete));
      if (complete > 0) pieces_crc[r] = chain.crc_through[complete - 1];
    }
    if (!keep && !retired_) {
      chains_ = {};
      retired_ = true;
    }
  }

  // The incomplete last piece of each region, compressed for this encoding.
  std::array<std::optional<Lz4Piece>, 2> tails;
  size_t compressed = 0, count = 0;
  std::array<uint8_t, 4> head_bytes{}, crc_bytes{};
  store_le<uint32_t>(head_bytes.data(), head);
  uint32_t crc = libdeflate_crc32(0, head_bytes.data(), head_bytes.size());
  for (size_t r = 0; r < 2; ++r) {
    for (const auto& piece : pieces[r]) compressed += piece->compressed().size();
    count += pieces[r].size();
    const size_t done = pieces[r].size() * kPieceBytes[r];
    if (done > 0) crc = static_cast<uint32_t>(crc32_combine(crc, pieces_crc[r], done));
    const std::span<const uint8_t> rest = regions[r].subspan(done);
    if (!rest.empty()) {
      tails[r].emplace(rest, std::min(done, kPrefixBytes), kAcceleration);
      compressed += tails[r]->compressed().size();
      crc = static_cast<uint32_t>(crc32_combine(crc, tails[r]->crc(), tails[r]->length()));
      ++count;
    }
  }
  store_le<uint32_t>(crc_bytes.data(), crc);

  const size_t bound = 4 + Lz4Join::bound(count, compressed, 2, 8);
  if (out.size() < bound) out.resize(bound);
  store_le<uint32_t>(out.data(), static_cast<uint32_t>(length));
  Lz4Join join(out.data() + 4);
  join.literals(head_bytes);
  for (size_t r = 0; r < 2; ++r) {
    for (const auto& piece : pieces[r]) join.piece(*piece);
    if (tails[r]) join.piece(*tails[r]);
  }
  join.literals(crc_bytes);
  return 4 + join.finish();
}

void GrowingForm::clear() {
  const std::lock_guard lock(mutex_);
  for (Chain& chain : chains_) {
    chain.pieces.clear();
    chain.crc_through.clear();
    chain.base = nullptr;
  }
}

size_t GrowingForm::kept() const {
  const std::lock_guard lock(mutex_);
  return chains_[0].pieces.size() + chains_[1].pieces.size();
}

}  // namespace pw::core
