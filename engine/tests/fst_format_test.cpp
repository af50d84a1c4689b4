// The FST byte format: golden vectors, opening checks, node encodings,
// lookups, error texts, and reads over damaged bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "base/byte_io.h"
#include "fst_test_support.h"
#include "tessivo/fst/builder.h"
#include "tessivo/fst/fst.h"

namespace tessivo::fst {
namespace {

using testing::build;
using testing::build_bytes;
using testing::bytes;
using testing::Pairs;
using testing::unhex;

// Golden vectors assembled by hand from the documented layout with python3's
// struct module (header struct.pack('<QQ', 2, 0), trailer
// struct.pack('<QQ', key_count, root_address), node bytes written out), not by
// our builder.
struct GoldenCase {
  const char* name;
  Pairs pairs;
  const char* hex;
};

const GoldenCase kGolden[] = {
    {"no keys", {}, "0200000000000000000000000000000000000000000000000000001200000000000000"},
    {"a", {{"a", 0}}, "0200000000000000000000000000000000108501000000000000001200000000000000"},
    {"ab", {{"ab", 0}}, "0200000000000000000000000000000000109ac501000000000000001300000000000000"},
    {"empty key -> 5",
     {{"", 5}},
     "020000000000000000000000000000000501004001000000000000001300000000000000"},
    {"empty key -> 0",
     {{"", 0}},
     "0200000000000000000000000000000001000000000000000000000000000000"},
    {"ab -> 0, cb -> 1 share the node after a and c",
     {{"ab", 0}, {"cb", 1}},
     "0200000000000000000000000000000000109a010001016361110202000000000000001a00000000000000"},
    {"a -> 5, ab -> 3 push the surplus down",
     {{"a", 5}, {"ab", 3}},
     "020000000000000000000000000000000200006211410301118502000000000000001900000000000000"},
};

TEST(FstFormat, BuilderWritesTheGoldenVectors) {
  for (const auto& c : kGolden) {
    SCOPED_TRACE(c.name);
    const auto expected = unhex(c.hex);
    EXPECT_EQ(build_bytes(c.pairs), expected);
    auto fst = Fst::from_vector(expected);
    ASSERT_TRUE(fst.has_value());
    EXPECT_EQ(fst->len(), c.pairs.size());
    for (const auto& [k, v] : c.pairs) EXPECT_EQ(fst->get(bytes(k)), v) << k;
  }
}

// Wide nodes, assembled from the layout exactly as the python script did:
// outputs, deltas and inputs listed from the last transition to the first,
// then the 256-byte index, the size byte, the count byte when needed, and the
// state byte.
std::vector<uint8_t> wide_node_fst(uint64_t version, int n, bool with_index, bool outputs) {
  std::vector<uint8_t> out;
  pw::ByteWriter w(out);
  w.le<uint64_t>(version);
  w.le<uint64_t>(0);
  if (outputs) {
    for (int i = n - 1; i >= 0; --i) w.u8(uint8_t(i));
  }
  for (int i = 0; i < n; ++i) w.u8(0);  // every target is the empty final node
  for (int i = n - 1; i >= 0; --i) w.u8(uint8_t(i));
  if (with_index) {
    for (int b = 0; b < 256; ++b) w.u8(b < n ? uint8_t(b) : 255);
  }
  w.u8(outputs ? 0x11 : 0x10);
  if (n >= 64) w.u8(n == 256 ? 1 : uint8_t(n));
  w.u8(n >= 64 ? 0 : uint8_t(n));
  const uint64_t root = out.size() - 1;
  w.le<uint64_t>(n);
  w.le<uint64_t>(root);
  return out;
}

Pairs one_byte_keys(int n, bool outputs) {
  Pairs p;
  for (int b = 0; b < n; ++b) p.emplace_back(std::string(1, char(b)), outputs ? b : 0);
  return p;
}

TEST(FstFormat, WideNodesCarryIndexAndCountByte) {
  struct Case {
    int n;
    bool outputs;
    bool index;
  };
  const Case cases[] = {{32, true, false}, {33, true, true},  {63, true, true},
                        {64, true, true},  {200, true, true}, {256, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto expected = wide_node_fst(2, c.n, c.index, c.outputs);
    const auto pairs = one_byte_keys(c.n, c.outputs);
    EXPECT_EQ(build_bytes(pairs), expected);
    const Fst fst = Fst::from_vector(expected).value();
    Node root;
    ASSERT_TRUE(fst.node(fst.root_addr(), root));
    EXPECT_EQ(root.kind, NodeKind::AnyTrans);
    EXPECT_EQ(root.ntrans, uint32_t(c.n));
    EXPECT_EQ(root.has_index, c.index);
    for (const auto& [k, v] : pairs) EXPECT_EQ(fst.get(bytes(k)), v);
    EXPECT_EQ(fst.get(bytes(std::string(1, char(c.n)))),
              c.n == 256 ? std::optional<Output>(0) : std::nullopt);
    EXPECT_EQ(fst.get(bytes("")), std::nullopt);
  }
}

TEST(FstFormat, VersionOneNodesHaveNoIndex) {
  const Fst fst = Fst::from_vector(wide_node_fst(1, 40, false, true)).value();
  EXPECT_EQ(fst.meta().version, 1u);
  for (int b = 0; b < 40; ++b) EXPECT_EQ(fst.get(bytes(std::string(1, char(b)))), b);
  EXPECT_EQ(fst.get(bytes(std::string(1, char(40)))), std::nullopt);
}

TEST(FstFormat, OpeningChecksHeaderAndTrailer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<FstError> error;
  };
  auto with_version = [](uint64_t v) {
    auto b = unhex(kGolden[1].hex);
    pw::store_le<uint64_t>(b.data(), v);
    return b;
  };
  auto zero_root = unhex(kGolden[1].hex);
  pw::store_le<uint64_t>(zero_root.data() + zero_root.size() - 8, 0);
  const Case cases[] = {
      {"31 bytes", std::vector<uint8_t>(31, 0), FstError::invalid_format()},
      {"empty", {}, FstError::invalid_format()},
      {"version 0", with_version(0), FstError::unsupported_version(2, 0)},
      {"version 3", with_version(3), FstError::unsupported_version(2, 3)},
      {"version 1", with_version(1), std::nullopt},
      {"root 0 with 35 bytes", zero_root, FstError::invalid_format()},
      {"32 bytes, root 0", unhex(kGolden[4].hex), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fst = Fst::from_vector(c.bytes);
    if (c.error) {
      ASSERT_FALSE(fst.has_value());
      EXPECT_EQ(fst.error(), Error::from(*c.error));
    } else {
      EXPECT_TRUE(fst.has_value());
    }
  }
}

TEST(FstFormat, RootAddressZeroHoldsOnlyTheEmptyKey) {
  const Fst fst = Fst::from_vector(unhex(kGolden[4].hex)).value();
  EXPECT_EQ(fst.get(bytes("")), 0u);
  EXPECT_EQ(fst.get(bytes("a")), std::nullopt);
  EXPECT_EQ(fst.empty_final_output(), 0u);
  const Fst none = Fst::from_vector(unhex(kGolden[0].hex)).value();
  EXPECT_EQ(none.get(bytes("")), std::nullopt);
  EXPECT_EQ(none.empty_final_output(), std::nullopt);
  const Fst ab = Fst::from_vector(unhex(kGolden[2].hex)).value();
  for (const char* k : {"a", "b", "abc", ""}) EXPECT_EQ(ab.get(bytes(k)), std::nullopt) << k;
}

TEST(FstFormat, ErrorTexts) {
  const std::vector<uint8_t> not_utf8 = {0xFF, 0x00};
  struct Case {
    Error error;
    std::string display;
  };
  const Case cases[] = {
      {Error::from(FstError::invalid_format()),
       "Error opening FST: An unknown error occurred. This usually means you're trying\n"
       "to read data that isn't actually an encoded FST."},
      {Error::from(FstError::duplicate_key(bytes("abc"))), "Error inserting duplicate key: abc."},
      {Error::from(FstError::out_of_order_key(bytes("b"), bytes("a"))),
       "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\n"
       "inserted in lexicographic order."},
      {Error::from(FstError::duplicate_key(not_utf8)), "Error inserting duplicate key: [255, 0]."},
      {Error::from(SinkError{"disk full"}), "disk full"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.display);
  const auto version = Error::from(FstError::unsupported_version(2, 3)).to_string();
  EXPECT_TRUE(
      version.starts_with("Error opening FST: expected API version 2, got API version 3.\n"))
      << version;
  EXPECT_EQ(std::count(version.begin(), version.end(), '\n'), 4);
  EXPECT_EQ(Error::from(SinkError{"x"}).debug_string(), "Io(x)");
  EXPECT_EQ(Error::from(FstError::duplicate_key(bytes("k"))).debug_string(),
            "Fst(Error inserting duplicate key: k.)");
}

TEST(FstFormat, LargeOutputsAndExplicitInputs) {
  const Pairs pairs = {{std::string("\x00", 1), 1},
                       {std::string("\x00\xff", 2), uint64_t(1) << 56},
                       {"\xff", ~uint64_t{0}},
                       {"\xff\xfe", 3}};
  const Fst fst = build(pairs);
  for (const auto& [k, v] : pairs) EXPECT_EQ(fst.get(bytes(k)), v);
  EXPECT_EQ(fst.get(bytes(std::string("\x00\xfe", 2))), std::nullopt);
}

// Every truncation and many random byte flips of a real FST must open or
// fail cleanly and answer lookups without reading outside the bytes (ASan
// watches the reads; the copy is exactly as long as the damaged FST).
TEST(FstFormat, DamagedBytesNeverReadOutside) {
  const uint64_t seed = 0x5eed0f57;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  auto keys = testing::random_keys(rng, 300);
  Pairs pairs;
  for (const auto& k : keys) pairs.emplace_back(k, pairs.size() * 977);
  const auto good = build_bytes(pairs);
  auto probe = [&](std::vector<uint8_t> damaged) {
    auto fst = Fst::from_vector(std::move(damaged));
    if (!fst) return;
    for (const auto& [k, v] : pairs) (void)fst->get(bytes(k));
    (void)fst->get(bytes("zzzz"));
  };
  for (size_t len = 0; len < good.size(); len += 7) {
    probe(std::vector<uint8_t>(good.begin(), good.begin() + len));
  }
  std::uniform_int_distribution<size_t> pos(0, good.size() - 1);
  for (int round = 0; round < 300; ++round) {
    auto damaged = good;
    for (int i = 0; i < 4; ++i) damaged[pos(rng)] = uint8_t(rng());
    probe(std::move(damaged));
  }
}

// A lookup as a walk over whole decoded nodes: every node on the way
// decoded in full, its transition found and followed through the node's
// accessors.
std::optional<Output> lookup_by_nodes(const Fst& fst, std::span<const uint8_t> key) {
  Node node;
  if (!fst.node(fst.root_addr(), node)) return std::nullopt;
  Output out = 0;
  for (uint8_t b : key) {
    const auto i = node.find_input(b);
    if (!i) return std::nullopt;
    const Transition t = node.transition(*i);
    out += t.output;
    if (!fst.node(t.addr, node)) return std::nullopt;
  }
  if (!node.is_final) return std::nullopt;
  return out + node.final_output;
}

// `get` reads each node only as far as its step needs; over random key
// sets (narrow nodes, nodes of 33 to 256 transitions with their index,
// outputs of every width), version 1 bytes, and damaged copies, it answers
// as the walk over whole nodes does for every key, its prefixes and
// extensions, and keys not held.
TEST(FstFormat, LookupsAgreeWithTheWalkOverWholeNodes) {
  const uint64_t seed = 0xf57100c;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  auto compare = [&](const Fst& fst, const std::vector<std::string>& probes) {
    for (const auto& k : probes) {
      SCOPED_TRACE(::testing::PrintToString(k));
      ASSERT_EQ(fst.get(bytes(k)), lookup_by_nodes(fst, bytes(k)));
    }
  };
  auto probes_of = [&](const Pairs& pairs) {
    std::vector<std::string> probes{"", "zzzz", std::string(1, '\xff')};
    for (const auto& [k, v] : pairs) {
      probes.push_back(k);
      if (!k.empty()) probes.push_back(k.substr(0, rng() % k.size()));
      probes.push_back(k + char(rng()));
      std::string changed = k;
      if (!changed.empty()) changed[rng() % changed.size()] = char(rng());
      probes.push_back(changed);
    }
    return probes;
  };
  for (int set = 0; set < 12; ++set) {
    SCOPED_TRACE(set);
    Pairs pairs;
    std::set<std::string> keys = testing::random_keys(rng, 50 + rng() % 400);
    // Wide nodes: many bytes after one prefix.
    const std::string wide = set % 2 ? "w" : "";
    for (int b = 0, n = 20 + int(rng() % 237); b < n; ++b) keys.insert(wide + char(b) + "q");
    // Outputs from none at all to eight bytes wide.
    const uint64_t scale = set % 3 == 0 ? 0 : uint64_t{1} << (rng() % 56);
    for (const auto& k : keys) pairs.emplace_back(k, pairs.size() * scale + rng() % 3 * scale);
    std::sort(pairs.begin(), pairs.end());
    uint64_t last = 0;
    for (auto& [k, v] : pairs) v = last = std::max(last, v);  // any values do; keep them sorted
    const std::vector<uint8_t> good = build_bytes(pairs);
    const std::vector<std::string> probes = probes_of(pairs);
    compare(Fst::from_vector(good).value(), probes);
    // The same bytes read as version 1: wide nodes without their index.
    std::vector<uint8_t> v1 = good;
    pw::store_le<uint64_t>(v1.data(), 1);
    compare(Fst::from_vector(v1).value(), probes);
    std::uniform_int_distribution<size_t> pos(0, good.size() - 1);
    for (int round = 0; round < 60; ++round) {
      auto damaged = good;
      for (int i = 0; i < 3; ++i) damaged[pos(rng)] = uint8_t(rng());
      auto fst = Fst::from_vector(std::move(damaged));
      if (fst) compare(*fst, probes);
    }
  }
}

// get_in_each over many FSTs at once (more than it steps side by side, so
// that it takes them in turns): sound ones of different key sets, the same
// bytes read as version 1, an empty FST and damaged copies answer every
// probe as get on each alone does.
TEST(FstFormat, LookupsSideBySideAgreeWithOneByOne) {
  const uint64_t seed = 0x51de;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::vector<Fst> fsts;
  std::vector<std::string> probes{"", "zzzz", std::string(1, '\xff')};
  for (int set = 0; set < 6; ++set) {
    std::set<std::string> keys = testing::random_keys(rng, 30 + rng() % 300);
    for (int b = 0, n = 40 + int(rng() % 200); b < n; ++b)
      keys.insert("w" + std::string(1, char(b)));
    Pairs pairs;
    for (const auto& k : keys) pairs.emplace_back(k, pairs.size() * (set + 1) * 1000);
    const std::vector<uint8_t> good = build_bytes(pairs);
    fsts.push_back(Fst::from_vector(good).value());
    std::vector<uint8_t> v1 = good;
    pw::store_le<uint64_t>(v1.data(), 1);
    fsts.push_back(Fst::from_vector(v1).value());
    std::uniform_int_distribution<size_t> pos(0, good.size() - 1);
    for (int round = 0; round < 2; ++round) {
      auto damaged = good;
      for (int i = 0; i < 3; ++i) damaged[pos(rng)] = uint8_t(rng());
      if (auto fst = Fst::from_vector(std::move(damaged))) fsts.push_back(std::move(*fst));
    }
    for (const auto& [k, v] : pairs) {
      if (rng() % 3) continue;
      probes.push_back(k);
      probes.push_back(k + char(rng()));
      if (!k.empty()) probes.push_back(k.substr(0, rng() % k.size()));
    }
  }
  fsts.push_back(build({}));
  ASSERT_GT(fsts.size(), 16u);
  std::vector<const Fst*> all;
  for (const Fst& f : fsts) all.push_back(&f);
  for (size_t count : {size_t(1), size_t(5), all.size()}) {
    const std::span<const Fst* const> some(all.data(), count);
    std::vector<std::optional<Output>> got(count, Output(12345));
    for (const auto& k : probes) {
      SCOPED_TRACE(::testing::PrintToString(k));
      Fst::get_in_each(some, bytes(k), got);
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(got[i], some[i]->get(bytes(k))) << "FST " << i;
    }
  }
}

}  // namespace
}  // namespace tessivo::fst
