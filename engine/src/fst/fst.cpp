// Opening, node decoding and exact lookup of an FST. The byte layout is drawn
// in tessivo/fst/fst.h.
#include "tessivo/fst/fst.h"

#include <algorithm>
#include <array>

#include "base/byte_io.h"
#include "base/internal_fault.h"

namespace tessivo::fst {
namespace {

// Bytes of the common inputs; entry i - 1 is the byte of index i.
constexpr std::array<uint8_t, 63> kCommonInputs = {
    't', 'e', '/', 'o', 'a', 's', 'r', 'i', 'p', 'c', 'n', 'w', '.', 'h', 'l', 'm',
    '-', 'd', 'u', '0', '1', '2', 'g', '=', ':', 'b', 'f', '3', 'y', '5', '&', '_',
    '4', 'v', '9', '6', '7', '8', 'k', '%', '?', 'x', 'C', 'D', 'A', 'S', 'F', 'I',
    'B', 'E', 'j', 'P', 'T', 'z', 'R', 'N', 'M', '+', 'L', 'O', 'q', 'H', 'G'};

// Inverts the list: 't' gets 1, 'e' gets 2, and a byte that is not in the list keeps 0. The 63
// indices fit in the six low bits of a state byte, where 0 says that the input has a byte of its
// own.
constexpr std::array<uint8_t, 256> make_common_index() {
  std::array<uint8_t, 256> table{};
  for (size_t i = 0; i < kCommonInputs.size(); ++i) table[kCommonInputs[i]] = uint8_t(i + 1);
  return table;
}
constexpr std::array<uint8_t, 256> kCommonIndex = make_common_index();

// Reads k (1..8) little-endian bytes at p.
inline uint64_t read_packed(const uint8_t* p, uint8_t k) {
  uint64_t v = 0;
  // The cast comes before the shift, as a shift of 32 or more would not fit an int. The bytes 2C
  // 01 with k = 2 give 0x012C = 300.
  for (uint8_t i = 0; i < k; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Undoes the builder's delta_of, with end_addr as the node's first byte. A distance that reaches
// below address 0 gives kBadAddress instead of wrapping around.
inline uint64_t target_from_delta(uint64_t end_addr, uint64_t delta) {
  if (delta == 0) return kEmptyAddress;
  return delta > end_addr ? kBadAddress : end_addr - delta;
}

// The head of a node of any number of transitions at addr (state byte v):
// the count, the address of the size byte and the widths; false when they
// cannot be.
struct AnyTransHead {
  uint32_t ntrans = 0;
  uint64_t sizes = 0;  // address of the size byte
  uint8_t tsize = 0, osize = 0;
};
inline bool any_trans_head(const uint8_t* data, uint64_t addr, uint8_t v, AnyTransHead& head) {
  // The low six bits hold a count of 1 to 63. Zero sends the reader to the byte below, where 1
  // stands for 256.
  uint32_t n = v & 0x3F;
  uint64_t count_byte = 0;
  if (n == 0) {
    if (addr < 1) return false;
    n = data[addr - 1];
    if (n == 1) n = 256;
    count_byte = 1;
  }
  // The size byte lies below the state byte and the optional count byte, so there must be room for
  // it.
  if (addr < 1 + count_byte) return false;
  head.ntrans = n;
  head.sizes = addr - 1 - count_byte;
  const uint8_t sizes = data[head.sizes];
  head.tsize = sizes >> 4;
  head.osize = sizes & 0x0F;
  if (head.tsize > 8 || head.osize > 8) return false;
  // A node without transitions has no targets, so a target width of 0 is fine there and nowhere
  // else. Its output width can still matter for the final output.
  return n == 0 || head.tsize != 0;
}

}  // namespace

uint8_t common_index(uint8_t input) { return kCommonIndex[input]; }
// index must be 1 to 63. Callers handle 0 first, since it means that the input is stored
// explicitly.
uint8_t common_input(uint8_t index) { return kCommonInputs[index - 1]; }

// Returns the bytes needed for n: 1 for 0 to 255, 2 from 256 on, 8 at most. Testing k < 8 first
// avoids a shift by 64, which is undefined.
uint8_t pack_size(uint64_t n) {
  uint8_t k = 1;
  while (k < 8 && (n >> (8 * k)) != 0) ++k;
  return k;
}

// A node with one transition was decoded in full into single, so i is ignored there. Otherwise i
// must be below ntrans; it is not checked.
uint8_t Node::input(uint32_t i) const {
  if (kind != NodeKind::AnyTrans) return single.input;
  const uint64_t x = has_index ? 256 : 0;
  return data[sizes - x - 1 - i];
}

Output Node::output(uint32_t i) const {
  if (kind != NodeKind::AnyTrans) return single.output;
  if (osize == 0) return 0;
  // Counting down from the size byte come the index, the inputs, the targets and the outputs. With
  // sizes = 100, no index, 3 transitions, tsize 2 and osize 1, the inputs are at 97 to 99, the
  // targets at 91 to 96 and the outputs at 88 to 90; output 0 is at 90.
  const uint64_t x = has_index ? 256 : 0;
  const uint64_t at = sizes - x - ntrans - uint64_t(ntrans) * tsize - uint64_t(i + 1) * osize;
  return read_packed(data + at, osize);
}

uint64_t Node::target(uint32_t i) const {
  if (kind != NodeKind::AnyTrans) return single.addr;
  const uint64_t x = has_index ? 256 : 0;
  const uint64_t at = sizes - x - ntrans - uint64_t(i + 1) * tsize;
  return target_from_delta(end_addr, read_packed(data + at, tsize));
}

Transition Node::transition(uint32_t i) const {
  if (kind != NodeKind::AnyTrans) return single;
  return Transition{input(i), output(i), target(i)};
}

std::optional<uint32_t> Node::find_input(uint8_t b) const {
  switch (kind) {
    case NodeKind::EmptyFinal:
      return std::nullopt;
    case NodeKind::OneTransNext:
    case NodeKind::OneTrans:
      if (single.input == b) return 0;
      return std::nullopt;
    case NodeKind::AnyTrans:
      break;
  }
  if (has_index) {
    const uint32_t p = data[sizes - 256 + b];
    // Catches the 255 that marks an absent input, and any other position beyond the transitions.
    if (p >= ntrans) return std::nullopt;
    return p;
  }
  // Inputs are stored from the last transition (lowest address) upwards.
  const uint8_t* inputs = data + (sizes - ntrans);
  for (uint32_t j = 0; j < ntrans; ++j) {
    // Turns the place in memory back into a transition number: with 3 transitions, a match at j =
    // 0 is transition 2.
    if (inputs[j] == b) return ntrans - 1 - j;
  }
  return std::nullopt;
}

// Works downwards from the state byte and checks that a field lies within the bytes before reading
// it. When it returns false, out may be partly filled.
bool decode_node(std::span<const uint8_t> bytes, uint64_t version, uint64_t addr, Node& out) {
  out = Node{};
  out.data = bytes.data();
  out.start = addr;
  if (addr == kEmptyAddress) return true;  // the empty final node
  if (addr >= bytes.size()) return false;
  const uint8_t* data = bytes.data();
  const uint8_t v = data[addr];
  out.state = v;
  // The empty final node above keeps the defaults of Node; every other node starts as not final
  // with output 0.
  out.is_final = false;
  out.final_output = 0;
  // The top bit marks a node with one transition. The next bit then tells the two compact forms
  // apart, while in the general form it means that the node is final.
  if (v >= 0x80) {
    const uint8_t idx = v & 0x3F;
    const uint64_t explicit_input = idx == 0 ? 1 : 0;
    if (addr < explicit_input) return false;
    out.single.input = idx == 0 ? data[addr - 1] : common_input(idx);
    out.ntrans = 1;
    if (v >= 0xC0) {
      out.kind = NodeKind::OneTransNext;
      out.end_addr = addr - explicit_input;
      if (out.end_addr == 0) return false;
      out.single.output = 0;
      // The target is the node that ends right before this one, so its address is the byte below
      // end_addr. An end_addr of 0 leaves no such byte.
      out.single.addr = out.end_addr - 1;
      return true;
    }
    out.kind = NodeKind::OneTrans;
    if (addr < explicit_input + 1) return false;
    const uint64_t s = addr - explicit_input - 1;
    const uint8_t sizes = data[s];
    out.tsize = sizes >> 4;
    out.osize = sizes & 0x0F;
    if (out.tsize == 0 || out.tsize > 8 || out.osize > 8) return false;
    // The s bytes below the size byte have to hold both the target and the output.
    if (uint64_t(out.tsize) + out.osize > s) return false;
    out.sizes = s;
    out.end_addr = s - out.tsize - out.osize;
    const uint64_t delta = read_packed(data + (s - out.tsize), out.tsize);
    out.single.output = out.osize == 0 ? 0 : read_packed(data + out.end_addr, out.osize);
    out.single.addr = target_from_delta(out.end_addr, delta);
    return true;
  }

  out.kind = NodeKind::AnyTrans;
  out.is_final = (v & 0x40) != 0;
  AnyTransHead head;
  if (!any_trans_head(data, addr, v, head)) return false;
  const uint32_t n = head.ntrans;
  const uint64_t s = head.sizes;
  out.tsize = head.tsize;
  out.osize = head.osize;
  out.ntrans = n;
  out.sizes = s;
  // Version 1 has no index. Counting one that is not there would shift every array of the node by
  // 256 bytes.
  out.has_index = version >= 2 && n > 32;
  const uint64_t x = out.has_index ? 256 : 0;
  const uint64_t final_width = out.is_final ? out.osize : 0;
  // Added up in 64 bits. The largest case is 256 + 256 + 256 * 16 + 8 = 4616 bytes, so the sum
  // cannot overflow.
  const uint64_t need = x + n + uint64_t(n) * (out.tsize + out.osize) + final_width;
  if (need > s) return false;
  // The node's first byte, from which target distances are counted. The final output, when there
  // is one, starts here.
  out.end_addr = s - need;
  if (out.is_final && out.osize > 0) out.final_output = read_packed(data + out.end_addr, out.osize);
  return true;
}

// Checks the header and trailer only. Nodes are not visited here; damage in them shows when a
// lookup decodes them.
std::expected<Fst, Error> Fst::open(std::span<const uint8_t> bytes,
                                    std::shared_ptr<const void> owner) {
  // 16 header bytes and 16 trailer bytes are the least an FST can have.
  if (bytes.size() < 32) return std::unexpected(Error::from(FstError::invalid_format()));
  const uint64_t version = pw::load_le<uint64_t>(bytes.data());
  if (version != 1 && version != 2) {
    return std::unexpected(Error::from(FstError::unsupported_version(kVersion, version)));
  }
  const uint64_t root = pw::load_le<uint64_t>(bytes.data() + bytes.size() - 8);
  // The root has the reserved address only when the empty key with output 0 is the sole entry. The
  // builder then writes no nodes, so there is nothing besides the 32 bytes.
  if (root == kEmptyAddress && bytes.size() != 32) {
    return std::unexpected(Error::from(FstError::invalid_format()));
  }
  FstMeta meta;
  meta.version = version;
  meta.fst_type = pw::load_le<uint64_t>(bytes.data() + 8);
  meta.root_addr = root;
  meta.len = pw::load_le<uint64_t>(bytes.data() + bytes.size() - 16);
  return Fst(bytes, std::move(owner), meta);
}

std::expected<Fst, Error> Fst::from_vector(std::vector<uint8_t> bytes) {
  // The vector moves to its shared place before the view is taken, so the view points into storage
  // that owner keeps alive.
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  std::span<const uint8_t> view(owned->data(), owned->size());
  return open(view, std::move(owned));
}

namespace {

// One step of a lookup: follows the transition on `b` out of the node at
// `addr`, as decode_node and Node::find_input, output and target would,
// reading only what the step needs. False when the node has no such
// transition or does not decode.
inline bool follow(std::span<const uint8_t> bytes, uint64_t version, uint64_t& addr, uint8_t b,
                   Output& out) {
  if (addr == kEmptyAddress || addr >= bytes.size()) return false;
  const uint8_t* data = bytes.data();
  const uint8_t v = data[addr];
  if (v >= 0x80) {
    const uint8_t idx = v & 0x3F;
    const uint64_t explicit_input = idx == 0 ? 1 : 0;
    if (addr < explicit_input) return false;
    // A mismatch returns before out or addr change. This holds for every false return here: both
    // are written only once the step is certain.
    if ((idx == 0 ? data[addr - 1] : common_input(idx)) != b) return false;
    if (v >= 0xC0) {
      const uint64_t end_addr = addr - explicit_input;
      if (end_addr == 0) return false;
      // This form has no output, so out stays as it is.
      addr = end_addr - 1;
      return true;
    }
    if (addr < explicit_input + 1) return false;
    const uint64_t s = addr - explicit_input - 1;
    const uint8_t sizes = data[s];
    const uint8_t tsize = sizes >> 4, osize = sizes & 0x0F;
    if (tsize == 0 || tsize > 8 || osize > 8) return false;
    if (uint64_t(tsize) + osize > s) return false;
    const uint64_t end_addr = s - tsize - osize;
    if (osize != 0) out += read_packed(data + end_addr, osize);
    addr = target_from_delta(end_addr, read_packed(data + (s - tsize), tsize));
    return true;
  }
  AnyTransHead head;
  if (!any_trans_head(data, addr, v, head)) return false;
  const uint32_t n = head.ntrans;
  const uint64_t s = head.sizes;
  const uint8_t tsize = head.tsize, osize = head.osize;
  const bool has_index = version >= 2 && n > 32;
  const uint64_t x = has_index ? 256 : 0;
  // The final output is not read here, but its width counts towards end_addr, and without it the
  // target would come out wrong.
  const uint64_t final_width = (v & 0x40) != 0 ? osize : 0;
  if (x + n + uint64_t(n) * (tsize + osize) + final_width > s) return false;
  uint32_t i;
  if (has_index) {
    i = data[s - 256 + b];
    if (i >= n) return false;
  } else {
    // Inputs are stored from the last transition (lowest address) upwards.
    const uint8_t* inputs = data + (s - n);
    uint32_t j = 0;
    while (j < n && inputs[j] != b) ++j;
    if (j == n) return false;
    i = n - 1 - j;
  }
  if (osize != 0)
    out += read_packed(data + (s - x - n - uint64_t(n) * tsize - uint64_t(i + 1) * osize), osize);
  const uint64_t end_addr = s - (x + n + uint64_t(n) * (tsize + osize) + final_width);
  addr =
      target_from_delta(end_addr, read_packed(data + (s - x - n - uint64_t(i + 1) * tsize), tsize));
  return true;
}

}  // namespace

std::optional<Output> Fst::get(std::span<const uint8_t> key) const {
  // Each node is read only as far as the step out of it needs (a lookup
  // runs once per segment and query term); the last one is decoded whole.
  uint64_t addr = meta_.root_addr;
  // The value of a key is the sum of the outputs along its path and the final output of the last
  // node. For "ab" in a set where 'a' carries 3 and 'b' carries 2, that is 5.
  Output out = 0;
  for (uint8_t b : key)
    if (!follow(bytes_, meta_.version, addr, b, out)) return std::nullopt;
  Node node;
  if (!this->node(addr, node)) return std::nullopt;
  // The path of a key that is only a prefix of stored keys exists too, but ends in a node that is
  // not final.
  if (!node.is_final) return std::nullopt;
  return out + node.final_output;
}

// Gives for each FST what get would, but advances all of a group by one key byte before taking the
// next byte.
void Fst::get_in_each(std::span<const Fst* const> fsts, std::span<const uint8_t> key,
                      std::span<std::optional<Output>> out) {
  PW_ASSERT(out.size() == fsts.size());
  // A few at a time, their state on the stack.
  constexpr size_t kSide = kSideBySide;
  for (size_t from = 0; from < fsts.size(); from += kSide) {
    const size_t n = std::min(kSide, fsts.size() - from);
    const Fst* const* f = fsts.data() + from;
    // Left uninitialized: only the first n entries are set and read, and n is below kSide in a
    // last, partial group.
    std::array<uint64_t, kSide> addr;
    std::array<Output, kSide> sum;
    std::array<bool, kSide> live;
    for (size_t i = 0; i < n; ++i) {
      addr[i] = f[i]->meta_.root_addr;
      sum[i] = 0;
      live[i] = true;
    }
    for (uint8_t b : key) {
      bool any = false;
      for (size_t i = 0; i < n; ++i) {
        if (!live[i]) continue;
        live[i] = follow(f[i]->bytes_, f[i]->meta_.version, addr[i], b, sum[i]);
        any = any || live[i];
      }
      // Stops early once no FST of the group can hold the key. With an empty key the loop does not
      // run, and the roots decide.
      if (!any) break;
    }
    for (size_t i = 0; i < n; ++i) {
      // Clears what the caller had in the slot, so a miss leaves no old value behind.
      out[from + i].reset();
      Node node;
      if (live[i] && f[i]->node(addr[i], node) && node.is_final)
        out[from + i] = sum[i] + node.final_output;
    }
  }
}

// Same result as get with an empty key: the root alone decides.
std::optional<Output> Fst::empty_final_output() const {
  Node root;
  if (!node(meta_.root_addr, root)) return std::nullopt;
  if (!root.is_final) return std::nullopt;
  return root.final_output;
}

}  // namespace tessivo::fst
