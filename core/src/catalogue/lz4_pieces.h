// One LZ4 block (block format, no frame) joined from pieces compressed apart,
// and the pieces of a stored form that only ever grows at its end, kept so
// that each of its bytes is compressed once however often it is stored.
//
// An LZ4 block is a run of sequences, each a token, literals and a match
// (an offset back into what was already produced and a length); the last
// sequence has literals only. Two blocks are joined by merging the literals
// of the first one's last sequence into the literals of the second one's
// first sequence: the matches stay valid, their offsets being relative, and
// every rule on the end of a block (the last five bytes literals, no match
// starting within the last twelve) holds at the joined block's end because
// it held at the end of each piece.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace pw::core {

// A run of bytes compressed as an LZ4 block of its own, with where its first
// and last sequences lie, which joining rewrites.
class Lz4Piece {
 public:
  // Compresses `bytes` (not empty) with LZ4's `acceleration` (1: LZ4's
  // default; larger probes fewer places for matches). Matches may reach
  // back into the `prefix` bytes before them (at most 64 KiB), which must
  // then precede them wherever the piece is expanded.
  Lz4Piece(std::span<const uint8_t> bytes, size_t prefix, int acceleration);

  // Bytes before compression.
  size_t length() const { return length_; }
  // zlib's CRC-32 of the bytes before compression.
  uint32_t crc() const { return crc_; }
  // The LZ4 block of the bytes.
  std::span<const uint8_t> compressed() const { return compressed_; }

 private:
  friend class Lz4Join;
  std::vector<uint8_t> compressed_;
  uint32_t length_ = 0;
  uint32_t crc_ = 0;
  // One sequence of literals alone (no match at all).
  bool literals_only_ = false;
  uint8_t first_match_ = 0;  // the match length code of the first token
  // The first sequence's literals (from `head_at_`, `head_` of them), then
  // from the first match's offset up to the last sequence's token, and the
  // last sequence's literals: where they lie in `compressed_`.
  uint32_t head_at_ = 0, head_ = 0;
  uint32_t body_at_ = 0, body_end_ = 0;
  uint32_t tail_at_ = 0, tail_ = 0;
};

// Writes one LZ4 block of literal bytes and pieces, in the order given, at
// `out`: what it produces is their bytes one after the other. Bytes and
// pieces given are read until `finish`.
class Lz4Join {
 public:
  explicit Lz4Join(uint8_t* out) : begin_(out), at_(out) {}

  void literals(std::span<const uint8_t> bytes);
  void piece(const Lz4Piece& piece);
  // Writes the last sequence; answers the bytes written in all.
  size_t finish();

  // The most bytes joining `pieces` pieces of `compressed` bytes in all and
  // `literal_bytes` bytes given as literals (in `literal_runs` calls) writes.
  static size_t bound(size_t pieces, size_t compressed, size_t literal_runs, size_t literal_bytes);

 private:
  // A sequence of the literals held back, then (when `match` is given) the
  // first match of the piece whose body follows.
  void write_literals(int match_code);

  uint8_t* const begin_;
  uint8_t* at_;
  // Literals not yet written: they open the next sequence.
  std::vector<std::span<const uint8_t>> pending_;
  size_t pending_bytes_ = 0;
};

// The pieces of the stored form of a payload that only ever grows at the
// end of its two regions: a 4-byte head, the first region, the second
// region and the CRC-32 of all before it. Each region is cut into pieces of
// a fixed length from its start; a complete piece is compressed once and
// kept, the incomplete last one is compressed at each encoding. The regions'
// bytes stay where they are while they grow: a piece's matches reach into
// the bytes before it. So the
// stored form of given bytes is always the same, whoever encodes it and in
// whatever order, and each encoding compresses at most one piece per
// region besides those that were added since.
//
// Safe to use from several threads at once: a piece another thread is
// compressing is waited for, once this thread compressed its own.
class GrowingForm {
 public:
  // Bytes of a complete piece of each region: 2048 records, 128 KiB of
  // pool. Over 64 KiB, LZ4 finds matches as in a whole block, and the
  // joined form reads back as fast as one compressed whole; of smaller
  // pieces it finds more and shorter ones (measured on the 121 blocks of a
  // 1M-entry catalogue: pieces of 64 KiB came out 1.4% smaller than whole
  // blocks but took 10% longer to decompress; of 128 KiB, with the prefix
  // below, within half a percent of whole blocks and as quick, on short
  // paths and on deep ones). Each encoding compresses the last, incomplete
  // piece again.
  static constexpr std::array<size_t, 2> kPieceBytes = {81920, 131072};
  // Every piece but a region's first may match into this many bytes of the
  // region before it. Without them, a catalogue of deep paths (550 bytes,
  // most of them shared with the path before) came out 4.6% larger than
  // whole blocks; with 4 KiB, as large, for a tenth more compression time
  // (16 and 64 KiB came out 0.2% and 0.4% smaller than that, for half as
  // much again and nearly three times the time 4 KiB adds).
  static constexpr size_t kPrefixBytes = 4096;
  // LZ4's acceleration for every piece: its default, as for a block stored
  // for good.
  static constexpr int kAcceleration = 1;

  GrowingForm() = default;
  GrowingForm(const GrowingForm&) = delete;
  GrowingForm& operator=(const GrowingForm&) = delete;

  // Writes at the start of `out` the payload's length (u32 LE) and its LZ4
  // block, and answers their length; `out` is never made smaller. The
  // regions are those of earlier encodings with bytes added at their ends.
  // Unless `keep`, the pieces are dropped afterwards and none is kept from
  // then on (the form is complete: nothing encodes it again).
  size_t encode(uint32_t head, std::span<const uint8_t> first, std::span<const uint8_t> second,
                std::vector<uint8_t>& out, bool keep = true);

  // Drops every piece kept: the bytes of the regions changed where they lie.
  void clear();

  // Pieces kept (complete pieces of both regions).
  size_t kept() const;

 private:
  struct Slot {
    std::shared_ptr<const Lz4Piece> piece;
    bool claimed = false;  // a thread is compressing it
  };
  // Drops the slots (a block's pieces are a fifth of its payload, gone
  // with the next return of freed memory). Under `mutex_`.
  void drop_slots();

  mutable std::mutex mutex_;
  std::condition_variable made_;  // a claimed piece was made or given up
  std::array<std::vector<Slot>, 2> slots_;
  uint64_t generation_ = 0;  // raised when the pieces are dropped
  bool retired_ = false;     // keeps no pieces any more
};

}  // namespace pw::core
