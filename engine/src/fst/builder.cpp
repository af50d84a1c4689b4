// The FST builder: the unfinished path of the last key, the node registry
// that shares equal suffixes, and the node writers. The byte layout of the
// nodes is drawn in tessivo/fst/fst.h.
#include "tessivo/fst/builder.h"

#include <algorithm>
#include <array>

#include "base/byte_io.h"
#include "base/internal_fault.h"

namespace tessivo::fst {
namespace {

// The buffer goes to the sink once it holds at least this many bytes. The test runs after a whole
// node is written, so a chunk can be larger.
constexpr size_t kSinkChunk = 64 * 1024;
// 10,000 buckets of 2 cells remember at most 20,000 nodes, which bounds the memory. A node that
// was evicted and turns up again is written a second time: the output grows, but lookups give the
// same result.
constexpr size_t kRegistryBuckets = 10'000;
constexpr size_t kRegistryCellsPerBucket = 2;

struct BuilderNode {
  std::vector<Transition> trans;
  Output final_output = 0;
  bool is_final = false;

  void reset() {
    trans.clear();
    final_output = 0;
    is_final = false;
  }
  // Copies other into this node, reusing the transition storage.
  void clone_from(const BuilderNode& other) {
    trans.assign(other.trans.begin(), other.trans.end());
    final_output = other.final_output;
    is_final = other.is_final;
  }
  bool operator==(const BuilderNode& o) const {
    return is_final == o.is_final && final_output == o.final_output && trans == o.trans;
  }
};

// A transition whose target is not written yet, so it has no address. Its output can still shrink
// while later keys share it.
struct PendingTransition {
  uint8_t input = 0;
  Output output = 0;
};

// A node on the path of the last key. Transitions in node.trans already have their target address;
// last is the one the path still runs through, and it is empty on the deepest entry.
struct UnfinishedNode {
  BuilderNode node;
  std::optional<PendingTransition> last;

  // Puts an output taken off the incoming transition in front of everything that leaves this node,
  // so each key through it keeps its total. A node that is not final keeps final_output 0; another
  // value would stop it from matching equal nodes in the registry.
  void add_output_prefix(Output prefix) {
    if (node.is_final) node.final_output = prefix + node.final_output;
    for (auto& t : node.trans) t.output = prefix + t.output;
    if (last) last->output = prefix + last->output;
  }
};

// The path of the last key: entry i is the node reached by its first i bytes.
// Entries above `depth` keep their storage for reuse.
class UnfinishedNodes {
 public:
  UnfinishedNodes() {
    stack_.reserve(64);
    push_empty(false);
  }

  size_t depth() const { return depth_; }
  UnfinishedNode& at(size_t i) { return stack_[i]; }

  // Reuses an entry left above depth_ if there is one, so it must wipe the old node and the old
  // pending transition.
  void push_empty(bool is_final) {
    if (depth_ == stack_.size()) stack_.emplace_back();
    UnfinishedNode& e = stack_[depth_++];
    e.node.reset();
    e.node.is_final = is_final;
    e.last.reset();
  }

  // Walks the common prefix of key with the last key, pushing surplus
  // outputs one level down. Returns the prefix length and the rest of out.
  std::pair<size_t, Output> find_common_prefix_and_set_output(std::span<const uint8_t> key,
                                                              Output out) {
    // Example: the last key "ab" has 5 and "ac" comes with 3. The transition on 'a' drops from 5
    // to 3, the surplus 2 moves down to 'b', and 0 is left for 'c'. The sums are still 3 + 2 = 5
    // and 3 + 0 = 3.
    size_t i = 0;
    while (i < key.size()) {
      UnfinishedNode& e = stack_[i];
      if (!e.last || e.last->input != key[i]) break;
      const Output common = std::min(e.last->output, out);
      const Output surplus = e.last->output - common;
      out -= common;
      e.last->output = common;
      ++i;
      // Entry i exists here: entry i - 1 had a pending transition, and the deepest entry has none.
      if (surplus != 0) stack_[i].add_output_prefix(surplus);
    }
    return {i, out};
  }

  void add_suffix(std::span<const uint8_t> suffix, Output out) {
    if (suffix.empty()) return;
    UnfinishedNode& top = stack_[depth_ - 1];
    // compile_from must have frozen the old branch of this node first, or its pending transition
    // would be overwritten here.
    PW_ASSERT(!top.last.has_value());
    top.last = PendingTransition{suffix[0], out};
    // The whole output sits on the first new transition and the rest carry 0. push_empty may move
    // the stack's storage, so the entry is looked up again by index and top is not used any more.
    for (size_t i = 1; i < suffix.size(); ++i) {
      push_empty(false);
      stack_[depth_ - 1].last = PendingTransition{suffix[i], 0};
    }
    push_empty(true);
  }

  // Removes the deepest entry, which ends the last key and has no pending
  // transition. The returned node stays valid until the next push.
  BuilderNode& pop_empty() {
    UnfinishedNode& e = stack_[--depth_];
    PW_ASSERT(!e.last.has_value());
    return e.node;
  }

  // Removes the deepest entry after turning its pending transition into a real
  // one towards addr.
  BuilderNode& pop_freeze(uint64_t addr) {
    UnfinishedNode& e = stack_[--depth_];
    if (e.last) e.node.trans.push_back(Transition{e.last->input, e.last->output, addr});
    e.last.reset();
    return e.node;
  }

  // Gives the node where the old and the new key part the address of the finished branch. It does
  // nothing when the new key merely extends the last one, since the deepest entry has nothing
  // pending.
  void top_last_freeze(uint64_t addr) {
    UnfinishedNode& e = stack_[depth_ - 1];
    if (e.last) {
      e.node.trans.push_back(Transition{e.last->input, e.last->output, addr});
      e.last.reset();
    }
  }

  BuilderNode& pop_root() {
    PW_ASSERT(depth_ == 1);
    PW_ASSERT(!stack_[0].last.has_value());
    depth_ = 0;
    return stack_[0].node;
  }

 private:
  std::vector<UnfinishedNode> stack_;
  size_t depth_ = 0;
};

struct RegistryCell {
  BuilderNode node;
  uint64_t addr = kNoAddress;
};

// A fixed-size cache of written nodes, bucketed by hash with the most
// recently used cell of each bucket first. A hit shares the written node; a
// miss evicts the least recently used cell of the bucket.
class Registry {
 public:
  Registry() : cells_(kRegistryBuckets * kRegistryCellsPerBucket) {}

  // Found: the address of an equal node. Otherwise the cell now holding a
  // copy of node, whose address the caller fills in after writing it.
  std::pair<std::optional<uint64_t>, RegistryCell*> entry(const BuilderNode& node) {
    const size_t bucket = hash(node) % kRegistryBuckets;
    RegistryCell* cells = &cells_[bucket * kRegistryCellsPerBucket];
    for (size_t i = 0; i < kRegistryCellsPerBucket; ++i) {
      if (cells[i].addr != kNoAddress && cells[i].node == node) {
        // Moves the hit to the front and shifts the cells before it back by one, so the last cell
        // stays the least recently used.
        std::rotate(cells, cells + i, cells + i + 1);
        return {cells[0].addr, nullptr};
      }
    }
    RegistryCell* last = &cells[kRegistryCellsPerBucket - 1];
    last->node.clone_from(node);
    // Clears the address of the evicted node. Until the caller sets the new one, the cell cannot
    // count as a hit.
    last->addr = kNoAddress;
    std::rotate(cells, last, last + 1);
    return {std::nullopt, &cells[0]};
  }

 private:
  // Mixes in the fields that operator== compares, child addresses included, so equal nodes land in
  // the same bucket.
  static uint64_t hash(const BuilderNode& node) {
    constexpr uint64_t kPrime = 0x100000001b3ull;
    uint64_t h = 0xcbf29ce484222325ull;
    h = (h ^ uint64_t(node.is_final)) * kPrime;
    h = (h ^ node.final_output) * kPrime;
    for (const Transition& t : node.trans) {
      h = (h ^ uint64_t(t.input)) * kPrime;
      h = (h ^ t.output) * kPrime;
      h = (h ^ t.addr) * kPrime;
    }
    return h;
  }

  std::vector<RegistryCell> cells_;
};

// Appends n in nbytes bytes, lowest byte first: 300 in two bytes becomes 0x2C 0x01. A width larger
// than needed pads with zero bytes, which lets the transitions of a node share one width.
void pack_uint_in(std::vector<uint8_t>& out, uint64_t n, uint8_t nbytes) {
  PW_ASSERT_MSG(pack_size(n) <= nbytes && nbytes <= 8,
                "assertion failed: pack_size(n) <= nbytes && nbytes <= 8");
  for (uint8_t i = 0; i < nbytes; ++i) out.push_back(uint8_t(n >> (8 * i)));
}

// Targets are stored as the distance back from the first byte of the node. Children are written
// before their parents, so a real target lies below node_start and its distance is at least 1;
// that leaves 0 free to mean kEmptyAddress.
inline uint64_t delta_of(uint64_t node_start, uint64_t target) {
  return target == kEmptyAddress ? 0 : node_start - target;
}

}  // namespace

struct Builder::State {
  ByteSink& sink;
  std::vector<uint8_t> buffer;  // bytes not yet handed to the sink
  uint64_t flushed = 0;         // bytes handed to the sink
  UnfinishedNodes unfinished;
  Registry registry;
  std::optional<std::vector<uint8_t>> last_key;
  uint64_t last_written_addr = kNoAddress;
  uint64_t len = 0;
  bool finished = false;
  std::optional<Error> failed;

  explicit State(ByteSink& s) : sink(s) { buffer.reserve(kSinkChunk + 4096); }

  // The position of the next byte in the whole output. Node addresses come from it, and draining
  // leaves it unchanged because the bytes only move from buffer to flushed.
  uint64_t count() const { return flushed + buffer.size(); }

  std::expected<void, Error> drain() {
    if (buffer.empty()) return {};
    if (auto r = sink.write(buffer); !r) return std::unexpected(Error::from(r.error()));
    flushed += buffer.size();
    buffer.clear();
    return {};
  }

  // The shortest form, with neither target nor output. The reader takes the node that ends right
  // before this one as the target, so compile picks it only when that holds and the output is 0. A
  // transition on 'a', common index 5, takes the single byte 0xC5.
  void write_one_trans_next(const Transition& t) {
    const uint8_t idx = common_index(t.input);
    if (idx == 0) buffer.push_back(t.input);
    buffer.push_back(0xC0 | idx);
  }

  void write_one_trans(const Transition& t) {
    // Taken before anything is appended, because the reader measures the distance from the node's
    // first byte. With output 300, distance 5 and input 'a' the bytes are 2C 01 05 12 85: output,
    // distance, widths, state.
    const uint64_t start = count();
    const uint64_t delta = delta_of(start, t.addr);
    const uint8_t tsize = pack_size(delta);
    const uint8_t osize = t.output == 0 ? 0 : pack_size(t.output);
    if (osize > 0) pack_uint_in(buffer, t.output, osize);
    pack_uint_in(buffer, delta, tsize);
    buffer.push_back(uint8_t(tsize << 4 | osize));
    const uint8_t idx = common_index(t.input);
    if (idx == 0) buffer.push_back(t.input);
    buffer.push_back(0x80 | idx);
  }

  void write_any_trans(const BuilderNode& node) {
    const size_t n = node.trans.size();
    PW_ASSERT(n <= 256);
    const uint64_t start = count();
    // One width serves all targets and one serves all outputs, the final output included, so the
    // reader can compute the place of transition i without scanning.
    uint8_t tsize = 0;
    bool any_output = node.final_output != 0;
    uint8_t osize = pack_size(node.final_output);
    for (const Transition& t : node.trans) {
      tsize = std::max(tsize, pack_size(delta_of(start, t.addr)));
      any_output |= t.output != 0;
      osize = std::max(osize, pack_size(t.output));
    }
    // pack_size(0) is 1, so a node without outputs would otherwise spend a byte on each zero.
    if (!any_output) osize = 0;
    if (node.is_final && osize > 0) pack_uint_in(buffer, node.final_output, osize);
    if (osize > 0) {
      // The arrays are written from the last transition to the first. Transition 0 then lies
      // nearest the size byte, from which the reader counts downwards.
      for (size_t i = n; i-- > 0;) pack_uint_in(buffer, node.trans[i].output, osize);
    }
    for (size_t i = n; i-- > 0;) pack_uint_in(buffer, delta_of(start, node.trans[i].addr), tsize);
    for (size_t i = n; i-- > 0;) buffer.push_back(node.trans[i].input);
    if (n > 32) {
      std::array<uint8_t, 256> index;
      // 255 marks an absent input. With up to 255 transitions the highest real position is 254;
      // with 256 no input is absent, so 255 is then a real position.
      index.fill(255);
      for (size_t i = 0; i < n; ++i) index[node.trans[i].input] = uint8_t(i);
      buffer.insert(buffer.end(), index.begin(), index.end());
    }
    buffer.push_back(uint8_t(tsize << 4 | osize));
    // The state byte has six bits for the count, so 1 to 63 fit there and other counts take a byte
    // of their own. 256 does not fit in a byte and is stored as 1, which is free because a count
    // of 1 goes into the state byte.
    if (n == 0 || n >= 64) buffer.push_back(n == 256 ? 1 : uint8_t(n));
    uint8_t state = node.is_final ? 0x40 : 0x00;
    if (n >= 1 && n <= 63) state |= uint8_t(n);
    buffer.push_back(state);
  }

  std::expected<uint64_t, Error> compile(const BuilderNode& node) {
    // A final node without transitions or output takes no bytes; the reserved address stands for
    // it.
    if (node.is_final && node.trans.empty() && node.final_output == 0) return kEmptyAddress;
    auto [found, cell] = registry.entry(node);
    if (found) return *found;
    // The two compact forms have no bit for a final node, so a final node with one transition
    // takes the general form.
    if (node.trans.size() != 1 || node.is_final) {
      write_any_trans(node);
    } else if (node.trans[0].addr == last_written_addr && node.trans[0].output == 0) {
      write_one_trans_next(node.trans[0]);
    } else {
      write_one_trans(node.trans[0]);
    }
    // The address of a node is its last byte, the state byte, as nodes are decoded from there
    // downwards.
    last_written_addr = count() - 1;
    cell->addr = last_written_addr;
    if (buffer.size() >= kSinkChunk) {
      if (auto r = drain(); !r) return std::unexpected(r.error());
    }
    return last_written_addr;
  }

  // Freezes the entries deeper than p, deepest first, since a parent needs the address of its
  // child. Example: after "abc" there are 4 entries; inserting "abd" gives p = 2, so the node
  // behind 'c' is compiled and its address goes into entry 2.
  std::expected<void, Error> compile_from(size_t p) {
    uint64_t addr = kNoAddress;
    while (p + 1 < unfinished.depth()) {
      BuilderNode& node = addr == kNoAddress ? unfinished.pop_empty() : unfinished.pop_freeze(addr);
      auto a = compile(node);
      if (!a) return std::unexpected(a.error());
      addr = *a;
    }
    unfinished.top_last_freeze(addr);
    return {};
  }

  // Remembers the error, so later calls to insert and finish return it instead of adding to a
  // partial output.
  std::expected<void, Error> fail(Error e) {
    failed = e;
    return std::unexpected(std::move(e));
  }
};

Builder::Builder(ByteSink& sink, uint64_t fst_type) : state_(std::make_unique<State>(sink)) {
  // The 16 header bytes go through the same buffer, so count() includes them and node addresses
  // are offsets from the start of the output.
  pw::ByteWriter w(state_->buffer);
  w.le<uint64_t>(kVersion);
  w.le<uint64_t>(fst_type);
}

Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

uint64_t Builder::len() const { return state_->len; }
uint64_t Builder::bytes_written() const { return state_->count(); }

std::expected<void, Error> Builder::insert(std::span<const uint8_t> key, Output value) {
  State& s = *state_;
  PW_ASSERT(!s.finished);
  if (s.failed) return std::unexpected(*s.failed);
  if (s.last_key) {
    const std::span<const uint8_t> last(*s.last_key);
    // A rejected key returns before last_key or the path changes and does not set failed, so the
    // caller can go on with a larger key.
    if (std::ranges::equal(key, last)) {
      return std::unexpected(Error::from(FstError::duplicate_key(key)));
    }
    if (std::ranges::lexicographical_compare(key, last)) {
      return std::unexpected(Error::from(FstError::out_of_order_key(last, key)));
    }
    s.last_key->assign(key.begin(), key.end());
  } else {
    s.last_key.emplace(key.begin(), key.end());
  }
  // The empty key sorts before all others, so it can only come first. The root has no incoming
  // transition to carry its value, so the value becomes the root's final output.
  if (key.empty()) {
    s.len = 1;
    UnfinishedNode& root = s.unfinished.at(0);
    root.node.is_final = true;
    root.node.final_output = value;
    return {};
  }
  auto [prefix_len, out] = s.unfinished.find_common_prefix_and_set_output(key, value);
  if (prefix_len == key.size()) {
    PW_ASSERT_MSG(out == 0, "assertion failed: out.is_zero()");
    return {};
  }
  // The key is greater than the last one and so cannot be a prefix of it: at least one byte is
  // left for add_suffix. The old branch must be frozen before the new suffix is pushed over its
  // entries.
  ++s.len;
  if (auto r = s.compile_from(prefix_len); !r) return s.fail(r.error());
  s.unfinished.add_suffix(key.subspan(prefix_len), out);
  return {};
}

std::expected<void, Error> Builder::finish() {
  State& s = *state_;
  PW_ASSERT(!s.finished);
  if (s.failed) return std::unexpected(*s.failed);
  s.finished = true;
  // Leaves only the root on the path, with its last transition frozen, as pop_root asserts.
  if (auto r = s.compile_from(0); !r) return s.fail(r.error());
  BuilderNode& root = s.unfinished.pop_root();
  auto root_addr = s.compile(root);
  if (!root_addr) return s.fail(root_addr.error());
  pw::ByteWriter w(s.buffer);
  // The trailer is the key count and then the root address; Fst::open reads both from the end of
  // the bytes.
  w.le<uint64_t>(s.len);
  w.le<uint64_t>(*root_addr);
  if (auto r = s.drain(); !r) return s.fail(r.error());
  if (auto r = s.sink.flush(); !r) return s.fail(Error::from(r.error()));
  return {};
}

}  // namespace tessivo::fst
