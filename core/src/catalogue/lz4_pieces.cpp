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
  PW_ASSERT(written > 0);
  compressed_.assign(room.begin(), room.begin() + written);
  length_ = static_cast<uint32_t>(bytes.size());
  crc_ = libdeflate_crc32(0, bytes.data(), bytes.size());

  // Finds the first and the last sequence: a walk over every sequence,
  // tight, as it passes a block's worth of them per crawl step. The bytes
  // are the compressor's own, a valid block: only the end is checked.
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

size_t GrowingForm::encode(uint32_t head, std::span<const uint8_t> first,
                           std::span<const uint8_t> second, std::vector<uint8_t>& out, bool keep) {
  const std::array<std::span<const uint8_t>, 2> regions = {first, second};
  const uint64_t length = uint64_t{8} + first.size() + second.size();
  PW_ASSERT(length <= UINT32_MAX);
  std::array<std::vector<std::shared_ptr<const Lz4Piece>>, 2> pieces;
  const auto make = [&](size_t r, size_t j) {
    return std::make_shared<const Lz4Piece>(regions[r].subspan(j * kPieceBytes[r], kPieceBytes[r]),
                                            j == 0 ? 0 : kPrefixBytes, kAcceleration);
  };

  // Takes what is kept, claims what is missing: this thread compresses it.
  std::vector<std::pair<size_t, size_t>> mine, theirs;
  uint64_t generation = 0;
  {
    const std::lock_guard lock(mutex_);
    generation = generation_;
    // Everything the claims need is allocated before the first claim: a
    // claim left set by a throw (no guard gives it up yet) would keep every
    // other encoder of these bytes waiting for good.
    std::array<size_t, 2> complete{};
    for (size_t r = 0; r < 2; ++r) {
      complete[r] = regions[r].size() / kPieceBytes[r];
      pieces[r].resize(complete[r]);
      if (!retired_ && slots_[r].size() < complete[r]) slots_[r].resize(complete[r]);
    }
    mine.reserve(complete[0] + complete[1]);
    theirs.reserve(complete[0] + complete[1]);
    for (size_t r = 0; r < 2; ++r) {
      for (size_t j = 0; j < complete[r]; ++j) {
        if (retired_) {
          mine.emplace_back(r, j);
          continue;
        }
        Slot& slot = slots_[r][j];
        if (slot.piece) {
          pieces[r][j] = slot.piece;
        } else if (slot.claimed) {
          theirs.emplace_back(r, j);
        } else {
          slot.claimed = true;
          mine.emplace_back(r, j);
        }
      }
    }
  }
  // Claims not fulfilled (the compression threw) are given up, so that the
  // threads waiting for them compress them themselves.
  struct GiveUp {
    GrowingForm& form;
    const std::vector<std::pair<size_t, size_t>>& mine;
    const uint64_t generation;
    bool done = false;
    ~GiveUp() {
      if (done) return;
      {
        const std::lock_guard lock(form.mutex_);
        if (form.generation_ == generation && !form.retired_)
          for (const auto& [r, j] : mine) form.slots_[r][j].claimed = false;
      }
      form.made_.notify_all();
    }
  } give_up{*this, mine, generation};
  for (const auto& [r, j] : mine) pieces[r][j] = make(r, j);
  std::vector<std::pair<size_t, size_t>> left;
  {
    std::unique_lock lock(mutex_);
    const bool current = generation_ == generation && !retired_;
    if (current) {
      for (const auto& [r, j] : mine) {
        slots_[r][j].piece = pieces[r][j];
        slots_[r][j].claimed = false;
      }
    }
    give_up.done = true;
    made_.notify_all();
    // Every thread compresses all it claimed before it waits: no thread
    // waits for one that waits.
    for (const auto& [r, j] : theirs) {
      made_.wait(lock,
                 [&] { return generation_ != generation || retired_ || !slots_[r][j].claimed; });
      if (generation_ == generation && !retired_ && slots_[r][j].piece)
        pieces[r][j] = slots_[r][j].piece;
      else
        left.emplace_back(r, j);
    }
    if (!keep && !retired_) {
      drop_slots();
      retired_ = true;
    }
  }
  for (const auto& [r, j] : left) pieces[r][j] = make(r, j);

  // The incomplete last piece of each region, compressed for this encoding.
  std::array<std::optional<Lz4Piece>, 2> tails;
  size_t compressed = 0, count = 0;
  std::array<uint8_t, 4> head_bytes{}, crc_bytes{};
  store_le<uint32_t>(head_bytes.data(), head);
  uint32_t crc = libdeflate_crc32(0, head_bytes.data(), head_bytes.size());
  for (size_t r = 0; r < 2; ++r) {
    for (const auto& piece : pieces[r]) {
      compressed += piece->compressed().size();
      crc = static_cast<uint32_t>(crc32_combine(crc, piece->crc(), piece->length()));
    }
    count += pieces[r].size();
    const std::span<const uint8_t> rest = regions[r].subspan(pieces[r].size() * kPieceBytes[r]);
    if (!rest.empty()) {
      tails[r].emplace(rest, pieces[r].empty() ? 0 : kPrefixBytes, kAcceleration);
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
  {
    const std::lock_guard lock(mutex_);
    drop_slots();
  }
  made_.notify_all();
}

void GrowingForm::drop_slots() {
  for (std::vector<Slot>& slots : slots_) std::vector<Slot>().swap(slots);
  ++generation_;
}

size_t GrowingForm::kept() const {
  const std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const std::vector<Slot>& slots : slots_)
    n += static_cast<size_t>(std::count_if(slots.begin(), slots.end(),
                                           [](const Slot& slot) { return slot.piece != nullptr; }));
  return n;
}

}  // namespace pw::core
