// An immutable finite-state transducer: a set of byte-string keys, each with
// a 64-bit output, stored as one byte string that is read in place. Opening
// checks the header and trailer only; nodes are decoded when a lookup or a
// stream reaches them, and every decoding step is bounded by the bytes, so
// damaged input never makes a read leave the FST.
//
// Layout (little-endian; offsets from the first byte of the FST):
//
//   offset        width  field
//   0             8      format version (written: 2; accepted: 1 and 2)
//   8             8      FST type (written: 0; kept, never compared)
//   16            ...    nodes, each after every node it points to, root last
//   length - 16   8      key count
//   length - 8    8      root address
//
// A node's address is the offset of its last byte, its state byte; nodes are
// read backwards from there. Address 0 is the empty final node (final, no
// transitions, final output 0) and is never written. The state byte's top two
// bits choose the encoding:
//
//   11 OneTransNext  [input?] [0xC0|common]                       -> node below
//   10 OneTrans      [output?][delta][size][input?] [0x80|common]
//   0x AnyTrans      [final output?][outputs][deltas][inputs][index?][size]
//                    [count?] [0|final<<6|n]
//
// The size byte holds the delta width (high nibble) and output width (low
// nibble). Transition targets are stored as the node's lowest address minus
// the target's address (0 for the empty final node). Lists of an AnyTrans node
// run from the last transition up to the first, so the first lies highest; the
// 256-byte index (version 2, more than 32 transitions) maps a byte to its
// transition position. "Common" inputs are the 63 most frequent key bytes,
// stored as an index in the state byte instead of an explicit input byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessivo/fst/error.h"

namespace tessivo::fst {

// Outputs add up along a key's path with ordinary 64-bit arithmetic.
using Output = uint64_t;

inline constexpr uint64_t kVersion = 2;
inline constexpr uint64_t kEmptyAddress = 0;  // the empty final node
inline constexpr uint64_t kNoAddress = 1;     // builder-internal "not yet written"
// The target of a transition whose stored delta points below the FST; no node
// can be decoded there.
inline constexpr uint64_t kBadAddress = ~uint64_t{0};

// The index (1..63) of a common input byte, or 0.
uint8_t common_index(uint8_t input);
// The byte of a common index (1..63).
uint8_t common_input(uint8_t index);

// Bytes needed to hold n (1 for 0..255, up to 8).
uint8_t pack_size(uint64_t n);

struct Transition {
  uint8_t input = 0;
  Output output = 0;
  uint64_t addr = 0;
  friend bool operator==(const Transition&, const Transition&) = default;
};

enum class NodeKind : uint8_t { EmptyFinal, OneTransNext, OneTrans, AnyTrans };

// One decoded node. It borrows the FST bytes; accessors of transition i
// require i < ntrans.
struct Node {
  const uint8_t* data = nullptr;
  uint64_t start = 0;     // address of the state byte
  uint64_t end_addr = 0;  // lowest byte of the node
  NodeKind kind = NodeKind::EmptyFinal;
  uint8_t state = 0;
  bool is_final = true;
  bool has_index = false;
  uint32_t ntrans = 0;
  uint8_t tsize = 0;
  uint8_t osize = 0;
  Output final_output = 0;
  uint64_t sizes = 0;  // address of the size byte (AnyTrans)
  // The one transition of OneTrans and OneTransNext nodes.
  Transition single;

  uint8_t input(uint32_t i) const;
  Output output(uint32_t i) const;
  uint64_t target(uint32_t i) const;
  Transition transition(uint32_t i) const;
  // Position of the transition on byte b, if any.
  std::optional<uint32_t> find_input(uint8_t b) const;
};

// Decodes the node at addr. Answers false (and leaves out unspecified) when
// the node does not lie inside data or its widths are impossible.
bool decode_node(std::span<const uint8_t> data, uint64_t version, uint64_t addr, Node& out);

struct FstMeta {
  uint64_t version = 0;
  uint64_t root_addr = 0;
  uint64_t fst_type = 0;
  uint64_t len = 0;  // number of keys
};

// An opened FST over bytes it shares with their owner. Copies share the
// bytes; the object is immutable and may be read from any number of threads.
class Fst {
 public:
  // Opens bytes kept alive by owner (which may be null when the caller keeps
  // them alive for the FST's lifetime). Fails with InvalidFormat or
  // UnsupportedVersion only; the nodes are not visited.
  static std::expected<Fst, Error> open(std::span<const uint8_t> bytes,
                                        std::shared_ptr<const void> owner);
  // Opens an owned byte vector.
  static std::expected<Fst, Error> from_vector(std::vector<uint8_t> bytes);

  const FstMeta& meta() const { return meta_; }
  std::span<const uint8_t> bytes() const { return bytes_; }
  uint64_t len() const { return meta_.len; }
  uint64_t root_addr() const { return meta_.root_addr; }

  // The output of key, or nothing when the key is absent. A key whose path
  // crosses a damaged node is reported absent.
  std::optional<Output> get(std::span<const uint8_t> key) const;
  bool contains_key(std::span<const uint8_t> key) const { return get(key).has_value(); }
  // get of the same key in each of `fsts`, into `out` (as many): the lookups
  // step side by side, a byte of the key in every FST before the next, so
  // that the reads of their nodes, far apart in memory, overlap instead of
  // waiting one after another. kSideBySide of them at a time.
  static constexpr size_t kSideBySide = 16;
  static void get_in_each(std::span<const Fst* const> fsts, std::span<const uint8_t> key,
                          std::span<std::optional<Output>> out);

  // Decodes the node at addr (address 0 is the empty final node).
  bool node(uint64_t addr, Node& out) const {
    return decode_node(bytes_, meta_.version, addr, out);
  }

  // The output of the empty key: present when the root is final.
  std::optional<Output> empty_final_output() const;

 private:
  Fst(std::span<const uint8_t> bytes, std::shared_ptr<const void> owner, FstMeta meta)
      : owner_(std::move(owner)), bytes_(bytes), meta_(meta) {}

  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> bytes_;
  FstMeta meta_;
};

}  // namespace tessivo::fst
