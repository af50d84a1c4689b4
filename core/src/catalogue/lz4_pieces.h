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

#include <lz4.h>

#include <array>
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
  // Compresses `bytes` (not empty) as the next block of `stream`: matches
  // may reach back into the bytes the stream compressed before (at most 64
  // KiB), which must lie right before `bytes`, unchanged.
  Lz4Piece(std::span<const uint8_t> bytes, LZ4_stream_t& stream, int acceleration);

  // Bytes before compression.
  size_t length() const { return length_; }
  // zlib's CRC-32 of the bytes before compression.
  uint32_t crc() const { return crc_; }
  // The LZ4 block of the bytes.
  std::span<const uint8_t> compressed() const { return compressed_; }

 private:
  friend class Lz4Join;
  // Keeps the `written` bytes compressed into `room` and finds where the
  // first and last sequences lie.
  void take(std::span<const char> room, int written, std::span<const uint8_t> bytes);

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
// a fixed length from its start, compressed one after the other as one LZ4
// stream: a piece's matches reach into the 64 KiB of the region before it,
// as in a block compressed whole, and each complete piece is compressed once
// and kept. The incomplete last piece is compressed at each encoding, its
// matches reaching into a few kilobytes before it. The regions' bytes stay
// where they are while they grow: the stream reads back into them, and
// the kept pieces and the CRC carried along them stand for those bytes, so
// a byte already given may change in place only after `clear`. So the
// stored form of given bytes is always the same, whoever encodes it and in
// whatever order, and each encoding compresses at most one incomplete piece
// per region besides the bytes that were added since.
//
// Safe to use from several threads at once: a thread that needs pieces
// not yet compressed compresses them while it holds the form; another
// waits for it, then takes what it made.
class GrowingForm {
 public:
  // Bytes of a complete piece of each region: 512 records, 16 KiB of pool.
  // A piece continues the stream of the pieces before it, so short pieces
  // find nearly the matches of one block compressed whole (each adds the
  // few literals at the end of an LZ4 block), and leave little to compress
  // again at each encoding (on average half a piece per region: with
  // independent pieces of 128 KiB, a tenth of the build's compression went
  // into the incomplete pieces again). Measured at 1M entries, the stored
  // catalogue took as much room on disk as with those, and opened as fast.
  static constexpr std::array<size_t, 2> kPieceBytes = {20480, 16384};
  // The incomplete last piece of a region may match into this many bytes of
  // the region before it (its matches then do not depend on what was
  // compressed before, only on the bytes).
  static constexpr size_t kPrefixBytes = 4096;
  // LZ4's acceleration for every piece: its default, as for a block stored
  // for good.
  static constexpr int kAcceleration = 1;

  GrowingForm() = default;
  GrowingForm(const GrowingForm&) = delete;
  GrowingForm& operator=(const GrowingForm&) = delete;

  // Writes at the start of `out` the payload's length (u32 LE) and its LZ4
  // block, and answers their length; `out` is never made smaller. The
  // regions are those of earlier encodings, with or without bytes added at
  // their ends (a region that lies elsewhere is compressed again from its
  // start). Unless `keep`, the pieces are dropped afterwards
  // and none is kept from then on (the form is complete: nothing encodes it
  // again).
  size_t encode(uint32_t head, std::span<const uint8_t> first, std::span<const uint8_t> second,
                std::vector<uint8_t>& out, bool keep = true);

  // Drops every piece kept: the bytes of the regions changed where they lie.
  void clear();

  // Pieces kept (complete pieces of both regions).
  size_t kept() const;

 private:
  // The complete pieces of one region compressed so far, in order.
  struct Chain {
    // Where the region's bytes lie: the stream reads back into them.
    const uint8_t* base = nullptr;
    std::vector<std::shared_ptr<const Lz4Piece>> pieces;
    // zlib's CRC-32 of the region's bytes up to the end of each piece.
    std::vector<uint32_t> crc_through;
    // The stream after the last piece (made with the first).
    std::unique_ptr<LZ4_stream_t> stream;

    // Compresses the region's complete pieces not yet in the chain, `region`
    // being the region the chain was made of, with or without bytes added
    // at its end (the chain starts again when the region lies elsewhere).
    void extend(std::span<const uint8_t> region, size_t piece_bytes);
  };

  mutable std::mutex mutex_;  // held while the chains are extended
  std::array<Chain, 2> chains_;
  bool retired_ = false;  // keeps no pieces any more
};

}  // namespace pw::core
