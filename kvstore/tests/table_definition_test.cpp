// The table directory record: its stored form against vectors computed
// independently, damaged records, the type checks run when a table is
// opened, and the page walks and relocation of a table's tree.
#include "tree_store/table_definition.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "btree_test_util.h"
#include "system_types.h"
#include "test_util.h"
#include "tree_store/multimap_btree.h"

namespace velk {
namespace {

using testing::from_hex;
using testing::to_hex;
using Pending = std::tuple<uint64_t, int64_t, uint32_t>;
using Source = std::tuple<std::string_view, std::string_view, uint64_t, uint64_t, bool, uint64_t,
                          uint64_t, uint64_t>;

// Golden vectors, computed with python3's struct module from the stored
// layout, independently of our encoder:
//   b = bytes([type]) + pack('<Q', length)
//   b += b'\0' + b'\0'*32  or  b'\1' + pack('<Q', page) + pack('<QQ', lo, hi) + pack('<Q', len)
//   b += (b'\1' + pack('<I', w)) or b'\0'*5    (key width, then value width)
//   b += pack('<II', 1, 1) + pack('<I', len(krec)) + krec + vrec
// where a type record is bytes([classification code]) + name.
constexpr char kPendingEmpty[] =
    "03000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000114000000010000000100000005000000012673747204287536342c6936342c75333229";
// The same with a root: page r2.5/1 (stored 5 | 2 << 20 | 1 << 59), checksum
// 0x0123456789abcdef_fedcba9876543210, length 7, table length 7.
constexpr char kPendingRooted[] =
    "0307000000000000000105002000000000081032547698badcfeefcdab8967452301070000000000000000000000"
    "000114000000010000000100000005000000012673747204287536342c6936342c75333229";
// A multimap table u64 -> &[u8], empty: key width 8, no value width.
constexpr char kMultimapEmpty[] =
    "04000000000000000000000000000000000000000000000000000000000000000000000000000000000001080000"
    "0000000000000100000001000000040000000175363401265b75385d";

// The encoder is compared with fixed strings and not with its own decoder, so a mistake made the
// same way in both would still show.
TEST(TableDefinition, PendingTableEncodesToTheGoldenBytes) {
  auto empty = InternalTableDefinition::create<std::string_view, Pending>(TableType::Normal,
                                                                          std::nullopt, 0);
  auto bytes = empty.as_bytes();
  // 64 fixed bytes, 5 for the key record (code and "&str") and 14 for the value record (code and
  // the 13 characters of the tuple name).
  EXPECT_EQ(bytes.size(), 83u);
  EXPECT_EQ(to_hex(bytes), kPendingEmpty);

  // The checksum is stored low half first, which is why 1032547698badcfe comes before
  // efcdab8967452301 in the expected bytes. The tree's length and the table's length are separate
  // fields, at bytes 34 and 1, though both are 7 here.
  BtreeHeader root{PageNumber(2, 5, 1), (u128(0x0123456789abcdefull) << 64) | 0xfedcba9876543210ull,
                   7};
  auto rooted =
      InternalTableDefinition::create<std::string_view, Pending>(TableType::Normal, root, 7);
  EXPECT_EQ(to_hex(rooted.as_bytes()), kPendingRooted);

  auto multimap =
      InternalTableDefinition::create<uint64_t, Bytes>(TableType::Multimap, std::nullopt, 0);
  EXPECT_EQ(to_hex(multimap.as_bytes()), kMultimapEmpty);
}

TEST(TableDefinition, GoldenBytesDecode) {
  struct Case {
    const char* hex;
    TableType type;
    std::optional<BtreeHeader> root;
    uint64_t length;
    OptWidth key_width, value_width;
    const char* key_name;
    const char* value_name;
  };
  const Case cases[] = {
      {kPendingEmpty, TableType::Normal, std::nullopt, 0, std::nullopt, 20, "&str",
       "(u64,i64,u32)"},
      {kPendingRooted, TableType::Normal,
       BtreeHeader{PageNumber(2, 5, 1), (u128(0x0123456789abcdefull) << 64) | 0xfedcba9876543210ull,
                   7},
       7, std::nullopt, 20, "&str", "(u64,i64,u32)"},
      {kMultimapEmpty, TableType::Multimap, std::nullopt, 0, 8, std::nullopt, "u64", "&[u8]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto d = InternalTableDefinition::from_bytes(from_hex(c.hex));
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(d->table_type(), c.type);
    EXPECT_EQ(d->table_root(), c.root);
    EXPECT_EQ(d->table_length(), c.length);
    EXPECT_EQ(d->fixed_key_size(), c.key_width);
    EXPECT_EQ(d->fixed_value_size(), c.value_width);
    EXPECT_EQ(d->key_alignment(), 1u);
    EXPECT_EQ(d->value_alignment(), 1u);
    EXPECT_EQ(d->private_key_type().name(), c.key_name);
    EXPECT_EQ(d->private_value_type().name(), c.value_name);
    // The tuple stored with code 4 and &[u8] stored with code 1 both decode without a legacy
    // classification.
    EXPECT_FALSE(d->private_value_type().legacy_classification().has_value());
    // Encoding the decoded definition must give back the same text, so no field of the record is
    // lost or changed on the way.
    EXPECT_EQ(to_hex(d->as_bytes()), c.hex);
  }
}

// Every definition the system creates survives a round trip with its
// names and widths; a rooted one too.
TEST(TableDefinition, SystemDefinitionsRoundTrip) {
  std::vector<InternalTableDefinition> defs = {
      InternalTableDefinition::create<std::string_view, std::string_view>(TableType::Normal,
                                                                          std::nullopt, 0),
      InternalTableDefinition::create<uint8_t, Source>(TableType::Normal, std::nullopt, 0),
      InternalTableDefinition::create<uint8_t, uint64_t>(TableType::Normal, std::nullopt, 0),
      InternalTableDefinition::create<uint64_t, Bytes>(
          TableType::Normal, BtreeHeader{PageNumber(0, 3, 0), 999, 12}, 12),
      InternalTableDefinition::create<AllocatorStateKey, Bytes>(TableType::Normal, std::nullopt, 0),
      InternalTableDefinition::create<TransactionIdWithPagination, PageList>(TableType::Normal,
                                                                             std::nullopt, 0),
      InternalTableDefinition::create<SavepointId, SerializedSavepoint>(TableType::Normal,
                                                                        std::nullopt, 0),
      InternalTableDefinition::create<Unit, SavepointId>(TableType::Normal, std::nullopt, 0),
  };
  for (const auto& d : defs) {
    SCOPED_TRACE(d.private_key_type().name() + " -> " + d.private_value_type().name());
    auto bytes = d.as_bytes();
    // The 2 stands for the classification byte that leads each of the two type records. The names
    // follow without padding or terminator, and the value name takes the rest of the record.
    EXPECT_EQ(bytes.size(),
              64 + 2 + d.private_key_type().name().size() + d.private_value_type().name().size());
    auto back = InternalTableDefinition::from_bytes(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->as_bytes(), bytes);
    EXPECT_EQ(back->table_root(), d.table_root());
    EXPECT_EQ(back->fixed_key_size(), d.fixed_key_size());
    EXPECT_EQ(back->fixed_value_size(), d.fixed_value_size());
  }
  // The widths the store relies on.
  EXPECT_EQ(defs[1].private_value_type().name(), "(&str,&str,u64,u64,bool,u64,u64,u64)");
  // These checks pick definitions by their position in the list above: 4 is the allocator state
  // table, 5 the one keyed by transaction id and pagination, 7 the one keyed by unit. An entry
  // inserted earlier in the list shifts them.
  EXPECT_EQ(defs[4].fixed_key_size(), OptWidth(5));
  EXPECT_EQ(defs[5].fixed_key_size(), OptWidth(16));
  // A width of 0 is a present width and must survive as such; an absent width means that keys vary
  // in length.
  EXPECT_EQ(defs[7].fixed_key_size(), OptWidth(0));
  EXPECT_EQ(defs[7].private_key_type().name(), "()");
}

TEST(TableDefinition, ZeroFlagsIgnoreTheBytesAfterThem) {
  auto bytes = from_hex(kPendingEmpty);
  // Junk in the absent root and the absent key width, flags still zero.
  for (size_t i = 10; i < 42; ++i) bytes[i] = static_cast<uint8_t>(i);
  // Byte 43 is the low byte of the key width, whose flag is byte 42. The root's flag is byte 9,
  // just before the 32 bytes overwritten above.
  bytes[43] = 0x77;
  auto d = InternalTableDefinition::from_bytes(bytes);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->table_root().has_value());
  EXPECT_FALSE(d->fixed_key_size().has_value());
  // The value record has no length: everything after the key record is it.
  bytes.push_back('!');
  d = InternalTableDefinition::from_bytes(bytes);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->private_value_type().name(), "(u64,i64,u32)!");
}

TEST(TableDefinition, DamagedRecordsAreCorrupted) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // Offsets refer to the 83-byte empty record: 60 to 63 hold the key record's length, 64 is the
  // key's classification, 69 the value's, and 70 starts the value name. Cutting at 69 therefore
  // leaves the 64 fixed bytes and the 5-byte key record, with nothing for the value.
  const Case cases[] = {
      {"shorter than the fixed part", [](auto& b) { b.resize(63); }},
      {"empty", [](auto& b) { b.clear(); }},
      {"retired table type 1", [](auto& b) { b[0] = 1; }},
      {"retired table type 2", [](auto& b) { b[0] = 2; }},
      {"unknown table type", [](auto& b) { b[0] = 9; }},
      {"key record past the end", [](auto& b) { b[60] = 200; }},
      {"key record length near 2^32", [](auto& b) { b[63] = 0xff; }},
      {"empty key record", [](auto& b) { b[60] = 0; }},
      {"no value record", [](auto& b) { b.resize(69); }},
      {"unknown classification", [](auto& b) { b[64] = 7; }},
      {"value name not UTF-8", [](auto& b) { b[70] = 0xff; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = from_hex(kPendingEmpty);
    c.damage(bytes);
    auto d = InternalTableDefinition::from_bytes(bytes);
    ASSERT_FALSE(d.has_value());
    // Bad stored bytes come back as an error value of this kind, so a damaged file can be reported
    // to the caller instead of ending in an internal fault.
    EXPECT_EQ(d.error().kind(), StorageError::Kind::Corrupted);
  }
  // Random damage never crashes and never reads out of bounds (ASan).
  const uint64_t seed = 0x7ab1e;
  // The engine's sequence for a given seed is fixed by the standard, so the seed and step printed
  // on failure are enough to find the case again.
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 3000; ++i) {
    auto bytes = testing::mutate(from_hex(kPendingRooted), rng);
    auto d = InternalTableDefinition::from_bytes(bytes);
    // A mutated record may still be valid, so both outcomes are accepted. A decoded one is
    // compared with its own encoding and not with the mutated input, because junk behind a zero
    // flag is ignored on decoding and does not come back.
    if (d) {
      EXPECT_EQ(InternalTableDefinition::from_bytes(d->as_bytes())->as_bytes(), d->as_bytes())
          << "seed " << seed << " step " << i;
    }
  }
}

TEST(TableDefinition, TableTypeCodes) {
  EXPECT_EQ(table_type_code(TableType::Normal), 3);
  EXPECT_EQ(table_type_code(TableType::Multimap), 4);
  EXPECT_EQ(table_type_from_code(3), TableType::Normal);
  EXPECT_EQ(table_type_from_code(4), TableType::Multimap);
  // An unknown code throws here, while from_bytes answers Corrupted for the same code. Stored
  // bytes therefore have to be checked before this function is given their type code.
  EXPECT_THROW(table_type_from_code(1), pw::InternalFault);
}

// The stored definition under test, altered per case.
InternalTableDefinition pending_with(const std::function<void(std::vector<uint8_t>&)>& alter) {
  auto bytes = from_hex(kPendingEmpty);
  alter(bytes);
  auto d = InternalTableDefinition::from_bytes(bytes);
  PW_ASSERT(d.has_value());
  return *d;
}

// The cases fix the order of the checks: table type, then alignments, then type names, then
// widths. A record wrong in several ways reports the earliest of these, so reordering check_match
// changes the errors callers see.
TEST(TableDefinition, OpenChecksAnswerTheFirstMismatch) {
  using Check = std::function<std::expected<void, TableError>(const InternalTableDefinition&)>;
  Check as_pending = [](const auto& d) {
    // The word template is needed because d has a deduced type in this generic lambda; without it
    // the compiler would read the < as a comparison.
    return d.template check_match<std::string_view, Pending>(TableType::Normal, "pending");
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> alter;
    Check check;
    std::optional<TableError::Kind> expected;
    const char* text;
  };
  auto none = [](auto&) {};
  // Bytes altered below: 0 is the table type, 42 and 43 the key width's flag and low byte, 48 the
  // value width, 52 and 56 the alignments, 65 the first letter of the key name and 69 the value's
  // classification. For the tuple, code 1 is accepted as well as the current 4, but code 2 makes
  // it another type although the name is the same.
  const Case cases[] = {
      {"matching types", none, as_pending, std::nullopt, ""},
      {"stored multimap opened as a normal table; names not looked at",
       [](auto& b) {
         b[0] = 4;
         // This also spoils the key name, "&str" becoming "Xstr". The expected answer still speaks
         // only of the multimap, which shows that the type check comes first.
         b[65] = 'X';
       },
       as_pending, TableError::Kind::TableIsMultimap, "pending is a multimap table"},
      {"normal table opened as a multimap", none,
       [](const auto& d) {
         return d.template check_match<std::string_view, Pending>(TableType::Multimap, "pending");
       },
       TableError::Kind::TableIsNotMultimap, "pending is not a multimap table"},
      {"stored key alignment 2 before any name", [](auto& b) { b[52] = 2; },
       [](const auto& d) {
         // Asking for u64 keys would also fail on the name, so the alignment error in the answer
         // proves that alignment is looked at earlier.
         return d.template check_match<uint64_t, uint64_t>(TableType::Normal, "pending");
       },
       TableError::Kind::TypeDefinitionChanged,
       "Current definition of &str does not match stored definition (width=None, "
       "alignment=2)"},
      {"stored value alignment 4", [](auto& b) { b[56] = 4; }, as_pending,
       TableError::Kind::TypeDefinitionChanged,
       "Current definition of (u64,i64,u32) does not match stored definition (width=Some(20), "
       "alignment=4)"},
      {"text values requested", none,
       [](const auto& d) {
         // The stored value width is 20 and text has none, so the widths disagree too. The
         // mismatch of names is what gets reported, which places names before widths.
         return d.template check_match<std::string_view, std::string_view>(TableType::Normal,
                                                                           "pending");
       },
       TableError::Kind::TableTypeMismatch,
       "pending has key type &str and value type (u64,i64,u32)"},
      {"legacy classification Internal of the tuple matches", [](auto& b) { b[69] = 1; },
       as_pending, std::nullopt, ""},
      {"classification UserDefined of the tuple does not", [](auto& b) { b[69] = 2; }, as_pending,
       TableError::Kind::TableTypeMismatch,
       "pending has key type &str and value type (u64,i64,u32)"},
      {"stored value width 16", [](auto& b) { b[48] = 16; }, as_pending,
       TableError::Kind::TypeDefinitionChanged,
       "Current definition of (u64,i64,u32) does not match stored definition (width=Some(16), "
       "alignment=1)"},
      {"stored key width present for text keys",
       [](auto& b) {
         // The flag alone would store a present width of 0; with the next byte the width reads as
         // Some(4), against none for &str.
         b[42] = 1;
         b[43] = 4;
       },
       as_pending, TableError::Kind::TypeDefinitionChanged,
       "Current definition of &str does not match stored definition (width=Some(4), "
       "alignment=1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = pending_with(c.alter);
    auto r = c.check(d);
    if (!c.expected) {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a successful result. The continue keeps the checks below from calling it either.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), *c.expected);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(TableDefinition, SetHeaderChangesOnlyRootAndLength) {
  auto d = InternalTableDefinition::create<std::string_view, Pending>(TableType::Normal,
                                                                      std::nullopt, 0);
  auto before = d.as_bytes();
  d.set_header(BtreeHeader{PageNumber(0, 9, 0), 42, 3}, 3);
  auto after = d.as_bytes();
  ASSERT_EQ(after.size(), before.size());
  // Bytes 1 to 41 are the length (1 to 8), the root flag (9) and the root (10 to 41). The room for
  // a root is reserved even when there is none, so setting one moves nothing behind it and the
  // record keeps its size.
  for (size_t i = 0; i < after.size(); ++i)
    if (i < 1 || i >= 42) {
      EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
  EXPECT_EQ(after[9], 1);
}

// ---- walks and relocation

using testing::MemPageStore;
using testing::Pair;
using U64 = Codec<uint64_t>;

// Keys ascend in steps of three (0, 3, 6, ...) and every byte of a value is the low byte of its
// index, so a later read can tell which entry it got. A value_len of 0 gives key-only entries, the
// form a value subtree needs.
std::vector<Pair> u64_pairs(size_t n, size_t value_len) {
  std::vector<Pair> out;
  for (uint64_t i = 0; i < n; ++i)
    out.emplace_back(testing::u64_key(i * 3), std::vector<uint8_t>(value_len, uint8_t(i)));
  return out;
}

TEST(TableDefinition, VisitsEveryPageOfANormalTable) {
  MemPageStore store(512);
  auto root = testing::bulk_build<U64>(store, u64_pairs(200, 10), 8, std::nullopt, 7, 3);
  store.commit();
  auto d = InternalTableDefinition::create<uint64_t, Bytes>(TableType::Normal, root, 200);
  std::vector<PagePath> paths;
  auto r = d.visit_all_pages(store, [&](const PagePath& p) {
    paths.push_back(p);
    return std::expected<void, StorageError>();
  });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The store holds nothing but this tree, so its page count is the number of visits to expect.
  EXPECT_EQ(paths.size(), store.page_count());
  EXPECT_EQ(paths.front(), PagePath{root->root});
  std::set<PageNumber> distinct;
  // The last element of a path is the page being visited and those before it are its ancestors. As
  // many distinct last pages as paths means that no page came twice, and with the count above that
  // none was missed.
  for (const auto& p : paths) distinct.insert(p.back());
  EXPECT_EQ(distinct.size(), paths.size());

  // An empty table visits nothing; a failing visitor ends the walk.
  auto empty = InternalTableDefinition::create<uint64_t, Bytes>(TableType::Normal, std::nullopt, 0);
  size_t calls = 0;
  EXPECT_TRUE(empty.visit_all_pages(store, [&](const PagePath&) {
    ++calls;
    return std::expected<void, StorageError>();
  }));
  EXPECT_EQ(calls, 0u);
  auto failing =
      d.visit_all_pages(store, [&](const PagePath&) -> std::expected<void, StorageError> {
        // The counter is still 0 from the walk of the empty table, so the third visit fails. It
        // must then stay at 3: the walk has to hand on the visitor's error without going to
        // another page.
        if (++calls == 3) return std::unexpected(StorageError::corrupted("stop"));
        return {};
      });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().text(), "stop");
  EXPECT_EQ(calls, 3u);
}

// A multimap table whose outer leaves hold both inline and subtree values:
// the walk reaches every page exactly once, and every subtree page's path
// runs through the outer leaf that holds it.
// A committed multimap table u64 -> u64 of 12 keys: every third key holds a
// value subtree of 40+ values (a branch over leaves), the others an inline
// one-value collection.
InternalTableDefinition multimap_table(MemPageStore& store) {
  std::vector<Pair> outer;
  for (uint64_t k = 0; k < 12; ++k) {
    std::vector<uint8_t> value;
    if (k % 3 == 0) {
      // Keys 0, 3, 6 and 9 get 40, 43, 46 and 49 values. In a subtree the values are the keys and
      // have no value of their own, hence the value width of 0.
      auto sub = testing::bulk_build<U64>(store, u64_pairs(40 + k, 0), 8, 0, 9, 3);
      auto data = make_subtree_data(*sub);
      value.assign(data.begin(), data.end());
    } else {
      // An inline collection: a one-value leaf image (u64 keys, empty values).
      std::vector<uint8_t> leaf(4 + 8, 0);
      leaf[0] = kLeafType;
      leaf[2] = 1;
      pw::store_le<uint64_t>(leaf.data() + 4, k);
      // The leading byte tells the reader which form follows. An inline value is 13 bytes here:
      // this byte and the 12 of the leaf image.
      value.push_back(static_cast<uint8_t>(DynamicCollectionType::Inline));
      value.insert(value.end(), leaf.begin(), leaf.end());
    }
    outer.emplace_back(testing::u64_key(k), value);
  }
  // The outer tree is built without a fixed value width because it stores collections, inline or
  // subtree, and not plain u64 values. The definition below still records 8 and 8, the widths of
  // the table's own key and value types, and walking or checking the subtrees relies on those.
  auto root = testing::bulk_build<U64>(store, outer, 8, std::nullopt, 3, 3);
  store.commit();
  return InternalTableDefinition(TableType::Multimap, root, 12, 8, 8, U64::type_name(),
                                 U64::type_name());
}

// Paths are returned in the order of the walk, which the callers use to tell parents from later
// pages. A failed walk trips the assertion instead of returning a partial list.
std::vector<PagePath> all_paths(const InternalTableDefinition& d, PageReader& pages) {
  std::vector<PagePath> paths;
  auto walked = d.visit_all_pages(pages, [&](const PagePath& p) {
    paths.push_back(p);
    return std::expected<void, StorageError>();
  });
  PW_ASSERT(walked.has_value());
  return paths;
}

TEST(TableDefinition, VisitsMultimapSubtreesAfterTheirLeaf) {
  MemPageStore store(512);
  auto d = multimap_table(store);
  auto root = d.table_root();
  auto paths = all_paths(d, store);
  EXPECT_EQ(paths.size(), store.page_count());
  std::set<PageNumber> seen;
  for (size_t i = 0; i < paths.size(); ++i) {
    const PagePath& p = paths[i];
    // insert() reports false for a page already seen, so a page reached along two paths fails
    // here.
    EXPECT_TRUE(seen.insert(p.back()).second);
    EXPECT_EQ(p.front(), root->root);
    // Every prefix of a path was visited before it.
    for (size_t len = 1; len < p.size(); ++len) {
      PagePath prefix(p.begin(), p.begin() + len);
      // The search covers only the paths before index i, so finding the prefix there means that
      // the ancestor was visited earlier. For a subtree page the prefixes include the outer leaf
      // that holds it.
      EXPECT_NE(std::find(paths.begin(), paths.begin() + i, prefix), paths.begin() + i);
    }
  }
  // Subtree pages are reached: more pages than the outer tree alone has.
  EXPECT_GT(paths.size(),
            all_paths(InternalTableDefinition(TableType::Normal, root, 12, 8, std::nullopt,
                                              U64::type_name(), U64::type_name()),
                      store)
                .size());
}

TEST(TableDefinition, RelocationMovesMappedPagesAndUpdatesTheRoot) {
  MemPageStore store(512);
  auto root = testing::bulk_build<U64>(store, u64_pairs(150, 10), 8, std::nullopt, 7, 3);
  store.commit();
  auto d = InternalTableDefinition::create<uint64_t, Bytes>(TableType::Normal, root, 150);
  auto tracker = PageTracker::new_disabled();
  std::vector<PageNumber> freed;

  // Pages outside the map: no root, definition unchanged.
  RelocationMap unrelated{{PageNumber(9, 9, 0), PageNumber(9, 10, 0)}};
  auto none = d.relocate_tree(store, *tracker, freed, unrelated);
  ASSERT_TRUE(none.has_value());
  // The result has three outcomes: an error, success without a root when nothing had to move, and
  // success with the new root. A caller has to test both levels before using the header.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(d.table_root(), root);
  EXPECT_TRUE(freed.empty());

  // Move the root and the path to the first leaf.
  std::vector<PagePath> paths;
  ASSERT_TRUE(d.visit_all_pages(store, [&](const PagePath& p) {
    paths.push_back(p);
    return std::expected<void, StorageError>();
  }));
  PagePath first_leaf = paths.front();
  // The strict comparison keeps the first of the longest paths, so among leaves of equal depth the
  // one visited first is chosen.
  for (const auto& p : paths)
    if (p.size() > first_leaf.size()) first_leaf = p;
  RelocationMap map;
  // The whole path is mapped and not just the leaf, because a parent stores its child's page
  // number. Moving the leaf changes its parent, and so on up to the root.
  for (PageNumber old : first_leaf) {
    auto fresh = store.allocate(512, *tracker);
    ASSERT_TRUE(fresh.has_value());
    map[old] = fresh->get_page_number();
  }
  auto moved = d.relocate_tree(store, *tracker, freed, map);
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ((*moved)->root, map.at(root->root));
  // The moved pages have new contents, so the root carries the placeholder until the checksums are
  // finalized. The entry count is untouched by a move.
  EXPECT_EQ((*moved)->checksum, kPlaceholderChecksum);
  EXPECT_EQ((*moved)->length, 150u);
  // The definition takes over the new root itself; the returned header is the same value, not
  // something the caller still has to apply.
  EXPECT_EQ(d.table_root(), *moved);
  // Compared as sets, since the order in which old pages are released is not part of the contract.
  // Only the mapped pages may appear, as the rest of the tree stays where it was.
  EXPECT_EQ(std::set<PageNumber>(freed.begin(), freed.end()),
            std::set<PageNumber>(first_leaf.begin(), first_leaf.end()));
  // The moved tree still reads the same after finalization.
  auto finalized = finalize_dirty_checksums(store, d.table_root(), 8, std::nullopt);
  ASSERT_TRUE(finalized.has_value());
  auto ok = verify_checksum(store, *finalized, 8, std::nullopt, UINT64_MAX);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  // The store lives on the stack, so the shared pointer gets a deleter that does nothing. The tree
  // must not outlive the store.
  Btree<U64> tree(*finalized, std::shared_ptr<PageReader>(&store, [](PageReader*) {}),
                  std::nullopt);
  for (uint64_t i = 0; i < 150; ++i) {
    auto got = tree.get(testing::u64_key(i * 3));
    ASSERT_TRUE(got.has_value() && got->has_value());
    // The first value byte is the entry's index, so this shows that each key still leads to its
    // own value and not merely to some value.
    EXPECT_EQ((*got)->bytes()[0], uint8_t(i));
  }
}

// The compaction flow through a value subtree: the deepest path (outer
// pages, the leaf, the subtree's branch and leaf) moves to new pages, the
// outer tree and the subtree header follow, the old pages are released, and
// after finalization the table verifies and reads the same.
TEST(TableDefinition, RelocatesAPathIntoAValueSubtree) {
  MemPageStore store(512);
  auto d = multimap_table(store);
  auto before = all_paths(d, store);
  PagePath deepest = before.front();
  for (const auto& p : before)
    if (p.size() > deepest.size()) deepest = p;
  // At this depth the chosen path leaves the outer tree and runs on into a value subtree, so the
  // subtree's header inside the outer leaf has to be rewritten as well.
  ASSERT_GE(deepest.size(), 3u);

  auto tracker = PageTracker::new_disabled();
  RelocationMap map;
  for (PageNumber old : deepest) {
    // A replacement must be as large as the page it stands in for. Order 0 gives 512 bytes and
    // order 1 gives 1024, so a fixed size would be too small for any page of a higher order.
    auto fresh = store.allocate(size_t(512) << old.page_order, *tracker);
    ASSERT_TRUE(fresh.has_value());
    map[old] = fresh->get_page_number();
  }
  std::vector<PageNumber> freed;
  auto moved = d.relocate_tree(store, *tracker, freed, map);
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ((*moved)->root, map.at(deepest.front()));
  EXPECT_EQ(std::set<PageNumber>(freed.begin(), freed.end()),
            std::set<PageNumber>(deepest.begin(), deepest.end()));

  // A subtree's header, with its checksum, lies inside an outer leaf, so the leaf's own checksum
  // depends on it. Both levels are finalized together, using the widths of the table's types and
  // not the variable width of the stored collections.
  auto finalized = finalize_tree_and_subtree_checksums(store, d.table_root(), 8, 8);
  ASSERT_TRUE(finalized.has_value());
  auto ok = verify_tree_and_subtree_checksums(store, *finalized, 8, 8, UINT64_MAX);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  // Finalizing returns the new header without changing the definition, which still holds the root
  // with the placeholder checksum. It has to be stored back before the table is walked again; 12
  // is the number of outer keys.
  d.set_header(*finalized, 12);
  auto after = all_paths(d, store);
  ASSERT_EQ(after.size(), before.size());
  PageNumberSet now;
  for (const auto& p : after) now.insert(p.back());
  // None of the old pages may be reachable any more and each replacement must be. With the equal
  // path count above, the move neither lost nor added a page.
  for (PageNumber old : deepest) {
    EXPECT_FALSE(now.contains(old));
    EXPECT_TRUE(now.contains(map.at(old)));
  }
}

}  // namespace
}  // namespace velk
